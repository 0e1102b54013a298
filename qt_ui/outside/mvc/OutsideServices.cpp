// The outside services of the desktop base library.
#include "qt_ui/outside/mvc/OutsideServices.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commctls/DiskNames.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynDriver.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"
#include "qt_ui/outside/mvc/WipeCommands.h"

namespace {
constexpr std::uint32_t kProgressRecordSize = 24;
constexpr unsigned long kClosed = 0x2000001, kAborted = 65681, kRestartNeeded = 73753;
std::vector<std::array<std::uint32_t, 6>> g_stored;
std::array<std::uint32_t, 6> g_progress{};
std::atomic<int> g_enumerators{0};
}  // namespace

bool IsSilentError(unsigned long code) { return code == 0 || code == kClosed || code == kAborted; }

namespace outside {

unsigned long StoreProgressClientInfo() {
  g_stored.push_back(g_progress);
  return 0;
}

unsigned long SetProgressClientInfo(const void* record) {
  if (!record) return holvaneerr::kInvalidArgument;
  std::array<std::uint32_t, 6> r{};
  std::memcpy(r.data(), record, sizeof r);
  if (r[0] != kProgressRecordSize) return holvaneerr::kInvalidStructSize;
  g_progress = r;
  return 0;
}

unsigned long RestoreProgressClientInfo() {
  if (g_stored.empty()) return holvaneerr::kUnexpected;
  g_progress = g_stored.back();
  g_stored.pop_back();
  return 0;
}

bool GetProgressClientInfo(std::uint32_t out[6]) {
  std::memcpy(out, g_progress.data(), sizeof g_progress);
  return g_progress[0] == kProgressRecordSize;
}

}  // namespace outside

bool CheckQRVLibrary(QString* text) {
  if (GetStubActProc()) return true;
  if (text) *text = QCoreApplication::translate("Holvane", "The engine library libqrv.so could not be loaded.");
  return false;
}

bool CheckQRVLibraryVersion(QString* text) {
  // The engine library is built with this system: there is one version.
  return CheckQRVLibrary(text);
}

namespace {
// The partition device behind an address, held by the returned block; none
// once the repository is gone.
bool OpenBlock(CMVCRepositoryBase* repository, bool guarded, const QPointer<QObject>& guard, IZYNKAddress* address,
               CRWBlockMPtr* block) {
  if (!block) return false;
  *block = CRWBlockMPtr();
  if (!repository || !address || !address->IsValid() || (guarded && guard.isNull())) return false;
  QVariant id;
  void* handle = nullptr;
  return GetPartInfo(repository, address, &id, &handle, block) && block->get();
}

QVariant Value(CMVCRepositoryBase* repository, unsigned property, const QVariant& id) {
  QVariant value;
  return repository->GetValue(property, id, &value) == 0 ? value : QVariant();
}
}  // namespace

CRepositoryItemEnum::CRepositoryItemEnum(CMVCRepositoryBase* repository, const QVariant& root)
    : m_repository(repository),
      m_guard(dynamic_cast<QObject*>(repository)),
      m_guarded(dynamic_cast<QObject*>(repository) != nullptr),
      m_root(root) {
  ++g_enumerators;
}

bool CRepositoryItemEnum::Release() {
  if (--m_count > 0) return false;
  delete this;
  --g_enumerators;
  return true;
}

int CRepositoryItemEnum::LiveCount() { return g_enumerators; }

bool CRepositoryItemEnum::QueryInterface(const GUID&, void** out) {
  // No Vorlane list: the hidden backup partition's volumes are not listed here.
  if (out) *out = nullptr;
  return false;
}

void CRepositoryItemEnum::ResetPartitions() {
  m_partitions.clear();
  m_next = -1;
}

