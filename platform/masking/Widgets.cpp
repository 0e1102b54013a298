#include "platform/masking/Widgets.h"

#include "platform/masking/AllegroApi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace MAS {
namespace {
Skin& S() { return TheSkin(); }
Color SC(Skin::ColorId id) { return TheSkin().GetColor(id); }
int Scan(int c) { return (c >> 8) & 0xFF; }
int Ch(int c) { return c & 0xFF; }
bool IsActivateKey(int c) {
  const int s = Scan(c);
  return s == KEY_ENTER || s == KEY_ENTER_PAD || s == KEY_SPACE;
}

void DottedRect(Bitmap& b, int x1, int y1, int x2, int y2, Color c) {
  for (int x = x1; x <= x2; x += 2) {
    b.PutPixel(x, y1, c);
    b.PutPixel(x, y2, c);
  }
  for (int y = y1; y <= y2; y += 2) {
    b.PutPixel(x1, y, c);
    b.PutPixel(x2, y, c);
  }
}

void Sunken(Bitmap& b, int x1, int y1, int x2, int y2, Color face) {
  b.Draw3DFrame(x1, y1, x2, y2, face, SC(Skin::SHADOW), SC(Skin::LIGHT));
  b.Draw3DFrame(x1 + 1, y1 + 1, x2 - 1, y2 - 1, Color::transparent, SC(Skin::DARK), SC(Skin::FACE));
}

void Raised(Bitmap& b, int x1, int y1, int x2, int y2, Color face) {
  b.Draw3DFrame(x1, y1, x2, y2, face, SC(Skin::LIGHT), SC(Skin::DARK));
  b.Draw3DFrame(x1 + 1, y1 + 1, x2 - 1, y2 - 1, Color::transparent, face, SC(Skin::SHADOW));
}

void Arrow(Bitmap& b, int cx, int cy, int dir, Color c) {  // dir 0 up, 1 down, 2 left, 3 right
  for (int i = 0; i < 4; ++i) {
    switch (dir) {
      case 0: b.HLine(cx - i, cy - 2 + i, cx + i, c); break;
      case 1: b.HLine(cx - i, cy + 2 - i, cx + i, c); break;
      case 2: b.VLine(cx - 2 + i, cy - i, cy + i, c); break;
      default: b.VLine(cx + 2 - i, cy - i, cy + i, c); break;
    }
  }
}

// A vertical scroll bar drawn at the right edge of a list or text area.
void VScrollBar(Bitmap& b, int x, int y, int h, int total, int visible, int top) {
  const int w = Scroller::Thickness();
  b.RectFill(x, y, x + w - 1, y + h - 1, Color{230, 230, 230});
  if (total <= 0 || h < 3 * w) return;
  Raised(b, x, y, x + w - 1, y + w - 1, SC(Skin::FACE));
  Arrow(b, x + w / 2, y + w / 2, 0, Color::black);
  Raised(b, x, y + h - w, x + w - 1, y + h - 1, SC(Skin::FACE));
  Arrow(b, x + w / 2, y + h - w / 2 - 1, 1, Color::black);
  const int track = h - 2 * w;
  int th = visible >= total ? track : track * visible / total;
  if (th < 8) th = 8;
  const int range = total - visible;
  const int ty = range > 0 ? y + w + (track - th) * top / range : y + w;
  Raised(b, x, ty, x + w - 1, ty + th - 1, SC(Skin::FACE));
}
}  // namespace

// ---- Label ----

Label::Label() { m_flags |= D_AUTOSIZE; }

void Label::SetText(const char* text) {
  m_text = text ? text : "";
  if (TestFlag(D_AUTOSIZE) && !m_wrap) {
    const Font& f = GetFont();
    Resize(f.TextLength(m_text.c_str()), f.TextHeight());
  }
  Redraw();
}

void Label::Draw(Bitmap& canvas) {
  if (!m_textMode.IsTransparent()) canvas.Clear(m_textMode);
  const Font& f = GetFont();
  std::vector<std::string> lines;
  if (m_wrap)
    lines = f.WrapLines(m_text.c_str(), w());
  else
    lines.push_back(m_text);
  int y = 0;
  for (const std::string& line : lines) {
    const int lw = f.TextLength(line.c_str());
    const int x = m_align == CENTRE ? (w() - lw) / 2 : m_align == RIGHT ? w() - lw : 0;
    canvas.MnemonicText(f, line.c_str(), x, y, TextColor(), ShadowColor());
    // One text height a line: a label sized by CountLines holds them all.
    y += f.TextHeight();
  }
}

// ---- Button ----

void Button::DrawFace(Bitmap& canvas) {
  const int W = w(), H = h();
  if (TestFlag(D_PRESSED))
    Sunken(canvas, 0, 0, W - 1, H - 1, SC(Skin::FACE));
  else if (!S().GetBitmap(Skin::BMP_BUTTON).IsNull())
    S().GetBitmap(Skin::BMP_BUTTON).TiledBlit(canvas, 0, 0, W, H);
  else
    Raised(canvas, 0, 0, W - 1, H - 1, SC(Skin::FACE));
  if (HasFocus()) canvas.Rectangle(0, 0, W - 1, H - 1, SC(Skin::FOCUS));
}

