// Wipe methods and pattern sources over an in-memory, fault-injecting disk:
// the bytes each pass writes, verification, chunking, estimates and the
// method list.
#include "engine/core/WipeMethods.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/model/VObject.h"

namespace {

// A block device over a test disk that records every transfer.
class CTestBlock : public ZYNK::CRWBlock {
 public:
  struct Transfer {
    std::uint64_t first;
    std::uint32_t count;
    std::uint8_t head[4];
  };
  explicit CTestBlock(std::shared_ptr<bio::IDiskDevice> disk, std::uint64_t sectors)
      : m_disk(std::move(disk)), m_sectors(sectors) {}
  ~CTestBlock() = default;
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    reads.push_back({first, count, {}});
    if (failReads) return 0xA0000101;
    const std::size_t n = std::size_t{count} * m_size;
    return m_disk->ReadAt(buffer, n, first * m_size) == static_cast<std::int64_t>(n) ? 0 : 0xA0000101;
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    Transfer t{first, count, {}};
    std::memcpy(t.head, buffer, 4);
    writes.push_back(t);
    const std::size_t n = std::size_t{count} * m_size;
    return m_disk->WriteAt(buffer, n, first * m_size) == static_cast<std::int64_t>(n) ? 0 : 0xA0000102;
  }
  std::uint32_t GetBlockSize() override { return m_size; }
  void SetBlockSize(std::uint32_t size) override { m_size = size; }
  std::uint64_t GetNumberOfBlocks() override { return m_sectors * 512 / m_size; }

  std::vector<Transfer> reads, writes;
  bool failReads = false;

 private:
  std::shared_ptr<bio::IDiskDevice> m_disk;
  std::uint64_t m_sectors;
  std::uint32_t m_size = 512;
};

// An enumerator with a kind per block.
class CListEnumerator : public CBlockEnumerator {
 public:
  explicit CListEnumerator(std::vector<std::uint8_t> kinds) : CBlockEnumerator(false), m_kinds(std::move(kinds)) {}
  EngineError Prepare() override { return 0; }
  int GetBlockKind(std::uint64_t b) override {
    ++lookups;
    return m_kinds[b];
  }
  std::uint64_t GetTotalBlocks() override { return m_kinds.size(); }
  int lookups = 0;

 private:
  std::vector<std::uint8_t> m_kinds;
};

int g_answer = 1;
std::vector<int> g_questions;
int RecordedAnswer(int question, int) {
  g_questions.push_back(question);
  return g_answer;
}

class WipeMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_questions.clear();
    g_answer = 1;
    SetCritAnsHandler(RecordedAnswer);
  }
  void TearDown() override { SetCritAnsHandler(nullptr); }

  void MakeDisk(std::uint64_t sectors) {
    m_mem = std::make_shared<bio::CMemoryDisk>(sectors);
    m_faulty = std::make_shared<bio::CFaultyDisk>(m_mem);
    m_block = std::make_unique<CTestBlock>(m_faulty, sectors);
  }
  std::vector<std::uint8_t> Sector(std::uint64_t s) {
    std::vector<std::uint8_t> out(512);
    m_mem->Peek(s * 512, out.data(), 512);
    return out;
  }
  IWipeMethod* Make(int number, CBlockEnumerator* e, std::uint16_t verify) {
    IWipeMethod* m = nullptr;
    EXPECT_EQ(CreateWipeMethod(number, m_block.get(), e, 0, verify, &m), 0u);
    return m;
  }
  // The passes of a method as (flags, first bytes of one chunk).
  std::vector<std::pair<int, std::vector<std::uint8_t>>> Passes(int number, std::uint16_t verify) {
    CListEnumerator e(std::vector<std::uint8_t>(16, 0));
    std::unique_ptr<IWipeMethod> m(Make(number, &e, verify));
    WipePassList list;
    EXPECT_EQ(static_cast<CWipeMethod*>(m.get())->ListPasses(&list), 0u);
    std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
    for (auto& p : list) {
      std::vector<std::uint8_t> bytes(8);
      p->source->Reset();
      p->source->Fill(bytes.data(), 8);
      out.push_back({p->flags, bytes});
    }
    return out;
  }

  std::shared_ptr<bio::CMemoryDisk> m_mem;
  std::shared_ptr<bio::CFaultyDisk> m_faulty;
  std::unique_ptr<CTestBlock> m_block;
};

