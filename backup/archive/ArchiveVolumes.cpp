// The engine side of the volume chain: the library's callback, the volume
// request asked of the user, volume file objects and the map files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backup/archive/Archive.h"
#include "common/Packed.h"
#include "engine/core/BurnServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/PlatformStubs.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "vossel/vossel.h"

namespace backup {

namespace {

constexpr EngineError kRefusedByUser = zerr::kAborted;
constexpr std::uint32_t kMessageProcessingFile = 617;
int g_absoluteReads = 0;
constexpr std::uint32_t kMaxStoredName = 4096;
constexpr int kMaxMapAnswers = 16;

// Asks a question whose record travels as a registered buffer.
int AskWithRecord(int question, void* record, std::size_t size) {
  ZRecordBuffer buffer{record, static_cast<std::uint32_t>(size)};
  const ZHandle h = RegisterBuffer(&buffer);
  const int answer = CallCritAns(question, static_cast<int>(h));
  UnregisterBuffer(h);
  return answer;
}

EngineError AskForVolume(int question, std::uint8_t* reference) {
  std::uint8_t record[kVolumeRequestSize];
  MakeVolumeRequest(reference, record);
  if (AskWithRecord(question, record, sizeof record) == 0) return kRefusedByUser;
  return ApplyVolumeAnswer(reference, record);
}

// The next volume of an archive on discs: the disc writer names it and
// says on which disc it will be; the label names the set and that disc.
EngineError NextDiscVolume(std::uint8_t* reference, CArchive* archive) {
  const BurnServices* burn = GetBurnServices();
  if (!burn || !burn->nextPartName) return zerr::kInvalidOpcode;
  const char* current = imgRef_GetFileName(reference);
  if (!current) return zerr::kBadParameter;
  std::string name(current);
  name.resize(name.size() + 16, '\0');
  std::uint32_t disc = 0;
  ZRETURN_IF_ERROR(burn->nextPartName(name.data(), name.size(), &disc));
  name.resize(std::strlen(name.c_str()));
  const std::uint8_t* raw = archive && archive->GetLibraryArchive() ? archive->GetLibraryArchive()->GetRawHeader() : nullptr;
  const std::uint32_t* guid = naGetSessionGuid();
  const std::uint32_t low = raw ? zbits::GetLE32(raw + trannic::kHdrSessionLow) : (guid ? guid[0] : 0);
  const std::uint32_t high = raw ? zbits::GetLE32(raw + trannic::kHdrSessionHigh) : (guid ? guid[1] : 0);
  char label[40];
  std::snprintf(label, sizeof label, "%08x:%08x:%u", high, low, unsigned(disc + 1));
  const std::size_t length = trannic::kRefLabel + std::strlen(label) + 1 + name.size() + 1;
  if (length > trannic::kReferenceRoom) return zerr::kNoMemory;
  std::memset(reference + trannic::kRefLabel, 0, trannic::kReferenceRoom - trannic::kRefLabel);
  std::memcpy(reference + trannic::kRefLabel, label, std::strlen(label));
  std::memcpy(reference + trannic::kRefLabel + std::strlen(label) + 1, name.c_str(), name.size());
  reference[0] = std::uint8_t(length);
  reference[1] = std::uint8_t(length >> 8);
  return 0;
}

// Read back, the parts of a set of discs follow each other: "ZQA", then
// the part counter in three hexadecimal digits, whichever archive wrote them.
EngineError NextPartForReading(std::uint8_t* reference) {
  char* name = imgRef_GetFileName(reference);
  if (!name) return zerr::kBadParameter;
  const std::size_t n = std::strlen(name);
  if (n < 4 || name[n - 4] != '.') return zerr::kBadParameter;
  char* ext = name + n - 3;
  unsigned value = 0;
  if (std::strcmp(ext, "ZQA") != 0) {
    char* end = nullptr;
    value = unsigned(std::strtoul(ext, &end, 16));
    if (!end || *end || value >= 0xFFF) return zerr::kBadParameter;
  }
  char next[8];
  std::snprintf(next, sizeof next, "%03X", value + 1);
  std::memcpy(ext, next, 3);
  return 0;
}

}  // namespace

CAbsoluteReadScope::CAbsoluteReadScope() { ++g_absoluteReads; }
CAbsoluteReadScope::~CAbsoluteReadScope() { --g_absoluteReads; }
bool CAbsoluteReadScope::Running() { return g_absoluteReads > 0; }

void MakeVolumeRequest(const std::uint8_t* reference, std::uint8_t record[kVolumeRequestSize]) {
  std::memset(record, 0, kVolumeRequestSize);
  zbits::PutLE32(record, kVolumeRequestSize);
  if (!reference) return;
  const std::uint8_t location = reference[trannic::kRefLocation];
  if (location <= kLocationObject) zbits::PutLE32(record + kVrLocation, location);
  if (location == kLocationObject) {
    zbits::PutLE32(record + kVrDisk, zbits::GetLE32(reference + 8));
    zbits::PutLE32(record + kVrPartition, zbits::GetLE32(reference + 12));
    record[kVrFlag] = reference[28] & 1;
  }
  // No allocator crosses the record: the answer is written into it.
  zbits::PutLE32(record + kVrAllocator, 0);
  const char* name = imgRef_GetFileName(const_cast<std::uint8_t*>(reference));
  if (name) std::strncpy(reinterpret_cast<char*>(record + kVrPath), name, kVolumeRequestSize - kVrPath - 1);
  std::strncpy(reinterpret_cast<char*>(record + kVrLabel), reinterpret_cast<const char*>(reference + trannic::kRefLabel), 31);
}

EngineError ApplyVolumeAnswer(std::uint8_t* reference, const std::uint8_t* record) {
  if (!reference) return zerr::kBadParameter;
  if (!record) return 0;
  const char* path = reinterpret_cast<const char*>(record + kVrPath);
  const std::size_t pathLength = strnlen(path, kVolumeRequestSize - kVrPath);
  if (pathLength == kVolumeRequestSize - kVrPath) return zerr::kBadParameter;
  const char* label = reinterpret_cast<const char*>(reference + trannic::kRefLabel);
  const std::size_t labelLength = strnlen(label, trannic::kReferenceRoom - trannic::kRefLabel);
  const std::size_t length = trannic::kRefLabel + labelLength + 1 + pathLength + 1;
  if (length > trannic::kReferenceRoom) return zerr::kNoMemory;  // the reference is left as it was
  const std::uint32_t location = zbits::GetLE32(record + kVrLocation);
  if (location <= kLocationObject) reference[trannic::kRefLocation] = std::uint8_t(location);
  if (location == kLocationObject) {
    // The object is named by its place; the step resolves it when it opens it.
    std::memset(reference + 4, 0, 156);
    zbits::PutLE32(reference + 4, kKindPartition);
    zbits::PutLE32(reference + 8, zbits::GetLE32(record + kVrDisk));
    zbits::PutLE32(reference + 12, zbits::GetLE32(record + kVrPartition));
    reference[28] = record[kVrFlag] & 1;
  }
  char* name = reinterpret_cast<char*>(reference + trannic::kRefLabel + labelLength + 1);
  std::memset(name, 0, trannic::kReferenceRoom - std::size_t(name - reinterpret_cast<char*>(reference)));
  std::memcpy(name, path, pathLength);
  reference[0] = std::uint8_t(length);
  reference[1] = std::uint8_t(length >> 8);
  return 0;
}

namespace {
ObjectFileFactory g_objectFiles = nullptr;
}  // namespace

void SetObjectFileFactory(ObjectFileFactory factory) { g_objectFiles = factory; }
ObjectFileFactory GetObjectFileFactory() { return g_objectFiles; }

CNAFile* CreateVolumeFile(const std::uint8_t* reference, CArchive* archive) {
  if (!reference) return nullptr;
  switch (reference[trannic::kRefLocation]) {
    case kLocationCounting: return CreateCountFile();
    // A file of a partition's volume, through the driver; never a host
    // file of the same name.
    case kLocationObject: {
      CVObject* where = archive ? archive->ResolveLocation(reference) : nullptr;
      return where && g_objectFiles ? g_objectFiles(where) : nullptr;
    }
    case kLocationDisc: {
      // Read back, a disc's files are files of the host (a mounted disc or its copy).
      if (!archive || !archive->IsMultiDisc()) return CreateArcFile();
      // The next part of the discs, on the burner and at the speed the backup names.
      const BurnServices* burn = GetBurnServices();
      if (!burn || !burn->createPartFile) return nullptr;
      const std::uint32_t burner = archive ? archive->BackupWord(kBackupBurnerOffset) : 0;
      const std::uint32_t speed = archive ? archive->BackupWord(kBackupBurnSpeedOffset) : 0;
      return burn->createPartFile(std::uint8_t(burner), speed);
    }
    default: break;
  }
  if (imgRef_IsFileNamePipe(reference)) return nullptr;  // no pipes on this platform
  return CreateArcFile();
}

EngineError ArchiveVolumeCallback(std::uint8_t event, void* data, std::uint64_t context) {
  CArchive* archive = context ? ResolveArchive(ZHandle(context)) : nullptr;
  auto* reference = static_cast<std::uint8_t*>(data);
  switch (event) {
    case 0:
    case 12: {
      if (!reference) return zerr::kBadParameter;
      if (reference[trannic::kRefLocation] == kLocationDisc && archive && archive->IsMultiDisc())
        return NextDiscVolume(reference, archive);
      // A volume of a set of discs is followed by the next part.
      if (reference[trannic::kRefLabel] != 0) return NextPartForReading(reference);
      if (!archive) {
        char* name = imgRef_GetFileName(reference);
        if (!name || !*name) return zerr::kBadParameter;
        ++name[std::strlen(name) - 1];
        return 0;
      }
      int ask = 0;
      ZRETURN_IF_ERROR(archive->MakeNextVolumeName(reference, &ask, event != 12));
      if (event == 12) ask = 1;
      // A refused volume is the user's refusal, not a lack of space.
      return ask ? AskForVolume(kQuestionNextVolume, reference) : 0;
    }
    case 1: return EngineError(CallCritAns(8, 0));
    case 2:
    case 13:
      if (!reference) return zerr::kBadParameter;
      return AskForVolume(kQuestionOpenVolume, reference);
    case 4: {
      if (!reference) return zerr::kBadParameter;
      CNAFile* file = CreateVolumeFile(reference, archive);
      if (!file) return zerr::kNoMemory;
      zbits::PutLE32(reference + trannic::kRefFileSlot, CHandleTable::Instance().Add(file, trannic::kFileKind));
      return 0;
    }
    case 5: return zerr::kInvalidOpcode;   // disc output files: not built
    case 6: {
      // A damaged stretch: the user decides whether to go on past it.
      if (!reference) return zerr::kBadParameter;
      const std::uint32_t first = zbits::GetLE32(reference + trannic::kBlockFirst);
      return EngineError(AskDamagedRange(first, first + zbits::GetLE32(reference + trannic::kBlockCount)));
    }
    case 7:
      if (CProgressSink* sink = CurrentProgressSink()) sink->BeginSubStep();
      return 0;
    case 8: {
      // Each volume is a sub-step of its own, and the log names it.
      if (CAbsoluteReadScope::Running()) return 0;
      CProgressSink* sink = CurrentProgressSink();
      if (!sink) return 0;
      sink->BeginSubStep();
      const char* name = reference ? imgRef_GetFileName(reference) : nullptr;
      LogMessage(0, kMessageProcessingFile, name ? name : "");
      return 0;
    }
    case 9:
    case 10:
      // The percentage travels as the data word itself.
      if (CProgressSink* sink = CurrentProgressSink())
        sink->SetSubPercent(float(std::min<std::uintptr_t>(reinterpret_cast<std::uintptr_t>(data), 100)));
      return 0;
    case 11: return zerr::kInvalidOpcode;  // free space of a partition object: not built
    default: return 0;
  }
}

namespace {

// The text of a registered buffer, or "" (also for one without its NUL).
std::string BufferText(std::uint32_t handle) {
  ZRecordBuffer* b = ResolveBuffer(ZHandle(handle));
  if (!b || !b->data) return std::string();
  const char* text = static_cast<const char*>(b->data);
  return std::string(text, strnlen(text, b->capacity));
}

std::string WordText(const void* record, std::size_t at) {
  return record ? BufferText(zbits::GetLE32(static_cast<const std::uint8_t*>(record) + at)) : std::string();
}

}  // namespace

int AskDamagedRange(std::uint32_t first, std::uint32_t end) {
  std::uint32_t range[2] = {first, end};
  return AskWithRecord(259, range, sizeof range);
}

bool ConfirmCancelRequest(int context) {
  if (!engine::IsSoftBreak()) return false;
  engine::SetSoftBreak(0);
  if (CallCritAns(kQuestionConfirmCancel, context) == 0) return false;
  engine::SetBreak(1);
  return true;
}

EngineError DiscSessionCallback(std::uint8_t event, CArchive*, void* data, std::uint32_t extra) {
  const auto word = std::uint32_t(reinterpret_cast<std::uintptr_t>(data));
  const char* text = data ? static_cast<const char*>(data) : "";
  switch (event) {
    case 0: LogMessage(0, 609); return 0;
    case 1: LogMessage(0, 641, WordText(data, 0).c_str(), WordText(data, 4).c_str()); return 0;
    case 2: {
      if (!data) return zerr::kBadParameter;
      const auto* r = static_cast<const std::uint8_t*>(data);
      LogMessage(0, 640, WordText(data, 8).c_str(), zbits::GetLE32(r), zbits::GetLE32(r + 4) >> 9);
      return 0;
    }
    case 6: LogMessage(0, 615, text); return 0;
    case 7: LogMessage(0, 611); return 0;
    case 9: LogMessage(0, 610); return 0;
    case 10: return EngineError(data ? CallCritAns(258, int(word)) : CallCritAns(270, int(extra)));
    case 11: LogMessage(0, word ? 634 : 635); return 0;
    case 12: LogMessage(0, 616, text); return 0;
    case 13:
      if (CProgressSink* sink = CurrentProgressSink()) {
        const char* format = getMessage(154);
        char line[256];
        std::snprintf(line, sizeof line, format ? format : "%s", text);
        sink->LogText(line);
      }
      return 0;
    case 14:
      if (word) {
        if (CProgressSink* sink = CurrentProgressSink()) sink->BeginSubStep();
        LogMessage(0, 644, word);
      }
      return 0;
    case 15: {
      if (CProgressSink* sink = CurrentProgressSink()) sink->SetSubPercent(float(std::min<std::uint32_t>(word, 100)));
      // The user's cancel request is confirmed first; a break ends the burn.
      ConfirmCancelRequest(4);
      if (engine::IsBreak()) {
        engine::SetBreak(0);
        return 1;
      }
      return 0;
    }
    case 16: LogMessage(0, 636); return 0;
    default: return 0;
  }
}

// ---- map files --------------------------------------------------------------------

EngineError CArchive::WriteMaps(bool toLibrary, bool besideArchive) {
  if (!m_library || !GetFileName()) return zerr::kBadParameter;
  const std::string archiveName = GetFileName();
  auto writeOne = [&](CNAFile* file, const std::string& path) {
    if (!file) return;
    if (file->OpenCreateFile(path.c_str(), CNAFile::kCreate, CNAFile::kAccessRead | CNAFile::kAccessWrite, 0) == 0) {
      const std::uint32_t n = std::uint32_t(archiveName.size() + 1);
      if (file->WriteFile(&n, 4) == 0 && file->WriteFile(archiveName.c_str(), n) == 0) (void)m_library->WriteMap(file);
      file->CloseFile();
    }
    DestroyArcFile(file);
  };
  if (toLibrary) {
    const std::string folder = GetMapLibraryFolder(EngineFolder());
    if (!folder.empty()) {
      // The library folder is the owner's: maps there are trusted only after checks anyway.
      if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        const std::uint8_t* raw = m_library->GetRawHeader();
        const std::uint32_t low = raw ? zbits::GetLE32(raw + trannic::kHdrSessionLow) : 0;
        const std::uint32_t high = raw ? zbits::GetLE32(raw + trannic::kHdrSessionHigh) : 0;
        writeOne(CreateArcFile(), AppendMapLibraryName(folder, low, high));
      }
    }
  }
  if (besideArchive) {
    const std::string beside = MakeMapFileName(archiveName);
    if (!beside.empty()) writeOne(CreateVolumeFile(m_reference.data(), this), beside);
  }
  return 0;
}

