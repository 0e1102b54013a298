// Block devices over dynamic volumes: concatenated (simple, spanned,
// mirrored), striped and RAID-5 with parity, and extent lists.
#include <cstring>

#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/LdmApi.h"
#include "fdisk/src/TableIo.h"

namespace {
constexpr std::uint32_t kLdmSector = 512;
// A stripe unit larger than this is not a real volume's (Windows uses 128 sectors).
constexpr std::int64_t kMaxStripe = 1 << 16;
constexpr std::uint32_t kMaxColumns = 32;

void XorInto(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 4 <= bytes; i += 4) {
    std::uint32_t a, b;
    std::memcpy(&a, to + i, 4);
    std::memcpy(&b, from + i, 4);
    a ^= b;
    std::memcpy(to + i, &a, 4);
  }
  for (; i < bytes; ++i) to[i] ^= from[i];
}
}  // namespace

CLdmVolumeDevice::~CLdmVolumeDevice() {
  while (m_pExtents) {
    LdmExtent* next = m_pExtents->next;
    FdFree(m_pExtentManager, m_pExtents);
    m_pExtents = next;
  }
}

void CLdmVolumeDevice::SetBlockSize(std::uint32_t size) {
  if (size != GetBlockSize()) m_nBlockShift = ZYNK::GetLog2OfBlockSize(size);
}

std::uint64_t CLdmVolumeDevice::GetNumberOfBlocks() {
  if (!m_pVolume) return 0;
  // The volume size counts 512-byte sectors whatever the member disks use.
  return static_cast<std::uint64_t>(m_pVolume->m_nSize) >> (m_nBlockShift - 9);
}

bool CLdmVolumeDevice::IsReadOnly() {
  if (m_bReadOnly) return true;
  CLdmComponent* c = m_pVolume ? m_pVolume->m_pFirstComponent : nullptr;
  CLdmPartition* p = c ? c->m_pFirstPartition : nullptr;
  if (!p || !p->m_pDisk || !p->m_pDisk->m_pOpened || !p->m_pDisk->m_pOpened->m_pDevice) return true;
  return p->m_pDisk->m_pOpened->m_pDevice->IsReadOnly();
}

std::uint32_t CLdmVolumeDevice::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  return Transfer(first, count, static_cast<std::uint8_t*>(buffer), kRead);
}

std::uint32_t CLdmVolumeDevice::WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) {
  if (m_bReadOnly) return fdr::kLdmReadOnly;
  return Transfer(first, count, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), kWrite);
}

std::uint32_t CLdmVolumeDevice::Verify(const std::uint64_t& first, std::uint32_t count) {
  return Transfer(first, count, nullptr, kVerify);
}

FDiskResult CLdmVolumeDevice::Open(CLdmVolume* volume, bool readOnly) {
  m_pVolume = volume;
  m_bReadOnly = readOnly ? 1 : 0;
  if (!volume || !volume->m_pFirstComponent) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t size = 0;
  for (CLdmComponent* c = volume->m_pFirstComponent; c; c = c->m_pVolumeNext)
    for (CLdmPartition* p = c->m_pFirstPartition; p; p = p->m_pComponentNext) {
      if (!p->m_pDisk || !p->m_pDisk->m_pOpened || !p->m_pDisk->m_pOpened->m_pDevice) continue;
      std::uint32_t s = p->m_pDisk->m_pOpened->m_pDevice->GetSectorSize();
      if (s < kLdmSector) s = kLdmSector;
      if (size && s != size) return FDISK_FAIL(fdr::kLdmSectorSizes);
      size = s;
    }
  if (!size) return FDISK_FAIL(fdr::kLdmNoMember);
  m_nBlockShift = m_nMemberShift = Log2Of(size);
  return 0;
}

FDiskResult CLdmVolumeDevice::Transfer(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer, Op op) {
  if (!m_pVolume) return FDISK_FAIL(fdr::kBadArgument);
  if (count == 0) return 0;
  const std::uint32_t s = m_nBlockShift - 9;
  const std::uint64_t size = static_cast<std::uint64_t>(m_pVolume->m_nSize);
  if (first > (size >> s)) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint64_t f = first << s, n = static_cast<std::uint64_t>(count) << s;
  if (n > 0xFFFFFFFFull || n > size - f) return FDISK_FAIL(fdr::kBadArgument);
  FDiskResult rc = fdr::kBadArgument;
  m_nPlex = 0;
  for (CLdmComponent* c = m_pVolume->m_pFirstComponent; c; c = c->m_pVolumeNext, ++m_nPlex) {
    rc = TransferPlex(c, f, static_cast<std::uint32_t>(n), buffer, op);
    if (op == kRead ? rc == 0 : rc != 0) break;
  }
  return rc;
}

