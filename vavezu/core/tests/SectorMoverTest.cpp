// The sector mover on image disks laid out by sfdisk and filled by the real
// formatters: moves in both directions, overlapping or not, checked with
// the real file-system checkers; failing transfers; the boot-sector fix at
// the target; and power losses at chosen writes of a restartable move,
// finished from the restart record after a reboot.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "bio/BioEnv.h"
#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/core/tests/MoverVolumes.h"

namespace {

using testrig::Fs;
using testrig::kMiB;
using testrig::kSector;

// The test's own copy of the shared disk whose one partition at `start`
// holds a volume of `fs` with movertest::kFiles.
std::string CopyOfVolumeImage(const testrig::TempDir& dir, const std::string& name, Fs fs, std::uint64_t start) {
  std::string image = testrig::PrivateCopy(movertest::VolumeFixture(fs, start), dir, name);
  EXPECT_FALSE(image.empty());
  return image;
}

SectorMoveJob MoveJob(std::uint32_t from, std::uint32_t to, std::uint32_t count, bool restartable,
                      std::uint8_t targetDisk = 0x80) {
  SectorMoveJob job{};
  job.sourceDisk = 0x80;
  job.targetDisk = targetDisk;
  job.transferFlags = restartable ? fscore::kMoveRestartable : 0;
  job.sourceFirstSector = from;
  job.targetFirstSector = to;
  job.sectorCount = count;
  job.hiddenSectors = to;
  return job;
}

// The volume at `start` passes its checker and holds the files.
void ExpectVolume(const std::string& image, const testrig::TempDir& dir, Fs fs, std::uint64_t start,
                  std::uint64_t sectors) {
  const std::string volume = dir.File("check.vol");
  testrig::ExtractPartition(image, testrig::PartSpan{start, sectors, ""}, volume);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, fs, &report)) << report;
  const std::string files = dir.File("files");
  std::filesystem::remove_all(files);
  ASSERT_TRUE(testrig::ExtractVolume(volume, fs, files));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(movertest::kFiles, fs), testrig::TreeManifest(files)),
            "");
}

struct MoveCase {
  Fs fs;
  std::uint32_t from, to;
  std::uint32_t chunk;  // expected chunk size
};

class SectorMoverMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(SectorMoverMoves, TargetPassesCheckerWithFilesAndBytesEqual) {
  const MoveCase c = GetParam();
  testrig::TempDir dir;
  const std::uint32_t count = 32768;
  const std::string image = CopyOfVolumeImage(dir, "disk.img", c.fs, c.from);
  ASSERT_FALSE(image.empty());
  const std::string before = dir.File("before.vol");
  testrig::ExtractPartition(image, testrig::PartSpan{c.from, count, ""}, before);

  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  SectorMoveJob job = MoveJob(c.from, c.to, count, false);
  EXPECT_EQ(MoveChunkSize(job), c.chunk);
  ASSERT_EQ(MovePartSectors(&job), 0u);
  EXPECT_EQ(job.chunksDone, (count + c.chunk - 1) / c.chunk);
  CloseBlockDevices();

  ExpectVolume(image, dir, c.fs, c.to, count);
  // Every sector but the boot sector is the source's; the FAT boot sector
  // differs only in its geometry and hidden sectors.
  EXPECT_EQ(testrig::Sha256(image, (std::uint64_t{c.to} + 1) * kSector, (count - 1) * kSector),
            testrig::Sha256(before, kSector, (count - 1) * kSector));
  std::string boot = testrig::ReadRange(image, std::uint64_t{c.to} * kSector, kSector);
  std::string original = testrig::ReadRange(before, 0, kSector);
  if (c.fs != Fs::kExt2) {
    EXPECT_EQ(zbits::GetLE32(boot.data() + 28), c.to);
    boot.replace(24, 8, 8, '\0');
    original.replace(24, 8, 8, '\0');
  }
  EXPECT_EQ(boot, original);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectorMoverMoves,
    ::testing::Values(MoveCase{Fs::kFat16, 2048, 3048, 1000},     // towards the end, overlapping: backwards
                      MoveCase{Fs::kFat16, 40960, 39960, 1000},   // towards the start, overlapping: forwards
                      MoveCase{Fs::kExt2, 2048, 42048, 4064},     // apart
                      MoveCase{Fs::kExt2, 40960, 35960, 4064},    // overlapping, farther than a chunk
                      MoveCase{Fs::kExt2, 2048, 9048, 4064}),     // towards the end, farther than a chunk
    [](const ::testing::TestParamInfo<MoveCase>& info) {
      const MoveCase& c = info.param;
      return std::string(c.fs == Fs::kExt2 ? "Ext2" : "Fat16") + "From" + std::to_string(c.from) + "To" +
             std::to_string(c.to);
    });

