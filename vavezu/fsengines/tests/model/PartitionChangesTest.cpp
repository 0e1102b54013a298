// Moves with resizes, conversions and serial numbers through the engine's
// entry point on the disk with NTFS, FAT32 and ext3 volumes, with the
// file-system core connected, applied at once or at the restart after a
// reboot; the real tools judge the results.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelLayout.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionInfo.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

using namespace modeljobs;

namespace {

constexpr std::uint32_t kMiB = kSectorsPerMiB;

class PartitionChangesTest : public CoreEngineTest {
 protected:
  void StartOnDisk() {
    m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
    ASSERT_FALSE(m_image.empty());
    StartOnImages({m_image});
  }

  // convertFs (105): the partition's record with the new kind.
  EngineError Convert(std::uint32_t step, std::uint32_t handle, std::uint8_t kind) {
    std::vector<std::uint8_t> rec(457, 0);
    rec[53] = kind;
    zbits::PutLE32(&rec[453], handle);
    return stubAct(step, 105, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // setPartitionSerial (113).
  EngineError Serial(std::uint32_t step, std::uint32_t handle, std::uint64_t serial) {
    std::vector<std::uint8_t> rec(1312, 0);
    zbits::PutLE32(&rec[4], handle);
    zbits::PutLE64(&rec[1009], serial);
    return stubAct(step, 113, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // convertPartition (521): the new kind and the cluster value (0: the
  // engine's choice).
  EngineError ConvertTo(std::uint32_t step, std::uint32_t handle, std::uint8_t kind, std::uint8_t cluster) {
    std::vector<std::uint8_t> rec(182, 0);
    zbits::PutLE32(&rec[0], handle);
    rec[169] = kind;
    rec[170] = cluster;
    return stubAct(step, 521, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  // undeletePartition (114): a partition from first to last in the free space.
  EngineError Undelete(std::uint32_t step, const CPartitionBase* free, std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint8_t> rec(168, 0);
    zbits::PutLE32(&rec[0], first);
    zbits::PutLE32(&rec[4], last);
    zbits::PutLE32(&rec[164], free->GetHandle());
    return stubAct(step, 114, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  CHardDisk* DiskOf(std::uint32_t step) { return ResolveStep(step)->GetPc()->FindDiskByIndex(0); }

  std::string m_image;
};

// A 256 MiB disk whose partition `entry` at `start` holds a volume with
// files and is then deleted from the table: the free space it leaves is
// larger on both sides.
constexpr std::uint32_t kDeletedStart = 80 * kMiB, kDeletedSectors = 32 * kMiB;
const char* const kPrimariesAround =
    "label: dos\n"
    "start=2048, size=32M, type=83\n"
    "start=80M, size=32M, type=83\n"
    "start=160M, size=32M, type=83\n";
const char* const kLogicalsAround =
    "label: dos\n"
    "start=2048, size=32M, type=83\n"
    "start=40M, type=5\n"
    "start=41M, size=16M, type=83\n"
    "start=80M, size=32M, type=83\n"
    "start=160M, size=16M, type=83\n";

const std::map<std::string, std::string> kLostFiles = {{"README.TXT", "found again\n"},
                                                      {"DATA/BLOB.BIN", std::string(300000, '\x6b')}};

bool MakeDeletedPartition(const std::string& image, const char* layout, std::uint32_t entry, Fs fs) {
  testrig::MakeImage(image, 256ull * testrig::kMiB);
  if (!testrig::Sfdisk(image, layout)) return false;
  const PartSpan lost{kDeletedStart, kDeletedSectors, ""};
  if (!testrig::FormatPartition(image, lost, fs, {"LOST", kLostFiles})) return false;
  return testrig::RunTool({"sfdisk", "--no-reread", "--no-tell-kernel", "--delete", image, std::to_string(entry)}).ok();
}

const PartSpan* FindSpan(const std::vector<PartSpan>& spans, std::uint64_t start) {
  for (const PartSpan& s : spans)
    if (s.start == start) return &s;
  return nullptr;
}

// Applied at once, or left for the reboot.
class PartitionChangesByApplyTest : public PartitionChangesTest, public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(PartitionChangesByApplyTest, MovedResizedAndConvertedVolumesKeepEveryFile) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  StartOnDisk();
  const std::uint32_t step = OpenStep();
  const std::uint32_t p[3] = {Partition(step, 1), Partition(step, 2), Partition(step, 3)};
  // NTFS shrinks by 32 MiB; FAT32 takes 16 MiB of that space in front of
  // it and becomes FAT16; ext3 moves 8 MiB to the right.
  ASSERT_EQ(MoveResizeObject(step, p[0], kVolumes[0].first, kVolumes[0].sectors - 32 * kMiB), 0u);
  ASSERT_EQ(MoveResizeObject(step, p[1], kVolumes[1].first - 16 * kMiB, kVolumes[1].sectors + 16 * kMiB), 0u);
  ASSERT_EQ(Convert(step, p[1], 0), 0u);
  ASSERT_EQ(MoveResizeObject(step, p[2], kVolumes[2].first + 8 * kMiB, kVolumes[2].sectors), 0u);
  ASSERT_EQ(Serial(step, p[0], 0x0102030405060708ull), 0u);
  ASSERT_EQ(Serial(step, p[1], 0x12345678u), 0u);
  // What the core does not convert, or not at this size, is refused while
  // planned.
  EXPECT_EQ(Convert(step, p[0], 1), 65557u);  // NTFS to FAT12: too many clusters
  EXPECT_EQ(Convert(step, p[2], 4), 65683u);  // ext3 to NTFS
  ASSERT_EQ(ApplyOrRestart(step, GetParam()), 0u);

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].sectors, kVolumes[0].sectors - 32 * kMiB);
  EXPECT_EQ(now[1].start, kVolumes[1].first - 16 * kMiB);
  EXPECT_EQ(now[1].sectors, kVolumes[1].sectors + 16 * kMiB);
  EXPECT_EQ(now[2].start, kVolumes[2].first + 8 * kMiB);
  const Fs fs[3] = {Fs::kNtfs, Fs::kFat16, Fs::kExt3};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    const std::string name = "v" + std::to_string(i);
    ExpectSoundVolume(m_image, now[i], fs[i], m_dir, name);
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(VolumeFiles(i), kVolumes[i].fs),
                                          Files(m_image, now[i], fs[i], m_dir, name)),
              "");
  }
  auto id = Blkid(m_image, now[1]);
  EXPECT_EQ(id["VERSION"], "FAT16");
  EXPECT_EQ(id["UUID"], "1234-5678");
  EXPECT_EQ(now[1].type, "6");
  id = Blkid(m_image, now[0]);
  EXPECT_EQ(id["UUID"], "0102030405060708");
}

INSTANTIATE_TEST_SUITE_P(Changes, PartitionChangesByApplyTest, ::testing::Bool(), ApplyName);

// HPFS has no checker on this system: blkid judges what the engine writes,
// and the engine's own check runs in the step after the move.
TEST_P(PartitionChangesByApplyTest, HpfsIsFormattedRelabelledCheckedAndMoved) {
  ZREQUIRE_TOOL("blkid");
  StartOnDisk();
  std::uint32_t step = OpenStep();
  ASSERT_EQ(Format(step, 3, 3, "NEW_HPFS"), 0u);
  ASSERT_EQ(ApplyOrRestart(step, GetParam()), 0u);
  std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 3u);
  auto id = Blkid(m_image, now[2]);
  EXPECT_EQ(id["TYPE"], "hpfs");
  EXPECT_EQ(id["LABEL"], "NEW_HPFS");
  EXPECT_EQ(now[2].type, "7");
  const std::string serial = id["UUID"];
  EXPECT_FALSE(serial.empty());

  step = OpenStep();
  const std::uint32_t p = Partition(step, 3);
  // HPFS keeps its size: its partition may not shrink below it.
  const std::string before = testrig::Sha256(m_image);
  EXPECT_EQ(MoveResizeObject(step, p, kVolumes[2].first, kVolumes[2].sectors - 8 * kMiB), 65683u);
  ASSERT_EQ(Label(step, 3, "MOVED"), 0u);
  // The engine changes serial numbers of FAT and NTFS boot sectors only.
  EXPECT_EQ(Serial(step, p, 0x0A0B0C0Du), 65555u);
  ASSERT_EQ(Check(step, 3), 0u);
  ASSERT_EQ(MoveResizeObject(step, p, kVolumes[2].first + 16 * kMiB, kVolumes[2].sectors), 0u);
  EXPECT_EQ(testrig::Sha256(m_image), before);  // the plan writes nothing
  ASSERT_EQ(ApplyOrRestart(step, GetParam()), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2].start, kVolumes[2].first + 16 * kMiB);
  EXPECT_EQ(now[2].sectors, kVolumes[2].sectors);
  id = Blkid(m_image, now[2]);
  EXPECT_EQ(id["TYPE"], "hpfs");
  EXPECT_EQ(id["LABEL"], "MOVED");
  EXPECT_EQ(id["UUID"], serial);

