// Archives in files of a partition's volume: a backup written into the
// NTFS volume of the same disk through the driver, found again by its
// reference of a partition, restored onto another disk; an archive that
// would overwrite the partition that holds it, or go into what it saves,
// is refused before anything is written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/partition/tests/ArchiveRequests.h"
#include "engine/core/Dispatch.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "engine/model/PartitionInfo.h"
#include "platform/trannic/trannic.h"

namespace {

using testrig::Fs;

using archivetest::kNtfs, archivetest::kFat16;

// The reference of the archive at path inside the partition's volume.
std::vector<std::uint8_t> BoundReference(CPartitionBase* holder, const std::string& path) {
  std::vector<std::uint8_t> host = archivetest::HostFileReference(path);
  backup::CArchive scratch(nullptr);
  EXPECT_EQ(scratch.TakeReference(holder, host.data()), 0u);
  const std::uint8_t* ref = scratch.GetReference();
  EXPECT_EQ(ref[trannic::kRefLocation], backup::kLocationObject);
  return std::vector<std::uint8_t>(ref, ref + std::size_t(ref[0] | ref[1] << 8));
}

EngineError Apply(std::uint32_t step) {
  std::uint8_t rec[4] = {};
  return stubAct(step, 262, rec, 4);
}

class ArchiveLocationTest : public EngineTest {
 protected:
  void SetUp() override {
    archivetest::RegisterServices();
    archivetest::CopyBackupDisk(m_dir, &m_source, &m_parts);
    if (HasFatalFailure()) return;
    m_target = m_dir.File("target.img");
    testrig::MakeImage(m_target, 200 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_target, testrig::SfdiskDump(m_source)));
    ASSERT_TRUE(testrig::FormatPartition(m_target, m_parts[kFat16], Fs::kFat16));
    StartOnImages({m_source, m_target});
  }

  CPartitionBase* Part(std::uint32_t step, std::uint32_t disk, std::uint32_t index) {
    return ResolveStep(step)->GetPc()->FindDiskByIndex(disk)->GetPartitionAtSector(std::uint32_t(m_parts[index].start));
  }

  EngineError Backup(std::uint32_t step, std::uint32_t source, std::uint32_t target, const std::string& path) {
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(source, path, 1, 0, "", target);
    return stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
  }

  static std::vector<std::uint8_t> BoundReference(CPartitionBase* holder, const std::string& path) {
    return ::BoundReference(holder, path);
  }

  // A restore of the archive at path inside the partition's volume.
  EngineError Restore(std::uint32_t step, std::int32_t code, std::uint32_t target, CPartitionBase* holder,
                      const std::string& path, const char* password = "") {
    std::vector<std::uint8_t> rec = archivetest::RestoreRecord(target, BoundReference(holder, path).data(), password);
    return stubAct(step, code, rec.data(), std::uint32_t(rec.size()));
  }

  // The source disk's NTFS volume holds the files and stays clean.
  void ExpectNtfsHolds(const std::vector<std::string>& names) {
    const std::string ntfs = m_dir.File("ntfs.vol");
    testrig::ExtractPartition(m_source, m_parts[kNtfs], ntfs);
    const testrig::RunResult listed = testrig::RunTool({"ntfsls", ntfs});
    ASSERT_TRUE(listed.ok()) << listed.err;
    for (const std::string& name : names) EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;
    const testrig::RunResult fix = testrig::RunTool({"ntfsfix", "-n", ntfs});
    EXPECT_TRUE(fix.ok()) << fix.out << fix.err;
  }

  std::string m_source, m_target;
  std::vector<testrig::PartSpan> m_parts;
};

