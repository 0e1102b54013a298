// Defragmentation of populated FAT volumes through the core's job entry
// point. Afterwards every file and directory lies in one run as mtools and
// sleuthkit list their clusters, fsck.fat -n finds nothing and one mcopy -s gives back
// every file byte for byte. Power losses at write points spread over the
// whole job are finished at the next start; a cancel stops at a whole state.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/HandleTable.h"
#include "common/Packed.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatDefrag.h"
#include "vavezu/fat/FatRestartServices.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/fsengines/tests/FatResizeRig.h"

namespace {

using fateng::kFirst;
using fateng::kVolumes;

// The host's side of the job's questions.
struct HostState {
  int reports = 0, nothingToMove = 0;
  int answer = 1;
  bool converters = false;  // answers question 37 with the name converters below
  std::vector<FsReport> seen;
  std::vector<FatFragNode> list;  // of the first report
};
HostState g_host;

// The host's converters: a label unit is its byte + 0x100, a path name gets
// "@" before it.
HostNameConverter g_toUtf16 = {[](std::uint32_t user, const void* source, std::uint32_t size, void* destination) {
  const auto* text = static_cast<const unsigned char*>(source);
  auto* units = static_cast<std::uint16_t*>(destination);
  std::uint32_t n = 0;
  for (; text[n] && n + 1 < size; ++n) units[n] = static_cast<std::uint16_t>(text[n] + user);
  units[n] = 0;
  return static_cast<int>(n);
}};
HostNameConverter g_toUtf8 = {[](std::uint32_t, const void* source, std::uint32_t size, void* destination) {
  const auto* units = static_cast<const std::uint16_t*>(source);
  auto* text = static_cast<char*>(destination);
  std::uint32_t n = 0;
  text[n++] = '@';
  for (std::uint32_t i = 0; units[i] && n + 1 < size; ++i) text[n++] = static_cast<char>(units[i]);
  text[n] = 0;
  return static_cast<int>(n);
}};

int Ask(int question, int additional) {
  if (question == fscore::kQuestionHostCallbacks && g_host.converters) {
    CHandleTable& handles = CHandleTable::Instance();
    auto* request = handles.Get<HostCallbackRequest>(static_cast<ZHandle>(additional), fscore::kHostCallbacksKind);
    if (!request) return 0;
    request->userData = 0x100;
    request->utf16ToUtf8 = handles.Add(&g_toUtf8, fscore::kNameConverterKind);
    request->utf8ToUtf16 = handles.Add(&g_toUtf16, fscore::kNameConverterKind);
    return 1;
  }
  if (question == fatdefrag::kQuestionReport) {
    ++g_host.reports;
    CHandleTable& handles = CHandleTable::Instance();
    if (const auto* r = handles.Get<FsReport>(static_cast<ZHandle>(additional), fatdefrag::kReportKind)) {
      g_host.seen.push_back(*r);
      const auto* list = handles.Get<std::vector<FatFragNode>>(r->fragList, fatdefrag::kFragListKind);
      if (list && g_host.seen.size() == 1) g_host.list = *list;
    }
    return g_host.answer;
  }
  if (question == fatdefrag::kQuestionNothingToMove) ++g_host.nothingToMove;
  return 0;
}

class CHost {
 public:
  explicit CHost(int answer = 1) {
    g_host = HostState{};
    g_host.answer = answer;
    SetFsQuestionFunc(Ask);
  }
  ~CHost() { SetFsQuestionFunc(nullptr); }
  CHost(const CHost&) = delete;
  CHost& operator=(const CHost&) = delete;
};

PartitionRecord Record(const fateng::VolumeCase& v) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = v.fs == testrig::Fs::kFat32 ? 0x0C : 0x06;
  r.firstSector = kFirst;
  r.sectorCount = v.sectors;
  r.maxSectorCount = v.sectors;
  r.fsKind = v.fs == testrig::Fs::kFat32 ? fscore::kFsFat32 : fscore::kFsFat16;
  return r;
}

