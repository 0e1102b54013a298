// Changes of FAT directories: new entries with their short names, long-name
// parts and numeric tails, deletion of entries and trees, renames, entry
// fields, and visits of every entry.
#include <cstring>

#include "ZYNK_SDK/src/api/UnicodeName.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"
#include "ZYNK_SDK/src/fatfs/FatNameIndex.h"
#include "platform/mirlo/mirlo.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kMaxEntries = 65536;  // the most a FAT directory may hold
constexpr std::uint32_t kMaxTailTries = 999999;

bool IsFree(const std::uint8_t* entry) { return entry[0] == kFatFreeEntry || entry[0] == kFatDeletedEntry; }

// One UTF-16 character (a unit, or a surrogate pair) as a byte of the DOS
// code page; '_' when the code page has no such character.
std::uint8_t OemByte(const std::uint16_t* units, std::uint32_t n, std::uint32_t* used) {
  *used = 1;
  if (units[0] < 0x80) return std::uint8_t(units[0]);
  std::uint32_t take = 1;
  if (units[0] >= 0xD800 && units[0] < 0xDC00 && n > 1 && units[1] >= 0xDC00 && units[1] < 0xE000) take = 2;
  *used = take;
  char utf8[8];
  char oem[4];
  const int u = Utf16ToUtf8(utf8, sizeof utf8, units, take);
  if (u <= 0) return '_';
  const int o = Utf8ToOem(oem, sizeof oem, utf8, std::size_t(u));
  return o == 1 ? std::uint8_t(oem[0]) : std::uint8_t('_');
}

void PutPartUnits(FatDirEntry* part, const std::uint16_t units[13]) {
  auto* b = reinterpret_cast<std::uint8_t*>(part);
  static constexpr std::uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) zbits::PutLE16(b + kOffsets[i], units[i]);
}
}  // namespace

// ---- short names --------------------------------------------------------------

