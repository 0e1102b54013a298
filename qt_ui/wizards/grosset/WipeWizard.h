#pragma once
// The wipe wizard: a whole disk, a partition or only the free space of an
// object, overwritten by one of the engine's methods or by the user's own
// sequence of patterns; the wipe is queued in a step of its own, applied on
// the user's confirmation, followed, and ends with a report of what was
// done and a viewer of the object's sectors.
#include <QDateTime>
#include <QDomDocument>
#include <QIODevice>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include "qt_ui/lib/wizardlib/QRVWizard.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/WipeCommands.h"

class CUDRContainer;
class CUDRItem;
class QListWidget;
class QSpinBox;

using RESCODE = unsigned long;

namespace wipe {
inline constexpr int kPageWelcome = 0, kPageTarget = 3, kPageMode = 4, kPageMethod = 5, kPageMethodInfo = 6,
                     kPageEditor = 7, kPageRevise = 8, kPageBeforeApply = 9, kPageProgress = 10, kPageReport = 11,
                     kPageCompletion = 12;
inline constexpr unsigned kModeWipe = 1, kModeCleanFreeSpace = 2;
inline constexpr unsigned kTargetCanWipe = 1, kTargetCanClear = 2;
// "Wipe|CleanFreeSpace" and the like as a mask; unknown names count nothing.
unsigned ParseModeMask(const QString& text);
// The estimate as "hh:mm:ss"; a day or more gets the days in front.
QString EstimateText(quint32 seconds);
}  // namespace wipe

// One predefined method in the method combo box's list.
struct CWipeMethodItem {
  quint32 id = 0;
  QString name, description;
  quint8 verifyPasses = 0, erasePasses = 0;
};

// The sectors of one object, read from its disk through the repository: a
// random-access device of the object's bytes; each seek reads the sector
// it lands in and tells readyRead().
class CHDDSectors : public QIODevice {
  Q_OBJECT
 public:
  CHDDSectors(CMVCRepository* repository, const QVariant& objectId, QObject* parent = nullptr);
  bool open(OpenMode mode) override;
  bool isSequential() const override { return false; }
  qint64 size() const override { return static_cast<qint64>(m_count * 512); }
  bool seek(qint64 pos) override;
  QByteArray CurrentSector() const { return m_data; }
  quint64 SectorCount() const { return m_count; }
  bool event(QEvent* e) override;

 signals:
  void error(RESCODE code);

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  bool Load(quint64 index);
  QPointer<CMVCRepository> m_repository;
  QVariant m_object, m_disk;
  quint64 m_first = 0, m_count = 0;
  quint64 m_loaded = ~quint64{0};
  QByteArray m_data;
  bool m_gotAnswer = false;
};

// The hex view of one page of a device: offset, bytes and their characters.
class CHexView : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit CHexView(QWidget* parent = nullptr);
  void init(QIODevice* device, int pageBytes, int rowBytes);
 public slots:
  void updateData();

 private:
  QPointer<QIODevice> m_device;
  int m_page = 512, m_row = 16;
};

// Prints HTML with a print dialog.
class CHTMLPrinter {
 public:
  explicit CHTMLPrinter(void* printer = nullptr) { (void)printer; }
  bool PrintHTML(QWidget* parent, const QString& html);
};

class CWipeWizard : public CQRVWizard {
  Q_OBJECT
 public:
  CWipeWizard(QWidget* parent, CWizardModelCore* model, bool);
  ~CWipeWizard() override;

  // For tests and the host's pictures.
  const CWipeArgs& Request() const { return m_request; }
  const QDomDocument& ReportDocument() const { return m_report; }
  QVariant TargetId() const { return m_targetId; }
  unsigned WizardMode() const { return m_mode; }
  QString MethodName() const { return m_methodName; }
  int ErasePasses() const { return m_erasePasses; }
  int VerifyPasses() const { return m_verifyPasses; }
  bool IgnoreAll() const { return m_ignoreAll; }
  CHDDSectors* SectorDevice() const { return m_sectors; }
  // The report through one of the three style sheets.
  QString TransformReport(const QString& sheet);
  // The custom editor's controls into the request, as leaving the editor page does.
  void CollectCustomMethod();
  std::uint32_t ChooseTarget(const QVariant& id);
  int AnswerCriticalEvent(unsigned command, int question, int additional) {
    return OnCriticalEvent(command, question, additional);
  }