FDiskResult CLdmVolumeDevice::PartitionTransfer(CLdmPartition* p, std::uint64_t v, std::uint32_t n,
                                                std::uint8_t* buffer, Op op, std::uint32_t* done) {
  CLdmDiskEntry* disk = p->m_pDisk ? p->m_pDisk->m_pOpened : nullptr;
  if (!disk || !disk->m_pDevice) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint64_t end = p->m_nVolumeOffset + static_cast<std::uint64_t>(p->m_nSize);
  std::uint32_t count = n;
  if (end - v < count) count = static_cast<std::uint32_t>(end - v);
  // The logical disk start counts the disk's own sectors; partition starts
  // count 512-byte sectors.
  const std::uint64_t sector = disk->m_head.logicalDiskStart * (disk->SectorSize() / kLdmSector) + p->m_nStart +
                               (v - p->m_nVolumeOffset);
  if (op == kCollect) {
    auto* e = static_cast<LdmExtent*>(FdAllocZero(m_pExtentManager, sizeof(LdmExtent)));
    if (!e) return FDISK_FAIL(fdr::kNoMemory);
    e->start = sector;
    e->diskNumber = disk->m_nDiskNumber;
    e->count = count;
    e->plex = m_nPlex;
    e->next = m_pExtents;
    m_pExtents = e;
  } else {
    ZYNK::CRWBlock::CBlockSize guard(disk->m_pDevice, kLdmSector);
    FDiskResult rc = 0;
    if (op == kRead) rc = disk->m_pDevice->ReadBlocks(sector, buffer, count);
    if (op == kWrite) rc = disk->m_pDevice->WriteBlocks(sector, buffer, count);
    if (op == kVerify) rc = disk->m_pDevice->Verify(sector, count);
    if (rc) return rc;
  }
  *done = count;
  return 0;
}

FDiskResult CLdmVolumeDevice::ColumnTransfer(CLdmComponent* c, std::uint64_t v, std::uint32_t n,
                                             std::uint8_t* buffer, Op op, std::uint32_t column) {
  for (CLdmPartition* p = c->m_pFirstPartition; p && n; p = p->m_pComponentNext) {
    if (p->m_nColumn != column || p->m_nSize <= 0) continue;
    if (v < p->m_nVolumeOffset || v >= p->m_nVolumeOffset + static_cast<std::uint64_t>(p->m_nSize)) continue;
    std::uint32_t done = 0;
    ZRETURN_IF_ERROR(PartitionTransfer(p, v, n, buffer, op, &done));
    n -= done;
    v += done;
    if (buffer) buffer += static_cast<std::size_t>(done) * kLdmSector;
  }
  return n == 0 ? 0 : FDISK_FAIL(fdr::kBadArgument);
}

FDiskResult CLdmVolumeDevice::TransferPlex(CLdmComponent* c, std::uint64_t first, std::uint32_t count,
                                           std::uint8_t* buffer, Op op) {
  return ColumnTransfer(c, first, count, buffer, op, 0);
}

FDiskResult CLdmVolumeDevice::CollectExtents(std::uint64_t first, std::uint64_t count, ZYNK::CMemoryManager* mm,
                                             LdmExtent** out) {
  if (!mm || !out) return FDISK_FAIL(fdr::kBadArgument);
  *out = nullptr;
  if (count > 0xFFFFFFFFull) return FDISK_FAIL(fdr::kBadArgument);
  m_pExtentManager = mm;
  m_pExtents = nullptr;
  m_nRow = 0;
  const std::uint32_t shift = m_nBlockShift;
  m_nBlockShift = 9;
  const FDiskResult rc = Transfer(first, static_cast<std::uint32_t>(count), nullptr, kCollect);
  m_nBlockShift = shift;
  LdmExtent* reversed = nullptr;
  while (m_pExtents) {
    LdmExtent* next = m_pExtents->next;
    if (rc) {
      FdFree(mm, m_pExtents);
    } else {
      m_pExtents->next = reversed;
      reversed = m_pExtents;
    }
    m_pExtents = next;
  }
  *out = reversed;
  return rc;
}

