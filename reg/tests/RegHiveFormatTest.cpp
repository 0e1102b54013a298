// The hive object: header rules, bin loading, cell allocation and freeing,
// write-back and the open-time consistency walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"
#include "reg/tests/HiveTestUtil.h"

namespace {

using namespace regfmt;

// Collects what the hive logs. The sink is a plain function with no context argument, so the text
// has to live in a global; Opened clears it before each open, so a test sees only the lines of its
// latest hive.
std::string g_log;
void Capture(const char* line) { g_log += line; }

std::vector<std::uint8_t> Hive(std::uint32_t minor = 5) { return RegBuildEmptyHive(minor); }

// Recomputes the header checksum after a test has edited the header. Without this, the open would
// stop at the checksum and never reach the check the test is aimed at. The ASSERTs return from
// this helper only, not from the calling test.
void Reseal(std::vector<std::uint8_t>& f) {
  RegBaseBlock h;
  ASSERT_TRUE(LoadRecord(h, f.data(), f.size()));
  h.checksum = CRegHive::Checksum(h);
  ASSERT_TRUE(StoreRecord(h, f.data(), f.size()));
}

// Opens a hive over an in-memory copy of the given bytes and closes it at scope end. The
// destructor body runs before the members are destroyed, so the file is still alive during the
// close. A test that closes the hive itself must set hive to nullptr, or it would be closed twice.
struct Opened {
  CRegHiveMemFile file;
  CRegHive* hive = nullptr;
  EngineError error = 0;
  explicit Opened(std::vector<std::uint8_t> data) : file(std::move(data)) {
    g_log.clear();
    file.SetLogSink(Capture);
    error = RegHiveOpen(&file, &hive);
  }
  ~Opened() {
    if (hive) RegHiveClose(hive);
  }
};

// Reads a cell's signed size field. Cell offsets count from the end of the base block, not from
// the start of the file. A negative size marks an allocated cell and a positive one a free cell;
// the length includes the four size bytes, so adding it to the offset gives the next cell.
std::int32_t CellSize(const std::vector<std::uint8_t>& f, std::uint32_t cell) {
  return static_cast<std::int32_t>(zbits::GetLE32(f.data() + kBaseBlockSize + cell));
}

TEST(RegHiveHeader, ChecksumAvoidsZeroAndAllOnes) {
  for (std::uint32_t target : {0u, 0xFFFFFFFFu}) {
    auto f = Hive();
    RegBaseBlock h;
    ASSERT_TRUE(LoadRecord(h, f.data(), f.size()));
    h.checksum = 0;
    std::uint32_t x = CRegHive::Checksum(h);  // XOR of the words as they are (never 0 or ~0 here)
    std::uint32_t r = zbits::GetLE32(h.reserved);
    // XORing x ^ target into one reserved word turns the overall XOR from x into x ^ x ^ target,
    // which is target. That forces the two raw results the checksum must not return: 0 becomes 1,
    // and 0xFFFFFFFF becomes 0xFFFFFFFE.
    zbits::PutLE32(h.reserved, r ^ x ^ target);
    std::uint32_t want = target == 0 ? 1 : 0xFFFFFFFEu;
    EXPECT_EQ(CRegHive::Checksum(h), want);
    h.checksum = want;
    ASSERT_TRUE(StoreRecord(h, f.data(), f.size()));
    Opened o(f);
    EXPECT_EQ(o.error, 0u) << g_log;
  }
}

TEST(RegHiveHeader, EachFailedCheckRefusesWithItsMessage) {
  struct Case {
    const char* what;
    std::uint32_t offset;
    std::uint32_t value;
    const char* message;  // "" when none is logged
  } cases[] = {
      {"signature", 0, 0x12345678, ""},
      {"type", 28, 1, "Invalid type\n"},
      {"format", 32, 2, "Invalid format\n"},
      {"sequences", 4, 7, "Not equal sequences 0x7 and 0x1. Is registry saved correctly?\n"},
      {"major", 20, 2, "Major version is unsupported\n"},
      {"minor 2", 24, 2, "Too old registry version. Not supported\n"},
  };
  for (const auto& c : cases) {
    auto f = Hive();
    zbits::PutLE32(f.data() + c.offset, c.value);
    // With the checksum valid again, the changed field is the only thing left to refuse. In the
    // sequences case, only the word at offset 4 becomes 7 while its partner stays 1.
    Reseal(f);
    Opened o(f);
    EXPECT_EQ(o.error, regerr::kNotHive) << c.what;
    EXPECT_EQ(o.hive, nullptr);
    if (*c.message) {
      EXPECT_NE(g_log.find(c.message), std::string::npos) << c.what << ": " << g_log;
    }
  }
  auto f = Hive();
  // Not resealed on purpose: the stored checksum no longer matches the flipped bit.
  f[100] ^= 1;  // the file name, covered by the checksum
  Opened o(f);
  EXPECT_EQ(o.error, regerr::kNotHive);
  EXPECT_NE(g_log.find("Incorrect header checksum"), std::string::npos);
}

TEST(RegHiveHeader, NewerMinorOpensReadOnlyAndIsNeverWritten) {
  auto f = Hive(6);
  Opened o(f);
  ASSERT_EQ(o.error, 0u);
  EXPECT_NE(g_log.find("Registry version is newer than known. Read-only\n"), std::string::npos);
  std::uint32_t key = 0;
  EXPECT_EQ(RegHiveCreateKey(o.hive, 0, "A", false, 1, &key), regerr::kReadOnly);
  EXPECT_EQ(RegHiveSetValue(o.hive, 0, "v", false, 1, 4, "abcd", 4), regerr::kReadOnly);
  EXPECT_EQ(RegHiveDeleteKey(o.hive, 0), regerr::kReadOnly);
  EXPECT_EQ(RegHiveDeleteValue(o.hive, 0, "v", false, 1), regerr::kReadOnly);
  // Even a caller that marks it modified cannot get it rewritten.
  RegHiveSetModified(o.hive, true);
  EXPECT_EQ(RegHiveFlush(o.hive), regerr::kReadOnly);
  // Closing comes before the file is inspected, so a write made by the close would be caught as
  // well.
  RegHiveClose(o.hive);
  o.hive = nullptr;
  EXPECT_EQ(o.file.Writes(), 0u);
  EXPECT_EQ(o.file.Data(), f);
}

TEST(RegHiveBins, DamagedBinHeadersRefuseTheOpen) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t value;
    const char* message;
  } cases[] = {
      {0, 0x6E696278, "Incorrect bin signature"},
      {4, 0x1000, "Incorrect bin offset 0x1000 should be 0x0"},
      {8, 0, "Incorrect bin size 0x0. Offset 0x0"},
      {8, 0x7FFFF000, "Incorrect bin size"},  // past the bins the header declares
  };
  for (const auto& c : cases) {
    auto f = Hive();
    // The offsets count from the start of the first bin: signature at 0, the bin's own offset at
    // 4, its size at 8. The checksum covers only the base block, so no reseal is needed here.
    zbits::PutLE32(f.data() + kBaseBlockSize + c.offset, c.value);
    Opened o(f);
    EXPECT_EQ(o.error, regerr::kDamaged) << c.message;
    EXPECT_NE(g_log.find(c.message), std::string::npos) << g_log;
  }
  // Bins the header declares but the file does not hold.
  auto f = Hive();
  // Declares 0x10000000 bytes of bins in a file that holds 4096. Only a failure is required, not a
  // particular error code.
  zbits::PutLE32(f.data() + 40, 0x10000000);
  Reseal(f);
  Opened o(f);
  EXPECT_NE(o.error, 0u);
}

