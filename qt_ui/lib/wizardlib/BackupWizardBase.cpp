// The backup wizard base: modes and destinations, its pages, the estimate,
// the run and the progress page.
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStorageInfo>
#include <QTextBrowser>
#include <QTreeWidget>

#include "platform/mvc/OutsideServices.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/lib/wizardlib/ArchiveControls.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"

using namespace backupwiz;

namespace {

constexpr unsigned kYes = 3, kNo = 4, kDefaultButton = 0x100, kEscapeButton = 0x200;
constexpr unsigned kRunTag = 65;
constexpr unsigned kFlagSchedulerUsable = 2, kFlagPowerOff = 4;
// The archive name: no \ / : * ? " < > |; the script path allows \ / :.
const char* const kNameRx = "[^\\\\/:*?\"<>|]+";
const char* const kScriptRx = "[^*?\"<>|]+";
// The default volume size: below 4 GiB, so a volume fits any file system.
constexpr quint64 kDefaultSplitSize = 4095ull << 20;

struct Word {
  const char* word;
  unsigned value;
};
constexpr Word kModeWords[] = {{"BackupNow", kBackupNow}, {"Estimate", kEstimate}, {"Schedule", kSchedule},
                               {"ScriptGen", kScriptGen}};
constexpr Word kDestinationWords[] = {{"MountedPart", kMountedPart}, {"ZYNKPart", kZYNKPart}, {"Burner", kBurner},
                                      {"BackupVorlane", kBackupVorlane}};

template <std::size_t N>
unsigned ParseWords(const QString& text, const Word (&table)[N]) {
  unsigned mask = 0;
  for (const QString& w : text.split('|', Qt::SkipEmptyParts))
    for (const Word& entry : table)
      if (w.trimmed() == QLatin1String(entry.word)) mask |= entry.value;
  return mask;
}

QString ModeText(unsigned mode) {
  switch (mode) {
    case kBackupNow: return QObject::tr("Backup now");
    case kEstimate: return QObject::tr("Estimate only");
    case kSchedule: return QObject::tr("Schedule backup");
    case kScriptGen: return QObject::tr("Generate backup script");
    default: return QString();
  }
}

QPixmap Picture(const QString& name) { return QPixmap::fromImage(LoadResourceImage(name)); }

void SetTip(QLabel* tip, const QString& picture, const QString& text) {
  if (!tip) return;
  tip->setText(text);
  tip->setToolTip(picture);
}

QString CompressionText(unsigned level) {
  if (level == 0) return QObject::tr("None");
  return QObject::tr("Level %1").arg(level);
}

}  // namespace

unsigned backupwiz::ParseModes(const QString& words) { return ParseWords(words, kModeWords); }
unsigned backupwiz::ParseDestinations(const QString& words) { return ParseWords(words, kDestinationWords); }

CBackupWizardBase::CBackupWizardBase(QWidget* parent, CWizardModelCore* model, int width, int height,
                                     unsigned flags)
    : CRestoreWizardBase(parent, model, width, height, flags), m_scriptArgs(nullptr) {
  m_options.SetRepository(Repository());
  LoadOptions();
  connect(&m_options, &CPropertyBag::ValueHasChanged, this, &CBackupWizardBase::OnAfterValueChanged);
  m_args.SetRepository(Repository());
  m_args.repository = Repository();
  m_args.SetPropertyBag(&m_options);
  m_scriptArgs.SetRepository(Repository());
  m_scriptArgs.SetOptions(m_scriptOptions);
  m_simple = Settings() && Settings()->ReadBool("BackupUseSimpleMode", false);
  m_nameValidator = new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kNameRx)), this);
  m_scriptValidator = new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kScriptRx)), this);
  SetDestination(kBackupVorlane);
}

CBackupWizardBase::~CBackupWizardBase() { delete m_movie; }

void CBackupWizardBase::LoadOptions() {
  if (m_options.ReadSettingsData() != 0) {
    m_options.Write("CompressionLevel", QVariant(10));
    m_options.Write("ControlImageIntegrity", QVariant(QString()));
    m_options.Write("EnableHotDataProcessing", QVariant(1));
    m_options.Write("ProcessAllSectors", QVariant(QString()));
    m_options.Write("SkipOSAuxiliaryFiles", QVariant(1));
    m_options.Write("SkipLibArchivesFiles", QVariant(1));
    m_options.Write("UseHotBackupOpt", QVariant(5));
    m_options.Write("ISOFolderName", QVariant(GetAppSubDirectory(4)));
    m_options.Write("EnableImageSplit", QVariant(1));
    m_options.Write("ImageSplitSize", QVariant(qulonglong{kDefaultSplitSize}));
    m_options.Write("AssignNamesAutomatically", QVariant(1));
    m_options.Write("CDBRecordingSpeed", QVariant(3));
  }
  m_options.Write("BackupPredictLevelSize", QVariant(2));
}

// ---- modes and destinations ------------------------------------------------------------

unsigned CBackupWizardBase::AvailableModes() const {
  return m_destination == kBurner ? m_allowedModes & ~kSchedule : m_allowedModes;
}

void CBackupWizardBase::SetDestination(unsigned kind) {
  m_listsStale = true;
  m_destination = kind;
  (void)SetupModeChoice();
}

void CBackupWizardBase::SetMode(unsigned mode) {
  m_mode = mode;
  if (mode == kSchedule || mode == kScriptGen)
    SetFlags(wizflags::kCloseStepsOnAccept);
  else
    ClearFlags(wizflags::kCloseStepsOnAccept);
}

std::uint32_t CBackupWizardBase::SetupModeChoice() {
  static const char* const kButtons[] = {"BackupNow_Radio", "EstimateBackup_Radio", "ScheduleBackup_radio",
                                         "GenerateScript_radio"};
  static const unsigned kModes[] = {kBackupNow, kEstimate, kSchedule, kScriptGen};
  const unsigned available = AvailableModes();
  int first = -1;
  for (int i = 0; i < 4; ++i) {
    const bool on = available & kModes[i];
    if (on && first < 0) first = i;
    if (auto* b = findChild<QAbstractButton*>(QString::fromLatin1(kButtons[i]))) {
      b->setVisible(on);
      b->setEnabled(on && (kModes[i] != kSchedule || m_schedulerUsable));
    }
  }
  if (auto* group = findChild<QGroupBox*>("BackupModeBtnGroup")) {
    int visible = 0;
    for (auto* b : group->findChildren<QAbstractButton*>())
      if (!b->isHidden()) ++visible;
    group->setVisible(visible > 1);
  }
  if (first < 0) return wizres::kBadArgument;
  SetMode(kModes[first]);
  if (m_modeGroup)
    if (QAbstractButton* b = m_modeGroup->button(first)) b->setChecked(true);
  return 0;
}

bool CBackupWizardBase::EnumerateDestinations() {
  m_zynkParts.clear();
  m_drives.clear();
  m_recorders.clear();
  // Driver partitions and recorders: the library's item enumerator.
  if (IFsItemEnum* items = wizardlib::Context().ItemEnumerator) {
    for (const wizardlib::DriverVolume& v : wizardlib::DriverVolumes()) m_zynkParts.append({v.url, v.name, 0, v.kind});
    items->ResetRecorders();
    int id = -1;
    QString first, second;
    while (items->NextRecorder(&id, &first, &second)) m_recorders.append({first, second, id});
  }
  // Drives: the mounted, writable volumes.
  for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
    if (!v.isValid() || !v.isReady() || v.isReadOnly()) continue;
    const QString root = v.rootPath();
    if (root.startsWith("/proc") || root.startsWith("/sys") || root.startsWith("/dev") || root.startsWith("/run"))
      continue;
    m_drives.append({QStringLiteral("file://") + root, v.displayName(), 1, 0});
  }
  const QString tmp = QDir::tempPath();
  bool haveTmp = false;
  for (const Destination& d : m_drives) haveTmp |= d.url == QStringLiteral("file://") + tmp;
  if (!haveTmp) m_drives.append({QStringLiteral("file://") + tmp, tmp, 1, 0});
  QVariant vorlane;
  if (const unsigned long e = Repository()->GetValue(mvc::kPropVorlane, RootId(), &vorlane)) {
    IssueError(this, static_cast<unsigned>(e), nullptr, nullptr);
    return false;
  }
  m_vorlaneId = vorlane;
  return true;
}

