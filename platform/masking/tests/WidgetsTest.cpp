// The toolkit without a screen: widgets in a popped-up window, driven by
// events put into the input queue, which the loop handles like real input.
#include "platform/masking/AllegroApi.h"
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>
#include <string>

#include "platform/masking/masking.h"

namespace {
using namespace MAS;

class Toolkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Settings::gfxMode = 0;
    ASSERT_FALSE(InstallMASkinG(nullptr, 0));
  }
  void SetUp() override {
    Input::Clear();
    Input::ResetStarved();
  }
  static void Key(int scan, int ch = 0, int shifts = 0) { Input::PushKey(scan, ch, shifts); }
  static void Type(const char* s) {
    for (; *s; ++s) {
      int scan = 0;
      if (*s >= 'a' && *s <= 'z') scan = KEY_A + (*s - 'a');
      if (*s >= '0' && *s <= '9') scan = KEY_0 + (*s - '0');
      if (*s == ' ') scan = KEY_SPACE;
      Key(scan, *s);
    }
  }
};

// One window with one widget of each kind that takes the focus.
struct Form : Window {
  Label label;
  Button ok;
  CheckBox check;
  RadioButton r1, r2;
  EditBox edit;
  SpinBox spin;
  Slider slider;
  Scroller scroller;
  ListBox list;
  ComboBox combo;
  TextArea text;
  HyperText link;
  Separator sep;
  Progress bar;
  std::vector<std::pair<int, int>> events;  // message, argument
  Form() {
    SetTitle("Form");
    ResizeClientArea(400, 300);
    label.Shape(5, 5, 100, 10);
    label.SetText("A label");
    ok.Shape(5, 20, 60, 20);
    ok.SetText("&Ok");
    ok.MakeExit();
    check.Shape(5, 45, 100, 14);
    check.SetText("Check");
    r1.Shape(5, 62, 100, 14);
    r1.SetText("One");
    r1.Select();
    r2.Shape(5, 78, 100, 14);
    r2.SetText("Two");
    edit.Shape(5, 95, 100, 16);
    spin.Shape(5, 115, 60, 16);
    spin.SetRange(0, 5);
    slider.Shape(120, 5, 100, 16);
    scroller.Shape(120, 25, 100, 14);
    scroller.SetOrientation(HORIZONTAL);
    scroller.SetRange(50);
    scroller.SetVisible(10);
    list.Shape(120, 45, 100, 60);
    for (const char* s : {"alpha", "beta", "gamma"}) list.AddItem(s);
    combo.Shape(120, 110, 100, 16);
    for (const char* s : {"red", "green", "blue"}) combo.AddItem(s);
    combo.SetSelection(0);
    text.Shape(230, 5, 150, 60);
    text.SetText("line one\nline two");
    link.Shape(230, 70, 80, 12);
    link.SetText("more");
    sep.Shape(5, 140, 300, 2);
    bar.Shape(5, 150, 100, 12);
    bar.SetPosition(40);
    for (Widget* w : std::initializer_list<Widget*>{&label, &ok, &check, &r1, &r2, &edit, &spin, &slider, &scroller,
                                                    &list, &combo, &text, &link, &sep, &bar})
      Add(*w);
  }
  void HandleEvent(Widget& obj, int msg, int a1, int a2) override {
    Window::HandleEvent(obj, msg, a1, a2);
    if (msg == MSG_ACTIVATE || msg == MSG_SCROLL) events.push_back({msg, a1});
  }
};

