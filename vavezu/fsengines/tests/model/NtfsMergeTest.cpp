// mergePartitions (299) of two NTFS volumes made by mkntfs and filled by
// ntfs-3g, queued and applied through the engine's entry point: the
// partitions a whole number of clusters apart and an odd number of sectors
// apart, the request naming the lower or the higher partition first. After
// the merge sfdisk --verify, ntfsfix -n and ntfsresize -i -f -n accept the
// disk and the one volume left, one read-only ntfs-3g mount shows every file
// of both (the second's under the named folder) with its contents, and a
// file of the second volume whose access rights the first volume's $Secure
// does not hold keeps its descriptor. A power loss at the first and last
// writes and at writes spread over the merge, then the next start in a new
// process that knows only the disk and the engine folder: the merge is
// finished, or (cut among the writes that install restart support) both
// volumes are as they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/model/FsServices.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"
#include "vavezu/fsengines/tests/model/NtfsClusterImages.h"

using namespace modeljobs;

namespace {

constexpr std::uint64_t kMergeFirst = 2048;
constexpr std::uint64_t kSize = 40960;  // 20 MiB each
constexpr const char* kFolder = "Joined";
constexpr int kMergeRestartWrites = 3;

using clusterimages::Noise;

std::map<std::string, std::string> FirstFiles() {
  return {{"a.txt", "the first volume\n"}, {"docs/readme.md", "# kept root\n"}, {"big-a.bin", Noise(1, 200000)}};
}

// Enough in the root and in one folder for both to need index blocks.
std::map<std::string, std::string> SecondFiles() {
  std::map<std::string, std::string> m{{"b.txt", "the second volume\n"},
                                       {"photos/p1.bin", Noise(2, 300000)},
                                       {"photos/deeper/p2.bin", Noise(3, 5000)},
                                       {"secret.txt", "only mine\n"}};
  for (int i = 0; i < 60; ++i) m["many/file-" + std::to_string(i) + ".txt"] = "entry " + std::to_string(i) + "\n";
  for (int i = 0; i < 30; ++i) m["root-" + std::to_string(i) + ".dat"] = Noise(100 + i, 700 + i);
  return m;
}

// The kept volume's files at the root, the joined one's under the folder.
std::map<std::string, std::string> MergedFiles(bool firstKept) {
  std::map<std::string, std::string> m = firstKept ? FirstFiles() : SecondFiles();
  for (const auto& [path, data] : firstKept ? SecondFiles() : FirstFiles()) m[std::string(kFolder) + "/" + path] = data;
  return m;
}

// The raw descriptor ntfs-3g reads for a path of a volume.
std::string AclOf(const std::string& volume, const std::string& path) {
  testrig::TempDir mnt;
  const testrig::RunResult m = testrig::RunTool({"ntfs-3g", "-o", "ro", volume, mnt.path()});
  if (!m.ok()) return "mount failed: " + m.err;
  const testrig::RunResult r =
      testrig::RunTool({"getfattr", "-n", "system.ntfs_acl", "-e", "hex", "--only-values", mnt.File(path)});
  testrig::RunTool({"umount", mnt.path()});
  return r.ok() ? r.out : "getfattr failed: " + r.err;
}

// The two volumes' kinds, the formatters' extra arguments and their size.
struct Kinds {
  testrig::Fs first = testrig::Fs::kNtfs, second = testrig::Fs::kNtfs;
  std::vector<std::string> firstArgs, secondArgs;
  std::uint64_t size = kSize;
};

// The core's merge behind a wrapper that notes how many writes the apply
// had made when the merge was first asked: those were the conversions'.
const CoreEngineTest* g_running = nullptr;
int g_writesBeforeMerge = -1;
decltype(FsJobServices::merge) g_coreMerge = nullptr;
EngineError NotingMerge(const PartitionRecord* keep, const PartitionRecord* join, const char* folder, bool apply,
                        std::uint8_t thenKind, PartitionCommitFn commit, void* context) {
  if (g_writesBeforeMerge < 0 && g_running) g_writesBeforeMerge = g_running->ApplyWrites();
  return g_coreMerge(keep, join, folder, apply, thenKind, commit, context);
}

class NtfsMerge : public CoreEngineTest, public ::testing::WithParamInterface<int> {
 protected:
  // Two NTFS primaries, the second at kMergeFirst + kSize + gap; the second's
  // secret file given rights of its own through a mount with permissions.
  std::string MakeDisk(const testrig::TempDir& dir, std::uint64_t gap, std::string* acl, const Kinds& k = {}) {
    const std::string image = dir.File("disk0.img");
    testrig::MakeImage(image, (k.size * 2 + kMergeFirst + gap + 2048) * 512);
    auto type = [](testrig::Fs f) { return f == testrig::Fs::kNtfs ? "7" : "c"; };
    const std::string layout = "label: dos\nstart=" + std::to_string(kMergeFirst) + ", size=" + std::to_string(k.size) +
                               ", type=" + type(k.first) + "\nstart=" + std::to_string(kMergeFirst + k.size + gap) +
                               ", size=" + std::to_string(k.size) + ", type=" + type(k.second) + "\n";
    if (!testrig::Sfdisk(image, layout)) return "";
    const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
    if (parts.size() != 2) return "";
    testrig::FormatOptions a, b;
    a.files = FirstFiles();
    b.files = SecondFiles();
    a.extraArgs = k.firstArgs;
    b.extraArgs = k.secondArgs;
    if (!testrig::FormatPartition(image, parts[0], k.first, a) ||
        !testrig::FormatPartition(image, parts[1], k.second, b))
      return "";
    if (k.second != testrig::Fs::kNtfs) return image;
    const std::string volume = dir.File("second.vol");
    testrig::ExtractPartition(image, parts[1], volume);
    testrig::TempDir mnt;
    if (!testrig::RunTool({"ntfs-3g", "-o", "permissions", volume, mnt.path()}).ok()) return "";
    const bool changed = testrig::RunTool({"chmod", "0600", mnt.File("secret.txt")}).ok() &&
                         testrig::RunTool({"chmod", "0750", mnt.File("photos")}).ok();
    testrig::RunTool({"umount", mnt.path()});
    if (!changed) return "";
    testrig::CopyRange(volume, 0, image, parts[1].offset(), parts[1].bytes());
    *acl = AclOf(volume, "secret.txt");
    return acl->find("failed") == std::string::npos ? image : "";
  }

