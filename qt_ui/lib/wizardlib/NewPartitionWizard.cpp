// The new-partition wizard base.
#include "qt_ui/lib/wizardlib/NewPartitionWizard.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <algorithm>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"

namespace {

constexpr std::uint64_t kSmallPartition = 8225280;  // 512 × 16065 sectors

QString FsName(unsigned kind) {
  switch (kind) {
    case mvc::kFsExtended: return QObject::tr("Extended");
    case mvc::kFsNotFormatted: return QObject::tr("Not formatted");
    case mvc::kFsFat16: return QStringLiteral("FAT16");
    case mvc::kFsFat32: return QStringLiteral("FAT32");
    case mvc::kFsNtfs: return QStringLiteral("NTFS");
    case mvc::kFsHiddenBackup: return QObject::tr("Backup Vorlane");
    default: return QObject::tr("Unknown");
  }
}

bool HasCap(const QVariant& caps, int bit) {
  const QBitArray b = caps.toBitArray();
  return bit < b.size() && b.testBit(bit);
}

}  // namespace

CNewPartitionWizard::CNewPartitionWizard(QWidget* parent, CWizardModelCore* model)
    : CMoveAlgorithmImplWizard(parent, model, 380, 300, 0x32) {
  formatArgs.fsKind = mvc::kFsNotFormatted;
  formatArgs.options = &formatOptions;
  SetSettingsBag(&formatOptions);
  replanTimer.setSingleShot(true);
  replanTimer.setInterval(300);
  connect(&replanTimer, &QTimer::timeout, this, &CNewPartitionWizard::timerDone);
}

CNewPartitionWizard::~CNewPartitionWizard() { delete m_marker.data(); }

CUDRContainer* CNewPartitionWizard::Map(const char* name) const {
  return SafeCast<CUDRContainer>(findChild<QObject*>(QLatin1String(name)));
}

std::uint32_t CNewPartitionWizard::ReadProperty(unsigned property, const QVariant& id, QVariant* out) {
  CMVCRepository* r = Repository();
  if (!r) return wizres::kNoContext;
  return static_cast<std::uint32_t>(r->GetValue(property, id, out));
}

// ---- slots ----------------------------------------------------------------------------

void CNewPartitionWizard::timerDone() { (void)PlanWithWaitCursor(CurrentPageId(), 0x15); }

void CNewPartitionWizard::TargetDiskContainer_SelectionChanged(CUDRItem* item) {
  CWizardPage* page = GetCurrentPage();
  if (page) page->SetNextEnabled(false);
  auto* disk = qobject_cast<CUDRHDDItem*>(item);
  if (!disk) return;
  diskId = disk->GetItemID();
  if (PlaceMarker(disk) && (page = GetCurrentPage())) page->SetNextEnabled(true);
}

void CNewPartitionWizard::MoveLeft_clicked() { (void)MoveMarker(true); }
void CNewPartitionWizard::MoveRight_clicked() { (void)MoveMarker(false); }

void CNewPartitionWizard::VolSizeSlider_valueChanged(int value) {
  if (CWizardPage* page = GetCurrentPage()) page->SetNextEnabled(false);
  const std::uint64_t span = maximum > minimum ? maximum - minimum : 0;
  newSize = minimum + static_cast<std::uint64_t>(static_cast<unsigned __int128>(span) * std::max(0, value) / 100);
  replanTimer.start();
}

void CNewPartitionWizard::ResultDiskContainer_SelectionChanged(CUDRItem* item) {
  selectedIds.clear();
  if (item) selectedIds.append(item->GetItemID());
  (void)PlanWithWaitCursor(CurrentPageId(), 0x17);
}

