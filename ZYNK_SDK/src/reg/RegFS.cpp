#include "ZYNK_SDK/src/reg/RegFS.h"

#include <cstring>
#include <typeinfo>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "platform/mirlo/mirlo.h"
#include "reg/src/RegApi.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kTypeBit = 0x800;
constexpr std::uint32_t kNewValueType = 3;  // binary
constexpr std::uint32_t kMaxName = 256;
const std::uint16_t kDefaultName[] = {'(', 'd', 'e', 'f', 'a', 'u', 'l', 't', ')'};

bool IsDefault(const RegName& n) {
  if (n.length != 9) return false;
  for (std::uint32_t i = 0; i < 9; ++i) {
    if (n.At(i) != kDefaultName[i]) return false;
  }
  return true;
}

// A stored name into a directory-entry record, as UTF-16.
void PutName(t_FileInfo* info, const RegName& n) {
  std::uint32_t len = n.length > kMaxName ? kMaxName : n.length;
  info->strType = STR_UTF16;
  for (std::uint32_t i = 0; i < len; ++i) zbits::PutLE16(info->name + 2 * i, n.At(i));
  zbits::PutLE16(info->name + 2 * len, 0);
  info->nameLength = std::uint16_t(len);
  info->hasShortName = 0;
}
}  // namespace

std::uint32_t RegResult(EngineError e) {
  switch (e) {
    case 0: return 0;
    case regerr::kNotFound:
    case regerr::kNoMore:
    case regerr::kNoValue: return ZYNK_ERR_NOT_FOUND;
    case regerr::kReadOnly: return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
    case regerr::kDamaged:
    case regerr::kNotHive: return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    case regerr::kNoMemory: return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    case regerr::kKeyBusy: return ZYNK_FAIL(ZYNK_ERR_DIR_NOT_EMPTY);
    case regerr::kInvalid: return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    default: return e >= 0xA0000100 && e <= 0xA00001FF ? std::uint32_t(e) : ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  }
}

// ---- the hive file over the device --------------------------------------------------------

EngineError CRegDeviceFile::Transfer(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length, bool write) {
  const std::uint64_t end = offset + length;
  const EngineError rc = TransferBlocks(offset, buffer, length, write);
  // A write the device refuses past its end is a hive that outgrew it.
  if (rc != 0 && write && end > m_pDevice->GetNumberOfBlocks() * 512) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  return rc;
}

EngineError CRegDeviceFile::TransferBlocks(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t length,
                                           bool write) {
  std::uint8_t block[512];
  while (length > 0) {
    const std::uint64_t b = offset / 512;
    const std::uint32_t at = std::uint32_t(offset % 512);
    if (at == 0 && length >= 512) {
      const std::uint32_t n = length / 512;
      const std::uint32_t rc = write ? m_pDevice->WriteBlocks(b, buffer, n) : m_pDevice->ReadBlocks(b, buffer, n);
      if (rc != 0) return rc;
      buffer += std::size_t(n) * 512, offset += std::uint64_t(n) * 512, length -= n * 512;
      continue;
    }
    const std::uint32_t chunk = 512 - at < length ? 512 - at : length;
    // A part of a block: read it, change it, write it.
    std::uint32_t rc = m_pDevice->ReadBlocks(b, block, 1);
    if (rc != 0 && write && b >= m_pDevice->GetNumberOfBlocks()) {
      std::memset(block, 0, sizeof block);
      rc = 0;
    }
    if (rc != 0) return rc;
    if (write) {
      std::memcpy(block + at, buffer, chunk);
      rc = m_pDevice->WriteBlocks(b, block, 1);
      if (rc != 0) return rc;
    } else {
      std::memcpy(buffer, block + at, chunk);
    }
    buffer += chunk, offset += chunk, length -= chunk;
  }
  return 0;
}

EngineError CRegDeviceFile::Read(std::uint32_t offset, void* buffer, std::uint32_t length) {
  return Transfer(offset, static_cast<std::uint8_t*>(buffer), length, false);
}

EngineError CRegDeviceFile::Write(std::uint32_t offset, const void* buffer, std::uint32_t length) {
  return Transfer(offset, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), length, true);
}

// The device keeps its size: a shorter hive leaves bins past its end that
// the header no longer counts.
EngineError CRegDeviceFile::SetSize(std::uint32_t) { return 0; }

