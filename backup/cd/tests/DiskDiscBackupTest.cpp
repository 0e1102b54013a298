// Disk backups onto the emulated burners beyond the whole disk of used
// clusters: the MBR, the first track and the partition tables each make one
// disc of INFO.TXT and DISK.ZQA, and a sector-by-sector disk spreads its
// volumes over the discs. isoinfo and xorriso judge the images, sfdisk,
// sgdisk and the checkers the disks restored from their extracted files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/archive/ArchiveInfo.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/cd/DiscSets.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/cd/tests/DiscRequests.h"
#include "backup/partition/tests/ArchiveRequests.h"
#include "cdb/tests/drive/DriveTestRig.h"
#include "common/Packed.h"
#include "engine/core/PlatformStubs.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "platform/trannic/trannic.h"

namespace {

namespace fs = std::filesystem;
using testrig::Fs;

using disctest::kReserveBlocks;

std::map<std::string, std::string> FilesOf(const std::string& tag) {
  std::string numbers;
  for (int i = 0; i < 20000; ++i) numbers += tag + std::to_string(i * 7919) + "\n";
  return {{"readme.txt", "volume " + tag + "\n"}, {"data/numbers.txt", numbers}};
}

class DiskDiscBackupTest : public EngineTest {
 protected:
  void SetUp() override {
    archivetest::RegisterServices();
    cdarc::RegisterCdArchive();
  }
  void TearDown() override {
    SetCritAnsHandler(nullptr);
    archivetest::DiscFolders() = nullptr;
    cdarc::SetEmulatorFreeBlocksForTests(0);
    EngineTest::TearDown();
  }

  // NTFS is left out to keep the disk small: FAT16 and ext3 primaries and
  // a logical FAT16 volume.
  void MakeMbrSource(const std::string& image) {
    testrig::MakeImage(image, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=12MiB, type=6\nsize=16MiB, type=83\ntype=5\n"
                                       "size=10MiB, type=6\n"));
    m_parts = testrig::ListPartitions(image);
    ASSERT_EQ(m_parts.size(), 4u);
    m_fs = {{0, Fs::kFat16}, {1, Fs::kExt3}, {3, Fs::kFat16}};
    for (const auto& [index, kind] : m_fs)
      ASSERT_TRUE(testrig::FormatPartition(image, m_parts[index], kind, {"V" + std::to_string(index),
                                                                          FilesOf("v" + std::to_string(index))}));
  }

  EngineError BackupToDisc(std::uint32_t disk, std::uint32_t flags, std::uint8_t burner, const std::string& path,
                           const std::string& isoFolder, const char* password = "") {
    const std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(HandleOf(step, 8, disk, 0, 0), path, 3, 0, password);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->flags = p->flags | flags | backup::kBackupToDisc;
    p->burner = burner;
    std::snprintf(p->isoFolder, sizeof p->isoFolder, "%s", isoFolder.c_str());
    EngineError e = stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
    std::uint8_t apply[4] = {};
    if (e == 0) e = stubAct(step, 262, apply, 4);
    Restart();
    return e;
  }

  EngineError Restore(std::uint32_t disk, std::uint32_t mode, const std::string& path, const char* password = "",
                      std::uint8_t flags = 0) {
    const std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec = archivetest::RestoreRecord(
        HandleOf(step, 8, disk, 0, 0), archivetest::HostFileReference(path).data(), password, flags);
    reinterpret_cast<backup::RestoreParams*>(rec.data())->mode = mode;
    EngineError e = stubAct(step, 272, rec.data(), std::uint32_t(rec.size()));
    std::uint8_t apply[4] = {};
    if (e == 0) e = stubAct(step, 262, apply, 4);
    Restart();
    return e;
  }

  // The engine anew over the images (the next step sees the disks as they now are).
  void Restart() {
    if (m_running) {
      EXPECT_EQ(StopEngine(), 0u);
    }
    m_running = true;
    EXPECT_EQ(InitEngine(kStartCdbEmulator), 0u);
    SetCritAnsHandler(archivetest::FindOnDiscs);
  }
  void Start(const std::vector<std::string>& images) {
    StartOnImages(images, kStartCdbEmulator);
    SetCritAnsHandler(archivetest::FindOnDiscs);
  }
  void Stop() {
    ASSERT_EQ(StopEngine(), 0u);
    m_running = false;
  }

