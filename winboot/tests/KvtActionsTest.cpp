// The recovery environment through stubAct: the space it needs (782), what
// a FAT partition carries of it (783), and its files prepared from an
// xorriso image into a host folder (776), compared with the image's bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/StubAct.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "winboot/BootMan.h"
#include "vossel/vossel.h"
#include "winboot/KvtFiles.h"

namespace {

TEST(KvtLoaderConfig, LocaleNamesAndTheConfigurationText) {
  EXPECT_EQ(KvtLocaleName("cs", true), "zh_ZH.UTF-8");
  EXPECT_EQ(KvtLocaleName("De", false), "de");
  EXPECT_EQ(KvtLocaleName("xx", true), "en_EN.UTF-8");
  EXPECT_EQ(KvtLocaleName("", false), "en");

  const std::string reserve = "\n" + [] {
    std::string s;
    for (int i = 0; i < 101; ++i) s += std::string(80, '#') + "\n";
    return s;
  }();
  const std::string linux =
      "image=/etc/kvtlin\nlabel=\"###NlenHlen\"\ninitrd=/etc/kvtrd.gz\n"
      "append=\"medialable= splash=silent vga=0x314 language=ru_RU.UTF-8\"\n";
  const std::string dos = "image=/etc/kvtdisk\nlabel=\"###NdenHden\"\ninitrd=/etc/kvt.img\nappend=\"vandrel_lang=ru\"\n";
  EXPECT_EQ(KvtLoaderConfigText(kvt::kScenarioBoot, kvt::kAll, "ru"), linux + "\n" + dos + reserve);
  EXPECT_EQ(KvtLoaderConfigText(kvt::kScenarioBoot, kvt::kDos, "ru"), dos + reserve);
  EXPECT_EQ(KvtLoaderConfigText(kvt::kScenarioReboot, kvt::kLinux, "ru"), "vandrel_jboot\n" + linux + reserve);
  EXPECT_EQ(reserve.size(), 8182u);
  for (std::uint32_t env : {kvt::kDos, kvt::kLinux, kvt::kAll})
    EXPECT_TRUE(KvtIsOwnLoaderConfig(KvtLoaderConfigText(kvt::kScenarioBoot, env, "en")));
}

const char kKvtLayout[] = "label: dos\nstart=2048, size=16MiB, type=6\nsize=16MiB, type=83\n";

class KvtActionsTest : public EngineTest {
 protected:
  void SetUp() override { RegisterBootManActions(); }
  void TearDown() override {
    EngineTest::TearDown();
    UnregisterBootManActions();
  }

  // The disk with a FAT16 first partition holding the files.
  void Start(const std::map<std::string, std::string>& files) {
    const std::string image = m_work.File("disk.img");
    testrig::MakeImage(image, 48 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(image, kKvtLayout));
    testrig::FormatOptions options;
    options.files = files;
    ASSERT_TRUE(testrig::FormatPartition(image, testrig::ListPartitions(image)[0], testrig::Fs::kFat16, options));
    StartOnImages({image});
  }
  static std::uint32_t FirstPartition() {
    return ResolveStep(0)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(2048)->GetHandle();
  }
  static KvtInstallParams Request(std::uint32_t scenario, std::uint32_t environment) {
    KvtInstallParams r{};
    r.scenario = scenario;
    r.environment = environment;
    r.mode = 1;
    return r;
  }
  static std::uint32_t Act(std::int32_t code, KvtInstallParams* r) { return stubAct(0, code, r, sizeof *r); }
  // Queued in a step of its own, which is then applied.
  std::uint32_t Applied(std::int32_t code, KvtInstallParams* r) {
    const std::uint32_t s = OpenStep();
    const std::uint32_t queued = stubAct(s, code, r, sizeof *r);
    std::uint8_t rec[4] = {};
    if (queued != 0) {
      (void)stubAct(s, 259, rec, 4);
      return queued;
    }
    const std::uint32_t applied = stubAct(s, 262, rec, 4);
    // A step that failed to apply stays open.
    if (applied != 0) (void)stubAct(s, 259, rec, 4);
    return applied;
  }

