// Partition actions over image disks: queued in a step (the step's model
// changes, the image does not), then applied with 262 and checked with the
// real tools.
#include "engine/core/PartitionActions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionInfo.h"
#include "engine/core/tests/EngineFixture.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

const std::map<std::string, std::string> kFatFiles = {{"DOCS/README.TXT", std::string(5000, 'r')},
                                                      {"DATA.BIN", std::string(70000, '\x5a')}};
const std::map<std::string, std::string> kExtFiles = {{"docs/notes.txt", "ext notes\n"},
                                                      {"blob", std::string(90000, 'b')}};

class PartitionActionsTest : public EngineTest {
 protected:
  void StartOver(const std::string& layout, const std::string& second = "") {
    StartEngine(second.empty() ? std::vector<std::string>{layout} : std::vector<std::string>{layout, second});
    // Questions (the deletion's confirmation) are answered yes.
    std::uint8_t mode[4] = {2, 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  }
  // The engine again over the same images, so the model sees the file
  // systems made after the start.
  void ReloadModel() {
    ASSERT_EQ(Restart(0), 0u);
    std::uint8_t mode[4] = {2, 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  }
  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  static CHardDisk* DiskOf(std::uint32_t step, std::uint32_t disk = 0) {
    return ResolveStep(step)->GetPc()->FindDiskByIndex(disk);
  }
  static std::uint32_t At(std::uint32_t step, std::uint32_t sector, std::uint32_t disk = 0) {
    CPartitionBase* p = DiskOf(step, disk)->GetPartitionAtSector(sector);
    return p ? p->GetHandle() : 0;
  }
  static std::vector<std::uint8_t> Record(std::uint32_t partition) {
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(rec.data() + 453, partition);
    return rec;
  }
  EngineError Move(std::uint32_t step, std::uint32_t partition, std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint8_t> rec(181, 0);
    zbits::PutLE64(rec.data() + 4, first);
    zbits::PutLE64(rec.data() + 12, count);
    zbits::PutLE32(rec.data() + 20, partition);
    const EngineError e = stubAct(step, 513, rec.data(), 181);
    EXPECT_EQ(zbits::GetLE32(rec.data() + 20), 0u);  // the record returns without a handle
    return e;
  }
  PartitionInfo Info(std::uint32_t step, std::uint32_t partition) {
    PartitionInfo info{};
    info.size = sizeof info;
    info.partition = partition;
    EXPECT_EQ(stubAct(step, 110, &info, sizeof info), 0u);
    return info;
  }
  std::string Image() const { return m_images[0]; }

  // The volume at a byte offset of the image holds exactly these files, as
  // one extraction by the real tool shows them.
  void ExpectOnlyFiles(const std::string& image, std::uint64_t offset, Fs fs,
                       const std::map<std::string, std::string>& files) {
    const std::string tree = m_dir.File("files");
    std::filesystem::remove_all(tree);
    ASSERT_TRUE(testrig::ExtractVolume(image, fs, tree, offset));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, fs), testrig::TreeManifest(tree)), "");
  }
  void ExpectFatFiles(const PartSpan& part, int disk = 0) {
    ExpectOnlyFiles(m_images[disk], part.offset(), Fs::kFat16, kFatFiles);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(m_images[disk], part, Fs::kFat16, &report)) << report;
  }
  void ExpectExtFiles(const PartSpan& part, int disk = 0) {
    ExpectOnlyFiles(m_images[disk], part.offset(), Fs::kExt2, kExtFiles);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(m_images[disk], part, Fs::kExt2, &report)) << report;
  }
  void ExpectCleanTable(int disk = 0) {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_images[disk], &report)) << report;
  }
  void FormatBoth(const std::vector<PartSpan>& parts) {
    ASSERT_TRUE(testrig::FormatPartition(Image(), parts[0], Fs::kFat16, {"FATVOL", kFatFiles, {}}));
    ASSERT_TRUE(testrig::FormatPartition(Image(), parts[1], Fs::kExt2, {"extvol", kExtFiles, {}}));
  }
};

constexpr const char* kFatExtAndRaw =
    "label: dos\nstart=2048, size=20480, type=6\nstart=22528, size=20480, type=83\nstart=43008, size=20480, "
    "type=83\n";

}  // namespace

