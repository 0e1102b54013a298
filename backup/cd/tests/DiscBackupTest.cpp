// Backups onto the emulated burners: the ISO image files they write are
// judged by the real tools, their parts extracted with xorriso, and the
// partitions restored from them judged by their checkers; a set over two
// discs restores asking for the second disc; a cancel is a cancel.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/cd/tests/DiscRequests.h"
#include "backup/partition/tests/ArchiveRequests.h"
#include "backup/archive/Archive.h"
#include "backup/cd/ArcCdFile.h"
#include "backup/cd/DiscSets.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/PartitionArchive.h"
#include "cdb/tests/drive/DriveTestRig.h"
#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/core/PlatformStubs.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "tests/fixtures/Qemu.h"
#include "platform/trannic/trannic.h"
#include "vavezu/fsengines/FsCore.h"
#include "vossel/vossel.h"
#include "zynkhost/DriverServices.h"

namespace {

namespace fs = std::filesystem;
using testrig::Fs;

constexpr std::uint32_t kFat16 = 2;  // the backup disk's third partition: FAT16 with 9 MiB of random bytes
using disctest::kReserveBlocks;

struct Registered {
  Registered() {
    RegisterFsCore();
    RegisterDriverServices();
    backup::RegisterPartitionArchiveActions();
    cdarc::RegisterCdArchive();
  }
};

// Question 257 (a volume not found): the next disc's folder is named, once per disc.
struct NextDisc {
  std::vector<std::string> folders;  // of the discs after the first
  int asked = 0;
  std::vector<std::string> wanted;
};
NextDisc* g_next = nullptr;

int AnswerQuestion(int question, int additional) {
  if (question != backup::kQuestionOpenVolume || !g_next) return question == 3 ? 1 : 0;
  std::string name;
  const bool found = archivetest::FindRequestedVolume(additional, g_next->folders, &name);
  if (!name.empty()) {
    g_next->wanted.push_back(name);
    ++g_next->asked;
  }
  return found ? 1 : 0;
}

class DiscBackupTest : public EngineTest {
 protected:
  void SetUp() override {
    static Registered s_registered;
    m_source = testrig::PrivateCopy("backup-disk", m_dir, "source.img");
    ASSERT_FALSE(m_source.empty());
    m_parts = testrig::ListPartitions(m_source);
    ASSERT_EQ(m_parts.size(), 4u);
    m_target = m_dir.File("target.img");
    testrig::MakeImage(m_target, 200 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_target, testrig::SfdiskDump(m_source)));
    ASSERT_TRUE(testrig::FormatPartition(m_target, m_parts[kFat16], Fs::kFat16));
    StartOnImages({m_source, m_target}, kStartCdbEmulator);
    SetCritAnsHandler(AnswerQuestion);
  }
  void TearDown() override {
    SetCritAnsHandler(nullptr);
    g_next = nullptr;
    cdarc::SetEmulatorFreeBlocksForTests(0);
    EngineTest::TearDown();
  }

  std::uint32_t Partition(std::uint32_t step, std::uint32_t disk, std::uint32_t number) {
    return HandleOf(step, 13, disk, number, 1);
  }

