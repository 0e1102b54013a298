// The one-button disk copy against our engine on image disks: the disks it
// picks by itself, the countdown that starts the copy, its pause, the
// options, a re-plan that fails, the incremental copy over a disk that
// holds most of the source already, and the copied disk as sfdisk,
// fsck.fat, ntfsfix and one manifest per volume see it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>

#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/wizards/zarvel/OneButtonCopyWizard.h"

namespace {

using namespace zarvel;
using testrig::Fs;

struct ZarvelRun : wiztest::EngineWizardRun<COBCWizard> {
  void Start() { EngineWizardRun::Start(&COBCModel::Create); }
};

// A source with a FAT16 and an NTFS volume (in an MBR or a GPT), and a
// second disk.
struct CopyDisks {
  testrig::TempDir d;
  std::string source = d.File("source.img"), target = d.File("target.img");
  std::vector<testrig::PartSpan> parts;
  std::map<std::string, std::string> fat, ntfs;
  explicit CopyDisks(bool targetEmpty, bool gpt = false, std::uint64_t targetMiB = 64) {
    testrig::MakeImage(source, 64 * testrig::kMiB);
    const char* data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    EXPECT_TRUE(testrig::Sfdisk(source, gpt ? std::string("label: gpt\n2048,40960,") + data + "\n43008,65536," + data + "\n"
                                            : std::string("label: dos\n2048,40960,6\n43008,65536,7\n")));
    parts = testrig::ListPartitions(source);
    EXPECT_TRUE(testrig::FormatPartition(source, parts.at(0), Fs::kFat16,
                                         {"COPYME", {{"a.txt", "fat side"}, {"deep/b.bin", std::string(123457, 'b')}}}));
    EXPECT_TRUE(testrig::FormatPartition(source, parts.at(1), Fs::kNtfs,
                                         {"NTFSCOPY", {{"c.txt", "ntfs side"}, {"e/f/g.bin", std::string(300001, 'g')}}}));
    EXPECT_TRUE(testrig::VolumeManifest(source, Fs::kFat16, &fat, parts[0].offset()));
    EXPECT_TRUE(testrig::VolumeManifest(source, Fs::kNtfs, &ntfs, parts[1].offset()));
    testrig::MakeImage(target, targetMiB * testrig::kMiB);
    if (!targetEmpty) EXPECT_TRUE(testrig::Sfdisk(target, "label: dos\n2048,40960,6\n"));
    ::setenv("ZDISK_IMAGES", (source + ":" + target).c_str(), 1);
  }
  ~CopyDisks() { ::setenv("ZDISK_IMAGES", (wiztest::EngineFolder() + "/empty.img").c_str(), 1); }
};

// The target as sfdisk, fsck.fat and ntfsfix see it, with one manifest per
// volume equal to the source's.
void ExpectTheSourcesVolumesOnTheTarget(const CopyDisks& disks) {
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(disks.target, &report)) << report;
  const auto copied = testrig::ListPartitions(disks.target);
  ASSERT_EQ(copied.size(), 2u) << testrig::SfdiskDump(disks.target);
  EXPECT_TRUE(testrig::CheckPartition(disks.target, copied[0], Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(disks.target, copied[1], Fs::kNtfs, &report)) << report;
  std::map<std::string, std::string> fat, ntfs;
  ASSERT_TRUE(testrig::VolumeManifest(disks.target, Fs::kFat16, &fat, copied[0].offset()));
  ASSERT_TRUE(testrig::VolumeManifest(disks.target, Fs::kNtfs, &ntfs, copied[1].offset()));
  EXPECT_EQ(testrig::ManifestDifference(disks.fat, fat), "");
  EXPECT_EQ(testrig::ManifestDifference(disks.ntfs, ntfs), "");
}

// The wizard's copy with the incremental option, paused and then started.
void CopyIncrementally() {
  ZarvelRun run;
  run.Start();
  COBCWizard* w = run.wizard;
  ASSERT_TRUE(w->ready) << w->planError;
  w->OnNextPage();
  w->findChild<QCheckBox*>("IncrementalCopyCheckBox")->setChecked(true);
  EXPECT_EQ(w->copyOptions.ReadUInt("PerformIncrementalCopy", 0), 1u);
  ASSERT_TRUE(w->ready) << "the incremental copy is planned";
  w->OnNextPage();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(w->CurrentPageId(), kPageCompletion);
}

QString Tip(COBCWizard* w, const char* name) {
  auto* tip = w->findChild<CStaticTip*>(name);
  return tip ? tip->TipText() : QString();
}

TEST(Zarvel, CopiesTheDiskWithDataToTheEmptyDiskTenTicksAfterThePlanIsShown) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  CopyDisks disks(true);
  {
    ZarvelRun run;
    run.Start();
    COBCWizard* w = run.wizard;
    ASSERT_TRUE(w->ready) << w->planError;
    ASSERT_EQ(w->CurrentPageId(), kPageInfo);
    EXPECT_EQ(w->diskCount, 2);
    EXPECT_EQ(w->copyArgs.targetSectors, 131072u);
    EXPECT_TRUE(w->countdownTimer.isActive());
    EXPECT_EQ(w->button(1)->text(), "&Pause");
    EXPECT_TRUE(Tip(w, "GoNextTip").contains("10 sec"));
    EXPECT_FALSE(w->findChild<QCheckBox*>("chkResizeProportionally")->isEnabled()) << "the target is no larger";
    for (int tick = 1; tick < 10; ++tick) w->timerDone();
    EXPECT_EQ(w->CurrentPageId(), kPageInfo) << "nine ticks: still counting";
    EXPECT_TRUE(Tip(w, "GoNextTip").contains("1 sec"));
    w->timerDone();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(w->countdownTimer.isActive());
    EXPECT_EQ(w->CurrentPageId(), kPageCompletion) << "the tenth tick started the copy, and it is done";
    EXPECT_EQ(boxes.closed, 0);
  }
  ExpectTheSourcesVolumesOnTheTarget(disks);
}

