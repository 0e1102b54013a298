// Discovery and sector transfers over image files (checked with dd/cmp) and
// over the in-memory and fault-injecting test disks.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>

#include "bio/TestDisks.h"
#include "bio/tests/BioTestEnv.h"
#include "bio/tests/FakeMachine.h"

namespace {

using biotest::BioTest;
using testrig::kMiB;

std::string Pattern(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(bytes, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// ZDISK_IMAGES for the duration of a test.
class CScopedImages {
 public:
  explicit CScopedImages(const std::string& value) { setenv("ZDISK_IMAGES", value.c_str(), 1); }
  ~CScopedImages() { unsetenv("ZDISK_IMAGES"); }
};

TEST_F(BioTest, DiscoversImageFilesWithTheirGeometry) {
  const std::string a = tmp.File("a.img"), b = tmp.File("b.img");
  testrig::MakeImage(a, 64 * kMiB);
  testrig::MakeImage(b, 300 * kMiB + 4096);  // not a whole number of cylinders
  CScopedImages env(a + "::" + b);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  ASSERT_EQ(GetDiskCount(), 2);
  const struct {
    int drive;
    std::uint64_t sectors;
  } want[] = {{0x80, 64 * 2048}, {0x81, 300 * 2048 + 8}};
  for (const auto& w : want) {
    DriveParams dp{};
    ASSERT_EQ(GetDriveParameters(w.drive, &dp, 0), 0u);
    EXPECT_EQ(dp.driveNumber, w.drive);
    EXPECT_EQ(dp.heads, 255u);
    EXPECT_EQ(dp.sectorsPerTrack, 63u);
    EXPECT_EQ(dp.cylinders, w.sectors / 16065);
    EXPECT_EQ(dp.totalSectors, (w.sectors / 16065) * 16065);
    EXPECT_EQ(dp.bytesPerSector, 512u);
    EXPECT_EQ(dp.deviceFlags, 0);
    EXPECT_EQ(GetDiskSizeSectors(w.drive - 0x80), w.sectors);
    DriveParams sized{};
    ASSERT_EQ(GetDriveParameters(w.drive, &sized, bio::kGdpDeviceSize), 0u);
    EXPECT_EQ(sized.totalSectors, w.sectors);
  }
  EXPECT_EQ(GetDiskPath(0), a);
  EXPECT_TRUE(IsImageDisk(1));
  EXPECT_NE(Trace().find("add_disk rem=0 " + b + "\n"), std::string::npos);
  // An image has no partition nodes: SysRW never opens a file beside it.
  testrig::WriteFile(a + "1", "not a partition");
  char buf[512];
  EXPECT_EQ(GetPartitionDeviceName(256 + 1), "");
  EXPECT_EQ(SysRW(0, 256 + 1, 0, 1, buf), bioerr::kNoDisk);

  DriveParams untouched{};
  untouched.heads = 77;
  EXPECT_EQ(GetDriveParameters(0x90, &untouched, bio::kGdpNoCopy), 0u);
  EXPECT_EQ(untouched.heads, 77u);
  EXPECT_EQ(GetDriveParameters(0x82, &untouched, 0), bioerr::kInvalidDrive);
  EXPECT_EQ(GetDriveParameters(0x7F, &untouched, 0), bioerr::kInvalidDrive);
  CloseBlockDevices();
  EXPECT_EQ(GetDiskCount(), 0);
}

// A listed image that is missing, empty or shorter than one sector is left
// out, named in the list of disks not served, and the disks after it move up.
TEST_F(BioTest, ImagesThatAreMissingOrEmptyAreNamedAsNotServed) {
  const std::string a = tmp.File("a.img"), missing = tmp.File("missing.img"), empty = tmp.File("empty.img"),
                    tiny = tmp.File("tiny.img"), b = tmp.File("b.img");
  testrig::MakeImage(a, 8 * kMiB);
  testrig::WriteFile(empty, "");
  testrig::WriteFile(tiny, "short");
  testrig::MakeImage(b, 16 * kMiB);
  CScopedImages env(a + ":" + missing + ":" + empty + ":" + tiny + ":" + b);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  ASSERT_EQ(GetDiskCount(), 2);
  EXPECT_EQ(GetDiskPath(0), a);
  EXPECT_EQ(GetDiskPath(1), b);
  const std::vector<bio::UnservedDisk> unserved = {{missing, "missing (no such file)"},
                                                   {empty, "empty (0 bytes)"},
                                                   {tiny, "shorter than one 512-byte sector"}};
  EXPECT_EQ(bio::UnservedDisks(), unserved);
  EXPECT_NE(Trace().find("not served " + missing + "\n"), std::string::npos);
  CloseBlockDevices();
  // The next discovery starts its list afresh.
  CScopedImages again(a);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  EXPECT_TRUE(bio::UnservedDisks().empty());
  CloseBlockDevices();
}

TEST_F(BioTest, AbsRWAgreesWithDdOnTheSameSectors) {
  const std::string img = tmp.File("disk.img");
  testrig::MakeImage(img, 32 * kMiB);
  CScopedImages env(img);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);

  // Ours written, dd reads.
  const std::string ours = Pattern(300 * 512, 1);
  std::string buf = ours;
  ASSERT_EQ(AbsRW(bio::kAbsWrite | bio::kAbsVerify, &dp, 1000, 300, buf.data()), 0u);
  auto dd = testrig::RunTool({"dd", "if=" + img, "bs=512", "skip=1000", "count=300", "status=none"});
  ASSERT_TRUE(dd.ok()) << dd.err;
  EXPECT_TRUE(dd.out == ours);

  // dd writes, ours reads.
  const std::string theirs = Pattern(77 * 512, 2);
  testrig::WriteFile(tmp.File("src"), theirs);
  auto w = testrig::RunTool({"dd", "if=" + tmp.File("src"), "of=" + img, "bs=512", "seek=5000", "conv=notrunc",
                         "status=none"});
  ASSERT_TRUE(w.ok()) << w.err;
  std::string back(77 * 512, '\0');
  ASSERT_EQ(AbsRW(0, &dp, 5000, 77, back.data()), 0u);
  EXPECT_TRUE(back == theirs);

  // cmp sees only the sectors we wrote changed.
  testrig::WriteFile(tmp.File("ours"), ours);
  auto c = testrig::RunTool({"cmp", "-i", std::to_string(1000 * 512) + ":0", "-n", std::to_string(ours.size()), img,
                         tmp.File("ours")});
  EXPECT_TRUE(c.ok()) << c.out;

  // Past the end of the disk: an I/O error, nothing written.
  EXPECT_EQ(AbsRW(bio::kAbsWrite, &dp, 32 * 2048 - 1, 2, buf.data()), bioerr::kIoError);
  struct stat st {};
  ASSERT_EQ(stat(img.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 32 * kMiB);
}

TEST_F(BioTest, SectorsPastTwoTerabytesAreNotCut) {
  const std::string img = tmp.File("big.img");
  const std::uint64_t bytes = (std::uint64_t{1} << 32) * 512 + 64 * kMiB;  // 2 TiB + 64 MiB, sparse
  const int fd = open(img.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    GTEST_SKIP() << "the temporary folder's file system cannot hold a sparse 2 TiB file";
  }
  close(fd);
  CScopedImages env(img);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);
  EXPECT_EQ(GetDiskSizeSectors(0), bytes / 512);
  DriveParams sized{};
  ASSERT_EQ(GetDriveParameters(0x80, &sized, bio::kGdpDeviceSize), 0u);
  EXPECT_EQ(sized.totalSectors, bytes / 512);  // all of it, not a low half
  const std::uint64_t sector = (std::uint64_t{1} << 32) + 5;
  std::string data = Pattern(512, 3);
  ASSERT_EQ(AbsRW(bio::kAbsWrite, &dp, sector, 1, data.data()), 0u);
  EXPECT_TRUE(testrig::ReadRange(img, sector * 512, 512) == data);
  EXPECT_TRUE(testrig::ReadRange(img, 5 * 512, 512) == std::string(512, '\0'));
}

// The test disks: a memory disk behind a fault injector, served as drive 0x80.
class FaultTest : public BioTest {
 protected:
  void SetUp() override {
    BioTest::SetUp();
    mem = std::make_shared<bio::CMemoryDisk>(40000);
    faulty = std::make_shared<bio::CFaultyDisk>(mem);
    source.Add("mem:0", faulty);
    bio::SetDiskSource(&source);
  }
  void Open(std::uint32_t verifySectors = 127) {
    ASSERT_EQ(InitBlockDevices(verifySectors), 0u);
    ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);
  }
  std::shared_ptr<bio::CMemoryDisk> mem;
  std::shared_ptr<bio::CFaultyDisk> faulty;
  bio::CTestDiskSource source;
  DriveParams dp{};
};

struct Call {
  int disk;
  std::uint64_t sector;
  std::uint32_t count;
  int code;
};
std::vector<Call> g_calls;
int g_answer = 0;
int Recorder(int disk, std::uint64_t sector, std::uint32_t count, int code, int* answer) {
  g_calls.push_back({disk, sector, count, code});
  *answer = g_answer;
  return 0;
}

TEST_F(FaultTest, FailedRunRetriesOnlyWhenAskedAndReportsEachSector) {
  Open();
  faulty->AddBadSector(102);
  std::string buf(8 * 512, 'x');

  // No retry flag, no callback: one failed read, no per-sector retry.
  EXPECT_EQ(AbsRW(0, &dp, 100, 8, buf.data()), bioerr::kIoError);
  EXPECT_EQ(faulty->reads(), 2);  // discovery read sector 0

  // The callback asks for the retry although the flag is clear.
  g_calls.clear();
  g_answer = 1;
  SetDiskErrorFunc(Recorder);
  EXPECT_EQ(AbsRW(0, &dp, 100, 8, buf.data()), bioerr::kIoError);
  ASSERT_EQ(g_calls.size(), 9u);
  EXPECT_EQ(g_calls[0].count, 8u);
  EXPECT_EQ(g_calls[0].code, 128);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(g_calls[1 + i].sector, 100u + i);
    EXPECT_EQ(g_calls[1 + i].count, 1u);
    EXPECT_EQ(g_calls[1 + i].code, i == 2 ? 128 : 0) << i;
  }

