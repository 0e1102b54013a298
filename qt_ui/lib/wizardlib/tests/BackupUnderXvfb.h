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

#include "qt_ui/lib/wizardlib/tests/BackupTestKit.h"
#include "qt_ui/lib/wizardlib/tests/WizardUnderXvfb.h"

namespace backuptest {

class BackupWizardUnderXvfb : public wiztest::WizardUnderXvfb {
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
  // The same walk over a base archive kept in the FAT16 volume of a third
  // disk, which the user picks on the archive page (`archivePage`) among the
  // disks' partitions: the partitions' button, the third volume in the
  // look-in list, its last row. The new archive goes beside the base, in
  // that volume; it is restored from there onto the target disk and
  // compared with the source, and the volume is judged by fsck.fat.
  void WalkOverBaseInAPartition(const std::string& library, const char* title, const std::string& prefix,
                                int archivePage, const std::vector<std::pair<int, std::string>>& pages,
                                int completionPage) {
    wiztest::App();
    disks = std::make_unique<Disks>();
    const std::string holder = disks->dir.File("holder.img");
    testrig::MakeImage(holder, 40ull << 20);
    ASSERT_TRUE(testrig::Sfdisk(holder, "label: dos\n2048,,6\n"));
    const testrig::PartSpan part = testrig::ListPartitions(holder).at(0);
    ASSERT_TRUE(testrig::FormatPartition(holder, part, testrig::Fs::kFat16, {"HOLDER", {}, {}}));
    const std::string images = disks->source + ":" + disks->target + ":" + holder;
    ::setenv("ZDISK_IMAGES", images.c_str(), 1);
    ASSERT_EQ(MakeArchive(disks->dir.path(), "base", "", 2), 0u);
    std::remove((disks->engine + "/stubact.log").c_str());
    auto runEnv = HostEnv(*disks, env, statePath);
    runEnv["ZDISK_IMAGES"] = images;
    runEnv["ZWIZHOST_LOCATE"] = "m_lpZYNKBtn,m_lpLookInComboBox";
    demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", library}, runEnv);
    ASSERT_TRUE(WaitFor({{"shown", title}, {"next", "1"}})) << Dump();
    FocusWindow(title);
    Keys({"alt+n"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(archivePage)}})) << Dump();
    ASSERT_TRUE(WaitForAny("at.m_lpZYNKBtn")) << Dump();
    Click(last["at.m_lpZYNKBtn"]);
    ASSERT_TRUE(WaitForAny("at.m_lpLookInComboBox")) << Dump();
    last = ReadState(statePath);
    Click(last["at.m_lpLookInComboBox"]);
    Keys({"Down", "Down", "Return", "End"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(archivePage)}, {"next", "1"}})) << Dump();
    Screenshot(prefix + "_partition_base");
    // Alt+N is Next here too, beside the browser's "File name": no two
    // controls of the page share a key letter.
    EXPECT_EQ(last["clash"], "") << Dump();
    for (const auto& [page, picture] : pages) {
      Keys({"alt+n"});
      ASSERT_TRUE(WaitFor({{"page", std::to_string(page)}, {"next", "1"}})) << page << "\n" << Dump();
      if (!picture.empty()) Screenshot(prefix + "_" + picture);
    }
    Keys({"alt+n"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(completionPage)}})) << Dump();
    Keys({"alt+f"});
    EXPECT_EQ(Wait(demo), 0);
    demo = -1;

    // The volume holds the base and the new archive, sound.
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(holder, part, testrig::Fs::kFat16, &report)) << report;
    std::map<std::string, std::string> held;
    ASSERT_TRUE(testrig::VolumeManifest(holder, testrig::Fs::kFat16, &held, part.offset()));
    std::string made;
    for (const auto& [path, sha] : held)
      if (QString::fromStdString(path).endsWith(".zqa", Qt::CaseInsensitive) &&
          QString::fromStdString(path).compare("/base.zqa", Qt::CaseInsensitive) != 0)
        made = path;
    ASSERT_FALSE(made.empty()) << testrig::ManifestDifference({}, held);
    ::setenv("ZDISK_IMAGES", images.c_str(), 1);
    ASSERT_EQ(RestoreFromPartition(2, made, QString()), 0u) << made;
    EXPECT_TRUE(testrig::CheckPartition(disks->target, disks->parts[0], testrig::Fs::kFat16, &report)) << report;
    EXPECT_EQ(testrig::ManifestDifference(disks->Manifest(disks->source), disks->Manifest(disks->target)), "");
  }
  std::unique_ptr<Disks> disks;  // made after the application object
};

}  // namespace backuptest
