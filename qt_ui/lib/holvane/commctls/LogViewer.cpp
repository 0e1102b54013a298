// The operation log viewer.
#include "qt_ui/lib/holvane/commctls/LogViewer.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/commctls/DiskNames.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/progress/WaitWindow.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {

const CClassFactoryRegistrar g_registerStubLogViewCtl("CStubLogViewCtl", [](QWidget* parent, const char* name) -> QWidget* {
  return new CStubLogViewCtl(parent, name);
});

constexpr int kTagRole = Qt::UserRole + 1;

std::uint32_t Word(const QByteArray& r, int offset) {
  std::uint32_t v;
  std::memcpy(&v, r.constData() + offset, 4);
  return v;
}

QString LocalTime(const QDate& date, const QTime& time) {
  return QDateTime(date, time, Qt::UTC).toLocalTime().time().toString(Qt::TextDate);
}

}  // namespace

CStubLogViewCtl::CStubLogViewCtl(QWidget* parent, const char* name) : QWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  if (auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance()))
    m_currentSince = app->GetStartTime().toUTC();
  auto* layout = new QVBoxLayout(this);
  auto* toolbar = new QHBoxLayout;
  const auto button = [&](const char* object, const QString& text, bool checkable) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(object));
    b->setText(text);
    b->setCheckable(checkable);
    toolbar->addWidget(b);
    return b;
  };
  auto* expand = button("m_lpExpandAll", tr("Expand All"), false);
  auto* collapse = button("m_lpCollapseAll", tr("Collapse All"), false);
  m_virtualButton = button("m_lpShowVirtualOps", tr("Show Virtual Operations"), true);
  m_mapButton = button("m_lpShowDiskMap", tr("Show Objects List"), true);
  m_emptyButton = button("m_lpShowEmptySessions", tr("Show Empty Sessions"), true);
  m_virtualButton->setChecked(m_showVirtual);
  toolbar->addStretch();
  layout->addLayout(toolbar);
  connect(expand, &QToolButton::clicked, this, &CStubLogViewCtl::OnExpandAll);
  connect(collapse, &QToolButton::clicked, this, &CStubLogViewCtl::OnCollapseAll);
  connect(m_virtualButton, &QToolButton::toggled, this, &CStubLogViewCtl::OnShowVirtual);
  connect(m_emptyButton, &QToolButton::toggled, this, &CStubLogViewCtl::OnShowEmpty);
  connect(m_mapButton, &QToolButton::toggled, this, [this](bool list) {
    m_diskPages->setCurrentIndex(list ? 1 : 0);
    m_mapButton->setText(list ? tr("Show Disk Map") : tr("Show Objects List"));
  });

  auto* main = new QSplitter(Qt::Horizontal, this);
  main->setObjectName(QStringLiteral("m_mainSplitter"));
  m_sessions = new QTreeWidget(main);
  m_sessions->setObjectName(QStringLiteral("m_lpSessionList"));
  m_sessions->setHeaderLabels({tr("Start date"), tr("Start time"), tr("End time")});
  m_sessions->setRootIsDecorated(false);
  // The disks stay in view below the operations, also for a session that
  // only logged its disks.
  auto* disks = new QSplitter(Qt::Vertical, main);
  disks->setObjectName(QStringLiteral("m_diskViewSplitter"));
  m_operationsStack = new QStackedWidget(disks);
  m_operationsStack->setObjectName(QStringLiteral("m_lpOperationsStack"));
  m_emptyMessage = new QLabel(m_operationsStack);
  m_emptyMessage->setObjectName(QStringLiteral("m_emptyListMessage"));
  m_emptyMessage->setWordWrap(true);
  connect(m_emptyMessage, &QLabel::linkActivated, this, [this] { m_virtualButton->setChecked(true); });
  m_operationsStack->addWidget(m_emptyMessage);
  m_operations = new QTreeWidget(m_operationsStack);
  m_operations->setObjectName(QStringLiteral("m_lpOperationList"));
  m_operations->setHeaderHidden(true);
  m_operations->setColumnCount(2);
  m_operationsStack->addWidget(m_operations);
  // The logged disks as a map (page 0) or as a table (page 1).
  m_diskPages = new QStackedWidget(disks);
  m_diskPages->setObjectName(QStringLiteral("m_DiskView"));
  m_diskMap = new CUDRContainer(m_diskPages, "m_lpUDRContainer");
  m_diskMap->SetLines(2);
  m_diskMap->SetShowMinLines(true);
  m_diskMap->setMinimumHeight(12);
  m_diskPages->addWidget(m_diskMap);
  m_objects = new QTreeWidget(m_diskPages);
  m_diskPages->addWidget(m_objects);
  m_objects->setObjectName(QStringLiteral("m_lpObjectList"));
  m_objects->setHeaderLabels({tr("Object name"), tr("Volume label"), tr("Partition ID string"), tr("File System"),
                              tr("Cluster size"), tr("Size"), tr("Used space"), tr("Start in sector"),
                              tr("Start cylinder"), tr("Start head"), tr("Start sector"), tr("End in sector"),
                              tr("End cylinder"), tr("End head"), tr("End sector"), tr("Object type")});
  main->setStretchFactor(1, 3);
  layout->addWidget(main, 1);
  m_details = new QLabel(this);
  m_details->setObjectName(QStringLiteral("m_operationDetails"));
  layout->addWidget(m_details);
  connect(&m_parser, &CLogParser::Error, this, &CStubLogViewCtl::OnParsingError);
  connect(&m_parser, &CLogParser::NextSession, this, &CStubLogViewCtl::OnNextSession);
  connect(m_sessions, &QTreeWidget::currentItemChanged, this, &CStubLogViewCtl::OnSelectSession);
}