std::uint32_t CFatDir::MakeShortEntryName(const std::uint16_t* units, std::uint32_t n, std::uint8_t shortName[11],
                                          std::uint8_t* caseFlags, bool* needsLong) {
  *caseFlags = 0;
  *needsLong = true;
  // The name as bytes of the code page, then the shared short-name maker.
  char bytes[280];
  std::uint32_t nb = 0;
  for (std::uint32_t i = 0; i < n && nb < sizeof bytes - 1;) {
    std::uint32_t used = 1;
    bytes[nb++] = char(OemByte(units + i, n - i, &used));
    i += used;
  }
  bytes[nb] = 0;
  char cand[16] = {};
  std::uint32_t clen = 0;
  ZYNK_RETURN_IF_ERROR(MakeShortName(m_pStrings, STR_CHAR, bytes, nb, cand, 14, false, &clen));
  if (clen == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  std::uint32_t dot = 0;
  while (dot < clen && cand[dot] != '.') ++dot;
  if (dot == 0) {
    // Nothing before the dot: the name part is a placeholder.
    std::memmove(cand + 1, cand, clen + 1);
    cand[0] = '_';
    ++clen, ++dot;
  }
  // Short names are capitals of the code page, as every FAT writer makes them.
  for (std::uint32_t i = 0; i < clen; ++i) {
    if (i == dot) continue;
    cand[i] = char(OemUpper(std::uint8_t(cand[i])));
    if (!IsShortNameChar(std::uint8_t(cand[i]))) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  }
  const bool hasExt = dot < clen;
  // The candidate's 11 bytes, and the name they read as (in small letters
  // where case flags would show them so).
  auto toShort = [&](std::uint8_t out[11]) {
    std::memset(out, ' ', 11);
    std::uint32_t i = 0, k = 0;
    for (; i < clen && cand[i] != '.' && k < 8; ++i) out[k++] = std::uint8_t(cand[i]);
    while (i < clen && cand[i] != '.') ++i;
    if (i < clen) ++i;
    for (k = 8; i < clen && k < 11; ++i) out[k++] = std::uint8_t(cand[i]);
  };
  auto readsAs = [&](std::uint8_t flags, std::uint16_t out[13]) {
    std::uint8_t name11[11];
    toShort(name11);
    return ShortNameUnits(name11, flags, flags != 0, out);
  };
  std::uint16_t read[13];
  std::uint32_t readLength = readsAs(0, read);
  const std::uint8_t lowerFlags = kFatCaseLowerName | (hasExt ? kFatCaseLowerExt : 0);
  std::uint16_t lowered[13];
  const std::uint32_t loweredLength = readsAs(lowerFlags, lowered);
  auto same = [&](const std::uint16_t* a, std::uint32_t an) {
    return an == n && std::memcmp(a, units, n * sizeof *units) == 0;
  };
  // Small letters through the case flags only for ASCII names: readers
  // disagree on the small letters of the code page's other characters.
  bool ascii = true;
  for (std::uint32_t i = 0; i < n && ascii; ++i) ascii = units[i] < 0x80;
  if (same(read, readLength)) {
    *needsLong = false;
  } else if (ascii && same(lowered, loweredLength)) {
    *needsLong = false;
    *caseFlags = lowerFlags;
  }
  // A short name that lost part of the name (a character dropped, replaced
  // or cut off) is only an abbreviation: it takes a numeric tail, so that it
  // never reads as a name of its own.
  const bool lossy = *needsLong && !UnitsEqualNoCase(read, readLength, units, n);
  auto inUse = [&]() {
    readLength = readsAs(0, read);
    return NameInUse(read, readLength);
  };
  if (*needsLong && (lossy || inUse())) {
    // Names of one stem take their numbers in turn; the search goes on from
    // the last number this directory gave that stem, as every lower one is
    // taken (any deletion forgets it).
    char stem[16];
    std::memcpy(stem, cand, sizeof stem);
    std::uint32_t tries = 0;
    if (m_tailMemo.valid && std::memcmp(m_tailMemo.stem, stem, sizeof stem) == 0) {
      std::memcpy(cand, m_tailMemo.candidate, sizeof cand);
      clen = m_tailMemo.length;
      tries = m_tailMemo.tries;
    } else {
      ZYNK_RETURN_IF_ERROR(AddNumericTail(STR_CHAR, cand, &clen));
    }
    for (; inUse(); ++tries) {
      if (tries >= kMaxTailTries) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      ZYNK_RETURN_IF_ERROR(NextNumericTail(STR_CHAR, cand, &clen));
    }
    m_tailMemo.valid = true;
    std::memcpy(m_tailMemo.stem, stem, sizeof stem);
    std::memcpy(m_tailMemo.candidate, cand, sizeof cand);
    m_tailMemo.length = clen;
    m_tailMemo.tries = tries;
  }
  toShort(shortName);
  // 0xE5 would read as a deleted entry.
  if (shortName[0] == 0xE5) shortName[0] = 0x05;
  return 0;
}

// ---- room for entries ---------------------------------------------------------

std::uint32_t CFatDir::FindFreeRun(std::uint32_t count, std::uint32_t* position) {
  // Everything before the first free entry is in use: the hint moves there.
  while (m_nFreeHint < m_nEntryCount && !IsFree(m_pEntries + std::size_t(m_nFreeHint) * 32)) ++m_nFreeHint;
  std::uint32_t run = 0;
  for (std::uint32_t p = m_nFreeHint; p < m_nEntryCount; ++p) {
    if (!IsFree(m_pEntries + std::size_t(p) * 32)) {
      run = 0;
      continue;
    }
    if (++run == count) {
      *position = p + 1 - count;
      return 0;
    }
  }
  return ZYNK_ERR_NOT_FOUND;
}

std::uint32_t CFatDir::Grow() {
  if (m_nFirstCluster == 0) return ZYNK_FAIL(ZYNK_ERR_CANT_MKDIR);
  const std::uint32_t bpc = m_pVolume->GetBytesPerCluster();
  const std::uint32_t added = bpc / 32;
  if (m_nEntryCount + added > kMaxEntries) return ZYNK_FAIL(ZYNK_ERR_CANT_CREATE_FILE);
  auto* grown = static_cast<std::uint8_t*>(malloc((m_nEntryCount + added) * 32));
  if (grown == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t first = 0, last = 0;
  std::uint32_t rc = m_pVolume->AllocateChain(m_nLastCluster, 1, &first, &last);
  if (rc != 0) {
    free(grown);
    return rc;
  }
  std::memcpy(grown, m_pEntries, std::size_t(m_nEntryCount) * 32);
  std::memset(grown + std::size_t(m_nEntryCount) * 32, 0, bpc);
  free(m_pEntries);
  m_pEntries = grown;
  const std::uint32_t oldClusters = m_nEntryCount * 32 / bpc;
  (void)m_runs.Add(oldClusters, first, 1);
  m_nLastCluster = last;
  MarkDirty(m_nEntryCount, added);
  m_nEntryCount += added;
  return 0;
}

// ---- creation -----------------------------------------------------------------

std::uint32_t CFatDir::CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return CreateObject(type, name, length, true, out);
}

std::uint32_t CFatDir::CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return CreateObject(type, name, length, false, out);
}