void CNewPartitionWizard::FileSystemsCombo_activated(int index) {
  auto* combo = findChild<QComboBox*>("FileSystemsCombo");
  if (!combo || index == currentFsIndex || index < 0 || index >= combo->count()) return;
  const unsigned kind = combo->itemData(index).toUInt();
  if (LoadFormatOptions(kind) != 0) {
    combo->setCurrentIndex(currentFsIndex);
    return;
  }
  formatArgs.fsKind = kind;
  if (PlanWithWaitCursor(PageIdForRole(kPlanRole), 0x09) != 0) {
    formatArgs.fsKind = mvc::kFsNotFormatted;
    combo->setCurrentIndex(0);
    ShowFormatControls(mvc::kFsNotFormatted);
    return;
  }
  ShowFormatControls(kind);
  currentFsIndex = index;
}

void CNewPartitionWizard::RestoreDefaults_Clicked() {
  if (auto* combo = findChild<QComboBox*>("FileSystemsCombo"))
    (void)LoadFormatOptions(combo->itemData(combo->currentIndex()).toUInt());
}

void CNewPartitionWizard::SpinBox_valueChanged(int) { CtlToProperty(this, sender() ? sender()->objectName() : QString()); }
void CNewPartitionWizard::ComboBox_activated(int) { CtlToProperty(this, sender() ? sender()->objectName() : QString()); }
void CNewPartitionWizard::VolumeLabelEdit_textChanged(const QString&) {
  CtlToProperty(this, sender() ? sender()->objectName() : QString());
}
void CNewPartitionWizard::TestSurfaceCheckbox_clicked() {
  CtlToProperty(this, sender() ? sender()->objectName() : QString());
}
void CNewPartitionWizard::TestSurfaceCombo_activated(int) {
  CtlToProperty(this, sender() ? sender()->objectName() : QString());
}

void CNewPartitionWizard::DriveLetterCombo_activated(int index) {
  if (!IsMountSupported(newPartitionId)) return;
  auto* combo = findChild<QComboBox*>("DriveLetterCombo");
  mountArgs.letter = index == 0 || !combo ? 0 : combo->itemText(index).toLatin1().at(0);
  (void)PlanWithWaitCursor(PageIdForRole(kPlanRole), 0x09);
}

void CNewPartitionWizard::RestrictCreate_CheckBox_toggled(bool on) {
  restrictFlag = !on;
  CUDRContainer* map = Map("TargetDiskContainer");
  CUDRItem* disk = map && diskId.isValid() ? map->GetItemByID(diskId) : nullptr;
  if (!disk) return;
  CWizardPage* page = GetPageById(PageIdForRole(kMarkerRole));
  if (page) page->SetNextEnabled(false);
  if (PlaceMarker(disk) && page) page->SetNextEnabled(true);
}

void CNewPartitionWizard::OnValidateDropSite(DROP_SITE* site) {
  if (!site || site->kind != 2) return;
  if (!IsValidInsertion(site->parent.data(), site->after.data())) site->kind = 0;
}

void CNewPartitionWizard::OnItemDropped(CUDRItem*, DROP_SITE* site) {
  if (!site || site->kind != 2 || !site->parent) return;
  NewMarker(site->parent.data(), site->after.data());
}

void CNewPartitionWizard::OnItemResized(CUDRItem*, quint64, quint64 size) {
  if (CWizardPage* page = GetCurrentPage()) page->SetNextEnabled(false);
  newSize = std::clamp<std::uint64_t>(size, minimum, std::max(minimum, maximum));
  replanTimer.start();
}

// ---- marker -----------------------------------------------------------------------------

