// Editing MFT records in their buffers: format, attribute order, links,
// instance numbers, room checks, non-resident pieces and slack; and a record
// edited here and written into an image reads back through ntfscat.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZYNK_SDK/fuzz/MemoryDevice.h"
#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttrList.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/tests/SmallVolume.h"

namespace {

using ZYNK::CNtfsRecord;
using ZYNK::t_NtfsAttr;

// A resident attribute image: type, UTF-8 name of ASCII, value, indexed flag.
std::vector<std::uint8_t> Resident(std::uint32_t type, const std::string& name, const std::string& value,
                                   bool indexed = false) {
  const std::uint32_t nameBytes = (2 * std::uint32_t(name.size()) + 7) & ~7u;
  const std::uint32_t length = 24 + nameBytes + ((std::uint32_t(value.size()) + 7) & ~7u);
  std::vector<std::uint8_t> a(length, 0);
  zbits::PutLE32(&a[0], type);
  zbits::PutLE32(&a[4], length);
  a[9] = std::uint8_t(name.size());
  zbits::PutLE16(&a[10], 24);
  zbits::PutLE32(&a[16], std::uint32_t(value.size()));
  zbits::PutLE16(&a[20], std::uint16_t(24 + nameBytes));
  a[22] = indexed ? 1 : 0;
  for (std::size_t i = 0; i < name.size(); ++i) zbits::PutLE16(&a[24 + 2 * i], std::uint8_t(name[i]));
  std::memcpy(&a[24 + nameBytes], value.data(), value.size());
  return a;
}

std::vector<std::pair<std::uint32_t, std::string>> Walk(const CNtfsRecord& r) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (t_NtfsAttr a = r.NextAttribute({}); a; a = r.NextAttribute(a)) {
    std::string name;
    for (std::uint32_t i = 0; i < a.NameLength(); ++i) name += char(zbits::GetLE16(a.Name() + 2 * i));
    out.emplace_back(a.Type(), name);
  }
  return out;
}

class RecordEdit : public ::testing::Test {
 protected:
  void SetUp() override { Mount(1024); }
  void TearDown() override { delete m_vol; }
  void Mount(std::uint32_t recordSize) {
    delete m_vol;
    m_dev = std::make_unique<CMemoryDevice>(m_disk.data(), m_disk.size());
    m_vol = new (ZYNK_GetMemoryManager()) ZYNK::CNtfsFS(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(),
                                                       ZYNK_GetTimeService());
    ASSERT_EQ(m_vol->MountGeometry(m_dev.get(), recordSize, 4096, 4096), 0u);
  }
  std::uint32_t InUse(const CNtfsRecord& r) const { return zbits::GetLE32(r.GetBuffer() + 24); }
  std::vector<std::uint8_t> m_disk = std::vector<std::uint8_t>(1 << 20, 0);
  std::unique_ptr<CMemoryDevice> m_dev;
  ZYNK::CNtfsFS* m_vol = nullptr;
};

