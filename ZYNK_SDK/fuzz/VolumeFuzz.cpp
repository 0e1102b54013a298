// Whole NTFS volumes from hostile bytes, described as a sparse disk
// (DriverFuzz.h): mount, list every folder (bounded) and read the start and
// end of every file found, query each through the path-form control codes
// and the volume through its own.
#include <cstdint>
#include <string>

#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"

namespace {
int g_budget = 0;

void Walk(ZYNK::CZYNK* z, const std::string& dir, int depth) {
  if (depth > 8) return;
  std::string mask = dir + "/*";
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  std::string names[16];
  bool dirs[16];
  int n = 0;
  for (std::uint32_t rc = z->FindFirst(ZYNK::STR_CHAR, mask.c_str(), info, search); rc == 0 && g_budget-- > 0;
       rc = z->FindNext(search, info)) {
    if (n < 16 && info.nameLength > 0 && info.nameLength < 100) {
      std::string name;
      for (std::uint32_t i = 0; i < info.nameLength; ++i) name += char(info.name[2 * i] ? info.name[2 * i] : '_');
      if (name.find('/') == std::string::npos) {
        names[n] = dir + "/" + name;
        dirs[n++] = (info.attributes & ZYNK::FILE_ATTR_DIRECTORY) != 0;
      }
    }
  }
  if (search != nullptr) z->FindClose(search);
  for (int i = 0; i < n; ++i) {
    if (dirs[i]) {
      Walk(z, names[i], depth + 1);
      continue;
    }
    void* h = nullptr;
    if (z->Open(h, ZYNK::STR_CHAR, names[i].c_str(), 0) != 0) continue;
    static char buf[70000];
    std::uint32_t done = 0;
    (void)z->Read(done, buf, sizeof buf, h);
    (void)z->Seek(h, 0, ZYNK::SEEK_ORIG_END);
    (void)z->Read(done, buf, 100, h);
    z->Close(h);
    // The path forms of the per-object queries on the same file.
    ZYNK::t_RecordBuffer path{names[i].data(), std::uint32_t(names[i].size() + 1)};
    const ZHandle handle = ZYNK::RegisterRecordBuffer(&path);
    std::uint8_t in[8] = {ZYNK::STR_CHAR};
    zbits::PutLE32(in + 4, handle);
    std::uint8_t out[4];
    for (std::uint32_t code : {54u, 58u, 76u}) (void)z->FsIoControl(code, in, sizeof in, out, sizeof out, nullptr);
    ZYNK::UnregisterRecordBuffer(handle);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16 || size > (1u << 20)) return 0;
  fuzzkit::CSparseDevice dev(data, size);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  if (z->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_NTFS, ZYNK_GetTimeService(), nullptr, 0x20) == 0) {
    g_budget = 2000;
    Walk(z, "", 0);
    std::uint64_t f = 0, t = 0;
    std::uint32_t c = 0;
    char label[64];
    (void)z->GetVolumeInfo(f, t, c, nullptr, ZYNK::STR_CHAR, label, sizeof label, nullptr, nullptr);
    std::uint8_t out[224];
    for (std::uint32_t code : {1u, 16u, 19u, 20u}) (void)z->FsIoControl(code, nullptr, 0, out, sizeof out, nullptr);
  }
  delete z;
  return 0;
}
