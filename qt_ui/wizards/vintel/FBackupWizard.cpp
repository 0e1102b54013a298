// The file backup wizard.
#include "qt_ui/wizards/vintel/FBackupWizard.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStackedWidget>
#include <QStorageInfo>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <tuple>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/zynk/FsItems.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/lib/wizardlib/ArchiveDbDialogs.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"

namespace {
// The question under which OnCriticalEvent drains the engine's log; questions with another number
// go to the base class.
constexpr int kQuestionLog = 278;
// An apply that ends with this code is handled like a success by OnApplyComplete: it goes to the
// base class and no failure row is logged.
constexpr unsigned long kAborted = 65681;
// AddLogRow picks a row's icon by these. A notice gets the warning icon only when its error equals
// kNoticeError; other notices stay plain.
constexpr std::uint32_t kLogLevelWarning = 1, kLogLevelNotice = 4, kNoticeError = 0x200124;
// Engine log times count ten-millionths of a second from 1601. Divided by 10000000 and reduced by
// this they are Unix seconds: 116444736000000000 gives 11644473600, then 0, the start of 1970.
constexpr std::uint64_t kSecondsTo1970 = 11644473600ull;
constexpr int kCommentBytes = 400;
// Tree items: the path, and whether the children were listed.
constexpr int kPathRole = Qt::UserRole, kListedRole = Qt::UserRole + 1;
// A volume's kind as the partition table has it (text), and its disk's number.
constexpr unsigned kPropKindText = 261, kPropDiskOrdinal = 281;

// Masks travel as one text with semicolons between them: "*.exe" and "*.sys" become "*.exe;*.sys".
// BuildFileBackupSummary looks for the same semicolon to show commas, so the two must change
// together.
QString Joined(const QStringList& masks) { return masks.isEmpty() ? QString() : masks.join(';'); }

// File systems that hold no user files.
bool IsPseudoFileSystem(const QByteArray& type) {
  // Names are compared exactly, case included. A type that is missing here is offered in the tree,
  // so a new kernel file system shows up there until it is added.
  static const QList<QByteArray> pseudo = {"proc", "sysfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs",
                                           "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl",
                                           "autofs", "binfmt_misc", "overlay", "nsfs", "squashfs", "devtmpfs"};
  return pseudo.contains(type);
}

// The title is escaped here, so callers pass plain text.
QString SummaryTitle(const QString& text) {
  return QStringLiteral("<tr><td colspan='2'><h5>%1</h5></td></tr>").arg(text.toHtmlEscaped());
}
// Only the name is escaped here. The second argument goes in as markup, so the caller escapes
// paths, masks and comments first. Both values are filled in by one arg call; with chained calls a
// "%2" inside the name would be taken for a placeholder.
QString SummaryLine(const QString& name, const QString& html) {
  return QStringLiteral("<tr><td valign='top'><nobr>%1</nobr></td><td>%2</td></tr>").arg(name.toHtmlEscaped(), html);
}

// A path as the user knows it: on a volume read through the driver, the
// volume's name as its list shows it ("1-1 DATA (FAT16)") in place of its
// address, the path inside the volume kept.
QString ShownPath(const QString& path, const QList<wizardlib::DriverVolume>& volumes) {
  for (const wizardlib::DriverVolume& v : volumes) {
    // The address may end in slashes or not. Without them one comparison serves the volume itself
    // and everything inside it.
    QString root = v.url;
    while (root.endsWith('/')) root.chop(1);
    if (root.isEmpty() || !path.startsWith(root) || (path.size() > root.size() && path[root.size()] != '/')) continue;
    QString inside = path.mid(root.size());
    while (inside.startsWith('/')) inside.remove(0, 1);
    return inside.isEmpty() ? v.name : v.name + '/' + inside;
  }
  // A path on none of these volumes, such as a mounted folder, is shown unchanged.
  return path;
}
// The volumes' names by the text the engine's log gives their partitions
// in a run queued now: "zyn://" and the partition's handle.
QHash<QString, QString> RunVolumeNames(CMVCRepositoryBase* repository) {
  QHash<QString, QString> names;
  for (const wizardlib::DriverVolume& v : wizardlib::DriverVolumes()) {
    IZYNKAddress* address = CreateZynkAddress(v.url.mid(6).section('/', 0, 0));
    QVariant id;
    void* handle = nullptr;
    if (address && address->IsValid() && GetPartObject(repository, address, &id, &handle) && handle)
      names.insert(QStringLiteral("zyn://%1").arg(reinterpret_cast<quintptr>(handle)), v.name);
    // The address is released whether or not it proved valid.
    if (address) address->Release();
  }
  return names;
}

// A log line as the user knows its files: each partition's place named as
// the tree names its volume ("1-1 DATA (FAT16)/a.txt").
QString NamedByVolume(QString text, const QHash<QString, QString>& volumes) {
  // The whole run of digits is taken, so the handle 12 is not found inside 123.
  static const QRegularExpression place(QStringLiteral("zyn://\\d+(?!\\d)"));
  // The matches are stored last first. Replacing from the end of the line keeps the offsets of the
  // earlier ones right: with places at 5 and 40, a longer name put in at 40 does not move the one
  // at 5.
  QList<QRegularExpressionMatch> found;
  for (QRegularExpressionMatchIterator it = place.globalMatch(text); it.hasNext();) found.prepend(it.next());
  for (const QRegularExpressionMatch& m : found)
    if (const auto name = volumes.constFind(m.captured(0)); name != volumes.constEnd())
      text.replace(m.capturedStart(), m.capturedLength(), *name);
  return text;
}
}  // namespace

// The choices made on the pages gather in m_args. CreatePages builds the pages and SetUpPages
// wires them, OnManagerOpened fills them once the manager has opened, QueueFileBackup hands m_args
// to the repository, and OnAfterPageChanged commits when the progress page is reached. The result
// comes back through OnApplyComplete, and the engine's records through OnCriticalEvent.
CFBackupWizard::CFBackupWizard(QWidget* parent, CWizardModelCore* model, bool)
    : CRestoreWizardBase(parent, model, 380, 280,
                         wizflags::kSizeGiven | wizflags::kDialogUnits | wizflags::kCloseStepsOnReject) {
  // The log page shows the engine's log of the apply.
  setProperty(mvc::kTakesEngineLog, true);
}

// The mask groups and their ticks are written back when the wizard is destroyed, however it ended,
// so a cancelled run keeps them for the next one too.
CFBackupWizard::~CFBackupWizard() {
  m_includeGroups.SaveToProductSettings();
  m_excludeGroups.SaveToProductSettings();
}

// The restore base class knows its pages by index; this turns an index into the page id used here.
// An index without a page in this wizard gives -1.
int CFBackupWizard::GetRestorePageId(int index) {
  switch (index) {
    case kOpenErrorIndex: return kOpenError;
    case kPasswordIndex: return kPassword;
    case kArchiveIndex: return kBaseArchive;
    default: return -1;
  }
}

QString CFBackupWizard::GetLoadingText() { return tr("Preparing to back up..."); }

