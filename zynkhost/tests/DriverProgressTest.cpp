// The driver's message object on the engine's progress display, the record
// and status map from the driver's figures, and wipes by method on the
// shared disk with NTFS, FAT32 and ext3 volumes: each against the real
// tools (ntfsinfo, fsck.fat, blkls, ntfsfix) and a manifest of the files.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <vector>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "engine/core/Progress.h"
#include "engine/core/StubAct.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VolumeDriver.h"
#include "engine/model/HardDisk.h"
#include "fdisk/src/FDisk.h"
#include "zynkhost/DriverServices.h"
#include "backup/driver/ZynkProgress.h"
#include "zynkhost/DriverProgress.h"
#include "zynkhost/tests/DemoDiskTest.h"

using namespace zynkhosttest;

namespace {

// What reached the display: percent reports and log lines, and the questions.
struct Seen {
  std::vector<std::uint32_t> percents;
  std::vector<std::string> lines;
  std::vector<std::pair<int, int>> questions;
};
Seen g_seen;

int RecordPercent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  if (level == 1) g_seen.percents.push_back(percent);
  return 0;
}
int OnLog(std::uint32_t, std::int32_t, std::int32_t, const char* text, std::uint32_t) {
  g_seen.lines.emplace_back(text ? text : "");
  return 0;
}
int RecordQuestion(int question, int additional) {
  // The check's report comes as a registered buffer: its status word is kept.
  if (question == 277) {
    const ZRecordBuffer* report = ResolveBuffer(static_cast<ZHandle>(additional));
    additional = report && report->capacity >= 4 ? static_cast<int>(zbits::GetLE32(static_cast<const std::uint8_t*>(report->data))) : -1;
  }
  g_seen.questions.emplace_back(question, additional);
  return 1;
}

// A wipe request (action 546's record): method, verify share, reset word.
std::vector<std::uint8_t> WipeRequest(std::uint32_t handle, std::uint32_t method, std::uint32_t reset) {
  std::vector<std::uint8_t> r(kWipeRequestSize, 0);
  zbits::PutLE32(&r[0], handle);
  zbits::PutLE32(&r[kWipeRequestMethodAt], method);
  zbits::PutLE32(&r[kWipeRequestResetAt], reset);
  return r;
}

constexpr std::uint32_t kVsitr = 4;  // seven passes, the last of 0xAA bytes

std::size_t CountOther(const std::string& bytes, char value) {
  return static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), [&](char c) { return c != value; }));
}

class DriverProgressTest : public DemoDiskTest {
 protected:
  void SetUp() override {
    DemoDiskTest::SetUp();
    g_seen = Seen{};
  }

  // The display's percent and log callbacks, and the question handler (the
  // engine passes the model's questions on to it).
  void Watch() {
    std::uint8_t table[36] = {};
    zbits::PutLE32(table + 12, RegisterProgressCallback(3, reinterpret_cast<void*>(RecordPercent)));
    zbits::PutLE32(table + 20, RegisterProgressCallback(5, reinterpret_cast<void*>(OnLog)));
    ASSERT_EQ(stubAct(0, 289, table, 36), 0u);
    ASSERT_EQ(stubAct(0, 257, reinterpret_cast<void*>(RecordQuestion), 0), 0u);
  }

  // The used-cluster bitmap as the driver reads it.
  std::vector<std::uint8_t> Bitmap(CPartitionBase* p, std::uint32_t* clusters) {
    const std::uint8_t* bits = nullptr;
    EXPECT_EQ(p->GetFsData(nullptr, &bits, clusters), 0u);
    return bits ? std::vector<std::uint8_t>(bits, bits + (*clusters + 7) / 8) : std::vector<std::uint8_t>{};
  }

