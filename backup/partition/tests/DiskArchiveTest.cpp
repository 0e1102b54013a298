// Disk backup and restore through stubAct on image disks: whole disks,
// their MBR, first track and partition tables, of an MBR disk with two
// primary and three logical partitions and of a GPT disk, restored onto
// equal and larger disks and judged by sfdisk, sgdisk and the checkers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "backup/partition/ArchiveRecords.h"
#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/partition/PartitionArchive.h"
#include "engine/core/Progress.h"
#include "engine/core/Dispatch.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "engine/core/tests/EngineFixture.h"
#include "platform/trannic/trannic.h"
#include "vavezu/fsengines/FsCore.h"
#include "zynkhost/DriverServices.h"
#include "backup/partition/tests/ArchiveRequests.h"

namespace {

using testrig::Fs;


constexpr std::uint32_t kMbrOnly = 0x800, kFirstTrack = 0x1000, kLayout = 0x800000;

std::map<std::string, std::string> FilesOf(const std::string& tag) {
  std::string big;
  for (int i = 0; i < 40000; ++i) big += tag + std::to_string(i * 7919) + "\n";
  return {{"readme.txt", "volume " + tag + "\n"}, {"data/numbers.txt", big}, {"data/deep/small.bin", tag}};
}

class DiskArchiveTest : public EngineTest {
 protected:
  void SetUp() override { archivetest::RegisterServices(); }

  // The MBR disk: NTFS and FAT32 primaries, then ext3, swap and FAT32
  // logical partitions.
  void MakeMbrSource(const std::string& image) {
    testrig::MakeImage(image, 160 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(image,
                                "label: dos\nstart=2048, size=40MiB, type=7\nsize=40MiB, type=c\ntype=5\n"
                                "size=24MiB, type=83\nsize=8MiB, type=82\nsize=36MiB, type=c\n"));
    m_parts = testrig::ListPartitions(image);
    ASSERT_EQ(m_parts.size(), 6u);
    m_fs = {{0, Fs::kNtfs}, {1, Fs::kFat32}, {3, Fs::kExt3}, {4, Fs::kSwap}, {5, Fs::kFat32}};
    FormatAll(image);
  }

  // The GPT disk: FAT32, NTFS and ext3.
  void MakeGptSource(const std::string& image) {
    testrig::MakeImage(image, 128 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sgdisk(image, {"-o", "-n", "1:2048:+40M", "-t", "1:0700", "-n", "2:0:+36M", "-t", "2:0700",
                                        "-n", "3:0:+24M", "-t", "3:8300"}));
    m_parts = testrig::ListPartitions(image);
    ASSERT_EQ(m_parts.size(), 3u);
    m_fs = {{0, Fs::kFat32}, {1, Fs::kNtfs}, {2, Fs::kExt3}};
    FormatAll(image);
  }

  void FormatAll(const std::string& image) {
    for (const auto& [index, fs] : m_fs) {
      testrig::FormatOptions options;
      options.label = "V" + std::to_string(index);
      if (fs != Fs::kSwap) options.files = FilesOf("v" + std::to_string(index));
      ASSERT_TRUE(testrig::FormatPartition(image, m_parts[index], fs, options)) << index;
    }
  }

  std::uint32_t Disk(std::uint32_t step, std::uint32_t index) { return HandleOf(step, 8, index, 0, 0); }

