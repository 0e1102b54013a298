// The console's task entries, tree items, task collection, list orders and
// saved expand state.
#include "ostrel/Corvane/Items.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QHeaderView>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QUuid>
#include <algorithm>

#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/commctls/RichText.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "platform/win32/Guid.h"

namespace {

QString TrOSTRELConsole(const char* text) { return QCoreApplication::translate("COSTRELConsole", text); }

constexpr int kLabelFlags = Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine;
constexpr int kValueFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;

CRTIItemBase* LastRoot(CRichTextList* list) { return list->Roots().isEmpty() ? nullptr : list->Roots().last(); }

bool RunLater(const OSTREL_RUN_INFO& a, const OSTREL_RUN_INFO& b) {
  const auto key = [](const OSTREL_RUN_INFO& r) {
    return (quint64(std::uint32_t(r.startTime.data.startDate)) << 32) | std::uint32_t(r.startTime.data.startTime);
  };
  return key(a) > key(b);
}

}  // namespace

bool AskDelete(QWidget* parent, const QString& text, const QString& details) {
  return VandrelMsgBox(parent, text, details, QString(), QString(), kIconWarning, kBtnDelete | kMsgBtnDefault,
                       kBtnNo | kMsgBtnEscape, 0, QString(), nullptr) == int(kBtnDelete);
}

QString MakeLink(const QString& command, const QString& guidText, const QString& extra) {
  QString link = QStringLiteral("%1?TaskID=%2").arg(command, guidText);
  if (!extra.isEmpty()) link += QLatin1Char('&') + extra;
  return link;
}

bool ParseLink(const QString& link, QString* command, QMap<QString, QString>* pairs) {
  static const QRegularExpression whole(QStringLiteral("^([^?]+)\\?(.*)$"),
                                        QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch m = whole.match(link);
  if (!m.hasMatch()) return false;
  *command = m.captured(1);
  const QString query = m.captured(2);
  static const QRegularExpression pair(QStringLiteral("([^=]+)=([^&]+)&?"));
  qsizetype at = 0;
  for (;;) {
    const QRegularExpressionMatch p = pair.match(query, at);
    if (!p.hasMatch()) break;
    pairs->insert(p.captured(1), p.captured(2));
    at = p.capturedEnd(0);
    if (p.capturedLength(0) == 0) break;
  }
  return true;
}

std::uint32_t NewTaskGuid(GUID* guid) {
  const HRESULT r = CoCreateGuid(guid);
  return (r == 0 || r == 1824) ? 0 : CKadremLayer::Translate(std::uint32_t(r));
}

QString EncodeGroupName(const QString& name) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
  const QByteArray bytes = name.toUtf8();
  QString out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | std::uint8_t(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += QLatin1Char(kAlphabet[(acc >> bits) & 0x3F]);
    }
    acc &= (1u << bits) - 1;
  }
  return out;
}

QString BareGuid(const QString& guidText) { return guidText.left(37).remove(QLatin1Char('{')); }

// ---- task entry ----

CTaskItem::CTaskItem(void* parentHandle, HKADREMTASK task, CClientItem* owner, const OSTREL_TASK_INFO& record)
    : m_record(record), m_owner(owner), m_task(task), m_parent(parentHandle) {
  setObjectName(QStringLiteral("CTaskItem"));
}

std::uint32_t CTaskItem::Remove(CKadremLayer* layer) {
  return m_task ? layer->DeleteTask(m_task) : layer->DeleteTasks(m_record.guid);
}

void CTaskItem::ItemStateChanged(bool expanded) {
  if (m_holder) m_holder->insert(GuidText(), expanded);
}

bool CTaskItem::IsTaskClient(const OSTREL_TASK_INFO& record, const QString& folder) {
  return record.clients.contains(folder);
}

void CTaskItem::SortRuns(QList<OSTREL_RUN_INFO>* runs) { std::stable_sort(runs->begin(), runs->end(), RunLater); }