  // A backup of the FAT16 volume onto a burner, its image files in `isoFolder`.
  EngineError BackupToDisc(std::uint8_t burner, const std::string& path, const std::string& isoFolder) {
    const std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec(backup::kBackupPath + path.size() + 1, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->length = std::uint32_t(rec.size());
    p->source = Partition(step, 0, kFat16);
    p->flags = backup::kBackupToDisc;
    p->level = 3;
    p->burner = burner;
    std::snprintf(p->isoFolder, sizeof p->isoFolder, "%s", isoFolder.c_str());
    std::memcpy(rec.data() + backup::kBackupPath, path.c_str(), path.size());
    EngineError e = stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
    if (e) return e;
    std::uint8_t apply[4] = {};
    return stubAct(step, 262, apply, 4);
  }

  // A restore from the archive at `path` onto a disk or partition, applied.
  static EngineError RestoreOnto(std::uint32_t step, std::uint32_t target, const std::string& path, std::uint32_t mode) {
    std::vector<std::uint8_t> rec = archivetest::RestoreRecord(target, archivetest::HostFileReference(path).data());
    reinterpret_cast<backup::RestoreParams*>(rec.data())->mode = mode;
    EngineError e = stubAct(step, 272, rec.data(), std::uint32_t(rec.size()));
    if (e) return e;
    std::uint8_t apply[4] = {};
    return stubAct(step, 262, apply, 4);
  }
  EngineError Restore(const std::string& path) {
    const std::uint32_t step = OpenStep();
    return RestoreOnto(step, Partition(step, 1, kFat16), path, 4);
  }

  // One look at an image: its volume descriptor and its files.
  static std::string Describe(const std::string& iso) {
    testrig::RunResult r = testrig::RunTool({"xorriso", "-indev", iso, "-pvd_info", "-lsl", "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static std::string Extract(const std::string& iso, const std::string& out) { return disctest::ExtractIso(iso, out); }
  // A field of -pvd_info ("Volume Id    : ...").
  static std::string Field(const std::string& listing, const std::string& name) {
    const auto at = listing.find("\n" + name);
    if (at == std::string::npos) return "<none>";
    const auto colon = listing.find(": ", at);
    const auto end = listing.find('\n', colon);
    return listing.substr(colon + 2, end - colon - 2);
  }

  void ExpectRestored() {
    ASSERT_EQ(StopEngine(), 0u);
    m_running = false;
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(m_target, m_parts[kFat16], Fs::kFat16, &report)) << report;
    std::map<std::string, std::string> before, after;
    ASSERT_TRUE(testrig::VolumeManifest(m_source, Fs::kFat16, &before, m_parts[kFat16].offset()));
    ASSERT_TRUE(testrig::VolumeManifest(m_target, Fs::kFat16, &after, m_parts[kFat16].offset()));
    EXPECT_EQ(testrig::ManifestDifference(before, after), "");
    EXPECT_GT(before.size(), 2u);
  }

  std::string m_source, m_target;
  std::vector<testrig::PartSpan> m_parts;
};

TEST_F(DiscBackupTest, TheBurnerListOffersTheEmulatorsAndDescribesThem) {
  // Room for none: the count needed, nothing written.
  std::uint8_t list[8] = {};
  zbits::PutLE32(list, sizeof list);
  list[5] = 0xEE;
  EXPECT_EQ(stubAct(0, 283, list, sizeof list), 65562u);
  EXPECT_EQ(list[4], 2);
  EXPECT_EQ(list[5], 0xEE);
  list[4] = 3;
  ASSERT_EQ(stubAct(0, 283, list, sizeof list), 0u);
  ASSERT_EQ(list[4], 2);
  EXPECT_EQ(list[5], cdarc::kCdEmulator);
  EXPECT_EQ(list[6], cdarc::kDvdEmulator);
  EXPECT_EQ(stubAct(0, 283, list, 5), 65562u) << "a record without its count byte";

  struct Row {
    std::uint8_t burner;
    std::uint32_t flags;
    std::uint32_t message;
  } const rows[] = {{cdarc::kCdEmulator, 3, 333}, {cdarc::kDvdEmulator, 96, 334}};
  for (const Row& r : rows) {
    std::uint8_t info[cdarc::kBurnerInfoSize] = {};
    info[0] = r.burner;
    ASSERT_EQ(stubAct(0, 292, info, sizeof info), 0u);
    EXPECT_EQ(zbits::GetLE32(info + 1), r.flags);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info + 5)), "");
    const char* product = getMessage(r.message);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info + 261)), product ? product : "");
    EXPECT_EQ(stubAct(0, 292, info, sizeof info - 1), 65562u);
  }
  EXPECT_STREQ(cdarc::MediaTypeName(10), "DVD+R");
  EXPECT_STREQ(cdarc::MediaTypeName(13), "DD (Double Density) CD-RW");
  EXPECT_STREQ(cdarc::MediaTypeName(14), "");
}

