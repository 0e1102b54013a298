// New machine SIDs: finding the old one, drawing a new one, and replacing
// every form of it in an installation's hives, judged by hivexregedit.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/tests/ModelRig.h"
#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"
#include "tests/fixtures/Fixtures.h"
#include "winboot/SidChanger.h"
#include "winboot/tests/SidFiles.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

const char kOld[] = "S-1-5-21-123-45-6";

using sidtest::BinarySid;
using sidtest::Utf16;

std::string Find(const std::string& bytes) {
  return FindMachineSid(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(SidChanger, FindsTheAdministratorsPrefix) {
  const struct {
    std::string in, sid;
  } cases[] = {
      {"xx S-1-5-21-junk S-1-5-21-1-2-3-501 S-1-5-21-123-45-6-500 ", kOld},
      {"S-1-5-21-1-2-3-5001 S-1-5-21-0-2-3-500 S-1-5-21-4294967296-2-3-500", ""},
      {"S-1-5-21-4294967295-2-3-500", "S-1-5-21-4294967295-2-3"},
      {"\x01" + Utf16("S-1-5-21-123-45-6-500"), kOld},  // UTF-16 text at an odd offset
      {"S-1-5-21-7-8-9-500" + Utf16("S-1-5-21-123-45-6-500"), "S-1-5-21-7-8-9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.in), c.sid) << c.in;
}

TEST(SidChanger, OptionTextGivesFoldersAndTheReplacement) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V search, exclusive;
    const char* sid;
  } cases[] = {
      {"", {}, {}, ""},
      {"-Dwinnt;\\\\Win2", {"\\WINNT", "\\WIN2"}, {}, ""},
      {"/d windows , nt4 -Eother", {"\\WINDOWS", "\\NT4", "\\OTHER"}, {"\\OTHER"}, ""},
      {"-SS-1-5-21-987-65-4 -Dx", {"\\X"}, {}, "S-1-5-21-987-65-4"},
      {"-s bad -? -h -Q junk", {}, {}, "bad"},
      {"stray text -D;; ,", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SidOptions o = ParseSidOptions(c.text);
    EXPECT_EQ(o.search, c.search);
    EXPECT_EQ(o.exclusive, c.exclusive);
    EXPECT_EQ(o.sid, c.sid);
  }
  // At most 20 pieces are read.
  std::string many;
  for (int i = 0; i < 25; ++i) many += "-Dw" + std::to_string(i);
  EXPECT_EQ(ParseSidOptions(many).search.size(), 19u);
}

TEST(SidChanger, NewSidsKeepTheShapeAndChangeEveryFreeDigit) {
  std::set<std::string> seen;
  for (int round = 0; round < 50; ++round) {
    std::string sid;
    ASSERT_EQ(MakeNewSid(kOld, &sid), 0);
    ASSERT_EQ(sid.size(), sizeof kOld - 1);
    EXPECT_EQ(sid.substr(0, 9), "S-1-5-21-");
    EXPECT_EQ(sid[9], '1');
    EXPECT_EQ(sid[12], '-');
    EXPECT_EQ(sid[13], '1');
    EXPECT_EQ(sid[15], '-');
    EXPECT_EQ(sid[16], '1');
    for (int i : {10, 11, 14}) {
      EXPECT_NE(sid[i], kOld[i]);
      EXPECT_TRUE(sid[i] >= '1' && sid[i] <= '9');
    }
    seen.insert(sid);
  }
  // Three free digits of eight choices each: fifty draws are never all alike.
  EXPECT_GT(seen.size(), 10u);
  std::string sid;
  EXPECT_EQ(MakeNewSid("S-1-5-21-12-x-3", &sid), zerr::kBadParameter);
}

TEST(SidChanger, EveryFormIsReplacedButLongerNumbersAreOtherSids) {
  std::string bytes = std::string(kOld) + "-500|" + Utf16(std::string(kOld) + "-1001") + "|" +
                      BinarySid(123, 45, 6) + "|S-1-5-21-123-45-67-500";
  const std::string fresh = "S-1-5-21-198-17-1";
  const SidReplaceCounts counts =
      ReplaceSid(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), kOld, fresh, true);
  EXPECT_EQ(counts.text, 2u);
  EXPECT_EQ(counts.binary, 1u);
  EXPECT_EQ(bytes, fresh + "-500|" + Utf16(fresh + "-1001") + "|" + BinarySid(198, 17, 1) +
                       "|S-1-5-21-123-45-67-500");
}

// An installation folder whose hives hold the old SID as key names
// (8-bit), as UTF-16 string data and as binary SIDs.
class SidFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = m_dir.File("WINDOWS");
    ASSERT_TRUE(sidtest::MakeSidInstallation(m_folder, kOld));
  }

  // Every form of the SID in every file of the folder.
  int Occurrences(const std::string& sid) {
    std::uint32_t n[3] = {};
    std::sscanf(sid.c_str(), "S-1-5-21-%u-%u-%u", &n[0], &n[1], &n[2]);
    const std::string forms[] = {sid, Utf16(sid), BinarySid(n[0], n[1], n[2]).substr(4, 20)};
    int count = 0;
    for (const auto& [path, digest] : testrig::TreeManifest(m_folder)) {
      const std::string bytes = testrig::ReadFile(m_folder + path);
      for (const std::string& f : forms)
        for (std::size_t at = bytes.find(f); at != std::string::npos; at = bytes.find(f, at + 1)) ++count;
    }
    return count;
  }

  testrig::TempDir m_dir;
  std::string m_folder;
};

