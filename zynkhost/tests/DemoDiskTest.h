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
