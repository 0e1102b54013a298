/*
 * Receives the engine's numbered actions through stubAct and sends each to the function that
 * answers it. Act clears the last refusal's reason, runs the first-call setup, turns some resize
 * and copy requests into a move, and then either calls an entry function from the action table or
 * resolves the step and dispatches to it. Text and buffers that do not fit a 32-bit field travel
 * as handles. The reason and error number of a refusal outlive the call, so that a following
 * request for the error's text can include them.
 */
#include "engine/core/StubAct.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/Packed.h"
#include "engine/core/ActionHandlers.h"
#include "engine/core/ActionTable.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineRecords.h"
#include "engine/core/EngineStart.h"
#include "engine/core/EntryGuard.h"
#include "engine/core/ScriptWriter.h"
#include "bio/BadBlockMaps.h"
#include "engine/core/StepServices.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "bio/Mounts.h"
#include "engine/model/BootConfig.h"
#include "engine/model/ModelEnv.h"
#include "vossel/vossel.h"

namespace {

// Set before the settings are loaded, so a nested or later FirstCallInit returns the stored result
// without loading again.
bool g_firstCallDone = false;
EngineError g_firstCallResult = 0;
EngineWideSettings g_wide{};

void FillVersionInfo(std::uint8_t* rec) {
  EngineVersionInfo info{};
  std::memset(&info, 0, sizeof info);
  info.recordVersion = 8;
  info.engineVersion = kEngineVersionWord;
  info.flags14 = 0x20;
  info.flags17 = 0x30;
  info.componentVersions[4] = kEngineVersionWord;
  std::memcpy(rec, &info, sizeof info);
}

// Resize and copy-with-move requests become a move of the partition.
EngineError RewriteToMove(std::int32_t* action, void** record, std::uint32_t* length, MovePartitionParams* move) {
  // The length is tested before any field is read; action 121 has the longer record.
  const std::uint32_t need = *action == 121 ? kPartitionRecordLongSize : kPartitionRecordSize;
  if (!*record || *length < need) return zerr::kBadParameter;
  const std::uint8_t* rec = RecordBytes(*record);
  if (*action != 87 && !(rec[3] & 0x80)) return zerr::kSuccess;
  const ZHandle h = zbits::GetLE32(rec + 453);
  CVObject* partition = ResolveVObject(h);
  if (!IsPartitionObject(partition)) return zerr::kBadParameter;
  move->partition = h;
  move->newLength = zbits::GetLE32(rec + 20);
  std::uint64_t first = zbits::GetLE32(rec + 116);
  // For action 87 a zero first sector means that the partition stays where it starts, so its
  // present first sector is filled in. For the other actions zero is passed on.
  if (*action == 87 && first == 0) first = PartitionFirstSector(partition);
  move->newFirst = first;
  move->surfaceTest = (rec[2] >> 5) & 1;
  move->options = (rec[2] >> 6) & 1;
  *action = 513;
  *record = move;
  *length = sizeof *move;
  return zerr::kSuccess;
}

EngineError MountableFilesystems(std::uint8_t* rec) {
  // Writes 24 bytes, one per file system kind, without checking the room; MountableEntry does that
  // before the call.
  for (std::uint8_t kind = 0; kind < 24; ++kind) rec[kind] = IsFSMountable(kind) ? 1 : 0;
  return zerr::kSuccess;
}

EngineError LogFolderText(void* record, std::uint32_t length) {
  LayoutSettings s{};
  LoadLayout(&s);
  const std::size_t n = strnlen(s.logsDirectory, sizeof s.logsDirectory);
  // A text exactly as long as the record is accepted and then has no closing zero: 20 characters
  // fit a length of 20. A null record only asks whether the length is enough.
  if (n > length) return zerr::kParamMemoryTooSmall;
  if (!record) return zerr::kSuccess;
  std::memset(record, 0, length);
  std::memcpy(record, s.logsDirectory, n);
  return zerr::kSuccess;
}

EngineError BusyLetters(ZHandle step, std::uint8_t* rec, std::uint32_t length) {
  if (!rec) return zerr::kBadParameter;
  // 26 bytes are written: a shorter record would be overrun.
  if (length < 26) return zerr::kParamMemoryTooSmall;
  CStep* s = ResolveStep(step);
  if (!s) return zerr::kNotInitialized;
  // Without a computer the record is left as the caller passed it, and the call still succeeds.
  if (!s->GetPc()) return zerr::kSuccess;
  std::uint8_t letters[26] = {};
  CollectBusyLetters(s->GetPc(), letters);
  std::memcpy(rec, letters, sizeof letters);
  return zerr::kSuccess;
}

}  // namespace

