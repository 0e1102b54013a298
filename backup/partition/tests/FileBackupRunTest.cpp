// File backups carried out by the engine over image disks: a list names a
// partition's volume by its disk's signature and its start, so a backup
// based on it finds the volume again whatever place the disk takes among
// the disks of a later run; lists that name their volume by a number of
// the run that wrote them, or a volume no disk holds, are refused before
// anything is written; a run that fails takes away what it wrote. Entries
// of one name (files of two volumes, two volumes' roots, two folders here)
// are kept apart and go back, restored with the real tools, each to its
// own volume; a backup based on such a list, or on a list of an earlier
// version, finds each file's base.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/partition/FileBackup.h"
#include "backup/partition/tests/DriverScripts.h"
#include "backup/partition/tests/FileBackupRestore.h"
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
  EXPECT_NE(testrig::ReadFile(list).find("# entry: zyn://mbr-1a2b3c4d-2048/docs\n# root: mbr-1a2b3c4d-2048/docs\n"),
            std::string::npos)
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
  // What it keeps, in the volume's folder, is what the volume holds now, as
  // mtools reads it, the new file among it.
  std::map<std::string, std::string> now;
  ASSERT_TRUE(testrig::VolumeManifest(source, testrig::Fs::kFat16, &now, part.offset()));
  const std::map<std::string, std::string> kept = Stored(increment);
  const std::string folder = "/mbr-1a2b3c4d-2048";
  EXPECT_TRUE(kept.count(folder + "/docs/c.txt")) << testrig::ManifestDifference({}, kept);
  for (const auto& [path, sha] : kept) {
    ASSERT_EQ(path.rfind(folder + "/", 0), 0u) << path;
    EXPECT_EQ(now[path.substr(folder.size())], sha) << path;
  }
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

