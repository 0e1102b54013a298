// The recovery program in a real X server over the demo disk image: the
// main screen's disk map must show what sfdisk and blkid read from the
// image, Alt-X ends it with exit code 0 and layout.ini written; without root
// it only prints its message and fails.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "gui/tests/XvfbRig.h"
#include "tests/fixtures/Fixtures.h"

namespace {
class RecoveryUnderXvfb : public XvfbRig {
 protected:
  // Runs a tool once and gives its standard output.
  std::string Output(const std::vector<std::string>& args) {
    const std::string out = (work / "out").string();
    const pid_t pid = fork();
    if (pid == 0) {
      freopen(out.c_str(), "w", stdout);
      freopen("/dev/null", "w", stderr);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the program with its main screen over the images, its engine
  // folder and root in the test's own directory.
  void StartMain(const std::string& images) {
    demo = Spawn({RECOVERYGUI_PATH, "/nowizard", "--state", statePath}, ProgramEnv(images));
  }
  static std::string Field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const auto from = at + key.size() + 2;
    const auto end = line.find(' ', from);
    return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
};

// blkid's names of the map's file-system names.
const std::map<std::string, std::string> kBlkidType = {
    {"NTFS", "ntfs"}, {"FAT32", "vfat"}, {"FAT16", "vfat"}, {"Ext3FS", "ext3"}, {"Ext2FS", "ext2"},
    {"L-Swap", "swap"}, {"L-Swap2", "swap"}, {"ReiserFS", "reiserfs"}};

TEST_F(RecoveryUnderXvfb, MainScreenMapEqualsSfdiskAndBlkidAndExitWritesLayout) {
  const std::string image = testrig::SharedImage("demo");
  const fs::path engineDir = work / "app" / "engine";
  // The restart option without a restart.log: the start goes on as usual.
  demo = Spawn({RECOVERYGUI_PATH, "/RESTART", "/nowizard", "--state", statePath}, ProgramEnv(image));
  ASSERT_TRUE(WaitFor({{"ready", "1"}, {"disks", "1"}, {"screen", "main"}})) << Dump();
  Screenshot("recovery-main");

  std::vector<std::string> parts;
  {
    std::ifstream in(statePath);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("part ", 0) == 0 && Field(line, "fs") != "Free") parts.push_back(line);
  }
  // sfdisk's dump: one line per partition, in table order.
  std::vector<std::string> table;
  {
    std::istringstream dump(Output({"sfdisk", "-d", image}));
    std::string line;
    while (std::getline(dump, line))
      if (line.find("start=") != std::string::npos) table.push_back(line);
  }
  ASSERT_EQ(parts.size(), table.size()) << Dump();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& row = table[i];
    auto num = [&](const char* key) {
      const auto at = row.find(key);
      return std::stoull(row.substr(at + std::strlen(key)), nullptr, 0);
    };
    const unsigned long long start = num("start="), size = num("size=");
    const unsigned long long type = std::stoull(row.substr(row.find("type=") + 5), nullptr, 16);
    EXPECT_EQ(std::to_string(start), Field(parts[i], "start")) << parts[i];
    EXPECT_EQ(std::to_string(size), Field(parts[i], "size")) << parts[i];
    EXPECT_EQ(type, std::stoull(Field(parts[i], "type"), nullptr, 16)) << parts[i];
    const std::string probe = Output({"blkid", "-p", "-o", "export", "-O", std::to_string(start * 512), "-S",
                                      std::to_string(size * 512), image});
    auto tag = [&](const std::string& key) {
      const auto at = probe.find("\n" + key + "=");
      if (at == std::string::npos) return std::string();
      const auto from = at + key.size() + 2;
      return probe.substr(from, probe.find('\n', from) - from);
    };
    ASSERT_TRUE(kBlkidType.count(Field(parts[i], "fs"))) << parts[i];
    EXPECT_EQ(kBlkidType.at(Field(parts[i], "fs")), tag("TYPE")) << parts[i] << "\n" << probe;
    EXPECT_EQ(tag("LABEL"), Field(parts[i], "label")) << parts[i] << "\n" << probe;
    EXPECT_GT(std::stoi(Field(parts[i], "width")), 0) << "not drawn: " << parts[i];
  }

  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
  // The settings live beside the engine folder.
  EXPECT_TRUE(fs::exists(engineDir.parent_path() / "layout.ini"));
}

// A deletion planned with a reboot leaves restart.log in the engine folder;
// "/restart" carries it out, removes the file and ends without a main screen.
TEST_F(RecoveryUnderXvfb, RestartResumesTheRecordedOperationsAndEnds) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("demo", dir);
  const fs::path engineDir = fs::path(dir.path()) / "app" / "engine";
  fs::create_directories(engineDir);
  const std::string plan = dir.File("plan");
  std::ofstream(plan) << "act 524 len=4 u8@0=2\n"  // unattended: the deletion is not asked about
                         "act 128 len=529\nkeep d u32@17\n"
                         "act 135 len=28 u32@0=1 u32@4=1 u32@16=$d\nkeep p u32@20\n"
                         "act 81 len=457 u32@453=$p\nexpect 0\n"
                         "act 258 len=4\nkeep s u32@0\n"
                         "act 298 len=4 step=$s\nexpect 69643\n";
  auto runEnv = env;
  runEnv["ZDISK_IMAGES"] = image;
  demo = Spawn({ENGINE_DRIVER_PATH, "-m", engineDir.string(), plan}, runEnv);
  ASSERT_EQ(Wait(demo), 0);
  ASSERT_TRUE(fs::exists(engineDir / "restart.log"));
  ASSERT_EQ(testrig::ListPartitions(image).size(), 3u) << "nothing is carried out before the restart";