  EngineError Backup(std::uint32_t disk, std::uint32_t flags, const std::string& path, std::uint32_t level = 1,
                     const char* password = "") {
    const std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec(backup::kBackupPath + path.size() + 1, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->length = std::uint32_t(rec.size());
    p->source = Disk(step, disk);
    p->flags = flags | backup::kBackupAutoNames;
    p->level = level;
    p->splitSectors = 0;
    std::strncpy(p->password, password, 13);
    std::memcpy(rec.data() + backup::kBackupPath, path.c_str(), path.size());
    return Finish(step, stubAct(step, 274, rec.data(), std::uint32_t(rec.size())), true);
  }

  EngineError Restore(std::uint32_t disk, std::uint32_t mode, const std::string& path, std::uint8_t flags = 0,
                      const char* password = "", bool apply = true,
                      const std::function<void()>& beforeApply = nullptr) {
    const std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec(backup::kRestoreReference + trannic::kReferenceRoom, 0);
    const std::size_t n = trannic::MakeFileReference(rec.data() + backup::kRestoreReference, trannic::kReferenceRoom,
                                                     6, 0, "", path.c_str());
    rec.resize(backup::kRestoreReference + n);
    auto* r = reinterpret_cast<backup::RestoreParams*>(rec.data());
    r->length = std::uint32_t(rec.size());
    r->target = Disk(step, disk);
    r->mode = mode;
    r->flags = flags;
    std::strncpy(r->password, password, 15);
    const EngineError e = stubAct(step, 272, rec.data(), std::uint32_t(rec.size()));
    if (e == 0 && beforeApply) beforeApply();
    return Finish(step, e, apply);
  }

  // Applies the step when asked and the request was taken, then starts
  // the engine anew (the next step sees the disks as they now are).
  EngineError Finish(std::uint32_t step, EngineError e, bool apply) {
    std::uint8_t rec[4] = {};
    if (e == 0 && apply) e = stubAct(step, 262, rec, 4);
    EXPECT_EQ(StopEngine(), 0u);
    EXPECT_EQ(InitEngine(0), 0u);
    return e;
  }

  void Stop() {
    ASSERT_EQ(StopEngine(), 0u);
    m_running = false;
  }

  // Each volume of the restored disk clean by its checker and holding the
  // source's files.
  void ExpectVolumes(const std::string& source, const std::string& restored) {
    const std::vector<testrig::PartSpan> now = testrig::ListPartitions(restored);
    ASSERT_EQ(now.size(), m_parts.size());
    for (const auto& [index, fs] : m_fs) {
      std::string report;
      EXPECT_TRUE(testrig::CheckPartition(restored, now[index], fs, &report)) << index << ": " << report;
      if (fs == Fs::kSwap) continue;
      std::map<std::string, std::string> before, after;
      ASSERT_TRUE(testrig::VolumeManifest(source, fs, &before, m_parts[index].offset()));
      ASSERT_TRUE(testrig::VolumeManifest(restored, fs, &after, now[index].offset()));
      EXPECT_EQ(testrig::ManifestDifference(before, after), "") << index;
    }
  }

  // The partition list with the disk's size in sectors: every partition
  // starts no earlier and is no smaller than archived, the last one ends
  // within a MiB of the disk's end, and sizes grow by about the disk's ratio.
  void ExpectScaled(const std::string& restored, double ratio) {
    const std::vector<testrig::PartSpan> now = testrig::ListPartitions(restored);
    ASSERT_EQ(now.size(), m_parts.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_GE(now[i].start, m_parts[i].start) << i;
      EXPECT_GE(now[i].sectors, m_parts[i].sectors) << i;
      if (m_parts[i].sectors >= 20 * 2048) {
        EXPECT_NEAR(double(now[i].sectors) / double(m_parts[i].sectors), ratio, 0.12) << i;
      }
      EXPECT_EQ(now[i].type, m_parts[i].type) << i;
    }
  }

  std::vector<testrig::PartSpan> m_parts;
  std::map<std::size_t, Fs> m_fs;
};

// sfdisk's dump without the lines that name the image file itself.
std::string Table(const std::string& image) { return testrig::SfdiskTable(image); }

TEST_F(DiskArchiveTest, MbrDiskRestoresWholeOntoEqualAndProportionallyOntoLargerDisks) {
  const std::string source = m_dir.File("source.img"), equal = m_dir.File("equal.img"), larger = m_dir.File("larger.img");
  MakeMbrSource(source);
  testrig::MakeImage(equal, 160 * testrig::kMiB);
  testrig::MakeImage(larger, 240 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(larger, "label: dos\nstart=2048, size=100MiB, type=83\n"));
  StartOnImages({source, equal, larger});
  const std::string archive = m_dir.File("disk.zqa");
  ASSERT_EQ(Backup(0, 0, archive, 3), 0u);
  // The disk archive and one archive per volume; a counting run over all
  // used blocks predicts their size, with a block for each archive and the
  // swap partition (no file system to count) at its ratio-table size.
  std::uint64_t stored = 0;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
    if (entry.path().extension() == ".zqa") {
      stored += std::filesystem::file_size(entry.path());
      ++files;
    }
  EXPECT_EQ(files, 6);
  std::vector<std::uint8_t> predict(backup::kBackupPath + 2, 0);
  zbits::PutLE32(predict.data(), std::uint32_t(predict.size()));
  zbits::PutLE32(predict.data() + 4, Disk(0, 0));
  predict[24] = 3;
  ASSERT_EQ(stubAct(0, 297, predict.data(), std::uint32_t(predict.size())), 0u);
  const double predicted = double(zbits::GetLE64(predict.data() + 718));
  EXPECT_GE(predicted, double(stored));
  EXPECT_LE(predicted, double(stored) + 6 * 2.0 * testrig::kMiB + 8.0 * testrig::kMiB) << predicted << " for " << stored;
  // Each restore reads its five volumes twice (checked, then written), the
  // proportional one grows them afterwards: the operation's percentage
  // runs from 0 to 100 once, never back, the checks taking about half.
  for (const auto& [disk, flags] : {std::pair{1u, std::uint8_t{0}}, std::pair{2u, std::uint8_t{0x01}}}) {
    SCOPED_TRACE(disk);
    ASSERT_NO_FATAL_FAILURE(archivetest::RecordOperationPercents());
    ASSERT_EQ(Restore(disk, 0, archive, flags), 0u);
    const std::vector<std::uint32_t>& p = archivetest::OperationPercents();
    const std::string seen = archivetest::PercentsSeen();
    ASSERT_GE(p.size(), 10u);
    for (std::size_t i = 1; i < p.size(); ++i) ASSERT_GE(p[i], p[i - 1]) << seen;
    EXPECT_EQ(p.back(), 100u) << seen;
    EXPECT_NE(std::find_if(p.begin(), p.end(), [](std::uint32_t v) { return v >= 40 && v <= 60; }), p.end()) << seen;
  }
  Stop();
  EXPECT_EQ(Table(equal), Table(source));
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(equal, &report)) << report;
  ExpectVolumes(source, equal);
  EXPECT_TRUE(testrig::CheckMbr(larger, &report)) << report;
  ExpectScaled(larger, 1.5);
  ExpectVolumes(source, larger);
}

// An increment of a whole disk: each volume's archive stores only what
// changed since the base's archive of the same partition; its counting run
// writes nothing and predicts about what the increment then takes; and
// the increment restores the disk as it now is, every volume clean.
TEST_F(DiskArchiveTest, AnIncrementOfAWholeDiskHoldsWhatChangedAndRestoresTheDiskAsItIs) {
  const std::string source = m_dir.File("source.img"), equal = m_dir.File("equal.img");
  MakeMbrSource(source);
  testrig::MakeImage(equal, 160 * testrig::kMiB);
  StartOnImages({source, equal});
  const std::string base = m_dir.File("base.zqa"), increment = m_dir.File("inc.zqa");
  ASSERT_EQ(Backup(0, 0, base, 1, "pw"), 0u);
  // New files on the NTFS and the logical FAT32 volume.
  Stop();
  for (std::size_t index : {std::size_t{0}, std::size_t{5}}) {
    const std::string volume = m_dir.File("vol" + std::to_string(index));
    testrig::ExtractPartition(source, m_parts[index], volume);
    const std::map<std::string, std::string> added = {{"/added.bin", std::string(600000, char('a' + index))}};
    ASSERT_TRUE(index == 0 ? testrig::NtfsPut(volume, added) : testrig::FatPut(volume, added)) << index;
    testrig::CopyRange(volume, 0, source, m_parts[index].offset(), m_parts[index].bytes());
  }
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;
  auto request = [&](std::uint32_t step, std::uint32_t flags, const std::string& path, const std::string& from) {
    std::vector<std::uint8_t> rec(backup::kBackupPath + path.size() + 1 + from.size() + 1, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->length = std::uint32_t(rec.size());
    p->source = Disk(step, 0);
    p->flags = flags | backup::kBackupAutoNames;
    p->level = 1;
    std::strncpy(p->password, "pw", 13);
    p->basePathOffset = std::uint32_t(backup::kBackupPath + path.size() + 1);
    std::memcpy(rec.data() + backup::kBackupPath, path.c_str(), path.size());
    std::memcpy(rec.data() + p->basePathOffset, from.c_str(), from.size());
    return rec;
  };
  std::uint32_t step = OpenStep();
  // A partition's archive is no base for a disk.
  std::vector<std::uint8_t> wrong = request(step, backup::kBackupIncremental, increment, m_dir.File("base_02.zqa"));
  EXPECT_EQ(stubAct(step, 274, wrong.data(), std::uint32_t(wrong.size())), 69642u);
  std::vector<std::uint8_t> count =
      request(step, backup::kBackupIncremental | backup::kBackupCounting, increment, base);
  ASSERT_EQ(stubAct(step, 274, count.data(), std::uint32_t(count.size())), 0u);
  const std::uint64_t predicted = zbits::GetLE64(count.data() + 718);
  EXPECT_FALSE(std::filesystem::exists(increment)) << "a counting run writes nothing";
  // Less than a full backup's counting run: the unchanged volumes add nothing.
  std::vector<std::uint8_t> whole = request(step, backup::kBackupCounting, increment, "");
  ASSERT_EQ(stubAct(step, 274, whole.data(), std::uint32_t(whole.size())), 0u);
  EXPECT_LT(predicted + 100000, zbits::GetLE64(whole.data() + 718));
  std::vector<std::uint8_t> rec = request(step, backup::kBackupIncremental, increment, base);
  ASSERT_EQ(Finish(step, stubAct(step, 274, rec.data(), std::uint32_t(rec.size())), true), 0u);
  std::uint64_t now = 0;
  for (int k = 1; k <= 5; ++k) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%02d.zqa", k);
    const std::string was = m_dir.File(std::string("base") + suffix), inc = m_dir.File(std::string("inc") + suffix);
    ASSERT_TRUE(std::filesystem::exists(inc)) << inc;
    now += std::filesystem::file_size(inc);
    // The unchanged FAT32 and ext3 volumes' increments store no block.
    if (k == 2 || k == 3) EXPECT_LT(std::filesystem::file_size(inc) * 10, std::filesystem::file_size(was)) << inc;
    // Every volume's archive is an increment of the base's of its partition.
    backup::CArchive a(nullptr);
    ASSERT_EQ(a.SetReference(archivetest::HostFileReference(inc).data()), 0u);
    ASSERT_TRUE(a.SetPassword("pw"));
    std::vector<std::uint8_t> info(backup::kArchiveInfoSize, 0);
    ASSERT_EQ(a.GetArchiveInfo(info.data()), 0u) << inc;
    EXPECT_EQ(info[backup::kAiFlags] & 0x40, 0x40) << inc;
    ASSERT_NE(a.GetBaseArchiveObject(), nullptr) << inc;
    EXPECT_STREQ(a.GetBaseArchiveObject()->GetFileName(), was.c_str());
    a.Close();
  }
  const std::uint64_t stored = now + std::filesystem::file_size(increment);
  EXPECT_GE(predicted + 2 * testrig::kMiB, stored);
  EXPECT_LE(predicted, stored + 7 * 2 * testrig::kMiB) << predicted << " for " << stored;
  ASSERT_EQ(Restore(1, 0, increment, 0, "pw"), 0u);
  Stop();
  EXPECT_EQ(Table(equal), Table(source));
  ExpectVolumes(source, equal);
}

TEST_F(DiskArchiveTest, GptDiskRestoresWholeOntoEqualAndProportionallyOntoLargerDisks) {
  const std::string source = m_dir.File("source.img"), equal = m_dir.File("equal.img"), larger = m_dir.File("larger.img");
  MakeGptSource(source);
  testrig::MakeImage(equal, 128 * testrig::kMiB);
  testrig::MakeImage(larger, 192 * testrig::kMiB);
  StartOnImages({source, equal, larger});
  const std::string archive = m_dir.File("gpt.zqa");
  ASSERT_EQ(Backup(0, 0, archive, 1, "secret"), 0u);
  ASSERT_EQ(Restore(1, 0, archive, 0, "secret"), 0u);
  ASSERT_EQ(Restore(2, 0, archive, 0x01, "secret"), 0u);
  Stop();
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(equal, &report)) << report;
  archivetest::ExpectSamePartitions(source, equal);
  ExpectVolumes(source, equal);
  EXPECT_TRUE(testrig::CheckGpt(larger, &report)) << report;
  // The partitions covered 100 MiB of the 128: they now share 192.
  ExpectScaled(larger, 1.92);
  ExpectVolumes(source, larger);
}