TEST(WipeSources, RandomStreamsReplayAndFillByWords) {
  CRandomSource a(1234), b(1234), c(99);
  std::vector<std::uint8_t> x(1000), y(1000), z(1000);
  a.Fill(x.data(), 1000);
  b.Fill(y.data(), 1000);
  c.Fill(z.data(), 1000);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  a.Reset();
  a.Fill(y.data(), 1000);
  EXPECT_EQ(x, y);  // what a verify pass regenerates
  // Six bytes: one word whole, then the low bytes of the next two.
  CRandomSource w(7), v(7);
  std::uint8_t six[6];
  w.Fill(six, 6);
  const std::uint32_t w0 = v.NextWord(), w1 = v.NextWord(), w2 = v.NextWord();
  EXPECT_EQ(zbits::GetLE32(six), w0);
  EXPECT_EQ(six[4], w1 & 0xFF);
  EXPECT_EQ(six[5], w2 & 0xFF);
  // Fill hands out the words NextWord would, across table refills.
  CRandomSource f(77), g(77);
  std::vector<std::uint8_t> filled(4 * 300 + 3);
  f.Fill(filled.data(), 4 * 100);
  f.Fill(filled.data() + 400, static_cast<std::uint32_t>(filled.size() - 400));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zbits::GetLE32(filled.data() + 4 * i), g.NextWord()) << i;
  EXPECT_EQ(filled[1200], g.NextWord() & 0xFF);
  // Past the 56-word table the generator stirs again and keeps going.
  CRandomSource long1(5), long2(5);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(long1.NextWord(), long2.NextWord());
  // Seed 0 means this second's clock: two such sources agree.
  CRandomSource t1(0), t2(0);
  if (t1.Seed() == t2.Seed()) EXPECT_EQ(t1.NextWord(), t2.NextWord());
}

TEST(WipeSources, ConstantsFillDescribeAndContinueAcrossChunks) {
  CConstantSource byte(std::uint8_t{0x55}), zero(std::uint8_t{0}), word(0x27FFFFFFu);
  const std::uint8_t seq[3] = {0x92, 0x49, 0x24};
  CConstantSource bytes(seq, 3);
  EXPECT_STREQ(byte.Describe(), "0x55");
  EXPECT_STREQ(zero.Describe(), "0x0");
  EXPECT_STREQ(word.Describe(), "0x27ffffff");
  EXPECT_STREQ(bytes.Describe(), "0x92,0x49,0x24,");
  EXPECT_FALSE(word.VariesPerWrite());
  EXPECT_TRUE(bytes.VariesPerWrite());
  EXPECT_TRUE(bytes.CountsDouble());
  std::uint8_t b[512];
  word.Fill(b, 512);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[3], 0x27);
  EXPECT_EQ(b[511], 0x27);
  bytes.Fill(b, 512);
  bytes.Fill(b, 512);  // 512 mod 3 = 2: the second chunk starts at 0x24
  EXPECT_EQ(b[0], 0x24);
  EXPECT_EQ(b[1], 0x92);
  EXPECT_EQ(b[2], 0x49);
  CConstantSource empty(nullptr, 0);
  EXPECT_EQ(empty.Fill(b, 4), zerr::kNoMemory);
  CComplementSource comp;
  std::uint8_t d[2] = {0x0F, 0xAA};
  comp.Fill(d, 2);
  EXPECT_EQ(d[0], 0xF0);
  EXPECT_EQ(d[1], 0x55);
}

