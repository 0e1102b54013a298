// The library context and the bodies of the seven exports.
#include <QApplication>
#include <QDir>
#include <QTranslator>
#include <cstring>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/OutsideServices.h"

namespace {

constexpr unsigned kModeChecks = 1, kModeHostRepository = 4;

const WizardLibDescriptor* g_library = nullptr;
// Built when the library is loaded, its root id destroyed when unloaded.
WIZARD_CONTEXT g_context;

struct ShutdownSteps {
  bool restoreProgress = true;
  bool uninitZyn = true;
};

void LibraryShutdown(const ShutdownSteps& steps) {
  WIZARD_CONTEXT& c = g_context;
  CZQAProtocol::ShutdownZQAProtocol();
  if (steps.uninitZyn) UninitializeZYNProtocolLib();
  // The library's reference goes; a browser still open holds its own.
  if (c.ItemEnumerator) c.ItemEnumerator->Release();
  c.ItemEnumerator = nullptr;
  ZQAHelpers::CZQAPrivate::ShutdownZQACache();
  if (steps.restoreProgress) (void)outside::RestoreProgressClientInfo();
  c.Release();
  if (c.Translator) {
    QCoreApplication::removeTranslator(c.Translator);
    delete c.Translator;
    c.Translator = nullptr;
  }
}

std::uint32_t LibraryInit(CMVCRepository* repository, QVariant* rootId, unsigned mode) {
  WIZARD_CONTEXT& c = g_context;
  if (!HolvaneIsInitialized()) return wizres::kHolvaneNotInitialised;
  const bool host = mode & kModeHostRepository;
  if (host && (!repository || !rootId || !rootId->isValid())) return wizres::kBadArgument;
  if (c.Repository) return wizres::kAlreadyInitialised;
  (void)InstallTranslator(QString::fromLatin1(g_library->baseName), nullptr, &c.Translator);
  ++c.UseCount;

  ShutdownSteps steps{false, false};
  const auto fail = [&steps](std::uint32_t code) {
    LibraryShutdown(steps);
    return code;
  };
  const auto shown = [&fail](unsigned long code) { return fail(IssueError(nullptr, static_cast<unsigned>(code), nullptr, nullptr)); };

  if (host) {
    c.OwnRepository = false;
    c.Repository = repository;
    c.RootId = *rootId;
  } else {
    c.OwnRepository = true;
    c.Repository = new CMVCRepository;
    auto* manager = new CQRVManager(c.Repository, c.Repository, "qrvmanager");
    QVariant id;
    if (const unsigned long e = manager->GetValue(mvc::kPropId, &id)) return shown(e);
    c.RootId = id;
  }
  QString text;
  if ((mode & kModeChecks) && !CheckQRVLibrary(&text)) {
    IssueErrorMessage(nullptr, text);
    return fail(wizres::kEngineCheckFailed);
  }
  if (const unsigned long e = outside::StoreProgressClientInfo()) return shown(e);
  steps.restoreProgress = true;
  const std::uint32_t progress[6] = {24, 2, 0, 0, 0, 0};
  if (const unsigned long e = outside::SetProgressClientInfo(progress)) return shown(e);
  if ((mode & kModeChecks) && !CheckQRVLibraryVersion(&text)) {
    IssueErrorMessage(nullptr, text);
    return fail(wizres::kEngineCheckFailed);
  }
  c.ItemEnumerator = GetZYNKEnumerator(c.Repository, c.RootId);
  if (!c.ItemEnumerator) return fail(wizres::kNoEnumerator);
  if (const unsigned long e = ZQAHelpers::CZQAPrivate::InitializeZQACache(c.Repository)) return shown(e);
  if (const unsigned long e = InitializeZYNProtocolLib(c.ItemEnumerator)) return shown(e);
  steps.uninitZyn = true;
  if (const unsigned long e = CZQAProtocol::InitializeZQAProtocol(c.Repository)) return shown(e);
  return 0;
}

}  // namespace

void WIZARD_CONTEXT::Release() {
  if (--UseCount > 0) return;
  UseCount = 0;
  if (OwnRepository && Repository) CMVCRepository::DeleteInstance(Repository);
  Repository = nullptr;
  Settings = nullptr;
  RootId.clear();
  RootId = QVariant();
}

