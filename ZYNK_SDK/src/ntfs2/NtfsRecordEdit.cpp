// Editing one MFT record in its buffer: format, insert, remove and replace
// attributes, instance numbers, resident room and slack. Every change is
// checked against the record's bounds before a byte moves.
#include <cstring>

#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/Upcase.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsRecord.h"

namespace ZYNK {

namespace {
// Header fields by offset.
constexpr std::uint32_t kSequence = 16, kLinks = 18, kFirst = 20, kFlags = 22, kInUse = 24, kAllocated = 28,
                        kBase = 32, kNextInstance = 40;

// An attribute image must describe itself: its length field, a multiple of
// 8, room for its header and its name inside it.
bool ImageValid(const std::uint8_t* image, std::uint32_t length) {
  if (image == nullptr || length < 24 || length % 8 != 0 || zbits::GetLE32(image + 4) != length) return false;
  if (zbits::GetLE32(image) == NTFS_AT_END) return false;
  if (image[8] != 0 && length < 64) return false;
  const std::uint32_t nameOffset = zbits::GetLE16(image + 10);
  return image[9] == 0 || std::uint64_t(nameOffset) + 2ULL * image[9] <= length;
}
}  // namespace

std::int32_t CompareAttributes(std::uint32_t typeA, const std::uint8_t* nameA, std::uint32_t lengthA,
                               std::uint32_t typeB, const std::uint8_t* nameB, std::uint32_t lengthB) {
  if (typeA != typeB) return typeA < typeB ? -1 : 1;
  const std::uint32_t n = lengthA < lengthB ? lengthA : lengthB;
  for (int exact = 0; exact < 2; ++exact) {
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint16_t a = zbits::GetLE16(nameA + 2 * i), b = zbits::GetLE16(nameB + 2 * i);
      if (!exact) a = UpcaseChar(a), b = UpcaseChar(b);
      if (a != b) return a < b ? -1 : 1;
    }
    if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
  }
  return 0;
}

bool CNtfsRecord::EditableLayout(std::uint32_t* inUse, std::uint32_t* end) const {
  if (m_pBuffer == nullptr) return false;
  const NtfsFileRecordHeader h = Header();
  t_NtfsAttr last{};
  for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) last = a;
  const std::uint32_t at = last ? std::uint32_t(last.p - m_pBuffer) + last.length : std::uint32_t(h.firstAttribute);
  // The walk checks the header; a chain that stops before the end marker
  // is damage, and so is a marker without its 8 bytes in use.
  if (!last && (std::memcmp(h.signature, "FILE", 4) != 0 || h.bytesAllocated != m_pVolume->GetRecordSize() ||
                h.bytesInUse > h.bytesAllocated || h.firstAttribute < 42 || h.firstAttribute >= h.bytesInUse)) {
    return false;
  }
  if (std::uint64_t(at) + 8 > h.bytesInUse || zbits::GetLE32(m_pBuffer + at) != NTFS_AT_END) return false;
  *inUse = h.bytesInUse;
  *end = at;
  return true;
}

bool CNtfsRecord::IsOwnAttribute(const t_NtfsAttr& attribute) const {
  for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) {
    if (a.p == attribute.p) return true;
  }
  return false;
}

std::uint32_t CNtfsRecord::OrderedPosition(const std::uint8_t* image, std::uint32_t length, std::uint32_t end) const {
  const std::uint32_t type = zbits::GetLE32(image);
  const std::uint32_t nameLength = image[9];
  const std::uint8_t* name = image + zbits::GetLE16(image + 10);
  for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) {
    // After equal ones: the first attribute that orders after the image.
    if (CompareAttributes(a.Type(), a.Name(), a.NameLength(), type, name, nameLength) > 0) {
      return std::uint32_t(a.p - m_pBuffer);
    }
  }
  (void)length;
  return end;
}