// ---- the volume ---------------------------------------------------------------------------

CRegFS::~CRegFS() {
  (void)CloseRoot();
  if (m_pHive != nullptr) {
    if (MayWrite()) (void)m_pHive->Flush();
    delete m_pHive;
  }
  if (m_pFile != nullptr) {
    m_pFile->~CRegDeviceFile();
    free(m_pFile);
  }
}

std::uint32_t CRegFS::Mount(CRWBlock* block, std::uint32_t) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  block->SetBlockSize(512);
  if (block->GetNumberOfBlocks() < 8) return ZYNK_ERR_UNKNOWN_FS;
  // A quick look first: the hive library reads the whole file.
  std::uint8_t head[512];
  ZYNK_RETURN_IF_ERROR(block->ReadBlocks(0, head, 1));
  if (std::memcmp(head, "regf", 4) != 0) return ZYNK_ERR_UNKNOWN_FS;
  void* memory = malloc(sizeof(CRegDeviceFile));
  if (memory == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  m_pFile = ::new (memory) CRegDeviceFile(m_pMemoryManager, block);
  m_pBlock = block;
  const EngineError e = RegHiveOpen(m_pFile, &m_pHive);
  if (e != 0) {
    m_pHive = nullptr;
    return e == regerr::kNotHive ? std::uint32_t(ZYNK_ERR_UNKNOWN_FS) : RegResult(e);
  }
  m_bReadOnly = m_pHive->IsReadOnly() || block->IsReadOnly();
  return 0;
}

