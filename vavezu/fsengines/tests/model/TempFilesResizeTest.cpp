// Resizes that keep their restart data in files on a temp partition instead
// of inside the volume: a FAT16 and an ext2 volume shrunk in place (their
// data moved), the temp partition a FAT16 volume of the same disk that holds
// a file of its own. The power is lost at writes spread over each job and at
// every write to the temp partition's tables (its files made, and removed
// at the end); the next start, a new process (engine_driver) that knows only
// the disk and the engine folder, finishes the job from the files and
// removes them (as a start that discards the job does). fsck.fat then
// accepts the temp partition as it stands, with its own file and no other,
// and fsck.fat or e2fsck accepts the volume at the old or the new size with
// every file. While a FAT job runs, the temp partition holds its five files
// under their names, the directory lists among them. The temp partition is
// FAT16, or FAT32, whose root is a chain and whose information sector
// counts the free clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "common/Packed.h"
#include "engine/model/PartitionRecord.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"

// The program a new start runs; a build without it cannot cut and resume.
#ifndef ENGINE_DRIVER_PATH
#define ENGINE_DRIVER_PATH ""
#endif

namespace {

using testrig::Fs;
using testrig::PartSpan;

// The job's volume, and where the temp partition starts.
constexpr std::uint32_t kJobFirst = 2048, kJobSectors = 40960, kJobShrunk = 24576, kTempStart = 45056;

struct Case {
  const char* name;
  Fs fs;
  const char* type;
  std::uint8_t kind;  // the job's file-system kind
  Fs tempFs;          // the temp partition's, of tempSectors
  std::uint32_t tempSectors;
  const char* tempType;
  PartSpan Temp() const { return {kTempStart, tempSectors, tempType}; }
};
constexpr Case kTempCases[] = {
    {"fat16", Fs::kFat16, "6", 0, Fs::kFat16, 40960, "6"},
    {"ext2", Fs::kExt2, "83", 5, Fs::kFat16, 40960, "6"},
    // FAT32 of one-sector clusters: its root is a chain, its information
    // sector counts the free clusters.
    {"fat16_fat32temp", Fs::kFat16, "6", 0, Fs::kFat32, 73728, "c"},
};

// The volume's cluster (block) size, which the shrink keeps.
std::uint8_t ClusterSectors(const std::string& image, const Case& c) {
  if (c.fs == Fs::kExt2)
    return static_cast<std::uint8_t>(
        2u << zbits::GetLE32(testrig::ReadRange(image, kJobFirst * 512ull + 1024 + 24, 4).data()));
  return static_cast<std::uint8_t>(testrig::ReadRange(image, kJobFirst * 512ull + 13, 1)[0]);
}

std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string data(12000 + 7919 * i, '\0');
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 31 + i) % 251);
    files[(i % 2 ? "docs/" : "") + std::string("file") + std::to_string(i) + ".bin"] = data;
  }
  return files;
}

// The temp partition's own file.
constexpr const char* kOwnFile = "keep.txt";
constexpr const char* kOwnData = "the temp partition's own file\n";

// The job's partition with its files, which the shrink moves, and the empty
// temp partition beside it.
std::string MakeDisk(const testrig::TempDir& dir, const Case& c,
                     const std::map<std::string, std::string>& tempFiles = {{kOwnFile, kOwnData}}) {
  const std::string image = dir.File("disk.img");
  const PartSpan temp = c.Temp();
  testrig::MakeImage(image, (temp.start + temp.sectors) * 512 / testrig::kMiB * testrig::kMiB + testrig::kMiB);
  EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(kJobFirst) + ", size=" +
                                         std::to_string(kJobSectors) + ", type=" + c.type + "\nstart=" +
                                         std::to_string(temp.start) + ", size=" + std::to_string(temp.sectors) +
                                         ", type=" + temp.type + "\n"));
  testrig::FormatOptions options;
  options.files = Files();
  const PartSpan part{kJobFirst, kJobSectors, c.type};
  testrig::FormatOptions tempOptions;
  tempOptions.files = tempFiles;
  if (!testrig::FormatPartition(image, part, c.fs, options) ||
      !testrig::FormatPartition(image, temp, c.tempFs, tempOptions))
    return "";
  return image;
}