DefragOptions Options(std::uint32_t order, std::uint32_t placement = 0, std::uint32_t analyseOnly = 0) {
  DefragOptions o{};
  o.size = sizeof o;
  o.order = order;
  o.placement = placement;
  o.analyseOnly = analyseOnly;
  return o;
}

std::uint32_t Spc(const fateng::VolumeCase& v) { return static_cast<std::uint32_t>(std::stoul(v.spc)); }

// Files and directories in more than one run, by path, as mtools shows
// their clusters: one mshowfat call names every file larger than a cluster
// and every folder of the tree.
std::vector<std::string> Fragmented(const std::string& volume, const std::map<std::string, std::string>& files,
                                    std::size_t clusterBytes) {
  std::set<std::string> paths;
  for (const auto& [path, data] : files) {
    if (data.size() > clusterBytes) paths.insert(path);
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
      paths.insert(path.substr(0, at));
  }
  std::vector<std::string> argv = {"mshowfat", "-i", volume};
  for (const auto& p : paths) argv.push_back("::/" + p);
  const testrig::RunResult r = testrig::RunTool(argv, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> out;
  std::size_t lines = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++lines;
    if (std::count(line.begin(), line.end(), '<') > 1) out.push_back(line.substr(0, line.find(" <")));
  }
  EXPECT_EQ(lines, paths.size()) << "mshowfat names every path once";
  return out;
}

// The sectors of one file as sleuthkit's istat lists them, in one run.
bool IstatContiguous(const std::string& volume, const std::string& path) {
  const testrig::RunResult inode = testrig::RunTool({"ifind", "-n", path, volume});
  EXPECT_TRUE(inode.ok()) << inode.err;
  const testrig::RunResult r = testrig::RunTool({"istat", volume, inode.out.substr(0, inode.out.find('\n'))});
  EXPECT_TRUE(r.ok()) << r.err;
  std::istringstream in(r.out.substr(r.out.find("Sectors:") + 8));
  std::uint64_t sector = 0, last = 0, n = 0;
  while (in >> sector) {
    if (sector == 0) continue;
    if (n++ && sector != last + 1) return false;
    last = sector;
  }
  return n > 0;
}

// "fscore-fat32-half" as the resize checks see it.
constexpr fateng::VolumeCase kHalfVolume = {"half", testrig::Fs::kFat32, corefix::kHalfSectors, 0, "c", "1"};

struct DefragCase {
  const char* name;
  const char* fixture;
  const char* image;  // inside the fixture's folder; null: the fixture is the disk
  const fateng::VolumeCase* volume;
  std::map<std::string, std::string> (*files)();
  std::uint32_t order;
  bool fragmented;    // the fixture has fragmented items
  bool rootMoves;     // the FAT32 root directory leaves cluster 2
};

// FAT16 and FAT32 trees with fragmented files, long names, a deep tree and
// a folder of 10,000 files; a FAT32 volume of large files with directories
// last, which moves its root directory away from cluster 2.
const DefragCase kDefragCases[] = {
    {"fat16_directories_first", "fateng-volumes", "fat16.img", &kVolumes[0], [] { return fateng::TreeFiles(kVolumes[0]); },
     fatdefrag::kOrderDirsFirst, true, false},
    {"fat16_largest_first", "fateng-volumes", "fat16.img", &kVolumes[0], [] { return fateng::TreeFiles(kVolumes[0]); },
     fatdefrag::kOrderSizeDown, true, false},
    {"fat32_directories_first", "fateng-volumes", "fat32.img", &kVolumes[1],
     [] { return fateng::TreeFiles(kVolumes[1]); }, fatdefrag::kOrderDirsFirst, true, false},
    {"fat32_root_moves", "fscore-fat32-half", nullptr, &kHalfVolume, corefix::HalfFiles, fatdefrag::kOrderDirsLast,
     false, true},
};

