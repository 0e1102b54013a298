#include "gui/recovery/RecoveryProgram.h"

#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/StubAct.h"
#include "gui/GuiEnv.h"
#include "gui/GuiHelpers.h"
#include "gui/MainScreen.h"
#include "gui/PartitionActions.h"
#include "gui/Startup.h"
#include "gui/regional/CodePage.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/ConfigFolder.h"
#include "vossel/vossel.h"

namespace {
const std::string kConfigFolder = vossel::ConfigFolder(ProgramFolder());

// chdir for callers that may go on where they are when it fails.
bool ChangeFolder(const char* path) { return ::chdir(path) == 0; }
}  // namespace

int RunRecoveryProgram(int argc, char** argv, MainScreenScene scene) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s\n", getMessage(288));
    return 1;
  }
  std::string statePath;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--state") == 0) statePath = argv[i + 1];
  char startFolder[1024];
  if (!::getcwd(startFolder, sizeof startFolder)) std::strcpy(startFolder, "/");
  // The toolkit's settings, the translations and the pictures are found in
  // the program's configuration folder.
  const bool inConfig = ChangeFolder(kConfigFolder.c_str());
  std::setlocale(LC_ALL, "");
  SetTextFormat(true);
  const int language = SelectLanguage(argc, argv, GetInterfaceLanguage(), LoadTranslator) ? 0 : GetInterfaceLanguage();
  const char* engineDir = std::getenv("ZGUI_ENGINE_DIR");
  // The engine takes its folder from a path two levels below it.
  const std::string module = std::string(engineDir && *engineDir ? engineDir : ProgramFolder()) + "/./.";
  stubAct(0, 528, const_cast<char*>(module.c_str()), 0);

  if (MAS::Error e = StartGui(language, inConfig ? "cfg1.cfg" : nullptr)) {
    if (e.kind() == MAS::Error::GFX_MODE) {
      set_gfx_mode(GFX_TEXT, 80, 25, 0, 0);
      allegro_message("%s\n", getMessage(1322));
    } else {
      e.Report();
    }
    ChangeFolder(startFolder);
    return 2;
  }
  set_window_title("recoverygui");
  WarmUpFonts();
  RegisterJpegLoader();
  CheckMouseDaemon();
  LoadGuiImages();
  const char* root = std::getenv("ZGUI_ROOT");
  int code = 1;
  if (ChangeFolder(root && *root ? root : "/")) {
    CMainScreen screen(argc, argv, statePath);
    screen.SetScene(std::move(scene));
    SetMainDialog(&screen);
    screen.Execute();
    // A copy or any other operation that failed is not a success of the
    // program, whatever the user did afterwards.
    code = (screen.Started() || screen.Resumed()) && FirstApplyError() == 0 ? 0 : 1;
    SetMainDialog(nullptr);
  }
  ReleaseCodePages();
  // The toolkit stops the same way from any folder.
  ChangeFolder(kConfigFolder.c_str());
  MAS::ExitMASkinG();
  UnLoadTranslator();
  if (!ChangeFolder(startFolder)) code = 1;
  return code;
}
