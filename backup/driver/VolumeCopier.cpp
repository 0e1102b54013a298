#include "backup/driver/VolumeCopier.h"

#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "backup/driver/NtfsExtras.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "common/Packed.h"
#include "platform/mirlo/mirlo.h"
#include "vossel/vossel.h"

namespace {

constexpr std::uint32_t kControlShortName = 78;
constexpr std::uint32_t kShortNameRecord = 20;
constexpr std::uint32_t kUnableToReadFile = 0x11020;
// More than any file record holds: a data stream this long is in clusters.
constexpr std::uint64_t kSparseStart = 64 * 1024;
// A sparse file's copy leaves a hole for every piece this long of zeros.
constexpr std::uint32_t kSparseStep = 64 * 1024;

enum : std::uint8_t { kIsDirectory = 0x01, kNameWide = 0x02, kShortWide = 0x04, kSecondName = 0x08 };

// A name and its NUL, padded to an even length.
std::uint32_t NameBytes(std::uint32_t chars, std::uint32_t charSize) { return ((chars + 1) * charSize + 1) & ~1u; }

std::uint32_t CharAt(const void* name, std::uint32_t charSize, std::uint32_t i) {
  const auto* p = static_cast<const std::uint8_t*>(name);
  return charSize == 2 ? zbits::GetLE16(p + 2 * i) : p[i];
}

}  // namespace

// The directory entry as the copy keeps it: attributes, flags, the lengths,
// then the name and the short name, each ended and padded.
struct ZPACKED CVolumeCopier::Entry {
  LE32 attributes;
  std::uint8_t flags;
  std::uint8_t nameLength;
  std::uint8_t shortLength;
  std::uint8_t reserved;
  LE32 objectId;   // the source's record of the file
  LE16 linkCount;  // its names
  LE16 reserved2;

  ZYNK::STRType Type() const { return (flags & kNameWide) ? ZYNK::STR_UTF16 : ZYNK::STR_CHAR; }
  std::uint32_t CharSize() const { return ZYNK::GetCharSize(Type()); }
  const std::uint8_t* Name() const { return reinterpret_cast<const std::uint8_t*>(this) + sizeof(Entry); }
  const std::uint8_t* ShortName() const { return Name() + NameBytes(nameLength, CharSize()); }
  bool IsDirectory() const { return (flags & kIsDirectory) != 0; }
};
ZRECORD_SIZE(CVolumeCopier::Entry, 16);

std::uint32_t NextEntryListCapacity(std::uint32_t count) {
  if (count < CVolumeCopier::kFirstListCapacity) return CVolumeCopier::kFirstListCapacity;
  // Doubling (2 x (count + 1)) also past 2,047 entries: growing one entry
  // at a time there would copy the whole list for every further entry.
  // 0 past what a 32-bit list size can hold: no room.
  return count < 0x40000000u ? 2 * (count + 1) : 0;
}

CVolumeCopier::CVolumeCopier(ZYNK::CZYNK* source, ZYNK::CZYNK* target, ZYNK::IMessage* progress,
                             const VolumeCopyOptions& options, Kind kind, std::uint32_t sourceClusterSize,
                             bool bothNtfs)
    : m_memory(source->GetMemoryManager()),
      m_strings(source->GetVolume()->GetStrings()),
      m_progress(progress),
      m_source(source),
      m_target(target),
      m_options(options),
      m_kind(kind),
      m_clusterSize(sourceClusterSize),
      m_bothNtfs(bothNtfs) {}

CVolumeCopier::~CVolumeCopier() {
  if (m_buffer) m_memory->Free(m_buffer);
}

bool CVolumeCopier::NameIs(ZYNK::STRType type, const void* name, std::uint32_t length, const char* text) const {
  const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(text));
  if (length != n) return false;
  std::uint8_t literal[2 * 16 + 2] = {};
  const std::uint32_t cs = ZYNK::GetCharSize(type);
  if (cs == 0 || n > 16) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (cs == 2) zbits::PutLE16(literal + 2 * i, static_cast<std::uint8_t>(text[i]));
    else literal[i] = static_cast<std::uint8_t>(text[i]);
  }
  return m_strings->strncasecmp(type, name, literal, n) == 0;
}

// ---- listing ----------------------------------------------------------------------------

