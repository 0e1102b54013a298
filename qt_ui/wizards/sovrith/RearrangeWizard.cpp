// Sovrith: the synthetic backup wizard. It makes a new archive from an
// existing one without reading the disks again: new compression, volume
// size, password and place, written by the engine from the old archive.
#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/ArchiveControls.h"
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/MvcArchives.h"
#include "qt_ui/outside/mvc/OutsideServices.h"
#include "qt_ui/wizards/sovrith/RearrangePages.h"

namespace {

using namespace backupwiz;
using namespace rearrange;

constexpr unsigned kPartitionArchive = 1, kPartitionItem = 1;
constexpr unsigned kHiddenTypes = 0x110200;
constexpr int kRoleId = Qt::UserRole;

class CArcRearrangeWizard : public CBackupWizardBase {
  Q_OBJECT
 public:
  CArcRearrangeWizard(QWidget* parent, CWizardModelCore* model, bool)
      : CBackupWizardBase(parent, model, 380, 221,
                          wizflags::kDialogUnits | wizflags::kSizeGiven | wizflags::kCloseStepsAlways) {
    Options().Write("EnableHotDataProcessing", QVariant(QString()));
    RemoveAllowedModes(kSchedule | kScriptGen);
    SetAdvancedMode(true);
    setWindowTitle(tr("Synthetic Backup Wizard"));
  }

  int GetRestorePageId(int index) override {
    switch (index) {
      case kOpenErrorIndex: return kOpenErrorPage;
      case kPasswordIndex: return kPasswordPage;
      case kArchiveIndex: return kArchivePage;
      default: return -1;
    }
  }
  unsigned long SynthesisResult() const { return m_result; }

 public slots:
  void OnSelectTimerDone() { (void)OpenArchive(); }
  void ArchContentListView_selectionChanged() {
    m_chosen = QVariant();
    CWizardPage* page = GetPageById(kItemsPage);
    if (page) page->SetNextEnabled(false);
    auto* list = OnPage<QTreeWidget>(kItemsPage, "ArchContentListView");
    QTreeWidgetItem* item = list ? list->currentItem() : nullptr;
    const QVariant id = item ? item->data(0, kRoleId) : QVariant();
    if (id.isValid()) {
      if (auto* sheet = OnPage<CPropertySheetCtl>(kItemsPage, "PropSheetCtl")) sheet->ShowPropertiesFor(id, 4096);
      m_chosen = id;
    }
    QVariant type;
    if (const unsigned long e = Repository()->GetValue(mvc::kPropArchiveType, m_chosen, &type)) {
      IssueError(this, static_cast<unsigned>(e), nullptr, nullptr);
      return;
    }
    if (page) page->SetNextEnabled(type.toUInt() == kPartitionItem && m_chosen.isValid());
  }
  void AboutSBWLink_Clicked() {
    ShowAssistantTextFor(qobject_cast<QWidget*>(sender()), nullptr, tr("About Synthetic Backup Wizard"),
                         tr("The <b>Synthetic Backup Wizard</b> allows you to perform a range of operations on "
                            "existing backup archives to create a new backup entity, that is, to synthesize new "
                            "backup archives without doing backup physically."),
                         QString(), 2, 0, 0);
  }

  void OnBeforePageChanged(int from, int to, bool& ok) override {
    ok = true;
    if (to == kItemsPage && from < to) {
      ok = FillArchiveItems();
      return;
    }
    if (to == kSummaryPage) {
      if (from < to)
        if (auto* browser = findChild<QTextBrowser*>("backupSummarySummaryEdit")) browser->setHtml(BuildSynthesisSummary());
      return;
    }
    // The run starts once the summary has been left.
    if (from == kSummaryPage && to > from) return;
    CBackupWizardBase::OnBeforePageChanged(from, to, ok);
  }

  void OnAfterPageChanged(int current, int previous) override {
    if (current == kFolderPage || current == kRecorderPage || current == kVorlanePage) {
      EstimateSynthesis(current);
      return;
    }
    if (previous == kSummaryPage && current > previous) {
      RunSynthesis();
      return;
    }
    if (current == kCompletionPage && m_result != 0) {
      CWizardPage* page = GetPageById(kCompletionPage);
      if (auto* l = page->findChild<QLabel*>("textLabel1")) l->hide();
      if (auto* l = page->findChild<QLabel*>("FinalNotesPixmap")) l->setPixmap(QPixmap::fromImage(LoadResourceImage("error_large.png")));
      QString description;
      if (auto* l = page->findChild<QLabel*>("FinalNotesText"))
        l->setText(GetErrorDescription(m_result, nullptr, description)
                       ? tr("The following error had occured during synthetic backup: <b>%1</b><br><br>").arg(description)
                       : tr("Unknown error had occured during synthetic backup.<br><br>"));
      return;
    }
    CBackupWizardBase::OnAfterPageChanged(current, previous);
  }

