// The repository, its objects and the engine manager.
#include "qt_ui/outside/mvc/MvcRepository.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QUuid>
#include <cstring>

#include "backup/partition/FileBackup.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/core/EngineErrors.h"
#include "qt_ui/outside/mvc/MvcArchives.h"
#include "qt_ui/outside/mvc/MvcProgress.h"
#include "engine/model/PartitionInfo.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/outside/mvc/WipeCommands.h"
#include "qt_ui/outside/mvc/EngineActions.h"

namespace {

QString Key(const QVariant& id) { return id.toString(); }

// The engine library's start and stop, beside its stubAct.
using EngineStartProc = std::uint32_t (*)(std::uint32_t);
using EngineStopProc = std::uint32_t (*)();
template <typename T>
T EngineLibraryEntry(const char* name) {
  return reinterpret_cast<T>(mvc::EngineLibrarySymbol(name));
}

std::uint32_t Act(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length) {
  return mvc::EngineAct(step, action, record, length);
}

}  // namespace

void* mvc::EngineLibrarySymbol(const char* name) {
  const StubActProc proc = GetStubActProc();
  Dl_info info{};
  if (!proc || !dladdr(reinterpret_cast<void*>(proc), &info) || !info.dli_fname) return nullptr;
  void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return nullptr;
  void* entry = dlsym(library, name);
  dlclose(library);  // the engine entry keeps its own reference
  return entry;
}

std::uint32_t mvc::EngineAct(std::uint32_t step, std::int32_t action, void* record, std::uint32_t length) {
  const StubActProc proc = GetStubActProc();
  return proc ? proc(step, action, record, length) : kQuarvexNotLoaded;
}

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
  QList<QVariant> results;
  CQRVManager* manager = m_manager.data();
  const bool onRoot = manager && id == CQRVManager::RootId();
  switch (command) {
    case mvc::kOpenManager:
      if (const auto* open = dynamic_cast<const COpenManagerArg*>(arguments))
        result = onRoot ? manager->Open(open->Options()) : mvc::kObjectNotFound;
      else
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
      mvcwipe::SetRunningCommand(command);
      result = onRoot ? manager->Apply() : mvc::kObjectNotFound;
      mvcwipe::SetRunningCommand(0);
      break;
    case mvc::kEstimateWipe:
    case mvc::kWipe:
    case mvc::kReadSectors:
    case mvc::kGetBadBlocks:
      if (!manager || !manager->IsOpen()) {
        result = mvc::kObjectNotFound;
        break;
      }
      mvcwipe::SetRunningCommand(command);
      result = mvcwipe::Execute(this, manager->CurrentStepHandle(), command, id, arguments, &results);
      mvcwipe::SetRunningCommand(0);
      // The queued wipe shows in the step's objects.
      if (result == 0 && command == mvc::kWipe) result = manager->Refresh();
      break;
    case mvc::kEngineOperation:
      result = onRoot ? manager->EngineOperation(dynamic_cast<const CEngineOperationArg*>(arguments))
                      : mvc::kObjectNotFound;
      break;
    case 314:
      // The bag's action-code features: our engine's actions have no
      // switches to take from it, so nothing of the bag is needed.
      result = !onRoot ? mvc::kObjectNotFound : dynamic_cast<const CActCodesFeaturesArgs*>(arguments) ? 0 : mvc::kBadArgument;
      break;
    case mvc::kVerifyArchive:
      result = onRoot ? manager->VerifyArchive(dynamic_cast<const COpenArchiveArgs*>(arguments)) : mvc::kObjectNotFound;
      break;
    case mvc::kReleaseBlock:
      result = manager ? manager->ReleaseBlock(id) : mvc::kObjectNotFound;
      break;
    case mvc::kBreakOperation:
      result = onRoot ? manager->BreakOperation() : mvc::kObjectNotFound;
      break;
    case mvc::kGenerateScript:
      result = onRoot ? manager->GenerateScript(dynamic_cast<const CGenerateScriptArgs*>(arguments))
                      : mvc::kObjectNotFound;
      break;
    case mvc::kFileBackup:
      result = onRoot ? manager->FileBackup(dynamic_cast<const CFileBackupArgs*>(arguments)) : mvc::kObjectNotFound;
      break;
    case mvc::kRefresh:
      // On the root the objects are built again; on an object (before a
      // partition is made there) it only names one, as the objects follow
      // every command already.
      if (onRoot) {
        result = manager->Refresh();
        break;
      }
      [[fallthrough]];
    default: {
      if (manager && manager->PartitionCommand(command, id, arguments, &result, &results)) {
        Complete(command, result, id, synchronous, results);
        return result;
      }
      // The archive commands; the views before a step (264, 265) and
      // scripts (271) have no engine action here yet.
      bool handled = false;
      result = onRoot ? mvc::ExecuteArchiveCommand(this, manager, command, arguments, &results, &handled)
                      : mvc::kNotSupported;
      if (!handled) result = mvc::kNotSupported;
      Complete(command, result, id, synchronous, results);
      return result;
    }
  }
  Complete(command, result, id, synchronous, std::move(results));
  return result;
}