bool CVolumeCopier::Skipped(const ZYNK::t_FileInfo& info, std::uint32_t depth) const {
  const auto type = ZYNK::STRType(info.strType.Get());
  const std::uint32_t cs = ZYNK::GetCharSize(type);
  const std::uint32_t n = info.nameLength.Get();
  if (cs != 0 && (n == 1 || n == 2)) {
    bool dots = true;
    for (std::uint32_t i = 0; i < n; ++i) dots = dots && CharAt(info.name, cs, i) == '.';
    if (dots) return true;
  }
  // The recycle bins of the root only: a folder of that name further down
  // is the user's.
  return depth == 0 && (NameIs(type, info.name, n, "$RECYCLE.BIN") || NameIs(type, info.name, n, "RECYCLER"));
}

std::uint32_t CVolumeCopier::Append(List* list, const ZYNK::t_FileInfo& info) {
  const auto type = ZYNK::STRType(info.strType.Get());
  const std::uint32_t cs = ZYNK::GetCharSize(type);
  if (cs == 0) return ZYNK::ZYNK_ERR_BAD_STRING_TYPE;
  const std::uint32_t nameLength = info.nameLength.Get();
  // A name the entry cannot hold whole is refused, never shortened into
  // another name.
  if (nameLength == 0 || nameLength > kMaxNameChars || nameLength * cs >= sizeof info.name)
    return ZYNK::ZYNK_ERR_BAD_NAME;
  std::uint32_t shortLength = info.shortNameLength.Get();
  if (shortLength > kMaxShortChars || (shortLength + 1) * cs > sizeof info.shortName) shortLength = 0;

  if (list->count == list->capacity) {
    const std::uint32_t capacity = NextEntryListCapacity(list->count);
    if (capacity <= list->count || capacity > 0xFFFFFFFFu / sizeof(Entry*)) return ZYNK::ZYNK_ERR_NO_MEMORY;
    auto** grown = static_cast<Entry**>(m_memory->Malloc(capacity * static_cast<std::uint32_t>(sizeof(Entry*))));
    if (!grown) return ZYNK::ZYNK_ERR_NO_MEMORY;
    if (list->items) {
      std::memcpy(grown, list->items, list->count * sizeof(Entry*));
      m_memory->Free(list->items);
    }
    list->items = grown;
    list->capacity = capacity;
  }
  const std::uint32_t nameBytes = NameBytes(nameLength, cs);
  const std::uint32_t size = static_cast<std::uint32_t>(sizeof(Entry)) + nameBytes + NameBytes(shortLength, cs);
  auto* raw = static_cast<std::uint8_t*>(m_memory->Malloc(size));
  if (!raw) return ZYNK::ZYNK_ERR_NO_MEMORY;
  std::memset(raw, 0, size);
  Entry head{};
  head.attributes = info.attributes.Get();
  head.flags = static_cast<std::uint8_t>(((info.attributes.Get() & ZYNK::FILE_ATTR_DIRECTORY) ? kIsDirectory : 0) |
                                         (cs == 2 ? kNameWide | kShortWide : 0));
  head.nameLength = static_cast<std::uint8_t>(nameLength);
  head.shortLength = static_cast<std::uint8_t>(shortLength);
  head.objectId = info.objectId.Get();
  head.linkCount = info.linkCount.Get();
  std::memcpy(raw, &head, sizeof head);
  std::memcpy(raw + sizeof(Entry), info.name, nameLength * cs);
  std::memcpy(raw + sizeof(Entry) + nameBytes, info.shortName, shortLength * cs);
  list->items[list->count++] = reinterpret_cast<Entry*>(raw);
  return 0;
}

void CVolumeCopier::FreeList(List* list) {
  for (std::uint32_t i = 0; i < list->count; ++i) m_memory->Free(list->items[i]);
  if (list->items) m_memory->Free(list->items);
  *list = List{};
}

std::uint32_t CVolumeCopier::ListDirectory(List* list, std::uint32_t depth) {
  char all[2] = "*";
  void* search = nullptr;
  std::uint32_t rc = m_source->FindFirst(ZYNK::STR_CHAR, all, m_entry, search);
  while (rc == 0) {
    if (!Skipped(m_entry, depth)) rc = Append(list, m_entry);
    if (rc == 0) rc = m_source->FindNext(search, m_entry);
  }
  if (search) (void)m_source->FindClose(search);
  if (rc == ZYNK::ZYNK_ERR_NOT_FOUND) return 0;
  FreeList(list);
  return rc;
}

// ---- creating -----------------------------------------------------------------------------

std::vector<std::uint16_t> CVolumeCopier::PathOf(const Entry& entry) const {
  std::vector<std::uint16_t> path = m_path;
  for (std::uint32_t i = 0; i < entry.nameLength; ++i)
    path.push_back(static_cast<std::uint16_t>(CharAt(entry.Name(), entry.CharSize(), i)));
  return path;
}