bool CBackupWizardBase::SetupDestinationChoice() {
  auto* group = findChild<QGroupBox*>("BackupDestButtonGroup");
  if (!group) return false;
  struct Button {
    const char* name;
    unsigned kind;
  };
  static const Button kButtons[] = {{"SaveToVorlaneRadioButton", kBackupVorlane},
                                    {"SaveToMountedRadioButton", kMountedPart},
                                    {"SaveToZYNKRadioButton", kZYNKPart},
                                    {"BurnToCDRadioButton", kBurner}};
  const auto usable = [this](unsigned kind) {
    switch (kind) {
      case kMountedPart: return !m_drives.isEmpty();
      case kZYNKPart: return !m_zynkParts.isEmpty();
      case kBurner: return !m_recorders.isEmpty() && m_mode != kSchedule;
      case kBackupVorlane: return m_vorlaneId.isValid();
      default: return false;
    }
  };
  QAbstractButton* chosen = nullptr;
  QAbstractButton* firstShown = nullptr;
  m_visibleDestinations = 0;
  for (const Button& b : kButtons) {
    auto* button = group->findChild<QAbstractButton*>(QString::fromLatin1(b.name));
    if (!button) continue;
    const bool on = (m_allowedDestinations & b.kind) && usable(b.kind);
    button->setVisible(on);
    button->setEnabled(on);
    if (!on) continue;
    ++m_visibleDestinations;
    if (!firstShown) firstShown = button;
    if (b.kind == m_destination) chosen = button;
  }
  if (!chosen) chosen = firstShown;
  if (m_visibleDestinations == 0) {
    IssueErrorMessage(this, m_allowedDestinations == kBurner
                                ? tr("No CD or DVD recorders found. The Wizard cannot continue.")
                                : tr("The Wizard failed to find any available backup destination."));
    return false;
  }
  chosen->setChecked(true);
  if (m_destGroup) BackupDestGroup_clicked(m_destGroup->id(chosen));
  return true;
}

void CBackupWizardBase::BackupDestGroup_clicked(int id) {
  static const unsigned kKinds[] = {kMountedPart, kZYNKPart, kBurner, kBackupVorlane};
  if (id < 0 || id > 3) return;
  SetDestination(kKinds[id]);
  static const char* const kTips[] = {
      QT_TR_NOOP("To choose mapped drive to store the backup, click <b>Next</b>"),
      QT_TR_NOOP("To choose physical partition to store the backup, click <b>Next</b>"),
      QT_TR_NOOP("To choose CD / DVD recorder to store the backup, click <b>Next</b>"),
      QT_TR_NOOP("To choose backup mode, click <b>Next</b>")};
  if (auto* tip = findChild<QLabel*>("ChooseDestTip")) tip->setText(tr(kTips[id]));
  if (m_destination == kBurner)
    m_args.optionFlags |= kRequestToDisc;
  else
    m_args.optionFlags &= ~kRequestToDisc;
  MbrCheck();
  if (m_destination == kBackupVorlane) {
    m_args.SetBasePath(GetDefaultBasePath(kBackupVorlane));
    m_args.destinationPartition = m_vorlaneId;
    QVariant free;
    if (Repository()->GetValue(mvc::kPropFreeSpace, m_vorlaneId, &free) == 0) m_freeSpace = free.toULongLong();
    m_destinationFolder.clear();
    QVariant root;
    if (Repository()->GetValue(mvc::kPropPath, m_vorlaneId, &root) == 0) {
      QString folder = root.toString();
      if (folder.endsWith('/')) folder.chop(1);
      m_destinationFolder = folder + m_args.GetBasePath();
    }
  }
}

bool CBackupWizardBase::MbrCheck() {
  bool some = false, only = m_args.count() > 0;
  for (int i = 0; i < m_args.count(); ++i) {
    const bool mbr = m_args.GetSubBackupFlags(i) & (kSubMbr | kSubFirstTrack);
    some |= mbr;
    only &= mbr;
  }
  const bool toRecorder = some && (m_args.optionFlags & kRequestToDisc);
  if (auto* w = OnPage<QWidget>(kKindPage, "MBRBurningWarning")) w->setVisible(toRecorder);
  if (CWizardPage* p = GetPageById(kKindPage)) p->SetNextEnabled(!(toRecorder && only));
  return toRecorder;
}

void CBackupWizardBase::BackupModeBtnGroup_clicked(int id) {
  static const unsigned kModes[] = {kBackupNow, kEstimate, kSchedule, kScriptGen};
  static const char* const kTips[] = {QT_TR_NOOP("To overview options before backup, click <b>Next</b>"),
                                      QT_TR_NOOP("To overview options before estimation, click <b>Next</b>"),
                                      QT_TR_NOOP("To choose scheduling options, click <b>Next</b>"),
                                      QT_TR_NOOP("To choose script generation options, click <b>Next</b>")};
  if (id < 0 || id > 3) return;
  if (auto* tip = findChild<QLabel*>("BeforeBackupTip")) tip->setText(tr(kTips[id]));
  SetMode(kModes[id]);
}

bool CBackupWizardBase::IsBackupSchedulerMode() { return Settings() && Settings()->ReadBool("UseSchedulerMode", false); }

QString CBackupWizardBase::GetDefaultBasePath(unsigned kind) {
  if (kind == kMountedPart || kind == kZYNKPart) return QStringLiteral("\\\\");
  if (kind == kBackupVorlane) return QStringLiteral("/");
  return QString();
}

std::uint32_t CBackupWizardBase::Init() {
  if (Settings()) {
    const unsigned features = ParseModes(Settings()->ReadString("BackupWizardFeatures", QString()));
    if (features) {
      m_allowedModes &= features;
      if (!m_allowedModes) m_allowedModes = kBackupNow;
    }
  }
  if (IsBackupSchedulerMode()) m_allowedModes = kSchedule;
  if (Settings()) {
    const unsigned kinds = ParseDestinations(Settings()->ReadString("BackupWizardDestinations", QString()));
    if (kinds) m_allowedDestinations &= kinds;
  }
  if (m_simple) {
    m_allowedModes &= ~kSchedule;
    SetDestination(kMountedPart);
  } else if (Settings()) {
    const unsigned preferred = ParseDestinations(Settings()->ReadString("BackupWizardPrefDest", QString()));
    if (preferred) SetDestination(preferred);
  }
  if (!m_allowedModes || !m_allowedDestinations) return wizres::kBadArgument;
  if (const std::uint32_t e = CQRVWizard::Init()) return e;
  if (const std::uint32_t e = SetupModeChoice()) return e;
  if (auto* tray = findChild<QWidget*>("MinimizeToTray")) tray->setVisible(false);
  return 0;
}

bool CBackupWizardBase::CanStart() {
  if (!EnumerateDestinations() || !SetupDestinationChoice()) return false;
  if (AvailableModes() & kSchedule) {
    m_schedulerUsable = GetProductFlags() & kFlagSchedulerUsable;
    if (!m_schedulerUsable) {
      if (auto* b = findChild<QAbstractButton*>("ScheduleBackup_radio")) b->setEnabled(false);
      if (IsBackupSchedulerMode()) return false;
    }
  }
  emit AdjustSettinsAvailablity();
  return true;
}

bool CBackupWizardBase::appropriate(int pageId) {
  switch (pageId) {
    case kObjectsPage: return true;
    case kOptionsPage: return m_advanced;
    case kKindPage: return m_visibleDestinations > 1 && !m_simple;
    case kFolderPage: return m_destination == kMountedPart || m_destination == kZYNKPart;
    case kRecorderPage: return m_destination == kBurner;
    case kVorlanePage: return m_destination == kBackupVorlane;
    case kCommentPage:
    case kSummaryPage: return !m_simple;
    case kSchedulerPage: return (AvailableModes() & kSchedule) && m_mode == kSchedule;
    case kScriptPage: return (AvailableModes() & kScriptGen) && m_mode == kScriptGen;
    case kProgressPage: {
      const bool physical = Settings() && Settings()->ReadBool("AllowPhysicalApply", false);
      return CurrentPageId() <= kProgressPage && m_mode != kSchedule && m_mode != kScriptGen &&
             (physical || m_mode == kEstimate);
    }
    default: return CRestoreWizardBase::appropriate(pageId);
  }
}

