// Growing a mounted FAT16 or FAT32 volume in place, FAT16 to FAT32 when
// FAT16 cannot reach the new size. A second volume object holds the new
// layout; every chain is moved into it twice over the whole tree, first in
// memory to check that everything fits, then on the disk. Directories move
// through a remapping device, so the old object keeps reading them while
// their clusters move.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ZYNK_SDK/src/api/RemapRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kUnbounded = 0xFFFFFFF0;

void SizeText(std::uint64_t sectors, std::uint32_t* whole, std::uint32_t* hundredths) {
  *whole = std::uint32_t(sectors >> 21);
  *hundredths = std::uint32_t((((sectors & 0x1FFFFF) * 100) + 0x100000) >> 21);
}
}  // namespace

class CFatResizer : public CMemBased {
 public:
  CFatResizer(CMemoryManager* manager, IMessage* message, CFatFS* old)
      : CMemBased(manager),
        m_pMessage(message),
        m_pOld(old),
        m_moveMap(manager, kUnbounded),
        m_dirMap(manager, kUnbounded),
        m_crossLinks(manager) {}
  ~CFatResizer() override {
    if (m_pPath != nullptr) m_pMemoryManager->Free(m_pPath);
    if (m_pOld->m_pBlock == m_pRemap && m_pRemap != nullptr) m_pOld->m_pBlock = m_pDevice;
    if (m_pRemap != nullptr) {
      m_pRemap->~CRemapRWBlock();
      m_pMemoryManager->Free(m_pRemap);
    }
    delete m_pNew;
    (void)m_crossLinks.Reallocate(0, false, false);
  }

  std::uint32_t Plan(std::uint32_t newTotal, const t_BadRange* bad);
  std::uint32_t CheckPass(const t_BadRange* bad);
  std::uint32_t DiskPass(const t_BadRange* bad);
  std::uint32_t GetNewType() const { return m_nNewType; }

 private:
  std::uint32_t ScanFat(bool check, const t_BadRange* bad);
  std::uint32_t Walk(CFatDir* dir, std::uint32_t pathLength, bool check, std::uint32_t depth);
  std::uint32_t Relocate(std::uint32_t first, std::uint64_t size, bool isDir, bool check, bool noCopy,
                         std::uint32_t* newFirst);
  std::uint32_t RelocateRoot(bool check);
  std::uint32_t HandleEaFile(bool check);
  std::uint32_t AppendPath(std::uint32_t at, const char* text, std::uint32_t n);
  std::uint32_t NewClusterOf(std::uint32_t oldCluster) const;
  // Whether no old cluster in use lies in a new cluster, which also does
  // not cover the old FAT.
  bool NewClusterIsFree(std::uint32_t newCluster) const;
  static bool UnitsAreName(const CFatDir::t_Parsed* p, const char* name);
  std::uint64_t OldSector(std::uint32_t c) const {
    return m_pOld->m_nFirstDataSector + (std::uint64_t(c - 2) << m_pOld->m_nSectorShift);
  }
  std::uint64_t NewSector(std::uint32_t c) const {
    return m_pNew->m_nFirstDataSector + (std::uint64_t(c - 2) << m_pNew->m_nSectorShift);
  }
  std::uint32_t Progress(bool check);
  void Say(int kind, const char* format, ...);

  IMessage* m_pMessage;
  CFatFS* m_pOld;
  CFatFS* m_pNew = nullptr;
  CRWBlock* m_pDevice = nullptr;
  CRemapRWBlock* m_pRemap = nullptr;
  CRunArray m_moveMap;
  CRunArray m_dirMap;
  std::uint32_t m_nRatio = 1;
  char* m_pPath = nullptr;
  std::uint32_t m_nPathSize = 0;
  CBitmap m_crossLinks;
  std::uint32_t m_nUsedOld = 0;
  std::uint32_t m_nOldType = 0, m_nNewType = 0;
  std::uint32_t m_nFiles = 0, m_nDirs = 0;
  std::uint64_t m_nPosition = 0;
  // The OS/2 extended-attribute file of a FAT16 root.
  bool m_bEaFound = false, m_bEaSkip = false, m_bEaDelete = false;
  std::uint32_t m_nEaFirst = 0, m_nEaNewFirst = 0, m_nEaPosition = 0, m_nEaSpan = 0, m_nEaSize = 0;
};

namespace {
// The tables of "EA DATA. SF": a 512-byte header whose 240 base units serve
// 128 handles each, then one 16-bit unit offset per handle.
constexpr std::uint32_t kEaTables = 512 + 240 * 128 * 2;
}  // namespace

