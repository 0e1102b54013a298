// The rows of the file browser's tree and their listings.
#include "qt_ui/lib/holvane/commctls/BrowserItems.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/zynk/NetNProtocol.h"
#include "qt_ui/lib/holvane/zynk/NetShell.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"

namespace {

QString TrBrowserItem(const char* text) { return QCoreApplication::translate("CBrowserItem", text); }

// A folder before a file, ".." first, then by lower-cased name.
bool EntryBefore(const CUrlInfo& a, const CUrlInfo& b) {
  if (a.dir != b.dir) return a.dir;
  const bool aUp = a.name == QLatin1String(".."), bUp = b.name == QLatin1String("..");
  if (aUp != bUp) return aUp;
  return a.name.toLower() < b.name.toLower();
}

// Waits while the flag holds, painting but taking no user input, no longer
// than a location operation may take.
void WaitWhile(const bool& flag) {
  QElapsedTimer clock;
  clock.start();
  while (flag && clock.elapsed() < CUrlOperator::kDefaultTimeoutMs)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
}

// The parts of a URL's place: its path split at "/", the host in front.
QStringList UrlParts(const QString& url) {
  const CUrl u(url);
  QString location = u.location();
  if (u.scheme() == QLatin1String("zqa")) {
    // The archive's own place, then the place inside it.
    const qsizetype q = location.indexOf(QLatin1Char('?'));
    if (q >= 0) location = location.mid(q + 1);
  }
  return location.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

}  // namespace

// ---- CBrowserItem ----

CBrowserItem::CBrowserItem(QTreeWidget* view, QTreeWidgetItem* after) : QTreeWidgetItem(view, after, kRtti) {}

CBrowserItem::CBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after) : QTreeWidgetItem(parent, after, kRtti) {
  if (const CBrowserItem* p = GetItem(parent)) m_type = p->m_type;
}

CBrowserItem::~CBrowserItem() { WipePassword(); }

void CBrowserItem::SetPassword(const QString& password) {
  WipePassword();
  m_password = password;
  m_password.detach();
}

void CBrowserItem::WipePassword() {
  if (!m_password.isEmpty())
    explicit_bzero(static_cast<void*>(m_password.data()), static_cast<std::size_t>(m_password.size()) * sizeof(QChar));
  m_password.clear();
}

CBrowserItem* CBrowserItem::GetItem(QTreeWidgetItem* row) {
  return row && row->type() == kRtti ? static_cast<CBrowserItem*>(row) : nullptr;
}

const CBrowserItem* CBrowserItem::GetItem(const QTreeWidgetItem* row) {
  return row && row->type() == kRtti ? static_cast<const CBrowserItem*>(row) : nullptr;
}

CFileBrowserTreeView* CBrowserItem::View() const { return qobject_cast<CFileBrowserTreeView*>(treeWidget()); }

int CBrowserItem::DateColumn() const {
  const CFileBrowserTreeView* view = View();
  return view && view->BrowserMode() != CFileBrowserTreeView::kFilesAndFolders ? 1 : 2;
}

CBrowserItem* CBrowserItem::CreateTopLevelItem(QTreeWidget* view, QTreeWidgetItem* after, const ROOT_URL_ENTRY& entry) {
  const auto* browser = qobject_cast<CFileBrowserTreeView*>(view);
  CBrowserItem* item = nullptr;
  switch (entry.type) {
    case CFSItem::kLocal: item = new CDriveBrowserItem(view, after, entry.name); break;
    case CFSItem::kZynk:
    case CFSItem::kVorlane: item = new CPartitionBrowserItem(view, after, entry.name, entry.kindNumber); break;
    case CFSItem::kRecorder: item = new CRecorderBrowserItem(view, after, entry); break;
    case CFSItem::kNetwork: item = new CNetworkBrowserItem(view, after, entry.name); break;
    // A file system inside an image file, opened as an archive is.
    case CFSItem::kArchive: item = new CArchiveBrowserItem(view, after, entry.name); break;
    default: return nullptr;
  }
  if (browser && browser->ShowCheckBox() && entry.type != CFSItem::kNetwork) item->setCheckState(0, Qt::Unchecked);
  item->m_type = entry.type;
  item->m_rootTag = entry.reserved;
  item->m_icon = entry.icon;
  item->UpdateFromInfo(nullptr);
  // A recorder has no URL.
  if (item->TestLow(eBrowsable) && !item->MakeOperator(entry.url)) {
    delete item;
    return nullptr;
  }
  return item;
}