  // The image files of a backup, each judged by isoinfo, extracted by
  // xorriso: the folders of their files, in disc order.
  std::vector<std::string> ExtractDiscs(const std::string& isoFolder, const std::string& stem, std::uint32_t disk) {
    std::vector<std::string> outs;
    for (int i = 0; fs::exists(isoFolder + "/" + stem + "_" + std::to_string(i) + ".iso"); ++i) {
      const std::string iso = isoFolder + "/" + stem + "_" + std::to_string(i) + ".iso";
      const std::string n = std::to_string(i + 1);
      const testrig::RunResult d = testrig::RunTool({"isoinfo", "-d", "-i", iso});
      EXPECT_EQ(d.status, 0) << d.err;
      EXPECT_NE(d.out.find("Volume id: CD" + n + ":" + std::string(GetComputerName()).substr(0, 10) + ":" +
                                    std::to_string(disk)),
                std::string::npos) << d.out;
      EXPECT_NE(d.out.find("Volume set id: "), std::string::npos) << d.out;
      EXPECT_NE(d.out.find(":" + n + "\n"), std::string::npos) << d.out;
      const std::string out = disctest::ExtractIso(iso, m_dir.File(stem + "-disc" + n));
      const std::string info = testrig::ReadFile(out + "/INFO.TXT");
      EXPECT_EQ(info.size(), cdarc::kInfoTextSize);
      EXPECT_NE(info.find("\r\nArchive of the disk #" + std::to_string(disk) + " \r\n"), std::string::npos) << info;
      EXPECT_NE(info.find("\r\nCD Disk #" + n + "\r\n"), std::string::npos) << info;
      outs.push_back(out);
    }
    return outs;
  }

  void ExpectVolumes(const std::string& source, const std::string& restored) {
    const std::vector<testrig::PartSpan> now = testrig::ListPartitions(restored);
    ASSERT_EQ(now.size(), m_parts.size());
    for (const auto& [index, kind] : m_fs) {
      std::string report;
      EXPECT_TRUE(testrig::CheckPartition(restored, now[index], kind, &report)) << index << ": " << report;
      std::map<std::string, std::string> before, after;
      ASSERT_TRUE(testrig::VolumeManifest(source, kind, &before, m_parts[index].offset()));
      ASSERT_TRUE(testrig::VolumeManifest(restored, kind, &after, now[index].offset()));
      EXPECT_EQ(testrig::ManifestDifference(before, after), "") << index;
      EXPECT_GT(before.size(), 1u);
    }
  }

  std::vector<testrig::PartSpan> m_parts;
  std::map<std::size_t, Fs> m_fs;
};

TEST_F(DiskDiscBackupTest, TableBackupsMakeOneDiscOfTheirDescriptorAndRestoreFromIt) {
  const std::string source = m_dir.File("source.img"), boot = m_dir.File("boot.img"), blank = m_dir.File("blank.img"),
                    gpt = m_dir.File("gpt.img"), gptBlank = m_dir.File("gptblank.img");
  MakeMbrSource(source);
  // A boot program and signature of the source's own, and something in its first track.
  std::string code(440, '\0');
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = char(i * 29 + 3);
  testrig::WriteRange(source, 0, code + "\x55\x66\x77\x88");
  const std::string marker = "first-track loader stage";
  testrig::WriteRange(source, 7 * 512, marker);
  // A disk of the same partitions but none of the boot code.
  testrig::MakeImage(boot, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(boot, testrig::SfdiskDump(source)));
  testrig::MakeImage(blank, 64 * testrig::kMiB);
  testrig::MakeImage(gpt, 48 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sgdisk(gpt, {"-o", "-n", "1:2048:+12M", "-t", "1:0700", "-n", "2:0:+16M", "-t", "2:8300"}));
  testrig::MakeImage(gptBlank, 64 * testrig::kMiB);
  Start({source, boot, blank, gpt, gptBlank});
  const std::string bootTable = testrig::SfdiskTable(boot);

  struct Case {
    const char* name;
    std::uint32_t disk, flags;
    std::uint8_t burner;
    std::uint32_t target, mode;
  } const cases[] = {
      {"mbr", 0, backup::kBackupMbr, cdarc::kCdEmulator, 1, backup::kBackupMbr},
      {"track", 0, backup::kBackupFirstTrack, cdarc::kDvdEmulator, 1, 0},
      {"layout", 0, backup::kBackupLayoutOnly, cdarc::kCdEmulator, 2, 0},
      {"gptlayout", 3, backup::kBackupLayoutOnly, cdarc::kDvdEmulator, 4, backup::kBackupLayoutOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = m_dir.File(std::string("iso-") + c.name);
    const std::string path = m_dir.File(std::string(c.name) + ".zqa");
    ASSERT_EQ(BackupToDisc(c.disk, c.flags, c.burner, path, folder), 0u);
    EXPECT_FALSE(fs::exists(path)) << "nothing goes beside the path";
    const std::vector<std::string> discs = ExtractDiscs(folder, c.name, c.disk);
    ASSERT_EQ(discs.size(), 1u);
    const auto files = testrig::TreeManifest(discs[0]);
    ASSERT_EQ(files.size(), 2u) << testrig::ManifestDifference(files, {});
    ASSERT_TRUE(fs::exists(discs[0] + "/DISK.ZQA"));
    // A first track cannot come from an MBR-only or a layout archive.
    if (c.flags != backup::kBackupFirstTrack) {
      EXPECT_EQ(Restore(c.target, backup::kBackupFirstTrack, discs[0] + "/DISK.ZQA"), 69642u);
    }
    ASSERT_EQ(Restore(c.target, c.mode, discs[0] + "/DISK.ZQA"), 0u);
    if (c.flags == backup::kBackupMbr) {
      Stop();
      EXPECT_EQ(testrig::ReadRange(boot, 0, 440), code);
      EXPECT_NE(testrig::ReadRange(boot, 7 * 512, marker.size()), marker) << "the MBR alone";
      EXPECT_EQ(testrig::SfdiskTable(boot), bootTable);
      Restart();
    }
  }
  Stop();
  // The first track came back over the MBR's restore, the table stayed.
  EXPECT_EQ(testrig::ReadRange(boot, 0, 440), code);
  EXPECT_EQ(testrig::ReadRange(boot, 7 * 512, marker.size()), marker);
  EXPECT_EQ(testrig::SfdiskTable(boot), bootTable);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(boot, &report)) << report;
  // The layouts are their sources', the GPT's on a larger disk.
  EXPECT_EQ(testrig::SfdiskTable(blank), testrig::SfdiskTable(source));
  EXPECT_TRUE(testrig::CheckMbr(blank, &report)) << report;
  EXPECT_TRUE(testrig::CheckGpt(gptBlank, &report)) << report;
  archivetest::ExpectSamePartitions(gpt, gptBlank);
}

