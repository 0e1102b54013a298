#include "gui/PartitionActions.h"

#include <cstdio>
#include <cstring>

#include "bio/Mounts.h"
#include "engine/core/Dispatch.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/VObject.h"
#include "gui/EngineClient.h"
#include "gui/MainScreen.h"
#include "gui/PartitionHelpers.h"
#include "gui/ProgressWindow.h"
#include "gui/Questions.h"
#include "vossel/vossel.h"

namespace {
constexpr std::int32_t kActCreatePartition = 80, kActDeletePartition = 81;

bool OneBased() {
  const EngineSession* s = Session();
  return s && s->settings.oneBasedDiskNumbers;
}
}  // namespace

int GetPartitionNumber(const CGuiPartition* p, bool display) {
  if (!p) return 0;
  int n = p->index;
  const CGuiDisk* d = p->disk;
  if (d && (d->info.flags2 & 0x01)) {
    if (p->level == kLevelLogical && p->extended) {
      n += p->extended->index + 1;
    } else if (p->level != kLevelLogical) {
      // Top-level entries after the extended partition come after its
      // logical partitions; only the first extended partition counts.
      for (const auto& e : d->partitions) {
        if (e.get() == p) break;
        if (e->level == kLevelExtended) {
          n += static_cast<int>(e->children.size());
          break;
        }
      }
    }
  }
  if (display && OneBased()) ++n;
  return n;
}

std::string GetDriveLetterText(const CGuiPartition* p) {
  if (!p || GetFsKind(p) == kGuiExtended) return {};
  char letter = '*';
  if (p->info.mountPath[0] != 0) {
    const int l = GetPartitionDriveLetter(p->info.deviceNumber);
    if (l >= 1 && l <= 26) letter = static_cast<char>('A' + l - 1);
  }
  char buf[4];
  std::snprintf(buf, sizeof buf, "%c:", letter);
  return buf;
}

std::string GetOperationCaption(const char* text, const CGuiPartition* p, const CGuiDisk* d) {
  if (!text) text = "";
  const std::string part = !p ? std::string() : p->level == kLevelExtended ? getMessage(1374) : GetDriveLetterText(p);
  char buf[512];
  const int diskNumber = d ? static_cast<int>(d->info.diskIndex.Get()) + (OneBased() ? 1 : 0) : 0;
  if (d && p)
    std::snprintf(buf, sizeof buf, getMessage(1372), text, GetPartitionNumber(p, true), diskNumber, part.c_str());
  else if (d)
    std::snprintf(buf, sizeof buf, getMessage(1371), text, diskNumber);
  else if (p)
    std::snprintf(buf, sizeof buf, getMessage(1373), text, GetPartitionNumber(p, true), part.c_str());
  else
    std::snprintf(buf, sizeof buf, "%s", text);
  return buf;
}

std::string GetDiskModelText(const CGuiDisk* d) {
  if (!d) return {};
  std::string s(d->info.model, strnlen(d->info.model, sizeof d->info.model));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

EngineError AddOperation(const char* text, const CGuiDisk* disk, const CGuiPartition* partition, std::int32_t action,
                         void* record, std::uint32_t length, bool quiet) {
  CEngineClient* client = EngineClient();
  if (!client) return kNotSupported;
  const std::int32_t diskNumber = disk ? disk->index : -1;
  const EngineError e = client->Execute(action, record, length);
  if (e) {
    if (!quiet) ShowErrorBox(e, 0);
    return e;
  }
  OperationComment comment{};
  const std::string caption = GetOperationCaption(text, partition, disk);
  std::snprintf(comment.caption, sizeof comment.caption, "%s", caption.c_str());
  comment.disk = static_cast<std::uint32_t>(diskNumber);
  comment.partition = static_cast<std::uint32_t>(partition ? GetPartitionNumber(partition, false) : -1);
  // The engine copies the comment; the buffer is the caller's only for the call.
  ZRecordBuffer buffer{&comment, sizeof comment};
  const ZHandle h = RegisterBuffer(&buffer);
  PropertyRequest ref{};
  ref.object = client->currentStep;
  ref.data = h;
  ref.size = sizeof comment;
  // The comment only labels the operation: a step that cannot keep it still
  // holds the operation.
  (void)CEngineClient::SetComment(client->currentStep, reinterpret_cast<std::uint8_t*>(&ref));
  UnregisterBuffer(h);
  if (CMainScreen* screen = MainScreen()) screen->NoteOperation(caption, diskNumber, action);
  return 0;
}

EngineError CreatePartitionIn(const CGuiPartition* freeSpace, std::uint8_t typeId) {
  // The engine decides what a partition can be created in, and says why not.
  if (!freeSpace) return ShowErrorBox(zerr::kBadParameter, 0), zerr::kBadParameter;
  PartitionRecord r{};
  r.sectorCount = freeSpace->info.sectorCount;
  r.fsKind = typeId;
  r.newStart = freeSpace->info.firstSector;
  r.handle = static_cast<std::uint32_t>(freeSpace->handle);
  return AddOperation(getActCodeComment(kActCreatePartition), freeSpace->disk, freeSpace, kActCreatePartition, &r,
                      sizeof r, false);
}

EngineError DeletePartition(const CGuiPartition* p) {
  if (!p) return ShowErrorBox(zerr::kBadParameter, 0), zerr::kBadParameter;
  PartitionRecord r{};
  r.handle = static_cast<std::uint32_t>(p->handle);
  return AddOperation(getActCodeComment(kActDeletePartition), p->disk, p, kActDeletePartition, &r, sizeof r, false);
}

namespace {
EngineError g_firstApplyError = 0;
}  // namespace

EngineError FirstApplyError() { return g_firstApplyError; }

bool ApplyOperations(bool showCheckBox, bool checked, EngineError* result) {
  CEngineClient* client = EngineClient();
  CMainScreen* screen = MainScreen();
  if (screen) screen->EnableOperations(false);
  SetMainStatus(3);
  OpenProgressWindow(showCheckBox, checked);
  const EngineError e = client ? client->ApplyStep() : kNotSupported;
  if (e != 0 && g_firstApplyError == 0) g_firstApplyError = e;
  SetMainStatus(6);
  ShowErrorBox(e, 0);
  // Question 0 shows the notes the operations left (a boot loader to renew).
  if (LiloNotePending && !NoteInSummary) SetUiState("note", "log");
  CritAnsHandler(0, 0);
  const bool answer = CloseProgressWindow(SettingsCloseProgress(), e != 0);
  SetMainStatus(0);
  // The main screen's map and list follow the model of the step now current.
  if (screen) {
    screen->OperationsDone();
    screen->EnableOperations(true);
  } else if (client) {
    client->ReadCurrentModel();
  }
  if (result) *result = e;
  return answer;
}
