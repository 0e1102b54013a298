#include "gui/CopyWizard.h"

#include <cstdio>
#include <list>
#include <string>

#include "engine/core/Dispatch.h"
#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/MainScreen.h"
#include "gui/PartitionActions.h"
#include "gui/PartitionHelpers.h"
#include "gui/Questions.h"
#include "gui/dialogs/HelpWindow.h"
#include "gui/dialogs/MessageBoxes.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
constexpr std::int32_t kActDiskCopy = 33;
constexpr int kCountdownMs = 11000, kTickMs = 50;

// Ids of the pages' widgets.
enum : int {
  kTitle = 30, kDescription = 31, kStart = 13, kCancel = 113, kHelp = 110, kFinish = 114, kHint = 15,
  kCountdown = 16, kPartitionRaw = 41, kDiskRaw = 40, kSkipFree = 42, kProportional = 43,
  kFinishTitle = 20, kFinishText = 21, kFinishNote = 22,
};

// The copy page: window 340 x 230 units with the wizard's header band. The
// Start/Pause button's shortcut is Ctrl-A, as its text says; the template
// gives it none so that a plain A does not start a copy.
DlgItemTemplate kCopyPage[] = {
    {DLG_SIZE, 0, 0, 0, 340, 230, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BAND, 0, 0, 30, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, kTitle, 7, 4, 326, 13, 2025, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, kDescription, 15, 18, 326, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, 0, 0, 30, 340, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 32, 7, 35, 320, 10, 1904, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 33, 7, 90, 320, 10, 1905, 0, 0, 0, {}, 0, 0, 0},
    {DLG_CHECK, kPartitionRaw, 11, 145, 150, 10, 1507, 0, 0, 0, {}, 0, 0, 0},
    {DLG_CHECK, kDiskRaw, 161, 145, 150, 10, 1509, 0, 0, 0, {}, 0, 0, 0},
    {DLG_CHECK, kSkipFree, 11, 160, 220, 10, 130, 0, 0, 0, {}, 0, 0, 0},
    {DLG_CHECK, kProportional, 11, 175, 220, 10, 1563, 0, 0, 0, {}, 0, 0, 0},
    {DLG_VALUELABEL, kCountdown, 7, 190, 326, 8, 2034, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, kHint, 7, 190, 326, 8, 2035, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, kHelp, 33, 209, 50, 14, 1126, 0, 0, KEY_H, {}, 0, 0, 0},
    {DLG_BUTTON, kStart, 174, 209, 80, 14, 312, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, kCancel, 273, 209, 50, 14, 1124, 0, 0, KEY_C, {}, 0, 0, 0},
    {DLG_SEPARATOR, 35, 0, 201, 340, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

DlgItemTemplate kFinishPage[] = {
    {DLG_SIZE, 0, 0, 0, 340, 230, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BAND, 0, 1, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_PICTURE, 0, 7, 0, 115, 200, 0, 0, 0, 0, {}, 0, 0, 0},
    // The title in the large font takes two lines when one is too narrow.
    {DLG_WRAPLABEL, kFinishTitle, 120, 7, 215, 20, 2027, 0, 0, 0, {}, 0, 0, 0},
    {DLG_WRAPLABEL, kFinishText, 120, 37, 215, 28, 2028, 0, 0, 0, {}, 0, 0, 0},
    // The operations' note, shown only when they left one.
    {DLG_WRAPLABEL, kFinishNote, 120, 75, 215, 28, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 0, 120, 170, 215, 8, 1784, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, kHelp, 33, 209, 50, 14, 1126, 0, 0, KEY_H, {}, 0, 0, 0},
    {DLG_BUTTON, kFinish, 273, 209, 50, 14, 1127, 0, 0, KEY_F, {}, 0, 0, 0},
    {DLG_SEPARATOR, 35, 0, 201, 340, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

const char* Msg(int n) { return getMessage(static_cast<std::uint32_t>(n)); }

// A disk holds data when one of its partitions is neither free space nor an
// extended partition.
bool HoldsVolumes(const CGuiDisk* d) {
  bool found = false;
  ForEachPartitionOfDisk(d, [&](const CGuiPartition* p) {
    const GuiFsKind k = GetFsKind(p);
    if (k != kGuiFree && k != kGuiExtended) found = true;
  });
  return found;
}

CGuiDisk* DiskAt(CGuiComputer* model, std::int32_t index) {
  if (!model) return nullptr;
  for (const auto& d : model->disks)
    if (d->index == index) return d.get();
  return nullptr;
}

void Text(MAS::Widget* w, const char* text) {
  if (auto* l = dynamic_cast<MAS::Label*>(w)) l->SetText(text);
}
// The pages offer Help only where a help file is installed.
void ShowHelpButtonWhenInstalled(const CDialogTemplate& page) {
  if (MAS::Widget* help = page.FindWidget(kHelp)) {
    if (HelpFileExists())
      help->Unhide();
    else
      help->Hide();
  }
}

}  // namespace

int ChooseCopyDisks(CGuiComputer* model, CGuiDisk** source, CGuiDisk** target) {
  *source = *target = nullptr;
  if (!model) return 1;
  for (const auto& d : model->disks) {
    if (IsDynamicDisk(d.get()) || IsGptDisk(d.get())) continue;
    if (HoldsVolumes(d.get())) {
      *source = d.get();
      break;
    }
  }
  if (!*source) return 1;
  for (const auto& d : model->disks) {
    if (IsDynamicDisk(d.get()) || IsGptDisk(d.get())) continue;
    if (!HoldsVolumes(d.get())) {
      *target = d.get();
      break;
    }
  }
  return *target ? 0 : 2;
}

namespace {
// The title and the labels and buttons a page shows, for the state file.
std::string ShownTexts(const CMainWizardPage& page) {
  std::string texts = page.Title();
  for (const DlgItemTemplate* it = page.dialogTemplate.Items(); it && it->kind != 0; ++it) {
    MAS::Widget* w = page.dialogTemplate.FindWidget(it->id);
    if (const auto* l = dynamic_cast<const MAS::Label*>(w)) {
      if (!l->GetText().empty()) texts += " | " + l->GetText();
    } else if (const auto* b = dynamic_cast<const MAS::Button*>(w)) {
      if (!b->GetText().empty()) texts += " | " + b->GetText();
    }
  }
  return texts;
}
}  // namespace

// ---- the copy page ---------------------------------------------------------------

CDiskCopyPage::CDiskCopyPage() {
  pageId = 10;
  nextPageId = -1;
  SetTitle(Msg(1115));
  dialogTemplate.Build(this, kCopyPage, sizeof kCopyPage);
  dialogTemplate.SetTextOverBackground(false);
  Centre();
  m_start = dynamic_cast<MAS::Button*>(dialogTemplate.FindWidget(kStart));
  m_hint = dynamic_cast<MAS::Label*>(dialogTemplate.FindWidget(kHint));
  m_description = dynamic_cast<MAS::Label*>(dialogTemplate.FindWidget(kDescription));
  m_countdown = dynamic_cast<CValueLabel*>(dialogTemplate.FindWidget(kCountdown));
  std::snprintf(m_text, sizeof m_text, Msg(1191), Msg(1115));
  Text(dialogTemplate.FindWidget(kTitle), m_text);
  SetStartText(312);
  m_startKey.Setup(KEY_A, KB_CTRL_FLAG, m_start);
  Add(m_startKey);
  if (m_hint) m_hint->Hide();
  if (m_countdown) {
    m_countdown->SetText(0, Msg(2034));
    m_countdown->SetText(1, "");
    m_countdown->SetValueX(MAS::TheSkin().GetFont(0).TextLength(Msg(2034)) + 10);
  }
  if (MAS::Widget* cancel = dialogTemplate.FindWidget(kCancel)) cancel->MakeExit();
  CMainScreen* screen = MainScreen();
  if (screen) screen->ShowStatusPanel(false);
  CEngineClient* client = EngineClient();
  m_model = client ? client->GetCurrentModel(false) : nullptr;

  CGuiDisk *source = nullptr, *target = nullptr;
  const int choice = ChooseCopyDisks(m_model, &source, &target);
  if (choice != 0) {
    m_model = nullptr;
    cannotRun = true;
    SetUiState("page", "nodisks");
    ShowMessageBox(Msg(choice == 1 ? 2030 : 2031), Msg(2032), 2, Msg(145));
    SetUiState("page", "");
    return;
  }
  for (int id : std::initializer_list<int>{kPartitionRaw, kDiskRaw, kSkipFree, kProportional})
    if (MAS::CheckBox* b = Box(id)) b->Deselect();
  m_sourceIndex = source->index;
  m_targetIndex = target->index;
  m_targetSize = target->info.chsTotal;
  m_sourceRequired = source->info.requiredSectors;
  if (m_targetSize >= m_sourceRequired) {
    m_resizeProportionally = true;
    if (MAS::CheckBox* b = Box(kProportional)) b->Select();
  }
  ApplyOptionRules();
  prepareError = PrepareDiskCopy();
  if (prepareError) {
    m_countdownArmed = false;
    std::snprintf(m_text, sizeof m_text, "%s: %s", Msg(147), getErrorDescription(prepareError));
    if (m_description) m_description->SetText(m_text);
    SetStartText(313);
    if (m_start) m_start->Disable();
  } else {
    if (screen) screen->ShowStatusPanel(true);
    ShowDescription();
  }
  ShowModel();
  m_sourceMap.Shape(dialogTemplate.ScaleX(7), dialogTemplate.ScaleY(45), dialogTemplate.ScaleX(326), 70);
  m_targetMap.Shape(dialogTemplate.ScaleX(7), dialogTemplate.ScaleY(100), dialogTemplate.ScaleX(326), 70);
  Add(m_sourceMap);
  Add(m_targetMap);
}

CDiskCopyPage::~CDiskCopyPage() {
  if (m_countdownTimer >= 0) MAS::Timer::Kill(m_countdownTimer);
  SetUiState("page", "");
  SetUiState("texts", "");
  SetUiState("countdown", "");
}

MAS::CheckBox* CDiskCopyPage::Box(int id) const {
  return dynamic_cast<MAS::CheckBox*>(dialogTemplate.FindWidget(id));
}

void CDiskCopyPage::SetStartText(int message) {
  std::snprintf(m_text, sizeof m_text, "%s (Ctrl-A)", Msg(message));
  if (m_start) m_start->SetText(m_text);
}

void CDiskCopyPage::ShowDescription() {
  std::snprintf(m_text, sizeof m_text, Msg(2026), m_sourceIndex, m_targetIndex);
  if (m_description) m_description->SetText(m_text);
}

void CDiskCopyPage::ShowModel() {
  CEngineClient* client = EngineClient();
  m_ownedModel.reset(client ? client->GetCurrentModel(true) : nullptr);
  m_model = m_ownedModel.get();
  m_sourceMap.SetComputer(m_model, m_sourceIndex);
  m_targetMap.SetComputer(m_model, m_targetIndex);
  ReportState();
  Redraw();
}

EngineError CDiskCopyPage::PrepareDiskCopy() {
  CMainScreen* screen = MainScreen();
  CEngineClient* client = EngineClient();
  if (!screen || !client) return kNotSupported;
  if (EngineError e = screen->OpenStep()) return e;
  m_stepOpen = true;
  // The step's own handles of the two disks.
  std::unique_ptr<CGuiComputer> model(client->GetCurrentModel(true));
  const CGuiDisk* source = DiskAt(model.get(), m_sourceIndex);
  const CGuiDisk* target = DiskAt(model.get(), m_targetIndex);
  EngineError e = kNotSupported;
  if (source && target) {
    DiskRecord r{};
    e = client->FillDiskHandle(source->handle, &r);
    if (e == 0) {
      r.reserved1 = 1;
      std::uint8_t* options = r.options;
      options[0] = static_cast<std::uint8_t>((options[0] & ~0xF8) | (m_resizeProportionally ? 0x80 : 0));
      options[1] = static_cast<std::uint8_t>((options[1] & ~0x82) | (m_partitionRaw ? 0x80 : 0) |
                                             (m_skipFreeSpace ? 0x02 : 0));
      options[2] = static_cast<std::uint8_t>((options[2] & ~0x40) | (m_diskRaw ? 0x40 : 0));
      if (m_resizeProportionally) r.sectorCount = m_targetSize;
      r.targetDisk = static_cast<std::uint32_t>(target->handle);
      r.sourceDisk = static_cast<std::uint32_t>(source->handle);
      e = AddOperation(Msg(127), source, nullptr, kActDiskCopy, &r, sizeof r, true);
    }
  }
  if (e) {
    client->CloseStep();
    m_stepOpen = false;
  }
  return e;
}

void CDiskCopyPage::ApplyOptionRules() {
  MAS::CheckBox *partitionRaw = Box(kPartitionRaw), *skip = Box(kSkipFree), *prop = Box(kProportional);
  auto off = [](MAS::CheckBox* b) {
    if (!b) return;
    b->Deselect();
    b->Disable();
  };
  if (m_diskRaw) {
    off(partitionRaw), off(skip), off(prop);
    m_partitionRaw = m_skipFreeSpace = m_resizeProportionally = false;
  } else if (m_partitionRaw) {
    off(skip), off(prop);
    m_skipFreeSpace = m_resizeProportionally = false;
  } else {
    for (MAS::CheckBox* b : {partitionRaw, skip, prop})
      if (b) b->Enable();
  }
  if (m_sourceRequired > m_targetSize) {
    m_resizeProportionally = false;
    off(prop);
  }
  Redraw();
}

void CDiskCopyPage::Reprepare() {
  StopCountdown();
  CMainScreen* screen = MainScreen();
  if (prepareError == 0 && m_stepOpen && screen) {
    screen->CloseStep();
    m_stepOpen = false;
  }
  prepareError = PrepareDiskCopy();
  if (prepareError) {
    std::snprintf(m_text, sizeof m_text, "%s: %s", Msg(147), getErrorDescription(prepareError));
    if (m_description) {
      m_description->SetText(m_text);
      m_description->SetFontColor(MAS::Color::red, MAS::Color::transparent);
    }
    if (m_start) m_start->Disable();
    if (m_hint) m_hint->Hide();
  } else {
    ShowDescription();
    if (m_description) m_description->SetFontColor(MAS::Color::darkblue, MAS::Color::transparent);
    if (m_start) m_start->Enable();
    if (m_hint) m_hint->Unhide();
  }
  ShowModel();
}

void CDiskCopyPage::StartCountdown() {
  if (!m_countdownArmed) return;
  m_countdownLeft = kCountdownMs;
  SetStartText(312);
  if (m_hint) m_hint->Hide();
  if (m_countdown) m_countdown->Unhide();
  m_countdownTimer = MAS::Timer::Install(this, kTickMs);
  ReportState();
  Redraw();
}

void CDiskCopyPage::StopCountdown() {
  if (m_countdownTimer < 0) return;
  SetStartText(313);
  if (m_hint) {
    m_hint->SetText(Msg(2035));
    m_hint->Unhide();
  }
  if (m_countdown) m_countdown->Hide();
  MAS::Timer::Kill(m_countdownTimer);
  m_countdownTimer = -1;
  m_startRequested = false;
  ReportState();
  Redraw();
}

void CDiskCopyPage::ReportState() const {
  char buf[64];
  SetUiState("page", "copy");
  SetUiState("texts", ShownTexts(*this));
  SetUiState("countdown", m_countdownTimer >= 0 ? "1" : "0");
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(prepareError));
  SetUiState("prepare", buf);
  std::snprintf(buf, sizeof buf, "%d>%d", m_sourceIndex, m_targetIndex);
  SetUiState("copy", buf);
  std::snprintf(buf, sizeof buf, "%d%d%d%d", m_partitionRaw, m_diskRaw, m_skipFreeSpace, m_resizeProportionally);
  SetUiState("options", buf);
  SetUiState("start", m_start && !m_start->Disabled() ? "enabled" : "disabled");
  // The four boxes: x ticked, - disabled, o free.
  std::string boxes;
  for (int id : std::initializer_list<int>{kPartitionRaw, kDiskRaw, kSkipFree, kProportional}) {
    const MAS::CheckBox* b = Box(id);
    boxes += !b ? '?' : b->Disabled() ? '-' : b->Selected() ? 'x' : 'o';
  }
  SetUiState("boxes", boxes);
  // The target's planned partitions as its map shows them: file system and
  // label of each, in disk order.
  std::string preview;
  if (const CGuiDisk* target = DiskAt(m_model, m_targetIndex))
    ForEachPartitionOfDisk(target, [&](const CGuiPartition* p) {
      const GuiFsKind k = GetFsKind(p);
      if (k == kGuiFree || k == kGuiExtended) return;
      if (!preview.empty()) preview += ',';
      preview += std::string(GetPartitionFsName(p)) + ":" + GetPartitionLabel(p, true);
    });
  SetUiState("preview", preview);
}

void CDiskCopyPage::MsgStart() {
  Window::MsgStart();
  ShowHelpButtonWhenInstalled(dialogTemplate);
  StartCountdown();
  ReportState();
}

void CDiskCopyPage::MsgTimer(int id) {
  Window::MsgTimer(id);
  if (id != m_countdownTimer || m_countdownTimer < 0) return;
  const int before = m_countdownLeft;
  m_countdownLeft -= kTickMs;
  if (before >= 51) {
    std::snprintf(m_text, sizeof m_text, "%d %s", m_countdownLeft / 1000, Msg(1942));
    if (m_countdown) m_countdown->SetText(1, m_text);
    return;
  }
  MAS::Timer::Kill(m_countdownTimer);
  m_countdownTimer = -1;
  m_startRequested = true;
  if (m_countdown) {
    m_countdown->SetText(1, "");
    m_countdown->Hide();
  }
  Close(nullptr);
}

void CDiskCopyPage::MsgInitSkin() {
  Window::MsgInitSkin();
  if (MAS::Widget* t = dialogTemplate.FindWidget(kTitle)) t->SetFont(2);
  for (int id : std::initializer_list<int>{32, 33, kDescription, kHint, kPartitionRaw, kDiskRaw, kSkipFree, kProportional, kStart})
    if (MAS::Widget* w = dialogTemplate.FindWidget(id)) w->SetFont(1);
  if (m_description)
    m_description->SetFontColor(prepareError ? MAS::Color::red : MAS::Color::darkblue, MAS::Color::transparent);
}

void CDiskCopyPage::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  if (msg >= 37 && msg <= 40) return;
  if (msg == MAS::MSG_ACTIVATE) {
    if (&obj == dialogTemplate.FindWidget(kHelp)) {
      ShowHelp(nullptr);
      MoveFocus(&obj);
    } else if (&obj == m_start) {
      if (m_countdownTimer < 0) {
        m_startRequested = true;
        Close(&obj);
      } else {
        StopCountdown();
      }
    } else if (auto* box = dynamic_cast<MAS::CheckBox*>(&obj)) {
      const bool on = box->Selected();
      bool rules = false;
      if (box == Box(kPartitionRaw)) m_partitionRaw = on, rules = true;
      if (box == Box(kDiskRaw)) m_diskRaw = on, rules = true;
      if (box == Box(kSkipFree)) m_skipFreeSpace = on;
      if (box == Box(kProportional)) m_resizeProportionally = on;
      if (rules) ApplyOptionRules();
      Reprepare();
    }
  }
  Window::HandleEvent(obj, msg, arg1, arg2);
}

int CDiskCopyPage::Run(MAS::Dialog* parent) {
  if (cannotRun) return -1;
  Popup(parent, x(), y(), m_start);
  if (m_startRequested) {
    // The copy overwrites the whole target disk: it starts only once the
    // user has confirmed it, naming that disk.
    CGuiDisk* target = DiskAt(m_model, m_targetIndex);
    std::snprintf(m_text, sizeof m_text, Msg(2026), m_sourceIndex, m_targetIndex);
    std::string question = std::string(m_text) + " " + Msg(54);
    std::string detail = GetDiskCaption(target);
    const std::string model = GetDiskModelText(target);
    if (!model.empty()) detail += " (" + model + ")";
    if (target) detail += " - " + FormatSectorSize(target->info.chsTotal.Get(), 512, 1, true);
    SetUiState("page", "confirm");
    const bool yes = ShowMessageBox(question.c_str(), detail.c_str(), 1, Msg(146), true);
    SetUiState("page", "");
    if (yes) {
      nextPageId = 70;
      return kWizardNext;
    }
    m_startRequested = false;
    m_countdownArmed = false;
    SetStartText(313);
    return 0;  // the page again, paused
  }
  if (m_countdownTimer >= 0) {
    MAS::Timer::Kill(m_countdownTimer);
    m_countdownTimer = -1;
  }
  if (m_stepOpen && prepareError == 0) {
    if (CMainScreen* screen = MainScreen()) screen->CloseStep();
    m_stepOpen = false;
  }
  return -1;
}

// ---- the finish page -------------------------------------------------------------

CWizardFinishPage::CWizardFinishPage(bool skip, EngineError error) : skipIfDone(skip), resultError(error) {
  pageId = 20;
  nextPageId = -1;
  SetTitle(Msg(1115));
  dialogTemplate.Build(this, kFinishPage, sizeof kFinishPage);
  dialogTemplate.SetTextOverBackground(false);
  Centre();
  char text[1024];
  std::snprintf(text, sizeof text, Msg(1708), Msg(1115));
  Text(dialogTemplate.FindWidget(kFinishText), text);
  std::snprintf(text, sizeof text, Msg(2127), Msg(1115));
  Text(dialogTemplate.FindWidget(kFinishTitle), text);
  if (error) {
    skipIfDone = false;
    std::snprintf(text, sizeof text, Msg(2029), getErrorDescription(error));
    Text(dialogTemplate.FindWidget(kFinishText), text);
  }
  // The operations' note (a boot loader to renew) is part of the summary:
  // the page is shown for it, once.
  MAS::Widget* note = dialogTemplate.FindWidget(kFinishNote);
  if (LiloNotePending && note) {
    LiloNotePending = false;
    skipIfDone = false;
    std::string line = Msg(771);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Text(note, line.c_str());
    hasNote = true;
  } else if (note) {
    note->Hide();
  }
  if (MAS::Widget* finish = dialogTemplate.FindWidget(kFinish)) finish->MakeExit();
}

void CWizardFinishPage::MsgStart() {
  Window::MsgStart();
  ShowHelpButtonWhenInstalled(dialogTemplate);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(resultError));
  SetUiState("result", buf);
  SetUiState("texts", ShownTexts(*this));
  SetUiState("note", hasNote ? "summary" : "");
  SetUiState("page", "finish");
}