CStubLogViewCtl::~CStubLogViewCtl() { m_parser.Close(); }

bool CStubLogViewCtl::SetLogFile(const QString& fileName) {
  m_fileName = fileName;
  if (fileName.isEmpty()) return false;
  m_parser.Close();
  m_sessions->clear();
  m_tags.clear();
  m_operations->clear();
  m_objects->clear();
  m_contentRead = false;
  bool ok;
  {
    CWaitWindow wait(window());
    wait.SetMessage(tr("<nobr>Loading log file, this can take a minute, please wait...</nobr>"));
    wait.SetIcon(QStringLiteral("clock_large"));
    wait.ShowProgress(true);
    wait.ShowCancel(true);
    connect(&m_parser, &CLogParser::ParsingProgress, &wait, &CWaitWindow::OnProgressStep);
    connect(&wait, &CWaitWindow::CancelOperation, &m_parser, &CLogParser::OnCancel);
    wait.ShowNow();
    ok = m_parser.Parse(fileName);
  }
  for (int i = 0; i < m_sessions->topLevelItemCount(); ++i)
    if (!m_sessions->topLevelItem(i)->isHidden()) {
      m_sessions->setCurrentItem(m_sessions->topLevelItem(i));
      break;
    }
  if (!m_sessions->currentItem() && m_sessions->topLevelItemCount() > 0)
    m_sessions->setCurrentItem(m_sessions->topLevelItem(0));
  for (int c = 0; c < 3; ++c) m_sessions->resizeColumnToContents(c);
  return ok;
}

bool CStubLogViewCtl::IsCurrent(const QRV_SESSION_TAG& tag) const {
  // Both sides in UTC: the journal writes UTC times.
  return m_currentSince.isValid() && tag.StartUtc() >= m_currentSince;
}

void CStubLogViewCtl::OnNextSession(const QRV_SESSION_TAG* tag) {
  if (!tag) return;
  m_tags.append(*tag);
  const QDateTime start = tag->StartUtc().toLocalTime();
  const bool ended = tag->endDate.isValid();
  auto* row = new QTreeWidgetItem(m_sessions, {start.date().toString(Qt::ISODate), start.time().toString(Qt::TextDate),
                                               ended ? LocalTime(tag->endDate, tag->endTime) : tr("Not available")});
  // Rows sort by their UTC start.
  row->setData(0, Qt::UserRole, tag->StartUtc());
  row->setData(0, kTagRole, static_cast<int>(m_tags.size() - 1));
  if (!ended)
    for (int c = 0; c < 3; ++c) row->setForeground(c, QColor(Qt::red));
  row->setHidden(!(IsCurrent(*tag) || m_showEmpty || (tag->hasOperations && (tag->applied || m_showVirtual))));
}

