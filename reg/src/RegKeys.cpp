// Key algorithms: path lookup through li/lf/lh/ri indexes, enumeration,
// creation with index growth (lf to li, ri above big leaves, leaf splits) and
// deletion.
#include <algorithm>
#include <cstring>
#include <vector>

#include "reg/src/RegHive.h"

using namespace regfmt;
using zbits::GetLE16;
using zbits::GetLE32;
using zbits::PutLE16;
using zbits::PutLE32;

namespace {

constexpr std::uint32_t kLfToLiAbove = 506;
constexpr std::uint32_t kRiAbove = 1012;
constexpr std::uint32_t kLeafFull = 1013;

bool IsLeafSig(std::uint16_t s) { return s == kSigLi || s == kSigLf || s == kSigLh; }
std::uint32_t EntrySize(std::uint16_t s) { return (s == kSigLf || s == kSigLh) ? 8 : 4; }

// An index cell whose entries all lie inside it.
bool IndexFits(const RegCell& c) {
  if (!c || c.size < sizeof(RegIndexHeader)) return false;
  std::uint16_t sig = GetLE16(c.data);
  std::uint64_t need = 4 + std::uint64_t{GetLE16(c.data + 2)} * EntrySize(sig);
  return need <= c.size;
}

std::uint16_t IndexCount(const RegCell& c) { return GetLE16(c.data + 2); }
std::uint32_t EntryCell(const RegCell& c, std::uint32_t i) {
  return GetLE32(c.data + 4 + i * EntrySize(GetLE16(c.data)));
}

// Compares a name with an "lf" hint over the hint's characters.
int CompareHint(const RegName& name, const std::uint8_t* hint) {
  for (std::uint32_t i = 0; i < 4 && i < name.length && hint[i]; ++i) {
    int d = static_cast<int>(RegUpcase(name.At(i))) - static_cast<int>(RegUpcase(hint[i]));
    if (d) return d;
  }
  return 0;
}

}  // namespace

RegName CRegHive::KeyName(const RegCell& key) const {
  std::uint16_t flags = GetLE16(key.data + offsetof(RegKeyRecord, flags));
  std::uint16_t len = GetLE16(key.data + offsetof(RegKeyRecord, nameLength));
  bool narrow = (flags & kKeyCompName) != 0;
  return RegName{key.data + sizeof(RegKeyRecord), !narrow, narrow ? len : static_cast<std::uint32_t>(len / 2)};
}

EngineError CRegHive::LeafKeyName(std::uint32_t leaf, std::uint32_t pos, RegName* name) {
  RegCell c = Cell(leaf);
  RegCell k = KeyAt(EntryCell(c, pos) == 0 ? kNoCell : EntryCell(c, pos));
  if (!k) return REG_ERROR(regerr::kDamaged);
  *name = KeyName(k);
  return 0;
}

