// The backup wizard base's destination pages: the kind of destination, a
// folder of a drive or of a driver partition, a recorder, the archive name
// on the Backup Vorlane; the destinations behind them, the archive name's
// checks and the free space.
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStorageInfo>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"
#include "qt_ui/lib/wizardlib/BackupWizardShared.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/outside/mvc/OutsideServices.h"

using namespace backupwiz;

namespace {

// Lets the user choose where a backup goes and checks that choice. EnumerateDestinations collects
// drives, driver partitions, recorders and the vorlane; SetupDestinationChoice offers those that
// are allowed and usable, and the fill methods list them on their pages, so the enumeration has to
// come first. A selection writes the target into m_args and into the folder, prefix and free space
// members. ValidateDestination then reads that state, and its answer enables or disables the
// page's Next button.
void SetTip(QLabel* tip, const QString& picture, const QString& text) {
  if (!tip) return;
  tip->setText(text);
  tip->setToolTip(picture);
}

}  // namespace

bool CBackupWizardBase::EnumerateDestinations() {
  // The lists are rebuilt from nothing, so a refresh does not double their entries.
  m_zynkParts.clear();
  m_drives.clear();
  m_recorders.clear();
  // Driver partitions and recorders: the library's item enumerator.
  if (IFsItemEnum* items = wizardlib::Context().ItemEnumerator) {
    for (const wizardlib::DriverVolume& v : wizardlib::DriverVolumes()) m_zynkParts.append({v.url, v.name, 0, v.kind});
    // Started over before the walk, so that a refresh reads the recorders from the first one
    // again.
    items->ResetRecorders();
    int id = -1;
    QString first, second;
    while (items->NextRecorder(&id, &first, &second)) m_recorders.append({first, second, id});
  }
  // Drives: the mounted, writable volumes.
  for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
    // A volume that is not ready or is read-only cannot take an archive.
    if (!v.isValid() || !v.isReady() || v.isReadOnly()) continue;
    const QString root = v.rootPath();
    // Mounts of the system's own trees are no place for a backup; a mount at /run/user/1000, for
    // example, is dropped by its prefix.
    if (root.startsWith("/proc") || root.startsWith("/sys") || root.startsWith("/dev") || root.startsWith("/run"))
      continue;
    m_drives.append({QStringLiteral("file://") + root, v.displayName(), 1, 0});
  }
  const QString tmp = QDir::tempPath();
  bool haveTmp = false;
  for (const Destination& d : m_drives) haveTmp |= d.url == QStringLiteral("file://") + tmp;
  if (!haveTmp) m_drives.append({QStringLiteral("file://") + tmp, tmp, 1, 0});
  QVariant vorlane;
  // The error is shown and the vorlane id keeps its old value, but the three lists above are
  // already renewed.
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
  // The order counts: when the current destination cannot be used, the first usable button in this
  // table is checked instead.
  static const Button kButtons[] = {{"SaveToVorlaneRadioButton", kBackupVorlane},
                                    {"SaveToMountedRadioButton", kMountedPart},
                                    {"SaveToZYNKRadioButton", kZYNKPart},
                                    {"BurnToCDRadioButton", kBurner}};
  const auto usable = [this](unsigned kind) {
    switch (kind) {
      case kMountedPart: return !m_drives.isEmpty();
      case kZYNKPart: return !m_zynkParts.isEmpty();
      // A scheduled backup cannot go to a recorder, even if one is present.
      case kBurner: return !m_recorders.isEmpty() && m_mode != kSchedule;
      case kBackupVorlane: return m_vorlaneId.isValid();
      default: return false;
    }
  };
  QAbstractButton* chosen = nullptr;
  QAbstractButton* firstShown = nullptr;
  // Counted anew on each run, since PreferDestination can call this method again.
  m_visibleDestinations = 0;
  for (const Button& b : kButtons) {
    auto* button = group->findChild<QAbstractButton*>(QString::fromLatin1(b.name));
    if (!button) continue;
    // A kind needs both its bit in the allowed mask and something to write to; otherwise its
    // button is hidden and disabled.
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
    // The message about recorders appears only when a recorder was the sole kind allowed.
    IssueErrorMessage(this, m_allowedDestinations == kBurner
                                ? tr("No CD or DVD recorders found. The Wizard cannot continue.")
                                : tr("The Wizard failed to find any available backup destination."));
    return false;
  }
  chosen->setChecked(true);
  // setChecked does not emit clicked, so the handler is called directly to bring m_args and the
  // tip in line with the checked button.
  if (m_destGroup) BackupDestGroup_clicked(m_destGroup->id(chosen));
  // From now on PreferDestination has to refresh the buttons itself.
  m_destinationsOffered = true;
  return true;
}