  // Every byte of the volume's unallocated space as sleuthkit reads it.
  std::string Unallocated(int i) {
    const auto r = testrig::RunTool({"blkls", "-A", "-o", std::to_string(m_parts[i].start), m_image});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // A wipe by the seven passes' method over the NTFS and the FAT volume in
  // turn, each applied at once: the unused blocks only, or with the
  // driver's zero pass over free clusters after them. Then every
  // unallocated byte holds `left` and every file is kept.
  void WipeFreeSpaceOfEachVolume(bool unusedOnly, char left, const std::string& name) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(VolumeLabel(i));
      CPartitionBase* p = Object(i + 1);
      ASSERT_NE(p, nullptr);
      std::vector<std::uint8_t> request = WipeRequest(p->GetHandle(), kVsitr, 0);
      {
        RealMode real;
        ASSERT_EQ(unusedOnly ? p->ExtendedWipeUnusedSpace(request.data()) : p->ExtendedWipe(request.data()), 0u);
      }
      const std::string unallocated = Unallocated(i);
      ASSERT_GT(unallocated.size(), 1u << 20);
      EXPECT_EQ(CountOther(unallocated, left), 0u);
      ExpectFilesKept(i, name + std::to_string(i));
    }
  }
};

}  // namespace

TEST_F(DriverProgressTest, CheckDefragmentAndFreeSpacePassReportToTheDisplay) {
  ZREQUIRE_TOOL("ntfsfix");
  StartOnDemo();
  Watch();
  CProgressSink sink;  // the operation's display, current from here on
  CPartitionBase* ntfs = Object(1);
  CPartitionBase* fat = Object(2);
  ASSERT_NE(ntfs, nullptr);
  ASSERT_NE(fat, nullptr);
  RealMode real;
  // The check counts records: percentages rise to 100, and the report's
  // status (0: clean) is put to the user as question 277.
  ASSERT_EQ(ntfs->CheckFs(0, 0, 0), 0u);
  ASSERT_GE(g_seen.percents.size(), 2u);
  EXPECT_TRUE(std::is_sorted(g_seen.percents.begin(), g_seen.percents.end()));
  EXPECT_EQ(g_seen.percents.back(), 100u);
  EXPECT_NE(std::find(g_seen.lines.begin(), g_seen.lines.end(), "Checking file system..."), g_seen.lines.end());
  EXPECT_NE(std::find(g_seen.questions.begin(), g_seen.questions.end(), std::make_pair(277, 0)), g_seen.questions.end());
  // Without a message object the check shows nothing.
  g_seen = Seen{};
  ASSERT_EQ(ntfs->CheckFs(0, 0, 1), 0u);
  EXPECT_TRUE(g_seen.percents.empty());
  EXPECT_TRUE(g_seen.lines.empty());
  // The defragmentation's analysis is shown, its report answered "go on".
  g_seen = Seen{};
  std::vector<std::uint8_t> request(168, 0);
  ASSERT_EQ(ntfs->DefragmentFs(request.data()), 0u);
  EXPECT_NE(std::find(g_seen.lines.begin(), g_seen.lines.end(), "Analyzing volume..."), g_seen.lines.end());
  // The free-space pass counts the FAT volume's free clusters.
  g_seen = Seen{};
  ASSERT_EQ(fat->FsControl32(0, 1, 0), 0u);
  ASSERT_GE(g_seen.percents.size(), 2u);
  EXPECT_EQ(g_seen.percents.back(), 100u);
  EXPECT_NE(std::find(g_seen.lines.begin(), g_seen.lines.end(), "Clearing free clusters ..."), g_seen.lines.end());
  ExpectFilesKept(0, "ntfs");
  ExpectFilesKept(1, "fat");
}