  // Flag 4 retries without an answer; the callback still hears every sector.
  g_calls.clear();
  g_answer = 0;
  EXPECT_EQ(AbsRW(bio::kAbsRetry, &dp, 100, 8, buf.data()), bioerr::kIoError);
  EXPECT_EQ(g_calls.size(), 9u);
}

TEST_F(FaultTest, RunThatSucceedsOnRetryIsASuccess) {
  Open();
  std::string data = Pattern(16 * 512, 4);
  faulty->FailWriteAt(1);  // a transient failure of the whole run
  g_calls.clear();
  g_answer = 0;
  SetDiskErrorFunc(Recorder);
  EXPECT_EQ(AbsRW(bio::kAbsWrite | bio::kAbsRetry | bio::kAbsVerify, &dp, 500, 16, data.data()), 0u);
  std::string onDisk(data.size(), '\0');
  mem->Peek(500 * 512, onDisk.data(), onDisk.size());
  EXPECT_TRUE(onDisk == data);
  EXPECT_EQ(g_calls.size(), 17u);
}

TEST_F(FaultTest, WritesAreFlushedAndAFailedFlushIsAFailedWrite) {
  Open();
  std::string data = Pattern(512, 5);
  const int syncs = mem->syncs();
  EXPECT_EQ(AbsRW(bio::kAbsWrite, &dp, 7, 1, data.data()), 0u);
  EXPECT_EQ(mem->syncs(), syncs + 1);
  EXPECT_GE(mem->drops(), 1);

  DriveParams fast = dp;
  fast.ioFlags = bio::kIoNoFlush;
  EXPECT_EQ(AbsRW(bio::kAbsWrite, &fast, 7, 1, data.data()), 0u);
  EXPECT_EQ(mem->syncs(), syncs + 1);

  faulty->FailSyncAt(faulty->syncs() + 1);
  EXPECT_EQ(AbsRW(bio::kAbsWrite, &dp, 7, 1, data.data()), bioerr::kIoError);
}