void CBackupWizardBase::BackupDestGroup_clicked(int id) {
  // Indexed by the button's id in the group, as is kTips below, so both must keep the same order.
  // It differs from the order of kButtons: id 0 is the mounted drive and id 3 the vorlane.
  static const unsigned kKinds[] = {kMountedPart, kZYNKPart, kBurner, kBackupVorlane};
  // QButtonGroup::id answers -1 for a button outside the group.
  if (id < 0 || id > 3) return;
  SetDestination(kKinds[id]);
  static const char* const kTips[] = {
      QT_TR_NOOP("To choose mapped drive to store the backup, click <b>Next</b>"),
      QT_TR_NOOP("To choose physical partition to store the backup, click <b>Next</b>"),
      QT_TR_NOOP("To choose CD / DVD recorder to store the backup, click <b>Next</b>"),
      QT_TR_NOOP("To choose backup mode, click <b>Next</b>")};
  if (auto* tip = findChild<QLabel*>("ChooseDestTip")) tip->setText(tr(kTips[id]));
  // Set before MbrCheck, which reads this flag to decide on the warning.
  if (m_destination == kBurner)
    m_args.optionFlags |= kRequestToDisc;
  else
    m_args.optionFlags &= ~kRequestToDisc;
  MbrCheck();
  // The vorlane has no folder to pick, so its path, partition, free space and folder are settled
  // right here.
  if (m_destination == kBackupVorlane) {
    m_args.SetBasePath(GetDefaultBasePath(kBackupVorlane));
    m_args.destinationPartition = m_vorlaneId;
    QVariant free;
    if (Repository()->GetValue(mvc::kPropFreeSpace, m_vorlaneId, &free) == 0) m_freeSpace = free.toULongLong();
    m_destinationFolder.clear();
    QVariant root;
    if (Repository()->GetValue(mvc::kPropPath, m_vorlaneId, &root) == 0) {
      QString folder = root.toString();
      // The base path brings its own slash: a root of "/store/" and a base path of "/" give
      // "/store/", not "/store//".
      if (folder.endsWith('/')) folder.chop(1);
      m_destinationFolder = folder + m_args.GetBasePath();
    }
  }
}

bool CBackupWizardBase::MbrCheck() {
  // "only" starts false for an empty selection, so having nothing selected does not block Next
  // here. With one MBR item among two, "some" is true and "only" false: the warning shows, but
  // Next stays usable.
  bool some = false, only = m_args.count() > 0;
  for (int i = 0; i < m_args.count(); ++i) {
    const bool mbr = m_args.GetSubBackupFlags(i) & (kSubMbr | kSubFirstTrack);
    some |= mbr;
    only &= mbr;
  }
  const bool toRecorder = some && (m_args.optionFlags & kRequestToDisc);
  if (auto* w = OnPage<QWidget>(kKindPage, "MBRBurningWarning")) w->setVisible(toRecorder);
  // Next is blocked only if the target is a recorder and each selected item is an MBR or first
  // track.
  if (CWizardPage* p = GetPageById(kKindPage)) p->SetNextEnabled(!(toRecorder && only));
  return toRecorder;
}

QString CBackupWizardBase::GetDefaultBasePath(unsigned kind) {
  if (kind == kMountedPart || kind == kZYNKPart) return QStringLiteral("\\\\");
  if (kind == kBackupVorlane) return QStringLiteral("/");
  return QString();
}

// ---- destination pages -------------------------------------------------------------------

int CBackupWizardBase::CurrentDestinationPage() const {
  // Both folder kinds share one page and its tree; a kind not listed here ends up on the vorlane
  // page.
  switch (m_destination) {
    case kMountedPart:
    case kZYNKPart: return kFolderPage;
    case kBurner: return kRecorderPage;
    default: return kVorlanePage;
  }
}

