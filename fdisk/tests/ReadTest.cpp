// Reading real layouts made by sfdisk and sgdisk, and hostile ones.
#include <gtest/gtest.h>

#include <sstream>

#include "fdisk/src/GptRecords.h"
#include "fdisk/src/MbrRecords.h"
#include "fdisk/src/TableIo.h"
#include "fdisk/tests/FDiskTestUtil.h"

using namespace fdtest;
using testrig::kMiB;

namespace {

std::string MakeMbrWithLogicals(const testrig::TempDir& dir) {
  const std::string img = dir.File("mbr.img");
  testrig::MakeImage(img, 256 * kMiB);
  EXPECT_TRUE(testrig::Sfdisk(img,
                              "label: dos\nlabel-id: 0x1234abcd\n"
                              "p1 : start=2048, size=40MiB, type=83\n"
                              "p2 : start=100MiB, size=150MiB, type=5\n"
                              "p5 : size=20MiB, type=83\np6 : size=30MiB, type=7\np7 : size=40MiB, type=c\n"));
  return img;
}

}  // namespace

TEST(FDiskRead, MbrWithThreeLogicalsMatchesSfdisk) {
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  const std::string img = MakeMbrWithLogicals(dir);
  const std::string before = testrig::Sha256(img);
  CFileDisk disk(img);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  IFDiskItem* item = FirstDisk(fdisk);
  ASSERT_NE(item, nullptr);
  std::uint8_t info[kItemInfoSize];
  EXPECT_EQ(Kind(item, info), fdkind::kMbrDisk);
  EXPECT_EQ(zbits::GetLE32(info + 4 + 108), 0x1234abcdu);
  EXPECT_EQ(TreePartitions(item), SfdiskPartitions(img));

  // The layout: four primary slots, then one table of four entries per
  // logical partition; logical partitions numbered after the primaries.
  DriveLayout* layout = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(GetDriveLayout(&disk, ZYNK_GetMemoryManager(), &layout, &size), 0u);
  EXPECT_EQ(layout->PartitionCount, 16u);
  EXPECT_EQ(layout->Signature, 0x1234abcdu);
  EXPECT_EQ(layout->PartitionEntry[4].PartitionNumber, 2u);
  EXPECT_EQ(layout->PartitionEntry[8].PartitionNumber, 3u);
  EXPECT_EQ(layout->PartitionEntry[12].PartitionNumber, 4u);
  EXPECT_EQ(layout->PartitionEntry[5].PartitionNumber, 0u);  // link
  EXPECT_EQ(layout->PartitionEntry[5].PartitionType, 5);
  ZYNK_GetMemoryManager()->Free(layout);
  fdisk->Release();
  EXPECT_EQ(testrig::Sha256(img), before) << "reading wrote to the disk";
}

TEST(FDiskRead, GptWithTwentyPartitionsMatchesSgdisk) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string img = dir.File("gpt.img");
  testrig::MakeImage(img, 64 * kMiB);
  std::vector<std::string> args{"-o"};
  // Created out of order so that the array order differs from the disk order.
  for (int i = 20; i >= 1; --i) {
    const int first = 2048 + (i - 1) * 4096;
    args.push_back("-n");
    args.push_back(std::to_string(21 - i) + ":" + std::to_string(first) + ":" + std::to_string(first + 2047));
    args.push_back("-c");
    args.push_back(std::to_string(21 - i) + ":part" + std::to_string(i));
  }
  args.push_back("-t");
  args.push_back("3:0700");
  ASSERT_TRUE(testrig::Sgdisk(img, args));
  CFileDisk disk(img);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  IFDiskItem* item = FirstDisk(fdisk);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Kind(item), fdkind::kGptDisk);
  const auto ours = TreePartitions(item);
  EXPECT_EQ(ours.size(), 20u);
  EXPECT_EQ(ours, SfdiskPartitions(img));
  // Items come in disk order with their own entry numbers and names.
  IFDiskItem* first = item->GetFirstChild();
  std::uint8_t info[kItemInfoSize];
  ASSERT_EQ(Kind(first, info), fdkind::kGptPartition);
  DriveLayoutExEntry e;
  std::memcpy(&e, info + 4, sizeof e);
  EXPECT_EQ(e.PartitionNumber, 20u);
  std::uint16_t name[36];
  std::memcpy(name, e.Gpt.Name, sizeof name);
  EXPECT_STREQ(NarrowName(name, 36, nullptr), "part1");
  // The disk GUID is the one sgdisk reports.
  const auto r = testrig::RunTool({"sgdisk", "-p", img});
  std::uint8_t dinfo[kItemInfoSize];
  Kind(item, dinfo);
  Guid id;
  std::memcpy(id.bytes, dinfo + 4 + 108, 16);
  char text[40];
  GuidToText(id, text, sizeof text);
  EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  fdisk->Release();
}