std::uint32_t CFBackupWizard::Init() {
  // Without host settings both flags are false, and only a context object can then make the backup
  // one based on an archive.
  CPropertyBag* settings = Settings();
  m_sectorArcBased = settings && settings->ReadBool("BackupIsSectorArcBased", false);
  m_fileArcBased = settings && settings->ReadBool("BackupIsFileArcBased", false);
  if (const std::uint32_t e = CQRVWizard::Init()) return e;
  // Any of the three makes this a backup based on an archive. That drops the destination page,
  // since FillBackupArgs then takes the location from the archive; the page for choosing the
  // archive stays only while there is no context object (see appropriate).
  m_basedOnArchive = ContextObjectId().isValid() || m_sectorArcBased || m_fileArcBased;
  if (const std::uint32_t e = InitRestore()) return e;
  // The wizard's own bag holds the product's settings; no archive password
  // is ever written to it.
  return static_cast<std::uint32_t>(m_bag.ReadSettingsData());
}

// Returns false at the first page that cannot be built. Each page needs its id before SetUpPages
// runs, and the ids must rise in the order of the walk, because OnBeforePageChanged tells forward
// from back by comparing them.
bool CFBackupWizard::CreatePages() {
  if (!AddDecorativePage(tr("Welcome to the file backup wizard"), tr("This wizard helps you back up folders or files."),
                         true, tr("To continue, click Next"), "fbkp_start.ui", this, nullptr))
    return false;
  // AddDecorativePage is given no id, so the page is found by its object name and numbered here;
  // the completion page below is treated the same way.
  if (auto* welcome = findChild<CWizardPage*>("Wiz97WelcomePage")) welcome->SetPageId(kWelcome);
  if (!AddDecorativePage(tr("Completing the file backup wizard"), QString(), false,
                         tr("To close this Wizard, click Finish"), "fbkp_end.ui", this, nullptr))
    return false;
  if (auto* done = findChild<CWizardPage*>("Wiz97CompletionPage")) done->SetPageId(kCompletion);
  if (!AddArchivePage(tr("Browse for Archive"), tr("Please select an archive on which backup will be based."),
                      "rbw_choosearchive.ui"))
    return false;
  ConnectArchiveDbButtons(this, GetPageById(kBaseArchive));
  // The error page and the password page share this subtitle.
  const QString restore = tr("Please select an archive to restore.");
  if (!AddOpenErrorPage(tr("Opening Archive"), restore, "archive_openerror.ui")) return false;
  if (!AddPasswordPage(tr("Opening password protected Archive"), restore, "archive_getpassword.ui")) return false;
  struct FormPage {
    int id;
    const char *title, *subtitle, *form;
  };
  // The table is static and filled once, so it holds the untranslated texts. QT_TR_NOOP only marks
  // them for the translation tools; tr in the loop below translates them each time pages are made,
  // in the language then in force.
  static const FormPage forms[] = {
      {kBackupSet, QT_TR_NOOP("Which folders and files to back up"),
       QT_TR_NOOP("Please specify which folders and files you want to back up."), "fbkp_backupset.ui"},
      {kDestination, QT_TR_NOOP("Backup destination"),
       QT_TR_NOOP("Please specify where to back up the selected files and folders."), "fbkp_wheretobackup.ui"},
      {kIncludeMasks, QT_TR_NOOP("Specify include masks"),
       QT_TR_NOOP("What files and folders should be included in archive?"), "fbkp_setincludemask.ui"},
      {kExcludeMasks, QT_TR_NOOP("Specify exclude masks"),
       QT_TR_NOOP("What files and folders should be excluded from archive?"), "fbkp_setexcludemask.ui"},
      {kComment, QT_TR_NOOP("Backup comment"), QT_TR_NOOP("On this page, you can enter a backup comment."),
       "fbkp_comment.ui"},
      {kSummary, QT_TR_NOOP("Backup summary"), QT_TR_NOOP("On this page, you can review backup settings."),
       "fbkp_summary.ui"},
  };
  for (const FormPage& f : forms)
    if (!AddFormPage(f.id, tr(f.title), tr(f.subtitle), f.form)) return false;
  if (!AddProgressPage(kProgress, tr("Backup in progress"), tr("The Wizard is performing backup of your data."),
                       "fbkp_progresspage.ui", "fbkp_progress"))
    return false;
  if (!AddFormPage(kLog, tr("The files have been saved to archive"), tr("Review the backup results."),
                   "fbkp_logpage.ui"))
    return false;
  // This comes after the last page is added, since it looks pages up by id and skips those it does
  // not find.
  SetUpPages();
  // The tree, the comment box and the log list are required: a form without one of them fails the
  // wizard. Other controls may be absent, and the code that uses them checks for null.
  return GetPageById(kBackupSet)->findChild<QTreeWidget*>("tvFileBrowser") &&
         GetPageById(kComment)->findChild<QTextEdit*>("backupSummaryCommentEdit") &&
         GetPageById(kLog)->findChild<QTreeWidget*>("TeletypeLogCtrl");
}