 protected:
  bool CreatePages() override {
    AddDecorativePage(tr("Welcome to the Synthetic Backup Wizard"),
                      tr("This wizard allows you to perform a range of operations on existing backup archives to "
                         "create a new backup entity, that is, to synthesize new backup archives without doing "
                         "backup physically."),
                      true, tr("To continue, click Next"), QString(), this, nullptr);
    AddDecorativePage(tr("Completing the Synthetic Backup Wizard"), QString(), false,
                      tr("To close this Wizard, click Finish"), QString(), this, nullptr);
    if (auto* done = findChild<CWizardPage*>("Wiz97CompletionPage")) {
      done->SetPageId(kCompletionPage);
      done->SetCancelEnabled(false);
      done->SetBackEnabled(false);
    }
    if (!AddArchiveChoicePages(tr("Please select an archive to process, for creating an archive with new properties."),
                               "arr_choosearchive.ui"))
      return false;
    CInteriorPage* items = AddFormPage(kItemsPage, tr("Archive contents"),
                                       tr("The selected archive contains the following items:"), "arr_choosearchiveitem.ui");
    auto* list = items ? items->findChild<QTreeWidget*>("ArchContentListView") : nullptr;
    auto* sheet = items ? items->findChild<CPropertySheetCtl*>("PropSheetCtl") : nullptr;
    if (!list || !sheet) return false;
    SetUpArchiveList(list, sheet, Repository());
    connect(list, &QTreeWidget::itemSelectionChanged, this, &CArcRearrangeWizard::ArchContentListView_selectionChanged);
    if (!CreateBackupPages(kImageOptions | kPasswordOptions | kDiscOptions, false, false)) return false;
    const struct {
      int id;
      const char* header;
      const char* sub;
    } kTexts[] = {
        {kOptionsPage, QT_TR_NOOP("Synthesis settings"), QT_TR_NOOP("This page allows you to specify settings for the synthesis process.")},
        {kKindPage, QT_TR_NOOP("Synthetic Archive destination"), QT_TR_NOOP("You can choose a type of destination for the synthesized archive.")},
        {kFolderPage, QT_TR_NOOP("Synthetic Archive destination - choose a partition"), QT_TR_NOOP("The synthesized archive will be stored on the specified partition.")},
        {kRecorderPage, QT_TR_NOOP("Synthetic Archive destination - choose a recorder"), QT_TR_NOOP("The archive will be burned to a CD/DVD by using the recorder you have specified.")},
        {kCommentPage, QT_TR_NOOP("Archive comment"), QT_TR_NOOP("On this page you can enter an archive comment.")},
        {kSummaryPage, QT_TR_NOOP("Synthesis summary"), QT_TR_NOOP("On this page you can review the synthesis settings.")},
        {kProgressPage, QT_TR_NOOP("Synthetic backup in progress"), QT_TR_NOOP("The Wizard is performing archive synthetic backup.")}};
    for (const auto& t : kTexts)
      if (auto* p = qobject_cast<CInteriorPage*>(GetPageById(t.id))) {
        p->SetHeader(tr(t.header));
        p->SetSubHeader(tr(t.sub));
      }
    return true;
  }

  std::uint32_t Init() override {
    if (const std::uint32_t e = CBackupWizardBase::Init()) return e;
    return InitRestore();
  }

  bool appropriate(int id) override {
    if (id == kItemsPage) return !(ChooseArchive() && ArchiveType() == kPartitionArchive);
    if (id == kProgressPage) return CurrentPageId() <= kProgressPage;
    bool handled = false;
    const bool take = IsRestorePageAppropriate(id, &handled);
    return handled ? take : CBackupWizardBase::appropriate(id);
  }

  void OnManagerOpened(unsigned long result) override {
    CQRVWizard::OnManagerOpened(result);
    if (result != 0) return;
    if (auto* loading = findChild<QWidget*>("LoadingFrame")) loading->hide();
    if (InitArchivePage() && CanStart()) {
      if (CWizardPage* p = GetCurrentPage()) p->SetNextEnabled(true);
      if (QPushButton* next = button(1)) next->setFocus();
    }
  }

