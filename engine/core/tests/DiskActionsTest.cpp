// Computer, disk and handle actions over image disks made by sfdisk and the
// formatters, checked with the real tools.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "common/HandleTable.h"
#include "engine/core/ActCodeTable.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/core/Dispatch.h"
#include "engine/core/Step.h"
#include "engine/core/tests/DiskCopySources.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/core/tests/ScopedCritAns.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VObject.h"

namespace {

using testrig::kMiB;

struct DiskImage {
  std::uint64_t bytes;
  std::string layout;  // sfdisk script, "" for a blank image
};

class DiskActionsTest : public EngineTest {
 protected:
  // Like StartEngine, with images of their own sizes; `prepare` fills them
  // (file systems) before the engine reads them.
  template <typename Prepare>
  void StartImages(const std::vector<DiskImage>& disks, Prepare prepare) {
    std::vector<std::string> images;
    for (std::size_t i = 0; i < disks.size(); ++i) {
      const std::string image = m_dir.File("disk" + std::to_string(i) + ".img");
      testrig::MakeImage(image, disks[i].bytes);
      if (!disks[i].layout.empty()) {
        ASSERT_TRUE(testrig::Sfdisk(image, disks[i].layout));
      }
      images.push_back(image);
    }
    // The preparation finds the images where the tests do.
    m_images = images;
    prepare();
    m_images.clear();
    StartOnImages(images);
  }
  void StartImages(const std::vector<DiskImage>& disks) {
    StartImages(disks, [] {});
  }

  std::uint32_t Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  std::uint32_t DiskHandle(std::uint32_t step, std::uint32_t index) { return HandleOf(step, 8, index, 0, 0); }
  // The first volume of a disk (action 527).
  std::uint32_t FirstVolume(std::uint32_t step, std::uint32_t disk) {
    NeighbourQuery q{};
    q.disk = disk;
    q.flags = kNbNext | kNbSkipFree | kNbOnDiskOrder;
    if (stubAct(step, 527, &q, sizeof q) != 0) return 0;
    return q.result;
  }
  // A partition by its start sector (action 135).
  std::uint32_t PartitionAt(std::uint32_t step, std::uint32_t disk, std::uint32_t start) {
    PartitionHandleQuery q{};
    q.disk = disk;
    q.startSector = start;
    if (stubAct(step, 135, &q, sizeof q) != 0) return 0;
    return q.result;
  }
};

constexpr const char* kWithExtended =
    "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=40960, type=5\n"
    "start=24576, size=10240, type=83\nstart=36864, size=10240, type=83\n";

// ---- the computer and its disks -----------------------------------------------------

TEST_F(DiskActionsTest, ComputerAndDiskRecordsMatchTheImages) {
  StartImages({{64 * kMiB, kTwoPrimaries}, {40 * kMiB, "label: dos\n"}, {48 * kMiB, ""}}, [this] {
    ASSERT_TRUE(testrig::Sgdisk(m_images[2], {"-o", "-n", "1:2048:+8M", "-t", "1:8300"}));
  });
  PcRecord pc;
  std::memset(&pc, 0xAB, sizeof pc);
  ASSERT_EQ(stubAct(0, 128, &pc, sizeof pc), 0u);
  ASSERT_EQ(pc.diskCount, 3);
  EXPECT_EQ(pc.reserved13, 0u);
  EXPECT_EQ(pc.disks[3], 0u);
  const std::uint64_t sizes[3] = {64 * kMiB / 512, 40 * kMiB / 512, 48 * kMiB / 512};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pc.disks[i], DiskHandle(0, i));
    DiskRecord d;
    std::memset(&d, 0xCD, sizeof d);
    d.sourceDisk = pc.disks[i];
    ASSERT_EQ(stubAct(0, 129, &d, sizeof d), 0u);
    EXPECT_EQ(d.biosNumber, 128 + i);
    EXPECT_EQ(d.options[0] & 0x01, 0x01);
    EXPECT_EQ(d.heads, 255u);
    EXPECT_EQ(d.sectorsPerTrack, 63u);
    EXPECT_EQ(d.sectorsPerCylinder, 255u * 63u);
    // The image's whole cylinders.
    EXPECT_EQ(d.cylinders, sizes[i] / 16065);
    EXPECT_EQ(d.sectorCount, d.cylinders * 16065u);
    EXPECT_EQ(d.marker49, 255);
    EXPECT_EQ(d.info.kind, 8u);
    EXPECT_EQ(d.info.diskIndex, i);
    EXPECT_EQ(d.sourceDisk, pc.disks[i]);
    EXPECT_EQ(d.reserved1, 0);
    EXPECT_EQ(d.targetDisk, 0u);
  }
  // A handle that names no disk: refused, record unchanged.
  DiskRecord bad;
  std::memset(&bad, 0x11, sizeof bad);
  bad.sourceDisk = PartitionAt(0, pc.disks[0], 2048);
  const DiskRecord before = bad;
  EXPECT_EQ(stubAct(0, 129, &bad, sizeof bad), 65553u);
  EXPECT_EQ(std::memcmp(&bad, &before, sizeof bad), 0);
  // 131-134 never had a handler.
  std::uint8_t rec[16] = {};
  for (std::int32_t code : {131, 132, 133, 134}) EXPECT_EQ(stubAct(0, code, rec, sizeof rec), 65683u) << code;
}

TEST_F(DiskActionsTest, DiskInfoAndPartitionRecordByHandleOrId) {
  StartImages({{64 * kMiB, kTwoPrimaries}});
  const std::uint32_t disk = DiskHandle(0, 0);
  std::vector<std::uint8_t> info(462, 0);
  std::uint8_t id[160] = {};
  zbits::PutLE32(id + 156, disk);
  ASSERT_EQ(stubAct(0, 313, id, sizeof id), 0u);
  std::memcpy(info.data() + 12, id, 156);  // by id alone
  ASSERT_EQ(stubAct(0, 49, info.data(), 462), 0u);
  EXPECT_EQ(zbits::GetLE32(info.data() + 324), 0u);    // disk index
  EXPECT_EQ(zbits::GetLE32(info.data() + 328), 128u);  // BIOS number
  std::vector<std::uint8_t> none(462, 0);
  EXPECT_EQ(stubAct(0, 49, none.data(), 462), 65553u);

  std::vector<std::uint8_t> pr(457, 0);
  zbits::PutLE32(pr.data() + 453, PartitionAt(0, disk, 22528));
  ASSERT_EQ(stubAct(0, 130, pr.data(), 457), 0u);
  EXPECT_EQ(zbits::GetLE32(pr.data() + 16), 22528u);
  EXPECT_EQ(zbits::GetLE32(pr.data() + 20), 40960u);
  zbits::PutLE32(pr.data() + 453, disk);
  EXPECT_EQ(stubAct(0, 130, pr.data(), 457), 65556u);
}

