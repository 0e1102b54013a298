// RAID metadata probes over synthetic sectors, set grouping, and the
// device-mapper glue (activation only where device-mapper exists).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bio/Raid.h"
#include "bio/TestDisks.h"
#include "bio/tests/BioTestEnv.h"

namespace {

using biotest::BioTest;

std::vector<std::uint8_t> LsiSector(std::uint8_t level, std::uint32_t serial, bool front, std::uint8_t fix = 0) {
  std::vector<std::uint8_t> s(512, 0);
  std::memcpy(s.data(), "$_IDE$", 6);
  zbits::PutLE16(s.data() + 16, 16);  // stride 128
  s[18] = level;
  s[21] = 3;
  zbits::PutLE32(s.data() + 32, 1000);
  zbits::PutLE32(s.data() + 38, 64);
  s[44] = 7;
  s[503] = front ? 7 : 9;
  zbits::PutLE32(s.data() + 504, serial);
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
  s[511] = static_cast<std::uint8_t>(-sum + fix);
  return s;
}

std::vector<std::uint8_t> AdaMeta(std::uint8_t level, std::uint32_t size, const char* name, std::uint8_t b0,
                                  char pad = ' ') {
  std::vector<std::uint8_t> m(bio::kAdaMetaSize, 0);
  m[0] = b0;
  m[1] = 20;
  m[2] = 30;
  m[3] = 5;
  zbits::PutBE32(m.data() + 88, size);
  std::memset(m.data() + 112, pad, 16);
  std::memcpy(m.data() + 112, name, std::min<std::size_t>(16, std::strlen(name)));
  m[137] = level;
  m[157] = 64;
  std::memcpy(m.data() + 8448, "DPTM", 4);
  return m;
}

TEST(RaidProbes, Lsiv3Members) {
  bio::CRaidMember m;
  auto s = LsiSector(0, 1234, false);
  ASSERT_TRUE(bio::ProbeLsiv3(s.data(), s.size(), &m));
  EXPECT_EQ(m.setName, "lsiv3_bcde");
  EXPECT_EQ(m.type, bio::RaidType::kRaid0);
  EXPECT_EQ(m.sectors, 1000u);  // level 0: no multiplier
  EXPECT_EQ(m.offset, 64u);
  EXPECT_EQ(m.stride, 128u);
  s = LsiSector(1, 7, true);
  ASSERT_TRUE(bio::ProbeLsiv3(s.data(), s.size(), &m));
  EXPECT_EQ(m.sectors, 3000u);
  EXPECT_EQ(m.type, bio::RaidType::kRaid1);
  EXPECT_TRUE(m.front);
  s = LsiSector(0, 1234, false, 1);  // byte sum 1
  EXPECT_FALSE(bio::ProbeLsiv3(s.data(), s.size(), &m));
  s = LsiSector(0, 1234, false);
  s[1] = '#';
  EXPECT_FALSE(bio::ProbeLsiv3(s.data(), s.size(), &m));
  EXPECT_FALSE(bio::ProbeLsiv3(s.data(), 100, &m));
}

TEST(RaidProbes, AdaMembersAndTheirNames) {
  bio::CRaidMember m;
  auto d = AdaMeta(0, 2097152, "MyArray", 10, '\0');  // a terminated name, right-aligned
  ASSERT_TRUE(bio::ProbeAda(d.data(), d.size(), &m));
  EXPECT_EQ(m.sectors, 1048576u);  // RAID 0 stores twice the size
  EXPECT_EQ(m.setName, "ada_ gf_________MyArray");
  EXPECT_EQ(m.stride, 64u);
  d = AdaMeta(1, 5000, "Set1", 45);  // sum 100, name with trailing blanks
  ASSERT_TRUE(bio::ProbeAda(d.data(), d.size(), &m));
  EXPECT_EQ(m.sectors, 5000u);
  EXPECT_EQ(m.setName, "ada_baaSet1");
  d = AdaMeta(1, 5000, "ABCDEFGHIJKLMNOP", 45);  // a full, unterminated name
  ASSERT_TRUE(bio::ProbeAda(d.data(), d.size(), &m));
  EXPECT_EQ(m.setName, "ada_baaABCDEFGHIJKLMNOP");
  d[8448] = 'X';
  EXPECT_FALSE(bio::ProbeAda(d.data(), d.size(), &m));
}

TEST(RaidProbes, GroupingOrderCheckAndTables) {
  bio::CRaidMember a, b, c, x, y;
  auto s = LsiSector(0, 1, false);
  ASSERT_TRUE(bio::ProbeLsiv3(s.data(), 512, &a));
  s = LsiSector(0, 1, true);
  ASSERT_TRUE(bio::ProbeLsiv3(s.data(), 512, &b));
  s = LsiSector(2, 9, false);  // unsupported level: left out
  ASSERT_TRUE(bio::ProbeLsiv3(s.data(), 512, &c));
  auto d = AdaMeta(1, 4000, "M", 1);
  ASSERT_TRUE(bio::ProbeAda(d.data(), d.size(), &x));
  a.device = "/dev/sda";
  b.device = "/dev/sdb";
  x.device = "/dev/sdc";
  const auto sets = bio::GroupRaidMembers({a, c, x, b});
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].name, "lsiv3_b");
  ASSERT_EQ(sets[0].members.size(), 2u);
  EXPECT_EQ(sets[0].members[0].device, "/dev/sdb");  // its ordering bytes agree
  EXPECT_TRUE(bio::CheckRaidSet(sets[0]));
  EXPECT_EQ(bio::RaidSetTable(sets[0]), "0 1792 striped 2 128 /dev/sdb 64 /dev/sda 64");
  EXPECT_FALSE(bio::CheckRaidSet(sets[1]));  // one member of two
  EXPECT_EQ(bio::RaidSetTable(sets[1]), "");
  y = x;
  y.device = "/dev/sdd";
  const auto mirror = bio::GroupRaidMembers({x, y});
  EXPECT_EQ(bio::RaidSetTable(mirror[0]), "0 4000 mirror core 2 1024 nosync 2 /dev/sdc 0 /dev/sdd 0");
}