  void OnCommandComplete(CCommandComplete* event) override {
    if (OnOpenArchiveComplete(event)) return;
    if (event->GetCommandID() != mvc::kRearrange) return CBackupWizardBase::OnCommandComplete(event);
    m_result = event->GetResult();
    const QList<QVariant>& r = event->GetCommandResults();
    if (m_result == 0 && r.size() >= 3) {
      SetEstimatedSize(r[1].toULongLong());
      SetEstimatedTime(r[2].toTime());
    }
    if (m_result != 0 && !IsSilentError(m_result)) IssueError(this, static_cast<unsigned>(m_result), nullptr, nullptr);
  }

  // Events of the synthesis show on the progress page as those of an apply.
  void OnProgress(unsigned command, int flag, int percent) override {
    if (command == mvc::kRearrange && Args().preciseEstimate) return;
    CBackupWizardBase::OnProgress(command == mvc::kRearrange ? mvc::kApply : command, flag, percent);
  }
  void OnOperationText(unsigned command, const QString& text) override {
    if (command == mvc::kRearrange && Args().preciseEstimate) return;
    CBackupWizardBase::OnOperationText(command == mvc::kRearrange ? mvc::kApply : command, text);
  }
  void OnCommentText(unsigned command, const QString& text) override {
    if (command == mvc::kRearrange && Args().preciseEstimate) return;
    CBackupWizardBase::OnCommentText(command == mvc::kRearrange ? mvc::kApply : command, text);
  }
  void OnProgressTimes(unsigned command, const void* times) override {
    if (command == mvc::kRearrange && Args().preciseEstimate) return;
    CBackupWizardBase::OnProgressTimes(command == mvc::kRearrange ? mvc::kApply : command, times);
  }
  QString AbortQuestion() override { return tr("Are you sure you want to abort the synthetic backup?"); }

  bool CompletionCancelEnabled() override { return !PhysicalApply() || (Flags() & wizflags::kCloseStepsOnAccept); }
  bool CompletionBackEnabled() override { return !PhysicalApply() || (Flags() & wizflags::kCloseStepsOnAccept); }
  bool PrepareObjectsPage() override { return true; }
  // The new archive is proposed beside the old one, in its folder or in the
  // partition that holds it, not on whatever volume the list names first.
  std::uint32_t OpenArchive() override {
    m_oldFolder.clear();
    if (const std::uint32_t e = CRestoreWizardBase::OpenArchive()) return e;
    unsigned kind = 0;
    if (const std::uint32_t e = PlaceOfArchive(OpenArguments().GetZYNKID(), OpenArguments().GetFileName(), &kind,
                                               &m_oldFolder))
      return e;
    m_oldKind = kind;
    PreferDestination(kind);
    return 0;
  }
  bool FillFoldersTree() override {
    if (!CBackupWizardBase::FillFoldersTree()) return false;
    if (!m_oldFolder.isEmpty() && DestinationKind() == m_oldKind) BrowseToFolder(m_oldFolder);
    return true;
  }
  QString GetProgressMovieName() override { return QStringLiteral("sovrith_progress"); }

 private:
  bool PhysicalApply() const { return Settings() && Settings()->ReadBool("AllowPhysicalApply", false); }

  void* ChosenHandle() {
    if (!m_chosen.isValid()) return nullptr;
    auto* o = dynamic_cast<CQRVObject*>(Repository()->GetObjectByID(m_chosen));
    void* handle = nullptr;
    if (o) (void)o->GetEngineHandle(&handle);
    return handle;
  }

  QTreeWidgetItem* Item(QTreeWidgetItem* parent, QTreeWidget* list, const QVariant& id) {
    return AddArchiveObjectItem(Repository(), list, parent, id);
  }

