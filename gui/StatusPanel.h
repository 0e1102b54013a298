#pragma once
// The one-line status bar across the bottom of the main screen: its text
// follows the program's state (idle, operations pending, running, finished)
// unless a caller gives a text of its own.
#include <string>

#include "platform/masking/masking.h"

class CStatusPanel : public MAS::Dialog {
 public:
  // alignment: 1 left, 2 right, anything else centred.
  void Set(int state, const char* text, int alignment, bool largeFont);
  int State() const { return m_state; }
  // What the panel shows now: its own text or the state's.
  std::string ShownText() const;
  MAS::Color ShownColour() const;
  void Draw(MAS::Bitmap& canvas) override;
  bool MsgWantfocus() override { return false; }
  bool MsgWantTab() override { return false; }
  void MsgInitSkin() override;

 private:
  std::string m_text;
  bool m_hasText = false;
  int m_alignment = 0;
  bool m_largeFont = true;
  int m_state = 0;
};

// The message number and colour of a status state; 0 for a state without text.
int StatusMessage(int state);
MAS::Color StatusColour(int state);
