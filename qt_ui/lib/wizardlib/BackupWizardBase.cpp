// The backup wizard base: its modes, settings and pages, and the page flow
// between them. The destination pages, the option, comment, script and
// summary pages, and the run with its progress are files of their own.
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTextBrowser>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/wizardlib/ArchiveDbDialogs.h"
#include "qt_ui/lib/wizardlib/ArchiveControls.h"
#include "qt_ui/lib/wizardlib/BackupWizardShared.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/outside/mvc/OutsideServices.h"

using namespace backupwiz;

namespace {

// Bit of GetProductFlags() that CanStart() tests before it lets the schedule mode be used.
constexpr unsigned kFlagSchedulerUsable = 2;
// The archive name: no \ / : * ? " < > |; the script path allows \ / :.
const char* const kNameRx = "[^\\\\/:*?\"<>|]+";
const char* const kScriptRx = "[^*?\"<>|]+";
// The default volume size: below 4 GiB, so a volume fits any file system.
constexpr quint64 kDefaultSplitSize = 4095ull << 20;

// One entry of a word table: a word as it stands in the settings and the enum bit it switches on.
struct Word {
  const char* word;
  unsigned value;
};
// The words are matched exactly, case included, so a new mode needs its entry here before a
// settings string can name it.
constexpr Word kModeWords[] = {{"BackupNow", kBackupNow}, {"Estimate", kEstimate}, {"Schedule", kSchedule},
                               {"ScriptGen", kScriptGen}};
constexpr Word kDestinationWords[] = {{"MountedPart", kMountedPart}, {"ZYNKPart", kZYNKPart}, {"Burner", kBurner},
                                      {"BackupVorlane", kBackupVorlane}};

// Splits the text at "|", trims each piece and looks it up in the table, whose size N is deduced
// from the argument. "Estimate | ScriptGen" gives 2 | 8 = 10. Unknown words are passed over and a
// repeated word changes nothing, so 0 means that no word was recognised; callers take that as "no
// restriction given".
template <std::size_t N>
unsigned ParseWords(const QString& text, const Word (&table)[N]) {
  unsigned mask = 0;
  for (const QString& w : text.split('|', Qt::SkipEmptyParts))
    for (const Word& entry : table)
      if (w.trimmed() == QLatin1String(entry.word)) mask |= entry.value;
  return mask;
}

}  // namespace

unsigned backupwiz::ParseModes(const QString& words) { return ParseWords(words, kModeWords); }
unsigned backupwiz::ParseDestinations(const QString& words) { return ParseWords(words, kDestinationWords); }

// The options are loaded before ValueHasChanged is connected, so writing the defaults does not
// reach OnAfterValueChanged(). The closing SetDestination() runs before CreateBackupPages() has
// made a mode button group; at this point its use is to record the starting destination and,
// through SetupModeChoice(), the starting mode.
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
  // The validator matches the whole text, so the patterns need no anchors. Because of the "+", an
  // empty line counts as unfinished, not as valid. Line edits do not take ownership of a
  // validator, so the wizard is the parent and several edits can share one.
  m_nameValidator = new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kNameRx)), this);
  m_scriptValidator = new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kScriptRx)), this);
  SetDestination(kBackupVorlane);
}

CBackupWizardBase::~CBackupWizardBase() { delete m_movie; }

// A nonzero result from ReadSettingsData() means the stored options could not be had, and the
// defaults are written instead. It is all or nothing: after a successful read, none of the
// defaults in the block is applied.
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
    // 4095 << 20 is 4293918720 bytes, one MiB short of 4 GiB.
    m_options.Write("ImageSplitSize", QVariant(qulonglong{kDefaultSplitSize}));
    m_options.Write("AssignNamesAutomatically", QVariant(1));
    m_options.Write("CDBRecordingSpeed", QVariant(3));
  }
  // Written after either branch, so a stored value for this option never survives loading.
  m_options.Write("BackupPredictLevelSize", QVariant(2));
}

// ---- modes and destinations ------------------------------------------------------------