// Finds a name in a leaf. `found` gets the entry's position or kNoCell; `pos`
// (when asked) the position a new entry of that name takes.
EngineError CRegHive::SearchLeaf(std::uint32_t leaf, const RegName& name, std::uint32_t* pos,
                                 std::uint32_t* found) {
  RegCell c = Cell(leaf);
  if (!c || c.size < 4 || !IsLeafSig(GetLE16(c.data)) || !IndexFits(c)) return REG_ERROR(regerr::kDamaged);
  std::uint16_t sig = GetLE16(c.data);
  std::uint32_t n = IndexCount(c);
  *found = kNoCell;
  if (sig == kSigLh) {
    std::uint32_t hash = RegNameHash(name);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (GetLE32(c.data + 8 + 8 * i) != hash) continue;
      RegName other;
      EngineError e = LeafKeyName(leaf, i, &other);
      if (e) return e;
      if (RegCompareNames(name, other) == 0) {
        *found = i;
        break;
      }
    }
    // Some writers hash non-ASCII characters without upper-casing them; such
    // a name is looked for by name alone.
    bool ascii = true;
    for (std::uint32_t i = 0; i < name.length && ascii; ++i) ascii = name.At(i) < 0x80;
    for (std::uint32_t i = 0; !ascii && *found == kNoCell && i < n; ++i) {
      RegName other;
      EngineError e = LeafKeyName(leaf, i, &other);
      if (e) return e;
      if (RegCompareNames(name, other) == 0) *found = i;
    }
    if (!pos) return 0;
  }
  std::uint32_t lo = 0, hi = n;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    int cmp = 0;
    if (sig == kSigLf) cmp = CompareHint(name, c.data + 8 + 8 * mid);
    if (cmp == 0) {
      RegName other;
      EngineError e = LeafKeyName(leaf, mid, &other);
      if (e) return e;
      cmp = RegCompareNames(name, other);
    }
    if (cmp == 0) {
      if (sig != kSigLh) *found = mid;
      lo = mid;
      break;
    }
    if (cmp < 0) hi = mid;
    else lo = mid + 1;
  }
  if (pos) {
    *pos = lo;
    return 0;
  }
  // A lookup that missed looks at every entry: hives from other writers can
  // be sorted by another case rule ("_" against letters, say), and a wrong
  // answer here would create a second key of the same name.
  for (std::uint32_t i = 0; *found == kNoCell && i < n; ++i) {
    if (sig == kSigLf && CompareHint(name, c.data + 8 + 8 * i) != 0) continue;
    RegName other;
    EngineError e = LeafKeyName(leaf, i, &other);
    if (e) return e;
    if (RegCompareNames(name, other) == 0) *found = i;
  }
  return 0;
}

// The ri slot whose leaf holds (or would take) a name: the first leaf whose
// last key is not below the name. Past the last leaf a lookup fails and an
// insert takes the last leaf.
EngineError CRegHive::ChooseRiLeaf(std::uint32_t ri, const RegName& name, bool forInsert, std::uint32_t* slot) {
  RegCell c = Cell(ri);
  if (!IndexFits(c) || IndexCount(c) == 0) return REG_ERROR(regerr::kDamaged);
  std::uint32_t n = IndexCount(c);
  std::uint32_t lo = 0, hi = n;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    RegCell leaf = Cell(EntryCell(c, mid));
    if (!leaf || leaf.size < 4 || !IsLeafSig(GetLE16(leaf.data)) || !IndexFits(leaf) || IndexCount(leaf) == 0)
      return REG_ERROR(regerr::kDamaged);
    RegName last;
    EngineError e = LeafKeyName(leaf.offset, IndexCount(leaf) - 1u, &last);
    if (e) return e;
    if (RegCompareNames(name, last) <= 0) hi = mid;
    else lo = mid + 1;
  }
  if (lo == n) {
    if (!forInsert) return regerr::kNotFound;
    lo = n - 1;
  }
  *slot = lo;
  return 0;
}

// Finds a name in a key's index: the leaf and the entry in it, and the ri
// slot of the leaf (kNoCell without an ri). *found is kNoCell when missing.
EngineError CRegHive::FindEntry(std::uint32_t index, const RegName& name, std::uint32_t* leaf, std::uint32_t* slot,
                                std::uint32_t* found) {
  RegCell top = Cell(index);
  if (!top || top.size < 4) return REG_ERROR(regerr::kDamaged);
  std::uint16_t sig = GetLE16(top.data);
  *found = kNoCell;
  *slot = kNoCell;
  *leaf = index;
  if (IsLeafSig(sig)) return SearchLeaf(index, name, nullptr, found);
  if (sig != kSigRi) return REG_ERROR(regerr::kDamaged);
  std::uint32_t guess = 0;
  EngineError e = ChooseRiLeaf(index, name, false, &guess);
  if (e && e != regerr::kNotFound) return e;
  if (!e) {
    *slot = guess;
    *leaf = EntryCell(Cell(index), guess);
    ZRETURN_IF_ERROR(SearchLeaf(*leaf, name, nullptr, found));
    if (*found != kNoCell) return 0;
  }
  // Not where the order puts it: look through the other leaves too.
  std::uint32_t n = IndexCount(Cell(index));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!e && i == guess) continue;
    std::uint32_t l = EntryCell(Cell(index), i);
    ZRETURN_IF_ERROR(SearchLeaf(l, name, nullptr, found));
    if (*found != kNoCell) {
      *slot = i;
      *leaf = l;
      return 0;
    }
  }
  return 0;
}

