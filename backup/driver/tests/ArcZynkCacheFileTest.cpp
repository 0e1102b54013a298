// Archive files over the driver: the window in front of the volume's file
// (reads, writes, sizes, what Flush and close put on the volume), archive
// volumes written by the archive library into FAT32 and NTFS partitions of
// a model disk and read back by the real tools, and a file past 2 GiB
// written in odd pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "backup/driver/ArcZynkCacheFile.h"
#include "backup/driver/DriverFiles.h"
#include "backup/driver/tests/AdaptersRig.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "platform/trannic/tests/ArchiveKit.h"
#include "zynkhost/DriverServices.h"

namespace {

using namespace adapters;

constexpr std::uint32_t kReadWrite = CNAFile::kAccessRead | CNAFile::kAccessWrite;

// Bytes that tell their offset: the same at the same place in every run.
// The byte at every offset of a test file: a table of a prime period (so a
// shift by any window-sized step shows), with each 64 KiB boundary stamped
// with its own offset (so equal periods differ).
constexpr std::size_t kPeriod = 1048573;
const std::vector<std::uint8_t>& PeriodTable() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(kPeriod);
    for (std::size_t i = 0; i < kPeriod; ++i) t[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    return t;
  }();
  return table;
}
void Fill(std::uint8_t* out, std::uint64_t offset, std::size_t n) {
  const std::vector<std::uint8_t>& table = PeriodTable();
  for (std::size_t i = 0; i < n;) {
    const std::size_t k = static_cast<std::size_t>((offset + i) % kPeriod);
    const std::size_t run = std::min(n - i, kPeriod - k);
    std::memcpy(out + i, table.data() + k, run);
    i += run;
  }
  for (std::uint64_t stamp = offset & ~std::uint64_t{0xFFFF}; stamp < offset + n; stamp += 0x10000)
    for (unsigned j = 0; j < 8; ++j)
      if (stamp + j >= offset && stamp + j < offset + n) out[stamp + j - offset] = static_cast<std::uint8_t>(stamp >> (8 * j));
}
std::string Bytes(std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  Fill(reinterpret_cast<std::uint8_t*>(s.data()), offset, n);
  return s;
}

