// The extended partition's chain writer: records collected without writing,
// the one-pass update that writes only changed records, the link entry of a
// logical, a first record that only links to a first logical further in, and
// placing the extended partition around its logicals.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// A disk in memory behind a write counter, with its model.
class ChainDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = std::make_shared<bio::CMemoryDisk>(12 * kCyl);
    faulty_ = std::make_shared<bio::CFaultyDisk>(mem_);
    std::uint8_t s0[512] = {};
    s0[510] = 0x55;
    s0[511] = 0xAA;
    zbits::PutLE32(s0 + 440, 0x51515151);
    mem_->Poke(0, s0, sizeof s0);
    source_.Add("mem:0", faulty_);
    bio::SetDiskSource(&source_);
    InitBlockDevices(127);
    disk_ = new CHardDisk();
    ASSERT_EQ(disk_->InitFromDrive(&pc_, 0), zerr::kSuccess);
    ASSERT_EQ(pc_.AdoptDisk(disk_), zerr::kSuccess);
    // An extended partition over cylinders 2-10 with two logicals.
    ASSERT_EQ(disk_->CreateExtendedPartition(2 * kCyl, 9 * kCyl, 0, 0), zerr::kSuccess);
    ASSERT_EQ(disk_->CreatePartition(0x83, 2 * kCyl, 3 * kCyl, nullptr, 0, 0), zerr::kSuccess);
    ASSERT_EQ(disk_->CreatePartition(0x07, 6 * kCyl, 2 * kCyl, nullptr, 0, 0), zerr::kSuccess);
    ext_ = disk_->GetExtendedPartition();
    ASSERT_NE(ext_, nullptr);
  }
  void TearDown() override {
    pc_.Clear();
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }

  std::shared_ptr<bio::CMemoryDisk> mem_;
  std::shared_ptr<bio::CFaultyDisk> faulty_;
  bio::CTestDiskSource source_;
  CPc pc_;
  CHardDisk* disk_ = nullptr;
  CExtendedPartition* ext_ = nullptr;
};

TEST_F(ChainDisk, TheRecorderCollectsTheChainAndWritesNothing) {
  ASSERT_EQ(ext_->GetFirstSector(), 2 * kCyl);
  CPartitionBase* first = disk_->GetPartitionByStart(2 * kCyl + 63);
  CPartitionBase* second = disk_->GetPartitionByStart(6 * kCyl + 63);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::uint64_t writes = faulty_->writes();
  CRealModeScope real;
  CLayoutRecorder recorder;
  ASSERT_EQ(ext_->WriteEbrChain(&recorder), zerr::kSuccess);
  EXPECT_EQ(faulty_->writes(), writes);
  ASSERT_EQ(recorder.Sectors().size(), 2u);
  ASSERT_EQ(recorder.Entries().size(), 3u);
  // In write order: the last record first, so a chain on disk never links
  // to a record not yet written.
  const auto& e = recorder.Entries();
  const std::uint32_t ebr2 = recorder.Sectors()[0].lba;
  EXPECT_EQ(recorder.Sectors()[1].lba, 2 * kCyl);
  EXPECT_EQ(e[0].ebrSector, ebr2);
  EXPECT_EQ(e[0].relativeStart, second->GetFirstSector() - ebr2);
  EXPECT_EQ(e[0].type, 0x07);
  EXPECT_EQ(e[1].ebrSector, 2 * kCyl);
  EXPECT_EQ(e[1].relativeStart, 63u);
  EXPECT_EQ(e[1].count, first->GetSectorCount());
  EXPECT_EQ(e[1].type, 0x83);
  EXPECT_EQ(e[2].index, 1u);
  EXPECT_EQ(e[2].type, 0x05);
  EXPECT_EQ(e[2].first, ebr2);
  EXPECT_EQ(e[2].relativeStart, ebr2 - 2 * kCyl) << "a link counts from the extended partition";
  EXPECT_EQ(e[2].first + e[2].count - 1, ext_->GetLastSector());
  EXPECT_GT(ebr2, first->GetLastSector());
  EXPECT_LT(ebr2, second->GetFirstSector());
  EXPECT_EQ(recorder.Sectors()[0].bytes[510], 0x55);
  EXPECT_EQ(recorder.Query(), 0u);
}

