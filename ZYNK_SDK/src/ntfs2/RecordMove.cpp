// Moving a file's MFT records to lower numbers, with every reference to
// them: the folders' index entries, the parent references of a folder's
// children, the extension records' base references, the attribute list and
// the object-id and reparse stores.
// The new records are written before anything names them; the old ones go
// at the next flush, after the indexes that named them.
#include <cstddef>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttrList.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kMaxMoved = 64;

bool HoldsOpen(CFSObject* dir, std::uint32_t number, int depth) {
  if (dir == nullptr || depth > 256 || dir->GetObjectType() != OBJECT_DIR) return false;
  auto* d = static_cast<CDir*>(dir);
  for (CFSObject* f = d->GetOpenFiles(); f != nullptr; f = f->GetNext()) {
    if (f->GetId() == number) return true;
  }
  for (CFSObject* s = d->GetOpenDirs(); s != nullptr; s = s->GetNext()) {
    if (s->GetId() == number || HoldsOpen(s, number, depth + 1)) return true;
  }
  return false;
}

// The record-number field of the 3.1 header, when the layout has one.
void PutOwnNumber(std::uint8_t* record, std::uint32_t number) {
  if (zbits::GetLE16(record + 4) >= 48) zbits::PutLE32(record + 44, number);
}

// A child's $FILE_NAME whose value is the key of its folder's entry.
CNtfsFileRecord::t_Place NameOfEntry(CNtfsFileRecord* child, const std::uint8_t* key, std::uint32_t keyLength) {
  return child->FindPlaceIf(NTFS_AT_FILE_NAME, [&](const t_NtfsAttr& a) {
    std::uint32_t size = 0;
    const std::uint8_t* v = a.Value(&size);
    return v != nullptr && size == keyLength && std::memcmp(v, key, keyLength) == 0;
  });
}

// The units of a $FILE_NAME value the moves can take; false for one they
// cannot.
bool NameUnits(const std::uint8_t* v, std::uint32_t size, std::uint16_t units[255]) {
  if (v == nullptr || size < 66 || 66u + 2u * v[64] > size || size > 66 + 512) return false;
  for (std::uint32_t k = 0; k < v[64]; ++k) units[k] = zbits::GetLE16(v + 66 + 2 * k);
  return true;
}
}  // namespace

std::uint32_t CNtfsFS::EnterStoredId(CNtfsFileRecord* rec, std::uint32_t kind, const std::uint8_t* value,
                                     bool* taken) {
  *taken = false;
  const std::uint32_t store = GetExtendRecord(kind == kStoredObjectId ? 0 : 2);
  if (m_nVersion < 0x300 || store == 0) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  const std::uint64_t reference = std::uint64_t(rec->GetNumber()) | (std::uint64_t(rec->GetSequence()) << 48);
  CNtfsIndex* index = nullptr;
  ZYNK_RETURN_IF_ERROR(GetIndex(store, kind == kStoredObjectId ? INDEX_OBJECT_ID : INDEX_REPARSE, &index));
  auto* found = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  std::uint32_t rc = found == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  // $O: key the id, data the file reference and 48 bytes of birth ids (kept
  // zero); $R: key the tag and the file reference, no data.
  std::uint8_t entry[16 + 16 + 56] = {};
  std::uint32_t length = 0;
  if (rc == 0 && kind == kStoredObjectId) {
    rc = index->FindObjectId(value, found);
    if (rc == 0) {
      const std::uint32_t dataOffset = zbits::GetLE16(found->bytes);
      *taken = dataOffset + 8 <= found->length &&
               NtfsRecordOf(zbits::GetLE64(found->bytes + dataOffset)) == rec->GetNumber();
    } else if (rc == ZYNK_ERR_NOT_FOUND) {
      length = 88;
      zbits::PutLE16(entry, 32);
      zbits::PutLE16(entry + 2, 56);
      zbits::PutLE16(entry + 10, 16);
      std::memcpy(entry + 16, value, 16);
      zbits::PutLE64(entry + 32, reference);
      rc = 0;
    }
  } else if (rc == 0) {
    rc = index->FindReparse(zbits::GetLE32(value), reference, found);
    if (rc == 0) {
      *taken = true;
    } else if (rc == ZYNK_ERR_NOT_FOUND) {
      length = 32;
      zbits::PutLE16(entry, 28);
      zbits::PutLE16(entry + 10, 12);
      std::memcpy(entry + 16, value, 4);
      zbits::PutLE64(entry + 20, reference);
      rc = 0;
    }
  }
  if (rc == 0 && length != 0) {
    zbits::PutLE16(entry + 8, std::uint16_t(length));
    rc = index->InsertEntry(entry, length);
    *taken = rc == 0;
  }
  if (found) m_pMemoryManager->Free(found);
  ReleaseDirIndex(index);
  return rc;
}