void Button::Draw(Bitmap& canvas) {
  DrawFace(canvas);
  const Font& f = GetFont();
  std::string plain;
  for (std::size_t i = 0; i < m_text.size(); ++i)
    if (m_text[i] != '&' || (i + 1 < m_text.size() && m_text[i + 1] == '&' && ++i)) plain += m_text[i];
  const int shift = TestFlag(D_PRESSED) ? 1 : 0;
  const int tx = (w() - f.TextLength(plain.c_str())) / 2 + shift;
  const int ty = (h() - f.TextHeight()) / 2 + shift;
  canvas.MnemonicText(f, m_text.c_str(), tx, ty, TextColor(), ShadowColor());
  if (HasFocus()) DottedRect(canvas, 3, 3, w() - 4, h() - 4, SC(Skin::FOCUS));
}

bool Button::MsgChar(int c) {
  if (IsActivateKey(c)) {
    Activate();
    return true;
  }
  return false;
}

void Button::MsgLPress(int, int) { SetFlag(D_PRESSED); }

void Button::MsgLRelease(int x, int y) {
  const bool was = TestFlag(D_PRESSED);
  ClearFlag(D_PRESSED);
  if (was && x >= 0 && y >= 0 && x < w() && y < h()) Activate();
}

void Button::MsgShortcut() {
  Widget::MsgShortcut();
  Activate();
}

void Button::Activate() { Notify(MSG_ACTIVATE); }

// ---- CheckBox and RadioButton ----

void CheckBox::Draw(Bitmap& canvas) {
  if (!m_textMode.IsTransparent()) canvas.Clear(m_textMode);
  const int s = 12, by = (h() - s) / 2;
  Sunken(canvas, 0, by, s - 1, by + s - 1, Disabled() ? SC(Skin::FACE) : SC(Skin::EDIT_BACK));
  if (Selected()) {
    const Color c = Disabled() ? Color::gray : Color::black;
    for (int i = 0; i < 2; ++i) {
      canvas.Line(3, by + 5 + i, 5, by + 7 + i, c);
      canvas.Line(5, by + 7 + i, 9, by + 3 + i, c);
    }
  }
  const Font& f = GetFont();
  const int ty = (h() - f.TextHeight()) / 2;
  const int tw = canvas.MnemonicText(f, m_text.c_str(), s + 4, ty, TextColor(), ShadowColor());
  if (HasFocus()) DottedRect(canvas, s + 2, ty - 1, s + 5 + tw, ty + f.TextHeight(), SC(Skin::FOCUS));
}

void CheckBox::Activate() {
  if (Selected())
    Deselect();
  else
    Widget::Select();
  Notify(MSG_ACTIVATE, Selected() ? 1 : 0);
}

void RadioButton::Select() {
  if (m_parent)
    for (Widget* c : m_parent->Children())
      if (auto* r = dynamic_cast<RadioButton*>(c); r && r != this && r->m_group == m_group) r->Deselect();
  Widget::Select();
}

void RadioButton::Draw(Bitmap& canvas) {
  if (!m_textMode.IsTransparent()) canvas.Clear(m_textMode);
  const int r = 5, cy = h() / 2;
  canvas.CircleFill(r + 1, cy, r + 1, SC(Skin::SHADOW));
  canvas.CircleFill(r + 1, cy, r, Disabled() ? SC(Skin::FACE) : SC(Skin::EDIT_BACK));
  if (Selected()) canvas.CircleFill(r + 1, cy, 2, Disabled() ? Color::gray : Color::black);
  const Font& f = GetFont();
  const int ty = (h() - f.TextHeight()) / 2;
  const int tw = canvas.MnemonicText(f, m_text.c_str(), 2 * r + 6, ty, TextColor(), ShadowColor());
  if (HasFocus()) DottedRect(canvas, 2 * r + 4, ty - 1, 2 * r + 7 + tw, ty + f.TextHeight(), SC(Skin::FOCUS));
}

bool RadioButton::MsgChar(int c) {
  const int s = Scan(c);
  if (m_parent && (s == KEY_UP || s == KEY_DOWN || s == KEY_LEFT || s == KEY_RIGHT)) {
    std::vector<RadioButton*> group;
    for (Widget* w : m_parent->Children())
      if (auto* r = dynamic_cast<RadioButton*>(w); r && r->m_group == m_group && r->Usable()) group.push_back(r);
    int at = 0;
    for (std::size_t i = 0; i < group.size(); ++i)
      if (group[i] == this) at = static_cast<int>(i);
    const int n = static_cast<int>(group.size());
    const int next = ((at + ((s == KEY_UP || s == KEY_LEFT) ? -1 : 1)) % n + n) % n;
    if (group[next] != this) {
      m_parent->MoveFocus(group[next]);
      group[next]->Activate();
    }
    return true;
  }
  return Button::MsgChar(c);
}

void RadioButton::Activate() {
  Select();
  Notify(MSG_ACTIVATE, 1);
}

// ---- EditBox ----

void EditBox::SetText(const char* text, int limit) {
  if (limit >= 0) m_limit = limit;
  m_text = text ? text : "";
  Clip();
  m_cursor = static_cast<int>(m_text.size());
  m_scroll = 0;
  Redraw();
}

void EditBox::Clip() {
  if (m_limit >= 0 && static_cast<int>(m_text.size()) > m_limit) m_text.resize(m_limit);
  if (m_cursor > static_cast<int>(m_text.size())) m_cursor = static_cast<int>(m_text.size());
}

void EditBox::SetCursor(int pos) {
  m_cursor = pos < 0 ? 0 : pos > static_cast<int>(m_text.size()) ? static_cast<int>(m_text.size()) : pos;
  Redraw();
}