unsigned CBackupWizardBase::AvailableModes() const {
  // For a recorder the schedule bit is masked out of the result only: 15 & ~4 = 11. m_allowedModes
  // keeps it, so scheduling is offered again once another destination is chosen.
  return m_destination == kBurner ? m_allowedModes & ~kSchedule : m_allowedModes;
}

// Which modes are offered depends on the destination, so the mode choice is worked out again here.
// As a side effect the mode falls back to the first one available, even if the mode chosen before
// would still be allowed. Set the destination first and the mode after it.
void CBackupWizardBase::SetDestination(unsigned kind) {
  m_listsStale = true;
  m_destination = kind;
  (void)SetupModeChoice();
}

// Schedule and script generation skip the progress page and do their work in accept(), and they
// carry the close-steps flag. The other branch clears it, so switching back to a backup or an
// estimate does not leave the flag behind. Change the mode through this method, not by writing
// m_mode, or the two get out of step.
void CBackupWizardBase::SetMode(unsigned mode) {
  m_mode = mode;
  if (mode == kSchedule || mode == kScriptGen)
    SetFlags(wizflags::kCloseStepsOnAccept);
  else
    ClearFlags(wizflags::kCloseStepsOnAccept);
}

// Shows the buttons of the available modes and selects the first of them. With a recorder and all
// modes allowed the mask is 11, so the schedule button is hidden and index 0, kBackupNow, is
// selected. With no mode left it returns kBadArgument and m_mode stays as it was. Buttons that do
// not exist are skipped, so it can run before the pages are made.
std::uint32_t CBackupWizardBase::SetupModeChoice() {
  static const char* const kButtons[] = {"BackupNow_Radio", "EstimateBackup_Radio", "ScheduleBackup_radio",
                                         "GenerateScript_radio"};
  // Runs parallel to kButtons, and the index is also the button's id in m_modeGroup. The same
  // order is repeated in BackupModeBtnGroup_clicked() and CreateBackupPages(); change all of them
  // together.
  static const unsigned kModes[] = {kBackupNow, kEstimate, kSchedule, kScriptGen};
  const unsigned available = AvailableModes();
  int first = -1;
  for (int i = 0; i < 4; ++i) {
    const bool on = available & kModes[i];
    if (on && first < 0) first = i;
    if (auto* b = findChild<QAbstractButton*>(QString::fromLatin1(kButtons[i]))) {
      b->setVisible(on);
      // An available schedule mode stays visible but greyed out while the scheduler is not known
      // to be usable.
      b->setEnabled(on && (kModes[i] != kSchedule || m_schedulerUsable));
    }
  }
  if (auto* group = findChild<QGroupBox*>("BackupModeBtnGroup")) {
    int visible = 0;
    // isHidden() reports what setVisible() was told above even while the page itself is not on
    // screen; isVisible() would be false for every button then.
    for (auto* b : group->findChildren<QAbstractButton*>())
      if (!b->isHidden()) ++visible;
    // A single remaining mode is no choice, so the whole box disappears.
    group->setVisible(visible > 1);
  }
  if (first < 0) return wizres::kBadArgument;
  // The mode is set directly because setChecked() below does not emit idClicked, so
  // BackupModeBtnGroup_clicked() does not run for it.
  SetMode(kModes[first]);
  if (m_modeGroup)
    if (QAbstractButton* b = m_modeGroup->button(first)) b->setChecked(true);
  return 0;
}

// Takes a click by the user: the id is the index into both tables. The tips are only marked for
// translation in the table and translated when shown, since a static table is filled just once.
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

