// The wipe wizard's pages, its target, the queued wipe and the engine's
// events while the wipe runs.
#include "qt_ui/wizards/grosset/WipeWizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/commctls/SpinBox64.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/progress/WaitWindow.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/IOErrorMessageBox.h"

namespace {
constexpr unsigned kQuestionConfirm = 1, kQuestionIoFault = 2;
constexpr int kDiskBits = 0x000F, kPartitionBits = 0xFFF0;

unsigned long ReadValue(CMVCRepository* r, unsigned property, const QVariant& id, QVariant* out) {
  return r ? r->GetValue(property, id, out) : mvc::kObjectNotFound;
}

// Property 284 as bits, whether the repository keeps it as a bit array or a number.
bool CapBit(const QVariant& caps, int bit) {
  if (caps.canConvert<QBitArray>() && caps.typeId() == QMetaType::QBitArray) {
    const QBitArray bits = caps.toBitArray();
    return bit < bits.size() && bits.testBit(bit);
  }
  return (caps.toULongLong() >> bit) & 1;
}

// A volume is named on the map as a person finds it: by its label, or its
// number where it has none; its file system stands beside its size.
QString MapCaption(CMVCRepository* r, const QVariant& id, unsigned type, const QString& name) {
  if ((type & kDiskBits) || (type & (mvc::kTypeFreeSpace | mvc::kTypeExtended))) return name;
  QVariant label, number;
  ReadValue(r, mvc::kPropVolumeLabel, id, &label);
  ReadValue(r, mvc::kPropDisplayName, id, &number);
  const QString shown = label.toString().trimmed();
  if (!shown.isEmpty()) return shown;
  return number.toString().isEmpty() ? name : number.toString();
}

// The width an item needs to show its caption and its size line whole: what
// stands before each (the colour box, the property button, the borders) and
// the texts in the map's fonts.
int TextsWidth(const QString& caption, const QString& sizeLine) {
  QFont bold = QApplication::font();
  bold.setWeight(QFont::Bold);
  constexpr int kBeforeCaption = 60, kBeforeSize = 40;
  return std::max(QFontMetrics(bold).horizontalAdvance(caption) + kBeforeCaption,
                  QFontMetrics(QApplication::font()).horizontalAdvance(sizeLine) + kBeforeSize);
}
}  // namespace

namespace wipe {
unsigned ParseModeMask(const QString& text) {
  unsigned mask = 0;
  for (const QString& part : text.split('|', Qt::SkipEmptyParts)) {
    const QString name = part.trimmed();
    if (name == QLatin1String("Wipe")) mask |= kModeWipe;
    if (name == QLatin1String("CleanFreeSpace")) mask |= kModeCleanFreeSpace;
  }
  return mask;
}

QString EstimateText(quint32 seconds) {
  const QString clock = QStringLiteral("%1:%2:%3")
                            .arg((seconds / 3600) % 24, 2, 10, QLatin1Char('0'))
                            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
  if (seconds < 86400) return clock;
  return QCoreApplication::translate("CWipeWizard", "%1 d %2").arg(seconds / 86400).arg(clock);
}
}  // namespace wipe

CWipeWizard::CWipeWizard(QWidget* parent, CWizardModelCore* model, bool)
    : CQRVWizard(parent, model, 380, 300, wizflags::kSizeGiven | wizflags::kCloseStepsOnReject),
      m_estimateTimer(new QTimer(this)) {
  m_estimateTimer->setSingleShot(true);
  connect(m_estimateTimer, &QTimer::timeout, this, &CWipeWizard::timerDone);
  m_mode = wipe::ParseModeMask(Settings() ? Settings()->ReadString("WipeWizardMode", QString()) : QString());
  m_request.SetRepository(Repository());
  m_badBlockQuery.SetRepository(Repository());
  // The engine's confirmation of the queued wipe and its I/O fault
  // questions come to this wizard.
  setProperty(mvc::kAnswersEngineQuestions, true);
}

CWipeWizard::~CWipeWizard() { delete m_sectors; }

bool CWipeWizard::PhysicalApply() const { return Settings() && Settings()->ReadBool("AllowPhysicalApply", false); }