int EditBox::GetNumber() const { return std::atoi(m_text.c_str()); }

void EditBox::SetNumber(int v) { SetText(std::to_string(v).c_str()); }

bool EditBox::Accepts(int ch) const {
  if (ch < 32 || ch == 127) return false;
  if ((m_type & NUMERIC) && !(ch >= '0' && ch <= '9')) return false;
  if ((m_type & FILENAME) && std::strchr("/\\:*?\"<>|", ch)) return false;
  return true;
}

void EditBox::DrawBox(Bitmap& canvas, int rightInset) {
  Sunken(canvas, 0, 0, w() - 1, h() - 1, Disabled() ? SC(Skin::FACE) : SC(Skin::EDIT_BACK));
  const Font& f = GetFont();
  std::string shown = (m_type & PASSWORD) ? std::string(m_text.size(), '*') : m_text;
  const int inner = w() - 6 - rightInset;
  if (m_cursor < m_scroll) m_scroll = m_cursor;
  while (m_scroll < m_cursor &&
         f.TextLength(shown.substr(m_scroll, m_cursor - m_scroll).c_str()) > inner - 2)
    ++m_scroll;
  std::string visible = shown.substr(m_scroll < static_cast<int>(shown.size()) ? m_scroll : shown.size());
  while (!visible.empty() && f.TextLength(visible.c_str()) > inner) visible.pop_back();
  const int ty = (h() - f.TextHeight()) / 2;
  Bitmap inside = canvas.Sub(3, 0, inner, h());
  const bool sel = Selected() && HasFocus() && !m_text.empty();
  if (sel) {
    inside.RectFill(0, ty - 1, f.TextLength(visible.c_str()), ty + f.TextHeight(), SC(Skin::SELECT_BACK));
    inside.Text(f, visible.c_str(), 0, ty, SC(Skin::SELECT_TEXT));
  } else {
    inside.Text(f, visible.c_str(), 0, ty, Disabled() ? SC(Skin::TEXT_DISABLED) : TextColor());
  }
  if (HasFocus() && !sel) {
    const int cx = f.TextLength(shown.substr(m_scroll, m_cursor - m_scroll).c_str());
    inside.VLine(cx, ty - 1, ty + f.TextHeight(), SC(Skin::FOCUS));
  }
}

void EditBox::Draw(Bitmap& canvas) { DrawBox(canvas, 0); }

bool EditBox::MsgChar(int c) {
  const int s = Scan(c), ch = Ch(c);
  const int len = static_cast<int>(m_text.size());
  auto dropSelection = [&] {
    if (Selected()) {
      m_text.clear();
      m_cursor = 0;
      m_scroll = 0;
      Deselect();
    }
  };
  switch (s) {
    case KEY_LEFT: Deselect(); SetCursor(m_cursor - 1); return true;
    case KEY_RIGHT: Deselect(); SetCursor(m_cursor + 1); return true;
    case KEY_HOME: Deselect(); SetCursor(0); return true;
    case KEY_END: Deselect(); SetCursor(len); return true;
    case KEY_BACKSPACE:
      if (Selected()) {
        dropSelection();
      } else if (m_cursor > 0) {
        m_text.erase(m_cursor - 1, 1);
        --m_cursor;
      }
      Redraw();
      return true;
    case KEY_DEL:
      if (Selected())
        dropSelection();
      else if (m_cursor < len)
        m_text.erase(m_cursor, 1);
      Redraw();
      return true;
    case KEY_ENTER:
    case KEY_ENTER_PAD: Notify(MSG_ACTIVATE); return true;
    default: break;
  }
  if (!Accepts(ch)) return false;
  dropSelection();
  if (m_limit >= 0 && static_cast<int>(m_text.size()) >= m_limit) return true;
  m_text.insert(m_text.begin() + m_cursor, static_cast<char>(ch));
  ++m_cursor;
  Redraw();
  return true;
}

void EditBox::MsgLPress(int x, int) {
  const Font& f = GetFont();
  std::string shown = (m_type & PASSWORD) ? std::string(m_text.size(), '*') : m_text;
  int pos = m_scroll;
  while (pos < static_cast<int>(shown.size()) &&
         3 + f.TextLength(shown.substr(m_scroll, pos - m_scroll + 1).c_str()) <= x)
    ++pos;
  Deselect();
  SetCursor(pos);
}

void EditBox::MsgGotfocus() {
  m_cursor = static_cast<int>(m_text.size());
  Widget::MsgGotfocus();
}

void EditBox::MsgShortcut() { Widget::MsgShortcut(); }

// ---- SpinBox ----

SpinBox::SpinBox() {
  m_type = NUMERIC;
  m_text = "0";
  m_limit = 8;
}

void SpinBox::SetValue(int v) {
  if (v < m_min) v = m_min;
  if (v > m_max) v = m_max;
  SetNumber(v);
}

void SpinBox::StepBy(int n) {
  const int before = Value();
  SetValue(before + n * m_step);
  Deselect();
  if (Value() != before) Notify(n > 0 ? MSG_INC : MSG_DEC, Value());
}

void SpinBox::Draw(Bitmap& canvas) {
  const int bw = 13;
  DrawBox(canvas, bw);
  const int x = w() - bw - 2, half = (h() - 4) / 2;
  Raised(canvas, x, 2, x + bw - 1, 2 + half - 1, SC(Skin::FACE));
  Raised(canvas, x, 2 + half, x + bw - 1, h() - 3, SC(Skin::FACE));
  Arrow(canvas, x + bw / 2, 2 + half / 2, 0, Disabled() ? Color::gray : Color::black);
  Arrow(canvas, x + bw / 2, 2 + half + half / 2, 1, Disabled() ? Color::gray : Color::black);
}

