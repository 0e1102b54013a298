// A restore cut by a power loss: the fault disk drops every write from a
// chosen one on, a new start over what reached the disk finds the restore
// reported unfinished and the partition not a volume, and a second restore
// completes it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/PartitionArchive.h"
#include "bio/TestDisks.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/tests/EngineFixture.h"
#include "enginehost/WholeEngine.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VObject.h"
#include "platform/trannic/trannic.h"
#include "vavezu/fsengines/FsCore.h"
#include "zynkhost/DriverServices.h"
#include "backup/partition/tests/ArchiveRequests.h"

namespace {

using testrig::Fs;

constexpr std::uint32_t kSourceNumber = 2;  // the backup disk's FAT16 partition

class RestorePowerCutTest : public EngineTest {
 protected:
  void SetUp() override {
    archivetest::RegisterServices();
    const std::string source = testrig::PrivateCopy("backup-disk", m_dir, "source.img");
    ASSERT_FALSE(source.empty());
    m_part = testrig::ListPartitions(source)[kSourceNumber];
    m_archive = m_dir.File("fat16.zqa");
    m_manifest = Manifest(source);
    // The target: a small disk with one partition of that size, freshly
    // formatted empty.
    m_target = m_dir.File("target.img");
    testrig::MakeImage(m_target, m_part.bytes() + 2 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_target, "label: dos\nstart=2048, size=" + std::to_string(m_part.sectors) + ", type=6\n"));
    m_part.start = 2048;
    ASSERT_TRUE(testrig::FormatPartition(m_target, m_part, Fs::kFat16));
    StartOnImages({source});
    const std::uint32_t step = OpenStep();
    ASSERT_EQ(Backup(step), 0u);
    ASSERT_EQ(Apply(step), 0u);
    StopEngine();
    m_running = false;
    const std::string bytes = testrig::ReadFile(m_target);
    m_sectors = bytes.size() / 512;
    m_original = bytes;
  }

  EngineError Backup(std::uint32_t step) {
    std::vector<std::uint8_t> rec(backup::kBackupPath + m_archive.size() + 1, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->length = std::uint32_t(rec.size());
    p->source = HandleOf(step, 13, 0, kSourceNumber, 1);
    p->flags = backup::kBackupAutoNames;
    p->level = 1;
    std::memcpy(rec.data() + backup::kBackupPath, m_archive.c_str(), m_archive.size());
    return stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
  }

  EngineError Restore(std::uint32_t step) {
    std::vector<std::uint8_t> rec(backup::kRestoreReference + trannic::kReferenceRoom, 0);
    const std::size_t n = trannic::MakeFileReference(rec.data() + backup::kRestoreReference, trannic::kReferenceRoom,
                                                     6, 0, "", m_archive.c_str());
    rec.resize(backup::kRestoreReference + n);
    auto* r = reinterpret_cast<backup::RestoreParams*>(rec.data());
    r->length = std::uint32_t(rec.size());
    r->target = HandleOf(step, 13, 0, 0, 1);
    r->mode = 4;
    return stubAct(step, 272, rec.data(), std::uint32_t(rec.size()));
  }

  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }

  // The target disk in memory, as it was made.
  std::shared_ptr<bio::CMemoryDisk> FreshDisk() {
    auto memory = std::make_shared<bio::CMemoryDisk>(m_sectors);
    for (std::size_t at = 0; at < m_original.size(); at += 65536) {
      const char* block = m_original.data() + at;
      if (std::any_of(block, block + 65536, [](char c) { return c != 0; })) memory->Poke(at, block, 65536);
    }
    return memory;
  }

