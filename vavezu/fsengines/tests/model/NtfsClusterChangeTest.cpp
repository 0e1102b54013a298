// The cluster-size change of a populated NTFS volume, queued and applied
// through the engine's entry point: 4 KiB to 512 B and back, 4 KiB to
// 64 KiB and back. Each stage runs whole, and cut by a power loss at its
// first and last writes and at writes spread over the rest; the next start,
// in a new process that knows only the disk and the engine folder, finishes
// it. After every run and every resume ntfsfix -n and ntfsresize -i -f -n
// accept the volume, its boot sector names the old or the new size, and one
// read-only ntfs-3g mount shows every file as it was; ntfs-3g then writes
// on the changed volume and the checkers still accept it.
//
// The $MFT defragmentation is the same job at the same cluster size: a
// volume whose $MFT ntfs-3g grew into holes ends with it in one run, cut or
// not, and one whose $MFT is in one run already is left byte for byte.
// The defragmentation leaves every file of a fragmented volume in one run,
// cut or not, packed from the start in the order asked for; its analysis
// writes nothing. Its report names the 30 most fragmented files as fiwalk
// counts them, and a host that declines it, or a volume already packed,
// gets nothing written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "common/HandleTable.h"
#include "vavezu/core/DefragRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/NtfsDefrag.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"
#include "vavezu/fsengines/tests/model/NtfsClusterImages.h"

using namespace modeljobs;