TEST_F(PartitionActionsTest, DeleteFlagsAndTypeShowInTheStepThenReachTheDisk) {
  ZREQUIRE_TOOL("sfdisk");
  StartOver(kFatExtAndRaw);
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_EQ(parts.size(), 3u);
  FormatBoth(parts);
  ReloadModel();
  const std::string before = testrig::Sha256(Image());
  const std::string fatBytes = testrig::Sha256(Image(), parts[0].offset(), parts[0].bytes());
  const std::string extBytes = testrig::Sha256(Image(), parts[1].offset(), parts[1].bytes());

  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = Record(At(s, 43008));
  EXPECT_EQ(stubAct(s, 81, rec.data(), 457), 0u);
  rec = Record(At(s, 2048));
  rec[2] = 0x03;  // active and hidden
  EXPECT_EQ(stubAct(s, 82, rec.data(), 457), 0u);
  PartitionInfo type{};
  type.size = sizeof type;
  type.partition = At(s, 22528);
  type.typeId = 0x8E;
  EXPECT_EQ(stubAct(s, 119, &type, sizeof type), 0u);

  // The step's model shows the result; the image is untouched.
  EXPECT_EQ(DiskOf(s)->GetPartitionByStart(43008), nullptr);
  const PartitionInfo fat = Info(s, At(s, 2048));
  EXPECT_TRUE(fat.stateFlags & kStateActive);
  EXPECT_TRUE(fat.stateFlags & kStateHidden);
  EXPECT_EQ(Info(s, At(s, 22528)).typeId, 0x8E);
  EXPECT_NE(DiskOf(0)->GetPartitionByStart(43008), nullptr);  // the root still has it
  EXPECT_EQ(testrig::Sha256(Image()), before);

  ASSERT_EQ(Apply(s), 0u);
  const std::vector<PartSpan> after = testrig::ListPartitions(Image());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].type, "16");
  EXPECT_EQ(after[1].type, "8e");
  EXPECT_NE(testrig::SfdiskDump(Image()).find("bootable"), std::string::npos);
  ExpectCleanTable();
  EXPECT_EQ(testrig::Sha256(Image(), parts[0].offset(), parts[0].bytes()), fatBytes);
  EXPECT_EQ(testrig::Sha256(Image(), parts[1].offset(), parts[1].bytes()), extBytes);
}

TEST_F(PartitionActionsTest, FlagsThatAlreadyHoldChangeNothing) {
  StartOver(kFatExtAndRaw);
  std::vector<std::uint8_t> rec = Record(At(0, 43008));
  EXPECT_EQ(stubAct(0, 82, rec.data(), 457), 0u);
  EXPECT_FALSE(ResolvePartition(At(0, 43008))->IsHidden());
  rec[2] = 0x02;
  EXPECT_EQ(stubAct(0, 82, rec.data(), 457), 0u);
  EXPECT_EQ(ResolvePartition(At(0, 43008))->GetTypeId(), 0x93);
  rec[2] = 0x00;
  EXPECT_EQ(stubAct(0, 82, rec.data(), 457), 0u);
  EXPECT_EQ(ResolvePartition(At(0, 43008))->GetTypeId(), 0x83);
  // Making another partition active takes the flag from the first.
  rec = Record(At(0, 2048));
  rec[2] = 0x01;
  EXPECT_EQ(stubAct(0, 82, rec.data(), 457), 0u);
  rec = Record(At(0, 22528));
  rec[2] = 0x01;
  EXPECT_EQ(stubAct(0, 82, rec.data(), 457), 0u);
  EXPECT_FALSE(ResolvePartition(At(0, 2048))->IsActive());
  EXPECT_TRUE(ResolvePartition(At(0, 22528))->IsActive());
}

TEST_F(PartitionActionsTest, TypeIdsThatBreakTheTableAreRefused) {
  StartOver(kFatExtAndRaw);
  PartitionInfo type{};
  type.size = sizeof type;
  type.partition = At(0, 22528);
  for (std::uint8_t id : {0x00, 0x05, 0x0F}) {
    type.typeId = id;
    EXPECT_EQ(stubAct(0, 119, &type, sizeof type), 69642u) << int(id);
  }
  EXPECT_EQ(ResolvePartition(At(0, 22528))->GetTypeId(), 0x83);
  type.partition = 0;  // neither handle nor id
  type.typeId = 0x83;
  EXPECT_EQ(stubAct(0, 119, &type, sizeof type), 65556u);
  EXPECT_EQ(stubAct(0, 119, &type, sizeof type - 1), 65683u);
}

