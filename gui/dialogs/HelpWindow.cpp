#include "gui/dialogs/HelpWindow.h"

#include <cstdio>

#include "gui/GuiEnv.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
DlgItemTemplate HelpItems[] = {
    {DLG_SIZE, -1, 0, 0, 380, 255, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 0, 226, 380, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 13, 165, 234, 50, 14, 1129, 0, 0, KEY_C, {KEY_C, KEY_C, KEY_F, 0, KEY_Z, 0, 0, KEY_C, 0}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};
}  // namespace

CProgramInfoDialog::CProgramInfoDialog() {
  char title[1024];
  std::snprintf(title, sizeof title, "%s %s", getMessage(2), getMessage(165));
  BuildFrom(title, HelpItems, 0);
  closeButton = static_cast<MAS::Button*>(Item(13));
  text.Shape(dialogTemplate.ScaleRect(7, 7, 366, 212));
  Add(text);
  closeButton->MakeExit();
  text.LoadLinesFromFile(GetHelpFilePath());
}

CProgramInfoDialog::~CProgramInfoDialog() { Remove(text); }

void CProgramInfoDialog::Run(MAS::Dialog* parent) { Popup(parent, x(), y(), closeButton); }

void ShowHelp(MAS::Dialog* parent) {
  if (!HelpFileExists()) return;
  CProgramInfoDialog dialog;
  dialog.Run(parent);
}