void CArchive::DeleteMaps() {
  if (!m_library || !GetFileName()) return;
  const std::string archiveName = GetFileName();
  const std::string beside = MakeMapFileName(archiveName);
  if (!beside.empty())
    if (CNAFile* file = CreateVolumeFile(m_reference.data(), this)) {
      (void)file->DeleteFile(beside.c_str());
      DestroyArcFile(file);
    }
  // The library's map is shared by name with archives of other sessions
  // that collide with this one's, and with every copy of this one: it goes
  // only when it names this very file.
  const std::string folder = GetMapLibraryFolder(EngineFolder());
  const std::uint8_t* raw = m_library->GetRawHeader();
  if (folder.empty() || !raw) return;
  const std::string library =
      AppendMapLibraryName(folder, zbits::GetLE32(raw + trannic::kHdrSessionLow), zbits::GetLE32(raw + trannic::kHdrSessionHigh));
  CNAFile* file = CreateArcFile();
  if (!file) return;
  bool ours = false;
  if (file->OpenCreateFile(library.c_str(), CNAFile::kOpenExisting, CNAFile::kAccessRead, 0) == 0) {
    std::uint32_t n = 0;
    std::string stored;
    if (file->ReadFile(&n, 4) == 4 && n > 1 && n <= kMaxStoredName) {
      stored.resize(n);
      ours = file->ReadFile(stored.data(), n) == int(n) && stored.back() == 0 &&
             std::strcmp(stored.c_str(), archiveName.c_str()) == 0;
    }
    file->CloseFile();
  }
  if (ours) (void)file->DeleteFile(library.c_str());
  DestroyArcFile(file);
}