bool SpinBox::MsgChar(int c) {
  switch (Scan(c)) {
    case KEY_UP: StepBy(1); return true;
    case KEY_DOWN: StepBy(-1); return true;
    case KEY_PGUP: StepBy(10); return true;
    case KEY_PGDN: StepBy(-10); return true;
    default: return EditBox::MsgChar(c);
  }
}

void SpinBox::MsgLPress(int x, int y) {
  if (x >= w() - 15)
    StepBy(y < h() / 2 ? 1 : -1);
  else
    EditBox::MsgLPress(x, y);
}

void SpinBox::MsgLostfocus() {
  SetValue(Value());
  EditBox::MsgLostfocus();
}

// ---- Separator, Panel, Image, HyperText ----

void Separator::Draw(Bitmap& canvas) {
  if (m_orient == HORIZONTAL) {
    const int y = h() / 2 > 0 ? h() / 2 - 1 : 0;
    canvas.HLine(0, y, w() - 1, SC(Skin::SHADOW));
    canvas.HLine(0, y + 1, w() - 1, SC(Skin::LIGHT));
  } else {
    const int x = w() / 2 > 0 ? w() / 2 - 1 : 0;
    canvas.VLine(x, 0, h() - 1, SC(Skin::SHADOW));
    canvas.VLine(x + 1, 0, h() - 1, SC(Skin::LIGHT));
  }
}

void Panel::Draw(Bitmap& canvas) {
  if (m_raised)
    Raised(canvas, 0, 0, w() - 1, h() - 1, SC(Skin::FACE));
  else
    canvas.Draw3DFrame(0, 0, w() - 1, h() - 1, SC(Skin::FACE), SC(Skin::SHADOW), SC(Skin::LIGHT));
}

bool Image::LoadBitmap(const char* path) {
  if (!m_owned.Load(path)) return false;
  m_bitmap = &m_owned;
  Redraw();
  return true;
}

void Image::Draw(Bitmap& canvas) {
  if (!m_bitmap || m_bitmap->IsNull()) return;
  if (m_stretch)
    m_bitmap->Stretch(canvas, 0, 0, w(), h());
  else
    m_bitmap->Blit(canvas, 0, 0, 0, 0, w(), h());
}

void HyperText::Draw(Bitmap& canvas) {
  if (!m_textMode.IsTransparent()) canvas.Clear(m_textMode);
  const Font& f = GetFont();
  const Color c = Disabled() ? Color::gray : Color::blue;
  const int tw = canvas.Text(f, m_text.c_str(), 1, (h() - f.TextHeight()) / 2, c);
  canvas.HLine(1, (h() - f.TextHeight()) / 2 + f.TextHeight(), tw, c);
  if (HasFocus()) DottedRect(canvas, 0, 0, tw + 2, h() - 1, SC(Skin::FOCUS));
}

// ---- Progress, Slider, Scroller ----

void Progress::SetPosition(int p) {
  if (p < m_min) p = m_min;
  if (p > m_max) p = m_max;
  if (p != m_pos) {
    m_pos = p;
    Redraw();
  }
}

void Progress::Draw(Bitmap& canvas) {
  Sunken(canvas, 0, 0, w() - 1, h() - 1, SC(Skin::EDIT_BACK));
  const int range = m_max - m_min;
  if (range <= 0) return;
  if (m_orient == HORIZONTAL) {
    const int fill = (w() - 4) * (m_pos - m_min) / range;
    if (fill > 0) canvas.RectFill(2, 2, 1 + fill, h() - 3, SC(Skin::SELECT_BACK));
  } else {
    const int fill = (h() - 4) * (m_pos - m_min) / range;
    if (fill > 0) canvas.RectFill(2, h() - 2 - fill, w() - 3, h() - 3, SC(Skin::SELECT_BACK));
  }
}

void Slider::SetValue(int v) {
  if (v < m_min) v = m_min;
  if (v > m_max) v = m_max;
  m_value = v;
  Redraw();
}

void Slider::UserSet(int v) {
  const int before = m_value;
  SetValue(v);
  if (m_value != before) Notify(MSG_SCROLL, m_value);
}

void Slider::Draw(Bitmap& canvas) {
  const int range = m_max - m_min;
  const int thumb = 10;
  if (m_orient == HORIZONTAL) {
    const int cy = h() / 2;
    Sunken(canvas, thumb / 2, cy - 2, w() - thumb / 2 - 1, cy + 2, SC(Skin::SHADOW));
    const int tx = range > 0 ? (w() - thumb) * (m_value - m_min) / range : 0;
    Raised(canvas, tx, 1, tx + thumb - 1, h() - 2, SC(Skin::FACE));
  } else {
    const int cx = w() / 2;
    Sunken(canvas, cx - 2, thumb / 2, cx + 2, h() - thumb / 2 - 1, SC(Skin::SHADOW));
    const int ty = range > 0 ? (h() - thumb) * (m_max - m_value) / range : 0;
    Raised(canvas, 1, ty, w() - 2, ty + thumb - 1, SC(Skin::FACE));
  }
  if (HasFocus()) DottedRect(canvas, 0, 0, w() - 1, h() - 1, SC(Skin::FOCUS));
}