class FatDefrag : public ::testing::TestWithParam<DefragCase> {};

TEST_P(FatDefrag, EveryItemEndsInOneRunWithEveryFileKept) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("mshowfat");
  ZREQUIRE_TOOL("istat");
  const DefragCase& c = GetParam();
  const fateng::VolumeCase& v = *c.volume;
  const bool fat32 = v.fs == testrig::Fs::kFat32;
  testrig::TempDir dir;
  std::string image;
  if (c.image) {
    const std::string copy = testrig::PrivateCopy(c.fixture, dir, "copy");
    ASSERT_FALSE(copy.empty());
    image = copy + "/" + c.image;
  } else {
    image = testrig::PrivateCopy(c.fixture, dir, "disk.img");
    ASSERT_FALSE(image.empty());
    // That disk has no partition table: it gets one, as the job's disk would.
    ASSERT_TRUE(fatresize::SetPartitionSize(image, v, v.sectors));
  }
  const std::map<std::string, std::string> files = c.files();
  const std::string before = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("before"));
  const std::vector<std::string> fragmented = Fragmented(before, files, Spc(v) * 512);
  std::string sample;
  if (c.fragmented) {
    ASSERT_FALSE(fragmented.empty()) << "the fixture has fragmented files";
    sample = fragmented.front().substr(3);
    ASSERT_FALSE(IstatContiguous(before, sample));
  }
  {
    CCoreDisks disks;
    const auto counted = disks.AddImage(image, true);
    disks.Start();
    CHost host;
    PartitionRecord r = Record(v);
    const DefragOptions o = Options(c.order);
    ASSERT_EQ(DefragmentPartitionFs(&r, &o, false), 0u);
    ASSERT_EQ(g_host.reports, 2);
    const FsReport& first = g_host.seen[0];
    const FsReport& last = g_host.seen[1];
    EXPECT_EQ(first.phase.Get(), 0u);
    EXPECT_EQ(last.phase.Get(), 1u);
    if (c.fragmented) {
      EXPECT_GT(first.fragmentedFiles.Get() + first.fragmentedDirectories.Get(), 0u);
      EXPECT_FALSE(g_host.list.empty());
    }
    EXPECT_EQ(last.fragmentedFiles.Get() + last.fragmentedDirectories.Get(), 0u);
    EXPECT_EQ(first.files.Get(), last.files.Get());
    EXPECT_EQ(first.usedBytes.Get(), last.usedBytes.Get());
    EXPECT_EQ(last.freeRuns.Get(), 1u) << "the free space is one run behind the data";
    EXPECT_EQ(first.clusterBytes.Get(), Spc(v) * 512);
    EXPECT_FALSE(RestartIsPending());
    // Once laid out, a second run finds nothing to move and writes nothing.
    const int writes = counted->writes();
    g_host = HostState{};
    ASSERT_EQ(DefragmentPartitionFs(&r, &o, false), 0u);
    EXPECT_EQ(g_host.nothingToMove, 1);
    EXPECT_EQ(counted->writes(), writes);
  }
  const std::string after = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("after"));
  EXPECT_EQ(Fragmented(after, files, Spc(v) * 512), std::vector<std::string>{});
  if (!sample.empty()) EXPECT_TRUE(IstatContiguous(after, sample)) << sample;
  if (c.rootMoves) {
    const std::string boot = testrig::ReadRange(after, 0, 512);
    const std::string backup = testrig::ReadRange(after, 6 * 512, 512);
    EXPECT_NE(zbits::GetLE32(boot.data() + 44), 2u) << "the root directory moved";
    EXPECT_EQ(zbits::GetLE32(backup.data() + 44), zbits::GetLE32(boot.data() + 44));
  }
  fatresize::ExpectSound(image, v, v.sectors, static_cast<std::uint8_t>(Spc(v)), fat32, dir, files);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatDefrag, ::testing::ValuesIn(kDefragCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Jobs that end before the first write, each leaving the disk as it was.
TEST(FatDefragRefusal, AnalysisDeclineAndBadClustersWriteNothing) {
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  struct Case {
    const char* name;
    int answer;                 // to the first report
    std::uint32_t analyseOnly;
    bool badCluster;
    EngineError result;
  };
  const Case cases[] = {
      {"analyse only", 1, 1, false, 0},
      {"host declines", 0, 0, false, 0},
      {"bad cluster", 1, 0, true, CoreCodeToError(fatdefrag::kBadClusters)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
    ASSERT_FALSE(image.empty());
    if (c.badCluster) {
      // The last cluster's entry, free in both copies, marked bad in both.
      const std::string boot = testrig::ReadRange(image, std::uint64_t{kFirst} * 512, 512);
      const std::uint32_t reserved = zbits::GetLE16(boot.data() + 14), fatSectors = zbits::GetLE16(boot.data() + 22);
      const std::uint32_t clusters = (v.sectors - reserved - 2 * fatSectors - 32) / Spc(v);
      for (std::uint32_t copyIndex = 0; copyIndex < 2; ++copyIndex)
        testrig::WriteRange(image,
                            (std::uint64_t{kFirst} + reserved + copyIndex * fatSectors) * 512 + (clusters + 1) * 2,
                            std::string("\xF7\xFF", 2));
    }
    const std::string sum = testrig::Sha256(image);
    CCoreDisks disks;
    const auto counted = disks.AddImage(image, true);
    disks.Start();
    CHost host(c.answer);
    PartitionRecord r = Record(v);
    const DefragOptions o = Options(fatdefrag::kOrderDirsFirst, 0, c.analyseOnly);
    EXPECT_EQ(DefragmentPartitionFs(&r, &o, false), c.result);
    EXPECT_EQ(g_host.reports, 1);
    ASSERT_FALSE(g_host.seen.empty());
    EXPECT_EQ(g_host.seen[0].willRun.Get(), c.analyseOnly ? 0u : 1u);
    EXPECT_EQ(g_host.seen[0].badRuns.Get(), c.badCluster ? 1u : 0u);
    EXPECT_EQ(counted->writes(), 0);
    disks.Clear();
    EXPECT_EQ(testrig::Sha256(image), sum);
  }
}

// The host's answer to question 37 names the report's label and the folder
// paths the job shows; without it the built-in conversions do.
TEST(FatDefragHost, TheHostsNameConvertersServeTheReportAndThePaths) {
  ZREQUIRE_TOOL("mlabel");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const std::string volume = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("volume"));
  const testrig::RunResult label = testrig::RunTool({"mlabel", "-i", volume, "::Host Label"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  ASSERT_TRUE(label.ok()) << label.err;
  testrig::CopyRange(volume, 0, image, std::uint64_t{kFirst} * 512, std::uint64_t{v.sectors} * 512);
  static std::string shown;
  FsReport reports[2];
  for (int withHost = 0; withHost < 2; ++withHost) {
    SCOPED_TRACE(withHost);
    shown.clear();
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    SetFsMessageSink([](std::uint32_t kind, const char* text) {
      if (kind == fscore::kMsgText && text) shown += text;
    });
    CHost host;
    g_host.converters = withHost == 1;
    PartitionRecord r = Record(v);
    const DefragOptions o = Options(fatdefrag::kOrderDirsFirst, 0, 1);
    EXPECT_EQ(DefragmentPartitionFs(&r, &o, false), 0u);
    SetFsMessageSink(nullptr);
    ASSERT_EQ(g_host.seen.size(), 1u);
    reports[withHost] = g_host.seen[0];
    EXPECT_NE(shown.find(withHost ? "\\@Depth 0\\@Depth 1" : "\\Depth 0\\Depth 1"), std::string::npos) << shown;
  }
  ASSERT_EQ(reports[0].label[0].Get(), 'H');
  for (int i = 0; i < 32 && reports[0].label[i].Get(); ++i)
    EXPECT_EQ(reports[1].label[i].Get(), reports[0].label[i].Get() + 0x100u) << i;
}

// Data only moves into free clusters: a full volume that needs moves is
// refused before anything is written.
TEST(FatDefragRefusal, AFullVolumeIsRefusedUntouched) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("mdir");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const std::string volume = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("volume"));
  const testrig::RunResult free = testrig::RunTool({"mdir", "-i", volume, "::/"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  ASSERT_TRUE(free.ok()) << free.err;
  std::string digits;
  const std::string text = free.out.substr(0, free.out.find(" bytes free"));
  for (std::size_t at = text.find_last_not_of("0123456789 ") + 1; at < text.size(); ++at)
    if (text[at] != ' ') digits += text[at];
  ASSERT_FALSE(digits.empty()) << free.out;
  ASSERT_TRUE(testrig::FatPut(volume, {{"FILL.BIN", std::string(std::stoull(digits), 'f')}}));
  testrig::CopyRange(volume, 0, image, std::uint64_t{kFirst} * 512, std::uint64_t{v.sectors} * 512);
  const std::string sum = testrig::Sha256(image);
  CCoreDisks disks;
  const auto counted = disks.AddImage(image, true);
  disks.Start();
  CHost host;
  PartitionRecord r = Record(v);
  EXPECT_EQ(DefragmentPartitionFs(&r, nullptr, false), 0x10033u);
  EXPECT_EQ(counted->writes(), 0);
  disks.Clear();
  EXPECT_EQ(testrig::Sha256(image), sum);
}

// An NTFS volume has no defragmenter here: not supported, nothing written.
TEST(FatDefragRefusal, OtherFileSystemsAreNotSupported) {
  const std::string image = testrig::SharedImage("fscore-ntfs-disk");
  ASSERT_FALSE(image.empty());
  testrig::TempDir dir;
  const std::string copy = dir.File("ntfs.img");
  ASSERT_TRUE(testrig::CopySparse(image, copy));
  CCoreDisks disks;
  const auto counted = disks.AddImage(copy, true);
  disks.Start();
  CHost host;
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x07;
  r.firstSector = corefix::kNtfsFirst;
  r.sectorCount = corefix::kNtfsDisk.sectors;
  r.maxSectorCount = r.sectorCount;
  r.fsKind = fscore::kFsNtfs;
  EXPECT_EQ(DefragmentPartitionFs(&r, nullptr, false), zerr::kInvalidOpcode);
  EXPECT_EQ(counted->writes(), 0);
}

// The page file of the root keeps its length in one new run; its contents
// are not copied, every other file is kept.
TEST(FatDefragPlacement, ThePageFileGetsNewClustersUncopied) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("mshowfat");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  // The page file goes behind the other files, into the volume's last part.
  const std::string volume = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("volume"));
  ASSERT_TRUE(testrig::FatPut(volume, {{"PAGEFILE.SYS", fateng::Noise(200000, 4)}}));
  testrig::CopyRange(volume, 0, image, std::uint64_t{kFirst} * 512, std::uint64_t{v.sectors} * 512);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    CHost host;
    PartitionRecord r = Record(v);
    const DefragOptions o = Options(fatdefrag::kOrderDirsFirst, 1);
    ASSERT_EQ(DefragmentPartitionFs(&r, &o, false), 0u);
  }
  const std::string after = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("after"));
  std::map<std::string, std::string> files = fateng::ShrinkFiles();
  files["PAGEFILE.SYS"] = "x";
  EXPECT_EQ(Fragmented(after, files, 2048), std::vector<std::string>{});
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(after, testrig::Fs::kFat16, &report)) << report;
  const std::string tree = dir.File("tree");
  std::filesystem::create_directories(tree);
  const testrig::RunResult r = testrig::RunTool({"mcopy", "-s", "-n", "-i", after, "::/*", tree}, "",
                                                {{"MTOOLS_SKIP_CHECK", "1"}});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(std::filesystem::file_size(tree + "/PAGEFILE.SYS"), 200000u);
  std::filesystem::remove(tree + "/PAGEFILE.SYS");
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(fateng::ShrinkFiles(), v.fs),
                                        testrig::TreeManifest(tree)),
            "");
}

