// Name rules, layout and descriptor contents of the image kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdb/Ccdb_DVDFileSystem.h"
#include "cdb/Ccdb_JolietFileSystem.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/Ccdb_UDFFileSystem.h"
#include "cdb/CdbNames.h"
#include "cdb/IsoRecords.h"
#include "common/Packed.h"

namespace {

// Follows the ISO 9660 directory record layout, where the first byte counts years from 1900 and
// the last is the zone offset.
const uint8_t kDate[7] = {126, 12, 16, 10, 20, 30, 0};
// The year sits in bytes 2 and 3, low byte first: 0xD8, 0x07 is 0x07D8, or 2008.
const CDB_UDF_TIMESTAMP kStamp = {{0x00, 0x10, 0xD8, 0x07, 12, 16, 10, 20, 30, 0, 0, 0}};

// Shared by the whole file, so a test that passes Notify clears it before building its file system
// and then checks only the number of entries.
std::vector<std::string> g_notified;
void Notify(uint32_t code, const void* text) { g_notified.push_back(std::to_string(code)); }

// Uses EXPECT because a gtest ASSERT cannot return from a non-void function. A failed read is
// reported with its block number, and the test goes on with whatever the buffer holds.
std::vector<uint8_t> Block(Ccdb_BaseFileSystem& fs, uint32_t lba) {
  std::vector<uint8_t> b(2048);
  EXPECT_EQ(fs.GetData(lba, b.data()), 0) << lba;
  return b;
}

// Returns a node already linked under parent. The tests do not delete linked nodes; those left
// unlinked are held in a unique_ptr instead.
Ccdb_ISO9660TreeNode* AddIsoFile(Ccdb_ISO9660FileSystem& fs, Ccdb_BaseTreeNode* parent, const char* name,
                                 uint32_t bytes) {
  Ccdb_ISO9660TreeNode* node = nullptr;
  EXPECT_EQ(fs.CreateISO9660TreeNode(0, 0, new Ccdb_ZeroFileReader(bytes, 0), kDate, name, &node, 0, 0), 0);
  EXPECT_EQ(parent->AddChildNode(node), 0);
  return node;
}

// The first dot splits a file name: "a.b.c" has the extension "b.c", whose dot becomes an
// underscore, while "tar.gz" is cut to "TAR". Extensions stop at three characters even with long
// names. Directories lose the dot and get no version, so "My Dir.2008" becomes MY_DIR2008, or its
// first eight characters.
TEST(CdbImageRules, IsoIdentifierRules) {
  struct Case {
    int longNames;
    int dir;
    const char* name;
    const char* id;
  } cases[] = {
      {0, 0, "readme.text", "README.TEX;1"},       {1, 0, "readme.text", "README.TEX;1"},
      {0, 0, "longfilename.txt", "LONGFILE.TXT;1"}, {1, 0, "longfilename.txt", "LONGFILENAME.TXT;1"},
      {0, 1, "My Dir.2008", "MY_DIR20"},           {1, 1, "My Dir.2008", "MY_DIR2008"},
      {0, 0, "abcdefghij", "ABCDEFGH.;1"},          {0, 0, "", "______.;1"},
      {1, 0, "archive.tar.gz", "ARCHIVE.TAR;1"},    {1, 0, "a.b.c", "A.B_C;1"},
      {1, 1, "dddddddddddddddddddddddddddddddddddddddd", ""},
  };
  for (const Case& c : cases) {
    Ccdb_ISO9660FileSystem fs(c.longNames, kDate, 1, nullptr);
    char id[40];
    fs.TruncateName(id, c.dir, c.name);
    // An empty expected identifier marks the case where only the length is checked.
    if (*c.id) EXPECT_STREQ(id, c.id) << c.name;
    else EXPECT_EQ(std::strlen(id), 31u) << "directory identifiers stop at 31";
  }
}

TEST(CdbImageRules, LayoutOrderAndBounds) {
  Ccdb_ISO9660FileSystem fs(1, kDate, 1, nullptr);
  Ccdb_BaseTreeNode* root = fs.GetRootNode();
  ASSERT_EQ(fs.Precalculate(), 0);
  ASSERT_EQ(fs.Prepare(), 0);
  uint32_t onlyRoot = fs.GetImageSizeInLBs();
  EXPECT_EQ(onlyRoot, 16u + 2 + 1 + 2);  // system area, PVD + terminator, root, L and M tables
  std::vector<uint8_t> b(2048);
  // Blocks are numbered from 0, so the image size is itself the first block out of range.
  EXPECT_EQ(fs.GetData(onlyRoot, b.data()), 22);
  EXPECT_EQ(fs.GetData(0, nullptr), 14);

  // Rounded up to 2048-byte blocks, these files take 2, 0 and 1 blocks, which gives the three
  // extra blocks expected below.
  Ccdb_ISO9660TreeNode* a = AddIsoFile(fs, root, "a", 3000);
  Ccdb_ISO9660TreeNode* empty = AddIsoFile(fs, root, "e", 0);
  Ccdb_ISO9660TreeNode* c = AddIsoFile(fs, root, "c", 1);
  // Moves every block number used from here on by 1000, while the image size stays a plain count.
  // The descriptors are now at 1016 and 1017 and the root directory at 1018.
  fs.PutFirstLBA(1000);
  ASSERT_EQ(fs.Precalculate(), 0);
  ASSERT_EQ(fs.Prepare(), 0);
  // Newest first in the file data; the empty file takes no block.
  EXPECT_LT(c->GetLocation(), a->GetLocation());
  // The data order is c, e, a. With c in block n, e is given n + 1 and uses nothing, so a starts
  // at n + 1 too.
  EXPECT_EQ(empty->GetLocation(), a->GetLocation());
  EXPECT_EQ(fs.GetImageSizeInLBs(), onlyRoot + 3);
  EXPECT_EQ(Block(fs, 1016)[1], 'C');  // the PVD follows the system area
  // The records themselves are in identifier order.
  std::vector<uint8_t> dir = Block(fs, 1018);
  // Adds the length bytes of the "." and ".." records, 34 each, to reach the first real entry at
  // 68.
  size_t pos = dir[0] + dir[dir[0]];
  std::string order;
  // Byte 0 of a record is its length and the identifier starts at byte 33. A zero length ends the
  // list.
  for (; dir[pos]; pos += dir[pos]) order += static_cast<char>(dir[pos + 33]);
  EXPECT_EQ(order, "ACE");
  uint32_t lba = 0, off = 0;
  ASSERT_EQ(c->GetDirectoryRecordLocation(&lba, &off), 0);
  EXPECT_EQ(lba, 1018u);
  // The 38 is 33 fixed bytes plus the four characters of "A.;1", padded from 37 to an even length.
  EXPECT_EQ(off, 34u + 34 + 38);  // ".", "..", A.;1, then C.;1

  Ccdb_ISO9660FileSystem other(1, kDate, 1, nullptr);
  Ccdb_ISO9660TreeNode* foreign = nullptr;
  ASSERT_EQ(other.CreateISO9660TreeNode(1, 0, nullptr, kDate, "x", &foreign, 0, 0), 0);
  // The node is never linked, so the test must free it. Being declared after other, keep is
  // destroyed first, while the node's file system still exists.
  std::unique_ptr<Ccdb_ISO9660TreeNode> keep(foreign);
  EXPECT_EQ(root->AddChildNode(foreign), 22);
  EXPECT_EQ(root->AddChildNode(a), 22);  // already linked
  EXPECT_EQ(fs.GetRootNode()->RemoveChildNode(foreign), 22);
}

// C is a child of A but still comes after B, because the whole first level is listed before the
// second. B is added before A to show that insertion order does not count.
TEST(CdbImageRules, PathTableOrderIsByLevelParentAndName) {
  Ccdb_ISO9660FileSystem fs(1, kDate, 1, nullptr);
  auto mk = [&](Ccdb_BaseTreeNode* parent, const char* name) {
    Ccdb_ISO9660TreeNode* n = nullptr;
    EXPECT_EQ(fs.CreateISO9660TreeNode(1, 0, nullptr, kDate, name, &n, 0, 0), 0);
    EXPECT_EQ(parent->AddChildNode(n), 0);
    return n;
  };
  mk(fs.GetRootNode(), "B");
  Ccdb_ISO9660TreeNode* a = mk(fs.GetRootNode(), "A");
  mk(a, "C");
  ASSERT_EQ(fs.Precalculate(), 0);
  ASSERT_EQ(fs.Prepare(), 0);
  std::vector<uint8_t> l = Block(fs, 16 + 2 + 4);  // after the four directory extents
  std::string names;
  // An entry is 8 bytes plus the name, padded to even: a one-character name gives (1 + 9) & ~1 =
  // 10. The root's name is a zero byte, so a slash stands in for it.
  for (size_t pos = 0; l[pos]; pos += (l[pos] + 9u) & ~1u) names += pos == 0 ? '/' : static_cast<char>(l[pos + 8]);
  EXPECT_EQ(names, "/ABC");
}

TEST(CdbImageRules, ElToritoEntries) {
  Ccdb_ISO9660FileSystem fs(1, kDate, 1, nullptr);
  // 720 * 2048 is 1,474,560 bytes, the exact size of a 1.44 MB floppy, from which the media type
  // checked below follows.
  Ccdb_ISO9660TreeNode* floppy = AddIsoFile(fs, fs.GetRootNode(), "f.img", 720 * 2048);
  Ccdb_ISO9660TreeNode* loader = AddIsoFile(fs, fs.GetRootNode(), "l.bin", 10 * 2048);
  ASSERT_EQ(fs.AddBootImageFile(1, 0, 0, 0, 0, floppy), 0);
  ASSERT_EQ(fs.AddBootImageFile(1, 1, 0, 0, 0, loader), 0);
  // Fourteen more entries make sixteen, the most that are accepted; the seventeenth call returns
  // 22.
  for (int i = 2; i < 16; ++i) ASSERT_EQ(fs.AddBootImageFile(0, 1, 0, 0, 4, loader), 0);
  EXPECT_EQ(fs.AddBootImageFile(0, 1, 0, 0, 4, loader), 22);
  ASSERT_EQ(fs.Precalculate(), 0);
  ASSERT_EQ(fs.Prepare(), 0);
  std::vector<uint8_t> record = Block(fs, 17);
  EXPECT_EQ(std::memcmp(record.data() + 7, kElToritoSystemId, sizeof kElToritoSystemId), 0);
  EXPECT_EQ(zbits::GetLE32(record.data() + 71), 19u);
  std::vector<uint8_t> cat = Block(fs, 19);
  uint16_t sum = 0;
  // The 16-bit words of the validation entry must add up to zero modulo 65536, so the cast drops
  // the carry on purpose.
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + zbits::GetLE16(cat.data() + i));
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(cat[32], 0x88);
  EXPECT_EQ(cat[33], 2);                               // 1.44 MB floppy
  EXPECT_EQ(zbits::GetLE16(cat.data() + 38), 1);
  EXPECT_EQ(zbits::GetLE32(cat.data() + 40), floppy->GetLocation());
  // The further entries follow directly, without a section header.
  EXPECT_EQ(cat[64], 0x88);
  EXPECT_EQ(cat[65], 0);
  // A sector count of 0 was passed, so it is worked out from the file in 512-byte units: 20480 /
  // 512 = 40. The entries added with 4 keep that value.
  EXPECT_EQ(zbits::GetLE16(cat.data() + 64 + 6), 40);  // 10 blocks, no emulation
  EXPECT_EQ(cat[96], 0);
  EXPECT_EQ(zbits::GetLE16(cat.data() + 96 + 6), 4);
  // Checks the last entry, at byte 512: 32 for the validation entry plus fifteen entries of 32.
  EXPECT_EQ(zbits::GetLE16(cat.data() + 32 + 32 * 15 + 6), 4);
}