namespace {

using clusterimages::kFirst;
using clusterimages::kSectors;

// Each stage starts where the one before it ends.
struct Stage {
  const char* name;
  std::uint8_t from, to;
};
constexpr Stage kStages[] = {{"4KiBTo512", 8, 1}, {"512To4KiB", 1, 8}, {"4KiBTo64KiB", 8, 128}, {"64KiBTo4KiB", 128, 8}};
constexpr int kClusterShards = 2;
constexpr int kClusterRestartWrites = 3;

const testrig::PartSpan kPart{kFirst, kSectors, "7"};

const std::map<std::string, std::string>& Expected() {
  static const std::map<std::string, std::string> m =
      testrig::ManifestOfFiles(clusterimages::ExpectedFiles(), testrig::Fs::kNtfs);
  return m;
}

std::uint8_t BootSectorsPerCluster(const std::string& image) {
  return static_cast<std::uint8_t>(testrig::ReadRange(image, std::uint64_t{kFirst} * 512 + 13, 1)[0]);
}

class NtfsClusterChange : public CoreEngineTest, public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  // Starts the engine over the image behind a fault injector, queues the
  // change and applies it with the power lost at write `cut` of the apply
  // (0: never); the writes the apply made.
  int Change(const std::string& image, std::uint8_t sectorsPerCluster, int cut, EngineError* result) {
    return ApplyWithCut(
        image, cut,
        [&](std::uint32_t step) {
          std::vector<std::uint8_t> rec(457, 0);
          rec[40] = sectorsPerCluster;
          zbits::PutLE32(&rec[453], Partition(step, 1));
          EXPECT_EQ(stubAct(step, 107, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
        },
        result);
  }
  // The defragmentation (519) of the first partition: flags 0x400 $MFT,
  // 0x800 the files, 0x1000 analysis only.
  int Defragment(const std::string& image, std::uint32_t flags, int cut, EngineError* result) {
    return ApplyWithCut(
        image, cut,
        [&](std::uint32_t step) {
          std::vector<std::uint8_t> rec(168, 0);
          zbits::PutLE32(&rec[156], Partition(step, 1));
          zbits::PutLE32(&rec[160], flags);
          EXPECT_EQ(stubAct(step, 519, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
        },
        result);
  }
  int DefragmentMft(const std::string& image, int cut, EngineError* result) {
    return Defragment(image, 0x400, cut, result);
  }
  // Cuts the power at the chosen writes of a job of `total` writes, run on a
  // fresh disk from `start` each time; the next start finishes it, then
  // `check` judges the disk (the cut given).
  // `extra` cuts are made too.
  void SweepCuts(const std::function<std::string(const testrig::TempDir& dir)>& start, int total, int spread,
                 int shard,
                 const std::function<void(const std::string& image, int cut)>& run,
                 const std::function<void(const std::string& image, const testrig::TempDir& dir, int cut)>& check,
                 const std::vector<int>& extra = {}) {
    std::vector<int> cuts = testrig::CutPoints(total, spread, 2);
    for (const int c : extra)
      if (c >= 1 && c <= total) cuts.push_back(c);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t i = static_cast<std::size_t>(shard); i < cuts.size(); i += kClusterShards) {
      SCOPED_TRACE("power lost at write " + std::to_string(cuts[i]) + " of " + std::to_string(total));
      testrig::TempDir dir;
      const std::string image = start(dir);
      ASSERT_FALSE(image.empty());
      run(image, cuts[i]);
      RestartForgetState();
      EXPECT_EQ(RebootAndResume(image), 0);
      EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "the restart program stayed";
      check(image, dir, cuts[i]);
      if (HasFatalFailure()) return;
    }
  }

  // A defragmentation (519 with `flags`) of a copy of the fixture, whole
  // and then cut at the chosen writes of one shard and resumed: every time
  // `done` holds (unless the cut came before the job recorded itself), the
  // checkers accept the volume and every file is as before.
  void DefragSweep(const std::string& fixture, const testrig::PartSpan& part, std::uint32_t flags, int spread,
                   const std::function<bool(const std::string& image, const testrig::TempDir& dir)>& done,
                   const std::vector<int>& extra = {}) {
    ::mkdir(EngineFolder().c_str(), 0700);
    const int shard = std::get<1>(GetParam());
    std::map<std::string, std::string> files;
    ASSERT_TRUE(testrig::VolumeManifest(testrig::SharedImage(fixture), testrig::Fs::kNtfs, &files, part.offset()));
    int total = 0;
    {
      testrig::TempDir dir;
      const std::string image = testrig::PrivateCopy(fixture, dir, "whole.img");
      EngineError e = 0;
      total = Defragment(image, flags, 0, &e);
      RestartForgetState();
      ASSERT_EQ(e, 0u);
      EXPECT_TRUE(done(image, dir));
      if (shard == 0) ExpectSound(image, dir, files, part);
    }
    ASSERT_GT(total, 10);
    SweepCuts(
        [&](const testrig::TempDir& dir) { return testrig::PrivateCopy(fixture, dir, "cut.img"); }, total, spread,
        shard,
        [&](const std::string& image, int cut) {
          EngineError e = 0;
          Defragment(image, flags, cut, &e);
          EXPECT_NE(e, 0u) << "a job that lost its disk reported success";
        },
        [&](const std::string& image, const testrig::TempDir& dir, int cut) {
          ExpectFinished(image, dir, done(image, dir), cut, part);
          ExpectSound(image, dir, files, part);
        },
        extra);
  }

  // Cut before the switch a job runs again to its end; after it only the
  // backup boot sector was left. A cut among the first writes, those that
  // install restart support (saved MBR, record, boot program), left nothing
  // to finish and the old volume as it was.
  void ExpectFinished(const std::string& image, const testrig::TempDir&, bool done, int cut,
                      const testrig::PartSpan& part) {
    EXPECT_TRUE(done || cut <= kClusterRestartWrites) << "the job was not finished";
    EXPECT_EQ(testrig::ReadRange(image, part.offset(), 512),
              testrig::ReadRange(image, (part.start + part.sectors - 1) * 512, 512))
        << "the backup boot sector differs";
  }

  // The checkers' judgement and every file, by one read-only mount.
  void ExpectSound(const std::string& image, const testrig::TempDir& dir,
                   const std::map<std::string, std::string>& expected = Expected(),
                   const testrig::PartSpan& part = kPart) {
    const std::string volume = dir.File("volume.vol");
    testrig::ExtractPartition(image, part, volume);
    std::string report;
    EXPECT_TRUE(testrig::CheckNtfsClusters(volume, &report)) << report;
    std::map<std::string, std::string> files;
    ASSERT_TRUE(testrig::VolumeManifest(volume, testrig::Fs::kNtfs, &files));
    EXPECT_EQ(testrig::ManifestDifference(expected, files), "");
  }

  // The fixture's disk as the stage finds it.
  std::string StartImage(const Stage& s, const testrig::TempDir& dir, const std::string& name) {
    const std::string image = testrig::PrivateCopy("model-jobs-ntfs-clusters", dir, name);
    if (image.empty() || s.from == 8) return image;
    EngineError e = 0;
    Change(image, s.from, 0, &e);
    RestartForgetState();
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(BootSectorsPerCluster(image), s.from);
    return image;
  }
};

TEST_P(NtfsClusterChange, EveryCutResumesToTheOldOrTheNewSize) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ::mkdir(EngineFolder().c_str(), 0700);
  const Stage& s = kStages[std::get<0>(GetParam())];
  const int shard = std::get<1>(GetParam());
  int total = 0;
  {
    testrig::TempDir dir;
    const std::string image = StartImage(s, dir, "whole.img");
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(BootSectorsPerCluster(image), s.from);
    EngineError e = 0;
    total = Change(image, s.to, 0, &e);
    RestartForgetState();
    ASSERT_EQ(e, 0u);
    EXPECT_EQ(BootSectorsPerCluster(image), s.to);
    // Nothing is left to finish.
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos);
    if (shard == 0) ExpectSound(image, dir);
    if (shard == 1) {
      // ntfs-3g writes on the changed volume, and the checkers still agree.
      const std::string volume = dir.File("written.vol");
      testrig::ExtractPartition(image, kPart, volume);
      ASSERT_TRUE(testrig::NtfsPut(volume, {{"NEW/after.txt", "written after the change\n"},
                                            {"NEW/big.bin", clusterimages::Noise(11, 300000)}}));
      std::string report;
      EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
      const testrig::RunResult r = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", volume});
      EXPECT_TRUE(r.ok()) << r.out << r.err;
    }
  }
  ASSERT_GT(total, 10);
  SweepCuts(
      // A stage after the first starts from the volume the one before left.
      [&](const testrig::TempDir& dir) { return StartImage(s, dir, "cut.img"); }, total, 8, shard,
      [&](const std::string& image, int cut) {
        EngineError e = 0;
        Change(image, s.to, cut, &e);
        EXPECT_NE(e, 0u) << "a job that lost its disk reported success";
      },
      [&](const std::string& image, const testrig::TempDir& dir, int cut) {
        ExpectFinished(image, dir, BootSectorsPerCluster(image) == s.to, cut, kPart);
        ExpectSound(image, dir);
      });
}

std::string StageName(const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
  return std::string(kStages[std::get<0>(i.param)].name) + "_" + std::to_string(std::get<1>(i.param));
}

INSTANTIATE_TEST_SUITE_P(Stages, NtfsClusterChange,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Range(0, kClusterShards)), StageName);

