// Drive letters and volume keys of a SYSTEM hive after a partition moved,
// was resized or a dynamic volume became a partition; judged by
// hivexregedit --export.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg/src/RegHiveFile.h"
#include "tests/fixtures/Fixtures.h"
#include "winboot/WinReferences.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

constexpr std::uint32_t kReferencesSignature = 0x1BADCAFE;
using testrig::kMiB;
const std::uint8_t kGuid1[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const std::uint8_t kGuid2[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
const char kVolumes[] = "[\\ControlSet001\\Enum\\STORAGE\\Volume\\";
const char kClassGuid[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

std::string Mbr(std::uint32_t signature, std::uint64_t offset) {
  std::uint8_t d[12];
  zbits::PutLE32(d, signature);
  zbits::PutLE64(d + 4, offset);
  return wintest::Hex(d, 12);
}
std::string Dmio(const std::uint8_t* guid) {
  std::string d = "DMIO:ID:";
  d.append(reinterpret_cast<const char*>(guid), 16);
  return wintest::Hex(d.data(), d.size());
}

class WinReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_hive = m_dir.File("system");
    const std::string s = "[HKEY_LOCAL_MACHINE\\SYSTEM\\";
    const std::string reg =
        s + "MountedDevices]\n"
            "\"\\\\DosDevices\\\\C:\"=hex:" + Mbr(kReferencesSignature, 1 * kMiB) + "\n"
            "\"\\\\DosDevices\\\\D:\"=hex:" + Mbr(kReferencesSignature, 2 * kMiB) + "\n"
            "\"\\\\??\\\\Volume{one}\"=hex:" + Mbr(kReferencesSignature, 1 * kMiB) + "\n"
            "\"\\\\DosDevices\\\\E:\"=hex:" + Dmio(kGuid1) + "\n"
            "\"\\\\DosDevices\\\\F:\"=hex:" + Dmio(kGuid2) + "\n\n" +
        s + "Select]\n\"Current\"=dword:00000001\n\n" + s + "ControlSet001]\n\n" + s + "ControlSet001\\Enum]\n\n" + s +
        "ControlSet001\\Enum\\STORAGE]\n\n" + s + "ControlSet001\\Enum\\STORAGE\\Volume]\n\n" + s +
        "ControlSet001\\Enum\\STORAGE\\Volume\\1&30a96598&0&Signature1BADCAFEOffset100000Length1000000]\n"
        "\"Class\"=\"Volume\"\n\n";
    ASSERT_TRUE(wintest::MergeHive(m_hive, "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM", reg));
  }

  bool Fix(const PartMoveRecord* move, const std::vector<PartIdRecord>* list) {
    CRegHiveHostFile file;
    EXPECT_EQ(file.Open(m_hive, true), zerr::kSuccess);
    return FixMountedDevicesInHive(&file, move, list);
  }
  static PartMoveRecord Move(std::uint64_t oldOffset, std::uint64_t oldLength, std::uint64_t newOffset,
                             std::uint64_t newLength) {
    PartMoveRecord m{};
    m.oldSignature = kReferencesSignature;
    m.newSignature = kReferencesSignature;
    m.oldOffset = oldOffset;
    m.oldLength = oldLength;
    m.newOffset = newOffset;
    m.newLength = newLength;
    return m;
  }
  static std::string Letter(const char* name, const std::string& hex) {
    return std::string("\"\\\\DosDevices\\\\") + name + "\"=hex(3):" + hex + "\n";
  }
  static std::string NewKey(const std::string& name) {
    // The export lists values by name.
    return kVolumes + name + "]\n\"Class\"=" + wintest::SzHex("Volume") + "\n\"ClassGUID\"=" +
           wintest::SzHex(kClassGuid) + "\n\"ConfigFlags\"=dword:00000000\n\"Service\"=" + wintest::SzHex("volsnap") +
           "\n";
  }

  testrig::TempDir m_dir;
  std::string m_hive;
};

TEST_F(WinReferencesTest, AMovedPartitionKeepsItsLetterAndGetsAVolumeKey) {
  const PartMoveRecord move = Move(1 * kMiB, 16 * kMiB, 2 * kMiB, 16 * kMiB);
  ASSERT_TRUE(Fix(&move, nullptr));
  const std::string out = wintest::ExportHive(m_hive);
  EXPECT_NE(out.find(Letter("C:", Mbr(kReferencesSignature, 2 * kMiB))), std::string::npos) << out;
  EXPECT_EQ(out.find("\\\\DosDevices\\\\D:"), std::string::npos);
  EXPECT_NE(out.find("\"\\\\??\\\\Volume{one}\"=hex(3):" + Mbr(kReferencesSignature, 1 * kMiB)), std::string::npos);
  EXPECT_NE(out.find(Letter("E:", Dmio(kGuid1))), std::string::npos);
  EXPECT_NE(out.find(NewKey("1&30A96598&0&Signature1BADCAFEOffset200000Length1000000")), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kVolumes) + "1&30a96598&0&Signature1BADCAFEOffset100000Length1000000]"),
            std::string::npos);
}

