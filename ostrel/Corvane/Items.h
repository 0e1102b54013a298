#pragma once
// The console's entries: the common item interface, the task entry with its
// rich-text description and run history, the trees' items with their task
// operations, the task collection, the list orders and the saved expand
// state of the trees.
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTreeWidgetItem>

#include "ostrel/Corvane/KadremLayer.h"
#include "qt_ui/lib/holvane/XMLSettings.h"

class CRichTextList;
class QTreeWidget;
class QWidget;

// Task GUID text -> whether the task's main area is expanded in the pane.
using TaskExpandStates = QMap<QString, bool>;

class CItem {
 public:
  virtual ~CItem() = default;
  virtual QString GetName() const = 0;
  virtual QString GetDescription() const = 0;
  virtual QString GetScript() const { return QString(); }
  virtual void* GetHandle() const = 0;
  virtual std::uint32_t Save(CKadremLayer*) { return 0; }
  virtual std::uint32_t Remove(CKadremLayer*) { return 0; }
};

// The console's question before a destructive command: warning icon,
// "&Delete" and "&No" (default and escape); true only for "&Delete".
bool AskDelete(QWidget* parent, const QString& text, const QString& details);

QString MakeLink(const QString& command, const QString& guidText, const QString& extra);
// Parses a task-pane link: false when it does not match "command?query".
bool ParseLink(const QString& link, QString* command, QMap<QString, QString>* pairs);
std::uint32_t NewTaskGuid(GUID* guid);
// The group-name encoding of the saved expand state: UTF-8 bits in groups
// of six over "A..Za..z0..9+-", leftover bits dropped.
QString EncodeGroupName(const QString& name);
// The GUID text without braces (36 characters).
QString BareGuid(const QString& guidText);

class CClientItem;

struct TaskRuns {
  QString guidText;
  QMap<QString, OSTREL_RUN_INFO> runs;  // scheduled time text -> run
};

struct ClientTaskRuns {
  OSTREL_CLIENT_INFO client;
  QMap<QString, TaskRuns> tasks;
};

class CTaskItem : public QObject, public CItem {
  Q_OBJECT
 public:
  CTaskItem(void* parentHandle, HKADREMTASK task, CClientItem* owner, const OSTREL_TASK_INFO& record);

  virtual void FillRichText(TaskExpandStates* holder, CRichTextList* list, CKadremLayer* layer, bool showRunCount);

  QString GetName() const override { return m_record.name; }
  QString GetDescription() const override { return QString(); }
  QString GetScript() const override { return m_record.script; }
  void* GetHandle() const override { return nullptr; }
  std::uint32_t Save(CKadremLayer* layer) override { return layer->ModifyTasks(m_record); }
  std::uint32_t Remove(CKadremLayer* layer) override;

  QString GuidText() const { return ::GuidText(m_record.guid); }
  OSTREL_TASK_INFO& Record() { return m_record; }
  const OSTREL_TASK_INFO& Record() const { return m_record; }
  HKADREMTASK TaskHandle() const { return m_task; }
  void* ParentHandle() const { return m_parent; }
  CClientItem* Owner() const { return m_owner; }

  static void MergeSharedRuns(OSTREL_TASK_INFO* record, const QList<ClientTaskRuns*>& clients);
  static bool IsTaskClient(const OSTREL_TASK_INFO& record, const QString& folder);
  static void SortRuns(QList<OSTREL_RUN_INFO>* runs);

 public slots:
  void ItemStateChanged(bool expanded);

 private:
  void AddRunRow(QObject* table, int row, const RunRow& r);
  OSTREL_TASK_INFO m_record;
  CClientItem* m_owner;
  TaskExpandStates* m_holder = nullptr;
  HKADREMTASK m_task;
  void* m_parent;
};

class CTaskItemCollection {
 public:
  CTaskItemCollection() = default;
  ~CTaskItemCollection() { Clear(); }
  CTaskItemCollection(const CTaskItemCollection&) = delete;
  CTaskItemCollection& operator=(const CTaskItemCollection&) = delete;
  void Add(CTaskItem* item);
  CTaskItem* Find(const QString& guidText) const { return m_map.value(guidText); }
  void Remove(const QString& guidText);
  void Sort();
  void Clear();
  const QList<CTaskItem*>& List() const { return m_list; }
  bool IsEmpty() const { return m_list.isEmpty(); }

 private:
  QMap<QString, CTaskItem*> m_map;
  QList<CTaskItem*> m_list;
  int m_mode = 0;
};

enum : int { kRttiTemplate = 1001, kRttiAllClients = 1002, kRttiClient = 1003, kRttiGroup = 1004,
             kRttiAssignTarget = 1005, kRttiTaskRow = 1006, kRowTemplate = 1007, kRowPinned = 1008,
             kRttiCategoryTemplate = 1009 };

// A pinned row sorts first whichever way the list is sorted.
int PinnedCompare(bool thisPinned, bool otherPinned, bool ascending);

