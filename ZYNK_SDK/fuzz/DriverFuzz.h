#pragma once
// What the driver's volume fuzz targets share: a sparse disk described by
// the input (bio/fuzz/SparseImage.h), and a bounded walk that
// lists every folder and reads the start and end of every file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "bio/fuzz/SparseImage.h"

namespace fuzzkit {

class CSparseDevice final : public ZYNK::CRWBlock {
 public:
  // A writable disk keeps what is written in the same map, up to a bound
  // that keeps every input's memory small.
  static constexpr std::size_t kMaxSectors = 1u << 15;

  CSparseDevice(const std::uint8_t* data, std::size_t size, bool writable = false) : m_bWritable(writable) {
    if (size < 4) return;
    m_nSectors = sparse::Sectors(data, size) % (1u << 22);  // up to 2 GiB
    sparse::ForEachRecord(data, size, [&](std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
      // A record starts on a sector; one that ends inside a sector leaves
      // the rest of it as it was.
      for (std::size_t i = 0; i < length; i += 512) {
        std::vector<std::uint8_t>& s = m_sectors[offset / 512 + i / 512];
        if (s.empty()) s.assign(512, 0);
        std::memcpy(s.data(), bytes + i, std::min<std::size_t>(512, length - i));
      }
    });
  }
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    const std::uint64_t per = m_nBlock / 512, from = first * per, n = std::uint64_t(count) * per;
    if (from + n > m_nSectors) return 0xA000010C;
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::memset(p, 0, n * 512);
    for (auto it = m_sectors.lower_bound(from); it != m_sectors.end() && it->first < from + n; ++it) {
      std::memcpy(p + (it->first - from) * 512, it->second.data(), 512);
    }
    return 0;
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    if (!m_bWritable) return 0xA0000120;
    const std::uint64_t per = m_nBlock / 512, from = first * per, n = std::uint64_t(count) * per;
    if (from > m_nSectors || n > m_nSectors - from) {
      if (m_bStopOutside) {
        std::fprintf(stderr, "a write of %llu sectors from sector %llu, past the volume's %llu\n",
                     static_cast<unsigned long long>(n), static_cast<unsigned long long>(from),
                     static_cast<unsigned long long>(m_nSectors));
        std::abort();
      }
      return 0xA000010D;
    }
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto it = m_sectors.find(from + i);
      if (it == m_sectors.end()) {
        if (m_sectors.size() >= kMaxSectors) return 0xA000010D;
        it = m_sectors.emplace(from + i, std::vector<std::uint8_t>(512)).first;
      }
      std::memcpy(it->second.data(), p + i * 512, 512);
    }
    ++writes;
    return 0;
  }
  std::uint32_t GetBlockSize() override { return m_nBlock; }
  void SetBlockSize(std::uint32_t size) override { m_nBlock = size < 512 ? 512 : size; }
  std::uint64_t GetNumberOfBlocks() override { return m_nSectors * 512 / m_nBlock; }
  bool IsReadOnly() override { return !m_bWritable; }
  void SetWritable(bool writable) { m_bWritable = writable; }
  // A write that reaches past the volume's end stops the run (else it is
  // refused as a disk refuses it).
  void StopAtWritesOutside() { m_bStopOutside = true; }
  std::uint64_t writes = 0;

 private:
  bool m_bWritable;
  bool m_bStopOutside = false;
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_sectors;
  std::uint64_t m_nSectors = 0;
  std::uint32_t m_nBlock = 512;
};

// Runs the check of the file system (a type bit) on the disk without leave
// to repair, which must not write: its status (0 sound, 4 only units marked
// used that nothing uses, 2 errors), or ~0 when it did not run.
inline std::uint32_t CheckVolume(CSparseDevice* dev, std::uint32_t type) {
  ZYNK::CHKDSK_INFO report{};
  const std::uint64_t before = dev->writes;
  const std::uint32_t rc = ZYNK::CZYNK::CheckFs(type, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), dev,
                                                ZYNK_GetTimeService(), nullptr, false, false, report);
  if (dev->writes != before) std::abort();
  return rc == 0 ? std::uint32_t(report.status) : ~0u;
}

