// The NTFS-convert, password, input, map-drive, transfer-error and disk
// failure dialogs answered by scripted keys and clicks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "platform/win32/Registry.h"
#include "platform/win32/Commands.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/commctls/Delimiter.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/ConvertDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FailureDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/InputDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/support/CodePages.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

template <typename T>
T* Child(QWidget* d, const char* name) {
  T* w = d->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

void Click(QWidget* d, const char* name) { Child<QAbstractButton>(d, name)->click(); }

// Types letters a key sequence cannot name, as a keyboard layout would.
void Type(QWidget* w, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
  }
}

// The library started over code-page files 437 and 866, and stopped again.
struct Started {
  CVandrelApp* app = holvanetest::App();
  testrig::TempDir dir;
  QString previous = GetAppSubDirectory(4);
  Started() {
    ::mkdir(dir.File("app").c_str(), 0700);
    ::mkdir(dir.File("NLS").c_str(), 0700);
    const testrig::RunResult r =
        testrig::RunTool({MAKECPI_PATH, dir.File("NLS"), "437=English (United States)", "866=Russian,Bulgarian"});
    EXPECT_TRUE(r.ok()) << r.err;
    SetAppFolderForTest(holvanetest::Q(dir.File("app") + "/"));
    ::setenv("ZQRV_ENGINE_FOLDER", dir.path().c_str(), 1);
    char name[] = "holvane_tests";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(HolvaneInit(1, argv, "en", 1), 0u);
  }
  ~Started() {
    HolvaneDone(true);
    FreeCodePages();
    SetAppFolderForTest(previous);
  }
};

NTFSConvertParams Params(std::uint32_t zone, std::uint16_t cp, std::uint16_t index) {
  NTFSConvertParams p{};
  p.size = sizeof p;
  p.timeZoneIndex = zone;
  p.codePage = cp;
  p.languageIndex = index;
  return p;
}

TEST(NTFSConvertDlg, ChoicesComeBackInTheRecordOnlyOnOK) {
  Started s;

  NTFSConvertParams wrong = Params(5, 866, 1);
  wrong.size = 21;
  EXPECT_EQ(ShowNTFSConvertDlg(nullptr, &wrong), 0);
  EXPECT_EQ(ShowNTFSConvertDlg(nullptr, nullptr), 0);

  // Untouched: the given zone and language come back, nothing changed.
  NTFSConvertParams p = Params(5, 866, 1);
  holvanetest::OnNextModal<QDialog>([](QDialog* d) {
    EXPECT_EQ(Child<QComboBox>(d, "FileNamesLangCombo")->currentText(), "Bulgarian (CP-866)");
    Click(d, "BtnOK");
  });
  ASSERT_EQ(ShowNTFSConvertDlg(nullptr, &p), 1);
  EXPECT_EQ(p.chosenCodePage, 866);
  EXPECT_EQ(p.chosenLanguageIndex, 1);
  EXPECT_EQ(p.chosenTimeZone, 5);
  EXPECT_EQ(p.chosenOffset, TimeZoneOffsetFromIndex(5));
  EXPECT_EQ(p.languageChanged, 0);
  EXPECT_EQ(p.timeZoneChanged, 0);
  EXPECT_EQ(p.showAgain, 1);

  // A pair no entry has: the first entry, reported as a change.
  p = Params(5, 866, 7);
  holvanetest::OnNextModal<QDialog>([](QDialog* d) {
    Child<QCheckBox>(d, "DontShowCheck")->setChecked(true);
    Child<QComboBox>(d, "TimeZoneCombo")->setCurrentIndex(2);
    Click(d, "BtnOK");
  });
  ASSERT_EQ(ShowNTFSConvertDlg(nullptr, &p), 1);
  EXPECT_EQ(p.languageChanged, 1);
  EXPECT_EQ(p.chosenCodePage, 866);
  EXPECT_EQ(p.chosenLanguageIndex, 1);  // "Bulgarian" sorts first
  EXPECT_EQ(p.timeZoneChanged, 1);
  EXPECT_EQ(p.chosenTimeZone, 2);
  EXPECT_EQ(p.showAgain, 0);

  // Cancel and Esc leave the record alone.
  for (auto script : {std::function<void(QDialog*)>([](QDialog* d) { Click(d, "BtnCancel"); }),
                      std::function<void(QDialog*)>([](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); })}) {
    p = Params(3, 437, 0);
    const NTFSConvertParams before = p;
    holvanetest::OnNextModal<QDialog>(script);
    EXPECT_EQ(ShowNTFSConvertDlg(nullptr, &p), 0);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
  }
}

