// The builder's wizard: an unattended run of the program ("/a") that writes
// the rebuilt image, the page flow offscreen, and one window under Xvfb.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include "gui/tests/XvfbRig.h"
#include "medbrin/Ask.h"
#include "medbrin/Cdb.h"
#include "medbrin/Destinations.h"
#include "medbrin/Instance.h"
#include "medbrin/ListFile.h"
#include "medbrin/Medbrin.h"
#include "medbrin/Wizard.h"
#include "medbrin/tests/MedbrinTestRig.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using medbrintest::Template;

QString ProgramFolder() { return QFileInfo(MEDBRIN_PROGRAM).absolutePath(); }

using medbrintest::Field;

std::unique_ptr<medbrin::wizard> Wizard(const QStringList& args, medbrin::Settings s = medbrin::DefaultSettings()) {
  medbrintest::EnsureApp();
  medbrin::cdb_start();
  medbrin::ReadCommandLine(args, s);
  s.program_title = "Medbrin Wizard";
  return medbrin::LoadWizard(s, ProgramFolder());
}

QStringList Column(QTreeWidget* view, int column) {
  QStringList t;
  for (int i = 0; i < view->topLevelItemCount(); ++i) t << view->topLevelItem(i)->text(column);
  return t;
}

}  // namespace

TEST(MedbrinWizard, UnattendedRunWritesTheRebuiltRecoveryImage) {
  testrig::TempDir dir;
  const QString user = QString::fromStdString(Template("user"));
  ASSERT_TRUE(medbrin::save_list({user + "/notes.txt", user + "/folder"}, QString::fromStdString(dir.File("list.xml"))));
  const std::string out = dir.File("recovery.iso");
  auto run = testrig::RunTool({MEDBRIN_PROGRAM, "/a", Template("plain.iso"), dir.File("list.xml"), out}, "",
                              {{"QT_QPA_PLATFORM", "offscreen"}, {"TMPDIR", dir.File("")}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto info = testrig::RunTool({"isoinfo", "-d", "-i", out});
  ASSERT_TRUE(info.ok()) << info.err;
  EXPECT_EQ(Field(info.out, "Application id: "), "VANDREL_CD;VANDREL_BOOTABLE;");
  EXPECT_EQ(Field(info.out, "Volume id: "), "RESCUE");  // the template's label is the default
  auto boot = testrig::RunTool({"xorriso", "-indev", out, "-report_el_torito", "plain"});
  EXPECT_NE(boot.out.find("El Torito boot img :   1  BIOS  y  fd1.4"), std::string::npos) << boot.out;
  auto x = testrig::RunTool({"xorriso", "-osirrox", "on", "-indev", out, "-extract", "/", dir.File("x")});
  ASSERT_TRUE(x.ok()) << x.err;
  auto got = testrig::TreeManifest(dir.File("x"));
  EXPECT_EQ(got["/notes.txt"], testrig::Sha256(Template("user/notes.txt")));
  EXPECT_EQ(got["/folder/sub/deep.txt"], testrig::Sha256(Template("user/folder/sub/deep.txt")));
  EXPECT_EQ(got["/DOS.IMG"], testrig::Sha256Of(testrig::RunTool({"isoinfo", "-i", Template("plain.iso"), "-x",
                                                                "/DOS.IMG;1"}).out));
}

// Unattended runs never wait on a question: every template the rebuild
// takes gives a medium whose boot entries xorriso reads, and every other
// start ends at once with exit code 1 and its reason on standard error.
TEST(MedbrinWizard, UnattendedRunsEndWithAMediumOrAReason) {
  testrig::TempDir dir;
  const QString user = QString::fromStdString(Template("user"));
  ASSERT_TRUE(medbrin::save_list({user + "/notes.txt"}, QString::fromStdString(dir.File("list.xml"))));
  struct Case {
    std::string image, list;
    int status;
    std::string boot;  // what -report_el_torito plain shows of the first entry, or the reason
  } const cases[] = {
      {Template("plain.iso"), dir.File("list.xml"), 0, "1  BIOS  y  fd1.4"},
      {Template("noemul.iso"), dir.File("list.xml"), 0, "1  BIOS  y   none"},
      {Template("bm.iso"), dir.File("list.xml"), 0, "1  BIOS  y   none"},
      {Template("bare.iso"), dir.File("list.xml"), 1, "neither the boot manager's files nor DOS.IMG"},
      {dir.File("missing.iso"), dir.File("list.xml"), 1, "Cannot open file:"},
      {Template("plain.iso"), dir.File("missing.xml"), 1, "Cannot open file:"},
  };
  for (const Case& c : cases) {
    const std::string out = dir.File("medium.iso");
    std::remove(out.c_str());
    auto run = testrig::RunTool({"timeout", "60", MEDBRIN_PROGRAM, "/a", c.image, c.list, out}, "",
                                {{"QT_QPA_PLATFORM", "offscreen"}, {"TMPDIR", dir.File("")}});
    ASSERT_EQ(run.status, c.status) << c.image << "\n" << run.out << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find(c.boot), std::string::npos) << c.image << ": " << run.err;
      continue;
    }
    auto boot = testrig::RunTool({"xorriso", "-indev", out, "-report_el_torito", "plain"});
    EXPECT_NE(boot.out.find("El Torito boot img :   " + c.boot), std::string::npos) << c.image << "\n" << boot.out;
    auto notes = testrig::RunTool({"isoinfo", "-R", "-i", out, "-x", "/notes.txt"});
    EXPECT_EQ(notes.out, testrig::ReadFile(Template("user/notes.txt"))) << c.image;
  }
}

