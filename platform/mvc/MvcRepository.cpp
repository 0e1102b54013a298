// The repository, its objects and the engine manager.
#include "platform/mvc/MvcRepository.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <cstring>

#include "backup/partition/FileBackup.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/model/PartitionInfo.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Paths.h"

namespace {

constexpr std::int32_t kActPartitionInfo = 110, kActBuildPc = 128, kActPartitionHandle = 135, kActOpenStep = 258,
                       kActCloseStep = 259, kActApply = 262;

QString Key(const QVariant& id) { return id.toString(); }

// The engine library's start and stop, beside its stubAct.
using EngineStartProc = std::uint32_t (*)(std::uint32_t);
using EngineStopProc = std::uint32_t (*)();
template <typename T>
T EngineLibraryEntry(const char* name) {
  const StubActProc proc = GetStubActProc();
  Dl_info info{};
  if (!proc || !dladdr(reinterpret_cast<void*>(proc), &info) || !info.dli_fname) return nullptr;
  void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return nullptr;
  T entry = reinterpret_cast<T>(dlsym(library, name));
  dlclose(library);  // the engine entry keeps its own reference
  return entry;
}

std::uint32_t Act(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length) {
  const StubActProc proc = GetStubActProc();
  return proc ? proc(step, action, record, length) : kQuarvexNotLoaded;
}

}  // namespace

// ---- objects -------------------------------------------------------------------------

unsigned long CMVCRepositoryObject::GetValue(unsigned property, QVariant* value) {
  if (!value) return mvc::kBadArgument;
  if (property == mvc::kPropId) {
    *value = m_id;
    return 0;
  }
  auto it = m_values.find(property);
  if (it == m_values.end()) return mvc::kNotSupported;
  *value = *it;
  return 0;
}

unsigned long CMVCRepositoryObject::GetEngineHandle(void** handle) {
  if (!handle) return mvc::kBadArgument;
  *handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(m_handle));
  return m_handle ? 0 : mvc::kObjectNotFound;
}

void CGenerateScriptArgs::GenerateScriptFileName() {
  m_path = GetTempDirectory() + "script_" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".qtv";
}

// ---- repository ------------------------------------------------------------------------

CMVCRepository::CMVCRepository() = default;

CMVCRepository::~CMVCRepository() {
  // The manager is a Qt child of the repository and goes with it; it must
  // stop the engine while the objects still exist.
  delete m_manager.data();
  qDeleteAll(m_objects);
}

void CMVCRepository::DeleteInstance(CMVCRepository* repository) { delete repository; }

unsigned long CMVCRepository::GetValue(unsigned property, const QVariant& id, QVariant* value) {
  if (!value) return mvc::kBadArgument;
  CMVCObject* object = GetObjectByID(id);
  if (!object) return mvc::kObjectNotFound;
  return object->GetValue(property, value);
}

void CMVCRepository::GetValues(const QVector<unsigned>& properties, const QVariant& id, QVector<QVariant>& values) {
  values.clear();
  for (unsigned p : properties) {
    QVariant v;
    (void)GetValue(p, id, &v);
    values.append(v);
  }
}

CMVCObject* CMVCRepository::GetObjectByID(const QVariant& id) {
  if (!id.isValid()) return nullptr;
  if (m_manager && id == CQRVManager::RootId()) return m_manager.data();
  return m_objects.value(Key(id), nullptr);
}

QVariant CMVCRepository::GetQRVRootID() { return m_manager ? CQRVManager::RootId() : QVariant(); }

void CMVCRepository::SetEventHandler(QObject* handler) { m_handlers.append(handler); }

void CMVCRepository::RestoreEventHandler() {
  if (!m_handlers.isEmpty()) m_handlers.removeLast();
}

void CMVCRepository::SetEventResult(QEvent* event, int answer) {
  if (auto* e = dynamic_cast<CMVCEvent*>(event)) e->result = answer;
}

