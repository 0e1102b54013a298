// Dialog templates, message windows, message boxes and input dialogs without
// a screen: keys and clicks go into the toolkit's input queue, which the
// dialogs' loops take exactly like real input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>
#include <string>
#include <unistd.h>

#include "gui/GuiEnv.h"
#include "gui/dialogs/CustomWidgets.h"
#include "gui/dialogs/DialogTemplate.h"
#include "gui/dialogs/HelpWindow.h"
#include "gui/dialogs/InputDialogs.h"
#include "gui/dialogs/MessageBoxes.h"
#include "gui/dialogs/MessageWindow.h"
#include "gui/dialogs/PleaseWait.h"
#include "gui/tests/HeadlessRig.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
using MAS::Input::PushKey;

class Dialogs : public guitest::HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    MAS::TheSkin().name.clear();
    screen = std::make_unique<MAS::Dialog>();
    SetMainDialog(screen.get());
  }
  void TearDown() override {
    SetMainDialog(nullptr);
    EXPECT_EQ(MAS::Input::Pending(), 0u) << "keys left over: the dialog ended early";
  }
  static void Type(const char* s) {
    for (; *s; ++s) {
      int scan = KEY_SPACE;
      if (*s >= 'a' && *s <= 'z') scan = KEY_A + (*s - 'a');
      if (*s >= '0' && *s <= '9') scan = KEY_0 + (*s - '0');
      PushKey(scan, *s);
    }
  }
  std::unique_ptr<MAS::Dialog> screen;
};

TEST_F(Dialogs, LayoutUnitsConvertByTruncation) {
  CDialogTemplate t;
  EXPECT_EQ(t.ScaleX(50), 82);
  EXPECT_EQ(t.ScaleY(50), 87);
  EXPECT_EQ(t.ScaleY(14), 24);
  const MAS::Rect r = t.ScaleRect(7, 7, 50, 14);
  EXPECT_EQ(r.x, 11);
  EXPECT_EQ(r.y, 12);
  EXPECT_EQ(r.w, 82);
  EXPECT_EQ(r.h, 24);
  EXPECT_STREQ(PathSeparatorText(), "/");
}