void CTaskItem::AddRunRow(QObject* tableObject, int row, const RunRow& r) {
  auto* table = static_cast<CRTITable*>(tableObject);
  const char* point = r.storeStatus == 0 ? "232-point_green.png"
                      : r.scriptStatus != 0 ? "233-point_red.png"
                                            : "234-point_yellow.png";
  table->SetCellItem(new CRTIText(table, "runTime", r.firstCell, corvaneimages::Pixmap(point), kValueFlags), row, 0, 0, 0);
  if (r.storeStatus != 0) {
    table->SetCellItem(new CRTIText(table, "runResult", r.result, QPixmap(), kValueFlags), row, 1, 0, 0);
  } else {
    const QString extra = QStringLiteral("LogPathTail=%1&ClientName=%2&ClientDesc=%3")
                              .arg(r.logPathTail, r.clientName, r.clientDescription);
    table->SetCellItem(new CRTIHyperLink(table, "runLog", r.result, MakeLink(QStringLiteral("ViewLog"), GuidText(), extra),
                                         QPixmap(), kValueFlags),
                       row, 1, 0, 0);
  }
}

void CTaskItem::FillRichText(TaskExpandStates* holder, CRichTextList* list, CKadremLayer*, bool showRunCount) {
  m_holder = holder;
  const QString guid = GuidText();
  const QPixmap icon = m_record.status == KADREM_STATUS_ASSIGNED  ? corvaneimages::Pixmap("031-clock.png")
                       : m_record.status == KADREM_STATUS_RUNNING ? corvaneimages::Pixmap("212-thunderbolt.png")
                                                                  : QPixmap();
  const bool readOnly = !(m_record.flags & KADREM_TASK_CAN_EDIT);
  const QString schedule = m_record.schedule.GetDescription();
  const QString description = m_record.description.isEmpty() ? TrOSTRELConsole("Not available...") : m_record.description;
  const QString title = QStringLiteral("<b>%1</b> (%2)").arg(m_record.name, CKadremLayer::GetStatusText(m_record.status));

  auto* root = new CRTIRoot(list, "root", LastRoot(list));
  auto* area = new CRTIExpandArea(root, "MainExpandArea", title, icon, true);
  bool expanded = true;
  if (holder) {
    if (!holder->contains(guid)) holder->insert(guid, true);
    expanded = holder->value(guid);
  }
  area->SetExpanded(expanded);
  area->SetExpandSignStyle(CRTIExpandArea::EXPAND_SIGN_LISTVIEW);
  area->SetTitleFont(QApplication::font());
  connect(area, &CRTIExpandArea::StateChanged, this, &CTaskItem::ItemStateChanged);

  auto* props = new CRTITable(area, "properties", 0, 2);
  props->SetCellItem(new CRTIText(props, "l", TrOSTRELConsole("Description:"), QPixmap(), kLabelFlags), 0, 0, 0, 0);
  props->SetCellItem(new CRTIText(props, "v", description, QPixmap(), kValueFlags), 0, 1, 0, 0);
  props->SetCellItem(new CRTIText(props, "l", TrOSTRELConsole("Schedule:"), QPixmap(), kLabelFlags), 1, 0, 0, 0);
  if (readOnly)
    props->SetCellItem(new CRTIText(props, "v", schedule, QPixmap(), kValueFlags), 1, 1, 0, 0);
  else
    props->SetCellItem(new CRTIHyperLink(props, "scheduleLink", schedule,
                                         MakeLink(QStringLiteral("TaskSchedule"), guid, QString()), QPixmap(), kValueFlags),
                       1, 1, 0, 0);
  if (showRunCount) {
    const QString count = m_record.runCount == 0   ? TrOSTRELConsole("Not yet")
                          : m_record.runCount == 1 ? TrOSTRELConsole("Once")
                                                   : TrOSTRELConsole("%1 times").arg(m_record.runCount);
    props->SetCellItem(new CRTIText(props, "l", TrOSTRELConsole("Carried out:"), QPixmap(), kLabelFlags), 2, 0, 0, 0);
    props->SetCellItem(new CRTIText(props, "v", count, QPixmap(), kValueFlags), 2, 1, 0, 0);
  }
  new CRTISeparator(area, "separator", 2, 0);
  auto* links = new CRTITable(area, "links", 1, 0);
  links->SetCellItem(new CRTIHyperLink(links, "editLink", readOnly ? TrOSTRELConsole("Task Properties") : TrOSTRELConsole("Change Task"),
                                       MakeLink(QStringLiteral("EditTask"), guid,
                                                QStringLiteral("ReadOnly=%1&").arg(readOnly ? 1 : 0)),
                                       readOnly ? corvaneimages::Pixmap("task16.png") : corvaneimages::Pixmap("acChangeTask.png"), kValueFlags),
                     0, 0, 0, 0);
  if (m_record.flags & KADREM_TASK_CAN_DELETE)
    links->SetCellItem(new CRTIHyperLink(links, "deleteLink", TrOSTRELConsole("Delete Task"),
                                         MakeLink(QStringLiteral("DeleteTask"), guid, QString()),
                                         corvaneimages::Pixmap("acDeleteTask.png"), kValueFlags),
                       0, 1, 0, 0);
  new CRTISeparator(area, "separator2", 2, 0);
  auto* runsArea = new CRTIExpandArea(area, "RunsArea", TrOSTRELConsole("Runs history"), QPixmap(), true);
  runsArea->SetExpandSignStyle(CRTIExpandArea::EXPAND_SIGN_LISTVIEW);
  runsArea->SetDrawBorder(false);
  runsArea->SetFillTitle(false);

  QList<OSTREL_RUN_INFO> runs = m_record.runs;
  SortRuns(&runs);
  const auto noHistory = [&] {
    auto* table = new CRTITable(runsArea, "runs", 1, 1);
    auto* text = new CRTIText(table, "none", TrOSTRELConsole("No history entries are available"), QPixmap(), Qt::AlignCenter);
    text->SetTextColor(QColor(100, 100, 100));
    table->SetCellItem(text, 0, 0, 0, 0);
  };
  if (runs.isEmpty()) {
    noHistory();
    return;
  }
  if (m_task || !m_parent) {
    auto* table = new CRTITable(runsArea, "runs", 0, 2);
    QFont bold = table->GetFont();
    bold.setWeight(QFont::Bold);
    auto* dateHeader = new CRTIText(table, "h", TrOSTRELConsole("Date and time"), QPixmap(), kValueFlags);
    auto* resultHeader = new CRTIText(table, "h", TrOSTRELConsole("Result"), QPixmap(), kValueFlags);
    dateHeader->SetFont(bold);
    resultHeader->SetFont(bold);
    table->SetCellItem(dateHeader, 0, 0, 0, 0);
    table->SetCellItem(resultHeader, 0, 1, 0, 0);
    int row = 1;
    for (const OSTREL_RUN_INFO& run : runs) {
      RunRow r;
      r.storeStatus = run.kadremStatus != 0 ? -1 : 0;
      r.scriptStatus = int(run.scriptStatus);
      GetConsoleErrorText(run.scriptStatus, r.result);
      if (run.kadremStatus != 0) r.result += TrOSTRELConsole(" (Log file is not available)");
      r.firstCell = run.startTime.GetDateTimeText();
      if (m_owner) {
        r.logPathTail = QStringLiteral("%1%2%3").arg(m_owner->GetFolderName(), QDir::separator(), run.log);
        r.clientName = m_owner->GetName();
        r.clientDescription = m_owner->GetDescription();
      }
      AddRunRow(table, row++, r);
    }
    return;
  }
  for (const OSTREL_RUN_INFO& run : runs) {
    const QString runTitle = QStringLiteral("<b>%1</b> (%2)")
                                 .arg(run.startTime.GetDateTimeText(),
                                      run.failed ? TrOSTRELConsole("Some clients failed") : TrOSTRELConsole("All clients succeeded"));
    auto* runArea = new CRTIExpandArea(runsArea, "RunArea", runTitle, QPixmap(), true);
    runArea->SetExpandSignStyle(CRTIExpandArea::EXPAND_SIGN_LISTVIEW);
    runArea->SetDrawBorder(false);
    runArea->SetTitleFont(QApplication::font());
    auto* table = new CRTITable(runArea, "runs", 0, 2);
    int row = 1;
    for (RunRow r : run.rows) {
      GetConsoleErrorText(std::uint32_t(r.scriptStatus), r.result);
      if (r.storeStatus != 0) r.result += TrOSTRELConsole(" (Log file is not available)");
      AddRunRow(table, row++, r);
    }
  }
}

