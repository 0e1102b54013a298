#pragma once
// Test devices and helpers for the partition-table library tests.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "fdisk/src/FDisk.h"
#include "fdisk/src/FDiskApi.h"
#include "fdisk/src/TableIo.h"
#include "tests/fixtures/Fixtures.h"

namespace fdtest {

// A disk over an image file (pread/pwrite) that answers like the engine's
// disk device: drive information, sixteen zero bytes for a new GUID, and "not
// supported" for every other control. Writes can be made to fail.
class CFileDisk final : public CFDiskDevice {
 public:
  explicit CFileDisk(const std::string& path, std::uint32_t sectorSize = 512, std::uint32_t diskNumber = 0)
      : m_nSectorSize(sectorSize), m_nBlockSize(sectorSize) {
    m_fd = ::open(path.c_str(), O_RDWR);
    const off_t size = m_fd >= 0 ? ::lseek(m_fd, 0, SEEK_END) : 0;
    std::memset(&m_info, 0, sizeof m_info);
    m_info.TotalSectors = static_cast<std::uint64_t>(size) / sectorSize;
    m_info.TracksPerCylinder = 255;
    m_info.SectorsPerTrack = 63;
    m_info.Cylinders = m_info.TotalSectors / (255 * 63);
    m_info.BytesPerSector = sectorSize;
    m_info.MediaType = kMediaFixed;
    m_info.DiskNumber = diskNumber;
  }
  ~CFileDisk() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    ++reads;
    if (failReads) return ZYNK::ZYNK_ERR_CANT_READ;
    return Io(false, first, buffer, count);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    if (m_bReadOnly) return ZYNK::ZYNK_ERR_WRITE_PROTECTED;
    ++writes;
    if (failWriteAt && writes >= failWriteAt) return ZYNK::ZYNK_ERR_CANT_WRITE;
    return Io(true, first, const_cast<void*>(buffer), count);
  }
  std::uint32_t GetBlockSize() override { return m_nBlockSize; }
  void SetBlockSize(std::uint32_t size) override { m_nBlockSize = size; }
  std::uint64_t GetNumberOfBlocks() override { return m_info.TotalSectors * m_nSectorSize / m_nBlockSize; }
  bool IsReadOnly() override { return m_bReadOnly; }
  std::uint32_t GetSectorSize() override { return m_nSectorSize; }
  void Release() override {}
  void SetReadOnly(std::uint8_t flag) override { m_bReadOnly = flag != 0; }
  FDiskResult IoControl(std::uint32_t code, const void*, std::uint32_t, void* output, std::uint32_t outputLength,
                        std::uint32_t* returned) override {
    if (returned) *returned = 0;
    if (code == fdctl::kNewGuid) {
      if (output && outputLength >= 16) {
        std::memset(output, 0, 16);
        if (returned) *returned = 16;
      }
      return 0;
    }
    if (code == fdctl::kDriveInfo) {
      if (failInfo) return failInfo;
      if (output && outputLength >= sizeof m_info) std::memcpy(output, &m_info, sizeof m_info);
      return 0;
    }
    if (code == fdctl::kPropertiesChanged) ++propertyUpdates;
    return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }

  DriveInfo m_info;
  int writes = 0, reads = 0, failWriteAt = 0, propertyUpdates = 0;
  bool failReads = false;
  FDiskResult failInfo = 0;

 private:
  std::uint32_t Io(bool write, std::uint64_t first, void* buffer, std::uint32_t count) {
    if (count == 0) return 0;
    const std::uint64_t offset = first * m_nBlockSize, length = static_cast<std::uint64_t>(count) * m_nBlockSize;
    if (offset + length > m_info.TotalSectors * m_nSectorSize) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    const ssize_t n = write ? ::pwrite(m_fd, buffer, length, static_cast<off_t>(offset))
                            : ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(length)) return write ? ZYNK::ZYNK_ERR_CANT_WRITE : ZYNK::ZYNK_ERR_CANT_READ;
    return 0;
  }
  int m_fd = -1;
  std::uint32_t m_nSectorSize, m_nBlockSize;
  bool m_bReadOnly = false;
};

// A partition as the tree shows it, in the terms of sfdisk -d.
struct Part {
  std::uint64_t start = 0, sectors = 0;
  std::string type;
  bool operator==(const Part& o) const { return start == o.start && sectors == o.sectors && type == o.type; }
};
inline std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{" << p.start << "," << p.sectors << "," << p.type << "}";
}

inline std::uint32_t Kind(IFDiskItem* item, std::uint8_t* info = nullptr) {
  std::uint8_t buf[kItemInfoSize] = {};
  std::uint32_t returned = 0;
  if (item->Control(0, nullptr, 0, buf, sizeof buf, &returned) != 0) return 0;
  if (info) std::memcpy(info, buf, sizeof buf);
  return zbits::GetLE32(buf);
}

inline std::string HexType(unsigned t) {
  char b[8];
  std::snprintf(b, sizeof b, "%x", t);
  return b;
}

