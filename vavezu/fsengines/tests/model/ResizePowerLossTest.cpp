// Power losses during resizes queued and applied through the engine's entry
// point: the disk drops every write from the n-th on, the engine starts
// again over what the disk kept, finishes the job from its restart record
// and writes the table the job's header names. At write points spread over
// the whole job the table passes sfdisk --verify, names the old or the new
// size, and the volume passes its checker at that size with every file.
#include <gtest/gtest.h>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

using namespace modeljobs;

namespace {

constexpr int kResizePoints = 24;
constexpr int kResizeShards = 3;

struct ShrinkCase {
  int volume;            // index into kVolumes
  std::uint32_t toMiB;   // the new size
};
constexpr ShrinkCase kCases[] = {{1, 40}, {0, 48}};

class ResizePowerLoss : public CoreEngineTest, public ::testing::WithParamInterface<int> {
 protected:
  // The shrink applied over `image` with the power lost at write `cut` of
  // the apply (0: never); the writes the apply made.
  int ShrinkWithCut(const std::string& image, const ShrinkCase& c, int cut) {
    return ApplyWithCut(image, cut, [&](std::uint32_t step) {
      EXPECT_EQ(MoveResize(step, static_cast<std::uint32_t>(c.volume + 1), kVolumes[c.volume].first,
                           c.toMiB * kSectorsPerMiB),
                0u);
    });
  }
};

TEST_P(ResizePowerLoss, EveryCutIsFinishedOrUndoneAtTheNextStart) {
  ZREQUIRE_TOOL("sfdisk");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  ::mkdir(EngineFolder().c_str(), 0700);
  for (const ShrinkCase& c : kCases) {
    const VolumeSpan& v = kVolumes[c.volume];
    SCOPED_TRACE(VolumeLabel(c.volume));
    static int totals[2] = {};
    int& total = totals[&c - kCases];
    if (!total) {
      testrig::TempDir dir;
      const std::string image = testrig::PrivateCopy("model-jobs-mbr", dir, "count.img");
      total = ShrinkWithCut(image, c, 0);
      RestartForgetState();
    }
    ASSERT_GT(total, 10);
    for (int point = GetParam(); point < kResizePoints; point += kResizeShards) {
      const int cut = 1 + static_cast<int>(std::int64_t{point} * (total - 1) / (kResizePoints - 1));
      SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(total));
      testrig::TempDir dir;
      const std::string image = testrig::PrivateCopy("model-jobs-mbr", dir, "disk.img");
      ASSERT_FALSE(image.empty());
      ShrinkWithCut(image, c, cut);
      StartAgainOver(image);

      std::string report;
      EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
      const std::vector<PartSpan> parts = testrig::ListPartitions(image);
      ASSERT_EQ(parts.size(), 3u);
      const PartSpan& p = parts[c.volume];
      EXPECT_EQ(p.start, v.first);
      EXPECT_TRUE(p.sectors == v.sectors || p.sectors == c.toMiB * kSectorsPerMiB) << p.sectors;
      ExpectSoundVolume(image, p, v.fs, dir, "volume");
      if (HasFailure()) return;
      EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(VolumeFiles(c.volume), v.fs),
                                            Files(image, p, v.fs, dir, "volume")),
                "");
      // The restart program is gone from sector 0.
      EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, ResizePowerLoss, ::testing::Range(0, kResizeShards));

}  // namespace
