// Resizes that keep their restart data in files on a temp partition instead
// of inside the volume: a FAT16 and an ext2 volume shrunk in place (their
// data moved), the temp partition a FAT16 volume of the same disk that holds
// a file of its own. The power is lost at writes spread over each job; the
// next start finds the files again by the partition the restart record
// names and finishes the job. fsck.fat and e2fsck then accept the volume at
// the old or the new size with every file. On the temp partition a cut in
// the midst of one of its own file updates may leave what fsck.fat repairs
// without loss (lost clusters, a left temporary file); once repaired it is
// sound and its own file unchanged. A job that runs through leaves the temp
// partition as fsck.fat accepts it, with no temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
#include "zynkhost/DriverServices.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

constexpr std::uint32_t kTempFirst = 2048, kTempSectors = 40960, kTempShrunk = 24576;
const PartSpan kTemp{45056, 40960, "6"};

struct Case {
  const char* name;
  Fs fs;
  const char* type;
  std::uint8_t kind;  // the job's file-system kind
};
constexpr Case kTempCases[] = {
    {"fat16", Fs::kFat16, "6", 0},
    {"ext2", Fs::kExt2, "83", 5},
};

// The volume's cluster (block) size, which the shrink keeps.
std::uint8_t ClusterSectors(const std::string& image, const Case& c) {
  if (c.fs == Fs::kExt2)
    return static_cast<std::uint8_t>(2u << zbits::GetLE32(testrig::ReadRange(image, kTempFirst * 512ull + 1024 + 24, 4).data()));
  return static_cast<std::uint8_t>(testrig::ReadRange(image, kTempFirst * 512ull + 13, 1)[0]);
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
std::string MakeDisk(const testrig::TempDir& dir, const Case& c) {
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 48 * testrig::kMiB);
  EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(kTempFirst) + ", size=" +
                                         std::to_string(kTempSectors) + ", type=" + c.type + "\nstart=" +
                                         std::to_string(kTemp.start) + ", size=" + std::to_string(kTemp.sectors) +
                                         ", type=6\n"));
  testrig::FormatOptions options;
  options.files = Files();
  const PartSpan part{kTempFirst, kTempSectors, c.type};
  testrig::FormatOptions tempOptions;
  tempOptions.files = {{kOwnFile, kOwnData}};
  if (!testrig::FormatPartition(image, part, c.fs, options) ||
      !testrig::FormatPartition(image, kTemp, Fs::kFat16, tempOptions))
    return "";
  return image;
}

// The shrink, as a partition object runs it: its restart wrapping around
// the core's resize with the temp partition named.
EngineError Shrink(const Case& c, std::uint8_t spc, std::uint64_t tempFirst = kTemp.start) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = c.fs == Fs::kExt2 ? 0x83 : 0x06;
  r.firstSector = kTempFirst;
  r.sectorCount = kTempShrunk;
  r.maxSectorCount = kTempSectors;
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
  temp.sectorCount = static_cast<std::uint32_t>(kTemp.sectors);
  RestartSetJob(r.biosDisk, r.firstSector, r.firstSector, r.sectorCount, r.typeId, 0, 0);
  RestartEnterJob();
  const EngineError e = ResizePartitionFs(&r, &temp, nullptr);
  RestartLeaveJob();
  if (e == 0) RestartRemove();
  return e;
}

// The engine as it starts: the core and the driver's services.
struct CEngine {
  CEngine() {
    RegisterFsCore();
    RegisterDriverServices();
  }
  ~CEngine() {
    UnregisterDriverServices();
    UnregisterFsCore();
  }
};

// The names on the temp partition's root, as mdir lists them.
std::set<std::string> TempNames(const std::string& image) {
  const testrig::RunResult r = testrig::RunTool(
      {"mdir", "-b", "-i", image + "@@" + std::to_string(kTemp.offset()), "::/"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  std::set<std::string> names;
  std::size_t at = 0;
  for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string name = r.out.substr(at, end - at);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!name.empty()) names.insert(name);
  }
  return names;
}