TEST(MedbrinWizard, PresetImageWithHiddenPagesOpensOnTheDestinations) {
  medbrin::Settings s = medbrin::DefaultSettings();
  s.image_output_path = QString();
  auto w = Wizard({"/iso:\"" + QString::fromStdString(Template("plain.iso")) + "\"  ", "/hidepages"}, s);
  EXPECT_EQ(w->currentIndex(), medbrin::wizard::kDestination);
  EXPECT_FALSE(w->backButton()->isEnabled());
  // No writer on this machine: only the image-file destination.
  auto* view = w->findChild<QTreeWidget*>("destinations");
  EXPECT_EQ(Column(view, 0), QStringList{"Emulator"});
}

TEST(MedbrinWizard, MediumChoiceFlowsAndListsFollowIt) {
  testrig::TempDir dir;
  std::string stick = dir.File("stick.img");
  testrig::MakeImage(stick, 64 * testrig::kMiB);
  medbrin::set_extra_usb_disks({medbrin::usb_disk_for_file(QString::fromStdString(stick))});
  medbrin::Settings s = medbrin::DefaultSettings();
  s.image_output_path = QString::fromStdString(dir.File("out.iso"));
  s.boot_image_path = QString::fromStdString(Template("plain.iso"));
  auto w = Wizard({}, s);
  auto* view = w->findChild<QTreeWidget*>("destinations");
  EXPECT_EQ(w->currentIndex(), medbrin::wizard::kWelcome);
  // No configured floppy images: no floppy choice.
  w->showPage(medbrin::wizard::kMedium);
  EXPECT_TRUE(w->findChild<QWidget*>("type_d")->isHidden());
  w->nextButton()->click();
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kImage);
  w->nextButton()->click();  // the configured image
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kDestination);
  EXPECT_EQ(Column(view, 0), QStringList{"Emulator"});
  // USB, then CD/DVD again: the drive list comes back.
  w->backButton()->click();
  w->backButton()->click();
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kMedium);
  w->findChild<QRadioButton*>("radioFlash")->setChecked(true);
  w->nextButton()->click();
  EXPECT_TRUE(w->findChild<QWidget*>("type_custom")->isHidden());
  w->nextButton()->click();
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kDestination);
  ASSERT_EQ(view->topLevelItemCount(), 1);
  EXPECT_EQ(view->topLevelItem(0)->text(0), "drive #0 (64 MB)");
  w->backButton()->click();
  w->backButton()->click();
  w->findChild<QRadioButton*>("type_cd")->setChecked(true);
  w->nextButton()->click();
  EXPECT_FALSE(w->findChild<QWidget*>("type_custom")->isHidden());
  w->nextButton()->click();
  EXPECT_EQ(Column(view, 0), QStringList{"Emulator"});
  // The image-file destination skips the burn options.
  view->setCurrentItem(view->topLevelItem(0));
  EXPECT_TRUE(w->nextButton()->isEnabled());
  w->nextButton()->click();
  EXPECT_EQ(w->currentIndex(), medbrin::wizard::kProgress);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->currentIndex() == medbrin::wizard::kCompletion; }, 30000));
  EXPECT_EQ(testrig::Sha256(dir.File("out.iso")), testrig::Sha256(Template("plain.iso")));
  medbrin::set_extra_usb_disks({});
}