TEST(CdbImageRules, JolietNamesAndDescriptor) {
  g_notified.clear();
  Ccdb_JolietFileSystem fs(1, kDate, Notify);
  ASSERT_EQ(fs.GetInitStatus(), 0);
  std::u16string longName(110, u'x');
  Ccdb_JolietTreeNode* n = nullptr;
  ASSERT_EQ(fs.CreateJolietTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), kDate, "x", longName.c_str(), &n), 0);
  ASSERT_EQ(fs.GetRootNode()->AddChildNode(n), 0);
  // The 110 characters are cut to 107, the version suffix adds two, and each takes two bytes, 218
  // in all.
  EXPECT_EQ(n->IdentifierLength(), 2u * (107 + 2));
  EXPECT_EQ(g_notified.size(), 1u);
  Ccdb_JolietTreeNode* colon = nullptr;
  ASSERT_EQ(fs.CreateJolietTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), kDate, "a:b", u"a:b?", &colon), 0);
  ASSERT_EQ(fs.GetRootNode()->AddChildNode(colon), 0);
  char16_t name[260];
  ASSERT_EQ(colon->GetNodeName(name), 0);
  EXPECT_EQ(std::u16string(name), u"a_b_");
  // Two names that become one identifier stay two.
  Ccdb_JolietTreeNode* twin = nullptr;
  // The question mark becomes an underscore, which collides with the name of colon, so the later
  // node gets the suffix ~2.
  ASSERT_EQ(fs.CreateJolietTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), kDate, "a", u"a_b?", &twin), 0);
  ASSERT_EQ(fs.GetRootNode()->AddChildNode(twin), 0);
  ASSERT_EQ(twin->GetNodeName(name), 0);
  EXPECT_EQ(std::u16string(name), u"a_b_~2");
  fs.PutVolumeIdentifier("A_VOLUME_NAME_LONGER_THAN_15");
  ASSERT_EQ(fs.AddBootImageFile(1, 1, 0, 0, 4, n), 0);
  ASSERT_EQ(fs.Precalculate(), 0);
  ASSERT_EQ(fs.Prepare(), 0);
  // The boot record takes block 17, between the primary descriptor at 16 and this supplementary
  // one.
  std::vector<uint8_t> svd = Block(fs, 18);
  EXPECT_EQ(svd[0], 2);
  EXPECT_EQ(svd[90], 0x45);
  // Characters are big-endian, so the odd byte of each pair holds the letter. Index 14 is the last
  // one kept and index 15 is padding.
  EXPECT_EQ(svd[40 + 2 * 14 + 1], 'L');  // 15 characters of the ISO 9660 volume identifier
  EXPECT_EQ(svd[40 + 2 * 15 + 1], ' ');
  EXPECT_EQ(Block(fs, 17)[71], 20);  // the catalogue is the fifth descriptor block
}