TEST_F(DiscBackupTest, APartitionOnOneEmulatedDiscRestoresFromItsImage) {
  for (std::uint8_t burner : {cdarc::kCdEmulator, cdarc::kDvdEmulator}) {
    SCOPED_TRACE(int(burner));
    // Room for the whole archive in one part.
    cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 8000);
    const std::string folder = m_dir.File("iso" + std::to_string(burner));
    ASSERT_EQ(BackupToDisc(burner, m_dir.File("fat16.zqa"), folder), 0u);
    EXPECT_FALSE(fs::exists(m_dir.File("fat16.zqa"))) << "nothing goes beside the path";
    const std::string iso = folder + "/fat16_0.iso";
    ASSERT_TRUE(fs::exists(iso));
    EXPECT_FALSE(fs::exists(folder + "/fat16_1.iso"));
    EXPECT_EQ(fs::status(iso).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const std::string d = Describe(iso);
    EXPECT_EQ(Field(d, "App Id"), "VANDREL_CD;") << d;
    EXPECT_EQ(Field(d, "Abstract File"), "INFO.TXT") << d;
    EXPECT_EQ(Field(d, "Volume Id"), "CD1:" + std::string(GetComputerName()).substr(0, 10) + ":0:2") << d;
    const std::string set = Field(d, "Volume Set Id");
    EXPECT_EQ(set.size(), 19u) << d;
    EXPECT_EQ(set.substr(17), ":1") << d;
    EXPECT_NE(d.find("'fat16.ZQA'"), std::string::npos) << d;
    EXPECT_NE(d.find("'INFO.TXT'"), std::string::npos) << d;
    // The creation time is today's in UTC, its GMT offset (the descriptor's
    // byte 829) 0.
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y%m%d", std::gmtime(&now));
    EXPECT_EQ(Field(d, "Creation Time").substr(0, 8), today) << d;
    EXPECT_EQ(testrig::ReadRange(iso, 16 * 2048 + 829, 1), std::string(1, '\0'));

    const std::string out = Extract(iso, m_dir.File("x" + std::to_string(burner)));
    const auto manifest = testrig::TreeManifest(out);
    ASSERT_EQ(manifest.size(), 2u) << testrig::ManifestDifference(manifest, {});
    const std::string info = testrig::ReadFile(out + "/INFO.TXT");
    EXPECT_EQ(info.rfind("DiskId: ", 0), 0u) << info;
    EXPECT_NE(info.find(":1\r\nArchive of the Partition #0:2 \r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Archive file name: " + m_dir.File("fat16.zqa") + " \r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\r\nCD creation time:  "), std::string::npos) << info;
    EXPECT_NE(info.find(" (GM)\r\nCD Disk #1\r\n"), std::string::npos) << info;
    ASSERT_EQ(Restore(out + "/fat16.ZQA"), 0u);
  }
  ExpectRestored();
}

