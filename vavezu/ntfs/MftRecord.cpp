#include "vavezu/ntfs/MftRecord.h"
#include "common/NtfsRecords.h"

#include <cstdlib>
#include <cstring>

#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsNames.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/record"

namespace {
// The largest $ATTRIBUTE_LIST a record can have.
constexpr std::uint32_t kMaxListBytes = 0x40000;

bool SameName(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength) {
  return NtfsNameCompare(a, aLength, b, bLength, false) == 0;
}
}  // namespace

CMftRecord::CMftRecord(CNtfsVolume* volume) : m_volume(volume), m_listRuns(volume, false) {}

CMftRecord::~CMftRecord() {
  DropList();
  RemoveAllAttributes();
}

void CMftRecord::DropList() {
  if (m_listOwned) {
    std::free(m_listEntries);
    std::free(m_listHeader);
  }
  m_listEntries = nullptr;
  m_listHeader = nullptr;
  m_listLength = 0;
  m_listOwned = true;
  m_listRuns.Clear();
}

std::uint32_t CMftRecord::GetFirstAttrOffset() const { return ::GetFirstAttrOffset(Is31(), m_volume->mftRecordSize); }

void CMftRecord::TakeSummary(const std::uint8_t* record) {
  m_ownRef.Set(m_recordNumber.Low(), static_cast<std::uint16_t>(m_recordNumber.High()), ntfs::U16(record, 16));
  m_linkCount = ntfs::U16(record, 18);
  m_headerFlags = ntfs::U16(record, 22);
  m_nextAttributeId = ntfs::U16(record, 40);
  m_is31 = ntfs::U16(record, 20) > ::GetFirstAttrOffset(false, m_volume->mftRecordSize) ? 1 : 0;
}

EngineError CMftRecord::Read(const CUInt64& recordNumber) {
  m_recordNumber = recordNumber;
  ZNTFS_RETURN_IF_ERROR(m_volume->ReadRecord(recordNumber, ntfs::kRead, 0, nullptr));
  const std::uint8_t* record = m_volume->currentRecord;
  // Only a record in use with a FILE header is a file.
  if (ntfs::U32(record, 0) != ntfs::kSignatureFile || !(ntfs::U16(record, 22) & ntfs::kRecordInUse))
    return ZNTFS_FAIL(9);
  if (!NtfsFileRef::Load(record + 32).IsNull()) return ZNTFS_FAIL(9);
  TakeSummary(record);
  DropList();
  std::uint8_t* list = m_volume->FindAttribute(ntfs::kAttrList, nullptr, 0);
  if (!list) return zerr::kSuccess;
  const std::uint32_t length = NtfsAttrHeader(list).Length();
  m_listHeader = static_cast<std::uint8_t*>(std::malloc(length));
  if (!m_listHeader) return ZNTFS_FAIL(2);
  std::memcpy(m_listHeader, list, length);
  NtfsAttrHeader h(m_listHeader);
  if (h.IsNonResident() && (h.HighestVcn() < h.LowestVcn() ||
                            (h.HighestVcn() - h.LowestVcn()).Value() >= kMaxListBytes / m_volume->clusterSize + 1))
    return ZNTFS_FAIL(17);
  std::uint32_t size = 0;
  ZNTFS_RETURN_IF_ERROR(m_volume->TransferAttrValue(m_listHeader, &m_listEntries, &size, &m_listRuns, ntfs::kRead));
  m_listLength = size;
  if (m_listLength > kMaxListBytes) return ZNTFS_FAIL(17);
  if (m_volume->checkFlags & ntfs::kSkipListChecks) return zerr::kSuccess;
  std::uint32_t previousType = 0;
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e)) {
    if (!ValidateListEntry(e)) return ZNTFS_FAIL(17);
    if (ntfs::ListType(e) < previousType) return ZNTFS_FAIL(47);
    previousType = ntfs::ListType(e);
  }
  return zerr::kSuccess;
}

const std::uint8_t* CMftRecord::FirstListEntry() const {
  return m_listEntries && m_listLength >= ntfs::kListEntryHeader ? m_listEntries : nullptr;
}

