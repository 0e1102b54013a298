// The wizard and the built-in dialog, offscreen, over emulated drives.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLockFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include "ludmar/Ludmar.h"
#include "ludmar/Messages.h"
#include "medbrin/Settings.h"
#include "ludmar/Verify.h"
#include "ludmar/Wizard.h"
#include "ludmar/tests/LudmarTestRig.h"

using namespace ludmartest;
using ludmar::wizard;

namespace {

// The program's folder, with its form, as the build lays it out.
QString ProgramFolder() { return QFileInfo(QString::fromUtf8(LUDMAR_PROGRAM)).absolutePath(); }

struct Boxes {
  struct Shown {
    ludmar::Box kind;
    QString text;
  };
  std::vector<Shown> shown;
  QMessageBox::StandardButton answer = QMessageBox::Yes;
  Boxes() {
    ludmar::SetBoxHookForTest([this](ludmar::Box kind, const QString&, const QString& text) {
      shown.push_back({kind, text});
      return kind == ludmar::Box::kQuestion ? answer : QMessageBox::Ok;
    });
  }
  ~Boxes() { ludmar::SetBoxHookForTest(nullptr); }
};

wizard* AsWizard(const std::unique_ptr<QWidget>& w) {
  auto* wiz = dynamic_cast<wizard*>(w.get());
  EXPECT_NE(wiz, nullptr);
  return wiz;
}

QString FinalText(wizard* w) { return w->findChild<QLabel*>("final_label")->text(); }

// From the welcome page to the result page on drive 1.
void RunToResult(wizard* w) {
  ASSERT_EQ(w->currentIndex(), wizard::kWelcome);
  QTest::mouseClick(w->nextButton(), Qt::LeftButton);
  ASSERT_EQ(w->currentIndex(), wizard::kDrive);
  QTest::mouseClick(w->nextButton(), Qt::LeftButton);
  ASSERT_EQ(w->currentIndex(), wizard::kChecking);
  EXPECT_FALSE(w->backButton()->isEnabled());
  EXPECT_FALSE(w->nextButton()->isEnabled());
  ASSERT_TRUE(WaitUntil([w] { return w->currentIndex() == wizard::kResult; }));
  EXPECT_TRUE(w->finishButton()->isEnabled());
  EXPECT_FALSE(w->backButton()->isEnabled());
}

TEST(LudmarWizard, ResultPageTellsWhatTheDiscIs) {
  struct Case {
    const char* disc;
    const char* heading;
    const char* says;
  } cases[] = {
      {"marked.iso", "<h2>Completing the Ludmar Wizard</h2>", ">This media is a bootable recovery disc.<"},
      {"unmarked.iso", "<h2>Completing the Ludmar Wizard</h2>", "This media is <b>NOT</b> a bootable recovery disc."},
      {"runon.iso", "<h2>Completing the Ludmar Wizard</h2>", "This media is <b>NOT</b> a bootable recovery disc."},
      {"truncated.iso", "<h2>Cannot Complete the Ludmar Wizard</h2>",
       "found read errors or incompatible data format on your disc."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disc);
    Boxes boxes;
    Drives drives;
    drives.Insert(0, c.disc);
    std::unique_ptr<QWidget> window = ludmar::LoadWindow(ProgramFolder());
    wizard* w = AsWizard(window);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle().toStdString(), "Ludmar Wizard");
    RunToResult(w);
    EXPECT_TRUE(FinalText(w).contains(QString::fromLatin1(c.heading))) << FinalText(w).toStdString();
    EXPECT_TRUE(FinalText(w).contains(QString::fromLatin1(c.says))) << FinalText(w).toStdString();
    EXPECT_TRUE(boxes.shown.empty());
  }
}

TEST(LudmarWizard, DamagedRecoveryDiscRecommendsANewOne) {
  Boxes boxes;
  Drives drives;
  drives.Insert(0, "marked.iso");
  drives.Drive(0).InjectFault({0x28, 1, 2, 3, 0x11, 0, 200});
  std::unique_ptr<QWidget> window = ludmar::LoadWindow(ProgramFolder());
  wizard* w = AsWizard(window);
  RunToResult(w);
  EXPECT_TRUE(FinalText(w).contains("Cannot Complete the Ludmar Wizard"));
  EXPECT_TRUE(FinalText(w).contains("We recommend you to create a new one."));
}