// An archive of files copied onto an emulated disc, by a transform (311)
// and by a rearrangement (318): each image holds the copy, which restores.
TEST_F(DiscBackupTest, TransformedAndRearrangedArchivesGoOntoDiscs) {
  const std::string plain = m_dir.File("plain.zqa");
  {
    const std::uint32_t step = OpenStep();
    std::vector<std::uint8_t> rec = archivetest::BackupRecord(Partition(step, 0, kFat16), plain, 1);
    ASSERT_EQ(stubAct(step, 274, rec.data(), std::uint32_t(rec.size())), 0u);
    std::uint8_t apply[4] = {};
    ASSERT_EQ(stubAct(step, 262, apply, 4), 0u);
  }
  cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 8000);
  // The transform: burner and speed in its own record.
  std::vector<std::uint8_t> tf(1380, 0);
  zbits::PutLE32(tf.data() + 4, backup::kBackupToDisc | backup::kBackupAutoNames);
  zbits::PutLE32(tf.data() + 8, 6);
  zbits::PutLE32(tf.data() + 160, cdarc::kCdEmulator);
  const std::string burned = m_dir.File("burned.zqa");
  std::memcpy(tf.data() + 176, burned.c_str(), burned.size());
  const std::vector<std::uint8_t> ref = archivetest::HostFileReference(plain);
  std::memcpy(tf.data() + 436, ref.data(), ref.size());
  std::uint32_t step = OpenStep();
  ASSERT_EQ(stubAct(step, 311, tf.data(), std::uint32_t(tf.size())), 0u);
  std::uint8_t apply[4] = {};
  ASSERT_EQ(stubAct(step, 262, apply, 4), 0u);
  EXPECT_FALSE(fs::exists(burned)) << "nothing goes beside the path";
  ASSERT_TRUE(fs::exists(m_dir.File("burned_0.iso")));
  EXPECT_NE(Describe(m_dir.File("burned_0.iso")).find("'burned.ZQA'"), std::string::npos);

  // The rearrangement: a BackupParams with the DVD emulator and an image folder.
  const std::string moved = m_dir.File("moved.zqa");
  backup::CArchive source(nullptr);
  ASSERT_EQ(source.SetReference(ref.data()), 0u);
  std::vector<std::uint8_t> naming(backup::kRestoreReference + plain.size() + 1, 0);
  std::memcpy(naming.data() + backup::kRestoreReference, plain.c_str(), plain.size());
  std::vector<std::uint8_t> params(backup::kBackupPath + moved.size() + 1, 0);
  auto* p = reinterpret_cast<backup::BackupParams*>(params.data());
  p->length = std::uint32_t(params.size());
  p->flags = backup::kBackupToDisc;
  p->level = 9;
  p->burner = cdarc::kDvdEmulator;
  std::snprintf(p->isoFolder, sizeof p->isoFolder, "%s", m_dir.File("dvd").c_str());
  std::memcpy(params.data() + backup::kBackupPath, moved.c_str(), moved.size());
  ZRecordBuffer namingBuffer{naming.data(), std::uint32_t(naming.size())};
  ZRecordBuffer paramsBuffer{params.data(), std::uint32_t(params.size())};
  const ZHandle namingHandle = RegisterBuffer(&namingBuffer), paramsHandle = RegisterBuffer(&paramsBuffer);
  std::uint8_t rec[16] = {};
  zbits::PutLE32(rec, namingHandle);
  zbits::PutLE32(rec + 4, paramsHandle);
  zbits::PutLE32(rec + 12, source.GetHandle());
  cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 8000);
  EXPECT_EQ(stubAct(0, 318, rec, sizeof rec), 0u);
  UnregisterBuffer(namingHandle);
  UnregisterBuffer(paramsHandle);
  EXPECT_FALSE(fs::exists(moved));
  ASSERT_TRUE(fs::exists(m_dir.File("dvd/moved_0.iso")));

  const std::string one = Extract(m_dir.File("burned_0.iso"), m_dir.File("x1"));
  const std::string two = Extract(m_dir.File("dvd/moved_0.iso"), m_dir.File("x2"));
  ASSERT_EQ(Restore(one + "/burned.ZQA"), 0u);
  ExpectRestored();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testrig::FormatPartition(m_target, m_parts[kFat16], Fs::kFat16));
  ASSERT_EQ(InitEngine(0), 0u);
  m_running = true;
  SetCritAnsHandler(AnswerQuestion);
  ASSERT_EQ(Restore(two + "/moved.ZQA"), 0u);
  ExpectRestored();
}

TEST_F(DiscBackupTest, APartitionBurnedOntoADriveReadsBackAndRestores) {
  // A drive of the burning library with a blank DVD+R of 18,000 blocks.
  drivetest::Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, mmcemu::Medium::kDvdPlusR, 18000));
  const std::vector<std::uint8_t> burners = disctest::Burners();
  ASSERT_EQ(burners.size(), 3u) << "the drive, then the two emulators";
  ASSERT_EQ(BackupToDisc(burners[0], m_dir.File("fat16.zqa"), m_dir.File("unused")), 0u) << drivetest::Lines();
  EXPECT_FALSE(fs::exists(m_dir.File("unused"))) << "a drive writes no image file";
  ASSERT_EQ(lib.Drive(0).DiscStatus(), 2) << "the session is closed";
  const std::string burned = m_dir.File("burned.iso");
  ASSERT_TRUE(lib.Drive(0).ExportUserData(burned));
  const std::string d = Describe(burned);
  EXPECT_EQ(Field(d, "App Id"), "VANDREL_CD;") << d;
  EXPECT_EQ(Field(d, "Volume Set Id").substr(17), ":1") << d;
  const std::string out = Extract(burned, m_dir.File("x"));
  ASSERT_EQ(testrig::TreeManifest(out).size(), 2u);
  ASSERT_EQ(Restore(out + "/fat16.ZQA"), 0u);
  ExpectRestored();
}