EngineError CRegHive::FindSubkey(std::uint32_t key, const RegName& name, std::uint32_t* out) {
  RegCell k = KeyAt(key);
  if (!k) return REG_ERROR(regerr::kInvalid);
  RegKeyRecord kr = LoadKeyRecord(k);
  if (kr.subkeyCount == 0) return regerr::kNotFound;
  if (!Cell(kr.subkeyIndex)) return REG_ERROR(regerr::kDamaged);
  std::uint32_t leaf = 0, slot = 0, found = kNoCell;
  ZRETURN_IF_ERROR(FindEntry(kr.subkeyIndex, name, &leaf, &slot, &found));
  if (found == kNoCell) return regerr::kNotFound;
  const std::uint32_t sub = EntryCell(Cell(leaf), found);
  ZRETURN_IF_ERROR(CheckChild(KeyOffset(key), sub));
  *out = sub;
  return 0;
}

EngineError CRegHive::CheckChild(std::uint32_t key, std::uint32_t sub) const {
  if (sub == 0 || sub == key || sub == RootCell()) return REG_ERROR(regerr::kDamaged);
  RegCell c = KeyAt(sub);
  if (!c) return REG_ERROR(regerr::kDamaged);
  const RegKeyRecord r = LoadKeyRecord(c);
  if ((r.flags & kKeyRoot) || r.parent != key) return REG_ERROR(regerr::kDamaged);
  return 0;
}

EngineError CRegHive::OpenPath(std::uint32_t key, const RegName& path, std::uint32_t* out) {
  std::uint32_t cur = KeyOffset(key);
  if (!KeyAt(cur)) return REG_ERROR(regerr::kInvalid);
  std::uint32_t i = 0;
  for (;;) {
    if (i < path.length && path.At(i) == '\\') ++i;
    if (i >= path.length || path.At(i) == 0) {
      *out = cur;
      return 0;
    }
    std::uint32_t end = i;
    while (end < path.length && path.At(end) != '\\') ++end;
    const auto* base = static_cast<const std::uint8_t*>(path.chars);
    RegName part{base + (path.utf16 ? 2 * i : i), path.utf16, end - i};
    std::uint32_t next = 0;
    EngineError e = FindSubkey(cur, part, &next);
    if (e) return e;
    cur = next;
    i = end;
  }
}

EngineError CRegHive::EnumSubkey(std::uint32_t key, std::uint32_t index, std::uint32_t* out) {
  RegCell k = KeyAt(key);
  if (!k) return REG_ERROR(regerr::kInvalid);
  RegKeyRecord kr = LoadKeyRecord(k);
  if (index >= kr.subkeyCount) return regerr::kNoMore;
  RegCell c = Cell(kr.subkeyIndex);
  if (!IndexFits(c)) return REG_ERROR(regerr::kDamaged);
  if (GetLE16(c.data) == kSigRi) {
    std::uint32_t n = IndexCount(c);
    for (std::uint32_t i = 0; i < n; ++i) {
      RegCell leaf = Cell(EntryCell(c, i));
      if (!IndexFits(leaf) || !IsLeafSig(GetLE16(leaf.data))) return REG_ERROR(regerr::kDamaged);
      if (index < IndexCount(leaf)) {
        c = leaf;
        break;
      }
      index -= IndexCount(leaf);
    }
    if (GetLE16(c.data) == kSigRi) return REG_ERROR(regerr::kDamaged);  // counts disagree
  } else if (!IsLeafSig(GetLE16(c.data))) {
    return REG_ERROR(regerr::kDamaged);
  }
  if (index >= IndexCount(c)) return REG_ERROR(regerr::kDamaged);
  std::uint32_t sub = EntryCell(c, index);
  ZRETURN_IF_ERROR(CheckChild(KeyOffset(key), sub));
  *out = sub;
  return 0;
}