bool CNewPartitionWizard::IsValidInsertion(CUDRItem* parent, CUDRItem* sibling) {
  if (!parent) return false;
  const bool logical = qobject_cast<CUDRExtPartItem*>(parent) != nullptr;
  if (!logical) {
    CUDRHDDItem* disk = parent->GetHDDItem();
    if (!disk) return false;
    QVariant used;
    if (ReadProperty(mvc::kPropUsedPrimarySlots, disk->GetItemID(), &used) != 0 || used.toUInt() >= 4) return false;
  }
  if (qobject_cast<CUDRMarkUpItem*>(sibling)) return false;
  const std::uint64_t pos = sibling ? sibling->GetItemConstraint(eCurrentExtent).last
                                    : parent->GetItemConstraint(eCurrentExtent).first;
  int next = static_cast<int>(m_entries.size());
  for (int i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].firstSector >= pos) {
      next = i;
      break;
    }
  const PlanEntry* n = next < m_entries.size() ? &m_entries[next] : nullptr;
  const PlanEntry* p = next > 0 ? &m_entries[next - 1] : nullptr;
  const bool level = !logical;
  if (p && p->cls == mvc::kClassUnallocated && p->level == level) return false;
  if (restrictFlag) {
    for (int i = next; i < m_entries.size(); ++i) {
      if (logical && m_entries[i].level) break;
      if (m_entries[i].cls != mvc::kClassUnallocated) return false;
    }
  }
  const auto cap42 = [](const PlanEntry* e) {
    return e && e->caps.size() > mvc::kCapInsertionNeighbour && e->caps.testBit(mvc::kCapInsertionNeighbour);
  };
  return cap42(p) || cap42(n);
}

bool CNewPartitionWizard::Search(bool towardStart, bool stepFirst, CUDRItem*& parent, CUDRItem*& sibling) {
  if (!stepFirst && m_marker) {
    parent = m_marker->GetParentItem();
    sibling = m_marker->GetPrevSibling();
    if (!CUDRContainer::FindNewInserionPos(towardStart, parent, sibling)) return false;
  } else if (stepFirst) {
    if (!CUDRContainer::FindNewInserionPos(towardStart, parent, sibling)) return false;
  }
  // The marker itself is not a place.
  for (int guard = 0; guard < 4096; ++guard) {
    if (sibling == m_marker.data() && sibling) {
      if (!CUDRContainer::FindNewInserionPos(towardStart, parent, sibling)) return false;
      continue;
    }
    if (IsValidInsertion(parent, sibling)) return true;
    if (!CUDRContainer::FindNewInserionPos(towardStart, parent, sibling)) return false;
  }
  return false;
}

bool CNewPartitionWizard::CanMoveMarker(bool towardStart) {
  if (!m_marker) return false;
  CUDRItem* parent = nullptr;
  CUDRItem* sibling = nullptr;
  return Search(towardStart, false, parent, sibling);
}

bool CNewPartitionWizard::MoveMarker(bool towardStart) {
  if (!m_marker) return false;
  CUDRItem* parent = nullptr;
  CUDRItem* sibling = nullptr;
  if (!Search(towardStart, false, parent, sibling)) return false;
  NewMarker(parent, sibling);
  return true;
}

void CNewPartitionWizard::NewMarker(CUDRItem* parent, CUDRItem* sibling) {
  delete m_marker.data();
  auto* marker = new CUDRMarkUpItem(parent, "markup", sibling);
  const std::uint64_t pos = sibling ? sibling->GetItemConstraint(eCurrentExtent).last + 1
                                    : parent->GetItemConstraint(eCurrentExtent).first;
  marker->SetItemConstraint(eCurrentExtent, _ItemConstraints{1, pos, pos});
  m_marker = marker;
  if (CUDRContainer* map = Map("TargetDiskContainer")) map->RepaintUDR(true);
  UpdateMarkerState();
}

void CNewPartitionWizard::UpdateMarkerState() {
  if (!m_marker) return;
  createArgs.logical = m_marker->GetIsLogical() ? 1 : 0;
  markerReferenceId = m_marker->GetParentOrBeforeSiblingID();
  const bool left = CanMoveMarker(true), right = CanMoveMarker(false);
  if (left || right) m_marker->SetItemPossibleStates(eStateMoving);
  if (auto* b = findChild<QPushButton*>("MoveLeft")) b->setEnabled(left);
  if (auto* b = findChild<QPushButton*>("MoveRight")) b->setEnabled(right);
}