TEST_F(PartitionActionsTest, MovesAndGrowthKeepTheFileSystemsWhole) {
  ZREQUIRE_TOOL("mtype");
  ZREQUIRE_TOOL("debugfs");
  StartOver("label: dos\nstart=2048, size=20480, type=6\nstart=40960, size=20480, type=83\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  FormatBoth(parts);
  ReloadModel();
  const std::string before = testrig::Sha256(Image());

  const std::uint32_t s = OpenStep();
  // Overlapping its old place, then a move with growth into the free end.
  EXPECT_EQ(Move(s, At(s, 2048), 8192, 20480), 0u);
  EXPECT_EQ(Move(s, At(s, 40960), 81920, 24576), 0u);
  // Shrinking below the file system would need the file-system core.
  EXPECT_EQ(Move(s, At(s, 81920), 81920, 10000), kNotSupported);
  EXPECT_EQ(Info(s, At(s, 8192)).firstSector, 8192u);
  EXPECT_EQ(Info(s, At(s, 81920)).sectorCount, 24576u);
  EXPECT_EQ(testrig::Sha256(Image()), before);

  ASSERT_EQ(Apply(s), 0u);
  const std::vector<PartSpan> after = testrig::ListPartitions(Image());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].start, 8192u);
  EXPECT_EQ(after[0].sectors, 20480u);
  EXPECT_EQ(after[1].start, 81920u);
  EXPECT_EQ(after[1].sectors, 24576u);
  ExpectCleanTable();
  ExpectFatFiles(after[0]);
  ExpectExtFiles(after[1]);
  // The boot sector names the volume's new place.
  EXPECT_EQ(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(
                testrig::ReadRange(Image(), after[0].offset() + 0x1C, 4).data())),
            8192u);
}

// A partition grown without its file system keeps a volume its checker
// accepts where the partition now is.
TEST_F(PartitionActionsTest, GrowthLeavesAVolumeItsCheckerAccepts) {
  struct Case {
    const char* type;
    Fs fs;
    std::uint32_t sectors, grown;
    std::vector<std::string> formatArgs;
  };
  const Case cases[] = {
      {"7", Fs::kNtfs, 20480, 40960, {}},
      {"6", Fs::kFat16, 20480, 40960, {}},
      {"c", Fs::kFat32, 69632, 110592, {"-s", "1"}},
      {"83", Fs::kExt2, 20480, 40960, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    if (m_running) {
      StopEngine();
      m_running = false;
    }
    StartOver("label: dos\nstart=2048, size=" + std::to_string(c.sectors) + ", type=" + c.type + "\n");
    const PartSpan part = testrig::ListPartitions(Image()).at(0);
    ASSERT_TRUE(testrig::FormatPartition(Image(), part, c.fs, {"VOL", {}, c.formatArgs}));
    ReloadModel();
    const std::uint32_t s = OpenStep();
    const EngineError e = Move(s, At(s, 2048), 2048, c.grown);
    ASSERT_TRUE(e == 0 || e == kNotSupported) << e;
    if (e == 0) { ASSERT_EQ(Apply(s), 0u); }
    const PartSpan now = testrig::ListPartitions(Image()).at(0);
    EXPECT_EQ(now.sectors, e == 0 ? c.grown : c.sectors);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(Image(), now, c.fs, &report)) << report;
  }
}

TEST_F(PartitionActionsTest, CopiesIntoFreeSpaceAreCheckedAndEqual) {
  ZREQUIRE_TOOL("mtype");
  ZREQUIRE_TOOL("debugfs");
  StartOver("label: dos\nstart=2048, size=20480, type=6\nstart=22528, size=20480, type=83\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  FormatBoth(parts);
  ReloadModel();
  const std::string fatBytes = testrig::Sha256(Image(), parts[0].offset(), parts[0].bytes());
  const std::string extBytes = testrig::Sha256(Image(), parts[1].offset(), parts[1].bytes());
  const std::string before = testrig::Sha256(Image());

  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = Record(At(s, 2048));
  zbits::PutLE32(rec.data() + 120, At(s, 50000));
  EXPECT_EQ(stubAct(s, 88, rec.data(), 457), 0u);
  rec = Record(At(s, 22528));
  zbits::PutLE32(rec.data() + 120, At(s, 120000));
  EXPECT_EQ(stubAct(s, 88, rec.data(), 457), 0u);
  EXPECT_EQ(CountUsedChildPartitions(DiskOf(s)), 4u);
  EXPECT_EQ(testrig::Sha256(Image()), before);

  ASSERT_EQ(Apply(s), 0u);
  const std::vector<PartSpan> after = testrig::ListPartitions(Image());
  ASSERT_EQ(after.size(), 4u);
  ExpectCleanTable();
  EXPECT_EQ(after[2].sectors, parts[0].sectors);
  EXPECT_EQ(after[3].sectors, parts[1].sectors);
  EXPECT_EQ(after[2].type, "6");
  // The copy's boot sector names its own place.
  EXPECT_EQ(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(
                testrig::ReadRange(Image(), after[2].offset() + 0x1C, 4).data())),
            after[2].start);
  ExpectFatFiles(after[2]);
  ExpectExtFiles(after[3]);
  EXPECT_EQ(testrig::Sha256(Image(), parts[0].offset(), parts[0].bytes()), fatBytes);
  EXPECT_EQ(testrig::Sha256(Image(), parts[1].offset(), parts[1].bytes()), extBytes);
}