TEST_F(DiskArchiveTest, TableBackupsRestoreTheBootCodeOrTheLayout) {
  const std::string source = m_dir.File("source.img"), other = m_dir.File("other.img"),
                    larger = m_dir.File("larger.img"), gpt = m_dir.File("gpt.img"), gptLarger = m_dir.File("gptl.img");
  MakeMbrSource(source);
  // A boot program and signature of its own in the source's MBR.
  std::string code(440, '\0');
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = char(i * 13 + 7);
  code += "\x11\x22\x33\x44";
  testrig::WriteRange(source, 0, code);
  testrig::MakeImage(other, 160 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(other, "label: dos\nstart=4096, size=20MiB, type=83\n"));
  testrig::MakeImage(larger, 200 * testrig::kMiB);
  testrig::MakeImage(gpt, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sgdisk(gpt, {"-o", "-n", "1:2048:+20M", "-n", "2:0:+20M", "-t", "2:0700"}));
  testrig::MakeImage(gptLarger, 96 * testrig::kMiB);
  // A disk whose first partition begins inside the first track.
  const std::string early = m_dir.File("early.img");
  testrig::MakeImage(early, 32 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(early, "label: dos\nstart=32, size=10MiB, type=83\n"));
  const std::string earlyData(31 * 512, '\x5a');
  testrig::WriteRange(early, 32 * 512, earlyData);
  // Something of the source's own in its first track, past the partition's start there.
  const std::string trackMarker(512, '\x3c');
  testrig::WriteRange(source, 20 * 512, trackMarker);
  testrig::WriteRange(source, 40 * 512, trackMarker);
  StartOnImages({source, other, larger, gpt, gptLarger, early});
  const std::string mbr = m_dir.File("mbr.zqa"), track = m_dir.File("track.zqa"), layout = m_dir.File("layout.zqa"),
                    gptLayout = m_dir.File("gptlayout.zqa");
  ASSERT_EQ(Backup(0, kMbrOnly, mbr), 0u);
  ASSERT_EQ(Backup(0, kFirstTrack, track), 0u);
  ASSERT_EQ(Backup(0, kLayout, layout), 0u);
  ASSERT_EQ(Backup(3, kLayout, gptLayout), 0u);
  // A first track holding a GPT is never written, nor any onto a GPT disk.
  const std::string gptTrack = m_dir.File("gpttrack.zqa");
  ASSERT_EQ(Backup(3, kFirstTrack, gptTrack), 0u);
  const std::string gptBefore = testrig::Sha256(gpt);
  EXPECT_EQ(Restore(1, 0, gptTrack), 69642u);
  EXPECT_EQ(Restore(3, kFirstTrack, track), 69642u);
  ASSERT_EQ(Restore(5, kFirstTrack, track), 0u);
  // A first track cannot come from an MBR-only or a layout archive; a
  // layout only from a layout archive.
  EXPECT_EQ(Restore(1, kFirstTrack, mbr, 0, "", false), 69642u);
  EXPECT_EQ(Restore(1, kFirstTrack, layout, 0, "", false), 69642u);
  EXPECT_EQ(Restore(1, kLayout, track, 0, "", false), 69642u);
  const std::string tableBefore = Table(other);
  ASSERT_EQ(Restore(1, kMbrOnly, mbr), 0u);
  ASSERT_EQ(Restore(2, 0, layout), 0u);
  ASSERT_EQ(Restore(4, 0, gptLayout), 0u);
  Stop();
  EXPECT_EQ(testrig::Sha256(gpt), gptBefore);
  // Onto the disk whose partition begins in the track: up to that partition only.
  EXPECT_EQ(testrig::ReadRange(early, 0, 440), code.substr(0, 440));
  EXPECT_EQ(testrig::ReadRange(early, 20 * 512, 512), trackMarker);
  EXPECT_EQ(testrig::ReadRange(early, 32 * 512, earlyData.size()), earlyData);
  // The boot program came back; the partition table and signature stayed.
  const std::string sector = testrig::ReadRange(other, 0, 512);
  EXPECT_EQ(sector.substr(0, 440), code.substr(0, 440));
  EXPECT_EQ(Table(other), tableBefore);
  // The layout is the source's, on a larger disk too.
  EXPECT_EQ(Table(larger), Table(source));
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(larger, &report)) << report;
  EXPECT_TRUE(testrig::CheckGpt(gptLarger, &report)) << report;
  archivetest::ExpectSamePartitions(gpt, gptLarger);
}

