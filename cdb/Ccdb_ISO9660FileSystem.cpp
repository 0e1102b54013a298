#include "cdb/Ccdb_ISO9660FileSystem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cdb/CdbNames.h"
#include "cdb/IsoRecords.h"

namespace {
bool IsDChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.'; }

// Splits an ISO 9660 identifier (without version) into name and extension.
void SplitIdentifier(const std::string& id, std::string& name, std::string& ext) {
  size_t dot = id.find('.');
  name = dot == std::string::npos ? id : id.substr(0, dot);
  ext = dot == std::string::npos ? std::string() : id.substr(dot + 1);
}

int ComparePadded(const std::string& a, const std::string& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : ' ';
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
}  // namespace

void CdbFillField(char* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  if (text) std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// ---- common node ------------------------------------------------------------------

void Ccdb_CommonTreeNode::SetIdentifier(const uint8_t* id, uint32_t length) {
  if (length > 255) length = 255;
  std::memset(m_id, 0, sizeof m_id);
  std::memcpy(m_id, id, length);
  m_idLength = static_cast<uint8_t>(length);
}

std::string Ccdb_CommonTreeNode::NameKey() const {
  std::string key(reinterpret_cast<const char*>(m_id), m_idLength);
  size_t semi = key.find(';');
  if (!m_isDirectory && semi != std::string::npos) key.resize(semi);
  return key;
}

int32_t Ccdb_CommonTreeNode::GetDirectoryRecordLocation(uint32_t* lba, uint32_t* offset) {
  if (!m_owner) return cdbstatus::kInvalid;
  return m_owner->GetDirectoryRecordLocation(m_id, m_idLength, lba, offset);
}

void Ccdb_CommonTreeNode::GetDotRecord(uint8_t* buffer, int which) {
  IsoDirectoryRecord r{};
  r.length = 34;
  r.location.Set(m_location);
  r.dataLength.Set(m_dataLength);
  r.flags = kIsoFlagDirectory;
  r.volumeSequence.Set(1);
  r.idLength = 1;
  std::memset(buffer, 0, 34);
  std::memcpy(buffer, &r, sizeof r);
  buffer[33] = which ? 1 : 0;
}

int Ccdb_CommonTreeNode::CompareRecordOrder(Ccdb_CommonTreeNode* other) {
  std::string a = NameKey(), b = other->NameKey();
  std::string an, ae, bn, be;
  SplitIdentifier(a, an, ae);
  SplitIdentifier(b, bn, be);
  if (int c = ComparePadded(an, bn)) return c;
  return ComparePadded(ae, be);
}

void Ccdb_CommonTreeNode::MakeChildNameUnique(Ccdb_CommonTreeNode* child, bool longNames) {
  std::string key = child->NameKey();
  if (key.empty()) {
    key = child->m_isDirectory ? "_" : "_.";
    child->SetIdentifier(reinterpret_cast<const uint8_t*>(child->m_isDirectory ? "_" : "_.;1"),
                         child->m_isDirectory ? 1 : 4);
  }
  if (m_childNames.insert(key).second) return;
  // Two names that map to one identifier would make one file unreachable:
  // the newcomer gets a numbered identifier that is still valid ISO 9660.
  std::string name, ext;
  SplitIdentifier(key, name, ext);
  if (child->m_isDirectory) {
    name = key;
    ext.clear();
  }
  size_t extPart = ext.empty() ? 0 : ext.size() + 1;
  size_t maxName = child->m_isDirectory ? (longNames ? 31 : 8) : (longNames ? 28 - std::min<size_t>(extPart, 27) : 8);
  std::string version;
  std::string full(reinterpret_cast<const char*>(child->m_id), child->m_idLength);
  if (!child->m_isDirectory && full.find(';') != std::string::npos) version = full.substr(full.find(';'));
  for (uint32_t k = 1;; ++k) {
    std::string digits = std::to_string(k);
    size_t keep = maxName > digits.size() ? std::min(name.size(), maxName - digits.size()) : 0;
    // A file keeps its separator, with or without an extension.
    std::string candidate = name.substr(0, keep) + digits + (extPart || !child->m_isDirectory ? "." + ext : "");
    if (m_childNames.insert(candidate).second) {
      std::string id = candidate + version;
      child->SetIdentifier(reinterpret_cast<const uint8_t*>(id.data()), static_cast<uint32_t>(id.size()));
      return;
    }
  }
}

// ---- ISO 9660 node ------------------------------------------------------------------

Ccdb_ISO9660TreeNode::Ccdb_ISO9660TreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                           Ccdb_ContentReader* reader, const void* date7, const char* identifier,
                                           uint32_t location, uint32_t dataLength)
    : Ccdb_CommonTreeNode(owner, isDirectory, hidden, reader) {
  if (date7) std::memcpy(m_date, date7, 7);
  const char* id = identifier ? identifier : "";
  SetIdentifier(reinterpret_cast<const uint8_t*>(id), static_cast<uint32_t>(std::strlen(id)));
  m_fileFlags = static_cast<uint8_t>((isDirectory ? kIsoFlagDirectory : 0) | (hidden ? kIsoFlagHidden : 0));
  if (!owner) {
    m_status = cdbstatus::kInvalid;
    return;
  }
  if ((isDirectory && reader) || (!isDirectory && !reader && location == 0)) {
    m_status = cdbstatus::kInvalid;
    CDB_FAIL("Ccdb_ISO9660TreeNode::Ccdb_ISO9660TreeNode(): EXITing with failure, m__PCcdb_ContentReader__File failed ( %p ) when the p__INT__IsDirectory ( %d ), status %ld ( 0x%X )\n",
             static_cast<void*>(reader), isDirectory, 22L, 22);
    return;
  }
  if (reader) {
    uint32_t high = 0;
    uint32_t low = reader->GetSize(&high);
    if (high != 0) {
      m_status = cdbstatus::kTooBig;
      CDB_FAIL("Ccdb_ISO9660TreeNode::Ccdb_ISO9660TreeNode(): EXITing with failure, l__ULONG__FileSizeHighInUCHARs ( %ld ) failed, status %ld ( 0x%X )\n",
               static_cast<long>(high), 27L, 27);
      return;
    }
    m_dataLength = low;
    m_sizeInLBs = reader->GetSizeInLBs();
    if (low >= 0x80000000u) {
      owner->Notify(cdbstatus::kTooBig, id);
      OsWrap_Printf("Ccdb_ISO9660TreeNode::Ccdb_ISO9660TreeNode(): m__ULONG__DataLengthInUCHARs > %ld for ( %p ) and <%s>\n",
                    0x7FFFFFFFL, static_cast<void*>(this), id);
    }
  } else if (dataLength) {
    m_dataLength = dataLength;
    m_sizeInLBs = static_cast<uint32_t>((static_cast<uint64_t>(dataLength) + kCdbBlock - 1) / kCdbBlock);
  }
  m_location = location;
}

uint32_t Ccdb_ISO9660TreeNode::WriteIsoRecord(uint8_t* buffer, const uint8_t* id, uint32_t idLength) const {
  IsoDirectoryRecord r{};
  r.length = static_cast<uint8_t>((idLength + 34u) & ~1u);
  r.location.Set(m_location);
  r.dataLength.Set(m_dataLength);
  std::memcpy(r.date, m_date, 7);
  r.flags = m_fileFlags;
  r.fileUnitSize = m_fileUnitSize;
  r.interleaveGap = m_interleaveGap;
  r.volumeSequence.Set(m_volumeSequence);
  r.idLength = static_cast<uint8_t>(idLength);
  std::memcpy(buffer, &r, sizeof r);
  std::memcpy(buffer + 33, id, idLength);
  if ((idLength & 1) == 0) buffer[33 + idLength] = 0;
  return r.length;
}

void Ccdb_ISO9660TreeNode::GetDirectoryRecord(uint8_t* buffer) { WriteIsoRecord(buffer, m_id, m_idLength); }

uint32_t Ccdb_ISO9660TreeNode::CopyIdentifier(char* out) const {
  uint32_t n = m_idLength;
  if (!m_isDirectory)
    for (uint32_t i = 0; i < m_idLength; ++i)
      if (m_id[i] == ';') n = i;
  std::memcpy(out, m_id, n);
  out[n] = 0;
  return n;
}

int Ccdb_ISO9660TreeNode::IsLessThan(Ccdb_BaseTreeNode* other) {
  auto* o = dynamic_cast<Ccdb_CommonTreeNode*>(other);
  return o && CompareRecordOrder(o) < 0 ? 1 : 0;
}

int32_t Ccdb_ISO9660TreeNode::GetNodeName(char16_t* out) {
  if (!out) return cdbstatus::kInvalid;
  for (uint32_t i = 0; i < m_idLength; ++i) out[i] = m_id[i];
  out[m_idLength] = 0;
  if (m_idLength >= 2 && out[m_idLength - 2] == u';') out[m_idLength - 2] = 0;
  return 0;
}

int32_t Ccdb_ISO9660TreeNode::SetNodeName(const char16_t* name) {
  if (!name) return cdbstatus::kInvalid;
  if (!m_parent) return 0;
  char narrow[64] = {};
  for (size_t i = 0; i < 63 && name[i]; ++i) {
    char16_t u = name[i];
    char c = '_';
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || u == '_' || u == '.') c = static_cast<char>(u);
    else if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    narrow[i] = c;
  }
  auto* iso = dynamic_cast<Ccdb_ISO9660FileSystem*>(m_owner);
  if (!iso) return cdbstatus::kInvalid;
  char id[40];
  iso->TruncateName(id, m_isDirectory, narrow);
  auto* parent = static_cast<Ccdb_ISO9660TreeNode*>(m_parent);
  parent->ForgetChildName(this);
  SetIdentifier(reinterpret_cast<const uint8_t*>(id), static_cast<uint32_t>(std::strlen(id)));
  parent->MakeChildNameUnique(this, iso->LongNames());
  return 0;
}