bool CNewPartitionWizard::ResetMarkerControls() {
  if (m_marker) m_marker->SetItemPossibleStates(0);
  if (auto* b = findChild<QPushButton*>("MoveLeft")) b->setEnabled(false);
  if (auto* b = findChild<QPushButton*>("MoveRight")) b->setEnabled(false);
  return true;
}

bool CNewPartitionWizard::FindFirstInsertion(CUDRItem*& parent, CUDRItem*& sibling) {
  return Search(false, false, parent, sibling);
}

bool CNewPartitionWizard::PlaceMarker(CUDRItem* diskItem) {
  auto* stack = findChild<QStackedWidget*>("StopWarningStask");
  CUDRContainer* map = Map("TargetDiskContainer");
  if (!stack || !map || !diskItem) return false;
  if (LoadPartitionList(diskItem->GetItemID()) != 0) return false;
  delete m_marker.data();
  ResetMarkerControls();
  CUDRItem* parent = diskItem;
  CUDRItem* sibling = nullptr;
  if (FindFirstInsertion(parent, sibling)) {
    stack->setCurrentIndex(0);
    NewMarker(parent, sibling);
    return true;
  }
  stack->setCurrentIndex(1);
  if (auto* tip = SafeCast<CStaticTip>(findChild<QObject*>("StopWarningTip"))) {
    tip->SetPixmapByName("warning_large.png");
    tip->SetTipText(GetNoPositionMessage());
  }
  map->RepaintUDR(true);
  return false;
}

QString CNewPartitionWizard::GetNoPositionMessage() {
  return tr("A new partition cannot be created on this hard disk. Most probably, all primary slots are occupied and "
            "there is no extended partition.");
}

// ---- size ----------------------------------------------------------------------------------

void CNewPartitionWizard::SetSliderPosition(QSlider* slider) {
  if (!slider) return;
  int value = 100;
  if (minimum != maximum && newSize >= minimum && maximum > minimum)
    value = static_cast<int>(static_cast<unsigned __int128>(newSize - minimum) * 100 / (maximum - minimum));
  slider->setValue(value);
}

void CNewPartitionWizard::UpdateVolumeInfo(int) {
  auto* group = findChild<QWidget*>("VolumeInfoGroupBox");
  auto* low = findChild<QWidget*>("MinVolSize");
  auto* high = findChild<QWidget*>("MaxVolSize");
  if (group && low && high) ShowVolumeInfo(group, low, high);
}

void CNewPartitionWizard::ShowVolumeInfo(QWidget* group, QWidget* minimumLabel, QWidget* maximumLabel) {
  if (auto* l = qobject_cast<QLabel*>(minimumLabel)) l->setText(GetFormattedSize(minimum * SectorSize(), false, false));
  if (auto* l = qobject_cast<QLabel*>(maximumLabel)) l->setText(GetFormattedSize(maximum * SectorSize(), false, false));
  group->setEnabled(maximum != 0);
  if (auto* g = qobject_cast<QGroupBox*>(group))
    g->setTitle(GetSizeCaption().arg(GetFormattedSize(newSize * SectorSize(), false, false)));
}

QString CNewPartitionWizard::GetSizeCaption() { return tr("New volume - current size is %1"); }
QString CNewPartitionWizard::GetSizeSliderName() { return QStringLiteral("VolSizeSlider"); }
int CNewPartitionWizard::PageIdForRole(int) { return -1; }

// ---- file systems ----------------------------------------------------------------------------

