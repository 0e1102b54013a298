// The file browser control and its tree.
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>
#include <QStyledItemDelegate>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QCoreApplication>
#include <strings.h>

#include <cstring>

#include "platform/win32/Drives.h"
#include "platform/win32/Guid.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commdlgs/ConvertDialogs.h"
#include "qt_ui/lib/holvane/progress/Prompts.h"
#include "qt_ui/lib/holvane/zynk/NetNProtocol.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/UrlOperator.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/zynk/ZynkAddress.h"

namespace {

const CClassFactoryRegistrar g_registerFileBrowserCtl("CFileBrowserCtl", [](QWidget* parent, const char* name) -> QWidget* {
  return new CFileBrowserCtl(parent, name);
});

constexpr int kUrlRole = Qt::UserRole + 1, kRootRole = Qt::UserRole + 2, kReadRole = Qt::UserRole + 3,
              kTypeRole = Qt::UserRole + 4, kLookInKind = Qt::UserRole + 5, kLookInEntry = Qt::UserRole + 6;

// A file name: none of \ / : * ? " < > |.
const char kFileNameExpression[] = "[^\\\\/:*?\"<>|]+";
// A path: none of * ? " < > |.
const char kPathExpression[] = "[^*?\"<>|]+";

QPixmap Picture(const char* name) { return QPixmap::fromImage(LoadResourceImage(QString::fromLatin1(name))); }

struct KindLook {
  const char* caption;
  const char* heading;
  const char* entry;
};
const KindLook kLooks[5] = {{"Disk Drives", "hdds_small", "hdd_small"},
                            {"Physical partitions", "parts_small", "part_small"},
                            {"CD/DVD recorders", "cdbs_small", "cdb_small"},
                            {"Backup Vorlane", "backupvorlanes_small", "backupvorlane_small"},
                            {"Network places", "networks_small", "networks_small"}};

}  // namespace

const GUID& VorlaneEnumGuid() {
  static const GUID id = [] {
    GUID g{};
    GuidFromString("{286B5810-82CD-4D96-B20C-C2ABF55EA500}", &g);
    return g;
  }();
  return id;
}

// ---- tree ----------------------------------------------------------------------

namespace {

const CClassFactoryRegistrar g_registerTree("CFileBrowserTreeView", [](QWidget* parent, const char* name) -> QWidget* {
  return new CFileBrowserTreeView(parent, name);
});

// A place as comparable parts: the scheme, an archive's file, then the
// path's parts.
QStringList PlaceParts(const QString& url) {
  const CUrl u(url);
  QString location = u.location();
  QStringList parts{u.scheme()};
  if (u.scheme() == QLatin1String("zqa")) {
    const qsizetype q = location.indexOf(QLatin1Char('?'));
    parts << (q < 0 ? location : location.left(q));
    location = q < 0 ? QString() : location.mid(q + 1);
  }
  parts += location.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return parts;
}

// The URL text of a place, in the form the rows' URLs take.
QString PlaceUrl(const CFSItem& item) {
  switch (item.GetItemType()) {
    case CFSItem::kLocal: return QStringLiteral("file://") + item.GetPath();
    case CFSItem::kArchive:
      // An archive on a partition keeps the partition's address in front.
      return QStringLiteral("zqa://%1%2?%3")
          .arg(item.GetURL().host(), item.GetArchivePath(), item.GetURL().query(QUrl::FullyDecoded));
    case CFSItem::kNetwork: {
      // A UNC path is walked by the display names of the network's rows,
      // from the deepest part the network knows.
      QString path = item.GetPath();
      if (!path.startsWith(QLatin1String("\\\\"))) return MakeNetNURL(path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
      QString shell = GetShellPathFromUNC(path);
      while (shell.isNull() && path.lastIndexOf(QLatin1Char('\\')) > 2) {
        path.truncate(path.lastIndexOf(QLatin1Char('\\')));
        shell = GetShellPathFromUNC(path);
      }
      // The root row stands for the network itself.
      return shell.isNull() ? QString() : MakeNetNURL(shell.section(QLatin1Char('/'), 1));
    }
    default: return item.GetURL().toString(QUrl::PrettyDecoded);
  }
}

// Names typed into a row are file names.
class CRenameDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      line->setObjectName(QStringLiteral("qt_renamebox"));
      line->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kFileNameExpression)), line));
    }
    return editor;
  }
};

}  // namespace

CFileBrowserTreeView::CFileBrowserTreeView(QWidget* parent, const char* name) : QTreeWidget(parent) {
  setObjectName(name ? QString::fromLatin1(name) : QStringLiteral("m_lpBrowserTreeView"));
  setItemDelegate(new CRenameDelegate(this));
  // Rows are renamed on request only.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  SetUpColumns();
  connect(this, &QTreeWidget::itemExpanded, this, &CFileBrowserTreeView::OnExpand);
  connect(this, &QTreeWidget::itemDoubleClicked, this, &CFileBrowserTreeView::OnDoubleClicked);
  connect(itemDelegate(), &QAbstractItemDelegate::commitData, this, &CFileBrowserTreeView::OnCommit);
}

