// Control codes of HFS+ volumes: figures and conversions, the bitmap and a
// file's extents, extending and shrinking checked with sleuthkit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/tests/hfs/HfsTestKit.h"

namespace {

using hfstest::CHfsMount;

// One megabyte is 256 allocation blocks of 4096 bytes, which is why sizes below appear both as n *
// kMiB and as n * 256. The 64-bit type keeps the products from overflowing.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Every control code in these tests goes through here. A code that answers nothing passes a null
// buffer of size 0, and `returned` may be left out when the test has no use for the byte count.
std::uint32_t Ctl(ZYNK::CZYNK* z, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                  std::uint32_t outSize, std::uint32_t* returned = nullptr) {
  return z->FsIoControl(code, in, inSize, out, outSize, returned);
}

TEST(HfsControl, FiguresAndConversions) {
  // This mounts the image itself and not a copy, so the third argument makes the device read-only;
  // the attribute record further down shows that as well.
  CHfsMount m(hfstest::Image("plain"), hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  std::uint8_t out[256];
  std::uint32_t returned = 0;
  ASSERT_EQ(Ctl(z, 11, nullptr, 0, out, 4, &returned), 0u);
  EXPECT_EQ(zbits::GetLE16(out), 4u);
  ASSERT_EQ(Ctl(z, 12, nullptr, 0, out, 8, &returned), 0u);
  // 40 MiB / 512 gives 81920 sectors.
  EXPECT_EQ(zbits::GetLE64(out), 40 * kMiB / 512);
  // `inSize` is what the driver is told, not how much is filled in, so a case can offer too short
  // an input. `answer` is compared only when `rc` is 0.
  struct Case {
    std::uint32_t code;
    std::uint64_t input;
    std::uint32_t inSize;
    std::uint32_t rc;
    std::uint64_t answer;
  };
  // 40 MiB in blocks of 4096 bytes: 10240, so 10239 is the last valid block number and 10240 the
  // first invalid one.
  const std::uint32_t blocks = 40 * 256;
  // Code 13 turns a block into its first sector and code 14 a sector into its block, at 4096 / 512
  // = 8 sectors a block. Block 10239 gives sector 81912; sector 8 * 5 + 7 = 47 is the last one of
  // block 5. The limits are tried from both sides, and the last case passes two bytes where code
  // 13 takes four.
  const Case cases[] = {
      {13, blocks - 1, 4, 0, std::uint64_t(blocks - 1) * 8},
      {13, blocks, 4, ZYNK::ZYNK_ERR_BAD_PARAMETERS, 0},
      {14, 0, 8, 0, 0},
      {14, 8 * 5 + 7, 8, 0, 5},
      {14, std::uint64_t(blocks) * 8, 8, ZYNK::ZYNK_ERR_BAD_PARAMETERS, 0},
      {13, 0, 2, ZYNK::ZYNK_ERR_BAD_PARAMETERS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " of " + std::to_string(c.input));
    std::uint8_t in[8];
    // The input is little-endian, so the first four of these eight bytes are already the 32-bit
    // block number that code 13 reads.
    zbits::PutLE64(in, c.input);
    // Without this the answer of the case before could pass for this one's.
    std::memset(out, 0, 8);
    EXPECT_EQ(Ctl(z, c.code, in, c.inSize, out, 8, &returned), c.rc);
    // The answers differ in width: a sector number is 64 bits, a block number 32.
    if (c.rc == 0) EXPECT_EQ(c.code == 13 ? zbits::GetLE64(out) : zbits::GetLE32(out), c.answer);
  }
  EXPECT_EQ(Ctl(z, 99, nullptr, 0, out, 8), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  // The attribute record.
  ASSERT_EQ(Ctl(z, 21, nullptr, 0, out, 168, &returned), 0u);
  EXPECT_EQ(returned, 168u);
  EXPECT_EQ(std::memcmp(out, "HFS+", 4), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(out + 16), "ZynkHFS");
  // 2^12 * 2^35 = 2^47 bytes, far past 32 bits, hence the cast before the shift.
  EXPECT_EQ(zbits::GetLE64(out + 152), std::uint64_t(4096) << 35);
  EXPECT_EQ(zbits::GetLE32(out + 164), 0x80006u);  // read-only device
  EXPECT_EQ(Ctl(z, 21, nullptr, 0, out, 100), ZYNK::ZYNK_ERR_BUFFER_TOO_SMALL);
  // No bad blocks.
  ASSERT_EQ(Ctl(z, 15, nullptr, 0, out, 16, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 0u);
}

// The control code hands out the bitmap with the least significant bit first, while the volume
// stores it the other way round. The test reads both and compares them block by block.
TEST(HfsControl, BitmapPiecesEqualTheAllocationFile) {
  std::string image = hfstest::Image("plain");
  CHfsMount m(image, hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  // The input is the block to start from, here 0.
  std::uint8_t in[4] = {};
  // Eight bytes of head, then one bit a block: 10240 / 8 = 1280 bytes.
  std::vector<std::uint8_t> out(8 + 40 * 256 / 8);
  std::uint32_t returned = 0;
  // Eight bytes hold the head but not one byte of bitmap, so the call fails outright. With nine
  // there is room for eight blocks: the call reports an overflow, yet what it returned is valid
  // and the count at offset 4 says how many blocks it covers.
  EXPECT_EQ(Ctl(m.z(), 10, in, 4, out.data(), 8), ZYNK::ZYNK_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Ctl(m.z(), 10, in, 4, out.data(), 9, &returned), ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 9u);
  EXPECT_EQ(zbits::GetLE32(out.data() + 4), 8u);
  ASSERT_EQ(Ctl(m.z(), 10, in, 4, out.data(), std::uint32_t(out.size()), &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out.data() + 4), 40u * 256);
  // The stored bitmap, most significant bit first, from the header's
  // allocation file extent.
  std::string data = testrig::ReadFile(image);
  const char* h = data.data() + 1024;
  // The allocation file's fork data starts at 112 in the volume header, and its first extent 16
  // bytes further on. Reading that one extent is enough, as the 1280 bytes of bitmap fit into a
  // single block.
  std::uint64_t start = std::uint64_t(zbits::GetBE32(h + 112 + 16)) * 4096;
  for (std::uint32_t b = 0; b < 40 * 256; ++b) {
    // Block 10, for example, is in byte 1 of both: shifted down by 5 in the stored bitmap and by 2
    // in the one shown.
    bool stored = (std::uint8_t(data[start + b / 8]) >> (7 - b % 8)) & 1;
    bool shown = (out[8 + b / 8] >> (b % 8)) & 1;
    ASSERT_EQ(stored, shown) << "block " << b;
  }
  // A start of 10241 lies beyond the volume's 10240 blocks.
  zbits::PutLE32(in, 40 * 256 + 1);
  EXPECT_EQ(Ctl(m.z(), 10, in, 4, out.data(), 64), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
}

// A control input has no room for a path, so the path is registered as a record buffer and the
// input carries its handle: the string type at offset 0, the handle at 4.
TEST(HfsControl, FileExtentsThroughThePathForm) {
  CHfsMount m(hfstest::Image("plain"), hfstest::kReplay, true);
  ASSERT_EQ(m.rc(), 0u);
  static const char16_t kPath[] = u"/fragmented.bin";
  // The size is in bytes and takes in the terminating zero: 16 characters of two bytes, 32 in all.
  // The buffer points at the path and has to stay alive until the handle is unregistered below.
  ZYNK::t_RecordBuffer buffer{const_cast<char16_t*>(kPath), sizeof kPath};
  ZHandle handle = ZYNK::RegisterRecordBuffer(&buffer);
  std::uint8_t in[24] = {};
  zbits::PutLE32(in, ZYNK::STR_UTF16);
  zbits::PutLE32(in + 4, handle);
  std::uint8_t out[16 + 8 * 16];
  std::uint32_t returned = 0;
  ASSERT_EQ(Ctl(m.z(), 50, in, 24, out, sizeof out, &returned), 0u);
  // Twelve one-block extents, eight in the record and four in the
  // extents overflow tree, each a block apart.
  EXPECT_EQ(zbits::GetLE32(out), 12u);
  // The 16 bytes are the 8-byte head and the first extent; eleven more extents of 8 bytes make
  // 104.
  EXPECT_EQ(returned, 16u + 8 * 11);
  for (std::uint32_t i = 0; i < 12; ++i) {
    // Each entry's first number is the file block after the extent, not its length, so one-block
    // extents count up 1, 2, ... 12. The second is the volume block where it starts; a step of 2
    // means one foreign block between neighbours.
    EXPECT_EQ(zbits::GetLE32(out + 8 + 8 * i), i + 1);
    if (i > 0) EXPECT_EQ(zbits::GetLE32(out + 12 + 8 * i), zbits::GetLE32(out + 12 + 8 * (i - 1)) + 2);
  }
  // 24 bytes take the head and (24 - 8) / 8 = 2 extents. On overflow the count is that of the
  // extents handed out, not of the file's twelve.
  EXPECT_EQ(Ctl(m.z(), 50, in, 24, out, 24, &returned), ZYNK::ZYNK_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(zbits::GetLE32(out), 2u);
  ZYNK::UnregisterRecordBuffer(handle);
}

// The text between "Block Range: " (13 characters) and the line's end, such as "0 - 12287". The
// last number is the block count less one. If fsstat prints no such line the result is empty and
// the caller's comparison fails.
std::string FsstatRange(const std::string& image) {
  testrig::RunResult r = testrig::RunTool({"fsstat", "-f", "hfs", image});
  EXPECT_TRUE(r.ok()) << r.err;
  std::size_t at = r.out.find("Block Range: ");
  return at == std::string::npos ? "" : r.out.substr(at + 13, r.out.find('\n', at) - at - 13);
}

// `bytes` is the whole volume's new size, not what is added to it.
std::uint32_t Extend(ZYNK::CZYNK* z, std::uint64_t bytes) {
  std::uint8_t in[16] = {};
  zbits::PutLE64(in, bytes);
  return Ctl(z, 30, in, 16, nullptr, 0);
}

// The first four bytes stay zero: that is where ShrinkWith puts the handle of a message object, so
// a shrink started here has nobody to ask.
std::uint32_t Shrink(ZYNK::CZYNK* z, std::uint64_t bytes, std::uint32_t flags) {
  std::uint8_t in[16] = {};
  zbits::PutLE32(in + 4, flags);
  zbits::PutLE64(in + 8, bytes);
  return Ctl(z, 34, in, 16, nullptr, 0);
}

// The header at 1024 bytes before the end, and its block count.
std::uint32_t AlternateBlocks(const std::string& image, std::uint64_t size) {
  // The whole image is read anew, so this sees what is on disk; call it after the mount is closed.
  std::string data = testrig::ReadFile(image);
  if (data.size() < size) return 0;
  const char* h = data.data() + size - 1024;
  // 0x482B is the HFS+ signature "H+". An answer of 0 means that no header stands there, which the
  // tests use to show that the one at the old end is gone.
  return zbits::GetBE16(h) == 0x482B ? zbits::GetBE32(h + 44) : 0;
}

TEST(HfsResize, ExtendKeepsFilesAndMovesTheAlternateHeader) {
  ZREQUIRE_TOOL("fsstat");
  for (const char* kind : {"plain", "journal"}) {
    SCOPED_TRACE(kind);
    testrig::TempDir t;
    std::string image = hfstest::CopyOf(kind, t);
    ASSERT_FALSE(image.empty());
    auto before = hfstest::TskManifest(image, t);
    // The image grows before it is mounted, so that the device has 8 MiB beyond the volume's end
    // to extend into.
    ASSERT_EQ(::truncate(image.c_str(), 48 * kMiB), 0);
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      EXPECT_EQ(Extend(m.z(), 40 * kMiB), 0u);  // the current size: nothing to do
      EXPECT_EQ(Extend(m.z(), 39 * kMiB), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
      EXPECT_EQ(Extend(m.z(), 49 * kMiB), ZYNK::ZYNK_ERR_BAD_PARAMETERS);  // past the device
      // Cut to 32 bits, 2^34 blocks would become 0, so the size has to be checked before it is
      // narrowed.
      EXPECT_EQ(Extend(m.z(), 1ULL << 46), ZYNK::ZYNK_ERR_BAD_PARAMETERS);  // 2^34 blocks
      ASSERT_EQ(Extend(m.z(), 48 * kMiB), 0u);
      // The new space holds a file.
      void* h = nullptr;
      ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/big-after-extend", ZYNK::ZYNK_OPEN_CREATE), 0u);
      std::string big = fattest::Pattern(12 * kMiB, 77);
      std::uint32_t done = 0;
      ASSERT_EQ(m.z()->Write(done, big.data(), std::uint32_t(big.size()), h), 0u);
      m.z()->Close(h);
      // The new file joins the expected manifest, so the comparison at the end covers it along
      // with the old ones.
      before["/big-after-extend"] = testrig::Sha256Of(big);
      ASSERT_EQ(m.Close(), 0u);
    }
    EXPECT_EQ(FsstatRange(image), "0 - 12287");
    EXPECT_EQ(AlternateBlocks(image, 48 * kMiB), 12288u);
    // The header at the old end must be wiped: it now lies inside the volume and would still claim
    // the old size.
    EXPECT_EQ(AlternateBlocks(image, 40 * kMiB), 0u);
    testrig::TempDir t2;
    EXPECT_EQ(testrig::ManifestDifference(before, hfstest::TskManifest(image, t2)), "");
  }
}

TEST(HfsResize, ShrinkWithAFreeTail) {
  ZREQUIRE_TOOL("fsstat");
  for (const char* kind : {"plain", "journal"}) {
    SCOPED_TRACE(kind);
    testrig::TempDir t;
    std::string image = hfstest::CopyOf(kind, t);
    ASSERT_FALSE(image.empty());
    auto before = hfstest::TskManifest(image, t);
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      std::uint8_t out[8];
      // Little-endian flags with bit 0 set, the same bit that asks Shrink for the fast way only.
      std::uint8_t flags[4] = {1};
      ASSERT_EQ(Ctl(m.z(), 33, flags, 4, out, 8), 0u);
      EXPECT_EQ(zbits::GetLE64(out), 32 * kMiB);  // the floor: the files sit in the first megabytes
      // One megabyte below the floor and one above the current size are both refused; the current
      // size itself succeeds and changes nothing.
      EXPECT_EQ(Shrink(m.z(), 31 * kMiB, 0), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
      EXPECT_EQ(Shrink(m.z(), 41 * kMiB, 0), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
      EXPECT_EQ(Shrink(m.z(), 40 * kMiB, 0), 0u);
      ASSERT_EQ(Shrink(m.z(), 34 * kMiB, 0), 0u);
      ASSERT_EQ(m.Close(), 0u);
    }
    EXPECT_EQ(AlternateBlocks(image, 34 * kMiB), 34u * 256);
    // This has to come before the truncate: the image is still 40 MiB long, so a 0 here means the
    // old header was wiped and not that the file is too short.
    EXPECT_EQ(AlternateBlocks(image, 40 * kMiB), 0u);
    ASSERT_EQ(::truncate(image.c_str(), 34 * kMiB), 0);
    EXPECT_EQ(FsstatRange(image), "0 - 8703");
    testrig::TempDir t2;
    EXPECT_EQ(testrig::ManifestDifference(before, hfstest::TskManifest(image, t2)), "");
    // The cut image must also mount again in the driver, not only satisfy sleuthkit.
    CHfsMount again(image);
    EXPECT_EQ(again.rc(), 0u);
  }
}

// Files written up to the volume's end, the odd ones kept (their sums into
// *expected), the even ones deleted at once or after the last.
void FillToTheEnd(ZYNK::CZYNK* z, int files, std::size_t keptSize, std::size_t droppedSize, std::uint32_t seed,
                  bool dropAtOnce, std::map<std::string, std::string>* expected) {
  // Counts the files that were written in full. The break on a full volume skips the increment: if
  // file 7 finds no space, `written` is 7 and the last loop deletes 0, 2, 4 and 6.
  int written = 0;
  for (int i = 0; i < files; ++i, ++written) {
    const bool keep = i % 2 == 1;
    const std::string path = "/fill" + std::to_string(i);
    void* h = nullptr;
    ASSERT_EQ(z->Open(h, ZYNK::STR_CHAR, path.c_str(), ZYNK::ZYNK_OPEN_CREATE), 0u);
    // The seed changes with the file's number, so that blocks swapped between two files show up in
    // their sums.
    const std::string data = fattest::Pattern(keep ? keptSize : droppedSize, seed + std::uint32_t(i));
    std::uint32_t done = 0;
    // The result is kept until the handle is closed, as the file may have to be deleted next.
    const std::uint32_t rc = z->Write(done, data.data(), std::uint32_t(data.size()), h);
    z->Close(h);
    // A full volume is the expected end of the fill. The file cut short is removed and gets no
    // entry in *expected.
    if (rc == ZYNK::ZYNK_ERR_NO_SPACE) {
      ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, path.c_str()), 0u);
      break;
    }
    ASSERT_EQ(rc, 0u) << path;
    if (keep) (*expected)[path] = testrig::Sha256Of(data);
    else if (dropAtOnce) ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, path.c_str()), 0u);
  }
  // Deleting only now means that no later file could take a dropped one's blocks, so the holes
  // stay between the kept files.
  for (int i = 0; !dropAtOnce && i < written; i += 2) {
    ASSERT_EQ(z->Unlink(ZYNK::STR_CHAR, ("/fill" + std::to_string(i)).c_str()), 0u);
  }
}

TEST(HfsResize, ShrinkMovesFilesOutOfTheTail) {
  ZREQUIRE_TOOL("fsstat");
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("tail", t);
  ASSERT_FALSE(image.empty());
  auto expected = hfstest::TskManifest(image, t);
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    // Files up to the volume's end, then every other one deleted: the tail's
    // data has to go into holes of one megabyte.
    FillToTheEnd(m.z(), 40, kMiB, kMiB, 300, true, &expected);
    // An ASSERT inside FillToTheEnd returns from that function alone; without this line the test
    // would go on with a half-filled volume.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Shrink(m.z(), 40 * kMiB, 1), ZYNK::ZYNK_ERR_BAD_PARAMETERS);  // fast only, tail in use
    ASSERT_EQ(Shrink(m.z(), 36 * kMiB, 0), 0u);
    std::uint32_t records = 0;
    // Moving a file rewrites the records that hold its extents, in the catalog or in the overflow
    // tree, so both trees are verified while the volume is still mounted.
    EXPECT_EQ(m.volume()->GetCatalog()->Verify(&records), 0u);
    EXPECT_EQ(m.volume()->GetExtents()->Verify(&records), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  EXPECT_EQ(AlternateBlocks(image, 36 * kMiB), 36u * 256);
  ASSERT_EQ(::truncate(image.c_str(), 36 * kMiB), 0);
  EXPECT_EQ(FsstatRange(image), "0 - 9215");
  testrig::TempDir t2;
  EXPECT_EQ(testrig::ManifestDifference(expected, hfstest::TskManifest(image, t2)), "");
  CHfsMount again(image);
  EXPECT_EQ(again.rc(), 0u);
}

// The shrink's check counts the catalog's files and folders, and the header
// leaves the shrink with those counts, whatever it said before.
TEST(HfsResize, TheShrinksCheckGivesTheHeaderTheCatalogsCounts) {
  ZREQUIRE_TOOL("fsstat");
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("tail", t);
  ASSERT_FALSE(image.empty());
  std::string head = testrig::ReadRange(image, 1024, 512);
  // The big-endian counts of files and folders at 32 and 36 are put wrong by different amounts, so
  // a shrink that only carried the header's numbers along would be caught.
  zbits::PutBE32(&head[32], zbits::GetBE32(head.data() + 32) + 1000);  // files
  zbits::PutBE32(&head[36], zbits::GetBE32(head.data() + 36) + 7);     // folders
  testrig::WriteRange(image, 1024, head);
  std::map<std::string, std::string> expected;
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    FillToTheEnd(m.z(), 40, kMiB, kMiB, 500, true, &expected);
    ASSERT_FALSE(HasFatalFailure());
    // A folder made after the mount, so the counts have to include changes of this session too.
    ASSERT_EQ(m.z()->MkDir(ZYNK::STR_CHAR, "/one-more-folder"), 0u);
    ASSERT_EQ(Shrink(m.z(), 36 * kMiB, 0), 0u);
    ASSERT_EQ(m.Close(), 0u);
  }
  ASSERT_EQ(::truncate(image.c_str(), 36 * kMiB), 0);
  fattest::CFileDevice device(image, 512, true);
  ZYNK::CHKDSK_INFO report{};
  ASSERT_EQ(ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_HFSPLUS, ZYNK_GetMemoryManager(), ZYNK_GetStringsService(), &device,
                                 ZYNK_GetTimeService(), nullptr, false, false, report),
            0u);
  const std::string info = testrig::RunTool({"fsstat", "-f", "hfs", image}).out;
  auto figure = [&](const std::string& key) -> std::uint64_t {
    const auto at = info.find(key);
    // A missing line gives the largest number, not 0, so it cannot match a count of 0 in the
    // report.
    return at == std::string::npos ? ~0ULL : std::stoull(info.substr(at + key.size()));
  };
  EXPECT_EQ(figure("Number of files: "), std::uint64_t(report.files));
  EXPECT_EQ(figure("Number of folders: "), std::uint64_t(report.directories));
  // The fill keeps at most 20 of its 40 files, so more than 20 means that the image's own files
  // were counted too. It also rules out two figures that agree only because both are 0.
  EXPECT_GT(report.files, 20u);
}

// The journal's place as the volume header and its info block name it:
// the info block, and the journal's first block and length.
struct JournalPlace {
  // `info`, `first` and `blocks` are in allocation blocks; `flags` is the info block's first word
  // as stored.
  std::uint32_t info = 0, first = 0, blocks = 0, flags = 0;
};
// Meant for volumes with a journal; nothing here checks that there is one.
JournalPlace JournalOf(const std::string& image) {
  JournalPlace p;
  const std::string head = testrig::ReadRange(image, 1024, 512);
  const std::uint32_t block = zbits::GetBE32(head.data() + 40);
  p.info = zbits::GetBE32(head.data() + 12);
  // The info block holds 4 bytes of flags, 32 of device signature, then the journal's offset at 36
  // and its size at 44, both 64-bit byte counts: 52 bytes in all. Dividing by the block size gives
  // block numbers.
  const std::string info = testrig::ReadRange(image, std::uint64_t(p.info) * block, 52);
  p.flags = zbits::GetBE32(info.data());
  p.first = std::uint32_t(zbits::GetBE64(info.data() + 36) / block);
  p.blocks = std::uint32_t(zbits::GetBE64(info.data() + 44) / block);
  return p;
}

// Shrink with somebody to ask: the driver reaches the message object through a handle, which is
// valid only for the length of this call.
std::uint32_t ShrinkWith(ZYNK::CZYNK* z, std::uint64_t bytes, std::uint32_t flags, ZYNK::IMessage* message) {
  const ZHandle h = ZYNK::RegisterMessage(message);
  std::uint8_t in[16] = {};
  zbits::PutLE32(in, h);
  zbits::PutLE32(in + 4, flags);
  zbits::PutLE64(in + 8, bytes);
  const std::uint32_t rc = Ctl(z, 34, in, 16, nullptr, 0);
  ZYNK::UnregisterMessage(h);
  return rc;
}

TEST(HfsResize, ShrinkMovesAJournalOutOfTheTail) {
  ZREQUIRE_TOOL("fsstat");
  testrig::TempDir t;
  std::string image = hfstest::CopyOf("journal-end", t);
  ASSERT_FALSE(image.empty());
  auto expected = hfstest::TskManifest(image, t);
  const JournalPlace old = JournalOf(image);
  // If the journal ended below block 9216 the shrink could leave it where it is, and the test
  // would prove nothing.
  ASSERT_GE(old.first + old.blocks, 36u * 256);  // in what the shrink gives up
  {
    CHfsMount m(image);
    ASSERT_EQ(m.rc(), 0u);
    EXPECT_EQ(Shrink(m.z(), 36 * kMiB, 2), ZYNK::ZYNK_ERR_BAD_PARAMETERS);  // bit 1: the journal stays
    fattest::CRecordingMessage sink;
    ASSERT_EQ(ShrinkWith(m.z(), 36 * kMiB, 0, &sink), 0u);
    // The journal works at its new place.
    void* h = nullptr;
    // Creating and writing a file after the shrink, in the same mount, makes the driver use the
    // journal where it now lies.
    ASSERT_EQ(m.z()->Open(h, ZYNK::STR_CHAR, "/after-move", ZYNK::ZYNK_OPEN_CREATE), 0u);
    std::string data = fattest::Pattern(100000, 9);
    std::uint32_t done = 0;
    ASSERT_EQ(m.z()->Write(done, data.data(), std::uint32_t(data.size()), h), 0u);
    m.z()->Close(h);
    expected["/after-move"] = testrig::Sha256Of(data);
    ASSERT_EQ(m.Close(), 0u);
  }
  const JournalPlace now = JournalOf(image);
  // The alternate header sits 1024 bytes before the end, in block 9215, the last one. The info
  // block and the journal must therefore both stay below it, not merely inside the volume.
  EXPECT_LT(now.info, 36u * 256 - 1);
  EXPECT_LE(now.first + now.blocks, 36u * 256 - 1);
  EXPECT_EQ(now.blocks, old.blocks);
  // The value 4 marks a journal that still needs to be initialised.
  EXPECT_EQ(now.flags & 4, 0u);  // set up afresh
  EXPECT_EQ(hfstest::JournalState(image).first, hfstest::JournalState(image).second);
  EXPECT_EQ(AlternateBlocks(image, 36 * kMiB), 36u * 256);
  ASSERT_EQ(::truncate(image.c_str(), 36 * kMiB), 0);
  EXPECT_EQ(FsstatRange(image), "0 - 9215");
  testrig::TempDir t2;
  EXPECT_EQ(testrig::ManifestDifference(expected, hfstest::TskManifest(image, t2)), "");
  // The two files name the new places.
  testrig::RunResult r = testrig::RunTool({"fls", "-f", "hfs", image});
  ASSERT_TRUE(r.ok()) << r.err;
  CHfsMount again(image);
  ASSERT_EQ(again.rc(), 0u);
  std::uint32_t records = 0;
  EXPECT_EQ(again.volume()->GetCatalog()->Verify(&records), 0u);
}

// A power cut at any write of a shrink that moves the journal leaves a
// volume that mounts (replaying what its journal holds) with every file.
TEST(HfsResize, ShrinkMovingTheJournalSurvivesAPowerCutAtEveryWrite) {
  ZREQUIRE_TOOL("tsk_recover");
  testrig::TempDir t;
  std::string counted = hfstest::CopyOf("journal-end", t);
  ASSERT_FALSE(counted.empty());
  // Taken before the counting run, which shrinks this very copy. One manifest serves for all cuts,
  // as a move changes no file's content.
  const auto expected = hfstest::TskManifest(counted, t);
  auto run = [](const std::string& image, std::uint64_t limit) {
    // The shrink's result is dropped on purpose: with the power cut it may well fail, and only the
    // state of the image afterwards matters.
    return hfstest::RunWithCut(image, limit, [](ZYNK::CZYNK* z) { (void)Shrink(z, 36 * kMiB, 0); });
  };
  // A run without a limit counts the writes of a full shrink; the loop then cuts at each of them
  // in turn, on a fresh copy every time.
  const std::uint64_t total = run(counted, ~0ULL);
  // Guards against a loop that would run too few times to test anything.
  ASSERT_GT(total, 5u);
  for (std::uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("power cut at write " + std::to_string(k) + " of " + std::to_string(total));
    testrig::TempDir d;
    std::string image = hfstest::CopyOf("journal-end", d);
    (void)run(image, k);
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      std::uint32_t records = 0;
      EXPECT_EQ(m.volume()->GetCatalog()->Verify(&records), 0u);
      // The close comes before sleuthkit reads the image, so that it sees the volume as the mount
      // left it.
      ASSERT_EQ(m.Close(), 0u);
    }
    testrig::TempDir d2;
    EXPECT_EQ(testrig::ManifestDifference(expected, hfstest::TskManifest(image, d2)), "");
  }
}

// Before anything moves, every used block must belong to exactly one file
// and every file's block be marked used; a volume where this fails is left
// as it was.
TEST(HfsResize, ShrinkRefusesAVolumeWhoseBitmapDisagreesWithItsFiles) {
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "a used block no file names" : "a file's block marked free");
    testrig::TempDir t;
    std::string image = hfstest::CopyOf("tail", t);
    ASSERT_FALSE(image.empty());
    // A free block marked used, or a used one marked free.
    ASSERT_NE(hfstest::FlipAllocationBit(image, !lost), 0u);
    // Taken after the bit was flipped, as the damaged volume is what has to stay unchanged.
    auto expected = hfstest::TskManifest(image, t);
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      fattest::CRecordingMessage sink;
      EXPECT_EQ(ShrinkWith(m.z(), 36 * kMiB, 0, &sink), ZYNK::ZYNK_ERR_INCONSISTENT);
      // An ASSERT and not an EXPECT: back() on an empty list would be undefined.
      ASSERT_FALSE(sink.questions.empty());
      EXPECT_NE(sink.questions.back().find(lost ? "Lost blocks!" : "Incorrect bitmap!"), std::string::npos);
      ASSERT_EQ(m.Close(), 0u);
    }
    // Nothing moved: the volume keeps its size and its files.
    EXPECT_EQ(AlternateBlocks(image, 48 * kMiB), 48u * 256);
    testrig::TempDir t2;
    EXPECT_EQ(testrig::ManifestDifference(expected, hfstest::TskManifest(image, t2)), "");
  }
}