// A cancel accepted during the moves ends the job with 0 at the next move:
// the volume is whole, clean and keeps every file; restart support is gone.
TEST(FatDefragCancel, ACancelMidMoveLeavesAConsistentVolume) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    CCancelConfirmed yes;
    // The user stops the job once the moves on disk are a third done.
    static bool moving;
    static int percentSeen;
    moving = false;
    percentSeen = 0;
    SetFsMessageSink([](std::uint32_t kind, const char* text) {
      if (kind == fscore::kMsgText && text && std::string(text).rfind("Defragmenting FAT on disk", 0) == 0) moving = true;
      if (moving && kind == fscore::kMsgPercent && reinterpret_cast<std::uintptr_t>(text) >= 30 && percentSeen++ == 0)
        DiskSetBreak(1);
    });
    CHost host;
    PartitionRecord r = Record(v);
    EXPECT_EQ(DefragmentPartitionFs(&r, nullptr, false), 0u);
    SetFsMessageSink(nullptr);
    EXPECT_EQ(percentSeen > 0, true);
    EXPECT_FALSE(RestartIsPending());
    EXPECT_EQ(g_host.reports, 2) << "the job reports again after the stop";
    ASSERT_EQ(g_host.seen.size(), 2u);
  }
  const std::string sector0 = testrig::ReadRange(image, 0, 512);
  EXPECT_EQ(sector0.find("Kvrt"), std::string::npos);
  fatresize::ExpectSound(image, v, v.sectors, 4, false, dir, fateng::ShrinkFiles());
}