TEST_F(BioTest, ControllerCheckReadsTheBoundDriver) {
  const std::string sys = tmp.path() + "/sys";
  bio::BioPaths().sysRoot = sys;
  auto makeDisk = [&](const std::string& disk, const std::string& pci, const std::string& driver) {
    const std::string dev = sys + "/devices/pci0000:00/" + pci;
    testrig::WriteFile(dev + "/vendor", "0x1095\n");
    testrig::WriteFile(dev + "/device", "0x3114\n");
    testrig::WriteFile(dev + "/class", "0x010400\n");
    testrig::WriteFile(dev + "/host0/target0:0:0/0:0:0:0/model", "x");
    testrig::WriteFile(sys + "/bus/pci/drivers/" + driver + "/bind", "");
    ASSERT_EQ(symlink((sys + "/bus/pci/drivers/" + driver).c_str(), (dev + "/driver").c_str()), 0);
    ASSERT_EQ(mkdir((sys + "/block").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir((sys + "/block/" + disk).c_str(), 0755), 0);
    ASSERT_EQ(symlink((dev + "/host0/target0:0:0/0:0:0:0").c_str(), (sys + "/block/" + disk + "/device").c_str()), 0);
  };
  makeDisk("sda", "0000:00:1f.2", "sata_sil");
  makeDisk("sdb", "0000:00:1f.5", "ahci");
  EXPECT_TRUE(bio::ControllerIsSataSil("/dev/sda"));
  EXPECT_FALSE(bio::ControllerIsSataSil("/dev/sdb"));
  EXPECT_TRUE(bio::ControllerIsSataSil("/dev/sdz"));  // no controller to ask
  EXPECT_NE(Trace().find("Found sata_sil\n"), std::string::npos);
}

TEST_F(BioTest, MapperGlueWithoutDeviceMapper) {
  bio::BioPaths().devRoot = tmp.path() + "/dev";
  testrig::WriteFile(tmp.path() + "/dev/sdq", "");
  EXPECT_EQ(IsRaidMember((tmp.path() + "/dev/none").c_str()), -1);
  EXPECT_EQ(IsRaidMember((tmp.path() + "/dev/sdq").c_str()), -2);
  ASSERT_EQ(symlink("sdq", (tmp.path() + "/dev/dma1").c_str()), 0);
  EXPECT_EQ(RemoveMapperLink((tmp.path() + "/dev/sdq").c_str()), -1);
  EXPECT_EQ(RemoveMapperLink((tmp.path() + "/dev/dma1").c_str()), -2);
  ASSERT_EQ(mkdir((tmp.path() + "/dev/mapper").c_str(), 0755), 0);
  EXPECT_EQ(RemoveMapperLink((tmp.path() + "/dev/dma1").c_str()), -3);
  EXPECT_EQ(IsRaidMember((tmp.path() + "/dev/sdq").c_str()), 0);
  EXPECT_EQ(RemoveLinuxRaid(), 0);
  EXPECT_EQ(Trace(), "RemoveLinuxRaid\n");
}

TEST_F(BioTest, OwnFormatsAreProbedOverTheDiskTable) {
  // Two members of an lsiv3 RAID 0 set on test disks: found, grouped and
  // offered to device-mapper (which refuses here without a control node).
  const std::uint64_t sectors = 4096;
  bio::CTestDiskSource source;
  for (const char* name : {"mem:a", "mem:b"}) {
    auto d = std::make_shared<bio::CMemoryDisk>(sectors);
    d->SetImageLike(false);
    const auto s = LsiSector(0, 42, std::strcmp(name, "mem:b") == 0);
    d->Poke((sectors - 1) * 512, s.data(), s.size());
    source.Add(name, d);
  }
  bio::SetDiskSource(&source);
  bio::BioPaths().devRoot = tmp.path() + "/dev";
  ASSERT_EQ(InitBlockDevices(127), 0u);
  EXPECT_EQ(MakeLinuxRaid(), 0);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("MakeLinuxRaid\n"), std::string::npos);
  EXPECT_NE(trace.find("set lsiv3_ec 0 1792 striped 2 128 mem:b 64 mem:a 64 members are not block devices\n"),
            std::string::npos)
      << trace;
}