std::uint32_t CNtfsRecord::Format(std::uint32_t number, std::uint16_t flags, const std::uint64_t* baseReference) {
  const std::uint32_t size = m_pVolume->GetRecordSize();
  if (m_pBuffer == nullptr) {
    m_pBuffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size));
    if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  // The sequence number tells references to an old use of the number from
  // those to the new one.
  std::uint16_t sequence = 1;
  if (number >= 1 && number <= 15) {
    sequence = std::uint16_t(number);
  } else if (number != 0 && m_pVolume->TransferRecord(number, m_pBuffer, false) == 0 &&
             std::memcmp(m_pBuffer, "FILE", 4) == 0) {
    sequence = std::uint16_t(zbits::GetLE16(m_pBuffer + kSequence) + 1);
    if (sequence == 0) sequence = 1;
  }
  std::memset(m_pBuffer, 0, size);
  std::memcpy(m_pBuffer, "FILE", 4);
  const std::uint32_t count = size / 512 + 1;
  const std::uint32_t first = (2 * count + 49) & ~7u;
  zbits::PutLE16(m_pBuffer + 4, 42);
  zbits::PutLE16(m_pBuffer + 6, std::uint16_t(count));
  zbits::PutLE16(m_pBuffer + kSequence, sequence);
  zbits::PutLE16(m_pBuffer + kFirst, std::uint16_t(first));
  zbits::PutLE16(m_pBuffer + kFlags, std::uint16_t(flags | 1));
  zbits::PutLE32(m_pBuffer + kInUse, first + 8);
  zbits::PutLE32(m_pBuffer + kAllocated, size);
  if (baseReference != nullptr) zbits::PutLE64(m_pBuffer + kBase, *baseReference);
  zbits::PutLE32(m_pBuffer + first, NTFS_AT_END);
  m_nNumber = number;
  m_bDirty = 1;
  return 0;
}

void CNtfsRecord::Clear() {
  std::uint32_t inUse = 0, end = 0;
  if (!EditableLayout(&inUse, &end)) return;
  const std::uint32_t first = zbits::GetLE16(m_pBuffer + kFirst);
  zbits::PutLE16(m_pBuffer + kLinks, 0);
  zbits::PutLE32(m_pBuffer + kInUse, first + 8);
  zbits::PutLE16(m_pBuffer + kNextInstance, 0);
  zbits::PutLE32(m_pBuffer + first, NTFS_AT_END);
  m_bDirty = 1;
}

t_NtfsAttr CNtfsRecord::LargestAttribute() const {
  t_NtfsAttr best{};
  for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) {
    if (a.Type() != NTFS_AT_STANDARD_INFORMATION && (!best || a.length > best.length)) best = a;
  }
  return best;
}

std::uint16_t CNtfsRecord::NewAttributeId() {
  const std::uint16_t next = zbits::GetLE16(m_pBuffer + kNextInstance);
  if (next < 0xFF00) {
    zbits::PutLE16(m_pBuffer + kNextInstance, std::uint16_t(next + 1));
    return next;
  }
  // The counter ran high: the lowest number no attribute uses, and the
  // counter restarts above the highest in use.
  std::uint32_t lowest = 0, highest = 0;
  bool any = false;
  for (bool again = true; again && lowest <= 0xFFFF;) {
    again = false;
    for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) {
      if (a.Instance() == lowest) {
        ++lowest;
        again = true;
        break;
      }
    }
  }
  for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) {
    if (!any || a.Instance() > highest) highest = a.Instance();
    any = true;
  }
  zbits::PutLE16(m_pBuffer + kNextInstance, std::uint16_t(any ? highest + 1 : 0));
  return std::uint16_t(lowest);
}