// ---- pages ------------------------------------------------------------------------------

bool CBackupWizardBase::CreateBackupPages(unsigned optionMask, bool scheduler, bool script) {
  // 20: the options editor.
  CInteriorPage* options = AddInteriorPage(kOptionsPage, tr("Advanced backup settings"),
                                           tr("This page allows you to perform fine tuning of the backup process."),
                                           QString(), nullptr);
  m_optionsEditor = MakeOptionsEditor(optionMask);
  if (!m_optionsEditor) return false;
  options->AddPageWidget(m_optionsEditor);

  // 25: the kind of destination.
  CInteriorPage* kind = AddFormPage(kKindPage, tr("Backup destination"),
                                    tr("You can choose kind of the backup destination."), "bkp_wheretobackup.ui");
  auto* destBox = kind ? kind->findChild<QGroupBox*>("BackupDestButtonGroup") : nullptr;
  if (!destBox) return false;
  m_destGroup = new QButtonGroup(this);
  m_destGroup->setObjectName("BackupDestButtons");
  int id = 0;
  for (const char* name : {"SaveToMountedRadioButton", "SaveToZYNKRadioButton", "BurnToCDRadioButton",
                           "SaveToVorlaneRadioButton"}) {
    if (auto* b = destBox->findChild<QAbstractButton*>(QString::fromLatin1(name))) m_destGroup->addButton(b, id);
    ++id;
  }
  connect(m_destGroup, &QButtonGroup::idClicked, this, &CBackupWizardBase::BackupDestGroup_clicked);
  if (auto* w = kind->findChild<QWidget*>("MBRBurningWarning")) w->hide();
  kind->SetNextEnabled(true);

  // 30: a folder.
  CInteriorPage* folder = AddFormPage(kFolderPage, tr("Backup destination - choose a partition"),
                                      tr("Your data will be stored on the partition you specify."),
                                      "bkp_choosemappeddrive.ui");
  auto* tree = folder ? folder->findChild<QTreeWidget*>("DestFoldersTreeView") : nullptr;
  if (!tree) return false;
  tree->setHeaderHidden(true);
  connect(tree, &QTreeWidget::itemSelectionChanged, this, &CBackupWizardBase::DestFoldersTreeView_selectionChanged);
  // 35 and 40.
  CInteriorPage* recorder = AddFormPage(kRecorderPage, tr("Backup destination - choose a recorder"),
                                        tr("Your data will be stored on CD or DVD by using recorder you specify."),
                                        "bkp_chooseburner.ui");
  CInteriorPage* vorlane = AddFormPage(kVorlanePage, tr("Archive name on the Backup Vorlane"),
                                       tr("Please specify the archive name on the Backup Vorlane."),
                                       "bkp_setarchname.ui");
  if (!recorder || !vorlane) return false;
  if (auto* burners = recorder->findChild<QTreeWidget*>("DestBurnersListView"))
    connect(burners, &QTreeWidget::itemSelectionChanged, this, &CBackupWizardBase::DestBurnersListView_selectionChanged);
  if (auto* w = recorder->findChild<QWidget*>("MBRBurningWarning2")) w->hide();
  for (CInteriorPage* p : {folder, recorder, vorlane}) {
    if (auto* name = p->findChild<QLineEdit*>("ArchiveNameEdit")) {
      name->setValidator(m_nameValidator);
      connect(name, &QLineEdit::textChanged, this, &CBackupWizardBase::ArchiveNameEdit_textChanged);
      connect(name, &QLineEdit::editingFinished, this, &CBackupWizardBase::ArchiveNameEdit_lostFocus);
    }
    if (auto* tip = p->findChild<QLabel*>("PartWarningTip")) tip->hide();
  }

  // 45: comment and mode.
  CInteriorPage* comment = AddFormPage(kCommentPage, tr("Backup comment and mode"),
                                       tr("On this page, you can enter a comment and choose the backup mode."),
                                       "bkp_comment.ui");
  auto* commentEdit = comment ? comment->findChild<QLineEdit*>("backupSummaryCommentEdit") : nullptr;
  if (!commentEdit) return false;
  commentEdit->setMaxLength(400);
  connect(commentEdit, &QLineEdit::textChanged, this, &CBackupWizardBase::backupSummaryCommentEdit_textChanged);
  if (auto* modeBox = comment->findChild<QGroupBox*>("BackupModeBtnGroup")) {
    m_modeGroup = new QButtonGroup(this);
    int m = 0;
    for (const char* name : {"BackupNow_Radio", "EstimateBackup_Radio", "ScheduleBackup_radio", "GenerateScript_radio"}) {
      if (auto* b = modeBox->findChild<QAbstractButton*>(QString::fromLatin1(name))) m_modeGroup->addButton(b, m);
      ++m;
    }
    connect(m_modeGroup, &QButtonGroup::idClicked, this, &CBackupWizardBase::BackupModeBtnGroup_clicked);
  }
  comment->SetNextEnabled(true);

  // 50 and 55.
  if (scheduler) {
    if (!AddSchedulerPage(kSchedulerPage, tr("Scheduler"), tr("This page allows you to schedule backup process."),
                          "bkp_scheduler.ui", "bkp_scheduler_opt.ui"))
      return false;
    if (auto* names = findChild<QCheckBox*>("GenerateNamesCheckBox")) {
      connect(names, &QCheckBox::toggled, this, &CBackupWizardBase::GenerateNamesCheckBox_toggled);
      names->click();
    }
  }
  if (script) {
    CInteriorPage* scriptPage = AddFormPage(kScriptPage, tr("Backup script generation"),
                                            tr("Please set up script generation options."), "bkp_scriptgen.ui");
    auto* edit = scriptPage ? scriptPage->findChild<QLineEdit*>("ScriptFile_Edit") : nullptr;
    if (!edit) return false;
    edit->setValidator(m_scriptValidator);
    connect(edit, &QLineEdit::textChanged, this, &CBackupWizardBase::ScriptFile_Edit_textChanged);
    for (auto* box : scriptPage->findChildren<QCheckBox*>())
      connect(box, &QCheckBox::toggled, this, &CBackupWizardBase::GenerationOptCheck_toggled);
  }

  // 60: the summary.
  CInteriorPage* summary = AddFormPage(kSummaryPage, tr("Backup summary"),
                                       tr("On this page, you can review backup settings."), "bkp_summary.ui");
  auto* last = summary ? summary->findChild<QLabel*>("LastTimeTip") : nullptr;
  if (!last) return false;
  last->hide();
  if (auto* browser = summary->findChild<QTextBrowser*>("backupSummarySummaryEdit")) {
    browser->setOpenLinks(false);
    connect(browser, &QTextBrowser::anchorClicked, this, &CBackupWizardBase::backupSummarySummaryEdit_linkClicked);
  }
  summary->SetNextEnabled(true);

  // 65: the progress.
  CInteriorPage* progress = AddFormPage(kProgressPage, tr("Backup in progress"),
                                        tr("The Wizard is performing backup of your data."), "bkp_progress.ui");
  if (!progress) return false;
  progress->SetNextEnabled(false);
  progress->SetBackEnabled(false);
  progress->SetCancelEnabled(false);
  if (auto* stop = progress->findChild<QPushButton*>("backupProgressCancel"))
    connect(stop, &QPushButton::clicked, this, &CBackupWizardBase::onBackupProgressCancel);
  if (auto* off = progress->findChild<QCheckBox*>("ShutdownOnCompleteCheckBox"))
    connect(off, &QCheckBox::toggled, this, &CBackupWizardBase::ShutdownOnCompleteCheckBox_toggled);
  m_movie = SetUpMovie(progress, GetProgressMovieName(), "WorkingAnimation");
  StartProgressMovie(false);
  return true;
}