bool CRepositoryItemEnum::NextPartition(IZYNKAddress** address, int* kindNumber, QString* name) {
  if (!address) return false;
  *address = nullptr;
  if (m_next < 0) {
    m_next = 0;
    m_partitions.clear();
    if (!m_repository || (m_guarded && m_guard.isNull())) return false;
    // Depth first over the children lists: the disks in the repository's
    // order, each disk's volumes in its table's order, logical volumes
    // inside their extended partition.
    QList<QVariant> stack{m_root};
    QMap<unsigned, unsigned> logicals;  // per disk, logical volumes seen
    for (int visited = 0; !stack.isEmpty() && visited < 100000; ++visited) {
      const QVariant id = stack.takeLast();
      const QList<QVariant> children = Value(m_repository, mvc::kPropChildren, id).toList();
      for (auto it = children.crbegin(); it != children.crend(); ++it) stack.append(*it);
      if (id == m_root) continue;
      const QVariant partition = Value(m_repository, mvc::kPropPartitionNumber, id),
                     disk = Value(m_repository, mvc::kPropDiskNumber, id);
      if (!partition.isValid() || !disk.isValid()) continue;
      const bool primary = Value(m_repository, mvc::kPropDiskLevel, id).toBool();
      const unsigned logical = primary ? 0 : ++logicals[disk.toUInt()];
      const QString fs = Value(m_repository, mvc::kPropDisplayFs, id).toString(),
                    label = Value(m_repository, mvc::kPropVolumeLabel, id).toString();
      // "disk-partition", as the partition address numbers the volume.
      QString shown = QStringLiteral("%1-%2").arg(disk.toUInt()).arg(partition.toUInt());
      if (!label.isEmpty()) shown += QLatin1Char(' ') + label;
      if (!fs.isEmpty()) shown += QStringLiteral(" (%1)").arg(fs);
      m_partitions.append({QStringLiteral("disk%1.part%2.partlog%3.primary%4")
                               .arg(disk.toUInt())
                               .arg(partition.toUInt())
                               .arg(logical)
                               .arg(primary ? QStringLiteral("yes") : QStringLiteral("no")),
                           shown, KindFromName(fs.toUpper())});
    }
  }
  while (m_next < m_partitions.size()) {
    const Entry& e = m_partitions[m_next++];
    IZYNKAddress* a = CreateZynkAddress(e.address);
    if (!a) continue;
    if (!a->IsValid()) {
      a->Release();
      continue;
    }
    *address = a;
    if (kindNumber) *kindNumber = e.kind;
    if (name) *name = e.name;
    return true;
  }
  return false;
}

void CRepositoryItemEnum::ResetRecorders() {
  m_recorders.clear();
  m_nextRecorder = -1;
}

bool CRepositoryItemEnum::NextRecorder(int* burnerId, QString* name, QString* secondName) {
  constexpr std::int32_t kActGetBurners = 283, kActBurnerInfo = 292;
  constexpr std::size_t kInfoSize = 517, kInfoVendor = 5, kInfoProduct = 261, kTextRoom = 256;
  if (m_nextRecorder < 0) {
    m_nextRecorder = 0;
    m_recorders.clear();
    if (!m_repository || (m_guarded && m_guard.isNull())) return false;
    // The engine's list: its length at byte 4, the drive numbers from byte 5.
    std::uint8_t list[5 + 255] = {};
    list[4] = 255;
    if (mvc::EngineAct(0, kActGetBurners, list, sizeof list) == 0) {
      for (int i = 0; i < list[4]; ++i) {
        std::uint8_t info[kInfoSize] = {};
        info[0] = list[5 + i];
        if (mvc::EngineAct(0, kActBurnerInfo, info, sizeof info) != 0) continue;
        const auto text = [&info](std::size_t at) {
          const char* p = reinterpret_cast<const char*>(info + at);
          return QString::fromLatin1(p, static_cast<int>(strnlen(p, kTextRoom))).trimmed();
        };
        m_recorders.append({list[5 + i], text(kInfoProduct), text(kInfoVendor)});
      }
    }
  }
  if (m_nextRecorder >= m_recorders.size()) return false;
  const RecorderEntry& r = m_recorders[m_nextRecorder++];
  if (burnerId) *burnerId = r.id;
  if (name) *name = r.product;
  if (secondName) *secondName = r.vendor;
  return true;
}

bool CRepositoryItemEnum::OpenPartitionBlock(IZYNKAddress* address, CRWBlockMPtr* block) {
  return OpenBlock(m_repository, m_guarded, m_guard, address, block);
}

IFsItemEnum* GetZYNKEnumerator(CMVCRepositoryBase* repository, const QVariant& root) {
  if (!repository || !root.isValid()) return nullptr;
  return new CRepositoryItemEnum(repository, root);
}