TEST_F(RecordEdit, FormatLaysOutAnEmptyRecord) {
  CNtfsRecord r(m_vol);
  ASSERT_EQ(r.Format(100, 2, nullptr), 0u);
  const std::uint8_t* b = r.GetBuffer();
  EXPECT_EQ(std::memcmp(b, "FILE", 4), 0);
  EXPECT_EQ(zbits::GetLE16(b + 4), 42u);
  EXPECT_EQ(zbits::GetLE16(b + 6), 3u);
  EXPECT_EQ(zbits::GetLE16(b + 20), 48u);
  EXPECT_EQ(InUse(r), 56u);
  EXPECT_EQ(zbits::GetLE16(b + 22), 3u);  // in use, directory
  EXPECT_EQ(zbits::GetLE16(b + 16), 1u);  // no old record
  EXPECT_TRUE(r.IsDirty());
  EXPECT_TRUE(Walk(r).empty());
  ASSERT_EQ(r.Format(5, 0, nullptr), 0u);
  EXPECT_EQ(zbits::GetLE16(r.GetBuffer() + 16), 5u);
  // An old record's sequence number is counted on, and 0xFFFF wraps to 1.
  for (std::uint16_t old : {std::uint16_t(7), std::uint16_t(0xFFFF)}) {
    std::vector<std::uint8_t> image(1024, 0);
    std::memcpy(image.data(), "FILE", 4);
    zbits::PutLE16(&image[4], 42), zbits::PutLE16(&image[6], 3), zbits::PutLE16(&image[16], old);
    ASSERT_TRUE(ZYNK::ApplyFixups(image.data(), 1024, 42, 3));
    std::memcpy(&m_disk[200 * 1024], image.data(), 1024);
    ASSERT_EQ(r.Format(200, 0, nullptr), 0u);
    EXPECT_EQ(zbits::GetLE16(r.GetBuffer() + 16), old == 7 ? 8u : 1u);
  }
  Mount(4096);
  CNtfsRecord big(m_vol);
  const std::uint64_t base = 0x0002000000000010ULL;
  ASSERT_EQ(big.Format(300, 0, &base), 0u);
  EXPECT_EQ(zbits::GetLE16(big.GetBuffer() + 6), 9u);
  EXPECT_EQ(zbits::GetLE16(big.GetBuffer() + 20), 64u);
  EXPECT_EQ(big.BaseReference(), base);
  // The read-only volume refuses the write; the record counts as written.
  EXPECT_EQ(big.Flush(), ZYNK::ZYNK_ERR_WRITE_PROTECTED);
  EXPECT_FALSE(big.IsDirty());
}

TEST_F(RecordEdit, AttributesKeepTheirOrderLinksAndInstances) {
  CNtfsRecord r(m_vol);
  ASSERT_EQ(r.Format(64, 0, nullptr), 0u);
  auto data = Resident(0x80, "", "content"), si = Resident(0x10, "", std::string(48, 's'));
  auto fn = Resident(0x30, "", std::string(74, 'f'), true);
  ASSERT_TRUE(r.InsertAttribute(nullptr, data.data(), std::uint32_t(data.size()), &r));
  ASSERT_TRUE(r.InsertAttribute(nullptr, si.data(), std::uint32_t(si.size()), &r));
  t_NtfsAttr name = r.InsertAttribute(nullptr, fn.data(), std::uint32_t(fn.size()), &r);
  ASSERT_TRUE(name);
  EXPECT_EQ(name.Instance(), 2u);
  for (const char* n : {"b", "A", "a"}) {
    auto named = Resident(0x80, n, "x");
    ASSERT_TRUE(r.InsertAttribute(nullptr, named.data(), std::uint32_t(named.size()), &r)) << n;
  }
  using W = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(Walk(r), (W{{0x10, ""}, {0x30, ""}, {0x80, ""}, {0x80, "A"}, {0x80, "a"}, {0x80, "b"}}));
  EXPECT_EQ(zbits::GetLE16(r.GetBuffer() + 18), 1u);  // the indexed $FILE_NAME is a link
  EXPECT_EQ(zbits::GetLE16(r.GetBuffer() + 40), 6u);
  // Removing the name takes the link with it and closes the gap.
  const std::uint32_t before = InUse(r);
  name = r.FindAttribute({}, 0x30, nullptr, 0);
  ASSERT_TRUE(r.RemoveAttribute(name, &r));
  EXPECT_EQ(zbits::GetLE16(r.GetBuffer() + 18), 0u);
  EXPECT_EQ(InUse(r), before - fn.size());
  EXPECT_EQ(Walk(r).size(), 5u);
  // A pointer into the middle of an attribute is no attribute.
  t_NtfsAttr forged{r.GetBuffer() + 64, 24};
  EXPECT_FALSE(r.RemoveAttribute(forged, &r));
  // Replacing keeps the instance; growing past the record is refused.
  t_NtfsAttr unnamed = r.FindAttribute({}, 0x80, nullptr, 0);
  const std::uint16_t instance = unnamed.Instance();
  auto longer = Resident(0x80, "", std::string(300, 'L'));
  ASSERT_TRUE(r.ReplaceAttribute(unnamed, longer.data(), std::uint32_t(longer.size())));
  unnamed = r.FindAttribute({}, 0x80, nullptr, 0);
  EXPECT_EQ(unnamed.Instance(), instance);
  EXPECT_EQ(unnamed.length, longer.size());
  auto huge = Resident(0x80, "", std::string(900, 'H'));
  std::vector<std::uint8_t> snapshot(r.GetBuffer(), r.GetBuffer() + 1024);
  EXPECT_FALSE(r.ReplaceAttribute(unnamed, huge.data(), std::uint32_t(huge.size())));
  EXPECT_FALSE(r.InsertAttribute(nullptr, huge.data(), std::uint32_t(huge.size()), &r));
  EXPECT_EQ(std::memcmp(snapshot.data(), r.GetBuffer(), 1024), 0);  // untouched
  // An image that lies about its length is refused.
  auto liar = Resident(0x80, "z", "v");
  zbits::PutLE32(&liar[4], 4000);
  EXPECT_FALSE(r.InsertAttribute(nullptr, liar.data(), std::uint32_t(liar.size()), &r));
  // The largest attribute, and the room a resident value could take.
  EXPECT_EQ(r.LargestAttribute().p, unnamed.p);
  const std::uint32_t free = 1024 - InUse(r);
  EXPECT_EQ(r.MaxResidentSize(0x80, nullptr, 0), free - 24 + unnamed.length - 8);
  EXPECT_EQ(r.MaxResidentSize(0x40, nullptr, 0), free - 24 - 8);
}

