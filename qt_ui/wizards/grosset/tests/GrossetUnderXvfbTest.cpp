// The host program shows the wipe wizard on a real X server and a person's
// keys walk it from the welcome page to the finish page over an image
// disk: the disk map, the mode, the method and its estimate, the disk
// before and after, the confirmation, the report and the sector viewer are
// photographed; the wipe reaches the engine's journal and the image.
#include <gtest/gtest.h>
#include <stdlib.h>

#define ZGUI_ARTEFACT_DIR GROSSET_ARTEFACT_DIR
#include "gui/tests/XvfbRig.h"
#include "tests/fixtures/Fixtures.h"
#include "qt_ui/wizards/grosset/WipeWizard.h"

namespace {

class GrossetUnderXvfb : public DesktopXvfbRig {
 protected:
  // A disk of a FAT12 partition and a second one; the host shows the
  // wizard over it, and keys take it to the disk map with the first
  // partition chosen.
  void ToTheChosenPartition() {
    image = d.File("disk.img");
    testrig::MakeImage(image, 24ull << 20);
    ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,8192,1\n10240,8192,83\n"));
    const auto parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_TRUE(testrig::FormatPartition(image, parts[0], testrig::Fs::kFat12, {"WIPEME", {}, {}}));
    second = testrig::Sha256(image, 10240ull * 512, 8192ull * 512);
    testrig::WriteFile(d.File("engine/.keep"), "");
    auto runEnv = env;
    runEnv["ZDISK_IMAGES"] = image;
    runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
    runEnv["ZWIZHOST_STATE"] = statePath;
    runEnv["QT_QPA_PLATFORM"] = "xcb";
    demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", GROSSET_PATH}, runEnv);
    // Next waits for the engine manager.
    ASSERT_TRUE(WaitFor({{"shown", "Wipe Wizard"}, {"next", "1"}})) << Dump();
    FocusWindow("Wipe Wizard");
    Screenshot("wipe_01_welcome");
    ASSERT_NO_FATAL_FAILURE(Step(wipe::kPageTarget, "wipe_03_target_map", {"Return"}));
    // The map has the focus: the disk, then its first partition.
    Keys({"Right"});
    ASSERT_TRUE(WaitFor({{"next", "1"}})) << Dump();
    Screenshot("wipe_03_target_chosen");
  }
  void Step(int page, const std::string& picture, std::vector<std::string> keys) {
    Keys(keys);
    ASSERT_TRUE(WaitFor({{"page", std::to_string(page)}})) << Dump();
    if (!picture.empty()) Screenshot(picture);
  }
  testrig::TempDir d;
  std::string image, second;
};

TEST_F(GrossetUnderXvfb, KeysWalkTheWizardThroughAWipeToItsReport) {
  ASSERT_NO_FATAL_FAILURE(ToTheChosenPartition());
  const auto step = [this](int page, const char* picture, std::vector<std::string> keys) {
    ASSERT_NO_FATAL_FAILURE(Step(page, picture, std::move(keys)));
  };
  step(wipe::kPageMode, "wipe_04_mode", {"Return"});
  step(wipe::kPageMethod, "wipe_05_method", {"Return"});
  // The method information page asks for the estimate with Next off, and
  // gives Next back with it.
  const auto beforeEstimate = StateMark();
  Keys({"Return"});
  ASSERT_TRUE(WaitForLine("next=0", beforeEstimate)) << Dump();
  ASSERT_TRUE(WaitFor({{"page", std::to_string(wipe::kPageMethodInfo)}, {"next", "1"}})) << Dump();
  Screenshot("wipe_06_method_info");
  step(wipe::kPageRevise, "wipe_08_revise", {"Return"});
  step(wipe::kPageBeforeApply, "wipe_09_confirm", {"Return"});
  // "No" is checked; Up picks "Yes", which allows Next.
  Keys({"Up"});
  ASSERT_TRUE(WaitFor({{"next", "1"}})) << Dump();
  Screenshot("wipe_09_confirmed");
  step(wipe::kPageReport, "wipe_11_report", {"Return"});
  Keys({"alt+t"});
  Screenshot("wipe_11_sector_viewer");
  step(wipe::kPageCompletion, "wipe_12_finish", {"Return"});
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);

  // The first partition is overwritten (the method's last pass is random
  // data, so no sector is left as the file system wrote it), the second is
  // untouched, and the engine's journal has the wipe as applied.
  const std::string boot = testrig::ReadRange(image, 2048ull * 512, 512);
  EXPECT_NE(boot.substr(3, 8), "mkfs.fat");
  EXPECT_EQ(testrig::Sha256(image, 10240ull * 512, 8192ull * 512), second);
  const std::string journal = testrig::ReadFile(d.File("engine/stubact.log"));
  EXPECT_NE(journal.find("Extended wipe partition or disk"), std::string::npos) << journal;
}

// The custom method, chosen by its key, its first step's pattern typed in
// the editor: the wipe writes that byte over the whole partition, the
// report names the method, and the partition beside it stays as it was.
TEST_F(GrossetUnderXvfb, ACustomMethodWipesWithItsPattern) {
  ASSERT_NO_FATAL_FAILURE(ToTheChosenPartition());
  ASSERT_NO_FATAL_FAILURE(Step(wipe::kPageMode, "", {"Return"}));
  ASSERT_NO_FATAL_FAILURE(Step(wipe::kPageMethod, "", {"Return"}));
  Keys({"alt+o"});
  ASSERT_NO_FATAL_FAILURE(Step(wipe::kPageEditor, "", {"alt+n"}));
  Keys({"alt+p", "ctrl+a"});
  Type("5a");
  Screenshot("wipe_07_custom_editor");
  ASSERT_NO_FATAL_FAILURE(Step(wipe::kPageRevise, "", {"alt+n"}));
  ASSERT_TRUE(WaitFor({{"next", "1"}})) << Dump();
  ASSERT_NO_FATAL_FAILURE(Step(wipe::kPageBeforeApply, "", {"alt+n"}));
  Keys({"Up"});
  ASSERT_TRUE(WaitFor({{"next", "1"}})) << Dump();
  ASSERT_NO_FATAL_FAILURE(Step(wipe::kPageReport, "wipe_11_custom_report", {"alt+n"}));
  ASSERT_TRUE(WaitFor({{"page", std::to_string(wipe::kPageReport)}, {"next", "1"}})) << Dump();
  std::string shown;
  for (const auto& [key, value] : last)
    if (key.rfind("text.", 0) == 0 || key.rfind("label.", 0) == 0) shown += value + "\n";
  EXPECT_NE(shown.find("Custom Wipe method"), std::string::npos) << shown;
  ASSERT_NO_FATAL_FAILURE(Step(wipe::kPageCompletion, "", {"alt+n"}));
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  EXPECT_EQ(testrig::ReadRange(image, 2048ull * 512, 8192ull * 512), std::string(8192 * 512, '\x5A'))
      << "the partition is not the pattern throughout";
  EXPECT_EQ(testrig::Sha256(image, 10240ull * 512, 8192ull * 512), second);
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