bool Slider::MsgChar(int c) {
  switch (Scan(c)) {
    case KEY_LEFT: case KEY_DOWN: UserSet(m_value - 1); return true;
    case KEY_RIGHT: case KEY_UP: UserSet(m_value + 1); return true;
    case KEY_PGDN: UserSet(m_value - m_page); return true;
    case KEY_PGUP: UserSet(m_value + m_page); return true;
    case KEY_HOME: UserSet(m_min); return true;
    case KEY_END: UserSet(m_max); return true;
    default: return false;
  }
}

void Slider::SetFromPoint(int x, int y) {
  const int range = m_max - m_min;
  if (m_orient == HORIZONTAL) {
    const int span = w() - 10;
    if (span > 0) UserSet(m_min + ((x - 5) * range + span / 2) / span);
  } else {
    const int span = h() - 10;
    if (span > 0) UserSet(m_max - ((y - 5) * range + span / 2) / span);
  }
}

void Slider::MsgLPress(int x, int y) {
  m_dragging = true;
  SetFromPoint(x, y);
}
void Slider::MsgMousemove(int x, int y) {
  if (m_dragging) SetFromPoint(x, y);
}
void Slider::MsgLRelease(int, int) { m_dragging = false; }

void Scroller::SetPosition(int p) {
  if (p > MaxPos()) p = MaxPos();
  if (p < 0) p = 0;
  m_pos = p;
  Redraw();
}

void Scroller::UserSet(int p) {
  const int before = m_pos;
  SetPosition(p);
  if (m_pos != before) Notify(MSG_SCROLL, m_pos);
}

void Scroller::Draw(Bitmap& canvas) {
  const int t = Thickness();
  canvas.Clear(Color{230, 230, 230});
  const bool horiz = m_orient == HORIZONTAL;
  const int len = horiz ? w() : h();
  if (len < 3 * t) return;
  if (horiz) {
    Raised(canvas, 0, 0, t - 1, h() - 1, SC(Skin::FACE));
    Arrow(canvas, t / 2, h() / 2, 2, Color::black);
    Raised(canvas, w() - t, 0, w() - 1, h() - 1, SC(Skin::FACE));
    Arrow(canvas, w() - t / 2 - 1, h() / 2, 3, Color::black);
  } else {
    Raised(canvas, 0, 0, w() - 1, t - 1, SC(Skin::FACE));
    Arrow(canvas, w() / 2, t / 2, 0, Color::black);
    Raised(canvas, 0, h() - t, w() - 1, h() - 1, SC(Skin::FACE));
    Arrow(canvas, w() / 2, h() - t / 2 - 1, 1, Color::black);
  }
  const int track = len - 2 * t;
  int th = m_total <= m_visible ? track : track * m_visible / (m_total > 0 ? m_total : 1);
  if (th < 8) th = 8;
  const int at = t + (MaxPos() > 0 ? (track - th) * m_pos / MaxPos() : 0);
  if (horiz)
    Raised(canvas, at, 0, at + th - 1, h() - 1, SC(Skin::FACE));
  else
    Raised(canvas, 0, at, w() - 1, at + th - 1, SC(Skin::FACE));
  if (HasFocus()) DottedRect(canvas, 1, 1, w() - 2, h() - 2, SC(Skin::FOCUS));
}

bool Scroller::MsgChar(int c) {
  switch (Scan(c)) {
    case KEY_LEFT: case KEY_UP: UserSet(m_pos - m_inc); return true;
    case KEY_RIGHT: case KEY_DOWN: UserSet(m_pos + m_inc); return true;
    case KEY_PGUP: UserSet(m_pos - m_visible); return true;
    case KEY_PGDN: UserSet(m_pos + m_visible); return true;
    case KEY_HOME: UserSet(0); return true;
    case KEY_END: UserSet(MaxPos()); return true;
    default: return false;
  }
}

void Scroller::MsgLPress(int x, int y) {
  const int t = Thickness();
  const int at = m_orient == HORIZONTAL ? x : y;
  const int len = m_orient == HORIZONTAL ? w() : h();
  if (at < t)
    UserSet(m_pos - m_inc);
  else if (at >= len - t)
    UserSet(m_pos + m_inc);
  else
    UserSet(MaxPos() * (at - t) / (len - 2 * t > 0 ? len - 2 * t : 1));
}

void Scroller::MsgWheel(int delta) { UserSet(m_pos - delta * m_inc); }

// ---- Lists ----

int ListItem::h() const { return TheSkin().GetFont(0).TextHeight() + 4; }

void ListItem::Draw(Bitmap& canvas, int state) {
  const Font& f = TheSkin().GetFont(0);
  Color fg = Color::black;
  if (state >= 4 && state <= 5) {
    canvas.Clear(SC(Skin::SELECT_BACK));
    fg = SC(Skin::SELECT_TEXT);
  } else if (state >= 6) {
    fg = Color::gray;
  }
  canvas.Text(f, GetText(), 3, (canvas.h() - f.TextHeight()) / 2, fg);
}

ListBox::ListBox() = default;

void ListBox::InsertItem(ListItem* item, int pos) {
  if (!item) return;
  if (pos < 0 || pos > Size()) pos = Size();
  m_items.insert(m_items.begin() + pos, std::unique_ptr<ListItem>(item));
  if (m_sel >= pos && m_sel >= 0) ++m_sel;
  Redraw();
}