// Two disks of image volumes whose entries meet at one name: b.bin in a
// FAT16 and in an NTFS volume of the first, the first partitions of both
// disks whole (the first's b.bin among its files again), and two folders
// of this computer named docs. Each file is stored once at a path of its
// own, and the restore puts each back on its own volume, where the real
// tools read what the volume held and judge the volume sound. A backup
// based on the list stores only what changed, where its base has it.
TEST_F(FileBackupRun, EntriesOfOneNameAreKeptApartAndGoBackToTheirOwnVolumes) {
  using testrig::Fs;
  const std::string one = m_dir.File("one.img"), two = m_dir.File("two.img");
  testrig::MakeImage(one, 40 * testrig::kMiB);
  testrig::MakeImage(two, 24 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(one, "label: dos\nlabel-id: 0x0a0a0a0a\nstart=2048, size=32768, type=6\n"
                                   "start=34816, size=40960, type=7\n"));
  ASSERT_TRUE(testrig::Sfdisk(two, "label: dos\nlabel-id: 0x0b0b0b0b\n2048,,6\n"));
  const std::vector<testrig::PartSpan> p1 = testrig::ListPartitions(one), p2 = testrig::ListPartitions(two);
  const std::map<std::string, std::string> fat = {{"b.bin", drivertest::Noise(300000, 1)}, {"docs/x.txt", "one\n"}},
                                           ntfs = {{"b.bin", drivertest::Noise(123456, 2)}},
                                           other = {{"docs/x.txt", "two\n"}, {"c.txt", "gamma\n"}};
  ASSERT_TRUE(testrig::FormatPartition(one, p1[0], Fs::kFat16, {"ONE", fat, {}}));
  ASSERT_TRUE(testrig::FormatPartition(one, p1[1], Fs::kNtfs, {"TWO", ntfs, {}}));
  ASSERT_TRUE(testrig::FormatPartition(two, p2[0], Fs::kFat16, {"OTHER", other, {}}));
  testrig::WriteFile(m_dir.File("here/a/docs/a.txt"), "from a\n");
  testrig::WriteFile(m_dir.File("here/b/docs/a.txt"), "from b\n");
  StartOnImages({one, two});
  const std::string fat1 = std::to_string(FirstPrimary(0)), ntfs1 = std::to_string(HandleOf(0, 13, 0, 1, 1)),
                    fat2 = std::to_string(FirstPrimary(1));
  backup::FileBackupRequest request;
  request.location = m_dir.File("target/All/");
  request.entries = {"zyn://" + fat1 + "/b.bin", "zyn://" + ntfs1 + "/b.bin", "zyn://" + fat1, "zyn://" + fat2,
                     m_dir.File("here/a/docs"), m_dir.File("here/b/docs")};
  ASSERT_EQ(Backup(request), 0u);
  const std::string folder = m_dir.File("target/All");
  const std::string list = testrig::ReadFile(folder + "/" + backup::kFileBackupList);
  for (const char* root : {"# root: mbr-0a0a0a0a-2048/b.bin\n", "# root: mbr-0a0a0a0a-34816/b.bin\n",
                           "# root: mbr-0a0a0a0a-2048\n", "# root: mbr-0b0b0b0b-2048\n", "# root: docs\n",
                           "# root: docs~2\n"})
    EXPECT_NE(list.find(root), std::string::npos) << root << list;

  // Restored: each volume made again, empty, and its files put back on it.
  auto restored = filebackuptest::RestoredByVolume(folder);
  const struct {
    std::uint64_t bytes;
    Fs kind;
    std::map<std::string, std::string> files, want;
  } volumes[] = {{p1[0].bytes(), Fs::kFat16, restored["mbr-0a0a0a0a-2048"], fat},
                 {p1[1].bytes(), Fs::kNtfs, restored["mbr-0a0a0a0a-34816"], ntfs},
                 {p2[0].bytes(), Fs::kFat16, restored["mbr-0b0b0b0b-2048"], other}};
  const std::string back = m_dir.File("back.img");
  for (const auto& v : volumes) {
    std::map<std::string, std::string> files, want;
    for (const auto& [path, bytes] : v.files) files[path.substr(1)] = bytes;
    for (const auto& [path, bytes] : v.want) want["/" + path] = testrig::Sha256Of(bytes);
    std::remove(back.c_str());
    ASSERT_TRUE(testrig::FormatFile(back, v.bytes, v.kind, {"BACK", files, {}}));
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(back, v.kind, &got));
    for (auto it = got.begin(); it != got.end();) it = it->second == "dir" ? got.erase(it) : std::next(it);
    EXPECT_EQ(testrig::ManifestDifference(want, got), "");
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(back, v.kind, &report)) << report;
  }
  EXPECT_EQ(restored[""], (std::map<std::string, std::string>{{m_dir.File("here/a/docs/a.txt"), "from a\n"},
                                                              {m_dir.File("here/b/docs/a.txt"), "from b\n"}}));

  // One file changes: the backup based on the list keeps it alone, under
  // the root its base gives it. (The list is dated a minute on, the change
  // two: what the volumes' clocks wrote in the list's second is older.)
  const auto date = [](const std::string& path, int ahead) {
    struct utimbuf t {};
    t.actime = t.modtime = ::time(nullptr) + ahead;
    ASSERT_EQ(::utime(path.c_str(), &t), 0) << path;
  };
  date(folder + "/" + backup::kFileBackupList, 60);
  testrig::WriteFile(m_dir.File("here/b/docs/a.txt"), "from b, changed\n");
  date(m_dir.File("here/b/docs/a.txt"), 120);
  backup::FileBackupRequest based;
  based.location = folder + "/" + backup::kFileBackupList;
  based.baseKind = backup::kBaseFiles;
  ASSERT_EQ(Backup(based), 0u);
  EXPECT_EQ(filebackuptest::Restored(folder + "/increment.1"),
            (std::map<std::string, std::string>{{"/docs~2/a.txt", testrig::Sha256Of("from b, changed\n")}}));
}