TEST_F(FaultTest, VerifyCatchesACorruptReadBackEvenWithoutTheBuffer) {
  for (std::uint32_t verifySectors : {127u, 0u}) {
    SCOPED_TRACE(verifySectors);
    Open(verifySectors);
    std::string data = Pattern(300 * 512, 6);  // more than one verify chunk
    EXPECT_EQ(AbsRW(bio::kAbsWrite | bio::kAbsVerify, &dp, 1000, 300, data.data()), 0u);
    // Flip a bit in the third read-back chunk.
    faulty->FlipBitAtRead(faulty->reads() + 3, 100, 3);
    EXPECT_EQ(AbsRW(bio::kAbsWrite | bio::kAbsVerify, &dp, 1000, 300, data.data()), bioerr::kIoError);
    // Without the verify flag nothing is read back.
    const int reads = faulty->reads();
    EXPECT_EQ(AbsRW(bio::kAbsWrite, &dp, 1000, 300, data.data()), 0u);
    EXPECT_EQ(faulty->reads(), reads);
    CloseBlockDevices();
  }
}

TEST_F(FaultTest, CrashAtWriteKeepsWhatCameBefore) {
  Open();
  faulty->CrashAtWrite(faulty->writes() + 3);
  for (int i = 0; i < 5; ++i) {
    std::string s(512, static_cast<char>('A' + i));
    EXPECT_EQ(AbsRW(bio::kAbsWrite, &dp, 2000 + i, 1, s.data()), i < 2 ? 0u : bioerr::kIoError) << i;
  }
  EXPECT_TRUE(faulty->crashed());
  char c = 0;
  mem->Peek(2001 * 512, &c, 1);
  EXPECT_EQ(c, 'B');
  mem->Peek(2002 * 512, &c, 1);
  EXPECT_EQ(c, 0);
}

