// Control codes of the FAT volume against what mtools, fsck.fat and
// sleuthkit see of the same image, and the wipe of free space and file
// tails: no trace of an earlier pattern remains where no file holds it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/tests/fat/FatTestKit.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

namespace {

using testrig::RunTool;

using fattest::kMtoolsEnv;
const std::string kPattern = "ZYNK-WIPE-PATTERN";

// Adds whole copies and cuts the last one: 5000 bytes of the 17-byte pattern come from 295 copies,
// 5015 bytes, less 15. The string must not be empty, or the loop would not end.
std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  while (out.size() < n) out += s;
  out.resize(n);
  return out;
}

// Writes over what is there without shortening the file, so old data behind the new bytes stays;
// the wipe test relies on that. The file is closed even when seeking or writing fails, and the
// first error is the one returned.
std::uint32_t WriteAt(ZYNK::CZYNK* z, const char16_t* path, std::uint64_t at, const std::string& data,
                      std::uint32_t flags = ZYNK::ZYNK_OPEN_CREATE) {
  void* h = nullptr;
  // Returns at once, as a failed open leaves no handle to close.
  ZYNK_RETURN_IF_ERROR(z->Open(h, ZYNK::STR_UTF16, path, flags));
  std::uint32_t done = 0;
  std::uint32_t rc = z->Seek(h, at, ZYNK::SEEK_ORIG_START);
  if (rc == 0) rc = z->Write(done, data.data(), std::uint32_t(data.size()), h);
  std::uint32_t closed = z->Close(h);
  return rc != 0 ? rc : closed;
}

// Sets the end of the file at the position sought. The flags are 0, so the file must exist
// already.
std::uint32_t Truncate(ZYNK::CZYNK* z, const char16_t* path, std::uint64_t size) {
  void* h = nullptr;
  ZYNK_RETURN_IF_ERROR(z->Open(h, ZYNK::STR_UTF16, path, 0));
  std::uint32_t rc = z->Seek(h, size, ZYNK::SEEK_ORIG_START);
  if (rc == 0) rc = z->SetEOF(h);
  std::uint32_t closed = z->Close(h);
  return rc != 0 ? rc : closed;
}

// Searches the raw bytes of the image file, whatever structure they belong to. Call it after the
// volume's scope has ended, so that the image is in its final state.
std::size_t CountPattern(const std::string& image) {
  const std::string bytes = testrig::ReadFile(image);
  std::size_t n = 0;
  for (std::size_t at = bytes.find(kPattern); at != std::string::npos; at = bytes.find(kPattern, at + 1)) ++n;
  return n;
}

// A code with its object named by a path, as hosts send it.
class CPathCall {
 public:
  // The buffer points into m_path and is registered by its address, so the object must stay in
  // place and must not be copied while the handle is in use. The capacity counts the ending zero.
  CPathCall(const char* path) : m_path(path) {
    m_buffer.data = m_path.data();
    m_buffer.capacity = std::uint32_t(m_path.size() + 1);
    m_handle = ZYNK::RegisterRecordBuffer(&m_buffer);
  }
  ~CPathCall() { ZYNK::UnregisterRecordBuffer(m_handle); }
  // Starts a request of the given size with the string type at 0 and the path's handle at 4. The
  // rest is zero for the caller to fill; the size must be at least 8.
  std::vector<std::uint8_t> Record(std::size_t size) const {
    std::vector<std::uint8_t> r(size);
    zbits::PutLE32(r.data(), ZYNK::STR_CHAR);
    zbits::PutLE32(r.data() + 4, m_handle);
    return r;
  }

 private:
  std::string m_path;
  ZYNK::t_RecordBuffer m_buffer;
  ZHandle m_handle;
};

class FatControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("mkfs.fat");
    img = dir.File("vol.img");
    // Four sectors make a cluster of 2048 bytes, and 32768 blocks of 1 KiB make 32 MiB. The
    // cluster counts and file sizes in the tests below rest on these figures.
    ASSERT_TRUE(RunTool({"mkfs.fat", "-F", "16", "-s", "4", "-C", img, "32768"}).ok());
  }
  testrig::TempDir dir;
  std::string img;
};

