// Changing a file whose attributes may span several records: the base
// record, its extension records and the attribute list naming every piece
// are changed in memory, then written so that a write cut short leaves the
// old set or the new one readable.
#include <cstring>

#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttrList.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t Round8(std::uint32_t v) { return (v + 7) & ~7u; }
// System files keep their attributes where the format put them.
constexpr std::uint32_t kFirstMovable = 16;
// A non-resident list header: 64 bytes and room for a few mapping pairs.
constexpr std::uint32_t kListHeaderRoom = 64 + 24;
// What $MFT's record keeps free when its data goes on in other records:
// room for the list naming the pieces.
constexpr std::uint32_t kMftListRoom = 256;

std::uint64_t ReferenceOf(const CNtfsRecord* r) {
  return std::uint64_t(r->GetNumber()) | (std::uint64_t(r->Header().sequenceNumber) << 48);
}

std::uint32_t LowestVcnOf(const t_NtfsAttr& a) {
  return a.NonResident() ? std::uint32_t(a.NonResidentHeader().lowestVcn) : 0;
}

bool HasAttributes(const CNtfsRecord* r) { return bool(r->NextAttribute({})); }

// $MFT's data and bitmap: a reader finds them in record 0 before it can
// read any other record, so their first pieces never leave it.
bool IsMftAnchor(std::uint32_t record, std::uint32_t type, std::uint32_t nameLength) {
  return record == 0 && nameLength == 0 && (type == NTFS_AT_DATA || type == NTFS_AT_BITMAP);
}

}  // namespace

CNtfsRecord* CNtfsFileRecord::Editable(const CNtfsRecord* record) {
  if (record == this) return this;
  for (std::uint32_t i = 0; i < m_nExtensions; ++i) {
    if (m_pExtensions[i] == record) return m_pExtensions[i];
  }
  return nullptr;
}

