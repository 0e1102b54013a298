// Restores onto Windows dynamic disks: partition archives go into volumes
// of an LDM database (a simple volume and one spanned over two disks),
// through the volume devices; the database is left as it was, ldmtool
// still reads it, and the restored volumes pass their checkers with every
// file equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <map>

#include "backup/archive/Archive.h"
#include "backup/driver/BootCode.h"
#include "backup/partition/PartitionArchive.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/cd/tests/DiscRequests.h"
#include "backup/partition/tests/ArchiveRequests.h"
#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "engine/model/PartitionInfo.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/ModelErrors.h"
#include "platform/trannic/trannic.h"
#include "tests/ldm/LdmFixture.h"

namespace {

using testrig::Fs;

using archivetest::kNtfs, archivetest::kFat16;
using testrig::NumberAfter;

std::vector<std::string>& LoggedLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Marks the NTFS volume at a byte offset of an image for a check: the dirty
// bit of $Volume's information, in the MFT and in its mirror.
void MarkNtfsDirty(const std::string& image, std::uint64_t offset) {
  const std::string boot = testrig::ReadRange(image, offset, 512);
  auto le = [](const std::string& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | std::uint8_t(b[at + i]);
    return v;
  };
  const std::uint64_t cluster = le(boot, 11, 2) * le(boot, 13, 1);
  const auto perRecord = static_cast<std::int8_t>(boot[64]);
  const std::uint64_t record = perRecord < 0 ? 1ull << -perRecord : std::uint64_t(perRecord) * cluster;
  for (std::size_t lcn : {48, 56}) {
    const std::uint64_t at = offset + le(boot, lcn, 8) * cluster + 3 * record;
    std::string rec = testrig::ReadRange(image, at, 512);
    ASSERT_EQ(rec.compare(0, 4, "FILE"), 0);
    for (std::size_t a = le(rec, 20, 2); a + 24 <= rec.size() && le(rec, a, 4) != 0xFFFFFFFF; a += le(rec, a + 4, 4)) {
      if (le(rec, a, 4) != 0x70) continue;  // $VOLUME_INFORMATION, resident
      const std::size_t flags = a + le(rec, a + 20, 2) + 10;
      ASSERT_LT(flags + 1, 510u);
      rec[flags] = char(rec[flags] | 0x01);
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(at));
      f.write(rec.data(), std::streamsize(rec.size()));
      break;
    }
  }
}

int OnLog(std::uint32_t, std::int32_t, std::int32_t, const char* text, std::uint32_t) {
  LoggedLines().push_back(text ? text : "");
  return 0;
}

// Two dynamic disks of one group: a simple volume on the first that is
// larger than the NTFS partition, a spanned one over both for the FAT16
// partition, and a small simple one on the second.
ldmfix::Config Group() {
  using ldmfix::Kind;
  ldmfix::Config c;
  c.disks = 2;
  c.diskSectors = 409600;
  c.volumes = {
      {"Volume1", Kind::kSimple, 150000, 0, 0, {{0, 0, 150000, 0, 0}}},
      {"Volume2", Kind::kSpanned, 70000, 0, 0, {{0, 150000, 30000, 0, 0}, {1, 0, 40000, 30000, 0}}},
      {"Volume3", Kind::kSimple, 20000, 0, 0, {{1, 40000, 20000, 0, 0}}},
  };
  return c;
}

class DynamicRestoreTest : public EngineTest {
 protected:
  void SetUp() override {
    archivetest::RegisterServices();
    archivetest::CopyBackupDisk(m_dir, &m_source, &m_parts);
    if (HasFatalFailure()) return;
    m_dynamic = {m_dir.File("dyn0.img"), m_dir.File("dyn1.img")};
    std::string error;
    ASSERT_TRUE(ldmfix::Write(m_config, m_dynamic, &error)) << error;
    m_databases = Databases();
  }

  // The LDM area of each disk (its last 2,048 sectors and the private
  // header at sector 6).
  std::vector<std::string> Databases() {
    std::vector<std::string> out;
    for (const std::string& image : m_dynamic)
      out.push_back(testrig::ReadRange(image, 6 * 512, 512) +
                    testrig::ReadRange(image, (m_config.diskSectors - 2048) * 512, 2048 * 512));
    return out;
  }