void CFileBrowserTreeView::SetUpColumns() {
  setRootIsDecorated(m_mode != kDiscTypes);
  QStringList labels{tr("Name")};
  if (!m_shortView) {
    if (m_mode == kDiscTypes) labels << tr("Disc types");
    else {
      if (m_mode == kFilesAndFolders) labels << tr("Size");
      labels << tr("Date");
    }
  }
  setColumnCount(static_cast<int>(labels.size()));
  setHeaderLabels(labels);
  if (m_mode == kFilesAndFolders && !m_shortView) headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  setSortingEnabled(false);
  header()->setSectionsClickable(false);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::Stretch);
}

void CFileBrowserTreeView::SetBrowserMode(MODE_FLAGS mode) {
  m_mode = mode;
  if (mode == kFoldersOnly) SetDisplayFilter(eDirsOnly | eRemoveDotDirs);
  SetUpColumns();
}

void CFileBrowserTreeView::SetShowHeader(bool on) {
  m_showHeader = on;
  setHeaderHidden(!on);
}

void CFileBrowserTreeView::SetShortView(bool on) {
  if (on == m_shortView) return;
  m_shortView = on;
  SetUpColumns();
}

void CFileBrowserTreeView::SetNameFilter(const QString& masks) {
  m_nameFilter = masks;
  m_masks = CFilterDesc(QString(), masks).Masks();
}

QString CFileBrowserTreeView::OperatorNameFilter() const {
  // "*.*" names every file, also those without a dot.
  for (const QString& mask : m_masks)
    if (mask == QLatin1String("*.*")) return QStringLiteral("*");
  return m_masks.isEmpty() ? QStringLiteral("*") : m_masks.join(QLatin1Char(';'));
}

QTreeWidgetItem* CFileBrowserTreeView::AddTopLevelItem(const ROOT_URL_ENTRY& entry, int rootIndex) {
  QTreeWidgetItem* last = topLevelItemCount() ? topLevelItem(topLevelItemCount() - 1) : nullptr;
  CBrowserItem* row = CBrowserItem::CreateTopLevelItem(this, last, entry);
  if (row) row->setData(0, kRootRole, rootIndex);
  return row;
}

CFSItem CFileBrowserTreeView::ItemOf(const QTreeWidgetItem* row) {
  const CBrowserItem* item = CBrowserItem::GetItem(row);
  return item ? item->GetFSItem() : CFSItem();
}

int CFileBrowserTreeView::RootIndexOf(const QTreeWidgetItem* row) {
  return row && !row->parent() ? row->data(0, kRootRole).toInt() : -1;
}

CBrowserItem* CFileBrowserTreeView::SelectedBrowserItem() const {
  const QList<QTreeWidgetItem*> rows = selectedItems();
  return CBrowserItem::GetItem(rows.isEmpty() ? currentItem() : rows.first());
}

void CFileBrowserTreeView::OnExpand(QTreeWidgetItem* row) {
  if (CBrowserItem* item = CBrowserItem::GetItem(row)) {
    item->ReadChildren();
    if (item->TestHigh(CBrowserItem::eDirectory)) item->setIcon(0, item->GetIcon());
  }
}

void CFileBrowserTreeView::OnCommit(QWidget* editor) {
  auto* line = qobject_cast<QLineEdit*>(editor);
  CBrowserItem* item = CBrowserItem::GetItem(currentItem());
  if (line && item) item->RenameTo(line->text());
}

void CFileBrowserTreeView::CreateNewDir() {
  CBrowserItem* item = SelectedBrowserItem();
  if (!item) return;
  ::setUpdatesEnabled(this, false);
  item->CreateNewDir();
  ::setUpdatesEnabled(this, true);
}

void CFileBrowserTreeView::Rename() {
  CBrowserItem* item = SelectedBrowserItem();
  if (item && item->TestLow(CBrowserItem::eCanRename)) editItem(item, 0);
}

void CFileBrowserTreeView::Delete() {
  CBrowserItem* item = SelectedBrowserItem();
  if (!item || !item->TestLow(CBrowserItem::eCanDelete)) return;
  const bool folder = item->TestHigh(CBrowserItem::eDirectory);
  // The name goes in whole: a "%" in it is no place holder.
  const QString question = (folder ? tr("Are you sure you want to delete folder \"%1\"?")
                                   : tr("Are you sure you want to delete file \"%1\"?")).arg(item->text(0));
  const QString detail = folder ? tr("If you remove this folder, one of your programs may no longer work correctly")
                                : tr("If you remove this file, one of your programs may no longer work correctly");
  // Under the library's caption (the product's short name); "&Delete", and
  // "&No" as the default and escape button.
  const int pressed = VandrelMsgBox(window(), GetProductInfoString(11), question, detail, QString(), kIconWarning,
                                    14, 0x304, 0, QString(), nullptr);
  if (pressed != 14) return;
  ::setUpdatesEnabled(this, false);
  item->RemoveFromParent();
  ::setUpdatesEnabled(this, true);
}

void CFileBrowserTreeView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete && SelectedBrowserItem()) emit RequestDelete();
  QTreeWidget::keyPressEvent(event);
}

