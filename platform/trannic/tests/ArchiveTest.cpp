/*
 * Writes archives into temporary directories with the kit's WriteArchive, reads them back through
 * Reader and compares the result with the blocks that went in. The blocks come from fixed seeds,
 * so a failing case repeats with the same data. The password, damage, volume and base tests change
 * a file or an argument and expect a certain error or one of a few. The crash and failure tests
 * slip a wrapper around each volume's file through Volumes::wrapFile. Those wrappers are steered
 * by globals that count writes and closes, which have to be set before a run.
 */
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/trannic/tests/ArchiveKit.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using namespace trannic_test;
namespace fs = std::filesystem;

// RoundTrip counts on this being small enough for its 60 blocks to fill more than three volumes.
constexpr std::uint32_t kSplitSectors = 200;  // volumes of 102,400 bytes

std::vector<std::string> VolumeFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The sizes are asserted first because the loop indexes both vectors by the length of want. That
// assertion leaves this helper only; the calling test goes on. The data is compared inside
// EXPECT_TRUE so that a failure prints the block's number and not thousands of bytes.
void ExpectSameBlocks(const std::vector<Block>& want, const std::vector<Block>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].first, got[i].first) << i;
    EXPECT_EQ(want[i].sectors, got[i].sectors) << i;
    EXPECT_TRUE(want[i].data == got[i].data) << "block " << i;
  }
}

// The image the blocks describe: their sectors, zero elsewhere.
std::vector<std::uint8_t> Image(const std::vector<Block>& blocks) {
  // The last block is taken as the one that reaches furthest, so the blocks must be in ascending
  // order and there must be at least one. Sixteen zero sectors follow it, which lets random reads
  // run past the stored data: a last block at 100 with 10 sectors gives an image of 126 sectors.
  const Block& last = blocks.back();
  std::vector<std::uint8_t> image(std::size_t(last.first + last.sectors + 16) * 512, 0);
  for (const Block& b : blocks) std::memcpy(&image[std::size_t(b.first) * 512], b.data.data(), b.data.size());
  return image;
}

// Compares 40 reads by sector number with the flat image. The archive must already have its index,
// from a full ordered read, ReadMap or RebuildMap; without one the read is refused.
void ExpectRandomReads(trannic::CHDArchive* a, const std::vector<Block>& blocks, std::uint32_t seed) {
  const auto image = Image(blocks);
  const std::uint32_t total = std::uint32_t(image.size() / 512);
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t first = rng() % total;
    // Since first is below total, the modulus is at least 1 and the run ends inside the image.
    // With total 1000 and first 990, count falls between 1 and 10.
    const std::uint32_t count = 1 + rng() % std::min<std::uint32_t>(200, total - first);
    // Gaps are expected to read as zeros, so the buffer starts as 0xEE: a sector the read never
    // filled can't pass for a gap.
    got.assign(std::size_t(count) * 512, 0xEE);
    std::uint32_t done = 0;
    ASSERT_EQ(naArchAbsRW2(0, a, first, count, got.data(), &done), 0u) << a->LastProblem();
    EXPECT_EQ(done, count);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + std::size_t(first) * 512)) << first << "+" << count;
  }
}