  // A volume's bytes, gathered from its members into a flat image.
  std::string Flatten(int index, const std::string& name) {
    const ldmfix::Volume& v = m_config.volumes[index];
    const std::string out = m_dir.File(name);
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    std::vector<ldmfix::Member> members = v.members;
    std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.volumeOffset < b.volumeOffset; });
    for (const ldmfix::Member& m : members)
      f << testrig::ReadRange(m_dynamic[m.disk], (ldmfix::kLogicalStart + m.start) * 512, m.size * 512);
    return out;
  }

  EngineError Backup(std::uint32_t step, std::uint32_t source, const std::string& path) {
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(source, path, 1);
    return stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
  }

  EngineError Restore(std::uint32_t step, std::int32_t code, std::uint32_t target, const std::string& path) {
    std::vector<std::uint8_t> rec = archivetest::RestoreRecord(target, archivetest::HostFileReference(path).data());
    return stubAct(step, code, rec.data(), std::uint32_t(rec.size()));
  }

  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }

  // The object of a disk that holds a sector (512-byte sectors from the
  // logical disk start), as the step's model has it.
  CPartitionBase* At(std::uint32_t step, std::uint32_t disk, std::uint64_t sector) {
    CHardDisk* d = ResolveStep(step)->GetPc()->FindDiskByIndex(disk);
    return d ? d->GetPartitionAtSector(std::uint32_t(ldmfix::kLogicalStart + sector)) : nullptr;
  }
  std::uint32_t Volume(std::uint32_t step, std::uint32_t disk, std::uint64_t sector) {
    CPartitionBase* p = At(step, disk, sector);
    return p && IsDynamicVolume(p) ? p->GetHandle() : 0;
  }

  // Backs both partitions up, then restores them into the volumes.
  void BackUpAndRestore() {
    const std::uint32_t backup = OpenStep();
    ASSERT_EQ(Backup(backup, HandleOf(backup, 13, 0, kNtfs, 1), m_dir.File("ntfs.zqa")), 0u);
    ASSERT_EQ(Backup(backup, HandleOf(backup, 13, 0, kFat16, 1), m_dir.File("fat16.zqa")), 0u);
    ASSERT_EQ(Apply(backup), 0u);
    // The settings ask for the program's own NTFS boot code on what is written.
    SetBootCodeRefresh(true);
    const std::uint32_t step = OpenStep();
    const std::uint32_t simple = Volume(step, 1, 0), spanned = Volume(step, 1, 150000);
    ASSERT_NE(simple, 0u);
    ASSERT_NE(spanned, 0u);
    ASSERT_EQ(Restore(step, 273, simple, m_dir.File("ntfs.zqa")), 0u);
    ASSERT_EQ(Restore(step, 272, simple, m_dir.File("ntfs.zqa")), 0u);
    ASSERT_EQ(Restore(step, 272, spanned, m_dir.File("fat16.zqa")), 0u);
    ASSERT_EQ(Apply(step), 0u);
    SetBootCodeRefresh(false);
    ASSERT_EQ(StopEngine(), 0u);
    m_running = false;
  }

  // The engine on the images with the volumes restored, started anew.
  void StartWithRestoredVolumes() {
    StartOnImages({m_source, m_dynamic[0], m_dynamic[1]});
    BackUpAndRestore();
    if (HasFatalFailure()) return;
    ASSERT_EQ(InitEngine(0), 0u);
    m_running = true;
  }

  static void SetBootCodeRefresh(bool on) {
    LayoutSettings settings;
    CopyCurrentSettings(&settings);
    settings.vistaNtfsBootCode = on ? 1 : 0;
    ASSERT_EQ(SaveLayout(&settings), 0u);
  }

  // A backup of a whole disk (or what the flags say) and a restore onto
  // one (mode 0: what the archive holds), in an open step.
  EngineError DiskBackup(std::uint32_t step, std::uint32_t disk, std::uint32_t flags, const std::string& path) {
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(HandleOf(step, 8, disk, 0, 0), path, 1);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->flags = p->flags | flags;
    return stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
  }
  EngineError DiskRestore(std::uint32_t step, std::int32_t code, std::uint32_t disk, std::uint32_t mode,
                          const std::string& path) {
    std::vector<std::uint8_t> rec =
        archivetest::RestoreRecord(HandleOf(step, 8, disk, 0, 0), archivetest::HostFileReference(path).data());
    reinterpret_cast<backup::RestoreParams*>(rec.data())->mode = mode;
    return stubAct(step, code, rec.data(), std::uint32_t(rec.size()));
  }

  // A manifest of each volume's files after the checkers passed it.
  void ExpectVolumesAsArchived() {
    const std::string ntfs = Flatten(0, "volume1.flat"), fat = Flatten(1, "volume2.flat");
    const testrig::RunResult fix = testrig::RunTool({"ntfsfix", "-n", ntfs});
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    const testrig::RunResult fsck = testrig::RunTool({"fsck.fat", "-n", fat});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    ExpectFilesAsArchived(ntfs, fat);
  }

  // Every file of the flat NTFS and FAT16 volumes as in the archived partitions.
  void ExpectFilesAsArchived(const std::string& ntfs, const std::string& fat) {
    for (auto [part, flat, fs] : {std::tuple{kNtfs, ntfs, Fs::kNtfs}, std::tuple{kFat16, fat, Fs::kFat16}}) {
      std::map<std::string, std::string> want, got;
      ASSERT_TRUE(testrig::VolumeManifest(m_source, fs, &want, m_parts[part].offset()));
      ASSERT_TRUE(testrig::VolumeManifest(flat, fs, &got));
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(testrig::ManifestDifference(want, got), "") << part;
    }
  }

  // ldmtool finds the group and reads its spanned volume as spanned.
  void ExpectLdmtoolReadsTheGroup() {
    std::string group = ldmfix::GroupGuid();
    for (auto& ch : group) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto run = [&](std::vector<std::string> args) {
      std::vector<std::string> argv{"ldmtool"};
      for (const std::string& image : m_dynamic) argv.insert(argv.end(), {"-d", image});
      argv.insert(argv.end(), args.begin(), args.end());
      const testrig::RunResult r = testrig::RunTool(argv);
      EXPECT_TRUE(r.ok()) << r.err;
      return r.out;
    };
    EXPECT_NE(run({"scan"}).find(group), std::string::npos);
    const std::string volume2 = run({"show", "volume", group, "Volume2"});
    EXPECT_NE(volume2.find("spanned"), std::string::npos) << volume2;
  }

  ldmfix::Config m_config = Group();
  std::string m_source;
  std::vector<testrig::PartSpan> m_parts;
  std::vector<std::string> m_dynamic;
  std::vector<std::string> m_databases;
};