TEST_F(DriverProgressTest, MessageObjectsAreMadeByKindAndNamedByTheirHandles) {
  StartOnDemo();
  Watch();
  CProgressSink sink;
  // A defragmentation's object: four passes, or one for an analysis.
  DriverMessageParams defrag;
  defrag.kind = 2;
  defrag.drive = 3;
  defrag.progressValue = 40;
  defrag.secondPass = true;
  const std::uint32_t h = OpenDriverMessage(&defrag);
  ASSERT_NE(h, 0u);
  auto* m = dynamic_cast<CZynkDefragProgress*>(DriverMessageOf(h));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetPassCount(), 1u);
  EXPECT_EQ(ZYNK::ResolveMessage(h), static_cast<ZYNK::IMessage*>(m));
  defrag.secondPass = false;
  const std::uint32_t full = OpenDriverMessage(&defrag);
  ASSERT_NE(full, 0u);
  EXPECT_NE(full, h);
  EXPECT_EQ(DriverMessageOf(full)->GetPassCount(), 4u);
  // A file the driver cannot read: the user is asked (52) whether to go on.
  std::uint8_t bad[8] = {};
  EXPECT_EQ(m->SyncRequest(ZYNK::REQUEST_BADB, bad), 1);
  ASSERT_FALSE(g_seen.questions.empty());
  EXPECT_EQ(g_seen.questions.back().first, 52);
  EXPECT_EQ(m->SyncRequest(0x12345678, bad), 0);
  // A check's or a control's object runs as one pass.
  DriverMessageParams check;
  const std::uint32_t c = OpenDriverMessage(&check);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(dynamic_cast<CZynkDefragProgress*>(DriverMessageOf(c)), nullptr);
  EXPECT_EQ(DriverMessageOf(c)->GetPassCount(), 0u);
  // Closed, a handle names nothing any more.
  for (const std::uint32_t x : {h, full, c}) CloseDriverMessage(x);
  EXPECT_EQ(DriverMessageOf(h), nullptr);
  EXPECT_EQ(ZYNK::ResolveMessage(h), nullptr);
  EXPECT_EQ(OpenDriverMessage(nullptr), 0u);
}

TEST_F(DriverProgressTest, RecordAndStatusMapFollowTheDriversFigures) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDemo();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    CPartitionBase* p = Object(i + 1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->QueryVolumeInfo(nullptr), 0u);
    PartitionRecord r{};
    ASSERT_EQ(p->GetRecordFromDriver(&r), 0u);
    // The volume's own tool: cluster size, clusters and free clusters, and
    // where FAT's clusters begin.
    const ToolFigures tool = VolumeFigures(i);
    const std::uint64_t clusterBytes = tool.clusterBytes, total = tool.clusters;
    ASSERT_GT(clusterBytes, 0u);
    const std::uint64_t spc = clusterBytes / 512;
    EXPECT_EQ(r.sectorsPerCluster, spc);
    EXPECT_EQ(r.usedSectors, (total - tool.freeClusters) * spc);
    EXPECT_EQ(r.fsSectors, total * spc + tool.dataStart);
    EXPECT_EQ(r.fsKind, i == 0 ? kFsNtfs : kFsFat32);
    EXPECT_EQ(r.biosDisk, 0x80);
    EXPECT_EQ(r.firstSector, m_parts[i].start);
    EXPECT_EQ(r.sectorCount, m_parts[i].sectors);
    EXPECT_TRUE(r.flagsA & kPrPrimary);
    EXPECT_TRUE(r.flagsB & kPrFormatted);
    EXPECT_EQ(std::string(r.label, strnlen(r.label, 10)), std::string(VolumeLabel(i)).substr(0, 10));
    EXPECT_EQ(r.handle, p->GetHandle());

    // One cell per cluster: the map is the bitmap. A short buffer is told
    // the size it needs and left as it was.
    std::uint32_t clusters = 0;
    const std::vector<std::uint8_t> bits = Bitmap(p, &clusters);
    ASSERT_EQ(clusters, total);
    BlockStatusMapRequest q;
    q.cells = clusters;
    std::vector<std::uint8_t> small(64, 0x5A);
    q.buffer = small.data();
    q.bufferSize = static_cast<std::uint32_t>(small.size());
    ASSERT_EQ(p->GetBlockStatusMap(&q), 69658u);
    const std::uint32_t needed = (clusters * 3 + 7) / 8 + kBlockStatusHeadSize;
    EXPECT_EQ(q.bufferSize, needed);
    EXPECT_EQ(std::count(small.begin(), small.end(), 0x5A), 64);
    std::vector<std::uint8_t> buffer(needed, 0xEE);
    q.buffer = buffer.data();
    ASSERT_EQ(p->GetBlockStatusMap(&q), 0u);
    EXPECT_EQ(zbits::GetLE32(buffer.data()), clusters);
    EXPECT_EQ(zbits::GetLE32(buffer.data() + 4), 1u);
    std::size_t differ = 0;
    for (std::uint32_t c = 0; c < clusters; ++c) {
      const std::uint64_t bit = std::uint64_t{c} * 3;
      const std::uint32_t word = buffer[kBlockStatusHeadSize + bit / 8] |
                                 (bit / 8 + 1 < needed - kBlockStatusHeadSize
                                      ? std::uint32_t{buffer[kBlockStatusHeadSize + bit / 8 + 1]} << 8
                                      : 0u);
      const std::uint32_t status = (word >> (bit % 8)) & 7;
      if (status != ((bits[c / 8] >> (c % 8)) & 1u)) ++differ;
    }
    EXPECT_EQ(differ, 0u);
    // Fewer cells than clusters: the used and mixed cells cover the used ones.
    q.cells = 8;
    q.bufferSize = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(p->GetBlockStatusMap(&q), 0u);
    EXPECT_EQ(zbits::GetLE32(buffer.data() + 4), (clusters + 7) / 8);
    q.cells = 0;
    EXPECT_EQ(p->GetBlockStatusMap(&q), 69642u);
    EXPECT_EQ(p->GetBlockStatusMap(nullptr), 69642u);
    p->FreeFsData();
  }
  // No record to fill; free space, no volume.
  PartitionRecord none{};
  EXPECT_EQ(Object(1)->GetRecordFromDriver(nullptr), 69642u);
  CPartitionBase* free = Object(3)->GetNextPartition();
  ASSERT_TRUE(free && free->IsFreeSpace());
  EXPECT_EQ(free->GetRecordFromDriver(&none), 65555u);
}

