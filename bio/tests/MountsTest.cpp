// Mount tables, device names, drive links and the kernel's partition view.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bio/Mounts.h"
#include "bio/TestDisks.h"
#include "bio/tests/BioTestEnv.h"

namespace {

using biotest::BioTest;

// Installed through SetSleepFunc by the fixtures below, so that waits made through that hook
// return at once.
void NoSleep(unsigned) {}

// Six input lines give four rows: the two-word line and the empty one are dropped without an
// error, so the cifs line becomes rows[3]. Octal escapes are undone in names, \040 to a space,
// \011 to a tab and \134 to a backslash.
TEST(MountTable, ParsesEscapedNamesAndFlags) {
  const std::string text =
      "/dev/sda1 / ext3 rw,relatime 0 0\n"
      "/dev/sdb1 /mnt/my\\040disk ext3 rw,noatime,nosuid 0 0\n"
      "/dev/sdc1 /media/a\\011b\\134c vfat ro,nodev,noexec,sync,mand 0 0\n"
      "short line\n"
      "\n"
      "//server/share /net cifs rw 0 0\n";
  const auto rows = bio::ParseMountTable(text);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].dir, "/mnt/my disk");
  // The high half is the mount(2) magic, which is present even when no option sets a flag. nosuid
  // adds 2 and noatime 1024, giving 0xC0ED0402.
  EXPECT_EQ(rows[1].flags, 0xC0ED0000u | 2u | 1024u);
  EXPECT_EQ(rows[2].dir, "/media/a\tb\\c");
  EXPECT_EQ(rows[2].type, "vfat");
  EXPECT_EQ(rows[2].flags, 0xC0ED0000u | 1u | 4u | 8u | 16u | 64u);
  EXPECT_EQ(rows[0].flags, 0xC0ED0000u);  // "relatime" is not "noatime"
  EXPECT_EQ(rows[3].device, "//server/share");

  // The heading line of the swap table is not a swap area and has to be skipped. Names here use
  // the same octal escapes as the mount table.
  const auto swaps = bio::ParseSwaps(
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n/dev/sda2 partition 1048572 0 -2\n/swap\\040file file 10 0 -3\n");
  ASSERT_EQ(swaps.size(), 2u);
  EXPECT_EQ(swaps[0], "/dev/sda2");
  EXPECT_EQ(swaps[1], "/swap file");
}

