// A new machine SID through stubAct (287) with the whole engine: the
// Windows installation on an NTFS partition takes it in every hive, no old
// SID is left in any file of the volume, and ntfsfix stays clean; for a
// whole disk, the descriptors of its other NTFS volume follow, with the
// replacement SID the options give.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bio/BioEnv.h"
#include "bio/DiskDevice.h"
#include "bio/Mounts.h"
#include "bio/TestDisks.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "enginehost/WholeEngine.h"
#include "winboot/tests/SidFiles.h"

namespace {

using testrig::Fs;

const char kOld[] = "S-1-5-21-123-45-6";

class ChangeSid : public EngineTest {
 protected:
  // The installation with the old SID (in m_dir's "src/WINDOWS"), as a
  // formatter puts it on a volume under "WINDOWS"; no files when it could
  // not be made.
  testrig::FormatOptions Installation() {
    testrig::FormatOptions options;
    const std::string folder = InstallationFolder();
    if (!sidtest::MakeSidInstallation(folder, kOld)) return options;
    for (const auto& [path, sum] : testrig::TreeManifest(folder))
      if (!std::filesystem::is_directory(folder + path)) options.files["WINDOWS" + path] = testrig::ReadFile(folder + path);
    return options;
  }
  std::string InstallationFolder() const { return m_dir.File("src/WINDOWS"); }

  // A 48 MiB disk image whose one FAT16 partition holds the installation;
  // its span, or none after a test failure.
  std::optional<testrig::PartSpan> Fat16Installation(const std::string& image) {
    const testrig::FormatOptions fat = Installation();
    if (fat.files.empty()) return std::nullopt;
    testrig::MakeImage(image, 48 * testrig::kMiB);
    if (!testrig::Sfdisk(image, "label: dos\nstart=2048, size=32MiB, type=6\n")) return std::nullopt;
    const testrig::PartSpan part = testrig::ListPartitions(image).at(0);
    if (!testrig::FormatPartition(image, part, Fs::kFat16, fat)) return std::nullopt;
    return part;
  }

  // The SID change of the root step's partition at sector 2049 with no
  // options, run in real mode as the apply runs it; 69642 when there is none.
  EngineError ChangeOnTheDisk() {
    CPartitionBase* p = engine::RootStep()->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(2049);
    if (!p) return zerr::kBadParameter;
    engine::EnterRealMode();
    const EngineError e = p->ChangeSid(const_cast<char*>(""));
    engine::LeaveRealMode();
    return e;
  }

  // The SOFTWARE hive of the FAT16 installation on the image, as
  // hivexregedit exports it ("" after a test failure).
  std::string ExportedSoftware(const std::string& image, const testrig::PartSpan& part) {
    const std::string out = m_dir.File("out");
    if (!testrig::ExtractVolume(image, Fs::kFat16, out, part.offset())) return {};
    const auto software =
        testrig::RunTool({"hivexregedit", "--export", out + "/WINDOWS/system32/config/SOFTWARE", "\\"});
    EXPECT_TRUE(software.ok()) << software.err;
    return software.out;
  }

  // The whole engine started on the disks of the current source.
  void StartWholeEngine() {
    RegisterWholeEngine();
    ::mkdir(EngineFolder().c_str(), 0700);
    std::string module = EngineFolder() + "/./.";
    ASSERT_EQ(stubAct(0, 528, module.data(), 0), 0u);
    ASSERT_EQ(InitEngine(0), 0u);
    m_running = true;
  }

  // The step's SID change of a disk or partition with the option text,
  // applied.
  std::uint32_t Change(std::uint32_t s, std::uint32_t handle, const std::string& options) {
    std::vector<std::uint8_t> rec(165 + options.size(), 0);
    zbits::PutLE32(rec.data(), static_cast<std::uint32_t>(rec.size()));
    zbits::PutLE32(rec.data() + 4, handle);
    std::memcpy(rec.data() + 164, options.data(), options.size());
    const std::uint32_t queued = stubAct(s, 287, rec.data(), static_cast<std::uint32_t>(rec.size()));
    std::uint8_t apply[4] = {};
    const std::uint32_t applied = queued ? queued : stubAct(s, 262, apply, 4);
    if (applied) (void)stubAct(s, 259, apply, 4);
    return applied;
  }
};

TEST_F(ChangeSid, EveryFormOfTheOldSidLeavesAnNtfsInstallation) {
  ZREQUIRE_TOOL("hivexregedit");
  if (std::string why = testrig::FacilityMissing(testrig::Facility::kFuse); !why.empty()) GTEST_SKIP() << why;
  const testrig::FormatOptions ntfs = Installation();
  ASSERT_FALSE(ntfs.files.empty());
  const std::string image = m_dir.File("disk.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=40MiB, type=7\n"));
  const testrig::PartSpan part = testrig::ListPartitions(image)[0];
  ASSERT_TRUE(testrig::FormatPartition(image, part, Fs::kNtfs, ntfs));