bool CBackupWizardBase::FillFoldersTree() {
  // Comes before the early returns, so the name is checked again even when the tree is kept as it
  // is.
  SetDefaultArchiveName();
  auto* tree = OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView");
  if (!tree) return false;
  // A filled tree is kept unless the lists are stale, which preserves the selection and the
  // folders BrowseToFolder added.
  if (!m_listsStale && tree->topLevelItemCount() > 0) return true;
  tree->clear();
  auto* root = new QTreeWidgetItem(tree, {tr("My Computer")});
  root->setIcon(0, QIcon(Picture("computer_small")));
  // Enabled but not selectable, as the root itself is no destination.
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
    // A location can be typed for drives only; for a driver partition the field just shows the
    // choice.
    location->setReadOnly(m_destination != kMountedPart);
    location->installEventFilter(this);
  }
  m_listsStale = false;
  tree->setFocus();
  // Installing the same filter again on a refill does not make it run twice, since Qt first
  // removes the earlier entry.
  tree->installEventFilter(this);
  m_filtersOn = true;
  if (root->childCount() > 0) tree->setCurrentItem(root->child(0));
  return true;
}

void CBackupWizardBase::RemoveFolderFilters() {
  // The flag, set by FillFoldersTree, makes repeated calls harmless.
  if (!m_filtersOn) return;
  if (auto* tree = OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView")) tree->removeEventFilter(this);
  if (auto* location = OnPage<QLineEdit>(kFolderPage, "backDestLocation")) location->removeEventFilter(this);
  m_filtersOn = false;
}

void CBackupWizardBase::BrowseToFolder(const QString& path) {
  auto* tree = OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView");
  if (path.startsWith(QLatin1String("zyn://"))) {
    // A folder of a partition of the driver: that partition's item, whose
    // volume takes the archive; a partition not offered leaves the choice.
    QTreeWidgetItem* root = tree ? tree->topLevelItem(0) : nullptr;
    for (int i = 0; root && i < root->childCount(); ++i) {
      QString url = root->child(i)->data(0, Qt::UserRole).toString();
      if (!url.endsWith('/')) url += '/';
      if (url.startsWith(QLatin1String("zyn://")) && path.startsWith(url)) {
        tree->setCurrentItem(root->child(i));
        return;
      }
    }
    if (CWizardPage* p = GetPageById(kFolderPage)) p->SetNextEnabled(ValidateDestination());
    return;
  }
  // Brings spellings of one folder together for the comparison below: "/home/a/../b/" becomes
  // "/home/b".
  const QString clean = QDir::cleanPath(path);
  // Text that names no existing folder puts the default base path back, and Next is decided anew.
  if (!tree || clean.isEmpty() || !QFileInfo(clean).isDir()) {
    m_args.SetBasePath(GetDefaultBasePath(m_destination));
    if (CWizardPage* p = GetPageById(kFolderPage)) p->SetNextEnabled(ValidateDestination());
    return;
  }
  QTreeWidgetItem* root = tree->topLevelItem(0);
  if (!root) return;
  // A folder already in the tree is selected again and not listed twice.
  for (int i = 0; i < root->childCount(); ++i)
    if (QDir::cleanPath(root->child(i)->data(0, Qt::UserRole).toString()) == clean) {
      tree->setCurrentItem(root->child(i));
      return;
    }
  // This item exists only in the tree, not in m_drives, so the next refill drops it.
  auto* item = new QTreeWidgetItem(root, {clean});
  item->setData(0, Qt::UserRole, clean);
  tree->setCurrentItem(item);
}

std::uint32_t CBackupWizardBase::PlaceOfArchive(const QVariant& driver, const QString& path, unsigned* kind,
                                                QString* folder) {
  *kind = kMountedPart;
  *folder = path;
  // Without a driver object the path is an ordinary one, and the defaults set above stand. They
  // also stay in place when a repository read fails and its error code is returned.
  if (driver.isValid()) {
    QVariant vorlane, root;
    if (const unsigned long e = Repository()->GetValue(mvc::kPropVorlane, RootId(), &vorlane))
      return static_cast<std::uint32_t>(e);
    // For the vorlane the folder stays the path as given; for another partition it becomes a URL
    // built from the partition's own path.
    if (vorlane.isValid() && vorlane == driver) {
      *kind = kBackupVorlane;
    } else {
      if (const unsigned long e = Repository()->GetValue(mvc::kPropPath, driver, &root))
        return static_cast<std::uint32_t>(e);
      *kind = kZYNKPart;
      *folder = CFSItem(root.toString(), path).GetURL().toString();
    }
  }
  // Cuts the file name and keeps the slash: "/a/b/c.zqa" gives "/a/b/". A path without a slash
  // gives an empty folder.
  const int cut = folder->lastIndexOf('/');
  *folder = cut >= 0 ? folder->left(cut + 1) : QString();
  return 0;
}

void CBackupWizardBase::PreferDestination(unsigned kind) {
  SetDestination(kind);
  // Before the first offer there is nothing to refresh: SetupDestinationChoice will find the
  // preferred kind in m_destination.
  if (m_destinationsOffered) SetupDestinationChoice();
}

void CBackupWizardBase::DestFoldersTreeView_selectionChanged() {
  auto* tree = OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView");
  QTreeWidgetItem* item = tree ? tree->currentItem() : nullptr;
  // Without a current item the last destination stays in force.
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
    // Only the object id is needed from here on, so the block device is given back at once, before
    // the early return as well.
    block = CRWBlockMPtr();
    if (!found) {
      address->Release();
      return;
    }
    m_destinationFolder = where;
    m_args.SetBasePath(QStringLiteral("/"));
    QVariant free;
    // An unreadable free space counts as 0, so the label turns red for a backup with an estimated
    // size above zero.
    m_freeSpace = Repository()->GetValue(mvc::kPropFreeSpace, id, &free) == 0 ? free.toULongLong() : 0;
    // The text is a copy of its own: QString takes its characters, then the address frees it, and
    // only after that is the address released.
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
    // An invalid id makes ValidateDestination look in the file system; one left from a driver
    // partition would send the check through the driver.
    m_args.destinationPartition = QVariant();
  }
  RefreshFreeSpaceLabel();
  // Needs the base path set in the branches above. A drive folder "/home/a" gives the prefix
  // "/home/a/", to which the label adds the archive name.
  m_locationPrefix += m_args.GetBasePath();
  if (!m_locationPrefix.endsWith('/')) m_locationPrefix += '/';
  RefreshLocationLabel();
  if (CWizardPage* p = GetPageById(kFolderPage)) p->SetNextEnabled(ValidateDestination());
}

