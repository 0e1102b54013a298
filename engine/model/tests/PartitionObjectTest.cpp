// Partition objects on small in-memory disks: type ids, flags, free space,
// bounds and the probe's refusal of damaged volumes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsProbe.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"

namespace {

using testrig::kCyl;

void PutRecord(std::vector<std::uint8_t>& s0, int slot, std::uint8_t type, std::uint32_t first, std::uint32_t count,
               bool active = false) {
  std::uint8_t* r = &s0[446 + 16 * slot];
  r[0] = active ? 0x80 : 0;
  r[4] = type;
  zbits::PutLE32(r + 8, first);
  zbits::PutLE32(r + 12, count);
}

// One in-memory disk served as drive 0x80 for the test's duration.
class MemoryDiskTest : public ::testing::Test {
 protected:
  void Start(std::uint64_t sectors, const std::vector<std::uint8_t>& sector0) {
    mem_ = std::make_shared<bio::CMemoryDisk>(sectors);
    mem_->Poke(0, sector0.data(), sector0.size());
    src_.Add("mem:0", mem_);
    bio::SetDiskSource(&src_);
    InitBlockDevices(127);
    disk_ = new CHardDisk();
    ASSERT_EQ(disk_->InitFromDrive(&pc_, 0), zerr::kSuccess);
    ASSERT_EQ(pc_.AdoptDisk(disk_), zerr::kSuccess);
  }
  void TearDown() override {
    pc_.DeleteAllChildren();
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
  }
  std::vector<CPartitionBase*> Children() {
    std::vector<CPartitionBase*> out;
    for (CPartitionBase* p = disk_->GetFirstPartition(); p; p = disk_->GetNextPartition(p)) out.push_back(p);
    return out;
  }

  std::shared_ptr<bio::CMemoryDisk> mem_;
  bio::CTestDiskSource src_;
  CPc pc_;
  CHardDisk* disk_ = nullptr;
};

TEST_F(MemoryDiskTest, SectorZeroWithoutSignatureIsOneFreeSpace) {
  Start(20 * kCyl, std::vector<std::uint8_t>(512, 0));
  auto c = Children();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0]->IsFreeSpace());
  EXPECT_EQ(c[0]->GetFirstSector(), 1u);
  EXPECT_EQ((c[0]->GetLastSector() + 1) % kCyl, 0u) << "the end is a cylinder end";
  EXPECT_TRUE(c[0]->IsReadable());
}

TEST_F(MemoryDiskTest, OverlapsAreLockedAndSmallGapsAreNoFreeSpace) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  PutRecord(s0, 0, 0x83, 63, 2 * kCyl - 63);
  PutRecord(s0, 1, 0x83, 2 * kCyl + 100, kCyl);       // a gap of 100 sectors before it
  PutRecord(s0, 2, 0x07, 3 * kCyl + 100 - 10, kCyl);  // overlaps the one before
  Start(10 * kCyl, s0);
  auto c = Children();
  ASSERT_EQ(c.size(), 4u) << "three partitions and the trailing free space";
  EXPECT_FALSE(c[0]->IsLocked());
  EXPECT_TRUE(c[1]->IsLocked());
  EXPECT_TRUE(c[2]->IsLocked());
  EXPECT_TRUE(c[3]->IsFreeSpace());
  EXPECT_EQ(c[1]->SetActive(true), merr::kLockedEntry);
  const std::uint8_t before = c[1]->GetTypeId();
  EXPECT_EQ(c[1]->Hide(), zerr::kSuccess);
  EXPECT_EQ(c[1]->GetTypeId(), before) << "a locked entry keeps its type";
  PartitionRecord r{};
  ASSERT_EQ(c[1]->GetPartitionRecord(&r), zerr::kSuccess);
  EXPECT_EQ(r.availability, 0x81u);
  EXPECT_EQ(r.sizeOptions, 0u);
  std::uint8_t ops[8];
  ASSERT_EQ(c[1]->GetAvailableOperations(ops), zerr::kSuccess);
  const std::uint8_t lockedOps[8] = {0x08, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(std::memcmp(ops, lockedOps, 8), 0) << "a locked partition offers exactly B0.3 and B4.0";
  ASSERT_EQ(c[0]->GetAvailableOperations(ops), zerr::kSuccess);
  EXPECT_TRUE(ops[0] & 0x04) << "an ordinary partition";
  EXPECT_FALSE(ops[2] & 0x08) << "nothing to check on an unformatted partition";
  ASSERT_EQ(c[3]->GetAvailableOperations(ops), zerr::kSuccess);
  EXPECT_TRUE(ops[0] & 0x01) << "free space with a free table slot takes a partition";
  EXPECT_TRUE(ops[0] & 0x02) << "and an extended one, since the disk has none";
  EXPECT_FALSE(c[0]->IsFormatted()) << "nothing was formatted";
  EXPECT_EQ(c[0]->GetFsObject()->Record().usedSectors, 0xFFFFFFFFu) << "a failed probe";
  EXPECT_FALSE(c[0]->IsReadable());
  EXPECT_TRUE(c[0]->UsesRestartProtection()) << "basic disks keep restart data too";
}

