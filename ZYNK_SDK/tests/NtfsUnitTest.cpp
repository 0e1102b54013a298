// The NTFS building blocks on hand-made bytes: mapping pairs, run arrays,
// update sequences, LZNT1, name order and the object base classes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/Upcase.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/Lznt1.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsRecord.h"

namespace {

using ZYNK::CRunArray;
using ZYNK::kSparseLcn;

struct TRun {
  std::uint32_t vcn, lcn, length;
  bool operator==(const TRun&) const = default;
};
std::vector<TRun> Runs(const CRunArray& a) {
  std::vector<TRun> out;
  TRun r{};
  for (std::uint32_t i = 0; a.GetRun(i, &r.vcn, &r.lcn, &r.length); ++i) out.push_back(r);
  return out;
}

TEST(MappingPairs, DecodesRunsAndRefusesDamage) {
  CRunArray a(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  const std::uint8_t one[] = {0x21, 0x18, 0x34, 0x56, 0x00};
  ASSERT_EQ(ZYNK::DecodeMappingPairs(&a, 0, 0, 23, one, sizeof one), 0u);
  EXPECT_EQ(Runs(a), (std::vector<TRun>{{0, 0x5634, 24}}));
  // A sparse run in between, then a run 16 clusters before the first.
  CRunArray b(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  const std::uint8_t three[] = {0x21, 0x18, 0x34, 0x56, 0x01, 0x10, 0x11, 0x08, 0xF0, 0x00};
  ASSERT_EQ(ZYNK::DecodeMappingPairs(&b, 0, 0, 47, three, sizeof three), 0u);
  EXPECT_EQ(Runs(b), (std::vector<TRun>{{0, 0x5634, 24}, {24, kSparseLcn, 16}, {40, 0x5624, 8}}));
  // Loading from VCN 30 keeps the run holding it and those after.
  CRunArray c(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_EQ(ZYNK::DecodeMappingPairs(&c, 30, 0, 47, three, sizeof three), 0u);
  EXPECT_EQ(Runs(c).size(), 2u);
  const std::uint32_t kBad = 0xA000011C;
  EXPECT_EQ(ZYNK::DecodeMappingPairs(&a, 0, 0, 24, one, sizeof one), kBad);  // one cluster short
  EXPECT_EQ(ZYNK::DecodeMappingPairs(&a, 0, 0, 22, one, sizeof one), kBad);  // passes the end
  const std::uint8_t zeroLength[] = {0x11, 0x00, 0x05, 0x00};
  EXPECT_EQ(ZYNK::DecodeMappingPairs(&a, 0, 0, 0, zeroLength, sizeof zeroLength), kBad);
  const std::uint8_t negative[] = {0x11, 0x04, 0xF0, 0x00};  // LCN -16
  EXPECT_EQ(ZYNK::DecodeMappingPairs(&a, 0, 0, 3, negative, sizeof negative), kBad);
  // A bad-cluster stream: holes written as deltas to LCN -1, the bad run
  // counted from there.
  CRunArray d(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  const std::uint8_t badClus[] = {0x11, 0x10, 0xFF, 0x11, 0x02, 0x11, 0x11, 0x0E, 0xEF, 0x00};
  ASSERT_EQ(ZYNK::DecodeMappingPairs(&d, 0, 0, 31, badClus, sizeof badClus), 0u);
  EXPECT_EQ(Runs(d), (std::vector<TRun>{{0, kSparseLcn, 16}, {16, 16, 2}, {18, kSparseLcn, 14}}));
  const std::uint8_t truncated[] = {0x31, 0x04, 0x00};
  EXPECT_EQ(ZYNK::DecodeMappingPairs(&a, 0, 0, 3, truncated, sizeof truncated), kBad);
  const std::uint8_t empty[] = {0x00};
  EXPECT_EQ(ZYNK::DecodeMappingPairs(&a, 0, 0, 0xFFFFFFFF, empty, 1), 0u);
}

TEST(MappingPairs, EncodesWithinCapacity) {
  EXPECT_EQ(ZYNK::SignedByteSize(0), 1u);
  EXPECT_EQ(ZYNK::SignedByteSize(127), 1u);
  EXPECT_EQ(ZYNK::SignedByteSize(128), 2u);
  EXPECT_EQ(ZYNK::SignedByteSize(-1), 1u);
  EXPECT_EQ(ZYNK::SignedByteSize(-128), 1u);
  EXPECT_EQ(ZYNK::SignedByteSize(-129), 2u);
  CRunArray a(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_TRUE(a.Add(0, 0x5634, 24));
  ASSERT_TRUE(a.Add(24, kSparseLcn, 16));
  ASSERT_TRUE(a.Add(40, 0x5624, 8));
  std::uint8_t out[32];
  std::uint32_t encoded = 0, used = 0;
  ASSERT_EQ(ZYNK::EncodeMappingPairs(&a, 0, 47, out, sizeof out, &encoded, &used), 0u);
  const std::uint8_t expect[] = {0x21, 0x18, 0x34, 0x56, 0x01, 0x10, 0x11, 0x08, 0xF0, 0x00};
  ASSERT_EQ(used, sizeof expect);
  EXPECT_EQ(std::memcmp(out, expect, used), 0);
  EXPECT_EQ(encoded, 48u);
  // 200 clusters with room for one length byte: 127 of them.
  CRunArray big(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_TRUE(big.Add(0, 0x10, 200));
  ASSERT_EQ(ZYNK::EncodeMappingPairs(&big, 0, 199, out, 4, &encoded, &used), 0u);
  EXPECT_EQ(encoded, 127u);
  ASSERT_EQ(ZYNK::EncodeMappingPairs(&big, 0, 199, out, 1, &encoded, &used), 0u);
  EXPECT_EQ(encoded, 0u);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(ZYNK::EncodeMappingPairs(&big, 0, 300, out, sizeof out, &encoded, &used), 0xA0000101u);
}

TEST(RunArray, MergesSplitsAndForgets) {
  CRunArray a(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_TRUE(a.Add(0, 100, 10));
  ASSERT_TRUE(a.Add(10, 110, 5));  // continues physically: one run
  EXPECT_EQ(Runs(a), (std::vector<TRun>{{0, 100, 15}}));
  ASSERT_TRUE(a.Add(15, kSparseLcn, 5));
  ASSERT_TRUE(a.Add(20, kSparseLcn, 5));  // sparse next to sparse merges
  EXPECT_EQ(Runs(a), (std::vector<TRun>{{0, 100, 15}, {15, kSparseLcn, 10}}));
  ASSERT_TRUE(a.Add(18, 500, 2));  // into the middle of the sparse run
  EXPECT_EQ(Runs(a), (std::vector<TRun>{{0, 100, 15}, {15, kSparseLcn, 3}, {18, 500, 2}, {20, kSparseLcn, 5}}));
  ASSERT_TRUE(a.Add(0, 900, 4));  // replaces the head of a run, keeps its rest
  EXPECT_EQ(Runs(a)[0], (TRun{0, 900, 4}));
  EXPECT_EQ(Runs(a)[1], (TRun{4, 104, 11}));
  ASSERT_TRUE(a.Add(2, 50, 20));  // covers several runs
  EXPECT_EQ(Runs(a), (std::vector<TRun>{{0, 900, 2}, {2, 50, 20}, {22, kSparseLcn, 3}}));
  std::uint32_t lcn = 0, remaining = 0;
  ASSERT_TRUE(a.Lookup(10, &lcn, &remaining));
  EXPECT_EQ(lcn, 58u);
  EXPECT_EQ(remaining, 12u);
  a.Truncate(2);
  EXPECT_EQ(Runs(a), (std::vector<TRun>{{0, 900, 2}}));
  a.Truncate(0);
  EXPECT_FALSE(a.Lookup(0, &lcn, &remaining));
  EXPECT_FALSE(a.Add(0xFFFFFFF0, 1, 0x20));  // would leave 32-bit VCNs
  // A bounded list forgets a third of its runs and still finds the new one.
  CRunArray bounded(ZYNK_GetMemoryManager(), 12 * 9);
  for (std::uint32_t i = 0; i < 9; ++i) ASSERT_TRUE(bounded.Add(i * 10, i * 100, 5));
  ASSERT_TRUE(bounded.Add(200, 7000, 5));
  EXPECT_LE(bounded.GetCount(), 9u);
  EXPECT_TRUE(bounded.Lookup(202, &lcn, nullptr));
  EXPECT_EQ(lcn, 7002u);
  EXPECT_EQ(ZYNK::GetHashBucket(0), 0u);
  EXPECT_EQ(ZYNK::GetHashBucket(1), 0x9Eu);
  EXPECT_EQ(ZYNK::GetHashBucket(0xFFFFFFFF), 0x61u);
}

TEST(Fixups, ProtectAndDetectTornSectors) {
  std::vector<std::uint8_t> rec(1024);
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = std::uint8_t(i * 7);
  zbits::PutLE16(&rec[42], 0);
  std::vector<std::uint8_t> original = rec;
  ASSERT_TRUE(ZYNK::ApplyFixups(rec.data(), 1024, 42, 3));
  std::uint16_t usn = zbits::GetLE16(&rec[42]);
  EXPECT_NE(usn, 0);
  EXPECT_EQ(zbits::GetLE16(&rec[510]), usn);
  EXPECT_EQ(zbits::GetLE16(&rec[1022]), usn);
  std::vector<std::uint8_t> torn = rec;
  ASSERT_TRUE(ZYNK::RemoveFixups(rec.data(), 1024, 42, 3));
  EXPECT_EQ(std::memcmp(rec.data() + 48, original.data() + 48, 1024 - 48), 0);
  torn[1022] ^= 1;  // the second sector did not reach the disk
  EXPECT_FALSE(ZYNK::RemoveFixups(torn.data(), 1024, 42, 3));
  EXPECT_FALSE(ZYNK::RemoveFixups(rec.data(), 1024, 1020, 3));  // array past the end
  EXPECT_FALSE(ZYNK::RemoveFixups(rec.data(), 1000, 42, 3));    // not whole sectors
}

TEST(Lznt1, RoundTripsAndRejectsDamage) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(65536);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = i < 30000 ? std::uint8_t("abcabcabd"[i % 9]) : std::uint8_t(rng());
  for (bool maximum : {false, true}) {
    std::vector<std::uint8_t> packed(data.size() + 64), back(data.size());
    std::uint32_t len = ZYNK::Lznt1Compress(data.data(), std::uint32_t(data.size()), packed.data(),
                                            std::uint32_t(packed.size()), maximum);
    ASSERT_LT(len, packed.size());
    std::uint32_t produced = 0;
    ASSERT_EQ(ZYNK::Lznt1Decompress(back.data(), std::uint32_t(back.size()), packed.data(), len, &produced), 0u);
    EXPECT_EQ(produced, data.size());
    EXPECT_EQ(back, data);
  }
  // A back-reference before the start of its chunk is damage.
  const std::uint8_t bad[] = {0x03, 0xB0, 0x01, 0x00, 0x10};
  std::uint8_t out[64];
  std::uint32_t produced = 0;
  EXPECT_EQ(ZYNK::Lznt1Decompress(out, sizeof out, bad, sizeof bad, &produced), 0xA000011Cu);
  // A chunk header that claims more bytes than there are.
  const std::uint8_t shortChunk[] = {0xFF, 0xBF, 0x00};
  EXPECT_EQ(ZYNK::Lznt1Decompress(out, sizeof out, shortChunk, sizeof shortChunk, &produced), 0xA000011Cu);
}

TEST(UnicodeNames, CompareAndTables) {
  const std::uint16_t abc[] = {'a', 'b', 'c'}, ABC[] = {'A', 'B', 'C'}, abcd[] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(ZYNK::CompareUnicodeNames(abc, 3, ABC, 3, 0), 0);
  EXPECT_EQ(ZYNK::CompareUnicodeNames(abc, 3, ABC, 3, 1), 32);
  EXPECT_EQ(ZYNK::CompareUnicodeNames(abc, 3, abcd, 4, 0), -1);
  EXPECT_EQ(ZYNK::CompareUnicodeNames(abc, 0, abc, 0, 0), 0);
  EXPECT_LT(ZYNK::CompareUnicodeNames(abc, 0, abc, 1, 0), 0);
  const std::uint16_t e1[] = {0xE9}, e2[] = {0xC9}, dotless[] = {0x131}, I[] = {'I'}, sz[] = {0xDF}, SS[] = {'S', 'S'};
  EXPECT_EQ(ZYNK::CompareUnicodeNames(e1, 1, e2, 1, 0), 0);
  EXPECT_NE(ZYNK::CompareUnicodeNames(dotless, 1, I, 1, 0), 0);
  EXPECT_GT(ZYNK::CompareUnicodeNames(sz, 1, SS, 2, 0), 0);
  struct {
    std::uint16_t c, nt, vista;
  } rows[] = {{0xFF, 0x178, 0x178},   {0xDF, 0xDF, 0xDF},     {0x3C2, 0x3A3, 0x3A3},  {0x450, 0x450, 0x400},
              {0x1F80, 0x1F80, 0x1F88}, {0x1FB3, 0x1FB3, 0x1FBC}, {0x2170, 0x2160, 0x2160}, {0x24D0, 0x24B6, 0x24B6},
              {0xFF41, 0xFF21, 0xFF21}, {0x2D00, 0x2D00, 0x10A0}, {0x23A, 0x23A, 0x2C65}, {0xD800, 0xD800, 0xD800}};
  for (const auto& r : rows) {
    EXPECT_EQ(ZYNK::UpcaseCharNt(r.c), r.nt) << std::hex << r.c;
    EXPECT_EQ(ZYNK::UpcaseCharVista(r.c), r.vista) << std::hex << r.c;
  }
  std::vector<std::uint16_t> table(65536);
  EXPECT_EQ(ZYNK::BuildUpcaseTable(1, nullptr), 0x20000u);
  EXPECT_EQ(ZYNK::BuildUpcaseTable(2, table.data()), 0x20000u);
  int changed = 0;
  for (std::uint32_t u = 0; u < 65536; ++u) {
    if (table[u] != u) ++changed;
    EXPECT_EQ(ZYNK::UpcaseCharVista(table[u]), table[u]);  // applying twice changes nothing
    if (u >= 0x80) {
      EXPECT_GE(table[u], 0x80u);
    }
  }
  EXPECT_EQ(changed, 874);
  ZYNK::BuildUpcaseTable(1, table.data());
  changed = 0;
  for (std::uint32_t u = 0; u < 65536; ++u) changed += table[u] != u;
  EXPECT_EQ(changed, 636);
}

class CTestObject : public ZYNK::CFSObject {
 public:
  CTestObject() : CFSObject(ZYNK_GetMemoryManager(), ZYNK_GetStringsService()) {}
  std::uint32_t GetInfo(ZYNK::t_FileInfo*) override { return 0; }
  std::uint32_t SetInfo(const ZYNK::t_FileInfo*, std::uint32_t) override { return 0xA0000120; }
  std::uint32_t GetId() override { return 0; }
  std::uint32_t Flush(bool) override { return 0; }
};

TEST(FSObjects, NamesAndFullPaths) {
  auto* o = new (ZYNK_GetMemoryManager()) CTestObject();
  std::string n256(256, 'x'), n257(257, 'y');
  EXPECT_EQ(o->Init(nullptr, ZYNK::STR_CHAR, "first", ZYNK::OBJECT_FILE, 0xFFFFFFFF, ZYNK::STR_CHAR, nullptr, 0), 0u);
  EXPECT_EQ(o->SetName(ZYNK::STR_CHAR, n256.c_str(), 256), 0u);
  EXPECT_EQ(o->SetName(ZYNK::STR_CHAR, n257.c_str(), 257), 206u);
  std::uint32_t len = 0;
  ZYNK::STRType t{};
  EXPECT_EQ(static_cast<const char*>(o->GetName(&t, false, &len)), n256);
  EXPECT_EQ(o->SetShortName(ZYNK::STR_CHAR, "THIRTEEN.CHR1", 13), 0u);
  EXPECT_EQ(o->GetName(&t, true, &len), nullptr);
  EXPECT_EQ(o->SetName(ZYNK::STRType(3), "a", 1), 0xA0000114u);
  EXPECT_EQ(o->Init(nullptr, ZYNK::STR_CHAR, "a", 3, 1, ZYNK::STR_CHAR, nullptr, 0), 0xA0000119u);
  char buf[8];
  EXPECT_EQ(o->GetFullName(buf, 1), 1u);  // the root: "/" does not fit one byte
  delete o;
}

}  // namespace
