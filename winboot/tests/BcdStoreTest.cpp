// BCD store editing on stores written by hivexregedit, judged by
// hivexregedit --export and hivexsh.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "reg/src/RegHiveFile.h"
#include "tests/fixtures/Fixtures.h"
#include "winboot/BcdStore.h"
#include "winboot/tests/WinTestFiles.h"

namespace {

using wintest::Hex;
using wintest::NamesHex;
using wintest::SzHex;

constexpr std::uint32_t kSignature = 0x1BADCAFE;
using testrig::kMiB;
const char kBootMgr[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
const char kLoaderA[] = "{aaaaaaaa-0000-0000-0000-000000000001}";
const char kLoaderB[] = "{bbbbbbbb-0000-0000-0000-000000000002}";
const char kLoaderC[] = "{cccccccc-0000-0000-0000-000000000003}";

std::string DeviceHex(std::uint32_t signature, std::uint64_t offset) {
  const BcdDeviceElement e = BcdMbrDevice(signature, offset);
  return Hex(&e, sizeof e);
}
std::string Key(const char* object, const char* rest = "") {
  return std::string("[\\Objects\\") + object + rest + "]";
}

class BcdStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store = m_dir.File("BCD");
    wintest::CBcdReg reg;
    reg.Object(kBootMgr, 0x10100002, DeviceHex(kSignature, 1 * kMiB), false);
    reg.DisplayOrder(kBootMgr, {kLoaderA, kLoaderB});
    reg.Object(kLoaderA, 0x10200003, DeviceHex(kSignature, 1 * kMiB), true);
    reg.Object(kLoaderB, 0x10200003, DeviceHex(kSignature, 2 * kMiB), true);
    reg.Object(kLoaderC, 0x10200003, DeviceHex(kSignature, 2 * kMiB), true);
    ASSERT_TRUE(reg.Write(m_store));
  }

  // Each operation gets its own file object, as the callers open the store.
  template <class Op>
  EngineError Run(Op op) {
    CRegHiveHostFile file;
    if (file.Open(m_store, true) != zerr::kSuccess) return zerr::kCantOpenFile;
    return op(&file);
  }
  void ExpectOpens() {
    const testrig::RunResult r = testrig::RunTool({"hivexsh", m_store}, "ls\ncd Objects\nls\nexit\n");
    EXPECT_TRUE(r.ok()) << r.err;
  }

  testrig::TempDir m_dir;
  std::string m_store;
};

TEST_F(BcdStoreTest, ChainedMovesRewriteEachDeviceOnce) {
  // A (and the boot manager) at 1 MiB go to 2 MiB, B and C at 2 MiB to 3 MiB.
  std::uint32_t count = 0;
  ASSERT_EQ(Run([&](IRegHiveFile* f) {
              return BcdRewriteMbrDevices(f, {{kSignature, kSignature, 1 * kMiB, 2 * kMiB},
                                              {kSignature, kSignature, 2 * kMiB, 3 * kMiB}},
                                          &count);
            }),
            0u);
  EXPECT_EQ(count, 7u);  // every device element, once
  ExpectOpens();
  const std::string out = wintest::ExportHive(m_store);
  auto element = [](std::uint64_t offset) { return "\n\"Element\"=hex(3):" + DeviceHex(kSignature, offset); };
  for (const char* e : {"\\Elements\\11000001", "\\Elements\\21000001"}) {
    EXPECT_NE(out.find(Key(kLoaderA, e) + element(2 * kMiB)), std::string::npos) << out;
    EXPECT_NE(out.find(Key(kLoaderB, e) + element(3 * kMiB)), std::string::npos) << out;
    EXPECT_NE(out.find(Key(kLoaderC, e) + element(3 * kMiB)), std::string::npos) << out;
  }
  EXPECT_NE(out.find(Key(kBootMgr, "\\Elements\\11000001") + element(2 * kMiB)), std::string::npos);
}

