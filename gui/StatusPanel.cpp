/*
 * Draws a one-line status bar from a state number and an optional text. Set stores the values and
 * asks for a redraw; Draw then works out text and colour from them, taking the message and colour
 * from the kStates table. A state outside the table has no message and is dark gray.
 */
#include "gui/StatusPanel.h"

#include "vossel/vossel.h"

namespace {
struct StatusRow {
  int message;
  MAS::Color colour;
};
// States 0-6 in order.
const StatusRow kStates[] = {
    {1470, MAS::Color::darkgray}, {1472, MAS::Color::darkblue}, {1473, MAS::Color::black},
    {1474, MAS::Color::black},    {1475, MAS::Color::red},      {1476, MAS::Color::black},
    {1477, MAS::Color::black},
};
constexpr int kStateCount = static_cast<int>(sizeof kStates / sizeof kStates[0]);
}  // namespace

int StatusMessage(int state) { return state >= 0 && state < kStateCount ? kStates[state].message : 0; }
MAS::Color StatusColour(int state) {
  return state >= 0 && state < kStateCount ? kStates[state].colour : MAS::Color::darkgray;
}

// A null text means the state's own message, while an empty string shows an empty bar; m_hasText
// keeps the two apart. The colour follows the state in both cases.
void CStatusPanel::Set(int state, const char* text, int alignment, bool largeFont) {
  m_state = state;
  m_hasText = text != nullptr;
  m_text = text ? text : "";
  m_alignment = alignment;
  m_largeFont = largeFont;
  Redraw();
}

std::string CStatusPanel::ShownText() const {
  if (m_hasText) return m_text;
  const int message = StatusMessage(m_state);
  return message ? getMessage(static_cast<std::uint32_t>(message)) : "";
}

MAS::Color CStatusPanel::ShownColour() const { return StatusColour(m_state); }

void CStatusPanel::MsgInitSkin() {
  Dialog::MsgInitSkin();
  UpdateSize();
}

void CStatusPanel::Draw(MAS::Bitmap& canvas) {
  canvas.Draw3DFrame(0, 0, w() - 1, h() - 1, MAS::TheSkin().GetColor(MAS::Skin::FACE), MAS::Color::gray,
                     MAS::TheSkin().GetColor(MAS::Skin::FACE));
  const MAS::Font& font = MAS::TheSkin().GetFont(m_largeFont ? 1 : 0);
  const std::string text = ShownText();
  const int y = h() / 2 - font.TextHeight() / 2;
  const int width = font.TextLength(text.c_str());
  // In a bar of 800 pixels a text of 200 starts at 300 when centred, 3 for left and 597 for right.
  int x = (w() - width) / 2;
  if (m_alignment == 1) x = 3;
  if (m_alignment == 2) x = w() - 3 - width;
  canvas.Text(font, text.c_str(), x, y, ShownColour());
  Dialog::Draw(canvas);
}
