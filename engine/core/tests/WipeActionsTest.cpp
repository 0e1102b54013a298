// Wipe actions over image disks: queued in a step, applied, then checked by
// reading the image and with the real tools (sfdisk, sgdisk, fsck.fat,
// e2fsck, ntfsfix; files read back whole with mcopy, debugfs and an ntfs-3g mount).
#include "engine/core/WipeActions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/core/WipeEnumerators.h"
#include "engine/core/WipeMethods.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

std::vector<WipeReport> g_reports;
std::vector<int> g_questions;
int g_confirm = 1;

int OnQuestion(int question, int additional) {
  g_questions.push_back(question);
  if (question == 276) {
    ZRecordBuffer* b = ResolveBuffer(static_cast<ZHandle>(additional));
    WipeReport r{};
    if (b && LoadRecord(r, b->data, b->capacity)) g_reports.push_back(r);
    return 1;
  }
  if (question == 1) return g_confirm;
  return 1;
}

const std::map<std::string, std::string> kFatFiles = {{"DOCS/README.TXT", std::string(5000, 'r')},
                                                      {"DATA.BIN", std::string(70000, '\x5a')}};
const std::map<std::string, std::string> kExtFiles = {{"docs/notes.txt", "ext notes\n"},
                                                      {"blob", std::string(90000, 'b')}};
const std::map<std::string, std::string> kNtfsFiles = {{"notes.txt", "ntfs notes\n"},
                                                       {"big.bin", std::string(120000, 'n')}};

// The volume holds exactly these files, as one extraction by the file
// system's own tools shows them.
void ExpectVolumeFiles(const std::string& volume, Fs fs, const std::map<std::string, std::string>& files) {
  testrig::TempDir tree;
  ASSERT_TRUE(testrig::ExtractVolume(volume, fs, tree.File("files")));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, fs), testrig::TreeManifest(tree.File("files"))),
            "");
}

// Sectors of a range that are entirely one byte value.
std::uint64_t SectorsFilledWith(const std::string& image, std::uint64_t first, std::uint64_t count, char value) {
  const std::string data = testrig::ReadRange(image, first * 512, count * 512);
  std::uint64_t n = 0;
  for (std::uint64_t s = 0; s < count; ++s) {
    bool all = true;
    for (std::size_t i = 0; i < 512 && all; ++i) all = data[s * 512 + i] == value;
    n += all;
  }
  return n;
}

class WipeActionsTest : public EngineTest {
 protected:
  void SetUp() override {
    g_reports.clear();
    g_questions.clear();
    g_confirm = 1;
  }
  void Begin(const std::vector<std::string>& layouts, bool unattended = true) {
    StartEngine(layouts);
    std::uint8_t mode[4] = {static_cast<std::uint8_t>(unattended ? 2 : 1), 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
    SetCritAnsHandler(OnQuestion);
  }
  // The engine again over the same images, so the model sees what the
  // test wrote after the start.
  void Reload(bool unattended = true) {
    ASSERT_EQ(Restart(0), 0u);
    std::uint8_t mode[4] = {static_cast<std::uint8_t>(unattended ? 2 : 1), 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
    SetCritAnsHandler(OnQuestion);
  }
  void TearDown() override {
    SetCritAnsHandler(nullptr);
    EngineTest::TearDown();
  }
  std::uint32_t OpenStep() {
    std::uint8_t rec[4] = {};
    EXPECT_EQ(stubAct(0, 258, rec, 4), 0u);
    return zbits::GetLE32(rec);
  }
  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  static CHardDisk* DiskOf(std::uint32_t step) { return ResolveStep(step)->GetPc()->FindDiskByIndex(0); }
  static std::uint32_t At(std::uint32_t step, std::uint32_t sector) {
    CPartitionBase* p = DiskOf(step)->GetPartitionAtSector(sector);
    return p ? p->GetHandle() : 0;
  }
  static EngineError Advanced(std::uint32_t step, std::uint32_t object, std::uint32_t method, std::uint16_t verify,
                              std::uint32_t whole) {
    AdvancedWipeRequest r{};
    r.object = object;
    r.method = method;
    r.verify = verify;
    r.wholeObject = whole;
    return stubAct(step, 546, &r, sizeof r);
  }
  // Queues a wipe of the partition at a sector (0: the disk) in a new step
  // and applies it.
  void AdvancedAndApply(std::uint32_t sector, std::uint32_t method, std::uint16_t verify, std::uint32_t whole,
                        EngineError expect = 0) {
    const std::uint32_t step = OpenStep();
    const std::uint32_t object = sector ? At(step, sector) : DiskOf(step)->GetHandle();
    ASSERT_EQ(Advanced(step, object, method, verify, whole), 0u);
    EXPECT_TRUE(g_reports.empty());  // nothing is sent while the step is built
    EXPECT_EQ(Apply(step), expect);
  }
};

// One disk with a FAT, an ext2 and an NTFS primary and, in the extended
// partition, a partition this engine cannot read and an ext3 logical (both
// 1 MiB aligned, so their boot records are not one track before them).
constexpr const char* kMixed =
    "label: dos\n"
    "start=2048, size=16384, type=1\n"
    "start=18432, size=16384, type=83\n"
    "start=34816, size=16384, type=7\n"
    "start=51200, size=79872, type=5\n"
    "start=53248, size=16384, type=83\n"
    "start=71680, size=20480, type=83\n";

TEST_F(WipeActionsTest, FreeSpaceOfADiskSparesTablesFileSystemsAndUnknownPartitions) {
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
    // Their free clusters carry the last pass (0xAA): most of each volume.
    EXPECT_GT(SectorsFilledWith(image, parts[v.part].start, parts[v.part].sectors, '\xaa'),
              parts[v.part].sectors / 2);
  }
  // Track 0 is not touched; the free space behind the last logical is wiped.
  EXPECT_EQ(testrig::Sha256(image, 0, 63 * 512), trackZero);
  // (All but the disk's last sector, where the MBR's copy may live.)
  EXPECT_EQ(SectorsFilledWith(image, tailFirst, tailCount - 1, '\xaa'), tailCount - 1);
  EXPECT_EQ(SectorsFilledWith(image, 131071, 1, '\xaa'), 0u);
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

TEST_F(WipeActionsTest, FreeSpaceOfOnePartitionAtATime) {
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
  AdvancedAndApply(static_cast<std::uint32_t>(parts[4].start), 8, 0, 0, 0x10018);
  EXPECT_EQ(testrig::Sha256(image, parts[4].offset(), parts[4].bytes()), unknown);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].result), 0x10018u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].logical), 1u);
}

