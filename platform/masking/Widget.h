#pragma once
// Widgets, dialogs and windows, and the event loop that runs them.
//
// A widget lives inside a dialog (its parent) at a position relative to the
// parent's client area. Dialogs hold widgets and other dialogs; a window is
// a dialog with a frame and a title bar. The event loop runs one layer per
// dialog that is executed or popped up; only the top layer gets input, all
// layers are drawn bottom to top. Widgets tell their parent what happened
// through the parent's HandleEvent with one of the messages below.
#include <string>
#include <vector>

#include "platform/masking/Core.h"

namespace MAS {

// Messages. The numbers are part of the toolkit's interface.
enum Message {
  MSG_START = 1,       // the dialog's loop starts
  MSG_END = 2,         // the dialog's loop ended
  MSG_DRAW = 3,
  MSG_CLICK = 4,
  MSG_DCLICK = 5,      // double click on a list row: open the item
  MSG_KEY = 6,
  MSG_CHAR = 7,        // a key: scan code in bits 8-15, character in bits 0-7
  MSG_UCHAR = 8,
  MSG_XCHAR = 9,       // a key that no widget used
  MSG_WANTFOCUS = 10,
  MSG_GOTFOCUS = 11,
  MSG_LOSTFOCUS = 12,
  MSG_GOTMOUSE = 13,
  MSG_LOSTMOUSE = 14,
  MSG_IDLE = 15,
  MSG_TIMER = 16,
  MSG_SHORTCUT = 17,   // a shortcut of the widget was pressed
  MSG_LPRESS = 18,
  MSG_LRELEASE = 19,
  MSG_MOUSEMOVE = 20,
  MSG_WHEEL = 21,
  MSG_INITSKIN = 22,
  MSG_CLOSE = 23,
  MSG_ACTIVATE = 27,   // the widget was used: a button pressed, a box ticked, an item chosen
  MSG_SCROLL = 29,     // a slider or scroller moved; the argument is its position
  MSG_SELECT = 33,     // a list's selection changed by the user; the argument is the index
  MSG_INC = 37,        // a spin box stepped up
  MSG_DEC = 38,        // a spin box stepped down
  MSG_OPEN = 39,       // a drop-down list opened
  MSG_CLOSEUP = 40,    // a drop-down list closed
};

// Widget flags.
enum Flag {
  D_EXIT = 0x1,          // activating the widget closes its dialog
  D_HIDDEN = 0x2,
  D_DISABLED = 0x4,
  D_SELECTED = 0x8,      // ticked box, chosen radio button, whole text of an edit box selected
  D_PRESSED = 0x10,
  D_AUTOSIZE = 0x8000,   // a label grows to fit its text
  W_RESIZABLE = 0x80000, // a window may size itself to its contents
  W_TOPMOST = 0x100000,  // a window inside another dialog is drawn and served above its siblings
};

class Dialog;

class Widget {
 public:
  Widget();
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // Geometry, relative to the parent's client area.
  void Setup(int x, int y, int w, int h, int key = 0, int flags = 0);
  void Shape(int x, int y, int w, int h);
  void Shape(const Rect& r) { Shape(r.x, r.y, r.w, r.h); }
  void Place(int x, int y);
  void Resize(int w, int h);
  int x() const { return m_rect.x; }
  int y() const { return m_rect.y; }
  int w() const { return m_rect.w; }
  int h() const { return m_rect.h; }
  void x(int v) { Place(v, m_rect.y); }
  void y(int v) { Place(m_rect.x, v); }
  void w(int v) { Resize(v, m_rect.h); }
  void h(int v) { Resize(m_rect.w, v); }
  Rect GetRect() const { return m_rect; }
  Point ScreenPos() const;  // top-left corner on the screen

  // State.
  virtual void Hide();
  virtual void Unhide();
  bool Hidden() const { return TestFlag(D_HIDDEN); }
  virtual void Enable();
  virtual void Disable();
  bool Disabled() const { return TestFlag(D_DISABLED); }
  virtual void Select();
  virtual void Deselect();
  bool Selected() const { return TestFlag(D_SELECTED); }
  void MakeExit() { SetFlag(D_EXIT); }
  bool IsExit() const { return TestFlag(D_EXIT); }
  void SetFlag(int f) { m_flags |= f; Redraw(); }
  void ClearFlag(int f) { m_flags &= ~f; Redraw(); }
  bool TestFlag(int f) const { return (m_flags & f) != 0; }
  int Flags() const { return m_flags; }
  // True when the widget and every parent are shown and enabled.
  bool Usable() const;

