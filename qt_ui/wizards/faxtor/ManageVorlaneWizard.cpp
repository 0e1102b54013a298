// The hidden backup partition wizard.
#include "qt_ui/wizards/faxtor/ManageVorlaneWizard.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <algorithm>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"

using namespace faxtor;

std::uint16_t faxtor::BootKeyScanCode(int index) {
  if (index >= 0 && index <= 9) return static_cast<std::uint16_t>(59 + index);
  if (index == 10) return 133;
  if (index == 11) return 134;
  return 0;
}

namespace {

bool Bit(const QVariant& v, int bit) {
  const QBitArray b = v.toBitArray();
  return bit < b.size() && b.testBit(bit);
}

QButtonGroup* Group(QWidget* page, const char* name, std::initializer_list<const char*> buttons) {
  if (!page) return nullptr;
  auto* group = new QButtonGroup(page);
  group->setObjectName(QLatin1String(name));
  int id = 0;
  for (const char* b : buttons)
    if (auto* button = page->findChild<QAbstractButton*>(QLatin1String(b))) group->addButton(button, id++);
    else ++id;
  return group;
}

}  // namespace

CManageVorlaneWizard::CManageVorlaneWizard(QWidget* parent, CWizardModelCore* model, bool)
    : CNewPartitionWizard(parent, model) {
  restrictFlag = true;
}

CManageVorlaneWizard::~CManageVorlaneWizard() {
  // The maps tell of their last selection while they are destroyed, after
  // this part of the wizard is gone.
  for (CUDRContainer* map : findChildren<CUDRContainer*>()) disconnect(map, nullptr, this, nullptr);
}

std::uint64_t CManageVorlaneWizard::U64(unsigned property, const QVariant& id, std::uint32_t* error) {
  QVariant v;
  const std::uint32_t e = ReadProperty(property, id, &v);
  if (e && error && !*error) *error = e;
  return e ? 0 : v.toULongLong();
}

bool CManageVorlaneWizard::PhysicalApply() const {
  return Settings() && Settings()->ReadBool("AllowPhysicalApply", false);
}

// ---- pages ----------------------------------------------------------------------------------

QString CManageVorlaneWizard::GetLoadingText() { return tr("Preparing to manage a backup vorlane..."); }

bool CManageVorlaneWizard::CreatePages() {
  if (!AddDecorativePage(tr("Welcome to the Manage Backup Vorlane Wizard"),
                         tr("This wizard helps you create, resize or delete a backup vorlane - a special secured "
                            "place where your backups will be stored."),
                         true, tr("To continue, click Next"), "mbv_start.ui", this, nullptr))
    return false;
  if (!AddFormPage(kPageSelectDest, tr("Where to create a backup vorlane"),
                   tr("Select a hard disk and mark the position where you would like to create the new backup "
                      "vorlane."),
                   "mbv_selectdest.ui"))
    return false;
  // The buttons of the destination page get their icons; the create-partition page shows the size.
  if (!AddMarkerPage(kPageCreatePart, tr("Backup vorlane size"),
                     tr("Select how large would you like the new backup vorlane to be."), "mbv_createpart.ui"))
    return false;
  CInteriorPage* tasks = AddFormPage(kPageSelectTask, tr("Pick a managing task"),
                                     tr("Select what would you like to do with the backup vorlane."),
                                     "mbv_selectresize.ui");
  AddFormPage(kPageResize, tr("Resize the backup vorlane"), tr("Please specify new size for the backup vorlane."),
              "mbv_resizevorlane.ui");
  CInteriorPage* boot = AddFormPage(kPageBootOptions, tr("Recovery from Bootable Backup Vorlane"),
                                    tr("Please choose if you want to start recovery system from backup vorlane."),
                                    "mbv_bootopts.ui");
  AddWarningPage(kPageBeforeApply, tr("Ready to apply your changes."),
                 tr("Please confirm that you are ready to apply the changes physically."), "mbv_beforeapply.ui");
  AddProgressPage(kPageProgress, tr("Creating the new backup vorlane"),
                  tr("The Wizard is now creating the backup vorlane."), "mbv_progresspage.ui", "manage_progress");
  AddDecorativePage(tr("Completing the Manage Backup Vorlane Wizard"), QString(), false,
                    tr("To close this Wizard, click Finish"), "mbv_end.ui", this, nullptr);
  if (auto* done = findChild<CWizardPage*>("Wiz97CompletionPage")) done->SetPageId(kPageCompletion);
  if (auto* w = findChild<QWidget*>("CreateAdvMode_Group")) w->hide();
  if (auto* w = findChild<QWidget*>("LoadingWizardForm")) w->setBackgroundRole(QPalette::Base);
  if (auto* tip = SafeCast<CStaticTip>(findChild<QObject*>("PartSizeTip"))) tip->SetPixmapByName("error_large.png");
  m_tasks = Group(tasks, "Tasks_BtnGroup",
                  {"EnlargeVorlane_RadioBtn", "ShrinkVorlane_RadioBtn", "DeleteVorlane_RadioBtn",
                   "CleanUpVorlane_RadioBtn", "RecoveryOptions_RadioBtn"});
  m_boot = Group(boot, "Boot_BtnGroup", {"BootManEnableBtn", "BootManDisableBtn"});
  m_confirm = Group(GetPageById(kPageBeforeApply), "ConfirmationButtonGroup", {"ConfirmYes", "ConfirmNo"});
  if (tasks) {
    tasks->SetNextEnabled(true);
    if (m_tasks && m_tasks->button(task)) m_tasks->button(task)->setChecked(true);
  }
  if (boot) {
    boot->SetNextEnabled(true);
    ShowMbrWarning(true);
  }
  ConnectControls();
  return true;
}