TEST(SectorMover, SamePlaceCopiesNothingAndOtherDiskUsesFullChunks) {
  SectorMoveJob same = MoveJob(2048, 2048, 5000, false);
  EXPECT_EQ(MoveChunkSize(same), fscore::kMoveChunkSectors);
  SectorMoveJob other = MoveJob(2048, 2049, 5000, false, 0x81);
  EXPECT_EQ(MoveChunkSize(other), fscore::kMoveChunkSectors);
  EXPECT_EQ(MoveChunkSize(MoveJob(2048, 2049, 5000, false)), 1u);

  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 8 * kMiB);
  CCoreDisks disks;
  auto faulty = disks.AddImage(image, true);
  disks.Start();
  const int writes = faulty->writes();
  EXPECT_EQ(MovePartSectors(&same), 0u);
  EXPECT_EQ(faulty->writes(), writes);
}

TEST(SectorMover, FailedReadOrWriteFailsTheMove) {
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 16 * kMiB);
  testrig::WriteRange(image, 2048 * kSector, std::string(10000 * kSector, 'S'));
  for (bool failRead : {true, false}) {
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    disks.Start();
    faulty->AddBadSector(failRead ? 2048 + 6000 : 20000 + 5000);
    SectorMoveJob job = MoveJob(2048, 20000, 10000, false);
    EXPECT_EQ(MovePartSectors(&job), fscore::kCodeIoError) << (failRead ? "read" : "write");
    EXPECT_EQ(job.chunksDone, 1u) << "the chunk with the bad sector is not counted";
    CloseBlockDevices();
    // Nothing of the failed chunk was written from a buffer it never held.
    if (failRead) EXPECT_EQ(testrig::ReadRange(image, (20000 + 4064) * kSector, kSector), std::string(kSector, '\0'));
    testrig::WriteRange(image, 20000 * kSector, std::string(10000 * kSector, '\0'));
  }
}

TEST(SectorMover, BootSectorFixReachesFat32BackupAndSparesUnknownVolumes) {
  testrig::TempDir dir;
  const std::string image = CopyOfVolumeImage(dir, "disk.img", Fs::kFat32, 2048);
  ASSERT_FALSE(image.empty());
  const std::string target = dir.File("target.img");
  const std::uint32_t count = 73728;  // 36 MiB
  testrig::MakeImage(target, 128 * kMiB);
  // An unknown volume whose first sector happens to end in 55 AA.
  std::string foreign(kSector, '\x5C');
  foreign[510] = '\x55';
  foreign[511] = '\xAA';
  testrig::WriteRange(image, 90000 * kSector, foreign);

  CCoreDisks disks;
  disks.AddImage(image);
  disks.AddImage(target);
  disks.Start();
  SectorMoveJob job = MoveJob(2048, 4095, count, false, 0x81);
  job.hiddenSectors = 4095;
  ASSERT_EQ(MovePartSectors(&job), 0u);
  SectorMoveJob unknown = MoveJob(90000, 100000, 100, false, 0x81);
  ASSERT_EQ(MovePartSectors(&unknown), 0u);
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(0x81, &dp, 0), 0u);
  CloseBlockDevices();

  for (std::uint64_t s : {std::uint64_t{4095}, std::uint64_t{4095 + 6}}) {
    const std::string bs = testrig::ReadRange(target, s * kSector, kSector);
    EXPECT_EQ(zbits::GetLE16(bs.data() + 24), dp.sectorsPerTrack) << s;
    EXPECT_EQ(zbits::GetLE16(bs.data() + 26), dp.heads) << s;
    EXPECT_EQ(zbits::GetLE32(bs.data() + 28), 4095u) << s;
  }
  ExpectVolume(target, dir, Fs::kFat32, 4095, count);
  EXPECT_EQ(testrig::ReadRange(target, 100000 * kSector, kSector), foreign);
}