std::uint32_t CFatDir::CreateObject(STRType type, const void* name, std::uint32_t length, bool directory,
                                    CFSObject** out) {
  t_FatCounters& c = m_pVolume->Counters();
  ++c.createAttempts;
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  std::uint32_t rc = entry == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY)
                                      : CreateEntry(type, name, length, directory, nullptr, false, nullptr, entry);
  if (rc == 0 && out != nullptr) rc = OpenChild(*entry, out);
  free(entry);
  ++(rc == 0 ? c.createsOk : c.createsFailed);
  return rc;
}

std::uint32_t CFatDir::CreateEntry(STRType type, const void* name, std::uint32_t length, bool directory,
                                   const FatDirEntry* templ, bool moved, CFatDir* movedDir, FatEntryInfo* created) {
  if (!m_pVolume->MayWrite()) {
    return ZYNK_FAIL(m_pVolume->IsInconsistent() ? ZYNK_ERR_INCONSISTENT : ZYNK_ERR_WRITE_PROTECTED);
  }
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  if (length > 256) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
  std::uint16_t units[257];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(ToUnits(type, name, length, units, &n));
  if (n == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  // Names a directory cannot hold: the path separators and the ones with
  // a meaning of their own.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (units[i] == 0 || units[i] == '/' || units[i] == '\\') return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  }
  if ((n == 1 && units[0] == '.') || (n == 2 && units[0] == '.' && units[1] == '.')) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  }
  if (NameInUse(units, n)) return ZYNK_FAIL(ZYNK_ERR_CANT_CREATE_FILE);

  std::uint8_t shortName[11];
  std::uint8_t caseFlags = 0;
  bool needsLong = true;
  ZYNK_RETURN_IF_ERROR(MakeShortEntryName(units, n, shortName, &caseFlags, &needsLong));
  const std::uint32_t parts = needsLong ? (n + 12) / 13 : 0;
  const std::uint32_t count = parts + 1;

  std::uint32_t position = 0;
  std::uint32_t rc = FindFreeRun(count, &position);
  for (std::uint32_t grown = 0; rc != 0; ++grown) {
    if (m_nFirstCluster == 0) return ZYNK_FAIL(ZYNK_ERR_CANT_MKDIR);
    // A long name may need more than one new cluster of entries.
    if (grown > count) return ZYNK_FAIL(ZYNK_ERR_CANT_CREATE_FILE);
    ZYNK_RETURN_IF_ERROR(Grow());
    rc = FindFreeRun(count, &position);
  }

  std::uint16_t date = 0, time = 0;
  DosNow(m_pVolume->GetTime(), &date, &time);
  std::uint32_t newCluster = 0;
  if (directory && templ == nullptr) {
    std::uint32_t last = 0;
    ZYNK_RETURN_IF_ERROR(m_pVolume->AllocateChain(0, 1, &newCluster, &last));
    std::uint8_t* buffer = m_pVolume->GetClusterBuffer();
    std::memset(buffer, 0, m_pVolume->GetBytesPerCluster());
    FatDirEntry dot{};
    std::memset(dot.name, ' ', 11);
    dot.name[0] = '.';
    dot.attributes = kFatAttrDirectory;
    dot.createDate = date, dot.createTime = time;
    dot.writeDate = date, dot.writeTime = time;
    dot.accessDate = date;
    m_pVolume->SetEntryCluster(dot, newCluster);
    (void)StoreRecord(dot, buffer, 32, 0);
    dot.name[1] = '.';
    m_pVolume->SetEntryCluster(dot, IsRoot() ? 0 : m_nFirstCluster);
    (void)StoreRecord(dot, buffer, 64, 32);
    rc = m_pVolume->TransferClusters(newCluster, 1, buffer, true);
    if (rc != 0) {
      (void)m_pVolume->FreeChainFrom(newCluster, 0, nullptr);
      return rc;
    }
  } else if (moved && templ != nullptr && (templ->attributes & kFatAttrDirectory)) {
    ZYNK_RETURN_IF_ERROR(FixDotDot(movedDir, *templ));
  }

  if (parts != 0) {
    const std::uint8_t sum = ShortNameChecksum(shortName);
    for (std::uint32_t k = 0; k < parts; ++k) {
      const std::uint32_t ordinal = parts - k;
      FatDirEntry part;
      // A part's byte 12 is its type, 0: a reused slot's case flags would
      // make the part one that checkers reject.
      std::memset(&part, 0, sizeof part);
      part.name[0] = char(ordinal | (k == 0 ? kFatLfnLast : 0));
      part.attributes = kFatAttrLongName;
      part.createTimeTenth = sum;
      std::uint16_t chunk[13];
      for (std::uint32_t u = 0; u < 13; ++u) {
        const std::uint32_t at = (ordinal - 1) * 13 + u;
        chunk[u] = at < n ? units[at] : at == n ? 0 : 0xFFFF;
      }
      PutPartUnits(&part, chunk);
      WriteEntry(position + k, part);
    }
  }
  FatDirEntry e{};
  if (templ != nullptr) {
    e = *templ;
  } else {
    e.attributes = directory ? (kFatAttrDirectory | kFatAttrArchive) : kFatAttrArchive;
    e.createDate = date, e.createTime = time;
    e.writeDate = date, e.writeTime = time;
    m_pVolume->SetEntryCluster(e, newCluster);
  }
  std::memcpy(e.name, shortName, 11);
  e.ntReserved = caseFlags;
  e.accessDate = date;
  WriteEntry(position + parts, e);
  if (m_pIndex != nullptr) {
    t_Parsed p;
    std::uint32_t next = 0;
    if (ParseObject(position, &p, &next)) IndexObject(p, true);
  }
  return DescribeEntry(position, created);
}