// Narrows the modes and destinations by the settings, then picks the starting destination, and
// only then lets the base initialise. The order matters: the scheduler mode replaces the mask that
// the feature list has narrowed, and the simple mode removes scheduling after that. Both together
// leave 4 & ~4 = 0, and the wizard is refused with kBadArgument.
std::uint32_t CBackupWizardBase::Init() {
  if (Settings()) {
    const unsigned features = ParseModes(Settings()->ReadString("BackupWizardFeatures", QString()));
    if (features) {
      m_allowedModes &= features;
      // A feature list that has no mode in common with those still allowed falls back to a plain
      // backup instead of leaving none.
      if (!m_allowedModes) m_allowedModes = kBackupNow;
    }
  }
  if (IsBackupSchedulerMode()) m_allowedModes = kSchedule;
  if (Settings()) {
    const unsigned kinds = ParseDestinations(Settings()->ReadString("BackupWizardDestinations", QString()));
    // There is no fallback here as there is for the modes: if nothing remains, the check further
    // down ends Init().
    if (kinds) m_allowedDestinations &= kinds;
  }
  if (m_simple) {
    m_allowedModes &= ~kSchedule;
    SetDestination(kMountedPart);
  } else if (Settings()) {
    const unsigned preferred = ParseDestinations(Settings()->ReadString("BackupWizardPrefDest", QString()));
    // Without a recognised word the destination set earlier is kept.
    if (preferred) SetDestination(preferred);
  }
  if (!m_allowedModes || !m_allowedDestinations) return wizres::kBadArgument;
  // The call names CQRVWizard, so an Init() in the restore base, which lies between, would not be
  // run.
  if (const std::uint32_t e = CQRVWizard::Init()) return e;
  // Run again because the mode mask may have been narrowed since the last call, and buttons and
  // current mode have to follow it.
  if (const std::uint32_t e = SetupModeChoice()) return e;
  if (auto* tray = findChild<QWidget*>("MinimizeToTray")) tray->setVisible(false);
  return 0;
}

// Enumerates the destinations first, since the choice is set up from what was found; failure of
// either refuses the start. An unusable scheduler only disables its button, unless the wizard is
// in scheduler mode and has nothing else to offer. The signal is emitted on success alone.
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

