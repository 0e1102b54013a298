#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttrList.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kMaxExtensions = 4096;
}  // namespace

CNtfsFileRecord::~CNtfsFileRecord() {
  if (m_bEditing) AbortEdit();
  for (std::uint32_t i = 0; i < m_nExtensions; ++i) delete m_pExtensions[i];
  if (m_pExtensions) m_pMemoryManager->Free(m_pExtensions);
  if (m_pList) m_pMemoryManager->Free(m_pList);
}

std::uint32_t CNtfsFileRecord::Load(std::uint32_t number) {
  ZYNK_RETURN_IF_ERROR(Read(number));
  if (!InUse()) return ZYNK_FAIL(ZYNK_ERR_NOT_FOUND);
  if (NtfsRecordOf(BaseReference()) != 0) return ZYNK_FAIL(ZYNK_ERR_NOT_FOUND);  // an extension record
  return LoadAttributeList();
}

std::uint32_t CNtfsFileRecord::LoadAttributeList() {
  CNtfsAttrList list(m_pMemoryManager);
  std::uint32_t rc = list.Init(this);
  if (rc == ZYNK_ERR_NOT_FOUND) return 0;
  ZYNK_RETURN_IF_ERROR(rc);
  std::uint32_t end = 0;
  for (std::uint32_t e = list.NextEntry(list.kNoEntry); e != list.kNoEntry; e = list.NextEntry(e)) {
    end = e + list.EntryLength(e);
  }
  // The walk stops at an entry that leaves the list; one that stays inside
  // but whose name does not fit its entry is damage.
  if (std::uint64_t(end) + sizeof(NtfsAttrListEntry) <= list.GetLength()) {
    const std::uint32_t length = zbits::GetLE16(list.GetBuffer() + end + 4);
    if (length >= sizeof(NtfsAttrListEntry) && length <= list.GetLength() - end) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return CacheList(list);
}

std::uint32_t CNtfsFileRecord::CacheList(const CNtfsAttrList& list) {
  std::uint32_t count = 0, rc = 0;
  for (std::uint32_t e = list.NextEntry(list.kNoEntry); e != list.kNoEntry; e = list.NextEntry(e)) ++count;
  auto* cache = static_cast<t_ListEntry*>(m_pMemoryManager->Malloc((count ? count : 1) * sizeof(t_ListEntry)));
  if (cache == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t n = 0;
  for (std::uint32_t e = list.NextEntry(list.kNoEntry); e != list.kNoEntry; e = list.NextEntry(e)) {
    if (NtfsRecordOf(list.Reference(e)) > 0xFFFFFFFFu) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    t_ListEntry& d = cache[n++];
    d.type = list.Type(e);
    d.lowestVcn = std::uint32_t(list.LowestVcn(e));
    d.record = std::uint32_t(NtfsRecordOf(list.Reference(e)));
    d.instance = list.Instance(e);
    d.nameLength = std::uint8_t(list.NameLength(e));
    for (std::uint32_t k = 0; k < d.nameLength; ++k) d.name[k] = zbits::GetLE16(list.Name(e) + 2 * k);
  }
  if (rc != 0) {
    m_pMemoryManager->Free(cache);
    return rc;
  }
  if (m_pList) m_pMemoryManager->Free(m_pList);
  m_pList = cache;
  m_nListCount = n;
  return 0;
}

CNtfsRecord* CNtfsFileRecord::EditableRecordOf(std::uint32_t number) {
  if (number == m_nNumber) return this;
  for (std::uint32_t i = 0; i < m_nExtensions; ++i) {
    if (m_pExtensions[i]->GetNumber() == number) return m_pExtensions[i];
  }
  if (m_nExtensions >= kMaxExtensions) return nullptr;
  auto* ext = new (m_pMemoryManager) CNtfsRecord(m_pVolume);
  if (ext == nullptr) return nullptr;
  // An extension must be in use and name this record as its base.
  if (ext->Read(number) != 0 || !ext->InUse() || NtfsRecordOf(ext->BaseReference()) != m_nNumber) {
    delete ext;
    return nullptr;
  }
  if ((m_nExtensions & 15) == 0) {
    auto* grown = static_cast<CNtfsRecord**>(m_pMemoryManager->Malloc((m_nExtensions + 16) * sizeof(CNtfsRecord*)));
    if (grown == nullptr) {
      delete ext;
      return nullptr;
    }
    if (m_nExtensions) std::memcpy(grown, m_pExtensions, m_nExtensions * sizeof(CNtfsRecord*));
    if (m_pExtensions) m_pMemoryManager->Free(m_pExtensions);
    m_pExtensions = grown;
  }
  m_pExtensions[m_nExtensions++] = ext;
  return ext;
}

CNtfsFileRecord::t_Piece CNtfsFileRecord::FindFirst(std::uint32_t type, const std::uint16_t* name,
                                                     std::uint32_t nameLength) {
  t_Piece found{nullptr, {}};
  (void)ForEachPiece(type, name, nameLength, [&](const t_Piece& p) -> std::uint32_t {
    found = p;
    return 1;
  });
  return found;
}

bool CNtfsFileRecord::FindFileNameByNamespace(int nameSpace, NtfsFileName* name, std::uint16_t* text,
                                              std::uint32_t* length) {
  bool found = false;
  (void)ForEachPiece(
      NTFS_AT_FILE_NAME, nullptr, 0,
      [&](const t_Piece& p) -> std::uint32_t {
        std::uint32_t size = 0;
        const std::uint8_t* v = p.attr.Value(&size);
        NtfsFileName fn{};
        if (v == nullptr || !LoadRecord(fn, v, size) || sizeof(NtfsFileName) + 2ULL * fn.nameLength > size) return 0;
        if (nameSpace >= 0 && fn.nameSpace != nameSpace) return 0;
        auto copy = [&] {
          *name = fn;
          for (std::uint32_t i = 0; i < fn.nameLength; ++i) text[i] = zbits::GetLE16(v + sizeof(NtfsFileName) + 2 * i);
          *length = fn.nameLength;
          found = true;
        };
        // Asked for any name, a DOS name is taken only when no other follows.
        if (nameSpace < 0 && fn.nameSpace == 2) {
          if (!found) copy();
          return 0;
        }
        copy();
        return 1;
      },
      true);
  return found;
}

std::uint32_t CNtfsFileRecord::GetFileInfo(t_FileInfo* info) {
  t_NtfsAttr si = FindFirst(NTFS_AT_STANDARD_INFORMATION, nullptr, 0).attr;
  std::uint32_t size = 0;
  const std::uint8_t* v = si ? si.Value(&size) : nullptr;
  if (v == nullptr || size < 48) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  NtfsStandardInformation std{};
  std::memcpy(&std, v, size < sizeof std ? size : sizeof std);
  const bool directory = IsDirectory();
  FillFileInfo(m_pVolume, nullptr, &std, directory, info);
  if (!directory) {
    CNtfsFileRecord::t_Piece data = FindFirst(NTFS_AT_DATA, nullptr, 0);
    if (data.attr) {
      std::uint32_t vs = 0;
      info->size = data.attr.NonResident() ? std::uint64_t(data.attr.NonResidentHeader().dataSize)
                                           : (data.attr.Value(&vs) ? vs : 0);
    }
  }
  info->objectId = m_nNumber;
  info->reserved = GetSequence();
  std::uint16_t links = GetLinkCount();
  // A Win32 name and its DOS name count as two links of one name.
  NtfsFileName fn{};
  std::uint16_t text[256];
  std::uint32_t len = 0;
  if (links > 1 && FindFileNameByNamespace(1, &fn, text, &len)) --links;
  info->linkCount = links;
  return 0;
}

}  // namespace ZYNK