  // The widget's key: the Allegro scan code of its Alt shortcut, 0 for none.
  void Key(int scancode) { m_key = scancode; }
  int Key() const { return m_key; }

  void SetParent(Dialog* parent) { m_parent = parent; }
  Dialog* GetParent() const { return m_parent; }
  bool HasFocus() const;

  // Text look: the background behind texts (transparent by default), and
  // the skin font (0-2) and colours per widget state (-1: the skin's).
  void SetTextMode(Color background) { m_textMode = background; Redraw(); }
  Color GetTextMode() const { return m_textMode; }
  void SetFont(int fontIndex, int state = -1);
  void SetFontColor(Color text, Color shadow, int state = -1);
  const Font& GetFont() const;
  Color TextColor() const;
  Color ShadowColor() const;
  int State() const;  // WidgetState for the current flags and focus

  void Redraw();  // marks the screen for drawing

  // Messages to the widget itself.
  virtual void Draw(Bitmap& canvas);   // canvas: the widget's own rectangle
  virtual bool MsgChar(int c);         // key value; true when the widget used it
  virtual void MsgLPress(int x, int y);
  virtual void MsgLRelease(int x, int y);
  // The right button, pressed and let go over the widget.
  virtual void MsgRPress(int x, int y);
  virtual void MsgRRelease(int x, int y);
  virtual void MsgDClick(int x, int y);
  virtual void MsgMousemove(int x, int y);
  virtual void MsgWheel(int delta);
  virtual void MsgGotfocus();
  virtual void MsgLostfocus();
  virtual bool MsgWantfocus();         // may take the focus
  virtual bool MsgWantTab();           // is in the Tab order
  virtual void MsgShortcut();          // its shortcut was pressed
  virtual void MsgStart();
  virtual void MsgInitSkin();
  virtual void MsgIdle();
  virtual void UpdateSize();           // after a shape change
  virtual bool IsDialog() const { return false; }
  // The deepest widget at a point of the widget (relative coordinates).
  virtual Widget* WidgetAt(int px, int py);

  // Tells the parent's HandleEvent.
  void Notify(int msg, int arg1 = 0, int arg2 = 0);

  void* data = nullptr;  // free for the owner

 protected:
  Rect m_rect;
  int m_flags = 0;
  int m_key = 0;
  Dialog* m_parent = nullptr;
  Color m_textMode = Color::transparent;
  int m_fontIndex[4] = {-1, -1, -1, -1};
  Color m_fontColor[4];
  Color m_shadowColor[4];
  bool m_customColor[4] = {false, false, false, false};
};

// A container of widgets, and the unit the event loop runs.
class Dialog : public Widget {
 public:
  Dialog();
  ~Dialog() override;

  void Add(Widget& w);
  void Remove(Widget& w);
  bool Contains(const Widget& w) const;
  const std::vector<Widget*>& Children() const { return m_children; }

  // Messages from the dialog's widgets.
  virtual void HandleEvent(Widget& obj, int msg, int arg1 = 0, int arg2 = 0);
  virtual bool MsgClose();  // may the dialog close now?
  virtual void MsgTimer(int id);
  void MsgStart() override;
  void MsgInitSkin() override;
  void MsgIdle() override;

  // Runs the dialog full screen as the bottom layer until it closes; returns
  // the widget that closed it (null when none did).
  Widget* Execute(Widget* focus = nullptr);
  // Runs the dialog modally over `parent` at (x, y), or centred over it for
  // 0x8000; returns the widget that closed it, null when none did.
  Widget* Popup(Dialog* parent, int x = 0x8000, int y = 0x8000, Widget* focus = nullptr);
  // Asks the dialog to close; its loop ends after the current event.
  void Close(Widget* by = nullptr);
  Widget* ClosedBy() const { return m_closedBy; }
  bool Running() const { return m_running; }
  // One step of the event loop: timers, input, idle and drawing.
  static void Step();
  // Draws the layers as they stand and handles no input: what is typed
  // stays queued for the window the user sees next.
  static void Repaint();
  // The dialog whose layer is on top (the one that gets input), null when
  // no loop runs.
  static Dialog* Top();