bool CBackupWizardBase::AddArchiveChoicePages(const QString& archiveSubtitle, const QString& archiveForm) {
  if (!AddOpenErrorPage(tr("Opening Archive"), tr("Please select an archive to restore."), "archive_openerror.ui") ||
      !AddPasswordPage(tr("Opening Archive"), tr("Please select an archive to restore."), "archive_getpassword.ui") ||
      !AddArchivePage(tr("Browse for Archive"), archiveSubtitle, archiveForm))
    return false;
  for (int index : {kPasswordPage, kArchivePage}) {
    CWizardPage* p = GetPageById(GetRestorePageId(index));
    if (auto* edit = p->findChild<QLineEdit*>("PasswdLineEdit")) {
      connect(edit, &QLineEdit::returnPressed, this, [this] { OnPasswordReturnPressed(); });
      connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { OnPasswordTextChanged(text); });
    }
    if (auto* b = p->findChild<QPushButton*>("VerifyPasswdButton"))
      connect(b, &QPushButton::clicked, this, [this] { OnVerifyPassword(); });
  }
  CWizardPage* archivePage = GetPageById(GetRestorePageId(kArchivePage));
  if (auto* comment = archivePage->findChild<QPushButton*>("ShowCommentButton"))
    connect(comment, &QPushButton::clicked, this, &CBackupWizardBase::ShowComment);
  auto* control = archivePage->findChild<COpenArchiveCtrl*>("OpenArchiveCtrl");
  if (!control) return false;
  connect(control, &COpenArchiveCtrl::SelectionChanged, this,
          [this](const CFSItem& item, const QString& name) { OnArchiveSelectionChanged(item, name); });
  return true;
}

void CBackupWizardBase::ShowComment() {
  QVariant comment;
  if (!ArchiveId().isValid() || Repository()->GetValue(mvc::kPropArchiveComment, ArchiveId(), &comment) != 0) return;
  const QString text = comment.toString().trimmed();
  if (text.isEmpty()) return;
  ShowAssistantTextFor(qobject_cast<QWidget*>(sender()), nullptr, tr("Comment"), text.toHtmlEscaped(), QString(), 2, 0, 0);
}

QWidget* CBackupWizardBase::MakeOptionsEditor(unsigned mask) {
  auto* editor = new QWidget;
  editor->setObjectName("BackupOptionsEditor");
  auto* form = new QFormLayout(editor);
  if (mask & kImageOptions) {
    auto* level = new QSpinBox;
    level->setObjectName("CompressionLevelSpin");
    level->setRange(0, 10);
    level->setValue(static_cast<int>(m_options.ReadUInt("CompressionLevel", 0)));
    form->addRow(tr("Compression level:"), level);
    auto* split = new QCheckBox(tr("Split the archive into volumes of"));
    split->setObjectName("EnableImageSplitCheck");
    split->setChecked(m_options.ReadUInt("EnableImageSplit", 0));
    auto* size = new QSpinBox;
    size->setObjectName("ImageSplitSizeSpin");
    size->setRange(1, 4095);
    size->setSuffix(tr(" MB"));
    size->setValue(static_cast<int>(std::clamp<quint64>(m_options.ReadString("ImageSplitSize", QString()).toULongLong() >> 20, 1, 4095)));
    form->addRow(split, size);
    auto* check = new QCheckBox(tr("Check the archive after it is made"));
    check->setObjectName("ControlImageIntegrityCheck");
    check->setChecked(m_options.ReadUInt("ControlImageIntegrity", 0));
    form->addRow(check);
    for (QObject* o : {static_cast<QObject*>(level), static_cast<QObject*>(size)})
      connect(static_cast<QSpinBox*>(o), &QSpinBox::valueChanged, this, &CBackupWizardBase::OnOptionEdited);
    for (QCheckBox* b : {split, check}) connect(b, &QCheckBox::toggled, this, &CBackupWizardBase::OnOptionEdited);
  }
  if (mask & kPasswordOptions) {
    auto* password = new QLineEdit;
    password->setObjectName("PasswordEdit");
    password->setEchoMode(QLineEdit::Password);
    auto* confirm = new QLineEdit;
    confirm->setObjectName("PasswordConfirmEdit");
    confirm->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Password:"), password);
    form->addRow(tr("Confirm password:"), confirm);
    auto* note = new QLabel;
    note->setObjectName("PasswordNote");
    form->addRow(note);
    const auto changed = [this, password, confirm, note] {
      // The engine's archives take 13 bytes at most; a longer password is
      // refused, never cut.
      const QByteArray bytes = password->text().toUtf8();
      const bool fits = bytes.size() <= mvc::kEnginePasswordMax;
      const bool same = password->text() == confirm->text();
      note->setText(!fits ? tr("The password may be at most 13 characters long.")
                          : same ? QString() : tr("The passwords do not match."));
      const bool valid = fits && same;
      if (valid) m_options.Write("ImagePassword", QVariant(password->text()));
      IsPasswordValid(valid);
    };
    connect(password, &QLineEdit::textChanged, this, changed);
    connect(confirm, &QLineEdit::textChanged, this, changed);
  }
  if (mask & kCopyOptions) {
    auto* all = new QCheckBox(tr("Back up all sectors (1:1 copy)"));
    all->setObjectName("ProcessAllSectorsCheck");
    all->setChecked(m_options.ReadUInt("ProcessAllSectors", 0));
    form->addRow(all);
    connect(all, &QCheckBox::toggled, this, &CBackupWizardBase::OnOptionEdited);
  }
  return editor;
}

void CBackupWizardBase::OnOptionEdited() {
  if (!m_optionsEditor) return;
  if (auto* level = m_optionsEditor->findChild<QSpinBox*>("CompressionLevelSpin"))
    m_options.Write("CompressionLevel", QVariant(level->value()));
  if (auto* split = m_optionsEditor->findChild<QCheckBox*>("EnableImageSplitCheck"))
    m_options.Write("EnableImageSplit", QVariant(split->isChecked() ? 1 : 0));
  if (auto* size = m_optionsEditor->findChild<QSpinBox*>("ImageSplitSizeSpin"))
    m_options.Write("ImageSplitSize", QVariant(qulonglong{quint64(size->value()) << 20}));
  if (auto* check = m_optionsEditor->findChild<QCheckBox*>("ControlImageIntegrityCheck"))
    m_options.Write("ControlImageIntegrity", QVariant(check->isChecked() ? 1 : 0));
  if (auto* all = m_optionsEditor->findChild<QCheckBox*>("ProcessAllSectorsCheck"))
    m_options.Write("ProcessAllSectors", QVariant(all->isChecked() ? 1 : 0));
}

void CBackupWizardBase::IsPasswordValid(bool valid) {
  if (CWizardPage* p = GetPageById(kOptionsPage)) {
    p->SetNextEnabled(valid);
    p->SetBackEnabled(valid);
  }
}

// ---- destination pages -------------------------------------------------------------------

int CBackupWizardBase::CurrentDestinationPage() const {
  switch (m_destination) {
    case kMountedPart:
    case kZYNKPart: return kFolderPage;
    case kBurner: return kRecorderPage;
    default: return kVorlanePage;
  }
}

bool CBackupWizardBase::FillFoldersTree() {
  SetDefaultArchiveName();
  auto* tree = OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView");
  if (!tree) return false;
  if (!m_listsStale && tree->topLevelItemCount() > 0) return true;
  tree->clear();
  auto* root = new QTreeWidgetItem(tree, {tr("My Computer")});
  root->setIcon(0, QIcon(Picture("computer_small")));
  root->setFlags(Qt::ItemIsEnabled);
  const QList<Destination>* list = m_destination == kMountedPart ? &m_drives
                                   : m_destination == kZYNKPart  ? &m_zynkParts
                                                                 : nullptr;
  if (!list) return false;
  for (const Destination& d : *list) {
    auto* item = new QTreeWidgetItem(root, {d.name.isEmpty() ? d.url : d.name});
    // A drive's item holds its folder; a driver partition's its URL.
    item->setData(0, Qt::UserRole, d.kind == 0 ? d.url : QUrl(d.url).toLocalFile());
  }
  root->setExpanded(true);
  if (auto* location = OnPage<QLineEdit>(kFolderPage, "backDestLocation")) {
    location->setReadOnly(m_destination != kMountedPart);
    location->installEventFilter(this);
  }
  m_listsStale = false;
  tree->setFocus();
  tree->installEventFilter(this);
  m_filtersOn = true;
  if (root->childCount() > 0) tree->setCurrentItem(root->child(0));
  return true;
}