std::uint32_t CNtfsFS::SetAttributeBit(CNtfsFileRecord* rec, std::uint32_t bit, bool set) {
  ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
  CNtfsFileRecord::t_Place si = rec->FindPlace(NTFS_AT_STANDARD_INFORMATION, nullptr, 0);
  std::uint32_t size = 0;
  const std::uint8_t* v = si ? si.attr.Value(&size) : nullptr;
  if (v == nullptr || size < 48 || si.attr.length > 256) return rec->EndEdit(ZYNK_FAIL(ZYNK_ERR_INCONSISTENT));
  std::uint8_t image[256];
  std::memcpy(image, si.attr.p, si.attr.length);
  std::uint8_t* flags = image + (v - si.attr.p) + 32;
  const std::uint32_t old = zbits::GetLE32(flags);
  zbits::PutLE32(flags, set ? (old | bit) : (old & ~bit));
  return rec->EndEdit(old == zbits::GetLE32(flags) ? 0 : rec->ReplaceAt(si, image, si.attr.length));
}

std::uint32_t CNtfsFS::FollowSparseBit(CNtfsFileRecord* rec) {
  bool sparse = false;
  ZYNK_RETURN_IF_ERROR(rec->ForEachPiece(
      NTFS_AT_DATA, nullptr, 0,
      [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
        if (zbits::GetLE16(p.attr.p + 12) & NTFS_ATTR_SPARSE) sparse = true;
        return 0;
      },
      true));
  return SetAttributeBit(rec, 0x200, sparse);  // the sparse file bit
}

