// The boot manager on track 0 of image disks: install, options, reinstall
// and removal judged by sfdisk and by the sectors themselves.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"
#include "winboot/BootMan.h"
#include "winboot/tests/BootManFiles.h"

namespace {

constexpr std::uint64_t kTrackBytes = 63 * 512;

std::uint32_t FakeClock() {
  static std::uint32_t now = 1'000'000;
  return ++now;
}

std::string Sector(const std::string& image, std::uint64_t s) { return testrig::ReadRange(image, s * 512, 512); }

class BootManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const bootmantest::CodeFiles code = bootmantest::InstallCodeFiles(m_files, FakeClock);
    m_mbrCode = code.mbr;
    m_mainCode = code.main;
  }
  void TearDown() override { SetBootManSettings({}); }

  // An MBR disk whose sectors 1-62 hold an earlier loader's bytes.
  std::string MbrDisk(const std::string& script) {
    const std::string image = m_files.File("disk.img");
    testrig::MakeImage(image, 48 * testrig::kMiB);
    EXPECT_TRUE(testrig::Sfdisk(image, script));
    std::string old;
    for (int i = 0; i < 62 * 512; ++i) old += static_cast<char>((i * 13) % 251);
    testrig::WriteRange(image, 512, old);
    return image;
  }

  BootManInstallParams Request(const std::string& folder) {
    BootManInstallParams r{};
    std::snprintf(r.folder, sizeof r.folder, "%s", folder.c_str());
    r.useParams = 1;
    r.params.timeout = 30;
    r.params.hotKey = 59;
    std::snprintf(r.params.prompt, sizeof r.params.prompt, "Choose");
    r.optionBits = 0x0400;
    return r;
  }

  testrig::TempDir m_files;
  std::string m_mbrCode, m_mainCode;
};

const char kBootManLayout[] =
    "label: dos\nlabel-id: 0x1badcafe\nstart=2048, size=16MiB, type=c, bootable\nsize=16MiB, type=83\n";

TEST(BootManChecksum, KnownValuesAndIgnoredFields) {
  std::uint8_t s[512] = {};
  EXPECT_EQ(MbrChecksum(s), 0u);
  s[0] = 1;
  EXPECT_EQ(MbrChecksum(s), 0x00000001u);
  s[0] = 0;
  s[4] = 1;
  EXPECT_EQ(MbrChecksum(s), 0x80000000u);
  s[4] = 0;
  s[510] = 0x55;
  s[511] = 0xAA;
  EXPECT_EQ(MbrChecksum(s), 0x54AA0001u);
  for (int i : {424, 431, 446, 509}) {
    s[i] = 0x77;
    EXPECT_EQ(MbrChecksum(s), 0x54AA0001u) << i;
  }
}