TEST_F(FatControl, WipeLeavesNoPatternInFreeSpaceOrFileTails) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  const std::string live = "live data, not a pattern";
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    // Freed clusters full of the pattern, a file cut short inside a cluster
    // of it, and a folder whose deleted entries named it.
    ASSERT_EQ(WriteAt(m.z(), u"/gone.bin", 0, Repeat(kPattern, 3 << 20)), 0u);
    ASSERT_EQ(m.z()->Unlink(ZYNK::STR_UTF16, u"/gone.bin"), 0u);
    ASSERT_EQ(WriteAt(m.z(), u"/tail.bin", 0, Repeat(kPattern, 5000)), 0u);
    // Covers just the first 24 bytes. Cutting the file there keeps one cluster with 2024 bytes of
    // old pattern behind the end, and frees the other two of its three clusters.
    ASSERT_EQ(WriteAt(m.z(), u"/tail.bin", 0, live), 0u);
    ASSERT_EQ(Truncate(m.z(), u"/tail.bin", live.size()), 0u);
    ASSERT_EQ(m.z()->MkDir(ZYNK::STR_UTF16, u"/folder"), 0u);
    ASSERT_EQ(WriteAt(m.z(), u"/folder/ZYNK-WIPE-PATTERN", 0, "x"), 0u);
    ASSERT_EQ(m.z()->Unlink(ZYNK::STR_UTF16, u"/folder/ZYNK-WIPE-PATTERN"), 0u);
  }
  // Proves that there is something to wipe: 3 MiB hold about 185000 copies, and deleting the file
  // left them in place. Without this the count of 0 below could pass for no reason.
  ASSERT_GT(CountPattern(img), 1000u);
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    fattest::CRecordingMessage message;
    // The request has the message object's handle at 0 and a number at 4; the rest stays zero.
    std::uint8_t in[12] = {};
    // Has to stay registered until the call returns, since the wipe sends its progress lines
    // through this handle.
    const ZHandle h = ZYNK::RegisterMessage(&message);
    zbits::PutLE32(in, h);
    zbits::PutLE32(in + 4, 3);
    EXPECT_EQ(m.z()->FsIoControl(32, in, sizeof in, nullptr, 0, nullptr), 0u);
    ZYNK::UnregisterMessage(h);
    EXPECT_NE(std::find(message.lines.begin(), message.lines.end(), "Clearing free clusters ..."), message.lines.end());
  }
  // Counts over the whole image, so file tails and folder clusters are covered as well as free
  // space.
  EXPECT_EQ(CountPattern(img), 0u);
  auto fsck = RunTool({"fsck.fat", "-n", img});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  auto out = RunTool({"mcopy", "-s", "-n", "-i", img, "::/", dir.File("out")}, "", kMtoolsEnv);
  ASSERT_TRUE(out.ok()) << out.err;
  // The wipe must stop at the end of the data: the live bytes share their cluster with the tail
  // that was cleared.
  EXPECT_EQ(testrig::ReadFile(dir.File("out/tail.bin")), live);
}