int32_t Ccdb_ISO9660TreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
  if (m_status) return m_status;
  auto* c = dynamic_cast<Ccdb_CommonTreeNode*>(child);
  if (!c) return cdbstatus::kInvalid;
  if (c->Owner() != m_owner || c->Parent() || c->NextSibling() || c->PrevSibling())
    return Ccdb_BaseTreeNode::AddChildNode(child);  // refused there, with its message
  auto* iso = dynamic_cast<Ccdb_ISO9660FileSystem*>(m_owner);
  MakeChildNameUnique(c, iso && iso->LongNames());
  int32_t s = Ccdb_BaseTreeNode::AddChildNode(child);
  if (s) ForgetChildName(c);
  return s;
}

int32_t Ccdb_ISO9660TreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
  auto* c = dynamic_cast<Ccdb_CommonTreeNode*>(child);
  int32_t s = Ccdb_BaseTreeNode::RemoveChildNode(child);
  if (s == 0 && c) ForgetChildName(c);
  return s;
}

// ---- ISO 9660 file system -----------------------------------------------------------

Ccdb_ISO9660FileSystem::Ccdb_ISO9660FileSystem(int longNames, const void* rootDate7, int createRoot,
                                               CDB_NOTIFY_CALLBACK notify)
    : Ccdb_BaseFileSystem(notify), m_longNames(longNames != 0 ? 1 : 0) {
  std::memcpy(m_creationDate, "2003020104050000", 16);
  m_creationDate[16] = 12;
  std::memcpy(m_modificationDate, m_creationDate, 17);
  std::strcpy(m_volumeId, "NEW");
  std::strcpy(m_applicationId, "Qxb SDK");
  if (createRoot == 1) {
    const char rootId[2] = {1, 0};
    m_root = new (std::nothrow) Ccdb_ISO9660TreeNode(this, 1, 0, nullptr, rootDate7, rootId, 0, 0);
    if (!m_root) {
      m_status = cdbstatus::kNoMemory;
      CDB_FAIL("Ccdb_ISO9660FileSystem::Ccdb_ISO9660FileSystem(): EXITing with failure, m__PCcdb_BaseTreeNode__Root ( %p ) failed, status %ld ( 0x%X )\n",
               nullptr, 12L, 12);
      return;
    }
    Init();
    m_status = CheckSections();
  }
}