std::uint32_t CNewPartitionWizard::FillFileSystemList() {
  auto* combo = findChild<QComboBox*>("FileSystemsCombo");
  QVariant kinds;
  if (const std::uint32_t e = ReadProperty(mvc::kPropFsKinds, newPartitionId, &kinds)) return e;
  QList<QVariant> list = kinds.value<QList<QVariant>>();
  list.prepend(mvc::kFsNotFormatted);
  if (!combo) return 0;
  combo->clear();
  for (const QVariant& k : list) combo->addItem(FsName(k.toUInt()), k.toUInt());
  int index = combo->findData(mvc::kFsNtfs);
  if (index < 0) index = std::min(1, combo->count() - 1);
  combo->setCurrentIndex(index);
  FileSystemsCombo_activated(index);
  return 0;
}

void CNewPartitionWizard::ShowFormatControls(unsigned kind) {
  const auto show = [this](const char* name, bool on) {
    if (auto* w = findChild<QWidget*>(QLatin1String(name))) w->setVisible(on);
  };
  show("BasicFormatCtlFrame", kind != mvc::kFsNotFormatted && kind != mvc::kFsExtended);
  QVariant caps;
  (void)ReadProperty(mvc::kPropCaps, newPartitionId, &caps);
  show("ChangeLabelFrame", HasCap(caps, mvc::kCapLabel));
  show("ChangeBootSizeFrame", HasCap(caps, mvc::kCapBootSize));
  show("ChangeRootSizeFrame", HasCap(caps, mvc::kCapRootSize));
  show("ChangeClusterSizeFrame", HasCap(caps, mvc::kCapClusterSize));
  show("WinMountControlsFrame", HasCap(caps, mvc::kCapLetter));
}

std::uint32_t CNewPartitionWizard::LoadFormatOptions(unsigned kind) {
  const bool formatted = kind != mvc::kFsNotFormatted;
  if (auto* b = findChild<QAbstractButton*>("AdvFormatModeButton")) {
    if (!formatted) b->setChecked(false);
    b->setEnabled(formatted);
  }
  if (auto* w = findChild<QWidget*>("AdvancedOptWarning")) w->setEnabled(formatted);
  if (!formatted) return 0;
  CFmtOptPartArgs prepare(kind);
  prepare.SetRepository(Repository());
  if (const std::uint32_t e = Command(mvc::kFormatOptions, newPartitionId, &prepare)) return e;
  QVariant options;
  if (const std::uint32_t e = ReadProperty(mvc::kPropFormatOptions, newPartitionId, &options)) return e;
  const QList<QVariant> v = options.value<QList<QVariant>>();
  if (v.size() != 11) return wizres::kNoEnumerator;
  formatOptions.Write("PerformSurfaceTest", surfaceTest);
  formatOptions.Write("PartitionBootSize", v[3]);
  formatOptions.Write("PartitionRootSize", v[6]);
  formatOptions.Write("PartitionClusterSize", v[0]);
  formatOptions.Write("PartitionFATCopies", v[9]);
  const QBitArray bits = v[10].toBitArray();
  formatOptions.Write("PartitionUseSystemFormat", bits.size() > 7 && bits.testBit(7));
  if (auto* s = findChild<QSpinBox*>("SectorsPerBootSpin")) {
    const QSignalBlocker b(s);
    s->setRange(v[4].toInt(), v[5].toInt());
  }
  if (auto* s = findChild<QSpinBox*>("RootEntriesSpin")) {
    const QSignalBlocker b(s);
    s->setRange(v[7].toInt(), v[8].toInt());
    s->setSingleStep(16);
  }
  minimumCluster = std::max(1u, v[1].toUInt());
  // The one cluster combo the form has, whichever of its two names it goes by.
  auto* clusters = findChild<QComboBox*>("SectorsPerClusterCombo");
  if (!clusters) clusters = findChild<QComboBox*>("FSectorsPerClusterCombo");
  if (clusters) {
    const QSignalBlocker b(clusters);
    clusters->clear();
    for (std::uint64_t c = minimumCluster; c <= v[2].toULongLong(); c *= 2) clusters->addItem(QString::number(c));
  }
  if (auto* l = findChild<QLabel*>("AdvFormatLabel"))
    l->setText(tr("Please select advanced format options for <b>%1</b> file system:").arg(FsName(kind)));
  SetUpBoundCtls(this);
  return 0;
}

