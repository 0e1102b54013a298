// Partition backup and restore through stubAct on image disks: archives of
// a populated FAT32 and NTFS volume (plain, compressed, encrypted, split)
// restored in place onto another disk and judged by the real checkers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/PartitionArchive.h"
#include "backup/partition/tests/ArchiveRequests.h"
#include "engine/core/Dispatch.h"
#include "engine/core/Step.h"
#include "engine/core/StubAct.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/EngineState.h"
#include "engine/core/tests/EngineFixture.h"
#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "platform/trannic/trannic.h"
#include "vavezu/fsengines/FsCore.h"
#include "zynkhost/DriverServices.h"

namespace {

namespace fs = std::filesystem;
using testrig::Fs;

using archivetest::kFat32, archivetest::kNtfs, archivetest::kFat16, archivetest::kExt3;
constexpr Fs kFsOf[4] = {Fs::kFat32, Fs::kNtfs, Fs::kFat16, Fs::kExt3};


// The sectors a volume spans by its own boot sector or superblock.
std::uint64_t VolumeSectors(const std::string& image, const testrig::PartSpan& part, Fs fs) {
  const std::string head = testrig::ReadRange(image, part.offset(), 2048);
  auto le = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | std::uint8_t(head[at + i]);
    return v;
  };
  switch (fs) {
    case Fs::kNtfs: return le(40, 8) + 1;  // and the backup boot sector
    case Fs::kExt3: return le(1024 + 4, 4) * (2ull << le(1024 + 24, 4));
    default: return le(19, 2) ? le(19, 2) : le(32, 4);
  }
}

class PartitionArchiveTest : public EngineTest {
 protected:
  void SetUp() override {
    archivetest::RegisterServices();
    archivetest::CopyBackupDisk(m_dir, &m_source, &m_parts);
    if (HasFatalFailure()) return;
    m_target = m_dir.File("target.img");
    testrig::MakeImage(m_target, 200 * testrig::kMiB);
    MakeTarget();
    StartOnImages({m_source, m_target});
    ShowRestored(true);
  }

  // Settings byte 4: restored primary partitions shown (the cases here
  // judge their type ids), else hidden.
  static void ShowRestored(bool show) {
    LayoutSettings settings;
    CopyCurrentSettings(&settings);
    settings.doNotHideTarget = show ? 1 : 0;
    ASSERT_EQ(SaveLayout(&settings), 0u);
  }

  // The target disk: the same table, every volume freshly formatted empty.
  virtual void MakeTarget() {
    ASSERT_TRUE(testrig::Sfdisk(m_target, testrig::SfdiskDump(m_source)));
    for (std::uint32_t p : {kFat32, kNtfs, kFat16, kExt3})
      ASSERT_TRUE(testrig::FormatPartition(m_target, m_parts[p], kFsOf[p]));
  }

  std::uint32_t Partition(std::uint32_t step, std::uint32_t disk, std::uint32_t number) {
    return HandleOf(step, 13, disk, number, 1);
  }

  EngineError Backup(std::uint32_t step, std::uint32_t source, const std::string& path, std::uint32_t level,
                     std::uint32_t split, const char* password, std::uint32_t target = 0) {
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(source, path, level, split, password, target);
    return stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
  }

  EngineError Restore(std::uint32_t step, std::int32_t code, std::uint32_t target, const std::string& path,
                      const char* password, std::uint8_t flags = 0, std::uint32_t newStart = 0,
                      std::uint32_t newSize = 0, std::uint32_t* result = nullptr) {
    std::vector<std::uint8_t> rec = archivetest::RestoreRecord(target, archivetest::HostFileReference(path).data(),
                                                               password, flags, newStart, newSize);
    const EngineError e = stubAct(step, code, rec.data(), std::uint32_t(rec.size()));
    if (result) *result = reinterpret_cast<backup::RestoreParams*>(rec.data())->result;
    return e;
  }

  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }

  // Applies the step and stops the engine, for the real tools to judge the disks.
  void ApplyAndStop(std::uint32_t step) {
    ASSERT_EQ(Apply(step), 0u);
    ASSERT_EQ(StopEngine(), 0u);
    m_running = false;
  }

  // Backs a source partition up in a step of its own and applies it.
  void BackUp(std::uint32_t part, const std::string& path, std::uint32_t level, std::uint32_t split,
              const char* password) {
    const std::uint32_t step = OpenStep();
    ASSERT_EQ(Backup(step, Partition(step, 0, part), path, level, split, password), 0u);
    ASSERT_EQ(Apply(step), 0u);
  }

  // An increment of the FAT16 source over `from`, in a step of its own.
  EngineError Incremental(const std::string& path, const std::string& from) {
    std::vector<std::uint8_t> rec(backup::kBackupPath + path.size() + 1 + from.size() + 1, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    const std::uint32_t step = OpenStep();
    p->length = std::uint32_t(rec.size());
    p->source = Partition(step, 0, kFat16);
    p->flags = backup::kBackupAutoNames | backup::kBackupIncremental;
    p->level = 1;
    std::strncpy(p->password, "pw", 13);
    p->basePathOffset = std::uint32_t(backup::kBackupPath + path.size() + 1);
    std::memcpy(rec.data() + backup::kBackupPath, path.c_str(), path.size());
    std::memcpy(rec.data() + p->basePathOffset, from.c_str(), from.size());
    const EngineError e = stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
    if (e == 0) return Apply(step);
    std::uint8_t close[4] = {};
    stubAct(step, 259, close, 4);
    return e;
  }

  // A file changes on the FAT16 source, with the engine stopped.
  void ChangeFat16Source() {
    ASSERT_EQ(StopEngine(), 0u);
    const std::string volume = m_dir.File("fat16.vol");
    testrig::ExtractPartition(m_source, m_parts[kFat16], volume);
    ASSERT_TRUE(testrig::FatPut(volume, {{"/CHANGED.TXT", std::string(300000, 'c')}}));
    testrig::CopyRange(volume, 0, m_source, m_parts[kFat16].offset(), m_parts[kFat16].bytes());
    ASSERT_EQ(InitEngine(0), 0u);
  }

  std::uint64_t ArchiveBytes(const std::string& stem, int* volumes) {
    std::uint64_t total = 0;
    *volumes = 0;
    for (const auto& e : fs::directory_iterator(m_dir.path()))
      if (e.path().stem() == stem && e.path().extension() != ".img" && e.path().extension() != ".kxw") {
        total += fs::file_size(e.path());
        ++*volumes;
      }
    return total;
  }

  std::map<std::string, std::string> Manifest(const std::string& image, std::uint32_t part) {
    std::map<std::string, std::string> m;
    EXPECT_TRUE(testrig::VolumeManifest(image, kFsOf[part], &m, m_parts[part].offset()));
    return m;
  }

  std::string TargetSha() { return testrig::Sha256(m_target); }

  // The restored volume on the target: clean by its checker, the source's
  // files, and (fills) spanning its partition, less at most a cluster's
  // rounding.
  void ExpectRestored(const testrig::PartSpan& placed, std::uint32_t part, bool fills) {
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(m_target, placed, kFsOf[part], &report)) << report;
    std::map<std::string, std::string> now;
    ASSERT_TRUE(testrig::VolumeManifest(m_target, kFsOf[part], &now, placed.offset()));
    EXPECT_EQ(testrig::ManifestDifference(Manifest(m_source, part), now), "");
    if (!fills) return;
    const std::uint64_t volume = VolumeSectors(m_target, placed, kFsOf[part]);
    EXPECT_LE(volume, placed.sectors);
    EXPECT_GE(volume + 64, placed.sectors) << volume << " of " << placed.sectors;
  }

  std::string m_source, m_target;
  std::vector<testrig::PartSpan> m_parts;
};

struct RoundTrip {
  std::uint32_t part;
  const char* stem;
  std::uint32_t level, split;  // split: volume sectors (0: one volume)
  const char* password;
};

class ArchiveRoundTrip : public PartitionArchiveTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ArchiveRoundTrip, RestoresInPlaceOntoAnotherDiskFileForFile) {
  const RoundTrip& c = GetParam();
  const std::string path = m_dir.File(std::string(c.stem) + ".zqa");
  BackUp(c.part, path, c.level, c.split, c.password);
  int volumes = 0;
  const std::uint64_t bytes = ArchiveBytes(c.stem, &volumes);
  EXPECT_EQ(volumes > 1, c.split != 0) << volumes;
  // Its map lies beside it, so that a restore need not read every volume to find its blocks.
  EXPECT_TRUE(fs::exists(m_dir.File(std::string(c.stem) + ".kxw")));
  if (c.level) {
    // Only used clusters are stored, and they compress.
    std::uint8_t info[1312] = {};
    zbits::PutLE32(info, 1312);
    zbits::PutLE32(info + 4, Partition(0, 0, c.part));
    ASSERT_EQ(stubAct(0, 110, info, sizeof info), 0u);
    EXPECT_LT(bytes, std::uint64_t{zbits::GetLE32(info + 957)} * 512);
    // A counting run over ten sampled blocks comes near the real size.
    std::vector<std::uint8_t> predict(backup::kBackupPath + 2, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(predict.data());
    p->length = std::uint32_t(predict.size());
    p->source = Partition(0, 0, c.part);
    p->level = c.level;
    p->estimateMode = 3;
    ASSERT_EQ(stubAct(0, 297, predict.data(), std::uint32_t(predict.size())), 0u);
    const double predicted = double(std::uint64_t{p->predictedBytes});
    EXPECT_NEAR(predicted / double(bytes), 1.0, 0.25) << predicted << " for " << bytes;
  }
  const std::string shaBefore = TargetSha();
  std::uint32_t step = OpenStep();
  EXPECT_EQ(Restore(step, 273, Partition(step, 1, c.part), path, c.password), 0u);
  EXPECT_EQ(TargetSha(), shaBefore) << "a check leaves the target as it was";
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, c.part), path, c.password), 0u);
  EXPECT_EQ(TargetSha(), shaBefore) << "a queued restore writes nothing";
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[c.part], kFsOf[c.part], &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(Manifest(m_source, c.part), Manifest(m_target, c.part)), "");
  // The password is kept nowhere on disk: not in the engine folder, not in an archive.
  if (c.password[0]) {
    for (const auto& e : fs::recursive_directory_iterator(m_dir.path())) {
      if (e.is_regular_file() && e.path().extension() != ".img") {
        EXPECT_EQ(testrig::ReadFile(e.path().string()).find(c.password), std::string::npos) << e.path();
      }
    }
  }
}

