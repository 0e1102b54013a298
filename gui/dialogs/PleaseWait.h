#pragma once
// The window shown while the engine session starts and reads the disks.
#include "platform/masking/masking.h"

class CPleaseWaitWindow : public MAS::Window {
 public:
  explicit CPleaseWaitWindow(const char* text);
  MAS::Label label;
};
extern CPleaseWaitWindow* PleaseWaitWindow;

// plain: the simple wait window instead. Nothing happens while one is shown.
void ShowPleaseWait(bool plain, const char* text);
void SetPleaseWaitText(const char* text);
void ClosePleaseWait();