// Decides whether a page belongs to the flow under the current settings. The answers depend on the
// destination and mode chosen on earlier pages, so they change while the wizard runs and must not
// be cached.
bool CBackupWizardBase::appropriate(int pageId) {
  switch (pageId) {
    case kObjectsPage: return true;
    case kOptionsPage: return m_advanced;
    // With one visible destination there is nothing to choose, and the page is left out.
    case kKindPage: return m_visibleDestinations > 1 && !m_simple;
    case kFolderPage: return m_destination == kMountedPart || m_destination == kZYNKPart;
    case kRecorderPage: return m_destination == kBurner;
    case kVorlanePage: return m_destination == kBackupVorlane;
    case kCommentPage:
    // The simple mode has neither comment nor summary page, which is why OnBeforePageChanged()
    // starts its backup on leaving the folder page.
    case kSummaryPage: return !m_simple;
    case kSchedulerPage: return (AvailableModes() & kSchedule) && m_mode == kSchedule;
    case kScriptPage: return (AvailableModes() & kScriptGen) && m_mode == kScriptGen;
    case kProgressPage: {
      // Unless AllowPhysicalApply is set, only an estimate gets to the progress page: kBackupNow
      // is turned away, kEstimate passes. Schedule and script generation do not come here whatever
      // the setting says.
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
  // This method gives up with false at the first page or widget it cannot do without. Widgets that
  // are merely looked up with an "if" are optional, and a form may lack them.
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
  // The id counts on even when a button is missing from the form, so each button keeps its number.
  // The order is that of the Destination bits: id 2, the recorder, goes with kBurner = 1 << 2.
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
  // All three pages use the same object names, so the widgets are looked up page by page; a search
  // from the wizard would find just one of them.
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
    // The ids follow the order of the kModes tables, and a missing button again leaves its number
    // unused.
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
      // Connected before the click below, so that the slot hears the toggle and takes up the box's
      // new state.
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
    // Otherwise the browser would follow a clicked link itself and replace the summary.
    // anchorClicked is still emitted, and the slot deals with the link.
    browser->setOpenLinks(false);
    connect(browser, &QTextBrowser::anchorClicked, this, &CBackupWizardBase::backupSummarySummaryEdit_linkClicked);
  }
  summary->SetNextEnabled(true);

  // 65: the progress.
  CInteriorPage* progress = AddFormPage(kProgressPage, tr("Backup in progress"),
                                        tr("The Wizard is performing backup of your data."), "bkp_progress.ui");
  if (!progress) return false;
  // The page's own stop button is the way to interrupt a run, so the wizard's buttons are off.
  // OnAfterPageChanged() switches them off again on each visit, as an estimate that succeeded
  // turns Next on.
  progress->SetNextEnabled(false);
  progress->SetBackEnabled(false);
  progress->SetCancelEnabled(false);
  if (auto* stop = progress->findChild<QPushButton*>("backupProgressCancel"))
    connect(stop, &QPushButton::clicked, this, &CBackupWizardBase::onBackupProgressCancel);
  if (auto* off = progress->findChild<QCheckBox*>("ShutdownOnCompleteCheckBox"))
    connect(off, &QCheckBox::toggled, this, &CBackupWizardBase::ShutdownOnCompleteCheckBox_toggled);
  m_movie = SetUpMovie(progress, GetProgressMovieName(), "WorkingAnimation");
  // The movie stays still until the progress page is entered.
  StartProgressMovie(false);
  return true;
}

// Adds the pages first and wires them afterwards; the lookups by page id below rely on all three
// having been added. False means that a page or the file browser could not be set up.
bool CBackupWizardBase::AddArchiveChoicePages(const QString& archiveSubtitle, const QString& archiveForm) {
  if (!AddOpenErrorPage(tr("Opening Archive"), tr("Please select an archive to restore."), "archive_openerror.ui") ||
      !AddPasswordPage(tr("Opening Archive"), tr("Please select an archive to restore."), "archive_getpassword.ui") ||
      !AddArchivePage(tr("Browse for Archive"), archiveSubtitle, archiveForm))
    return false;
  // The password page and the archive page can both hold a password line and a verify button, and
  // both get the same handling.
  for (int index : {kPasswordIndex, kArchiveIndex}) {
    CWizardPage* p = GetPageById(GetRestorePageId(index));
    if (auto* edit = p->findChild<QLineEdit*>("PasswdLineEdit")) {
      connect(edit, &QLineEdit::returnPressed, this, [this] { OnPasswordReturnPressed(); });
      connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { OnPasswordTextChanged(text); });
    }
    if (auto* b = p->findChild<QPushButton*>("VerifyPasswdButton"))
      connect(b, &QPushButton::clicked, this, [this] { OnVerifyPassword(); });
  }
  CWizardPage* archivePage = GetPageById(GetRestorePageId(kArchiveIndex));
  ConnectArchiveDbButtons(this, archivePage);
  if (auto* comment = archivePage->findChild<QPushButton*>("ShowCommentButton"))
    connect(comment, &QPushButton::clicked, this, &CBackupWizardBase::ShowComment);
  // The archive is picked in the file browser, among the local drives and
  // the disks' partitions alike; the page's label takes the keys to its
  // name line, where a path can be typed.
  CFileBrowserCtl* browser = AttachArchiveBrowser(archivePage, QStringLiteral("*.zqa"));
  if (!browser) return false;
  if (auto* name = browser->findChild<QLineEdit*>("m_lpFileNameEdit")) {
    QWidget* holder = archivePage->findChild<QWidget*>("OpenArchiveCtrl");
    holder->setFocusPolicy(Qt::StrongFocus);
    holder->setFocusProxy(name);
  }
  return true;
}

// Works as a slot only: the balloon is placed at sender(), which is null in a direct call. With no
// archive open, a failed read or a blank comment, nothing is shown.
void CBackupWizardBase::ShowComment() {
  QVariant comment;
  if (!ArchiveId().isValid() || Repository()->GetValue(mvc::kPropArchiveComment, ArchiveId(), &comment) != 0) return;
  const QString text = comment.toString().trimmed();
  if (text.isEmpty()) return;
  // The comment is plain text from the archive; escaping makes characters such as "<" and "&"
  // appear as written instead of being read as markup.
  ShowAssistantTextFor(qobject_cast<QWidget*>(sender()), nullptr, tr("Comment"), text.toHtmlEscaped(), QString(), 2, 0, 0);
}

// ---- page changes ------------------------------------------------------------------------

