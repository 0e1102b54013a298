// The archive check wizard: the user picks an archive (or the host names
// one), reviews it, and the engine reads it through; every damaged stretch
// the engine reports is listed on the last page with the error that ended
// the run, if any.
#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstring>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/ArchiveDbDialogs.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/wizards/nambril/ArcVerifyWizard.h"

namespace {
// Question numbers that OnCriticalEvent handles itself; other numbers go to the base class.
constexpr int kQuestionOptions = 1, kQuestionNextVolume = 257, kQuestionIntegrity = 259;
// Answers to the integrity question. Ignore-all is remembered in the wizard and reaches the engine
// as 0, while stop is returned as it is, after a break command has been issued.
constexpr int kAnswerIgnoreAll = 1, kAnswerStop = 2;
// The engine's volume request: the wanted name from byte 56.
constexpr std::uint32_t kVolumeRequestName = 56;
// Three type bits. A child object with any one of them set is left out of the items list, so a
// type of 0x200 is enough.
constexpr unsigned kSkippedObjects = 0x110200;
// Counted from 0, so the flag array needs at least eight entries before this bit can be read.
constexpr unsigned kSignedBit = 7;
}  // namespace

CArcVerifyWizard::CArcVerifyWizard(QWidget* parent, CWizardModelCore* model, bool)
    : CRestoreWizardBase(parent, model, 380, 280,
                         wizflags::kSizeGiven | wizflags::kDialogUnits | wizflags::kCloseStepsOnReject |
                             wizflags::kCloseStepsOnAccept) {}

CArcVerifyWizard::~CArcVerifyWizard() = default;

// The restore base knows its pages by index; this gives it the ids they have in this wizard. An
// index without a page here yields -1.
int CArcVerifyWizard::GetRestorePageId(int index) {
  switch (index) {
    case kOpenErrorIndex: return kOpenErrorPage;
    case kPasswordIndex: return kPasswordPage;
    case kArchiveIndex: return kChoosePage;
    default: return -1;
  }
}

QString CArcVerifyWizard::GetLoadingText() { return tr("Preparing to verify the archive..."); }

// Zero means success. The restore part is set up only once the basic wizard is, and the first
// error is returned unchanged.
std::uint32_t CArcVerifyWizard::Init() {
  if (const std::uint32_t e = CQRVWizard::Init()) return e;
  return InitRestore();
}

// Stops at the first page that cannot be added, so SetUpPages runs only when every page exists.
bool CArcVerifyWizard::CreatePages() {
  if (!AddDecorativePage(tr("Welcome to the Check Archive Integrity Wizard"),
                         tr("This wizard helps you to verify integrity of an image of hard disk(s) or partition(s)."),
                         true, tr("To continue, click Next"), "avw_start.ui", this, nullptr))
    return false;
  if (!AddDecorativePage(tr("Completing the Check Archive Integrity Wizard"), QString(), false,
                         tr("To close this Wizard, click Finish"), "avw_end.ui", this, nullptr))
    return false;
  // The call above passes no id, so the page is looked up by its object name and given one.
  // Without it GetPageById(kCompletionPage) would not find the page that RunVerification and
  // WriteResults work on.
  if (auto* done = findChild<CWizardPage*>("Wiz97CompletionPage")) done->SetPageId(kCompletionPage);
  const QString opening = tr("Opening Archive"), select = tr("Please select an archive to restore.");
  if (!AddOpenErrorPage(opening, select, "archive_openerror.ui")) return false;
  if (!AddPasswordPage(opening, select, "archive_getpassword.ui")) return false;
  if (!AddArchivePage(tr("Browse for Archive"), tr("Please select an archive to verify."), "avw_choosearchive.ui"))
    return false;
  CInteriorPage* items = AddFormPage(kItemsPage, tr("Revision of archive"),
                                     tr("Please review the selected archive's structure."), "avw_choosearchiveitem.ui");
  if (!items) return false;
  if (!AddProgressPage(kProgressPage, tr("Verifying the archive"),
                       tr("The Wizard is now verifying the data in the archive."), "avw_progresspage.ui",
                       "nambril_progress"))
    return false;
  SetUpPages();
  return true;
}