TEST_F(Toolkit, TabReachesEveryWidgetThatTakesInputInOrderAndShiftTabGoesBack) {
  Form f;
  Dialog screen;
  std::vector<Widget*> seen;
  struct Probe : Dialog {};
  const int taken = Input::KeysTaken();
  // Twelve Tabs visit the twelve input widgets once each and come back round.
  for (int i = 0; i < 12; ++i) Key(KEY_TAB, '\t');
  Key(KEY_TAB, '\t', KB_SHIFT_FLAG);
  Key(KEY_ESC, 27);
  std::vector<Widget*> order;
  f.CollectTabOrder(order);
  EXPECT_EQ(order, (std::vector<Widget*>{&f.ok, &f.check, &f.r1, &f.r2, &f.edit, &f.spin, &f.slider, &f.scroller,
                                          &f.list, &f.combo, &f.text, &f.link}));
  EXPECT_EQ(f.Popup(&screen), nullptr);
  // Started on the first, twelve steps round to it again, one back: the last.
  EXPECT_EQ(f.Focus(), &f.link);
  EXPECT_EQ(Input::Starved(), 0);
  // Every key the loop took is counted, for a test that sends keys from outside.
  EXPECT_EQ(Input::KeysTaken() - taken, 14);
}

TEST_F(Toolkit, KeysWorkEveryWidget) {
  Form f;
  Dialog screen;
  Key(KEY_TAB, '\t');                 // check box
  Key(KEY_SPACE, ' ');                // ticks it
  Key(KEY_TAB, '\t');                 // radio one
  Key(KEY_DOWN);                      // radio two chosen, and focused
  Key(KEY_TAB, '\t');                 // edit box
  Type("ab1");
  Key(KEY_BACKSPACE, 8);
  Key(KEY_TAB, '\t');                 // spin box
  Key(KEY_UP), Key(KEY_UP), Key(KEY_END), Key(KEY_DOWN);  // 0 -> 2, End is the edit's own
  Key(KEY_TAB, '\t');                 // slider
  Key(KEY_END), Key(KEY_LEFT);
  Key(KEY_TAB, '\t');                 // scroller
  Key(KEY_PGDN);
  Key(KEY_TAB, '\t');                 // list
  Key(KEY_DOWN), Key(KEY_DOWN);
  Key(KEY_TAB, '\t');                 // combo
  Key(KEY_DOWN);                      // green
  Key(KEY_ENTER, 13);                 // opens the list
  Key(KEY_DOWN), Key(KEY_ENTER, 13);  // blue, chosen
  Key(KEY_TAB, '\t');                 // text area
  Key(KEY_DOWN);
  Key(KEY_TAB, '\t');                 // link
  Key(KEY_TAB, '\t');                 // Ok
  Key(KEY_ENTER, 13);
  EXPECT_EQ(f.Popup(&screen), &f.ok);
  EXPECT_TRUE(f.check.Selected());
  EXPECT_FALSE(f.r1.Selected());
  EXPECT_TRUE(f.r2.Selected());
  EXPECT_EQ(f.edit.GetText(), "ab");
  EXPECT_EQ(f.spin.Value(), 1);
  EXPECT_EQ(f.slider.Value(), 99);
  EXPECT_EQ(f.scroller.Position(), 10);
  EXPECT_EQ(f.list.Selection(), 1);  // none, then alpha, then beta
  EXPECT_EQ(f.combo.Selection(), 2);
  EXPECT_STREQ(f.combo.GetText(), "blue");
  EXPECT_EQ(Input::Starved(), 0);
}

TEST_F(Toolkit, NumericAndFileNameEditsRefuseWhatTheyCannotHold) {
  EditBox e;
  e.SetType(EditBox::NUMERIC);
  e.SetText("", 3);
  for (int c : {'1', 'x', '2', '3', '4'}) e.MsgChar((KEY_A << 8) | c);
  EXPECT_EQ(e.GetText(), "123");
  EditBox n;
  n.SetType(EditBox::FILENAME);
  for (int c : {'a', '/', 'b', '*', 'c'}) n.MsgChar(c);
  EXPECT_EQ(n.GetText(), "abc");
  n.Select();
  n.MsgChar('z');  // typing over a selected text replaces it
  EXPECT_EQ(n.GetText(), "z");
}