class CTreeItem : public QTreeWidgetItem, public CItem {
 public:
  CTreeItem(QTreeWidget* view, int type);
  CTreeItem(QTreeWidgetItem* parent, int type);
  virtual void SaveExpandState(CXMLSettingsBlock parent, bool withView) = 0;
  virtual void RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView) = 0;
  virtual int DeleteAllTasks(CKadremLayer* layer, QWidget* parent) = 0;
  virtual std::uint32_t AddTask(CKadremLayer* layer, OSTREL_TASK_INFO record) = 0;
  virtual std::uint32_t LoadTasks(CKadremLayer* layer, CTaskItemCollection* items) = 0;
  virtual QString GetFolderName() const { return QString(); }
  bool operator<(const QTreeWidgetItem& other) const override;

  TaskExpandStates states;
  bool pinned = false;

 protected:
  void SaveViewState(CXMLSettingsBlock& block, bool open);
  void RestoreViewState(CXMLSettingsBlock& block, QTreeWidget* view, bool open);
};

class CAllClientsItem : public CTreeItem {
 public:
  explicit CAllClientsItem(QTreeWidget* view);
  QString GetName() const override { return QString(); }
  QString GetDescription() const override { return QString(); }
  void* GetHandle() const override { return nullptr; }
  void SaveExpandState(CXMLSettingsBlock parent, bool withView) override;
  void RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView) override;
  int DeleteAllTasks(CKadremLayer* layer, QWidget* parent) override;
  std::uint32_t AddTask(CKadremLayer* layer, OSTREL_TASK_INFO record) override;
  std::uint32_t LoadTasks(CKadremLayer* layer, CTaskItemCollection* items) override;
};

class CGroupItem : public CTreeItem {
 public:
  CGroupItem(QTreeWidget* view, HKADREMGROUP group, const OSTREL_GROUP_INFO& info);
  QString GetName() const override { return m_info.name; }
  QString GetDescription() const override { return m_info.description; }
  void* GetHandle() const override { return m_group; }
  void SetInfo(const QString& name, const QString& description) {
    m_info.name = name;
    m_info.description = description;
  }
  std::uint32_t Save(CKadremLayer* layer) override;
  std::uint32_t Remove(CKadremLayer* layer) override { return layer->DeleteGroup(m_group); }
  void SaveExpandState(CXMLSettingsBlock parent, bool withView) override;
  void RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView) override;
  int DeleteAllTasks(CKadremLayer* layer, QWidget* parent) override;
  std::uint32_t AddTask(CKadremLayer* layer, OSTREL_TASK_INFO record) override;
  std::uint32_t LoadTasks(CKadremLayer* layer, CTaskItemCollection* items) override;

 private:
  HKADREMGROUP m_group;
  OSTREL_GROUP_INFO m_info;
};

class CClientItem : public CTreeItem {
 public:
  CClientItem(QTreeWidgetItem* parent, HKADREMCLIENT client, const OSTREL_CLIENT_INFO& info);
  QString GetName() const override { return m_info.displayName; }
  QString GetDescription() const override { return m_info.description; }
  void* GetHandle() const override { return m_client; }
  std::uint32_t Save(CKadremLayer* layer) override { return layer->ModifyClient(m_client, m_info); }
  void SaveExpandState(CXMLSettingsBlock parent, bool withView) override;
  void RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView) override;
  int DeleteAllTasks(CKadremLayer* layer, QWidget* parent) override;
  std::uint32_t AddTask(CKadremLayer* layer, OSTREL_TASK_INFO record) override;
  std::uint32_t LoadTasks(CKadremLayer* layer, CTaskItemCollection* items) override;
  QString GetFolderName() const override { return m_info.folder; }
  OSTREL_CLIENT_INFO& Info() { return m_info; }

 private:
  HKADREMCLIENT m_client;
  OSTREL_CLIENT_INFO m_info;
};

// A row of the tasks view: "Not Categorized", a template or a task.
class CTaskListItem : public QTreeWidgetItem {
 public:
  CTaskListItem(QTreeWidget* view, QTreeWidgetItem* after, CTaskItem* task, int kind);
  CTaskListItem(QTreeWidgetItem* parent, QTreeWidgetItem* after, CTaskItem* task, int kind);
  ~CTaskListItem() override;
  void FillRichText(TaskExpandStates* holder, CRichTextList* list, CKadremLayer* layer, bool showRunCount);
  void SaveExpandState(CXMLSettingsBlock parent, bool withView);
  void RestoreExpandState(CXMLSettingsBlock parent, QTreeWidget* view, bool withView);
  bool operator<(const QTreeWidgetItem& other) const override;
  CTaskItem* Task() const { return m_task; }
  int Kind() const { return m_kind; }

  TaskExpandStates states;
  bool pinned = false;

 private:
  CTaskItem* m_task;
  int m_kind;
};

// Map of task entries into a block, and back.
void WriteStates(const TaskExpandStates& states, CXMLSettingsBlock block, bool current);
void ReadStates(const CXMLSettingsBlock& block, TaskExpandStates* states);
