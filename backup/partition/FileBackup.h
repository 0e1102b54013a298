#pragma once
// The file backup: chosen files and folders of this computer or of a
// partition's volume (read through the driver), filtered by include and
// exclude masks, copied into a backup folder with a list of what it holds;
// each file gzip-compressed at the level asked for and cut into numbered
// pieces of the split size where it is larger. A backup can be based on an
// earlier file backup, whose files and masks it takes and beside which it
// keeps only what changed since, or on the image archive of one partition,
// beside which it keeps the files of that partition. An action of this
// system's own (784), queued in a step and carried out when the step is
// applied.
#include <cstdint>
#include <string>
#include <vector>

#include "common/EngineError.h"

class CStep;
struct PendingOp;

namespace backup {

inline constexpr std::int32_t kActFileBackup = 784;

// The request: five words, then NUL-terminated UTF-8 texts in this order:
// the backup folder (with a base: the base's list or image archive), the
// include masks, the exclude masks (each ";"-joined, empty for none), the
// comment, then `entries` absolute paths, or "zyn://<partition handle>/<path>"
// for a partition's volume (a handle of this run's engine).
inline constexpr std::size_t kFbLength = 0, kFbEntries = 4, kFbBaseKind = 8, kFbSplitSize = 12, kFbLevel = 16,
                             kFbTexts = 20;
// The list of a backup folder: header lines ("# comment: ", "# entry: ",
// each followed by its "# root: ", "# include: ", "# exclude: ", "# base: "),
// then one line per file, "<size>\t<path>" with the path below the folder,
// followed by "\tgzip" when it is stored compressed (as <path>.gz) and
// "\tparts=<n>" when it is stored in n pieces (<stored name>.001 on). An
// entry of a partition's volume names the volume by what outlives the run:
// "zyn://mbr-<disk signature, 8 hex digits>-<first sector>/<path>",
// "zyn://gpt-<disk GUID, 32 hex digits as stored>-<first sector>/<path>",
// or, on a disk that has neither, "zyn://serial-<volume serial, 16 hex
// digits>/<path>". An entry's root is the folder below the backup folder
// that stands for it: for a volume's entry the volume's name and the path
// there ("mbr-1a2b3c4d-2048/docs"), for a path of this computer its last
// name; where two entries would meet at one stored path, the later root's
// first folder is numbered ("docs~2"). A backup based on a list keeps each
// entry under the root the list gives it; lists of earlier versions have no
// roots and kept a volume's root under "partition<number in its table>",
// anything else under its own last name.
inline constexpr char kFileBackupList[] = "filebackup.lst";
// Refusals: the base's list is not one this system wrote; a volume the
// base's list names is on none of the disks; the base's list names its
// volume by an engine handle of the run that wrote it (lists of earlier
// versions), which names nothing for sure now; a volume that can be named
// in no such way; two volumes to back up that go by one name.
inline constexpr EngineError kFbListNotValid = 0x200006, kFbVolumeMissing = 0x20001E, kFbVolumeByHandle = 0x200029,
                             kFbVolumeNameless = 0x20002A, kFbVolumesAlike = 0x200031;
// Base kinds.
inline constexpr std::uint32_t kBaseNone = 0, kBaseImage = 1, kBaseFiles = 2;
// The folder a backup based on an image archive goes into, beside it: the
// archive's name without its extension and this ending.
inline constexpr char kImageBaseFolderEnding[] = ".files";
// The folders a backup based on a file backup goes into, inside the base's
// folder: this name and the first free number from 1.
inline constexpr char kIncrementFolder[] = "increment.";

struct FileBackupRequest {
  std::string location;
  std::string include, exclude;  // ";"-joined masks, empty for none
  std::string comment;
  std::vector<std::string> entries;
  std::uint32_t baseKind = 0, splitSize = 0, level = 0;
};

// The request record of a backup, for the engine and its callers alike.
inline std::vector<std::uint8_t> MakeFileBackupRecord(const FileBackupRequest& r) {
  std::vector<std::uint8_t> rec(kFbTexts, 0);
  const auto add = [&rec](const std::string& text) {
    rec.insert(rec.end(), text.begin(), text.end());
    rec.push_back(0);
  };
  add(r.location);
  add(r.include);
  add(r.exclude);
  add(r.comment);
  for (const std::string& e : r.entries) add(e);
  const auto put = [&rec](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) rec[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  };
  put(kFbLength, std::uint32_t(rec.size()));
  put(kFbEntries, std::uint32_t(r.entries.size()));
  put(kFbBaseKind, r.baseKind);
  put(kFbSplitSize, r.splitSize);
  put(kFbLevel, r.level);
  return rec;
}

// Reads and checks a record: 0, or why it cannot be carried out.
EngineError ParseFileBackupRecord(const std::uint8_t* record, std::uint32_t length, FileBackupRequest* out);
// The masks of a ";"-joined text.
std::vector<std::string> SplitMasks(const std::string& text);
// Whether a name matches one of the masks ("*.*" is any name, as users of
// these masks expect); masks are matched against the name alone.
bool MatchesAnyMask(const std::string& name, const std::vector<std::string>& masks);

EngineError FileBackupAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);

}  // namespace backup
