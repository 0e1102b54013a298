// The boundary between an HFS+ volume of a GPT disk and the NTFS volume
// after it, moved by redistributePartition through engine_driver, planned in
// a step and applied: the driver resizes the HFS+ side, the file-system core
// moves and resizes the NTFS side (the first disk being a GPT disk, without
// restart support). sgdisk, sleuthkit, ntfsfix and ntfsresize judge the
// result, and every file is read back through ntfs-3g. What the apply would
// be refused for is found before its first write: the disk is then as it was.
// On a GPT disk beside an MBR boot disk, which holds restart support, a
// power cut anywhere in the two volumes' jobs is finished to the new
// boundary by the next start, the HFS+ side's driver resize included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "enginehost/tests/BoundaryVolumes.h"
#include "enginehost/tests/EngineDriverRun.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

struct BoundaryCase {
  const char* name;
  const char* disk;         // of the boundary fixture
  std::uint32_t wanted;     // the HFS+ partition's size asked, in sectors
  EngineError applied;      // the apply's answer
  std::uint64_t hfsSectors; // 0: the disk stays as it was
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

constexpr EngineError kCrossLinked = 65560;

const BoundaryCase kBoundaryCases[] = {
    // The NTFS volume moves down onto the freed space and grows into it.
    {"HfsShrinksAndTheNtfsVolumeTakesTheSpace", boundary::kFull, 73728, 0, 73728},
    // The NTFS volume shrinks to its spare third's end and moves up.
    {"HfsGrowsIntoTheSpareRoomOfTheNtfsPartition", boundary::kSpare, 98304, 0, 98304},
    // A volume that fills its partition leaves no room: the HFS+ volume
    // keeps its size (it is asked no more than its neighbour spares).
    {"HfsCannotGrowIntoAFullNtfsPartition", boundary::kFull, 98304, 0, 0},
    // The NTFS engine refuses a volume whose $Bitmap does not cover its
    // $MFT, before the HFS+ volume has shrunk.
    {"ARefusedNtfsResizeLeavesBothVolumesAsTheyWere", boundary::kBadBitmap, 73728, kCrossLinked, 0},
};

// The HFS+ partition is the first of disk `disk`.
std::string Script(std::uint32_t wanted, int disk = 0) {
  return "act 524 len=4 u32@0=2\n"
         "act 258 len=4 step:u32@0\n"
         "keep step u32@0\n"
         "act 302 step=$step len=160 u32@0=13 u32@4=" + std::to_string(disk) +
         " u32@8=0 u32@24=1 handle:u32@156\n"
         "keep part u32@156\n"
         "act 548 step=$step len=180 u32@0=$part u32@172=" + std::to_string(wanted) + "\n"
         "expect 0\n"
         "act 262 step=$step len=4\n";
}

class RedistributeNtfs : public ::testing::TestWithParam<BoundaryCase> {
 protected:
  // The answer of the apply in engine_driver's output ("act 262 ... -> N").
  static EngineError Applied(const std::string& out) {
    const std::size_t at = out.find("act 262 applyStep -> ");
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? ~0u : static_cast<EngineError>(std::stoul(out.substr(at + 21)));
  }