TEST_F(PartitionActionsTest, CopyModesAndTargets) {
  StartOver(kTwoPrimaries);
  const std::uint32_t free = At(0, 70000);
  ASSERT_TRUE(ResolvePartition(free)->IsFreeSpace());
  std::vector<std::uint8_t> rec = Record(free);
  rec[4] = 0x08;  // mode 8: a free-space source succeeds without effect
  EXPECT_EQ(stubAct(0, 88, rec.data(), 457), 0u);
  rec[4] = 0x00;
  EXPECT_EQ(stubAct(0, 88, rec.data(), 457), 65556u);
  // A target that is no free space, and one too small for the source.
  rec = Record(At(0, 2048));
  zbits::PutLE32(rec.data() + 120, At(0, 22528));
  EXPECT_EQ(stubAct(0, 88, rec.data(), 457), 65556u);
  rec = Record(At(0, 22528));
  zbits::PutLE32(rec.data() + 120, free);
  rec[4] = 0x02;  // a size of its own, larger than the free space
  zbits::PutLE32(rec.data() + 20, 100000);
  EXPECT_EQ(stubAct(0, 88, rec.data(), 457), 65539u);
  EXPECT_EQ(CountUsedChildPartitions(DiskOf(0)), 2u);
  // The second form takes a longer record and copies the same way.
  std::vector<std::uint8_t> longer(462, 0);
  zbits::PutLE32(longer.data() + 453, At(0, 2048));
  zbits::PutLE32(longer.data() + 120, free);
  EXPECT_EQ(stubAct(0, 121, longer.data(), 461), 69642u);  // the entry refuses it first
  EXPECT_EQ(stubAct(0, 121, longer.data(), 462), 0u);
  EXPECT_EQ(CountUsedChildPartitions(DiskOf(0)), 3u);
}

TEST_F(PartitionActionsTest, LabelsOfExtAndFatVolumes) {
  ZREQUIRE_TOOL("dumpe2fs");
  ZREQUIRE_TOOL("fatlabel");
  StartOver(kFatExtAndRaw);
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  FormatBoth(parts);
  ReloadModel();
  const std::string before = testrig::Sha256(Image());
  const std::uint32_t s = OpenStep();
  auto label = [&](std::uint32_t partition, const std::string& text, std::uint32_t total = 200) {
    std::vector<std::uint8_t> rec(200, 0);
    zbits::PutLE32(rec.data(), total);
    zbits::PutLE32(rec.data() + 4, partition);
    std::memcpy(rec.data() + 168, text.data(), text.size());
    return stubAct(s, 265, rec.data(), 200);
  };
  EXPECT_EQ(label(At(s, 22528), "new-label"), 0u);
  EXPECT_EQ(label(At(s, 2048), "Fresh Vol"), 0u);
  char text[17] = {};
  ResolvePartition(At(s, 22528))->GetLabel(text, sizeof text);
  EXPECT_STREQ(text, "new-label");
  ResolvePartition(At(s, 2048))->GetLabel(text, sizeof text);
  EXPECT_STREQ(text, "FRESH VOL");
  EXPECT_EQ(testrig::Sha256(Image()), before);
  // Labels longer than the volume holds are refused, not cut; so are
  // characters a FAT label cannot hold and a length word beyond the record.
  EXPECT_EQ(label(At(s, 22528), "a-label-of-twenty-c"), 69642u);
  EXPECT_EQ(label(At(s, 2048), "TWELVE CHARS"), 69642u);
  EXPECT_EQ(label(At(s, 2048), "A*B"), 69642u);
  EXPECT_EQ(label(At(s, 22528), "x", 201), 69642u);
  EXPECT_EQ(label(At(s, 43008), "RAW"), 65555u);  // no file system

  ASSERT_EQ(Apply(s), 0u);
  const std::string volume = m_dir.File("ext.vol");
  testrig::ExtractPartition(Image(), parts[1], volume);
  const auto r = testrig::RunTool({"dumpe2fs", "-h", volume});
  EXPECT_NE(r.out.find("Filesystem volume name:   new-label"), std::string::npos) << r.out;
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, Fs::kExt2, &report)) << report;
  const std::string fat = m_dir.File("fat.vol");
  testrig::ExtractPartition(Image(), parts[0], fat);
  EXPECT_EQ(testrig::RunTool({"fatlabel", fat}).out, "FRESH VOL\n");
  EXPECT_TRUE(testrig::CheckFs(fat, Fs::kFat16, &report)) << report;
  ExpectFatFiles(parts[0]);
}

