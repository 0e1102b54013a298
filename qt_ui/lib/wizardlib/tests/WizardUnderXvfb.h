#pragma once
// A wizard in the host program on a real X server, with a click at a place
// the host tells. Include after ZGUI_ARTEFACT_DIR is defined.
#include <gtest/gtest.h>

#include <string>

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
};

}  // namespace wiztest