TEST(SectorMover, PlainCopyIsDurableBeforeItIsReportedDone) {
  // Without restart the copy skips the flush after each request; it is
  // made durable once, before the move returns.
  CCoreDisks disks;
  auto mem = std::make_shared<bio::CMemoryDisk>(65536);
  auto faulty = std::make_shared<bio::CFaultyDisk>(mem);
  disks.AddDevice(faulty);
  disks.Start();
  SectorMoveJob job = MoveJob(2048, 30000, 20000, false);
  ASSERT_EQ(MovePartSectors(&job), 0u);
  EXPECT_EQ(job.chunksDone, 5u);
  EXPECT_GE(faulty->syncs(), 1);
  EXPECT_LT(faulty->syncs(), 5);
}

// A stand-in for the file-system engines: sectors of odd hundreds are free.
std::uint32_t g_openResult = 0;
int g_opens = 0, g_closes = 0;
const MoverFsAccess kStripes = {
    [](const SectorMoveJob&, void** context, MoverVolumeFacts* facts) {
      ++g_opens;
      if (g_openResult != 0) return g_openResult;
      *context = &g_opens;
      facts->firstDataSector = 50;
      facts->sectorsPerCluster = 1;
      facts->window = 256;
      return 0u;
    },
    [](void*, std::uint32_t sector, std::uint32_t) { return (sector / 100) % 2 == 0; },
    [](void* context) {
      EXPECT_EQ(context, &g_opens);
      ++g_closes;
    },
};

TEST(SectorMover, KnownFileSystemMovesOnlyUsedSectors) {
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 16 * kMiB);
  struct Case {
    std::uint32_t openResult;
    std::uint8_t flags;
    bool onlyUsed;
    std::uint32_t expect;
  };
  const Case cases[] = {
      {0, 0, true, 0},                                // known: used sectors only
      {0, fscore::kMoveEverySector, false, 0},        // asked to copy every sector
      {3, 0, false, 0},                               // not a file system the engines know
      {128, 0, false, fscore::kCodeIoError},          // the volume could not be read: fatal
  };
  SetMoverFsAccess(&kStripes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openResult);
    testrig::WriteRange(image, 2048 * kSector, std::string(1000 * kSector, 'S'));
    testrig::WriteRange(image, 10000 * kSector, std::string(1000 * kSector, 'T'));
    g_openResult = c.openResult;
    g_opens = g_closes = 0;
    {
      CCoreDisks disks;
      disks.AddImage(image);
      disks.Start();
      SectorMoveJob job = MoveJob(2048, 10000, 1000, false);
      job.transferFlags = c.flags;
      EXPECT_EQ(MovePartSectors(&job), c.expect);
    }
    EXPECT_EQ(g_closes, c.openResult == 0 && c.flags == 0 ? 1 : 0);
    for (std::uint32_t i = 0; i < 1000; i += 25) {
      const bool used = i < 50 || (i / 100) % 2 == 0;
      const char want = c.expect != 0 ? 'T' : (used || !c.onlyUsed) ? 'S' : 'T';
      EXPECT_EQ(testrig::ReadRange(image, (10000 + i) * kSector, kSector), std::string(kSector, want)) << i;
    }
  }
  SetMoverFsAccess(nullptr);
}

// ---- power loss --------------------------------------------------------------------