// A volumeSectors of 0 asks for one undivided file, and an empty password for an archive that is
// not sealed.
struct RoundTripCase {
  const char* password;
  std::uint32_t volumeSectors;
  std::uint8_t level;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// One archive is opened three times, each time getting its index another way: from the ordered
// read, from the map saved by the first opening, and from a scan. The random reads after each use
// a different seed.
TEST_P(RoundTrip, BlocksReadBackEqualInOrderAndBySectorThroughAMap) {
  const RoundTripCase c = GetParam();
  testrig::TempDir dir;
  const std::string path = dir.File("backup.zqa");
  // The seed depends on the case, yet both cases split at level 3 get seed 203 and so the same
  // blocks; they differ by the password alone.
  const auto blocks = RandomBlocks(c.volumeSectors + c.level, 60, 64);
  Volumes written;
  ASSERT_EQ(WriteArchive(path, blocks, c.volumeSectors, c.password, &written, c.level), 0u);

  // Every volume but the last is exactly the size asked.
  auto names = VolumeFiles(dir.path());
  if (c.volumeSectors) {
    ASSERT_GT(names.size(), 3u);
    // The first volume has the archive's name, the following ones the counter.
    EXPECT_EQ(names.back(), "backup.zqa");
    // Moves backup.zqa from the end of the sorted list to the front, so that index i is also the
    // volume's counter and the last entry is the last volume written.
    names.insert(names.begin(), names.back());
    names.pop_back();
    for (std::size_t i = 1; i < names.size(); ++i) {
      char want[32];
      // The counter is hexadecimal, as the callback writes it: index 10 gives backup.00a, which
      // sorts after backup.009 and so keeps its place in the list.
      std::snprintf(want, sizeof want, "backup.%03zx", i);
      EXPECT_EQ(names[i], want);
    }
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
      EXPECT_EQ(fs::file_size(dir.File(names[i])), std::uint64_t(c.volumeSectors) * 512) << names[i];
    EXPECT_LE(fs::file_size(dir.File(names.back())), std::uint64_t(c.volumeSectors) * 512);
  } else {
    EXPECT_EQ(names, std::vector<std::string>{"backup.zqa"});
  }
  // A password never lands in a volume in the clear, nor the comment of a sealed header.
  if (*c.password) {
    for (const auto& n : names) {
      const std::string bytes = testrig::ReadFile(dir.File(n));
      EXPECT_EQ(bytes.find(c.password), std::string::npos) << n;
      EXPECT_EQ(bytes.find("test archive"), std::string::npos) << n;
    }
  }

  std::string map;
  {
    Reader r;
    ASSERT_EQ(r.Open(path, c.password), 0u) << r.archive;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.header + trannic::kHdrComment)), "test archive");
    EXPECT_EQ((r.header[trannic::kHdrFlags] & trannic::kHdrFlagPassword) != 0, *c.password != 0);
    // What the records hold: before reading, from the index at the end of
    // a one-volume archive (a split one has it in its last volume), and
    // once the walk knows it.
    std::uint64_t stored = 0, want = 0;
    for (const Block& b : blocks) want += b.sectors;
    const EngineError before = naArchStoredSectors(r.archive, &stored);
    if (c.volumeSectors == 0) {
      EXPECT_EQ(before, 0u);
      EXPECT_EQ(stored, want);
    } else {
      EXPECT_EQ(before, zerr::kInvalidOpcode);
    }
    std::vector<Block> got;
    // ReadAll goes on until a result other than 0, so a walk that met no trouble ends with
    // kEndOfArchive.
    EXPECT_EQ(r.ReadAll(&got), trannic::kEndOfArchive) << r.archive->LastProblem();
    ExpectSameBlocks(blocks, got);
    ASSERT_EQ(naArchStoredSectors(r.archive, &stored), 0u);
    EXPECT_EQ(stored, want);
    EXPECT_TRUE(r.volumes.missing.empty());
    // The walk learnt the index: random reads work at once.
    ExpectRandomReads(r.archive, blocks, 1);
    CNAFile* mem = CNAMemFile::CreateInstance();
    ASSERT_EQ(mem->OpenCreateFile("map", CNAFile::kCreate, CNAFile::kAccessWrite, 0), 0);
    ASSERT_EQ(r.archive->WriteMap(mem), 0u);
    map.resize(mem->GetFileSize());
    // ReadFileEx takes its own offset, so it doesn't matter where WriteMap left the file pointer.
    // It returns the number of bytes read, while WriteFile returns 0 for success.
    ASSERT_EQ(mem->ReadFileEx(map.data(), std::uint32_t(map.size()), 0), int(map.size()));
    DestroyArcFile(mem);
  }
  {
    // A fresh open with the map: random reads without reading in order.
    Reader r;
    ASSERT_EQ(r.Open(path, c.password), 0u);
    CNAFile* mem = CNAMemFile::CreateInstance();
    ASSERT_EQ(mem->OpenCreateFile("map", CNAFile::kCreate, CNAFile::kAccessWrite, 0), 0);
    ASSERT_EQ(mem->WriteFile(map.data(), std::uint32_t(map.size())), 0);
    // Writing moved the pointer past the map, so it goes back to the start before ReadMap gets the
    // file.
    ASSERT_EQ(mem->SetFilePointer(0), 0);
    ASSERT_EQ(r.archive->ReadMap(mem), 0u) << r.archive->LastProblem();
    // The file can go before the first random read, which works from the index ReadMap took out of
    // it.
    DestroyArcFile(mem);
    ExpectRandomReads(r.archive, blocks, 2);
  }
  {
    // And after a rebuild by scanning.
    Reader r;
    ASSERT_EQ(r.Open(path, c.password), 0u);
    ASSERT_EQ(r.archive->RebuildMap(), 0u) << r.archive->LastProblem();
    ExpectRandomReads(r.archive, blocks, 3);
  }
}

// Sealed and open archives each appear whole and split. Levels 0 and 9 are the ends of the range;
// a later test has 10 refused.
INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip,
                         ::testing::Values(RoundTripCase{"", 0, 3}, RoundTripCase{"", kSplitSectors, 3},
                                           RoundTripCase{"", kSplitSectors, 0},
                                           RoundTripCase{"s3cret-pass", kSplitSectors, 3},
                                           RoundTripCase{"s3cret-pass", 0, 9}));

TEST(Passwords, AWrongOrMissingPasswordIsRefusedBeforeAnyRecordIsRead) {
  testrig::TempDir dir;
  const std::string path = dir.File("backup.zqa");
  Volumes w;
  ASSERT_EQ(WriteArchive(path, RandomBlocks(7, 20, 64), kSplitSectors, "right", &w), 0u);
  // Besides a plainly wrong and an empty password, one is a character short and one has a trailing
  // space, so neither a prefix nor a padded form may pass.
  for (const char* tried : {"wrong", "", "righ", "right "}) {
    Reader r;
    EXPECT_EQ(r.Open(path, tried), trannic::kWrongPassword) << tried;
    EXPECT_EQ(r.archive, nullptr);
    EXPECT_EQ(r.volumes.filesMade, 1) << "only the first volume's header was looked at";
  }
}