TEST_F(Toolkit, MouseClickOnAButtonEndsThePopupAndTheCloseBoxEndsItWithout) {
  Form f;
  Dialog screen;
  f.Centre();
  const int taken = Input::KeysTaken();
  Input::PushClick(0, 0);  // outside the window: nothing
  const Point p = {(ScreenW() - f.w()) / 2, (ScreenH() - f.h()) / 2};
  const Point o = f.ClientOffset();
  Input::PushClick(p.x + o.x + f.check.x() + 3, p.y + o.y + f.check.y() + 3);
  Input::PushClick(p.x + o.x + f.ok.x() + 5, p.y + o.y + f.ok.y() + 5);
  EXPECT_EQ(f.Popup(&screen), &f.ok);
  EXPECT_TRUE(f.check.Selected());
  // The close box sits at the right end of the title bar.
  Input::PushClick(p.x + f.w() - Window::kBorder - 6, p.y + Window::kBorder + 6);
  EXPECT_EQ(f.Popup(&screen), nullptr);
  EXPECT_EQ(Input::Starved(), 0);
  EXPECT_EQ(Input::KeysTaken(), taken) << "a click is no key";
}

// A widget that keeps where the right button went down and came up.
struct RightTarget : Widget {
  std::vector<std::pair<int, int>> presses, releases;
  void MsgRPress(int x, int y) override { presses.push_back({x, y}); }
  void MsgRRelease(int x, int y) override { releases.push_back({x, y}); }
};

TEST_F(Toolkit, TheRightButtonReachesTheWidgetUnderItAndLeavesTheFocus) {
  Form f;
  RightTarget target;
  target.Shape(5, 170, 80, 30);
  f.Add(target);
  Dialog screen;
  f.Centre();
  const Point p = {(ScreenW() - f.w()) / 2, (ScreenH() - f.h()) / 2};
  const Point o = f.ClientOffset();
  Input::PushClick(p.x + o.x + target.x() + 7, p.y + o.y + target.y() + 4, 2);
  // The right button presses no button: the left one ends the popup.
  Input::PushClick(p.x + o.x + f.ok.x() + 5, p.y + o.y + f.ok.y() + 2, 2);
  Input::PushClick(p.x + o.x + f.ok.x() + 5, p.y + o.y + f.ok.y() + 5);
  EXPECT_EQ(f.Popup(&screen), &f.ok);
  ASSERT_EQ(target.presses.size(), 1u);
  EXPECT_EQ(target.presses[0], std::make_pair(7, 4));
  ASSERT_EQ(target.releases.size(), 1u);
  EXPECT_EQ(target.releases[0], std::make_pair(7, 4));
  EXPECT_FALSE(f.check.Selected());
}

TEST_F(Toolkit, ADropDownListChoosesByClickAndClosesOnAClickOutside) {
  Form f;
  Dialog screen;
  f.Centre();
  const Point p = {(ScreenW() - f.w()) / 2, (ScreenH() - f.h()) / 2};
  const Point o = f.ClientOffset();
  const int cx = p.x + o.x + f.combo.x() + 5, cy = p.y + o.y + f.combo.y() + 5;
  const int row = f.combo.List().GetItem(0)->h();
  Input::PushClick(cx, cy);                             // opens the list below the box
  Input::PushClick(cx, cy + f.combo.h() + 3 + row * 2 + 2);  // the third row: blue
  Input::PushClick(cx, cy);                             // opens it again
  Input::PushClick(0, 0);                               // a click outside takes nothing
  Key(KEY_ESC, 27);
  f.Popup(&screen);
  EXPECT_EQ(f.combo.Selection(), 2);
  EXPECT_FALSE(f.combo.IsOpen());
  EXPECT_EQ(Input::Starved(), 0);
}

TEST_F(Toolkit, AltShortcutsFireFromAnywhereAndPlainOnesYieldToAnEditBox) {
  Form f;
  Dialog screen;
  Shortcut alt, plain;
  alt.Setup(KEY_C, KB_ALT_FLAG, &f.check);
  plain.Setup(KEY_K, 0, &f.ok);
  f.Add(alt);
  f.Add(plain);
  Key(KEY_K, 'k');               // the edit box takes the letter
  Key(KEY_C, 'c', KB_ALT_FLAG);  // ticks the box, which takes the focus
  Key(KEY_K, 'k');               // a box has no use for letters: the shortcut presses Ok
  EXPECT_EQ(f.Popup(&screen, 0x8000, 0x8000, &f.edit), &f.ok);
  EXPECT_TRUE(f.check.Selected());
  EXPECT_EQ(f.edit.GetText(), "k");
}

