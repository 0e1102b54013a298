// The partition operations that go through the file-system driver, on the
// shared disk with NTFS, FAT32 and ext3 volumes holding files: volume
// figures and the used-cluster bitmap against the real tools' counts, files
// kept out of the bitmap, files deleted, the free-space pass, defragmenting
// through the engine's action (and an analysis that moves nothing), and
// "not supported" where the driver or the core has no such work.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "engine/core/Progress.h"
#include "engine/core/StubAct.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VolumeDriver.h"
#include "zynkhost/DriverServices.h"
#include "zynkhost/tests/DemoDiskTest.h"

using namespace zynkhosttest;

namespace {

// The user's answers: go on after a defragmentation's analysis report
// (question 53), counted; nothing else is agreed to.
int g_reportsShown = 0;
int OnQuestion(int question, int) {
  if (question != 53) return 0;
  ++g_reportsShown;
  return 1;
}

class DriverOpsTest : public DemoDiskTest {
 protected:
  void SetUp() override {
    DemoDiskTest::SetUp();
    RegisterDriverServices();
    g_reportsShown = 0;
    SetCritAnsHandler(OnQuestion);
  }
  void TearDown() override {
    SetCritAnsHandler(nullptr);
    UnregisterDriverServices();
    DemoDiskTest::TearDown();
  }

  // Used clusters of the partition's bitmap as the driver reads it.
  std::vector<std::uint8_t> Bitmap(CPartitionBase* p, std::uint64_t* total) {
    ClusterBitmapOut out{};
    EXPECT_EQ(p->GetClusterBitmap(&out), 0u);
    *total = out.totalClusters;
    const auto* bits = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(out.bitmap));
    return bits ? std::vector<std::uint8_t>(bits, bits + (out.clusterCount + 7) / 8) : std::vector<std::uint8_t>{};
  }

  static std::uint64_t Ones(const std::vector<std::uint8_t>& bits) {
    std::uint64_t n = 0;
    for (std::uint8_t b : bits) n += std::popcount(b);
    return n;
  }
};

}  // namespace

TEST_F(DriverOpsTest, VolumeFiguresAndBitmapMatchTheRealTools) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDemo();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    CPartitionBase* p = Object(i + 1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->QueryVolumeInfo(nullptr), 0u);
    const ToolFigures tool = VolumeFigures(i);
    ASSERT_GT(tool.clusterBytes, 0u);
    EXPECT_EQ(p->Record().sectorsPerCluster, tool.clusterBytes / 512);
    EXPECT_EQ(p->GetFreeSectors(), tool.freeClusters * (tool.clusterBytes / 512));
    EXPECT_EQ(std::string(p->Record().label, strnlen(p->Record().label, 10)),
              std::string(VolumeLabel(i)).substr(0, 10));
    std::uint64_t total = 0;
    const std::vector<std::uint8_t> bits = Bitmap(p, &total);
    ASSERT_FALSE(bits.empty());
    EXPECT_EQ(Ones(bits), total - tool.freeClusters);
    p->FreeFsData();
  }
}

TEST_F(DriverOpsTest, ListedFilesLeaveTheBitmapAndOnlyTheirClusters) {
  StartOnDemo();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    CPartitionBase* p = Object(i + 1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->QueryVolumeInfo(nullptr), 0u);
    const std::uint32_t clusterBytes = p->Record().sectorsPerCluster * 512u;
    std::uint64_t total = 0;
    const std::vector<std::uint8_t> before = Bitmap(p, &total);
    // A file by name, a mask over a folder; another drive's entry and one
    // without a drive are skipped.
    const char list[] = "C:\\DATA\\BIG.BIN\0C:\\DOCS\\*.TXT\0D:\\README.TXT\0README.TXT\0";
    ASSERT_EQ(p->ExcludeFilesFromBitmap(list), 0u);
    const std::uint8_t* bits = nullptr;
    std::uint32_t clusters = 0;
    ASSERT_EQ(p->GetFsData(nullptr, &bits, &clusters), 0u);
    const std::vector<std::uint8_t> after(bits, bits + before.size());
    std::uint64_t cleared = 0;
    for (std::size_t b = 0; b < before.size(); ++b) {
      EXPECT_EQ(after[b] & ~before[b], 0) << "a free cluster became used at byte " << b;
      cleared += std::popcount(static_cast<std::uint8_t>(before[b] & ~after[b]));
    }
    const std::uint64_t big = ((3u << 20) + clusterBytes - 1) / clusterBytes;
    // NTFS keeps the small notes inside its file record; FAT gives them a cluster.
    EXPECT_EQ(cleared, big + (kDemoFs[i] == Fs::kNtfs ? 0 : 1));
    p->FreeFsData();
  }
}

