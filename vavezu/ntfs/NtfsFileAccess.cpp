#include "vavezu/ntfs/NtfsFileAccess.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsIndex.h"
#include "vavezu/ntfs/NtfsNames.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace {

template <typename T, typename... A>
T* Make(A&&... args) {
  try {
    return new T(static_cast<A&&>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

struct WriteBack {
  const std::uint8_t* data;
  std::uint32_t size;
};

EngineError CopyValue(std::uint8_t* value, std::uint32_t length, void* context) {
  const auto* w = static_cast<const WriteBack*>(context);
  std::memcpy(value, w->data, w->size < length ? w->size : length);
  return zerr::kSuccess;
}

constexpr std::uint32_t kDirectoryBit = 0x10000000;

}  // namespace

int NtfsVolumeOpen(int disk, std::uint64_t firstSector, std::uint64_t sectorCount, NtfsVolumeHandle** handle) {
  if (!handle) return kNtfsBadArgument;
  *handle = nullptr;
  CNtfsVolume* v = Make<CNtfsVolume>();
  if (!v) return kNtfsNoMemory;
  int result = static_cast<int>(v->OpenForFileAccess(disk, firstSector, sectorCount));
  if (result == 0) {
    // The root and its index must open: a volume without them has no files.
    CMftRecord root(v);
    result = static_cast<int>(root.Read(CUInt64(ntfs::kRootRecord)));
    if (result == 0) {
      CIndexI30 index(v);
      result = static_cast<int>(index.Open(root, false));
    }
  }
  if (result == 0) {
    *handle = Make<NtfsVolumeHandle>();
    if (!*handle) result = kNtfsNoMemory;
  }
  if (result != 0) {
    delete v;
    return result;
  }
  (*handle)->volume = v;
  return 0;
}

void NtfsVolumeClose(NtfsVolumeHandle** handle) {
  if (!handle || !*handle) return;
  delete (*handle)->volume;
  delete *handle;
  *handle = nullptr;
}

int NtfsVolumeUpdateMirror(NtfsVolumeHandle* handle) {
  if (!handle || !handle->volume) return kNtfsBadArgument;
  return static_cast<int>(handle->volume->UpdateMftMirror(nullptr, nullptr));
}

int NtfsResolvePath(NtfsVolumeHandle* handle, const char16_t* path, CUInt64* record) {
  if (!handle || !handle->volume || !path || !record || path[0] != u'\\') return kNtfsBadArgument;
  CUInt64 current(ntfs::kRootRecord);
  const char16_t* at = path + 1;
  for (;;) {
    const char16_t* end = at;
    while (*end && *end != u'\\') ++end;
    const std::uint32_t length = static_cast<std::uint32_t>(end - at);
    const bool last = *end == 0;
    NtfsWalker w{};
    w.volume = handle;
    int code = length ? NtfsWalkFirst(&w, current, 1) : kWalkNoEntry;
    bool found = false;
    while (code == 0) {
      const std::uint8_t* key = ntfs::EntryKey(w.entry);
      const bool directory = ntfs::U32(key, ntfs::kFnAttributes) & kDirectoryBit;
      if (key[ntfs::kFnNameLength] == length && directory != last &&
          NtfsNameCompare(ntfs::FileNameText(key), length, at, length, false) == 0) {
        current = NtfsFileRef::Load(w.entry).GetRecordNumber();
        found = true;
        break;
      }
      code = NtfsWalkNext(&w);
    }
    NtfsWalkClose(&w);
    if (!found) return kNtfsPathNotFound;
    if (last) break;
    at = end + 1;
  }
  *record = current;
  return 0;
}

int NtfsFileOpen(NtfsVolumeHandle* handle, const char16_t* path, NtfsFile** file) {
  CUInt64 record(0u);
  if (const int code = NtfsResolvePath(handle, path, &record)) return code;
  return NtfsFileOpenRef(handle, record, file);
}

int NtfsFileOpenRef(NtfsVolumeHandle* handle, const CUInt64& record, NtfsFile** file) {
  if (!handle || !handle->volume || !file) return kNtfsBadArgument;
  *file = nullptr;
  CMftRecord* r = Make<CMftRecord>(handle->volume);
  if (!r) return kNtfsNoMemory;
  if (const EngineError e = r->Read(record)) {
    delete r;
    return static_cast<int>(e);
  }
  NtfsFile* f = Make<NtfsFile>();
  CRunList* runs = f ? Make<CRunList>(handle->volume, false) : nullptr;
  if (!runs) {
    delete f;
    delete r;
    return kNtfsNoMemory;
  }
  f->volume = handle->volume;
  f->record = r;
  f->runs = runs;
  *file = f;
  return 0;
}

int NtfsFileReadAttr(NtfsFile* file, std::uint32_t type, std::uint8_t** buffer, std::uint32_t* size) {
  return NtfsFileReadNamedAttr(file, type, nullptr, 0, buffer, size);
}

int NtfsFileReadNamedAttr(NtfsFile* file, std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                          std::uint8_t** buffer, std::uint32_t* size) {
  if (!file || !buffer || !file->volume || !file->record || !file->runs) return kNtfsBadArgument;
  if (!name) nameLength = 0;
  CNtfsVolume& v = *file->volume;
  // The record buffer may hold another record since the open.
  if (const EngineError e = file->record->Read(file->record->RecordNumber())) return static_cast<int>(e);
  file->runs->Clear();
  EngineError error = zerr::kSuccess;
  std::uint8_t* header = file->record->GetAttributeRuns(*file->runs, type, name, nameLength, false, &error);
  if (error != zerr::kSuccess) return static_cast<int>(error);
  if (!header) return kNtfsNoAttribute;
  NtfsAttrHeader h(header);
  // Encrypted data would come out as its cipher text.
  if (h.Flags() & ntfs::kEncrypted) return static_cast<int>(zerr::kInvalidOpcode);
  std::uint64_t dataSize = h.IsNonResident() ? h.DataSize().Value() : h.ValueLength();
  if (dataSize >= 0x100000000ull) return static_cast<int>(zerr::kInvalidOpcode);
  std::uint8_t* out = nullptr;
  std::uint32_t got = 0;
  if (h.IsNonResident() && (h.Flags() & ntfs::kCompressed)) {
    out = static_cast<std::uint8_t*>(std::calloc(1, static_cast<std::size_t>(dataSize) + 1));
    if (!out) return kNtfsNoMemory;
    if (const EngineError e = file->runs->DecompressInto(h.DataSize(), out)) {
      std::free(out);
      return static_cast<int>(e);
    }
  } else {
    if (const EngineError e = v.TransferAttrValue(header, &out, &got, file->runs, ntfs::kRead)) {
      std::free(out);
      return static_cast<int>(e);
    }
    // What lies past the initialized size reads as zeros.
    if (h.IsNonResident() && got < dataSize) std::memset(out + got, 0, static_cast<std::size_t>(dataSize - got));
  }
  std::free(*buffer);
  *buffer = out;
  file->readType = type;
  file->readSize = static_cast<std::uint32_t>(dataSize);
  if (size) *size = file->readSize;
  return 0;
}

int NtfsFileReadAll(NtfsFile* file, std::uint8_t** buffer, std::uint32_t* size) {
  return NtfsFileReadAttr(file, ntfs::kData, buffer, size);
}

int NtfsFileWriteAttr(NtfsFile* file, std::uint32_t type, const std::uint8_t* buffer) {
  if (!file || !file->volume || !file->record || !buffer || file->readType == 0 || file->readType != type)
    return kNtfsBadArgument;
  if (const EngineError e = file->record->Read(file->record->RecordNumber())) return static_cast<int>(e);
  WriteBack w{buffer, file->readSize};
  return static_cast<int>(file->record->EditAttributeValue(type, nullptr, 0, CopyValue, &w));
}

int NtfsFileWriteData(NtfsFile* file, const std::uint8_t* buffer) { return NtfsFileWriteAttr(file, ntfs::kData, buffer); }

int NtfsFileWriteNamedAttr(NtfsFile* file, std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                           const std::uint8_t* buffer, std::uint32_t size) {
  if (!file || !file->volume || !file->record || !buffer) return kNtfsBadArgument;
  if (!name) nameLength = 0;
  if (const EngineError e = file->record->Read(file->record->RecordNumber())) return static_cast<int>(e);
  struct Exact {
    const std::uint8_t* data;
    std::uint32_t size;
  } w{buffer, size};
  // Only a value of the size it has on disk is written: nothing moves.
  return static_cast<int>(file->record->EditAttributeValue(
      type, name, nameLength,
      [](std::uint8_t* value, std::uint32_t length, void* context) -> EngineError {
        const auto* x = static_cast<const Exact*>(context);
        if (length != x->size) return zerr::kBadParameter;
        std::memcpy(value, x->data, length);
        return zerr::kSuccess;
      },
      &w));
}

void NtfsFileClose(NtfsFile** file) {
  if (!file || !*file) return;
  delete (*file)->runs;
  delete (*file)->record;
  delete *file;
  *file = nullptr;
}

int NtfsWalkFirst(NtfsWalker* walker, const CUInt64& record, std::uint32_t mode) {
  if (!walker || !walker->volume || !walker->volume->volume) return kNtfsBadArgument;
  if (mode > 1) return kNtfsBadArgument;
  CNtfsVolume* v = walker->volume->volume;
  if (!walker->record) walker->record = Make<CMftRecord>(v);
  if (!walker->record) return kWalkNoMemory;
  walker->mode = mode;
  if (mode == 0) {
    walker->recordNumber = record - 1u;
    return NtfsWalkNext(walker);
  }
  int code = 0;
  if (walker->record->Read(record) != zerr::kSuccess) code = kWalkLoadFailed;
  else if (!walker->record->IsDirectory()) code = kWalkEnd;
  if (code == 0 && !(walker->index = Make<CIndexI30>(v))) code = kWalkNoMemory;
  if (code == 0 && walker->index->Open(*walker->record, false) != zerr::kSuccess) code = kWalkIndexFailed;
  if (code == 0) {
    walker->index->Rewind();
    EngineError error = zerr::kSuccess;
    walker->entry = walker->index->NextEntry(nullptr, false, &error);
    if (!walker->entry) code = error != zerr::kSuccess ? kWalkEnumFailed : kWalkNoEntry;
  }
  if (code != 0 && code != kWalkNoEntry) NtfsWalkClose(walker);
  return code;
}

int NtfsWalkNext(NtfsWalker* walker) {
  if (!walker || !walker->volume || !walker->volume->volume || !walker->record) return kNtfsBadArgument;
  CNtfsVolume& v = *walker->volume->volume;
  if (walker->mode == 1) {
    if (!walker->index || !walker->entry) return kWalkNoEntry;
    EngineError error = zerr::kSuccess;
    walker->entry = walker->index->NextEntry(walker->entry, false, &error);
    if (!walker->entry) return error != zerr::kSuccess ? kWalkEnumFailed : kWalkNoEntry;
    return 0;
  }
  if (walker->mode != 0) return kNtfsBadArgument;
  for (;;) {
    ++walker->recordNumber;
    if (walker->recordNumber >= v.mftRecordCount) return kWalkEnd;
    if (v.IsRecordFree(walker->recordNumber, 0, true)) continue;
    if (v.ReadRecord(walker->recordNumber, ntfs::kRead, 0, nullptr) != zerr::kSuccess) return kWalkNoMemory;
    // Records marked used but not in use (reserved ones) and extension
    // records are passed over.
    const std::uint8_t* raw = v.currentRecord;
    if (ntfs::U32(raw, 0) != ntfs::kSignatureFile || !(ntfs::U16(raw, 22) & ntfs::kRecordInUse) ||
        !NtfsFileRef::Load(raw + 32).IsNull())
      continue;
    return walker->record->Read(walker->recordNumber) == zerr::kSuccess ? 0 : kWalkLoadFailed;
  }
}

void NtfsWalkClose(NtfsWalker* walker) {
  if (!walker) return;
  delete walker->index;
  walker->index = nullptr;
  delete walker->record;
  walker->record = nullptr;
  walker->entry = nullptr;
}