  // Writes the memory disk back to the image file for the real tools.
  void SaveDisk(const bio::CMemoryDisk& memory) {
    testrig::MakeImage(m_target, m_sectors * 512);
    const int fd = ::open(m_target.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> block(65536);
    for (std::uint64_t at = 0; at < m_sectors * 512; at += block.size()) {
      memory.Peek(at, block.data(), block.size());
      if (std::any_of(block.begin(), block.end(), [](char c) { return c != 0; }))
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), off_t(at)), ssize_t(block.size()));
    }
    ::close(fd);
  }

  std::map<std::string, std::string> Manifest(const std::string& image) {
    std::map<std::string, std::string> m;
    EXPECT_TRUE(testrig::VolumeManifest(image, Fs::kFat16, &m, m_part.offset()));
    return m;
  }

  // Starts over the disk, restores with the write `cutAt` (counted from the
  // apply's start; 0: none) and every later one lost, and stops; the
  // writes the apply made.
  int RestoreOnto(std::shared_ptr<bio::IDiskDevice> disk, int cutAt, EngineError* applied) {
    auto faulty = std::make_shared<bio::CFaultyDisk>(disk);
    bio::CTestDiskSource source;
    source.Add("mem:0", faulty);
    bio::CScopedDiskSource scope(&source);
    EXPECT_EQ(InitEngine(0), 0u);
    // Shown, the restored partition keeps its entry: the restore's writes
    // are its data and its mark only.
    LayoutSettings settings;
    CopyCurrentSettings(&settings);
    settings.doNotHideTarget = 1;
    EXPECT_EQ(SaveLayout(&settings), 0u);
    const std::uint32_t step = OpenStep();
    EXPECT_EQ(Restore(step), 0u);
    const int before = faulty->writes();
    if (cutAt) faulty->CrashAtWrite(before + cutAt);
    *applied = Apply(step);
    const int writes = faulty->writes() - before;
    StopEngine();
    return writes;
  }

  // Restores cut at the first write, one amid the data and the very last;
  // each new start reports the cut and finds no half-written volume; a
  // last, uncut restore makes the partition whole.
  void CutEverywhere(bool lenient) {
    std::uint32_t disk = 9, first = 0, sectors = 0;
    // An uncut restore, for the count of its writes: it leaves no mark.
    EngineError applied = 1;
    const int writes = RestoreOnto(FreshDisk(), 0, &applied);
    ASSERT_EQ(applied, 0u);
    ASSERT_GT(writes, 4);
    EXPECT_EQ(backup::CheckUnfinishedRestore(&disk, &first, &sectors), 0u);

    // The first write, one amid the data and the very last.
    std::shared_ptr<bio::CMemoryDisk> memory;
    const std::string partitionBefore = m_original.substr(m_part.offset(), m_part.bytes());
    for (int cutAt : {1, writes / 2, writes}) {
      SCOPED_TRACE(cutAt);
      memory = FreshDisk();
      RestoreOnto(memory, cutAt, &applied);
      EXPECT_NE(applied, 0u) << "a cut restore never answers success";

      // A new start that knows only the disk and the engine folder.
      {
        bio::CTestDiskSource source;
        source.Add("mem:0", memory);
        bio::CScopedDiskSource scope(&source);
        // The start itself says which restore was cut and from what file, in
        // the engine's log (what this start added to it).
        const std::size_t logBefore = testrig::ReadFile(EngineFolder() + "/vxlog.txt").size();
        ASSERT_EQ(StartWholeEngine(0), 0u);
        const bool reported = backup::CheckUnfinishedRestore(&disk, &first, &sectors) == backup::kRestoreUnfinished;
        auto* part = static_cast<CPartitionBase*>(ResolveVObject(HandleOf(0, 13, 0, 0, 1)));
        ASSERT_NE(part, nullptr);
        std::string now(m_part.bytes(), '\0');
        memory->Peek(m_part.offset(), now.data(), now.size());
        SaveDisk(*memory);
        const bool formatted = part->IsFormatted();
        StopEngine();
        const std::string log = testrig::ReadFile(EngineFolder() + "/vxlog.txt").substr(logBefore);
        // The process here outlives the cut and sees its writes fail, which
        // the mark then names; a process the cut ends leaves the mark saying
        // so (FreeSpaceRestoreCut).
        const std::size_t line = log.find("Restore Primary partition 0 (disk 0) from file: " + m_archive + ": ");
        const bool logged = line != std::string::npos && log.find(" (sectors ", line) != std::string::npos;
        EXPECT_EQ(logged, reported) << log;
        if (reported) {
          EXPECT_EQ(disk, 0u);
          EXPECT_EQ(first, m_part.start);
          EXPECT_EQ(sectors, m_part.sectors);
        } else {
          // A file copy's first write is the table, its last the type id
          // its new volume calls for; an image restore's last write is the
          // boot sector's parameter fix, made once its data is whole and
          // its mark gone: cut there, the data is untouched or whole.
          EXPECT_TRUE(lenient || cutAt == writes) << "every cut of an image restore's data is reported";
        }
        // Untouched, whole, or no volume at all: never a half-written one.
        if (now != partitionBefore) {
          if (reported) {
            EXPECT_FALSE(formatted) << "the model sees no volume there";
            EXPECT_FALSE(testrig::CheckPartition(m_target, m_part, Fs::kFat16)) << "the checker sees no volume there";
          } else {
            std::string report;
            EXPECT_TRUE(testrig::CheckPartition(m_target, m_part, Fs::kFat16, &report)) << report;
            EXPECT_EQ(testrig::ManifestDifference(m_manifest, Manifest(m_target)), "");
          }
        }
      }
    }
    // Restored again, the partition is whole and the mark gone.
    RestoreOnto(memory, 0, &applied);
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(backup::CheckUnfinishedRestore(&disk, &first, &sectors), 0u);
    SaveDisk(*memory);
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
    EXPECT_TRUE(testrig::CheckPartition(m_target, m_part, Fs::kFat16, &report)) << report;
    EXPECT_EQ(testrig::ManifestDifference(m_manifest, Manifest(m_target)), "");
  }

  testrig::PartSpan m_part;
  std::string m_target, m_archive, m_original;
  std::map<std::string, std::string> m_manifest;
  std::uint64_t m_sectors = 0;
};

TEST_F(RestorePowerCutTest, ACutRestoreIsReportedUnfinishedAndItsPartitionIsNeverAVolume) { CutEverywhere(false); }

// The same for a restore by file copy into a smaller partition: the new
// volume's identifying sectors wait in memory until every file is in.
TEST_F(RestorePowerCutTest, ACutFileCopyIntoASmallerPartitionIsNeverAVolume) {
  m_part.sectors = m_part.sectors * 8 / 10 / 2048 * 2048;  // whole MiBs, as the memory disk copies them
  ::unlink(m_target.c_str());
  // Room behind it, so that the model's free space (whole cylinders) takes
  // the partition anew at its size.
  testrig::MakeImage(m_target, m_part.bytes() + 16 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(m_target, "label: dos\nstart=2048, size=" + std::to_string(m_part.sectors) + ", type=6\n"));
  ASSERT_TRUE(testrig::FormatPartition(m_target, m_part, Fs::kFat16));
  m_original = testrig::ReadFile(m_target);
  m_sectors = m_original.size() / 512;
  CutEverywhere(true);
}

}  // namespace
