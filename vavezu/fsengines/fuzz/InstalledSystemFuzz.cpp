// What a system volume of hostile bytes tells: the installed system found
// from its boot sector and root files (FAT or NTFS), and the NTFS "$Secure"
// store whose descriptors the SID changer rewrites. The input is a sparse
// image of a 16 MiB partition (vavezu/core/fuzz/FuzzImage.h), seeded with
// volumes that mkfs.fat and mcopy, and mkntfs and ntfscp, made with a
// system's loader files (make_installed_system_corpus.sh).
// The detection writes nothing and answers a known code. The store's
// rewrite writes nothing when it finds the store damaged and nothing when
// no descriptor changed; every write lies inside the partition; after a
// rewrite the store is whole again: a second pass finds no damage and sees
// the bytes the first one wrote.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vavezu/core/FsRecords.h"
#include "vavezu/core/fuzz/FuzzImage.h"
#include "vavezu/fsengines/InstalledOs.h"
#include "vavezu/ntfs/NtfsFileAccess.h"
#include "vavezu/ntfs/SecureStore.h"

namespace {

constexpr std::uint32_t kSectors = 32768;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A system code, or our own boot code's mark with the byte it keeps (taken
// as a signed byte).
bool KnownCode(int code) {
  if (code >= fscore::kOsNone && code <= fscore::kOsWin2000) return true;
  for (int b = 0; b < 256; ++b)
    if (code == (fscore::kOsOwnBootCode | static_cast<std::int8_t>(b))) return true;
  return false;
}

// Flips the last byte of every descriptor; counts what it saw.
struct Edit {
  bool flip = false;
  std::uint32_t seen = 0;
};
bool Editor(std::uint8_t* descriptor, std::uint32_t length, void* context) {
  auto* edit = static_cast<Edit*>(context);
  ++edit->seen;
  if (!edit->flip || length == 0) return false;
  descriptor[length - 1] ^= 0x5A;
  return true;
}

std::uint32_t Rewrite(bool flip, int* rc, std::uint32_t* seen) {
  NtfsVolumeHandle* volume = nullptr;
  std::uint32_t changed = 0;
  *rc = -1;
  if (NtfsVolumeOpen(0x80, fuzzimage::kFirst, kSectors, &volume) == 0) {
    Edit edit{flip};
    *rc = NtfsRewriteSecureDescriptors(volume, Editor, &edit, &changed);
    *seen = edit.seen;
  }
  NtfsVolumeClose(&volume);
  return changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzzimage::kLargestInput) return 0;
  fuzzimage::CDisk disk(0x07, kSectors, 0, 0, true);
  disk.Lay(data, size, false);
  disk.Start();
  for (const std::uint8_t type : {fscore::kFsFat16, fscore::kFsNtfs}) {
    FsJobParams job{};
    job.disk = 0x80;
    job.firstSector = fuzzimage::kFirst;
    job.sectorCount = kSectors;
    job.fsType = type;
    const int code = DetectInstalledOs(job);
    Check(KnownCode(code) && DetectInstalledOs(job) == code);
  }
  Check(disk.WrittenSectors().empty());

  int rc = 0;
  std::uint32_t seen = 0;
  Check(Rewrite(false, &rc, &seen) == 0);
  Check(disk.WrittenSectors().empty());
  const std::uint32_t changed = Rewrite(true, &rc, &seen);
  const std::vector<std::uint64_t> written = disk.WrittenSectors();
  if (rc == kSecureDamaged || changed == 0) Check(written.empty());
  for (std::uint64_t s : written) Check(s >= fuzzimage::kFirst && s < fuzzimage::kFirst + kSectors);
  if (rc == 0 && changed > 0) {
    // The flipped bytes are there, with hashes that match them.
    std::uint32_t again = 0;
    Check(Rewrite(false, &rc, &again) == 0 && rc == 0 && again == seen);
  }
  return 0;
}