  void Centre();
  // The focus of the dialog's layer. MoveFocus(widget) gives it to the
  // widget; MoveFocus(n) moves it n places along the Tab order (0: the next).
  void MoveFocus(Widget* w);
  void MoveFocus(int steps);
  Widget* Focus() const;
  void SetMouseCursor(int cursor);
  static int MouseCursor();

  virtual void ResizeClientArea(int w, int h);
  virtual void ResizeClientArea(const Size& s) { ResizeClientArea(s.w, s.h); }
  virtual Point ClientOffset() const { return {0, 0}; }
  Size ClientSize() const;

  void Draw(Bitmap& canvas) override;
  bool IsDialog() const override { return true; }
  bool MsgWantfocus() override { return false; }
  Widget* WidgetAt(int px, int py) override;
  void UpdateSize() override;

  // Background colour of the dialog's area (transparent draws nothing).
  void SetBackground(Color c) { m_background = c; Redraw(); }
  // A layer that closes (without a widget) when the mouse is pressed
  // outside it, as a drop-down list does.
  void SetCloseOnOutsideClick(bool on) { m_closeOnOutside = on; }
  bool CloseOnOutsideClick() const { return m_closeOnOutside; }
  // Widgets of the dialog and its inner dialogs in Tab order.
  void CollectTabOrder(std::vector<Widget*>& out);
  void DrawChildren(Bitmap& canvas);

  Dialog* LayerRoot();  // the executed or popped-up dialog this one is in

 protected:
  std::vector<Widget*> m_children;
  Color m_background = Color::transparent;
  Widget* m_focus = nullptr;      // meaningful on a layer root
  Widget* m_closedBy = nullptr;
  bool m_closeRequested = false;
  bool m_running = false;
  bool m_isLayer = false;
  bool m_closeOnOutside = false;
  friend class Widget;
  friend struct LoopAccess;
};

// A dialog with a frame, a title bar and a close box.
class Window : public Dialog {
 public:
  Window();
  void SetTitle(const char* title) { m_title = title ? title : ""; Redraw(); }
  const std::string& Title() const { return m_title; }
  void HideCloseButton() { m_closeBox = false; Redraw(); }
  void ShowCloseButton() { m_closeBox = true; Redraw(); }
  bool CloseButtonShown() const { return m_closeBox; }
  // Whether Escape closes the window (it does by default).
  void SetEscapeCloses(bool v) { m_escapeCloses = v; }
  bool EscapeCloses() const { return m_escapeCloses; }

  void ResizeClientArea(int w, int h) override;
  using Dialog::ResizeClientArea;
  Point ClientOffset() const override;
  void Draw(Bitmap& canvas) override;
  void MsgLPress(int x, int y) override;
  bool MsgChar(int c) override;
  Widget* WidgetAt(int px, int py) override;
  static int TitleHeight();
  static constexpr int kBorder = 3;

 private:
  std::string m_title;
  bool m_closeBox = true;
  bool m_escapeCloses = true;
  Rect CloseBoxRect() const;
};

// Fills its rectangle (usually the whole screen) with one colour.
class ClearScreen : public Widget {
 public:
  void SetColor(Color c) { m_color = c; Redraw(); }
  Color GetColor() const { return m_color; }
  void Draw(Bitmap& canvas) override;
  bool MsgWantfocus() override { return false; }
  Widget* WidgetAt(int, int) override { return nullptr; }

 private:
  Color m_color{0, 0, 0};
};

// A keyboard shortcut: a key with the shift flags that must be held. It
// works on its widget as if that widget were used, or, without a widget,
// sends MSG_ACTIVATE from itself to its dialog. A shortcut without shift
// flags yields to a focused widget that uses the key.
class Shortcut : public Widget {
 public:
  void Setup(int scancode, int shifts, Widget* target = nullptr);
  int ScanCode() const { return m_scan; }
  int Shifts() const { return m_shifts; }
  Widget* Target() const { return m_target; }
  bool Matches(int scancode, int shifts) const;
  void Fire();
  bool MsgWantfocus() override { return false; }
  void Draw(Bitmap&) override {}
  Widget* WidgetAt(int, int) override { return nullptr; }

 private:
  int m_scan = 0, m_shifts = 0;
  Widget* m_target = nullptr;
};

}  // namespace MAS