void CBackupWizardBase::RemoveFolderFilters() {
  if (!m_filtersOn) return;
  if (auto* tree = OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView")) tree->removeEventFilter(this);
  if (auto* location = OnPage<QLineEdit>(kFolderPage, "backDestLocation")) location->removeEventFilter(this);
  m_filtersOn = false;
}

void CBackupWizardBase::BrowseToFolder(const QString& path) {
  auto* tree = OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView");
  const QString clean = QDir::cleanPath(path);
  if (!tree || clean.isEmpty() || !QFileInfo(clean).isDir()) {
    m_args.SetBasePath(GetDefaultBasePath(m_destination));
    if (CWizardPage* p = GetPageById(kFolderPage)) p->SetNextEnabled(ValidateDestination());
    return;
  }
  QTreeWidgetItem* root = tree->topLevelItem(0);
  if (!root) return;
  for (int i = 0; i < root->childCount(); ++i)
    if (QDir::cleanPath(root->child(i)->data(0, Qt::UserRole).toString()) == clean) {
      tree->setCurrentItem(root->child(i));
      return;
    }
  auto* item = new QTreeWidgetItem(root, {clean});
  item->setData(0, Qt::UserRole, clean);
  tree->setCurrentItem(item);
}

void CBackupWizardBase::DestFoldersTreeView_selectionChanged() {
  auto* tree = OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView");
  QTreeWidgetItem* item = tree ? tree->currentItem() : nullptr;
  if (!item) return;
  const QString where = item->data(0, Qt::UserRole).toString();
  if (where.startsWith(QLatin1String("zyn://"))) {
    // A partition of the driver: its object, its free space, and a prefix
    // that names it; the archive goes into its volume's root.
    const QString text = where.mid(6).section(QLatin1Char('/'), 0, 0);
    IZYNKAddress* address = CreateZynkAddress(text);
    QVariant id;
    void* handle = nullptr;
    CRWBlockMPtr block;
    const bool found = address->IsValid() && GetPartInfo(Repository(), address, &id, &handle, &block);
    block = CRWBlockMPtr();
    if (!found) {
      address->Release();
      return;
    }
    m_destinationFolder = where;
    m_args.SetBasePath(QStringLiteral("/"));
    QVariant free;
    m_freeSpace = Repository()->GetValue(mvc::kPropFreeSpace, id, &free) == 0 ? free.toULongLong() : 0;
    char16_t* shown = address->GetDisplayText();
    m_locationPrefix = QString::fromUtf16(shown);
    address->FreeText(shown);
    address->Release();
    m_args.destinationPartition = id;
  } else {
    m_destinationFolder = where;
    m_args.SetBasePath(QFileInfo(where).isDir() ? where : GetDefaultBasePath(m_destination));
    m_locationPrefix.clear();
    m_freeSpace = QFileInfo(where).isDir() ? static_cast<quint64>(QStorageInfo(where).bytesAvailable()) : 0;
    m_args.destinationPartition = QVariant();
  }
  RefreshFreeSpaceLabel();
  m_locationPrefix += m_args.GetBasePath();
  if (!m_locationPrefix.endsWith('/')) m_locationPrefix += '/';
  RefreshLocationLabel();
  if (CWizardPage* p = GetPageById(kFolderPage)) p->SetNextEnabled(ValidateDestination());
}

void CBackupWizardBase::RefreshFreeSpaceLabel() {
  if (auto* label = OnPage<QLabel>(CurrentDestinationPage(), "backupDestSpaceAvailable")) {
    const bool low = m_freeSpace < m_estimatedSize;
    label->setText(QStringLiteral("<b>%1%2%3</b>")
                       .arg(low ? QStringLiteral("<font color=\"red\">") : QString(), GetFormattedSize(m_freeSpace),
                            low ? QStringLiteral("</font>") : QString()));
  }
}

void CBackupWizardBase::RefreshLocationLabel() {
  auto* label = OnPage<QLineEdit>(kFolderPage, "backDestLocation");
  if (!label) return;
  const QString name = m_args.GetArchiveLocation();
  label->setText(name.isEmpty() ? m_locationPrefix + tr("<No archive name specified>") : m_locationPrefix + name);
  label->setModified(false);
}

void CBackupWizardBase::SetDefaultArchiveName() {
  auto* edit = OnPage<QLineEdit>(CurrentDestinationPage(), "ArchiveNameEdit");
  if (!edit) return;
  if (!edit->hasAcceptableInput()) edit->setText(CBackUpArgs::GetDefaultName(m_destination == kBurner, GetDefaultNameKind()));
  ArchiveNameEdit_textChanged(edit->text());
}

void CBackupWizardBase::ArchiveNameEdit_textChanged(const QString& text) {
  m_args.SetArchiveLocation(text);
  if (CWizardPage* p = GetPageById(CurrentDestinationPage())) p->SetNextEnabled(ValidateDestination());
  if (m_destination == kMountedPart || m_destination == kZYNKPart) RefreshLocationLabel();
}

void CBackupWizardBase::ArchiveNameEdit_lostFocus() {
  if (auto* edit = qobject_cast<QLineEdit*>(sender()))
    if (!edit->text().isEmpty()) ArchiveNameEdit_textChanged(edit->text());
}

void CBackupWizardBase::ShowDestinationWarning(bool controls, const QString& picture, const QString& text, bool tip) {
  const int page = CurrentDestinationPage();
  if (auto* group = OnPage<QWidget>(page, "PartArchControlsGroup")) group->setVisible(controls);
  if (auto* label = OnPage<QLabel>(page, "PartWarningTip")) {
    label->setVisible(tip);
    if (tip) SetTip(label, picture, text);
  }
}

bool CBackupWizardBase::ValidateDestination() {
  if (m_updating) return false;
  bool ok = m_args.HasValidPath();
  QString message;
  bool tip = false;
  if (!ok && !m_args.GetArchiveLocation().isEmpty() && m_args.GetBasePath().isEmpty()) {
    message = tr("You have selected not a filesystem folder.");
    tip = true;
  }
  if (ok && m_destination != kBurner) {
    bool exists = false;
    if (m_args.destinationPartition.isValid()) {
      // A folder of a partition's volume is looked for among its folder's
      // entries, through the driver.
      QString base = m_destinationFolder;
      if (!base.endsWith('/')) base += '/';
      CUrlOperator folder(base);
      QString error;
      exists = folder.CheckChildExistance(m_args.GetArchiveLocation(), &error);
    } else {
      exists = QFileInfo(QDir(m_args.GetBasePath()).filePath(m_args.GetArchiveLocation())).isDir();
    }
    if (exists) {
      ok = false;
      tip = true;
      message = tr("Folder named <b>\"%1\"</b> already exists and cannot be used as archive location. Please specify "
                   "another archive name.")
                    .arg(m_args.GetArchiveLocation().toHtmlEscaped());
    }
  }
  if (ok && m_destination == kBurner && (m_args.optionFlags & kRequestToDisc)) ok = m_recorderId != -1;
  ShowDestinationWarning(true, QStringLiteral("warning_small"), message, tip);
  return ok;
}

void CBackupWizardBase::returnPressed() {
  auto* location = OnPage<QLineEdit>(kFolderPage, "backDestLocation");
  if (!location || !location->isModified()) return;
  QString text = location->text();
  const QString name = m_args.GetArchiveLocation();
  if (!name.isEmpty() && text.endsWith(name)) text.chop(name.size());
  BrowseToFolder(text);
  if (!ValidateDestination()) {
    location->setFocus();
    location->selectAll();
  }
}

bool CBackupWizardBase::eventFilter(QObject* object, QEvent* event) {
  if (CurrentPageId() == kFolderPage && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (object == OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView") && key->key() == Qt::Key_F5)
      RefreshDestinations();
    // A typed location is taken, and Return goes no further: it is not the
    // dialog's Next.
    auto* location = OnPage<QLineEdit>(kFolderPage, "backDestLocation");
    if (object == location && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      if (location->text() != m_locationPrefix) returnPressed();
      return true;
    }
  }
  return CRestoreWizardBase::eventFilter(object, event);
}

void CBackupWizardBase::RefreshDestinations() {
  if (CurrentPageId() != kFolderPage) return;
  (void)EnumerateDestinations();
  m_listsStale = true;
  (void)FillFoldersTree();
}

bool CBackupWizardBase::FillRecordersList() {
  SetDefaultArchiveName();
  auto* list = OnPage<QTreeWidget>(kRecorderPage, "DestBurnersListView");
  if (!list) return false;
  if (!m_listsStale && list->topLevelItemCount() > 0) return true;
  list->clear();
  list->setHeaderHidden(true);
  for (const Recorder& r : m_recorders) {
    auto* item = new QTreeWidgetItem(list, {r.secondName.isEmpty() ? r.name : r.name + QStringLiteral(" (") + r.secondName + ')'});
    item->setIcon(0, QIcon(Picture("burner_small")));
    item->setData(0, Qt::UserRole, r.id);
    item->setData(0, Qt::UserRole + 1, r.name);
  }
  list->setFocus();
  if (list->topLevelItemCount() > 0) list->setCurrentItem(list->topLevelItem(0));
  return true;
}

void CBackupWizardBase::DestBurnersListView_selectionChanged() {
  auto* list = OnPage<QTreeWidget>(kRecorderPage, "DestBurnersListView");
  QTreeWidgetItem* item = list ? list->currentItem() : nullptr;
  if (item) {
    m_recorderId = item->data(0, Qt::UserRole).toInt();
    m_recorderName = item->data(0, Qt::UserRole + 1).toString();
  } else {
    m_recorderId = -1;
    m_recorderName.clear();
  }
  m_args.recorderNumber = static_cast<std::uint8_t>(m_recorderId & 0xFF);
  if (CWizardPage* p = GetPageById(kRecorderPage)) p->SetNextEnabled(ValidateDestination());
}

// ---- comment, script and summary -----------------------------------------------------------

void CBackupWizardBase::backupSummaryCommentEdit_textChanged() {
  auto* edit = findChild<QLineEdit*>("backupSummaryCommentEdit");
  if (!edit) return;
  m_args.longComment = edit->text();
  m_args.comment = tr("Backed up on %1 (UTC time)")
                       .arg(QLocale().toString(QDateTime::currentDateTimeUtc(), QLocale::ShortFormat));
}

void CBackupWizardBase::GenerateNamesCheckBox_toggled(bool on) {
  m_options.Write("BackupGenerateUniqueNames", QVariant(on ? 1 : 0));
}

void CBackupWizardBase::ScriptFile_Edit_textChanged(const QString& text) {
  auto* edit = qobject_cast<QLineEdit*>(sender());
  const bool ok = edit && edit->hasAcceptableInput() && !QFileInfo(text).isDir();
  if (CWizardPage* p = GetPageById(kScriptPage)) p->SetNextEnabled(ok);
  m_scriptArgs.SetPath(text);
}

void CBackupWizardBase::GenerationOptCheck_toggled(bool on) {
  auto* box = qobject_cast<QCheckBox*>(sender());
  if (!box) return;
  static const char* const kBoxes[] = {"InteractCheck", "CommitCheck", "CheckErrorsCheck"};
  for (unsigned i = 0; i < 3; ++i)
    if (box->objectName() == QLatin1String(kBoxes[i])) {
      if (on)
        m_scriptOptions |= 1u << i;
      else
        m_scriptOptions &= ~(1u << i);
    }
  m_scriptArgs.SetOptions(m_scriptOptions);
}

void CBackupWizardBase::AddSummaryTitle(QString& text, int page, const QString& title, bool link) {
  const QString shown = link ? QStringLiteral("<a href=\"%1\">%2</a>").arg(page).arg(title.toHtmlEscaped())
                             : title.toHtmlEscaped();
  text += QStringLiteral("<tr><td colspan='2'><b>%1</b></td></tr>").arg(shown);
}

void CBackupWizardBase::AddSummaryLine(QString& text, const QString& label, const QString& value) {
  text += QStringLiteral("<tr><td>%1</td><td>%2</td></tr>").arg(label.toHtmlEscaped(), value.toHtmlEscaped());
}

QString CBackupWizardBase::BuildSummary() {
  QString s = QStringLiteral("<qt><table width='100%'>");
  AddSummaryTitle(s, kObjectsPage, tr("Objects to archive"), true);
  AddSummaryLine(s, tr("Object(s) selected:"), QStringLiteral("%1").arg(m_args.count()));
  AddSummaryLine(s, tr("Size of object(s) to backup:"), GetFormattedSize(m_totalSize, true, false));
  AddSummaryLine(s, tr("Estimated archive size:"), GetFormattedSize(m_estimatedSize, true, false));
  AddSummaryTitle(s, kOptionsPage, tr("Archive settings"), true);
  AddSummaryLine(s, tr("Compression level:"), CompressionText(m_options.ReadUInt("CompressionLevel", 0)));
  if (m_options.ReadUInt("EnableImageSplit", 0) && m_destination != kBurner)
    AddSummaryLine(s, tr("Image split size:"),
                   GetFormattedSize(m_options.ReadString("ImageSplitSize", QString()).toULongLong(), true, false));
  char password[128] = {};
  m_options.CopyStringToBufferA("ImagePassword", password, sizeof password, QString(), QString());
  AddSummaryLine(s, tr("Password protection:"), password[0] ? tr("Archive is protected with password")
                                                            : tr("Archive is not protected with password"));
  std::memset(password, 0, sizeof password);
  AddSummaryLine(s, tr("Backup mode:"), m_options.ReadUInt("ProcessAllSectors", 0) ? tr("All sectors (1:1 copy)")
                                                                                  : tr("Only data and logical structure"));
  AddSummaryLine(s, tr("Check archive integrity:"), m_options.ReadUInt("ControlImageIntegrity", 0)
                                                        ? tr("Archive integrity will be checked")
                                                        : tr("Archive integrity will not be checked"));
  if (m_destination != kBurner)
    AddSummaryLine(s, tr("Names assignment:"), m_options.ReadUInt("AssignNamesAutomatically", 0)
                                                   ? tr("Names will be assigned automatically")
                                                   : tr("Names will not be assigned automatically"));
  s += QStringLiteral("<br/>");
  AddSummaryTitle(s, m_visibleDestinations > 1 ? kKindPage : m_pageBeforeComment, tr("Archive name and location"), true);
  AddSummaryLine(s, tr("Archive name:"), m_args.GetArchiveLocation());
  if (m_destination == kBackupVorlane)
    AddSummaryLine(s, tr("Archive location:"), tr("The Backup Vorlane"));
  else if (m_destination == kMountedPart || m_destination == kZYNKPart)
    AddSummaryLine(s, tr("Full archive path:"), m_locationPrefix + m_args.GetArchiveLocation() + QStringLiteral("/"));
  else if (!m_recorderName.isEmpty())
    AddSummaryLine(s, tr("CD or DVD recorder to use:"), m_recorderName);
  AddSummaryLine(s, tr("Created:"), QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
  s += QStringLiteral("<br/>");
  AddSummaryTitle(s, kCommentPage, tr("Archive comment and mode"), true);
  AddSummaryLine(s, tr("Archive comment:"), m_args.GetBackupComment());
  AddSummaryLine(s, tr("Extended comment:"), m_args.GetBackupLongComment());
  AddSummaryLine(s, tr("Archive mode:"), ModeText(m_mode));
  s += QStringLiteral("<br/>");
  if (m_mode == kSchedule && (AvailableModes() & kSchedule)) {
    AddSummaryTitle(s, kSchedulerPage, tr("Backup schedule"), true);
    s += QStringLiteral("<br/>");
  }
  if (m_mode == kScriptGen) {
    AddSummaryTitle(s, kScriptPage, tr("Backup script generation"), true);
    AddSummaryLine(s, tr("Path to the script file:"), m_scriptArgs.GetPath());
    AddSummaryLine(s, tr("Allow to interact with the user:"), m_scriptOptions & 1 ? tr("Yes") : tr("No"));
    AddSummaryLine(s, tr("Commit after each operation:"), m_scriptOptions & 2 ? tr("Yes") : tr("No"));
    AddSummaryLine(s, tr("Check for errors after each operation:"), m_scriptOptions & 4 ? tr("Yes") : tr("No"));
    s += QStringLiteral("<br/>");
  }
  s += QStringLiteral("</table></qt>");
  return s;
}

void CBackupWizardBase::backupSummarySummaryEdit_linkClicked(const QUrl& link) {
  bool ok = false;
  const unsigned page = link.toString().toUInt(&ok);
  if (!ok) return;
  const bool advanced = m_advanced;
  m_advanced = true;
  ShowPageById(static_cast<int>(page));
  m_advanced = advanced;
}

// ---- page changes ------------------------------------------------------------------------

void CBackupWizardBase::OnBeforePageChanged(int from, int to, bool& allow) {
  allow = true;
  const bool forward = from < to;
  if (from == kOptionsPage && forward) {
    // The options are kept for the next run; the archive password is not
    // among the stored settings and never leaves this run.
    if (m_options.WriteSettingsData() != 0) return;
  }
  if (to == kCommentPage || to == kKindPage) RemoveFolderFilters();
  if (to == kKindPage) MbrCheck();
  if ((from == kFolderPage || from == kVorlanePage) && forward) {
    if (m_freeSpace < m_estimatedSize &&
        VandrelMsgBox(this, tr("Insufficient free space. Do you want to continue ?"),
                      tr("It seems that you <b>do not have enough free space</b> on the backup destination."),
                      QString(), QString(), kIconQuestion, kYes, kNo | kDefaultButton | kEscapeButton, 0, QString(),
                      nullptr) != static_cast<int>(kYes)) {
      allow = false;
      return;
    }
    if (from == kFolderPage && m_simple) allow = StartBackup();
  }
  if (from == kSummaryPage && forward) allow = StartBackup();
  if (!allow) return;
  bool closeStep = false;
  switch (to) {
    case kObjectsPage:
      if (forward) allow = PrepareObjectsPage();
      break;
    case kFolderPage:
      if (forward) allow = FillFoldersTree();
      else if (m_simple) closeStep = true;
      break;
    case kRecorderPage:
      if (forward) allow = FillRecordersList();
      if (forward && allow)
        if (auto* w = OnPage<QWidget>(kRecorderPage, "MBRBurningWarning2"))
          w->setVisible(m_visibleDestinations == 1 && MbrCheck());
      break;
    case kVorlanePage:
      if (forward) {
        SetDefaultArchiveName();
        RefreshFreeSpaceLabel();
      }
      break;
    case kCommentPage:
      if (forward) {
        auto* edit = findChild<QLineEdit*>("backupSummaryCommentEdit");
        if (edit && (!edit->isModified() || edit->text().isEmpty())) edit->setText(tr("No comment"));
        backupSummaryCommentEdit_textChanged();
        m_pageBeforeComment = from;
      }
      break;
    case kScriptPage:
      if (forward)
        if (auto* edit = findChild<QLineEdit*>("ScriptFile_Edit"))
          edit->setText(QDir(GetAppSubDirectory(4)).filePath(m_args.GetArchiveLocation() + QStringLiteral(".qtv")));
      break;
    case kSummaryPage:
      if (forward) {
        if (auto* browser = findChild<QTextBrowser*>("backupSummarySummaryEdit")) browser->setHtml(BuildSummary());
      } else {
        closeStep = true;
      }
      break;
    default: break;
  }
  if (closeStep && allow) {
    CCloseStepArg arg;
    arg.SetRepository(Repository());
    if (Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), &arg, mvc::kSynchronous) != 0) allow = false;
  }
}

void CBackupWizardBase::OnAfterPageChanged(int page, int) {
  if (page == kFolderPage || page == kRecorderPage || page == kVorlanePage) {
    (void)EstimatePrecisely(page);
    return;
  }
  if (page != kProgressPage) return;
  CWizardPage* p = GetPageById(kProgressPage);
  if (!p) return;
  p->SetNextEnabled(false);
  p->SetBackEnabled(false);
  p->SetCancelEnabled(false);
  if (auto* stop = p->findChild<QPushButton*>("backupProgressCancel")) {
    stop->setText(m_mode == kEstimate ? tr("Stop &Estimation") : tr("Stop &Backup"));
    stop->setEnabled(true);
  }
  if (auto* interior = qobject_cast<CInteriorPage*>(p)) {
    if (m_mode == kEstimate) {
      interior->SetHeader(tr("Estimation in progress"));
      interior->SetSubHeader(tr("The Wizard is estimating how long will it take to back up your data."));
    } else {
      interior->SetHeader(tr("Backup in progress"));
      interior->SetSubHeader(tr("The Wizard is performing backup of your data."));
    }
  }
  StartProgressMovie(true);
  if (m_mode == kEstimate) {
    // Nothing of an estimate may be applied later: its step is closed here,
    // and the estimate is the result.
    CCloseStepArg arg;
    arg.SetRepository(Repository());
    const unsigned long e = Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), &arg, mvc::kSynchronous);
    if (auto* list = p->findChild<QListWidget*>("OperationList")) {
      auto* item = new QListWidgetItem(QIcon(Picture(e ? "error_small" : "info_small")),
                                       e ? GetFormattedMsg(e)
                                         : tr("Estimated archive size: %1").arg(GetFormattedSize(m_estimatedSize, true, false)),
                                       list);
      list->setCurrentItem(item);
    }
    StartProgressMovie(false);
    if (auto* stop = p->findChild<QPushButton*>("backupProgressCancel")) stop->setEnabled(false);
    p->SetNextEnabled(e == 0);
    return;
  }
  (void)Repository()->Commit(false, 0);
}

