// Growing the NTFS of a block device to the device: a volume in a larger
// image file, and one on a device that spans two files as a spanned
// dynamic volume does, grow to fill it and pass ntfsfix and ntfsresize with
// every file equal; a device no larger than its volume, one without NTFS
// and one with nothing on it are left as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "backup/driver/NtfsGrow.h"
#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunTool;

// Two devices end to end, as the members of a spanned volume.
class CSpanBlock final : public ZYNK::CRWBlock {
 public:
  CSpanBlock(ZYNK::CFileRWBlock* head, ZYNK::CFileRWBlock* tail) : m_parts{head, tail} {}
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return Transfer(first, static_cast<std::uint8_t*>(buffer), count, false);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    return Transfer(first, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), count, true);
  }
  std::uint32_t GetBlockSize() override { return m_block; }
  void SetBlockSize(std::uint32_t size) override { m_block = size ? size : 512; }
  std::uint64_t GetNumberOfBlocks() override { return (m_parts[0]->Bytes() + m_parts[1]->Bytes()) / m_block; }
  std::uint32_t Flush() override {
    const std::uint32_t rc = m_parts[0]->Flush();
    return rc ? rc : m_parts[1]->Flush();
  }
  std::uint32_t GetSectorSize() override { return 512; }

 private:
  std::uint32_t Transfer(std::uint64_t first, std::uint8_t* data, std::uint32_t count, bool write) {
    std::uint64_t sector = first * (m_block / 512), left = std::uint64_t{count} * (m_block / 512);
    const std::uint64_t headSectors = m_parts[0]->Bytes() / 512;
    if (sector + left > headSectors + m_parts[1]->Bytes() / 512) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    while (left > 0) {
      const bool inHead = sector < headSectors;
      ZYNK::CFileRWBlock* part = m_parts[inHead ? 0 : 1];
      const std::uint64_t at = inHead ? sector : sector - headSectors;
      const std::uint64_t room = inHead ? headSectors - sector : left;
      const auto n = std::uint32_t(std::min<std::uint64_t>(std::min(room, left), 0x10000));
      ZYNK::CRWBlock::CBlockSize bySector(part, 512);
      const std::uint32_t rc = write ? part->WriteBlocks(at, data, n) : part->ReadBlocks(at, data, n);
      if (rc) return rc;
      sector += n;
      left -= n;
      data += std::size_t(n) * 512;
    }
    return 0;
  }

  ZYNK::CFileRWBlock* m_parts[2];
  std::uint32_t m_block = 512;
};

using testrig::NumberAfter;

// A private copy of the fragmented NTFS image, and the manifest of its files.
std::string ListedCopy(const testrig::TempDir& dir, std::map<std::string, std::string>* files) {
  const std::string image = testrig::PrivateCopy("ntfs-fragmented", dir);
  EXPECT_FALSE(image.empty());
  EXPECT_TRUE(!image.empty() && testrig::VolumeManifest(image, testrig::Fs::kNtfs, files));
  return image;
}

// The volume's clusters as ntfsinfo reads them, the checkers' verdicts and
// the files.
void ExpectGrownTo(const std::string& image, std::uint64_t bytes, const std::map<std::string, std::string>& want) {
  const testrig::RunResult info = RunTool({"ntfsinfo", "-m", image});
  ASSERT_TRUE(info.ok()) << info.err;
  const std::uint64_t cluster = NumberAfter(info.out, "Cluster Size: ");
  ASSERT_GT(cluster, 0u);
  EXPECT_EQ(NumberAfter(info.out, "Volume Size in Clusters: "), (bytes - 512) / cluster);
  const testrig::RunResult fix = RunTool({"ntfsfix", "-n", image});
  EXPECT_TRUE(fix.ok()) << fix.out << fix.err;
  const testrig::RunResult resize = RunTool({"ntfsresize", "-i", "-f", "-n", image});
  EXPECT_TRUE(resize.ok()) << resize.out << resize.err;
  EXPECT_EQ(NumberAfter(resize.out, "Current volume size: "), (bytes - 512) / cluster * cluster + 512) << resize.out;
  // The backup boot sector is in the device's last sector.
  EXPECT_EQ(testrig::ReadRange(image, bytes - 512, 512), testrig::ReadRange(image, 0, 512));
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &got));
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
}

TEST(NtfsGrow, AVolumeGrowsToFillALargerFile) {
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  std::map<std::string, std::string> want;
  const std::string image = ListedCopy(dir, &want);
  ASSERT_FALSE(want.empty());
  // An odd size: the volume ends short of a whole cluster.
  const std::uint64_t bytes = 40 * testrig::kMiB + 3 * 512;
  ASSERT_EQ(::truncate(image.c_str(), off_t(bytes)), 0);
  {
    ZYNK::CFileRWBlock device(image.c_str(), false);
    ASSERT_TRUE(device.ok());
    device.SetBlockSize(4096);
    EXPECT_EQ(GrowNtfsToDevice(&device), 0u);
    EXPECT_EQ(device.GetBlockSize(), 4096u) << "the caller's block size is kept";
    // Once grown, another call changes nothing.
    const std::string grown = testrig::Sha256(image);
    EXPECT_EQ(GrowNtfsToDevice(&device), 0u);
    EXPECT_EQ(testrig::Sha256(image), grown);
  }
  ExpectGrownTo(image, bytes, want);
}

