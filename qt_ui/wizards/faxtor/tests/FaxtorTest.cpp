// The hidden backup partition wizard against our engine on a disk image:
// created behind the last partition with its type and its 40 MiB minimum,
// enlarged over the free space behind it, shrunk for the partition in
// front, cleaned up, its boot start queued, installed for real (files,
// boot manager, a PC that shows its prompt) and taken away, then deleted;
// and its small tables.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QPushButton>
#include <QSpinBox>

#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/wizards/faxtor/ManageVorlaneWizard.h"
#include "tests/fixtures/Qemu.h"
#include "vossel/LayoutSettings.h"
#include "winboot/BootManRecords.h"

namespace {

using namespace faxtor;

struct FaxtorRun : wiztest::EngineWizardRun<CManageVorlaneWizard> {
  void Start() { EngineWizardRun::Start(&CManageVorlaneModel::Create); }
  // From the welcome page of a disk that has the partition to its boot
  // options.
  void ToBootOptions() {
    ASSERT_TRUE(wizard->exists);
    ASSERT_TRUE(Next());
    wizard->findChild<QButtonGroup*>("Tasks_BtnGroup")->button(kRecoveryOptions)->click();
    ASSERT_TRUE(Next());
    ASSERT_EQ(wizard->CurrentPageId(), kPageBootOptions);
  }
};

struct VorlaneDisk {
  testrig::TempDir d;
  std::string image = d.File("disk.img");
  std::map<std::string, std::string> manifest;
  testrig::PartSpan first;
  VorlaneDisk() {
    testrig::MakeImage(image, 128 * testrig::kMiB);
    EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,65536,6\n"));
    first = testrig::ListPartitions(image).at(0);
    EXPECT_TRUE(testrig::FormatPartition(image, first, testrig::Fs::kFat16,
                                         {"DATA", {{"keep.txt", "kept"}, {"sub/big.bin", std::string(200000, 'k')}}}));
    EXPECT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kFat16, &manifest, first.offset()));
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
  }
  ~VorlaneDisk() { ::setenv("ZDISK_IMAGES", (wiztest::EngineFolder() + "/empty.img").c_str(), 1); }
  void ExpectFirstUntouched() {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    EXPECT_TRUE(testrig::CheckPartition(image, first, testrig::Fs::kFat16, &report)) << report;
    std::map<std::string, std::string> now;
    ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kFat16, &now, first.offset()));
    EXPECT_EQ(testrig::ManifestDifference(manifest, now), "");
  }
};

// The boot manager's code files as the installation has them, beside the
// engine library the programs load.
std::string InstalledCodeFolder() {
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&CallStubAct), &self) || !self.dli_fname) return {};
  const std::string library = self.dli_fname;
  return library.substr(0, library.rfind('/')) + "/bootman";
}

// The recovery environment's image: the boot manager's code files taken
// from the installation, the rest stand-ins of the right names.
struct RecoveryImage {
  testrig::TempDir d;
  std::string iso = d.File("recovery.iso");
  std::map<std::string, std::string> files;
  bool Make() {
    const std::string code = InstalledCodeFolder();
    files["kvt/mbr.com"] = testrig::ReadFile(code + "/mbr.com");
    files["kvt/boot.com"] = testrig::ReadFile(code + "/boot.com");
    if (files["kvt/mbr.com"].size() < 512 || files["kvt/boot.com"].empty()) return false;
    for (const char* f : {"kvt/bm_stat", "kvt/bm_hide", "kvt/plug_in.bin", "kvt/plug_in.bmp", "kvt/plug_in.cfg",
                          "vmlinuzp", "initrd.gz", "memdisk", "dos.img", "dos/common.zip", "dos/local.zip",
                          "dos/utils.zip"})
      files[f] = std::string("stand-in ") + f + std::string(3000, 'r');
    for (const auto& [path, body] : files) testrig::WriteFile(d.File("src/" + path), body);
    return testrig::RunTool({"xorriso", "-outdev", iso, "-rockridge", "off", "-joliet", "off", "-map", d.File("src"),
                             "/"})
        .ok();
  }
};