unsigned long CMVCRepository::Commit(bool synchronous, unsigned) {
  return ExecuteCommand(mvc::kApply, GetQRVRootID(), nullptr, synchronous ? mvc::kSynchronous : 0);
}

void CMVCRepository::Complete(unsigned command, unsigned long result, const QVariant& sender, bool synchronous,
                              QList<QVariant> results) {
  QObject* handler = EventHandler();
  if (!handler) return;
  auto* event = new CCommandComplete(command, result, sender, std::move(results));
  if (synchronous) {
    QCoreApplication::sendEvent(handler, event);
    delete event;
  } else {
    QCoreApplication::postEvent(handler, event);
  }
}

unsigned long CMVCRepository::ExecuteCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arguments,
                                             unsigned flags) {
  m_executed.append(command);
  const bool synchronous = flags & mvc::kSynchronous;
  unsigned long result = mvc::kNotSupported;
  CQRVManager* manager = m_manager.data();
  const bool onRoot = manager && id == CQRVManager::RootId();
  QList<QVariant> results;
  switch (command) {
    case mvc::kOpenManager:
      result = onRoot ? manager->Open() : mvc::kObjectNotFound;
      break;
    case mvc::kLoadContent:
      result = manager ? manager->LoadContent(id) : mvc::kObjectNotFound;
      break;
    case mvc::kOpenStep:
      result = onRoot ? manager->OpenStep() : mvc::kObjectNotFound;
      break;
    case mvc::kCloseStep:
      result = onRoot ? manager->CloseStep() : mvc::kObjectNotFound;
      break;
    case mvc::kApply:
      result = onRoot ? manager->Apply() : mvc::kObjectNotFound;
      break;
    case mvc::kEngineOperation:
      result = onRoot ? manager->EngineOperation(dynamic_cast<const CEngineOperationArg*>(arguments))
                      : mvc::kObjectNotFound;
      break;
    case mvc::kOpenArchive:
      result = onRoot ? manager->OpenArchive(dynamic_cast<const COpenArchiveArgs*>(arguments), &results)
                      : mvc::kObjectNotFound;
      break;
    case mvc::kCloseArchive:
      result = onRoot ? manager->CloseArchive(dynamic_cast<const CCloseArchiveArgs*>(arguments)) : mvc::kObjectNotFound;
      break;
    case mvc::kVerifyArchive:
      result = onRoot ? manager->VerifyArchive(dynamic_cast<const COpenArchiveArgs*>(arguments)) : mvc::kObjectNotFound;
      break;
    case mvc::kBreakOperation:
      result = onRoot ? manager->BreakOperation() : mvc::kObjectNotFound;
      break;
    case mvc::kFileBackup:
      result = onRoot ? manager->FileBackup(dynamic_cast<const CFileBackupArgs*>(arguments)) : mvc::kObjectNotFound;
      break;
    default:
      // The views before a step (264, 265) and scripts (271) have no
      // engine action here yet.
      result = mvc::kNotSupported;
      break;
  }
  Complete(command, result, id, synchronous, results);
  return result;
}

CMVCRepositoryObject* CMVCRepository::AddObject(const QVariant& id, const QVariant& parent, unsigned type,
                                                std::uint32_t handle) {
  auto* object = new CMVCRepositoryObject(id, handle);
  object->Set(mvc::kPropType, type);
  object->Set(mvc::kPropContainer, false);
  object->Set(mvc::kPropLoaded, true);
  object->Set(mvc::kPropContentLoaded, true);
  object->Set(mvc::kPropChildren, QVariant::fromValue(QList<QVariant>()));
  object->Set(mvc::kPropCaps, QBitArray(32));
  object->Set(mvc::kPropDiskState, QBitArray(8));
  object->Set(mvc::kPropExcluded, false);
  // Passed on to the wizards uninterpreted.
  object->Set(271, 0u);
  object->Set(282, 0u);
  delete m_objects.value(Key(id), nullptr);
  m_objects.insert(Key(id), object);
  if (parent.isValid()) {
    CMVCObject* p = GetObjectByID(parent);
    if (auto* po = dynamic_cast<CMVCRepositoryObject*>(p)) {
      QVariant children;
      (void)po->GetValue(mvc::kPropChildren, &children);
      QList<QVariant> list = children.value<QList<QVariant>>();
      list.append(id);
      po->Set(mvc::kPropChildren, QVariant::fromValue(list));
      po->Set(mvc::kPropContainer, true);
    }
  }
  return object;
}

