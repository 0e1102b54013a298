// FAT directories held whole in memory: loading and writing back, the scan
// that decodes long names, lookups, searches, entry records and the open
// children.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"
#include "ZYNK_SDK/src/fatfs/FatNameIndex.h"

namespace ZYNK {

namespace {
// Directories below this many entries are scanned; larger ones get a name index.
constexpr std::uint32_t kIndexThreshold = 128;

bool HasWildcards(STRType type, const void* s, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t c = type == STR_UTF16 ? static_cast<const std::uint16_t*>(s)[i] : static_cast<const std::uint8_t*>(s)[i];
    if (c == '*' || c == '?' || c == '|') return true;
  }
  return false;
}

// The 13 units of a long-name part, in their order.
void PartUnits(const FatDirEntry& raw, std::uint16_t units[13]) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&raw);
  static constexpr std::uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) units[i] = zbits::GetLE16(b + kOffsets[i]);
}
}  // namespace

CFatDir* CFatFS::GetFatRoot() const { return static_cast<CFatDir*>(m_pRoot); }

// ---- enumerator ---------------------------------------------------------------

CFatDirEnum::CFatDirEnum(CMemoryManager* manager, CFatFS* volume) : CEnum(manager), m_pVolume(volume) {
  m_pVolume->CountSearch(1);
}

CFatDirEnum::~CFatDirEnum() {
  m_pVolume->CountSearch(-1);
  free(m_pMaskBytes);
  free(m_pMaskUnits);
}