// The engine's settings name the recovery image while it lives.
struct ConfiguredRecoveryImage {
  explicit ConfiguredRecoveryImage(const std::string& iso) { Set(iso); }
  ~ConfiguredRecoveryImage() { Set(""); }
  static void Set(const std::string& iso) {
    LayoutSettings settings{};
    ASSERT_EQ(CallStubAct(4, &settings, sizeof settings), 0u);
    std::memset(settings.kvtSourceIso, 0, sizeof settings.kvtSourceIso);
    std::memcpy(settings.kvtSourceIso, iso.data(), std::min(iso.size(), sizeof settings.kvtSourceIso - 1));
    ASSERT_EQ(CallStubAct(40, &settings, sizeof settings), 0u);
  }
};

TEST(Faxtor, CreatesEnlargesShrinksCleansUpAndDeletesTheHiddenBackupPartition) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  VorlaneDisk disk;
  std::uint64_t created = 0;
  {
    FaxtorRun run;
    run.bag.Write("AllowPhysicalApply", QVariant(true));
    run.Start();
    CManageVorlaneWizard* w = run.wizard;
    ASSERT_FALSE(w->exists);
    EXPECT_EQ(w->minimum, 81920u) << "40 MiB in 512-byte sectors";
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageSelectDest);
    auto* map = w->findChild<CUDRContainer*>("TargetDiskContainer");
    ASSERT_TRUE(map);
    ASSERT_EQ(map->Items().size(), 1);
    w->TargetDiskContainer_SelectionChanged(map->Items().first());
    ASSERT_TRUE(w->Marker());
    EXPECT_TRUE(w->Marker()->GetPrevSibling()) << "behind the partition, the only place left free at its end";
    EXPECT_FALSE(w->findChild<QPushButton*>("MoveRight")->isEnabled());
    ASSERT_EQ(w->selectedIds.size(), 1) << "the partition in front gives space if needed";
    // No space is taken from the data partition in this run.
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageCreatePart);
    w->ResultDiskContainer_SelectionChanged(nullptr);
    EXPECT_GE(w->newSize, 81920u);
    EXPECT_LE(w->newSize, w->freeTotal);
    created = w->newSize;
    // The size beside the map is the one the map shows, which is the one made.
    auto* info = w->GetPageById(kPageCreatePart)->findChild<QGroupBox*>("VolumeInfoGroupBox");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title(), "Backup vorlane - current size is " + GetFormattedSize(created * 512, false, false));
    auto* result = w->findChild<CUDRContainer*>("ResultDiskContainer");
    CUDRItem* made = result ? result->GetItemByID(w->newPartitionId) : nullptr;
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetItemConstraint(eCurrentExtent).size, created);
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageBootOptions);
    ASSERT_TRUE(run.Next()) << "the boot start stays off";
    ASSERT_EQ(w->CurrentPageId(), kPageBeforeApply);
    EXPECT_FALSE(run.Next()) << "Next waits for the confirmation";
    w->findChild<QButtonGroup*>("ConfirmationButtonGroup")->button(0)->click();
    ASSERT_TRUE(run.Next());
    // The apply's completion leads on to the last page.
    EXPECT_EQ(w->CurrentPageId(), kPageCompletion);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(boxes.closed, 0);
  }
  auto parts = testrig::ListPartitions(disk.image);
  ASSERT_EQ(parts.size(), 2u) << testrig::SfdiskDump(disk.image);
  const testrig::PartSpan vorlane = parts[1];
  EXPECT_EQ(vorlane.type, "bc") << testrig::SfdiskDump(disk.image);
  EXPECT_GE(vorlane.sectors, 81920u);
  EXPECT_EQ(vorlane.sectors, created);
  EXPECT_GT(vorlane.start, disk.first.start + disk.first.sectors - 1);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(disk.image, vorlane, testrig::Fs::kNtfs, &report)) << report;
  disk.ExpectFirstUntouched();

  // Manage mode: the partition is found and grows over the free space behind it.
  {
    FaxtorRun run;
    run.bag.Write("AllowPhysicalApply", QVariant(true));
    run.Start();
    CManageVorlaneWizard* w = run.wizard;
    ASSERT_TRUE(w->exists);
    EXPECT_GE(w->vorlaneMinimum, 81920u);
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageSelectTask);
    EXPECT_EQ(w->task, kEnlarge);
    EXPECT_EQ(w->targetId, w->vorlaneId);
    EXPECT_EQ(w->minimum, w->vorlaneSize);
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageResize);
    EXPECT_GT(w->newSize, w->vorlaneSize);
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageBeforeApply);
    w->findChild<QButtonGroup*>("ConfirmationButtonGroup")->button(0)->click();
    ASSERT_TRUE(run.Next());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(boxes.closed, 0);
  }
  parts = testrig::ListPartitions(disk.image);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].type, "bc");
  EXPECT_GT(parts[1].sectors, vorlane.sectors) << testrig::SfdiskDump(disk.image);
  EXPECT_TRUE(testrig::CheckPartition(disk.image, parts[1], testrig::Fs::kNtfs, &report)) << report;
  disk.ExpectFirstUntouched();

  // Shrunk by half of what it can give: the partition in front takes it.
  {
    FaxtorRun run;
    run.bag.Write("AllowPhysicalApply", QVariant(true));
    run.Start();
    CManageVorlaneWizard* w = run.wizard;
    ASSERT_TRUE(run.Next());
    w->findChild<QButtonGroup*>("Tasks_BtnGroup")->button(kShrink)->click();
    ASSERT_EQ(w->task, kShrink);
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageResize);
    EXPECT_FALSE(w->GetCurrentPage()->NextEnabled) << "nothing changes until a size is chosen";
    w->VorlaneSizeSlider_valueChanged(50);
    w->replanTimer.stop();
    w->timerDone();
    EXPECT_GT(w->newSize, w->currentSize);
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageBeforeApply);
    w->findChild<QButtonGroup*>("ConfirmationButtonGroup")->button(0)->click();
    ASSERT_TRUE(run.Next());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(boxes.closed, 0);
  }
  const std::vector<testrig::PartSpan> grown = parts;
  parts = testrig::ListPartitions(disk.image);
  ASSERT_EQ(parts.size(), 2u);
  const std::string shrunkDump = testrig::SfdiskDump(disk.image);
  EXPECT_EQ(parts[0].start, disk.first.start) << shrunkDump;
  EXPECT_GT(parts[0].sectors, disk.first.sectors) << shrunkDump;
  EXPECT_LT(parts[1].sectors, grown[1].sectors) << shrunkDump;
  EXPECT_GE(parts[1].sectors, 81920u) << shrunkDump;
  EXPECT_EQ(parts[1].type, "bc");
  EXPECT_TRUE(testrig::CheckPartition(disk.image, parts[1], testrig::Fs::kNtfs, &report)) << report;
  disk.first = parts[0];
  disk.ExpectFirstUntouched();

  // Cleaned up: formatted again, keeping its type and place.
  {
    FaxtorRun run;
    run.bag.Write("AllowPhysicalApply", QVariant(true));
    run.Start();
    CManageVorlaneWizard* w = run.wizard;
    ASSERT_TRUE(run.Next());
    w->findChild<QButtonGroup*>("Tasks_BtnGroup")->button(kCleanUp)->click();
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageBeforeApply) << "no size to choose";
    w->findChild<QButtonGroup*>("ConfirmationButtonGroup")->button(0)->click();
    ASSERT_TRUE(run.Next());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(boxes.closed, 0);
  }
  const std::vector<testrig::PartSpan> enlarged = parts;
  parts = testrig::ListPartitions(disk.image);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].type, "bc");
  EXPECT_EQ(parts[1].start, enlarged[1].start);
  EXPECT_EQ(parts[1].sectors, enlarged[1].sectors);
  EXPECT_TRUE(testrig::CheckPartition(disk.image, parts[1], testrig::Fs::kNtfs, &report)) << report;

  // The recovery environment's boot start: turned on, it is queued as the
  // engine's installation into the hidden backup partition with the menu's
  // timeout, key and prompt; turned off, as its removal. The host applies
  // the steps later: nothing is written now.
  {
    const std::string before = testrig::Sha256(disk.image);
    const std::string journal = wiztest::EngineFolder() + "/stubact.log";
    // The installation is decided when it is queued: it needs an image.
    ZREQUIRE_TOOL("xorriso");
    RecoveryImage image;
    ASSERT_TRUE(image.Make());
    for (const bool on : {true, false}) {
      SCOPED_TRACE(on ? "on" : "off");
      std::remove(journal.c_str());
      {
      FaxtorRun run;
      run.Start();
      ConfiguredRecoveryImage configured(image.iso);
      CManageVorlaneWizard* w = run.wizard;
      ASSERT_TRUE(run.Next());
      w->findChild<QButtonGroup*>("Tasks_BtnGroup")->button(kRecoveryOptions)->click();
      ASSERT_TRUE(run.Next());
      ASSERT_EQ(w->CurrentPageId(), kPageBootOptions);
      std::uint16_t timeout = 0, key = 0;
      QString message;
      EXPECT_FALSE(w->ReadBootOptions(&timeout, &key, &message)) << "off by default";
      if (on) {
        w->findChild<QAbstractButton*>("BootManEnableBtn")->click();
        w->findChild<QSpinBox*>("BootManTimeoutSpin")->setValue(7);
        w->findChild<QComboBox*>("BootManKeyCombo")->setCurrentIndex(1);
        ASSERT_TRUE(w->ReadBootOptions(&timeout, &key, &message));
        EXPECT_EQ(key, 60u) << "F2";
        EXPECT_EQ(message, "Press F2 to start recovery from Backup Vorlane");
      }
      const int shown = boxes.closed;
      ASSERT_TRUE(run.Next());
      QCoreApplication::sendPostedEvents();
      EXPECT_EQ(boxes.closed, shown) << "nothing was refused";
      }
      // The engine's journal, once the run is over, names what was queued.
      const std::string text = testrig::ReadFile(journal);
      EXPECT_NE(text.find(on ? "Installing recovery resource" : "Restoring system recovery files"), std::string::npos)
          << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    }
    EXPECT_EQ(testrig::Sha256(disk.image), before);
  }

  // Deleted: its space goes to the partition in front of it.
  const int shownBefore = boxes.closed;
  {
    FaxtorRun run;
    run.bag.Write("AllowPhysicalApply", QVariant(true));
    run.Start();
    CManageVorlaneWizard* w = run.wizard;
    ASSERT_TRUE(w->exists);
    ASSERT_TRUE(run.Next());
    w->findChild<QButtonGroup*>("Tasks_BtnGroup")->button(kDelete)->click();
    EXPECT_EQ(w->task, kDelete);
    ASSERT_TRUE(w->targetId.isValid()) << "the data partition takes the space";
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageResize);
    EXPECT_GE(w->newSize, w->currentSize) << "the plan never shrinks the partition that takes the space";
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageBeforeApply);
    w->findChild<QButtonGroup*>("ConfirmationButtonGroup")->button(0)->click();
    ASSERT_TRUE(run.Next());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(boxes.closed, shownBefore);
  }
  parts = testrig::ListPartitions(disk.image);
  ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(disk.image);
  EXPECT_EQ(parts[0].start, disk.first.start);
  EXPECT_GT(parts[0].sectors, disk.first.sectors) << testrig::SfdiskDump(disk.image);
  disk.first = parts[0];
  disk.ExpectFirstUntouched();
}

