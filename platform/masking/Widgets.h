#pragma once
// The ordinary widgets of the toolkit. Keyboard use: Tab and Shift-Tab move
// between them; buttons, boxes and hypertext work with Enter and Space;
// lists, sliders, spin and combo boxes with the arrows, Home, End, PgUp and
// PgDn; a combo box opens its list with Enter, Space or Alt-Down.
#include <memory>
#include <string>
#include <vector>

#include "platform/masking/Widget.h"

namespace MAS {

// Horizontal or vertical, for separators, bars, sliders and scrollers.
enum Orientation { VERTICAL = 0, HORIZONTAL = 1 };

class Label : public Widget {
 public:
  Label();
  virtual void SetText(const char* text);
  const std::string& GetText() const { return m_text; }
  void SetWordWrap(bool on) { m_wrap = on; Redraw(); }
  bool WordWrap() const { return m_wrap; }
  enum Align { LEFT = 0, CENTRE = 1, RIGHT = 2 };
  void SetAlignment(int a) { m_align = a; Redraw(); }
  void Draw(Bitmap& canvas) override;
  bool MsgWantfocus() override { return false; }

 protected:
  std::string m_text;
  bool m_wrap = false;
  int m_align = LEFT;
};

class Button : public Widget {
 public:
  void SetText(const char* text) { m_text = text ? text : ""; Redraw(); }
  const std::string& GetText() const { return m_text; }
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;
  void MsgLPress(int x, int y) override;
  void MsgLRelease(int x, int y) override;
  void MsgShortcut() override;
  virtual void Activate();  // as if pressed and released

 protected:
  std::string m_text;
  void DrawFace(Bitmap& canvas);
};

class CheckBox : public Button {
 public:
  void Draw(Bitmap& canvas) override;
  void Activate() override;  // toggles
};

// Radio buttons of one group in one dialog exclude each other.
class RadioButton : public Button {
 public:
  void SetGroup(int g) { m_group = g; }
  int Group() const { return m_group; }
  void Select() override;  // also clears the others of the group
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;  // arrows move along the group
  void Activate() override;

 private:
  int m_group = 0;
};

// One line of editable text. Types: 1 digits only, 16 hidden (password),
// 64 no path separators or wildcard characters; types add up.
class EditBox : public Widget {
 public:
  enum Type { NUMERIC = 1, PASSWORD = 16, FILENAME = 64 };
  void SetText(const char* text, int limit = -1);
  const std::string& GetText() const { return m_text; }
  void SetLimit(int chars) { m_limit = chars; Clip(); }
  int Limit() const { return m_limit; }
  void SetType(int t) { m_type = t; }
  int GetType() const { return m_type; }
  int Cursor() const { return m_cursor; }
  void SetCursor(int pos);
  int GetNumber() const;  // the text as a number, 0 when it is none
  void SetNumber(int v);
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;
  void MsgLPress(int x, int y) override;
  void MsgGotfocus() override;
  void MsgShortcut() override;

 protected:
  std::string m_text;
  int m_limit = 256;
  int m_type = 0;
  int m_cursor = 0;
  int m_scroll = 0;  // first character shown
  bool Accepts(int ch) const;
  void Clip();
  void DrawBox(Bitmap& canvas, int rightInset);
};

// A number in an edit box with arrows to step it.
class SpinBox : public EditBox {
 public:
  SpinBox();
  EditBox& Editor() { return *this; }
  void SetRange(int lo, int hi) { m_min = lo; m_max = hi; SetValue(Value()); }
  void SetStep(int s) { m_step = s < 1 ? 1 : s; }
  int Value() const { return GetNumber(); }
  void SetValue(int v);
  int Min() const { return m_min; }
  int Max() const { return m_max; }
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;
  void MsgLPress(int x, int y) override;
  void MsgLostfocus() override;

 private:
  int m_min = 0, m_max = 100, m_step = 1;
  void StepBy(int n);
};

class Separator : public Widget {
 public:
  void SetOrientation(int o) { m_orient = o; Redraw(); }
  void Draw(Bitmap& canvas) override;
  bool MsgWantfocus() override { return false; }