TEST_F(FaultTest, CancelRulesAndNoCancelSections) {
  Open();
  std::string buf(512, '\0');
  const int reads = faulty->reads();

  // Check switch off: the request stays pending and the transfer goes on.
  DiskSetBreak(1);
  EXPECT_EQ(AbsRW(0, &dp, 0, 1, buf.data()), 0u);
  EXPECT_TRUE(hooks.questions.empty());

  // Switch on, the user confirms: cancelled before any I/O.
  DiskSetCancelCheck(1);
  DiskSetQuestionCode(2);
  hooks.answer = 1;
  EXPECT_EQ(AbsRW(0, &dp, 0, 1, buf.data()), zerr::kAborted);
  ASSERT_EQ(hooks.questions.size(), 1u);
  EXPECT_EQ(hooks.questions[0], std::make_pair(3u, 2u));
  EXPECT_EQ(faulty->reads(), reads + 1);
  EXPECT_EQ(DiskTakeBreakState(), 2);  // request consumed, access cancelled
  EXPECT_EQ(DiskTakeBreakState(), 0);

  // The user declines: the transfer proceeds and the request is gone.
  DiskSetBreak(1);
  hooks.answer = 0;
  EXPECT_EQ(AbsRW(0, &dp, 0, 1, buf.data()), 0u);
  EXPECT_EQ(DiskTakeBreakState(), 0);

  // Nested sections switch the check off until the last one ends.
  EnterNoCancelSection();
  EnterNoCancelSection();
  EXPECT_EQ(DiskGetCancelCheck(), 0);
  DiskSetBreak(1);
  hooks.answer = 1;
  EXPECT_EQ(AbsRW(0, &dp, 0, 1, buf.data()), 0u);
  LeaveNoCancelSection();
  EXPECT_EQ(DiskGetCancelCheck(), 0);
  LeaveNoCancelSection();
  EXPECT_EQ(DiskGetCancelCheck(), 1);
  EXPECT_EQ(AbsRW(0, &dp, 0, 1, buf.data()), zerr::kAborted);
  DiskSetCancelCheck(0);
  DiskTakeBreakState();

  // SIGINT raises the request.
  raise(SIGINT);
  EXPECT_EQ(DiskTakeBreakState() & 1, 1);
}