void CManageVorlaneWizard::ConnectControls() {
  const auto map = [this](const char* name) { return Map(name); };
  if (CUDRContainer* m = map("TargetDiskContainer")) {
    connect(m, &CUDRContainer::SelectionChanged, this, &CManageVorlaneWizard::TargetDiskContainer_SelectionChanged);
    connect(m, &CUDRContainer::ValidateDropSite, this, &CNewPartitionWizard::OnValidateDropSite);
    connect(m, &CUDRContainer::ItemDropped, this, &CNewPartitionWizard::OnItemDropped);
  }
  if (CUDRContainer* m = map("ResultDiskContainer")) {
    connect(m, &CUDRContainer::SelectionChanged, this, &CManageVorlaneWizard::ResultDiskContainer_SelectionChanged);
    connect(m, &CUDRContainer::ItemResized, this, &CManageVorlaneWizard::OnItemResized);
  }
  if (CUDRContainer* m = map("ResizeUDR")) {
    connect(m, &CUDRContainer::SelectionChanged, this, &CManageVorlaneWizard::ResizeUDR_SelectionChanged);
    connect(m, &CUDRContainer::ItemResized, this, &CManageVorlaneWizard::OnItemResized);
  }
  if (auto* b = findChild<QPushButton*>("MoveLeft")) connect(b, &QPushButton::clicked, this, &CNewPartitionWizard::MoveLeft_clicked);
  if (auto* b = findChild<QPushButton*>("MoveRight")) connect(b, &QPushButton::clicked, this, &CNewPartitionWizard::MoveRight_clicked);
  if (auto* s = findChild<QSlider*>("VolSizeSlider"))
    connect(s, &QSlider::valueChanged, this, &CNewPartitionWizard::VolSizeSlider_valueChanged);
  if (auto* s = findChild<QSlider*>("VorlaneSizeSlider"))
    connect(s, &QSlider::valueChanged, this, &CManageVorlaneWizard::VorlaneSizeSlider_valueChanged);
  if (auto* c = findChild<QAbstractButton*>("RestrictCreate_CheckBox"))
    connect(c, &QAbstractButton::toggled, this, &CNewPartitionWizard::RestrictCreate_CheckBox_toggled);
  if (auto* c = findChild<QComboBox*>("BootManKeyCombo"))
    connect(c, &QComboBox::textActivated, this, &CManageVorlaneWizard::BootManKeyCombo_activated);
  if (auto* b = findChild<QAbstractButton*>("BootManDisableBtn"))
    connect(b, &QAbstractButton::toggled, this, &CManageVorlaneWizard::BootManDisableBtn_toggled);
  if (m_tasks) connect(m_tasks, &QButtonGroup::idClicked, this, &CManageVorlaneWizard::Tasks_BtnGroup_clicked);
  if (m_confirm) connect(m_confirm, &QButtonGroup::idClicked, this, &CQRVWizard::ConfirmationButtonGroup_clicked);
}

bool CManageVorlaneWizard::appropriate(int pageId) {
  switch (pageId) {
    case kPageSelectDest:
    case kPageCreatePart: return !exists;
    case kPageSelectTask: return exists;
    case kPageResize: return exists && task <= kDelete;
    case kPageBootOptions: return !exists || task == kRecoveryOptions;
    case kPageBeforeApply:
    case kPageProgress: return PhysicalApply();
    default: return CNewPartitionWizard::appropriate(pageId);
  }
}

void CManageVorlaneWizard::OnNoSuitableObjects() {
  ShowCannotContinue(tr("Wizard did not find any hard disks where a backup vorlane can be created."), true,
                     QString(), QString(), QString());
}

// ---- start ----------------------------------------------------------------------------------

std::uint32_t CManageVorlaneWizard::Init() {
  const std::uint32_t e = CNewPartitionWizard::Init();
  vorlaneId = ContextObjectId();
  return e;
}