EngineError CRegHive::InsertIntoIndex(std::uint32_t index, const RegName& name, std::uint32_t keyCell,
                                      std::uint32_t* newIndex) {
  RegCell c = Cell(index);
  if (!c || c.size < 4 || !IsLeafSig(GetLE16(c.data))) return REG_ERROR(regerr::kDamaged);
  if (!IndexFits(c)) return REG_ERROR(regerr::kDamaged);
  std::uint16_t sig = GetLE16(c.data);
  std::uint32_t es = EntrySize(sig);
  std::uint32_t n = IndexCount(c);
  if (n >= 0xFFFF) return REG_ERROR(regerr::kDamaged);
  std::uint32_t pos = 0, found = kNoCell;
  EngineError e = SearchLeaf(index, name, &pos, &found);
  if (e) return e;
  if (c.size < 4 + (n + 1) * es) {
    std::uint32_t oldCell = c.size + 4;
    std::uint32_t want = std::max(oldCell + oldCell / 2, oldCell + es);
    e = AllocCell(index, want, true, &index);
    if (e) return e;
    c = Cell(index);
  }
  std::memmove(c.data + 4 + (pos + 1) * es, c.data + 4 + pos * es, (n - pos) * es);
  std::uint8_t* entry = c.data + 4 + pos * es;
  PutLE32(entry, keyCell);
  if (sig == kSigLf) {
    std::uint8_t hint[4] = {0, 0, 0, 0};
    for (std::uint32_t i = 0; i < 4 && i < name.length; ++i) {
      std::uint16_t ch = name.At(i);
      if (ch >= 256) break;
      hint[i] = static_cast<std::uint8_t>(ch);
    }
    std::memcpy(entry + 4, hint, 4);
  } else if (sig == kSigLh) {
    PutLE32(entry + 4, RegNameHash(name));
  }
  PutLE16(c.data + 2, static_cast<std::uint16_t>(n + 1));
  Touch();
  *newIndex = index;
  return 0;
}