TEST_F(DiskArchiveTest, LoopingExtendedChainsAndBadMergesAreRefused) {
  const std::string source = m_dir.File("source.img");
  testrig::MakeImage(source, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\nstart=2048, size=10MiB, type=83\ntype=5\nsize=8MiB, type=83\n"
                                      "size=8MiB, type=83\nsize=8MiB, type=83\n"));
  // The third extended table links back to the second.
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(source);
  ASSERT_EQ(parts.size(), 5u);
  const std::uint64_t base = parts[1].start, second = parts[3].start - 2048, third = parts[4].start - 2048;
  ASSERT_EQ(testrig::ReadRange(source, third * 512 + 510, 2), "\x55\xAA");
  std::string link(16, '\0');
  link[4] = 0x05;
  const std::uint64_t relative = second - base;
  for (int i = 0; i < 4; ++i) link[8 + i] = char(relative >> (8 * i));
  link[13] = 0x08;
  testrig::WriteRange(source, third * 512 + 446 + 16, link);
  StartOnImages({source});
  EXPECT_EQ(Backup(0, kLayout, m_dir.File("loop.zqa")), trannic::kDamaged);
  // A merge that names no archives, and one of exactly its fixed part, are refused.
  std::vector<std::uint8_t> rec(2048, 0);
  zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
  EXPECT_EQ(stubAct(0, 281, rec.data(), std::uint32_t(rec.size())), 69642u);
  zbits::PutLE32(rec.data(), 320);
  EXPECT_EQ(stubAct(0, 281, rec.data(), 320), 69658u);
}

