// The boot manager installed to start a partition of its own, through
// stubAct 770 with the whole engine: the leftovers of an earlier recovery
// environment go from every volume, the own (logical) partition gets its
// marker file and its boot sector's start, and the volumes stay clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "enginehost/WholeEngine.h"
#include "winboot/BootMan.h"
#include "winboot/tests/BootManFiles.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

std::uint32_t g_clock = 5000;

class BootManOwnPartition : public EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();
    SetBootManSettings({});
  }
};

TEST_F(BootManOwnPartition, InstallCleansLeftoversAndMarksItsPartition) {
  ZREQUIRE_TOOL("mdir");
  testrig::TempDir dir;
  (void)bootmantest::InstallCodeFiles(dir, [] { return g_clock += 3; });

  const std::string image = dir.File("disk.img");
  testrig::MakeImage(image, 80 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=30MiB, type=6\nstart=63488, size=40MiB, type=5\n"
                                     "start=65536, size=30MiB, type=6\n"));
  const std::vector<PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 3u);
  const PartSpan& first = parts[0];
  const PartSpan& logical = parts[2];
  testrig::FormatOptions leftovers;
  leftovers.files = {{"etc/lilo.conf", "vandrel_jboot\nimage=/etc/kvtlin\n"},
                     {"etc/keep.txt", "the user's own file"},
                     {"KX4410/plug_in.bin", "p"},
                     {"kvt/oldmbrs.bin", std::string(512, 'o')},
                     {"VdrJBoot", ""}};
  ASSERT_TRUE(testrig::FormatPartition(image, first, Fs::kFat16, leftovers));
  testrig::FormatOptions own;
  own.files = {{"etc/lilo.conf", "somebody else's loader\n"}};
  ASSERT_TRUE(testrig::FormatPartition(image, logical, Fs::kFat16, own));
  // A volume made elsewhere (its hidden-sectors field names another place).
  testrig::WriteRange(image, logical.offset() + 28, std::string(4, '\0'));

  RegisterWholeEngine();
  StartOnImages({image});
  const std::uint32_t s = OpenStep();
  CHardDisk* disk = ResolveStep(s)->GetPc()->FindDiskByIndex(0);
  std::vector<std::uint8_t> rec(371, 0);
  auto* r = reinterpret_cast<BootManInstallParams*>(rec.data());
  std::snprintf(r->folder, sizeof r->folder, "%s", dir.File("code").c_str());
  r->ownPartition = disk->GetPartitionAtSector(static_cast<std::uint32_t>(logical.start) + 64)->GetHandle();
  r->disk = disk->GetHandle();
  ASSERT_EQ(stubAct(s, 770, rec.data(), 371), 0u);
  std::uint8_t apply[4] = {};
  ASSERT_EQ(stubAct(s, 262, apply, 4), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string header = testrig::ReadRange(image, 58 * 512, 1024);
  EXPECT_EQ(reinterpret_cast<const BootManHeader*>(header.data())->startMode.Get(), 2u);
  std::string report;
  for (const PartSpan& p : {first, logical})
    EXPECT_TRUE(testrig::CheckPartition(image, p, Fs::kFat16, &report)) << report;
  auto tree = [&](const PartSpan& p) {
    const std::string out = dir.File("tree" + std::to_string(p.start));
    EXPECT_TRUE(testrig::ExtractVolume(image, Fs::kFat16, out, p.offset()));
    return testrig::TreeManifest(out);
  };
  const auto a = tree(first);
  EXPECT_EQ(a.count("/etc/lilo.conf"), 0u) << "our own loader configuration goes";
  EXPECT_EQ(a.count("/etc/keep.txt"), 1u) << "the folder with the user's file stays";
  EXPECT_EQ(a.count("/KX4410"), 0u) << "the emptied folder goes";
  EXPECT_EQ(a.count("/VdrJBoot"), 0u);
  EXPECT_EQ(a.count("/kvt/oldmbrs.bin"), 0u);
  EXPECT_EQ(a.count("/kvt/oldmbrs.kvt"), 1u) << "the saved MBRs are kept once";
  const auto b = tree(logical);
  EXPECT_EQ(b.count("/VdrJBoot"), 1u);
  EXPECT_EQ(b.count("/etc/lilo.conf"), 1u) << "another loader's configuration stays";
  EXPECT_EQ(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(
                testrig::ReadRange(image, logical.offset() + 28, 4).data())),
            logical.start);
}

}  // namespace