namespace wizardlib {

const WizardLibDescriptor* Library() { return g_library; }
WIZARD_CONTEXT& Context() { return g_context; }

QList<DriverVolume> DriverVolumes() {
  QList<DriverVolume> out;
  IFsItemEnum* items = g_context.ItemEnumerator;
  if (!items) return out;
  items->ResetPartitions();
  IZYNKAddress* address = nullptr;
  int number = 0;
  QString name;
  while (items->NextPartition(&address, &number, &name) && address) {
    char16_t* text = address->GetText();
    out.append({QStringLiteral("%1://%2/%3").arg(QStringLiteral("zyn"), QString::fromUtf16(text), QString()), name,
                number});
    address->FreeText(text);
    address->Release();
    address = nullptr;
  }
  return out;
}

QString PictureName(const char* suffix) {
  return g_library ? QString::fromLatin1(g_library->picturePrefix) + QLatin1String(suffix) : QString();
}

std::uint32_t InitWizardLib(const WizardLibDescriptor& d, bool flag) {
  g_library = &d;
  QVariant none;
  return LibraryInit(nullptr, &none, flag ? 3 : 1);
}

std::uint32_t InitWizardLibWithRepository(const WizardLibDescriptor& d, CMVCRepository* repository, QVariant* rootId) {
  g_library = &d;
  return LibraryInit(repository, rootId, kModeHostRepository);
}

std::uint32_t StartWizard(const WizardLibDescriptor& d, QWidget* parent, CPropertyBag* settings) {
  g_library = &d;
  if (!settings) return wizres::kBadArgument;
  if (!qApp) return wizres::kNoApplication;
  if (!g_context.Repository) return wizres::kNotInitialised;
  const QString previous = QDir::currentPath();
  QDir::setCurrent(GetAppSubDirectory(4));
  g_context.Settings = settings;
  IWizardModel* model = d.createModel();
  std::uint32_t result = model->Init(&g_context);
  if (result == 0) {
    result = model->CreateWizard(parent);
    if (result == 0) {
      result = model->Run();
      model->DestroyWizard();
    }
    model->Done();
  }
  model->Release();
  if (!previous.isEmpty()) QDir::setCurrent(previous);
  return result;
}

bool CanExecuteWizard(const WizardLibDescriptor& d, CMVCRepository* repository, CPropertyBag* settings) {
  g_library = &d;
  if (!repository || !settings) return false;
  WIZARD_CONTEXT temporary;
  temporary.UseCount = 0;
  temporary.Repository = repository;
  temporary.RootId = repository->GetQRVRootID();
  temporary.Settings = settings;
  temporary.OwnRepository = false;
  IWizardModel* model = d.createModel();
  bool answer = false;
  if (model->Init(&temporary) == 0) {
    answer = model->CanExecute();
    model->Done();
  } else {
    // Init counted a reference; give it back without deleting anything.
    temporary.OwnRepository = false;
    temporary.Release();
  }
  model->Release();
  return answer;
}

std::uint32_t DoneWithWizardLib(const WizardLibDescriptor& d) {
  g_library = &d;
  if (!qApp) return wizres::kNoApplication;
  if (!g_context.Repository) return wizres::kNotInitialised;
  LibraryShutdown({});
  return 0;
}

std::uint32_t GetWizardLibVersionInfo(const WizardLibDescriptor& d, WIZARD_LIB_VERSION_INFO* info) {
  g_library = &d;
  if (!qApp) return wizres::kNoApplication;
  if (!info || info->Size != sizeof(WIZARD_LIB_VERSION_INFO)) return wizres::kBadArgument;
  info->Version = d.version;
  info->Reserved1 = 0;
  info->Reserved2 = 0;
  info->Flags = d.flags;
  return 0;
}

std::uint32_t GetWizardInfo(const WizardLibDescriptor& d, WIZARD_INFO* info) {
  g_library = &d;
  if (!qApp) return wizres::kNoApplication;
  if (!info) return wizres::kBadArgument;
  info->Title = d.title();
  info->Description = d.description();
  info->Caption = info->Title;
  info->LargePixmap = QPixmap::fromImage(LoadResourceImage(PictureName("_large")));
  info->SmallPixmap = QPixmap::fromImage(LoadResourceImage(PictureName("_small")));
  return 0;
}

}  // namespace wizardlib