 private:
  int m_orient = HORIZONTAL;
};

// A framed area (sunken by default).
class Panel : public Widget {
 public:
  void SetRaised(bool r) { m_raised = r; Redraw(); }
  void Draw(Bitmap& canvas) override;
  bool MsgWantfocus() override { return false; }

 private:
  bool m_raised = false;
};

class Image : public Widget {
 public:
  // The widget shows the bitmap without owning it (null shows nothing).
  void SetBitmap(Bitmap* bmp) { m_bitmap = bmp; Redraw(); }
  Bitmap* GetBitmap() const { return m_bitmap; }
  // Loads a picture the widget then owns; false when it cannot be read.
  bool LoadBitmap(const char* path);
  void SetStretch(bool s) { m_stretch = s; Redraw(); }
  void Draw(Bitmap& canvas) override;
  bool MsgWantfocus() override { return false; }

 protected:
  Bitmap* m_bitmap = nullptr;
  Bitmap m_owned;
  bool m_stretch = false;
};

// Underlined text that works like a button.
class HyperText : public Button {
 public:
  void Draw(Bitmap& canvas) override;
};

// A bar from `min` to `max` filled up to its position.
class Progress : public Widget {
 public:
  void SetRange(int lo, int hi) { m_min = lo; m_max = hi > lo ? hi : lo + 1; Redraw(); }
  void SetPosition(int p);
  int Position() const { return m_pos; }
  int Min() const { return m_min; }
  int Max() const { return m_max; }
  void SetIncrement(int i) { m_inc = i; }
  void Increment() { SetPosition(m_pos + m_inc > m_max ? m_min : m_pos + m_inc); }
  void SetOrientation(int o) { m_orient = o; Redraw(); }
  int Orientation() const { return m_orient; }
  void Draw(Bitmap& canvas) override;
  bool MsgWantfocus() override { return false; }

 protected:
  int m_min = 0, m_max = 100, m_pos = 0, m_inc = 1;
  int m_orient = HORIZONTAL;
};

// A value picked along a track.
class Slider : public Widget {
 public:
  void SetRange(int lo, int hi) { m_min = lo; m_max = hi > lo ? hi : lo; SetValue(m_value); }
  void SetValue(int v);
  int Value() const { return m_value; }
  void SetOrientation(int o) { m_orient = o; Redraw(); }
  void SetPageStep(int s) { m_page = s < 1 ? 1 : s; }
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;
  void MsgLPress(int x, int y) override;
  void MsgMousemove(int x, int y) override;
  void MsgLRelease(int x, int y) override;

 protected:
  int m_min = 0, m_max = 100, m_value = 0, m_page = 10;
  int m_orient = HORIZONTAL;
  bool m_dragging = false;
  void SetFromPoint(int x, int y);
  void UserSet(int v);
};

// A scroll bar over `total` units of which `visible` are shown.
class Scroller : public Widget {
 public:
  void SetRange(int total) { m_total = total < 0 ? 0 : total; SetPosition(m_pos); }
  void SetVisible(int visible) { m_visible = visible < 1 ? 1 : visible; SetPosition(m_pos); }
  void SetPosition(int p);
  int Position() const { return m_pos; }
  int Total() const { return m_total; }
  int VisiblePart() const { return m_visible; }
  void SetIncrement(int i) { m_inc = i < 1 ? 1 : i; }
  void SetOrientation(int o) { m_orient = o; Redraw(); }
  static int Thickness() { return 14; }
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;
  void MsgLPress(int x, int y) override;
  void MsgWheel(int delta) override;