// The boot start taken away for real: the recovery environment's files in
// the hidden backup partition, its loader configuration among them, are
// gone from the volume as ntfs-3g reads it; the data partition is as it was.
TEST(Faxtor, TakingTheBootStartAwayRemovesTheRecoveryFiles) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  VorlaneDisk disk;
  ASSERT_TRUE(testrig::Sfdisk(disk.image, "label: dos\n2048,65536,6\n67584,,bc\n"));
  const testrig::PartSpan vorlane = testrig::ListPartitions(disk.image).at(1);
  const std::string junk(5000, 'j');
  ASSERT_TRUE(testrig::FormatPartition(
      disk.image, vorlane, testrig::Fs::kNtfs,
      {"VORLANE",
       {{"etc/kvtlin", junk},
        {"etc/kvtrd.gz", junk},
        {"etc/lilo.conf", "image=/etc/kvtlin\nlabel=\"###NlenHlen\"\ninitrd=/etc/kvtrd.gz\n"},
        {"kvt/oldmbrs.bin", ""},
        {"archives/keep.zqa", "an archive stays"}},
       {}}));
  disk.ExpectFirstUntouched();
  {
    FaxtorRun run;
    run.bag.Write("AllowPhysicalApply", QVariant(true));
    run.Start();
    CManageVorlaneWizard* w = run.wizard;
    ASSERT_NO_FATAL_FAILURE(run.ToBootOptions());
    ASSERT_TRUE(run.Next()) << "the boot start stays off: its removal is queued";
    ASSERT_EQ(w->CurrentPageId(), kPageBeforeApply);
    w->findChild<QButtonGroup*>("ConfirmationButtonGroup")->button(0)->click();
    ASSERT_TRUE(run.Next());
    EXPECT_EQ(w->CurrentPageId(), kPageCompletion);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(boxes.closed, 0);
  }
  testrig::TempDir out;
  ASSERT_TRUE(testrig::ExtractVolume(disk.image, testrig::Fs::kNtfs, out.path(), vorlane.offset()));
  const auto left = testrig::TreeManifest(out.path());
  for (const char* gone : {"/etc/kvtlin", "/etc/kvtrd.gz", "/etc/lilo.conf", "/kvt/oldmbrs.bin", "/kvt"})
    EXPECT_EQ(left.count(gone), 0u) << gone;
  EXPECT_EQ(left.count("/archives/keep.zqa"), 1u) << "the archives stay";
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(disk.image, vorlane, testrig::Fs::kNtfs, &report)) << report;
  disk.ExpectFirstUntouched();
}