// The used partitions under a disk item (MBR: primaries, the extended
// partition and its logical partitions; GPT: the partitions), by start.
inline std::vector<Part> TreePartitions(IFDiskItem* disk, std::uint32_t sectorSize = 512) {
  std::vector<Part> out;
  auto visit = [&](IFDiskItem* item, auto&& self) -> void {
    for (IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNext()) {
      std::uint8_t info[kItemInfoSize];
      const std::uint32_t kind = Kind(c, info);
      if (kind == fdkind::kGptPartition) {
        DriveLayoutExEntry e;
        std::memcpy(&e, info + 4, sizeof e);
        if (GuidEmpty(e.Gpt.PartitionType)) continue;
        char text[40];
        GuidToText(e.Gpt.PartitionType, text, sizeof text);
        out.push_back({e.StartingOffset / sectorSize, e.PartitionLength / sectorSize, text});
      } else if (kind >= fdkind::kMbrPrimary && kind <= fdkind::kMbrLogical) {
        DriveLayoutEntry e;
        std::memcpy(&e, info + 4, sizeof e);
        if (e.PartitionType == 0) continue;
        out.push_back({e.StartingOffset / sectorSize, e.PartitionLength / sectorSize, HexType(e.PartitionType)});
        if (kind == fdkind::kMbrExtended) self(c, self);
      } else if (kind == fdkind::kScoPartition) {
        DriveLayoutEntry e;
        std::memcpy(&e, info + 4, sizeof e);
        out.push_back({e.StartingOffset / sectorSize, e.PartitionLength / sectorSize, HexType(e.PartitionType)});
      }
    }
  };
  visit(disk, visit);
  std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  return out;
}

// What sfdisk -d reports, by start, in the same terms.
inline std::vector<Part> SfdiskPartitions(const std::string& image) {
  std::vector<Part> out;
  for (const testrig::PartSpan& p : testrig::ListPartitions(image)) {
    out.push_back({p.start, p.sectors, p.type});
  }
  std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
  return out;
}

// Opens the library over one device; the caller releases it.
inline IFDisk* OpenLibrary(CFDiskDevice* device) {
  IFDisk* fdisk = nullptr;
  CFDiskDevice* list[1] = {device};
  if (CreateFDisk(list, 1, ZYNK_GetMemoryManager(), &fdisk) != 0) return nullptr;
  return fdisk;
}

inline IFDiskItem* FirstDisk(IFDisk* fdisk) { return fdisk && fdisk->GetRoot() ? fdisk->GetRoot()->GetFirstChild() : nullptr; }

// The n-th child (0-based) of an item, or null.
inline IFDiskItem* Child(IFDiskItem* item, int n) {
  IFDiskItem* c = item ? item->GetFirstChild() : nullptr;
  while (c && n-- > 0) c = c->GetNext();
  return c;
}

inline std::uint32_t DiskSignature(const std::string& image) {
  const std::string s = testrig::ReadRange(image, 440, 4);
  return zbits::GetLE32(s.data());
}

// Gives entry `index` (0-based) of both GPT entry arrays a new ending LBA and
// fixes both arrays' and both headers' CRCs, as a tool that wrote a broken
// entry would leave the disk: every check but the entry's own extent passes.
inline void SetGptEntryEnd(const std::string& image, std::uint32_t index, std::uint64_t endingLba) {
  const std::string primary = testrig::ReadRange(image, 512, 512);
  for (std::uint64_t lba : {std::uint64_t{1}, zbits::GetLE64(&primary[32])}) {
    std::string header = testrig::ReadRange(image, lba * 512, 512);
    const std::uint64_t arrayLba = zbits::GetLE64(&header[72]);
    const std::uint32_t arrayBytes = zbits::GetLE32(&header[80]) * zbits::GetLE32(&header[84]);
    std::string array = testrig::ReadRange(image, arrayLba * 512, arrayBytes);
    zbits::PutLE64(&array[index * 128 + 40], endingLba);
    testrig::WriteRange(image, arrayLba * 512, array);
    zbits::PutLE32(&header[88], Crc32(array.data(), array.size()));
    zbits::PutLE32(&header[16], 0);
    zbits::PutLE32(&header[16], Crc32(header.data(), zbits::GetLE32(&header[12])));
    testrig::WriteRange(image, lba * 512, header);
  }
}

}  // namespace fdtest