  RegisterWholeEngine();
  StartOnImages({image});
  const std::uint32_t s = OpenStep();
  std::vector<std::uint8_t> rec(165, 0);
  zbits::PutLE32(rec.data() + 4,
                 ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(2049)->GetHandle());
  ASSERT_EQ(stubAct(s, 287, rec.data(), 165), 0u);
  std::uint8_t apply[4] = {};
  ASSERT_EQ(stubAct(s, 262, apply, 4), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string out = m_dir.File("out");
  ASSERT_TRUE(testrig::ExtractVolume(image, Fs::kNtfs, out, part.offset()));
  const std::string forms[] = {kOld, sidtest::Utf16(kOld), sidtest::BinarySid(123, 45, 6).substr(4, 20)};
  for (const auto& [path, sum] : testrig::TreeManifest(out)) {
    if (std::filesystem::is_directory(out + path)) continue;
    const std::string bytes = testrig::ReadFile(out + path);
    for (const std::string& f : forms) EXPECT_EQ(bytes.find(f), std::string::npos) << path;
  }
  const auto software = testrig::RunTool(
      {"hivexregedit", "--export", out + "/WINDOWS/system32/config/SOFTWARE", "\\"});
  ASSERT_TRUE(software.ok()) << software.err;
  EXPECT_NE(software.out.find("\\ProfileList\\S-1-5-21-"), std::string::npos) << software.out;
  EXPECT_EQ(software.out.find(kOld), std::string::npos);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, part, Fs::kNtfs, &report)) << report;
}

TEST_F(ChangeSid, AWholeDiskTakesTheGivenSidInItsHivesAndEveryNtfsVolume) {
  ZREQUIRE_TOOL("hivexregedit");
  ZREQUIRE_TOOL("ntfssecaudit");
  if (std::string why = testrig::FacilityMissing(testrig::Facility::kFuse); !why.empty()) GTEST_SKIP() << why;
  // p1 FAT16 with the installation, p2 NTFS with files owned by its users.
  const testrig::FormatOptions fat = Installation();
  ASSERT_FALSE(fat.files.empty());
  const std::string image = m_dir.File("disk.img"), ntfs = m_dir.File("ntfs.vol");
  testrig::MakeImage(image, 80 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=32MiB, type=6\nsize=40MiB, type=7\n"));
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(testrig::FormatPartition(image, parts[0], Fs::kFat16, fat));
  ASSERT_TRUE(sidtest::MakeNtfsWithDescriptors(ntfs, 123, 45, 6));
  testrig::CopyRange(ntfs, 0, image, parts[1].offset(), parts[1].bytes());

  RegisterWholeEngine();
  StartOnImages({image});
  // Only a folder that holds no installation: nothing is found, nothing is
  // written.
  const std::string before = testrig::Sha256(image);
  std::uint32_t s = OpenStep();
  const std::uint32_t disk = ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetHandle();
  EXPECT_EQ(Change(s, disk, "-Ewinnt"), 65584u);
  EXPECT_EQ(testrig::Sha256(image), before);
  // The replacement's own dashes belong to it.
  const char kNew[] = "S-1-5-21-987-65-4";
  s = OpenStep();
  ASSERT_EQ(Change(s, ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetHandle(), std::string("-S") + kNew), 0u);
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  const std::string out = m_dir.File("out");
  ASSERT_TRUE(testrig::ExtractVolume(image, Fs::kFat16, out, parts[0].offset()));
  const auto software = testrig::RunTool(
      {"hivexregedit", "--export", out + "/WINDOWS/system32/config/SOFTWARE", "\\"});
  ASSERT_TRUE(software.ok()) << software.err;
  EXPECT_NE(software.out.find(std::string("\\ProfileList\\") + kNew + "-500"), std::string::npos) << software.out;
  EXPECT_EQ(software.out.find(kOld), std::string::npos);
  testrig::ExtractPartition(image, parts[1], ntfs);
  const auto sds = testrig::RunTool({"ntfscat", "-a", "0x80", "-n", "$SDS", ntfs, "$Secure"});
  ASSERT_TRUE(sds.ok()) << sds.err;
  EXPECT_EQ(sidtest::Count(sds.out, sidtest::Pattern(123, 45, 6)), 0u);
  EXPECT_EQ(sidtest::Count(sds.out, sidtest::Pattern(987, 65, 4)), 8u);
  const auto audit = testrig::RunTool({"ntfssecaudit", "-a", ntfs});
  EXPECT_NE(audit.out.find("No errors were found"), std::string::npos) << audit.out << audit.err;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[0], Fs::kFat16, &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(image, parts[1], Fs::kNtfs, &report)) << report;
}