// The other sizes, each straight from the fixture's 4 KiB: 1 and 2 KiB
// (index blocks of two and four clusters), 8 and 32 KiB (blocks smaller
// than a cluster).
TEST_F(NtfsClusterChange, OtherSizesFromFourKiB) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ::mkdir(EngineFolder().c_str(), 0700);
  for (const std::uint8_t to : {std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{16}, std::uint8_t{64}}) {
    SCOPED_TRACE(int{to});
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("model-jobs-ntfs-clusters", dir, "other.img");
    ASSERT_FALSE(image.empty());
    EngineError e = 1;
    Change(image, to, 0, &e);
    RestartForgetState();
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(BootSectorsPerCluster(image), to);
    ExpectSound(image, dir);
  }
}

// What the engine does not change: a size that is no power of two of
// sectors is refused while planned, and a cut that leaves the volume as it
// was is not the case here. The same size is a change with nothing to do.
TEST_F(NtfsClusterChange, SameSizeWritesNothingAndOddSizesAreRefused) {
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-clusters", dir, "same.img");
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::Sha256(image);
  ::mkdir(EngineFolder().c_str(), 0700);
  StartOnImages({image});
  const std::uint32_t step = OpenStep();
  for (const std::uint8_t n : {std::uint8_t{3}, std::uint8_t{0}, std::uint8_t{96}}) {
    std::vector<std::uint8_t> rec(457, 0);
    rec[40] = n;
    zbits::PutLE32(&rec[453], Partition(step, 1));
    EXPECT_EQ(stubAct(step, 107, rec.data(), static_cast<std::uint32_t>(rec.size())), 65683u) << int{n};
  }
  std::vector<std::uint8_t> rec(457, 0);
  rec[40] = 8;
  zbits::PutLE32(&rec[453], Partition(step, 1));
  EXPECT_EQ(stubAct(step, 107, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(image), before);
}

// A compressed file ends expanded and no longer compressed, in both
// directions: its data read back equal, its stream without the compressed
// flag.
TEST_F(NtfsClusterChange, CompressedFilesEndExpanded) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("setfattr");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string source = testrig::PrivateCopy("model-jobs-ntfs-clusters", dir, "compressed.img");
  ASSERT_FALSE(source.empty());
  const std::string packed = std::string(200000, 'z') + clusterimages::Noise(5, 70000) + std::string(90001, 'q');
  {
    const std::string volume = dir.File("volume");
    testrig::ExtractPartition(source, kPart, volume);
    testrig::TempDir mnt;
    ASSERT_TRUE(testrig::RunTool({"ntfs-3g", "-o", "compression", volume, mnt.path()}).ok());
    std::filesystem::create_directories(mnt.File("Z"));
    // The compressed attribute of a folder passes to the files made in it.
    const bool flagged =
        testrig::RunTool({"setfattr", "-h", "-n", "system.ntfs_attrib_be", "-v", "0x00000810", mnt.File("Z")}).ok();
    testrig::WriteFile(mnt.File("Z/packed.txt"), packed);
    ASSERT_TRUE(testrig::RunTool({"umount", mnt.path()}).ok());
    ASSERT_TRUE(flagged);
    const testrig::RunResult info = testrig::RunTool({"ntfsinfo", "-v", "-F", "/Z/packed.txt", volume});
    ASSERT_NE(info.out.find("Attribute flags:\t 0x0001"), std::string::npos) << "the file is not compressed";
    testrig::CopyRange(volume, 0, source, kPart.offset(), kPart.bytes());
  }
  std::map<std::string, std::string> expected = Expected();
  expected["/Z"] = "dir";
  expected["/Z/packed.txt"] = testrig::Sha256Of(packed);
  ::mkdir(EngineFolder().c_str(), 0700);
  for (const std::uint8_t to : {std::uint8_t{1}, std::uint8_t{128}}) {
    SCOPED_TRACE(int{to});
    const std::string image = dir.File("changed.img");
    std::filesystem::copy_file(source, image, std::filesystem::copy_options::overwrite_existing);
    EngineError e = 1;
    Change(image, to, 0, &e);
    RestartForgetState();
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(BootSectorsPerCluster(image), to);
    ExpectSound(image, dir, expected);
    const testrig::RunResult info = testrig::RunTool({"ntfsinfo", "-v", "-F", "/Z/packed.txt", dir.File("volume.vol")});
    EXPECT_NE(info.out.find("Attribute flags:\t 0x0000"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("Attribute flags:\t 0x0001"), std::string::npos) << "still compressed";
  }
}

// ---- $MFT defragmentation ----

const testrig::PartSpan kMftPart{mftimages::kFirst, mftimages::kSectors, "7"};

// The runs of the first $DATA in what `ntfsinfo -v` printed of a file.
int DataRuns(const testrig::RunResult& r) {
  EXPECT_TRUE(r.ok()) << r.err;
  const std::size_t data = r.out.find("Dumping attribute $DATA");
  const std::size_t list = r.out.find("Runlist:", data);
  const std::size_t end = r.out.find("Dumping attribute", list);
  if (data == std::string::npos || list == std::string::npos) return -1;
  int runs = 0;
  for (std::size_t at = r.out.find('\n', list); at != std::string::npos && at < end; at = r.out.find('\n', at + 1))
    if (r.out.compare(at + 1, 5, "\t\t\t0x") == 0) ++runs;
  return runs;
}

// The runs of $MFT's data as ntfsinfo lists them (one call).
int MftRuns(const std::string& image, const testrig::PartSpan& part, const testrig::TempDir& dir) {
  const std::string volume = dir.File("runs.vol");
  testrig::ExtractPartition(image, part, volume);
  return DataRuns(testrig::RunTool({"ntfsinfo", "-v", "-i", "0", volume}));
}

std::map<std::string, std::string> MftFiles(const std::string& image) {
  std::map<std::string, std::string> files;
  EXPECT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &files, kMftPart.offset()));
  return files;
}

