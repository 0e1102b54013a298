// The engine's actions that reach a volume through the driver or the core
// on the shared disk: MFT compaction queued and applied, the cluster map of
// volumes the driver has no bitmap for, the check of an HFS+ volume, and
// the boot-sector serial written with the volume unmounted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/core/PartitionActions.h"
#include "engine/model/FsServices.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VolumeDriver.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/ntfs/NtfsDriverServices.h"
#include "zynkhost/DriverServices.h"
#include "zynkhost/NtfsFormat.h"
#include "zynkhost/tests/DemoDiskTest.h"

using namespace zynkhosttest;

namespace {

class DriverJobsTest : public DemoDiskTest {
 protected:
  // compactMFT (537): partition handle at 156, the flags at 160.
  EngineError CompactMft(std::uint32_t step, std::uint32_t n, std::uint8_t flags) {
    std::vector<std::uint8_t> rec(164, 0);
    zbits::PutLE32(&rec[156], Partition(step, n));
    rec[160] = flags;
    return stubAct(step, 537, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // getVolumeClustersMap (538): the handle, then the cluster-map record.
  std::vector<bool> ClusterMap(std::uint32_t step, std::uint32_t n, EngineError* result) {
    std::vector<std::uint8_t> rec(4 + sizeof(ClusterBitmapOut), 0);
    zbits::PutLE32(&rec[0], Partition(step, n));
    *result = stubAct(step, 538, rec.data(), static_cast<std::uint32_t>(rec.size()));
    ClusterBitmapOut out{};
    std::memcpy(&out, &rec[4], sizeof out);
    std::vector<bool> used;
    const auto* bits = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(out.bitmap));
    if (*result != 0 || !bits) return used;
    EXPECT_EQ(out.totalClusters, out.clusterCount);
    for (std::uint32_t c = 0; c < out.clusterCount; ++c) used.push_back((bits[c / 8] >> (c % 8)) & 1);
    return used;
  }

  // Every block of the volume at a partition, allocated or not, as
  // sleuthkit lists them.
  std::vector<bool> SleuthkitBlocks(const PartSpan& p) {
    const auto r = testrig::RunTool({"blkls", "-l", "-e", "-o", std::to_string(p.start), m_image});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<bool> used;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      const auto bar = line.find('|');
      if (bar == std::string::npos || line[0] < '0' || line[0] > '9') continue;
      const std::uint64_t addr = std::stoull(line.substr(0, bar));
      if (addr != used.size()) {
        ADD_FAILURE() << "blkls skipped to block " << addr;
        break;
      }
      used.push_back(line.substr(bar + 1) == "a");
    }
    return used;
  }
};

// The flag words of the MFT compactions the driver was asked for, on
// volumes mounted by the real driver.
std::vector<std::uint32_t> g_compactions;
VolumeDriverServices g_real;

class CWatchedVolume final : public IDriverVolume {
 public:
  explicit CWatchedVolume(IDriverVolume* inner) : m_inner(inner) {}
  std::uint32_t GetInfo(DriverVolumeInfo* out) override { return m_inner->GetInfo(out); }
  std::uint32_t Control(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                        std::uint32_t* returned) override {
    if (code == 155 && in && inSize >= 8) g_compactions.push_back(zbits::GetLE32(static_cast<const std::uint8_t*>(in) + 4));
    return m_inner->Control(code, in, inSize, out, outSize, returned);
  }
  std::uint32_t List(const char* folder, bool (*visit)(const DriverDirEntry&, void*), void* context) override {
    return m_inner->List(folder, visit, context);
  }
  std::uint32_t Stat(const char* path, DriverDirEntry* out) override { return m_inner->Stat(path, out); }
  std::uint32_t Unlink(const char* path) override { return m_inner->Unlink(path); }
  std::uint32_t ReadAt(const char* path, std::uint64_t offset, void* buffer, std::uint32_t length,
                       std::uint32_t* done) override {
    return m_inner->ReadAt(path, offset, buffer, length, done);
  }
  std::uint32_t WriteAt(const char* path, std::uint64_t offset, const void* data, std::uint32_t length) override {
    return m_inner->WriteAt(path, offset, data, length);
  }

 private:
  std::unique_ptr<IDriverVolume> m_inner;
};

IDriverVolume* WatchedMount(ZYNK::CRWBlock* device, std::uint32_t* fsType, std::uint32_t* code) {
  IDriverVolume* v = g_real.mount(device, fsType, code);
  return v ? new CWatchedVolume(v) : nullptr;
}

}  // namespace