TEST_F(DiskActionsTest, PartitionHandleQueryRules) {
  StartImages({{64 * kMiB, kTwoPrimaries}, {64 * kMiB, kWithExtended}});
  const std::uint32_t plain = DiskHandle(0, 0), ext = DiskHandle(0, 1);
  struct Case {
    const char* name;
    std::uint32_t disk;
    PartitionHandleQuery q;
    std::uint32_t result;
    std::uint32_t foundStart;  // 0: nothing found
    std::uint32_t number;      // expected position word after the call
  };
  auto query = [](std::uint32_t byPos, std::uint32_t pos, std::uint32_t start, std::uint32_t sector,
                  std::uint8_t flags) {
    PartitionHandleQuery q{};
    q.byPosition = byPos;
    q.position = pos;
    q.startSector = start;
    q.sector = sector;
    q.flags = flags;
    q.result = 0xDEAD;
    return q;
  };
  const Case cases[] = {
      {"by start", plain, query(0, 7, 22528, 0, 0), 0, 22528, 1},
      {"by start, none there", plain, query(0, 7, 4000, 0, 0), 65556, 0, 7},
      {"by sector inside", plain, query(0, 7, 0, 30000, 0), 0, 22528, 1},
      {"by position", plain, query(1, 1, 0, 0, 0), 0, 22528, 1},
      {"nothing asked, no extended", plain, query(0, 0, 0, 0, 0), 65556, 0, 0},
      {"logical by position", ext, query(0, 1, 0, 0, 0), 0, 36864, 1},
      {"logical by sector", ext, query(0, 0, 0, 40000, 0), 0, 36864, 1},
      {"start 0 by flag", plain, query(0, 3, 0, 0, kPhqByStart), 65556, 0, 3},
  };
  for (const Case& c : cases) {
    PartitionHandleQuery q = c.q;
    q.disk = c.disk;
    EXPECT_EQ(stubAct(0, 135, &q, sizeof q), c.result) << c.name;
    if (c.foundStart) {
      CPartitionBase* p = static_cast<CPartitionBase*>(ResolveVObject(q.result));
      ASSERT_TRUE(IsPartitionObject(p)) << c.name;
      EXPECT_EQ(p->GetFirstSector(), c.foundStart) << c.name;
    } else {
      EXPECT_EQ(q.result, 0u) << c.name;
    }
    EXPECT_EQ(q.position, c.number) << c.name;
  }
  // A disk handle that is no disk: nothing is searched, the result cleared.
  PartitionHandleQuery q = query(0, 0, 2048, 0, 0);
  q.disk = PartitionAt(0, plain, 2048);
  EXPECT_EQ(stubAct(0, 135, &q, sizeof q), 65556u);
  EXPECT_EQ(q.result, 0u);
}

TEST_F(DiskActionsTest, PartitionHandleBySectorAtTheDisksEnd) {
  StartImages({{64 * kMiB, kTwoPrimaries}});
  const std::uint32_t disk = DiskHandle(0, 0);
  CHardDisk* d = ResolveDisk(disk);
  // The free space behind the last partition reaches the last whole cylinder.
  PartitionHandleQuery q{};
  q.disk = disk;
  q.sector = d->GetCylinders() * 16065 - 1;
  ASSERT_EQ(stubAct(0, 135, &q, sizeof q), 0u);
  CPartitionBase* p = static_cast<CPartitionBase*>(ResolveVObject(q.result));
  ASSERT_TRUE(IsPartitionObject(p));
  EXPECT_TRUE(p->IsFreeSpace());
  // Past it (the image's partial cylinder) no object, nor at the next
  // cylinder boundary.
  q.sector = d->GetCylinders() * 16065 + 5;
  q.result = 0x77;
  EXPECT_EQ(stubAct(0, 135, &q, sizeof q), 65556u);
  EXPECT_EQ(q.result, 0u);
}

TEST_F(DiskActionsTest, AddressInfoConvertsBothWays) {
  StartImages({{64 * kMiB, kTwoPrimaries}});
  AddressInfo a{};
  a.disk = DiskHandle(0, 0);
  a.toChs = 1;
  a.lba = 16065;
  ASSERT_EQ(stubAct(0, 50, &a, sizeof a), 0u);
  EXPECT_EQ(a.cylinder, 1u);
  EXPECT_EQ(a.head, 0u);
  EXPECT_EQ(a.sector, 1u);
  a.toChs = 0;
  a.lba = 0;
  a.cylinder = 0x10002;  // read as 16 bits
  a.head = 3;
  a.sector = 5;
  ASSERT_EQ(stubAct(0, 50, &a, sizeof a), 0u);
  EXPECT_EQ(a.lba, 2u * 16065 + 3 * 63 + 4);
  AddressInfo none{};
  EXPECT_EQ(stubAct(0, 50, &none, sizeof none), 65553u);
}

// ---- primary slots and neighbours ---------------------------------------------------

TEST_F(DiskActionsTest, PrimarySlotsRoundTripWithEmptySlots) {
  StartImages({{64 * kMiB, kTwoPrimaries}});
  const std::uint32_t s1 = OpenStep(0);
  const std::uint32_t disk = DiskHandle(s1, 0);
  PrimarySlotsActionRecord r{};
  r.disk = disk;
  ASSERT_EQ(stubAct(s1, 290, &r, sizeof r), 0u);
  const std::uint32_t p1 = PartitionAt(s1, disk, 2048), p2 = PartitionAt(s1, disk, 22528);
  EXPECT_EQ(r.partitions[0], p1);
  EXPECT_EQ(r.partitions[1], p2);
  EXPECT_EQ(r.partitions[2], 0u);
  EXPECT_EQ(r.partitions[3], 0u);
  EXPECT_EQ(r.partitionIds[1].partitionNumber, 1u);  // the model numbers from 0

  PrimarySlotsActionRecord set{};
  set.disk = disk;
  set.partitions[0] = p2;
  set.partitions[1] = p1;
  ASSERT_EQ(stubAct(s1, 291, &set, sizeof set), 0u);
  EXPECT_EQ(set.partitions[0], p2);
  EXPECT_EQ(set.partitions[2], 0u);
  EXPECT_EQ(set.disk, disk);
  // The queued copy finds everything again by id.
  const PendingOp* op = ResolveStep(s1)->GetQueueHead();
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->action, 291);
  EXPECT_EQ(zbits::GetLE32(op->record), 0u);
  EXPECT_EQ(zbits::GetLE32(op->record + 4), 0u);
  EXPECT_EQ(zbits::GetLE32(op->record + 176 + 8), 1u);  // slot 0 holds the second partition
  PrimarySlotsActionRecord again{};
  again.disk = disk;
  ASSERT_EQ(stubAct(s1, 290, &again, sizeof again), 0u);
  EXPECT_EQ(again.partitions[0], p2);
  EXPECT_EQ(again.partitions[1], p1);
  EXPECT_EQ(again.partitions[2], 0u);

  PrimarySlotsActionRecord notDisk{};
  notDisk.disk = p1;
  EXPECT_EQ(stubAct(s1, 290, &notDisk, sizeof notDisk), 65553u);
}