void CFBackupWizard::SetUpPages() {
  if (CWizardPage* base = GetPageById(kBaseArchive)) {
    m_archiveBrowser = AttachArchiveBrowser(base, QStringLiteral("*.zqa"));
    ConnectPasswordControls(base);
    ConnectPasswordControls(GetPageById(kPassword));
    if (auto* b = base->findChild<QPushButton*>("ShowCommentButton"))
      connect(b, &QPushButton::clicked, this, &CFBackupWizard::ShowComment);
    if (auto* path = base->findChild<QLineEdit*>("PROPID_QRV_BASEARCHIVEPATH"))
      connect(path, &QLineEdit::textChanged, this, &CFBackupWizard::BaseArchivePath_textChanged);
    // Hidden until there is a path to label; BaseArchivePath_textChanged shows it again.
    if (auto* label = base->findChild<QWidget*>("BaseArchiveLabel")) label->hide();
  }
  if (CWizardPage* set = GetPageById(kBackupSet)) {
    m_tree = set->findChild<QTreeWidget*>("tvFileBrowser");
    if (m_tree) {
      m_tree->setHeaderHidden(true);
      // Ticks and expansions by the user arrive through these two signals. Code that fills the
      // tree blocks them, while TickPath relies on both: its expansion makes AddChildren list a
      // folder, and its tick opens the Next button.
      connect(m_tree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) { OnItemStateChanged(item); });
      connect(m_tree, &QTreeWidget::itemExpanded, this, &CFBackupWizard::AddChildren);
    }
    // Next stays closed until OnItemStateChanged finds a ticked item.
    set->SetNextEnabled(false);
  }
  if (CWizardPage* where = GetPageById(kDestination)) {
    m_destination = where->findChild<CFileBrowserCtl*>("BackupDestination");
    if (m_destination)
      connect(m_destination, &CFileBrowserCtl::SelectionChanged, this, [this](QTreeWidgetItem*) {
        // Next is closed first, so a selection that yields no valid item cannot leave it open from
        // the one before. SetDestinationFolder opens it again through UpdateBackupLocation if
        // there is also a name.
        if (CWizardPage* p = GetPageById(kDestination)) p->SetNextEnabled(false);
        CFSItem item;
        if (m_destination->GetSelectedItem(&item, false) && item.isValid())
          SetDestinationFolder(item.IsZYNK() ? item.GetURL().toString() : item.GetPath());
      });
    if (auto* name = where->findChild<QLineEdit*>("ArchNameEdit")) {
      // The validator limits what can be typed. OnManagerOpened also uses it, through
      // hasAcceptableInput, to decide whether the field needs a default name.
      name->setValidator(GetAppRxValidator(name, kRxFileName));
      connect(name, &QLineEdit::textChanged, this, &CFBackupWizard::ArchNameEdit_textChanged);
    }
    where->SetNextEnabled(false);
  }
  if (CWizardPage* include = GetPageById(kIncludeMasks)) {
    // Button id 0 means all files and 1 means only the ticked masks;
    // IncludeMasksRadioGroup_clicked relies on these ids.
    m_includeRadio = new QButtonGroup(this);
    if (auto* all = include->findChild<QRadioButton*>("AllFilesRadio")) m_includeRadio->addButton(all, 0);
    if (auto* some = include->findChild<QRadioButton*>("MaskFilesRadio")) m_includeRadio->addButton(some, 1);
    connect(m_includeRadio, &QButtonGroup::idClicked, this, &CFBackupWizard::IncludeMasksRadioGroup_clicked);
    if (QAbstractButton* b = m_includeRadio->button(m_allFiles ? 0 : 1)) b->setChecked(true);
    // idClicked answers to clicks and not to setChecked, so the handler is called by hand to bring
    // the editor's enabled state in line with the button.
    IncludeMasksRadioGroup_clicked(m_allFiles ? 0 : 1);
    include->SetNextEnabled(true);
  }
  if (CWizardPage* exclude = GetPageById(kExcludeMasks)) exclude->SetNextEnabled(true);
  // A group ticked in a mask editor is selected.
  for (const auto& [pageId, name, groups] : {std::tuple{kIncludeMasks, "IncludeMasksEditor", &m_includeGroups},
                                            std::tuple{kExcludeMasks, "ExcludeMasksEditor", &m_excludeGroups}}) {
    CWizardPage* p = GetPageById(pageId);
    auto* editor = p ? p->findChild<QTreeWidget*>(name) : nullptr;
    if (!editor) continue;
    // The lambda copies this plain pointer, because a structured binding cannot be captured before
    // C++20. The groups are members of the wizard, which is also the connection's context.
    CExcludeGroups* g = groups;
    connect(editor, &QTreeWidget::itemChanged, this, [g](QTreeWidgetItem* row, int) {
      // Only top-level rows are groups. The mask rows below them carry no group id and are passed
      // over.
      if (!row->parent()) g->SetSelected(row->data(0, Qt::UserRole).toString(), row->checkState(0) == Qt::Checked);
    });
  }
  if (CWizardPage* comment = GetPageById(kComment)) {
    if (auto* icon = comment->findChild<QLabel*>("SummaryIcon"))
      icon->setPixmap(QPixmap::fromImage(LoadResourceImage("edit_large")));
    if (auto* edit = comment->findChild<QTextEdit*>("backupSummaryCommentEdit"))
      connect(edit, &QTextEdit::textChanged, this, &CFBackupWizard::backupSummaryCommentEdit_textChanged);
    comment->SetNextEnabled(true);
  }
  if (CWizardPage* summary = GetPageById(kSummary)) summary->SetNextEnabled(true);
  if (CWizardPage* log = GetPageById(kLog)) {
    if (auto* list = log->findChild<QTreeWidget*>("TeletypeLogCtrl")) {
      list->setHeaderLabels({tr("Time"), tr("Event"), tr("Error")});
      // The rows stay in the order in which they were added; sorting by the time column would
      // compare localised text.
      list->setSortingEnabled(false);
      list->setRootIsDecorated(false);
      list->header()->setStretchLastSection(true);
      list->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
      list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    }
    if (auto* save = log->findChild<QPushButton*>("SaveLogButton"))
      connect(save, &QPushButton::clicked, this, &CFBackupWizard::SaveLog);
  }
}

void CFBackupWizard::OnManagerOpened(unsigned long result) {
  CRestoreWizardBase::OnManagerOpened(result);
  // Cancel is opened before the result is looked at, so the user can still leave after a failure.
  if (CWizardPage* p = GetCurrentPage()) p->SetCancelEnabled(true);
  if (result != 0) {
    IssueError(this, static_cast<unsigned>(result), nullptr, nullptr);
    return;
  }
  // Every volume is listed at first. If an image of one partition is opened later, OpenArchive
  // fills the tree again with its source volume alone.
  FillBackupTree(QVariant());
  if (auto* loading = findChild<QWidget*>("LoadingWizardForm")) loading->hide();
  // ChooseArchive is tried only if InitArchivePage failed. If that does not help either, the
  // method ends here and the Next button below is not enabled.
  if (m_basedOnArchive && !InitArchivePage() && !(ChooseArchive() && m_archiveBrowser)) return;
  // The base-archive page shows whenever the host gave no context object,
  // also with the archive the host named: it stands there as typed.
  if (appropriate(kBaseArchive)) PresentGivenArchive(m_archiveBrowser);
  if (m_destination &&
      // With the address line, where a folder can be typed: the desktop
      // library's look-in box cannot be edited.
      !m_destination->Initialize(0x10000002 | CFileBrowserCtl::eShowAddressBar, 27, true,
                                 CFileBrowserTreeView::eModeFolders, {}, nullptr, true, 0, QString()))
    return;
  // This has to wait for the editors to exist, since it ends by filling them.
  LoadMaskGroups();
  if (CWizardPage* where = GetPageById(kDestination))
    if (auto* name = where->findChild<QLineEdit*>("ArchNameEdit"); name && !name->hasAcceptableInput())
      name->setText(QStringLiteral("FileBackup_%1").arg(QDateTime::currentDateTime().toString("yyyyMMdd")));
  if (CWizardPage* p = GetCurrentPage()) p->SetNextEnabled(true);
  if (QPushButton* next = button(1)) next->setFocus();
}

// ---- the backup set ------------------------------------------------------------------------

