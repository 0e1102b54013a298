#pragma once
// What the NTFS write tests share: files put through the driver, volumes
// formatted through it, and what ntfsinfo reports of them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "bio/DiskDevice.h"
#include "tests/fixtures/Fixtures.h"

namespace ntfstest {

// Writes data at an offset of a file (created when asked), then closes it.
inline std::uint32_t Put(ZYNK::CZYNK* z, const std::string& path, const std::string& data, std::uint64_t at = 0,
                         std::uint32_t flags = ZYNK::ZYNK_OPEN_CREATE) {
  void* h = nullptr;
  const std::u16string p = fattest::Utf16(path);
  std::uint32_t rc = z->Open(h, ZYNK::STR_UTF16, p.c_str(), flags);
  if (rc != 0) return rc;
  rc = z->Seek(h, at, ZYNK::SEEK_ORIG_START);
  std::uint32_t done = 0;
  if (rc == 0 && !data.empty()) rc = z->Write(done, data.data(), std::uint32_t(data.size()), h);
  if (rc == 0 && done != data.size()) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
  std::uint32_t closed = z->Close(h);
  return rc != 0 ? rc : closed;
}

// A hard link made through the driver: a new name in a folder for a file.
inline std::uint32_t Link(ZYNK::CZYNK* z, const std::string& existing, const std::string& folder, const std::string& name) {
  void* file = nullptr;
  void* dir = nullptr;
  std::uint32_t rc = z->Open(file, ZYNK::STR_UTF16, fattest::Utf16(existing).c_str(), 0);
  if (rc != 0) return rc;
  rc = z->OpenDir(ZYNK::STR_UTF16, fattest::Utf16(folder).c_str(), dir);
  if (rc == 0) {
    const std::u16string n = fattest::Utf16(name);
    rc = static_cast<ZYNK::CDir*>(static_cast<ZYNK::CFSObject*>(dir))
             ->CreateLink(z->GetFileObject(file), ZYNK::STR_UTF16, n.c_str(), std::uint32_t(n.size()));
    std::uint32_t closed = z->CloseDir(dir);
    if (rc == 0) rc = closed;
  }
  std::uint32_t closed = z->Close(file);
  return rc != 0 ? rc : closed;
}

// "0x0000" for a clean volume, "0x0001" for a dirty one ("?" when ntfsinfo
// cannot read it).
inline std::string VolumeFlags(const std::string& image) {
  auto r = testrig::RunTool({"ntfsinfo", "-f", "-m", image});
  const auto at = r.out.find("Volume Flags: ");
  return at == std::string::npos ? "?" : r.out.substr(at + 14, 6);
}

// Formats a device as NTFS through the driver's entry point (quick unless
// asked otherwise).
inline std::uint32_t FormatVolume(fattest::CFileDevice& device, std::uint32_t cluster,
                                  ZYNK::IMessage* message = nullptr, const char* label = "Formatted",
                                  const ZYNK::OptFormat* options = nullptr, bool quick = true) {
  return ZYNK::CZYNK::FormatFs(0x2, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device, ZYNK_GetTimeService(),
                               message, quick, 0, cluster, ZYNK::STR_CHAR, label, options);
}

// A new image of that many bytes, formatted as NTFS.
inline std::uint32_t MakeFormattedImage(const std::string& path, std::uint64_t bytes, std::uint32_t cluster,
                                        const char* label = "Formatted") {
  testrig::MakeImage(path, bytes);
  fattest::CFileDevice device(path);
  return FormatVolume(device, cluster, nullptr, label);
}

// Fills a volume through an ntfs-3g mount with one-cluster files (fill0,
// fill1, ...) until it is full, then cuts every other one to nothing: the
// free space lies in single clusters and the MFT has no free record. The
// files as left go into `files`; false when the mount fails.
inline bool FillLeavingSingleClusters(const std::string& image, std::map<std::string, std::string>* files) {
  testrig::TempDir mnt;
  if (!testrig::RunTool({"ntfs-3g", image, mnt.path()}).ok()) return false;
  const std::string cluster(4096, 'c');
  int made = 0;
  for (; made < 8000; ++made) {
    const std::string name = "fill" + std::to_string(made);
    const int fd = ::open(mnt.File(name).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) break;
    const bool whole = ::write(fd, cluster.data(), cluster.size()) == ssize_t(cluster.size());
    ::close(fd);
    if (!whole) {
      ::unlink(mnt.File(name).c_str());
      break;
    }
    (*files)[name] = cluster;
  }
  bool cut = made > 1000;
  for (int i = 0; cut && i < made; i += 2) {
    const std::string name = "fill" + std::to_string(i);
    cut = ::truncate(mnt.File(name).c_str(), 0) == 0;
    (*files)[name].clear();
  }
  return testrig::RunTool({"umount", mnt.path()}).ok() && cut;
}

using testrig::NumberAfter;

// A per-object call in the path form: {string type, path buffer} and the
// code's own fields.
inline std::uint32_t ObjectCall(ZYNK::CZYNK* z, std::uint32_t code, const std::string& path, std::vector<std::uint8_t> fields,
                         std::vector<std::uint8_t>* out, std::uint32_t* returned) {
  std::vector<char> text(path.begin(), path.end());
  text.push_back('\0');
  ZYNK::t_RecordBuffer buffer{text.data(), std::uint32_t(text.size())};
  const ZHandle h = ZYNK::RegisterRecordBuffer(&buffer);
  std::vector<std::uint8_t> in(8);
  zbits::PutLE32(in.data(), ZYNK::STR_CHAR);
  zbits::PutLE32(in.data() + 4, h);
  in.insert(in.end(), fields.begin(), fields.end());
  const std::uint32_t rc = z->FsIoControl(code - 1, in.data(), std::uint32_t(in.size()),
                                          out->empty() ? nullptr : out->data(), std::uint32_t(out->size()), returned);
  ZYNK::UnregisterRecordBuffer(h);
  return rc;
}

inline std::vector<std::uint8_t> Bytes(std::initializer_list<std::pair<std::uint32_t, std::uint64_t>> fields,
                                std::uint32_t size) {
  std::vector<std::uint8_t> b(size);
  for (const auto& [at, v] : fields) zbits::PutLE32(b.data() + at, std::uint32_t(v));
  return b;
}

// The driver's block device over a disk that can lose power.
class CDiskBlock final : public ZYNK::CRWBlock {
 public:
  explicit CDiskBlock(std::shared_ptr<bio::IDiskDevice> disk) : m_disk(std::move(disk)) {
    std::uint64_t bytes = 0;
    if (m_disk->GetSizeBytes64(&bytes)) m_nBytes = bytes;
  }
  ~CDiskBlock() = default;
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    const std::uint64_t length = std::uint64_t(count) * m_nBlock;
    return m_disk->ReadAt(buffer, length, first * m_nBlock) == std::int64_t(length) ? 0 : ZYNK::ZYNK_ERR_CANT_READ;
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    const std::uint64_t length = std::uint64_t(count) * m_nBlock;
    offsets.push_back(first * m_nBlock);
    return m_disk->WriteAt(buffer, length, first * m_nBlock) == std::int64_t(length) ? 0 : ZYNK::ZYNK_ERR_CANT_WRITE;
  }
  std::uint32_t GetBlockSize() override { return m_nBlock; }
  void SetBlockSize(std::uint32_t size) override { m_nBlock = size; }
  std::uint64_t GetNumberOfBlocks() override { return m_nBytes / m_nBlock; }
  std::uint32_t Flush() override { return m_disk->Sync() ? 0 : ZYNK::ZYNK_ERR_CANT_WRITE; }
  std::uint32_t GetSectorSize() override { return 512; }
  std::vector<std::uint64_t> offsets;  // of every write, in order