std::uint32_t CNtfsFS::UpdateStoredIds(CNtfsFileRecord* rec, const std::uint64_t* newReference, std::uint32_t kinds) {
  if (m_nVersion < 0x300) return 0;
  const std::uint64_t oldReference = std::uint64_t(rec->GetNumber()) | (std::uint64_t(rec->GetSequence()) << 48);
  auto* found = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (found == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // An entry as the index holds it (no child), its key or data changed,
  // in place of the old one.
  auto replace = [&](CNtfsIndex* index, const std::uint8_t* key, std::uint32_t keyLength, auto&& patch) {
    std::uint32_t length = found->length;
    if (zbits::GetLE16(found->bytes + 12) & 1) length -= 8;
    zbits::PutLE16(found->bytes + 8, std::uint16_t(length));
    zbits::PutLE16(found->bytes + 12, 0);
    std::uint32_t rc = index->RemoveKey(key, keyLength);
    if (rc == 0 && newReference != nullptr) {
      patch(found->bytes);
      rc = index->InsertEntry(found->bytes, length);
    }
    return rc;
  };
  std::uint32_t rc = 0;
  t_NtfsAttr id = rec->FindFirst(NTFS_AT_OBJECT_ID, nullptr, 0).attr;
  std::uint32_t size = 0;
  const std::uint8_t* value = id && !id.NonResident() ? id.Value(&size) : nullptr;
  if ((kinds & kStoredObjectId) && value != nullptr && size >= 16 && GetExtendRecord(0) != 0) {
    CNtfsIndex* index = nullptr;
    rc = GetIndex(GetExtendRecord(0), INDEX_OBJECT_ID, &index);
    if (rc == 0) {
      std::uint8_t key[16];
      std::memcpy(key, value, 16);
      const std::uint32_t look = index->FindObjectId(key, found);
      const std::uint32_t dataOffset = zbits::GetLE16(found->bytes);
      // Only an entry that names this file is its own.
      if (look == 0 && dataOffset + 8 <= found->length &&
          NtfsRecordOf(zbits::GetLE64(found->bytes + dataOffset)) == rec->GetNumber()) {
        rc = replace(index, key, 16, [&](std::uint8_t* e) { zbits::PutLE64(e + dataOffset, *newReference); });
      } else if (look != ZYNK_ERR_NOT_FOUND) {
        rc = look;
      }
      ReleaseDirIndex(index);
    }
  }
  t_NtfsAttr reparse = rc == 0 ? rec->FindFirst(NTFS_AT_REPARSE_POINT, nullptr, 0).attr : t_NtfsAttr{};
  if ((kinds & kStoredReparse) && reparse && GetExtendRecord(2) != 0) {
    CNtfsAttribute data(this);
    std::uint8_t tag[4] = {};
    std::uint32_t done = 0;
    rc = data.Open(rec, NTFS_AT_REPARSE_POINT, nullptr, 0);
    if (rc == 0) rc = data.Read(0, tag, 4, &done);
    CNtfsIndex* index = nullptr;
    if (rc == 0 && done == 4) rc = GetIndex(GetExtendRecord(2), INDEX_REPARSE, &index);
    if (rc == 0 && index != nullptr) {
      std::uint8_t key[12];
      std::memcpy(key, tag, 4);
      zbits::PutLE64(key + 4, oldReference);
      const std::uint32_t look = index->FindReparse(zbits::GetLE32(tag), oldReference, found);
      if (look == 0) rc = replace(index, key, 12, [&](std::uint8_t* e) { zbits::PutLE64(e + 16 + 4, *newReference); });
      else if (look != ZYNK_ERR_NOT_FOUND) rc = look;
      ReleaseDirIndex(index);
    }
  }
  m_pMemoryManager->Free(found);
  return rc;
}

bool CNtfsFS::IsOpenObject(std::uint32_t number) { return GetRoot() != nullptr && HoldsOpen(GetRoot(), number, 0); }

std::uint32_t CNtfsFS::RetargetChildren(std::uint32_t folder, std::uint64_t newReference) {
  // The entries are copied out first: the index changes while they are
  // worked through.
  CNtfsIndex* index = nullptr;
  ZYNK_RETURN_IF_ERROR(GetDirIndex(folder, &index));
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  std::uint32_t rc = entry == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  std::uint8_t* copies = nullptr;
  std::uint32_t used = 0, capacity = 0;
  CNtfsIndex::t_Path path;
  while (rc == 0) {
    const std::uint32_t next = index->Next(path, entry);
    if (next == ZYNK_ERR_NOT_FOUND) break;
    rc = next;
    if (rc != 0) break;
    NtfsFileName fn{};
    const std::uint8_t* text = nullptr;
    if (!KeyName(*entry, &fn, &text) || NtfsRecordOf(fn.parent) != folder) continue;
    // Held without the child pointer, as the index keeps its entries.
    std::uint32_t length = entry->length;
    if (zbits::GetLE16(entry->bytes + 12) & 1) length -= 8;
    if (used + length + 4 > capacity) {
      const std::uint32_t grown = (capacity ? capacity * 2 : 65536) + length + 4;
      auto* bigger = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(grown));
      if (bigger == nullptr) {
        rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        break;
      }
      if (used) std::memcpy(bigger, copies, used);
      if (copies) m_pMemoryManager->Free(copies);
      copies = bigger;
      capacity = grown;
    }
    zbits::PutLE32(copies + used, length);
    std::memcpy(copies + used + 4, entry->bytes, length);
    zbits::PutLE16(copies + used + 4 + 8, std::uint16_t(length));
    zbits::PutLE16(copies + used + 4 + 12, 0);
    used += 4 + length;
  }
  for (std::uint32_t at = 0; rc == 0 && at < used;) {
    const std::uint32_t length = zbits::GetLE32(copies + at);
    std::uint8_t* e = copies + at + 4;
    at += 4 + length;
    const std::uint8_t* key = e + 16;
    const std::uint32_t keyLength = zbits::GetLE16(e + 10);
    // The child's own name, then the folder's copy of it.
    CNtfsFileRecord* child = nullptr;
    rc = GetFileRecord(std::uint32_t(NtfsRecordOf(zbits::GetLE64(e))), &child);
    if (rc != 0) break;
    rc = child->BeginEdit();
    if (rc == 0) {
      CNtfsFileRecord::t_Place name = NameOfEntry(child, key, keyLength);
      std::uint8_t image[24 + 8 + 66 + 512];
      std::uint32_t size = 0;
      const std::uint8_t* v = name ? name.attr.Value(&size) : nullptr;
      if (v == nullptr || name.attr.length > sizeof image) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      } else {
        std::memcpy(image, name.attr.p, name.attr.length);
        zbits::PutLE64(image + (v - name.attr.p), newReference);
        rc = child->ReplaceAt(name, image, name.attr.length);
      }
      rc = child->EndEdit(rc);
    }
    ReleaseFileRecord(child);
    if (rc == 0) {
      zbits::PutLE64(e + 16, newReference);
      rc = index->UpdateEntry(e, length);
    }
  }
  if (copies) m_pMemoryManager->Free(copies);
  if (entry) m_pMemoryManager->Free(entry);
  ReleaseDirIndex(index);
  return rc;
}