  testrig::TempDir m_dir;
};

TEST_P(RedistributeNtfs, BothVolumesPassTheirCheckersWithEveryFile) {
  const BoundaryCase& c = GetParam();
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("fsstat");
  ZREQUIRE_TOOL("ntfsresize");
  const std::string fixture = testrig::SharedImage(boundary::kFixture);
  ASSERT_FALSE(fixture.empty());
  const std::string image = m_dir.File("disk.img");
  ASSERT_TRUE(testrig::CopySparse(fixture + "/" + c.disk, image));
  const std::string hfsFiles = boundary::HfsListing(image, boundary::kHfsStart, boundary::kHfsSectors, m_dir);
  ASSERT_NE(hfsFiles.find("alpha.bin"), std::string::npos) << hfsFiles;
  const std::string before = testrig::Sha256(image);
  const std::string script = m_dir.File("redistribute.txt");
  testrig::WriteFile(script, Script(c.wanted));

  const testrig::RunResult run = enginerun::EngineDriver(image, m_dir.File("eng"), {script});
  ASSERT_EQ(Applied(run.out), c.applied) << run.out << run.err;
  if (c.hfsSectors == 0) {
    EXPECT_EQ(testrig::Sha256(image), before) << testrig::SfdiskDump(image);
    return;
  }
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(image, &report)) << report;
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u) << testrig::SfdiskDump(image);
  EXPECT_EQ(parts[0].start, boundary::kHfsStart);
  EXPECT_EQ(parts[0].sectors, c.hfsSectors);
  EXPECT_EQ(parts[1].start, boundary::kHfsStart + c.hfsSectors);
  EXPECT_EQ(parts[1].start + parts[1].sectors, boundary::kNtfsStart + boundary::kNtfsSectors);
  EXPECT_EQ(boundary::HfsListing(image, parts[0].start, parts[0].sectors, m_dir), hfsFiles);

  // The NTFS volume fills its new partition (its boot sector counts all but
  // the last sector, which holds its backup) and holds together.
  const std::string volume = m_dir.File("ntfs.img");
  testrig::ExtractPartition(image, parts[1], volume);
  EXPECT_TRUE(testrig::CheckNtfsClusters(volume, &report)) << report;
  EXPECT_EQ(zbits::GetLE64(testrig::ReadRange(volume, 0x28, 8).data()), parts[1].sectors - 1);
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kNtfs, &got, parts[1].offset()));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(boundary::NtfsFiles(), Fs::kNtfs), got), "");
}

// A disk of the boundary fixture beside an MBR boot disk, which holds
// restart support, each made afresh for a cut, and what every cut's end is
// judged by.
class BoundaryCut {
 public:
  explicit BoundaryCut(const char* disk) : m_base(testrig::SharedImage(boundary::kFixture) + "/" + disk) {
    m_boot = m_dir.File("boot.img");
    m_bootBase = m_dir.File("boot-base.img");
    m_gpt = m_dir.File("gpt.img");
    m_engine = m_dir.File("eng");
    testrig::MakeImage(m_bootBase, 16 * testrig::kMiB);
    EXPECT_TRUE(testrig::Sfdisk(m_bootBase, "label: dos\nstart=2048, size=20480, type=83\n"));
  }

  bool Fresh() {
    std::filesystem::remove_all(m_engine);
    return testrig::CopySparse(m_bootBase, m_boot) && testrig::CopySparse(m_base, m_gpt);
  }

  testrig::RunResult Driver(const std::vector<std::string>& args) {
    return enginerun::EngineDriver(m_boot + ":" + m_gpt, m_engine, args);
  }

  // sgdisk accepts the table, no restart program stands in sector 0, and
  // the two partitions, which end where the NTFS one did, are returned.
  std::vector<PartSpan> ExpectTable() {
    std::string report;
    EXPECT_TRUE(testrig::CheckGpt(m_gpt, &report)) << report;
    EXPECT_NE(testrig::ReadRange(m_boot, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
    const std::vector<PartSpan> parts = testrig::ListPartitions(m_gpt);
    EXPECT_EQ(parts.size(), 2u) << testrig::SfdiskDump(m_gpt);
    if (parts.size() == 2) {
      EXPECT_EQ(parts[1].start + parts[1].sectors, boundary::kNtfsStart + boundary::kNtfsSectors);
    }
    return parts;
  }

  // The HFS+ volume of `part` lists `files` and fills the partition.
  void ExpectHfs(const PartSpan& part, const std::string& files) {
    EXPECT_EQ(boundary::HfsListing(m_gpt, part.start, part.sectors, m_dir), files);
    const testrig::RunResult stat = testrig::RunTool({"fsstat", "-f", "hfs", m_dir.File("hfs-now.img")});
    EXPECT_NE(stat.out.find("Block Range: 0 - " + std::to_string(part.sectors / 8 - 1)), std::string::npos)
        << stat.out;
  }

  // The NTFS volume of `volume` (its sectors, at the partition's start)
  // passes ntfsfix and ntfsresize and holds every file.
  void ExpectNtfs(const PartSpan& volume) {
    std::string report;
    const std::string flat = m_dir.File("ntfs.img");
    testrig::ExtractPartition(m_gpt, volume, flat);
    EXPECT_TRUE(testrig::CheckNtfsClusters(flat, &report)) << report;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(m_gpt, Fs::kNtfs, &got, volume.offset()));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(boundary::NtfsFiles(), Fs::kNtfs), got), "");
  }

  std::string Log() const { return testrig::ReadFile(m_engine + "/vxlog.txt"); }

  testrig::TempDir m_dir;
  std::string m_base, m_boot, m_bootBase, m_gpt, m_engine;
};