// ---- striped ---------------------------------------------------------------------------

FDiskResult CLdmStripedDevice::Open(CLdmVolume* volume, bool readOnly) {
  ZRETURN_IF_ERROR(CLdmVolumeDevice::Open(volume, readOnly));
  CLdmComponent* c = volume->m_pFirstComponent;
  if (c->m_pVolumeNext || !c->m_pFirstPartition || c->m_nStripeSize <= 0 || c->m_nStripeSize > kMaxStripe ||
      c->m_nColumns < 2 || c->m_nColumns > kMaxColumns)
    return FDISK_FAIL(fdr::kBadArgument);
  for (std::uint32_t col = 0; col < c->m_nColumns; ++col) {
    bool found = false;
    for (CLdmPartition* p = c->m_pFirstPartition; p && !found; p = p->m_pComponentNext) found = p->m_nColumn == col;
    if (!found) return FDISK_FAIL(fdr::kLdmNoMember);
  }
  return 0;
}

FDiskResult CLdmStripedDevice::TransferPlex(CLdmComponent* c, std::uint64_t v, std::uint32_t n,
                                            std::uint8_t* buffer, Op op) {
  if (c != m_pVolume->m_pFirstComponent || c->m_nStripeSize <= 0) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint64_t S = static_cast<std::uint32_t>(c->m_nStripeSize), N = c->m_nColumns;
  while (n) {
    const std::uint64_t unit = v / S, offset = v % S, row = unit / N, column = unit % N;
    const std::uint32_t chunk = static_cast<std::uint32_t>(S - offset < n ? S - offset : n);
    if (ColumnTransfer(c, row * S + offset, chunk, buffer, op, static_cast<std::uint32_t>(column)) != 0)
      return FDISK_FAIL(op == kWrite ? fdr::kDriverCantWrite : fdr::kDriverCantRead);
    v += chunk;
    n -= chunk;
    if (buffer) buffer += static_cast<std::size_t>(chunk) * kLdmSector;
  }
  return 0;
}

// ---- RAID-5 ------------------------------------------------------------------------------

CLdmRaid5Device::~CLdmRaid5Device() {
  if (m_ppBuffers) {
    for (std::uint32_t i = 0; i < m_nColumns; ++i) FdFree(m_pMemoryManager, m_ppBuffers[i]);
    FdFree(m_pMemoryManager, m_ppBuffers);
  }
}

FDiskResult CLdmRaid5Device::Open(CLdmVolume* volume, bool readOnly) {
  ZRETURN_IF_ERROR(CLdmVolumeDevice::Open(volume, readOnly));
  CLdmComponent* c = volume->m_pFirstComponent;
  if (c->m_pVolumeNext || c->m_nStripeSize <= 0 || c->m_nStripeSize > kMaxStripe || c->m_nColumns < 3 ||
      c->m_nColumns > kMaxColumns)
    return FDISK_FAIL(fdr::kBadArgument);
  m_ppBuffers = static_cast<std::uint8_t**>(FdAllocZero(m_pMemoryManager, sizeof(std::uint8_t*) * c->m_nColumns));
  if (!m_ppBuffers) return FDISK_FAIL(fdr::kNoMemory);
  m_nColumns = c->m_nColumns;
  for (std::uint32_t i = 0; i < m_nColumns; ++i) {
    m_ppBuffers[i] = static_cast<std::uint8_t*>(FdAllocZero(m_pMemoryManager, static_cast<std::uint64_t>(c->m_nStripeSize) * kLdmSector));
    if (!m_ppBuffers[i]) return FDISK_FAIL(fdr::kNoMemory);
  }
  for (std::uint32_t col = 0; col < m_nColumns; ++col) {
    bool found = false;
    for (CLdmPartition* p = c->m_pFirstPartition; p && !found; p = p->m_pComponentNext)
      found = p->m_nColumn == col && p->m_pDisk && p->m_pDisk->m_pOpened;
    if (found) continue;
    if (m_nMissing != 0xFFFFFFFFu) return FDISK_FAIL(fdr::kLdmTwoColumnsMissing);
    m_nMissing = col;
  }
  return 0;
}