TEST_F(ChainDisk, AnUpdateWritesOnlyTheRecordsThatChanged) {
  CRealModeScope real;
  ASSERT_EQ(disk_->WriteLayout(), zerr::kSuccess);
  std::uint64_t writes = faulty_->writes();
  ASSERT_EQ(disk_->WriteLayout(), zerr::kSuccess);
  EXPECT_EQ(faulty_->writes() - writes, 1u) << "only sector 0";

  // Deleting the second logical changes the first record (its link goes).
  writes = faulty_->writes();
  ASSERT_EQ(disk_->DeletePartition(disk_->GetPartitionByStart(6 * kCyl + 63), 0), zerr::kSuccess);
  ASSERT_EQ(disk_->WriteLayout(), zerr::kSuccess);
  EXPECT_EQ(faulty_->writes() - writes, 2u);
  std::uint8_t ebr[512];
  mem_->Peek(std::uint64_t{2 * kCyl} * 512, ebr, sizeof ebr);
  EXPECT_EQ(ebr[462 + 4], 0) << "no link any more";
  EXPECT_EQ(ebr[446 + 4], 0x83);

  // A failed record write leaves the model as the disk is.
  ASSERT_EQ(disk_->CreatePartition(0x07, 6 * kCyl, 2 * kCyl, nullptr, 0, 0), zerr::kSuccess);
  faulty_->FailWriteAt(faulty_->writes() + 1);
  EXPECT_NE(disk_->WriteLayout(), zerr::kSuccess);
  EXPECT_EQ(disk_->GetPartitionByStart(6 * kCyl + 63), nullptr);
  EXPECT_EQ(CountUsedChildPartitions(disk_->GetExtendedPartition()), 1u);
}

TEST_F(ChainDisk, TheLinkEntryOfALogical) {
  struct Case {
    std::uint32_t first, last;
    bool toNext;
    std::uint32_t wantFirst, wantLast;
  };
  const std::uint32_t extLast = ext_->GetLastSector();
  const Case cases[] = {
      {3 * kCyl + 63, 4 * kCyl - 1, false, 3 * kCyl, extLast},          // its EBR track's cylinder
      {3 * kCyl + 63, 4 * kCyl - 1, true, 3 * kCyl, 4 * kCyl - 1},      // up to its own end
      {4 * kCyl, 5 * kCyl - 1, true, 3 * kCyl, 5 * kCyl - 1},           // a cylinder start: the one before
  };
  for (const Case& c : cases) {
    ModelSettings().linkToNextLogical = c.toNext;
    PartitionEntry in{};
    in.typeId = 0x83;
    in.firstSector = c.first;
    in.lastSector = c.last;
    PartitionEntry out{};
    ASSERT_EQ(ext_->MakeRelativeEntry(&in, &out), zerr::kSuccess);
    EXPECT_EQ(out.firstSector, c.wantFirst) << c.first;
    EXPECT_EQ(out.lastSector, c.wantLast) << c.first;
    EXPECT_EQ(out.typeId, 0x05);
    EXPECT_EQ(out.flags, 0xE0);
  }
  ModelSettings().linkToNextLogical = false;
  PartitionEntry bad{};
  PartitionEntry out{};
  EXPECT_EQ(ext_->MakeRelativeEntry(&bad, &out), zerr::kBadParameter);
  EXPECT_EQ(ext_->MakeRelativeEntry(nullptr, &out), zerr::kBadParameter);
}