TEST_F(DiskDiscBackupTest, ASectorBySectorDiskOverSeveralDiscsRestoresEqual) {
  const std::string source = m_dir.File("source.img"), blank = m_dir.File("blank.img");
  MakeMbrSource(source);
  testrig::MakeImage(blank, 64 * testrig::kMiB);
  Start({source, blank});
  // Parts of 3,000 blocks (about 6 MiB): the volumes, every sector of them, take two discs.
  cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 40 + 3000);
  const std::string folder = m_dir.File("iso");
  ASSERT_EQ(BackupToDisc(0, backup::kBackupSectorImage, cdarc::kCdEmulator, m_dir.File("sect.zqa"), folder, "pw"), 0u);
  std::vector<std::string> discs = ExtractDiscs(folder, "sect", 0);
  ASSERT_GE(discs.size(), 2u);
  for (const std::string& d : discs) EXPECT_TRUE(fs::exists(d + "/DISK.ZQA"));
  // The disk archive says sector by sector; no free-space archive goes to discs.
  {
    const std::uint32_t step = OpenStep();
    const std::string path = discs.back() + "/DISK.ZQA";
    std::vector<std::uint8_t> open(185 + path.size() + 1, 0);
    zbits::PutLE32(open.data(), std::uint32_t(open.size()));
    std::memcpy(open.data() + 8, "pw", 2);
    std::memcpy(open.data() + 184, path.c_str(), path.size());
    ASSERT_EQ(stubAct(step, 278, open.data(), std::uint32_t(open.size())), 0u);
    std::vector<std::uint8_t> info(backup::kArchiveInfoSize, 0);
    zbits::PutLE32(info.data(), zbits::GetLE32(open.data() + 4));
    ASSERT_EQ(stubAct(step, 282, info.data(), backup::kArchiveInfoSize), 0u);
    EXPECT_EQ(zbits::GetLE32(info.data() + backup::kAiKind), 3u);  // a disk
    EXPECT_EQ(info[backup::kAiFlags] & 0x09, 0x09);                // sector by sector, encrypted
    Restart();
  }
  for (const std::string& d : discs)
    for (const auto& [name, sum] : testrig::TreeManifest(d)) EXPECT_EQ(name.find(".f00"), std::string::npos) << name;
  archivetest::DiscFolders() = &discs;
  ASSERT_EQ(Restore(1, 0, discs.back() + "/DISK.ZQA", "pw"), 0u);
  Stop();
  EXPECT_EQ(testrig::SfdiskTable(blank), testrig::SfdiskTable(source));
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(blank, &report)) << report;
  ExpectVolumes(source, blank);
  // Every sector of the volumes came back, the free ones too.
  // Every sector of the volumes came back, the free ones too; a FAT boot
  // sector takes the disk's geometry and hidden sectors (bytes 24-31).
  for (std::size_t i : {0u, 1u, 3u}) {
    const std::uint64_t at = m_parts[i].offset(), rest = (m_parts[i].sectors - 1) * 512;
    EXPECT_EQ(testrig::Sha256(blank, at + 512, rest), testrig::Sha256(source, at + 512, rest)) << i;
    EXPECT_EQ(testrig::ReadRange(blank, at, 24), testrig::ReadRange(source, at, 24)) << i;
    EXPECT_EQ(testrig::ReadRange(blank, at + 32, 480), testrig::ReadRange(source, at + 32, 480)) << i;
  }
}