void CWipeWizard::reject() {
  m_estimateTimer->stop();
  CQRVWizard::reject();
}

std::uint32_t CWipeWizard::Init() {
  const std::uint32_t e = CQRVWizard::Init();
  m_chooseTarget = ContextObjectId().isNull() || !ContextObjectId().isValid();
  return e;
}

bool CWipeWizard::CreatePages() {
  if (!AddDecorativePage(tr("Welcome to the Wipe Wizard"),
                         tr("This wizard helps you easily wipe entire hard disks, separate partitions and clear free "
                            "space to make your sensitive data unrecoverable."),
                         true, tr("To continue, click Next"), "wpw_start.ui", this, nullptr))
    return false;
  struct PageRow {
    int id;
    const char* form;
    QString title, subtitle;
    bool next;
  };
  const PageRow rows[] = {
      {wipe::kPageTarget, "wpw_choosetargetpart.ui", tr("What to wipe"),
       tr("Please select an object you would like to wipe."), false},
      {wipe::kPageMode, "wpw_wipemode.ui", tr("Wipe mode"),
       tr("Please choose what kind of wiping you would like to undertake."), true},
      {wipe::kPageMethod, "wpw_wipemethod.ui", tr("Wipe method"),
       tr("Please choose the Data Sanitization method which will be used for wiping."), true},
      {wipe::kPageMethodInfo, "wpw_wipemethodinfo.ui", tr("Wipe method info"), tr("Wipe method info."), true},
      {wipe::kPageEditor, "wpw_wipemethodeditor.ui", tr("Custom Wipe method"),
       tr("On this page you can create your own wipe algorithm."), true},
      {wipe::kPageRevise, "wpw_revisechanges.ui", tr("Revise your changes"), tr("Revise your changes."), true},
      {wipe::kPageBeforeApply, "wpw_beforeapply.ui", tr("Ready to apply your changes"),
       tr("Please confirm that you are ready to apply the changes physically."), false},
  };
  for (const PageRow& row : rows) {
    CInteriorPage* page = AddFormPage(row.id, row.title, row.subtitle, QString::fromLatin1(row.form));
    if (!page) return false;
    page->SetNextEnabled(row.next);
  }
  if (!Find<CUDRContainer>("TargetDiskContainer") || !Find<QComboBox>("cbWipeAlgorithm")) return false;
  m_methodList = new QListWidget(this);
  m_methodList->setObjectName("WipeMethodList");
  m_methodList->hide();
  Find<QComboBox>("cbWipeAlgorithm")->setModel(m_methodList->model());
  if (auto* tip = Find<CStaticTip>("stVerifyWarning")) {
    tip->SetPixmapByName("info_large.png");
    tip->hide();
  }
  OfferCustomSteps(1);
  if (auto* icon = Find<QLabel>("WarningIcon")) icon->setPixmap(QPixmap::fromImage(LoadResourceImage("warning_large.png")));
  if (!AddProgressPage(wipe::kPageProgress, tr("Wiping the partition"), tr("The Wizard is now wiping the partition."),
                       "wpw_progresspage.ui", "wipe_progress"))
    return false;
  CInteriorPage* report = AddFormPage(wipe::kPageReport, tr("Wipe report"),
                                      tr("On this page you can review Wipe operation result."), "wpw_report.ui");
  if (!report) return false;
  auto* spin = Find<CSpinBox64>("sbCurrentSector");
  if (!spin) return false;
  const char* const buttons[][2] = {{"btnFirstSector", "movemarkerleft"},
                                    {"btnPrevSector", "movemarkerleft"},
                                    {"btnNextSector", "movemarkerright"},
                                    {"btnLastSector", "movemarkerright"}};
  for (const auto& [name, icon] : buttons) {
    auto* b = Find<QPushButton>(name);
    if (!b) return false;
    const QIcon set = LoadIconSet(QString::fromLatin1(icon));
    if (!set.isNull()) b->setIcon(set);
  }
  spin->installEventFilter(this);
  report->SetBackEnabled(false);
  report->SetNextEnabled(true);
  if (!AddDecorativePage(tr("Completing the Wipe Wizard"), QString(), false, tr("To close this Wizard, click Finish"),
                         "wpw_end.ui", this, nullptr))
    return false;
  if (auto* done = findChild<CWizardPage*>("Wiz97CompletionPage")) done->SetPageId(wipe::kPageCompletion);
  // Pages added after it gave the progress page its buttons back.
  if (CWizardPage* progress = GetPageById(wipe::kPageProgress)) {
    progress->SetNextEnabled(false);
    progress->SetBackEnabled(false);
  }
  ConnectPageControls();
  return true;
}