class NtfsMftDefrag : public NtfsClusterChange {};

TEST_P(NtfsMftDefrag, MftEndsInOneRunAfterEveryCut) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir base;
  const std::string fixture = testrig::SharedImage("model-jobs-ntfs-mft-fragments");
  ASSERT_FALSE(fixture.empty());
  ASSERT_GE(MftRuns(fixture, kMftPart, base), 2) << "the fixture's $MFT is in one run";
  ASSERT_GT(MftFiles(fixture).size(), 1000u);
  DefragSweep("model-jobs-ntfs-mft-fragments", kMftPart, 0x400, 8,
              [](const std::string& image, const testrig::TempDir& dir) { return MftRuns(image, kMftPart, dir) == 1; });
}

INSTANTIATE_TEST_SUITE_P(Cuts, NtfsMftDefrag, ::testing::Combine(::testing::Values(0), ::testing::Range(0, kClusterShards)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
                           return "shard" + std::to_string(std::get<1>(i.param));
                         });

TEST_F(NtfsMftDefrag, MftInOneRunAlreadyIsLeftAsItIs) {
  ZREQUIRE_TOOL("ntfsinfo");
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-clusters", dir, "one-run.img");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(MftRuns(image, kPart, dir), 1);
  const std::string before = testrig::Sha256(image);
  ::mkdir(EngineFolder().c_str(), 0700);
  EngineError e = 1;
  DefragmentMft(image, 0, &e);
  RestartForgetState();
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(testrig::Sha256(image), before);
}

// Without a free run long enough $MFT is laid out in as few runs as the
// free space gives (the engine answers its own question for it: fewer
// runs than now), sound.
TEST_F(NtfsMftDefrag, FewestRunsWithoutARunLongEnough) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ::mkdir(EngineFolder().c_str(), 0700);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-mft-tight", dir, "tight.img");
  ASSERT_FALSE(image.empty());
  const int before = MftRuns(image, kMftPart, dir);
  ASSERT_GE(before, 3) << "the fixture's $MFT has too few runs to gain";
  const std::map<std::string, std::string> files = MftFiles(image);
  EngineError e = 1;
  DefragmentMft(image, 0, &e);
  RestartForgetState();
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(MftRuns(image, kMftPart, dir), 2);
  ExpectSound(image, dir, files, kMftPart);
}

// ---- the files pass ----

const testrig::PartSpan kFragPart{fragimages::kFirst, fragimages::kSectors, "7"};

// The runs of each kept file's data, by ntfsinfo on the volume.
std::vector<int> KeptRuns(const std::string& image, const testrig::TempDir& dir) {
  const std::string volume = dir.File("kept.vol");
  testrig::ExtractPartition(image, kFragPart, volume);
  std::vector<int> out;
  for (int i = 0; i < fragimages::kKept; ++i)
    out.push_back(DataRuns(testrig::RunTool({"ntfsinfo", "-v", "-F", "/" + fragimages::KeptName(i), volume})));
  return out;
}

class NtfsFileDefrag : public NtfsClusterChange {};