// The boot start turned on for real: the engine installs the recovery
// environment into the hidden backup partition, with the boot manager from
// the installation's code files (which its start trusts) on track 0; the
// PC then shows the menu's prompt at boot. The data partition and the
// tables stay sound.
TEST(Faxtor, TurningTheBootStartOnInstallsTheRecoveryEnvironment) {
  ZREQUIRE_TOOL("xorriso");
  wiztest::App();
  wiztest::BoxCloser boxes;
  RecoveryImage image;
  ASSERT_TRUE(image.Make());
  VorlaneDisk disk;
  ASSERT_TRUE(testrig::Sfdisk(disk.image, "label: dos\n2048,65536,6,*\n67584,,bc\n"));
  const testrig::PartSpan vorlane = testrig::ListPartitions(disk.image).at(1);
  ASSERT_TRUE(testrig::FormatPartition(disk.image, vorlane, testrig::Fs::kNtfs,
                                       {"VORLANE", {{"archives/keep.zqa", "an archive stays"}}, {}}));
  const std::string mbrBefore = testrig::ReadRange(disk.image, 0, 512);
  {
    FaxtorRun run;
    run.bag.Write("AllowPhysicalApply", QVariant(true));
    run.Start();
    ConfiguredRecoveryImage configured(image.iso);
    CManageVorlaneWizard* w = run.wizard;
    ASSERT_NO_FATAL_FAILURE(run.ToBootOptions());
    w->findChild<QAbstractButton*>("BootManEnableBtn")->click();
    w->findChild<QSpinBox*>("BootManTimeoutSpin")->setValue(2);
    w->findChild<QComboBox*>("BootManKeyCombo")->setCurrentIndex(1);
    ASSERT_TRUE(run.Next());
    ASSERT_EQ(w->CurrentPageId(), kPageBeforeApply);
    w->findChild<QButtonGroup*>("ConfirmationButtonGroup")->button(0)->click();
    ASSERT_TRUE(run.Next());
    EXPECT_EQ(w->CurrentPageId(), kPageCompletion);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(boxes.closed, 0) << "nothing was refused";
  }
  // Track 0: the boot manager's MBR with the table it found, the MBR from
  // before in sector 1, its main code from the installed file.
  const std::string s0 = testrig::ReadRange(disk.image, 0, 512);
  std::uint32_t marker = 0;
  std::memcpy(&marker, s0.data() + bootman::kMarker, 4);
  EXPECT_EQ(marker, bootman::kMbrMarker);
  EXPECT_EQ(s0.substr(bootman::kTable, 66), mbrBefore.substr(bootman::kTable, 66)) << "the table stays";
  EXPECT_EQ(testrig::ReadRange(disk.image, 512, 512), mbrBefore);
  const std::string mainCode = image.files["kvt/boot.com"];
  EXPECT_EQ(testrig::ReadRange(disk.image, bootman::kCodeSector * 512, 512), mainCode.substr(0, 512));
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(disk.image, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(disk.image, vorlane, testrig::Fs::kNtfs, &report)) << report;
  disk.ExpectFirstUntouched();
  // The environment's files in the hidden backup partition, as ntfs-3g reads
  // them, beside the archive that was there.
  testrig::TempDir out;
  ASSERT_TRUE(testrig::ExtractVolume(disk.image, testrig::Fs::kNtfs, out.path(), vorlane.offset()));
  const auto placed = testrig::TreeManifest(out.path());
  std::string names;
  for (const auto& [path, sum] : placed) names += path + "\n";
  // Each file where its loader and removal look for it, with the bytes the
  // image holds: the install folder's copies and the ones placed at the root.
  const std::pair<const char*, const char*> expected[] = {
      {"/archives/keep.zqa", nullptr},
      {"/kvt_inst/kvt/boot.com", "kvt/boot.com"},
      {"/kvt_inst/kvt/mbr.com", "kvt/mbr.com"},
      {"/kvt_inst/kvt/bm_stat", "kvt/bm_stat"},
      {"/kvt_inst/kvt/bm_hide", "kvt/bm_hide"},
      {"/kvt_inst/KX4410/plug_in.bin", "kvt/plug_in.bin"},
      {"/kvt_inst/KX4410/plug_in.bmp", "kvt/plug_in.bmp"},
      {"/kvt_inst/KX4410/plug_in.cfg", "kvt/plug_in.cfg"},
      {"/kvt_inst/etc/vmlinuzp", "vmlinuzp"},
      {"/kvt_inst/etc/initrd.gz", "initrd.gz"},
      {"/kvt_inst/etc/memdisk", "memdisk"},
      {"/kvt_inst/etc/dos.img", "dos.img"},
      {"/kvt_inst/kvt/dos/common.zip", "dos/common.zip"},
      {"/kvt_inst/kvt/dos/local.zip", "dos/local.zip"},
      {"/kvt_inst/kvt/dos/utils.zip", "dos/utils.zip"},
      {"/KX4410/plug_in.bin", "kvt/plug_in.bin"},
      {"/KX4410/plug_in.bmp", "kvt/plug_in.bmp"},
      {"/KX4410/plug_in.cfg", "kvt/plug_in.cfg"},
      {"/etc/kvtlin", "vmlinuzp"},
      {"/etc/kvtrd.gz", "initrd.gz"},
      {"/etc/kvtdisk", "memdisk"},
      {"/etc/kvt.img", "dos.img"},
  };
  for (const auto& [path, source] : expected) {
    const auto at = placed.find(path);
    ASSERT_NE(at, placed.end()) << path << " missing from\n" << names;
    if (source) {
      EXPECT_EQ(at->second, testrig::Sha256Of(image.files.at(source))) << path;
    }
  }
  EXPECT_EQ(placed.at("/archives/keep.zqa"), testrig::Sha256Of("an archive stays"));
  // The loader's configuration placed as written into the install folder,
  // naming both systems; the first sectors of the disk as they were.
  ASSERT_EQ(placed.count("/etc/lilo.conf"), 1u) << names;
  EXPECT_EQ(placed.at("/etc/lilo.conf"), placed.at("/kvt_inst/etc/lilo.con"));
  const std::string config = testrig::ReadFile(out.path() + "/etc/lilo.conf");
  EXPECT_NE(config.find("image=/etc/kvtlin"), std::string::npos) << config;
  EXPECT_NE(config.find("image=/etc/kvtdisk"), std::string::npos) << config;
  const std::string saved = testrig::ReadFile(out.path() + "/kvt/oldmbrs.bin");
  ASSERT_EQ(saved.size(), 4u + 63u * 512u);
  EXPECT_EQ(saved.substr(0, 4), mbrBefore.substr(440, 4)) << "the disk's signature";
  EXPECT_EQ(saved.substr(4, 512), mbrBefore);
  // The PC shows the boot menu's prompt from the code on track 0.
  testrig::QemuBoot boot;
  boot.disk = disk.image;
  boot.snapshot = true;
  boot.marker = "Press F2 to start recovery from Backup Vorlane";
  boot.seconds = 30;
  const testrig::QemuResult shown = testrig::BootInQemu(boot);
  EXPECT_TRUE(shown.reached) << shown.serial;
}