EngineError CRegHive::CreateSubkey(std::uint32_t parentHandle, const RegName& name, std::uint32_t* out) {
  if (m_readOnly) return REG_ERROR(regerr::kReadOnly);
  std::uint32_t parent = KeyOffset(parentHandle);
  RegCell p = KeyAt(parent);
  if (!p) return REG_ERROR(regerr::kInvalid);
  bool narrow = false;
  std::uint32_t stored = RegStoreName(name, nullptr, &narrow);
  if (name.length == 0 || stored > 0xFFFF) return REG_ERROR(regerr::kInvalid);
  // A backslash would make the key unreachable by path.
  for (std::uint32_t i = 0; i < name.length; ++i)
    if (name.At(i) == '\\') return REG_ERROR(regerr::kInvalid);
  RegKeyRecord pr = LoadKeyRecord(p);
  // Everything that can be found damaged is checked before the first change.
  if (pr.security != kNoCell && !SecurityAt(pr.security)) return REG_ERROR(regerr::kDamaged);
  RegCell oldIndex = Cell(pr.subkeyIndex);
  if (pr.subkeyCount != 0) {
    if (!IndexFits(oldIndex)) return REG_ERROR(regerr::kDamaged);
    std::uint16_t sig = GetLE16(oldIndex.data);
    if (!IsLeafSig(sig) && sig != kSigRi) return REG_ERROR(regerr::kDamaged);
    // A second key of the same name would break the index; the search that
    // finds the insertion place tells.
    std::uint32_t leaf = oldIndex.offset, slot = 0, pos = 0, found = kNoCell;
    if (sig == kSigRi) {
      ZRETURN_IF_ERROR(ChooseRiLeaf(oldIndex.offset, name, true, &slot));
      leaf = EntryCell(oldIndex, slot);
    }
    ZRETURN_IF_ERROR(SearchLeaf(leaf, name, &pos, &found));
    if (found != kNoCell) return REG_ERROR(regerr::kInvalid);
  }

  std::uint32_t cell = 0;
  EngineError e = AllocCell(kNoCell, sizeof(RegKeyRecord) + stored, false, &cell);
  if (e) return e;
  RegCell k = Cell(cell);
  std::memset(k.data, 0, k.size);
  RegKeyRecord kr{};
  kr.signature = kSigNk;
  kr.flags = narrow ? kKeyCompName : 0;
  kr.parent = parent;
  kr.subkeyIndex = kNoCell;
  kr.volatileSubkeyIndex = kNoCell;
  kr.valueList = kNoCell;
  kr.security = pr.security;
  kr.classCell = kNoCell;
  kr.nameLength = static_cast<std::uint16_t>(stored);
  (void)StoreRecord(kr, k.data, k.size);
  RegStoreName(name, k.data + sizeof(RegKeyRecord), &narrow);
  RegName storedName = KeyName(k);

  p = KeyAt(parent);
  pr = LoadKeyRecord(p);
  if (pr.maxSubkeyName < stored) pr.maxSubkeyName = stored;
  if (pr.security != kNoCell) {
    RegCell sk = SecurityAt(pr.security);
    PutLE32(sk.data + offsetof(RegSecurityRecord, refCount),
            GetLE32(sk.data + offsetof(RegSecurityRecord, refCount)) + 1);
  }
  (void)StoreRecord(pr, p.data, p.size);
  Touch();
  ZRETURN_IF_ERROR(AddToIndex(parent, storedName, cell));
  *out = cell;
  return 0;
}