t_NtfsAttr CNtfsRecord::InsertAttribute(const t_NtfsAttr* position, const std::uint8_t* image, std::uint32_t length,
                                        CNtfsRecord* base) {
  std::uint32_t inUse = 0, end = 0;
  if (!ImageValid(image, length) || !EditableLayout(&inUse, &end)) return {};
  const std::uint32_t allocated = m_pVolume->GetRecordSize();
  if (std::uint64_t(inUse) + length > allocated) return {};
  std::uint32_t at = end;
  if (position != nullptr && *position) {
    // A position must be one of this record's attributes (or its end).
    if (position->p != m_pBuffer + end && !IsOwnAttribute(*position)) return {};
    at = std::uint32_t(position->p - m_pBuffer);
  } else {
    at = OrderedPosition(image, length, end);
  }
  const std::uint16_t instance = NewAttributeId();
  std::memmove(m_pBuffer + at + length, m_pBuffer + at, inUse - at);
  std::memcpy(m_pBuffer + at, image, length);
  zbits::PutLE16(m_pBuffer + at + 14, instance);
  zbits::PutLE32(m_pBuffer + kInUse, inUse + length);
  if (image[8] == 0 && (image[22] & 1) && base != nullptr && base->m_pBuffer != nullptr) {
    zbits::PutLE16(base->m_pBuffer + kLinks, std::uint16_t(zbits::GetLE16(base->m_pBuffer + kLinks) + 1));
    base->m_bDirty = 1;
  }
  m_bDirty = 1;
  return t_NtfsAttr{m_pBuffer + at, length};
}

bool CNtfsRecord::RemoveAttribute(const t_NtfsAttr& attribute, CNtfsRecord* base) {
  std::uint32_t inUse = 0, end = 0;
  if (!attribute || !EditableLayout(&inUse, &end) || !IsOwnAttribute(attribute)) return false;
  const std::uint32_t at = std::uint32_t(attribute.p - m_pBuffer);
  const std::uint32_t length = zbits::GetLE32(attribute.p + 4);
  if (length != attribute.length || std::uint64_t(at) + length > inUse) return false;
  const bool indexed = attribute.p[8] == 0 && (attribute.p[22] & 1);
  std::memmove(m_pBuffer + at, m_pBuffer + at + length, inUse - at - length);
  zbits::PutLE32(m_pBuffer + kInUse, inUse - length);
  if (indexed && base != nullptr && base->m_pBuffer != nullptr) {
    const std::uint16_t links = zbits::GetLE16(base->m_pBuffer + kLinks);
    if (links > 0) zbits::PutLE16(base->m_pBuffer + kLinks, std::uint16_t(links - 1));
    base->m_bDirty = 1;
  }
  m_bDirty = 1;
  return true;
}

bool CNtfsRecord::ReplaceAttribute(const t_NtfsAttr& attribute, const std::uint8_t* image, std::uint32_t length) {
  std::uint32_t inUse = 0, end = 0;
  if (!attribute || !ImageValid(image, length) || !EditableLayout(&inUse, &end) || !IsOwnAttribute(attribute)) {
    return false;
  }
  const std::uint32_t at = std::uint32_t(attribute.p - m_pBuffer);
  const std::uint32_t old = zbits::GetLE32(attribute.p + 4);
  if (old != attribute.length || std::uint64_t(at) + old > inUse) return false;
  const std::uint32_t following = inUse - (at + old);
  if (std::uint64_t(inUse) - old + length > m_pVolume->GetRecordSize()) return false;
  const std::uint16_t instance = attribute.Instance();
  std::memmove(m_pBuffer + at + length, m_pBuffer + at + old, following);
  std::memcpy(m_pBuffer + at, image, length);
  zbits::PutLE16(m_pBuffer + at + 14, instance);
  zbits::PutLE32(m_pBuffer + kInUse, inUse - old + length);
  m_bDirty = 1;
  return true;
}