  // The engine's check of the moved volume, in a step of its own (the
  // free space the move left in front of it is the disk's third object).
  step = OpenStep();
  ASSERT_EQ(ResolvePartition(Partition(step, 4))->GetFsKind(), kFsHpfs);
  ASSERT_EQ(Check(step, 4), 0u);
  ASSERT_EQ(Apply(step), 0u);
}

TEST_F(PartitionChangesTest, BootRecordCorrectionRewritesTheBootSectorsAndTheirBackups) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
  ASSERT_FALSE(m_image.empty());
  // Geometry and hidden sectors that name another place, in the boot
  // sectors and their backups (FAT32's sector 6, NTFS's behind the volume).
  const std::uint64_t backups[2] = {kVolumes[0].first + kVolumes[0].sectors - 1ull, kVolumes[1].first + 6ull};
  for (int i = 0; i < 2; ++i)
    for (std::uint64_t s : {std::uint64_t{kVolumes[i].first}, backups[i]}) {
      std::string bs = testrig::ReadRange(m_image, s * 512, 512);
      bs[24] = 1, bs[25] = 0, bs[26] = 1, bs[27] = 0;
      bs[28] = 0x44, bs[29] = 0x33, bs[30] = 0x22, bs[31] = 0x11;
      testrig::WriteRange(m_image, s * 512, bs);
    }
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  for (std::uint32_t n : {1u, 2u}) {
    std::vector<std::uint8_t> rec(1312, 0);
    zbits::PutLE32(&rec[4], Partition(step, n));
    ASSERT_EQ(stubAct(step, 523, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u) << n;
  }
  // ext3 keeps no such boot sector.
  std::vector<std::uint8_t> rec(1312, 0);
  zbits::PutLE32(&rec[4], Partition(step, 3));
  EXPECT_EQ(stubAct(step, 523, rec.data(), static_cast<std::uint32_t>(rec.size())), 65555u);
  ASSERT_EQ(Apply(step), 0u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    for (std::uint64_t s : {std::uint64_t{kVolumes[i].first}, backups[i]}) {
      const std::string bs = testrig::ReadRange(m_image, s * 512, 512);
      EXPECT_EQ(zbits::GetLE32(bs.data() + 28), kVolumes[i].first) << "sector " << s;
      EXPECT_GT(zbits::GetLE16(bs.data() + 26), 1u) << "sector " << s;
    }
    const std::vector<PartSpan> parts = testrig::ListPartitions(m_image);
    ExpectSoundVolume(m_image, parts[i], kVolumes[i].fs, m_dir, "v" + std::to_string(i));
  }
}

TEST_F(PartitionChangesTest, NtfsVersionIsSetThroughTheEngineAndOnlyForNtfs) {
  ZREQUIRE_TOOL("ntfsinfo");
  StartOnDisk();
  const std::uint32_t step = OpenStep();
  auto setVersion = [&](std::uint32_t n, std::uint16_t version) {
    std::vector<std::uint8_t> rec(sizeof(PartitionInfo), 0);
    zbits::PutLE32(&rec[offsetof(PartitionInfo, partition)], Partition(step, n));
    zbits::PutLE16(&rec[offsetof(PartitionInfo, bootCodeState)], version);
    return stubAct(step, 525, rec.data(), static_cast<std::uint32_t>(rec.size()));
  };
  EXPECT_EQ(setVersion(2, 0x0300), 69642u);  // FAT32
  ASSERT_EQ(setVersion(1, 0x0300), 0u);
  EXPECT_EQ(ResolvePartition(Partition(step, 1))->GetNtfsVersion(), 0x0300);
  ASSERT_EQ(Apply(step), 0u);
  const PartSpan p = testrig::ListPartitions(m_image)[0];
  const std::string volume = m_dir.File("version.vol");
  testrig::ExtractPartition(m_image, p, volume);
  const auto r = testrig::RunTool({"ntfsinfo", "-f", "-m", volume});
  EXPECT_NE(r.out.find("Volume Version: 3.0"), std::string::npos) << r.out;
  ExpectSoundVolume(m_image, p, Fs::kNtfs, m_dir, "version");
}

TEST_F(PartitionChangesTest, ResizeToleranceAndUsedSpaceRules) {
  StartOnDisk();
  const std::uint32_t step = OpenStep();
  auto* p = static_cast<CPartition*>(ResolvePartition(Partition(step, 2)));
  ASSERT_NE(p, nullptr);
  const std::uint32_t size = p->GetSectorCount();
  const std::uint32_t cylinder = p->GetSectorsPerCylinder();
  const std::uint32_t used = p->GetUsedSectors();
  ASSERT_GT(cylinder, 1u);
  // (The volume uses less than a cylinder: a shortfall of a whole one cannot
  // be asked for here; the move's own refusal below the used space is
  // tested with the moves.)
  ASSERT_GT(used, cylinder / 2);
  ASSERT_LT(used, cylinder);
  // Less than a cylinder with the tolerance: nothing changes.
  EXPECT_EQ(p->Resize(size - cylinder / 2, false, false, true), 0u);
  EXPECT_EQ(p->GetSectorCount(), size);
  // Less than a cylinder below it: the used size.
  EXPECT_EQ(p->Resize(used - cylinder / 2, false, false, false), 0u);
  EXPECT_EQ(p->GetSectorCount(), used);
}

TEST_F(PartitionChangesTest, ServicePartitionsAskBeforeAFormat) {
  m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
  ASSERT_FALSE(m_image.empty());
  ASSERT_TRUE(testrig::RunTool({"sfdisk", "--part-type", m_image, "2", "12"}).ok());
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  static std::uint32_t s_asked;
  s_asked = 0;
  SetCritAnsHook(+[](std::uint32_t question, std::uint32_t extra) -> std::uint32_t {
    if (question == 273) s_asked = extra;
    return question == 273 ? 0 : 1;
  });
  std::vector<std::uint8_t> rec(457, 0);
  rec[53] = 2;
  rec[40] = 1;
  zbits::PutLE32(&rec[453], Partition(step, 2));
  EXPECT_EQ(stubAct(step, 84, rec.data(), static_cast<std::uint32_t>(rec.size())), 65681u);
  SetCritAnsHook(nullptr);
  EXPECT_EQ(s_asked, 0xD8000040u);
}

TEST_F(PartitionChangesTest, HiddenBackupPartitionTakesItsTypeAndKeepsTheVolume) {
  ZREQUIRE_TOOL("fsck.fat");
  StartOnDisk();
  const std::uint32_t step = OpenStep();
  auto* fat = static_cast<CPartition*>(ResolvePartition(Partition(step, 2)));
  ASSERT_NE(fat, nullptr);
  EnterRealMode();
  const EngineError made = fat->CreateVorlane();
  LeaveRealMode();
  ASSERT_EQ(made, 0u);
  EXPECT_TRUE(fat->IsVorlane());
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  EXPECT_EQ(now[1].type, "bc");
  ExpectSoundVolume(m_image, now[1], Fs::kFat32, m_dir, "backup");
}

TEST_F(PartitionChangesTest, UndeletedPartitionTakesTheTypeAndSizeOfTheVolumeItFinds) {
  ZREQUIRE_TOOL("mkntfs");
  ZREQUIRE_TOOL("ntfsfix");
  m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
  ASSERT_FALSE(m_image.empty());
  // An NTFS volume left in the free space behind the last partition.
  const PartSpan lost{kVolumes[2].first + kVolumes[2].sectors, 16 * kMiB, "7"};
  ASSERT_TRUE(testrig::FormatPartition(m_image, lost, Fs::kNtfs, {"LOST"}));
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  CPartitionBase* free = ResolvePartition(Partition(step, 3))->GetNextPartition();
  ASSERT_TRUE(free && free->IsFreeSpace());
  ASSERT_EQ(free->GetFirstSector(), lost.start);
  // The request reaches to the free space's end, past the volume.
  ASSERT_GT(free->GetLastSector(), lost.start + lost.sectors);
  ASSERT_EQ(Undelete(step, free, static_cast<std::uint32_t>(lost.start), free->GetLastSector()), 0u);
  ASSERT_EQ(Apply(step), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[3].start, lost.start);
  EXPECT_EQ(now[3].sectors, lost.sectors);  // the volume and the backup boot sector behind it
  EXPECT_EQ(now[3].type, "7");
  ExpectSoundVolume(m_image, now[3], Fs::kNtfs, m_dir, "found");
}

TEST_F(PartitionChangesTest, UndeletedPartitionComesBackAtItsOwnPlaceInsideALargerFreeSpace) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("e2fsck");
  struct Case {
    const char* name;
    const char* layout;
    std::uint32_t entry;  // sfdisk's number of the deleted entry
    Fs fs;
    std::uint8_t kind;
    const char* type;       // the table's type id afterwards
    const char* blkidType;
    std::uint32_t asked;    // the request's sector count
    std::uint32_t sectors;  // ext2 takes one sector more than its volume
  };
  constexpr std::uint32_t kAll = kDeletedSectors;
  const Case cases[] = {
      {"primary FAT16", kPrimariesAround, 2, Fs::kFat16, kFsFat16, "6", "vfat", kAll, kAll},
      {"primary ext2", kPrimariesAround, 2, Fs::kExt2, kFsExt2, "83", "ext2", kAll, kAll + 1},
      {"logical FAT16", kLogicalsAround, 6, Fs::kFat16, kFsFat16, "6", "vfat", kAll, kAll},
      {"logical ext2", kLogicalsAround, 6, Fs::kExt2, kFsExt2, "83", "ext2", kAll, kAll + 1},
      // A request shorter than the volume still covers all of it.
      {"primary FAT16 asked short", kPrimariesAround, 2, Fs::kFat16, kFsFat16, "6", "vfat", kAll / 2, kAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_image = m_dir.File("undelete.img");
    ASSERT_TRUE(MakeDeletedPartition(m_image, c.layout, c.entry, c.fs));
    const std::vector<PartSpan> before = testrig::ListPartitions(m_image);
    ASSERT_EQ(FindSpan(before, kDeletedStart), nullptr);
    StartOnImages({m_image});
    const std::uint32_t step = OpenStep();
    CPartitionBase* free = DiskOf(step)->GetPartitionAtSector(kDeletedStart);
    ASSERT_TRUE(free && free->IsFreeSpace());
    ASSERT_LT(free->GetFirstSector(), kDeletedStart);
    ASSERT_GT(free->GetLastSector(), kDeletedStart + c.sectors);
    ASSERT_EQ(Undelete(step, free, kDeletedStart, kDeletedStart + c.asked - 1), 0u);
    // Planned: the model shows the volume where it lies; nothing is written.
    CPartitionBase* made = DiskOf(step)->GetPartitionAtSector(kDeletedStart);
    ASSERT_TRUE(made && !made->IsFreeSpace());
    EXPECT_EQ(made->GetFirstSector(), kDeletedStart);
    EXPECT_EQ(made->GetSectorCount(), c.sectors);
    EXPECT_TRUE(made->IsFormatted());
    EXPECT_EQ(made->GetFsKind(), c.kind);
    EXPECT_EQ(testrig::ListPartitions(m_image).size(), before.size());
    ASSERT_EQ(Apply(step), 0u);

    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
    const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
    EXPECT_EQ(now.size(), before.size() + 1);
    for (const PartSpan& b : before) {
      const PartSpan* kept = FindSpan(now, b.start);
      ASSERT_NE(kept, nullptr) << b.start;
      EXPECT_EQ(kept->sectors, b.sectors);
      EXPECT_EQ(kept->type, b.type);
    }
    const PartSpan* found = FindSpan(now, kDeletedStart);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->sectors, c.sectors);
    EXPECT_EQ(found->type, c.type);
    const auto id = Blkid(m_image, *found);
    EXPECT_EQ(id.count("TYPE") ? id.at("TYPE") : "", c.blkidType);
    EXPECT_EQ(id.count("LABEL") ? id.at("LABEL") : "", "LOST");
    ExpectVolumeHolds(m_image, *found, c.fs, kLostFiles, m_dir, "found");
    TearDown();
    SetUp();
  }
}

