#include "gui/dialogs/MessageWindow.h"

#include <string>

#include "gui/GuiEnv.h"
#include "platform/masking/AllegroApi.h"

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
  for (auto& l : m_lines) Remove(*l.label);
  Remove(m_icon);
}

void CMessageWindow::AppendLine(const char* text) {
  m_texts.emplace_back(text);
  AddShownLine(m_texts.back(), static_cast<int>(m_texts.size()) - 1);
}

void CMessageWindow::AddShownLine(const std::string& text, int source) {
  auto l = std::make_unique<MAS::Label>();
  l->ClearFlag(MAS::D_AUTOSIZE);
  l->SetText(text.c_str());
  Add(*l);
  m_lines.push_back({std::move(l), source});
}

void CMessageWindow::StyleLine(ShownLine& line) {
  if (!line.label->GetText().empty()) line.label->SetTextMode(MAS::TheSkin().GetColor(MAS::Skin::DIALOG_BACK));
  if (line.source < 4 && m_bold[line.source]) line.label->SetFont(1);
}

void CMessageWindow::WrapLines(int width, int maxLines) {
  std::vector<std::pair<std::string, int>> pieces;
  for (std::size_t i = 0; i < m_texts.size(); ++i) {
    const MAS::Font& f = SourceFont(static_cast<int>(i));
    if (f.TextLength(m_texts[i].c_str()) <= width) {
      pieces.emplace_back(m_texts[i], static_cast<int>(i));
      continue;
    }
    for (std::string& piece : f.WrapLines(m_texts[i].c_str(), width)) pieces.emplace_back(std::move(piece), static_cast<int>(i));
  }
  // Lines the screen has no room for are left out; the last one shown says so.
  if (maxLines > 0 && pieces.size() > static_cast<std::size_t>(maxLines)) {
    pieces.resize(static_cast<std::size_t>(maxLines));
    std::string& last = pieces.back().first;
    const MAS::Font& f = SourceFont(pieces.back().second);
    while (!last.empty() && f.TextLength((last + "...").c_str()) > width) last.pop_back();
    last += "...";
  }
  bool same = pieces.size() == m_lines.size();
  for (std::size_t i = 0; same && i < pieces.size(); ++i)
    same = pieces[i].first == m_lines[i].label->GetText() && pieces[i].second == m_lines[i].source;
  if (same) return;
  for (auto& l : m_lines) Remove(*l.label);
  m_lines.clear();
  for (const auto& [text, source] : pieces) {
    AddShownLine(text, source);
    StyleLine(m_lines.back());
  }
}

void CMessageWindow::AddLine(const char* text) {
  if (text) AppendLine(text);
}

void CMessageWindow::SetDefaultButton(int n) {
  if (n == 1 || (n >= 2 && n <= 3 && m_buttons[n - 1])) m_defaultButton = n;
}

const MAS::Font& CMessageWindow::SourceFont(int source) const {
  return MAS::TheSkin().GetFont(source < 4 && m_bold[source] ? 1 : 0);
}

void CMessageWindow::Layout() {
  const int h0 = MAS::TheSkin().GetFont(0).TextHeight();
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
  const int L = n == 4 ? 50 : 70 - 10 * n;
  // The window stays on the screen: a text wider than the room left beside
  // the icon goes on further lines.
  const MAS::Point frame = ClientOffset();
  const int room = MAS::ScreenW() - 2 * frame.x - (L + 8) - 20 - (n == 4 ? 10 : 0);
  const int rows = (MAS::ScreenH() - frame.y - frame.x - 2 * h0 - 48) / (h0 + 8);
  WrapLines(room > 40 ? room : 40, rows > 1 ? rows : 1);
  int W0 = 0, H = h0 + 40;
  int counted = 0;
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    if (m_lines[i].label->GetText().empty()) break;
    const MAS::Font& f = SourceFont(m_lines[i].source);
    const int lw = f.TextLength(m_lines[i].label->GetText().c_str());
    if (lw > W0) W0 = lw;
    H += f.TextHeight() + 8;
    ++counted;
  }
  W0 += 20;
  if (n == 4) W0 += 10;
  const int W = W0 > n * bw ? W0 : n * bw;
  for (std::size_t i = 0; i < m_lines.size(); ++i)
    m_lines[i].label->Shape(L + 4, static_cast<int>(i + 1) * (h0 + 8), W, h0);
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
  for (ShownLine& l : m_lines) StyleLine(l);
}

bool CMessageWindow::MsgChar(int c) {
  const int scan = c >> 8;
  const int step = scan == KEY_LEFT || scan == KEY_UP ? -1 : scan == KEY_RIGHT || scan == KEY_DOWN ? 1 : 0;
  if (step != 0) {
    std::vector<MAS::Button*> shown;
    for (auto& b : m_buttons)
      if (b && !b->Hidden() && b->Usable()) shown.push_back(b.get());
    const int count = static_cast<int>(shown.size());
    for (int i = 0; i < count; ++i)
      if (shown[i] == Focus()) {
        MoveFocus(shown[((i + step) % count + count) % count]);
        return true;
      }
  }
  return Window::MsgChar(c);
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
