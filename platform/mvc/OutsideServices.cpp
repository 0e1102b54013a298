// The outside services of the desktop base library.
#include "platform/mvc/OutsideServices.h"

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
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

namespace {
constexpr std::uint32_t kProgressRecordSize = 24;
constexpr unsigned long kClosed = 0x2000001, kAborted = 65681, kRestartNeeded = 73753;
std::vector<std::array<std::uint32_t, 6>> g_stored;
std::array<std::uint32_t, 6> g_progress{};
std::atomic<int> g_enumerators{0};
}  // namespace

bool IsSilentError(unsigned long code) { return code == 0 || code == kClosed || code == kAborted; }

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

bool CheckQRVLibrary(QString* text) {
  if (GetStubActProc()) return true;
  if (text) *text = QCoreApplication::translate("Holvane", "The engine library libqrv.so could not be loaded.");
  return false;
}

bool CheckQRVLibraryVersion(QString* text) {
  // The engine library is built with this system: there is one version.
  return CheckQRVLibrary(text);
}

bool IFsItemEnum::Release() {
  if (--m_count > 0) return false;
  delete this;
  --g_enumerators;
  return true;
}

int IFsItemEnum::LiveCount() { return g_enumerators; }

IFsItemEnum* GetZYNKEnumerator(CMVCRepositoryBase* repository, const QVariant& root) {
  if (!repository || !root.isValid()) return nullptr;
  ++g_enumerators;
  return new IFsItemEnum(repository, root);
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
  if (!enumerator || !enumerator->Repository()) return holvaneerr::kInvalidArgument;
  CMVCRepositoryBase* repository = enumerator->Repository();
  SetZynRepository(repository);
  QObject* object = dynamic_cast<QObject*>(repository);
  const QPointer<QObject> guard(object);
  const bool guarded = object != nullptr;
  SetZynPartitionProvider([repository, guard, guarded](IZYNKAddress* address) -> std::shared_ptr<ZYNK::CRWBlock> {
    if (!address || !address->IsValid() || (guarded && guard.isNull())) return nullptr;
    QVariant id;
    void* handle = nullptr;
    CRWBlockMPtr block;
    if (!GetPartInfo(repository, address, &id, &handle, &block) || !block.get()) return nullptr;
    auto* device = static_cast<ZYNK::CRWBlock*>(block.get()->GetBlock());
    if (!device) return nullptr;
    // The device lives while the pointer does: its deleter keeps the block.
    return std::shared_ptr<ZYNK::CRWBlock>(device, [block](ZYNK::CRWBlock*) mutable { block = CRWBlockMPtr(); });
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