// The stat of a file of a mounted volume (zeros when it has none).
struct stat StatOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) std::memset(&st, 0, sizeof st);
  return st;
}

std::string Attribute(const std::string& path, const char* name) {
  char value[4096] = {};
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  return n > 0 ? std::string(value, std::size_t(n)) : std::string();
}

// The NTFS volume restored by copying its files into a partition smaller
// than archived: its second name stays a name of the same file, the sparse
// file keeps its holes and the compressed one its compression (so the copy
// fits where the source's files fit), the named stream, the security
// descriptors and the times stay; ntfsfix and ntfs-3g judge it.
TEST_F(PartitionArchiveTest, AFileCopyRestoreKeepsLinksHolesCompressionStreamsSecurityAndTimes) {
  const std::string path = m_dir.File("ntfs.zqa");
  BackUp(kNtfs, path, 1, 0, "");
  const std::uint32_t smaller = 40 * 2048;
  std::uint32_t step = OpenStep();
  std::uint32_t result = 0;
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kNtfs), path, "", backup::kRestoreRecreate | backup::kRestoreByFiles,
                    0, smaller, &result),
            0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
  testrig::PartSpan placed{};
  for (const testrig::PartSpan& p : testrig::ListPartitions(m_target))
    if (p.start == m_parts[kNtfs].start) placed = p;
  ASSERT_EQ(placed.sectors, smaller) << testrig::SfdiskDump(m_target);
  ExpectRestored(placed, kNtfs, false);
  const std::string source = m_dir.File("source.ntfs"), copy = m_dir.File("copy.ntfs");
  testrig::ExtractPartition(m_source, m_parts[kNtfs], source);
  testrig::ExtractPartition(m_target, placed, copy);
  testrig::ReadOnlyMount was(source, Fs::kNtfs, "streams_interface=xattr"), now(copy, Fs::kNtfs, "streams_interface=xattr");
  ASSERT_TRUE(was.ok()) << was.error();
  ASSERT_TRUE(now.ok()) << now.error();
  const struct stat a = StatOf(now.path() + "/docs/random.bin"), b = StatOf(now.path() + "/docs/sub/second-name.bin");
  EXPECT_EQ(a.st_ino, b.st_ino) << "two names of one file";
  EXPECT_EQ(a.st_nlink, 2u);
  const struct stat sparse = StatOf(now.path() + "/sparse.bin");
  EXPECT_EQ(sparse.st_size, 30 * 1024 * 1024);
  EXPECT_LT(std::uint64_t(sparse.st_blocks) * 512, 4ull << 20) << "the holes take no clusters";
  const std::string compressed = Attribute(now.path() + "/comp/numbers.txt", "system.ntfs_attrib_be");
  ASSERT_EQ(compressed.size(), 4u);
  EXPECT_TRUE(std::uint8_t(compressed[2]) & 0x08) << "FILE_ATTRIBUTE_COMPRESSED";
  EXPECT_EQ(Attribute(now.path() + "/docs/streamed.txt", "user.side"), "side data");
  for (const char* file : {"/docs/random.bin", "/comp/numbers.txt"}) {
    const std::string acl = Attribute(was.path() + file, "system.ntfs_acl");
    EXPECT_FALSE(acl.empty()) << file;
    EXPECT_EQ(Attribute(now.path() + file, "system.ntfs_acl"), acl) << file << ": its security descriptor";
  }
  for (const char* file : {"/docs/random.bin", "/plain-numbers.txt", "/docs", "/comp/numbers.txt"}) {
    const struct stat then = StatOf(was.path() + file), after = StatOf(now.path() + file);
    EXPECT_EQ(after.st_mtim.tv_sec, then.st_mtim.tv_sec) << file;
    EXPECT_EQ(after.st_mtim.tv_nsec / 100, then.st_mtim.tv_nsec / 100) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, ArchiveRoundTrip,
    ::testing::Values(RoundTrip{kFat32, "fatplain", 0, 0, ""},
                      RoundTrip{kNtfs, "ntfssealed", 6, 4 * 4096, "s3cret"},  // encrypted, volumes of 8 MiB
                      RoundTrip{kFat16, "fat16", 9, 0, ""}, RoundTrip{kExt3, "ext3", 1, 0, "s3cret"}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.stem); });

TEST_F(PartitionArchiveTest, DamagedArchivesAndWrongPasswordsAreRefusedAndTheTargetKeepsItsBytes) {
  const std::string path = m_dir.File("fat.zqa");
  BackUp(kFat32, path, 3, 0, "pw");
  std::uint32_t step = OpenStep();
  std::uint32_t target = Partition(step, 1, kFat32);
  EXPECT_EQ(Restore(step, 294, target, path, "pw"), 0u) << "a sound archive passes the check";
  EXPECT_EQ(Restore(step, 294, target, path, "wrong"), backup::kArchiveWrongPassword);
  EXPECT_EQ(Restore(step, 272, target, path, "wrong"), backup::kArchiveWrongPassword);
  // A smaller partition with room for the data would take it by a file copy.
  EXPECT_EQ(Restore(step, 273, Partition(step, 1, kFat16), path, "pw"), 0u);

  // One flipped byte in the middle of the archive.
  const std::uint64_t size = fs::file_size(path);
  std::string byte = testrig::ReadRange(path, size / 2, 1);
  byte[0] = char(byte[0] ^ 0x20);
  testrig::WriteRange(path, size / 2, byte);
  const std::string shaBefore = TargetSha();
  EXPECT_EQ(Restore(step, 294, target, path, "pw"), trannic::kDamaged);
  // A check reads every record. Queued, a restore reads none; applied, it
  // reads them all before the target is written, and refuses. The engine
  // then starts anew for the next step.
  auto refusedWhenApplied = [&](const std::string& archive, const char* pw, EngineError refusal) {
    EXPECT_EQ(Restore(step, 273, target, archive, pw), refusal);
    EXPECT_EQ(Restore(step, 272, target, archive, pw), 0u);
    EXPECT_EQ(Apply(step), refusal);
    EXPECT_EQ(TargetSha(), shaBefore);
    ASSERT_EQ(StopEngine(), 0u);
    ASSERT_EQ(InitEngine(0), 0u);
    step = OpenStep();
    target = Partition(step, 1, kFat32);
  };
  refusedWhenApplied(path, "pw", trannic::kDamaged);

  // Sound archives of the partition (its sectors, `used` of them in use)
  // with 8-sector records at the given first sectors.
  const auto sectors = std::uint32_t(m_parts[kFat32].sectors);
  auto makeArchive = [&](const std::string& file, std::uint32_t used, std::vector<std::uint32_t> firsts) {
    backup::CArchive a(nullptr);
    std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
    trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", file.c_str());
    ASSERT_EQ(a.SetReference(ref.data()), 0u);
    std::vector<std::uint8_t> header(3817, 0);
    zbits::PutLE32(&header[trannic::kHdrLength], 3817);
    zbits::PutLE32(&header[trannic::kHdrBlockSize], 4096);
    zbits::PutLE32(&header[trannic::kHdrHandleLength], 457);
    zbits::PutLE32(&header[trannic::kHdrHandleArea + 20], sectors);
    zbits::PutLE32(&header[trannic::kHdrHandleArea + 56], used);
    ASSERT_EQ(a.Create(nullptr, 0, 0, header.data(), nullptr), 0u);
    std::vector<std::uint8_t> data(8 * 512, 0x5A);
    for (std::uint32_t first : firsts) {
      backup::ImageDescriptor d{};
      d.first = first;
      d.units = 8;
      d.unitSectors = 1;
      std::uint32_t count = 8;
      ASSERT_EQ(a.WriteNextBlock(reinterpret_cast<std::uint8_t*>(&d), nullptr, data.data(), nullptr, &count), 0u);
    }
    ASSERT_EQ(a.Close(), 0u);
  };
  // A record that lies past the end of the archived partition (the second
  // ends 4 sectors past it).
  const std::string past = m_dir.File("past.zqa");
  makeArchive(past, 0, {0u, sectors - 4});
  refusedWhenApplied(past, "", trannic::kDamaged);
  // Data in use, but no record holds any: restored, it would leave the
  // target empty.
  const std::string empty = m_dir.File("empty.zqa");
  makeArchive(empty, 4096, {});
  refusedWhenApplied(empty, "", 65573u);
  byte[0] = char(byte[0] ^ 0x20);
  testrig::WriteRange(path, size / 2, byte);
  // Restores by file copy and over a range of other partitions plan; fewer
  // sectors than the data are no room; a range across the end of the disk
  // or into the extended partition is refused.
  const auto archived = std::uint32_t(m_parts[kFat32].sectors);
  EXPECT_EQ(Restore(step, 273, target, path, "pw", backup::kRestoreByFiles), 0u);
  EXPECT_EQ(Restore(step, 273, target, path, "pw", backup::kRestoreRecreate, 0, archived - 2048), 0u);
  EXPECT_EQ(Restore(step, 272, target, path, "pw", backup::kRestoreRecreate, 0, 1000), 65539u);
  EXPECT_EQ(Restore(step, 273, target, path, "pw", backup::kRestoreAsIs, std::uint32_t(m_parts[kFat32].start) + 2048, 0),
            0u);
  EXPECT_EQ(Restore(step, 272, target, path, "pw", backup::kRestoreAsIs, 0, 0), zerr::kBadParameter);
  EXPECT_EQ(Restore(step, 272, target, path, "pw", backup::kRestoreAsIs, std::uint32_t(m_parts[kExt3].start), 0),
            65539u) << "past the disk's end";
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_EQ(TargetSha(), shaBefore);
}

