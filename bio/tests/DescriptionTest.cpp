// Disk descriptions, CD/DVD drives and CMOS over fakes.
#include <cstring>

#include "bio/DiskDescription.h"
#include "bio/tests/BioTestEnv.h"
#include "bio/tests/FakeMachine.h"

namespace {

using biotest::BioTest;
using biotest::CFakeMachine;

// Disks that answer the identity requests.
class CAtaDisk : public bio::CMemoryDisk {
 public:
  using CMemoryDisk::CMemoryDisk;
  bool GetAtaIdentity(std::uint8_t* id) override {
    std::memset(id, ' ', 512);
    std::memcpy(id + 20, "WD-123456789012345678", 20);  // 21 characters: cut to the field
    std::memcpy(id + 54, "ZYNK DISK 4000         ", 23);
    return true;
  }
};
class CScsiDisk : public bio::CMemoryDisk {
 public:
  using CMemoryDisk::CMemoryDisk;
  bool ScsiInquiry(std::uint8_t* a) override {
    std::memset(a, ' ', 96);
    std::memcpy(a + 8, "VENDOR  ", 8);
    std::memcpy(a + 16, "ARRAY UNIT   ", 13);
    return true;
  }
};

class CFakeCdrom : public bio::ICdromControl {
 public:
  int Inquiry(const std::string& path, std::uint8_t* a) override {
    if (path == "/dev/hdc") return -1;
    std::memset(a, ' ', 96);
    std::memcpy(a + 8, "LONGVEND", 8);
    std::memcpy(a + 16, "DVD-RW DRIVE    ", 16);
    return 0;
  }
  int Eject(const std::string& path) override {
    ejected.push_back(path);
    return path == "/dev/hdc" ? -1 : 0;
  }
  std::vector<std::string> ejected;
};

class DescriptionTest : public BioTest {
 protected:
  void SetUp() override {
    BioTest::SetUp();
    bio::BioPaths().devRoot = "/dev";
    bio::BioPaths().procRoot = tmp.path();
    auto ata = std::make_shared<CAtaDisk>(200000);
    ata->SetImageLike(false);
    machine.disks["/dev/hda"] = ata;
    auto scsi = std::make_shared<CScsiDisk>(300000);
    scsi->SetImageLike(false);
    machine.disks["/dev/sda"] = scsi;
    machine.AddDisk("/dev/sdb", 100000);
    machine.AddDisk("/dev/dma", 150000);
    machine.cdroms["/dev/hdc"] = 0;
    machine.cdroms["/dev/sr0"] = 1;
    bio::SetDiskSource(&machine);
    bio::SetCdromControl(&cd);
    ASSERT_EQ(InitBlockDevices(0), 0u);
    ASSERT_EQ(GetDiskCount(), 4);
  }
  void TearDown() override {
    bio::SetCdromControl(nullptr);
    bio::SetCmos(nullptr);
    BioTest::TearDown();
  }
  CFakeMachine machine;
  CFakeCdrom cd;
};

TEST_F(DescriptionTest, DisksAreDescribedByWhatAnswers) {
  HddDescription d{};
  ASSERT_EQ(GetHDDDescription(0, &d), 0u);
  EXPECT_STREQ(d.serial, "WD-1234567890123456");
  EXPECT_STREQ(d.model, "ZYNK DISK 4000");
  EXPECT_EQ(d.sizeSectors, 200000u);
  EXPECT_EQ(d.fromScsi, 0u);

  d = {};
  ASSERT_EQ(GetHDDDescription(1, &d), 0u);
  EXPECT_STREQ(d.serial, "");
  EXPECT_STREQ(d.model, "ARRAY UNIT");
  EXPECT_EQ(d.fromScsi, 1u);

  d = {};
  EXPECT_EQ(GetHDDDescription(2, &d), bioerr::kDriveNotReady);
  EXPECT_EQ(d.sizeSectors, 100000u);
  EXPECT_NE(Trace().find("dsc err\n"), std::string::npos);

  d = {};
  ASSERT_EQ(GetHDDDescription(3, &d), 0u);
  EXPECT_STREQ(d.model, "RAID set");

  EXPECT_EQ(GetHDDDescription(4, &d), bioerr::kInvalidDrive);
}

TEST_F(DescriptionTest, CdromDrivesInquiryAndEject) {
  EXPECT_EQ(GetCDROMcount(), 2);
  char mount[256];
  ASSERT_EQ(GetCDROMMountPath(1, mount), 0u);
  EXPECT_STREQ(mount, "/media/cdrom_sr0");

  CdDriveInfo info{};
  ASSERT_EQ(GetCDROMInfo(1, &info), 0u);
  EXPECT_STREQ(info.vendor, "LONGVEN");  // eight characters: the first seven
  EXPECT_STREQ(info.product, "DVD-RW DRIVE");
  EXPECT_EQ(info.kind, 1u);
  EXPECT_EQ(GetCDROMInfo(0, &info), zerr::kCantOpenFile);
  EXPECT_EQ(GetCDROMInfo(2, &info), bioerr::kNoSuchCdrom);

  EXPECT_EQ(EjectCDROM(2), bioerr::kNoSuchCdrom);
  EXPECT_EQ(EjectCDROM(0), bioerr::kCantEject);

  testing::internal::CaptureStdout();
  EXPECT_EQ(EjectMediaByPath("/media/cdrom_sr0/dir/file"), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Ejecting media: SCSI CD/DVD (LONGVEN DVD-RW DRIVE) (/media/cdrom_sr0)... Ok.\n");
  ASSERT_FALSE(cd.ejected.empty());
  EXPECT_EQ(cd.ejected.back(), "/dev/sr0");
  EXPECT_EQ(EjectMediaByPath("/home/user"), 0u);

  // A drive mounted elsewhere is found through the mount table.
  testrig::WriteFile(tmp.File("mounts"), "/dev/sda1 / ext3 rw 0 0\n/dev/sr0 /mnt/cd iso9660 ro 0 0\n");
  unsigned n = 99;
  EXPECT_EQ(GetCDROMNumberByMountPath("/mnt/cd", &n), 0u);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(GetCDROMNumberByMountPath("/mnt/none", &n), bioerr::kNoSuchCdrom);
  EXPECT_EQ(n, static_cast<unsigned>(-1));
}

TEST_F(DescriptionTest, CmosNeverTouchesTheClock) {
  bio::CMemoryCmos mem;
  bio::SetCmos(&mem);
  mem.bytes[8] = 11;  // the clock's month
  EXPECT_EQ(SetCMOS(8, 3), -1);
  EXPECT_EQ(mem.bytes[8], 11);
  EXPECT_EQ(GetCMOS(8), 11);
  EXPECT_EQ(SetCMOS(bio::kCmosRestartProgress, 0x42), 0);
  EXPECT_EQ(GetCMOS(bio::kCmosRestartProgress), 0x42);
  EXPECT_EQ(GetCMOS(128), -1);
  EXPECT_EQ(SetCMOS(-1, 0), -1);

  // The default store is a file in the engine folder; it survives the process.
  hooks.moduleName = tmp.path() + "/";
  bio::SetCmos(nullptr);
  EXPECT_EQ(GetCMOS(bio::kCmosRestartProgress), 0);
  EXPECT_EQ(SetCMOS(bio::kCmosRestartProgress, 7), 0);
  bio::CFileCmos other;
  EXPECT_EQ(other.Path(), tmp.File("cmos.nvram"));
  std::uint8_t v = 0;
  ASSERT_TRUE(other.Read(bio::kCmosRestartProgress, &v));
  EXPECT_EQ(v, 7);
}

}  // namespace
