#include "gui/ProgressWindow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/Packed.h"
#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/MainScreen.h"
#include "gui/dialogs/MessageWindow.h"
#include "gui/dialogs/PleaseWait.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

CProgressWindow* ProgressWindow = nullptr;

namespace {
EngineCancelFunc g_cancelQuery = nullptr;
ProgressSetbacks g_setbacks;
std::int64_t g_startTime = 0, g_endTime = 0;

DlgItemTemplate ProgressItems[] = {
    {DLG_SIZE, -1, 0, 0, 351, 235, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 1, 119, 4, 228, 8, 243, 0, 0, 0, {}, 0, 0, 0},
    {DLG_PERCENTBAR, 50, 119, 14, 228, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 2, 119, 30, 228, 8, 196, 0, 0, 0, {}, 0, 0, 0},
    {DLG_PERCENTBAR, 51, 119, 40, 228, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_VALUELABEL, 60, 121, 57, 100, 8, 1326, 0, 0, 0, {}, 0, 0, 0},
    {DLG_VALUELABEL, 61, 221, 57, 142, 8, 1327, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, 101, 119, 68, 228, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_VALUELABEL, 62, 121, 73, 90, 8, 1328, 0, 0, 0, {}, 0, 0, 0},
    {DLG_VALUELABEL, 63, 121, 85, 90, 8, 1329, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, 102, 119, 97, 228, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 4, 4, 4, 110, 8, 1619, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LIST, 20, 4, 14, 110, 112, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LIST, 21, 4, 130, 343, 80, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 3, 119, 102, 228, 8, 200, 0, 0, 0, {}, 0, 0, 0},
    {DLG_PERCENTBAR, 52, 119, 112, 228, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_VALUELABEL, 64, 211, 73, 140, 8, 1375, 0, 0, 0, {}, 0, 0, 0},
    {DLG_VALUELABEL, 65, 211, 85, 140, 8, 1376, 0, 0, 0, {}, 0, 0, 0},
    {DLG_CHECK, 40, 4, 216, 343, 8, 2033, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 30, 150, 216, 50, 14, 94, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

template <class T>
T* As(MAS::Widget* w) {
  return static_cast<T*>(w);
}

// A caption without the blanks that padded it out for another font.
std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  s.erase(s.find_last_not_of(' ') == std::string::npos ? 0 : s.find_last_not_of(' ') + 1);
  return s;
}

// Sectors to a value and its unit: GB once the MB value would pass 1023.
double ScaleAmount(std::uint32_t sectors, const char** unit) {
  if ((static_cast<std::uint64_t>(sectors) + 1024) / 2048 > 1023) {
    *unit = getMessage(843);
    return static_cast<double>(sectors / 1024) / 2048.0;
  }
  *unit = getMessage(842);
  return static_cast<double>(sectors) / 2048.0;
}
}  // namespace

std::string FormatProgressSize(std::uint32_t amount, std::uint32_t speed, bool withSpeed) {
  if (amount == 0 && speed == 0) return "";
  const char* unit = "";
  const double value = ScaleAmount(amount, &unit);
  char text[128];
  if (withSpeed) {
    const char* speedUnit = "";
    const double speedValue = ScaleAmount(speed, &speedUnit);
    std::snprintf(text, sizeof text, "%.1f %s (%.1f %s/s)", value, unit, speedValue, speedUnit);
  } else {
    std::snprintf(text, sizeof text, value < 0.1 ? "%5.2f %s" : "%4.1f %s", value, unit);
  }
  return text;
}

CProgressWindow::CProgressWindow(bool showCheckBox, bool checked) {
  BuildFrom(getMessage(1597), ProgressItems, sizeof ProgressItems);
  // Shown inside the main screen, above its other windows.
  SetFlag(MAS::W_TOPMOST);
  HideCloseButton();
  SetEscapeCloses(false);
  subOperationBar = As<CPercentBar>(Item(50));
  operationBar = As<CPercentBar>(Item(51));
  overallBar = As<CPercentBar>(Item(52));
  operationList = As<MAS::ListBox>(Item(20));
  logList = As<MAS::ListBox>(Item(21));
  closeWhenDone = As<MAS::CheckBox>(Item(40));
  cancelButton = As<MAS::Button>(Item(30));
  for (int i = 0; i < 6; ++i) valueLabels[i] = As<CValueLabel>(Item(60 + i));
  const CDialogTemplate& t = dialogTemplate;
  for (int i : {0, 2, 3, 4, 5}) valueLabels[i]->SetValueX(90);
  valueLabels[1]->SetValueX(120 + (GetInterfaceLanguage() == 2 ? t.ScaleX(15) : 0));
  for (CValueLabel* v : valueLabels) {
    v->SetText(0, Trimmed(v->Text(0)).c_str());
    v->SetText(1, "");
  }
  for (int id : {1, 2, 3, 4}) Item(id)->SetTextMode(MAS::TheSkin().GetColor(MAS::Skin::TEXT_MODE));
  for (int s = 0; s < 4; ++s) closeWhenDone->SetFont(1, s);
  // The shortcut is Ctrl-A, as the box's text says.
  std::string text = std::string(getMessage(2033)) + " (Ctrl-A)";
  closeWhenDone->SetText(text.c_str());
  const int textWidth = MAS::TheSkin().GetFont(1).TextLength(text.c_str());
  int left = (t.ScaleX(339) - textWidth) / 2;
  if (left < 0) left = 0;
  closeWhenDone->x(left);
  if (showCheckBox) {
    if (checked || SettingsCloseProgress()) closeWhenDone->Select();
    cancelButton->y(cancelButton->y() + t.ScaleY(14));
    ResizeClientArea(ClientSize().w, ClientSize().h + t.ScaleY(14));
    checkKey.Setup(KEY_A, KB_CTRL_FLAG, closeWhenDone);
    Add(checkKey);
  } else {
    closeWhenDone->Disable();
    closeWhenDone->Hide();
  }
  for (int row = 0; row < 3; ++row) m_templateRight[row] = valueLabels[row == 0 ? 1 : row + 3]->x();
  LayOutValueRows(true);
  Centre();
}

void CProgressWindow::LayOutValueRows(bool widen) {
  const MAS::Font& captionFont = MAS::TheSkin().GetFont(0);
  const MAS::Font& valueFont = MAS::TheSkin().GetFont(1);
  const int blank = captionFont.TextLength(" ");
  // Rows: times, copied / read, to copy / written; left and right labels.
  const int rows[3][2] = {{0, 1}, {2, 4}, {3, 5}};
  // Each column's values start after its widest caption, and not before the
  // template's caption column.
  int captionW[2] = {valueLabels[0]->ValueX(), valueLabels[1]->ValueX()};
  int valueW[2] = {0, 0};
  const int sampleTime = valueFont.TextLength("00:00:00");
  for (const auto& row : rows)
    for (int side = 0; side < 2; ++side) {
      CValueLabel* v = valueLabels[row[side]];
      const int c = captionFont.TextLength(Trimmed(v->Text(0)).c_str()) + blank;
      if (c > captionW[side]) captionW[side] = c;
      const char* value = v->Text(1);
      int w = value && *value && !v->IsHidden() ? valueFont.TextLength(value) : 0;
      if (row[0] == 0 && w < sampleTime) w = sampleTime;
      if (w > valueW[side]) valueW[side] = w;
    }
  const int margin = dialogTemplate.ScaleX(4);
  const int left = valueLabels[0]->x();
  const int rightX = left + captionW[0] + valueW[0] + 2 * blank;
  if (widen) {
    // The window grows, within the screen, until the right column's values fit.
    const int needed = std::max(rightX, m_templateRight[0]) + captionW[1] + valueW[1] + margin;
    const int most = MAS::ScreenW() - (w() - ClientSize().w);
    const int before = ClientSize().w;
    if (needed > before) {
      ResizeClientArea(needed < most ? needed : most, ClientSize().h);
      // The bars, lines and the log keep their right margin; the buttons stay centred.
      const int grown = ClientSize().w - before;
      for (int id : {1, 2, 3, 50, 51, 52, 101, 102, 21})
        if (MAS::Widget* item = Item(id)) item->Resize(item->w() + grown, item->h());
      for (MAS::Widget* item : {static_cast<MAS::Widget*>(cancelButton), static_cast<MAS::Widget*>(closeWhenDone)})
        item->x(item->x() + grown / 2);
      if (x() + w() > MAS::ScreenW()) x(std::max(0, MAS::ScreenW() - w()));
    }
  }
  const int edge = ClientSize().w - margin;
  for (int r = 0; r < 3; ++r) {
    CValueLabel* a = valueLabels[rows[r][0]];
    CValueLabel* b = valueLabels[rows[r][1]];
    const int x = std::max(rightX, m_templateRight[r]);
    a->SetValueX(captionW[0]);
    a->Resize(x - blank - left, a->h());
    b->SetValueX(captionW[1]);
    b->Shape(x, b->y(), edge > x ? edge - x : 0, b->h());
  }
}

CProgressWindow::~CProgressWindow() {
  if (ProgressWindow == this) ProgressWindow = nullptr;
}

void CProgressWindow::MsgStart() {
  CTemplateWindow::MsgStart();
  MoveFocus(cancelButton);
}

CPercentBar* CProgressWindow::Bar(int level) const {
  switch (level) {
    case 0: return overallBar;
    case 1: return operationBar;
    case 2: return subOperationBar;
    default: return nullptr;
  }
}

bool CProgressWindow::SetPercent(int level, int percent) {
  CPercentBar* bar = Bar(level);
  if (!bar) return false;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (bar->Position() == percent) return false;
  if (bar == overallBar && percent < bar->Position()) ++g_setbacks.overall;
  bar->SetPosition(percent);
  return true;
}

void CProgressWindow::SetOperations(const std::uint8_t* stepList) {
  operationList->DeleteAllItems();
  if (!stepList) return;
  const std::uint32_t size = zbits::GetLE32(stepList);
  const std::uint32_t count = zbits::GetLE32(stepList + 4);
  for (std::uint32_t i = 0; i < count && 8 + 4 * (i + 1) <= size; ++i) {
    const auto code = static_cast<std::int32_t>(zbits::GetLE32(stepList + 8 + 4 * i));
    const char* name = getActCodeComment(code);
    char line[300];
    std::snprintf(line, sizeof line, "%u: %s", i + 1, name ? name : "");
    operationList->AddItem(line);
  }
}

void CProgressWindow::SelectStep(std::uint32_t index) {
  if (index >= static_cast<std::uint32_t>(operationList->Size())) return;
  operationList->SetSelection(static_cast<int>(index));
  operationList->ScrollToSelection();
}

void CProgressWindow::AddLog(const char* text, bool replaceable) {
  // A replaceable entry may have taken several rows of the list.
  if (lastLineReplaceable)
    for (int i = 0; i < lastEntryRows && logList->Size() > 0; ++i) logList->DeleteItem(logList->Size() - 1);
  lastLineReplaceable = replaceable;
  lastEntryRows = 0;
  if (!text) text = "";
  // Every row fits the list's width beside its scroll bar, so a long line is
  // read to its end on the rows below it.
  const int width = logList->w() - 6 - MAS::Scroller::Thickness() - 6;
  const MAS::Font& font = MAS::TheSkin().GetFont(0);
  auto addRows = [&](const std::string& line) {
    for (const std::string& row : font.WrapLines(line.c_str(), width > 20 ? width : 20)) {
      logList->AddItem(row.c_str());
      ++lastEntryRows;
    }
  };
  if (replaceable) {
    addRows(text);
  } else {
    const char* p = text;
    while (*p) {
      const char* end = std::strchr(p, '\n');
      const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
      if (n > 0) addRows(std::string(p, n));
      p += n + (end ? 1 : 0);
    }
  }
  if (logList->Size() > 0) {
    logList->SetSelection(logList->Size() - 1);
    logList->ScrollToSelection();
  }
}

void CProgressWindow::SetTimes(int kind, const std::uint32_t* c) {
  if (!c) return;
  char text[64];
  if (kind == 0) {
    const std::uint64_t elapsed = std::uint64_t{c[9]} * 3600 + std::uint64_t{c[10]} * 60 + c[11];
    if (elapsed < m_elapsed) ++g_setbacks.elapsed;
    m_elapsed = elapsed;
    std::snprintf(text, sizeof text, "%.2lu:%.2lu:%.2lu", static_cast<unsigned long>(c[9]),
                  static_cast<unsigned long>(c[10]), static_cast<unsigned long>(c[11]));
    valueLabels[0]->SetText(1, text);
    std::snprintf(text, sizeof text, "%.2lu:%.2lu:%.2lu", static_cast<unsigned long>(c[12]),
                  static_cast<unsigned long>(c[13]), static_cast<unsigned long>(c[14]));
    valueLabels[1]->SetText(1, text);
    return;
  }
  if (kind != 1) return;
  const std::string values[4] = {FormatProgressSize(c[7], 0, false),
                                 FormatProgressSize(c[8] > c[7] ? c[8] - c[7] : 0, 0, false),
                                 FormatProgressSize(c[5], c[2], true), FormatProgressSize(c[6], c[3], true)};
  for (int i = 0; i < 4; ++i) {
    CValueLabel* v = valueLabels[2 + i];
    v->SetText(1, values[i].c_str());
    if (values[i].empty())
      v->Hide();
    else
      v->Unhide();
  }
  LayOutValueRows(true);
  Redraw();
}

void CProgressWindow::RequestCancel() {
  if (CEngineClient* c = EngineClient()) c->Break();
  if (cancelState < 2) ++cancelState;
}

void CProgressWindow::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  CTemplateWindow::HandleEvent(obj, msg, arg1, arg2);
  if ((msg == MAS::MSG_CHAR || msg == MAS::MSG_XCHAR) && !finished) {
    const int scan = arg1 >> 8, ch = arg1 & 0xFF;
    if (ch == 3 || scan == KEY_ESC) {
      clear_keybuf();
      if (CEngineClient* client = EngineClient()) client->Break();
      if (cancelState == 0) cancelState = 1;
    }
    return;
  }
  if (msg != MAS::MSG_ACTIVATE) return;
  if (&obj == cancelButton) {
    if (finished)
      closed = true;
    else
      RequestCancel();
  } else if (&obj == closeWhenDone) {
    if (Session()) Session()->settings.closeProgress = closeWhenDone->Selected() ? 1 : 0;
  }
}