EngineError CRegHive::AddToIndex(std::uint32_t parent, const RegName& storedName, std::uint32_t cell) {
  RegCell p = KeyAt(parent);
  RegKeyRecord pr = LoadKeyRecord(p);
  RegCell oldIndex = Cell(pr.subkeyIndex);
  EngineError e = 0;
  // Prepare the index.
  std::uint32_t index = pr.subkeyIndex;
  if (pr.subkeyCount == 0) {
    // An empty index left behind by another writer is replaced.
    if (oldIndex && IndexFits(oldIndex) && IsLeafSig(GetLE16(oldIndex.data)) && IndexCount(oldIndex) == 0) {
      e = FreeCell(oldIndex.offset);
      if (e) return e;
    }
    e = AllocCell(kNoCell, 12, false, &index);
    if (e) return e;
    RegCell c = Cell(index);
    PutLE16(c.data, MinorVersion() >= 5 ? kSigLh : kSigLf);
    PutLE16(c.data + 2, 0);
  } else {
    RegCell c = Cell(index);
    if (!IndexFits(c)) return REG_ERROR(regerr::kDamaged);
    std::uint16_t sig = GetLE16(c.data);
    std::uint32_t n = IndexCount(c);
    if (sig == kSigLf && n > kLfToLiAbove) {
      for (std::uint32_t i = 0; i < n; ++i) PutLE32(c.data + 4 + 4 * i, GetLE32(c.data + 4 + 8 * i));
      PutLE16(c.data, kSigLi);
      sig = kSigLi;
    }
    if ((sig == kSigLi || sig == kSigLh) && n > kRiAbove) {
      std::uint32_t ri = 0;
      e = AllocCell(kNoCell, 12, false, &ri);
      if (e) return e;
      RegCell r = Cell(ri);
      PutLE16(r.data, kSigRi);
      PutLE16(r.data + 2, 1);
      PutLE32(r.data + 4, index);
      index = ri;
    }
  }
  pr.subkeyIndex = index;

  RegCell top = Cell(index);
  if (GetLE16(top.data) == kSigRi) {
    for (;;) {
      std::uint32_t slot = 0;
      e = ChooseRiLeaf(index, storedName, true, &slot);
      if (e) return e;
      RegCell ri = Cell(index);
      std::uint32_t leaf = EntryCell(ri, slot);
      RegCell lc = Cell(leaf);
      std::uint32_t n = IndexCount(lc);
      if (n < kLeafFull) {
        std::uint32_t newLeaf = 0;
        e = InsertIntoIndex(leaf, storedName, cell, &newLeaf);
        if (e) return e;
        PutLE32(Cell(index).data + 4 + 4 * slot, newLeaf);
        break;
      }
      // Split the full leaf in halves; the upper half goes to a new leaf of
      // the same kind entered in the ri right after it.
      std::uint16_t sig = GetLE16(lc.data);
      std::uint32_t es = EntrySize(sig);
      std::uint32_t keep = n / 2;
      std::uint32_t moved = n - keep;
      std::uint32_t second = 0;
      e = AllocCell(kNoCell, moved * es + 5, false, &second);
      if (e) return e;
      lc = Cell(leaf);
      RegCell sc = Cell(second);
      PutLE16(sc.data, sig);
      PutLE16(sc.data + 2, static_cast<std::uint16_t>(moved));
      std::memcpy(sc.data + 4, lc.data + 4 + keep * es, moved * es);
      PutLE16(lc.data + 2, static_cast<std::uint16_t>(keep));
      ri = Cell(index);
      std::uint32_t rn = IndexCount(ri);
      if (rn >= 0xFFFF) return REG_ERROR(regerr::kDamaged);
      if (ri.size < 4 + (rn + 1) * 4) {
        e = AllocCell(index, ri.size + 4 + 4, true, &index);
        if (e) return e;
        ri = Cell(index);
        pr.subkeyIndex = index;
      }
      std::memmove(ri.data + 4 + (slot + 2) * 4, ri.data + 4 + (slot + 1) * 4, (rn - slot - 1) * 4);
      PutLE32(ri.data + 4 + (slot + 1) * 4, second);
      PutLE16(ri.data + 2, static_cast<std::uint16_t>(rn + 1));
      Touch();
    }
  } else {
    e = InsertIntoIndex(index, storedName, cell, &index);
    if (e) return e;
    pr.subkeyIndex = index;
  }
  pr.subkeyCount = pr.subkeyCount + 1;
  p = KeyAt(parent);
  (void)StoreRecord(pr, p.data, p.size);
  Touch();
  return 0;
}

EngineError CRegHive::ReleaseSecurity(std::uint32_t skCell) {
  RegCell sk = SecurityAt(skCell);
  if (!sk) return REG_ERROR(regerr::kDamaged);
  RegSecurityRecord s{};
  (void)LoadRecord(s, sk.data, sk.size);
  if (s.refCount > 1) {
    s.refCount = s.refCount - 1;
    (void)StoreRecord(s, sk.data, sk.size);
    Touch();
    return 0;
  }
  RegCell next = SecurityAt(s.next), prev = SecurityAt(s.prev);
  if (!next || !prev) return REG_ERROR(regerr::kDamaged);
  PutLE32(next.data + offsetof(RegSecurityRecord, prev), s.prev);
  PutLE32(prev.data + offsetof(RegSecurityRecord, next), s.next);
  return FreeCell(skCell);
}

