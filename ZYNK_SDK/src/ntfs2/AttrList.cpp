#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttrList.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kEntryHeader = 26;
// A list past this size is treated as damaged: it would describe far more
// pieces than one file can have.
constexpr std::uint32_t kMaxList = 0x40000;

// Exact UTF-16 order, a prefix first; unnamed before every name.
std::int32_t CompareExact(const std::uint8_t* a, std::uint32_t la, const std::uint16_t* b, std::uint32_t lb) {
  const std::uint32_t n = la < lb ? la : lb;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint16_t x = zbits::GetLE16(a + 2 * i);
    if (x != b[i]) return x < b[i] ? -1 : 1;
  }
  return la == lb ? 0 : la < lb ? -1 : 1;
}
}  // namespace

CNtfsAttrList::~CNtfsAttrList() {
  if (m_pList) m_pMemoryManager->Free(m_pList);
}

std::uint32_t CNtfsAttrList::Load(const std::uint8_t* value, std::uint32_t length) {
  if (value == nullptr && length != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (length > kMaxList) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  auto* copy = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(length ? length : 1));
  if (copy == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (length) std::memcpy(copy, value, length);
  if (m_pList) m_pMemoryManager->Free(m_pList);
  m_pList = copy;
  m_nLength = length;
  m_bDirty = false;
  return 0;
}

std::uint32_t CNtfsAttrList::Init(CNtfsFileRecord* base) {
  if (base == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_NtfsAttr list = base->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
  if (!list) return ZYNK_ERR_NOT_FOUND;
  if (!list.NonResident()) {
    std::uint32_t size = 0;
    const std::uint8_t* value = list.Value(&size);
    return value == nullptr ? ZYNK_FAIL(ZYNK_ERR_INCONSISTENT) : Load(value, size);
  }
  CNtfsAttribute attr(base->GetVolume());
  ZYNK_RETURN_IF_ERROR(attr.Open(base, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0));
  if (attr.GetDataSize() > kMaxList) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const std::uint32_t size = std::uint32_t(attr.GetDataSize());
  auto* bytes = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size ? size : 1));
  if (bytes == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t done = 0;
  std::uint32_t rc = attr.Read(0, bytes, size, &done);
  if (rc == 0 && done != size) rc = ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  if (rc == 0) rc = Load(bytes, size);
  m_pMemoryManager->Free(bytes);
  return rc;
}

std::uint32_t CNtfsAttrList::NextEntry(std::uint32_t previous) const {
  std::uint32_t at = 0;
  if (previous != kNoEntry) at = previous + EntryLength(previous);
  if (m_pList == nullptr || std::uint64_t(at) + kEntryHeader > m_nLength) return kNoEntry;
  const std::uint32_t length = EntryLength(at);
  if (length < kEntryHeader || length > m_nLength - at) return kNoEntry;
  if (std::uint32_t(m_pList[at + 7]) + 2u * m_pList[at + 6] > length) return kNoEntry;
  return at;
}

std::uint32_t CNtfsAttrList::FindEntry(std::uint32_t start, std::uint32_t type, const std::uint16_t* name,
                                       std::uint32_t nameLength, const std::uint32_t* lowestVcn,
                                       const std::uint16_t* instance) const {
  for (std::uint32_t e = NextEntry(start); e != kNoEntry; e = NextEntry(e)) {
    if (Type(e) < type) continue;
    if (Type(e) > type) return kNoEntry;
    if (NameLength(e) != nameLength || CompareExact(Name(e), NameLength(e), name, nameLength) != 0) continue;
    if (lowestVcn != nullptr && LowestVcn(e) != *lowestVcn) continue;
    if (instance != nullptr && Instance(e) != *instance) continue;
    return e;
  }
  return kNoEntry;
}

std::uint32_t CNtfsAttrList::FindEntryFor(const t_NtfsAttr& attribute) const {
  if (!attribute) return kNoEntry;
  std::uint16_t name[255];
  for (std::uint32_t i = 0; i < attribute.NameLength(); ++i) name[i] = zbits::GetLE16(attribute.Name() + 2 * i);
  const std::uint64_t vcn = attribute.NonResident() ? std::uint64_t(attribute.NonResidentHeader().lowestVcn) : 0;
  if (vcn > 0xFFFFFFFFULL) return kNoEntry;
  const std::uint32_t low = std::uint32_t(vcn);
  const std::uint16_t instance = attribute.Instance();
  return FindEntry(kNoEntry, attribute.Type(), name, attribute.NameLength(), &low, &instance);
}

std::uint32_t CNtfsAttrList::FindInsertPosition(std::uint32_t type, const std::uint16_t* name,
                                                std::uint32_t nameLength, const std::uint32_t* lowestVcn,
                                                std::uint32_t* offset) const {
  std::uint32_t end = 0;
  for (std::uint32_t e = NextEntry(kNoEntry); e != kNoEntry; e = NextEntry(e)) {
    end = e + EntryLength(e);
    if (Type(e) < type) continue;
    if (Type(e) == type) {
      const std::int32_t c = CompareExact(Name(e), NameLength(e), name, nameLength);
      if (c < 0) continue;
      if (c == 0 && lowestVcn != nullptr && LowestVcn(e) < *lowestVcn) continue;
      if (c == 0 && lowestVcn == nullptr) continue;
    }
    if (offset != nullptr) *offset = e;
    return e;
  }
  if (offset != nullptr) *offset = end;
  return kNoEntry;
}

std::uint32_t CNtfsAttrList::AddEntry(std::uint32_t type, std::uint32_t lowestVcn, std::uint64_t reference,
                                      std::uint16_t instance, const std::uint16_t* name, std::uint32_t nameLength) {
  if (nameLength > 255 || (name == nullptr && nameLength != 0)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t length = (kEntryHeader + 2 * nameLength + 7) & ~7u;
  if (std::uint64_t(m_nLength) + length > kMaxList) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  std::uint32_t at = 0;
  (void)FindInsertPosition(type, name, nameLength, &lowestVcn, &at);
  auto* grown = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nLength + length));
  if (grown == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (at) std::memcpy(grown, m_pList, at);
  if (m_nLength > at) std::memcpy(grown + at + length, m_pList + at, m_nLength - at);
  std::uint8_t* e = grown + at;
  std::memset(e, 0, length);
  zbits::PutLE32(e, type);
  zbits::PutLE16(e + 4, std::uint16_t(length));
  e[6] = std::uint8_t(nameLength);
  e[7] = kEntryHeader;
  zbits::PutLE64(e + 8, lowestVcn);
  zbits::PutLE64(e + 16, reference);
  zbits::PutLE16(e + 24, instance);
  for (std::uint32_t i = 0; i < nameLength; ++i) zbits::PutLE16(e + kEntryHeader + 2 * i, name[i]);
  if (m_pList) m_pMemoryManager->Free(m_pList);
  m_pList = grown;
  m_nLength += length;
  m_bDirty = true;
  return 0;
}

void CNtfsAttrList::RemoveEntry(std::uint32_t entry) {
  // Only an entry of the walk: never a range from a forged offset.
  std::uint32_t e = NextEntry(kNoEntry);
  while (e != kNoEntry && e != entry) e = NextEntry(e);
  if (e == kNoEntry) return;
  const std::uint32_t length = EntryLength(e);
  std::memmove(m_pList + e, m_pList + e + length, m_nLength - e - length);
  m_nLength -= length;
  m_bDirty = true;
}

bool CNtfsAttrList::ReplaceRecordReference(std::uint32_t record, std::uint32_t newRecord, bool testOnly) {
  bool matched = false;
  for (std::uint32_t e = NextEntry(kNoEntry); e != kNoEntry; e = NextEntry(e)) {
    if (std::uint32_t(Reference(e)) != record) continue;
    matched = true;
    if (testOnly || record == newRecord) continue;
    zbits::PutLE32(m_pList + e + 16, newRecord);
    m_bDirty = true;
  }
  return matched;
}

std::uint32_t CNtfsAttrList::Dissolve(CNtfsRecord* base, std::uint64_t reference, CNtfsRecord* const* extensions,
                                      std::uint32_t extensionCount, bool* dissolved) {
  *dissolved = false;
  const std::uint32_t baseNumber = std::uint32_t(NtfsRecordOf(reference));
  const NtfsFileRecordHeader h = base->Header();
  t_NtfsAttr own = base->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
  std::uint64_t room = std::uint64_t(h.bytesAllocated) - h.bytesInUse + (own ? own.length : 0);
  auto holder = [&](std::uint32_t e, t_NtfsAttr* found) -> CNtfsRecord* {
    const std::uint32_t number = std::uint32_t(NtfsRecordOf(Reference(e)));
    for (std::uint32_t i = 0; i < extensionCount; ++i) {
      CNtfsRecord* x = extensions[i];
      if (x == nullptr || x->GetNumber() != number) continue;
      std::uint16_t name[255];
      for (std::uint32_t k = 0; k < NameLength(e); ++k) name[k] = zbits::GetLE16(Name(e) + 2 * k);
      const std::uint16_t instance = Instance(e);
      *found = x->FindAttribute({}, Type(e), name, NameLength(e), &instance);
      return *found ? x : nullptr;
    }
    return nullptr;
  };
  // Every piece elsewhere must be a whole attribute that fits home.
  for (std::uint32_t e = NextEntry(kNoEntry); e != kNoEntry; e = NextEntry(e)) {
    if (std::uint32_t(NtfsRecordOf(Reference(e))) == baseNumber) continue;
    t_NtfsAttr a{};
    if (LowestVcn(e) != 0 || holder(e, &a) == nullptr || a.length > room) return 0;
    room -= a.length;
  }
  if (own && !base->RemoveAttribute(own, base)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  for (std::uint32_t e = NextEntry(kNoEntry); e != kNoEntry;) {
    if (std::uint32_t(NtfsRecordOf(Reference(e))) == baseNumber) {
      e = NextEntry(e);
      continue;
    }
    t_NtfsAttr a{};
    CNtfsRecord* x = holder(e, &a);
    if (x == nullptr || !base->InsertAttribute(nullptr, a.p, a.length, base)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    (void)x->RemoveAttribute(a, base);
    RemoveEntry(e);
    e = NextEntry(kNoEntry);  // the walk restarts after each move
  }
  if (m_pList) m_pMemoryManager->Free(m_pList);
  m_pList = nullptr;
  m_nLength = 0;
  m_bDirty = false;
  *dissolved = true;
  return 0;
}

std::uint32_t CNtfsAttrList::Store(CNtfsRecord* base, std::uint64_t reference, CNtfsRecord* const* extensions,
                                   std::uint32_t extensionCount) {
  if (base == nullptr || base->GetBuffer() == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  bool dissolved = false;
  ZYNK_RETURN_IF_ERROR(Dissolve(base, reference, extensions, extensionCount, &dissolved));
  if (dissolved) return 0;
  const NtfsFileRecordHeader h = base->Header();
  t_NtfsAttr own = base->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
  const std::uint64_t room = std::uint64_t(h.bytesAllocated) - h.bytesInUse + (own ? own.length : 0);
  const std::uint32_t length = 24 + ((m_nLength + 7) & ~7u);
  // A list too large for the base record goes into clusters of its own,
  // which takes cluster allocation.
  if (room < length) return kListNeedsClusters;
  auto* image = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(length));
  if (image == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memset(image, 0, length);
  zbits::PutLE32(image, NTFS_AT_ATTRIBUTE_LIST);
  zbits::PutLE32(image + 4, length);
  zbits::PutLE32(image + 16, m_nLength);
  zbits::PutLE16(image + 20, 24);
  if (m_nLength) std::memcpy(image + 24, m_pList, m_nLength);
  const bool ok = own ? base->ReplaceAttribute(own, image, length) : bool(base->InsertAttribute(nullptr, image, length, base));
  m_pMemoryManager->Free(image);
  if (!ok) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_bDirty = false;
  return 0;
}

}  // namespace ZYNK
