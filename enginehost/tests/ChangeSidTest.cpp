// A new machine SID through stubAct (287) with the whole engine: the
// Windows installation on an NTFS partition takes it in every hive, no old
// SID is left in any file of the volume, and ntfsfix stays clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "enginehost/WholeEngine.h"
#include "winboot/tests/SidFiles.h"

namespace {

using testrig::Fs;

const char kOld[] = "S-1-5-21-123-45-6";

class ChangeSid : public EngineTest {};

TEST_F(ChangeSid, EveryFormOfTheOldSidLeavesAnNtfsInstallation) {
  ZREQUIRE_TOOL("hivexregedit");
  if (std::string why = testrig::FacilityMissing(testrig::Facility::kFuse); !why.empty()) GTEST_SKIP() << why;
  const std::string folder = m_dir.File("src/WINDOWS");
  ASSERT_TRUE(sidtest::MakeSidInstallation(folder, kOld));
  testrig::FormatOptions ntfs;
  for (const auto& [path, sum] : testrig::TreeManifest(folder))
    if (!std::filesystem::is_directory(folder + path)) ntfs.files["WINDOWS" + path] = testrig::ReadFile(folder + path);
  const std::string image = m_dir.File("disk.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=40MiB, type=7\n"));
  const testrig::PartSpan part = testrig::ListPartitions(image)[0];
  ASSERT_TRUE(testrig::FormatPartition(image, part, Fs::kNtfs, ntfs));

  RegisterWholeEngine();
  StartOnImages({image});
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec(165, 0);
  zbits::PutLE32(rec.data() + 4,
                 ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(2049)->GetHandle());
  ASSERT_EQ(stubAct(s, 287, rec.data(), 165), 0u);
  std::uint8_t apply[4] = {};
  ASSERT_EQ(stubAct(s, 262, apply, 4), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string out = m_dir.File("out");
  ASSERT_TRUE(testrig::ExtractVolume(image, Fs::kNtfs, out, part.offset()));
  const std::string forms[] = {kOld, sidtest::Utf16(kOld), sidtest::BinarySid(123, 45, 6).substr(4, 20)};
  for (const auto& [path, sum] : testrig::TreeManifest(out)) {
    if (std::filesystem::is_directory(out + path)) continue;
    const std::string bytes = testrig::ReadFile(out + path);
    for (const std::string& f : forms) EXPECT_EQ(bytes.find(f), std::string::npos) << path;
  }
  const auto software = testrig::RunTool(
      {"hivexregedit", "--export", out + "/WINDOWS/system32/config/SOFTWARE", "\\"});
  ASSERT_TRUE(software.ok()) << software.err;
  EXPECT_NE(software.out.find("\\ProfileList\\S-1-5-21-"), std::string::npos) << software.out;
  EXPECT_EQ(software.out.find(kOld), std::string::npos);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, part, Fs::kNtfs, &report)) << report;
}

}  // namespace