std::uint32_t CRegFS::OpenRoot() {
  (void)CloseRoot();
  if (!m_pHive->KeyAt(0)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  auto* root = new (m_pMemoryManager) CRegDir(this, 0);
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t rc = root->Init(nullptr, STR_CHAR, "/", OBJECT_DIR, 1, STR_CHAR, "/", 1);
  if (rc != 0) {
    delete root;
    return rc;
  }
  m_pRoot = root;
  return 0;
}

std::uint32_t CRegFS::Flush() {
  if (!MayWrite() || !m_pHive->IsModified()) return 0;
  ZYNK_RETURN_IF_ERROR(RegResult(m_pHive->Flush()));
  return m_pBlock->Flush();
}

namespace {
// The base block's file name (at most 32 UTF-16 units), terminated.
std::uint32_t FileNameUnits(const RegBaseBlock& h, std::uint16_t (&units)[33]) {
  std::uint32_t n = 0;
  for (; n < 32; ++n) {
    units[n] = zbits::GetLE16(h.fileName + 2 * n);
    if (units[n] == 0) break;
  }
  units[n] = 0;
  return n;
}
}  // namespace

std::uint32_t CRegFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                    std::uint32_t& clusterSize, unsigned char* serial, STRType labelType, void* label,
                                    std::uint32_t labelSize, VolumeState* state, std::uint32_t* bytesPerSector) {
  if (m_pHive == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  const RegBaseBlock& h = m_pHive->Header();
  freeClusters = 0;
  totalClusters = h.binsSize / 512;
  clusterSize = 512;
  if (serial != nullptr) zbits::PutLE64(serial, h.lastWritten);
  if (state != nullptr) *state = VOLUME_STATE_CLEAN;
  if (bytesPerSector != nullptr) *bytesPerSector = 512;
  if (label != nullptr && labelSize != 0) {
    std::uint16_t units[33];
    const std::uint32_t n = FileNameUnits(h, units);
    if (labelType == STR_UTF16) {
      const std::uint32_t room = labelSize / 2;
      if (room == 0) return 0;
      const std::uint32_t k = n < room - 1 ? n : room - 1;
      for (std::uint32_t i = 0; i < k; ++i) zbits::PutLE16(static_cast<std::uint8_t*>(label) + 2 * i, units[i]);
      zbits::PutLE16(static_cast<std::uint8_t*>(label) + 2 * k, 0);
    } else if (Utf16ToUtf8(static_cast<char*>(label), labelSize, units, n) < 0) {
      static_cast<char*>(label)[0] = 0;
    }
  }
  return 0;
}

// The serial is the base block's last-written time, the label its file
// name; both go to the disk at once. The state has no place in a hive.
std::uint32_t CRegFS::SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label, VolumeState) {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (serial == nullptr && label == nullptr) return 0;
  const std::uint64_t time = serial != nullptr ? zbits::GetLE64(serial) : 0;
  unsigned char name[64] = {};
  if (label != nullptr) {
    std::uint16_t units[260] = {};
    std::uint32_t n = 0;
    if (labelType == STR_UTF16) {
      for (const auto* src = static_cast<const std::uint16_t*>(label); n < 32 && src[n] != 0; ++n) units[n] = src[n];
    } else {
      const char* text = static_cast<const char*>(label);
      const int k = Utf8ToUtf16(units, 259, text, strnlen(text, 256));
      if (k < 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
      n = std::uint32_t(k);
    }
    // 31 characters remain; a pair of surrogates is kept whole or dropped.
    if (n > 31) n = 31;
    if (n > 0 && units[n - 1] >= 0xD800 && units[n - 1] < 0xDC00) --n;
    for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE16(name + 2 * i, units[i]);
  }
  ZYNK_RETURN_IF_ERROR(RegResult(m_pHive->SetIdentity(serial != nullptr ? &time : nullptr,
                                                      label != nullptr ? name : nullptr)));
  return Flush();
}

std::uint32_t CRegFS::FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                  std::uint32_t outSize, std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  auto valueOf = [&](std::uint32_t need) -> CRegFile* {
    if (in == nullptr || inSize < need) return nullptr;
    CFSObject* o = ResolveFsObject(zbits::GetLE32(in));
    return o != nullptr && typeid(*o) == typeid(CRegFile) ? static_cast<CRegFile*>(o) : nullptr;
  };
  switch (code) {
    case 1:
    case 11:
      if (out == nullptr || outSize < 4) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      if (code == 1) {
        zbits::PutLE32(out, kTypeBit);
      } else {
        const RegBaseBlock& h = m_pHive->Header();
        zbits::PutLE32(out, (h.majorVersion & 0xFF) | ((h.minorVersion & 0xFF) << 8));
      }
      if (returned != nullptr) *returned = 4;
      return 0;
    case 21: {
      // The volume's attribute record: the kind, the hive's file name, when
      // it was last written, its size limit and the longest name.
      if (out == nullptr || outSize < 168) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      auto* record = static_cast<std::uint8_t*>(out);
      std::memset(record, 0, 168);
      std::memcpy(record, "REG", 3);
      const RegBaseBlock& h = m_pHive->Header();
      std::uint16_t units[33];
      const std::uint32_t n = FileNameUnits(h, units);
      if (Utf16ToUtf8(reinterpret_cast<char*>(record + 16), 128, units, n) < 0) record[16] = 0;
      record[143] = 0;
      zbits::PutLE64(record + 144, h.lastWritten);
      zbits::PutLE64(record + 152, h.minorVersion < 5 ? 0x100000u : 0xFFFFFFFFu);
      zbits::PutLE32(record + 160, 255);
      zbits::PutLE32(record + 164, MayWrite() ? 0u : 0x80000u);
      if (returned != nullptr) *returned = 168;
      return 0;
    }
    case 251: {
      CRegFile* v = valueOf(8);
      if (v == nullptr || out == nullptr || outSize < 4) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      std::uint32_t type = 0;
      ZYNK_RETURN_IF_ERROR(v->GetType(&type));
      zbits::PutLE32(out, type);
      if (returned != nullptr) *returned = 4;
      return 0;
    }
    case 253: {
      CRegFile* v = valueOf(12);
      if (v == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      return v->SetType(zbits::GetLE32(static_cast<const std::uint8_t*>(in) + 8));
    }
    default: return ZYNK_ERR_NOT_IMPLEMENTED;
  }
}

// ---- keys ------------------------------------------------------------------------------------

CRegDir::~CRegDir() {
  CloseChildren();
}

std::uint32_t CRegDir::ToName(STRType type, const void* name, std::uint32_t length, bool value, RegName* out,
                              std::uint16_t* units) {
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint32_t n = 0;
  if (type == STR_UTF16) {
    if (length > kMaxName) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
    std::memcpy(units, name, 2 * std::size_t(length));
    n = length;
  } else if (type == STR_CHAR) {
    const int k = Utf8ToUtf16(units, kMaxName, static_cast<const char*>(name), length);
    if (k < 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    n = std::uint32_t(k);
  } else {
    return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  }
  *out = RegName{units, true, n};
  if (value && IsDefault(*out)) out->length = 0;
  return 0;
}

std::uint32_t CRegDir::FindKey(const RegName& name, std::uint32_t* key) {
  if (name.length == 0) return ZYNK_ERR_NOT_FOUND;
  return RegResult(m_pVolume->Hive()->FindSubkey(m_nKey, name, key));
}

std::uint32_t CRegDir::FindValue(const RegName& name, std::uint32_t* vk) {
  std::uint32_t index = 0;
  std::uint32_t rc = RegResult(m_pVolume->Hive()->FindValue(m_nKey, name, &index, vk));
  // "(default)" that is no unnamed value may be a value of that very name.
  if (rc == ZYNK_ERR_NOT_FOUND && name.length == 0) {
    const RegName literal{kDefaultName, true, 9};
    rc = RegResult(m_pVolume->Hive()->FindValue(m_nKey, literal, &index, vk));
  }
  return rc;
}

CFSObject* CRegDir::FindOpenByName(const RegName& name, bool dir) {
  for (CFSObject* p = dir ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (p->CompareName(STR_UTF16, name.chars, name.length) == 0) return p;
  }
  return nullptr;
}

std::uint32_t CRegDir::CompareName(STRType type, const void* name, std::uint32_t length) {
  std::uint16_t a[kMaxName], b[kMaxName];
  RegName wanted, own;
  if (ToName(type, name, length, false, &wanted, a) != 0) return ZYNK_ERR_NOT_FOUND;
  STRType t = STRType(0);
  std::uint32_t n = 0;
  const void* text = GetName(&t, false, &n);
  if (text == nullptr || ToName(t, text, n, false, &own, b) != 0) return ZYNK_ERR_NOT_FOUND;
  return RegCompareNames(wanted, own) == 0 ? 0u : std::uint32_t(ZYNK_ERR_NOT_FOUND);
}

std::uint32_t CRegDir::KeyInfo(std::uint32_t key, t_FileInfo* info) {
  CRegHive* h = m_pVolume->Hive();
  const RegCell cell = h->KeyAt(key);
  if (!cell) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  RegKeyRecord k{};
  if (!LoadRecord(k, cell.data, cell.size)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::memset(info, 0, sizeof *info);
  info->creationTime = k.lastWritten;
  info->lastAccessTime = k.lastWritten;
  info->lastWriteTime = k.lastWritten;
  info->attributes = FILE_ATTR_DIRECTORY;
  info->objectId = h->KeyOffset(key);
  info->linkCount = 1;
  PutName(info, key == 0 ? RegName{"/", false, 1} : h->KeyName(cell));
  return 0;
}

std::uint32_t CRegDir::ValueInfo(std::uint32_t vk, t_FileInfo* info) {
  CRegHive* h = m_pVolume->Hive();
  const RegCell cell = h->ValueAt(vk);
  const RegCell key = h->KeyAt(m_nKey);
  RegKeyRecord k{};
  if (!cell || !key || !LoadRecord(k, key.data, key.size)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t size = 0, type = 0;
  const EngineError e = h->CopyValueData(vk, nullptr, 0, &size, &type);
  if (e != 0 && e != regerr::kNoMemory) return RegResult(e);
  std::memset(info, 0, sizeof *info);
  info->creationTime = k.lastWritten;
  info->lastAccessTime = k.lastWritten;
  info->lastWriteTime = k.lastWritten;
  info->size = size;
  info->fsFlags = type;
  info->objectId = vk;
  info->linkCount = 1;
  const RegName n = h->ValueName(cell);
  PutName(info, n.length == 0 ? RegName{kDefaultName, true, 9} : n);
  return 0;
}

std::uint32_t CRegDir::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  return KeyInfo(m_nKey, info);
}

std::uint32_t CRegDir::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CRegDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  std::uint16_t units[kMaxName];
  RegName n;
  ZYNK_RETURN_IF_ERROR(ToName(type, name, length, false, &n, units));
  std::uint32_t key = 0;
  ZYNK_RETURN_IF_ERROR(FindKey(n, &key));
  if (CFSObject* open = FindOpenByName(n, true)) {
    *out = open;
    return 0;
  }
  auto* dir = new (m_pMemoryManager) CRegDir(m_pVolume, key);
  if (dir == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t rc = dir->Init(this, STR_UTF16, units, OBJECT_DIR, n.length, STR_UTF16, nullptr, 0);
  if (rc != 0) {
    delete dir;
    return rc;
  }
  AddOpenChild(dir);
  *out = dir;
  return 0;
}

std::uint32_t CRegDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  std::uint16_t units[kMaxName];
  RegName n;
  ZYNK_RETURN_IF_ERROR(ToName(type, name, length, true, &n, units));
  std::uint32_t vk = 0;
  ZYNK_RETURN_IF_ERROR(FindValue(n, &vk));
  const RegName stored = m_pVolume->Hive()->ValueName(m_pVolume->Hive()->ValueAt(vk));
  for (CFSObject* p = m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (RegCompareNames(static_cast<CRegFile*>(p)->ValueName(), stored) == 0) {
      *out = p;
      return 0;
    }
  }
  auto* file = new (m_pMemoryManager) CRegFile(m_pVolume, m_nKey);
  if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = file->SetValueName(stored);
  const RegName shown = stored.length == 0 ? RegName{kDefaultName, true, 9} : stored;
  std::uint16_t shownUnits[kMaxName];
  for (std::uint32_t i = 0; i < shown.length && i < kMaxName; ++i) shownUnits[i] = shown.At(i);
  if (rc == 0) rc = file->Init(this, STR_UTF16, shownUnits, OBJECT_FILE, shown.length, STR_UTF16, nullptr, 0);
  if (rc != 0) {
    delete file;
    return rc;
  }
  AddOpenChild(file);
  *out = file;
  return 0;
}

std::uint32_t CRegDir::CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject**) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  std::uint16_t units[kMaxName];
  RegName n;
  ZYNK_RETURN_IF_ERROR(ToName(type, name, length, false, &n, units));
  for (std::uint32_t i = 0; i < n.length; ++i) {
    if (units[i] == '\\' || units[i] == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  }
  std::uint32_t key = 0;
  if (FindKey(n, &key) == 0) return ZYNK_ERR_EXISTS;
  return RegResult(RegHiveCreateKey(m_pVolume->Hive(), m_nKey, units, true, n.length, &key));
}

std::uint32_t CRegDir::CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject**) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  std::uint16_t units[kMaxName];
  RegName n;
  ZYNK_RETURN_IF_ERROR(ToName(type, name, length, true, &n, units));
  std::uint32_t vk = 0;
  if (FindValue(n, &vk) == 0) return ZYNK_ERR_EXISTS;
  // A new value is empty and binary.
  return RegResult(RegHiveSetValue(m_pVolume->Hive(), m_nKey, units, true, n.length, kNewValueType, nullptr, 0));
}