// Restores that make their partition: onto free space, onto an exact range
// and into more room than archived, the file system grown to fill it.
struct Placed {
  std::uint32_t part;
  const char* stem;
  std::uint8_t flags;
  std::uint32_t newStart;  // sectors
  bool grow;               // "NewSize" 30 % above the archived size
  bool ontoPartition;      // the target is a partition that large (deleted first)
};

class PlacedRestore : public PartitionArchiveTest, public ::testing::WithParamInterface<Placed> {
 protected:
  // A small partition at the start of the disk, then free space, and the
  // partition to restore into when the case has one.
  void MakeTarget() override {
    const Placed& c = GetParam();
    std::string table = "label: dos\nstart=2048, size=16MiB, type=83\n";
    if (c.ontoPartition)
      table += "start=" + std::to_string(kPlace) + ", size=" + std::to_string(Grown(c)) + ", type=83\n";
    ASSERT_TRUE(testrig::Sfdisk(m_target, table));
  }
  std::uint32_t Grown(const Placed& c) const { return std::uint32_t(m_parts[c.part].sectors * 13 / 10); }
  static constexpr std::uint32_t kPlace = 40960;      // 20 MiB
  static constexpr std::uint32_t kFreeStart = 34816;  // the free space, after the first partition
};

TEST_P(PlacedRestore, MakesItsPartitionAndFillsIt) {
  const Placed& c = GetParam();
  const std::string path = m_dir.File(std::string(c.stem) + ".zqa");
  BackUp(c.part, path, 1, 0, "");
  const std::uint32_t archived = std::uint32_t(m_parts[c.part].sectors);
  const std::uint32_t size = c.grow ? Grown(c) : archived;
  const std::string shaBefore = TargetSha();
  std::uint32_t step = OpenStep();
  const std::uint32_t target = c.ontoPartition ? HandleOf(step, 13, 1, 1, 1) : 0;
  CPartitionBase* space = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetPartitionAtSector(kPlace);
  ASSERT_NE(space, nullptr);
  ASSERT_EQ(space->IsFreeSpace(), !c.ontoPartition);
  std::uint32_t made = 0;
  EXPECT_EQ(Restore(step, 273, space->GetHandle(), path, "", c.flags, c.newStart, c.grow ? size : 0), 0u);
  ASSERT_EQ(Restore(step, 272, target ? target : space->GetHandle(), path, "", c.flags, c.newStart,
                    c.grow ? size : 0, &made),
            0u);
  EXPECT_NE(made, 0u);
  EXPECT_EQ(TargetSha(), shaBefore) << "a queued restore writes nothing";
  ApplyAndStop(step);
  if (HasFatalFailure()) return;

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 2u);
  const testrig::PartSpan& placed = parts[1];
  if (c.newStart || c.ontoPartition) {
    EXPECT_EQ(placed.start, c.newStart ? c.newStart : kPlace);
  } else {  // the free space's first aligned start
    EXPECT_GE(placed.start, kFreeStart);
    EXPECT_LT(placed.start, kFreeStart + 16065);
  }
  EXPECT_EQ(placed.sectors, size);
  EXPECT_EQ(placed.type, m_parts[c.part].type);
  ExpectRestored(placed, c.part, true);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, PlacedRestore,
    ::testing::Values(Placed{kFat16, "free", 0, 0, false, false},                          // aligned free space
                      Placed{kExt3, "range", backup::kRestoreAsIs, 61440, false, false},   // exactly there
                      Placed{kNtfs, "larger", 0, 0, true, true},                           // a larger partition
                      Placed{kFat32, "fat32grown", 0, 0, true, false},
                      Placed{kExt3, "ext3grown", 0, 0, true, false}),
    [](const ::testing::TestParamInfo<Placed>& info) { return std::string(info.param.stem); });

TEST_F(PartitionArchiveTest, AnIncrementHoldsTheChangedBlocksAndRestoresWithItsBase) {
  const std::string base = m_dir.File("base.zqa"), increment = m_dir.File("increment.zqa");
  BackUp(kFat16, base, 1, 0, "pw");
  ASSERT_NO_FATAL_FAILURE(ChangeFat16Source());

  auto incremental = [&](const std::string& path, const std::string& from) { return Incremental(path, from); };
  ASSERT_EQ(incremental(increment, base), 0u);
  EXPECT_LT(fs::file_size(increment) * 4, fs::file_size(base)) << "only the changed blocks are stored";
  // An increment named as the base gives way to its own base: the second
  // increment builds on the first archive and needs nothing of the first
  // increment.
  const std::string second = m_dir.File("second.zqa");
  ASSERT_EQ(incremental(second, increment), 0u);
  EXPECT_LT(fs::file_size(second) * 4, fs::file_size(base));
  // The increment's information names its base by an archive handle; with
  // the base gone the information is refused.
  auto infoOf = [&](const std::string& path, std::vector<std::uint8_t>* info) {
    std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
    trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str());
    auto a = std::make_unique<backup::CArchive>(nullptr);
    EXPECT_EQ(a->SetReference(ref.data()), 0u);
    EXPECT_TRUE(a->SetPassword("pw"));
    info->assign(backup::kArchiveInfoSize, 0);
    const EngineError e = a->GetArchiveInfo(info->data());
    return std::make_pair(e, std::move(a));
  };
  {
    std::vector<std::uint8_t> info;
    auto [e, a] = infoOf(increment, &info);
    ASSERT_EQ(e, 0u);
    EXPECT_EQ(info[backup::kAiFlags] & 0x40, 0x40);
    backup::CArchive* named = backup::ResolveArchive(zbits::GetLE32(&info[backup::kAiBase]));
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named, a->GetBaseArchiveObject());
    EXPECT_STREQ(named->GetFileName(), base.c_str());
    std::vector<std::uint8_t> baseInfo;
    EXPECT_EQ(infoOf(base, &baseInfo).first, 0u);
    EXPECT_EQ(zbits::GetLE32(&baseInfo[backup::kAiBase]), 0u) << "a full archive has no base";
    fs::rename(base, base + ".away");
    EXPECT_NE(infoOf(increment, &info).first, 0u);
    fs::rename(base + ".away", base);
  }

  std::uint32_t step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kFat16), increment, "pw"), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[kFat16], Fs::kFat16, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(Manifest(m_source, kFat16), Manifest(m_target, kFat16)), "");

  ASSERT_TRUE(fs::remove(increment));
  ASSERT_TRUE(testrig::FormatPartition(m_target, m_parts[kFat16], Fs::kFat16));
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;
  step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kFat16), second, "pw"), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[kFat16], Fs::kFat16, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(Manifest(m_source, kFat16), Manifest(m_target, kFat16)), "");

  // Copied file by file, an increment reads what it left out from its base.
  ASSERT_TRUE(testrig::FormatPartition(m_target, m_parts[kFat16], Fs::kFat16));
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;
  step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kFat16), second, "pw", backup::kRestoreRecreate | backup::kRestoreByFiles),
            0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[kFat16], Fs::kFat16, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(Manifest(m_source, kFat16), Manifest(m_target, kFat16)), "");
}

// The percentages a restore of an increment hands to the progress window,
// in place, where every record (the base's, then the increment's) is
// checked before the first is written: they run from 0 to 100 once, never
// falling and never above 100, and reach 100 only with the last record;
// the check takes the first half.
TEST_F(PartitionArchiveTest, AnIncrementsRestoreShowsItsProgressRunningToItsEndOnce) {
  const std::string base = m_dir.File("base.zqa"), increment = m_dir.File("increment.zqa");
  BackUp(kFat16, base, 1, 0, "pw");
  ASSERT_NO_FATAL_FAILURE(ChangeFat16Source());
  ASSERT_EQ(Incremental(increment, base), 0u);
  ASSERT_NO_FATAL_FAILURE(archivetest::RecordOperationPercents());
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kFat16), increment, "pw"), 0u);
  archivetest::OperationPercents().clear();
  ASSERT_EQ(Apply(step), 0u);
  const std::vector<std::uint32_t>& g_percents = archivetest::OperationPercents();
  ASSERT_GE(g_percents.size(), 10u);
  const std::string seen = archivetest::PercentsSeen();
  for (std::size_t i = 1; i < g_percents.size(); ++i) ASSERT_LE(g_percents[i - 1], g_percents[i]) << seen;
  EXPECT_LE(g_percents.back(), 100u) << seen;
  EXPECT_EQ(g_percents.back(), 100u) << seen;
  // 100 comes with the last record and the end of the pass, no sooner.
  EXPECT_LE(std::count(g_percents.begin(), g_percents.end(), 100u), 2) << seen;
  EXPECT_EQ(std::count(g_percents.begin(), g_percents.end(), 50u) >= 1, true) << "the check's end: " << seen;
  EXPECT_TRUE(std::any_of(g_percents.begin(), g_percents.end(), [](std::uint32_t p) { return p > 0 && p < 50; }))
      << seen;
  EXPECT_TRUE(std::any_of(g_percents.begin(), g_percents.end(), [](std::uint32_t p) { return p > 50 && p < 100; }))
      << seen;
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[kFat16], Fs::kFat16, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(Manifest(m_source, kFat16), Manifest(m_target, kFat16)), "");
}