void CBrowserItem::UpdateFromInfo(const CUrlInfo* entry) {
  SetFlagsFromInfo(entry);
  if (TestLow(eExpandable)) setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  Qt::ItemFlags f = flags();
  setFlags(TestLow(eCanRename) ? f | Qt::ItemIsEditable : f & ~Qt::ItemIsEditable);
  UpdateTexts(entry);
  setIcon(0, GetIcon());
}

void CBrowserItem::UpdateTexts(const CUrlInfo*) { setText(0, GetName()); }

bool CBrowserItem::MakeOperator(const QString& url) {
  if (url.isEmpty() || !CUrl(url).isValid()) return false;
  m_operator = std::make_unique<CUrlOperator>(url);
  CUrlOperator* op = m_operator.get();
  QObject::connect(op, &CUrlOperator::start, op, [this] { HandleStart(); });
  QObject::connect(op, &CUrlOperator::newChildren, op, [this](const QList<CUrlInfo>& e) { HandleNewChildren(e); });
  QObject::connect(op, &CUrlOperator::finished, op, [this](int state, const QString& detail) { HandleFinished(state, detail); });
  return true;
}

CUrlOperator* CBrowserItem::GetOperator() {
  if (!TestLow(eBrowsable)) return nullptr;
  if (m_operator) return m_operator.get();
  CBrowserItem* parentItem = GetItem(parent());
  if (!parentItem || !TestLow(eExpandable)) return nullptr;
  const QString parentUrl = parentItem->GetURL();
  if (parentUrl.isEmpty() || !MakeOperator(MakeChildURL(parentUrl))) return nullptr;
  return m_operator.get();
}

QString CBrowserItem::GetURL() const {
  if (m_operator) return m_operator->Url().toString();
  if (!TestLow(eBrowsable)) return QString();
  const CBrowserItem* parentItem = GetItem(parent());
  if (!parentItem) return QString();
  const QString parentUrl = parentItem->GetURL();
  return parentUrl.isEmpty() ? QString() : MakeChildURL(parentUrl);
}

QString CBrowserItem::GetFileName() const {
  if (TestHigh(eDirectory)) return QString();
  const QString url = GetURL();
  return url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
}

CFSItem CBrowserItem::GetFSItem() const {
  CFSItem item(GetURL());
  item.SetDir(TestHigh(eDirectory));
  // A place inside the hidden backup partition is read through the driver
  // as a partition's is, and keeps its own kind.
  if (m_type == CFSItem::kVorlane && item.GetItemType() == CFSItem::kZynk) item.SetItemType(CFSItem::kVorlane);
  return item;
}

bool CBrowserItem::MatchesName(const QString& name) const {
  const QStringList parts = UrlParts(GetURL());
  return !parts.isEmpty() && parts.last().toLower() == name.toLower();
}

void CBrowserItem::ReadChildren() {
  if (!TestLow(eExpandable) || childCount() > 0 || m_listing) return;
  CUrlOperator* op = GetOperator();
  if (!op) return;
  m_listing = true;
  if (const CFileBrowserTreeView* view = View()) op->setNameFilter(view->OperatorNameFilter());
  op->listChildren();
  QString wait = TrBrowserItem("Reading folder, please wait...");
  if (m_type == CFSItem::kNetwork) wait = TrBrowserItem("Looking for remote computers, please wait...");
  // A plain row: never taken for a browser item.
  new QTreeWidgetItem(this, QStringList(wait));
  setExpanded(true);
}

void CBrowserItem::HandleStart() {
  OperationStarted();
  m_pending.clear();
  if (QTreeWidget* view = treeWidget()) view->setCursor(Qt::WaitCursor);
}