EngineError FirstCallInit() {
  if (g_firstCallDone) return g_firstCallResult;
  g_firstCallDone = true;
  LayoutSettings s{};
  LoadLayout(&s);
  // The value 0x10 in hotBackup gives 1 here, which turns linkToNextLogical off below; with the
  // bit clear the link is on.
  g_wide.hotBackupBit4 = (s.hotBackup >> 4) & 1;
  g_wide.cylinderAlignment = (s.hddRawProcess >> 4) & 1;
  g_wide.rawBit5 = (s.hddRawProcess >> 5) & 1;
  g_wide.alignment = s.eprOffset;
  // New disk and extended-partition objects take these over when they are made.
  CModelSettings& m = ModelSettings();
  m.cylinderAlignment = g_wide.cylinderAlignment != 0;
  m.alignmentGap = g_wide.alignment;
  m.linkToNextLogical = g_wide.hotBackupBit4 == 0;
  m.allowLinkOnlyFirstEbr = g_wide.rawBit5 != 0;
  g_firstCallResult = zerr::kSuccess;
  return g_firstCallResult;
}

const EngineWideSettings& EngineWide() { return g_wide; }

// ---- the actions the entry answers before any step ----------------------------------

namespace entryact {

// A length bounds the text; without one the caller hands a C string.
EngineError ModuleNameEntry(ZHandle, void* record, std::uint32_t length) {
  const char* path = static_cast<const char*>(record);
  // Text with no closing zero inside its length is ignored, yet the call succeeds, so the name set
  // before stays. With length 0 the search is skipped.
  if (path && length && !std::memchr(path, 0, length)) return zerr::kSuccess;
  SetModuleName(path);
  return zerr::kSuccess;
}

EngineError LoadLayoutEntry(ZHandle, void* record, std::uint32_t length) {
  if (length < kLayoutSettingsSize || !record) return zerr::kInvalidOpcode;
  return LoadLayout(static_cast<LayoutSettings*>(record));
}

EngineError SaveLayoutEntry(ZHandle, void* record, std::uint32_t length) {
  if (length < kLayoutSettingsSize || !record) return zerr::kInvalidOpcode;
  return SaveLayout(static_cast<const LayoutSettings*>(record));
}

// The record is the handler itself.
EngineError CritAnsEntry(ZHandle, void* record, std::uint32_t) {
  SetCritAnsHandler(reinterpret_cast<CritAnsFunc>(record));
  return zerr::kSuccess;
}

// The handler travels as a handle: the record holds 32 bits.
EngineError CritAnsHandleEntry(ZHandle, void* record, std::uint32_t) {
  if (record) zbits::PutLE32(RecordBytes(record), CritAnsHandlerHandle());
  return zerr::kSuccess;
}

EngineError VersionInfoEntry(ZHandle, void* record, std::uint32_t length) {
  // At least 923 bytes are required, and this is tested before the pointer, so a short length with
  // a null record reports kNoMemory.
  if (length <= 922) return zerr::kNoMemory;
  if (!record) return zerr::kBadParameter;
  FillVersionInfo(RecordBytes(record));
  return zerr::kSuccess;
}

// The error number of the last request, when it was refused with a reason.
static EngineError g_reasonedRefusal = 0;

// The reason's text with its detail in place of the text's %s.
static const char* ReasonText() {
  const std::uint32_t reason = RefusalReason();
  const char* text = reason ? getMessage(reason) : nullptr;
  if (!text || !*text) return nullptr;
  static char composed[2048];
  const char* at = std::strstr(text, "%s");
  if (!at) return text;
  // The message is passed as data and not as the format, so other percent signs in it do no harm.
  // For "Disk %s is busy" and the detail sda, the first 5 characters, sda and the text after %s
  // are joined. Only the first %s is replaced.
  std::snprintf(composed, sizeof composed, "%.*s%s%s", static_cast<int>(at - text), text, RefusalDetail().c_str(),
                at + 2);
  return composed;
}

EngineError ErrorDescriptionEntry(ZHandle, void* record, std::uint32_t length) {
  if (!record) return zerr::kInvalidOpcode;
  // For this action the length argument carries the error number, not the size of the record.
  const std::uint32_t number = DescriptionNumber(length);
  const char* text = getErrorDescription(number);
  // The text of the refusal just made names its reason too, for a caller
  // that shows only this text (the desktop programs' error box).
  const char* reason = g_reasonedRefusal && number == DescriptionNumber(g_reasonedRefusal) ? ReasonText() : nullptr;
  if (text && reason) {
    static char described[4096];
    std::snprintf(described, sizeof described, "%s - %s", text, reason);
    text = described;
  }
  // A number without a text gives handle 0, and the call still succeeds.
  zbits::PutLE32(RecordBytes(record), text ? EngineTextHandle(text) : 0);
  return zerr::kSuccess;
}

EngineError SetProgressEntry(ZHandle, void* record, std::uint32_t length) {
  if (!record || length < kProgressRecordSize) return zerr::kBadParameter;
  return SetProgressFuncsRecord(RecordBytes(record));
}

EngineError GetProgressEntry(ZHandle, void* record, std::uint32_t length) {
  if (!record || length < kProgressRecordSize) return zerr::kBadParameter;
  GetProgressFuncsRecord(RecordBytes(record));
  return zerr::kSuccess;
}

EngineError MountableEntry(ZHandle, void* record, std::uint32_t length) {
  // Length 24 is refused although 24 bytes are written; the smallest accepted length is 25.
  if (!record || length <= 24) return zerr::kBadParameter;
  return MountableFilesystems(RecordBytes(record));
}

EngineError ScriptEntry(ZHandle step, void* record, std::uint32_t length) {
  std::uint8_t* rec = RecordBytes(record);
  // The record's first 32 bits must repeat its length.
  if (!rec || zbits::GetLE32(rec) != length) return zerr::kBadParameter;
  CStep* s = ResolveStep(step);
  // A non-zero handle that does not resolve is a wrong object, while zero means that no step was
  // given.
  if (!s) return step ? zerr::kBadObjectType : zerr::kNotInitialized;
  return GenerateScript(s, rec, length);
}

EngineError BusyLettersEntry(ZHandle step, void* record, std::uint32_t length) {
  return BusyLetters(step, RecordBytes(record), length);
}

EngineError LogFolderEntry(ZHandle, void* record, std::uint32_t length) { return LogFolderText(record, length); }

// The Windows installations of the step's computer: their number (a
// 4-byte record), or their records appended to the caller's buffer.
EngineError WindowsSearchEntry(ZHandle step, void* record, std::uint32_t length) {
  constexpr std::size_t kInfoBytes = 452;
  if (!record) return zerr::kBadParameter;
  CStep* s = ResolveStep(step);
  if (!s || !s->GetPc()) return zerr::kNotInitialized;
  const auto scan = BootConfig().scanInstallations;
  if (!scan) return kNotSupported;
  auto* rec = static_cast<std::uint8_t*>(record);
  std::vector<std::uint8_t> found;
  if (length != 0) {
    scan(s->GetPc(), false, false, &found);
    zbits::PutLE32(rec, static_cast<std::uint32_t>(found.size() / kInfoBytes));
    return zerr::kSuccess;
  }
  const bool server = zbits::GetLE32(rec + 8) != 0, version = zbits::GetLE32(rec + 16) != 0;
  ZRecordBuffer* array = ResolveBuffer(zbits::GetLE32(rec));
  if (!array || !array->data) return zerr::kBadParameter;
  // Kept in 64 bits so that multiplying a large 32-bit number by 452 cannot wrap and slip past the
  // capacity test.
  const std::uint64_t filled = zbits::GetLE32(rec + 4);
  scan(s->GetPc(), server, version, &found);
  // The records go after those already there, and only when all fit.
  if ((filled * kInfoBytes) + found.size() > array->capacity) return zerr::kParamMemoryTooSmall;
  std::memcpy(static_cast<std::uint8_t*>(array->data) + filled * kInfoBytes, found.data(), found.size());
  const std::uint32_t n = static_cast<std::uint32_t>(found.size() / kInfoBytes);
  zbits::PutLE32(rec + 4, static_cast<std::uint32_t>(filled) + n);
  if (server) {
    std::uint32_t servers = 0;
    // Counts the new records whose 32-bit field at 292 is not zero. The sum is added to the
    // caller's count, so repeated calls accumulate.
    for (std::uint32_t i = 0; i < n; ++i) servers += zbits::GetLE32(found.data() + i * kInfoBytes + 292) != 0;
    zbits::PutLE32(rec + 12, zbits::GetLE32(rec + 12) + servers);
  }
  return zerr::kSuccess;
}

}  // namespace entryact

