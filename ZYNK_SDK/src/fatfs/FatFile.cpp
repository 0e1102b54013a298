// Open FAT files: size changes of the chain, reads and writes, and the
// short entry in the parent that holds size and first cluster.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"

namespace ZYNK {

CFatFile::CFatFile(CMemoryManager* manager, CStrings* strings, CFatFS* volume)
    : CFile(manager, strings), m_pVolume(volume), m_runs(manager, kFatRunCacheBytes) {
  m_pVolume->CountFile(1);
}

CFatFile::~CFatFile() { m_pVolume->CountFile(-1); }

std::uint32_t CFatFile::Init(CFatDir* parent, const FatEntryInfo& entry) {
  const t_FileInfo& fi = entry.info;
  const STRType type = STRType(std::uint32_t(fi.strType));
  ZYNK_RETURN_IF_ERROR(CFSObject::Init(parent, type, fi.name, OBJECT_FILE, fi.nameLength, type,
                                       fi.hasShortName ? fi.shortName : nullptr, fi.shortNameLength));
  m_nSize = entry.raw.fileSize;
  m_nFirstCluster = entry.firstCluster;
  m_nEntryPos = std::uint32_t(entry.position);
  m_nEntrySpan = entry.entryCount;
  if (m_nFirstCluster != 0 && !m_pVolume->IsClusterNumber(m_nFirstCluster)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // A size the volume could not hold cannot be this file's.
  const std::uint64_t clusters = (std::uint64_t(m_nSize) + m_pVolume->GetBytesPerCluster() - 1) >>
                                 m_pVolume->GetClusterShift();
  if (clusters > m_pVolume->GetClusterCount()) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (m_pVolume->IsClusterNumber(m_nFirstCluster) && !m_runs.Add(0, m_nFirstCluster, 1)) {
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  return 0;
}

std::uint32_t CFatFile::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CFatDir* parent = GetFatParent();
  if (parent == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* entry = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = parent->DescribeEntry(m_nEntryPos, entry);
  if (rc == 0) std::memcpy(info, &entry->info, sizeof *info);
  free(entry);
  return rc;
}

std::uint32_t CFatFile::SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  CFatDir* parent = GetFatParent();
  if (parent == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (m_nEntrySpan == 0 || m_nEntryPos + m_nEntrySpan > parent->GetEntryCount()) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return parent->SetEntryFields(GetShortPosition(), info, fieldMask);
}

std::uint32_t CFatFile::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CFatFile::GetSize(std::uint64_t* size, std::uint64_t* allocated) {
  if (size == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *size = m_nSize;
  if (allocated != nullptr) {
    const std::uint64_t bpc = m_pVolume->GetBytesPerCluster();
    *allocated = (m_nSize + bpc - 1) / bpc * bpc;
  }
  return 0;
}

std::uint32_t CFatFile::StoreEntry() {
  CFatDir* parent = GetFatParent();
  if (parent == nullptr) return 0;
  FatDirEntry e;
  if (!parent->ReadEntry(GetShortPosition(), &e)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  e.fileSize = m_nSize;
  m_pVolume->SetEntryCluster(e, m_nFirstCluster);
  parent->WriteEntry(GetShortPosition(), e);
  return 0;
}

void CFatFile::SetChain(std::uint32_t first, std::uint32_t last, std::uint32_t size) {
  m_nFirstCluster = first;
  m_nLastCluster = last;
  m_nSize = size;
  m_runs.Clear();
  if (m_pVolume->IsClusterNumber(first)) (void)m_runs.Add(0, first, 1);
}

std::uint32_t CFatFile::CheckChainEnd() {
  if (m_bEndChecked || m_nSize == 0) return 0;
  const std::uint32_t lastVcn = (m_nSize - 1) >> m_pVolume->GetClusterShift();
  std::uint32_t cluster = 0, run = 0, next = 0;
  ZYNK_RETURN_IF_ERROR(m_pVolume->MapCluster(&m_runs, m_nFirstCluster, lastVcn, 1, &cluster, &run));
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFatEntry(cluster, &next));
  if (next < FAT_EOC_MIN) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  m_nLastCluster = cluster;
  m_bEndChecked = true;
  return 0;
}

std::uint32_t CFatFile::SetSize(const std::uint64_t* size, const std::uint64_t*) {
  if (size == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (*size > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  return Resize(std::uint32_t(*size), std::uint32_t(*size));
}

std::uint32_t CFatFile::Resize(std::uint32_t size, std::uint32_t zeroEnd) {
  if (!m_pVolume->MayWrite()) {
    return ZYNK_FAIL(m_pVolume->IsInconsistent() ? ZYNK_ERR_INCONSISTENT : ZYNK_ERR_WRITE_PROTECTED);
  }
  if (size == m_nSize) return 0;
  CFatDir* parent = GetFatParent();
  if (parent != nullptr && (m_nEntrySpan == 0 || m_nEntryPos + m_nEntrySpan > parent->GetEntryCount())) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  const std::uint32_t shift = m_pVolume->GetClusterShift();
  const std::uint32_t bpc = m_pVolume->GetBytesPerCluster();
  const std::uint32_t newClusters = std::uint32_t((std::uint64_t(size) + bpc - 1) >> shift);
  const std::uint32_t oldClusters = std::uint32_t((std::uint64_t(m_nSize) + bpc - 1) >> shift);
  const std::uint32_t oldSize = m_nSize;
  if (newClusters < oldClusters) {
    if (size > 0) {
      std::uint32_t last = 0;
      ZYNK_RETURN_IF_ERROR(m_pVolume->FreeChainFrom(m_nFirstCluster, newClusters, &last));
      m_nLastCluster = last;
    } else {
      ZYNK_RETURN_IF_ERROR(m_pVolume->FreeChainFrom(m_nFirstCluster, 0, nullptr));
      m_nFormerFirst = m_nFirstCluster;
      m_nFirstCluster = 0;
      m_nLastCluster = 0;
    }
    m_runs.Truncate(newClusters);
    m_bEndChecked = true;
  } else if (newClusters > oldClusters) {
    std::uint32_t tail = 0;
    if (oldSize != 0 && m_nFirstCluster != 0) {
      // The new clusters join the end of the chain, which must be where the
      // size says, or they would not be this file's next bytes.
      if (!m_bEndChecked) {
        std::uint32_t count = 0, last = 0;
        ZYNK_RETURN_IF_ERROR(m_pVolume->CountChain(m_nFirstCluster, &count, &last));
        if (count != oldClusters) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        m_nLastCluster = last;
      }
      tail = m_nLastCluster;
    } else if (m_nFormerFirst >= 2) {
      m_pVolume->SetAllocationHint(m_nFormerFirst - 2);
    }
    std::uint32_t first = 0, last = 0;
    ZYNK_RETURN_IF_ERROR(m_pVolume->AllocateChain(tail, newClusters - oldClusters, &first, &last));
    m_nLastCluster = last;
    m_bEndChecked = true;
    if (tail == 0) {
      m_nFirstCluster = first;
      m_runs.Clear();
      if (!m_runs.Add(0, first, 1)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    } else {
      (void)m_runs.Add(oldClusters, first, 1);
    }
  }
  if (size > oldSize) {
    // What the disk held in the grown part must not become file data.
    const std::uint32_t end = zeroEnd < size ? zeroEnd : size;
    if (end > oldSize) {
      std::uint32_t rc = m_pVolume->ZeroChain(&m_runs, m_nFirstCluster, oldSize, end - oldSize);
      if (rc != 0) {
        // The file goes back to its old length; the error is the answer.
        m_nSize = size;
        (void)Resize(oldSize, oldSize);
        return rc;
      }
    }
  }
  m_nSize = size;
  return StoreEntry();
}

std::uint32_t CFatFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) {
  std::uint32_t local = 0;
  if (done == nullptr) done = &local;
  *done = 0;
  if (buffer == nullptr || position == nullptr || *position > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (*position > m_nSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t offset = std::uint32_t(*position);
  if (length > m_nSize - offset) length = m_nSize - offset;
  if (length == 0) return 0;
  if (((offset + length - 1) >> m_pVolume->GetClusterShift()) == ((m_nSize - 1) >> m_pVolume->GetClusterShift())) {
    ZYNK_RETURN_IF_ERROR(CheckChainEnd());
  }
  std::uint32_t rc = m_pVolume->TransferChain(&m_runs, m_nFirstCluster, offset, length, buffer, false, done);
  t_FatCounters& c = m_pVolume->Counters();
  ++c.fileReads;
  c.fileBytesRead += *done;
  return rc;
}

std::uint32_t CFatFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                              std::uint32_t length) {
  if (!m_pVolume->MayWrite()) {
    return ZYNK_FAIL(m_pVolume->IsInconsistent() ? ZYNK_ERR_INCONSISTENT : ZYNK_ERR_WRITE_PROTECTED);
  }
  std::uint32_t local = 0;
  if (done == nullptr) done = &local;
  *done = 0;
  if (position == nullptr || *position > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (length == 0) return 0;
  if (data == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint64_t end = *position + length;
  if (end > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t oldSize = m_nSize;
  if (end > m_nSize) {
    // The chain must be whole before it grows; a write that then fails
    // gives the file its old size back.
    ZYNK_RETURN_IF_ERROR(CheckChainEnd());
    ZYNK_RETURN_IF_ERROR(Resize(std::uint32_t(end), std::uint32_t(*position)));
  } else if (((end - 1) >> m_pVolume->GetClusterShift()) == ((m_nSize - 1) >> m_pVolume->GetClusterShift())) {
    ZYNK_RETURN_IF_ERROR(CheckChainEnd());
  }
  std::uint32_t rc = m_pVolume->TransferChain(&m_runs, m_nFirstCluster, *position, length, const_cast<void*>(data),
                                              true, done);
  if (rc != 0 && m_nSize != oldSize) {
    (void)Resize(oldSize, oldSize);
    *done = 0;
  }
  t_FatCounters& c = m_pVolume->Counters();
  ++c.fileWrites;
  c.fileBytesWritten += *done;
  return rc;
}

}  // namespace ZYNK
