#pragma once
// The console's one way into the Kadrem store: the store's fixed 8-bit
// records turned into the console's records and back, store codes turned
// into the console's, and the console's error texts.
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "kadrem/src/ConsoleSchedule.h"
#include "kadrem/src/Kadrem.h"

class QWidget;

// Console codes: the store's 0xE00406nn as 0xE00506nn.
inline constexpr std::uint32_t OSTREL_E_NO_MORE_ITEMS = 0xE0050605;
inline constexpr std::uint32_t OSTREL_E_RUN_MISSED = 0xE005060C;
inline constexpr std::uint32_t OSTREL_E_NOT_COPIED = 0xE005060D;
inline constexpr std::uint32_t kRunNotStarted = 0x8000000A;

struct OSTREL_GROUP_INFO {
  QString name;
  QString description;
};

struct OSTREL_CLIENT_INFO {
  std::uint32_t state = 0;
  QString folder;
  QString displayName;
  QString description;
  QString text;
  std::uint32_t value = 0;
  std::uint8_t flag1 = 0, flag2 = 0;
};

// One row of a run table (client history or merged runs).
struct RunRow {
  int storeStatus = 0;
  int scriptStatus = 0;
  QString result;
  QString firstCell;
  QString logPathTail;
  QString clientName;
  QString clientDescription;
};

struct OSTREL_RUN_INFO {
  std::uint32_t scriptStatus = 0;
  std::int32_t kadremStatus = 0;
  QString log;
  QString statusText;
  CScheduleTrigger startTime, finishTime, schedTime;
  QList<RunRow> rows;
  std::uint8_t failed = 0;
};

struct OSTREL_TASK_INFO {
  std::uint32_t status = 0;
  std::uint32_t type = 0;
  GUID guid{};
  GUID baseGuid{};
  QString name;
  QString description;
  QString script;
  CScheduleTrigger schedule;
  std::uint32_t runCount = 0;
  CScheduleTrigger nextRun;
  QList<OSTREL_RUN_INFO> runs;
  std::uint32_t flags = 0;
  QString clientText;
  QString category;
  std::uint32_t timeSlice = 0;
  // Folder names of the clients that hold a shared task (tasks view only).
  QStringList clients;
};

// The braced lower-case text of a GUID, "{xxxxxxxx-xxxx-...}".
QString GuidText(const GUID& guid);
bool GuidIsNull(const GUID& guid);

class CKadremLayer {
 public:
  CKadremLayer() = default;
  virtual ~CKadremLayer();
  CKadremLayer(const CKadremLayer&) = delete;
  CKadremLayer& operator=(const CKadremLayer&) = delete;

  static std::uint32_t Translate(std::uint32_t code);

  std::uint32_t Open(const QString& path, bool create);
  std::uint32_t Init(const QString& path, bool create);
  std::uint32_t Close(bool notify);
  std::uint32_t Done() { return 0; }
  std::uint32_t Refresh(unsigned* changes);
  HKADREM Store() const { return m_store; }

  std::uint32_t FindFirstGroup(HKADREMGROUP* group, OSTREL_GROUP_INFO* info);
  std::uint32_t FindNextGroup(HKADREMGROUP* group, OSTREL_GROUP_INFO* info);
  std::uint32_t FindFirstClient(HKADREMCLIENT* client, OSTREL_CLIENT_INFO* info);
  std::uint32_t FindNextClient(HKADREMCLIENT* client, OSTREL_CLIENT_INFO* info);
  std::uint32_t FindFirstGroupClient(HKADREMGROUP group, HKADREMCLIENT* client, OSTREL_CLIENT_INFO* info);
  std::uint32_t FindNextGroupClient(HKADREMGROUP group, HKADREMCLIENT* client, OSTREL_CLIENT_INFO* info);
  std::uint32_t FindFirstTask(void* parent, bool parentIsStore, HKADREMTASK* task, OSTREL_TASK_INFO* info);
  std::uint32_t FindNextTask(HKADREMTASK* task, OSTREL_TASK_INFO* info);
  std::uint32_t GetTaskInfo(HKADREMTASK task, OSTREL_TASK_INFO* info);
  std::uint32_t FindFirstCommonTask(void* parent, bool parentIsStore, OSTREL_TASK_INFO* info);
  std::uint32_t FindNextCommonTask(void* parent, bool parentIsStore, OSTREL_TASK_INFO* info);

  std::uint32_t CreateGroup(const OSTREL_GROUP_INFO& info, HKADREMGROUP* group);
  std::uint32_t ModifyGroup(HKADREMGROUP group, const OSTREL_GROUP_INFO& info);
  std::uint32_t DeleteGroup(HKADREMGROUP group);
  std::uint32_t ModifyClient(HKADREMCLIENT client, const OSTREL_CLIENT_INFO& info);
  std::uint32_t AddClientToGroup(HKADREMGROUP group, HKADREMCLIENT client);
  std::uint32_t RemoveClientFromGroup(HKADREMGROUP group, HKADREMCLIENT client);

  std::uint32_t AddTask(HKADREMCLIENT client, const OSTREL_TASK_INFO& info, HKADREMTASK* task);
  std::uint32_t AddTaskToGroup(HKADREMGROUP group, const OSTREL_TASK_INFO& info);
  std::uint32_t AddTaskToAll(const OSTREL_TASK_INFO& info);
  std::uint32_t AddTemplate(const OSTREL_TASK_INFO& info, HKADREMTASK* task);
  std::uint32_t ModifyTask(HKADREMTASK task, const OSTREL_TASK_INFO& info);
  std::uint32_t ModifyTasks(const OSTREL_TASK_INFO& info);
  std::uint32_t SetTemplateCategory(HKADREMTASK task, const QString& category);
  std::uint32_t DeleteTask(HKADREMTASK task);
  std::uint32_t DeleteTasks(const GUID& guid);
  std::uint32_t DeleteAllTasks(HKADREMCLIENT client);

  static QString GetStatusText(std::uint32_t status);

  // True while a store call runs off the GUI thread; the callback runs after
  // each such call (the console refreshes then what changed meanwhile).
  bool Busy() const { return m_busy; }
  void SetAfterBusy(std::function<void()> callback) { m_afterBusy = std::move(callback); }

  // Conversions, public for the tests.
  static void ToStore(const OSTREL_TASK_INFO& info, KADREM_TASK* task);
  static void FromStore(const KADREM_TASK& task, bool full, OSTREL_TASK_INFO* info);

 private:
  // Runs a store call that may wait on a client's lock in a thread of its
  // own while the GUI thread goes on painting.
  std::uint32_t Blocking(const std::function<std::uint32_t()>& work);

  bool m_initialised = false;
  bool m_busy = false;
  std::function<void()> m_afterBusy;
  HKADREM m_store = nullptr;
};

// Text cut to a number of characters, then as UTF-8 into a fixed field,
// cut at the field's limit without splitting a character.
void CopyField(const QString& text, int maxChars, char* field, std::size_t fieldSize);

bool GetConsoleErrorText(std::uint32_t code, QString& text);
void IssueConsoleError(QWidget* parent, std::uint32_t code);
// The store's trace lines on the debug output, "%s : %s" with the tag
// ":::KADREMTrace" and the message, cut at 1023 bytes.
void ConsoleKadremTrace(const char* line);