std::uint32_t CRegDir::Delete(STRType type, const void* name, std::uint32_t length) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  std::uint16_t units[kMaxName];
  RegName n;
  ZYNK_RETURN_IF_ERROR(ToName(type, name, length, false, &n, units));
  std::uint32_t key = 0;
  if (FindKey(n, &key) == 0) {
    if (FindOpenByName(n, true) != nullptr) return ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_DIR);
    return RegResult(RegHiveDeleteKey(m_pVolume->Hive(), key));
  }
  RegName v = n;
  if (IsDefault(v)) v.length = 0;
  std::uint32_t vk = 0;
  ZYNK_RETURN_IF_ERROR(FindValue(v, &vk));
  if (FindOpenByName(n, false) != nullptr) return ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_FILE);
  const RegName stored = m_pVolume->Hive()->ValueName(m_pVolume->Hive()->ValueAt(vk));
  std::uint16_t copy[kMaxName];
  for (std::uint32_t i = 0; i < stored.length && i < kMaxName; ++i) copy[i] = stored.At(i);
  return RegResult(RegHiveDeleteValue(m_pVolume->Hive(), m_nKey, copy, true, stored.length));
}

std::uint32_t CRegDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  std::uint16_t units[kMaxName];
  RegName n;
  ZYNK_RETURN_IF_ERROR(ToName(type, mask, maskLength, false, &n, units));
  auto* e = new (m_pMemoryManager) CRegEnum(m_pMemoryManager);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  e->m_pMask = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(2 * (n.length + 1)));
  if (e->m_pMask == nullptr) {
    delete e;
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  std::memcpy(e->m_pMask, units, 2 * std::size_t(n.length));
  e->m_pMask[n.length] = 0;
  *out = e;
  return 0;
}

