// Files out of an xorriso image into partitions' volumes through stubAct
// with the whole engine: extraction (769) into FAT16 and NTFS volumes
// equals osirrox's, the recovery environment's preparation (776) leaves its
// files and loader configuration on a FAT target, their placing (777) keeps
// the files it replaces, and the checkers stay clean.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "enginehost/WholeEngine.h"
#include "vossel/vossel.h"
#include "winboot/BootMan.h"
#include "winboot/IsoExtract.h"
#include "winboot/KvtFiles.h"
#include "winboot/tests/BootManFiles.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

class IsoToVolume : public EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();
    SetBootManSettings({});
  }
  // p1 FAT16, p2 NTFS.
  void Start(std::map<std::string, std::string> fatFiles = {}) {
    ZREQUIRE_TOOL("xorriso");
    ZREQUIRE_TOOL("mtype");
    m_disk = m_dir.File("disk.img");
    testrig::MakeImage(m_disk, 80 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_disk, "label: dos\nstart=2048, size=30MiB, type=6\nsize=40MiB, type=7\n"));
    m_parts = testrig::ListPartitions(m_disk);
    ASSERT_EQ(m_parts.size(), 2u);
    testrig::FormatOptions fat;
    fat.files = std::move(fatFiles);
    fat.files["keep.txt"] = "the user's file";
    ASSERT_TRUE(testrig::FormatPartition(m_disk, m_parts[0], Fs::kFat16, fat));
    ASSERT_TRUE(testrig::FormatPartition(m_disk, m_parts[1], Fs::kNtfs, {}));
    RegisterWholeEngine();
    StartOnImages({m_disk});
  }
  std::string MakeIso(const std::map<std::string, std::string>& files) {
    const std::string src = m_dir.File("iso-src");
    for (const auto& [path, body] : files) testrig::WriteFile(src + "/" + path, body);
    const std::string iso = m_dir.File("image.iso");
    const auto made =
        testrig::RunTool({"xorriso", "-outdev", iso, "-rockridge", "off", "-joliet", "off", "-map", src, "/"});
    EXPECT_TRUE(made.ok()) << made.err;
    return iso;
  }
  std::uint32_t Partition(std::uint32_t step, int index) {
    return ResolveStep(step)
        ->GetPc()
        ->FindDiskByIndex(0)
        ->GetPartitionAtSector(static_cast<std::uint32_t>(m_parts[index].start) + 1)
        ->GetHandle();
  }
  std::uint32_t Applied(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  void Stop() {
    ASSERT_EQ(StopEngine(), 0u);
    m_running = false;
  }
  std::map<std::string, std::string> Manifest(int index) {
    std::map<std::string, std::string> m;
    EXPECT_TRUE(testrig::VolumeManifest(m_disk, index == 0 ? Fs::kFat16 : Fs::kNtfs, &m, m_parts[index].offset()));
    return m;
  }

  std::string m_disk;
  std::vector<PartSpan> m_parts;
};

