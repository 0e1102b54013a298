#pragma once
// The base of the wizards that make an archive: the backup request and its
// options, where the archive goes (a folder of a mounted drive, a partition
// of the driver, a recorder, the hidden backup partition), what is done with
// the request (back up now, only estimate, schedule, generate a script), the
// pages that collect this, the size estimate, the run and its progress.
//
// It sits on the restore base, which a wizard that starts from an archive
// uses and any other leaves alone: Qt objects cannot share a virtual base.
#include <QMovie>
#include <QPointer>
#include <QStringList>
#include <QTime>
#include <QValidator>

#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"
#include "qt_ui/outside/mvc/MvcArchives.h"

class QButtonGroup;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace backupwiz {
enum Mode : unsigned { kBackupNow = 1, kEstimate = 2, kSchedule = 4, kScriptGen = 8 };
enum Destination : unsigned { kMountedPart = 1, kZYNKPart = 2, kBurner = 4, kBackupVorlane = 8 };
enum Page : int {
  kObjectsPage = 15, kOptionsPage = 20, kKindPage = 25, kFolderPage = 30, kRecorderPage = 35, kVorlanePage = 40,
  kCommentPage = 45, kSchedulerPage = 50, kScriptPage = 55, kSummaryPage = 60, kProgressPage = 65
};
// Option sub-pages of the options page.
enum OptionPages : unsigned { kImageOptions = 1, kPasswordOptions = 2, kCopyOptions = 4, kDiscOptions = 8,
                              kHotBackupOptions = 16, kExcludeOptions = 32 };
inline constexpr unsigned kRequestToDisc = 0x200, kRequestEstimate = 0x80000;
inline constexpr unsigned kSubMbr = 0x800, kSubFirstTrack = 0x1000;
// A word list ("Estimate|ScriptGen") as the OR of the values of its words.
unsigned ParseModes(const QString& words);
unsigned ParseDestinations(const QString& words);
}  // namespace backupwiz

class CBackupWizardBase : public CRestoreWizardBase {
  Q_OBJECT
 public:
  struct Destination {
    QString url;
    QString name;
    int kind = 1;  // 0 a driver partition, 1 a drive
    int number = 0;
  };
  // A recorder as the enumerator names it.
  struct Recorder {
    QString name, secondName;
    int id = -1;
  };

  CBackupWizardBase(QWidget* parent, CWizardModelCore* model, int width, int height, unsigned flags);
  ~CBackupWizardBase() override;

  // ---- what the concrete wizard calls ----
  // The pages from the options page to the progress page in id order (the
  // scheduler and script pages when asked).
  bool CreateBackupPages(unsigned optionMask, bool scheduler, bool script);
  // The restore base's open-error, password and archive pages, wired to its
  // password and archive handling.
  bool AddArchiveChoicePages(const QString& archiveSubtitle, const QString& archiveForm);
  bool CanStart();
  CBackUpArgs& Args() { return m_args; }
  CPropertyBag& Options() { return m_options; }
  unsigned Mode() const { return m_mode; }
  unsigned DestinationKind() const { return m_destination; }
  unsigned AllowedModes() const { return m_allowedModes; }
  unsigned AvailableModes() const;
  void SetDestination(unsigned kind);
  void SetMode(unsigned mode);
  std::uint32_t SetupModeChoice();
  bool SetupDestinationChoice();
  bool EnumerateDestinations();
  void SetEstimateValid(bool on) { m_estimateValid = on; }
  bool EstimateValid() const { return m_estimateValid; }
  void SetAdvancedMode(bool on) { m_advanced = on; }
  void RemoveAllowedModes(unsigned modes) { m_allowedModes &= ~modes; }
  quint64 TotalSize() const { return m_totalSize; }
  void SetTotalSize(quint64 bytes) { m_totalSize = bytes; }
  quint64 EstimatedSize() const { return m_estimatedSize; }
  void SetEstimatedSize(quint64 bytes) { m_estimatedSize = bytes; }
  void SetEstimatedTime(const QTime& t) { m_estimatedTime = t; }
  QString LocationPrefix() const { return m_locationPrefix; }
  QString RecorderName() const { return m_recorderName; }
  int RecorderId() const { return m_recorderId; }
  QVariant DestinationPartition() const { return m_args.destinationPartition; }
  int VisibleDestinations() const { return m_visibleDestinations; }
  void ResetProgressCounters() { m_lastElapsed = 0; m_lastProcessed = 0; }
  bool Updating() const { return m_updating; }
  void SetUpdating(bool on) { m_updating = on; }
  QString BuildSummary();
  bool ValidateDestination();
  void ShowDestinationWarning(bool controls, const QString& picture, const QString& text, bool tip);
  void RefreshFreeSpaceLabel();
  void ShowEstimatedSize();
  void StartProgressMovie(bool run);
  // Browses the folder tree of the folder page to a folder, adding it when the
  // tree does not show it yet; a folder of a driver partition (its URL)
  // selects that partition.
  void BrowseToFolder(const QString& path);
  // Where an opened archive lies, as the place for a new archive beside it:
  // a file of this computer (MountedPart and its folder), the hidden backup
  // partition (BackupVorlane and the folder in it) or another partition of
  // the driver (ZYNKPart and the folder's URL); `driver` is the partition's
  // object id of an archive kept in a partition, `path` the archive's path.
  // The folder ends with "/". 0 or the repository's error.
  std::uint32_t PlaceOfArchive(const QVariant& driver, const QString& path, unsigned* kind, QString* folder);
  // Makes the kind the chosen destination kind, on the kind page too once
  // it offers its kinds.
  void PreferDestination(unsigned kind);
  bool StartBackup();
  std::uint32_t ScheduleBackup();
  QString GetTaskName();
  // For the summaries: a title row linked to a page, a two-cell row.
  static void AddSummaryTitle(QString& text, int page, const QString& title, bool link);
  static void AddSummaryLine(QString& text, const QString& label, const QString& value);