CMVCRepositoryObject* CMVCRepository::AddObject(const QVariant& id, const QVariant& parent, unsigned type,
                                                std::uint32_t handle) {
  auto* object = new CMVCRepositoryObject(id, handle, this);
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

void CMVCRepository::RemoveObject(const QVariant& id) {
  RemoveChildren(id);
  delete m_objects.take(Key(id));
  for (CMVCRepositoryObject* o : m_objects) {
    QVariant children;
    if (o->GetValue(mvc::kPropChildren, &children) != 0) continue;
    QList<QVariant> list = children.value<QList<QVariant>>();
    if (list.removeAll(id)) o->Set(mvc::kPropChildren, QVariant::fromValue(list));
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
    case 313: {
      // The hidden backup partition of the computer, if any.
      *value = QVariant();
      QList<QVariant> queue = m_children;
      while (!queue.isEmpty()) {
        const QVariant id = queue.takeFirst();
        QVariant type, children;
        if (m_repository->GetValue(mvc::kPropType, id, &type) == 0 && type.toUInt() == 0x200) *value = id;
        if (m_repository->GetValue(mvc::kPropChildren, id, &children) == 0) queue += children.value<QList<QVariant>>();
      }
      return 0;
    }
    // No operation of the engine keeps the disks busy.
    case 323: *value = QVariant::fromValue(QList<QVariant>()); return 0;
    case 357: *value = 0u; return 0;
    case mvc::kPropWipeMethods: return mvcwipe::MethodList(value);
    default: return mvc::kNotSupported;
  }
}

void* CQRVManager::GetCurrentStep() const {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(CurrentStepHandle()));
}

unsigned long CQRVManager::GetEngineCaps(QBitArray* caps) {
  if (!caps) return mvc::kBadArgument;
  // Of our engine's capability bits only these are told apart: it wipes
  // objects (4) and clears their free space (5).
  *caps = QBitArray(64);
  caps->setBit(mvc::kCapWipe);
  caps->setBit(mvc::kCapClearFreeSpace);
  return GetStubActProc() ? 0 : kQuarvexNotLoaded;
}

unsigned long CQRVManager::Open(unsigned options) {
  if (m_open) return BuildObjects();
  auto start = EngineLibraryEntry<EngineStartProc>("QrvStartEngine");
  if (!start) return kQuarvexNotLoaded;
  // Of the opener's options the engine takes one at its start: recorders
  // that write disc images (the opener of a backup asks for them).
  const std::uint32_t e = start(options & mvc::kOpenWithRecorderImages);
  if (e != 0 && e != mvc::kEngineAlreadyRuns) return e;
  // Closing every step leaves the engine running: it stays the one this
  // manager started.
  m_startedEngine = m_startedEngine || e == 0;
  // The wizard's work goes into a step of its own above the engine's root.
  LE32 step{};
  if (const std::uint32_t r = Act(0, kActOpenStep, &step, sizeof step)) return r;
  m_steps.push_back(step.Get());
  m_open = true;
  mvcwipe::InstallQuestionHandler(m_repository);
  return BuildObjects();
}

