// The index engine beyond $I30 lookups: the physical-order walk and the view
// indexes $SDH, $O and $R, on an image whose object ids and reparse points
// were set through ntfs-3g; record numbers are checked against ntfsls.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"
#include "ZYNK_SDK/tests/SmallVolume.h"

namespace {

using ZYNK::CNtfsIndex;

TEST(IndexCollation, ViewKeysOrderAsUnsignedWords) {
  auto key = [](std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> k;
    for (std::uint32_t w : words) {
      std::uint8_t b[4];
      zbits::PutLE32(b, w);
      k.insert(k.end(), b, b + 4);
    }
    return k;
  };
  struct Case {
    std::vector<std::uint8_t> a, b;
    int ulong, ulongs, hash, hashWithId;
  } cases[] = {
      {key({0x100}), key({0xFF}), 1, 1, 0, 0},                // unsigned, not bytewise
      {key({0x80000000, 0}), key({1, 0}), 1, 1, 1, 1},         // no sign
      {key({7, 1}), key({7, 2}), 0, -1, 0, -1},               // second word: ids only with a context
      {key({7, 1, 9}), key({7, 1}), 0, 1, 0, 0},              // a longer key with an equal prefix
      {key({3, 3, 3, 3}), key({3, 3, 3, 3}), 0, 0, 0, 0},
  };
  auto sign = [](std::int32_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (const Case& c : cases) {
    const auto al = std::uint32_t(c.a.size()), bl = std::uint32_t(c.b.size());
    EXPECT_EQ(sign(ZYNK::CollateULong(c.a.data(), al, c.b.data(), bl, nullptr)), c.ulong);
    EXPECT_EQ(sign(ZYNK::CollateULongs(c.a.data(), al, c.b.data(), bl, nullptr)), c.ulongs);
    EXPECT_EQ(sign(ZYNK::CollateULongs(c.b.data(), bl, c.a.data(), al, nullptr)), -c.ulongs);
    if (al >= 8 && bl >= 8) {
      EXPECT_EQ(sign(ZYNK::CollateSecurityHash(c.a.data(), al, c.b.data(), bl, nullptr)), c.hash);
      EXPECT_EQ(sign(ZYNK::CollateSecurityHash(c.a.data(), al, c.b.data(), bl, &c)), c.hashWithId);
    }
  }
}

class NtfsViews : public NtfsSmallVolume {};

TEST_F(NtfsViews, PhysicalWalkMeetsEveryEntryOnce) {
  const auto inodes = Inodes("/many");
  ASSERT_EQ(inodes.size(), 600u);
  Opened mft;
  EXPECT_EQ(OpenKind(0, ZYNK::INDEX_FILE_NAMES, &mft), ZYNK::ZYNK_ERR_INCONSISTENT);  // $MFT has no $I30
  void* handle = nullptr;
  ASSERT_EQ(m_zynk->OpenDir(ZYNK::STR_CHAR, "/many", handle), 0u);
  auto* many = static_cast<ZYNK::CNtfsDir*>(static_cast<ZYNK::CFSObject*>(handle));
  CNtfsIndex* index = many->GetIndex();
  ASSERT_GT(index->BlockCount(), 1u);
  auto walk = [&](bool physical) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> seen;  // record, name length
    CNtfsIndex::t_Path path;
    CNtfsIndex::t_PhysicalPath phys;
    while ((physical ? index->NextPhysical(phys, m_entry.get()) : index->Next(path, m_entry.get())) == 0) {
      seen.emplace_back(ZYNK::NtfsRecordOf(m_entry->FileReference()), m_entry->Key()[64]);
    }
    return seen;
  };
  const std::uint8_t* stats = m_vol->GetStatistics();
  const std::uint32_t blockReads = zbits::GetLE32(stats + 188);
  const std::uint64_t blockBytes = zbits::GetLE64(stats + 136);
  auto sorted = walk(false), physical = walk(true);
  // Block reads of indexes other than the root directory's count apart.
  const std::uint32_t reads = zbits::GetLE32(stats + 188) - blockReads;
  EXPECT_GE(reads, index->BlockCount());
  EXPECT_EQ(zbits::GetLE64(stats + 136) - blockBytes, std::uint64_t(reads) * 4096);
  ASSERT_EQ(physical.size(), sorted.size());
  EXPECT_NE(physical, sorted);  // the root's separators come first
  std::multiset<std::pair<std::uint64_t, std::uint32_t>> a(sorted.begin(), sorted.end()), b(physical.begin(), physical.end());
  EXPECT_EQ(a, b);
  std::set<std::uint32_t> expect, got;
  for (const auto& [name, inode] : inodes) expect.insert(inode);
  for (const auto& [record, length] : physical) got.insert(std::uint32_t(record));
  EXPECT_EQ(got, expect);
  EXPECT_EQ(m_zynk->CloseDir(handle), 0u);
}

TEST_F(NtfsViews, ObjectIdsAndReparsePointsLeadToTheirFiles) {
  const auto inodes = Inodes("/");
  ASSERT_TRUE(inodes.count("a.txt") && inodes.count("r1.txt") && inodes.count("r2.txt"));
  Opened objIds, reparse;
  ASSERT_EQ(OpenKind(m_vol->GetExtendRecord(0), ZYNK::INDEX_OBJECT_ID, &objIds), 0u);
  ASSERT_EQ(OpenKind(m_vol->GetExtendRecord(2), ZYNK::INDEX_REPARSE, &reparse), 0u);
  // $O: the file reference is the first field of the entry's data.
  struct {
    std::uint32_t first, last;
    const char* file;
  } ids[] = {{0x80000001, 4, "a.txt"}, {1, 4, "b.txt"}, {1, 5, "c.txt"}};
  for (const auto& id : ids) {
    std::uint8_t key[16] = {};
    zbits::PutLE32(key, id.first), zbits::PutLE32(key + 4, 2), zbits::PutLE32(key + 8, 3), zbits::PutLE32(key + 12, id.last);
    ASSERT_EQ(objIds.index->FindObjectId(key, m_entry.get()), 0u) << id.file;
    const std::uint32_t dataOffset = zbits::GetLE16(m_entry->bytes);
    ASSERT_LE(dataOffset + 8u, m_entry->length);
    EXPECT_EQ(ZYNK::NtfsRecordOf(zbits::GetLE64(m_entry->bytes + dataOffset)), inodes.at(id.file)) << id.file;
  }
  std::uint8_t absent[16] = {9};
  EXPECT_EQ(objIds.index->FindObjectId(absent, m_entry.get()), ZYNK::ZYNK_ERR_NOT_FOUND);
  // The key-order walk of $O: unsigned word order puts 0x80000001 last.
  CNtfsIndex::t_Path path;
  std::vector<std::uint32_t> firsts;
  while (objIds.index->Next(path, m_entry.get()) == 0) firsts.push_back(zbits::GetLE32(m_entry->Key()));
  EXPECT_EQ(firsts, (std::vector<std::uint32_t>{1, 1, 0x80000001}));

  // $R: keyed by tag and the file's reference (sequence number included).
  std::map<std::uint32_t, std::uint64_t> byTag;
  CNtfsIndex::t_Path rpath;
  while (reparse.index->Next(rpath, m_entry.get()) == 0) {
    ASSERT_GE(m_entry->KeyLength(), 12u);
    byTag[zbits::GetLE32(m_entry->Key())] = zbits::GetLE64(m_entry->Key() + 4);
  }
  ASSERT_EQ(byTag.size(), 2u);
  EXPECT_EQ(ZYNK::NtfsRecordOf(byTag.at(0x8000001B)), inodes.at("r1.txt"));
  EXPECT_EQ(ZYNK::NtfsRecordOf(byTag.at(0x80000005)), inodes.at("r2.txt"));
  EXPECT_EQ(reparse.index->FindReparse(0x8000001B, byTag.at(0x8000001B), m_entry.get()), 0u);
  EXPECT_EQ(reparse.index->FindReparse(0x80000005, byTag.at(0x8000001B), m_entry.get()), ZYNK::ZYNK_ERR_NOT_FOUND);
  // A view lookup on an index of another collation is refused.
  EXPECT_EQ(reparse.index->FindU32(1, m_entry.get()), ZYNK::ZYNK_ERR_INCONSISTENT);
}

TEST_F(NtfsViews, SecurityHashesFindEveryDescriptor) {
  Opened sii, sdh, wrong;
  ASSERT_EQ(OpenKind(9, ZYNK::INDEX_SECURITY_ID, &sii), 0u);
  ASSERT_EQ(OpenKind(9, ZYNK::INDEX_SECURITY_HASH, &sdh), 0u);
  // $ObjId holds no $R.
  ASSERT_EQ(OpenKind(m_vol->GetExtendRecord(0), ZYNK::INDEX_REPARSE, &wrong), ZYNK::ZYNK_ERR_INCONSISTENT);
  // Every id of $SII is met again through its hash in $SDH.
  CNtfsIndex::t_Path path;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> descriptors;  // hash, id
  while (sii.index->Next(path, m_entry.get()) == 0) {
    const std::uint32_t dataOffset = zbits::GetLE16(m_entry->bytes);
    ASSERT_LE(dataOffset + 8u, m_entry->length);
    descriptors.emplace_back(zbits::GetLE32(m_entry->bytes + dataOffset), zbits::GetLE32(m_entry->bytes + dataOffset + 4));
  }
  ASSERT_GE(descriptors.size(), 2u);
  for (const auto& [hash, id] : descriptors) {
    CNtfsIndex::t_Path at;
    bool found = false;
    std::uint32_t rc = sdh.index->FindHash(at, hash, m_entry.get());
    for (int n = 0; rc == 0 && n < 100; ++n, rc = sdh.index->NextWithHash(at, hash, m_entry.get())) {
      EXPECT_EQ(zbits::GetLE32(m_entry->Key()), hash);
      found |= zbits::GetLE32(m_entry->Key() + 4) == id;
    }
    EXPECT_EQ(rc, ZYNK::ZYNK_ERR_NOT_FOUND);
    EXPECT_TRUE(found) << id;
    std::uint8_t key[8];
    zbits::PutLE32(key, hash), zbits::PutLE32(key + 4, id);
    ASSERT_EQ(sdh.index->FindKey(key, 8, true, m_entry.get()), 0u);
    EXPECT_EQ(zbits::GetLE32(m_entry->Key() + 4), id);
    zbits::PutLE32(key + 4, id + 0x10000);
    EXPECT_EQ(sdh.index->FindKey(key, 8, true, m_entry.get()), ZYNK::ZYNK_ERR_NOT_FOUND);
    EXPECT_EQ(sdh.index->FindKey(key, 8, false, m_entry.get()), 0u);  // by the hash alone
  }
  CNtfsIndex::t_Path none;
  EXPECT_EQ(sdh.index->FindHash(none, 0x12345, m_entry.get()), ZYNK::ZYNK_ERR_NOT_FOUND);
  EXPECT_EQ(sdh.index->FindKey("abcd", 4, false, m_entry.get()), ZYNK::ZYNK_ERR_BAD_PARAMETERS);  // shorter than a key
}

}  // namespace
