#include "ZYNK_SDK/src/ntfs2/NtfsRecord.h"

#include <cstring>

#include "ZYNK_SDK/src/api/Upcase.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"

namespace ZYNK {

namespace {
bool FixupArgsValid(std::uint32_t size, std::uint32_t usaOffset, std::uint32_t usaCount) {
  return size % 512 == 0 && usaOffset % 2 == 0 && usaCount != 0 && std::uint64_t(usaOffset) + 2ULL * usaCount <= size &&
         std::uint64_t(usaCount - 1) * 512 <= size;
}
}  // namespace

bool ApplyFixups(void* structure, std::uint32_t size, std::uint32_t usaOffset, std::uint32_t usaCount) {
  if (!FixupArgsValid(size, usaOffset, usaCount)) return false;
  auto* s = static_cast<std::uint8_t*>(structure);
  // The sequence number counts up from write to write so that a torn write
  // shows as a mismatch; 0 is skipped because zeroed sectors would match it.
  std::uint16_t usn = std::uint16_t(zbits::GetLE16(s + usaOffset) + 1);
  if (usn == 0 || usn == 0xFFFF) usn = 1;
  zbits::PutLE16(s + usaOffset, usn);
  for (std::uint32_t i = 0; i + 1 < usaCount; ++i) {
    std::uint8_t* tail = s + (i + 1) * 512 - 2;
    std::memcpy(s + usaOffset + 2 * (i + 1), tail, 2);
    zbits::PutLE16(tail, usn);
  }
  return true;
}

bool RemoveFixups(void* structure, std::uint32_t size, std::uint32_t usaOffset, std::uint32_t usaCount) {
  if (!FixupArgsValid(size, usaOffset, usaCount)) return false;
  auto* s = static_cast<std::uint8_t*>(structure);
  std::uint16_t usn = zbits::GetLE16(s + usaOffset);
  for (std::uint32_t i = 0; i + 1 < usaCount; ++i) {
    std::uint8_t* tail = s + (i + 1) * 512 - 2;
    if (zbits::GetLE16(tail) != usn) return false;
    std::memcpy(tail, s + usaOffset + 2 * (i + 1), 2);
  }
  return true;
}

const std::uint8_t* t_NtfsAttr::Value(std::uint32_t* size) const {
  if (NonResident() || length < 24) return nullptr;
  std::uint32_t vlen = zbits::GetLE32(p + 16);
  std::uint32_t voff = zbits::GetLE16(p + 20);
  if (voff > length || vlen > length - voff) return nullptr;
  *size = vlen;
  return p + voff;
}

NtfsNonResidentHeader t_NtfsAttr::NonResidentHeader() const {
  NtfsNonResidentHeader h{};
  (void)LoadRecord(h, p, length);
  return h;
}

const std::uint8_t* t_NtfsAttr::MappingPairs(std::uint32_t* size) const {
  std::uint32_t off = zbits::GetLE16(p + 32);
  if (off >= length) return nullptr;
  *size = length - off;
  return p + off;
}

std::uint64_t t_NtfsAttr::CompressedSize() const { return length >= 72 ? zbits::GetLE64(p + 64) : 0; }

bool t_NtfsAttr::NameEquals(const std::uint16_t* name, std::uint32_t nameLength) const {
  if (NameLength() != nameLength) return false;
  if (nameLength == 0) return true;
  const std::uint8_t* n = Name();
  for (std::uint32_t i = 0; i < nameLength; ++i) {
    if (UpcaseChar(zbits::GetLE16(n + 2 * i)) != UpcaseChar(name[i])) return false;
  }
  return true;
}

CNtfsRecord::CNtfsRecord(CNtfsFS* volume) : CMemBased(volume->GetMemoryManager()), m_pVolume(volume) {}

CNtfsRecord::~CNtfsRecord() { Release(); }

std::uint32_t CNtfsRecord::Read(std::uint32_t number) {
  std::uint32_t size = m_pVolume->GetRecordSize();
  if (m_pBuffer == nullptr) {
    m_pBuffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size));
    if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  std::uint32_t rc = m_pVolume->TransferRecord(number, m_pBuffer, false);
  if (rc != 0) {
    m_nNumber = 0xFFFFFFFF;
    return rc;
  }
  m_nNumber = number;
  m_bDirty = 0;
  return 0;
}

