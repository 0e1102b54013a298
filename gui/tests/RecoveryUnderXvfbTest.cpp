// The recovery program in a real X server over the demo disk image: the
// main screen's disk map must show what sfdisk and blkid read from the
// image, Alt-X ends it with exit code 0 and layout.ini written; without root
// it only prints its message and fails.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "enginehost/tests/EngineDriverRun.h"
#include "enginehost/tests/ShrinkVolumes.h"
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

// A move of an ext3 volume cut by a power loss: the program started on the
// disk asks, in the product's question window, whether to finish it, in the
// words of its restart question; Yes finishes the move, which e2fsck and
// sfdisk then find whole at the new place.
TEST_F(RecoveryUnderXvfb, AMoveCutByAPowerLossIsFinishedAfterTheRestartQuestion) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("cutmove-ext3", dir);
  ASSERT_FALSE(image.empty());
  const auto before = testrig::ListPartitions(image);
  ASSERT_EQ(before.size(), 1u);
  const testrig::PartSpan to{before[0].start + 2048, before[0].sectors, "83"};
  const fs::path engineDir = fs::path(dir.path()) / "app" / "engine";
  fs::create_directories(engineDir);
  const std::string plan = dir.File("move");
  std::ofstream(plan) << "act 524 len=4 u32@0=2\n"
                         "act 258 len=4 step:u32@0\nexpect 0\nkeep step u32@0\n"
                         "act 302 step=$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156\nexpect 0\n"
                         "keep part u32@156\n"
                         "act 513 step=$step len=181 u64@4=" << to.start << " u64@12=" << to.sectors
                      << " u32@20=$part\nexpect 0\n"
                         "act 262 step=$step len=4\nexpect 0\n";
  auto runEnv = env;
  runEnv["ZDISK_IMAGES"] = image;
  demo = Spawn({ENGINE_DRIVER_PATH, "-m", engineDir.string(), "-k", "20", plan}, runEnv);
  ASSERT_EQ(Wait(demo), -1) << "the power was to go (SIGKILL) at the 20th write";
  ASSERT_EQ(testrig::ListPartitions(image)[0].start, before[0].start) << "the table follows only the finished move";

  runEnv["ZGUI_ENGINE_DIR"] = engineDir.string();
  runEnv["ZGUI_ROOT"] = dir.path();
  demo = Spawn({RECOVERYGUI_PATH, "/nowizard", "--state", statePath}, runEnv);
  ASSERT_TRUE(WaitForAny("toptext")) << Dump();
  EXPECT_EQ(last["top"], "Disk Tools") << Dump();
  EXPECT_EQ(last["toptext"].rfind("Restart Operation Required  An operation on your hard disks was interrupted", 0), 0u)
      << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"Return"});  // Yes
  ASSERT_TRUE(WaitFor({{"screen", "main"}})) << Dump();
  Screenshot("restart-finished");
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const auto after = testrig::ListPartitions(image);
  ASSERT_EQ(after.size(), 1u) << testrig::SfdiskDump(image);
  EXPECT_EQ(after[0].start, to.start);
  EXPECT_TRUE(testrig::CheckPartition(image, to, testrig::Fs::kExt3, &report)) << report;
}

// A power cut half way through an NTFS shrink, then "No" at the restart
// question: the shrink has already changed its volume, which only the
// finished shrink makes readable, so the engine finishes it all the same and
// the progress window says why until the user closes it; the volume passes
// ntfsfix with every file, under the table of the finished shrink.
TEST_F(RecoveryUnderXvfb, ADeclinedRestartIsFinishedAllTheSameAndTheWindowSaysWhy) {
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy(shrinkcut::kNtfs.fixture, dir);
  const auto runEnv = ProgramEnv(image);
  const std::string engineDir = runEnv.at("ZGUI_ENGINE_DIR");
  const std::string job = dir.File("job.txt"), counted = dir.File("counted.img");
  testrig::WriteFile(job, enginerun::QueueOnFirstPartition(
                              "act 513 step=$step len=181 u64@4=" + std::to_string(shrinkcut::kStart) +
                              " u64@12=" + std::to_string(shrinkcut::kNewSectors) + " u32@20=$part"));
  ASSERT_TRUE(testrig::CopySparse(image, counted));
  const testrig::RunResult whole = enginerun::EngineDriver(counted, dir.File("count-eng"), {"-k", "0", job});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const auto at = whole.out.rfind("disk writes ");
  ASSERT_NE(at, std::string::npos) << whole.out;
  const int writes = std::stoi(whole.out.substr(at + 12));
  const testrig::RunResult cut = enginerun::EngineDriver(image, engineDir, {"-k", std::to_string(writes / 2), job});
  ASSERT_EQ(cut.status, 128 + 9) << cut.out << cut.err;
  ASSERT_EQ(testrig::ReadRange(image, 440, 4), "Kvrt") << "the cut leaves the job pending";

  demo = Spawn({RECOVERYGUI_PATH, "/nowizard", "--state", statePath}, runEnv);
  // The question comes before the main screen is ready.
  ASSERT_TRUE(WaitForAny("top")) << Dump();
  EXPECT_EQ(last["ready"], "0") << Dump();
  Keys({"Tab", "Return"});  // No
  ASSERT_TRUE(WaitFor({{"progress", "1"}, {"progressdone", "1"}}))
      << Dump() << testrig::ReadFile(engineDir + "/vxlog.txt");
  EXPECT_NE(last["progresslog"].find("finished although it was declined"), std::string::npos) << Dump();
  Screenshot("restart-declined");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"screen", "main"}})) << Dump();
  EXPECT_EQ(last["progress"], "") << "the window goes when the user closes it";
  const std::string state = testrig::ReadFile(statePath);
  EXPECT_NE(state.find("start=2048 size=" + std::to_string(shrinkcut::kNewSectors) + " "), std::string::npos)
      << "the map shows the partition as the finished shrink left it\n" << state;
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  EXPECT_NE(testrig::ReadRange(image, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(image);
  EXPECT_EQ(parts[0].sectors, shrinkcut::kNewSectors) << testrig::SfdiskDump(image);
  EXPECT_TRUE(testrig::CheckPartition(image, parts[0], testrig::Fs::kNtfs, &report)) << report;
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &files, parts[0].offset()));
  EXPECT_EQ(testrig::ManifestDifference(files, testrig::ManifestOfFiles(shrinkcut::Files(shrinkcut::kNtfs),
                                                                        testrig::Fs::kNtfs)),
            "");
}