TEST_F(DiskDiscBackupTest, ALayoutBurnedOntoADriveReadsBackAndRestores) {
  const std::string source = m_dir.File("source.img"), blank = m_dir.File("blank.img");
  MakeMbrSource(source);
  testrig::MakeImage(blank, 64 * testrig::kMiB);
  Start({source, blank});
  // A drive of the burning library with a blank DVD+R of 18,000 blocks.
  drivetest::Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, mmcemu::Medium::kDvdPlusR, 18000));
  const std::vector<std::uint8_t> burners = disctest::Burners();
  ASSERT_EQ(burners.size(), 3u) << "the drive, then the two emulators";
  ASSERT_EQ(BackupToDisc(0, backup::kBackupLayoutOnly, burners[0], m_dir.File("layout.zqa"), m_dir.File("unused")), 0u)
      << drivetest::Lines();
  EXPECT_FALSE(fs::exists(m_dir.File("unused"))) << "a drive writes no image file";
  ASSERT_EQ(lib.Drive(0).DiscStatus(), 2) << "the session is closed";
  const std::string burned = m_dir.File("burned.iso");
  ASSERT_TRUE(lib.Drive(0).ExportUserData(burned));
  const testrig::RunResult d = testrig::RunTool({"isoinfo", "-d", "-i", burned});
  EXPECT_NE(d.out.find("Volume id: CD1:"), std::string::npos) << d.out;
  const std::string out = disctest::ExtractIso(burned, m_dir.File("x"));
  ASSERT_EQ(testrig::TreeManifest(out).size(), 2u);
  ASSERT_EQ(Restore(1, 0, out + "/DISK.ZQA"), 0u);
  Stop();
  EXPECT_EQ(testrig::SfdiskTable(blank), testrig::SfdiskTable(source));
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(blank, &report)) << report;
}

TEST_F(DiskDiscBackupTest, AGptDiskOnADvdRestoresInProportionOntoALargerDisk) {
  const std::string source = m_dir.File("source.img"), larger = m_dir.File("larger.img");
  testrig::MakeImage(source, 48 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sgdisk(source, {"-o", "-n", "1:2048:+16M", "-t", "1:0700", "-n", "2:0:+16M", "-t", "2:8300"}));
  m_parts = testrig::ListPartitions(source);
  ASSERT_EQ(m_parts.size(), 2u);
  m_fs = {{0, Fs::kFat16}, {1, Fs::kExt3}};
  for (const auto& [index, kind] : m_fs)
    ASSERT_TRUE(testrig::FormatPartition(source, m_parts[index], kind, {"G" + std::to_string(index),
                                                                         FilesOf("g" + std::to_string(index))}));
  testrig::MakeImage(larger, 96 * testrig::kMiB);
  Start({source, larger});
  const std::string folder = m_dir.File("iso");
  // One disc of two parts: a whole part, then the smallest there is; each
  // volume's archive begins on a part of its own.
  cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 40 + 256000 + 2000);
  ASSERT_EQ(BackupToDisc(0, 0, cdarc::kDvdEmulator, m_dir.File("gpt.zqa"), folder), 0u);
  std::vector<std::string> discs = ExtractDiscs(folder, "gpt", 0);
  ASSERT_EQ(discs.size(), 1u);
  ASSERT_TRUE(fs::exists(discs[0] + "/gpt.001"));
  ASSERT_EQ(Restore(1, 0, discs[0] + "/DISK.ZQA", "", 0x01), 0u);
  Stop();
  std::string report;
  EXPECT_TRUE(testrig::CheckGpt(larger, &report)) << report;
  const std::vector<testrig::PartSpan> now = testrig::ListPartitions(larger);
  ASSERT_EQ(now.size(), 2u);
  // The partitions covered 33 MiB of the 48: they now share 96.
  for (std::size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(now[i].type, m_parts[i].type) << i;
    EXPECT_GT(now[i].sectors, m_parts[i].sectors * 2) << i;
  }
  for (const auto& [index, kind] : m_fs) {
    EXPECT_TRUE(testrig::CheckPartition(larger, now[index], kind, &report)) << index << ": " << report;
    std::map<std::string, std::string> before, after;
    ASSERT_TRUE(testrig::VolumeManifest(source, kind, &before, m_parts[index].offset()));
    ASSERT_TRUE(testrig::VolumeManifest(larger, kind, &after, now[index].offset()));
    EXPECT_EQ(testrig::ManifestDifference(before, after), "") << index;
  }
}

}  // namespace