TEST(Passwords, APasswordLongerThanThirteenCharactersIsRefusedNotCut) {
  testrig::TempDir dir;
  const std::string path = dir.File("backup.zqa");
  Volumes w;
  EXPECT_EQ(WriteArchive(path, RandomBlocks(7, 2, 8), 0, "fourteen-chars", &w), trannic::kPasswordTooLong);
  // The refusal has to come before the first volume is created, or a failed call would leave a
  // file behind.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(WriteArchive(path, RandomBlocks(7, 2, 8), 0, "thirteen-char", &w), 0u);
  Reader r;
  // The first thirteen characters are the right password. If the open cut the string to the limit,
  // this would succeed.
  EXPECT_EQ(r.Open(path, "thirteen-charX"), trannic::kPasswordTooLong);
  Reader ok;
  EXPECT_EQ(ok.Open(path, "thirteen-char"), 0u);
}

// Every byte of every volume is covered by a check: a flipped byte is
// reported by the open or by the ordered read, and no block read before the
// report differs from what was written.
TEST(Damage, AFlippedByteAnywhereIsReportedNeverReturnedAsData) {
  testrig::TempDir dir;
  const std::string path = dir.File("backup.zqa");
  const auto blocks = RandomBlocks(11, 30, 64);
  Volumes w;
  ASSERT_EQ(WriteArchive(path, blocks, kSplitSectors, "", &w), 0u);
  int tried = 0;
  for (const auto& name : VolumeFiles(dir.path())) {
    const std::string file = dir.File(name);
    const std::uint64_t size = fs::file_size(file);
    std::vector<std::uint64_t> offsets = {0, 8, 12, 40, 111, 112, 127, 128, 140, 180, 191, size - 1, size - 40, size - 64};
    // Spreads further offsets over the file: a full volume of 102,400 bytes is stepped by 9,309,
    // which gives 11 of them. The loop is entered only above 256 bytes, so the step can't be zero.
    for (std::uint64_t o = 256; o < size; o += size / 11) offsets.push_back(o);
    for (const std::uint64_t at : offsets) {
      // In a file shorter than 64 bytes, size - 64 wraps round to a huge unsigned number; this
      // skips it along with the fixed offsets past the end.
      if (at >= size) continue;
      const std::string before = testrig::ReadRange(file, at, 1);
      // Flipping a single bit guarantees that the byte differs from what was there, whatever its
      // value.
      testrig::WriteRange(file, at, std::string(1, char(before[0] ^ 0x20)));
      Reader r;
      std::vector<Block> got;
      const EngineError e = r.OpenAndReadAll(path, "", &got);
      EXPECT_NE(e, trannic::kEndOfArchive) << name << " @" << at;
      EXPECT_NE(e, 0u) << name << " @" << at;
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].data == blocks[i].data) << name << " @" << at;
      // A following volume whose mark is gone is no volume of this archive: it is asked for again.
      if (e == trannic::kDamaged || e == trannic::kNotAnArchive || (e == zerr::kAborted && r.volumes.missing.size() == 1)) {
        ++tried;
      } else {
        ADD_FAILURE() << name << " @" << at << " gave " << e;
      }
      // The scan reports it as well.
      Reader s;
      // Damage in what the open itself reads can make it fail, and then there is no archive to
      // scan.
      if (s.Open(path, "") == 0) {
        EXPECT_NE(s.archive->RebuildMap(), 0u) << name << " @" << at;
      }
      // The byte is put back before the next offset is tried, so each round sees exactly one
      // damaged byte. The undisturbed read after the loops depends on this as well.
      testrig::WriteRange(file, at, before);
    }
  }
  // Keeps the loops from passing on too little work. A volume gives at most 14 + 11 = 25 offsets,
  // so more than 60 needs at least three volumes.
  EXPECT_GT(tried, 60);
  Reader clean;
  ASSERT_EQ(clean.Open(path, ""), 0u);
  std::vector<Block> got;
  EXPECT_EQ(clean.ReadAll(&got), trannic::kEndOfArchive);
}

TEST(Damage, AWalkThatTurnsToSteppingOverDamageReadsTheRecordsReadAheadAgain) {
  testrig::TempDir dir;
  const std::string path = dir.File("backup.zqa");
  const auto blocks = RandomBlocks(17, 30, 64);
  Volumes w;
  ASSERT_EQ(WriteArchive(path, blocks, 0, "", &w), 0u);
  // One flipped byte amid the data, well after the first records.
  const std::uint64_t at = fs::file_size(path) / 2;
  testrig::WriteRange(path, at, std::string(1, char(testrig::ReadRange(path, at, 1)[0] ^ 0x20)));
  Reader r;
  ASSERT_EQ(r.Open(path, ""), 0u);
  std::vector<std::uint8_t> buffer(64 * 512);
  std::size_t damaged = 0, i = 0;
  EngineError e = 0;
  // Here i numbers the records, damaged ones included. The bound allows one call more than there
  // are blocks, and that call should bring kEndOfArchive and break with i equal to blocks.size().
  // A walk that returned a record twice would run past it.
  for (; i <= blocks.size(); ++i) {
    // Two records read as usual (the ones after them are read ahead), then
    // the walk steps over damage.
    if (i == 2) ASSERT_EQ(naArchStepOverDamage(r.archive, true), 0u);
    std::uint8_t rec[trannic::kBlockRecordSize] = {};
    std::uint32_t count = 0;
    e = naArchRW(0, r.archive, rec, nullptr, buffer.data(), &count);
    if (e == trannic::kDamagedBlock) {
      // The damaged record still uses up its number through the loop's increment, so blocks[i]
      // matches the next record that is returned.
      ++damaged;
      continue;
    }
    if (e) break;
    // A record returned beyond the last block would otherwise be compared with an element that
    // doesn't exist.
    ASSERT_LT(i, blocks.size());
    std::uint32_t first = 0;
    std::memcpy(&first, rec + trannic::kBlockFirst, 4);
    EXPECT_EQ(first, blocks[i].first) << i;
    EXPECT_TRUE(std::equal(blocks[i].data.begin(), blocks[i].data.end(), buffer.begin())) << i;
  }
  EXPECT_EQ(e, trannic::kEndOfArchive);
  EXPECT_EQ(i, blocks.size()) << "every record once, in order";
  EXPECT_EQ(damaged, 1u);
}