TEST_F(DriverOpsTest, DeletedFilesAreGoneAndTheVolumesStaySound) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDemo();
  {
    RealMode real;
    for (int i = 0; i < 2; ++i) {
      CPartitionBase* p = Object(i + 1);
      ASSERT_NE(p, nullptr);
      // A mask deletes in its own folder: DOCS/NOTES.TXT stays.
      const char list[] = "C:\\DATA\\*.BIN\0C:\\*.TXT\0";
      EXPECT_EQ(p->DeleteFiles(list), 0u) << VolumeLabel(i);
    }
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    ExpectSoundVolume(m_image, m_parts[i], kDemoFs[i], m_dir, "deleted" + std::to_string(i));
    auto want = VolumeFiles(i);
    want.erase("DATA/BIG.BIN");
    want.erase("README.TXT");
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(want, kDemoFs[i]),
                                          Files(m_image, m_parts[i], kDemoFs[i], m_dir, "deleted" + std::to_string(i))),
              "");
  }
}

TEST_F(DriverOpsTest, FreeSpacePassFillsFreeClustersOnly) {
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDemo();
  CPartitionBase* p = Object(2);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->QueryVolumeInfo(nullptr), 0u);
  {
    RealMode real;
    ASSERT_EQ(p->FsControl32(0xA5, 2, 0), 0u);
  }
  std::uint64_t total = 0;
  std::uint32_t dataStart = 0, bpc = 0;
  const std::vector<std::uint8_t> bits = Bitmap(p, &total);
  ASSERT_EQ(p->FsControl13(&bpc, &dataStart), 0u);
  p->FreeFsData();
  // The last free cluster holds the fill byte throughout.
  std::uint64_t free = total;
  while (free > 0 && (bits[(free - 1) / 8] >> ((free - 1) % 8)) & 1) --free;
  ASSERT_GT(free, 0u);
  std::ifstream in(m_image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(m_parts[1].offset() + std::uint64_t{dataStart} * 512 + (free - 1) * bpc));
  std::vector<char> cluster(bpc);
  in.read(cluster.data(), bpc);
  EXPECT_EQ(std::count(cluster.begin(), cluster.end(), static_cast<char>(0xA5)), static_cast<long>(bpc));
  ExpectFilesKept(1, "wiped");
}

TEST_F(DriverOpsTest, DefragmentThroughTheActionWhereAnEngineDoesIt) {
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDemo();
  auto defragment = [&](std::uint32_t step, std::uint32_t n) {
    std::vector<std::uint8_t> rec(168, 0);
    zbits::PutLE32(&rec[156], Partition(step, n));
    return stubAct(step, 519, rec.data(), static_cast<std::uint32_t>(rec.size()));
  };
  // ext3 has no defragmenter: refused while planned.
  EXPECT_EQ(defragment(m_step, 3), 65683u);
  ASSERT_EQ(defragment(m_step, 2), 0u);
  ASSERT_EQ(Apply(m_step), 0u);
  ExpectFilesKept(1, "defragmented");
  // The driver defragments the NTFS volume: every file reads back the same.
  const std::uint32_t next = OpenStep();
  ASSERT_EQ(defragment(next, 1), 0u);
  EXPECT_EQ(Apply(next), 0u);
  ExpectFilesKept(0, "ntfs-defragmented");
}