TEST_F(FaultTest, TimingAddsElapsedHundredthsAcrossMidnight) {
  Open();
  DiskIoTiming t{};
  t.readDrive = 0x80;
  SetDiskIoTiming(&t);
  std::string buf(4 * 512, '\0');
  clock.script = {1000, 1250};
  EXPECT_EQ(AbsRW(0, &dp, 0, 4, buf.data()), 0u);
  EXPECT_EQ(t.readTime, 250u);
  EXPECT_EQ(t.readSectors, 4u);
  clock.script = {8639990, 15};  // end before start: the clock passed a day boundary
  clock.next = 0;
  EXPECT_EQ(AbsRW(0, &dp, 0, 4, buf.data()), 0u);
  EXPECT_EQ(t.readTime, 250u + 15 - 8639990 + 8640000);
  EXPECT_EQ(t.readSectors, 8u);
  // Writes are not timed for this record.
  EXPECT_EQ(AbsRW(bio::kAbsWrite, &dp, 0, 4, buf.data()), 0u);
  EXPECT_EQ(t.writeSectors, 0u);
}

TEST_F(FaultTest, NoSuchDiskAndUnreachableSectors) {
  Open();
  char buf[512];
  DriveParams other = dp;
  other.driveNumber = 0x81;
  EXPECT_EQ(AbsRW(0, &other, 0, 1, buf), bioerr::kNoDisk);
  other.driveNumber = 0x10;
  EXPECT_EQ(AbsRW(0, &other, 0, 1, buf), bioerr::kNoDisk);
  g_calls.clear();
  SetDiskErrorFunc(Recorder);
  EXPECT_EQ(AbsRW(0, &dp, ~std::uint64_t{0} / 256, 1, buf), bioerr::kIoError);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(FaultTest, PerformanceTestLeavesTheDataAndRefusesTinyDisks) {
  Open();
  const std::string before = Pattern(2048 * 512, 7);
  const std::uint64_t n = dp.totalSectors;
  mem->Poke((n - 2048) * 512, before.data(), before.size());
  clock.script = {0, 10, 20, 50, 100, 110, 120, 170};
  EXPECT_EQ(TestDiskPerformance(&dp, bio::kPerfReads | bio::kPerfWrites), 0u);
  EXPECT_EQ(dp.ioFlags & (bio::kIoReadTested | bio::kIoWriteTested), bio::kIoReadTested | bio::kIoWriteTested);
  EXPECT_EQ(dp.readSlowdown, 2);   // (30 - 10) / 10
  EXPECT_EQ(dp.writeSlowdown, 4);  // (50 - 10) / 10
  std::string after(before.size(), '\0');
  mem->Peek((n - 2048) * 512, after.data(), after.size());
  EXPECT_TRUE(after == before);

  CloseBlockDevices();
  auto tiny = std::make_shared<bio::CMemoryDisk>(1500);
  tiny->SetGeometry({16, 63, 1});
  bio::CTestDiskSource small;
  small.Add("mem:tiny", tiny);
  bio::SetDiskSource(&small);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  DriveParams t{};
  ASSERT_EQ(GetDriveParameters(0x80, &t, 0), 0u);
  EXPECT_EQ(TestDiskPerformance(&t, bio::kPerfReads | bio::kPerfWrites), zerr::kBadParameter);
  EXPECT_EQ(tiny->syncs(), 0);
}

TEST_F(BioTest, ScansTheMachineInOrderWithGeometryRules) {
  using biotest::CFakeMachine;
  bio::BioPaths().devRoot = "/dev";
  bio::BioPaths().sysRoot = "/sys";
  bio::BioPaths().procRoot = "/proc";
  CFakeMachine m;
  m.AddDisk("/dev/hda", 100000)->SetGeometry({16, 63, 99});
  m.cdroms["/dev/hdc"] = 0;
  auto sda = m.AddDisk("/dev/sda", 1000000);
  sda->SetGeometry({64, 32, 488});
  m.AddDisk("/dev/sdb", 50000)->SetRemovable(true);
  m.AddDisk("/dev/sdc", 50000);
  m.raidMembers.insert("/dev/sdc");
  m.AddDisk("/dev/dma", 80000)->SetGeometry({0, 0, 0});     // mapper: no kernel geometry
  m.AddDisk("/dev/sdd", 80000)->SetGeometry({0, 0, 0});     // not a mapper: skipped
  m.AddDisk("/dev/cciss/c0d0", 70000);
  m.folders["/dev/cciss"] = {"c0d0", "c0d0p1", "ctrl"};
  m.AddDisk("/dev/vda", 60000);
  m.AddDisk("/dev/nvme0n1", 60000);
  m.AddDisk("/dev/nvme10n1", 60000);
  m.AddDisk("/dev/nvme2n1", 60000);
  m.AddDisk("/dev/mmcblk0", 60000);
  m.AddDisk("/dev/loop1", 60000);
  m.folders["/dev"] = {"loop1", "nvme10n1", "nvme0n1p1", "mmcblk0p2", "mmcblk0", "nvme0n1", "nvme2n1", "nvme0", "loop-control"};
  m.cdroms["/dev/sr0"] = 1;
  m.cdroms["/dev/sr3"] = 1;
  // Firmware record of the second BIOS disk matches sda's size: 16 heads.
  m.files["/sys/firmware/edd/int13_dev80/sectors"] = "12345\n";
  m.files["/sys/firmware/edd/int13_dev81/sectors"] = "1000000\n";
  m.files["/sys/firmware/edd/int13_dev81/legacy_max_head"] = "15\n";
  m.files["/proc/sys/kernel/real-root-dev"] = "2049\n";
  bio::SetDiskSource(&m);
  ASSERT_EQ(InitBlockDevices(127), 0u);

  const std::vector<std::string> want = {"/dev/hda",     "/dev/sda",      "/dev/sdb",      "/dev/dma",
                                         "/dev/cciss/c0d0", "/dev/vda",   "/dev/nvme0n1",  "/dev/nvme2n1",
                                         "/dev/nvme10n1", "/dev/mmcblk0", "/dev/loop1"};
  ASSERT_EQ(GetDiskCount(), static_cast<int>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(GetDiskPath(static_cast<int>(i)), want[i]);
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(0x81, &dp, 0), 0u);  // sda: firmware heads
  EXPECT_EQ(dp.heads, 16u);
  EXPECT_EQ(dp.sectorsPerTrack, 63u);
  EXPECT_EQ(dp.cylinders, 1000000u / (16 * 63));
  ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);  // hda: 16/63 kept
  EXPECT_EQ(dp.heads, 16u);
  ASSERT_EQ(GetDriveParameters(0x82, &dp, 0), 0u);  // sdb: removable
  EXPECT_EQ(dp.deviceFlags, bio::kDevRemovable);
  ASSERT_EQ(GetDriveParameters(0x83, &dp, 0), 0u);  // dma: 255/63 without kernel geometry
  EXPECT_EQ(dp.heads, 255u);
  EXPECT_EQ(dp.cylinders, 80000u / 16065);
  EXPECT_EQ(GetCdromDriveCount(), 3);
  EXPECT_EQ(GetCdromDrivePath(0), "/dev/hdc");
  EXPECT_EQ(GetCdromDriveKind(0), 0);
  EXPECT_EQ(GetCdromDrivePath(2), "/dev/sr3");
  EXPECT_EQ(GetRootDeviceNumber(), 2049u);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("/dev/sdc part of raid\n"), std::string::npos);
  EXPECT_NE(trace.find("DM /dev/dma ../mapper/set0\n"), std::string::npos);
  EXPECT_NE(trace.find("althead=16\n"), std::string::npos);
  EXPECT_NE(trace.find("check for disk /dev/cciss/c0d0\n"), std::string::npos);
  EXPECT_NE(trace.find("CDROM SCSI /dev/sr3\n"), std::string::npos);

  // Partition nodes by the kernel's names.
  const struct {
    int disk;
    int part;
    const char* name;
  } names[] = {{1, 1, "/dev/sda1"},       {4, 5, "/dev/cciss/c0d0p5"},  {6, 2, "/dev/nvme0n1p2"},
               {9, 1, "/dev/mmcblk0p1"},  {10, 3, "/dev/loop1p3"},      {5, 1, "/dev/vda1"}};
  for (const auto& n : names) EXPECT_EQ(GetPartitionDeviceName((n.disk + 1) * 256 + n.part), n.name);
  EXPECT_EQ(GetPartitionDeviceName(0), "");
  EXPECT_EQ(GetPartitionDeviceName(20 * 256 + 1), "");
}