TEST_F(PartitionChangesTest, UndeleteOutsideItsFreeSpaceIsRefusedAndWritesNothing) {
  m_image = m_dir.File("undelete.img");
  ASSERT_TRUE(MakeDeletedPartition(m_image, kPrimariesAround, 2, Fs::kFat16));
  const std::string image = testrig::Sha256(m_image);
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  CPartitionBase* free = DiskOf(step)->GetPartitionAtSector(kDeletedStart);
  ASSERT_TRUE(free && free->IsFreeSpace());
  const std::uint32_t first = free->GetFirstSector(), last = free->GetLastSector();
  struct Case {
    const char* name;
    std::uint32_t start, end;
  };
  const Case cases[] = {
      {"before the free space", first - 1, kDeletedStart + kDeletedSectors - 1},
      {"past its end", kDeletedStart, last + 1},
      {"end before start", kDeletedStart, kDeletedStart - 1},
      {"no span at all", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Undelete(step, free, c.start, c.end), zerr::kBadParameter);
    CPartitionBase* still = DiskOf(step)->GetPartitionAtSector(kDeletedStart);
    ASSERT_TRUE(still && still->IsFreeSpace());
    EXPECT_EQ(still->GetFirstSector(), first);
    EXPECT_EQ(still->GetLastSector(), last);
  }
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(m_image), image);
}