// A first logical well inside the extended partition: with the setting its
// record sits in the track before it and the extended partition's first
// sector holds only the link there; without it, or when the logical starts
// at the extended partition's second track, the first record is its own.
TEST(LeadingEbr, AFirstLogicalFurtherInIsReachedThroughALinkOnlyRecord) {
  for (const char* t : {"sfdisk", "mkfs.fat", "mke2fs"}) ZREQUIRE_TOOL(t);
  struct Case {
    bool setting;
    std::uint32_t logicalStart;
    bool wantLeading;
  };
  const std::uint32_t extFirst = 10 * kCyl, extLast = 30 * kCyl - 1;
  const Case cases[] = {
      {true, 13 * kCyl + 63, true},
      {false, 13 * kCyl + 63, false},
      {true, extFirst + 63, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? "on, " : "off, ") + std::to_string(c.logicalStart));
    ModelSettings().allowLinkOnlyFirstEbr = c.setting;
    TempDir dir;
    const std::string image = dir.File("lead.img");
    MakeImage(image, std::uint64_t{40} * kCyl * kSector);
    ASSERT_TRUE(Sfdisk(image, "label: dos\nlabel-id: 0x1eadeb12\n"
                              "start=16065, size=64260, type=6\n"
                              "start=160650, size=321300, type=5\n"
                              "start=" + std::to_string(c.logicalStart) + ", size=48132, type=83\n"));
    const PartSpan fat{16065, 64260, "6"}, logical{c.logicalStart, 48132, "83"};
    ASSERT_TRUE(FormatPartition(image, fat, Fs::kFat16, {"KEEPFAT"}));
    ASSERT_TRUE(FormatPartition(image, logical, Fs::kExt2, {"FURTHERIN"}));
    const std::string fatSum = Sha256(image, fat.offset(), fat.bytes());
    const std::string logicalSum = Sha256(image, logical.offset(), logical.bytes());

    CDriveScope drives(image);
    {
      CPc pc;
      CHardDisk* disk = AdoptDrive(pc);
      ASSERT_NE(disk, nullptr);
      CExtendedPartition* ext = disk->GetExtendedPartition();
      ASSERT_NE(ext, nullptr);
      ASSERT_EQ(ext->GetFirstSector(), extFirst);
      EXPECT_EQ(ext->AllowsLeadingEbr(), c.setting);
      CRealModeScope real;
      // A second logical makes the chain be written anew.
      ASSERT_EQ(disk->CreatePartition(0x07, 20 * kCyl, 5 * kCyl, nullptr, 0, 0), zerr::kSuccess);
      CPartitionBase* second = disk->GetPartitionByStart(20 * kCyl + 63);
      ASSERT_NE(second, nullptr);
      ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);

      std::string report;
      EXPECT_TRUE(CheckMbr(image, &report)) << report;
      EXPECT_NE(SfdiskDump(image).find("label-id: 0x1eadeb12"), std::string::npos) << SfdiskDump(image);
      EXPECT_EQ(Sha256(image, fat.offset(), fat.bytes()), fatSum);
      EXPECT_EQ(Sha256(image, logical.offset(), logical.bytes()), logicalSum);
      ExpectSame(Volumes(disk), TableVolumes(image));
      EXPECT_EQ(TableVolumes(image).size(), 3u);

      // The records on disk.
      const std::uint32_t ownEbr = c.wantLeading ? c.logicalStart - 63 : extFirst;
      const std::string head = ReadRange(image, std::uint64_t{extFirst} * kSector, 512);
      const std::string own = ReadRange(image, std::uint64_t{ownEbr} * kSector, 512);
      EXPECT_EQ(static_cast<std::uint8_t>(head[510]), 0x55);
      EXPECT_EQ(static_cast<std::uint8_t>(head[511]), 0xAA);
      EXPECT_EQ(static_cast<std::uint8_t>(own[446 + 4]), 0x83);
      EXPECT_EQ(zbits::GetLE32(own.data() + 446 + 8), c.logicalStart - ownEbr);
      EXPECT_EQ(zbits::GetLE32(own.data() + 446 + 12), 48132u);
      EXPECT_EQ(static_cast<std::uint8_t>(own[462 + 4]), 0x05) << "the link to the second logical's record";
      if (c.wantLeading) {
        EXPECT_EQ(head.substr(446, 16), std::string(16, '\0')) << "no partition in the first record";
        EXPECT_EQ(static_cast<std::uint8_t>(head[462 + 4]), 0x05);
        EXPECT_EQ(zbits::GetLE32(head.data() + 462 + 8), ownEbr - extFirst);
        EXPECT_EQ(zbits::GetLE32(head.data() + 462 + 12), extLast - ownEbr + 1) << "links span to the end";
        EXPECT_EQ(head.substr(478, 32), std::string(32, '\0'));
      }

      // The model's own reader follows the chain as written.
      CPc fresh;
      CHardDisk* again = AdoptDrive(fresh);
      ASSERT_NE(again, nullptr);
      ASSERT_NE(again->GetExtendedPartition(), nullptr);
      EXPECT_FALSE(again->GetExtendedPartition()->IsLocked());
      EXPECT_EQ(CountUsedChildPartitions(again->GetExtendedPartition()), 2u);
      ExpectSame(Volumes(again), Volumes(disk));

      // Written again unchanged, the chain stays as it is.
      const std::string whole = Sha256(image);
      ASSERT_EQ(disk->WriteLayout(), zerr::kSuccess);
      EXPECT_EQ(Sha256(image), whole);
    }
  }
  ModelSettings().allowLinkOnlyFirstEbr = true;
}

