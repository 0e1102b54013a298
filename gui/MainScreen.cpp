#include "gui/MainScreen.h"
#include "gui/dialogs/MessageWindow.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "bio/BlockDevices.h"
#include "engine/core/Dispatch.h"
#include "gui/CopyWizard.h"
#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/GuiHelpers.h"
#include "gui/PartitionActions.h"
#include "gui/PartitionHelpers.h"
#include "gui/ProgressWindow.h"
#include "gui/Questions.h"
#include "gui/Startup.h"
#include "gui/dialogs/MessageBoxes.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
CMainScreen* g_mainScreen = nullptr;
std::map<std::string, std::string> g_uiState;

// A menu text without its key hint ("&Create...\tIns" gives "&Create...").
std::string MenuText(int id) {
  std::string s = getDosMenuItemText(getDosMenuItemByID(id));
  const std::size_t tab = s.find('\t');
  if (tab != std::string::npos) s.erase(tab);
  return s;
}

constexpr std::uint8_t kNewPartitionType = 0x83;
}  // namespace

CMainScreen* MainScreen() { return g_mainScreen; }
void SetMainStatus(int state) {
  if (g_mainScreen) g_mainScreen->SetStatus(state);
}
void SetUiStates(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [key, value] : pairs)
    if (value.empty())
      g_uiState.erase(key);
    else
      g_uiState[key] = value;
  if (g_mainScreen) g_mainScreen->WriteState();
}
void SetUiState(const std::string& key, const std::string& value) { SetUiStates({{key, value}}); }

CMainScreen::CMainScreen(int argc, char** argv, std::string statePath)
    : m_argc(argc), m_argv(argv), m_statePath(std::move(statePath)) {
  g_mainScreen = this;
  for (int i = 1; i < argc; ++i)
    if (strcasecmp(argv[i], "/nowizard") == 0) m_wizard = false;
  const int sw = MAS::ScreenW(), sh = MAS::ScreenH();
  m_background.Shape(0, 0, sw, sh);
  m_background.SetColor(MAS::Color(236, 233, 216));
  Add(m_background);
  m_title.Shape(10, 8, sw - 20, 16);
  m_title.SetText(getMessage(137));
  Add(m_title);
  m_map.Shape(10, 30, sw - 20, sh - 260);
  m_map.SetSelectable(true);
  // Up to four disks one under the other.
  m_map.SetFlags(kMapRowLimit);
  Add(m_map);
  m_operations.Shape(10, sh - 222, sw - 20, 150);
  Add(m_operations);
  const std::string create = MenuText(71), remove = MenuText(72), apply = MenuText(131);
  int bx = 10;
  for (auto [button, text] : {std::pair{&m_create, &create}, {&m_delete, &remove}, {&m_apply, &apply}}) {
    button->Shape(bx, sh - 62, 110, 26);
    button->SetText(text->c_str());
    Add(*button);
    bx += 120;
  }
  m_exit.Shape(sw - 100, sh - 62, 90, 26);
  m_exit.SetText("E&xit");
  m_exit.MakeExit();
  Add(m_exit);
  m_exitKey.Setup(KEY_X, KB_ALT_FLAG, &m_exit);
  Add(m_exitKey);
  m_createKey.Setup(KEY_INSERT, 0, &m_create);
  Add(m_createKey);
  m_deleteKey.Setup(KEY_DEL, 0, &m_delete);
  Add(m_deleteKey);
  m_applyKey.Setup(KEY_A, KB_CTRL_FLAG, &m_apply);
  Add(m_applyKey);
  if (NoMouseDaemon) m_mousePollTimer = MAS::Timer::Install(this, 500);
  m_statusPanel.Setup(0, sh - 25, sw, 25, 0, 0);
  // The wizard's picture, or a plain one of the same size and colour.
  MAS::Bitmap& wizard = SharedImages().wizard;
  if (wizard.IsNull()) {
    MAS::Bitmap plain(190, 352);
    plain.Clear(MAS::Color(16, 40, 83));
    wizard = std::move(plain);
  }
  m_statusPanel.Set(0, nullptr, 0, true);
}

CMainScreen::~CMainScreen() {
  if (m_mousePollTimer >= 0) MAS::Timer::Kill(m_mousePollTimer);
  if (Contains(m_statusPanel)) Remove(m_statusPanel);
  CloseEngine();
  g_mainScreen = nullptr;
  g_uiState.clear();
}