// A logical partition asked for at the first sector of free space in the
// extended partition begins one track later, behind its boot record.
TEST_F(PartitionChangesTest, LogicalPartitionAtTheStartOfItsFreeSpaceBeginsBehindItsBootRecord) {
  m_image = m_dir.File("logical.img");
  testrig::MakeImage(m_image, 256ull * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(m_image, kLogicalsAround));
  ASSERT_TRUE(testrig::RunTool({"sfdisk", "--no-reread", "--no-tell-kernel", "--delete", m_image, "6"}).ok());
  const std::vector<PartSpan> before = testrig::ListPartitions(m_image);
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  CHardDisk* disk = DiskOf(step);
  CPartitionBase* free = disk->GetPartitionAtSector(kDeletedStart);
  ASSERT_TRUE(free && free->IsFreeSpace() && free->GetOwnerExtended());
  const std::uint32_t first = free->GetFirstSector();
  const std::uint32_t start = disk->AlignLogicalStart(first);
  ASSERT_GT(start, first);
  ASSERT_EQ(Undelete(step, free, first, first + 16 * kMiB - 1), 0u);
  CPartitionBase* made = disk->GetPartitionAtSector(start);
  ASSERT_TRUE(made && !made->IsFreeSpace());
  EXPECT_EQ(made->GetFirstSector(), start);
  EXPECT_EQ(made->GetSectorCount(), 16 * kMiB);
  EXPECT_EQ(made->GetTypeId(), 0x04);
  ASSERT_EQ(Apply(step), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  EXPECT_EQ(now.size(), before.size() + 1);
  const PartSpan* added = FindSpan(now, start);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->sectors, 16 * kMiB);
  EXPECT_EQ(added->type, "4");
  for (const PartSpan& b : before) {
    const PartSpan* kept = FindSpan(now, b.start);
    ASSERT_NE(kept, nullptr) << b.start;
    EXPECT_EQ(kept->sectors, b.sectors);
  }
}