TEST_F(RecordEdit, InstanceNumbersWrapToTheLowestFree) {
  CNtfsRecord r(m_vol);
  ASSERT_EQ(r.Format(64, 0, nullptr), 0u);
  auto a = Resident(0x80, "", "x");
  ASSERT_TRUE(r.InsertAttribute(nullptr, a.data(), std::uint32_t(a.size()), &r));  // 0
  ASSERT_TRUE(r.InsertAttribute(nullptr, a.data(), std::uint32_t(a.size()), &r));  // 1
  zbits::PutLE16(const_cast<std::uint8_t*>(r.GetBuffer()) + 40, 0xFF00);
  EXPECT_EQ(r.NewAttributeId(), 2u);
  EXPECT_EQ(zbits::GetLE16(r.GetBuffer() + 40), 2u);  // above the highest in use
  // A record that is not in use cannot be edited.
  zbits::PutLE16(const_cast<std::uint8_t*>(r.GetBuffer()) + 22, 0);
  EXPECT_FALSE(r.InsertAttribute(nullptr, a.data(), std::uint32_t(a.size()), &r));
}

TEST_F(RecordEdit, NonResidentPiecesCarryTheirRuns) {
  CNtfsRecord r(m_vol);
  ASSERT_EQ(r.Format(64, 0, nullptr), 0u);
  ZYNK::CRunArray runs(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_TRUE(runs.Add(0, 0x5634, 24));
  ASSERT_TRUE(runs.Add(24, ZYNK::kSparseLcn, 16));
  ASSERT_TRUE(runs.Add(40, 0x5624, 8));
  // A sparse, named first piece: 72-byte header, the name, then the pairs.
  std::vector<std::uint8_t> header(88, 0);
  zbits::PutLE32(&header[0], 0x80);
  header[8] = 1;
  header[9] = 2;
  zbits::PutLE16(&header[10], 72);
  zbits::PutLE16(&header[12], 0x8000);
  zbits::PutLE16(&header[32], 80);
  header[34] = 4;
  zbits::PutLE64(&header[40], 48 * 4096), zbits::PutLE64(&header[48], 48 * 4096), zbits::PutLE64(&header[56], 48 * 4096);
  zbits::PutLE64(&header[64], 32 * 4096);
  zbits::PutLE16(&header[72], 's'), zbits::PutLE16(&header[74], 't');
  t_NtfsAttr piece = r.InsertNonResident(header.data(), std::uint32_t(header.size()), &runs, 0, 48);
  ASSERT_TRUE(piece);
  ZYNK::NtfsNonResidentHeader h = piece.NonResidentHeader();
  EXPECT_EQ(h.lowestVcn, 0u);
  EXPECT_EQ(h.highestVcn, 47u);
  EXPECT_EQ(piece.length, 80u + 16);
  EXPECT_EQ(piece.CompressedSize(), 32u * 4096);
  std::uint32_t size = 0;
  const std::uint8_t* pairs = piece.MappingPairs(&size);
  ZYNK::CRunArray back(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_EQ(ZYNK::DecodeMappingPairs(&back, 0, 0, 47, pairs, size), 0u);
  EXPECT_EQ(back.GetCount(), 3u);
  // A later piece of the same attribute: 64-byte header, name at 64.
  t_NtfsAttr later = r.InsertNonResident(header.data(), std::uint32_t(header.size()), &runs, 40, 48);
  ASSERT_TRUE(later);
  EXPECT_EQ(later.NonResidentHeader().lowestVcn, 40u);
  EXPECT_EQ(later.NonResidentHeader().highestVcn, 47u);
  EXPECT_EQ(later.NonResidentHeader().dataSize, 0u);
  EXPECT_EQ(zbits::GetLE16(later.p + 10), 64u);
  EXPECT_EQ(Walk(r).size(), 2u);
  // An empty first piece maps nothing: highest VCN all ones.
  zbits::PutLE16(&header[12], 0);
  zbits::PutLE16(&header[32], 72);
  header[9] = 0;
  t_NtfsAttr empty = r.InsertNonResident(header.data(), 72, nullptr, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.NonResidentHeader().highestVcn, ~0ULL);
  EXPECT_EQ(Walk(r).size(), 3u);
}

TEST_F(RecordEdit, MappingPairsGrowShrinkAndHandBackWhatDoesNotFit) {
  CNtfsRecord r(m_vol);
  ASSERT_EQ(r.Format(64, 0, nullptr), 0u);
  ZYNK::CRunArray runs(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_TRUE(runs.Add(0, 0x5634, 24));
  ASSERT_TRUE(runs.Add(24, 0x9000, 24));
  std::vector<std::uint8_t> header(72, 0);
  zbits::PutLE32(&header[0], 0x80);
  header[8] = 1;
  zbits::PutLE16(&header[32], 64);
  zbits::PutLE64(&header[40], 48 * 4096), zbits::PutLE64(&header[48], 48 * 4096), zbits::PutLE64(&header[56], 48 * 4096);
  auto after = Resident(0xC0, "", "follows");
  ASSERT_TRUE(r.InsertAttribute(nullptr, after.data(), std::uint32_t(after.size()), &r));
  ASSERT_TRUE(r.InsertNonResident(header.data(), 64, &runs, 0, 48));
  // The LCN of a VCN as the piece's pairs now say.
  auto decode = [&](std::uint32_t vcn) {
    t_NtfsAttr piece = r.FindAttribute({}, 0x80, nullptr, 0);
    std::uint32_t size = 0;
    const std::uint8_t* pairs = piece.MappingPairs(&size);
    ZYNK::CRunArray back(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
    EXPECT_EQ(ZYNK::DecodeMappingPairs(&back, 0, 0, std::uint32_t(piece.NonResidentHeader().highestVcn), pairs, size),
              0u);
    std::uint32_t lcn = 0;
    EXPECT_TRUE(back.Lookup(vcn, &lcn, nullptr));
    return lcn;
  };
  // Growing by 16 clusters at a new place; the sizes follow the header.
  ZYNK::CRunArray grown(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  ASSERT_TRUE(grown.Add(48, 0x7000, 16));
  zbits::PutLE64(&header[48], 64 * 4096);
  std::uint32_t count = 0;
  ASSERT_EQ(r.UpdateMappingPairs(r.FindAttribute({}, 0x80, nullptr, 0), header.data(), 64, &grown, 64, &count), 0u);
  EXPECT_EQ(count, 64u);
  t_NtfsAttr piece = r.FindAttribute({}, 0x80, nullptr, 0);
  EXPECT_EQ(piece.NonResidentHeader().highestVcn, 63u);
  EXPECT_EQ(piece.NonResidentHeader().dataSize, 64u * 4096);
  EXPECT_EQ(decode(63), 0x700Fu);
  EXPECT_EQ(decode(30), 0x9006u);
  EXPECT_TRUE(r.FindAttribute({}, 0xC0, nullptr, 0));  // what follows moved along
  // Shrinking to 20 clusters cuts the runs inside the piece.
  ASSERT_EQ(r.UpdateMappingPairs(r.FindAttribute({}, 0x80, nullptr, 0), header.data(), 64, nullptr, 20, &count), 0u);
  EXPECT_EQ(count, 20u);
  EXPECT_EQ(r.FindAttribute({}, 0x80, nullptr, 0).NonResidentHeader().highestVcn, 19u);
  EXPECT_EQ(decode(19), 0x5634u + 19);
  // A header that disagrees on sparseness changes nothing.
  std::vector<std::uint8_t> snapshot(r.GetBuffer(), r.GetBuffer() + 1024);
  std::vector<std::uint8_t> sparse = header;
  zbits::PutLE16(&sparse[12], 0x8000);
  EXPECT_EQ(r.UpdateMappingPairs(r.FindAttribute({}, 0x80, nullptr, 0), sparse.data(), 72, &grown, 64, &count),
            ZYNK::ZYNK_ERR_BAD_PARAMETERS);
  EXPECT_EQ(std::memcmp(snapshot.data(), r.GetBuffer(), 1024), 0);
  // Many fragments in a nearly full record: the piece maps what fits and
  // the rest stays with the caller.
  auto filler = Resident(0x90, "", std::string(1024 - 56 - 80 - 40 - 24 - 80, 'F'));
  ASSERT_TRUE(r.InsertAttribute(nullptr, filler.data(), std::uint32_t(filler.size()), &r));
  ZYNK::CRunArray fragments(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  for (std::uint32_t v = 20; v < 220; ++v) ASSERT_TRUE(fragments.Add(v, 0x10000 + 3 * v, 1));
  ASSERT_EQ(r.UpdateMappingPairs(r.FindAttribute({}, 0x80, nullptr, 0), header.data(), 64, &fragments, 220, &count),
            0u);
  EXPECT_GT(count, 20u);
  EXPECT_LT(count, 220u);
  EXPECT_LE(InUse(r), 1024u);
  EXPECT_EQ(Walk(r).size(), 3u);
  EXPECT_EQ(r.FindAttribute({}, 0x80, nullptr, 0).NonResidentHeader().highestVcn, count - 1);
  // Far runs at the head make the pairs longer: the piece's own tail that
  // no longer fits is handed back in the caller's runs.
  const std::uint32_t mapped = count;
  ZYNK::CRunArray far(ZYNK_GetMemoryManager(), 0xFFFFFFFF);
  for (std::uint32_t v = 0; v < 8; ++v) ASSERT_TRUE(far.Add(2 * v, 0x00F00000 + 0x10000 * v, 1));
  ASSERT_EQ(r.UpdateMappingPairs(r.FindAttribute({}, 0x80, nullptr, 0), header.data(), 64, &far, mapped, &count), 0u);
  ASSERT_LT(count, mapped);
  std::uint32_t lcn = 0;
  ASSERT_TRUE(far.Lookup(mapped - 1, &lcn, nullptr));
  EXPECT_EQ(lcn, 0x10000u + 3 * (mapped - 1));
  EXPECT_EQ(decode(2), 0x00F10000u);
}

TEST_F(RecordEdit, SlackIsWipedOnlyWhenItHoldsData) {
  CNtfsRecord r(m_vol);
  ASSERT_EQ(r.Format(64, 0, nullptr), 0u);
  bool changed = true;
  ASSERT_TRUE(r.WipeSlack(nullptr, nullptr, &changed));
  EXPECT_FALSE(changed);
  const_cast<std::uint8_t*>(r.GetBuffer())[900] = 0x5A;
  ASSERT_TRUE(r.WipeSlack(nullptr, nullptr, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(r.GetBuffer()[900], 0);
  auto fill = [](std::uint8_t* area, std::uint32_t length, void*) { std::memset(area, 0xCC, length); };
  ASSERT_TRUE(r.WipeSlack(fill, nullptr, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(r.GetBuffer()[1023], 0xCC);
  EXPECT_EQ(zbits::GetLE32(r.GetBuffer() + 48), 0xFFFFFFFFu);  // the end marker stays
  zbits::PutLE32(const_cast<std::uint8_t*>(r.GetBuffer()) + 28, 2048);
  EXPECT_FALSE(r.WipeSlack(nullptr, nullptr, &changed));
}

TEST_F(RecordEdit, AttributeListKeepsListOrder) {
  ZYNK::CNtfsAttrList list(ZYNK_GetMemoryManager());
  const std::uint16_t a[] = {'a'}, A[] = {'A'};
  ASSERT_EQ(list.AddEntry(0x80, 0x10, 64, 3, nullptr, 0), 0u);
  ASSERT_EQ(list.AddEntry(0x80, 0, 64, 4, a, 1), 0u);
  ASSERT_EQ(list.AddEntry(0x80, 0, 64, 5, A, 1), 0u);
  ASSERT_EQ(list.AddEntry(0x80, 0, 64, 1, nullptr, 0), 0u);
  ASSERT_EQ(list.AddEntry(0x10, 0, 64, 0, nullptr, 0), 0u);
  EXPECT_TRUE(list.IsDirty());
  std::vector<std::uint16_t> instances;
  for (std::uint32_t e = list.NextEntry(list.kNoEntry); e != list.kNoEntry; e = list.NextEntry(e)) {
    instances.push_back(list.Instance(e));
    EXPECT_EQ(list.EntryLength(e) % 8, 0u);
  }
  // $STANDARD_INFORMATION; unnamed $DATA by VCN; then names, exactly.
  EXPECT_EQ(instances, (std::vector<std::uint16_t>{0, 1, 3, 5, 4}));
  const std::uint32_t lower = list.FindEntry(list.kNoEntry, 0x80, a, 1, nullptr, nullptr);
  ASSERT_NE(lower, list.kNoEntry);
  EXPECT_EQ(list.Instance(lower), 4u);
  const std::uint32_t vcn = 0x10;
  EXPECT_EQ(list.Instance(list.FindEntry(list.kNoEntry, 0x80, nullptr, 0, &vcn, nullptr)), 3u);
  EXPECT_TRUE(list.ReplaceRecordReference(64, 70, false));
  EXPECT_EQ(list.Reference(lower), 70u);
  EXPECT_FALSE(list.ReplaceRecordReference(64, 71, true));
  list.RemoveEntry(lower + 1);  // not an entry: nothing happens
  const std::uint32_t length = list.GetLength();
  list.RemoveEntry(lower);
  EXPECT_EQ(list.GetLength(), length - 32);
  // A last entry that claims more than the list holds ends the walk there.
  std::vector<std::uint8_t> bytes(list.GetBuffer(), list.GetBuffer() + list.GetLength());
  const std::uint32_t last = std::uint32_t(bytes.size()) - 32;
  zbits::PutLE16(&bytes[last + 4], 40);
  ASSERT_EQ(list.Load(bytes.data(), std::uint32_t(bytes.size())), 0u);
  std::uint32_t count = 0;
  for (std::uint32_t e = list.NextEntry(list.kNoEntry); e != list.kNoEntry; e = list.NextEntry(e)) ++count;
  EXPECT_EQ(count, 3u);
}

TEST_F(RecordEdit, AttributeListIsStoredOrDissolved) {
  CNtfsRecord base(m_vol), ext(m_vol);
  const std::uint64_t reference = (std::uint64_t(1) << 48) | 64;
  ASSERT_EQ(base.Format(64, 0, nullptr), 0u);
  ASSERT_EQ(ext.Format(65, 0, &reference), 0u);
  auto si = Resident(0x10, "", std::string(48, 's')), data = Resident(0x80, "big", std::string(200, 'd'));
  auto fn = Resident(0x30, "", std::string(74, 'f'), true);
  ASSERT_TRUE(base.InsertAttribute(nullptr, si.data(), std::uint32_t(si.size()), &base));
  // Instances are taken at once: an insertion moves the attributes after it.
  t_NtfsAttr moved = ext.InsertAttribute(nullptr, data.data(), std::uint32_t(data.size()), &base);
  ASSERT_TRUE(moved);
  const std::uint16_t dataInstance = moved.Instance();
  t_NtfsAttr name = ext.InsertAttribute(nullptr, fn.data(), std::uint32_t(fn.size()), &base);
  ASSERT_TRUE(name);
  EXPECT_EQ(zbits::GetLE16(base.GetBuffer() + 18), 1u);  // the name in the extension is a link of the base
  ZYNK::CNtfsAttrList list(ZYNK_GetMemoryManager());
  const std::uint16_t big[] = {'b', 'i', 'g'};
  ASSERT_EQ(list.AddEntry(0x10, 0, reference, 0, nullptr, 0), 0u);
  ASSERT_EQ(list.AddEntry(0x30, 0, 65, name.Instance(), nullptr, 0), 0u);
  ASSERT_EQ(list.AddEntry(0x80, 0, 65, dataInstance, big, 3), 0u);
  // A piece past VCN 0 keeps the list: it goes into the base record.
  ASSERT_EQ(list.AddEntry(0x80, 0x20, 65, 9, big, 3), 0u);
  CNtfsRecord* extensions[] = {&ext};
  ASSERT_EQ(list.Store(&base, reference, extensions, 1), 0u);
  EXPECT_FALSE(list.IsDirty());
  t_NtfsAttr stored = base.FindAttribute({}, 0x20, nullptr, 0);
  ASSERT_TRUE(stored);
  std::uint32_t size = 0;
  const std::uint8_t* value = stored.Value(&size);
  ASSERT_EQ(size, list.GetLength());
  EXPECT_EQ(std::memcmp(value, list.GetBuffer(), size), 0);
  // Without that piece every attribute fits home: the list dissolves.
  const std::uint32_t vcn = 0x20;
  list.RemoveEntry(list.FindEntry(list.kNoEntry, 0x80, big, 3, &vcn, nullptr));
  ASSERT_EQ(list.Store(&base, reference, extensions, 1), 0u);
  EXPECT_TRUE(list.IsEmpty());
  using W = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(Walk(base), (W{{0x10, ""}, {0x30, ""}, {0x80, "big"}}));
  EXPECT_TRUE(Walk(ext).empty());
  EXPECT_EQ(zbits::GetLE16(base.GetBuffer() + 18), 1u);  // still one link
  // A list too large for the base record would need clusters of its own.
  for (std::uint16_t i = 0; i < 40; ++i) ASSERT_EQ(list.AddEntry(0x80, i, 65, i, big, 3), 0u);
  EXPECT_EQ(list.Store(&base, reference, extensions, 1), ZYNK::ZYNK_ERR_NOT_IMPLEMENTED);
  EXPECT_FALSE(base.FindAttribute({}, 0x20, nullptr, 0));
}

class RecordEditOnImage : public NtfsSmallVolume {};

TEST_F(RecordEditOnImage, AttributeListOfAnImageNamesEveryPiece) {
  const auto inodes = Inodes("/alist");
  ASSERT_EQ(inodes.size(), 61u);
  const std::uint32_t number = inodes.begin()->second;
  ZYNK::CNtfsFileRecord* rec = nullptr;
  ASSERT_EQ(m_vol->GetFileRecord(number, &rec), 0u);
  ZYNK::CNtfsAttrList list(ZYNK_GetMemoryManager());
  ASSERT_EQ(list.Init(rec), 0u);
  // Every $FILE_NAME of the file (61 names) has its entry, in list order,
  // and each piece of the base record is found by its header.
  std::uint32_t names = 0, previousType = 0;
  for (std::uint32_t e = list.NextEntry(list.kNoEntry); e != list.kNoEntry; e = list.NextEntry(e)) {
    EXPECT_GE(list.Type(e), previousType);
    previousType = list.Type(e);
    names += list.Type(e) == 0x30;
  }
  EXPECT_EQ(names, 61u);
  std::uint32_t own = 0;
  for (t_NtfsAttr a = rec->NextAttribute({}); a; a = rec->NextAttribute(a)) {
    if (a.Type() == 0x20) continue;
    const std::uint32_t e = list.FindEntryFor(a);
    ASSERT_NE(e, list.kNoEntry) << std::hex << a.Type();
    EXPECT_EQ(ZYNK::NtfsRecordOf(list.Reference(e)), number);
    ++own;
  }
  EXPECT_GE(own, 2u);
  m_vol->ReleaseFileRecord(rec);
}

TEST_F(RecordEditOnImage, EditedRecordReadsBackThroughNtfscat) {
  ZREQUIRE_TOOL("ntfscat");
  const auto inodes = Inodes("/");
  ASSERT_TRUE(inodes.count("a.txt"));
  const std::uint32_t number = inodes.at("a.txt");
  delete m_zynk;
  m_zynk = nullptr;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("ntfs-small", dir);
  ASSERT_FALSE(image.empty());
  const std::string boot = testrig::ReadRange(image, 0, 512);
  const std::uint64_t cluster = std::uint64_t(zbits::GetLE16(&boot[0x0B])) * std::uint8_t(boot[0x0D]);
  const std::uint64_t at = zbits::GetLE64(&boot[0x30]) * cluster + std::uint64_t(number) * 1024;
  std::string raw = testrig::ReadRange(image, at, 1024);
  ASSERT_TRUE(ZYNK::RemoveFixups(raw.data(), 1024, zbits::GetLE16(&raw[4]), zbits::GetLE16(&raw[6])));

  std::vector<std::uint8_t> disk(1 << 16, 0);
  CMemoryDevice dev(disk.data(), disk.size());
  auto* vol = new (ZYNK_GetMemoryManager()) ZYNK::CNtfsFS(ZYNK_GetMemoryManager(), ZYNK_GetStringsService(),
                                                         ZYNK_GetTimeService());
  ASSERT_EQ(vol->MountGeometry(&dev, 1024, 4096, 4096), 0u);
  {
    CNtfsRecord r(vol);
    ASSERT_EQ(r.Assign(number, raw.data()), 0u);
    auto extra = Resident(0x80, "extra", "edited stream");
    ASSERT_TRUE(r.InsertAttribute(nullptr, extra.data(), std::uint32_t(extra.size()), &r));
    auto value = Resident(0x80, "", "replaced\n");
    ASSERT_TRUE(r.ReplaceAttribute(r.FindAttribute({}, 0x80, nullptr, 0), value.data(), std::uint32_t(value.size())));
    std::string out(reinterpret_cast<const char*>(r.GetBuffer()), 1024);
    ASSERT_TRUE(ZYNK::ApplyFixups(out.data(), 1024, zbits::GetLE16(&out[4]), zbits::GetLE16(&out[6])));
    testrig::WriteRange(image, at, out);
  }
  delete vol;
  auto named = testrig::RunTool({"ntfscat", "-f", "-a", "0x80", "-n", "extra", image, "/a.txt"});
  EXPECT_EQ(named.out, "edited stream") << named.err;
  auto plain = testrig::RunTool({"ntfscat", "-f", image, "/a.txt"});
  EXPECT_EQ(plain.out, "replaced\n") << plain.err;
}

}  // namespace