 private:
  int m_total = 100, m_visible = 10, m_pos = 0, m_inc = 1;
  int m_orient = VERTICAL;
  void UserSet(int p);
  int MaxPos() const { return m_total > m_visible ? m_total - m_visible : 0; }
};

// One row of a list. States for drawing: 0-1 normal, 2-3 focused, 4-5
// selected, 6-7 disabled (the odd values with the list focused).
class ListItem {
 public:
  virtual ~ListItem() = default;
  virtual const char* GetText() const { return ""; }
  virtual void Draw(Bitmap& canvas, int state);
  virtual int h() const;
  int data = 0;
};

class ListItemString : public ListItem {
 public:
  explicit ListItemString(const char* text = "", int data_ = 0) : m_text(text ? text : "") { data = data_; }
  const char* GetText() const override { return m_text.c_str(); }
  void SetText(const char* t) { m_text = t ? t : ""; }

 protected:
  std::string m_text;
};

class ListBox : public Widget {
 public:
  ListBox();
  // The list owns its items.
  void InsertItem(ListItem* item, int pos = -1);
  void AddItem(const char* text, int data = 0) { InsertItem(new ListItemString(text, data)); }
  void DeleteItem(int i);
  void DeleteAllItems();
  int Size() const { return static_cast<int>(m_items.size()); }
  ListItem* GetItem(int i) const;
  int Selection() const { return m_sel; }
  void SetSelection(int i);  // -1 for none
  void ScrollToSelection();
  int TopIndex() const { return m_top; }
  int VisibleRows() const;
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;
  void MsgLPress(int x, int y) override;
  void MsgDClick(int x, int y) override;
  void MsgWheel(int delta) override;
  bool lastChangeByMouse = false;  // while a press is being handled

 protected:
  std::vector<std::unique_ptr<ListItem>> m_items;
  int m_sel = -1;
  int m_top = 0;
  virtual int HeaderHeight() const { return 0; }
  virtual void DrawHeader(Bitmap&) {}
  int RowHeight() const;
  int ItemAt(int y) const;
  void UserSelect(int i);
};

// A list whose rows have columns: each item's text holds the cells
// separated by tab characters, drawn under a header row.
class ListView : public ListBox {
 public:
  void AddColumn(const char* title, int width);
  int Columns() const { return static_cast<int>(m_columns.size()); }
  void Draw(Bitmap& canvas) override;

 protected:
  struct Column {
    std::string title;
    int width;
  };
  std::vector<Column> m_columns;
  int HeaderHeight() const override;
  void DrawHeader(Bitmap& canvas) override;
};

// A closed box showing the chosen item; its list drops down on request.
class ComboBox : public Widget {
 public:
  ComboBox();
  ListBox& List() { return m_list; }
  void AddItem(const char* text, int data = 0) { m_list.AddItem(text, data); Redraw(); }
  int Selection() const { return m_list.Selection(); }
  void SetSelection(int i) { m_list.SetSelection(i); Redraw(); }
  const char* GetText() const;
  bool IsOpen() const { return m_open; }
  // The most pixels the dropped-down list may take (0: eight rows).
  void SetListHeight(int pixels) { m_listHeight = pixels; }
  int ListHeight() const { return m_listHeight; }
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;
  void MsgLPress(int x, int y) override;
  void MsgShortcut() override;
  void OpenList();  // runs the drop-down list modally

 private:
  ListBox m_list;
  bool m_open = false;
  int m_listHeight = 0;
  void UserSelect(int i);
};

// Read-only text of many lines, wrapped to the width, with a scroll bar.
class TextArea : public Widget {
 public:
  void SetText(const char* text);
  void AddText(const char* line);  // one more line (line feeds split it)
  // Replaces the text with the file's lines; false when it cannot be read.
  bool LoadLinesFromFile(const char* path);
  std::string GetText() const;
  int Lines() const { return static_cast<int>(m_lines.size()); }
  int TopLine() const { return m_top; }
  void ScrollTo(int line);
  void Draw(Bitmap& canvas) override;
  bool MsgChar(int c) override;
  void MsgWheel(int delta) override;
  void UpdateSize() override { m_wrapped.clear(); }

 private:
  std::vector<std::string> m_lines;
  mutable std::vector<std::string> m_wrapped;  // the lines as drawn
  mutable int m_wrappedWidth = -1;
  int m_top = 0;
  const std::vector<std::string>& Wrapped() const;
  int VisibleLines() const;
};

}  // namespace MAS