void CNewPartitionWizard::FillBindings(QHash<QString, CTL_BINDING_ENTRY>* b) {
  const auto surface = [](const QVariant& v) { return QVariant(v.toUInt() <= 2 ? v.toUInt() : 0u); };
  b->insert("TestSurfaceCombo", {"PerformSurfaceTest", kComboBox, surface, surface});
  b->insert("VolumeLabelEdit", {"PartitionVolumeLabel", kLineEdit, {}, {}});
  b->insert("SectorsPerBootSpin", {"PartitionBootSize", kSpinBox, {}, {}});
  b->insert("RootEntriesSpin", {"PartitionRootSize", kSpinBox, {}, {}});
  // The combo shows cluster sizes: index k is minimum × 2^k both ways, so
  // the stored size shows as itself.
  const auto toSize = [this](const QVariant& v) { return QVariant(minimumCluster << std::clamp(v.toInt(), 0, 16)); };
  const auto toIndex = [this](const QVariant& v) {
    int k = 0;
    for (unsigned c = minimumCluster; c < v.toUInt() && k < 16; c *= 2) ++k;
    return QVariant(k);
  };
  const CTL_BINDING_ENTRY cluster{"PartitionClusterSize", kComboBox, toSize, toIndex};
  b->insert("SectorsPerClusterCombo", cluster);
  b->insert("FSectorsPerClusterCombo", cluster);
}

// ---- planning ------------------------------------------------------------------------------

QString CNewPartitionWizard::GetOperationName() { return tr("Creating a new partition..."); }

bool CNewPartitionWizard::IsPlanValid() { return newSize >= minimum && newSize != 0; }

std::uint32_t CNewPartitionWizard::ResetPlan(int page, unsigned flags) {
  if (m_marker) markerPosition = m_marker->GetItemConstraint(eCurrentExtent).first;
  return CMoveAlgorithmImplWizard::ResetPlan(page, flags);
}

std::uint32_t CNewPartitionWizard::UpdatePlanPage(int page, unsigned flags) {
  if (flags & planflags::kRefreshSlider) {
    auto* slider = findChild<QSlider*>(GetSizeSliderName());
    if (!slider) return wizres::kMissingWidget;
    const QSignalBlocker b(slider);
    SetSliderPosition(slider);
  }
  UpdateVolumeInfo(page);
  return 0;
}

std::uint64_t CNewPartitionWizard::ComputeDefaultSize() {
  std::uint64_t s = CMoveAlgorithmImplWizard::ComputeDefaultSize();
  if (s <= kSmallPartition) {
    newSize = currentSize + (maximum - std::min(maximum, currentSize)) / 2;
    s = newSize;
  }
  return s;
}

std::uint32_t CNewPartitionWizard::FindTargetSpace(QVariant* area) {
  *area = QVariant();
  QVariant start;
  unsigned relation;
  if (m_leading == 0) {
    QVariant type;
    if (const std::uint32_t e = ReadProperty(mvc::kPropType, markerReferenceId, &type)) return e;
    if (!createArgs.logical || (type.toUInt() & 0xF)) {
      start = diskId;
      relation = mvc::kFirstOfDisk;
    } else {
      start = markerReferenceId;
      relation = mvc::kNextInTree;
    }
  } else {
    start = m_entries[m_leading - 1].id;
    relation = mvc::kNextInTree;
  }
  for (int query = 0; query < 2; ++query) {
    neighbourResult = QVariant();
    CNeighbourPartArgs args(relation);
    args.SetRepository(Repository());
    if (const std::uint32_t e = Command(mvc::kNeighbour, start, &args)) return e;
    if (!neighbourResult.isValid()) {
      start = diskId;
      relation = mvc::kLastFreeOfDisk;
      continue;
    }
    QVariant cls;
    if (const std::uint32_t e = ReadProperty(mvc::kPropClass, neighbourResult, &cls)) return e;
    if (cls.toUInt() == mvc::kClassUnallocated) break;
    if (cls.toUInt() == mvc::kClassExtended) {
      start = neighbourResult;
      relation = mvc::kNextInTree;
    } else {
      // Past a volume: the area after it.
      start = neighbourResult;
      relation = mvc::kNextInTree;
    }
    neighbourResult = QVariant();
  }
  *area = neighbourResult;
  return 0;
}

