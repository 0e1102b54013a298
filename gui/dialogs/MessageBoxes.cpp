#include "gui/dialogs/MessageBoxes.h"

#include <cstdio>
#include <cstring>

#include "gui/GuiEnv.h"
#include "gui/dialogs/MessageWindow.h"
#include "vossel/vossel.h"

namespace {
const char* Msg(int id) { return getMessage(static_cast<std::uint32_t>(id)); }
bool HasText(const char* t) { return t && *t; }

DlgItemTemplate MessageDialogItems[] = {
    {DLG_SIZE, -1, 0, 0, 217, 101, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_WRAPLABEL, 10, 7, 7, 211, 48, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, 19, 7, 70, 211, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 20, 113, 80, 50, 14, 282, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 21, 168, 80, 50, 14, 284, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};
}  // namespace

bool ShowMessageBox(const char* text, const char* detail, int type, const char* title, bool safeDefault,
                    const char* firstButtonText, const char* secondButtonText) {
  if (!text) return false;
  // The texts are kept for as long as the box is shown; longer ones are cut
  // at the buffer instead of running past it.
  static char message[4096];
  static char details[4096];
  std::snprintf(message, sizeof message, "%s", text);
  const char* shownDetail = nullptr;
  if (detail) {
    std::snprintf(details, sizeof details, "%s", detail);
    const std::size_t n = std::strlen(details);
    if (n > 0 && details[n - 1] == '\n') details[n - 1] = '\0';
    shownDetail = details;
  }
  const char* defTitle = Msg(type == 1 ? 146 : 148);
  const char* first = Msg(type == 1 ? 282 : 378);
  const char* second = type == 0 ? Msg(94) : type == 1 ? Msg(284) : nullptr;
  if (HasText(firstButtonText)) first = firstButtonText;
  if (second && HasText(secondButtonText)) second = secondButtonText;
  CMessageWindow window(title ? title : defTitle, message, nullptr, nullptr, nullptr, first, second);
  window.AddLine(shownDetail);
  if (!safeDefault) window.SetDefaultButton(1);
  return window.Run(GetMainDialog(), 0x8000, 0x8000) == 1;
}

bool ShowErrorMessage(const char* text, const char* detail) {
  return ShowMessageBox(text, detail, 2, Msg(147), true, nullptr, nullptr);
}

CMessageDialog::CMessageDialog(const char* title, const char* text, int type) {
  SetTitle(title);
  ClearFlag(MAS::W_RESIZABLE);
  dialogTemplate.Build(this, MessageDialogItems, 0);
  Centre();
  auto* label = static_cast<MAS::Label*>(dialogTemplate.FindWidget(10));
  auto* yes = static_cast<MAS::Button*>(dialogTemplate.FindWidget(20));
  auto* no = static_cast<MAS::Button*>(dialogTemplate.FindWidget(21));
  MAS::Widget* sep = dialogTemplate.FindWidget(19);
  label->SetText(text ? text : "");
  textLabel = label;
  const MAS::Font& f = MAS::TheSkin().GetFont(0);
  const int lines = f.CountLines(label->GetText().c_str(), dialogTemplate.ScaleX(203));
  const int lineHeight = f.TextHeight();
  const int extra = lineHeight * (lines + 1) - label->h();
  ResizeClientArea(dialogTemplate.ScaleX(217), dialogTemplate.ScaleY(101) + extra);
  label->h(label->h() + extra);
  yes->MakeExit();
  no->MakeExit();
  if (type == 0) {
    yes->SetText(getMessage(378));
    no->SetText(getMessage(94));
  }
  const int by = dialogTemplate.ScaleY(7) + label->h() + dialogTemplate.ScaleY(10);
  yes->y(by);
  no->y(by);
  sep->y(dialogTemplate.ScaleY(7) + label->h());
  ResizeClientArea(ClientSize().w, yes->y() + yes->h() + dialogTemplate.ScaleY(7));
  firstButton = yes;
}

int CMessageDialog::Run(MAS::Dialog* parent) {
  MAS::Widget* by = Popup(parent, 0x8000, 0x8000, firstButton);
  return by && by == firstButton ? 1 : 0;
}

CSimpleWaitWindow* SimpleWaitWindow = nullptr;

void ShowSimpleWait(const char* text, int y, const char* title, bool nearTop) {
  if (SimpleWaitWindow) CloseSimpleWait();
  MAS::Dialog* main = GetMainDialog();
  char formatted[1024];
  if (!text) {
    std::snprintf(formatted, sizeof formatted, getMessage(1109), getMessage(2));
    text = formatted;
  }
  auto* w = new CSimpleWaitWindow;
  w->SetTitle(title ? title : getMessage(1114));
  w->ClearFlag(MAS::W_RESIZABLE);
  w->HideCloseButton();
  w->label.ClearFlag(MAS::D_AUTOSIZE);
  w->label.Shape(5, 10, 300, 20);
  w->label.SetText(text);
  w->Add(w->label);
  const int sw = MAS::ScreenW(), sh = MAS::ScreenH();
  const int width = MAS::TheSkin().GetFont(0).TextLength(text) + 30;
  const int x = (sw - width) / 2;
  const bool vga = sw == 640 && sh == 480, svga = sw == 800 && sh == 600;
  int top;
  if (nearTop)
    top = vga ? 0 : svga ? 5 : 50;
  else if (y <= 0)
    top = vga ? 120 : svga ? 150 : 280;
  else
    top = y;
  w->Shape(x, top, width, 65);
  SimpleWaitWindow = w;
  MainIdle();
  if (main) main->Add(*w);
  MainIdle();
  if (main) main->SetMouseCursor(2);
}

void SetSimpleWaitText(const char* text) {
  if (!SimpleWaitWindow) return;
  CloseSimpleWait();
  ShowSimpleWait(text, 0, nullptr, false);
}

void CloseSimpleWait() {
  if (!SimpleWaitWindow) return;
  MainSetCursor(4);
  if (MAS::Dialog* main = GetMainDialog()) main->Remove(*SimpleWaitWindow);
  delete SimpleWaitWindow;
  SimpleWaitWindow = nullptr;
}