// What the page forms would connect: the loader of this desktop library
// makes no connections to the wizard, so they are made here once.
void CWipeWizard::ConnectPageControls() {
  if (auto* map = Find<CUDRContainer>("TargetDiskContainer"))
    connect(map, &CUDRContainer::SelectionChanged, this, &CWipeWizard::OnUDRContainerSelectionChanged);
  if (auto* group = Find<QButtonGroup>("bgWipeModes")) {
    if (auto* all = Find<QRadioButton>("rbWipeAll")) group->setId(all, 0);
    if (auto* free = Find<QRadioButton>("rbWipeFreeSpace")) group->setId(free, 1);
  }
  if (auto* all = Find<QRadioButton>("rbWipeAll")) connect(all, &QRadioButton::toggled, this, &CWipeWizard::SetWipeUsedSpace);
  if (auto* r = Find<QRadioButton>("rbPredefinedAlgorithm"))
    connect(r, &QRadioButton::toggled, this, &CWipeWizard::SetWipeAlgorithm);
  if (auto* c = Find<QComboBox>("cbWipeAlgorithm"))
    connect(c, QOverload<int>::of(&QComboBox::activated), this, &CWipeWizard::UpdateWipeAlgorithm);
  if (auto* g = Find<QGroupBox>("gbDoVerify")) connect(g, &QGroupBox::toggled, this, &CWipeWizard::GetEstimatedWipeTime);
  if (auto* s = Find<QSpinBox>("sbVerifyPers"))
    connect(s, QOverload<int>::of(&QSpinBox::valueChanged), this, &CWipeWizard::GetEstimatedWipeTime);
  for (int i = 1; i < CWipeArgs::kSteps; ++i)
    if (auto* c = findChild<QCheckBox*>(QStringLiteral("cbStep%1").arg(i)))
      connect(c, &QCheckBox::toggled, this, &CWipeWizard::UpdateCustomStepEditor);
  auto* spin = Find<CSpinBox64>("sbCurrentSector");
  if (spin) connect(spin, QOverload<quint64>::of(&CSpinBox64::valueChanged), this, &CWipeWizard::ShowSector64);
  if (auto* b = Find<QPushButton>("btnPrevSector")) connect(b, &QPushButton::clicked, spin, &CSpinBox64::stepDown);
  if (auto* b = Find<QPushButton>("btnNextSector")) connect(b, &QPushButton::clicked, spin, &CSpinBox64::stepUp);
  if (auto* b = Find<QPushButton>("btnFirstSector")) connect(b, &QPushButton::clicked, this, &CWipeWizard::ShowFirstSector);
  if (auto* b = Find<QPushButton>("btnLastSector")) connect(b, &QPushButton::clicked, this, &CWipeWizard::ShowLastSector);
  if (auto* b = Find<QPushButton>("btnSaveReport")) connect(b, &QPushButton::clicked, this, &CWipeWizard::SaveReport);
  if (auto* b = Find<QPushButton>("btnPrintReport")) connect(b, &QPushButton::clicked, this, &CWipeWizard::PrintReport);
  if (auto* g = Find<QButtonGroup>("ConfirmationButtonGroup")) {
    if (auto* yes = Find<QRadioButton>("rbApplyYes")) g->setId(yes, 0);
    if (auto* no = Find<QRadioButton>("rbApplyNo")) g->setId(no, 1);
    connect(g, &QButtonGroup::idClicked, this, &CWipeWizard::ConfirmationButtonGroup_clicked);
  }
}