EngineError CArchive::TryMap(CNAFile* file, const std::string& path) {
  if (!file) return zerr::kNoMemory;
  EngineError e = zerr::kCantOpenFile;
  if (file->OpenCreateFile(path.c_str(), CNAFile::kOpenExisting, CNAFile::kAccessRead, 0) == 0) {
    std::uint32_t n = 0;
    std::string stored;
    if (file->ReadFile(&n, 4) != 4 || n == 0 || n > kMaxStoredName) {
      e = trannic::kDamaged;
    } else {
      stored.resize(n);
      if (file->ReadFile(stored.data(), n) != int(n) || stored.back() != 0) {
        e = trannic::kDamaged;
      } else {
        stored.pop_back();
        // A map names the archive it was written for.
        e = BaseName(stored.c_str()) == BaseName(GetFileName()) ? m_library->ReadMap(file) : trannic::kNotAnArchive;
      }
    }
    file->CloseFile();
  }
  DestroyArcFile(file);
  return e;
}

EngineError CArchive::LoadMap() {
  if (!m_library || !GetFileName()) return zerr::kCantOpenFile;
  const std::string archiveName = GetFileName();
  const std::string beside = MakeMapFileName(archiveName);
  const std::string folder = GetMapLibraryFolder(EngineFolder());
  const std::uint8_t* raw = m_library->GetRawHeader();
  const std::string library = folder.empty() ? std::string("!")
                                             : AppendMapLibraryName(folder, raw ? zbits::GetLE32(raw + trannic::kHdrSessionLow) : 0,
                                                                    raw ? zbits::GetLE32(raw + trannic::kHdrSessionHigh) : 0);
  bool writeLibrary = false, writeBeside = false, found = false;
  for (int candidate = 0; candidate < 2; ++candidate) {
    const std::string& path = candidate == 0 ? beside : library;
    if (path.empty() || path == "!") continue;
    CNAFile* file = candidate == 0 ? CreateVolumeFile(m_reference.data(), this) : CreateArcFile();
    const EngineError e = TryMap(file, path);
    if (e == 0) {
      found = true;
      break;
    }
    // A map that is there but not taken is reported.
    if (e != zerr::kCantOpenFile) {
      std::string text = path;
      text.resize(text.size() + 1);
      (void)AskWithRecord(kQuestionMapRejected, text.data(), text.size());
    }
  }
  if (!found) {
    std::vector<std::uint8_t> record(kMapQuestionSize, 0);
    std::string texts[3] = {library, beside, archiveName};
    ZRecordBuffer buffers[3];
    ZHandle handles[3];
    for (int i = 0; i < 3; ++i) {
      texts[i].push_back('\0');
      buffers[i] = ZRecordBuffer{texts[i].data(), std::uint32_t(texts[i].size())};
      handles[i] = RegisterBuffer(&buffers[i]);
      zbits::PutLE32(record.data() + 4 * i, handles[i]);
    }
    // The user names maps until one is taken, gives up or cancels; an empty
    // answer gives up too, and so does a long run of refused ones.
    for (int asked = 0;; ++asked) {
      if (asked == kMaxMapAnswers) {
        writeLibrary = writeBeside = true;
        break;
      }
      zbits::PutLE32(record.data() + kMqCancel, 0);
      zbits::PutLE32(record.data() + kMqAnswer, 2);
      std::memset(record.data() + kMqPath, 0, kMapQuestionSize - kMqPath);
      (void)AskWithRecord(kQuestionMapNotFound, record.data(), record.size());
      if (zbits::GetLE32(record.data() + kMqCancel)) {
        for (ZHandle h : handles) UnregisterBuffer(h);
        return kMapSearchCancelled;
      }
      const std::uint32_t answer = zbits::GetLE32(record.data() + kMqAnswer);
      record[kMapQuestionSize - 1] = 0;
      if (answer > 1 || record[kMqPath] == 0) {
        writeLibrary = writeBeside = true;
        break;
      }
      const std::string path(reinterpret_cast<const char*>(record.data() + kMqPath));
      writeLibrary = true;
      if (!path.empty() && TryMap(CreateArcFile(), path) == 0) {
        found = true;
        break;
      }
      std::string text = path;
      text.resize(text.size() + 1);
      (void)AskWithRecord(kQuestionMapRejected, text.data(), text.size());
    }
    for (ZHandle h : handles) UnregisterBuffer(h);
  }
  if (!found) ZRETURN_IF_ERROR(m_library->RebuildMap());
  return (writeLibrary || writeBeside) ? WriteMaps(writeLibrary, writeBeside) : 0;
}

}  // namespace backup