TEST(Faxtor, BootKeysAreF1ToF12AsScanCodes) {
  const std::pair<int, int> table[] = {{0, 59}, {9, 68}, {10, 133}, {11, 134}, {12, 0}, {-1, 0}};
  for (auto [index, code] : table) EXPECT_EQ(BootKeyScanCode(index), code) << index;
}

TEST(Faxtor, CreateModeAndAPresentPartitionExcludeEachOther) {
  wiztest::App();
  VorlaneDisk disk;
  FaxtorRun run;
  run.Start();
  auto* model = static_cast<CManageVorlaneModel*>(run.model);
  QVariant diskId = run.repository->GetQRVRootID();
  QVariant top;
  ASSERT_EQ(run.repository->GetValue(mvc::kPropChildren, diskId, &top), 0u);
  const QVariant first = top.value<QList<QVariant>>().value(0);
  run.bag.Write("CreateMode", QVariant(true));
  EXPECT_TRUE(model->IsObjectSuitable(first, mvc::kTypeDisk)) << "none present, create mode";
  run.bag.Write("CreateMode", QVariant(false));
  EXPECT_FALSE(model->IsObjectSuitable(first, mvc::kTypeDisk)) << "none present, manage mode";
}

// The host asks first: a disk handed over in manage mode with no hidden
// backup partition on it is no object this wizard can start on, so the host
// does not start it; in create mode it can.
TEST(Faxtor, TheHostStartsTheWizardOnlyWhereItCanRun) {
  wiztest::App();
  VorlaneDisk disk;
  auto run = testrig::RunTool({WIZARDHOST_PATH, "--set", "UseContextInfo=true", "--set", "WizardContextInfo=2",
                               FAXTOR_PATH},
                              "", {{"QT_QPA_PLATFORM", "offscreen"}, {"ZQRV_ENGINE_FOLDER", wiztest::EngineFolder()}});
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  EXPECT_NE(run.out.find("CanExecuteWizard=false"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("StartWizard="), std::string::npos) << "the host started a wizard that cannot run";
  FaxtorRun wizard;
  wizard.bag.Write("UseContextInfo", QVariant(true));
  wizard.bag.Write("WizardContextInfo", QVariant(QStringLiteral("2")));
  wizard.bag.Write("CreateMode", QVariant(true));
  wizard.Start();
  EXPECT_TRUE(wizard.model->CanExecute());
}

// The repository records the move records the wizard sends.
class MoveRecorder : public CMVCRepository {
 public:
  MoveRecorder() { new CQRVManager(this, this, "qrvmanager"); }
  unsigned long ExecuteCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arg,
                               unsigned flags) override {
    if (const auto* move = dynamic_cast<const CMoveResizeArgs*>(arg))
      moves.append({move->Info().Flags(), move->Info().NewSize()});
    Complete(command, 0, id, flags & mvc::kSynchronous);
    return 0;
  }
  QList<QPair<int, std::uint64_t>> moves;
};