TEST_F(BootManTest, InstallOptionsReinstallAndRemovalRoundTrip) {
  const std::string image = MbrDisk(kBootManLayout);
  const std::string table = testrig::SfdiskDump(image);
  const std::string track = testrig::ReadRange(image, 0, kTrackBytes);
  CModelRig rig({image});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  auto* disk = static_cast<CHardDisk*>(rig.Pc().GetFirstChild());
  ASSERT_NE(disk, nullptr);
  CRealModeScope real;

  ASSERT_EQ(InstallBootMan(disk, Request(m_files.File("code")), nullptr, nullptr), zerr::kSuccess);
  EXPECT_EQ(testrig::SfdiskDump(image), table);
  const std::string s0 = Sector(image, 0);
  EXPECT_TRUE(HasBootManMbr(reinterpret_cast<const std::uint8_t*>(s0.data())));
  EXPECT_EQ(s0.substr(0, 416), m_mbrCode.substr(88, 416));
  EXPECT_EQ(s0.substr(440, 4), track.substr(440, 4));
  EXPECT_EQ(s0.substr(446, 64), track.substr(446, 64));
  EXPECT_EQ(Sector(image, 1), track.substr(0, 512));
  EXPECT_EQ(zbits::GetLE32(s0.data() + 428), MbrChecksum(reinterpret_cast<const std::uint8_t*>(track.data())));
  const std::string code = testrig::ReadRange(image, 2 * 512, 20480);
  EXPECT_EQ(code.substr(0, 1008), m_mainCode.substr(0, 1008));
  EXPECT_EQ(zbits::GetLE16(code.data() + 1008), 30u);
  EXPECT_EQ(code.substr(1013, 7), std::string("Choose\0", 7));
  EXPECT_EQ(code.substr(4096), std::string(20480 - 4096, '\0'));
  EXPECT_EQ(zbits::GetLE32(Sector(image, 58).data()), bootman::kHeaderMagic);
  EXPECT_EQ(zbits::GetLE32(Sector(image, 60).data()), bootman::kMenuMagic);
  EXPECT_EQ(testrig::ReadRange(image, 42 * 512, 16 * 512), track.substr(42 * 512, 16 * 512));

  BootManOptionsData options{};
  ASSERT_EQ(BootManReadOptions(disk, &options), zerr::kSuccess);
  EXPECT_EQ(options.bit0400, 1u);
  EXPECT_EQ(options.bit0002, 2u);
  EXPECT_EQ(options.startMode, 0u);
  EXPECT_STREQ(options.params.prompt, "Choose");
  options.bit0002 = 1;
  options.bit0400 = 2;
  options.bit0010 = 3;  // neither sets nor clears
  options.startMode = 0x12345;
  options.params.prompt[0] = 0;
  std::memcpy(options.optionBytes, "OPTBYTES", 8);
  ASSERT_EQ(BootManWriteOptions(disk, &options), zerr::kSuccess);
  BootManOptionsData again{};
  ASSERT_EQ(BootManReadOptions(disk, &again), zerr::kSuccess);
  EXPECT_EQ(again.bit0002, 1u);
  EXPECT_EQ(again.bit0400, 2u);
  EXPECT_EQ(again.startMode, 0x2345u);
  EXPECT_EQ(std::string(again.params.prompt, 80), std::string(80, '\0'));
  EXPECT_EQ(Sector(image, 0).substr(416, 8), "OPTBYTES");
  EXPECT_EQ(testrig::SfdiskDump(image), table);

  // A second installation keeps the MBR from before the first in sector 1.
  ASSERT_EQ(InstallBootMan(disk, Request(m_files.File("code")), nullptr, nullptr), zerr::kSuccess);
  EXPECT_EQ(Sector(image, 1), track.substr(0, 512));
  EXPECT_EQ(testrig::SfdiskDump(image), table);

  ASSERT_EQ(UninstallBootMan(disk), zerr::kSuccess);
  EXPECT_EQ(testrig::ReadRange(image, 0, kTrackBytes), track);
  EXPECT_EQ(testrig::SfdiskDump(image), table);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  EXPECT_EQ(UninstallBootMan(disk), bootman::kMissing);
  EXPECT_EQ(BootManReadOptions(disk, &options), bootman::kMissing);
}

TEST_F(BootManTest, RemovalKeepsWhatChangedSinceInstall) {
  const std::string image = MbrDisk(kBootManLayout);
  const std::string track = testrig::ReadRange(image, 0, kTrackBytes);
  CModelRig rig({image});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  auto* disk = static_cast<CHardDisk*>(rig.Pc().GetFirstChild());
  CRealModeScope real;
  ASSERT_EQ(InstallBootMan(disk, Request(m_files.File("code")), nullptr, nullptr), zerr::kSuccess);
  // Since the installation, a restart record went to sector 56 (untouched
  // by it), sector 5 of the code area was rewritten, and a partition was added.
  const std::string later(512, 'L');
  testrig::WriteRange(image, 56 * 512, later);
  testrig::WriteRange(image, 5 * 512, later);
  ASSERT_TRUE(testrig::RunTool({"sfdisk", "--append", "--no-reread", "--no-tell-kernel", image},
                               "size=4MiB, type=83\n").ok());
  const std::string table = testrig::SfdiskDump(image);
  const std::string s0 = Sector(image, 0);

  ASSERT_EQ(UninstallBootMan(disk), zerr::kSuccess);
  const std::string after = testrig::ReadRange(image, 0, kTrackBytes);
  EXPECT_EQ(testrig::SfdiskDump(image), table);
  EXPECT_EQ(after.substr(0, 446), track.substr(0, 446));
  EXPECT_EQ(after.substr(446, 66), s0.substr(446, 66));
  EXPECT_EQ(Sector(image, 5), later);
  EXPECT_EQ(Sector(image, 56), later);
  for (std::uint64_t s : {1, 2, 4, 6, 41, 58, 59, 60, 61})
    EXPECT_EQ(Sector(image, s), track.substr(s * 512, 512)) << s;
}

