// The image writers over a source in memory: which sectors a used-cluster
// image stores, how it reads them back, and what it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/partition/ImageWriters.h"
#include "engine/core/Settings.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using namespace backup;

class CMemorySource final : public IImageSource {
 public:
  CMemorySource(std::uint64_t sectors, std::uint32_t dataStart, std::uint32_t clusterSectors)
      : data(sectors * 512), bitmap((sectors / clusterSectors + 7) / 8 + 1), start(dataStart), c(clusterSectors),
        clusters(std::uint32_t((sectors - dataStart) / clusterSectors)) {
    std::mt19937 rng(5);
    for (auto& b : data) b = std::uint8_t(rng());
  }
  EngineError Read(std::uint64_t first, std::uint32_t count, void* buffer) override {
    if (failReads) return MapDriverResult(0xA000010Cu);
    std::memcpy(buffer, data.data() + first * 512, std::size_t(count) * 512);
    reads += count;
    return 0;
  }
  std::uint64_t SectorCount() const override { return data.size() / 512; }
  EngineError UsedClusters(std::uint32_t* d, std::uint32_t* spc, const std::uint8_t** map, std::uint32_t* n) override {
    *d = start;
    *spc = c;
    *map = bitmap.data();
    *n = clusters;
    return 0;
  }
  bool TailSector(std::uint64_t* sector) override {
    *sector = tail;
    return tail != 0;
  }
  void Use(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t k = from; k < to; ++k) bitmap[k / 8] |= std::uint8_t(1u << (k % 8));
  }

  std::vector<std::uint8_t> data, bitmap;
  std::uint32_t start, c, clusters;
  std::uint64_t tail = 0, reads = 0;
  bool failReads = false;
};

std::vector<std::uint8_t> Ref(const std::string& path) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str());
  return ref;
}

void Create(CArchive* a, const std::string& path) {
  ASSERT_EQ(a->SetReference(Ref(path).data()), 0u);
  std::vector<std::uint8_t> header(3817, 0);
  zbits::PutLE32(&header[trannic::kHdrLength], 3817);
  zbits::PutLE32(&header[trannic::kHdrBlockSize], 256);
  zbits::PutLE32(&header[trannic::kHdrHandleLength], 457);
  ASSERT_EQ(a->Create(nullptr, 0, 1, header.data(), nullptr), 0u);
}

TEST(ImageWriters, AUsedClusterImageHoldsTheSystemAreaAndTheUsedRunsOnly) {
  ResetSettingsForTest();
  testrig::TempDir dir;
  CMemorySource src(4103, 36, 8);  // 508 clusters, three sectors left after them
  src.Use(0, 3);
  src.Use(40, 200);   // runs longer than a block (256 sectors = 32 clusters) are cut
  src.Use(507, 508);  // the last cluster
  src.tail = 4102;
  ImageWriteOptions options;
  options.blockSectors = 256;
  const std::uint64_t expected = 36 + (3 + 160 + 1) * 8 + 1;
  EXPECT_EQ(UsedImageSectors(&src, 256), expected);
  const std::string path = dir.File("img.zqa");
  {
    CArchive a(nullptr);
    Create(&a, path);
    ASSERT_EQ(WriteUsedClusterImage(&src, &a, options), 0u);
    ASSERT_EQ(a.Close(), 0u);
  }
  EXPECT_EQ(src.reads, expected) << "free clusters are never read";
  // Read back: every record is a piece of the source at its place.
  CArchive a(nullptr);
  ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
  ASSERT_EQ(a.Open(), 0u);
  std::vector<std::uint8_t> buffer(256 * 512);
  std::vector<bool> stored(src.SectorCount());
  for (;;) {
    ImageDescriptor d{};
    std::uint32_t count = 0;
    const EngineError e = a.ReadNextBlock(reinterpret_cast<std::uint8_t*>(&d), nullptr, buffer.data(), nullptr, &count);
    if (e == trannic::kEndOfArchive) break;
    ASSERT_EQ(e, 0u);
    const std::uint32_t unit = d.unitSectors;
    EXPECT_EQ(bool(d.flags & kImageClusters), unit == 8);
    ASSERT_LE(count * unit, 256u);
    EXPECT_EQ(std::memcmp(buffer.data(), src.data.data() + std::size_t(d.first) * 512, std::size_t(count) * unit * 512), 0);
    for (std::uint32_t s = 0; s < count * unit; ++s) stored[d.first + s] = true;
  }
  a.Close();
  for (std::uint64_t s = 0; s < src.SectorCount(); ++s) {
    const bool inUse = s < 36 || s == 4102 ||
                       (s < 36 + 508 * 8 && (src.bitmap[(s - 36) / 8 / 8] >> ((s - 36) / 8 % 8) & 1));
    ASSERT_EQ(stored[s], inUse) << "sector " << s;
  }
}