void CFileBrowserTreeView::OnDoubleClicked(QTreeWidgetItem* row, int) {
  CBrowserItem* item = CBrowserItem::GetItem(row);
  if (!m_enterArchives || !item || item->TestHigh(CBrowserItem::eDirectory) || item->TestLow(CBrowserItem::eExpandable)) return;
  const QString url = item->GetURL();
  std::shared_ptr<ZYNK::CRWBlock> volume;
  QString password;
  unsigned rc = ProbeArchive(url, password, &volume);
  // A missing or wrong password is asked for, again after each wrong one,
  // until the archive opens or the user declines.
  while (rc == holvaneerr::kArchivePasswordWrong) {
    char field[PasswordDlg::kMaxPasswordBytes + 1] = {};
    const bool given = RunQuestionPrompt(this, 32, field, QString(), nullptr) == 1;
    password = QString::fromUtf8(field, static_cast<qsizetype>(qstrnlen(field, sizeof field)));
    explicit_bzero(field, sizeof field);
    if (!given) break;
    rc = ProbeArchive(url, password, &volume);
  }
  if (rc != 0) {
    if (!password.isEmpty()) explicit_bzero(static_cast<void*>(password.data()), static_cast<std::size_t>(password.size()) * sizeof(QChar));
    return;
  }
  ::setUpdatesEnabled(this, false);
  auto* root = new CArchiveBrowserItem(item, nullptr, QStringLiteral("/"));
  root->KeepVolume(std::move(volume));
  if (!password.isEmpty()) {
    root->SetPassword(password);
    explicit_bzero(static_cast<void*>(password.data()), static_cast<std::size_t>(password.size()) * sizeof(QChar));
  }
  CUrlInfo entry;
  entry.name = QStringLiteral("/");
  entry.dir = true;
  entry.modified = QDateTime::currentDateTime();
  root->UpdateFromInfo(&entry);
  ::setUpdatesEnabled(this, true);
  item->SetFlags(CBrowserItem::eExpandable);
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
}

bool CFileBrowserTreeView::BrowseTo(const CFSItem& item, CBrowserItem* start) {
  CWaitCursor wait{QCursor(Qt::WaitCursor)};
  if (!item.IsFSObject()) return false;
  const QStringList target = PlaceParts(PlaceUrl(item));
  // The root holding the place: the longest one whose parts lead it.
  QList<CBrowserItem*> candidates;
  if (start) {
    QTreeWidgetItem* parentRow = start->parent();
    const int from = parentRow ? parentRow->indexOfChild(start) : indexOfTopLevelItem(start);
    const int count = parentRow ? parentRow->childCount() : topLevelItemCount();
    for (int i = from; i < count; ++i)
      if (CBrowserItem* b = CBrowserItem::GetItem(parentRow ? parentRow->child(i) : topLevelItem(i))) candidates << b;
  } else {
    for (int i = 0; i < topLevelItemCount(); ++i)
      if (CBrowserItem* b = CBrowserItem::GetItem(topLevelItem(i))) candidates << b;
  }
  CBrowserItem* at = nullptr;
  qsizetype used = 0;
  for (CBrowserItem* c : candidates) {
    const QStringList parts = PlaceParts(c->GetURL());
    if (parts.size() <= target.size() && target.mid(0, parts.size()) == parts && (!at || parts.size() > used))
      at = c, used = parts.size();
  }
  if (!at) return false;
  ::setUpdatesEnabled(this, false);
  for (qsizetype i = used; i < target.size(); ++i) {
    at->ReadChildren();
    WaitWhileListing(at);
    at->setExpanded(true);
    CBrowserItem* next = nullptr;
    for (int c = 0; c < at->childCount() && !next; ++c) {
      CBrowserItem* row = CBrowserItem::GetItem(at->child(c));
      if (row && row->MatchesName(target[i])) next = row;
    }
    if (!next) break;
    at = next;
  }
  // The folder reached is opened.
  if (at->TestLow(CBrowserItem::eExpandable)) {
    at->ReadChildren();
    WaitWhileListing(at);
    at->setExpanded(true);
  }
  ::setUpdatesEnabled(this, true);
  setCurrentItem(at);
  scrollToItem(at);
  return true;
}

void CFileBrowserTreeView::WaitWhileListing(CBrowserItem* item) {
  QElapsedTimer clock;
  clock.start();
  while (item->IsListing() && clock.elapsed() < CUrlOperator::kDefaultTimeoutMs)
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
}

// ---- control ---------------------------------------------------------------------