  // An image with every file of the environment; names are as xorriso
  // makes them without extensions (upper case).
  std::string Image(const std::vector<std::string>& leaveOut = {}) {
    const std::string src = m_work.File("iso-src");
    m_files.clear();
    for (const char* f : {"kvt/boot.com", "kvt/mbr.com", "kvt/bm_stat", "kvt/bm_hide", "kvt/plug_in.bin",
                          "kvt/plug_in.bmp", "kvt/plug_in.cfg", "vmlinuzp", "initrd.gz", "memdisk", "dos.img",
                          "dos/common.zip", "dos/local.zip", "dos/utils.zip"}) {
      bool skip = false;
      for (const std::string& l : leaveOut) skip = skip || l == f;
      if (skip) continue;
      std::string body = std::string("contents of ") + f + "\n";
      body += std::string(3000 + std::strlen(f) * 97, static_cast<char>('a' + std::strlen(f) % 26));
      m_files[f] = body;
      testrig::WriteFile(src + "/" + f, body);
    }
    const std::string image = m_work.File("kvt" + std::to_string(++m_images) + ".iso");
    const auto made = testrig::RunTool(
        {"xorriso", "-outdev", image, "-rockridge", "off", "-joliet", "off", "-map", src, "/"});
    EXPECT_TRUE(made.ok()) << made.err;
    RunToolCleanup(src);
    return image;
  }
  static void RunToolCleanup(const std::string& dir) { (void)testrig::RunTool({"rm", "-rf", dir}); }

  testrig::TempDir m_work;
  std::map<std::string, std::string> m_files;
  int m_images = 0;
};

TEST_F(KvtActionsTest, RecordChecksAndRequiredSpace) {
  StartEngine({kKvtLayout});
  KvtInstallParams r = Request(kvt::kScenarioBoot, kvt::kDos);
  for (std::int32_t code : {776, 777, 778, 779, 780, 782, 783}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(stubAct(0, code, nullptr, 0), 69642u);
    EXPECT_EQ(stubAct(0, code, &r, sizeof r - 1), 69658u);
  }
  const std::pair<std::uint32_t, std::uint32_t> space[] = {{1, 10240}, {2, 92160}, {3, 102400}, {4, 0}, {9, 0}};
  for (const auto& [env, kb] : space) {
    r = Request(kvt::kScenarioBoot, env);
    r.requiredKb = 77;
    EXPECT_EQ(Act(782, &r), 0u);
    EXPECT_EQ(r.requiredKb.Get(), kb) << env;
  }
  // A flagged target that names no partition; planned, the whole run only
  // checks, and finds at once that without an image it cannot finish.
  r = Request(kvt::kScenarioBoot, kvt::kDos);
  r.targetOnPartition = 1;
  r.targetHandle = 0x7777;
  for (std::int32_t code : {776, 777, 778, 779, 780, 783}) EXPECT_EQ(Act(code, &r), 69642u) << code;
  r.targetHandle = FirstPartition();
  EXPECT_EQ(Act(780, &r), 65571u);
  // "C:" becomes C:/kvt_inst, which is no path inside the target.
  std::snprintf(r.installRoot, sizeof r.installRoot, "C:");
  EXPECT_EQ(Act(776, &r), 69642u);
  EXPECT_STREQ(r.installRoot, "C:/kvt_inst");
}

// No recovery image opens at any path tried: the whole installation is
// refused as it is queued, and at once with the run-now flag, before
// anything is written. The refusal's reason names the paths tried, the
// request's first and the last resort last, and the error's text, which
// the desktop programs' error box shows, names it too.
TEST_F(KvtActionsTest, WithoutARecoveryImageTheInstallationIsRefusedNamingThePathsTried) {
  Start({{"KEEP.TXT", "the user's file"}});
  const std::string disk = m_work.File("disk.img");
  const std::string before = testrig::Sha256(disk);
  const std::string missing = m_work.File("missing.iso");
  const std::string reason =
      "The recovery image cannot be found: no file opens at any of the paths tried (" + missing + ", ";
  const std::string last = std::filesystem::current_path().string() + "/bootcd/bootcd.iso).";
  for (const std::uint32_t flags : {0u, kvt::kFlagRunNow}) {
    SCOPED_TRACE(flags ? "run at once" : "planned");
    KvtInstallParams r = Request(kvt::kScenarioBoot, kvt::kLinux);
    std::snprintf(r.imagePath, sizeof r.imagePath, "%s", missing.c_str());
    r.targetOnPartition = 1;
    r.targetHandle = FirstPartition();
    r.flags = flags;
    const std::uint32_t s = OpenStep();
    EXPECT_EQ(stubAct(s, 780, &r, sizeof r), 65571u);
    const char* noted = GetRefusalReasonText();
    ASSERT_NE(noted, nullptr);
    const std::string text = noted;
    EXPECT_EQ(text.rfind(reason, 0), 0u) << text;
    EXPECT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), last.size())), last) << text;
    std::uint8_t described[4] = {};
    ASSERT_EQ(stubAct(0, 286, described, 65571), 0u);
    const char* boxed = ResolveEngineText(zbits::GetLE32(described));
    ASSERT_NE(boxed, nullptr);
    EXPECT_EQ(std::string(boxed), "Can't open/create file - " + text);
    // Another number's text, and the same one after another request, is
    // the number's own.
    ASSERT_EQ(stubAct(0, 286, described, 65539), 0u);
    EXPECT_STREQ(ResolveEngineText(zbits::GetLE32(described)), "No free space (can't create partition of requested size)");
    std::uint8_t rec[4] = {};
    (void)stubAct(s, 259, rec, 4);
    ASSERT_EQ(stubAct(0, 286, described, 65571), 0u);
    EXPECT_STREQ(ResolveEngineText(zbits::GetLE32(described)), "Can't open/create file");
  }
  StopEngine();
  EXPECT_EQ(testrig::Sha256(disk), before);
}