const std::uint8_t* CMftRecord::NextListEntry(const std::uint8_t* entry) const {
  if (!entry || !m_listEntries) return nullptr;
  const std::uint32_t length = ntfs::ListLength(entry);
  if (length == 0) return nullptr;  // a zero length would never move on
  const std::size_t offset = static_cast<std::size_t>(entry - m_listEntries) + length;
  if (offset + ntfs::kListEntryHeader > m_listLength) return nullptr;
  return m_listEntries + offset;
}

const std::uint8_t* CMftRecord::ValidateListEntry(const std::uint8_t* e) const {
  if (!m_listEntries || !e || e < m_listEntries) return nullptr;
  const std::size_t offset = static_cast<std::size_t>(e - m_listEntries);
  if (offset > m_listLength || m_listLength - offset < ntfs::kListEntryHeader) return nullptr;
  const std::uint32_t length = ntfs::ListLength(e);
  if (length < ntfs::kListEntryHeader || length > m_listLength - offset) return nullptr;
  const std::uint32_t nameOffset = ntfs::ListNameOffset(e);
  const std::uint32_t nameLength = ntfs::ListNameLength(e);
  if (nameOffset >= length || nameOffset + 2 * nameLength > length) return nullptr;
  for (const std::uint8_t* p = m_listEntries; p && p < e; p = NextListEntry(p)) {
    if (ntfs::ListType(p) == ntfs::ListType(e) && ntfs::ListId(p) == ntfs::ListId(e) &&
        ntfs::ListRecord(p) == ntfs::ListRecord(e) && ntfs::ListNameOffset(p) + 2u * ntfs::ListNameLength(p) <= ntfs::ListLength(p) &&
        SameName(p + ntfs::ListNameOffset(p), ntfs::ListNameLength(p), e + nameOffset, nameLength))
      return nullptr;
  }
  return e;
}

EngineError CMftRecord::ReadEntryRecord(const NtfsFileRef& reference) {
  const CUInt64 number = reference.GetRecordNumber();
  ZNTFS_RETURN_IF_ERROR(m_volume->ReadRecord(number, ntfs::kRead, 0, nullptr));
  if (number != m_recordNumber && NtfsFileRef::Load(m_volume->currentRecord + 32) != m_ownRef) return ZNTFS_FAIL(9);
  return zerr::kSuccess;
}

std::uint8_t* CMftRecord::MatchInRecord(std::uint8_t* after, std::uint32_t type, const void* name,
                                        std::uint32_t nameLength, std::int32_t id) {
  for (std::uint8_t* a = m_volume->FindNextAttribute(after, type, name, nameLength); a;
       a = m_volume->FindNextAttribute(a, type, name, nameLength))
    if (id < 0 || NtfsAttrHeader(a).Id() == id) return a;
  return nullptr;
}

EngineError CMftRecord::VerifyExtensionRecord(const NtfsFileRef& extension) {
  if (!HasList()) return zerr::kSuccess;
  const std::uint8_t* record = m_volume->currentRecord;
  if (extension.GetRecordNumber() != m_recordNumber && NtfsFileRef::Load(record + 32) != m_ownRef)
    return ZNTFS_FAIL(9);
  // The entries name the record by its reference, sequence number included:
  // one naming an earlier use of the number is stale.
  const std::uint64_t self =
      (extension.Value() & 0xFFFFFFFFFFFFull) | std::uint64_t{ntfs::U16(record, 16)} << 48;
  for (std::uint8_t* a = m_volume->FirstAttribute(); a; a = m_volume->NextAttribute(a)) {
    NtfsAttrHeader h(a);
    if (h.Type() == ntfs::kAttrList) continue;
    bool listed = false;
    for (const std::uint8_t* e = FirstListEntry(); e && !listed; e = NextListEntry(e)) {
      listed = ntfs::ListType(e) == h.Type() && ntfs::ListId(e) == h.Id() && ntfs::ListRecord(e).Value() == self &&
               SameName(e + ntfs::ListNameOffset(e), ntfs::ListNameLength(e), h.GetName(), h.NameLength());
    }
    if (!listed) return ZNTFS_FAIL(29);
  }
  return zerr::kSuccess;
}

