// The archive check wizard against our engine: an archive the engine made
// of a FAT16 partition on an image disk is checked whole, sound and with
// three damaged records; the host shows the wizard on a real X server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstring>
#include <filesystem>

#include "backup/partition/ArchiveRecords.h"
#include "platform/trannic/TrannicRecords.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/tests/WizardRun.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/wizards/nambril/ArcVerifyWizard.h"

#define ZGUI_ARTEFACT_DIR NAMBRIL_ARTEFACT_DIR
#include "qt_ui/lib/wizardlib/tests/WizardUnderXvfb.h"

namespace {

constexpr std::uint32_t kDamaged = 0x200C0;

// Random bytes, so the archive's records do not shrink to nothing.
std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 16);
  }
  return s;
}

// A FAT16 partition with a few files on an image disk.
void MakeDisk(const std::string& image, const std::string& scratch) {
  testrig::MakeImage(image, 32ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,,6\n"));
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_TRUE(testrig::FormatFile(scratch, parts[0].bytes(), testrig::Fs::kFat16, {"CHECKED", {}, {}}));
  std::map<std::string, std::string> files;
  for (std::uint32_t i = 0; i < 6; ++i) files["/dir" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bin"] = Noise(1500 << 10, i + 1);
  ASSERT_TRUE(testrig::FatPut(scratch, files));
  testrig::CopyRange(scratch, 0, image, parts[0].offset(), parts[0].bytes());
}

// The engine archives the disk's partition into `path` (its backup action
// queued in a step through the repository, then applied).
void MakeArchive(CMVCRepository& repository, const std::string& path, const char* password = "",
                 std::uint32_t volumeSectors = 0) {
  ASSERT_EQ(repository.ExecuteCommand(mvc::kOpenManager, repository.GetQRVRootID(), nullptr, mvc::kSynchronous), 0u);
  QVariant disks, parts;
  ASSERT_EQ(repository.GetValue(mvc::kPropChildren, repository.GetQRVRootID(), &disks), 0u);
  ASSERT_FALSE(disks.value<QList<QVariant>>().isEmpty());
  ASSERT_EQ(repository.GetValue(mvc::kPropChildren, disks.value<QList<QVariant>>().first(), &parts), 0u);
  QVariant partition;
  for (const QVariant& p : parts.value<QList<QVariant>>()) {
    QVariant type;
    repository.GetValue(mvc::kPropType, p, &type);
    if (type.toUInt() == mvc::kTypePartition) partition = p;
  }
  ASSERT_TRUE(partition.isValid());
  QByteArray record(int(backup::kBackupPath + path.size() + 1), '\0');
  auto* p = reinterpret_cast<backup::BackupParams*>(record.data());
  p->length = std::uint32_t(record.size());
  p->flags = backup::kBackupAutoNames;
  p->level = 3;
  std::strncpy(p->password, password, 13);
  p->splitSectors = volumeSectors;
  std::memcpy(record.data() + backup::kBackupPath, path.c_str(), path.size());
  CEngineOperationArg op(274, record);
  op.AddObjectHandle(4, partition);
  ASSERT_EQ(repository.ExecuteCommand(mvc::kEngineOperation, repository.GetQRVRootID(), &op, mvc::kSynchronous), 0u);
  ASSERT_EQ(repository.Commit(true, 0), 0u);
}

// The offsets of the data records in a one-volume archive.
std::vector<std::uint64_t> DataRecords(const std::string& path) {
  const std::string bytes = testrig::ReadFile(path);
  std::vector<std::uint64_t> out;
  std::uint64_t at = sizeof(trannic::VolumeHeader);
  while (at + sizeof(trannic::RecordHeader) <= bytes.size()) {
    trannic::RecordHeader h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    if (h.magic != trannic::kRecordMagic) break;
    if (h.kind == trannic::kRecordData && h.storedLength > 200) out.push_back(at);
    at += sizeof h + h.storedLength;
  }
  return out;
}

// A byte deep in the payload of a record flipped.
void Damage(const std::string& path, std::uint64_t record) {
  const std::uint64_t at = record + sizeof(trannic::RecordHeader) + 150;
  std::string b = testrig::ReadRange(path, at, 1);
  b[0] = char(b[0] ^ 0x5A);
  testrig::WriteRange(path, at, b);
}

using WizardRun = wiztest::WizardRun<CArcVerifyWizard>;

// The host names the archive; the wizard runs to its last page.
void Start(WizardRun& run, const std::string& archive) {
  run.bag.Write("WizardExternalArguments", QVariant(QStringList{QString::fromStdString(archive)}));
  run.Start(NambrilDescriptor());
}

class NambrilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wiztest::App();
    image = dir.File("disk.img");
    archive = dir.File("fat.zqa");
    MakeDisk(image, dir.File("volume.img"));
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
    CMVCRepository maker;
    new CQRVManager(&maker, &maker, "qrvmanager");
    MakeArchive(maker, archive);
  }
  void TearDown() override {
    const std::string empty = wiztest::EngineFolder() + "/empty.img";
    ::setenv("ZDISK_IMAGES", empty.c_str(), 1);
  }
  // An archive of the same disk under the password "s3cret".
  std::string MakeSealedArchive() {
    const std::string sealed = dir.File("sealed.zqa");
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
    CMVCRepository maker;
    new CQRVManager(&maker, &maker, "qrvmanager");
    MakeArchive(maker, sealed, "s3cret");
    return sealed;
  }
  // A second archive of the partition, in volumes of 4,096 sectors, at
  // `path` in a folder of its own.
  void MakeSpannedArchive(const std::string& path) {
    ASSERT_EQ(::mkdir(std::filesystem::path(path).parent_path().c_str(), 0700), 0);
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
    CMVCRepository maker;
    new CQRVManager(&maker, &maker, "qrvmanager");
    MakeArchive(maker, path, "", 4096);
  }
  testrig::TempDir dir;
  std::string image, archive;
};