TEST_F(BioTest, SetsAreActivatedWhereDeviceMapperExists) {
  struct stat st {};
  // The control node alone is not enough: the kernel must have the driver.
  if (stat("/dev/mapper/control", &st) != 0 || testrig::ReadFile("/proc/misc").find("device-mapper") == std::string::npos)
    GTEST_SKIP() << "no device-mapper on this machine (/dev/mapper/control): RAID activation is not tested";
  std::vector<std::unique_ptr<testrig::LoopDevice>> loops;
  std::string images;
  for (int i = 0; i < 2; ++i) {
    const std::string img = tmp.File("m" + std::to_string(i) + ".img");
    testrig::MakeImage(img, 4 * testrig::kMiB);
    const auto s = LsiSector(1, 77, i == 0);
    testrig::WriteRange(img, 4 * testrig::kMiB - 512, std::string(s.begin(), s.end()));
    loops.push_back(std::make_unique<testrig::LoopDevice>(img));
    ASSERT_TRUE(loops.back()->ok()) << loops.back()->error();
    images += (i ? ":" : "") + loops.back()->device();
  }
  setenv("ZDISK_IMAGES", images.c_str(), 1);
  ASSERT_EQ(InitBlockDevices(127), 0u);
  MakeLinuxRaid();
  const bool made = stat("/dev/mapper/lsiv3_hh", &st) == 0;
  testrig::RunTool({"dmsetup", "remove", "lsiv3_hh"});
  unsetenv("ZDISK_IMAGES");
  EXPECT_TRUE(made) << Trace();
}

}  // namespace

namespace {

TEST_F(BioTest, PartitionsOfASetFromItsTable) {
  ZREQUIRE_TOOL("sfdisk");
  const std::string img = tmp.File("set.img");
  testrig::MakeImage(img, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(img, "label: dos\n,10MiB,83\n,10MiB,5\n,10MiB,7\n"));
  const std::string mbr = testrig::ReadRange(img, 0, 512);
  const auto parts = testrig::ListPartitions(img);
  const auto maps = bio::RaidPartitionMappings(reinterpret_cast<const std::uint8_t*>(mbr.data()), mbr.size(),
                                               "lsiv3_b", 64 * 2048);
  ASSERT_EQ(maps.size(), 2u);  // the extended container is not mapped
  EXPECT_EQ(maps[0].first, "lsiv3_b1");
  EXPECT_EQ(maps[0].second, "0 " + std::to_string(parts[0].sectors) + " linear /dev/mapper/lsiv3_b " +
                                std::to_string(parts[0].start));
  EXPECT_EQ(maps[1].first, "lsiv3_b3");
  // A set smaller than its table: the entries past its end are left out.
  EXPECT_EQ(bio::RaidPartitionMappings(reinterpret_cast<const std::uint8_t*>(mbr.data()), mbr.size(), "s", 15 * 2048)
                .size(),
            1u);
  std::string blank(512, '\0');
  EXPECT_TRUE(bio::RaidPartitionMappings(reinterpret_cast<const std::uint8_t*>(blank.data()), 512, "s", 1000).empty());
}

}  // namespace