TEST_F(IsoToVolume, ExtractionIntoFatAndNtfsEqualsOsirrox) {
  Start();
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 31 % 253);
  const std::string iso =
      MakeIso({{"README.TXT", "top"}, {"DIR/A.TXT", "alpha"}, {"DIR/SUB/B.BIN", big}, {"DIR/SUB/DEEP/C.TXT", "c"}});
  const std::string want = m_dir.File("osirrox");
  const auto r = testrig::RunTool({"osirrox", "-indev", iso, "-rockridge", "off", "-extract", "/DIR", want});
  ASSERT_TRUE(r.ok()) << r.err;

  const std::uint32_t s = OpenStep();
  for (int index : {0, 1}) {
    ExtractIsoParams x{};
    std::snprintf(x.imagePath, sizeof x.imagePath, "%s", iso.c_str());
    x.destinationHandle = Partition(s, index);
    std::snprintf(x.destinationPath, sizeof x.destinationPath, "/boot/media/x");
    std::snprintf(x.wantedPath, sizeof x.wantedPath, "/DIR/*");
    ASSERT_EQ(stubAct(s, 769, &x, sizeof x), 0u);
    std::snprintf(x.destinationPath, sizeof x.destinationPath, "/readme.txt");
    std::snprintf(x.wantedPath, sizeof x.wantedPath, "/README.TXT");
    ASSERT_EQ(stubAct(s, 769, &x, sizeof x), 0u);
  }
  // A handle that names no partition is refused at once.
  ExtractIsoParams bad{};
  std::snprintf(bad.imagePath, sizeof bad.imagePath, "%s", iso.c_str());
  bad.destinationHandle = 0x5151;
  std::snprintf(bad.destinationPath, sizeof bad.destinationPath, "/x");
  std::snprintf(bad.wantedPath, sizeof bad.wantedPath, "/*");
  EXPECT_EQ(stubAct(s, 769, &bad, sizeof bad), 69642u);
  ASSERT_EQ(Applied(s), 0u);
  Stop();

  std::map<std::string, std::string> expected = testrig::TreeManifest(want);
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    std::map<std::string, std::string> got;
    for (const auto& [path, sum] : Manifest(index)) {
      if (path.rfind("/boot/media/", 0) == 0) got[path.substr(11)] = sum;
      if (path == "/readme.txt") EXPECT_EQ(sum, testrig::Sha256Of("top"));
    }
    EXPECT_EQ(testrig::ManifestDifference(got, expected), "");
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(m_disk, m_parts[index], index == 0 ? Fs::kFat16 : Fs::kNtfs, &report))
        << report;
  }
}

// The image itself inside a partition: read through that partition's
// volume, for an extraction into the other volume and for the recovery
// environment prepared on the partition that holds its image.
TEST_F(IsoToVolume, AnImageInsideAPartitionIsReadThroughItsVolume) {
  std::map<std::string, std::string> files = {{"DIR/A.TXT", "alpha"}, {"DIR/SUB/B.TXT", std::string(70000, 'b')}};
  for (const char* f : {"kvt/boot.com", "kvt/mbr.com", "kvt/bm_stat", "kvt/bm_hide", "vmlinuzp", "initrd.gz"})
    files[f] = std::string("file ") + f + std::string(5000, 'z');
  const std::string iso = MakeIso(files);
  const std::string want = m_dir.File("osirrox");
  const auto r = testrig::RunTool({"osirrox", "-indev", iso, "-rockridge", "off", "-extract", "/DIR", want});
  ASSERT_TRUE(r.ok()) << r.err;
  Start({{"images/env.iso", testrig::ReadFile(iso)}});
  const std::uint32_t s = OpenStep();
  ExtractIsoParams x{};
  x.sourceHandle = Partition(s, 0);
  std::snprintf(x.imagePath, sizeof x.imagePath, "/images/env.iso");
  x.destinationHandle = Partition(s, 1);
  std::snprintf(x.destinationPath, sizeof x.destinationPath, "/media/x");
  std::snprintf(x.wantedPath, sizeof x.wantedPath, "/DIR/*");
  ASSERT_EQ(stubAct(s, 769, &x, sizeof x), 0u);
  KvtInstallParams k{};
  k.scenario = kvt::kScenarioReboot;
  k.environment = kvt::kLinux;
  k.mode = 1;
  k.sourceOnPartition = 1;
  k.sourceHandle = Partition(s, 0);
  std::snprintf(k.imagePath, sizeof k.imagePath, "/images/env.iso");
  k.targetOnPartition = 1;
  k.targetHandle = Partition(s, 0);
  ASSERT_EQ(stubAct(s, 776, &k, sizeof k), 0u);
  EXPECT_EQ(k.sourceOnPartition, 1u) << "the image was found where the record says";
  ASSERT_EQ(Applied(s), 0u);
  // No such image on the partition: the file cannot be opened.
  const std::uint32_t s2 = OpenStep();
  std::snprintf(x.imagePath, sizeof x.imagePath, "/images/none.iso");
  x.sourceHandle = Partition(s2, 0);
  x.destinationHandle = Partition(s2, 1);
  ASSERT_EQ(stubAct(s2, 769, &x, sizeof x), 0u);
  EXPECT_EQ(Applied(s2), 65571u);
  std::uint8_t rec[4] = {};
  (void)stubAct(s2, 259, rec, 4);
  Stop();

  std::map<std::string, std::string> got;
  for (const auto& [path, sum] : Manifest(1))
    if (path.rfind("/media/", 0) == 0) got[path.substr(6)] = sum;
  EXPECT_EQ(testrig::ManifestDifference(got, testrig::TreeManifest(want)), "");
  const std::map<std::string, std::string> fat = Manifest(0);
  EXPECT_EQ(fat.at("/kvt_inst/kvt/boot.com"), testrig::Sha256Of(files["kvt/boot.com"]));
  EXPECT_EQ(fat.at("/kvt_inst/etc/initrd.gz"), testrig::Sha256Of(files["initrd.gz"]));
  std::string report;
  for (int index : {0, 1})
    EXPECT_TRUE(testrig::CheckPartition(m_disk, m_parts[index], index == 0 ? Fs::kFat16 : Fs::kNtfs, &report))
        << report;
}