TEST_F(PartitionChangesTest, Fat16VolumeGrownPastTheFat16LimitGoesOnAsFat32) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  // A 32 MiB FAT16 volume in the second slot, the FAT16 limit at 48 MiB.
  m_image = Fat16Source(m_dir, "disk.img");
  ASSERT_FALSE(m_image.empty());
  const PartSpan small{kVolumes[1].first, kSmallFat16Sectors, "6"};
  const LowFat16Limit limit;
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  auto* p = static_cast<CPartition*>(ResolvePartition(Partition(step, 2)));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->GetFsKind(), kFsFat16);
  // Reaching the limit is asked first; a no changes nothing.
  static std::uint32_t s_question;
  s_question = 0;
  {
    const ScopedCritAns no(+[](std::uint32_t question, std::uint32_t) -> std::uint32_t {
      s_question = question;
      return 0;
    });
    EXPECT_EQ(p->Resize(64 * kMiB, false, false, false), 65681u);
    EXPECT_EQ(s_question, 7u);
    s_question = 0;
    EXPECT_EQ(MoveResizeObject(step, Partition(step, 2), small.start, 64 * kMiB), 65681u);
  }
  EXPECT_EQ(s_question, 7u);
  p = static_cast<CPartition*>(ResolvePartition(Partition(step, 2)));
  EXPECT_EQ(p->GetSectorCount(), 32 * kMiB);
  EXPECT_EQ(p->GetFsKind(), kFsFat16);
  ASSERT_EQ(MoveResizeObject(step, Partition(step, 2), small.start, 64 * kMiB), 0u);
  p = static_cast<CPartition*>(ResolvePartition(Partition(step, 2)));
  EXPECT_EQ(p->GetFsKind(), kFsFat32);
  EXPECT_EQ(p->GetTypeId(), 0x0B);
  ASSERT_EQ(Apply(step), 0u);

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const PartSpan now = testrig::ListPartitions(m_image)[1];
  EXPECT_EQ(now.sectors, 64 * kMiB);
  EXPECT_EQ(now.type, "b");
  EXPECT_EQ(Blkid(m_image, now)["VERSION"], "FAT32");
  ExpectVolumeHolds(m_image, now, Fs::kFat32, VolumeFiles(1), m_dir, "grown");
  EXPECT_EQ(VolumeBytes(m_dir.File("grown.vol"), Fs::kFat32), 64ull * kMiB * 512);
}

