// A new machine SID through stubAct (287) with the whole engine: the
// Windows installation on an NTFS partition takes it in every hive, no old
// SID is left in any file of the volume, and ntfsfix stays clean; for a
// whole disk, the descriptors of its other NTFS volume follow, with the
// replacement SID the options give.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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

class ChangeSid : public EngineTest {
 protected:
  // The step's SID change of a disk or partition with the option text,
  // applied.
  std::uint32_t Change(std::uint32_t s, std::uint32_t handle, const std::string& options) {
    std::vector<std::uint8_t> rec(165 + options.size(), 0);
    zbits::PutLE32(rec.data(), static_cast<std::uint32_t>(rec.size()));
    zbits::PutLE32(rec.data() + 4, handle);
    std::memcpy(rec.data() + 164, options.data(), options.size());
    const std::uint32_t queued = stubAct(s, 287, rec.data(), static_cast<std::uint32_t>(rec.size()));
    std::uint8_t apply[4] = {};
    const std::uint32_t applied = queued ? queued : stubAct(s, 262, apply, 4);
    if (applied) (void)stubAct(s, 259, apply, 4);
    return applied;
  }
};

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

TEST_F(ChangeSid, AWholeDiskTakesTheGivenSidInItsHivesAndEveryNtfsVolume) {
  ZREQUIRE_TOOL("hivexregedit");
  ZREQUIRE_TOOL("ntfssecaudit");
  if (std::string why = testrig::FacilityMissing(testrig::Facility::kFuse); !why.empty()) GTEST_SKIP() << why;
  // p1 FAT16 with the installation, p2 NTFS with files owned by its users.
  const std::string folder = m_dir.File("src/WINDOWS");
  ASSERT_TRUE(sidtest::MakeSidInstallation(folder, kOld));
  testrig::FormatOptions fat;
  for (const auto& [path, sum] : testrig::TreeManifest(folder))
    if (!std::filesystem::is_directory(folder + path)) fat.files["WINDOWS" + path] = testrig::ReadFile(folder + path);
  const std::string image = m_dir.File("disk.img"), ntfs = m_dir.File("ntfs.vol");
  testrig::MakeImage(image, 80 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=32MiB, type=6\nsize=40MiB, type=7\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat16, fat));
  ASSERT_TRUE(sidtest::MakeNtfsWithDescriptors(ntfs, 123, 45, 6));
  testrig::CopyRange(ntfs, 0, image, parts[1].offset(), parts[1].bytes());

  RegisterWholeEngine();
  StartOnImages({image});
  // Only a folder that holds no installation: nothing is found, nothing is
  // written.
  const std::string before = testrig::Sha256(image);
  std::uint32_t s = OpenStep();
  const std::uint32_t disk = ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetHandle();
  EXPECT_EQ(Change(s, disk, "-Ewinnt"), 65584u);
  EXPECT_EQ(testrig::Sha256(image), before);
  // The replacement's own dashes belong to it.
  const char kNew[] = "S-1-5-21-987-65-4";
  s = OpenStep();
  ASSERT_EQ(Change(s, ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetHandle(), std::string("-S") + kNew), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string out = m_dir.File("out");
  ASSERT_TRUE(testrig::ExtractVolume(image, Fs::kFat16, out, parts[0].offset()));
  const auto software = testrig::RunTool(
      {"hivexregedit", "--export", out + "/WINDOWS/system32/config/SOFTWARE", "\\"});
  ASSERT_TRUE(software.ok()) << software.err;
  EXPECT_NE(software.out.find(std::string("\\ProfileList\\") + kNew + "-500"), std::string::npos) << software.out;
  EXPECT_EQ(software.out.find(kOld), std::string::npos);
  testrig::ExtractPartition(image, parts[1], ntfs);
  const auto sds = testrig::RunTool({"ntfscat", "-a", "0x80", "-n", "$SDS", ntfs, "$Secure"});
  ASSERT_TRUE(sds.ok()) << sds.err;
  EXPECT_EQ(sidtest::Count(sds.out, sidtest::Pattern(123, 45, 6)), 0u);
  EXPECT_EQ(sidtest::Count(sds.out, sidtest::Pattern(987, 65, 4)), 8u);
  const auto audit = testrig::RunTool({"ntfssecaudit", "-a", ntfs});
  EXPECT_NE(audit.out.find("No errors were found"), std::string::npos) << audit.out << audit.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[0], Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[1], Fs::kNtfs, &report)) << report;
}

}  // namespace