TEST_F(ArchiveLocationTest, ABackupIntoAPartitionsVolumeRestoresFromThere) {
  ZREQUIRE_TOOL("ntfsls");
  ZREQUIRE_TOOL("ntfsfix");
  std::uint32_t step = OpenStep();
  // "C:" names the partition's own volume: the prefix is dropped.
  ASSERT_EQ(Backup(step, Part(step, 0, kFat16)->GetHandle(), Part(step, 0, kNtfs)->GetHandle(), "C:/fat16.zqa"), 0u);
  ASSERT_EQ(Apply(step), 0u);
  step = OpenStep();
  CPartitionBase* holder = Part(step, 0, kNtfs);
  // Onto the partition that holds it: refused.
  EXPECT_EQ(Restore(step, 272, holder->GetHandle(), holder, "/fat16.zqa"), backup::kRestoreOntoItself);
  // Onto a range that would delete it: refused too.
  {
    std::vector<std::uint8_t> rec = archivetest::RestoreRecord(Part(step, 0, kFat16)->GetHandle(),
                                                               BoundReference(holder, "/fat16.zqa").data(), "",
                                                               backup::kRestoreAsIs, holder->GetFirstSector() - 2048);
    EXPECT_EQ(stubAct(step, 273, rec.data(), std::uint32_t(rec.size())), backup::kRestoreOntoItself);
  }
  ASSERT_EQ(Restore(step, 272, Part(step, 1, kFat16)->GetHandle(), holder, "/fat16.zqa"), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  // The archive and its map are files of the NTFS volume, which stays clean,
  // and nothing of the name reached the host.
  ExpectNtfsHolds({"fat16.zqa", "fat16.kxw"});
  EXPECT_FALSE(std::filesystem::exists("/fat16.zqa"));
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[kFat16], Fs::kFat16, &report)) << report;
  std::map<std::string, std::string> want, got;
  ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kFat16, &want, m_parts[kFat16].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(m_target, Fs::kFat16, &got, m_parts[kFat16].offset()));
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
}

TEST_F(ArchiveLocationTest, AnArchiveIntoWhatItSavesIsRefused) {
  const std::string before = testrig::Sha256(m_source);
  const std::uint32_t step = OpenStep();
  CPartitionBase* ntfs = Part(step, 0, kNtfs);
  EXPECT_EQ(Backup(step, ntfs->GetHandle(), ntfs->GetHandle(), "/self.zqa"), backup::kBackupToItself);
  // A disk backup into a partition of that disk.
  const std::uint32_t disk = HandleOf(step, 8, 0, 0, 0);
  ASSERT_NE(disk, 0u);
  EXPECT_EQ(Backup(step, disk, ntfs->GetHandle(), "/disk.zqa"), backup::kBackupToItself);
  // A partition without a file system (the other disk's first, never formatted).
  CPartitionBase* blank = Part(step, 1, 0);
  ASSERT_TRUE(blank && !blank->IsFormatted());
  EXPECT_EQ(Backup(step, Part(step, 0, kFat16)->GetHandle(), blank->GetHandle(), "/x.zqa"), 69642u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(testrig::Sha256(m_source), before);
}

// A partition archive in the NTFS volume transformed into another one
// there (compressed, encrypted), merged there with a merged archive of its
// own, and the merged archive restored onto the disk the volume came from.
TEST_F(ArchiveLocationTest, TransformedAndMergedArchivesStayInThePartitionsVolume) {
  ZREQUIRE_TOOL("ntfsls");
  ZREQUIRE_TOOL("ntfsfix");
  std::map<std::string, std::string> want;
  ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kFat16, &want, m_parts[kFat16].offset()));
  std::uint32_t step = OpenStep();
  ASSERT_EQ(Backup(step, Part(step, 0, kFat16)->GetHandle(), Part(step, 0, kNtfs)->GetHandle(), "/plain.zqa"), 0u);
  ASSERT_EQ(Apply(step), 0u);

  step = OpenStep();
  CPartitionBase* holder = Part(step, 0, kNtfs);
  std::vector<std::uint8_t> tf(1380, 0);
  zbits::PutLE32(tf.data() + 4, backup::kBackupAutoNames);
  zbits::PutLE32(tf.data() + 8, 9);
  std::strncpy(reinterpret_cast<char*>(tf.data() + 16), "in-ntfs", 13);
  zbits::PutLE32(tf.data() + 172, holder->GetHandle());
  std::strncpy(reinterpret_cast<char*>(tf.data() + 176), "/sealed.zqa", 259);
  const std::vector<std::uint8_t> plain = BoundReference(holder, "/plain.zqa");
  std::memcpy(tf.data() + 436, plain.data(), plain.size());
  ASSERT_EQ(stubAct(step, 311, tf.data(), std::uint32_t(tf.size())), 0u);
  ASSERT_EQ(Apply(step), 0u);

  step = OpenStep();
  holder = Part(step, 0, kNtfs);
  std::vector<std::uint8_t> mg(320, 0);
  for (const char* p : {"/all.zqa", "/sealed.zqa"}) mg.insert(mg.end(), p, p + std::strlen(p) + 1);
  zbits::PutLE32(mg.data(), std::uint32_t(mg.size()));
  zbits::PutLE32(mg.data() + 4, 2);
  zbits::PutLE32(mg.data() + 8, holder->GetHandle());
  std::strncpy(reinterpret_cast<char*>(mg.data() + 176), "in-ntfs", 13);
  ASSERT_EQ(stubAct(step, 281, mg.data(), std::uint32_t(mg.size())), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  // The FAT16 volume emptied, then filled again from the merged archive.
  ASSERT_TRUE(testrig::FormatPartition(m_source, m_parts[kFat16], Fs::kFat16));
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;
  step = OpenStep();
  holder = Part(step, 0, kNtfs);
  ASSERT_EQ(Restore(step, 272, 0, holder, "/all.zqa", "in-ntfs"), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  ExpectNtfsHolds({"plain.zqa", "sealed.zqa", "all.zqa"});
  for (const char* name : {"/sealed.zqa", "/all.zqa"}) EXPECT_FALSE(std::filesystem::exists(name));
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_source, m_parts[kFat16], Fs::kFat16, &report)) << report;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kFat16, &got, m_parts[kFat16].offset()));
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
}