void ListBox::DeleteItem(int i) {
  if (i < 0 || i >= Size()) return;
  m_items.erase(m_items.begin() + i);
  if (m_sel >= Size()) m_sel = Size() - 1;
  if (m_top > 0 && m_top >= Size()) m_top = Size() - 1;
  Redraw();
}

void ListBox::DeleteAllItems() {
  m_items.clear();
  m_sel = -1;
  m_top = 0;
  Redraw();
}

ListItem* ListBox::GetItem(int i) const { return i >= 0 && i < Size() ? m_items[i].get() : nullptr; }

int ListBox::RowHeight() const { return m_items.empty() ? ListItem().h() : m_items[0]->h(); }

int ListBox::VisibleRows() const {
  const int r = (h() - 6 - HeaderHeight()) / RowHeight();
  return r > 0 ? r : 1;
}

void ListBox::SetSelection(int i) {
  m_sel = i < -1 ? -1 : i >= Size() ? Size() - 1 : i;
  Redraw();
}

void ListBox::ScrollToSelection() {
  if (m_sel < 0) return;
  if (m_sel < m_top) m_top = m_sel;
  if (m_sel >= m_top + VisibleRows()) m_top = m_sel - VisibleRows() + 1;
  Redraw();
}

void ListBox::UserSelect(int i) {
  if (Size() == 0) return;
  if (i < 0) i = 0;
  if (i >= Size()) i = Size() - 1;
  if (i == m_sel) return;
  m_sel = i;
  ScrollToSelection();
  Notify(MSG_SELECT, i);
  Notify(MSG_ACTIVATE, i);
}

void ListBox::Draw(Bitmap& canvas) {
  Bitmap& frame = S().GetBitmap(Skin::BMP_LIST);
  if (!frame.IsNull())
    frame.TiledBlit(canvas, 0, 0, w(), h());
  else
    Sunken(canvas, 0, 0, w() - 1, h() - 1, SC(Skin::EDIT_BACK));
  const int hh = HeaderHeight();
  if (hh > 0) {
    Bitmap head = canvas.Sub(3, 3, w() - 6, hh);
    DrawHeader(head);
  }
  const bool bar = Size() > VisibleRows();
  const int innerW = w() - 6 - (bar ? Scroller::Thickness() : 0);
  const int rh = RowHeight();
  for (int r = 0; r < VisibleRows() && m_top + r < Size(); ++r) {
    const int i = m_top + r;
    Bitmap row = canvas.Sub(3, 3 + hh + r * rh, innerW, rh);
    if (row.IsNull()) continue;
    int state = Disabled() ? 6 : i == m_sel ? 4 : 0;
    if (HasFocus()) state |= 1;
    m_items[i]->Draw(row, state);
    if (HasFocus() && i == m_sel) DottedRect(row, 0, 0, row.w() - 1, row.h() - 1, SC(Skin::SELECT_TEXT));
  }
  if (bar) VScrollBar(canvas, w() - 3 - Scroller::Thickness(), 3 + hh, h() - 6 - hh, Size(), VisibleRows(), m_top);
  if (HasFocus() && m_sel < 0) DottedRect(canvas, 2, 2, w() - 3, h() - 3, SC(Skin::FOCUS));
}

bool ListBox::MsgChar(int c) {
  if (Size() == 0) return false;
  switch (Scan(c)) {
    case KEY_UP: UserSelect(m_sel - 1); return true;
    case KEY_DOWN: UserSelect(m_sel + 1); return true;
    case KEY_HOME: UserSelect(0); return true;
    case KEY_END: UserSelect(Size() - 1); return true;
    case KEY_PGUP: UserSelect(m_sel - VisibleRows()); return true;
    case KEY_PGDN: UserSelect(m_sel + VisibleRows()); return true;
    default: return false;
  }
}

int ListBox::ItemAt(int y) const {
  const int r = (y - 3 - HeaderHeight()) / RowHeight();
  if (y < 3 + HeaderHeight() || r >= VisibleRows()) return -1;
  const int i = m_top + r;
  return i < Size() ? i : -1;
}

void ListBox::MsgLPress(int x, int y) {
  if (Size() > VisibleRows() && x >= w() - 3 - Scroller::Thickness()) {
    const int mid = 3 + HeaderHeight() + (h() - 6 - HeaderHeight()) / 2;
    const int maxTop = Size() - VisibleRows();
    m_top += y < mid ? -VisibleRows() : VisibleRows();
    if (m_top > maxTop) m_top = maxTop;
    if (m_top < 0) m_top = 0;
    Redraw();
    return;
  }
  const int i = ItemAt(y);
  lastChangeByMouse = true;
  if (i >= 0 && i == m_sel)
    Notify(MSG_SELECT, i);  // a click on the chosen row still counts as a choice
  else if (i >= 0)
    UserSelect(i);
  lastChangeByMouse = false;
}

void ListBox::MsgDClick(int, int y) {
  const int i = ItemAt(y);
  if (i >= 0 && i == m_sel) Notify(MSG_DCLICK, i);
}

void ListBox::MsgWheel(int delta) {
  const int maxTop = Size() > VisibleRows() ? Size() - VisibleRows() : 0;
  m_top -= delta;
  if (m_top > maxTop) m_top = maxTop;
  if (m_top < 0) m_top = 0;
  Redraw();
}

void ListView::AddColumn(const char* title, int width) {
  m_columns.push_back({title ? title : "", width});
  Redraw();
}

int ListView::HeaderHeight() const { return m_columns.empty() ? 0 : TheSkin().GetFont(0).TextHeight() + 6; }

