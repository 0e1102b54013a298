// A cancel the user confirms during the NTFS defragmenter's moves ends the
// job at the next whole state: success, no restart pending, the report
// shown again, the checkers clean and every file as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vavezu/core/CoreState.h"
#include "vavezu/core/DefragRecords.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/model/NtfsClusterImages.h"

namespace {

int g_reports = 0;
int CountReports(int question, int) {
  if (question == fatdefrag::kQuestionReport) ++g_reports;
  return 1;
}

TEST(NtfsDefragCancel, ACancelMidMoveLeavesAWholeVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("model-jobs-ntfs-packing", dir, "cancel.img");
  ASSERT_FALSE(image.empty());
  const testrig::PartSpan part{packimages::kFirst, packimages::kSectors, "7"};
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &files, part.offset()));
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    CCancelConfirmed yes;
    // The user stops the job once the moves on disk are a third done.
    static bool moving;
    static int stops;
    moving = false;
    stops = 0;
    SetFsMessageSink([](std::uint32_t kind, const char* text) {
      if (kind == fscore::kMsgText && text && std::string(text).rfind("Defragging NTFS on disk", 0) == 0) moving = true;
      if (moving && kind == fscore::kMsgPercent && reinterpret_cast<std::uintptr_t>(text) >= 30 && stops++ == 0)
        DiskSetBreak(1);
    });
    g_reports = 0;
    SetFsQuestionFunc(CountReports);
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x07;
    r.firstSector = packimages::kFirst;
    r.sectorCount = packimages::kSectors;
    r.maxSectorCount = r.sectorCount;
    r.fsKind = fscore::kFsNtfs;
    EXPECT_EQ(DefragmentNtfsVolume(&r, 0x800), 0u);
    SetFsMessageSink(nullptr);
    SetFsQuestionFunc(nullptr);
    EXPECT_GT(stops, 0) << "the moves never reached a third";
    EXPECT_FALSE(RestartIsPending());
    EXPECT_EQ(g_reports, 2) << "the job reports again after the stop";
  }
  EXPECT_EQ(testrig::ReadRange(image, 0, 512).find("Kvrt"), std::string::npos);
  const std::string volume = dir.File("volume");
  testrig::ExtractPartition(image, part, volume);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
  std::map<std::string, std::string> now;
  ASSERT_TRUE(testrig::VolumeManifest(volume, testrig::Fs::kNtfs, &now));
  EXPECT_EQ(testrig::ManifestDifference(files, now), "");
}

}  // namespace
