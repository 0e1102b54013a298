#pragma once
// Message boxes with one or two buttons, the self-sizing message dialog and
// the simple wait window that stays on the main screen while work goes on.
#include <string>

#include "gui/dialogs/DialogTemplate.h"
#include "platform/masking/masking.h"

// type 0 OK and Cancel, 1 Yes and No, anything else OK alone. True when the
// first button ended the box. A null text shows nothing.
bool ShowMessageBox(const char* text, const char* detail = nullptr, int type = 2, const char* title = nullptr,
                    bool safeDefault = false, const char* firstButtonText = nullptr,
                    const char* secondButtonText = nullptr);
bool ShowErrorMessage(const char* text, const char* detail = nullptr);

class CMessageDialog : public MAS::Window {
 public:
  CMessageDialog(const char* title, const char* text, int type);
  ~CMessageDialog() override { dialogTemplate.Clear(); }
  int Run(MAS::Dialog* parent);  // 1 ended with OK or Yes, else 0
  std::string Text() const { return textLabel ? textLabel->GetText() : std::string(); }
  CDialogTemplate dialogTemplate;
  MAS::Button* firstButton = nullptr;
  MAS::Label* textLabel = nullptr;
};

class CSimpleWaitWindow : public MAS::Window {
 public:
  MAS::Label label;
};
extern CSimpleWaitWindow* SimpleWaitWindow;
void ShowSimpleWait(const char* text = nullptr, int y = 0, const char* title = nullptr, bool nearTop = false);
void SetSimpleWaitText(const char* text);
void CloseSimpleWait();