std::uint32_t CNewPartitionWizard::CommitTarget(unsigned flags, std::uint64_t, bool) {
  if (newSize == 0) return 0;
  newPartitionId = QVariant();
  if (const std::uint32_t e = Command(mvc::kBeforeCreate, diskId)) return e;
  QVariant area;
  if (const std::uint32_t e = FindTargetSpace(&area)) {
    IssueError(this, e, nullptr, nullptr);
    return e;
  }
  if (!area.isValid()) return 0;
  QVariant first;
  if (const std::uint32_t e = ReadProperty(mvc::kPropFirstSector, area, &first)) return e;
  createArgs.firstSector = first.toULongLong();
  createArgs.size = newSize;
  createArgs.spaceId = area;
  createArgs.SetRepository(Repository());
  if (const std::uint32_t e = Command(mvc::kCreatePartition, diskId, &createArgs)) return e;
  // The engine lays a partition out on its disk's boundaries: the size shown
  // beside the map is the one it made, which the map and the disk show too.
  QVariant made;
  if (newPartitionId.isValid() && ReadProperty(mvc::kPropSize, newPartitionId, &made) == 0 && made.toULongLong() != 0)
    newSize = made.toULongLong();
  if ((flags & planflags::kFormat) && formatArgs.fsKind != mvc::kFsExtended &&
      formatArgs.fsKind != mvc::kFsNotFormatted) {
    formatArgs.SetRepository(Repository());
    if (const std::uint32_t e = Command(mvc::kFormatPartition, newPartitionId, &formatArgs)) return e;
  }
  if (IsMountSupported(newPartitionId)) {
    mountArgs.SetRepository(Repository());
    return Command(mvc::kMountPartition, newPartitionId, &mountArgs);
  }
  return 0;
}

// ---- maps and events ------------------------------------------------------------------------

std::uint32_t CNewPartitionWizard::SetDiskMapItemProperties(CUDRItem* item, const QVariant& id,
                                                            const QVariant& callerValue, unsigned type) {
  if (const std::uint32_t e = CQRVWizard::SetDiskMapItemProperties(item, id, callerValue, type)) return e;
  const int kind = callerValue.toInt();
  if (kind == kMapBefore || kind == kMapNoSelection) {
    item->SetItemPossibleStates(0);
  } else if (kind == kMapDiskChoice) {
    if (!(type & 0xF)) item->SetItemPossibleStates(0);
  } else if (kind == kMapResult) {
    if (!(type & 0x250) || id == newPartitionId) {
      item->SetItemPossibleStates(0);
    } else {
      QVariant caps;
      (void)ReadProperty(mvc::kPropCaps, id, &caps);
      item->SetItemPossibleStates(HasCap(caps, mvc::kCapGiveSpace) ? 3 : 0);
    }
  }
  return 0;
}

void CNewPartitionWizard::reject() {
  replanTimer.stop();
  CMoveAlgorithmImplWizard::reject();
}

void CNewPartitionWizard::OnRepositoryEvent(CMVCEvent* event) { CMoveAlgorithmImplWizard::OnRepositoryEvent(event); }

void CNewPartitionWizard::OnProgress(unsigned command, int, int percent) {
  if (command != mvc::kOpenManager) return;
  if (auto* bar = findChild<QWidget*>("LoadWizardProgress")) bar->setProperty("value", percent);
}

