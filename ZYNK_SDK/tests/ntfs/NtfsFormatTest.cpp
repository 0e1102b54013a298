// Volumes formatted as NTFS through the driver: ntfsinfo, ntfsls, ntfsfix
// and sleuthkit accept every size, cluster size and sector size; an ntfs-3g
// mount writes files onto them and reads them back; the driver mounts them;
// bad sectors and impossible requests are refused before anything is
// written.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ZYNK_SDK/src/api/Upcase.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFormat.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "ZYNK_SDK/tests/ntfs/NtfsTestKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using testrig::RunTool;

using ntfstest::FormatVolume;

// What the real tools say of a volume; empty when all of them accept it.
std::string ToolComplaints(const std::string& image, const std::string& label) {
  std::string out;
  auto info = RunTool({"ntfsinfo", "-m", image});
  if (!info.ok()) out += "ntfsinfo: " + info.out + info.err + "\n";
  if (info.out.find("Volume Name: " + label) == std::string::npos) out += "ntfsinfo label: " + info.out + "\n";
  auto fix = RunTool({"ntfsfix", "-n", image});
  if (!fix.ok() || fix.out.find("FAILED") != std::string::npos) out += "ntfsfix: " + fix.out + fix.err + "\n";
  auto ls = RunTool({"ntfsls", "-a", "-s", image});
  if (!ls.ok() || ls.out.find("$Extend") == std::string::npos || ls.out.find("$UpCase") == std::string::npos) {
    out += "ntfsls: " + ls.out + ls.err + "\n";
  }
  auto fsstat = RunTool({"fsstat", "-f", "ntfs", image});
  if (!fsstat.ok() || fsstat.out.find("NTFS") == std::string::npos) out += "fsstat: " + fsstat.out + fsstat.err + "\n";
  return out;
}

struct t_Case {
  std::uint64_t mib;
  std::uint32_t sector, cluster;
};

TEST(NtfsFormat, SizesClustersAndSectorsPassTheRealToolsAndTakeFiles) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("fsstat");
  const t_Case kCases[] = {
      {16, 512, 512}, {48, 512, 1024}, {64, 512, 4096}, {160, 512, 65536}, {40, 512, 2048}, {192, 4096, 4096},
      {200, 4096, 16384},
  };
  for (const t_Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.mib) + " MiB, sectors " + std::to_string(c.sector) + ", clusters " +
                 std::to_string(c.cluster));
    testrig::TempDir dir;
    const std::string img = dir.File("vol.img");
    testrig::MakeImage(img, c.mib << 20);
    {
      fattest::CFileDevice device(img, c.sector);
      fattest::CRecordingMessage message;
      // 16 MiB is below what the driver's format entry allows; the
      // formatter itself takes it.
      const std::uint32_t rc =
          c.mib < 20 ? ZYNK::FormatNtfs(ZYNK_GetMemoryManager(), &device, ZYNK_GetStringsService(),
                                        ZYNK_GetTimeService(), &message, 0, c.cluster, ZYNK::STR_CHAR, "Formatted",
                                        nullptr, nullptr)
                     : FormatVolume(device, c.cluster, &message);
      ASSERT_EQ(rc, 0u);
      ASSERT_FALSE(message.lines.empty());
      EXPECT_NE(message.lines.back().find("Gb are available"), std::string::npos);
    }
    EXPECT_EQ(ToolComplaints(img, "Formatted"), "");
    // ntfs-3g writes into the new volume, then reads everything back.
    std::map<std::string, std::string> files = {{"/a.txt", "first file"},
                                                {"/dir/b.bin", fattest::Pattern(300000, 7)},
                                                {"/dir/sub/c", fattest::Pattern(c.cluster * 3 + 5, 9)}};
    for (int i = 0; i < 40; ++i) files["/many/f" + std::to_string(i)] = fattest::Pattern(100 + i, i);
    ASSERT_TRUE(testrig::NtfsPut(img, files));
    testrig::TempDir out;
    ASSERT_TRUE(testrig::ExtractVolume(img, testrig::Fs::kNtfs, out.File("files")));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, testrig::Fs::kNtfs),
                                          testrig::TreeManifest(out.File("files"))),
              "");
    auto fix = RunTool({"ntfsfix", "-n", img});
    EXPECT_TRUE(fix.ok()) << fix.out << fix.err;
    // The driver mounts it and finds the files ntfs-3g wrote.
    fattest::CMounted m(img, c.sector);
    ASSERT_EQ(m.rc(), 0u);
    std::set<std::string> names;
    ASSERT_EQ(fattest::ListFolder(m.z(), u"/dir", &names), 0u);
    EXPECT_EQ(names, (std::set<std::string>{"b.bin", "sub/"}));
  }
}