TEST_P(NtfsFileDefrag, EveryFileEndsInOneRunAfterEveryCut) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir base;
  const std::string fixture = testrig::SharedImage("model-jobs-ntfs-fragmented");
  ASSERT_FALSE(fixture.empty());
  for (const int runs : KeptRuns(fixture, base)) ASSERT_GE(runs, 5) << "the fixture's files are not fragmented";
  // The resume goes on to the end of the pass; $MFT stays in one run.
  DefragSweep("model-jobs-ntfs-fragmented", kFragPart, 0x800, 10,
              [](const std::string& image, const testrig::TempDir& dir) {
                return KeptRuns(image, dir) == std::vector<int>(fragimages::kKept, 1) &&
                       MftRuns(image, kFragPart, dir) == 1;
              });
}

INSTANTIATE_TEST_SUITE_P(Cuts, NtfsFileDefrag, ::testing::Combine(::testing::Values(0), ::testing::Range(0, kClusterShards)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
                           return "shard" + std::to_string(std::get<1>(i.param));
                         });

TEST_F(NtfsFileDefrag, AnalysisWritesNothing) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-fragmented", dir, "analyse.img");
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::Sha256(image);
  ::mkdir(EngineFolder().c_str(), 0700);
  EngineError e = 1;
  Defragment(image, 0x800 | 0x1000, 0, &e);
  RestartForgetState();
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(testrig::Sha256(image), before);
}

// ---- the packing: order, report, questions ----

const testrig::PartSpan kPackPart{packimages::kFirst, packimages::kSectors, "7"};

// Each allocated file's data runs, from one fiwalk listing of the volume:
// offsets and lengths in bytes, contiguous runs joined.
struct FileRuns {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::size_t Fragments() const { return runs.size(); }
};
std::map<std::string, FileRuns> ListRuns(const std::string& image, const testrig::PartSpan& part,
                                         const testrig::TempDir& dir) {
  const std::string volume = dir.File("runs.vol");
  testrig::ExtractPartition(image, part, volume);
  std::map<std::string, FileRuns> out;
  for (auto& [name, runs] : testrig::FileRunsOf(volume, dir)) out[name].runs = std::move(runs);
  return out;
}

bool IsUserFile(const std::string& name) { return name.rfind("D", 0) == 0 && name.find(".bin") != std::string::npos; }

// The host's side of the defragmentation's questions.
struct PackHost {
  int answer53 = 1;
  std::vector<FsReport> reports;
  std::vector<FatFragNode> worst;  // of the first report
  std::map<int, int> asked;
};
PackHost g_pack;

int PackAsk(int question, int additional) {
  ++g_pack.asked[question];
  if (question != fatdefrag::kQuestionReport) return 1;
  CHandleTable& handles = CHandleTable::Instance();
  if (const auto* r = handles.Get<FsReport>(static_cast<ZHandle>(additional), fatdefrag::kReportKind)) {
    g_pack.reports.push_back(*r);
    const auto* list = handles.Get<std::vector<FatFragNode>>(r->fragList, fatdefrag::kFragListKind);
    if (list && g_pack.reports.size() == 1) g_pack.worst = *list;
  }
  return g_pack.answer53;
}

class NtfsPacking : public NtfsClusterChange {
 protected:
  // The defragmentation with the host's answers recorded.
  EngineError Pack(const std::string& image, std::uint32_t flags, int answer53 = 1) {
    g_pack = PackHost{};
    g_pack.answer53 = answer53;
    ::mkdir(EngineFolder().c_str(), 0700);
    EngineError e = 1;
    ApplyWithCut(
        image, 0,
        [&](std::uint32_t step) {
          EXPECT_EQ(stubAct(0, 257, reinterpret_cast<void*>(&PackAsk), 0), 0u);
          std::vector<std::uint8_t> rec(168, 0);
          zbits::PutLE32(&rec[156], Partition(step, 1));
          zbits::PutLE32(&rec[160], flags);
          EXPECT_EQ(stubAct(step, 519, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
        },
        &e);
    RestartForgetState();
    return e;
  }
  std::map<std::string, std::string> Files(const std::string& image) {
    std::map<std::string, std::string> files;
    EXPECT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &files, kPackPart.offset()));
    return files;
  }
};