TEST(RegHiveBins, CellPastItsBinOpensReadOnly) {
  auto f = Hive();
  // The free cell that ends the bin claims more than the bin has left.
  std::uint32_t pos = 32;
  while (CellSize(f, pos) < 0) pos += static_cast<std::uint32_t>(-CellSize(f, pos));
  // 0x2000 is 8192 bytes, twice the whole 4096-byte bin. The loop above starts at 32, past the bin
  // header, and steps over allocated cells until the first size that is not negative.
  zbits::PutLE32(f.data() + kBaseBlockSize + pos, 0x2000);
  Opened o(f);
  ASSERT_EQ(o.error, 0u);
  EXPECT_TRUE(o.hive->IsReadOnly());
  EXPECT_NE(g_log.find("is corrupted or have unknown structure. Read-only"), std::string::npos);
  std::uint32_t key = 0;
  EXPECT_EQ(RegHiveCreateKey(o.hive, 0, "A", false, 1, &key), regerr::kReadOnly);
}

TEST(RegHiveBins, ZeroCellSizeEndsTheWalkWithoutFailing) {
  auto f = Hive();
  std::uint32_t pos = 32;
  while (CellSize(f, pos) < 0) pos += static_cast<std::uint32_t>(-CellSize(f, pos));
  // Unlike a cell that runs past its bin, a zero size is logged with its offset, and the hive
  // stays writable.
  zbits::PutLE32(f.data() + kBaseBlockSize + pos, 0);
  Opened o(f);
  ASSERT_EQ(o.error, 0u);
  EXPECT_FALSE(o.hive->IsReadOnly());
  char want[64];
  std::snprintf(want, sizeof want, "Bin at offset 0x%x is corrupted\n", pos);
  EXPECT_NE(g_log.find(want), std::string::npos) << g_log;
}