TEST(Zarvel, NextPausesTheCountdownAndAllSectorsLockThePackedWays) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  CopyDisks disks(true);
  const std::string before = testrig::Sha256(disks.target);
  {
    ZarvelRun run;
    run.Start();
    COBCWizard* w = run.wizard;
    ASSERT_TRUE(w->ready);
    w->OnNextPage();
    EXPECT_FALSE(w->countdownTimer.isActive()) << "paused";
    EXPECT_EQ(w->CurrentPageId(), kPageInfo);
    EXPECT_NE(w->button(1)->text(), "&Pause");

    // All sectors: the proportional and packed copies are off and locked.
    w->findChild<QCheckBox*>("chkCopyAllSectors")->setChecked(true);
    EXPECT_EQ(w->copyOptions.ReadUInt("ProcessAllSectors", 0), 1u);
    EXPECT_EQ(w->copyOptions.ReadUInt("CopyAndResizeProportionally", 0), 0u);
    EXPECT_EQ(w->copyOptions.ReadUInt("CopyAndRemoveFreeBlocks", 0), 0u);
    EXPECT_FALSE(w->findChild<QCheckBox*>("chkRemoveFreeBlocks")->isEnabled());
    EXPECT_FALSE(w->findChild<QCheckBox*>("chkResizeProportionally")->isEnabled());
    EXPECT_TRUE(w->ready) << "the re-plan with all sectors succeeded";
    EXPECT_FALSE(w->busy);
  }
  EXPECT_EQ(testrig::Sha256(disks.target), before) << "a paused copy writes nothing";
}

// The incremental copy goes sector by sector, one to one: onto a target
// smaller than the source's last partition the engine refuses that plan,
// and the copy must not go on with a plan that failed.
TEST(Zarvel, AFailedReplanStopsTheCopy) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  CopyDisks disks(true, false, 48);
  const std::string before = testrig::Sha256(disks.target);
  {
    ZarvelRun run;
    run.Start();
    COBCWizard* w = run.wizard;
    ASSERT_TRUE(w->ready) << w->planError;
    w->OnNextPage();
    EXPECT_FALSE(w->countdownTimer.isActive()) << "paused";
    w->findChild<QCheckBox*>("IncrementalCopyCheckBox")->setChecked(true);
    EXPECT_FALSE(w->ready);
    EXPECT_TRUE(w->busy) << "the options freeze";
    EXPECT_GE(boxes.closed, 1) << "the failure was reported";
    EXPECT_FALSE(w->GetPageById(kPageInfo)->NextEnabled);
    w->OnNextPage();
    EXPECT_EQ(w->CurrentPageId(), kPageInfo) << "no copy starts";
    w->timerDone();
    EXPECT_EQ(w->CurrentPageId(), kPageInfo);
  }
  EXPECT_EQ(testrig::Sha256(disks.target), before) << "the target was not written";
}

// The target already holds the source but for its partition table and a
// few damaged runs: the incremental copy makes it the source again, byte
// for byte.
TEST(Zarvel, TheIncrementalCopyMakesTheTargetTheSourceAgain) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  CopyDisks disks(true);
  {
    std::string bytes = testrig::ReadFile(disks.source);
    std::fill_n(bytes.begin() + 446, 64, '\0');  // no partitions: an empty disk
    for (const std::uint64_t at : {disks.parts[0].offset() + 4096, disks.parts[1].offset() + 123 * 512,
                                   disks.parts[1].offset() + 20000 * 512})
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 3 * 512, '\x5A');
    testrig::WriteFile(disks.target, bytes);
  }
  ASSERT_TRUE(testrig::ListPartitions(disks.target).empty());
  ASSERT_NO_FATAL_FAILURE(CopyIncrementally());
  EXPECT_EQ(boxes.closed, 0);
  EXPECT_EQ(testrig::Sha256(disks.target), testrig::Sha256(disks.source));
  ExpectTheSourcesVolumesOnTheTarget(disks);
}

// Over an empty disk whose sectors were never written the incremental copy
// writes only what is not zero already: the target stays as sparse as the
// source, where the plain sector copy would fill it whole.
TEST(Zarvel, TheIncrementalCopyWritesOnlyTheSectorsThatDiffer) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  CopyDisks disks(true);
  const auto allocated = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
  };
  ASSERT_EQ(allocated(disks.target), 0u);
  ASSERT_NO_FATAL_FAILURE(CopyIncrementally());
  EXPECT_EQ(testrig::Sha256(disks.target), testrig::Sha256(disks.source));
  EXPECT_LE(allocated(disks.target), allocated(disks.source) + 4 * testrig::kMiB)
      << "source " << allocated(disks.source) << " bytes allocated";
  EXPECT_LT(allocated(disks.source), 32 * testrig::kMiB);
}

TEST(Zarvel, TwoDisksWithDataLeaveNoTarget) {
  wiztest::App();
  wiztest::BoxCloser boxes;
  CopyDisks disks(false);
  ZarvelRun run;
  run.Start();
  COBCWizard* w = run.wizard;
  EXPECT_FALSE(w->ready);
  ASSERT_EQ(w->CurrentPageId(), kPageError);
  EXPECT_EQ(Tip(w, "ErrorTip"), "Wizard cannot find any suitable empty hard disk. The Wizard cannot continue.");
  EXPECT_FALSE(w->GetPageById(kPageError)->NextEnabled);
}

}  // namespace

// fontconfig keeps a cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