TEST(LudmarWizard, EmptyDriveAsksForADiscAndNoDriveCannotGoOn) {
  Boxes boxes;
  {
    Drives drives;
    std::unique_ptr<QWidget> window = ludmar::LoadWindow(ProgramFolder());
    wizard* w = AsWizard(window);
    QTest::mouseClick(w->nextButton(), Qt::LeftButton);
    QTest::mouseClick(w->nextButton(), Qt::LeftButton);
    ASSERT_EQ(w->currentIndex(), wizard::kInsert);
    QTest::mouseClick(w->nextButton(), Qt::LeftButton);
    EXPECT_EQ(w->currentIndex(), wizard::kInsert);  // still no disc
    drives.Insert(0, "marked.iso");
    QTest::mouseClick(w->nextButton(), Qt::LeftButton);
    EXPECT_EQ(w->currentIndex(), wizard::kChecking);
    ASSERT_TRUE(WaitUntil([w] { return w->currentIndex() == wizard::kResult; }));
  }
  {
    Drives none(0);
    std::unique_ptr<QWidget> window = ludmar::LoadWindow(ProgramFolder());
    wizard* w = AsWizard(window);
    QTest::mouseClick(w->nextButton(), Qt::LeftButton);
    ASSERT_EQ(w->currentIndex(), wizard::kDrive);
    EXPECT_FALSE(w->nextButton()->isEnabled());
    EXPECT_FALSE(w->findChild<QWidget*>("eject")->isEnabled());
  }
  EXPECT_TRUE(boxes.shown.empty());
}

TEST(LudmarWizard, CancelOnTheCheckingPageReturnsToTheDriveChoice) {
  Boxes boxes;
  Drives drives;
  drives.Insert(0, "marked.iso");
  std::unique_ptr<QWidget> window = ludmar::LoadWindow(ProgramFolder());
  wizard* w = AsWizard(window);
  w->show();
  QTest::mouseClick(w->nextButton(), Qt::LeftButton);
  QTest::mouseClick(w->nextButton(), Qt::LeftButton);
  ASSERT_EQ(w->currentIndex(), wizard::kChecking);
  boxes.answer = QMessageBox::No;
  QTest::mouseClick(w->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(w->currentIndex(), wizard::kChecking);
  EXPECT_TRUE(w->isVisible());
  boxes.answer = QMessageBox::Yes;
  QTest::mouseClick(w->cancelButton(), Qt::LeftButton);
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[1].text.toStdString(), "Are you sure you want to cancel?");
  // The check may have finished before it saw the request; either way the
  // wizard leaves the checking page.
  ASSERT_TRUE(WaitUntil([w] { return w->currentIndex() != wizard::kChecking; }));
  if (w->currentIndex() == wizard::kDrive) EXPECT_TRUE(w->appropriate(wizard::kInsert));
}

TEST(LudmarVerify, BuiltInDialogWhenTheFormIsMissing) {
  Boxes boxes;
  Drives drives;
  testrig::TempDir empty;
  struct Case {
    const char* disc;
    ludmar::Box kind;
    const char* says;
  } cases[] = {
      {"marked.iso", ludmar::Box::kInformation, "<br>The CD is a bootable recovery disc."},
      {"unmarked.iso", ludmar::Box::kInformation, "<br>The CD is <b>NOT</b> a bootable recovery disc."},
      {"truncated.iso", ludmar::Box::kWarning, "A disk read error occurred."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disc);
    boxes.shown.clear();
    drives.Insert(0, c.disc);
    std::unique_ptr<QWidget> window = ludmar::LoadWindow(QString::fromStdString(empty.path()));
    auto* v = dynamic_cast<ludmar::Verify*>(window.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->windowTitle().toStdString(), "Ludmar Verifier");
    auto* button = v->findChild<QPushButton*>("button_");
    ASSERT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text().toStdString(), "Test");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(button->text().toStdString(), "Cancel");
    ASSERT_TRUE(WaitUntil([&] { return !boxes.shown.empty(); }));
    EXPECT_EQ(boxes.shown[0].kind, c.kind);
    EXPECT_TRUE(boxes.shown[0].text.contains(QString::fromLatin1(c.says))) << boxes.shown[0].text.toStdString();
    EXPECT_EQ(button->text().toStdString(), "Test");
    EXPECT_TRUE(v->findChild<QComboBox*>("devices_")->isEnabled());
  }
}

TEST(LudmarProgram, SecondInstanceEndsWithOne) {
  testrig::TempDir tmp;
  QByteArray old = qgetenv("TMPDIR");
  qputenv("TMPDIR", QByteArray::fromStdString(tmp.path()));
  ASSERT_TRUE(medbrin::TakeInstanceLock());
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start(QString::fromUtf8(LUDMAR_PROGRAM), {});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 1);
  medbrin::DropInstanceLock();
  qputenv("TMPDIR", old);
}

}  // namespace