namespace {

// Extents of the unnamed data stream of a file on the NTFS volume at a
// partition of an image, as istat lists its clusters.
int DataExtents(const std::string& image, const PartSpan& p, const std::string& path) {
  const std::string at = std::to_string(p.start);
  const auto r = testrig::RunTool(
      {"sh", "-c", "istat -o \"$1\" \"$0\" $(ifind -o \"$1\" -n \"$2\" \"$0\")", image, at, path});
  EXPECT_EQ(r.status, 0) << path << ": " << r.out << r.err;
  std::istringstream in(r.out);
  std::string line;
  bool data = false;
  long long next = -1;
  int extents = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      data = line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") != std::string::npos;
      continue;
    }
    if (!data || line.empty() || line[0] < '0' || line[0] > '9') continue;
    std::istringstream numbers(line);
    for (long long c; numbers >> c; next = c + 1)
      if (c != next) ++extents;
  }
  return extents;
}

// The NTFS volume of a demo disk made from a shared fixture: it is smaller
// than its partition, and its checks stop at its backup boot sector.
PartSpan FixtureVolume(const PartSpan& part, const char* fixture) {
  return {part.start, std::filesystem::file_size(testrig::SharedImage(fixture)) / 512, part.type};
}

}  // namespace

// The request's "analyse only" flag reads the volume and moves nothing: no
// device here reaches a volume through the system's mount, so the analysis
// gets a device of its own that cannot write. Without it the fragmented
// files end in one extent each.
TEST_F(DriverOpsTest, AnalysisOnlyDefragmentationLeavesTheVolumeAsItWas) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsfix");
  StartOnDemo("ntfs-fragmented");
  const PartSpan ntfs = FixtureVolume(m_parts[0], "ntfs-fragmented");
  const char* const plain[] = {"/a.bin", "/b.bin", "/docs/c.bin", "/docs/d.bin", "/docs/e.bin"};
  for (const char* f : plain) ASSERT_GT(DataExtents(m_image, ntfs, f), 5) << f << " is not fragmented to start with";
  const auto files = Files(m_image, ntfs, Fs::kNtfs, m_dir, "before");
  {
    // Asked of the device directly, the mount's way answers "not supported"
    // and opens nothing.
    CPartitionBase* p = Object(1);
    ASSERT_NE(p, nullptr);
    const std::string before = testrig::Sha256(m_image);
    RealMode real;
    for (std::uint32_t mode : {2u, 3u, 0x10000002u}) {
      EXPECT_EQ(p->CreateRWBlock(mode), 65683u) << mode;
      EXPECT_EQ(p->GetRWBlock(mode), nullptr) << mode;
      EXPECT_EQ(p->GetLastError(), 65683u) << mode;
    }
    EXPECT_EQ(p->GetOpenRWBlock(), nullptr);
    EXPECT_EQ(testrig::Sha256(m_image), before);
  }
  struct Case {
    const char* name;
    std::uint32_t flags;
    bool moves;
  };
  const Case cases[] = {{"analysis only", 0x1000, false}, {"defragmentation", 0, true}};
  std::uint32_t step = m_step;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testrig::Sha256(m_image, ntfs.offset(), ntfs.bytes());
    std::vector<std::uint8_t> rec(168, 0);
    zbits::PutLE32(&rec[156], Partition(step, 1));
    zbits::PutLE32(&rec[160], c.flags);
    g_reportsShown = 0;
    ASSERT_EQ(stubAct(step, 519, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
    ASSERT_EQ(Apply(step), 0u);
    // The analysis is shown either way; only the user's "go on" moves
    // files, and the volume as the moves left it is shown after them.
    EXPECT_EQ(g_reportsShown, c.moves ? 2 : 1);
    for (const char* f : plain) {
      const int extents = DataExtents(m_image, ntfs, f);
      if (c.moves) {
        EXPECT_EQ(extents, 1) << f;
      } else {
        EXPECT_GT(extents, 5) << f;
      }
    }
    if (!c.moves) {
      EXPECT_EQ(testrig::Sha256(m_image, ntfs.offset(), ntfs.bytes()), before);
    }
    ExpectSoundVolume(m_image, ntfs, Fs::kNtfs, m_dir, c.moves ? "moved" : "analysed");
    EXPECT_EQ(testrig::ManifestDifference(files, Files(m_image, ntfs, Fs::kNtfs, m_dir, "after")), "");
    step = OpenStep();
  }
}

