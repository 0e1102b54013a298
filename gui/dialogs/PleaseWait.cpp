#include "gui/dialogs/PleaseWait.h"

#include "gui/GuiEnv.h"
#include "gui/dialogs/MessageBoxes.h"
#include "vossel/vossel.h"

CPleaseWaitWindow* PleaseWaitWindow = nullptr;

CPleaseWaitWindow::CPleaseWaitWindow(const char* text) {
  ClearFlag(MAS::W_RESIZABLE);
  HideCloseButton();
  SetTitle(getMessage(1466));
  Shape(0, 0, 400, 65);
  Centre();
  y(150);
  label.ClearFlag(MAS::D_AUTOSIZE);
  label.Shape(0, 10, 400, 20);
  label.SetText(text ? text : getMessage(1467));
  Add(label);
  MainSetCursor(2);
}

void ShowPleaseWait(bool plain, const char* text) {
  if (plain) {
    ShowSimpleWait(text, 0, nullptr, false);
    return;
  }
  if (PleaseWaitWindow) return;
  PleaseWaitWindow = new CPleaseWaitWindow(text);
  MainIdle();
  if (MAS::Dialog* main = GetMainDialog()) main->Add(*PleaseWaitWindow);
  MainIdle();
}

void SetPleaseWaitText(const char* text) {
  if (!PleaseWaitWindow) {
    SetSimpleWaitText(text);
    return;
  }
  PleaseWaitWindow->label.SetText(text);
  MainIdle();
}

void ClosePleaseWait() {
  if (!PleaseWaitWindow) {
    CloseSimpleWait();
    return;
  }
  if (MAS::Dialog* main = GetMainDialog()) main->Remove(*PleaseWaitWindow);
  delete PleaseWaitWindow;
  PleaseWaitWindow = nullptr;
  MainIdle();
}