void CWizardFinishPage::MsgInitSkin() {
  Window::MsgInitSkin();
  if (MAS::Widget* t = dialogTemplate.FindWidget(kFinishTitle)) t->SetFont(2);
  if (resultError)
    if (MAS::Widget* t = dialogTemplate.FindWidget(kFinishText)) t->SetFontColor(MAS::Color::red, MAS::Color::transparent);
}

void CWizardFinishPage::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  if (msg == MAS::MSG_ACTIVATE && &obj == dialogTemplate.FindWidget(kHelp)) {
    ShowHelp(nullptr);
    MoveFocus(&obj);
  }
  Window::HandleEvent(obj, msg, arg1, arg2);
}

int CWizardFinishPage::Run(MAS::Dialog* parent) {
  if (!skipIfDone) Popup(parent, x(), y(), dialogTemplate.FindWidget(kFinish));
  SetUiState("page", "");
  SetUiState("texts", "");
  return -1;
}

// ---- the page loop ---------------------------------------------------------------

CMainWizardPage* CreateWizardPage(int page) {
  switch (page) {
    case 10: return new CDiskCopyPage;
    case 20: return new CWizardFinishPage(false, 0);
    case 70: {
      SetUiState("page", "apply");
      EngineError result = 0;
      // The finish page is the copy's summary: the notes go there.
      NoteInSummary = true;
      const bool closedByItself = ApplyOperations(true, true, &result);
      NoteInSummary = false;
      SetUiState("page", "");
      return new CWizardFinishPage(closedByItself, result);
    }
    default: return nullptr;
  }
}