TEST(Damage, SealedRecordsFailTheirTagAndTheMapIsChecked) {
  testrig::TempDir dir;
  const std::string path = dir.File("backup.zqa");
  const auto blocks = RandomBlocks(12, 10, 64);
  Volumes w;
  ASSERT_EQ(WriteArchive(path, blocks, 0, "pw", &w), 0u);
  std::string map;
  {
    Reader r;
    ASSERT_EQ(r.Open(path, "pw"), 0u);
    ASSERT_EQ(r.archive->RebuildMap(), 0u);
    CNAFile* mem = CNAMemFile::CreateInstance();
    ASSERT_EQ(mem->OpenCreateFile("map", CNAFile::kCreate, CNAFile::kAccessWrite, 0), 0);
    ASSERT_EQ(r.archive->WriteMap(mem), 0u);
    map.resize(mem->GetFileSize());
    ASSERT_EQ(mem->ReadFileEx(map.data(), std::uint32_t(map.size()), 0), int(map.size()));
    DestroyArcFile(mem);
  }
  for (std::size_t at : {std::size_t(0), std::size_t(20), std::size_t(60), map.size() / 2, map.size() - 1}) {
    std::string bad = map;
    bad[at] ^= 1;
    // Each damaged map gets a fresh Reader. One that had already learnt an index could answer the
    // random read below, whatever ReadMap made of the map.
    Reader r;
    ASSERT_EQ(r.Open(path, "pw"), 0u);
    CNAFile* mem = CNAMemFile::CreateInstance();
    ASSERT_EQ(mem->OpenCreateFile("map", CNAFile::kCreate, CNAFile::kAccessWrite, 0), 0);
    ASSERT_EQ(mem->WriteFile(bad.data(), std::uint32_t(bad.size())), 0);
    ASSERT_EQ(mem->SetFilePointer(0), 0);
    const EngineError e = r.archive->ReadMap(mem);
    EXPECT_TRUE(e == trannic::kDamaged || e == trannic::kNotAnArchive) << at << ": " << e;
    DestroyArcFile(mem);
    std::vector<std::uint8_t> sector(512);
    EXPECT_EQ(naArchAbsRW2(0, r.archive, 0, 1, sector.data(), nullptr), zerr::kBadParameter) << "no index was taken";
  }
  const std::string file = path;
  const std::uint64_t mid = fs::file_size(file) / 2;
  const std::string before = testrig::ReadRange(file, mid, 1);
  testrig::WriteRange(file, mid, std::string(1, char(before[0] ^ 4)));
  Reader r;
  // The open is expected to succeed, because the flipped byte lies in the middle of the file, away
  // from the header. The ordered read is what has to report it.
  ASSERT_EQ(r.Open(path, "pw"), 0u);
  std::vector<Block> got;
  EXPECT_EQ(r.ReadAll(&got), trannic::kDamaged);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].data == blocks[i].data);
}

TEST(Volumes, AMissingVolumeIsAskedForAndReportedByName) {
  testrig::TempDir dir;
  const std::string path = dir.File("backup.zqa");
  Volumes w;
  ASSERT_EQ(WriteArchive(path, RandomBlocks(13, 40, 64), kSplitSectors, "", &w), 0u);
  ASSERT_TRUE(fs::remove(dir.File("backup.002")));
  Reader r;
  // Opening needs the first volume, so the gap shows only when the walk gets to backup.002.
  ASSERT_EQ(r.Open(path, ""), 0u);
  std::vector<Block> got;
  EXPECT_EQ(r.ReadAll(&got), zerr::kAborted);
  // TestCallback notes the name in kEventVolumeNotFound and answers as a user who gives up, so the
  // library asks once and the walk ends.
  ASSERT_EQ(r.volumes.missing.size(), 1u);
  EXPECT_EQ(r.volumes.missing[0], dir.File("backup.002"));
  EXPECT_NE(std::string(r.archive->LastProblem()).find("backup.002"), std::string::npos) << r.archive->LastProblem();
  // A volume of another archive in its place is not taken either.
  Volumes other;
  ASSERT_EQ(WriteArchive(dir.File("other.zqa"), RandomBlocks(14, 40, 64), kSplitSectors, "", &other), 0u);
  // The copy has the expected name and comes from an archive split at the same size, so the
  // refusal has to rest on what the volume contains.
  fs::copy_file(dir.File("other.002"), dir.File("backup.002"));
  Reader again;
  ASSERT_EQ(again.Open(path, ""), 0u);
  got.clear();
  EXPECT_EQ(again.ReadAll(&got), zerr::kAborted);
  EXPECT_EQ(again.volumes.missing.size(), 1u);
}