TEST_F(FatControl, AWipeIsRefusedWhileFilesAreOpenAndReportsRangesItCouldNotWrite) {
  fattest::CMounted m(img);
  ASSERT_EQ(m.rc(), 0u);
  ASSERT_EQ(WriteAt(m.z(), u"/a.txt", 0, "a"), 0u);
  void* h = nullptr;
  ASSERT_EQ(m.z()->Open(h, ZYNK::STR_UTF16, u"/a.txt", 0), 0u);
  // The open file alone is reason for the refusal, and the same code without any input is enough
  // to see it. The handle is closed next so that the second wipe gets past this point.
  EXPECT_EQ(m.z()->FsIoControl(32, nullptr, 0, nullptr, 0, nullptr), ZYNK::ZYNK_ERR_CANCELLED);
  ASSERT_EQ(m.z()->Close(h), 0u);
  // Writes into part of the free space fail: the wipe says which ranges and
  // does not answer success.
  m.device().failWrites = {20000, 20001};
  fattest::CRecordingMessage message;
  std::uint8_t in[12] = {};
  const ZHandle mh = ZYNK::RegisterMessage(&message);
  zbits::PutLE32(in, mh);
  zbits::PutLE32(in + 4, 1);
  // The error has to come back even though the failed range was also told as a message, so a
  // caller that reads no messages still learns of it.
  EXPECT_EQ(m.z()->FsIoControl(32, in, sizeof in, nullptr, 0, nullptr), ZYNK::ZYNK_ERR_CANT_WRITE);
  ZYNK::UnregisterMessage(mh);
  bool reported = false;
  // rfind with position 0 matches at the start of the line only, which leaves the range that
  // follows open.
  for (const std::string& l : message.lines) reported = reported || l.rfind("Can't wipe range", 0) == 0;
  EXPECT_TRUE(reported);
}