bool CBrowserItem::Accepts(const CUrlInfo& entry) const {
  const CFileBrowserTreeView* view = View();
  const unsigned filter = view ? view->DisplayFilter() : (CFileBrowserTreeView::eDirs | CFileBrowserTreeView::eRemoveDotDirs);
  if (!m_operator) return false;
  if ((filter & CFileBrowserTreeView::eDirsOnly) && !entry.dir) return false;
  if (!(filter & CFileBrowserTreeView::eDirs) && entry.dir) return false;
  if ((filter & CFileBrowserTreeView::eRemoveDotDirs) && entry.name == QLatin1String(".")) return false;
  if (entry.name == QLatin1String("..")) return false;
  // Hidden names are those with a leading dot, here and on every protocol.
  if (!(filter & CFileBrowserTreeView::eShowHiddenNames) && entry.name.startsWith(QLatin1Char('.')) &&
      entry.name != QLatin1String("."))
    return false;
  return true;
}

void CBrowserItem::HandleNewChildren(const QList<CUrlInfo>& entries) {
  for (const CUrlInfo& e : entries)
    if (Accepts(e)) m_pending.append(e);
}

void CBrowserItem::HandleFinished(int state, const QString& detail) {
  CFileBrowserTreeView* view = View();
  if (m_listing && childCount() > 0 && !GetItem(child(0))) delete child(0);
  if (state == CUrlOperator::StFailed) {
    const unsigned code = m_operator ? m_operator->GetErrorCode() : holvaneerr::kNotSupported;
    bool silent = m_type == CFSItem::kNetwork && code == 1;
    // An empty CD-ROM drive or a fixed drive at its root says nothing.
    const CFSItem place = GetFSItem();
    if (m_listing && TestHigh(eRootItem) && place.GetItemType() == CFSItem::kLocal && m_type == CFSItem::kLocal) {
      const unsigned drive = GetDriveTypeFlags(place.GetPath());
      silent = silent || (drive & ~0x56u) == 0;
    }
    if (!silent && view) emit view->ReadChildrenError(static_cast<int>(code), detail);
  } else if (!m_pending.isEmpty()) {
    if (view) setUpdatesEnabled(view, false);
    std::stable_sort(m_pending.begin(), m_pending.end(), EntryBefore);
    QTreeWidgetItem* after = nullptr;
    for (const CUrlInfo& e : m_pending) {
      CBrowserItem* c = CreateChild(after, e);
      if (!c) continue;
      c->UpdateFromInfo(&e);
      after = c;
    }
    m_pending.clear();
    if (view) setUpdatesEnabled(view, true);
  }
  if (state != CUrlOperator::StFailed && childCount() == 0) {
    setExpanded(false);
    setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
  } else if (state == CUrlOperator::StFailed && childCount() == 0) {
    setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
  }
  m_listing = false;
  if (view) view->unsetCursor();
  OperationFinished();
}

bool CBrowserItem::CreateNewDir() {
  if (!TestHigh(eDirectory)) {
    CBrowserItem* p = GetItem(parent());
    return p ? p->CreateNewDir() : false;
  }
  CUrlOperator* op = TestLow(eCanCreateDir) ? GetOperator() : nullptr;
  if (!op) return false;
  // The folder is read afresh, so that the number chosen is free.
  qDeleteAll(takeChildren());
  setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  ReadChildren();
  WaitWhile(m_listing);
  const QString stem = TrBrowserItem("New Folder");
  QStringList taken;
  for (int i = 0; i < childCount(); ++i)
    if (child(i)->text(0).contains(stem)) taken << child(i)->text(0);
  int n = 1;
  while (taken.contains(TrBrowserItem("New Folder %1").arg(n))) ++n;
  const QString name = TrBrowserItem("New Folder %1").arg(n);
  QString error;
  const unsigned rc = op->MakeDir(name, &error);
  CFileBrowserTreeView* view = View();
  if (rc != 0) {
    if (view) emit view->ReadChildrenError(static_cast<int>(rc), error);
    return false;
  }
  qDeleteAll(takeChildren());
  setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  ReadChildren();
  WaitWhile(m_listing);
  setExpanded(true);
  for (int i = 0; i < childCount(); ++i) {
    if (child(i)->text(0) != name) continue;
    if (view) {
      view->setCurrentItem(child(i));
      view->scrollToItem(child(i));
      if (child(i)->flags() & Qt::ItemIsEditable) view->editItem(child(i), 0);
    }
    break;
  }
  return true;
}