// Two volumes that go by one name (a disk and its copy, one signature) are
// refused: neither the list nor the backup could tell their files apart.
TEST_F(FileBackupRun, TwoVolumesOfOneNameAreRefused) {
  const std::string one = m_dir.File("one.img"), copy = m_dir.File("copy.img");
  testrig::MakeImage(one, 16 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(one, "label: dos\nlabel-id: 0x0c0c0c0c\n2048,,6\n"));
  ASSERT_TRUE(testrig::FormatPartition(one, testrig::ListPartitions(one).at(0), testrig::Fs::kFat16,
                                       {"ONE", {{"a.txt", "alpha\n"}}, {}}));
  ASSERT_TRUE(testrig::CopySparse(one, copy));
  StartOnImages({one, copy});
  backup::FileBackupRequest request;
  request.location = m_dir.File("target/Both/");
  request.entries = {"zyn://" + std::to_string(FirstPrimary(0)), "zyn://" + std::to_string(FirstPrimary(1))};
  EXPECT_EQ(Backup(request), backup::kFbVolumesAlike);
  EXPECT_FALSE(fs::exists(m_dir.File("target")));
}

// A list an earlier version wrote (no roots: a volume's folder kept under
// its own name) is the base of a new backup: what did not change is found
// in it, and what changed goes where the base keeps its folder.
TEST_F(FileBackupRun, AListOfAnEarlierVersionIsTheBaseOfANewBackup) {
  const std::string source = m_dir.File("src.img");
  testrig::MakeImage(source, 16 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\nlabel-id: 0x1a2b3c4d\n2048,,6\n"));
  const testrig::PartSpan part = testrig::ListPartitions(source).at(0);
  ASSERT_TRUE(testrig::FormatPartition(source, part, testrig::Fs::kFat16,
                                       {"DOCS", {{"docs/a.txt", "alpha\n"}, {"docs/sub/b.txt", "beta\n"}}, {}}));
  const std::string base = m_dir.File("Docs");
  testrig::WriteFile(base + "/docs/a.txt", "alpha\n");
  testrig::WriteFile(base + "/docs/sub/b.txt", "beta\n");
  // Dated a minute on: the volume's files are older, as they were when it
  // was written; the file added since is dated later still.
  testrig::WriteFile(base + "/" + backup::kFileBackupList,
                     "# comment: \n# entry: zyn://mbr-1a2b3c4d-2048/docs\n6\tdocs/a.txt\n5\tdocs/sub/b.txt\n");
  struct utimbuf later {};
  later.actime = later.modtime = ::time(nullptr) + 60;
  ASSERT_EQ(::utime((base + "/" + backup::kFileBackupList).c_str(), &later), 0);
  const std::string volume = m_dir.File("volume.img"), added = m_dir.File("c.txt");
  testrig::WriteFile(added, "gamma\n");
  later.actime = later.modtime = ::time(nullptr) + 120;
  ASSERT_EQ(::utime(added.c_str(), &later), 0);
  testrig::ExtractPartition(source, part, volume);
  // mcopy -m keeps the file's own time.
  const testrig::RunResult put = testrig::RunTool({"mcopy", "-m", "-i", volume, added, "::/docs/c.txt"}, "",
                                                  {{"MTOOLS_SKIP_CHECK", "1"}});
  ASSERT_TRUE(put.ok()) << put.err;
  testrig::CopyRange(volume, 0, source, part.offset(), part.bytes());
  StartOnImages({source});
  backup::FileBackupRequest based;
  based.location = base + "/" + backup::kFileBackupList;
  based.baseKind = backup::kBaseFiles;
  ASSERT_EQ(Backup(based), 0u);
  std::string list;
  EXPECT_EQ(filebackuptest::Restored(base + "/increment.1", &list),
            (std::map<std::string, std::string>{{"/docs/c.txt", testrig::Sha256Of("gamma\n")}}));
  EXPECT_NE(list.find("# entry: zyn://mbr-1a2b3c4d-2048/docs\n# root: docs\n"), std::string::npos) << list;
}

}  // namespace