EngineError CMftRecord::LoadAttributes(bool check, bool noMark) {
  const bool recordEight = m_recordNumber == ntfs::kBadClusRecord;
  if (!HasList()) {
    ZNTFS_RETURN_IF_ERROR(m_volume->ReadRecord(m_recordNumber, ntfs::kRead, 0, nullptr));
    for (std::uint8_t* a = m_volume->FirstAttribute(); a; a = m_volume->NextAttribute(a)) {
      CAttribute* attribute = NewAttribute(nullptr);
      if (!attribute) return ZNTFS_FAIL(2);
      ZNTFS_RETURN_IF_ERROR(attribute->LoadHeader(a));
      if (NtfsAttrHeader(a).IsNonResident()) ZNTFS_RETURN_IF_ERROR(attribute->DecodeRuns(a, recordEight));
    }
    if (check && !m_volume->IsRecordFree(m_recordNumber, 1, false)) return ZNTFS_FAIL(30);
    if (!noMark) m_volume->MarkRecordUsed(m_recordNumber, 1, false);
    return zerr::kSuccess;
  }
  CAttribute* current = nullptr;
  const std::uint8_t* previous = nullptr;
  bool verifiedAny = false;
  CUInt64 verified(0u);
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e)) {
    if (!ValidateListEntry(e)) return ZNTFS_FAIL(17);
    if (ntfs::ListType(e) == ntfs::kAttrList) continue;
    const std::uint8_t* name = e + ntfs::ListNameOffset(e);
    const std::uint32_t nameLength = ntfs::ListNameLength(e);
    const bool continues = current && previous && ntfs::ListType(previous) == ntfs::ListType(e) &&
                           SameName(previous + ntfs::ListNameOffset(previous), ntfs::ListNameLength(previous), name,
                                    nameLength) &&
                           current->IsNonResident();
    const NtfsFileRef ref = ntfs::ListRecord(e);
    ZNTFS_RETURN_IF_ERROR(ReadEntryRecord(ref));
    if (check && !m_volume->IsRecordFree(ref.GetRecordNumber(), 1, false)) return ZNTFS_FAIL(30);
    if (check && (!verifiedAny || verified != ref.GetRecordNumber())) {
      ZNTFS_RETURN_IF_ERROR(VerifyExtensionRecord(ref));
      verified = ref.GetRecordNumber();
      verifiedAny = true;
    }
    std::uint8_t* disk = MatchInRecord(nullptr, ntfs::ListType(e), name, nameLength, ntfs::ListId(e));
    if (!disk) return ZNTFS_FAIL(28);
    NtfsAttrHeader d(disk);
    if (!continues) {
      current = NewAttribute(nullptr);
      if (!current) return ZNTFS_FAIL(2);
      ZNTFS_RETURN_IF_ERROR(current->LoadHeader(disk));
    } else if (!d.IsNonResident()) {
      return ZNTFS_FAIL(41);
    }
    if (d.IsNonResident()) {
      if (!current->IsNonResident()) return ZNTFS_FAIL(41);
      ZNTFS_RETURN_IF_ERROR(current->DecodeRuns(disk, recordEight));
    }
    previous = e;
  }
  if (!noMark)
    for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e))
      m_volume->MarkRecordUsed(ntfs::ListRecord(e).GetRecordNumber(), 1, false);
  return zerr::kSuccess;
}

std::uint8_t* CMftRecord::FindAttrHeader(const std::uint8_t** listEntry, std::uint32_t type, const void* name,
                                         std::uint32_t nameLength) {
  if (listEntry) *listEntry = nullptr;
  if (!HasList()) {
    if (m_volume->ReadRecord(m_recordNumber, ntfs::kRead, 0, nullptr) != zerr::kSuccess) return nullptr;
    return m_volume->FindAttribute(type, name, nameLength);
  }
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e)) {
    if (!ValidateListEntry(e)) return nullptr;
    if (ntfs::ListType(e) > type) return nullptr;
    if (ntfs::ListType(e) != type ||
        !SameName(e + ntfs::ListNameOffset(e), ntfs::ListNameLength(e), name, name ? nameLength : 0))
      continue;
    if (listEntry) *listEntry = e;
    if (ReadEntryRecord(ntfs::ListRecord(e)) != zerr::kSuccess) return nullptr;
    return MatchInRecord(nullptr, type, name, name ? nameLength : 0, ntfs::ListId(e));
  }
  return nullptr;
}