TEST(CdbImageRules, RockRidgeRecordLengths) {
  Ccdb_RockRidgeFileSystem fs(1, kDate, 1, nullptr);
  Ccdb_RockRidgeTreeNode* plain = nullptr;
  ASSERT_EQ(fs.CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), kDate, "A;1", "", {}, {}, &plain), 0);
  std::unique_ptr<Ccdb_RockRidgeTreeNode> p(plain);
  // With an empty Rock Ridge name there is no NM entry, just the 36-byte PX entry after the
  // 36-byte base record.
  EXPECT_EQ(plain->GetDirectoryRecordLength(), 36u + 36);
  Ccdb_RockRidgeTreeNode* named = nullptr;
  ASSERT_EQ(fs.CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), kDate, "A;1", "0123456789", {}, {}, &named), 0);
  std::unique_ptr<Ccdb_RockRidgeTreeNode> q(named);
  EXPECT_EQ(named->GetDirectoryRecordLength(), 36u + 52);  // 36 + 15 + 36, made even
  uint8_t rec[256] = {};
  named->GetDirectoryRecord(rec);
  // The literal is split because a hex escape takes in all hex digits that follow; joined, \x00
  // would swallow the name's digits. The 15 bytes are a 5-byte header and ten characters.
  EXPECT_EQ(std::memcmp(rec + 36, "NM\x0F\x01\x00" "0123456789", 15), 0);
  EXPECT_EQ(std::memcmp(rec + 51, "PX\x24\x01", 4), 0);
  // A name too long for one record moves to a continuation area.
  Ccdb_RockRidgeTreeNode* big = nullptr;
  // An entry's length is a single byte, so 255 characters plus the 5-byte header cannot fit in one
  // NM entry.
  ASSERT_EQ(fs.CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), kDate, "A;1", std::string(255, 'n'), {}, {}, &big), 0);
  std::unique_ptr<Ccdb_RockRidgeTreeNode> r(big);
  EXPECT_LE(big->GetDirectoryRecordLength(), 255u);
  EXPECT_GT(big->GetContinuationLength(), 255u);
}