TEST_F(IsoToVolume, RecoveryFilesPreparedOnAFatTarget) {
  Start();
  std::map<std::string, std::string> files;
  for (const char* f : {"kvt/boot.com", "kvt/mbr.com", "kvt/bm_stat", "kvt/bm_hide", "vmlinuzp", "initrd.gz"})
    files[f] = std::string("file ") + f + std::string(5000, 'z');
  const std::string iso = MakeIso(files);
  const std::uint32_t s = OpenStep();
  KvtInstallParams r{};
  r.scenario = kvt::kScenarioReboot;
  r.environment = kvt::kLinux;
  r.mode = 1;
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", iso.c_str());
  r.targetOnPartition = 1;
  r.targetHandle = Partition(s, 0);
  ASSERT_EQ(stubAct(s, 776, &r, sizeof r), 0u);
  EXPECT_STREQ(r.installRoot, "/kvt_inst");
  ASSERT_EQ(Applied(s), 0u);
  Stop();

  const std::map<std::string, std::string> got = Manifest(0);
  const std::map<std::string, std::string> placed = {{"/kvt_inst/kvt/boot.com", "kvt/boot.com"},
                                                     {"/kvt_inst/kvt/mbr.com", "kvt/mbr.com"},
                                                     {"/kvt_inst/kvt/bm_stat", "kvt/bm_stat"},
                                                     {"/kvt_inst/kvt/bm_hide", "kvt/bm_hide"},
                                                     {"/kvt_inst/etc/vmlinuzp", "vmlinuzp"},
                                                     {"/kvt_inst/etc/initrd.gz", "initrd.gz"}};
  for (const auto& [at, from] : placed) {
    ASSERT_EQ(got.count(at), 1u) << at;
    EXPECT_EQ(got.at(at), testrig::Sha256Of(files[from])) << at;
  }
  EXPECT_EQ(got.at("/keep.txt"), testrig::Sha256Of("the user's file"));
  const auto text = testrig::RunTool(
      {"mtype", "-i", m_disk + "@@" + std::to_string(m_parts[0].offset()), "::/kvt_inst/kvt/lilo.con"});
  ASSERT_TRUE(text.ok()) << text.err;
  EXPECT_EQ(text.out, KvtLoaderConfigText(kvt::kScenarioReboot, kvt::kLinux, getResLang()) + std::string(16, '\0'));
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_disk, m_parts[0], Fs::kFat16, &report)) << report;
}