TEST_F(MemoryDiskTest, TypeIdChoiceAndFlags) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  PutRecord(s0, 0, 0x06, kCyl, 0xFFFF, true);
  PutRecord(s0, 1, 0x06, 10 * kCyl, 0x10000);
  PutRecord(s0, 2, 0x06, 1100 * kCyl, 0x10000);  // starts beyond cylinder 1024
  Start(1200 * kCyl, s0);
  auto c = Children();
  std::vector<CPartitionBase*> parts;
  for (auto* p : c)
    if (!p->IsFreeSpace()) parts.push_back(p);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0]->IsActive());
  EXPECT_EQ(parts[0]->ChooseTypeId(0x06), 0x04) << "exactly 0xFFFF sectors";
  EXPECT_EQ(parts[1]->ChooseTypeId(0x04), 0x06);
  EXPECT_EQ(parts[2]->ChooseTypeId(0x04), 0x0E) << "a primary at cylinder 1024 or beyond";
  EXPECT_EQ(parts[0]->ChooseTypeId(0x42), 0x04);
  EXPECT_EQ(parts[0]->GetTypeIdForFsKind(kFsExt3), 0x83);
  EXPECT_EQ(parts[0]->GetTypeIdForFsKind(kFsSwap0), 0x82);
  std::uint32_t start = 0, length = 0;
  ASSERT_EQ(disk_->GetActiveMbrRange(&start, &length), zerr::kSuccess);
  EXPECT_EQ(start, kCyl);
  EXPECT_EQ(length, 0xFFFFu);
  EXPECT_TRUE(disk_->HasActivePartition());
  EXPECT_EQ(disk_->GetPartitionByDriveLetter('?'), nullptr);
  EXPECT_EQ(parts[0]->SetDriveLetter(0), 256);
  EXPECT_EQ(parts[0]->SetDriveLetter(27), 256);
  EXPECT_EQ(parts[0]->SetDriveLetter(3), 3);
  EXPECT_EQ(parts[0]->GetDriveNumber(), 3);
  EXPECT_EQ(disk_->GetPartitionByDriveLetter('c'), parts[0]) << "letters match in either case";
  EXPECT_EQ(parts[0]->SetActive(false), zerr::kSuccess);
  EXPECT_FALSE(parts[0]->IsActive());
  EXPECT_EQ(parts[1]->Hide(), zerr::kSuccess);
  EXPECT_EQ(parts[1]->GetTypeId(), 0x16);
  EXPECT_TRUE(parts[1]->IsHidden());
  PartitionInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(parts[1]->GetPartitionInfo(&info), zerr::kSuccess);
  EXPECT_EQ(info.typeId, 0x06) << "records carry the unhidden form";
  EXPECT_EQ(info.shownTypeId, 0x16);
  EXPECT_TRUE(info.stateFlags & kStateHidden);
  EXPECT_EQ(info.lastChs.cylinder, (10 * kCyl + 0x10000 - 1) / kCyl);

  // A table entry beyond cylinder 1024 carries the one CHS marker.
  MbrTableRecord rec{};
  parts[2]->BuildTableEntry(&rec, 0x0E, false, parts[2]->GetFirstSector(), parts[2]->GetFirstSector(), 0x10000);
  EXPECT_EQ(rec.startChs[0], 254);
  EXPECT_EQ(rec.startChs[1], 0xFF);
  EXPECT_EQ(rec.startChs[2], 0xFF);
  EXPECT_EQ(rec.sectorCount, 0x10000u);
}