// ---- power losses ----

constexpr int kDefragPoints = 48;
constexpr int kDefragShards = 4;

int CountDefragWrites() {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  if (image.empty()) return 0;
  CCoreDisks disks;
  const auto faulty = disks.AddImage(image, true);
  disks.Start();
  CHost host;
  PartitionRecord r = Record(fateng::kShrinkVolume);
  EXPECT_EQ(DefragmentPartitionFs(&r, nullptr, false), 0u);
  return faulty->writes();
}

class FatDefragPowerLoss : public ::testing::TestWithParam<int> {};

TEST_P(FatDefragPowerLoss, EveryCutIsFinishedAtTheNextStart) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  static const int total = CountDefragWrites();
  ASSERT_GT(total, 100);
  ForEachPowerCut(GetParam(), kDefragShards, kDefragPoints, total, [&](int cut) {
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
    ASSERT_FALSE(image.empty());
    {
      CCoreDisks disks;
      const auto faulty = disks.AddImage(image, true);
      faulty->CrashAtWrite(cut);
      disks.Start();
      {
        CHost host;
        PartitionRecord r = Record(v);
        (void)DefragmentPartitionFs(&r, nullptr, false);
      }
      disks.Reboot({image});
      fatresize::CEngineStart engine;
      if (RestartIsPending()) {
        EXPECT_EQ(RestartResume(), 0u);
      }
      EXPECT_FALSE(RestartIsPending());
    }
    const std::string sector0 = testrig::ReadRange(image, 0, 512);
    EXPECT_EQ(sector0.find("Kvrt"), std::string::npos) << "the restart program stayed in sector 0";
    fatresize::ExpectSound(image, v, v.sectors, 4, false, dir, fateng::ShrinkFiles());
  });
}

