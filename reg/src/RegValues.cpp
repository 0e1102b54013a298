// Value algorithms: lookup by name, data in the value cell, in a data cell or
// as big data, setting and deleting.
#include <algorithm>
#include <cstring>
#include <vector>

#include "reg/src/RegHive.h"

using namespace regfmt;
using zbits::GetLE16;
using zbits::GetLE32;
using zbits::PutLE32;

namespace {

RegValueRecord LoadValue(const RegCell& c) {
  RegValueRecord v{};
  (void)LoadRecord(v, c.data, c.size);
  return v;
}

// "@" alone (or followed by a zero character) names the default value. A
// longer name that merely starts with "@" is an ordinary name.
bool IsDefaultName(const RegName& n) { return n.length >= 1 && n.At(0) == '@' && (n.length == 1 || n.At(1) == 0); }

// Entries a value list is sized for when it holds n values.
std::uint32_t ListBytesFor(std::uint32_t n) {
  std::uint32_t entries = n > 127 ? (n + 127) & ~127u : n;
  std::uint32_t bytes = entries * 4;
  if (bytes > 4096) bytes = (bytes + 4095) & ~4095u;
  return bytes;
}

// Up to four bytes of data live in the value record itself, marked resident;
// longer data lives in `cell`.
void SetValueData(RegValueRecord& v, const void* data, std::uint32_t size, std::uint32_t cell) {
  if (size > 4) {
    v.dataLength = size;
    v.data = cell;
  } else {
    v.dataLength = size | kResidentBit;
    std::uint8_t inl[4] = {0, 0, 0, 0};
    if (size) std::memcpy(inl, data, size);
    v.data = GetLE32(inl);
  }
}

}  // namespace

RegName CRegHive::ValueName(const RegCell& vk) const {
  std::uint16_t len = GetLE16(vk.data + offsetof(RegValueRecord, nameLength));
  bool narrow = (GetLE16(vk.data + offsetof(RegValueRecord, flags)) & kValueCompName) != 0;
  return RegName{vk.data + sizeof(RegValueRecord), !narrow, narrow ? len : static_cast<std::uint32_t>(len / 2)};
}

bool CRegHive::IsBigData(const RegValueRecord& v, const RegCell& cell) const {
  // Data that fits its cell is plain whatever its length: other writers keep
  // long data in one cell, and Windows reads those too.
  return MinorVersion() >= 5 && v.dataLength > kBigDataThreshold && cell.size < v.dataLength &&
         cell.size >= sizeof(RegBigDataRecord) && GetLE16(cell.data) == kSigDb;
}

EngineError CRegHive::ValueByIndex(std::uint32_t key, std::uint32_t index, std::uint32_t* vk) {
  RegCell k = KeyAt(key);
  if (!k) return REG_ERROR(regerr::kInvalid);
  RegKeyRecord kr = LoadKeyRecord(k);
  if (index >= kr.valueCount) return regerr::kNoMore;
  RegCell list = Cell(kr.valueList);
  if (!list || list.size / 4 <= index) return REG_ERROR(regerr::kDamaged);
  std::uint32_t off = GetLE32(list.data + 4 * index);
  if (!ValueAt(off)) return REG_ERROR(regerr::kDamaged);
  *vk = off;
  return 0;
}

EngineError CRegHive::FindValue(std::uint32_t key, const RegName& name, std::uint32_t* listIndex,
                                std::uint32_t* vk) {
  RegCell k = KeyAt(key);
  if (!k) return REG_ERROR(regerr::kInvalid);
  RegKeyRecord kr = LoadKeyRecord(k);
  if (kr.valueCount == 0) return regerr::kNotFound;
  RegCell list = Cell(kr.valueList);
  if (!list || list.size / 4 < kr.valueCount) return REG_ERROR(regerr::kDamaged);
  bool wantDefault = IsDefaultName(name);
  for (std::uint32_t i = 0; i < kr.valueCount; ++i) {
    std::uint32_t off = GetLE32(list.data + 4 * i);
    RegCell v = ValueAt(off);
    if (!v) return REG_ERROR(regerr::kDamaged);
    RegName vn = ValueName(v);
    if ((vn.length == 0 && wantDefault) || RegCompareNames(vn, name) == 0) {
      if (listIndex) *listIndex = i;
      *vk = off;
      return 0;
    }
  }
  return regerr::kNotFound;
}