// The shrink, as a partition object runs it: its restart wrapping around
// the core's resize with the temp partition named.
EngineError Shrink(const Case& c, std::uint8_t spc, std::uint64_t tempFirst = kTempStart) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = c.fs == Fs::kExt2 ? 0x83 : 0x06;
  r.firstSector = kJobFirst;
  r.sectorCount = kJobShrunk;
  r.maxSectorCount = kJobSectors;
  r.fsKind = c.kind;
  r.sectorsPerCluster = spc;
  if (c.fs == Fs::kFat16) {
    r.fatCount = 2;
    r.reservedSectors = 1;
    r.rootEntries = 512;
  }
  PartitionRecord temp{};
  temp.biosDisk = 0x80;
  temp.firstSector = static_cast<std::uint32_t>(tempFirst);
  temp.sectorCount = c.tempSectors;
  RestartSetJob(r.biosDisk, r.firstSector, r.firstSector, r.sectorCount, r.typeId, 0, 0);
  RestartEnterJob();
  const EngineError e = ResizePartitionFs(&r, &temp, nullptr);
  RestartLeaveJob();
  if (e == 0) RestartRemove();
  return e;
}

// The engine's core as it starts.
struct CEngine {
  CEngine() { RegisterFsCore(); }
  ~CEngine() { UnregisterFsCore(); }
};

// The names on the temp partition's root, as mdir lists them.
std::set<std::string> TempNames(const std::string& image, const PartSpan& temp) {
  const testrig::RunResult r = testrig::RunTool(
      {"mdir", "-b", "-i", image + "@@" + std::to_string(temp.offset()), "::/"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  std::set<std::string> names;
  std::size_t at = 0;
  for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string name = r.out.substr(at, end - at);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!name.empty()) names.insert(name);
  }
  return names;
}

std::string TempFile(const std::string& image, const PartSpan& temp, const std::string& name) {
  return testrig::RunTool({"mtype", "-i", image + "@@" + std::to_string(temp.offset()), "::/" + name}, "",
                          {{"MTOOLS_SKIP_CHECK", "1"}})
      .out;
}

// The names the job keeps on the temp partition while it runs.
std::set<std::string> JobFiles(const Case& c) {
  if (c.fs == Fs::kExt2) return {"::/restart.dat"};
  return {"::/datmap.tmp", "::/dirtree.tmp", "::/treeptr.tmp", "::/savroot.tmp", "::/wclust.tmp"};
}

// The sectors of the temp partition from its boot sector to the end of its
// first cluster: its tables, its root folder (FAT16's region, FAT32's first
// cluster) and the information sector.
std::uint64_t TempTableSectors(const std::string& image, const PartSpan& temp) {
  const std::string boot = testrig::ReadRange(image, temp.offset(), 512);
  const std::uint32_t fat16 = zbits::GetLE16(boot.data() + 22);
  const std::uint64_t fatSectors = fat16 ? fat16 : zbits::GetLE32(boot.data() + 36);
  return zbits::GetLE16(boot.data() + 14) + static_cast<std::uint8_t>(boot[16]) * fatSectors +
         zbits::GetLE16(boot.data() + 17) * 32u / 512 + static_cast<std::uint8_t>(boot[13]);
}

// The temp partition as fsck.fat accepts it without a change, its own file
// unchanged and no other name on it.
void ExpectTempPartitionAsItWas(const std::string& image, const Case& c) {
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, c.Temp(), c.tempFs, &report)) << report;
  EXPECT_EQ(TempFile(image, c.Temp(), kOwnFile), kOwnData);
  EXPECT_EQ(TempNames(image, c.Temp()), std::set<std::string>{std::string("::/") + kOwnFile});
}

// The volume at its old or its new size, as its boot sector or superblock
// gives it, passes its checker and holds every file.
void ExpectVolumeWhole(const std::string& image, const Case& c, const std::map<std::string, std::string>& files) {
  std::uint64_t sectors = 0;
  if (c.fs == Fs::kExt2) {
    const std::string sb = testrig::ReadRange(image, kJobFirst * 512ull + 1024, 1024);
    sectors = zbits::GetLE32(sb.data() + 4) * (2ull << zbits::GetLE32(sb.data() + 24));
  } else {
    const std::string boot = testrig::ReadRange(image, kJobFirst * 512ull, 512);
    sectors = zbits::GetLE16(boot.data() + 19);
  }
  EXPECT_TRUE(sectors == kJobSectors || sectors == kJobShrunk) << sectors;
  const PartSpan volume{kJobFirst, sectors, c.type};
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, volume, c.fs, &report)) << report;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(image, c.fs, &got, volume.offset()));
  EXPECT_EQ(testrig::ManifestDifference(files, got), "");
}