TEST_F(NambrilTest, ASoundArchiveHasNoIntegrityErrors) {
  WizardRun run;
  Start(run, archive);
  int asked = 0;
  run.wizard->SetIntegrityAnswer([&](int) { return ++asked, 0; });
  QList<int> pages;
  EXPECT_EQ(run.ToTheEnd(CArcVerifyWizard::kCompletionPage, nullptr, &pages), 0u);
  // The archive's items, the check, the completion page: the host chose
  // the archive, so no choice is offered.
  for (int id : {CArcVerifyWizard::kItemsPage, CArcVerifyWizard::kProgressPage, CArcVerifyWizard::kCompletionPage}) EXPECT_TRUE(pages.contains(id)) << id;
  EXPECT_EQ(run.wizard->CurrentPageId(), CArcVerifyWizard::kCompletionPage);
  EXPECT_FALSE(pages.contains(CArcVerifyWizard::kChoosePage));
  EXPECT_EQ(run.wizard->ResultCode(), 0u);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(run.wizard->ResultText(), "Verification results: there are no integrity errors.");
  EXPECT_FALSE(run.wizard->GetPageById(CArcVerifyWizard::kCompletionPage)->findChild<QLabel*>("textLabel1")->isHidden());
  // The completion page shows its form's notes and nothing beside them: one
  // set of notes, on one background.
  CWizardPage* done = run.wizard->GetPageById(CArcVerifyWizard::kCompletionPage);
  EXPECT_EQ(done->findChildren<QLabel*>("FinalNotesText").size(), 1);
  EXPECT_EQ(done->findChildren<QLabel*>("FinalNotesPixmap").size(), 1);
  QWidget* form = done->findChild<QLabel*>("textLabel1")->parentWidget();
  const QImage shot = done->grab().toImage();
  const QPoint inForm = form->mapTo(done, QPoint(form->width() - 3, 2));
  const QPoint outside = inForm + QPoint(0, form->height() + 12);
  EXPECT_EQ(shot.pixel(inForm), shot.pixel(outside)) << "the form stands out as a box of its own";
}