EngineError CRegHive::ValueData(std::uint32_t vkOff, RegData* out) {
  RegCell vc = ValueAt(vkOff);
  if (!vc) return REG_ERROR(regerr::kDamaged);
  RegValueRecord v = LoadValue(vc);
  *out = RegData{};
  out->type = v.type;
  std::uint32_t len = v.dataLength;
  if (len == 0) return 0;
  if (len & kResidentBit) {
    len &= ~kResidentBit;
    if (len > 4) return REG_ERROR(regerr::kDamaged);
    out->size = len;
    out->data = len ? vc.data + offsetof(RegValueRecord, data) : nullptr;
    return 0;
  }
  RegCell dc = Cell(v.data);
  if (!dc) return REG_ERROR(regerr::kDamaged);
  out->cell = dc.offset;
  if (IsBigData(v, dc)) {
    RegBigDataRecord db{};
    (void)LoadRecord(db, dc.data, dc.size);
    if (db.segmentCount == 0) return REG_ERROR(regerr::kDamaged);
    out->segments = db.segmentCount;
    if (db.segmentCount > 1) {
      out->size = len;
      return REG_ERROR(regerr::kBigData);
    }
    RegCell list = Cell(db.segmentList);
    if (!list || list.size < 4) return REG_ERROR(regerr::kDamaged);
    dc = Cell(GetLE32(list.data));
    if (!dc) return REG_ERROR(regerr::kDamaged);
  }
  if (dc.size < len) {
    m_file->Log(0, "data cell is corrupted. Truncate size\n");
    len = dc.size;
  }
  out->data = dc.data;
  out->size = len;
  return 0;
}

EngineError CRegHive::CopyValueData(std::uint32_t vkOff, void* buffer, std::uint32_t capacity,
                                    std::uint32_t* size, std::uint32_t* type) {
  RegData d;
  EngineError e = ValueData(vkOff, &d);
  if (e && e != regerr::kBigData) return e;
  *type = d.type;
  if (!e) {
    *size = d.size;
    if (d.size > capacity) return REG_ERROR(regerr::kNoMemory);
    if (d.size) std::memcpy(buffer, d.data, d.size);
    return 0;
  }
  // Big data: each segment carries up to 16,344 bytes of the value.
  RegBigDataRecord db{};
  RegCell dc = Cell(d.cell);
  (void)LoadRecord(db, dc.data, dc.size);
  RegCell list = Cell(db.segmentList);
  if (!list || list.size / 4 < db.segmentCount) return REG_ERROR(regerr::kDamaged);
  std::uint32_t total = d.size, done = 0;
  for (std::uint32_t i = 0; i < db.segmentCount && done < total; ++i) {
    RegCell seg = Cell(GetLE32(list.data + 4 * i));
    if (!seg) return REG_ERROR(regerr::kDamaged);
    std::uint32_t take = std::min({seg.size, kBigDataThreshold, total - done});
    if (done + take <= capacity) std::memcpy(static_cast<std::uint8_t*>(buffer) + done, seg.data, take);
    done += take;
  }
  if (done < total) m_file->Log(0, "Big data corrupted\n");
  *size = done;
  if (done > capacity) return REG_ERROR(regerr::kNoMemory);
  return 0;
}

// Writes data longer than 4 bytes into new cells: one plain cell, or big data
// (16,344 bytes in each segment cell of 16,348, a segment list and a "db" cell) where the
// format has it, so that Windows and other readers find it where they look.
EngineError CRegHive::WriteData(const void* data, std::uint32_t size, std::uint32_t* cell) {
  const auto* src = static_cast<const std::uint8_t*>(data);
  if (MinorVersion() < 5 || size <= kBigDataThreshold) {
    EngineError e = AllocCell(kNoCell, size, false, cell);
    if (e) return e;
    std::memcpy(Cell(*cell).data, src, size);
    return 0;
  }
  std::uint32_t count = (size + kBigDataThreshold - 1) / kBigDataThreshold;
  if (count > 0xFFFF) return REG_ERROR(regerr::kInvalid);
  std::vector<std::uint32_t> segs(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t take = std::min(kBigDataThreshold, size - i * kBigDataThreshold);
    EngineError e = AllocCell(kNoCell, kBigDataSegmentCell, false, &segs[i]);
    if (e) return e;
    RegCell seg = Cell(segs[i]);
    std::memcpy(seg.data, src + i * kBigDataThreshold, take);
    std::memset(seg.data + take, 0, seg.size - take);
  }
  std::uint32_t list = 0, db = 0;
  EngineError e = AllocCell(kNoCell, count * 4, false, &list);
  if (e) return e;
  RegCell lc = Cell(list);
  for (std::uint32_t i = 0; i < count; ++i) PutLE32(lc.data + 4 * i, segs[i]);
  e = AllocCell(kNoCell, sizeof(RegBigDataRecord), false, &db);
  if (e) return e;
  RegBigDataRecord rec{};
  rec.signature = kSigDb;
  rec.segmentCount = static_cast<std::uint16_t>(count);
  rec.segmentList = list;
  RegCell dc = Cell(db);
  (void)StoreRecord(rec, dc.data, dc.size);
  *cell = db;
  return 0;
}