void CMVCRepository::RemoveChildren(const QVariant& id) {
  QList<QVariant> queue;
  QVariant children;
  if (GetValue(mvc::kPropChildren, id, &children) == 0) queue = children.value<QList<QVariant>>();
  while (!queue.isEmpty()) {
    const QVariant child = queue.takeFirst();
    QVariant below;
    if (GetValue(mvc::kPropChildren, child, &below) == 0) queue += below.value<QList<QVariant>>();
    delete m_objects.take(Key(child));
  }
  if (auto* o = dynamic_cast<CMVCRepositoryObject*>(GetObjectByID(id))) {
    o->Set(mvc::kPropChildren, QVariant::fromValue(QList<QVariant>()));
  }
}

void CMVCRepository::RegisterManager(CQRVManager* manager) { m_manager = manager; }

// ---- engine manager ----------------------------------------------------------------------

CQRVManager::CQRVManager(CMVCRepository* repository, QObject* parent, const char* name)
    : QObject(parent), m_repository(repository) {
  setObjectName(QString::fromLatin1(name ? name : "qrvmanager"));
  if (m_repository) m_repository->RegisterManager(this);
}

CQRVManager::~CQRVManager() { Unload(false); }

unsigned long CQRVManager::GetValue(unsigned property, QVariant* value) {
  if (!value) return mvc::kBadArgument;
  switch (property) {
    case mvc::kPropId: *value = RootId(); return 0;
    case mvc::kPropName: *value = QStringLiteral("Computer"); return 0;
    case mvc::kPropType: *value = mvc::kTypeManager; return 0;
    case mvc::kPropContainer: *value = true; return 0;
    case mvc::kPropLoaded: *value = m_open; return 0;
    case mvc::kPropContentLoaded: *value = true; return 0;
    case mvc::kPropChildren: *value = QVariant::fromValue(m_children); return 0;
    default: return mvc::kNotSupported;
  }
}

void* CQRVManager::GetCurrentStep() const {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(CurrentStepHandle()));
}

unsigned long CQRVManager::GetEngineCaps(QBitArray* caps) {
  if (!caps) return mvc::kBadArgument;
  // Our engine's capability bits are not told apart yet: none is claimed.
  *caps = QBitArray(64);
  return GetStubActProc() ? 0 : kQuarvexNotLoaded;
}

unsigned long CQRVManager::Open() {
  if (m_open) return BuildObjects();
  auto start = EngineLibraryEntry<EngineStartProc>("QrvStartEngine");
  if (!start) return kQuarvexNotLoaded;
  const std::uint32_t e = start(0);
  if (e != 0 && e != mvc::kEngineAlreadyRuns) return e;
  // Closing every step leaves the engine running: it stays the one this
  // manager started.
  m_startedEngine = m_startedEngine || e == 0;
  // The wizard's work goes into a step of its own above the engine's root.
  LE32 step{};
  if (const std::uint32_t r = Act(0, kActOpenStep, &step, sizeof step)) return r;
  m_steps.push_back(step.Get());
  m_open = true;
  return BuildObjects();
}