TEST_F(DiskArchiveTest, ASectorBySectorDiskBackupKeepsItsFreeSpaceToo) {
  const std::string source = m_dir.File("source.img"), equal = m_dir.File("equal.img");
  MakeMbrSource(source);
  // Something in the free space at the end of the extended partition.
  const std::string marker = "left in the free space, and back again";
  const std::uint64_t at = (m_parts[5].start + m_parts[5].sectors + 4096) * 512;
  testrig::WriteRange(source, at, marker);
  testrig::MakeImage(equal, 160 * testrig::kMiB);
  StartOnImages({source, equal});
  const std::string archive = m_dir.File("sect.zqa");
  ASSERT_EQ(Backup(0, backup::kBackupSectorImage, archive, 1), 0u);
  EXPECT_TRUE(std::filesystem::exists(m_dir.File("sect0000.f00")));
  ASSERT_EQ(Restore(1, 0, archive), 0u);
  Stop();
  EXPECT_EQ(Table(equal), Table(source));
  EXPECT_EQ(testrig::ReadRange(equal, at, marker.size()), marker);
  ExpectVolumes(source, equal);
}

// The user gives up when asked for a missing volume.
int GiveUp(int question, int) { return question == 257 || question == 265 ? 0 : 1; }

TEST_F(DiskArchiveTest, AMissingVolumeOrWrongPasswordLeavesTheTargetDiskAsItWas) {
  const std::string source = m_dir.File("source.img"), target = m_dir.File("target.img"),
                    smaller = m_dir.File("smaller.img");
  MakeMbrSource(source);
  testrig::MakeImage(target, 160 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\nstart=2048, size=60MiB, type=83\n"));
  ASSERT_TRUE(testrig::FormatPartition(target, testrig::ListPartitions(target)[0], Fs::kExt3, {"KEEP", FilesOf("k")}));
  testrig::MakeImage(smaller, 100 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(smaller, "label: dos\nstart=2048, size=60MiB, type=83\n"));
  StartOnImages({source, target, smaller});
  const std::string archive = m_dir.File("disk.zqa");
  ASSERT_EQ(Backup(0, 0, archive, 1, "pw"), 0u);
  const std::string before = testrig::Sha256(target), smallerBefore = testrig::Sha256(smaller);
  EXPECT_EQ(Restore(1, 0, archive, 0, "other"), backup::kArchiveWrongPassword);
  // A disk too small for the archived partitions, proportional or not, is refused untouched.
  EXPECT_EQ(Restore(2, 0, archive, 0x01, "pw"), 65539u);
  EXPECT_EQ(Restore(2, 0, archive, 0, "pw"), 65539u);
  // A partition's archive is no disk's, nor a disk's archive a partition's.
  EXPECT_EQ(Restore(1, 0, m_dir.File("disk_01.zqa"), 0, "pw"), backup::kArchiveDoesNotFit);
  // A volume that goes missing between the request and its apply: the
  // restore is cancelled before the target's table is touched.
  SetCritAnsHandler(GiveUp);
  EXPECT_EQ(Restore(1, 0, archive, 0, "pw", true, [&] { std::filesystem::remove(m_dir.File("disk_04.zqa")); }),
            zerr::kAborted);
  SetCritAnsHandler(nullptr);
  Stop();
  EXPECT_EQ(testrig::Sha256(target), before);
  EXPECT_EQ(testrig::Sha256(smaller), smallerBefore);
}

// The archives a backup left beside its path.
int ArchiveFiles(const std::string& folder, const std::string& stem) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".zqa" && entry.path().stem().string().rfind(stem, 0) == 0) ++n;
  return n;
}