bool CFBackupWizard::FillBackupTree(const QVariant& object) {
  // An invalid object lists the home folder, the mounted file systems and the driver's volumes; a
  // valid one lists that source volume alone. False means there is no tree to fill. A volume whose
  // properties cannot be read gives a tree with just its root, and the result is still true.
  if (!m_tree) return false;
  // Setting check states below would otherwise raise itemChanged and run OnItemStateChanged for
  // every row.
  const QSignalBlocker quiet(m_tree);
  m_tree->clear();
  struct Entry {
    QString path, name;
  };
  QList<Entry> mounted, volumes;
  CMVCRepository* r = Repository();
  if (object.isValid()) {
    // The image's source volume alone: where the system mounted it, its
    // folder; otherwise through the driver.
    QVariant isMounted;
    // A mounted volume is read through its folder, an unmounted one through its driver path. If
    // the mounted state itself cannot be read, nothing is listed.
    if (r->GetValue(mvc::kPropMounted, object, &isMounted) == 0) {
      QVariant root;
      if (isMounted.toBool()) {
        if (r->GetValue(mvc::kPropMountPoint, object, &root) == 0 && QFileInfo(root.toString()).isDir())
          mounted.append({QDir::cleanPath(root.toString()), QDir::toNativeSeparators(root.toString())});
      } else if (r->GetValue(mvc::kPropPath, object, &root) == 0) {
        QVariant label, disk, number, kind, fs;
        // All five properties are needed for the name; if one read fails, the volume is left out
        // rather than shown with a gap.
        if (r->GetValue(mvc::kPropVolumeLabel, object, &label) == 0 && r->GetValue(kPropDiskOrdinal, object, &disk) == 0 &&
            r->GetValue(mvc::kPropPartitionNumber, object, &number) == 0 && r->GetValue(kPropKindText, object, &kind) == 0 &&
            r->GetValue(mvc::kPropFileSystem, object, &fs) == 0)
          volumes.append({root.toString(), tr("%1, Disk %2, partition %3 (%4, %5)")
                                               .arg(label.toString())
                                               .arg(disk.toUInt())
                                               .arg(number.toUInt())
                                               .arg(kind.toString(), fs.toString())});
      }
    }
  } else {
    // The user's own folder first: where the files people back up live.
    mounted.append({QDir::homePath(), tr("Home folder (%1)").arg(QDir::homePath())});
    // Drives that are not ready, such as an empty card reader, and file systems without user files
    // are left out.
    for (const QStorageInfo& v : QStorageInfo::mountedVolumes())
      if (v.isValid() && v.isReady() && !IsPseudoFileSystem(v.fileSystemType()))
        mounted.append({v.rootPath(), v.rootPath() == "/" ? tr("Root folder") : v.displayName()});
    // Then the volumes of the disks as the driver reads them.
    for (const wizardlib::DriverVolume& v : wizardlib::DriverVolumes()) volumes.append({v.url, v.name});
  }
  // The root item has no path and no tick box. AddChildren therefore ignores it, and TickPath
  // starts its search from it.
  auto* root = new QTreeWidgetItem(m_tree, {tr("This Computer")});
  root->setIcon(0, QIcon(QPixmap::fromImage(LoadResourceImage("hdds_small"))));
  for (const Entry& e : mounted + volumes) {
    auto* item = new QTreeWidgetItem(root, {e.name});
    item->setData(0, kPathRole, e.path);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // Qt draws a tick box only once a check state is set; the flag alone is not enough.
    item->setCheckState(0, Qt::Unchecked);
    // The children are read only on expansion, so the arrow must show while the item still has
    // none.
    item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  }
  root->setExpanded(true);
  return true;
}

void CFBackupWizard::AddChildren(QTreeWidgetItem* item) {
  // Three cases do nothing: no item, a folder already listed, and an item without a path such as
  // "This Computer".
  if (!item || item->data(0, kListedRole).toBool() || !item->data(0, kPathRole).isValid()) return;
  // The mark is set before reading, so a folder that is empty or cannot be read is not read again
  // on the next expansion.
  item->setData(0, kListedRole, true);
  // The inherited ticks set below add nothing to the choice, so the handler for ticks need not run
  // for them.
  const QSignalBlocker quiet(m_tree);
  const QString path = item->data(0, kPathRole).toString();
  struct Child {
    QString name, path;
    bool folder;
  };
  QList<Child> children;
  if (path.startsWith(QLatin1String("zyn://"))) {
    // A volume's folder through the driver.
    IFsItem* place = CreateFsItem(CFSItem(path));
    // The place and its directory are each given a reference here, which is dropped below once the
    // names are copied, the directory first. Either may be null, and then the folder simply lists
    // nothing.
    if (place) place->AddRef();
    IFsDir* dir = place && place->IsDir() ? place->OpenDir() : nullptr;
    if (dir) dir->AddRef();
    if (IFsItemList* list = dir ? dir->Enumerate() : nullptr) {
      for (IFsItem* e = list->First(); e; e = list->Next())
        children.append({e->GetName(), (path.endsWith('/') ? path : path + '/') + e->GetName(), e->IsDir()});
      list->Release();
    }
    if (dir) dir->Release();
    if (place) place->Release();
    // Folders come before files, and each kind runs by name without regard to case. Names that
    // differ only in case keep the driver's order.
    std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
      return a.folder != b.folder ? a.folder : a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
  } else {
    // Links are not followed: a folder loop cannot grow the tree without end.
    for (const QFileInfo& info : QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                                                         QDir::DirsFirst | QDir::Name))
      children.append({info.fileName(), info.absoluteFilePath(), info.isDir()});
  }
  for (const Child& c : children) {
    auto* child = new QTreeWidgetItem(item, {c.name});
    child->setData(0, kPathRole, c.path);
    child->setFlags(child->flags() | Qt::ItemIsUserCheckable);
    // A child of a ticked folder starts ticked, because the folder is taken with all it holds.
    // CollectWorkingSet still records the folder alone.
    child->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Checked : Qt::Unchecked);
    if (c.folder) child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  }
  // Now that the folder is known to be empty, its arrow is taken away.
  if (children.isEmpty()) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

// Ticks the item for a path, opening folders on the way down, and returns false if the path is not
// in the tree. With "/home/u" and "/" at the top, in that order, "/home/u/docs" is reached through
// "/", then "/home", "/home/u" and "docs": among siblings that lead to the path the last one wins.
bool CFBackupWizard::TickPath(const QString& path) {
  if (!m_tree || m_tree->topLevelItemCount() == 0) return false;
  const bool driver = path.startsWith(QLatin1String("zyn://"));
  // Driver addresses are compared as given. A local path is made absolute first, since the tree
  // holds absolute paths.
  const QString wanted = driver ? path : QFileInfo(path).absoluteFilePath();
  QTreeWidgetItem* level = m_tree->topLevelItem(0);
  for (;;) {
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < level->childCount(); ++i) {
      const QString p = level->child(i)->data(0, kPathRole).toString();
      if (p == wanted) {
        level->child(i)->setCheckState(0, Qt::Checked);
        m_tree->setCurrentItem(level->child(i));
        return true;
      }
      // The slash is part of the comparison, so "/data" is not taken for a parent of "/data2/x".
      if (!p.isEmpty() && wanted.startsWith(p.endsWith('/') ? p : p + '/')) next = level->child(i);
      // A volume's address may be stored with a trailing slash while the caller gives it without
      // one; both mean the same item.
      if (driver && p.endsWith('/') && p.chopped(1) == wanted) {
        level->child(i)->setCheckState(0, Qt::Checked);
        m_tree->setCurrentItem(level->child(i));
        return true;
      }
    }
    if (!next) return false;
    // Expanding raises itemExpanded, which makes AddChildren list the folder. With the tree's
    // signals blocked the next level would be empty and the search would fail.
    next->setExpanded(true);
    level = next;
  }
}

// The argument is not needed, because the whole tree is searched for a tick; OnAfterPageChanged
// passes null when it shows the page.
void CFBackupWizard::OnItemStateChanged(QTreeWidgetItem*) {
  CWizardPage* page = GetCurrentPage();
  if (!page) return;
  if (CurrentPageId() != kBackupSet) {
    page->SetNextEnabled(false);
    return;
  }
  bool ticked = false;
  // One tick is enough, so the walk stops at the first.
  for (QTreeWidgetItemIterator it(m_tree, QTreeWidgetItemIterator::Checked); *it && !ticked; ++it) ticked = true;
  page->SetNextEnabled(ticked);
}