unsigned long CQRVManager::BuildObjects() {
  m_repository->RemoveChildren(RootId());
  m_children.clear();
  PcRecord pc{};
  if (const std::uint32_t e = Act(CurrentStepHandle(), kActBuildPc, &pc, sizeof pc)) return e;
  const auto partition = [this](std::uint32_t disk, std::uint32_t position, std::uint32_t selector,
                                PartitionInfo* info) -> std::uint32_t {
    PartitionHandleQuery q{};
    q.byPosition = selector;
    q.position = position;
    q.disk = disk;
    if (Act(CurrentStepHandle(), kActPartitionHandle, &q, sizeof q) != 0 || !q.result.Get()) return 0;
    std::memset(info, 0, sizeof *info);
    info->size = sizeof *info;
    info->partition = q.result.Get();
    return Act(CurrentStepHandle(), kActPartitionInfo, info, sizeof *info) == 0 ? q.result.Get() : 0;
  };
  const auto add = [this](const QVariant& parent, const PartitionInfo& p, std::uint32_t handle, unsigned index) {
    const bool free = p.typeId == 0;
    const bool extended = p.stateFlags & kStateExtended;
    const QVariant id = m_repository->NewId();
    CMVCRepositoryObject* o = m_repository->AddObject(
        id, parent, free ? mvc::kTypeFreeSpace : extended ? mvc::kTypeExtended : mvc::kTypePartition, handle);
    const QString path = QString::fromUtf8(p.devicePath, static_cast<int>(strnlen(p.devicePath, sizeof p.devicePath)));
    o->Set(mvc::kPropName, free ? QStringLiteral("Free space") : QStringLiteral("Partition %1").arg(index + 1));
    o->Set(mvc::kPropPath, path);
    return id;
  };
  for (unsigned d = 0; d < pc.diskCount && d < kPcRecordDiskRoom; ++d) {
    const std::uint32_t disk = pc.disks[d].Get();
    const QVariant diskId = m_repository->NewId();
    CMVCRepositoryObject* diskObject = m_repository->AddObject(diskId, QVariant(), mvc::kTypeDisk, disk);
    diskObject->Set(mvc::kPropName, QStringLiteral("Hard disk %1").arg(d + 1));
    m_children.append(diskId);
    for (std::uint32_t i = 0;; ++i) {
      PartitionInfo p{};
      const std::uint32_t h = partition(disk, i, 0xFFFFFFFF, &p);
      if (!h) break;
      const QVariant pid = add(diskId, p, h, i);
      if (!(p.stateFlags & kStateExtended)) continue;
      for (std::uint32_t j = 0;; ++j) {
        PartitionInfo l{};
        const std::uint32_t lh = partition(disk, j, 0, &l);
        if (!lh) break;
        add(pid, l, lh, j);
      }
    }
  }
  return 0;
}

unsigned long CQRVManager::LoadContent(const QVariant& id) {
  // Every object is built whole when the manager opens.
  return m_repository->GetObjectByID(id) ? 0 : mvc::kObjectNotFound;
}

unsigned long CQRVManager::OpenStep() {
  if (!m_open) return mvc::kObjectNotFound;
  LE32 step{};
  if (const std::uint32_t e = Act(CurrentStepHandle(), kActOpenStep, &step, sizeof step)) return e;
  m_steps.push_back(step.Get());
  // The objects now stand for the new step's model.
  return BuildObjects();
}

unsigned long CQRVManager::CloseStep() {
  if (!m_open || m_steps.empty()) return mvc::kObjectNotFound;
  LE32 previous{};
  if (const std::uint32_t e = Act(CurrentStepHandle(), kActCloseStep, &previous, sizeof previous)) return e;
  m_steps.pop_back();
  if (!m_steps.empty()) return BuildObjects();
  // The step the manager opened is closed too: its objects are gone until
  // the manager opens again.
  m_repository->RemoveChildren(RootId());
  m_children.clear();
  m_open = false;
  return 0;
}

unsigned long CQRVManager::Apply() {
  if (!m_open) return mvc::kObjectNotFound;
  LE32 unused{};
  const std::uint32_t e = ApplyWithLog(CurrentStepHandle(), &unused);
  // An applied step is gone; the engine's root model stands again.
  m_steps.clear();
  LE32 step{};
  if (Act(0, kActOpenStep, &step, sizeof step) == 0) m_steps.push_back(step.Get());
  (void)BuildObjects();
  return e;
}

