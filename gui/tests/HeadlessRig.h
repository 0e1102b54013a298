#pragma once
// What the GUI tests that run without a screen share: the toolkit started
// on an off-screen canvas with the program's own pictures drawn, and the
// canvas saved as an artefact (a PNG through ImageMagick's convert when it
// is there, else the BMP stays).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "gui/GuiEnv.h"
#include "platform/masking/AllegroApi.h"

extern char** environ;

namespace guitest {

inline void InstallHeadlessToolkit() {
  unsetenv("LANG");
  ResetInterfaceLanguage();
  MAS::Settings::gfxMode = 0;
  MAS::Settings::screenWidth = 640;
  MAS::Settings::screenHeight = 480;
  if (!MAS::IsInstalled()) {
    ASSERT_FALSE(MAS::InstallMASkinG(nullptr, 0));
  }
  DrawAttentionIcon(SharedImages().attention);
  DrawProgressPicture(SharedImages().progress);
}

// A suite over the headless toolkit: started once, and every test begins
// with an empty input queue that has not run dry.
class HeadlessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallHeadlessToolkit(); }
  void SetUp() override {
    MAS::Input::Clear();
    MAS::Input::ResetStarved();
  }
};

// A main screen that runs a test's body as its start handler, so that the
// event loop serves it (and the windows it opens) meanwhile.
class BodyScreen : public MAS::Dialog {
 public:
  void MsgStart() override {
    Dialog::MsgStart();
    if (m_body) m_body();
    Close(nullptr);
  }
  void Run(std::function<void()> body) {
    m_body = std::move(body);
    Execute();
    m_body = nullptr;
  }

 private:
  std::function<void()> m_body;
};

// Saves the bitmap as <artefacts>/gui/<name>.png.
inline void SaveCanvas(const char* name, const MAS::Bitmap& bitmap) {
  const std::filesystem::path dir = ZGUI_ARTEFACT_DIR;
  std::filesystem::create_directories(dir);
  const std::string bmp = (dir / (std::string(name) + ".bmp")).string();
  const std::string png = (dir / (std::string(name) + ".png")).string();
  ASSERT_EQ(save_bitmap(bmp.c_str(), bitmap.Raw(), nullptr), 0) << bmp;
  for (const char* convert : {"/usr/bin/convert", "/usr/local/bin/convert"}) {
    if (access(convert, X_OK) != 0) continue;
    const char* argv[] = {convert, bmp.c_str(), png.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, convert, nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) std::remove(bmp.c_str());
    }
    break;
  }
}

}  // namespace guitest