INSTANTIATE_TEST_SUITE_P(Shards, FatDefragPowerLoss, ::testing::Range(0, kDefragShards));

// The engine's start: the pending job finished through the restart
// services, then the record discarded unless it names a job left half done
// or a table still to follow.
EngineError EngineStart() {
  const RestartServices* rs = FatRestartServices();
  if (!rs->isPending()) return zerr::kSuccess;
  EngineError e = rs->resume();
  RestartJobHeader header;
  if (e == zerr::kSuccess && !rs->jobHalfDone() && !rs->getJobHeader(&header)) e = rs->discard();
  return e;
}

// A defragmentation the engine's start finishes ends restart support, and
// a power loss at any write of that start leaves a record the next start
// takes up, or none: never the restart program over a record no start
// would take up.
TEST(FatDefragEngineResume, EveryCutOfTheEnginesResumeEndsRestartSupportAtTheNextStart) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  const int total = CountDefragWrites();
  ASSERT_GT(total, 100);
  testrig::TempDir dir;
  const std::string pending = testrig::PrivateCopy("fateng-shrink", dir, "pending.img");
  ASSERT_FALSE(pending.empty());
  {
    CCoreDisks disks;
    const auto faulty = disks.AddImage(pending, true);
    faulty->CrashAtWrite(total / 2);
    disks.Start();
    CHost host;
    PartitionRecord r = Record(v);
    (void)DefragmentPartitionFs(&r, nullptr, false);
  }
  // The uncut start counts its writes.
  const std::string image = dir.File("disk.img");
  int writes = 0;
  {
    std::filesystem::copy_file(pending, image, std::filesystem::copy_options::overwrite_existing);
    CCoreDisks disks;
    const auto counted = disks.AddImage(image, true);
    disks.Start();
    fatresize::CEngineStart engine;
    ASSERT_TRUE(RestartIsPending());
    ASSERT_EQ(RestartRecord().jobKind, fscore::kJobDefrag);
    // Its committed batch may be half written and the volume is marked as
    // being changed: declined, it is finished all the same.
    EXPECT_FALSE(RestartDiscardKeepsVolume());
    EXPECT_EQ(EngineStart(), zerr::kSuccess);
    EXPECT_FALSE(RestartIsPending());
    writes = counted->writes();
  }
  EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "the restart program stayed";
  fatresize::ExpectSound(image, v, v.sectors, 4, false, dir, fateng::ShrinkFiles());
  ASSERT_GT(writes, 4);
  // The writes that end restart support are the last ones.
  for (int cut = writes - 3; cut <= writes; ++cut) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(writes));
    std::filesystem::copy_file(pending, image, std::filesystem::copy_options::overwrite_existing);
    {
      CCoreDisks disks;
      const auto faulty = disks.AddImage(image, true);
      faulty->CrashAtWrite(cut);
      disks.Start();
      {
        fatresize::CEngineStart engine;
        (void)EngineStart();
      }
      disks.Reboot({image});
      fatresize::CEngineStart engine;
      EXPECT_EQ(EngineStart(), zerr::kSuccess);
      EXPECT_FALSE(RestartIsPending());
    }
    EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos) << "the restart program stayed";
    fatresize::ExpectSound(image, v, v.sectors, 4, false, dir, fateng::ShrinkFiles());
  }
}

// A write that fails half way ends the job with an error, never success;
// what was committed stands, and the next start finishes the job.
TEST(FatDefragDiskError, AFailedWriteIsReportedAndTheNextStartFinishes) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  const int total = CountDefragWrites();
  ASSERT_GT(total, 100);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  {
    CCoreDisks disks;
    const auto faulty = disks.AddImage(image, true);
    faulty->FailWriteAt(total / 2);
    disks.Start();
    {
      CHost host;
      PartitionRecord r = Record(v);
      EXPECT_NE(DefragmentPartitionFs(&r, nullptr, false), 0u);
    }
    disks.Reboot({image});
    fatresize::CEngineStart engine;
    ASSERT_TRUE(RestartIsPending());
    EXPECT_EQ(RestartResume(), 0u);
    EXPECT_FALSE(RestartIsPending());
  }
  fatresize::ExpectSound(image, v, v.sectors, 4, false, dir, fateng::ShrinkFiles());
}

}  // namespace
