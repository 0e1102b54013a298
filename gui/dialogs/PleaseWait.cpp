#include "gui/dialogs/PleaseWait.h"

#include "gui/GuiEnv.h"
#include "gui/dialogs/DialogTemplate.h"
#include "gui/dialogs/MessageBoxes.h"
#include "vossel/vossel.h"

CPleaseWaitWindow* PleaseWaitWindow = nullptr;

CPleaseWaitWindow::CPleaseWaitWindow(const char* text) {
  ClearFlag(MAS::W_RESIZABLE);
  HideCloseButton();
  SetTitle(getMessage(1466));
  MAS::Bitmap& picture = SharedImages().product;
  noPicture = picture.IsNull();
  if (noPicture) {
    Shape(0, 0, 400, 65);
    Centre();
    y(150);
  } else {
    CDialogTemplate scale;
    Shape(0, 0, 508, scale.ScaleY(12) + 432);
    Centre();
    clear.SetColor(MAS::Color::transparent);
    if (MAS::Settings::antialiasing) Add(clear);
  }
  label.ClearFlag(MAS::D_AUTOSIZE);
  if (noPicture)
    label.Shape(0, 10, 400, 20);
  else
    label.Shape(0, 405, 508, 8);
  label.SetWordWrap(true);
  label.SetAlignment(MAS::Label::CENTRE);
  label.SetText(text ? text : getMessage(1467));
  Add(label);
  MainSetCursor(2);
  if (!noPicture) {
    image.Shape(0, 0, 508, 400);
    image.SetBitmap(&picture);
    Add(image);
    separator.Shape(0, 401, 508, 1);
    separator.SetOrientation(MAS::HORIZONTAL);
    Add(separator);
  }
}

void CPleaseWaitWindow::MsgInitSkin() {
  Window::MsgInitSkin();
  if (!noPicture) clear.SetColor(MAS::Color::white);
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