void ListView::DrawHeader(Bitmap& canvas) {
  const Font& f = TheSkin().GetFont(0);
  int x = 0;
  for (const Column& c : m_columns) {
    Bitmap cell = canvas.Sub(x, 0, c.width, canvas.h());
    Raised(cell, 0, 0, cell.w() - 1, cell.h() - 1, SC(Skin::FACE));
    cell.Text(f, c.title.c_str(), 3, (cell.h() - f.TextHeight()) / 2, SC(Skin::HEADER_TEXT));
    x += c.width;
  }
}

void ListView::Draw(Bitmap& canvas) {
  if (m_columns.empty()) {
    ListBox::Draw(canvas);
    return;
  }
  // Rows are drawn by the list; the cells are split at tabs here.
  Bitmap& frame = S().GetBitmap(Skin::BMP_LIST);
  frame.TiledBlit(canvas, 0, 0, w(), h());
  const int hh = HeaderHeight();
  Bitmap head = canvas.Sub(3, 3, w() - 6, hh);
  DrawHeader(head);
  const Font& f = TheSkin().GetFont(0);
  const int rh = RowHeight();
  const bool bar = Size() > VisibleRows();
  const int innerW = w() - 6 - (bar ? Scroller::Thickness() : 0);
  for (int r = 0; r < VisibleRows() && m_top + r < Size(); ++r) {
    const int i = m_top + r;
    Bitmap row = canvas.Sub(3, 3 + hh + r * rh, innerW, rh);
    if (row.IsNull()) continue;
    Color fg = Disabled() ? Color::gray : Color::black;
    if (i == m_sel) {
      row.Clear(SC(Skin::SELECT_BACK));
      fg = SC(Skin::SELECT_TEXT);
    }
    std::string text = m_items[i]->GetText();
    int x = 0;
    std::size_t start = 0;
    for (const Column& c : m_columns) {
      const std::size_t tab = text.find('\t', start);
      const std::string cell = text.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      Bitmap cb = row.Sub(x, 0, c.width - 2, rh);
      cb.Text(f, cell.c_str(), 3, (rh - f.TextHeight()) / 2, fg);
      x += c.width;
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (HasFocus() && i == m_sel) DottedRect(row, 0, 0, row.w() - 1, row.h() - 1, SC(Skin::SELECT_TEXT));
  }
  if (bar) VScrollBar(canvas, w() - 3 - Scroller::Thickness(), 3 + hh, h() - 6 - hh, Size(), VisibleRows(), m_top);
}

// ---- ComboBox ----

namespace {
// The drop-down layer of a combo box: the list alone, closed by a click on
// an item, Enter or Space (keep the choice) or Escape (take it back).
class DropDown : public Dialog {
 public:
  explicit DropDown(ListBox& list) : m_list(list) { SetCloseOnOutsideClick(true); }
  bool accepted = false;
  void HandleEvent(Widget& obj, int msg, int arg1, int arg2) override {
    Dialog::HandleEvent(obj, msg, arg1, arg2);
    if (&obj != &m_list) return;
    if (msg == MSG_CHAR) {
      const int s = (arg1 >> 8) & 0xFF;
      if (s == KEY_ENTER || s == KEY_ENTER_PAD || s == KEY_SPACE) {
        accepted = true;
        Close(&m_list);
      } else if (s == KEY_ESC) {
        Close(nullptr);
      }
    } else if (msg == MSG_SELECT && m_list.lastChangeByMouse) {
      accepted = true;
      Close(&m_list);
    }
  }
  void Draw(Bitmap& canvas) override { DrawChildren(canvas); }

 private:
  ListBox& m_list;
};

}  // namespace

ComboBox::ComboBox() = default;

const char* ComboBox::GetText() const {
  const ListItem* it = m_list.GetItem(m_list.Selection());
  return it ? it->GetText() : "";
}

void ComboBox::Draw(Bitmap& canvas) {
  const int bw = 15;
  Sunken(canvas, 0, 0, w() - 1, h() - 1, Disabled() ? SC(Skin::FACE) : SC(Skin::EDIT_BACK));
  const Font& f = GetFont();
  Bitmap inside = canvas.Sub(3, 2, w() - bw - 6, h() - 4);
  const int ty = (inside.h() - f.TextHeight()) / 2;
  if (HasFocus()) {
    inside.RectFill(0, ty - 1, inside.w() - 1, ty + f.TextHeight(), SC(Skin::SELECT_BACK));
    inside.Text(f, GetText(), 1, ty, SC(Skin::SELECT_TEXT));
  } else {
    inside.Text(f, GetText(), 1, ty, Disabled() ? SC(Skin::TEXT_DISABLED) : TextColor());
  }
  const int x = w() - bw - 2;
  Raised(canvas, x, 2, x + bw - 1, h() - 3, SC(Skin::FACE));
  Arrow(canvas, x + bw / 2, h() / 2, 1, Disabled() ? Color::gray : Color::black);
}

void ComboBox::UserSelect(int i) {
  if (m_list.Size() == 0) return;
  if (i < 0) i = 0;
  if (i >= m_list.Size()) i = m_list.Size() - 1;
  if (i == m_list.Selection()) return;
  m_list.SetSelection(i);
  Redraw();
  Notify(MSG_ACTIVATE, i);
}

bool ComboBox::MsgChar(int c) {
  switch (Scan(c)) {
    case KEY_UP: UserSelect(m_list.Selection() - 1); return true;
    case KEY_DOWN: UserSelect(m_list.Selection() + 1); return true;
    case KEY_HOME: UserSelect(0); return true;
    case KEY_END: UserSelect(m_list.Size() - 1); return true;
    case KEY_ENTER:
    case KEY_ENTER_PAD:
    case KEY_SPACE: OpenList(); return true;
    default: return false;
  }
}

void ComboBox::MsgLPress(int, int) { OpenList(); }

void ComboBox::MsgShortcut() {
  Widget::MsgShortcut();
  OpenList();
}

void ComboBox::OpenList() {
  if (m_open || m_list.Size() == 0) return;
  m_open = true;
  Notify(MSG_OPEN);
  const int before = m_list.Selection();
  const int rowHeight = m_list.GetItem(0)->h() > 0 ? m_list.GetItem(0)->h() : 1;
  int most = m_listHeight > 0 ? (m_listHeight - 6) / rowHeight : 8;
  if (most < 1) most = 1;
  const int rows = m_list.Size() < most ? m_list.Size() : most;
  const Point p = ScreenPos();
  DropDown drop(m_list);
  drop.Shape(p.x, p.y + h(), w(), rows * rowHeight + 6);
  m_list.Shape(0, 0, w(), drop.h());
  drop.Add(m_list);
  m_list.ScrollToSelection();
  drop.Popup(nullptr, drop.x(), drop.y(), &m_list);
  drop.Remove(m_list);
  m_open = false;
  if (!drop.accepted) m_list.SetSelection(before);
  Redraw();
  Notify(MSG_CLOSEUP);
  if (m_list.Selection() != before) Notify(MSG_ACTIVATE, m_list.Selection());
}

// ---- TextArea ----

void TextArea::SetText(const char* text) {
  m_lines.clear();
  m_top = 0;
  if (text) AddText(text);
  m_wrapped.clear();
  Redraw();
}

void TextArea::AddText(const char* line) {
  if (!line) return;
  std::string cur;
  for (const char* p = line;; ++p) {
    if (*p == '\n' || *p == '\0') {
      m_lines.push_back(cur);
      cur.clear();
      if (*p == '\0' || p[1] == '\0') break;
    } else if (*p != '\r') {
      cur += *p;
    }
  }
  m_wrapped.clear();
  Redraw();
}

bool TextArea::LoadLinesFromFile(const char* path) {
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return false;
  m_lines.clear();
  m_top = 0;
  std::string cur;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        m_lines.push_back(cur);
        cur.clear();
      } else if (buf[i] != '\r') {
        cur += buf[i];
      }
    }
  if (!cur.empty()) m_lines.push_back(cur);
  std::fclose(f);
  m_wrapped.clear();
  Redraw();
  return true;
}