TEST_F(Toolkit, AWindowWithWidgetsDrawsMoreThanItsBackground) {
  Form f;
  Bitmap b(f.w(), f.h());
  f.Draw(b);
  std::set<int> colours;
  for (int y = 0; y < b.h(); y += 2)
    for (int x = 0; x < b.w(); x += 2) colours.insert(b.GetPixel(x, y).Pixel());
  EXPECT_GT(colours.size(), 5u);
  // The progress bar is filled 40 % of its inner width.
  const Point o = f.ClientOffset();
  EXPECT_EQ(b.GetPixel(o.x + f.bar.x() + 20, o.y + f.bar.y() + 5), TheSkin().GetColor(Skin::SELECT_BACK));
  EXPECT_NE(b.GetPixel(o.x + f.bar.x() + 60, o.y + f.bar.y() + 5), TheSkin().GetColor(Skin::SELECT_BACK));
}

// A wrapped label's lines stand one text height apart, so that a label as
// high as its lines (as CountLines counts them) holds its last line whole.
TEST_F(Toolkit, AWrappedLabelHoldsItsLinesInTheirTextHeights) {
  const Font& font = TheSkin().GetFont(0);
  Label label;
  label.SetWordWrap(true);
  label.SetText("one two three four five");
  const int lines = font.CountLines(label.GetText().c_str(), 80);
  ASSERT_EQ(lines, 3);
  label.Shape(0, 0, 80, lines * font.TextHeight());
  Bitmap b(80, label.h() + 2 * font.TextHeight());
  b.Clear(Color::white);
  label.Draw(b);
  auto inkIn = [&](int from, int to) {
    int ink = 0;
    for (int y = from; y < to; ++y)
      for (int x = 0; x < b.w(); ++x) ink += b.GetPixel(x, y) != Color::white;
    return ink;
  };
  EXPECT_GT(inkIn((lines - 1) * font.TextHeight(), label.h()), 0) << "the last line";
  EXPECT_EQ(inkIn(label.h(), b.h()), 0) << "nothing is drawn below the lines' heights";
}

TEST_F(Toolkit, WithoutInputAModalLoopEndsAndSaysSo) {
  Form f;
  Dialog screen;
  EXPECT_EQ(f.Popup(&screen), nullptr);
  EXPECT_EQ(Input::Starved(), 1);
}

TEST_F(Toolkit, FontsMeasureAndWrap) {
  const Font& f = TheSkin().GetFont(0);
  EXPECT_EQ(f.TextLength("abcd"), 32);
  EXPECT_EQ(f.TextHeight(), 8);
  EXPECT_EQ(TheSkin().GetFont(2).TextHeight(), 16);
  EXPECT_EQ(f.CountLines("one two three", 64), 2);
  EXPECT_EQ(f.CountLines("a\n\nb", 100), 3);
  // A word longer than the line is cut between characters, never inside a
  // UTF-8 sequence, and every piece holds at least one character.
  std::string word;
  for (int i = 0; i < 20; ++i) word += "\xc3\xa9\xe2\x82\xac";
  for (int width : {1, 8, 20, 24, 50}) {
    std::string joined;
    for (const std::string& line : f.WrapLines(word.c_str(), width)) {
      ASSERT_FALSE(line.empty()) << width;
      EXPECT_NE(static_cast<unsigned char>(line[0]) & 0xC0, 0x80) << "starts inside a character, width " << width;
      const unsigned char last = static_cast<unsigned char>(line.back());
      EXPECT_FALSE(last >= 0xC0) << "ends on a lead byte, width " << width;
      joined += line;
    }
    EXPECT_EQ(joined, word) << width;
  }
}

}  // namespace