// A bootable first disc: it carries the boot image of the ISO image the
// settings name, with its catalogue, and a PC boots it; the next disc is an
// ordinary one, and the set restores.
TEST_F(DiscBackupTest, ABootableFirstDiscCarriesTheNamedBootImageAndBoots) {
  ZREQUIRE_TOOL("xorriso");
  const std::string stage = m_dir.File("stage");
  testrig::WriteFile(stage + "/boot.bin", testrig::MarkerBootSector("DISC-BOOTS"));
  const std::string named = m_dir.File("bootcd.iso");
  ASSERT_TRUE(testrig::RunTool({"xorriso", "-as", "mkisofs", "-R", "-o", named, "-b", "boot.bin", "-no-emul-boot",
                                "-boot-load-size", "4", stage})
                  .ok());
  LayoutSettings settings{};
  CopyCurrentSettings(&settings);
  settings.bootableBackup = 1;  // the first disc only
  std::snprintf(settings.bootCdIso, sizeof settings.bootCdIso, "%s", named.c_str());
  ASSERT_EQ(SaveLayout(&settings), 0u);
  cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 40 + 3000);
  const std::string folder = m_dir.File("iso");
  ASSERT_EQ(BackupToDisc(cdarc::kCdEmulator, m_dir.File("fat16.zqa"), folder), 0u);
  const std::string isos[] = {folder + "/fat16_0.iso", folder + "/fat16_1.iso"};
  const std::string first = Describe(isos[0]), second = Describe(isos[1]);
  EXPECT_EQ(Field(first, "Volume Id"), "VANDREL") << first;
  EXPECT_EQ(Field(first, "App Id"), "VANDREL_CD;VANDREL_BOOTABLE;") << first;
  EXPECT_EQ(Field(second, "Volume Id").substr(0, 4), "CD2:") << second;
  EXPECT_EQ(Field(second, "App Id"), "VANDREL_CD;") << second;
  const auto torito = [](const std::string& iso) {
    const testrig::RunResult r = testrig::RunTool({"xorriso", "-indev", iso, "-report_el_torito", "plain"});
    return r.out + r.err;
  };
  EXPECT_NE(torito(isos[0]).find("El Torito boot img :   1  BIOS  y   none"), std::string::npos) << torito(isos[0]);
  EXPECT_EQ(torito(isos[1]).find("El Torito boot img"), std::string::npos) << torito(isos[1]);

  testrig::QemuBoot boot;
  boot.cdrom = isos[0];
  boot.marker = "DISC-BOOTS";
  const testrig::QemuResult r = testrig::BootInQemu(boot);
  EXPECT_TRUE(r.reached) << r.serial;

  NextDisc next;
  const std::string out = Extract(isos[0], m_dir.File("disc1"));
  next.folders.push_back(Extract(isos[1], m_dir.File("disc2")));
  g_next = &next;
  ASSERT_EQ(Restore(out + "/fat16.ZQA"), 0u);
  ExpectRestored();
}

TEST_F(DiscBackupTest, ASetOverTwoDiscsRestoresAskingForTheSecond) {
  // Parts of 3,000 blocks (6 MiB): the archive of about 9 MiB takes two.
  const std::uint32_t partBlocks = 3000;
  cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 40 + partBlocks);
  const std::string folder = m_dir.File("iso");
  ASSERT_EQ(BackupToDisc(cdarc::kCdEmulator, m_dir.File("fat16.zqa"), folder), 0u);
  std::vector<std::string> isos;
  for (int i = 0; fs::exists(folder + "/fat16_" + std::to_string(i) + ".iso"); ++i)
    isos.push_back(folder + "/fat16_" + std::to_string(i) + ".iso");
  ASSERT_EQ(isos.size(), 2u);

  NextDisc next;
  std::uint64_t archiveBytes = 0;
  std::vector<std::string> outs;
  for (std::size_t i = 0; i < isos.size(); ++i) {
    const std::string d = Describe(isos[i]);
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(Field(d, "Volume Id").substr(0, 2 + n.size() + 1), "CD" + n + ":") << d;
    EXPECT_EQ(Field(d, "Volume Set Id").substr(17), ":" + n) << d;
    outs.push_back(Extract(isos[i], m_dir.File("disc" + n)));
    EXPECT_NE(testrig::ReadFile(outs.back() + "/INFO.TXT").find("CD Disk #" + n + "\r\n"), std::string::npos);
    if (i) next.folders.push_back(outs.back());
  }
  // The first disc holds the first part, the second the next one.
  ASSERT_TRUE(fs::exists(outs[0] + "/fat16.ZQA"));
  ASSERT_TRUE(fs::exists(outs[1] + "/fat16.001"));
  EXPECT_FALSE(fs::exists(outs[0] + "/fat16.001"));
  archiveBytes = fs::file_size(outs[0] + "/fat16.ZQA");
  EXPECT_EQ(archiveBytes % 2048, 0u) << "a part fills whole blocks";
  EXPECT_LE(archiveBytes, std::uint64_t{partBlocks + 40} * 2048);
  g_next = &next;
  ASSERT_EQ(Restore(outs[0] + "/fat16.ZQA"), 0u);
  EXPECT_GE(next.asked, 1);
  for (const std::string& w : next.wanted) EXPECT_EQ(w, "fat16.001");
  ExpectRestored();
}