TEST_F(PartitionActionsTest, SerialNumbersOfFatAndNtfsVolumes) {
  ZREQUIRE_TOOL("mkntfs");
  StartOver(kFatExtAndRaw);
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  FormatBoth(parts);
  ASSERT_TRUE(testrig::FormatPartition(Image(), parts[2], Fs::kNtfs, {"NTFSVOL", {}, {}}));
  ReloadModel();
  const std::string before = testrig::Sha256(Image());
  const std::uint32_t s = OpenStep();
  const std::uint8_t serial[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  for (std::uint32_t sector : {2048u, 43008u}) {
    PartitionInfo info{};
    info.size = sizeof info;
    info.partition = At(s, sector);
    std::memcpy(info.volumeSerial, serial, 8);
    EXPECT_EQ(stubAct(s, 113, &info, sizeof info), 0u) << sector;
  }
  PartitionInfo ext{};
  ext.size = sizeof ext;
  ext.partition = At(s, 22528);
  EXPECT_EQ(stubAct(s, 113, &ext, sizeof ext), 65555u);
  EXPECT_EQ(std::memcmp(Info(s, At(s, 2048)).volumeSerial, serial, 4), 0);
  EXPECT_EQ(testrig::Sha256(Image()), before);

  ASSERT_EQ(Apply(s), 0u);
  EXPECT_EQ(testrig::ReadRange(Image(), parts[0].offset() + 39, 4), std::string("\x11\x22\x33\x44"));
  EXPECT_EQ(testrig::ReadRange(Image(), parts[2].offset() + 72, 8), std::string(reinterpret_cast<const char*>(serial), 8));
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(Image(), parts[0], Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(Image(), parts[2], Fs::kNtfs, &report)) << report;
}

TEST_F(PartitionActionsTest, LogicalsAreDeletedAndConvertedThroughTheChain) {
  ZREQUIRE_TOOL("sfdisk");
  StartOver("label: dos\nstart=2048, size=61440, type=5\nstart=4096, size=10240, type=83\n"
            "start=16384, size=20480, type=83\nstart=63488, size=20480, type=83\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_EQ(parts.size(), 4u);  // extended, primary, then the two logicals
  for (const PartSpan& p : parts)
    if (p.type == "83") testrig::WriteRange(Image(), p.offset() + 4096, std::string(4096, char('a' + p.start % 7)));
  std::map<std::uint64_t, std::string> bytes;
  for (const PartSpan& p : parts) bytes[p.start] = testrig::Sha256(Image(), p.offset(), p.bytes());

  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = Record(At(s, 4096));
  EXPECT_EQ(stubAct(s, 81, rec.data(), 457), 0u);  // the first logical
  rec = Record(At(s, 63488));
  EXPECT_EQ(stubAct(s, 112, rec.data(), 457), 0u);  // the primary behind the extended joins it
  EXPECT_FALSE(ResolvePartition(At(s, 63488))->IsPrimary());
  ASSERT_EQ(Apply(s), 0u);

  const std::vector<PartSpan> after = testrig::ListPartitions(Image());
  ExpectCleanTable();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].start, 16384u);
  EXPECT_EQ(after[2].start, 63488u);
  for (const PartSpan& p : {after[1], after[2]})
    EXPECT_EQ(testrig::Sha256(Image(), p.offset(), p.bytes()), bytes[p.start]) << p.start;
}

TEST_F(PartitionActionsTest, LastLogicalBecomesPrimary) {
  StartOver("label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=61440, type=5\n"
            "start=24576, size=20480, type=83\n");
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = Record(At(s, 24576));
  EXPECT_EQ(stubAct(s, 111, rec.data(), 457), 0u);
  EXPECT_TRUE(ResolvePartition(At(s, 24576))->IsPrimary());
  EXPECT_EQ(stubAct(s, 111, rec.data(), 457), 0u);  // already primary
  ASSERT_EQ(Apply(s), 0u);
  ExpectCleanTable();
  const std::vector<PartSpan> after = testrig::ListPartitions(Image());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].start, 24576u);
}

