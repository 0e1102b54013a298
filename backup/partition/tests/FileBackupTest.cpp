// The file backup's request record: what it carries, and the hostile
// records it refuses; masks as users write them.
#include <gtest/gtest.h>

#include "backup/partition/FileBackup.h"

namespace {

TEST(FileBackupRecord, HostileRecordsAreRefused) {
  backup::FileBackupRequest good;
  good.location = "/tmp/zz-backup/";
  good.entries = {"/etc/hostname"};
  good.include = "*.txt;*.doc";
  backup::FileBackupRequest parsed;
  std::vector<std::uint8_t> rec = backup::MakeFileBackupRecord(good);
  ASSERT_EQ(backup::ParseFileBackupRecord(rec.data(), std::uint32_t(rec.size()), &parsed), 0u);
  EXPECT_EQ(parsed.include, "*.txt;*.doc");
  EXPECT_EQ(backup::SplitMasks(parsed.include), (std::vector<std::string>{"*.txt", "*.doc"}));
  // A length that lies, a text without its end, a relative place, a base
  // that is no earlier backup's list, a base kind unknown.
  std::vector<std::uint8_t> lying = rec;
  lying[0] ^= 1;
  EXPECT_NE(backup::ParseFileBackupRecord(lying.data(), std::uint32_t(lying.size()), &parsed), 0u);
  std::vector<std::uint8_t> open = rec;
  open.back() = 'x';
  EXPECT_NE(backup::ParseFileBackupRecord(open.data(), std::uint32_t(open.size()), &parsed), 0u);
  backup::FileBackupRequest relative = good;
  relative.location = "backups/";
  rec = backup::MakeFileBackupRecord(relative);
  EXPECT_EQ(backup::ParseFileBackupRecord(rec.data(), std::uint32_t(rec.size()), &parsed), 0x1100Au);
  backup::FileBackupRequest inside = good;
  inside.entries = {"/tmp"};
  rec = backup::MakeFileBackupRecord(inside);
  EXPECT_EQ(backup::ParseFileBackupRecord(rec.data(), std::uint32_t(rec.size()), &parsed), 0x1100Au)
      << "a backup folder inside what it backs up";
  backup::FileBackupRequest based = good;
  based.baseKind = 2;
  rec = backup::MakeFileBackupRecord(based);
  EXPECT_EQ(backup::ParseFileBackupRecord(rec.data(), std::uint32_t(rec.size()), &parsed), 0x1100Au);
  based.baseKind = 3;
  rec = backup::MakeFileBackupRecord(based);
  EXPECT_EQ(backup::ParseFileBackupRecord(rec.data(), std::uint32_t(rec.size()), &parsed), 65683u);
  // A partition entry names its partition by a handle.
  backup::FileBackupRequest partition = good;
  partition.entries = {"zyn://x/docs"};
  rec = backup::MakeFileBackupRecord(partition);
  EXPECT_EQ(backup::ParseFileBackupRecord(rec.data(), std::uint32_t(rec.size()), &parsed), 0x1100Au);
  // Masks as users write them.
  EXPECT_TRUE(backup::MatchesAnyMask("README", {"*.*"}));
  EXPECT_TRUE(backup::MatchesAnyMask("a.TXT", {"*.doc", "*.TXT"}));
  EXPECT_FALSE(backup::MatchesAnyMask(".hidden.txt", {"*.txt"}));
}

}  // namespace