bool CBrowserItem::RemoveFromParent() {
  CBrowserItem* p = GetItem(parent());
  if (!TestLow(eCanDelete) || !p || p->childCount() == 0) return false;
  CUrlOperator* op = p->GetOperator();
  if (!op) return false;
  CFileBrowserTreeView* view = View();
  QString error;
  const unsigned rc = op->Remove(GetName(), &error);
  if (rc != 0) {
    if (view) emit view->ReadChildrenError(static_cast<int>(rc), error);
    return false;
  }
  // The row to select next: the next sibling, else the previous, else the
  // folder.
  const int at = p->indexOfChild(this);
  QTreeWidgetItem* next = at + 1 < p->childCount() ? p->child(at + 1) : (at > 0 ? p->child(at - 1) : p);
  delete this;
  if (view) {
    view->setCurrentItem(next);
    view->scrollToItem(next);
  }
  return true;
}

bool CBrowserItem::RenameTo(const QString& newName) {
  CBrowserItem* p = GetItem(parent());
  const QString old = GetName();
  CUrlOperator* op = TestLow(eCanRename) && p && p->childCount() > 0 ? p->GetOperator() : nullptr;
  static const QRegularExpression valid(QStringLiteral("^[^\\\\/:*?\"<>|]+$"));
  if (!op || newName == old || !valid.match(newName).hasMatch() || newName == QLatin1String(".") ||
      newName == QLatin1String("..")) {
    setText(0, old);
    return false;
  }
  QString error;
  const unsigned rc = op->Rename(old, newName, &error);
  if (rc != 0) {
    setText(0, old);
    if (CFileBrowserTreeView* view = View()) emit view->ReadChildrenError(static_cast<int>(rc), error);
    return false;
  }
  SetName(newName);
  setText(0, newName);
  DropURLOperators();
  if (CFileBrowserTreeView* view = View()) emit view->itemSelectionChanged();
  return true;
}

void CBrowserItem::DropOwnOperators() {
  // A root's operator is its only URL.
  if (!TestHigh(eRootItem)) m_operator.reset();
  for (int i = 0; i < childCount(); ++i)
    if (CBrowserItem* c = GetItem(child(i))) c->DropOwnOperators();
}

void CBrowserItem::DropURLOperators() {
  // Every row below, not only the next level: a deeper row keeping its old
  // URL would later act on a path that no longer exists.
  DropOwnOperators();
}

// ---- file-system kinds ----

void CFileSystemBrowserItem::SetFlagsFromInfo(const CUrlInfo* entry) {
  SetFlags(eFSLocation | eBrowsable);
  if (!entry) {
    SetFlags(eRootItem | eDirectory | eExpandable | eCanCreateDir);
    return;
  }
  SetFlags(eCanDelete | eCanRename);
  if (entry->dir) SetFlags(eExpandable | eDirectory | (entry->writable ? eCanCreateDir : 0u));
}

QPixmap CFileSystemBrowserItem::GetIcon() const {
  if (TestHigh(eRootItem)) return LoadResourcePixmap("hdd_small");
  if (TestHigh(eDirectory)) return LoadResourcePixmap(isExpanded() ? "folder_open_small" : "folder_small");
  return LoadResourcePixmap("file_small");
}

void CFileSystemBrowserItem::UpdateTexts(const CUrlInfo* entry) { UpdateColumnTexts(entry); }