TEST(NtfsGrow, AVolumeGrowsAcrossTheMembersOfASpannedDevice) {
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  std::map<std::string, std::string> want;
  const std::string image = ListedCopy(dir, &want);
  ASSERT_FALSE(want.empty());
  // The volume's first 16 MiB in one member, the rest and 20 MiB more in
  // the second.
  const std::uint64_t split = 16 * testrig::kMiB, volume = std::uint64_t(std::filesystem::file_size(image));
  const std::string head = dir.File("head.img"), tail = dir.File("tail.img");
  testrig::MakeImage(head, split);
  testrig::MakeImage(tail, volume - split + 20 * testrig::kMiB);
  testrig::WriteRange(head, 0, testrig::ReadRange(image, 0, split));
  testrig::WriteRange(tail, 0, testrig::ReadRange(image, split, volume - split));
  {
    ZYNK::CFileRWBlock first(head.c_str(), false), second(tail.c_str(), false);
    ASSERT_TRUE(first.ok() && second.ok());
    CSpanBlock span(&first, &second);
    EXPECT_EQ(GrowNtfsToDevice(&span), 0u);
  }
  // The members put back together as one flat volume.
  const std::string flat = dir.File("flat.img");
  const std::uint64_t bytes = volume + 20 * testrig::kMiB;
  testrig::MakeImage(flat, bytes);
  testrig::WriteRange(flat, 0, testrig::ReadRange(head, 0, split));
  testrig::WriteRange(flat, split, testrig::ReadRange(tail, 0, bytes - split));
  ExpectGrownTo(flat, bytes, want);
}

// Marks the volume for a check: the dirty bit of $Volume's information, in
// the MFT and its mirror.
void MarkDirty(const std::string& image) {
  const std::string boot = testrig::ReadRange(image, 0, 512);
  const std::uint64_t cluster = std::uint64_t(zbits::GetLE16(boot.data() + 11)) * std::uint8_t(boot[13]);
  for (std::size_t field : {0x30, 0x38}) {
    const std::uint64_t record = zbits::GetLE64(boot.data() + field) * cluster + 3 * 1024;
    const std::string bytes = testrig::ReadRange(image, record, 1024);
    std::size_t at = zbits::GetLE16(bytes.data() + 0x14);
    while (at + 24 <= bytes.size() && zbits::GetLE32(bytes.data() + at) != 0x70) at += zbits::GetLE32(bytes.data() + at + 4);
    ASSERT_LT(at + 24, bytes.size());
    const std::size_t flags = at + zbits::GetLE16(bytes.data() + at + 0x14) + 10;
    ASSERT_NE(flags % 512, 510u) << "the flags lie under a fixup";
    testrig::WriteRange(image, record + flags, std::string(1, char(bytes[flags] | 1)));
  }
}

// Devices the grow leaves alone: what it answers, and not a byte changed.
TEST(NtfsGrow, DevicesWithoutRoomOrWithoutNtfsAreLeftAsTheyWere) {
  ZREQUIRE_TOOL("mkfs.fat");
  testrig::TempDir dir;
  struct Case {
    const char* name;
    std::string image;
    std::uint32_t result;
  };
  std::vector<Case> cases;
  // The volume fills its device already.
  cases.push_back({"exact", testrig::PrivateCopy("ntfs-fragmented", dir, "exact.img"), 0});
  // The device ends before the volume does: no grow is asked of the driver.
  const std::string cut = testrig::PrivateCopy("ntfs-fragmented", dir, "short.img");
  ASSERT_EQ(::truncate(cut.c_str(), off_t(std::uint64_t(std::filesystem::file_size(cut)) - 8 * testrig::kMiB)), 0);
  cases.push_back({"device smaller than the volume", cut, 0});
  const std::string fat = dir.File("fat.img");
  testrig::MakeImage(fat, 16 * testrig::kMiB);
  ASSERT_TRUE(RunTool({"mkfs.fat", "-F", "16", fat}).ok());
  ASSERT_EQ(::truncate(fat.c_str(), off_t(32 * testrig::kMiB)), 0);
  cases.push_back({"FAT16 in a larger file", fat, 0});
  // Marked for a check, the volume is not written: the driver says so.
  const std::string dirty = testrig::PrivateCopy("ntfs-fragmented", dir, "dirty.img");
  MarkDirty(dirty);
  ASSERT_EQ(::truncate(dirty.c_str(), off_t(40 * testrig::kMiB)), 0);
  cases.push_back({"NTFS marked for a check", dirty, ZYNK::ZYNK_ERR_WRITE_PROTECTED});
  const std::string blank = dir.File("blank.img");
  testrig::MakeImage(blank, 8 * testrig::kMiB);
  cases.push_back({"nothing on it", blank, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.image.empty());
    const std::string before = testrig::Sha256(c.image);
    {
      ZYNK::CFileRWBlock device(c.image.c_str(), false);
      ASSERT_TRUE(device.ok());
      EXPECT_EQ(GrowNtfsToDevice(&device), c.result);
    }
    EXPECT_EQ(testrig::Sha256(c.image), before);
  }
  EXPECT_EQ(GrowNtfsToDevice(nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
}

}  // namespace
