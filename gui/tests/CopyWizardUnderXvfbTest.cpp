// The recovery program's copy wizard and main-screen operations in a real X
// server, driven by keys: a one-button copy of an NTFS + ext3 disk onto an
// empty disk twice its size ends with the proportional layout, clean file
// systems and the same files, its progress never going back; a partition created and then deleted on the
// main screen reaches the image after each apply.
#include <sys/wait.h>

#include "gui/tests/CopySource.h"
#include "gui/tests/XvfbRig.h"
#include "tests/fixtures/Fixtures.h"

namespace {
class CopyWizardUnderXvfb : public XvfbRig {
 protected:
  // Runs the program over the images with its engine folder in the test's
  // own directory.
  void Start(const std::string& images, const std::vector<std::string>& extra = {},
             const std::map<std::string, std::string>& more = {}) {
    auto runEnv = ProgramEnv(images);
    for (const auto& [k, v] : more) runEnv[k] = v;
    std::vector<std::string> args = {RECOVERYGUI_PATH, "--state", statePath};
    args.insert(args.end(), extra.begin(), extra.end());
    demo = Spawn(args, runEnv);
  }
  // Byte 40 of the settings file: the progress window closes by itself.
  static void SetCloseProgress(const fs::path& ini) {
    std::ifstream in(ini);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines[0], "[LayoutSettings]");
    lines[2].replace(80, 2, "01");
    std::ofstream out(ini, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  // A first run writes the settings, which then say the progress window
  // closes by itself; the second run is the test's.
  void StartClosingProgress(const std::string& images) {
    Start(images, {"/nowizard"});
    ASSERT_TRUE(WaitFor({{"screen", "main"}})) << Dump();
    ASSERT_FALSE(FocusWindow("recoverygui").empty());
    Keys({"alt+x"});
    ASSERT_EQ(Wait(demo), 0);
    SetCloseProgress(work / "app" / "layout.ini");
    Start(images);
  }
  // The state's partition lines of one disk.
  std::vector<std::string> Parts(int disk) {
    std::vector<std::string> out;
    std::ifstream in(statePath);
    std::string line;
    const std::string prefix = "part disk=" + std::to_string(disk) + " ";
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
};

TEST_F(CopyWizardUnderXvfb, OneButtonCopyFromCopyPageToFinishPage) {
  const std::string source = testrig::SharedImage("gui-copy-source");
  ASSERT_FALSE(source.empty());
  const std::string target = (work / "b.img").string();
  testrig::MakeImage(target, 2 * guicopy::kSourceBytes);
  // The settings say the progress window closes by itself at the end: the
  // finish page then shows the result.
  StartClosingProgress(source + ":" + target);
  if (HasFatalFailure()) return;
  // The page picks the disk with volumes as the source, the empty one as the
  // target, and has the copy queued with the proportional layout.
  ASSERT_TRUE(WaitFor({{"page", "copy"}, {"countdown", "1"}, {"copy", "0>1"}, {"prepare", "0"}, {"options", "0001"},
                       {"ops", "1"}}))
      << Dump();
  Screenshot("wizard-copy-page");
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  // A plain A is no shortcut: only Ctrl-A pauses the countdown.
  Keys({"a", "ctrl+a"});
  ASSERT_TRUE(WaitFor({{"page", "copy"}, {"countdown", "0"}})) << Dump();
  Screenshot("wizard-copy-paused");
  // Start asks first, naming the disk that will be overwritten; No is the default.
  Keys({"ctrl+a"});
  ASSERT_TRUE(WaitFor({{"page", "confirm"}})) << Dump();
  Screenshot("wizard-confirm");
  Keys({"shift+Tab", "Return"});
  // The progress window closes by itself; the resized Linux volume, which
  // boots, leaves its boot-loader note, shown once, in the summary: the
  // finish page comes for it (no box over the progress window).
  ASSERT_TRUE(WaitFor({{"page", "finish"}, {"note", "summary"}})) << Dump();
  EXPECT_EQ(last["result"], "0") << Dump();
  // The copy's passes (a volume's count, its data, the volumes grown) went
  // by under one overall figure that only grew, and its time ran on.
  EXPECT_EQ(last["overallback"], "0") << Dump();
  EXPECT_EQ(last["elapsedback"], "0") << Dump();
  Screenshot("wizard-finish-page");
  Keys({"Return"});
  EXPECT_EQ(Wait(demo), 0);

  // Every place and size doubles.
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
  const auto parts = testrig::ListPartitions(target);
  ASSERT_EQ(parts.size(), 2u) << testrig::SfdiskDump(target);
  EXPECT_EQ(parts[0].start, 4096u);
  EXPECT_EQ(parts[0].sectors, 98304u);
  EXPECT_EQ(parts[1].start, 102400u);
  EXPECT_EQ(parts[1].sectors, 122880u);
  testrig::TempDir dir;
  const auto sourceParts = testrig::ListPartitions(source);
  ASSERT_EQ(sourceParts.size(), 2u);
  for (const auto& [index, fsKind] : {std::pair{0, testrig::Fs::kNtfs}, std::pair{1, testrig::Fs::kExt3}}) {
    const std::string volume = dir.File("volume" + std::to_string(index));
    testrig::ExtractPartition(target, parts[index], volume);
    EXPECT_TRUE(testrig::CheckFs(volume, fsKind, &report)) << report;
    std::map<std::string, std::string> was, now;
    ASSERT_TRUE(testrig::VolumeManifest(source, fsKind, &was, sourceParts[index].offset()));
    ASSERT_TRUE(testrig::VolumeManifest(volume, fsKind, &now));
    EXPECT_EQ(testrig::ManifestDifference(was, now), "") << index;
  }
}

// A copy that fails (the source's NTFS has no readable MFT) ends on the
// finish page with its error, and the program with exit code 1. The pages
// name the product by the custom strings the program ships: no placeholder
// reaches the screen.
TEST_F(CopyWizardUnderXvfb, AFailedCopyEndsTheProgramWithAnErrorCode) {
  testrig::TempDir dir;
  const std::string source = testrig::PrivateCopy("gui-copy-source", dir);
  {
    // The MFT's first records, where the NTFS boot sector says they are.
    const std::string boot = testrig::ReadRange(source, 2048 * 512, 512);
    const auto u8 = [&](int at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(boot[at])); };
    const std::uint64_t cluster = (u8(0x0B) | u8(0x0C) << 8) * u8(0x0D);
    std::uint64_t mft = 0;
    for (int i = 7; i >= 0; --i) mft = mft << 8 | u8(0x30 + i);
    ASSERT_EQ(testrig::ReadRange(source, 2048 * 512 + mft * cluster, 4), "FILE");
    testrig::WriteRange(source, 2048 * 512 + mft * cluster, std::string(4096, '\xDE'));
  }
  const std::string target = (work / "b.img").string();
  testrig::MakeImage(target, 2 * guicopy::kSourceBytes);
  Start(source + ":" + target);
  ASSERT_TRUE(WaitFor({{"page", "copy"}, {"ops", "1"}, {"prepare", "0"}})) << Dump();
  EXPECT_EQ(last["texts"].find('{'), std::string::npos) << last["texts"];
  EXPECT_NE(last["texts"].find("Zynk"), std::string::npos) << last["texts"];
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"ctrl+a"});
  ASSERT_TRUE(WaitFor({{"page", "copy"}, {"countdown", "0"}})) << Dump();
  Keys({"ctrl+a"});
  ASSERT_TRUE(WaitFor({{"page", "confirm"}})) << Dump();
  Keys({"shift+Tab", "Return"});
  // The engine's error window and the finished progress window each wait
  // for Return, in either order, before the finish page.
  ASSERT_TRUE(WaitFor({{"page", "apply"}})) << Dump();
  for (int i = 0; i < 8 && last["page"] != "finish"; ++i) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      last = ReadState(statePath);
      if (last["page"] == "finish" || !last["error"].empty() || last["progressdone"] == "1") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (last["page"] == "finish") break;
    Keys({"Return"});
    last = ReadState(statePath);
  }
  ASSERT_TRUE(WaitFor({{"page", "finish"}})) << Dump();
  EXPECT_NE(last["result"], "0") << Dump();
  EXPECT_EQ(last["texts"].find('{'), std::string::npos) << last["texts"];
  Screenshot("wizard-finish-failed");
  Keys({"Return"});
  EXPECT_EQ(Wait(demo), 1);
}

// The copy page's preview of the target names each copied volume by its
// label, as the source's map does (NTFS, FAT32 and ext3 of the demo disk);
// the proportional copy leaves the grown FAT32 volume's information sector
// with its true count of free clusters, which fsck.fat finds right.
TEST_F(CopyWizardUnderXvfb, ThePreviewKeepsTheLabelsAndTheCopiedFat32CountsItsFreeClusters) {
  const std::string source = testrig::SharedImage("demo");
  ASSERT_FALSE(source.empty());
  const std::string target = (work / "b.img").string();
  testrig::MakeImage(target, 2 * fs::file_size(source));
  StartClosingProgress(source + ":" + target);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor({{"page", "copy"}, {"countdown", "1"}, {"copy", "0>1"}, {"prepare", "0"}, {"ops", "1"},
                       {"options", "0001"}, {"preview", "NTFS:DEMO_NTFS,FAT32:DEMO_FAT,Ext3FS:demo_ext3"}}))
      << Dump();
  // Paused, the page has been drawn: the maps show the labels, a block too
  // narrow for its label beside the file system on a line of its own.
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"ctrl+a"});
  ASSERT_TRUE(WaitFor({{"page", "copy"}, {"countdown", "0"}})) << Dump();
  Screenshot("wizard-copy-preview-labels");
  Keys({"ctrl+a"});
  ASSERT_TRUE(WaitFor({{"page", "confirm"}})) << Dump();
  Keys({"shift+Tab", "Return"});
  ASSERT_TRUE(WaitFor({{"page", "finish"}})) << Dump();
  EXPECT_EQ(last["result"], "0") << Dump();
  Keys({"Return"});
  EXPECT_EQ(Wait(demo), 0);

  const auto parts = testrig::ListPartitions(target);
  ASSERT_EQ(parts.size(), 3u) << testrig::SfdiskDump(target);
  const auto sourceParts = testrig::ListPartitions(source);
  ASSERT_EQ(sourceParts.size(), 3u);
  EXPECT_GT(parts[1].sectors, sourceParts[1].sectors) << "the FAT32 volume's partition grew";
  testrig::TempDir dir;
  const std::string volume = dir.File("fat32");
  testrig::ExtractPartition(target, parts[1], volume);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kFat32, &report)) << report;
  EXPECT_EQ(report.find("Free cluster summary"), std::string::npos) << report;
  // The boot sector's size and layout, and the information sector's count.
  const std::string boot = testrig::ReadRange(volume, 0, 512);
  auto le = [](const std::string& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | std::uint8_t(b[at + i]);
    return v;
  };
  const std::uint64_t spc = le(boot, 13, 1), reserved = le(boot, 14, 2), fats = le(boot, 16, 1);
  const std::uint64_t total = le(boot, 32, 4), fatSectors = le(boot, 36, 4), infoSector = le(boot, 48, 2);
  EXPECT_EQ(total, parts[1].sectors);
  ASSERT_GT(spc, 0u);
  const std::uint64_t clusters = (total - reserved - fats * fatSectors) / spc;
  const std::string info = testrig::ReadRange(volume, infoSector * 512, 512);
  ASSERT_EQ(le(info, 0, 4), 0x41615252u);
  ASSERT_EQ(le(info, 484, 4), 0x61417272u);
  const std::string fat = testrig::ReadRange(volume, reserved * 512, fatSectors * 512);
  std::uint64_t free = 0;
  for (std::uint64_t c = 2; c < clusters + 2; ++c) free += (le(fat, 4 * c, 4) & 0x0FFFFFFF) == 0;
  EXPECT_EQ(le(info, 488, 4), free) << "of " << clusters << " clusters";
  for (const auto& [index, fsKind] :
       {std::pair{0, testrig::Fs::kNtfs}, std::pair{1, testrig::Fs::kFat32}, std::pair{2, testrig::Fs::kExt3}}) {
    std::map<std::string, std::string> was, now;
    ASSERT_TRUE(testrig::VolumeManifest(source, fsKind, &was, sourceParts[index].offset()));
    ASSERT_TRUE(testrig::VolumeManifest(target, fsKind, &now, parts[index].offset()));
    EXPECT_EQ(testrig::ManifestDifference(was, now), "") << index;
  }
}

TEST_F(CopyWizardUnderXvfb, CancelDropsTheQueuedCopyAndWritesNothing) {
  const std::string source = testrig::SharedImage("gui-copy-source");
  ASSERT_FALSE(source.empty());
  const std::string target = (work / "b.img").string();
  testrig::MakeImage(target, 2 * guicopy::kSourceBytes);
  Start(source + ":" + target);
  ASSERT_TRUE(WaitFor({{"page", "copy"}, {"ops", "1"}, {"boxes", "ooox"}})) << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  // "Hdd raw process" clears and disables the other three boxes and queues
  // the copy again; clearing it frees them, unticked.
  Keys({"Tab", "Tab", "Tab", "space"});
  ASSERT_TRUE(WaitFor({{"boxes", "-x--"}, {"options", "0100"}, {"prepare", "0"}, {"countdown", "0"}, {"ops", "1"}}))
      << Dump();
  Screenshot("wizard-copy-disk-raw");
  Keys({"space"});
  ASSERT_TRUE(WaitFor({{"boxes", "oooo"}, {"options", "0000"}, {"ops", "1"}})) << Dump();
  // Start asks first; No (the default) goes back to the page, paused.
  Keys({"ctrl+a"});
  ASSERT_TRUE(WaitFor({{"page", "confirm"}})) << Dump();
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", "copy"}, {"countdown", "0"}, {"ops", "1"}})) << Dump();
  Keys({"alt+c"});
  EXPECT_EQ(Wait(demo), 0);
  EXPECT_EQ(testrig::ReadRange(target, 0, 1 << 20), std::string(1 << 20, '\0')) << "the target stays blank";
}