TEST(FDiskRead, HybridMbrReadsAsGptWithRetainedMbr) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string img = dir.File("hybrid.img");
  testrig::MakeImage(img, 64 * kMiB);
  ASSERT_TRUE(testrig::Sgdisk(img, {"-o", "-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:0:+8M", "-n", "3:0:+8M",
                                    "-h", "1:2"}));
  CFileDisk disk(img);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  IFDiskItem* item = FirstDisk(fdisk);
  std::uint8_t info[kItemInfoSize];
  ASSERT_EQ(Kind(item, info), fdkind::kGptDisk);
  EXPECT_EQ(zbits::GetLE32(info + 4 + 144), 1u) << "retained MBR not recognised";
  EXPECT_EQ(TreePartitions(item), SfdiskPartitions(img));
  fdisk->Release();
}

TEST(FDiskRead, DamagedPrimaryGptReadsFromBackupWithoutWriting) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string img = dir.File("gpt.img");
  testrig::MakeImage(img, 32 * kMiB);
  ASSERT_TRUE(testrig::Sgdisk(img, {"-o", "-n", "1:2048:+4M", "-n", "2:0:+4M", "-n", "3:0:0"}));
  const auto expected = SfdiskPartitions(img);
  testrig::WriteRange(img, 512, std::string(512, '\0'));  // primary header
  const std::string before = testrig::Sha256(img);
  CFileDisk disk(img);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  IFDiskItem* item = FirstDisk(fdisk);
  EXPECT_EQ(Kind(item), fdkind::kGptDisk);
  EXPECT_EQ(TreePartitions(item), expected);
  EXPECT_EQ(disk.writes, 0);
  fdisk->Release();
  EXPECT_EQ(testrig::Sha256(img), before);

  // Both halves gone: the protective MBR is what remains, read as MBR.
  const std::uint64_t size = 32 * kMiB;
  testrig::WriteRange(img, size - 512, std::string(512, '\0'));
  CFileDisk disk2(img);
  fdisk = OpenLibrary(&disk2);
  ASSERT_NE(fdisk, nullptr);
  EXPECT_EQ(Kind(FirstDisk(fdisk)), fdkind::kMbrDisk);
  const auto parts = TreePartitions(FirstDisk(fdisk));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].type, "ee");
  fdisk->Release();
}

// One entry whose extent is broken does not turn a GPT disk into anything
// else: the disk stays GPT, every entry keeps its item, nothing is written.
TEST(FDiskRead, GptWithOneBrokenEntryStaysGpt) {
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  const std::string base = dir.File("base.img");
  const std::uint64_t total = 64 * kMiB / 512;
  testrig::MakeImage(base, 64 * kMiB);
  std::vector<std::string> args{"-o"};
  for (int i = 1; i <= 20; ++i) {
    args.push_back("-n");
    args.push_back(std::to_string(i) + ":0:+2M");
  }
  ASSERT_TRUE(testrig::Sgdisk(base, args));
  const auto good = SfdiskPartitions(base);
  ASSERT_EQ(good.size(), 20u);
  const std::uint64_t fifthStart = good[4].start;
  struct Case {
    const char* name;
    std::uint64_t end;
    std::uint64_t shownSectors;
  };
  const Case cases[] = {
      {"end below start", fifthStart - 100, 0},
      {"end past the disk", total + 1000, total + 1000 - fifthStart + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = dir.File("broken.img");
    testrig::WriteFile(img, testrig::ReadFile(base));
    SetGptEntryEnd(img, 4, c.end);
    // The real tools still read a GPT there.
    EXPECT_NE(testrig::SfdiskJson(img).find("\"label\": \"gpt\""), std::string::npos) << testrig::SfdiskJson(img);
    const std::string before = testrig::Sha256(img);
    CFileDisk disk(img);
    IFDisk* fdisk = OpenLibrary(&disk);
    ASSERT_NE(fdisk, nullptr);
    IFDiskItem* item = FirstDisk(fdisk);
    ASSERT_EQ(Kind(item), fdkind::kGptDisk);
    const auto ours = TreePartitions(item);
    ASSERT_EQ(ours.size(), 20u);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].start, good[i].start) << i;
      EXPECT_EQ(ours[i].sectors, i == 4 ? c.shownSectors : good[i].sectors) << i;
    }
    EXPECT_EQ(disk.writes, 0);
    fdisk->Release();
    EXPECT_EQ(testrig::Sha256(img), before);
  }
}