// Connects the controls that the forms brought along. Pages and widgets are looked up by id or
// object name, and most lookups are checked, so a form without an optional control still works.
void CArcVerifyWizard::SetUpPages() {
  if (CWizardPage* choose = GetPageById(kChoosePage)) {
    m_browser = AttachArchiveBrowser(choose, QString());
    ConnectArchiveDbButtons(this, choose);
    if (auto* b = choose->findChild<QPushButton*>("ShowCommentButton"))
      connect(b, &QPushButton::clicked, this, &CArcVerifyWizard::ShowComment);
    ConnectPasswordControls(choose);
  }
  ConnectPasswordControls(GetPageById(kPasswordPage));
  if (CWizardPage* items = GetPageById(kItemsPage)) {
    if (auto* list = items->findChild<QTreeWidget*>("ArchContentListView")) {
      // Rows keep the order in which FillArchiveItems adds them: sorting is off here, and the
      // header takes no clicks further down.
      list->setSortingEnabled(false);
      list->setHeaderLabels({tr("Name"), tr("Type"), tr("File system"), tr("Size"), tr("Used")});
      // Columns count from 0, so 3 and 4 are Size and Used.
      list->headerItem()->setTextAlignment(3, Qt::AlignRight);
      list->headerItem()->setTextAlignment(4, Qt::AlignRight);
      list->header()->setSectionsClickable(false);
      list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
      connect(list, &QTreeWidget::itemSelectionChanged, this, &CArcVerifyWizard::ArchContentListView_selectionChanged);
    }
  }
  if (CWizardPage* progress = GetPageById(kProgressPage)) {
    // The buttons are off before the page is first shown; OnAfterPageChanged turns them off again
    // on each visit.
    progress->SetNextEnabled(false);
    progress->SetBackEnabled(false);
    progress->SetCancelEnabled(false);
  }
}

// Runs when the engine manager has answered. On an error it stops after the base class has dealt
// with it, so the loading form is not hidden here and Next is not enabled here.
void CArcVerifyWizard::OnManagerOpened(unsigned long result) {
  CRestoreWizardBase::OnManagerOpened(result);
  if (result != 0) return;
  if (auto* loading = findChild<QWidget*>("LoadingWizardForm")) loading->hide();
  // Choosing needs the file browser on the archive page; the host's archive
  // is opened here.
  if (InitArchivePage() || (ChooseArchive() && m_browser)) {
    if (CWizardPage* p = GetCurrentPage()) p->SetNextEnabled(true);
    if (QPushButton* next = button(1)) next->setFocus();
  }
}

// The base class decides first about the restore pages it knows and reports that through handled;
// only the remaining ids are judged here.
bool CArcVerifyWizard::appropriate(int pageId) {
  bool handled = false;
  const bool restore = IsRestorePageAppropriate(pageId, &handled);
  if (handled) return restore;
  // The review is skipped when the user picked a partition archive in the wizard. An archive named
  // by the host is reviewed whatever its type, and so is a picked archive of another type.
  if (pageId == kItemsPage) return !(ChooseArchive() && ArchiveType() == mvc::kArchivePartition);
  return CRestoreWizardBase::appropriate(pageId);
}

void CArcVerifyWizard::OnBeforePageChanged(int from, int to, bool& ok) {
  ok = true;
  // The list is filled only on the way forward. Going from page 4 to 5 reads the archive, while
  // coming back from 7 to 5 keeps the rows already there. A failed fill is passed on through ok.
  if (to == kItemsPage && from < kItemsPage) ok = FillArchiveItems();
}

void CArcVerifyWizard::OnAfterPageChanged(int current, int previous) {
  if (current == kProgressPage) {
    if (CWizardPage* p = GetPageById(kProgressPage)) {
      p->SetCancelEnabled(false);
      p->SetNextEnabled(false);
      p->SetBackEnabled(false);
    }
    // The check starts once the progress page shows, from the event loop.
    if (previous < kProgressPage) QTimer::singleShot(0, this, &CArcVerifyWizard::RunVerification);
  } else if (current == kCompletionPage) {
    // The text is built on arrival, so the check must have stored its code and ranges by then.
    WriteResults();
  }
}

void CArcVerifyWizard::OnPrevPage() {
  // The progress page shows a check while it runs and nothing after: Back
  // from the results goes to the page before it, where Next checks again.
  if (CurrentPageId() == kCompletionPage)
    for (int i = 0; i < PageCount(); ++i)
      if (PageIdAt(i) == kProgressPage) {
        // These are positions in the page sequence, not page ids. The walk starts just before the
        // progress page and passes over pages that do not apply, such as the items page for a
        // picked partition archive.
        int back = i - 1;
        while (back >= 0 && !IsAppropriateAt(back)) --back;
        // With no applicable page before it, the wizard stays on the results.
        if (back >= 0) showPage(back);
        return;
      }
  CRestoreWizardBase::OnPrevPage();
}