void CTaskItem::MergeSharedRuns(OSTREL_TASK_INFO* record, const QList<ClientTaskRuns*>& clients) {
  const QString g = ::GuidText(record->guid);
  QMap<QString, OSTREL_RUN_INFO> merged;
  for (const ClientTaskRuns* c : clients) {
    const auto t = c->tasks.constFind(g);
    if (t == c->tasks.constEnd()) continue;
    for (auto it = t->runs.constBegin(); it != t->runs.constEnd(); ++it) {
      if (merged.contains(it.key())) continue;
      OSTREL_RUN_INFO r = it.value();
      r.rows.clear();
      r.failed = 0;
      for (const ClientTaskRuns* d : clients) {
        RunRow row;
        const auto dt = d->tasks.constFind(g);
        if (dt != d->tasks.constEnd() && dt->runs.contains(it.key())) {
          const OSTREL_RUN_INFO& dr = dt->runs[it.key()];
          row.storeStatus = dr.kadremStatus;
          row.scriptStatus = int(dr.scriptStatus);
          row.logPathTail = QStringLiteral("%1%2%3").arg(d->client.folder, QDir::separator(), dr.log);
        } else if (dt != d->tasks.constEnd() || IsTaskClient(*record, d->client.folder)) {
          // A client that holds the task and has no run under this key
          // missed it, in a group's list as much as in the tasks view.
          row.storeStatus = int(OSTREL_E_RUN_MISSED);
          row.scriptStatus = int(OSTREL_E_RUN_MISSED);
        } else {
          continue;
        }
        row.firstCell = d->client.description.isEmpty()
                            ? d->client.displayName
                            : QStringLiteral("%1 (%2)").arg(d->client.displayName, d->client.description);
        row.clientName = d->client.displayName;
        row.clientDescription = d->client.description;
        // A run whose script failed is a failed client as much as one the
        // agent could not run.
        if (row.storeStatus != 0 || row.scriptStatus != 0) r.failed = 1;
        r.rows.append(row);
      }
      merged.insert(it.key(), r);
    }
  }
  for (const OSTREL_RUN_INFO& r : merged) record->runs.append(r);
  record->runCount += std::uint32_t(merged.size());
  SortRuns(&record->runs);
}