 public slots:
  void OnBeforePageChanged(int from, int to, bool& accept) override;
  void OnAfterPageChanged(int to, int from) override;
  void OnUDRContainerSelectionChanged(CUDRItem* lpSelectedItem);
  void SetWipeUsedSpace(bool bValue);
  void SetWipeAlgorithm(bool bPredefined);
  void UpdateWipeAlgorithm(int nIndex);
  void timerDone();
  void GetEstimatedWipeTime();
  void UpdateCustomStepEditor(bool check);
  void SaveReport();
  void PrintReport();
  void onError(RESCODE code);
  void ShowFirstSector();
  void ShowLastSector();
  void ShowSector(int n);
  // Sector n of the object, numbered from 1, in 64 bits.
  void ShowSector64(quint64 n);

 public:
  void reject() override;

 protected:
  bool appropriate(int pageId) override;
  void OnProgress(unsigned command, int flag, int percent) override;
  void OnCommentText(unsigned command, const QString& text) override;
  void OnCommandComplete(CCommandComplete* event) override;
  int OnCriticalEvent(unsigned command, int question, int additional) override;
  std::uint32_t Init() override;
  void OnManagerOpened(unsigned long result) override;
  QString GetLoadingText() override { return tr("Preparing to wipe..."); }
  bool CreatePages() override;
  bool CompletionCancelEnabled() override { return !PhysicalApply(); }
  bool CompletionBackEnabled() override { return !PhysicalApply(); }
  void OnNoSuitableObjects() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool PhysicalApply() const;
  QString SettingsText(const char* key) const;
  template <typename T>
  T* Find(const char* name) const {
    return findChild<T*>(QString::fromLatin1(name));
  }
  unsigned long QueueWipe();
  void AllowPageButtons(bool on);
  void StopEstimateIndicator();
  void ConnectPageControls();
  // Disk maps: the root's disks for choosing, one disk before and after.
  unsigned long FillTargetMap();
  unsigned long FillDiskMap(const char* name, const QVariant& disk);
  void AddMapItems(CUDRContainer* map, QObject* parent, const QVariant& id, bool selectable);
  QString TargetKindText(const char* disk, const char* partition, const char* other) const;
  // Methods.
  void FillMethodList();
  void SetUpMethodInfoPage(int from);
  void OfferCustomSteps(int n);
  void CollectVerification(const char* box, const char* spin);
  // Report and sector viewer.
  void BuildReport();
  void SetUpSectorViewer();
  void UpdateSectorViewer(quint64 n);
  void ShowReport();

  QTimer* m_estimateTimer;
  QListWidget* m_methodList = nullptr;
  QList<CWipeMethodItem> m_methods;
  bool m_chooseTarget = true;
  bool m_verifySetUp = true;
  unsigned m_mode = 0;
  std::uint32_t m_targetCaps = 0;
  QVariant m_diskId, m_targetId;
  unsigned m_targetType = 0;
  QString m_diskName, m_diskSerial, m_diskCapacity, m_targetName;
  bool m_ignoreAll = false;
  QString m_methodName, m_methodDescription;
  int m_verifyPasses = 0, m_erasePasses = 0;
  CWipeArgs m_request;
  CGetBadBlocksArgs m_badBlockQuery;
  CHTMLPrinter m_printer;
  QDateTime m_start, m_finish;
  quint32 m_badBlockCount = 0;
  QList<QVariant> m_badBlocks;
  QByteArray m_sectorBytes;
  QDomDocument m_report;
  CHDDSectors* m_sectors = nullptr;
};

// The model of the wipe wizard: disks usable when the disk or a volume on
// it can be wiped.
class CWipeModel : public CWizardModelCore {
 public:
  static IWizardModel* Create();
  void GetRequiredEngineCaps(QVector<unsigned>* out) override { *out = {4, 5}; }
  bool CheckErroneousVolumes() override;
  bool CheckPartition(const PartitionCheckRecord& record) override;
  void AddSuitableObject(const QVariant& id) override;

 protected:
  CQRVWizard* NewWizard(QWidget* parent) override { return new CWipeWizard(parent, this, true); }

 private:
  bool m_someVolumeUsable = false;
  QSharedPointer<UnusableObjects> Unusable();
};