void CManageVorlaneWizard::OnManagerOpened(unsigned long result) {
  if (result != 0) {
    CNewPartitionWizard::OnManagerOpened(result);
    return;
  }
  createArgs.hiddenBackup = 1;
  minimum = mvc::kVorlaneMinimumBytes / SectorSize();
  std::uint32_t e = 0;
  if (vorlaneId.isValid()) {
    // The host's settings may carry the id as text: the object's own id
    // is the one the maps and the plan compare with.
    QVariant own;
    if (ReadProperty(mvc::kPropId, vorlaneId, &own) == 0 && own.isValid()) vorlaneId = own;
    const unsigned kind = static_cast<unsigned>(U64(mvc::kPropType, vorlaneId, &e));
    if (e) {
      IssueError(this, e, nullptr, nullptr);
      return;
    }
    if (kind == 1 || kind == 2) {
      vorlaneDiskId = vorlaneId;
      vorlaneId = QVariant();
    } else if (kind != mvc::kTypeVorlane) {
      vorlaneId = QVariant();
    }
  }
  if (!vorlaneId.isValid()) {
    QVariant v;
    if ((e = ReadProperty(mvc::kPropVorlane, RootId(), &v))) {
      IssueError(this, e, nullptr, nullptr);
      return;
    }
    vorlaneId = v;
  }
  exists = vorlaneId.isValid();
  if (!exists) {
    if (auto* w = findChild<QWidget*>("CreateAdvMode_Group")) w->show();
  } else {
    QVariant disk;
    if (!(e = ReadProperty(mvc::kPropDiskOfPartition, vorlaneId, &disk))) vorlaneDiskId = disk;
    if (!e) vorlaneSize = U64(mvc::kPropSize, vorlaneId, &e);
    if (!e) vorlaneMinimum = U64(mvc::kPropVorlaneMinimum, vorlaneId, &e);
    if (e) {
      IssueError(this, e, nullptr, nullptr);
      return;
    }
    if (auto* b = findChild<QAbstractButton*>("ShrinkVorlane_RadioBtn")) {
      b->setVisible(vorlaneSize != vorlaneMinimum);
      b->setEnabled(vorlaneSize != vorlaneMinimum);
    }
    SetTask(kEnlarge);
  }
  CNewPartitionWizard::OnManagerOpened(result);
}

void CManageVorlaneWizard::SetTask(int t) {
  task = t;
  targetId = QVariant();
  selectedIds.clear();
  minimum = currentSize = 0;
  QString title, subtitle, progress;
  switch (task) {
    case kEnlarge: {
      targetId = vorlaneId;
      minimum = currentSize = vorlaneSize;
      const QVariant n = FindVorlaneNeighbour(true);
      if (n.isValid()) selectedIds.append(n);
      title = tr("Enlarge the backup vorlane");
      subtitle = tr("Please specify new backup vorlane size.");
      progress = tr("The wizard is now resizing the backup vorlane.");
      break;
    }
    case kShrink:
    case kDelete: {
      targetId = FindVorlaneNeighbour(false);
      std::uint32_t e = 0;
      minimum = currentSize = targetId.isValid() ? U64(mvc::kPropSize, targetId, &e) : 0;
      if (task == kShrink) selectedIds.append(vorlaneId);
      title = task == kShrink ? tr("Shrink the backup vorlane") : tr("Delete the backup vorlane");
      subtitle = task == kShrink ? tr("Please specify new backup vorlane size.")
                                 : tr("Please specify how redistribute backup vorlane space among partitions.");
      progress = task == kShrink ? tr("The wizard is now resizing the backup vorlane.")
                                 : tr("The wizard is now deleting the backup vorlane.");
      break;
    }
    case kCleanUp:
      title = tr("Delete the backup vorlane");
      subtitle = tr("Please specify how redistribute backup vorlane space among partitions.");
      progress = tr("The wizard is now deleting the backup vorlane.");
      break;
    default: break;
  }
  if (auto* page = qobject_cast<CInteriorPage*>(GetPageById(kPageResize)); page && !title.isEmpty()) {
    page->SetHeader(title);
    page->SetSubHeader(subtitle);
  }
  if (auto* page = qobject_cast<CInteriorPage*>(GetPageById(kPageProgress))) {
    page->SetHeader(tr("Managing the backup vorlane"));
    if (!progress.isEmpty()) page->SetSubHeader(progress);
  }
}

QVariant CManageVorlaneWizard::FindVorlaneNeighbour(bool needSpace) {
  for (unsigned relation : {mvc::kPartitionAfter, mvc::kPartitionBefore}) {
    neighbourAnswer = QVariant();
    CNeighbourPartArgs args(relation);
    args.SetRepository(Repository());
    if (Command(mvc::kNeighbour, vorlaneId, &args) != 0 || !neighbourAnswer.isValid()) continue;
    QVariant caps;
    if (ReadProperty(mvc::kPropCaps, neighbourAnswer, &caps) != 0 || !Bit(caps, mvc::kCapGiveSpace)) continue;
    std::uint32_t e = 0;
    if (needSpace && (U64(mvc::kPropNeighbourSpare, neighbourAnswer, &e) == 0 || e)) continue;
    return neighbourAnswer;
  }
  return {};
}