TEST_F(DiskActionsTest, NeighbourWalks) {
  StartImages({{64 * kMiB, kWithExtended}});
  const std::uint32_t disk = DiskHandle(0, 0);
  const std::uint32_t p1 = PartitionAt(0, disk, 2048);
  const std::uint32_t l5 = PartitionAt(0, disk, 24576), l6 = PartitionAt(0, disk, 36864);
  CHardDisk* d = ResolveDisk(disk);
  const std::uint32_t extended = d->GetExtendedPartition()->GetHandle();
  struct Case {
    const char* name;
    std::uint32_t partition, disk;
    std::uint8_t flags;
    std::uint32_t expect;  // handle, or ~0u: a free-space object
  };
  const Case cases[] = {
      {"next volume", p1, 0, kNbNext | kNbSkipFree | kNbOnDiskOrder, l5},
      {"previous volume", l6, 0, kNbPrevious | kNbSkipFree | kNbOnDiskOrder, l5},
      {"next in order, into the extended", p1, 0, kNbNext | kNbOnDiskOrder, extended},
      {"next allocated, same list", p1, 0, kNbNext | kNbSkipFree, extended},
      {"next plain, same list", l5, 0, kNbNext, l6},
      {"next plain, the free space at the end", extended, 0, kNbNext, ~0u},
      {"first volume of the disk", 0, disk, kNbNext | kNbSkipFree | kNbOnDiskOrder, p1},
      {"last volume of the disk", 0, disk, kNbPrevious | kNbSkipFree | kNbOnDiskOrder, l6},
      {"next wins over previous", l5, 0, kNbNext | kNbPrevious | kNbSkipFree | kNbOnDiskOrder, l6},
      {"no direction", p1, 0, kNbSkipFree, 0x5A5A},
      {"end of the walk", l6, 0, kNbNext | kNbSkipFree | kNbOnDiskOrder, 0},
  };
  for (const Case& c : cases) {
    NeighbourQuery q{};
    q.partition = c.partition;
    q.disk = c.disk;
    q.flags = c.flags;
    q.result = 0x5A5A;
    ASSERT_EQ(stubAct(0, 527, &q, sizeof q), 0u) << c.name;
    if (c.expect == ~0u) {
      CPartitionBase* p = static_cast<CPartitionBase*>(ResolveVObject(q.result));
      ASSERT_TRUE(IsPartitionObject(p)) << c.name;
      EXPECT_TRUE(p->IsFreeSpace()) << c.name;
    } else {
      EXPECT_EQ(q.result, c.expect) << c.name;
    }
  }
}

// ---- direct sector access -----------------------------------------------------------

class BufferScope {
 public:
  explicit BufferScope(std::uint32_t bytes) : m_data(bytes) {
    m_buffer.data = m_data.data();
    m_buffer.capacity = bytes;
    m_handle = RegisterBuffer(&m_buffer);
  }
  ~BufferScope() { Release(); }
  void Release() {
    if (m_handle) UnregisterBuffer(m_handle);
    m_released = m_handle;
    m_handle = 0;
  }
  std::uint32_t handle() const { return m_handle ? m_handle : m_released; }
  std::vector<std::uint8_t>& data() { return m_data; }

 private:
  std::vector<std::uint8_t> m_data;
  ZRecordBuffer m_buffer;
  ZHandle m_handle = 0;
  ZHandle m_released = 0;
};

TEST_F(DiskActionsTest, DirectReadAndWriteEqualTheImageBytes) {
  StartImages({{64 * kMiB, kTwoPrimaries}});
  const std::string image = m_images[0];
  std::string pattern(8 * 512, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 3);
  testrig::WriteRange(image, 3000 * 512ull, pattern);

  BufferScope buf(8 * 512);
  DirectIoRecord r{};
  r.disk = DiskHandle(0, 0);
  r.firstSector = 3000;
  r.sectorCount = 8;
  r.buffer = buf.handle();
  ASSERT_EQ(stubAct(0, 267, &r, sizeof r), 0u);
  EXPECT_EQ(std::string(buf.data().begin(), buf.data().end()), testrig::ReadRange(image, 3000 * 512ull, 8 * 512));

  // The last sector of the device (beyond the model's whole cylinders) too.
  const std::uint32_t last = static_cast<std::uint32_t>(64 * kMiB / 512 - 1);
  for (std::size_t i = 0; i < 512; ++i) buf.data()[i] = static_cast<std::uint8_t>(0xF0 ^ i);
  r.firstSector = last;
  r.sectorCount = 1;
  ASSERT_EQ(stubAct(0, 268, &r, sizeof r), 0u);
  const std::string written(buf.data().begin(), buf.data().begin() + 512);
  EXPECT_EQ(testrig::ReadRange(image, std::uint64_t{last} * 512, 512), written);
  const auto dd =
      testrig::RunTool({"dd", "if=" + image, "bs=512", "skip=" + std::to_string(last), "count=1", "status=none"});
  EXPECT_EQ(dd.out, written);

  struct Refused {
    const char* name;
    std::uint32_t first, count;
    bool staleBuffer;
    bool notADisk;
  };
  const Refused refused[] = {
      {"past the end", last, 2, false, false},
      {"wrapping the 32-bit sum", 0xFFFFFFF0u, 0x20, false, false},
      {"more than the buffer holds", 0, 9, false, false},
      {"not a disk", 0, 1, false, true},
  };
  const std::string imageBefore = testrig::Sha256(image);
  for (const Refused& c : refused) {
    DirectIoRecord w = r;
    w.firstSector = c.first;
    w.sectorCount = c.count;
    if (c.notADisk) w.disk = PartitionAt(0, r.disk, 2048);
    EXPECT_EQ(stubAct(0, 268, &w, sizeof w), 69642u) << c.name;
    EXPECT_EQ(stubAct(0, 267, &w, sizeof w), 69642u) << c.name;
  }
  buf.Release();
  r.firstSector = 0;
  EXPECT_EQ(stubAct(0, 268, &r, sizeof r), 69642u);  // the buffer handle is stale
  EXPECT_EQ(testrig::Sha256(image), imageBefore);
  DirectIoRecord shortRec{};
  EXPECT_EQ(stubAct(0, 268, &shortRec, 171), 65683u);
}