// ---- collection ----

void CTaskItemCollection::Add(CTaskItem* item) {
  m_list.append(item);
  m_map.insert(item->GuidText(), item);
}

void CTaskItemCollection::Remove(const QString& guidText) {
  CTaskItem* item = m_map.value(guidText);
  if (!item || !m_list.contains(item)) return;
  m_list.removeAll(item);
  m_map.remove(guidText);
  delete item;
}

void CTaskItemCollection::Sort() {
  const auto compare = [this](const CTaskItem* a, const CTaskItem* b) {
    const long long d = (long long)b->Record().status - (long long)a->Record().status;
    if (m_mode == 0 || d != 0) return d < 0;
    return b->GetName() < a->GetName();
  };
  m_mode = 0;
  std::stable_sort(m_list.begin(), m_list.end(), compare);
  m_mode = 1;
  std::stable_sort(m_list.begin(), m_list.end(), compare);
}

void CTaskItemCollection::Clear() {
  qDeleteAll(m_list);
  m_list.clear();
  m_map.clear();
}

// ---- orders ----

int PinnedCompare(bool thisPinned, bool otherPinned, bool ascending) {
  if (otherPinned) return ascending ? 1 : -1;
  if (thisPinned) return ascending ? -1 : 1;
  return 0;
}

namespace {
bool Ascending(const QTreeWidgetItem* item) {
  const QTreeWidget* view = item->treeWidget();
  return !view || view->header()->sortIndicatorOrder() == Qt::AscendingOrder;
}
int SortColumn(const QTreeWidgetItem* item) {
  const QTreeWidget* view = item->treeWidget();
  return view ? view->sortColumn() : 0;
}
}  // namespace