TEST_F(MemoryDiskTest, BoundsMovesAndNeighbours) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  PutRecord(s0, 0, 0x83, kCyl, 2 * kCyl);
  PutRecord(s0, 1, 0x83, 6 * kCyl, 2 * kCyl);
  Start(12 * kCyl, s0);
  auto c = Children();
  // The track-0 gap is less than a cylinder: part, free, part, free.
  ASSERT_EQ(c.size(), 4u);
  auto* first = static_cast<CPartition*>(c[0]);
  CPartitionBase* second = c[2];
  EXPECT_EQ(GetNextAllocatedPartition(first), second);
  EXPECT_EQ(GetPrevAllocatedPartition(second), first);
  EXPECT_EQ(first->GetPartitionNumber(), 0);

  PartitionRecord r{};
  ASSERT_EQ(first->GetPartitionRecord(&r), zerr::kSuccess);
  EXPECT_EQ(r.maxSectorCount, 6 * kCyl) << "from the disk start up to the end of the free space after it";

  // Growing stops before the next partition.
  std::uint32_t size = 10 * kCyl;
  ASSERT_EQ(first->ResizeEntry(&size, false), zerr::kSuccess);
  EXPECT_EQ(first->GetLastSector(), 6 * kCyl - 1);
  EXPECT_EQ(size, 5 * kCyl);
  c = Children();
  EXPECT_EQ(c.size(), 3u) << "the free space between them is gone";

  std::uint32_t start = first->GetFirstSector();
  ASSERT_EQ(first->MoveTo(&start), zerr::kSuccess);
  EXPECT_EQ(start, kCyl) << "moving to the current start changes nothing";
  EXPECT_EQ(first->SetBounds(kCyl, 2 * kCyl - 1, 0), zerr::kSuccess);
  EXPECT_EQ(first->GetSectorCount(), kCyl);
  EXPECT_EQ(first->Entry().endHead, 254);
  EXPECT_EQ(first->Entry().endSector, 63);
  EXPECT_EQ(first->SetBounds(10, 5, 0), zerr::kBadParameter);
  EXPECT_EQ(first->SetBounds(kCyl, 7 * kCyl, 0), merr::kBadPartitionOrder) << "into the next partition";
  EXPECT_EQ(second->SetBounds(6 * kCyl, 20 * kCyl, 0), merr::kBadPartitionOrder) << "past the disk";
  EXPECT_EQ(first->GetSectorCount(), kCyl) << "a refused change leaves the bounds";
}

// The move record's packing requests name no place: the partition goes to
// the start of its room (1 MiB aligned where it fits) or closes up to its
// neighbour at the end, with the length asked.
TEST_F(MemoryDiskTest, PackingRequestsCloseUpToTheNeighbours) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  PutRecord(s0, 0, 0x83, kCyl, 2 * kCyl);
  PutRecord(s0, 1, 0x83, 6 * kCyl, 2 * kCyl);
  Start(12 * kCyl, s0);
  auto c = Children();
  ASSERT_EQ(c.size(), 4u);
  CPartitionBase* first = c[0];
  CPartitionBase* second = c[2];
  const auto pack = [this](CPartitionBase* p, std::uint8_t options, std::uint64_t length) {
    MovePartitionParams m{};
    m.options = options;
    m.newLength = length;
    m.partition = p->GetHandle();
    return disk_->MoveResizePartition(&m);
  };
  ASSERT_EQ(pack(second, 0x50, 2 * kCyl), zerr::kSuccess);
  EXPECT_EQ(second->GetFirstSector(), 24u * 2048) << "the first 1 MiB boundary behind the first partition";
  EXPECT_EQ(second->GetSectorCount(), 2 * kCyl);
  ASSERT_EQ(pack(first, 0x48, 2 * kCyl), zerr::kSuccess);
  EXPECT_EQ(first->GetLastSector(), second->GetFirstSector() - 1) << "closed up to the second";
  EXPECT_EQ(first->GetSectorCount(), 2 * kCyl);
  EXPECT_EQ(pack(first, 0x18, 2 * kCyl), zerr::kBadParameter) << "both directions at once";
  EXPECT_EQ(pack(second, 0x50, 12 * kCyl), merr::kBadPartitionOrder) << "longer than its room";
  EXPECT_EQ(second->GetFirstSector(), 24u * 2048) << "a refused request moves nothing";
}