FDiskResult CLdmRaid5Device::TransferPlex(CLdmComponent* c, std::uint64_t v, std::uint32_t n, std::uint8_t* buffer,
                                          Op op) {
  if (c != m_pVolume->m_pFirstComponent || !m_ppBuffers) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint64_t S = static_cast<std::uint32_t>(c->m_nStripeSize), N = m_nColumns;
  while (n) {
    const std::uint64_t unit = v / S, offset = v % S, row = unit / (N - 1);
    const std::uint32_t d = static_cast<std::uint32_t>(unit % N);
    const std::uint32_t p = static_cast<std::uint32_t>(N - 1 - row % N);
    const std::uint64_t sector = row * S + offset;
    const std::uint32_t chunk = static_cast<std::uint32_t>(S - offset < n ? S - offset : n);
    const std::size_t bytes = static_cast<std::size_t>(chunk) * kLdmSector;
    if (op == kRead) {
      if (ColumnTransfer(c, sector, chunk, m_ppBuffers[d], kRead, d) != 0) {
        // Rebuild the data column from every other column, parity included.
        std::memset(m_ppBuffers[d], 0, bytes);
        for (std::uint32_t k = 0; k < N; ++k) {
          if (k == d) continue;
          if (ColumnTransfer(c, sector, chunk, m_ppBuffers[k], kRead, k) != 0) return FDISK_FAIL(fdr::kDriverCantRead);
          XorInto(m_ppBuffers[d], m_ppBuffers[k], bytes);
        }
      }
      std::memcpy(buffer, m_ppBuffers[d], bytes);
    } else if (op == kWrite) {
      if (m_nMissing != 0xFFFFFFFFu) return FDISK_FAIL(fdr::kLdmColumnMissing);
      std::memcpy(m_ppBuffers[p], buffer, bytes);
      for (std::uint32_t k = 0; k < N; ++k) {
        if (k == d || k == p) continue;
        if (ColumnTransfer(c, sector, chunk, m_ppBuffers[k], kRead, k) != 0) return FDISK_FAIL(fdr::kDriverCantRead);
        XorInto(m_ppBuffers[p], m_ppBuffers[k], bytes);
      }
      if (ColumnTransfer(c, sector, chunk, buffer, kWrite, d) != 0 ||
          ColumnTransfer(c, sector, chunk, m_ppBuffers[p], kWrite, p) != 0)
        return FDISK_FAIL(fdr::kDriverCantWrite);
    } else if (op == kCollect) {
      for (std::uint32_t k = 0; k < N; ++k) {
        if (k == m_nMissing) continue;
        if (ColumnTransfer(c, sector, chunk, nullptr, kCollect, k) != 0) return FDISK_FAIL(fdr::kDriverCantRead);
        if (m_pExtents) {
          m_pExtents->role = k == d ? 1 : k == p ? 2 : 4;
          m_pExtents->row = m_nRow;
        }
      }
      ++m_nRow;
    }
    v += chunk;
    n -= chunk;
    if (buffer) buffer += bytes;
  }
  return 0;
}

FDiskResult LdmCreateVolumeDevice(CLdmVolume* volume, CRWBlockEx** out, bool readOnly) {
  if (!volume || !out) return FDISK_FAIL(fdr::kBadArgument);
  *out = nullptr;
  ZYNK::CMemoryManager* mm = volume->GetMemoryManager();
  CLdmVolumeDevice* device = nullptr;
  switch (GetVolumeLayout(volume)) {
    case kLdmLayoutSimple:
    case kLdmLayoutSpanned:
    case kLdmLayoutMirrored: device = new (mm) CLdmVolumeDevice(mm); break;
    case kLdmLayoutStriped: device = new (mm) CLdmStripedDevice(mm); break;
    case kLdmLayoutRaid5: device = new (mm) CLdmRaid5Device(mm); break;
    default: return FDISK_FAIL(fdr::kNoMemory);
  }
  if (!device) return FDISK_FAIL(fdr::kNoMemory);
  const FDiskResult rc = device->Open(volume, readOnly);
  if (rc) {
    device->Release();
    return rc;
  }
  *out = device;
  return 0;
}

FDiskResult LdmGetVolumeExtents(CRWBlockEx* device, std::uint64_t first, std::uint64_t count,
                                ZYNK::CMemoryManager* manager, LdmExtent** out) {
  auto* d = dynamic_cast<CLdmVolumeDevice*>(device);
  if (!d) return FDISK_FAIL(fdr::kBadArgument);
  return d->CollectExtents(first, count, manager, out);
}