// The cell walk tiles the bin, yet a value's record lies inside a free cell
// of it: the allocator would hand that space out and a change would write
// over the value. Such a hive opens read-only.
TEST(RegHiveBins, ACellTheKeysReachInsideAFreeOneOpensReadOnly) {
  std::vector<std::uint8_t> f;
  std::uint32_t filler = 0;
  {
    Opened o(Hive());
    ASSERT_EQ(o.error, 0u);
    std::uint32_t key = 0;
    ASSERT_EQ(RegHiveCreateKey(o.hive, 0, "A", false, 1, &key), 0u);
    // Allocated between the key and its value, so that the value's record lands behind it. 76
    // bytes plus the size field make an 80-byte cell.
    ASSERT_EQ(o.hive->AllocCell(kNoCell, 76, false, &filler), 0u);  // reached by nothing
    const char data[] = "a value of the key";
    ASSERT_EQ(RegHiveSetValue(o.hive, key, "V", false, 1, 1, data, sizeof data), 0u);
    ASSERT_EQ(RegHiveFlush(o.hive), 0u);
    f = o.file.Data();
  }
  // The filler, turned free, swallows every cell up to the end of the value's record.
  std::uint32_t pos = 32, record = 0;
  while (pos + 4 <= 4096 && CellSize(f, pos) != 0) {
    const std::uint32_t len = static_cast<std::uint32_t>(std::abs(CellSize(f, pos)));
    // The record signature follows the four size bytes. The end of the cell is kept, not its
    // start, because the enlarged free cell has to finish exactly on a cell boundary.
    if (pos > filler && std::memcmp(f.data() + kBaseBlockSize + pos + 4, "vk", 2) == 0) record = pos + len;
    pos += len;
  }
  ASSERT_GT(record, filler);
  // A positive size makes the filler free, and its new length ends where the next cell begins. The
  // walk from cell to cell therefore still adds up, and only following the keys shows the overlap.
  zbits::PutLE32(f.data() + kBaseBlockSize + filler, record - filler);
  Reseal(f);

  Opened o(f);
  ASSERT_EQ(o.error, 0u);
  EXPECT_TRUE(o.hive->IsReadOnly());
  std::uint32_t a = 0, b = 0;
  EXPECT_EQ(RegHiveCreateKey(o.hive, 0, "Bigger name", false, 11, &b), regerr::kReadOnly);
  ASSERT_EQ(RegHiveOpenKey(o.hive, 0, "A", false, 1, &a), 0u);
  const void* got = nullptr;
  std::uint32_t size = 0, type = 0;
  // Read-only blocks changes, but the value inside the free cell can still be read.
  EXPECT_EQ(RegHiveQueryValue(o.hive, a, "V", false, 1, &got, &size, &type), 0u);
}

TEST(RegHiveCells, LookupAndPointerRoundTrip) {
  Opened o(Hive());
  ASSERT_EQ(o.error, 0u);
  CRegHive* h = o.hive;
  std::uint8_t* root = h->CellAt(h->RootCell());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(h->OffsetOf(root), h->RootCell());
  // A pointer into the middle of a cell maps back too, not just one to its start.
  EXPECT_EQ(h->OffsetOf(root + 10), h->RootCell() + 10);
  EXPECT_EQ(h->CellAt(kNoCell), nullptr);
  EXPECT_EQ(h->CellAt(0), nullptr) << "the bin header is no cell";
  EXPECT_EQ(h->CellAt(0x10000), nullptr);
  int local = 0;
  EXPECT_EQ(h->OffsetOf(&local), kNoCell);
  // The free cell at the end of the bin is no allocated cell.
  std::uint32_t pos = 32;
  while (CellSize(o.file.Data(), pos) < 0) pos += static_cast<std::uint32_t>(-CellSize(o.file.Data(), pos));
  EXPECT_EQ(h->CellAt(pos), nullptr);
}

