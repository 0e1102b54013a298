// Wipe actions over image disks: queued in a step, applied, then checked by
// reading the image and with the real tools (sfdisk, sgdisk, fsck.fat,
// e2fsck). The free-space wipes of file systems need the core's maps and are
// tested beside the core (vavezu/fsengines).
#include "engine/core/tests/WipeFixture.h"

#include <algorithm>

namespace {

using namespace wipetest;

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
  const std::string second = testrig::Sha256(image, 22528 * 512, 40960 * 512);
  // Wiped whole, the first partition keeps its place under the type id of
  // a partition without a file system.
  std::string table = testrig::SfdiskDump(image);
  const std::size_t firstType = table.find("type=83");
  ASSERT_NE(firstType, std::string::npos);
  table.replace(firstType, 7, "type=4");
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

// A partition wiped whole, or each logical partition of an extended one,
// keeps no file system: the model says so while the step is planned, the
// table has type id 0x04 once it is applied, and the rest of the disk is
// untouched.
TEST_F(WipeActionsTest, WipedWholePartitionsKeepNoFileSystem) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("e2fsck");
  struct Volume {
    PartSpan span;
    Fs fs;
  };
  const Volume fat{{2048, 16384, "1"}, Fs::kFat12};
  const Volume ext2{{18432, 16384, "83"}, Fs::kExt2};
  const Volume logical1{{53248, 16384, "83"}, Fs::kExt2};
  const Volume logical2{{71680, 20480, "83"}, Fs::kExt2};
  const Volume volumes[] = {fat, ext2, logical1, logical2};
  struct Case {
    const char* name;
    std::int32_t action;  // 269 with a pattern, 546 with method 4 (0xAA last)
    std::uint64_t target;
    std::vector<std::uint64_t> wiped;  // first sectors of the partitions wiped
  };
  const Case cases[] = {
      {"a FAT primary by pattern", 269, fat.span.start, {fat.span.start}},
      {"an ext2 primary by method", 546, ext2.span.start, {ext2.span.start}},
      {"the logicals by pattern", 269, 51200, {logical1.span.start, logical2.span.start}},
      {"the logicals by method", 546, 51200, {logical1.span.start, logical2.span.start}},
  };
  Begin({kMixed});
  const std::string image = m_images[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testrig::MakeImage(image, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(image, kMixed));
    for (const Volume& v : volumes)
      ASSERT_TRUE(testrig::FormatPartition(image, v.span, v.fs, {.files = v.fs == Fs::kExt2 ? kExtFiles : kFatFiles}));
    const std::vector<PartSpan> before = testrig::ListPartitions(image);
    const std::string untouched = testrig::Sha256(image);
    Reload();
    g_reports.clear();
    const std::uint32_t step = OpenStep();
    const std::uint8_t fill = c.action == 269 ? 0x5A : 0xAA;
    if (c.action == 269) {
      WipeRequest w{};
      w.object = At(step, static_cast<std::uint32_t>(c.target));
      w.byte160 = fill;
      w.byte161 = 1;
      w.flags = kWipeWhole;
      ASSERT_EQ(stubAct(step, 269, &w, sizeof w), 0u);
    } else {
      ASSERT_EQ(Advanced(step, At(step, static_cast<std::uint32_t>(c.target)), 4, 0, 1), 0u);
    }
    // Planned: the model shows the partitions unformatted; the disk is as it was.
    for (std::uint64_t first : c.wiped) {
      CPartitionBase* p = DiskOf(step)->GetPartitionAtSector(static_cast<std::uint32_t>(first));
      ASSERT_TRUE(p && !p->IsFreeSpace() && p->GetFirstSector() == first);
      PartitionRecord r{};
      ASSERT_EQ(p->GetPartitionRecord(&r), 0u);
      EXPECT_FALSE(p->IsFormatted()) << first;
      EXPECT_EQ(r.flagsB & kPrFormatted, 0) << first;
      EXPECT_EQ(r.fsKind, 0) << first;
      EXPECT_EQ(p->GetTypeId(), 0x04) << first;
    }
    EXPECT_EQ(testrig::Sha256(image), untouched);
    ASSERT_EQ(Apply(step), 0u);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(g_reports[0].result), 0u);

    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    const std::vector<PartSpan> now = testrig::ListPartitions(image);
    ASSERT_EQ(now.size(), before.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      SCOPED_TRACE(now[i].start);
      EXPECT_EQ(now[i].start, before[i].start);
      EXPECT_EQ(now[i].sectors, before[i].sectors);
      const bool wiped = std::count(c.wiped.begin(), c.wiped.end(), now[i].start) != 0;
      EXPECT_EQ(now[i].type, wiped ? "4" : before[i].type);
      if (wiped) EXPECT_EQ(SectorsFilledWith(image, now[i].start, now[i].sectors, static_cast<char>(fill)), now[i].sectors);
    }
    for (const Volume& v : volumes)
      if (std::count(c.wiped.begin(), c.wiped.end(), v.span.start) == 0) {
        EXPECT_TRUE(testrig::CheckPartition(image, v.span, v.fs, &report)) << v.span.start << ": " << report;
      }
    // Read back from the disk, the partitions hold no file system.
    Reload();
    const std::uint32_t after = OpenStep();
    for (std::uint64_t first : c.wiped) {
      CPartitionBase* p = DiskOf(after)->GetPartitionAtSector(static_cast<std::uint32_t>(first));
      ASSERT_NE(p, nullptr);
      EXPECT_FALSE(p->IsFormatted()) << first;
      EXPECT_EQ(p->GetTypeId(), 0x04) << first;
    }
  }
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