  // The merge (299) of partitions a and b (1-based), applied with the power
  // lost at write `cut` (0: never); the writes the apply made.
  // With `atRestart` it is planned for the next start, which is cut.
  int Merge(const std::string& image, std::uint32_t a, std::uint32_t b, int cut, EngineError* result,
            const std::string& folder = kFolder, bool atRestart = false) {
    return ApplyWithCut(
        image, cut,
        [&](std::uint32_t step) {
          std::vector<std::uint8_t> rec(325 + folder.size(), 0);
          zbits::PutLE32(&rec[4], Partition(step, a));
          zbits::PutLE32(&rec[8], Partition(step, b));
          std::memcpy(&rec[324], folder.data(), folder.size());
          EXPECT_EQ(stubAct(step, 299, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
        },
        result, atRestart);
  }

  // One partition over both, and the checkers' and one mount's judgement.
  void ExpectMerged(const std::string& image, const testrig::TempDir& dir, std::uint64_t end, bool firstKept,
                    const std::string& acl, testrig::Fs fs = testrig::Fs::kNtfs) {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(image);
    EXPECT_EQ(parts[0].start, kMergeFirst);
    EXPECT_EQ(parts[0].start + parts[0].sectors, end);
    const std::string volume = dir.File("merged.vol");
    testrig::ExtractPartition(image, parts[0], volume);
    EXPECT_TRUE(testrig::CheckFs(volume, fs, &report)) << report;
    std::map<std::string, std::string> files;
    ASSERT_TRUE(testrig::VolumeManifest(volume, fs, &files));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(MergedFiles(firstKept), fs), files), "");
    if (fs != testrig::Fs::kNtfs) return;
    const testrig::RunResult r = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", volume});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(ReadBackupBoot(image, parts[0]), testrig::ReadRange(image, parts[0].offset(), 512))
        << "the backup boot sector differs";
    if (!acl.empty()) EXPECT_EQ(AclOf(volume, firstKept ? std::string(kFolder) + "/secret.txt" : "secret.txt"), acl);
  }

  void MakeEngineFolder() { ::mkdir(EngineFolder().c_str(), 0700); }