TEST(Volumes, ASetterThatWouldDivideByZeroAndStaleHandlesAreRefused) {
  testrig::TempDir dir;
  auto ref = FileRef(dir.File("a.zqa"));
  Volumes v;
  trannic::CRecordBinding binding(ref.data(), TestCallback, reinterpret_cast<std::uint64_t>(&v), "");
  const auto header = MakeHeader(64);
  trannic::CHDArchive* a = nullptr;
  binding.Record().volumeSectors = 7;  // smaller than a volume header and a record
  EXPECT_EQ(naCrtArch(&binding.Record(), header.data(), 0, nullptr, &a), zerr::kBadParameter);
  binding.Record().volumeSectors = 0;
  binding.Record().level = 10;
  EXPECT_EQ(naCrtArch(&binding.Record(), header.data(), 0, nullptr, &a), zerr::kBadParameter);
  binding.Record().level = 1;
  trannic::NaOpenRecord stale = binding.Record();
  stale.reference = stale.reference + 1000;
  EXPECT_EQ(naCrtArch(&stale, header.data(), 0, nullptr, &a), zerr::kBadParameter);
  // Starts again from the good record, so that the callback handle is the one thing wrong with it.
  // Left over from the case above, the bad reference could cause the refusal by itself.
  stale = binding.Record();
  stale.callback = stale.reference;  // a handle of another kind
  EXPECT_EQ(naCrtArch(&stale, header.data(), 0, nullptr, &a), zerr::kBadParameter);
  // None of the refused calls may have handed out an archive. The pointer gets its first value
  // from the call below.
  EXPECT_EQ(a, nullptr);
  // A block larger than the header's block size is refused.
  ASSERT_EQ(naCrtArch(&binding.Record(), header.data(), 0, nullptr, &a), 0u);
  Block big;
  // One sector more than the 64 that MakeHeader was given as the block size.
  big.sectors = 65;
  big.data.resize(65 * 512);
  std::uint8_t rec[trannic::kBlockRecordSize];
  BlockRecord(rec, big);
  EXPECT_EQ(naArchRW(1, a, rec, nullptr, big.data.data(), nullptr), zerr::kBadParameter);
  // The refused block must not spoil the archive: it still closes with success, though it holds no
  // block.
  EXPECT_EQ(naCloseArch(a), 0u);
}

TEST(Header, ReferencesAndUpdatesAndTheSessionId) {
  testrig::TempDir dir;
  const std::string path = dir.File("backup.zqa");
  const std::uint32_t session[2] = {0x1234, 0xABCD};
  naSetSessionGuid(session);
  Volumes w;
  ASSERT_EQ(WriteArchive(path, RandomBlocks(15, 30, 64), kSplitSectors, "", &w), 0u);
  // The session id belongs to no single archive, so it is cleared once this one is written;
  // otherwise it would still be set for archives made later.
  naSetSessionGuid(nullptr);
  EXPECT_EQ(naGetSessionGuid(), nullptr);
  Reader r;
  ASSERT_EQ(r.Open(path, ""), 0u);
  std::uint32_t low, high;
  std::memcpy(&low, r.header + trannic::kHdrSessionLow, 4);
  std::memcpy(&high, r.header + trannic::kHdrSessionHigh, 4);
  EXPECT_EQ(low, 0x1234u);
  EXPECT_EQ(high, 0xABCDu);
  EXPECT_EQ(naGetRefCnt(r.header), 0u);
  auto one = FileRef("/x/part1.zqa"), two = FileRef("/x/part2.zqa");
  EXPECT_EQ(naInsertRef(r.header, one.data(), 0), 1);
  // The return value tells whether the list grew, and the count of 2 below confirms that the
  // repeated reference was not added.
  EXPECT_EQ(naInsertRef(r.header, one.data(), 0), 0) << "listed once";
  EXPECT_EQ(naInsertRef(r.header, two.data(), 0), 1);
  EXPECT_EQ(naGetRefCnt(r.header), 2u);
  std::strcpy(reinterpret_cast<char*>(r.header + trannic::kHdrComment), "changed later");
  // The first volume is closed by now: the update opens it again.
  std::vector<Block> got;
  ASSERT_EQ(r.ReadAll(&got), trannic::kEndOfArchive);
  ASSERT_EQ(naUpdtArchHdr(r.archive, r.header), 0u) << r.archive->LastProblem();
  // Read through a second Reader, so that the header comes from the file and not from the copy in
  // memory that this test has just changed.
  Reader again;
  ASSERT_EQ(again.Open(path, ""), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(again.header + trannic::kHdrComment), "changed later");
  std::uint8_t* ref = naGetFirstRef(again.header);
  ASSERT_NE(ref, nullptr);
  EXPECT_STREQ(imgRef_GetFileName(ref), "/x/part1.zqa");
  EXPECT_STREQ(imgRef_GetFileName(naGetNextRef(again.header, ref)), "/x/part2.zqa");
  got.clear();
  // The update rewrote the header of a finished archive, so a complete walk shows that its records
  // can still be reached and pass their checks.
  EXPECT_EQ(again.ReadAll(&got), trannic::kEndOfArchive);
  // A header whose reference list claims more than the header holds gives no references.
  std::vector<std::uint8_t> bad(again.header, again.header + 3000);
  // The copy holds 3,000 bytes, so a list length of 5,000 would lead any walk over the references
  // past its end. Both calls must notice that and report an empty list.
  const std::uint32_t handle = 5000;
  std::memcpy(&bad[trannic::kHdrHandleLength], &handle, 4);
  EXPECT_EQ(naGetFirstRef(bad.data()), nullptr);
  EXPECT_EQ(naGetRefCnt(bad.data()), 0u);
}