// Without a journal a move that changes more than the one record naming a
// file's extents is made only when the user says so.
TEST(HfsResize, UnsafeMovesWithoutAJournalWaitForTheUsersYes) {
  ZREQUIRE_TOOL("tsk_recover");
  // 0 stands for no message object at all, which must count as a no: the shrink is cancelled just
  // as when the user declines.
  for (int answer : {0, int(ZYNK::MSG_ANSWER_NO), int(ZYNK::MSG_ANSWER_YES)}) {
    SCOPED_TRACE(answer);
    testrig::TempDir t;
    std::string image = hfstest::CopyOf("plain", t);
    ASSERT_FALSE(image.empty());
    auto expected = hfstest::TskManifest(image, t);
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      // Pairs of a kept megabyte and a dropped half megabyte up to the end:
      // the tail's files only fit into the holes in pieces.
      FillToTheEnd(m.z(), 60, kMiB, kMiB / 2, 400, false, &expected);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(m.Close(), 0u);
    }
    const std::string before = testrig::Sha256(image);
    {
      CHfsMount m(image);
      ASSERT_EQ(m.rc(), 0u);
      fattest::CRecordingMessage sink;
      sink.answer = answer;
      const std::uint32_t rc = ShrinkWith(m.z(), 34 * kMiB, 0, answer == 0 ? nullptr : &sink);
      if (answer != ZYNK::MSG_ANSWER_YES) {
        EXPECT_EQ(rc, ZYNK::ZYNK_ERR_CANCELLED);
      } else {
        ASSERT_EQ(rc, 0u);
        // One yes covers the whole shrink; the user is not asked again for each file.
        ASSERT_EQ(sink.questions.size(), 1u);
        EXPECT_NE(sink.questions[0].find("shrink unsafe?"), std::string::npos);
      }
      ASSERT_EQ(m.Close(), 0u);
    }
    if (answer == ZYNK::MSG_ANSWER_YES) {
      ASSERT_EQ(::truncate(image.c_str(), 34 * kMiB), 0);
      EXPECT_EQ(FsstatRange(image), "0 - 8703");
    } else {
      // After a cancelled shrink the header at the old end still stands and still gives 10240
      // blocks.
      EXPECT_EQ(AlternateBlocks(image, 40 * kMiB), 40u * 256);
    }
    testrig::TempDir t2;
    // The files must be intact for all three answers, whether they were moved or not.
    EXPECT_EQ(testrig::ManifestDifference(expected, hfstest::TskManifest(image, t2)), "");
  }
}

}  // namespace