std::uint32_t CVolumeCopier::CreateEntry(Entry& entry) {
  std::uint32_t rc;
  // A file met again under another name becomes another name of its copy.
  // The listing counts one name per entry; the file's record counts all.
  if (m_bothNtfs && !entry.IsDirectory()) {
    void* file = nullptr;
    if (m_source->Open(file, entry.Type(), entry.Name(), 0) == 0) {
      std::uint32_t record = 0, names = 1;
      if (ntfsextras::Names(m_source, file, &record, &names) == 0) {
        entry.objectId = record;
        entry.linkCount = std::uint16_t(std::min<std::uint32_t>(names, 0xFFFF));
      }
      (void)m_source->Close(file);
    }
  }
  if (m_bothNtfs && !entry.IsDirectory() && entry.linkCount.Get() > 1) {
    const auto first = m_firstNames.find(entry.objectId.Get());
    if (first == m_firstNames.end()) {
      m_firstNames[entry.objectId.Get()] = PathOf(entry);
    } else {
      std::vector<std::uint16_t> existing = first->second;
      existing.push_back(0);
      void* file = nullptr;
      rc = m_target->Open(file, ZYNK::STR_UTF16, existing.data(), 0);
      if (rc == 0) {
        rc = ntfsextras::AddName(m_target, file, PathOf(entry));
        const std::uint32_t closed = m_target->Close(file);
        if (rc == 0) rc = closed;
      }
      if (rc == 0) entry.flags |= kSecondName;
      return rc;
    }
  }
  if (entry.IsDirectory()) {
    rc = m_target->MkDir(entry.Type(), entry.Name());
  } else {
    void* file = nullptr;
    rc = m_target->Open(file, entry.Type(), entry.Name(), ZYNK::ZYNK_OPEN_CREATE | ZYNK::ZYNK_OPEN_EXCLUSIVE);
    if (rc == 0) rc = m_target->Close(file);
  }
  return rc == ZYNK::ZYNK_ERR_EXISTS ? 0 : rc;
}

// The FAT target takes the source's 8.3 name for a long name, so that
// programs that kept the short name still find the file. A short name it
// refuses leaves the one it made itself.
void CVolumeCopier::GiveShortName(const Entry& entry) {
  if (!(entry.flags & kNameWide) || entry.shortLength == 0 || entry.shortLength > kMaxShortChars) return;
  // The source lists its short name as characters; the FAT entry holds
  // them in the DOS code page.
  std::uint16_t units[kMaxShortChars];
  for (std::uint32_t i = 0; i < entry.shortLength; ++i) {
    units[i] = static_cast<std::uint16_t>(CharAt(entry.ShortName(), 2, i));
    if (units[i] == 0) return;
  }
  char utf8[4 * kMaxShortChars + 1];
  const int u = Utf16ToUtf8(utf8, sizeof utf8, units, entry.shortLength);
  char shortName[kMaxShortChars + 1] = {};
  const int oem = u < 0 ? -1 : Utf8ToOem(shortName, sizeof shortName, utf8, static_cast<std::size_t>(u));
  if (oem <= 0 || static_cast<std::uint32_t>(oem) != entry.shortLength) return;
  ZYNK::t_RecordBuffer path{const_cast<std::uint8_t*>(entry.Name()), NameBytes(entry.nameLength, 2)};
  ZYNK::t_RecordBuffer name{shortName, sizeof shortName};
  const ZHandle pathHandle = ZYNK::RegisterRecordBuffer(&path);
  const ZHandle nameHandle = ZYNK::RegisterRecordBuffer(&name);
  if (pathHandle != kNullHandle && nameHandle != kNullHandle) {
    std::uint8_t record[kShortNameRecord] = {};
    zbits::PutLE32(record, ZYNK::STR_UTF16);
    zbits::PutLE32(record + 4, pathHandle);
    zbits::PutLE32(record + 8, ZYNK::STR_CHAR);
    zbits::PutLE16(record + 12, entry.shortLength);
    zbits::PutLE32(record + 16, nameHandle);
    std::uint32_t returned = 0;
    (void)m_target->FsIoControl(kControlShortName, record, sizeof record, nullptr, 0, &returned);
  }
  if (nameHandle != kNullHandle) ZYNK::UnregisterRecordBuffer(nameHandle);
  if (pathHandle != kNullHandle) ZYNK::UnregisterRecordBuffer(pathHandle);
}

// ---- copying ------------------------------------------------------------------------------

