// The disk against its device's drive layout: types and active flags taken
// from the tables, the retained MBR of a GPT disk, and transfer timing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"
#include "tests/fixtures/Fixtures.h"

using namespace testrig;

namespace {

int UsedMbrEntries(const std::string& image) {
  const std::string s0 = ReadRange(image, 0, 512);
  int n = 0;
  for (int i = 0; i < 4; ++i) n += s0[446 + 16 * i + 4] != 0;
  return n;
}

TEST(DriveLayoutSync, TypesAndActiveFlagsComeFromTheTables) {
  ZREQUIRE_TOOL("sfdisk");
  TempDir dir;
  const std::string image = dir.File("mbr.img");
  MakeImage(image, 32 << 20);
  ASSERT_TRUE(Sfdisk(image, "label: dos\nstart=2048, size=20480, type=6, bootable\nstart=22528, size=20480, type=83\n"));
  CModelRig rig({image});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  CHardDisk* disk = rig.Pc().FindDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  CPartitionBase* p = disk->GetPartitionByStart(2048);
  ASSERT_NE(p, nullptr);
  PartitionEntry e = p->Entry();
  e.typeId = 0x0C;
  e.flags &= static_cast<std::uint8_t>(~kEntryActive);
  p->SetEntry(&e);
  ASSERT_EQ(disk->SyncWithDriveLayout(), zerr::kSuccess);
  EXPECT_EQ(p->GetTypeId(), 0x06);
  EXPECT_TRUE(p->IsActive());
  EXPECT_FALSE(p->IsLocked()) << "an MBR partition without a match is not locked";
}

TEST(DriveLayoutSync, RetainedMbrOfAGptDisk) {
  for (const char* t : {"sgdisk", "sfdisk"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("gpt.img");
  MakeImage(image, 64 << 20);
  ASSERT_TRUE(Sgdisk(image, {"-o", "-n", "1:2048:+8M", "-n", "2:0:+8M", "-t", "2:0700"}));
  const std::string crowded = dir.File("five.img");
  MakeImage(crowded, 64 << 20);
  ASSERT_TRUE(Sgdisk(crowded, {"-o", "-n", "1:0:+4M", "-n", "2:0:+4M", "-n", "3:0:+4M", "-n", "4:0:+4M", "-n", "5:0:+4M"}));
  const std::string before = Sha256(image);
  const std::string crowdedSum = Sha256(crowded);
  {
    CModelRig rig({image, crowded});
    ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CHardDisk* disk = rig.Pc().FindDiskByIndex(0);
    CHardDisk* five = rig.Pc().FindDiskByIndex(1);
    ASSERT_NE(disk, nullptr);
    ASSERT_NE(five, nullptr);
    ASSERT_FALSE(disk->HasRetainedMbr());
    // Planned: the model only.
    ASSERT_EQ(disk->UpdateRetainedMbr(), zerr::kSuccess);
    EXPECT_TRUE(disk->HasRetainedMbr());
    EXPECT_EQ(Sha256(image), before);
    CRealModeScope real;
    EXPECT_EQ(five->UpdateRetainedMbr(), zerr::kBadParameter) << "five partitions do not fit";
    ASSERT_EQ(disk->UpdateRetainedMbr(), zerr::kSuccess);
    EXPECT_TRUE(disk->HasRetainedMbr());
  }
  EXPECT_EQ(Sha256(crowded), crowdedSum);
  std::string report;
  EXPECT_TRUE(CheckGpt(image, &report)) << report;
  EXPECT_GE(UsedMbrEntries(image), 2) << "the protective entry and the partitions";
  const auto parts = ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);

  // Loaded again, the partitions take their types from the retained MBR.
  CModelRig rig({image});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  CHardDisk* disk = rig.Pc().FindDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(disk->HasRetainedMbr());
  ASSERT_EQ(disk->SyncWithDriveLayout(), zerr::kSuccess);
  const std::string s0 = ReadRange(image, 0, 512);
  for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p)) {
    bool inMbr = false;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t start = zbits::GetLE32(s0.data() + 446 + 16 * i + 8);
      const std::uint8_t type = static_cast<std::uint8_t>(s0[446 + 16 * i + 4]);
      if (type && (start == p->GetFirstSector() || (start == 1 && p == disk->GetNextVolumePartition(nullptr)))) {
        inMbr = true;
        EXPECT_EQ(p->GetTypeId(), type);
      }
    }
    EXPECT_EQ(p->IsLocked(), !inMbr) << p->GetFirstSector();
  }
  EXPECT_EQ(CHardDisk().UpdateRetainedMbr(), zerr::kInvalidOpcode) << "not a GPT disk";
}

TEST(DriveLayoutSync, TransfersAddToTheirTimingRecord) {
  auto mem = std::make_shared<bio::CMemoryDisk>(4096);
  bio::CTestDiskSource source;
  source.Add("mem:0", mem);
  bio::SetDiskSource(&source);
  InitBlockDevices(127);
  {
    CPc pc;
    CHardDisk* disk = AdoptDrive(pc);
    ASSERT_NE(disk, nullptr);
    std::vector<std::uint8_t> buffer(64 * 512, 0x5A);
    IoTiming t;
    ASSERT_EQ(disk->ReadSectors(100, 64, buffer.data(), &t), zerr::kSuccess);
    ASSERT_EQ(disk->ReadSectors(200, 32, buffer.data(), &t), zerr::kSuccess);
    EXPECT_EQ(t.totalSectors, 96u);
    EXPECT_GE(t.elapsedMs, 1u);
    EXPECT_EQ(t.rate, t.totalSectors / t.elapsedMs);
    ASSERT_EQ(disk->WriteSectors(100, 64, buffer.data(), &t), zerr::kSuccess);
    EXPECT_EQ(t.totalSectors, 96u) << "nothing was written outside real mode";
    CRealModeScope real;
    ASSERT_EQ(disk->WriteSectors(100, 64, buffer.data(), &t), zerr::kSuccess);
    EXPECT_EQ(t.totalSectors, 160u);
    EXPECT_NE(disk->ReadSectors(1u << 20, 1, buffer.data(), &t), zerr::kSuccess);
    EXPECT_EQ(t.totalSectors, 160u) << "a failed transfer is not counted";
  }
  CloseBlockDevices();
  bio::SetDiskSource(nullptr);
}

}  // namespace