void CProgressWindow::Finish(bool wait) {
  finished = true;
  for (int level = 0; level < 3; ++level) SetPercent(level, 100);
  cancelButton->SetText(getMessage(1342));
  cancelButton->Unhide();
  cancelButton->Enable();
  MoveFocus(cancelButton);
  SetFlag(MAS::W_TOPMOST);
  if (!wait) {
    MainIdle();
    return;
  }
  // The main screen runs until the user closes the window. Without a screen
  // nothing more can come once the queued input is used up.
  while (!closed) {
    MAS::Dialog::Step();
    if (!closed && MAS::Settings::gfxMode == 0 && MAS::Input::Pending() == 0) {
      MAS::Input::NoteStarved();
      break;
    }
  }
}

const ProgressSetbacks& LastProgressSetbacks() { return g_setbacks; }

void OpenProgressWindow(bool showCheckBox, bool checked) {
  if (ProgressWindow) return;
  g_setbacks = ProgressSetbacks{};
  ClosePleaseWait();
  ProgressWindow = new CProgressWindow(showCheckBox, checked);
  if (MAS::Dialog* main = GetMainDialog()) {
    main->Add(*ProgressWindow);
    main->MoveFocus(ProgressWindow->cancelButton);
  }
  MainIdle();
  MainSetCursor(2);
}

