// The start menu as a person sees it, under Xvfb: installed beside its menu
// file, it shows its window and runs its first entry by itself.
#include "gui/tests/XvfbRig.h"

namespace {

class LaunchersXvfbTest : public XvfbRig {};

TEST_F(LaunchersXvfbTest, MenuWindow) {
  const fs::path launcher = work / "launcher", marker = work / "marker";
  fs::copy_file(LAUNCHER_PROGRAM, launcher);
  std::ofstream(work / "copy.sh") << "#!/bin/sh\necho copy \"$@\" >> '" << marker.string() << "'\n";
  fs::permissions(work / "copy.sh", fs::perms::owner_all);
  std::ofstream(work / "launcher.ini") << "[apps]\nCaption_Text=Zynk Menu\nProductName=Recovery medium\nMultiInstans=true\n"
                                          "[Menu_0]\nName_0=Disk--Copy\nExecute_0=.\\copy.sh\nAfter_execute_0=Wait\n"
                                          "Params_0=--all\nName_1=Tools\nSubItems_1=Tools\nName_2=About\nExecute_2=ABOUT\n"
                                          "[Tools]\nName_0=One\nHint_0=First tool\nExecute_0=.\\copy.sh\n";
  auto runEnv = env;
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  runEnv["ZWIN32_REGISTRY"] = (work / "registry").string();
  demo = Spawn({launcher.string()}, runEnv);
  ASSERT_FALSE(FocusWindow("Zynk Menu").empty());
  // The first entry runs 100 ms after start; its marker says it has.
  for (int i = 0; i < 6000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Screenshot("launcher-xvfb");
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "copy --all");
}

}  // namespace