class SectorMoverPowerLoss : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kFrom = 2048, kTo = 3048, kCount = 32768;

  void SetUp() override {
    m_original = CopyOfVolumeImage(m_dir, "original.img", Fs::kFat16, kFrom);
    ASSERT_FALSE(m_original.empty());
    m_mbr = testrig::ReadRange(m_original, 0, kSector);
    // The clean, restartable move every interrupted one must end up as.
    m_reference = m_dir.File("reference.img");
    std::filesystem::copy_file(m_original, m_reference);
    CCoreDisks disks;
    auto faulty = disks.AddImage(m_reference, true);
    disks.Start();
    SectorMoveJob job = MoveJob(kFrom, kTo, kCount, true);
    ASSERT_EQ(MovePartSectors(&job), 0u);
    m_totalWrites = faulty->writes();
    CloseBlockDevices();
    EXPECT_EQ(testrig::ReadRange(m_reference, 0, kSector), m_mbr);
  }

  // Everything but the restart record, which keeps its last state.
  std::string Contents(const std::string& image) {
    return testrig::Sha256(image, 0, 56 * kSector) + testrig::Sha256(image, 57 * kSector);
  }

  testrig::TempDir m_dir;
  std::string m_original, m_reference, m_mbr;
  int m_totalWrites = 0;
};

TEST_F(SectorMoverPowerLoss, ResumeFromTheRecordFinishesTheMove) {
  ASSERT_GT(m_totalWrites, 60);
  // Before the boot program is in place, early in the move, at a change of
  // the record's twelve, late, at the removal and at the boot-sector fix.
  for (int crashAt : {1, 3, 4, 5, 6, 29, 38, m_totalWrites / 2, m_totalWrites - 3, m_totalWrites - 1, m_totalWrites}) {
    SCOPED_TRACE(crashAt);
    const std::string image = m_dir.File("work.img");
    std::filesystem::remove(image);
    std::filesystem::copy_file(m_original, image);
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    disks.Start();
    faulty->CrashAtWrite(crashAt);
    SectorMoveJob job = MoveJob(kFrom, kTo, kCount, true);
    EXPECT_NE(MovePartSectors(&job), 0u);

    disks.Reboot({image});
    if (!RestartIsPending()) {
      // Cut before restart support stood: nothing of the source was touched.
      EXPECT_LE(crashAt, 3);
      CloseBlockDevices();
      EXPECT_EQ(testrig::ReadRange(image, 0, kSector), m_mbr);
      EXPECT_EQ(testrig::Sha256(image, kFrom * kSector, kCount * kSector),
                testrig::Sha256(m_original, kFrom * kSector, kCount * kSector));
      continue;
    }
    EXPECT_EQ(RestartResume(), 0u);
    EXPECT_FALSE(RestartIsPending());
    CloseBlockDevices();
    EXPECT_EQ(testrig::ReadRange(image, 0, kSector), m_mbr);
    EXPECT_EQ(Contents(image), Contents(m_reference));
  }
}