// The list is built anew on each call, so the summary and the later queueing can both ask for it
// without doubling entries.
void CFBackupWizard::CollectWorkingSet() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QStringList& set = m_args.WorkingsetConstraints();
  set.clear();
  if (m_tree)
    for (QTreeWidgetItemIterator it(m_tree, QTreeWidgetItemIterator::Checked); *it; ++it) {
      // What a ticked folder holds is taken with it.
      bool under = false;
      // An item is dropped if any ancestor is ticked. With "/home/u" ticked along with its "docs"
      // and "a.txt", only "/home/u" is recorded.
      for (QTreeWidgetItem* p = (*it)->parent(); p && !under; p = p->parent()) under = p->checkState(0) == Qt::Checked;
      const QString path = (*it)->data(0, kPathRole).toString();
      if (!under && !path.isEmpty()) set.append(path);
    }
  // With a file archive as the base the page with the tree is skipped and nothing may be ticked.
  // The single entry keeps the set from being handed over empty.
  if (ArchiveId().isValid() && ArchiveType() == mvc::kArchiveFiles && set.isEmpty()) set.append(QStringLiteral("dummy"));
  QApplication::restoreOverrideCursor();
}

// ---- masks -----------------------------------------------------------------------------

void CFBackupWizard::LoadMaskGroups() {
  // Built-in groups are made only when none are stored. They are saved with the others in the
  // destructor, so later runs find them as ordinary groups.
  m_includeGroups.LoadFromProductSettings();
  if (m_includeGroups.Groups().isEmpty()) {
    ExcludeGroup& g = m_includeGroups.AddNewGroup(QStringLiteral("AllFiles"));
    g.name = tr("All files");
    m_includeGroups.AddNewFilter(g.id, QStringLiteral("*.*"), tr("Any file or folder"));
    // The group starts ticked, so choosing masks on the include page works at once.
    m_includeGroups.SetSelected(g.id, true);
  }
  m_excludeGroups.LoadFromProductSettings();
  if (m_excludeGroups.Groups().isEmpty()) {
    ExcludeGroup& g = m_excludeGroups.AddNewGroup(QStringLiteral("ExecutableFiles"));
    g.name = tr("Executable files");
    m_excludeGroups.AddNewFilter(g.id, QStringLiteral("*.exe"), tr("Executable files"));
    m_excludeGroups.AddNewFilter(g.id, QStringLiteral("*.sys"), tr("System drivers"));
    m_excludeGroups.AddNewFilter(g.id, QStringLiteral("*.dll"), tr("Application components"));
    // This group also starts ticked: a first run leaves out *.exe, *.sys and *.dll files unless
    // the user clears it.
    m_excludeGroups.SetSelected(g.id, true);
  }
  if (CWizardPage* p = GetPageById(kIncludeMasks))
    FillMaskEditor(p->findChild<QTreeWidget*>("IncludeMasksEditor"), &m_includeGroups);
  if (CWizardPage* p = GetPageById(kExcludeMasks))
    FillMaskEditor(p->findChild<QTreeWidget*>("ExcludeMasksEditor"), &m_excludeGroups);
}

// The mask editor: a group per row, ticked when selected, its masks below.
void CFBackupWizard::FillMaskEditor(QTreeWidget* editor, CExcludeGroups* groups) {
  if (!editor) return;
  // Setting a row's check state would otherwise reach the handler from SetUpPages, which calls
  // SetSelected on the groups this loop is walking.
  const QSignalBlocker quiet(editor);
  editor->clear();
  editor->setHeaderLabels({tr("Mask"), tr("Description")});
  for (const ExcludeGroup& g : groups->Groups()) {
    auto* row = new QTreeWidgetItem(editor, {g.name});
    // The handler in SetUpPages reads the group's id from here when its tick changes.
    row->setData(0, Qt::UserRole, g.id);
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(0, g.selected ? Qt::Checked : Qt::Unchecked);
    for (const ExcludeItem& item : g.items) new QTreeWidgetItem(row, {item.mask, item.description});
    row->setExpanded(true);
  }
}

// With all files chosen the editor is only disabled. Its ticks stay, and FillBackupArgs ignores
// them while m_allFiles is set.
void CFBackupWizard::IncludeMasksRadioGroup_clicked(int id) {
  if (CWizardPage* p = GetPageById(kIncludeMasks))
    if (auto* editor = p->findChild<QWidget*>("IncludeMasksEditor")) editor->setEnabled(id != 0);
  m_allFiles = id == 0;
}

// ---- destination, comment and summary ---------------------------------------------------

void CFBackupWizard::SetDestinationFolder(const QString& folder) {
  m_folder = folder;
  UpdateBackupLocation();
}

// Joins folder and name with one slash and ends the result with a slash if it is longer than three
// characters: "/mnt/b" and "Docs" give "/mnt/b/Docs/", while "/" and "ab" give "/ab".
QString CFBackupWizard::BackupLocation(const QString& folder, const QString& name) {
  QString location = folder;
  if (!location.endsWith('/')) location += '/';
  location += name;
  if (location.size() > 3) location += '/';
  return location;
}

void CFBackupWizard::UpdateBackupLocation() {
  // The location is stored even while the folder or the name is empty; the closed Next button is
  // what keeps the user from going on with half of it.
  m_args.backupLocation() = BackupLocation(m_folder, m_name);
  if (CWizardPage* p = GetPageById(kDestination)) p->SetNextEnabled(!m_folder.isEmpty() && !m_name.isEmpty());
}

void CFBackupWizard::ArchNameEdit_textChanged(const QString& text) {
  m_name = text;
  UpdateBackupLocation();
}

void CFBackupWizard::backupSummaryCommentEdit_textChanged() {
  CWizardPage* p = GetPageById(kComment);
  auto* edit = p ? p->findChild<QTextEdit*>("backupSummaryCommentEdit") : nullptr;
  if (!edit) return;
  // The limit counts UTF-8 bytes, not letters: 400 plain Latin letters fit, but only 200 letters
  // of two bytes each. Whole characters are cut from the end until the text fits, so a long paste
  // loses its tail.
  QString text = edit->toPlainText();
  // The comment holds at most 400 bytes.
  if (text.toUtf8().size() > kCommentBytes) {
    while (text.toUtf8().size() > kCommentBytes) text.chop(1);
    // setPlainText would raise textChanged and enter this method again. It also puts the cursor at
    // the start, so the next line moves it back to the end, where the user was typing.
    const QSignalBlocker quiet(edit);
    edit->setPlainText(text);
    edit->moveCursor(QTextCursor::End);
  }
  m_args.backupComment() = text;
}

void CFBackupWizard::BaseArchivePath_textChanged(const QString& text) {
  if (CWizardPage* p = GetPageById(kBaseArchive))
    if (auto* label = p->findChild<QWidget*>("BaseArchiveLabel")) label->setVisible(!text.isEmpty());
}

void CFBackupWizard::FillBackupArgs() {
  // Brings m_args up to date with the pages, the host's settings and the base archive. The summary
  // and QueueFileBackup both call it, so what is shown and what is queued come from the same
  // steps; it must stay repeatable.
  CPropertyBag* host = Settings();
  if (host && host->ReadBool("EnableImageSplit", false)) m_args.splitSize() = host->ReadUInt("ImageSplitSize", 0);
  // The first setting only switches compression on or off, the second gives the level: 2 and 6
  // give 6, 0 and 6 give 0. Without host settings the level is 0.
  m_args.compressionLevel() =
      host && host->ReadUInt("CompressionLevel", 1) != 0 ? host->ReadUInt("ZLibCompressionLevel", 1) : 0;
  CollectWorkingSet();
  // With a base archive, its own file name replaces the location from the destination page, which
  // was not shown. "/mnt/b/x.zqa" gives the folder "/mnt/b/"; a name without a slash gives an
  // empty folder, since -1 + 1 is 0.
  if (ArchiveId().isValid()) {
    const QString full = OpenArguments().GetFileName();
    m_args.backupLocation() = full;
    m_args.baseArchiveFolder() = full.left(full.lastIndexOf('/') + 1);
    m_args.baseKind() = ArchiveType() == mvc::kArchiveFiles ? 2 : 1;
  }
  const QStringList include = m_includeGroups.GetSelectedItems();
  // An empty include mask stands for all files, and also results when no group is ticked.
  // OnBeforePageChanged stops the user from leaving the include page in that second state.
  m_args.includeMask() = m_allFiles || include.isEmpty() ? QString() : Joined(include);
  // The exclude masks apply even when all files are included.
  m_args.excludeMask() = Joined(m_excludeGroups.GetSelectedItems());
}