std::uint32_t CNtfsRecord::Assign(std::uint32_t number, const void* data) {
  std::uint32_t size = m_pVolume->GetRecordSize();
  if (m_pBuffer == nullptr) {
    m_pBuffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size));
    if (m_pBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  std::memcpy(m_pBuffer, data, size);
  m_nNumber = number;
  return 0;
}

void CNtfsRecord::Release() {
  if (m_pBuffer != nullptr) {
    m_pMemoryManager->Free(m_pBuffer);
    m_pBuffer = nullptr;
  }
}

NtfsFileRecordHeader CNtfsRecord::Header() const {
  NtfsFileRecordHeader h{};
  if (m_pBuffer != nullptr) (void)LoadRecord(h, m_pBuffer, m_pVolume->GetRecordSize());
  return h;
}

bool CNtfsRecord::InUse() const {
  NtfsFileRecordHeader h = Header();
  return std::memcmp(h.signature, "FILE", 4) == 0 && (h.flags & 1) != 0;
}

bool CNtfsRecord::IsDirectory() const { return (Header().flags & 2) != 0; }

std::uint64_t CNtfsRecord::BaseReference() const { return Header().baseRecord; }

t_NtfsAttr CNtfsRecord::NextAttribute(const t_NtfsAttr& previous) const {
  if (m_pBuffer == nullptr) return {};
  const std::uint32_t size = m_pVolume->GetRecordSize();
  NtfsFileRecordHeader h = Header();
  const std::uint32_t inUse = h.bytesInUse;
  std::uint32_t at;
  if (previous) {
    if (previous.length < 16) return {};
    at = std::uint32_t(previous.p - m_pBuffer) + previous.length;
  } else {
    if (std::memcmp(h.signature, "FILE", 4) != 0 || inUse > h.bytesAllocated || h.bytesAllocated != size ||
        h.firstAttribute < 42 || h.firstAttribute >= inUse || (h.flags & 1) == 0) {
      return {};
    }
    at = h.firstAttribute;
  }
  if (std::uint64_t(at) + 8 > inUse) return {};
  const std::uint8_t* a = m_pBuffer + at;
  if (zbits::GetLE32(a) == NTFS_AT_END) return {};
  std::uint32_t length = zbits::GetLE32(a + 4);
  if (std::uint64_t(at) + length > inUse || length % 8 != 0) return {};
  std::uint32_t minimum = 24;
  if (a[8] != 0) {
    minimum = 64;
    if ((zbits::GetLE16(a + 12) & (NTFS_ATTR_COMPRESSED | NTFS_ATTR_SPARSE)) && std::uint32_t(zbits::GetLE64(a + 16)) == 0) {
      minimum = 72;
    }
  }
  if (length < minimum) return {};
  // The name must lie inside the attribute too.
  std::uint32_t nameOff = zbits::GetLE16(a + 10);
  if (a[9] != 0 && std::uint64_t(nameOff) + 2ULL * a[9] > length) return {};
  return t_NtfsAttr{a, length};
}

t_NtfsAttr CNtfsRecord::FindAttribute(const t_NtfsAttr& start, std::uint32_t type, const std::uint16_t* name,
                                      std::uint32_t nameLength, const std::uint16_t* instance) const {
  for (t_NtfsAttr a = NextAttribute(start); a; a = NextAttribute(a)) {
    if (a.Type() > type) return {};
    if (a.Type() != type || !a.NameEquals(name, nameLength)) continue;
    if (instance != nullptr && a.Instance() != *instance) continue;
    return a;
  }
  return {};
}

}  // namespace ZYNK
