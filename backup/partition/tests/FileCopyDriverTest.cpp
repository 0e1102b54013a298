// An NTFS volume restored by copying its files, driven from outside through
// engine_driver, from the shared backup disk (mkntfs and ntfs-3g made its
// NTFS volume) into the free space of a blank disk: every folder's and
// file's security descriptor is the source's, as ntfs-3g reads them, and
// the log says what the copy does not keep instead of what it does.
// sfdisk --verify and ntfsfix -n judge the disk and the volume.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <map>
#include <string>
#include <vector>

#include "backup/partition/tests/DriverScripts.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::Fs;

constexpr std::size_t kNtfsPart = 1;  // the backup disk's NTFS partition

// The object's security descriptor as ntfs-3g gives it (the root's
// is larger than a page).
std::string Acl(const std::string& path) {
  const ssize_t size = ::getxattr(path.c_str(), "system.ntfs_acl", nullptr, 0);
  if (size <= 0) return std::string();
  std::string value(std::size_t(size), '\0');
  const ssize_t n = ::getxattr(path.c_str(), "system.ntfs_acl", value.data(), value.size());
  return n == size ? value : std::string();
}

TEST(FileCopyDriverTest, AnNtfsCopyKeepsEverySecurityDescriptorAndSaysWhatItDoesNotKeep) {
  testrig::TempDir dir;
  const std::string source = testrig::PrivateCopy("backup-disk", dir, "source.img");
  ASSERT_FALSE(source.empty());
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(source);
  ASSERT_GT(parts.size(), kNtfsPart);
  const testrig::PartSpan& ntfs = parts[kNtfsPart];
  const std::string target = dir.File("target.img"), archive = dir.File("ntfs.zqa");
  testrig::MakeImage(target, 100 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\n"));

  std::vector<std::string> lines = drivertest::StepWithDisk("d", 0);
  const std::vector<std::string> at = drivertest::ObjectAt("p", "d", ntfs.start + 1);
  lines.insert(lines.end(), at.begin(), at.end());
  lines.insert(lines.end(), {drivertest::BackupLine("p", archive), "expect 0", "act 262 step=$s len=4", "expect 0"});
  const std::vector<std::string> handle = drivertest::HandleLines(archive);
  const std::vector<std::string> step = drivertest::StepWithDisk("d", 1);
  const std::vector<std::string> space = drivertest::ObjectAt("t", "d", 4096);
  for (const auto* part : {&handle, &step, &space}) lines.insert(lines.end(), part->begin(), part->end());
  lines.insert(lines.end(), {drivertest::RestoreLine("u8@20=4"), "expect 0", "act 262 step=$s len=4", "expect 0"});
  const auto r = drivertest::Drive(dir, {source, target}, lines);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("security descriptors are not kept"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Restoring by copying files: short names, reparse points and object identifiers are not kept"),
            std::string::npos)
      << r.err;

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
  const std::vector<testrig::PartSpan> now = testrig::ListPartitions(target);
  ASSERT_EQ(now.size(), 1u) << testrig::SfdiskDump(target);
  ASSERT_TRUE(testrig::CheckPartition(target, now[0], Fs::kNtfs, &report)) << report;
  const std::string was = dir.File("source.ntfs"), copy = dir.File("copy.ntfs");
  testrig::ExtractPartition(source, ntfs, was);
  testrig::ExtractPartition(target, now[0], copy);
  testrig::ReadOnlyMount before(was, Fs::kNtfs), after(copy, Fs::kNtfs);
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(before.path()), testrig::TreeManifest(after.path())), "");
  for (const char* path : {"/", "/docs", "/docs/sub", "/comp", "/docs/random.bin", "/comp/numbers.txt"}) {
    const std::string acl = Acl(before.path() + path);
    EXPECT_FALSE(acl.empty()) << path;
    EXPECT_EQ(Acl(after.path() + path), acl) << path << ": its security descriptor";
  }
}

}  // namespace
