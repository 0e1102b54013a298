#pragma once
// The help window: the program's help text file in a scrollable text area.
#include "gui/dialogs/InputDialogs.h"

class CProgramInfoDialog : public CTemplateWindow {
 public:
  CProgramInfoDialog();
  ~CProgramInfoDialog() override;
  void Run(MAS::Dialog* parent);
  MAS::Button* closeButton;
  MAS::TextArea text;
};

// Shows the help window over `parent` when a help file exists.
void ShowHelp(MAS::Dialog* parent);