TEST_F(DiskActionsTest, DirectWriteNeedsForceWhileAPartitionIsMounted) {
  StartImages({{64 * kMiB, kTwoPrimaries}});
  const std::string image = m_images[0];
  const std::uint32_t disk = DiskHandle(0, 0);
  CPartitionBase* p = static_cast<CPartitionBase*>(ResolveVObject(PartitionAt(0, disk, 22528)));
  ASSERT_TRUE(IsPartitionObject(p));
  p->SetMountPath("/mnt/data");
  BufferScope buf(512);
  std::memset(buf.data().data(), 0x5C, 512);
  DirectIoRecord r{};
  r.disk = disk;
  r.firstSector = 100;
  r.sectorCount = 1;
  r.buffer = buf.handle();
  EXPECT_EQ(stubAct(0, 268, &r, sizeof r), 69908u);
  EXPECT_EQ(testrig::ReadRange(image, 100 * 512, 512), std::string(512, '\0'));
  EXPECT_EQ(stubAct(0, 267, &r, sizeof r), 0u);  // reading stays allowed
  std::memset(buf.data().data(), 0x5C, 512);
  r.flags = kDirectIoForce;
  EXPECT_EQ(stubAct(0, 268, &r, sizeof r), 0u);
  EXPECT_EQ(testrig::ReadRange(image, 100 * 512, 512), std::string(512, '\x5C'));
}

TEST_F(DiskActionsTest, PartitionBlockDeviceIsOpenedAndReleased) {
  // A partition's block device covers the partition's sectors; the action
  // hands out its handle and the release drops it.
  StartImages({{64 * kMiB, kTwoPrimaries}});
  const std::uint32_t partition = PartitionAt(0, DiskHandle(0, 0), 2048);
  OpenBlockRecord r{};
  r.partition = partition;
  r.flags = 0x01;
  r.device = 0x1234;
  ASSERT_EQ(stubAct(0, 330, &r, sizeof r), 0u);
  EXPECT_NE(r.device, 0u);
  EXPECT_NE(r.device, 0x1234u);
  std::uint8_t rel[4];
  zbits::PutLE32(rel, partition);
  EXPECT_EQ(stubAct(0, 331, rel, 4), 0u);
  EXPECT_EQ(stubAct(0, 331, rel, 4), 0u);  // nothing open any more: nothing to drop
  EXPECT_EQ(stubAct(0, 330, &r, 11), 69658u);
}

// ---- disk copy ----------------------------------------------------------------------

class DiskCopyTest : public DiskActionsTest {
 protected:
  void SetUp() override { StartSource(kPrimaries, 1); }

  static constexpr const char* kPrimaries = diskcopy::kPrimaries;
  static constexpr const char* kLogical = diskcopy::kLogical;

  // A 64 MiB source with FAT and ext2 volumes full of files (the ext2 one at
  // table index extIndex; a copy of a shared fixture) and a blank target.
  void StartSource(const char* layout, std::size_t extIndex, bool gpt = false, std::uint64_t targetBytes = 128 * kMiB,
                   const std::string& targetLayout = "") {
    if (m_running) {
      StopEngine();
      m_running = false;
      m_images.clear();
    }
    m_extIndex = extIndex;
    m_gpt = gpt;
    const diskcopy::Source* source = diskcopy::SourceOf(layout, gpt);
    ASSERT_NE(source, nullptr) << "no shared source disk of this layout: add it to DiskCopySources.h";
    ASSERT_EQ(source->extIndex, extIndex);
    const std::string fixture = std::string("diskcopy-") + source->name;
    StartImages({{64 * kMiB, ""}, {targetBytes, targetLayout}}, [this, fixture] {
      const std::string shared = testrig::SharedImage(fixture);
      ASSERT_FALSE(shared.empty());
      std::string error;
      ASSERT_TRUE(testrig::CopySparse(shared, m_images[0], &error)) << error;
    });
    m_sourceSum = testrig::Sha256(m_images[0]);
  }

  // Queues the copy in a new step, checks the plan in the step's model and
  // applies it.
  void CopyAndApply(std::uint8_t byte2, std::uint8_t byte4 = 0, std::uint32_t plannedFirst = 0, std::uint8_t byte5 = 0) {
    const std::string targetBefore = testrig::ReadRange(m_images[1], 0, 512);
    const std::uint32_t s1 = OpenStep(0);
    DiskRecord r{};
    r.sourceDisk = DiskHandle(s1, 0);
    r.targetDisk = DiskHandle(s1, 1);
    r.options[0] = byte2;
    r.options[2] = byte4;
    r.options[3] = byte5;
    ASSERT_EQ(stubAct(s1, 33, &r, sizeof r), 0u);
    EXPECT_EQ(r.sourceDisk, 0u);
    if (!plannedFirst) plannedFirst = byte2 & 0x80 ? 4096 : 2048;
    // The plan's first partition, found by its start (the first object that
    // is not free space when the start is not known beforehand).
    const std::uint32_t target = DiskHandle(s1, 1);
    m_plannedFirst = plannedFirst != ~0u ? PartitionAt(s1, target, plannedFirst) : FirstVolume(s1, target);
    ASSERT_NE(m_plannedFirst, 0u);
    // The plan shows the source's file system on the copy.
    CPartitionBase* planned = static_cast<CPartitionBase*>(ResolveVObject(m_plannedFirst));
    EXPECT_TRUE(planned->IsFormatted());
    EXPECT_TRUE(planned->IsFat());
    char label[12] = {};
    planned->GetLabel(label, sizeof label);
    EXPECT_EQ(std::string(label).substr(0, 6), "SRCFAT");
    // Nothing is written before the apply.
    EXPECT_EQ(testrig::ReadRange(m_images[1], 0, 512), targetBefore);
    ASSERT_EQ(Apply(s1), 0u);
  }