  // Each volume as it was, by its checker and one listing.
  void ExpectUntouched(const std::string& image, const testrig::TempDir& dir, const Kinds& k = {}) {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 2u);
    const testrig::Fs kinds[2] = {k.first, k.second};
    const std::map<std::string, std::string> want[2] = {FirstFiles(), SecondFiles()};
    for (int i = 0; i < 2; ++i) {
      const std::string volume = dir.File("part" + std::to_string(i) + ".vol");
      testrig::ExtractPartition(image, parts[i], volume);
      EXPECT_TRUE(testrig::CheckFs(volume, kinds[i], &report)) << report;
      std::map<std::string, std::string> files;
      ASSERT_TRUE(testrig::VolumeManifest(volume, kinds[i], &files));
      EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(want[i], kinds[i]), files), "");
    }
  }

  // The writes a merge of partitions 1 and 2 applied whole to a copy of
  // `fresh` (or planned for the next start and carried out there) made
  // before the core's merge was asked: the conversions'. 0 when it failed.
  int ConversionWrites(const std::string& fresh, bool atRestart) {
    const FsJobServices saved = GetFsJobServices();
    FsJobServices noting = saved;
    g_coreMerge = saved.merge;
    noting.merge = NotingMerge;
    g_running = this;
    g_writesBeforeMerge = -1;
    SetFsJobServices(&noting);
    testrig::TempDir dir;
    const std::string image = dir.File("whole.img");
    EngineError e = 1;
    if (testrig::CopySparse(fresh, image)) Merge(image, 1, 2, 0, &e, kFolder, atRestart);
    RestartForgetState();
    SetFsJobServices(&saved);
    g_running = nullptr;
    EXPECT_EQ(e, 0u);
    return e == 0 ? g_writesBeforeMerge : 0;
  }

  // The writes of the merge of partitions a and b (the request's order)
  // applied whole to a copy of `fresh`; 0 when it failed.
  int WritesOfAWholeMerge(const std::string& fresh, std::uint32_t a, std::uint32_t b) {
    testrig::TempDir dir;
    const std::string image = dir.File("whole.img");
    if (!testrig::CopySparse(fresh, image)) return 0;
    EngineError e = 0;
    const int total = Merge(image, a, b, 0, &e);
    RestartForgetState();
    EXPECT_EQ(e, 0u);
    return e == 0 ? total : 0;
  }

  // A copy of `fresh` in `dir` merged with the power lost at write `cut`,
  // then the machine's next start; the copy ("" when it could not be made).
  std::string CutAndStartAgain(const std::string& fresh, const testrig::TempDir& dir, std::uint32_t a, std::uint32_t b,
                               int cut) {
    const std::string image = dir.File("cut.img");
    if (!testrig::CopySparse(fresh, image)) return "";
    EngineError e = 0;
    Merge(image, a, b, cut, &e);
    EXPECT_NE(e, 0u) << "a merge that lost its disk reported success";
    RestartForgetState();
    EXPECT_EQ(RebootAndResume(image), 0);
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "the restart program stayed";
    return image;
  }

  // A merge of partitions 1 and 2 (in the request's order) applied whole.
  void MergeWhole(const std::string& image, std::uint32_t a, std::uint32_t b) {
    EngineError e = 0;
    Merge(image, a, b, 0, &e);
    RestartForgetState();
    ASSERT_EQ(e, 0u);
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "the restart program stayed";
  }

  static std::string ReadBackupBoot(const std::string& image, const testrig::PartSpan& p) {
    return testrig::ReadRange(image, (p.start + p.sectors - 1) * 512, 512);
  }
};

struct Layout {
  const char* name;
  std::uint64_t gap;  // sectors between the partitions
  std::uint32_t a, b;  // the request's order
};
constexpr Layout kLayouts[] = {
    {"WholeClusters", 0, 1, 2},
    {"OddSectors", 3, 1, 2},
    {"HigherKept", 0, 2, 1},
    {"HigherKeptOddSectors", 5, 2, 1},
};

TEST_P(NtfsMerge, BothVolumesEndInOne) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("getfattr");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  const Layout& l = kLayouts[GetParam()];
  testrig::TempDir dir;
  std::string acl;
  const std::string image = MakeDisk(dir, l.gap, &acl);
  ASSERT_FALSE(image.empty());
  MergeWhole(image, l.a, l.b);
  ExpectMerged(image, dir, kMergeFirst + 2 * kSize + l.gap, l.a == 1, acl);
}