void Ccdb_ISO9660FileSystem::PutVolumeDates(const uint8_t* d) {
  if (!d) return;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%04u%02u%02u%02u%02u%02u00", 1900u + d[0], unsigned(d[1] % 100),
                unsigned(d[2] % 100), unsigned(d[3] % 100), unsigned(d[4] % 100), unsigned(d[5] % 100));
  std::memcpy(m_creationDate, digits, 16);
  m_creationDate[16] = static_cast<char>(d[6]);
  std::memcpy(m_modificationDate, m_creationDate, 17);
}

int32_t Ccdb_ISO9660FileSystem::Init() {
  Ccdb_CommonTreeNode* root = GetISO9660RootNode();
  AddSection(new (std::nothrow) Ccdb_ZeroDataSection(this, 16));
  m_descriptorsSection = new (std::nothrow) Ccdb_DescriptorsDataSection(this, this);
  AddSection(m_descriptorsSection);
  m_directoriesSection = new (std::nothrow) Ccdb_DirectoriesDataSection(this, root, 0);
  AddSection(m_directoriesSection);
  m_pathTableSection = new (std::nothrow) Ccdb_PathTableDataSection(this, root);
  AddSection(m_pathTableSection);
  if (m_rockRidge) AddSection(new (std::nothrow) Ccdb_ContinuationDataSection(this, root));
  AddSection(new (std::nothrow) Ccdb_FilesDataSection(this, root));
  return 0;
}