// A disk's hidden backup partition (type 0xBC) is no volume of its disk
// archives: it stays out of the backup, and a whole-disk restore keeps the
// target's own where it is, placing the archived partitions around it
// (never over it, nor in proportion).
TEST_F(DiskArchiveTest, TheHiddenBackupPartitionStaysOutOfDiskBackupsAndRestores) {
  const std::string source = m_dir.File("source.img"), kept = m_dir.File("kept.img"), crossed = m_dir.File("crossed.img"),
                    blank = m_dir.File("blank.img");
  testrig::MakeImage(source, 72 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\nstart=2048, size=16MiB, type=6\nsize=16MiB, type=83\n"
                                      "start=69632, size=16MiB, type=bc\n"));
  m_parts = testrig::ListPartitions(source);
  ASSERT_EQ(m_parts.size(), 3u);
  m_fs = {{0, Fs::kFat16}, {1, Fs::kExt3}, {2, Fs::kFat16}};
  FormatAll(source);
  // The target's own backup partition at its end, and a volume the restore replaces.
  testrig::MakeImage(kept, 96 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(kept, "label: dos\nstart=2048, size=40MiB, type=83\nstart=153600, size=20MiB, type=bc\n"));
  const std::vector<testrig::PartSpan> keptParts = testrig::ListPartitions(kept);
  ASSERT_TRUE(testrig::FormatPartition(kept, keptParts[1], Fs::kFat16, {"KEEP", FilesOf("keep")}));
  // One that lies where an archived partition goes.
  testrig::MakeImage(crossed, 96 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(crossed, "label: dos\nstart=30720, size=20MiB, type=bc\n"));
  testrig::MakeImage(blank, 72 * testrig::kMiB);
  StartOnImages({source, kept, crossed, blank});

  // The backup and its estimate leave the backup partition out.
  const std::string archive = m_dir.File("disk.zqa");
  ASSERT_EQ(Backup(0, 0, archive), 0u);
  EXPECT_EQ(ArchiveFiles(m_dir.path(), "disk"), 3) << "the disk's archive and two volumes'";
  std::vector<std::uint8_t> predict(backup::kBackupPath + 2, 0);
  zbits::PutLE32(predict.data(), std::uint32_t(predict.size()));
  zbits::PutLE32(predict.data() + 4, Disk(0, 0));
  predict[offsetof(backup::BackupParams, estimateMode)] = 1;
  ASSERT_EQ(stubAct(0, 297, predict.data(), std::uint32_t(predict.size())), 0u);
  const std::uint64_t whole = zbits::GetLE64(predict.data() + 718);
  // An increment of a disk is estimated as its whole backup; its base, when named, must be an archive.
  zbits::PutLE32(predict.data() + offsetof(backup::BackupParams, flags), backup::kBackupIncremental);
  ASSERT_EQ(stubAct(0, 297, predict.data(), std::uint32_t(predict.size())), 0u);
  EXPECT_EQ(zbits::GetLE64(predict.data() + 718), whole);
  zbits::PutLE32(predict.data() + offsetof(backup::BackupParams, baseArchive), Disk(0, 1));
  EXPECT_EQ(stubAct(0, 297, predict.data(), std::uint32_t(predict.size())), 69642u);

  const std::string keptBefore = testrig::Sha256(kept, keptParts[1].offset(), keptParts[1].bytes());
  const std::string crossedBefore = testrig::Sha256(crossed);
  EXPECT_EQ(Restore(2, 0, archive), 69677u);
  ASSERT_EQ(Restore(1, 0, archive, 0x01), 0u);  // proportional asked for: not around a kept partition

  // Made a volume by the settings, it is archived and restored like the others.
  LayoutSettings settings{};
  CopyCurrentSettings(&settings);
  settings.optionBits39 |= zlayout::kVorlaneAsVolume;
  ASSERT_EQ(SaveLayout(&settings), 0u);
  zbits::PutLE32(predict.data() + offsetof(backup::BackupParams, flags), 0);
  zbits::PutLE32(predict.data() + offsetof(backup::BackupParams, baseArchive), 0);
  zbits::PutLE32(predict.data() + 4, Disk(0, 0));  // the engine was started anew
  ASSERT_EQ(stubAct(0, 297, predict.data(), std::uint32_t(predict.size())), 0u);
  EXPECT_GT(zbits::GetLE64(predict.data() + 718), whole + 2 * testrig::kMiB) << "a block and its used sectors more";
  const std::string all = m_dir.File("all.zqa");
  ASSERT_EQ(Backup(0, 0, all), 0u);
  EXPECT_EQ(ArchiveFiles(m_dir.path(), "all"), 4);
  ASSERT_EQ(Restore(3, 0, all), 0u);
  Stop();

  EXPECT_EQ(testrig::Sha256(crossed), crossedBefore);
  EXPECT_EQ(testrig::Sha256(kept, keptParts[1].offset(), keptParts[1].bytes()), keptBefore);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(kept, &report)) << report;
  // The restored partitions take the table's free slots around the kept one.
  std::vector<testrig::PartSpan> now = testrig::ListPartitions(kept);
  ASSERT_EQ(now.size(), 3u);
  std::sort(now.begin(), now.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(now[i].start, m_parts[i].start) << i;
    EXPECT_EQ(now[i].sectors, m_parts[i].sectors) << i;
    EXPECT_EQ(now[i].type, m_parts[i].type) << i;
    EXPECT_TRUE(testrig::CheckPartition(kept, now[i], m_fs[i], &report)) << i << ": " << report;
    std::map<std::string, std::string> before, after;
    ASSERT_TRUE(testrig::VolumeManifest(source, m_fs[i], &before, m_parts[i].offset()));
    ASSERT_TRUE(testrig::VolumeManifest(kept, m_fs[i], &after, now[i].offset()));
    EXPECT_EQ(testrig::ManifestDifference(before, after), "") << i;
  }
  EXPECT_EQ(now[2].start, keptParts[1].start);
  EXPECT_EQ(now[2].type, "bc");
  EXPECT_EQ(Table(blank), Table(source));
  ExpectVolumes(source, blank);
}

}  // namespace