// ---- estimate, run, schedule ---------------------------------------------------------------

bool CBackupWizardBase::EstimatePrecisely(int page) {
  if (m_estimateValid) return true;
  CWizardPage* p = GetPageById(page);
  if (p) {
    p->SetNextEnabled(false);
    p->SetBackEnabled(false);
    p->SetCancelEnabled(false);
  }
  ShowDestinationWarning(m_destination == kBackupVorlane, QStringLiteral("clock_large"),
                         tr("Please wait while the Wizard estimates archive size more precisely..."), true);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_args.preciseEstimate = true;
  m_args.requestTag = static_cast<unsigned>(page);
  m_options.Write("BackupPredictLevelSize", QVariant(GetPredictLevel(page)));
  m_estimatedSize = 0;
  m_updating = true;
  (void)Repository()->ExecuteCommand(mvc::kBackup, RootId(), &m_args, 1);
  QCoreApplication::sendPostedEvents(this);
  m_updating = false;
  m_estimateValid = true;
  QApplication::restoreOverrideCursor();
  ShowDestinationWarning(true, QString(), QString(), false);
  if (p) {
    p->SetNextEnabled(ValidateDestination());
    p->SetBackEnabled(true);
    p->SetCancelEnabled(true);
  }
  return true;
}

void CBackupWizardBase::ShowEstimatedSize() {
  const QString text = QStringLiteral("<b>%1</b>").arg(GetFormattedSize(m_estimatedSize));
  for (const char* name : {"EstimatedImageSize", "BurnerEstimatedImageSize", "VorlaneEstimatedImageSize"})
    if (auto* l = findChild<QLabel*>(QString::fromLatin1(name))) l->setText(text);
}