TEST_F(BcdStoreTest, CountAndRewriteDevices) {
  bool found = false;
  ASSERT_EQ(Run([&](IRegHiveFile* f) { return BcdCountMbrEntries(f, kSignature, 1 * kMiB, &found); }), 0u);
  EXPECT_TRUE(found);
  // The right signature with another start offset names another partition.
  ASSERT_EQ(Run([&](IRegHiveFile* f) { return BcdCountMbrEntries(f, kSignature, 3 * kMiB, &found); }), 0u);
  EXPECT_FALSE(found);
  const std::string before = testrig::Sha256(m_store);
  std::uint32_t count = 9, second = 9;
  ASSERT_EQ(Run([&](IRegHiveFile* f) {
              return BcdRewriteMbrDevice(f, kSignature, 0x600DF00D, 3 * kMiB, 5 * kMiB, &count, &second);
            }),
            0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(testrig::Sha256(m_store), before);

  ASSERT_EQ(Run([&](IRegHiveFile* f) {
              return BcdRewriteMbrDevice(f, kSignature, 0x600DF00D, 1 * kMiB, 5 * kMiB, &count, nullptr);
            }),
            0u);
  EXPECT_EQ(count, 3u);  // the boot manager's device and both of loader A's
  ExpectOpens();
  const std::string out = wintest::ExportHive(m_store);
  const std::string moved = "\"Element\"=hex(3):" + DeviceHex(0x600DF00D, 5 * kMiB);
  for (const std::string& key : {Key(kBootMgr, "\\Elements\\11000001"), Key(kLoaderA, "\\Elements\\11000001"),
                                 Key(kLoaderA, "\\Elements\\21000001")})
    EXPECT_NE(out.find(key + "\n" + moved), std::string::npos) << key << "\n" << out;
  EXPECT_NE(out.find(Key(kLoaderB, "\\Elements\\11000001") + "\n\"Element\"=hex(3):" + DeviceHex(kSignature, 2 * kMiB)),
            std::string::npos);
}

TEST_F(BcdStoreTest, RemovingListedAndUnlistedLoadersOfAPartition) {
  ASSERT_EQ(Run([&](IRegHiveFile* f) { return BcdRemoveMbrEntries(f, kSignature, 2 * kMiB); }), 0u);
  ExpectOpens();
  const std::string out = wintest::ExportHive(m_store);
  EXPECT_EQ(out.find(kLoaderB), std::string::npos);
  EXPECT_EQ(out.find(kLoaderC), std::string::npos);
  EXPECT_NE(out.find(Key(kLoaderA, "\\Elements\\21000001")), std::string::npos);
  EXPECT_NE(out.find(Key(kBootMgr, "\\Elements\\24000001") + "\n\"Element\"=hex(7):" + NamesHex({kLoaderA})),
            std::string::npos)
      << out;
  const std::string before = testrig::Sha256(m_store);
  EXPECT_EQ(Run([&](IRegHiveFile* f) { return BcdRemoveMbrEntries(f, kSignature, 2 * kMiB); }), bcd::kNotFound);
  EXPECT_EQ(testrig::Sha256(m_store), before);
}

TEST_F(BcdStoreTest, AddingLoadersTakesGuidsFromTheCache) {
  ASSERT_EQ(Run([&](IRegHiveFile* f) { return BcdAddMbrEntry(f, 0x600DF00D, 7 * kMiB, bcd::kVista); }), 0u);
  ASSERT_EQ(Run([&](IRegHiveFile* f) { return BcdAddMbrEntry(f, 0x600DF00D, 9 * kMiB, bcd::kEarlierWindows); }), 0u);
  ExpectOpens();
  // Times 999,995 and 999,996 of the cached range, counted from 1582.
  std::uint8_t first[16], second[16];
  for (auto [guid, time] : {std::pair{first, 999'995ull}, std::pair{second, 999'996ull}}) {
    const std::uint64_t t = time + 0x146BF33E42C000ull;
    zbits::PutLE32(guid, static_cast<std::uint32_t>(t));
    zbits::PutLE16(guid + 4, static_cast<std::uint16_t>(t >> 32));
    zbits::PutLE16(guid + 6, static_cast<std::uint16_t>(((t >> 48) & 0xFFF) + 0x1000));
    guid[8] = 0x80 | 0x12;
    guid[9] = 0x34;
    std::memcpy(guid + 10, "abcdef", 6);
  }
  char a[37], b[37];
  ASSERT_EQ(GuidToLowerString(first, a, sizeof a), 36u);
  ASSERT_EQ(GuidToLowerString(second, b, sizeof b), 36u);
  const std::string vista = std::string("{") + a + "}", earlier = std::string("{") + b + "}";
  const std::string out = wintest::ExportHive(m_store);
  EXPECT_NE(out.find(Key(kBootMgr, "\\Elements\\24000001") + "\n\"Element\"=hex(7):" +
                     NamesHex({kLoaderA, kLoaderB, vista, earlier})),
            std::string::npos)
      << out;
  const std::string device = "\"Element\"=hex(3):" + DeviceHex(0x600DF00D, 7 * kMiB);
  EXPECT_NE(out.find(Key(vista.c_str(), "\\Description") + "\n\"Type\"=dword:10200003"), std::string::npos);
  EXPECT_NE(out.find(Key(vista.c_str(), "\\Elements\\11000001") + "\n" + device), std::string::npos);
  EXPECT_NE(out.find(Key(vista.c_str(), "\\Elements\\21000001") + "\n" + device), std::string::npos);
  EXPECT_NE(out.find(Key(vista.c_str(), "\\Elements\\12000002") + "\n\"Element\"=" + SzHex("\\Windows\\system32\\winload.exe")),
            std::string::npos);
  EXPECT_NE(out.find(Key(vista.c_str(), "\\Elements\\22000002") + "\n\"Element\"=" + SzHex("\\Windows")), std::string::npos);
  EXPECT_NE(out.find(Key(earlier.c_str(), "\\Description") + "\n\"Type\"=dword:10300006"), std::string::npos);
  EXPECT_NE(out.find(Key(earlier.c_str(), "\\Elements\\12000002") + "\n\"Element\"=" + SzHex("\\ntldr")), std::string::npos);
  EXPECT_NE(out.find(Key(earlier.c_str(), "\\Elements\\45000001") + "\n\"Element\"=hex(3):01,00,00,00,00,00,00,00"),
            std::string::npos);
  EXPECT_EQ(out.find(Key(earlier.c_str(), "\\Elements\\21000001")), std::string::npos);
}

TEST_F(BcdStoreTest, AFailedAddLeavesTheStoreAsItWas) {
  const testrig::RunResult r = testrig::RunTool(
      {"hivexsh", "-w", m_store}, std::string("cd \\Objects\\") + kBootMgr + "\\Elements\\24000001\ndel\ncommit\n");
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string before = testrig::Sha256(m_store);
  EXPECT_EQ(Run([&](IRegHiveFile* f) { return BcdAddMbrEntry(f, kSignature, 7 * kMiB, bcd::kVista); }),
            regerr::kNotFound);
  EXPECT_EQ(testrig::Sha256(m_store), before);
  EXPECT_EQ(Run([&](IRegHiveFile* f) { return BcdAddMbrEntry(f, kSignature, 7 * kMiB, 3); }), regerr::kInvalid);
}

TEST(BcdGuids, TextAndTimeRanges) {
  const std::uint8_t guid[16] = {0x2c, 0x86, 0xea, 0x9d, 0xdd, 0x5c, 0x70, 0x4e,
                                 0xac, 0xc1, 0xf3, 0x2b, 0x34, 0x4d, 0x47, 0x95};
  char text[37];
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(GuidToLowerString(guid, text, 36), 36u);
  EXPECT_EQ(std::string(text, 37), std::string("9dea862c-5cdd-4e70-acc1-f32b344d4795") + "x");
  EXPECT_EQ(GuidToLowerString(guid, text, 35), 0u);

  static std::uint64_t seconds = 13'000'000'000ull;
  SetUuidClock([] { return seconds; });
  std::uint64_t start = 0, start2 = 0;
  std::uint32_t count = 0, count2 = 0, sequence = 0, sequence2 = 0;
  std::uint8_t node[6];
  UuidAllocateTimeRange(&start, &count, &sequence, node);
  EXPECT_EQ(count, 10'000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(node), 6), "zynkbc");
  // Within the same second the next range continues where this one ended.
  UuidAllocateTimeRange(&start2, &count2, &sequence2, node);
  EXPECT_EQ(start2, start + count);
  EXPECT_EQ(sequence2, sequence);
  // Once the ranges have passed the clock, the clock sequence changes.
  for (int i = 0; i < 2000 && sequence2 == sequence; ++i) UuidAllocateTimeRange(&start2, &count2, &sequence2, node);
  EXPECT_NE(sequence2, sequence);
  SetUuidClock(nullptr);
}

}  // namespace