TEST(Faxtor, TheTargetIsPackedTowardsTheStartWithItsNewSizeWhetherItGrowsOrShrinks) {
  wiztest::App();
  MoveRecorder repository;
  CPropertyBag bag;
  WIZARD_CONTEXT c;
  c.Repository = &repository;
  c.RootId = repository.GetQRVRootID();
  c.Settings = &bag;
  c.OwnRepository = false;
  IWizardModel* model = CManageVorlaneModel::Create();
  ASSERT_EQ(model->Init(&c), 0u);
  ASSERT_EQ(model->CreateWizard(nullptr), 0u);
  auto* w = static_cast<CManageVorlaneWizard*>(static_cast<CWizardModelCore*>(model)->Wizard());
  w->exists = true;
  w->targetId = 7u;
  w->freeTotal = 1000;
  struct Case {
    std::uint64_t current, next;
    int flags;
  } cases[] = {{5000, 6000, 0x70}, {5000, 5999, 0x70}, {5000, 3000, 0x70}, {5000, 5000, -1}};
  for (const Case& k : cases) {
    repository.moves.clear();
    w->currentSize = k.current;
    w->newSize = k.next;
    ASSERT_EQ(w->CommitTarget(0, 0, k.next < k.current), 0u);
    if (k.flags < 0) {
      EXPECT_TRUE(repository.moves.isEmpty()) << "no change, no move";
      continue;
    }
    ASSERT_EQ(repository.moves.size(), 1);
    // Never 0x08 as well: a shrink's difference would wrap and always ask for it.
    EXPECT_EQ(repository.moves[0].first, k.flags) << k.current << " -> " << k.next;
    EXPECT_EQ(repository.moves[0].second, k.next);
  }
  model->Done();
  model->Release();
}

}  // namespace

// fontconfig keeps a cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