CFileBrowserCtl::CFileBrowserCtl(QWidget* parent, const char* name) : QWidget(parent) {
  setObjectName(name ? QString::fromLatin1(name) : QStringLiteral("CFileBrowserCtl"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto bar = [this, layout](const char* name) {
    auto* w = new QWidget(this);
    w->setObjectName(QString::fromLatin1(name));
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(w);
    return l;
  };
  QHBoxLayout* bar1 = bar("m_lpLookInBar1");
  m_lookInBar1 = bar1->parentWidget();
  m_lookInCaption1 = new QLabel(m_lookInBar1);
  m_lookInCaption1->setObjectName(QStringLiteral("label_123"));
  bar1->addWidget(m_lookInCaption1);
  QHBoxLayout* nav = bar("m_lpNavBar");
  m_navBar = nav->parentWidget();
  m_navGroup = new QButtonGroup(this);
  static const char* const kNavNames[5] = {"m_lpMappedDisksBtn", "m_lpZYNKBtn", "m_lpCDBBtn", "m_lpBackupVorlaneBtn", "m_lpNETNBtn"};
  static const char* const kNavPictures[5] = {"hdds_large", "parts_large", "cdbs_large", "backupvorlanes_large", "networks_large"};
  for (int k = 0; k < 5; ++k) {
    m_navButtons[k] = new QToolButton(m_navBar);
    m_navButtons[k]->setObjectName(QString::fromLatin1(kNavNames[k]));
    m_navButtons[k]->setCheckable(true);
    m_navButtons[k]->setText(tr(kLooks[k].caption));
    m_navButtons[k]->setIcon(Picture(kNavPictures[k]));
    m_navButtons[k]->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_navGroup->addButton(m_navButtons[k], k);
    nav->addWidget(m_navButtons[k]);
  }
  nav->addStretch();
  QHBoxLayout* bar2 = bar("m_lpLookInBar2");
  m_lookInBar2 = bar2->parentWidget();
  m_lookInLabel = new QWidget(m_lookInBar2);
  m_lookInLabel->setObjectName(QStringLiteral("m_lpLookInLabel"));
  auto* labelLayout = new QHBoxLayout(m_lookInLabel);
  labelLayout->setContentsMargins(0, 0, 0, 0);
  m_lookInCaption2 = new QLabel(tr("Look in:"), m_lookInLabel);
  m_lookInCaption2->setObjectName(QStringLiteral("label0"));
  labelLayout->addWidget(m_lookInCaption2);
  bar2->addWidget(m_lookInLabel);
  m_lookIn = new QComboBox(m_lookInBar2);
  m_lookIn->setObjectName(QStringLiteral("m_lpLookInComboBox"));
  bar2->addWidget(m_lookIn, 1);
  const auto tool = [this, bar2](const char* name, const char* picture, const QString& tip) {
    auto* b = new QToolButton(m_lookInBar2);
    b->setObjectName(QString::fromLatin1(name));
    // Without the program's own picture the platform's standard one: no
    // tool stands there as a blank square.
    b->setIcon(LoadResourcePicture(b, QString::fromLatin1(picture)));
    b->setToolTip(tip);
    bar2->addWidget(b);
    return b;
  };
  m_newFolder = tool("m_lpNewFolder", "newfolder_small", tr("Create New Folder"));
  m_delete = tool("m_lpDelete", "delete_small", tr("Delete"));
  m_mapDrive = tool("m_lpMapDrive", "host_small", tr("Map Network Drive"));
  m_eject = tool("m_lpEject", "eject_small", tr("Eject"));
  m_eject->setVisible(GetProductFlags() & 0x800);
  QHBoxLayout* address = bar("m_lpAddressBar");
  m_addressBar = address->parentWidget();
  auto* addressLabel = new QLabel(tr("Address:"), m_addressBar);
  addressLabel->setObjectName(QStringLiteral("label0_2"));
  m_address = new QLineEdit(m_addressBar);
  m_address->setObjectName(QStringLiteral("m_lpAddressEdit"));
  address->addWidget(addressLabel);
  address->addWidget(m_address, 1);
  m_tree = new CFileBrowserTreeView(this);
  layout->addWidget(m_tree, 1);
  QHBoxLayout* names = bar("m_lpFileNameBar");
  m_fileNameBar = names->parentWidget();
  // Alt+N is the Next of the wizard pages that hold the browser.
  m_fileNameLabel = new QLabel(tr("File na&me:"), m_fileNameBar);
  m_fileNameLabel->setObjectName(QStringLiteral("m_lpFileNameLabel"));
  m_fileName = new QLineEdit(m_fileNameBar);
  m_fileName->setObjectName(QStringLiteral("m_lpFileNameEdit"));
  m_fileNameLabel->setBuddy(m_fileName);
  auto* typesLabel = new QLabel(tr("Files of &type:"), m_fileNameBar);
  typesLabel->setObjectName(QStringLiteral("textLabel3"));
  m_fileTypes = new QComboBox(m_fileNameBar);
  m_fileTypes->setObjectName(QStringLiteral("m_lpFileTypes"));
  typesLabel->setBuddy(m_fileTypes);
  names->addWidget(m_fileNameLabel);
  names->addWidget(m_fileName, 1);
  names->addWidget(typesLabel);
  names->addWidget(m_fileTypes);
  m_spacer = new QWidget(this);
  m_spacer->setObjectName(QStringLiteral("m_lpSpacerPanel"));
  layout->addWidget(m_spacer);
  m_fileName->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kFileNameExpression)), m_fileName));

  connect(m_fileTypes, &QComboBox::textActivated, this, &CFileBrowserCtl::OnFilterActivated);
  connect(m_lookIn, qOverload<int>(&QComboBox::activated), this, &CFileBrowserCtl::OnLookInActivated);
  connect(m_tree, &QTreeWidget::itemSelectionChanged, this, &CFileBrowserCtl::OnItemSelected);
  connect(m_tree, &CFileBrowserTreeView::RequestDelete, this, &CFileBrowserCtl::OnDelete);
  connect(m_tree, &CFileBrowserTreeView::ReadChildrenError, this, &CFileBrowserCtl::OnTreeError);
  connect(m_newFolder, &QToolButton::clicked, this, &CFileBrowserCtl::OnNewFolderClicked);
  connect(m_delete, &QToolButton::clicked, this, &CFileBrowserCtl::OnDelete);
  connect(m_eject, &QToolButton::clicked, this, &CFileBrowserCtl::OnEjectDisks);
  connect(m_navGroup, &QButtonGroup::idClicked, this, &CFileBrowserCtl::OnNavButtonActivated);
  connect(m_fileName, &QLineEdit::textChanged, this, &CFileBrowserCtl::FileNameEditChanged);
  m_address->installEventFilter(this);
  m_fileName->installEventFilter(this);
  if (parent && parent->isWindow()) parent->installEventFilter(this);
  Initialize(7, 0x1F, false, CFileBrowserTreeView::kFilesAndFolders, {}, nullptr, false, 0, QString());
}