TEST_F(DriverJobsTest, MftCompactionIsQueuedAndAppliedOnTheNtfsVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  g_real = DriverServices();
  VolumeDriverServices watched = g_real;
  watched.mount = WatchedMount;
  SetDriverServices(&watched);
  g_compactions.clear();
  StartOnDemo();
  const std::string before = testrig::Sha256(m_image);
  // Both the moving of records to the head and the truncation; the planned
  // step leaves the disk as it is.
  ASSERT_EQ(CompactMft(m_step, 1, 3), 0u);
  EXPECT_EQ(testrig::Sha256(m_image), before);
  const std::string fat = testrig::Sha256(m_image, m_parts[1].offset(), m_parts[1].bytes());
  // A volume without an MFT has nothing to compact.
  ASSERT_EQ(CompactMft(m_step, 2, 3), 0u);
  EXPECT_TRUE(g_compactions.empty());
  ASSERT_EQ(Apply(m_step), 0u);
  // The request's two flags reach the driver, once, for the NTFS volume.
  EXPECT_EQ(g_compactions, std::vector<std::uint32_t>{3u});
  EXPECT_EQ(testrig::Sha256(m_image, m_parts[1].offset(), m_parts[1].bytes()), fat);
  ExpectFilesKept(0, "compacted");
  // Only the two flag bits are passed on.
  const std::uint32_t again = OpenStep();
  ASSERT_EQ(CompactMft(again, 1, 0xFE), 0u);
  ASSERT_EQ(Apply(again), 0u);
  EXPECT_EQ(g_compactions, (std::vector<std::uint32_t>{3u, 2u}));
  ExpectSoundVolume(m_image, m_parts[0], Fs::kNtfs, m_dir, "compacted-again");
  // Without the driver nothing is planned.
  UnregisterDriverServices();
  const std::uint32_t next = OpenStep();
  EXPECT_EQ(CompactMft(next, 1, 1), 65683u);
}

TEST_F(DriverJobsTest, ClusterMapOfAnExtVolumeIsTheCoresAndMatchesSleuthkit) {
  ZREQUIRE_TOOL("blkls");
  StartOnDemo();
  EngineError e = 0;
  const std::vector<bool> used = ClusterMap(m_step, 3, &e);
  ASSERT_EQ(e, 0u);
  const std::vector<bool> want = SleuthkitBlocks(m_parts[2]);
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(used.size(), want.size());
  std::size_t differ = 0, ones = 0;
  for (std::size_t b = 0; b < want.size(); ++b) {
    differ += used[b] != want[b];
    ones += used[b];
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(ones, 0u);
  EXPECT_LT(ones, used.size());
  // Without the core's map no map is read for it.
  const FsJobServices saved = GetFsJobServices();
  FsJobServices without = saved;
  without.usedBlockMap = nullptr;
  SetFsJobServices(&without);
  ClusterMap(m_step, 3, &e);
  EXPECT_EQ(e, 65683u);
  SetFsJobServices(&saved);
}

// An ext2 volume of 1 KiB blocks (its first block is the boot block) and a
// ReiserFS volume, each mapped by the core: ext2 block by block as
// sleuthkit sees it, ReiserFS as many used blocks as its debugger counts.
TEST_F(DriverJobsTest, ClusterMapsOfExt2AndReiserFsVolumes) {
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("mkreiserfs");
  ZREQUIRE_TOOL("debugreiserfs");
  m_image = m_dir.File("linux.img");
  testrig::MakeImage(m_image, 100ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(m_image, "label: dos\nstart=2048, size=65536, type=83\nstart=69632, size=98304, type=83\n"));
  m_parts = testrig::ListPartitions(m_image);
  ASSERT_EQ(m_parts.size(), 2u);
  testrig::FormatOptions ext;
  ext.files = {{"docs/a.txt", std::string(5000, 'a')}, {"b.bin", std::string(300000, 'b')}};
  ext.extraArgs = {"-b", "1024"};
  ASSERT_TRUE(testrig::FormatPartition(m_image, m_parts[0], Fs::kExt2, ext));
  ASSERT_TRUE(testrig::FormatPartition(m_image, m_parts[1], Fs::kReiser, {}));
  StartOnImages({m_image});
  m_step = OpenStep();
  EngineError e = 0;
  const std::vector<bool> extUsed = ClusterMap(m_step, 1, &e);
  ASSERT_EQ(e, 0u);
  const std::vector<bool> extWant = SleuthkitBlocks(m_parts[0]);
  ASSERT_EQ(extUsed.size(), extWant.size());
  EXPECT_EQ(extUsed, extWant);
  EXPECT_TRUE(extUsed[0]);  // the boot block

  const std::vector<bool> reiserUsed = ClusterMap(m_step, 2, &e);
  ASSERT_EQ(e, 0u);
  const std::string volume = m_dir.File("reiser.vol");
  testrig::ExtractPartition(m_image, m_parts[1], volume);
  const auto r = testrig::RunTool({"debugreiserfs", volume});
  const std::uint64_t blocks = NumberAfter(r.out, "Count of blocks on the device:");
  const std::uint64_t free = NumberAfter(r.out, "used [journal, bitmaps, data, reserved] blocks):");
  ASSERT_GT(blocks, 0u) << r.out << r.err;
  EXPECT_EQ(reiserUsed.size(), blocks);
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(reiserUsed.begin(), reiserUsed.end(), true)), blocks - free);
}