TEST_F(DynamicRestoreTest, ArchivesGoIntoSimpleAndSpannedVolumes) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ldmtool");
  ZREQUIRE_TOOL("ntfsresize");
  StartOnImages({m_source, m_dynamic[0], m_dynamic[1]});
  BackUpAndRestore();
  if (HasFatalFailure()) return;
  // The database is as it was, and ldmtool reads the group with its volumes.
  EXPECT_EQ(Databases(), m_databases);
  ExpectLdmtoolReadsTheGroup();
  // The kernel's view of the first disk: its one container partition.
  const testrig::RunResult partx = testrig::RunTool({"partx", "--show", "-g", "-o", "TYPE", m_dynamic[0]});
  EXPECT_EQ(partx.status, 0) << partx.err;
  EXPECT_NE(partx.out.find("0x42"), std::string::npos) << partx.out;

  // The volumes as flat images: the checkers and one manifest each.
  const std::string ntfs = Flatten(0, "volume1.flat"), fat = Flatten(1, "volume2.flat");
  // The NTFS volume carries the program's boot code, its backup in the
  // volume's last sector too; the FAT volume's boot sector is the archived one.
  std::uint8_t code[kNtfsBootCodeBytes];
  BuiltInNtfsBootCode(1, code);
  EXPECT_EQ(testrig::ReadRange(ntfs, 84, 512 - 84), std::string(reinterpret_cast<char*>(code), 512 - 84));
  EXPECT_EQ(testrig::ReadRange(ntfs, (m_config.volumes[0].size - 1) * 512, 512), testrig::ReadRange(ntfs, 0, 512));
  EXPECT_EQ(testrig::ReadRange(fat, 0, 512), testrig::ReadRange(m_source, m_parts[kFat16].offset(), 512));
  const testrig::RunResult fix = testrig::RunTool({"ntfsfix", "-n", ntfs});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  // The NTFS grew to fill its larger volume: its clusters reach the last
  // sector, which holds the backup boot sector.
  const testrig::RunResult info = testrig::RunTool({"ntfsinfo", "-m", ntfs});
  ASSERT_TRUE(info.ok()) << info.err;
  const std::uint64_t cluster = NumberAfter(info.out, "Cluster Size: ");
  ASSERT_GT(cluster, 0u) << info.out;
  EXPECT_EQ(NumberAfter(info.out, "Volume Size in Clusters: "), (m_config.volumes[0].size - 1) * 512 / cluster);
  EXPECT_LT(m_parts[kNtfs].bytes(), m_config.volumes[0].size * 512) << "the archived volume was smaller";
  const testrig::RunResult resize = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", ntfs});
  EXPECT_TRUE(resize.ok()) << resize.out << resize.err;
  // ntfsresize counts the volume as its clusters and the boot sector's backup.
  EXPECT_EQ(NumberAfter(resize.out, "Current volume size: "),
            (m_config.volumes[0].size - 1) * 512 / cluster * cluster + 512)
      << resize.out;
  const testrig::RunResult fsck = testrig::RunTool({"fsck.fat", "-n", fat});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  ExpectFilesAsArchived(ntfs, fat);
}

// A power cut while the restored NTFS grows into its larger volume: the
// restore's data is whole by then, so a new start reports no unfinished
// restore, and the volume is the archived one at its own size or grown,
// accepted by ntfsfix (which mends only a cut between a pair of copies:
// an MFT record and its mirror, the backup boot sector and sector 0) with
// every file equal.
TEST_F(DynamicRestoreTest, ACutWhileTheRestoredNtfsGrowsLeavesACheckableVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("ntfsinfo");
  StartOnImages({m_source, m_dynamic[0], m_dynamic[1]});
  const std::uint32_t backup = OpenStep();
  const std::string archive = m_dir.File("ntfs.zqa");
  ASSERT_EQ(Backup(backup, HandleOf(backup, 13, 0, kNtfs, 1), archive), 0u);
  ASSERT_EQ(Apply(backup), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  std::map<std::string, std::string> want;
  ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kNtfs, &want, m_parts[kNtfs].offset()));
  const std::string pristine = m_dir.File("dyn0.pristine");
  ASSERT_TRUE(testrig::CopySparse(m_dynamic[0], pristine));
  const std::uint64_t archivedClusters = m_parts[kNtfs].bytes() / 4096 - 1;
  // Restores into the simple volume with the write `cutAt` of the first
  // disk (counted from the apply's start; 0: none) and every later one
  // lost; the writes the apply made there.
  auto restore = [&](int cutAt, EngineError* applied) {
    EXPECT_TRUE(testrig::CopySparse(pristine, m_dynamic[0]));
    std::shared_ptr<bio::IDiskDevice> file(bio::CFdDiskDevice::Open(m_dynamic[0]).release());
    auto faulty = std::make_shared<bio::CFaultyDisk>(file);
    bio::CTestDiskSource source;
    source.AddImage(m_source);
    source.Add(m_dynamic[0], faulty);
    source.AddImage(m_dynamic[1]);
    bio::CScopedDiskSource scope(&source);
    EXPECT_EQ(InitEngine(0), 0u);
    const std::uint32_t step = OpenStep();
    EXPECT_EQ(Restore(step, 272, Volume(step, 1, 0), archive), 0u);
    const int before = faulty->writes();
    if (cutAt) faulty->CrashAtWrite(before + cutAt);
    *applied = Apply(step);
    const int writes = faulty->writes() - before;
    StopEngine();
    return writes;
  };
  EngineError applied = 1;
  const int writes = restore(0, &applied);
  ASSERT_EQ(applied, 0u);
  ASSERT_GT(writes, 20);
  // The grow's writes are the last dozen or so of the restore.
  for (int back : {0, 1, 2, 3, 4, 7, 10}) {
    const int cutAt = writes - back;
    SCOPED_TRACE("power cut at write " + std::to_string(cutAt) + " of " + std::to_string(writes));
    (void)restore(cutAt, &applied);
    EXPECT_NE(applied, 0u) << "a cut restore never answers success";
    std::uint32_t disk = 9, first = 0, sectors = 0;
    {
      bio::CTestDiskSource source;
      for (const std::string& image : {m_source, m_dynamic[0], m_dynamic[1]}) source.AddImage(image);
      bio::CScopedDiskSource scope(&source);
      ASSERT_EQ(InitEngine(0), 0u);
      EXPECT_EQ(backup::CheckUnfinishedRestore(&disk, &first, &sectors), 0u);
      StopEngine();
    }
    const std::string ntfs = Flatten(0, "cut.flat");
    testrig::RunResult check = testrig::RunTool({"ntfsfix", "-n", ntfs});
    if (!check.ok()) {
      const testrig::RunResult fix = testrig::RunTool({"ntfsfix", ntfs});
      EXPECT_TRUE(fix.out.find("MFTMirr") != std::string::npos ||
                  fix.out.find("alternate boot sector") != std::string::npos)
          << check.out << fix.out;
      check = testrig::RunTool({"ntfsfix", "-n", ntfs});
    }
    EXPECT_TRUE(check.ok()) << check.out << check.err;
    const std::uint64_t clusters =
        NumberAfter(testrig::RunTool({"ntfsinfo", "-f", "-m", ntfs}).out, "Volume Size in Clusters: ");
    EXPECT_TRUE(clusters == archivedClusters || clusters == (m_config.volumes[0].size - 1) * 512 / 4096) << clusters;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(ntfs, Fs::kNtfs, &got));
    EXPECT_EQ(testrig::ManifestDifference(want, got), "");
  }
}