// Two partitions moved up together, the first into the place the second
// left: each letter follows its own partition once, and none is dropped.
TEST_F(WinReferencesTest, ChainedMovesAreAppliedOnce) {
  const std::vector<PartMoveRecord> moves = {Move(1 * kMiB, 16 * kMiB, 2 * kMiB, 16 * kMiB),
                                             Move(2 * kMiB, 16 * kMiB, 3 * kMiB, 16 * kMiB)};
  CRegHiveHostFile file;
  ASSERT_EQ(file.Open(m_hive, true), zerr::kSuccess);
  ASSERT_TRUE(FixMountedDevicesInHive(&file, moves, nullptr));
  file.Close();
  const std::string out = wintest::ExportHive(m_hive);
  EXPECT_NE(out.find(Letter("C:", Mbr(kReferencesSignature, 2 * kMiB))), std::string::npos) << out;
  EXPECT_NE(out.find(Letter("D:", Mbr(kReferencesSignature, 3 * kMiB))), std::string::npos) << out;
  EXPECT_NE(out.find(NewKey("1&30A96598&0&Signature1BADCAFEOffset200000Length1000000")), std::string::npos) << out;
}

TEST_F(WinReferencesTest, AResizedPartitionGetsAKeyOnlyWhenItHadOne) {
  const PartMoveRecord grown = Move(1 * kMiB, 16 * kMiB, 1 * kMiB, 32 * kMiB);
  EXPECT_FALSE(Fix(&grown, nullptr));
  std::string out = wintest::ExportHive(m_hive);
  EXPECT_NE(out.find(Letter("C:", Mbr(kReferencesSignature, 1 * kMiB))), std::string::npos);
  EXPECT_NE(out.find(Letter("D:", Mbr(kReferencesSignature, 2 * kMiB))), std::string::npos);
  EXPECT_NE(out.find(NewKey("1&30A96598&0&Signature1BADCAFEOffset100000Length2000000")), std::string::npos) << out;

  const std::string before = testrig::Sha256(m_hive);
  const PartMoveRecord unknown = Move(1 * kMiB, 8 * kMiB, 1 * kMiB, 64 * kMiB);
  EXPECT_FALSE(Fix(&unknown, nullptr));
  EXPECT_EQ(testrig::Sha256(m_hive), before);
  PartMoveRecord gpt = Move(1 * kMiB, 16 * kMiB, 2 * kMiB, 16 * kMiB);
  gpt.gpt = 1;
  EXPECT_FALSE(Fix(&gpt, nullptr));
  EXPECT_EQ(testrig::Sha256(m_hive), before);
}

TEST_F(WinReferencesTest, DynamicVolumesBecomePartitions) {
  PartIdRecord r{};
  std::memcpy(r.volumeGuid, kGuid1, 16);
  r.signature = 0x600DF00D;
  r.offset = 0x7E00;
  r.length = 4 * kMiB;
  const std::vector<PartIdRecord> list = {r};
  ASSERT_TRUE(Fix(nullptr, &list));
  const std::string out = wintest::ExportHive(m_hive);
  EXPECT_NE(out.find(Letter("E:", Mbr(0x600DF00D, 0x7E00))), std::string::npos) << out;
  EXPECT_NE(out.find(Letter("F:", Dmio(kGuid2))), std::string::npos);
  EXPECT_NE(out.find(NewKey("1&30A96598&0&Signature600DF00DOffset7E00Length400000")), std::string::npos) << out;
}

TEST_F(WinReferencesTest, VolumeKeysGetTheirClass) {
  // The key has "Class" and lacks "ClassGUID".
  CRegHiveHostFile file;
  ASSERT_EQ(file.Open(m_hive, true), zerr::kSuccess);
  EXPECT_TRUE(RepairVolumeClassKeysInHive(&file));
  file.Close();
  std::string out = wintest::ExportHive(m_hive);
  EXPECT_NE(out.find("Length1000000]\n\"Class\"=" + wintest::SzHex("Volume") + "\n\"ClassGUID\"=" + wintest::SzHex(kClassGuid)),
            std::string::npos)
      << out;
  const std::string before = testrig::Sha256(m_hive);
  CRegHiveHostFile again;
  ASSERT_EQ(again.Open(m_hive, true), zerr::kSuccess);
  EXPECT_FALSE(RepairVolumeClassKeysInHive(&again));
  again.Close();
  EXPECT_EQ(testrig::Sha256(m_hive), before);
}

}  // namespace