// Cut at the chosen writes of the merge, then the next start: finished as
// if never cut, or, cut while restart support was being installed, both
// volumes as they were.
TEST_P(NtfsMerge, EveryCutIsFinishedAtTheNextStart) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_TOOL("getfattr");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  const Layout& l = kLayouts[GetParam()];
  testrig::TempDir base;
  std::string acl;
  const std::string fresh = MakeDisk(base, l.gap, &acl);
  ASSERT_FALSE(fresh.empty());
  const int total = WritesOfAWholeMerge(fresh, l.a, l.b);
  ASSERT_GT(total, 10);
  for (const int cut : testrig::CutPoints(total, 8, 3)) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(total));
    testrig::TempDir dir;
    const std::string image = CutAndStartAgain(fresh, dir, l.a, l.b, cut);
    ASSERT_FALSE(image.empty());
    if (testrig::ListPartitions(image).size() == 2) {
      // Nothing was left to finish: both volumes stand as they were.
      EXPECT_LE(cut, kMergeRestartWrites) << "the merge was not finished";
      ExpectUntouched(image, dir);
      continue;
    }
    ExpectMerged(image, dir, kMergeFirst + 2 * kSize + l.gap, l.a == 1, acl);
    if (HasFatalFailure()) return;
  }
}

// Volumes of other kinds and cluster sizes: brought to one cluster size
// (the smaller) as NTFS first, and two FAT32 volumes made FAT32 again.
struct KindCase {
  const char* name;
  Kinds kinds;
  testrig::Fs result;
};
const KindCase kKindCases[] = {
    {"NtfsClusterSizes", {testrig::Fs::kNtfs, testrig::Fs::kNtfs, {}, {"-c", "1024"}, kSize}, testrig::Fs::kNtfs},
    {"NtfsAndFat32", {testrig::Fs::kNtfs, testrig::Fs::kFat32, {}, {}, 2 * kSize}, testrig::Fs::kNtfs},
    {"Fat32AndFat32", {testrig::Fs::kFat32, testrig::Fs::kFat32, {}, {}, 2 * kSize}, testrig::Fs::kFat32},
};

class NtfsMergeKinds : public NtfsMerge {};

TEST_P(NtfsMergeKinds, EndInOneVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  const KindCase& c = kKindCases[GetParam()];
  testrig::TempDir dir;
  std::string acl;
  const std::string image = MakeDisk(dir, 0, &acl, c.kinds);
  ASSERT_FALSE(image.empty());
  MergeWhole(image, 1, 2);
  ExpectMerged(image, dir, kMergeFirst + 2 * c.kinds.size, true, acl, c.result);
}

// A folder name the kept root holds already (in another case) is refused
// at the apply before anything is written; a FAT volume converted for the
// merge is FAT again, with every file.
TEST_P(NtfsMergeKinds, AFolderThatExistsIsRefusedWithBothVolumesAsTheyWere) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  const KindCase& c = kKindCases[GetParam()];
  testrig::TempDir dir;
  std::string acl;
  const std::string image = MakeDisk(dir, 0, &acl, c.kinds);
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::SfdiskDump(image);
  EngineError e = 0;
  Merge(image, 1, 2, 0, &e, "DOCS");
  RestartForgetState();
  EXPECT_EQ(e, 69642u);
  EXPECT_EQ(testrig::SfdiskDump(image), before);
  EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "the restart program stayed";
  ExpectUntouched(image, dir, c.kinds);
}