TEST_F(SidFolderTest, TheOldSidIsGoneFromEveryHive) {
  ASSERT_EQ(Occurrences(kOld), 7);
  std::string oldSid, newSid;
  std::vector<SidFileReport> report;
  ASSERT_EQ(ChangeSidInFolder(m_folder, "", &oldSid, &newSid, &report), 0);
  EXPECT_EQ(oldSid, kOld);
  EXPECT_EQ(Occurrences(kOld), 0);
  EXPECT_EQ(Occurrences(newSid), 7);
  ASSERT_EQ(report.size(), 6u);
  EXPECT_EQ(report[0].counts.text, 2u);  // the key name and the UTF-16 name
  EXPECT_EQ(report[0].counts.binary, 1u);
  EXPECT_EQ(report[1].counts.text + report[1].counts.binary, 0u);
  // The hives are still hives, and the key is found under its new name by
  // our library too, which follows the index's hashes and order.
  {
    CRegHiveHostFile file;
    ASSERT_EQ(file.Open(m_folder + "/system32/config/SOFTWARE", false), 0);
    CRegHive* hive = nullptr;
    ASSERT_EQ(RegHiveOpen(&file, &hive), 0);
    const std::string path = "ProfileList\\" + newSid + "-500";
    std::uint32_t key = 0;
    EXPECT_EQ(RegHiveOpenKey(hive, 0, path.data(), false, static_cast<std::uint32_t>(path.size()), &key), 0);
    (void)RegHiveClose(hive);
  }
  const std::string software = wintest::ExportHive(m_folder + "/system32/config/SOFTWARE");
  EXPECT_NE(software.find("ProfileList\\" + newSid + "-500]"), std::string::npos) << software;
  for (const char* hive : {"DEFAULT", "SAM", "SECURITY", "SYSTEM"})
    EXPECT_NE(wintest::ExportHive(m_folder + "/system32/config/" + hive).find("Owner"), std::string::npos);

  // A replacement of the right length is taken as it is.
  ASSERT_EQ(ChangeSidInFolder(m_folder, "S-1-5-21-999-99-9", &oldSid, &newSid, &report), 0);
  EXPECT_EQ(newSid, "S-1-5-21-999-99-9");
  EXPECT_EQ(Occurrences("S-1-5-21-999-99-9"), 7);
}

TEST_F(SidFolderTest, NothingIsWrittenWhenAFileIsMissing) {
  std::filesystem::remove(m_folder + "/system32/config/SECURITY");
  const auto before = testrig::TreeManifest(m_folder);
  std::string oldSid, newSid;
  std::vector<SidFileReport> report;
  EXPECT_EQ(ChangeSidInFolder(m_folder, "", &oldSid, &newSid, &report), zerr::kReadFile);
  EXPECT_EQ(testrig::ManifestDifference(before, testrig::TreeManifest(m_folder)), "");
}

TEST_F(SidFolderTest, AFailedWriteBackIsTheResult) {
  // The new file beside SAM cannot be made: a folder holds its name.
  std::filesystem::create_directories(m_folder + "/system32/config/SAM.zynk-new");
  std::string oldSid, newSid;
  std::vector<SidFileReport> report;
  EXPECT_NE(ChangeSidInFolder(m_folder, "", &oldSid, &newSid, &report), 0);
  ASSERT_EQ(report.size(), 4u);
  EXPECT_NE(report.back().result, 0u);
  EXPECT_NE(report.back().path.find("SAM"), std::string::npos);
  EXPECT_GT(Occurrences(kOld), 0);
}