std::uint32_t Refuse(std::uint32_t, std::uint32_t) { return 0; }

TEST_F(MemoryDiskTest, RefusedDeletionChangesNothing) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  PutRecord(s0, 0, 0x83, kCyl, kCyl, true);
  Start(4 * kCyl, s0);
  SetCritAnsHook(Refuse);
  EXPECT_EQ(disk_->DeletePartition(disk_->GetFirstPartition(), 1), zerr::kAborted);
  SetCritAnsHook(nullptr);
  EXPECT_FALSE(disk_->GetFirstPartition()->IsFreeSpace());
  EXPECT_EQ(disk_->DeletePartition(disk_->GetFirstPartition(), 1), zerr::kSuccess);
  ASSERT_EQ(disk_->GetChildCount(), 1u);
  EXPECT_TRUE(disk_->GetFirstPartition()->IsFreeSpace());
}

TEST_F(MemoryDiskTest, ALogicalWithoutRoomForItsRecordWritesNothing) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  PutRecord(s0, 0, 0x05, 2 * kCyl, 4 * kCyl);
  Start(8 * kCyl, s0);
  CExtendedPartition* ext = disk_->GetExtendedPartition();
  ASSERT_NE(ext, nullptr);
  // Placed exactly at the extended partition's first sector, where its record must go.
  CPartitionBase* p = nullptr;
  ASSERT_EQ(disk_->CreatePartitionAt(0x83, ext->GetFirstSector(), kCyl, &p, 0), zerr::kSuccess);
  std::vector<std::uint8_t> before(3 * 512);
  mem_->Peek(0, before.data(), 512);
  mem_->Peek(std::uint64_t{2} * kCyl * 512, before.data() + 512, 512);
  {
    CRealModeScope real;
    EXPECT_EQ(disk_->WriteLayout(), merr::kBadPartitionOrder);
  }
  std::vector<std::uint8_t> after(3 * 512);
  mem_->Peek(0, after.data(), 512);
  mem_->Peek(std::uint64_t{2} * kCyl * 512, after.data() + 512, 512);
  EXPECT_EQ(before, after) << "neither sector 0 nor the chain was written";
}

TEST(DiskAlignment, AlignPositionByTheSettings) {
  struct Row {
    bool cylinders;
    std::uint32_t gap, position, limit, mode, expected;
  };
  const Row rows[] = {
      {true, 0, 2 * kCyl, 10 * kCyl, 0, 2 * kCyl},       // already a cylinder start
      {true, 0, 2 * kCyl + 5, 10 * kCyl, 0, 3 * kCyl},   // the next cylinder start
      {true, 0, 9 * kCyl + 5, 10 * kCyl, 0, 9 * kCyl + 5},  // the next start is at the limit
      {true, 0, kCyl, 10 * kCyl + 7, 2, 10 * kCyl},      // an end: cylinder start of limit - 1
      {false, 2048, 100, 10000, 0, 2148},
      {false, 2048, 100, 10000, 2, 10000 - 2048},
      {false, 0, 100, 10000, 2, 9999},
      {false, 0, 10000, 10000, 0, 0},                     // at the limit: nothing
  };
  for (const Row& r : rows) {
    ModelSettings().cylinderAlignment = r.cylinders;
    ModelSettings().alignmentGap = r.gap;
    CHardDisk disk;
    DiskInfo info{};
    info.heads = 255;
    info.sectorsPerTrack = 63;
    info.sectorsPerCylinder = kCyl;
    info.cylinders = 20;
    info.chsTotal = 20 * kCyl;
    CPc pc;
    ASSERT_EQ(disk.InitFromDiskInfo(&pc, &info), zerr::kSuccess);
    EXPECT_EQ(disk.AlignPosition(r.position, r.limit, r.mode), r.expected) << r.position << " " << r.mode;
    disk.SetAlignMode(1);
    if (r.position < r.limit) {
      EXPECT_EQ(disk.AlignPosition(r.position, r.limit, 0), r.position);
    }
  }
  ModelSettings().cylinderAlignment = false;
  ModelSettings().alignmentGap = 0;
}