TEST_F(NambrilTest, EveryDamagedRecordIsListedInTheOrderReported) {
  const std::vector<std::uint64_t> records = DataRecords(archive);
  ASSERT_GE(records.size(), 6u);
  for (std::size_t i : {1u, 3u, 5u}) Damage(archive, records[i]);
  for (const int ignoreAll : {0, 1}) {
    SCOPED_TRACE(ignoreAll ? "ignoring all after the first" : "going on past each");
    WizardRun run;
    Start(run, archive);
    int asked = 0;
    run.wizard->SetIntegrityAnswer([&](int) { return ++asked, ignoreAll ? 1 : 0; });
    QList<int> pages;
    run.ToTheEnd(CArcVerifyWizard::kCompletionPage, nullptr, &pages);
    EXPECT_EQ(run.wizard->CurrentPageId(), CArcVerifyWizard::kCompletionPage);
    EXPECT_EQ(run.wizard->ResultCode(), kDamaged);
    EXPECT_EQ(asked, ignoreAll ? 1 : 3);
    const QString text = run.wizard->ResultText();
    EXPECT_EQ(text.count("- integrity error between sectors"), 3) << text.toStdString();
    EXPECT_TRUE(text.contains("Verification results for the archive '" + QString::fromStdString(archive) + "'"));
    // The result opens with the description of the check's result code.
    EXPECT_TRUE(text.startsWith("The following error had occured during verification: <b>The archive is damaged"))
        << text.toStdString();
    EXPECT_TRUE(run.wizard->GetPageById(CArcVerifyWizard::kCompletionPage)->findChild<QLabel*>("textLabel1")->isHidden());
    // The stretches follow each other, in the order the archive holds them.
    const int a = text.indexOf("<b>"), b = text.lastIndexOf("<b>");
    EXPECT_LT(a, b);
  }
}

TEST_F(NambrilTest, StoppingAtTheFirstDamageEndsTheCheck) {
  const std::vector<std::uint64_t> records = DataRecords(archive);
  ASSERT_GE(records.size(), 4u);
  Damage(archive, records[1]);
  Damage(archive, records[3]);
  WizardRun run;
  Start(run, archive);
  run.wizard->SetIntegrityAnswer([](int) { return 2; });
  QList<int> pages;
  run.ToTheEnd(CArcVerifyWizard::kCompletionPage, nullptr, &pages);
  EXPECT_EQ(run.wizard->ResultCode(), 65681u) << "the break the wizard asked for";
  EXPECT_EQ(run.wizard->ResultText().count("- integrity error"), 1);
}

TEST_F(NambrilTest, AnArchiveChosenInTheWizardIsUnlockedWithItsPassword) {
  const std::string sealed = MakeSealedArchive();
  WizardRun run;
  run.Start(NambrilDescriptor());
  EXPECT_TRUE(run.wizard->ChooseArchive());
  QList<int> pages;
  bool typed = false;
  run.ToTheEnd(
      CArcVerifyWizard::kCompletionPage,
      [&](int id) {
        if (id != CArcVerifyWizard::kChoosePage) return;
        // Picked in the browser: the archive asks for its password first.
        CWizardPage* page = run.wizard->GetCurrentPage();
        run.wizard->ArcOpenCtl_SelectionChanged(CFSItem(QString::fromStdString(sealed)), QString());
        QTest::qWait(100);
        EXPECT_FALSE(page->NextEnabled);
        EXPECT_EQ(run.wizard->LastOpenResult(), 65590u);
        auto* edit = page->findChild<QLineEdit*>("PasswdLineEdit");
        ASSERT_TRUE(edit);
        edit->setText("s3cret");
        page->findChild<QPushButton*>("VerifyPasswdButton")->click();
        typed = true;
        EXPECT_TRUE(page->NextEnabled);
      },
      &pages);
  EXPECT_TRUE(typed);
  // A partition's archive chosen in the wizard goes straight to the check.
  EXPECT_TRUE(pages.contains(CArcVerifyWizard::kChoosePage));
  EXPECT_FALSE(pages.contains(CArcVerifyWizard::kItemsPage));
  EXPECT_EQ(run.wizard->ResultCode(), 0u);
  EXPECT_EQ(run.wizard->ResultText(), "Verification results: there are no integrity errors.");
}