TEST_F(FatControl, FiguresAndConversionsAgreeWithTheBootSectorAndFsck) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  // 100000 bytes take 49 clusters of 2048, which gives the bitmap some set bits to count.
  testrig::WriteFile(dir.File("a.bin"), Repeat("a", 100000));
  ASSERT_TRUE(RunTool({"mcopy", "-i", img, dir.File("a.bin"), "::/"}, "", kMtoolsEnv).ok());
  auto fsck = RunTool({"fsck.fat", "-n", "-v", img});
  testrig::RegexGroups used;
  // The first group is the number of clusters in use, the second the number of all clusters.
  ASSERT_TRUE(testrig::RegexSearch(fsck.out, R"((\d+)/(\d+) clusters)", &used)) << fsck.out;
  fattest::CMounted m(img, 512, true);
  ASSERT_EQ(m.rc(), 0u);
  ZYNK::CZYNK* z = m.z();
  std::uint8_t out[4096] = {};
  std::uint8_t in[16] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(z->FsIoControl(1, nullptr, 0, out, 4, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 0x20u);
  // The cluster bitmap: from index 13 it answers from 8; its set bits are
  // the clusters fsck counts as used.
  zbits::PutLE32(in, 13);
  // Eight bytes hold just the head of the answer, the starting index and the cluster count, with
  // no room for the bits.
  EXPECT_EQ(z->FsIoControl(10, in, 4, out, 8, &returned), ZYNK::ZYNK_ERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(z->FsIoControl(10, in, 4, out, sizeof out, &returned), 0u);
  // 13 is rounded down to a multiple of 8, so that the first bit of the first byte stands for the
  // index reported.
  EXPECT_EQ(zbits::GetLE32(out), 8u);
  zbits::PutLE32(in, 0);
  // From 0 the answer holds the whole map: 32 MiB have at most 16384 clusters, which is 2048 bytes
  // of bits after the 8 bytes of head, well within the buffer.
  ASSERT_EQ(z->FsIoControl(10, in, 4, out, sizeof out, &returned), 0u);
  std::uint32_t set = 0;
  for (std::uint32_t i = 8; i < returned; ++i) set += std::uint32_t(__builtin_popcount(out[i]));
  EXPECT_EQ(set, std::stoul(used[1]));
  EXPECT_EQ(zbits::GetLE32(out + 4), std::stoul(used[2]));
  // Total sectors, and cluster to sector and back.
  const std::string boot = testrig::ReadRange(img, 0, 512);
  ASSERT_EQ(z->FsIoControl(12, nullptr, 0, out, 8, &returned), 0u);
  // The boot sector has a 16-bit count at 19, which is zero when the count does not fit, and a
  // 32-bit one at 32. This volume's 65536 sectors are one too many for the short field.
  EXPECT_EQ(zbits::GetLE64(out), zbits::GetLE16(boot.data() + 19) ? zbits::GetLE16(boot.data() + 19)
                                                                    : zbits::GetLE32(boot.data() + 32));
  zbits::PutLE32(in, 100);
  ASSERT_EQ(z->FsIoControl(13, in, 4, out, 8, &returned), 0u);
  // Feeds the sector just answered back in, so the two codes must be exact inverses for this
  // cluster whatever the layout is.
  zbits::PutLE64(in, zbits::GetLE64(out));
  ASSERT_EQ(z->FsIoControl(14, in, 8, out, 4, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 100u);
  zbits::PutLE64(in, 2);  // inside the FAT
  // A sector ahead of the first cluster belongs to none, so it is refused and not given some
  // index.
  EXPECT_EQ(z->FsIoControl(14, in, 8, out, 4, &returned), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  // No bad clusters; statistics, memory and the description.
  ASSERT_EQ(z->FsIoControl(15, nullptr, 0, out, 16, &returned), 0u);
  EXPECT_EQ(zbits::GetLE32(out), 0u);
  ASSERT_EQ(z->FsIoControl(19, nullptr, 0, out, 224, &returned), 0u);
  EXPECT_EQ(returned, 224u);
  EXPECT_EQ(zbits::GetLE16(out + 32), 0x20u);
  EXPECT_EQ(zbits::GetLE16(out + 34), 1u);
  EXPECT_GT(zbits::GetLE32(out + 52), 0u);  // sector reads
  ASSERT_EQ(z->FsIoControl(20, nullptr, 0, out, 16, &returned), 0u);
  EXPECT_GT(zbits::GetLE32(out), zbits::GetLE32(out + 4) + zbits::GetLE32(out + 8) + 880 + 2048);
  ASSERT_EQ(z->FsIoControl(21, nullptr, 0, out, 168, &returned), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "FAT");
  // On FAT16 the boot sector keeps the volume label at 43 and the serial number at 39, so both
  // answers are checked against the raw image.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 16), 11), boot.substr(43, 11));
  EXPECT_EQ(zbits::GetLE32(out + 144), zbits::GetLE32(boot.data() + 39));
  EXPECT_EQ(zbits::GetLE32(out + 164), 0x00080006u);  // read-only device
  // Codes this volume does not know, and one it refuses.
  EXPECT_EQ(z->FsIoControl(2, nullptr, 0, out, 16, &returned), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  std::uint8_t big[32] = {1};
  EXPECT_EQ(z->FsIoControl(67, big, sizeof big, nullptr, 0, &returned), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  // The sector count needs 8 bytes. A smaller buffer is a bad parameter here, unlike the bitmap
  // code, which has its own answer for that.
  EXPECT_EQ(z->FsIoControl(12, nullptr, 0, out, 4, &returned), ZYNK::ZYNK_ERR_BAD_PARAMETERS);
}

TEST_F(FatControl, ExtentsOfAFileMatchSleuthkitAndPlacingClustersChecksEveryExtent) {
  ZREQUIRE_TOOL("istat");
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    // Two files written in turns make fragmented chains.
    for (int i = 0; i < 4; ++i) {
      // Each write takes two clusters and the next one goes to the other file, so the file ends up
      // as four runs of two clusters each.
      ASSERT_EQ(WriteAt(m.z(), u"/frag.bin", std::uint64_t(i) * 4096, Repeat("f", 4096)), 0u);
      ASSERT_EQ(WriteAt(m.z(), u"/other.bin", std::uint64_t(i) * 4096, Repeat("o", 4096)), 0u);
    }
  }
  fattest::CMounted m(img);
  ASSERT_EQ(m.rc(), 0u);
  CPathCall frag("/frag.bin");
  // Bytes 20 to 23 hold the virtual cluster to start from; left at zero they ask for the whole
  // file.
  auto record = frag.Record(24);
  std::uint8_t out[256] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(m.z()->FsIoControl(50, record.data(), std::uint32_t(record.size()), out, sizeof out, &returned), 0u);
  const std::uint32_t runs = zbits::GetLE32(out);
  EXPECT_EQ(runs, 4u);
  // Eight bytes of head, the number of runs and the starting virtual cluster, then eight for each
  // run: 40 bytes for four runs.
  EXPECT_EQ(returned, 8 + 8 * runs);
  // The same clusters as sleuthkit's sector list of the file.
  ZYNK::t_FileInfo info{};
  ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_UTF16, u"/frag.bin", info), 0u);
  std::uint8_t first[8] = {}, in[16] = {};
  // A run is the virtual cluster at which it ends, not included, followed by its index on the
  // volume. The first run starts at 8, so its index is at 12.
  zbits::PutLE32(in, zbits::GetLE32(out + 12));
  ASSERT_EQ(m.z()->FsIoControl(13, in, 4, first, 8, nullptr), 0u);
  auto istat = RunTool({"fls", "-f", "fat16", img});
  testrig::RegexGroups inode;
  // istat takes an inode number and not a path, so the listing of fls is searched for it first.
  ASSERT_TRUE(testrig::RegexSearch(istat.out, R"(r/r (\d+):\s+frag\.bin)", &inode)) << istat.out;
  auto sectors = RunTool({"istat", "-f", "fat16", img, inode[1]});
  ASSERT_TRUE(sectors.ok()) << sectors.err;
  // Skips the eight characters of the label, so that the first word read is the file's first
  // sector.
  std::istringstream words(sectors.out.substr(sectors.out.find("Sectors:") + 8));
  std::uint64_t firstSector = 0;
  words >> firstSector;
  EXPECT_EQ(zbits::GetLE64(first), firstSector);
  // From virtual cluster 2 on: the run that holds it, to the end.
  zbits::PutLE32(record.data() + 20, 2);
  ASSERT_EQ(m.z()->FsIoControl(50, record.data(), std::uint32_t(record.size()), out, sizeof out, &returned), 0u);
  // The runs cover virtual clusters 0-1, 2-3, 4-5 and 6-7. Starting from 2 drops the first one and
  // leaves three.
  EXPECT_EQ(zbits::GetLE32(out), 3u);
  EXPECT_EQ(zbits::GetLE32(out + 4), 2u);
  // Placing clusters: overlapping extents are refused and the file stays cut
  // at the starting virtual cluster.
  std::vector<std::uint8_t> place = frag.Record(20 + 8 + 16);
  zbits::PutLE16(place.data() + 10, 20);
  zbits::PutLE32(place.data() + 20, 2);       // two extents
  zbits::PutLE32(place.data() + 24, 1);       // from virtual cluster 1
  zbits::PutLE32(place.data() + 28, 3);       // up to 3 at index 1000
  zbits::PutLE32(place.data() + 32, 1000);
  // The first extent places virtual clusters 1 and 2 at 1000 and 1001, the second places 3 and 4
  // at 1001 and 1002, so 1001 would be used twice.
  zbits::PutLE32(place.data() + 36, 5);       // up to 5 at index 1001: overlaps
  zbits::PutLE32(place.data() + 40, 1001);
  EXPECT_EQ(m.z()->FsIoControl(52, place.data(), std::uint32_t(place.size()), nullptr, 0, nullptr),
            ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_UTF16, u"/frag.bin", info), 0u);
  // One cluster is left of the 16384 bytes: the cut at virtual cluster 1 comes before the check of
  // the extents and is not undone by the refusal.
  EXPECT_EQ(std::uint64_t(info.size), 2048u);
  // Moves the second extent to 1002 and 1003, next to the first and no longer over it. The kept
  // cluster and the four placed ones make the five counted below.
  zbits::PutLE32(place.data() + 40, 1002);
  ASSERT_EQ(m.z()->FsIoControl(52, place.data(), std::uint32_t(place.size()), nullptr, 0, nullptr), 0u);
  ASSERT_EQ(m.z()->GetFSObjInfo(ZYNK::STR_UTF16, u"/frag.bin", info), 0u);
  EXPECT_EQ(std::uint64_t(info.size), 5u * 2048);
  ASSERT_EQ(m.z()->FsIoControl(50, record.data(), std::uint32_t(record.size()), out, sizeof out, &returned), 0u);
  // Closed before fsck runs, so that the tool sees the finished image.
  ASSERT_EQ(m.Close(), 0u);
  auto fsck = RunTool({"fsck.fat", "-n", img});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
}

TEST_F(FatControl, ShortNamesSetByCodeSeventyNineAreValidAndMtoolsShowsThem) {
  ZREQUIRE_TOOL("mdir");
  {
    fattest::CMounted m(img);
    ASSERT_EQ(m.rc(), 0u);
    ASSERT_EQ(WriteAt(m.z(), u"/A long file name.txt", 0, "text"), 0u);
    ASSERT_EQ(WriteAt(m.z(), u"/plain.txt", 0, "p"), 0u);
    CPathCall file("/A long file name.txt");
    std::string name = "newname.doc", bad = "bad*name.x";
    // The capacities leave out the ending zero, unlike in CPathCall; the request carries the
    // name's length itself. The strings have to live until the handles are unregistered.
    ZYNK::t_RecordBuffer nb{name.data(), std::uint32_t(name.size())}, bb{bad.data(), std::uint32_t(bad.size())};
    const ZHandle good = ZYNK::RegisterRecordBuffer(&nb), wrong = ZYNK::RegisterRecordBuffer(&bb);
    auto record = file.Record(20);
    zbits::PutLE32(record.data() + 8, ZYNK::STR_CHAR);
    // The new name is given by its string type at 8, its 16-bit length at 12 and its handle at 16.
    // Length and handle are set together, as the two names differ in length.
    zbits::PutLE16(record.data() + 12, std::uint16_t(bad.size()));
    zbits::PutLE32(record.data() + 16, wrong);
    // An asterisk is not allowed in a FAT name. The same record is used again with the good name,
    // so the refusal must leave the file as it was.
    EXPECT_EQ(m.z()->FsIoControl(78, record.data(), 20, nullptr, 0, nullptr), ZYNK::ZYNK_ERR_BAD_NAME);
    zbits::PutLE16(record.data() + 12, std::uint16_t(name.size()));
    zbits::PutLE32(record.data() + 16, good);
    EXPECT_EQ(m.z()->FsIoControl(78, record.data(), 20, nullptr, 0, nullptr), 0u);
    // A name without long-name parts has no short name to change.
    CPathCall plain("/plain.txt");
    auto other = plain.Record(20);
    zbits::PutLE32(other.data() + 8, ZYNK::STR_CHAR);
    zbits::PutLE16(other.data() + 12, std::uint16_t(name.size()));
    zbits::PutLE32(other.data() + 16, good);
    EXPECT_EQ(m.z()->FsIoControl(78, other.data(), 20, nullptr, 0, nullptr), ZYNK::ZYNK_ERR_EXISTS);
    // The attribute byte of an entry.
    std::uint8_t attributes[4] = {};
    auto a = file.Record(8);
    ASSERT_EQ(m.z()->FsIoControl(94, a.data(), 8, attributes, 4, nullptr), 0u);
    // The archive attribute alone, which shows that changing the short name left the attribute
    // byte intact.
    EXPECT_EQ(zbits::GetLE32(attributes), 0x20u);
    ZYNK::UnregisterRecordBuffer(good);
    ZYNK::UnregisterRecordBuffer(wrong);
  }
  auto fsck = RunTool({"fsck.fat", "-n", img});
  EXPECT_TRUE(fsck.ok()) << fsck.out << fsck.err;
  auto listing = RunTool({"mdir", "-i", img, "::/"}, "", kMtoolsEnv);
  // mdir pads the short name to eight characters and puts the extension after a space, hence two
  // spaces after these seven letters.
  EXPECT_NE(listing.out.find("NEWNAME  DOC"), std::string::npos) << listing.out;
  // Long-name entries carry a checksum of the short name. If it were not renewed with the new
  // short name, the long name would no longer belong to the entry.
  EXPECT_NE(listing.out.find("A long file name.txt"), std::string::npos) << listing.out;
}

}  // namespace
