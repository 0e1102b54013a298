#pragma once
// A new machine security identifier for a Windows installation: the old one
// is found in its SOFTWARE hive as the administrator account's prefix, a
// new one of the same text length is drawn from the kernel's random source,
// and every occurrence of the old one is replaced in the installation's hive
// files, as 8-bit text, as UTF-16 text and in binary form.
#include <cstdint>
#include <string>
#include <vector>

#include "common/EngineError.h"

class CPartitionBase;

// "S-1-5-21-a-b-c" of the first "S-1-5-21-a-b-c-500" in the buffer (8-bit or
// UTF-16 text); "" when there is none. Each number is 1 to 4294967295.
std::string FindMachineSid(const std::uint8_t* data, std::size_t size);

// A new SID text of the old one's length: each number keeps its digit count,
// starts with 1, holds no 0, and differs from the old number in every later
// digit. kInternal when the random source fails.
EngineError MakeNewSid(const std::string& oldSid, std::string* newSid);

struct SidReplaceCounts {
  std::uint32_t text = 0;    // 8-bit and UTF-16
  std::uint32_t binary = 0;
};
// Replaces in place; both texts must be machine SIDs of one length.
SidReplaceCounts ReplaceSid(std::uint8_t* data, std::size_t size, const std::string& oldSid,
                            const std::string& newSid, bool withText);

struct SidFileReport {
  std::string path;
  SidReplaceCounts counts;
  EngineError result = zerr::kSuccess;
};

// The files of a Windows folder the change rewrites, the SOFTWARE hive first.
extern const char* const kSidChangeFiles[6];

// Changes the SID of the installation in a Windows folder of the host file
// system. Every file is read and checked before the first is written; each
// changed file is replaced through a new file renamed over it, and a write
// that fails is the result (the report names it; files replaced before it
// stay replaced). kReadFile: a file is missing or unreadable, or the
// SOFTWARE hive names no machine SID. newSid: the caller's replacement of
// the same length, or "" for a random one.
EngineError ChangeSidInFolder(const std::string& folder, const std::string& newSid, std::string* oldSidOut,
                              std::string* newSidOut, std::vector<SidFileReport>* report);

// The same for the Windows folder of a volume (a path from its root),
// through its writer.
class IWinVolume;
EngineError ChangeSidInVolume(IWinVolume* volume, const std::string& folder, const std::string& newSid,
                              std::string* oldSidOut, std::string* newSidOut, std::vector<SidFileReport>* report);

// The changer's option text, cut at every "-": "-D" names Windows folders
// to look in besides those found ("," or ";" between them), "-E" names the
// only folders to change, "-S" gives the replacement SID (its own dashes
// included). Other pieces are ignored.
struct SidOptions {
  std::vector<std::string> search;     // \NAME, upper case
  std::vector<std::string> exclusive;  // when not empty, the only folders
  std::string sid;                     // "": a random one
};
SidOptions ParseSidOptions(const std::string& text);

// Every Windows installation of a FAT or NTFS partition (real mode), or of
// the logical partitions of an extended one: its hives through the
// partition's writer, then, on NTFS, the volume's security descriptors.
// Every installation is found before anything is written. A volume the
// system has mounted is unmounted for the change and mounted again after
// it (real mode); one in use refuses the change before anything is written
// with the unmount's failure, and outside real mode kInvalidOpcode (not
// supported). kCantOpenFile without a writer; kReadFile when no
// installation is found (nothing is changed).
EngineError ChangeSidOfPartition(CPartitionBase* partition, const std::string& options);
// The same for every partition of a disk; the descriptors of every NTFS
// partition of it take each installation's new SID.
class CHardDisk;
EngineError ChangeSidOfDisk(CHardDisk* disk, const std::string& options);

// The security descriptors of an NTFS volume: the shared ones of "$Secure"
// (NTFS 3.x; their hashes and both indexes follow) and those kept with each
// file, binary form only. *changedFiles counts the descriptors changed. A
// damaged "$Secure" is left whole (kNoFileSystem) and the per-file ones are
// still changed; a failed write is the result. The volume must not be in
// use by the driver meanwhile.
EngineError ChangeSidInNtfsDescriptors(CPartitionBase* partition, const std::string& oldSid,
                                       const std::string& newSid, std::uint32_t* changedFiles);