TEST(Base, AnIncrementReadsWhatItDoesNotHoldFromItsBase) {
  testrig::TempDir dir;
  auto baseBlocks = RandomBlocks(16, 20, 64);
  Volumes wb;
  ASSERT_EQ(WriteArchive(dir.File("base.zqa"), baseBlocks, 0, "", &wb), 0u);
  // The base stays open while the increment is written, because WriteArchive is handed its archive
  // object.
  Reader base;
  ASSERT_EQ(base.Open(dir.File("base.zqa"), ""), 0u);
  // The increment changes two blocks and holds one where the base holds none.
  std::vector<Block> changed = {baseBlocks[3], baseBlocks[11]};
  for (auto& b : changed) std::fill(b.data.begin(), b.data.end(), 0x5A);
  // Two sectors of zeros, four sectors past the end of the base. Reading them gives zeros whether
  // they are stored or not, so only the naArchAbsHeld check below can tell that the increment
  // holds them.
  changed.push_back({baseBlocks.back().first + baseBlocks.back().sectors + 4, 2, std::vector<std::uint8_t>(1024, 0)});
  Volumes wi;
  ASSERT_EQ(WriteArchive(dir.File("incr.zqa"), changed, 0, "", &wi, 3, base.archive), 0u);
  Reader incr;
  ASSERT_EQ(incr.Open(dir.File("incr.zqa"), ""), 0u);
  EXPECT_NE(incr.header[trannic::kHdrFlags] & trannic::kHdrFlagBase, 0);
  // The test opened the increment alone; its base was found and opened as part of that.
  ASSERT_NE(incr.archive->GetBaseArchive(), nullptr);
  // Both indexes are built before the random reads, since those fetch from the base what the
  // increment lacks.
  ASSERT_EQ(incr.archive->RebuildMap(), 0u);
  ASSERT_EQ(incr.archive->GetBaseArchive()->RebuildMap(), 0u);
  std::vector<Block> merged = baseBlocks;
  merged[3] = changed[0];
  merged[11] = changed[1];
  // Appended last because it lies beyond every base block, which keeps the ascending order that
  // Image relies on.
  merged.push_back(changed[2]);
  ExpectRandomReads(incr.archive, merged, 4);
  // What either holds is told apart from the zeros of what neither does.
  const std::uint32_t total = std::uint32_t(Image(merged).size() / 512);
  // One byte stands for each sector, 1 for held and 0 for not. The 0xEE filling matches neither,
  // so an entry that was never set shows up as a difference.
  std::vector<std::uint8_t> held(total, 0xEE), expected(total, 0);
  for (const Block& b : merged) std::fill_n(expected.begin() + b.first, b.sectors, 1);
  ASSERT_EQ(naArchAbsHeld(incr.archive, 0, total, held.data()), 0u) << incr.archive->LastProblem();
  EXPECT_TRUE(held == expected);
  ASSERT_EQ(naArchAbsHeld(incr.archive->GetBaseArchive(), changed[2].first, 2, held.data()), 0u);
  // The bytes are unsigned and added as ints, so the sum is 0 only when both are 0.
  EXPECT_EQ(held[0] + held[1], 0) << "the base does not hold the increment's own block";
  // Another archive put in the base's place is not taken as the base.
  ASSERT_EQ(WriteArchive(dir.File("base.zqa"), baseBlocks, 0, "", &wb), 0u);
  Reader again;
  ASSERT_EQ(again.Open(dir.File("incr.zqa"), ""), 0u);
  EXPECT_EQ(again.archive->GetBaseArchive(), nullptr);
}