TEST(PasswordDlg, MaskedAndNeverLongerThanTheArchiveKeeps) {
  Started s;
  QString password = "old";
  holvanetest::OnNextModal<QDialog>([](QDialog* d) {
    auto* edit = Child<QLineEdit>(d, "PasswordEdit");
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    QTest::keyClicks(edit, "secret-password-that-runs-on");
    EXPECT_EQ(edit->text(), "secret-passwo");  // 13 characters
    edit->clear();
    // Eight two-byte letters would make 16 bytes; the eighth is refused.
    Type(edit, QString::fromUtf8("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"));
    EXPECT_EQ(edit->text().toUtf8().size(), 14);
    Click(d, "BtnOK");
  });
  ASSERT_TRUE(AskArchivePassword(nullptr, &password));
  EXPECT_EQ(password, QString::fromUtf8("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"));
  holvanetest::OnNextModal<QDialog>([](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); });
  EXPECT_FALSE(AskArchivePassword(nullptr, &password));
  EXPECT_TRUE(password.isNull());
  EXPECT_FALSE(AskArchivePassword(nullptr, nullptr));
}

TEST(InputDlg, FolderNamesNeedAcceptableText) {
  holvanetest::App();
  QString name = "old";
  holvanetest::OnNextModal<InputDlg>([](InputDlg* d) {
    EXPECT_TRUE(d->TaskLabel()->isHidden());
    EXPECT_EQ(d->InputLabel()->text(), "Folder Name:");
    EXPECT_FALSE(d->OKButton()->isEnabled());
    QTest::keyClicks(d->Input(), "New-Folder?/*");
    EXPECT_EQ(d->Input()->text(), "New-Folder");
    EXPECT_TRUE(d->OKButton()->isEnabled());
    d->OKButton()->click();
  });
  ASSERT_TRUE(AskFolderName("New folder", QString(), QString(), QByteArray(), nullptr, &name));
  EXPECT_EQ(name, "New-Folder");
  holvanetest::OnNextModal<InputDlg>([](InputDlg* d) {
    EXPECT_FALSE(d->TaskLabel()->isHidden());
    EXPECT_EQ(d->TaskLabel()->Caption(), "Make a folder");
    QTest::keyClicks(d->Input(), "x");
    QTest::keyClick(d, Qt::Key_Escape);
  });
  EXPECT_FALSE(AskFolderName(QString(), "Make a folder", "Below the disk", "info_large.png", nullptr, &name));
  EXPECT_TRUE(name.isNull());
}

// A fake network: the first attempt fails, the second answers as told.
std::vector<NetConnectRequest> g_requests;
unsigned g_secondAnswer = 0;
unsigned FakeNet(const NetConnectRequest& r, QString* text, unsigned* code) {
  g_requests.push_back(r);
  if (g_requests.size() == 1) return 1219;
  *text = "The provider is down";
  *code = 77;
  return g_secondAnswer;
}
bool FakeAccounts(const QString& system, const QString&, QString* domain) {
  if (system.isEmpty()) return false;
  *domain = "OFFICE";
  return true;
}