void CStubLogViewCtl::ApplyFilters() {
  for (int i = 0; i < m_sessions->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = m_sessions->topLevelItem(i);
    const QRV_SESSION_TAG& tag = m_tags[row->data(0, kTagRole).toInt()];
    row->setHidden(!(IsCurrent(tag) || m_showEmpty || (tag.hasOperations && (tag.applied || m_showVirtual))));
  }
  for (int i = 0; i < m_sessions->topLevelItemCount(); ++i)
    if (!m_sessions->topLevelItem(i)->isHidden()) {
      m_sessions->setCurrentItem(m_sessions->topLevelItem(i));
      break;
    }
}

void CStubLogViewCtl::OnSelectSession() {
  QTreeWidgetItem* row = m_sessions->currentItem();
  if (!row) return;
  const QRV_SESSION_TAG& tag = m_tags[row->data(0, kTagRole).toInt()];
  CWaitCursor wait{QCursor(Qt::WaitCursor)};
  LogSessionData data;
  m_contentRead = m_parser.ParseSessionContent(tag.startOffset, &data);
  if (!m_contentRead) return;
  m_session = data;
  FillDisks();
  RefreshOperations();
}

void CStubLogViewCtl::FillDisks() {
  m_objects->clear();
  FillDiskMap();
  QMap<quint32, QTreeWidgetItem*> disks;
  for (const LogDiskEntry& d : m_session.disks) {
    const quint32 number = Word(d.diskInfo, 324);
    // A disk logged twice shows its last state.
    delete disks.take(number);
    auto* row = new QTreeWidgetItem;
    row->setText(0, GetDiskDisplayName(d.diskInfo.constData()));
    row->setText(5, GetFormattedSize(static_cast<quint64>(Word(d.diskInfo, 352)) * 512));
    row->setText(11, QString::number(static_cast<qint64>(Word(d.diskInfo, 352)) - 1));
    row->setText(12, QString::number(Word(d.diskInfo, 332)));
    row->setText(13, QString::number(Word(d.diskInfo, 336)));
    row->setText(14, QString::number(Word(d.diskInfo, 340)));
    row->setText(15, GetDiskTypeText(d.diskInfo.constData()));
    QTreeWidgetItem* extended = nullptr;
    quint32 containerStart = 0, containerEnd = 0;
    quint32 previousEnd = 0;
    bool first = true;
    for (const QByteArray& p : d.partitions) {
      const std::uint8_t flags = static_cast<std::uint8_t>(p[985]);
      auto* parent = (flags & 0x01) || !extended ? row : extended;
      auto* item = new QTreeWidgetItem(parent);
      const int kind = GetPartitionKind(p.constData());
      const quint32 start = Word(p, 376), end = Word(p, 380);
      item->setText(0, GetPartitionShortName(p.constData()));
      item->setText(1, GetLabelText(p.constData() + 1017, static_cast<int>(strnlen(p.constData() + 1017, 259))));
      item->setText(2, GetPartitionIdName(static_cast<std::uint8_t>(p[344])));
      item->setText(3, GetFSKindName(kind));
      const bool free = flags & 0x42;
      if (static_cast<std::uint8_t>(p[951])) item->setText(4, GetFormattedSize(static_cast<quint64>(static_cast<std::uint8_t>(p[951])) * 512));
      item->setText(5, GetFormattedSize(static_cast<quint64>(Word(p, 348)) * 512));
      if (!free && Word(p, 957) != 0xFFFFFFFFu) item->setText(6, GetFormattedSize(static_cast<quint64>(Word(p, 957)) * 512));
      item->setText(7, QString::number(start));
      item->setText(11, QString::number(end));
      for (int i = 0; i < 3; ++i) {
        item->setText(8 + i, QString::number(Word(p, 384 + 4 * i)));
        item->setText(12 + i, QString::number(Word(p, 396 + 4 * i)));
      }
      item->setText(15, GetPartitionTypeText(p.constData()));
      item->setIcon(0, QIcon(QPixmap::fromImage(LoadResourceImage(GetFSKindKey(kind).toLower() + QStringLiteral("_small")))));
      // Bounds: inside the container, not overlapping the previous one.
      const bool inside = parent != extended || (start >= containerStart && end <= containerEnd);
      const bool overlaps = !first && parent == row && start <= previousEnd;
      if (!inside || overlaps) {
        for (int c = 0; c < 16; ++c) item->setForeground(c, QColor(Qt::red));
        item->setText(3, GetFSKindName(1));
      }
      if (flags & 0x02) {
        extended = item;
        containerStart = start;
        containerEnd = end;
      }
      if (parent == row) {
        previousEnd = end;
        first = false;
      }
    }
    disks.insert(number, row);
  }
  for (QTreeWidgetItem* row : disks) m_objects->addTopLevelItem(row);
  m_objects->expandAll();
  for (int c = 0; c < 16; ++c) m_objects->resizeColumnToContents(c);
}