void CMainScreen::MsgInitSkin() {
  Dialog::MsgInitSkin();
  m_background.SetColor(MAS::Color(0, 78, 152));
  m_title.SetFontColor(MAS::Color::white, MAS::Color::transparent);
}

void CMainScreen::SetStatus(int state, const char* text) {
  m_statusPanel.Set(state, text, 0, true);
  WriteState();
  MainIdle();
}

void CMainScreen::ShowStatusPanel(bool show) {
  if (show && !Contains(m_statusPanel)) Add(m_statusPanel);
  if (!show && Contains(m_statusPanel)) Remove(m_statusPanel);
  Redraw();
}

EngineError CMainScreen::OpenStep() {
  m_lastAction = -1;
  CEngineClient* client = EngineClient();
  return client ? client->OpenStep() : kNotSupported;
}

EngineError CMainScreen::CloseStep() {
  CEngineClient* client = EngineClient();
  const EngineError e = client ? client->CloseStep() : kNotSupported;
  OperationsDone();
  return e;
}

void CMainScreen::NoteOperation(const std::string& caption, int disk, int action) {
  m_lastDisk = disk;
  m_lastAction = action;
  m_operations.Append(caption);
  WriteState();
}

void CMainScreen::OperationsDone() {
  m_operations.Clear();
  if (CEngineClient* client = EngineClient()) client->ReadCurrentModel();
  RefreshMap();
}

void CMainScreen::Refresh() {
  const bool yield = MAS::Settings::yield;
  MAS::Settings::yield = false;
  MainIdle();
  MAS::Settings::yield = yield;
}

void CMainScreen::EnableOperations(bool on) {
  for (MAS::Widget* w : std::initializer_list<MAS::Widget*>{&m_create, &m_delete, &m_apply, &m_createKey, &m_deleteKey,
                                                            &m_applyKey}) {
    if (on)
      w->Enable();
    else
      w->Disable();
  }
}

void CMainScreen::SetCursor(int cursor) {
  Idle();
  SetMouseCursor(cursor);
  Idle();
}

void CMainScreen::RefreshMap() {
  CEngineClient* client = EngineClient();
  m_map.SetComputer(client ? client->GetCurrentModel(false) : nullptr);
  WriteState();
}

bool CMainScreen::MsgClose() {
  if (!m_started) return true;
  return m_state == -1 || m_state == 3;
}