unsigned long CQRVManager::EngineOperation(const CEngineOperationArg* arg) {
  if (!m_open) return mvc::kObjectNotFound;
  if (!arg) return mvc::kBadArgument;
  QByteArray record = arg->Record();
  for (const auto& [offset, id] : arg->Handles()) {
    auto* object = dynamic_cast<CMVCRepositoryObject*>(m_repository->GetObjectByID(id));
    if (!object || !object->Handle()) return mvc::kObjectNotFound;
    if (offset > static_cast<std::uint32_t>(record.size()) || record.size() - offset < 4) return mvc::kBadArgument;
    const std::uint32_t h = object->Handle();
    std::memcpy(record.data() + offset, &h, 4);
  }
  const std::uint32_t e =
      Act(CurrentStepHandle(), arg->Action(), record.data(), static_cast<std::uint32_t>(record.size()));
  if (e == 0) (void)BuildObjects();
  return e;
}

// The engine's log lines of an apply go to the repository's log reader.
namespace {
QPointer<CMVCRepository> g_logging;
constexpr std::int32_t kActProgressFuncs = 289, kActFileBackup = 784;
constexpr int kProgressLogEntry = 5, kProgressEntries = 9;
constexpr std::int32_t kLogFailure = 2;
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
using RegisterCallbackProc = std::uint32_t (*)(int, void*);

int LogToRepository(std::uint32_t, std::int32_t kind, std::int32_t a, const char* text, std::uint32_t) {
  if (!g_logging) return 0;
  EngineLogRecord r;
  r.time = kFileTimeOf1970 + static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch()) * 10000;
  r.event = QByteArray(text ? text : "");
  if (kind == kLogFailure) {
    r.level = 2;
    r.error = static_cast<std::uint32_t>(a);
    r.errorText = QByteArray::number(static_cast<qulonglong>(r.error));
  }
  g_logging->LogReader()->Append(std::move(r));
  return 0;
}
}  // namespace

int CEngineLogReader::Read(int, EngineLogRecord* record, int* position) const {
  if (!m_started || !record || !position || *position < 0 || *position >= m_records.size()) return 1;
  *record = m_records[*position];
  ++*position;
  return 0;
}

std::uint32_t CQRVManager::ApplyWithLog(std::uint32_t step, void* record) {
  m_repository->LogReader()->Clear();
  static const auto registerCallback = EngineLibraryEntry<RegisterCallbackProc>("QrvRegisterProgressCallback");
  std::uint32_t table[kProgressEntries] = {};
  if (registerCallback) table[kProgressLogEntry] = registerCallback(kProgressLogEntry, reinterpret_cast<void*>(&LogToRepository));
  const QPointer<CMVCRepository> previous = g_logging;
  g_logging = m_repository;
  if (table[kProgressLogEntry]) (void)Act(0, kActProgressFuncs, table, sizeof table);
  const std::uint32_t e = Act(step, kActApply, record, 4);
  g_logging = previous;
  // The log is offered to the handler as the engine's log question.
  if (m_repository->LogReader()->Count() > 0) (void)m_repository->AskQuestion(kQuestionLog, 0);
  return e;
}

unsigned long CQRVManager::FileBackup(const CFileBackupArgs* arg) {
  if (!m_open) return mvc::kObjectNotFound;
  if (!arg) return mvc::kBadArgument;
  backup::FileBackupRequest request;
  request.location = arg->backupLocation().toStdString();
  request.include = arg->includeMask().toStdString();
  request.exclude = arg->excludeMask().toStdString();
  request.comment = arg->backupComment().toStdString();
  for (const QString& entry : arg->WorkingsetConstraints()) request.entries.push_back(entry.toStdString());
  request.baseKind = arg->baseKind();
  request.splitSize = arg->splitSize();
  request.level = arg->compressionLevel();
  std::vector<std::uint8_t> record = backup::MakeFileBackupRecord(request);
  return Act(CurrentStepHandle(), kActFileBackup, record.data(), static_cast<std::uint32_t>(record.size()));
}