CTreeItem::CTreeItem(QTreeWidget* view, int type) : QTreeWidgetItem(view, type) {}
CTreeItem::CTreeItem(QTreeWidgetItem* parent, int type) : QTreeWidgetItem(parent, type) {}

bool CTreeItem::operator<(const QTreeWidgetItem& other) const {
  const auto* o = dynamic_cast<const CTreeItem*>(&other);
  const bool asc = Ascending(this);
  if (o) {
    if (const int p = PinnedCompare(pinned, o->pinned, asc)) return p < 0;
    if (SortColumn(this) == 1 && (type() == kRttiGroup || o->type() == kRttiGroup)) return asc;
  }
  return QTreeWidgetItem::operator<(other);
}

bool CTaskListItem::operator<(const QTreeWidgetItem& other) const {
  const auto* o = dynamic_cast<const CTaskListItem*>(&other);
  const bool asc = Ascending(this);
  if (o) {
    if (const int p = PinnedCompare(pinned, o->pinned, asc)) return p < 0;
    if (SortColumn(this) == 1 && (m_kind == kRowTemplate || o->m_kind == kRowTemplate)) return asc;
  }
  return QTreeWidgetItem::operator<(other);
}

// ---- expand state ----

void WriteStates(const TaskExpandStates& states, CXMLSettingsBlock block, bool current) {
  for (auto it = states.constBegin(); it != states.constEnd(); ++it) {
    const QString name = QStringLiteral("ID_") + BareGuid(it.key());
    block.PutAttribute(name, QStringLiteral("Expanded"), it.value() ? QStringLiteral("true") : QStringLiteral("false"));
    if (current) block.PutAttribute(name, QStringLiteral("Current"), QStringLiteral("true"));
  }
}

void ReadStates(const CXMLSettingsBlock& block, TaskExpandStates* states) {
  if (!block.IsValid()) return;
  CXMLSettingsBlock child = block.GetFirstChildBlock(QStringLiteral("./*"));
  while (child.IsValid()) {
    const QString name = child.GetName();
    if (name.contains(QStringLiteral("ID_"))) {
      const QString value = child.GetAttribute(QStringLiteral("."), QStringLiteral("Expanded"), QStringLiteral("true"));
      QString key = name;
      key.remove(QStringLiteral("ID_"));
      states->insert(QLatin1Char('{') + key + QLatin1Char('}'), value == QStringLiteral("true"));
    }
    child.MoveToNext();
  }
}

void CTreeItem::SaveViewState(CXMLSettingsBlock& block, bool open) {
  if (open) block.PutAttribute(QStringLiteral("."), QStringLiteral("Open"), isExpanded() ? "true" : "false");
  block.PutAttribute(QStringLiteral("."), QStringLiteral("Current"), isSelected() ? "true" : "false");
}

void CTreeItem::RestoreViewState(CXMLSettingsBlock& block, QTreeWidget* view, bool open) {
  if (open) setExpanded(block.GetAttribute(QStringLiteral("."), QStringLiteral("Open"), QStringLiteral("false")) ==
                        QStringLiteral("true"));
  if (block.GetAttribute(QStringLiteral("."), QStringLiteral("Current"), QStringLiteral("false")) ==
      QStringLiteral("true")) {
    view->setCurrentItem(this);
    setSelected(true);
  }
}

void CAllClientsItem::SaveExpandState(CXMLSettingsBlock parent, bool withView) {
  CXMLSettingsBlock block = parent.GetFirstBlockForPath(QStringLiteral("AllClients"));
  WriteStates(states, block, false);
  for (int i = 0; i < childCount(); ++i)
    if (auto* c = dynamic_cast<CTreeItem*>(child(i))) c->SaveExpandState(block, withView);
  if (withView) SaveViewState(block, true);
}