void CMainScreen::MsgStart() {
  Dialog::MsgStart();
  SetMainDialog(this);
  ShowWaitOption(m_argc, m_argv);
  const StartResult started = StartEngine(false, m_argc, m_argv);
  ReportUnservedDisks();
  switch (started) {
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
  // The disks are read: the arrow again.
  MainSetCursor(4);
  // A fall-back screen mode runs without antialiasing.
  if (!MAS::Settings::antialiasing) ShowMessageBox(getMessage(1323), nullptr, 2, getMessage(145));
  if (RestartAnswered) {
    SetStatus(6);
    CloseProgressWindow(true, false);
    SetStatus(0);
    RestartAnswered = false;
  } else if (RestartDeclined) {
    // What the engine did with the declined job is in the window's log.
    CloseProgressWindow(false, false);
    SetStatus(0);
    RestartDeclined = false;
  }
  RefreshMap();
  m_map.SelectIndex(0);
  ShowStatusPanel(true);
  SetStatus(0);
  if (!m_wizard) {
    m_state = 3;
    MoveFocus(&m_map);
    SetUiState("screen", "main");
    if (m_scene) {
      m_scene(*this);
      MoveFocus(&m_map);
    }
    return;
  }
  RunMainWizard();
  m_state = 3;
  Close(nullptr);
}

void CMainScreen::ReportUnservedDisks() {
  // A listed disk that is left out moves every later disk up one number:
  // the user is told which one, so that no disk is taken for another.
  for (const bio::UnservedDisk& disk : bio::UnservedDisks()) {
    char text[1400];
    std::snprintf(text, sizeof text,
                  "The disk image %s is %s: it is left out, and the disks after it move up one number.",
                  disk.path.c_str(), disk.reason.c_str());
    SetUiState("unserved", disk.path);
    ShowErrorMessage(text);
    SetUiState("unserved", "");
  }
}

void CMainScreen::MsgTimer(int id) {
  Dialog::MsgTimer(id);
  // The console mouse daemon came after the program: its mouse from now on.
  if (id == m_mousePollTimer && EnableMouseIfDaemon()) {
    MAS::Timer::Kill(m_mousePollTimer);
    m_mousePollTimer = -1;
  }
}

void CMainScreen::MsgIdle() {
  Dialog::MsgIdle();
  const int taken = MAS::Input::KeysTaken();
  if (taken == m_keysAtLastStep) m_keysHandled = taken;
  m_keysAtLastStep = taken;
  WriteState();
}

void CMainScreen::Idle() {
  Dialog::MsgIdle();
  WriteState();
}

EngineError CMainScreen::EnsureStep() {
  CEngineClient* client = EngineClient();
  if (!client) return kNotSupported;
  if (client->currentStep != 0) return 0;
  if (EngineError e = OpenStep()) return e;
  client->ReadCurrentModel();
  RefreshMap();
  return 0;
}

void CMainScreen::QueueOnSelected(EngineError (*queue)(const CGuiPartition*)) {
  if (EngineError e = EnsureStep()) return ShowErrorBox(e, 0);
  if (queue(m_map.Selected()) == 0) {
    EngineClient()->ReadCurrentModel();
    RefreshMap();
    SetStatus(1);
  }
}

void CMainScreen::ApplySelected() {
  if (m_operations.Captions().empty()) return;
  ApplyOperations(false, false, nullptr);
}

void CMainScreen::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  // What the map tells its owner, counted for the state: the screen itself
  // acts on the map's selection alone.
  if (&obj == &m_map && msg >= kMapPartitionLeft && msg <= kMapDiskDouble) {
    const CGuiObject* o = m_map.EventObject();
    const auto* p = dynamic_cast<const CGuiPartition*>(o);
    m_mapEvent = std::to_string(++m_mapEvents) + " " + std::to_string(msg) + " " +
                 (p ? "start=" + std::to_string(p->info.firstSector.Get())
                    : "disk=" + std::to_string(o ? o->index : -1));
    WriteState();
  }
  if (msg == MAS::MSG_ACTIVATE && (&obj == &m_create || &obj == &m_delete || &obj == &m_apply)) {
    if (&obj == &m_create)
      QueueOnSelected([](const CGuiPartition* p) { return CreatePartitionIn(p, kNewPartitionType); });
    if (&obj == &m_delete) QueueOnSelected(DeletePartition);
    if (&obj == &m_apply) ApplySelected();
    // The keys go on choosing blocks of the map.
    MoveFocus(&m_map);
    return;
  }
  Dialog::HandleEvent(obj, msg, arg1, arg2);
}