TEST(MedbrinWizard, WorkerFailureShowsItsTextOnTheFailurePage) {
  testrig::TempDir dir;
  medbrin::Settings s = medbrin::DefaultSettings();
  s.image_output_path = QString::fromStdString(dir.File("no/such/folder/out.iso"));
  s.boot_image_path = QString::fromStdString(Template("plain.iso"));
  s.only_typical = true;
  auto w = Wizard({}, s);
  w->showPage(medbrin::wizard::kMedium);
  w->nextButton()->click();  // only the typical image: straight to the destinations
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kDestination);
  auto* view = w->findChild<QTreeWidget*>("destinations");
  view->setCurrentItem(view->topLevelItem(0));
  w->nextButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->currentIndex() == medbrin::wizard::kFailure; }, 30000));
  EXPECT_TRUE(w->findChild<QLabel*>("cannot_label")->text().contains("Cannot open file:"));
  EXPECT_TRUE(w->finishButton()->isEnabled());
  EXPECT_FALSE(w->cancelButton()->isEnabled());
}

TEST(MedbrinWizard, ConfiguredFloppyImagesAreWrittenDiskAfterDisk) {
  testrig::TempDir dir;
  const std::string disk = dir.File("floppy.img");
  testrig::RunTool({"cp", testrig::SharedImage("medbrin-floppies") + "/blank144.img", disk});
  medbrin::set_extra_floppy_images({QString::fromStdString(disk)});
  medbrin::Settings s = medbrin::DefaultSettings();
  s.boot_image_path = QString::fromStdString(Template("plain.iso"));
  s.floppy_images = {"DOS.IMG;1", "DOS.IMG;1"};
  auto w = Wizard({}, s);
  w->showPage(medbrin::wizard::kMedium);
  w->findChild<QRadioButton*>("type_d")->setChecked(true);
  w->nextButton()->click();
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kFloppyImage);
  w->nextButton()->click();
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kDestination);
  auto* view = w->findChild<QTreeWidget*>("destinations");
  ASSERT_EQ(view->topLevelItemCount(), 1);
  view->setCurrentItem(view->topLevelItem(0));
  auto* counter = w->findChild<QLabel*>("d_num");
  for (int n = 1; n <= 2; ++n) {
    if (n == 1) w->nextButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->currentIndex() == medbrin::wizard::kInsertFloppy; }, 30000)) << n;
    EXPECT_EQ(counter->text().toStdString(), "Floppy disk " + std::to_string(n) + " of 2");
    std::remove(disk.c_str());
    testrig::RunTool({"cp", testrig::SharedImage("medbrin-floppies") + "/blank144.img", disk});
    w->nextButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->currentIndex() != medbrin::wizard::kProgress; }, 30000)) << n;
  }
  EXPECT_EQ(w->currentIndex(), medbrin::wizard::kCompletion);
  // The boot image's floppy, without the batch that asks for the next disk.
  auto fsck = testrig::RunTool({"fsck.fat", "-n", disk});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  auto list = testrig::RunTool({"mdir", "-b", "-i", disk, "::/"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  EXPECT_EQ(QString::fromStdString(list.out).toLower().toStdString().find("kvt.bat"), std::string::npos) << list.out;
  auto label = testrig::RunTool({"mlabel", "-s", "-i", disk, "::"}, "", {{"MTOOLS_SKIP_CHECK", "1"}});
  EXPECT_NE(label.out.find("RECOVERY"), std::string::npos) << label.out;
  medbrin::set_extra_floppy_images({});
}

TEST(MedbrinWizard, UsbStickFromTheWizardAfterTheWarning) {
  testrig::TempDir dir;
  std::string stick = dir.File("stick.img");
  testrig::MakeImage(stick, 64 * testrig::kMiB);
  medbrin::set_extra_usb_disks({medbrin::usb_disk_for_file(QString::fromStdString(stick))});
  medbrin::Settings s = medbrin::DefaultSettings();
  s.boot_image_path = QString::fromStdString(Template("plain.iso"));
  auto w = Wizard({}, s);
  ASSERT_FALSE(w->findChild<QWidget*>("radioFlash")->isHidden());  // the ISO library is beside the program
  w->showPage(medbrin::wizard::kMedium);
  w->findChild<QRadioButton*>("radioFlash")->setChecked(true);
  w->nextButton()->click();
  w->nextButton()->click();
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kDestination);
  auto* view = w->findChild<QTreeWidget*>("destinations");
  ASSERT_EQ(view->topLevelItemCount(), 1);
  view->setCurrentItem(view->topLevelItem(0));
  // Cancel on the warning keeps the stick as it is.
  medbrin::set_answer_for_test(QMessageBox::Cancel);
  w->nextButton()->click();
  EXPECT_EQ(w->currentIndex(), medbrin::wizard::kDestination);
  medbrin::set_answer_for_test(QMessageBox::Ok);
  w->nextButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->currentIndex() >= medbrin::wizard::kFailure; }, 60000));
  EXPECT_EQ(w->currentIndex(), medbrin::wizard::kCompletion)
      << w->findChild<QLabel*>("cannot_label")->text().toStdString();
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(stick, &report)) << report;
  auto parts = testrig::ListPartitions(stick);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(testrig::CheckPartition(stick, parts[0], testrig::Fs::kNtfs, &report)) << report;
  medbrin::set_answer_for_test(0);
  medbrin::set_extra_usb_disks({});
}