void CAllClientsItem::RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView) {
  CXMLSettingsBlock block = parent.GetFirstChildBlock(QStringLiteral("AllClients"));
  ReadStates(block, &states);
  for (int i = 0; i < childCount(); ++i)
    if (auto* c = dynamic_cast<CTreeItem*>(child(i))) c->RestoreExpandState(block, view, withView);
  if (withView) RestoreViewState(block, view, true);
}

void CGroupItem::SaveExpandState(CXMLSettingsBlock parent, bool withView) {
  CXMLSettingsBlock block = parent.GetFirstBlockForPath(QStringLiteral("GR_") + EncodeGroupName(GetName()));
  WriteStates(states, block, false);
  for (int i = 0; i < childCount(); ++i)
    if (auto* c = dynamic_cast<CTreeItem*>(child(i))) c->SaveExpandState(block, withView);
  if (withView) SaveViewState(block, true);
}

void CGroupItem::RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView) {
  CXMLSettingsBlock block = parent.GetFirstChildBlock(QStringLiteral("GR_") + EncodeGroupName(GetName()));
  ReadStates(block, &states);
  for (int i = 0; i < childCount(); ++i)
    if (auto* c = dynamic_cast<CTreeItem*>(child(i))) c->RestoreExpandState(block, view, withView);
  if (withView) RestoreViewState(block, view, true);
  if (block.IsValid()) block.DeleteBlock(QStringLiteral("."));
}

void CClientItem::SaveExpandState(CXMLSettingsBlock parent, bool withView) {
  CXMLSettingsBlock block = parent.GetFirstBlockForPath(QStringLiteral("CL_") + GetFolderName());
  WriteStates(states, block, false);
  if (withView) SaveViewState(block, false);
}

void CClientItem::RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView) {
  CXMLSettingsBlock block = parent.GetFirstChildBlock(QStringLiteral("CL_") + GetFolderName());
  ReadStates(block, &states);
  if (withView) RestoreViewState(block, view, false);
  if (block.IsValid()) block.DeleteBlock(QStringLiteral("."));
}

void CTaskListItem::SaveExpandState(CXMLSettingsBlock parent, bool withView) {
  CXMLSettingsBlock block = parent.GetFirstBlockForPath(QStringLiteral("TT_") + BareGuid(m_task->GuidText()));
  WriteStates(states, block, false);
  if (withView) {
    block.PutAttribute(QStringLiteral("."), QStringLiteral("Open"), isExpanded() ? "true" : "false");
    block.PutAttribute(QStringLiteral("."), QStringLiteral("Current"), isSelected() ? "true" : "false");
  }
  CXMLSettingsBlock tasks = block.GetFirstBlockForPath(QStringLiteral("Task"));
  for (int i = 0; i < childCount(); ++i)
    if (auto* c = dynamic_cast<CTaskListItem*>(child(i))) WriteStates(c->states, tasks, c->isSelected());
}

void CTaskListItem::RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView) {
  CXMLSettingsBlock block = parent.GetFirstChildBlock(QStringLiteral("TT_") + BareGuid(m_task->GuidText()));
  ReadStates(block, &states);
  if (withView) {
    setExpanded(block.GetAttribute(".", "Open", "false") == QStringLiteral("true"));
    if (block.GetAttribute(".", "Current", "false") == QStringLiteral("true")) {
      view->setCurrentItem(this);
      setSelected(true);
    }
  }
  const CXMLSettingsBlock tasks = block.GetFirstChildBlock(QStringLiteral("Task"));
  for (int i = 0; i < childCount() && tasks.IsValid(); ++i) {
    auto* c = dynamic_cast<CTaskListItem*>(child(i));
    if (!c) continue;
    const QString guid = c->m_task->GuidText();
    const CXMLSettingsBlock e = tasks.GetFirstChildBlock(QStringLiteral("ID_") + BareGuid(guid));
    if (!e.IsValid() || !e.GetName().contains(QStringLiteral("ID_"))) continue;
    c->states.insert(guid, e.GetAttribute(".", "Expanded", "true") == QStringLiteral("true"));
    if (withView && e.GetAttribute(".", "Current", "false") == QStringLiteral("true")) {
      view->setCurrentItem(c);
      c->setSelected(true);
    }
  }
  if (block.IsValid()) block.DeleteBlock(QStringLiteral("."));
}

