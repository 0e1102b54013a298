#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"

namespace ZYNK {

namespace {
const std::uint16_t kSDS[] = {'$', 'S', 'D', 'S'};
// Self-relative descriptors are small; anything larger is damage.
constexpr std::uint32_t kMaxDescriptor = 0x10000;
}  // namespace

CNtfsSecurity::CNtfsSecurity(CNtfsFS* volume) : CMemBased(volume->GetMemoryManager()), m_pVolume(volume) {}

CNtfsSecurity::~CNtfsSecurity() {
  delete m_pSii;
  delete m_pSds;
}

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
  if (rc == 0) {
    m_pSii = new (m_pMemoryManager) CNtfsIndex(m_pVolume);
    rc = m_pSii == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : m_pSii->OpenKind(rec, INDEX_SECURITY_ID);
  }
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsSecurity::Read(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length) {
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = m_pSii->FindU32(id, entry);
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

std::uint32_t CNtfsFS::ReadSecurity(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length) {
  if (descriptor == nullptr || length == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(OpenSecurity());
  return m_pSecurity->Read(id, descriptor, length);
}

}  // namespace ZYNK