EngineError CRegHive::RemoveFromIndex(std::uint32_t parent, std::uint32_t keyOff) {
  RegCell k = KeyAt(keyOff);
  RegCell p = KeyAt(parent);
  if (!k || !p) return REG_ERROR(regerr::kDamaged);
  RegKeyRecord pr = LoadKeyRecord(p);
  RegCell top = Cell(pr.subkeyIndex);
  if (pr.subkeyCount == 0 || !IndexFits(top)) return REG_ERROR(regerr::kDamaged);
  // Find the key's own entry.
  std::uint32_t leaf = 0, slot = kNoCell, found = kNoCell;
  ZRETURN_IF_ERROR(FindEntry(top.offset, KeyName(k), &leaf, &slot, &found));
  RegCell lc = Cell(leaf);
  if (found == kNoCell || EntryCell(lc, found) != keyOff) return REG_ERROR(regerr::kDamaged);

  // Remove the entry from its leaf.
  std::uint32_t es = EntrySize(GetLE16(lc.data));
  std::uint32_t n = IndexCount(lc);
  std::memmove(lc.data + 4 + found * es, lc.data + 4 + (found + 1) * es, (n - found - 1) * es);
  PutLE16(lc.data + 2, static_cast<std::uint16_t>(n - 1));
  Touch();
  if (n - 1 == 0) {
    ZRETURN_IF_ERROR(FreeCell(leaf));
    if (slot != kNoCell) {
      RegCell ri = Cell(top.offset);
      std::uint32_t rn = IndexCount(ri);
      std::memmove(ri.data + 4 + slot * 4, ri.data + 4 + (slot + 1) * 4, (rn - slot - 1) * 4);
      PutLE16(ri.data + 2, static_cast<std::uint16_t>(rn - 1));
      if (rn - 1 == 0) {
        ZRETURN_IF_ERROR(FreeCell(top.offset));
        pr.subkeyIndex = kNoCell;
      }
    } else {
      pr.subkeyIndex = kNoCell;
    }
  }
  pr.subkeyCount = pr.subkeyCount - 1;
  if (pr.subkeyCount == 0) {
    pr.maxSubkeyName = 0;
    pr.maxSubkeyClass = 0;
    if (pr.subkeyIndex != kNoCell) {
      // Counts disagreed with the index; an index with no keys left goes.
      RegCell rest = Cell(pr.subkeyIndex);
      if (rest && IndexFits(rest) && IndexCount(rest) == 0) ZRETURN_IF_ERROR(FreeCell(rest.offset));
      pr.subkeyIndex = kNoCell;
    }
  }
  p = KeyAt(parent);
  (void)StoreRecord(pr, p.data, p.size);

  return 0;
}

EngineError CRegHive::DeleteKey(std::uint32_t handle) {
  if (m_readOnly) return REG_ERROR(regerr::kReadOnly);
  std::uint32_t keyOff = KeyOffset(handle);
  RegCell k = KeyAt(keyOff);
  if (!k) return REG_ERROR(regerr::kInvalid);
  RegKeyRecord kr = LoadKeyRecord(k);
  if (kr.subkeyCount != 0 || (kr.flags & kKeyNoDelete)) return REG_ERROR(regerr::kKeyBusy);
  if (kr.parent == 0 || kr.parent == keyOff || !KeyAt(kr.parent)) return REG_ERROR(regerr::kDamaged);

  // Check what will be freed before freeing anything.
  bool ownsData = !(kr.flags & (kKeyLink | kKeyPredef));
  if (ownsData && kr.valueCount != 0) {
    RegCell list = Cell(kr.valueList);
    if (!list || list.size / 4 < kr.valueCount) return REG_ERROR(regerr::kDamaged);
    for (std::uint32_t i = 0; i < kr.valueCount; ++i)
      if (!ValueAt(GetLE32(list.data + 4 * i))) return REG_ERROR(regerr::kDamaged);
  }
  if (!(kr.flags & kKeyLink) && kr.security != kNoCell) {
    RegCell sk = SecurityAt(kr.security);
    if (!sk) return REG_ERROR(regerr::kDamaged);
    RegSecurityRecord s{};
    (void)LoadRecord(s, sk.data, sk.size);
    if (s.refCount <= 1 && (!SecurityAt(s.next) || !SecurityAt(s.prev))) return REG_ERROR(regerr::kDamaged);
  }

  ZRETURN_IF_ERROR(RemoveFromIndex(kr.parent, keyOff));

  if (ownsData) {
    if (kr.valueCount != 0) {
      for (std::uint32_t i = 0; i < kr.valueCount; ++i) {
        RegCell list = Cell(kr.valueList);
        std::uint32_t vk = GetLE32(list.data + 4 * i);
        RegValueRecord v{};
        (void)LoadRecord(v, ValueAt(vk).data, ValueAt(vk).size);
        ZRETURN_IF_ERROR(FreeData(v));
        ZRETURN_IF_ERROR(FreeCell(vk));
      }
      ZRETURN_IF_ERROR(FreeCell(kr.valueList));
    }
  }
  // A predefined-handle key holds its security reference too; it is given
  // back through the list like any other, so the sk chain stays linked.
  if (!(kr.flags & kKeyLink)) {
    if (kr.security != kNoCell) ZRETURN_IF_ERROR(ReleaseSecurity(kr.security));
    if (kr.classLength != 0 && CellAt(kr.classCell)) ZRETURN_IF_ERROR(FreeCell(kr.classCell));
  }
  ZRETURN_IF_ERROR(FreeCell(keyOff));
  Touch();
  return 0;
}