TEST_F(PartitionActionsTest, DeletedFatVolumeIsFoundInFreeSpace) {
  StartOver(kFatExtAndRaw);
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_TRUE(testrig::FormatPartition(Image(), parts[0], Fs::kFat16, {"LOST", kFatFiles, {}}));
  // The table forgets the partition; its volume stays where it was.
  ASSERT_TRUE(testrig::Sfdisk(Image(), "label: dos\nstart=43008, size=20480, type=83\n"));
  ReloadModel();
  std::vector<std::uint8_t> search(1793, 0);
  zbits::PutLE32(search.data() + 4, 43007);  // the scan's last sector
  zbits::PutLE32(search.data() + 8, At(0, 4000));
  zbits::PutLE32(search.data() + 12, 1);  // every sector
  zbits::PutLE32(search.data() + 16, 2);  // FAT only
  ASSERT_EQ(stubAct(0, 116, search.data(), 1793), 0u);
  PartitionRecord found{};
  ASSERT_TRUE(LoadRecord(found, search.data(), search.size(), 24));
  EXPECT_EQ(found.firstSector.Get(), 2048u);
  // A partition is no free space to search.
  zbits::PutLE32(search.data() + 8, At(0, 43008));
  EXPECT_NE(stubAct(0, 116, search.data(), 1793), 0u);
}