// Each chunk of this move lands on the source of the one before, and the
// record naming a chunk shares its flush: a power loss may keep the record
// without the chunk, or tear the chunk after it. `revert` writes back the
// original sectors of part of one chunk, as a disk that lost those writes.
TEST_F(SectorMoverPowerLoss, RecordWithoutItsChunkOrTornNextChunkIsMovedAgain) {
  constexpr std::uint32_t kChunk = kTo - kFrom;
  // Every sector after the boot sector different, so no lost write can
  // pass for the data it should have written.
  const std::string original = m_dir.File("random.img");
  std::filesystem::copy_file(m_original, original);
  {
    std::mt19937_64 random(86);
    std::string bytes((kCount - 1) * kSector, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) zbits::PutLE64(&bytes[i], random());
    testrig::WriteRange(original, (kFrom + 1) * kSector, bytes);
  }
  // The clean move every cut one must end up as, with the numbers of the
  // writes of the record.
  const std::string reference = m_dir.File("random-moved.img");
  std::filesystem::copy_file(original, reference);
  std::vector<int> records;
  {
    CCoreDisks disks;
    auto faulty = disks.AddImage(reference, true);
    disks.Start();
    faulty->WatchSector(56);
    SectorMoveJob job = MoveJob(kFrom, kTo, kCount, true);
    ASSERT_EQ(MovePartSectors(&job), 0u);
    records = faulty->watchedWrites();
  }
  ASSERT_GT(records.size(), 20u);
  const int record = records[records.size() / 2];
  struct Case {
    const char* what;
    int crashAt;       // the cut: the chunk after the record, or the record after that chunk
    int chunkBack;     // which chunk loses sectors: 1 the one the record names last, 0 the next
    std::uint32_t from, sectors;  // inside that chunk
  };
  const Case cases[] = {
      {"record durable, its chunk lost", record + 1, 1, 0, kChunk},
      {"record durable, its chunk torn", record + 1, 1, kChunk / 2, kChunk / 2},
      {"next chunk torn after a durable record", record + 2, 0, 0, kChunk / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = m_dir.File("work.img");
    std::filesystem::remove(image);
    std::filesystem::copy_file(original, image);
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    disks.Start();
    faulty->CrashAtWrite(c.crashAt);
    SectorMoveJob job = MoveJob(kFrom, kTo, kCount, true);
    EXPECT_NE(MovePartSectors(&job), 0u);
    CloseBlockDevices();
    // The chunks the record names, and where the one the case spoils lies
    // (the move runs from the end).
    const std::string head = testrig::ReadRange(image, 56 * kSector + 100 + 20, 4);
    const std::uint32_t named = zbits::GetLE32(head.data());
    ASSERT_GT(named, 1u);
    const std::uint64_t chunk = named - c.chunkBack;
    const std::uint64_t first = kTo + kCount - (chunk + 1) * kChunk + c.from;
    testrig::WriteRange(image, first * kSector, testrig::ReadRange(original, first * kSector, c.sectors * kSector));

    disks.Reboot({image});
    ASSERT_TRUE(RestartIsPending());
    EXPECT_EQ(RestartResume(), 0u);
    EXPECT_FALSE(RestartIsPending());
    CloseBlockDevices();
    EXPECT_EQ(testrig::ReadRange(image, 0, kSector), m_mbr);
    EXPECT_EQ(Contents(image), Contents(reference));
  }
}

// A caller that recorded the move and installed restart support before
// the mover refused it (here a count past the disk's end) has nothing to
// finish: the job goes from the record, and the caller's removal of restart
// support leaves the disk as it was, byte for byte but for the restart
// support's own record and saved master boot record.
TEST_F(SectorMoverPowerLoss, AMoveRefusedBeforeItBeginsLeavesNothingPending) {
  const std::string image = m_dir.File("work.img");
  std::filesystem::copy_file(m_original, image);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    SectorMoveJob job = MoveJob(kFrom, kTo, 0x7FFFFFFF, true);
    RestartSetJob(0x80, kFrom, kTo, job.sectorCount, 0x06, 0, 0);
    ASSERT_EQ(RestartOpenBootDisk(), 0);
    RecordMoveJob(job);
    ASSERT_EQ(RestartInstall(), 0);
    RestartEnterJob();
    EXPECT_EQ(MovePartSectors(&job), fscore::kCodeOutOfRange);
    RestartLeaveJob();
    EXPECT_EQ(RestartRecord().jobKind, fscore::kJobNone);
    EXPECT_FALSE(RestartRemove());
    EXPECT_FALSE(RestartIsPending());
  }
  const auto outsideRestartSectors = [](const std::string& path) {
    return testrig::Sha256(path, 0, 56 * kSector) + testrig::Sha256(path, 57 * kSector, 5 * kSector) +
           testrig::Sha256(path, 63 * kSector);
  };
  EXPECT_EQ(outsideRestartSectors(image), outsideRestartSectors(m_original));
}

TEST_F(SectorMoverPowerLoss, CancelRemovesRestartSupport) {
  const std::string image = m_dir.File("work.img");
  std::filesystem::copy_file(m_original, image);
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  // The user stops the move half way; the disk layer asks, the answer is yes.
  CCancelConfirmed yes;
  SetFsMessageSink([](std::uint32_t kind, const char* text) {
    if (kind == fscore::kMsgPercent && reinterpret_cast<std::uintptr_t>(text) >= 50) DiskSetBreak(1);
  });
  std::uint8_t description[20];
  SectorMoveJob job = MoveJob(kFrom, kTo, kCount, true);
  std::memcpy(description, &job, sizeof description);
  EXPECT_EQ(MovePartition(description), zerr::kAborted);
  SetFsMessageSink(nullptr);
  EXPECT_FALSE(RestartIsPending());
  CloseBlockDevices();
  EXPECT_EQ(testrig::ReadRange(image, 0, kSector), m_mbr);
}

}  // namespace