CFileBrowserCtl::~CFileBrowserCtl() {
  if (m_enumerator) m_enumerator->Release();
}

bool CFileBrowserCtl::Initialize(unsigned controlFlags, unsigned rootMask, bool saveMode,
                                 CFileBrowserTreeView::MODE_FLAGS mode, const QList<CFilterDesc>& filters,
                                 IFsItemEnum* enumerator, bool refresh, unsigned filterIndex, const QString& startPath) {
  if (rootMask == 0) return false;
  m_startPath = startPath;
  m_present = 0;
  for (auto& list : m_roots) list.clear();
  m_filters = {CFilterDesc(tr("All files"), QStringLiteral("*.*, *"))};
  m_mode = mode;
  m_tree->SetBrowserMode(mode);
  if (enumerator != m_enumerator) {
    if (enumerator) enumerator->AddRef();
    if (m_enumerator) m_enumerator->Release();
    m_enumerator = enumerator;
  }
  m_saveMode = saveMode;
  int initial = -1;
  const auto address = [](IZYNKAddress* a) {
    const QString url = MakeZYNKURL(a, QString());
    a->Release();
    return url;
  };
  if ((rootMask & 0x2) && m_enumerator) {
    if (refresh) m_enumerator->ResetPartitions();
    IZYNKAddress* a = nullptr;
    int kindNumber = 0;
    QString name;
    while (m_enumerator->NextPartition(&a, &kindNumber, &name) && a) {
      ROOT_URL_ENTRY e;
      e.url = address(a);
      e.name = name;
      e.type = 1;
      e.kindNumber = kindNumber;
      m_roots[1].append(e);
    }
    if (!m_roots[1].isEmpty()) m_present |= 0x2, initial = 1;
  }
  if ((rootMask & 0x8) && m_enumerator) {
    IFsVorlaneEnum* vorlane = nullptr;
    if (m_enumerator->QueryInterface(VorlaneEnumGuid(), reinterpret_cast<void**>(&vorlane)) && vorlane) {
      if (refresh) vorlane->ResetVolumes();
      IZYNKAddress* a = nullptr;
      QString name;
      unsigned char flags = 0;
      while (vorlane->NextVolume(&a, &name, &flags) && a) {
        ROOT_URL_ENTRY e;
        e.url = address(a);
        e.name = name;
        e.type = 3;
        e.kindNumber = 14;
        m_roots[3].append(e);
      }
      vorlane->Release();
    }
    if (!m_roots[3].isEmpty()) {
      m_present |= 0x8;
      if (initial < 0) initial = 3;
    }
  }
  if ((rootMask & 0x4) && m_enumerator && m_saveMode) {
    if (refresh) m_enumerator->ResetRecorders();
    int burner = 0;
    QString name, second;
    while (m_enumerator->NextRecorder(&burner, &name, &second)) {
      ROOT_URL_ENTRY e;
      e.url = QStringLiteral("/cdb%1/").arg(burner);
      e.name = name;
      e.secondName = second;
      e.type = 2;
      e.burnerId = burner;
      m_roots[2].append(e);
    }
    if (!m_roots[2].isEmpty()) {
      m_present |= 0x4;
      if (initial < 0) initial = 2;
    }
  }
  if ((rootMask & 0x10) && HasUrlProtocol(QStringLiteral("netn"))) {
    ROOT_URL_ENTRY e;
    e.url = MakeNetNURL(QString());
    e.name = tr("Network");
    e.type = 4;
    m_roots[4].append(e);
    m_present |= 0x10;
    initial = 4;
  }
  if (rootMask & 0x1) {
    unsigned types = (controlFlags & eShowFloppyDrives) ? 0x7A : 0x3A;
    if (!m_saveMode) types |= 0x4;
    for (const QFileInfo& drive : GetLogicalDriveList()) {
      QString name, icon;
      if (!GetDriveNameAndIcon(drive.filePath(), types, &name, &icon)) continue;
      ROOT_URL_ENTRY e;
      // The drive's folder on this system: the mount point behind the letter.
      std::string mount;
      if (!MapDrivePath(drive.filePath().toStdString(), &mount) || mount.empty()) continue;
      QString folder = QString::fromStdString(mount);
      if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
      e.url = QStringLiteral("file://") + folder;
      e.name = name;
      e.type = 0;
      if (!icon.isEmpty()) e.icon = Picture(icon.toLatin1().constData());
      m_roots[0].append(e);
    }
    if (!m_roots[0].isEmpty()) m_present |= 0x1, initial = 0;
  }
  if (m_present == 0) return false;
  if (!filters.isEmpty()) m_filters = filters;
  if (filterIndex < static_cast<unsigned>(m_filters.size())) m_currentFilter = m_filters[static_cast<int>(filterIndex)].m_text;
  SetControlFlags(controlFlags);
  if (m_current.IsFSObject() && m_current.GetItemType() >= 0 && m_current.GetItemType() < 5 &&
      !m_roots[m_current.GetItemType()].isEmpty())
    initial = m_current.GetItemType();
  m_kind = -1;
  SelectRootKind(initial, 0);
  m_mapDrive->setVisible(initial == 0 || initial == 4);
  m_tree->setFocus();
  OnItemSelected();
  return true;
}