TEST_F(KvtActionsTest, InstallStateOfAPartition) {
  const std::string junk(700, 'j');
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::uint32_t result, installed, environment;
  } cases[] = {
      {"linux", {{"etc/lilo.conf", "x"}, {"etc/kvtrd.gz", junk}, {"etc/kvtlin", junk}, {"kvt/oldmbrs.bin", junk}},
       0, 1, kvt::kLinux},
      {"image", {{"MININT", ""}, {"VdrJBoot", ""}}, 0, 1, kvt::kImage},
      {"both, on FAT",
       {{"etc/lilo.con", "x"}, {"etc/kvtrd.gz", junk}, {"etc/kvtlin", junk}, {"etc/kvt.img", junk},
        {"etc/kvtdisk", junk}, {"kvt/oldmbrs.bin", junk}, {"kvt_inst/kvt/dos/common.zip", junk},
        {"kvt_inst/kvt/dos/local.zip", junk}},
       0, 1, kvt::kAll},
      {"dos without its packages",
       {{"etc/lilo.conf", "x"}, {"etc/kvt.img", junk}, {"etc/kvtdisk", junk}, {"kvt/oldmbrs.bin", junk}},
       0, 0, kvt::kDos},
      {"no saved MBRs", {{"etc/lilo.conf", "x"}, {"etc/kvtrd.gz", junk}, {"etc/kvtlin", junk}}, 65571, 0,
       kvt::kDos},
      {"no configuration", {{"etc/kvtrd.gz", junk}, {"etc/kvtlin", junk}, {"kvt/oldmbrs.bin", junk}}, 65571, 0,
       kvt::kDos},
      {"marker without MININT", {{"VdrJBoot", ""}}, 65571, 0, kvt::kDos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.files);
    KvtInstallParams r = Request(kvt::kScenarioBoot, kvt::kDos);
    r.targetOnPartition = 1;
    r.targetHandle = FirstPartition();
    r.installed = 5;
    EXPECT_EQ(Act(783, &r), c.result);
    EXPECT_EQ(r.installed.Get(), c.installed);
    EXPECT_EQ(r.environment.Get(), c.environment);
    EXPECT_EQ(r.useParams.Get(), 0u);  // no boot manager on the disk
    StopEngine();
  }
}