TEST_F(DriverProgressTest, WipeOfUnusedSpaceKeepsEveryFile) {
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDemo();
  // Every unallocated byte holds the method's last pattern.
  ASSERT_NO_FATAL_FAILURE(WipeFreeSpaceOfEachVolume(true, '\xAA', "unused"));
  // Null and a method past the last: refused, nothing written.
  CPartitionBase* p = Object(2);
  const std::string before = testrig::Sha256(m_image);
  RealMode real;
  EXPECT_EQ(p->ExtendedWipeUnusedSpace(nullptr), 69642u);
  std::vector<std::uint8_t> bad = WipeRequest(p->GetHandle(), 10, 0);
  EXPECT_EQ(p->ExtendedWipeUnusedSpace(bad.data()), 69642u);
  bad = WipeRequest(p->GetHandle(), 0x100, 0);
  EXPECT_EQ(p->ExtendedWipe(bad.data()), 69642u);
  EXPECT_EQ(testrig::Sha256(m_image), before);
}

TEST_F(DriverProgressTest, ExtendedWipeOfFreeSpaceEndsWithZerosAndOfAPartitionWipesItWhole) {
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDemo();
  // Free space: the method, then the driver's zero pass over free clusters.
  ASSERT_NO_FATAL_FAILURE(WipeFreeSpaceOfEachVolume(false, '\0', "free"));
  // The whole partition, through the engine's action: planned, the partition
  // shows no file system; applied, every sector holds the last pattern and
  // the table the plain FAT id, the other partitions untouched.
  const std::string ntfs = testrig::Sha256(m_image, m_parts[0].offset(), m_parts[0].sectors * 512);
  const std::uint32_t step = m_step;
  std::vector<std::uint8_t> request = WipeRequest(Partition(step, 2), kVsitr, 1);
  ASSERT_EQ(stubAct(step, 546, request.data(), static_cast<std::uint32_t>(request.size())), 0u);
  CPartitionBase* planned = ResolvePartition(Partition(step, 2));
  ASSERT_NE(planned, nullptr);
  EXPECT_FALSE(planned->IsFormatted());
  EXPECT_EQ(planned->GetTypeId(), 0x04);
  ASSERT_EQ(Apply(step), 0u);
  const std::string wiped = testrig::ReadRange(m_image, m_parts[1].offset(), m_parts[1].sectors * 512);
  EXPECT_EQ(CountOther(wiped, '\xAA'), 0u);
  const auto parts = testrig::ListPartitions(m_image);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].type, "4");
  EXPECT_EQ(parts[1].start, m_parts[1].start);
  EXPECT_EQ(testrig::Sha256(m_image, m_parts[0].offset(), m_parts[0].sectors * 512), ntfs);
}