int32_t Ccdb_ISO9660FileSystem::PrecalculateIsoFields() {
  if (!m_pathTableSection) return cdbstatus::kBadState;
  m_pathTableSize = m_pathTableSection->PathTableSize();
  m_pathTableL = m_pathTableSection->GetFirstLBA();
  m_pathTableM = m_pathTableL + m_pathTableSection->TableBlocks();
  if (!m_sections.empty() && m_sections.back())
    m_volumeSpaceSize = m_sections.back()->GetFirstLBA() + m_sections.back()->GetSizeInLBs();
  return 0;
}

int32_t Ccdb_ISO9660FileSystem::Precalculate() {
  if (int32_t s = Ccdb_BaseFileSystem::Precalculate()) return s;
  return PrecalculateIsoFields();
}

void Ccdb_ISO9660FileSystem::CopyIdentifier(char* destination, const char* text, size_t limit) {
  if (!destination || !text) {
    OsWrap_Printf("Ccdb_ISO9660FileSystem::CopyIdentifier(): Identifier %p ( <%s> ) too long (%ld should be %ld).\n",
                  static_cast<const void*>(text), text ? text : "", 0L, static_cast<long>(limit));
    return;
  }
  size_t n = std::strlen(text);
  if (n > limit) {
    Notify(cdbstatus::kNameTooLong, text);
    OsWrap_Printf("Ccdb_ISO9660FileSystem::CopyIdentifier(): Identifier %p ( <%s> ) too long (%ld should be %ld).\n",
                  static_cast<const void*>(text), text, static_cast<long>(n), static_cast<long>(limit));
    n = limit;
  }
  std::memcpy(destination, text, n);
  destination[n] = 0;
}

int32_t Ccdb_ISO9660FileSystem::PutVolumeIdentifier(const char* text) {
  CopyIdentifier(m_volumeId, text, 32);
  return 0;
}

int32_t Ccdb_ISO9660FileSystem::PutApplicationIdentifier(const char* text) {
  CopyIdentifier(m_applicationId, text, 128);
  return 0;
}

int32_t Ccdb_ISO9660FileSystem::PutISO9660Labels(const char* system, const char* volumeSet, const char* publisher,
                                                 const char* preparer, const char* application,
                                                 const char* copyright, const char* abstractId,
                                                 const char* bibliographic) {
  if (system) CopyIdentifier(m_systemId, system, 32);
  if (volumeSet) CopyIdentifier(m_volumeSetId, volumeSet, 128);
  if (publisher) CopyIdentifier(m_publisherId, publisher, 128);
  if (preparer) CopyIdentifier(m_preparerId, preparer, 128);
  if (application) CopyIdentifier(m_applicationId, application, 128);
  if (copyright) CopyIdentifier(m_copyrightId, copyright, 37);
  if (abstractId) CopyIdentifier(m_abstractId, abstractId, 37);
  if (bibliographic) CopyIdentifier(m_bibliographicId, bibliographic, 37);
  return 0;
}

int32_t Ccdb_ISO9660FileSystem::GetISO9660Labels(char* system, char* volumeSet, char* publisher, char* preparer,
                                                 char* application, char* copyright, char* abstractId,
                                                 char* bibliographic) const {
  if (system) std::strcpy(system, m_systemId);
  if (volumeSet) std::strcpy(volumeSet, m_volumeSetId);
  if (publisher) std::strcpy(publisher, m_publisherId);
  if (preparer) std::strcpy(preparer, m_preparerId);
  if (application) std::strcpy(application, m_applicationId);
  if (copyright) std::strcpy(copyright, m_copyrightId);
  if (abstractId) std::strcpy(abstractId, m_abstractId);
  if (bibliographic) std::strcpy(bibliographic, m_bibliographicId);
  return 0;
}