std::uint32_t CVolumeCopier::CopyDirectory(ZYNK::STRType type, const void* name, std::uint32_t attributes,
                                           std::uint32_t depth) {
  if (attributes & ZYNK::FILE_ATTR_DIRECTORY) {
    if (const std::uint32_t rc = m_target->SetAttr(type, name, attributes)) return rc;
  }
  // A folder keeps its security descriptor as a file does (the root's too).
  if (m_bothNtfs) {
    const std::uint32_t cs = ZYNK::GetCharSize(type);
    std::uint32_t chars = 0;
    while (cs && name && chars < kMaxNameChars && CharAt(name, cs, chars) != 0) ++chars;
    if (cs == 0 || !name || CharAt(name, cs, chars) != 0) return ZYNK::ZYNK_ERR_BAD_NAME;
    if (const std::uint32_t rc = ntfsextras::CopySecurityByPath(m_source, m_target, type, name, (chars + 1) * cs))
      return rc;
  }
  if (const std::uint32_t rc = m_source->ChDir(type, name)) return rc;
  char up[3] = "..";
  std::uint32_t rc = m_target->ChDir(type, name);
  if (rc != 0) {
    (void)m_source->ChDir(ZYNK::STR_CHAR, up);
    return rc;
  }
  List list;
  rc = ListDirectory(&list, depth);
  const std::size_t pathAt = m_path.size();
  if (depth > 0) {
    for (std::uint32_t i = 0; name && i < 255 && CharAt(name, ZYNK::GetCharSize(type), i) != 0; ++i)
      m_path.push_back(static_cast<std::uint16_t>(CharAt(name, ZYNK::GetCharSize(type), i)));
    m_path.push_back('/');
  }
  // Every entry exists before any is filled; NTFS gets them in reverse.
  for (std::uint32_t k = 0; rc == 0 && k < list.count; ++k) {
    Entry& entry = *list.items[m_kind == kNtfsTarget ? list.count - 1 - k : k];
    rc = CreateEntry(entry);
    if (rc == 0 && m_kind == kFatTarget) GiveShortName(entry);
  }
  for (std::uint32_t k = 0; rc == 0 && k < list.count; ++k) {
    if (m_progress && m_progress->IsCancelled(false)) {
      rc = ZYNK::ZYNK_ERR_CANCELLED;
      break;
    }
    const Entry& entry = *list.items[k];
    if (entry.flags & kSecondName) continue;  // its data came with its first name
    rc = entry.IsDirectory() ? CopyDirectory(entry.Type(), entry.Name(), entry.attributes.Get(), depth + 1)
                             : CopyFile(entry, depth);
    // A directory's times after its entries, which change them.
    if (rc == 0) CopyTimes(entry);
  }
  m_path.resize(pathAt);
  FreeList(&list);
  (void)m_target->ChDir(ZYNK::STR_CHAR, up);
  (void)m_source->ChDir(ZYNK::STR_CHAR, up);
  return rc;
}

std::uint32_t CVolumeCopier::CopyFile(const Entry& entry, std::uint32_t depth) {
  void* from = nullptr;
  if (const std::uint32_t rc = m_source->Open(from, entry.Type(), entry.Name(), 0)) return rc;
  void* to = nullptr;
  std::uint32_t rc = m_target->Open(to, entry.Type(), entry.Name(), 0);
  if (rc != 0) {
    (void)m_source->Close(from);
    return rc;
  }
  char shown[kMaxShownName + 1] = {};
  if (const ZYNK::CFSObject* object = m_source->GetFileObject(from)) (void)object->GetFullName(shown, sizeof shown);
  shown[kMaxShownName] = 0;
  if (shown[0] == 0) {
    std::uint32_t written = 0;
    (void)m_strings->Convert(entry.Type(), entry.Name(), entry.nameLength, shown, kMaxShownName, &written);
    shown[kMaxShownName] = 0;
  }
  if (m_progress) m_progress->Print(2, "%s", shown);
  const bool sizeOnly = depth == 0 && m_options.skipPagingData != 0 &&
                        (NameIs(entry.Type(), entry.Name(), entry.nameLength, "pagefile.sys") ||
                         NameIs(entry.Type(), entry.Name(), entry.nameLength, "hiberfil.sys"));
  // A sparse file keeps its holes, a compressed one its compression: the
  // copy then takes the room the source's file takes.
  ntfsextras::Storage storage;
  if (m_bothNtfs) {
    rc = ntfsextras::ReadStorage(m_source, from, &storage);
    if (rc == 0) rc = ntfsextras::ApplyStorage(m_target, to, storage);
  }
  if (rc == 0) rc = CopyFileData(from, to, sizeOnly, storage.sparse, shown);
  if (rc == 0 && m_bothNtfs && !sizeOnly) {
    if (!m_buffer) m_buffer = static_cast<std::uint8_t*>(m_memory->Malloc(kBufferSize));
    rc = m_buffer ? ntfsextras::CopyNamedStreams(m_source, from, m_target, to, m_buffer, kBufferSize)
                  : std::uint32_t(ZYNK::ZYNK_ERR_NO_MEMORY);
    if (rc == 0) rc = ntfsextras::CopySecurity(m_source, from, m_target, to);
  }
  if (rc == 0 && entry.attributes.Get() != 0) rc = m_target->SetAttr(entry.Type(), entry.Name(), entry.attributes.Get());
  const std::uint32_t closed = m_target->Close(to);
  (void)m_source->Close(from);
  return rc != 0 ? rc : closed;
}