namespace {

// Backs up each partition of disk 0 (by its index in m_parts) into its
// archive, then merges them into `merged`.
void BackUpAndMerge(const std::vector<testrig::PartSpan>& parts,
                    const std::vector<std::pair<std::size_t, std::string>>& archives, const std::string& merged,
                    const std::function<std::uint32_t()>& openStep,
                    const std::function<EngineError(std::uint32_t, EngineError)>& finish) {
  std::vector<std::uint8_t> mg(320, 0);
  mg.insert(mg.end(), merged.c_str(), merged.c_str() + merged.size() + 1);
  for (const auto& [index, path] : archives) {
    const std::uint32_t step = openStep();
    CPartitionBase* p = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(std::uint32_t(parts[index].start));
    ASSERT_NE(p, nullptr) << index;
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(p->GetHandle(), path, 3);
    ASSERT_EQ(finish(step, stubAct(step, 274, rec.data(), std::uint32_t(rec.size()))), 0u);
    mg.insert(mg.end(), path.c_str(), path.c_str() + path.size() + 1);
  }
  zbits::PutLE32(mg.data(), std::uint32_t(mg.size()));
  zbits::PutLE32(mg.data() + 4, std::uint32_t(archives.size() + 1));
  const std::uint32_t step = openStep();
  ASSERT_EQ(finish(step, stubAct(step, 281, mg.data(), std::uint32_t(mg.size()))), 0u);
}

// Queues the restore of a merged archive onto its disks and applies it:
// asked whether to go on over the changed layout (and only that), the user
// first refuses (nothing is queued), then agrees.
void RestoreMergedConfirmingLayout(const std::string& merged, const std::function<std::uint32_t()>& openStep,
                                   const std::function<EngineError(std::uint32_t, EngineError)>& finish) {
  static int s_asked = 0;
  std::vector<std::uint8_t> rec = archivetest::RestoreRecord(0, archivetest::HostFileReference(merged).data());
  for (const bool agree : {false, true}) {
    s_asked = 0;
    SetCritAnsHandler(agree ? CritAnsFunc([](int question, int) {
      s_asked = question;
      return question == 280 ? 1 : 0;
    })
                            : CritAnsFunc([](int question, int) {
                                s_asked = question;
                                return 0;
                              }));
    const std::uint32_t step = openStep();
    const EngineError queued = stubAct(step, 272, rec.data(), std::uint32_t(rec.size()));
    SetCritAnsHandler(nullptr);
    EXPECT_EQ(s_asked, 280);
    if (!agree) {
      EXPECT_EQ(queued, zerr::kAborted);
      std::uint8_t closed[4] = {};
      ASSERT_EQ(stubAct(step, 259, closed, 4), 0u);
      continue;
    }
    ASSERT_EQ(queued, 0u);
    ASSERT_EQ(finish(step, 0), 0u);
  }
}

}  // namespace