std::string TextArea::GetText() const {
  std::string out;
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    if (i) out += '\n';
    out += m_lines[i];
  }
  return out;
}

const std::vector<std::string>& TextArea::Wrapped() const {
  const int width = w() - 8 - Scroller::Thickness();
  if (m_wrappedWidth != width || m_wrapped.empty()) {
    m_wrapped.clear();
    const Font& f = TheSkin().GetFont(0);
    for (const std::string& l : m_lines)
      for (std::string& part : f.WrapLines(l.c_str(), width > 8 ? width : 8)) m_wrapped.push_back(std::move(part));
    m_wrappedWidth = width;
  }
  return m_wrapped;
}

int TextArea::VisibleLines() const {
  const int v = (h() - 6) / TheSkin().GetFont(0).TextHeight();
  return v > 0 ? v : 1;
}

void TextArea::ScrollTo(int line) {
  const int total = static_cast<int>(Wrapped().size());
  const int maxTop = total > VisibleLines() ? total - VisibleLines() : 0;
  m_top = line < 0 ? 0 : line > maxTop ? maxTop : line;
  Redraw();
}

void TextArea::Draw(Bitmap& canvas) {
  Sunken(canvas, 0, 0, w() - 1, h() - 1, m_textMode.IsTransparent() ? SC(Skin::EDIT_BACK) : m_textMode);
  const auto& lines = Wrapped();
  const Font& f = GetFont();
  const int total = static_cast<int>(lines.size());
  Bitmap inside = canvas.Sub(3, 3, w() - 6 - Scroller::Thickness(), h() - 6);
  for (int r = 0; r < VisibleLines() && m_top + r < total; ++r)
    inside.Text(f, lines[m_top + r].c_str(), 1, r * f.TextHeight(), TextColor());
  if (total > VisibleLines()) VScrollBar(canvas, w() - 3 - Scroller::Thickness(), 3, h() - 6, total, VisibleLines(), m_top);
  if (HasFocus()) DottedRect(canvas, 2, 2, w() - 3, h() - 3, SC(Skin::FOCUS));
}

bool TextArea::MsgChar(int c) {
  switch (Scan(c)) {
    case KEY_UP: ScrollTo(m_top - 1); return true;
    case KEY_DOWN: ScrollTo(m_top + 1); return true;
    case KEY_PGUP: ScrollTo(m_top - VisibleLines()); return true;
    case KEY_PGDN: ScrollTo(m_top + VisibleLines()); return true;
    case KEY_HOME: ScrollTo(0); return true;
    case KEY_END: ScrollTo(static_cast<int>(Wrapped().size())); return true;
    default: return false;
  }
}

void TextArea::MsgWheel(int delta) { ScrollTo(m_top - delta * 3); }

}  // namespace MAS