bool CloseProgressWindow(bool atOnce, bool error) {
  CProgressWindow* w = ProgressWindow;
  if (!w) return false;
  MainSetCursor(4);
  bool checked = false;
  if (!atOnce) {
    checked = w->closeWhenDone->Selected() && !w->closeWhenDone->Hidden();
    w->Finish(!checked || error);
  }
  if (MAS::Dialog* main = GetMainDialog()) main->Remove(*w);
  ProgressWindow = nullptr;
  delete w;
  MainIdle();
  return checked;
}

bool SettingsCloseProgress() { return Session() && Session()->settings.closeProgress != 0; }

bool SetProgressPercent(int level, int percent) { return ProgressWindow && ProgressWindow->SetPercent(level, percent); }

int OnBeginOperations(const void* stepList, std::uint32_t*) {
  SetMainStatus(3);
  g_startTime = static_cast<std::int64_t>(std::time(nullptr));
  if (ProgressWindow) {
    ProgressWindow->SetOperations(static_cast<const std::uint8_t*>(stepList));
    ProgressWindow->startTime = static_cast<std::uint32_t>(g_startTime);
  }
  MainIdle();
  return 0;
}

int OnEndOperations(std::uint32_t) {
  SetMainStatus(5);
  MainIdle();
  g_endTime = static_cast<std::int64_t>(std::time(nullptr));
  return 0;
}