// Next goes off before the base class opens the archive and comes on here only after success, so a
// failed open does not enable it here.
std::uint32_t CArcVerifyWizard::OpenArchive() {
  CWizardPage* choose = GetPageById(kChoosePage);
  if (choose) choose->SetNextEnabled(false);
  const std::uint32_t e = CRestoreWizardBase::OpenArchive();
  // File backups cannot be checked here: Next stays off.
  if (e == 0 && choose && ArchiveType() != mvc::kArchiveFiles) choose->SetNextEnabled(true);
  return e;
}

// Rebuilds the tree as one root row for the archive with a row for each of its listed children. It
// returns false if the page or list is absent or an item could not be read, which keeps
// OnBeforePageChanged from approving the move.
bool CArcVerifyWizard::FillArchiveItems() {
  CWizardPage* page = GetPageById(kItemsPage);
  if (!page) return false;
  page->SetNextEnabled(true);
  auto* list = page->findChild<QTreeWidget*>("ArchContentListView");
  if (!list) {
    IssueError(this, wizres::kMissingWidget, nullptr, nullptr);
    return false;
  }
  list->setUpdatesEnabled(false);
  list->clear();
  std::uint32_t e = 0;
  // A null parent makes this the top row. If it fails, e holds the reason and no children are
  // read.
  QTreeWidgetItem* root = AddArchiveItem(ArchiveId(), nullptr, &e);
  if (root) {
    root->setExpanded(true);
    QVariant children;
    if (Repository()->GetValue(mvc::kPropChildren, ArchiveId(), &children) == 0)
      for (const QVariant& child : children.value<QList<QVariant>>()) {
        std::uint32_t r = 0;
        AddArchiveItem(child, root, &r);
        // The first real error is kept and later children are still added. A skipped child is no
        // error: with results skip, 5, 7 the value kept is 5.
        if (r != 0 && r != wizres::kWalkSkipChildren && e == 0) e = r;
      }
  }
  // Unsigned archives are pointed out.
  QVariant flags;
  // The warning needs a flag array that was read, is long enough and has the bit clear. Eight
  // entries with entry 7 clear show it; seven entries, or a failed read, do not.
  const bool unsigned_ = Repository()->GetValue(mvc::kPropArchiveFlags, ArchiveId(), &flags) == 0 &&
                         flags.canConvert<QBitArray>() && flags.value<QBitArray>().size() > static_cast<int>(kSignedBit) &&
                         !flags.value<QBitArray>().testBit(kSignedBit);
  if (auto* tip = page->findChild<QWidget*>("NotSignedArchiveWarningTip")) tip->setVisible(unsigned_);
  if (auto* label = page->findChild<QWidget*>("textLabel2_2")) label->setVisible(!unsigned_);
  // Selecting the root also fires the selection slot, which fills in the label for the archive
  // itself.
  if (root) list->setCurrentItem(root);
  list->setUpdatesEnabled(true);
  if (e != 0) IssueError(this, e, nullptr, nullptr);
  list->header()->resizeSections(QHeaderView::ResizeToContents);
  return e == 0;
}

// Adds one row for the object and reports through result, which is set on every path. A null
// return goes with either an error or the skip code, so callers have to look at result to tell
// them apart.
QTreeWidgetItem* CArcVerifyWizard::AddArchiveItem(const QVariant& id, QTreeWidgetItem* parent, std::uint32_t* result) {
  QVariant type;
  if (const unsigned long e = Repository()->GetValue(mvc::kPropType, id, &type)) {
    *result = static_cast<std::uint32_t>(e);
    return nullptr;
  }
  // The test applies to children only; the archive's own row is made whatever type bits it has.
  if (type.toUInt() & kSkippedObjects && parent) {
    *result = wizres::kWalkSkipChildren;
    return nullptr;
  }
  QVariant name, fs;
  Repository()->GetValue(mvc::kPropName, id, &name);
  Repository()->GetValue(mvc::kPropFileSystem, id, &fs);
  QStringList columns{name.toString(), parent ? tr("Partition") : tr("Archive"), fs.toString(), QString(), QString()};
  auto* item = parent ? new QTreeWidgetItem(parent, columns) : nullptr;
  if (!parent) {
    CWizardPage* page = GetPageById(kItemsPage);
    auto* list = page ? page->findChild<QTreeWidget*>("ArchContentListView") : nullptr;
    if (list) item = new QTreeWidgetItem(list, columns);
  }
  if (!item) {
    *result = wizres::kNoEnumerator;
    return nullptr;
  }
  // The object's id travels with the row, and the selection slot reads it back from here.
  item->setData(0, Qt::UserRole, id);
  item->setExpanded(true);
  *result = 0;
  return item;
}

