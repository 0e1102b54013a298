// Growing FAT16 and FAT32 volumes through control code 30, with and without
// the conversion to FAT32: every file reads back byte-identical with mcopy
// and fsck.fat finds nothing to mend; requests that cannot be met change
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunTool;

using fattest::kMtoolsEnv;

using fattest::Pattern;

// A FAT volume of `mib` MiB filled by mtools so that chains are fragmented:
// files are written, every third removed, and larger ones added into the
// holes. `tree` gets what the volume holds afterwards.
void MakeVolume(const std::string& image, std::uint32_t bits, std::uint64_t mib, const std::string& tree,
                const std::string& scratch) {
  ASSERT_TRUE(RunTool({"mkfs.fat", "-F", std::to_string(bits), "-C", image, std::to_string(mib * 1024)}).ok());
  for (int i = 0; i < 60; ++i) {
    const std::string sub = i % 3 == 0 ? "" : i % 3 == 1 ? "/one" : "/one/Two Levels/three";
    testrig::WriteFile(scratch + "/first" + sub + "/File number " + std::to_string(i) + ".dat",
                       Pattern(1000 + 3000 * i, std::uint32_t(i)));
  }
  std::vector<std::string> put = {"mcopy", "-s", "-i", image};
  for (const auto& e : std::filesystem::directory_iterator(scratch + "/first")) put.push_back(e.path().string());
  put.push_back("::/");
  ASSERT_TRUE(RunTool(put, "", kMtoolsEnv).ok());
  for (int i = 0; i < 60; i += 9) {
    const std::string sub = i % 3 == 0 ? "" : i % 3 == 1 ? "one/" : "one/Two Levels/three/";
    std::string victim = "::/" + sub + "File number " + std::to_string(i) + ".dat";
    (void)RunTool({"mdel", "-i", image, victim}, "", kMtoolsEnv);
    RunTool({"rm", "-f", scratch + "/first/" + sub + "File number " + std::to_string(i) + ".dat"});
  }
  for (int i = 0; i < 5; ++i) {
    testrig::WriteFile(scratch + "/later/one/Later " + std::to_string(i) + ".bin", Pattern(200000 * (i + 1), 77));
  }
  ASSERT_TRUE(RunTool({"mcopy", "-s", "-i", image, scratch + "/later/one", "::/"}, "", kMtoolsEnv).ok());
  ASSERT_TRUE(RunTool({"cp", "-r", scratch + "/first/.", tree}).ok());
  ASSERT_TRUE(RunTool({"cp", "-r", scratch + "/later/.", tree}).ok());
}

struct t_Grow {
  std::uint32_t bits;
  std::uint64_t fromMiB, toMiB;
  std::uint32_t expectType;
  std::uint32_t expectSectorsPerCluster = 0;  // 0: not compared
};

std::uint32_t Grow(ZYNK::CZYNK* z, std::uint64_t bytes, ZYNK::IMessage* message, bool verify) {
  std::uint8_t in[16] = {};
  zbits::PutLE64(in, bytes);
  const ZHandle h = ZYNK::RegisterMessage(message);
  zbits::PutLE32(in + 8, h);
  zbits::PutLE32(in + 12, verify ? 1 : 0);
  const std::uint32_t rc = z->FsIoControl(30, in, sizeof in, nullptr, 0, nullptr);
  ZYNK::UnregisterMessage(h);
  return rc;
}

