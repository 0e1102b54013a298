#pragma once
// A backup wizard in the host program on a real X server over a base
// archive the host names: walked by keys from its welcome page to its
// completion page, with a picture at the pages named. Include after
// ZGUI_ARTEFACT_DIR is defined.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/tests/XvfbRig.h"
#include "qt_ui/lib/wizardlib/tests/BackupTestKit.h"

namespace backuptest {

class BackupWizardUnderXvfb : public DesktopXvfbRig {
 protected:
  // pages: each page id in the order Next reaches it, with the picture's
  // name ("" for none), then the completion page. The host's exit status is
  // the result.
  void WalkOverBase(const std::string& library, const char* title, const std::string& prefix,
                    const std::vector<std::pair<int, std::string>>& pages, int completionPage) {
    wiztest::App();
    disks = std::make_unique<Disks>();
    ASSERT_EQ(MakeArchive(disks->dir.path(), "base", ""), 0u);
    std::remove((disks->engine + "/stubact.log").c_str());
    const auto runEnv = HostEnv(*disks, env, statePath);
    demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", "--set",
                  "WizardExternalArguments=" + disks->dir.File("base.zqa"), library},
                 runEnv);
    // Next waits for the engine manager, and on each page for what it shows.
    ASSERT_TRUE(WaitFor({{"shown", title}, {"next", "1"}})) << Dump();
    FocusWindow(title);
    Screenshot(prefix + "_welcome");
    for (const auto& [page, picture] : pages) {
      Keys({"alt+n"});
      ASSERT_TRUE(WaitFor({{"page", std::to_string(page)}, {"next", "1"}})) << page << "\n" << Dump();
      if (!picture.empty()) Screenshot(prefix + "_" + picture);
    }
    Keys({"alt+n"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(completionPage)}})) << Dump();
    Screenshot(prefix + "_completion");
    Keys({"alt+f"});
    EXPECT_EQ(Wait(demo), 0);
    demo = -1;
  }
  std::unique_ptr<Disks> disks;  // made after the application object
};

}  // namespace backuptest