  bool FillArchiveItems() {
    CWizardPage* page = GetPageById(kItemsPage);
    if (page) page->SetNextEnabled(true);
    auto* list = OnPage<QTreeWidget>(kItemsPage, "ArchContentListView");
    if (!list) {
      IssueError(this, wizres::kMissingWidget, nullptr, nullptr);
      return false;
    }
    list->clear();
    QTreeWidgetItem* root = Item(nullptr, list, ArchiveId());
    unsigned long e = 0;
    QList<QPair<QTreeWidgetItem*, QVariant>> queue = {{root, ArchiveId()}};
    while (!queue.isEmpty() && e == 0) {
      const auto [parent, id] = queue.takeFirst();
      QVariant children;
      if (Repository()->GetValue(mvc::kPropChildren, id, &children) != 0) continue;
      for (const QVariant& child : children.value<QList<QVariant>>()) {
        QVariant type;
        if ((e = Repository()->GetValue(mvc::kPropType, child, &type)) != 0) break;
        if (type.toUInt() & kHiddenTypes) continue;
        queue.append({Item(parent, list, child), child});
      }
    }
    list->setCurrentItem(root);
    if (e) IssueError(this, static_cast<unsigned>(e), nullptr, nullptr);
    for (int c = 0; c < list->columnCount(); ++c) list->resizeColumnToContents(c);
    return e == 0;
  }

  void EstimateSynthesis(int page) {
    if (EstimateValid()) return;
    CWizardPage* p = GetPageById(page);
    if (p) {
      p->SetNextEnabled(false);
      p->SetBackEnabled(false);
      p->SetCancelEnabled(false);
    }
    ShowDestinationWarning(DestinationKind() != kBackupVorlane, QStringLiteral("clock_large"),
                           tr("Please wait while the Wizard estimates archive size more precisely..."), true);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    Args().preciseEstimate = true;
    Args().requestTag = static_cast<unsigned>(page);
    Args().optionFlags |= kRequestEstimate;
    Options().Write("BackupPredictLevelSize", QVariant(2));
    SetEstimatedSize(0);
    SetUpdating(true);
    CRearrangeArgs args(Args(), OpenArguments(), ChosenHandle());
    (void)Repository()->ExecuteCommand(mvc::kRearrange, RootId(), &args, mvc::kSynchronous);
    SetUpdating(false);
    SetEstimateValid(true);
    QApplication::restoreOverrideCursor();
    ShowDestinationWarning(true, QString(), QString(), false);
    if (p) {
      p->SetNextEnabled(ValidateDestination());
      p->SetBackEnabled(true);
      p->SetCancelEnabled(true);
    }
    if (page == kFolderPage || page == kVorlanePage) RefreshFreeSpaceLabel();
    ShowEstimatedSize();
  }