unsigned long CQRVManager::BuildObjects() {
  m_repository->RemoveChildren(RootId());
  m_children.clear();
  m_extents.clear();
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
    // The smallest size each volume can take, for the planning wizards.
    info->flags = kInfoUseMinSectors;
    return Act(CurrentStepHandle(), kActPartitionInfo, info, sizeof *info) == 0 ? q.result.Get() : 0;
  };
  unsigned d = 0;
  const auto add = [this, &d](const QVariant& parent, const QVariant& diskId, const PartitionInfo& p,
                              std::uint32_t handle, unsigned index, bool logical) {
    const bool free = p.typeId == 0;
    const bool extended = p.stateFlags & kStateExtended;
    const QVariant id = StableId(free ? QStringLiteral("f%1:%2").arg(d).arg(p.firstSector.Get())
                                      : QStringLiteral("p%1:%2:%3")
                                            .arg(d)
                                            .arg(p.info.flags.Get() & 3u)
                                            .arg(p.info.partitionNumber.Get()));
    CMVCRepositoryObject* o = m_repository->AddObject(
        id, parent, free ? mvc::kTypeFreeSpace : extended ? mvc::kTypeExtended : mvc::kTypePartition, handle);
    const QString path = QString::fromUtf8(p.devicePath, static_cast<int>(strnlen(p.devicePath, sizeof p.devicePath)));
    const std::uint64_t sectors = p.sectorCount64.Get() ? p.sectorCount64.Get() : p.sectorCount.Get();
    if (!free && !extended) m_extents.append({id, p.firstSector.Get(), sectors});
    o->Set(mvc::kPropShownSize, qulonglong{sectors * 512});
    o->Set(mvc::kPropSizeBytes, qulonglong{sectors * 512});
    o->Set(mvc::kPropShownUsed, qulonglong{std::uint64_t{p.usedSectors.Get()} * 512});
    o->Set(mvc::kPropName, free ? QStringLiteral("Free space") : QStringLiteral("Partition %1").arg(index + 1));
    o->Set(mvc::kPropDevicePath, path);
    // Where the system mounted the volume, if it did.
    QString mountPoint;
    if (!path.isEmpty())
      for (const QStorageInfo& v : QStorageInfo::mountedVolumes())
        if (QString::fromUtf8(v.device()) == path) mountPoint = v.rootPath();
    o->Set(mvc::kPropMounted, !mountPoint.isEmpty());
    o->Set(mvc::kPropMountPoint, mountPoint);
    // Partition addresses name a volume by its disk's and its own number;
    // its root is reached through the driver by the address's URL.
    if (!free && !extended) {
      o->Set(mvc::kPropPath, QStringLiteral("zyn://disk%1.part%2.partlog%3.primary%4/")
                                 .arg(d + 1)
                                 .arg(p.partitionNumber.Get())
                                 .arg(logical ? index + 1 : 0)
                                 .arg(logical ? QStringLiteral("no") : QStringLiteral("yes")));
      o->Set(mvc::kPropPartitionNumber, p.partitionNumber.Get());
      o->Set(mvc::kPropVolumeLabel,
             QString::fromUtf8(p.label, static_cast<int>(strnlen(p.label, sizeof p.label))).trimmed());
    }
    Describe(o, p, diskId, d + 1, logical);
    // What the wipe wizard reads besides: its capability bits.
    mvcwipe::AddWipeCapabilities(o, free, extended, p.stateFlags & kStateFormatted);
    return id;
  };
  for (; d < pc.diskCount && d < kPcRecordDiskRoom; ++d) {
    const std::uint32_t disk = pc.disks[d].Get();
    const QVariant diskId = StableId(QStringLiteral("d%1").arg(d));
    const mvcwipe::EngineDiskFacts facts = mvcwipe::ReadDiskFacts(CurrentStepHandle(), disk);
    CMVCRepositoryObject* diskObject = m_repository->AddObject(diskId, QVariant(), mvc::kTypeDisk, disk);
    diskObject->Set(mvc::kPropName, QStringLiteral("Hard disk %1").arg(d + 1));
    m_children.append(diskId);
    for (std::uint32_t i = 0;; ++i) {
      PartitionInfo p{};
      const std::uint32_t h = partition(disk, i, 0xFFFFFFFF, &p);
      if (!h) break;
      const QVariant pid = add(diskId, diskId, p, h, i, false);
      if (!(p.stateFlags & kStateExtended)) continue;
      for (std::uint32_t j = 0;; ++j) {
        PartitionInfo l{};
        const std::uint32_t lh = partition(disk, j, 0, &l);
        if (!lh) break;
        add(pid, diskId, l, lh, j, true);
      }
    }
    if (const unsigned long e = DescribeDisk(diskObject, disk, d + 1)) return e;
    mvcwipe::AddDiskWipeFacts(diskObject, facts);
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
  m_afterApply.clear();
  m_expectedSectors = 0;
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
  std::uint32_t e = ApplyWithLog(CurrentStepHandle(), &unused);
  // An applied step is gone; the engine's root model stands again.
  m_steps.clear();
  LE32 step{};
  if (Act(0, kActOpenStep, &step, sizeof step) == 0) m_steps.push_back(step.Get());
  // What follows the apply works on the model the apply left, whose
  // objects carry the handles of the new step.
  (void)BuildObjects();
  std::vector<std::function<unsigned long()>> after;
  after.swap(m_afterApply);
  for (auto& work : after)
    if (e == 0) e = static_cast<std::uint32_t>(work());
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

QVariant CQRVManager::PartitionAt(std::uint64_t firstSector, std::uint64_t sectors) const {
  for (const Extent& e : m_extents)
    if (e.first == firstSector && e.sectors == sectors) return e.id;
  return QVariant();
}

unsigned long CQRVManager::EngineAct(std::int32_t action, void* record, std::uint32_t length) {
  if (!m_open) return mvc::kObjectNotFound;
  return ::Act(CurrentStepHandle(), action, record, length);
}

unsigned long CQRVManager::ActNow(std::int32_t action, void* record, std::uint32_t length, unsigned command) {
  if (!m_open) return mvc::kObjectNotFound;
  LE32 own{};
  if (const std::uint32_t e = ::Act(CurrentStepHandle(), kActOpenStep, &own, sizeof own)) return e;
  std::uint32_t e = ::Act(own.Get(), action, record, length);
  LE32 unused{};
  if (e == 0) {
    mvcprogress::CRunProgress progress(m_repository, command, 0);
    e = ::Act(own.Get(), kActApply, &unused, sizeof unused);
    // A failed apply leaves its step, and any below it that did not get
    // through, standing with what they held: they are closed, so that
    // nothing of the refused command waits for a later apply and the
    // steps below stand again as after any apply.
    if (e != 0 && e != zerr::kRestartNeeded)
      for (std::uint32_t step = own.Get(), guard = 0; step != 0 && guard < 64; ++guard) {
        LE32 previous{};
        if (::Act(step, kActCloseStep, &previous, sizeof previous) != 0) break;
        step = previous.Get();
      }
  } else {
    LE32 previous{};
    (void)::Act(own.Get(), kActCloseStep, &previous, sizeof previous);
    return e;
  }
  // Applying ends the chain of steps: as many stand again, empty, for the
  // callers that opened them to close.
  const std::size_t depth = m_steps.size();
  m_steps.clear();
  for (std::size_t i = 0; i < depth; ++i) {
    LE32 step{};
    if (::Act(CurrentStepHandle(), kActOpenStep, &step, sizeof step) != 0) break;
    m_steps.push_back(step.Get());
  }
  (void)BuildObjects();
  return e;
}

namespace {
}  // namespace

int CEngineLogReader::Read(int, EngineLogRecord* record, int* position) const {
  if (!m_started || !record || !position || *position < 0 || *position >= m_records.size()) return 1;
  *record = m_records[*position];
  ++*position;
  return 0;
}

std::uint32_t CQRVManager::ApplyWithLog(std::uint32_t step, void* record) {
  std::uint32_t e;
  {
    // The engine's progress and log reach the handler while it applies.
    mvcprogress::CRunProgress progress(m_repository, mvc::kApply, m_expectedSectors);
    e = Act(step, kActApply, record, 4);
  }
  m_expectedSectors = 0;
  // The log is offered to the handler as the engine's log question.
  QObject* handler = m_repository->EventHandler();
  if (m_repository->LogReader()->Count() > 0 && handler && handler->property(mvc::kTakesEngineLog).toBool())
    (void)m_repository->AskQuestion(kQuestionLog, 0);
  return e;
}

unsigned long CQRVManager::GenerateScript(const CGenerateScriptArgs* arg) {
  constexpr std::int32_t kActGenerateScript = 296;
  constexpr std::size_t kScriptOptions = 8, kScriptPath = 384;
  if (!m_open) return mvc::kObjectNotFound;
  if (!arg) return mvc::kBadArgument;
  const QByteArray path = QFile::encodeName(arg->GetPath());
  if (path.isEmpty() || path.contains('\0')) return mvc::kBadArgument;
  std::vector<std::uint8_t> record(kScriptPath + static_cast<std::size_t>(path.size()) + 1, 0);
  const auto length = static_cast<std::uint32_t>(record.size());
  std::memcpy(record.data(), &length, 4);
  const std::uint32_t options = arg->GetOptions();
  std::memcpy(record.data() + kScriptOptions, &options, 4);
  std::memcpy(record.data() + kScriptPath, path.constData(), static_cast<std::size_t>(path.size()));
  return Act(CurrentStepHandle(), kActGenerateScript, record.data(), length);
}

unsigned long CQRVManager::FileBackup(const CFileBackupArgs* arg) {
  if (!m_open) return mvc::kObjectNotFound;
  if (!arg) return mvc::kBadArgument;
  backup::FileBackupRequest request;
  request.location = arg->backupLocation().toStdString();
  request.include = arg->includeMask().toStdString();
  request.exclude = arg->excludeMask().toStdString();
  request.comment = arg->backupComment().toStdString();
  for (const QString& entry : arg->WorkingsetConstraints()) {
    if (!entry.startsWith(QLatin1String("zyn://"))) {
      request.entries.push_back(entry.toStdString());
      continue;
    }
    // A file or folder of a partition's volume: the engine knows the
    // partition by its handle.
    const QString address = entry.mid(6).section(QLatin1Char('/'), 0, 0);
    const QString path = QLatin1Char('/') + entry.mid(6).section(QLatin1Char('/'), 1);
    IZYNKAddress* a = CreateZynkAddress(address);
    QVariant id;
    void* handle = nullptr;
    CRWBlockMPtr block;
    const bool found = a && a->IsValid() && GetPartInfo(m_repository, a, &id, &handle, &block);
    block = CRWBlockMPtr();
    if (a) a->Release();
    if (!found || !handle) return mvc::kObjectNotFound;
    request.entries.push_back("zyn://" + std::to_string(reinterpret_cast<std::uintptr_t>(handle)) + path.toStdString());
  }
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
  // A wizard that closed every step, the manager's own among them, leaves
  // the manager closed: the engine it started is stopped all the same.
  if (!m_open && !m_startedEngine) return;
  if (m_open) {
    m_open = false;
    // The steps this manager opened are closed, newest first: an engine that
    // goes on running (another manager started it) keeps no step of ours.
    for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) {
      LE32 previous{};
      (void)Act(*it, kActCloseStep, &previous, sizeof previous);
    }
  }
  mvcwipe::RemoveQuestionHandler(m_repository);
  m_steps.clear();
  m_afterApply.clear();
  m_repository->RemoveChildren(RootId());
  m_children.clear();
  // Only the engine this manager started is stopped.
  if (!m_startedEngine) return;
  m_startedEngine = false;
  if (auto stop = EngineLibraryEntry<EngineStopProc>("QrvStopEngine")) (void)stop();
}

// ---- archives ------------------------------------------------------------------------------

namespace {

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

void CQRVManager::KeepArchive(const QVariant& id, std::uint32_t handle) { m_archives.insert(id.toString(), handle); }

void CQRVManager::ForgetArchive(const QVariant& id) { m_archives.remove(id.toString()); }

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