TEST_F(Dialogs, TemplatesBuildFindAndCorrectButtonsOnce) {
  DlgItemTemplate items[] = {
      {DLG_SIZE, -1, 0, 0, 200, 100, 0, 0, 0, 0, {}, 0, 0, 0},
      {DLG_BUTTON, 5, 10, 47, 50, 14, 378, 0, 0, KEY_O, {}, 0, 0, 0},
      {DLG_BUTTON, 5, 70, 47, 50, 14, 94, 0, 0, 0, {}, 0, 0, 0},
      {DLG_LABEL, 6, 10, 10, 80, 8, 148, 0, 0, KEY_D, {KEY_E}, KEY_F7, 0, 0},
      {DLG_NONE, 7, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
      {DLG_BAND, 8, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
      {DLG_LABEL, 9, 10, 30, 80, 8, 148, 0, 0, 0, {}, 0, 0, 0},
      {DLG_IPADDRESS, 10, 10, 40, 12, 1, 0, 0, 0, 0, {}, 0, 0, 0},
      {DLG_IPADDRESS, 11, 10, 60, 12, 0, 0, 0, 0, 0, {}, 0, 0, 0},
      {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
  };
  MAS::Window w;
  CDialogTemplate t;
  t.Build(&w, items, 0);
  // Address boxes: height 1 asks for the mask form; the width in units,
  // scaled vertically, is the box's height.
  auto* mask = static_cast<CIpAddressBox*>(t.FindWidget(10));
  auto* addr = static_cast<CIpAddressBox*>(t.FindWidget(11));
  EXPECT_TRUE(mask->IsMaskForm());
  EXPECT_FALSE(addr->IsMaskForm());
  EXPECT_EQ(addr->h(), 21);
  EXPECT_EQ(mask->Value(0), 0);
  EXPECT_EQ(addr->Value(0), 1);
  EXPECT_EQ(w.ClientSize().w, 328);
  EXPECT_EQ(w.ClientSize().h, 175);
  auto* first = static_cast<MAS::Button*>(t.FindWidget(5));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetText(), "Ok");  // the earlier of two equal identifiers
  EXPECT_EQ(first->Key(), KEY_O);
  EXPECT_EQ(t.FindWidget(7), nullptr);
  EXPECT_EQ(t.FindWidget(99), nullptr);
  // A fixed key replaces the Alt shortcut, whatever the other keys say.
  EXPECT_EQ(t.FindWidget(6)->Key(), KEY_F7);
  // The band covers the top 30 units; labels above it turn white, one at 30 does not.
  EXPECT_TRUE(t.HasBackground());
  EXPECT_EQ(t.BackgroundHeight(), 30);
  EXPECT_EQ(t.FindWidget(8)->h(), 52);
  t.SetTextOverBackground(false);
  EXPECT_EQ(t.FindWidget(6)->GetTextMode(), MAS::Color::white);
  EXPECT_TRUE(t.FindWidget(9)->GetTextMode().IsTransparent());
  // Under the "MAC" skin a 14-unit button becomes 13 units, one lower, once.
  t.Clear();
  MAS::TheSkin().name = "MAC";
  t.Build(&w, items, 0);
  EXPECT_EQ(items[1].height, 13);
  EXPECT_EQ(items[1].y, 48);
  t.Clear();
  t.Build(&w, items, 0);
  EXPECT_EQ(items[1].y, 48);
  t.Clear();
  // A table whose first record ends it builds nothing.
  DlgItemTemplate empty[] = {{DLG_END, 5, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0}};
  t.Build(&w, empty, 0);
  EXPECT_EQ(t.FindWidget(5), nullptr);
}

TEST_F(Dialogs, AntialiasingOffMeansNoBackground) {
  MAS::Settings::antialiasing = false;
  DlgItemTemplate items[] = {
      {DLG_BAND, 8, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
      {DLG_LABEL, 9, 10, 10, 80, 8, 148, 0, 0, 0, {}, 0, 0, 0},
      {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
  };
  MAS::Window w;
  CDialogTemplate t;
  t.Build(&w, items, sizeof items);
  MAS::Settings::antialiasing = true;
  EXPECT_FALSE(t.HasBackground());
  EXPECT_EQ(t.FindWidget(8), nullptr);
  t.SetTextOverBackground(false);
  EXPECT_TRUE(t.FindWidget(9)->GetTextMode().IsTransparent());
}

TEST_F(Dialogs, MessageWindowLinesButtonsAndDefaults) {
  {
    CMessageWindow w("T", "one\ntwo\nthree");
    EXPECT_EQ(w.LineCount(), 3);
  }
  {
    CMessageWindow w("T", "one\ntwo\nthree", "four");
    EXPECT_EQ(w.LineCount(), 2);
  }
  // Two buttons: Enter takes the second (the default); three: the first.
  CMessageWindow two("T", "text", nullptr, nullptr, nullptr, "Yes", "No");
  EXPECT_EQ(two.DefaultButton(), 2);
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(two.Run(screen.get()), 2);
  CMessageWindow three("T", "text", nullptr, nullptr, nullptr, "A", "B", "C");
  EXPECT_EQ(three.DefaultButton(), 1);
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(three.Run(screen.get()), 1);
  // Escape closes a two-button window without a button.
  PushKey(KEY_ESC, 27);
  EXPECT_EQ(two.Run(screen.get()), 0);
}

TEST_F(Dialogs, MessageWindowLayoutNumbers) {
  const int h0 = MAS::TheSkin().GetFont(0).TextHeight();
  CMessageWindow one("T", "Hello", nullptr, nullptr, nullptr, "Ok");
  one.Layout();
  // One button: bw 82, L 60; W = max(5 * 8 + 20, 82) = 82.
  EXPECT_EQ(one.ClientSize().w, 82 + 60 + 8);
  EXPECT_EQ(one.ClientSize().h, h0 + 40 + (h0 + 8) + h0 + 8);  // one line: 8 more
  EXPECT_EQ(one.Line(0).x(), 64);
  EXPECT_EQ(one.Line(0).y(), h0 + 8);
  EXPECT_EQ(one.GetButton(1)->w(), 82);
  EXPECT_EQ(one.GetButton(1)->h(), 24);
  EXPECT_EQ(one.GetButton(1)->x(), 150 / 2 - 41);
  EXPECT_EQ(one.GetButton(1)->y(), one.ClientSize().h - h0 - 20);
  CMessageWindow four("T", "a", "b", nullptr, nullptr, "1", "2", "3", "4");
  four.Layout();
  const int WW = four.ClientSize().w;
  EXPECT_EQ(WW, 4 * 82 + 50 + 8);
  EXPECT_EQ(four.ClientSize().h, h0 + 40 + 2 * (h0 + 8) + h0);
  const int m = WW / 2;
  EXPECT_EQ(four.GetButton(1)->x(), m - 2 * 82 - 15);
  EXPECT_EQ(four.GetButton(2)->x(), m - 82 - 5);
  EXPECT_EQ(four.GetButton(3)->x(), m + 5);
  EXPECT_EQ(four.GetButton(4)->x(), m + 82 + 15);
  // Under language 1 the buttons are 111 pixels wide.
  setenv("LANG", "de_DE", 1);
  ResetInterfaceLanguage();
  CMessageWindow de("T", "a", nullptr, nullptr, nullptr, "Ok");
  de.Layout();
  EXPECT_EQ(de.GetButton(1)->w(), 111);
  unsetenv("LANG");
  ResetInterfaceLanguage();
}

// A text wider than the screen goes on further lines at its blanks (a word
// longer than a line is cut between characters, never inside one), so the
// whole window stays on the screen; a text taller than the screen ends with
// "..." on its last line.
TEST_F(Dialogs, MessageWindowTextWrapsToTheScreen) {
  auto validUtf8 = [](const std::string& t) {
    for (std::size_t i = 0; i < t.size();) {
      const unsigned char c = static_cast<unsigned char>(t[i]);
      const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > t.size()) return false;
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
      i += n;
    }
    return true;
  };
  std::string text = "The file";
  for (int i = 0; i < 12; ++i) text += " /mnt/backup/folder" + std::to_string(i) + "/archive.zqa";
  text += " could not be read: \xc3\xa9";
  for (int i = 0; i < 150; ++i) text += "\xc3\xa9";  // one word wider than a line
  CMessageWindow w("T", text.c_str(), nullptr, nullptr, nullptr, "Retry", "Cancel");
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(w.Run(screen.get()), 2);
  EXPECT_GE(w.x(), 0);
  EXPECT_LE(w.x() + w.w(), MAS::ScreenW());
  EXPECT_LE(w.y() + w.h(), MAS::ScreenH());
  ASSERT_GT(w.LineCount(), 2);
  std::string joined;
  for (int i = 0; i < w.LineCount(); ++i) {
    const std::string line = w.Line(i).GetText();
    EXPECT_TRUE(validUtf8(line)) << i << ": " << line;
    EXPECT_LE(w.Line(i).x() + MAS::TheSkin().GetFont(0).TextLength(line.c_str()), w.ClientSize().w) << line;
    joined += line;
  }
  std::string words;
  for (char c : text)
    if (c != ' ') words += c;
  std::string shown;
  for (char c : joined)
    if (c != ' ') shown += c;
  EXPECT_EQ(shown, words) << "no character is lost";

  std::string tall;
  for (int i = 0; i < 400; ++i) tall += "word" + std::to_string(i) + " ";
  CMessageWindow t("T", tall.c_str(), nullptr, nullptr, nullptr, "Ok");
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(t.Run(screen.get()), 1);
  EXPECT_GE(t.y(), 0);
  EXPECT_LE(t.y() + t.h(), MAS::ScreenH());
  EXPECT_LE(t.x() + t.w(), MAS::ScreenW());
  const std::string last = t.Line(t.LineCount() - 1).GetText();
  EXPECT_EQ(last.substr(last.size() - 3), "...");
  // A short text keeps its one line.
  CMessageWindow one("T", "Short.", nullptr, nullptr, nullptr, "Ok");
  one.Layout();
  EXPECT_EQ(one.LineCount(), 1);
}

// The arrow keys move between a question's buttons as Tab and Shift-Tab do,
// round from the last to the first.
TEST_F(Dialogs, ArrowKeysMoveBetweenTheButtons) {
  struct Case {
    std::vector<int> keys;
    int answer;
  } cases[] = {
      {{KEY_LEFT}, 1},  // from No, the default, to Yes
      {{KEY_UP}, 1},
      {{KEY_RIGHT}, 1},  // from No round to Yes
      {{KEY_LEFT, KEY_RIGHT}, 2},
      {{KEY_DOWN, KEY_DOWN}, 2},
  };
  for (const Case& c : cases) {
    CMessageWindow w("T", "Go on?", nullptr, nullptr, nullptr, "Yes", "No");
    for (int k : c.keys) PushKey(k);
    PushKey(KEY_ENTER, 13);
    EXPECT_EQ(w.Run(screen.get()), c.answer) << c.keys.size() << " keys, first " << c.keys[0];
  }
  CMessageWindow three("T", "Which?", nullptr, nullptr, nullptr, "A", "B", "C");
  PushKey(KEY_LEFT);  // from A, the default, round to C
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(three.Run(screen.get()), 3);
  PushKey(KEY_RIGHT);
  PushKey(KEY_RIGHT);
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(three.Run(screen.get()), 3);
}

TEST_F(Dialogs, MessageBoxesAnswerForTheirFirstButton) {
  PushKey(KEY_ENTER, 13);  // Yes and No, not safe: Yes is the default
  EXPECT_TRUE(ShowMessageBox("Proceed?", nullptr, 1));
  PushKey(KEY_ENTER, 13);  // safe default: No
  EXPECT_FALSE(ShowMessageBox("Proceed?", nullptr, 1, nullptr, true));
  PushKey(KEY_ESC, 27);
  EXPECT_FALSE(ShowMessageBox("Proceed?", nullptr, 1));
  PushKey(KEY_ENTER, 13);
  EXPECT_TRUE(ShowErrorMessage("Failed", "details\n"));
  EXPECT_FALSE(ShowMessageBox(nullptr));
  // A text far longer than the box's buffer is cut, not overrun.
  std::string huge(10000, 'x');
  PushKey(KEY_ENTER, 13);
  EXPECT_TRUE(ShowMessageBox(huge.c_str(), huge.c_str(), 2));
}

TEST_F(Dialogs, MessageDialogGrowsWithItsText) {
  CMessageDialog shortOne("T", "One line.", 1);
  CDialogTemplate scale;
  const int h0 = MAS::TheSkin().GetFont(0).TextHeight();
  EXPECT_EQ(shortOne.dialogTemplate.FindWidget(10)->h(), 2 * h0);
  EXPECT_LT(shortOne.ClientSize().h, scale.ScaleY(101));
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "many words here ";
  CMessageDialog longOne("T", longText.c_str(), 0);
  EXPECT_GT(longOne.ClientSize().h, scale.ScaleY(101));
  EXPECT_EQ(static_cast<MAS::Button*>(longOne.dialogTemplate.FindWidget(20))->GetText(), "Ok");
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(longOne.Run(screen.get()), 1);
  PushKey(KEY_TAB, '\t');
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(longOne.Run(screen.get()), 0);
}

TEST_F(Dialogs, SimpleWaitWindowPlacementAndReplacement) {
  ShowSimpleWait("Working", 0, nullptr, false);
  ASSERT_NE(SimpleWaitWindow, nullptr);
  EXPECT_EQ(SimpleWaitWindow->y(), 120);  // 640 x 480
  EXPECT_EQ(SimpleWaitWindow->h(), 65);
  EXPECT_EQ(SimpleWaitWindow->w(), 7 * 8 + 30);
  EXPECT_TRUE(screen->Contains(*SimpleWaitWindow));
  SetSimpleWaitText("Other");
  EXPECT_EQ(SimpleWaitWindow->label.GetText(), "Other");
  CloseSimpleWait();
  CloseSimpleWait();
  EXPECT_EQ(SimpleWaitWindow, nullptr);
  SetSimpleWaitText("nothing shown");
  EXPECT_EQ(SimpleWaitWindow, nullptr);
}

TEST_F(Dialogs, PasswordDialogKeepsAtMostAnArchivePassword) {
  CPasswordDialog d("Password");
  Type("abcdefghijklmnopq");
  PushKey(KEY_TAB, '\t');
  PushKey(KEY_ENTER, 13);
  EXPECT_EQ(d.Run(screen.get()), 0);
  EXPECT_STREQ(d.Password(), "abcdefghijklm");
  PushKey(KEY_ESC, 27);
  EXPECT_EQ(d.Run(screen.get()), -1);
}

TEST_F(Dialogs, TextInputOkFollowsTheText) {
  CTextInputDialog d("New folder", "", true, true, 0);
  EXPECT_TRUE(d.okButton->Disabled());
  Type("  ");
  MAS::Input::PushKey(KEY_TAB, '\t');  // OK is disabled, so Tab goes on to Cancel
  MAS::Input::PushKey(KEY_ENTER, 13);
  EXPECT_EQ(d.Run(screen.get()), -1);
  EXPECT_TRUE(d.okButton->Disabled());
  CTextInputDialog e("Rename", "old", true, true, 0);
  Type("x");  // replaces the selected initial text
  MAS::Input::PushKey(KEY_TAB, '\t');
  MAS::Input::PushKey(KEY_ENTER, 13);
  EXPECT_EQ(e.Run(screen.get()), 0);
  EXPECT_STREQ(e.Text(), "x");
}

TEST_F(Dialogs, EraseDialogChoices) {
  {
    CEraseMediaDialog d;
    PushKey(KEY_ENTER, 13);  // Erase has the focus
    EXPECT_EQ(d.Run(screen.get()), 0);
    EXPECT_EQ(d.choice, 2);
  }
  {
    CEraseMediaDialog d;
    // Shift-Tab from Erase reaches Full erase; Space picks it; Tab back to Erase.
    PushKey(KEY_TAB, '\t', KB_SHIFT_FLAG);
    PushKey(KEY_SPACE, ' ');
    PushKey(KEY_TAB, '\t');
    PushKey(KEY_ENTER, 13);
    EXPECT_EQ(d.Run(screen.get()), 0);
    EXPECT_EQ(d.choice, 3);
  }
  {
    CEraseMediaDialog d;
    PushKey(KEY_C, 'c', KB_ALT_FLAG);
    EXPECT_EQ(d.Run(screen.get()), -1);
    EXPECT_EQ(d.choice, 1);
  }
}

TEST_F(Dialogs, KxwDialogReturnsTheChoiceOfItsRadioButtons) {
  struct Case {
    int downs;
    int result;
  } cases[] = {{0, 2}, {1, 0}, {2, 1}};
  for (const Case& c : cases) {
    CKxwMissingDialog d("backup.kxw", "backup.zqa");
    EXPECT_NE(d.browseRadio->GetText().find("backup.kxw"), std::string::npos);
    for (int i = 0; i < c.downs; ++i) PushKey(KEY_DOWN);
    PushKey(KEY_O, 'o', KB_ALT_FLAG);
    EXPECT_EQ(d.Run(screen.get()), c.result) << c.downs;
  }
  CKxwMissingDialog d("a.kxw", "a.zqa");
  PushKey(KEY_ESC, 27);
  EXPECT_EQ(d.Run(screen.get()), -1);
}

TEST_F(Dialogs, ServiceWaitEndsWhenTheFileGoesAndRefusesAnOverlongPath) {
  char path[] = "/tmp/zgui-waitXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  CServiceWaitWindow w(path, true);
  EXPECT_FALSE(w.IsDone());
  std::remove(path);
  EXPECT_EQ(w.Run(screen.get()), 1);
  CServiceWaitWindow cancel("/", true);  // "/" never goes away: only Cancel ends it
  PushKey(KEY_C, 'c', KB_ALT_FLAG);
  EXPECT_EQ(cancel.Run(screen.get()), 0);
  std::string longPath(300, 'a');
  CServiceWaitWindow refused(longPath.c_str(), false);
  EXPECT_FALSE(refused.PathAccepted());
  EXPECT_TRUE(refused.IsDone());
}

TEST_F(Dialogs, HelpWindowOnlyWithAHelpFile) {
  if (HelpFileExists()) GTEST_SKIP() << "a help file is installed here";
  ShowHelp(screen.get());  // returns at once, nothing queued is taken
  CProgramInfoDialog d;
  EXPECT_EQ(d.text.Lines(), 0);
  PushKey(KEY_ENTER, 13);
  d.Run(screen.get());
  EXPECT_EQ(MAS::Input::Starved(), 0);
}

TEST_F(Dialogs, IpAddressBoxClampsAndMovesOn) {
  MAS::Window w;
  w.ResizeClientArea(300, 100);
  CIpAddressBox ip(false);
  ip.Place(10, 10, 20);
  w.Add(ip);
  EXPECT_EQ(ip.Value(0), 1);  // an address starts as 1.0.0.0
  EXPECT_EQ(ip.w(), 23 * 8);
  Type("0");                 // field 1: 0 becomes 1 when left
  PushKey(KEY_SPACE, ' ');   // on to field 2
  Type("300");               // three digits: on to field 3 by themselves
  Type("7");
  PushKey(KEY_SPACE, ' ');   // field 4
  Type("9");
  PushKey(KEY_SPACE, ' ');   // nothing past field 4
  PushKey(KEY_ESC, 27);
  w.Popup(screen.get());
  EXPECT_EQ(ip.Value(0), 1);
  EXPECT_EQ(ip.Value(1), 255);
  EXPECT_EQ(ip.Value(2), 7);
  EXPECT_EQ(ip.Value(3), 9);
  w.Remove(ip);
}

TEST_F(Dialogs, CustomWidgetsDrawAsTold) {
  MAS::Bitmap b(200, 20);
  CPercentBar bar(false, true);
  bar.Shape(0, 0, 200, 20);
  bar.SetPosition(50);
  b.Clear(MAS::Color::white);
  bar.Draw(b);
  // Below the percentage text, the picture fills x 2 to 97.
  const MAS::Color fill = SharedImages().progress.GetPixel(0, 12);
  EXPECT_EQ(b.GetPixel(2, 14), fill);
  EXPECT_EQ(b.GetPixel(97, 14), fill);
  EXPECT_NE(b.GetPixel(98, 14), fill);
  MAS::TheSkin().name = "MAC";
  CPercentBar mac(true, true);
  EXPECT_TRUE(mac.SkinStyle());
  EXPECT_FALSE(mac.ShowsPercent());
  MAS::TheSkin().name.clear();
  // The busy bar's 30-pixel block bounces between the left edge and 165.
  CBusyBar busy;
  busy.Shape(0, 0, 200, 20);
  busy.SetRange(0, 100);
  std::set<int> seen;
  int top = 0;
  for (int i = 0; i < 200; ++i) {
    busy.Draw(b);
    seen.insert(busy.BlockPosition());
    top = std::max(top, busy.BlockPosition());
  }
  // It turns at 165 (one step of 2 may take it past before it turns).
  EXPECT_GE(top, 165);
  EXPECT_LE(top, 167);
  EXPECT_TRUE(seen.count(3));
  EXPECT_TRUE(seen.count(163));
  // A value label paints nothing until both texts are set.
  CValueLabel v;
  v.Shape(0, 0, 200, 20);
  v.SetText(0, "Size:");
  MAS::Bitmap vb(200, 20);
  vb.Clear(MAS::Color::magenta);
  v.Draw(vb);
  EXPECT_EQ(vb.GetPixel(100, 10), MAS::Color::magenta);
  v.SetText(1, "5 Mb");
  v.Draw(vb);
  EXPECT_NE(vb.GetPixel(100, 10), MAS::Color::magenta);
  EXPECT_GE(v.ValueTextX(), MAS::TheSkin().GetFont(0).TextLength("Size:") + 10);
  // Flat buttons: icon 9 is the button face alone.
  CFlatButton plain, ring;
  plain.Shape(0, 0, 30, 20);
  ring.Shape(0, 0, 30, 20);
  plain.SetIcon(9);
  ring.SetIcon(8);
  MAS::Bitmap p1(30, 20), p2(30, 20);
  plain.Draw(p1);
  ring.Draw(p2);
  EXPECT_EQ(p2.GetPixel(15 - 8 + 7, 1 + 9), MAS::Color::black);   // the ring's dark centre
  EXPECT_EQ(p2.GetPixel(15 - 8 + 1, 1 + 9), MAS::Color::orange);  // its fill
  EXPECT_NE(p1.GetPixel(15 - 8 + 7, 1 + 9), MAS::Color::black);
  std::vector<CListColumn> cols;
  EXPECT_EQ(FindColumn(cols, 1), nullptr);
  cols.emplace_back("A", 40, 0, 0, 1);
  cols.emplace_back("B", 40, 2, 40, 2);
  EXPECT_EQ(FindColumn(cols, 2)->text, "B");
  EXPECT_EQ(FindColumn(cols, 7)->text, "A");
}

TEST_F(Dialogs, PleaseWaitWindowInTextAndPictureForms) {
  ShowPleaseWait(false, nullptr);
  ASSERT_NE(PleaseWaitWindow, nullptr);
  EXPECT_TRUE(PleaseWaitWindow->noPicture);
  EXPECT_EQ(PleaseWaitWindow->w(), 400);
  EXPECT_EQ(PleaseWaitWindow->h(), 65);
  EXPECT_EQ(PleaseWaitWindow->label.GetText(), "Disk scanning");
  // A second call keeps the first window and its text.
  CPleaseWaitWindow* first = PleaseWaitWindow;
  ShowPleaseWait(false, "other");
  EXPECT_EQ(PleaseWaitWindow, first);
  SetPleaseWaitText("Reading disk 1");
  EXPECT_EQ(PleaseWaitWindow->label.GetText(), "Reading disk 1");
  ClosePleaseWait();
  EXPECT_EQ(PleaseWaitWindow, nullptr);
  ClosePleaseWait();  // nothing shown: nothing happens

  // With the product picture: the large window, the picture over the text.
  MAS::Bitmap picture(508, 400);
  picture.Clear(MAS::Color::blue);
  SharedImages().product = std::move(picture);
  ShowPleaseWait(false, "Starting");
  ASSERT_NE(PleaseWaitWindow, nullptr);
  EXPECT_FALSE(PleaseWaitWindow->noPicture);
  EXPECT_EQ(PleaseWaitWindow->w(), 508);
  EXPECT_EQ(PleaseWaitWindow->h(), 453);
  EXPECT_EQ(PleaseWaitWindow->label.y(), 405);
  EXPECT_EQ(PleaseWaitWindow->image.GetBitmap(), &SharedImages().product);
  EXPECT_TRUE(PleaseWaitWindow->Contains(PleaseWaitWindow->separator));
  EXPECT_EQ(PleaseWaitWindow->Contains(PleaseWaitWindow->clear), MAS::Settings::antialiasing);
  ClosePleaseWait();
  SharedImages().product = MAS::Bitmap();
}

}  // namespace