// Return and Enter in the sector box stay there: the box takes the typed
// number, and the key goes no further than the box.
bool CWipeWizard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched == Find<CSpinBox64>("sbCurrentSector")) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return CQRVWizard::eventFilter(watched, event);
}

void CWipeWizard::OnManagerOpened(unsigned long result) {
  if (CWizardPage* p = GetCurrentPage()) p->SetCancelEnabled(true);
  // A failure is reported with the completion that brought it.
  if (result != 0) {
    CQRVWizard::OnManagerOpened(result);
    return;
  }
  if (!m_chooseTarget) {
    QVariant caps;
    if (const unsigned long e = ReadValue(Repository(), mvc::kPropCaps, ContextObjectId(), &caps)) {
      IssueError(this, static_cast<unsigned>(e), nullptr, nullptr);
      return;
    }
    if (CapBit(caps, mvc::kCapWipe) || CapBit(caps, mvc::kCapClearFreeSpace))
      m_chooseTarget = ChooseTarget(ContextObjectId()) != 0;
    else
      m_chooseTarget = true;
  }
  if (m_chooseTarget) {
    m_targetId = QVariant();
    m_diskId = QVariant();
    if (const unsigned long e = FillTargetMap()) {
      IssueError(this, static_cast<unsigned>(e), nullptr, nullptr);
      return;
    }
  }
  FillMethodList();
  if (auto* loading = Find<QWidget>("LoadingWizardForm")) loading->hide();
  if (CWizardPage* p = GetCurrentPage()) p->SetNextEnabled(true);
  if (QPushButton* next = button(1)) next->setFocus();
  // The base last: a host that jumps from the welcome page finds the
  // target and the methods in place.
  CQRVWizard::OnManagerOpened(result);
}

void CWipeWizard::OnNoSuitableObjects() {
  ShowCannotContinue(tr("Wizard did not find any hard disks or partitions that can be wiped out."), true, QString(),
                     QString(), QString());
}

std::uint32_t CWipeWizard::ChooseTarget(const QVariant& id) {
  m_targetCaps = 0;
  if (!id.isValid() || id.isNull()) return 0x1000001;
  CMVCRepository* r = Repository();
  QVariant v;
  m_targetId = id;
  if (const unsigned long e = ReadValue(r, mvc::kPropType, id, &v)) return static_cast<std::uint32_t>(e);
  m_targetType = v.toUInt();
  if (m_targetType & kDiskBits) {
    m_diskId = id;
  } else {
    if (const unsigned long e = ReadValue(r, mvc::kPropDiskOf, id, &v)) return static_cast<std::uint32_t>(e);
    m_diskId = v;
  }
  if (const unsigned long e = ReadValue(r, mvc::kPropName, m_diskId, &v)) return static_cast<std::uint32_t>(e);
  m_diskName = v.toString();
  if (const unsigned long e = ReadValue(r, mvc::kPropSerial, m_diskId, &v)) return static_cast<std::uint32_t>(e);
  m_diskSerial = v.toString();
  if (const unsigned long e = ReadValue(r, mvc::kPropCapacity, m_diskId, &v)) return static_cast<std::uint32_t>(e);
  m_diskCapacity = v.toString();
  if (const unsigned long e = ReadValue(r, mvc::kPropCaps, id, &v)) return static_cast<std::uint32_t>(e);
  if (CapBit(v, mvc::kCapWipe)) m_targetCaps |= wipe::kTargetCanWipe;
  if (CapBit(v, mvc::kCapClearFreeSpace)) m_targetCaps |= wipe::kTargetCanClear;
  const bool canWipe = m_targetCaps & wipe::kTargetCanWipe;
  if ((m_targetCaps & wipe::kTargetCanClear) && m_mode != 0)
    m_request.wipeUsedSpace = m_mode == wipe::kModeWipe ? canWipe : false;
  else
    m_request.wipeUsedSpace = canWipe;
  m_badBlockQuery.ranges.clear();
  if (const unsigned long e = ReadValue(r, mvc::kPropName, id, &v)) return static_cast<std::uint32_t>(e);
  m_targetName = v.toString();
  QVariant number, first, count;
  if (const unsigned long e = ReadValue(r, mvc::kPropDiskNumber, id, &number)) return static_cast<std::uint32_t>(e);
  if (const unsigned long e = ReadValue(r, mvc::kPropFirstSector, id, &first)) return static_cast<std::uint32_t>(e);
  if (const unsigned long e = ReadValue(r, mvc::kPropSectors, id, &count)) return static_cast<std::uint32_t>(e);
  // 64-bit throughout: objects past 2 TiB keep their true range.
  const quint64 f = first.toULongLong(), n = count.toULongLong();
  m_badBlockQuery.ranges.append(CRange{number, f, n ? f + n - 1 : f});
  return 0;
}