TEST(MedbrinWizard, CancelWhileWritingAsksFirst) {
  testrig::TempDir dir;
  medbrin::Settings s = medbrin::DefaultSettings();
  s.image_output_path = QString::fromStdString(dir.File("out.iso"));
  s.boot_image_path = QString::fromStdString(Template("plain.iso"));
  s.only_typical = true;
  auto w = Wizard({}, s);
  w->show();
  w->showPage(medbrin::wizard::kMedium);
  w->nextButton()->click();
  auto* view = w->findChild<QTreeWidget*>("destinations");
  view->setCurrentItem(view->topLevelItem(0));
  w->nextButton()->click();
  ASSERT_EQ(w->currentIndex(), medbrin::wizard::kProgress);
  // No: the work goes on to its end.
  medbrin::set_answer_for_test(QMessageBox::No);
  w->cancelButton()->click();
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return w->currentIndex() == medbrin::wizard::kCompletion; }, 30000));
  EXPECT_EQ(testrig::Sha256(dir.File("out.iso")), testrig::Sha256(Template("plain.iso")));
  // Yes on a second run: the writer stops and the wizard closes.
  w->showPage(medbrin::wizard::kProgress);
  medbrin::set_answer_for_test(QMessageBox::Yes);
  w->cancelButton()->setEnabled(true);
  w->cancelButton()->click();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->result(), QDialog::Rejected);
  medbrin::set_answer_for_test(0);
}

// A later start finds the first one through the lock: the first one's
// window of the program's title comes back from being minimised, and the
// later start ends with exit code 1 without a window of its own.
TEST(MedbrinInstance, ALaterStartBringsTheFirstWindowForwardAndEnds) {
  medbrintest::EnsureApp();
  testrig::TempDir tmp;
  const QByteArray old = qgetenv("TMPDIR");
  qputenv("TMPDIR", QByteArray::fromStdString(tmp.path()));
  ASSERT_TRUE(medbrin::TakeInstanceLock());
  {
    medbrin::instance_window_server server;
    ASSERT_TRUE(server.listening());
    QWidget window;
    window.setWindowTitle("Medbrin Wizard");
    window.show();
    window.setWindowState(Qt::WindowMinimized);
    QWidget* raised = nullptr;
    QObject::connect(&server, &medbrin::instance_window_server::raised, [&](QWidget* w) { raised = w; });
    const auto later = [&] {
      QProcess second;
      QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
      e.insert("TMPDIR", QString::fromStdString(tmp.path()));
      e.insert("QT_QPA_PLATFORM", "offscreen");
      second.setProcessEnvironment(e);
      second.start(MEDBRIN_PROGRAM, {});
      EXPECT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 30000));
      return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    };
    EXPECT_EQ(later(), 1);
    EXPECT_EQ(raised, &window);
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
    // No window of that title: nothing comes forward, and still no second
    // builder runs.
    raised = nullptr;
    window.setWindowTitle("Something else");
    EXPECT_EQ(later(), 1);
    EXPECT_EQ(raised, nullptr);
  }
  medbrin::DropInstanceLock();
  qputenv("TMPDIR", old);
}