void CBackupWizardBase::OnBeforePageChanged(int from, int to, bool& allow) {
  // Runs before the page changes and may veto it through allow. First comes what leaving the old
  // page requires, such as the space question and the start of the backup, then the preparation of
  // the new page. The preparation is mostly done on the way forward only, so that going back finds
  // the pages as the user left them.
  allow = true;
  // Page ids rise in the order of the flow, so comparing them gives the direction.
  const bool forward = from < to;
  if (from == kOptionsPage && forward) {
    // The options are kept for the next run; the archive password is not
    // among the stored settings and never leaves this run.
    if (m_options.WriteSettingsData() != 0) return;
  }
  if (to == kCommentPage || to == kKindPage) RemoveFolderFilters();
  if (to == kKindPage) MbrCheck();
  if ((from == kFolderPage || from == kVorlanePage) && forward) {
    // Asked on leaving the folder or the partition page, not for a recorder. No is both the
    // default and the Escape button, so only an explicit Yes goes on.
    if (m_freeSpace < m_estimatedSize &&
        VandrelMsgBox(this, tr("Insufficient free space. Do you want to continue ?"),
                      tr("It seems that you <b>do not have enough free space</b> on the backup destination."),
                      QString(), QString(), kIconQuestion, kYes, kNo | kDefaultButton | kEscapeButton, 0, QString(),
                      nullptr) != static_cast<int>(kYes)) {
      allow = false;
      return;
    }
    // In the simple mode this is the last page before the run; otherwise the summary page has that
    // place.
    if (from == kFolderPage && m_simple) allow = StartBackup();
  }
  if (from == kSummaryPage && forward) allow = StartBackup();
  // After a refusal the target page is not prepared, as it will not be shown.
  if (!allow) return;
  // Set when the user comes back to the page whose leaving called StartBackup(): the folder page
  // in the simple mode, the summary page otherwise. The step is then closed, so that the next move
  // forward starts anew.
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
        // setText() clears the modified flag, so the placeholder is renewed on each forward visit
        // while a comment typed by the user is kept. A line the user has emptied gets the
        // placeholder too.
        if (edit && (!edit->isModified() || edit->text().isEmpty())) edit->setText(tr("No comment"));
        // Called directly because setText() emits no textChanged when the text stays the same, and
        // none comes when a typed comment is kept.
        backupSummaryCommentEdit_textChanged();
        // Recorded on the way forward only, so returning from a later page does not overwrite it.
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
    // If the step cannot be closed, the user stays on the current page.
    if (Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), &arg, mvc::kSynchronous) != 0) allow = false;
  }
}

// Does what needs the new page already current. The three destination pages trigger the precise
// estimate, whose result is not looked at here. The progress page is reset for a new run; then an
// estimate is finished on the spot, while a backup is handed to Commit().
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
    // One page serves both kinds of run, and the mode may differ from the last visit, so both
    // branches set the texts in full.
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
      // Constructed with the list as parent, the item adds itself to it and belongs to it. It
      // shows either the error's message or the estimated size.
      auto* item = new QListWidgetItem(QIcon(Picture(e ? "error_small" : "info_small")),
                                       e ? GetFormattedMsg(e)
                                         : tr("Estimated archive size: %1").arg(GetFormattedSize(m_estimatedSize, true, false)),
                                       list);
      list->setCurrentItem(item);
    }
    StartProgressMovie(false);
    if (auto* stop = p->findChild<QPushButton*>("backupProgressCancel")) stop->setEnabled(false);
    // After a failed estimate Next stays off.
    p->SetNextEnabled(e == 0);
    return;
  }
  (void)Repository()->Commit(false, 0);
}

// Finishing the wizard is what creates the schedule or the script. On an error the message is
// shown and the base's accept() is not called, so the wizard stays open and the user can correct
// the settings. The other two modes have done their work on the progress page and go straight to
// the base.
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
  // A different compression level changes the size of the archive, so an estimate made before no
  // longer counts. Changes to other options leave it valid here.
  if (name == QLatin1String("CompressionLevel")) m_estimateValid = false;
}