const char* Ccdb_ISO9660FileSystem::TruncateName(char* out, int isDirectory, const char* name) const {
  if (!out || !name) {
    OsWrap_Printf("Ccdb_ISO9660FileSystem::TruncateName(): invalid input parameter\n");
    return nullptr;
  }
  std::string src = *name ? name : "______";
  size_t dot = src.find('.');
  std::string before = src.substr(0, dot);
  std::string after = dot == std::string::npos ? std::string() : src.substr(dot + 1);
  std::string id;
  if (isDirectory) {
    // ECMA-119 allows no '.' in a directory identifier and at most 31
    // characters; dots are dropped, as the rest of the name is kept.
    size_t limit = m_longNames ? 31 : 8;
    std::string joined = before + after;
    joined.erase(std::remove(joined.begin(), joined.end(), '.'), joined.end());
    id = joined.substr(0, limit);
  } else if (!m_longNames) {
    id = before.substr(0, 8);
    if (dot != std::string::npos) id += "." + after.substr(0, 3);
  } else {
    size_t n = dot == std::string::npos ? 0 : std::min<size_t>(src.size() - dot, 4);
    id = before.substr(0, 28 - n);
    if (n) id += src.substr(dot, n);
  }
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!IsDChar(c)) c = '_';
  }
  // A file identifier holds exactly one separator, also with no extension
  // ("README.;1"): later dots of the extension go, a missing one is added.
  if (!isDirectory) {
    size_t first = id.find('.');
    for (size_t i = first == std::string::npos ? id.size() : first + 1; i < id.size(); ++i)
      if (id[i] == '.') id[i] = '_';
    if (first == std::string::npos) id += ".";
    id += ";";
    id += static_cast<char>('0' + m_volumeSequence);
  }
  std::memcpy(out, id.c_str(), id.size() + 1);
  return out;
}

int32_t Ccdb_ISO9660FileSystem::CheckIdentifier(char16_t* name, int isDirectory) {
  if (!name) return cdbstatus::kInvalid;
  char narrow[108] = {};
  size_t n = std::min<size_t>(OsWrap_WideLength(name), 107);
  for (size_t i = 0; i < n; ++i) {
    char16_t u = name[i];
    bool keep = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == '.' ||
                u == ';';
    narrow[i] = keep ? static_cast<char>(u) : '_';
  }
  char id[40];
  TruncateName(id, isDirectory, narrow);
  size_t len = std::strlen(id);
  if (!isDirectory && len >= 2 && id[len - 2] == ';') id[len - 2] = 0;
  OsWrap_StringToWideIsoChars(name, id);
  return 0;
}

int32_t Ccdb_ISO9660FileSystem::CreateISO9660TreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                                      const void* date7, const char* name,
                                                      Ccdb_ISO9660TreeNode** out, uint32_t location,
                                                      uint32_t dataLength) {
  if (!out) return cdbstatus::kFault;
  *out = nullptr;
  if (m_status) return m_status;
  char id[40];
  if (!TruncateName(id, isDirectory, name ? name : "")) return cdbstatus::kInvalid;
  auto* node = new (std::nothrow) Ccdb_ISO9660TreeNode(this, isDirectory, hidden, reader, date7, id, location, dataLength);
  if (!node) return cdbstatus::kNoMemory;
  if (int32_t s = node->GetInitStatus()) {
    // The reader stays the caller's when no node was made.
    if (node->GetContentReader() == reader) node->DetachReaderForFailure();
    delete node;
    return s;
  }
  *out = node;
  return 0;
}

int32_t Ccdb_ISO9660FileSystem::AddBootImageFile(int bootable, int noEmulation, uint8_t mediaType,
                                                 uint16_t loadSegment, uint16_t sectorCount, Ccdb_BaseTreeNode* node) {
  if (!m_descriptorsSection) return cdbstatus::kBadState;
  int32_t s = m_descriptorsSection->AddBootImageFile(bootable, noEmulation, mediaType, loadSegment, sectorCount, node);
  if (s)
    CDB_FAIL("Ccdb_DescriptorsDataSection::AddBootImageFile(): EXITing with failure, status = %ld ( 0x%X ).\n",
             static_cast<long>(s), s);
  return s;
}

int32_t Ccdb_ISO9660FileSystem::GetDirectoryRecordLocation(const uint8_t* id, uint32_t length, uint32_t* lba,
                                                           uint32_t* offset) {
  if (!id || !lba || !offset || !m_directoriesSection || !m_directoriesSection->Buffer()) return cdbstatus::kInvalid;
  const uint8_t* buf = m_directoriesSection->Buffer();
  Ccdb_CommonTreeNode* root = m_directoriesSection->Root();
  uint32_t end = root ? root->GetDataLength() : 0;
  for (uint32_t pos = 0; pos + 33 < end;) {
    uint8_t len = buf[pos];
    if (len == 0) {
      pos = (pos / kCdbBlock + 1) * kCdbBlock;
      continue;
    }
    if (buf[pos + 32] == length && pos + 33 + length <= end && std::memcmp(buf + pos + 33, id, length) == 0) {
      *lba = m_directoriesSection->GetFirstLBA() + pos / kCdbBlock;
      *offset = pos % kCdbBlock;
      return 0;
    }
    pos += len;
  }
  return cdbstatus::kInvalid;
}