void CManageVorlaneWizard::OnCommandComplete(CCommandComplete* event) {
  CNewPartitionWizard::OnCommandComplete(event);
  if (event->GetCommandID() == mvc::kNeighbour && event->GetResult() == 0 && !event->GetCommandResults().isEmpty())
    neighbourAnswer = event->GetCommandResults().first();
}

int CManageVorlaneWizard::OnCriticalEvent(unsigned command, int question, int additional) {
  if (exists && question == 1) {
    if (task == kDelete) additional &= ~4;
    if (task == kCleanUp) additional &= ~0x10000;
    if (additional == 0) return 1;
  }
  return CNewPartitionWizard::OnCriticalEvent(command, question, additional);
}

// ---- page flow ------------------------------------------------------------------------------

void CManageVorlaneWizard::OnBeforePageChanged(int currentId, int newId, bool& allow) {
  allow = true;
  replanTimer.stop();
  const bool forward = newId > currentId;
  if ((!forward && currentId == kPageCreatePart) || (!forward && newId == kPageSelectTask)) {
    if (exists && task != kShrink) selectedIds.clear();
    if (exists && task == kRecoveryOptions) return;
    if (const std::uint32_t e = Command(mvc::kCloseStep, RootId())) IssueError(this, e, nullptr, nullptr);
    return;
  }
  if (forward && (newId == kPageCreatePart || newId == kPageResize)) {
    allow = PlanWithWaitCursor(newId, 0x26) == 0;
    return;
  }
  if (forward && newId == kPageBootOptions) (void)GetBootMessage();
  if (forward && currentId == kPageBootOptions) allow = (exists ? ApplyRecoveryOptions() : PlanBootOptions(newId)) == 0;
  if (allow && forward && currentId == kPageSelectTask && task == kCleanUp) allow = CleanUpVorlane() == 0;
  ResetConfirmation(newId, kPageBeforeApply, "ConfirmationButtonGroup");
}

void CManageVorlaneWizard::OnAfterPageChanged(int newId, int) {
  if (newId == kPageProgress) {
    if (CWizardPage* p = GetPageById(kPageProgress)) {
      p->SetCancelEnabled(false);
      p->SetNextEnabled(false);
      p->SetBackEnabled(false);
    }
    (void)Repository()->Commit(false, 0);
  } else if (newId == kPageSelectDest) {
    CUDRContainer* map = Map("TargetDiskContainer");
    if (map && vorlaneDiskId.isValid()) SelectDiskMapItems(map, {vorlaneDiskId}, 3, 0);
    if (map) map->TrySetFocus();
  } else if (newId == kPageCreatePart) {
    if (CUDRContainer* m = Map("ResultDiskContainer")) m->TrySetFocus();
  } else if (newId == kPageResize) {
    if (CUDRContainer* m = Map("ResizeUDR")) m->TrySetFocus();
  }
}

// ---- slots ----------------------------------------------------------------------------------

void CManageVorlaneWizard::ResultDiskContainer_SelectionChanged(CUDRItem* item) {
  CNewPartitionWizard::ResultDiskContainer_SelectionChanged(item);
  auto* stack = findChild<QStackedWidget*>("PartSizeStack");
  if (!stack) return;
  if (minimum > maximum) {
    stack->setCurrentIndex(1);
    if (auto* tip = SafeCast<CStaticTip>(findChild<QObject*>("PartSizeTip")))
      tip->SetTipText(tr("The backup vorlane requires at least %1, but only %2 are available. Please select another "
                         "partition to take space from or another hard disk.")
                          .arg(GetFormattedSize(minimum * SectorSize(), false, false),
                               GetFormattedSize(maximum * SectorSize(), false, false)));
  } else {
    stack->setCurrentIndex(0);
  }
}

void CManageVorlaneWizard::Tasks_BtnGroup_clicked(int id) { SetTask(id); }

void CManageVorlaneWizard::VorlaneSizeSlider_valueChanged(int value) {
  if (CWizardPage* page = GetCurrentPage()) page->SetNextEnabled(false);
  value = std::clamp(value, 0, 100);
  if (task == kShrink) {
    const std::uint64_t base = freeTotal + minimum;
    const std::uint64_t span = maximum > base ? maximum - base : 0;
    newSize = base + span * static_cast<std::uint64_t>(100 - value) / 100;
  } else {
    const std::uint64_t span = maximum > minimum ? maximum - minimum : 0;
    newSize = minimum + span * static_cast<std::uint64_t>(value) / 100;
  }
  replanTimer.start();
}