std::uint32_t CNtfsFS::CheckMoveReferences(CNtfsFileRecord* rec, std::uint32_t number, bool baseMoves) {
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0;
  if (baseMoves) {
    // Each name lies in its folder under this record, as the move finds
    // it, and the file holds it once: the move takes each entry out once.
    rc = rec->ForEachPiece(
        NTFS_AT_FILE_NAME, nullptr, 0,
        [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
          std::uint32_t size = 0;
          const std::uint8_t* v = p.attr.Value(&size);
          std::uint16_t units[255];
          if (!NameUnits(v, size, units)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          std::uint32_t same = 0;
          (void)rec->ForEachPiece(
              NTFS_AT_FILE_NAME, nullptr, 0,
              [&](const CNtfsFileRecord::t_Piece& q) -> std::uint32_t {
                std::uint32_t n = 0;
                const std::uint8_t* w = q.attr.Value(&n);
                if (w != nullptr && n >= 66u + 2u * v[64] && std::memcmp(w, v, 8) == 0 && w[64] == v[64] &&
                    std::memcmp(w + 66, v + 66, 2u * v[64]) == 0)
                  ++same;
                return 0;
              },
              true);
          if (same != 1) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          CNtfsIndex* parent = nullptr;
          ZYNK_RETURN_IF_ERROR(GetDirIndex(std::uint32_t(NtfsRecordOf(zbits::GetLE64(v))), &parent));
          const std::uint32_t held = parent->HoldsEntry(units, v[64], number);
          ReleaseDirIndex(parent);
          return held == ZYNK_ERR_NOT_FOUND ? ZYNK_FAIL(ZYNK_ERR_INCONSISTENT) : held;
        },
        true);
  }
  if (rc == 0 && baseMoves && rec->IsDirectory()) {
    // Each entry naming the folder as parent is a name its child holds.
    CNtfsIndex* index = nullptr;
    rc = GetDirIndex(number, &index);
    CNtfsIndex::t_Path path;
    while (rc == 0 && index != nullptr) {
      const std::uint32_t next = index->Next(path, entry);
      if (next == ZYNK_ERR_NOT_FOUND) break;
      rc = next;
      NtfsFileName fn{};
      const std::uint8_t* text = nullptr;
      if (rc != 0 || !KeyName(*entry, &fn, &text) || NtfsRecordOf(fn.parent) != number) continue;
      CNtfsFileRecord* child = nullptr;
      rc = GetFileRecord(std::uint32_t(NtfsRecordOf(entry->FileReference())), &child);
      if (rc == 0 && !NameOfEntry(child, entry->Key(), entry->KeyLength())) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      if (child != nullptr) ReleaseFileRecord(child);
    }
    if (index != nullptr) ReleaseDirIndex(index);
  }
  if (rc == 0 && rec->HasAttributeList()) {
    // The list can be read, and a resident one rewritten at its length.
    CNtfsAttrList list(m_pMemoryManager);
    rc = list.Init(rec);
    t_NtfsAttr old = rec->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
    std::uint32_t size = 0;
    if (rc == 0 && (!old || (!old.NonResident() && (old.Value(&size) == nullptr || size != list.GetLength())))) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  m_pMemoryManager->Free(entry);
  return rc;
}

std::uint32_t CNtfsFS::MoveFileBelow(std::uint32_t number, std::uint32_t limit, std::uint32_t* moved) {
  *moved = 0;
  // System files and open objects stay where they are.
  if (IsProtectedRecord(number) || IsOpenObject(number)) return 0;
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(number, &rec));
  std::uint32_t rc = rec->LoadExtensions();
  const std::uint32_t count = rec->GetExtensionCount() + 1;
  if (rc == 0 && count > kMaxMoved) rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  // New numbers: the lowest free ones, which lie below the limit when the
  // caller chose it from the records in use.
  std::uint32_t from[kMaxMoved], to[kMaxMoved];
  std::uint32_t taken = 0;
  bool any = false;
  for (std::uint32_t i = 0; rc == 0 && i < count; ++i) {
    from[i] = i == 0 ? number : rec->GetExtension(i - 1)->GetNumber();
    any = any || from[i] >= limit;
  }
  // Nothing is written unless every reference can be carried over: a name
  // its folder does not list, say, would be left naming a freed record.
  if (rc == 0 && any) rc = CheckMoveReferences(rec, number, number >= limit);
  any = false;
  for (std::uint32_t i = 0; rc == 0 && i < count; ++i) {
    to[i] = from[i];
    if (from[i] < limit) continue;
    rc = AllocateRecord(&to[i]);
    if (rc == 0 && to[i] >= limit) {
      m_pRecordBitmap->ClearBitAndMarkDirty(to[i]);
      rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    }
    if (rc == 0) ++taken;
    any = true;
  }
  const std::uint64_t newReference = std::uint64_t(to[0]) | (std::uint64_t(rec->GetSequence()) << 48);
  // A folder's children name it as their parent: they change first, and a
  // flush writes the folder's index while the folder keeps its number.
  if (rc == 0 && any && rec->IsDirectory() && to[0] != number) {
    rc = RetargetChildren(number, newReference);
    if (rc == 0) rc = Flush();
  }
  // The list names each record of the set.
  CNtfsAttrList list(m_pMemoryManager);
  const bool hasList = rec->HasAttributeList();
  if (rc == 0 && any && hasList) rc = list.Init(rec);
  for (std::uint32_t i = 0; rc == 0 && hasList && i < count; ++i) {
    if (from[i] != to[i]) (void)list.ReplaceRecordReference(from[i], to[i], false);
  }
  if (rc == 0 && any && hasList) {
    t_NtfsAttr old = rec->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
    if (!old) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    } else if (old.NonResident()) {
      // Same length, in place: the old records and the new ones hold the
      // same attributes, so either set reads right through it.
      CNtfsAttribute value(this);
      rc = value.Open(rec, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
      if (rc == 0) rc = value.WriteInPlace(0, list.GetBuffer(), list.GetLength());
    } else {
      // The object is dropped after the move: its buffer only serves as the
      // image the new base record is written from.
      std::uint32_t size = 0;
      const std::uint8_t* v = old.Value(&size);
      auto* image = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(old.length));
      if (v == nullptr || size != list.GetLength() || image == nullptr) {
        rc = ZYNK_FAIL(image == nullptr ? ZYNK_ERR_NO_MEMORY : ZYNK_ERR_INCONSISTENT);
      } else {
        std::memcpy(image, old.p, old.length);
        std::memcpy(image + (v - old.p), list.GetBuffer(), size);
        if (!rec->ReplaceAttribute(old, image, old.length)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      if (image) m_pMemoryManager->Free(image);
    }
  }
  // The records under their new numbers: moved extensions, the base, then
  // the extensions that stay (their base reference changes).
  CNtfsRecord copy(this);
  for (int pass = 0; rc == 0 && any && pass < 3; ++pass) {
    for (std::uint32_t i = 0; rc == 0 && i < count; ++i) {
      const bool base = i == 0, shifted = from[i] != to[i];
      if ((pass == 0 && (base || !shifted)) || (pass == 1 && !base) || (pass == 2 && (base || shifted))) continue;
      const CNtfsRecord* r = base ? static_cast<CNtfsRecord*>(rec) : rec->GetExtension(i - 1);
      rc = copy.Assign(to[i], r->GetBuffer());
      if (rc != 0) break;
      auto* b = const_cast<std::uint8_t*>(copy.GetBuffer());
      PutOwnNumber(b, to[i]);
      if (!base) zbits::PutLE64(b + offsetof(NtfsFileRecordHeader, baseRecord), newReference);
      copy.SetDirty();
      rc = copy.Flush();
    }
  }
  // The stores that name the file by reference, and every name's folder,
  // list it under its new one.
  if (rc == 0 && any && to[0] != number) rc = UpdateStoredIds(rec, &newReference);
  if (rc == 0 && any && to[0] != number) {
    std::uint8_t entry[16 + 66 + 512 + 8];
    rc = rec->ForEachPiece(
        NTFS_AT_FILE_NAME, nullptr, 0,
        [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
          std::uint32_t size = 0;
          const std::uint8_t* v = p.attr.Value(&size);
          std::uint16_t units[255];
          if (!NameUnits(v, size, units)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          CNtfsIndex* parent = nullptr;
          ZYNK_RETURN_IF_ERROR(GetDirIndex(std::uint32_t(NtfsRecordOf(zbits::GetLE64(v))), &parent));
          std::uint32_t result = parent->RemoveEntry(units, v[64], number);
          if (result == 0) result = parent->InsertEntry(entry, MakeNameEntry(entry, newReference, v, size));
          ReleaseDirIndex(parent);
          return result;
        },
        true);
  }
  if (rc == 0 && any) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (from[i] != to[i]) (void)FreeRecordLater(from[i]);
    }
    *moved = taken;
  } else if (rc != 0) {
    // Numbers taken go back at the next flush (marked unused on disk first
    // when a copy already went there); the old records stay named.
    for (std::uint32_t i = 0; i < count && taken > 0; ++i) {
      if (from[i] != to[i] && to[i] < limit) (void)FreeRecordLater(to[i]);
    }
  }
  ReleaseFileRecord(rec);
  // The cached record set still carries the old numbers.
  DropCache(false);
  return rc;
}

}  // namespace ZYNK
