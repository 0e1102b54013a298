// The installation probe on a disk of FAT32, NTFS and FAT16 volumes made by
// the real tools, read through our own volume readers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"
#include "winboot/BcdStore.h"
#include "winboot/BootIniFile.h"
#include "winboot/WinInstall.h"
#include "winboot/WinVersion.h"
#include "winboot/WinReferences.h"
#include "winboot/WinVolume.h"
#include "winboot/tests/WinTestFiles.h"
#include "winboot/tests/WinLayout.h"

namespace {

class WinInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string image = testrig::SharedImage("winboot-installs");
    ASSERT_FALSE(image.empty());
    m_rig = std::make_unique<CModelRig>(std::vector<std::string>{image});
    ASSERT_EQ(m_rig->Pc().LoadFromLibrary(m_rig->Library()), zerr::kSuccess);
    m_disk = static_cast<CHardDisk*>(m_rig->Pc().GetFirstChild());
    ASSERT_NE(m_disk, nullptr);
    for (CPartitionBase* p = m_disk->GetNextVolumePartition(nullptr); p; p = m_disk->GetNextVolumePartition(p))
      m_volumes.push_back(p);
    ASSERT_EQ(m_volumes.size(), 4u);
  }

  std::unique_ptr<CModelRig> m_rig;
  CHardDisk* m_disk = nullptr;
  // In on-disk order: p1 FAT32, p2 NTFS, p5 FAT16 (logical), p4 FAT16.
  std::vector<CPartitionBase*> m_volumes;
};

struct Expected {
  std::size_t volume;
  const char* folder;  // null: a record of boot files only
  std::uint32_t primary, bootIni, bcd, bootmgr, bits, server;
};

TEST_F(WinInstallTest, ScanFindsEachWindowsFolderAndBootFiles) {
  const std::string cyrillic = wintest::kCyrillicFolder;
  const Expected expected[] = {
      {0, "WINDOWS", 1, 1, 0, 0, 0x400, 0},
      {1, "Windows", 1, 0, 1, 1, 0x8000, 1},
      // Kept whole: a name narrowed to one byte per character names no folder.
      {1, cyrillic.c_str(), 1, 0, 1, 1, 0x200, 0},
      // MININT hides the BCD store; a folder named MININT is no installation.
      {2, nullptr, 0, 1, 0, 0, 0, 0},
  };
  CWinInstallList list;
  ASSERT_EQ(list.ScanAll(&m_rig->Pc(), true, true), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const WinInstallInfo& r = list.Records()[i];
    const Expected& e = expected[i];
    CPartitionBase* p = m_volumes[e.volume];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.diskIndex, 0u);
    EXPECT_EQ(r.partitionNumber, p->GetPartitionNumber());
    EXPECT_EQ(r.primary, e.primary);
    EXPECT_EQ(r.hasBootIni, e.bootIni);
    EXPECT_EQ(r.hasBcd, e.bcd);
    EXPECT_EQ(r.hasBootmgr, e.bootmgr);
    EXPECT_EQ(r.hasWindowsFolder, e.folder ? 1u : 0u);
    EXPECT_STREQ(r.folder, e.folder ? e.folder : "");
    EXPECT_EQ(r.versionBits, e.bits);
    EXPECT_EQ(r.server, e.server);
    ObjectInfo info{};
    ASSERT_EQ(p->GetInfo(&info), zerr::kSuccess);
    EXPECT_EQ(std::memcmp(&r.partition, &info, sizeof info), 0);
  }
  EXPECT_EQ(m_volumes[2]->GetPartitionNumber(), 0u);
  EXPECT_EQ(m_volumes[3]->GetPartitionNumber(), 3u);

  EXPECT_TRUE(FindBcdOnPartition(list, m_volumes[1]));
  EXPECT_FALSE(FindBcdOnPartition(list, m_volumes[0]));
  EXPECT_FALSE(FindBcdOnPartition(list, m_volumes[2]));
  std::uint32_t bits = 0;
  EXPECT_TRUE(FindWindowsOnPartition(list, m_volumes[1], &bits));
  EXPECT_EQ(bits, 0x8000u);
  EXPECT_FALSE(FindWindowsOnPartition(list, m_volumes[2], &bits));
  EXPECT_FALSE(FindWindowsOnPartition(list, m_volumes[3], nullptr));
  EXPECT_FALSE(FindWindowsOnPartition(list, nullptr, nullptr));

  // The disk's own scan gives the same records; without the flags there are
  // no version bits and no server mark.
  CWinInstallList plain;
  ASSERT_EQ(plain.ScanDisk(m_disk, false, false), std::size(expected));
  for (const WinInstallInfo& r : plain.Records()) {
    EXPECT_EQ(r.versionBits, 0u);
    EXPECT_EQ(r.server, 0u);
  }
  EXPECT_STREQ(plain.Records()[2].folder, cyrillic.c_str());
  EXPECT_EQ(plain.ScanPartition(nullptr, true, true), 0u);
  EXPECT_EQ(plain.GetCount(), 0u);
  // BOOTMGR alone is no record.
  EXPECT_EQ(plain.ScanPartition(m_volumes[3], true, true), 0u);
}