void CBackupWizardBase::RefreshFreeSpaceLabel() {
  if (auto* label = OnPage<QLabel>(CurrentDestinationPage(), "backupDestSpaceAvailable")) {
    // Free space equal to the estimate is enough. The colour is only a hint: ValidateDestination
    // does not look at the space.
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
  // returnPressed acts only on a modified field, so text written by the program must not count as
  // typed.
  label->setModified(false);
}

void CBackupWizardBase::SetDefaultArchiveName() {
  auto* edit = OnPage<QLineEdit>(CurrentDestinationPage(), "ArchiveNameEdit");
  if (!edit) return;
  // Only input the field does not accept is replaced, so a valid name the user typed survives a
  // return to the page.
  if (!edit->hasAcceptableInput()) edit->setText(CBackUpArgs::GetDefaultName(m_destination == kBurner, GetDefaultNameKind()));
  // Called directly because an unchanged text emits no signal, yet m_args and Next have to match
  // it.
  ArchiveNameEdit_textChanged(edit->text());
}

void CBackupWizardBase::ArchiveNameEdit_textChanged(const QString& text) {
  // Stored first, since both the validation and the location label read the name from m_args.
  m_args.SetArchiveLocation(text);
  if (CWizardPage* p = GetPageById(CurrentDestinationPage())) p->SetNextEnabled(ValidateDestination());
  if (m_destination == kMountedPart || m_destination == kZYNKPart) RefreshLocationLabel();
}

void CBackupWizardBase::ArchiveNameEdit_lostFocus() {
  // sender() is set only while a signal is being delivered, so a plain call of this method does
  // nothing.
  if (auto* edit = qobject_cast<QLineEdit*>(sender()))
    if (!edit->text().isEmpty()) ArchiveNameEdit_textChanged(edit->text());
}

void CBackupWizardBase::ShowDestinationWarning(bool controls, const QString& picture, const QString& text, bool tip) {
  const int page = CurrentDestinationPage();
  // The widgets are looked up on the current destination's page, and those a page lacks are
  // skipped.
  if (auto* group = OnPage<QWidget>(page, "PartArchControlsGroup")) group->setVisible(controls);
  if (auto* label = OnPage<QLabel>(page, "PartWarningTip")) {
    label->setVisible(tip);
    if (tip) SetTip(label, picture, text);
  }
}

bool CBackupWizardBase::ValidateDestination() {
  // While an update runs the answer is no, and the warning on the page is left alone.
  if (m_updating) return false;
  bool ok = m_args.HasValidPath();
  QString message;
  bool tip = false;
  // A name without a base path means the chosen item is no folder. A missing name gives no
  // message; Next just stays off.
  if (!ok && !m_args.GetArchiveLocation().isEmpty() && m_args.GetBasePath().isEmpty()) {
    message = tr("You have selected not a filesystem folder.");
    tip = true;
  }
  // An existing folder matters only where the archive becomes a folder on a volume, which is not
  // so for a recorder.
  if (ok && m_destination != kBurner) {
    bool exists = false;
    if (m_args.destinationPartition.isValid()) {
      // A folder of a partition's volume is looked for among its folder's
      // entries, through the driver.
      QString base = m_destinationFolder;
      // The slash marks the URL as the folder to search, not as an entry in its parent.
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
  // -1 stands for no selected recorder, as DestBurnersListView_selectionChanged sets it.
  if (ok && m_destination == kBurner && (m_args.optionFlags & kRequestToDisc)) ok = m_recorderId != -1;
  // Called on success too: with the tip off, the warning of an earlier check disappears.
  ShowDestinationWarning(true, QStringLiteral("warning_small"), message, tip);
  return ok;
}

void CBackupWizardBase::returnPressed() {
  auto* location = OnPage<QLineEdit>(kFolderPage, "backDestLocation");
  // Text the program wrote itself is not taken as a new location.
  if (!location || !location->isModified()) return;
  QString text = location->text();
  const QString name = m_args.GetArchiveLocation();
  // The field shows folder and archive name together, so the name is cut before browsing:
  // "/home/a/backup1" with the name "backup1" leaves "/home/a/".
  if (!name.isEmpty() && text.endsWith(name)) text.chop(name.size());
  BrowseToFolder(text);
  // The text stays selected, so the user can type over a location that was not accepted.
  if (!ValidateDestination()) {
    location->setFocus();
    location->selectAll();
  }
}

bool CBackupWizardBase::eventFilter(QObject* object, QEvent* event) {
  if (CurrentPageId() == kFolderPage && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // F5 is not swallowed here; after the refresh the event still goes to the base class.
    if (object == OnPage<QTreeWidget>(kFolderPage, "DestFoldersTreeView") && key->key() == Qt::Key_F5)
      RefreshDestinations();
    // A typed location is taken, and Return goes no further: it is not the
    // dialog's Next.
    auto* location = OnPage<QLineEdit>(kFolderPage, "backDestLocation");
    if (object == location && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      // A field that holds just the prefix names the folder already chosen, so there is nothing to
      // browse to.
      if (location->text() != m_locationPrefix) returnPressed();
      return true;
    }
  }
  return CRestoreWizardBase::eventFilter(object, event);
}

void CBackupWizardBase::RefreshDestinations() {
  if (CurrentPageId() != kFolderPage) return;
  (void)EnumerateDestinations();
  // Without this mark FillFoldersTree would keep the filled tree and not show the new lists.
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
    // The id and the plain name are kept apart from the shown text, which may have the second name
    // added, as in "name (second)".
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
    // Also the case when the list is empty; together with the recorder flag it makes
    // ValidateDestination refuse.
    m_recorderId = -1;
    m_recorderName.clear();
  }
  // Only the low byte is passed on: id 2 stays 2, and -1 for no recorder becomes 255.
  m_args.recorderNumber = static_cast<std::uint8_t>(m_recorderId & 0xFF);
  if (CWizardPage* p = GetPageById(kRecorderPage)) p->SetNextEnabled(ValidateDestination());
}
