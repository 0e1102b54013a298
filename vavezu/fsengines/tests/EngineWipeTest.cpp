// The engine's free-space wipes with the file-system core registered: the
// used clusters of FAT, ext2/ext3 and NTFS volumes come from the core's maps,
// and what the wipe leaves is checked with the real tools (fsck.fat,
// e2fsck, ntfsfix, sleuthkit's blkls for the free clusters; files read back
// whole with mcopy, debugfs and an ntfs-3g mount).
#include <gtest/gtest.h>

#include "engine/core/tests/WipeFixture.h"
#include "vavezu/fsengines/FsCore.h"

namespace {

using namespace wipetest;

// "Unknown partition type (unsupported file system)".
constexpr EngineError kNoFileSystem = 0x10013;

class WipeThroughCoreMaps : public WipeActionsTest {
 protected:
  void SetUp() override {
    WipeActionsTest::SetUp();
    RegisterFsCore();
  }
  void TearDown() override {
    WipeActionsTest::TearDown();
    UnregisterFsCore();
  }
};

// The content of a volume's unallocated sectors, as sleuthkit reads them.
std::string Unallocated(const std::string& volume) {
  const testrig::RunResult r = testrig::RunTool({"blkls", "-A", volume});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

TEST_F(WipeThroughCoreMaps, FreeSpaceOfADiskSparesTablesFileSystemsAndUnknownPartitions) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("ntfs-3g");
  Begin({kMixed});
  const std::string image = m_images[0];
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 6u);
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat12, {.files = kFatFiles}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[1], Fs::kExt2, {.files = kExtFiles}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[2], Fs::kNtfs, {.files = kNtfsFiles}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[5], Fs::kExt3, {.files = kExtFiles}));
  // What the engine does not know (an encrypted volume, a newer file system):
  // a recognisable pattern that must survive.
  testrig::WriteRange(image, parts[4].offset(), std::string(parts[4].bytes(), '\x5c'));
  const std::string unknownSum = testrig::Sha256(image, parts[4].offset(), parts[4].bytes());
  const std::string ntfsBackup = testrig::ReadRange(image, (parts[2].start + parts[2].sectors - 1) * 512, 512);
  const std::string table = testrig::SfdiskDump(image);
  const std::string trackZero = testrig::Sha256(image, 0, 63 * 512);
  Reload();

  const std::uint32_t step = OpenStep();
  const std::uint32_t disk = DiskOf(step)->GetHandle();
  // The free space behind the last logical, as the model sees it.
  CPartitionBase* tailFree = nullptr;
  CExtendedPartition* ext = DiskOf(step)->GetExtendedPartition();
  for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o)) tailFree = static_cast<CPartitionBase*>(o);
  ASSERT_TRUE(tailFree && tailFree->IsFreeSpace());
  const std::uint64_t tailFirst = tailFree->GetFirstSector(), tailCount = tailFree->GetSectorCount();
  ASSERT_EQ(Advanced(step, disk, 4, 100, 0), 0u);
  EXPECT_EQ(Apply(step), 0u);

  // Tables, the unknown partition and the NTFS backup boot sector as they were.
  EXPECT_EQ(testrig::SfdiskDump(image), table);
  EXPECT_TRUE(testrig::CheckMbr(image));
  EXPECT_EQ(testrig::Sha256(image, parts[4].offset(), parts[4].bytes()), unknownSum);
  EXPECT_EQ(testrig::ReadRange(image, (parts[2].start + parts[2].sectors - 1) * 512, 512), ntfsBackup);
  // The file systems are clean and keep their files.
  const struct {
    int part;
    Fs fs;
    const std::map<std::string, std::string>* files;
  } volumes[] = {{0, Fs::kFat12, &kFatFiles}, {1, Fs::kExt2, &kExtFiles}, {2, Fs::kNtfs, &kNtfsFiles},
                 {5, Fs::kExt3, &kExtFiles}};
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.part);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, parts[v.part], v.fs, &report)) << report;
    const std::string volume = m_dir.File("vol" + std::to_string(v.part));
    testrig::ExtractPartition(image, parts[v.part], volume);
    ExpectVolumeFiles(volume, v.fs, *v.files);
    // Every block sleuthkit calls unallocated holds the last pass (0xAA).
    if (v.fs != Fs::kNtfs) {
      const std::string free = Unallocated(volume);
      EXPECT_GT(free.size(), parts[v.part].bytes() / 2);
      EXPECT_EQ(free.find_first_not_of('\xaa'), std::string::npos);
    }
    // Their free clusters carry the last pass (0xAA): most of each volume.
    EXPECT_GT(SectorsFilledWith(image, parts[v.part].start, parts[v.part].sectors, '\xaa'),
              parts[v.part].sectors / 2);
  }
  // Track 0 is not touched; the free space behind the last logical is
  // wiped to the disk's last sector (which holds no copy of the MBR here).
  EXPECT_EQ(testrig::Sha256(image, 0, 63 * 512), trackZero);
  EXPECT_EQ(SectorsFilledWith(image, tailFirst, tailCount, '\xaa'), tailCount);
  // The report: a disk, free space only, method 4's entry, success.
  ASSERT_EQ(g_reports.size(), 1u);
  const WipeReport& r = g_reports[0];
  EXPECT_EQ(static_cast<std::uint32_t>(r.notDisk), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.layoutFlag), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.firstSector), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.sectorCount), 131072u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.simpleWipe), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.methodEntry), WipeMethodEntryHandle(4));
  EXPECT_EQ(static_cast<std::uint32_t>(r.value110), 100u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.result), 0u);
  EXPECT_LE(static_cast<std::uint32_t>(r.startTime), static_cast<std::uint32_t>(r.endTime));
  // Nobody confirmed this wipe: the engine's log (written out when the
  // engine stops) says so.
  ASSERT_EQ(Restart(0), 0u);
  const auto logged = testrig::RunTool({"grep", "-r", "Advanced wipe of disk 0 confirmed without asking", EngineFolder()});
  EXPECT_TRUE(logged.ok()) << logged.err;
}