void CBrowserItem::UpdateColumnTexts(const CUrlInfo* entry) {
  setText(0, GetName());
  if (!entry) return;
  const CFileBrowserTreeView* view = View();
  const bool shortView = view && view->ShortView();
  if (!TestHigh(eDirectory) && !shortView && (!view || view->BrowserMode() == CFileBrowserTreeView::kFilesAndFolders)) {
    // The whole 64-bit size: files over 4 GiB show what they hold.
    setText(1, GetFormattedSize(entry->size));
    setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
  if (!TestHigh(eRootItem) && !shortView && entry->modified.isValid())
    setText(DateColumn(), QLocale().toString(entry->modified, QLocale::ShortFormat));
}

QString CFileSystemBrowserItem::MakeChildURL(const QString& parentUrl) const {
  QString url = parentUrl;
  if (!url.endsWith(QLatin1Char('/'))) url += QLatin1Char('/');
  return url + m_name + (TestHigh(eDirectory) ? QStringLiteral("/") : QString());
}

CDriveBrowserItem::CDriveBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const QString& name)
    : CFileSystemBrowserItem(view, after) {
  m_name = name;
}

CDriveBrowserItem::CDriveBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, const QString& name)
    : CFileSystemBrowserItem(parent, after) {
  m_name = name;
}

CBrowserItem* CDriveBrowserItem::CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) {
  return new CDriveBrowserItem(this, after, entry.name);
}

QPixmap CDriveBrowserItem::GetIcon() const {
  if (TestHigh(eRootItem) && !RootIcon().isNull()) return RootIcon();
  return CFileSystemBrowserItem::GetIcon();
}

CPartitionBrowserItem::CPartitionBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const QString& name, int fsKind)
    : CFileSystemBrowserItem(view, after), m_fsKind(fsKind) {
  m_name = name;
}

CPartitionBrowserItem::CPartitionBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, const QString& name)
    : CFileSystemBrowserItem(parent, after) {
  m_name = name;
}

CBrowserItem* CPartitionBrowserItem::CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) {
  return new CPartitionBrowserItem(this, after, entry.name);
}

QPixmap CPartitionBrowserItem::GetIcon() const {
  if (TestHigh(eRootItem)) return !RootIcon().isNull() ? RootIcon() : LoadResourcePixmap(m_type == CFSItem::kVorlane ? "backupvorlane_small" : "part_small");
  return CFileSystemBrowserItem::GetIcon();
}

CArchiveBrowserItem::CArchiveBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const QString& name)
    : CFileSystemBrowserItem(view, after) {
  m_name = name;
}

CArchiveBrowserItem::CArchiveBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, const QString& name)
    : CFileSystemBrowserItem(parent, after) {
  m_name = name;
  m_type = CFSItem::kArchive;
}

void CArchiveBrowserItem::SetFlagsFromInfo(const CUrlInfo* entry) {
  // Archive contents are read, never changed.
  SetFlags(eFSLocation | eBrowsable);
  if (!entry) SetFlags(eRootItem | eDirectory | eExpandable);
  else if (entry->dir) SetFlags(eExpandable | eDirectory);
}

CBrowserItem* CArchiveBrowserItem::CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) {
  return new CArchiveBrowserItem(this, after, entry.name);
}

QString CArchiveBrowserItem::MakeChildURL(const QString& parentUrl) const {
  const CUrl parent(parentUrl);
  QString location = parent.location();
  const qsizetype q = location.indexOf(QLatin1Char('?'));
  const QString file = q < 0 ? location : location.left(q);
  if (m_name == QLatin1String("/") || q < 0) return QStringLiteral("zqa://%1?/").arg(file);
  QString query = location.mid(q + 1);
  if (!query.endsWith(QLatin1Char('/'))) query += QLatin1Char('/');
  query += m_name;
  if (TestHigh(eDirectory) && !m_name.endsWith(QLatin1Char('/'))) query += QLatin1Char('/');
  return QStringLiteral("zqa://%1?%2").arg(file, query);
}

CFSItem CArchiveBrowserItem::GetFSItem() const {
  CFSItem item = CBrowserItem::GetFSItem();
  // The password the archive opened with stays with its root row.
  for (const QTreeWidgetItem* row = this; row; row = row->parent()) {
    const CBrowserItem* b = GetItem(row);
    if (!b || b->GetType() != CFSItem::kArchive) break;
    if (!b->GetPassword().isEmpty()) {
      item.SetPassword(b->GetPassword());
      break;
    }
  }
  return item;
}

// ---- recorders ----

