// Layout changes applied for real on image disks, checked by sfdisk: the
// table verifies, the disk signature stays, untouched partitions keep their
// bytes, and a fresh model read from the disk agrees with the changed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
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

class LayoutCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own copy of the shared disk: FAT16 "KEEPME", an extended
    // partition with the ext2 logical "LOGICAL" (recipes/ModelRecipes.cpp).
    image_ = PrivateCopy("model-layout-commit", dir_, "disk.img");
    ASSERT_FALSE(image_.empty());
    parts_ = ListPartitions(image_);
    ASSERT_EQ(parts_.size(), 3u);
    fatSum_ = Sha256(image_, parts_[0].offset(), parts_[0].bytes());
    extSum_ = Sha256(image_, parts_[2].offset(), parts_[2].bytes());
  }

  // Checks the disk after a write: tools, signature, untouched data, and a
  // model read afresh.
  void Verify(CHardDisk* disk, bool logicalKept = true) {
    std::string report;
    EXPECT_TRUE(CheckMbr(image_, &report)) << report;
    EXPECT_EQ(Sha256(image_, parts_[0].offset(), parts_[0].bytes()), fatSum_);
    if (logicalKept) {
      EXPECT_EQ(Sha256(image_, parts_[2].offset(), parts_[2].bytes()), extSum_);
    }
    EXPECT_NE(SfdiskDump(image_).find("label-id: 0xcafebabe"), std::string::npos);
    ExpectSame(Volumes(disk), TableVolumes(image_));
    CPc fresh;
    CHardDisk* again = AdoptDrive(fresh);
    ASSERT_NE(again, nullptr);
    ExpectSame(Volumes(again), Volumes(disk));
  }

  TempDir dir_;
  std::string image_;
  std::vector<PartSpan> parts_;
  std::string fatSum_, extSum_;
};