unsigned long ZQAHelpers::CZQAPrivate::InitializeZQACache(CMVCRepositoryBase* repository) {
  return repository ? 0 : holvaneerr::kInvalidArgument;
}
void ZQAHelpers::CZQAPrivate::ShutdownZQACache() {}
// The protocols' repository: the partitions archives on a partition are
// opened in, and whose volumes the browser reads through the driver. The
// driver holds the partition's device for as long as it reads it; the
// repository gives it back when the driver lets go.
unsigned long InitializeZYNProtocolLib(IFsItemEnum* enumerator) {
  auto* items = dynamic_cast<CRepositoryItemEnum*>(enumerator);
  if (!items || !items->Repository()) return holvaneerr::kInvalidArgument;
  CMVCRepositoryBase* repository = items->Repository();
  SetZynRepository(repository);
  QObject* object = dynamic_cast<QObject*>(repository);
  const QPointer<QObject> guard(object);
  const bool guarded = object != nullptr;
  // The browser reaches a volume through the engine host's driver instance
  // of the partition, the one every browsing object of the process shares,
  // which the engine keeps from writes while it holds the partition.
  SetZynPartitionProvider([repository, guard, guarded](IZYNKAddress* address) -> std::shared_ptr<ZYNK::CRWBlock> {
    if (!repository || !address || !address->IsValid() || (guarded && guard.isNull())) return nullptr;
    QVariant id;
    void* handle = nullptr;
    if (!GetPartObject(repository, address, &id, &handle) || !handle) return nullptr;
    return std::shared_ptr<ZYNK::CRWBlock>(
        NewSharedVolumeBlock(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle))));
  });
  return 0;
}
void UninitializeZYNProtocolLib() {
  SetZynPartitionProvider(nullptr);
  SetZynRepository(nullptr);
}
unsigned long CZQAProtocol::InitializeZQAProtocol(CMVCRepositoryBase* repository) {
  return repository ? 0 : holvaneerr::kInvalidArgument;
}
void CZQAProtocol::ShutdownZQAProtocol() {}

QString GetIconName(unsigned id, const char*) {
  switch (id & 0xFFFF) {
    case 1: return QStringLiteral("info_small");
    case 2: return QStringLiteral("warning_small");
    case 3: return QStringLiteral("error_small");
    default: return QString();
  }
}

int DefCriticalEventHandler(int question, int additional, const QString& caption, QWidget* parent, IFsItemEnum*) {
  const QString text = QCoreApplication::translate("Holvane", "The operation asks question %1 (%2). Continue?")
                           .arg(question)
                           .arg(additional);
  // 3 "Yes" (default), 4 "No" (escape).
  const int button = VandrelMsgBox(parent, caption, text, QString(), QString(), kIconQuestion, 3 | 0x100, 4 | 0x200,
                                   0, QString(), nullptr);
  return button == 3 ? 1 : 0;
}

bool RestartSystem(QWidget* parent, const QString&, CMVCRepositoryBase*, const QVariant&, const QString&,
                   const QString&, bool, bool quiet) {
  if (!quiet)
    IssueErrorMessage(parent, QCoreApplication::translate(
                                  "Holvane", "The computer cannot be restarted from here. Please restart it yourself."));
  return false;
}

bool PowerOff(QWidget* parent, CMVCRepositoryBase*, const QVariant&) {
  IssueErrorMessage(parent, QCoreApplication::translate(
                                "Holvane", "The computer cannot be switched off from here. Please switch it off yourself."));
  return false;
}

bool IsRestardRequired(unsigned long code) { return code == kRestartNeeded; }

void PropagateBackgroundMode(QWidget* widget) {
  if (!widget || !widget->parentWidget()) return;
  widget->setAutoFillBackground(widget->parentWidget()->autoFillBackground());
  widget->setBackgroundRole(widget->parentWidget()->backgroundRole());
}

bool IsMountSupported(CMVCRepositoryBase*, const QVariant&) { return false; }

QString GetFormattedMsg(unsigned long code) {
  QString text;
  GetErrorDescription(code, nullptr, text);
  return QStringLiteral("%1 (0x%2)").arg(text).arg(code, 0, 16);
}

QString GetScriptHostFilePath() { return GetAppSubDirectory(4) + QStringLiteral("engine_driver"); }