TEST_F(PartitionActionsTest, ExtendedPartitionIsCopiedWithItsLogicals) {
  ZREQUIRE_TOOL("mtype");
  ZREQUIRE_TOOL("debugfs");
  StartOver("label: dos\nstart=2048, size=81920, type=5\nstart=4096, size=20480, type=6\n"
            "start=26624, size=20480, type=83\n",
            "label: dos\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_EQ(parts.size(), 3u);
  FormatBoth({parts[1], parts[2]});
  ReloadModel();
  const std::string source = testrig::Sha256(Image());
  const std::string target = testrig::Sha256(m_images[1]);

  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = Record(At(s, 2048));
  zbits::PutLE32(rec.data() + 120, At(s, 10000, 1));
  EXPECT_EQ(stubAct(s, 88, rec.data(), 457), 0u);
  ASSERT_NE(DiskOf(s, 1)->GetExtendedPartition(), nullptr);
  EXPECT_EQ(CountUsedChildPartitions(DiskOf(s, 1)->GetExtendedPartition()), 2u);
  // A second extended partition on the same disk is refused.
  rec = Record(At(s, 2048));
  zbits::PutLE32(rec.data() + 120, At(s, 100000));
  EXPECT_EQ(stubAct(s, 88, rec.data(), 457), 65546u);
  EXPECT_EQ(testrig::Sha256(m_images[1]), target);

  ASSERT_EQ(Apply(s), 0u);
  const std::vector<PartSpan> copied = testrig::ListPartitions(m_images[1]);
  ASSERT_EQ(copied.size(), 3u);
  ExpectCleanTable(1);
  EXPECT_EQ(copied[1].sectors, parts[1].sectors);
  EXPECT_EQ(copied[2].sectors, parts[2].sectors);
  ExpectFatFiles(copied[1], 1);
  ExpectExtFiles(copied[2], 1);
  EXPECT_EQ(testrig::Sha256(Image()), source);  // the source disk is untouched
}

TEST_F(PartitionActionsTest, CopyIntoAnExtendedPartitionMakesALogical) {
  ZREQUIRE_TOOL("mtype");
  StartOver("label: dos\nstart=2048, size=20480, type=6\nstart=22528, size=81920, type=5\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_TRUE(testrig::FormatPartition(Image(), parts[0], Fs::kFat16, {"FATVOL", kFatFiles, {}}));
  ReloadModel();
  const std::uint32_t s = OpenStep();
  CPartitionBase* inside = DiskOf(s)->GetPartitionAtSector(40000);
  ASSERT_TRUE(inside && inside->IsFreeSpace());
  std::vector<std::uint8_t> rec = Record(At(s, 2048));
  zbits::PutLE32(rec.data() + 120, inside->GetHandle());
  EXPECT_EQ(stubAct(s, 88, rec.data(), 457), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const std::vector<PartSpan> after = testrig::ListPartitions(Image());
  ASSERT_EQ(after.size(), 3u);
  ExpectCleanTable();
  EXPECT_GT(after[2].start, after[1].start);  // inside the extended partition
  EXPECT_EQ(after[2].sectors, parts[0].sectors);
  ExpectFatFiles(after[2]);
}

TEST_F(PartitionActionsTest, Fat32LabelAndSerial) {
  ZREQUIRE_TOOL("fatlabel");
  StartOver("label: dos\nstart=2048, size=120000, type=c\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_TRUE(testrig::FormatPartition(Image(), parts[0], Fs::kFat32, {"OLD32", kFatFiles, {"-s", "1"}}));
  ReloadModel();
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec(200, 0);
  zbits::PutLE32(rec.data(), 200);
  zbits::PutLE32(rec.data() + 4, At(s, 2048));
  std::memcpy(rec.data() + 168, "big32", 5);
  EXPECT_EQ(stubAct(s, 265, rec.data(), 200), 0u);
  PartitionInfo info{};
  info.size = sizeof info;
  info.partition = At(s, 2048);
  const std::uint8_t serial[8] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(info.volumeSerial, serial, 8);
  EXPECT_EQ(stubAct(s, 113, &info, sizeof info), 0u);
  ASSERT_EQ(Apply(s), 0u);
  const std::string fat = m_dir.File("fat.vol");
  testrig::ExtractPartition(Image(), parts[0], fat);
  EXPECT_EQ(testrig::RunTool({"fatlabel", fat}).out, "BIG32\n");
  EXPECT_EQ(testrig::ReadRange(fat, 67, 4), std::string("\xDE\xAD\xBE\xEF"));
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(fat, Fs::kFat32, &report)) << report;
  ExpectOnlyFiles(Image(), parts[0].offset(), Fs::kFat32, kFatFiles);
}

TEST_F(PartitionActionsTest, OperationsWaitingForARestartFindTheirPartitionsById) {
  ZREQUIRE_TOOL("debugfs");
  StartOver("label: dos\nstart=2048, size=20480, type=83\nstart=40960, size=20480, type=83\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_TRUE(testrig::FormatPartition(Image(), parts[1], Fs::kExt2, {"extvol", kExtFiles, {}}));
  ReloadModel();
  const std::uint32_t s = OpenStep();
  EXPECT_EQ(Move(s, At(s, 40960), 81920, 20480), 0u);
  std::vector<std::uint8_t> rec = Record(At(s, 2048));
  rec[2] = 0x01;
  EXPECT_EQ(stubAct(s, 82, rec.data(), 457), 0u);
  std::vector<std::uint8_t> label(200, 0);
  zbits::PutLE32(label.data(), 200);
  zbits::PutLE32(label.data() + 4, At(s, 81920));
  std::memcpy(label.data() + 168, "after", 5);
  EXPECT_EQ(stubAct(s, 265, label.data(), 200), 0u);
  std::uint8_t apply[4] = {};
  EXPECT_EQ(stubAct(s, 298, apply, 4), 69643u);
  EXPECT_EQ(testrig::ListPartitions(Image())[1].start, 40960u);  // nothing carried out yet

  EXPECT_EQ(Restart(1), 0u);
  const std::vector<PartSpan> after = testrig::ListPartitions(Image());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].start, 81920u);
  EXPECT_NE(testrig::SfdiskDump(Image()).find("bootable"), std::string::npos);
  ExpectCleanTable();
  ExpectExtFiles(after[1]);
  const std::string volume = m_dir.File("ext.vol");
  testrig::ExtractPartition(Image(), after[1], volume);
  EXPECT_NE(testrig::RunTool({"dumpe2fs", "-h", volume}).out.find("Filesystem volume name:   after"),
            std::string::npos);
}

TEST_F(PartitionActionsTest, FlagsLeaveAGptTableAsItWas) {
  ZREQUIRE_TOOL("sgdisk");
  StartOver("label: gpt\nstart=2048, size=20480, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n");
  const std::string before = testrig::SfdiskDump(Image());
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec = Record(At(s, 2048));
  rec[2] = 0x03;
  // A GPT entry has neither flag: refused, not answered done.
  EXPECT_EQ(stubAct(s, 82, rec.data(), 457), 73730u);
  ASSERT_EQ(Apply(s), 0u);
  EXPECT_EQ(testrig::SfdiskDump(Image()), before);
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(Image(), &report)) << report;
}

TEST_F(PartitionActionsTest, AFailedCopyLeavesTheTableAsItWas) {
  StartOver("label: dos\nstart=2048, size=20480, type=6\n");
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  ASSERT_TRUE(testrig::FormatPartition(Image(), parts[0], Fs::kFat16, {"FATVOL", kFatFiles, {}}));
  StopEngine();
  m_running = false;

  // The same disk in memory, behind a device that fails a write of the data.
  const std::string bytes = testrig::ReadFile(Image());
  auto memory = std::make_shared<bio::CMemoryDisk>(bytes.size() / 512);
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    const char* block = bytes.data() + at;
    if (std::any_of(block, block + 65536, [](char c) { return c != 0; })) memory->Poke(at, block, 65536);
  }
  auto faulty = std::make_shared<bio::CFaultyDisk>(memory);
  bio::CTestDiskSource source;
  source.Add("mem:0", faulty);
  {
    bio::CScopedDiskSource scope(&source);
    ASSERT_EQ(InitEngine(0), 0u);
    std::uint8_t mode[4] = {2, 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
    const std::uint32_t s = OpenStep();
    std::vector<std::uint8_t> rec = Record(At(s, 2048));
    zbits::PutLE32(rec.data() + 120, At(s, 60000));
    ASSERT_EQ(stubAct(s, 88, rec.data(), 457), 0u);
    faulty->FailWriteAt(faulty->writes() + 3);
    EXPECT_NE(Apply(s), 0u);
    // The table never named the half copy, and the model follows the disk.
    std::uint8_t sector0[512];
    memory->Peek(0, sector0, sizeof sector0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector0), 512), bytes.substr(0, 512));
    EXPECT_EQ(CountUsedChildPartitions(DiskOf(0)), 1u);
    StopEngine();
  }
}