TEST_F(DriverProgressTest, SidChangeIsNotSupported) {
  StartOnDemo();
  const std::string before = testrig::Sha256(m_image);
  RealMode real;
  for (std::uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(Object(n)->ChangeSid(nullptr), 65683u) << n;
  EXPECT_EQ(testrig::Sha256(m_image), before);
}

TEST_F(DriverProgressTest, AttachedLibraryItemServesThePartitionsDevice) {
  StartOnDemo();
  CPartitionBase* p = Object(1);
  ASSERT_NE(p, nullptr);
  CPartitionBase* origin = p->GetOrigin();
  ASSERT_NE(origin, nullptr);
  IFDiskItem* disk = origin->GetDisk()->GetLibraryDisk();
  ASSERT_NE(disk, nullptr);
  IFDiskItem* first = disk->GetFirstChild();
  ASSERT_NE(first, nullptr);
  IFDiskItem* second = first->GetNext();
  ASSERT_NE(second, nullptr);
  const std::uint32_t refs = first->GetRefCount();
  // Another partition's item is not kept.
  ASSERT_EQ(origin->AttachRWBlock(second), 0u);
  EXPECT_EQ(second->GetRefCount(), refs);
  // The partition's own item: its device is the one the driver mounts.
  ASSERT_EQ(origin->AttachRWBlock(first), 0u);
  EXPECT_EQ(first->GetRefCount(), refs + 1);
  ZYNK::CRWBlock* block = origin->GetRWBlock(0);
  ASSERT_NE(block, nullptr);
  std::uint8_t boot[512] = {};
  ASSERT_EQ(block->ReadBlocks(0, boot, 1), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot) + 3, 4), "NTFS");
  EXPECT_EQ(block->GetNumberOfBlocks() * block->GetBlockSize(), m_parts[0].sectors * 512);
  EXPECT_EQ(origin->AttachRWBlock(first), 69908u);  // not while handed out
  origin->ReleaseRWBlock();
  ASSERT_EQ(p->QueryVolumeInfo(nullptr), 0u);
  EXPECT_EQ(std::string(p->Record().label, strnlen(p->Record().label, 10)), "JOBS_NTFS");
  EXPECT_EQ(origin->AttachRWBlock(nullptr), 69642u);
}

TEST_F(DriverProgressTest, MftCompactionKeepsTheNtfsVolumeAndPassesOverOthers) {
  ZREQUIRE_TOOL("ntfsfix");
  StartOnDemo();
  std::vector<std::uint8_t> request(168, 0);
  request[160] = 3;
  const std::string fat = testrig::Sha256(m_image, m_parts[1].offset(), m_parts[1].sectors * 512);
  {
    RealMode real;
    ASSERT_EQ(Object(1)->DriverControl155(request.data()), 0u);
    // Only NTFS volumes have an MFT: nothing is done to the others.
    EXPECT_EQ(Object(2)->DriverControl155(request.data()), 0u);
  }
  // Planned, nothing is done either.
  EXPECT_EQ(Object(1)->DriverControl155(request.data()), 0u);
  EXPECT_EQ(testrig::Sha256(m_image, m_parts[1].offset(), m_parts[1].sectors * 512), fat);
  ExpectFilesKept(0, "compacted");
}
