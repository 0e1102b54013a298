#include "gui/dialogs/CustomWidgets.h"

#include <cstdio>
#include <cstring>

#include "gui/GuiEnv.h"
#include "platform/masking/AllegroApi.h"

using MAS::Bitmap;
using MAS::Color;
using MAS::Skin;
using MAS::TheSkin;

// ---- CIpAddressBox ----

CIpAddressBox::CIpAddressBox(bool maskForm) : m_mask(maskForm) {
  for (int i = 0; i < 4; ++i) {
    m_low[i] = (!maskForm && i == 0) ? 1 : 0;
    m_high[i] = (!maskForm && i == 0) ? 223 : 255;
    m_fields[i].SetType(MAS::EditBox::NUMERIC);
    m_fields[i].SetText("0", 3);
    Clamp(i);
    Add(m_fields[i]);
  }
  Shape(0, 0, 0, 0);
}

void CIpAddressBox::Place(int x, int y, int height) {
  const int d = TheSkin().GetFont(0).TextLength("0");
  for (int i = 0; i < 4; ++i) m_fields[i].Shape(6 * d * i, 0, 5 * d, height);
  Shape(x, y, 23 * d, height);
}

int CIpAddressBox::FieldOf(const MAS::Widget& w) const {
  for (int i = 0; i < 4; ++i)
    if (&m_fields[i] == &w) return i;
  return -1;
}

void CIpAddressBox::Clamp(int i) {
  int v = m_fields[i].GetNumber();
  if (v < m_low[i]) v = m_low[i];
  if (v > m_high[i]) v = m_high[i];
  char text[8];
  std::snprintf(text, sizeof text, "%d", v);
  m_fields[i].SetText(text, 3);
}

void CIpAddressBox::Draw(Bitmap& canvas) {
  Dialog::Draw(canvas);
  const int d = TheSkin().GetFont(0).TextLength("0");
  const int fh = m_fields[0].h();
  for (int gap = 0; gap < 3; ++gap) {
    const int cx = 6 * d * gap + 5 * d + d / 2;
    canvas.CircleFill(cx, fh * 2 / 3, 1, Color::black);
  }
}

void CIpAddressBox::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  Dialog::HandleEvent(obj, msg, arg1, arg2);
  const int i = FieldOf(obj);
  if (i < 0) return;
  if (msg == MAS::MSG_LOSTFOCUS) {
    Clamp(i);
  } else if (msg == MAS::MSG_GOTFOCUS) {
    // Typing into a field that just got the focus replaces its number.
    m_fields[i].Select();
  } else if (msg == MAS::MSG_CHAR) {
    const int scan = (arg1 >> 8) & 0xFF;
    if (scan == KEY_TAB) return;
    if (scan == KEY_SPACE) {
      if (i < 3) MoveFocus(&m_fields[i + 1]);
    } else if (i < 3 && m_fields[i].Cursor() >= 3 && !m_fields[i].Selected()) {
      MoveFocus(&m_fields[i + 1]);
    }
  }
}

void CIpAddressBox::Enable() {
  Dialog::Enable();
  for (auto& f : m_fields) f.Enable();
}

void CIpAddressBox::Disable() {
  Dialog::Disable();
  for (auto& f : m_fields) f.Disable();
}

// ---- CGroupFrame ----

CGroupFrame::CGroupFrame() : m_captionBack(TheSkin().GetColor(Skin::DIALOG_BACK)) {}

void CGroupFrame::SetCaption(const char* text) {
  m_hasCaption = text != nullptr;
  m_caption = text ? text : "";
  Redraw();
}

void CGroupFrame::Draw(Bitmap& canvas) {
  const MAS::Font& f = TheSkin().GetFont(0);
  const int W = w(), H = h();
  const int m = f.TextHeight() / 2;
  canvas.Polygon({{3, m}, {W - 4, m}, {W - 1, m + 3}, {W - 1, H - 4}, {W - 4, H - 1}, {3, H - 1}, {0, H - 4}, {0, m + 3}},
                 Color::gray);
  if (m_hasCaption) {
    const std::string text = " " + m_caption + " ";
    canvas.Text(f, text.c_str(), 8, 0, Disabled() ? Color::gray : Color::blue, m_captionBack);
  }
}

// ---- CValueLabel ----

CValueLabel::CValueLabel() : m_background(TheSkin().GetColor(Skin::DIALOG_BACK)) { ClearFlag(MAS::D_AUTOSIZE); }

void CValueLabel::SetText(int index, const char* text) {
  if (index < 0 || index > 1) return;
  m_texts[index] = text ? text : "";
  m_set[index] = text != nullptr;
  if (m_valueX == 0 && m_set[0]) m_valueX = TheSkin().GetFont(0).TextLength(m_texts[0].c_str()) + 10;
  Redraw();
}

