// File backups carried out by the engine over image disks: a list names a
// partition's volume by its disk's signature and its start, so a backup
// based on it finds the volume again whatever place the disk takes among
// the disks of a later run; lists that name their volume by a number of
// the run that wrote them, or a volume no disk holds, are refused before
// anything is written; a run that fails takes away what it wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/partition/FileBackup.h"
#include "engine/core/StubAct.h"
#include "engine/core/tests/EngineFixture.h"
#include "enginehost/WholeEngine.h"
#include "tests/fixtures/Fixtures.h"

namespace {

namespace fs = std::filesystem;

class FileBackupRun : public EngineTest {
 protected:
  void SetUp() override { RegisterWholeEngine(); }

  // The request queued in a step of its own, then applied: the first
  // refusal, or the apply's answer.
  std::uint32_t Backup(const backup::FileBackupRequest& request) {
    const std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec = backup::MakeFileBackupRecord(request);
    if (const std::uint32_t e = stubAct(step, backup::kActFileBackup, rec.data(), std::uint32_t(rec.size()))) {
      CloseNewest(step);
      return e;
    }
    std::uint8_t go[4] = {};
    const std::uint32_t e = stubAct(step, 262, go, 4);
    // A step whose apply failed stays; the next backup opens its own.
    if (e != 0) CloseNewest(step);
    return e;
  }
  void CloseNewest(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    (void)stubAct(step, 259, rec, 4);
  }
  // The first primary of a disk, by the disk's place among this run's disks.
  std::uint32_t FirstPrimary(std::uint32_t disk) { return HandleOf(0, 13, disk, 0, 1); }
  // The backups' own files, as the list names them (each stored as it is).
  static std::map<std::string, std::string> Stored(const std::string& folder) {
    std::map<std::string, std::string> out = testrig::TreeManifest(folder);
    out.erase(std::string("/") + backup::kFileBackupList);
    for (auto it = out.begin(); it != out.end();) it = it->second == "dir" ? out.erase(it) : std::next(it);
    return out;
  }
};

TEST_F(FileBackupRun, ABaseFindsItsVolumeWhateverPlaceItsDiskTakes) {
  const std::string source = m_dir.File("src.img"), empty = m_dir.File("empty.img"), other = m_dir.File("vor.img");
  testrig::MakeImage(source, 32 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\nlabel-id: 0x1a2b3c4d\n2048,,6\n"));
  const testrig::PartSpan part = testrig::ListPartitions(source).at(0);
  ASSERT_TRUE(testrig::FormatPartition(source, part, testrig::Fs::kFat16,
                                       {"DOCS", {{"docs/a.txt", "alpha\n"}, {"docs/sub/b.txt", "beta\n"}}, {}}));
  for (const std::string& image : {empty, other}) testrig::MakeImage(image, 16 * testrig::kMiB);
  const std::string target = m_dir.File("target");
  backup::FileBackupRequest first;
  first.location = target + "/Docs/";
  StartOnImages({source, empty});
  first.entries = {"zyn://" + std::to_string(FirstPrimary(0)) + "/docs"};
  ASSERT_EQ(Backup(first), 0u);
  const std::string list = target + "/Docs/" + backup::kFileBackupList;
  EXPECT_NE(testrig::ReadFile(list).find("# entry: zyn://mbr-1a2b3c4d-2048/docs\n"), std::string::npos)
      << testrig::ReadFile(list);
  StopEngine();
  m_running = false;

  // A file more on the volume, then a run where the disk is the third.
  const std::string volume = m_dir.File("volume.img");
  testrig::ExtractPartition(source, part, volume);
  ASSERT_TRUE(testrig::FatPut(volume, {{"docs/c.txt", "gamma\n"}}));
  testrig::CopyRange(volume, 0, source, part.offset(), part.bytes());
  m_images.clear();
  StartOnImages({empty, other, source});
  backup::FileBackupRequest based;
  based.location = list;
  based.baseKind = backup::kBaseFiles;
  ASSERT_EQ(Backup(based), 0u);
  const std::string increment = target + "/Docs/increment.1";
  EXPECT_NE(testrig::ReadFile(increment + "/" + backup::kFileBackupList).find("# entry: zyn://mbr-1a2b3c4d-2048/docs\n"),
            std::string::npos);
  // What it keeps is what the volume holds now, as mtools reads it, the new
  // file among it.
  std::map<std::string, std::string> now;
  ASSERT_TRUE(testrig::VolumeManifest(source, testrig::Fs::kFat16, &now, part.offset()));
  const std::map<std::string, std::string> kept = Stored(increment);
  EXPECT_TRUE(kept.count("/docs/c.txt")) << testrig::ManifestDifference({}, kept);
  for (const auto& [path, sha] : kept) EXPECT_EQ(now[path], sha) << path;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(source, part, testrig::Fs::kFat16, &report)) << report;
}

// Lists that cannot name their volume for sure are refused when the backup
// is queued, with the cause; no folder is made.
TEST_F(FileBackupRun, ListsThatCannotNameTheirVolumeAreRefused) {
  StartEngine({"label: dos\nlabel-id: 0x01020304\n2048,,6\n"});
  const struct {
    const char* text;
    std::uint32_t refusal;
  } cases[] = {
      {"# comment: \n# entry: zyn://40/docs\n", backup::kFbVolumeByHandle},
      {"# comment: \n# entry: zyn://mbr-deadbeef-2048/docs\n", backup::kFbVolumeMissing},
      {"# comment: \n# entry: zyn://mbr-01020304-4096/docs\n", backup::kFbVolumeMissing},
      {"# comment: \n# entry: docs\n", backup::kFbListNotValid},
      {"5\tdocs/a.txt\n", backup::kFbListNotValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string folder = m_dir.File("base");
    fs::remove_all(folder);
    testrig::WriteFile(folder + "/" + backup::kFileBackupList, c.text);
    backup::FileBackupRequest based;
    based.location = folder + "/" + backup::kFileBackupList;
    based.baseKind = backup::kBaseFiles;
    EXPECT_EQ(Backup(based), c.refusal);
    EXPECT_EQ(testrig::TreeManifest(folder).size(), 1u) << "nothing beside the list";
  }
}

// A run that fails on its way takes away the files and folders it made and
// nothing else: a folder that was there stays with what it held.
TEST_F(FileBackupRun, AFailedRunLeavesNothingOfItself) {
  StartEngine({""});
  const std::string one = m_dir.File("one"), two = m_dir.File("two");
  testrig::WriteFile(one + "/a.txt", "alpha\n");
  testrig::WriteFile(two + "/b.txt", "beta\n");
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "into a folder that was there" : "into a new folder");
    const std::string target = m_dir.File(existed ? "kept" : "new");
    if (existed) testrig::WriteFile(target + "/Docs/mine.txt", "mine\n");
    const std::uint32_t step = OpenStep();
    backup::FileBackupRequest request;
    request.location = target + "/Docs/";
    request.entries = {one, two};
    std::vector<std::uint8_t> rec = backup::MakeFileBackupRecord(request);
    ASSERT_EQ(stubAct(step, backup::kActFileBackup, rec.data(), std::uint32_t(rec.size())), 0u);
    // The second folder goes before the step is applied: the run fails
    // after it has stored the first one's file.
    const std::string moved = m_dir.File("moved");
    fs::rename(two, moved);
    std::uint8_t go[4] = {};
    EXPECT_NE(stubAct(step, 262, go, 4), 0u);
    CloseNewest(step);
    fs::rename(moved, two);
    if (existed) {
      EXPECT_EQ(testrig::TreeManifest(target),
                (std::map<std::string, std::string>{{"/Docs", "dir"}, {"/Docs/mine.txt", testrig::Sha256Of("mine\n")}}));
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  // A backup based on an earlier one that fails leaves no increment folder.
  const std::string base = m_dir.File("base");
  testrig::WriteFile(base + "/" + backup::kFileBackupList, "# comment: \n# entry: " + one + "\n# entry: " +
                                                                m_dir.File("gone") + "\n");
  backup::FileBackupRequest based;
  based.location = base + "/" + backup::kFileBackupList;
  based.baseKind = backup::kBaseFiles;
  EXPECT_NE(Backup(based), 0u);
  EXPECT_FALSE(fs::exists(base + "/increment.1"));
}

}  // namespace