namespace {

// What the driver's check was asked.
struct CheckCall {
  int calls = 0;
  std::uint32_t fsType = 0;
  bool write = true;
  std::uint32_t message = 1;
};
CheckCall g_check;

std::uint32_t RecordCheck(std::uint32_t fsType, ZYNK::CRWBlock* device, bool write, bool, std::uint8_t report[88],
                          std::uint32_t message) {
  ++g_check.calls;
  g_check.fsType = fsType;
  g_check.write = write || !device;
  g_check.message = message;
  std::memset(report, 0, 88);
  return 0;
}

}  // namespace

// The core has no HFS+ engine: the engine's check of such a volume is the
// driver's, reading only and without a message object.
TEST_F(DriverJobsTest, TheEnginesCheckOfAnHfsPlusVolumeIsTheDrivers) {
  const std::string hfs = testrig::SharedImage("hfs-images");
  ASSERT_FALSE(hfs.empty());
  const std::string volume = hfs + "/plain.img";
  const std::uint64_t sectors = std::filesystem::file_size(volume) / 512;
  m_image = m_dir.File("hfs-disk.img");
  testrig::MakeImage(m_image, (sectors + 4096) * 512);
  ASSERT_TRUE(testrig::Sfdisk(m_image, "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=af\n"));
  testrig::CopyRange(volume, 0, m_image, 2048 * 512, sectors * 512);
  StartOnImages({m_image});
  m_step = OpenStep();
  CPartitionBase* p = Object(1);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->QueryVolumeInfo(nullptr), 0u);
  ASSERT_TRUE(p->IsHfsPlus());
  const std::string before = testrig::Sha256(m_image);
  // Planned through the action, then applied directly on the object.
  std::vector<std::uint8_t> rec(1312, 0);
  zbits::PutLE32(&rec[4], Partition(m_step, 1));
  EXPECT_EQ(stubAct(m_step, 117, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
  {
    RealMode real;
    EXPECT_EQ(p->CheckFsByEngine(), 0u);
    VolumeDriverServices scripted = DriverServices();
    scripted.check = RecordCheck;
    SetDriverServices(&scripted);
    g_check = {};
    EXPECT_EQ(p->CheckFsByEngine(), 0u);
    RegisterDriverServices();
  }
  EXPECT_EQ(g_check.calls, 1);
  EXPECT_EQ(g_check.fsType, kDriverHfsPlus);
  EXPECT_FALSE(g_check.write);
  EXPECT_EQ(g_check.message, 0u);
  EXPECT_FALSE(p->IsUnmounted());
  EXPECT_EQ(testrig::Sha256(m_image), before);
  // Without the driver's check nothing is planned.
  VolumeDriverServices noCheck = DriverServices();
  noCheck.check = nullptr;
  SetDriverServices(&noCheck);
  EXPECT_EQ(p->CheckFsByEngine(), 65683u);
  RegisterDriverServices();
}

namespace {

// A FAT32 partition over the first sectors of a real volume that logs its
// unmounts, reads, writes and remounts.
class CLoggedPartition final : public CPartition {
 public:
  CLoggedPartition(std::string sectors, bool failUnmount, bool failWrite)
      : m_sectors(std::move(sectors)), m_failUnmount(failUnmount), m_failWrite(failWrite) {}
  bool IsFreeSpace() const override { return false; }
  bool IsExtended() const override { return false; }
  bool IsFormatted() const override { return true; }
  std::uint8_t GetFsKind() const override { return kFsFat32; }
  std::uint32_t GetSectorCount() const override { return static_cast<std::uint32_t>(m_sectors.size() / 512); }
  EngineError ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer) override {
    m_log.push_back("read " + std::to_string(first));
    if ((first + count) * 512 > m_sectors.size()) return 65687;
    std::memcpy(buffer, m_sectors.data() + first * 512, count * 512);
    return 0;
  }
  EngineError WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer) override {
    m_log.push_back("write " + std::to_string(first));
    if (m_failWrite || (first + count) * 512 > m_sectors.size()) return 65687;
    std::memcpy(m_sectors.data() + first * 512, buffer, count * 512);
    return 0;
  }
  EngineError UnmountAll() override {
    m_log.push_back("unmount");
    return m_failUnmount ? 69643u : 0u;
  }
  EngineError CloseAndRemount(std::uint32_t) override {
    m_log.push_back("remount");
    return 0;
  }
  std::vector<std::string> m_log;
  std::string m_sectors;

 private:
  bool m_failUnmount, m_failWrite;
};

}  // namespace