namespace {

// Partition archives of one disk merged; with one of the partitions
// deleted from the table and the other emptied, the merged archive puts
// both back: two logical partitions of an MBR disk on their ranges inside
// the extended partition, two GPT partitions with their types and GUIDs.
TEST_F(DiskArchiveTest, AMergedArchiveOfPartitionsRestoresTheirEntries) {
  struct Member {
    std::size_t index;
    Fs fs;
  };
  struct Case {
    bool gpt;
    Member emptied, deleted;
  };
  for (const Case& c : {Case{false, {3, Fs::kExt3}, {5, Fs::kFat32}}, Case{true, {2, Fs::kExt3}, {1, Fs::kNtfs}}}) {
    SCOPED_TRACE(c.gpt ? "gpt" : "mbr");
    const std::string source = m_dir.File(c.gpt ? "gpt.img" : "mbr.img");
    if (c.gpt) MakeGptSource(source);
    else MakeMbrSource(source);
    StartOnImages({source});
    const std::string merged = m_dir.File(c.gpt ? "gpt.zqa" : "mbr.zqa");
    const Member members[] = {c.emptied, c.deleted};
    std::vector<std::pair<std::size_t, std::string>> archives;
    for (const Member& m : members) archives.push_back({m.index, m_dir.File("p" + std::to_string(m.index) + (c.gpt ? "g.zqa" : "m.zqa"))});
    BackUpAndMerge(m_parts, archives, merged, [this] { return OpenStep(); },
                   [this](std::uint32_t step, EngineError e) { return Finish(step, e, true); });
    if (HasFatalFailure()) return;
    Stop();

    const std::string table = Table(source);
    std::map<std::string, std::string> files[2];
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(testrig::VolumeManifest(source, members[i].fs, &files[i], m_parts[members[i].index].offset()));
    // sfdisk counts the extended partition's logical ones from 5.
    const std::string number = std::to_string(c.gpt ? c.deleted.index + 1 : c.deleted.index + 2);
    ASSERT_TRUE(testrig::RunTool({"sfdisk", "--delete", source, number}).ok());
    ASSERT_TRUE(testrig::FormatPartition(source, m_parts[c.emptied.index], c.emptied.fs));
    ASSERT_NE(Table(source), table);
    ASSERT_EQ(InitEngine(0), 0u);
    m_running = true;
    RestoreMergedConfirmingLayout(merged, [this] { return OpenStep(); },
                                  [this](std::uint32_t step, EngineError e) { return Finish(step, e, true); });
    if (HasFatalFailure()) return;
    Stop();
    EXPECT_EQ(Table(source), table);
    std::string report;
    EXPECT_TRUE(c.gpt ? testrig::CheckGpt(source, &report) : testrig::CheckMbr(source, &report)) << report;
    for (int i = 0; i < 2; ++i) {
      const testrig::PartSpan& part = m_parts[members[i].index];
      EXPECT_TRUE(testrig::CheckPartition(source, part, members[i].fs, &report)) << report;
      std::map<std::string, std::string> after;
      ASSERT_TRUE(testrig::VolumeManifest(source, members[i].fs, &after, part.offset()));
      EXPECT_EQ(testrig::ManifestDifference(files[i], after), "") << members[i].index;
    }
  }
}

}  // namespace