// The volume the system has mounted. This kernel mounts neither FAT nor
// NTFS, so the mount is an ext2 loop device the kernel really mounts, and
// the stand-in is only the link: the engine's disk (the image, posing as a
// block device) names it as its first partition's node, and the mount
// table under the engine's /proc root lists that node at the mount folder.
// Unmounting, the busy refusal and mounting again are the kernel's own.
class SystemMount {
 public:
  // An ext2 volume mounted by the kernel, or (fuse) an NTFS volume mounted
  // by ntfs-3g, as a desktop system mounts one.
  SystemMount(const testrig::TempDir& dir, const std::string& devices, bool fuse = false)
      : m_dir(dir.File("mnt")), m_ext2(dir.File("ext2.vol")), m_node(devices + "/sdq1") {
    std::filesystem::create_directories(m_dir);
    std::filesystem::create_directories(devices);
    testrig::MakeImage(m_ext2, (fuse ? 8 : 4) * testrig::kMiB);
    const testrig::RunResult made = fuse ? testrig::RunTool({"mkntfs", "-q", "-Q", "-F", m_ext2})
                                         : testrig::RunTool({"mke2fs", "-q", "-t", "ext2", "-F", m_ext2});
    if (!made.ok()) return;
    m_loop = std::make_unique<testrig::LoopDevice>(m_ext2);
    if (!m_loop->ok() || ::symlink(m_loop->device().c_str(), m_node.c_str()) != 0) return;
    const testrig::RunResult m = fuse ? testrig::RunTool({"ntfs-3g", m_node, m_dir})
                                      : testrig::RunTool({"mount", "-t", "ext2", m_node, m_dir});
    m_error = m.err;
    m_mounted = m.ok();
  }
  ~SystemMount() {
    (void)testrig::RunTool({"umount", "-l", m_dir});
    m_loop.reset();
  }
  bool ok() const { return m_mounted; }
  const std::string& error() const { return m_error; }
  const std::string& dir() const { return m_dir; }
  const std::string& node() const { return m_node; }
  // Whether the kernel has the loop device mounted at the folder now.
  bool Mounted() const { return !Line().empty(); }
  // The folder's line of the kernel's mount table ("" when not mounted).
  std::string Line() const {
    std::istringstream lines(testrig::ReadFile("/proc/mounts"));
    std::string line;
    while (std::getline(lines, line)) {
      const auto rows = bio::ParseMountTable(line);
      if (!rows.empty() && rows[0].dir == m_dir) return line + "\n";
    }
    return {};
  }

 private:
  std::string m_dir, m_ext2, m_node, m_error;
  std::unique_ptr<testrig::LoopDevice> m_loop;
  bool m_mounted = false;
};

// An image file that poses as a block device, so that its partitions have
// nodes the mount table can name.
class BlockLike : public bio::CWrappedDisk {
 public:
  using CWrappedDisk::CWrappedDisk;
  bool IsImageFile() const override { return false; }
};

// The image as the engine's disk "<devices>/sdq", with `mounts` as the
// kernel's mount table (under dir's "proc"); both undone when it goes.
class PosedDisk {
 public:
  PosedDisk(const testrig::TempDir& dir, const std::string& image, const std::string& devices,
            const std::string& mounts)
      : m_procRoot(bio::BioPaths().procRoot) {
    bio::BioPaths().procRoot = dir.File("proc");
    testrig::WriteFile(dir.File("proc/mounts"), mounts);
    std::shared_ptr<bio::IDiskDevice> file(bio::CFdDiskDevice::Open(image).release());
    if (!file) return;
    m_source.Add(devices + "/sdq", std::make_shared<BlockLike>(file));
    m_scope = std::make_unique<bio::CScopedDiskSource>(&m_source);
  }
  ~PosedDisk() {
    m_scope.reset();
    bio::BioPaths().procRoot = m_procRoot;
  }
  bool ok() const { return m_scope != nullptr; }

 private:
  std::string m_procRoot;
  bio::CTestDiskSource m_source;
  std::unique_ptr<bio::CScopedDiskSource> m_scope;
};