TEST_F(WipeMethodsTest, PassSequencesOfTheMethods) {
  MakeDisk(64);
  struct Case {
    int method;
    int writes, verifies;
    int lastVerifyIndex;  // -1: none
  };
  const Case cases[] = {{0, 3, 1, 3}, {1, 3, 3, 5}, {2, 3, 3, 5}, {3, 3, 1, 3}, {4, 7, 1, 7},
                        {5, 5, 2, 3}, {6, 1, 0, -1}, {7, 35, 0, -1}, {8, 7, 0, -1}, {9, 4, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const auto passes = Passes(c.method, 100);
    int writes = 0, verifies = 0, lastVerify = -1;
    for (std::size_t i = 0; i < passes.size(); ++i) {
      if (passes[i].first == kPassWrite) ++writes;
      if (passes[i].first == kPassVerify) {
        ++verifies;
        lastVerify = static_cast<int>(i);
        // A verify pass replays its write pass's data.
        EXPECT_EQ(passes[i].second, passes[i - 1].second);
        EXPECT_EQ(passes[i - 1].first, kPassWrite);
      }
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(verifies, c.verifies);
    EXPECT_EQ(lastVerify, c.lastVerifyIndex);
    // Without verification every verify pass disappears.
    for (const auto& p : Passes(c.method, 0)) EXPECT_EQ(p.first, kPassWrite);
  }
  // Patterns: method 1's dword and method 2's, method 9 ends with 0xAA.
  const auto navy = Passes(1, 100);
  EXPECT_EQ(navy[0].second[0], 0x55);
  EXPECT_EQ(std::vector<std::uint8_t>(navy[2].second.begin(), navy[2].second.begin() + 4),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x27}));
  EXPECT_EQ(Passes(2, 100)[2].second[3], 0x7F);
  EXPECT_EQ(Passes(9, 100)[4].second[0], 0xAA);
  const auto dod = Passes(0, 0);
  EXPECT_EQ(dod[1].second[0], static_cast<std::uint8_t>(~dod[0].second[0]));
  const auto gut = Passes(7, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(gut[9 + i].second[0], i * 0x11);
}

TEST_F(WipeMethodsTest, BadArgumentsHandNothingOut) {
  MakeDisk(64);
  CListEnumerator e(std::vector<std::uint8_t>(64, 0));
  IWipeMethod* m = reinterpret_cast<IWipeMethod*>(0x1);
  EXPECT_EQ(CreateWipeMethod(10, m_block.get(), &e, 0, 0, &m), zerr::kBadParameter);
  EXPECT_EQ(CreateWipeMethod(-1, m_block.get(), &e, 0, 0, &m), zerr::kBadParameter);
  EXPECT_EQ(CreateWipeMethod(0, m_block.get(), &e, 0, 101, &m), zerr::kBadParameter);
  EXPECT_EQ(CreateWipeMethod(0, nullptr, &e, 0, 0, &m), zerr::kBadParameter);
  EXPECT_EQ(CreatePatternWipe(m_block.get(), &e, 0, 101, &m), zerr::kBadParameter);
  EXPECT_EQ(m, reinterpret_cast<IWipeMethod*>(0x1));
  EXPECT_EQ(CreateWipeMethod(0, m_block.get(), &e, 0, 0, nullptr), zerr::kBadParameter);
  // Only the low byte of the percentage counts: 0x100 is 0 %.
  ASSERT_EQ(CreateWipeMethod(0, m_block.get(), &e, 0, 0x100, &m), 0u);
  EXPECT_EQ(static_cast<CWipeMethod*>(m)->VerifyFraction(), 0.0f);
  DestroyWipeMethod(m);
  DestroyWipeMethod(nullptr);
}

TEST_F(WipeMethodsTest, RunWritesEveryPassOverTheWalkedBlocksOnly) {
  MakeDisk(64);
  std::vector<std::uint8_t> kinds(64, 0);
  for (int b = 10; b < 20; ++b) kinds[b] = 1;  // spared
  const std::vector<std::uint8_t> keep(512, 0x77);
  for (int b = 0; b < 64; ++b) m_mem->Poke(b * 512, keep.data(), 512);
  CListEnumerator e(kinds);
  std::unique_ptr<IWipeMethod> m(Make(1, &e, 100));
  ASSERT_EQ(m->Run(), 0u);
  // Two runs, three write passes: six writes, in pass order.
  ASSERT_EQ(m_block->writes.size(), 6u);
  EXPECT_EQ(m_block->writes[0].first, 0u);
  EXPECT_EQ(m_block->writes[0].count, 10u);
  EXPECT_EQ(m_block->writes[1].first, 20u);
  EXPECT_EQ(m_block->writes[1].count, 44u);
  EXPECT_EQ(m_block->writes[0].head[0], 0x55);
  EXPECT_EQ(zbits::GetLE32(m_block->writes[2].head), 0x27FFFFFFu);
  // Every write pass was read back whole at 100 %.
  std::uint64_t read = 0;
  for (const auto& r : m_block->reads) read += r.count;
  EXPECT_EQ(read, 3u * 54);
  EXPECT_EQ(Sector(15), keep);
  EXPECT_NE(Sector(0), keep);
  EXPECT_NE(Sector(63), keep);
}

TEST_F(WipeMethodsTest, PatternWipeAndLongRunsInChunks) {
  const std::uint32_t chunk = kWipeBufferBytes / 512;
  MakeDisk(chunk + 1);
  CListEnumerator e(std::vector<std::uint8_t>(chunk + 1, 0));
  IWipeMethod* m = nullptr;
  ASSERT_EQ(CreatePatternWipe(m_block.get(), &e, 0xC3, 0, &m), 0u);
  EXPECT_EQ(m->GetInfo(nullptr), zerr::kInvalidOpcode);
  ASSERT_EQ(m->Run(), 0u);
  DestroyWipeMethod(m);
  ASSERT_EQ(m_block->writes.size(), 2u);
  EXPECT_EQ(m_block->writes[0].count, chunk);
  EXPECT_EQ(m_block->writes[1].count, 1u);
  EXPECT_TRUE(m_block->reads.empty());
  EXPECT_EQ(Sector(chunk)[511], 0xC3);
  EXPECT_EQ(Sector(0)[0], 0xC3);
}

TEST_F(WipeMethodsTest, NothingToWalkSucceedsWithoutWriting) {
  MakeDisk(32);
  CListEnumerator e(std::vector<std::uint8_t>(32, 1));
  std::unique_ptr<IWipeMethod> m(Make(0, &e, 100));
  EXPECT_EQ(m->Run(), 0u);
  EXPECT_TRUE(m_block->writes.empty());
}

TEST_F(WipeMethodsTest, VerifyReadsTheLeadingShareOfEachChunk) {
  MakeDisk(3);
  CListEnumerator e(std::vector<std::uint8_t>(3, 0));
  IWipeMethod* m = nullptr;
  ASSERT_EQ(CreatePatternWipe(m_block.get(), &e, 0x11, 50, &m), 0u);
  ASSERT_EQ(m->Run(), 0u);
  DestroyWipeMethod(m);
  ASSERT_EQ(m_block->reads.size(), 1u);
  EXPECT_EQ(m_block->reads[0].count, 1u);  // 3 blocks at 50 %, truncated
}

TEST_F(WipeMethodsTest, AMismatchIsRecordedAndNeverReportedAsSuccess) {
  for (int answer : {1, 0}) {
    SCOPED_TRACE(answer);
    MakeDisk(64);
    g_answer = answer;
    g_questions.clear();
    // Method 6 is one write pass; the pattern wipe at 100 % reads back once:
    // the first read (the verify) comes back with a bit flipped.
    m_faulty->FlipBitAtRead(1, 100, 3);
    CListEnumerator e(std::vector<std::uint8_t>(64, 0));
    IWipeMethod* m = nullptr;
    ASSERT_EQ(CreatePatternWipe(m_block.get(), &e, 0x00, 100, &m), 0u);
    const EngineError result = m->Run();
    EXPECT_EQ(static_cast<CWipeMethod*>(m)->Mismatches(), 1u);
    DestroyWipeMethod(m);
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0], kWipeMismatchQuestion);
    EXPECT_EQ(result, answer ? kWipeVerifyFailed : zerr::kAborted);
  }
}