// Hostile structures are bounded and rejected; none is followed without end
// or allocated by its own word, and a chain that ended the reading early
// refuses changes.
TEST(FDiskRead, HostileTablesAreBounded) {
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  struct Case {
    const char* name;
    void (*damage)(const std::string& img);
    std::size_t expectedParts;  // partitions the tree still shows
  };
  const Case cases[] = {
      // The second logical's link points back at the first table.
      {"loop to first EBR",
       [](const std::string& img) {
         const auto parts = testrig::ListPartitions(img);  // 1, 2 (extended), 5, 6, 7
         const std::uint64_t ext = parts[1].start;
         const std::string ebr1 = testrig::ReadRange(img, ext * 512, 512);
         const std::uint64_t ebr2 = ext + zbits::GetLE32(&ebr1[446 + 16 + 8]);
         std::string sec = testrig::ReadRange(img, ebr2 * 512, 512);
         zbits::PutLE32(&sec[446 + 16 + 8], 0);  // relative to the extended start: the first table
         testrig::WriteRange(img, ebr2 * 512, sec);
       },
       4},
      // A table that links to itself.
      {"self loop",
       [](const std::string& img) {
         const auto parts = testrig::ListPartitions(img);
         const std::uint64_t ext = parts[1].start;
         std::string sec = testrig::ReadRange(img, ext * 512, 512);
         zbits::PutLE32(&sec[446 + 16 + 8], 0);
         testrig::WriteRange(img, ext * 512, sec);
       },
       3},
      // A link far beyond the end of the disk.
      {"runaway link",
       [](const std::string& img) {
         const auto parts = testrig::ListPartitions(img);
         const std::uint64_t ext = parts[1].start;
         std::string sec = testrig::ReadRange(img, ext * 512, 512);
         zbits::PutLE32(&sec[446 + 16 + 8], 0xFFFFFF00u);
         testrig::WriteRange(img, ext * 512, sec);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = MakeMbrWithLogicals(dir);
    c.damage(img);
    const std::string before = testrig::Sha256(img);
    CFileDisk disk(img);
    IFDisk* fdisk = OpenLibrary(&disk);
    ASSERT_NE(fdisk, nullptr);
    EXPECT_EQ(TreePartitions(FirstDisk(fdisk)).size(), c.expectedParts);
    // A table written from what such a chain shows would lose what lies
    // behind it: every change is refused.
    const std::vector<IFDiskItem*> free = FreeItems(FirstDisk(fdisk));
    ASSERT_FALSE(free.empty());
    EXPECT_EQ(Create(free[0], 0, kMiB, 0), fdr::kLayoutChanged);
    fdisk->Release();
    EXPECT_EQ(testrig::Sha256(img), before);
  }
}

TEST(FDiskRead, GptEntryCountFromDiskIsBounded) {
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string img = dir.File("gpt.img");
  testrig::MakeImage(img, 32 * kMiB);
  ASSERT_TRUE(testrig::Sgdisk(img, {"-o", "-n", "1:2048:+4M"}));
  // Both headers claim 2^31 entries with a correct header CRC.
  for (std::uint64_t lba : {std::uint64_t{1}, 32 * kMiB / 512 - 1}) {
    std::string sec = testrig::ReadRange(img, lba * 512, 512);
    zbits::PutLE32(&sec[80], 0x80000000u);
    zbits::PutLE32(&sec[16], 0);
    zbits::PutLE32(&sec[16], Crc32(sec.data(), 92));
    testrig::WriteRange(img, lba * 512, sec);
  }
  CFileDisk disk(img);
  IFDisk* fdisk = OpenLibrary(&disk);
  ASSERT_NE(fdisk, nullptr);
  // Neither half is trusted: the protective MBR remains.
  EXPECT_EQ(Kind(FirstDisk(fdisk)), fdkind::kMbrDisk);
  fdisk->Release();
}

TEST(FDiskRead, BlankAndImplausibleMbr) {
  testrig::TempDir dir;
  const std::string img = dir.File("blank.img");
  testrig::MakeImage(img, 8 * kMiB);
  CFileDisk disk(img);
  DriveLayout* layout = nullptr;
  std::uint32_t size = 20;  // too small: replaced
  ASSERT_EQ(GetDriveLayout(&disk, ZYNK_GetMemoryManager(), &layout, &size), 0u);
  EXPECT_EQ(size, 1032u);
  EXPECT_EQ(layout->PartitionCount, 0u);
  EXPECT_EQ(layout->Signature, 0u);
  // An entry that starts beyond the disk empties the layout.
  std::string sec(512, '\0');
  sec[510] = 0x55;
  sec[511] = static_cast<char>(0xAA);
  sec[446 + 4] = 0x83;
  zbits::PutLE32(&sec[446 + 8], 0x100000);
  zbits::PutLE32(&sec[446 + 12], 100);
  testrig::WriteRange(img, 0, sec);
  ASSERT_EQ(GetDriveLayout(&disk, ZYNK_GetMemoryManager(), &layout, &size), 0u);
  EXPECT_EQ(layout->PartitionCount, 0u);
  ZYNK_GetMemoryManager()->Free(layout);
}

namespace {

// The partitions of `sfdisk -J`: node number, start, size, type.
struct JsonPart {
  unsigned number;
  std::uint64_t start, size;
  std::string type;
};
std::vector<JsonPart> SfdiskJsonPartitions(const std::string& image) {
  std::vector<JsonPart> out;
  const std::string js = testrig::SfdiskJson(image);
  for (std::size_t at = js.find("\"node\""); at != std::string::npos; at = js.find("\"node\"", at + 1)) {
    JsonPart p{};
    const auto nodeEnd = js.find('"', js.find('"', at + 6) + 1);
    std::size_t d = nodeEnd;
    while (d > 0 && std::isdigit(static_cast<unsigned char>(js[d - 1]))) --d;
    p.number = static_cast<unsigned>(std::stoul(js.substr(d, nodeEnd - d)));
    p.start = std::stoull(js.substr(js.find("\"start\":", at) + 8));
    p.size = std::stoull(js.substr(js.find("\"size\":", at) + 7));
    const auto t = js.find('"', js.find("\"type\":", at) + 7);
    p.type = js.substr(t + 1, js.find('"', t + 1) - t - 1);
    out.push_back(p);
  }
  return out;
}

}  // namespace

// GetDriveLayout against sfdisk -J, GetDriveLayoutEx against sgdisk -p.
TEST(FDiskRead, LayoutsMatchSfdiskJsonAndSgdiskPrint) {
  ZREQUIRE_TOOL("sfdisk");
  ZREQUIRE_TOOL("sgdisk");
  testrig::TempDir dir;
  const std::string img = MakeMbrWithLogicals(dir);
  CFileDisk disk(img);
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  DriveLayout* l = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(GetDriveLayout(&disk, mm, &l, &size), 0u);
  const auto js = SfdiskJsonPartitions(img);
  ASSERT_EQ(js.size(), 5u);
  for (const JsonPart& p : js) {
    SCOPED_TRACE(p.number);
    // sfdisk numbers primaries 1-4 by slot and logical partitions from 5 in
    // chain order; the layout holds the chain's data entries every 4 entries.
    const DriveLayoutEntry& e = p.number <= 4 ? l->PartitionEntry[p.number - 1] : l->PartitionEntry[4 * (p.number - 4)];
    EXPECT_EQ(e.StartingOffset, p.start * 512);
    EXPECT_EQ(e.PartitionLength, p.size * 512);
    EXPECT_EQ(HexType(e.PartitionType), p.type);
  }
  mm->Free(l);

  const std::string gpt = dir.File("gpt.img");
  testrig::MakeImage(gpt, 64 * kMiB);
  ASSERT_TRUE(testrig::Sgdisk(gpt, {"-o", "-n", "2:2048:+8M", "-n", "1:0:+4M", "-t", "1:8300", "-n", "7:0:+1M"}));
  CFileDisk gdisk(gpt);
  DriveLayoutEx* ex = nullptr;
  ASSERT_EQ(GetDriveLayoutEx(&gdisk, mm, &ex, &size), 0u);
  ASSERT_EQ(ex->PartitionStyle, kStyleGpt);
  const auto r = testrig::RunTool({"sgdisk", "-p", gpt});
  std::istringstream lines(r.out);
  std::string line;
  int matched = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    unsigned number;
    std::uint64_t first, last;
    if (!(f >> number >> first >> last)) continue;
    bool found = false;
    for (std::uint32_t i = 0; i < ex->PartitionCount; ++i) {
      const DriveLayoutExEntry& e = ex->PartitionEntry[i];
      if (e.PartitionNumber != number) continue;
      found = true;
      EXPECT_EQ(e.StartingOffset, first * 512);
      EXPECT_EQ(e.PartitionLength, (last - first + 1) * 512);
    }
    EXPECT_TRUE(found) << line;
    ++matched;
  }
  EXPECT_EQ(matched, 3);
  EXPECT_EQ(ex->PartitionCount, 3u);
  mm->Free(ex);
}