// A file that kills its process at the n-th write, after half of that write.
int g_killAt = -1;
// Shared by all wrapped files, so the count runs on from one volume to the next and a single
// number can pick a write anywhere in the archive.
int g_writes = 0;
// Hands every call on to the file it wraps; the test doubles below change
// only the calls they break.
class CPassThroughFile : public CNAFile {
 public:
  // Takes over the inner file, which the destructor frees; nobody else may destroy it.
  explicit CPassThroughFile(CNAFile* inner) : m_inner(inner) {}
  ~CPassThroughFile() override { DestroyArcFile(m_inner); }
  int OpenCreateFile(const char* p, std::uint32_t d, std::uint32_t a, std::uint32_t f) override {
    return m_inner->OpenCreateFile(p, d, a, f);
  }
  int CloseFile() override { return m_inner->CloseFile(); }
  int ReadFile(void* b, std::uint32_t n) override { return m_inner->ReadFile(b, n); }
  int ReadFileEx(void* b, std::uint32_t n, std::uint64_t o) override { return m_inner->ReadFileEx(b, n, o); }
  int WriteFile(const void* d, std::uint32_t n) override { return m_inner->WriteFile(d, n); }
  int WriteFileEx(const void* d, std::uint32_t n, std::uint64_t o) override { return m_inner->WriteFileEx(d, n, o); }
  std::uint64_t GetFilePointer() const override { return m_inner->GetFilePointer(); }
  int SetFilePointer(std::uint64_t p) override { return m_inner->SetFilePointer(p); }
  std::uint64_t GetFileSize() override { return m_inner->GetFileSize(); }
  std::uint64_t GetMaxFileSize() const override { return m_inner->GetMaxFileSize(); }
  int SetFileSize(std::uint64_t s) override { return m_inner->SetFileSize(s); }
  std::uint64_t GetMediaSize() const override { return m_inner->GetMediaSize(); }

 protected:
  CNAFile* m_inner;
};

// Counts calls of WriteFile alone; WriteFileEx passes through uncounted and can't trigger the
// kill. SIGKILL can't be caught, so no destructor, flush or close runs afterwards, as in a real
// crash.
class CKillingFile final : public CPassThroughFile {
 public:
  using CPassThroughFile::CPassThroughFile;
  int WriteFile(const void* d, std::uint32_t n) override {
    // The count is compared before it goes up, so g_killAt 0 dies in the very first write and -1
    // never matches.
    if (g_writes++ == g_killAt) {
      (void)m_inner->WriteFile(d, n / 2);
      ::kill(::getpid(), SIGKILL);
    }
    return m_inner->WriteFile(d, n);
  }
};
// TestCallback calls this before it registers the file's handle, so the library works with the
// wrapper throughout. The wrapper owns the file it replaced.
int WrapKilling(CNAFile** file) {
  *file = new CKillingFile(*file);
  return 0;
}

TEST(Crash, AWriterKilledAtTwentyPointsLeavesAnArchiveReportedIncomplete) {
  const auto blocks = RandomBlocks(17, 40, 64);
  testrig::TempDir count;
  Volumes counting;
  counting.wrapFile = WrapKilling;
  g_killAt = -1;
  g_writes = 0;
  ASSERT_EQ(WriteArchive(count.File("backup.zqa"), blocks, kSplitSectors, "", &counting), 0u);
  const int total = g_writes;
  // With at least 41 writes, the twenty points lie two or more writes apart, so no two rounds kill
  // at the same one.
  ASSERT_GT(total, 40);
  for (int point = 0; point < 20; ++point) {
    // With a total of 77, the points are 0, 4, 8 and so on up to 76. The child has to make as many
    // writes as the counting run did, or the last point would never be reached.
    const int killAt = point * (total - 1) / 19;  // from the first write to the last
    testrig::TempDir dir;
    const std::string path = dir.File("backup.zqa");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // After the fork the child has its own copy of the globals, so setting them leaves the
      // parent's alone. Should it survive, _exit ends it without running destructors or the rest
      // of the test program, which are the parent's business.
      Volumes v;
      v.wrapFile = WrapKilling;
      g_killAt = killAt;
      g_writes = 0;
      (void)WriteArchive(path, blocks, kSplitSectors, "", &v);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that got to its end would exit normally, so death by SIGKILL proves that the chosen
    // write was reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "point " << point;
    Reader r;
    std::vector<Block> got;
    const EngineError e = r.OpenAndReadAll(path, "", &got);
    // Cut inside a volume: incomplete. Cut right at a volume's end: its
    // successor is asked for, and the user is told which one is missing.
    EXPECT_TRUE(e == trannic::kIncomplete || e == trannic::kNotAnArchive || e == trannic::kVolumeMissing ||
                (e == zerr::kAborted && r.volumes.missing.size() == 1))
        << "point " << point << " (write " << killAt << " of " << total << "): " << e;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].data == blocks[i].data);
    Reader s;
    // A kill in an early write can leave too little for the open to accept, and then there is
    // nothing to scan.
    if (s.Open(path, "") == 0) {
      EXPECT_NE(s.archive->RebuildMap(), 0u) << "point " << point;
    }
  }
}

