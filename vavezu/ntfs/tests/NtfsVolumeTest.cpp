// The engine over NTFS volumes made by mkntfs and filled through ntfs-3g:
// geometry, every record loaded, run lists against ntfsinfo and istat.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/ntfs/tests/NtfsTestRig.h"

using namespace ntfstest;

namespace {

// Both sizes are in bytes, and the mounted volume must report exactly these for the named fixture.
struct Geometry {
  const char* fixture;
  std::uint32_t cluster;
  std::uint32_t sector;
};
// The rows run from one 512-byte sector per cluster up to 65536 / 512 = 128; the last has two
// 4096-byte sectors per cluster.
const Geometry kGeometries[] = {
    {"ntfs-geometry-512", 512, 512},     {"ntfs-geometry-2048", 2048, 512}, {"ntfs-big", 4096, 512},
    {"ntfs-geometry-65536", 65536, 512}, {"ntfs-sectors-4k", 8192, 4096},
};

// Takes the first line that contains the key and returns what follows it without leading blanks:
// "Cluster Size:  4096" gives "4096". A missing key gives an empty string, which no number
// compares equal to.
std::string Field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(key);
    if (at == std::string::npos) continue;
    std::string v = line.substr(at + key.size());
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }
  return "";
}

// Every record in use loads with all its attributes, and every run list
// packs back to mapping pairs that decode to the same runs.
void WalkEveryRecord(CNtfsVolume& v, std::uint64_t* records, std::uint64_t* runLists) {
  // The counters are added to, not reset, so the caller starts them at zero. A failed ASSERT
  // leaves only this function; the test goes on with the counts reached so far.
  for (std::uint64_t n : UsedRecords(v)) {
    CMftRecord r(&v);
    const EngineError e = r.Read(CUInt64::FromValue(n));
    // Offset 32 of a file record holds the reference to its base record. A non-null one marks an
    // extension record, which is skipped when refused with 0x10018; the same error on a base
    // record fails the next line.
    if (e == 0x10018 && v.currentRecord && NtfsFileRef::Load(v.currentRecord + 32).IsNull() == false) continue;
    ASSERT_EQ(e, 0u) << "record " << n;
    ASSERT_EQ(r.LoadAttributes(false, true), 0u) << "record " << n;
    ++*records;
    for (CAttribute* a = r.FirstAttr(); a; a = a->next) {
      // The bad-cluster stream is read leniently: only its bad runs are kept.
      if (!a->IsNonResident() || a->Runs().SumLengths() != a->Runs().GetClusterCount()) continue;
      // A run takes at most 1 header byte, 8 length bytes and 8 offset bytes, 17 in all; the spare
      // 16 leave room for the terminator. Three runs get 67 bytes.
      std::vector<std::uint8_t> pairs(a->Runs().CountRuns() * 17 + 16);
      std::uint8_t* out = pairs.data();
      std::uint32_t space = static_cast<std::uint32_t>(pairs.size());
      CUInt64 next(0u);
      // Packing moves out past the bytes written and next to the first cluster not packed, so next
      // - 1 is the last cluster the decoder is asked for.
      ASSERT_EQ(a->Runs().PackMappingPairs(out, space, next, nullptr, false), nullptr);
      ASSERT_EQ(next, a->Runs().GetClusterCount()) << "record " << n;
      CRunList again(nullptr, false);
      ASSERT_EQ(again.DecodeMappingPairs(CUInt64(0u), next - 1u, pairs.data(),
                                         static_cast<std::uint32_t>(out - pairs.data()), false),
                0u);
      EXPECT_TRUE(again.IsEqual(a->Runs())) << "record " << n << " type " << a->Type();
      ++*runLists;
    }
  }
}

}  // namespace

class VolumeGeometry : public testing::TestWithParam<Geometry> {};

TEST_P(VolumeGeometry, MountsAndLoadsEveryRecord) {
  const Geometry& g = GetParam();
  const std::string image = testrig::SharedImage(g.fixture);
  ASSERT_FALSE(image.empty());
  ZREQUIRE_TOOL("ntfsinfo");
  CNtfsDisk disk(image, false);
  ASSERT_TRUE(disk.ok());
  EngineError error = 0;
  VolumePtr v = Mount(disk, ntfs::kModeOpen, &error);
  ASSERT_EQ(error, 0u);
  const auto info = testrig::RunTool({"ntfsinfo", "-m", image});
  ASSERT_TRUE(info.ok()) << info.err;
  // The table catches a fixture made with the wrong geometry; ntfsinfo then confirms the engine's
  // reading of it.
  EXPECT_EQ(v->clusterSize, g.cluster);
  EXPECT_EQ(v->bytesPerSector, g.sector);
  EXPECT_EQ(std::to_string(v->clusterSize), Field(info.out, "Cluster Size:"));
  EXPECT_EQ(std::to_string(v->mftRecordSize), Field(info.out, "MFT Record Size:"));
  EXPECT_EQ(std::to_string(v->indexBlockSize), Field(info.out, "Index Block Size:"));
  EXPECT_EQ(std::to_string(v->totalClusters.Value()), Field(info.out, "Volume Size in Clusters:"));
  EXPECT_EQ(std::to_string(v->mftLcn.Value()), Field(info.out, "LCN of Data Attribute for FILE_MFT:"));
  std::uint64_t records = 0;
  std::uint64_t runLists = 0;
  WalkEveryRecord(*v, &records, &runLists);
  // An empty walk would assert nothing, so minimum counts are required.
  EXPECT_GT(records, 16u);
  EXPECT_GT(runLists, 5u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VolumeGeometry, testing::ValuesIn(kGeometries),
                         [](const testing::TestParamInfo<Geometry>& p) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names: "ntfs-big" becomes "ntfs_big".
                           std::string n = p.param.fixture;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });
