// Whole sessions through engine_driver, the engine's scripting tool: the
// program a person would use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/tests/JournalScrub.h"
#include "tests/ldm/LdmFixture.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace {

// A 64 MiB disk with two primaries, the sessions' disk; "" when sfdisk failed.
std::string TwoPrimariesDisk(const testrig::TempDir& dir) {
  const std::string image = dir.File("disk0.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  const bool made =
      testrig::Sfdisk(image, "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=40960, type=7\n");
  EXPECT_TRUE(made);
  return made ? image : "";
}

// A disk of `mib` MiB with the layout, its first partition FAT16 and its
// second NTFS; its partitions, none when a tool failed.
std::vector<testrig::PartSpan> FatAndNtfsDisk(const std::string& image, std::uint64_t mib, const std::string& layout) {
  testrig::MakeImage(image, mib * testrig::kMiB);
  if (!testrig::Sfdisk(image, layout)) return {};
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  if (parts.size() < 2 || !testrig::FormatPartition(image, parts[0], testrig::Fs::kFat16) ||
      !testrig::FormatPartition(image, parts[1], testrig::Fs::kNtfs))
    return {};
  return parts;
}

// The layout both FatAndNtfsDisk sessions use, and the script lines that
// open a step and keep the handles of its two partitions as $fat and $ntfs.
constexpr const char* kFatAndNtfs = "label: dos\nstart=2048, size=20480, type=e\nstart=22528, size=40960, type=7\n";
constexpr const char* kFatAndNtfsHandles =
    "act 258 len=4 step:u32@0\n"
    "keep step u32@0\n"
    "act 302 step=$step len=160 u32@0=13 u32@12=2048 u32@24=1 handle:u32@156\n"
    "keep fat u32@156\n"
    "act 302 step=$step len=160 u32@0=13 u32@12=22528 u32@24=1 handle:u32@156\n"
    "keep ntfs u32@156\n";

}  // namespace

TEST(EngineDriver, ScriptedSession) {
  testrig::TempDir dir;
  const std::string image = TwoPrimariesDisk(dir);
  ASSERT_FALSE(image.empty());
  const std::string script = dir.File("session.txt");
  testrig::WriteFile(script,
                     "# the second primary, found by its id fields\n"
                     "act 302 len=160 u32@0=13 u32@8=1 u32@24=1 handle:u32@156\n"
                     "expect 0\n"
                     "keep part u32@156\n"
                     "act 258 len=4 step:u32@0\n"
                     "expect 0\n"
                     "keep step u32@0\n"
                     "act 302 step=$step len=160 u32@0=13 u32@8=1 u32@24=1 handle:u32@156\n"
                     "act 86 step=$step len=457 u32@453=$part\n"
                     "expect 69639\n"
                     "act 302 step=$step len=160 u32@0=13 u32@8=1 u32@24=1 steppart:u32@156\n"
                     "keep steppart u32@156\n"
                     "act 82 step=$step len=457 u32@453=$steppart u8@2=1\n"
                     "expect 0\n"
                     "act 262 step=$step len=4\n"
                     "expect 0\n"
                     "act 261 len=4 next:u32@0\n"
                     "expect 69637\n"
                     "act 284 len=923 version:u32@4\n"
                     "dump 0 8\n");
  const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), script}, "",
                                  {{"ZDISK_IMAGES", image}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("start -> 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("act 86 checkModifyPartition -> 69639 (Operation is not associated with given StubManager)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("act 262 applyStep -> 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  version = 2416517058"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("08 00 00 00 c2 1f 09 90"), std::string::npos) << r.out;
  // The engine kept to its folders: journal in the engine folder, settings beside it.
  EXPECT_NE(testrig::ReadFile(dir.File("eng/stubact.log")).find("Closing stub engine."), std::string::npos);
  EXPECT_FALSE(testrig::ReadFile(dir.File("layout.ini")).empty());
  // A reboot in the middle of a session: the planned operation waits in
  // restart.log and is carried out by the restart start.
  testrig::WriteFile(script,
                     "answer 1 1\n"
                     "act 524 len=4 u32@0=2\n"
                     "act 302 len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156\n"
                     "keep part u32@156\n"
                     "act 81 len=457 u32@453=$part\n"
                     "expect 0\n"
                     "act 298 len=4\n"
                     "expect 69643\n"
                     "start 1\n"
                     "expect 0\n"
                     "start 1\n"
                     "expect 73729\n");
  const auto reboot = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), script}, "",
                                       {{"ZDISK_IMAGES", image}});
  EXPECT_EQ(reboot.status, 0) << reboot.out;
  EXPECT_NE(reboot.out.find("start 1 -> 73729 (No \"restart.log\" found)"), std::string::npos) << reboot.out;
  // The deletion reached the disk at the restart start; the first apply
  // made the second partition active.
  const std::string dump = testrig::SfdiskDump(image);
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u) << dump;
  EXPECT_EQ(parts[0].start, 22528u) << dump;
  EXPECT_NE(dump.find("bootable"), std::string::npos) << dump;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;

  // A failed expectation is the program's exit status.
  testrig::WriteFile(script, "act 5 len=51\nexpect 0\n");
  const auto bad = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), script}, "",
                                    {{"ZDISK_IMAGES", image}});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find("expected 0, got 65683"), std::string::npos) << bad.out;
}

// The journal of a scripted session, against a golden file.
TEST(JournalSession, ScriptedSessionMatchesGolden) {
  testrig::TempDir dir;
  const std::string image = TwoPrimariesDisk(dir);
  ASSERT_FALSE(image.empty());
  const std::string golden = std::string(std::getenv("ZYNK_SOURCE_DIR")) + "/enginehost/tests/golden/";
  const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), golden + "session.txt"}, "",
                                  {{"ZDISK_IMAGES", image}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string dump;
  EXPECT_EQ(journaltest::ScrubDump(journaltest::ScrubTimes(testrig::ReadFile(dir.File("eng/stubact.log"))), &dump),
            testrig::ReadFile(golden + "session.stubact.log"));
  EXPECT_NE(dump.find("Disk 0"), std::string::npos) << dump;
}

// What a person running a long job sees on standard error: the operation's
// name from the message module, then its percentage with the elapsed and
// remaining time; -q keeps it quiet. The results on standard output are the
// same either way.
TEST(EngineDriver, ALongJobShowsItsProgressUnlessQuiet) {
  testrig::TempDir dir;
  const std::string image = TwoPrimariesDisk(dir);
  ASSERT_FALSE(image.empty());
  const std::string script = dir.File("wipe.txt");
  // Three passes of the first method over the 10 MiB first primary.
  testrig::WriteFile(script,
                     "act 258 len=4 step:u32@0\n"
                     "keep step u32@0\n"
                     "act 302 step=$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156\n"
                     "keep part u32@156\n"
                     "act 546 step=$step len=174 u32@0=$part u32@160=0 u32@166=1\n"
                     "expect 0\n"
                     "act 262 step=$step len=4\n"
                     "expect 0\n");
  const auto shown = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), script}, "",
                                      {{"ZDISK_IMAGES", image}});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.err.find("disk 0 (0x80): " + image + "\n"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("[1/1] Extended wipe partition or disk\n"), std::string::npos) << shown.err;
  // Not a terminal: plain lines, the last one at the operation's end.
  EXPECT_TRUE(testrig::RegexSearch(shown.err, R"(\[1/1\] Extended wipe partition or disk: 100% \(elapsed \d\d:\d\d:\d\d\)\n)"))
      << shown.err;
  EXPECT_EQ(shown.err.find('\r'), std::string::npos) << shown.err;

  const auto quiet = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), script}, "",
                                      {{"ZDISK_IMAGES", image}});
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, shown.out);
}

// A question the script does not answer is refused and standard error says
// so; an "answer" line answers it. Deleting a partition asks for a yes.
TEST(EngineDriver, QuestionsAreAnsweredByTheScriptOrRefused) {
  testrig::TempDir dir;
  const std::string image = TwoPrimariesDisk(dir);
  ASSERT_FALSE(image.empty());
  const std::string before = testrig::Sha256(image);
  const std::string script = dir.File("delete.txt");
  const std::string del =
      "act 258 len=4 step:u32@0\n"
      "keep step u32@0\n"
      "act 302 step=$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156\n"
      "keep part u32@156\n"
      "act 81 step=$step len=457 u32@453=$part\n";
  testrig::WriteFile(script, del + "expect 65681\nact 262 step=$step len=4\n");
  const auto refused = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), script}, "",
                                        {{"ZDISK_IMAGES", image}});
  EXPECT_EQ(refused.status, 0) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("question 1 (additional code 0): no answer in the script, refused (answer 0)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(testrig::Sha256(image), before);

  testrig::WriteFile(script, "answer 1/0 1\n" + del + "expect 0\nact 262 step=$step len=4\nexpect 0\n");
  const auto answered = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), script}, "",
                                         {{"ZDISK_IMAGES", image}});
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
  EXPECT_NE(answered.err.find("question 1 (additional code 0): answered 1 by the script"), std::string::npos)
      << answered.err;
  const auto parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(image);
  EXPECT_EQ(parts[0].start, 22528u);
}

// Every image of ZDISK_IMAGES is accounted for: one that is missing or
// empty is named with the reason, even with -q, and the others are listed
// with the numbers the engine gives them.
TEST(EngineDriver, LeftOutImagesAreNamedWithTheirReason) {
  testrig::TempDir dir;
  const std::string image = TwoPrimariesDisk(dir);
  ASSERT_FALSE(image.empty());
  const std::string missing = dir.File("missing.img"), empty = dir.File("empty.img");
  testrig::WriteFile(empty, "");
  const std::string script = dir.File("none.txt");
  testrig::WriteFile(script, "act 284 len=923\nexpect 0\n");
  const std::string images = missing + ":" + empty + ":" + image;
  const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), script}, "", {{"ZDISK_IMAGES", images}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("disk image " + missing + " is left out: it is missing (no such file)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("disk image " + empty + " is left out: it is empty (0 bytes)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("disk 0 (0x80): " + image + "\n"), std::string::npos) << r.err;
  const auto q = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), script}, "", {{"ZDISK_IMAGES", images}});
  EXPECT_NE(q.err.find("disk image " + missing + " is left out"), std::string::npos) << q.err;
  EXPECT_EQ(q.err.find("disk 0 (0x80)"), std::string::npos) << q.err;
}

// A script written into a partition's volume through the driver, also while
// the steps are only planned, under the vendor name of the custom strings;
// a partition without a volume takes none and is left as it was.
TEST(EngineDriver, ScriptIntoAVolumeCarriesTheCustomStrings) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mkntfs");
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  const std::vector<testrig::PartSpan> parts = FatAndNtfsDisk(
      image, 96, "label: dos\nstart=2048, size=40960, type=e\nstart=43008, size=40960, type=7\n"
                 "start=83968, size=8192, type=83\n");
  ASSERT_EQ(parts.size(), 3u);
  const std::string raw = testrig::Sha256(image, parts[2].offset(), parts[2].sectors * 512);
  const std::string script = dir.File("session.txt");
  testrig::WriteFile(script,
                     "act 258 len=4 step:u32@0\n"
                     "keep step u32@0\n"
                     "act 302 step=$step len=160 u32@0=13 u32@12=2048 u32@24=1 handle:u32@156\n"
                     "keep fat u32@156\n"
                     "act 296 len=400 u32@0=400 u32@4=$fat u32@8=0 str@384=C:\\SCRIPTS.QTV\n"
                     "expect 0\n"
                     "act 302 len=160 u32@0=13 u32@12=43008 u32@24=1 handle:u32@156\n"
                     "keep ntfs u32@156\n"
                     "act 296 len=400 u32@0=400 u32@4=$ntfs u32@8=0 str@384=\\run.qtv\n"
                     "expect 0\n"
                     "act 302 len=160 u32@0=13 u32@12=83968 u32@24=1 handle:u32@156\n"
                     "keep raw u32@156\n"
                     "act 296 len=400 u32@0=400 u32@4=$raw u32@8=0 str@384=/run.qtv\n"
                     "expect 65571\n");
  const std::string config = std::string(std::getenv("ZYNK_SOURCE_DIR")) + "/vossel/config/config.ini";
  const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-c", config, "-m", dir.File("eng"), script}, "",
                                  {{"ZDISK_IMAGES", image}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The journal's product line and the scripts' banner name the vendor.
  EXPECT_NE(testrig::ReadFile(dir.File("eng/stubact.log")).find("\nZynk Disk Tools\n"), std::string::npos);
  const std::string banner = "generated by Zynk script generator";
  const testrig::RunResult fat =
      testrig::RunTool({"mtype", "-i", image + "@@" + std::to_string(parts[0].offset()), "::SCRIPTS.QTV"}, "",
                       {{"MTOOLS_SKIP_CHECK", "1"}});
  EXPECT_NE(fat.out.find(banner), std::string::npos) << fat.out << fat.err;
  const std::string flat = dir.File("ntfs.img");
  testrig::ExtractPartition(image, parts[1], flat);
  const testrig::RunResult ntfs = testrig::RunTool({"ntfscat", flat, "run.qtv"});
  EXPECT_NE(ntfs.out.find(banner), std::string::npos) << ntfs.out << ntfs.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[0], testrig::Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[1], testrig::Fs::kNtfs, &report)) << report;
  EXPECT_EQ(testrig::Sha256(image, parts[2].offset(), parts[2].sectors * 512), raw);
}

// Without -c the custom strings are the ones the product ships, found as the
// recovery program finds them: in the folder ZGUI_CONFIG names, else in
// etc/allegro beside the program (the build tree's copy of the shipped file).
TEST(EngineDriver, WithoutAConfigFileTheShippedCustomStringsAreFound) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mtype");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 32 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=40960, type=e\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], testrig::Fs::kFat16));
  const std::string own = dir.File("own");
  std::filesystem::create_directories(own);
  testrig::WriteFile(own + "/config.ini", "VENDOR_NAME = \"Acme\"\nPRODUCT_NAME = \"Volume Kit\"\n");
  testrig::WriteFile(dir.File("script.txt"),
                     "act 302 len=160 u32@0=13 u32@12=2048 u32@24=1 handle:u32@156\n"
                     "keep fat u32@156\n"
                     "act 296 len=400 u32@0=400 u32@4=$fat u32@8=0 str@384=C:\\RUN.QTV\n"
                     "expect 0\n");
  struct Case {
    const char* name;
    std::string folder;  // ZGUI_CONFIG
    const char* product;  // the journal's product line
    const char* vendor;
  } const cases[] = {
      {"the build tree's", "", "Zynk Disk Tools", "Zynk"},
      {"ZGUI_CONFIG's", own, "Acme Volume Kit", "Acme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string engine = dir.File(std::string("eng-") + c.vendor);
    const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", engine, dir.File("script.txt")}, "",
                                    {{"ZDISK_IMAGES", image}, {"ZGUI_CONFIG", c.folder}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string journal = testrig::ReadFile(engine + "/stubact.log");
    EXPECT_NE(journal.find(std::string("\n") + c.product + "\n"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("{VENDOR_NAME}"), std::string::npos) << journal;
    const testrig::RunResult script =
        testrig::RunTool({"mtype", "-i", image + "@@" + std::to_string(parts[0].offset()), "::RUN.QTV"}, "",
                         {{"MTOOLS_SKIP_CHECK", "1"}});
    EXPECT_NE(script.out.find(std::string("generated by ") + c.vendor + " script generator"), std::string::npos)
        << script.out << script.err;
  }
}

// Marker files on volumes the system has not mounted, written through the
// driver when the step is applied, their folders made on the way; a folder
// that climbs out of the volume is refused before anything is written.
TEST(EngineDriver, MarkerFilesOnUnmountedVolumes) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mkntfs");
  ZREQUIRE_TOOL("ntfscat");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  const std::vector<testrig::PartSpan> parts = FatAndNtfsDisk(image, 64, kFatAndNtfs);
  ASSERT_EQ(parts.size(), 2u);
  const std::string marker = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
  const std::string script = dir.File("markers.txt");
  testrig::WriteFile(script,
                     std::string(kFatAndNtfsHandles) +
                     "act 576 step=$step len=260 u32@160=$fat str@164=" + marker + " str@203=\\Snapshot\\Store\n"
                     "expect 0\n"
                     "act 576 step=$step len=260 u32@160=$ntfs str@164=" + marker + " str@203=a/b\n"
                     "expect 0\n"
                     "act 576 step=$step len=260 u32@160=$ntfs str@164=" + marker + " str@203=a/../../b\n"
                     "expect 0\n"
                     "act 262 step=$step len=4\n"
                     "expect 69642\n");
  const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-m", dir.File("eng"), script}, "", {{"ZDISK_IMAGES", image}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const testrig::RunResult fat =
      testrig::RunTool({"mtype", "-i", image + "@@" + std::to_string(parts[0].offset()), "::/Snapshot/Store/" + marker},
                       "", {{"MTOOLS_SKIP_CHECK", "1"}});
  EXPECT_EQ(fat.out, marker) << fat.err;
  const std::string flat = dir.File("ntfs.img");
  testrig::ExtractPartition(image, parts[1], flat);
  const testrig::RunResult ntfs = testrig::RunTool({"ntfscat", flat, "a/b/" + marker});
  EXPECT_EQ(ntfs.out, marker) << ntfs.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[0], testrig::Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[1], testrig::Fs::kNtfs, &report)) << report;
}

// A partition that the system has mounted through a loop device over its
// sectors of the image is in use, whether the engine's disk is the image
// itself or a loop device over the whole image (whose partition node, were
// there one, is not what is mounted): its change waits for a restart (the
// question of a partition in use is answered so when no one is there to
// free it) and nothing is written under the mount. The other partition,
// which no mount holds, is changed.
TEST(EngineDriver, APartitionMountedThroughALoopDeviceIsNotWrittenUnderTheMount) {
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ZREQUIRE_TOOL("mlabel");
  for (const bool diskIsLoop : {false, true}) {
    SCOPED_TRACE(diskIsLoop ? "the disk is a loop device" : "the disk is the image");
    testrig::TempDir dir;
    const std::string image = dir.File("disk.img");
    const std::vector<testrig::PartSpan> parts = FatAndNtfsDisk(image, 64, kFatAndNtfs);
    ASSERT_EQ(parts.size(), 2u);
    std::unique_ptr<testrig::LoopDevice> disk;
    if (diskIsLoop) {
      disk = std::make_unique<testrig::LoopDevice>(image);
      ASSERT_TRUE(disk->ok()) << disk->error();
    }
    testrig::LoopDevice loop(image, parts[1].offset(), parts[1].bytes());
    ASSERT_TRUE(loop.ok()) << loop.error();
    testrig::TempDir mount;
    ASSERT_TRUE(testrig::RunTool({"ntfs-3g", "-o", "ro", loop.device(), mount.path()}).ok());
    const std::string ntfsBefore = testrig::Sha256(image, parts[1].offset(), parts[1].bytes());
    const std::string script = dir.File("labels.txt");
    testrig::WriteFile(script,
                       std::string(kFatAndNtfsHandles) +
                       "act 265 step=$step len=200 u32@0=200 u32@4=$fat str@168=NEWFAT\n"
                       "expect 0\n"
                       "act 265 step=$step len=200 u32@0=200 u32@4=$ntfs str@168=Changed\n"
                       "expect 0\n"
                       "act 262 step=$step len=4\n"
                       "expect 69643\n");
    const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), script}, "",
                                    {{"ZDISK_IMAGES", diskIsLoop ? disk->device() : image}});
    testrig::RunTool({"umount", mount.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testrig::Sha256(image, parts[1].offset(), parts[1].bytes()), ntfsBefore);
    const testrig::RunResult fat =
        testrig::RunTool({"mlabel", "-s", "-i", image + "@@" + std::to_string(parts[0].offset()), "::"}, "",
                         {{"MTOOLS_SKIP_CHECK", "1"}});
    EXPECT_NE(fat.out.find("NEWFAT"), std::string::npos) << fat.out << fat.err;
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, parts[0], testrig::Fs::kFat16, &report)) << report;
    EXPECT_TRUE(testrig::CheckPartition(image, parts[1], testrig::Fs::kNtfs, &report)) << report;
  }
}

// An ext3 volume the kernel has mounted read-write through a loop device
// with an offset (its journal then waits to be replayed) shows as ext3, and
// each change that reaches it, its table entry included, waits for a
// restart with nothing written, the refusal naming the mount: a deletion, a
// shrink, a move and a format. Unmounted, e2fsck finds it clean with every
// file, under the table as it was.
TEST(EngineDriver, AVolumeMountedThroughALoopDeviceWithAnOffsetIsNotChanged) {
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  ZREQUIRE_TOOL("mount");
  ZREQUIRE_TOOL("e2fsck");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 128 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=65536, type=83\n"));
  const testrig::PartSpan part = testrig::ListPartitions(image).at(0);
  testrig::FormatOptions opt;
  opt.files = {{"a.txt", "in use\n"}, {"dir/b.bin", std::string(300000, 'b')}};
  ASSERT_TRUE(testrig::FormatPartition(image, part, testrig::Fs::kExt3, opt));
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kExt3, &files, part.offset()));
  const std::string table = testrig::SfdiskTable(image);
  {
    testrig::PartitionMount mount(image, part, testrig::Fs::kExt3);
    ASSERT_TRUE(mount.ok()) << mount.error();
    // The mount table names the folder without links.
    const std::string mnt = std::filesystem::canonical(mount.path()).string();
    const struct {
      const char* what;
      const char* action;
    } cases[] = {
        {"delete", "act 81 step=$step len=457 u32@453=$part"},
        {"shrink", "act 513 step=$step len=181 u64@4=2048 u64@12=40960 u32@20=$part"},
        {"move", "act 513 step=$step len=181 u64@4=69632 u64@12=65536 u32@20=$part"},
        {"format", "act 84 step=$step len=457 u8@53=0 u8@40=8 str@42=VOL u32@453=$part"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string script = dir.File(std::string(c.what) + ".txt");
      testrig::WriteFile(script, std::string("act 524 len=4 u32@0=2\n"
                                             "act 258 len=4 step:u32@0\n"
                                             "keep step u32@0\n"
                                             "act 302 step=$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156\n"
                                             "keep part u32@156\n"
                                             "act 110 step=$step len=1312 u32@4=$part kind:u8@346\n"
                                             "expect 0\n") +
                                     c.action +
                                     "\nexpect 0\n"
                                     "act 262 step=$step len=4\n"
                                     "expect 69643\n");
      const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-k", "0", "-m", dir.File(std::string("eng-") + c.what),
                                       script},
                                      "", {{"ZDISK_IMAGES", image}});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("  kind = 8\n"), std::string::npos) << "shown as ext3: " << r.out;
      EXPECT_NE(r.out.find("mounted at " + mnt), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("disk writes 0\n"), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(testrig::SfdiskTable(image), table);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, part, testrig::Fs::kExt3, &report)) << report;
  std::map<std::string, std::string> after;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kExt3, &after, part.offset()));
  EXPECT_EQ(testrig::ManifestDifference(files, after), "");
}

// Refusals that share their number with other causes say which cause it is:
// a handle whose partition an earlier queued change took away, and a
// partition asked for in the free space of a dynamic disk.
TEST(EngineDriver, RefusalsNameTheirCause) {
  testrig::TempDir dir;
  const std::string image = TwoPrimariesDisk(dir);
  ASSERT_FALSE(image.empty());
  const std::string script = dir.File("stale.txt");
  testrig::WriteFile(script,
                     "answer 1 1\n"
                     "act 258 len=4 step:u32@0\n"
                     "keep step u32@0\n"
                     "act 302 step=$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156\n"
                     "keep part u32@156\n"
                     "act 81 step=$step len=457 u32@453=$part\n"
                     "expect 0\n"
                     "act 81 step=$step len=457 u32@453=$part\n"
                     "expect 65556\n"
                     "act 81 step=$step len=457 u32@453=7777777\n"
                     "expect 65556\n");
  const auto stale = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), script}, "",
                                      {{"ZDISK_IMAGES", image}});
  EXPECT_EQ(stale.status, 0) << stale.out << stale.err;
  const std::string gone =
      "-> 65556 (Invalid partition data - partition control blocks information incompatible) - The partition the "
      "request names no longer exists in this step: an earlier queued change removed or replaced it.\n";
  const std::size_t first = stale.out.find(gone);
  EXPECT_NE(first, std::string::npos) << stale.out;
  // A number that was never a handle has no such reason.
  EXPECT_EQ(stale.out.find(gone, first + 1), std::string::npos) << stale.out;

  // One simple volume at the start of a dynamic disk, free space behind it.
  const std::string dynamic = dir.File("dynamic.img");
  testrig::MakeImage(dynamic, 32 * testrig::kMiB);
  ldmfix::Config c;
  c.diskSectors = 65536;
  c.volumes = {{"Volume1", ldmfix::Kind::kSimple, 20480, 0, 0, {{0, 1985, 20480, 0, 0}}}};
  std::string error;
  ASSERT_TRUE(ldmfix::Write(c, {dynamic}, &error)) << error;
  const std::string before = testrig::Sha256(dynamic);
  testrig::WriteFile(script,
                     "act 258 len=4 step:u32@0\n"
                     "keep step u32@0\n"
                     "act 128 step=$step len=529 disk:u32@17\n"
                     "keep disk u32@17\n"
                     "act 135 step=$step len=28 u32@16=$disk u32@12=40000 u8@24=2 free:u32@20\n"
                     "keep free u32@20\n"
                     "act 515 step=$step len=1421 u32@8=8192 u32@16=$free\n"
                     "expect 65541\n"
                     "act 262 step=$step len=4\n");
  const auto create = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng2"), script}, "",
                                       {{"ZDISK_IMAGES", dynamic}});
  EXPECT_EQ(create.status, 0) << create.out << create.err;
  EXPECT_NE(create.out.find("-> 65541 (Invalid partition ID) - Dynamic disks take no new partitions: their volumes "
                            "are listed in the disk's own database, which is never rewritten.\n"),
            std::string::npos)
      << create.out;
  EXPECT_EQ(testrig::Sha256(dynamic), before);
}

// Volumes formatted in one step, all within a second or two, each get a
// serial number of their own: Linux names FAT and NTFS volumes by it
// (blkid's UUID, /dev/disk/by-uuid).
TEST(EngineDriver, VolumesFormattedInOneStepHaveSerialsOfTheirOwn) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 200 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=32768, type=6\nstart=34816, size=32768, type=6\n"
                                     "start=67584, size=81920, type=c\nstart=149504, size=251904, type=5\n"
                                     "start=151552, size=81920, type=c\nstart=235520, size=81920, type=7\n"
                                     "start=319488, size=81920, type=7\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 7u);
  struct Volume {
    std::size_t part;
    int kind;  // the record's file-system kind: 0 FAT16, 2 FAT32, 4 NTFS
    int clusters;  // sectors per cluster
    testrig::Fs fs;
  };
  const Volume volumes[] = {{0, 0, 4, testrig::Fs::kFat16}, {1, 0, 4, testrig::Fs::kFat16},
                            {2, 2, 1, testrig::Fs::kFat32}, {4, 2, 1, testrig::Fs::kFat32},
                            {5, 4, 8, testrig::Fs::kNtfs},  {6, 4, 8, testrig::Fs::kNtfs}};
  // (Formats that change the type id ask first.)
  std::string script = "answer 1 1\nact 258 len=4 step:u32@0\nkeep step u32@0\n";
  for (const Volume& v : volumes) {
    const std::string n = std::to_string(v.part);
    script += "act 302 step=$step len=160 u32@0=13 u32@12=" + std::to_string(parts[v.part].start) +
              " u32@24=1 p" + n + ":u32@156\nkeep p" + n + " u32@156\n" +
              "act 84 step=$step len=457 u8@53=" + std::to_string(v.kind) + " u8@40=" + std::to_string(v.clusters) + " str@42=VOL" + n + " u32@453=$p" + n +
              "\nexpect 0\n";
  }
  script += "act 262 step=$step len=4\nexpect 0\n";
  testrig::WriteFile(dir.File("format.txt"), script);
  const auto r = testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), dir.File("format.txt")}, "",
                                  {{"ZDISK_IMAGES", image}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> serials;
  for (const Volume& v : volumes) {
    SCOPED_TRACE("partition " + std::to_string(v.part + 1));
    const testrig::PartSpan& p = parts[v.part];
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(image, p, v.fs, &report)) << report;
    const testrig::RunResult blkid =
        testrig::RunTool({"blkid", "-p", "-o", "value", "-s", "UUID", "--offset", std::to_string(p.offset()), "--size",
                          std::to_string(p.bytes()), image});
    EXPECT_TRUE(blkid.ok()) << blkid.err;
    EXPECT_FALSE(blkid.out.empty());
    EXPECT_TRUE(serials.insert(blkid.out).second) << "a second volume with the serial " << blkid.out;
  }
}

// An NTFS volume needs 40,960 sectors: a format of a smaller partition is
// refused as it is queued, whatever cluster size it asks for, as too small
// (not for its cluster size), and the disk stays as it was; one of that
// size is formatted, and ntfsfix -n takes it.
TEST(EngineDriver, AnNtfsFormatOfAPartitionTooSmallIsRefusedAsItIsQueued) {
  ZREQUIRE_TOOL("ntfsfix");
  testrig::TempDir dir;
  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=32768, type=7\nstart=34816, size=40960, type=7\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  const auto format = [&](const testrig::PartSpan& part, int clusters, const char* queued) {
    testrig::WriteFile(dir.File("format.txt"),
                       "answer 1 1\nact 258 len=4 step:u32@0\nkeep step u32@0\n"
                       "act 302 step=$step len=160 u32@0=13 u32@12=" + std::to_string(part.start) +
                           " u32@24=1 p:u32@156\nkeep p u32@156\n"
                           "act 84 step=$step len=457 u8@53=4 u8@40=" + std::to_string(clusters) +
                           " str@42=SMALL u32@453=$p\nexpect " + queued + "\nact 262 step=$step len=4\nexpect 0\n");
    return testrig::RunTool({ENGINE_DRIVER_PATH, "-q", "-m", dir.File("eng"), dir.File("format.txt")}, "",
                            {{"ZDISK_IMAGES", image}});
  };
  const std::string before = testrig::Sha256(image);
  for (const int clusters : {0, 1, 8, 128}) {
    SCOPED_TRACE(std::to_string(clusters) + " sectors per cluster");
    const testrig::RunResult r = format(parts[0], clusters, "65580");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("act 84 formatPartition -> 65580 (The partition is too small for the file system)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testrig::Sha256(image), before);
  }
  const testrig::RunResult r = format(parts[1], 1, "0");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[1], testrig::Fs::kNtfs, &report)) << report;
}
