#pragma once
// The wizard library interface: the seven exports every wizard library
// offers its host, the records they exchange, the library-wide context, and
// the result codes of the framework.
#include <QPixmap>
#include <QString>
#include <QList>
#include <QVariant>
#include <cstdint>

class CMVCRepository;
class CPropertyBag;
class IFsItemEnum;
class QTranslator;
class QWidget;

namespace wizres {
inline constexpr std::uint32_t kNoEnumerator = 0x1000101;  // also a tree walk without a repository
inline constexpr std::uint32_t kWalkStop = 0x1000103;
inline constexpr std::uint32_t kWalkSkipChildren = 0x1000104;
inline constexpr std::uint32_t kClosed = 0x2000001;
inline constexpr std::uint32_t kBadArgument = 0x2000002;
inline constexpr std::uint32_t kNoContext = 0x2000003;
inline constexpr std::uint32_t kNotInitialised = 0x2000004;
inline constexpr std::uint32_t kAlreadyInitialised = 0x2000005;
inline constexpr std::uint32_t kEngineCheckFailed = 0x2000007;
inline constexpr std::uint32_t kMissingWidget = 0x200000a;
inline constexpr std::uint32_t kScheduleFailed = 0x200000c;
inline constexpr std::uint32_t kNoApplication = 0x200000d;
inline constexpr std::uint32_t kArchiveNotUsable = 0x200000e;
inline constexpr std::uint32_t kHolvaneNotInitialised = 0x3000005;
}  // namespace wizres

// The one context of a library: the repository it works on, the root
// object, the host's settings of the current run and the translator.
struct WIZARD_CONTEXT {
  std::int32_t UseCount = 0;
  CMVCRepository* Repository = nullptr;
  QVariant RootId;
  CPropertyBag* Settings = nullptr;
  bool OwnRepository = true;
  IFsItemEnum* ItemEnumerator = nullptr;
  QTranslator* Translator = nullptr;
  // At 0 holders an own repository is deleted and the run's values dropped.
  void Release();
};

// Filled by GetWizardInfo; the host owns it.
struct WIZARD_INFO {
  std::uint32_t Reserved = 0;
  QString Title;
  QString Caption;
  QString Description;
  QPixmap LargePixmap;
  QPixmap SmallPixmap;
};

struct WIZARD_LIB_VERSION_INFO {
  std::uint32_t Size;  // 20, set by the host
  std::uint32_t Version;
  std::uint32_t Reserved1;
  std::uint32_t Reserved2;
  std::uint32_t Flags;
};
static_assert(sizeof(WIZARD_LIB_VERSION_INFO) == 20);

// The exports, as the host resolves them.
extern "C" {
using InitWizardLibProc = std::uint32_t (*)(bool);
using InitWizardLibWithRepositoryProc = std::uint32_t (*)(CMVCRepository*, QVariant*);
using StartWizardProc = std::uint32_t (*)(QWidget*, CPropertyBag*);
using GetWizardInfoProc = std::uint32_t (*)(WIZARD_INFO*);
using CanExecuteWizardProc = bool (*)(CMVCRepository*, CPropertyBag*);
using DoneWithWizardLibProc = std::uint32_t (*)();
using GetWizardLibVersionInfoProc = std::uint32_t (*)(WIZARD_LIB_VERSION_INFO*);
}

class IWizardModel;

// What differs between the libraries.
struct WizardLibDescriptor {
  const char* baseName;       // the translator's file base name
  const char* picturePrefix;  // "<prefix>_large", "_small", "_wmrk", "_logo"
  std::uint32_t version;
  std::uint32_t flags;
  QString (*title)();
  QString (*description)();
  // The model object of the library's wizard, with one reference.
  IWizardModel* (*createModel)();
};

namespace wizardlib {
// The library this code runs in; set by every export.
const WizardLibDescriptor* Library();
WIZARD_CONTEXT& Context();

std::uint32_t InitWizardLib(const WizardLibDescriptor& d, bool flag);
std::uint32_t InitWizardLibWithRepository(const WizardLibDescriptor& d, CMVCRepository* repository, QVariant* rootId);
std::uint32_t StartWizard(const WizardLibDescriptor& d, QWidget* parent, CPropertyBag* settings);
std::uint32_t GetWizardInfo(const WizardLibDescriptor& d, WIZARD_INFO* info);
bool CanExecuteWizard(const WizardLibDescriptor& d, CMVCRepository* repository, CPropertyBag* settings);
std::uint32_t DoneWithWizardLib(const WizardLibDescriptor& d);
std::uint32_t GetWizardLibVersionInfo(const WizardLibDescriptor& d, WIZARD_LIB_VERSION_INFO* info);
// The volumes of the disks as the driver reads them, from the library's
// item enumerator: each volume root's URL ("zyn://<address>/"), its name
// and its file-system kind number. None without an enumerator.
struct DriverVolume {
  QString url, name;
  int kind = 0;
};
QList<DriverVolume> DriverVolumes();
// The picture of the wizard's prefix and a suffix ("_large" ...).
QString PictureName(const char* suffix);
}  // namespace wizardlib

// Expanded once in each wizard library, with its descriptor.
#define ZYNK_WIZARD_LIBRARY_EXPORTS(descriptor)                                                                  \
  extern "C" __attribute__((visibility("default"))) std::uint32_t InitWizardLib(bool flag) {                     \
    return wizardlib::InitWizardLib(descriptor, flag);                                                           \
  }                                                                                                              \
  extern "C" __attribute__((visibility("default"))) std::uint32_t InitWizardLibWithRepository(                   \
      CMVCRepository* repository, QVariant* rootId) {                                                            \
    return wizardlib::InitWizardLibWithRepository(descriptor, repository, rootId);                               \
  }                                                                                                              \
  extern "C" __attribute__((visibility("default"))) std::uint32_t StartWizard(QWidget* parent,                   \
                                                                               CPropertyBag* settings) {         \
    return wizardlib::StartWizard(descriptor, parent, settings);                                                 \
  }                                                                                                              \
  extern "C" __attribute__((visibility("default"))) std::uint32_t GetWizardInfo(WIZARD_INFO* info) {             \
    return wizardlib::GetWizardInfo(descriptor, info);                                                           \
  }                                                                                                              \
  extern "C" __attribute__((visibility("default"))) bool CanExecuteWizard(CMVCRepository* repository,            \
                                                                          CPropertyBag* settings) {              \
    return wizardlib::CanExecuteWizard(descriptor, repository, settings);                                        \
  }                                                                                                              \
  extern "C" __attribute__((visibility("default"))) std::uint32_t DoneWithWizardLib() {                          \
    return wizardlib::DoneWithWizardLib(descriptor);                                                             \
  }                                                                                                              \
  extern "C" __attribute__((visibility("default"))) std::uint32_t GetWizardLibVersionInfo(                       \
      WIZARD_LIB_VERSION_INFO* info) {                                                                           \
    return wizardlib::GetWizardLibVersionInfo(descriptor, info);                                                 \
  }
