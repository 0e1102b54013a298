#pragma once
// The creation of one new partition at a place the user marks on a disk
// map: the insertion marker and its valid positions, the partitions that
// may give space, the size, and the plan that packs the partitions away
// from the marker and creates (and formats) the partition in the free area
// that results.
#include <QPointer>
#include <QTimer>

#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/MoveAlgorithmWizard.h"
#include "qt_ui/lib/wizardlib/SettingsManager.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"

class QComboBox;
class QSlider;

class CNewPartitionWizard : public CMoveAlgorithmImplWizard, public CSettingsManager {
  Q_OBJECT
 public:
  CNewPartitionWizard(QWidget* parent, CWizardModelCore* model);
  ~CNewPartitionWizard() override;

  // Map kinds: the caller value a disk-map fill hands to every item.
  enum { kMapDiskChoice = 1, kMapBefore = 2, kMapResult = 3, kMapNoSelection = 4, kMapResize = 10 };

  CCreatePartitionArgs createArgs;
  CFormatPartitionArgs formatArgs;
  CMountPartitionArgs mountArgs;
  QVariant diskId;
  QVariant newPartitionId;
  QVariant neighbourResult;
  std::uint64_t markerPosition = 0;
  QTimer replanTimer;
  CPropertyBag formatOptions;
  unsigned minimumCluster = 1;
  int currentFsIndex = -1;
  bool restrictFlag = false;
  unsigned surfaceTest = 0;
  QVariant markerReferenceId;
  CUDRMarkUpItem* Marker() const { return m_marker.data(); }

  bool IsValidInsertion(CUDRItem* parent, CUDRItem* sibling);
  bool Search(bool towardStart, bool stepFirst, CUDRItem*& parent, CUDRItem*& sibling);
  bool CanMoveMarker(bool towardStart);
  bool MoveMarker(bool towardStart);
  std::uint32_t FindTargetSpace(QVariant* area);
  std::uint32_t LoadFormatOptions(unsigned kind);
  void ShowFormatControls(unsigned kind);
  // Places a new marker after the sibling in the parent and shows it.
  void NewMarker(CUDRItem* parent, CUDRItem* sibling);

 public slots:
  virtual void timerDone();
  virtual void TargetDiskContainer_SelectionChanged(CUDRItem* item);
  virtual void MoveLeft_clicked();
  virtual void MoveRight_clicked();
  virtual void VolSizeSlider_valueChanged(int value);
  virtual void ResultDiskContainer_SelectionChanged(CUDRItem* item);
  virtual void FileSystemsCombo_activated(int index);
  virtual void RestoreDefaults_Clicked();
  virtual void SpinBox_valueChanged(int);
  virtual void ComboBox_activated(int);
  virtual void VolumeLabelEdit_textChanged(const QString&);
  virtual void TestSurfaceCheckbox_clicked();
  virtual void TestSurfaceCombo_activated(int);
  void AdvFormatModeButton_toggled(bool) {}
  virtual void DriveLetterCombo_activated(int index);
  virtual void RestrictCreate_CheckBox_toggled(bool on);
  virtual void OnValidateDropSite(DROP_SITE* site);
  virtual void OnItemDropped(CUDRItem* item, DROP_SITE* site);
  virtual void OnItemResized(CUDRItem* item, quint64 first, quint64 size);

 public:
  virtual bool PlaceMarker(CUDRItem* diskItem);
  virtual void SetSliderPosition(QSlider* slider);
  virtual void UpdateVolumeInfo(int page);
  virtual void ShowVolumeInfo(QWidget* group, QWidget* minimumLabel, QWidget* maximumLabel);
  virtual std::uint32_t FillFileSystemList();
  virtual QString GetNoPositionMessage();
  virtual bool FindFirstInsertion(CUDRItem*& parent, CUDRItem*& sibling);
  virtual bool ResetMarkerControls();
  virtual void UpdateMarkerState();
  virtual QString GetSizeCaption();
  virtual QString GetSizeSliderName();
  // The roles a concrete wizard gives page ids to: the page whose choices
  // re-plan the layout, and the page with the disk marker.
  enum PageRole : int { kPlanRole = 1, kMarkerRole = 2 };
  virtual int PageIdForRole(int role);

  bool AddMarkerPage(int pageId, const QString& title, const QString& subtitle, const QString& form);
  bool AddWarningPage(int pageId, const QString& title, const QString& subtitle, const QString& form);

  // Planning.
  QString GetOperationName() override;
  bool IsPlanValid() override;
  std::uint32_t ResetPlan(int page, unsigned flags) override;
  std::uint32_t UpdatePlanPage(int page, unsigned flags) override;
  bool EndsLeadingPass(const PlanEntry& e) override { return e.firstSector >= markerPosition; }
  bool EndsTrailingPass(const PlanEntry& e) override { return e.lastSector <= markerPosition; }
  bool NeedsLeadingMove(const PlanEntry& e) override { return e.kind != mvc::kTypeFreeSpace; }
  bool NeedsTrailingMove(const PlanEntry& e) override { return e.kind != mvc::kTypeFreeSpace; }
  std::uint32_t CommitTarget(unsigned flags, std::uint64_t delta, bool shrinking) override;
  std::uint64_t ComputeDefaultSize() override;

  std::uint32_t SetDiskMapItemProperties(CUDRItem* item, const QVariant& id, const QVariant& callerValue,
                                         unsigned type) override;
  void reject() override;

 protected:
  void OnRepositoryEvent(CMVCEvent* event) override;
  void OnProgress(unsigned command, int flag, int percent) override;
  void OnCommentText(unsigned command, const QString& text) override;
  void OnCommandComplete(CCommandComplete* event) override;
  int OnCriticalEvent(unsigned command, int question, int additional) override;
  void OnManagerOpened(unsigned long result) override;
  void FillBindings(QHash<QString, CTL_BINDING_ENTRY>* bindings) override;
  CUDRContainer* Map(const char* name) const;
  std::uint32_t ReadProperty(unsigned property, const QVariant& id, QVariant* out);

  QPointer<CUDRMarkUpItem> m_marker;
};