TEST(RegHiveCells, AllocationSizesAndBestFit) {
  auto f = Hive();
  // Carve a 20-byte free cell in front of an allocated filler.
  std::uint32_t pos = 32;
  while (CellSize(f, pos) < 0) pos += static_cast<std::uint32_t>(-CellSize(f, pos));
  std::uint32_t rest = static_cast<std::uint32_t>(CellSize(f, pos));
  zbits::PutLE32(f.data() + kBaseBlockSize + pos, 20);
  // The two pieces add up to the old free cell, so the bin is still fully tiled. Marking the
  // second one allocated leaves the 20-byte cell as the only free space.
  zbits::PutLE32(f.data() + kBaseBlockSize + pos + 20, static_cast<std::uint32_t>(-static_cast<std::int32_t>(rest - 20)));
  Opened o(f);
  ASSERT_EQ(o.error, 0u);
  std::uint32_t cell = 0;
  // 12 bytes plus the size field need 16, which leaves 4 of the 20.
  ASSERT_EQ(o.hive->AllocCell(kNoCell, 12, false, &cell), 0u);
  EXPECT_EQ(cell, pos) << "the smallest free cell that fits wins";
  EXPECT_EQ(static_cast<std::int32_t>(zbits::GetLE32(o.hive->CellAt(cell))), -20) << "remainder of 4 is taken too";

  // 5,000 bytes fit nowhere: a new 8,192-byte bin, written at once.
  std::uint32_t writes = o.file.Writes();
  std::uint32_t big = 0;
  // 5000 + 4 rounds up to a multiple of 8, 5008. With the 32-byte bin header that is 5040, which
  // rounds up to two 4096-byte pages. The 3152 bytes left over become a free cell.
  ASSERT_EQ(o.hive->AllocCell(kNoCell, 5000, false, &big), 0u);
  EXPECT_EQ(big, 4096u + 32);
  EXPECT_EQ(static_cast<std::int32_t>(zbits::GetLE32(o.hive->CellAt(big))), -5008);
  EXPECT_EQ(zbits::GetLE32(o.hive->CellAt(big) + 5008), 8192u - 32 - 5008);
  EXPECT_EQ(o.hive->BinsSize(), 4096u + 8192);
  EXPECT_EQ(o.file.Writes(), writes + 1);
  EXPECT_EQ(o.file.Data().size(), kBaseBlockSize + 4096u + 8192);
  EXPECT_EQ(o.hive->Header().checksum, CRegHive::Checksum(o.hive->Header()));
}

TEST(RegHiveCells, FreeingMergesWithBothNeighbours) {
  Opened o(Hive());
  ASSERT_EQ(o.error, 0u);
  CRegHive* h = o.hive;
  std::uint32_t a, b, c, d;
  ASSERT_EQ(h->AllocCell(kNoCell, 20, false, &a), 0u);
  ASSERT_EQ(h->AllocCell(kNoCell, 28, false, &b), 0u);
  ASSERT_EQ(h->AllocCell(kNoCell, 36, false, &c), 0u);
  // Stays allocated so that the merged cell cannot run on into the free space at the end of the
  // bin.
  ASSERT_EQ(h->AllocCell(kNoCell, 12, false, &d), 0u);
  ASSERT_EQ(b, a + 24);
  ASSERT_EQ(c, b + 32);
  ASSERT_EQ(d, c + 40);
  ASSERT_EQ(h->FreeCell(a), 0u);
  ASSERT_EQ(h->FreeCell(c), 0u);
  // Freed last, when both neighbours are already free, so a single call has to join in both
  // directions.
  ASSERT_EQ(h->FreeCell(b), 0u);
  // The merged cell starts where a did, 24 + 32 + 40 = 96 bytes before d. It is reached through d
  // because CellAt returns null for a free cell.
  EXPECT_EQ(zbits::GetLE32(h->CellAt(d) - 96), 96u) << "one free cell over all three";
  EXPECT_EQ(h->FreeCell(b), regerr::kInvalid) << "a freed cell cannot be freed again";
  EXPECT_EQ(h->CellAt(b), nullptr);
  RegHiveStats st;
  EXPECT_EQ(h->Check(false, &st), 0u);
}

