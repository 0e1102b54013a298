// The writer of a volume the system has mounted: files made, replaced and
// removed under its mount folder, never through a link out of it, and
// nothing written outside real mode; the recovery leftovers cleaned there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/tests/ModelRig.h"
#include "tests/fixtures/Fixtures.h"
#include "winboot/KvtFiles.h"
#include "winboot/WinVolume.h"

namespace {

struct RealMode {
  RealMode() { EnterRealMode(); }
  ~RealMode() { LeaveRealMode(); }
};

TEST(WritableVolume, AMountedVolumeIsWrittenInsideItsFolderOnly) {
  const std::string image = testrig::SharedImage("winboot-bootini");
  ASSERT_FALSE(image.empty());
  CModelRig rig({image});
  ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
  auto* disk = static_cast<CHardDisk*>(rig.Pc().GetFirstChild());
  CPartitionBase* p = disk->GetNextVolumePartition(nullptr);
  ASSERT_NE(p, nullptr);
  testrig::TempDir mount, outside;
  p->SetMountPath(mount.path().c_str());
  testrig::WriteFile(mount.File("Boot.ini"), "old");
  testrig::WriteFile(outside.File("lilo.conf"), "vandrel_jboot\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), mount.File("etc").c_str()), 0);

  // Planned only: no writer at all.
  EXPECT_EQ(OpenWritableWinVolume(p), nullptr);
  RealMode real;
  std::unique_ptr<IWinVolume> v = OpenWritableWinVolume(p);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->ReplaceFile("/BOOT.INI", "new", 3), zerr::kSuccess);
  EXPECT_EQ(testrig::ReadFile(mount.File("Boot.ini")), "new");
  EXPECT_EQ(v->ReplaceFile("/missing.txt", "x", 1), zerr::kCantOpenFile);
  ASSERT_EQ(v->WriteNewFile("/VdrJBoot", "", 0), zerr::kSuccess);
  EXPECT_TRUE(std::filesystem::exists(mount.File("VdrJBoot")));
  EXPECT_EQ(v->Remove("/VdrJBoot"), zerr::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(mount.File("VdrJBoot")));
  // Through the link nothing is found, made or removed.
  EXPECT_FALSE(v->Find("/etc/lilo.conf", nullptr));
  EXPECT_EQ(v->WriteNewFile("/etc/new.txt", "x", 1), zerr::kCantOpenFile);
  EXPECT_EQ(v->Remove("/etc/lilo.conf"), zerr::kCantOpenFile);
  EXPECT_EQ(v->WriteNewFile("/../escape.txt", "x", 1), zerr::kCantOpenFile);
  v.reset();
  KvtCleanPartition(p);
  EXPECT_EQ(testrig::ReadFile(outside.File("lilo.conf")), "vandrel_jboot\n");
  EXPECT_FALSE(std::filesystem::exists(outside.File("escape.txt")));
  EXPECT_FALSE(std::filesystem::exists(outside.File("new.txt")));
}

TEST(WritableVolume, TheLoaderConfigurationIsOursByItsMarks) {
  EXPECT_TRUE(KvtIsOwnLoaderConfig("vandrel_jboot\nimage=/etc/kvtlin"));
  EXPECT_TRUE(KvtIsOwnLoaderConfig("image=/etc/kvtlin\nlabel=\"###NlenHlen\"\n"));
  EXPECT_TRUE(KvtIsOwnLoaderConfig("label=\"###NdenHden\""));
  EXPECT_FALSE(KvtIsOwnLoaderConfig("label=###NdenHden"));  // without its quotes
  EXPECT_FALSE(KvtIsOwnLoaderConfig(" vandrel_jboot"));
  EXPECT_FALSE(KvtIsOwnLoaderConfig(std::string(1024, '#') + "\"###NdenHden\""));  // past the first 1,024 bytes
}

}  // namespace