TEST_F(WipeMethodsTest, AFailedReadIsAnErrorNotAComparison) {
  MakeDisk(16);
  m_block->failReads = true;
  CListEnumerator e(std::vector<std::uint8_t>(16, 0));
  IWipeMethod* m = nullptr;
  ASSERT_EQ(CreatePatternWipe(m_block.get(), &e, 0x5A, 100, &m), 0u);
  EXPECT_EQ(m->Run(), 0xA0000101u);
  DestroyWipeMethod(m);
  EXPECT_TRUE(g_questions.empty());
}

TEST_F(WipeMethodsTest, AWriteFailureStopsTheWipe) {
  MakeDisk(16);
  m_faulty->FailWriteAt(2);
  CListEnumerator e(std::vector<std::uint8_t>(16, 0));
  std::unique_ptr<IWipeMethod> m(Make(4, &e, 0));
  EXPECT_EQ(m->Run(), 0xA0000102u);
  EXPECT_EQ(m_block->writes.size(), 2u);  // nothing after the failed pass
}

TEST_F(WipeMethodsTest, EstimatesReadOnlyAndMeasureOncePerDevice) {
  MakeDisk(20000);
  CListEnumerator e(std::vector<std::uint8_t>(20000, 0));
  // Sentinels no estimate can be (7 seconds is one under load).
  std::uint32_t first = 0xFFFFFFFF, second = 0xFFFFFFFF;
  {
    std::unique_ptr<IWipeMethod> m(Make(0, &e, 100));
    EXPECT_EQ(m->EstimateTime(&first), 0u);
  }
  ASSERT_EQ(m_block->reads.size(), 1u);
  EXPECT_EQ(m_block->reads[0].first, (20000u - 8192u) / 2);
  EXPECT_EQ(m_block->reads[0].count, 8192u);
  {
    std::unique_ptr<IWipeMethod> m(Make(7, &e, 0));
    EXPECT_EQ(m->EstimateTime(&second), 0u);
  }
  EXPECT_EQ(m_block->reads.size(), 1u);  // the stored times serve the same device
  EXPECT_TRUE(m_block->writes.empty());  // an estimate never writes
  EXPECT_NE(first, 0xFFFFFFFFu);
  EXPECT_NE(second, 0xFFFFFFFFu);
}