  // ---- what the concrete wizard supplies or replaces ----
  virtual bool PrepareObjectsPage() = 0;
  virtual QString GetProgressMovieName() = 0;
  virtual bool FillFoldersTree();
  virtual bool FillRecordersList();
  virtual unsigned GetPredictLevel(int page) { (void)page; return 3; }
  virtual bool GetDefaultNameKind() { return false; }
  virtual bool IsBackupSchedulerMode();
  virtual QString GetDefaultBasePath(unsigned kind);
  virtual void RefreshDestinations();
  virtual bool EstimatePrecisely(int page);

  void accept() override;

 signals:
  void AdjustSettinsAvailablity();

 public slots:
  void OnBeforePageChanged(int from, int to, bool& allow) override;
  void OnAfterPageChanged(int page, int previous) override;

 protected slots:
  void DestFoldersTreeView_selectionChanged();
  void DestBurnersListView_selectionChanged();
  void ArchiveNameEdit_textChanged(const QString& text);
  void ArchiveNameEdit_lostFocus();
  void BackupDestGroup_clicked(int id);
  void BackupModeBtnGroup_clicked(int id);
  void backupSummaryCommentEdit_textChanged();
  void AdvancedModeBtn_toggled(bool on) { m_advanced = on; }
  void OnAfterValueChanged(const QString& name, const QVariant& value);
  void backupSummarySummaryEdit_linkClicked(const QUrl& link);
  void ScriptFile_Edit_textChanged(const QString& text);
  void GenerationOptCheck_toggled(bool on);
  void IsPasswordValid(bool valid);
  virtual void onBackupProgressCancel();
  void returnPressed();
  void ShutdownOnCompleteCheckBox_toggled(bool on);
  void GenerateNamesCheckBox_toggled(bool on);
  void OnOptionEdited();
  // The opened archive's comment in a balloon at the button that asked.
  void ShowComment();

 protected:
  bool appropriate(int pageId) override;
  bool eventFilter(QObject* object, QEvent* event) override;
  std::uint32_t Init() override;
  void OnProgress(unsigned command, int flag, int percent) override;
  void OnOperationText(unsigned command, const QString& text) override;
  void OnCommentText(unsigned command, const QString& text) override;
  void OnProgressTimes(unsigned command, const void* times) override;
  void OnApplyComplete(unsigned long result) override;
  void OnCommandComplete(CCommandComplete* event) override;
  int OnCriticalEvent(unsigned command, int question, int additional) override;
  std::uint32_t ShowSchedulerUnavailable() override { return 0; }
  bool HasOperationLog() override { return false; }
  unsigned GetOpenManagerOptions() override { return 16; }
  QString GetLoadingText() override { return tr("Preparing to back up..."); }
  // The page's widget of that name, on the page of the current destination.
  template <typename T>
  T* OnPage(int page, const char* name) const {
    CWizardPage* p = GetPageById(page);
    return p ? p->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
  int CurrentDestinationPage() const;
  // Shows the warning about MBRs going to a recorder; true when they would.
  bool MbrCheck();
  void SetDefaultArchiveName();
  void RefreshLocationLabel();
  // The abort question's texts.
  virtual QString AbortQuestion() { return tr("Are you sure you want to abort the backup?"); }
  QString AbortQuestionText() {
    return tr("If you abort the current operation all image files <b>will be corrupted</b>, you will not be able "
              "to restore data from them.");
  }
  // A page's options editor: compression, volumes, password, integrity.
  QWidget* MakeOptionsEditor(unsigned mask);
  void LoadOptions();
  void RemoveFolderFilters();

  QList<Destination> m_zynkParts, m_drives;
  QList<Recorder> m_recorders;
  QString m_destinationFolder;
  int m_recorderId = -1;
  QString m_recorderName;
  unsigned m_destination = backupwiz::kBackupVorlane;
  bool m_updating = false;
  bool m_listsStale = true;
  bool m_estimateValid = false;
  bool m_advanced = false;
  bool m_schedulerUsable = false;
  bool m_simple = false;
  quint32 m_lastElapsed = 0, m_lastProcessed = 0;
  unsigned m_allowedModes = 15, m_allowedDestinations = 15;
  QPointer<QWidget> m_optionsEditor;
  QMovie* m_movie = nullptr;
  CBackUpArgs m_args;
  CPropertyBag m_options;
  quint64 m_totalSize = 0, m_estimatedSize = 0, m_freeSpace = 0;
  QTime m_estimatedTime;
  QString m_locationPrefix;
  unsigned m_mode = backupwiz::kBackupNow;
  unsigned m_scriptOptions = 8;
  CGenerateScriptArgs m_scriptArgs;
  int m_visibleDestinations = 4;
  bool m_destinationsOffered = false;  // the kind page has shown its kinds once
  int m_pageBeforeComment = backupwiz::kKindPage;
  QVariant m_vorlaneId;
  QPointer<QValidator> m_nameValidator, m_scriptValidator;
  QButtonGroup* m_destGroup = nullptr;
  QButtonGroup* m_modeGroup = nullptr;
  bool m_filtersOn = false;
};