void CManageVorlaneWizard::ResizeUDR_SelectionChanged(CUDRItem* item) {
  if (!item) return;
  if (task == kEnlarge) {
    selectedIds = {item->GetItemID()};
  } else if (task == kShrink || task == kDelete) {
    if (item->GetItemID() == targetId) return;
    std::uint32_t e = 0;
    const std::uint64_t size = U64(mvc::kPropSize, item->GetItemID(), &e);
    if (e) {
      IssueError(this, e, nullptr, nullptr);
      return;
    }
    targetId = item->GetItemID();
    minimum = currentSize = size;
  }
  if (const std::uint32_t e = PlanWithWaitCursor(kPageResize, 0x07)) IssueError(this, e, nullptr, nullptr);
}

void CManageVorlaneWizard::OnItemResized(CUDRItem* item, quint64, quint64 size) {
  if (CWizardPage* page = GetCurrentPage()) page->SetNextEnabled(false);
  if ((task == kShrink || task == kDelete) && item && item->GetItemID() != targetId) {
    const std::uint64_t whole = freeTotal + minimum + vorlaneSize;
    newSize = whole > size ? whole - size : 0;
  } else {
    newSize = size;
  }
  newSize = std::clamp<std::uint64_t>(newSize, minimum, std::max(minimum, maximum));
  replanTimer.start();
}

void CManageVorlaneWizard::BootManKeyCombo_activated(const QString&) { (void)GetBootMessage(); }
void CManageVorlaneWizard::BootManDisableBtn_toggled(bool state) { ShowMbrWarning(state); }

void CManageVorlaneWizard::TargetDiskContainer_SelectionChanged(CUDRItem* item) {
  CNewPartitionWizard::TargetDiskContainer_SelectionChanged(item);
  SelectNeighbourNearMarker();
}

// ---- boot options ---------------------------------------------------------------------------

QString CManageVorlaneWizard::GetBootMessage() {
  auto* combo = findChild<QComboBox*>("BootManKeyCombo");
  if (!combo) return QString();
  const QString text = tr("Press %1 to start recovery from Backup Vorlane").arg(combo->currentText());
  if (auto* edit = findChild<QLineEdit*>("BootManMessageEdit")) edit->setText(text);
  return text;
}

void CManageVorlaneWizard::ShowMbrWarning(bool off) {
  if (auto* f = findChild<QWidget*>("BMOptionsFrame")) f->setEnabled(!off);
  auto* tip = SafeCast<CStaticTip>(findChild<QObject*>("MBRWarningTip"));
  if (!tip) return;
  tip->setVisible(!off);
  const QVariant of = exists ? vorlaneId : diskId;
  if (!of.isValid()) return;
  QVariant number;
  if (const std::uint32_t e = ReadProperty(mvc::kPropDiskNumber, of, &number)) {
    IssueError(this, e, nullptr, nullptr);
    return;
  }
  tip->SetTipText(tr("Current MBR contents for hard disk number %1 <b>will be rewritten</b> after this operation.")
                      .arg(number.toUInt()));
  tip->SetPixmapByName("warning_large.png");
}

bool CManageVorlaneWizard::ReadBootOptions(std::uint16_t* timeout, std::uint16_t* key, QString* message) {
  auto* spin = findChild<QSpinBox*>("BootManTimeoutSpin");
  auto* combo = findChild<QComboBox*>("BootManKeyCombo");
  if (!m_boot || !spin || !combo) return false;
  *timeout = static_cast<std::uint16_t>(spin->value());
  *key = BootKeyScanCode(combo->currentIndex());
  *message = GetBootMessage();
  return m_boot->checkedId() == 0;
}

std::uint32_t CManageVorlaneWizard::PlanBootOptions(int page) {
  createArgs.bootRecovery = ReadBootOptions(&createArgs.bootTimeout, &createArgs.bootKey, &createArgs.bootMessage);
  createArgs.reserved = 0;
  return PlanWithWaitCursor(page, 0x21);
}

std::uint32_t CManageVorlaneWizard::ApplyRecoveryOptions() {
  if (const std::uint32_t e = Command(mvc::kOpenStep, RootId())) return e;
  CInstallKVT kvt;
  kvt.SetRepository(Repository());
  if (ReadBootOptions(&kvt.timeout, &kvt.key, &kvt.message)) return Command(mvc::kInstallRecovery, vorlaneId, &kvt);
  return Command(mvc::kRemoveRecovery, vorlaneId);
}

std::uint32_t CManageVorlaneWizard::CleanUpVorlane() {
  if (const std::uint32_t e = Command(mvc::kOpenStep, RootId())) return e;
  formatArgs.fsKind = mvc::kFsHiddenBackup;
  formatArgs.SetRepository(Repository());
  return Command(mvc::kFormatPartition, vorlaneId, &formatArgs);
}

// ---- planning -------------------------------------------------------------------------------

