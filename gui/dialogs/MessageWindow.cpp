#include "gui/dialogs/MessageWindow.h"

#include <string>

#include "gui/GuiEnv.h"

CMessageWindow::CMessageWindow(const char* caption, const char* text1, const char* text2, const char* text3,
                               const char* text4, const char* button1, const char* button2, const char* button3,
                               const char* button4, bool bold1, bool bold2, bool bold3, bool bold4)
    : m_bold{bold1, bold2, bold3, bold4} {
  SetTitle(caption);
  ClearFlag(MAS::W_RESIZABLE);
  if (text1 && !text2) {
    // Only the first 4,095 bytes of a text that is split into lines count.
    const std::string whole = std::string(text1).substr(0, 4095);
    std::size_t start = 0;
    while (start <= whole.size()) {
      const std::size_t lf = whole.find('\n', start);
      const std::string piece = whole.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      if (!piece.empty()) AppendLine(piece.c_str());
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  } else if (text2) {
    for (const char* t : {text1, text2, text3, text4})
      if (t) AppendLine(t);
  }
  const char* texts[4] = {button1, button2, button3, button4};
  for (int i = 0; i < 4; ++i)
    if (texts[i]) {
      m_buttons[i] = std::make_unique<MAS::Button>();
      m_buttons[i]->SetText(texts[i]);
      m_buttons[i]->MakeExit();
      Add(*m_buttons[i]);
    }
  m_icon.SetBitmap(&SharedImages().attention);
  Add(m_icon);
  m_defaultButton = (m_buttons[0] && m_buttons[1] && !m_buttons[2]) ? 2 : 1;
  // With three or more choices none of them may be taken by a stray Escape.
  if (m_buttons[2]) SetEscapeCloses(false);
}

CMessageWindow::~CMessageWindow() {
  for (auto& b : m_buttons)
    if (b) Remove(*b);
  for (auto& l : m_lines) Remove(*l);
  Remove(m_icon);
}

void CMessageWindow::AppendLine(const char* text) {
  auto l = std::make_unique<MAS::Label>();
  l->ClearFlag(MAS::D_AUTOSIZE);
  l->SetText(text);
  Add(*l);
  m_lines.push_back(std::move(l));
}

void CMessageWindow::AddLine(const char* text) {
  if (text) AppendLine(text);
}

void CMessageWindow::SetDefaultButton(int n) {
  if (n == 1 || (n >= 2 && n <= 3 && m_buttons[n - 1])) m_defaultButton = n;
}

const MAS::Font& CMessageWindow::LineFont(int i) const {
  return MAS::TheSkin().GetFont(i < 4 && m_bold[i] ? 1 : 0);
}

void CMessageWindow::Layout() {
  const int h0 = MAS::TheSkin().GetFont(0).TextHeight();
  int W0 = 0, H = h0 + 40;
  int counted = 0;
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    if (m_lines[i]->GetText().empty()) break;
    const MAS::Font& f = LineFont(static_cast<int>(i));
    const int lw = f.TextLength(m_lines[i]->GetText().c_str());
    if (lw > W0) W0 = lw;
    H += f.TextHeight() + 8;
    ++counted;
  }
  W0 += 20;
  int n = 0;
  if (m_buttons[0]) {
    n = 1;
    if (m_buttons[1] && !m_buttons[1]->GetText().empty()) {
      n = 2;
      if (m_buttons[2]) n = m_buttons[3] ? 4 : 3;
    }
  }
  const int lang = GetInterfaceLanguage();
  const int bw = (lang == 0 || lang == 7 || lang == 8 || lang == 9) ? m_scale.ScaleX(50) : m_scale.ScaleX(68);
  if (n == 4) W0 += 10;
  const int W = W0 > n * bw ? W0 : n * bw;
  const int L = n == 4 ? 50 : 70 - 10 * n;
  for (std::size_t i = 0; i < m_lines.size(); ++i)
    m_lines[i]->Shape(L + 4, static_cast<int>(i + 1) * (h0 + 8), W, h0);
  m_icon.Shape(7, 7, 50, 50);
  const int WW = W + L + 8;
  const int HH = H + h0 + (counted == 1 ? 8 : 0);
  const bool mac = IsMacSkin();
  const int by = mac ? HH - h0 - 19 : HH - h0 - 20;
  const int bh = mac ? m_scale.ScaleY(13) : m_scale.ScaleY(14);
  const int m = WW / 2;
  int xs[4] = {0, 0, 0, 0};
  switch (n) {
    case 1: xs[0] = m - bw / 2; break;
    case 2: xs[0] = m - bw - 5; xs[1] = m + 5; break;
    case 3: xs[0] = m - 3 * bw / 2 - 10; xs[1] = m - bw / 2; xs[2] = m + bw / 2 + 10; break;
    case 4: xs[0] = m - 2 * bw - 15; xs[1] = m - bw - 5; xs[2] = m + 5; xs[3] = m + bw + 15; break;
    default: break;
  }
  for (int i = 0; i < 4; ++i)
    if (m_buttons[i]) {
      m_buttons[i]->Shape(xs[i], by, bw, bh);
      if (i >= n) m_buttons[i]->Hide();
    }
  ResizeClientArea(WW, HH);
}

void CMessageWindow::MsgInitSkin() {
  Window::MsgInitSkin();
  const MAS::Color back = MAS::TheSkin().GetColor(MAS::Skin::DIALOG_BACK);
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    if (!m_lines[i]->GetText().empty()) m_lines[i]->SetTextMode(back);
    if (i < 4 && m_bold[i]) m_lines[i]->SetFont(1);
  }
}

int CMessageWindow::Run(MAS::Dialog* parent, int x, int y) {
  MainSetCursor(4);
  SetParent(parent);
  Layout();
  Centre();
  if (x != 0x8000) {
    this->x(x);
    if (y != 0x8000) this->y(y);
  }
  MAS::Widget* focus = GetButton(m_defaultButton);
  MAS::Widget* by = Popup(parent, this->x(), this->y(), focus);
  for (int i = 0; i < 4; ++i)
    if (by && by == m_buttons[i].get()) return i + 1;
  return 0;
}