void CFileBrowserCtl::SetControlFlags(unsigned flags) {
  m_flags = flags;
  const bool several = (m_present & (m_present - 1)) != 0;
  for (int k = 0; k < 5; ++k) m_navButtons[k]->setVisible(m_present & (1u << k));
  const bool navigation = (flags & eShowNavBar) && several;
  m_navBar->setVisible(navigation);
  m_lookInLabel->setVisible(!navigation);
  m_fileNameBar->setVisible(flags & eShowFileNameBar);
  m_spacer->setVisible(flags & eShowFileNameBar);
  RefillFilters();
  if ((flags & eShowFileNameBar) && (flags & eShowFileTypesOnly)) {
    m_fileNameLabel->hide();
    m_fileName->hide();
    m_spacer->hide();
  }
  m_addressBar->setVisible(flags & eShowAddressBar);
  m_lookInBar1->setVisible((flags & eShowLookInBar) && navigation);
  m_lookInBar2->setVisible(flags & eShowLookInBar);
  RebuildLookIn();
}

void CFileBrowserCtl::RefillFilters() {
  m_fileTypes->clear();
  m_fileTypes->setEnabled(!m_filters.isEmpty());
  int row = 0;
  for (int i = 0; i < m_filters.size(); ++i) {
    m_fileTypes->addItem(m_filters[i].m_text);
    if (m_filters[i].m_text == m_currentFilter) row = i;
  }
  if (m_fileTypes->isEnabled()) {
    m_fileTypes->setCurrentIndex(row);
    m_currentFilter.clear();
    OnFilterActivated(m_fileTypes->itemText(row));
  }
  m_fileName->clear();
}

void CFileBrowserCtl::OnFilterActivated(const QString& text) {
  if (text == m_currentFilter) return;
  for (const CFilterDesc& f : m_filters)
    if (f.m_text == text) {
      SetFilter(f.m_masks);
      m_currentFilter = text;
      return;
    }
}

void CFileBrowserCtl::SetFilter(const QString& masks) {
  m_tree->SetFilterMasks(masks);
  const int kind = m_kind;
  if (kind < 0) return;
  m_kind = -1;
  FillTree(kind, -1, CFileBrowserTreeView::ItemOf(m_tree->currentItem()));
  m_kind = kind;
}

void CFileBrowserCtl::RebuildLookIn() {
  m_lookIn->clear();
  for (int k = 0; k < 5; ++k) {
    if (m_roots[k].isEmpty()) continue;
    m_lookIn->addItem(QIcon(Picture(kLooks[k].heading)), tr(kLooks[k].caption));
    m_lookIn->setItemData(m_lookIn->count() - 1, k, kLookInKind);
    m_lookIn->setItemData(m_lookIn->count() - 1, -1, kLookInEntry);
    m_firstEntry[k] = m_lookIn->count();
    for (int i = 0; i < m_roots[k].size(); ++i) {
      const ROOT_URL_ENTRY& e = m_roots[k][i];
      m_lookIn->addItem(QIcon(e.icon.isNull() ? Picture(kLooks[k].entry) : e.icon), QStringLiteral("    ") + e.name);
      m_lookIn->setItemData(m_lookIn->count() - 1, k, kLookInKind);
      m_lookIn->setItemData(m_lookIn->count() - 1, i, kLookInEntry);
    }
  }
}

bool CFileBrowserCtl::SelectRootKind(int kind, int entry) {
  if (kind < 0 || kind > 4 || m_roots[kind].isEmpty() || entry < 0 || entry >= m_roots[kind].size()) return false;
  const CFSItem item = m_current;
  FillTree(kind, entry, item);
  m_current = CFSItem();
  m_navButtons[kind]->setChecked(true);
  m_lookIn->setCurrentIndex(m_firstEntry[kind] + entry);
  m_kind = kind;
  emit FileNameEditChanged(m_fileName->text());
  return true;
}

void CFileBrowserCtl::FillTree(int kind, int entry, const CFSItem& item) {
  setUpdatesEnabled(false);
  if (kind != m_kind) {
    m_tree->clear();
    ApplyKind(kind);
    for (int i = 0; i < m_roots[kind].size(); ++i) m_tree->AddTopLevelItem(m_roots[kind][i], i);
  }
  if (entry >= 0 && entry < m_tree->topLevelItemCount()) {
    QTreeWidgetItem* row = m_tree->topLevelItem(entry);
    m_tree->setCurrentItem(row);
    row->setExpanded(true);
    m_tree->scrollToItem(row);
  }
  if (item.IsFSObject()) m_tree->BrowseTo(item);
  setUpdatesEnabled(true);
}