std::uint32_t CRegDir::GetNextEntry(CEnum* en, t_FileInfo* info) {
  if (en == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* e = static_cast<CRegEnum*>(en);
  CRegHive* h = m_pVolume->Hive();
  const RegCell keyCell = h->KeyAt(m_nKey);
  RegKeyRecord k{};
  if (!keyCell || !LoadRecord(k, keyCell.data, keyCell.size)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // Subkeys first, then values: the cursor counts both.
  for (std::uint32_t i = e->GetPosition();; ++i) {
    std::uint32_t rc;
    if (i < k.subkeyCount) {
      std::uint32_t sub = 0;
      rc = RegResult(h->EnumSubkey(m_nKey, i, &sub));
      if (rc == 0) rc = KeyInfo(sub, info);
    } else if (i - k.subkeyCount < k.valueCount) {
      std::uint32_t vk = 0;
      rc = RegResult(h->ValueByIndex(m_nKey, i - k.subkeyCount, &vk));
      if (rc == 0) rc = ValueInfo(vk, info);
    } else {
      e->SetPosition(i);
      return ZYNK_ERR_NOT_FOUND;
    }
    if (rc != 0) return rc;
    std::uint16_t name[kMaxName + 1];
    std::memcpy(name, info->name, 2 * std::size_t(info->nameLength));
    name[info->nameLength] = 0;
    if (m_pStrings->MatchnMask(STR_UTF16, name, e->m_pMask, info->nameLength, 0) == 0) {
      e->SetPosition(i + 1);
      return 0;
    }
  }
}

std::uint32_t CRegDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint16_t units[kMaxName];
  RegName n;
  ZYNK_RETURN_IF_ERROR(ToName(type, name, length, false, &n, units));
  std::uint32_t key = 0;
  if (FindKey(n, &key) == 0) return KeyInfo(key, info);
  if (IsDefault(n)) n.length = 0;
  std::uint32_t vk = 0;
  ZYNK_RETURN_IF_ERROR(FindValue(n, &vk));
  return ValueInfo(vk, info);
}

std::uint32_t CRegDir::GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) {
  t_FileInfo* info = static_cast<t_FileInfo*>(m_pMemoryManager->Malloc(sizeof(t_FileInfo)));
  if (info == nullptr || number == nullptr) {
    if (info != nullptr) m_pMemoryManager->Free(info);
    return ZYNK_FAIL(number == nullptr ? ZYNK_ERR_BAD_PARAMETERS : ZYNK_ERR_NO_MEMORY);
  }
  const std::uint32_t rc = GetEntryInfo(type, name, length, info);
  if (rc == 0) *number = info->objectId;
  m_pMemoryManager->Free(info);
  return rc;
}