EngineError CRegHive::FreeData(const RegValueRecord& v) {
  if ((v.dataLength & kResidentBit) || v.dataLength == 0) return 0;
  RegCell dc = Cell(v.data);
  if (!dc) return 0;  // nothing of ours to give back
  if (IsBigData(v, dc)) {
    RegBigDataRecord db{};
    (void)LoadRecord(db, dc.data, dc.size);
    RegCell list = Cell(db.segmentList);
    if (list) {
      std::uint32_t n = std::min<std::uint32_t>(db.segmentCount, list.size / 4);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t seg = GetLE32(Cell(db.segmentList).data + 4 * i);
        if (CellAt(seg)) ZRETURN_IF_ERROR(FreeCell(seg));
      }
      ZRETURN_IF_ERROR(FreeCell(db.segmentList));
    }
  }
  return FreeCell(dc.offset);
}

EngineError CRegHive::SetValue(std::uint32_t key, const RegName& name, std::uint32_t type, const void* data,
                               std::uint32_t size) {
  if (m_readOnly) return REG_ERROR(regerr::kReadOnly);
  std::uint32_t keyOff = KeyOffset(key);
  if (!KeyAt(keyOff)) return REG_ERROR(regerr::kInvalid);
  if (size > 0x7FFFFFFFu || (size && !data)) return REG_ERROR(regerr::kInvalid);
  bool narrow = false;
  std::uint32_t stored = RegStoreName(name, nullptr, &narrow);
  if (stored > 0xFFFF) return REG_ERROR(regerr::kInvalid);
  std::uint32_t vkOff = 0;
  EngineError e = FindValue(keyOff, name, nullptr, &vkOff);
  if (e && e != regerr::kNotFound) return e;

  if (e == regerr::kNotFound) {
    RegKeyRecord kr = LoadKeyRecord(KeyAt(keyOff));
    if (kr.valueCount != 0) {
      RegCell list = Cell(kr.valueList);
      if (!list || list.size / 4 < kr.valueCount) return REG_ERROR(regerr::kDamaged);
    }
    if (kr.valueCount >= 0x3FFFFFFFu) return REG_ERROR(regerr::kInvalid);
    std::uint32_t dataCell = kNoCell;
    if (size > 4) ZRETURN_IF_ERROR(WriteData(data, size, &dataCell));
    ZRETURN_IF_ERROR(AllocCell(kNoCell, sizeof(RegValueRecord) + stored, false, &vkOff));
    RegCell vc = Cell(vkOff);
    std::memset(vc.data, 0, vc.size);
    RegValueRecord v{};
    v.signature = kSigVk;
    v.nameLength = static_cast<std::uint16_t>(stored);
    v.type = type;
    v.flags = narrow ? kValueCompName : 0;
    SetValueData(v, data, size, dataCell);
    (void)StoreRecord(v, vc.data, vc.size);
    RegStoreName(name, vc.data + sizeof(RegValueRecord), &narrow);

    std::uint32_t n = kr.valueCount + 1;
    std::uint32_t bytes = ListBytesFor(n);
    std::uint32_t list = kr.valueList;
    RegCell lc = kr.valueCount ? Cell(list) : RegCell{};
    if (!lc || lc.size < bytes) {
      ZRETURN_IF_ERROR(AllocCell(kr.valueCount ? list : kNoCell, bytes, true, &list));
      lc = Cell(list);
    }
    PutLE32(lc.data + 4 * (n - 1), vkOff);
    kr = LoadKeyRecord(KeyAt(keyOff));
    kr.valueList = list;
    kr.valueCount = n;
    if (kr.maxValueName < stored) kr.maxValueName = stored;
    if (kr.maxValueData < size) kr.maxValueData = size;
    RegCell k = KeyAt(keyOff);
    (void)StoreRecord(kr, k.data, k.size);
    Touch();
    return 0;
  }

  RegCell vc = ValueAt(vkOff);
  RegValueRecord v = LoadValue(vc);
  bool resident = (v.dataLength & kResidentBit) != 0 || v.dataLength == 0;
  std::uint32_t oldLen = v.dataLength & ~kResidentBit;
  RegCell dc = resident ? RegCell{} : Cell(v.data);
  bool oldBig = !resident && dc && IsBigData(v, dc);
  if (v.type == type && oldLen == size) {
    if (resident && size <= 4) {
      if (size == 0 || std::memcmp(vc.data + offsetof(RegValueRecord, data), data, size) == 0) return 0;
      std::memcpy(vc.data + offsetof(RegValueRecord, data), data, size);
      Touch();
      return 0;
    }
    if (!resident && !oldBig && dc && dc.size >= size) {
      if (std::memcmp(dc.data, data, size) == 0) return 0;
      // Long data that another writer kept in one cell is rewritten as big
      // data, the form Windows reads.
      if (!(MinorVersion() >= 5 && size > kBigDataThreshold)) {
        std::memcpy(dc.data, data, size);
        Touch();
        return 0;
      }
    }
    if (oldBig) {
      std::vector<std::uint8_t> cur(size);
      std::uint32_t got = 0, t = 0;
      if (CopyValueData(vkOff, cur.data(), size, &got, &t) == 0 && got == size &&
          std::memcmp(cur.data(), data, size) == 0)
        return 0;
    }
  }
  // Different data: write the new form first, then give the old cells back,
  // so a failure on the way leaves the old value readable.
  std::uint32_t newCell = kNoCell;
  bool inPlace = size > 4 && !resident && !oldBig && dc && oldLen > 4 && dc.size >= size &&
                 !(MinorVersion() >= 5 && size > kBigDataThreshold);
  if (inPlace) {
    std::memcpy(dc.data, data, size);
    newCell = dc.offset;
  } else {
    if (size > 4) ZRETURN_IF_ERROR(WriteData(data, size, &newCell));
    ZRETURN_IF_ERROR(FreeData(v));
  }
  vc = ValueAt(vkOff);
  v = LoadValue(vc);
  v.type = type;
  SetValueData(v, data, size, newCell);
  (void)StoreRecord(v, vc.data, vc.size);
  RegCell k = KeyAt(keyOff);
  RegKeyRecord kr = LoadKeyRecord(k);
  if (kr.maxValueData < size) {
    kr.maxValueData = size;
    (void)StoreRecord(kr, k.data, k.size);
  }
  Touch();
  return 0;
}