TEST_F(WipeActionsTest, EnumeratorsOfTheModelObjects) {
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
  EXPECT_EQ(CreateBlockEnumerator(unknown, 1, 0, &e), 0x10018u);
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
  // Damaged boot sectors are refused, never read past.
  const std::string boot = testrig::ReadRange(image, parts[0].offset(), 512);
  const struct {
    std::size_t at;
    std::string bytes;
  } damage[] = {{11, std::string("\0\0", 2)},       // no sector size
                {13, std::string("\x03", 1)},        // clusters of 3 sectors
                {22, std::string("\xff\xff", 2)},   // a table larger than the volume
                {19, std::string("\xff\xff", 2)},   // more sectors than the partition
                {3, "NTFS    "},                      // NTFS fields over a FAT sector
                {510, std::string("\0\0", 2)}};     // no signature
  for (const auto& d : damage) {
    SCOPED_TRACE(d.at);
    std::string bad = boot;
    bad.replace(d.at, d.bytes.size(), d.bytes);
    testrig::WriteRange(image, parts[0].offset(), bad);
    e = nullptr;
    EXPECT_EQ(CreateBlockEnumerator(fat, 1, 0, &e), 0x10018u);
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

TEST_F(WipeActionsTest, FreeSpaceOfAGptDiskKeepsBothTables) {
  Begin({""});
  const std::string image = m_images[0];
  ASSERT_TRUE(testrig::Sgdisk(image, {"-n", "1:2048:+20M", "-t", "1:0700", "-n", "2:0:+20M", "-t", "2:8300"}));
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat12, {.files = kFatFiles}));
  ASSERT_TRUE(testrig::FormatPartition(image, parts[1], Fs::kExt2, {.files = kExtFiles}));
  const std::uint64_t total = 64 * testrig::kMiB / 512;
  const std::string head = testrig::Sha256(image, 0, 34 * 512);
  const std::string tail = testrig::Sha256(image, (total - 33) * 512, 33 * 512);
  Reload();
  const std::uint32_t step = OpenStep();
  CPartitionBase* free = DiskOf(step)->GetPartitionAtSector(parts[1].start + parts[1].sectors);
  ASSERT_NE(free, nullptr);
  ASSERT_TRUE(free->IsFreeSpace());
  const std::uint64_t freeFirst = free->GetFirstSector(), freeCount = free->GetSectorCount();
  ASSERT_EQ(Advanced(step, DiskOf(step)->GetHandle(), 6, 0, 0), 0u);
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(image, 0, 34 * 512), head);
  EXPECT_EQ(testrig::Sha256(image, (total - 33) * 512, 33 * 512), tail);
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(image, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[0], Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[1], Fs::kExt2, &report)) << report;
  // The free space behind the last partition (as far as the model's
  // free-space object reaches) got random data.
  EXPECT_EQ(SectorsFilledWith(image, freeFirst, freeCount, '\0'), 0u);
}