TEST_F(PartitionArchiveTest, ABackupOntoItsOwnPartitionAndRequestsWithoutWhatTheyNeedAreRefused) {
  const std::uint32_t step = OpenStep();
  const std::uint32_t source = Partition(step, 0, kNtfs);
  const std::string path = m_dir.File("self.zqa");
  EXPECT_EQ(Backup(step, source, path, 0, 0, "", source), backup::kBackupToItself);
  // An MBR backup is predicted as one block.
  std::vector<std::uint8_t> rec(1300, 0);
  zbits::PutLE32(rec.data(), 1300);
  zbits::PutLE32(rec.data() + 4, source);
  zbits::PutLE32(rec.data() + 16, backup::kBackupMbr);
  std::memcpy(rec.data() + backup::kBackupPath, "/x", 2);
  EXPECT_EQ(stubAct(step, 297, rec.data(), 1300), 0u);
  EXPECT_EQ(zbits::GetLE64(rec.data() + 718), 2097152u);
  // A disk's is the sum of its volumes' and a block.
  zbits::PutLE32(rec.data() + 4, HandleOf(step, 8, 0, 0, 0));
  zbits::PutLE32(rec.data() + 16, 0);
  EXPECT_EQ(stubAct(step, 297, rec.data(), 1300), 0u);
  EXPECT_GT(zbits::GetLE64(rec.data() + 718), 4 * 2097152u);
  // A disk's increment without a base is refused; its counting run writes
  // nothing and answers its size.
  for (std::uint32_t flags : {backup::kBackupIncremental, backup::kBackupCounting}) {
    std::vector<std::uint8_t> disk(backup::kBackupPath + path.size() + 1, 0);
    zbits::PutLE32(disk.data(), std::uint32_t(disk.size()));
    zbits::PutLE32(disk.data() + 4, HandleOf(step, 8, 0, 0, 0));
    zbits::PutLE32(disk.data() + 16, flags);
    disk[24] = 1;
    std::memcpy(disk.data() + backup::kBackupPath, path.c_str(), path.size());
    const EngineError e = stubAct(step, 274, disk.data(), std::uint32_t(disk.size()));
    EXPECT_EQ(e, flags == backup::kBackupCounting ? 0u : 69642u) << flags;
    if (flags == backup::kBackupCounting) {
      EXPECT_GT(zbits::GetLE64(disk.data() + 718), 4 * 2097152u);
    }
  }
  // A partition's counting run answers what the size prediction's counting
  // over every used block answers.
  {
    std::vector<std::uint8_t> count(backup::kBackupPath + path.size() + 1, 0);
    zbits::PutLE32(count.data(), std::uint32_t(count.size()));
    zbits::PutLE32(count.data() + 4, source);
    zbits::PutLE32(count.data() + 16, backup::kBackupCounting);
    count[24] = 3;
    std::memcpy(count.data() + backup::kBackupPath, path.c_str(), path.size());
    std::vector<std::uint8_t> predict = count;
    ASSERT_EQ(stubAct(step, 274, count.data(), std::uint32_t(count.size())), 0u);
    zbits::PutLE32(predict.data() + 16, 0);
    predict[717] = 4;
    ASSERT_EQ(stubAct(step, 297, predict.data(), std::uint32_t(predict.size())), 0u);
    EXPECT_GT(zbits::GetLE64(count.data() + 718), 2097152u);
    EXPECT_EQ(zbits::GetLE64(count.data() + 718), zbits::GetLE64(predict.data() + 718));
  }
  // Short records.
  EXPECT_EQ(stubAct(step, 274, rec.data(), 1210), zerr::kParamMemoryTooSmall);
  EXPECT_EQ(stubAct(step, 272, rec.data(), 204), zerr::kParamMemoryTooSmall);
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_FALSE(fs::exists(path));
}

// An archive opened by path for its information: its handle with the
// right password only, the information of its header, and its release.
TEST_F(PartitionArchiveTest, AnArchiveHandleGivesItsInformationUntilReleased) {
  const std::string path = m_dir.File("info.zqa");
  BackUp(kFat16, path, 1, 0, "sesame");
  const std::uint32_t step = OpenStep();
  std::vector<std::uint8_t> rec(185 + path.size() + 1, 0);
  zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
  std::memcpy(rec.data() + 184, path.c_str(), path.size());
  std::memcpy(rec.data() + 8, "wrong", 5);
  EXPECT_EQ(stubAct(step, 278, rec.data(), std::uint32_t(rec.size())), backup::kArchiveWrongPassword);
  EXPECT_EQ(stubAct(step, 278, rec.data(), 184), zerr::kParamMemoryTooSmall);
  std::memset(rec.data() + 8, 0, 16);
  std::memcpy(rec.data() + 8, "sesame", 6);
  ASSERT_EQ(stubAct(step, 278, rec.data(), std::uint32_t(rec.size())), 0u);
  const std::uint32_t handle = zbits::GetLE32(rec.data() + 4);
  ASSERT_NE(handle, 0u);
  std::vector<std::uint8_t> info(backup::kArchiveInfoSize, 0);
  zbits::PutLE32(info.data(), handle);
  EXPECT_EQ(stubAct(step, 282, info.data(), backup::kArchiveInfoSize - 1), kNotSupported);
  ASSERT_EQ(stubAct(step, 282, info.data(), backup::kArchiveInfoSize), 0u);
  EXPECT_EQ(zbits::GetLE32(info.data() + backup::kAiKind), 1u);  // a partition
  EXPECT_EQ(info[backup::kAiFlags] & 0x01, 0x01);                // encrypted
  EXPECT_EQ(zbits::GetLE32(info.data() + backup::kAiInfo + offsetof(PartitionInfo, firstSector)), m_parts[kFat16].start);
  std::vector<std::uint8_t> release(185, 0);
  zbits::PutLE32(release.data(), 185);
  EXPECT_EQ(stubAct(step, 324, release.data(), 185), zerr::kBadParameter);  // neither handle nor path
  zbits::PutLE32(release.data() + 4, handle);
  EXPECT_EQ(stubAct(step, 324, release.data(), 185), 0u);
  zbits::PutLE32(info.data(), handle);
  EXPECT_EQ(stubAct(step, 282, info.data(), backup::kArchiveInfoSize), 65573u);
  EXPECT_EQ(Apply(step), 0u);
}

TEST_F(PartitionArchiveTest, TheUsersCommandsFrameTheBackupAndAFailedFirstOneStopsIt) {
  const std::string log = m_dir.File("commands.log");
  auto setCommands = [&](const std::string& before) {
    LayoutSettings settings;
    CopyCurrentSettings(&settings);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&settings);
    const std::string record =
        "/bin/sh -c \"echo $VANDREL_BACKUPLEVEL $VANDREL_BACKUPERROR $VANDREL_VSSACTIVE >> " + log + "\"";
    for (std::size_t at : {940u, 1196u, 1452u}) {
      const std::string& line = at == 940 ? before : record;
      std::memset(bytes + at, 0, 256);
      std::memcpy(bytes + at, line.c_str(), line.size());
    }
    ASSERT_EQ(SaveLayout(&settings), 0u);
  };
  setCommands("/bin/sh -c \"echo $VANDREL_BACKUPLEVEL $VANDREL_BACKUPERROR $VANDREL_VSSACTIVE >> " + log + "\"");
  const std::string path = m_dir.File("framed.zqa");
  BackUp(kFat16, path, 1, 0, "");
  EXPECT_EQ(testrig::ReadFile(log), "BEFOREBACKUP 0 NO\nAFTERSNAPSHOT 0 NO\nAFTERBACKUP 0 NO\n");
  setCommands("/bin/false");
  fs::remove(path);
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Backup(step, Partition(step, 0, kFat16), path, 1, 0, ""), 0u);
  EXPECT_EQ(Apply(step), 69656u);
  EXPECT_FALSE(fs::exists(path));
}

int g_overwriteAnswer = 1;
std::vector<int> g_questions;
int AnswerOverwrite(int question, int additional) {
  g_questions.push_back(additional);
  return question == 273 ? g_overwriteAnswer : 1;
}

TEST_F(PartitionArchiveTest, AnArchiveIsReplacedOnlyWhenConfirmedAndOpenedWithItsOwnPassword) {
  const std::string path = m_dir.File("again.zqa");
  BackUp(kFat32, path, 1, 0, "first");
  const std::string original = testrig::Sha256(path);
  SetCritAnsHandler(AnswerOverwrite);
  std::uint32_t step = OpenStep();
  g_overwriteAnswer = 0;
  EXPECT_EQ(Backup(step, Partition(step, 0, kFat32), path, 1, 0, "other"), zerr::kAborted);
  ASSERT_EQ(g_questions.size(), 1u);
  EXPECT_EQ(g_questions[0], 0x2800044F);
  // Confirmed, but the archive's own password is not the one given: it stays.
  g_overwriteAnswer = 1;
  EXPECT_EQ(Backup(step, Partition(step, 0, kFat32), path, 1, 0, "other"), 0u);
  EXPECT_EQ(Apply(step), backup::kArchiveWrongPassword);
  EXPECT_EQ(testrig::Sha256(path), original);
  std::uint8_t close[4] = {};
  ASSERT_EQ(stubAct(step, 259, close, 4), 0u);
  step = OpenStep();
  EXPECT_EQ(Backup(step, Partition(step, 0, kFat32), path, 1, 0, "first"), 0u);
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_NE(testrig::Sha256(path), original);
  EXPECT_EQ(Restore(OpenStep(), 294, Partition(0, 1, kFat32), path, "first"), 0u);
  SetCritAnsHandler(nullptr);
}

TEST_F(PartitionArchiveTest, AQueuedPasswordNeverReachesRestartLogAndIsGoneAfterARestart) {
  const std::string path = m_dir.File("queued.zqa");
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Backup(step, Partition(step, 0, kFat32), path, 1, 0, "hidden-word"), 0u);
  std::uint8_t rec[4] = {};
  EXPECT_EQ(stubAct(step, 298, rec, 4), 69643u) << "left for the next start";
  bool sawLog = false;
  for (const auto& e : fs::recursive_directory_iterator(m_dir.path()))
    if (e.is_regular_file() && e.path().extension() != ".img") {
      sawLog |= e.path().filename() == "restart.log";
      EXPECT_EQ(testrig::ReadFile(e.path().string()).find("hidden-word"), std::string::npos) << e.path();
    }
  EXPECT_TRUE(sawLog);
  // The next start replays the backup without its password: it is refused,
  // not made unprotected. A new process knows no password.
  backup::ForgetStashedPasswords();
  Restart(1);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SizePrediction, TheRatioTableIsExactInIntegers) {
  struct Case {
    std::uint64_t used;
    std::uint8_t level, mode;
    std::uint64_t bytes;
  } cases[] = {
      {1010, 2, 2, (699 + 6 + 4096) * 512ull},      // 0.7 x 1,000 gives 699, 10 x 0.7 gives 6
      {1010, 0, 2, (1010 + 4096) * 512ull},         // level 0 is never scaled
      {1010, 9, 1, (1010 + 4096) * 512ull},         // mode 1: the used sectors as they are
      {2500, 1, 2, (2 * 900 + 450 + 4096) * 512ull},
      {1050, 7, 2, (599 + 29 + 4096) * 512ull},     // 50 x 0.6 gives 29
      {999, 3, 2, (679 + 4096) * 512ull},           // 999 x 0.68 = 679.32
  };
  for (const Case& c : cases)
    EXPECT_EQ(backup::EstimateByRatio(c.used, c.level, c.mode, 4096), c.bytes) << c.used << " " << int(c.level);
}

}  // namespace