namespace {
// Turns the model's partition at `first` into the hidden backup partition
// (type id 0xBC), as the step finds one on a disk.
void MakeSpecial(CHardDisk* disk, std::uint32_t first) {
  CPartitionBase* plain = disk->GetPartitionByStart(first);
  ASSERT_NE(plain, nullptr);
  PartitionEntry entry = plain->Entry();
  entry.typeId = 0xBC;
  ASSERT_EQ(disk->DeletePartition(plain, 0), 0u);
  auto* special = new CPartition();
  ASSERT_EQ(special->InitFromEntry(disk, &entry), 0u);
  ASSERT_EQ(disk->InsertPartition(special), 0u);
  ASSERT_TRUE(special->IsVorlane());
}
}  // namespace

TEST_F(PartitionActionsTest, HiddenBackupPartitionIsDeletedAndItsNeighbourMayGrow) {
  StartOver(kFatExtAndRaw);
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  const std::string neighbour = testrig::Sha256(Image(), parts[1].offset(), parts[1].bytes());
  MakeSpecial(DiskOf(0), 43008);
  ASSERT_NE(ResolveStep(0)->GetVorlanePartition(), nullptr);

  // A zero word: only the deletion, in the model.
  std::uint8_t word[4] = {};
  EXPECT_EQ(stubAct(0, 334, word, 4), 0u);
  EXPECT_EQ(ResolveStep(0)->GetVorlanePartition(), nullptr);
  EXPECT_EQ(DiskOf(0)->GetPartitionByStart(22528)->GetSectorCount(), 20480u);
  EXPECT_EQ(testrig::ListPartitions(Image()).size(), 3u);  // nothing written yet
  EXPECT_EQ(stubAct(0, 334, word, 4), 0u);                 // none left: no effect

  // Carried out, with the growth of the partition before it.
  ReloadModel();
  MakeSpecial(DiskOf(0), 43008);
  word[0] = 1;
  engine::EnterRealMode();
  EXPECT_EQ(stubAct(0, 334, word, 4), 0u);
  engine::LeaveRealMode();
  const std::vector<PartSpan> after = testrig::ListPartitions(Image());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].start, 22528u);
  EXPECT_EQ(after[1].sectors, 40960u);
  ExpectCleanTable();
  EXPECT_EQ(testrig::Sha256(Image(), parts[1].offset(), parts[1].bytes()), neighbour);

  // Without the growth the deletion still reaches the table.
  ReloadModel();
  MakeSpecial(DiskOf(0), 22528);
  word[0] = 0;
  engine::EnterRealMode();
  EXPECT_EQ(stubAct(0, 334, word, 4), 0u);
  engine::LeaveRealMode();
  ASSERT_EQ(testrig::ListPartitions(Image()).size(), 1u);
  ExpectCleanTable();
}

TEST_F(PartitionActionsTest, ParametersOfAFormattedPartition) {
  StartOver(kFatExtAndRaw);
  const std::vector<PartSpan> parts = testrig::ListPartitions(Image());
  FormatBoth(parts);
  ReloadModel();
  std::vector<std::uint8_t> rec = Record(At(0, 2048));
  ASSERT_EQ(stubAct(0, 83, rec.data(), 457), 0u);
  PartitionRecord r{};
  ASSERT_TRUE(LoadRecord(r, rec.data(), rec.size()));
  EXPECT_EQ(r.fsKind, kFsFat16);
  EXPECT_EQ(std::string(r.label, 6), "FATVOL");
  EXPECT_EQ(r.sectorCount.Get(), 20480u);
  EXPECT_NE(r.sectorsPerCluster, 0);
  // Default format and conversion parameters come from the file-system core.
  rec = Record(At(0, 2048));
  EXPECT_EQ(stubAct(0, 96, rec.data(), 457), kNotSupported);
  EXPECT_EQ(stubAct(0, 97, rec.data(), 457), kNotSupported);
  EXPECT_EQ(ResolveStep(0)->QueueLength(), 0u);  // none of them is queued
}
