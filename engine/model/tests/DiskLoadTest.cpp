// Loading disks from sector 0 on in-memory disks: CHS values that do not
// match the geometry, a second extended record, a whole removable medium and
// disks beyond 32-bit sector numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::kCyl;

void PutChs(std::uint8_t* out, std::uint32_t c, std::uint32_t h, std::uint32_t s) {
  out[0] = static_cast<std::uint8_t>(h);
  out[1] = static_cast<std::uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
  out[2] = static_cast<std::uint8_t>(c);
}

struct Rec {
  std::uint8_t type;
  std::uint32_t first, count;
  std::uint32_t c0, h0, s0, c1, h1, s1;
};

std::vector<std::uint8_t> Mbr(const std::vector<Rec>& recs) {
  std::vector<std::uint8_t> s(512, 0);
  s[510] = 0x55;
  s[511] = 0xAA;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::uint8_t* r = &s[446 + 16 * i];
    r[4] = recs[i].type;
    PutChs(r + 1, recs[i].c0, recs[i].h0, recs[i].s0);
    PutChs(r + 5, recs[i].c1, recs[i].h1, recs[i].s1);
    zbits::PutLE32(r + 8, recs[i].first);
    zbits::PutLE32(r + 12, recs[i].count);
  }
  return s;
}

class DiskLoad : public ::testing::Test {
 protected:
  EngineError Load(std::shared_ptr<bio::CMemoryDisk> mem) {
    src_.Add("mem:0", mem);
    bio::SetDiskSource(&src_);
    InitBlockDevices(127);
    disk_ = new CHardDisk();
    const EngineError e = disk_->InitFromDrive(&pc_, 0);
    pc_.AdoptDisk(disk_);
    return e;
  }
  void TearDown() override {
    pc_.Clear();
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }
  bio::CTestDiskSource src_;
  CPc pc_;
  CHardDisk* disk_ = nullptr;
};

TEST_F(DiskLoad, ChsValuesAreTrustedOnlyWhenTheyMatch) {
  auto mem = std::make_shared<bio::CMemoryDisk>(100 * kCyl);
  const auto s0 = Mbr({
      // Whole cylinders of the 255/63 geometry: CHS and LBA agree.
      {0x83, kCyl, 2 * kCyl, 1, 0, 1, 2, 254, 63},
      // CHS written for a 16-head geometry: the LBA values are taken.
      {0x83, 3 * kCyl, kCyl, 3 * 255 / 16, 0, 1, 10, 15, 63},
      // Type 0x0C is always taken by its LBA values.
      {0x0C, 10 * kCyl, kCyl, 10, 0, 1, 10, 254, 63},
  });
  mem->Poke(0, s0.data(), s0.size());
  ASSERT_EQ(Load(mem), zerr::kSuccess);
  std::vector<CPartitionBase*> v;
  for (CPartitionBase* p = disk_->GetNextVolumePartition(nullptr); p; p = disk_->GetNextVolumePartition(p)) v.push_back(p);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_FALSE(v[0]->Entry().flags & kEntryLba);
  EXPECT_TRUE(v[1]->Entry().flags & kEntryLba);
  EXPECT_EQ(v[1]->GetFirstSector(), 3 * kCyl);
  EXPECT_EQ(v[1]->GetSectorCount(), kCyl);
  EXPECT_EQ(v[1]->Entry().startCylinder, 3) << "the entry's CHS follows the disk geometry";
  EXPECT_TRUE(v[2]->Entry().flags & kEntryLba);
}

TEST_F(DiskLoad, SecondExtendedRecordIsRefused) {
  auto mem = std::make_shared<bio::CMemoryDisk>(40 * kCyl);
  const auto s0 = Mbr({{0x05, kCyl, 5 * kCyl, 1, 0, 1, 5, 254, 63}, {0x0F, 10 * kCyl, 5 * kCyl, 10, 0, 1, 14, 254, 63}});
  mem->Poke(0, s0.data(), s0.size());
  EXPECT_EQ(Load(mem), merr::kSecondExtended);
}

TEST_F(DiskLoad, RemovableMediumWithoutTableIsOneVolume) {
  ZREQUIRE_TOOL("mkfs.fat");
  testrig::TempDir dir;
  const std::string vol = dir.File("fat.img");
  const std::uint64_t bytes = 16 * 1024 * 1024;
  ASSERT_TRUE(testrig::FormatFile(vol, bytes, testrig::Fs::kFat16, {"STICK"}));
  const std::string data = testrig::ReadFile(vol);
  auto mem = std::make_shared<bio::CMemoryDisk>(bytes / 512);
  mem->Poke(0, data.data(), data.size());
  mem->SetRemovable(true);
  ASSERT_EQ(Load(mem), zerr::kSuccess);
  EXPECT_TRUE(disk_->IsRemovable());
  EXPECT_TRUE(disk_->IsWholeDiskVolume());
  ASSERT_EQ(disk_->GetChildCount(), 1u);
  CPartitionBase* p = disk_->GetFirstPartition();
  EXPECT_EQ(p->GetTypeId(), 0x04);
  EXPECT_EQ(p->GetFirstSector(), 0u);
  EXPECT_EQ(p->GetLastSector(), disk_->GetLastSector());
  char label[12];
  ASSERT_EQ(p->GetLabel(label, sizeof label), zerr::kSuccess);
  EXPECT_STREQ(label, "STICK");
  std::uint8_t ops[8];
  ASSERT_EQ(p->GetAvailableOperations(ops), zerr::kSuccess);
  EXPECT_EQ(ops[0] & 0x08, 0x08);
}

TEST_F(DiskLoad, DisksBeyond32BitSectorsAreRefusedNotWrapped) {
  auto mem = std::make_shared<bio::CMemoryDisk>((std::uint64_t{1} << 32) + 4 * kCyl);
  const auto s0 = Mbr({{0x83, kCyl, kCyl, 1, 0, 1, 1, 254, 63}});
  mem->Poke(0, s0.data(), s0.size());
  EXPECT_EQ(Load(mem), merr::kSectorBeyond32Bits) << "a 32-bit record field cannot hold its sectors";
}

}  // namespace