QString CFBackupWizard::BuildFileBackupSummary() {
  // Building the text also refreshes m_args, so the lines below read current values.
  FillBackupArgs();
  QString html = QStringLiteral("<qt><table width='100%'>");
  html += SummaryTitle(tr("Archive info"));
  // The volumes are read once and used for the location and for every object.
  const QList<wizardlib::DriverVolume> volumes = wizardlib::DriverVolumes();
  html += SummaryLine(tr("Location:"), ShownPath(m_args.backupLocation(), volumes).toHtmlEscaped());
  html += SummaryLine(tr("Comment:"), m_args.backupComment().isEmpty() ? tr("No comment")
                                                                       : m_args.backupComment().toHtmlEscaped());
  QStringList objects;
  for (const QString& entry : m_args.WorkingsetConstraints())
    objects.append(QStringLiteral("<nobr>%1</nobr>").arg(ShownPath(entry, volumes).toHtmlEscaped()));
  html += SummaryLine(tr("Objects to back up"), objects.join(QStringLiteral("<br>")));
  const QString include = m_args.includeMask();
  // The masks are copied before the semicolons are replaced, because replace changes the string it
  // is called on.
  html += SummaryLine(tr("Include masks"), m_allFiles || include.isEmpty()
                                               ? tr("No include masks were specified")
                                               : QString(include).replace(';', QStringLiteral(", ")).toHtmlEscaped());
  const QString exclude = m_args.excludeMask();
  html += SummaryLine(tr("Exclude masks"), exclude.isEmpty()
                                               ? tr("No exclude masks were specified")
                                               : QString(exclude).replace(';', QStringLiteral(", ")).toHtmlEscaped());
  html += QStringLiteral("</table></qt>");
  return html;
}

// ---- navigation ----------------------------------------------------------------------------

bool CFBackupWizard::appropriate(int id) {
  // Decides which pages the walk shows. A base that is a file archive already settles the files,
  // masks and comment, so those pages and the summary are skipped.
  const bool fileBase = ArchiveId().isValid() && ArchiveType() == mvc::kArchiveFiles;
  switch (id) {
    // A context object already says which archive is meant, so the user is not asked.
    case kBaseArchive: return m_basedOnArchive && !ContextObjectId().isValid();
    case kBackupSet:
    case kIncludeMasks:
    case kExcludeMasks:
    case kComment:
    case kSummary: return !fileBase;
    case kDestination: return !m_basedOnArchive;
    // Progress and log make sense only if the host lets the wizard run the backup itself;
    // otherwise the operation stays queued for the host.
    case kProgress:
    case kLog: return Settings() && Settings()->ReadBool("AllowPhysicalApply", false);
    default: {
      bool handled = false;
      // The restore pages answer for themselves and report through handled whether the id was one
      // of theirs; only other ids reach the base class.
      const bool restore = IsRestorePageAppropriate(id, &handled);
      return handled ? restore : CRestoreWizardBase::appropriate(id);
    }
  }
}

void CFBackupWizard::OnBeforePageChanged(int from, int to, bool& ok) {
  ok = true;
  // Page ids rise in the order of the walk, so comparing them gives the direction.
  const bool forward = from < to;
  std::uint32_t e = 0;
  int left = from;
  // With a context object the archive page is not shown, so leaving the welcome page stands in for
  // leaving it and the queueing below still happens.
  if (left == kWelcome && ContextObjectId().isValid()) left = kBaseArchive;
  // For a file archive as the base no summary page follows, so the backup must be queued on
  // leaving this page.
  if (left == kBaseArchive && forward && m_basedOnArchive && ArchiveId().isValid() &&
      ArchiveType() == mvc::kArchiveFiles) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The page actually being left is passed, not the one it stands for, because QueueFileBackup
    // switches that page's Next button.
    e = QueueFileBackup(from);
    QApplication::restoreOverrideCursor();
  }
  // Choosing masks and then ticking none would give an empty include mask, which means all files.
  // The page is held and the user told what is missing.
  if (left == kIncludeMasks && !m_allFiles) {
    QString text;
    if (m_includeGroups.Groups().isEmpty())
      text = tr("Apparently, there are no include masks to use. Please add one or more include masks.");
    else if (m_includeGroups.GetSelectedItems().isEmpty())
      text = tr("There are no include masks selected. Please click a check box next to mask category to select "
                "masks in that category.");
    if (!text.isEmpty()) {
      ok = false;
      if (CWizardPage* p = GetPageById(kIncludeMasks))
        ShowAssistantTextFor(p, nullptr, "IncludeMasksEditor", tr("Include masks are not specified."), text,
                             QString(), 1, 16, 33);
      return;
    }
  }
  // Otherwise the backup is queued on leaving the summary forward, when everything in it has been
  // seen.
  if (left == kSummary && forward) e = QueueFileBackup(kSummary);
  // Coming back to the summary closes the step that leaving it had opened, so that Next can open a
  // fresh one with the changed choices.
  if (to == kSummary && !forward) {
    CCloseStepArg close;
    close.SetRepository(Repository());
    // The text is built on arrival, since any earlier page may have changed.
    e = static_cast<std::uint32_t>(Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), &close, mvc::kSynchronous));
  } else if (to == kSummary) {
    if (CWizardPage* p = GetPageById(kSummary))
      if (auto* edit = p->findChild<QTextEdit*>("backupSummarySummaryEdit")) edit->setHtml(BuildFileBackupSummary());
  }
  // A failed queueing or closing of the step keeps the user on the page.
  if (e != 0) ok = false;
}

void CFBackupWizard::OnAfterPageChanged(int current, int) {
  CWizardPage* page = GetPageById(current);
  if (!page) return;
  switch (current) {
    case kBaseArchive:
      if (m_archiveBrowser) m_archiveBrowser->setFocus();
      page->SetNextEnabled(ArchiveId().isValid());
      break;
    case kBackupSet:
      // Coming back to the page, the Next button is worked out from the ticks already in the tree.
      OnItemStateChanged(nullptr);
      if (m_tree) m_tree->setFocus();
      break;
    case kDestination:
      // The place to type a folder.
      if (QLineEdit* line = DestinationLine()) line->setFocus();
      break;
    case kSummary:
      if (auto* edit = page->findChild<QTextEdit*>("backupSummarySummaryEdit")) edit->clearFocus();
      break;
    case kProgress:
      // Once the backup is committed it cannot be left by these buttons, so all three are closed
      // first.
      page->SetCancelEnabled(false);
      page->SetNextEnabled(false);
      page->SetBackEnabled(false);
      // Cleared before Commit, so that a failure reported for this run by OnApplyComplete is not
      // wiped out.
      m_backupFailed = false;
      (void)Repository()->Commit(false, 0);
      break;
    case kLog:
      page->SetCancelEnabled(true);
      page->SetNextEnabled(true);
      // The backup has already run, so there is no way back to its settings.
      page->SetBackEnabled(false);
      break;
    default: break;
  }
}

