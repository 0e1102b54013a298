// The demo dialog in a real X server: the test starts its own Xvfb on a
// display number the server picks, drives the demo with xdotool (keys and
// mouse through the X test extension), waits on the states the demo writes
// after every change, and saves screenshots as test artefacts.
#include "gui/tests/XvfbRig.h"

namespace {
class DemoUnderXvfb : public XvfbRig {};

TEST_F(DemoUnderXvfb, KeyboardReachesAndWorksEveryWidgetAndTheMouseClicks) {
  demo = Spawn({ZGUI_DEMO_PATH, "--state", statePath}, env);
  ASSERT_TRUE(WaitFor({{"ready", "1"}, {"focus", "10"}})) << Dump();
  // Keys go to the window that has the X input focus.
  const std::string wid = FocusWindow("zgui-demo");
  ASSERT_FALSE(wid.empty());
  Screenshot("demo-start");

  Keys({"space"});
  ASSERT_TRUE(WaitFor({{"check", "1"}})) << Dump();
  Keys({"Tab", "Down"});
  ASSERT_TRUE(WaitFor({{"radio", "2"}, {"focus", "12"}})) << Dump();
  Keys({"Tab", "a", "b", "c"});
  ASSERT_TRUE(WaitFor({{"edit", "abc"}})) << Dump();
  Keys({"Tab", "Up", "Up"});
  ASSERT_TRUE(WaitFor({{"spin", "2"}})) << Dump();
  // The address box moves on after three digits and on the space bar.
  Keys({"Tab", "1", "9", "2", "1", "6", "8", "1", "space", "3", "0", "0"});
  ASSERT_TRUE(WaitFor({{"focus", "ip4"}})) << Dump();
  Keys({"Tab"});
  ASSERT_TRUE(WaitFor({{"ip", "192.168.1.255"}, {"focus", "16"}})) << Dump();
  Keys({"End"});
  ASSERT_TRUE(WaitFor({{"slider", "100"}})) << Dump();
  Keys({"Tab", "Down", "Down"});
  ASSERT_TRUE(WaitFor({{"list", "1"}})) << Dump();
  Keys({"Tab", "Down"});
  ASSERT_TRUE(WaitFor({{"combo", "1"}})) << Dump();
  Keys({"Return"});  // opens the list
  Screenshot("demo-combo-open");
  Keys({"Down", "Return"});
  ASSERT_TRUE(WaitFor({{"combo", "2"}, {"focus", "18"}})) << Dump();
  Keys({"Tab", "Down", "Down"});
  ASSERT_TRUE(WaitFor({{"text_top", "2"}})) << Dump();
  Keys({"Tab", "space"});
  ASSERT_TRUE(WaitFor({{"flat", "1"}})) << Dump();
  Keys({"Tab", "Return"});
  ASSERT_TRUE(WaitFor({{"link", "1"}})) << Dump();
  Keys({"Tab"});
  ASSERT_TRUE(WaitFor({{"focus", "28"}})) << Dump();
  // A message window with three buttons: the first has the focus, Tab
  // moves to the second, Enter answers with its number.
  Keys({"Tab", "Return"});
  ASSERT_TRUE(WaitFor({{"popup", "message"}})) << Dump();
  Screenshot("demo-message-window");
  Keys({"Tab", "Return"});
  ASSERT_TRUE(WaitFor({{"popup", "-"}, {"message", "2"}, {"focus", "29"}})) << Dump();
  // The text input dialog: typed text and OK give 0, Escape gives -1.
  Keys({"Tab", "Return"});
  ASSERT_TRUE(WaitFor({{"popup", "input"}})) << Dump();
  Keys({"n", "e", "w", "Tab", "Return"});
  ASSERT_TRUE(WaitFor({{"popup", "-"}, {"input", "new"}, {"input_code", "0"}})) << Dump();
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"popup", "input"}})) << Dump();
  Keys({"Escape"});
  ASSERT_TRUE(WaitFor({{"popup", "-"}, {"input_code", "-1"}})) << Dump();
  Keys({"Tab", "Right", "Right"});
  ASSERT_TRUE(WaitFor({{"scroll", "2"}})) << Dump();
  Keys({"Tab", "Down"});
  ASSERT_TRUE(WaitFor({{"listview", "0"}})) << Dump();
  Keys({"Tab"});  // round to the first again
  ASSERT_TRUE(WaitFor({{"focus", "10"}})) << Dump();

  // The mouse: a click on the check box clears it again.
  const std::string at = last["check_at"];
  const auto comma = at.find(',');
  ASSERT_NE(comma, std::string::npos);
  const int cx = std::stoi(at.substr(0, comma)) + 5, cy = std::stoi(at.substr(comma + 1)) + 8;
  ASSERT_EQ(RunTool({Which("xdotool"), "mousemove", "--window", wid, std::to_string(cx), std::to_string(cy), "click",
                     "1"},
                    env),
            0);
  ASSERT_TRUE(WaitFor({{"check", "0"}})) << Dump();
  Screenshot("demo-after-input");

  // Alt-O is the OK button's shortcut: the dialog closes through it.
  Keys({"alt+o"});
  ASSERT_TRUE(WaitFor({{"closed", "28"}})) << Dump();
  int status = 0;
  ASSERT_EQ(waitpid(demo, &status, 0), demo);
  demo = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(last["edit"], "abc");
  EXPECT_EQ(last["spin"], "2");
}

}  // namespace