void RunMainWizard() {
  std::list<std::unique_ptr<CMainWizardPage>> pages;
  CMainWizardPage* first = CreateWizardPage(10);
  if (!first) return;
  pages.emplace_back(first);
  auto current = pages.begin();
  int top = first->y();
  int added = 0;
  MAS::Dialog* parent = GetMainDialog();
  for (;;) {
    CMainWizardPage* page = current->get();
    page->Centre();
    page->y(top);
    const int code = page->Run(parent);
    top = page->y();
    if (code == kWizardNext) {
      auto next = std::next(current);
      if (next == pages.end()) {
        CMainWizardPage* made = CreateWizardPage(page->nextPageId);
        if (!made) continue;
        pages.emplace_back(made);
        ++added;
        next = std::prev(pages.end());
      }
      current = next;
    } else if (code == kWizardEnd || code == -1) {
      pages.clear();
      return;
    } else if (code == kWizardBack) {
      if (current == pages.begin()) continue;
      auto prev = std::prev(current);
      pages.erase(current);
      current = prev;
    } else if (code == kWizardBackAll) {
      if (added == 0) continue;
      for (; added > 0 && current != pages.begin(); --added) {
        auto prev = std::prev(current);
        pages.erase(current);
        current = prev;
      }
      added = 0;
    }
  }
}