void CFatResizer::Say(int kind, const char* format, ...) {
  if (m_pMessage == nullptr) return;
  char text[600];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_pMessage->Print(kind, "%s", text);
}

std::uint32_t CFatResizer::AppendPath(std::uint32_t at, const char* text, std::uint32_t n) {
  if (std::uint64_t(at) + n + 1 > m_nPathSize) {
    std::uint32_t size = m_nPathSize == 0 ? 260 : m_nPathSize;
    while (size < at + n + 1) size += 256;
    auto* grown = static_cast<char*>(m_pMemoryManager->Malloc(size));
    if (grown == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (m_pPath != nullptr) {
      std::memcpy(grown, m_pPath, at);
      m_pMemoryManager->Free(m_pPath);
    }
    m_pPath = grown;
    m_nPathSize = size;
  }
  std::memcpy(m_pPath + at, text, n);
  m_pPath[at + n] = 0;
  return 0;
}

// ---- the new layout -----------------------------------------------------------

std::uint32_t CFatResizer::Plan(std::uint32_t newTotal, const t_BadRange*) {
  CFatFS* old = m_pOld;
  m_pDevice = old->m_pBlock;
  m_nOldType = old->GetFsTypeBit();
  if (m_nOldType == 0x10) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t bps = old->m_nBytesPerSector;
  const std::uint32_t oldSpc = old->GetSectorsPerCluster();
  const std::uint32_t fats = old->m_nFatCount;
  std::uint32_t spc = 0, fatSectors = 0, rootSectors = 0, reserved = 0;
  std::uint32_t type = 0;
  // The first cluster size from the old one up that gives a valid layout
  // once the data area lines up with the old one.
  auto tryLayout = [&](std::uint32_t kind, std::uint32_t baseReserved) {
    for (std::uint32_t s = oldSpc; s <= 128 && std::uint64_t(s) * bps <= 65536; s *= 2) {
      std::uint32_t fat = 0, fixed = kind == 0x20 ? old->m_nRootDirSectors : baseReserved;
      const std::uint32_t n = kind == 0x20 ? Fat16Layout(newTotal, s, fats, &fixed, bps, false, &fat)
                                           : Fat32Layout(newTotal, s, fats, &fixed, bps, false, &fat);
      if (n == 0) continue;
      const std::uint64_t system = (kind == 0x20 ? 1 : fixed) + std::uint64_t(fats) * fat + (kind == 0x20 ? fixed : 0);
      // Every old cluster must lie inside one new cluster.
      const std::int64_t gap = std::int64_t(old->m_nFirstDataSector) - std::int64_t(system);
      const std::uint32_t pad = std::uint32_t(((gap % s) + s) % s);
      std::uint32_t r = kind == 0x20 ? 1 : fixed + pad;
      std::uint32_t root = kind == 0x20 ? fixed + pad : 0;
      if (kind == 0x20 && std::uint64_t(root) * bps / 32 > 0xFFFF) continue;
      const std::uint64_t firstData = system + pad;
      if (firstData >= newTotal) continue;
      const std::uint64_t clusters = (newTotal - firstData) / s;
      const std::uint64_t entries = std::uint64_t(fat) * bps / (kind == 0x20 ? 2 : 4);
      const t_FatKind* k = FindFatKind(kind);
      if (clusters + 2 > entries || clusters < k->minClusters || clusters > k->maxClusters) continue;
      spc = s, fatSectors = fat, rootSectors = root, reserved = r, type = kind;
      return true;
    }
    return false;
  };
  bool found = m_nOldType == 0x20 && tryLayout(0x20, 1);
  if (!found) found = tryLayout(0x40, m_nOldType == 0x20 ? 32 : old->m_nReservedSectors);
  std::uint32_t whole = 0, hundredths = 0;
  SizeText(newTotal, &whole, &hundredths);
  if (!found) {
    if (m_pMessage != nullptr) m_pMessage->Ask(0, "Impossible to increase FAT to size %u.%02u Gb", whole, hundredths);
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (m_nOldType == 0x20 && type == 0x40) {
    const int answer =
        m_pMessage == nullptr
            ? 0
            : m_pMessage->Ask(4, "Impossible to increase FAT16 to size %u.%02u Gb\nDo you want to convert FAT16 to FAT32?",
                              whole, hundredths);
    if (answer != MSG_ANSWER_YES) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  m_nNewType = type;
  m_pNew = static_cast<CFatFS*>(CreateFatVolume(type, m_pMemoryManager, old->m_pStrings, old->m_pTime));
  if (m_pNew == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint8_t label[11];
  std::memcpy(label, old->GetLabelField(), 11);
  ZYNK_RETURN_IF_ERROR(m_pNew->InitForFormat(m_pDevice, old->GetDriveNumber(), old->GetSerial(), label, newTotal, spc,
                                             fatSectors, fats, rootSectors, reserved));
  if (m_nOldType != type) {
    // The boot code of the old kind would jump into the new kind's fields.
    m_pNew->m_boot[0] = 0xEB;
    m_pNew->m_boot[1] = 0x58;
    m_pNew->m_boot[2] = 0x90;
    PutFatBootCode(m_pNew->m_boot, true);
  }
  const std::uint64_t planned = std::uint64_t(reserved) + std::uint64_t(fats) * fatSectors + rootSectors;
  if (m_pNew->m_nFirstDataSector != planned) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pNew->m_bWritesAllowed = true;
  old->m_bWritesAllowed = true;
  return 0;
}

std::uint32_t CFatResizer::NewClusterOf(std::uint32_t oldCluster) const {
  const std::uint64_t sector = OldSector(oldCluster);
  if (sector < m_pNew->m_nFirstDataSector) return 0;
  const std::uint64_t c = ((sector - m_pNew->m_nFirstDataSector) >> m_pNew->m_nSectorShift) + 2;
  return c < m_pNew->m_nClusterLimit ? std::uint32_t(c) : 0;
}

bool CFatResizer::NewClusterIsFree(std::uint32_t nc) const {
  const std::uint64_t start = NewSector(nc), end = start + m_pNew->GetSectorsPerCluster();
  if (start < std::uint64_t(m_pOld->m_nReservedSectors) + m_pOld->m_nFatSectors) return false;
  const std::uint64_t firstData = m_pOld->m_nFirstDataSector;
  const std::uint64_t from = start > firstData ? start : firstData;
  for (std::uint64_t s = from; s < end; s += m_pOld->GetSectorsPerCluster()) {
    const std::uint64_t o = (s - firstData) >> m_pOld->m_nSectorShift;
    if (o < m_pOld->GetClusterCount() && m_pOld->m_clusterBitmap.IsBitSet(std::uint32_t(o))) return false;
  }
  return true;
}

// ---- the FAT scan -------------------------------------------------------------

std::uint32_t CFatResizer::ScanFat(bool check, const t_BadRange* bad) {
  CFatFS* old = m_pOld;
  CFatFS* nv = m_pNew;
  m_moveMap.Clear();
  if (check) {
    if (!m_crossLinks.Init(old->GetClusterCount(), false)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  } else {
    (void)m_crossLinks.Reallocate(0, false, false);
  }
  ZYNK_RETURN_IF_ERROR(nv->ZeroFat());
  if (m_pMessage != nullptr) {
    m_pMessage->SetTotal(old->GetClusterCount());
    m_pMessage->SetPosition(0);
    m_pMessage->Print(1, "Scanning FAT...");
  }
  old->m_clusterBitmap.ClearAll();
  nv->m_clusterBitmap.ClearAll();
  m_nUsedOld = 0;
  for (std::uint32_t c = 2; c < old->m_nClusterLimit; ++c) {
    if (m_pMessage != nullptr && (c & 0xFFF) == 0) m_pMessage->SetPosition(c - 2);
    const std::uint32_t nc = NewClusterOf(c);
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(old->GetFatEntry(c, &v));
    if (v == FAT_BAD) {
      if (nc == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      nv->m_clusterBitmap.SetBit(nc - 2);
      ZYNK_RETURN_IF_ERROR(nv->SetFatEntry(nc, FAT_BAD));
      old->m_clusterBitmap.SetBit(c - 2);
      continue;
    }
    if (v == 0) continue;
    ++m_nUsedOld;
    if (v < FAT_EOC_MIN && !old->IsClusterNumber(v)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    old->m_clusterBitmap.SetBit(c - 2);
    if (nc != 0) nv->m_clusterBitmap.SetBit(nc - 2);
  }
  // Nothing may land on the old FAT while the old volume still reads it.
  const std::uint64_t oldFatEnd = std::uint64_t(old->m_nReservedSectors) + old->m_nFatSectors;
  for (std::uint64_t s = nv->m_nFirstDataSector; s < oldFatEnd; s += nv->GetSectorsPerCluster()) {
    const std::uint64_t c = ((s - nv->m_nFirstDataSector) >> nv->m_nSectorShift) + 2;
    if (c < nv->m_nClusterLimit) nv->m_clusterBitmap.SetBit(std::uint32_t(c - 2));
  }
  for (const t_BadRange* r = bad; r != nullptr && r->count != 0; ++r) {
    const std::uint64_t end = r->first + r->count;
    if (r->first < nv->m_nFirstDataSector || end > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    std::uint64_t from = ((r->first - nv->m_nFirstDataSector) >> nv->m_nSectorShift) + 2;
    std::uint64_t to = ((end - 1 - nv->m_nFirstDataSector) >> nv->m_nSectorShift) + 2;
    if (to >= nv->m_nClusterLimit) to = nv->m_nClusterLimit - 1;
    for (std::uint64_t c = from; c <= to; ++c) {
      nv->m_clusterBitmap.SetBit(std::uint32_t(c - 2));
      ZYNK_RETURN_IF_ERROR(nv->SetFatEntry(std::uint32_t(c), FAT_BAD));
    }
  }
  old->m_clusterBitmap.Recount();
  nv->m_clusterBitmap.Recount();
  old->m_nAllocHint = 0;
  nv->m_nAllocHint = 0;
  return 0;
}

// ---- chains -------------------------------------------------------------------

std::uint32_t CFatResizer::Progress(bool check) {
  if (m_pMessage == nullptr) return 0;
  m_pMessage->SetPosition(++m_nPosition);
  if (!m_pMessage->IsCancelled(false)) return 0;
  if (check) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
  const int answer = m_pMessage->Ask(
      4, "If you break the operation file system will be inconsistancy\nDo you really want to break the operation?");
  if (answer == MSG_ANSWER_YES) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
  (void)m_pMessage->IsCancelled(true);
  return 0;
}

std::uint32_t CFatResizer::Relocate(std::uint32_t first, std::uint64_t size, bool isDir, bool check, bool noCopy,
                                    std::uint32_t* newFirst) {
  CFatFS* old = m_pOld;
  CFatFS* nv = m_pNew;
  *newFirst = 0;
  const std::uint32_t oldBpc = old->m_nBytesPerCluster;
  const std::uint64_t clusters = (size + oldBpc - 1) / oldBpc;
  if (clusters == 0) return 0;
  if (!old->IsClusterNumber(first)) {
    Say(1, "\"%s\" first allocation unit is not valid", m_pPath);
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (clusters > old->GetClusterCount()) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const std::uint32_t oldSpc = old->GetSectorsPerCluster();
  std::uint32_t group[128];
  std::uint32_t c = first, previousNew = 0;
  for (std::uint64_t vcn = 0; vcn < clusters;) {
    // One group: the old clusters that make one new cluster.
    std::uint32_t n = 0;
    const std::uint64_t left = clusters - vcn;
    const std::uint32_t want = left < m_nRatio ? std::uint32_t(left) : m_nRatio;
    while (n < want) {
      if (!old->IsClusterNumber(c)) {
        Say(1, "\"%s\" 0x%x allocation unit is not valid", m_pPath, std::uint32_t(vcn + n));
        return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      group[n++] = c;
      std::uint32_t v = 0;
      ZYNK_RETURN_IF_ERROR(old->GetFatEntry(c, &v));
      c = v;
    }
    if (check) {
      for (std::uint32_t i = 0; i < n; ++i) {
        if (m_crossLinks.IsBitSet(group[i] - 2)) {
          Say(1, "\"%s\" is cross linked", m_pPath);
          return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        }
        m_crossLinks.SetBit(group[i] - 2);
      }
    }
    bool contiguous = true;
    for (std::uint32_t i = 1; i < n && contiguous; ++i) contiguous = group[i] == group[0] + i;
    const std::uint32_t home = NewClusterOf(group[0]);
    bool stays = home != 0 && OldSector(group[0]) == NewSector(home) && contiguous;
    if (stays && n < m_nRatio) {
      // A short last group stays when the rest of its new cluster is free.
      const std::uint32_t rest = m_nRatio - n;
      stays = group[0] - 2 + n + rest <= old->GetClusterCount() &&
              old->m_clusterBitmap.AreBitsClear(group[0] - 2 + n, rest);
    }
    std::uint32_t target = 0;
    if (stays) {
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!old->m_clusterBitmap.IsBitSet(group[i] - 2)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      target = home;
    } else {
      std::uint8_t* buffer = nv->m_pClusterBuffer;
      const bool copy = !check && !isDir && !noCopy;
      if (copy) {
        std::memset(buffer, 0, nv->m_nBytesPerCluster);
        for (std::uint32_t i = 0; i < n; ++i) {
          ZYNK_RETURN_IF_ERROR(old->TransferClusters(group[i], 1, buffer + std::size_t(i) * oldBpc, false));
        }
      }
      // The old clusters go; a new cluster whose old clusters are all gone
      // becomes free.
      for (std::uint32_t i = 0; i < n; ++i) {
        old->m_clusterBitmap.ClearBit(group[i] - 2);
        const std::uint32_t nc = NewClusterOf(group[i]);
        if (nc == 0) continue;
        if (NewClusterIsFree(nc)) nv->m_clusterBitmap.ClearBit(nc - 2);
      }
      std::uint32_t at = 0, length = 0;
      ZYNK_RETURN_IF_ERROR(nv->AllocateRun(nv->m_nAllocHint, 1, 0, &at, &length));
      target = at + 2;
      if (copy) ZYNK_RETURN_IF_ERROR(nv->TransferClusters(target, 1, buffer, true));
      if (isDir && !check) {
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint64_t from = OldSector(group[i]);
          const std::uint64_t to = NewSector(target) + std::uint64_t(i) * oldSpc;
          if (from > 0xFFFFFFFFULL || to > 0xFFFFFFFFULL || !m_moveMap.Add(std::uint32_t(from), std::uint32_t(to), oldSpc)) {
            return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
          }
        }
      }
    }
    if (previousNew != 0) ZYNK_RETURN_IF_ERROR(nv->SetFatEntry(previousNew, target));
    else *newFirst = target;
    previousNew = target;
    if (isDir && !check && n < m_nRatio) {
      // The end of a directory's last new cluster holds no entries yet.
      std::uint8_t* zeros = nv->m_pClusterBuffer;
      std::memset(zeros, 0, nv->m_nBytesPerCluster);
      const std::uint64_t sector = NewSector(target) + std::uint64_t(n) * oldSpc;
      ZYNK_RETURN_IF_ERROR(nv->TransferSectors(sector, (m_nRatio - n) * oldSpc, zeros, true));
    }
    vcn += n;
    ZYNK_RETURN_IF_ERROR(Progress(check));
  }
  return nv->SetFatEntry(previousNew, FAT_EOC);
}

// ---- the tree -----------------------------------------------------------------

std::uint32_t CFatResizer::Walk(CFatDir* dir, std::uint32_t pathLength, bool check, std::uint32_t depth) {
  if (depth > kFatMaxDirDepth) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  CFatFS* old = m_pOld;
  const bool root = dir->IsRoot();
  const bool typeChanges = m_nOldType != m_nNewType;
  std::uint32_t dirNew = 0;
  if (root) {
    ZYNK_RETURN_IF_ERROR(AppendPath(0, "/", 1));
    pathLength = 1;
    m_nPosition = 0;
    m_nFiles = m_nDirs = 0;
    if (m_pMessage != nullptr) {
      m_pMessage->SetTotal(m_nUsedOld == 0 ? 1 : m_nUsedOld);
      m_pMessage->SetPosition(0);
      m_pMessage->Print(1, check ? "Modifying FAT in memory" : "Modifying FAT on disk");
    }
  } else if (!check) {
    std::uint32_t remaining = 0;
    if (!m_dirMap.Lookup(dir->GetFirstCluster(), &dirNew, &remaining)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (m_pMessage != nullptr) m_pMessage->Print(2, "%s", m_pPath);
  auto* info = static_cast<FatEntryInfo*>(m_pMemoryManager->Malloc(sizeof(FatEntryInfo)));
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0;
  bool dotdot = root;
  CFatDir::t_Parsed* p = static_cast<CFatDir::t_Parsed*>(m_pMemoryManager->Malloc(sizeof(CFatDir::t_Parsed)));
  if (p == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (std::uint32_t pos = 0; rc == 0 && pos < dir->GetEntryCount();) {
    std::uint32_t next = pos + 1;
    if (!dir->ParseObject(pos, p, &next)) {
      pos = next;
      continue;
    }
    pos = next;
    const FatDirEntry& e = p->raw;
    const auto* name = reinterpret_cast<const std::uint8_t*>(e.name);
    if (name[0] == '.' && name[1] == ' ') continue;
    if (name[0] == '.' && name[1] == '.' && name[2] == ' ') {
      dotdot = true;
      continue;
    }
    dir->FillInfo(*p, info);
    // The name for messages: the long name as bytes, else the short name.
    char text[520];
    std::uint32_t n = 0;
    if (p->longLength != 0) {
      std::uint32_t written = 0;
      old->m_pStrings->Convert(STR_UTF16, p->longName, p->longLength, text, sizeof text - 1, &written);
      n = written;
    } else {
      n = FormatShortName(e.name, text, 0, false);
    }
    rc = AppendPath(pathLength, text, n);
    if (rc != 0) break;
    const std::uint32_t first = old->GetEntryCluster(e);
    std::uint32_t moved = 0;
    if (e.attributes & kFatAttrDirectory) {
      rc = AppendPath(pathLength + n, "/", 1);
      CFSObject* object = nullptr;
      if (rc == 0) rc = dir->OpenChild(*info, &object);
      if (rc != 0) break;
      auto* sub = static_cast<CFatDir*>(object);
      rc = Walk(sub, pathLength + n + 1, check, depth + 1);
      if (rc == 0) rc = Relocate(first, std::uint64_t(sub->GetEntryCount()) * 32, true, check, false, &moved);
      if (rc == 0 && check && !m_dirMap.Add(first, moved, 1)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      if (rc == 0 && !check) {
        FatDirEntry dot;
        if (sub->GetEntryCount() < 2 || !sub->ReadEntry(0, &dot)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        if (rc == 0 && (typeChanges || moved != first)) {
          m_pNew->SetEntryCluster(dot, moved);
          sub->WriteEntry(0, dot);
        }
        if (rc == 0 && (typeChanges || (!root && dirNew != dir->GetFirstCluster()))) {
          FatDirEntry up;
          (void)sub->ReadEntry(1, &up);
          m_pNew->SetEntryCluster(up, root ? 0 : dirNew);
          sub->WriteEntry(1, up);
        }
      }
      const std::uint32_t closed = dir->CloseDir(sub);
      if (rc == 0) rc = closed;
      ++m_nDirs;
    } else {
      const bool noCopy = root && (UnitsAreName(p, "PAGEFILE.SYS") || UnitsAreName(p, "HIBERFIL.SYS"));
      const bool ea = root && m_nOldType == 0x20 && std::memcmp(e.name, "EA DATA SF ", 11) == 0;
      rc = Relocate(first, e.fileSize, false, check, noCopy, &moved);
      if (ea) {
        m_bEaFound = true;
        m_nEaFirst = first, m_nEaNewFirst = moved, m_nEaSize = e.fileSize;
        m_nEaPosition = std::uint32_t(info->position), m_nEaSpan = info->entryCount;
        if (check && old->GetEntryEaHandle(e) != 0) {
          Say(1, "\"EA DATA. SF\" is invalid");
          rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        }
      }
      ++m_nFiles;
    }
    if (rc != 0) break;
    if (!check && (typeChanges || moved != first)) {
      FatDirEntry changed;
      if (!dir->ReadEntry(p->shortPos, &changed)) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      m_pNew->SetEntryCluster(changed, moved);
      dir->WriteEntry(p->shortPos, changed);
    }
  }
  m_pMemoryManager->Free(p);
  m_pMemoryManager->Free(info);
  if (rc == 0 && !dotdot) {
    Say(1, "Directory \"%s\" does not contain \"..\" entry", m_pPath);
    rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (rc == 0 && root) rc = HandleEaFile(check);
  if (rc == 0 && root) rc = RelocateRoot(check);
  return rc;
}

std::uint32_t CFatResizer::HandleEaFile(bool check) {
  if (!m_bEaFound) return 0;
  CFatDir* root = m_pOld->GetFatRoot();
  if (m_nNewType == 0x40) {
    // FAT32 keeps no extended attributes: the file may go.
    if (check) {
      const int answer = m_pMessage == nullptr ? 0 : m_pMessage->Ask(
          4, "Your FAT contains extended file attributes in file \"EA DATA. SF\"\nDue to convertation to FAT32 this "
             "file becames unnecessary\nDo you want to delete this file?");
      m_bEaDelete = answer == MSG_ANSWER_YES;
      return 0;
    }
    if (!m_bEaDelete) return 0;
    if (m_pNew->IsClusterNumber(m_nEaNewFirst)) ZYNK_RETURN_IF_ERROR(m_pNew->FreeChainFrom(m_nEaNewFirst, 0, nullptr));
    for (std::uint32_t i = 0; i < m_nEaSpan; ++i) {
      FatDirEntry e;
      if (!root->ReadEntry(m_nEaPosition + i, &e)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      e.name[0] = char(kFatDeletedEntry);
      root->WriteEntry(m_nEaPosition + i, e);
    }
    return 0;
  }
  if (m_bEaSkip || m_nRatio < 2 || !check) return 0;
  auto skip = [&]() {
    Say(1, "File \"EA DATA. SF\" is incorrect.\nSkip its modification");
    m_bEaSkip = true;
    return 0u;
  };
  if (m_nEaSize < kEaTables) {
    Say(1, "File \"EA DATA. SF\" is too little");
    return skip();
  }
  std::uint8_t header[512];
  CRunArray runs(m_pMemoryManager, 720);
  std::uint32_t done = 0;
  ZYNK_RETURN_IF_ERROR(m_pOld->TransferChain(&runs, m_nEaFirst, 0, sizeof header, header, false, &done));
  if (header[0] != 'E' || header[1] != 'D') return skip();
  // The records are numbered in units of the cluster; their tables must take
  // the same number of clusters in both layouts for the numbers to carry
  // over. With tables of the size above they never do once the cluster
  // grows, and the file is left as it is.
  const std::uint32_t oldUnits = (kEaTables + m_pOld->m_nBytesPerCluster - 1) / m_pOld->m_nBytesPerCluster;
  const std::uint32_t newUnits = (kEaTables + m_pNew->m_nBytesPerCluster - 1) / m_pNew->m_nBytesPerCluster;
  if (oldUnits != newUnits) m_bEaSkip = true;
  return 0;
}

std::uint32_t CFatResizer::RelocateRoot(bool check) {
  CFatFS* old = m_pOld;
  CFatFS* nv = m_pNew;
  CFatDir* root = old->GetFatRoot();
  ZYNK_RETURN_IF_ERROR(AppendPath(0, "/", 1));
  const std::uint64_t bytes = std::uint64_t(root->GetEntryCount()) * 32;
  if (m_nNewType == 0x40) {
    std::uint32_t newRoot = 0;
    if (m_nOldType == 0x40) {
      ZYNK_RETURN_IF_ERROR(Relocate(root->GetFirstCluster(), bytes, true, check, false, &newRoot));
      if (!check) {
        // The root's entries reach their new clusters through the map.
        root->MarkDirty(0, root->GetEntryCount());
        ZYNK_RETURN_IF_ERROR(root->Flush(false));
      }
    } else {
      const std::uint32_t count = std::uint32_t((bytes + nv->m_nBytesPerCluster - 1) / nv->m_nBytesPerCluster);
      std::uint32_t last = 0;
      ZYNK_RETURN_IF_ERROR(nv->AllocateChain(0, count, &newRoot, &last));
      if (!check) {
        CRunArray runs(m_pMemoryManager, 720);
        std::uint32_t done = 0;
        ZYNK_RETURN_IF_ERROR(
            nv->TransferChain(&runs, newRoot, 0, std::uint32_t(bytes), root->Entries(), true, &done));
        const std::uint64_t slack = std::uint64_t(count) * nv->m_nBytesPerCluster - bytes;
        ZYNK_RETURN_IF_ERROR(nv->ZeroChain(&runs, newRoot, bytes, slack));
      }
    }
    nv->SetRootCluster(newRoot);
    return 0;
  }
  if (m_nOldType == 0x40) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (!check) {
    ZYNK_RETURN_IF_ERROR(nv->WriteRootRegion(root->Entries(), root->GetEntryCount()));
    const std::uint32_t oldSectors = old->m_nRootDirSectors;
    if (nv->m_nRootDirSectors > oldSectors) {
      std::uint8_t* zeros = nv->m_pClusterBuffer;
      std::memset(zeros, 0, nv->m_nBytesPerCluster);
      const std::uint32_t per = nv->m_nBytesPerCluster / nv->m_nBytesPerSector;
      for (std::uint32_t s = oldSectors; s < nv->m_nRootDirSectors; s += per) {
        const std::uint32_t n = nv->m_nRootDirSectors - s < per ? nv->m_nRootDirSectors - s : per;
        ZYNK_RETURN_IF_ERROR(nv->TransferSectors(nv->m_nRootDirSector + s, n, zeros, true));
      }
    }
  }
  return 0;
}

// ---- the passes ---------------------------------------------------------------

std::uint32_t CFatResizer::CheckPass(const t_BadRange* bad) {
  m_nRatio = m_pNew->m_nBytesPerCluster / m_pOld->m_nBytesPerCluster;
  if (m_nRatio == 0 || m_nRatio > 128) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(ScanFat(true, bad));
  return Walk(m_pOld->GetFatRoot(), 0, true, 0);
}

std::uint32_t CFatResizer::DiskPass(const t_BadRange* bad) {
  void* memory = m_pMemoryManager->Malloc(sizeof(CRemapRWBlock));
  if (memory == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  m_pRemap = ::new (memory) CRemapRWBlock(m_pDevice, &m_moveMap);
  m_pOld->m_pBlock = m_pRemap;
  m_pNew->m_bWritesAllowed = false;
  ZYNK_RETURN_IF_ERROR(ScanFat(false, bad));
  m_pNew->m_bWritesAllowed = true;
  ZYNK_RETURN_IF_ERROR(Walk(m_pOld->GetFatRoot(), 0, false, 0));
  m_pOld->GetFatRoot()->ClearDirty();
  m_pOld->m_pBlock = m_pDevice;
  m_pOld->m_bWritesAllowed = true;
  ZYNK_RETURN_IF_ERROR(m_pNew->WriteBootArea(true));
  // The new layout is whole from here on: clean.
  (void)m_pNew->SetVolumeState(VOLUME_STATE_CLEAN);
  FatWindow* w = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pNew->GetWindow(0, &w));
  w->dirty = 1;
  ZYNK_RETURN_IF_ERROR(m_pNew->Flush());
  return m_pDevice->Flush();
}

bool CFatResizer::UnitsAreName(const CFatDir::t_Parsed* p, const char* name) {
  char text[13];
  const std::uint32_t n = FormatShortName(p->raw.name, text, 0, false);
  const std::uint32_t length = std::uint32_t(std::strlen(name));
  if (p->longLength != 0) {
    std::uint16_t units[13];
    for (std::uint32_t i = 0; i < length; ++i) units[i] = std::uint8_t(name[i]);
    if (UnitsEqualNoCase(p->longName, p->longLength, units, length)) return true;
  }
  if (n != length) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    char a = text[i], b = name[i];
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (a != b) return false;
  }
  return true;
}

// ---- the operation ------------------------------------------------------------

std::uint32_t GrowFat(CFatFS* volume, IMessage* message, bool verify, std::uint64_t newSize) {
  if (volume == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (!volume->MayWrite()) {
    return ZYNK_FAIL(volume->IsInconsistent() ? ZYNK_ERR_INCONSISTENT : ZYNK_ERR_WRITE_PROTECTED);
  }
  std::uint32_t shift = 0;
  while ((1u << shift) < volume->GetBytesPerSector()) ++shift;
  const std::uint64_t newTotal = newSize >> shift;
  if (newTotal > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (newTotal < volume->GetTotalSectors()) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  if (newTotal == volume->GetTotalSectors()) return 0;
  if (volume->GetKind()->typeBit == 0x10) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // Objects open elsewhere would keep clusters and entries of the old layout.
  if (volume->GetOpenFiles() != 0 || volume->GetOpenSearches() != 0 || volume->GetOpenDirs() > 1) {
    if (message != nullptr) message->Print(1, "This operation requires no opened files and/or direcrories");
    return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
  }
  CFatDir* root = volume->GetFatRoot();
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_ROOT);
  ZYNK_RETURN_IF_ERROR(root->Flush(false));
  ZYNK_RETURN_IF_ERROR(volume->Flush());
  CRWBlock* device = volume->GetDevice();
  if (device->GetNumberOfBlocks() < newTotal) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CMemoryManager* manager = volume->GetMemoryManager();
  if (message != nullptr) message->StartProgress("Extending FAT...");
  t_BadRange* bad = nullptr;
  std::uint32_t rc = 0;
  if (verify) {
    rc = VerifySurface(volume->GetTotalSectors(), newTotal - volume->GetTotalSectors(), device, manager, message, &bad);
  }
  std::uint32_t newType = 0;
  if (rc == 0) {
    auto* resizer = new (manager) CFatResizer(manager, message, volume);
    if (resizer == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (rc == 0) rc = resizer->Plan(std::uint32_t(newTotal), bad);
    if (rc == 0) rc = resizer->CheckPass(bad);
    if (rc == 0) rc = resizer->DiskPass(bad);
    if (rc == 0) newType = resizer->GetNewType();
    delete resizer;
  }
  volume->SetWritesAllowed(false);
  if (rc == 0) rc = CFatFS::Remount(volume, newType);
  if (message != nullptr) message->EndProgress();
  if (bad != nullptr) manager->Free(bad);
  return rc;
}

}  // namespace ZYNK