t_NtfsAttr CNtfsRecord::InsertNonResident(const std::uint8_t* header, std::uint32_t headerLength,
                                          const CRunArray* runs, std::uint32_t firstVcn, std::uint32_t endVcn) {
  std::uint32_t inUse = 0, end = 0;
  if (header == nullptr || headerLength < 64 || header[8] == 0 || !EditableLayout(&inUse, &end)) return {};
  if (endVcn != 0 && (runs == nullptr || endVcn <= firstVcn)) return {};
  const std::uint32_t allocated = m_pVolume->GetRecordSize();
  const std::uint32_t free = allocated - inUse;
  const std::uint16_t flags = zbits::GetLE16(header + 12);
  const bool sized = (flags & (NTFS_ATTR_COMPRESSED | NTFS_ATTR_SPARSE)) && firstVcn == 0;
  const std::uint32_t nameBytes = NtfsAlign8(2u * header[9]);
  const std::uint32_t nameOffset = zbits::GetLE16(header + 10);
  const std::uint32_t headerSize = (sized ? 72 : 64) + nameBytes;
  // A first piece keeps the template's layout; later pieces are built with
  // the name right after the 64-byte header.
  const std::uint32_t pairsOffset = firstVcn == 0 ? zbits::GetLE16(header + 32) : headerSize;
  if (pairsOffset % 8 != 0 || pairsOffset < (sized ? 72u : 64u) ||
      (firstVcn == 0 && (pairsOffset > headerLength || (header[9] && nameOffset + 2u * header[9] > pairsOffset)))) {
    return {};
  }
  if (header[9] && std::uint64_t(nameOffset) + 2ULL * header[9] > headerLength) return {};
  const std::uint32_t need = (headerSize > pairsOffset ? headerSize : pairsOffset) + 8;
  if (free <= need) return {};
  const std::uint32_t at = OrderedPosition(header, headerLength, end);
  const std::uint16_t savedInstance = zbits::GetLE16(m_pBuffer + kNextInstance);
  const std::uint16_t instance = NewAttributeId();
  // The piece may use all free space while it is built.
  const std::uint32_t tail = inUse - at;
  std::memmove(m_pBuffer + allocated - tail, m_pBuffer + at, tail);
  std::uint8_t* piece = m_pBuffer + at;
  std::memset(piece, 0, free);
  if (firstVcn == 0) {
    std::memcpy(piece, header, pairsOffset);
  } else {
    std::memcpy(piece, header, 16);
    piece[9] = header[9];
    zbits::PutLE16(piece + 10, 64);
    std::memcpy(piece + 64, header + nameOffset, 2u * header[9]);
  }
  piece[8] = 1;
  zbits::PutLE16(piece + 32, std::uint16_t(pairsOffset));
  std::uint32_t encoded = 0, used = 1;
  std::uint32_t rc = 0;
  if (endVcn != 0) {
    rc = EncodeMappingPairs(runs, firstVcn, endVcn - 1, piece + pairsOffset, (free - pairsOffset) & ~7u, &encoded,
                            &used);
  }
  if (rc != 0 || used == 0 || NtfsAlign8(used) > free - pairsOffset) {
    std::memmove(m_pBuffer + at, m_pBuffer + allocated - tail, tail);
    std::memset(m_pBuffer + inUse, 0, free);
    zbits::PutLE16(m_pBuffer + kNextInstance, savedInstance);
    return {};
  }
  const std::uint32_t length = pairsOffset + NtfsAlign8(used);
  zbits::PutLE32(piece + 4, length);
  zbits::PutLE16(piece + 14, instance);
  zbits::PutLE64(piece + 16, firstVcn);
  zbits::PutLE64(piece + 24, std::uint64_t(firstVcn) + encoded - 1);
  std::memmove(m_pBuffer + at + length, m_pBuffer + allocated - tail, tail);
  zbits::PutLE32(m_pBuffer + kInUse, inUse + length);
  if (inUse + length < allocated) std::memset(m_pBuffer + inUse + length, 0, allocated - inUse - length);
  m_bDirty = 1;
  return t_NtfsAttr{piece, length};
}