TEST(FatGrow, GrownAndConvertedVolumesKeepEveryFileAndPassFsck) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("fsck.fat");
  const t_Grow kCases[] = {
      {16, 64, 72, 0x20},     // the FAT grows over the first data clusters
      {16, 64, 1024, 0x20},   // larger clusters: old ones are grouped
      // The largest clusters keep FAT16: 2.6 GiB is 42,592 clusters of 64 KiB,
      // the first cluster size from the old one up that FAT16 can address.
      {16, 64, 2662, 0x20, 128},
      {16, 64, 5120, 0x40},   // beyond FAT16: converted to FAT32
      {32, 300, 2048, 0x40},  // FAT32 with a longer FAT
  };
  for (const t_Grow& c : kCases) {
    SCOPED_TRACE("FAT" + std::to_string(c.bits) + " " + std::to_string(c.fromMiB) + " -> " +
                 std::to_string(c.toMiB) + " MiB");
    testrig::TempDir dir;
    const std::string img = dir.File("vol.img"), tree = dir.File("tree");
    MakeVolume(img, c.bits, c.fromMiB, tree, dir.File("scratch"));
    ASSERT_TRUE(RunTool({"truncate", "-s", std::to_string(c.toMiB) + "M", img}).ok());
    fattest::CRecordingMessage message;
    {
      fattest::CMounted m(img);
      ASSERT_EQ(m.rc(), 0u);
      ASSERT_EQ(Grow(m.z(), c.toMiB << 20, &message, true), 0u);
      std::uint8_t type[4] = {};
      ASSERT_EQ(m.z()->FsIoControl(1, nullptr, 0, type, 4, nullptr), 0u);
      EXPECT_EQ(zbits::GetLE32(type), c.expectType);
    }
    EXPECT_EQ(message.questions.size(), c.expectType == 0x40 && c.bits == 16 ? 1u : 0u);
    auto fsck = RunTool({"fsck.fat", "-n", "-v", img});
    EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
    if (c.expectSectorsPerCluster != 0)
      EXPECT_EQ(std::uint8_t(testrig::ReadRange(img, 13, 1)[0]), c.expectSectorsPerCluster);
    auto out = RunTool({"mcopy", "-s", "-n", "-i", img, "::/", dir.File("out")}, "", kMtoolsEnv);
    ASSERT_TRUE(out.ok()) << out.err;
    EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(tree), testrig::TreeManifest(dir.File("out"))), "");
    // The driver mounts the result as the new kind, with the new size.
    fattest::CMounted again(img, 512, true);
    ASSERT_EQ(again.rc(), 0u);
    EXPECT_EQ(again.type(), c.expectType);
    std::uint8_t total[8] = {};
    ASSERT_EQ(again.z()->FsIoControl(12, nullptr, 0, total, 8, nullptr), 0u);
    EXPECT_EQ(zbits::GetLE64(total), (c.toMiB << 20) / 512);
  }
}

TEST(FatGrow, RequestsThatCannotBeMetChangeNothing) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("mcopy");
  testrig::TempDir dir;
  const std::string img = dir.File("vol.img"), tree = dir.File("tree");
  MakeVolume(img, 16, 64, tree, dir.File("scratch"));
  ASSERT_TRUE(RunTool({"truncate", "-s", "5G", img}).ok());
  const std::string before = testrig::Sha256(img, 0, 64 << 20);
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    fattest::CRecordingMessage no;
    no.answer = ZYNK::MSG_ANSWER_NO;
    EXPECT_EQ(Grow(m.z(), 5ULL << 30, &no, false), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    ASSERT_EQ(no.questions.size(), 1u);
    EXPECT_NE(no.questions[0].find("Do you want to convert FAT16 to FAT32?"), std::string::npos);
    // Without anyone to ask, the conversion counts as refused.
    EXPECT_EQ(Grow(m.z(), 5ULL << 30, nullptr, false), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
    EXPECT_EQ(Grow(m.z(), 32ULL << 20, nullptr, false), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(Grow(m.z(), 64ULL << 20, nullptr, false), 0u);
    EXPECT_EQ(Grow(m.z(), 6ULL << 30, nullptr, false), ZYNK::ZYNK_ERR_BAD_PARAMETERS);  // past the device
    // An open file keeps the old layout's clusters: refused.
    void* h = nullptr;
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/File number 3.dat", 0), 0u);
    fattest::CRecordingMessage yes;
    EXPECT_EQ(Grow(m.z(), 1ULL << 30, &yes, false), ZYNK::ZYNK_ERR_CANCELLED);
    EXPECT_EQ(m.z()->Close(h), 0u);
  }
  EXPECT_EQ(testrig::Sha256(img, 0, 64 << 20), before);
  {
    fattest::CMounted m(img, 512, true);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(Grow(m.z(), 1ULL << 30, nullptr, false), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  }
}

TEST(FatGrow, BadSectorsOfTheAddedAreaBecomeBadClusters) {
  ZREQUIRE_TOOL("mkfs.fat");
  ZREQUIRE_TOOL("fsck.fat");
  testrig::TempDir dir;
  const std::string img = dir.File("vol.img"), tree = dir.File("tree");
  MakeVolume(img, 32, 300, tree, dir.File("scratch"));
  ASSERT_TRUE(RunTool({"truncate", "-s", "400M", img}).ok());
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    m.device().badSectors = {(350ULL << 20) / 512};
    fattest::CRecordingMessage message;
    ASSERT_EQ(Grow(m.z(), 400ULL << 20, &message, true), 0u);
    std::uint8_t out[32] = {};
    ASSERT_EQ(m.z()->FsIoControl(15, nullptr, 0, out, sizeof out, nullptr), 0u);
    EXPECT_EQ(zbits::GetLE32(out), 1u);
  }
  auto fsck = RunTool({"fsck.fat", "-n", img});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
}

}  // namespace
