// The archive size predicted before a backup (action 297) against the
// archives the backup then makes: whole volumes, increments on a base, and
// an extended partition.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/PartitionArchive.h"
#include "backup/partition/tests/ArchiveRequests.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"

namespace {

namespace fs = std::filesystem;
using testrig::Fs;

using archivetest::kFat32, archivetest::kNtfs, archivetest::kFat16, archivetest::kExt3;
constexpr std::uint64_t kBlockBytes = 4096 * 512;                      // the one block every estimate adds
// How far a prediction may lie from the archive's size: one made from ten
// samples, and one that reads every block.
constexpr double kSampledTolerance = 0.25, kCountedTolerance = 0.05;

class PredictedSize : public EngineTest {
 protected:
  void SetUp() override {
    archivetest::RegisterServices();
    archivetest::CopyBackupDisk(m_dir, &m_source, &m_parts);
    if (HasFatalFailure()) return;
    StartOnImages({m_source});
  }

  std::uint32_t Partition(std::uint32_t step, std::uint32_t number) { return HandleOf(step, 13, 0, number, 1); }

  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }

  // A backup of the partition at `level`; an increment when `base` names
  // the archive it builds on.
  EngineError BackUp(std::uint32_t part, const std::string& path, std::uint8_t level, const std::string& base = "",
                     std::uint32_t flags = 0) {
    std::vector<std::uint8_t> rec(backup::kBackupPath + path.size() + 1 + base.size() + 1, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    const std::uint32_t step = OpenStep();
    p->length = std::uint32_t(rec.size());
    p->source = Partition(step, part);
    p->flags = flags | backup::kBackupAutoNames | (base.empty() ? 0 : backup::kBackupIncremental);
    p->level = level;
    p->basePathOffset = std::uint32_t(backup::kBackupPath + path.size() + 1);
    std::memcpy(rec.data() + backup::kBackupPath, path.c_str(), path.size());
    std::memcpy(rec.data() + p->basePathOffset, base.c_str(), base.size());
    const EngineError e = stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
    return e ? e : Apply(step);
  }

  // The prediction for the object; *bytes its size.
  static EngineError Predict(std::uint32_t source, std::uint8_t level, std::uint8_t mode, std::uint64_t* bytes,
                             std::uint32_t flags = 0, std::uint32_t base = 0) {
    std::vector<std::uint8_t> rec(backup::kBackupPath + 2, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->length = std::uint32_t(rec.size());
    p->source = source;
    p->flags = flags;
    p->baseArchive = base;
    p->level = level;
    p->estimateMode = mode;
    const EngineError e = stubAct(0, 297, rec.data(), std::uint32_t(rec.size()));
    *bytes = p->predictedBytes;
    return e;
  }

  // An archive handle (action 278) for the archive at path.
  std::uint32_t ArchiveHandle(const std::string& path) {
    std::vector<std::uint8_t> rec(185 + path.size() + 1, 0);
    zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
    std::memcpy(rec.data() + 184, path.c_str(), path.size());
    EXPECT_EQ(stubAct(0, 278, rec.data(), std::uint32_t(rec.size())), 0u);
    return zbits::GetLE32(rec.data() + 4);
  }

  // The prediction, less the block every estimate adds, lies within the
  // tolerance of the archive's size.
  static void ExpectNear(std::uint64_t predicted, std::uint64_t real, double tolerance, const char* what) {
    ASSERT_GT(real, 0u);
    const double data = double(predicted) - double(kBlockBytes);
    EXPECT_NEAR(data / double(real), 1.0, tolerance) << what << ": " << predicted << " for " << real;
  }

  std::string m_source;
  std::vector<testrig::PartSpan> m_parts;
};

// A half-full volume of each kind makes an archive below its used space,
// and the counting runs predict it.
TEST_F(PredictedSize, EachVolumeKindsArchiveIsBelowItsUsedSpaceAndPredicted) {
  for (std::uint32_t part : {kFat32, kNtfs, kFat16, kExt3}) {
    SCOPED_TRACE(part);
    const std::string path = m_dir.File("whole" + std::to_string(part) + ".zqa");
    std::uint64_t sampled = 0, counted = 0;
    ASSERT_EQ(Predict(Partition(0, part), 2, 3, &sampled), 0u);
    ASSERT_EQ(Predict(Partition(0, part), 2, 4, &counted), 0u);
    ASSERT_EQ(BackUp(part, path, 2), 0u);
    const std::uint64_t bytes = fs::file_size(path);
    std::uint8_t info[1312] = {};
    zbits::PutLE32(info, 1312);
    zbits::PutLE32(info + 4, Partition(0, part));
    ASSERT_EQ(stubAct(0, 110, info, sizeof info), 0u);
    const std::uint64_t used = std::uint64_t{zbits::GetLE32(info + 957)} * 512;
    EXPECT_LT(bytes, used);
    EXPECT_GT(used, m_parts[part].bytes() / 4) << "the volume is about half full";
    EXPECT_LT(used, m_parts[part].bytes() / 4 * 3) << "the volume is about half full";
    ExpectNear(sampled, bytes, kSampledTolerance, "ten samples");
    ExpectNear(counted, bytes, kCountedTolerance, "every block");
    fs::remove(path);
  }
}

// The prediction of an increment on a base named by its handle, in each
// estimate mode, against the increments the backup then makes.
TEST_F(PredictedSize, AnIncrementIsPredictedFromTheBlocksThatDifferFromItsBase) {
  const std::string base = m_dir.File("base.zqa");
  ASSERT_EQ(BackUp(kFat32, base, 6), 0u);
  std::uint64_t whole = 0;
  ASSERT_EQ(Predict(Partition(0, kFat32), 0, 1, &whole), 0u);

  // A few files change on the source: text that compresses, bytes that do not.
  ASSERT_EQ(StopEngine(), 0u);
  const std::string volume = m_dir.File("fat32.vol");
  testrig::ExtractPartition(m_source, m_parts[kFat32], volume);
  std::string text, noise(5 << 20, '\0');
  for (std::uint64_t i = 0; text.size() < (5u << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  std::mt19937_64 random(49);
  for (char& c : noise) c = char(random());
  ASSERT_TRUE(testrig::FatPut(volume, {{"/NEW/TEXT.TXT", text}, {"/NEW/NOISE.BIN", noise}, {"/SMALL.TXT", "s"}}));
  testrig::CopyRange(volume, 0, m_source, m_parts[kFat32].offset(), m_parts[kFat32].bytes());
  fs::remove(volume);
  ASSERT_EQ(InitEngine(0), 0u);

  const std::uint32_t handle = ArchiveHandle(base);
  ASSERT_NE(handle, 0u);
  std::uint32_t source = Partition(0, kFat32);
  std::uint64_t plain = 0, byTable = 0, sampled = 0, counted = 0;
  ASSERT_EQ(Predict(source, 0, 1, &plain, backup::kBackupIncremental, handle), 0u);
  ASSERT_EQ(Predict(source, 6, 2, &byTable, backup::kBackupIncremental, handle), 0u);
  ASSERT_EQ(Predict(source, 6, 3, &sampled, backup::kBackupIncremental, handle), 0u);
  ASSERT_EQ(Predict(source, 6, 4, &counted, backup::kBackupIncremental, handle), 0u);
  // The table scales the changed sectors, not the used ones.
  EXPECT_EQ(byTable, backup::EstimateByRatio(plain / 512 - 4096, 6, 2, 4096));
  EXPECT_LT(plain * 2, whole) << "an increment holds less than the whole volume";

  const std::string stored = m_dir.File("stored.zqa"), packed = m_dir.File("packed.zqa");
  ASSERT_EQ(BackUp(kFat32, stored, 0, base), 0u);
  ASSERT_EQ(BackUp(kFat32, packed, 6, base), 0u);
  ExpectNear(plain, fs::file_size(stored), kCountedTolerance, "uncompressed");
  ExpectNear(sampled, fs::file_size(packed), kSampledTolerance, "ten samples");
  ExpectNear(counted, fs::file_size(packed), kCountedTolerance, "every block");
  EXPECT_LT(fs::file_size(packed), fs::file_size(stored));

  source = Partition(0, kFat32);  // the applied steps made the model anew
  // An increment named as the base gives way to its own base, as in the
  // backup: the same blocks differ.
  const std::uint32_t onIncrement = ArchiveHandle(stored);
  ASSERT_NE(onIncrement, 0u);
  std::uint64_t bytes = 0;
  ASSERT_EQ(Predict(source, 0, 1, &bytes, backup::kBackupIncremental, onIncrement), 0u);
  EXPECT_EQ(bytes, plain);
  // A base named by a handle that is no archive, or by none at all.
  EXPECT_EQ(Predict(source, 6, 2, &bytes, backup::kBackupIncremental, source), zerr::kBadParameter);
  EXPECT_EQ(Predict(source, 6, 2, &bytes, backup::kBackupIncremental, 0x7FFF1234), zerr::kBadParameter);
  // Without a base handle the whole volume is estimated.
  std::uint64_t full = 0;
  EXPECT_EQ(Predict(source, 6, 2, &bytes, backup::kBackupIncremental, 0), 0u);
  EXPECT_EQ(Predict(source, 6, 2, &full), 0u);
  EXPECT_EQ(bytes, full);
  std::vector<std::uint8_t> release(185, 0);
  zbits::PutLE32(release.data(), 185);
  zbits::PutLE32(release.data() + 4, handle);
  EXPECT_EQ(stubAct(0, 324, release.data(), 185), 0u);
}

// With nothing changed since its base an increment is predicted as the one
// block every estimate adds, whether the base holds used clusters or every
// sector; the increment made then holds no data.
TEST_F(PredictedSize, AnIncrementOfAnUnchangedVolumeIsOneBlock) {
  for (std::uint32_t flags : {0u, backup::kBackupSectorImage}) {
    SCOPED_TRACE(flags);
    const std::string base = m_dir.File("same" + std::to_string(flags) + ".zqa");
    ASSERT_EQ(BackUp(kFat16, base, 0, "", flags), 0u);
    const std::uint32_t handle = ArchiveHandle(base);
    ASSERT_NE(handle, 0u);
    for (std::uint8_t mode : {1, 2, 3}) {
      std::uint64_t bytes = 0;
      ASSERT_EQ(Predict(Partition(0, kFat16), 6, mode, &bytes, backup::kBackupIncremental, handle), 0u);
      EXPECT_EQ(bytes, kBlockBytes) << int(mode);
    }
    const std::string increment = m_dir.File("none" + std::to_string(flags) + ".zqa");
    ASSERT_EQ(BackUp(kFat16, increment, 0, base), 0u);
    EXPECT_LT(fs::file_size(increment), 64u << 10);
  }
}

// An extended partition is estimated as its logical partitions together.
TEST_F(PredictedSize, AnExtendedPartitionSumsItsLogicalPartitions) {
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  const std::string disk = m_dir.File("logicals.img");
  testrig::MakeImage(disk, 80 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(disk, "label: dos\nstart=2048, size=70MiB, type=5\nstart=4096, size=" +
                                        std::to_string(m_parts[kFat16].sectors) + ", type=6\nstart=73728, size=16MiB, type=83\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(disk);
  ASSERT_EQ(parts.size(), 3u) << testrig::SfdiskDump(disk);
  testrig::CopyRange(m_source, m_parts[kFat16].offset(), disk, parts[1].offset(), m_parts[kFat16].bytes());
  testrig::FormatOptions files;
  files.files = {{"/a.txt", std::string(100000, 'a')}};
  ASSERT_TRUE(testrig::FormatPartition(disk, parts[2], Fs::kExt3, files));
  StartOnImages({disk});

  const std::uint32_t step = OpenStep();
  CHardDisk* model = ResolveStep(step)->GetPc()->FindDiskByIndex(0);
  ASSERT_NE(model, nullptr);
  CPartitionBase* first = model->GetPartitionAtSector(std::uint32_t(parts[1].start));
  CPartitionBase* second = model->GetPartitionAtSector(std::uint32_t(parts[2].start));
  ASSERT_TRUE(first && second && first->GetOwnerExtended());
  const std::uint32_t extended = first->GetOwnerExtended()->GetHandle();
  for (std::uint8_t mode : {1, 2}) {
    std::uint64_t sum = 0, a = 0, b = 0;
    ASSERT_EQ(Predict(extended, 2, mode, &sum), 0u);
    ASSERT_EQ(Predict(first->GetHandle(), 2, mode, &a), 0u);
    ASSERT_EQ(Predict(second->GetHandle(), 2, mode, &b), 0u);
    EXPECT_GT(a, kBlockBytes);
    EXPECT_GT(b, kBlockBytes);
    EXPECT_EQ(sum, a + b) << int(mode);
  }
  EXPECT_EQ(Apply(step), 0u);
}

}  // namespace