TEST(CdbImageRules, UdfStructures) {
  g_notified.clear();
  Ccdb_UDFFileSystem fs(2, "VOL", &kStamp, Notify, 1);
  ASSERT_EQ(fs.GetInitStatus(), 0);
  ASSERT_EQ(fs.Precalculate(), 0);
  ASSERT_EQ(fs.Prepare(), 0);
  EXPECT_EQ(fs.DirectoryCount(), 1u);
  EXPECT_EQ(fs.FileCount(), 0u);
  uint32_t size = fs.GetImageSizeInLBs();
  EXPECT_EQ(size, 257u + 3 + 256);  // FSD, root entry, root data, then the tail
  // Tag 2 is the anchor descriptor, expected at block 256, 256 blocks before the end, and in the
  // last block.
  for (uint32_t lba : {256u, size - 256, size - 1}) EXPECT_EQ(zbits::GetLE16(Block(fs, lba).data()), 2u) << lba;
  EXPECT_EQ(zbits::GetLE16(Block(fs, 257).data()), 256u);
  // A file of 4 GiB takes five allocation descriptors.
  Ccdb_UDFTreeNode* big = nullptr;
  // The reader takes the low and then the high half of the size, so (0, 1) means 4 GiB.
  ASSERT_EQ(fs.CreateUDFTreeNode(0, 0, new Ccdb_ZeroFileReader(0, 1), &kStamp, u"big", &big), 0);
  ASSERT_EQ(fs.GetRootNode()->AddChildNode(big), 0);
  std::u16string longName(130, u'q');
  Ccdb_UDFTreeNode* named = nullptr;
  ASSERT_EQ(fs.CreateUDFTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), &kStamp, longName.c_str(), &named), 0);
  ASSERT_EQ(fs.GetRootNode()->AddChildNode(named), 0);
  char16_t name[260];
  ASSERT_EQ(named->GetNodeName(name), 0);
  EXPECT_EQ(OsWrap_WideLength(name), 127u);
  EXPECT_EQ(g_notified.size(), 1u);
  ASSERT_EQ(fs.Precalculate(), 0);
  ASSERT_EQ(fs.Prepare(), 0);
  // Entries follow the root's directory data, one block each, newest first.
  std::vector<uint8_t> fe = Block(fs, 257 + 4);
  ASSERT_EQ(zbits::GetLE16(fe.data()), 261u);
  EXPECT_EQ(zbits::GetLE32(fe.data() + 172), 40u);
  // Descriptors are 8 bytes each from byte 308, so this is the fifth. An extent length has 30 bits
  // and holds at most 2^30 - 2048 in whole blocks; four of those leave 8192 bytes of the 4 GiB.
  EXPECT_EQ(zbits::GetLE32(fe.data() + 308 + 32), 8192u);
}

