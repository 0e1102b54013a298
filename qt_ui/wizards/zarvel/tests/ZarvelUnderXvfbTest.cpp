// The wizard on a real X server through the host program: the plan with
// its countdown, paused with Return, then the copy and the last page, which
// says what was copied; and
// the incremental copy, ticked by its key on the plan's page, which leaves
// the empty target as sparse as the source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#define ZGUI_ARTEFACT_DIR ZARVEL_ARTEFACT_DIR
#include "gui/tests/XvfbRig.h"
#include "tests/fixtures/Fixtures.h"
#include "qt_ui/wizards/zarvel/OneButtonCopyWizard.h"

namespace {

class ZarvelUnderXvfb : public DesktopXvfbRig {
 protected:
  // A source disk with one FAT16 volume and an empty target of the same
  // size; the host shows the wizard over them, at the plan's countdown.
  void StartOverTwoDisks() {
    source = d.File("source.img");
    target = d.File("target.img");
    testrig::MakeImage(source, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\n2048,40960,6\n"));
    ASSERT_TRUE(testrig::FormatPartition(source, testrig::ListPartitions(source).at(0), testrig::Fs::kFat16,
                                         {"COPYME", {{"a.txt", "copied"}}}));
    if (marker) testrig::WriteRange(source, 48 * testrig::kMiB, std::string(4096, 'Z'));
    testrig::MakeImage(target, 64 * testrig::kMiB);
    testrig::WriteFile(d.File("engine/.keep"), "");
    auto runEnv = env;
    runEnv["ZDISK_IMAGES"] = source + ":" + target;
    runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
    runEnv["ZWIZHOST_STATE"] = statePath;
    runEnv["QT_QPA_PLATFORM"] = "xcb";
    demo = Spawn({WIZARDHOST_PATH, ZARVEL_PATH}, runEnv);
    ASSERT_TRUE(
        WaitFor({{"shown", "One Button Copy Wizard"}, {"page", std::to_string(zarvel::kPageInfo)}, {"next", "1"}}))
        << Dump();
    FocusWindow("One Button Copy Wizard");
  }
  // The copy's volume passes fsck.fat.
  void ExpectTheCopiedVolume() {
    const auto parts = testrig::ListPartitions(target);
    ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(target);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(target, parts[0], testrig::Fs::kFat16, &report)) << report;
  }
  testrig::TempDir d;
  std::string source, target;
  bool marker = false;
};

TEST_F(ZarvelUnderXvfb, FromThePlanToTheFinishedCopy) {
  ASSERT_NO_FATAL_FAILURE(StartOverTwoDisks());
  Screenshot("zarvel_2_countdown");
  Keys({"Return"});
  Screenshot("zarvel_2_paused");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(zarvel::kPageCompletion)}})) << Dump();
  Screenshot("zarvel_5_completion");
  // What was done, not what the engine did last.
  EXPECT_EQ(last["label.EndWizardComment"], "Hard disk 1 has been copied to hard disk 2.") << Dump();
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  ExpectTheCopiedVolume();
}

TEST_F(ZarvelUnderXvfb, TheIncrementalCopyIsTickedOnThePlanPage) {
  // Bytes in the space no partition holds: only a copy sector by sector,
  // as the incremental one is, takes them along.
  marker = true;
  ASSERT_NO_FATAL_FAILURE(StartOverTwoDisks());
  // Return pauses the countdown; the option's key ticks it and plans the
  // copy again, which leaves Next usable.
  Keys({"Return"});
  Keys({"alt+i"});
  ASSERT_TRUE(WaitFor({{"next", "1"}})) << Dump();
  Screenshot("zarvel_2_incremental");
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(zarvel::kPageCompletion)}})) << Dump();
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  ExpectTheCopiedVolume();
  // The target is the source sector for sector, the bytes outside the
  // partition too, and the copy wrote only what differs from the
  // never-written target: it stays sparse.
  EXPECT_EQ(testrig::Sha256(target), testrig::Sha256(source));
  const auto allocated = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
  };
  EXPECT_LE(allocated(target), allocated(source) + 4 * testrig::kMiB) << allocated(source);
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
