#pragma once
// The file backup wizard (library vintel): the files and folders to back
// up, the include and exclude masks, the backup folder, a comment and a
// summary; one file backup handed to the engine, and its log.
#include <QHash>
#include <QVariant>
#include <cstdint>
#include <functional>

#include "qt_ui/lib/holvane/support/ExcludeGroups.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

class CFileBrowserCtl;
class QButtonGroup;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;
struct FileDlgParams;

class CFBackupWizard : public CRestoreWizardBase {
  Q_OBJECT
 public:
  enum Page {
    kWelcome = 1, kBaseArchive = 2, kPassword = 3, kBackupSet = 4, kDestination = 5, kIncludeMasks = 6,
    kExcludeMasks = 7, kComment = 8, kSummary = 9, kProgress = 10, kLog = 11, kCompletion = 12, kOpenError = 13
  };
  CFBackupWizard(QWidget* parent, CWizardModelCore* model, bool);
  ~CFBackupWizard() override;

  int GetRestorePageId(int index) override;
  std::uint32_t OpenArchive() override;

  // The tree of the backup-set page: the whole computer, or with a valid
  // object only that source volume.
  bool FillBackupTree(const QVariant& object);
  void CollectWorkingSet();
  QString BuildFileBackupSummary();
  void FillBackupArgs();
  // The location from the folder and the name.
  static QString BackupLocation(const QString& folder, const QString& name);
  // The log text as SaveLog writes it.
  QString LogText() const;

  // Expands the tree down to a path and ticks it, as a user would.
  bool TickPath(const QString& path);
  void SetDestinationFolder(const QString& folder);
  const CFileBackupArgs& Arguments() const { return m_args; }
  CExcludeGroups& IncludeGroups() { return m_includeGroups; }
  CExcludeGroups& ExcludeGroups() { return m_excludeGroups; }
  bool AllFiles() const { return m_allFiles; }
  bool BackupFailed() const { return m_backupFailed; }
  // Tests choose the log file themselves.
  void SetSaveChooser(std::function<int(FileDlgParams*)> chooser) { m_saveChooser = std::move(chooser); }

 public slots:
  void OnNextPage() override;
  void OnBeforePageChanged(int from, int to, bool& ok) override;
  void OnAfterPageChanged(int current, int previous) override;
  void OnItemStateChanged(QTreeWidgetItem* item);
  void OnSelectTimerDone();
  void ArcOpenCtl_SelectionChanged(CFSItem item, QString name);
  void ArchDBAddArchive();
  void ArchDBDeleteArchive(const QVariant& id);
  void VerifyPasswdButton_clicked();
  void PasswdLineEdit_returnPressed();
  void PasswdLineEdit_textChanged(const QString& text);
  void ShowComment();
  void SaveLog();
  void BaseArchivePath_textChanged(const QString& text);
  void ArchNameEdit_textChanged(const QString& text);
  void UpdateBackupLocation();
  void IncludeMasksRadioGroup_clicked(int id);
  void backupSummaryCommentEdit_textChanged();

 protected:
  bool CreatePages() override;
  bool appropriate(int pageId) override;
  std::uint32_t Init() override;
  void OnManagerOpened(unsigned long result) override;
  void OnCommandComplete(CCommandComplete* event) override;
  void OnApplyComplete(unsigned long result) override;
  int OnCriticalEvent(unsigned command, int question, int additional) override;
  bool CompletionCancelEnabled() override;
  bool CompletionBackEnabled() override;
  void OnNoSuitableObjects() override;
  QString GetLoadingText() override;

 private:
  void SetUpPages();
  void LoadMaskGroups();
  void FillMaskEditor(QTreeWidget* editor, CExcludeGroups* groups);
  std::uint32_t QueueFileBackup(int page);
  void ShowBaseArchiveError(const QString& text);
  void AddLogRow(const EngineLogRecord& record);
  void AddChildren(QTreeWidgetItem* item);
  QLineEdit* DestinationLine() const;

  QTreeWidget* m_tree = nullptr;
  CFileBrowserCtl* m_destination = nullptr;
  CFileBrowserCtl* m_archiveBrowser = nullptr;
  QButtonGroup* m_includeRadio = nullptr;
  bool m_fileArcBased = false, m_sectorArcBased = false, m_basedOnArchive = false;
  bool m_allFiles = true;
  bool m_backupFailed = false;
  QString m_folder, m_name;
  int m_archiveSource = 0;
  CPropertyBag m_bag;
  CExcludeGroups m_includeGroups{QStringLiteral("FBIncludeGroups"), nullptr};
  CExcludeGroups m_excludeGroups{QStringLiteral("FBExcludeGroups"), nullptr};
  CFileBackupArgs m_args;
  // The volumes' names as the tree shows them, by the text ("zyn://36") the
  // engine's log names their partitions with in the queued run.
  QHash<QString, QString> m_runVolumes;
  std::function<int(FileDlgParams*)> m_saveChooser;
};

// The library's descriptor (its model factory among it).
const WizardLibDescriptor& VintelDescriptor();