TEST(MapNetDrive, FreeLettersCredentialsAndFailures) {
  holvanetest::App();
  testrig::TempDir dir;
  testrig::WriteFile(dir.File("drives"), "A: removable /tmp\nC: fixed /\nD: cdrom /tmp\n");
  ::setenv("ZWIN32_DRIVES", dir.File("drives").c_str(), 1);
  SetNetConnector(&FakeNet);
  SetAccountLookup(&FakeAccounts);

  g_requests.clear();
  g_secondAnswer = 1208;
  QString shown;
  QString letter;
  holvanetest::OnNextModal<MapNetDrive>([&shown](MapNetDrive* d) {
    QComboBox* letters = d->Letters();
    ASSERT_EQ(letters->count(), 22);
    EXPECT_EQ(letters->itemText(0), "Z:");
    EXPECT_EQ(letters->itemText(21), "E:");
    EXPECT_EQ(letters->findText("B:"), -1);
    auto* ok = Child<QPushButton>(d, "buttonOk");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_TRUE(Child<QWidget>(d, "grLogon")->isHidden());
    Child<CHDelimeter>(d, "hdDiffUser")->Expand(true);
    EXPECT_FALSE(Child<QWidget>(d, "grLogon")->isHidden());
    QTest::keyClicks(Child<QLineEdit>(d, "edPath"), "\\\\server\\share\\");
    EXPECT_TRUE(ok->isEnabled());
    Child<QLineEdit>(d, "edUserName")->setText("alice");
    Child<QLineEdit>(d, "edPassword")->setText("pw");
    holvanetest::OnNextModal<VandrelMessageBox>([&shown](VandrelMessageBox* box) {
      shown = box->MessageText();
      box->Button(0)->click();
    });
    ok->click();
    EXPECT_TRUE(d->isVisible());  // kept open with the input
    EXPECT_EQ(Child<QLineEdit>(d, "edUserName")->text(), "alice");
    Click(d, "buttonCancel");
  });
  EXPECT_FALSE(MapNetworkDrive(nullptr, &letter));
  EXPECT_TRUE(letter.isEmpty());
  EXPECT_EQ(shown, "The provider is down ( error code 77 )");
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(g_requests[0].path, "\\\\server\\share");
  EXPECT_EQ(g_requests[0].user, "OFFICE\\alice");  // qualified on the server
  EXPECT_EQ(g_requests[0].flags, 16u);
  EXPECT_EQ(g_requests[0].letter, "Z:");

  // No user: the second attempt has the default credentials; it connects.
  g_requests.clear();
  g_secondAnswer = 0;
  holvanetest::OnNextModal<MapNetDrive>([](MapNetDrive* d) {
    d->Letters()->setCurrentIndex(1);
    Child<QCheckBox>(d, "ckbPermanent")->setChecked(true);
    QTest::keyClicks(Child<QLineEdit>(d, "edPath"), "\\\\server\\music/");
    Child<QLineEdit>(d, "edPassword")->setText("pw");
    Click(d, "buttonOk");
  });
  EXPECT_TRUE(MapNetworkDrive(nullptr, &letter));
  EXPECT_EQ(letter, "Y:");
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(g_requests[1].path, "\\\\server\\music");
  EXPECT_TRUE(g_requests[1].defaultCredentials);
  EXPECT_TRUE(g_requests[1].user.isEmpty());
  EXPECT_TRUE(g_requests[1].password.isEmpty());
  EXPECT_EQ(g_requests[1].flags, 17u);

  // In Windows PE: no permanent connections, and the system may ask the user
  // over the dialog.
  testrig::WriteFile(dir.File("registry"), "");
  ::setenv("ZWIN32_REGISTRY", dir.File("registry").c_str(), 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, nullptr, 0, 0,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  g_requests.clear();
  QWidget* dialog = nullptr;
  holvanetest::OnNextModal<MapNetDrive>([&dialog](MapNetDrive* d) {
    dialog = d;
    EXPECT_FALSE(Child<QCheckBox>(d, "ckbPermanent")->isEnabled());
    QTest::keyClicks(Child<QLineEdit>(d, "edPath"), "\\\\server\\share");
    Click(d, "buttonOk");
  });
  EXPECT_TRUE(MapNetworkDrive(nullptr, &letter));
  ASSERT_EQ(g_requests.size(), 2u);
  EXPECT_EQ(g_requests[0].flags, 8u);
  EXPECT_EQ(g_requests[0].owner, nullptr);
  EXPECT_EQ(g_requests[1].owner, dialog);
  ::unsetenv("ZWIN32_REGISTRY");

  // The share is mounted over CIFS on the letter's folder by mount.cifs,
  // by full path; the password reaches it only in a mode-600 credentials
  // file that is gone afterwards. A failed mount shows mount.cifs's words
  // and exit code.
  SetNetConnector(nullptr);
  SetAccountLookup(nullptr);
  ::mkdir(dir.File("tools").c_str(), 0755);
  ::setenv("ZWIN32_TOOL_DIR", dir.File("tools").c_str(), 1);
  ::setenv("ZWIN32_NET_MOUNTS", dir.File("net").c_str(), 1);
  ::setenv("ZWIN32_COMMAND_LOG", dir.File("commands.log").c_str(), 1);
  const std::string tool = dir.File("tools/mount.cifs");
  auto fakeMount = [&](int code) {
    testrig::WriteFile(tool, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir.File("mount.args") +
                                 "'\ncase \"$4\" in credentials=*) f=${4#credentials=}; stat -c %a \"$f\" >> '" +
                                 dir.File("mount.creds") + "'; cat \"$f\" >> '" + dir.File("mount.creds") +
                                 "';; esac\necho 'mount error(13): Permission denied' >&2\nexit " +
                                 std::to_string(code) + "\n");
    ::chmod(tool.c_str(), 0755);
  };
  fakeMount(32);
  holvanetest::OnNextModal<MapNetDrive>([&shown](MapNetDrive* d) {
    d->Letters()->setCurrentIndex(d->Letters()->findText("X:"));
    QTest::keyClicks(Child<QLineEdit>(d, "edPath"), "\\\\server\\share");
    Child<CHDelimeter>(d, "hdDiffUser")->Expand(true);
    Child<QLineEdit>(d, "edUserName")->setText("LAB\\bob");
    Child<QLineEdit>(d, "edPassword")->setText("s3cret pw");
    holvanetest::OnNextModal<VandrelMessageBox>([&shown](VandrelMessageBox* box) {
      shown = box->MessageText();
      box->Button(0)->click();
    });
    Click(d, "buttonOk");
    QTest::keyClick(d, Qt::Key_Escape);
  });
  EXPECT_FALSE(MapNetworkDrive(nullptr, &letter));
  EXPECT_EQ(shown, "mount error(13): Permission denied ( error code 32 )");
  const std::string args = testrig::ReadFile(dir.File("mount.args"));
  const std::string creds = testrig::ReadFile(dir.File("mount.creds"));
  // Both attempts, the same form: source, letter folder, the file.
  EXPECT_EQ(args.find("//server/share " + dir.File("net/X") + " -o credentials="), 0u) << args;
  EXPECT_EQ(creds, "600\nusername=bob\npassword=s3cret pw\ndomain=LAB\n600\nusername=bob\npassword=s3cret pw\ndomain=LAB\n");
  const std::string file = args.substr(args.find("credentials=") + 12, args.find('\n') - args.find("credentials=") - 12);
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << file;
  EXPECT_EQ(testrig::ReadFile(dir.File("commands.log")).find("s3cret"), std::string::npos);
  EXPECT_NE(::access(dir.File("net/X").c_str(), F_OK), 0);  // no folder left for a failed mount
  fakeMount(0);
  holvanetest::OnNextModal<MapNetDrive>([](MapNetDrive* d) {
    d->Letters()->setCurrentIndex(d->Letters()->findText("X:"));
    QTest::keyClicks(Child<QLineEdit>(d, "edPath"), "//server/music");
    Click(d, "buttonOk");
  });
  EXPECT_TRUE(MapNetworkDrive(nullptr, &letter));
  EXPECT_EQ(letter, "X:");
  const auto commands = RecordedCommands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), (std::vector<std::string>{tool, "//server/music", dir.File("net/X"), "-o", "guest"}));
  for (const char* v : {"ZWIN32_TOOL_DIR", "ZWIN32_NET_MOUNTS", "ZWIN32_COMMAND_LOG"}) ::unsetenv(v);
  SetAccountLookup(nullptr);
  ::unsetenv("ZWIN32_DRIVES");
}