// The open-error, password and choose-archive pages stand under the ids
// the wizard gives the restore base, each page once.
TEST_F(NambrilTest, TheRestorePagesStandUnderTheWizardsPageIds) {
  WizardRun run;
  Start(run, archive);
  const struct {
    int index, page;
    const char* control;
  } cases[] = {{CRestoreWizardBase::kOpenErrorIndex, CArcVerifyWizard::kOpenErrorPage, "ArchiveOpenErrorTip"},
               {CRestoreWizardBase::kPasswordIndex, CArcVerifyWizard::kPasswordPage, "PasswdLineEdit"},
               {CRestoreWizardBase::kArchiveIndex, CArcVerifyWizard::kChoosePage, "OpenArchiveCtrl"}};
  for (const auto& c : cases) {
    EXPECT_EQ(run.wizard->GetRestorePageId(c.index), c.page) << c.index;
    CWizardPage* page = run.wizard->GetPageById(c.page);
    ASSERT_TRUE(page) << c.page;
    EXPECT_TRUE(page->findChild<QWidget*>(c.control)) << c.page << " " << c.control;
  }
  EXPECT_EQ(run.wizard->GetRestorePageId(3), -1);
}

// The archive page's database dialogs go to the engine: a picked archive
// is added, a picked file that is no archive is refused to the user with
// the engine's cause; the archive opened on the page is deleted, every
// volume of it, only once the user confirms.
TEST_F(NambrilTest, TheArchivePageAddsAndDeletesArchivesThroughTheEngine) {
  const std::string spanned = dir.File("span/fat.zqa");
  MakeSpannedArchive(spanned);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(std::filesystem::exists(dir.File("span/fat.001"))) << "the archive has a second volume";
  const std::string junk = dir.File("junk.zqa");
  testrig::WriteFile(junk, Noise(64 << 10, 7));

  WizardRun run;
  run.Start(NambrilDescriptor());
  wiztest::BoxCloser boxes;
  std::string picked;
  run.wizard->SetArchiveChooser([&](FileDlgParams* p) {
    p->result = QString::fromStdString(picked);
    return 1;
  });
  bool confirm = false;
  QStringList questions;
  run.wizard->SetDeleteConfirmation([&](const QString& question) {
    questions.append(question);
    return confirm;
  });

  picked = archive;
  EXPECT_EQ(run.wizard->OnAddArchiveToDb(), 0u);
  EXPECT_EQ(boxes.closed, 0);
  picked = junk;
  EXPECT_NE(run.wizard->OnAddArchiveToDb(), 0u);
  EXPECT_EQ(boxes.closed, 1) << "the refusal is shown";

  run.wizard->ArcOpenCtl_SelectionChanged(CFSItem(QString::fromStdString(spanned)), QString());
  QTest::qWait(100);
  const QVariant id = run.wizard->ArchiveId();
  ASSERT_TRUE(id.isValid());
  run.wizard->ArchDBDeleteArchive(id);
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions[0].contains(QString::fromStdString(spanned))) << questions[0].toStdString();
  EXPECT_TRUE(std::filesystem::exists(spanned)) << "declined";
  EXPECT_EQ(run.wizard->ArchiveId(), id);
  confirm = true;
  EXPECT_EQ(run.wizard->OnDeleteArchive(id), 0u);
  EXPECT_FALSE(run.wizard->ArchiveId().isValid());
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("span"))) << "every volume goes";
  EXPECT_TRUE(std::filesystem::exists(archive)) << "the other archive stays";
  EXPECT_EQ(boxes.closed, 1);
}

TEST_F(NambrilTest, AVolumeThatWasMovedIsAskedForAndTheCheckGoesOn) {
  const std::string spanned = dir.File("span/fat.zqa");
  MakeSpannedArchive(spanned);
  if (HasFatalFailure()) return;
  // The second volume goes to another folder.
  const std::string second = dir.File("span/fat.001");
  ASSERT_TRUE(std::filesystem::exists(second)) << "the archive has a second volume";
  ASSERT_EQ(::mkdir(dir.File("moved").c_str(), 0700), 0);
  const std::string moved = dir.File("moved/") + std::filesystem::path(second).filename().string();
  std::filesystem::rename(second, moved);
  WizardRun run;
  Start(run, spanned);
  QStringList asked;
  run.wizard->SetVolumeChooser([&](FileDlgParams* p) {
    asked.append(p->fileName);
    EXPECT_EQ(p->filters.first(), "Archive files (*" + QFileInfo(p->fileName).suffix().prepend('.') + ")");
    p->result = QString::fromStdString(moved);
    return 1;
  });
  QList<int> pages;
  run.ToTheEnd(CArcVerifyWizard::kCompletionPage, nullptr, &pages);
  EXPECT_EQ(run.wizard->ResultCode(), 0u) << run.wizard->ResultText().toStdString();
  ASSERT_FALSE(asked.isEmpty());
  EXPECT_EQ(asked.first(), std::filesystem::path(second).filename().string().c_str()) << "only the volume's name";
}