// A partition the kernel has mounted through a loop device with an offset
// is shown with its file system: an ext3 volume mounted read-write, whose
// journal then waits to be replayed, is ext3 on the map, not unformatted.
TEST_F(RecoveryUnderXvfb, AVolumeMountedThroughALoopDeviceShowsItsFileSystem) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("demo", dir);
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 3u);
  ASSERT_EQ(parts[2].type, "83");
  testrig::PartitionMount mount(image, parts[2], testrig::Fs::kExt3);
  ASSERT_TRUE(mount.ok()) << mount.error();
  StartMain(image);
  ASSERT_TRUE(WaitFor({{"ready", "1"}, {"disks", "1"}, {"screen", "main"}})) << Dump();
  std::string fsOfMounted;
  {
    std::ifstream in(statePath);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("part ", 0) == 0 && Field(line, "start") == std::to_string(parts[2].start))
        fsOfMounted = Field(line, "fs");
  }
  EXPECT_EQ(fsOfMounted, "Ext3FS") << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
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

// The engine's questions whose additional code is a number, asked over the
// main screen one after the other (the scenes program stands in for the
// engine): each shows its window with its title and text, the keys choose
// a button, and the answer the engine gets is that button's.
TEST_F(RecoveryUnderXvfb, EveryNumberedEngineQuestionIsAnsweredInItsWindow) {
  const std::string image = testrig::SharedImage("demo");
  demo = Spawn({ZGUI_SCENES_PATH, "questions", "/nowizard", "--state", statePath}, ProgramEnv(image));
  const struct {
    const char* title;  // the product's name: its question window
    const char* text;
    std::vector<std::string> keys;
    const char* answer;
  } questions[] = {
      {"Error", "Hard disk 1: I/O fault!", {"Right", "Right", "Return"}, "2"},  // Ignore
      {"Question", "Target disk is not empty.", {"Return"}, "1"},
      {"Question", "The target partition of the copy holds bad sectors.", {"Right", "Return"}, "0"},
      {"Question", "too large for FAT16", {"Return"}, "1"},
      {"Message", "Please insert next disk", {"Right", "Return"}, "0"},
      {"Error", "Not enough memory", {"Return"}, "0"},
      {"Disk Tools", "The MFT can not be defragmented.", {"Return"}, "1"},
      {"Message", "This partition is not fragmented!", {"Return"}, "1"},
      {"Question", "Security descriptors of 5 files could not be merged.", {"Return"}, "1"},
      {"Message", "Media is not valid for writing.", {"Right", "Return"}, "0"},
      {"Error", "Failed to load specified kxw-file", {"Return"}, "0"},
      {"Error", "Archive info is not found.", {"Return"}, "0"},
      {"Message", "Mark this disk as Backup_CD2 after burning", {"Return"}, "1"},
      {"Information", "Target disk is not empty.", {"Right", "Return"}, "0"},
      {"Question", "Target disk drive is not found!", {"Return"}, "1"},
      {"Question", "does not correspond to the archive", {"Right", "Return"}, "0"},
      {"Unknown critans", "CritAns 0x12c unknown. AddCode: 0x5", {"Return"}, "0"},
  };
  ASSERT_TRUE(WaitFor({{"screen", "main"}})) << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  int n = 0;
  for (const auto& q : questions) {
    SCOPED_TRACE(n + 1);
    // The answer before is in: what shows now is this question's window.
    if (n > 0) ASSERT_TRUE(WaitFor({{"scene.q." + std::to_string(n), questions[n - 1].answer}})) << Dump();
    ASSERT_TRUE(WaitForAny("top")) << Dump();
    EXPECT_EQ(last["top"], q.title) << Dump();
    EXPECT_NE(last["toptext"].find(q.text), std::string::npos) << Dump();
    if (n == 0 || n == 6) Screenshot("question-" + std::to_string(n + 1));
    Keys(q.keys);
    ++n;
  }
  ASSERT_TRUE(WaitFor({{"scene.q." + std::to_string(n), questions[n - 1].answer}, {"scene", "done"}})) << Dump();
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
}