  void CheckCopied(const std::vector<testrig::PartSpan>& expect) {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_images[1], &report)) << report;
    if (m_gpt) {
      EXPECT_TRUE(testrig::CheckGpt(m_images[1], &report)) << report;
    }
    const auto dst = testrig::ListPartitions(m_images[1]);
    ASSERT_EQ(dst.size(), expect.size()) << testrig::SfdiskDump(m_images[1]);
    for (std::size_t i = 0; i < expect.size(); ++i) {
      EXPECT_EQ(dst[i].start, expect[i].start) << i;
      EXPECT_EQ(dst[i].sectors, expect[i].sectors) << i;
      EXPECT_EQ(dst[i].type, expect[i].type) << i;
    }
    const std::string dstFat = m_dir.File("dst-fat"), dstExt = m_dir.File("dst-ext");
    testrig::ExtractPartition(m_images[1], dst[0], dstFat);
    testrig::ExtractPartition(m_images[1], dst[m_extIndex], dstExt);
    EXPECT_TRUE(testrig::CheckFs(dstFat, testrig::Fs::kFat16, &report)) << report;
    EXPECT_TRUE(testrig::CheckFs(dstExt, testrig::Fs::kExt2, &report)) << report;
    // Both copies hold the source's files, each volume extracted whole once.
    for (const auto& [volume, fs, files] :
         {std::tuple{dstFat, testrig::Fs::kFat16, &diskcopy::kFatFiles},
          std::tuple{dstExt, testrig::Fs::kExt2, &diskcopy::kExtFiles}}) {
      const std::string tree = volume + ".files";
      std::filesystem::remove_all(tree);
      ASSERT_TRUE(testrig::ExtractVolume(volume, fs, tree));
      EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(*files, fs), testrig::TreeManifest(tree)), "")
          << volume;
    }
    if (m_gpt) return;  // a GPT partition's FAT volume names no place of its own here
    // The FAT volume names its own first sector.
    const std::string bs = testrig::ReadRange(m_images[1], dst[0].offset(), 512);
    EXPECT_EQ(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(bs.data()) + 0x1C), dst[0].start);
    // The source is untouched.
    EXPECT_EQ(testrig::Sha256(m_images[0]), m_sourceSum);
  }

  std::uint32_t m_plannedFirst = 0;
  std::size_t m_extIndex = 1;
  bool m_gpt = false;
  std::string m_sourceSum;
};

TEST_F(DiskCopyTest, OneToOneCopiesTheLayoutAndTheData) {
  CopyAndApply(0);
  CheckCopied({{2048, 20480, "6"}, {22528, 40960, "83"}});
  // The data areas are byte for byte the source's, but for the boot
  // sector's geometry, which is the target disk's.
  EXPECT_EQ(testrig::Sha256(m_images[1], 2049 * 512ull, 20479 * 512ull),
            testrig::Sha256(m_images[0], 2049 * 512ull, 20479 * 512ull));
  std::string copied = testrig::ReadRange(m_images[1], 2048 * 512ull, 512);
  std::string source = testrig::ReadRange(m_images[0], 2048 * 512ull, 512);
  copied.replace(0x18, 4, 4, '\0');
  source.replace(0x18, 4, 4, '\0');
  EXPECT_EQ(copied, source);
}

TEST_F(DiskCopyTest, ProportionalCopyScalesTheLayoutToTheTarget) {
  // 8 source cylinders onto 16: every place and size doubles.
  CopyAndApply(0x80);
  CheckCopied({{4096, 40960, "6"}, {45056, 81920, "83"}});
}

TEST_F(DiskCopyTest, LogicalPartitionsAreCopiedIntoANewExtendedPartition) {
  StartSource(kLogical, 2);
  CopyAndApply(0);
  CheckCopied({{2048, 20480, "6"}, {22528, 40960, "5"}, {24576, 30720, "83"}});
}

TEST_F(DiskCopyTest, ProportionalCopyOfAnExtendedPartition) {
  StartSource(kLogical, 2);
  CopyAndApply(0x80);
  // The logical keeps its distance from the extended partition's start as
  // the least; every end scales.
  CheckCopied({{4096, 40960, "6"}, {45056, 81920, "5"}, {49152, 61440, "83"}});
}

TEST_F(DiskCopyTest, GptDiskCopiedOneToOne) {
  StartSource(nullptr, 1, true);
  const auto src = testrig::ListPartitions(m_images[0]);
  ASSERT_EQ(src.size(), 2u);
  CopyAndApply(0);
  CheckCopied(src);
  // The copy has partition GUIDs of its own.
  const std::string srcDump = testrig::SfdiskDump(m_images[0]), dstDump = testrig::SfdiskDump(m_images[1]);
  const auto uuid = [](const std::string& dump) {
    const std::size_t at = dump.find("uuid=");
    return at == std::string::npos ? std::string() : dump.substr(at, 41);
  };
  EXPECT_NE(uuid(dstDump), "");
  EXPECT_NE(uuid(dstDump), uuid(srcDump));
  EXPECT_NE(dstDump.find("name=\"fatdata\""), std::string::npos) << dstDump;
}

TEST_F(DiskCopyTest, GptDiskCopiedProportionally) {
  StartSource(nullptr, 1, true);
  const auto src = testrig::ListPartitions(m_images[0]);
  ASSERT_EQ(src.size(), 2u);
  CopyAndApply(0x80, 0, ~0u);
  const auto dst = testrig::ListPartitions(m_images[1]);
  ASSERT_EQ(dst.size(), 2u);
  std::vector<testrig::PartSpan> expect = dst;
  // Both GPT spans double (the 33 sectors of each backup table aside).
  EXPECT_EQ(dst[0].start, 2 * src[0].start);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(dst[i].sectors, 2 * src[i].sectors - 2048) << i;
    EXPECT_GE(dst[i].sectors, src[i].sectors) << i;
    EXPECT_EQ(dst[i].type, src[i].type) << i;
  }
  CheckCopied(expect);
}