std::uint32_t CRegDir::Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                              CFSObject* target, const void* newName, std::uint32_t newLength) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  CRegDir* to = target == nullptr ? this : static_cast<CRegDir*>(target);
  if (target != nullptr && (target->GetObjectType() != OBJECT_DIR || typeid(*target) != typeid(CRegDir))) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  std::uint16_t a[kMaxName], b[kMaxName];
  RegName from, into;
  ZYNK_RETURN_IF_ERROR(ToName(type, oldName, oldLength, false, &from, a));
  ZYNK_RETURN_IF_ERROR(ToName(newType, newName, newLength, false, &into, b));
  CRegHive* h = m_pVolume->Hive();
  std::uint32_t key = 0, vk = 0;
  if (FindKey(from, &key) == 0) {
    // A key keeps its place in the tree: it is renamed, never moved.
    if (to != this) return ZYNK_ERR_NOT_IMPLEMENTED;
    if (FindOpenByName(from, true) != nullptr) return ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_DIR);
    std::uint32_t other = 0;
    if (RegCompareNames(from, into) != 0 && FindKey(into, &other) == 0) return ZYNK_FAIL(ZYNK_ERR_EXISTS);
    return RegResult(RegHiveRenameKey(h, key, b, true, into.length, &key));
  }
  RegName v = from;
  if (IsDefault(v)) v.length = 0;
  ZYNK_RETURN_IF_ERROR(FindValue(v, &vk));
  if (FindOpenByName(from, false) != nullptr) return ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_FILE);
  RegName target2 = into;
  if (IsDefault(target2)) target2.length = 0;
  std::uint32_t existing = 0;
  if (to->FindValue(target2, &existing) == 0) return ZYNK_FAIL(ZYNK_ERR_EXISTS);
  // A value moves by a copy under the new name, then the old one goes.
  std::uint32_t size = 0, valueType = 0;
  EngineError e = h->CopyValueData(vk, nullptr, 0, &size, &valueType);
  if (e != 0 && e != regerr::kNoMemory) return RegResult(e);
  auto* data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size == 0 ? 1 : size));
  if (data == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const RegName stored = h->ValueName(h->ValueAt(vk));
  std::uint16_t oldUnits[kMaxName];
  for (std::uint32_t i = 0; i < stored.length && i < kMaxName; ++i) oldUnits[i] = stored.At(i);
  e = h->CopyValueData(vk, data, size, &size, &valueType);
  if (e == 0) e = RegHiveSetValue(h, to->m_nKey, b, true, target2.length, valueType, data, size);
  if (e == 0) e = RegHiveDeleteValue(h, m_nKey, oldUnits, true, stored.length);
  m_pMemoryManager->Free(data);
  return RegResult(e);
}