TEST(ImageWriters, ASectorImageHoldsEverySectorAtItsRelativeOrAbsolutePlace) {
  ResetSettingsForTest();
  testrig::TempDir dir;
  CMemorySource src(1000, 0, 8);  // not a multiple of the block: the last block is shorter
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute);
    const std::string path = dir.File(absolute ? "abs.zqa" : "rel.zqa");
    ImageWriteOptions options;
    options.blockSectors = 256;
    options.absolute = absolute;
    options.absoluteBase = 2048;
    {
      CArchive a(nullptr);
      Create(&a, path);
      ASSERT_EQ(WriteSectorImage(&src, &a, options), 0u);
      ASSERT_EQ(a.Close(), 0u);
    }
    CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(Ref(path).data()), 0u);
    ASSERT_EQ(a.Open(), 0u);
    std::vector<std::uint8_t> buffer(256 * 512), back(src.data.size());
    std::uint64_t next = absolute ? 2048 : 0;
    for (;;) {
      ImageDescriptor d{};
      std::uint32_t count = 0;
      const EngineError e = a.ReadNextBlock(reinterpret_cast<std::uint8_t*>(&d), nullptr, buffer.data(), nullptr, &count);
      if (e == trannic::kEndOfArchive) break;
      ASSERT_EQ(e, 0u);
      ASSERT_EQ(d.first, next);
      EXPECT_EQ(d.unitSectors, 1);
      EXPECT_EQ(d.flags & kImageClusters, 0);
      std::memcpy(back.data() + (d.first - (absolute ? 2048 : 0)) * 512, buffer.data(), std::size_t(count) * 512);
      next += count;
    }
    a.Close();
    EXPECT_EQ(next - (absolute ? 2048 : 0), 1000u);
    EXPECT_TRUE(back == src.data);
  }
}

TEST(ImageWriters, RefusesLayoutsItCannotStoreAndPassesReadErrorsOn) {
  ResetSettingsForTest();
  testrig::TempDir dir;
  struct Case {
    const char* what;
    std::uint32_t clusterSectors;
    std::uint32_t extraClusters;  // clusters the bitmap claims past the partition
    bool failReads;
    EngineError expected;
  } cases[] = {
      {"3 sectors per cluster", 3, 0, false, zerr::kBadParameter},
      {"a bitmap past the end", 8, 1, false, zerr::kBadParameter},
      {"an unreadable partition", 8, 0, true, 69664},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMemorySource src(4096, 0, c.clusterSectors);
    src.clusters += c.extraClusters;
    src.Use(0, 10);
    CArchive a(nullptr);
    Create(&a, dir.File(std::string(c.what) + ".zqa"));
    src.failReads = c.failReads;
    ImageWriteOptions options;
    options.blockSectors = 256;
    EXPECT_EQ(WriteUsedClusterImage(&src, &a, options), c.expected);
    a.Close();
  }
}

}  // namespace