TEST(FailureDialogs, AnswersAreTheCodesTheOperationExpects) {
  holvanetest::App();
  const struct {
    const char* what;
    std::function<int()> run;
    const char* button;  // null: Escape
    int want;
  } cases[] = {
      {"abort", [] { return ShowTransferErrorDlg(nullptr, ""); }, "btnAbort", 1},
      {"ignore", [] { return ShowTransferErrorDlg(nullptr, "Copy"); }, "btnIgnore", 2},
      {"select", [] { return ShowTransferErrorDlg(nullptr, ""); }, "btnSelectDest", 3},
      {"transfer Esc", [] { return ShowTransferErrorDlg(nullptr, ""); }, nullptr, 0},
      {"retry", [] { return ShowDiskIOFailureDlg(nullptr, 1); }, "DoRetry", 1},
      {"ignore error", [] { return ShowDiskIOFailureDlg(nullptr, 1); }, "DoIgnore", 2},
      {"cancel", [] { return ShowDiskIOFailureDlg(nullptr, 1); }, "DoCancel", 0},
      {"disk Esc", [] { return ShowDiskIOFailureDlg(nullptr, 1); }, nullptr, 0},
  };
  for (const auto& c : cases) {
    const char* button = c.button;
    holvanetest::OnNextModal<QDialog>([button](QDialog* d) {
      if (button) Click(d, button);
      else QTest::keyClick(d, Qt::Key_Escape);
    });
    EXPECT_EQ(c.run(), c.want) << c.what;
  }
}

TEST(FailureDialogs, DiskNumberAsGivenAndAdviceInABalloon) {
  holvanetest::App();
  CDiskIOFailure d;
  d.SetDriveNumber(0);
  EXPECT_EQ(d.Caption()->Caption(), "I/O error on hard disk drive 0 has occurred. What would you like to do?");
  EXPECT_GE(d.Caption()->minimumWidth(), d.Caption()->ComputedSize(380).width());
  d.show();
  CAssistantQueue* queue = CAssistantQueue::Instance();
  for (int i = 0; i < 2; ++i) {
    emit d.DetailsPane()->SubCaptionBrowser()->anchorClicked(QUrl("tools"));
    EXPECT_TRUE(queue->IsShowing()) << i;
    EXPECT_TRUE(d.isVisible());
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "assistant_window" && w->isVisible()) static_cast<CAssistant*>(w)->CloseAssistant();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_FALSE(queue->IsShowing());
}

}  // namespace