// The copy keeps the target's own disk signature, so that the computer's
// disks stay told apart; a blank target gets a new one, never none; byte 5
// bit 0 gives the target a new one that no disk of the computer has.
TEST_F(DiskCopyTest, TheTargetKeepsItsSignatureOrTakesANewOneWhenAsked) {
  const std::string sourceId = testrig::ReadRange(m_images[0], 440, 4);
  ASSERT_NE(sourceId, std::string(4, '\0'));
  CopyAndApply(0);
  const std::string blankGot = testrig::ReadRange(m_images[1], 440, 4);
  EXPECT_NE(blankGot, std::string(4, '\0'));
  EXPECT_NE(blankGot, sourceId);
  CheckCopied({{2048, 20480, "6"}, {22528, 40960, "83"}});
  const std::string own("\x78\x56\x34\x12", 4);
  StartSource(kPrimaries, 1, false, 128 * kMiB, "label: dos\nlabel-id: 0x12345678\n");
  ASSERT_EQ(testrig::ReadRange(m_images[1], 440, 4), own);
  CopyAndApply(0);
  EXPECT_EQ(testrig::ReadRange(m_images[1], 440, 4), own);
  StartSource(kPrimaries, 1, false, 128 * kMiB, "label: dos\nlabel-id: 0x12345678\n");
  CopyAndApply(0, 0, 0, 0x01);
  const std::string fresh = testrig::ReadRange(m_images[1], 440, 4);
  EXPECT_NE(fresh, own);
  EXPECT_NE(fresh, sourceId);
  EXPECT_NE(fresh, std::string(4, '\0'));
  CheckCopied({{2048, 20480, "6"}, {22528, 40960, "83"}});
}

TEST_F(DiskCopyTest, VerifiedCopy) {
  CopyAndApply(0x10);  // byte 2 bit 4: verify each copied partition
  CheckCopied({{2048, 20480, "6"}, {22528, 40960, "83"}});
}

TEST_F(DiskCopyTest, WholeDiskCopyIsSectorBySector) {
  CopyAndApply(0, 0x40);
  CheckCopied({{2048, 20480, "6"}, {22528, 40960, "83"}});
  // Sector 0 too: the same table, boot code and signature.
  EXPECT_EQ(testrig::ReadRange(m_images[1], 0, 512), testrig::ReadRange(m_images[0], 0, 512));
}