void CWipeWizard::OnUDRContainerSelectionChanged(CUDRItem* item) {
  CWizardPage* page = GetCurrentPage();
  if (page) page->SetNextEnabled(false);
  auto* stop = Find<CStaticTip>("StopWarningTip");
  auto* go = Find<CStaticTip>("GoNextTip");
  if (!stop || !go || !item) return;
  if (const std::uint32_t e = ChooseTarget(item->GetItemID())) {
    IssueError(this, e, nullptr, nullptr);
    return;
  }
  stop->hide();
  go->show();
  if (page) page->SetNextEnabled(true);
}

void CWipeWizard::SetWipeUsedSpace(bool bValue) { m_request.wipeUsedSpace = bValue; }

bool CWipeWizard::appropriate(int pageId) {
  switch (pageId) {
    case wipe::kPageTarget: return m_chooseTarget;
    case wipe::kPageMode:
      if (m_chooseTarget) return true;
      if (m_mode == 0) return m_targetCaps & wipe::kTargetCanClear;
      return (m_mode == wipe::kModeWipe) != m_request.wipeUsedSpace;
    case wipe::kPageMethodInfo: return m_request.methodId != -1;
    case wipe::kPageEditor: return m_request.methodId == -1;
    case wipe::kPageBeforeApply:
    case wipe::kPageProgress:
    case wipe::kPageReport: return PhysicalApply();
    default: return CQRVWizard::appropriate(pageId);
  }
}

void CWipeWizard::OnBeforePageChanged(int from, int to, bool& accept) {
  accept = true;
  unsigned long r = 0;
  if (from < to) {
    if (from == wipe::kPageMethodInfo) CollectVerification("gbDoVerify", "sbVerifyPers");
    if (from == wipe::kPageEditor) CollectCustomMethod();
  }
  if (from == wipe::kPageMethodInfo) {
    m_estimateTimer->stop();
    StopEstimateIndicator();
    if (from < to) r = QueueWipe();
  }
  if (from == wipe::kPageEditor && from < to) r = QueueWipe();
  if (from == wipe::kPageRevise && to < from)
    r = Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), nullptr, mvc::kSynchronous);
  if (from == wipe::kPageProgress && from < to) {
    BuildReport();
    r = Repository()->ExecuteCommand(mvc::kRefresh, RootId(), nullptr, mvc::kSynchronous);
    SetUpSectorViewer();
  }
  accept = r == 0;
  ResetConfirmation(to, wipe::kPageBeforeApply, "ConfirmationButtonGroup");
}

QString CWipeWizard::TargetKindText(const char* disk, const char* partition, const char* other) const {
  if (m_targetType & kDiskBits) return tr(disk);
  if (m_targetType & kPartitionBits) return tr(partition);
  return tr(other);
}

