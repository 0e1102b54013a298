#pragma once
// The window shown while the engine session starts and reads the disks.
#include "platform/masking/masking.h"

// With the product picture (SharedImages().product) a large window shows it
// above the text; without it a small window holds the text alone.
class CPleaseWaitWindow : public MAS::Window {
 public:
  explicit CPleaseWaitWindow(const char* text);
  void MsgInitSkin() override;
  MAS::Label label;
  bool noPicture = true;
  MAS::ClearScreen clear;
  MAS::Image image;
  MAS::Separator separator;
};
extern CPleaseWaitWindow* PleaseWaitWindow;

// plain: the simple wait window instead. Nothing happens while one is shown.
void ShowPleaseWait(bool plain, const char* text);
void SetPleaseWaitText(const char* text);
void ClosePleaseWait();