std::uint32_t CFatDirEnum::SetMask(STRType type, const void* mask, std::uint32_t length) {
  const std::uint32_t cs = GetCharSize(type);
  if (cs == 0 || mask == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (length == 0xFFFFFFFF) length = m_pVolume->GetStrings()->strlen(type, mask);
  void* copy = malloc((length + 1) * cs);
  if (copy == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memcpy(copy, mask, std::size_t(length) * cs);
  std::memset(static_cast<std::uint8_t*>(copy) + std::size_t(length) * cs, 0, cs);
  if (type == STR_CHAR) {
    m_pMaskBytes = static_cast<char*>(copy);
    m_nMaskBytes = length;
  } else {
    m_pMaskUnits = static_cast<std::uint16_t*>(copy);
    m_nMaskUnits = length;
  }
  const std::uint32_t first =
      length == 0 ? 0 : (type == STR_CHAR ? std::uint8_t(m_pMaskBytes[0]) : m_pMaskUnits[0]);
  m_bMatchAll = length == 1 && first == '*';
  m_bWildcards = HasWildcards(type, copy, length);
  return 0;
}

std::uint32_t CFatDirEnum::NeedBytes() {
  if (m_pMaskBytes != nullptr) return 0;
  if (m_pMaskUnits == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pMaskBytes = static_cast<char*>(malloc(2 * m_nMaskUnits + 1));
  if (m_pMaskBytes == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t written = 0;
  m_pVolume->GetStrings()->Convert(STR_UTF16, m_pMaskUnits, m_nMaskUnits, m_pMaskBytes, 2 * m_nMaskUnits + 1,
                                   &written);
  m_pMaskBytes[written] = 0;
  m_nMaskBytes = written;
  return 0;
}

std::uint32_t CFatDirEnum::NeedUnits() {
  if (m_pMaskUnits != nullptr) return 0;
  if (m_pMaskBytes == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pMaskUnits = static_cast<std::uint16_t*>(malloc(2 * (m_nMaskBytes + 1)));
  if (m_pMaskUnits == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t written = 0;
  m_pVolume->GetStrings()->Convert(STR_CHAR, m_pMaskBytes, m_nMaskBytes, m_pMaskUnits, m_nMaskBytes + 1, &written);
  m_pMaskUnits[written] = 0;
  m_nMaskUnits = written;
  return 0;
}

bool CFatDirEnum::MatchesShort(const char* name, std::uint32_t length) {
  if (m_bMatchAll) return true;
  if (NeedBytes() != 0) return false;
  if (!m_bWildcards) {
    if (length != m_nMaskBytes) return false;
    CStrings* s = m_pVolume->GetStrings();
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint32_t a = std::uint8_t(name[i]), b = std::uint8_t(m_pMaskBytes[i]);
      if (a != b && s->toupper(a) != s->toupper(b)) return false;
    }
    return true;
  }
  return m_pVolume->GetStrings()->MatchnMask(STR_CHAR, name, m_pMaskBytes, length, 0) == 0;
}

bool CFatDirEnum::MatchesLong(const std::uint16_t* name, std::uint32_t length) {
  if (m_bMatchAll) return true;
  if (NeedUnits() != 0) return false;
  if (!m_bWildcards) return UnitsEqualNoCase(name, length, m_pMaskUnits, m_nMaskUnits);
  return m_pVolume->GetStrings()->MatchnMask(STR_UTF16, name, m_pMaskUnits, length, 0) == 0;
}

// ---- the directory object -----------------------------------------------------

CFatDir::CFatDir(CMemoryManager* manager, CStrings* strings, CFatFS* volume)
    : CDir(manager, strings), m_pVolume(volume), m_runs(manager, kFatRunCacheBytes) {
  m_pVolume->CountDir(1);
}

CFatDir::~CFatDir() {
  // Open children go first, so that nothing keeps pointing at this object.
  while (m_pOpenFiles != nullptr) (void)CloseFile(m_pOpenFiles);
  while (m_pOpenDirs != nullptr) (void)CloseDir(m_pOpenDirs);
  (void)Flush(false);
  delete m_pIndex;
  free(m_pEntries);
  m_pVolume->CountDir(-1);
}

bool CFatDir::ReadEntry(std::uint32_t position, FatDirEntry* e) const {
  if (position >= m_nEntryCount) return false;
  return LoadRecord(*e, m_pEntries, std::size_t(m_nEntryCount) * 32, std::size_t(position) * 32);
}

void CFatDir::WriteEntry(std::uint32_t position, const FatDirEntry& e) {
  if (position >= m_nEntryCount) return;
  (void)StoreRecord(e, m_pEntries, std::size_t(m_nEntryCount) * 32, std::size_t(position) * 32);
  MarkDirty(position, 1);
}

void CFatDir::MarkDirty(std::uint32_t first, std::uint32_t count) {
  m_bDirty = true;
  if (first < m_nDirtyFirst) m_nDirtyFirst = first;
  if (first + count > m_nDirtyEnd) m_nDirtyEnd = first + count;
}

std::uint32_t CFatDir::LoadRoot() {
  static const char kRootName[] = "/";
  ZYNK_RETURN_IF_ERROR(Init(nullptr, STR_CHAR, kRootName, OBJECT_DIR, 1, STR_CHAR, nullptr, 0xFFFFFFFF));
  m_nFirstCluster = m_pVolume->GetRootCluster();
  if (m_nFirstCluster == 0) {
    ZYNK_RETURN_IF_ERROR(m_pVolume->ReadRootRegion(&m_pEntries, &m_nEntryCount));
    return 0;
  }
  return LoadChain();
}

std::uint32_t CFatDir::LoadChain() {
  if (!m_pVolume->IsClusterNumber(m_nFirstCluster)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint32_t clusters = 0;
  ZYNK_RETURN_IF_ERROR(m_pVolume->CountChain(m_nFirstCluster, &clusters, &m_nLastCluster));
  const std::uint64_t bytes = std::uint64_t(clusters) * m_pVolume->GetBytesPerCluster();
  // FAT directories hold at most 65,536 entries; a longer chain is damage.
  if (clusters == 0 || bytes > 65536ULL * 32) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  m_nEntryCount = std::uint32_t(bytes / 32);
  m_pEntries = static_cast<std::uint8_t*>(malloc(std::uint32_t(bytes)));
  if (m_pEntries == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (!m_runs.Add(0, m_nFirstCluster, 1)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t done = 0;
  ZYNK_RETURN_IF_ERROR(
      m_pVolume->TransferChain(&m_runs, m_nFirstCluster, 0, std::uint32_t(bytes), m_pEntries, false, &done));
  if (done != bytes) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  return 0;
}

std::uint32_t CFatDir::Load(CFatDir* parent, const FatEntryInfo& entry) {
  const t_FileInfo& fi = entry.info;
  const STRType type = STRType(std::uint32_t(fi.strType));
  const std::uint32_t cs = GetCharSize(type);
  ZYNK_RETURN_IF_ERROR(Init(parent, type, fi.name, OBJECT_DIR, fi.nameLength, type,
                            cs != 0 && fi.hasShortName ? fi.shortName : nullptr, fi.shortNameLength));
  m_nFirstCluster = entry.firstCluster;
  m_nEntryPos = std::uint32_t(entry.position);
  m_nEntrySpan = entry.entryCount;
  if (m_nFirstCluster == 1 || m_nFirstCluster >= m_pVolume->GetClusterLimit()) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  // A directory whose cluster is that of one of its ancestors would make a
  // tree without end.
  if (m_nFirstCluster == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  ZYNK_RETURN_IF_ERROR(parent->RefuseAncestor(m_nFirstCluster));
  return LoadChain();
}

std::uint32_t CFatDir::Flush(bool release) {
  std::uint32_t rc = 0;
  if (m_bDirty && m_pEntries != nullptr) {
    if (m_nFirstCluster == 0) {
      rc = m_pVolume->WriteRootRegion(m_pEntries, m_nEntryCount);
    } else {
      // Only the clusters that hold changed entries are written.
      const std::uint32_t bpc = m_pVolume->GetBytesPerCluster();
      std::uint64_t from = std::uint64_t(m_nDirtyFirst) * 32 / bpc * bpc;
      std::uint64_t to = (std::uint64_t(m_nDirtyEnd) * 32 + bpc - 1) / bpc * bpc;
      const std::uint64_t size = std::uint64_t(m_nEntryCount) * 32;
      if (m_nDirtyFirst == 0xFFFFFFFF || to > size) from = 0, to = size;
      std::uint32_t done = 0;
      rc = m_pVolume->TransferChain(&m_runs, m_nFirstCluster, from, std::uint32_t(to - from), m_pEntries + from, true,
                                    &done);
      if (rc == 0 && done != to - from) rc = ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
    }
    if (rc == 0) {
      m_bDirty = false;
      m_nDirtyFirst = 0xFFFFFFFF;
      m_nDirtyEnd = 0;
    }
  }
  if (release) delete this;
  return rc;
}

std::uint32_t CFatDir::CloseDir(CFSObject* child) {
  CFSObject* p = m_pOpenDirs;
  while (p != nullptr && p != child) p = p->GetNext();
  if (p == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  auto* dir = static_cast<CFatDir*>(child);
  while (dir->m_pOpenFiles != nullptr) ZYNK_RETURN_IF_ERROR(dir->CloseFile(dir->m_pOpenFiles));
  while (dir->m_pOpenDirs != nullptr) ZYNK_RETURN_IF_ERROR(dir->CloseDir(dir->m_pOpenDirs));
  child->Detach();
  return dir->Flush(true);
}

std::uint32_t CFatDir::CloseFile(CFSObject* child) {
  CFSObject* p = m_pOpenFiles;
  while (p != nullptr && p != child) p = p->GetNext();
  if (p == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  child->Detach();
  return child->Flush(true);
}

// ---- parsing and scanning -----------------------------------------------------

bool CFatDir::ParseObject(std::uint32_t pos, t_Parsed* out, std::uint32_t* next) {
  *next = pos + 1;
  FatDirEntry e;
  if (!ReadEntry(pos, &e) || std::uint8_t(e.name[0]) == kFatFreeEntry || std::uint8_t(e.name[0]) == kFatDeletedEntry) return false;
  out->longLength = 0;
  out->first = pos;
  if (e.attributes == kFatAttrLongName) {
    const std::uint32_t n = std::uint8_t(e.name[0]) & 0x3F;
    if (n == 0 || n > 20 || pos + n >= m_nEntryCount) return false;
    std::uint16_t units[13];
    for (std::uint32_t i = 0; i < n; ++i) {
      FatDirEntry part;
      (void)ReadEntry(pos + i, &part);
      if (part.attributes != kFatAttrLongName || std::uint8_t(part.name[0]) == kFatFreeEntry ||
          std::uint8_t(part.name[0]) == kFatDeletedEntry) {
        return false;
      }
      PartUnits(part, units);
      std::memcpy(out->longName + (n - 1 - i) * 13, units, sizeof units);
    }
    FatDirEntry shortEntry;
    (void)ReadEntry(pos + n, &shortEntry);
    if (std::uint8_t(shortEntry.name[0]) == kFatFreeEntry || std::uint8_t(shortEntry.name[0]) == kFatDeletedEntry ||
        (shortEntry.attributes & kFatAttrVolumeId) != 0) {
      return false;
    }
    std::uint32_t length = 0;
    while (length < n * 13 && length < 256 && out->longName[length] != 0) ++length;
    out->longLength = length;
    out->shortPos = pos + n;
    out->raw = shortEntry;
    *next = pos + n + 1;
    return true;
  }
  if ((e.attributes & kFatAttrVolumeId) != 0) return false;
  out->shortPos = pos;
  out->raw = e;
  return true;
}

void CFatDir::FillInfo(const t_Parsed& p, FatEntryInfo* out) {
  std::memset(out, 0, sizeof *out);
  const FatDirEntry& e = p.raw;
  t_FileInfo& fi = out->info;
  fi.creationTime = FileTimeFromDos(e.createDate, e.createTime);
  fi.lastWriteTime = FileTimeFromDos(e.writeDate, e.writeTime);
  // The access date has no time of day.
  fi.lastAccessTime = e.accessDate != 0 ? FileTimeFromDos(e.accessDate, 0) : std::uint64_t(fi.lastWriteTime);
  fi.size = std::uint32_t(e.fileSize);
  fi.attributes = e.attributes;
  fi.fsFlags = e.attributes;
  const std::uint32_t cluster = m_pVolume->GetEntryCluster(e);
  fi.objectId = cluster;
  fi.linkCount = 1;
  fi.hasShortName = 1;
  // Code-page characters of a short name are listed as they read, so that
  // the name listed opens (Matches decodes them the same way).
  std::uint16_t shortUnits[13];
  const std::uint32_t shortLength = ShortNameUnits(e.name, 0, false, shortUnits);
  fi.shortNameLength = std::uint16_t(shortLength);
  if (p.longLength == 0 && ShortNameIsAscii(e.name)) {
    fi.strType = STR_CHAR;
    char shown[13];
    const std::uint32_t n = FormatShortName(e.name, shown, e.ntReserved, true);
    std::memcpy(fi.name, shown, n);
    fi.nameLength = std::uint16_t(n);
    for (std::uint32_t i = 0; i < shortLength; ++i) fi.shortName[i] = std::uint8_t(shortUnits[i]);
  } else {
    fi.strType = STR_UTF16;
    std::uint16_t shown[13];
    const std::uint16_t* name = p.longName;
    std::uint32_t n = p.longLength;
    if (n == 0) {
      n = ShortNameUnits(e.name, e.ntReserved, true, shown);
      name = shown;
    }
    for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE16(fi.name + 2 * i, name[i]);
    fi.nameLength = std::uint16_t(n);
    for (std::uint32_t i = 0; i < shortLength; ++i) zbits::PutLE16(fi.shortName + 2 * i, shortUnits[i]);
  }
  out->firstCluster = cluster;
  out->position = std::int32_t(p.first);
  out->entryCount = p.shortPos - p.first + 1;
  out->raw = e;
}

bool CFatDir::Matches(CFatDirEnum* e, const t_Parsed& p) {
  char shortText[13];
  const std::uint32_t n = FormatShortName(p.raw.name, shortText, 0, false);
  if (e->MatchesShort(shortText, n)) return true;
  if (p.longLength != 0 && e->MatchesLong(p.longName, p.longLength)) return true;
  if (!ShortNameIsAscii(p.raw.name)) {
    // As listed: decoded, the case flags applied (the match ignores case).
    std::uint16_t units[13];
    const std::uint32_t k = ShortNameUnits(p.raw.name, p.raw.ntReserved, true, units);
    return e->MatchesLong(units, k);
  }
  if (p.longLength != 0) return false;
  if (p.raw.ntReserved & (kFatCaseLowerName | kFatCaseLowerExt)) {
    char shown[13];
    const std::uint32_t k = FormatShortName(p.raw.name, shown, p.raw.ntReserved, true);
    return e->MatchesShort(shown, k);
  }
  return false;
}

std::uint32_t CFatDir::Scan(CFatDirEnum* e, std::uint32_t kinds, std::uint32_t cluster, FatEntryInfo* out,
                            bool* found) {
  *found = false;
  t_Parsed p;
  std::uint32_t pos = std::uint32_t(e->Cursor() + 1);
  while (pos < m_nEntryCount) {
    std::uint32_t next = pos + 1;
    if (!ParseObject(pos, &p, &next)) {
      pos = next;
      continue;
    }
    pos = next;
    // "." and ".." are never listed nor found by name: the path rules
    // above the driver resolve them.
    if (IsFatDotEntry(p.raw)) continue;
    const bool isDir = (p.raw.attributes & kFatAttrDirectory) != 0;
    if (kinds & FAT_FIND_BY_CLUSTER) {
      if (m_pVolume->GetEntryCluster(p.raw) != cluster || !isDir) continue;
    } else {
      if (isDir ? (kinds & FAT_FIND_DIRS) == 0 : (kinds & FAT_FIND_FILES) == 0) continue;
      if (!Matches(e, p)) continue;
    }
    FillInfo(p, out);
    e->SetPosition(p.shortPos + 1);
    *found = true;
    return 0;
  }
  e->SetPosition(m_nEntryCount + 1);
  return 0;
}

std::uint32_t CFatDir::DescribeEntry(std::uint32_t firstPosition, FatEntryInfo* out) {
  t_Parsed p;
  std::uint32_t next = 0;
  if (!ParseObject(firstPosition, &p, &next)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  FillInfo(p, out);
  return 0;
}

std::uint32_t CFatDir::Lookup(STRType type, const void* name, std::uint32_t length, std::uint32_t kinds,
                              FatEntryInfo* out) {
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CFatDirEnum e(m_pMemoryManager, m_pVolume);
  ZYNK_RETURN_IF_ERROR(e.SetMask(type, name, length));
  // The scan of a subdirectory starts after "." and "..".
  if (!IsRoot()) e.SetPosition(2);
  if (!HasWildcards(type, name, length) && m_nEntryCount >= kIndexThreshold && EnsureIndex() == 0) {
    std::uint16_t units[257];
    std::uint32_t n = 0;
    if (ToUnits(type, name, length, units, &n) == 0) {
      std::uint32_t best = 0xFFFFFFFF;
      t_Parsed p;
      for (std::uint32_t cursor = 0, at = 0; m_pIndex->Find(HashName(units, n), &cursor, &at);) {
        std::uint32_t next = 0;
        if (at < std::uint32_t(e.Cursor() + 1) || at >= best || !ParseObject(at, &p, &next)) continue;
        const bool isDir = (p.raw.attributes & kFatAttrDirectory) != 0;
        if (isDir ? (kinds & FAT_FIND_DIRS) == 0 : (kinds & FAT_FIND_FILES) == 0) continue;
        if (Matches(&e, p)) best = at;
      }
      if (best == 0xFFFFFFFF) return ZYNK_ERR_NOT_FOUND;
      return DescribeEntry(best, out);
    }
  }
  bool found = false;
  ZYNK_RETURN_IF_ERROR(Scan(&e, kinds, 0, out, &found));
  return found ? 0u : std::uint32_t(ZYNK_ERR_NOT_FOUND);
}

std::uint32_t CFatDir::LookupCluster(std::uint32_t cluster, FatEntryInfo* out) {
  CFatDirEnum e(m_pMemoryManager, m_pVolume);
  if (!IsRoot()) e.SetPosition(2);
  bool found = false;
  ZYNK_RETURN_IF_ERROR(Scan(&e, FAT_FIND_BY_CLUSTER, cluster, out, &found));
  return found ? 0u : std::uint32_t(ZYNK_ERR_NOT_FOUND);
}

std::uint32_t CFatDir::ToUnits(STRType type, const void* name, std::uint32_t length, std::uint16_t* units,
                               std::uint32_t* count) {
  if (type == STR_UTF16) {
    if (length > 256) return ZYNK_ERR_NAME_LENGTH;
    std::memcpy(units, name, 2 * length);
    *count = length;
    return 0;
  }
  if (type != STR_CHAR) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  std::uint16_t wide[271];
  std::uint32_t written = 0;
  if (m_pStrings->Convert(STR_CHAR, name, length, wide, 270, &written) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  if (written > 256) return ZYNK_ERR_NAME_LENGTH;
  std::memcpy(units, wide, 2 * written);
  *count = written;
  return 0;
}

// ---- the name index -----------------------------------------------------------

std::uint32_t CFatDir::HashName(const std::uint16_t* units, std::uint32_t n) {
  std::uint32_t h = 2166136261u;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint16_t c = units[i];
    c = c < 0x80 ? ((c >= 'a' && c <= 'z') ? std::uint16_t(c - 32) : c) : std::uint16_t(zynkapi::towupper(char16_t(c)));
    h = (h ^ c) * 16777619u;
  }
  return h;
}

std::uint32_t CFatDir::HashShort(const FatDirEntry& raw) {
  // Under the name it is listed and looked up by.
  std::uint16_t units[13];
  const std::uint32_t n = ShortNameUnits(raw.name, 0, false, units);
  return HashName(units, n);
}

void CFatDir::IndexObject(const t_Parsed& p, bool add) {
  if (m_pIndex == nullptr) return;
  if (IsFatDotEntry(p.raw)) return;
  bool ok = true;
  const std::uint32_t hs = HashShort(p.raw);
  if (add) ok = m_pIndex->Add(hs, p.first);
  else m_pIndex->Remove(hs, p.first);
  if (p.longLength != 0) {
    const std::uint32_t hl = HashName(p.longName, p.longLength);
    if (hl != hs) {
      if (add) ok = ok && m_pIndex->Add(hl, p.first);
      else m_pIndex->Remove(hl, p.first);
    }
  }
  // An index that could not take a name is dropped and built again later.
  if (!ok) DropIndex();
}

void CFatDir::DropIndex() {
  delete m_pIndex;
  m_pIndex = nullptr;
}

std::uint32_t CFatDir::EnsureIndex() {
  if (m_pIndex != nullptr) return 0;
  m_pIndex = new (m_pMemoryManager) CFatNameIndex(m_pMemoryManager);
  if (m_pIndex == nullptr) return ZYNK_ERR_NO_MEMORY;
  t_Parsed p;
  for (std::uint32_t pos = 0; pos < m_nEntryCount && m_pIndex != nullptr;) {
    std::uint32_t next = pos + 1;
    if (ParseObject(pos, &p, &next)) IndexObject(p, true);
    pos = next;
  }
  return m_pIndex != nullptr ? 0u : std::uint32_t(ZYNK_ERR_NO_MEMORY);
}

bool CFatDir::NameInUse(const std::uint16_t* units, std::uint32_t n) {
  // Short or long, any object's name equal to this one ignoring case.
  char bytes[13];
  bool shortForm = n <= 12;
  for (std::uint32_t i = 0; i < n && shortForm; ++i) {
    shortForm = units[i] < 0x100;
    bytes[i] = char(units[i]);
  }
  auto matches = [&](const t_Parsed& p) {
    char text[13];
    if (!ShortNameIsAscii(p.raw.name)) {
      std::uint16_t decoded[13];
      const std::uint32_t k = ShortNameUnits(p.raw.name, 0, false, decoded);
      if (UnitsEqualNoCase(decoded, k, units, n)) return true;
    } else if (shortForm) {
      const std::uint32_t k = FormatShortName(p.raw.name, text, 0, false);
      if (k == n) {
        bool same = true;
        for (std::uint32_t i = 0; i < k && same; ++i) {
          std::uint32_t a = std::uint8_t(text[i]), b = std::uint8_t(bytes[i]);
          same = a == b || m_pStrings->toupper(a) == m_pStrings->toupper(b);
        }
        if (same) return true;
      }
    }
    return p.longLength != 0 && UnitsEqualNoCase(p.longName, p.longLength, units, n);
  };
  t_Parsed p;
  if (m_nEntryCount >= kIndexThreshold && EnsureIndex() == 0) {
    for (std::uint32_t cursor = 0, at = 0; m_pIndex->Find(HashName(units, n), &cursor, &at);) {
      std::uint32_t next = 0;
      if (ParseObject(at, &p, &next) && matches(p)) return true;
    }
    return false;
  }
  for (std::uint32_t pos = 0; pos < m_nEntryCount;) {
    std::uint32_t next = pos + 1;
    if (ParseObject(pos, &p, &next) && matches(p)) return true;
    pos = next;
  }
  return false;
}

// ---- the interface of the base classes -----------------------------------------

std::uint32_t CFatDir::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (IsRoot()) {
    std::memset(info, 0, sizeof *info);
    info->name[0] = '.';
    info->nameLength = 1;
    info->shortName[0] = '.';
    info->shortNameLength = 1;
    info->hasShortName = 1;
    info->strType = STR_CHAR;
    info->size = std::uint64_t(m_nEntryCount) * 32;
    info->attributes = 0x16;
    info->fsFlags = 0x16;
    info->linkCount = 1;
    return 0;
  }
  auto* parent = static_cast<CFatDir*>(m_pParent);
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = parent->DescribeEntry(m_nEntryPos, entry);
  if (rc != 0 || entry->firstCluster != m_nFirstCluster) rc = parent->LookupCluster(m_nFirstCluster, entry);
  if (rc == 0) std::memcpy(info, &entry->info, sizeof *info);
  free(entry);
  return rc;
}

std::uint32_t CFatDir::SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (IsRoot()) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* parent = static_cast<CFatDir*>(m_pParent);
  if (m_nEntryPos + m_nEntrySpan > parent->m_nEntryCount || m_nEntrySpan == 0) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return parent->SetEntryFields(m_nEntryPos + m_nEntrySpan - 1, info, fieldMask);
}

CFSObject* CFatDir::FindOpen(const FatEntryInfo& entry) {
  const bool isDir = (entry.raw.attributes & kFatAttrDirectory) != 0;
  if (isDir) {
    for (CFSObject* o = m_pOpenDirs; o != nullptr; o = o->GetNext()) {
      if (static_cast<CFatDir*>(o)->m_nFirstCluster == entry.firstCluster) return o;
    }
    return nullptr;
  }
  for (CFSObject* o = m_pOpenFiles; o != nullptr; o = o->GetNext()) {
    auto* f = static_cast<CFatFile*>(o);
    if (entry.firstCluster != 0 ? f->GetFirstCluster() == entry.firstCluster
                                : f->GetEntryPosition() == std::uint32_t(entry.position)) {
      return o;
    }
  }
  return nullptr;
}

CFatDir* CFatDir::FindOpenDirInTree(std::uint32_t cluster, std::uint32_t depth) {
  if (depth > kFatMaxDirDepth) return nullptr;
  for (CFSObject* o = m_pOpenDirs; o != nullptr; o = o->GetNext()) {
    auto* d = static_cast<CFatDir*>(o);
    if (d->m_nFirstCluster == cluster) return d;
    if (CFatDir* inner = d->FindOpenDirInTree(cluster, depth + 1)) return inner;
  }
  return nullptr;
}

std::uint32_t CFatDir::OpenChild(const FatEntryInfo& entry, CFSObject** out) {
  if (CFSObject* open = FindOpen(entry)) {
    *out = open;
    return 0;
  }
  const bool isDir = (entry.raw.attributes & kFatAttrDirectory) != 0;
  if (isDir) {
    auto* dir = new (m_pMemoryManager) CFatDir(m_pMemoryManager, m_pStrings, m_pVolume);
    if (dir == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    std::uint32_t rc = dir->Load(this, entry);
    if (rc != 0) {
      dir->m_pParent = nullptr;
      delete dir;
      return rc;
    }
    AddOpenChild(dir);
    *out = dir;
    return 0;
  }
  auto* file = new (m_pMemoryManager) CFatFile(m_pMemoryManager, m_pStrings, m_pVolume);
  if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = file->Init(this, entry);
  if (rc != 0) {
    delete file;
    return rc;
  }
  AddOpenChild(file);
  *out = file;
  return 0;
}

std::uint32_t CFatDir::OpenObject(STRType type, const void* name, std::uint32_t length, CFSObject** out,
                                  t_FileInfo* info) {
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, FAT_FIND_ANY, entry);
  if (rc == 0) rc = OpenChild(*entry, out);
  if (rc == 0 && info != nullptr) std::memcpy(info, &entry->info, sizeof *info);
  free(entry);
  return rc;
}

std::uint32_t CFatDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, FAT_FIND_ANY, entry);
  if (rc == 0 && (entry->raw.attributes & kFatAttrDirectory) == 0) rc = ZYNK_ERR_NOT_FOUND;
  if (rc == 0) rc = OpenChild(*entry, out);
  free(entry);
  return rc;
}

std::uint32_t CFatDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, FAT_FIND_ANY, entry);
  if (rc == 0 && (entry->raw.attributes & kFatAttrDirectory) != 0) rc = ZYNK_ERR_NOT_FOUND;
  if (rc == 0 && entry->raw.fileSize != 0 && entry->firstCluster == 0) rc = ZYNK_FAIL(ZYNK_ERR_CANT_OPEN_FILE);
  if (rc == 0) rc = OpenChild(*entry, out);
  free(entry);
  return rc;
}

std::uint32_t CFatDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  auto* e = new (m_pMemoryManager) CFatDirEnum(m_pMemoryManager, m_pVolume);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = e->SetMask(type, mask, maskLength);
  if (rc != 0) {
    delete e;
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  *out = e;
  return 0;
}

std::uint32_t CFatDir::GetNextEntry(CEnum* e, t_FileInfo* info) {
  if (e == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  bool found = false;
  std::uint32_t rc = Scan(static_cast<CFatDirEnum*>(e), FAT_FIND_ANY, 0, entry, &found);
  if (rc == 0 && !found) rc = ZYNK_ERR_NOT_FOUND;
  if (rc == 0) std::memcpy(info, &entry->info, sizeof *info);
  free(entry);
  return rc;
}

std::uint32_t CFatDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, FAT_FIND_ANY, entry);
  if (rc == 0) std::memcpy(info, &entry->info, sizeof *info);
  free(entry);
  return rc;
}

std::uint32_t CFatDir::GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) {
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, FAT_FIND_ANY, entry);
  if (rc == 0) *number = entry->firstCluster;
  free(entry);
  return rc;
}

}  // namespace ZYNK