TEST_F(CopyWizardUnderXvfb, MainScreenCreatesAndDeletesAPartition) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("demo", dir);
  const auto before = testrig::ListPartitions(image);
  ASSERT_EQ(before.size(), 3u);
  Start(image, {"/nowizard"});
  ASSERT_TRUE(WaitFor({{"screen", "main"}, {"status", "0"}})) << Dump();
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  // A partition cannot be created over the NTFS volume: the engine's refusal
  // is shown in the error window and nothing is queued.
  Keys({"Home"});
  ASSERT_TRUE(WaitFor({{"selectedkind", "6"}})) << Dump();
  Keys({"Insert"});
  ASSERT_TRUE(WaitForAny("error")) << Dump();
  EXPECT_EQ(last["ops"], "0");
  EXPECT_NE(last["error"], "0");
  EXPECT_FALSE(last["errortext"].empty());
  Screenshot("main-create-refused");
  Keys({"Return"});
  // The last block of the map is the free space at the end of the disk.
  Keys({"End"});
  ASSERT_TRUE(WaitFor({{"selectedkind", "0"}})) << Dump();
  const std::string freeStart = last["selectedstart"];
  Keys({"Insert"});
  ASSERT_TRUE(WaitFor({{"ops", "1"}, {"status", "1"}})) << Dump();
  EXPECT_NE(last["op1"].find("Create partition"), std::string::npos) << last["op1"];
  Screenshot("main-create-queued");
  EXPECT_EQ(testrig::ListPartitions(image).size(), 3u) << "nothing is written before the apply";
  // The progress window waits at the end until it is closed. Meanwhile the
  // main screen's keys do nothing: no second create, no second apply.
  Keys({"ctrl+a"});
  ASSERT_TRUE(WaitFor({{"progress", "1"}, {"progressdone", "1"}})) << Dump();
  Keys({"Insert", "ctrl+a", "Return"});
  ASSERT_TRUE(WaitFor({{"ops", "0"}, {"status", "0"}})) << Dump();
  std::string report;
  auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 4u) << testrig::SfdiskDump(image);
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  EXPECT_EQ(parts[3].type, "83");
  EXPECT_GE(parts[3].start, std::stoull(freeStart));

  // The new partition is now the last block; deleting it frees the space again.
  Keys({"End"});
  ASSERT_TRUE(WaitFor({{"selectedkind", "1"}})) << Dump();
  Keys({"Delete"});
  ASSERT_TRUE(WaitFor({{"ops", "1"}})) << Dump();
  // The progress window waits at the end until it is closed.
  Keys({"ctrl+a"});
  ASSERT_TRUE(WaitFor({{"progress", "1"}, {"progressdone", "1"}})) << Dump();
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"ops", "0"}, {"status", "0"}})) << Dump();
  parts = testrig::ListPartitions(image);
  EXPECT_EQ(parts.size(), 3u) << testrig::SfdiskDump(image);
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
}
// The configuration folder: the toolkit's settings file picks the screen
// mode, the custom strings name the product, and the JPEG pictures of the
// wizard and of the please-wait window load from images/.
TEST_F(CopyWizardUnderXvfb, ConfigurationFolderSettingsStringsAndJpegPictures) {
  const fs::path config = work / "config";
  fs::create_directories(config / "images" / "res");
  std::ofstream(config / "cfg1.cfg") << "gfx_mode = 1\nfullscreen = 0\nwidth = 640\nheight = 480\ncolor_depth = 32\n";
  std::ofstream(config / "config.ini") << "SHORT_NAME = \"Acme\"\n";
  for (const auto& [file, size] : {std::pair{"images/dcw_img.jpg", "100x200"}, {"images/res/sp_acme.jpg", "508x400"}})
    ASSERT_EQ(RunTool({Which("convert"), "-size", size, "xc:orange", (config / file).string()}, env), 0) << file;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("demo", dir);
  Start(image, {"/nowizard"}, {{"ZGUI_CONFIG", config.string()}});
  ASSERT_TRUE(WaitFor({{"screen", "main"}, {"screensize", "640x480"}, {"wizardpicture", "100x200"},
                       {"productpicture", "508x400"}}))
      << Dump();
  Screenshot("main-640x480");
  ASSERT_FALSE(FocusWindow("recoverygui").empty());
  Keys({"alt+x"});
  EXPECT_EQ(Wait(demo), 0);
}

}  // namespace
