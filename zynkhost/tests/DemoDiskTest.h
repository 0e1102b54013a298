#pragma once
// The zynkhost tests' disk: a private copy of the shared disk with NTFS,
// FAT32 and ext3 volumes holding files, the engine started on it and a
// step open.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

namespace zynkhosttest {

using namespace modeljobs;

inline constexpr Fs kDemoFs[3] = {Fs::kNtfs, Fs::kFat32, Fs::kExt3};

class DemoDiskTest : public CoreEngineTest {
 protected:
  // With `firstVolume`, that shared volume image replaces the start of the
  // first partition (the table stays as it is).
  void StartOnDemo(const std::string& firstVolume = "") {
    m_image = testrig::PrivateCopy("model-jobs-mbr", m_dir, "disk.img");
    ASSERT_FALSE(m_image.empty());
    m_parts = testrig::ListPartitions(m_image);
    ASSERT_EQ(m_parts.size(), 3u);
    if (!firstVolume.empty()) {
      const std::string volume = testrig::SharedImage(firstVolume);
      ASSERT_FALSE(volume.empty()) << firstVolume;
      const std::uint64_t bytes = std::filesystem::file_size(volume);
      ASSERT_LE(bytes, m_parts[0].bytes());
      testrig::CopyRange(volume, 0, m_image, m_parts[0].offset(), bytes);
    }
    StartOnImages({m_image});
    m_step = OpenStep();
  }

  // The partition object of table entry n (1-based), drive letter C.
  CPartitionBase* Object(std::uint32_t n) {
    CPartitionBase* p = ResolvePartition(Partition(m_step, n));
    if (p) p->SetDriveLetter(3);
    return p;
  }

  // The demo volume i passes its checker and holds its files, each whole.
  void ExpectFilesKept(int i, const std::string& name) {
    ExpectVolumeHolds(m_image, m_parts[i], kDemoFs[i], VolumeFiles(i), m_dir, name);
  }

  // The figures of the demo volume i (NTFS or FAT) as its own tool counts
  // them: ntfsinfo, or fsck.fat -v, which also tells where FAT's clusters
  // begin (in sectors).
  struct ToolFigures {
    std::uint64_t clusterBytes = 0, clusters = 0, freeClusters = 0, dataStart = 0;
  };
  ToolFigures VolumeFigures(int i) {
    const std::string volume = m_dir.File("figures" + std::to_string(i) + ".vol");
    testrig::ExtractPartition(m_image, m_parts[i], volume);
    ToolFigures f;
    if (kDemoFs[i] == Fs::kNtfs) {
      const auto r = testrig::RunTool({"ntfsinfo", "-f", "-m", volume});
      f.clusterBytes = NumberAfter(r.out, "Cluster Size:");
      f.clusters = NumberAfter(r.out, "Volume Size in Clusters:");
      f.freeClusters = NumberAfter(r.out, "Free Clusters:");
      return f;
    }
    // "N/M clusters": used of total.
    const auto r = testrig::RunTool({"fsck.fat", "-n", "-v", volume});
    testrig::RegexGroups m;
    if (!testrig::RegexSearch(r.out, "files, ([0-9]+)/([0-9]+) clusters", &m)) {
      ADD_FAILURE() << "fsck.fat -v: " << r.out << r.err;
      return f;
    }
    f.clusters = std::stoull(m[2]);
    f.freeClusters = f.clusters - std::stoull(m[1]);
    f.clusterBytes = NumberBefore(r.out, "bytes per cluster");
    f.dataStart = NumberAfter(r.out, "Data area starts at byte") / 512;
    return f;
  }

  std::string m_image;
  std::vector<PartSpan> m_parts;
  std::uint32_t m_step = 0;
};

// Real mode for direct calls on the objects, as an applied step has it.
struct RealMode {
  RealMode() { EnterRealMode(); }
  ~RealMode() { LeaveRealMode(); }
};

}  // namespace zynkhosttest