const char* CValueLabel::Text(int index) const {
  return index >= 0 && index <= 1 && m_set[index] ? m_texts[index].c_str() : nullptr;
}

int CValueLabel::ValueTextX() const {
  const MAS::Font& f0 = TheSkin().GetFont(0);
  const int m = f0.TextLength("M");
  int x = f0.TextLength(m_texts[0].c_str());
  if (m > 0) x = x / m * m;
  return m_valueX > x ? m_valueX : x;
}

void CValueLabel::Draw(Bitmap& canvas) {
  if (!m_set[0] || !m_set[1] || m_hidden) return;
  canvas.Clear(m_background);
  const MAS::Font& f0 = TheSkin().GetFont(0);
  const MAS::Font& fv = TheSkin().GetFont(m_fontChoice == 1 ? 0 : 1);
  const Color shadow = TheSkin().GetColor(Skin::LABEL_SHADOW);
  canvas.Text(f0, m_texts[0].c_str(), 0, (h() - f0.TextHeight()) / 2, TheSkin().GetColor(Skin::LABEL_TEXT),
              Color::transparent, shadow);
  canvas.Text(fv, m_texts[1].c_str(), ValueTextX(), (h() - fv.TextHeight()) / 2, m_valueColour, Color::transparent,
              shadow);
}

// ---- CImageBox and CSplashWindow ----

bool CImageBox::SetPicture(const char* fileName) {
  m_sx = m_sy = 0;
  return LoadBitmap(fileName);
}

void CImageBox::Draw(Bitmap& canvas) {
  if (!m_bitmap || m_bitmap->IsNull()) return;
  const int bw = m_bitmap->w() - m_sx, bh = m_bitmap->h() - m_sy;
  const int dx = bw < w() ? (w() - bw) / 2 : 0;
  const int dy = bh < h() ? (h() - bh) / 2 : 0;
  m_bitmap->Blit(canvas, m_sx, m_sy, dx, dy, w(), h());
}

CSplashWindow::CSplashWindow() {
  m_clear.Shape(0, 0, MAS::ScreenW(), MAS::ScreenH());
  m_image.Shape(0, 0, MAS::ScreenW(), MAS::ScreenH());
  Add(m_clear);
  Add(m_image);
}

void CSplashWindow::MsgInitSkin() {
  Dialog::MsgInitSkin();
  m_clear.SetColor(Color(0, 78, 152));
}

// ---- CBusyBar ----

void CBusyBar::Draw(Bitmap& canvas) {
  if (m_orient != MAS::HORIZONTAL) {
    Progress::Draw(canvas);
    return;
  }
  const int W = w(), H = h() * 3 / 4;
  if (W > 0 && H > 0) canvas.Draw3DFrame(0, 0, W - 1, H - 4, Color::transparent, Color::gray, Color::white);
  const int range = m_max - m_min;
  if (range <= 0) return;
  const int B = static_cast<int>(W * (m_max * 0.15) / range);
  const int E = W * m_max / range;
  if (m_block < 2) {
    m_block = 3;
    m_direction = 1;
  } else if (E - B - 5 < m_block) {
    m_direction = -1;
    m_block = E - B - 5;
  } else if (m_direction == 1) {
    m_block += 2;
  }
  if (m_direction == -1) m_block -= 2;
  canvas.Draw3DFrame(m_block + 3, 3, m_block + B, H - 7, Color(110, 120, 190), Color::darkgray, Color::darkgray);
}

// ---- CPercentBar ----

CPercentBar::CPercentBar(bool styleFlag, bool showPercent) {
  m_skinStyle = styleFlag && (IsXpsSkin() || IsMacSkin());
  if (!m_skinStyle) m_showPercent = showPercent;
}

void CPercentBar::Draw(Bitmap& canvas) {
  if (m_skinStyle || m_orient != MAS::HORIZONTAL) {
    Progress::Draw(canvas);
    return;
  }
  const int W = w(), H = h() - 3;
  if (W > 0 && H > 0) canvas.Draw3DFrame(0, 0, W - 1, H - 4, Color(240, 240, 240), Color::gray, Color::gray);
  const int range = m_max - m_min;
  if (range <= 0) return;
  const int F = W * m_pos / range;
  const Bitmap& pic = SharedImages().progress;
  if (!pic.IsNull())
    for (int x = 2; x < F - 2; ++x) pic.DrawSprite(canvas, x, 2);
  if (m_showPercent) {
    char text[16];
    std::snprintf(text, sizeof text, "%d%%", m_pos * 100 / range);
    const MAS::Font& f1 = TheSkin().GetFont(1);
    canvas.Text(f1, text, W / 2 - 12, (h() - f1.TextHeight()) / 2 - 3, Color::black);
  }
}

// ---- CFlatButton ----

