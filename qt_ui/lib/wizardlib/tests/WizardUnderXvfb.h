#pragma once
// A wizard in the host program on a real X server, with a click at a place
// the host tells and the keys and waits of the boxes shown over it.
// Include after ZGUI_ARTEFACT_DIR is defined.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "gui/tests/XvfbRig.h"

namespace wiztest {

class WizardUnderXvfb : public DesktopXvfbRig {
 protected:
  // A click at a place the host told ("x,y").
  void Click(const std::string& at) {
    ASSERT_NE(at.find(','), std::string::npos) << at;
    ASSERT_EQ(RunTool({Which("xdotool"), "mousemove", "--sync", at.substr(0, at.find(',')), at.substr(at.find(',') + 1),
                       "click", "1"},
                      env),
              0);
  }
  // A key whose press opens or closes a box: the box takes its release,
  // which goes uncounted.
  void KeyToABox(const char* key) { ASSERT_EQ(RunTool({Which("xdotool"), "key", "--clearmodifiers", key}, env), 0); }
  // Waits until a message box of the library is drawn whose text holds
  // `part`, and which takes the keys.
  bool WaitForBox(const std::string& part) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      last = ReadState(statePath);
      if (last["boxed"] == "1" && !last["box"].empty() && last["box.text"].find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace wiztest