// convertPartition (521) of a 64 MiB FAT16 volume to FAT32: a cluster
// size that leaves FAT32 too few clusters is refused while planned; left to
// the engine, the conversion takes clusters small enough and the volume is
// FAT32 to the real tools, with every file.
TEST_F(PartitionChangesTest, Fat16ConvertedToFat32ThroughItsRequestKeepsEveryFile) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  m_image = Fat16Source(m_dir, "disk.img", kVolumes[1].sectors);
  ASSERT_FALSE(m_image.empty());
  StartOnImages({m_image});
  const std::string before = testrig::Sha256(m_image);
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(ResolvePartition(Partition(step, 2))->GetFsKind(), kFsFat16);
  EXPECT_EQ(ConvertTo(step, Partition(step, 2), kFsFat32, 4), 65557u);  // 2 KiB clusters: 32,000 of them
  EXPECT_EQ(ResolvePartition(Partition(step, 2))->GetFsKind(), kFsFat16);
  ASSERT_EQ(ConvertTo(step, Partition(step, 2), kFsFat32, 0), 0u);
  EXPECT_EQ(ResolvePartition(Partition(step, 2))->GetFsKind(), kFsFat32);
  EXPECT_EQ(testrig::Sha256(m_image), before);  // the plan writes nothing
  ASSERT_EQ(Apply(step), 0u);

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_image, &report)) << report;
  const PartSpan now = testrig::ListPartitions(m_image)[1];
  EXPECT_EQ(now.sectors, kVolumes[1].sectors);
  EXPECT_EQ(now.type, "b");
  EXPECT_EQ(Blkid(m_image, now)["VERSION"], "FAT32");
  ExpectVolumeHolds(m_image, now, Fs::kFat32, VolumeFiles(1), m_dir, "converted");
}