// What the FAT job's directory lists hold: every directory's first cluster
// and path, and the order step 1 takes them in, deepest first, each record
// naming one of the list.
void ExpectDirectoryLists(const std::string& image, const PartSpan& temp) {
  const std::string tree = TempFile(image, temp, "dirtree.tmp"), order = TempFile(image, temp, "treeptr.tmp");
  EXPECT_NE(tree.find(std::string("\\DOCS") + '\0'), std::string::npos);
  ASSERT_EQ(order.size(), 5u) << "one directory";
  EXPECT_EQ(order[0], 1) << "its depth";
  EXPECT_EQ(zbits::GetLE32(order.data() + 1), 0u) << "its record";
}

// The shrink over a fresh copy of the pristine disk in `image`, the power
// lost at write `cut`; the engine folder `engine` holds, empty but for it,
// what it keeps of the machine: the progress register.
void CutShrink(const Case& c, std::uint8_t spc, const std::string& pristine, const std::string& image,
               const std::string& engine, int cut) {
  std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(engine);
  std::filesystem::create_directories(engine);
  CCoreDisks disks;
  const auto faulty = disks.AddImage(image, true);
  faulty->CrashAtWrite(cut);
  disks.Start();
  {
    CEngine running;
    (void)Shrink(c, spc);
  }
  testrig::WriteFile(engine + "/cmos.nvram",
                     std::string(reinterpret_cast<const char*>(disks.m_cmos.bytes), sizeof disks.m_cmos.bytes));
}

class TempFilesResize : public ::testing::TestWithParam<Case> {};

TEST_P(TempFilesResize, EveryCutIsFinishedAndLeavesTheTempPartitionAsItWas) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mdir");
  if (std::string(ENGINE_DRIVER_PATH).empty()) GTEST_SKIP() << "this build has no engine_driver";
  const Case& c = GetParam();
  const std::map<std::string, std::string> files = testrig::ManifestOfFiles(Files(), c.fs);
  testrig::TempDir dir;
  const std::string pristine = MakeDisk(dir, c), image = dir.File("work.img"), engine = dir.File("eng");
  ASSERT_FALSE(pristine.empty());
  const std::uint8_t spc = ClusterSectors(pristine, c);
  const std::string resume = dir.File("resume.txt");
  testrig::WriteFile(resume, "");
  // The uncut job counts the writes and notes those of the temp
  // partition's tables.
  int writes = 0;
  std::set<int> cuts;
  {
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
    {
      CCoreDisks disks;
      const auto faulty = disks.AddImage(image, true);
      faulty->WatchSector(kTempStart, TempTableSectors(image, c.Temp()));
      disks.Start();
      CEngine engine;
      ASSERT_EQ(Shrink(c, spc), 0u);
      writes = faulty->writes();
      for (const int w : faulty->watchedWrites()) cuts.insert({w, w + 1});
    }
    ExpectTempPartitionAsItWas(image, c);
    ExpectVolumeWhole(image, c, files);
  }
  ASSERT_GT(writes, 20);
  ASSERT_GE(cuts.size(), 6u) << "the files are made and removed on the temp partition";
  for (const int cut : testrig::CutPoints(writes, 8, 2)) cuts.insert(cut);
  bool sawFiles = false;
  for (const int cut : cuts) {
    if (cut > writes) continue;
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(writes));
    CutShrink(c, spc, pristine, image, engine, cut);
    // What the disk kept: the job's files, under their names.
    const std::set<std::string> left = TempNames(image, c.Temp());
    if (left.size() == JobFiles(c).size() + 1) {
      std::set<std::string> expected = JobFiles(c);
      expected.insert(std::string("::/") + kOwnFile);
      EXPECT_EQ(left, expected);
      // Once the record has left the planning step the files hold the plan.
      const bool planned = testrig::ReadRange(image, 0, 512).find("Kvrt") != std::string::npos &&
                           static_cast<std::uint8_t>(testrig::ReadRange(image, 56 * 512 + 20, 1)[0]) >= 1;
      if (planned && c.fs == Fs::kFat16) ExpectDirectoryLists(image, c.Temp());
      if (planned && !sawFiles) {
        // A start that discards the job instead takes its files away too.
        const std::string copy = dir.File("discard.img");
        std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
        {
          CCoreDisks disks;
          disks.AddImage(copy);
          disks.Start();
          CEngine engine;
          EXPECT_EQ(RestartDiscard(), 0u);
        }
        ExpectTempPartitionAsItWas(copy, c);
      }
      sawFiles = sawFiles || planned;
    }
    const testrig::RunResult next = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", engine, "-f", "1", resume}, "",
                                                     {{"ZDISK_IMAGES", image}});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "a job is still pending";
    ExpectTempPartitionAsItWas(image, c);
    ExpectVolumeWhole(image, c, files);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(sawFiles) << "no cut found the job's files on the temp partition";
}