// The driver's NTFS format refuses a partition below 40,960 sectors, and
// a cluster size it does not take, with the real cause and before it
// writes: the partition too small for NTFS whatever the cluster size, the
// cluster size out of limits.
TEST_F(DriverJobsTest, TheNtfsFormatNamesWhyItRefusesAndWritesNothing) {
  StartOnDemo();
  RegisterNtfsFormat();
  const NtfsDriverServices& driver = GetNtfsDriverServices();
  ASSERT_NE(driver.format, nullptr);
  const std::string before = testrig::Sha256(m_image);
  const struct {
    std::uint32_t sectors, clusterBytes, code;
  } cases[] = {
      {32768, 0, fscore::kCodeTooSmallForFs},
      {32768, 4096, fscore::kCodeTooSmallForFs},
      {40959, 512, fscore::kCodeTooSmallForFs},
      {40960, 3 * 512, fscore::kCodeBadClusterSize},
      {40960, 128 * 1024, fscore::kCodeBadClusterSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectors) + " sectors, clusters of " + std::to_string(c.clusterBytes));
    FsJobParams job{};
    job.disk = 0x80;
    job.firstSector = static_cast<std::uint32_t>(m_parts[0].start);
    job.hiddenSectors = static_cast<std::uint32_t>(m_parts[0].start);
    job.sectorCount = c.sectors;
    EXPECT_EQ(driver.format(job, c.clusterBytes, "", false), c.code);
  }
  EXPECT_EQ(testrig::Sha256(m_image), before);
}

TEST_F(DriverJobsTest, BootSectorSerialAndFatLabelAreWrittenWithTheVolumeUnmounted) {
  StartOnDemo();
  const std::string head = testrig::ReadRange(m_image, m_parts[1].offset(), 64 * 512);
  const std::uint8_t serial[8] = {0x78, 0x56, 0x34, 0x12};
  struct Case {
    const char* name;
    bool real, failUnmount, failWrite;
    EngineError result;
    std::vector<std::string> log;
  };
  // FAT32 keeps a backup of its boot sector at sector 6.
  const Case cases[] = {
      {"planned", false, false, false, 0, {"read 0"}},
      {"applied", true, false, false, 0, {"unmount", "read 0", "write 0", "read 6", "write 6", "remount"}},
      {"write fails", true, false, true, 65687, {"unmount", "read 0", "write 0", "remount"}},
      {"volume stays mounted", true, true, false, 69643, {"unmount"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLoggedPartition p(head, c.failUnmount, c.failWrite);
    // The engine's own mode, as an applied step has it.
    if (c.real) engine::EnterRealMode();
    EXPECT_EQ(SetBootSectorSerial(&p, serial), c.result);
    if (c.real) engine::LeaveRealMode();
    EXPECT_EQ(p.m_log, c.log);
    const bool written = c.result == 0 && c.real;
    EXPECT_EQ(p.m_sectors.substr(67, 4) == std::string("\x78\x56\x34\x12"), written);
    EXPECT_EQ(p.m_sectors.substr(6 * 512 + 67, 4) == std::string("\x78\x56\x34\x12"), written);
  }
  // A FAT label (boot sector, its backup and the root folder's entry) is
  // written the same way; nothing at all while the volume stays mounted.
  const std::string volume = testrig::ReadRange(m_image, m_parts[1].offset(), m_parts[1].bytes());
  for (const bool failUnmount : {false, true}) {
    SCOPED_TRACE(failUnmount ? "label, volume stays mounted" : "label");
    CLoggedPartition p(volume, failUnmount, false);
    engine::EnterRealMode();
    EXPECT_EQ(SetFatLabel(&p, "RELABELED", 9), failUnmount ? 69643u : 0u);
    engine::LeaveRealMode();
    ASSERT_FALSE(p.m_log.empty());
    EXPECT_EQ(p.m_log.front(), "unmount");
    EXPECT_EQ(p.m_log.back(), failUnmount ? "unmount" : "remount");
    EXPECT_EQ(p.m_sectors.find("RELABELED") != std::string::npos, !failUnmount);
  }
}