TEST_F(NtfsPacking, EveryFileInOneRunTheWorstThirtyReportedAndTheFreeSpaceJoined) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-packing", dir, "pack.img");
  ASSERT_FALSE(image.empty());
  const std::map<std::string, std::string> files = Files(image);
  const std::map<std::string, FileRuns> before = ListRuns(image, kPackPart, dir);
  ASSERT_EQ(Pack(image, 0x800), 0u);
  ASSERT_EQ(g_pack.reports.size(), 2u) << "the report before and after the moves";
  EXPECT_EQ(g_pack.asked[fatdefrag::kQuestionNothingToMove], 0);
  EXPECT_EQ(g_pack.asked[ntfsdefrag::kQuestionBadClusters], 0) << "the volume has no bad clusters";
  const FsReport &first = g_pack.reports[0], &last = g_pack.reports[1];
  EXPECT_EQ(first.phase, 0u);
  EXPECT_EQ(last.phase, 1u);
  EXPECT_EQ(first.clusterBytes, 4096u);
  EXPECT_EQ(first.totalBytes, std::uint64_t{packimages::kSectors - 1} * 512 / 4096 * 4096);
  // The 30 most fragmented files, counted as fiwalk counts them; nothing
  // left out has more fragments than the weakest listed.
  std::size_t fragmented = 0;
  for (const auto& [name, f] : before) fragmented += f.Fragments() > 1 && name[0] != '$';
  EXPECT_EQ(first.fragmentedFiles, fragmented);
  ASSERT_EQ(g_pack.worst.size(), 30u);
  std::uint32_t weakest = ~0u;
  std::set<std::string> listed;
  for (const FatFragNode& n : g_pack.worst) {
    ASSERT_FALSE(n.name.empty());
    std::string path = n.name.substr(1);
    std::replace(path.begin(), path.end(), '\\', '/');
    ASSERT_TRUE(before.count(path)) << n.name;
    EXPECT_EQ(n.fragments, before.at(path).Fragments()) << path;
    weakest = std::min(weakest, n.fragments);
    listed.insert(path);
  }
  for (const auto& [name, f] : before)
    if (f.Fragments() > weakest && name[0] != '$') EXPECT_TRUE(listed.count(name)) << name << " is left out";
  EXPECT_EQ(last.fragmentedFiles, 0u);
  EXPECT_LT(last.freeRuns, first.freeRuns);
  EXPECT_LE(last.freeRuns, 4u) << "the free space lies between the system files and behind the packed files";
  const std::map<std::string, FileRuns> after = ListRuns(image, kPackPart, dir);
  for (const auto& [name, f] : after)
    if (IsUserFile(name) || name == "pagefile.sys") EXPECT_EQ(f.Fragments(), 1u) << name;
  EXPECT_EQ(after.at("D0/holes.bin").Fragments(), 1u) << "the holes stay holes, the data joins";
  ExpectSound(image, dir, files, kPackPart);
}

TEST_F(NtfsPacking, FoldersFirstThenFilesByDescendingSize) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-packing", dir, "order.img");
  ASSERT_FALSE(image.empty());
  const std::map<std::string, std::string> files = Files(image);
  // 0x40: folders first; 0x20: larger files first.
  ASSERT_EQ(Pack(image, 0x800 | 0x40 | 0x20), 0u);
  const std::map<std::string, FileRuns> after = ListRuns(image, kPackPart, dir);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bySize;  // (start, size)
  for (const auto& [name, f] : after)
    if (IsUserFile(name) && name != "D0/holes.bin") {
      ASSERT_EQ(f.Fragments(), 1u) << name;
      bySize.push_back({f.runs[0].first, f.runs[0].second});
    }
  std::sort(bySize.begin(), bySize.end());
  for (std::size_t i = 1; i < bySize.size(); ++i)
    EXPECT_GE(bySize[i - 1].second, bySize[i].second) << "file at " << bySize[i].first << " is larger than the one before";
  ExpectSound(image, dir, files, kPackPart);
}

TEST_F(NtfsPacking, PageFileGetsItsRunUncopied) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-packing", dir, "page.img");
  ASSERT_FALSE(image.empty());
  std::map<std::string, std::string> files = Files(image);
  ASSERT_EQ(Pack(image, 0x800 | 0x200), 0u);
  EXPECT_EQ(ListRuns(image, kPackPart, dir).at("pagefile.sys").Fragments(), 1u);
  std::map<std::string, std::string> now = Files(image);
  // Its contents are the system's to make again; its size stays.
  ASSERT_TRUE(now.count("/pagefile.sys"));
  files.erase("/pagefile.sys");
  now.erase("/pagefile.sys");
  EXPECT_EQ(testrig::ManifestDifference(files, now), "");
  const std::string volume = dir.File("page.vol");
  testrig::ExtractPartition(image, kPackPart, volume);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
}

TEST_F(NtfsPacking, DeclinedReportOrNothingToMoveWritesNothing) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-packing", dir, "again.img");
  ASSERT_FALSE(image.empty());
  const std::string untouched = testrig::Sha256(image);
  ASSERT_EQ(Pack(image, 0x800, 0), 0u);
  EXPECT_EQ(g_pack.reports.size(), 1u);
  EXPECT_EQ(testrig::Sha256(image), untouched) << "the host declined at the report";
  ASSERT_EQ(Pack(image, 0x800), 0u);
  const std::string packed = testrig::Sha256(image);
  ASSERT_NE(packed, untouched);
  ASSERT_EQ(Pack(image, 0x800), 0u);
  EXPECT_EQ(g_pack.asked[fatdefrag::kQuestionNothingToMove], 1);
  EXPECT_EQ(g_pack.reports.size(), 1u);
  EXPECT_EQ(testrig::Sha256(image), packed) << "a packed volume was written again";
}