// The same cuts declined at the next start (`answer 4 0`): at a spread of
// writes and at the first write after each record of the restart state.
// The job is dropped only while it had not changed the volume, which then
// stands at its old size; past that it is finished all the same. Either
// way the volume is whole, the temp partition as it was, no restart
// program is left, and the log says which.
TEST_P(TempFilesResize, EveryCutDeclinedEndsInAWholeVolume) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mdir");
  if (std::string(ENGINE_DRIVER_PATH).empty()) GTEST_SKIP() << "this build has no engine_driver";
  const Case& c = GetParam();
  const std::map<std::string, std::string> files = testrig::ManifestOfFiles(Files(), c.fs);
  testrig::TempDir dir;
  const std::string pristine = MakeDisk(dir, c), image = dir.File("work.img"), engine = dir.File("eng");
  ASSERT_FALSE(pristine.empty());
  const std::uint8_t spc = ClusterSectors(pristine, c);
  const std::string decline = dir.File("decline.txt");
  testrig::WriteFile(decline, "answer 4 0\n");
  int writes = 0;
  std::set<int> cuts;
  {
    std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
    CCoreDisks disks;
    const auto faulty = disks.AddImage(image, true);
    faulty->WatchSector(fscore::kRestartRecordSector);
    disks.Start();
    CEngine engine;
    ASSERT_EQ(Shrink(c, spc), 0u);
    writes = faulty->writes();
    const std::vector<int>& records = faulty->watchedWrites();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (i < 4 || i + 1 == records.size()) cuts.insert(records[i] + 1);
  }
  for (const int cut : testrig::CutPoints(writes, 4, 1)) cuts.insert(cut);
  bool dropped = false, finished = false;
  for (const int cut : cuts) {
    if (cut > writes) continue;
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(writes));
    CutShrink(c, spc, pristine, image, engine, cut);
    const bool pending = testrig::ReadRange(image, 0, 512).find("Kvrt") != std::string::npos;
    const testrig::RunResult next =
        testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", engine, "-f", "1", decline}, "", {{"ZDISK_IMAGES", image}});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    const std::string log = testrig::ReadFile(dir.File("eng/vxlog.txt"));
    const bool wasDropped = log.find("is not finished, as answered") != std::string::npos;
    const bool wasFinished = log.find("is finished although it was declined") != std::string::npos;
    if (pending) EXPECT_NE(wasDropped, wasFinished) << log;
    dropped = dropped || wasDropped;
    finished = finished || wasFinished;
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "a job is still pending";
    ExpectTempPartitionAsItWas(image, c);
    ExpectVolumeWhole(image, c, files);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished) << "no cut came after the job began to change its volume";
}

// The files' partition must be another one: one that starts inside the
// volume is refused before anything is written.
TEST_P(TempFilesResize, ATempPartitionInsideTheVolumeIsRefusedUntouched) {
  const Case& c = GetParam();
  testrig::TempDir dir;
  const std::string image = MakeDisk(dir, c);
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::Sha256(image);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    CEngine engine;
    EXPECT_EQ(Shrink(c, ClusterSectors(image, c), kJobFirst + 64), CoreCodeToError(fscore::kCodeDenied));
    EXPECT_FALSE(RestartIsPending());
  }
  EXPECT_EQ(testrig::Sha256(image), before);
}

// A temp partition that already holds a file of one of the job's names is
// not written: the FAT resize is refused before its first write, the ext2
// resize runs without restart protection.
TEST_P(TempFilesResize, ATempPartitionHoldingOneOfTheNamesIsLeftAlone) {
  ZREQUIRE_TOOL("fsck.fat");
  const Case& c = GetParam();
  testrig::TempDir dir;
  const std::string name = c.fs == Fs::kExt2 ? "RESTART.DAT" : "TREEPTR.TMP";
  const std::string image = MakeDisk(dir, c, {{kOwnFile, kOwnData}, {name, "someone's\n"}});
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::Sha256(image);
  const std::string tempBefore = testrig::ReadRange(image, c.Temp().offset(), c.Temp().sectors * 512);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    CEngine engine;
    const EngineError e = Shrink(c, ClusterSectors(image, c));
    EXPECT_EQ(e, c.fs == Fs::kExt2 ? 0u : CoreCodeToError(fscore::kCodeFileIo));
    EXPECT_FALSE(RestartIsPending());
  }
  if (c.fs != Fs::kExt2) EXPECT_EQ(testrig::Sha256(image), before);
  EXPECT_TRUE(testrig::ReadRange(image, c.Temp().offset(), c.Temp().sectors * 512) == tempBefore);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TempFilesResize, ::testing::ValuesIn(kTempCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