TEST_F(WipeThroughCoreMaps, FreeSpaceOfOnePartitionAtATime) {
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("debugfs");
  ZREQUIRE_TOOL("ntfs-3g");
  Begin({kMixed});
  const std::string image = m_images[0];
  const auto parts = testrig::ListPartitions(image);
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat12, {.files = kFatFiles}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[1], Fs::kExt2, {.files = kExtFiles}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[2], Fs::kNtfs, {.files = kNtfsFiles}));
  const std::string table = testrig::SfdiskDump(image);
  const struct {
    int part;
    Fs fs;
    const std::map<std::string, std::string>* files;
  } volumes[] = {{0, Fs::kFat12, &kFatFiles}, {1, Fs::kExt2, &kExtFiles}, {2, Fs::kNtfs, &kNtfsFiles}};
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.part);
    const PartSpan& span = parts[v.part];
    const std::string lastSector = testrig::ReadRange(image, (span.start + span.sectors - 1) * 512, 512);
    // Everything outside the partition stays as it was.
    const std::string before = testrig::Sha256(image, 0, span.offset());
    const std::uint64_t end = span.offset() + span.bytes();
    const std::string after = testrig::Sha256(image, end, 64 * testrig::kMiB - end);
    Reload();
    g_reports.clear();
    AdvancedAndApply(static_cast<std::uint32_t>(span.start), 8, 0, 0);
    EXPECT_EQ(testrig::Sha256(image, 0, span.offset()), before);
    EXPECT_EQ(testrig::Sha256(image, end, 64 * testrig::kMiB - end), after);
    EXPECT_EQ(testrig::SfdiskDump(image), table);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, span, v.fs, &report)) << report;
    const std::string volume = m_dir.File("one" + std::to_string(v.part));
    testrig::ExtractPartition(image, span, volume);
    ExpectVolumeFiles(volume, v.fs, *v.files);
    // Method 8 ends with random data: few free sectors are left zero.
    EXPECT_LT(SectorsFilledWith(image, span.start, span.sectors, '\0'), span.sectors / 4);
    if (v.fs == Fs::kNtfs) EXPECT_EQ(testrig::ReadRange(image, (span.start + span.sectors - 1) * 512, 512), lastSector);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].notDisk), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].layoutFlag), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].partitionNumber), static_cast<std::uint32_t>(v.part));
    EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].result), 0u);
  }
  // The partition whose file system this engine cannot read is refused
  // whole, and nothing of it is written.
  testrig::WriteRange(image, parts[4].offset(), std::string(parts[4].bytes(), '\x5c'));
  const std::string unknown = testrig::Sha256(image, parts[4].offset(), parts[4].bytes());
  Reload();
  g_reports.clear();
  AdvancedAndApply(static_cast<std::uint32_t>(parts[4].start), 8, 0, 0, kNoFileSystem);
  EXPECT_EQ(testrig::Sha256(image, parts[4].offset(), parts[4].bytes()), unknown);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].result), kNoFileSystem);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].logical), 1u);
}