// The file as mtools copies it out of a FAT volume.
std::string FatFile(const std::string& image, std::uint64_t offset, const std::string& path,
                    const testrig::TempDir& dir) {
  const std::string out = dir.File("out.bin");
  std::filesystem::remove(out);
  const testrig::RunResult r = testrig::RunTool(
      {"mcopy", "-n", "-i", image + "@@" + std::to_string(offset), "::" + path, out}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  EXPECT_TRUE(r.ok()) << r.err;
  return std::filesystem::exists(out) ? testrig::ReadFile(out) : std::string();
}

class CacheFileTest : public AdaptersTest {
 protected:
  void SetUp() override {
    UseDiskCopy();
    m_device = Device(kFat32Empty, false);
    ASSERT_EQ(m_file.Create(m_device.get()), 0u);
  }
  void TearDown() override {
    (void)m_file.CloseFile();
    Unmount();
    AdaptersTest::TearDown();
  }
  // The driver lets go of the volume: everything it holds is on the disk.
  void Unmount() {
    (void)NotifyBlockDeviceGone(m_device.get());
    EXPECT_EQ(m_device->Flush(), 0u);
  }
  std::unique_ptr<CPartitionRWBlock> m_device;
  CArcZynkCacheFile m_file;
};

TEST_F(CacheFileTest, WritesInWindowsAndReadsBackWhatItWrote) {
  ASSERT_EQ(m_file.OpenCreateFile("/backup/a.bin", CNAFile::kCreate, kReadWrite, 0), 0);
  EXPECT_TRUE(m_file.IsCached());
  EXPECT_EQ(m_file.Capacity(), CArcZynkCacheFile::kCapacity);
  // 3 MB in 64 KiB pieces: the window moves on once it is full.
  const std::uint32_t piece = 64 * 1024, total = 3 * 1000 * 1000;
  for (std::uint32_t at = 0; at < total; at += piece) {
    const std::string data = Bytes(at, std::min(piece, total - at));
    ASSERT_EQ(m_file.WriteFile(data.data(), static_cast<std::uint32_t>(data.size())), 0) << at;
  }
  EXPECT_EQ(m_file.GetFileSize(), total);
  EXPECT_EQ(m_file.GetFilePointer(), total);
  EXPECT_EQ(m_file.WindowStart(), CArcZynkCacheFile::kCapacity);
  EXPECT_TRUE(m_file.IsDirty());
  // Reads answer their length, across the window's start and inside it.
  std::string back(5000, '\0');
  EXPECT_EQ(m_file.ReadFileEx(back.data(), 5000, CArcZynkCacheFile::kCapacity - 2500), 5000);
  EXPECT_EQ(back, Bytes(CArcZynkCacheFile::kCapacity - 2500, 5000));
  ASSERT_EQ(m_file.SetFilePointer(100), 0);
  EXPECT_EQ(m_file.ReadFile(back.data(), 1000), 1000);
  EXPECT_EQ(back.substr(0, 1000), Bytes(100, 1000));
  EXPECT_EQ(m_file.GetFilePointer(), 1100u);
  // Nothing beyond the end: no read past it, no hole before a write.
  EXPECT_EQ(m_file.ReadFileEx(back.data(), 2, total - 1), -1);
  EXPECT_EQ(m_file.SetFilePointer(total + 1), -1);
  EXPECT_EQ(m_file.GetFilePointer(), total + 1u);
  const std::string more = Bytes(total, 10);
  EXPECT_EQ(m_file.WriteFileEx(more.data(), 10, total + 1), -1);
  EXPECT_EQ(m_file.WriteFileEx(more.data(), 10, total), 0);
  EXPECT_EQ(m_file.GetFileSize(), total + 10u);
  // A size below the window's start empties it; what is left reads back.
  ASSERT_EQ(m_file.SetFileSize(1000000), 0);
  EXPECT_EQ(m_file.ValidLength(), 0u);
  EXPECT_EQ(m_file.GetFileSize(), 1000000u);
  EXPECT_EQ(m_file.ReadFileEx(back.data(), 5000, 1000000 - 5000), 5000);
  EXPECT_EQ(back, Bytes(1000000 - 5000, 5000));
  ASSERT_EQ(m_file.CloseFile(), 0);
  EXPECT_FALSE(m_file.IsCached());
  Unmount();
  ExpectClean(kFat32Empty);
  EXPECT_EQ(FatFile(m_image, Offset(kFat32Empty), "/backup/a.bin", m_dir), Bytes(0, 1000000));
}

TEST_F(CacheFileTest, FlushPutsTheWindowsDataOnTheVolume) {
  ASSERT_EQ(m_file.OpenCreateFile("/backup/f.bin", CNAFile::kCreate, kReadWrite, 0), 0);
  const std::string data = Bytes(0, 70000);
  ASSERT_EQ(m_file.WriteFile(data.data(), 70000), 0);
  ASSERT_TRUE(m_file.IsDirty());
  ASSERT_EQ(m_file.Flush(), 0);
  EXPECT_FALSE(m_file.IsDirty());
  // A second file object on the volume sees it while this one is open.
  CArcZYNKFile reader;
  ASSERT_EQ(reader.Create(m_device.get()), 0u);
  ASSERT_EQ(reader.OpenCreateFile("/backup/f.bin", CNAFile::kOpenExisting, CNAFile::kAccessRead, 0), 0);
  EXPECT_EQ(reader.GetFileSize(), 70000u);
  std::string back(70000, '\0');
  EXPECT_EQ(reader.ReadFile(back.data(), 70000), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(reader.CloseFile(), 0);
  ASSERT_EQ(m_file.CloseFile(), 0);
}

TEST_F(CacheFileTest, AnEmptyFileReadsUncachedAndItsSizeFollowsTheVolume) {
  CArcZYNKFile writer;
  ASSERT_EQ(writer.Create(m_device.get()), 0u);
  ASSERT_EQ(writer.OpenCreateFile("/backup/e.bin", CNAFile::kCreate, kReadWrite, 0), 0);
  ASSERT_EQ(m_file.OpenCreateFile("/backup/e.bin", CNAFile::kOpenExisting, CNAFile::kAccessRead, 0), 0);
  EXPECT_FALSE(m_file.IsCached());
  EXPECT_EQ(m_file.GetFileSize(), 0u);
  // Uncached, the size is the volume's file's, also once it grew.
  const std::string data = Bytes(0, 1234);
  ASSERT_EQ(writer.WriteFile(data.data(), 1234), 0);
  ASSERT_EQ(writer.Flush(), 0);
  EXPECT_EQ(m_file.GetFileSize(), 1234u);
  std::string back(1234, '\0');
  EXPECT_EQ(m_file.ReadFile(back.data(), 1234), 1234);
  EXPECT_EQ(back, data);
  EXPECT_EQ(m_file.CloseFile(), 0);
  EXPECT_EQ(writer.CloseFile(), 0);
  // A small file read whole gets a window of its own size.
  ASSERT_EQ(m_file.OpenCreateFile("/backup/e.bin", CNAFile::kOpenExisting, CNAFile::kAccessRead, 0), 0);
  EXPECT_TRUE(m_file.IsCached());
  EXPECT_EQ(m_file.Capacity(), 1536u);
  EXPECT_EQ(m_file.ReadFileEx(back.data(), 1234, 0), 1234);
  EXPECT_EQ(back, data);
  EXPECT_EQ(m_file.CloseFile(), 0);
}

using BigFileTest = AdaptersTest;

TEST_F(BigFileTest, AFileOfMoreThan2GiBCrossesTheWindowInOddPieces) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("fsck.fat");
  // A bare FAT32 volume of 2.25 GiB (sparse until written), so that the
  // checkers read it in place.
  const std::string image = m_dir.File("big.vol");
  const std::uint64_t sectors = 2304ull * 2048;
  testrig::MakeImage(image, sectors * 512);
  ASSERT_TRUE(testrig::RunTool({"mkfs.fat", "-F", "32", image}).ok());
  Serve({image});
  m_image = image;
  CPartitionRWBlock device;
  ASSERT_EQ(device.OpenSectors(0x80, 0, sectors), 0u);
  CArcZynkCacheFile file;
  ASSERT_EQ(file.Create(&device), 0u);
  ASSERT_EQ(file.OpenCreateFile("/big.bin", CNAFile::kCreate, kReadWrite, 0), 0);
  // Pieces of odd lengths, some longer than the window, past 2^31 bytes.
  const std::uint32_t pieces[] = {65537, 4093, 1048577, 777, CArcZynkCacheFile::kCapacity + 4099, 511, 300001};
  const std::uint64_t total = (2ull << 30) + 3 * 1048576 + 17;
  std::vector<std::uint8_t> buffer(CArcZynkCacheFile::kCapacity * 2);
  std::uint64_t at = 0;
  for (std::size_t k = 0; at < total; ++k) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(pieces[k % std::size(pieces)], total - at));
    Fill(buffer.data(), at, n);
    ASSERT_EQ(file.WriteFile(buffer.data(), n), 0) << at;
    at += n;
  }
  EXPECT_EQ(file.GetFileSize(), total);
  // Read back in other odd pieces, around 2^31 and at the end.
  for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{(1ull << 31) - 3000}, std::uint64_t{total - 1048577}}) {
    const std::uint32_t n = 1048577;
    ASSERT_EQ(file.ReadFileEx(buffer.data(), n, from), static_cast<int>(n)) << from;
    const std::string want = Bytes(from, n);
    EXPECT_EQ(std::memcmp(buffer.data(), want.data(), n), 0) << from;
  }
  ASSERT_EQ(file.CloseFile(), 0);
  ASSERT_EQ(device.Flush(), 0u);
  (void)NotifyBlockDeviceGone(&device);
  // The real tools agree: the volume is sound and the file is whole.
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(image, Fs::kFat32, &report)) << report;
  // mtools' copy is compared as it streams with the bytes made again:
  // nothing of 2 GiB is written out or hashed.
  std::vector<std::uint8_t> want;
  std::uint64_t read = 0, firstDifference = total;
  const testrig::RunResult r = testrig::RunTool(
      {"mcopy", "-n", "-i", image, "::/big.bin", "-"}, "", {{"MTOOLS_SKIP_CHECK", "1"}},
      [&](const char* data, std::size_t n) {
        if (read + n <= total && firstDifference == total) {
          want.resize(n);
          Fill(want.data(), read, n);
          if (std::memcmp(data, want.data(), n) != 0) firstDifference = read;
        }
        read += n;
      });
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(read, total);
  EXPECT_EQ(firstDifference, total) << "the piece from here differs";
}