// A whole-disk archive kept in a file of a volume on the disk it would
// replace is refused before anything is written; from there it restores
// onto another disk.
using DiskArchiveLocationTest = EngineTest;

TEST_F(DiskArchiveLocationTest, ADiskArchiveInAVolumeOfItsTargetDiskIsRefused) {
  ZREQUIRE_TOOL("mcopy");
  archivetest::RegisterServices();
  const std::string disk = m_dir.File("disk.img"), other = m_dir.File("other.img");
  testrig::MakeImage(disk, 64 * testrig::kMiB);
  testrig::MakeImage(other, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(disk, "label: dos\nstart=2048, size=16MiB, type=6\nsize=40MiB, type=6\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(disk);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(testrig::FormatPartition(disk, parts[0], Fs::kFat16));
  ASSERT_TRUE(testrig::FormatPartition(disk, parts[1], Fs::kFat16));
  const std::string files = m_dir.File("files");
  std::filesystem::create_directories(files);
  testrig::WriteFile(files + "/data.txt", std::string(100000, 'z'));
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  const std::string first = disk + "@@" + std::to_string(parts[0].offset());
  const std::string holderVolume = disk + "@@" + std::to_string(parts[1].offset());
  ASSERT_TRUE(testrig::RunTool({"mcopy", "-i", first, files + "/data.txt", "::/DATA.TXT"}).ok());
  StartOnImages({disk, other});

  // The disk's archive, made in a host folder, then copied into the second volume.
  const std::string folder = m_dir.File("archive");
  std::filesystem::create_directories(folder);
  std::uint32_t step = OpenStep();
  {
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(HandleOf(step, 8, 0, 0, 0), folder + "/disk.zqa", 1);
    ASSERT_EQ(stubAct(step, 274, rec.data(), std::uint32_t(rec.size())), 0u);
    ASSERT_EQ(Apply(step), 0u);
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const testrig::RunResult put =
        testrig::RunTool({"mcopy", "-i", holderVolume, entry.path().string(), "::/" + entry.path().filename().string()});
    ASSERT_TRUE(put.ok()) << put.err;
  }
  ASSERT_EQ(Restart(0), 0u);
  const std::string before = testrig::Sha256(disk);
  step = OpenStep();
  CPartitionBase* holder =
      ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(std::uint32_t(parts[1].start));
  ASSERT_NE(holder, nullptr);
  const std::vector<std::uint8_t> ref = BoundReference(holder, "/disk.zqa");
  for (std::int32_t code : {273, 272}) {
    std::vector<std::uint8_t> rec = archivetest::RestoreRecord(HandleOf(step, 8, 0, 0, 0), ref.data());
    EXPECT_EQ(stubAct(step, code, rec.data(), std::uint32_t(rec.size())), backup::kRestoreOntoItself) << code;
  }
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(disk), before);

  // Onto the other disk it restores.
  step = OpenStep();
  holder = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(std::uint32_t(parts[1].start));
  std::vector<std::uint8_t> rec = archivetest::RestoreRecord(HandleOf(step, 8, 1, 0, 0), BoundReference(holder, "/disk.zqa").data());
  ASSERT_EQ(stubAct(step, 272, rec.data(), std::uint32_t(rec.size())), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  std::string report;
  ASSERT_EQ(testrig::ListPartitions(other).size(), 2u);
  EXPECT_TRUE(testrig::CheckPartition(other, parts[0], Fs::kFat16, &report)) << report;
  std::map<std::string, std::string> want, got;
  ASSERT_TRUE(testrig::VolumeManifest(disk, Fs::kFat16, &want, parts[0].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(other, Fs::kFat16, &got, parts[0].offset()));
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
}

// One path, two places: "a.zqa" of the host (the working folder) and
// "a.zqa" of the FAT32 volume are two archives, each handed out for its
// own password with its own contents, found again by the partition's
// handle or identity, and released apart.
TEST_F(ArchiveLocationTest, AHostFileAndAPartitionsFileOfOnePathAreTwoArchives) {
  constexpr std::uint32_t kFat32 = 0, kExt3 = 3;
  struct Cwd {
    std::filesystem::path was = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(was); }
  } cwd;
  std::filesystem::current_path(m_dir.path());
  std::uint32_t step = OpenStep();
  std::vector<std::uint8_t> host = archivetest::BackupRecord(Part(step, 0, kFat16)->GetHandle(), "a.zqa", 1, 0, "host");
  ASSERT_EQ(stubAct(step, 274, host.data(), std::uint32_t(host.size())), 0u);
  std::vector<std::uint8_t> inside = archivetest::BackupRecord(Part(step, 0, kExt3)->GetHandle(), "a.zqa", 1, 0, "part",
                                                               Part(step, 0, kFat32)->GetHandle());
  ASSERT_EQ(stubAct(step, 274, inside.data(), std::uint32_t(inside.size())), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_TRUE(std::filesystem::exists(m_dir.File("a.zqa")));

  step = OpenStep();
  const std::uint32_t holder = Part(step, 0, kFat32)->GetHandle();
  auto handle = [&](std::uint32_t location, const char* password, const std::uint8_t* identity, EngineError* e) {
    std::vector<std::uint8_t> rec(185 + 6, 0);
    zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
    std::memcpy(rec.data() + 8, password, std::strlen(password));
    zbits::PutLE32(rec.data() + 24, location);
    if (identity) std::memcpy(rec.data() + 28, identity, 156);
    std::memcpy(rec.data() + 184, "a.zqa", 5);
    *e = stubAct(step, 278, rec.data(), std::uint32_t(rec.size()));
    return rec;
  };
  auto firstSector = [&](std::uint32_t archive) {
    std::vector<std::uint8_t> info(backup::kArchiveInfoSize, 0);
    zbits::PutLE32(info.data(), archive);
    EXPECT_EQ(stubAct(step, 282, info.data(), backup::kArchiveInfoSize), 0u);
    return zbits::GetLE32(info.data() + backup::kAiInfo + offsetof(PartitionInfo, firstSector));
  };
  EngineError e = 0;
  (void)handle(0, "part", nullptr, &e);
  EXPECT_EQ(e, backup::kArchiveWrongPassword);  // the host's archive, not the partition's
  std::vector<std::uint8_t> hostRec = handle(0, "host", nullptr, &e);
  ASSERT_EQ(e, 0u);
  const std::uint32_t hostArchive = zbits::GetLE32(hostRec.data() + 4);
  EXPECT_EQ(firstSector(hostArchive), m_parts[kFat16].start);
  (void)handle(holder, "host", nullptr, &e);
  EXPECT_EQ(e, backup::kArchiveWrongPassword);  // the partition's archive, not the host's
  std::vector<std::uint8_t> partRec = handle(holder, "part", nullptr, &e);
  ASSERT_EQ(e, 0u);
  const std::uint32_t partArchive = zbits::GetLE32(partRec.data() + 4);
  ASSERT_NE(partArchive, 0u);
  EXPECT_NE(partArchive, hostArchive);
  EXPECT_EQ(firstSector(partArchive), m_parts[kExt3].start);
  EXPECT_EQ(zbits::GetLE32(partRec.data() + 40), m_parts[kFat32].start);
  // By identity alone: the same archive again; the host's again without one.
  std::vector<std::uint8_t> byId = handle(0, "part", partRec.data() + 28, &e);
  ASSERT_EQ(e, 0u);
  EXPECT_EQ(zbits::GetLE32(byId.data() + 4), partArchive);
  EXPECT_EQ(zbits::GetLE32(handle(0, "host", nullptr, &e).data() + 4), hostArchive);
  // Released by path in the partition: the host's archive stays.
  std::vector<std::uint8_t> release = partRec;
  zbits::PutLE32(release.data() + 4, 0);
  ASSERT_EQ(stubAct(step, 324, release.data(), std::uint32_t(release.size())), 0u);
  std::vector<std::uint8_t> info(backup::kArchiveInfoSize, 0);
  zbits::PutLE32(info.data(), partArchive);
  EXPECT_EQ(stubAct(step, 282, info.data(), backup::kArchiveInfoSize), 65573u);
  EXPECT_EQ(firstSector(hostArchive), m_parts[kFat16].start);
  zbits::PutLE32(hostRec.data() + 4, hostArchive);
  EXPECT_EQ(stubAct(step, 324, hostRec.data(), std::uint32_t(hostRec.size())), 0u);
  EXPECT_EQ(Apply(step), 0u);
}

}  // namespace