// Placed at the root for good: the files they replace are kept once as
// ".kvt", and the FAT volume takes the configuration as etc/lilo.con.
TEST_F(IsoToVolume, RecoveryFilesPlacedKeepWhatTheyReplace) {
  Start({{"etc/lilo.conf", "somebody else's loader\n"}, {"etc/kvtlin", "an older kernel"}});
  std::map<std::string, std::string> files;
  for (const char* f : {"kvt/boot.com", "kvt/mbr.com", "kvt/bm_stat", "kvt/bm_hide", "kvt/plug_in.bin",
                        "kvt/plug_in.bmp", "kvt/plug_in.cfg", "vmlinuzp", "initrd.gz"})
    files[f] = std::string("file ") + f + std::string(7000, 'q');
  const std::string iso = MakeIso(files);
  const std::uint32_t s = OpenStep();
  KvtInstallParams r{};
  r.scenario = kvt::kScenarioBoot;
  r.environment = kvt::kLinux;
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", iso.c_str());
  r.targetOnPartition = 1;
  r.targetHandle = Partition(s, 0);
  ASSERT_EQ(stubAct(s, 776, &r, sizeof r), 0u);
  ASSERT_EQ(stubAct(s, 777, &r, sizeof r), 0u);
  ASSERT_EQ(Applied(s), 0u);
  Stop();

  const std::map<std::string, std::string> got = Manifest(0);
  const std::map<std::string, std::string> want = {
      {"/etc/kvtlin", testrig::Sha256Of(files["vmlinuzp"])},
      {"/etc/kvtlin.kvt", testrig::Sha256Of("an older kernel")},
      {"/etc/kvtrd.gz", testrig::Sha256Of(files["initrd.gz"])},
      {"/KX4410/plug_in.bin", testrig::Sha256Of(files["kvt/plug_in.bin"])},
      {"/KX4410/plug_in.cfg", testrig::Sha256Of(files["kvt/plug_in.cfg"])},
      {"/etc/lilo.kvt", testrig::Sha256Of("somebody else's loader\n")},
      {"/etc/lilo.con", testrig::Sha256Of(KvtLoaderConfigText(kvt::kScenarioBoot, kvt::kLinux, getResLang()) +
                                          std::string(16, '\0'))},
      {"/kvt_inst/etc/lilo.con", testrig::Sha256Of(KvtLoaderConfigText(kvt::kScenarioBoot, kvt::kLinux,
                                                                       getResLang()) + std::string(16, '\0'))}};
  for (const auto& [at, sum] : want) {
    ASSERT_EQ(got.count(at), 1u) << at;
    EXPECT_EQ(got.at(at), sum) << at;
  }
  EXPECT_EQ(got.count("/etc/lilo.conf"), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_disk, m_parts[0], Fs::kFat16, &report)) << report;
}

std::uint32_t g_isoClock = 7000;

// The boot manager from the environment's own code files on the target:
// the disk's first sectors are saved there first, the table and signature
// stay, sector 1 keeps the MBR, and the header starts the environment.
TEST_F(IsoToVolume, BootManagerFromTheTargetsCodeFiles) {
  testrig::TempDir code;
  const bootmantest::CodeFiles files = bootmantest::InstallCodeFiles(code, [] { return g_isoClock += 3; });
  Start({{"kvt_inst/kvt/mbr.com", files.mbr}, {"kvt_inst/kvt/boot.com", files.main}});
  const std::string table = testrig::SfdiskDump(m_disk);
  const std::string track = testrig::ReadRange(m_disk, 0, 63 * 512);
  const std::uint32_t s = OpenStep();
  KvtInstallParams r{};
  r.scenario = kvt::kScenarioBoot;
  r.environment = kvt::kLinux;
  r.targetOnPartition = 1;
  r.targetHandle = Partition(s, 0);
  ASSERT_EQ(stubAct(s, 779, &r, sizeof r), 0u);
  ASSERT_EQ(Applied(s), 0u);
  Stop();

  EXPECT_EQ(testrig::SfdiskDump(m_disk), table);
  EXPECT_EQ(testrig::ReadRange(m_disk, 512, 512), track.substr(0, 512));
  const std::string s0 = testrig::ReadRange(m_disk, 0, 512);
  EXPECT_TRUE(HasBootManMbr(reinterpret_cast<const std::uint8_t*>(s0.data())));
  EXPECT_EQ(s0.substr(440, 4), track.substr(440, 4));
  const std::string header = testrig::ReadRange(m_disk, 58 * 512, 1024);
  const auto* h = reinterpret_cast<const BootManHeader*>(header.data());
  EXPECT_EQ(h->startMode.Get(), 2u);
  EXPECT_EQ(h->savedStartMode.Get(), 0xFFFEu);
  EXPECT_EQ(h->startSector.Get(), 63u);  // no active partition
  EXPECT_EQ(h->startDisk.Get(), h->created.Get() & 0x7FFFFFF);
  const std::map<std::string, std::string> got = Manifest(0);
  ASSERT_EQ(got.count("/kvt/oldmbrs.bin"), 1u);
  EXPECT_EQ(got.at("/kvt/oldmbrs.bin"), testrig::Sha256Of(track.substr(440, 4) + track));
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_disk, m_parts[0], Fs::kFat16, &report)) << report;
}