// A 32 MiB FAT16 volume cannot hold FAT32's least clusters at any cluster
// size: its conversion is refused while planned, and so is FAT32 back to a
// FAT16 that cannot count a FAT32 volume's clusters.
TEST_F(PartitionChangesTest, ConversionsTheLayoutCannotGiveAreRefusedWhilePlanned) {
  m_image = Fat16Source(m_dir, "disk.img");
  const std::string fat32 = testrig::PrivateCopy("model-jobs-mbr", m_dir, "fat32.img");
  ASSERT_FALSE(m_image.empty());
  ASSERT_FALSE(fat32.empty());
  StartOnImages({m_image, fat32});
  const std::string before = testrig::Sha256(m_image), fat32Before = testrig::Sha256(fat32);
  const std::uint32_t step = OpenStep();
  EXPECT_EQ(Convert(step, Partition(step, 2), kFsFat32), 65564u);
  EXPECT_EQ(ResolvePartition(Partition(step, 2))->GetFsKind(), kFsFat16);
  // 64 MiB of 512-byte clusters: "more than 65525 clusters for FAT16".
  EXPECT_EQ(ConvertTo(step, Partition(step, 2, 1), kFsFat16, 1), 65559u);
  EXPECT_EQ(ResolvePartition(Partition(step, 2, 1))->GetFsKind(), kFsFat32);
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(m_image), before);
  EXPECT_EQ(testrig::Sha256(fat32), fat32Before);
}

// checkFilesystem (117) of ext3 volumes as mke2fs makes them today (1 KiB
// blocks, 256-byte inodes, a resize inode, hashed folders): a clean one
// passes, as e2fsck -fn finds it; one whose group count of free blocks
// disagrees with its bitmap fails, as e2fsck -fn also finds. The check only
// reads.
TEST_F(PartitionChangesTest, Ext3AsMke2fsMakesItIsCheckedAsE2fsckJudgesIt) {
  ZREQUIRE_TOOL("e2fsck");
  ZREQUIRE_TOOL("debugfs");
  const PartSpan part{kVolumes[2].first, kVolumes[2].sectors, "83"};
  const std::string clean = testrig::PrivateCopy("model-jobs-mbr", m_dir, "clean.img");
  const std::string damaged = testrig::PrivateCopy("model-jobs-mbr", m_dir, "damaged.img");
  for (const std::string& image : {clean, damaged}) {
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(testrig::FormatPartition(image, part, Fs::kExt3, {"plain_ext3", VolumeFiles(2)}));
  }
  // Group 0's free-blocks count (its descriptor in block 2 of 1 KiB).
  const std::uint64_t count = part.offset() + 2048 + 12;
  const std::string was = testrig::ReadRange(damaged, count, 2);
  std::string less = was;
  less[0] = static_cast<char>(less[0] == 0 ? 1 : less[0] - 1);
  testrig::WriteRange(damaged, count, less);
  std::string report;
  ExpectSoundVolume(clean, part, Fs::kExt3, m_dir, "clean");
  testrig::ExtractPartition(damaged, part, m_dir.File("damaged.vol"));
  EXPECT_FALSE(testrig::CheckFs(m_dir.File("damaged.vol"), Fs::kExt3, &report));
  const std::string cleanSum = testrig::Sha256(clean), damagedSum = testrig::Sha256(damaged);

  StartOnImages({clean, damaged});
  const auto check = [&](std::uint32_t disk) {
    const std::uint32_t step = OpenStep();
    EXPECT_EQ(ResolvePartition(Partition(step, 3, disk))->GetFsKind(), kFsExt3);
    std::vector<std::uint8_t> rec(1312, 0);
    zbits::PutLE32(&rec[4], Partition(step, 3, disk));
    EXPECT_EQ(stubAct(step, 117, rec.data(), static_cast<std::uint32_t>(rec.size())), 0u);
    const EngineError e = Apply(step);
    if (e != 0) CloseStep(step);
    return e;
  };
  EXPECT_EQ(check(0), 0u);
  EXPECT_EQ(check(1), 65560u);
  EXPECT_EQ(testrig::Sha256(clean), cleanSum);
  EXPECT_EQ(testrig::Sha256(damaged), damagedSum);
}