void CQRVManager::Unload(bool hostRepository) {
  // A host's manager stays open for the host's next wizard; the host
  // unloads it when it deletes its repository.
  if (hostRepository) return;
  if (m_open) {
    m_open = false;
    // The steps this manager opened are closed, newest first: an engine that
    // goes on running (another manager started it) keeps no step of ours.
    for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) {
      LE32 previous{};
      (void)Act(*it, kActCloseStep, &previous, sizeof previous);
    }
    m_steps.clear();
    m_repository->RemoveChildren(RootId());
    m_children.clear();
  }
  // Only the engine this manager started is stopped.
  if (!m_startedEngine) return;
  m_startedEngine = false;
  if (auto stop = EngineLibraryEntry<EngineStopProc>("QrvStopEngine")) (void)stop();
}

// ---- archives ------------------------------------------------------------------------------

namespace {

constexpr std::int32_t kActCritAns = 257, kActBreak = 266, kActArchiveHandle = 278, kActArchiveInfo = 282,
                       kActCheckIntegrity = 294;
// The archive check's record: its length, the archive handle at 12, the
// password at 188; nothing at the reference (204) when a handle is given.
constexpr std::uint32_t kCheckRecordSize = 205, kCheckArchive = 12, kCheckPassword = 188;
constexpr std::size_t kInfoSize = 2069, kInfoKind = 8, kInfoFlags2 = 25, kInfoComment = 1797, kInfoCommentSize = 64;
constexpr unsigned long kPasswordTooLong = 0x200C2;
constexpr int kEnginePasswordMax = 13;
using ResolveBufferProc = void* (*)(std::uint32_t, std::uint32_t*);

// The repository whose engine run asks the engine's questions.
QPointer<CMVCRepository> g_asking;

int AskOnRepository(int question, int additional) {
  // A question nobody can answer is refused (0 stops for most codes).
  return g_asking ? g_asking->AskQuestion(question, additional) : 0;
}

unsigned ArchiveTypeOfKind(std::uint32_t kind) {
  return kind == 1 ? mvc::kArchivePartition : kind >= 3 && kind <= 5 ? mvc::kArchiveDisk : 0;
}

}  // namespace

int CMVCRepository::AskQuestion(int question, int additional) {
  QObject* handler = EventHandler();
  if (!handler) return 0;
  CQRVEvent event(mvc::kEventQuestion);
  event.code = question;
  event.value = additional;
  const bool wasAsking = m_asking;
  const int wasAdditional = m_questionAdditional;
  m_asking = true;
  m_questionAdditional = additional;
  QCoreApplication::sendEvent(handler, &event);
  m_asking = wasAsking;
  m_questionAdditional = wasAdditional;
  return event.result < 0 ? 0 : event.result;
}

void* CMVCRepository::QuestionData(std::uint32_t* size) const {
  if (size) *size = 0;
  if (!m_asking || m_questionAdditional == 0) return nullptr;
  static const auto resolve = EngineLibraryEntry<ResolveBufferProc>("QrvResolveBuffer");
  if (!resolve) return nullptr;
  std::uint32_t capacity = 0;
  void* data = resolve(static_cast<std::uint32_t>(m_questionAdditional), &capacity);
  if (size) *size = data ? capacity : 0;
  return data;
}

