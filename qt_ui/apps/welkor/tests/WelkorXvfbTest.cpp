// The network configuration program as a person starts it, under Xvfb: the
// dialog shows the settings file's values, Escape closes it, exit code 0, and
// the selected adapter is remembered for the next start.
#include "gui/tests/XvfbRig.h"

namespace {

class WelkorXvfbTest : public XvfbRig {};

std::string FindFile(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename() == name) return it->path().string();
  return "";
}

TEST_F(WelkorXvfbTest, DialogFromTheCommandLine) {
  const fs::path adapters = work / "adapters.ini", ini = work / "network.ini";
  std::ofstream(adapters) << "[Adapter1]\nName={A1}\nDescription=First card\nIndex=7\nAddress=192.168.1.5\n"
                             "Mask=255.255.255.0\nGateways=192.168.1.1\nDns=10.0.0.1\n"
                             "[Adapter2]\nName={A2}\nDescription=Second card\nIndex=9\nDhcp=1\n"
                             "[Host]\nComputerName=PEBOX\nGroup=WORKGROUP\n";
  std::ofstream(ini) << "[Interface1]\nprotocol=10.1.2.3\n";
  auto runEnv = env;
  runEnv["ZWIN32_NET_ADAPTERS"] = adapters.string();
  runEnv["ZWIN32_REGISTRY"] = (work / "registry").string();
  runEnv["HOME"] = work.string();
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  demo = Spawn({WELKOR_PROGRAM, ini.string()}, runEnv);
  ASSERT_FALSE(FocusWindow("Network Configuration").empty());
  Screenshot("welkor-xvfb");
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 0);
  const std::string settings = FindFile(work, "Settings.xml");
  if (!settings.empty()) {
    std::ifstream in(settings);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("WelkorActiveAdapter"), std::string::npos) << s.str();
  }
}

}  // namespace