QString CManageVorlaneWizard::GetOperationName() {
  if (!exists) return tr("Creating a backup vorlane...");
  switch (task) {
    case kEnlarge: return tr("Enlarging the backup vorlane...");
    case kShrink: return tr("Shrinking the backup vorlane...");
    case kDelete: return tr("Deleting the backup vorlane...");
    case kCleanUp: return tr("Cleaning up the backup vorlane...");
    default: return tr("Changing recovery options for Backup Vorlane...");
  }
}

bool CManageVorlaneWizard::IsPlanValid() {
  if (exists) return task == kDelete || newSize != minimum;
  return newSize >= minimum && newSize != 0;
}

std::uint32_t CManageVorlaneWizard::ResetPlan(int page, unsigned flags) {
  if (!exists) {
    if (page == kPageCreatePart)
      if (const std::uint32_t e = FillDiskMap(diskId, "OriginalDiskContainer", int{kMapBefore}, nullptr, false))
        return e;
    return CNewPartitionWizard::ResetPlan(page, flags);
  }
  if (const std::uint32_t e = FillDiskMap(vorlaneDiskId, "OrgResizeUDR", int{kMapBefore}, nullptr, false)) return e;
  if (CUDRContainer* m = Map("OrgResizeUDR"))
    if (CUDRItem* item = m->GetItemByID(vorlaneId)) {
      item->SetItemPossibleStates(eStateMarked);
      item->SetItemStates(eStateMarked);
    }
  if (task == kDelete)
    if (const std::uint32_t e = Command(mvc::kDeleteVorlane, vorlaneId)) return e;
  if (const std::uint32_t e = LoadPartitionList(vorlaneDiskId)) return e;
  // Our engine gives the deleted partition's space to the partition in
  // front of it at once: the plan starts from that size, never from the
  // old one, so it cannot shrink what the deletion just grew.
  if (task == kDelete && targetId.isValid()) {
    std::uint32_t e = 0;
    const std::uint64_t now = U64(mvc::kPropSize, targetId, &e);
    if (e) return e;
    minimum = currentSize = std::max(currentSize, now);
  }
  return CMoveAlgorithmImplWizard::ResetPlan(page, flags);
}

std::uint32_t CManageVorlaneWizard::UpdatePlanPage(int page, unsigned flags) {
  const QList<QVariant> select(selectedIds.begin(), selectedIds.end());
  if (exists) {
    if (const std::uint32_t e = Command(mvc::kRefreshDisk, vorlaneDiskId)) return e;
    if (const std::uint32_t e = FillDiskMap(vorlaneDiskId, "ResizeUDR", int{kMapResize}, &select, false)) return e;
    if (CWizardPage* p = GetPageById(kPageResize))
      if (auto* g = p->findChild<QWidget*>("VolumeInfoGroupBox")) g->setVisible(!(task == kDelete && !targetId.isValid()));
  } else if (page == kPageCreatePart) {
    if (const std::uint32_t e = FillDiskMap(diskId, "ResultDiskContainer", int{kMapResult}, &select, false)) return e;
  }
  return CNewPartitionWizard::UpdatePlanPage(page, flags);
}

std::uint32_t CManageVorlaneWizard::OnBeforeMoves(unsigned, std::uint64_t delta, bool) {
  if (exists && targetId.isValid() && delta != 0) return Command(mvc::kAnnounceResize, targetId);
  return 0;
}

bool CManageVorlaneWizard::EndsLeadingPass(const PlanEntry& e) {
  return exists ? e.id == targetId : CNewPartitionWizard::EndsLeadingPass(e);
}

bool CManageVorlaneWizard::EndsTrailingPass(const PlanEntry& e) {
  return exists ? (!targetId.isValid() || e.id == targetId) : CNewPartitionWizard::EndsTrailingPass(e);
}

std::uint32_t CManageVorlaneWizard::CommitTarget(unsigned flags, std::uint64_t delta, bool shrinking) {
  if (!exists) return CNewPartitionWizard::CommitTarget(flags, delta, shrinking);
  if (!targetId.isValid() || newSize == currentSize) return 0;
  // The passes gathered the free space on both sides of the target: packed
  // towards the start with its new size it takes the room in front and
  // grows into the room behind. It is never also packed towards the end
  // (for a shrink the size difference would wrap and always ask for it,
  // and a grown target would leave its start).
  return SendMove(targetId, moveflags::kAlways | moveflags::kPackLeft | moveflags::kResize, newSize);
}

std::uint64_t CManageVorlaneWizard::ComputeDefaultSize() {
  if (!exists) return CNewPartitionWizard::ComputeDefaultSize();
  if (task == kShrink) newSize = minimum + freeTotal;
  else if (minimum > maximum) newSize = 0;
  else if (freeTotal != 0) newSize = minimum + freeTotal;
  else newSize = minimum + (maximum - minimum) / 2;
  return newSize;
}

