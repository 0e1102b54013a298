// Disks whose partition table the engine cannot write back as it was read:
// the disk keeps its table kind, is shown locked, and no action writes it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "fdisk/tests/FDiskTestUtil.h"

namespace {

using testrig::kMiB;

constexpr std::uint64_t kDiskBytes = 64 * kMiB;
constexpr std::uint64_t kDiskSectors = kDiskBytes / 512;

class DamagedTableTest : public EngineTest {
 protected:
  // Twenty 2 MiB partitions, made once by sgdisk; each case damages a copy.
  static void SetUpTestSuite() {
    s_dir = new testrig::TempDir();
    s_base = s_dir->File("gpt20.img");
    testrig::MakeImage(s_base, kDiskBytes);
    std::vector<std::string> args{"-o"};
    for (int i = 1; i <= 20; ++i) {
      args.push_back("-n");
      args.push_back(std::to_string(i) + ":0:+2M");
    }
    s_made = testrig::HaveTool("sgdisk") && testrig::Sgdisk(s_base, args);
    if (s_made) s_parts = testrig::ListPartitions(s_base);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  void StartOn(const std::string& image) {
    StartOnImages({image});
    // Questions (the deletion's confirmation) are answered yes.
    std::uint8_t mode[4] = {2, 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  }
  // getPartitionHandle (135) by start sector.
  std::uint32_t PartitionAt(std::uint32_t step, std::uint32_t start) {
    PartitionHandleQuery q{};
    q.disk = HandleOf(step, 8, 0, 0, 0);
    q.startSector = start;
    if (stubAct(step, 135, &q, sizeof q) != 0) return 0;
    return q.result;
  }

  static testrig::TempDir* s_dir;
  static std::string s_base;
  static bool s_made;
  static std::vector<testrig::PartSpan> s_parts;
};

testrig::TempDir* DamagedTableTest::s_dir = nullptr;
std::string DamagedTableTest::s_base;
bool DamagedTableTest::s_made = false;
std::vector<testrig::PartSpan> DamagedTableTest::s_parts;

}  // namespace

TEST_F(DamagedTableTest, DiskWithAnUnwritableTableIsShownLockedAndNeverWritten) {
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("sfdisk");
  ASSERT_TRUE(s_made);
  ASSERT_EQ(s_parts.size(), 20u);
  const std::uint64_t fifth = s_parts[4].start;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    bool gpt;              // the model's table kind
    std::size_t shown;     // allocated partitions the model shows
    std::uint32_t first;   // start of the partition the delete is tried on
  };
  const Case cases[] = {
      {"entry 5 ends below its start", [&](const std::string& img) { fdtest::SetGptEntryEnd(img, 4, fifth - 100); },
       true, 20, static_cast<std::uint32_t>(s_parts[0].start)},
      {"entry 5 ends past the disk", [&](const std::string& img) { fdtest::SetGptEntryEnd(img, 4, kDiskSectors + 99); },
       true, 20, static_cast<std::uint32_t>(s_parts[0].start)},
      // Neither header is readable: the protective entry is all that is left.
      {"both GPT headers unreadable",
       [](const std::string& img) {
         testrig::WriteRange(img, 512, std::string(512, '\x5a'));
         testrig::WriteRange(img, kDiskBytes - 512, std::string(512, '\x5a'));
       },
       false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = m_dir.File("disk.img");
    testrig::WriteFile(img, testrig::ReadFile(s_base));
    c.damage(img);
    const std::string before = testrig::Sha256(img);
    StartOn(img);

    const std::uint32_t step = OpenStep();
    CHardDisk* disk = ResolveStep(step)->GetPc()->FindDiskByIndex(0);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->IsGpt(), c.gpt);
    std::size_t shown = 0;
    for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false)) {
      EXPECT_TRUE(p->IsLocked()) << p->GetFirstSector();
      if (!p->IsFreeSpace()) ++shown;
    }
    EXPECT_EQ(shown, c.shown);
    if (c.gpt) {
      // The broken entry is there, at its own start.
      CPartitionBase* broken = disk->GetPartitionByStart(static_cast<std::uint32_t>(fifth));
      ASSERT_NE(broken, nullptr);
      EXPECT_FALSE(broken->IsFreeSpace());
    } else {
      CPartitionBase* protective = disk->GetPartitionByStart(1);
      ASSERT_NE(protective, nullptr);
      EXPECT_EQ(protective->GetTypeId(), 0xEE);
    }

    // Deleting refuses, and so do the type change and the conversions.
    const std::uint32_t handle = PartitionAt(step, c.first);
    ASSERT_NE(handle, 0u);
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(rec.data() + 453, handle);
    EXPECT_EQ(stubAct(step, 81, rec.data(), 457), 65541u);
    CPartitionBase* target = ResolvePartition(handle);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->SetTypeId(0x83), 65541u);
    EXPECT_EQ(disk->ConvertToBasicLayout(4), 65541u);
    EXPECT_EQ(c.gpt ? disk->ConvertGptToMbr() : disk->ConvertToGpt(), 65541u);
    std::uint8_t apply[4] = {};
    EXPECT_EQ(stubAct(step, 262, apply, 4), 0u);
    StopEngine();
    m_running = false;

    EXPECT_EQ(testrig::Sha256(img), before);
    if (c.gpt) {
      EXPECT_NE(testrig::SfdiskJson(img).find("\"label\": \"gpt\""), std::string::npos);
    }
  }
}