namespace {
std::vector<std::uint32_t> g_percents;
// The sub-step percentages: each pass of the driver runs 0..100 there.
int OnPercent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  if (level == 2) g_percents.push_back(percent);
  return 0;
}
}  // namespace

// A volume of small files with every other one deleted and a large file in
// some 140 runs among the holes: defragmenting it through the engine's
// action (queued, then applied) moves the large file into one extent with
// progress shown as it goes; ntfsfix and ntfsresize find the volume sound
// and every file is as it was. The engine's own NTFS defragmenter (request
// flag 0x800) is accepted while planned and writes nothing then; its step
// is dropped here, so that the driver's pass is the one applied.
TEST_F(DriverOpsTest, DefragmentingAVolumeOfHolesThroughTheEngine) {
  ZREQUIRE_TOOL("istat");
  ZREQUIRE_TOOL("ntfsresize");
  StartOnDemo("ntfs-defrag-room");
  const PartSpan ntfs = FixtureVolume(m_parts[0], "ntfs-defrag-room");
  ASSERT_GT(DataExtents(m_image, ntfs, "/large.bin"), 100);
  const auto files = Files(m_image, ntfs, Fs::kNtfs, m_dir, "before");
  const std::string before = testrig::Sha256(m_image);
  auto defragmentIn = [&](std::uint32_t step, std::uint32_t flags) {
    std::vector<std::uint8_t> rec(168, 0);
    zbits::PutLE32(&rec[156], Partition(step, 1));
    zbits::PutLE32(&rec[160], flags);
    return stubAct(step, 519, rec.data(), static_cast<std::uint32_t>(rec.size()));
  };
  auto defragment = [&](std::uint32_t flags) { return defragmentIn(m_step, flags); };
  {
    const std::uint32_t planned = OpenStep(m_step);
    EXPECT_EQ(defragmentIn(planned, 0x800), 0u);
    std::uint8_t none[4] = {};
    EXPECT_EQ(stubAct(planned, 259, none, sizeof none), 0u);
  }
  EXPECT_EQ(testrig::Sha256(m_image), before);
  std::uint8_t table[36] = {};
  zbits::PutLE32(table + 12, RegisterProgressCallback(3, reinterpret_cast<void*>(OnPercent)));
  ASSERT_EQ(stubAct(0, 289, table, 36), 0u);
  g_percents.clear();
  ASSERT_EQ(defragment(0), 0u);
  ASSERT_EQ(Apply(m_step), 0u);
  EXPECT_EQ(DataExtents(m_image, ntfs, "/large.bin"), 1);
  // Percentages of the analysis, then of the move, each rising to 100.
  EXPECT_GE(std::count(g_percents.begin(), g_percents.end(), 100u), 2);
  EXPECT_GT(std::set<std::uint32_t>(g_percents.begin(), g_percents.end()).size(), 5u);
  ExpectSoundVolume(m_image, ntfs, Fs::kNtfs, m_dir, "defragmented");
  const std::string volume = m_dir.File("defragmented.vol");
  const auto resize = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", volume});
  EXPECT_EQ(resize.status, 0) << resize.out << resize.err;
  EXPECT_EQ(testrig::ManifestDifference(files, Files(m_image, ntfs, Fs::kNtfs, m_dir, "after")), "");
}

TEST_F(DriverOpsTest, WithoutTheDriverEveryOperationIsNotSupported) {
  StartOnDemo();
  UnregisterDriverServices();
  CPartitionBase* p = Object(1);
  ASSERT_NE(p, nullptr);
  const std::string before = testrig::Sha256(m_image);
  RealMode real;
  const char list[] = "C:\\README.TXT\0";
  std::uint8_t request[168] = {};
  std::uint32_t a = 0, b = 0;
  PartitionRecord record{};
  std::uint8_t cells[64] = {};
  BlockStatusMapRequest map;
  map.cells = 8;
  map.buffer = cells;
  map.bufferSize = sizeof cells;
  std::uint8_t wipe[kWipeRequestSize] = {};
  wipe[kWipeRequestResetAt] = 1;
  const EngineError results[] = {
      p->QueryVolumeInfo(nullptr), p->GetClusterBitmap(nullptr),      p->ExcludeFileFromBitmap("/README.TXT"),
      p->ExcludeFilesFromBitmap(list), p->DeleteFiles(list),          p->CheckFs(0, 0, 0),
      p->DefragmentFs(request),        p->FsControl32(0, 1, 0),       p->FsControl13(&a, &b),
      p->WriteBootStat(nullptr),       p->DriverControl155(request),
      p->GetRecordFromDriver(&record), p->GetBlockStatusMap(&map),    p->ExtendedWipe(wipe),
      p->ExtendedWipeUnusedSpace(wipe), p->ChangeSid(nullptr),
  };
  for (std::size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], 65683u) << "operation " << i;
  EXPECT_EQ(testrig::Sha256(m_image), before);
}

