// A file backup based on an earlier one whose list (filebackup.lst) comes
// from hostile bytes, as the whole engine carries it out: the list read,
// its entries ("zyn://mbr-…/gpt-…/serial-…" names, and the handles of
// earlier versions' lists) looked for among this run's volumes when the
// backup is queued, and, when every entry names a volume, the backup
// applied: the files of a FAT volume the list's masks and sizes choose,
// copied into an increment folder beside the list, each entry under the
// root ("# root: ") the list gives it. Whatever the list says (roots that
// leave the folder or meet among them), the queuing writes nothing, and an
// applied backup writes only inside the base's folder, leaving there a list
// of its own that a later backup takes as its base, a root for each entry.
//
// The disk: 1 MiB with the signature 0x1a2b3c4d and one FAT12 partition at
// sector 2048 that mkfs.fat made and mtools filled (file-backup-volume.fat
// beside this file). The input is the list, whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "backup/partition/FileBackup.h"
#include "backup/partition/FileBackupList.h"
#include "common/Packed.h"
#include "engine/core/EngineStart.h"
#include "engine/core/StubAct.h"
#include "engine/core/fuzz/ScratchFolder.h"
#include "engine/core/fuzz/SetupFailure.h"
#include "enginehost/WholeEngine.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSignature = 0x1A2B3C4D, kFirst = 2048;

std::string g_dir;

// The disk image: the MBR, then the volume at its sector.
void WriteDisk(const std::string& path) {
  std::ifstream in(FILE_BACKUP_VOLUME, std::ios::binary);
  const std::vector<char> volume{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (volume.size() < 512 || volume.size() % 512) fuzzsetup::Fail("reading", FILE_BACKUP_VOLUME);
  std::uint8_t mbr[512] = {};
  std::uint8_t* e = mbr + 446;
  e[4] = 0x01;
  zbits::PutLE32(e + 8, kFirst);
  zbits::PutLE32(e + 12, std::uint32_t(volume.size() / 512));
  zbits::PutLE32(mbr + 440, kSignature);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
  out.seekp(std::streamoff{kFirst} * 512);
  out.write(volume.data(), std::streamsize(volume.size()));
  if (!out) fuzzsetup::Fail("writing", path);
}

void SetUpOnce() {
  if (!g_dir.empty()) return;
  g_dir = fuzzsetup::MakeScratchFolder("file-backup-list-fuzz");
  WriteDisk(g_dir + "/disk0.img");
  ::setenv("ZDISK_IMAGES", (g_dir + "/disk0.img").c_str(), 1);
  ::mkdir((g_dir + "/eng").c_str(), 0700);
  std::string module = g_dir + "/eng/./.";
  if (stubAct(0, 528, module.data(), 0) != 0) fuzzsetup::Fail("naming the engine folder", g_dir + "/eng");
  RegisterWholeEngine();
  if (InitEngine(0) != 0) fuzzsetup::Fail("starting the engine over", g_dir + "/disk0.img");
  // The engine runs till the process ends: stopped from an exit handler, it
  // would write its journal through code page tables already gone.
}

// Whether every entry the list names is a volume's: only then is the
// backup applied, so that no run copies this computer's own files.
bool OnlyVolumes(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.rfind("# entry: ", 0) != 0) continue;
    if (line.rfind("# entry: zyn://", 0) != 0) return false;
    any = true;
  }
  return any;
}

// Every file below the folder, with its size; the engine folder (its
// journal and settings) left out.
std::vector<std::pair<std::string, std::uintmax_t>> Tree(const fs::path& folder) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path() == fs::path(g_dir) / "eng") {
      it.disable_recursion_pending();
      continue;
    }
    out.push_back({it->path().string(), it->is_regular_file(ec) ? it->file_size(ec) : 0});
  }
  return out;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  SetUpOnce();
  const fs::path base = fs::path(g_dir) / "base";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(base);
  const fs::path list = base / backup::kFileBackupList;
  {
    std::ofstream(list, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto before = Tree(g_dir);

  backup::FileBackupRequest request;
  request.location = list.string();
  request.baseKind = backup::kBaseFiles;
  std::vector<std::uint8_t> rec = backup::MakeFileBackupRecord(request);
  std::uint8_t open[4] = {};
  if (stubAct(0, 258, open, 4) != 0) return 0;
  const std::uint32_t step = zbits::GetLE32(open);
  const EngineError queued = stubAct(step, backup::kActFileBackup, rec.data(), std::uint32_t(rec.size()));
  // Queuing only reads.
  Check(Tree(g_dir) == before, "queuing the backup wrote files");
  if (queued == 0 && OnlyVolumes(text)) {
    std::uint8_t go[4] = {};
    const EngineError applied = stubAct(step, 262, go, 4);
    // Only the base's folder changes: an increment with a list of its own.
    for (const auto& entry : Tree(g_dir)) {
      if (entry.first.rfind(base.string() + "/", 0) == 0) continue;
      bool was = false;
      for (const auto& b : before) was = was || b == entry;
      Check(was, "the backup wrote outside the base's folder");
    }
    if (applied == 0) {
      bool listed = false;
      for (const auto& [path, bytes] : Tree(base)) {
        if (path == list.string() || fs::path(path).filename() != backup::kFileBackupList) continue;
        listed = true;
        backup::BaseList own;
        Check(backup::ReadBaseList(path, &own) == 0, "an applied backup left a list no later backup takes");
        Check(own.roots.size() == own.entries.size(), "an applied backup left an entry without its root");
      }
      Check(listed, "an applied backup left no list");
    }
    if (applied == 0) return 0;
  }
  std::uint8_t close[4] = {};
  (void)stubAct(step, 259, close, 4);
  return 0;
}