// The HFS+ volume grows into the NTFS partition's spare third: the NTFS
// volume shrinks where it stands and moves up (two jobs of the core), then
// the driver grows the HFS+ volume; the boot disk keeps the goal throughout.
TEST(RedistributeNtfsPowerCut, EveryCutIsFinishedToTheBoundaryOrSaidNotToBe) {
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("sfdisk");
  ZREQUIRE_TOOL("fsstat");
  ZREQUIRE_TOOL("ntfsresize");
  BoundaryCut disks(boundary::kSpare);
  const std::string script = disks.m_dir.File("grow.txt"), nothing = disks.m_dir.File("nothing.txt");
  constexpr std::uint64_t kHfsGrown = 98304;
  testrig::WriteFile(script, Script(kHfsGrown, 1));
  testrig::WriteFile(nothing, "");
  ASSERT_TRUE(disks.Fresh());
  const std::string hfsFiles =
      boundary::HfsListing(disks.m_gpt, boundary::kHfsStart, boundary::kHfsSectors, disks.m_dir);
  const testrig::RunResult whole = disks.Driver({"-k", "0", script});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const int writes = std::stoi(whole.out.substr(whole.out.find("disk writes ") + 12));
  for (int n : testrig::CutPoints(writes, 8)) {
    SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(writes));
    ASSERT_TRUE(disks.Fresh());
    ASSERT_EQ(disks.Driver({"-k", std::to_string(n), script}).status, 128 + 9);
    const testrig::RunResult next = disks.Driver({nothing});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    const std::vector<PartSpan> parts = disks.ExpectTable();
    ASSERT_EQ(parts.size(), 2u);
    // Nothing was written yet (the boot disk's restart support came first),
    // or both partitions meet at the new boundary.
    if (parts[0].sectors != boundary::kHfsSectors) {
      EXPECT_EQ(parts[0].sectors, kHfsGrown);
      EXPECT_EQ(parts[1].start, boundary::kHfsStart + kHfsGrown);
    } else {
      EXPECT_EQ(parts[1].start, boundary::kNtfsStart);
    }
    // The HFS+ volume fills its partition: its driver's grow, cut inside,
    // is taken up again.
    disks.ExpectHfs(parts[0], hfsFiles);
    EXPECT_EQ(disks.Log().find("nor the partition before it"), std::string::npos);
    // (Before the jobs the NTFS volume leaves the partition's last third.)
    PartSpan ntfs = parts[1];
    if (ntfs.start == boundary::kNtfsStart) ntfs.sectors = boundary::kSpareNtfsVolumeSectors;
    disks.ExpectNtfs(ntfs);
    if (HasFailure()) return;
  }
}

// The HFS+ volume gives the NTFS volume after it room: the driver shrinks the
// HFS+ volume (a job it keeps no record of), the table follows, then the
// file-system core moves the NTFS volume down and grows it (two jobs). Cut at
// every write up to the HFS+ side's table (the four writes of the two GPT
// copies among them), after the first writes of the restart state and over
// the NTFS side, the next start, answered yes, finishes both sides to the new
// boundary; answered no, it leaves both as they were while the HFS+ side had
// not begun, and finishes them all the same from then on, the log saying
// which. sgdisk -v, sleuthkit, ntfsfix, ntfsresize and every file judge it.
struct ShrunkSideCase {
  const char* name;
  int answer;  // to question 4
};

void PrintTo(const ShrunkSideCase& c, std::ostream* os) { *os << c.name; }

const ShrunkSideCase kShrunkSideCases[] = {{"Accepted", 1}, {"Declined", 0}};

class ShrunkHfsSideCut : public ::testing::TestWithParam<ShrunkSideCase> {};