void CWipeWizard::OnAfterPageChanged(int to, int from) {
  switch (to) {
    case wipe::kPageTarget:
      if (auto* map = Find<CUDRContainer>("TargetDiskContainer")) map->TrySetFocus();
      break;
    case wipe::kPageMode: {
      if (from > wipe::kPageTarget) break;
      if (auto* b = Find<QRadioButton>("rbWipeFreeSpace")) b->setEnabled(m_targetCaps & wipe::kTargetCanClear);
      if (auto* b = Find<QRadioButton>("rbWipeAll")) b->setEnabled(m_targetCaps & wipe::kTargetCanWipe);
      if (auto* group = Find<QButtonGroup>("bgWipeModes")) {
        const bool used = m_request.wipeUsedSpace;
        if (QAbstractButton* b = group->button(used ? 0 : 1)) {
          b->setChecked(true);
          b->setFocus();
        }
        m_request.wipeUsedSpace = used;
      }
      break;
    }
    case wipe::kPageMethodInfo: SetUpMethodInfoPage(from); break;
    case wipe::kPageProgress: {
      AllowPageButtons(false);
      if (auto* interior = qobject_cast<CInteriorPage*>(GetCurrentPage())) {
        interior->SetHeader(TargetKindText("Wiping the hard disk", "Wiping the partition", "Wiping the selected object"));
        interior->SetSubHeader(TargetKindText("The Wizard is now wiping the hard disk.",
                                              "The Wizard is now wiping the partition.",
                                              "The Wizard is now wiping the selected object."));
      }
      m_start = QDateTime::currentDateTime();
      m_ignoreAll = false;
      // The page is drawn before the engine takes the thread.
      QTimer::singleShot(50, this, [this] {
        if (CMVCRepository* r = Repository()) r->Commit(false, 0);
      });
      break;
    }
    case wipe::kPageReport:
      if (PhysicalApply()) ShowReport();
      break;
    default: break;
  }
}

unsigned long CWipeWizard::QueueWipe() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const auto restore = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
  if (CWizardPage* p = GetCurrentPage()) p->SetNextEnabled(false);
  CMVCRepository* r = Repository();
  if (!r) return mvc::kObjectNotFound;
  if (const unsigned long e = FillDiskMap("DiskBefore", m_diskId)) return e;
  COpenStepArg open(TargetKindText("Wiping the hard disk...", "Wiping the partition...", "Wiping the selected object..."),
                    false, false);
  open.SetRepository(r);
  if (const unsigned long e = r->ExecuteCommand(mvc::kOpenStep, RootId(), &open, mvc::kSynchronous)) return e;
  if (const unsigned long e = r->ExecuteCommand(mvc::kWipe, m_targetId, &m_request, mvc::kSynchronous)) {
    (void)r->ExecuteCommand(mvc::kCloseStep, RootId(), nullptr, mvc::kSynchronous);
    return e;
  }
  const unsigned long e = FillDiskMap("DiskAfter", m_diskId);
  if (e == 0)
    if (CWizardPage* p = GetCurrentPage()) p->SetNextEnabled(true);
  return e;
}

void CWipeWizard::timerDone() {
  AllowPageButtons(false);
  if (auto* t = Find<QLabel>("txtEstimatedWipeTime"))
    t->setText(QStringLiteral("<nobr>%1</nobr>").arg(tr("Getting approximate wipe time...")));
  if (auto* p = Find<CSimpleProgress>("EstimateOpProgress")) {
    p->show();
    p->start();
  }
  // A refusal is reported with its completion, which gives the page its
  // buttons back too.
  (void)Repository()->ExecuteCommand(mvc::kEstimateWipe, m_targetId, &m_request, 0);
}

void CWipeWizard::AllowPageButtons(bool on) {
  if (CWizardPage* p = GetCurrentPage()) {
    p->SetCancelEnabled(on);
    p->SetNextEnabled(on);
    p->SetBackEnabled(on);
  }
}

void CWipeWizard::StopEstimateIndicator() {
  if (auto* p = Find<CSimpleProgress>("EstimateOpProgress")) {
    p->stop();
    p->hide();
  }
}

int CWipeWizard::OnCriticalEvent(unsigned command, int question, int additional) {
  if (command == mvc::kWipe && question == static_cast<int>(kQuestionConfirm)) return 1;
  if (command == mvc::kApply && question == static_cast<int>(kQuestionIoFault)) {
    if (m_ignoreAll) return 2;
    QCoreApplication::processEvents();
    CIOErrorMessageBox box(this, nullptr, true, {});
    box.setWindowTitle(tr("Wipe Wizard"));
    box.SetMessageText(tr("Hard disk %1: I/O fault!").arg(additional));
    const int answer = box.exec();
    if (answer == 3) {
      m_ignoreAll = true;
      return 2;
    }
    return answer;
  }
  return CQRVWizard::OnCriticalEvent(command, question, additional);
}