// A GPT disk sector by sector onto a larger one: every sector the source's
// table leaves to partitions lands at the same place, free space too; the
// target's table has its halves where its own size puts them and GUIDs of
// its own.
TEST_F(DiskCopyTest, GptDiskCopiedSectorBySector) {
  StartSource(nullptr, 1, true);
  const auto src = testrig::ListPartitions(m_images[0]);
  ASSERT_EQ(src.size(), 2u);
  CopyAndApply(0, 0x40);
  CheckCopied(src);
  const std::uint64_t usable = (64 * kMiB) / 512 - 34 - 34 + 1;
  EXPECT_EQ(testrig::Sha256(m_images[1], 34 * 512ull, usable * 512), testrig::Sha256(m_images[0], 34 * 512ull, usable * 512));
  const auto dump = [](const std::string& image) {
    const testrig::RunResult r = testrig::RunTool({"sgdisk", "-p", image});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  };
  const std::string srcTable = dump(m_images[0]), dstTable = dump(m_images[1]);
  const auto field = [](const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_NE(field(dstTable, "Disk identifier"), field(srcTable, "Disk identifier"));
  EXPECT_NE(field(dstTable, "last usable sector is"), field(srcTable, "last usable sector is")) << dstTable;
}

TEST_F(DiskCopyTest, ProportionalOntoASmallerDiskFallsBackToOneToOne) {
  StopEngine();
  m_running = false;
  m_images.clear();
  StartImages({{64 * kMiB, kPrimaries}, {40 * kMiB, ""}});
  const std::uint32_t s1 = OpenStep(0);
  DiskRecord r{};
  r.sourceDisk = DiskHandle(s1, 0);
  r.targetDisk = DiskHandle(s1, 1);
  r.options[0] = 0x80;
  ASSERT_EQ(stubAct(s1, 33, &r, sizeof r), 0u);
  EXPECT_EQ(r.options[0] & 0x80, 0);
  EXPECT_NE(PartitionAt(s1, DiskHandle(s1, 1), 22528), 0u);
  // Too small even for one to one: refused, the target's model unchanged.
  StopEngine();
  m_running = false;
  m_images.clear();
  StartImages({{64 * kMiB, kPrimaries}, {16 * kMiB, "label: dos\nstart=2048, size=8192, type=83\n"}});
  const std::uint32_t s2 = OpenStep(0);
  DiskRecord small{};
  small.sourceDisk = DiskHandle(s2, 0);
  small.targetDisk = DiskHandle(s2, 1);
  EXPECT_EQ(stubAct(s2, 33, &small, sizeof small), 65539u);
  EXPECT_NE(PartitionAt(s2, DiskHandle(s2, 1), 2048), 0u);
}

// The last partition ends past the last whole cylinder: a target of the
// source's size still holds every extent, one to one or proportionally.
TEST_F(DiskCopyTest, OntoADiskOfTheSameSizePastTheLastCylinder) {
  constexpr const char* kToTheEnd = diskcopy::kToTheEnd;
  constexpr std::uint64_t kSectors = 64 * kMiB / 512;
  for (std::uint8_t mode : {0x00, 0x80}) {
    SCOPED_TRACE(static_cast<int>(mode));
    StartSource(kToTheEnd, 1, false, 64 * kMiB);
    CopyAndApply(mode, 0, 2048);
    CheckCopied({{2048, 20480, "6"}, {22528, kSectors - 22528, "83"}});
  }
}

TEST_F(DiskCopyTest, APowerLossDuringTheDataLeavesTheTargetsTableUnwritten) {
  // The same source, and a target that loses power at its third write.
  StopEngine();
  m_running = false;
  ::unsetenv("ZDISK_IMAGES");
  constexpr std::uint64_t kTargetSectors = 128 * kMiB / 512;
  auto memory = std::make_shared<bio::CMemoryDisk>(kTargetSectors);
  memory->SetGeometry(bio::ImageGeometry(kTargetSectors));
  auto faulty = std::make_shared<bio::CFaultyDisk>(memory);
  bio::CTestDiskSource source;
  source.AddImage(m_images[0]);
  source.Add("mem:target", faulty);
  bio::CScopedDiskSource scope(&source);
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;

  const std::uint32_t s1 = OpenStep(0);
  DiskRecord r{};
  r.sourceDisk = DiskHandle(s1, 0);
  r.targetDisk = DiskHandle(s1, 1);
  ASSERT_EQ(stubAct(s1, 33, &r, sizeof r), 0u);
  faulty->CrashAtWrite(faulty->writes() + 3);
  EXPECT_NE(Apply(s1), 0u);
  EXPECT_TRUE(faulty->crashed());
  // Sector 0 was never reached: no table points at the half-copied data.
  std::vector<std::uint8_t> sector0(512, 0xEE);
  ASSERT_EQ(memory->ReadAt(sector0.data(), 512, 0), 512);
  EXPECT_EQ(sector0, std::vector<std::uint8_t>(512, 0));
  // The engine's model follows the disk.
  EXPECT_EQ(PartitionAt(0, DiskHandle(0, 1), 2048), 0u);
  StopEngine();
  m_running = false;
}

// A target with an active partition starts a system: the plan asks before
// overwriting it, and a no queues nothing.
TEST_F(DiskCopyTest, ATargetThatStartsASystemIsOverwrittenOnlyWhenConfirmed) {
  StartSource(kPrimaries, 1, false, 128 * kMiB, "label: dos\nstart=2048, size=20480, type=83, bootable\n");
  const std::string before = testrig::Sha256(m_images[1]);
  static std::uint32_t s_answer, s_question, s_extra;
  const ScopedCritAns ask(+[](std::uint32_t question, std::uint32_t extra) -> std::uint32_t {
    s_question = question;
    s_extra = extra;
    return s_answer;
  });
  for (const std::uint32_t answer : {0u, 1u}) {
    s_answer = answer;
    s_question = s_extra = 0;
    const std::uint32_t step = OpenStep(0);
    DiskRecord r{};
    r.sourceDisk = DiskHandle(step, 0);
    r.targetDisk = DiskHandle(step, 1);
    EXPECT_EQ(stubAct(step, 33, &r, sizeof r), answer ? 0u : 65681u);
    EXPECT_EQ(s_question, 1u);
    EXPECT_EQ(s_extra, 4u);
    // A refused operation stays in the queue only as refused.
    const PendingOp* op = ResolveStep(step)->GetQueueHead();
    if (!answer) { EXPECT_TRUE(!op || op->result == 65681u); }
    ASSERT_EQ(Apply(step), 0u);
    if (!answer) { EXPECT_EQ(testrig::Sha256(m_images[1]), before); }
  }
  const auto dst = testrig::ListPartitions(m_images[1]);
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(dst[0].sectors, 20480u);
  EXPECT_EQ(dst[0].type, "6");
}

TEST_F(DiskCopyTest, RefusedRequestsClearTheSourceHandle) {
  const std::uint32_t disk0 = DiskHandle(0, 0);
  DiskRecord r{};
  r.sourceDisk = PartitionAt(0, disk0, 2048);  // not a disk
  r.targetDisk = DiskHandle(0, 1);
  EXPECT_EQ(stubAct(0, 33, &r, sizeof r), 65553u);
  EXPECT_EQ(r.sourceDisk, 0u);
  // The target smaller than the source's partitions need: refused.
  r.sourceDisk = DiskHandle(0, 1);
  r.targetDisk = disk0;
  EXPECT_EQ(stubAct(0, 33, &r, sizeof r), 0u);  // an empty source fits anywhere
  r.sourceDisk = disk0;
  r.targetDisk = disk0;
  EXPECT_EQ(stubAct(0, 33, &r, sizeof r), 69642u);  // onto itself
  EXPECT_EQ(r.sourceDisk, 0u);
  EXPECT_EQ(stubAct(0, 33, &r, 372), 65683u);
}

// ---- MBR actions --------------------------------------------------------------------

TEST_F(DiskActionsTest, MbrImageAndPreservedCopyReachTheDiskOnApply) {
  StartImages({{64 * kMiB, kTwoPrimaries}});
  const std::string image = m_images[0];
  const std::string sector0 = testrig::ReadRange(image, 0, 512);
  const std::uint32_t s1 = OpenStep(0);
  std::vector<std::uint8_t> info(462, 0);
  zbits::PutLE32(info.data() + 4, DiskHandle(s1, 0));
  ASSERT_EQ(stubAct(s1, 51, info.data(), 462), 0u);
  const PendingOp* op = ResolveStep(s1)->GetQueueHead();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(zbits::GetLE32(op->record + 4), 0u);
  EXPECT_EQ(zbits::GetLE32(op->record + 12), 8u);  // the disk's id

  std::vector<std::uint8_t> mbr(672, 0);
  zbits::PutLE32(mbr.data(), DiskHandle(s1, 0));
  std::memcpy(mbr.data() + 160, sector0.data(), 512);
  mbr[160 + 440] = 0x12;  // a new disk signature byte
  ASSERT_EQ(stubAct(s1, 52, mbr.data(), 672), 0u);
  EXPECT_EQ(testrig::ReadRange(image, 0, 512), sector0);  // planned only
  ASSERT_EQ(Apply(s1), 0u);
  // The preserved copy sits in the last sector of track 0.
  EXPECT_EQ(testrig::ReadRange(image, 62 * 512, 512), sector0);
  EXPECT_EQ(testrig::ReadRange(image, 0, 512), std::string(reinterpret_cast<char*>(mbr.data() + 160), 512));
  EXPECT_EQ(testrig::ListPartitions(image).size(), 2u);

  std::vector<std::uint8_t> none(462, 0);
  EXPECT_EQ(stubAct(0, 43, none.data(), 462), 69641u);
  EXPECT_EQ(stubAct(0, 51, none.data(), 461), 69658u);
  std::vector<std::uint8_t> gpt(160, 0);
  EXPECT_EQ(stubAct(0, 332, gpt.data(), 4), 69642u);
}

TEST_F(DiskActionsTest, UpdateMbrAndConvertToGptApplyThroughTheQueue) {
  StartImages({{64 * kMiB, kTwoPrimaries}, {64 * kMiB, kTwoPrimaries}});
  const std::string sector0 = testrig::ReadRange(m_images[0], 0, 512);
  const std::uint32_t s1 = OpenStep(0);
  std::vector<std::uint8_t> info(462, 0);
  zbits::PutLE32(info.data() + 4, DiskHandle(s1, 0));
  ASSERT_EQ(stubAct(s1, 43, info.data(), 462), 0u);
  std::vector<std::uint8_t> gpt(160, 0);
  zbits::PutLE32(gpt.data(), DiskHandle(s1, 1));
  ASSERT_EQ(stubAct(s1, 332, gpt.data(), 160), 0u);
  EXPECT_TRUE(ResolveDisk(DiskHandle(s1, 1))->IsGpt());
  EXPECT_EQ(testrig::ReadRange(m_images[0], 0, 512), sector0);  // planned only
  ASSERT_EQ(Apply(s1), 0u);

  // New boot code; the signature and the table stay.
  const std::string now = testrig::ReadRange(m_images[0], 0, 512);
  EXPECT_NE(now.substr(0, 440), sector0.substr(0, 440));
  EXPECT_NE(now.substr(0, 440), std::string(440, '\0'));
  EXPECT_EQ(now.substr(440), sector0.substr(440));
  // The second disk is GPT with the same two partitions.
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(m_images[1], &report)) << report;
  const auto parts = testrig::ListPartitions(m_images[1]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].start, 2048u);
  EXPECT_EQ(parts[1].sectors, 40960u);
}