  runEnv["ZGUI_ENGINE_DIR"] = engineDir.string();
  runEnv["ZGUI_ROOT"] = dir.path();
  demo = Spawn({RECOVERYGUI_PATH, "/restart", "--state", statePath}, runEnv);
  EXPECT_EQ(Wait(demo), 0);
  EXPECT_FALSE(fs::exists(engineDir / "restart.log"));
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u) << testrig::SfdiskDump(image);
  EXPECT_EQ(parts[0].start, 2048u);
  EXPECT_EQ(parts[1].start, 329728u);
  EXPECT_NE(ReadState(statePath)["ready"], "1") << "no main screen after a resumption";
}

// A listed image that is missing or empty is named in a message before the
// main screen; the disks after it move up one number.
TEST_F(RecoveryUnderXvfb, AMissingOrEmptyImageIsNamedAndTheOthersAreShown) {
  const std::string image = testrig::SharedImage("demo");
  const std::string missing = (work / "missing.img").string(), empty = (work / "empty.img").string();
  std::ofstream(empty).close();
  StartMain(missing + ":" + empty + ":" + image);
  ASSERT_TRUE(WaitFor({{"unserved", missing}})) << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"unserved", empty}})) << Dump();
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"ready", "1"}, {"disks", "1"}, {"screen", "main"}})) << Dump();
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
}

// A disk whose partition table runs past the end of its image, and one of
// random entries with a valid signature, are shown locked (their blocks
// invalid); the disk beside them is shown as it is, and the program runs.
TEST_F(RecoveryUnderXvfb, DamagedTablesAreShownLockedBesideAUsableDisk) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("demo", dir);
  const std::string cut = dir.File("cut.img"), noise = dir.File("noise.img");
  testrig::MakeImage(cut, 200 << 20);
  ASSERT_TRUE(testrig::Sfdisk(cut, "label: dos\nstart=2048, size=100000, type=83\nstart=102400, size=100000, type=5\n"));
  ASSERT_EQ(::truncate(cut.c_str(), 50 << 20), 0);
  testrig::MakeImage(noise, 16 << 20);
  std::string s0(512, '\0');
  for (int i = 446; i < 510; ++i) s0[i] = static_cast<char>(i * 37 + 11);
  s0[510] = '\x55';
  s0[511] = '\xAA';
  testrig::WriteRange(noise, 0, s0);
  StartMain(cut + ":" + image + ":" + noise);
  ASSERT_TRUE(WaitFor({{"ready", "1"}, {"disks", "3"}, {"screen", "main"}})) << Dump();
  Screenshot("recovery-damaged-tables");
  std::map<int, std::vector<std::string>> fsOf;
  {
    std::ifstream in(statePath);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("part ", 0) == 0) fsOf[std::stoi(Field(line, "disk"))].push_back(Field(line, "fs"));
  }
  ASSERT_EQ(fsOf[0].size(), 1u) << "the partition before the record past the end";
  ASSERT_FALSE(fsOf[2].empty()) << "the disk of random entries is shown";
  for (int disk : {0, 2})
    for (const std::string& f : fsOf[disk]) EXPECT_EQ(f, "Invalid") << disk;
  ASSERT_GE(fsOf[1].size(), testrig::ListPartitions(image).size()) << "the demo disk's volumes";
  for (const std::string& f : fsOf[1]) EXPECT_NE(f, "Invalid");
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
}

TEST_F(RecoveryUnderXvfb, WithoutRootOnlyTheMessageAndFailure) {
  const std::string err = (work / "err").string();
  fs::permissions(work, fs::perms::all);
  demo = fork();
  if (demo == 0) {
    freopen(err.c_str(), "w", stderr);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    execl(RECOVERYGUI_PATH, RECOVERYGUI_PATH, (char*)nullptr);
    _exit(127);
  }
  EXPECT_NE(Wait(demo), 0);
  std::ifstream in(err);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "You must have root permissions to run this program\n");
}
}  // namespace