// The address line belongs to the browser control and is found by its object name; the result is
// null if the control or the line is missing.
QLineEdit* CFBackupWizard::DestinationLine() const {
  return m_destination ? m_destination->findChild<QLineEdit*>("m_lpAddressEdit") : nullptr;
}

void CFBackupWizard::OnNextPage() {
  // A folder typed on the destination page is taken first; the page stays.
  if (CurrentPageId() == kDestination && m_destination)
    if (QLineEdit* line = DestinationLine(); line && line->isModified()) {
      // The typed folder is applied as if Enter had been pressed, and the page stays so the user
      // sees where it led. isModified is true only after typing. Clearing it lets the second Next
      // go on; without that the page could not be left.
      m_destination->returnPressed();
      line->setModified(false);
      return;
    }
  CRestoreWizardBase::OnNextPage();
}

// Opens a step, puts the file backup in it and returns 0, or the first error. The page's Next
// button is closed during the work and opens again only on success.
std::uint32_t CFBackupWizard::QueueFileBackup(int pageId) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  FillBackupArgs();
  CWizardPage* page = GetPageById(pageId);
  if (page) page->SetNextEnabled(false);
  COpenStepArg open(tr("Performing file backup..."), false, false);
  open.SetRepository(Repository());
  std::uint32_t e =
      static_cast<std::uint32_t>(Repository()->ExecuteCommand(mvc::kOpenStep, RootId(), &open, mvc::kSynchronous));
  if (e == 0) {
    m_args.SetRepository(Repository());
    // Log lines name partitions by handle, so the names are matched to the handles now, for the
    // run being queued; AddLogRow uses them later.
    m_runVolumes = RunVolumeNames(Repository());
    e = static_cast<std::uint32_t>(Repository()->ExecuteCommand(mvc::kFileBackup, RootId(), &m_args, mvc::kSynchronous));
    if (e != 0) {
      // A step whose backup was refused is closed again, so it is not left open for the next try.
      CCloseStepArg close;
      close.SetRepository(Repository());
      (void)Repository()->ExecuteCommand(mvc::kCloseStep, RootId(), &close, mvc::kSynchronous);
    }
  }
  if (e == 0 && page) page->SetNextEnabled(true);
  QApplication::restoreOverrideCursor();
  return e;
}

// ---- the engine's answers ------------------------------------------------------------------

void CFBackupWizard::OnCommandComplete(CCommandComplete* event) {
  // The opening of an archive is looked at first and, if handled there, goes no further. A failed
  // backup command is reported here; a successful one goes on to the base class.
  if (OnOpenArchiveComplete(event)) return;
  if (event->GetCommandID() == mvc::kFileBackup && event->GetResult() != 0) {
    IssueError(this, static_cast<unsigned>(event->GetResult()), nullptr, nullptr);
    return;
  }
  CRestoreWizardBase::OnCommandComplete(event);
}

void CFBackupWizard::OnApplyComplete(unsigned long result) {
  if (result == 0 || result == kAborted) {
    CRestoreWizardBase::OnApplyComplete(result);
    return;
  }
  // A failed backup is shown as one: the log page says so and keeps the
  // engine's records; the base's error box names the error.
  m_backupFailed = true;
  OnOperationFailed();
  // Only interior pages have a header and subheader to change, hence the cast.
  if (auto* log = dynamic_cast<CInteriorPage*>(GetPageById(kLog))) {
    log->SetHeader(tr("The file backup failed"));
    log->SetSubHeader(tr("Review the backup log to see what was not backed up."));
    EngineLogRecord row;
    // The time is put into the engine's own units, because AddLogRow turns it back: it must look
    // like a record that the reader gave.
    row.time = (static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch()) + kSecondsTo1970) * 10000000ull;
    // Level 2 gets the error icon in AddLogRow.
    row.level = 2;
    row.error = static_cast<std::uint32_t>(result);
    row.event = tr("The file backup did not complete.").toUtf8();
    QString description;
    // If the error has no description, its number is shown, so the row is not left without a
    // cause.
    row.errorText = (GetErrorDescription(result, nullptr, description) ? description : QString::number(result)).toUtf8();
    AddLogRow(row);
  }
  // The wizard goes straight to the log page, which carries the failure's header and row.
  ShowPageById(kLog);
}

int CFBackupWizard::OnCriticalEvent(unsigned command, int question, int additional) {
  if (question != kQuestionLog) return CRestoreWizardBase::OnCriticalEvent(command, question, additional);
  CEngineLogReader* reader = Repository() ? Repository()->LogReader() : nullptr;
  // Without a repository or a reader there is nothing to show, and the question gets the same
  // answer as after a full read.
  if (!reader) return 1;
  reader->Start();
  int position = 0;
  // One record is reused for each read. The loop ends at the first result other than 0, whether
  // that means the end or an error, and the rows added until then stay.
  EngineLogRecord record;
  while (reader->Read(1, &record, &position) == 0) AddLogRow(record);
  reader->End();
  return 1;
}

void CFBackupWizard::AddLogRow(const EngineLogRecord& record) {
  CWizardPage* page = GetPageById(kLog);
  auto* list = page ? page->findChild<QTreeWidget*>("TeletypeLogCtrl") : nullptr;
  if (!list) return;
  // Both parts are made signed before the subtraction. A record with time 0 gives a negative
  // number of seconds; unsigned arithmetic would wrap it to a huge date.
  const qint64 seconds = static_cast<qint64>(record.time / 10000000ull) - static_cast<qint64>(kSecondsTo1970);
  const QString time = QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds), QLocale::ShortFormat);
  // Volume names are put only into the event text; the error text is shown as the record has it.
  auto* row = new QTreeWidgetItem(
      list, {time, NamedByVolume(QString::fromUtf8(record.event), m_runVolumes), QString::fromUtf8(record.errorText)});
  row->setData(0, Qt::UserRole, seconds);
  const char* icon = nullptr;
  // Level 1 warns, 2 and 3 are errors, and a notice warns only with its one special error;
  // everything else has no icon.
  if (record.level == kLogLevelWarning) icon = "warning_small";
  else if (record.level == 2 || record.level == 3) icon = "error_small";
  else if (record.level == kLogLevelNotice && record.error == kNoticeError) icon = "warning_small";
  if (icon) row->setIcon(0, QIcon(QPixmap::fromImage(LoadResourceImage(icon))));
}

// A row without an error takes one line, "time - event". A row with one adds an indented line, "
// Error: text", and then an empty line.
QString CFBackupWizard::LogText() const {
  CWizardPage* page = GetPageById(kLog);
  auto* list = page ? page->findChild<QTreeWidget*>("TeletypeLogCtrl") : nullptr;
  QString text;
  for (int i = 0; list && i < list->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = list->topLevelItem(i);
    text += row->text(0) + " - " + row->text(1);
    text += row->text(2).isEmpty() ? QStringLiteral("\n") : "\n   Error: " + row->text(2) + "\n\n";
  }
  return text;
}