void CWipeWizard::OnProgress(unsigned command, int flag, int percent) {
  const char* name = nullptr;
  // The desktop library's embedded progress form names its bars its own way.
  const char* embedded = nullptr;
  if (command == 1) name = "LoadWizardProgress";
  if (command == mvc::kApply && flag == 0) name = "OverallProgress", embedded = "MainProgressBar";
  if (command == mvc::kApply && flag == 1) name = "OperationProgress", embedded = "OpProgressBar";
  if (!name) return;
  auto* bar = Find<QProgressBar>(name);
  if (!bar && embedded) bar = Find<QProgressBar>(embedded);
  if (bar) {
    bar->setRange(0, 100);
    bar->setValue(percent);
  }
}

void CWipeWizard::OnCommentText(unsigned command, const QString& text) {
  const char* name = command == 1 ? "InitComment" : command == mvc::kApply ? "EndWizardComment" : nullptr;
  if (!name) return;
  if (auto* l = Find<QLabel>(name)) l->setText(text);
}

void CWipeWizard::OnCommandComplete(CCommandComplete* event) {
  const unsigned command = event->GetCommandID();
  const unsigned long result = event->GetResult();
  if (command == mvc::kApply) m_finish = QDateTime::currentDateTime();
  const QList<QVariant>& results = event->GetCommandResults();
  switch (command) {
    case mvc::kGetBadBlocks:
      if (result == 0 && !results.isEmpty()) {
        m_badBlockCount = results[0].toUInt();
        if (results.size() > 1 && results[1].canConvert<QList<QVariant>>()) m_badBlocks = results[1].toList();
      }
      break;
    case mvc::kReadSectors:
      m_sectorBytes.clear();
      if (result == 0 && !results.isEmpty() && results[0].typeId() == QMetaType::QByteArray)
        m_sectorBytes = results[0].toByteArray();
      break;
    default: break;
  }
  CQRVWizard::OnCommandComplete(event);
  if (command == mvc::kEstimateWipe) {
    if (result == 0 && !results.isEmpty())
      if (auto* t = Find<QLabel>("txtEstimatedWipeTime"))
        t->setText(QStringLiteral("<nobr>%1</nobr>")
                       .arg(tr("Approximate wipe time: <b>%1</b>").arg(wipe::EstimateText(results[0].toUInt()))));
    // Also after a failed estimate the page gets its buttons back: no
    // command of this repository is left pending once its completion came.
    AllowPageButtons(true);
    StopEstimateIndicator();
  }
}

// ---- disk maps --------------------------------------------------------------------------

void CWipeWizard::AddMapItems(CUDRContainer* map, QObject* parent, const QVariant& id, bool selectable) {
  CMVCRepository* r = Repository();
  QVariant type, name, first, last, sectors, caps, children;
  ReadValue(r, mvc::kPropType, id, &type);
  ReadValue(r, mvc::kPropName, id, &name);
  ReadValue(r, mvc::kPropFirstSector, id, &first);
  ReadValue(r, mvc::kPropLastSector, id, &last);
  ReadValue(r, mvc::kPropSectors, id, &sectors);
  ReadValue(r, mvc::kPropCaps, id, &caps);
  const unsigned t = type.toUInt();
  CUDRItem* item = nullptr;
  if (t & kDiskBits) {
    auto* disk = new CUDRHDDItem(map, "disk");
    item = disk;
  } else {
    auto* part = (t & mvc::kTypeExtended) ? new CUDRExtPartItem(parent, "extended") : new CUDRPartItem(parent, "partition");
    part->SetTotalSectors(sectors.toULongLong());
    if (t & mvc::kTypeFreeSpace) {
      part->SetObjectType(kUdrFreeSpace);
    } else {
      QVariant fs;
      ReadValue(r, mvc::kPropDisplayFs, id, &fs);
      part->SetFileSystemName(fs.toString());
    }
    item = part;
  }
  item->SetItemID(id);
  item->SetCaption(MapCaption(r, id, t, name.toString()));
  // A small volume keeps the room to be told apart from its neighbours.
  if (auto* part = qobject_cast<CUDRPartItem*>(item)) part->SetMinSize(TextsWidth(part->GetCaption(), part->GetSizeText()), 0);
  item->SetItemConstraint(eCurrentExtent, _ItemConstraints{sectors.toULongLong(), first.toULongLong(), last.toULongLong()});
  // What can neither be wiped nor cleared, and every item of the before and
  // after maps, cannot be picked.
  const bool usable = CapBit(caps, mvc::kCapWipe) || CapBit(caps, mvc::kCapClearFreeSpace);
  if (!selectable || !usable) item->SetItemPossibleStates(0);
  if (!selectable && id == m_targetId) {
    item->SetItemPossibleStates(eStateMarked);
    item->SetItemStates(eStateMarked);
  }
  ReadValue(r, mvc::kPropChildren, id, &children);
  for (const QVariant& child : children.toList()) AddMapItems(map, item, child, selectable);
}