// ---- tree items ----

CAllClientsItem::CAllClientsItem(QTreeWidget* view) : CTreeItem(view, kRttiAllClients) {
  pinned = true;
  setText(0, TrOSTRELConsole("All Clients"));
  setIcon(0, corvaneimages::Pixmap("017-computer.png"));
}

int CAllClientsItem::DeleteAllTasks(CKadremLayer* layer, QWidget* parent) {
  if (!AskDelete(parent, TrOSTRELConsole("Delete all tasks from the all clients ?"),
                TrOSTRELConsole("<nobr>All tasks will be deleted from all clients.<br>Please note that running tasks will not be "
                   "deleted.")))
    return 0;
  HKADREMCLIENT c = nullptr;
  for (std::uint32_t r = layer->FindFirstClient(&c, nullptr); r == 0; r = layer->FindNextClient(&c, nullptr))
    layer->DeleteAllTasks(c);
  return 0;
}

std::uint32_t CAllClientsItem::AddTask(CKadremLayer* layer, OSTREL_TASK_INFO record) {
  return layer->AddTaskToAll(record);
}

std::uint32_t CAllClientsItem::LoadTasks(CKadremLayer* layer, CTaskItemCollection* items) {
  OSTREL_TASK_INFO record;
  std::uint32_t r = layer->FindFirstCommonTask(layer->Store(), true, &record);
  for (; r == 0; r = layer->FindNextCommonTask(layer->Store(), true, &record)) {
    OSTREL_TASK_INFO copy = record;
    copy.runCount = 0;
    items->Add(new CTaskItem(nullptr, nullptr, nullptr, copy));
  }
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

CGroupItem::CGroupItem(QTreeWidget* view, HKADREMGROUP group, const OSTREL_GROUP_INFO& info)
    : CTreeItem(view, kRttiGroup), m_group(group), m_info(info) {
  setText(0, info.name);
  setText(1, info.description);
  setIcon(0, corvaneimages::Pixmap("acEditGroup.png"));
}

std::uint32_t CGroupItem::Save(CKadremLayer* layer) {
  const std::uint32_t r = layer->ModifyGroup(m_group, m_info);
  if (r == 0) {
    setText(0, m_info.name);
    setText(1, m_info.description);
  }
  return r;
}

int CGroupItem::DeleteAllTasks(CKadremLayer* layer, QWidget* parent) {
  if (!AskDelete(parent, TrOSTRELConsole("Delete all tasks from group \"%1\"?").arg(GetName()),
                TrOSTRELConsole("<nobr>All tasks will be deleted from all clients in this group.<br>Please note that running tasks "
                   "will not be deleted.")))
    return 0;
  HKADREMCLIENT c = nullptr;
  for (std::uint32_t r = layer->FindFirstGroupClient(m_group, &c, nullptr); r == 0;
       r = layer->FindNextGroupClient(m_group, &c, nullptr))
    layer->DeleteAllTasks(c);
  return 0;
}

std::uint32_t CGroupItem::AddTask(CKadremLayer* layer, OSTREL_TASK_INFO record) {
  return layer->AddTaskToGroup(m_group, record);
}

std::uint32_t CGroupItem::LoadTasks(CKadremLayer* layer, CTaskItemCollection* items) {
  QList<ClientTaskRuns*> clients;
  HKADREMCLIENT c = nullptr;
  OSTREL_CLIENT_INFO info;
  for (std::uint32_t r = layer->FindFirstGroupClient(m_group, &c, &info); r == 0;
       r = layer->FindNextGroupClient(m_group, &c, &info)) {
    auto* entry = new ClientTaskRuns;
    entry->client = info;
    HKADREMTASK t = nullptr;
    OSTREL_TASK_INFO task;
    for (std::uint32_t q = layer->FindFirstTask(c, false, &t, &task); q == 0; q = layer->FindNextTask(&t, &task)) {
      TaskRuns runs;
      runs.guidText = ::GuidText(task.guid);
      for (const OSTREL_RUN_INFO& run : task.runs) runs.runs.insert(run.schedTime.GetDateTimeText(), run);
      entry->tasks.insert(runs.guidText, runs);
    }
    clients.append(entry);
  }
  OSTREL_TASK_INFO record;
  std::uint32_t r = layer->FindFirstCommonTask(m_group, false, &record);
  for (; r == 0; r = layer->FindNextCommonTask(m_group, false, &record)) {
    OSTREL_TASK_INFO copy = record;
    copy.runCount = 0;
    copy.runs.clear();
    CTaskItem::MergeSharedRuns(&copy, clients);
    items->Add(new CTaskItem(m_group, nullptr, nullptr, copy));
  }
  qDeleteAll(clients);
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

CClientItem::CClientItem(QTreeWidgetItem* parent, HKADREMCLIENT client, const OSTREL_CLIENT_INFO& info)
    : CTreeItem(parent, kRttiClient), m_client(client), m_info(info) {
  setText(0, info.displayName);
  setText(1, info.description);
  setIcon(0, corvaneimages::Pixmap("client16.png"));
}

int CClientItem::DeleteAllTasks(CKadremLayer* layer, QWidget* parent) {
  if (!AskDelete(parent, TrOSTRELConsole("Delete all tasks from client \"%1\"?").arg(GetName()),
                TrOSTRELConsole("All tasks will be deleted from this client.<br>Please note that running tasks will not be "
                   "deleted.")))
    return 0;
  layer->DeleteAllTasks(m_client);
  return 0;
}

std::uint32_t CClientItem::AddTask(CKadremLayer* layer, OSTREL_TASK_INFO record) {
  record.guid = GUID{};
  HKADREMTASK task = nullptr;
  return layer->AddTask(m_client, record, &task);
}

std::uint32_t CClientItem::LoadTasks(CKadremLayer* layer, CTaskItemCollection* items) {
  void* parentHandle = nullptr;
  if (QTreeWidgetItem* p = parent(); p && p->type() == kRttiGroup) parentHandle = static_cast<CGroupItem*>(p)->GetHandle();
  HKADREMTASK t = nullptr;
  OSTREL_TASK_INFO record;
  std::uint32_t r = layer->FindFirstTask(m_client, false, &t, &record);
  for (; r == 0; r = layer->FindNextTask(&t, &record)) items->Add(new CTaskItem(parentHandle, t, this, record));
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

// ---- task rows ----

CTaskListItem::CTaskListItem(QTreeWidget* view, QTreeWidgetItem* after, CTaskItem* task, int kind)
    : QTreeWidgetItem(view, after, kRttiTaskRow), m_task(task), m_kind(kind) {
  setText(0, task->GetName());
  setText(1, kind == kRttiTaskRow ? task->Record().clientText : task->Record().description);
  setIcon(0, corvaneimages::Pixmap(kind == kRowTemplate ? "624-business_object.png" : "task16.png"));
  pinned = kind == kRowPinned;
}

CTaskListItem::CTaskListItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, CTaskItem* task, int kind)
    : QTreeWidgetItem(parent, after, kRttiTaskRow), m_task(task), m_kind(kind) {
  setText(0, task->GetName());
  setText(1, kind == kRttiTaskRow ? task->Record().clientText : task->Record().description);
  setIcon(0, corvaneimages::Pixmap(kind == kRowTemplate ? "624-business_object.png" : "task16.png"));
}

CTaskListItem::~CTaskListItem() { delete m_task; }

void CTaskListItem::FillRichText(TaskExpandStates* holder, CRichTextList* list, CKadremLayer* layer, bool showRunCount) {
  setText(0, m_task->GetName());
  setText(1, m_kind == kRttiTaskRow ? m_task->Record().clientText : m_task->Record().description);
  m_task->FillRichText(holder, list, layer, showRunCount);
}
