#pragma once
// What the FAT resize tests share: the job record of a resize, the restart
// wrapping the engine's partition object puts around it, the partition
// table change, and the checks of a resized volume by the real tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/Packed.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace fatresize {

inline PartitionRecord Record(const fateng::VolumeCase& v, std::uint32_t sectors, std::uint8_t spc, bool fat32) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = v.fs == testrig::Fs::kFat32 ? 0x0C : 0x06;
  r.firstSector = fateng::kFirst;
  r.sectorCount = sectors;
  r.maxSectorCount = std::max(sectors, v.sectors);
  r.fsKind = fat32 ? 2 : 0;
  r.sectorsPerCluster = spc;
  r.fatCount = 2;
  r.reservedSectors = fat32 ? 32 : 1;
  r.rootEntries = fat32 ? 0 : 512;
  return r;
}

// The engine's start with the core connected, as after a reboot.
class CEngineStart {
 public:
  CEngineStart() { RegisterFsCore(); }
  ~CEngineStart() { UnregisterFsCore(); }
  CEngineStart(const CEngineStart&) = delete;
  CEngineStart& operator=(const CEngineStart&) = delete;
};

// The restart wrapping of a partition object around a resize, in place or
// onto the target partition.
inline EngineError ResizeAsPartitionObject(PartitionRecord* r, const PartitionRecord* target = nullptr) {
  const PartitionRecord& at = target ? *target : *r;
  RestartSetJob(at.biosDisk, r->firstSector, at.firstSector, r->sectorCount, r->typeId, 0, 0);
  RestartEnterJob();
  const EngineError e = ResizePartitionFs(r, nullptr, target);
  RestartLeaveJob();
  if (e == 0) RestartRemove();
  return e;
}

inline bool SetPartitionSize(const std::string& image, const fateng::VolumeCase& v, std::uint32_t sectors) {
  return testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(fateng::kFirst) +
                                    ", size=" + std::to_string(sectors) + ", type=" + v.type + "\n");
}

// The volume at first (kFirst unless told) passes fsck.fat -n, holds every file of its
// fixture, has the size, cluster size and type asked for, and the table
// passes sfdisk --verify.
inline void ExpectSound(const std::string& image, const fateng::VolumeCase& v, std::uint32_t sectors,
                        std::uint8_t spc, bool fat32, const testrig::TempDir& dir,
                        const std::map<std::string, std::string>& files, std::uint32_t first = fateng::kFirst) {
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::string boot = testrig::ReadRange(image, std::uint64_t{first} * 512, 512);
  const auto* b = reinterpret_cast<const std::uint8_t*>(boot.data());
  const std::uint32_t total = zbits::GetLE16(b + 19) ? zbits::GetLE16(b + 19) : zbits::GetLE32(b + 32);
  EXPECT_EQ(total, sectors);
  EXPECT_EQ(b[13], spc);
  EXPECT_EQ(zbits::GetLE16(b + 17) == 0, fat32);
  const std::string volume = corefix::VolumeFile(image, first, sectors, dir.File("volume"));
  EXPECT_TRUE(testrig::CheckFs(volume, fat32 ? testrig::Fs::kFat32 : testrig::Fs::kFat16, &report)) << report;
  const std::string tree = dir.File("tree");
  std::filesystem::remove_all(tree);
  std::filesystem::create_directories(tree);
  const testrig::RunResult r = testrig::RunTool({"mcopy", "-s", "-n", "-i", volume, "::/*", tree}, "",
                                                {{"MTOOLS_SKIP_CHECK", "1"}});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, v.fs),
                                        testrig::TreeManifest(tree)),
            "");
}

}  // namespace fatresize