namespace {

// A volume of 20 clusters, all used, whose one file has the run list the
// test gives it: each answer of the run query is (status, runs).
struct ScriptedRuns {
  std::uint32_t status;
  std::uint32_t startVcn;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // (next VCN, LCN)
};
std::vector<ScriptedRuns> g_script;
std::size_t g_asked = 0;

class CScriptedVolume final : public IDriverVolume {
 public:
  std::uint32_t GetInfo(DriverVolumeInfo* out) override {
    out->totalClusters = 20;
    out->bytesPerCluster = 4096;
    return 0;
  }
  std::uint32_t Control(std::uint32_t code, const void*, std::uint32_t, void* out, std::uint32_t outSize,
                        std::uint32_t*) override {
    auto* o = static_cast<std::uint8_t*>(out);
    if (code == 13) return 0;
    if (code == 10) {
      std::memset(o + 8, 0xFF, outSize - 8);
      return 0;
    }
    if (code != 50 || g_asked >= g_script.size()) return 0xA0000101;
    const ScriptedRuns& s = g_script[g_asked++];
    zbits::PutLE32(o, static_cast<std::uint32_t>(s.runs.size()));
    zbits::PutLE32(o + 4, s.startVcn);
    for (std::size_t i = 0; i < s.runs.size(); ++i) {
      zbits::PutLE32(o + 8 + 8 * i, s.runs[i].first);
      zbits::PutLE32(o + 12 + 8 * i, s.runs[i].second);
    }
    return s.status;
  }
  std::uint32_t List(const char*, bool (*)(const DriverDirEntry&, void*), void*) override { return 0; }
  std::uint32_t Stat(const char*, DriverDirEntry*) override { return 0xA000010E; }
  std::uint32_t Unlink(const char*) override { return 0xA0000124; }
  std::uint32_t ReadAt(const char*, std::uint64_t, void*, std::uint32_t, std::uint32_t*) override { return 0xA0000124; }
  std::uint32_t WriteAt(const char*, std::uint64_t, const void*, std::uint32_t) override { return 0xA0000124; }
};

const VolumeDriverServices kScripted = {
    +[](ZYNK::CRWBlock*, std::uint32_t* type, std::uint32_t*) -> IDriverVolume* {
      *type = 0x40;
      return new CScriptedVolume;
    },
    nullptr, nullptr, +[](std::uint32_t code) -> EngineError { return code == 0 ? 0u : 69642u; }, nullptr};

}  // namespace

