// A registry hive of hostile bytes as a volume: keys are folders, values
// are files. The input is the hive file, seeded with hives that hivexregedit
// made. Mounted read-only it is walked (every value read) and asked for its
// figures; mounted for writing on a device the size of the hive and 64 KiB
// more, it takes a script of new keys and values, writes into values found,
// renames, removals and a flush, and is walked again. Nothing is written
// beyond the device; a hive the hive library found sound before is sound
// after, and one it could open still opens.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/fuzz/MemoryDevice.h"
#include "reg/fuzz/HiveHealth.h"

namespace {

constexpr std::size_t kHeadroom = 64u << 10;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The first few keys and values below the root, as the volume lists them.
void Listed(ZYNK::CZYNK* z, const std::u16string& folder, int depth, std::vector<std::u16string>* keys,
            std::vector<std::u16string>* values) {
  if (depth > 3 || keys->size() + values->size() > 32) return;
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  const std::u16string mask = folder + u"/*";
  std::vector<std::u16string> below;
  int budget = 64;
  for (std::uint32_t rc = z->FindFirst(ZYNK::STR_UTF16, mask.c_str(), info, search); rc == 0 && budget-- > 0;
       rc = z->FindNext(search, info)) {
    std::u16string name;
    for (std::uint32_t i = 0; i < info.nameLength && i < 256; ++i)
      name += info.strType == ZYNK::STR_UTF16 ? char16_t(zbits::GetLE16(info.name + 2 * i)) : char16_t(info.name[i]);
    if (name.empty() || name == u"." || name == u"..") continue;
    const std::u16string path = folder + u"/" + name;
    if (info.attributes & ZYNK::FILE_ATTR_DIRECTORY) {
      keys->push_back(path);
      below.push_back(path);
    } else {
      values->push_back(path);
    }
  }
  if (search != nullptr) z->FindClose(search);
  for (const std::u16string& k : below) Listed(z, k, depth + 1, keys, values);
}

void Write(ZYNK::CZYNK* z, const std::u16string& path, const char* data, std::uint32_t length, bool create) {
  void* h = nullptr;
  if (z->Open(h, ZYNK::STR_UTF16, path.c_str(), create ? ZYNK::ZYNK_OPEN_CREATE : 0) != 0) return;
  std::uint32_t done = 0;
  (void)z->Write(done, data, length, h);
  (void)z->Close(h);
}

void Script(ZYNK::CZYNK* z) {
  std::vector<std::u16string> keys, values;
  Listed(z, u"", 0, &keys, &values);
  (void)z->MkDir(ZYNK::STR_UTF16, u"/ZynkNew");
  Write(z, u"/ZynkNew/value", "a new value of some length", 26, true);
  Write(z, u"/ZynkNew/(default)", "default", 7, true);
  static char big[20000];
  for (std::size_t i = 0; i < sizeof big; ++i) big[i] = char(i * 13);
  for (std::size_t i = 0; i < values.size() && i < 4; ++i) {
    Write(z, values[i], i % 2 ? big : "short", i % 2 ? sizeof big : 5, false);
  }
  if (!values.empty()) (void)z->Rename(ZYNK::STR_UTF16, values.back().c_str(), (values.back() + u"-renamed").c_str());
  if (values.size() > 1) (void)z->Unlink(ZYNK::STR_UTF16, values.front().c_str());
  if (!keys.empty()) {
    (void)z->MkDir(ZYNK::STR_UTF16, (keys.front() + u"/Sub").c_str());
    (void)z->RmDir(ZYNK::STR_UTF16, keys.back().c_str());
  }
  (void)z->Unlink(ZYNK::STR_UTF16, u"/ZynkNew/value");
  (void)z->FlushAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4096 || size > (4u << 20)) return 0;
  std::vector<std::uint8_t> hive(data, data + size);
  hivefuzz::Reseal(&hive);
  const int before = hivefuzz::Health(hive);
  CMemoryDevice reader(hive.data(), hive.size());
  fuzzkit::FuzzMounted(&reader, ZYNK::ZYNK_FS_REGISTRY, {1u, 11u, 21u});

  std::vector<std::uint8_t> disk(hive);
  disk.resize((disk.size() + 511) / 512 * 512 + kHeadroom, 0);
  CWritableMemoryDevice device(&disk);
  if (ZYNK::CZYNK* z = fuzzkit::Mount(&device, ZYNK::ZYNK_FS_REGISTRY)) {
    Script(z);
    delete z;
  }
  if (device.writes == 0) return 0;
  const int after = hivefuzz::Health(disk);
  Check(after <= before || before == 2);
  CMemoryDevice again(disk.data(), disk.size());
  fuzzkit::FuzzMounted(&again, ZYNK::ZYNK_FS_REGISTRY, {1u, 11u, 21u});
  return 0;
}