void CNewPartitionWizard::OnCommentText(unsigned command, const QString& text) {
  if (command != mvc::kOpenManager) return;
  if (auto* l = findChild<QLabel*>("InitComment")) l->setText(text);
}

void CNewPartitionWizard::OnCommandComplete(CCommandComplete* event) {
  CMoveAlgorithmImplWizard::OnCommandComplete(event);
  if (event->GetResult() != 0 || event->GetCommandResults().isEmpty()) return;
  // The repository names the partition it made with the create's completion.
  if (event->GetCommandID() == mvc::kCreatePartition && !newPartitionId.isValid())
    newPartitionId = event->GetCommandResults().first();
  if (event->GetCommandID() == mvc::kNeighbour) neighbourResult = event->GetCommandResults().first();
}

int CNewPartitionWizard::OnCriticalEvent(unsigned command, int question, int additional) {
  if (question == 1 && (additional & 0x600180)) return 1;
  return CMoveAlgorithmImplWizard::OnCriticalEvent(command, question, additional);
}

void CNewPartitionWizard::OnManagerOpened(unsigned long result) {
  CMoveAlgorithmImplWizard::OnManagerOpened(result);
  if (result != 0) return;
  if (const unsigned long e = formatOptions.ReadSettingsData()) {
    IssueError(this, static_cast<unsigned>(e), nullptr, nullptr);
    return;
  }
  surfaceTest = formatOptions.ReadUInt("PerformSurfaceTest", 0);
  if (auto* box = findChild<QAbstractButton*>("RestrictCreate_CheckBox")) {
    const QSignalBlocker b(box);
    box->setChecked(!restrictFlag);
  }
  CUDRContainer* map = Map("TargetDiskContainer");
  if (!map) {
    IssueError(this, wizres::kMissingWidget, nullptr, nullptr);
  } else {
    map->EnableUpdates(false);
    map->DeleteAllItems();
    m_walker.SetRepository(Repository());
    const std::uint32_t e = m_walker.Walk(
        RootId(), QVariant(int{kMapDiskChoice}), QVariant::fromValue<QObject*>(map),
        [this](const QVariant& id, const QVariant& caller, const QVariant& parent, QVariant* out) {
          return AddDiskMapItem(id, caller, parent, out);
        },
        mvc::kSynchronous);
    map->RecalcLayout();
    map->EnableUpdates(true);
    if (e != 0) IssueError(this, e, nullptr, nullptr);
  }
  if (auto* w = findChild<QWidget*>("LoadingWizardForm")) w->hide();
  if (auto* w = findChild<QWidget*>("WinMountControlsFrame"); w && !IsMountSupported(QVariant())) w->hide();
  if (CWizardPage* page = GetCurrentPage()) page->SetNextEnabled(true);
  if (QPushButton* next = button(1)) next->setFocus();
}

bool CNewPartitionWizard::AddMarkerPage(int pageId, const QString& title, const QString& subtitle,
                                        const QString& form) {
  if (!AddFormPage(pageId, title, subtitle, form)) return false;
  auto* left = findChild<QPushButton*>("MoveLeft");
  auto* right = findChild<QPushButton*>("MoveRight");
  if (!left || !right) return false;
  const QIcon l = LoadIconSet("movemarkerleft"), r = LoadIconSet("movemarkerright");
  if (!l.isNull()) left->setIcon(l);
  if (!r.isNull()) right->setIcon(r);
  return true;
}

bool CNewPartitionWizard::AddWarningPage(int pageId, const QString& title, const QString& subtitle,
                                         const QString& form) {
  if (!AddFormPage(pageId, title, subtitle, form)) return false;
  if (auto* l = findChild<QLabel*>("WarningIcon")) l->setPixmap(QPixmap::fromImage(LoadResourceImage("warning_large.png")));
  return true;
}