// A FAT16 installation whose partition the system has mounted: while a file
// of the mount is open the volume cannot be unmounted, and the change is
// refused with nothing written and the volume still mounted; once it is
// free the volume is unmounted for the change, written, and mounted again.
TEST_F(ChangeSid, AVolumeTheSystemMountedIsUnmountedForTheChangeAndMountedAgain) {
  ZREQUIRE_TOOL("hivexregedit");
  ZREQUIRE_TOOL("mke2fs");
  ZREQUIRE_TOOL("mount");
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  const std::string image = m_dir.File("disk.img");
  const std::optional<testrig::PartSpan> made = Fat16Installation(image);
  ASSERT_TRUE(made);
  const testrig::PartSpan part = *made;

  const std::string devices = m_dir.File("dev");
  SystemMount mount(m_dir, devices);
  ASSERT_TRUE(mount.ok()) << "this test mounts an ext2 loop device, which needs root: " << mount.error();
  // The mounted view shows the installation, as the volume's own would.
  std::filesystem::copy(InstallationFolder(), mount.dir() + "/WINDOWS", std::filesystem::copy_options::recursive);
  PosedDisk posed(m_dir, image, devices, mount.node() + " " + mount.dir() + " ext2 rw,relatime 0 0\n");
  ASSERT_TRUE(posed.ok());
  ASSERT_NO_FATAL_FAILURE(StartWholeEngine());
  auto partition = [&](std::uint32_t s) {
    CPartitionBase* p = ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(2049);
    EXPECT_STREQ(p->GetMountPath(), mount.dir().c_str());
    return p->GetHandle();
  };
  const std::string untouched = testrig::Sha256(image);
  {
    // In use: refused, nothing written, still mounted.
    const int busy = ::open((mount.dir() + "/WINDOWS/system32/config/SOFTWARE").c_str(), O_RDONLY);
    ASSERT_GE(busy, 0);
    const std::uint32_t s = OpenStep();
    EXPECT_EQ(Change(s, partition(s), ""), 65584u);
    ::close(busy);
    EXPECT_EQ(testrig::Sha256(image), untouched);
    EXPECT_TRUE(mount.Mounted()) << "the busy volume was left unmounted";
  }
  // Free, the change itself, as the apply runs it: the apply's kernel
  // table pass afterwards (which unmounts and mounts every volume around
  // the kernel's update) cannot run over a disk that only poses as a block
  // device.
  ASSERT_EQ(ChangeOnTheDisk(), 0u);
  EXPECT_TRUE(mount.Mounted()) << "the volume was not mounted again";
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;

  // The volume's own files took the new SID; the mounted view was not
  // written in its place.
  const std::string software = ExportedSoftware(image, part);
  EXPECT_NE(software.find("\\ProfileList\\S-1-5-21-"), std::string::npos) << software;
  EXPECT_EQ(software.find(kOld), std::string::npos);
  EXPECT_EQ(testrig::ReadFile(mount.dir() + "/WINDOWS/system32/config/SOFTWARE"),
            testrig::ReadFile(InstallationFolder() + "/system32/config/SOFTWARE"));
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(image, part, Fs::kFat16, &report)) << report;
}

// An NTFS volume the system mounted through FUSE (ntfs-3g): the change
// unmounts it, writes, and mounts it back through ntfs-3g as it was, so the
// change reports success and the volume is there again with its options.
TEST_F(ChangeSid, AVolumeTheSystemMountedThroughFuseIsMountedBackByItsProgram) {
  ZREQUIRE_TOOL("hivexregedit");
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_FACILITY(testrig::Facility::kLoop);
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const std::string image = m_dir.File("disk.img");
  const std::optional<testrig::PartSpan> made = Fat16Installation(image);
  ASSERT_TRUE(made);
  const testrig::PartSpan part = *made;

  const std::string devices = m_dir.File("dev");
  SystemMount mount(m_dir, devices, true);
  ASSERT_TRUE(mount.ok()) << "this test mounts an NTFS loop device through ntfs-3g: " << mount.error();
  const std::string line = mount.Line();
  ASSERT_NE(line.find(" fuseblk "), std::string::npos) << line;
  PosedDisk posed(m_dir, image, devices, line);
  ASSERT_TRUE(posed.ok());
  ASSERT_NO_FATAL_FAILURE(StartWholeEngine());
  // The engine sees the volume mounted, so the change must unmount it first.
  CPartitionBase* p = engine::RootStep()->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(2049);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->GetMountPath(), mount.dir().c_str());
  EXPECT_EQ(ChangeOnTheDisk(), 0u);
  EXPECT_EQ(mount.Line(), line) << "the volume did not come back as the system had it";
  ASSERT_EQ(StopEngine(), 0u);
  m_running = false;
  const std::string software = ExportedSoftware(image, part);
  EXPECT_NE(software.find("\\ProfileList\\S-1-5-21-"), std::string::npos) << software;
  EXPECT_EQ(software.find(kOld), std::string::npos);
}

}  // namespace
