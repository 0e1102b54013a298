#pragma once
// Widgets the program adds to the toolkit's: an IPv4 address box, a
// one-colour panel, a captioned group frame, a two-text value label, a
// centring image box and the splash window on it, a bouncing busy bar, a
// percentage bar filled with the shared picture, a flat icon button and the
// column headers of the report lists.
#include <string>
#include <vector>

#include "platform/masking/masking.h"

class CIpAddressBox : public MAS::Dialog {
 public:
  explicit CIpAddressBox(bool maskForm);
  void Place(int x, int y, int height);
  MAS::EditBox& Field(int i) { return m_fields[i]; }  // 0-3
  bool IsMaskForm() const { return m_mask; }
  int Value(int i) const { return m_fields[i].GetNumber(); }
  void Draw(MAS::Bitmap& canvas) override;
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  void Enable() override;
  void Disable() override;

 private:
  MAS::EditBox m_fields[4];
  int m_low[4], m_high[4];
  bool m_mask;
  int FieldOf(const MAS::Widget& w) const;
  void Clamp(int i);
};

class CColourPanel : public MAS::Widget {
 public:
  void SetColour(MAS::Color c) { m_colour = c; Redraw(); }
  MAS::Color Colour() const { return m_colour; }
  void Draw(MAS::Bitmap& canvas) override { canvas.Clear(m_colour); }
  bool MsgWantfocus() override { return false; }

 private:
  MAS::Color m_colour = MAS::Color::white;
};

class CGroupFrame : public MAS::Widget {
 public:
  CGroupFrame();
  void SetCaption(const char* text);
  const char* Caption() const { return m_hasCaption ? m_caption.c_str() : nullptr; }
  void SetCaptionBackground(MAS::Color c) { m_captionBack = c; Redraw(); }
  MAS::Color CaptionBackground() const { return m_captionBack; }
  void Draw(MAS::Bitmap& canvas) override;
  bool MsgWantfocus() override { return false; }
  MAS::Widget* WidgetAt(int, int) override { return nullptr; }

 private:
  std::string m_caption;
  bool m_hasCaption = false;
  MAS::Color m_captionBack;
};

class CValueLabel : public MAS::Label {
 public:
  CValueLabel();
  void SetText(int index, const char* text);  // 0 the caption, 1 the value
  void SetText(const char* text) override { SetText(0, text); }
  const char* Text(int index) const;
  void SetValueX(int x) { m_valueX = x; Redraw(); }
  int ValueX() const { return m_valueX; }
  void SetValueColour(MAS::Color c) { m_valueColour = c; Redraw(); }
  void SetValueFont(int choice) { m_fontChoice = choice; Redraw(); }  // 0 skin font 1, 1 skin font 0
  void SetBackground(MAS::Color c) { m_background = c; Redraw(); }
  MAS::Color Background() const { return m_background; }
  void Hide() override { m_hidden = true; Redraw(); }
  void Unhide() override { m_hidden = false; Redraw(); }
  bool IsHidden() const { return m_hidden; }
  int ValueTextX() const;  // where the value is drawn
  void Draw(MAS::Bitmap& canvas) override;

 private:
  std::string m_texts[2];
  bool m_set[2] = {false, false};
  int m_valueX = 0;
  bool m_hidden = false;
  MAS::Color m_valueColour = MAS::Color::black;
  int m_fontChoice = 0;
  MAS::Color m_background;
};

class CImageBox : public MAS::Image {
 public:
  bool SetPicture(const char* fileName);
  void SetSource(int x, int y) { m_sx = x; m_sy = y; Redraw(); }
  void Draw(MAS::Bitmap& canvas) override;

 private:
  int m_sx = 0, m_sy = 0;
};

class CSplashWindow : public MAS::Dialog {
 public:
  CSplashWindow();
  CImageBox& Picture() { return m_image; }
  void MsgInitSkin() override;

 private:
  MAS::ClearScreen m_clear;
  CImageBox m_image;
};

class CBusyBar : public MAS::Progress {
 public:
  void Draw(MAS::Bitmap& canvas) override;
  int BlockPosition() const { return m_block; }

 private:
  int m_block = 0;
  int m_direction = 1;
};

class CPercentBar : public MAS::Progress {
 public:
  CPercentBar(bool styleFlag, bool showPercent);
  bool SkinStyle() const { return m_skinStyle; }
  bool ShowsPercent() const { return m_showPercent; }
  void Draw(MAS::Bitmap& canvas) override;

 private:
  bool m_skinStyle = false;
  bool m_showPercent = false;
};

class CFlatButton : public MAS::Button {
 public:
  void SetIcon(int number) { m_icon = number; Redraw(); }
  int Icon() const { return m_icon; }
  void Draw(MAS::Bitmap& canvas) override;

 private:
  int m_icon = 0;
};

// One column of a report list's header.
struct CListColumn {
  CListColumn(const char* text, int width, int alignment, int x, int identifier);
  int x, width, alignment;
  std::string text;
  int identifier;
  int scrollOffset = 0;
};

CListColumn* FindColumn(std::vector<CListColumn>& columns, int identifier);
void DrawColumnHeaders(std::vector<CListColumn>& columns, MAS::Bitmap& header, int scrollOffset);
void DrawColumnHeader(const CListColumn& column, MAS::Bitmap& canvas, const MAS::Font& font, int innerOffset);
void DrawColumnText(const CListColumn& column, MAS::Bitmap& row, const MAS::Font& font, const char* text,
                    int rowHeight, MAS::Color textColour, MAS::Color shadowColour, int textShift, int leftIndent);