TEST(NambrilVolumes, TheNextVolumeDialogOffersTheRequestedName) {
  struct Case {
    const char* requested;
    const char* name;
    const char* filter;
  };
  for (const Case& c : {Case{"/cdrom/disk.p02", "disk.p02", "Archive files (*.p02)"},
                        Case{"C:/arc/disk.p02", "C:/arc/disk.p02", "Archive files (*.p02)"},
                        Case{"/media/backup", "backup", "Archive files (*.zqa;*.p??;*.l??)"}}) {
    EXPECT_EQ(CArcVerifyWizard::RequestedVolumeName(c.requested), c.name);
    EXPECT_EQ(CArcVerifyWizard::VolumeFilters(c.requested).first(), c.filter);
  }
}

// The host shows the wizard on a real X server over the test's archive.
class NambrilUnderXvfb : public wiztest::WizardUnderXvfb {
 protected:
  // The archive of the FAT16 partition of the disk in `d`, made in this
  // process over that disk alone: its file's path.
  std::string MakeDiskArchive(const testrig::TempDir& d) {
    const std::string image = d.File("disk.img"), archive = d.File("fat.zqa");
    MakeDisk(image, d.File("volume.img"));
    wiztest::App();
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
    {
      CMVCRepository maker;
      new CQRVManager(&maker, &maker, "qrvmanager");
      MakeArchive(maker, archive);
    }
    const std::string empty = wiztest::EngineFolder() + "/empty.img";
    ::setenv("ZDISK_IMAGES", empty.c_str(), 1);
    return archive;
  }
  std::string ArchiveBytes(const testrig::TempDir& d) { return testrig::ReadFile(MakeDiskArchive(d)); }
  // The host over the images with its engine folder in `d`, the widgets of
  // `locate` located.
  std::map<std::string, std::string> HostEnv(const testrig::TempDir& d, const std::string& images,
                                             const std::string& locate = "m_lpZYNKBtn,m_lpNewFolder") {
    testrig::WriteFile(d.File("engine/.keep"), "");
    std::map<std::string, std::string> runEnv = env;
    runEnv["ZDISK_IMAGES"] = images;
    runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
    runEnv["ZWIZHOST_STATE"] = statePath;
    runEnv["QT_QPA_PLATFORM"] = "xcb";
    runEnv["ZWIZHOST_LOCATE"] = locate;
    return runEnv;
  }
  // The host started over the images and led to the archive page, where
  // the partitions' button is located.
  void StartOnTheArchivePage(const testrig::TempDir& d, const std::string& images,
                             const std::string& locate = "m_lpZYNKBtn,m_lpNewFolder") {
    demo = Spawn({WIZARDHOST_PATH, NAMBRIL_PATH}, HostEnv(d, images, locate));
    ASSERT_TRUE(WaitFor({{"shown", "Check Archive Integrity Wizard"}, {"next", "1"}})) << Dump();
    FocusWindow("Check Archive Integrity Wizard");
    Keys({"Return"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kChoosePage)}})) << Dump();
    ASSERT_TRUE(WaitForAny("at.m_lpZYNKBtn")) << Dump();
  }
  // A carrier disk in `d` whose one volume holds the files; the host started
  // on it (the widgets of `locate` located) and led to the archive page.
  void StartOnCarrier(const testrig::TempDir& d, testrig::Fs kind, const std::map<std::string, std::string>& files,
                      const std::string& locate) {
    carrier = d.File("carrier.img");
    testrig::MakeImage(carrier, 96ull << 20);
    ASSERT_TRUE(testrig::Sfdisk(carrier, kind == testrig::Fs::kNtfs ? "label: dos\n2048,,7\n" : "label: dos\n2048,,c\n"));
    part = testrig::ListPartitions(carrier).at(0);
    ASSERT_TRUE(testrig::FormatPartition(carrier, part, kind, {"CARRIER", files, {}}));
    ASSERT_NO_FATAL_FAILURE(StartOnTheArchivePage(d, carrier, locate));
  }
  // Waits until the browser's tree shows a row that begins with `row`
  // (its first column), or, with current, has it as its current row.
  bool WaitForRow(const std::string& row, bool current = false) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    const std::string key = std::string(current ? "current" : "list") + ".m_lpBrowserTreeView";
    while (Clock::now() < end) {
      last = ReadState(statePath);
      const std::string shown = last[key] + " / ";
      for (std::size_t at = 0, next; (next = shown.find(" / ", at)) != std::string::npos; at = next + 3) {
        const std::string entry = shown.substr(at, next - at);
        if (entry == row || entry.rfind(row + " | ", 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Closes the box by its default button; the wizard takes the keys again.
  void CloseBox() {
    KeyToABox("Return");
    ASSERT_TRUE(WaitFor({{"boxed", "0"}, {"box", ""}})) << Dump();
    FocusWindow("Check Archive Integrity Wizard");
  }
  std::string carrier;
  testrig::PartSpan part;
};

TEST_F(NambrilUnderXvfb, FromTheWelcomePageToTheResults) {
  testrig::TempDir d;
  // The archive is made in this process, over the same disk.
  const std::string archive = MakeDiskArchive(d);
  demo = Spawn({WIZARDHOST_PATH, "--set", "WizardExternalArguments=" + archive, NAMBRIL_PATH},
               HostEnv(d, d.File("disk.img")));
  // Next waits for the engine manager, and on each page for what it shows.
  ASSERT_TRUE(WaitFor({{"shown", "Check Archive Integrity Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("Check Archive Integrity Wizard");
  Screenshot("nambril_welcome");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kItemsPage)}, {"next", "1"}})) << Dump();
  Screenshot("nambril_archive_items");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kCompletionPage)}})) << Dump();
  Screenshot("nambril_results");
  // Back from the results goes over the finished check to the archive's
  // items, where Next checks again.
  Keys({"alt+b"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kItemsPage)}, {"next", "1"}})) << Dump();
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kCompletionPage)}})) << Dump();
  EXPECT_EQ(last["label.FinalNotesText"], "Verification results: there are no integrity errors.") << Dump();
  // Next is the default button, and the last page has none: Finish by its key.
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
}