// DOS for one start: the hidden backup partition's own start files are
// parked for the time, restart.log gets the removal record first and a copy
// of it goes beside the DOS packages; the removal gives the parked files
// their names back.
TEST_F(IsoToVolume, AOneShotDosStartParksTheHiddenPartitionsFiles) {
  ZREQUIRE_TOOL("xorriso");
  std::map<std::string, std::string> files;
  for (const char* f : {"kvt/boot.com", "kvt/mbr.com", "kvt/bm_stat", "kvt/bm_hide", "memdisk", "dos.img",
                        "dos/common.zip", "dos/local.zip", "dos/utils.zip"})
    files[f] = std::string("file ") + f + std::string(4000, 'd');
  const std::string iso = MakeIso(files);
  m_disk = m_dir.File("disk.img");
  testrig::MakeImage(m_disk, 80 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(m_disk, "label: dos\nstart=2048, size=30MiB, type=6\nsize=30MiB, type=bc\n"));
  m_parts = testrig::ListPartitions(m_disk);
  ASSERT_TRUE(testrig::FormatPartition(m_disk, m_parts[0], Fs::kFat16, {}));
  testrig::FormatOptions vorlane;
  vorlane.files = {{"etc/lilo.conf", "the hidden partition's loader"}, {"kvt_inst/kvt/dos/common.zip", "its DOS"}};
  ASSERT_TRUE(testrig::FormatPartition(m_disk, m_parts[1], Fs::kFat16, vorlane));
  RegisterWholeEngine();
  StartOnImages({m_disk});
  auto hidden = [&] {
    std::map<std::string, std::string> m;
    EXPECT_TRUE(testrig::VolumeManifest(m_disk, Fs::kFat16, &m, m_parts[1].offset()));
    return m;
  };

  KvtInstallParams r{};
  r.scenario = kvt::kScenarioReboot;
  r.environment = kvt::kDos;
  r.flags = kvt::kFlagOneShotDos;
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", iso.c_str());
  r.targetOnPartition = 1;
  std::uint32_t s = OpenStep();
  r.targetHandle = Partition(s, 0);
  ASSERT_EQ(stubAct(s, 776, &r, sizeof r), 0u);
  ASSERT_EQ(Applied(s), 0u);
  std::map<std::string, std::string> parked = hidden();
  EXPECT_EQ(parked.count("/etc/lilo.conf"), 0u);
  EXPECT_EQ(parked.at("/etc/lilo.bc"), testrig::Sha256Of("the hidden partition's loader"));
  EXPECT_EQ(parked.at("/kvt_inst/kvt/dos/common.bc"), testrig::Sha256Of("its DOS"));
  const std::string log = testrig::ReadFile(EngineFolder() + "/restart.log");
  ASSERT_GE(log.size(), 24u + 1237u);
  EXPECT_EQ(log.substr(0, 4), "INF1");
  EXPECT_EQ(zbits::GetLE32(log.data() + 12), 778u) << "the removal comes first";
  std::map<std::string, std::string> target;
  EXPECT_TRUE(testrig::VolumeManifest(m_disk, Fs::kFat16, &target, m_parts[0].offset()));
  EXPECT_EQ(target.at("/kvt_inst/kvt/dos/restart.log"), testrig::Sha256Of(log));
  EXPECT_EQ(target.at("/kvt_inst/kvt/dos/common.zip"), testrig::Sha256Of(files["dos/common.zip"]));

  s = OpenStep();
  r.targetHandle = Partition(s, 0);
  ASSERT_EQ(stubAct(s, 778, &r, sizeof r), 0u);
  ASSERT_EQ(Applied(s), 0u);
  ::unlink((EngineFolder() + "/restart.log").c_str());
  Stop();
  const std::map<std::string, std::string> back = hidden();
  EXPECT_EQ(back.at("/etc/lilo.conf"), testrig::Sha256Of("the hidden partition's loader"));
  EXPECT_EQ(back.at("/kvt_inst/kvt/dos/common.zip"), testrig::Sha256Of("its DOS"));
  EXPECT_EQ(back.count("/etc/lilo.bc"), 0u);
  std::string report;
  for (int index : {0, 1}) EXPECT_TRUE(testrig::CheckPartition(m_disk, m_parts[index], Fs::kFat16, &report)) << report;
}