TEST_F(WipeThroughCoreMaps, EnumeratorsOfTheModelObjects) {
  Begin({kMixed});
  const std::string image = m_images[0];
  const auto parts = testrig::ListPartitions(image);
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat12, {.files = kFatFiles}));
  Reload();
  const std::uint32_t step = OpenStep();
  CHardDisk* disk = DiskOf(step);
  // Whole mode: one run from block 0 over the device.
  CBlockEnumerator* e = nullptr;
  ASSERT_EQ(CreateBlockEnumerator(disk, 0, 0, &e), 0u);
  std::uint64_t first = 9;
  std::uint32_t length = 0;
  EXPECT_EQ(e->FindRun(0, &first, &length, 0), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(length, 131072u);
  delete e;
  // The unformatted logical alone: its free space cannot be told, so it is refused.
  auto* unknown = DiskOf(step)->GetPartitionAtSector(parts[4].start);
  ASSERT_NE(unknown, nullptr);
  e = nullptr;
  EXPECT_EQ(CreateBlockEnumerator(unknown, 1, 0, &e), kNoFileSystem);
  delete e;
  // Wholly it is one run.
  ASSERT_EQ(CreateBlockEnumerator(unknown, 0, 0, &e), 0u);
  EXPECT_EQ(e->CountBlocks(0), parts[4].sectors);
  delete e;
  // The FAT partition: the area before the clusters and the used clusters
  // are spared; a run found from inside it starts at its first block.
  auto* fat = DiskOf(step)->GetPartitionAtSector(parts[0].start);
  ASSERT_EQ(CreateBlockEnumerator(fat, 1, 0, &e), 0u);
  EXPECT_EQ(e->GetBlockKind(0), 1);
  const std::uint64_t free = e->CountBlocks(0);
  EXPECT_GT(free, parts[0].sectors / 2);
  EXPECT_LT(free, parts[0].sectors);
  EXPECT_EQ(e->CountBlocks(0) + e->CountBlocks(1), parts[0].sectors);
  ASSERT_EQ(e->FindRun(parts[0].sectors - 1, &first, &length, 0), 0);
  EXPECT_EQ(first + length, parts[0].sectors);
  EXPECT_LT(first, parts[0].sectors - 1);
  delete e;
  // Damaged boot sectors are refused, never read past; one that lost only
  // its signature is read by its fields, as the kernel reads it.
  const std::string boot = testrig::ReadRange(image, parts[0].offset(), 512);
  // A sector no probe takes is no file system; fields that do not hold
  // together are invalid partition data.
  constexpr EngineError kInvalidData = 0x10014;
  const struct {
    std::size_t at;
    std::string bytes;
    EngineError refusal;
  } damage[] = {{11, std::string("\0\0", 2), kNoFileSystem},       // no sector size
                {13, std::string("\x03", 1), kInvalidData},         // clusters of 3 sectors
                {22, std::string("\xff\xff", 2), kInvalidData},    // a table larger than the volume
                {19, std::string("\xff\xff", 2), kInvalidData},    // more sectors than the partition
                {3, "NTFS    ", kNoFileSystem},                      // NTFS fields over a FAT sector
                {510, std::string("\0\0", 2), zerr::kSuccess}};    // no signature: FAT by its fields still
  for (const auto& d : damage) {
    SCOPED_TRACE(d.at);
    std::string bad = boot;
    bad.replace(d.at, d.bytes.size(), d.bytes);
    testrig::WriteRange(image, parts[0].offset(), bad);
    e = nullptr;
    EXPECT_EQ(CreateBlockEnumerator(fat, 1, 0, &e), d.refusal);
    delete e;
  }
  testrig::WriteRange(image, parts[0].offset(), boot);
  // The extended partition: the record in its first sector and the one
  // 1 MiB before the second logical are spared, and the unknown logical.
  auto* ext = DiskOf(step)->GetExtendedPartition();
  ASSERT_NE(ext, nullptr);
  ASSERT_EQ(CreateBlockEnumerator(static_cast<CVObject*>(ext), 1, 0, &e), 0u);
  auto* x = static_cast<CExtendedBlockEnumerator*>(e);
  EXPECT_EQ(x->GetBlockKind(0), 1);
  CVObject* last = ext->GetFirstChild();
  while (ext->GetNextChild(last)) last = ext->GetNextChild(last);
  ASSERT_TRUE(static_cast<CPartitionBase*>(last)->IsFreeSpace());
  EXPECT_EQ(x->GetBlockKind(static_cast<CPartitionBase*>(last)->GetFirstSector() - parts[3].start + 10), 0);
  bool found = false;
  for (std::uint64_t b : x->EbrBlocks()) found |= b + parts[3].start < parts[5].start && b + parts[3].start > parts[4].start;
  EXPECT_TRUE(found);
  for (std::uint64_t b : x->EbrBlocks()) EXPECT_EQ(x->GetBlockKind(b), 1);
  EXPECT_EQ(x->GetBlockKind(parts[4].start - parts[3].start + 5), 1);
  delete e;
  // Bad arguments.
  EXPECT_EQ(CreateBlockEnumerator(nullptr, 0, 0, &e), zerr::kBadParameter);
  EXPECT_EQ(CreateBlockEnumerator(disk, 0, 0, nullptr), zerr::kBadParameter);
  EXPECT_EQ(CreateBlockEnumerator(ResolveStep(step)->GetPc(), 0, 0, &e), zerr::kBadParameter);
}

}  // namespace