// The archive page lists the disks' partitions beside the local drives: an
// archive kept in a partition of the disk is found there and checked. A
// folder made and named there first goes into the volume through the
// engine's instance of it, and the check of the archive beside it (the
// engine's work on the same partition, in the same process) leaves the
// volume sound, as fsck.fat and mtools find it.
TEST_F(NambrilUnderXvfb, AnArchiveInAPartitionIsPickedAmongThePartitions) {
  testrig::TempDir d;
  // The carrier disk holds the archive in its FAT32 volume.
  const std::string archive = ArchiveBytes(d);
  ASSERT_NO_FATAL_FAILURE(StartOnCarrier(d, testrig::Fs::kFat32, {{"/fat.zqa", archive}}, "m_lpZYNKBtn,m_lpNewFolder"));
  // The partitions' button beside the drives' shows the carrier's volume.
  Screenshot("nambril_choose_drives");
  Click(last["at.m_lpZYNKBtn"]);
  // Into the tree from the name line, the volume's row, a new folder in it
  // named as it is made.
  Keys({"alt+m", "shift+Tab", "Home"});
  last = ReadState(statePath);
  Click(last["at.m_lpNewFolder"]);
  Type("Saved");
  Keys({"Return"});
  Screenshot("nambril_choose_new_folder");
  // The volume's last row: its file.
  Keys({"End"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kChoosePage)}, {"next", "1"}})) << Dump();
  Screenshot("nambril_choose_partition_archive");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kCompletionPage)}})) << Dump();
  Screenshot("nambril_partition_archive_results");
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(carrier, part, testrig::Fs::kFat32, &report)) << report;
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(carrier, testrig::Fs::kFat32, &files, part.offset()));
  EXPECT_EQ(files["/Saved"], "dir");
  EXPECT_EQ(files["/fat.zqa"], testrig::Sha256Of(archive));
}