// The unit in the classic name comes from the major and minor numbers, not from the devfs path:
// disc0 with minor 16 is still c0d1. SCSI disks take 16 minors each, so 8,21 is 16 + 5, sdb5.
// Major 65 continues with the 17th disk, so 65,160 is disk 16 + 10 = 26 counted from zero, which
// is sdaa. Names outside the known devfs forms give an empty string.
TEST(DeviceNames, ClassicNamesOfDevfsNames) {
  const struct {
    const char* devfs;
    unsigned major, minor;
    const char* classic;
  } cases[] = {
      {"ide/host0/bus0/target0/lun0/disc", 3, 0, "hda"},
      {"ide/host0/bus0/target1/lun0/part2", 3, 66, "hdb2"},
      {"ide/host1/bus0/target0/lun0/cd", 22, 0, "hdc"},
      {"scsi/host0/bus0/target0/lun0/disc", 8, 0, "sda"},
      {"scsi/host0/bus0/target1/lun0/part5", 8, 21, "sdb5"},
      {"scsi/host0/bus0/target0/lun0/disc", 65, 160, "sdaa"},
      {"scsi/host0/bus0/target0/lun0/cd", 11, 1, "scd1"},
      {"scsi/host0/bus0/target0/lun0/generic", 21, 3, "sg3"},
      {"scsi/host0/bus0/target0/lun0/mtn", 9, 128, "nst0"},
      {"scsi/host0/bus0/target0/lun0/mta", 9, 32, "st0a"},
      {"cciss/disc0/disc", 104, 16, "cciss/c0d1"},
      {"cciss/disc0/part3", 104, 19, "cciss/c0d1p3"},
      {"rd/disc0/disc", 48, 8, "rd/c0d1"},
      {"loop/3", 7, 3, "loop3"},
      {"md/0", 9, 0, "md0"},
      {"vc/1", 4, 1, "tty1"},
      {"vcc/0", 7, 0, "vcs"},
      {"pty/m17", 2, 17, "ptyq1"},
      {"tts/0", 4, 64, "ttyS0"},
      {"usb/tts/0", 188, 0, "ttyUSB0"},
      {"sound/dsp", 14, 3, ""},
      {"sda1", 8, 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bio::ClassicDevfsName(c.devfs, c.major, c.minor), c.classic) << c.devfs;
}

// The alias needs two hops, alias to disk-part1 to ../dev/sdx1, and each relative target counts
// from the folder of its own link. The working directory is compared before and after because it
// belongs to the whole process, and a resolver that used chdir would disturb every other relative
// path.
TEST_F(BioTest, SameDeviceFollowsLinksWithoutChangingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string d = tmp.path();
  testrig::WriteFile(d + "/dev/sdx1", "");
  ASSERT_EQ(mkdir((d + "/by-id").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../dev/sdx1", (d + "/by-id/disk-part1").c_str()), 0);
  ASSERT_EQ(symlink("disk-part1", (d + "/by-id/alias").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", (d + "/loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (d + "/loop-b").c_str()), 0);
  EXPECT_TRUE(bio::IsSameDevice(d + "/by-id/alias", d + "/dev/sdx1"));
  EXPECT_TRUE(bio::IsSameDevice(d + "/dev/sdx1", d + "/by-id/disk-part1"));
  EXPECT_FALSE(bio::IsSameDevice(d + "/loop-a", d + "/dev/sdx1"));  // a cycle ends
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(cwd, after);
}

// Gives the engine one in-memory disk, /dev/sdq, and moves the proc files and the drive links into
// the temporary folder, so these tests never depend on the machine's own mounts. The disk is
// number 0, and its partition N is addressed as 256 + N: 257 is /dev/sdq1.
class MountFixtureTest : public BioTest {
 protected:
  void SetUp() override {
    BioTest::SetUp();
    bio::SetSleepFunc(NoSleep);
    bio::BioPaths().procRoot = tmp.path() + "/proc";
    bio::BioPaths().driveLinkRoot = tmp.path() + "/MyComputer";
    disk = std::make_shared<bio::CMemoryDisk>(100000);
    disk->SetImageLike(false);
    source.Add("/dev/sdq", disk);
    bio::SetDiskSource(&source);
    // Comes last, because the scan has to find the fake source and the redirected folders already
    // in place.
    ASSERT_EQ(InitBlockDevices(0), 0u);
  }
  void TearDown() override {
    // The sleep hook is global and would otherwise stay set for tests of other fixtures.
    bio::SetSleepFunc(nullptr);
    BioTest::TearDown();
  }
  // Replaces the whole fake mount table, so an empty text means that nothing is mounted.
  void Mounts(const std::string& text) { testrig::WriteFile(tmp.path() + "/proc/mounts", text); }
  std::shared_ptr<bio::CMemoryDisk> disk;
  bio::CTestDiskSource source;
};

// One lookup covers both tables: a mounted partition reports its folder, type and flags, an active
// swap area an empty folder, the type "swp" and no flags at all, not even the magic. A partition
// in neither table is not found.
TEST_F(MountFixtureTest, FindsMountsSwapsAndMountPoints) {
  Mounts("/dev/sdq1 /mnt/q\\040one ext3 rw,nosuid 0 0\n");
  testrig::WriteFile(tmp.path() + "/proc/swaps", "Filename Type Size Used Priority\n/dev/sdq2 partition 100 0 -2\n");
  std::string dir, type;
  std::uint32_t flags = 0;
  ASSERT_TRUE(bio::FindDeviceMount("/dev/sdq1", &dir, &type, &flags));
  EXPECT_EQ(dir, "/mnt/q one");
  EXPECT_EQ(type, "ext3");
  EXPECT_EQ(flags, 0xC0ED0002u);
  ASSERT_TRUE(bio::FindDeviceMount("/dev/sdq2", &dir, &type, &flags));
  EXPECT_EQ(dir, "");
  EXPECT_EQ(type, "swp");
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(bio::FindDeviceMount("/dev/sdq3", &dir, &type, &flags));
  // Eight bytes hold seven characters and the closing zero, so "/mnt/q one" loses its last three
  // and ends in the space.
  char out[8];
  GetPartitionMountPoint(256 + 1, out, sizeof out);
  EXPECT_STREQ(out, "/mnt/q ");  // cut to the buffer
  GetPartitionMountPoint(256 + 3, out, sizeof out);
  // For a partition that is not mounted the buffer is emptied, so the text of the previous call
  // does not show through.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(UnmountPartition(256 + 3), 1);  // not mounted: nothing to do, nothing remembered
  EXPECT_EQ(RemountPartition(256 + 3), zerr::kBadObjectType);
  // Number 0 answers 0, unlike the unmounted partition above, which counts as success with 1.
  EXPECT_EQ(UnmountPartition(0), 0);
}

// Walks a drive link through its life: C: and D: are taken, so the new one becomes E:, the letter
// is found again through the mount table, and removing the link takes it away.
TEST_F(MountFixtureTest, DriveLinksTakeTheFirstFreeLetter) {
  const std::string root = bio::BioPaths().driveLinkRoot;
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(symlink("/mnt/c", (root + "/C:").c_str()), 0);
  ASSERT_EQ(symlink("/mnt/d", (root + "/D:").c_str()), 0);
  AddPartLink("/mnt/q");
  // readlink does not write a closing zero. The zeroed array and the size reduced by one make sure
  // there is one.
  char target[256] = {};
  ASSERT_GT(readlink((root + "/E:").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/mnt/q");
  Mounts("/dev/sdq1 /mnt/q ext3 rw 0 0\n/dev/sdq5 /mnt/r ext2 rw 0 0\n/dev/sr0 /mnt/cd iso9660 ro 0 0\n");
  // Letters count from A as 1, so 'E' - 64 is 69 - 64 = 5. The value 256 lies outside that range
  // and means that the partition has no letter.
  EXPECT_EQ(GetPartitionDriveLetter(256 + 1), 'E' - 64);
  EXPECT_EQ(GetPartitionDriveLetter(256 + 5), 256);
  CheckLinks();  // gives /mnt/r a letter, not the CD
  ASSERT_GT(readlink((root + "/F:").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(GetPartitionDriveLetter(256 + 5), 'F' - 64);
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and also fail for a link whose folder
  // does not exist, which would prove nothing here.
  EXPECT_NE(lstat((root + "/G:").c_str(), &st), 0);
  // The link is found by the folder it points to, not by its letter. The partition stays in the
  // mount table, yet the letter lookup below goes back to 256.
  RmPartLink("/mnt/q");
  EXPECT_NE(lstat((root + "/E:").c_str(), &st), 0);
  EXPECT_EQ(GetPartitionDriveLetter(256 + 1), 256);
}

// Refused are the root, system folders and what lies below them, /tmp itself, a missing folder, a
// plain file and a symbolic link, even though the link leads to a real folder. The refusal has to
// come before mount(2), since a mount over such a place would hide what is there.
TEST_F(MountFixtureTest, MountPointsAreCheckedBeforeAnythingIsMounted) {
  testrig::WriteFile(tmp.File("file"), "");
  ASSERT_EQ(symlink("/etc", tmp.File("link").c_str()), 0);
  for (const std::string& dir : {std::string("/"), std::string("/etc"), std::string("/usr/lib"), std::string("/proc/1"),
                                 tmp.File("missing"), tmp.File("file"), tmp.File("link"), std::string("/tmp")}) {
    EXPECT_EQ(MountLinuxPartition(256 + 1, 5, dir.c_str(), 0, ""), zerr::kBadParameter) << dir;
  }
  EXPECT_EQ(MountLinuxPartition(256 + 1, 5, "", 0, "ro"), 0u);  // no folder: nothing to do
  // The trace line is written even though nothing gets mounted. It also shows that file system
  // number 5 stands for ext2.
  EXPECT_NE(Trace().find("MountLinuxPartition dev=/dev/sdq1 type=ext2 path= flg=ro\n"), std::string::npos);
}

// The fake kernel list offers ext3, ext2 and vfat, while its "nodev" rows are file systems without
// a block device. Number 5, ext2, is found there and answers 1.
TEST_F(MountFixtureTest, FileSystemsKnownToTheKernel) {
  testrig::WriteFile(tmp.path() + "/proc/filesystems", "nodev\tsysfs\nnodev\tproc\n\text3\n\text2\n\tvfat\n");
  EXPECT_EQ(IsFSMountable(5), 1);
  EXPECT_EQ(IsFSMountable(8), 1);
  EXPECT_EQ(IsFSMountable(0), 1);
  EXPECT_EQ(IsFSMountable(4), 0);
  EXPECT_EQ(IsFSMountable(15), 0);
  EXPECT_EQ(IsFSMountable(24), 0);
  // The trace holds the name that a number was turned into. iso9660 is not in the list above, so
  // it cannot be mounted.
  EXPECT_NE(Trace().find("IsFSMountable iso9660\n"), std::string::npos);
}

// Covers a missing script, which counts as success, a working one that gets a single argument, and
// a path with shell characters in it.
TEST_F(MountFixtureTest, HalScriptRunsWithoutAShellAndMayBeMissing) {
  bio::BioPaths().halScript = tmp.File("missing-script");
  EXPECT_EQ(StopHalDaemon(), 0);
  const std::string script = tmp.File("hal");
  const std::string log = tmp.File("hal.log");
  // The script appends each argument on a line of its own, so the log shows both the order of the
  // calls and where one argument ends.
  testrig::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log + "'\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  bio::BioPaths().halScript = script;
  Mounts("");
  EXPECT_EQ(StopHalDaemon(), 0);
  EXPECT_EQ(StartHalDaemon(), 0);
  EXPECT_EQ(testrig::ReadFile(log), "stop\nstart\n");
  // A shell would split this path at the semicolon and create the file "pwned". Run directly, the
  // whole text is one file name that does not exist, so nothing happens.
  bio::BioPaths().halScript = tmp.File("hal; touch " + tmp.File("pwned"));
  StopHalDaemon();
  struct stat st {};
  EXPECT_NE(stat(tmp.File("pwned").c_str(), &st), 0);
}

// A fake program that writes its arguments, one a line, to `log` and exits
// with the number in `status` (0 when that file is missing).
void FakeProgram(const std::string& path, const std::string& log, const std::string& status) {
  // The status file is read at every run, so a test can change the outcome later without writing
  // the program again. The log is appended to, so two runs leave two copies of the arguments.
  testrig::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log + "'\nexit $(cat '" + status +
                               "' 2>/dev/null || echo 0)\n");
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Goes through the steps of a mount back one by one: options split into kernel flags and file
// system data, options filtered for a FUSE program, the program chosen for a type, and the command
// line built from what the program folder holds.
TEST_F(BioTest, MountBackArgumentsFromTheMountTable) {
  std::string data;
  EXPECT_EQ(bio::KernelMountFlags("rw,relatime", &data), 0xC0ED0000u | MS_RELATIME);
  EXPECT_EQ(data, "");
  // Generic options become flags and the rest is passed on as data in its old order. "seclabel"
  // goes to neither side, as the kernel only shows it and it is not a request.
  const std::string fat = "ro,nosuid,nodev,noexec,noatime,seclabel,uid=1000,fmask=0022,errors=remount-ro";
  EXPECT_EQ(bio::KernelMountFlags(fat, &data), 0xC0ED0000u | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME);
  EXPECT_EQ(data, "uid=1000,fmask=0022,errors=remount-ro");
  EXPECT_EQ(bio::FuseHelperOptions("ro,relatime,user_id=0,group_id=0,default_permissions,allow_other,blksize=4096"),
            "ro,relatime,default_permissions,allow_other");
  // The kernel adds entries such as fd, rootmode and max_read for a running FUSE mount. They
  // describe the old session and mean nothing to a new one, so only "rw" is left.
  EXPECT_EQ(bio::FuseHelperOptions("rw,max_read=131072,rootmode=40000,fd=3"), "rw");

  const std::string ntfs = tmp.File("ntfs"), exfat = tmp.File("exfat"), blank = tmp.File("blank");
  // A boot sector names its file system in eight bytes from offset 3, after the jump instruction,
  // and the names are padded with spaces.
  testrig::WriteFile(ntfs, std::string("\xEB\x52\x90NTFS    ") + std::string(500, '\0'));
  // The literal is split because E is a hex digit: written in one piece, \x90 would swallow it and
  // no longer be a single byte.
  testrig::WriteFile(exfat, std::string("\xEB\x76\x90" "EXFAT   ") + std::string(500, '\0'));
  testrig::WriteFile(blank, std::string(512, '\0'));
  // A subtype after the dot names the program directly. A bare "fuseblk" names none, so the boot
  // sector of the device decides, and a blank or missing device gives an empty name. Subtypes with
  // a slash, a space or a leading dash are refused, since the name ends up in a command. A kernel
  // type gives no helper, even on a device with an NTFS boot sector.
  const struct {
    const char* type;
    std::string device;
    const char* helper;
  } helpers[] = {
      {"fuseblk.ntfs-3g", blank, "ntfs-3g"}, {"fuse.sshfs", blank, "sshfs"},   {"fuseblk", ntfs, "ntfs-3g"},
      {"fuseblk", exfat, "exfat-fuse"},      {"fuseblk", blank, ""},           {"fuseblk", tmp.File("none"), ""},
      {"fuseblk.../bin/sh", blank, ""},      {"fuseblk.-oexec", blank, ""},    {"fuse.a b", blank, ""},
      {"ntfs", ntfs, ""},                    {"ext4", blank, ""},
  };
  for (const auto& h : helpers) EXPECT_EQ(bio::FuseHelperOf(h.type, h.device), h.helper) << h.type;
  EXPECT_TRUE(bio::IsFuseType("fuseblk"));
  EXPECT_TRUE(bio::IsFuseType("fuse.sshfs"));
  // Sharing the first letters is not enough: a FUSE type is the bare word or the word followed by
  // a dot.
  EXPECT_FALSE(bio::IsFuseType("fuseext"));
  EXPECT_FALSE(bio::IsFuseType("ext4"));

  // Without mount(8) the FUSE program is run itself, in the helper form.
  const std::string bin = tmp.File("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // Only this folder is searched, so the programs created and removed below decide each answer.
  // The checks depend on their order, as every FakeProgram call changes what can be found.
  bio::BioPaths().programFolders = {bin};
  bio::MountBack m{"/dev/sdq1", "/mnt/x", "fuseblk", "rw,relatime,user_id=0,allow_other", "ntfs-3g"};
  bio::MountBack unknown = m;
  unknown.fuseHelper.clear();
  EXPECT_TRUE(bio::FuseMountCommand(m).empty());  // nothing to run
  FakeProgram(bin + "/ntfs-3g", tmp.File("log"), tmp.File("status"));
  // In this form the device and folder come before "-o", while mount(8) below gets its options
  // first. user_id is filtered out on the way.
  EXPECT_EQ(bio::FuseMountCommand(m),
            (std::vector<std::string>{bin + "/ntfs-3g", "/dev/sdq1", "/mnt/x", "-o", "rw,relatime,allow_other"}));
  EXPECT_TRUE(bio::FuseMountCommand(unknown).empty());  // no mount(8) to find the type
  FakeProgram(bin + "/mount", tmp.File("log"), tmp.File("status"));
  // mount(8) would not find a "mount.ntfs-3g" for "-t ntfs-3g".
  EXPECT_EQ(bio::FuseMountCommand(m).at(0), bin + "/ntfs-3g");
  // With no helper name there is no "-t" either, and finding the type is left to mount(8).
  EXPECT_EQ(bio::FuseMountCommand(unknown),
            (std::vector<std::string>{bin + "/mount", "-o", "rw,relatime,allow_other", "/dev/sdq1", "/mnt/x"}));
  // From here mount(8) can resolve "-t ntfs-3g", because it looks for a program named "mount."
  // plus the type. It is therefore preferred to running ntfs-3g itself.
  FakeProgram(bin + "/mount.ntfs-3g", tmp.File("log"), tmp.File("status"));
  EXPECT_EQ(bio::FuseMountCommand(m), (std::vector<std::string>{bin + "/mount", "-t", "ntfs-3g", "-o",
                                                                "rw,relatime,allow_other", "/dev/sdq1", "/mnt/x"}));
  ASSERT_EQ(unlink((bin + "/mount").c_str()), 0);
  // With mount(8) gone, the mount helper still goes before the plain ntfs-3g in the same folder.
  EXPECT_EQ(bio::FuseMountCommand(m).at(0), bin + "/mount.ntfs-3g");
  // Names that a program would read as options are never handed over.
  for (const auto& [device, dir] : {std::pair<std::string, std::string>{"-oexec", "/mnt/x"}, {"/dev/sdq1", "-h"},
                                    {"", "/mnt/x"}, {"/dev/sdq1", ""}}) {
    // Each copy spoils one field only, so an empty result can be put down to that field.
    bio::MountBack bad = m;
    bad.device = device;
    bad.dir = dir;
    EXPECT_TRUE(bio::FuseMountCommand(bad).empty()) << device << " " << dir;
  }
}

// The system's FUSE mount is remembered at unmount with its program and
// options, and made again by running that program with an argument vector:
// names from the mount table reach it as they are, never through a shell.
TEST_F(MountFixtureTest, FuseVolumeIsMountedBackByItsProgram) {
  // The path of "pwned" contains slashes, so this name is several nested folders and needs
  // create_directories. It holds both a space, which the tables escape, and a semicolon, which a
  // shell would act on.
  const std::string dir = tmp.File("mnt/my disk;touch " + tmp.File("pwned"));
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  std::string escaped;
  // Writes the name as the kernel's tables show it, with \040 for a space. The other characters in
  // it need no escape.
  for (const char c : dir) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  const std::string bin = tmp.File("bin"), log = tmp.File("log"), status = tmp.File("status");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  FakeProgram(bin + "/mount", log, status);
  FakeProgram(bin + "/mount.ntfs-3g", tmp.File("helper.log"), status);  // never run here: mount(8) would
  bio::BioPaths().programFolders = {bin};
  // mountinfo keeps the options in two places, those of the mount before the dash and those of the
  // file system after the type. Its type carries the subtype "ntfs-3g", which the row in the plain
  // mount table below does not have.
  const std::string info = "47 28 259:1 / " + escaped + " ro,nosuid,relatime shared:1 - fuseblk.ntfs-3g /dev/sdq1 "
                           "ro,user_id=0,group_id=0,allow_other,blksize=4096\n";
  testrig::WriteFile(tmp.path() + "/proc/self/mountinfo",
                     "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" + info);
  const auto mounted = [&] {
    Mounts("/dev/sdq1 " + escaped + " fuseblk ro,nosuid,relatime,user_id=0,group_id=0,allow_other,blksize=4096 0 0\n");
  };
  mounted();
  // umount(2) of a folder that holds no mount answers EINVAL: counted as done.
  ASSERT_EQ(UnmountPartition(256 + 1), 1);
  // The fake table does not change by itself when a folder is unmounted, so the test has to take
  // the row away before mounting back.
  Mounts("");
  ASSERT_EQ(RemountPartition(256 + 1), 0u);
  // One argument a line: the folder with its space and semicolon has to arrive as a single line,
  // and user_id, group_id and blksize have to be gone.
  const std::string once = "-t\nntfs-3g\n-o\nro,nosuid,relatime,allow_other\n/dev/sdq1\n" + dir + "\n";
  EXPECT_EQ(testrig::ReadFile(log), once);
  struct stat st {};
  EXPECT_NE(stat(tmp.File("pwned").c_str(), &st), 0);
  EXPECT_EQ(RemountPartition(256 + 1), zerr::kBadObjectType);  // forgotten once mounted back

  // A program that fails is tried once more, then reported and logged.
  mounted();
  ASSERT_EQ(UnmountPartition(256 + 1), 1);
  // Empties the log of the first part, so that the check below counts only the runs of this
  // attempt.
  testrig::WriteFile(log, "");
  testrig::WriteFile(status, "32");
  EXPECT_EQ(RemountPartition(256 + 1), bioerr::kCantMount);
  // Two equal copies prove exactly two runs with the same arguments.
  EXPECT_EQ(testrig::ReadFile(log), once + once);
  EXPECT_NE(Trace().find("RemountPartition dev=/dev/sdq1 path=" + dir + " program=" + bin + "/mount status=32\n"),
            std::string::npos);

  // Nothing that can mount it: reported, not mounted as a kernel type.
  mounted();
  ASSERT_EQ(UnmountPartition(256 + 1), 1);
  // This folder was never created, so neither mount(8) nor a helper can be found in it.
  bio::BioPaths().programFolders = {tmp.File("empty")};
  EXPECT_EQ(RemountPartition(256 + 1), bioerr::kCantMount);
  EXPECT_NE(Trace().find("RemountPartition dev=/dev/sdq1 path=" + dir + " type=fuseblk.ntfs-3g no mount program\n"),
            std::string::npos);
}

// A path need not exist: for a missing file the folder that holds it is examined. When that is
// missing as well, the call still succeeds but reports type 3, and the free space is 0. Only the
// null path is an error.
TEST_F(BioTest, FreeSpaceAndMediaType) {
  int type = -1;
  EXPECT_EQ(GetMediaTypeByPath(tmp.File("nothing-here").c_str(), &type), 0u);
  EXPECT_EQ(type, 0);  // the folder holding it is a local disk
  EXPECT_EQ(GetMediaTypeByPath("/no/such/folder/file", &type), 0u);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(GetMediaTypeByPath(nullptr, &type), zerr::kBadParameter);
  EXPECT_GT(GetFreeSpc(tmp.path().c_str()), 0u);
  EXPECT_EQ(GetFreeSpc("/no/such/folder/x"), 0u);
}

// ---- on a loop device with partition support ---------------------------------

// A loop device whose partitions the kernel may be told about (losetup -P).
class CPartitionedLoop {
 public:
  // A constructor cannot return a failure, so it leaves the device name empty and keeps the reason
  // in error(). The known reason for a missing facility is preferred, and the tool's own message
  // is used when there is none.
  explicit CPartitionedLoop(const std::string& image) {
    const auto r = testrig::RunTool({"losetup", "-f", "--show", "-P", image});
    if (r.ok()) {
      device_ = r.out.substr(0, r.out.find('\n'));
    } else {
      error_ = testrig::FacilityMissing(testrig::Facility::kLoop);
      if (error_.empty()) error_ = "losetup -P cannot attach the image with partition support: " + r.err;
    }
  }
  // Detaching belongs to the object's end, so a test that stops early at an ASSERT does not leave
  // the loop device behind.
  ~CPartitionedLoop() {
    if (!device_.empty()) testrig::RunTool({"losetup", "-d", device_});
  }
  const std::string& device() const { return device_; }
  const std::string& error() const { return error_; }
  // "/dev/loop7" gives "loop7", the name used under /sys/block.
  std::string name() const { return device_.substr(device_.rfind('/') + 1); }

 private:
  std::string device_;
  std::string error_;
};

// Unmounts or turns off whatever a test left behind.
struct CCleanup {
  std::vector<std::string> mounts, swaps;
  // Results are ignored, since in a test that ran to its end some of these are already gone.
  // MNT_DETACH also takes away a mount that is still busy.
  ~CCleanup() {
    for (const auto& m : mounts) umount2(m.c_str(), MNT_DETACH);
    for (const auto& s : swaps) swapoff(s.c_str());
  }
};

// The kernel's partitions of a loop device: number -> (start, size) from sysfs.
std::map<int, std::pair<std::uint64_t, std::uint64_t>> SysfsPartitions(const std::string& name) {
  // For loop7 and number 2 the values come from /sys/block/loop7/loop7p2. A partition the kernel
  // does not know has no such folder, both reads fail and the number is left out of the map.
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> out;
  for (int n = 1; n <= 16; ++n) {
    const std::string dir = "/sys/block/" + name + "/" + name + "p" + std::to_string(n);
    std::ifstream s(dir + "/start"), z(dir + "/size");
    std::uint64_t start = 0, size = 0;
    if (s >> start && z >> size) out[n] = {start, size};
  }
  return out;
}

// Builds the linked list the engine takes, numbering partitions by position from 257. The links
// point into the vector's own storage, so it gets its full size first and must not grow or be
// copied afterwards. Callers pass &list[0], which needs at least one partition.
std::vector<PartitionSnapshotEntry> ListOf(const std::vector<testrig::PartSpan>& parts) {
  std::vector<PartitionSnapshotEntry> list(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    list[i] = {0, parts[i].start, parts[i].sectors, 256 + static_cast<int>(i) + 1, nullptr};
    if (i > 0) list[i - 1].next = &list[i];
  }
  return list;
}

// Runs the engine against a real loop device over a 96 MiB image, because only the kernel can show
// whether it accepted a partition list. Tests write the partition table first, then attach the
// loop device, then let the engine scan it.
class LoopTest : public BioTest {
 protected:
  void SetUp() override {
    BioTest::SetUp();
    bio::SetSleepFunc(NoSleep);
    ZREQUIRE_FACILITY(testrig::Facility::kLoop);
    img = tmp.File("disk.img");
    testrig::MakeImage(img, 96 * testrig::kMiB);
  }
  void TearDown() override {
    bio::SetSleepFunc(nullptr);
    // The environment belongs to the process, and a later test would otherwise be pointed at a
    // loop device that no longer exists.
    unsetenv("ZDISK_IMAGES");
    BioTest::TearDown();
  }
  bool Attach(CPartitionedLoop& loop) {
    if (loop.device().empty()) return false;
    setenv("ZDISK_IMAGES", loop.device().c_str(), 1);
    // Exactly one disk has to be found, as the tests address its partitions as 256 + N, which
    // means disk 0.
    return InitBlockDevices(127) == 0 && GetDiskCount() == 1;
  }
  // Attaches the image with the kernel told its partitions `parts`; the node
  // of partition 1 once it is there (devtmpfs makes it; a busy machine may
  // take seconds), "" after a test failure.
  std::string AttachWithPartitions(CPartitionedLoop& loop, const std::vector<testrig::PartSpan>& parts) {
    if (!Attach(loop)) {
      ADD_FAILURE() << "no loop device with partition support: " << loop.error();
      return {};
    }
    // Clears a list remembered from an earlier call, so the update does not compare with
    // partitions of another device.
    SetPartitionSnapshot(nullptr);
    auto list = ListOf(parts);
    if (UpdateKernelPartitions(&list[0]) != 0) {
      ADD_FAILURE() << "the kernel was not told the partitions";
      return {};
    }
    const std::string p1 = loop.device() + "p1";
    // Waits up to 1500 times 20 ms, 30 seconds, with the real usleep, as the silenced sleep hook
    // would make this loop spin.
    for (int i = 0; i < 1500 && access(p1.c_str(), F_OK) != 0; ++i) usleep(20000);
    EXPECT_EQ(GetPartitionDeviceName(256 + 1), p1);
    return p1;
  }
  std::string img;
};

// Checks the kernel's view through sysfs after two updates. The second list differs from the first
// in each partition: one grows, one disappears and one moves, and all of it has to take effect
// without detaching the device.
TEST_F(LoopTest, KernelViewFollowsTheNewTableIncludingDeletedPartitions) {
  ZREQUIRE_TOOL("sfdisk");
  ASSERT_TRUE(testrig::Sfdisk(img, "label: dos\n,20MiB,83\n,20MiB,83\n,20MiB,83\n"));
  CPartitionedLoop loop(img);
  ASSERT_TRUE(Attach(loop)) << "no loop device with partition support: " << loop.error();
  SetPartitionSnapshot(nullptr);
  auto first = testrig::ListPartitions(img);
  auto list = ListOf(first);
  ASSERT_EQ(UpdateKernelPartitions(&list[0]), 0u);
  auto seen = SysfsPartitions(loop.name());
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(seen[static_cast<int>(i) + 1], std::make_pair(first[i].start, first[i].sectors));

  // Partition 2 deleted, 1 grown, 3 moved: the kernel forgets 2.
  ASSERT_TRUE(testrig::Sfdisk(img, "label: dos\n,30MiB,83\n"));
  auto second = testrig::ListPartitions(img);
  ASSERT_EQ(second.size(), 1u);
  // The new table on the image holds only partition 1. Partition 3, from 80 MiB (163,840 sectors)
  // and 10 MiB long, exists in this list alone, so finding it below proves that the kernel was
  // told the list.
  std::vector<PartitionSnapshotEntry> next = {{0, second[0].start, second[0].sectors, 256 + 1, nullptr},
                                              {0, 80 * 2048, 10 * 2048, 256 + 3, nullptr}};
  next[0].next = &next[1];
  ASSERT_EQ(UpdateKernelPartitions(&next[0]), 0u);
  seen = SysfsPartitions(loop.name());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(second[0].start, second[0].sectors));
  EXPECT_EQ(seen.count(2), 0u);
  EXPECT_EQ(seen[3], std::make_pair(std::uint64_t{80 * 2048}, std::uint64_t{10 * 2048}));
  const auto partx = testrig::RunTool({"partx", "--show", "-g", "-o", "NR,START,SECTORS", loop.device()});
  EXPECT_NE(partx.out.find(std::to_string(second[0].start)), std::string::npos) << partx.out;
}

// Follows one ext2 partition and one swap area through unmount and mount back on the running
// kernel: first with flags set by the engine, then with options of a mount made outside it, and
// last with an option the kernel refuses.
TEST_F(LoopTest, Ext2IsUnmountedAndRemountedWithItsFlagsAndOptions) {
  ZREQUIRE_TOOL("sfdisk");
  ASSERT_TRUE(testrig::Sfdisk(img, "label: dos\n,40MiB,83\n,8MiB,82\n"));
  auto parts = testrig::ListPartitions(img);
  testrig::FormatOptions opt;
  opt.files["hello.txt"] = "hello";
  ASSERT_TRUE(testrig::FormatPartition(img, parts[0], testrig::Fs::kExt2, opt));
  ASSERT_TRUE(testrig::FormatPartition(img, parts[1], testrig::Fs::kSwap));
  CPartitionedLoop loop(img);
  const std::string p1 = AttachWithPartitions(loop, parts);
  ASSERT_FALSE(p1.empty());
  auto list = ListOf(parts);

  // Declared after the loop device and so destroyed before it: mounts and swap areas go first, and
  // only then is the device detached.
  CCleanup cleanup;
  const std::string dir = tmp.File("mnt");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(MountLinuxPartition(256 + 1, 5, dir.c_str(), MS_NOSUID | MS_NOATIME | MS_NODEV, ""), 0u);
  cleanup.mounts.push_back(dir);
  EXPECT_EQ(testrig::ReadFile(dir + "/hello.txt"), "hello");

  // The kernel refuses to drop a mounted partition, and that is reported.
  std::vector<PartitionSnapshotEntry> none = {{0, 0, 0, 0, nullptr}};
  none[0].disk = 99;  // a list without partitions of disk 0
  // The list has nothing for disk 0, so both of its partitions would have to go. Partition 1 is
  // mounted and therefore busy, which comes back as a request to restart.
  EXPECT_EQ(UpdateKernelPartitions(&none[0]), bioerr::kRestartNeeded);
  // So is a re-read of the whole table (no snapshot to compare with).
  EXPECT_EQ(UpdateKernelPartitions(nullptr), bioerr::kRestartNeeded);
  // Makes the engine's remembered list and the wanted one agree again after the refused attempts.
  // The node of partition 1 is then waited for, since the mount back needs it.
  SetPartitionSnapshot(&list[0]);
  ASSERT_EQ(UpdateKernelPartitions(&list[0]), 0u);
  for (int i = 0; i < 1500 && access(p1.c_str(), F_OK) != 0; ++i) usleep(20000);

  EXPECT_EQ(UnmountPartition(256 + 1), 1);
  std::string mdir, mtype;
  std::uint32_t flags = 0;
  std::string text = testrig::ReadFile("/proc/mounts");
  // The space after the folder ends the field, so a longer path with the same beginning would not
  // match.
  EXPECT_EQ(text.find(dir + " "), std::string::npos);
  ASSERT_EQ(RemountPartition(256 + 1), 0u);
  text = testrig::ReadFile("/proc/mounts");
  for (const auto& e : bio::ParseMountTable(text)) {
    if (e.dir != dir) continue;
    mdir = e.dir;
    mtype = e.type;
    flags = e.flags;
  }
  EXPECT_EQ(mdir, dir);
  EXPECT_EQ(mtype, "ext2");
  // Only the three requested flags are compared, as the kernel may show others of its own. 2, 4
  // and 1024 are nosuid, nodev and noatime.
  EXPECT_EQ(flags & (2u | 4u | 1024u), 2u | 4u | 1024u);
  EXPECT_EQ(testrig::ReadFile(dir + "/hello.txt"), "hello");

  // The file system's own options come back with the flags.
  const auto optionsAt = [&] {
    for (const auto& e : bio::ParseMountTable(testrig::ReadFile("/proc/mounts")))
      if (e.dir == dir) return e.options;
    // An empty text means that nothing is mounted at the folder, and the checks below use it that
    // way.
    return std::string();
  };
  ASSERT_EQ(umount(dir.c_str()), 0);
  // Mounted by the test and not by the engine, so the options can reach the mount back only by
  // being read from the mount table at unmount.
  ASSERT_EQ(mount(p1.c_str(), dir.c_str(), "ext2", MS_RDONLY | MS_NOEXEC, "errors=remount-ro"), 0);
  const std::string system = optionsAt();
  ASSERT_NE(system.find("errors=remount-ro"), std::string::npos) << system;
  ASSERT_EQ(UnmountPartition(256 + 1), 1);
  ASSERT_EQ(RemountPartition(256 + 1), 0u);
  EXPECT_EQ(optionsAt(), system);
  // One the kernel shows but does not take back is dropped (and logged);
  // read-only stays read-only.
  bio::BioPaths().procRoot = tmp.File("proc");
  // A copy of the real row with one invented option added. The engine reads this table but
  // unmounts the real folder, so it remembers an option that the kernel will refuse.
  testrig::WriteFile(tmp.File("proc/mounts"), p1 + " " + dir + " ext2 " + system + ",no_such_option 0 0\n");
  ASSERT_EQ(UnmountPartition(256 + 1), 1);
  // Back to the real tables before the checks, which need to see what the kernel has mounted.
  bio::BioPaths().procRoot = "/proc";
  EXPECT_EQ(optionsAt(), "");
  ASSERT_EQ(RemountPartition(256 + 1), 0u);
  // Losing the refused options must not turn a read-only mount into a writable one.
  EXPECT_EQ(optionsAt().substr(0, 3), "ro,");
  EXPECT_NE(Trace().find("options=errors=remount-ro,no_such_option refused\n"), std::string::npos);
  EXPECT_EQ(testrig::ReadFile(dir + "/hello.txt"), "hello");

  // An active swap area is turned off, not left in use.
  const std::string p2 = loop.device() + "p2";
  ASSERT_EQ(swapon(p2.c_str(), 0), 0) << "this test turns a swap area on, which needs root: " << std::strerror(errno);
  // Registered as soon as it is on, so that a failure further down does not leave the image in use
  // as swap.
  cleanup.swaps.push_back(p2);
  EXPECT_NE(testrig::ReadFile("/proc/swaps").find(p2), std::string::npos);
  EXPECT_EQ(UnmountPartition(256 + 2), 1);
  EXPECT_EQ(testrig::ReadFile("/proc/swaps").find(p2), std::string::npos);
  // The mount back remembers that this partition was swap and turns it on again instead of
  // mounting it.
  ASSERT_EQ(RemountPartition(256 + 2), 0u);
  EXPECT_NE(testrig::ReadFile("/proc/swaps").find(p2), std::string::npos);
}

// An NTFS volume the system mounted through FUSE (ntfs-3g, type "fuseblk"):
// unmounted for the engine's writes, changed while unmounted, and mounted back
// by ntfs-3g with its type and options, read-only staying read-only.
TEST_F(LoopTest, FuseNtfsIsUnmountedAndMountedBackByItsProgram) {
  ZREQUIRE_TOOL("sfdisk");
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("ntfscp");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ASSERT_TRUE(testrig::Sfdisk(img, "label: dos\n,40MiB,7\n"));
  auto parts = testrig::ListPartitions(img);
  testrig::FormatOptions opt;
  opt.files["hello.txt"] = "hello";
  ASSERT_TRUE(testrig::FormatPartition(img, parts[0], testrig::Fs::kNtfs, opt));
  CPartitionedLoop loop(img);
  const std::string p1 = AttachWithPartitions(loop, parts);
  ASSERT_FALSE(p1.empty());
  // The space appears as \040 in /proc/mounts, so the folder is found again only if the name is
  // decoded on reading.
  const std::string dir = tmp.File("ntfs mnt");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  CCleanup cleanup;
  const auto mountOf = [&]() -> bio::MountEntry {
    for (const auto& e : bio::ParseMountTable(testrig::ReadFile("/proc/mounts")))
      if (e.dir == dir) return e;
    // An entry with empty fields stands for "not mounted".
    return {};
  };

  // One read-only and one writable mount, with different flags, so a mount back with fixed options
  // would fail in at least one round.
  const char* const kWays[] = {"ro,nosuid,nodev", "rw,noexec,allow_other"};
  int round = 0;
  for (const char* way : kWays) {
    SCOPED_TRACE(way);
    const auto sys = testrig::RunTool({"ntfs-3g", "-o", way, p1, dir});
    ASSERT_TRUE(sys.ok()) << "ntfs-3g could not mount the loop partition: " << sys.err;
    cleanup.mounts.push_back(dir);
    const bio::MountEntry before = mountOf();
    // The real table shows the bare type without a program name, so the engine has to find ntfs-3g
    // by other means.
    ASSERT_EQ(before.type, "fuseblk");

    ASSERT_EQ(UnmountPartition(256 + 1), 1);
    EXPECT_EQ(mountOf().dir, "");
    // The engine's writes land while nothing has the volume mounted.
    const std::string file = tmp.File("new" + std::to_string(round) + ".txt");
    testrig::WriteFile(file, "written while unmounted " + std::to_string(round));
    // ntfscp writes to the partition itself, which would clash with a mounted volume. That the
    // file is readable after the mount back shows that the volume was read afresh.
    ASSERT_TRUE(testrig::RunTool({"ntfscp", "-f", p1, file, "new" + std::to_string(round) + ".txt"}).ok());

    ASSERT_EQ(RemountPartition(256 + 1), 0u) << Trace();
    const bio::MountEntry after = mountOf();
    EXPECT_EQ(after.device, p1);
    EXPECT_EQ(after.type, "fuseblk");
    // The whole option text has to match, including the entries the kernel adds itself, not just
    // the options passed to ntfs-3g.
    EXPECT_EQ(after.options, before.options);
    EXPECT_EQ(testrig::ReadFile(dir + "/hello.txt"), "hello");
    EXPECT_EQ(testrig::ReadFile(dir + "/new" + std::to_string(round) + ".txt"),
              "written while unmounted " + std::to_string(round));
    // The next round mounts at the same folder and has to find it free, or the new mount would lie
    // on top of this one.
    ASSERT_EQ(umount(dir.c_str()), 0);
    ++round;
  }
}

}  // namespace