EngineError CRegHive::RenameKey(std::uint32_t handle, const RegName& name, std::uint32_t* out) {
  if (m_readOnly) return REG_ERROR(regerr::kReadOnly);
  std::uint32_t keyOff = KeyOffset(handle);
  RegCell k = KeyAt(keyOff);
  if (!k) return REG_ERROR(regerr::kInvalid);
  RegKeyRecord kr = LoadKeyRecord(k);
  bool narrow = false;
  std::uint32_t stored = RegStoreName(name, nullptr, &narrow);
  if (name.length == 0 || stored > 0xFFFF) return REG_ERROR(regerr::kInvalid);
  if (kr.flags & kKeyRoot) return REG_ERROR(regerr::kInvalid);
  if (kr.parent == 0 || kr.parent == keyOff || !KeyAt(kr.parent)) return REG_ERROR(regerr::kDamaged);
  std::uint32_t other = 0;
  EngineError e = FindSubkey(kr.parent, name, &other);
  if (e == 0 && other != keyOff) return REG_ERROR(regerr::kInvalid);  // the name is taken
  if (e && e != regerr::kNotFound) return e;
  // The subkeys name this key as their parent; they are checked, and
  // remembered for a move, before the key changes.
  std::vector<std::uint32_t> children;
  for (std::uint32_t i = 0; i < kr.subkeyCount; ++i) {
    std::uint32_t sub = 0;
    ZRETURN_IF_ERROR(EnumSubkey(keyOff, i, &sub));
    children.push_back(sub);
  }

  ZRETURN_IF_ERROR(RemoveFromIndex(kr.parent, keyOff));
  std::uint32_t cell = keyOff;
  if (k.size < sizeof(RegKeyRecord) + stored) {
    ZRETURN_IF_ERROR(AllocCell(keyOff, sizeof(RegKeyRecord) + stored, true, &cell));
    for (std::uint32_t sub : children) PutLE32(KeyAt(sub).data + offsetof(RegKeyRecord, parent), cell);
  }
  k = KeyAt(cell);
  kr = LoadKeyRecord(k);
  kr.nameLength = static_cast<std::uint16_t>(stored);
  kr.flags = static_cast<std::uint16_t>((kr.flags & ~kKeyCompName) | (narrow ? kKeyCompName : 0));
  (void)StoreRecord(kr, k.data, k.size);
  RegStoreName(name, k.data + sizeof(RegKeyRecord), &narrow);
  k = KeyAt(cell);
  RegName storedName = KeyName(k);
  RegCell p = KeyAt(kr.parent);
  RegKeyRecord pr = LoadKeyRecord(p);
  if (pr.maxSubkeyName < stored) pr.maxSubkeyName = stored;
  if (pr.maxSubkeyClass < kr.classLength) pr.maxSubkeyClass = kr.classLength;
  (void)StoreRecord(pr, p.data, p.size);
  ZRETURN_IF_ERROR(AddToIndex(kr.parent, storedName, cell));
  Touch();
  *out = cell;
  return 0;
}