unsigned long CQRVManager::OpenArchive(const COpenArchiveArgs* arg, QList<QVariant>* results) {
  if (!m_open) return mvc::kObjectNotFound;
  if (!arg || arg->GetFileName().isEmpty()) return mvc::kBadArgument;
  // The engine takes 13 characters; a longer password is refused rather
  // than cut to another one.
  if (arg->GetPassword().toUtf8().size() > kEnginePasswordMax) return kPasswordTooLong;
  _GET_ARCHIVE_HANDLE* raw = nullptr;
  if (const unsigned long e = arg->GetArchInfoStruct(&raw)) return e;
  auto* record = reinterpret_cast<std::uint8_t*>(raw);
  std::uint32_t length = 0;
  std::memcpy(&length, record, 4);
  const std::uint32_t e = Act(CurrentStepHandle(), kActArchiveHandle, record, length);
  std::uint32_t handle = 0;
  std::memcpy(&handle, record + 4, 4);
  COpenArchiveArgs::ReleaseArchInfoStruct(raw);
  if (e != 0) return e;
  if (!handle) return mvc::kObjectNotFound;
  std::vector<std::uint8_t> info(kInfoSize, 0);
  std::memcpy(info.data(), &handle, 4);
  if (const std::uint32_t r = Act(CurrentStepHandle(), kActArchiveInfo, info.data(), kInfoSize)) return r;
  std::uint32_t kind = 0;
  std::memcpy(&kind, info.data() + kInfoKind, 4);
  const QVariant id = m_repository->NewId();
  CMVCRepositoryObject* o = m_repository->AddObject(id, QVariant(), mvc::kTypeArchive, handle);
  const QFileInfo file(arg->GetFileName());
  o->Set(mvc::kPropName, file.fileName());
  o->Set(mvc::kPropPath, file.absoluteFilePath());
  o->Set(mvc::kPropArchiveFolder, file.absolutePath() + QLatin1Char('/'));
  o->Set(mvc::kPropArchiveFile, file.absoluteFilePath());
  o->Set(mvc::kPropArchiveType, ArchiveTypeOfKind(kind));
  const char* comment = reinterpret_cast<const char*>(info.data() + kInfoComment);
  o->Set(mvc::kPropArchiveComment, QString::fromUtf8(comment, static_cast<int>(strnlen(comment, kInfoCommentSize))));
  // Bit 7: the archive is signed.
  QBitArray flags(8);
  flags.setBit(7, info[kInfoFlags2] & 0x01);
  o->Set(mvc::kPropArchiveFlags, flags);
  m_archives.insert(id.toString(), handle);
  results->append(id);
  return 0;
}

unsigned long CQRVManager::CloseArchive(const CCloseArchiveArgs* arg) {
  if (!arg) return mvc::kBadArgument;
  // The engine keeps the archive for the handles it gave; the object goes.
  m_archives.remove(arg->Archive().toString());
  return 0;
}

unsigned long CQRVManager::VerifyArchive(const COpenArchiveArgs* arg) {
  if (!m_open) return mvc::kObjectNotFound;
  if (!arg) return mvc::kBadArgument;
  // The archive object the open made for this file.
  std::uint32_t handle = 0;
  for (auto it = m_archives.cbegin(); it != m_archives.cend(); ++it) {
    QVariant path;
    if (m_repository->GetValue(mvc::kPropArchiveFile, QVariant(it.key().toUInt()), &path) == 0 &&
        path.toString() == QFileInfo(arg->GetFileName()).absoluteFilePath())
      handle = it.value();
  }
  if (!handle) return mvc::kObjectNotFound;
  const QByteArray password = arg->GetPassword().toUtf8();
  if (password.size() > kEnginePasswordMax) return kPasswordTooLong;
  std::vector<std::uint8_t> record(kCheckRecordSize, 0);
  std::memcpy(record.data(), &kCheckRecordSize, 4);
  std::memcpy(record.data() + kCheckArchive, &handle, 4);
  std::memcpy(record.data() + kCheckPassword, password.constData(), static_cast<std::size_t>(password.size()));
  // The check's questions (damaged stretches, next volumes) go to the
  // repository's handler while it runs.
  const QPointer<CMVCRepository> previous = g_asking;
  g_asking = m_repository;
  (void)Act(0, kActCritAns, reinterpret_cast<void*>(&AskOnRepository), 0);
  const std::uint32_t e = Act(CurrentStepHandle(), kActCheckIntegrity, record.data(), kCheckRecordSize);
  g_asking = previous;
  explicit_bzero(record.data(), record.size());
  return e;
}

unsigned long CQRVManager::BreakOperation() {
  if (!m_open) return mvc::kObjectNotFound;
  LE32 unused{};
  return Act(CurrentStepHandle(), kActBreak, &unused, sizeof unused);
}