void CBackupWizardBase::OnCommandComplete(CCommandComplete* event) {
  if (event->GetCommandID() != mvc::kBackup || event->GetResult() != 0) return CRestoreWizardBase::OnCommandComplete(event);
  const QList<QVariant>& r = event->GetCommandResults();
  const unsigned tag = r.isEmpty() ? 0 : r[0].toUInt();
  if ((m_args.preciseEstimate || tag != kRunTag) && r.size() >= 3) {
    m_estimatedSize = r[1].toULongLong();
    m_estimatedTime = r[2].toTime();
  }
  // An estimate-only run's answer is its result.
  if (tag == kRunTag && m_mode == kEstimate && r.size() >= 2) m_estimatedSize = r[1].toULongLong();
  if (tag == kFolderPage || tag == kVorlanePage) RefreshFreeSpaceLabel();
  if (tag == kFolderPage || tag == kRecorderPage || tag == kVorlanePage) ShowEstimatedSize();
}

bool CBackupWizardBase::StartBackup() {
  m_args.preciseEstimate = false;
  m_args.requestTag = kRunTag;
  if (m_mode == kEstimate)
    m_args.optionFlags |= kRequestEstimate;
  else
    m_args.optionFlags &= ~kRequestEstimate;
  COpenStepArg open(tr("Performing backup..."), 0, 0);
  open.SetRepository(Repository());
  if (Repository()->ExecuteCommand(mvc::kOpenStep, RootId(), &open, mvc::kSynchronous) != 0) return false;
  ResetProgressCounters();
  if (Repository()->ExecuteCommand(mvc::kBackup, RootId(), &m_args, mvc::kSynchronous) == 0) return true;
  CCloseStepArg close;
  close.SetRepository(Repository());
  (void)Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), &close, mvc::kSynchronous);
  return false;
}