// One row per disk: its partitions, extended partitions with their logical
// ones, and free space, in sectors as logged; a disk logged twice shows its
// last state.
void CStubLogViewCtl::FillDiskMap() {
  m_diskMap->EnableUpdates(false);
  m_diskMap->DeleteAllItems();
  QMap<quint32, const LogDiskEntry*> last;
  QList<quint32> order;
  for (const LogDiskEntry& d : m_session.disks) {
    const quint32 number = Word(d.diskInfo, 324);
    if (!last.contains(number)) order << number;
    last[number] = &d;
  }
  int id = 0;
  for (quint32 number : order) {
    const LogDiskEntry& d = *last[number];
    auto* disk = new CUDRHDDItem(m_diskMap, "disk");
    const quint64 sectors = Word(d.diskInfo, 352);
    disk->SetCaption(GetDiskDisplayName(d.diskInfo.constData()));
    disk->SetItemID(++id);
    disk->SetItemConstraint(eCurrentExtent, _ItemConstraints{sectors, 0, sectors ? sectors - 1 : 0});
    CUDRItem* extended = nullptr;
    for (const QByteArray& p : d.partitions) {
      const std::uint8_t flags = static_cast<std::uint8_t>(p[985]);
      const quint64 start = Word(p, 376), end = Word(p, 380);
      if (end < start) continue;  // a record that lies: not drawn
      QObject* parent = (flags & 0x01) || !extended ? static_cast<QObject*>(disk) : extended;
      CUDRPartItem* item = (flags & 0x02) ? new CUDRExtPartItem(parent, "extended") : new CUDRPartItem(parent, "partition");
      const int kind = GetPartitionKind(p.constData());
      item->SetItemID(++id);
      item->SetCaption(GetPartitionShortName(p.constData()));
      item->SetTotalSectors(end - start + 1);
      item->SetItemConstraint(eCurrentExtent, _ItemConstraints{end - start + 1, start, end});
      if (flags & 0x02) {
        extended = item;
      } else if (flags & 0x40) {
        item->SetObjectType(kUdrFreeSpace);
      } else {
        item->SetFileSystemName(GetFSKindName(kind));
        const quint32 used = Word(p, 957);
        if (used != 0xFFFFFFFFu && used <= end - start + 1) item->SetFreeSectors(end - start + 1 - used);
        item->SetItemColor(QColor::fromHsv((kind * 47) % 360, 150, 200), kind);
      }
    }
  }
  m_diskMap->RecalcLayout();
  m_diskMap->EnableUpdates(true);
}

QString CStubLogViewCtl::SummaryText() const { return m_details->text(); }