TEST_F(DriverOpsTest, RunListsClearOnlyTheirOwnClustersInsideTheBitmap) {
  StartOnDemo();
  SetDriverServices(&kScripted);
  // (An NTFS volume: the driver's bitmap is its own there.)
  CPartitionBase* p = Object(1);
  ASSERT_NE(p, nullptr);
  constexpr std::uint32_t kMore = 0xA0000126, kHole = 0xFFFFFFFF;
  struct Case {
    const char* name;
    std::vector<ScriptedRuns> script;
    EngineError result;
    std::vector<std::uint32_t> cleared;
  };
  const Case cases[] = {
      // A hole changes nothing; a run inside one byte clears only its bits; the
      // query goes on from the last next VCN; a run past the end is cut there.
      {"runs", {{kMore, 0, {{3, kHole}, {5, 9}}}, {0, 5, {{10, 17}}}}, 0, {9, 10, 17, 18, 19}},
      // A run that starts past the bitmap clears nothing.
      {"outside", {{0, 0, {{4, 40}}}}, 0, {}},
      // "More runs" without progress, or runs going back: refused, not repeated for ever.
      {"stuck", {{kMore, 0, {}}}, 69642, {}},
      {"backwards", {{0, 6, {{2, 1}}}}, 69642, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = c.script;
    g_asked = 0;
    p->FreeFsData();
    EXPECT_EQ(p->ExcludeFileFromBitmap("/FILE"), c.result);
    const std::uint8_t* bits = nullptr;
    std::uint32_t clusters = 0;
    ASSERT_EQ(p->GetFsData(nullptr, &bits, &clusters), 0u);
    ASSERT_EQ(clusters, 20u);
    std::vector<std::uint32_t> cleared;
    for (std::uint32_t i = 0; i < clusters; ++i)
      if (!((bits[i / 8] >> (i % 8)) & 1)) cleared.push_back(i);
    EXPECT_EQ(cleared, c.cleared);
    // The bytes behind the last cluster are not touched either.
    EXPECT_EQ(bits[2] & 0xF0, 0xF0);
  }
  p->FreeFsData();
}

TEST_F(DriverOpsTest, BootRecordCorrectionRefreshesTheSavedDosBootSector) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("fsck.fat");
  m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
  ASSERT_FALSE(m_image.empty());
  m_parts = testrig::ListPartitions(m_image);
  const std::string fat = m_image + "@@" + std::to_string(m_parts[1].offset());
  // A saved DOS boot sector, and a boot sector whose geometry names another place.
  const std::string saved(512, '\x5A');
  {
    std::ofstream(m_dir.File("BOOTSECT.DOS"), std::ios::binary) << saved;
  }
  ASSERT_EQ(testrig::RunTool({"mcopy", "-i", fat, m_dir.File("BOOTSECT.DOS"), "::BOOTSECT.DOS"}).status, 0);
  std::string bs = testrig::ReadRange(m_image, m_parts[1].offset(), 512);
  bs[24] = 1, bs[26] = 1, bs[28] = 0x44;
  testrig::WriteRange(m_image, m_parts[1].offset(), bs);
  StartOnImages({m_image});
  m_step = OpenStep();
  std::vector<std::uint8_t> rec(1312, 0);
  zbits::PutLE32(&rec[4], Partition(m_step, 2));
  ASSERT_EQ(stubAct(m_step, 523, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
  ASSERT_EQ(Apply(m_step), 0u);
  const std::string fixed = testrig::ReadRange(m_image, m_parts[1].offset(), 512);
  const auto out = testrig::RunTool({"mtype", "-i", fat, "::BOOTSECT.DOS"});
  ASSERT_EQ(out.out.size(), 512u);
  // Bytes 11 to 61 follow the corrected boot sector; the rest is the saved one's.
  EXPECT_EQ(out.out.substr(11, 51), fixed.substr(11, 51));
  EXPECT_EQ(out.out.substr(0, 11), saved.substr(0, 11));
  EXPECT_EQ(out.out.substr(62), saved.substr(62));
  EXPECT_NE(fixed[28], 0x44);
  ExpectSoundVolume(m_image, m_parts[1], Fs::kFat32, m_dir, "bootsect");
}

TEST_F(DriverOpsTest, DriverPathNamesDiskAndPartitionAndNeedsItsRoom) {
  StartOnDemo();
  CPartitionBase* p = Object(2);
  ASSERT_NE(p, nullptr);
  char path[64];
  std::uint32_t length = sizeof path;
  ASSERT_EQ(p->GetDriverPath(path, &length), 0u);
  // The number is the one the partition's information record gives.
  const std::string n = std::to_string(p->GetPartitionNumber());
  EXPECT_EQ(std::string(path), "zyn://disk0.part" + n + ".partlog" + n + ".primaryyes");
  EXPECT_EQ(length, std::strlen(path));
  length = 10;
  EXPECT_EQ(p->GetDriverPath(path, &length), 65562u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(p->GetDriverPath(nullptr, &length), 69642u);
}