// ---- archive volumes on model partitions -------------------------------------------------------

// The partition the archive's volume files go to.
CPartitionBase* g_volumeTarget = nullptr;
int OnTarget(CNAFile** file) {
  DestroyArcFile(*file);
  *file = CreateObjectArcFile(g_volumeTarget);
  return 0;
}

class ArchiveOnPartitionTest : public EngineTest {
 protected:
  void SetUp() override { RegisterDriverServices(); }
  void TearDown() override {
    EngineTest::TearDown();
    UnregisterDriverServices();
    g_volumeTarget = nullptr;
  }
};

TEST_F(ArchiveOnPartitionTest, VolumesWrittenIntoFat32AndNtfsPartitionsReadBackWhole) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const std::string image = testrig::PrivateCopy(kDiskFixture, m_dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  StartOnImages({image});
  const std::uint32_t step = OpenStep();
  // Stored blocks of some 3 MiB into volumes of 1 MiB.
  const std::vector<trannic_test::Block> blocks = trannic_test::RandomBlocks(7, 200, 64);
  for (const int part : {kFat32Empty, kNtfsEmpty}) {
    SCOPED_TRACE(part);
    CPartitionBase* p = ResolvePartition(HandleOf(step, 13, 0, static_cast<std::uint32_t>(part), 1));
    ASSERT_NE(p, nullptr);
    g_volumeTarget = p;
    {
      // The device a mount asks for reads only: the writer opens it first.
      EnterRealMode();
      ASSERT_NE(p->OpenRWBlock(0, 0), nullptr);
      trannic_test::Volumes volumes;
      volumes.wrapFile = OnTarget;
      EXPECT_EQ(trannic_test::WriteArchive("/backup/arch.tib", blocks, 2048, nullptr, &volumes, 0), 0u);
      EXPECT_GE(volumes.filesMade, 3);
      // Read back through the driver before the device goes.
      trannic_test::Reader reader;
      reader.volumes.wrapFile = OnTarget;
      std::vector<trannic_test::Block> back;
      EXPECT_EQ(reader.OpenAndReadAll("/backup/arch.tib", nullptr, &back), trannic::kEndOfArchive);
      ASSERT_EQ(back.size(), blocks.size());
      for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(back[i].data, blocks[i].data) << i;
      p->ReleaseRWBlock();
      LeaveRealMode();
    }
    // The real tools: one extraction of the volume, then the archive library
    // reads the files as they came out.
    testrig::TempDir out;
    ASSERT_TRUE(testrig::ExtractVolume(image, kPartFs[part], out.path(), parts[static_cast<std::size_t>(part)].offset()));
    trannic_test::Reader host;
    std::vector<trannic_test::Block> back;
    EXPECT_EQ(host.OpenAndReadAll(out.File("backup/arch.tib"), nullptr, &back), trannic::kEndOfArchive);
    ASSERT_EQ(back.size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(back[i].data, blocks[i].data) << i;
    EXPECT_TRUE(std::filesystem::exists(out.File("backup/arch.001")));
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, parts[static_cast<std::size_t>(part)], kPartFs[part], &report)) << report;
  }
  // An object without a block device of its own is no place for a file.
  EXPECT_EQ(CreateObjectArcFile(nullptr), nullptr);
  CArcZynkObjectFile none;
  EXPECT_EQ(none.Init(nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  CPartitionBase* fat = ResolvePartition(HandleOf(step, 13, 0, 0, 1));
  ASSERT_NE(fat, nullptr);
  EXPECT_EQ(none.Init(fat->GetDisk()), 69642u);
}

}  // namespace