using sidtest::Count;
using sidtest::Descriptor;
using sidtest::Pattern;

TEST(SidChanger, NtfsSharedDescriptorsTakeTheNewSidWithTheirHashesAndIndexes) {
  ZREQUIRE_TOOL("ntfs-3g");
  ZREQUIRE_TOOL("ntfssecaudit");
  ZREQUIRE_TOOL("ntfscat");
  if (std::string why = testrig::FacilityMissing(testrig::Facility::kFuse); !why.empty()) GTEST_SKIP() << why;
  testrig::TempDir dir;
  const std::string volume = dir.File("vol"), image = dir.File("disk.img");
  ASSERT_TRUE(sidtest::MakeNtfsWithDescriptors(volume, 123, 45, 6));
  testrig::MakeImage(image, 48 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=40MiB, type=7\n"));
  const testrig::PartSpan part = testrig::ListPartitions(image).at(0);
  testrig::CopyRange(volume, 0, image, part.offset(), part.bytes());
  const std::string oldPattern = Pattern(123, 45, 6);
  auto sds = [&](const std::string& vol) {
    const testrig::RunResult r = testrig::RunTool({"ntfscat", "-a", "0x80", "-n", "$SDS", vol, "$Secure"});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  };
  // Two descriptors, each naming the SID as owner and in its ACE, and each
  // with its mirror copy.
  ASSERT_EQ(Count(sds(volume), oldPattern), 8u);

  std::uint32_t changed = 0;
  // A stored hash that is not its descriptor's: nothing of $Secure is written.
  const std::string whole = testrig::ReadFile(image);
  const std::size_t at = whole.find(Descriptor(123, 45, 6, 1001));
  ASSERT_NE(at, std::string::npos);
  const std::string hash = whole.substr(at - 20, 4);
  testrig::WriteRange(image, at - 20, "\x01\x02\x03\x04");
  {
    const std::string damaged = testrig::Sha256(image);
    CModelRig rig({image});
    ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
    CPartitionBase* p = static_cast<CHardDisk*>(rig.Pc().GetFirstChild())->GetNextVolumePartition(nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ChangeSidInNtfsDescriptors(p, kOld, "S-1-5-21-198-17-1", &changed), merr::kNoFileSystem);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(testrig::Sha256(image), damaged);
  }
  testrig::WriteRange(image, at - 20, hash);
  {
    CModelRig rig({image});
    ASSERT_EQ(rig.Pc().LoadFromLibrary(rig.Library()), zerr::kSuccess);
    auto* disk = static_cast<CHardDisk*>(rig.Pc().GetFirstChild());
    CPartitionBase* p = disk->GetNextVolumePartition(nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ChangeSidInNtfsDescriptors(p, kOld, "S-1-5-21-19-1-1", &changed), zerr::kBadParameter);
    ASSERT_EQ(ChangeSidInNtfsDescriptors(p, kOld, "S-1-5-21-198-17-1", &changed), zerr::kSuccess);
  }
  EXPECT_EQ(changed, 2u);
  testrig::ExtractPartition(image, part, volume);
  const std::string after = sds(volume);
  EXPECT_EQ(Count(after, oldPattern), 0u);
  EXPECT_EQ(Count(after, Pattern(198, 17, 1)), 8u);
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
  // The real auditor recomputes every hash and walks both indexes.
  const testrig::RunResult audit = testrig::RunTool({"ntfssecaudit", "-a", volume});
  EXPECT_NE(audit.out.find("No errors were found"), std::string::npos) << audit.out << audit.err;
  for (const char* index : {"0 errors in $SII", "0 errors in $SDH", "0 errors in $SDS-1", "0 errors in $SDS-2"})
    EXPECT_NE(audit.out.find(index), std::string::npos) << audit.out;
  // Mounted, the files show the new owner (found through $SII).
  testrig::TempDir mnt;
  ASSERT_TRUE(testrig::RunTool({"ntfs-3g", "-o", "ro", volume, mnt.path()}).ok());
  const testrig::RunResult acl =
      testrig::RunTool({"getfattr", "-n", "system.ntfs_acl", "-e", "hex", "--only-values", mnt.File("c.txt")});
  EXPECT_TRUE(testrig::RunTool({"umount", mnt.path()}).ok());
  EXPECT_EQ(Count(acl.out, Pattern(198, 17, 1)), 2u) << acl.out;  // owner and ACE
}

}  // namespace