// Power cuts at the first and last writes and spread between: each resume
// ends with every file in one run, in the order asked for.
class NtfsPackingCuts : public NtfsPacking {};

TEST_P(NtfsPackingCuts, EveryCutResumesToThePackedVolume) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  DefragSweep("model-jobs-ntfs-packing", kPackPart, 0x800 | 0x20, 10,
              [](const std::string& image, const testrig::TempDir& dir) {
                for (const auto& [name, f] : ListRuns(image, kPackPart, dir))
                  if (IsUserFile(name) && f.Fragments() != 1) return false;
                return true;
              });
}

INSTANTIATE_TEST_SUITE_P(Cuts, NtfsPackingCuts, ::testing::Combine(::testing::Values(0), ::testing::Range(0, kClusterShards)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
                           return "shard" + std::to_string(std::get<1>(i.param));
                         });

// ---- the system files and the files with attribute lists ----

const testrig::PartSpan kListPart{listimages::kFirst, listimages::kSectors, "7"};
// Where mkntfs leaves them, the middle of the volume and after the $MFT
// zone; the packing brings them to its start, one run each.
constexpr const char* kPackedSystem[] = {"$MFTMirr", "$LogFile", "$AttrDef", "$Bitmap", "$Secure", "$UpCase"};
constexpr std::uint64_t kSystemEnd = 4 * testrig::kMiB;

// What is not as the packing leaves it, from one listing: the system files
// above and the listed files in one run each, the system files first and
// within the first 4 MiB, $Boot where it always lies and $BadClus without
// clusters. Empty when all holds.
std::string Unpacked(const std::map<std::string, FileRuns>& runs) {
  std::string out;
  std::uint64_t systemEnd = 0, filesStart = ~0ull;
  const auto one = [&](const std::string& name) -> const FileRuns* {
    const auto it = runs.find(name);
    if (it == runs.end() || it->second.Fragments() != 1) {
      out += name + " is in " + std::to_string(it == runs.end() ? 0 : it->second.Fragments()) + " runs; ";
      return nullptr;
    }
    return &it->second;
  };
  for (const char* name : kPackedSystem)
    if (const FileRuns* f = one(name)) systemEnd = std::max(systemEnd, f->runs[0].first + f->runs[0].second);
  for (const char* name : listimages::kListed)
    if (const FileRuns* f = one(name)) filesStart = std::min(filesStart, f->runs[0].first);
  if (systemEnd > kSystemEnd || systemEnd > filesStart)
    out += "system files end at " + std::to_string(systemEnd) + ", files start at " + std::to_string(filesStart) + "; ";
  const auto boot = runs.find("$Boot");
  if (boot == runs.end() || boot->second.runs != std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 8192}})
    out += "$Boot moved; ";
  const auto bad = runs.find("$BadClus");
  if (bad == runs.end() || !bad->second.runs.empty()) out += "$BadClus changed; ";
  return out;
}

class NtfsSystemPacking : public NtfsPacking {};

TEST_F(NtfsSystemPacking, SystemFilesAndListedFilesPackedBootAndBadClusLeft) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-listed", dir, "listed.img");
  ASSERT_FALSE(image.empty());
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &files, kListPart.offset()));
  std::map<std::string, FileRuns> before;
  {
    // The fixture as it should be: the files' $DATA over extension records
    // through an attribute list, in many runs; the system files far out.
    const std::string volume = dir.File("before.vol");
    testrig::ExtractPartition(image, kListPart, volume);
    const testrig::RunResult info = testrig::RunTool({"ntfsinfo", "-F", std::string("/") + listimages::kListed[0], volume});
    ASSERT_NE(info.out.find("$ATTRIBUTE_LIST"), std::string::npos) << info.out;
    std::filesystem::remove(volume);
    before = ListRuns(image, kListPart, dir);
    for (const char* name : listimages::kListed) ASSERT_GT(before.at(name).Fragments(), 500u) << name;
    ASSERT_NE(Unpacked(before), "");
  }
  // The analysis alone plans the same moves and writes nothing.
  const std::string untouched = testrig::Sha256(image);
  ASSERT_EQ(Pack(image, 0x800 | 0x1000), 0u);
  EXPECT_EQ(testrig::Sha256(image), untouched);
  ASSERT_EQ(Pack(image, 0x800), 0u);
  ASSERT_EQ(g_pack.reports.size(), 2u);
  // The report counts a stream's fragments over all its extents, as
  // fiwalk does.
  for (const char* name : listimages::kListed) {
    std::string path = std::string("\\") + name;
    std::replace(path.begin(), path.end(), '/', '\\');
    const auto node = std::find_if(g_pack.worst.begin(), g_pack.worst.end(),
                                   [&](const FatFragNode& n) { return n.name == path; });
    ASSERT_NE(node, g_pack.worst.end()) << path << " is not among the most fragmented";
    EXPECT_EQ(node->fragments, before.at(name).Fragments()) << path;
  }
  EXPECT_EQ(g_pack.reports[1].fragmentedFiles, 0u);
  EXPECT_EQ(Unpacked(ListRuns(image, kListPart, dir)), "");
  ExpectSound(image, dir, files, kListPart);
}