// Roots and folders large enough for index trees of more than one level,
// alternate data streams, hard links, sparse and compressed files: every
// one arrives.
TEST_F(NtfsMerge, LargeDirectoriesAndSpecialFilesArrive) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  testrig::TempDir dir;
  std::string acl;
  Kinds k;
  k.size = 4 * kSize;
  const std::string image = MakeDisk(dir, 5, &acl, k);
  ASSERT_FALSE(image.empty());
  std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  std::map<std::string, std::string> first, second;
  for (int i = 0; i < 700; ++i) first["kept-name-" + std::to_string(i) + "-with-a-longer-tail.txt"] = std::to_string(i);
  for (int i = 0; i < 2500; ++i) second["big/entry-" + std::to_string(i) + "-named-at-some-length.bin"] = std::to_string(i * 7);
  for (int i = 0; i < 400; ++i) second["top-" + std::to_string(i) + ".txt"] = "top " + std::to_string(i);
  second["streams.txt"] = "main stream\n";
  second["streams.txt:extra"] = "an alternate stream";
  const testrig::PartSpan spans[2] = {parts[0], parts[1]};
  const std::map<std::string, std::string>* adds[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    const std::string volume = dir.File("fill" + std::to_string(i) + ".vol");
    testrig::ExtractPartition(image, spans[i], volume);
    ASSERT_TRUE(testrig::NtfsPut(volume, *adds[i]));
    if (i == 1) {
      // A hard link, a sparse file and a compressed one, through a mount.
      testrig::TempDir mnt;
      ASSERT_TRUE(testrig::RunTool({"ntfs-3g", volume, mnt.path()}).ok());
      const bool made =
          testrig::RunTool({"ln", mnt.File("b.txt"), mnt.File("photos/b-link.txt")}).ok() &&
          testrig::RunTool({"truncate", "-s", "3M", mnt.File("sparse.bin")}).ok() &&
          testrig::RunTool({"sh", "-c", "printf tail >> " + mnt.File("sparse.bin")}).ok() &&
          testrig::RunTool({"setfattr", "-h", "-v", "0x00080000", "-n", "system.ntfs_attrib", mnt.File("photos")}).ok() &&
          testrig::RunTool({"cp", mnt.File("photos/p1.bin"), mnt.File("photos/packed.bin")}).ok();
      testrig::RunTool({"umount", mnt.path()});
      ASSERT_TRUE(made);
    }
    testrig::CopyRange(volume, 0, image, spans[i].offset(), spans[i].bytes());
  }
  std::map<std::string, std::string> before[2];
  for (int i = 0; i < 2; ++i) {
    const std::string volume = dir.File("before" + std::to_string(i) + ".vol");
    testrig::ExtractPartition(image, spans[i], volume);
    ASSERT_TRUE(testrig::VolumeManifest(volume, testrig::Fs::kNtfs, &before[i]));
  }
  ASSERT_GT(before[1].size(), 2900u);
  MergeWhole(image, 1, 2);
  parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u);
  const std::string volume = dir.File("merged.vol");
  testrig::ExtractPartition(image, parts[0], volume);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
  const testrig::RunResult r = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", volume});
  EXPECT_TRUE(r.ok()) << r.out << r.err;
  std::map<std::string, std::string> want = before[0];
  for (const auto& [path, sum] : before[1]) want[std::string("/") + kFolder + path] = sum;
  // The folder itself, listed as every folder is.
  want[std::string("/") + kFolder] = before[1].at("/photos");
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(volume, testrig::Fs::kNtfs, &files));
  EXPECT_EQ(testrig::ManifestDifference(want, files), "");
}

// Two NTFS volumes of one cluster size need no conversion: a refused merge
// (a folder of that name in the kept root, a hibernated volume) writes not
// a byte.
TEST_F(NtfsMerge, ARefusedMergeWritesNothing) {
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  testrig::TempDir dir;
  std::string acl;
  const std::string image = MakeDisk(dir, 0, &acl);
  ASSERT_FALSE(image.empty());
  const std::string untouched = testrig::Sha256(image);
  EngineError e = 0;
  Merge(image, 1, 2, 0, &e, "Docs");
  RestartForgetState();
  EXPECT_EQ(e, 69642u);
  EXPECT_EQ(testrig::Sha256(image), untouched);
  // Nor is a volume merged whose Windows sleeps in hibernation: it would
  // write its old state back over the merged volume.
  const testrig::PartSpan second = testrig::ListPartitions(image)[1];
  const std::string volume = dir.File("hibernated.vol");
  testrig::ExtractPartition(image, second, volume);
  ASSERT_TRUE(testrig::NtfsPut(volume, {{"hiberfil.sys", "hibr" + std::string(8000, 'z')}}));
  testrig::CopyRange(volume, 0, image, second.offset(), second.bytes());
  const std::string hibernated = testrig::Sha256(image);
  Merge(image, 1, 2, 0, &e);
  RestartForgetState();
  EXPECT_EQ(e, 65683u);
  EXPECT_EQ(testrig::Sha256(image), hibernated);
}

// What a volume of the disk is now, by its boot sector.
testrig::Fs KindAt(const std::string& image, const testrig::PartSpan& p) {
  return testrig::ReadRange(image, p.offset() + 3, 4) == "NTFS" ? testrig::Fs::kNtfs : testrig::Fs::kFat32;
}