namespace {

constexpr std::int32_t kActErrorDescription = 286;

EngineError Act(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length) {
  // A refusal's reason stands until the next request; asking for the error's
  // text is part of reading the refusal, not a new request.
  if (action != kActErrorDescription) {
    ClearRefusalReason();
    entryact::g_reasonedRefusal = 0;
  }
  // Lives in this frame because a rewritten request points to it until DispatchStep returns.
  MovePartitionParams move{};
  std::memset(&move, 0, sizeof move);
  const ActionRow* row = FindActionRow(action);
  // The module name comes before the first-call work, which reads the
  // settings from the folder it names.
  if (action == 528) return row->entry(step, record, length);
  FirstCallInit();
  if (action == 87 || action == 88 || action == 121) {
    const EngineError e = RewriteToMove(&action, &record, &length, &move);
    if (e != zerr::kSuccess) return e;
    // The action may now be 513, so its row must be looked up again; the old row belongs to the
    // number that came in.
    row = FindActionRow(action);
  }
  // An entry row without a function answers with its fixed value. Entry rows are handled before
  // the step is resolved, so they also work with no step; an action without a row goes on to the
  // step.
  if (row && row->route == ActionRoute::kEntry) return row->entry ? row->entry(step, record, length) : row->answer;
  CStep* s = ResolveStep(step);
  if (!s) return step ? zerr::kBadObjectType : zerr::kNotInitialized;
  return DispatchStep(s, action, record, length);
}

}  // namespace