namespace {

// Restores into less room than archived: the partition is formatted anew
// and the archive's files copied onto it, the new file system filling it.
struct Smaller {
  std::uint32_t part;
  const char* stem;
  std::uint32_t percent;  // the target partition's size, of the archived one
  EngineError result;     // a Linux partition keeps its size: no room
  const char* types;      // the type ids its kind may take
  // The source volume made anew with plain files first: the copy writes a
  // hard link's second name, a sparse and a compressed file in full, and
  // the fixture's NTFS volume would not fit its own size that way.
  bool plainFiles = false;
};

class SmallerRestore : public PartitionArchiveTest, public ::testing::WithParamInterface<Smaller> {
 protected:
  void MakeTarget() override {
    // The target partition (the active one), and one right after it that
    // bounds it.
    const std::string table = "label: dos\nstart=2048, size=16MiB, type=83\nstart=" + std::to_string(kPlace) +
                              ", size=" + std::to_string(Size()) + ", type=83, bootable\nstart=" +
                              std::to_string(kPlace + Size()) + ", size=8MiB, type=83\n";
    ASSERT_TRUE(testrig::Sfdisk(m_target, table));
  }
  std::uint32_t Size() const { return std::uint32_t(m_parts[GetParam().part].sectors * GetParam().percent / 100); }
  static constexpr std::uint32_t kPlace = 40960;
};

TEST_P(SmallerRestore, CopiesTheFilesIntoTheSmallerPartition) {
  const Smaller& c = GetParam();
  if (c.plainFiles) {
    ASSERT_EQ(StopEngine(), 0u);
    testrig::FormatOptions files;
    files.label = "PLAIN";
    std::mt19937 random(7);
    std::string noise(8 << 20, '\0');
    for (char& ch : noise) ch = char(random());
    files.files["/data/noise.bin"] = noise;
    std::string text;
    for (int i = 0; text.size() < (3u << 20); ++i) text += std::to_string(i) + "\n";
    files.files["/docs/deep/numbers.txt"] = text;
    files.files["/small.txt"] = "small\n";
    ASSERT_TRUE(testrig::FormatPartition(m_source, m_parts[c.part], kFsOf[c.part], files));
    ASSERT_EQ(InitEngine(0), 0u);
  }
  const std::string path = m_dir.File(std::string(c.stem) + ".zqa");
  BackUp(c.part, path, 1, 0, "");
  const std::string shaBefore = TargetSha();
  std::uint32_t step = OpenStep();
  const std::uint32_t target = HandleOf(step, 13, 1, 1, 1);
  EXPECT_EQ(Restore(step, 273, target, path, ""), c.result);
  std::uint32_t made = 0;
  ASSERT_EQ(Restore(step, 272, target, path, "", 0, 0, 0, &made), c.result);
  EXPECT_EQ(TargetSha(), shaBefore) << "a queued restore writes nothing";
  if (c.result) return;
  EXPECT_NE(made, 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 3u);
  const testrig::PartSpan& placed = parts[1];
  EXPECT_EQ(placed.start, kPlace);
  EXPECT_EQ(placed.sectors, Size());
  EXPECT_NE(testrig::SfdiskDump(m_target).find("bootable"), std::string::npos) << "made anew, it is still the active one";
  // The type follows the new volume (a FAT16 one this small is type 4).
  EXPECT_NE(std::string(c.types).find("," + placed.type + ","), std::string::npos) << placed.type;
  ExpectRestored(placed, c.part, true);
}

INSTANTIATE_TEST_SUITE_P(Volumes, SmallerRestore,
                         ::testing::Values(Smaller{kFat32, "fat32", 75, 0, ",b,c,"}, Smaller{kFat16, "fat16", 80, 0, ",4,6,e,"},
                                           Smaller{kNtfs, "ntfs", 60, 0, ",7,", true},
                                           Smaller{kExt3, "ext3", 80, 65539, ""}),
                         [](const ::testing::TestParamInfo<Smaller>& info) { return std::string(info.param.stem); });

// A restore into the free space inside an extended partition makes a
// logical partition there; one over a range deletes the volumes it covers.
class LayoutRestore : public PartitionArchiveTest {
 protected:
  void MakeTarget() override {
    ASSERT_TRUE(testrig::Sfdisk(m_target,
                                "label: dos\nstart=2048, size=16MiB, type=83\n"
                                "start=34816, size=16MiB, type=83\nstart=67584, size=16MiB, type=83\n"
                                "start=102400, size=90MiB, type=5\nstart=104448, size=40MiB, type=83\n"));
  }
  void Judge(const testrig::PartSpan& placed, std::uint32_t part) {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
    ExpectRestored(placed, part, false);
  }
};

TEST_F(LayoutRestore, IntoTheExtendedPartitionAsALogicalOne) {
  const std::string path = m_dir.File("logical.zqa");
  BackUp(kFat16, path, 1, 0, "");
  std::uint32_t step = OpenStep();
  // The free space after the logical partition already there.
  CPartitionBase* space = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetPartitionAtSector(200000);
  ASSERT_NE(space, nullptr);
  ASSERT_TRUE(space->IsFreeSpace());
  ASSERT_NE(space->GetOwnerExtended(), nullptr);
  std::uint32_t made = 0;
  ASSERT_EQ(Restore(step, 272, space->GetHandle(), path, "", 0, 0, 0, &made), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 6u) << testrig::SfdiskDump(m_target);
  const testrig::PartSpan& placed = parts[5];
  EXPECT_GT(placed.start, 104448u + 81920);
  EXPECT_LE(placed.start + placed.sectors, 102400u + 90 * 2048);
  EXPECT_EQ(placed.sectors, m_parts[kFat16].sectors);
  EXPECT_EQ(placed.type, m_parts[kFat16].type);
  EXPECT_EQ(parts[4].start, 104448u) << "the logical partition there stays";
  Judge(placed, kFat16);
}

TEST_F(LayoutRestore, ALogicalArchiveStaysLogicalInANewExtendedPartition) {
  // A source disk whose FAT16 volume is a logical partition, and a target
  // without an extended partition.
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  const std::string logical = m_dir.File("logical.img"), target = m_dir.File("primary.img");
  testrig::MakeImage(logical, 80 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(logical, "label: dos\nstart=2048, size=70MiB, type=5\nstart=4096, size=" +
                                           std::to_string(m_parts[kFat16].sectors) + ", type=6\n"));
  testrig::CopyRange(m_source, m_parts[kFat16].offset(), logical, 4096 * 512, m_parts[kFat16].bytes());
  testrig::MakeImage(target, 120 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\nstart=2048, size=16MiB, type=83\n"));
  StartOnImages({logical, target});
  const std::string path = m_dir.File("kept-logical.zqa");
  std::uint32_t step = OpenStep();
  CPartitionBase* source = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(5000);
  ASSERT_NE(source, nullptr);
  ASSERT_FALSE(source->IsPrimary());
  ASSERT_EQ(Backup(step, source->GetHandle(), path, 1, 0, ""), 0u);
  ASSERT_EQ(Apply(step), 0u);

  step = OpenStep();
  // 1 MiB after the start of a cylinder (16,065 sectors), where the new
  // extended partition begins.
  constexpr std::uint32_t kAt = 3 * 16065 + 2048;
  CPartitionBase* space = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetPartitionAtSector(kAt);
  ASSERT_NE(space, nullptr);
  ASSERT_EQ(Restore(step, 272, space->GetHandle(), path, "", backup::kRestoreAsIs, 40960, 0), 65539u)
      << "its cylinder holds the first partition";
  ASSERT_EQ(Restore(step, 272, space->GetHandle(), path, "", backup::kRestoreAsIs, kAt, 0), 0u);
  // Now that the disk has an extended partition, one more after it moves
  // its end; one that would leave a used sector between them is refused.
  constexpr std::uint32_t kLater = 8 * 16065 + 2048;
  const std::uint32_t sectors = std::uint32_t(m_parts[kFat16].sectors);
  space = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetPartitionAtSector(kLater);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(Restore(step, 272, space->GetHandle(), path, "", backup::kRestoreAsIs, kAt + sectors, 0), 65539u)
      << "no room for its table";
  ASSERT_EQ(Restore(step, 272, space->GetHandle(), path, "", backup::kRestoreAsIs, kLater, 0), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(target);
  ASSERT_EQ(parts.size(), 4u) << testrig::SfdiskDump(target);
  EXPECT_EQ(parts[1].type, "5");
  EXPECT_EQ(parts[1].start, kAt - 2048);
  EXPECT_GE(parts[1].start + parts[1].sectors, std::uint64_t{kLater} + sectors);
  EXPECT_EQ(parts[2].start, kAt);
  EXPECT_EQ(parts[3].start, kLater);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
  m_target = target;
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(parts[i].sectors, sectors);
    EXPECT_EQ(parts[i].type, "6");
    Judge(parts[i], kFat16);
  }
}

TEST_F(LayoutRestore, ARangeOverTheExtendedPartitionTakesItWhenItEmpties) {
  const std::string path = m_dir.File("across.zqa");
  BackUp(kFat16, path, 1, 0, "");
  const std::uint32_t sectors = std::uint32_t(m_parts[kFat16].sectors);
  std::uint32_t step = OpenStep();
  // The extended partition itself names only the disk of the range.
  CPartitionBase* any = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetExtendedPartition();
  ASSERT_NE(any, nullptr);
  // Across the extended partition's end while its logical partition stays:
  // a primary partition there would need a fifth slot of the table.
  EXPECT_EQ(Restore(step, 273, any->GetHandle(), path, "", backup::kRestoreAsIs, 250000, 0), 0x10004u);
  // Over the third primary and the only logical one: both go, and the
  // extended partition they leave empty.
  ASSERT_EQ(Restore(step, 272, any->GetHandle(), path, "", backup::kRestoreAsIs, 80000, 0), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 3u) << testrig::SfdiskDump(m_target);
  EXPECT_EQ(parts[2].start, 80000u);
  EXPECT_EQ(parts[2].sectors, sectors);
  Judge(parts[2], kFat16);
}

// Across the extended partition's end while its logical partition stays
// (the table has a slot free): the extended partition ends before the
// range, the logical one unchanged.
class LayoutRestoreWithASlot : public LayoutRestore {
 protected:
  void MakeTarget() override {
    ASSERT_TRUE(testrig::Sfdisk(m_target,
                                "label: dos\nstart=2048, size=16MiB, type=83\nstart=34816, size=16MiB, type=83\n"
                                "start=102400, size=90MiB, type=5\nstart=104448, size=40MiB, type=83\n"));
  }
};

TEST_F(LayoutRestoreWithASlot, ARangeAcrossTheExtendedEndShrinksItAndKeepsItsLogical) {
  const std::string path = m_dir.File("acrossend.zqa");
  BackUp(kFat16, path, 1, 0, "");
  const std::uint32_t sectors = std::uint32_t(m_parts[kFat16].sectors);
  const std::string logical = testrig::ReadRange(m_target, 104448ull * 512, 40ull << 20);
  std::uint32_t step = OpenStep();
  CPartitionBase* any = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetExtendedPartition();
  ASSERT_NE(any, nullptr);
  ASSERT_EQ(Restore(step, 272, any->GetHandle(), path, "", backup::kRestoreAsIs, 250000, 0), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 5u) << testrig::SfdiskDump(m_target);
  EXPECT_EQ(parts[2].type, "5");
  EXPECT_EQ(parts[2].start, 102400u);
  EXPECT_LE(parts[2].start + parts[2].sectors, 250000u);
  EXPECT_EQ(parts[3].start, 250000u);
  EXPECT_EQ(parts[3].sectors, sectors);
  EXPECT_EQ(parts[4].start, 104448u);
  EXPECT_EQ(parts[4].sectors, 40u * 2048);
  EXPECT_TRUE(testrig::ReadRange(m_target, 104448ull * 512, 40ull << 20) == logical) << "the logical partition's data";
  Judge(parts[3], kFat16);
}

// Bytes this process has read so far (every read call, cached or not).
std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// How often a restore reads its archive: building the step, not at all;
// applied into free space, once (each record checked as it is written);
// over a volume, twice (every record checked before the volume is touched).
TEST_F(LayoutRestoreWithASlot, ARestoreReadsItsArchiveOnceIntoFreeSpaceAndTwiceOverAVolume) {
  const std::string path = m_dir.File("reads.zqa");
  BackUp(kFat16, path, 0, 0, "");
  const double size = double(fs::file_size(path));
  ASSERT_GT(size, 4.0 * testrig::kMiB);
  auto reads = [&](const std::function<void()>& what) {
    const std::uint64_t before = BytesRead();
    what();
    return double(BytesRead() - before) / size;
  };
  std::uint32_t step = OpenStep();
  CPartitionBase* space = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetPartitionAtSector(300000);
  ASSERT_NE(space, nullptr);
  ASSERT_TRUE(space->IsFreeSpace());
  EXPECT_LT(reads([&] { ASSERT_EQ(Restore(step, 272, space->GetHandle(), path, ""), 0u); }), 0.25);
  const double fresh = reads([&] { EXPECT_EQ(Apply(step), 0u); });
  EXPECT_GT(fresh, 0.9);
  EXPECT_LT(fresh, 1.5);
  ASSERT_EQ(StopEngine(), 0u);
  ASSERT_EQ(InitEngine(0), 0u);
  step = OpenStep();
  CPartitionBase* logical = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetPartitionAtSector(110000);
  ASSERT_NE(logical, nullptr);
  ASSERT_EQ(Restore(step, 272, logical->GetHandle(), path, "", backup::kRestoreRecreate), 0u);
  const double over = reads([&] { EXPECT_EQ(Apply(step), 0u); });
  EXPECT_GT(over, 1.9);
  EXPECT_LT(over, 2.5);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  for (const testrig::PartSpan& p : testrig::ListPartitions(m_target))
    if (p.start >= 104448 && p.type == "6") Judge(p, kFat16);
}

TEST_F(LayoutRestore, OntoALogicalPartitionMadeAnew) {
  const std::string path = m_dir.File("relogical.zqa");
  BackUp(kFat16, path, 1, 0, "");
  std::uint32_t step = OpenStep();
  CPartitionBase* logical = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetPartitionAtSector(110000);
  ASSERT_NE(logical, nullptr);
  ASSERT_FALSE(logical->IsPrimary());
  ASSERT_EQ(Restore(step, 272, logical->GetHandle(), path, "", backup::kRestoreRecreate), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 5u) << testrig::SfdiskDump(m_target);
  const testrig::PartSpan& placed = parts[4];
  EXPECT_GE(placed.start, 104448u);
  EXPECT_LE(placed.start + placed.sectors, 104448u + 81920);
  EXPECT_EQ(placed.sectors, m_parts[kFat16].sectors);
  EXPECT_EQ(placed.type, m_parts[kFat16].type);
  Judge(placed, kFat16);
}

TEST_F(LayoutRestore, OntoARangeThatCoversOtherPartitions) {
  const std::string path = m_dir.File("range.zqa");
  BackUp(kExt3, path, 1, 0, "");
  std::uint32_t step = OpenStep();
  // 32 MiB from the second partition's start: it and the third go.
  const std::uint32_t target = HandleOf(step, 13, 1, 1, 1);
  std::uint32_t made = 0;
  ASSERT_EQ(Restore(step, 272, target, path, "", backup::kRestoreAsIs, 34816, 0, &made), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 4u) << testrig::SfdiskDump(m_target);
  EXPECT_EQ(parts[0].start, 2048u);
  EXPECT_EQ(parts[1].start, 34816u);
  EXPECT_EQ(parts[1].sectors, m_parts[kExt3].sectors);
  Judge(parts[1], kExt3);
}

}  // namespace

namespace {

// A backup that leaves listed files out: their clusters are not stored,
// the rest of the volume comes back whole.
TEST_F(PartitionArchiveTest, AnExclusionListLeavesItsFilesOut) {
  const std::string whole = m_dir.File("whole.zqa"), lean = m_dir.File("lean.zqa");
  BackUp(kNtfs, whole, 1, 0, "");
  // Nothing gives partitions drive letters here: the volume becomes E:,
  // and a D: entry is another partition's.
  std::string list = std::string("D:\\docs\\numbers.txt") + '\0' + "E:\\docs\\random.bin" + '\0' + '\0';
  ZRecordBuffer buffer{list.data(), std::uint32_t(list.size())};
  const ZHandle handle = RegisterBuffer(&buffer);
  auto backup = [&](std::uint32_t length) {
    std::vector<std::uint8_t> rec(backup::kBackupPath + lean.size() + 1, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    const std::uint32_t step = OpenStep();
    p->length = std::uint32_t(rec.size());
    p->source = Partition(step, 0, kNtfs);
    for (std::uint32_t in : {0u, step}) static_cast<CPartitionBase*>(ResolveVObject(Partition(in, 0, kNtfs)))->SetDriveLetter(5);
    p->flags = backup::kBackupAutoNames;
    p->level = 1;
    p->exclusionLength = length;
    p->exclusionList = handle;
    std::memcpy(rec.data() + backup::kBackupPath, lean.c_str(), lean.size());
    const EngineError e = stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
    if (e == 0) {
      // The queued copy carries the list: the caller's buffer is gone by the apply.
      UnregisterBuffer(handle);
      return Apply(step);
    }
    std::uint8_t close[4] = {};
    stubAct(step, 259, close, 4);
    return e;
  };
  EXPECT_EQ(backup(std::uint32_t(list.size() - 1)), zerr::kBadParameter) << "a list must end inside its length";
  ASSERT_EQ(backup(std::uint32_t(list.size())), 0u);
  EXPECT_LT(fs::file_size(lean) + (10u << 20), fs::file_size(whole)) << "12 MiB of random data stay out";

  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kNtfs), lean, ""), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[kNtfs], Fs::kNtfs, &report)) << report;
  std::map<std::string, std::string> want = Manifest(m_source, kNtfs), got = Manifest(m_target, kNtfs);
  for (const char* left : {"/docs/random.bin", "/docs/sub/second-name.bin"}) {  // the same clusters
    EXPECT_EQ(want.erase(left), 1u) << left;
    EXPECT_EQ(got.erase(left), 1u) << left;
  }
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
}