TEST_F(WinInstallTest, VersionFlagsAndServerMarkOfVolumes) {
  // WIN98 has no SYSTEM hive, so it is no installation record, but its
  // USER.EXE still counts for the volume's bits.
  EXPECT_EQ(GetWindowsVersionFlags(m_volumes[0], nullptr), 0x400u | 0x2u);
  EXPECT_EQ(GetWindowsVersionFlags(m_volumes[0], "win98"), 0x2u);
  EXPECT_EQ(GetWindowsVersionFlags(m_volumes[1], ""), 0x8000u | 0x200u);
  EXPECT_EQ(GetWindowsVersionFlags(m_volumes[3], nullptr), 0u);
  EXPECT_EQ(GetWindowsVersionFlags(static_cast<CPartitionBase*>(nullptr), nullptr), 0u);
  EXPECT_TRUE(IsServerInstallation(m_volumes[1], "Windows"));
  EXPECT_FALSE(IsServerInstallation(m_volumes[0], "WINDOWS"));
  EXPECT_FALSE(IsServerInstallation(m_volumes[0], "WIN98"));
  EXPECT_FALSE(IsServerInstallation(m_volumes[2], "Windows"));
}

TEST_F(WinInstallTest, BootIniIsReadFromTheVolume) {
  BootIniFile f;
  ASSERT_EQ(f.Open(m_volumes[0]), 0);
  EXPECT_EQ(f.GetValue("boot loader", "timeout", 16, ""), "30");
  // Our readers do not write: saving to a volume that is not mounted is not supported.
  ASSERT_EQ(f.SetKeyValue("boot loader", "timeout", "5", nullptr), 0);
  EXPECT_EQ(f.Save(), zerr::kInvalidOpcode);
  EXPECT_EQ(f.Open(m_volumes[1]), 1);
  EXPECT_EQ(f.Open(nullptr), 1);
}

TEST_F(WinInstallTest, LoadersOfVanishedPartitionsArePurged) {
  const std::uint32_t signature = ReadDiskSignature(m_disk);
  auto device = [](std::uint32_t sig, std::uint64_t offset, std::uint32_t type = 6) {
    BcdDeviceElement e = BcdMbrDevice(sig, offset);
    e.deviceType = type;
    return wintest::Hex(&e, sizeof e);
  };
  const std::uint64_t p1 = std::uint64_t{m_volumes[0]->GetFirstSector()} * 512;
  const char kManager[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  const char kHere[] = "{aaaaaaaa-0000-0000-0000-000000000001}";
  const char kGone[] = "{bbbbbbbb-0000-0000-0000-000000000002}";
  const char kOtherDisk[] = "{cccccccc-0000-0000-0000-000000000003}";
  const char kRamdisk[] = "{dddddddd-0000-0000-0000-000000000004}";
  wintest::CBcdReg reg;
  reg.Object(kManager, 0x10100002, device(signature, p1), false);
  reg.DisplayOrder(kManager, {kHere, kGone, kOtherDisk});
  reg.Object(kHere, 0x10200003, device(signature, p1), true);
  reg.Object(kGone, 0x10200003, device(signature, 999 * 512), true);
  reg.Object(kOtherDisk, 0x10200003, device(signature ^ 1, p1), true);
  // Not a partition device: never taken for one that is gone.
  reg.Object(kRamdisk, 0x10200003, device(signature, 999 * 512, 5), false);
  testrig::TempDir dir;
  const std::string store = dir.File("BCD");
  ASSERT_TRUE(reg.Write(store));

  ASSERT_TRUE(PurgeVanishedBcdEntries(store, &m_rig->Pc()));
  const std::string out = wintest::ExportHive(store);
  EXPECT_EQ(out.find(kGone), std::string::npos);
  EXPECT_EQ(out.find(kOtherDisk), std::string::npos);
  EXPECT_NE(out.find(std::string("[\\Objects\\") + kRamdisk + "]"), std::string::npos);
  EXPECT_NE(out.find(std::string("[\\Objects\\") + kManager + "\\Elements\\24000001]\n\"Element\"=hex(7):" +
                     wintest::NamesHex({kHere})),
            std::string::npos)
      << out;
  const std::string before = testrig::Sha256(store);
  EXPECT_FALSE(PurgeVanishedBcdEntries(store, &m_rig->Pc()));
  EXPECT_EQ(testrig::Sha256(store), before);
}

}  // namespace