TEST_F(PartitionChangesTest, ActiveFlagAsksAboutASecondActivePartitionAndAboutNoneLeft) {
  StartOnDisk();
  const std::uint32_t step = OpenStep();
  CPartitionBase* p1 = ResolvePartition(Partition(step, 1));
  CPartitionBase* p2 = ResolvePartition(Partition(step, 2));
  ASSERT_TRUE(p1 && p2);
  for (std::uint32_t n : {1u, 2u, 3u}) ASSERT_EQ(ResolvePartition(Partition(step, n))->SetActive(false), 0u);
  static std::uint32_t s_question, s_extra, s_answer;
  const ScopedCritAns ask(+[](std::uint32_t question, std::uint32_t extra) -> std::uint32_t {
    s_question = question, s_extra = extra;
    return s_answer;
  });
  struct Case {
    CPartitionBase* p;
    bool makeActive;
    std::uint32_t answer;
    EngineError result;
    std::uint32_t question, extra;  // 0: none asked
    bool activeAfter;
  };
  const Case cases[] = {
      {p1, true, 0, 0, 0, 0, true},                    // the first active one: nothing to ask
      {p2, true, 0, 65681, 1, 0x40, false},            // a second one, refused
      {p2, true, 1, 0, 1, 0x40, true},                 // a second one, accepted
      {p2, false, 0, 0, 0, 0, false},                  // another stays active
      {p1, false, 0, 65681, 273, 0xD800003E, true},    // none would be left, refused
      {p1, false, 1, 0, 273, 0xD800003E, false},       // accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    s_question = s_extra = 0;
    s_answer = c.answer;
    EXPECT_EQ(c.makeActive ? c.p->MakeActive() : c.p->MakeInactive(), c.result);
    EXPECT_EQ(s_question, c.question);
    EXPECT_EQ(s_extra, c.extra);
    EXPECT_EQ(c.p->IsActive(), c.activeAfter);
  }
  // Applied, nothing is asked.
  ASSERT_EQ(p1->MakeActive(), 0u);
  s_question = 0;
  EnterRealMode();
  const EngineError e = p1->MakeInactive();
  LeaveRealMode();
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(s_question, 0u);
}

TEST_F(PartitionChangesTest, HiddenBackupPartitionTakesTheOemNameWhereTheSettingsAskForIt) {
  ZREQUIRE_TOOL("fsck.fat");
  m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
  ASSERT_FALSE(m_image.empty());
  const std::string oem = testrig::ReadRange(m_image, kVolumes[1].first * 512ull + 3, 8);
  StartOnImages({m_image});
  const std::uint32_t step = OpenStep();
  for (const bool ask : {false, true}) {
    SCOPED_TRACE(ask);
    static bool s_ask;
    s_ask = ask;
    SetLayoutLoadHook(+[](LayoutSettings* s) -> EngineError {
      std::memset(s, 0, sizeof *s);
      s->optionBits39 = s_ask ? zlayout::kQuvoSignature : 0;
      return 0;
    });
    auto* fat = static_cast<CPartition*>(ResolvePartition(Partition(step, 2)));
    ASSERT_NE(fat, nullptr);
    // Planned, nothing is written.
    ASSERT_EQ(fat->CreateVorlane(), 0u);
    EXPECT_EQ(testrig::ReadRange(m_image, kVolumes[1].first * 512ull + 3, 8), oem);
    EnterRealMode();
    const EngineError made = fat->CreateVorlane();
    LeaveRealMode();
    ASSERT_EQ(made, 0u);
    EXPECT_EQ(testrig::ReadRange(m_image, kVolumes[1].first * 512ull + 3, 8), ask ? "QUVO    " : oem);
  }
  const std::vector<PartSpan> now = testrig::ListPartitions(m_image);
  EXPECT_EQ(now[1].type, "bc");
  ExpectSoundVolume(m_image, now[1], Fs::kFat32, m_dir, "backup");
}

TEST_F(PartitionChangesTest, ClusterSizeChangeKeepsAHiddenOrServiceTypeId) {
  struct Case {
    const char* type;
    std::uint8_t after;
  };
  for (const Case c : {Case{"1b", 0x1B}, Case{"12", 0x12}}) {
    SCOPED_TRACE(c.type);
    m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, std::string("disk-") + c.type + ".img");
    ASSERT_FALSE(m_image.empty());
    ASSERT_TRUE(testrig::RunTool({"sfdisk", "--part-type", m_image, "2", c.type}).ok());
    StartOnImages({m_image});
    const std::uint32_t step = OpenStep();
    auto* p = static_cast<CPartition*>(ResolvePartition(Partition(step, 2)));
    ASSERT_NE(p, nullptr);
    PartitionRecord request{};
    ASSERT_EQ(p->GetPartitionRecord(&request), 0u);
    request.sectorsPerCluster = static_cast<std::uint8_t>(request.sectorsPerCluster * 2);
    ASSERT_EQ(p->ChangeClusterSize(&request), 0u);
    EXPECT_EQ(p->GetTypeId(), c.after);
    EXPECT_EQ(p->GetFsKind(), kFsFat32);
    // An NTFS volume takes a power of two of sectors only: another size is
    // refused while planned.
    auto* ntfs = static_cast<CPartition*>(ResolvePartition(Partition(step, 1)));
    ASSERT_NE(ntfs, nullptr);
    ASSERT_EQ(ntfs->GetPartitionRecord(&request), 0u);
    request.sectorsPerCluster = 3;
    EXPECT_EQ(ntfs->ChangeClusterSize(&request), 65683u);
    request.sectorsPerCluster = 0;
    EXPECT_EQ(ntfs->ChangeClusterSize(&request), 65683u);
    TearDown();
    SetUp();
  }
}