// The disk map and the mouse: the right button on a block tells the main
// screen that partition and on the disk's row outside the blocks that disk,
// and selects nothing (the picture of the selected block stays as it was);
// the left button selects the block it presses.
TEST_F(RecoveryUnderXvfb, TheRightButtonOnTheMapNamesTheBlockAndSelectsNothing) {
  StartMain(testrig::SharedImage("demo"));
  ASSERT_TRUE(WaitFor({{"ready", "1"}, {"screen", "main"}, {"selectedstart", "2048"}})) << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  struct Block {
    std::string start;
    int x = 0, y = 0, w = 0;
  };
  std::vector<Block> blocks;
  {
    std::ifstream in(statePath);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("part ", 0) == 0) {
        const std::string at = Field(line, "at");
        blocks.push_back({Field(line, "start"), std::stoi(at), std::stoi(at.substr(at.find(',') + 1)),
                          std::stoi(Field(line, "width"))});
      }
  }
  ASSERT_GE(blocks.size(), 2u) << Dump();
  const auto click = [this](int x, int y, const char* button) {
    ASSERT_EQ(RunTool({Which("xdotool"), "mousemove", std::to_string(x), std::to_string(y), "click", button}, env), 0);
  };
  // The first block, selected, as a picture of its own.
  const auto firstBlock = [&](const std::string& shot) {
    const std::string png = std::string(ZGUI_ARTEFACT_DIR) + "/" + shot + ".png", out = (work / (shot + ".png")).string();
    const int w = blocks[0].w - 10;
    EXPECT_EQ(RunTool({Which("convert"), png, "-crop",
                       std::to_string(w) + "x30+" + std::to_string(blocks[0].x - w / 2) + "+" +
                           std::to_string(blocks[0].y - 15),
                       "+repage", out},
                      env),
              0);
    return FirstWordOf({Which("identify"), "-format", "%#", out});
  };
  Screenshot("map-before-right-button");
  const std::string selectedBefore = firstBlock("map-before-right-button");

  click(blocks[1].x, blocks[1].y, "3");
  ASSERT_TRUE(WaitFor({{"mapevent", "1 38 start=" + blocks[1].start}})) << Dump();
  EXPECT_EQ(last["selectedstart"], "2048") << "the right button selected a block";
  Screenshot("map-after-right-button");
  EXPECT_EQ(firstBlock("map-after-right-button"), selectedBefore) << "the selected block's picture changed";
  // The disk's row, left of its first block.
  click(blocks[0].x - blocks[0].w / 2 - 4, blocks[0].y, "3");
  ASSERT_TRUE(WaitFor({{"mapevent", "2 40 disk=0"}})) << Dump();
  EXPECT_EQ(last["selectedstart"], "2048");

  click(blocks[1].x, blocks[1].y, "1");
  ASSERT_TRUE(WaitFor({{"mapevent", "3 37 start=" + blocks[1].start}, {"selectedstart", blocks[1].start}})) << Dump();
  Screenshot("map-after-left-button");
  EXPECT_NE(firstBlock("map-after-left-button"), selectedBefore) << "the first block still looks selected";
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
}

TEST_F(RecoveryUnderXvfb, WithoutRootOnlyTheMessageAndFailure) {
  ZREQUIRE_FACILITY(testrig::Facility::kRoot);  // to run the program as user nobody
  const std::string err = (work / "err").string();
  fs::permissions(work, fs::perms::all);
  // The build folder may sit where nobody cannot reach it (a clone in a
  // private folder), so nobody runs a copy of the program and of the
  // project's own libraries it loads, from the test's folder.
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  fs::copy_file(RECOVERYGUI_PATH, bin / "recoverygui");
  std::istringstream libs(Output({"ldd", RECOVERYGUI_PATH}));
  for (std::string line; std::getline(libs, line);) {
    const auto arrow = line.find("=> /");
    if (arrow == std::string::npos) continue;
    const std::string lib = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
    if (lib.rfind("/lib", 0) != 0 && lib.rfind("/usr/", 0) != 0)
      fs::copy_file(lib, bin / fs::path(lib).filename(), fs::copy_options::overwrite_existing);
  }
  fs::permissions(bin, fs::perms::all);
  const std::string program = (bin / "recoverygui").string();
  const std::string libraryPath = bin.string();
  demo = fork();
  if (demo == 0) {
    freopen(err.c_str(), "w", stderr);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), (char*)nullptr);
    _exit(127);
  }
  EXPECT_NE(Wait(demo), 0);
  std::ifstream in(err);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "You must have root permissions to run this program\n");
}
}  // namespace