TEST_F(BioTest, SizeFromTheThirtyTwoBitAnswerWhenTheSixtyFourBitOneIsInSectors) {
  // A device whose 64-bit size request answers in sectors.
  class CSectorsAnswer : public bio::CMemoryDisk {
   public:
    using CMemoryDisk::CMemoryDisk;
    bool GetSizeBytes64(std::uint64_t* b) override {
      *b = SizeBytes() / 512;
      return true;
    }
  };
  auto d = std::make_shared<CSectorsAnswer>(123456);
  bio::CTestDiskSource s;
  s.Add("mem:odd", d);
  bio::SetDiskSource(&s);
  ASSERT_EQ(InitBlockDevices(0), 0u);
  EXPECT_EQ(GetDiskSizeSectors(0), 123456u);
}

TEST_F(BioTest, PartitionRelativeTransfersGoThroughThePartitionNode) {
  auto disk = std::make_shared<bio::CMemoryDisk>(10000);
  disk->SetImageLike(false);
  auto part = std::make_shared<bio::CMemoryDisk>(2000);
  part->SetImageLike(false);
  bio::CTestDiskSource s;
  s.Add("/dev/sdz", disk);
  s.Add("/dev/sdz2", part);
  bio::SetDiskSource(&s);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  std::string data = Pattern(3 * 512, 8);
  EXPECT_EQ(SysRW(bio::kAbsWrite, 256 + 2, 10, 3, data.data()), 0u);
  std::string back(data.size(), '\0');
  part->Peek(10 * 512, back.data(), back.size());
  EXPECT_TRUE(back == data);
  EXPECT_GE(part->syncs(), 2);  // before the transfer and after the write
  EXPECT_EQ(SysRW(0, 256 + 2, 1999, 2, back.data()), bioerr::kIoError);
  EXPECT_EQ(SysRW(0, 256 + 1, 0, 1, back.data()), bioerr::kNoDisk);
}

}  // namespace