// Settings byte 4 at 0 hides a restored primary partition, so that
// Windows never sees two volumes of one identity; at 1 it is shown, and an
// archived active partition becomes the active one of a disk that has none.
// A Windows on a restored volume finds its last boot marked clean.
TEST_F(PartitionArchiveTest, ARestoredPartitionIsHiddenUnlessShownAndItsWindowsFindsItsLastBootClean) {
  ZREQUIRE_TOOL("ntfscat");
  ASSERT_EQ(StopEngine(), 0u);
  const std::string status(64, '\0');
  const std::string put = m_dir.File("put.vol");
  testrig::ExtractPartition(m_source, m_parts[kNtfs], put);
  ASSERT_TRUE(testrig::NtfsPut(put, {{"Windows/bootstat.dat", status}}));
  testrig::CopyRange(put, 0, m_source, m_parts[kNtfs].offset(), m_parts[kNtfs].bytes());
  fs::remove(put);
  ASSERT_TRUE(testrig::RunTool({"sfdisk", "--activate", m_source, "3"}).ok());
  ASSERT_EQ(InitEngine(0), 0u);
  const std::string ntfs = m_dir.File("windows.zqa"), fat16 = m_dir.File("active.zqa");
  BackUp(kNtfs, ntfs, 1, 0, "");
  BackUp(kFat16, fat16, 1, 0, "");
  ASSERT_EQ(testrig::SfdiskDump(m_target).find("bootable"), std::string::npos);

  ShowRestored(false);
  std::uint32_t step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kNtfs), ntfs, ""), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ShowRestored(true);
  step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kFat16), fat16, ""), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[kNtfs].type, "17") << "hidden NTFS";
  EXPECT_EQ(parts[kFat16].type, "6") << "shown FAT16";
  const std::string dump = testrig::SfdiskDump(m_target);
  const std::size_t active = dump.find("bootable");
  ASSERT_NE(active, std::string::npos) << dump;
  EXPECT_EQ(active, dump.rfind("bootable")) << dump;
  const std::size_t line = dump.rfind('\n', active) + 1;
  EXPECT_NE(dump.substr(line, active - line).find("type=6"), std::string::npos) << dump;
  EXPECT_TRUE(testrig::CheckPartition(m_target, parts[kNtfs], Fs::kNtfs, &report)) << report;
  std::map<std::string, std::string> want = Manifest(m_source, kNtfs), got;
  ASSERT_TRUE(testrig::VolumeManifest(m_target, Fs::kNtfs, &got, parts[kNtfs].offset()));
  EXPECT_NE(got["/Windows/bootstat.dat"], want["/Windows/bootstat.dat"]);
  want.erase("/Windows/bootstat.dat");
  got.erase("/Windows/bootstat.dat");
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
  ExpectRestored(parts[kFat16], kFat16, false);
  const std::string restored = m_dir.File("restored.vol");
  testrig::ExtractPartition(m_target, parts[kNtfs], restored);
  std::string marked = status;
  marked[10] = marked[11] = '\x01';
  const testrig::RunResult now = testrig::RunTool({"ntfscat", restored, "Windows/bootstat.dat"});
  EXPECT_EQ(now.out, marked) << now.err;
  fs::remove(restored);
}

}  // namespace