// The whole-image kind in one run (780): the image goes to the root, its
// I386 folder becomes MININT with the detector and setup loader beside it
// (the user's loader kept as NTLDR.kvt), the boot manager comes from the
// code folder the record names, and 783 recognises the kind.
TEST_F(IsoToVolume, TheWholeImageKindStartsThroughMinint) {
  testrig::TempDir code;
  const bootmantest::CodeFiles stand = bootmantest::InstallCodeFiles(code, [] { return g_isoClock += 3; });
  const std::map<std::string, std::string> files = {
      {"I386/NTDETECT.COM", "detector"}, {"I386/SETUPLDR.BIN", "setup loader"}, {"I386/SYSTEM32/X.SYS", "x"}};
  const std::string iso = MakeIso(files);
  Start({{"NTLDR", "the user's loader"}});
  const std::string track = testrig::ReadRange(m_disk, 0, 63 * 512);
  KvtInstallParams r{};
  r.scenario = kvt::kScenarioBoot;
  r.environment = kvt::kImage;
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", iso.c_str());
  std::snprintf(r.installRoot, sizeof r.installRoot, "/");
  std::snprintf(r.codeFolder, sizeof r.codeFolder, "%s", code.File("code").c_str());
  r.targetOnPartition = 1;
  std::uint32_t s = OpenStep();
  r.targetHandle = Partition(s, 0);
  ASSERT_EQ(stubAct(s, 780, &r, sizeof r), 0u);
  ASSERT_EQ(Applied(s), 0u);
  EXPECT_NE(testrig::ReadRange(m_disk, 0, 63 * 512), track);
  KvtInstallParams state{};
  state.targetOnPartition = 1;
  state.targetHandle = Partition(0, 0);
  ASSERT_EQ(stubAct(0, 783, &state, sizeof state), 0u);
  EXPECT_EQ(state.installed.Get(), 1u);
  EXPECT_EQ(state.environment.Get(), kvt::kImage);
  Stop();

  const std::map<std::string, std::string> got = Manifest(0);
  const std::map<std::string, std::string> want = {{"/NTDETECT.COM", "detector"},
                                                   {"/NTLDR", "setup loader"},
                                                   {"/NTLDR.kvt", "the user's loader"},
                                                   {"/MININT/NTDETECT.COM", "detector"},
                                                   {"/MININT/SETUPLDR.BIN", "setup loader"},
                                                   {"/MININT/SYSTEM32/X.SYS", "x"},
                                                   {"/VdrJBoot", ""}};
  for (const auto& [path, body] : want) {
    ASSERT_EQ(got.count(path), 1u) << path;
    EXPECT_EQ(got.at(path), testrig::Sha256Of(body)) << path;
  }
  for (const auto& [path, sum] : got) EXPECT_NE(path.rfind("/I386", 0), 0u) << path;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_disk, m_parts[0], Fs::kFat16, &report)) << report;
}

