// Conversions that rebuild or move a layout, applied for real on image disks
// and checked with sfdisk and sgdisk: the tables verify, the disk signature
// stays, data that moved arrives whole and data that did not is untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"
#include "tests/fixtures/Fixtures.h"

using namespace testrig;

namespace {

void ExpectSameVolumes(CHardDisk* disk, const std::string& image) {
  SCOPED_TRACE(SfdiskDump(image));
  ExpectSame(Volumes(disk), TableVolumes(image));
}

std::string TypeAt(const std::string& image, std::uint64_t start) {
  for (const auto& p : ListPartitions(image))
    if (p.start == start) return p.type;
  return "";
}

TEST(LayoutConvert, PrimaryAndLogicalConversionsMoveWhereTheTableCannot) {
  for (const char* t : {"sfdisk", "mkfs.fat", "mke2fs", "fsck.fat"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("conv.img");
  MakeImage(image, 40 * kCyl * kSector);
  // A primary directly before the extended partition, one logical filling
  // it, and a primary directly after it: neither primary has a free sector
  // for an extended boot record where it is.
  ASSERT_TRUE(Sfdisk(image,
                     "label: dos\nlabel-id: 0x0badcafe\n"
                     "start=16065, size=48195, type=6\n"
                     "start=64260, size=160650, type=5\n"
                     "start=64323, size=160587, type=83\n"
                     "start=224910, size=48195, type=6\n"));
  const PartSpan before{16065, 48195, "6"}, logical{64323, 160587, "83"}, after{224910, 48195, "6"};
  ASSERT_TRUE(FormatPartition(image, before, Fs::kFat16, {"BEFORE"}));
  ASSERT_TRUE(FormatPartition(image, logical, Fs::kExt2, {"LOGICAL"}));
  ASSERT_TRUE(FormatPartition(image, after, Fs::kFat16, {"AFTER"}));
  const std::string beforeSum = Sha256(image, before.offset(), before.bytes());
  const std::string logicalSum = Sha256(image, logical.offset(), logical.bytes());
  const std::string afterBody = Sha256(image, after.offset() + kSector, after.bytes() - kSector);
  std::uint32_t movedTo = 0;
  {
    CDriveScope drives(image);
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;
    auto check = [&](const char* step) {
      SCOPED_TRACE(step);
      std::string report;
      EXPECT_TRUE(CheckMbr(image, &report)) << report;
      EXPECT_NE(SfdiskDump(image).find("label-id: 0x0badcafe"), std::string::npos) << SfdiskDump(image);
      EXPECT_EQ(Sha256(image, before.offset(), before.bytes()), beforeSum);
      EXPECT_EQ(Sha256(image, logical.offset(), logical.bytes()), logicalSum);
      ExpectSameVolumes(disk, image);
      CPc fresh;
      CHardDisk* again = AdoptDrive(fresh);
      ASSERT_NE(again, nullptr);
      ExpectSameVolumes(again, image);
    };
    CPartitionBase* first = disk->GetPartitionByStart(16065);
    CPartitionBase* last = disk->GetPartitionByStart(224910);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);

    // After the extended partition: the partition moves one track up, data
    // first, and becomes its last logical.
    ASSERT_EQ(disk->ConvertPrimaryToLogical(last), zerr::kSuccess);
    EXPECT_FALSE(last->IsPrimary());
    movedTo = last->GetFirstSector();
    EXPECT_EQ(movedTo, 224910u + 63);
    EXPECT_GE(last->GetSectorCount(), after.sectors);
    EXPECT_EQ(disk->GetExtendedPartition()->GetLastSector(), last->GetLastSector());
    check("after the extended partition");
    EXPECT_EQ(Sha256(image, std::uint64_t{movedTo} * kSector + kSector, after.bytes() - kSector), afterBody);
    EXPECT_EQ(TypeAt(image, movedTo), "6");

    // Before it: the extended partition grows back to a record in front of
    // the partition, which stays where it is.
    ASSERT_EQ(disk->ConvertPrimaryToLogical(first), zerr::kSuccess);
    EXPECT_FALSE(first->IsPrimary());
    EXPECT_EQ(first->GetFirstSector(), 16065u);
    EXPECT_LT(disk->GetExtendedPartition()->GetFirstSector(), 16065u);
    check("before the extended partition");

    // And the first logical back out by the front.
    ASSERT_EQ(disk->ConvertLogicalToPrimary(first), zerr::kSuccess);
    EXPECT_TRUE(first->IsPrimary());
    EXPECT_GT(disk->GetExtendedPartition()->GetFirstSector(), first->GetLastSector());
    check("the first logical out");

    // A logical in the middle of the chain cannot leave.
    ASSERT_EQ(disk->ConvertPrimaryToLogical(first), zerr::kSuccess);
    CPartitionBase* middle = disk->GetPartitionByStart(64323);
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(disk->ConvertByMoving(middle, 0, 0), zerr::kInvalidOpcode);
    check("refused");
  }
  std::string report;
  EXPECT_TRUE(CheckPartition(image, PartSpan{movedTo, after.sectors, "6"}, Fs::kFat16, &report)) << report;
}

TEST(LayoutConvert, NoRoomForTheRecordIsRefusedUntouched) {
  ZREQUIRE_TOOL("sfdisk");
  TempDir dir;
  const std::string image = dir.File("tight.img");
  MakeImage(image, 40 * kCyl * kSector);
  // The primary after the extended partition is boxed in by the next one.
  ASSERT_TRUE(Sfdisk(image,
                     "label: dos\n"
                     "start=16065, size=48195, type=5\n"
                     "start=16128, size=48132, type=83\n"
                     "start=64260, size=48195, type=83\n"
                     "start=112455, size=48195, type=83\n"));
  const std::string sum = Sha256(image);
  {
    CDriveScope drives(image);
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;
    CPartitionBase* boxed = disk->GetPartitionByStart(64260);
    ASSERT_NE(boxed, nullptr);
    EXPECT_EQ(disk->ConvertPrimaryToLogical(boxed), merr::kBadPartitionOrder);
    EXPECT_TRUE(boxed->IsPrimary());
    EXPECT_EQ(disk->ConvertByMoving(disk->GetPartitionByStart(112455), 1, 0), zerr::kInvalidOpcode)
        << "not beside the extended partition";
  }
  EXPECT_EQ(Sha256(image), sum);
}

TEST(LayoutConvert, GptDiskRebuiltAsBasicMbr) {
  for (const char* t : {"sgdisk", "sfdisk", "mkfs.fat"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("basic.img");
  MakeImage(image, 64 << 20);
  // Six partitions with a gap before each: room for the logicals' records.
  std::vector<std::string> args{"-o"};
  for (int i = 0; i < 6; ++i)
    args.push_back("-n" + std::to_string(i + 1) + ":" + std::to_string(2048 + i * 10240) + ":+4M");
  ASSERT_TRUE(Sgdisk(image, args));
  const auto parts = ListPartitions(image);
  ASSERT_EQ(parts.size(), 6u);
  ASSERT_TRUE(FormatPartition(image, parts[0], Fs::kFat12, {"PRIMARY"}));
  ASSERT_TRUE(FormatPartition(image, parts[4], Fs::kFat12, {"LOGICAL"}));
  std::vector<std::string> sums;
  for (const auto& p : parts) sums.push_back(Sha256(image, p.offset(), p.bytes()));
  {
    CModelRig rig({image});
    CPc& pc = rig.Pc();
    ASSERT_EQ(pc.LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = pc.FindDiskByIndex(0);
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(disk->IsGpt());
    CRealModeScope real;
    ASSERT_EQ(disk->ConvertToBasicLayout(4), zerr::kSuccess);
    EXPECT_FALSE(disk->IsGpt());
    EXPECT_EQ(disk->GetUsedPrimarySlots(), 4) << "three primaries and the extended partition";
    ASSERT_NE(disk->GetExtendedPartition(), nullptr);
    EXPECT_EQ(CountUsedChildPartitions(disk->GetExtendedPartition()), 3u);
    ExpectSameVolumes(disk, image);
  }
  std::string report;
  EXPECT_TRUE(CheckMbr(image, &report)) << report;
  const std::string dump = SfdiskDump(image);
  EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
  EXPECT_EQ(ReadRange(image, 512, 8).find("EFI PART"), std::string::npos) << "no GPT header is left";
  EXPECT_EQ(ReadRange(image, (64 << 20) - 512, 8).find("EFI PART"), std::string::npos);
  EXPECT_NE(zbits::GetLE32(ReadRange(image, 440, 4).data()), 0u) << "the MBR disk has a signature";
  const auto now = TableVolumes(image);
  ASSERT_EQ(now.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(now[i].start, parts[i].start) << i;
    EXPECT_EQ(now[i].sectors, parts[i].sectors) << i;
    EXPECT_EQ(Sha256(image, parts[i].offset(), parts[i].bytes()), sums[i]) << i;
  }
  // FAT volumes get a FAT type id, the rest the id of their GPT type.
  for (std::size_t i : {0, 4}) {
    const std::string t = TypeAt(image, parts[i].start);
    EXPECT_TRUE(t == "1" || t == "4" || t == "6") << i << ": " << t;
  }
  EXPECT_EQ(TypeAt(image, parts[1].start), "83") << "sgdisk's default type is Linux data";
}

TEST(LayoutConvert, MbrLogicalsRebuiltAsPrimariesKeepTheSignature) {
  for (const char* t : {"sfdisk", "mkfs.fat", "mke2fs"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("flat.img");
  MakeImage(image, 40 * kCyl * kSector);
  ASSERT_TRUE(Sfdisk(image,
                     "label: dos\nlabel-id: 0x5151abcd\n"
                     "start=16065, size=64260, type=6\n"
                     "start=96390, size=321300, type=5\n"
                     "start=96453, size=80262, type=83\n"
                     "start=257103, size=80262, type=83\n"));
  std::vector<PartSpan> parts = TableVolumes(image);
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_TRUE(FormatPartition(image, parts[0], Fs::kFat16, {"FIRST"}));
  ASSERT_TRUE(FormatPartition(image, parts[2], Fs::kExt2, {"THIRD"}));
  std::vector<std::string> sums;
  for (const auto& p : parts) sums.push_back(Sha256(image, p.offset(), p.bytes()));
  {
    CDriveScope drives(image);
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;
    ASSERT_EQ(disk->ConvertToBasicLayout(4), zerr::kSuccess);
    EXPECT_EQ(disk->GetExtendedPartition(), nullptr);
    EXPECT_EQ(disk->GetUsedPrimarySlots(), 3);
    ExpectSameVolumes(disk, image);
  }
  std::string report;
  EXPECT_TRUE(CheckMbr(image, &report)) << report;
  const std::string dump = SfdiskDump(image);
  EXPECT_NE(dump.find("label-id: 0x5151abcd"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("type=5"), std::string::npos) << dump;
  const auto now = TableVolumes(image);
  ASSERT_EQ(now.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(now[i].start, parts[i].start);
    EXPECT_EQ(Sha256(image, parts[i].offset(), parts[i].bytes()), sums[i]) << i;
  }
  EXPECT_EQ(TypeAt(image, parts[2].start), "83");
}

TEST(LayoutConvert, BasicRebuildRefusedBeforeAnythingChanges) {
  for (const char* t : {"sgdisk", "sfdisk"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  // Back-to-back GPT partitions leave the later ones no sector for a record.
  const std::string packed = dir.File("packed.img");
  MakeImage(packed, 64 << 20);
  ASSERT_TRUE(Sgdisk(packed, {"-o", "-n", "1:2048:+4M", "-n", "2:0:+4M", "-n", "3:0:+4M", "-n", "4:0:+4M",
                              "-n", "5:0:+4M"}));
  // A dynamic disk: its volumes live in the LDM database.
  const std::string dynamic = dir.File("dynamic.img");
  MakeImage(dynamic, 20 * kCyl * kSector);
  ASSERT_TRUE(Sfdisk(dynamic, "label: dos\nstart=63, size=300000, type=42\n"));
  for (const auto& [image, expected] :
       {std::pair{packed, merr::kBadPartitionOrder}, std::pair{dynamic, zerr::kInvalidOpcode}}) {
    SCOPED_TRACE(image);
    const std::string sum = Sha256(image);
    {
      CModelRig rig({image});
      CPc& pc = rig.Pc();
      ASSERT_EQ(pc.LoadFromLibrary(rig.Library()), zerr::kSuccess);
      CHardDisk* disk = pc.FindDiskByIndex(0);
      ASSERT_NE(disk, nullptr);
      const auto volumes = Volumes(disk);
      const bool gpt = disk->IsGpt();
      CRealModeScope real;
      EXPECT_EQ(disk->ConvertToBasicLayout(4), expected);
      EXPECT_EQ(disk->IsGpt(), gpt);
      EXPECT_EQ(Volumes(disk).size(), volumes.size()) << "the model is unchanged";
    }
    EXPECT_EQ(Sha256(image), sum);
  }
}

TEST(LayoutConvert, GptBoundaryMovesKeepBothFileSystems) {
  for (const char* t : {"sgdisk", "sfdisk", "mkfs.fat", "fsck.fat"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("boundary.img");
  MakeImage(image, 64 << 20);
  ASSERT_TRUE(Sgdisk(image, {"-o", "-n", "1:2048:+20M", "-n", "2:0:+20M"}));
  const auto parts = ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  // An 8 MiB file system in the first 20 MiB partition, a 4 MiB one at the
  // start of the second.
  const std::string volume = dir.File("fat.vol");
  ASSERT_TRUE(FormatFile(volume, 8 << 20, Fs::kFat12, {"BOUNDARY"}));
  CopyRange(volume, 0, image, parts[0].offset(), 8 << 20);
  const std::string fsSum = Sha256(image, parts[0].offset(), 8 << 20);
  const std::string second = dir.File("second.vol");
  ASSERT_TRUE(FormatFile(second, 4 << 20, Fs::kFat12, {"SECOND"}));
  CopyRange(second, 0, image, parts[1].offset(), 4 << 20);
  const std::string mark = Sha256(image, parts[1].offset(), 4 << 20);
  const std::uint64_t fsSectors = (8 << 20) / kSector;

  const std::string mbrImage = dir.File("mbr.img");
  MakeImage(mbrImage, 10 * kCyl * kSector);
  ASSERT_TRUE(Sfdisk(mbrImage, "label: dos\nstart=63, size=60000, type=83\nstart=60063, size=60000, type=83\n"));
  {
    CModelRig rig({mbrImage});
    ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = rig.Pc().FindDiskByIndex(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->MoveBoundary(disk->GetPartitionByStart(63), 30000), merr::kNotGptDisk);
  }
  for (bool realMode : {false, true}) {
    SCOPED_TRACE(realMode ? "real mode" : "virtual mode");
    const std::string sum = Sha256(image);
    CModelRig rig({image});
    ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = rig.Pc().FindDiskByIndex(0);
    ASSERT_NE(disk, nullptr);
    CPartitionBase* p = disk->GetPartitionByStart(static_cast<std::uint32_t>(parts[0].start));
    CPartitionBase* q = disk->GetPartitionByStart(static_cast<std::uint32_t>(parts[1].start));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    std::unique_ptr<CRealModeScope> real;
    if (realMode) real = std::make_unique<CRealModeScope>();

    // Asked for less than the file system: the boundary stops at its end,
    // and the second partition grows back, its data with it.
    ASSERT_EQ(disk->MoveBoundary(p, parts[0].start + 1024), zerr::kSuccess);
    EXPECT_EQ(p->GetSectorCount(), fsSectors);
    EXPECT_EQ(q->GetFirstSector(), parts[0].start + fsSectors);
    EXPECT_EQ(q->GetLastSector(), parts[1].start + parts[1].sectors - 1);
    if (!realMode) {
      EXPECT_EQ(Sha256(image), sum) << "virtual mode writes nothing";
      continue;
    }
    std::string report;
    EXPECT_TRUE(CheckGpt(image, &report)) << report;
    EXPECT_EQ(Sha256(image, std::uint64_t{q->GetFirstSector()} * kSector, 4 << 20), mark);

    // And forward again: the second partition gives up its front.
    const std::uint64_t boundary = parts[0].start + fsSectors + 16384;
    ASSERT_EQ(disk->MoveBoundary(p, boundary), zerr::kSuccess);
    EXPECT_EQ(q->GetFirstSector(), boundary);
    EXPECT_EQ(p->GetLastSector() + 1, boundary);
    EXPECT_TRUE(CheckGpt(image, &report)) << report;
    EXPECT_EQ(Sha256(image, boundary * kSector, 4 << 20), mark);
    const auto now = ListPartitions(image);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].start + now[0].sectors, boundary);
    EXPECT_EQ(now[1].start, boundary);
  }
  EXPECT_EQ(Sha256(image, parts[0].offset(), 8 << 20), fsSum);
  ExtractPartition(image, PartSpan{parts[0].start, fsSectors, ""}, volume);
  std::string report;
  EXPECT_TRUE(CheckFs(volume, Fs::kFat12, &report)) << report;
}

// The neighbour's contents no probe reads lose no sectors to a boundary
// moved into them: the move is refused with the reason, planned or carried
// out, and nothing is written.
TEST(LayoutConvert, AGptBoundaryIsNotMovedIntoContentsNoProbeReads) {
  ZREQUIRE_TOOL("sgdisk");
  TempDir dir;
  const std::string image = dir.File("unread.img");
  MakeImage(image, 16 << 20);
  ASSERT_TRUE(Sgdisk(image, {"-o", "-n", "1:2048:+4M", "-n", "2:0:+4M"}));
  const auto parts = ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  WriteRange(image, parts[1].offset() + parts[1].bytes() - 4096, "data of a volume whose header is lost");
  const std::string sum = Sha256(image);
  for (bool realMode : {false, true}) {
    SCOPED_TRACE(realMode ? "real mode" : "virtual mode");
    CModelRig rig({image});
    ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = rig.Pc().FindDiskByIndex(0);
    ASSERT_NE(disk, nullptr);
    CPartitionBase* p = disk->GetPartitionByStart(static_cast<std::uint32_t>(parts[0].start));
    ASSERT_NE(p, nullptr);
    std::unique_ptr<CRealModeScope> real;
    if (realMode) real = std::make_unique<CRealModeScope>();
    EXPECT_EQ(disk->MoveBoundary(p, parts[1].start + 2048), merr::kUnreadableContents);
    EXPECT_EQ(Sha256(image), sum);
  }
}

}  // namespace