std::uint8_t* CMftRecord::FindNextAttrHeader(std::uint8_t* previous, const std::uint8_t** listEntry,
                                             std::uint32_t type, const void* name, std::uint32_t nameLength) {
  if (!name) nameLength = 0;
  if (!HasList()) return m_volume->FindNextAttribute(previous, type, name, nameLength);
  const std::uint8_t* last = listEntry ? *listEntry : nullptr;
  if (!last) return nullptr;
  for (const std::uint8_t* e = NextListEntry(last); e; e = NextListEntry(e)) {
    if (!ValidateListEntry(e)) return nullptr;
    if (ntfs::ListType(e) > type) return nullptr;
    if (ntfs::ListType(e) != type || !SameName(e + ntfs::ListNameOffset(e), ntfs::ListNameLength(e), name, nameLength))
      continue;
    *listEntry = e;
    if (ntfs::ListRecord(e) != ntfs::ListRecord(last)) {
      if (ReadEntryRecord(ntfs::ListRecord(e)) != zerr::kSuccess) return nullptr;
      return MatchInRecord(nullptr, type, name, nameLength, ntfs::ListId(e));
    }
    if (std::uint8_t* a = MatchInRecord(previous, type, name, nameLength, ntfs::ListId(e))) return a;
    return MatchInRecord(nullptr, type, name, nameLength, ntfs::ListId(e));
  }
  return nullptr;
}

std::uint8_t* CMftRecord::GetAttributeRuns(CRunList& runs, std::uint32_t type, const void* name,
                                           std::uint32_t nameLength, bool badStream, EngineError* error) {
  if (error) *error = zerr::kSuccess;
  if (!name) nameLength = 0;
  const std::uint8_t* entry = nullptr;
  std::uint8_t* header = FindAttrHeader(&entry, type, name, nameLength);
  if (!header) return nullptr;
  if (!NtfsAttrHeader(header).IsNonResident()) return header;
  const bool lenient = badStream && type == ntfs::kData && SameName(name, nameLength, kNtfsBadName, 4);
  // An attribute has at most as many extents as its list has entries.
  std::uint32_t guard = HasList() ? m_listLength / ntfs::kListEntryHeader + 1 : 1;
  for (std::uint8_t* h = header; h && guard; --guard) {
    NtfsAttrHeader v(h);
    if (!v.IsNonResident()) break;
    const EngineError e = runs.DecodeMappingPairs(v.LowestVcn(), v.HighestVcn(), h + v.PairsOffset(),
                                                  v.Length() - v.PairsOffset(), lenient);
    if (e != zerr::kSuccess) {
      if (error) *error = ZNTFS_PASS(e);
      return nullptr;
    }
    if (!HasList()) break;
    h = FindNextAttrHeader(h, &entry, type, name, nameLength);
  }
  return FindAttrHeader(nullptr, type, name, nameLength);
}

EngineError CMftRecord::EditAttributeValue(std::uint32_t type, const void* name, std::uint32_t nameLength,
                                           ValueEditor editor, void* context) {
  if (!editor) return zerr::kSuccess;
  if (!name) nameLength = 0;
  const std::uint8_t* entry = nullptr;
  std::uint8_t* header = FindAttrHeader(&entry, type, name, nameLength);
  if (!header) return ZNTFS_FAIL(9);
  if (NtfsAttrHeader(header).IsNonResident()) {
    // The value is rewritten cluster for cluster as it reads: a compressed,
    // sparse or encrypted stream would be overwritten with raw bytes.
    if (NtfsAttrHeader(header).Flags() & (ntfs::kCompressed | ntfs::kSparse | ntfs::kEncrypted))
      return zerr::kInvalidOpcode;
    CRunList runs(m_volume, false);
    EngineError e = zerr::kSuccess;
    header = GetAttributeRuns(runs, type, name, nameLength, false, &e);
    if (!header) return e != zerr::kSuccess ? e : ZNTFS_FAIL(9);
    std::uint8_t* value = nullptr;
    std::uint32_t size = 0;
    e = m_volume->TransferAttrValue(header, &value, &size, &runs, ntfs::kRead);
    if (e == zerr::kSuccess) {
      e = editor(value, size, context);
      if (e == zerr::kSuccess) e = ZNTFS_PASS(m_volume->TransferAttrValue(header, &value, &size, &runs, ntfs::kWrite));
    }
    std::free(value);
    return e;
  }
  NtfsAttrHeader h(header);
  const EngineError result = editor(h.ResidentValue(), h.ValueLength(), context);
  // A refused edit is not written; the record on disk keeps its old value.
  if (result != zerr::kSuccess) {
    m_volume->cachedRecord = m_volume->cachedBufferVcn = CUInt64::AllOnes();
    return result;
  }
  const CUInt64 holder = entry ? ntfs::ListRecord(entry).GetRecordNumber() : m_recordNumber;
  return ZNTFS_PASS(m_volume->ReadRecord(holder, ntfs::kWrite, 0, nullptr));
}