TEST(ExtendedPlacement, TheExtendedPartitionShrinksAndGrowsAroundItsLogicals) {
  for (const char* t : {"sfdisk", "mke2fs"}) ZREQUIRE_TOOL(t);
  TempDir dir;
  const std::string image = dir.File("place.img");
  MakeImage(image, std::uint64_t{40} * kCyl * kSector);
  ASSERT_TRUE(Sfdisk(image,
                     "label: dos\nlabel-id: 0x7e57ab1e\n"
                     "start=16065, size=48195, type=83\n"
                     "start=80325, size=257040, type=5\n"
                     "start=128583, size=48132, type=83\n"
                     "start=481950, size=48195, type=83\n"));
  const PartSpan logical{128583, 48132, "83"};
  ASSERT_TRUE(FormatPartition(image, logical, Fs::kExt2, {"INSIDE"}));
  const std::string sum = Sha256(image, logical.offset(), logical.bytes());
  CModelRig rig({image});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  CHardDisk* disk = rig.Pc().FindDiskByIndex(0);
  ASSERT_NE(disk, nullptr);
  CExtendedPartition* ext = disk->GetExtendedPartition();
  ASSERT_NE(ext, nullptr);
  CRealModeScope real;
  auto extent = [&]() {
    for (const auto& p : ListPartitions(image))
      if (p.type == "5") return std::make_pair(p.start, p.sectors);
    return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
  };
  std::string report;

  // Tight around the logical: from its cylinder start to its end.
  ASSERT_EQ(ext->PlaceExtended(0, 0, 2 | 4), zerr::kSuccess);
  EXPECT_EQ(ext->GetFirstSector(), 8 * kCyl);
  EXPECT_EQ(ext->GetLastSector(), 11 * kCyl - 1);
  EXPECT_TRUE(CheckMbr(image, &report)) << report;
  EXPECT_EQ(extent(), std::make_pair(std::uint64_t{8} * kCyl, std::uint64_t{3} * kCyl));

  // And out to its neighbours.
  ASSERT_EQ(ext->PlaceExtended(0, 0, 1 | 8), zerr::kSuccess);
  EXPECT_EQ(ext->GetFirstSector(), 4 * kCyl);
  EXPECT_EQ(ext->GetLastSector(), 30 * kCyl - 1);
  EXPECT_TRUE(CheckMbr(image, &report)) << report;
  EXPECT_EQ(extent(), std::make_pair(std::uint64_t{4} * kCyl, std::uint64_t{26} * kCyl));

  // Past the next partition is refused; nothing changes.
  EXPECT_EQ(ext->PlaceExtended(30 * kCyl, 4 * kCyl, 0), merr::kBadPartitionOrder);
  EXPECT_EQ(extent(), std::make_pair(std::uint64_t{4} * kCyl, std::uint64_t{26} * kCyl));
  EXPECT_EQ(Sha256(image, logical.offset(), logical.bytes()), sum);
  EXPECT_NE(SfdiskDump(image).find("label-id: 0x7e57ab1e"), std::string::npos);
}

}  // namespace