QString CBackupWizardBase::GetTaskName() {
  const QString word = tr("Backup");
  const QString many = tr("%1 of %2 objects").arg(word).arg(m_args.count());
  if (m_args.count() != 1) return many;
  const QVariant id = m_args.GetSubBackupObjID(0);
  const unsigned flags = m_args.GetSubBackupFlags(0);
  QVariant type;
  if (Repository()->GetValue(mvc::kPropType, id, &type) != 0) return many;
  const unsigned t = type.toUInt();
  if ((t & 0xF) && (flags & (kSubMbr | kSubFirstTrack))) {
    QVariant disk;
    if (Repository()->GetValue(281, id, &disk) != 0) return many;
    return (flags & kSubFirstTrack) ? tr("%1 of first track of hard disk %2").arg(word).arg(disk.toString())
                                    : tr("%1 of MBR of hard disk %2").arg(word).arg(disk.toString());
  }
  if (t) {
    QVariant name;
    if (Repository()->GetValue(mvc::kPropName, id, &name) != 0) return many;
    return tr("%1 of %2").arg(word, name.toString());
  }
  return tr("%1 of unknown object").arg(word);
}

std::uint32_t CBackupWizardBase::ScheduleBackup() {
  const QString archive = QStringLiteral("Archive name %1").arg(m_args.GetArchiveLocation());
  const QString scheduled = tr("Backup has been scheduled: %1")
                                .arg(QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
  return ScheduleTask(TriggerWidget(), GetTaskName(), archive, scheduled, false);
}

void CBackupWizardBase::accept() {
  if (m_mode == kSchedule) {
    if (const std::uint32_t e = ScheduleBackup()) {
      IssueError(this, e, nullptr, nullptr);
      return;
    }
  } else if (m_mode == kScriptGen) {
    if (const unsigned long e = Repository()->ExecuteCommand(mvc::kGenerateScript, RootId(), &m_scriptArgs, mvc::kSynchronous)) {
      IssueError(this, static_cast<unsigned>(e), nullptr, nullptr);
      return;
    }
  }
  CRestoreWizardBase::accept();
}

void CBackupWizardBase::OnAfterValueChanged(const QString& name, const QVariant&) {
  if (name == QLatin1String("CompressionLevel")) m_estimateValid = false;
}

// ---- progress ------------------------------------------------------------------------------

int CBackupWizardBase::OnCriticalEvent(unsigned command, int question, int additional) {
  if (question != 3) return CRestoreWizardBase::OnCriticalEvent(command, question, additional);
  if (VandrelMsgBox(this, AbortQuestion(), AbortQuestionText(), QString(), QString(), kIconQuestion, kYes,
                    kNo | kDefaultButton | kEscapeButton, 0, QString(), nullptr) != static_cast<int>(kYes))
    return 0;
  if (auto* stop = findChild<QPushButton*>("backupProgressCancel")) stop->setEnabled(false);
  if (additional == 4) {
    CBreakOpArgs arg(0, 1);
    arg.SetRepository(Repository());
    (void)Repository()->ExecuteCommand(mvc::kStopOperation, RootId(), &arg, 12);
  }
  return 1;
}

void CBackupWizardBase::onBackupProgressCancel() {
  (void)Repository()->ExecuteCommand(mvc::kStopOperation, RootId(), nullptr, 12);
}

void CBackupWizardBase::OnProgress(unsigned command, int flag, int percent) {
  const char* name = command == 1 ? "LoadWizardProgress" : (command == mvc::kApply && flag == 0) ? "OverallProgress" : nullptr;
  if (!name) return;
  if (auto* bar = findChild<QProgressBar*>(QString::fromLatin1(name))) {
    bar->setRange(0, 100);
    bar->setValue(std::clamp(percent, 0, 100));
  }
}

void CBackupWizardBase::OnOperationText(unsigned command, const QString& text) {
  if (command != mvc::kApply) return;
  if (auto* list = findChild<QListWidget*>("OperationList")) {
    auto* item = new QListWidgetItem(QIcon(Picture("info_small")), text, list);
    list->setCurrentItem(item);
  }
}

void CBackupWizardBase::OnCommentText(unsigned command, const QString& text) {
  if (command != 1) return;
  if (auto* l = findChild<QLabel*>("InitComment")) l->setText(text);
}

void CBackupWizardBase::OnProgressTimes(unsigned command, const void* times) {
  if (command != mvc::kApply || !times) return;
  // processed (512-byte units), a word, elapsed h:m:s, total h:m:s.
  quint32 w[8];
  std::memcpy(w, times, sizeof w);
  const quint32 elapsed = w[2] * 3600 + w[3] * 60 + w[4];
  const auto hms = [](quint32 s) { return QTime(0, 0).addSecs(static_cast<int>(s % 86400)).toString("hh:mm:ss"); };
  if (elapsed > m_lastElapsed) {
    m_lastElapsed = elapsed;
    if (auto* l = findChild<QLabel*>("backupProgressTimeElapsedLabel")) l->setText("<b>" + hms(elapsed) + "</b>");
    if (auto* l = findChild<QLabel*>("backupProgressTimeTotalLabel"))
      l->setText("<b>" + hms(w[5] * 3600 + w[6] * 60 + w[7]) + "</b>");
  }
  if (w[0] > m_lastProcessed) {
    m_lastProcessed = w[0];
    if (auto* l = findChild<QLabel*>("backupProgressSizeProcessedLabel"))
      l->setText("<b>" + GetFormattedSize(quint64{w[0]} * 512) + "</b>");
  }
  if (auto* l = findChild<QLabel*>("backupProgressArchiveSizeLabel"))
    l->setText("<b>" + GetFormattedSize(m_estimatedSize) + "</b>");
}

void CBackupWizardBase::StartProgressMovie(bool run) {
  if (CWizardPage* p = GetPageById(kProgressPage)) {
    if (m_movie)
      ::ShowMovie(p, m_movie, "WorkingAnimation", run);
    else if (auto* l = p->findChild<QLabel*>("WorkingAnimation"))
      l->setVisible(run);
  }
}

void CBackupWizardBase::OnApplyComplete(unsigned long result) {
  for (const char* name : {"MinimizeToTray", "ShutdownOnCompleteCheckBox"})
    if (auto* w = findChild<QWidget*>(QString::fromLatin1(name))) w->setEnabled(false);
  StartProgressMovie(false);
  auto* list = findChild<QListWidget*>("OperationList");
  if (result != 0) {
    if (auto* stop = findChild<QPushButton*>("backupProgressCancel")) stop->setEnabled(false);
    if (list) list->setCurrentItem(new QListWidgetItem(QIcon(Picture("error_small")), GetFormattedMsg(result), list));
  } else if (list) {
    list->setCurrentItem(new QListWidgetItem(QIcon(Picture("info_small")), tr("The backup is complete."), list));
  }
  CRestoreWizardBase::OnApplyComplete(result);
}

void CBackupWizardBase::ShutdownOnCompleteCheckBox_toggled(bool on) {
  if (on)
    AddProductFlags(kFlagPowerOff);
  else
    RemoveProductFlags(kFlagPowerOff);
}
