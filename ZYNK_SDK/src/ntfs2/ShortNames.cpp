// The 8.3 names of files: one set on a file in a directory (a Win32 long
// name with its DOS partner, or one name that is both), and a file's DOS
// name taken away (its long name then stands alone, as a POSIX name).
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"
#include "ZYNK_SDK/src/ntfs2/NtfsShortNames.h"

namespace ZYNK {

namespace {
constexpr std::uint8_t kPosix = 0, kWin32 = 1, kDos = 2, kBoth = 3;

// A usable $FILE_NAME value of a piece: its bytes, length and namespace.
const std::uint8_t* NameValue(const t_NtfsAttr& a, std::uint32_t* size) {
  if (a.NonResident()) return nullptr;
  const std::uint8_t* v = a.Value(size);
  if (v == nullptr || *size < 66 || 66u + 2u * v[64] > *size) return nullptr;
  return v;
}

// The $FILE_NAME of the record in a namespace (any for -1) whose parent is
// `parent` (any for all ones).
CNtfsFileRecord::t_Place FindNameOf(CNtfsFileRecord* rec, int nameSpace, std::uint64_t parent) {
  return rec->FindPlaceIf(NTFS_AT_FILE_NAME, [&](const t_NtfsAttr& a) {
    std::uint32_t size = 0;
    const std::uint8_t* v = NameValue(a, &size);
    if (v == nullptr || (nameSpace >= 0 && v[65] != nameSpace)) return false;
    return parent == ~0ULL || NtfsRecordOf(zbits::GetLE64(v)) == parent;
  });
}

// The name units of a $FILE_NAME value.
std::uint32_t NameUnits(const std::uint8_t* v, std::uint16_t* units) {
  for (std::uint32_t i = 0; i < v[64]; ++i) units[i] = zbits::GetLE16(v + 66 + 2 * i);
  return v[64];
}

// A piece's image with another namespace in its value.
std::uint32_t SetNamespace(CNtfsFileRecord* rec, const CNtfsFileRecord::t_Place& place, std::uint8_t nameSpace) {
  std::uint8_t image[24 + 8 + 66 + 512];
  if (place.attr.length > sizeof image) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t size = 0;
  const std::uint8_t* v = NameValue(place.attr, &size);
  if (v == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::memcpy(image, place.attr.p, place.attr.length);
  image[(v - place.attr.p) + 65] = nameSpace;
  return rec->ReplaceAt(place, image, place.attr.length);
}

// The $I30 entry of a $FILE_NAME value in its directory's index, with its
// namespace changed.
std::uint32_t RenamespaceEntry(CNtfsIndex* index, CNtfsFileRecord* rec, const std::uint8_t* value,
                               std::uint32_t valueLength, std::uint8_t nameSpace) {
  std::uint8_t entry[16 + 66 + 512 + 8];
  const std::uint32_t length =
      MakeNameEntry(entry, std::uint64_t(rec->GetNumber()) | (std::uint64_t(rec->GetSequence()) << 48), value,
                    valueLength);
  entry[16 + 65] = nameSpace;
  return index->UpdateEntry(entry, length);
}
}  // namespace

std::uint32_t StripShortName(CNtfsFS* volume, CNtfsFileRecord* rec, t_StripCounts* counts) {
  const CNtfsFileRecord::t_Place win32 = FindNameOf(rec, kWin32, ~0ULL);
  const CNtfsFileRecord::t_Place dos = FindNameOf(rec, kDos, ~0ULL);
  const CNtfsFileRecord::t_Place both = FindNameOf(rec, kBoth, ~0ULL);
  std::uint32_t ws = 0, ds = 0;
  const std::uint8_t* wv = win32 ? NameValue(win32.attr, &ws) : nullptr;
  const std::uint8_t* dv = dos ? NameValue(dos.attr, &ds) : nullptr;
  // A long name without its partner, or a pair in two directories, is
  // nothing this volume should rewrite.
  if (bool(win32) != bool(dos) || (both && dos) ||
      (wv != nullptr && dv != nullptr && NtfsRecordOf(zbits::GetLE64(wv)) != NtfsRecordOf(zbits::GetLE64(dv)))) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  ++counts->examined;
  if (!dos && !both) return 0;
  std::uint32_t size = 0;
  const std::uint8_t* first = NameValue(both ? both.attr : win32.attr, &size);
  const std::uint32_t parent = std::uint32_t(NtfsRecordOf(zbits::GetLE64(first)));
  ZYNK_RETURN_IF_ERROR(volume->BeginWrite());
  CNtfsIndex* index = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetDirIndex(parent, &index));
  std::uint8_t value[66 + 512];
  std::memcpy(value, first, size);
  std::uint32_t rc = 0;
  if (!both) {
    // The DOS entry goes, the long name becomes POSIX.
    std::uint16_t units[255];
    const std::uint32_t n = NameUnits(dv, units);
    rc = index->RemoveEntry(units, n, rec->GetNumber());
    if (rc == ZYNK_ERR_NOT_FOUND) rc = 0;
  }
  if (rc == 0) rc = RenamespaceEntry(index, rec, value, size, kPosix);
  if (rc == 0) rc = rec->BeginEdit();
  if (rc == 0) {
    std::uint32_t edit = SetNamespace(rec, FindNameOf(rec, both ? kBoth : kWin32, ~0ULL), kPosix);
    if (edit == 0 && !both) {
      const CNtfsFileRecord::t_Place d = FindNameOf(rec, kDos, ~0ULL);
      edit = d ? rec->RemoveAt(d) : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    rc = rec->EndEdit(edit);
  }
  volume->ReleaseDirIndex(index);
  if (rc == 0) ++counts->stripped;
  return rc;
}

std::uint32_t SetShortName(CNtfsDir* dir, CNtfsFileRecord* rec, CFSObject* object, const std::uint16_t* name,
                           std::uint32_t length, bool quiet) {
  if (length == 0) return 0;
  if (length >= 13) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) {
    return quiet ? 0 : ZYNK_ERR_EXISTS;
  }
  // Characters no 8.3 name holds.
  for (std::uint32_t i = 0; i < length; ++i) {
    if (name[i] < 0x20 || std::strchr("\"*+,/:;<=>?\\[]|", name[i] < 0x80 ? char(name[i]) : 'a') != nullptr) {
      return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    }
  }
  CNtfsFS* volume = dir->GetVolume();
  std::uint16_t dos[12];
  for (std::uint32_t i = 0; i < length; ++i) dos[i] = volume->Upcase(name[i]);
  CNtfsIndex* index = dir->GetIndex();
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(volume->GetMemoryManager()->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // The name may be this file's already, never another one's (in any case).
  std::uint32_t rc = index->FindName(dos, length, false, entry);
  const bool other = rc == 0 && NtfsRecordOf(entry->FileReference()) != rec->GetNumber();
  volume->GetMemoryManager()->Free(entry);
  if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  if (other) return quiet ? 0 : ZYNK_ERR_EXISTS;

  // The long name this file has in the directory: its Win32 or combined
  // name, else a POSIX one.
  const std::uint64_t parent = dir->GetId();
  CNtfsFileRecord::t_Place longName = FindNameOf(rec, kWin32, parent);
  if (!longName) longName = FindNameOf(rec, kBoth, parent);
  if (!longName) longName = FindNameOf(rec, kPosix, parent);
  std::uint32_t size = 0;
  const std::uint8_t* lv = longName ? NameValue(longName.attr, &size) : nullptr;
  if (lv == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint8_t value[66 + 512];
  std::memcpy(value, lv, size);
  std::uint16_t units[255];
  const std::uint32_t n = NameUnits(lv, units);
  const bool same = n == length && volume->CollateNames(units, n, dos, length, false) == 0;
  const std::uint8_t target = same ? kBoth : kWin32;
  const CNtfsFileRecord::t_Place oldDos = FindNameOf(rec, kDos, parent);
  std::uint32_t ds = 0;
  const std::uint8_t* dv = oldDos ? NameValue(oldDos.attr, &ds) : nullptr;
  // Nothing to do when the file already has exactly these names.
  bool unchanged = value[65] == target && (same ? !oldDos : dv != nullptr && dv[64] == length);
  for (std::uint32_t i = 0; unchanged && !same && i < length; ++i) unchanged = zbits::GetLE16(dv + 66 + 2 * i) == dos[i];
  if (unchanged) return 0;
  ZYNK_RETURN_IF_ERROR(volume->BeginWrite());
  // The record first (its long name's namespace, the old DOS name out, the
  // new one in), then the index: a cut in between leaves an entry whose
  // namespace is stale, never a name without its file.
  std::uint8_t dosValue[66 + 24];
  std::memcpy(dosValue, value, 64);
  dosValue[64] = std::uint8_t(length);
  dosValue[65] = kDos;
  for (std::uint32_t i = 0; i < length; ++i) zbits::PutLE16(dosValue + 66 + 2 * i, dos[i]);
  const std::uint32_t dosSize = 66 + 2 * length;
  std::uint16_t oldUnits[255];
  const std::uint32_t oldLength = dv != nullptr ? NameUnits(dv, oldUnits) : 0;
  ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
  rc = SetNamespace(rec, longName, target);
  if (rc == 0 && oldDos) {
    const CNtfsFileRecord::t_Place d = FindNameOf(rec, kDos, parent);
    rc = d ? rec->RemoveAt(d) : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (rc == 0 && !same) {
    // The DOS name's attribute takes the long name's header.
    std::uint8_t image[24 + 96];
    std::memcpy(image, longName.attr.p, 24);
    const std::uint32_t imageLength = 24 + ((dosSize + 7) & ~7u);
    std::memset(image + 24, 0, imageLength - 24);
    zbits::PutLE32(image + 4, imageLength);
    image[9] = 0;
    zbits::PutLE16(image + 10, 24);
    zbits::PutLE32(image + 16, dosSize);
    zbits::PutLE16(image + 20, 24);
    std::memcpy(image + 24, dosValue, dosSize);
    rc = rec->AddAttribute(image, imageLength);
  }
  ZYNK_RETURN_IF_ERROR(rec->EndEdit(rc));
  if (oldLength != 0) {
    rc = index->RemoveEntry(oldUnits, oldLength, rec->GetNumber());
    if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  }
  ZYNK_RETURN_IF_ERROR(RenamespaceEntry(index, rec, value, size, target));
  if (!same) {
    std::uint8_t e[16 + 66 + 24 + 8];
    const std::uint32_t el =
        MakeNameEntry(e, std::uint64_t(rec->GetNumber()) | (std::uint64_t(rec->GetSequence()) << 48), dosValue, dosSize);
    ZYNK_RETURN_IF_ERROR(index->InsertEntry(e, el));
  }
  return object != nullptr ? object->SetShortName(STR_UTF16, dos, length) : 0;
}

}  // namespace ZYNK