inline int g_budget = 0;

inline void Walk(ZYNK::CZYNK* z, const std::u16string& dir, int depth) {
  if (depth > 8) return;
  const std::u16string mask = dir + u"/*";
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  std::vector<std::pair<std::u16string, bool>> found;
  for (std::uint32_t rc = z->FindFirst(ZYNK::STR_UTF16, mask.c_str(), info, search); rc == 0 && g_budget-- > 0;
       rc = z->FindNext(search, info)) {
    std::u16string name;
    for (std::uint32_t i = 0; i < info.nameLength && i < 256; ++i) {
      name += info.strType == ZYNK::STR_UTF16 ? char16_t(zbits::GetLE16(info.name + 2 * i)) : char16_t(info.name[i]);
    }
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string::npos) continue;
    if (found.size() < 16) found.emplace_back(dir + u"/" + name, (info.attributes & ZYNK::FILE_ATTR_DIRECTORY) != 0);
  }
  if (search != nullptr) z->FindClose(search);
  for (const auto& [path, isDir] : found) {
    if (isDir) {
      Walk(z, path, depth + 1);
      continue;
    }
    void* h = nullptr;
    if (z->Open(h, ZYNK::STR_UTF16, path.c_str(), 0) != 0) continue;
    static char buf[70000];
    std::uint32_t done = 0;
    (void)z->Read(done, buf, sizeof buf, h);
    std::uint64_t end = 0;
    (void)z->Seek(h, 0, ZYNK::SEEK_ORIG_END);
    (void)z->Tell(h, end);
    (void)z->Seek(h, end > 100 ? end - 100 : 0, ZYNK::SEEK_ORIG_START);
    (void)z->Read(done, buf, 100, h);
    z->Close(h);
  }
}

// A driver instance mounted on the device with the file systems of the mask
// (and mount options); nullptr when none mounts.
inline ZYNK::CZYNK* Mount(ZYNK::CRWBlock* device, std::uint32_t mask, std::uint32_t options = 0) {
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  if (z->Init(ZYNK_GetStringsService(), device, mask, ZYNK_GetTimeService(), nullptr, options) == 0) return z;
  delete z;
  return nullptr;
}

// Mounts the disk with the file systems of the mask (and mount options),
// walks it, asks for its figures and the given control codes.
inline void FuzzMounted(ZYNK::CRWBlock* device, std::uint32_t mask, std::initializer_list<std::uint32_t> codes,
                        std::uint32_t options = 0) {
  ZYNK::CZYNK* z = Mount(device, mask, options);
  if (z != nullptr) {
    g_budget = 2000;
    Walk(z, u"", 0);
    std::uint64_t f = 0, t = 0;
    std::uint32_t c = 0;
    char label[64];
    unsigned char serial[16];
    (void)z->GetVolumeInfo(f, t, c, serial, ZYNK::STR_CHAR, label, sizeof label, nullptr, nullptr);
    std::uint8_t out[256];
    std::uint8_t in[8] = {};
    for (std::uint32_t code : codes) (void)z->FsIoControl(code, in, sizeof in, out, sizeof out, nullptr);
  }
  delete z;
}

// The input as a sparse disk, mounted read-only and walked.
inline void FuzzVolume(const std::uint8_t* data, std::size_t size, std::uint32_t mask,
                       std::initializer_list<std::uint32_t> codes = {1u, 10u, 12u, 15u, 19u, 20u, 21u},
                       std::uint32_t options = 0) {
  if (size < 16 || size > (1u << 20)) return;
  CSparseDevice dev(data, size);
  FuzzMounted(&dev, mask, codes, options);
}

}  // namespace fuzzkit