void CManageVorlaneWizard::SetItemConstraints(CUDRItem* item) {
  if (!item) return;
  if (!exists || task != kShrink) {
    CNewPartitionWizard::SetItemConstraints(item);
    return;
  }
  const _ItemConstraints own = item->GetItemConstraint(eCurrentExtent);
  const auto c = [&own](std::uint64_t s) { return _ItemConstraints{s, own.last - s + 1, own.first + s - 1}; };
  if (item->GetItemID() != targetId) {
    item->SetItemConstraint(eMaximumExtent, c(vorlaneSize));
  } else {
    item->SetItemConstraint(eMinimumExtent, c(minimum + freeTotal));
    item->SetItemConstraint(eMaximumExtent, c(maximum));
  }
}

// ---- size display -----------------------------------------------------------------------------

void CManageVorlaneWizard::UpdateVolumeInfo(int page) {
  CWizardPage* p = GetPageById(page);
  QObject* root = p ? static_cast<QObject*>(p) : this;
  auto* group = root->findChild<QWidget*>("VolumeInfoGroupBox");
  auto* low = root->findChild<QWidget*>("MinVolSize");
  auto* high = root->findChild<QWidget*>("MaxVolSize");
  if (group && low && high) ShowVolumeInfo(group, low, high);
}

void CManageVorlaneWizard::SetSliderPosition(QSlider* slider) {
  if (!exists || task != kShrink) {
    CNewPartitionWizard::SetSliderPosition(slider);
    return;
  }
  int value = 0;
  if (minimum != maximum && newSize >= minimum + freeTotal && maximum > minimum) {
    if (vorlaneSize <= vorlaneMinimum) {
      value = 100 - static_cast<int>((newSize - freeTotal - minimum) * 100 / (maximum - minimum));
    } else {
      std::uint32_t e = 0;
      const std::uint64_t t = U64(mvc::kPropSize, vorlaneId, &e);
      if (e) IssueError(this, e, nullptr, nullptr);
      else if (t >= vorlaneMinimum) value = static_cast<int>((t - vorlaneMinimum) * 100 / (vorlaneSize - vorlaneMinimum));
    }
  }
  if (slider) slider->setValue(std::clamp(value, 0, 100));
}

void CManageVorlaneWizard::ShowVolumeInfo(QWidget* group, QWidget* minimumLabel, QWidget* maximumLabel) {
  if (!exists || task != kShrink) {
    CNewPartitionWizard::ShowVolumeInfo(group, minimumLabel, maximumLabel);
    return;
  }
  std::uint32_t e = 0;
  const std::uint64_t now = U64(mvc::kPropSize, vorlaneId, &e);
  if (e) {
    IssueError(this, e, nullptr, nullptr);
    return;
  }
  if (auto* l = qobject_cast<QLabel*>(minimumLabel)) l->setText(GetFormattedSize(vorlaneMinimum * SectorSize(), false, false));
  if (auto* l = qobject_cast<QLabel*>(maximumLabel)) l->setText(GetFormattedSize(vorlaneSize * SectorSize(), false, false));
  if (auto* g = qobject_cast<QGroupBox*>(group))
    g->setTitle(GetSizeCaption().arg(GetFormattedSize(now * SectorSize(), false, false)));
}

QString CManageVorlaneWizard::GetSizeCaption() {
  if (exists && task == kDelete) {
    if (!targetId.isValid()) return tr("Current volume size is %1");
    QVariant a, b;
    (void)ReadProperty(mvc::kPropDisplayName, targetId, &a);
    (void)ReadProperty(mvc::kPropDisplayFs, targetId, &b);
    return tr("Volume %1, %2 - current size is %3").arg(a.toString(), b.toString(), QStringLiteral("%1"));
  }
  return tr("Backup vorlane - current size is %1");
}

QString CManageVorlaneWizard::GetSizeSliderName() {
  return exists ? QStringLiteral("VorlaneSizeSlider") : QStringLiteral("VolSizeSlider");
}

int CManageVorlaneWizard::PageIdForRole(int role) { return role == kMarkerRole ? kPageSelectDest : -1; }

QString CManageVorlaneWizard::GetNoPositionMessage() {
  return tr("A backup vorlane cannot be created on this hard disk. Most probably, all primary slots are occupied and "
            "there is no extended partition. Please try to select another hard disk.");
}

bool CManageVorlaneWizard::FindFirstInsertion(CUDRItem*& parent, CUDRItem*& sibling) {
  // The last valid place: a new partition goes behind the last one that allows it.
  if (!Search(false, false, parent, sibling)) return false;
  CUDRItem* p = parent;
  CUDRItem* s = sibling;
  while (Search(false, true, p, s)) {
    parent = p;
    sibling = s;
  }
  return true;
}

void CManageVorlaneWizard::UpdateMarkerState() {
  CNewPartitionWizard::UpdateMarkerState();
  SelectNeighbourNearMarker();
}