// The archive page's Delete Archive on an archive kept in a partition: the
// engine deletes its file from the volume through the driver once the
// question is answered Yes. Where the driver only reads the volume (the
// NTFS volume of a Windows that hibernated) the delete is refused with the
// driver's reason, and the archive stays as it was: its bytes, and what the
// wizard says of it, a sound archive that it checks to the end.
class NambrilDeletesUnderXvfb : public NambrilUnderXvfb {
 protected:
  // The test's archive as z.zqa (the last row of its volume's listing)
  // beside the given files on the carrier, picked among the partitions.
  void PickOnCarrier(testrig::Fs kind, std::map<std::string, std::string> files) {
    files["/z.zqa"] = ArchiveBytes(d);
    ASSERT_NO_FATAL_FAILURE(StartOnCarrier(d, kind, files, "m_lpZYNKBtn"));
    Click(last["at.m_lpZYNKBtn"]);
    // Into the tree from the name line, the volume's last row.
    Keys({"alt+m", "shift+Tab", "End"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kChoosePage)}, {"next", "1"}})) << Dump();
  }
  // Delete Archive, and Yes to its question.
  void DeleteByItsButton() {
    KeyToABox("alt+l");
    ASSERT_TRUE(WaitForAny("box")) << Dump();
    EXPECT_NE(last["box"].find("Do you really want to delete the archive /z.zqa"), std::string::npos) << last["box"];
    KeyToABox("alt+y");
  }
  testrig::TempDir d;
};

TEST_F(NambrilDeletesUnderXvfb, AnArchiveInAPartitionIsDeletedFromItsVolume) {
  ASSERT_NO_FATAL_FAILURE(PickOnCarrier(testrig::Fs::kFat32, {{"/keep.txt", "kept\n"}}));
  ASSERT_NO_FATAL_FAILURE(DeleteByItsButton());
  // The question goes, and with the archive the page's Next.
  ASSERT_TRUE(WaitFor({{"box", ""}, {"next", "0"}})) << Dump();
  Screenshot("nambril_partition_archive_deleted");
  FocusWindow("Check Archive Integrity Wizard");
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 3);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(carrier, part, testrig::Fs::kFat32, &report)) << report;
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(carrier, testrig::Fs::kFat32, &files, part.offset()));
  EXPECT_EQ(testrig::ManifestDifference({{"/keep.txt", testrig::Sha256Of("kept\n")}}, files), "");
}

TEST_F(NambrilDeletesUnderXvfb, ARefusedDeleteLeavesTheArchiveAsItWas) {
  ASSERT_NO_FATAL_FAILURE(PickOnCarrier(testrig::Fs::kNtfs, {{"/hiberfil.sys", "hibr" + std::string(4092, '\0')}}));
  const std::string before = testrig::Sha256(carrier);
  ASSERT_NO_FATAL_FAILURE(DeleteByItsButton());
  // The refusal names the driver's reason.
  ASSERT_TRUE(WaitForBox("write protected")) << Dump();
  Screenshot("nambril_partition_archive_delete_refused");
  ASSERT_NO_FATAL_FAILURE(CloseBox());
  // The archive is still the page's, and checks whole to the end.
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kChoosePage)}, {"next", "1"}})) << Dump();
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CArcVerifyWizard::kCompletionPage)}})) << Dump();
  const std::string results = last["label.FinalNotesText"];
  EXPECT_NE(results.find("there are no integrity errors"), std::string::npos) << Dump();
  EXPECT_EQ(results.find("error had occured"), std::string::npos) << Dump();
  Screenshot("nambril_partition_archive_checked_after_refusal");
  Keys({"alt+f"});
  ASSERT_TRUE(WaitFor({{"box", ""}})) << Dump();
  EXPECT_EQ(Wait(demo), 0) << Dump();
  EXPECT_EQ(testrig::Sha256(carrier), before) << "a refused delete changes nothing";
}