namespace {
const char* const kFolderUp[16] = {
    "................", "................", "..#####.........", ".#ooooo#........",
    "################", "#oooooooooooooo#", "#oooo#ooooooooo#", "#ooo###oooooooo#",
    "#oo#####ooooooo#", "#oooo#ooooooooo#", "#oooo#ooooooooo#", "#oooo#######ooo#",
    "#oooooooooooooo#", "#oooooooooooooo#", "################", "................"};
const char* const kRing[16] = {
    "................", "................", "................", "................",
    "................", "....########....", "...#oooooooo#...", "..#ooo####ooo#..",
    ".#ooo######ooo#.", "#ooo########ooo#", ".#ooo######ooo#.", "..#ooo####ooo#..",
    "...#oooooooo#...", "....########....", "................", "................"};
}  // namespace

void CFlatButton::Draw(Bitmap& canvas) {
  DrawFace(canvas);
  const char* const* pic = m_icon == 0 ? kFolderUp : m_icon == 8 ? kRing : nullptr;
  if (!pic) return;
  const bool pressed = TestFlag(MAS::D_PRESSED);
  const int ox = w() / 2 - (pressed ? 7 : 8), oy = pressed ? 2 : 1;
  const Color fill = Disabled() ? Color::lightgray : m_icon == 0 ? Color::yellow : Color::orange;
  const Color outline = Disabled() ? Color::gray : Color::black;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      if (pic[r][c] == '#') canvas.PutPixel(ox + c, oy + r, outline);
      if (pic[r][c] == 'o') canvas.PutPixel(ox + c, oy + r, fill);
    }
}

// ---- Report list columns ----

CListColumn::CListColumn(const char* text_, int width_, int alignment_, int x_, int identifier_)
    : x(x_), width(width_), alignment(alignment_), text(text_ ? text_ : ""), identifier(identifier_) {}

CListColumn* FindColumn(std::vector<CListColumn>& columns, int identifier) {
  if (columns.empty()) return nullptr;
  for (auto& c : columns)
    if (c.identifier == identifier) return &c;
  return &columns.front();
}

void DrawColumnHeaders(std::vector<CListColumn>& columns, Bitmap& header, int scrollOffset) {
  const Skin& s = TheSkin();
  header.Draw3DFrame(0, 0, header.w() - 1, header.h() - 1, s.GetColor(Skin::FACE), s.GetColor(Skin::LIGHT),
                     s.GetColor(Skin::DARK));
  const MAS::Font& f = s.GetFont(0);
  const int R = f.TextHeight() * 5 / 4;
  for (auto& c : columns) {
    c.scrollOffset = scrollOffset;
    if (c.x >= scrollOffset) {
      Bitmap part = header.Sub(c.x - scrollOffset, 0, c.width, R);
      if (!part.IsNull()) DrawColumnHeader(c, part, f, 0);
    } else if (c.x + c.width > scrollOffset) {
      Bitmap part = header.Sub(0, 0, c.x + c.width - scrollOffset, R);
      if (!part.IsNull()) DrawColumnHeader(c, part, f, scrollOffset - c.x);
    }
  }
}

void DrawColumnHeader(const CListColumn& column, Bitmap& canvas, const MAS::Font& font, int innerOffset) {
  const Skin& s = TheSkin();
  canvas.Draw3DFrame(0, 0, canvas.w() - 1, canvas.h() - 1, s.GetColor(Skin::FACE), s.GetColor(Skin::LIGHT),
                     s.GetColor(Skin::DARK));
  const int t = font.TextHeight();
  const int R = t * 5 / 4;
  const int tw = font.TextLength(column.text.c_str());
  const int x = column.alignment == 2 && tw <= canvas.w() ? (canvas.w() - tw) / 2 : 3 - innerOffset;
  canvas.Text(font, column.text.c_str(), x, (R - t) / 2, s.GetColor(Skin::HEADER_TEXT));
}

void DrawColumnText(const CListColumn& column, Bitmap& row, const MAS::Font& font, const char* text, int rowHeight,
                    Color textColour, Color shadowColour, int textShift, int leftIndent) {
  const int t = font.TextHeight();
  const int off = column.scrollOffset;
  if (column.x >= off - 2) {
    Bitmap part = row.Sub(column.x - off + 2, 0, column.width - leftIndent - 5, rowHeight);
    if (!part.IsNull()) part.Text(font, text, 1 - textShift, (rowHeight - t) / 2, textColour, Color::transparent, shadowColour);
  } else {
    const int remaining = column.x + column.width - leftIndent - off;
    if (remaining <= 5) return;
    Bitmap part = row.Sub(0, 0, remaining - 5, rowHeight);
    if (!part.IsNull())
      part.Text(font, text, column.x - off - textShift, (rowHeight - t) / 2, textColour, Color::transparent, shadowColour);
  }
}