// The temp partition, repaired by fsck.fat in a copy where `clean` allows
// findings, is sound and holds its own file unchanged; `names` gets the
// other names left on it.
void ExpectTempPartitionSound(const std::string& image, const testrig::TempDir& dir, bool clean,
                              std::set<std::string>* names) {
  std::string report;
  if (clean) {
    EXPECT_TRUE(testrig::CheckPartition(image, kTemp, Fs::kFat16, &report)) << report;
  } else if (!testrig::CheckPartition(image, kTemp, Fs::kFat16, &report)) {
    const std::string copy = dir.File("temp.img");
    testrig::ExtractPartition(image, kTemp, copy);
    const testrig::RunResult repair = testrig::RunTool({"fsck.fat", "-a", copy});
    const testrig::RunResult again = testrig::RunTool({"fsck.fat", "-n", copy});
    EXPECT_TRUE(again.ok()) << report << repair.out << again.out;
  }
  const testrig::RunResult own = testrig::RunTool(
      {"mtype", "-i", image + "@@" + std::to_string(kTemp.offset()), std::string("::/") + kOwnFile}, "",
      {{"MTOOLS_SKIP_CHECK", "1"}});
  EXPECT_EQ(own.out, kOwnData);
  *names = TempNames(image);
  names->erase(std::string("::/") + kOwnFile);
}

class TempFilesResize : public ::testing::TestWithParam<Case> {};

TEST_P(TempFilesResize, EveryCutIsFinishedFromTheFilesOnTheTempPartition) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mdir");
  const Case& c = GetParam();
  const std::map<std::string, std::string> files = testrig::ManifestOfFiles(Files(), c.fs);
  int writes = 0;
  {
    // The uncut job counts the writes.
    testrig::TempDir dir;
    const std::string image = MakeDisk(dir, c);
    ASSERT_FALSE(image.empty());
    {
      CCoreDisks disks;
      const auto faulty = disks.AddImage(image, true);
      disks.Start();
      CEngine engine;
      ASSERT_EQ(Shrink(c, ClusterSectors(image, c)), 0u);
      writes = faulty->writes();
    }
    std::set<std::string> left;
    ExpectTempPartitionSound(image, dir, true, &left);
    EXPECT_TRUE(left.empty()) << *left.begin();
  }
  ASSERT_GT(writes, 20);
  bool sawFiles = false;
  for (const int cut : testrig::CutPoints(writes, 10, 2)) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(writes));
    testrig::TempDir dir;
    const std::string image = MakeDisk(dir, c);
    ASSERT_FALSE(image.empty());
    {
      CCoreDisks disks;
      const auto faulty = disks.AddImage(image, true);
      faulty->CrashAtWrite(cut);
      disks.Start();
      CEngine engine;
      (void)Shrink(c, ClusterSectors(image, c));
      // What the disk kept: the job's restart data are files there.
      for (const std::string& name : TempNames(image))
        sawFiles = sawFiles || name.find(".tmp") != std::string::npos || name.find(".dat") != std::string::npos;
      disks.Reboot({image});
      CEngine again;
      if (RestartIsPending()) EXPECT_EQ(RestartResume(), 0u);
      RestartOpenBootDisk();
      EXPECT_FALSE(RestartRemove());
      EXPECT_FALSE(RestartIsPending());
    }
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos);
    std::set<std::string> left;
    ExpectTempPartitionSound(image, dir, false, &left);
    for (const std::string& name : left)
      EXPECT_TRUE(name == std::string("::/") + kExt2SaveFile ||
                  std::any_of(std::begin(kSaveAreaFiles), std::end(kSaveAreaFiles),
                              [&](const char* file) { return name == std::string("::/") + file; }))
          << name;
    std::string report;
    // The volume's own size, as its boot sector or superblock gives it.
    std::uint64_t sectors = 0;
    if (c.fs == Fs::kExt2) {
      const std::string sb = testrig::ReadRange(image, kTempFirst * 512ull + 1024, 1024);
      sectors = zbits::GetLE32(sb.data() + 4) * (2ull << zbits::GetLE32(sb.data() + 24));
    } else {
      const std::string boot = testrig::ReadRange(image, kTempFirst * 512ull, 512);
      sectors = zbits::GetLE16(boot.data() + 19);
    }
    EXPECT_TRUE(sectors == kTempSectors || sectors == kTempShrunk) << sectors;
    const PartSpan volume{kTempFirst, sectors, c.type};
    EXPECT_TRUE(testrig::CheckPartition(image, volume, c.fs, &report)) << report;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(image, c.fs, &got, volume.offset()));
    EXPECT_EQ(testrig::ManifestDifference(files, got), "");
    if (HasFailure()) return;
  }
  EXPECT_TRUE(sawFiles) << "no cut found the job's files on the temp partition";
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
    EXPECT_EQ(Shrink(c, ClusterSectors(image, c), kTempFirst + 64), CoreCodeToError(fscore::kCodeDenied));
    EXPECT_FALSE(RestartIsPending());
  }
  EXPECT_EQ(testrig::Sha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TempFilesResize, ::testing::ValuesIn(kTempCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
