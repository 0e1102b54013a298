// The edits the boot repair makes to hives it finds on a disk, on arbitrary
// hives: the BCD store's device elements counted, rewritten, removed and
// added, the SYSTEM hive's drive letters, volume keys and service starts
// patched, and the machine SID found and replaced in the raw bytes. Each
// edit works on its own copy; an edit that answers success must leave a hive
// that still opens, and one that the hive's own check passed before must
// still pass it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "reg/fuzz/HiveHealth.h"
#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"
#include "winboot/BcdStore.h"
#include "winboot/SidChanger.h"
#include "winboot/UniversalRestore.h"
#include "winboot/WinReferences.h"

namespace {

constexpr std::uint32_t kSignature = 0x1BADCAFE;
const std::uint8_t kGuidA[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const std::uint8_t kGuidB[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

// Runs one edit on a copy of the hive; when the edit changed the hive, the
// result must be no less healthy than the hive it started from.
template <class Edit>
void OnCopy(const std::vector<std::uint8_t>& hive, int before, Edit edit) {
  CRegHiveMemFile file{std::vector<std::uint8_t>(hive)};
  edit(&file);
  if (file.Data() != hive && hivefuzz::Health(file.Data()) > before) std::abort();
}

bool FlipEveryOther(std::uint8_t* data, std::uint32_t size, void* context) {
  auto* n = static_cast<std::uint32_t*>(context);
  if (size > 0 && (++*n & 1)) data[size - 1] ^= 0x01;
  return *n & 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (4u << 20)) return 0;
  std::vector<std::uint8_t> hive(data, data + size);
  hivefuzz::Reseal(&hive);
  const int before = hivefuzz::Health(hive);

  OnCopy(hive, before, [](IRegHiveFile* f) {
    std::uint32_t n = 0, count = 0;
    (void)BcdForEachDeviceElement(f, FlipEveryOther, &n, &count);
  });
  OnCopy(hive, before, [](IRegHiveFile* f) {
    bool found = false;
    (void)BcdCountMbrEntries(f, kSignature, 1u << 20, &found);
    (void)BcdCountGptEntries(f, kGuidA, kGuidB, &found);
  });
  OnCopy(hive, before, [](IRegHiveFile* f) {
    std::uint32_t count = 0, second = 0;
    (void)BcdRewriteMbrDevice(f, kSignature, 0x12345678, 1u << 20, 2u << 20, &count, &second);
  });
  OnCopy(hive, before, [](IRegHiveFile* f) {
    std::uint32_t count = 0;
    (void)BcdRewriteMbrDevices(f, {{kSignature, kSignature, 1u << 20, 2u << 20}, {kSignature, 7, 2u << 20, 1u << 20}},
                               &count);
  });
  OnCopy(hive, before, [](IRegHiveFile* f) {
    std::uint32_t count = 0, second = 0;
    (void)BcdRewriteGptDevice(f, kGuidA, kGuidB, kGuidB, kGuidA, &count, &second);
  });
  OnCopy(hive, before, [](IRegHiveFile* f) { (void)BcdRemoveMbrEntries(f, kSignature, 2u << 20); });
  OnCopy(hive, before, [](IRegHiveFile* f) { (void)BcdRemoveGptEntries(f, kGuidA, kGuidB); });
  OnCopy(hive, before, [](IRegHiveFile* f) { (void)BcdAddMbrEntry(f, kSignature, 3u << 20, bcd::kVista); });
  OnCopy(hive, before, [](IRegHiveFile* f) { (void)BcdAddGptEntry(f, kGuidA, kGuidB, bcd::kEarlierWindows); });

  OnCopy(hive, before, [](IRegHiveFile* f) {
    UniversalRestoreRequest request;
    request.options.addIdeControllers = 1;
    (void)PatchSystemHiveForNewHardware(f, request);
  });
  OnCopy(hive, before, [](IRegHiveFile* f) {
    PartMoveRecord move{};
    move.oldSignature = kSignature;
    move.oldOffset = 1u << 20;
    move.oldLength = 16u << 20;
    move.newSignature = kSignature;
    move.newOffset = 2u << 20;
    move.newLength = 16u << 20;
    (void)FixMountedDevicesInHive(f, &move, nullptr);
  });
  OnCopy(hive, before, [](IRegHiveFile* f) {
    PartIdRecord id{};
    std::copy(kGuidA, kGuidA + 16, id.volumeGuid);
    id.signature = kSignature;
    id.offset = 1u << 20;
    id.length = 16u << 20;
    const std::vector<PartIdRecord> list{id};
    (void)FixMountedDevicesInHive(f, nullptr, &list);
  });
  OnCopy(hive, before, [](IRegHiveFile* f) { (void)RepairVolumeClassKeysInHive(f); });

  const std::string sid = FindMachineSid(hive.data(), hive.size());
  if (!sid.empty()) {
    std::string other = sid;
    for (char& c : other)
      if (c >= '1' && c <= '8') ++c;
    std::vector<std::uint8_t> copy = hive;
    (void)ReplaceSid(copy.data(), copy.size(), sid, other, true);
    if (copy.size() != hive.size()) std::abort();
  }
  return 0;
}