// A spanned volume is backed up through its volume device and restored
// into itself after its head was destroyed.
TEST_F(DynamicRestoreTest, ASpannedVolumeIsBackedUpAndRestoredThroughItsDevice) {
  ZREQUIRE_TOOL("fsck.fat");
  StartWithRestoredVolumes();
  if (HasFatalFailure()) return;
  std::uint32_t step = OpenStep();
  const std::string path = m_dir.File("spanned.zqa");
  ASSERT_EQ(Backup(step, Volume(step, 1, 150000), path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  // The volume's first 64 sectors (boot sector, FATs) are gone.
  testrig::WriteRange(m_dynamic[0], (ldmfix::kLogicalStart + 150000) * 512, std::string(64 * 512, '\0'));
  ASSERT_EQ(InitEngine(0), 0u);
  step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Volume(step, 1, 150000), path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  const std::string fat = Flatten(1, "again.flat");
  const testrig::RunResult fsck = testrig::RunTool({"fsck.fat", "-n", fat});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  std::map<std::string, std::string> want, got;
  ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kFat16, &want, m_parts[kFat16].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(fat, Fs::kFat16, &got));
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
  EXPECT_EQ(Databases(), m_databases);
}

// A volume smaller than the archive's data, free space of a dynamic disk
// (a new volume in the database is not made) and the check of a restore
// leave the disks as they were.
TEST_F(DynamicRestoreTest, RefusedRestoresWriteNothing) {
  StartOnImages({m_source, m_dynamic[0], m_dynamic[1]});
  const std::uint32_t backup = OpenStep();
  ASSERT_EQ(Backup(backup, HandleOf(backup, 13, 0, kNtfs, 1), m_dir.File("ntfs.zqa")), 0u);
  ASSERT_EQ(Apply(backup), 0u);
  const std::string before0 = testrig::Sha256(m_dynamic[0]), before1 = testrig::Sha256(m_dynamic[1]);
  const std::uint32_t step = OpenStep();
  // Volume3: 20,000 sectors.
  const std::uint32_t small = Volume(step, 2, 40000);
  ASSERT_NE(small, 0u);
  EXPECT_EQ(Restore(step, 272, small, m_dir.File("ntfs.zqa")), merr::kBadPartitionOrder);
  CPartitionBase* free = At(step, 1, 200000);
  ASSERT_TRUE(free && free->IsFreeSpace());
  EXPECT_EQ(Restore(step, 272, free->GetHandle(), m_dir.File("ntfs.zqa")), zerr::kInvalidOpcode);
  EXPECT_EQ(Restore(step, 273, Volume(step, 1, 0), m_dir.File("ntfs.zqa")), 0u);
  // The tables of dynamic disks are never written: their volumes are the
  // database's.
  CHardDisk* disk = ResolveStep(step)->GetPc()->FindDiskByIndex(1);
  EXPECT_EQ(disk->DeletePartition(At(step, 1, 0), 0), merr::kLockedEntry);
  EXPECT_EQ(disk->WriteLayout(0), merr::kLockedEntry);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(testrig::Sha256(m_dynamic[0]), before0);
  EXPECT_EQ(testrig::Sha256(m_dynamic[1]), before1);
}

// A whole dynamic disk is backed up as its first track, its LDM database
// and one archive per volume on it (the spanned one whole, through its
// device); restored onto itself after its volumes were destroyed, the
// volumes come back into the same places, the database byte for byte as
// it was.
TEST_F(DynamicRestoreTest, AWholeDynamicDiskIsRestoredIntoItsOwnVolumes) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ldmtool");
  StartWithRestoredVolumes();
  if (HasFatalFailure()) return;
  std::uint32_t step = OpenStep();
  const std::string path = m_dir.File("dyn.zqa");
  ASSERT_EQ(DiskBackup(step, 1, 0, path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  // The disk archive and one archive per volume with an extent on the disk.
  EXPECT_TRUE(std::filesystem::exists(m_dir.File("dyn_01.zqa")));
  EXPECT_TRUE(std::filesystem::exists(m_dir.File("dyn_02.zqa")));
  EXPECT_FALSE(std::filesystem::exists(m_dir.File("dyn_03.zqa")));
  // The disk's size estimate: one block and each volume's own estimate.
  step = OpenStep();
  auto predict = [&](std::uint32_t source) {
    std::vector<std::uint8_t> rec(backup::kBackupPath + 2, 0);
    zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
    zbits::PutLE32(rec.data() + 4, source);
    rec[24] = 3;
    rec[717] = 2;
    EXPECT_EQ(stubAct(step, 297, rec.data(), std::uint32_t(rec.size())), 0u);
    return zbits::GetLE64(rec.data() + 718);
  };
  const std::uint64_t block = 4096 * 512;
  EXPECT_EQ(predict(HandleOf(step, 8, 1, 0, 0)), block + predict(Volume(step, 1, 0)) + predict(Volume(step, 1, 150000)));
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  const std::string sector0 = testrig::ReadRange(m_dynamic[0], 0, 512);
  // Both volumes' heads are gone, the second disk's part of the spanned one too.
  for (auto [disk, at] : {std::pair{0, 0ull}, std::pair{0, 150000ull}, std::pair{1, 0ull}})
    testrig::WriteRange(m_dynamic[disk], (ldmfix::kLogicalStart + at) * 512, std::string(64 * 512, '\x5A'));
  // The boot code of the first track, its table and signature apart.
  testrig::WriteRange(m_dynamic[0], 0, std::string(440, '\0'));
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;
  step = OpenStep();
  ASSERT_EQ(DiskRestore(step, 273, 1, 0, path), 0u);
  ASSERT_EQ(DiskRestore(step, 272, 1, 0, path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(Databases(), m_databases);
  EXPECT_EQ(testrig::ReadRange(m_dynamic[0], 0, 512), sector0);
  ExpectLdmtoolReadsTheGroup();
  ExpectVolumesAsArchived();
}

// A dynamic disk sector by sector: its volumes as sector images and the
// free space of its logical disk in an archive of its own; restored onto
// itself, the volumes and that free space are as they were, the database
// byte for byte.
TEST_F(DynamicRestoreTest, ADynamicDiskSectorBySectorKeepsItsFreeSpace) {
  ZREQUIRE_TOOL("ldmtool");
  // Something in each volume of the second disk and in its free space.
  const std::string pattern = [] {
    std::string p;
    for (int i = 0; i < 4096; ++i) p += "sector " + std::to_string(i * 131) + ";";
    return p;
  }();
  auto at = [](std::uint64_t sector) { return (ldmfix::kLogicalStart + sector) * 512; };
  testrig::WriteRange(m_dynamic[1], at(10), pattern);        // the spanned volume's second part
  testrig::WriteRange(m_dynamic[1], at(45000), pattern);     // Volume3
  testrig::WriteRange(m_dynamic[1], at(100000), pattern);    // free space
  const std::string spanned = testrig::Sha256(Flatten(1, "spanned.flat")), small = testrig::Sha256(Flatten(2, "small.flat"));
  const std::string freeBytes = testrig::ReadRange(m_dynamic[1], at(100000), pattern.size());
  StartOnImages({m_source, m_dynamic[0], m_dynamic[1]});
  std::uint32_t step = OpenStep();
  const std::string path = m_dir.File("sect.zqa");
  ASSERT_EQ(DiskBackup(step, 2, backup::kBackupSectorImage, path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  EXPECT_TRUE(std::filesystem::exists(m_dir.File("sect0200.f00"))) << "the free-space archive";
  // The disk archive's own records: the first track with the private
  // header and the database at the end, each as the disk holds it.
  {
    backup::CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(archivetest::HostFileReference(path).data()), 0u);
    ASSERT_EQ(a.Open(), 0u);
    std::vector<std::uint8_t> buffer(4096 * 512);
    std::string image(m_config.diskSectors * 512, '\0');
    std::vector<bool> held(m_config.diskSectors);
    for (;;) {
      backup::ImageDescriptor d{};
      std::uint32_t count = 0;
      const EngineError e = a.ReadNextBlock(reinterpret_cast<std::uint8_t*>(&d), nullptr, buffer.data(), nullptr, &count);
      if (e == trannic::kEndOfArchive) break;
      ASSERT_EQ(e, 0u);
      const std::uint64_t sectors = std::uint64_t{count} * (d.unitSectors ? d.unitSectors : 1);
      ASSERT_LE(d.first + sectors, m_config.diskSectors);
      std::memcpy(&image[std::size_t(d.first) * 512], buffer.data(), sectors * 512);
      for (std::uint64_t k = 0; k < sectors; ++k) held[d.first + k] = true;
    }
    a.Close();
    const std::uint64_t tail = m_config.diskSectors - 2048;
    EXPECT_EQ(std::count(held.begin(), held.end(), true), std::ptrdiff_t(ldmfix::kLogicalStart + 2048));
    EXPECT_TRUE(held[0] && held[6] && held[tail] && held[m_config.diskSectors - 1]);
    EXPECT_EQ(image.substr(0, ldmfix::kLogicalStart * 512), testrig::ReadRange(m_dynamic[1], 0, ldmfix::kLogicalStart * 512));
    EXPECT_EQ(image.substr(tail * 512), testrig::ReadRange(m_dynamic[1], tail * 512, 2048 * 512));
  }
  for (std::uint64_t sector : {10ull, 45000ull, 100000ull})
    testrig::WriteRange(m_dynamic[1], at(sector), std::string(pattern.size(), '\xA5'));
  ASSERT_EQ(InitEngine(0), 0u);
  step = OpenStep();
  ASSERT_EQ(DiskRestore(step, 272, 2, 0, path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(Databases(), m_databases);
  EXPECT_EQ(testrig::Sha256(Flatten(1, "spanned.flat")), spanned);
  EXPECT_EQ(testrig::Sha256(Flatten(2, "small.flat")), small);
  EXPECT_EQ(testrig::ReadRange(m_dynamic[1], at(100000), pattern.size()), freeBytes);
  ExpectLdmtoolReadsTheGroup();
}

// What would need a new or changed LDM database is refused before anything
// is written: a dynamic disk's archive onto a disk without its volumes, a
// basic disk's archive onto a dynamic disk, a layout
// of a dynamic disk (backed up or written onto one), and so is a volume
// too small for its archive. A first track onto a dynamic disk keeps its
// private header.
TEST_F(DynamicRestoreTest, DiskArchivesThatWouldChangeTheDatabaseAreRefused) {
  ZREQUIRE_TOOL("ldmtool");
  StartOnImages({m_source, m_dynamic[0], m_dynamic[1]});
  std::uint32_t step = OpenStep();
  const std::string dyn = m_dir.File("dyn.zqa"), layout = m_dir.File("layout.zqa"), track = m_dir.File("track.zqa"),
                    basic = m_dir.File("basic.zqa");
  ASSERT_EQ(DiskBackup(step, 1, 0, dyn), 0u);
  ASSERT_EQ(DiskBackup(step, 0, 0, basic), 0u);
  ASSERT_EQ(DiskBackup(step, 0, backup::kBackupLayoutOnly, layout), 0u);
  ASSERT_EQ(DiskBackup(step, 0, backup::kBackupFirstTrack, track), 0u);
  EXPECT_EQ(DiskBackup(step, 1, backup::kBackupLayoutOnly, m_dir.File("dl.zqa")), 69641u);
  // A counting run writes nothing.
  EXPECT_EQ(DiskBackup(step, 1, backup::kBackupCounting, m_dir.File("dc.zqa")), 0u);
  ASSERT_EQ(Apply(step), 0u);
  const std::string before0 = testrig::Sha256(m_dynamic[0]), before1 = testrig::Sha256(m_dynamic[1]),
                    source = testrig::Sha256(m_source);
  step = OpenStep();
  EXPECT_EQ(DiskRestore(step, 272, 2, 0, dyn), 65683u) << "the second disk lacks the first one's simple volume";
  EXPECT_EQ(DiskRestore(step, 272, 1, 0, basic), 65683u) << "a basic disk's archive";
  EXPECT_EQ(DiskRestore(step, 272, 1, 0, layout), 69641u);
  EXPECT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  EXPECT_EQ(testrig::Sha256(m_dynamic[0]), before0);
  EXPECT_EQ(testrig::Sha256(m_dynamic[1]), before1);
  EXPECT_EQ(testrig::Sha256(m_source), source);
  // The basic disk's first track goes onto the dynamic one short of the
  // private header: the database is as it was.
  ASSERT_EQ(InitEngine(0), 0u);
  step = OpenStep();
  ASSERT_EQ(DiskRestore(step, 272, 1, backup::kBackupFirstTrack, track), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(Databases(), m_databases);
  EXPECT_EQ(testrig::ReadRange(m_dynamic[0], 512, 5 * 512), testrig::ReadRange(m_source, 512, 5 * 512));
  EXPECT_EQ(testrig::ReadRange(m_dynamic[0], 0, 440), testrig::ReadRange(m_source, 0, 440));
  ExpectLdmtoolReadsTheGroup();
  // The same group with a smaller simple volume (its GUID the same): the
  // archived volume does not fit, and nothing is written.
  ldmfix::Config smaller = m_config;
  smaller.volumes[0].size = smaller.volumes[0].members[0].size = 100000;
  const std::vector<std::string> other = {m_dir.File("small0.img"), m_dir.File("small1.img")};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(smaller, other, &error)) << error;
  const std::string small0 = testrig::Sha256(other[0]);
  StartOnImages({m_source, other[0], other[1]});
  step = OpenStep();
  EXPECT_EQ(DiskRestore(step, 272, 1, 0, dyn), 65539u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(testrig::Sha256(other[0]), small0);
}

// Dynamic volumes are formatted through the driver over their volume
// devices: NTFS with its label on the spanned volume, FAT16 on a simple
// one; FAT12 is refused before anything is written.
TEST_F(DynamicRestoreTest, VolumesAreFormattedThroughTheDriver) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  StartOnImages({m_source, m_dynamic[0], m_dynamic[1]});
  const std::string before1 = testrig::Sha256(m_dynamic[1]);
  std::uint32_t step = OpenStep();
  auto format = [&](std::uint32_t volume, std::uint8_t kind, std::uint8_t clusters, const char* label) {
    std::vector<std::uint8_t> rec(457, 0);
    PartitionRecord r{};
    r.fsKind = kind;
    r.sectorsPerCluster = clusters;
    std::memset(r.label, ' ', sizeof r.label);
    std::memcpy(r.label, label, std::strlen(label));
    std::memcpy(rec.data(), &r, sizeof r);
    zbits::PutLE32(rec.data() + 453, volume);
    return stubAct(step, 84, rec.data(), std::uint32_t(rec.size()));
  };
  EXPECT_EQ(format(Volume(step, 2, 40000), kFsFat12, 4, "SMALL"), 69642u);
  ASSERT_EQ(format(Volume(step, 2, 40000), kFsFat16, 4, "SIMPLE"), 0u);
  ASSERT_EQ(format(Volume(step, 1, 150000), kFsNtfs, 8, "SPANNED"), 0u);
  // The plan shows both as formatted before anything is written.
  CDynamicVolume* planned = AsDynamicVolume(At(step, 2, 0));
  ASSERT_NE(planned, nullptr);
  EXPECT_EQ(planned->GetFsKind(), kFsNtfs) << "the spanned volume's second member";
  EXPECT_EQ(testrig::Sha256(m_dynamic[1]), before1);
  ASSERT_EQ(Apply(step), 0u);
  // A new start reads the volumes back through the driver: kind and label.
  ASSERT_EQ(StopEngine(), 0u);
  ASSERT_EQ(InitEngine(0), 0u);
  step = OpenStep();
  char label[16] = {};
  CPartitionBase* spanned = At(step, 1, 150000);
  ASSERT_NE(spanned, nullptr);
  EXPECT_EQ(spanned->GetFsKind(), kFsNtfs);
  EXPECT_EQ(spanned->GetLabel(label, sizeof label), 0u);
  EXPECT_EQ(std::string(label).substr(0, 7), "SPANNED");
  // The information record says what the volume is: a spanned one on both
  // disks, a simple one.
  PartitionInfo pi{};
  ASSERT_EQ(spanned->GetPartitionInfo(&pi), 0u);
  EXPECT_EQ(pi.moreFlags & 4, 4);
  EXPECT_EQ(zbits::GetLE32(pi.typeGuid), std::uint32_t(kDynSpanned));
  ASSERT_EQ(At(step, 1, 0)->GetPartitionInfo(&pi), 0u);
  EXPECT_EQ(zbits::GetLE32(pi.typeGuid), std::uint32_t(kDynSimple));
  CPartitionBase* const* members = AsDynamicVolume(spanned)->FindMemberPartition();
  ASSERT_NE(members, nullptr);
  ASSERT_TRUE(members[0] && members[1] && !members[2]);
  EXPECT_EQ(members[0], spanned);
  EXPECT_EQ(members[1], At(step, 2, 0)) << "the part on the second disk";
  // What the driver would format the simple volume with.
  PartitionRecord params{};
  params.fsKind = kFsNtfs;
  CDynamicVolume* simple = AsDynamicVolume(At(step, 1, 0));
  ASSERT_NE(simple, nullptr);
  ASSERT_EQ(simple->DetectFsKind(&params), 0u);
  EXPECT_GE(params.sectorsPerCluster, 1);
  EXPECT_EQ(params.reservedSectors, 8u);
  EXPECT_EQ(params.fatCount, 0);
  EXPECT_EQ(params.rootEntries, 16u);
  params.fsKind = kFsFat12;
  EXPECT_EQ(simple->DetectFsKind(&params), 69642u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string ntfs = Flatten(1, "volume2.flat"), fat = Flatten(2, "volume3.flat");
  const testrig::RunResult fix = testrig::RunTool({"ntfsfix", "-n", ntfs});
  EXPECT_TRUE(fix.ok()) << fix.out << fix.err;
  const testrig::RunResult fsck = testrig::RunTool({"fsck.fat", "-n", fat});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  EXPECT_EQ(testrig::ReadRange(fat, 43, 6), "SIMPLE");
  const testrig::RunResult named = testrig::RunTool({"ntfslabel", "--no-action", ntfs});
  EXPECT_NE(named.out.find("SPANNED"), std::string::npos) << named.out << named.err;
  EXPECT_EQ(Databases(), m_databases);
}

// An archived NTFS marked for a check is restored into a larger volume:
// the driver grows no volume in that state, so the restore fails after
// writing every record, says so, and the model shows the restored NTFS at
// its archived size, whole.
TEST_F(DynamicRestoreTest, ANtfsMarkedForACheckIsRestoredWholeButNotGrown) {
  ZREQUIRE_TOOL("ntfsinfo");
  MarkNtfsDirty(m_source, m_parts[kNtfs].offset());
  if (HasFatalFailure()) return;
  StartOnImages({m_source, m_dynamic[0], m_dynamic[1]});
  const std::uint32_t backup = OpenStep();
  const std::string archive = m_dir.File("ntfs.zqa");
  ASSERT_EQ(Backup(backup, HandleOf(backup, 13, 0, kNtfs, 1), archive), 0u);
  ASSERT_EQ(Apply(backup), 0u);
  std::uint8_t table[36] = {};
  zbits::PutLE32(table + 4 * 5, RegisterProgressCallback(5, reinterpret_cast<void*>(OnLog)));
  ASSERT_EQ(SetProgressFuncsRecord(table), 0u);
  LoggedLines().clear();
  std::uint32_t step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Volume(step, 1, 0), archive), 0u);
  EXPECT_EQ(Apply(step), zerr::kProtectedPartition);
  ResetProgressFuncs();
  const bool said = std::any_of(LoggedLines().begin(), LoggedLines().end(), [](const std::string& line) {
    return line.find("The data is restored") != std::string::npos && line.find("marked for a check") != std::string::npos;
  });
  EXPECT_TRUE(said) << ::testing::PrintToString(LoggedLines());
  // The models show the restored NTFS, before any new start: the disks'
  // real state and the step's.
  for (std::uint32_t in : {0u, step}) {
    CPartitionBase* volume = At(in, 1, 0);
    ASSERT_NE(volume, nullptr) << in;
    EXPECT_EQ(volume->GetFsKind(), kFsNtfs) << in;
  }
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  // The volume is the archived one, at its own size, with every file.
  EXPECT_EQ(Databases(), m_databases);
  const std::string ntfs = Flatten(0, "volume1.flat");
  const testrig::RunResult info = testrig::RunTool({"ntfsinfo", "-m", "-f", ntfs});
  ASSERT_TRUE(info.ok()) << info.err;
  const std::uint64_t cluster = NumberAfter(info.out, "Cluster Size: ");
  ASSERT_GT(cluster, 0u) << info.out;
  EXPECT_EQ(NumberAfter(info.out, "Volume Size in Clusters: "), m_parts[kNtfs].bytes() / cluster - 1) << info.out;
  EXPECT_EQ(testrig::ReadRange(ntfs, 0, 512), testrig::ReadRange(m_source, m_parts[kNtfs].offset(), 512));
  std::map<std::string, std::string> want, got;
  ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kNtfs, &want, m_parts[kNtfs].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(ntfs, Fs::kNtfs, &got));
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
}


// A whole dynamic disk onto the emulated burners: the images' files, as
// xorriso extracts them, restore the disk's volumes into its database
// untouched.
// A dynamic disk's archive onto a basic disk: its volumes (a simple one
// and the disk's part of a spanned one, each archived whole) become
// primary partitions at their archived places, typed by their file
// systems; sector 0 gets the archived boot code, the private header and
// the database stay off the disk. sfdisk, ntfsfix and fsck.fat judge it.
TEST_F(DynamicRestoreTest, ADynamicDisksArchiveGoesOntoABasicDiskAsPrimaryPartitions) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  const std::string basic = m_dir.File("basic.img");
  testrig::MakeImage(basic, m_config.diskSectors * 512);
  StartOnImages({m_source, m_dynamic[0], m_dynamic[1], basic});
  BackUpAndRestore();
  if (HasFatalFailure()) return;
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;
  std::uint32_t step = OpenStep();
  const std::string path = m_dir.File("dyn.zqa");
  ASSERT_EQ(DiskBackup(step, 1, 0, path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  step = OpenStep();
  ASSERT_EQ(DiskRestore(step, 272, 3, 0, path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(basic, &report)) << report;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(basic);
  ASSERT_EQ(parts.size(), 2u) << testrig::SfdiskDump(basic);
  EXPECT_EQ(parts[0].start, ldmfix::kLogicalStart);
  EXPECT_EQ(parts[0].sectors, 150000u);
  EXPECT_EQ(parts[0].type, "7");
  EXPECT_EQ(parts[1].start, ldmfix::kLogicalStart + 150000);
  EXPECT_EQ(parts[1].sectors, 70000u);
  EXPECT_EQ(parts[1].type, "e") << "FAT16 by LBA";
  EXPECT_EQ(testrig::ReadRange(basic, 6 * 512, 512), std::string(512, '\0')) << "no private header";
  EXPECT_EQ(testrig::ReadRange(basic, 0, 440), testrig::ReadRange(m_dynamic[0], 0, 440));
  const std::string ntfs = m_dir.File("basic-ntfs"), fat = m_dir.File("basic-fat");
  testrig::ExtractPartition(basic, parts[0], ntfs);
  testrig::ExtractPartition(basic, parts[1], fat);
  EXPECT_TRUE(testrig::CheckFs(ntfs, Fs::kNtfs, &report)) << report;
  EXPECT_TRUE(testrig::CheckFs(fat, Fs::kFat16, &report)) << report;
  ExpectFilesAsArchived(ntfs, fat);
}

// A GPT dynamic disk (tables by sgdisk, database by the LDM writer): its
// tables and LDM metadata partition go into the disk archive as the disk
// holds them, its volume into an archive of its own; restored onto the
// disk, the volume passes fsck.fat with every file, and the tables, the
// private header and the database are byte for byte as they were.
TEST_F(DynamicRestoreTest, AGptDynamicDiskIsRestoredIntoItsOwnVolume) {
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ldmtool");
  ldmfix::Config c;
  c.disks = 1;
  c.gpt = true;
  c.metaStart = 2048;
  c.metaSectors = 2048;
  c.dataStart = 4096;
  c.dataSectors = 122880;
  c.diskSectors = 131072;
  c.volumes = {{"Volume1", ldmfix::Kind::kSimple, 60000, 0, 0, {{0, 0, 60000, 0, 0}}}};
  const std::string image = m_dir.File("gptdyn.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sgdisk(image, {"-o", "-n", "1:2048:+1M", "-t", "1:4201", "-n", "2:4096:+60M", "-t", "2:4200"}));
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, {image}, &error)) << error;
  const std::string volume = m_dir.File("volume.fat");
  const std::map<std::string, std::string> files = {{"readme.txt", "on a GPT dynamic disk\n"},
                                                    {"data/big.bin", std::string(900000, 'g')}};
  ASSERT_TRUE(testrig::FormatFile(volume, 60000 * 512, Fs::kFat16, {"GPTDYN", files, {}}));
  ASSERT_TRUE(ldmfix::WriteVolumeData(c, 0, {image}, testrig::ReadFile(volume), &error)) << error;
  const std::string head = testrig::ReadRange(image, 0, 4096 * 512);
  const std::string tail = testrig::ReadRange(image, (c.diskSectors - 33) * 512, 33 * 512);
  StartOnImages({m_source, image});
  std::uint32_t step = OpenStep();
  const std::string path = m_dir.File("gptdyn.zqa");
  ASSERT_EQ(DiskBackup(step, 1, 0, path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  EXPECT_TRUE(std::filesystem::exists(m_dir.File("gptdyn_01.zqa")));
  // The volume's head is gone.
  testrig::WriteRange(image, c.dataStart * 512, std::string(64 * 512, '\x5A'));
  ASSERT_EQ(InitEngine(0), 0u);
  step = OpenStep();
  ASSERT_EQ(DiskRestore(step, 273, 1, 0, path), 0u);
  ASSERT_EQ(DiskRestore(step, 272, 1, 0, path), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_TRUE(testrig::ReadRange(image, 0, 4096 * 512) == head) << "the tables, private header and database";
  EXPECT_TRUE(testrig::ReadRange(image, (c.diskSectors - 33) * 512, 33 * 512) == tail);
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(image, &report)) << report;
  const std::string flat = m_dir.File("restored.fat");
  testrig::CopyRange(image, c.dataStart * 512, flat, 0, 60000 * 512);
  EXPECT_TRUE(testrig::CheckFs(flat, Fs::kFat16, &report)) << report;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(flat, Fs::kFat16, &got));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, Fs::kFat16), got), "");
  const testrig::RunResult scan = testrig::RunTool({"ldmtool", "-d", image, "scan"});
  EXPECT_TRUE(scan.ok()) << scan.err;
  std::string group = ldmfix::GroupGuid();
  for (auto& ch : group) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(scan.out.find(group), std::string::npos) << scan.out;
}

TEST_F(DynamicRestoreTest, AWholeDynamicDiskOnDiscsRestoresFromTheirFiles) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ldmtool");
  ZREQUIRE_TOOL("xorriso");
  cdarc::RegisterCdArchive();
  StartWithRestoredVolumes();
  if (HasFatalFailure()) return;
  ASSERT_EQ(StopEngine(), 0u);
  ASSERT_EQ(InitEngine(kStartCdbEmulator), 0u);
  for (std::uint8_t burner : {cdarc::kCdEmulator, cdarc::kDvdEmulator}) {
    const std::string stem = burner == cdarc::kCdEmulator ? "cd" : "dvd";
    SCOPED_TRACE(stem);
    // CDs of 6,000 blocks past the emulator's reserve (about 12 MiB): the
    // volumes take a set of them, the second volume's archive beginning on
    // a later disc. DVDs of 60,000: no 4 GiB images to write.
    cdarc::SetEmulatorFreeBlocksForTests(10240 + 40 + (burner == cdarc::kDvdEmulator ? 60000 : 6000));
    const std::string folder = m_dir.File("iso-" + stem);
    std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(HandleOf(step, 8, 1, 0, 0), m_dir.File(stem + ".zqa"), 1);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->flags = p->flags | backup::kBackupToDisc;
    p->burner = burner;
    std::snprintf(p->isoFolder, sizeof p->isoFolder, "%s", folder.c_str());
    ASSERT_EQ(stubAct(step, 274, rec.data(), std::uint32_t(rec.size())), 0u);
    ASSERT_EQ(Apply(step), 0u);
    ASSERT_EQ(StopEngine(), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_dir.File(stem + ".zqa"))) << "nothing goes beside the path";
    std::vector<std::string> discs;
    for (int i = 0; std::filesystem::exists(folder + "/" + stem + "_" + std::to_string(i) + ".iso"); ++i)
      discs.push_back(disctest::ExtractIso(folder + "/" + stem + "_" + std::to_string(i) + ".iso",
                                           m_dir.File(stem + "-disc" + std::to_string(i + 1))));
    if (burner == cdarc::kCdEmulator) ASSERT_GT(discs.size(), 2u);
    ASSERT_TRUE(std::filesystem::exists(discs.back() + "/DISK.ZQA"));
    // Both volumes' heads are gone, the second disk's part of the spanned one too.
    for (auto [disk, at] : {std::pair{0, 0ull}, std::pair{0, 150000ull}, std::pair{1, 0ull}})
      testrig::WriteRange(m_dynamic[disk], (ldmfix::kLogicalStart + at) * 512, std::string(64 * 512, '\x5A'));
    ASSERT_EQ(InitEngine(kStartCdbEmulator), 0u);
    archivetest::DiscFolders() = &discs;
    SetCritAnsHandler(archivetest::FindOnDiscs);
    step = OpenStep();
    const std::string path = discs.back() + "/DISK.ZQA";
    const EngineError checked = DiskRestore(step, 273, 1, 0, path);
    EXPECT_EQ(checked, 0u);
    ASSERT_EQ(DiskRestore(step, 272, 1, 0, path), 0u);
    const EngineError applied = Apply(step);
    SetCritAnsHandler(nullptr);
    archivetest::DiscFolders() = nullptr;
    ASSERT_EQ(applied, 0u);
    ASSERT_EQ(StopEngine(), 0u);
    EXPECT_EQ(Databases(), m_databases);
    ExpectLdmtoolReadsTheGroup();
    ExpectVolumesAsArchived();
    ASSERT_EQ(InitEngine(kStartCdbEmulator), 0u);
  }
  cdarc::SetEmulatorFreeBlocksForTests(0);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
}

}  // namespace