// A file whose n-th write fails; it notes the threads its volumes were made on.
int g_failAt = -1;
// Set before WriteArchive and read after it has returned; in between, the archive's own writing
// thread changes it.
int g_failWrites = 0;
int g_failCloseAt = -1;
int g_closes = 0;
std::vector<std::thread::id> g_madeOn;
class CFailingFile final : public CPassThroughFile {
 public:
  using CPassThroughFile::CPassThroughFile;
  int CloseFile() override {
    // The inner file is really closed before the failure is reported, so the simulated error
    // leaves no descriptor open.
    const int r = m_inner->CloseFile();
    return g_closes++ == g_failCloseAt ? -1 : r;
  }
  int WriteFile(const void* d, std::uint32_t n) override {
    // The chosen write stores nothing and the ones after it go through again, so the archive has
    // to remember the error until it can report it.
    return g_failWrites++ == g_failAt ? -1 : m_inner->WriteFile(d, n);
  }
};
int WrapFailing(CNAFile** file) {
  // Runs inside the volume callback, so the thread noted is the one on which the library called
  // it.
  g_madeOn.push_back(std::this_thread::get_id());
  *file = new CFailingFile(*file);
  return 0;
}

TEST(Writing, AWriteThatFailsOnTheWritingThreadIsReportedAndVolumesAreMadeOnTheCallersThread) {
  const auto blocks = RandomBlocks(23, 60, 64);
  testrig::TempDir count;
  Volumes counting;
  counting.wrapFile = WrapFailing;
  g_failAt = -1;
  g_failWrites = 0;
  g_madeOn.clear();
  ASSERT_EQ(WriteArchive(count.File("backup.zqa"), blocks, kSplitSectors, "", &counting), 0u);
  const int total = g_failWrites;
  // Several volumes are needed, so that the callback is also called in the middle of writing and
  // not just when the archive is created.
  ASSERT_GE(counting.filesMade, 4);
  // The callback, which makes the volumes, is only ever called on the caller's thread.
  for (const auto& id : g_madeOn) EXPECT_EQ(id, std::this_thread::get_id());
  for (int point = 0; point < 12; ++point) {
    // With a total of 111, the twelve points lie ten writes apart, from 0 to 110.
    const int failAt = point * (total - 1) / 11;
    testrig::TempDir dir;
    const std::string path = dir.File("backup.zqa");
    Volumes v;
    v.wrapFile = WrapFailing;
    g_failAt = failAt;
    g_failWrites = 0;
    // WriteArchive returns the error of the first block that failed, or else that of the close. A
    // late write may fail after the last block was accepted, and then the close has to report it.
    EXPECT_EQ(WriteArchive(path, blocks, kSplitSectors, "", &v), zerr::kWriteFile) << "write " << failAt << " of " << total;
    Reader r;
    std::vector<Block> got;
    const EngineError e = r.OpenAndReadAll(path, "", &got);
    EXPECT_NE(e, 0u) << "write " << failAt << " of " << total;
  }
  g_failAt = -1;
  // A volume that does not close cleanly fails the archive too.
  for (int closeAt : {0, 2}) {
    testrig::TempDir dir;
    Volumes v;
    v.wrapFile = WrapFailing;
    g_failCloseAt = closeAt;
    g_closes = 0;
    EXPECT_EQ(WriteArchive(dir.File("backup.zqa"), blocks, kSplitSectors, "", &v), zerr::kWriteFile) << closeAt;
  }
  // Switched off again, because the globals outlive this test and -1 matches no count.
  g_failCloseAt = -1;
}

// Threads of this process, from /proc.
int ThreadCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The threads an archive starts while it is being written, when this thread
// may run only on `cpus` of the CPUs it may run on now.
int ThreadsOfAWritingArchive(int cpus, const std::string& path) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return -1;
  cpu_set_t some;
  CPU_ZERO(&some);
  // Takes the first CPUs out of those allowed now, since their numbers need not start at 0: with
  // 2, 3 and 6 allowed and two wanted, it keeps 2 and 3.
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++kept;
    }
  // Process id 0 means the calling thread, and threads it starts from here on inherit the mask.
  if (sched_setaffinity(0, sizeof some, &some) != 0) return -1;
  // Threads that are already running are counted first, so the difference below is down to the
  // archive alone.
  const int before = ThreadCount();
  auto ref = FileRef(path);
  Volumes volumes;
  trannic::CRecordBinding binding(ref.data(), TestCallback, reinterpret_cast<std::uint64_t>(&volumes), "");
  const auto header = MakeHeader(64);
  trannic::CHDArchive* a = nullptr;
  // Remains -1 if the archive can't be created, a value that no expected thread count equals.
  int started = -1;
  if (naCrtArch(&binding.Record(), header.data(), 0, nullptr, &a) == 0) {
    // Counted while the archive is still open, as closing it ends the writing.
    started = ThreadCount() - before;
    naCloseArch(a);
  }
  // Without this, the next call would take the narrowed mask for the full set and could no longer
  // pick two CPUs.
  sched_setaffinity(0, sizeof all, &all);
  return started;
}

TEST(Writing, TheCompressionPoolHasOneWorkerPerCpuTheProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // Counts the CPUs this thread may use, which can be fewer than the machine has. With just one,
  // the case for two is left out.
  const int usable = CPU_COUNT(&all);
  testrig::TempDir dir;
  // Each case: the workers and the one writing thread.
  EXPECT_EQ(ThreadsOfAWritingArchive(1, dir.File("one.zqa")), 1 + 1);
  if (usable >= 2) {
    EXPECT_EQ(ThreadsOfAWritingArchive(2, dir.File("two.zqa")), 2 + 1);
  }
}

}  // namespace
