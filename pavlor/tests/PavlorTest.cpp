// The driver loader: the drvload.exe argument vector for files and folders,
// the texts of its results and the program's exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QStringList>
#include <filesystem>
#include <fstream>

#include "pavlor/Pavlor.h"
#include "platform/win32/Commands.h"
#include "platform/win32/Registry.h"

namespace {
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

class PavlorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    dir = fs::temp_directory_path() / ("pavlor-" + std::to_string(::getpid()));
    fs::create_directories(dir / "system32");
    fs::create_directories(dir / "Drivers");
    ::setenv("ZWIN32_SYSTEM_DIR", (dir / "system32").c_str(), 1);
    ::setenv("ZWIN32_REGISTRY", (dir / "registry").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    for (const char* f : {"b.INF", "A.inf", "notes.txt"}) std::ofstream(dir / "Drivers" / f) << "x";
    ClearRecordedCommands();
  }
  void TearDown() override {
    pavlor::SetUi({});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void WindowsPe() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void FakeDrvload(int code) {
    const fs::path p = dir / "system32" / "drvload.exe";
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << (dir / "loaded").string() << "'; done\nexit "
                     << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  int Run(QStringList answers, QStringList* questions, bool* askedNotPe = nullptr) {
    pavlor::Ui ui;
    ui.chooseFile = [answers](const QString&) mutable { return answers.isEmpty() ? QString() : answers.takeFirst(); };
    ui.askMore = [questions](const QString& t, bool) {
      questions->append(t);
      return true;
    };
    ui.notPe = [askedNotPe](const QString&) {
      if (askedNotPe) *askedNotPe = true;
    };
    pavlor::SetUi(ui);
    std::string a0 = "pavlor";
    char* argv[] = {a0.data(), nullptr};
    return pavlor::PavlorMain(1, argv);
  }
  QString D() const { return QString::fromStdString((dir / "Drivers").string() + "/"); }
  std::string Drvload() const { return (dir / "system32" / "drvload.exe").string(); }
  fs::path dir;
};

TEST_F(PavlorTest, ParametersForAFolderAndForAFile) {
  EXPECT_EQ(pavlor::DrvloadParameters(D() + "*.inf"), " \"" + D() + "A.inf\" \"" + D() + "b.INF\"");
  EXPECT_EQ(pavlor::DrvloadParameters(D() + "net"), "\"" + D() + "net.inf\"");
  EXPECT_EQ(pavlor::DrvloadParameters(D() + "net.INF"), "\"" + D() + "net.INF\"");
}

TEST_F(PavlorTest, OutsideWindowsPeOneMessageAndExitOne) {
  QStringList questions;
  bool notPe = false;
  EXPECT_EQ(Run({D() + "A.inf"}, &questions, &notPe), 1);
  EXPECT_TRUE(notPe);
  EXPECT_TRUE(questions.isEmpty());
  EXPECT_TRUE(RecordedCommands().empty());
}

TEST_F(PavlorTest, CancellingTheFirstDialogEndsWithOne) {
  WindowsPe();
  QStringList questions;
  EXPECT_EQ(Run({}, &questions), 1);
  EXPECT_TRUE(RecordedCommands().empty());
}

TEST_F(PavlorTest, AFolderLoadsEveryInfFileByFullPathThenExitZero) {
  WindowsPe();
  FakeDrvload(0);
  QStringList questions;
  EXPECT_EQ(Run({D() + "*.inf"}, &questions), 0);
  const std::string d = D().toStdString();
  EXPECT_EQ(RecordedCommands(), (std::vector<Argv>{{Drvload(), d + "A.inf", d + "b.INF"}}));
  std::ifstream in(dir / "loaded");
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ(a, d + "A.inf");
  EXPECT_EQ(b, d + "b.INF");
  ASSERT_EQ(questions.size(), 1);
  EXPECT_EQ(questions[0], "Driver  \"" + D() + "A.inf\" \"" + D() + "b.INF\" has been loaded successfully. "
                          "Would you like to load another driver(s)?");
}

TEST_F(PavlorTest, MissingDrvloadAndAFailingLoad) {
  WindowsPe();
  QStringList questions;
  EXPECT_EQ(Run({D() + "net", D() + "A.inf"}, &questions), 1);
  ASSERT_EQ(questions.size(), 2);
  EXPECT_TRUE(questions[0].startsWith("Driver load has failed with error : ")) << questions[0].toStdString();
  EXPECT_TRUE(questions[0].endsWith("(drvload.exe). Would you like to load another driver(s)?"))
      << questions[0].toStdString();
  EXPECT_EQ(RecordedCommands()[0], (Argv{Drvload(), D().toStdString() + "net.inf"}));
  // drvload.exe there but failing with 2: the system's text and the parameters.
  pavlor::RunResult r;
  r.error = 2;
  r.subject = "\"x.inf\"";
  EXPECT_TRUE(pavlor::ErrorText(r).endsWith("(\"x.inf\")"));
  EXPECT_EQ(pavlor::ErrorText(r).indexOf('.'), pavlor::ErrorText(r).indexOf(".inf"));
}

TEST_F(PavlorTest, ANonZeroExitCodeFails) {
  WindowsPe();
  FakeDrvload(5);
  QStringList questions;
  EXPECT_EQ(Run({D() + "A.inf"}, &questions), 1);
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions[0].startsWith("Driver load has failed with error : ")) << questions[0].toStdString();
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