TEST_F(LayoutCommit, CreateAndDeleteForReal) {
  CDriveScope drives(image_);
  {
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;

    // A primary in the free space between the FAT partition and the extended one.
    ASSERT_EQ(disk->CreatePartition(0x83, 5 * kCyl, 3 * kCyl, nullptr, 0, 0), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    Verify(disk);
    EXPECT_EQ(disk->GetUsedPrimarySlots(), 3);

    // A logical in the free space of the extended partition.
    ASSERT_EQ(disk->CreatePartition(0x07, 20 * kCyl, 5 * kCyl, nullptr, 0, 0), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    Verify(disk);
    EXPECT_EQ(TableVolumes(image_).size(), 4u);

    // A fifth table entry is refused; logicals still fit.
    ASSERT_EQ(disk->CreatePartition(0x83, 35 * kCyl, 2 * kCyl, nullptr, 0, 0), zerr::kSuccess);
    EXPECT_EQ(disk->CreatePartition(0x83, 38 * kCyl, kCyl, nullptr, 0, 0), merr::kNoFreePrimarySlot);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    Verify(disk);

    // Deleting the first logical keeps the second reachable.
    CExtendedPartition* ext = disk->GetExtendedPartition();
    ASSERT_NE(ext, nullptr);
    CPartitionBase* firstLogical = disk->GetPartitionByStart(static_cast<std::uint32_t>(parts_[2].start));
    ASSERT_NE(firstLogical, nullptr);
    ASSERT_EQ(disk->DeletePartition(firstLogical, 0), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    Verify(disk, false);

    // Deleting the extended partition takes its logicals with it.
    ASSERT_EQ(disk->DeleteExtendedPartition(), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    Verify(disk, false);
    EXPECT_EQ(TableVolumes(image_).size(), 3u);
  }
}

// The link entry of the first extended boot record after a second logical is
// added: to the end of the extended partition, or with the setting to the
// end of the next logical partition.
TEST_F(LayoutCommit, LinkEntriesFollowTheLinkSetting) {
  for (bool toNext : {false, true}) {
    SCOPED_TRACE(toNext ? "link to the next logical" : "link to the end");
    ModelSettings().linkToNextLogical = toNext;
    CDriveScope drives(image_);
    {
      CPc pc;
      CHardDisk* disk = AdoptDrive(pc);
      ASSERT_NE(disk, nullptr);
      CRealModeScope real;
      CPartitionBase* second = disk->GetPartitionByStart(20 * kCyl + 63);
      if (!second) {
        ASSERT_EQ(disk->CreatePartition(0x07, 20 * kCyl, 5 * kCyl, nullptr, 0, 0), zerr::kSuccess);
        second = disk->GetPartitionByStart(20 * kCyl + 63);
        ASSERT_NE(second, nullptr);
      }
      ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
      Verify(disk);
      CExtendedPartition* ext = disk->GetExtendedPartition();
      const std::string ebr = ReadRange(image_, std::uint64_t{ext->GetFirstSector()} * kSector, 512);
      const std::uint32_t linkStart = ext->GetFirstSector() + zbits::GetLE32(ebr.data() + 462 + 8);
      const std::uint32_t linkCount = zbits::GetLE32(ebr.data() + 462 + 12);
      EXPECT_EQ(static_cast<std::uint8_t>(ebr[462 + 4]), 0x05);
      EXPECT_EQ(linkStart + linkCount - 1, toNext ? second->GetLastSector() : ext->GetLastSector());
    }
  }
  ModelSettings().linkToNextLogical = false;
}

TEST_F(LayoutCommit, SlotOrderAndBootCodeKeepTheSignature) {
  CDriveScope drives(image_);
  {
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;
    PrimarySlotsRecord slots{};
    ASSERT_EQ(disk->GetPrimarySlots(&slots), zerr::kSuccess);
    ASSERT_NE(slots.keys[0], 0u);
    ASSERT_NE(slots.keys[1], 0u);
    PrimarySlotsRecord swapped = slots;
    swapped.keys[0] = slots.keys[1];
    swapped.keys[1] = slots.keys[0];
    ASSERT_EQ(disk->SetPrimarySlots(&swapped), zerr::kSuccess);
    PrimarySlotsRecord foreign = slots;
    foreign.keys[2] = 0x7FFFFFFF;
    EXPECT_EQ(disk->SetPrimarySlots(&foreign), merr::kLockedEntry) << "an unknown key";
    Verify(disk);
    const auto table = ListPartitions(image_);
    ASSERT_GE(table.size(), 2u);
    EXPECT_EQ(table[0].type, "5") << "the extended partition now sits in the first slot";

    std::uint8_t code[440];
    std::memset(code, 0x90, sizeof code);
    ASSERT_EQ(disk->WriteBootCode(code), zerr::kSuccess);
    Verify(disk);
    const std::string s0 = ReadRange(image_, 0, 512);
    EXPECT_EQ(static_cast<std::uint8_t>(s0[439]), 0x90);
    EXPECT_EQ(disk->WriteBootCode(nullptr), zerr::kBadParameter);
  }
}

TEST_F(LayoutCommit, VirtualModeWritesNothing) {
  const std::string before = Sha256(image_);
  bio::CTestDiskSource source;
  source.AddImage(image_);
  bio::SetDiskSource(&source);
  InitBlockDevices(127);
  {
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->CreatePartition(0x83, 5 * kCyl, 3 * kCyl, nullptr, 0, 0), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    EXPECT_EQ(Volumes(disk).size(), 3u);
  }
  CloseBlockDevices();
  bio::SetDiskSource(nullptr);
  EXPECT_EQ(Sha256(image_), before);
}

TEST(LayoutCommitFaults, AFailedWriteLeavesTheModelAsTheDisk) {
  auto mem = std::make_shared<bio::CMemoryDisk>(20 * kCyl);
  std::uint8_t s0[512] = {};
  s0[510] = 0x55;
  s0[511] = 0xAA;
  zbits::PutLE32(s0 + 440, 0x11223344);
  s0[446 + 4] = 0x83;
  zbits::PutLE32(s0 + 446 + 8, static_cast<std::uint32_t>(kCyl));
  zbits::PutLE32(s0 + 446 + 12, static_cast<std::uint32_t>(2 * kCyl));
  mem->Poke(0, s0, sizeof s0);
  auto faulty = std::make_shared<bio::CFaultyDisk>(mem);
  bio::CTestDiskSource source;
  source.Add("mem:0", faulty);
  bio::SetDiskSource(&source);
  InitBlockDevices(127);
  {
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;
    ASSERT_EQ(disk->CreatePartition(0x83, 5 * kCyl, 3 * kCyl, nullptr, 0, 0), zerr::kSuccess);
    EXPECT_EQ(Volumes(disk).size(), 2u);
    faulty->FailWriteAt(faulty->writes() + 1);
    EXPECT_NE(disk->WriteLayout(), zerr::kSuccess);
    EXPECT_EQ(Volumes(disk).size(), 1u) << "the model is read back from the disk";
    std::uint8_t now[512];
    mem->Peek(0, now, sizeof now);
    EXPECT_EQ(std::memcmp(now, s0, sizeof s0), 0) << "sector 0 is as it was";
  }
  CloseBlockDevices();
  bio::SetDiskSource(nullptr);
}

TEST(LayoutMoves, MoveResizeAndPrimaryLogicalConversionsForReal) {
  for (const char* t : {"sfdisk", "mkfs.fat", "mke2fs", "fsck.fat"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("moves.img");
  MakeImage(image, 40 * kCyl * kSector);
  ASSERT_TRUE(Sfdisk(image,
                     "label: dos\nlabel-id: 0x0badf00d\n"
                     "start=32130, size=64260, type=6\n"
                     "start=96390, size=160650, type=5\n"
                     "start=96453, size=48132, type=83\n"
                     "start=257040, size=64260, type=6\n"));
  // Ordered by start: the FAT primary, the extended partition, its logical, the third primary.
  auto parts = ListPartitions(image);
  ASSERT_EQ(parts.size(), 4u);
  std::sort(parts.begin(), parts.end(), [](const PartSpan& a, const PartSpan& b) { return a.start < b.start; });
  ASSERT_EQ(parts[3].start, 257040u);
  ASSERT_TRUE(FormatPartition(image, parts[0], Fs::kFat16, {"MOVEME"}));
  ASSERT_TRUE(FormatPartition(image, parts[2], Fs::kExt2, {"STAYS"}));
  ASSERT_TRUE(FormatPartition(image, parts[3], Fs::kFat16, {"THIRD"}));
  // The moved volume's boot sector changes in one field (its own first sector).
  const std::string movedSum = Sha256(image, parts[0].offset() + kSector, parts[0].bytes() - kSector);
  const std::string logicalSum = Sha256(image, parts[2].offset(), parts[2].bytes());
  const std::string thirdSum = Sha256(image, parts[3].offset(), parts[3].bytes());

  bio::CTestDiskSource source;
  source.AddImage(image);
  bio::SetDiskSource(&source);
  InitBlockDevices(127);
  auto check = [&](CHardDisk* disk) {
    std::string report;
    EXPECT_TRUE(CheckMbr(image, &report)) << report;
    EXPECT_NE(SfdiskDump(image).find("label-id: 0x0badf00d"), std::string::npos) << SfdiskDump(image);
    EXPECT_EQ(Sha256(image, parts[2].offset(), parts[2].bytes()), logicalSum) << "the untouched logical";
    EXPECT_EQ(Sha256(image, parts[3].offset(), parts[3].bytes()), thirdSum) << "data of the third partition";
    ExpectSame(Volumes(disk), TableVolumes(image));
  };
  {
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;
    CPartitionBase* first = disk->GetPartitionByStart(32130);
    CPartitionBase* third = disk->GetPartitionByStart(257040);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(third, nullptr);

    // Move left by one cylinder, data and all.
    ASSERT_EQ(disk->MoveResizePartition(first, kCyl, 64260), zerr::kSuccess);
    check(disk);
    EXPECT_EQ(Sha256(image, kCyl * kSector + kSector, parts[0].bytes() - kSector), movedSum) << "the volume moved whole";
    const std::string bs = ReadRange(image, kCyl * kSector, 512);
    EXPECT_EQ(zbits::GetLE32(bs.data() + 0x1C), kCyl) << "the boot sector names its new first sector";

    // Grow into the free space after it; shrinking below the file system is refused.
    ASSERT_EQ(disk->MoveResizePartition(third, 257040, 8 * kCyl), zerr::kSuccess);
    check(disk);
    EXPECT_EQ(disk->MoveResizePartition(third, 257040, kCyl), zerr::kInvalidOpcode);
    EXPECT_EQ(disk->MoveResizePartition(third, 257040, 40 * kCyl), merr::kBadPartitionOrder) << "past the disk";

    // Primary to logical and back.
    ASSERT_EQ(disk->ConvertPrimaryToLogical(third), zerr::kSuccess);
    EXPECT_FALSE(third->IsPrimary());
    check(disk);
    bool seenAsLogical = false;
    for (const auto& p : ListPartitions(image)) seenAsLogical |= p.start == 257040 && p.type == "6";
    EXPECT_TRUE(seenAsLogical);
    EXPECT_GE(disk->GetExtendedPartition()->GetLastSector(), third->GetLastSector());
    ASSERT_EQ(disk->ConvertLogicalToPrimary(third), zerr::kSuccess);
    EXPECT_TRUE(third->IsPrimary());
    check(disk);
  }
  CloseBlockDevices();
  bio::SetDiskSource(nullptr);
  std::string report;
  EXPECT_TRUE(CheckPartition(image, PartSpan{kCyl, 64260, "6"}, Fs::kFat16, &report)) << report;
  EXPECT_TRUE(CheckPartition(image, PartSpan{257040, 8 * kCyl, "6"}, Fs::kFat16, &report)) << report;
}

TEST(GptConversion, MbrDiskBecomesGptKeepingItsPartitions) {
  for (const char* t : {"sfdisk", "sgdisk", "mkfs.fat", "blkid"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("conv.img");
  MakeImage(image, 30 * kCyl * kSector);
  ASSERT_TRUE(Sfdisk(image,
                     "label: dos\nlabel-id: 0x5eed5eed\n"
                     "start=16065, size=64260, type=6\n"
                     "start=96390, size=64260, type=5\n"
                     "start=96453, size=32067, type=83\n"));
  const auto parts = ListPartitions(image);
  ASSERT_TRUE(FormatPartition(image, parts[0], Fs::kFat16, {"CONVERTME"}));
  const std::string fatSum = Sha256(image, parts[0].offset(), parts[0].bytes());
  {
    CModelRig rig({image});
    ASSERT_NE(rig.Library(), nullptr);
    CPc& pc = rig.Pc();
    ASSERT_EQ(pc.LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = pc.FindDiskByIndex(0);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;
    ASSERT_EQ(disk->ConvertToGpt(), zerr::kSuccess);
    EXPECT_TRUE(disk->IsGpt());
    EXPECT_EQ(disk->GetExtendedPartition(), nullptr);
  }
  std::string report;
  EXPECT_TRUE(CheckGpt(image, &report)) << report;
  const std::string mbr = ReadRange(image, 0, 512);
  EXPECT_EQ(zbits::GetLE32(mbr.data() + 440), 0x5eed5eedu) << "the disk signature is kept";
  const auto after = ListPartitions(image);
  ASSERT_EQ(after.size(), 2u) << "the primary and the logical; the extended container is gone";
  EXPECT_EQ(after[0].start, parts[0].start);
  EXPECT_EQ(after[0].sectors, parts[0].sectors);
  EXPECT_EQ(after[1].start, parts[2].start);
  EXPECT_EQ(after[1].sectors, parts[2].sectors);
  EXPECT_EQ(Sha256(image, parts[0].offset(), parts[0].bytes()), fatSum);
  RunResult blk = RunTool({"blkid", "-p", "-o", "value", "-s", "LABEL", "--offset", std::to_string(parts[0].offset()), image});
  EXPECT_NE(blk.out.find("CONVERTME"), std::string::npos);
}

TEST(GptLayout, CreateResizeAndDeleteForReal) {
  for (const char* t : {"sgdisk", "mkfs.fat"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("gpt.img");
  MakeImage(image, 64 << 20);
  ASSERT_TRUE(Sgdisk(image, {"-o", "-n", "1:2048:+20M", "-c", "1:KEEP", "-n", "2:0:+8M"}));
  auto parts = ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(FormatPartition(image, parts[0], Fs::kFat16, {"GPTKEEP"}));
  const std::string keepSum = Sha256(image, parts[0].offset(), parts[0].bytes());
  const std::string guidBefore = RunTool({"sgdisk", "-i", "1", image}).out;
  {
    CModelRig rig({image});
    CPc& pc = rig.Pc();
    ASSERT_EQ(pc.LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = pc.FindDiskByIndex(0);
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(disk->IsGpt());
    CRealModeScope real;
    const std::uint32_t start = static_cast<std::uint32_t>(parts[1].start + parts[1].sectors);
    ASSERT_EQ(disk->CreatePartition(0x07, start, 16384, nullptr, 0, 0), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    std::string report;
    EXPECT_TRUE(CheckGpt(image, &report)) << report;
    auto now = ListPartitions(image);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[2].start, start);
    EXPECT_EQ(now[2].sectors, 16384u);
    CPartitionBase* created = disk->GetPartitionByStart(start);
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(disk->MoveResizePartition(created, start, 24576), zerr::kSuccess);
    EXPECT_TRUE(CheckGpt(image, &report)) << report;
    EXPECT_EQ(ListPartitions(image)[2].sectors, 24576u);

    CPartitionBase* second = disk->GetPartitionByStart(static_cast<std::uint32_t>(parts[1].start));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(disk->DeletePartition(second, 0), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    EXPECT_TRUE(CheckGpt(image, &report)) << report;
    EXPECT_EQ(ListPartitions(image).size(), 2u);
  }
  EXPECT_EQ(Sha256(image, parts[0].offset(), parts[0].bytes()), keepSum);
  const std::string guidAfter = RunTool({"sgdisk", "-i", "1", image}).out;
  EXPECT_EQ(guidAfter, guidBefore) << "the kept partition keeps its GUID, type and name";
}

TEST(GptConversion, EmptyGptDiskBecomesMbr) {
  for (const char* t : {"sgdisk", "sfdisk"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("empty.img");
  MakeImage(image, 32 << 20);
  ASSERT_TRUE(Sgdisk(image, {"-o", "-n", "1:2048:+4M"}));
  {
    CModelRig rig({image});
    CPc& pc = rig.Pc();
    ASSERT_EQ(pc.LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = pc.FindDiskByIndex(0);
    ASSERT_TRUE(disk->IsGpt());
    CRealModeScope real;
    EXPECT_EQ(disk->ConvertGptToMbr(), zerr::kInvalidOpcode) << "a disk with partitions is not converted";
    ASSERT_EQ(disk->DeletePartition(disk->GetNextVolumePartition(nullptr), 0), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
    ASSERT_EQ(disk->ConvertGptToMbr(), zerr::kSuccess);
    EXPECT_FALSE(disk->IsGpt());
    ASSERT_EQ(disk->CreatePartition(0x83, 2048, 8192, nullptr, 0, 0), zerr::kSuccess);
    ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
  }
  std::string report;
  EXPECT_TRUE(CheckMbr(image, &report)) << report;
  EXPECT_NE(SfdiskDump(image).find("label: dos"), std::string::npos) << SfdiskDump(image);
  EXPECT_EQ(ListPartitions(image).size(), 1u);
  RunResult r = RunTool({"sgdisk", "-v", image});
  EXPECT_EQ(r.out.find("GPT: damaged"), std::string::npos) << r.out;
}

TEST(GptConversion, RefusedWhenTheGptSectorsAreInUse) {
  ZREQUIRE_TOOL("sfdisk");
  TempDir dir;
  const std::string image = dir.File("tight.img");
  MakeImage(image, 10 * kCyl * kSector);
  // The first partition starts inside the sectors the GPT's entry array needs.
  ASSERT_TRUE(Sfdisk(image, "label: dos\nstart=16, size=64000, type=83\n"));
  const std::string before = Sha256(image);
  {
    CModelRig rig({image});
    CPc& pc = rig.Pc();
    ASSERT_EQ(pc.LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = pc.FindDiskByIndex(0);
    ASSERT_NE(disk, nullptr);
    CRealModeScope real;
    EXPECT_EQ(disk->ConvertToGpt(), merr::kBadPartitionOrder);
    EXPECT_FALSE(disk->IsGpt());
    EXPECT_EQ(disk->GetNextVolumePartition(nullptr)->GetFirstSector(), 16u) << "the model is unchanged";
  }
  EXPECT_EQ(Sha256(image), before);
}

}  // namespace