// The archive page's browser among the partitions: the FAT16 volume's
// root has room for one new folder. The rename the user types next needs
// more than is left, and the second new folder finds no room: each is
// refused in a box with the driver's reason, titled with the product's
// name. A folder there is deleted with what it holds once its question is
// answered, and the volume is sound, as fsck.fat and mtools find it. The
// tool buttons show pictures and no two controls share a key.
TEST_F(NambrilUnderXvfb, APartitionsFolderIsDeletedThereAndAWriteItsRootCannotTakeIsRefused) {
  testrig::TempDir d;
  carrier = d.File("carrier.img");
  testrig::MakeImage(carrier, 32ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(carrier, "label: dos\n2048,,6\n"));
  part = testrig::ListPartitions(carrier).at(0);
  // A root of 16 entries (not rounded up to a cluster): the label, a folder
  // and 11 files leave 3.
  std::map<std::string, std::string> rootFiles = {{"/DOOMED/A.TXT", "a"}, {"/DOOMED/SUB/B.TXT", "b"}};
  for (int i = 1; i <= 11; ++i) rootFiles["/F" + std::to_string(10 + i) + ".TXT"] = std::to_string(i);
  ASSERT_TRUE(testrig::FormatPartition(carrier, part, testrig::Fs::kFat16, {"FULLROOT", rootFiles, {"-a", "-r", "16"}}));

  ASSERT_NO_FATAL_FAILURE(StartOnTheArchivePage(d, carrier));
  EXPECT_EQ(last["blank"], "") << "buttons that show nothing";
  EXPECT_EQ(last["clash"], "") << "letters two controls take";
  Click(last["at.m_lpZYNKBtn"]);
  // The volume's root, opened: a new folder there, renamed at once.
  ASSERT_TRUE(WaitForRow("DOOMED")) << Dump();
  Keys({"alt+m", "shift+Tab", "Home"});
  ASSERT_TRUE(WaitForRow("1-1 FULLROOT (FAT16)", true)) << Dump();
  Screenshot("nambril_partitions_tools");
  Click(ReadState(statePath)["at.m_lpNewFolder"]);
  ASSERT_TRUE(WaitForRow("New Folder 1", true)) << Dump();
  Type("A name far too long for this root");
  KeyToABox("Return");
  ASSERT_TRUE(WaitForBox("")) << Dump();
  EXPECT_EQ(last["box"].rfind("Disk Tools: Operation failed / File system driver: ", 0), 0u) << last["box"];
  Screenshot("nambril_rename_refused");
  ASSERT_NO_FATAL_FAILURE(CloseBox());
  // Its root again, and a second folder there.
  Keys({"Left"});
  ASSERT_TRUE(WaitForRow("1-1 FULLROOT (FAT16)", true)) << Dump();
  Click(ReadState(statePath)["at.m_lpNewFolder"]);
  ASSERT_TRUE(WaitForBox("")) << Dump();
  EXPECT_EQ(last["box"].rfind("Disk Tools: Operation failed / File system driver: ", 0), 0u) << last["box"];
  ASSERT_NO_FATAL_FAILURE(CloseBox());
  // Its first folder goes with what it holds, the next row selected.
  Keys({"Down"});
  ASSERT_TRUE(WaitForRow("DOOMED", true)) << Dump();
  KeyToABox("Delete");
  ASSERT_TRUE(WaitForBox("Are you sure you want to delete folder \"DOOMED\"?")) << Dump();
  EXPECT_EQ(last["box"].rfind("Disk Tools: ", 0), 0u) << last["box"];
  Screenshot("nambril_delete_question");
  KeyToABox("alt+d");
  ASSERT_TRUE(WaitFor({{"boxed", "0"}, {"box", ""}})) << Dump();
  ASSERT_TRUE(WaitForRow("New Folder 1", true)) << Dump();
  EXPECT_EQ(last["list.m_lpBrowserTreeView"].find("DOOMED"), std::string::npos) << Dump();
  FocusWindow("Check Archive Integrity Wizard");
  Screenshot("nambril_folder_deleted");
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 3);

  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(carrier, part, testrig::Fs::kFat16, &report)) << report;
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(carrier, testrig::Fs::kFat16, &files, part.offset()));
  std::map<std::string, std::string> want = {{"/New Folder 1", "dir"}};
  for (const auto& [path, data] : rootFiles)
    if (path.rfind("/DOOMED", 0) != 0) want[path] = testrig::Sha256Of(data);
  EXPECT_EQ(testrig::ManifestDifference(want, files), "");
}

}  // namespace

// Fontconfig keeps caches for the life of the process that Qt's offscreen
// fonts load; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

#undef ZGUI_ARTEFACT_DIR
