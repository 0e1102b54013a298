// A basic disk's table turned into a dynamic disk's containers through
// control code 28 of its disk item, on images made by sfdisk and sgdisk and
// judged by them: MBR partitions inside the dynamic area become containers,
// a table without primaries becomes one container over the area, a GPT's
// reserved partition gives room to the two LDM partitions; refused layouts
// leave the image byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fdisk/tests/FDiskTestUtil.h"

namespace {

using namespace fdtest;

using testrig::kMiB;

class DynamicConversion : public ImageWriteTest {
 protected:
  void Open(std::uint64_t bytes, const std::string& layout) {
    img = dir.File("disk.img");
    testrig::MakeImage(img, bytes);
    ASSERT_TRUE(testrig::Sfdisk(img, layout));
    Reopen();
  }
  void OpenGpt(std::uint64_t bytes, const std::vector<std::string>& args) {
    img = dir.File("disk.img");
    testrig::MakeImage(img, bytes);
    ASSERT_TRUE(testrig::Sgdisk(img, args));
    Reopen();
  }
  void Reopen() {
    if (fdisk) fdisk->Release();
    device = std::make_unique<CFileDisk>(img);
    fdisk = OpenLibrary(device.get());
    ASSERT_NE(fdisk, nullptr);
    disk = FirstDisk(fdisk);
    ASSERT_NE(disk, nullptr);
  }
  FDiskResult Convert() { return disk->Control(28, nullptr, 0, nullptr, 0, nullptr); }
  // The cylinder-addressable end of the image (255 heads, 63 sectors) less 1 MiB, in sectors.
  std::uint64_t AreaEnd(std::uint64_t bytes) const { return bytes / 512 / 16065 * 16065 - 2048; }
};

TEST_F(DynamicConversion, MbrPartitionsInsideTheAreaBecomeContainers) {
  const std::uint64_t bytes = 64 * kMiB;
  // The last partition ends in the last MiB of the cylinders: outside the area.
  const std::uint64_t end = AreaEnd(bytes);
  Open(bytes, "label: dos\nlabel-id: 0x11223344\nstart=2048, size=20480, type=7\nstart=22528, size=40960, type=c\n"
              "start=" + std::to_string(end - 1000) + ", size=2000, type=83\n");
  ASSERT_EQ(Convert(), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(img, &report)) << report;
  const auto parts = testrig::ListPartitions(img);
  ASSERT_EQ(parts.size(), 3u) << testrig::SfdiskDump(img);
  EXPECT_EQ(parts[0].type, "42");
  EXPECT_EQ(parts[1].type, "42");
  EXPECT_EQ(parts[2].type, "83");
  EXPECT_EQ(parts[0].start, 2048u);
  EXPECT_EQ(parts[1].sectors, 40960u);
  EXPECT_EQ(testrig::ReadRange(img, 440, 4), std::string("\x44\x33\x22\x11", 4));
}

TEST_F(DynamicConversion, OnlyLogicalsOrAServicePartitionGiveOneContainer) {
  const std::uint64_t bytes = 64 * kMiB;
  const std::uint64_t end = AreaEnd(bytes);
  // "@N :" puts an entry in slot N of the table (sfdisk's named partitions).
  struct Case {
    const char* name;
    std::string layout;
    std::uint64_t first;       // where the container starts
    const char* serviceType;   // the entry kept in front of it, or null
  } cases[] = {
      {"logicals", "label: dos\nstart=2048, size=100000, type=5\nstart=4096, size=20480, type=7\n"
                   "start=26624, size=20480, type=83\n",
       2048, nullptr},
      {"logicals behind an empty slot", "label: dos\n@2 : start=2048, size=100000, type=5\n"
                                        "@5 : start=4096, size=20480, type=7\n@6 : start=26624, size=20480, type=83\n",
       2048, nullptr},
      {"a service partition", "label: dos\nstart=63, size=16002, type=de\n", 16065, "de"},
      {"a service partition in the last slot", "label: dos\n@4 : start=63, size=16002, type=de\n", 16065, "de"},
      {"a service partition and logicals", "label: dos\n@2 : start=63, size=16002, type=de\n"
                                           "@3 : start=16065, size=100000, type=f\n@5 : start=18000, size=20480, type=7\n",
       16065, "de"},
      {"nothing", "label: dos\n", 63, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string layout = c.layout;
    for (std::size_t at; (at = layout.find('@')) != std::string::npos;) layout.replace(at, 1, dir.File("disk.img"));
    Open(bytes, layout);
    ASSERT_EQ(Convert(), 0u);
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(img, &report)) << report;
    const auto parts = testrig::ListPartitions(img);
    EXPECT_EQ(parts.size(), c.serviceType ? 2u : 1u) << testrig::SfdiskDump(img);
    if (parts.size() != (c.serviceType ? 2u : 1u)) continue;
    const testrig::PartSpan& container = parts.back();
    EXPECT_EQ(container.type, "42");
    EXPECT_EQ(container.start, c.first);
    EXPECT_EQ(container.start + container.sectors, end);
    if (c.serviceType) {
      EXPECT_EQ(parts[0].type, c.serviceType);
      EXPECT_EQ(parts[0].start, 63u);
    }
    // The four entries are written anew: the service partition first, the
    // container after it, whatever slots they had.
    const std::string dump = testrig::SfdiskDump(img);
    EXPECT_NE(dump.find(img + (c.serviceType ? "2" : "1") + " : "), std::string::npos) << dump;
    if (c.serviceType) { EXPECT_NE(dump.find(img + "1 : start=          63,"), std::string::npos) << dump; }
  }
}

TEST_F(DynamicConversion, GptReservedPartitionMakesRoomForTheLdmPartitions) {
  ZREQUIRE_TOOL("sgdisk");
  OpenGpt(256 * kMiB, {"-o", "-n", "1:2048:+128M", "-t", "1:0C01"});
  ASSERT_EQ(Convert(), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(img, &report)) << report;
  const auto parts = testrig::ListPartitions(img);
  ASSERT_EQ(parts.size(), 3u) << testrig::SfdiskDump(img);
  EXPECT_EQ(parts[0].start, 2048u);
  EXPECT_EQ(parts[0].sectors, 2048u);
  EXPECT_EQ(parts[0].type, "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  EXPECT_EQ(parts[1].start, 4096u);
  EXPECT_EQ(parts[1].sectors, 127 * 2048u);
  EXPECT_EQ(parts[1].type, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  EXPECT_EQ(parts[2].start, 2048u + 128 * 2048);
  EXPECT_EQ(parts[2].type, "AF9B60A0-1431-4F62-BC68-3311714A69AD");
  const std::string dump = testrig::SfdiskDump(img);
  EXPECT_NE(dump.find("name=\"LDM metadata partition\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("name=\"LDM data partition\""), std::string::npos) << dump;
  // Every partition has an identifier of its own.
  EXPECT_EQ(dump.find("uuid=00000000-0000-0000-0000-000000000000"), std::string::npos) << dump;
}

TEST_F(DynamicConversion, RefusedLayoutsAreLeftAsTheyWere) {
  ZREQUIRE_TOOL("sgdisk");
  struct Case {
    const char* name;
    std::vector<std::string> gpt;  // sgdisk arguments, or an MBR layout below
    std::string mbr;
    FDiskResult expected;
  } cases[] = {
      {"a reserved partition of 1 MiB", {"-o", "-n", "1:2048:+1M", "-t", "1:0C01"}, "", 0x80040423},
      {"no reserved partition", {"-o", "-n", "1:2048:+16M", "-t", "1:0700"}, "", 0x80040422},
      {"two service partitions", {}, "label: dos\nstart=63, size=16002, type=de\nstart=16065, size=16065, type=12\n",
       0x80040426},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gpt.empty())
      Open(64 * kMiB, c.mbr);
    else
      OpenGpt(64 * kMiB, c.gpt);
    const std::string before = testrig::Sha256(img);
    EXPECT_EQ(Convert(), c.expected);
    EXPECT_EQ(testrig::Sha256(img), before);
  }
}

}  // namespace