void CFileBrowserCtl::ApplyKind(int kind) {
  if (kind == 2) m_tree->SetBrowserMode(CFileBrowserTreeView::kDiscTypes);
  else if (m_kind == 2 || m_tree->BrowserMode() != m_mode) m_tree->SetBrowserMode(m_mode);
  m_mapDrive->setVisible(kind == 0 || kind == 4);
  if (!(m_flags & eShowEditAddressBar) || kind == m_kind) return;
  QLineEdit* edit = (m_flags & eShowAddressBar) ? m_address : m_fileName;
  if (kind == 0 || kind == 4) {
    edit->setReadOnly(false);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kPathExpression)), edit));
  } else if (edit == m_address) {
    edit->setReadOnly(true);
    edit->setValidator(nullptr);
  } else {
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(kFileNameExpression)), edit));
  }
}

void CFileBrowserCtl::OnItemSelected() {
  QTreeWidgetItem* row = m_tree->currentItem();
  if (!row) return;
  QTreeWidgetItem* top = row;
  while (top->parent()) top = top->parent();
  const int root = CFileBrowserTreeView::RootIndexOf(top);
  if (root >= 0 && m_kind >= 0) {
    m_navButtons[m_kind]->setChecked(true);
    m_lookIn->setCurrentIndex(m_firstEntry[m_kind] + root);
  }
  const CFSItem item = CFileBrowserTreeView::ItemOf(row);
  if (m_mode == CFileBrowserTreeView::kFilesAndFolders && !item.IsDir()) {
    const QString name = item.GetFileName();
    if (!name.isEmpty()) m_fileName->setText(name);
  }
  if (m_flags & eShowAddressBar) m_address->setText(item.GetPath());
  emit SelectionChanged(row);
}

QString CFileBrowserCtl::GetFileNameText(bool addExtension) const {
  QString text = m_fileName->text();
  if (!addExtension || !m_fileTypes->isEnabled() || text.endsWith(QLatin1Char('.'))) return text;
  const QString extension = text.section(QLatin1Char('.'), -1);
  QString masks;
  for (const CFilterDesc& f : m_filters)
    if (f.m_text == m_currentFilter) masks = f.m_masks;
  QString first;
  static const QRegularExpression split(QStringLiteral(";|\\s"));
  for (QString mask : masks.split(split, Qt::SkipEmptyParts)) {
    mask.remove(QLatin1Char(','));
    if (mask.isEmpty()) continue;
    if (mask == QLatin1String("*")) return text;
    const int dot = mask.lastIndexOf(QLatin1Char('.'));
    const QString maskExtension = dot >= 0 ? mask.mid(dot + 1) : QString();
    if (maskExtension.isEmpty()) continue;
    if (first.isEmpty()) first = maskExtension;
    if (text.contains(QLatin1Char('.')) && maskExtension.compare(extension, Qt::CaseInsensitive) == 0) return text;
  }
  if (!first.isEmpty() && !first.contains(QLatin1Char('*'))) text += QLatin1Char('.') + first;
  return text;
}

bool CFileBrowserCtl::GetSelectedItem(CFSItem* item, bool addExtension) {
  if (!item || !m_tree->currentItem()) return false;
  CFSItem result = CFileBrowserTreeView::ItemOf(m_tree->currentItem());
  if (m_mode == CFileBrowserTreeView::kFoldersOnly || (result.IsDir() && (m_flags & eCanAcceptFolder))) {
    const QString typed = GetFileNameText(false);
    if ((m_flags & eCanAcceptFolder) && typed.startsWith(QLatin1Char('.')) && result.IsDir())
      result.SetFileName(QStringLiteral("*") + typed);
  } else {
    const QString typed = GetFileNameText(addExtension);
    if (typed.isEmpty() && !(m_flags & eCanAcceptFolder)) return false;
    if (!result.IsDir()) {
      result.SetFileName(typed);
    } else {
      // A name typed under a folder names a file in it.
      result.SetRawPath(result.GetPath());
      result.SetFileName(typed);
    }
  }
  *item = result;
  return true;
}

void CFileBrowserCtl::BrowseToPath(const QString& path) {
  SetCurrentItem(CFSItem(path));
  if (!path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('\\'))) {
    // A path that led to a folder of its name opened that folder: it names
    // no file.
    const CFSItem reached = CFileBrowserTreeView::ItemOf(m_tree->currentItem());
    if (reached.IsDir() && QDir::cleanPath(reached.GetPath()) == QDir::cleanPath(path)) {
      m_fileName->clear();
      return;
    }
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    m_fileName->setText(path.mid((slash >= 0 ? slash : path.lastIndexOf(QLatin1Char('\\'))) + 1));
  }
}

void CFileBrowserCtl::SetCurrentItem(const CFSItem& item) {
  if (!item.IsFSObject()) {
    m_fileName->clear();
    return;
  }
  m_current = item;
  if (m_kind >= 0) {
    const int kind = item.GetItemType() >= 0 && item.GetItemType() < 5 ? item.GetItemType() : 0;
    if (kind == m_kind) {
      m_tree->BrowseTo(item);
      m_current = CFSItem();
    } else {
      SelectRootKind(kind, 0);
    }
    OnItemSelected();
  }
}