EngineError CRegHive::DeleteValue(std::uint32_t key, const RegName& name) {
  if (m_readOnly) return REG_ERROR(regerr::kReadOnly);
  std::uint32_t keyOff = KeyOffset(key);
  if (!KeyAt(keyOff) || !name.chars || name.length == 0) return REG_ERROR(regerr::kInvalid);
  RegKeyRecord kr = LoadKeyRecord(KeyAt(keyOff));
  if (kr.valueCount == 0) return REG_ERROR(regerr::kNoValue);
  std::uint32_t index = 0, vkOff = 0;
  EngineError e = FindValue(keyOff, name, &index, &vkOff);
  if (e == regerr::kNotFound) return REG_ERROR(regerr::kNoValue);
  if (e) return e;
  RegValueRecord v = LoadValue(ValueAt(vkOff));
  ZRETURN_IF_ERROR(FreeData(v));
  ZRETURN_IF_ERROR(FreeCell(vkOff));
  std::uint32_t n = kr.valueCount - 1;
  std::uint32_t list = kr.valueList;
  if (n) {
    RegCell lc = Cell(list);
    std::memmove(lc.data + 4 * index, lc.data + 4 * (index + 1), 4 * (n - index));
    ZRETURN_IF_ERROR(AllocCell(list, 4 * n, true, &list));
  } else {
    ZRETURN_IF_ERROR(FreeCell(list));
    list = kNoCell;
  }
  RegCell k = KeyAt(keyOff);
  kr = LoadKeyRecord(k);
  kr.valueCount = n;
  kr.valueList = list;
  (void)StoreRecord(kr, k.data, k.size);
  Touch();
  return 0;
}