namespace {

// Placement on dynamic disks is not built: refused, nothing queued.
class DynamicRestore : public PartitionArchiveTest {
 protected:
  void MakeTarget() override { ASSERT_TRUE(testrig::Sfdisk(m_target, "label: dos\nstart=2048, size=150MiB, type=42\n")); }
};

TEST_F(DynamicRestore, IsNotBuiltAndRefused) {
  const std::string path = m_dir.File("dynamic.zqa");
  BackUp(kFat16, path, 1, 0, "");
  const std::uint32_t step = OpenStep();
  CHardDisk* disk = ResolveStep(step)->GetPc()->FindDiskByIndex(1);
  ASSERT_NE(disk, nullptr);
  CPartitionBase* target = disk->GetPartitionAtSector(4096);
  ASSERT_NE(target, nullptr);
  if (!disk->IsDynamic()) GTEST_SKIP() << "the model does not take this disk as dynamic";
  EXPECT_EQ(Restore(step, 272, target->GetHandle(), path, ""), kNotSupported);
}

}  // namespace

namespace {

// A disk without a table takes the restored partition, and a signature
// with its first one.
class BlankDiskRestore : public PartitionArchiveTest {
 protected:
  void MakeTarget() override {}
};

TEST_F(BlankDiskRestore, GetsATableASignatureAndThePartition) {
  const std::string path = m_dir.File("blank.zqa");
  BackUp(kFat16, path, 1, 0, "");
  std::uint32_t step = OpenStep();
  CPartitionBase* space = ResolveStep(step)->GetPc()->FindDiskByIndex(1)->GetPartitionAtSector(4096);
  ASSERT_NE(space, nullptr);
  ASSERT_TRUE(space->IsFreeSpace());
  ASSERT_EQ(Restore(step, 272, space->GetHandle(), path, ""), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  const std::string dump = testrig::SfdiskDump(m_target);
  EXPECT_EQ(dump.find("label-id: 0x00000000"), std::string::npos) << dump;
  EXPECT_NE(dump.find("label-id: 0x"), std::string::npos) << dump;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 1u) << dump;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
  ExpectRestored(parts[0], kFat16, false);
}

}  // namespace

namespace {

// A transform request (311) naming its source by reference.
EngineError Transform(std::uint32_t step, const std::string& from, const char* fromPassword, const std::string& to,
                      std::uint32_t level, std::uint32_t split, const char* password) {
  std::vector<std::uint8_t> rec(1380, 0);
  zbits::PutLE32(rec.data() + 4, backup::kBackupAutoNames);
  zbits::PutLE32(rec.data() + 8, level);
  zbits::PutLE32(rec.data() + 12, split);
  std::strncpy(reinterpret_cast<char*>(rec.data() + 16), password, 13);
  std::memcpy(rec.data() + 176, to.c_str(), to.size());
  if (trannic::MakeFileReference(rec.data() + 436, 772, 6, 0, "", from.c_str()) == 0) return zerr::kBadParameter;
  std::strncpy(reinterpret_cast<char*>(rec.data() + 1208), fromPassword, 13);
  return stubAct(step, 311, rec.data(), std::uint32_t(rec.size()));
}

TEST_F(PartitionArchiveTest, TransformedArchivesRestoreEqual) {
  // Plain and fast, then strongly compressed, split and encrypted, then
  // plain, stored and whole again: each restores the same files.
  const std::string plain = m_dir.File("plain.zqa"), sealed = m_dir.File("sealed.zqa"), back = m_dir.File("back.zqa");
  BackUp(kNtfs, plain, 1, 0, "");
  struct Hop {
    const std::string* from;
    const char* fromPassword;
    const std::string* to;
    std::uint32_t level, split;
    const char* password;
  };
  for (const Hop& hop : {Hop{&plain, "", &sealed, 9, 20000, "hop"}, Hop{&sealed, "hop", &back, 0, 0, ""}}) {
    std::uint32_t step = OpenStep();
    ASSERT_EQ(Transform(step, *hop.from, hop.fromPassword, *hop.to, hop.level, hop.split, hop.password), 0u);
    EXPECT_FALSE(fs::exists(*hop.to)) << "a queued transform writes nothing";
    ASSERT_EQ(Apply(step), 0u);
    ASSERT_EQ(StopEngine(), 0u);
    ASSERT_EQ(InitEngine(0), 0u);
    int volumes = 0;
    ArchiveBytes(fs::path(*hop.to).stem().string(), &volumes);
    EXPECT_EQ(volumes > 1, hop.split != 0) << volumes;
    // Its password is its own: the source's does not open it.
    step = OpenStep();
    if (hop.password[0]) {
      EXPECT_EQ(Restore(step, 273, Partition(step, 1, kNtfs), *hop.to, hop.fromPassword), backup::kArchiveWrongPassword);
    }
    ASSERT_EQ(Restore(step, 272, Partition(step, 1, kNtfs), *hop.to, hop.password), 0u);
    ApplyAndStop(step);
    if (HasFatalFailure()) return;
    ExpectRestored(m_parts[kNtfs], kNtfs, false);
    ASSERT_TRUE(testrig::FormatPartition(m_target, m_parts[kNtfs], Fs::kNtfs));
    ASSERT_EQ(InitEngine(0), 0u);
    m_running = true;
  }
  // A transform onto its own source and one of a missing archive are refused.
  std::uint32_t step = OpenStep();
  ASSERT_EQ(Transform(step, back, "", back, 1, 0, ""), 0u);
  EXPECT_EQ(Apply(step), backup::kBackupToItself);
}

}  // namespace