int OnBeginStep(std::uint32_t, std::uint32_t stepIndex) {
  if (ProgressWindow) ProgressWindow->SelectStep(stepIndex);
  MainIdle();
  return 0;
}

int OnPercent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  SetProgressPercent(static_cast<int>(level), percent > 100 ? 100 : static_cast<int>(percent));
  MainIdle();
  return 0;
}

int OnText(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const char* text) {
  if (PleaseWaitWindow && text) SetPleaseWaitText(text);
  MainIdle();
  return 0;
}

int OnLogLine(std::uint32_t, std::int32_t, std::int32_t, const char* text, std::uint32_t replace) {
  if (ProgressWindow) ProgressWindow->AddLog(text, replace != 0);
  MainIdle();
  return 0;
}

int OnTimes(std::uint32_t, std::uint32_t kind, const std::uint32_t* counters) {
  if (ProgressWindow) ProgressWindow->SetTimes(static_cast<int>(kind), counters);
  MainIdle();
  return 0;
}

int SetCancelQuery(EngineCancelFunc cancel) {
  g_cancelQuery = cancel;
  return 0;
}

int OnAskBreak(std::int32_t action, std::int32_t ask, std::int32_t warn) {
  int answer = 1;
  if (!ask) {
    if (CEngineClient* c = EngineClient()) c->Break2();
  } else {
    const char* name = getActCodeComment(action);
    char text[512];
    std::snprintf(text, sizeof text, getMessage(1654), name ? name : "");
    CMessageWindow w(getMessage(146), text, warn ? getMessage(1655) : getMessage(54), warn ? getMessage(54) : nullptr,
                     nullptr, getMessage(282), getMessage(284), nullptr, nullptr, false, warn != 0);
    answer = w.Run(GetMainDialog()) == 1 ? 1 : 0;
  }
  SetMainStatus(3);
  MainIdle();
  if (ProgressWindow)
    if (MAS::Dialog* main = GetMainDialog()) main->MoveFocus(ProgressWindow->cancelButton);
  return answer;
}

void BuildProgressTable(std::uint8_t table[36]) {
  void* const funcs[9] = {reinterpret_cast<void*>(&OnBeginOperations), reinterpret_cast<void*>(&OnEndOperations),
                          reinterpret_cast<void*>(&OnBeginStep),       reinterpret_cast<void*>(&OnPercent),
                          reinterpret_cast<void*>(&OnText),            reinterpret_cast<void*>(&OnLogLine),
                          reinterpret_cast<void*>(&OnTimes),           reinterpret_cast<void*>(&SetCancelQuery),
                          reinterpret_cast<void*>(&OnAskBreak)};
  for (int i = 0; i < 9; ++i) zbits::PutLE32(table + 4 * i, RegisterProgressCallback(i, funcs[i]));
}

EngineCancelFunc ProgressCancelQuery() { return g_cancelQuery; }
std::int64_t OperationsStartTime() { return g_startTime; }
std::int64_t OperationsEndTime() { return g_endTime; }