CRegEnum::~CRegEnum() {
  if (m_pMask != nullptr) m_pMemoryManager->Free(m_pMask);
}

// ---- values -----------------------------------------------------------------------------------

CRegFile::~CRegFile() {
  if (m_pValueName != nullptr) m_pMemoryManager->Free(m_pValueName);
}

std::uint32_t CRegFile::SetValueName(const RegName& name) {
  const std::uint32_t bytes = name.utf16 ? 2 * name.length : name.length;
  m_pValueName = m_pMemoryManager->Malloc(bytes == 0 ? 1 : bytes);
  if (m_pValueName == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memcpy(m_pValueName, name.chars, bytes);
  m_bUtf16 = name.utf16;
  m_nValueNameLength = name.length;
  return 0;
}

std::uint32_t CRegFile::CompareName(STRType type, const void* name, std::uint32_t length) {
  std::uint16_t units[kMaxName];
  if (name == nullptr || length == 0) return ZYNK_ERR_BAD_PARAMETERS;
  std::uint32_t n = 0;
  if (type == STR_UTF16 && length <= kMaxName) {
    std::memcpy(units, name, 2 * std::size_t(length));
    n = length;
  } else if (type == STR_CHAR) {
    const int k = Utf8ToUtf16(units, kMaxName, static_cast<const char*>(name), length);
    if (k < 0) return ZYNK_ERR_NOT_FOUND;
    n = std::uint32_t(k);
  } else {
    return ZYNK_ERR_NOT_FOUND;
  }
  RegName wanted{units, true, n};
  if (IsDefault(wanted) && m_nValueNameLength == 0) return 0;
  return RegCompareNames(wanted, ValueName()) == 0 ? 0u : std::uint32_t(ZYNK_ERR_NOT_FOUND);
}

std::uint32_t CRegFile::Load(std::uint8_t** data, std::uint32_t* size, std::uint32_t* type) {
  *data = nullptr;
  CRegHive* h = m_pVolume->Hive();
  std::uint32_t n = 0;
  EngineError e = RegHiveReadValue(h, m_nKey, m_pValueName, m_bUtf16, m_nValueNameLength, nullptr, 0, &n, type);
  if (e != 0 && e != regerr::kNoMemory) return RegResult(e);
  *data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(n == 0 ? 1 : n));
  if (*data == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  e = RegHiveReadValue(h, m_nKey, m_pValueName, m_bUtf16, m_nValueNameLength, *data, n, size, type);
  if (e != 0) {
    m_pMemoryManager->Free(*data);
    *data = nullptr;
    return RegResult(e);
  }
  return 0;
}

std::uint32_t CRegFile::Store(const std::uint8_t* data, std::uint32_t size, std::uint32_t type) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  return RegResult(
      RegHiveSetValue(m_pVolume->Hive(), m_nKey, m_pValueName, m_bUtf16, m_nValueNameLength, type, data, size));
}

