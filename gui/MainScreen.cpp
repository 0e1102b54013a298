#include "gui/MainScreen.h"

#include <cstdio>

#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/PartitionHelpers.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
CMainScreen* g_mainScreen = nullptr;
}

CMainScreen* MainScreen() { return g_mainScreen; }
void SetMainStatus(int state) {
  if (g_mainScreen) g_mainScreen->SetStatus(state);
}

CMainScreen::CMainScreen(int argc, char** argv, std::string statePath)
    : m_argc(argc), m_argv(argv), m_statePath(std::move(statePath)) {
  g_mainScreen = this;
  const int sw = MAS::ScreenW(), sh = MAS::ScreenH();
  m_background.Shape(0, 0, sw, sh);
  m_background.SetColor(MAS::Color(236, 233, 216));
  Add(m_background);
  m_title.Shape(10, 8, sw - 20, 16);
  m_title.SetText(getMessage(137));
  Add(m_title);
  m_map.Shape(10, 30, sw - 20, sh - 80);
  Add(m_map);
  m_statusLine.Shape(10, sh - 22, sw - 120, 16);
  Add(m_statusLine);
  m_exit.Shape(sw - 100, sh - 30, 90, 24);
  m_exit.SetText("E&xit");
  m_exit.MakeExit();
  Add(m_exit);
  m_exitKey.Setup(KEY_X, KB_ALT_FLAG, &m_exit);
  Add(m_exitKey);
}

CMainScreen::~CMainScreen() {
  CloseEngine();
  g_mainScreen = nullptr;
}

void CMainScreen::SetStatus(int state) {
  m_status = state;
  MainIdle();
}

void CMainScreen::MsgStart() {
  Dialog::MsgStart();
  SetMainDialog(this);
  switch (StartEngine(false, m_argc, m_argv)) {
    case StartResult::kReady:
      m_started = true;
      break;
    case StartResult::kResumed:
      m_resumed = true;
      Close(nullptr);
      return;
    case StartResult::kFailed:
      Close(nullptr);
      return;
  }
  CGuiComputer* model = EngineClient()->GetCurrentModel(false);
  m_map.SetComputer(model);
  char text[128];
  std::snprintf(text, sizeof text, "%u", model ? model->DiskCount() : 0u);
  m_statusLine.SetText(text);
}

void CMainScreen::MsgIdle() {
  Dialog::MsgIdle();
  WriteState();
}

std::string CMainScreen::StateText() const {
  std::string s = m_started ? "ready=1\n" : "ready=0\n";
  const CGuiComputer* c = EngineClient() ? EngineClient()->GetCurrentModel(false) : nullptr;
  if (!c) return s;
  char line[1024];
  std::snprintf(line, sizeof line, "disks=%u\n", c->DiskCount());
  s += line;
  for (const auto& d : c->disks) {
    std::snprintf(line, sizeof line, "disk %d sectors=%u caption=%s error=%u\n", d->index,
                  d->info.chsTotal.Get(), GetDiskCaption(d.get()).c_str(), d->lastError);
    s += line;
    ForEachPartitionOfDisk(d.get(), [&](const CGuiPartition* p) {
      const GuiFsKind k = GetFsKind(p);
      int shownW = 0;
      for (const auto& b : m_map.Blocks())
        if (b.partition == p) shownW = b.w;
      std::snprintf(line, sizeof line,
                    "part disk=%d level=%d start=%u size=%llu type=0x%02x kind=%d fs=%s label=%s width=%d\n",
                    d->index, p->level, p->info.firstSector.Get(),
                    static_cast<unsigned long long>(p->info.sectorCount64 ? p->info.sectorCount64.Get()
                                                                          : p->info.sectorCount.Get()),
                    p->info.typeId, k, GetPartitionFsName(p), GetPartitionLabel(p, true).c_str(), shownW);
      s += line;
    });
  }
  return s;
}

void CMainScreen::WriteState() {
  if (m_statePath.empty()) return;
  const std::string s = StateText();
  if (s == m_lastState) return;
  m_lastState = s;
  const std::string tmp = m_statePath + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(s.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), m_statePath.c_str());
  }
}