TEST(NtfsFormat, TwoTebibyteSparseVolume) {
  ZREQUIRE_TOOL("ntfsinfo");
  testrig::TempDir dir;
  const std::string img = dir.File("huge.img");
  ASSERT_EQ(ntfstest::MakeFormattedImage(img, 2ULL << 40, 4096, "Huge"), 0u);
  EXPECT_EQ(ToolComplaints(img, "Huge"), "");
  const std::map<std::string, std::string> files = {{"/big/one", fattest::Pattern(70000, 3)}};
  ASSERT_TRUE(testrig::NtfsPut(img, files));
  testrig::TempDir out;
  ASSERT_TRUE(testrig::ExtractVolume(img, testrig::Fs::kNtfs, out.File("files")));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, testrig::Fs::kNtfs),
                                        testrig::TreeManifest(out.File("files"))),
            "");
}

// The root's descriptor, which new folders and files inherit, leaves full
// control to the system and the administrators only, and nothing is owned
// by an account made up for the format.
TEST(NtfsFormat, TheRootIsNotWritableByEveryone) {
  ZREQUIRE_TOOL("ntfssecaudit");
  testrig::TempDir dir;
  const std::string img = dir.File("vol.img");
  ASSERT_EQ(ntfstest::MakeFormattedImage(img, 40ULL << 20, 4096, "Rights"), 0u);
  const auto root = RunTool({"ntfssecaudit", "-v", img, "/"});
  ASSERT_TRUE(root.ok()) << root.out << root.err;
  EXPECT_NE(root.out.find("Windows owner S-1-5-32-544"), std::string::npos) << root.out;
  // Other users read and run, they do not write.
  EXPECT_NE(root.out.find("mode 0755"), std::string::npos) << root.out;
  const auto audit = RunTool({"ntfssecaudit", "-a", img});
  EXPECT_TRUE(audit.ok()) << audit.out << audit.err;
  // No domain account (S-1-5-21-...) anywhere on the volume.
  const std::string raw = testrig::ReadFile(img);
  const std::string domainSid("\x01\x05\0\0\0\0\0\x05\x15\0\0\0", 12);
  EXPECT_EQ(raw.find(domainSid), std::string::npos);
}

TEST(NtfsFormat, LayoutFollowsTheRules) {
  ZREQUIRE_TOOL("ntfscat");
  // $LogFile by volume size: 2 MiB up to 256 MiB, then volume / 128, at
  // most 4 MiB; volumes of 2^32 sectors and more take 4 MiB directly.
  EXPECT_EQ(ZYNK::NtfsLogFileSize((200ULL << 20) / 512, 512, 4096), 2u << 20);
  EXPECT_EQ(ZYNK::NtfsLogFileSize((384ULL << 20) / 512, 512, 4096), 3u << 20);
  EXPECT_EQ(ZYNK::NtfsLogFileSize((512ULL << 20) / 512, 512, 4096), 4u << 20);
  EXPECT_EQ(ZYNK::NtfsLogFileSize(1ULL << 33, 512, 65536), 4u << 20);

  // Windows 6: the newer upcase table; the bitmap's bits past the last
  // cluster are set up to a multiple of 64.
  testrig::TempDir dir;
  const std::string img = dir.File("vol.img");
  testrig::MakeImage(img, (100ULL << 20) + 3 * 4096);
  ZYNK::OptFormat options{};
  options.windowsVersion = 6;
  options.compressRoot = 1;
  {
    fattest::CFileDevice device(img);
    ASSERT_EQ(FormatVolume(device, 8192, nullptr, "", &options), 0u);
  }
  std::vector<std::uint16_t> table(0x10000);
  ZYNK::BuildUpcaseTable(2, table.data());
  auto up = RunTool({"ntfscat", img, "$UpCase"});
  ASSERT_EQ(up.out.size(), 0x20000u);
  EXPECT_EQ(std::memcmp(up.out.data(), table.data(), 0x20000), 0);
  auto bitmap = RunTool({"ntfscat", img, "$Bitmap"});
  const std::uint64_t clusters = ((100ULL << 20) + 3 * 4096 - 512) / 8192;
  ASSERT_GE(bitmap.out.size() * 8, (clusters + 63) / 64 * 64);
  for (std::uint64_t c = clusters; c < (clusters + 63) / 64 * 64; ++c) {
    EXPECT_TRUE((std::uint8_t(bitmap.out[c / 8]) >> (c % 8)) & 1) << c;
  }
  EXPECT_FALSE((std::uint8_t(bitmap.out[(clusters - 1) / 8]) >> ((clusters - 1) % 8)) & 1);
  // With 8 KiB clusters the root is never compressed; no label, no name.
  auto info = RunTool({"ntfsinfo", "-m", img});
  EXPECT_NE(info.out.find("Volume Version: 3.0"), std::string::npos) << info.out;
  auto root = RunTool({"ntfsinfo", "-i", "5", img});
  EXPECT_EQ(root.out.find("COMPRESSED"), std::string::npos) << root.out;

  // 64 KiB clusters: the MFT starts with a cluster's worth of records.
  const std::string wide = dir.File("wide.img");
  testrig::MakeImage(wide, 200ULL << 20);
  {
    fattest::CFileDevice device(wide);
    ASSERT_EQ(FormatVolume(device, 65536, nullptr), 0u);
  }
  auto mft = RunTool({"ntfsinfo", "-i", "0", wide});
  EXPECT_NE(mft.out.find("Data size:\t\t 65536"), std::string::npos) << mft.out;
}