// ---- small answers ------------------------------------------------------------------

TEST_F(DiskActionsTest, EngineWideAnswersAndUnsupportedWork) {
  StartImages({{64 * kMiB, kTwoPrimaries}});
  const std::uint32_t disk = DiskHandle(0, 0);
  const std::uint32_t p1 = PartitionAt(0, disk, 2048);
  std::uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(stubAct(0, 329, word, 4), 0u);
  EXPECT_EQ(zbits::GetLE32(word), 0u);
  EXPECT_EQ(stubAct(0, 536, word, 4), 0u);
  EXPECT_EQ(zbits::GetLE32(word), ActCodeTableHandle());

  std::uint8_t reserved[8] = {};
  zbits::PutLE32(reserved, p1);
  zbits::PutLE32(reserved + 4, 0x77);
  EXPECT_EQ(stubAct(0, 322, reserved, 8), 0u);
  EXPECT_EQ(zbits::GetLE32(reserved + 4), 0u);
  zbits::PutLE32(reserved, disk);
  zbits::PutLE32(reserved + 4, 0x77);
  EXPECT_EQ(stubAct(0, 322, reserved, 8), 0u);
  EXPECT_EQ(zbits::GetLE32(reserved + 4), 0x77u);

  std::vector<std::uint8_t> space(264, 0);
  std::memcpy(space.data(), m_dir.path().c_str(), m_dir.path().size());
  EXPECT_EQ(stubAct(0, 541, space.data(), 264), 0u);
  EXPECT_GT(zbits::GetLE32(space.data() + 260), 0u);
  std::memset(space.data(), 'a', 260);  // no end inside the path field
  EXPECT_EQ(stubAct(0, 541, space.data(), 264), 69642u);

  std::uint8_t wipe[8] = {};
  EXPECT_EQ(stubAct(0, 530, wipe, 8), 0u);
  EXPECT_NE(zbits::GetLE32(wipe), 0u);  // the method list's handle
  EXPECT_GE(zbits::GetLE32(wipe + 4), 10u);
  std::vector<std::uint8_t> d2b(168, 0);
  zbits::PutLE32(d2b.data(), disk);
  EXPECT_EQ(stubAct(0, 303, d2b.data(), 168), 0u);  // a basic disk: nothing to convert
  EXPECT_EQ(zbits::GetLE32(d2b.data()), disk);
  EXPECT_EQ(zbits::GetLE32(d2b.data() + 12), 8u);

  std::uint8_t open[12] = {};
  zbits::PutLE32(open, disk);
  EXPECT_EQ(stubAct(0, 330, open, 12), 69642u);
  EXPECT_EQ(stubAct(0, 331, open, 4), 69642u);

  // An id that names nothing leaves the null handle.
  std::uint8_t id[160] = {};
  zbits::PutLE32(id, 8);
  zbits::PutLE32(id + 4, 9);
  zbits::PutLE32(id + 156, 0x1234);
  stubAct(0, 302, id, sizeof id);
  EXPECT_EQ(zbits::GetLE32(id + 156), 0u);
}

TEST_F(DiskActionsTest, HostileRecordsAreRefusedOrAnsweredWithoutHarm) {
  // Random records with live handles planted at random word offsets, on a
  // planned step: whatever the answer, nothing reaches the images and the
  // engine keeps working.
  StartImages({{64 * kMiB, kWithExtended}, {64 * kMiB, kTwoPrimaries}});
  const std::string sums[2] = {testrig::Sha256(m_images[0]), testrig::Sha256(m_images[1])};
  const std::uint32_t s1 = OpenStep(0);
  std::vector<std::uint32_t> live = {DiskHandle(s1, 0), DiskHandle(s1, 1), s1};
  for (std::uint32_t start : {2048u, 24576u, 36864u}) live.push_back(PartitionAt(s1, DiskHandle(s1, 0), start));
  live.push_back(ResolveDisk(DiskHandle(s1, 0))->GetExtendedPartition()->GetHandle());
  std::mt19937 rng(1234);
  const std::int32_t codes[] = {33,  43,  49,  50,  51,  52,  128, 129, 130, 135, 267, 268, 290, 291,
                                302, 303, 313, 314, 315, 316, 317, 322, 329, 330, 331, 332, 527, 541};
  for (std::int32_t code : codes) {
    ActionLengthRule rule{code, 16, 0, false};
    FindActionLengthRule(code, &rule);
    const std::uint32_t length = std::max<std::uint32_t>(rule.minimum, 16);
    for (int round = 0; round < 40; ++round) {
      std::vector<std::uint8_t> rec(length);
      for (auto& b : rec) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : 0);
      for (int k = 0; k < 3; ++k)
        zbits::PutLE32(rec.data() + 4 * (rng() % (length / 4)), live[rng() % live.size()]);
      if (code == 541) rec[259] = 0;
      stubAct(s1, code, rec.data(), length);
    }
  }
  std::uint8_t close[4] = {};
  zbits::PutLE32(close, s1);
  EXPECT_EQ(stubAct(s1, 259, close, 4), 0u);
  EXPECT_EQ(testrig::Sha256(m_images[0]), sums[0]);
  EXPECT_EQ(testrig::Sha256(m_images[1]), sums[1]);
  PcRecord pc{};
  EXPECT_EQ(stubAct(0, 128, &pc, sizeof pc), 0u);
  EXPECT_EQ(pc.diskCount, 2);
}

}  // namespace

// The BOOT.INI and BCD corrections live above the engine; an engine
// without them answers "not supported" for both, checks the record first,
// and writes nothing.
TEST_F(DiskActionsTest, BootCorrectionsWithoutTheirFixersAreNotSupported) {
  StartImages({{64 * testrig::kMiB, kWithExtended}});
  const std::string before = testrig::Sha256(m_images[0]);
  std::vector<std::uint8_t> rec(462, 0);
  zbits::PutLE32(rec.data() + 4, DiskHandle(0, 0));
  for (std::int32_t code : {539, 540}) {
    EXPECT_EQ(stubAct(0, code, rec.data(), 462), 65683u) << code;
    EXPECT_EQ(stubAct(0, code, rec.data(), 461), 69658u) << code;
  }
  zbits::PutLE32(rec.data() + 4, 0xFFFFFFFF);
  EXPECT_EQ(stubAct(0, 540, rec.data(), 462), 65683u);
  EXPECT_EQ(testrig::Sha256(m_images[0]), before);
}