bool CFileBrowserCtl::SelectedFileExists() {
  if (m_kind == 2) return true;
  CFSItem item;
  if (!GetSelectedItem(&item, true) || GetFileNameText(true).isEmpty()) return false;
  return item.CheckFileExistance(QString());
}

QLineEdit* CFileBrowserCtl::ActiveEdit() const {
  if (m_flags & eShowAddressBar) return m_address;
  if (m_flags & eShowFileNameBar) return m_fileName;
  return m_lookIn->lineEdit();
}

bool CFileBrowserCtl::ActiveEditModified() const {
  QLineEdit* edit = ActiveEdit();
  return edit && edit->isModified();
}

QString CFileBrowserCtl::ActiveEditText() const {
  QLineEdit* edit = ActiveEdit();
  return edit ? edit->text() : QString();
}

void CFileBrowserCtl::returnPressed() {
  QLineEdit* edit = ActiveEdit();
  if (!edit) return;
  const QString text = edit->text();
  if ((edit == m_address || edit == m_fileName) && !edit->isModified()) return;
  // What is selected already needs no browsing. The name line's text is
  // part of the selected item, so there the tree's own row is compared: a
  // whole path typed there is a place to go to.
  CFSItem selected;
  if (edit == m_fileName)
    selected = CFileBrowserTreeView::ItemOf(m_tree->currentItem());
  else if (edit != m_lookIn->lineEdit())
    GetSelectedItem(&selected, false);
  if (!selected.GetPath().isEmpty() && selected.GetPath() == text) return;
  static const QRegularExpression place(QStringLiteral("(\\\\{1,2}|:|/|\\.{2,})"));
  const CFSItem typed(text);
  if (!typed.IsFSObject() || text.isEmpty()) {
    edit->setFocus();
    edit->selectAll();
    return;
  }
  if (place.match(text).hasMatch()) {
    BrowseToPath(text);
    // The name line keeps the name the place gave it: a whole path there
    // would name a file below the folder it leads to.
    if (edit == m_fileName) return;
  }
  edit->setText(text);
}

void CFileBrowserCtl::setFocus() { m_tree->setFocus(); }

void CFileBrowserCtl::OnRefresh() {
  QString path = m_startPath;
  const CFSItem item = CFileBrowserTreeView::ItemOf(m_tree->currentItem());
  if (item.IsFSObject()) path = item.GetPath();
  m_current = item;
  Initialize(m_flags, m_present, m_saveMode, m_mode, m_filters, m_enumerator, true,
             static_cast<unsigned>(std::max(0, m_fileTypes->currentIndex())), path);
}

void CFileBrowserCtl::Shutdown() {
  setUpdatesEnabled(false);
  m_tree->clear();
  setUpdatesEnabled(true);
}

bool CFileBrowserCtl::eventFilter(QObject* object, QEvent* event) {
  if (object == parentWidget() && event->type() == QEvent::Show && !event->spontaneous() && !m_startPath.isEmpty()) {
    BrowseToPath(m_startPath);
  } else if ((object == m_address || object == m_fileName) && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* edit = static_cast<QLineEdit*>(object);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && edit == ActiveEdit() && edit->isModified()) {
      returnPressed();
      return true;
    }
  }
  return QWidget::eventFilter(object, event);
}

void CFileBrowserCtl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F4) {
    m_lookIn->setFocus();
    m_lookIn->showPopup();
  } else if (event->key() == Qt::Key_F5) {
    OnRefresh();
  }
  QWidget::keyPressEvent(event);
}

void CFileBrowserCtl::OnLookInActivated(int index) {
  const int kind = m_lookIn->itemData(index, kLookInKind).toInt();
  const int entry = m_lookIn->itemData(index, kLookInEntry).toInt();
  SelectRootKind(kind, std::max(entry, 0));
  m_tree->setFocus();
}

void CFileBrowserCtl::OnNavButtonActivated(int kind) {
  SelectRootKind(kind, 0);
  m_tree->setFocus();
}

void CFileBrowserCtl::OnNewFolderClicked() { m_tree->CreateNewDir(); }
void CFileBrowserCtl::OnDelete() { m_tree->Delete(); }

void CFileBrowserCtl::OnTreeError(int code, const QString& text) {
  // An owner that takes the errors shows them its way; every other page that
  // holds the browser shows them in the library's box, so that no refusal
  // goes unsaid.
  if (isSignalConnected(QMetaMethod::fromSignal(&CFileBrowserCtl::BrowserError)))
    emit BrowserError(code, text);
  else
    IssueErrorMessage(window(), text);
}

void CFileBrowserCtl::OnEjectDisks() { EjectAllCDs(true); }

bool CFileBrowserCtl::EnterArchives() const { return m_tree->EnterArchives(); }
void CFileBrowserCtl::SetEnterArchives(bool on) { m_tree->SetEnterArchives(on); }
QString CFileBrowserCtl::LookInLabelCaption() const { return m_lookInCaption1->text(); }
void CFileBrowserCtl::SetLookInLabelCaption(const QString& text) {
  m_lookInCaption1->setText(text);
  m_lookInCaption2->setText(text);
  const bool navigation = m_navBar->isVisibleTo(this);
  m_lookInBar1->setVisible((m_flags & eShowLookInBar) && navigation && !text.isEmpty());
  m_lookInLabel->setVisible(!navigation && !text.isEmpty());
}