std::string CMainScreen::StateText() const {
  std::string s = m_started ? "ready=1\n" : "ready=0\n";
  char line[1024];
  s += "keys=" + std::to_string(m_keysHandled) + "\n";
  if (!m_mapEvent.empty()) s += "mapevent=" + m_mapEvent + "\n";
  std::snprintf(line, sizeof line, "status=%d\nstatustext=%s\nops=%zu\n", m_statusPanel.State(),
                m_statusPanel.ShownText().c_str(), m_operations.Captions().size());
  s += line;
  for (std::size_t i = 0; i < m_operations.Captions().size(); ++i) {
    std::snprintf(line, sizeof line, "op%zu=%s\n", i + 1, m_operations.Captions()[i].c_str());
    s += line;
  }
  for (const auto& [k, v] : g_uiState) s += k + "=" + v + "\n";
  // The window on top, with the lines of a message window, so that a test
  // knows what it answers.
  if (MAS::Dialog* top = MAS::Dialog::Top(); top && top != this) {
    if (const auto* w = dynamic_cast<const MAS::Window*>(top)) s += "top=" + w->Title() + "\n";
    if (auto* m = dynamic_cast<CMessageWindow*>(top)) {
      std::string lines;
      for (int i = 0; i < m->LineCount(); ++i) lines += (i ? " " : "") + m->Line(i).GetText();
      s += "toptext=" + lines + "\n";
    }
    // A question window's text, on one line.
    if (auto* d = dynamic_cast<CMessageDialog*>(top)) {
      std::string text = d->Text();
      std::replace(text.begin(), text.end(), '\n', ' ');
      s += "toptext=" + text + "\n";
    }
  }
  // Whether the last progress window's overall bar or elapsed time ever went back.
  std::snprintf(line, sizeof line, "overallback=%d\nelapsedback=%d\n", LastProgressSetbacks().overall,
                LastProgressSetbacks().elapsed);
  s += line;
  const GuiImages& images = SharedImages();
  std::snprintf(line, sizeof line, "screensize=%dx%d\nwizardpicture=%dx%d\nproductpicture=%dx%d\n", MAS::ScreenW(),
                MAS::ScreenH(), images.wizard.IsNull() ? 0 : images.wizard.w(), images.wizard.IsNull() ? 0 : images.wizard.h(),
                images.product.IsNull() ? 0 : images.product.w(), images.product.IsNull() ? 0 : images.product.h());
  s += line;
  if (ProgressWindow && ProgressWindow->overallBar) {
    std::snprintf(line, sizeof line, "progress=1\noverall=%d\nbarvalues=%zu\nprogressdone=%d\nclosewhendone=%d\n",
                  ProgressWindow->overallBar->Position(), m_barValues.size(), ProgressWindow->finished ? 1 : 0,
                  ProgressWindow->closeWhenDone && ProgressWindow->closeWhenDone->Selected() ? 1 : 0);
    s += line;
    // The log's rows, as read from top to bottom.
    std::string log;
    for (int i = 0; i < ProgressWindow->logList->Size(); ++i)
      if (const MAS::ListItem* item = ProgressWindow->logList->GetItem(i)) log += (i ? " " : "") + std::string(item->GetText());
    s += "progresslog=" + log + "\n";
    // The times and amounts as the window shows them (an empty one is hidden).
    static const char* const kValueKeys[6] = {"elapsed", "remaining", "copied", "tocopy", "readsofar", "writesofar"};
    for (int i = 0; i < 6; ++i)
      if (const CValueLabel* v = ProgressWindow->valueLabels[i])
        s += std::string(kValueKeys[i]) + "=" + (v->IsHidden() ? "" : v->Text(1)) + "\n";
  }
  const CEngineClient* client = EngineClient();
  const CGuiComputer* c = client ? const_cast<CEngineClient*>(client)->GetCurrentModel(false) : nullptr;
  if (!c) return s;
  std::snprintf(line, sizeof line, "step=%u\nselected=%d\n", client->currentStep, m_map.SelectedIndex());
  s += line;
  if (const CGuiPartition* p = m_map.Selected()) {
    std::snprintf(line, sizeof line, "selectedkind=%d\nselectedstart=%u\n", GetFsKind(p), p->info.firstSector.Get());
    s += line;
  }
  std::snprintf(line, sizeof line, "disks=%u\n", c->DiskCount());
  s += line;
  for (const auto& d : c->disks) {
    std::snprintf(line, sizeof line, "disk %d sectors=%u caption=%s error=%u\n", d->index, d->info.chsTotal.Get(),
                  GetDiskCaption(d.get()).c_str(), d->lastError);
    s += line;
    ForEachPartitionOfDisk(d.get(), [&](const CGuiPartition* p) {
      const GuiFsKind k = GetFsKind(p);
      // The block's width and, for a pointer, its middle on the screen.
      int shownW = 0, midX = 0, midY = 0;
      for (const auto& b : m_map.Blocks())
        if (b.partition == p) {
          shownW = b.w;
          midX = m_map.x() + b.x + b.w / 2;
          midY = m_map.y() + b.y + b.h / 2;
        }
      std::snprintf(line, sizeof line,
                    "part disk=%d level=%d start=%u size=%llu type=0x%02x kind=%d fs=%s label=%s width=%d at=%d,%d\n",
                    d->index, p->level, p->info.firstSector.Get(),
                    static_cast<unsigned long long>(p->info.sectorCount64 ? p->info.sectorCount64.Get()
                                                                          : p->info.sectorCount.Get()),
                    p->info.typeId, k, GetPartitionFsName(p), GetPartitionLabel(p, true).c_str(), shownW, midX, midY);
      s += line;
    });
  }
  return s;
}

void CMainScreen::WriteState() {
  if (m_statePath.empty()) return;
  // The overall bar's positions while a progress window is open: a bar that
  // moves shows several.
  if (ProgressWindow && ProgressWindow->overallBar)
    m_barValues.insert(ProgressWindow->overallBar->Position());
  else
    m_barValues.clear();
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