TEST_F(WipeActionsTest, WholePartitionByMethodAndByPattern) {
  Begin({kTwoPrimaries}, false);
  const std::string image = m_images[0];
  testrig::WriteRange(image, 2048 * 512, std::string(20480 * 512, '\x11'));
  testrig::WriteRange(image, 22528 * 512, std::string(40960 * 512, '\x22'));
  const std::string table = testrig::SfdiskDump(image);
  const std::string second = testrig::Sha256(image, 22528 * 512, 40960 * 512);
  // Method 1 (write, verify three times) over the first partition whole.
  AdvancedAndApply(2048, 1, 100, 1);
  EXPECT_EQ(SectorsFilledWith(image, 2048, 20480, '\x11'), 0u);
  EXPECT_EQ(testrig::Sha256(image, 22528 * 512, 40960 * 512), second);
  EXPECT_EQ(testrig::SfdiskDump(image), table);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].notDisk), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].layoutFlag), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].firstSector), 2048u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].sectorCount), 20480u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].result), 0u);

  // The plain wipe asks first; refused, nothing is queued or written.
  Reload(false);
  g_reports.clear();
  g_confirm = 0;
  std::uint32_t step = OpenStep();
  WipeRequest w{};
  w.object = At(step, 2048);
  w.byte160 = 0x3C;
  w.byte161 = 2;
  w.flags = kWipeWhole | kWipeVerify;
  EXPECT_EQ(stubAct(step, 269, &w, sizeof w), zerr::kAborted);
  ASSERT_FALSE(g_questions.empty());
  EXPECT_EQ(g_questions.back(), 1);
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_EQ(SectorsFilledWith(image, 2048, 20480, '\x3c'), 0u);
  // Confirmed: the pattern byte over every sector of the partition.
  Reload(false);
  g_confirm = 1;
  step = OpenStep();
  w.object = At(step, 2048);
  EXPECT_EQ(stubAct(step, 269, &w, sizeof w), 0u);
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_EQ(SectorsFilledWith(image, 2048, 20480, '\x3c'), 20480u);
  EXPECT_EQ(testrig::Sha256(image, 22528 * 512, 40960 * 512), second);
  EXPECT_EQ(testrig::SfdiskDump(image), table);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].simpleWipe), 1u);
  EXPECT_EQ(g_reports[0].byte160, 0x3C);
  EXPECT_EQ(g_reports[0].byte161, 2);

  // Without the whole-object flag nothing is asked.
  Reload(false);
  g_questions.clear();
  step = OpenStep();
  w.object = At(step, 22528);
  w.flags = 0;
  EXPECT_EQ(stubAct(step, 269, &w, sizeof w), 0u);
  EXPECT_TRUE(g_questions.empty());
}

TEST_F(WipeActionsTest, AWholeDiskReportAndTheQueries) {
  Begin({kTwoPrimaries});
  const std::string image = m_images[0];
  // The estimate reads only: the image is unchanged.
  const std::string before = testrig::Sha256(image);
  std::uint32_t step = OpenStep();
  AdvancedWipeRequest r{};
  r.object = DiskOf(step)->GetHandle();
  r.method = 0;
  r.verify = 100;
  r.wholeObject = 1;
  ZRecordBuffer buffer{&r, sizeof r};
  const ZHandle h = RegisterBuffer(&buffer);
  std::uint8_t eta[8] = {};
  zbits::PutLE32(eta, h);
  zbits::PutLE32(eta + 4, 0xDEADBEEF);
  EXPECT_EQ(stubAct(step, 531, eta, sizeof eta), 0u);
  EXPECT_NE(zbits::GetLE32(eta + 4), 0xDEADBEEFu);
  EXPECT_EQ(testrig::Sha256(image), before);
  EXPECT_EQ(stubAct(step, 531, eta, 7), zerr::kParamMemoryTooSmall);
  zbits::PutLE32(eta, 0);
  EXPECT_EQ(stubAct(step, 531, eta, sizeof eta), zerr::kBadParameter);
  UnregisterBuffer(h);
  // The method list.
  std::uint8_t params[8] = {};
  EXPECT_EQ(GetWipeParams(params, sizeof params), 0u);
  EXPECT_EQ(zbits::GetLE32(params + 4), 10u);
  ZRecordBuffer* list = ResolveBuffer(zbits::GetLE32(params));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->capacity, 140u);
  EXPECT_EQ(GetWipeParams(params, 7), zerr::kParamMemoryTooSmall);

  // The whole disk with method 4: the last pass everywhere, from sector 0.
  Reload();
  AdvancedAndApply(0, 4, 0, 1);
  EXPECT_EQ(SectorsFilledWith(image, 0, 131072, '\xaa'), 131072u);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].notDisk), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].firstSector), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].sectorCount), 131072u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].badBlockMaps), BadBlockMapsHandle());

  // The plain wipe of the whole disk leaves an empty partition table.
  ASSERT_TRUE(testrig::Sfdisk(image, kTwoPrimaries));
  Reload();
  g_reports.clear();
  const std::uint32_t s2 = OpenStep();
  WipeRequest w{};
  w.object = DiskOf(s2)->GetHandle();
  w.byte160 = 0x00;
  w.flags = kWipeWhole;
  ASSERT_EQ(stubAct(s2, 269, &w, sizeof w), 0u);
  EXPECT_EQ(Apply(s2), 0u);
  EXPECT_TRUE(testrig::ListPartitions(image).empty());
  EXPECT_EQ(SectorsFilledWith(image, 1, 131071, '\0'), 131071u);
  const std::string mbr = testrig::ReadRange(image, 0, 512);
  EXPECT_EQ(mbr.substr(510), "\x55\xaa");
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].simpleWipe), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].result), 0u);
}

}  // namespace