TEST_F(BootManTest, RefusalsWriteNothing) {
  const std::string code = m_files.File("code");
  testrig::WriteFile(m_files.File("untrusted/mbr.com"), m_mbrCode + "x");
  testrig::WriteFile(m_files.File("untrusted/boot.com"), m_mainCode);
  const std::string big(20481, 'b');
  testrig::WriteFile(m_files.File("big/mbr.com"), m_mbrCode);
  testrig::WriteFile(m_files.File("big/boot.com"), big);
  BootManSettings settings = GetBootManSettings();
  settings.trustedDigests.push_back(testrig::Sha256Of(big));
  SetBootManSettings(settings);

  const struct {
    const char* what;
    std::string script;  // sfdisk script; empty: a GPT disk
    std::string folder;
    bool real;
    EngineError result;
  } cases[] = {
      {"GPT disk", "", code, true, bootman::kInvalidPartitionData},
      {"partition inside track 0", "label: dos\nstart=32, size=8MiB, type=83\n", code, true,
       bootman::kInvalidPartitionData},
      {"code file not in the trusted list", kBootManLayout, m_files.File("untrusted"), true, bootman::kUnknownCode},
      {"main code larger than the code area", kBootManLayout, m_files.File("big"), true, zerr::kReadFile},
      {"no code files", kBootManLayout, m_files.File("none"), true, zerr::kCantOpenFile},
      {"virtual mode", kBootManLayout, code, false, zerr::kSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image;
    if (c.script.empty()) {
      image = m_files.File("disk.img");
      testrig::MakeImage(image, 48 * testrig::kMiB);
      ASSERT_TRUE(testrig::Sgdisk(image, {"-o", "-n", "1:2048:+8M"}));
    } else {
      image = MbrDisk(c.script);
    }
    const std::string before = testrig::Sha256(image);
    CModelRig rig({image});
    ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
    auto* disk = static_cast<CHardDisk*>(rig.Pc().GetFirstChild());
    ASSERT_NE(disk, nullptr);
    std::unique_ptr<CRealModeScope> real;
    if (c.real) real = std::make_unique<CRealModeScope>();
    EXPECT_EQ(InstallBootMan(disk, Request(c.folder), nullptr, nullptr), c.result);
    EXPECT_EQ(UninstallBootMan(disk), c.script.empty() ? bootman::kInvalidPartitionData
                                      : c.real        ? bootman::kMissing
                                                      : zerr::kSuccess);
    EXPECT_EQ(testrig::Sha256(image), before);
  }
}

// Without a writer for the own partition's volume (no driver here) the
// marker file cannot be made: refused before anything is written.
TEST_F(BootManTest, AnOwnPartitionWithoutAWriterIsRefusedBeforeAnyWrite) {
  const std::string image = MbrDisk(kBootManLayout);
  const std::string before = testrig::Sha256(image);
  CModelRig rig({image});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  auto* disk = static_cast<CHardDisk*>(rig.Pc().GetFirstChild());
  CRealModeScope real;
  CPartitionBase* own = disk->GetNextVolumePartition(nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(InstallBootMan(disk, Request(m_files.File("code")), nullptr, own),
            own->IsFormatted() ? zerr::kWriteFile : bootman::kInvalidPartitionData);
  EXPECT_EQ(InstallBootMan(nullptr, Request(m_files.File("code")), nullptr, nullptr), zerr::kBadParameter);
  EXPECT_EQ(testrig::Sha256(image), before);
}

}  // namespace
