#pragma once
// The window through which the program tells or asks something: the
// attention icon, lines of text beside it and one to four buttons below; it
// sizes itself to its text and answers with the number of the button that
// closed it.
#include <memory>
#include <string>
#include <vector>

#include "gui/dialogs/DialogTemplate.h"
#include "platform/masking/masking.h"

class CMessageWindow : public MAS::Window {
 public:
  CMessageWindow(const char* caption, const char* text1, const char* text2 = nullptr, const char* text3 = nullptr,
                 const char* text4 = nullptr, const char* button1 = nullptr, const char* button2 = nullptr,
                 const char* button3 = nullptr, const char* button4 = nullptr, bool bold1 = false, bool bold2 = false,
                 bool bold3 = false, bool bold4 = false);
  ~CMessageWindow() override;

  void AddLine(const char* text);
  void SetDefaultButton(int n);
  int DefaultButton() const { return m_defaultButton; }
  // Pops up over `parent`, centred, or at x (and y) when not 0x8000;
  // returns 1-4 for the button that ended it, 0 for none.
  int Run(MAS::Dialog* parent, int x = 0x8000, int y = 0x8000);
  void Layout();  // run by Run; public so that its numbers can be checked
  void MsgInitSkin() override;

  // Left and Up give the focus to the button before, Right and Down to the
  // one after, as Shift-Tab and Tab do.
  bool MsgChar(int c) override;

  MAS::Button* GetButton(int n) const { return n >= 1 && n <= 4 ? m_buttons[n - 1].get() : nullptr; }
  // The lines as shown: after Layout a text wider than the screen allows
  // stands on several lines.
  int LineCount() const { return static_cast<int>(m_lines.size()); }
  MAS::Label& Line(int i) { return *m_lines[i].label; }
  MAS::Image& Icon() { return m_icon; }

 private:
  // One shown line: a piece of the text the caller gave as line `source`.
  struct ShownLine {
    std::unique_ptr<MAS::Label> label;
    int source;
  };
  CDialogTemplate m_scale;
  MAS::Image m_icon;
  int m_defaultButton = 1;
  std::unique_ptr<MAS::Button> m_buttons[4];
  std::vector<std::string> m_texts;  // the lines as given
  std::vector<ShownLine> m_lines;
  bool m_bold[4];
  void AppendLine(const char* text);
  void AddShownLine(const std::string& text, int source);
  void StyleLine(ShownLine& line);
  // Breaks every given line at blanks so that none is wider than `width`
  // pixels, and shows at most `maxLines`; keeps the labels when nothing
  // changes.
  void WrapLines(int width, int maxLines);
  const MAS::Font& SourceFont(int source) const;
};