std::uint32_t CNtfsRecord::UpdateMappingPairs(const t_NtfsAttr& piece, const std::uint8_t* header,
                                              std::uint32_t headerLength, CRunArray* runs, std::uint32_t clusters,
                                              std::uint32_t* count) {
  std::uint32_t inUse = 0, end = 0;
  if (count == nullptr || header == nullptr || headerLength < 64 || !piece || !piece.NonResident() ||
      !EditableLayout(&inUse, &end) || !IsOwnAttribute(piece)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *count = 0;
  const std::uint32_t size = m_pVolume->GetRecordSize();
  const std::uint32_t at = std::uint32_t(piece.p - m_pBuffer);
  const NtfsNonResidentHeader ph = piece.NonResidentHeader();
  if (ph.lowestVcn > 0xFFFFFFFFULL || (ph.highestVcn != ~0ULL && ph.highestVcn > 0xFFFFFFFFULL)) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  const std::uint32_t b = std::uint32_t(ph.lowestVcn);
  const std::int64_t h = ph.highestVcn == ~0ULL ? -1 : std::int64_t(ph.highestVcn);
  if (std::uint64_t(b) + clusters > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // Every failure below puts the record back as it was.
  auto* saved = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size));
  if (saved == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memcpy(saved, m_pBuffer, size);
  const std::uint8_t savedDirty = m_bDirty;
  CRunArray temp(m_pMemoryManager, 0xFFFFFFFF);
  auto fail = [&](std::uint32_t rc) {
    std::memcpy(m_pBuffer, saved, size);
    m_bDirty = savedDirty;
    m_pMemoryManager->Free(saved);
    return rc;
  };
  std::uint8_t* p = m_pBuffer + at;
  bool inRange = false;
  std::uint32_t start = 0, lcn = 0, length = 0;
  if (runs != nullptr && clusters != 0) inRange = runs->LookupNext(b, b + clusters - 1, &start, &lcn, &length);
  const bool endsInside = std::int64_t(b) + clusters < h + 1;
  if (b == 0) {
    const std::uint16_t sized = NTFS_ATTR_COMPRESSED | NTFS_ATTR_SPARSE;
    const bool pieceSized = (piece.Flags() & sized) != 0, headerSized = (zbits::GetLE16(header + 12) & sized) != 0;
    if (pieceSized != headerSized || (headerSized && (headerLength < 72 || piece.length < 72))) {
      return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
    }
    const std::uint32_t last = headerSized ? 72 : 64;
    if (std::memcmp(p + 40, header + 40, last - 40) != 0) {
      std::memcpy(p + 40, header + 40, last - 40);
      m_bDirty = 1;
    }
  }
  if (!inRange && !endsInside) {
    *count = clusters;
    m_pMemoryManager->Free(saved);
    return 0;
  }
  const std::uint32_t pairsOffset = zbits::GetLE16(p + 32);
  const std::uint32_t room = size - inUse + piece.length;
  if (pairsOffset >= piece.length || room < pairsOffset + 8) return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
  std::uint32_t encoded = 0, used = 1;
  std::uint8_t* pairs = nullptr;
  const std::uint32_t tail = inUse - (at + piece.length);
  // The piece may grow into all free space: what follows it moves to the
  // end of the record while the pairs are written.
  std::uint8_t* following = m_pBuffer + size - tail;
  std::memmove(following, m_pBuffer + at + piece.length, tail);
  pairs = p + pairsOffset;
  const std::uint32_t capacity = (room - pairsOffset) & ~7u;
  if (std::uint64_t(b) + clusters == 0) {
    pairs[0] = 0;
  } else {
    std::uint32_t oldSize = 0;
    const std::uint8_t* old = t_NtfsAttr{saved + at, piece.length}.MappingPairs(&oldSize);
    if (h >= std::int64_t(b) &&
        (old == nullptr || DecodeMappingPairs(&temp, b, b, std::uint32_t(h), old, oldSize) != 0)) {
      return fail(ZYNK_FAIL(ZYNK_ERR_INCONSISTENT));
    }
    for (std::uint32_t i = 0; inRange && runs->GetRun(i, &start, &lcn, &length); ++i) {
      const std::uint64_t s0 = start > b ? start : b;
      const std::uint64_t e0 = std::uint64_t(start) + length < std::uint64_t(b) + clusters ? std::uint64_t(start) + length
                                                                                           : std::uint64_t(b) + clusters;
      if (s0 >= e0) continue;
      const std::uint32_t l = lcn == kSparseLcn ? kSparseLcn : lcn + std::uint32_t(s0 - start);
      if (!temp.Add(std::uint32_t(s0), l, std::uint32_t(e0 - s0))) return fail(ZYNK_FAIL(ZYNK_ERR_NO_MEMORY));
    }
    if (endsInside) temp.Truncate(b + clusters);
    if (EncodeMappingPairs(&temp, b, b + clusters - 1, pairs, capacity, &encoded, &used) != 0 || used == 0) {
      return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
    }
    // What no longer fits goes back to the caller for the next piece.
    if (!endsInside && std::int64_t(b) + encoded <= h) {
      if (runs == nullptr) return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
      for (std::int64_t v = std::int64_t(b) + encoded; v <= h;) {
        std::uint32_t remaining = 0;
        if (!temp.Lookup(std::uint32_t(v), &lcn, &remaining) || remaining == 0) {
          return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
        }
        const std::uint64_t n = std::uint64_t(remaining) < std::uint64_t(h + 1 - v) ? remaining : std::uint64_t(h + 1 - v);
        if (!runs->Add(std::uint32_t(v), lcn, std::uint32_t(n))) return fail(ZYNK_FAIL(ZYNK_ERR_NO_MEMORY));
        v += std::int64_t(n);
      }
    }
  }
  const std::uint32_t newLength = pairsOffset + NtfsAlign8(used);
  if (newLength > room) return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
  std::memset(p + pairsOffset + used, 0, newLength - pairsOffset - used);
  zbits::PutLE64(p + 24, std::uint64_t(b) + encoded - 1);
  zbits::PutLE32(p + 4, newLength);
  std::memmove(m_pBuffer + at + newLength, following, tail);
  zbits::PutLE32(m_pBuffer + kInUse, inUse - piece.length + newLength);
  m_bDirty = 1;
  *count = encoded;
  m_pMemoryManager->Free(saved);
  return 0;
}

std::uint32_t CNtfsRecord::MaxResidentSize(std::uint32_t type, const std::uint16_t* name,
                                           std::uint32_t nameLength) const {
  std::uint32_t inUse = 0, end = 0;
  if (!EditableLayout(&inUse, &end)) return 0;
  const std::uint32_t allocated = m_pVolume->GetRecordSize();
  std::int64_t room = std::int64_t(allocated) - inUse - 24;
  t_NtfsAttr existing = FindAttribute({}, type, name, nameLength);
  if (existing) {
    room += existing.length - NtfsAlign8(2u * existing.NameLength());
  } else if (allocated - inUse < 24) {
    return 0;
  }
  return room > 7 && room < allocated ? std::uint32_t(room - 8) : 0;
}

bool CNtfsRecord::WipeSlack(void (*fill)(std::uint8_t*, std::uint32_t, void*), void* user, bool* changed) {
  if (changed != nullptr) *changed = false;
  if (m_pBuffer == nullptr) return false;
  const std::uint32_t size = m_pVolume->GetRecordSize();
  const std::uint32_t inUse = zbits::GetLE32(m_pBuffer + kInUse), allocated = zbits::GetLE32(m_pBuffer + kAllocated);
  if (allocated > size || inUse > allocated) return false;
  std::uint8_t* slack = m_pBuffer + inUse;
  const std::uint32_t length = allocated - inUse;
  bool differs = false;
  if (fill == nullptr) {
    for (std::uint32_t i = 0; i < length && !differs; ++i) differs = slack[i] != 0;
    if (differs) std::memset(slack, 0, length);
  } else {
    auto* copy = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(length ? length : 1));
    if (copy == nullptr) return true;
    std::memcpy(copy, slack, length);
    fill(slack, length, user);
    differs = std::memcmp(copy, slack, length) != 0;
    m_pMemoryManager->Free(copy);
  }
  if (differs) {
    m_bDirty = 1;
    if (changed != nullptr) *changed = true;
  }
  return true;
}

std::uint32_t CNtfsRecord::Flush() {
  if (!m_bDirty || m_pBuffer == nullptr) return 0;
  m_bDirty = 0;
  return m_pVolume->TransferRecord(m_nNumber, m_pBuffer, true);
}

}  // namespace ZYNK