void CFBackupWizard::SaveLog() {
  FileDlgParams params;
  params.caption = tr("File Backup Wizard");
  params.controlFlags = 7;
  params.rootMask = 3;
  params.dialogFlags = kFileDlgSave;
  params.filters = {tr("Log Files (*.log)")};
  params.settingsKey = QStringLiteral("CFBackupWizard");
  // The suggested name lies in the home folder and carries the day and minute, so logs saved in
  // different minutes do not get the same name. The date pattern passes through tr, so a
  // translation must keep its format letters.
  params.fileName = QDir::home().filePath(tr("vintel") + QDateTime::currentDateTime().toString(tr("_yyMMdd_hhmm.log")));
  // m_saveChooser, when set, takes the dialog's place. It must behave like it: fill in
  // params.result and return 1 to go on; any other value ends the save quietly.
  const int chosen = m_saveChooser ? m_saveChooser(&params) : GetFileName(this, &params);
  if (chosen != 1) return;
  // The log replaces an older file only once it is written whole.
  QSaveFile file(params.result);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    IssueErrorMessage(this, tr("Could not create file: %1").arg(QCoreApplication::translate("QFile", file.errorString().toUtf8())));
    return;
  }
  file.write(LogText().toUtf8());
  // The result of write is not needed here: commit fails if an earlier write failed, and then the
  // file that was there before stays.
  if (!file.commit())
    IssueErrorMessage(this, tr("Could not create file: %1").arg(QCoreApplication::translate("QFile", file.errorString().toUtf8())));
}

// ---- the base archive ----------------------------------------------------------------------

std::uint32_t CFBackupWizard::OpenArchive() {
  // Beyond opening the archive, this decides which volumes the tree offers and whether Next may be
  // used. Archives that hold neither files nor a single partition are left as the base class set
  // them.
  const std::uint32_t e = CRestoreWizardBase::OpenArchive();
  if (e != 0) return e;
  CWizardPage* page = GetPageById(kBaseArchive);
  // An earlier file backup gives the files; the tree offers every volume.
  if (ArchiveType() == mvc::kArchiveFiles) {
    const bool filled = FillBackupTree(QVariant());
    if (page) page->SetNextEnabled(filled);
    return 0;
  }
  if (ArchiveType() != mvc::kArchivePartition) return 0;
  // An image of one partition is a base only while its volume is where it was.
  if (page) page->SetNextEnabled(false);
  QVariant source, archived, current;
  // The archive names its source volume, and the file system recorded in the archive is compared
  // with the one on that volume now. An image of FAT16 whose source now holds NTFS is refused.
  // Each read runs only if the one before succeeded, so r keeps the first error.
  std::uint32_t r = static_cast<std::uint32_t>(Repository()->GetValue(354, ArchiveId(), &source));
  if (r == 0) r = static_cast<std::uint32_t>(Repository()->GetValue(mvc::kPropFileSystem, ArchiveId(), &archived));
  if (r == 0) r = static_cast<std::uint32_t>(Repository()->GetValue(mvc::kPropFileSystem, source, &current));
  if (r == 0 && archived != current) r = wizres::kArchiveNotUsable;
  if (r != 0) {
    // One message serves every cause, from a volume that is gone to one formatted anew; the code
    // returned still tells them apart.
    ShowBaseArchiveError(tr("Could not find the source volume. Probably, the volume has been moved or deleted."));
    return r;
  }
  // The tree now offers the source volume alone, since a file backup based on this image can only
  // take files from there.
  const bool filled = FillBackupTree(source);
  if (page) page->SetNextEnabled(filled);
  return 0;
}

void CFBackupWizard::ShowBaseArchiveError(const QString& text) {
  if (CWizardPage* p = GetPageById(kBaseArchive)) {
    if (auto* label = p->findChild<QLabel*>("ArchErrText")) label->setText(text);
    // Index 2 is the third panel, so the stack must hold more than two.
    if (auto* stack = p->findChild<QStackedWidget*>("ArchPropsStack"); stack && stack->count() > 2)
      stack->setCurrentIndex(2);
  }
}

// If the host allows the apply, the backup has run by the time the last page shows and there is
// nothing left to cancel or change. Otherwise it is only queued, and both buttons stay open.
bool CFBackupWizard::CompletionCancelEnabled() { return !(Settings() && Settings()->ReadBool("AllowPhysicalApply", false)); }
bool CFBackupWizard::CompletionBackEnabled() { return CompletionCancelEnabled(); }

void CFBackupWizard::OnNoSuitableObjects() {
  ShowCannotContinue(tr("Wizard did not find any hard disks or partitions that can be backed up."), true, QString(),
                     QString(), QString());
}

void CFBackupWizard::OnSelectTimerDone() { OpenArchive(); }
void CFBackupWizard::ArcOpenCtl_SelectionChanged(CFSItem item, QString name) { OnArchiveSelectionChanged(item, name); }
void CFBackupWizard::ArchDBAddArchive() { OnAddArchiveToDb(); }
void CFBackupWizard::ArchDBDeleteArchive(const QVariant& id) { OnDeleteArchive(id); }
void CFBackupWizard::VerifyPasswdButton_clicked() { OnVerifyPassword(); }
void CFBackupWizard::PasswdLineEdit_returnPressed() { OnPasswordReturnPressed(); }
void CFBackupWizard::PasswdLineEdit_textChanged(const QString& text) { OnPasswordTextChanged(text); }

// sender is the button that was clicked. It is known only while the slot runs from a signal; a
// direct call would pass null.
void CFBackupWizard::ShowComment() { ShowArchiveComment(qobject_cast<QWidget*>(QObject::sender())); }

// ---- the library ----------------------------------------------------------------------------

namespace {

// With a context object, the object must be able to take a file backup.
class CFBackupModel : public CWizardModelImpl<CFBackupWizard> {
 public:
  static IWizardModel* Create() {
    // The new model is returned with one reference already counted.
    auto* model = new CFBackupModel;
    model->AddRef();
    return model;
  }
  bool IsObjectSuitable(const QVariant& id, unsigned type) override {
    if (!CWizardModelImpl<CFBackupWizard>::IsObjectSuitable(id, type)) return false;
    WIZARD_CONTEXT* context = nullptr;
    // Without a context, or when the host does not ask for its information to be used, the base
    // class's answer is enough.
    if (!GetContext(&context) || !context->Settings || !context->Settings->ReadBool("UseContextInfo", false)) return true;
    QVariant ok;
    // A property that cannot be read counts as no.
    return Repository()->GetValue(353, id, &ok) == 0 && ok.toBool();
  }
};

// The title and description are functions, not stored texts, so they are translated when asked
// for, after the host has installed its translator.
QString Title() { return QCoreApplication::translate("CFBackupWizard", "File Backup Wizard"); }
QString Description() { return QCoreApplication::translate("CFBackupWizard", "Back up files and/or folders"); }

// The descriptor ties the library's name to its texts and to the factory of its model; the export
// macro below and VintelDescriptor both use this one object.
const WizardLibDescriptor kVintel = {"vintel", "vintel", 2, 0x20000, Title, Description, &CFBackupModel::Create};

}  // namespace

const WizardLibDescriptor& VintelDescriptor() { return kVintel; }

ZYNK_WIZARD_LIBRARY_EXPORTS(kVintel)
