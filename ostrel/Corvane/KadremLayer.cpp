// The console's storage layer and its error texts.
#include "ostrel/Corvane/KadremLayer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QMap>
#include <QUuid>
#include <QtDebug>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>

#include "kadrem/src/Trace.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"

namespace {

// A violated precondition is reported and the call goes on, as the store
// itself then answers with its own code.
#define LAYER_EXPECT(cond) \
  do { \
    if (!(cond)) qWarning("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__); \
  } while (0)

QString TrKadremLayer(const char* text) { return QCoreApplication::translate("CKadremLayer", text); }

QString FromField(const char* field, std::size_t size) {
  return QString::fromUtf8(field, int(strnlen(field, size)));
}
#define FROM_FIELD(f) FromField(f, sizeof(f))

// Texts stay untranslated here and are translated when looked up.
const ErrorTextMap& CodeMap() {
  static const ErrorTextMap map = {
      {0, "Succeeded"},
      {0xE0050601, "The Ostrel Storage is already opened"},
      {0xE0050602, "Cannot write ini file"},
      {0xE0050604, "The item with the same name is already exist"},
      {0xE0050605, "There are no more items"},
      {0xE0050606, "Cannot lock task (probably the client hangs)"},
      {0xE0050607, "Cannot find any task by id"},
      {0xE0050608, "Cannot get relative script file"},
      {0xE0050609, "Cannot modify running task"},
      {0xE005060A, "Client does not match server"},
      {0xE005060B, "Cannot parse .ini file because it was created by newer version of kadrem"},
      {0xE005060C, "Run missed"},
      {0xE005060D, "File is not copied due to error"},
      {87, "Invalid arguments"},
      {8, "Not enough memory"},
      {122, "The output buffer is too small"},
      {234, "More data is available..."},
      {120, "Not implemented yet"},
  };
  return map;
}

const ErrorTextMap& ModuleMap() {
  static const ErrorTextMap map = {
      {0xE004, "<VendorShortName> Ostrel Library"},
      {0xE005, "<VendorShortName> Ostrel Console"},
  };
  return map;
}

void GroupFromStore(const KADREM_GROUP_INFO& g, OSTREL_GROUP_INFO* info) {
  if (!info) return;
  info->name = FROM_FIELD(g.name);
  info->description = FROM_FIELD(g.description);
}

void ClientFromStore(const KADREM_CLIENT_INFO& c, OSTREL_CLIENT_INFO* info) {
  if (!info) return;
  info->state = std::uint32_t(c.state);
  info->folder = FROM_FIELD(c.folder);
  info->displayName = FROM_FIELD(c.displayName);
  info->description = FROM_FIELD(c.description);
  info->value = 0;
  info->flag1 = info->flag2 = 0;
}

// A schedule text into a console schedule; false (and nothing changed)
// when the text does not parse.
bool TextToSchedule(const char* text, std::size_t size, CScheduleTrigger* schedule) {
  char buffer[128] = {};
  std::memcpy(buffer, text, std::min(size, sizeof buffer - 1));
  TASK_TRIGGER trigger{};
  if (!ParseScheduleText(buffer, &trigger)) return false;
  SCHEDULE_TRIGGER_DATA data = schedule->data;
  if (!TaskTriggerToSchedule(trigger, &data)) return false;
  schedule->data = data;
  return true;
}

}  // namespace

QString GuidText(const GUID& guid) {
  QUuid u(guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
          guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return u.toString(QUuid::WithBraces).toLower();
}

bool GuidIsNull(const GUID& guid) {
  static const GUID zero{};
  return std::memcmp(&guid, &zero, sizeof guid) == 0;
}

void CopyField(const QString& text, int maxChars, char* field, std::size_t fieldSize) {
  std::memset(field, 0, fieldSize);
  const QByteArray utf8 = text.left(maxChars).toUtf8();
  std::size_t n = std::min<std::size_t>(utf8.size(), fieldSize - 1);
  // Never leave half a character at the end.
  while (n > 0 && n < std::size_t(utf8.size()) && (std::uint8_t(utf8[int(n)]) & 0xC0) == 0x80) --n;
  std::memcpy(field, utf8.constData(), n);
}

CKadremLayer::~CKadremLayer() = default;

std::uint32_t CKadremLayer::Blocking(const std::function<std::uint32_t()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  // A call made inside another (or off the GUI thread) runs where it is.
  if (!app || m_busy || QThread::currentThread() != app->thread()) return work();
  m_busy = true;
  std::uint32_t result = 0;
  // The store may wait up to seconds on a client's lock: the window keeps
  // painting meanwhile, but takes no input that could reach the store.
  QEventLoop loop;
  std::unique_ptr<QThread> worker(QThread::create([&] { result = work(); }));
  QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  worker->start();
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker->wait();
  m_busy = false;
  if (m_afterBusy) m_afterBusy();
  return result;
}

std::uint32_t CKadremLayer::Translate(std::uint32_t r) {
  return (r & 0xE0040600u) == 0xE0040600u ? ((r & 0xF9FFu) | 0xE0050600u) : r;
}

std::uint32_t CKadremLayer::Open(const QString& path, bool create) {
  if (!m_initialised) {
    // The store's trace is a developer's aid, on the debug output only when
    // asked for; a user's console stays quiet.
    if (std::getenv("KADREM_TRACE")) SetKadremTraceCallback(&ConsoleKadremTrace);
    m_initialised = true;
  }
  return Init(path, create);
}

std::uint32_t CKadremLayer::Init(const QString& path, bool create) {
  if (path.isEmpty()) return 87;
  HKADREM store = nullptr;
  const QByteArray folder = path.toUtf8();
  const std::uint32_t r = Blocking([&] { return InitKadrem(folder.constData(), create, 0, nullptr, &store); });
  if (r == 0) m_store = store;
  return Translate(r);
}

std::uint32_t CKadremLayer::Close(bool notify) {
  LAYER_EXPECT(m_store);
  return Translate(CloseKadrem(m_store, notify));
}

std::uint32_t CKadremLayer::Refresh(unsigned* changes) {
  LAYER_EXPECT(m_store);
  std::uint32_t bits = 0;
  const std::uint32_t r = Blocking([&] { return RefreshKadrem(m_store, &bits); });
  if (changes) *changes = bits;
  return Translate(r);
}

std::uint32_t CKadremLayer::FindFirstGroup(HKADREMGROUP* group, OSTREL_GROUP_INFO* info) {
  LAYER_EXPECT(m_store && group);
  KADREM_GROUP_INFO g{};
  const std::uint32_t r = FindFirstKadremGroup(m_store, group, &g);
  if (r == 0) GroupFromStore(g, info);
  return Translate(r);
}

std::uint32_t CKadremLayer::FindNextGroup(HKADREMGROUP* group, OSTREL_GROUP_INFO* info) {
  LAYER_EXPECT(m_store && group);
  KADREM_GROUP_INFO g{};
  const std::uint32_t r = FindNextKadremGroup(group, &g);
  if (r == 0) GroupFromStore(g, info);
  return Translate(r);
}

std::uint32_t CKadremLayer::FindFirstClient(HKADREMCLIENT* client, OSTREL_CLIENT_INFO* info) {
  LAYER_EXPECT(m_store && client);
  KADREM_CLIENT_INFO c{};
  const std::uint32_t r = FindFirstKadremClient(m_store, client, &c);
  if (r == 0) ClientFromStore(c, info);
  return Translate(r);
}

std::uint32_t CKadremLayer::FindNextClient(HKADREMCLIENT* client, OSTREL_CLIENT_INFO* info) {
  LAYER_EXPECT(m_store && client);
  KADREM_CLIENT_INFO c{};
  const std::uint32_t r = FindNextKadremClient(m_store, client, &c);
  if (r == 0) ClientFromStore(c, info);
  return Translate(r);
}

std::uint32_t CKadremLayer::FindFirstGroupClient(HKADREMGROUP group, HKADREMCLIENT* client, OSTREL_CLIENT_INFO* info) {
  LAYER_EXPECT(m_store && group && client);
  KADREM_CLIENT_INFO c{};
  const std::uint32_t r = FindFirstKadremGroupClient(group, client, &c);
  if (r == 0) ClientFromStore(c, info);
  return Translate(r);
}

std::uint32_t CKadremLayer::FindNextGroupClient(HKADREMGROUP group, HKADREMCLIENT* client, OSTREL_CLIENT_INFO* info) {
  LAYER_EXPECT(m_store && group && client);
  KADREM_CLIENT_INFO c{};
  const std::uint32_t r = FindNextKadremGroupClient(group, client, &c);
  if (r == 0) ClientFromStore(c, info);
  return Translate(r);
}

void CKadremLayer::FromStore(const KADREM_TASK& t, bool full, OSTREL_TASK_INFO* info) {
  info->status = t.status;
  info->type = std::uint32_t(t.type);
  info->runCount = t.executed;
  info->timeSlice = std::uint32_t(t.timeSlice);
  info->guid = t.guid;
  info->baseGuid = t.baseGuid;
  info->name = FROM_FIELD(t.name);
  info->script = FROM_FIELD(t.script);
  info->description = FROM_FIELD(t.description);
  info->category = FROM_FIELD(t.path);
  TextToSchedule(t.time, sizeof t.time, &info->schedule);
  if (!full) return;
  TextToSchedule(t.nextExecute, sizeof t.nextExecute, &info->nextRun);
  info->runs.clear();
  const unsigned n = std::min<unsigned>(t.executed, KADREM_MAX_RUNS);
  for (unsigned i = 0; i < n; ++i) {
    const KADREM_RUN& run = t.runs[i];
    if (std::uint32_t(run.kadremStatus) == kRunNotStarted) continue;
    OSTREL_RUN_INFO r;
    r.scriptStatus = run.scriptStatus;
    r.kadremStatus = run.kadremStatus;
    r.log = FROM_FIELD(run.log);
    r.statusText = FROM_FIELD(run.status);
    TextToSchedule(run.schedTime, sizeof run.schedTime, &r.schedTime);
    TextToSchedule(run.startTime, sizeof run.startTime, &r.startTime);
    TextToSchedule(run.finishTime, sizeof run.finishTime, &r.finishTime);
    info->runs.append(r);
  }
}

void CKadremLayer::ToStore(const OSTREL_TASK_INFO& info, KADREM_TASK* t) {
  std::memset(t, 0, sizeof *t);
  t->status = info.status;
  t->type = std::int32_t(info.type);
  t->executed = info.runCount;
  t->timeSlice = std::int32_t(info.timeSlice);
  t->guid = info.guid;
  t->baseGuid = info.baseGuid;
  CopyField(info.name, 63, t->name, sizeof t->name);
  CopyField(info.description, 127, t->description, sizeof t->description);
  CopyField(info.script, 511, t->script, sizeof t->script);
  CopyField(info.category, 127, t->path, sizeof t->path);
  TASK_TRIGGER trigger{};
  ScheduleToTaskTrigger(info.schedule.data, &trigger);
  if (FormatScheduleText(&trigger, t->time, sizeof t->time) != 0) t->time[0] = 0;
}

std::uint32_t CKadremLayer::FindFirstTask(void* parent, bool parentIsStore, HKADREMTASK* task, OSTREL_TASK_INFO* info) {
  LAYER_EXPECT(m_store && task);
  KADREM_TASK t{};
  std::uint32_t flags = 0;
  const std::uint32_t r = FindFirstKadremTask(parent, parentIsStore, task, &t, &flags);
  if (r == 0 && info) {
    FromStore(t, true, info);
    info->flags = flags;
  }
  return Translate(r);
}

std::uint32_t CKadremLayer::FindNextTask(HKADREMTASK* task, OSTREL_TASK_INFO* info) {
  LAYER_EXPECT(m_store && task);
  KADREM_TASK t{};
  std::uint32_t flags = 0;
  const std::uint32_t r = FindNextKadremTask(task, &t, &flags);
  if (r == 0 && info) {
    FromStore(t, true, info);
    info->flags = flags;
  }
  return Translate(r);
}

std::uint32_t CKadremLayer::GetTaskInfo(HKADREMTASK task, OSTREL_TASK_INFO* info) {
  LAYER_EXPECT(m_store && task && info);
  if (!info) return 87;
  KADREM_TASK t{};
  std::uint32_t flags = 0;
  const std::uint32_t r = GetKadremTaskInfo(task, &t, &flags);
  if (r == 0) {
    FromStore(t, false, info);
    info->flags = flags;
  }
  return Translate(r);
}

std::uint32_t CKadremLayer::FindFirstCommonTask(void* parent, bool parentIsStore, OSTREL_TASK_INFO* info) {
  LAYER_EXPECT(m_store && info);
  if (!info) return 87;
  KADREM_TASK t{};
  std::uint32_t flags = 0;
  const std::uint32_t r = FindFirstKadremCommonTask(parent, parentIsStore, &t, &flags);
  if (r == 0) {
    FromStore(t, true, info);
    info->flags = 0;
  }
  return Translate(r);
}

std::uint32_t CKadremLayer::FindNextCommonTask(void* parent, bool parentIsStore, OSTREL_TASK_INFO* info) {
  LAYER_EXPECT(m_store && info);
  if (!info) return 87;
  KADREM_TASK t{};
  t.guid = info->guid;
  std::uint32_t flags = 0;
  const std::uint32_t r = FindNextKadremCommonTask(parent, parentIsStore, &t, &flags);
  if (r == 0) {
    FromStore(t, true, info);
    info->flags = 0;
  }
  return Translate(r);
}

std::uint32_t CKadremLayer::CreateGroup(const OSTREL_GROUP_INFO& info, HKADREMGROUP* group) {
  LAYER_EXPECT(m_store && group);
  KADREM_GROUP_INFO g{};
  CopyField(info.name, 63, g.name, sizeof g.name);
  CopyField(info.description, 127, g.description, sizeof g.description);
  return Translate(CreateKadremGroup(m_store, g.name, g.description, group));
}

std::uint32_t CKadremLayer::ModifyGroup(HKADREMGROUP group, const OSTREL_GROUP_INFO& info) {
  LAYER_EXPECT(m_store && group);
  KADREM_GROUP_INFO g{};
  CopyField(info.name, 63, g.name, sizeof g.name);
  CopyField(info.description, 127, g.description, sizeof g.description);
  return Translate(ModifyKadremGroup(group, g.name, g.description));
}

std::uint32_t CKadremLayer::DeleteGroup(HKADREMGROUP group) {
  LAYER_EXPECT(m_store && group);
  return Translate(DeleteKadremGroup(group));
}

std::uint32_t CKadremLayer::ModifyClient(HKADREMCLIENT client, const OSTREL_CLIENT_INFO& info) {
  LAYER_EXPECT(m_store && client);
  char description[128], name[64];
  CopyField(info.description, 127, description, sizeof description);
  CopyField(info.displayName, 63, name, sizeof name);
  return Translate(Blocking([&] { return ModifyKadremClient(client, description, name); }));
}

std::uint32_t CKadremLayer::AddClientToGroup(HKADREMGROUP group, HKADREMCLIENT client) {
  LAYER_EXPECT(m_store && group && client);
  return Translate(Blocking([&] { return AddKadremClientToGroup(group, client); }));
}

std::uint32_t CKadremLayer::RemoveClientFromGroup(HKADREMGROUP group, HKADREMCLIENT client) {
  LAYER_EXPECT(m_store && group && client);
  return Translate(Blocking([&] { return RemoveKadremClientToGroup(group, client); }));
}

std::uint32_t CKadremLayer::AddTask(HKADREMCLIENT client, const OSTREL_TASK_INFO& info, HKADREMTASK* task) {
  LAYER_EXPECT(m_store && client);
  KADREM_TASK t;
  ToStore(info, &t);
  HKADREMTASK dummy = nullptr;
  return Translate(Blocking([&] { return AddKadremTask(client, GuidIsNull(t.baseGuid) ? nullptr : &t.baseGuid, t.name, t.description, t.time,
                                 t.script, 0, t.timeSlice, task ? task : &dummy); }));
}

std::uint32_t CKadremLayer::AddTaskToGroup(HKADREMGROUP group, const OSTREL_TASK_INFO& info) {
  LAYER_EXPECT(m_store && group);
  KADREM_TASK t;
  ToStore(info, &t);
  return Translate(Blocking([&] { return AddKadremTaskToGroup(group, GuidIsNull(t.baseGuid) ? nullptr : &t.baseGuid, t.name, t.description,
                                        t.time, t.script, 0, t.timeSlice); }));
}

std::uint32_t CKadremLayer::AddTaskToAll(const OSTREL_TASK_INFO& info) {
  LAYER_EXPECT(m_store);
  KADREM_TASK t;
  ToStore(info, &t);
  return Translate(Blocking([&] { return AddKadremTaskToAll(m_store, &t.guid, GuidIsNull(t.baseGuid) ? nullptr : &t.baseGuid, t.name,
                                      t.description, t.time, t.script, 0, t.timeSlice); }));
}

std::uint32_t CKadremLayer::AddTemplate(const OSTREL_TASK_INFO& info, HKADREMTASK* task) {
  LAYER_EXPECT(m_store && task);
  KADREM_TASK t;
  ToStore(info, &t);
  HKADREMTASK dummy = nullptr;
  return Translate(AddKadremTemplate(m_store, t.name, t.description, t.time, t.script, 0, t.timeSlice,
                                     task ? task : &dummy));
}

std::uint32_t CKadremLayer::ModifyTask(HKADREMTASK task, const OSTREL_TASK_INFO& info) {
  LAYER_EXPECT(m_store && task);
  KADREM_TASK t;
  ToStore(info, &t);
  return Translate(Blocking([&] { return ModifyKadremTask(task, &t.status, t.name, t.description, t.time, t.script, t.path, nullptr,
                                    &t.timeSlice); }));
}

std::uint32_t CKadremLayer::ModifyTasks(const OSTREL_TASK_INFO& info) {
  LAYER_EXPECT(m_store);
  KADREM_TASK t;
  ToStore(info, &t);
  return Translate(Blocking([&] { return ModifyKadremTasks(m_store, &t.guid, &t.status, t.name, t.description, t.time, t.script, t.path,
                                     nullptr, &t.timeSlice); }));
}

std::uint32_t CKadremLayer::SetTemplateCategory(HKADREMTASK task, const QString& category) {
  LAYER_EXPECT(m_store && task);
  char path[128];
  CopyField(category, 127, path, sizeof path);
  return Translate(ModifyKadremTask(task, nullptr, nullptr, nullptr, nullptr, nullptr, path, nullptr, nullptr));
}

std::uint32_t CKadremLayer::DeleteTask(HKADREMTASK task) {
  LAYER_EXPECT(m_store && task);
  return Translate(Blocking([&] { return DeleteKadremTask(task); }));
}

std::uint32_t CKadremLayer::DeleteTasks(const GUID& guid) {
  LAYER_EXPECT(m_store);
  return Translate(Blocking([&] { return DeleteKadremTasks(m_store, &guid); }));
}

std::uint32_t CKadremLayer::DeleteAllTasks(HKADREMCLIENT client) {
  LAYER_EXPECT(m_store && client);
  return Translate(Blocking([&] { return DeleteAllKadremTasks(client); }));
}

QString CKadremLayer::GetStatusText(std::uint32_t status) {
  static const struct {
    std::uint32_t bit;
    const char* word;
  } kWords[] = {{KADREM_STATUS_ASSIGNED, "Assigned"},
                {KADREM_STATUS_RUNNING, "Running"},
                {KADREM_STATUS_DONE, "Done"},
                {KADREM_STATUS_ERRORRED, "Failed"},
                {KADREM_STATUS_DELETED, "Deleted"}};
  QStringList words;
  for (const auto& w : kWords)
    if (status & w.bit) words << TrKadremLayer(w.word);
  return words.isEmpty() ? TrKadremLayer("Unknown") : words.join(QStringLiteral(", "));
}

bool GetConsoleErrorText(std::uint32_t code, QString& text) { return GetErrorDescription(code, &CodeMap(), text); }

void IssueConsoleError(QWidget* parent, std::uint32_t code) {
  const QString client = QString::fromUtf8(GetKadremLockedClient());
  ResetKadremLockedClient();
  if (code == 0xE0050606 && !client.isEmpty()) {
    // The lock that could not be had is the named client's.
    ErrorTextMap named = CodeMap();
    named[code] = TrKadremLayer("Cannot lock the task file of client \"%1\" (probably the client hangs)").arg(client).toUtf8();
    IssueError(parent, code, &named, &ModuleMap());
    return;
  }
  IssueError(parent, code, &CodeMap(), &ModuleMap());
}

void ConsoleKadremTrace(const char* line) {
  static const char kTag[] = ":::KADREMTrace";
  const char* message = line ? line : "";
  // The store's lines carry the tag already.
  if (std::strncmp(message, kTag, sizeof kTag - 1) == 0) message += sizeof kTag - 1;
  while (*message == ' ') ++message;
  char buffer[1024] = {};
  std::snprintf(buffer, sizeof buffer, "%s", message);
  qDebug("%s : %s", ":::KADREMTrace", buffer);
}

#undef LAYER_EXPECT
#undef FROM_FIELD