namespace {

// A disk whose reads of a chosen sector come back with one byte changed
// once the sector holds the 0xAA of a final pass: only the verification
// sees it.
class CCorruptingDisk : public bio::CWrappedDisk {
 public:
  CCorruptingDisk(std::shared_ptr<bio::IDiskDevice> inner, std::uint64_t sector)
      : CWrappedDisk(std::move(inner)), m_sector(sector) {}
  std::int64_t ReadAt(void* buffer, std::size_t length, std::uint64_t offset) override {
    const std::int64_t n = CWrappedDisk::ReadAt(buffer, length, offset);
    const std::uint64_t at = m_sector * 512;
    if (n == static_cast<std::int64_t>(length) && at >= offset && at + 512 <= offset + length) {
      auto* s = static_cast<std::uint8_t*>(buffer) + (at - offset);
      if (s[0] == 0xAA && s[511] == 0xAA) {
        s[100] ^= 0x08;
        ++corrupted;
      }
    }
    return n;
  }
  int corrupted = 0;

 private:
  std::uint64_t m_sector;
};

TEST(WipeVerifyOnDisk, AMismatchReachesTheResultAndTheReport) {
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=20480, type=83\n"));
  auto mem = std::make_shared<bio::CMemoryDisk>(131072);
  const std::string head = testrig::ReadRange(image, 0, 512);
  mem->Poke(0, head.data(), head.size());
  auto disk = std::make_shared<CCorruptingDisk>(mem, 2048 + 5000);
  bio::CTestDiskSource source;
  source.Add("mem:0", disk);
  bio::CScopedDiskSource scope(&source);
  ::unsetenv("ZDISK_IMAGES");
  ::mkdir(dir.File("eng").c_str(), 0700);
  std::string module = dir.File("eng") + "/./.";
  ASSERT_EQ(stubAct(0, 528, module.data(), 0), 0u);
  ASSERT_EQ(InitEngine(0), 0u);
  std::uint8_t mode[4] = {2, 0, 0, 0};
  ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  g_reports.clear();
  SetCritAnsHandler(OnQuestion);
  std::uint8_t rec[4] = {};
  ASSERT_EQ(stubAct(0, 258, rec, 4), 0u);
  const std::uint32_t step = zbits::GetLE32(rec);
  CPartitionBase* p = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(2048);
  ASSERT_NE(p, nullptr);
  AdvancedWipeRequest r{};
  r.object = p->GetHandle();
  r.method = 4;  // the last pass, 0xAA, is verified
  r.verify = 100;
  r.wholeObject = 1;
  ASSERT_EQ(stubAct(step, 546, &r, sizeof r), 0u);
  std::uint8_t apply[4] = {};
  EXPECT_EQ(stubAct(step, 262, apply, 4), kWipeVerifyFailed);
  EXPECT_EQ(disk->corrupted, 1);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].result), kWipeVerifyFailed);
  // The unattended answer let the wipe finish: every sector has the last pass.
  std::vector<std::uint8_t> last(512);
  mem->Peek((2048 + 20479) * 512, last.data(), 512);
  EXPECT_EQ(last, std::vector<std::uint8_t>(512, 0xAA));
  SetCritAnsHandler(nullptr);
  StopEngine();
}

}  // namespace
