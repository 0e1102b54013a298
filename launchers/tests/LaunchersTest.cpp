// The launchers: menus from fixture INI files (offscreen screenshots, one
// look under Xvfb), the programs they name started by full path (marker
// files), the licence window and the factory launcher's sequence.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launchers/menu/Launcher.h"
#include "launchers/pellow/Pellow.h"
#include "launchers/tesslo/Tesslo.h"
#include "launchers/vcl/Vcl.h"
#include "platform/win32/ShellRecord.h"

namespace {
namespace fs = std::filesystem;

QApplication* App() {
  static int argc = 1;
  static char name[] = "launchers_tests";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
  return qApp;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LaunchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    dir = fs::temp_directory_path() / ("launchers-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("ZWIN32_REGISTRY", (dir / "registry").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("USER", ("t" + std::to_string(::getpid())).c_str(), 1);
    messages.clear();
    vcl::SetMessageSink([this](const QString& t, const QString& c) { messages << c + ": " + t; });
    ClearRecordedShellCalls();
  }
  void TearDown() override {
    vcl::SetMessageSink(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A program that appends its name and arguments to the marker file.
  std::string Program(const std::string& name, int code = 0) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << "\" \"$@\" >> '" << (dir / "marker").string() << "'\nexit "
                     << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // The menu argument: relative to the program's folder, as the launcher takes it.
  QString MenuArgument(const fs::path& ini) {
    return QDir(vcl::ProgramFolder()).relativeFilePath(QString::fromStdString(ini.string()));
  }
  void Screenshot(QWidget* w, const std::string& name) {
    fs::create_directories(LAUNCHERS_ARTEFACT_DIR);
    ASSERT_TRUE(w->grab().save(QString::fromStdString(std::string(LAUNCHERS_ARTEFACT_DIR) + "/" + name + ".png")));
  }
  fs::path dir;
  QStringList messages;
};

std::string MenuIni(const std::string& tool, const std::string& tools) {
  return "[apps]\nCaption_Text=Zynk Menu\nProductName=Recovery medium\nMultiInstans=true\n"
         "[Menu_0]\nName_0=Disk--Copy\nHint_0=Copies a disk\nExecute_0=" + tool +
         "\nAfter_execute_0=Wait\nParams_0=--all\n"
         "Name_2=Tools\nSubItems_2=Tools\n"
         "Name_3=About\nExecute_3=ABOUT\n"
         "[Tools]\nName_0=One\nHint_0=First tool\nExecute_0=" + tools +
         "\nName_1=Two\nName_2=Three\nName_3=Four\nName_4=Five\n";
}

TEST_F(LaunchersTest, MenuShowsEntriesAndSubEntriesAndStartsTheirPrograms) {
  App();
  const std::string tool = Program("copy.sh"), sub = Program("one.sh");
  std::ofstream(dir / "menu.ini") << MenuIni(tool, sub);
  launcher::TfMain w(MenuArgument(dir / "menu.ini"));
  ASSERT_FALSE(w.StartRefused());
  w.show();
  auto* b1 = w.findChild<QPushButton*>("b1");
  auto* b2 = w.findChild<QPushButton*>("b2");
  auto* b3 = w.findChild<QPushButton*>("b3");
  auto* b4 = w.findChild<QPushButton*>("b4");
  ASSERT_TRUE(b1 && b2 && b3 && b4);
  // Name_0 and Name_2 without Name_1: b1 and b2, then About on b3.
  EXPECT_EQ(b1->text(), "Disk\nCopy");
  EXPECT_EQ(b2->text(), "Tools");
  EXPECT_EQ(b3->text(), "About");
  EXPECT_FALSE(b4->isVisible());
  // Outside Windows PE: no countdown, no restart or power-off.
  EXPECT_FALSE(w.findChild<QPushButton*>("bReboot")->isVisible());
  // The first entry runs by itself 100 ms after start, and waits for its program.
  for (int i = 0; i < 100 && !fs::exists(dir / "marker"); ++i) QTest::qWait(20);
  EXPECT_EQ(Slurp(dir / "marker"), "copy.sh --all\n");
  EXPECT_EQ(w.findChild<QLabel*>("lButtonName")->text(), "DiskCopy");
  Screenshot(&w, "launcher-menu");
  // Tools: four rows of five.
  b2->click();
  EXPECT_EQ(w.findChild<QPushButton*>("rowButton0")->text(), "One");
  EXPECT_EQ(w.findChild<QLabel*>("rowHint0")->text(), "First tool");
  EXPECT_EQ(w.findChild<QPushButton*>("rowButton3")->text(), "Four");
  EXPECT_EQ(w.findChild<QWidget*>("JvPanel1")->height(), 4 * 66);
  Screenshot(&w, "launcher-tools");
  w.findChild<QPushButton*>("rowButton0")->click();
  EXPECT_EQ(Slurp(dir / "marker"), "copy.sh --all\none.sh\n");
  EXPECT_TRUE(w.isVisible());
}

TEST_F(LaunchersTest, MissingMenuFileIsReportedTwiceAndShowsNoEntries) {
  App();
  launcher::TfMain w(MenuArgument(dir / "none.ini"));
  ASSERT_EQ(messages.size(), 2);
  EXPECT_TRUE(messages[0].startsWith("Critical Error: INI file not found: "));
  EXPECT_TRUE(w.Entries().isEmpty());
}

TEST_F(LaunchersTest, CommandPathsAndSpecialCommands) {
  EXPECT_EQ(vcl::ResolveCommand("..\\tools\\x.exe", "/d/menu/"), "/d/tools/x.exe");
  EXPECT_EQ(vcl::ResolveCommand(".\\..\\tools\\x.exe", "/d/menu/"), "/d/tools/x.exe");
  EXPECT_EQ(vcl::ResolveCommand(".\\x.exe", "/d/menu/"), "/d/menu/x.exe");
  ::setenv("ZTOOLS", "/opt/t", 1);
  EXPECT_EQ(vcl::ResolveCommand(" %ZTOOLS%\\y.exe ", "/d/menu/"), "/opt/t/y.exe");
  EXPECT_EQ(vcl::ExpandEnvironment("%NO_SUCH_VARIABLE_Z%"), "%NO_SUCH_VARIABLE_Z%");
  App();
  std::ofstream(dir / "menu.ini") << "[apps]\nMultiInstans=true\n[Menu_0]\nName_0=Restart\nExecute_0=REBOOT\n";
  launcher::TfMain w(MenuArgument(dir / "menu.ini"));
  w.show();
  w.RunEntryCommand("reboot", "Hide", "");
  // Linux refuses the restart: recorded, the window stays.
  EXPECT_EQ(RecordedShellCalls(), (std::vector<std::string>{"ExitWindowsEx 2"}));
  EXPECT_TRUE(w.isVisible());
}

TEST_F(LaunchersTest, AboutLinksOnlyForAddressesAndWebNames) {
  EXPECT_EQ(launcher::TfAbout::LinkOf("help@example.com"), "mailto:help@example.com");
  EXPECT_EQ(launcher::TfAbout::LinkOf("www.example.com"), "http://www.example.com");
  EXPECT_EQ(launcher::TfAbout::LinkOf("https://example.com/x"), "https://example.com/x");
  // A telephone number, or a program path, is not handed to the shell.
  EXPECT_EQ(launcher::TfAbout::LinkOf("+1 555 0100"), "");
  EXPECT_EQ(launcher::TfAbout::LinkOf("/bin/sh"), "");
  EXPECT_EQ(vcl::RtfToText("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Hello \\b world\\b0\\par Line 2\\'e9}"),
            QString::fromUtf8("Hello world\nLine 2\xC3\xA9"));
}

TEST_F(LaunchersTest, TessloRunsTheSetupProgramOnlyAfterAcceptance) {
  App();
  fs::create_directories(dir / "setup");
  Program("setup/main.sh");
  std::ofstream(dir / "licence.txt") << "Terms of use";
  std::ofstream(dir / "tesslo.ini") << "[apps]\nProgramm_Execute=" << dir.string() << "/setup/main.sh\nLicenseFile="
                                    << dir.string() << "/licence.txt\nlTop=Read this\nCaption =Licence\n";
  tesslo::TForm1 w(MenuArgument(dir / "tesslo.ini"));
  w.show();
  auto* ok = w.findChild<QPushButton*>("bOk");
  auto* accept = w.findChild<QCheckBox*>("cbAccept");
  EXPECT_EQ(w.findChild<QPlainTextEdit*>("TntMemo1")->toPlainText(), "Terms of use");
  EXPECT_EQ(w.windowTitle(), "Licence");
  EXPECT_EQ(ok->text(), "&Accept");
  EXPECT_EQ(accept->text(), "");
  EXPECT_FALSE(ok->isEnabled());
  accept->setChecked(true);
  EXPECT_TRUE(ok->isEnabled());
  accept->setChecked(false);
  EXPECT_FALSE(ok->isEnabled());
  accept->setChecked(true);
  Screenshot(&w, "tesslo");
  ok->click();
  EXPECT_EQ(Slurp(dir / "marker"), "setup/main.sh\n");
  EXPECT_FALSE(w.isVisible());
}

TEST_F(LaunchersTest, TessloDeclineAsksForARestartThatLinuxRefuses) {
  App();
  std::ofstream(dir / "tesslo.ini") << "[apps]\nProgramm_Execute=" << dir.string() << "/none.sh --x\n";
  tesslo::TForm1 w(MenuArgument(dir / "tesslo.ini"));
  w.show();
  EXPECT_EQ(w.ProgramToRun(), "");
  w.findChild<QPushButton*>("bCancel")->click();
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(RecordedShellCalls(), (std::vector<std::string>{"ExitWindowsEx 2"}));
}

// The programs as installed: each beside its own INI file.
fs::path Install(const fs::path& dir, const char* program, const std::string& name) {
  const fs::path p = dir / name;
  fs::copy_file(program, p);
  return p;
}

TEST_F(LaunchersTest, PellowRunsItsListInOrderHiddenAndEnds) {
  const fs::path pellow = Install(dir, PELLOW_PROGRAM, "pellow");
  Program("a.sh");
  Program("b.sh");
  std::ofstream(dir / "pellow.ini") << "[apps]\nTitle=Factory\n[Menu_0]\nName_0=First\nExecute_0=.\\a.sh\n"
                                       "Name_1=Missing\nExecute_1=.\\missing.sh\nName_2=Stop\nExecute_2=EXIT\n"
                                       "Name_3=Second\nExecute_3=.\\b.sh\n";
  EXPECT_EQ(RunProgram({pellow.string()}, {{"QT_QPA_PLATFORM", "offscreen"}, {"ASAN_OPTIONS", "detect_leaks=0"}}), 0);
  EXPECT_EQ(Slurp(dir / "marker"), "a.sh\nb.sh\n");
}

TEST_F(LaunchersTest, PellowWithoutIniRunsNothing) {
  App();
  pellow::TfMain w;
  EXPECT_FALSE(w.Ready());
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].startsWith("Critical Error: INI file not found: "));
  EXPECT_TRUE(messages[0].endsWith("launchers_tests.ini"));
}

TEST_F(LaunchersTest, LauncherFromTheCommandLineRunsItsDefaultCommandAndEnds) {
  const fs::path launcher = Install(dir, LAUNCHER_PROGRAM, "launcher");
  Program("start.sh");
  std::ofstream(dir / "custom.ini") << "[apps]\nDef_Timer=0\nDef_Execute=.\\start.sh\nDef_After_execute=Exit\n"
                                       "Def_Params=now\n[Menu_0]\nName_0=Nothing\n";
  EXPECT_EQ(RunProgram({launcher.string(), "custom.ini"},
                       {{"QT_QPA_PLATFORM", "offscreen"}, {"ASAN_OPTIONS", "detect_leaks=0"}}),
            0);
  // Started through the shell, not waited for: the marker comes soon after.
  for (int i = 0; i < 200 && !fs::exists(dir / "marker"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Slurp(dir / "marker"), "start.sh now\n");
}

TEST_F(LaunchersTest, ASecondCopyEndsAtOnceWhileTheFirstRuns) {
  const fs::path launcher = Install(dir, LAUNCHER_PROGRAM, "launcher");
  std::ofstream(dir / "launcher.ini") << "[apps]\nAppName=Menu\n[Menu_0]\nName_0=Nothing\n";
  const std::string user = "one" + std::to_string(::getpid());
  const std::map<std::string, std::string> env{
      {"QT_QPA_PLATFORM", "offscreen"}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"USER", user}, {"TMPDIR", dir.string()}};
  const pid_t first = ::fork();
  if (first == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(launcher.c_str(), "launcher", nullptr);
    ::_exit(127);
  }
  // The first copy is running once its instance socket exists.
  const fs::path socket = dir / ("zynk-VandrelBeautifulLauncher-" + user);
  for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_EQ(RunProgram({launcher.string()}, env), 0);
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
  ::kill(first, SIGTERM);
  ::waitpid(first, nullptr, 0);
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