TEST(CdbImageRules, DvdVideoNamesAndViews) {
  Ccdb_DVDFileSystem fs(2, "DVD", &kStamp, nullptr);
  ASSERT_EQ(fs.GetInitStatus(), 0);
  Ccdb_UDFTreeNode* wide = nullptr;
  // This file system refuses wide names with 17; the nodes below are made with the narrow
  // overload.
  EXPECT_EQ(fs.CreateUDFTreeNode(0, 0, nullptr, &kStamp, u"x", &wide), 17);
  Ccdb_UDFTreeNode* dir = nullptr;
  ASSERT_EQ(fs.CreateUDFTreeNode(1, 0, nullptr, &kStamp, "video_ts", &dir), 0);
  ASSERT_EQ(fs.GetRootNode()->AddChildNode(dir), 0);
  Ccdb_UDFTreeNode* ifo = nullptr;
  ASSERT_EQ(fs.CreateUDFTreeNode(0, 0, new Ccdb_ZeroFileReader(100, 0), &kStamp, "video_ts.ifo", &ifo), 0);
  ASSERT_EQ(dir->AddChildNode(ifo), 0);
  // The mirror is the same file's node in the ISO 9660 view. It has its own identifier, with a
  // version, but must point at the same data blocks.
  auto* mirror = static_cast<Ccdb_DVDTreeNode*>(ifo)->Mirror();
  char16_t name[260];
  ASSERT_EQ(ifo->GetNodeName(name), 0);
  EXPECT_EQ(std::u16string(name), u"VIDEO_TS.IFO");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mirror->Identifier()), mirror->IdentifierLength()), "VIDEO_TS.IFO;1");
  fs.PutVolumeIdentifier("MOVIE");
  EXPECT_STREQ(fs.GetISO9660()->GetVolumeIdentifier(), "MOVIE");
  ASSERT_EQ(fs.Precalculate(), 0);
  EXPECT_EQ(ifo->GetLocation(), mirror->GetLocation());
  // Removing the UDF node also unlinks its mirror. After that the tree no longer holds ifo, so the
  // test deletes it and does not touch mirror again.
  ASSERT_EQ(dir->RemoveChildNode(ifo), 0);
  EXPECT_EQ(mirror->Parent(), nullptr);
  delete ifo;
}

