// The driver loader as a person starts it, under Xvfb: outside Windows PE it
// shows its one message and, once that is answered, ends with exit code 1.
#include "gui/tests/XvfbRig.h"

namespace {

class PavlorXvfbTest : public XvfbRig {};

TEST_F(PavlorXvfbTest, OutsideWindowsPeOneMessageThenExitOne) {
  auto runEnv = env;
  runEnv["ZWIN32_REGISTRY"] = (work / "registry").string();
  runEnv["ZWIN32_SYSTEM_DIR"] = (work / "system32").string();
  runEnv["HOME"] = work.string();
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  demo = Spawn({PAVLOR_PROGRAM}, runEnv);
  ASSERT_FALSE(FocusWindow("Driver Loader").empty());
  Screenshot("pavlor-not-pe");
  Keys({"Return"});
  EXPECT_EQ(Wait(demo), 1);
}

}  // namespace