TEST(RegHiveFlush, DropsEmptyTrailingBinsAndKeepsTheHeaderTrue) {
  Opened o(Hive());
  ASSERT_EQ(o.error, 0u);
  CRegHive* h = o.hive;
  std::uint32_t big1, big2;
  ASSERT_EQ(h->AllocCell(kNoCell, 5000, false, &big1), 0u);
  // 9004 rounds up to 9008, and with the bin header to 12288, so this cell gets a third bin of its
  // own. Freeing it first leaves the empty bin at the end, where a flush can drop it.
  ASSERT_EQ(h->AllocCell(kNoCell, 9000, false, &big2), 0u);
  ASSERT_EQ(h->BinsSize(), 4096u + 8192 + 12288);
  ASSERT_EQ(h->FreeCell(big2), 0u);
  ASSERT_EQ(RegHiveFlush(h), 0u);
  EXPECT_EQ(o.file.Data().size(), kBaseBlockSize + 4096u + 8192);
  ASSERT_EQ(h->FreeCell(big1), 0u);
  ASSERT_EQ(RegHiveFlush(h), 0u);
  EXPECT_EQ(o.file.Data().size(), kBaseBlockSize + 4096u);
  RegBaseBlock hdr;
  ASSERT_TRUE(LoadRecord(hdr, o.file.Data().data(), o.file.Data().size()));
  EXPECT_EQ(hdr.binsSize, 4096u);
  EXPECT_EQ(hdr.checksum, CRegHive::Checksum(hdr));
  EXPECT_EQ(h->BinCount(), 1u);
  // The hive goes on working after bins were dropped.
  std::uint32_t key;
  ASSERT_EQ(RegHiveCreateKey(h, 0, "After", false, 5, &key), 0u);
  EXPECT_EQ(RegHiveCheck(h, nullptr), 0u);
}

TEST(RegHiveFlush, UnchangedHiveIsNotWritten) {
  Opened o(Hive());
  ASSERT_EQ(o.error, 0u);
  std::uint32_t key;
  // An empty name opens successfully, and reading must not mark the hive modified.
  EXPECT_EQ(RegHiveOpenKey(o.hive, 0, "", false, 0, &key), 0u);
  EXPECT_EQ(RegHiveFlush(o.hive), 0u);
  RegHiveClose(o.hive);
  o.hive = nullptr;
  EXPECT_EQ(o.file.Writes(), 0u);
}

TEST(RegHiveFlush, FailedWriteKeepsTheHiveModified) {
  regtest::CFailingFile file(Hive());
  CRegHive* h = nullptr;
  ASSERT_EQ(RegHiveOpen(&file, &h), 0u);
  std::uint32_t key;
  ASSERT_EQ(RegHiveCreateKey(h, 0, "K", false, 1, &key), 0u);
  file.failFrom = 1;
  EXPECT_EQ(RegHiveFlush(h), zerr::kWriteFile);
  // The flag has to survive the failed write, or the next flush would find nothing to do and the
  // new key would be lost.
  EXPECT_TRUE(h->IsModified());
  file.failFrom = 1 << 30;
  EXPECT_EQ(RegHiveFlush(h), 0u);
  EXPECT_FALSE(h->IsModified());
  RegHiveClose(h);
  // Reopening from the stored bytes shows that the retry put the key in the file, not just in
  // memory.
  CRegHiveMemFile again(file.Data());
  ASSERT_EQ(RegHiveOpen(&again, &h), 0u);
  EXPECT_EQ(RegHiveOpenKey(h, 0, "K", false, 1, &key), 0u);
  RegHiveClose(h);
}

TEST(RegHiveErrors, FailingChecksReachTheErrorHook) {
  // Static, so the lambdas below can reach them without captures.
  static std::string messages, debug;
  messages.clear();
  debug.clear();
  RegSetErrorSinks(
      [](std::uint32_t id, EngineError code) {
        char line[64];
        std::snprintf(line, sizeof line, "%u:%#x;", id, code);
        messages += line;
      },
      [](const char* l) { debug += l; });
  Opened o(Hive());
  std::uint32_t key;
  // 0x12345 lies far beyond the single 4096-byte bin, so it names no key.
  EXPECT_EQ(RegHiveOpenKey(o.hive, 0x12345, "A", false, 1, &key), regerr::kInvalid);
  // The sinks are global, so they are removed before the checks; otherwise later tests would go on
  // adding to these strings.
  RegSetErrorSinks(nullptr, nullptr);
  EXPECT_NE(messages.find("655:0xa0000301;"), std::string::npos) << messages;
  // The match stops before the line number, so edits to RegKeys.cpp do not break it.
  EXPECT_NE(debug.find("RegError 0XA0000301, in RegKeys.cpp, line "), std::string::npos) << debug;
}

}  // namespace