// Remembers the selected object and shows its path, or its name if the path is empty. The old id
// is cleared first, so an empty selection leaves none behind.
void CArcVerifyWizard::ArchContentListView_selectionChanged() {
  m_shownItem.clear();
  CWizardPage* page = GetPageById(kItemsPage);
  auto* list = page ? page->findChild<QTreeWidget*>("ArchContentListView") : nullptr;
  QTreeWidgetItem* item = list ? list->currentItem() : nullptr;
  if (!item || !item->data(0, Qt::UserRole).isValid()) return;
  m_shownItem = item->data(0, Qt::UserRole);
  // The property sheet control is not in the desktop library: the form's
  // label shows the object's name and path.
  if (auto* sheet = page->findChild<QLabel*>("PropSheetCtl")) {
    QVariant name, path;
    Repository()->GetValue(mvc::kPropName, m_shownItem, &name);
    Repository()->GetValue(mvc::kPropPath, m_shownItem, &path);
    sheet->setText(path.toString().isEmpty() ? name.toString() : path.toString());
  }
}

// Runs one whole check and then shows the results. The synchronous command has to come before the
// page change, because showing the completion page makes WriteResults read what OnCommandComplete
// and OnCriticalEvent collected.
void CArcVerifyWizard::RunVerification() {
  if (CWizardPage* done = GetPageById(kCompletionPage)) done->SetNextEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // An earlier ignore-all holds for its own check only; a check repeated through Back and Next
  // asks again.
  m_ignoreIntegrityErrors = false;
  COpenArchiveArgs args(OpenArguments());
  // The arguments are a local object, which lasts long enough because the command is run
  // synchronously.
  args.SetRepository(Repository());
  (void)Repository()->ExecuteCommand(mvc::kVerifyArchive, RootId(), &args, mvc::kSynchronous);
  ShowPageById(kCompletionPage);
  if (CWizardPage* done = GetPageById(kCompletionPage)) done->SetNextEnabled(true);
  QApplication::restoreOverrideCursor();
}

// A completion that belongs to opening an archive is consumed first. The code of a finished check
// is stored here for WriteResults, and the base class still sees the event.
void CArcVerifyWizard::OnCommandComplete(CCommandComplete* event) {
  if (OnOpenArchiveComplete(event)) return;
  if (event->GetCommandID() == mvc::kVerifyArchive) {
    m_resultCode = static_cast<std::uint32_t>(event->GetResult());
    // A first result is kept only from a successful check that returned one; otherwise the value
    // is reset, so nothing remains from an earlier run.
    m_verificationResult = m_resultCode == 0 && !event->GetCommandResults().isEmpty()
                               ? event->GetCommandResults().first()
                               : QVariant();
  }
  CRestoreWizardBase::OnCommandComplete(event);
}

bool CArcVerifyWizard::IsSilentError(unsigned long code) {
  // A damaged archive is the check's finding, shown on the last page.
  return code == kArchiveDamaged || CRestoreWizardBase::IsSilentError(code);
}