CRecorderBrowserItem::CRecorderBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const ROOT_URL_ENTRY& entry)
    : CBrowserItem(view, after), m_name(entry.name), m_description(entry.secondName), m_recorderId(entry.burnerId) {}

QPixmap CRecorderBrowserItem::GetIcon() const { return LoadResourcePixmap("cdb_small"); }

void CRecorderBrowserItem::UpdateTexts(const CUrlInfo*) {
  setText(0, m_name);
  setText(1, m_description);
}

CFSItem CRecorderBrowserItem::GetFSItem() const {
  // A recorder is named by its number and name; its place is the recorder
  // path the engine writes to.
  CFSItem item(CFSItem::kRecorder);
  item.SetBurnerID(static_cast<unsigned>(m_recorderId));
  item.SetBurnerName(m_name);
  item.SetRawPath(QStringLiteral("/cdb%1/%2").arg(m_recorderId).arg(m_name));
  return item;
}

// ---- network ----

CNetworkBrowserItem::CNetworkBrowserItem(QTreeWidget* view, QTreeWidgetItem* after, const QString& name)
    : CBrowserItem(view, after), m_name(name) {}

CNetworkBrowserItem::CNetworkBrowserItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, const CUrlInfo& entry)
    : CBrowserItem(parent, after), m_name(entry.name), m_networkType(entry.permissions) {
  // "shown|/*/HOST/share": the shown name and the internal path.
  const qsizetype bar = m_name.indexOf(QLatin1Char('|'));
  if (bar >= 0 && m_name.indexOf(QLatin1String("/*"), bar) > bar) {
    m_networkPath = m_name.mid(bar + 1);
    m_name = m_name.left(bar);
  }
  // Only when the browser control above the view has its refresh.
  QObject* control = treeWidget() ? treeWidget()->parent() : nullptr;
  if ((m_networkType & 0xF) == kNetNetwork && control &&
      control->metaObject()->indexOfSlot("OnRefresh()") >= 0) {
    m_refresh = std::make_unique<QTimer>();
    m_refresh->setInterval(kRefreshMs);
    QObject::connect(m_refresh.get(), SIGNAL(timeout()), control, SLOT(OnRefresh()));
    m_refresh->start();
  }
}

void CNetworkBrowserItem::OperationStarted() {
  if (m_refresh) m_refresh->stop();
}

void CNetworkBrowserItem::OperationFinished() {
  if (m_refresh && (m_networkType & 0xF) == kNetNetwork) m_refresh->start();
}

void CNetworkBrowserItem::SetFlagsFromInfo(const CUrlInfo* entry) {
  SetFlags(eBrowsable);
  if (!entry) {
    SetFlags(eRootItem | eDirectory | eExpandable);
    return;
  }
  m_networkType = entry->permissions;
  if (entry->dir) SetFlags(eExpandable | eDirectory);
  if (m_networkType & 0x2000) SetFlags(eCanRename);
  if (m_networkType & 0x4000) SetFlags(eCanDelete);
  if (m_networkType & 0x1000) {
    SetFlags(eFSLocation);
    if (entry->dir && entry->writable) SetFlags(eCanCreateDir);
  }
}

CFSItem CNetworkBrowserItem::GetFSItem() const {
  CFSItem item = CBrowserItem::GetFSItem();
  QString unc;
  if (!m_networkPath.isEmpty() && InternalPathToUNC(m_networkPath, &unc)) item.SetPath(unc);
  return item;
}

CBrowserItem* CNetworkBrowserItem::CreateChild(QTreeWidgetItem* after, const CUrlInfo& entry) {
  return new CNetworkBrowserItem(this, after, entry);
}

void CNetworkBrowserItem::SetName(const QString& name) {
  m_name = name;
  if (m_networkPath.isEmpty()) return;
  if (m_networkPath.endsWith(QLatin1Char('/'))) m_networkPath += name;
  else m_networkPath = m_networkPath.left(m_networkPath.lastIndexOf(QLatin1Char('/')) + 1) + name;
  if (TestHigh(eDirectory)) m_networkPath += QLatin1Char('/');
}