EngineError CMftRecord::CheckFileName(const void* name, std::uint32_t nameLength) {
  const std::uint8_t* entry = nullptr;
  for (std::uint8_t* a = FindAttrHeader(&entry, ntfs::kFileName, nullptr, 0); a;
       a = FindNextAttrHeader(a, &entry, ntfs::kFileName, nullptr, 0)) {
    NtfsAttrHeader h(a);
    if (h.IsNonResident() || h.ValueLength() <= 65) return ZNTFS_FAIL(9);
    const std::uint8_t* value = h.ResidentValue();
    if (value[ntfs::kFnNamespace] == ntfs::kDosName) continue;
    if (!ntfs::IsSoundFileName(value, h.ValueLength())) return ZNTFS_FAIL(14);
    if (!SameName(ntfs::FileNameText(value), value[ntfs::kFnNameLength], name, nameLength)) return ZNTFS_FAIL(15);
    return zerr::kSuccess;
  }
  return ZNTFS_FAIL(13);
}

std::uint8_t* CMftRecord::GetFileNameValues(std::uint8_t** second) {
  if (second) *second = nullptr;
  CAttribute* a = FindAttribute(ntfs::kFileName);
  if (!a || a->IsNonResident()) return nullptr;
  if (second && a->next && a->next->Type() == ntfs::kFileName && !a->next->IsNonResident())
    *second = a->next->GetValue();
  return a->GetValue();
}

std::uint32_t CMftRecord::GetSecurityId() {
  if (m_securityId != -1) return static_cast<std::uint32_t>(m_securityId);
  std::uint32_t id = 0;
  if (m_volume->IsNtfs3x()) {
    if (std::uint8_t* h = FindAttrHeader(nullptr, ntfs::kStdInfo, nullptr, 0)) {
      NtfsAttrHeader v(h);
      if (!v.IsNonResident() && v.ValueLength() > 71) id = ntfs::U32(v.ResidentValue(), 52);
    }
  }
  m_securityId = static_cast<std::int32_t>(id);
  return id;
}

// ---- the chain ----

CAttribute* CMftRecord::FindAttribute(std::uint32_t type, const void* name, std::uint32_t nameLength) const {
  if (!name) nameLength = 0;
  for (CAttribute* a = m_first; a; a = a->next)
    if (a->Type() == type && SameName(a->Name(), a->NameLength(), name, nameLength)) return a;
  return nullptr;
}

CAttribute* CMftRecord::InsertAttribute(CAttribute* attribute, CAttribute* before) {
  attribute->AddRef();
  attribute->next = before;
  attribute->prev = before ? before->prev : m_last;
  if (attribute->prev) attribute->prev->next = attribute; else m_first = attribute;
  if (before) before->prev = attribute; else m_last = attribute;
  return attribute;
}

CAttribute* CMftRecord::AddAttribute(CAttribute* attribute) {
  if (!attribute || !attribute->HasHeader()) return nullptr;
  // Records and attribute lists hold attributes sorted by type and then by
  // name (unnamed first, names compared as NTFS collates them): readers stop
  // looking once they pass the name. Equal types and names keep their order
  // of addition.
  CAttribute* before = m_first;
  while (before && (before->Type() < attribute->Type() ||
                    (before->Type() == attribute->Type() &&
                     NtfsNameCompare(before->Name(), before->NameLength(), attribute->Name(), attribute->NameLength(),
                                     false) <= 0)))
    before = before->next;
  InsertAttribute(attribute, before);
  return before;
}

CAttribute* CMftRecord::NewAttribute(CAttribute* before) {
  auto* a = new (std::nothrow) CAttribute(m_volume);
  if (!a) return nullptr;
  InsertAttribute(a, before);
  return a;
}