void CVolumeCopier::CopyTimes(const Entry& entry) {
  std::uint64_t creation = 0, access = 0, write = 0;
  if (m_source->GetTimes(entry.Type(), entry.Name(), &creation, &access, &write) != 0) return;
  (void)m_target->SetTimes(entry.Type(), entry.Name(), &creation, &access, &write);
}

std::uint32_t CVolumeCopier::CopyFileData(void* from, void* to, bool sizeOnly, bool sparse, const char* shownName) {
  std::uint64_t size = 0;
  const std::uint64_t zero = 0;
  std::uint32_t rc = m_source->Seek(from, zero, ZYNK::SEEK_ORIG_END);
  if (rc == 0) rc = m_source->Tell(from, size);
  if (rc == 0) rc = m_source->Seek(from, zero, ZYNK::SEEK_ORIG_START);
  // A sparse file is first given a small size that cannot stay in its
  // record, so that growing it to its size adds a hole rather than clusters.
  if (rc == 0 && sparse && size > kSparseStart) {
    rc = m_target->Seek(to, kSparseStart, ZYNK::SEEK_ORIG_START);
    if (rc == 0) rc = m_target->SetEOF(to);
  }
  if (rc == 0) rc = m_target->Seek(to, size, ZYNK::SEEK_ORIG_START);
  if (rc == 0) rc = m_target->SetEOF(to);
  if (rc == 0) rc = m_target->Seek(to, zero, ZYNK::SEEK_ORIG_START);
  if (rc != 0) return rc;
  const std::uint64_t allocated =
      m_clusterSize == 0 ? 0 : (size + m_clusterSize - 1) / m_clusterSize * std::uint64_t(m_clusterSize);
  if (sizeOnly) {
    if (m_progress) m_progress->AddPosition(allocated);
    return 0;
  }
  if (size != 0 && !m_buffer) {
    m_buffer = static_cast<std::uint8_t*>(m_memory->Malloc(kBufferSize));
    if (!m_buffer) return ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  std::uint64_t position = 0;
  while (position < size) {
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBufferSize, size - position));
    std::uint32_t got = 0;
    rc = m_source->Read(got, m_buffer, want, from);
    // A file that ends early on the source is not passed off as copied:
    // the rest of the target would hold whatever its clusters held.
    if (rc == 0 && got != want) rc = ZYNK::ZYNK_ERR_CANT_READ;
    if (rc != 0) {
      if (m_progress) m_progress->Print(1, "%s: %s", getErrorDescription(kUnableToReadFile), shownName);
      return rc;
    }
    // A sparse file's zeros stay holes (the target has its size already):
    // only its pieces of kSparseStep holding data are written.
    auto zeros = [&](std::uint32_t at) {
      const std::uint8_t* p = m_buffer + at;
      return std::all_of(p, p + std::min(kSparseStep, got - at), [](std::uint8_t b) { return b == 0; });
    };
    for (std::uint32_t at = 0; at < got;) {
      if (sparse && zeros(at)) {
        at += std::min(kSparseStep, got - at);
        continue;
      }
      std::uint32_t length = sparse ? 0 : got;
      while (at + length < got && !zeros(at + length)) length += std::min(kSparseStep, got - at - length);
      std::uint32_t put = 0;
      rc = sparse ? m_target->Seek(to, position + at, ZYNK::SEEK_ORIG_START) : 0;
      if (rc == 0) rc = m_target->Write(put, m_buffer + at, length, to);
      if (rc == 0 && put != length) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
      if (rc != 0) return rc;
      if (m_progress) m_progress->AddPosition(put);
      at += length;
    }
    position += got;
  }
  if (m_progress && allocated > position) m_progress->AddPosition(allocated - position);
  return 0;
}