namespace {

TEST_F(BioTest, LoopDeviceIsServedThroughTheKernelsBlockRequests) {
  const std::string img = tmp.File("loop.img");
  testrig::MakeImage(img, 48 * kMiB);
  testrig::LoopDevice loop(img);
  ASSERT_TRUE(loop.ok()) << "no loop device: " << loop.error();
  CScopedImages env(loop.device());
  ASSERT_EQ(InitBlockDevices(127), 0u);
  ASSERT_EQ(GetDiskCount(), 1);
  EXPECT_FALSE(IsImageDisk(0));
  EXPECT_EQ(GetDiskSizeSectors(0), 48u * 2048);
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);
  EXPECT_EQ(dp.heads, 255u);
  EXPECT_EQ(dp.cylinders, 48u * 2048 / 16065);
  std::string data = Pattern(64 * 512, 9);
  ASSERT_EQ(AbsRW(bio::kAbsWrite | bio::kAbsVerify, &dp, 4096, 64, data.data()), 0u);
  CloseBlockDevices();
  EXPECT_TRUE(testrig::ReadRange(img, 4096 * 512, data.size()) == data);
  // The kernel names the loop device's partitions with a 'p'.
  ASSERT_EQ(InitBlockDevices(0), 0u);
  EXPECT_EQ(GetPartitionDeviceName(256 + 1), loop.device() + "p1");
}

}  // namespace