EngineError CMftRecord::ReplaceAttribute(CAttribute* replacement, CAttribute** old) {
  CAttribute* found = FindAttribute(replacement->Type(), replacement->Name(), replacement->NameLength());
  if (!found) return ZNTFS_FAIL(9);
  InsertAttribute(replacement, found->next);
  if (old) *old = found->AddRef();
  RemoveAttribute(found);
  return zerr::kSuccess;
}

void CMftRecord::UnlinkAttribute(CAttribute* attribute) {
  if (attribute->prev) attribute->prev->next = attribute->next; else m_first = attribute->next;
  if (attribute->next) attribute->next->prev = attribute->prev; else m_last = attribute->prev;
  attribute->next = attribute->prev = nullptr;
  attribute->Release();
}

void CMftRecord::RemoveAttribute(CAttribute* attribute) {
  UnlinkAttribute(attribute);
  if (attribute->RefCount() <= 0) delete attribute;
}

void CMftRecord::RemoveAllAttributes() {
  while (m_last) RemoveAttribute(m_last);
}

void CMftRecord::Rebase(CNtfsVolume* other, const CUInt64& offset) {
  if (other == m_volume) return;
  m_volume = other;
  m_recordNumber += offset;
  m_ownRef += offset;
  m_listRuns.SetVolume(other);
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e)) {
    NtfsFileRef ref = ntfs::ListRecord(e);
    ref += offset;
    ref.Store(const_cast<std::uint8_t*>(e) + 16);
  }
  for (CAttribute* a = m_first; a; a = a->next) a->SetVolume(other);
}

EngineError CMftRecord::SetVolumeNameAndInfo(const std::uint16_t* name, const std::uint16_t* version,
                                             std::uint16_t flags) {
  if (!name && !version) return zerr::kSuccess;
  ZNTFS_RETURN_IF_ERROR(LoadAttributes(false, true));
  EngineError e = zerr::kSuccess;
  auto findOrCreate = [&](std::uint32_t type) -> CAttribute* {
    if (CAttribute* a = FindAttribute(type)) return a;
    auto* a = new (std::nothrow) CAttribute(m_volume);
    return a;
  };
  if (name) {
    CAttribute* a = findOrCreate(ntfs::kVolumeName);
    if (!a) e = ZNTFS_FAIL(2);
    const bool linked = a && a->HasHeader() && FindAttribute(ntfs::kVolumeName) == a;
    if (e == zerr::kSuccess) e = a->SetVolumeNameValue(name);
    if (a && !linked) {
      if (e == zerr::kSuccess) AddAttribute(a);
      if (a->RefCount() <= 0) delete a;
    }
  }
  if (e == zerr::kSuccess && version) {
    CAttribute* a = findOrCreate(ntfs::kVolumeInformation);
    if (!a) e = ZNTFS_FAIL(2);
    const bool linked = a && a->HasHeader() && FindAttribute(ntfs::kVolumeInformation) == a;
    if (e == zerr::kSuccess)
      e = a->SetVolumeInformationValue(static_cast<std::uint8_t>(*version >> 8), static_cast<std::uint8_t>(*version),
                                       flags);
    if (a && !linked) {
      if (e == zerr::kSuccess) AddAttribute(a);
      if (a->RefCount() <= 0) delete a;
    }
  }
  if (e == zerr::kSuccess) e = Save(false);
  RemoveAllAttributes();
  return ZNTFS_PASS(e);
}

// ---- summary of the old list ----

bool CMftRecord::IsFirstEntryOfSegment(const std::uint8_t* entry) const {
  const NtfsFileRef ref = ntfs::ListRecord(entry);
  for (const std::uint8_t* e = FirstListEntry(); e && e < entry; e = NextListEntry(e))
    if (ntfs::ListRecord(e) == ref) return false;
  return true;
}

std::uint32_t CMftRecord::CountListRecords() const {
  if (!HasList()) return 1;
  std::uint32_t n = 0;
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e)) n += IsFirstEntryOfSegment(e) ? 1 : 0;
  return n ? n : 1;
}

std::uint32_t CMftRecord::CountReusableExtensions() const {
  std::uint32_t n = 0;
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e)) {
    const CUInt64 r = ntfs::ListRecord(e).GetRecordNumber();
    if (r != m_recordNumber && IsFirstEntryOfSegment(e) && r < m_volume->reuseLimit) ++n;
  }
  return n;
}

#undef ZNTFS_MODULE