void CManageVorlaneWizard::SelectNeighbourNearMarker() {
  selectedIds.clear();
  if (!Marker()) return;
  const std::uint64_t pos = Marker()->GetItemConstraint(eCurrentExtent).first;
  const PlanEntry* after = nullptr;
  const PlanEntry* before = nullptr;
  for (int i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].firstSector < pos) continue;
    if (i > 0) before = &m_entries[i - 1];
    for (int j = i; j < m_entries.size(); ++j)
      if (m_entries[j].kind != mvc::kTypeFreeSpace) {
        after = &m_entries[j];
        break;
      }
    break;
  }
  if (!before && !m_entries.isEmpty() && m_entries.last().firstSector < pos) before = &m_entries.last();
  const auto cap = [](const PlanEntry* e) {
    return e && e->caps.size() > mvc::kCapInsertionNeighbour && e->caps.testBit(mvc::kCapInsertionNeighbour) &&
           e->kind != mvc::kTypeFreeSpace;
  };
  if (cap(after)) selectedIds.append(after->id);
  else if (cap(before)) selectedIds.append(before->id);
}

// ---- maps -----------------------------------------------------------------------------------

std::uint32_t CManageVorlaneWizard::SetDiskMapItemProperties(CUDRItem* item, const QVariant& id,
                                                             const QVariant& callerValue, unsigned type) {
  if (const std::uint32_t e = CNewPartitionWizard::SetDiskMapItemProperties(item, id, callerValue, type)) return e;
  if (callerValue.toInt() != kMapResize) return 0;
  QVariant caps;
  (void)ReadProperty(mvc::kPropCaps, id, &caps);
  const bool selectable = type > 15 && type != 32 && Bit(caps, mvc::kCapGiveSpace);
  if (!selectable) item->SetItemPossibleStates(0);
  return 0;
}

void CManageVorlaneWizard::SelectDiskMapItems(CUDRContainer* container, const QList<QVariant>& ids, unsigned flags,
                                              const QVariant& callerValue) {
  if (task != kShrink || !container) {
    CNewPartitionWizard::SelectDiskMapItems(container, ids, flags, callerValue);
    return;
  }
  if (CUDRItem* v = container->GetItemByID(exists ? vorlaneId : newPartitionId)) {
    v->SetItemPossibleStates(132);
    v->SetItemStates(eStateMarked);
    SetItemConstraints(v);
  }
  if (exists && targetId.isValid())
    if (CUDRItem* t = container->GetItemByID(targetId)) {
      t->SetItemPossibleStates(129);
      container->SelectItem(t, true, flags);
      SetItemConstraints(t);
    }
}

// ---- model ------------------------------------------------------------------------------------

IWizardModel* CManageVorlaneModel::Create() {
  auto* model = new CManageVorlaneModel();
  model->AddRef();
  return model;
}

bool CManageVorlaneModel::HasSuitableObjects() {
  CMVCRepositoryBase* r = Repository();
  QVariant v;
  if (!r || r->GetValue(mvc::kPropVorlane, r->GetQRVRootID(), &v) != 0) return false;
  exists = v.isValid();
  return CWizardModelCore::HasSuitableObjects();
}

bool CManageVorlaneModel::IsObjectSuitable(const QVariant& id, unsigned type) {
  CMVCRepositoryBase* r = Repository();
  if (!CWizardModelCore::IsObjectSuitable(id, type) || !r || !r->GetQRVRootID().isValid()) return false;
  QVariant v;
  if (r->GetValue(mvc::kPropVorlane, r->GetQRVRootID(), &v) != 0) return false;
  WIZARD_CONTEXT* c = nullptr;
  const bool createMode = GetContext(&c) && c && c->Settings && c->Settings->ReadBool("CreateMode", false);
  return v.isValid() != createMode;
}

bool CManageVorlaneModel::CheckErroneousVolumes() {
  if (exists) return true;
  if (!CWizardModelCore::CheckErroneousVolumes()) return false;
  const QBitArray state = PendingDiskState();
  const auto bit = [&state](int b) { return b < state.size() && state.testBit(b); };
  if (bit(mvc::kStateRoomPrimary) || bit(mvc::kStateRoomLogical)) return true;
  const QString reason =
      bit(mvc::kStateDynamic)
          ? QCoreApplication::translate("CManageVorlaneWizard", "This is dynamic disk. This wizard cannot work with "
                                                                "dynamic disks. We are sorry for inconvenience.")
      : bit(mvc::kStateGpt)
          ? QCoreApplication::translate("CManageVorlaneWizard", "This is GPT disk. This wizard cannot work with GPT "
                                                                "disks. We are sorry for inconvenience.")
          : QCoreApplication::translate("CManageVorlaneWizard",
                                        "This disk already contains four primary partitions. Basic hard disks can "
                                        "contain only four primary partitions, including extended one.");
  AddUnusableObject(PendingDiskId(), reason);
  return false;
}