TEST_F(MemoryDiskTest, FullTableOffersNoPrimaryInFreeSpace) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  for (int i = 0; i < 4; ++i) PutRecord(s0, i, 0x83, (1 + 2 * i) * kCyl, kCyl);
  Start(12 * kCyl, s0);
  CPartitionBase* tail = static_cast<CPartitionBase*>(disk_->GetLastChild());
  ASSERT_TRUE(tail->IsFreeSpace());
  std::uint8_t ops[8];
  ASSERT_EQ(tail->GetAvailableOperations(ops), zerr::kSuccess);
  EXPECT_FALSE(ops[0] & 0x01);
  EXPECT_FALSE(ops[1] & 0x40);
  EXPECT_FALSE(ops[5] & 0x04);
  EXPECT_EQ(disk_->CreatePartition(0x83, 10 * kCyl, kCyl, nullptr, 0, 0), merr::kNoFreePrimarySlot);
}

TEST_F(MemoryDiskTest, UnmountScopesNest) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  PutRecord(s0, 0, 0x83, kCyl, kCyl);
  Start(4 * kCyl, s0);
  CPartitionBase* p = disk_->GetFirstPartition();
  EXPECT_EQ(p->Unmount(0), zerr::kSuccess);
  EXPECT_FALSE(p->IsUnmounted()) << "outside the unmount-lock scope nothing happens";
  EnterUnmountLock();
  EXPECT_EQ(p->Remount(), zerr::kSuccess);
  EXPECT_FALSE(p->IsUnmounted()) << "a remount without an unmount changes nothing";
  EXPECT_EQ(p->Unmount(0), zerr::kSuccess);
  EXPECT_TRUE(p->IsUnmounted());
  EXPECT_FALSE(p->IsInUse(8)) << "an unmounted image partition is not in use";
  EXPECT_EQ(p->Remount(), zerr::kSuccess);
  EXPECT_FALSE(p->IsUnmounted());
  ASSERT_EQ(disk_->UnmountPartitions(2), zerr::kSuccess);
  EXPECT_TRUE(disk_->IsUnmounted());
  EXPECT_TRUE(p->IsUnmounted());
  EXPECT_EQ(disk_->UnmountPartitions(2), zerr::kSuccess) << "already unmounted: nothing more";
  EXPECT_EQ(disk_->RemountPartitions(), zerr::kSuccess);
  EXPECT_FALSE(disk_->IsUnmounted());
  EXPECT_FALSE(p->IsUnmounted());
  LeaveUnmountLock();

  std::uint8_t request[200] = {};
  std::memcpy(request + 175, "/mnt/x", 7);
  EXPECT_EQ(p->MountAtPath(request, 100), zerr::kBadParameter) << "a record shorter than a mount request";
  EXPECT_EQ(p->MountAtPath(request, sizeof request), zerr::kSuccess) << "nothing happens outside real mode";
  EXPECT_FALSE(p->HasMountEntry());
}