// Each stage of a merge that converts (to NTFS, to one cluster size, the
// merge, back to FAT) is finished by the next start on its own, and a merge
// of two FAT volumes cut while it joined them is also made FAT again: a
// power loss anywhere leaves a disk the checkers accept with every file,
// merged or not yet.
TEST_P(NtfsMergeKinds, EveryCutLeavesEveryFile) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  const KindCase& c = kKindCases[GetParam()];
  testrig::TempDir base;
  std::string acl;
  const std::string fresh = MakeDisk(base, 0, &acl, c.kinds);
  ASSERT_FALSE(fresh.empty());
  const int total = WritesOfAWholeMerge(fresh, 1, 2);
  ASSERT_GT(total, 10);
  for (const int cut : testrig::CutPoints(total, 6, 2)) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(total));
    testrig::TempDir dir;
    const std::string image = CutAndStartAgain(fresh, dir, 1, 2, cut);
    ASSERT_FALSE(image.empty());
    const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
    if (parts.size() == 1) {
      // Merged, it is of the kind the merge gives, whichever stage was cut.
      EXPECT_EQ(KindAt(image, parts[0]), c.result);
      ExpectMerged(image, dir, kMergeFirst + 2 * c.kinds.size, true, "", KindAt(image, parts[0]));
    } else {
      ASSERT_EQ(parts.size(), 2u);
      ExpectUntouched(image, dir, Kinds{KindAt(image, parts[0]), KindAt(image, parts[1]), {}, {}, c.kinds.size});
    }
    if (HasFatalFailure()) return;
  }
}

// A power loss inside the conversions a merge makes first (to NTFS, to one
// cluster size), then a new process over the disk and the engine folder
// started with the restart flag: the conversion is finished, then the merge
// itself, and restart.log is gone.
TEST_P(NtfsMergeKinds, ACutInTheConversionsIsFinishedAndMerged) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  const std::string restartLog = EngineFolder() + "/restart.log";
  const KindCase& c = kKindCases[GetParam()];
  testrig::TempDir base;
  std::string acl;
  const std::string fresh = MakeDisk(base, 0, &acl, c.kinds);
  ASSERT_FALSE(fresh.empty());
  const int conversions = ConversionWrites(fresh, false);
  ASSERT_GT(conversions, 10);
  EXPECT_NE(::access(restartLog.c_str(), F_OK), 0) << "a finished merge left its record";
  for (const int cut : testrig::CutPoints(conversions, 6, 2)) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of the conversions' " + std::to_string(conversions));
    testrig::TempDir dir;
    const std::string image = CutAndStartAgain(fresh, dir, 1, 2, cut);
    ASSERT_FALSE(image.empty());
    EXPECT_NE(::access(restartLog.c_str(), F_OK), 0) << "restart.log stayed";
    std::remove(restartLog.c_str());
    ExpectMerged(image, dir, kMergeFirst + 2 * c.kinds.size, true, "", c.result);
  }
}

// A merge planned for the next start (the volumes were in use) and cut in
// its conversion there: the start after finishes the conversion and the
// merge once, not the merge again from the plan.
TEST_F(NtfsMerge, AMergePlannedForTheRestartAndCutInItsConversionIsFinishedOnce) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  MakeEngineFolder();
  const std::string restartLog = EngineFolder() + "/restart.log";
  testrig::TempDir base;
  std::string acl;
  const Kinds k{testrig::Fs::kNtfs, testrig::Fs::kFat32, {}, {}, 2 * kSize};
  const std::string fresh = MakeDisk(base, 0, &acl, k);
  ASSERT_FALSE(fresh.empty());
  const int conversions = ConversionWrites(fresh, true);
  ASSERT_GT(conversions, 10);
  EXPECT_NE(::access(restartLog.c_str(), F_OK), 0) << "the planned merge stayed in restart.log";
  for (const int cut : {conversions / 2, conversions - 1}) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of the conversions' " + std::to_string(conversions));
    testrig::TempDir dir;
    const std::string image = dir.File("cut.img");
    ASSERT_TRUE(testrig::CopySparse(fresh, image));
    EngineError e = 0;
    Merge(image, 1, 2, cut, &e, kFolder, true);
    EXPECT_NE(e, 0u);
    RestartForgetState();
    EXPECT_EQ(RebootAndResume(image), 0);
    EXPECT_NE(::access(restartLog.c_str(), F_OK), 0) << "restart.log stayed";
    std::remove(restartLog.c_str());
    ExpectMerged(image, dir, kMergeFirst + 4 * kSize, true, "", testrig::Fs::kNtfs);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NtfsMergeKinds, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kKindCases[i.param].name); });

INSTANTIATE_TEST_SUITE_P(Layouts, NtfsMerge, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kLayouts[i.param].name); });

}  // namespace
