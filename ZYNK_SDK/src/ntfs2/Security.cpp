#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"
#include "ZYNK_SDK/src/ntfs2/NtfsSecurity.h"

namespace ZYNK {

namespace {
const std::uint16_t kSDS[] = {'$', 'S', 'D', 'S'};
// Self-relative descriptors are small; anything larger is damage.
constexpr std::uint32_t kMaxDescriptor = 0x10000;
constexpr std::uint64_t kSdsBlock = 0x40000;
}  // namespace

CNtfsSecurity::CNtfsSecurity(CNtfsFS* volume) : CMemBased(volume->GetMemoryManager()), m_pVolume(volume) {}

CNtfsSecurity::~CNtfsSecurity() { delete m_pSds; }

std::uint32_t CNtfsSecurity::Open() {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(9, &rec));
  NtfsFileName fn{};
  std::uint16_t name[256];
  std::uint32_t n = 0;
  static const std::uint16_t kSecure[] = {'$', 'S', 'e', 'c', 'u', 'r', 'e'};
  std::uint32_t rc = 0;
  if (!rec->FindFileNameByNamespace(-1, &fn, name, &n) || n != 7 || std::memcmp(name, kSecure, 14) != 0) {
    rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (rc == 0) {
    m_pSds = new (m_pMemoryManager) CNtfsAttribute(m_pVolume);
    rc = m_pSds == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : m_pSds->Open(rec, NTFS_AT_DATA, kSDS, 4);
    if (rc == ZYNK_ERR_NOT_FOUND) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  m_pVolume->ReleaseFileRecord(rec);
  // Both indexes must open; they are held by the volume like every index
  // that changes, so that lookups see what Add entered before a flush.
  for (std::uint32_t kind : {std::uint32_t(INDEX_SECURITY_ID), std::uint32_t(INDEX_SECURITY_HASH)}) {
    CNtfsIndex* index = nullptr;
    if (rc == 0) rc = m_pVolume->GetIndex(9, kind, &index);
    if (index != nullptr) m_pVolume->ReleaseDirIndex(index);
  }
  return rc;
}

std::uint32_t SecurityHash(const std::uint8_t* descriptor, std::uint32_t length) {
  std::uint32_t hash = 0;
  for (std::uint32_t i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + zbits::GetLE32(descriptor + i);
  return hash;
}

std::uint32_t CNtfsSecurity::Add(const std::uint8_t* descriptor, std::uint32_t length, std::uint32_t* id,
                                 bool* created) {
  *id = 0;
  *created = false;
  if (descriptor == nullptr || length < 20 || length > kMaxDescriptor) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t hash = SecurityHash(descriptor, length);
  const std::uint32_t entryLength = length + 20;
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  auto* stored = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(entryLength));
  CNtfsIndex* sii = nullptr;
  CNtfsIndex* sdh = nullptr;
  std::uint32_t rc = entry == nullptr || stored == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  if (rc == 0) rc = m_pVolume->GetIndex(9, INDEX_SECURITY_ID, &sii);
  if (rc == 0) rc = m_pVolume->GetIndex(9, INDEX_SECURITY_HASH, &sdh);
  // A descriptor already stored keeps its id.
  CNtfsIndex::t_Path path;
  while (rc == 0 && *id == 0) {
    const std::uint32_t next = sdh->Next(path, entry);
    if (next == ZYNK_ERR_NOT_FOUND) break;
    if ((rc = next) != 0) break;
    NtfsSecurityDescriptorHeader h{};
    const std::uint32_t dataOffset = zbits::GetLE16(entry->bytes);
    if (entry->KeyLength() < 8 || zbits::GetLE32(entry->Key()) != hash ||
        !LoadRecord(h, entry->bytes, entry->length, dataOffset) || h.length != entryLength) {
      continue;
    }
    std::uint32_t done = 0;
    rc = m_pSds->Read(h.offset, stored, entryLength, &done);
    if (rc == 0 && done == entryLength && zbits::GetLE32(stored) == hash && zbits::GetLE32(stored + 16) == entryLength &&
        std::memcmp(stored + 20, descriptor, length) == 0) {
      *id = h.securityId;
    }
  }
  // Else the next id and the end of the stored entries, from $SII.
  std::uint32_t nextId = 256;
  std::uint64_t nextOffset = 0;
  path = CNtfsIndex::t_Path{};
  while (rc == 0 && *id == 0) {
    const std::uint32_t next = sii->Next(path, entry);
    if (next == ZYNK_ERR_NOT_FOUND) break;
    if ((rc = next) != 0) break;
    NtfsSecurityDescriptorHeader h{};
    if (!LoadRecord(h, entry->bytes, entry->length, zbits::GetLE16(entry->bytes))) continue;
    if (h.securityId >= nextId) nextId = h.securityId + 1;
    const std::uint64_t end = h.offset + ((std::uint64_t(h.length) + 15) & ~15ULL);
    if (end > nextOffset) nextOffset = end;
  }
  if (rc == 0 && *id == 0) {
    // An entry never crosses a 256 KiB block; each block of entries is
    // followed by its mirror block.
    std::uint64_t offset = nextOffset;
    const std::uint64_t room = kSdsBlock - offset % kSdsBlock;
    if (room < entryLength) offset += room + kSdsBlock;
    zbits::PutLE32(stored, hash);
    zbits::PutLE32(stored + 4, nextId);
    zbits::PutLE64(stored + 8, offset);
    zbits::PutLE32(stored + 16, entryLength);
    std::memcpy(stored + 20, descriptor, length);
    std::uint32_t done = 0;
    rc = m_pSds->Write(offset, stored, entryLength, &done);
    if (rc == 0) rc = m_pSds->Write(offset + kSdsBlock, stored, entryLength, &done);
    // $SII: the id, then the header; $SDH: hash and id, then the header.
    std::uint8_t e[48] = {};
    if (rc == 0) {
      zbits::PutLE16(e, 20);
      zbits::PutLE16(e + 2, 20);
      zbits::PutLE16(e + 8, 40);
      zbits::PutLE16(e + 10, 4);
      zbits::PutLE32(e + 16, nextId);
      std::memcpy(e + 20, stored, 20);
      rc = sii->InsertEntry(e, 40);
    }
    if (rc == 0) {
      std::memset(e, 0, sizeof e);
      zbits::PutLE16(e, 24);
      zbits::PutLE16(e + 2, 20);
      zbits::PutLE16(e + 8, 48);
      zbits::PutLE16(e + 10, 8);
      zbits::PutLE32(e + 16, hash);
      zbits::PutLE32(e + 20, nextId);
      std::memcpy(e + 24, stored, 20);
      rc = sdh->InsertEntry(e, 48);
    }
    if (rc == 0) {
      *id = nextId;
      *created = true;
    }
  }
  if (sii) m_pVolume->ReleaseDirIndex(sii);
  if (sdh) m_pVolume->ReleaseDirIndex(sdh);
  if (entry) m_pMemoryManager->Free(entry);
  if (stored) m_pMemoryManager->Free(stored);
  return rc;
}

std::uint32_t CNtfsSecurity::Read(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length) {
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  CNtfsIndex* sii = nullptr;
  std::uint32_t rc = m_pVolume->GetIndex(9, INDEX_SECURITY_ID, &sii);
  if (rc == 0) {
    rc = sii->FindU32(id, entry);
    m_pVolume->ReleaseDirIndex(sii);
  }
  NtfsSecurityDescriptorHeader h{};
  if (rc == 0) {
    // A view-index entry holds the offset and length of its data at 0 and 2.
    std::uint32_t dataOffset = zbits::GetLE16(entry->bytes), dataLength = zbits::GetLE16(entry->bytes + 2);
    if (dataLength < sizeof h || std::uint64_t(dataOffset) + dataLength > entry->length ||
        !LoadRecord(h, entry->bytes, entry->length, dataOffset) || h.securityId != id) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  m_pMemoryManager->Free(entry);
  if (rc != 0) return rc;
  if (h.length < sizeof h + 20 || h.length - sizeof h > kMaxDescriptor || h.offset >= m_pSds->GetDataSize()) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  const std::uint32_t size = h.length - std::uint32_t(sizeof h);
  NtfsSecurityDescriptorHeader stored{};
  std::uint32_t done = 0;
  ZYNK_RETURN_IF_ERROR(m_pSds->Read(h.offset, &stored, sizeof stored, &done));
  if (done != sizeof stored || stored.securityId != id || stored.length != h.length) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  auto* out = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size));
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  rc = m_pSds->Read(h.offset + sizeof h, out, size, &done);
  if (rc == 0 && done != size) rc = ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  if (rc != 0) {
    m_pMemoryManager->Free(out);
    return rc;
  }
  *descriptor = out;
  *length = size;
  return 0;
}

std::uint32_t CNtfsFS::OpenSecurity() {
  if (m_nVersion < 0x300) return ZYNK_ERR_NOT_FOUND;
  if (m_pSecurity != nullptr) return 0;
  if (m_bSecurityTried) return ZYNK_ERR_NOT_FOUND;
  m_bSecurityTried = true;
  auto* store = new (m_pMemoryManager) CNtfsSecurity(this);
  if (store == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (std::uint32_t rc = store->Open()) {
    delete store;
    return rc;
  }
  m_pSecurity = store;
  return 0;
}

std::uint32_t CNtfsFS::AddSecurity(const std::uint8_t* descriptor, std::uint32_t length, std::uint32_t* id,
                                   bool* created) {
  if (id == nullptr || created == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  const std::uint32_t rc = OpenSecurity();
  if (rc == ZYNK_ERR_NOT_FOUND) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  ZYNK_RETURN_IF_ERROR(rc);
  return m_pSecurity->Add(descriptor, length, id, created);
}

std::uint32_t CNtfsFS::ReadSecurity(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length) {
  if (descriptor == nullptr || length == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(OpenSecurity());
  return m_pSecurity->Read(id, descriptor, length);
}

}  // namespace ZYNK