// The return value is the answer to the engine's question.
int CArcVerifyWizard::OnCriticalEvent(unsigned command, int question, int additional) {
  switch (question) {
    case kQuestionOptions: {
      // Bit 0x4 is dropped before asking. With 4 alone nothing is left and the answer is 1 without
      // a question; with 6 the base class is asked about 2.
      const int options = additional & ~0x4;
      if (options == 0) return 1;
      return CRestoreWizardBase::OnCriticalEvent(command, question, options);
    }
    case kQuestionIntegrity: {
      std::uint32_t size = 0;
      const void* data = Repository()->QuestionData(&size);
      // A missing or short block adds no range, but the question is still answered. The bytes are
      // copied out, so the block need not be aligned for the struct.
      if (data && size >= sizeof(ArchiveIntegrityError)) {
        ArchiveIntegrityError range{};
        std::memcpy(&range, data, sizeof range);
        m_integrityErrors.append(range);
      }
      // The range was recorded above, before this exit, so ignoring silences the question without
      // losing findings. With three damaged records and ignore-all given at the first, one
      // question is asked and three ranges are listed.
      if (m_ignoreIntegrityErrors) return 0;
      const int answer = AskIntegrity(command, additional);
      if (answer == kAnswerStop) {
        // Stopping takes an explicit break command besides the answer. The ranges found so far
        // stay in the list for the results.
        CBreakOpArgs stop(0, true);
        stop.SetRepository(Repository());
        (void)Repository()->ExecuteCommand(mvc::kBreakOperation, RootId(), &stop, 12);
        return kAnswerStop;
      }
      if (answer == kAnswerIgnoreAll) {
        m_ignoreIntegrityErrors = true;
        return 0;
      }
      return answer;
    }
    case kQuestionNextVolume: return AskNextVolume();
    default: return CRestoreWizardBase::OnCriticalEvent(command, question, additional);
  }
}

int CArcVerifyWizard::AskIntegrity(unsigned command, int additional) {
  // The substitute answer gets the number of ranges so far, including the one just recorded, so
  // its first call normally sees 1.
  if (m_integrityAnswer) return m_integrityAnswer(m_integrityErrors.size());
  return CRestoreWizardBase::OnCriticalEvent(command, kQuestionIntegrity, additional);
}

// Offers files with the requested extension, then all files. A request for /cdrom/disk.p02 gives
// *.p02; one without a dot, like /media/backup, gives the general archive patterns.
QStringList CArcVerifyWizard::VolumeFilters(const QString& requested) {
  const int dot = requested.lastIndexOf('.');
  const QString pattern = dot >= 0 ? QStringLiteral("*") + requested.mid(dot) : QStringLiteral("*.zqa;*.p??;*.l??");
  return {tr("Archive files (%1)").arg(pattern), tr("All files") + QStringLiteral(" (*.*;*)")};
}

// Only a path that starts with a slash is cut to its last part: /cdrom/disk.p02 becomes disk.p02,
// but C:/arc/disk.p02 stays whole.
QString CArcVerifyWizard::RequestedVolumeName(const QString& requested) {
  return requested.startsWith('/') ? requested.mid(requested.lastIndexOf('/') + 1) : requested;
}

// The request block serves both ways: the wanted name is read from it and the chosen path is
// written over it. Returns 1 with a path in place, or 0 if there is none.
int CArcVerifyWizard::AskNextVolume() {
  std::uint32_t size = 0;
  auto* request = static_cast<char*>(Repository()->QuestionData(&size));
  // At least one byte must follow the fixed part, so a size of 57 is the smallest accepted. This
  // also keeps the subtraction below from wrapping around.
  if (!request || size <= kVolumeRequestName) return 0;
  char* name = request + kVolumeRequestName;
  const std::uint32_t room = size - kVolumeRequestName;
  const QString requested = QString::fromUtf8(name, static_cast<int>(strnlen(name, room)));
  FileDlgParams params;
  params.caption = tr("Please specify where to find next archive volume");
  params.controlFlags = 7;
  params.rootMask = 27;
  params.dialogFlags = kFileDlgMustExist;
  params.fileName = RequestedVolumeName(requested);
  params.settingsKey = QStringLiteral("CArcVerifyWizard");
  params.filters = VolumeFilters(requested);
  // The wanted name has been copied by now. After a cancelled dialog the name stays all zeros, and
  // after a choice the zeros left over end the path.
  std::memset(name, 0, room);
  // A check runs under the wait cursor; the arrow is stacked on top for the dialog and must be
  // popped again, or the cursors would no longer pair up.
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  const int chosen = m_volumeChooser ? m_volumeChooser(&params) : GetFileName(this, &params);
  QApplication::restoreOverrideCursor();
  if (chosen != 1) return 0;
  // The engine's buffer bounds the answer: a path that does not fit is not
  // cut to another one.
  const QByteArray path = params.result.toUtf8();
  // Equality is refused too, since one byte must remain for the closing zero: with room 260 the
  // longest path is 259 bytes, counted in UTF-8 and not in characters.
  if (static_cast<std::uint32_t>(path.size()) >= room) return 0;
  std::memcpy(name, path.constData(), static_cast<std::size_t>(path.size()));
  return 1;
}