std::uint32_t CNtfsFileRecord::LoadExtensions() {
  for (std::uint32_t i = 0; i < m_nListCount; ++i) {
    if (EditableRecordOf(m_pList[i].record) == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return 0;
}

std::uint32_t CNtfsFileRecord::BeginEdit() {
  if (m_bEditing || m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  ZYNK_RETURN_IF_ERROR(LoadExtensions());
  const std::uint32_t size = m_pVolume->GetRecordSize(), stride = size + 8;
  auto* snapshot = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(stride * (m_nExtensions + 1)));
  if (snapshot == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (std::uint32_t i = 0; i <= m_nExtensions; ++i) {
    const CNtfsRecord* r = i == 0 ? this : m_pExtensions[i - 1];
    zbits::PutLE32(snapshot + stride * i, r->GetNumber());
    std::memcpy(snapshot + stride * i + 8, r->GetBuffer(), size);
  }
  if (m_pList != nullptr) {
    m_pEdit = new (m_pMemoryManager) CNtfsAttrList(m_pMemoryManager);
    std::uint32_t rc = m_pEdit == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : m_pEdit->Init(this);
    if (rc != 0) {
      delete m_pEdit;
      m_pEdit = nullptr;
      m_pMemoryManager->Free(snapshot);
      return rc;
    }
  }
  m_pSnapshot = snapshot;
  m_nSnapshots = m_nExtensions + 1;
  m_nNewRecords = 0;
  m_bListChanged = false;
  m_bEditing = true;
  return 0;
}

std::uint32_t CNtfsFileRecord::SyncList() {
  m_bListChanged = true;
  if (m_pEdit == nullptr) {
    if (m_pList) m_pMemoryManager->Free(m_pList);
    m_pList = nullptr;
    m_nListCount = 0;
    return 0;
  }
  return CacheList(*m_pEdit);
}

std::uint32_t CNtfsFileRecord::EnsureList() {
  if (m_pEdit != nullptr) return 0;
  // Of the system files only those that grow with the volume's contents
  // spread ($MFT, the root folder, $Secure, $Extend) when their runs
  // outgrow their record; the others are read where the format put them.
  if (m_nNumber < kFirstMovable && m_nNumber != 0 && m_nNumber != 5 && m_nNumber != 9 && m_nNumber != 11) {
    return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  }
  m_pEdit = new (m_pMemoryManager) CNtfsAttrList(m_pMemoryManager);
  if (m_pEdit == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // One entry for every attribute of the base record.
  std::uint32_t rc = m_pEdit->Load(nullptr, 0);
  for (t_NtfsAttr a = NextAttribute({}); a && rc == 0; a = NextAttribute(a)) {
    if (a.Type() == NTFS_AT_ATTRIBUTE_LIST) continue;
    std::uint16_t name[255];
    for (std::uint32_t i = 0; i < a.NameLength(); ++i) name[i] = zbits::GetLE16(a.Name() + 2 * i);
    rc = m_pEdit->AddEntry(a.Type(), LowestVcnOf(a), ReferenceOf(this), a.Instance(), name, a.NameLength());
  }
  if (rc == 0) rc = SyncList();
  if (rc != 0) {
    delete m_pEdit;
    m_pEdit = nullptr;
    (void)SyncList();
  }
  return rc;
}

std::uint32_t CNtfsFileRecord::AddEntryFor(CNtfsRecord* holder, const t_NtfsAttr& a) {
  if (m_pEdit == nullptr || a.Type() == NTFS_AT_ATTRIBUTE_LIST) return 0;
  std::uint16_t name[255];
  for (std::uint32_t i = 0; i < a.NameLength(); ++i) name[i] = zbits::GetLE16(a.Name() + 2 * i);
  ZYNK_RETURN_IF_ERROR(m_pEdit->AddEntry(a.Type(), LowestVcnOf(a), ReferenceOf(holder), a.Instance(), name,
                                         a.NameLength()));
  return SyncList();
}

void CNtfsFileRecord::RemoveEntryFor(CNtfsRecord* holder, const t_NtfsAttr& a) {
  if (m_pEdit == nullptr || a.Type() == NTFS_AT_ATTRIBUTE_LIST) return;
  // Instances are numbered per record: the entry must name this holder.
  for (std::uint32_t e = m_pEdit->NextEntry(m_pEdit->kNoEntry); e != m_pEdit->kNoEntry; e = m_pEdit->NextEntry(e)) {
    if (m_pEdit->Type(e) != a.Type() || m_pEdit->Instance(e) != a.Instance() ||
        std::uint32_t(NtfsRecordOf(m_pEdit->Reference(e))) != holder->GetNumber() ||
        m_pEdit->LowestVcn(e) != LowestVcnOf(a) || m_pEdit->NameLength(e) != a.NameLength() ||
        std::memcmp(m_pEdit->Name(e), a.Name(), 2u * a.NameLength()) != 0) {
      continue;
    }
    m_pEdit->RemoveEntry(e);
    (void)SyncList();
    return;
  }
}

CNtfsFileRecord::t_Place CNtfsFileRecord::FindPlace(std::uint32_t type, const std::uint16_t* name,
                                                     std::uint32_t nameLength, std::uint32_t lowestVcn) {
  t_Place found{nullptr, {}};
  (void)ForEachPiece(type, name, nameLength, [&](const t_Piece& p) -> std::uint32_t {
    if (LowestVcnOf(p.attr) != lowestVcn) return 0;
    found = t_Place{Editable(p.record), p.attr};
    return 1;
  });
  if (found.record == nullptr) found.attr = {};
  return found;
}

std::uint32_t CNtfsFileRecord::NewExtension(CNtfsRecord** out) {
  *out = nullptr;
  if (m_nNewRecords >= kMaxNewRecords || m_nExtensions >= 4096) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  std::uint32_t number = 0;
  ZYNK_RETURN_IF_ERROR(m_nNumber == 0 ? m_pVolume->AllocateMftExtension(&number) : m_pVolume->AllocateRecord(&number));
  m_newRecords[m_nNewRecords++] = number;
  auto* ext = new (m_pMemoryManager) CNtfsRecord(m_pVolume);
  if (ext == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint64_t base = ReferenceOf(this);
  std::uint32_t rc = m_pVolume->FormatRecord(ext, number, 0, &base);
  if (rc == 0 && (m_nExtensions & 15) == 0) {
    auto* grown = static_cast<CNtfsRecord**>(m_pMemoryManager->Malloc((m_nExtensions + 16) * sizeof(CNtfsRecord*)));
    if (grown == nullptr) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    } else {
      if (m_nExtensions) std::memcpy(grown, m_pExtensions, m_nExtensions * sizeof(CNtfsRecord*));
      if (m_pExtensions) m_pMemoryManager->Free(m_pExtensions);
      m_pExtensions = grown;
    }
  }
  if (rc != 0) {
    delete ext;
    return rc;
  }
  m_pExtensions[m_nExtensions++] = ext;
  *out = ext;
  return 0;
}

template <typename F>
std::uint32_t CNtfsFileRecord::PlaceSomewhere(bool tryBase, bool distinct, std::uint32_t type,
                                              const std::uint8_t* name, std::uint32_t nameLength, F&& insert,
                                              t_Place* placed) {
  auto holdsSame = [&](const CNtfsRecord* r) {
    for (t_NtfsAttr a = r->NextAttribute({}); a; a = r->NextAttribute(a)) {
      if (a.Type() == type && a.NameLength() == nameLength && std::memcmp(a.Name(), name, 2u * nameLength) == 0) {
        return true;
      }
    }
    return false;
  };
  auto take = [&](CNtfsRecord* r) -> std::uint32_t {
    if (distinct && holdsSame(r)) return ZYNK_ERR_NO_SPACE;
    t_NtfsAttr a = insert(r);
    if (!a) return ZYNK_ERR_NO_SPACE;
    // Pointers into the record move with every change: the place is found
    // again by its instance.
    const std::uint16_t instance = a.Instance();
    if (std::uint32_t rc = AddEntryFor(r, a)) {
      (void)r->RemoveAttribute(a, this);
      return rc;
    }
    for (t_NtfsAttr b = r->NextAttribute({}); b; b = r->NextAttribute(b)) {
      if (b.Type() == type && b.Instance() == instance) {
        if (placed != nullptr) *placed = t_Place{r, b};
        return 0;
      }
    }
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  };
  if (tryBase) {
    std::uint32_t rc = take(this);
    if (rc != ZYNK_ERR_NO_SPACE) return rc;
  }
  if (type == NTFS_AT_STANDARD_INFORMATION || type == NTFS_AT_ATTRIBUTE_LIST) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  ZYNK_RETURN_IF_ERROR(EnsureList());
  for (std::uint32_t i = 0; i < m_nExtensions; ++i) {
    std::uint32_t rc = take(m_pExtensions[i]);
    if (rc != ZYNK_ERR_NO_SPACE) return rc;
  }
  CNtfsRecord* fresh = nullptr;
  ZYNK_RETURN_IF_ERROR(NewExtension(&fresh));
  std::uint32_t rc = take(fresh);
  // Larger than an empty record: nothing can hold it.
  return rc == ZYNK_ERR_NO_SPACE ? ZYNK_FAIL(ZYNK_ERR_NO_SPACE) : rc;
}

std::uint32_t CNtfsFileRecord::AddAttribute(const std::uint8_t* image, std::uint32_t length, t_Place* placed) {
  if (!m_bEditing || image == nullptr || length < 24) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t type = zbits::GetLE32(image);
  if (type == NTFS_AT_ATTRIBUTE_LIST) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint8_t* name = image + zbits::GetLE16(image + 10);
  if (image[9] != 0 && std::uint64_t(zbits::GetLE16(image + 10)) + 2ULL * image[9] > length) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  // Pieces of one non-resident attribute never share a record.
  const bool distinct = image[8] != 0;
  return PlaceSomewhere(true, distinct, type, name, image[9],
                        [&](CNtfsRecord* r) { return r->InsertAttribute(nullptr, image, length, this); }, placed);
}

std::uint32_t CNtfsFileRecord::RemoveAt(const t_Place& place) {
  if (!m_bEditing || place.record == nullptr || !place.attr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // The entry's fields are read before the attribute's bytes move.
  RemoveEntryFor(place.record, place.attr);
  if (!place.record->RemoveAttribute(place.attr, this)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return 0;
}

std::uint32_t CNtfsFileRecord::ReplaceAt(const t_Place& place, const std::uint8_t* image, std::uint32_t length,
                                         t_Place* placed) {
  if (!m_bEditing || place.record == nullptr || !place.attr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint16_t instance = place.attr.Instance();
  const std::uint32_t type = place.attr.Type();
  if (LowestVcnOf(place.attr) == (image[8] ? zbits::GetLE64(image + 16) : 0) &&
      place.record->ReplaceAttribute(place.attr, image, length)) {
    if (placed != nullptr) *placed = t_Place{place.record, place.record->FindAttribute({}, type, nullptr, 0, &instance)};
    // FindAttribute compares names; the instance alone decides here.
    if (placed != nullptr) {
      for (t_NtfsAttr b = place.record->NextAttribute({}); b; b = place.record->NextAttribute(b)) {
        if (b.Type() == type && b.Instance() == instance) placed->attr = b;
      }
    }
    return 0;
  }
  // It no longer fits where it was: it moves.
  auto* copy = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(length));
  if (copy == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memcpy(copy, image, length);
  std::uint32_t rc = RemoveAt(place);
  if (rc == 0) rc = AddAttribute(copy, length, placed);
  m_pMemoryManager->Free(copy);
  return rc;
}

std::uint32_t CNtfsFileRecord::StoreNonResident(const std::uint8_t* header, std::uint32_t headerLength,
                                                const CRunArray* runs, std::uint32_t clusters, t_Place* first) {
  if (!m_bEditing || header == nullptr || headerLength < 64 || header[8] == 0) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  const std::uint32_t type = zbits::GetLE32(header);
  const std::uint32_t nameLength = header[9];
  if (nameLength && std::uint64_t(zbits::GetLE16(header + 10)) + 2ULL * nameLength > headerLength) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  std::uint16_t name[255];
  for (std::uint32_t i = 0; i < nameLength; ++i) name[i] = zbits::GetLE16(header + zbits::GetLE16(header + 10) + 2 * i);
  std::uint8_t rawName[510];
  std::memcpy(rawName, header + zbits::GetLE16(header + 10), 2u * nameLength);
  // The old pieces go (their clusters stay the attribute's: the runs name
  // them again).
  for (std::uint32_t guard = 0; guard < 65536; ++guard) {
    t_Place old{nullptr, {}};
    (void)ForEachPiece(type, name, nameLength, [&](const t_Piece& p) -> std::uint32_t {
      old = t_Place{Editable(p.record), p.attr};
      return 1;
    });
    if (old.record == nullptr || !old.attr) break;
    ZYNK_RETURN_IF_ERROR(RemoveAt(old));
  }
  // The first piece in the base record when the whole attribute fits
  // there, else wherever it fits; the rest in pieces of their own.
  std::uint32_t reached = 0;
  t_Place piece{nullptr, {}};
  const std::uint32_t end = clusters;
  const bool anchor = IsMftAnchor(m_nNumber, type, nameLength);
  const std::uint32_t recordSize = m_pVolume->GetRecordSize();
  auto insertFrom = [&](std::uint32_t from) {
    return [&, from](CNtfsRecord* r) -> t_NtfsAttr {
      t_NtfsAttr a = r->InsertNonResident(header, headerLength, runs, from, end);
      if (!a) return a;
      std::uint64_t highest = a.NonResidentHeader().highestVcn;
      // $MFT's first piece stops a few runs short when the rest goes
      // elsewhere, so that its record keeps room for the list.
      while (anchor && r == this && from == 0 && end != 0 && highest + 1 < end && highest != ~0ULL &&
             recordSize - r->Header().bytesInUse < kMftListRoom) {
        std::uint32_t limit = 0;
        for (std::uint32_t i = 0, vcn = 0; runs->GetRun(i, &vcn, nullptr, nullptr) && vcn <= highest; ++i) limit = vcn;
        (void)r->RemoveAttribute(a, this);
        if (limit == 0) return {};
        a = r->InsertNonResident(header, headerLength, runs, 0, limit);
        if (!a) return a;
        highest = a.NonResidentHeader().highestVcn;
      }
      const std::uint32_t covered = end == 0 ? 0 : std::uint32_t(highest + 1 - from);
      // A piece in the base record must take the whole attribute; elsewhere
      // any piece that maps something does.
      if ((r == this && from == 0 && covered != end - from && m_nNumber >= kFirstMovable) ||
          (end != 0 && (highest == ~0ULL || covered == 0))) {
        (void)r->RemoveAttribute(a, this);
        return {};
      }
      return a;
    };
  };
  ZYNK_RETURN_IF_ERROR(PlaceSomewhere(true, true, type, rawName, nameLength, insertFrom(0), &piece));
  if (anchor && piece.record != this) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  if (first != nullptr) *first = piece;
  reached = end == 0 ? 0 : std::uint32_t(piece.attr.NonResidentHeader().highestVcn + 1);
  while (reached < end) {
    t_Place next{nullptr, {}};
    ZYNK_RETURN_IF_ERROR(PlaceSomewhere(false, true, type, rawName, nameLength, insertFrom(reached), &next));
    reached = std::uint32_t(next.attr.NonResidentHeader().highestVcn + 1);
  }
  if (first != nullptr) *first = FindPlace(type, name, nameLength, 0);
  return 0;
}

std::uint32_t CNtfsFileRecord::MoveOutLargest() {
  // The largest attribute of the base record leaves for an extension
  // record; the standard information and the list stay, and so do an index
  // root and its resident bitmap, which change together in one write of
  // the base record.
  t_NtfsAttr best{};
  for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) {
    const std::uint32_t t = a.Type();
    if (t == NTFS_AT_STANDARD_INFORMATION || t == NTFS_AT_ATTRIBUTE_LIST || t == NTFS_AT_INDEX_ROOT ||
        (t == NTFS_AT_BITMAP && !a.NonResident()) || IsMftAnchor(m_nNumber, t, a.NameLength())) {
      continue;
    }
    if (!best || a.length > best.length) best = a;
  }
  if (!best) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  auto* copy = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(best.length));
  if (copy == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t length = best.length;
  std::memcpy(copy, best.p, length);
  std::uint32_t rc = RemoveAt(t_Place{this, best});
  if (rc == 0) {
    rc = PlaceSomewhere(false, copy[8] != 0, zbits::GetLE32(copy), copy + zbits::GetLE16(copy + 10), copy[9],
                        [&](CNtfsRecord* r) { return r->InsertAttribute(nullptr, copy, length, this); }, nullptr);
  }
  m_pMemoryManager->Free(copy);
  return rc;
}

std::uint32_t CNtfsFileRecord::RetireList(const t_NtfsAttr& old) {
  if (!old.NonResident() || m_pRetiredList != nullptr) return 0;
  m_pRetiredList = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(old.length));
  if (m_pRetiredList == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memcpy(m_pRetiredList, old.p, old.length);
  return 0;
}

std::uint32_t CNtfsFileRecord::StoreList() {
  // Whatever happens to the old list, its clusters (when it has any) are
  // let go once the new one is written.
  t_NtfsAttr old = FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
  if (old) ZYNK_RETURN_IF_ERROR(RetireList(old));
  const std::uint32_t size = m_pVolume->GetRecordSize();
  for (std::uint32_t moves = 0;; ++moves) {
    // Pieces brought home and the list dissolved, or the list resident.
    std::uint32_t rc = m_pEdit->Store(this, ReferenceOf(this), m_pExtensions, m_nExtensions);
    if (rc == 0) {
      if (m_pEdit->IsEmpty()) {
        delete m_pEdit;
        m_pEdit = nullptr;
      }
      return SyncList();
    }
    if (rc != kListNeedsClusters) return rc;
    old = FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
    const std::uint32_t length = m_pEdit->GetLength();
    const std::uint64_t room = std::uint64_t(size) - Header().bytesInUse + (old ? old.length : 0);
    if (room >= kListHeaderRoom) {
      // In clusters of its own, always new ones: the old list stays whole
      // on disk until the base record names the new one.
      const std::uint32_t cs = m_pVolume->GetClusterSize();
      const std::uint32_t count = (length + cs - 1) / cs;
      delete m_pNewListRuns;
      m_pNewListRuns = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
      if (m_pNewListRuns == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      ZYNK_RETURN_IF_ERROR(m_pVolume->AllocateClusters(count, 0, m_pNewListRuns, 0));
      auto* bytes = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(count * cs));
      if (bytes == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      std::memset(bytes, 0, count * cs);
      std::memcpy(bytes, m_pEdit->GetBuffer(), length);
      rc = 0;
      for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; rc == 0 && m_pNewListRuns->GetRun(i, &vcn, &lcn, &n); ++i) {
        rc = m_pVolume->WriteVolumeBytes(std::uint64_t(lcn) * cs, bytes + std::uint64_t(vcn) * cs, n * cs);
      }
      m_pMemoryManager->Free(bytes);
      ZYNK_RETURN_IF_ERROR(rc);
      std::uint8_t header[64] = {};
      zbits::PutLE32(header, NTFS_AT_ATTRIBUTE_LIST);
      zbits::PutLE32(header + 4, 64);
      header[8] = 1;
      zbits::PutLE16(header + 10, 64);
      zbits::PutLE16(header + 32, 64);
      zbits::PutLE64(header + 40, std::uint64_t(count) * cs);
      zbits::PutLE64(header + 48, length);
      zbits::PutLE64(header + 56, length);
      if (old && !RemoveAttribute(old, this)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      t_NtfsAttr a = InsertNonResident(header, 64, m_pNewListRuns, 0, count);
      if (!a || a.NonResidentHeader().highestVcn + 1 != count) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
      return 0;
    }
    // The base record makes room: its largest attribute moves out (which
    // changes the list, so the sizes are taken again).
    if (moves >= 64) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
    ZYNK_RETURN_IF_ERROR(MoveOutLargest());
  }
}

std::uint32_t CNtfsFileRecord::CommitEdit() {
  if (!m_bEditing) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint32_t rc = 0;
  if (m_pEdit != nullptr && m_bListChanged) rc = StoreList();
  // Records that hold attributes first, the base record with the list that
  // names them next; emptied records go at the next flush, after the
  // indexes.
  for (std::uint32_t i = 0; rc == 0 && i < m_nExtensions; ++i) {
    if (m_pExtensions[i]->IsDirty() && HasAttributes(m_pExtensions[i])) rc = m_pExtensions[i]->Flush();
  }
  if (rc == 0) rc = Flush();
  if (rc != 0) {
    m_pVolume->NoteWriteError();
    AbortEdit();
    return rc;
  }
  for (std::uint32_t i = 0; i < m_nExtensions;) {
    CNtfsRecord* x = m_pExtensions[i];
    if (HasAttributes(x)) {
      ++i;
      continue;
    }
    (void)m_pVolume->FreeRecordLater(x->GetNumber());
    delete x;
    std::memmove(m_pExtensions + i, m_pExtensions + i + 1, (m_nExtensions - i - 1) * sizeof(CNtfsRecord*));
    --m_nExtensions;
  }
  if (m_pRetiredList != nullptr) {
    (void)m_pVolume->FreePieceLater(t_NtfsAttr{m_pRetiredList, zbits::GetLE32(m_pRetiredList + 4)});
    m_pMemoryManager->Free(m_pRetiredList);
    m_pRetiredList = nullptr;
  }
  delete m_pEdit;
  m_pEdit = nullptr;
  delete m_pNewListRuns;
  m_pNewListRuns = nullptr;
  m_pMemoryManager->Free(m_pSnapshot);
  m_pSnapshot = nullptr;
  m_nSnapshots = 0;
  m_nNewRecords = 0;
  m_bEditing = false;
  return 0;
}

void CNtfsFileRecord::AbortEdit() {
  if (!m_bEditing) return;
  const std::uint32_t size = m_pVolume->GetRecordSize(), stride = size + 8;
  // Records made in this edit go (their numbers at the next flush), the
  // others take their old bytes back.
  for (std::uint32_t i = 0; i < m_nExtensions;) {
    bool fresh = false;
    for (std::uint32_t k = 0; k < m_nNewRecords; ++k) fresh |= m_newRecords[k] == m_pExtensions[i]->GetNumber();
    if (!fresh) {
      ++i;
      continue;
    }
    delete m_pExtensions[i];
    std::memmove(m_pExtensions + i, m_pExtensions + i + 1, (m_nExtensions - i - 1) * sizeof(CNtfsRecord*));
    --m_nExtensions;
  }
  for (std::uint32_t k = 0; k < m_nNewRecords; ++k) (void)m_pVolume->FreeRecordLater(m_newRecords[k]);
  for (std::uint32_t s = 0; s < m_nSnapshots; ++s) {
    const std::uint32_t number = zbits::GetLE32(m_pSnapshot + stride * s);
    const std::uint8_t* bytes = m_pSnapshot + stride * s + 8;
    if (s == 0) {
      std::memcpy(m_pBuffer, bytes, size);
      continue;
    }
    for (std::uint32_t i = 0; i < m_nExtensions; ++i) {
      if (m_pExtensions[i]->GetNumber() == number) (void)m_pExtensions[i]->Assign(number, bytes);
    }
  }
  // Clusters taken for a new list were never named on disk.
  if (m_pNewListRuns != nullptr) {
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; m_pNewListRuns->GetRun(i, &vcn, &lcn, &n); ++i) {
      (void)m_pVolume->FreeClustersLater(lcn, n);
    }
    delete m_pNewListRuns;
    m_pNewListRuns = nullptr;
  }
  if (m_pRetiredList != nullptr) m_pMemoryManager->Free(m_pRetiredList);
  m_pRetiredList = nullptr;
  delete m_pEdit;
  m_pEdit = nullptr;
  m_pMemoryManager->Free(m_pSnapshot);
  m_pSnapshot = nullptr;
  m_nSnapshots = 0;
  m_nNewRecords = 0;
  m_bEditing = false;
  if (m_pList) m_pMemoryManager->Free(m_pList);
  m_pList = nullptr;
  m_nListCount = 0;
  (void)LoadAttributeList();
}

}  // namespace ZYNK
