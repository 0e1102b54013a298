#pragma once
// The desktop base library's services that the wizard libraries call and
// whose bodies lie outside this system: error classes, the progress-client
// record, the engine library checks, the file-item enumerator, the archive
// and protocol caches, the question handler, restart and power-off, and a
// few small helpers. Each does what its callers rely on and no more; what
// cannot be done here answers so.
#include <QString>
#include <QVariant>
#include <cstdint>

#include <QList>
#include <QPointer>

#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

class QWidget;

MVC_API bool IsSilentError(unsigned long code);

// The progress-client record: 24 bytes, its first word its size. Store
// keeps the present one for Restore. A namespace of their own: the progress
// library exports functions of these names with its own record.
namespace outside {
MVC_API unsigned long StoreProgressClientInfo();
MVC_API unsigned long SetProgressClientInfo(const void* record);
MVC_API unsigned long RestoreProgressClientInfo();
MVC_API bool GetProgressClientInfo(std::uint32_t out[6]);
}  // namespace outside

// True when the engine library and its engine can be reached; else the text
// to show.
MVC_API bool CheckQRVLibrary(QString* text);
MVC_API bool CheckQRVLibraryVersion(QString* text);

// The file browser's item enumerator over a repository: the volumes with a
// partition number, disk by disk in the order of their disks' tables, the
// block device of a partition address for the file-system driver, and the
// engine's recorders (the drives that write discs, and the emulated ones
// that write disc images when the engine offers them). It lists no Vorlane
// volumes (reference counted).
class MVC_API CRepositoryItemEnum final : public IFsItemEnum {
 public:
  CRepositoryItemEnum(CMVCRepositoryBase* repository, const QVariant& root);
  void AddRef() override { ++m_count; }
  // True when the object is gone.
  bool Release() override;
  bool QueryInterface(const GUID& id, void** out) override;
  void ResetPartitions() override;
  bool NextPartition(IZYNKAddress** address, int* kindNumber, QString* name) override;
  bool OpenPartitionBlock(IZYNKAddress* address, CRWBlockMPtr* block) override;
  void ResetRecorders() override;
  bool NextRecorder(int* burnerId, QString* name, QString* secondName) override;
  CMVCRepositoryBase* Repository() const { return m_repository; }
  QVariant Root() const { return m_root; }
  static int LiveCount();

 private:
  struct Entry {
    QString address, name;
    int kind;
  };
  ~CRepositoryItemEnum() override = default;
  CMVCRepositoryBase* m_repository;
  QPointer<QObject> m_guard;  // the repository, when it is a QObject
  bool m_guarded;
  QVariant m_root;
  int m_count = 1;
  QList<Entry> m_partitions;
  int m_next = -1;  // -1: the list is read at the next NextPartition
  struct RecorderEntry {
    int id;
    QString product, vendor;
  };
  QList<RecorderEntry> m_recorders;
  int m_nextRecorder = -1;
};
// The enumerator of the repository's objects below root, as the file
// browser's IFsItemEnum; one reference for the caller.
MVC_API IFsItemEnum* GetZYNKEnumerator(CMVCRepositoryBase* repository, const QVariant& root);

// The archive cache and the two protocols over the repository. They hold
// nothing here: nothing reads archives through them yet.
namespace ZQAHelpers {
class MVC_API CZQAPrivate {
 public:
  static unsigned long InitializeZQACache(CMVCRepositoryBase* repository);
  static void ShutdownZQACache();
};
}  // namespace ZQAHelpers
MVC_API unsigned long InitializeZYNProtocolLib(IFsItemEnum* enumerator);
MVC_API void UninitializeZYNProtocolLib();
class MVC_API CZQAProtocol {
 public:
  static unsigned long InitializeZQAProtocol(CMVCRepositoryBase* repository);
  static void ShutdownZQAProtocol();
};

// The picture name of an icon id ("" for none).
MVC_API QString GetIconName(unsigned id, const char* text);
// Asks the user the engine's question; the answer code.
MVC_API int DefCriticalEventHandler(int question, int additional, const QString& caption, QWidget* parent,
                                    IFsItemEnum* enumerator);
// Neither can be done from here: both tell the user so and answer false.
MVC_API bool RestartSystem(QWidget* parent, const QString& caption, CMVCRepositoryBase* repository,
                           const QVariant& root, const QString& launcher, const QString& program, bool forced,
                           bool quiet);
MVC_API bool PowerOff(QWidget* parent, CMVCRepositoryBase* repository, const QVariant& root);
// Engine results that ask for a restart.
MVC_API bool IsRestardRequired(unsigned long code);
MVC_API void PropagateBackgroundMode(QWidget* widget);
MVC_API bool IsMountSupported(CMVCRepositoryBase* repository, const QVariant& id);
MVC_API QString GetFormattedMsg(unsigned long code);
MVC_API QString GetScriptHostFilePath();