std::uint32_t CFatDir::AddLabelEntry(const std::uint8_t label[11]) {
  std::uint32_t position = 0;
  if (FindFreeRun(1, &position) != 0) {
    ZYNK_RETURN_IF_ERROR(Grow());
    ZYNK_RETURN_IF_ERROR(FindFreeRun(1, &position));
  }
  FatDirEntry e{};
  std::memcpy(e.name, label, 11);
  e.attributes = kFatAttrVolumeId;
  std::uint16_t date = 0, time = 0;
  DosNow(m_pVolume->GetTime(), &date, &time);
  e.writeDate = date, e.writeTime = time;
  WriteEntry(position, e);
  return 0;
}

std::uint32_t CFatDir::FixDotDot(CFatDir* moved, const FatDirEntry& entry) {
  // The moved directory's ".." names its new parent (0 for the root).
  const std::uint32_t parentCluster = IsRoot() ? 0 : m_nFirstCluster;
  if (moved != nullptr) {
    FatDirEntry dotdot;
    if (moved->m_nEntryCount < 2 || !moved->ReadEntry(1, &dotdot)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    m_pVolume->SetEntryCluster(dotdot, parentCluster);
    moved->WriteEntry(1, dotdot);
    return 0;
  }
  const std::uint32_t cluster = m_pVolume->GetEntryCluster(entry);
  if (!m_pVolume->IsClusterNumber(cluster)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint8_t* buffer = m_pVolume->GetClusterBuffer();
  ZYNK_RETURN_IF_ERROR(m_pVolume->TransferClusters(cluster, 1, buffer, false));
  FatDirEntry dotdot;
  if (!LoadRecord(dotdot, buffer, m_pVolume->GetBytesPerCluster(), 32)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  m_pVolume->SetEntryCluster(dotdot, parentCluster);
  (void)StoreRecord(dotdot, buffer, m_pVolume->GetBytesPerCluster(), 32);
  return m_pVolume->TransferClusters(cluster, 1, buffer, true);
}

// ---- deletion -----------------------------------------------------------------

std::uint32_t CFatDir::DeleteEntry(const FatEntryInfo& entry) {
  const std::uint32_t first = std::uint32_t(entry.position);
  if (entry.position < 0 || entry.entryCount == 0 || first + entry.entryCount > m_nEntryCount) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (m_pIndex != nullptr) {
    t_Parsed p;
    std::uint32_t next = 0;
    if (ParseObject(first, &p, &next)) IndexObject(p, false);
  }
  m_tailMemo.valid = false;
  for (std::uint32_t i = 0; i < entry.entryCount; ++i) m_pEntries[std::size_t(first + i) * 32] = kFatDeletedEntry;
  MarkDirty(first, entry.entryCount);
  if (first < m_nFreeHint) m_nFreeHint = first;
  return 0;
}

std::uint32_t CFatDir::DeleteTree(const FatEntryInfo& entry, std::uint32_t depth) {
  if (depth > kFatMaxDirDepth) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const bool isDir = (entry.raw.attributes & kFatAttrDirectory) != 0;
  if (isDir && m_pVolume->IsClusterNumber(entry.firstCluster)) {
    CFSObject* object = nullptr;
    ZYNK_RETURN_IF_ERROR(OpenChild(entry, &object));
    auto* child = static_cast<CFatDir*>(object);
    auto* inner = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
    std::uint32_t rc = inner == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
    t_Parsed p;
    for (std::uint32_t pos = 2; rc == 0 && pos < child->m_nEntryCount;) {
      std::uint32_t next = pos + 1;
      if (child->ParseObject(pos, &p, &next)) {
        child->FillInfo(p, inner);
        rc = child->DeleteTree(*inner, depth + 1);
      }
      pos = next;
    }
    free(inner);
    // The emptied directory's entries are not written back: its clusters go.
    child->m_bDirty = false;
    child->Detach();
    delete child;
    if (rc != 0) return rc;
  }
  if (m_pVolume->IsClusterNumber(entry.firstCluster)) {
    ZYNK_RETURN_IF_ERROR(m_pVolume->FreeChainFrom(entry.firstCluster, 0, nullptr));
  }
  return DeleteEntry(entry);
}

std::uint32_t CFatDir::Delete(STRType type, const void* name, std::uint32_t length) {
  if (!m_pVolume->MayWrite()) {
    return ZYNK_FAIL(m_pVolume->IsInconsistent() ? ZYNK_ERR_INCONSISTENT : ZYNK_ERR_WRITE_PROTECTED);
  }
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, FAT_FIND_ANY, entry);
  if (rc != 0) rc = ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  if (rc == 0 && FindOpen(*entry) != nullptr) {
    rc = ZYNK_FAIL((entry->raw.attributes & kFatAttrDirectory) ? ZYNK_ERR_DELETE_OPEN_DIR : ZYNK_ERR_DELETE_OPEN_FILE);
  }
  if (rc == 0) rc = DeleteTree(*entry, 0);
  free(entry);
  return rc;
}

// ---- renaming -----------------------------------------------------------------

void CFatDir::MoveChild(CFSObject* object, CFatDir* to) {
  CFSObject*& head = object->GetObjectType() == OBJECT_FILE ? m_pOpenFiles : m_pOpenDirs;
  if (head == object) head = object->GetNext();
  object->RemoveFromList(object);
  if (object->GetObjectType() == OBJECT_FILE) {
    auto* f = static_cast<CFatFile*>(object);
    f->m_pParent = to, f->m_pNext = f->m_pPrev = nullptr;
  } else {
    auto* d = static_cast<CFatDir*>(object);
    d->m_pParent = to, d->m_pNext = d->m_pPrev = nullptr;
  }
  to->AddOpenChild(object);
}

std::uint32_t CFatDir::Reinit(CFSObject* object, const FatEntryInfo& entry) {
  const t_FileInfo& fi = entry.info;
  const STRType t = STRType(std::uint32_t(fi.strType));
  ZYNK_RETURN_IF_ERROR(object->SetName(t, fi.name, fi.nameLength));
  ZYNK_RETURN_IF_ERROR(object->SetShortName(t, fi.shortName, fi.shortNameLength));
  if (object->GetObjectType() == OBJECT_FILE) {
    auto* f = static_cast<CFatFile*>(object);
    f->m_nEntryPos = std::uint32_t(entry.position);
    f->m_nEntrySpan = entry.entryCount;
  } else {
    auto* d = static_cast<CFatDir*>(object);
    d->m_nEntryPos = std::uint32_t(entry.position);
    d->m_nEntrySpan = entry.entryCount;
  }
  return 0;
}

std::uint32_t CFatDir::Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                              CFSObject* target, const void* newName, std::uint32_t newLength) {
  if (!m_pVolume->MayWrite()) {
    return ZYNK_FAIL(m_pVolume->IsInconsistent() ? ZYNK_ERR_INCONSISTENT : ZYNK_ERR_WRITE_PROTECTED);
  }
  if (oldName == nullptr || newName == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* to = target != nullptr ? static_cast<CFatDir*>(target) : this;
  if (to->m_pVolume != m_pVolume || to->GetObjectType() != OBJECT_DIR) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (to == this && type == newType && oldLength == newLength &&
      m_pStrings->strncmp(type, oldName, newName, oldLength) == 0) {
    return 0;
  }
  auto* old = static_cast<FatEntryInfo*>(malloc(2 * sizeof(FatEntryInfo)));
  if (old == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  FatEntryInfo* made = old + 1;
  std::uint32_t rc = Lookup(type, oldName, oldLength, FAT_FIND_ANY, old);
  const bool isDir = rc == 0 && (old->raw.attributes & kFatAttrDirectory) != 0;
  CFSObject* open = rc == 0 ? FindOpen(*old) : nullptr;
  if (rc == 0 && isDir && to != this) {
    // A directory cannot move into its own tree.
    std::uint32_t depth = 0;
    for (CFSObject* p = to; p != nullptr && depth <= kFatMaxDirDepth; p = p->GetParent(), ++depth) {
      if (static_cast<CFatDir*>(p)->m_nFirstCluster == old->firstCluster) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    }
  }
  if (rc == 0 && open != nullptr && to != this && open->GetRefCount() != 0) {
    // Its handles hold references along the old path.
    rc = ZYNK_FAIL(isDir ? ZYNK_ERR_DELETE_OPEN_DIR : ZYNK_ERR_DELETE_OPEN_FILE);
  }
  // A rename that changes only the case of the name finds its own entry
  // under the new name: the old entries make room first.
  bool self = false;
  if (rc == 0 && to == this) {
    std::uint32_t e = Lookup(newType, newName, newLength, FAT_FIND_ANY, made);
    self = e == 0 && made->position == old->position;
  }
  std::uint8_t saved[21];
  if (rc == 0 && self) {
    for (std::uint32_t i = 0; i < old->entryCount && i < 21; ++i) {
      saved[i] = m_pEntries[std::size_t(old->position + std::int32_t(i)) * 32];
    }
    rc = DeleteEntry(*old);
  }
  if (rc == 0) {
    CFatDir* movedDir = isDir && open != nullptr ? static_cast<CFatDir*>(open) : nullptr;
    rc = to->CreateEntry(newType, newName, newLength, isDir, &old->raw, to != this, movedDir, made);
    if (rc != 0 && self) {
      for (std::uint32_t i = 0; i < old->entryCount && i < 21; ++i) {
        m_pEntries[std::size_t(old->position + std::int32_t(i)) * 32] = saved[i];
      }
      DropIndex();
    }
  }
  if (rc == 0 && !self) rc = DeleteEntry(*old);
  if (rc == 0 && open != nullptr) {
    if (to != this) MoveChild(open, to);
    rc = Reinit(open, *made);
  }
  free(old);
  return rc;
}

// ---- entry fields -------------------------------------------------------------

std::uint32_t CFatDir::SetEntryFields(std::uint32_t shortPosition, const t_FileInfo* info, std::uint32_t fieldMask) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  FatDirEntry e;
  if (!ReadEntry(shortPosition, &e)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  bool changed = false;
  if (fieldMask & 0x01) {
    // Read-only, hidden, system and archive change; the directory and label
    // bits stay what the entry is.
    e.attributes = std::uint8_t((e.attributes & (kFatAttrDirectory | kFatAttrVolumeId)) |
                                (std::uint32_t(info->attributes) & 0x27));
    changed = true;
  }
  if (fieldMask & 0x08) {
    std::uint16_t d = 0, t = 0;
    DosFromFileTime(info->creationTime, &d, &t);
    e.createDate = d, e.createTime = t;
    changed = true;
  }
  if (fieldMask & 0x04) {
    std::uint16_t d = 0, t = 0;
    DosFromFileTime(info->lastWriteTime, &d, &t);
    e.writeDate = d, e.writeTime = t;
    changed = true;
  }
  if (fieldMask & 0x10) {
    std::uint16_t d = 0, t = 0;
    DosFromFileTime(info->lastAccessTime, &d, &t);
    e.accessDate = d;
    changed = true;
  }
  if (changed) WriteEntry(shortPosition, e);
  return 0;
}

std::uint32_t CFatDir::SetEntryInfo(STRType type, const void* name, std::uint32_t length, const t_FileInfo* info,
                                    std::uint32_t fieldMask) {
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, FAT_FIND_ANY, entry);
  if (rc == 0) rc = SetEntryFields(std::uint32_t(entry->position) + entry->entryCount - 1, info, fieldMask);
  free(entry);
  return rc;
}

std::uint32_t CFatDir::Visit(std::uint32_t from, FatEntryVisitor visitor, void* context) {
  for (std::uint32_t pos = from; pos < m_nEntryCount; ++pos) {
    FatDirEntry e;
    (void)ReadEntry(pos, &e);
    if (!visitor(this, pos, e, context)) break;
  }
  return 0;
}

namespace {
// The "." and ".." entries that open every subdirectory.
bool IsDotEntry(const FatDirEntry& e) {
  static const char kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  static const char kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  return (e.attributes & kFatAttrDirectory) != 0 &&
         (std::memcmp(e.name, kDot, 11) == 0 || std::memcmp(e.name, kDotDot, 11) == 0);
}
}  // namespace

std::uint32_t CFatDir::CountEntries(bool* empty, std::uint32_t* first, std::uint32_t* second) {
  std::uint32_t n = 0;
  t_Parsed p;
  for (std::uint32_t pos = 0; pos < m_nEntryCount;) {
    std::uint32_t next = pos + 1;
    // A subdirectory's "." and ".." entries are not its contents.
    if (ParseObject(pos, &p, &next) && !IsDotEntry(p.raw)) {
      ++n;
      if (first == nullptr && second == nullptr) break;
    }
    pos = next;
  }
  if (empty != nullptr) *empty = n == 0;
  if (first != nullptr) *first = n;
  if (second != nullptr) *second = n;
  return 0;
}

}  // namespace ZYNK