// Contents no probe reads (a volume whose header is lost, a file system the
// engine has no engine for) keep every sector: a shrink is refused with the
// reason while planned and when carried out, and writes nothing; a move of
// the whole partition takes them along; once every sector is zero the
// partition is known to be empty and shrinks.
TEST_F(MemoryDiskTest, ContentsNoProbeReadsAreCutOnlyWhenEmpty) {
  std::vector<std::uint8_t> s0(512, 0);
  s0[510] = 0x55;
  s0[511] = 0xAA;
  PutRecord(s0, 0, 0x83, kCyl, 4 * kCyl);
  Start(12 * kCyl, s0);
  std::vector<std::uint8_t> data(64 * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Far from the partition's start, where a cut would take it.
  mem_->Poke((kCyl + 3 * kCyl + 100) * std::uint64_t{512}, data.data(), data.size());
  CPartitionBase* p = disk_->GetFirstPartition();
  while (p && p->IsFreeSpace()) p = disk_->GetNextPartition(p);
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(p->IsFormatted());
  const auto image = [this] {
    std::vector<std::uint8_t> all(12 * kCyl * 512);
    mem_->Peek(0, all.data(), all.size());
    return all;
  };
  const std::vector<std::uint8_t> before = image();
  for (bool realMode : {false, true}) {
    SCOPED_TRACE(realMode ? "real mode" : "virtual mode");
    std::unique_ptr<CRealModeScope> real;
    if (realMode) real = std::make_unique<CRealModeScope>();
    EXPECT_EQ(disk_->MoveResizePartition(p, kCyl, 2 * kCyl), merr::kUnreadableContents);
    EXPECT_EQ(disk_->MoveResizePartition(p, 2 * kCyl, 2 * kCyl), merr::kUnreadableContents) << "moved and shrunk";
    EXPECT_EQ(p->GetSectorCount(), 4 * kCyl);
    EXPECT_EQ(image(), before);
  }
  std::vector<std::uint8_t> zeros(data.size(), 0);
  mem_->Poke((kCyl + 3 * kCyl + 100) * std::uint64_t{512}, zeros.data(), zeros.size());
  CRealModeScope real;
  ASSERT_EQ(disk_->MoveResizePartition(p, kCyl, 2 * kCyl), zerr::kSuccess);
  EXPECT_EQ(p->GetSectorCount(), 2 * kCyl);
  std::vector<std::uint8_t> sector0(512);
  mem_->Peek(0, sector0.data(), sector0.size());
  EXPECT_EQ(zbits::GetLE32(sector0.data() + 446 + 12), 2 * kCyl) << "the table names the new size";
}

TEST(PartitionObject, ExtentsBeyond32BitSectorsAreRefused) {
  CPc pc;
  auto* disk = new CHardDisk();
  DiskInfo info{};
  info.heads = 255;
  info.sectorsPerTrack = 63;
  info.sectorsPerCylinder = 255 * 63;
  info.cylinders = 1000;
  info.chsTotal = 1000 * 16065;
  info.flags2 = kDiskVirtual;
  ASSERT_EQ(disk->InitFromDiskInfo(&pc, &info), zerr::kSuccess);
  ASSERT_EQ(pc.AdoptDisk(disk), zerr::kSuccess);
  CPartition p;
  LibraryExtent e{};
  e.typeId = 0x07;
  e.startingOffset = (std::uint64_t{1} << 32) * 512;
  e.length = 1 << 20;
  EXPECT_EQ(p.InitFromExtent(disk, nullptr, &e), merr::kSectorBeyond32Bits);
  e.startingOffset = 2048 * 512;
  ASSERT_EQ(p.InitFromExtent(disk, nullptr, &e), zerr::kSuccess);
  EXPECT_EQ(p.GetFirstSector(), 2048u);
  EXPECT_EQ(p.GetLastSector(), 2048u + 2048 - 1);
  EXPECT_EQ(p.InitFromExtent(nullptr, nullptr, &e), merr::kInvalidDrive);
  std::uint8_t buf[512];
  std::memset(buf, 0xAB, sizeof buf);
  EXPECT_EQ(disk->ReadSectors(0, 1, buf), zerr::kSuccess);
  EXPECT_EQ(buf[100], 0) << "a virtual disk reads zeros";
}

// ---- the probe on damaged volumes --------------------------------------------------

class CImage {
 public:
  explicit CImage(std::uint32_t sectors) : m_bytes(std::size_t{sectors} * 512, 0) {}
  FsSectorReader Reader() {
    return [this](std::uint64_t s, std::uint32_t n, void* b) -> EngineError {
      if ((s + n) * 512 > m_bytes.size()) return 128;
      std::memcpy(b, &m_bytes[s * 512], std::size_t{n} * 512);
      return 0;
    };
  }
  std::uint8_t* At(std::size_t offset) { return &m_bytes[offset]; }
  std::uint32_t Sectors() const { return static_cast<std::uint32_t>(m_bytes.size() / 512); }

 private:
  std::vector<std::uint8_t> m_bytes;
};

void MakeFat16Boot(std::uint8_t* bs, std::uint32_t total, std::uint16_t fatSize) {
  bs[0] = 0xEB;
  bs[11] = 0x00;
  bs[12] = 0x02;
  bs[13] = 4;
  bs[14] = 1;
  bs[16] = 2;
  bs[17] = 0x00;
  bs[18] = 0x02;  // 512 root entries
  zbits::PutLE32(bs + 32, total);
  bs[22] = static_cast<std::uint8_t>(fatSize);
  bs[23] = static_cast<std::uint8_t>(fatSize >> 8);
  bs[38] = 0x29;
  std::memcpy(bs + 43, "HELLO      ", 11);
  bs[510] = 0x55;
  bs[511] = 0xAA;
}

TEST(FsProbe, FatCountsUsedClustersAndRefusesImpossibleLayouts) {
  CImage img(70000);
  MakeFat16Boot(img.At(0), 70000, 80);
  // Clusters 2 and 3 in use.
  zbits::PutLE32(img.At(512 + 4), 0xFFFFFFFF);
  PartitionRecord r{};
  r.sectorCount = img.Sectors();
  ASSERT_EQ(ProbeFileSystem(img.Reader(), &r), kProbeOk);
  EXPECT_EQ(r.fsKind, kFsFat16);
  EXPECT_EQ(std::string(r.label), "HELLO");
  EXPECT_EQ(r.rootEntries, 512u);
  EXPECT_EQ(r.usedSectors, 1u + 160 + 32 + 2 * 4);

  // A FAT too small for its clusters, and a volume larger than its partition.
  MakeFat16Boot(img.At(0), 70000, 10);
  PartitionRecord bad{};
  bad.sectorCount = img.Sectors();
  EXPECT_EQ(ProbeFileSystem(img.Reader(), &bad), kProbeUnknown);
  MakeFat16Boot(img.At(0), 80000, 80);
  EXPECT_EQ(ProbeFileSystem(img.Reader(), &bad), kProbeUnknown);
  EXPECT_EQ(bad.fsKind, 0) << "a refused probe leaves the record alone";
}

TEST(FsProbe, NtfsWithDamagedBitmapRunCountsTheWholeVolume) {
  CImage img(8192);
  std::uint8_t* bs = img.At(0);
  std::memcpy(bs + 3, "NTFS    ", 8);
  bs[11] = 0;
  bs[12] = 2;
  bs[13] = 8;
  zbits::PutLE32(bs + 40, 8000);
  zbits::PutLE32(bs + 48, 4);  // MFT at cluster 4
  bs[64] = static_cast<std::uint8_t>(-10);  // 1024-byte records
  std::memcpy(bs + 72, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  // Record 6 ($Bitmap) with a non-resident data run far beyond the volume.
  std::uint8_t* rec = img.At(4 * 8 * 512 + 6 * 1024);
  std::memcpy(rec, "FILE", 4);
  rec[4] = 48;  // update sequence at 48, 3 entries
  rec[6] = 3;
  rec[20] = 56;  // first attribute
  rec[510] = rec[1022] = 0;
  std::uint8_t* a = rec + 56;
  zbits::PutLE32(a, 0x80);
  zbits::PutLE32(a + 4, 80);
  a[8] = 1;  // non-resident
  a[32] = 64;
  std::uint8_t* run = a + 64;
  run[0] = 0x41;  // 1 length byte, 4 offset bytes
  run[1] = 1;
  zbits::PutLE32(run + 2, 0x7FFFFFF0);
  zbits::PutLE32(a + 80, 0xFFFFFFFF);
  PartitionRecord r{};
  r.sectorCount = img.Sectors();
  ASSERT_EQ(ProbeFileSystem(img.Reader(), &r), kProbeOk);
  EXPECT_EQ(r.fsKind, kFsNtfs);
  EXPECT_EQ(r.usedSectors, 8000u) << "an unusable bitmap leaves no room to shrink";
  std::uint8_t serial[8];
  SerialFromBootSector(bs, kFsNtfs, serial);
  EXPECT_EQ(serial[0], 0x11);
  EXPECT_EQ(serial[7], 0x88);
}

}  // namespace