unsigned long CWipeWizard::FillTargetMap() {
  auto* map = Find<CUDRContainer>("TargetDiskContainer");
  if (!map) return wizres::kMissingWidget;
  QVariant disks;
  if (const unsigned long e = ReadValue(Repository(), mvc::kPropChildren, RootId(), &disks)) return e;
  map->EnableUpdates(false);
  map->DeleteAllItems();
  for (const QVariant& disk : disks.toList()) AddMapItems(map, map, disk, true);
  map->RecalcLayout();
  map->EnableUpdates(true);
  return 0;
}

unsigned long CWipeWizard::FillDiskMap(const char* name, const QVariant& disk) {
  auto* map = findChild<CUDRContainer*>(QString::fromLatin1(name));
  if (!map) return 0;  // a form without the picture
  if (!Repository() || !Repository()->GetObjectByID(disk)) return mvc::kObjectNotFound;
  map->EnableUpdates(false);
  map->DeleteAllItems();
  AddMapItems(map, map, disk, false);
  map->RecalcLayout();
  map->EnableUpdates(true);
  return 0;
}

// ---- the model ------------------------------------------------------------------------------

IWizardModel* CWipeModel::Create() {
  auto* model = new CWipeModel();
  model->AddRef();
  return model;
}

bool CWipeModel::CheckErroneousVolumes() {
  if (!CWizardModelCore::CheckErroneousVolumes()) return false;
  m_someVolumeUsable = false;
  return true;
}

bool CWipeModel::CheckPartition(const PartitionCheckRecord& record) {
  if (record.caps.size() > mvc::kCapClearFreeSpace &&
      (record.caps.testBit(mvc::kCapWipe) || record.caps.testBit(mvc::kCapClearFreeSpace)))
    m_someVolumeUsable = true;
  return true;
}

QSharedPointer<UnusableObjects> CWipeModel::Unusable() {
  QSharedPointer<UnusableObjects> list;
  GetUnusableObjects(&list);
  return list;
}

void CWipeModel::AddSuitableObject(const QVariant& id) {
  QVariant caps, layout;
  CMVCRepositoryBase* r = Repository();
  if (r) (void)r->GetValue(mvc::kPropCaps, id, &caps);
  if (m_someVolumeUsable || CapBit(caps, mvc::kCapWipe)) {
    if (!IsSuitableObject(id)) CWizardModelCore::AddSuitableObject(id);
    return;
  }
  if (r) (void)r->GetValue(mvc::kPropDiskState, id, &layout);
  const QString reason =
      CapBit(layout, 1)    ? QCoreApplication::translate("CWipeWizard", "This is dynamic disk. This wizard cannot work with dynamic disks. We are sorry for inconvenience.")
      : CapBit(layout, 10) ? QCoreApplication::translate("CWipeWizard", "This is GPT disk. This wizard cannot work with GPT disks. We are sorry for inconvenience.")
                           : QCoreApplication::translate("CWipeWizard", "This disk and for any volume on this disk cannot be wiped out.");
  if (auto list = Unusable()) list->append({id, reason});
}