TEST(NtfsFormat, RefusalsWriteNothing) {
  testrig::TempDir dir;
  const std::string img = dir.File("vol.img");
  testrig::MakeImage(img, 64ULL << 20);
  fattest::CFileDevice device(img);
  // A bad sector in the boot area; cluster sizes that cannot be; a volume
  // below 40,960 sectors through the driver's entry point.
  device.badSectors = {3};
  EXPECT_EQ(FormatVolume(device, 4096, nullptr, "x", nullptr, false), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  device.badSectors.clear();
  EXPECT_EQ(FormatVolume(device, 3000, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(FormatVolume(device, 131072, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(ZYNK::FormatNtfs(ZYNK_GetMemoryManager(), &device, ZYNK_GetStringsService(), ZYNK_GetTimeService(),
                             nullptr, 768, 4096, ZYNK::STR_CHAR, nullptr, nullptr, nullptr),
            ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(device.writes, 0u);
  const std::string small = dir.File("small.img");
  testrig::MakeImage(small, 40959ULL * 512);
  fattest::CFileDevice tiny(small);
  EXPECT_EQ(FormatVolume(tiny, 512, nullptr), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(tiny.writes, 0u);
  // A cancel while the bitmap is written stops the format.
  fattest::CRecordingMessage message;
  message.cancelAfter = 0;
  EXPECT_EQ(FormatVolume(device, 4096, &message), ZYNK::ZYNK_ERR_CANCELLED);
}

TEST(NtfsFormat, UnreadableSectorsBecomeBadClusters) {
  ZREQUIRE_TOOL("istat");
  testrig::TempDir dir;
  const std::string img = dir.File("vol.img");
  testrig::MakeImage(img, 64ULL << 20);
  {
    fattest::CFileDevice device(img);
    device.badSectors = {80000, 80001, 100003};
    fattest::CRecordingMessage message;
    ASSERT_EQ(FormatVolume(device, 4096, &message, "bad", nullptr, false), 0u);
  }
  EXPECT_EQ(ToolComplaints(img, "bad"), "");
  // $BadClus:$Bad maps clusters 10000 and 12500 (sectors / 8) and is a hole
  // elsewhere.
  auto bad = RunTool({"istat", "-f", "ntfs", img, "8-128-2"});
  EXPECT_NE(bad.out.find("10000 "), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("12500 "), std::string::npos) << bad.out;
  auto used = RunTool({"blkstat", "-f", "ntfs", img, "10000"});
  EXPECT_NE(used.out.find("Allocated"), std::string::npos) << used.out;
}

TEST(NtfsFormat, RangeListMergesSplitsAndCounts) {
  ZYNK::CRangeList list(ZYNK_GetMemoryManager());
  ASSERT_TRUE(list.Add(5, 5));
  ASSERT_TRUE(list.Add(10, 3));
  std::uint32_t first = 0, count = 0;
  ASSERT_TRUE(list.First(&first, &count));
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(count, 8u);
  EXPECT_FALSE(list.Next(&first, &count));
  ASSERT_TRUE(list.Remove(7, 2));
  ASSERT_TRUE(list.First(&first, &count));
  EXPECT_EQ(std::make_pair(first, count), std::make_pair(5u, 2u));
  ASSERT_TRUE(list.Next(&first, &count));
  EXPECT_EQ(std::make_pair(first, count), std::make_pair(9u, 4u));
  EXPECT_EQ(list.GetCount(), 6u);
  // Overlapping additions count each value once.
  ASSERT_TRUE(list.Add(0, 20));
  EXPECT_EQ(list.GetCount(), 20u);
  ASSERT_TRUE(list.Add(30, 1));
  EXPECT_TRUE(list.Contains(30));
  EXPECT_FALSE(list.Contains(29));
  std::uint32_t v = 0, seen = 0;
  for (bool more = list.FirstValue(&v); more; more = list.NextValue(&v)) ++seen;
  EXPECT_EQ(seen, 21u);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0u);
}

}  // namespace