QPixmap CNetworkBrowserItem::GetIcon() const {
  switch (m_networkType & 0xF) {
    case 1: return LoadResourcePixmap("domain_small");
    case 2: return LoadResourcePixmap("host_small");
    case 3: return LoadResourcePixmap("shared_small");
    case 6: return LoadResourcePixmap("vendor_net_small");
    case 7: return LoadResourcePixmap("entire_network_small");
    default: break;
  }
  if (TestHigh(eRootItem)) return LoadResourcePixmap("networks_small");
  if (TestHigh(eDirectory)) return LoadResourcePixmap(isExpanded() ? "folder_open_small" : "folder_small");
  return LoadResourcePixmap("file_small");
}

QString CNetworkBrowserItem::MakeChildURL(const QString& parentUrl) const {
  const CUrl parent(parentUrl);
  QString url = parentUrl;
  if (!m_networkPath.isEmpty()) {
    url = parent.scheme() + QStringLiteral(":///") + (m_networkPath.startsWith(QLatin1Char('/')) ? m_networkPath.mid(1) : m_networkPath);
  } else {
    if (!url.endsWith(QLatin1Char('/'))) url += QLatin1Char('/');
    url += m_name;
  }
  if (TestHigh(eDirectory) && !url.endsWith(QLatin1Char('/'))) url += QLatin1Char('/');
  return url;
}

void CNetworkBrowserItem::UpdateTexts(const CUrlInfo* entry) { UpdateColumnTexts(entry); }

bool CNetworkBrowserItem::MatchesName(const QString& name) const {
  return CBrowserItem::MatchesName(name) || m_name.toLower() == name.toLower();
}

void GetRootKindInfo(int type, QString* name, QPixmap* categoryIcon, QPixmap* entryIcon) {
  struct Look {
    const char* name;
    const char* category;
    const char* entry;
  };
  static const Look kLooks[5] = {{QT_TRANSLATE_NOOP("CBrowserItem", "Disk Drives"), "hdds_small", "hdd_small"},
                                 {QT_TRANSLATE_NOOP("CBrowserItem", "Physical partitions"), "parts_small", "part_small"},
                                 {QT_TRANSLATE_NOOP("CBrowserItem", "CD/DVD recorders"), "cdbs_small", "cdb_small"},
                                 {QT_TRANSLATE_NOOP("CBrowserItem", "Backup Vorlanes"), "backupvorlanes_small", "backupvorlane_small"},
                                 {QT_TRANSLATE_NOOP("CBrowserItem", "Network places"), "networks_small", "networks_small"}};
  if (type < 0 || type > 4) return;
  if (name) *name = TrBrowserItem(kLooks[type].name);
  if (categoryIcon) *categoryIcon = LoadResourcePixmap(kLooks[type].category);
  if (entryIcon) *entryIcon = LoadResourcePixmap(kLooks[type].entry);
}

unsigned ProbeArchive(const QString& url, const QString& password, std::shared_ptr<ZYNK::CRWBlock>* keep) {
  constexpr unsigned kCannotOpen = holvaneerr::kVolumeCannotBeOpened;
  if (keep) keep->reset();
  const CUrl u(url);
  // A file of this computer, one of a partition's volume ("address/path"),
  // or one on a network share (read where the share is mounted).
  const bool local = u.scheme() == QLatin1String("file"), driver = u.scheme() == QLatin1String("zyn");
  QString unc;
  const bool network = u.scheme() == QLatin1String("netn") && InternalPathToUNC(u.location(), &unc) && !unc.isEmpty();
  if ((!local && !driver && !network) || u.location().contains(QLatin1Char('?'))) return kCannotOpen;
  unsigned rc = 0;
  std::shared_ptr<ZYNK::CRWBlock> volume = network ? OpenZynVolume(unc, password, &rc)
                                           : local ? OpenZynVolume(u.location(), password, &rc)
                                                   : OpenZynVolumeAt(u.location(), password, &rc);
  if (!volume) return rc ? rc : kCannotOpen;
  CZynDir root(volume, QStringLiteral("/"));
  QList<CZynEntry> entries;
  if (!root.Enumerate(&entries) || root.GetLastError() != 0) return kCannotOpen;
  if (keep) *keep = volume;
  return 0;
}