namespace {

TEST_F(PartitionArchiveTest, ARearrangedArchiveRestoresEqualAndItsSizeIsPredicted) {
  const std::string source = m_dir.File("source.zqa"), moved = m_dir.File("moved.zqa");
  BackUp(kNtfs, source, 1, 0, "old");
  backup::CArchive archive(nullptr);
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
  ASSERT_GT(trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", source.c_str()), 0u);
  ASSERT_EQ(archive.SetReference(ref.data()), 0u);
  ASSERT_TRUE(archive.SetPassword("old"));
  std::vector<std::uint8_t> naming(backup::kRestoreReference + source.size() + 1, 0);
  std::memcpy(naming.data() + backup::kRestoreReference, source.c_str(), source.size());
  std::vector<std::uint8_t> params(backup::kBackupPath + moved.size() + 1, 0);
  auto* p = reinterpret_cast<backup::BackupParams*>(params.data());
  p->length = std::uint32_t(params.size());
  p->flags = backup::kBackupAutoNames;
  p->splitSectors = 16000;
  std::strncpy(p->password, "new", 13);
  std::memcpy(params.data() + backup::kBackupPath, moved.c_str(), moved.size());
  ZRecordBuffer namingBuffer{naming.data(), std::uint32_t(naming.size())};
  ZRecordBuffer paramsBuffer{params.data(), std::uint32_t(params.size())};
  const ZHandle namingHandle = RegisterBuffer(&namingBuffer), paramsHandle = RegisterBuffer(&paramsBuffer);
  auto rearrange = [&](std::uint8_t level, std::uint8_t mode, bool sizeOnly) {
    p->level = level;
    p->estimateMode = mode;
    p->predictedBytes = 0;
    std::uint8_t rec[16] = {};
    zbits::PutLE32(rec, namingHandle);
    zbits::PutLE32(rec + 4, paramsHandle);
    rec[8] = sizeOnly ? 1 : 0;
    zbits::PutLE32(rec + 12, archive.GetHandle());
    const EngineError e = stubAct(0, 318, rec, sizeof rec);
    return e ? 0.0 : double(std::uint64_t{p->predictedBytes});
  };
  // The ratio table without reading, and a counting run over the first
  // records that writes no archive at the path.
  const double byTable = rearrange(6, 2, true);
  EXPECT_GT(byTable, 0.0);
  const double counted = rearrange(6, 3, true);
  EXPECT_GT(counted, 0.0);
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_GT(rearrange(6, 0, false), 0.0);
  int volumes = 0;
  const double stored = double(ArchiveBytes("moved", &volumes));
  EXPECT_GT(volumes, 1);
  EXPECT_NEAR(counted / stored, 1.0, 0.35) << counted << " for " << stored;
  UnregisterBuffer(namingHandle);
  UnregisterBuffer(paramsHandle);
  // Without a source or its settings it is refused.
  std::uint8_t empty[16] = {};
  EXPECT_EQ(stubAct(0, 318, empty, sizeof empty), zerr::kBadParameter);
  std::uint32_t step = OpenStep();
  ASSERT_EQ(Restore(step, 272, Partition(step, 1, kNtfs), moved, "new"), 0u);
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  ExpectRestored(m_parts[kNtfs], kNtfs, false);
}

}  // namespace

namespace {

std::vector<int> g_asked;
// The user: yes to every question but a cancel and the search for a volume.
int AnswerYes(int question, int) {
  g_asked.push_back(question);
  return question == 3 || question == 257 ? 0 : 1;
}
int AnswerNo(int question, int) {
  g_asked.push_back(question);
  return 0;
}

// The questions go to the user while it lives.
struct Attended {
  bool was = engine::IsUnattended();
  Attended() { engine::SetUnattended(false); }
  ~Attended() {
    engine::SetUnattended(was);
    SetCritAnsHandler(nullptr);
  }
};

EngineError Merge(std::uint32_t step, const std::vector<std::string>& paths, const char* password) {
  std::vector<std::uint8_t> rec(320, 0);
  for (const std::string& p : paths) rec.insert(rec.end(), p.c_str(), p.c_str() + p.size() + 1);
  zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
  zbits::PutLE32(rec.data() + 4, std::uint32_t(paths.size()));
  std::strncpy(reinterpret_cast<char*>(rec.data() + 176), password, 13);
  std::strncpy(reinterpret_cast<char*>(rec.data() + 192), "two volumes", 63);
  return stubAct(step, 281, rec.data(), std::uint32_t(rec.size()));
}

TEST_F(PartitionArchiveTest, AMergedArchiveNamesItsArchives) {
  const std::string fat = m_dir.File("fat.zqa"), fat16 = m_dir.File("fat16.zqa"), merged = m_dir.File("merged.zqa");
  BackUp(kFat32, fat, 1, 0, "");
  BackUp(kFat16, fat16, 1, 0, "");
  std::uint32_t step = OpenStep();
  ASSERT_EQ(Merge(step, {merged, fat, fat16}, "mp"), 0u);
  EXPECT_FALSE(fs::exists(merged)) << "a queued merge writes nothing";
  ASSERT_EQ(Apply(step), 0u);
  {
    backup::CArchive archive(nullptr);
    std::vector<std::uint8_t> ref(trannic::kReferenceRoom, 0);
    ASSERT_GT(trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", merged.c_str()), 0u);
    ASSERT_EQ(archive.SetReference(ref.data()), 0u);
    ASSERT_TRUE(archive.SetPassword("mp"));
    ASSERT_EQ(archive.Open(), 0u);
    ASSERT_EQ(archive.GetArchiveInfo(nullptr), 0u);
    EXPECT_EQ(archive.GetContentKind(), 0);
    archive.Close();
    backup::CArchive** children = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(archive.ListChildren(&children, &count, false), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(children[0]->GetFileName(), fat.c_str());
    EXPECT_STREQ(children[1]->GetFileName(), fat16.c_str());
    delete[] children;
  }
  EXPECT_EQ(Restore(0, 294, 0, merged, "mp"), 0u);
  {
    // A member gone: its check is skipped only when the user agrees.
    fs::rename(fat16, fat16 + ".away");
    Attended attended;
    for (auto [answer, result] : {std::pair{&AnswerYes, 0u}, std::pair{&AnswerNo, unsigned(zerr::kAborted)}}) {
      g_asked.clear();
      SetCritAnsHandler(answer);
      EXPECT_EQ(Restore(0, 294, 0, merged, "mp"), result);
      EXPECT_EQ(std::count(g_asked.begin(), g_asked.end(), 265), 1) << ::testing::PrintToString(g_asked);
    }
    fs::rename(fat16 + ".away", fat16);
  }
  ASSERT_EQ(StopEngine(), 0u);
  ASSERT_EQ(InitEngine(0), 0u);
  // A merged archive goes onto the computer, not a partition; a merge of a
  // missing archive is refused.
  step = OpenStep();
  EXPECT_EQ(Restore(step, 272, Partition(step, 1, kFat32), merged, "mp"), backup::kArchiveDoesNotFit);
  EXPECT_EQ(Restore(step, 272, 0, fat, ""), zerr::kBadParameter) << "no target and no merged archive";
  const std::uint32_t computer = ResolveStep(step)->GetPc()->GetHandle();
  EXPECT_EQ(Restore(step, 273, computer, fat, ""), backup::kArchiveDoesNotFit);
  EXPECT_EQ(Restore(step, 273, computer, merged, "mp"), 0u) << "the computer names the disks of the members";

  ASSERT_EQ(Merge(step, {m_dir.File("other.zqa"), fat, m_dir.File("gone.zqa")}, ""), 0u);
  EXPECT_EQ(Apply(step), trannic::kVolumeMissing);
  EXPECT_FALSE(fs::exists(m_dir.File("other.zqa")));
}

}  // namespace

namespace {


// Two partition archives of the first disk and a whole-disk archive of the
// second, merged: restored with no target, each member goes back onto the
// disk it came from, though both disks changed meanwhile.
TEST_F(PartitionArchiveTest, AMergedArchiveRestoresOntoTheDisksItCameFrom) {
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  std::string big;
  for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i * 7919) + "\n";
  ASSERT_TRUE(testrig::FormatPartition(m_target, m_parts[kFat32], Fs::kFat32, {"DISKONE", {{"one.txt", "disk one\n"}, {"d/big.txt", big}}}));
  // Disks of their own signatures (the target's table is a copy of the source's).
  std::string table = testrig::SfdiskDump(m_target);
  const std::size_t id = table.find("label-id: ");
  ASSERT_NE(id, std::string::npos);
  table.replace(id, table.find('\n', id) - id, "label-id: 0x7e57d15c");
  ASSERT_TRUE(testrig::Sfdisk(m_target, table));
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;
  const std::string fat = m_dir.File("fat.zqa"), fat16 = m_dir.File("fat16.zqa"), disk = m_dir.File("disk1.zqa"),
                    merged = m_dir.File("all.zqa");
  BackUp(kFat32, fat, 1, 0, "mp");
  BackUp(kFat16, fat16, 6, 0, "mp");
  std::uint32_t step = OpenStep();
  std::vector<std::uint8_t> whole = archivetest::BackupRecord(HandleOf(step, 8, 1, 0, 0), disk, 1, 0, "mp");
  ASSERT_EQ(stubAct(step, 274, whole.data(), std::uint32_t(whole.size())), 0u);
  ASSERT_EQ(Apply(step), 0u);
  step = OpenStep();
  ASSERT_EQ(Merge(step, {merged, fat, fat16, disk}, "mp"), 0u);
  ASSERT_EQ(Apply(step), 0u);
  ASSERT_EQ(Restore(0, 294, 0, merged, "mp"), 0u) << "every member reads through";
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string sourceDump = testrig::SfdiskDump(m_source), targetDump = testrig::SfdiskDump(m_target);
  const std::map<std::string, std::string> fatFiles = Manifest(m_source, kFat32), fat16Files = Manifest(m_source, kFat16),
                                           diskOneFiles = Manifest(m_target, kFat32);
  // The first disk's volumes emptied, the second disk partitioned anew (a
  // new signature: it is found by its index).
  ASSERT_TRUE(testrig::FormatPartition(m_source, m_parts[kFat32], Fs::kFat32));
  ASSERT_TRUE(testrig::FormatPartition(m_source, m_parts[kFat16], Fs::kFat16));
  ASSERT_TRUE(testrig::Sfdisk(m_target, "label: dos\nstart=2048, size=50MiB, type=83\n"));
  const std::string sourceSha = testrig::Sha256(m_source), targetSha = testrig::Sha256(m_target);
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;

  Attended attended;
  // A member damaged after the restore was queued stops it before a disk
  // is touched.
  step = OpenStep();
  g_asked.clear();
  SetCritAnsHandler(AnswerYes);
  EXPECT_EQ(Restore(step, 272, 0, merged, "wrong"), backup::kArchiveWrongPassword);
  ASSERT_EQ(Restore(step, 272, 0, merged, "mp"), 0u);
  EXPECT_EQ(g_asked, (std::vector<int>{279, 280})) << "the second disk lost its signature and its layout";
  const std::string saved = testrig::ReadFile(fat16);
  std::string flipped = saved;
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x40);
  testrig::WriteFile(fat16, flipped);
  EXPECT_EQ(Restore(0, 294, 0, merged, "mp"), trannic::kDamaged);
  EXPECT_EQ(Apply(step), trannic::kDamaged);
  testrig::WriteFile(fat16, saved);
  ASSERT_EQ(StopEngine(), 0u);
  EXPECT_EQ(testrig::Sha256(m_source), sourceSha);
  EXPECT_EQ(testrig::Sha256(m_target), targetSha);
  ASSERT_EQ(InitEngine(0), 0u);

  SetCritAnsHandler(AnswerYes);  // a start forgets the handler
  step = OpenStep();
  g_asked.clear();
  ASSERT_EQ(Restore(step, 272, 0, merged, "mp"), 0u) << ::testing::PrintToString(g_asked);
  SetCritAnsHandler(nullptr);
  EXPECT_EQ(testrig::Sha256(m_target), targetSha) << "a queued restore writes nothing";
  ApplyAndStop(step);
  if (HasFatalFailure()) return;
  EXPECT_EQ(testrig::SfdiskDump(m_source), sourceDump);
  std::string restoredDump = testrig::SfdiskDump(m_target), expectedDump = targetDump;
  // The restored disk keeps its archived partitions; its signature is the archived one.
  EXPECT_EQ(restoredDump, expectedDump);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_source, &report)) << report;
  EXPECT_TRUE(testrig::CheckMbr(m_target, &report)) << report;
  for (std::uint32_t part : {kFat32, kFat16}) {
    EXPECT_TRUE(testrig::CheckPartition(m_source, m_parts[part], kFsOf[part], &report)) << report;
  }
  EXPECT_EQ(testrig::ManifestDifference(fatFiles, Manifest(m_source, kFat32)), "");
  EXPECT_EQ(testrig::ManifestDifference(fat16Files, Manifest(m_source, kFat16)), "");
  EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[kFat32], Fs::kFat32, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(diskOneFiles, Manifest(m_target, kFat32)), "");
}

}  // namespace