// $MFT that ntfs-3g grew into holes: the files pass puts it into one run
// (its own job) and then first of all, right after $Boot; both boot
// sectors name it, and its mirror matches it (ntfsfix).
TEST_F(NtfsSystemPacking, MftPackedFirstWithTheBootSectorsNamingIt) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-mft-fragments", dir, "mft.img");
  ASSERT_FALSE(image.empty());
  const std::map<std::string, std::string> files = MftFiles(image);
  ASSERT_GT(ListRuns(image, kMftPart, dir).at("$MFT").Fragments(), 1u);
  ASSERT_EQ(Pack(image, 0x800), 0u);
  const std::map<std::string, FileRuns> after = ListRuns(image, kMftPart, dir);
  ASSERT_EQ(after.at("$MFT").Fragments(), 1u);
  EXPECT_EQ(after.at("$MFT").runs[0].first, 8192u) << "$MFT lies right after $Boot";
  const std::string boot = testrig::ReadRange(image, kMftPart.offset(), 512);
  EXPECT_EQ(zbits::GetLE64(boot.data() + 0x30) * 4096, after.at("$MFT").runs[0].first);
  EXPECT_EQ(zbits::GetLE64(boot.data() + 0x38) * 4096, after.at("$MFTMirr").runs[0].first);
  EXPECT_EQ(testrig::ReadRange(image, (kMftPart.start + kMftPart.sectors - 1) * 512, 512), boot);
  ExpectSound(image, dir, files, kMftPart);
}

// With 64 KiB clusters $MFTMirr holds the first 64 records: the system
// files the packing moves (records below 16) have their records written
// to the mirror too, so that it still matches $MFT (ntfs-3g compares
// them at every mount, and so does the next defragmentation's opening).
TEST_F(NtfsSystemPacking, SixtyFourKiBClustersKeepTheWholeMirrorTrue) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  ::mkdir(EngineFolder().c_str(), 0700);
  const std::string image = StartImage(kStages[3], dir, "big-clusters.img");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(BootSectorsPerCluster(image), 128);
  const std::map<std::string, FileRuns> before = ListRuns(image, kPart, dir);
  ASSERT_EQ(Pack(image, 0x800), 0u);
  ASSERT_EQ(g_pack.reports.size(), 2u) << "nothing was moved";
  const std::map<std::string, FileRuns> after = ListRuns(image, kPart, dir);
  EXPECT_NE(before.at("$UpCase").runs, after.at("$UpCase").runs) << "$UpCase stayed";
  ExpectSound(image, dir);
  // The next opening compares the mirror with $MFT: the packed volume has
  // nothing more to move.
  ASSERT_EQ(Pack(image, 0x800), 0u);
  EXPECT_EQ(g_pack.asked[fatdefrag::kQuestionNothingToMove], 1);
}

// Power cuts in the moves of the system files ($MFTMirr with its copy,
// record and boot sectors at each of the writes 4 to 14, then $LogFile and
// the others up to write 80) and spread over those of the listed files:
// each resume finishes the packing.
class NtfsSystemPackingCuts : public NtfsPacking {};

TEST_P(NtfsSystemPackingCuts, EveryCutResumesToThePackedVolume) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  DefragSweep("model-jobs-ntfs-listed", kListPart, 0x800, 10,
              [](const std::string& image, const testrig::TempDir& dir) {
                return Unpacked(ListRuns(image, kListPart, dir)).empty();
              },
              [] {
                std::vector<int> early;
                for (int w = 4; w <= 14; ++w) early.push_back(w);
                for (int w = 18; w <= 80; w += 6) early.push_back(w);
                return early;
              }());
}

// Power cuts in the files pass's move of $MFT (after its own job: the
// copy and record 0 at the writes 78 and 79, the boot sectors at 80 and
// 81, the mirror after them) and spread over the rest: each resume ends
// with $MFT in one run right after $Boot.
TEST_P(NtfsSystemPackingCuts, MftMoveCutsResumeToItsPlace) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  std::vector<int> move;
  for (int w = 77; w <= 86; ++w) move.push_back(w);
  DefragSweep("model-jobs-ntfs-mft-fragments", kMftPart, 0x800, 4,
              [](const std::string& image, const testrig::TempDir& dir) {
                const FileRuns mft = ListRuns(image, kMftPart, dir)["$MFT"];
                return mft.Fragments() == 1 && mft.runs[0].first == 8192;
              },
              move);
}

INSTANTIATE_TEST_SUITE_P(Cuts, NtfsSystemPackingCuts,
                         ::testing::Combine(::testing::Values(0), ::testing::Range(0, kClusterShards)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& i) {
                           return "shard" + std::to_string(std::get<1>(i.param));
                         });

}  // namespace