// The program's own translation from its lang/ folder: the frame's
// buttons, the form's pages, the wizard's and the lists' texts.
TEST(MedbrinTranslations, TheGermanCatalogueTranslatesTheWizard) {
  medbrintest::EnsureApp();
  QTranslator german;
  ASSERT_TRUE(german.load(ProgramFolder() + "/lang/medbrin_de_DE.qm")) << "found by its language alone";
  QCoreApplication::installTranslator(&german);
  {
    auto w = Wizard({});
    EXPECT_EQ(w->findChild<QLabel*>("title")->text(), "Willkommen");
    EXPECT_EQ(w->nextButton()->text(), "&Weiter >");
    EXPECT_EQ(w->cancelButton()->text(), "Abbrechen");
    w->showPage(medbrin::wizard::kMedium);
    EXPECT_EQ(w->findChild<QLabel*>("title")->text(), "Medium wählen");
    EXPECT_EQ(QCoreApplication::translate("wizard", "Medbrin Wizard"), "Medbrin-Assistent");
    EXPECT_EQ(QCoreApplication::translate("QObject", "Bootable flash creation has failed."),
              "Das bootfähige Flash-Speichermedium konnte nicht erstellt werden.");
  }
  QCoreApplication::removeTranslator(&german);
  EXPECT_EQ(QCoreApplication::translate("wizard", "Medbrin Wizard"), "Medbrin Wizard");
}

// The program picks its catalogue by the system's locale: a German run's
// reason is German.
TEST(MedbrinTranslations, AGermanRunSpeaksGerman) {
  testrig::TempDir dir;
  auto run = testrig::RunTool({"timeout", "60", MEDBRIN_PROGRAM, "/a", dir.File("missing.iso"), dir.File("missing.xml"),
                               dir.File("out.iso")},
                              "",
                              {{"QT_QPA_PLATFORM", "offscreen"}, {"TMPDIR", dir.File("")}, {"LC_ALL", "de_DE.UTF-8"},
                               {"LANG", "de_DE.UTF-8"}});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Die Datei kann nicht geöffnet werden:"), std::string::npos) << run.err;
}

class MedbrinUnderXvfb : public XvfbRig {};

TEST_F(MedbrinUnderXvfb, ImagePageWithAPresetImage) {
  auto runEnv = env;
  runEnv["TMPDIR"] = work.string();
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  demo = Spawn({MEDBRIN_PROGRAM, "/iso:" + Template("plain.iso")}, runEnv);
  ASSERT_FALSE(FocusWindow("Medbrin Wizard").empty());
  Screenshot("medbrin-image-page");
}

// A later start brings the first builder's window over the window that
// covered it.
TEST_F(MedbrinUnderXvfb, ALaterStartBringsTheFirstWindowToTheFront) {
  auto runEnv = env;
  runEnv["TMPDIR"] = work.string();
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  demo = Spawn({MEDBRIN_PROGRAM}, runEnv);
  ASSERT_FALSE(FocusWindow("Medbrin Wizard").empty());
  pid_t cover = Spawn({Which("xlogo"), "-name", "cover", "-geometry", "800x600+0+0"}, env);
  ASSERT_FALSE(FocusWindow("cover").empty());
  // Top-most first: the line of each window in the root's children.
  const auto above = [&] {
    const auto tree = testrig::RunTool({Which("xwininfo"), "-root", "-children"}, "", {{"DISPLAY", display}});
    const auto medbrin = tree.out.find("\"Medbrin Wizard\"");
    const auto logo = tree.out.find("\"cover\"");
    EXPECT_NE(medbrin, std::string::npos) << tree.out;
    EXPECT_NE(logo, std::string::npos) << tree.out;
    return medbrin < logo;
  };
  ASSERT_FALSE(above()) << "covered";
  EXPECT_EQ(::RunTool({MEDBRIN_PROGRAM}, runEnv), 1);
  EXPECT_TRUE(above()) << "in front again";
  Screenshot("medbrin-raised-by-a-later-start");
  kill(cover, SIGTERM);
  waitpid(cover, nullptr, 0);
}

TEST_F(MedbrinUnderXvfb, GermanWelcomePage) {
  auto runEnv = env;
  runEnv["TMPDIR"] = work.string();
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  runEnv["LC_ALL"] = runEnv["LANG"] = "de_DE.UTF-8";
  demo = Spawn({MEDBRIN_PROGRAM}, runEnv);
  ASSERT_FALSE(FocusWindow("Medbrin-Assistent").empty()) << "the title is translated";
  Screenshot("medbrin-german-welcome-page");
}