  void RunSynthesis() {
    Args().preciseEstimate = false;
    Args().requestTag = 65;
    if (Mode() == kEstimate)
      Args().optionFlags |= kRequestEstimate;
    else
      Args().optionFlags &= ~kRequestEstimate;
    CWizardPage* page = GetPageById(kProgressPage);
    if (page) {
      page->SetNextEnabled(false);
      page->SetBackEnabled(false);
      page->SetCancelEnabled(false);
    }
    if (auto* stop = findChild<QPushButton*>("backupProgressCancel")) {
      stop->setText(Mode() == kEstimate ? tr("Stop &Estimation") : tr("Stop &Backup"));
      stop->setEnabled(true);
    }
    CRearrangeArgs args(Args(), OpenArguments(), ChosenHandle());
    args.SetRepository(Repository());
    COpenStepArg open(tr("Performing synthetic backup..."), 0, 0);
    open.SetRepository(Repository());
    if (Repository()->ExecuteCommand(mvc::kOpenStep, RootId(), &open, mvc::kSynchronous) != 0) return;
    ResetProgressCounters();
    StartProgressMovie(true);
    m_result = 0;
    // The command returns when the engine has finished; its answer is the
    // synthesis result, whatever the completion event says later.
    m_result = Repository()->ExecuteCommand(mvc::kRearrange, RootId(), &args, mvc::kSynchronous);
    CCloseStepArg close;
    close.SetRepository(Repository());
    (void)Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), &close, mvc::kSynchronous);
    StartProgressMovie(false);
    // Once the progress page's own change is over.
    QTimer::singleShot(0, this, [this] { ShowPageById(kCompletionPage); });
  }

  QString BuildSynthesisSummary() {
    const QString none = tr("[Value not available]");
    const auto value = [this, &none](unsigned property) {
      QVariant v;
      return Repository()->GetValue(property, ArchiveId(), &v) == 0 ? v.toString() : none;
    };
    QString s = QStringLiteral("<qt><table width='100%'>");
    AddSummaryTitle(s, kArchivePage, tr("Existing archive"), true);
    AddSummaryLine(s, tr("Name:"), QFileInfo(OpenArguments().GetFileName()).fileName());
    AddSummaryLine(s, tr("Location:"), value(mvc::kPropArchivePath));
    AddSummaryLine(s, tr("Type:"), value(mvc::kPropArchiveTypeText));
    AddSummaryLine(s, tr("Version:"), value(mvc::kPropArchiveVersion));
    AddSummaryLine(s, tr("Comment:"), value(mvc::kPropArchiveComment));
    QVariant flags;
    AddSummaryLine(s, tr("Password protection:"),
                   Repository()->GetValue(mvc::kPropArchiveFlags, ArchiveId(), &flags) != 0 ? none
                   : flags.toBitArray().size() > 0 && flags.toBitArray().testBit(0) ? tr("Protected")
                                                                                   : tr("Not protected"));
    QVariant time;
    AddSummaryLine(s, tr("Time:"), Repository()->GetValue(mvc::kPropArchiveTime, ArchiveId(), &time) == 0
                                       ? QLocale().toString(time.toDateTime(), QLocale::ShortFormat)
                                       : none);
    s += QStringLiteral("<br/>");
    AddSummaryTitle(s, kKindPage, tr("Synthesised archive"), true);
    AddSummaryLine(s, tr("Name:"), Args().GetArchiveLocation());
    QString location;
    if (DestinationKind() == kBackupVorlane)
      location = tr("The Backup Vorlane");
    else if (DestinationKind() == kBurner)
      location = RecorderName().isEmpty() ? none : RecorderName();
    else
      location = LocationPrefix() + Args().GetArchiveLocation() + QStringLiteral("/");
    AddSummaryLine(s, tr("Location:"), location);
    AddSummaryLine(s, tr("Comment:"), Args().GetBackupComment());
    AddSummaryLine(s, tr("Extended comment:"), Args().GetBackupLongComment());
    char password[128] = {};
    Options().CopyStringToBufferA("ImagePassword", password, sizeof password, QString(), QString());
    AddSummaryLine(s, tr("Password protection:"), password[0] ? tr("Protected") : tr("Not protected"));
    std::memset(password, 0, sizeof password);
    AddSummaryLine(s, tr("Time:"), QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
    AddSummaryLine(s, tr("Size:"), GetFormattedSize(EstimatedSize(), true, false));
    s += QStringLiteral("<br/>");
    AddSummaryTitle(s, kOptionsPage, tr("Synthesis settings"), true);
    const unsigned level = Options().ReadUInt("CompressionLevel", 0);
    AddSummaryLine(s, tr("Compression level:"), level ? tr("Level %1").arg(level) : tr("None"));
    if (DestinationKind() != kBurner) {
      AddSummaryLine(s, tr("Image split size:"),
                     Options().ReadBool("EnableImageSplit", false)
                         ? GetFormattedSize(Options().ReadString("ImageSplitSize", QString()).toULongLong())
                         : QStringLiteral("-"));
      AddSummaryLine(s, tr("Names assignment:"),
                     Options().ReadBool("AssignNamesAutomatically", false) ? tr("Automatic") : tr("Manual"));
    } else {
      AddSummaryLine(s, tr("Recorder speed:"), Options().ReadString("CDBRecordingSpeed", QString()));
      AddSummaryLine(s, tr("ISO images folder:"), Options().ReadString("ISOFolderName", QString()));
      AddSummaryLine(s, tr("Burn every cd/dvd disk to the end:"),
                     Options().ReadBool("BurnEntireDisk", false) ? tr("Yes") : tr("No"));
    }
    AddSummaryLine(s, tr("Archive integrity:"),
                   Options().ReadBool("ControlImageIntegrity", false) ? tr("Will be checked") : tr("Will not be checked"));
    s += QStringLiteral("</table></qt>");
    return s;
  }

  QVariant m_chosen;
  // Where the old archive lies: the new one is proposed there.
  QString m_oldFolder;
  unsigned m_oldKind = 0;
  unsigned long m_result = 0;
};

QString Title() { return QCoreApplication::translate("CArcRearrangeWizard", "Synthetic Backup Wizard"); }
QString Description() { return QCoreApplication::translate("CArcRearrangeWizard", "Backup archive synthesizing"); }

const WizardLibDescriptor kSovrith = {"sovrith", "sovrith", 1, 0, Title, Description,
                                      &CWizardModelImpl<CArcRearrangeWizard>::Create};

}  // namespace

ZYNK_WIZARD_LIBRARY_EXPORTS(kSovrith)

#include "RearrangeWizard.moc"