// A whole installation is recognised (783) and taken away again (778): the
// disk's first sectors, the placed files and the other loader's
// configuration are as they were before. It is made by its three steps
// (776, 777, 779), by the whole run (780), by the whole run carried out
// at once while its step is only planned, or by the whole run on the
// partition the install root's drive letter names.
enum class Install { kSteps, kWholeRun, kRunNow, kLettered };
class IsoInstall : public IsoToVolume, public ::testing::WithParamInterface<Install> {};
std::string InstallName(const ::testing::TestParamInfo<Install>& info) {
  static const char* const kNames[] = {"ThreeSteps", "WholeRun", "WholeRunAtOnce", "ByDriveLetter"};
  return kNames[static_cast<int>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Ways, IsoInstall,
                         ::testing::Values(Install::kSteps, Install::kWholeRun, Install::kRunNow, Install::kLettered),
                         InstallName);

TEST_P(IsoInstall, RemovalGivesBackWhatTheInstallationReplaced) {
  testrig::TempDir code;
  const bootmantest::CodeFiles stand = bootmantest::InstallCodeFiles(code, [] { return g_isoClock += 3; });
  Start({{"etc/lilo.conf", "somebody else's loader\n"}, {"etc/kvtlin", "an older kernel"}});
  std::map<std::string, std::string> files = {{"kvt/mbr.com", stand.mbr}, {"kvt/boot.com", stand.main}};
  for (const char* f : {"kvt/bm_stat", "kvt/bm_hide", "kvt/plug_in.bin", "kvt/plug_in.bmp", "kvt/plug_in.cfg",
                        "vmlinuzp", "initrd.gz"})
    files[f] = std::string("file ") + f + std::string(6000, 'w');
  const std::string iso = MakeIso(files);
  const std::string table = testrig::SfdiskDump(m_disk);
  const std::string track = testrig::ReadRange(m_disk, 0, 63 * 512);
  KvtInstallParams r{};
  r.scenario = kvt::kScenarioBoot;
  r.environment = kvt::kLinux;
  std::snprintf(r.imagePath, sizeof r.imagePath, "%s", iso.c_str());
  r.targetOnPartition = 1;
  std::uint32_t s = OpenStep();
  r.targetHandle = Partition(s, 0);
  const bool lettered = GetParam() == Install::kLettered;
  // The letter a Windows host would give the FAT partition.
  auto letter = [&](std::uint32_t step) {
    ResolveStep(step)
        ->GetPc()
        ->FindDiskByIndex(0)
        ->GetPartitionAtSector(static_cast<std::uint32_t>(m_parts[0].start) + 1)
        ->SetDriveLetter(4);
  };
  if (lettered) {
    letter(0);
    letter(s);
    r.targetOnPartition = 0;
    r.targetHandle = 0;
    std::snprintf(r.installRoot, sizeof r.installRoot, "d:");
  }
  if (GetParam() == Install::kSteps) {
    for (std::int32_t c : {776, 777, 779}) ASSERT_EQ(stubAct(s, c, &r, sizeof r), 0u) << c;
  } else {
    if (GetParam() == Install::kRunNow) r.flags = kvt::kFlagRunNow;
    ASSERT_EQ(stubAct(s, 780, &r, sizeof r), 0u);
    // Planned, the disk is untouched unless the run was asked for at once.
    EXPECT_EQ(testrig::ReadRange(m_disk, 0, 63 * 512) == track, GetParam() != Install::kRunNow);
    r.flags = 0;
  }
  ASSERT_EQ(Applied(s), 0u);
  EXPECT_NE(testrig::ReadRange(m_disk, 0, 63 * 512), track);

  KvtInstallParams state{};
  state.targetOnPartition = lettered ? 0 : 1;
  state.targetHandle = lettered ? 0 : Partition(0, 0);
  std::memcpy(state.installRoot, r.installRoot, sizeof r.installRoot);
  ASSERT_EQ(stubAct(0, 783, &state, sizeof state), 0u);
  EXPECT_EQ(state.installed.Get(), 1u);
  EXPECT_EQ(state.environment.Get(), kvt::kLinux);

  s = OpenStep();
  if (lettered) letter(s);
  if (!lettered) r.targetHandle = Partition(s, 0);
  ASSERT_EQ(stubAct(s, 778, &r, sizeof r), 0u);
  ASSERT_EQ(Applied(s), 0u);
  Stop();

  EXPECT_EQ(testrig::SfdiskDump(m_disk), table);
  EXPECT_EQ(testrig::ReadRange(m_disk, 0, 63 * 512), track) << "sectors 0-62 as they were";
  const std::map<std::string, std::string> got = Manifest(0);
  EXPECT_EQ(got.at("/etc/kvtlin"), testrig::Sha256Of("an older kernel"));
  EXPECT_EQ(got.at("/etc/lilo.conf"), testrig::Sha256Of("somebody else's loader\n"));
  for (const char* gone : {"/etc/lilo.kvt", "/etc/lilo.con", "/etc/kvtrd.gz", "/etc/kvtlin.kvt", "/KX4410/plug_in.bin",
                           "/kvt/oldmbrs.bin", "/kvt/oldmbrs.kvt", "/VdrJBoot"})
    EXPECT_EQ(got.count(gone), 0u) << gone;
  EXPECT_EQ(got.at("/keep.txt"), testrig::Sha256Of("the user's file"));
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(m_disk, m_parts[0], Fs::kFat16, &report)) << report;
}

}  // namespace
