#include "gui/GuiHelpers.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/PartitionHelpers.h"
#include "gui/dialogs/CustomWidgets.h"
#include "gui/dialogs/InputDialogs.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

std::string FormatByteCount(std::uint64_t count) {
  char buf[64];
  if (count < 1000) {
    std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(count), getMessage(1309));
    return buf;
  }
  const std::uint64_t groups[4] = {count / 1000000000ull, count / 1000000 % 1000, count / 1000 % 1000, count % 1000};
  std::string s;
  for (std::uint64_t g : groups) {
    if (s.empty() && g == 0) continue;
    std::snprintf(buf, sizeof buf, s.empty() ? "%llu" : ".%03llu", static_cast<unsigned long long>(g));
    s += buf;
  }
  return s + " " + getMessage(1309);
}

CGuiPartition* FindModelPartition(int diskIndex, int n, bool flat, bool topLevel) {
  CEngineClient* client = EngineClient();
  CGuiComputer* model = client ? client->GetCurrentModel(false) : nullptr;
  if (!model || diskIndex < 0 || n < 0) return nullptr;
  int i = 0;
  CGuiDisk* disk = nullptr;
  for (const auto& d : model->disks)
    if (i++ == diskIndex) disk = d.get();
  if (!disk) return nullptr;
  int k = 0;
  for (const auto& p : disk->partitions) {
    if (flat || topLevel) {
      if (k++ == n) return p.get();
    }
    for (const auto& c : p->children)
      if (flat || !topLevel) {
        if (k++ == n) return c.get();
      }
  }
  return nullptr;
}

void SetTextFormat(bool forceUtf8) {
  const int language = GetInterfaceLanguage();
  if (forceUtf8 || language == 7 || language == 8) {
    set_uformat(U_UTF8);
    return;
  }
  // The 8-bit code pages are converted by the toolkit's own tables; Allegro
  // is told only that texts are single bytes.
  set_uformat(U_ASCII_CP);
}

std::string WaitOptionPath(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i] || strncasecmp(argv[i], "/wait", 5) != 0) continue;
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) continue;
    std::string p = eq + 1;
    if (p.size() > 1 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    path = p;
  }
  return path;
}

void ShowWaitOption(int argc, char** argv) {
  const std::string path = WaitOptionPath(argc, argv);
  if (path.empty()) return;
  CServiceWaitWindow wait(path.c_str(), true);
  if (wait.IsDone()) return;
  MAS::Dialog* main = GetMainDialog();
  const int sw = MAS::ScreenW(), sh = MAS::ScreenH();
  const char* picture = nullptr;
  if (sw == 640 && sh == 480) picture = "/usr/share/bootsplash/themes/Kt0/images/bootsplash-640x480.jpg";
  if (sw == 800 && sh == 600) picture = "/usr/share/bootsplash/themes/Kt0/images/bootsplash-800x600.jpg";
  if (sw == 1024 && sh == 768) picture = "/usr/share/bootsplash/themes/Kt0/images/bootsplash-1024x768.jpg";
  CSplashWindow splash;
  const bool withSplash = picture && main;
  if (withSplash) {
    splash.Shape(0, 0, sw, sh);
    splash.Picture().SetPicture(picture);
    main->Add(splash);
  }
  wait.Run(main);
  if (withSplash) main->Remove(splash);
}
