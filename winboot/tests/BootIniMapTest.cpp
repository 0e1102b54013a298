// BOOT.INI lines against the installations of a disk, on a disk made by
// sfdisk and mkfs.fat; the corrected file is written to the partition's
// mount folder.
#include <string>

#include <gtest/gtest.h>

#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/tests/ModelRig.h"
#include "winboot/BootIniMap.h"
#include "winboot/tests/WinLayout.h"

namespace {

TEST(BootIniMap, ALineRebindsToThePartitionItsInstallationMovedTo) {
  const std::string image = testrig::SharedImage("winboot-bootini");
  ASSERT_FALSE(image.empty());
  CModelRig rig({image});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  auto* disk = static_cast<CHardDisk*>(rig.Pc().GetFirstChild());
  ASSERT_NE(disk, nullptr);
  CPartitionBase* empty = disk->GetNextVolumePartition(nullptr);
  CPartitionBase* xp = disk->GetNextVolumePartition(empty);
  ASSERT_NE(xp, nullptr);
  EXPECT_EQ(ArcPartitionNumber(disk, empty), 1u);
  EXPECT_EQ(ArcPartitionNumber(disk, xp), 2u);
  EXPECT_EQ(ArcPartitionNumber(disk, nullptr), 1u);

  // The scan reads the volume; the correction writes where it is mounted.
  testrig::TempDir mount;
  testrig::WriteFile(mount.File("boot.ini"), wintest::kOldBootIni);
  xp->SetMountPath(mount.path().c_str());

  CBootIniMap map;
  ASSERT_EQ(map.Scan(disk), 0);
  ASSERT_EQ(map.Records().size(), 1u);
  EXPECT_EQ(map.Records()[0].arc, 2u);
  EXPECT_EQ(map.Records()[0].loaderVersion, winver::kWinXp);
  ASSERT_EQ(map.Records()[0].entries.size(), 1u);
  EXPECT_EQ(map.Records()[0].entries[0].flags, bootini::kDefault);
  ASSERT_EQ(map.Installs().size(), 1u);
  EXPECT_EQ(map.Installs()[0].version, 0x5122);
  ASSERT_TRUE(map.Correct());
  EXPECT_EQ(testrig::ReadFile(mount.File("boot.ini")),
            "[boot loader]\r\n"
            "timeout=30\r\n"
            "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
            "[operating systems]\r\n"
            "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional (on Volume 2)\" "
            "/fastdetect /noexecute=optin\r\n"
            "C:\\=\"Earlier\"\r\n");

  // Lines that match every installation are left alone.
  const std::string corrected = testrig::ReadFile(mount.File("boot.ini"));
  CBootIniMap again;
  ASSERT_EQ(again.Scan(disk), 0);
  EXPECT_EQ(again.Records()[0].entries[0].flags, bootini::kDefault | bootini::kResolved);
  EXPECT_FALSE(again.Correct());
  EXPECT_EQ(testrig::ReadFile(mount.File("boot.ini")), corrected);
  EXPECT_EQ(again.Scan(nullptr), 1);

  // Two lines that name nothing: neither can be told to be the one that
  // lost the installation, so both go and the installation gets its own
  // line; lines in the scsi form and of partition 0 stay.
  testrig::WriteFile(mount.File("boot.ini"),
                     "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
                     "[operating systems]\r\n"
                     "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\r\n"
                     "multi(0)disk(0)rdisk(0)partition(3)\\WINNT=\"Gone\"\r\n"
                     "scsi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"SCSI\"\r\n"
                     "multi(0)disk(0)rdisk(0)partition(0)\\X=\"zero\"\r\n"
                     "C:\\=\"Earlier\"\r\n");
  CBootIniMap third;
  ASSERT_EQ(third.Scan(disk), 0);
  ASSERT_TRUE(third.Correct());
  EXPECT_EQ(testrig::ReadFile(mount.File("boot.ini")),
            "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
            "[operating systems]\r\n"
            "scsi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"SCSI\"\r\n"
            "multi(0)disk(0)rdisk(0)partition(0)\\X=\"zero\"\r\n"
            "C:\\=\"Earlier\"\r\n"
            "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional (on Volume 2)\" "
            "/fastdetect\r\n");
}

TEST(BootIniMap, LoaderVersionsFromFileSizes) {
  const struct {
    std::uint64_t ntldr, ntdetect;
    WinVersionCode version;
  } cases[] = {{149'999, 0, 0x3500}, {150'000, 0, 0x4000}, {200'000, 40'959, 0x5000}, {249'999, 40'960, 0x5100},
               {250'000, 0, 0x5200}, {281'000, 0, 0x6000}};
  for (const auto& c : cases) EXPECT_EQ(LoaderVersionFromSizes(c.ntldr, c.ntdetect), c.version) << c.ntldr;
}

}  // namespace