namespace fdtest {

// The item (partition or free space) under `parent` or its extended
// partition that starts at `sector`, or null; free space only when asked.
inline IFDiskItem* FindItem(IFDiskItem* parent, std::uint64_t sector, bool wantFree = false,
                            std::uint32_t sectorSize = 512) {
  for (IFDiskItem* c = parent->GetFirstChild(); c; c = c->GetNext()) {
    std::uint8_t info[kItemInfoSize];
    const std::uint32_t kind = Kind(c, info);
    std::uint64_t start = 0;
    bool free = false;
    if (kind == fdkind::kGptPartition) {
      DriveLayoutExEntry e;
      std::memcpy(&e, info + 4, sizeof e);
      start = e.StartingOffset;
      free = GuidEmpty(e.Gpt.PartitionType);
    } else if ((kind >= fdkind::kMbrPrimary && kind <= fdkind::kMbrLogical) || kind == fdkind::kScoPartition) {
      DriveLayoutEntry e;
      std::memcpy(&e, info + 4, sizeof e);
      start = e.StartingOffset;
      free = e.PartitionType == 0;
    }
    if (start / sectorSize == sector && free == wantFree) return c;
    if (kind == fdkind::kMbrExtended)
      if (IFDiskItem* in = FindItem(c, sector, wantFree, sectorSize)) return in;
  }
  return nullptr;
}

// Free-space items under a parent, in order.
inline std::vector<IFDiskItem*> FreeItems(IFDiskItem* parent) {
  std::vector<IFDiskItem*> out;
  for (IFDiskItem* c = parent->GetFirstChild(); c; c = c->GetNext()) {
    std::uint8_t info[kItemInfoSize];
    const std::uint32_t kind = Kind(c, info);
    if (kind == fdkind::kGptPartition) {
      DriveLayoutExEntry e;
      std::memcpy(&e, info + 4, sizeof e);
      if (GuidEmpty(e.Gpt.PartitionType)) out.push_back(c);
    } else if (kind >= fdkind::kMbrPrimary && kind <= fdkind::kMbrLogical) {
      if (info[4 + 24] == 0) out.push_back(c);
    }
  }
  return out;
}

// Fills the first and last 64 KiB of each partition with random bytes, so a
// stray write shows in its checksum.
inline void FillPartitions(const std::string& image, const std::vector<testrig::PartSpan>& parts) {
  for (const auto& p : parts) {
    if (p.type == "5" || p.type == "f") continue;
    std::string data(65536, '\0');
    for (auto& ch : data) ch = static_cast<char>(std::rand());
    testrig::WriteRange(image, p.offset(), data);
    testrig::WriteRange(image, p.offset() + p.bytes() - data.size(), data);
  }
}

struct Checksums {
  std::vector<std::pair<std::uint64_t, std::string>> sums;  // start sector, sha256
};
inline Checksums PartitionSums(const std::string& image) {
  Checksums c;
  for (const auto& p : testrig::ListPartitions(image)) {
    if (p.type == "5" || p.type == "f") continue;
    c.sums.push_back({p.start, testrig::Sha256(image, p.offset(), p.bytes())});
  }
  return c;
}
// Every partition of `before` that still starts where it did keeps its bytes,
// unless it is listed as changed.
inline void ExpectUntouched(const std::string& image, const Checksums& before,
                            const std::vector<std::uint64_t>& changed = {}) {
  const auto now = testrig::ListPartitions(image);
  for (const auto& [start, sum] : before.sums) {
    if (std::find(changed.begin(), changed.end(), start) != changed.end()) continue;
    for (const auto& p : now)
      if (p.start == start) {
        EXPECT_EQ(testrig::Sha256(image, p.offset(), p.bytes()), sum) << "partition at " << start;
      }
  }
}

// A test that changes a partitioned image through the library: the image in
// a scratch folder, the sums of its partitions as made, and the library over
// it.
class ImageWriteTest : public ::testing::Test {
 protected:
  // Once `img` holds its table: marks and sums the partitions, then opens
  // the library over the image.
  void OpenImage() {
    FillPartitions(img, testrig::ListPartitions(img));
    sums = PartitionSums(img);
    device = std::make_unique<CFileDisk>(img);
    fdisk = OpenLibrary(device.get());
  }
  void TearDown() override {
    if (fdisk) fdisk->Release();
  }

  testrig::TempDir dir;
  std::string img;
  Checksums sums;
  std::unique_ptr<CFileDisk> device;
  IFDisk* fdisk = nullptr;
  IFDiskItem* disk = nullptr;
};

inline FDiskResult Create(IFDiskItem* free, std::uint64_t offset, std::uint64_t size, std::uint32_t kind,
                          DriveLayoutExEntry* created = nullptr) {
  std::uint8_t req[24] = {};
  zbits::PutLE64(req, offset);
  zbits::PutLE64(req + 8, size);
  zbits::PutLE32(req + 20, kind);
  DriveLayoutExEntry out{};
  std::uint32_t returned = 0;
  const FDiskResult rc = free->Control(15, req, sizeof req, &out, sizeof out, &returned);
  if (created) *created = out;
  return rc;
}

inline FDiskResult ResizeMove(IFDiskItem* item, std::uint64_t start, std::uint64_t length,
                              std::uint64_t* outStart = nullptr, std::uint64_t* outLength = nullptr) {
  std::uint8_t req[16], out[16] = {};
  zbits::PutLE64(req, start);
  zbits::PutLE64(req + 8, length);
  std::uint32_t returned = 0;
  const FDiskResult rc = item->Control(7, req, sizeof req, out, sizeof out, &returned);
  if (outStart) *outStart = zbits::GetLE64(out);
  if (outLength) *outLength = zbits::GetLE64(out + 8);
  return rc;
}

// The trace text the engine's trace sink hands a test (SetFDiskTraceSink(Capture)).
inline std::string g_trace;
inline void Capture(const char* text) { g_trace += text; }

}  // namespace fdtest
