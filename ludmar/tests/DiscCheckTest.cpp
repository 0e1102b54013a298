// The check thread against emulated drives holding discs made by xorriso.
#include <gtest/gtest.h>

#include <QComboBox>
#include <cstring>

#include "ludmar/DiscChecker.h"
#include "ludmar/tests/LudmarTestRig.h"

using namespace ludmartest;
using ludmar::kCheckCancelled;
using ludmar::kCheckDone;
using ludmar::kCheckFailed;
using ludmar::kCheckMarkers;
using ludmar::kCheckProgress;

namespace {

TEST(LudmarMarkers, TokensAreComparedWhole) {
  struct Case {
    const char* id;
    bool cd, bootable;
  } cases[] = {
      {"VANDREL_CD;VANDREL_BOOTABLE;", true, true},
      {"VANDREL_CD;VANDREL_BOOTABLE", true, false},  // runs into the trailing blanks
      {"VANDREL_BOOTABLE;VANDREL_CD;", true, true},
      {"VANDREL_CD ;VANDREL_BOOTABLE;", false, true},
      {"vandrel_cd;", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    uint8_t field[128];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, c.id, std::strlen(c.id));
    ludmar::Markers m = ludmar::ParseMarkers(field, sizeof field);
    EXPECT_EQ(m.cd, c.cd) << c.id;
    EXPECT_EQ(m.bootable, c.bootable) << c.id;
  }
}

struct DiscCase {
  const char* disc;  // null: empty drive
  std::vector<int> types;
  bool cd, bootable;
};

TEST(LudmarCheck, DiscsEndAsTheirContentSays) {
  const DiscCase cases[] = {
      {"marked.iso", {kCheckMarkers, kCheckProgress, kCheckDone}, true, true},
      {"unmarked.iso", {kCheckMarkers, kCheckProgress, kCheckDone}, false, false},
      {"runon.iso", {kCheckMarkers, kCheckProgress, kCheckDone}, true, false},
      // The volume is larger than the medium: no markers are reported.
      {"truncated.iso", {kCheckFailed}, false, false},
      {"noiso.bin", {kCheckFailed}, false, false},
      {nullptr, {kCheckFailed}, false, false},
  };
  for (const DiscCase& c : cases) {
    SCOPED_TRACE(c.disc ? c.disc : "empty drive");
    Drives drives;
    if (c.disc) drives.Insert(0, c.disc);
    ludmar::DiscChecker checker;
    Recorder r;
    checker.Start(&r, 1, false);
    ASSERT_TRUE(r.WaitForEnd());
    checker.Wait();
    EXPECT_EQ(r.Types(), c.types);
    for (const Seen& s : r.events) {
      if (s.type != kCheckMarkers) continue;
      EXPECT_EQ(s.cd, c.cd);
      EXPECT_EQ(s.bootable, c.bootable);
    }
    if (c.types.back() == kCheckDone) {
      // Every sector was read once, and the progress rose to 100 in steps.
      uint32_t last = 0;
      int progress = 0;
      for (const Seen& s : r.events) {
        if (s.type != kCheckProgress) continue;
        EXPECT_GT(s.percent, last);
        last = s.percent;
        ++progress;
      }
      EXPECT_EQ(last, 100u);
      EXPECT_LE(progress, 100);
      EXPECT_EQ(drives.Drive(0).Count(0x28), 3381248u / 2048);
    }
  }
}

TEST(LudmarCheck, ReadErrorAfterTheMarkersFails) {
  Drives drives;
  drives.Insert(0, "marked.iso");
  ludmar::DiscChecker checker;
  Recorder r;
  drives.Drive(0).InjectFault({0x28, 1, 2, 3, 0x11, 0, 100});  // unrecovered read error at the 101st read
  checker.Start(&r, 1, false);
  ASSERT_TRUE(r.WaitForEnd());
  checker.Wait();
  std::vector<int> want = {kCheckMarkers, kCheckProgress, kCheckFailed};
  EXPECT_EQ(r.Types(), want);
}

TEST(LudmarCheck, UnreadableMediaRecordFailsWithoutReading) {
  Drives drives;
  drives.Insert(0, "marked.iso");
  ludmar::DiscChecker checker;
  Recorder r;
  // The drive answers every readiness test with a hardware error, so the
  // library cannot fill the media record.
  drives.Drive(0).InjectFault({0x00, 100000, 2, 4, 0x44, 0});
  checker.Start(&r, 1, false);
  ASSERT_TRUE(r.WaitForEnd());
  checker.Wait();
  EXPECT_EQ(r.Types(), std::vector<int>{kCheckFailed});
  EXPECT_EQ(drives.Drive(0).Count(0x28), 0u);
}

TEST(LudmarCheck, CancelStopsBeforeTheNextSectorAndEjectFollowsACompleteCheck) {
  Drives drives;
  drives.Insert(0, "marked.iso");
  ludmar::DiscChecker checker;
  {
    Recorder r;
    checker.Start(&r, 1, true);
    checker.Cancel();
    ASSERT_TRUE(r.WaitForEnd());
    checker.Wait();
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().type, kCheckCancelled);
    for (const Seen& s : r.events) EXPECT_NE(s.type, kCheckDone);
    EXPECT_FALSE(drives.Drive(0).TrayOpen());
  }
  {
    // A fresh check is not cancelled by the last one's request.
    Recorder r;
    checker.Start(&r, 1, true);
    ASSERT_TRUE(r.WaitForEnd());
    checker.Wait();
    EXPECT_EQ(r.events.back().type, kCheckDone);
    EXPECT_TRUE(drives.Drive(0).TrayOpen());
  }
}

TEST(LudmarCheck, DriveListAndMedium) {
  Drives drives(2);
  drives.Insert(1, "marked.iso");
  ludmar::DiscChecker checker;
  QComboBox list;
  std::vector<uint8_t> numbers = checker.FillDrives(&list);
  ASSERT_EQ(numbers.size(), 2u);
  ASSERT_EQ(list.count(), 2);
  // The library's inquiry texts keep their padding.
  EXPECT_EQ(list.itemText(0).simplified().toStdString(), "ZYNKEMU MMC WRITER");
  EXPECT_FALSE(checker.HasMedium(numbers[0]));
  EXPECT_TRUE(checker.HasMedium(numbers[1]));
  // A drive the library does not have is an error, not an empty drive.
  EXPECT_THROW(checker.HasMedium(9), ludmar::cdb_error);
}

}  // namespace
