// The host program shows the sample wizard on a real X server: it jumps
// from the welcome page once the engine manager has opened over the test's
// disk image, the disk page is photographed, and Escape ends the wizard;
// asked to, it goes on to its progress page, which is photographed too.
#include <gtest/gtest.h>
#include <stdlib.h>

#define ZGUI_ARTEFACT_DIR WIZARDLIB_ARTEFACT_DIR
#include "qt_ui/lib/wizardlib/tests/WizardUnderXvfb.h"
#include "tests/fixtures/Fixtures.h"
#include "qt_ui/lib/wizardlib/tests/SampleWizard.h"

namespace {

class WizardHostUnderXvfb : public DesktopXvfbRig {};

// A disk image with one FAT16 partition and an engine folder, for the host.
std::map<std::string, std::string> HostEnv(const testrig::TempDir& d, std::map<std::string, std::string> runEnv,
                                           const std::string& statePath) {
  const std::string image = d.File("disk.img");
  testrig::MakeImage(image, 32ull << 20);
  EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,,6\n"));
  const auto parts = testrig::ListPartitions(image);
  EXPECT_EQ(parts.size(), 1u);
  if (!parts.empty()) EXPECT_TRUE(testrig::FormatPartition(image, parts[0], testrig::Fs::kFat16, {"SAMPLE", {}, {}}));
  return wiztest::HostRunEnv(std::move(runEnv), image, d.File("engine"), statePath);
}

TEST_F(WizardHostUnderXvfb, ShowsTheProgressPage) {
  testrig::TempDir d;
  const auto runEnv = HostEnv(d, env, statePath);
  demo = Spawn({WIZARDHOST_PATH, "--set", "JumpFromWelcomePage=true", "--set", "SampleProgressPage=true",
                WIZSAMPLE_PATH},
               runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "Sample Wizard"}, {"page", std::to_string(samplewiz::kDisksPage)}, {"next", "1"}}))
      << Dump();
  FocusWindow("Sample Wizard");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(samplewiz::kProgressPage)}})) << Dump();
  Screenshot("sample_wizard_progress");
}

TEST_F(WizardHostUnderXvfb, ShowsTheWizardAndItsDiskPage) {
  testrig::TempDir d;
  const auto runEnv = HostEnv(d, env, statePath);
  demo = Spawn({WIZARDHOST_PATH, "--set", "JumpFromWelcomePage=true", WIZSAMPLE_PATH}, runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "Sample Wizard"}, {"page", std::to_string(samplewiz::kDisksPage)}})) << Dump();
  FocusWindow("Sample Wizard");
  Screenshot("sample_wizard_disks");
  Keys({"Escape"});
  // Rejected: the host reports 0x2000001 and ends with status 3.
  EXPECT_EQ(Wait(demo), 3);
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