void CStubLogViewCtl::RefreshOperations() {
  if (!m_contentRead) return;
  m_operations->clear();
  int added = 0;
  for (const LogEvent& e : m_session.events) {
    if (e.isVirtual && !m_showVirtual) continue;
    const bool failed = e.error != 0;
    auto* entry = new QTreeWidgetItem(m_operations);
    entry->setText(0, tr("%1, [%2], %3").arg(e.description, e.isVirtual ? tr("virtual") : tr("committed"),
                                             failed ? tr("failed") : tr("succeeded")));
    entry->setIcon(0, QIcon(QPixmap::fromImage(LoadResourceImage(failed ? "error_small" : "done_small"))));
    new QTreeWidgetItem(entry, {tr("Start time:"), LocalTime(e.date, e.time)});
    new QTreeWidgetItem(entry, {tr("Type of operation:"), e.isVirtual ? tr("Virtual") : tr("Committed")});
    QString result = tr("Succeeded");
    if (failed) GetErrorDescription(static_cast<unsigned long>(e.error), nullptr, result);
    new QTreeWidgetItem(entry, {tr("Result:"), result});
    entry->setExpanded(!m_collapsed);
    ++added;
  }
  m_operations->resizeColumnToContents(0);
  const int total = static_cast<int>(m_session.events.size());
  const int virtuals = m_session.virtualCount, committed = m_session.committed;
  QString summary;
  if (virtuals && committed)
    summary = m_showVirtual ? tr("Total: %1 operations, %2 virtual and %3 committed").arg(total).arg(virtuals).arg(committed)
                            : tr("Total: %1 operations, %2 virtual (hidden now) and %3 committed").arg(total).arg(virtuals).arg(committed);
  else if (virtuals)
    summary = virtuals == 1 ? tr("One virtual operation") : tr("%1 virtual operations").arg(total);
  else if (committed)
    summary = committed == 1 ? tr("One committed operation") : tr("%1 committed operations").arg(total);
  QString ending;
  if (!m_session.endDate.isValid()) {
    const QRV_SESSION_TAG& tag = m_tags[m_sessions->currentItem()->data(0, kTagRole).toInt()];
    ending = IsCurrent(tag) ? tr("<br><nobr>This session has not finished yet. It is the current session.")
                            : tr("<br><nobr><b>Warning:</b> This session did not finish correctly.");
  }
  m_details->setText(summary + ending);
  m_emptyMessage->setText(QStringLiteral("<center>%1</center>")
                              .arg(total ? tr("No operations have been found for the selected session. Perhaps, all operations were performed virtually.<br>You may <a href='on'>turn on \"Show Virtual Operations\" filter</a> to see virtual operations.") + ending
                                         : tr("No operations have been found for the selected session.") + ending));
  m_operationsStack->setCurrentIndex(added ? 1 : 0);
}

void CStubLogViewCtl::OnShowVirtual(bool show) {
  if (m_virtualButton->isChecked() != show) m_virtualButton->setChecked(show);
  if (show == m_showVirtual) return;
  m_showVirtual = show;
  if (!m_contentRead) return;
  ApplyFilters();
  RefreshOperations();
}

void CStubLogViewCtl::OnShowEmpty(bool show) {
  if (m_emptyButton->isChecked() != show) m_emptyButton->setChecked(show);
  if (show == m_showEmpty) return;
  m_showEmpty = show;
  if (!m_contentRead) return;
  ApplyFilters();
  RefreshOperations();
}

void CStubLogViewCtl::OnExpandAll() {
  m_collapsed = false;
  m_operations->expandAll();
}

void CStubLogViewCtl::OnCollapseAll() {
  m_collapsed = true;
  m_operations->collapseAll();
}

void CStubLogViewCtl::OnParsingError(quint32 code, qint64 offset) {
  QString text;
  if (code <= 38) text = tr("File <b>%1</b> parsing error. Expected <b>%2</b> at position %3").arg(m_fileName, CLogParser::GetTokenName(code)).arg(offset);
  else if (code == 39) text = tr("File <b>%1</b> parsing error. Unexpected end of file at position %2").arg(m_fileName).arg(offset);
  else if (code == 40) text = tr("Log parser error. File <b>%1</b> opening error").arg(m_fileName);
  else text = tr("File <b>%1</b> reading error.").arg(m_fileName);
  IssueErrorMessage(this, text);
}