TEST(CdbImageRules, OsLayerServices) {
  // A null left side ranks lowest even against another null, so two nulls do not compare as equal.
  EXPECT_EQ(OsWrap_WideCompare(nullptr, nullptr), -1);
  EXPECT_EQ(OsWrap_WideCompare(u"a", nullptr), 1);
  char16_t dst[4] = {u'z', 0};
  EXPECT_EQ(OsWrap_WideCopy(dst, nullptr), dst);
  EXPECT_EQ(dst[0], u'z');
  EXPECT_EQ(OsWrap_ToBcd(99), 0x99);
  EXPECT_EQ(OsWrap_FromBcd(0x75), 75);
  EXPECT_EQ(OsWrap_UdfTimeToIsoDate(kStamp.b)[0], 108);  // 2008
  EXPECT_EQ(OsWrap_UdfTimeToIsoDate(nullptr), nullptr);
  uint32_t hi, lo, blocks;
  // The call fails, so the three results, which are not initialised, must not be read.
  EXPECT_EQ(OsWrap_GetFreeSpace("/", 0, &hi, &lo, &blocks), 22);
  char16_t be[4];
  OsWrap_StringToBigEndianWideN(be, "\xE9", 1);
  // The bytes in memory are 00 E9, which a little-endian host reads back as 0xE900. Sign-extending
  // the char would put FF in the high byte.
  EXPECT_EQ(be[0], 0xE900);  // U+00E9, not U+FFE9
  // The last character lies beyond U+FFFF, so the round trip also covers a surrogate pair.
  std::u16string round = CdbUtf8ToUtf16("Ünï 日本 🎵");
  EXPECT_EQ(CdbUtf16ToUtf8(round), "Ünï 日本 🎵");
  EXPECT_FALSE(CdbIsSafePathComponent(".."));
  EXPECT_FALSE(CdbIsSafePathComponent("a/b"));
  // Two leading dots are accepted as long as they are not the whole name.
  EXPECT_TRUE(CdbIsSafePathComponent("..a"));
}

}  // namespace