void CArcVerifyWizard::OnOperationFailed() {
  CRestoreWizardBase::OnOperationFailed();
  if (auto* cancel = findChild<QWidget*>("ProgressCancelBtn")) cancel->setEnabled(false);
}

void CArcVerifyWizard::WriteResults() {
  CWizardPage* page = GetPageById(kCompletionPage);
  if (!page) return;
  // Ranges alone count as a failure, even when the check ended with code 0.
  const bool failed = !m_integrityErrors.isEmpty() || m_resultCode != 0;
  if (auto* picture = page->findChild<QLabel*>("FinalNotesPixmap"))
    picture->setPixmap(QPixmap::fromImage(LoadResourceImage(failed ? "error_large.png" : "info_large.png")));
  if (failed)
    if (auto* l = page->findChild<QWidget*>("textLabel1")) l->hide();
  QString text;
  if (m_resultCode != 0) {
    QString description;
    text += GetErrorDescription(m_resultCode, nullptr, description)
                ? tr("The following error had occured during verification: <b>%1</b><br><br>").arg(description)
                : tr("Unknown error had occured during verification.<br><br>");
  }
  if (!m_integrityErrors.isEmpty()) {
    const QString path = OpenArguments().GetFileName();
    // The label text carries markup, so a file name with < or & has to be escaped to appear as
    // written.
    text += path.isEmpty() ? tr("Verification results:<br>")
                           : tr("Verification results for the archive '%1':<br>").arg(path.toHtmlEscaped());
    // Taking the ranges out lists them in the order reported and leaves the list empty, so a
    // repeated check does not show the old ones again.
    while (!m_integrityErrors.isEmpty()) {
      const ArchiveIntegrityError e = m_integrityErrors.takeFirst();
      text += tr("- integrity error between sectors <b>%1</b> and <b>%2</b><br>").arg(e.first).arg(e.second);
    }
  } else {
    text += tr("Verification results: there are no integrity errors.");
  }
  m_resultText = text;
  if (auto* notes = page->findChild<QLabel*>("FinalNotesText")) notes->setText(text);
}

// This slot and those after it only forward to the restore base, where their behaviour is found.
void CArcVerifyWizard::OnSelectTimerDone() { OpenArchive(); }
void CArcVerifyWizard::ArcOpenCtl_SelectionChanged(CFSItem item, QString name) { OnArchiveSelectionChanged(item, name); }
void CArcVerifyWizard::ArchDBAddArchive() { OnAddArchiveToDb(); }
void CArcVerifyWizard::ArchDBDeleteArchive(const QVariant& id) { OnDeleteArchive(id); }
void CArcVerifyWizard::VerifyPasswdButton_clicked() { OnVerifyPassword(); }
void CArcVerifyWizard::PasswdLineEdit_returnPressed() { OnPasswordReturnPressed(); }
void CArcVerifyWizard::PasswdLineEdit_textChanged(const QString& text) { OnPasswordTextChanged(text); }

// The button comes from sender(), so this works as a slot; called directly, it would pass a null
// widget.
void CArcVerifyWizard::ShowComment() { ShowArchiveComment(qobject_cast<QWidget*>(QObject::sender())); }

// ---- the library ----------------------------------------------------------------------------

namespace {

// No disk scan: an archive is all the wizard needs.
class CArcVerifyModel : public CWizardModelImpl<CArcVerifyWizard> {
 public:
  // The model is handed out with one reference already taken for the caller.
  static IWizardModel* Create() {
    auto* model = new CArcVerifyModel;
    model->AddRef();
    return model;
  }
  bool HasSuitableObjects() override { return true; }
};

// A function and not a stored string, so the translation is looked up at each call, after a
// translator may have been installed. The context matches the one tr() uses in the class.
QString Title() { return QCoreApplication::translate("CArcVerifyWizard", "Check Archive Integrity Wizard"); }
QString Description() { return QCoreApplication::translate("CArcVerifyWizard", "Checks archive integrity"); }

const WizardLibDescriptor kNambril = {"nambril", "nambril", 1, 0, Title, Description, &CArcVerifyModel::Create};

}  // namespace

// Gives code outside the anonymous namespace the same descriptor that the export macro below
// receives.
const WizardLibDescriptor& NambrilDescriptor() { return kNambril; }

ZYNK_WIZARD_LIBRARY_EXPORTS(kNambril)