extern "C" uint32_t stubAct(uint32_t step, int32_t action, void* record, uint32_t length) {
  const EngineError e = GuardEntry([&] { return Act(step, action, record, length); }, [](EngineError e) { return e; });
  // The number is kept only for a refusal that left a reason. Reading a description does not
  // replace it, so the same text can be asked for again.
  if (e != zerr::kSuccess && action != kActErrorDescription && RefusalReason() != 0) entryact::g_reasonedRefusal = e;
  return e;
}

extern "C" const char* GetRefusalReasonText() { return entryact::ReasonText(); }

// The handle stands for a small object that holds the caller's pointer and size.
// WindowsSearchEntry writes through that pointer, so the memory must stay valid until the handle
// is unregistered.
extern "C" uint32_t RegisterEngineBuffer(void* data, uint32_t capacity) {
  if (!data) return kNullHandle;
  return GuardEntry(
      [&]() -> std::uint32_t {
        auto* buffer = new (std::nothrow) ZRecordBuffer{data, capacity};
        if (!buffer) return kNullHandle;
        const ZHandle h = RegisterBuffer(buffer);
        // Without a handle nobody could release the object later, so it is deleted here.
        if (h == kNullHandle) delete buffer;
        return h;
      },
      [](EngineError) { return std::uint32_t{kNullHandle}; });
}

extern "C" void UnregisterEngineBuffer(uint32_t handle) {
  (void)GuardEntry(
      [&]() -> std::uint32_t {
        ZRecordBuffer* buffer = ResolveBuffer(handle);
        if (!buffer) return 0;
        // The handle is withdrawn before the object is deleted, so it cannot resolve to freed
        // memory. An unknown handle is ignored.
        UnregisterBuffer(handle);
        delete buffer;
        return 0;
      },
      [](EngineError e) { return e; });
}

// Lists single bad sectors. The count is the full number even when room is smaller, so a call with
// null sectors tells how much room is needed. Runs of 10 to 12 and 20 with room for 2 store 10 and
// 11 and give a count of 4.
extern "C" uint32_t GetEngineBadSectors(int32_t disk, uint64_t first, uint64_t last, uint64_t* sectors,
                                        uint32_t room, uint32_t* count) {
  return GuardEntry(
      [&]() -> std::uint32_t {
        if (!count || last < first) return zerr::kBadParameter;
        *count = 0;
        CBadBlockMaps* maps = GetBadBlockMaps();
        if (!maps) return kNotSupported;
        const CBadBlockMap* map = maps->Find(disk);
        // A disk without a map succeeds with a count of 0, whereas missing maps as a whole give
        // kNotSupported. The test for zero capacity also keeps the subtraction below from
        // wrapping.
        if (!map || map->GetCapacity() == 0) return zerr::kSuccess;
        const std::uint64_t end = std::min<std::uint64_t>(last, map->GetCapacity() - 1);
        if (first > end || map->CountSet(first, end) == 0) return zerr::kSuccess;
        std::uint32_t n = 0;
        for (std::uint64_t at = first; at <= end;) {
          std::uint64_t runFirst = 0, runLast = 0;
          if (map->FindRun(at, end, &runFirst, &runLast) == 0 || runFirst > end) break;
          for (std::uint64_t s = runFirst; s <= runLast; ++s, ++n)
            if (sectors && n < room) sectors[n] = s;
          // The search resumes right after the run just listed, so sectors are neither listed
          // twice nor skipped.
          at = runLast + 1;
        }
        *count = n;
        return zerr::kSuccess;
      },
      [](EngineError e) { return e; });
}