 private:
  std::shared_ptr<bio::IDiskDevice> m_disk;
  std::uint64_t m_nBytes = 0;
  std::uint32_t m_nBlock = 512;
};

// Flips the bit of a cluster in $Bitmap (which starts at `bitmapLcn`).
inline void FlipBit(const std::string& image, std::uint64_t bitmapLcn, std::uint32_t clusterSize, std::uint64_t cluster) {
  const std::uint64_t at = bitmapLcn * clusterSize + cluster / 8;
  std::string b = testrig::ReadRange(image, at, 1);
  b[0] = char(std::uint8_t(b[0]) ^ (1u << (cluster % 8)));
  testrig::WriteRange(image, at, b);
}

// Where $MFT and its mirror begin, in bytes, and the size of a record, as
// the image's boot sector says.
struct MftPlaces {
  std::uint64_t mft = 0, mirror = 0, recordBytes = 0;
};
inline MftPlaces ReadMftPlaces(const std::string& image) {
  const std::string boot = testrig::ReadRange(image, 0, 512);
  auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(boot[at + i]);
    return v;
  };
  const std::uint64_t cluster = le(11, 2) * le(13, 1);
  const std::int8_t perRecord = std::int8_t(boot[0x40]);
  const std::uint64_t record = perRecord < 0 ? (1ULL << -perRecord) : std::uint64_t(perRecord) * cluster;
  return {le(0x30, 8) * cluster, le(0x38, 8) * cluster, record};
}

}  // namespace ntfstest