namespace {

TEST_F(BioTest, UndoDiskListsAndRollsBackWhatWasWritten) {
  auto mem = std::make_shared<bio::CMemoryDisk>(20000);
  const std::string before = Pattern(20 * 512, 11);
  mem->Poke(0, before.data(), before.size());
  auto undo = std::make_shared<bio::CUndoDisk>(mem);
  bio::CTestDiskSource s;
  s.Add("mem:u", undo);
  bio::SetDiskSource(&s);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);
  std::string data = Pattern(3 * 512, 12);
  ASSERT_EQ(AbsRW(bio::kAbsWrite, &dp, 4, 3, data.data()), 0u);
  ASSERT_EQ(AbsRW(bio::kAbsWrite, &dp, 5, 1, data.data()), 0u);
  EXPECT_EQ(undo->WrittenSectors(), (std::vector<std::uint64_t>{4, 5, 6}));
  ASSERT_TRUE(undo->Undo());
  std::string after(before.size(), '\0');
  mem->Peek(0, after.data(), after.size());
  EXPECT_TRUE(after == before);
  EXPECT_TRUE(undo->WrittenSectors().empty());
}

}  // namespace

namespace {

// A fill of an image file goes on in the background: a read of its range
// before the sync sees it whole, the sync makes it durable, and what lies
// around it is untouched. A range out of page line, and a drive that
// flushes every write, take the plain way; so does a test disk.
TEST_F(BioTest, FillsWriteTheirByteAndNothingElse) {
  const std::string img = tmp.File("fill.img");
  const std::string around = Pattern(16 * kMiB, 21);
  testrig::WriteFile(img, around);
  CScopedImages env(img);
  ASSERT_EQ(InitBlockDevices(0), 0u);
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);
  DriveParams fast = dp;
  fast.ioFlags = bio::kIoNoFlush;
  DiskIoTiming timing{};
  timing.writeDrive = 0x80;
  SetDiskIoTiming(&timing);
  struct Case {
    const DriveParams* drive;
    std::uint64_t first, count;
    std::uint8_t byte;
  };
  const Case cases[] = {{&fast, 2048, 8192, 0xFF}, {&fast, 12001, 77, 0xA5}, {&dp, 20000, 300, 0x11}};
  std::string expect = around;
  std::uint64_t sectors = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(AbsFill(bio::kAbsWrite, c.drive, c.first, c.count, c.byte), 0u);
    std::string back(c.count * 512, '\0');
    ASSERT_EQ(AbsRW(0, &dp, c.first, static_cast<std::uint32_t>(c.count), back.data()), 0u);
    EXPECT_EQ(back, std::string(c.count * 512, static_cast<char>(c.byte)));
    expect.replace(c.first * 512, c.count * 512, c.count * 512, static_cast<char>(c.byte));
    sectors += c.count;
  }
  ASSERT_EQ(AbsFill(bio::kAbsWrite, &fast, 4096, 2048, 0x00), 0u);
  expect.replace(4096 * 512, 2048 * 512, 2048 * 512, '\0');
  sectors += 2048;
  ASSERT_EQ(SyncDrive(&fast), 0u);
  SetDiskIoTiming(nullptr);
  EXPECT_EQ(timing.writeSectors.Get(), sectors);
  CloseBlockDevices();
  EXPECT_TRUE(testrig::ReadFile(img) == expect);

  auto mem = std::make_shared<bio::CMemoryDisk>(20000);
  bio::CTestDiskSource s;
  s.Add("mem:f", mem);
  bio::SetDiskSource(&s);
  ASSERT_EQ(InitBlockDevices(0), 0u);
  ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);
  dp.ioFlags = bio::kIoNoFlush;
  ASSERT_EQ(AbsFill(bio::kAbsWrite, &dp, 8, 4096, 0x5A), 0u);
  std::string got(4096 * 512, '\0');
  mem->Peek(8 * 512, got.data(), got.size());
  EXPECT_EQ(got, std::string(4096 * 512, '\x5A'));
  EXPECT_EQ(AbsFill(bio::kAbsWrite, &dp, 19999, 2, 0x5A), bioerr::kIoError);
}

}  // namespace