TEST(WipeMethodList, BuiltOnceWithTheTableCounts) {
  const WipeMethodInfo* a = nullptr;
  const WipeMethodInfo* b = nullptr;
  std::uint32_t na = 0, nb = 0;
  ASSERT_EQ(GetWipeMethods(&a, &na), 0u);
  ASSERT_EQ(GetWipeMethods(&b, &nb), 0u);
  EXPECT_EQ(a, b);
  ASSERT_EQ(na, 10u);
  EXPECT_EQ(nb, 10u);
  EXPECT_EQ(GetWipeMethods(nullptr, &na), zerr::kBadParameter);
  const std::uint8_t counts[10][2] = {{1, 3}, {3, 3}, {3, 3}, {1, 3}, {1, 7}, {2, 5}, {0, 1}, {0, 35}, {0, 7}, {1, 4}};
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(static_cast<std::int32_t>(a[n].number), n);
    EXPECT_EQ(a[n].verifyPasses, counts[n][0]);
    EXPECT_EQ(a[n].writePasses, counts[n][1]);
    EXPECT_NE(static_cast<std::uint32_t>(a[n].name), 0u);
  }
  ZRecordBuffer* entry = ResolveBuffer(WipeMethodEntryHandle(7));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(static_cast<const std::uint8_t*>(entry->data) - reinterpret_cast<const std::uint8_t*>(a), 98);
  EXPECT_STREQ(WipeMethodKeyword(7), "GUTTMANS");
  EXPECT_EQ(WipeMethodKeyword(10), nullptr);
  const WipeEncoding* enc = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(GetWipeEncodings(&enc, &n), 0u);
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(enc[2].name, "Modified Frequency Modulation");
  EXPECT_EQ(GetWipeEncodings(nullptr, &n), zerr::kBadParameter);
}

}  // namespace