std::uint32_t CRegFile::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* parent = static_cast<CRegDir*>(GetParent());
  STRType t = STRType(0);
  std::uint32_t n = 0;
  const void* name = GetName(&t, false, &n);
  return parent->GetEntryInfo(t, name, n, info);
}

std::uint32_t CRegFile::GetId() {
  std::uint32_t index = 0, vk = 0;
  return m_pVolume->Hive()->FindValue(m_nKey, ValueName(), &index, &vk) == 0 ? vk : 0;
}

std::uint32_t CRegFile::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CRegFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) {
  std::uint32_t n = 0, type = 0;
  const EngineError e =
      RegHiveReadValue(m_pVolume->Hive(), m_nKey, m_pValueName, m_bUtf16, m_nValueNameLength, nullptr, 0, &n, &type);
  if (e != 0 && e != regerr::kNoMemory) return RegResult(e);
  if (size != nullptr) *size = n;
  if (validSize != nullptr) *validSize = n;
  return 0;
}

std::uint32_t CRegFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) {
  if (position == nullptr || done == nullptr || (buffer == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0, type = 0;
  ZYNK_RETURN_IF_ERROR(Load(&data, &size, &type));
  if (*position < size) {
    const std::uint32_t n = size - std::uint32_t(*position) < length ? size - std::uint32_t(*position) : length;
    std::memcpy(buffer, data + *position, n);
    *done = n;
  }
  m_pMemoryManager->Free(data);
  return 0;
}

std::uint32_t CRegFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* bytes,
                              std::uint32_t length) {
  if (position == nullptr || done == nullptr || (bytes == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (length == 0) return 0;
  // Value data is held in 32 bits; the hive library refuses what it cannot hold.
  if (*position > 0x7FFFFFFFULL || length > 0x7FFFFFFFULL - *position) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0, type = 0;
  ZYNK_RETURN_IF_ERROR(Load(&data, &size, &type));
  const std::uint32_t end = std::uint32_t(*position) + length;
  std::uint8_t* work = data;
  if (end > size) {
    work = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(end));
    if (work == nullptr) {
      m_pMemoryManager->Free(data);
      return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    std::memcpy(work, data, size);
    std::memset(work + size, 0, end - size);
    m_pMemoryManager->Free(data);
  }
  std::memcpy(work + *position, bytes, length);
  const std::uint32_t rc = Store(work, end > size ? end : size, type);
  m_pMemoryManager->Free(work);
  if (rc == 0) *done = length;
  return rc;
}

std::uint32_t CRegFile::SetSize(const std::uint64_t* size, const std::uint64_t*) {
  if (size == nullptr || *size > 0x7FFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  std::uint8_t* data = nullptr;
  std::uint32_t old = 0, type = 0;
  ZYNK_RETURN_IF_ERROR(Load(&data, &old, &type));
  const std::uint32_t want = std::uint32_t(*size);
  std::uint32_t rc = 0;
  if (want != old) {
    auto* work = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(want == 0 ? 1 : want));
    if (work == nullptr) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    } else {
      std::memcpy(work, data, want < old ? want : old);
      if (want > old) std::memset(work + old, 0, want - old);
      rc = Store(work, want, type);
      m_pMemoryManager->Free(work);
    }
  }
  m_pMemoryManager->Free(data);
  return rc;
}

std::uint32_t CRegFile::GetType(std::uint32_t* type) {
  std::uint32_t n = 0;
  const EngineError e =
      RegHiveReadValue(m_pVolume->Hive(), m_nKey, m_pValueName, m_bUtf16, m_nValueNameLength, nullptr, 0, &n, type);
  return e == regerr::kNoMemory ? 0 : RegResult(e);
}

std::uint32_t CRegFile::SetType(std::uint32_t type) {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0, old = 0;
  ZYNK_RETURN_IF_ERROR(Load(&data, &size, &old));
  const std::uint32_t rc = Store(data, size, type);
  m_pMemoryManager->Free(data);
  return rc;
}

}  // namespace ZYNK