TEST_F(KvtActionsTest, PreparationIntoAHostFolder) {
  StartEngine({kKvtLayout});
  const std::string image = Image();
  const std::string root = m_work.File("recovery/install");
  KvtInstallParams r = Request(kvt::kScenarioBoot, kvt::kAll);
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", image.c_str());
  std::snprintf(r.installRoot, sizeof r.installRoot, "%s", root.c_str());
  ASSERT_EQ(Applied(776, &r), 0u);
  const std::map<std::string, std::string> placed = {
      {"kvt/boot.com", "kvt/boot.com"},       {"kvt/mbr.com", "kvt/mbr.com"},
      {"kvt/bm_stat", "kvt/bm_stat"},         {"kvt/bm_hide", "kvt/bm_hide"},
      {"KX4410/plug_in.bin", "kvt/plug_in.bin"}, {"KX4410/plug_in.bmp", "kvt/plug_in.bmp"},
      {"KX4410/plug_in.cfg", "kvt/plug_in.cfg"}, {"etc/vmlinuzp", "vmlinuzp"},
      {"etc/initrd.gz", "initrd.gz"},         {"etc/memdisk", "memdisk"},
      {"etc/dos.img", "dos.img"},             {"kvt/dos/common.zip", "dos/common.zip"},
      {"kvt/dos/local.zip", "dos/local.zip"}, {"kvt/dos/utils.zip", "dos/utils.zip"}};
  for (const auto& [at, from] : placed) EXPECT_EQ(testrig::ReadFile(root + "/" + at), m_files[from]) << at;
  const std::string config = testrig::ReadFile(root + "/etc/lilo.con");
  const std::string text = KvtLoaderConfigText(kvt::kScenarioBoot, kvt::kAll, getResLang());
  EXPECT_EQ(config, text + std::string(16, '\0'));

  // DOS alone for one start: the reboot configuration under kvt/, DOS part
  // only.
  r = Request(kvt::kScenarioReboot, kvt::kDos);
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", image.c_str());
  std::snprintf(r.installRoot, sizeof r.installRoot, "%s", root.c_str());
  ASSERT_EQ(Applied(776, &r), 0u);
  EXPECT_EQ(testrig::ReadFile(root + "/kvt/doslilo.con"),
            KvtLoaderConfigText(kvt::kScenarioReboot, kvt::kDos, getResLang()) + std::string(16, '\0'));

  // Refusals: both environments for one start; an image lacking a file the
  // environment needs reports the failure and writes no configuration.
  r = Request(kvt::kScenarioReboot, kvt::kAll);
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", image.c_str());
  std::snprintf(r.installRoot, sizeof r.installRoot, "%s", root.c_str());
  EXPECT_EQ(Applied(776, &r), 69642u);
  const std::string partial = Image({"initrd.gz"});
  const std::string root2 = m_work.File("second/install");
  r = Request(kvt::kScenarioBoot, kvt::kLinux);
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", partial.c_str());
  std::snprintf(r.installRoot, sizeof r.installRoot, "%s", root2.c_str());
  EXPECT_NE(Applied(776, &r), 0u);
  EXPECT_NE(::access((root2 + "/etc/lilo.con").c_str(), F_OK), 0);
  // No image at all: the settings' image, then bootcd/bootcd.iso, which is
  // not there either.
  r = Request(kvt::kScenarioBoot, kvt::kLinux);
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", m_work.File("missing.iso").c_str());
  std::snprintf(r.installRoot, sizeof r.installRoot, "%s", root2.c_str());
  EXPECT_EQ(Applied(776, &r), 65571u);
  EXPECT_STREQ(r.imagePath, "bootcd/bootcd.iso");
}

}  // namespace