TEST_P(ShrunkHfsSideCut, EveryCutEndsAtTheBoundaryOrWhereItWas) {
  const ShrunkSideCase& c = GetParam();
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("sfdisk");
  ZREQUIRE_TOOL("fsstat");
  ZREQUIRE_TOOL("ntfsresize");
  BoundaryCut disks(boundary::kFull);
  const std::string script = disks.m_dir.File("shrink.txt"), answer = disks.m_dir.File("answer.txt");
  constexpr std::uint64_t kHfsShrunk = 73728;
  testrig::WriteFile(script, Script(kHfsShrunk, 1));
  testrig::WriteFile(answer, "answer 4 " + std::to_string(c.answer) + "\n");
  ASSERT_TRUE(disks.Fresh());
  const std::string hfsFiles =
      boundary::HfsListing(disks.m_gpt, boundary::kHfsStart, boundary::kHfsSectors, disks.m_dir);
  const std::string list = disks.m_dir.File("writes.txt");
  const testrig::RunResult whole = disks.Driver({"-k", "0", "-l", list, script});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  // The HFS+ side's table: its first write is the backup copy's entries.
  const std::uint64_t backupEntries = (boundary::kDiskMiB * testrig::kMiB / testrig::kSector - 33) * testrig::kSector;
  int table = 0;
  {
    std::ifstream in(list);
    int n = 0;
    std::uint64_t first = 0, length = 0;
    while (table == 0 && in >> n >> first >> length)
      if (first == backupEntries) table = n;
  }
  ASSERT_GT(table, enginerun::kInstallWrites) << "no table write in the list";
  int total = 0;
  const std::vector<int> cuts = enginerun::RestartCuts(list, 1, 2, 3, &total, table + 3);
  bool finishedAllTheSame = false;
  for (const int n : cuts) {
    SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(total));
    ASSERT_TRUE(disks.Fresh());
    ASSERT_EQ(disks.Driver({"-k", std::to_string(n), script}).status, 128 + 9);
    const bool pending = testrig::ReadRange(disks.m_boot, 440, 4) == "Kvrt";
    ASSERT_EQ(pending, n > enginerun::kInstallWrites);
    const testrig::RunResult next = disks.Driver({answer});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    // Declined, the log says whether the boundary was left as it was (only
    // before the HFS+ side began) or finished all the same.
    const int says = enginerun::DeclinedSays(disks.m_engine);
    if (c.answer == 0 && pending) {
      EXPECT_TRUE(says == 0 || says == 1) << disks.Log();
      finishedAllTheSame = finishedAllTheSame || says == 1;
    } else {
      EXPECT_EQ(says, -1) << disks.Log();
    }
    const std::vector<PartSpan> parts = disks.ExpectTable();
    ASSERT_EQ(parts.size(), 2u);
    const bool moved = parts[0].sectors == kHfsShrunk;
    EXPECT_EQ(moved, pending && says != 0) << testrig::SfdiskDump(disks.m_gpt);
    EXPECT_EQ(parts[0].start, boundary::kHfsStart);
    EXPECT_EQ(parts[0].sectors, moved ? kHfsShrunk : boundary::kHfsSectors);
    EXPECT_EQ(parts[1].start, moved ? boundary::kHfsStart + kHfsShrunk : boundary::kNtfsStart);
    EXPECT_EQ(disks.Log().find("was not brought"), std::string::npos);
    // The HFS+ volume holds every file and fills its partition.
    disks.ExpectHfs(parts[0], hfsFiles);
    const std::string boot = testrig::ReadRange(disks.m_gpt, parts[1].offset(), 512);
    EXPECT_EQ(zbits::GetLE64(boot.data() + 0x28), parts[1].sectors - 1);
    disks.ExpectNtfs(parts[1]);
    if (HasFailure()) return;
  }
  if (c.answer == 0) EXPECT_TRUE(finishedAllTheSame) << "no cut came after the HFS+ side began";
}

INSTANTIATE_TEST_SUITE_P(Answers, ShrunkHfsSideCut, ::testing::ValuesIn(kShrunkSideCases),
                         [](const ::testing::TestParamInfo<ShrunkSideCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Boundaries, RedistributeNtfs, ::testing::ValuesIn(kBoundaryCases),
                         [](const ::testing::TestParamInfo<BoundaryCase>& i) { return std::string(i.param.name); });

}  // namespace