// A bootable backup whose boot image cannot be had (the settings' image is
// missing, or holds no boot image) is refused before any disc is made,
// never written as an ordinary disc.
TEST_F(DiscBackupTest, ABootableBackupWithoutItsBootImageIsRefused) {
  const std::string plain = m_dir.File("plain.iso");
  testrig::WriteFile(m_dir.File("stage/file.txt"), "no boot image here");
  ASSERT_TRUE(testrig::RunTool({"xorriso", "-as", "mkisofs", "-R", "-o", plain, m_dir.File("stage")}).ok());
  const struct {
    const char* image;  // "" keeps the default name
    EngineError answer;
  } cases[] = {{"", 65571}, {"absent.iso", 65571}, {"plain.iso", 69664}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    // A refused step stays unapplied: each case starts afresh.
    if (c.image != cases[0].image) ASSERT_EQ(Restart(kStartCdbEmulator), 0u);
    LayoutSettings settings;
    CopyCurrentSettings(&settings);
    settings.bootableBackup = 2;  // every disc
    if (*c.image) std::snprintf(settings.bootCdIso, sizeof settings.bootCdIso, "%s", m_dir.File(c.image).c_str());
    ASSERT_EQ(SaveLayout(&settings), 0u);
    cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 8000);
    const std::string folder = m_dir.File(std::string("iso-") + c.image);
    EXPECT_EQ(BackupToDisc(cdarc::kDvdEmulator, m_dir.File("fat16.zqa"), folder), c.answer);
    EXPECT_FALSE(fs::exists(folder + "/fat16_0.iso"));
  }
}

// The user asks to cancel once the backup's progress has moved this often.
int g_cancelAfter = 0, g_reports = 0;
int CancelOnPercent(std::uint32_t, std::uint32_t, std::uint32_t) {
  ++g_reports;
  if (g_cancelAfter > 0 && --g_cancelAfter == 0) engine::SetSoftBreak(1);
  return 0;
}

TEST_F(DiscBackupTest, ACancelWhileTheDiscIsWrittenIsReportedAsACancelAndLeavesNoImage) {
  cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 8000);
  std::uint8_t table[36] = {};
  zbits::PutLE32(table + 12, RegisterProgressCallback(3, reinterpret_cast<void*>(CancelOnPercent)));
  // A whole backup's progress reports, counted.
  ASSERT_EQ(SetProgressFuncsRecord(table), 0u);
  g_reports = 0;
  ASSERT_EQ(BackupToDisc(cdarc::kCdEmulator, m_dir.File("fat16.zqa"), m_dir.File("whole")), 0u);
  const int reports = g_reports;
  ASSERT_GT(reports, 20);
  ResetProgressFuncs();
  // The cancel is confirmed (question 3 answers yes): while the image's
  // first blocks go out, while the archive's data does, and as the disc is finished.
  for (int after : {5, reports / 2, reports - 20}) {
    SCOPED_TRACE(after);
    ASSERT_EQ(SetProgressFuncsRecord(table), 0u);
    g_cancelAfter = after;
    const std::string folder = m_dir.File("iso" + std::to_string(after));
    EXPECT_EQ(BackupToDisc(cdarc::kCdEmulator, m_dir.File("fat16.zqa"), folder), zerr::kAborted);
    EXPECT_EQ(g_cancelAfter, 0) << "the cancel came while the backup ran";
    EXPECT_FALSE(fs::exists(folder + "/fat16_0.iso")) << "half a disc is no disc";
    EXPECT_EQ(engine::IsBreak(), 0u);
    ResetProgressFuncs();
    // The failed step is dropped with the engine.
    ASSERT_EQ(StopEngine(), 0u);
    StartOnImages({m_source, m_target}, kStartCdbEmulator);
    SetCritAnsHandler(AnswerQuestion);
  }
}

TEST_F(DiscBackupTest, AWholeDiskOverSeveralDiscsRestoresFromTheLastDiscsDescriptor) {
  const std::string blank = m_dir.File("blank.img");
  testrig::MakeImage(blank, 200 * testrig::kMiB);
  ASSERT_EQ(StopEngine(), 0u);
  StartOnImages({m_source, blank}, kStartCdbEmulator);
  SetCritAnsHandler(AnswerQuestion);
  // Parts of 12,000 blocks (about 23 MiB): the disk's four archives take several discs.
  cdarc::SetEmulatorFreeBlocksForTests(kReserveBlocks + 40 + 12000);
  const std::string folder = m_dir.File("iso");
  {
    const std::uint32_t step = OpenStep();
    const std::string path = m_dir.File("disk.zqa");
    std::vector<std::uint8_t> rec(backup::kBackupPath + path.size() + 1, 0);
    auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
    p->length = std::uint32_t(rec.size());
    p->source = HandleOf(step, 8, 0, 0, 0);
    p->flags = backup::kBackupToDisc;
    p->level = 3;
    p->burner = cdarc::kCdEmulator;
    std::snprintf(p->isoFolder, sizeof p->isoFolder, "%s", folder.c_str());
    std::memcpy(rec.data() + backup::kBackupPath, path.c_str(), path.size());
    ASSERT_EQ(stubAct(step, 274, rec.data(), std::uint32_t(rec.size())), 0u);
    std::uint8_t apply[4] = {};
    ASSERT_EQ(stubAct(step, 262, apply, 4), 0u);
  }
  std::vector<std::string> outs;
  for (int i = 0; fs::exists(folder + "/disk_" + std::to_string(i) + ".iso"); ++i) {
    const std::string iso = folder + "/disk_" + std::to_string(i) + ".iso";
    const std::string n = std::to_string(i + 1);
    const std::string d = Describe(iso);
    EXPECT_EQ(Field(d, "Volume Id"), "CD" + n + ":" + std::string(GetComputerName()).substr(0, 10) + ":0") << d;
    EXPECT_EQ(Field(d, "Volume Set Id").substr(17), ":" + n) << d;
    EXPECT_NE(d.find("'DISK.ZQA'"), std::string::npos) << d;
    outs.push_back(Extract(iso, m_dir.File("disc" + n)));
    const std::string info = testrig::ReadFile(outs.back() + "/INFO.TXT");
    EXPECT_EQ(info.size(), cdarc::kInfoTextSize);
    EXPECT_EQ(info.rfind("DiskID: ", 0), 0u) << info;
    EXPECT_NE(info.find(":" + n + "\r\nArchive of the disk #0 \r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\r\nCD Disk #" + n + "\r\n"), std::string::npos) << info;
    fs::remove(iso);  // the copy is all the restore needs
  }
  ASSERT_GE(outs.size(), 3u);
  // The descriptor is whole on the last disc; the others keep its room.
  const std::string last = testrig::ReadFile(outs.back() + "/DISK.ZQA");
  EXPECT_NE(last.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(testrig::ReadFile(outs.front() + "/DISK.ZQA").find_first_not_of('\0'), std::string::npos);

  NextDisc next;
  next.folders = outs;
  g_next = &next;
  {
    const std::uint32_t step = OpenStep();
    ASSERT_EQ(RestoreOnto(step, HandleOf(step, 8, 1, 0, 0), outs.back() + "/DISK.ZQA", 0), 0u);
  }
  EXPECT_GE(next.asked, 1);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(testrig::SfdiskTable(blank), testrig::SfdiskTable(m_source));
  const Fs kinds[4] = {Fs::kFat32, Fs::kNtfs, Fs::kFat16, Fs::kExt3};
  const auto placed = testrig::ListPartitions(blank);
  ASSERT_EQ(placed.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(blank, placed[i], kinds[i], &report)) << i << ": " << report;
    std::map<std::string, std::string> before, after;
    ASSERT_TRUE(testrig::VolumeManifest(m_source, kinds[i], &before, m_parts[i].offset()));
    ASSERT_TRUE(testrig::VolumeManifest(blank, kinds[i], &after, placed[i].offset()));
    EXPECT_EQ(testrig::ManifestDifference(before, after), "") << i;
  }
}

}  // namespace
