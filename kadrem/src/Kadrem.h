#pragma once
// The Kadrem store: a shared folder that the console and the client agents
// meet in. kadrem.ini holds the task templates and the groups; each client
// folder holds task.ini (the client and its tasks with their run history)
// and the lock task.lck. The whole store is held in memory; every change
// that concerns a file writes that file back.
//
// All functions return 0, a system error code (8, 87, 122, 1326, errno-based
// codes of failed file operations) or one of the store's codes below.
// Handles are checked against the open stores; an unknown one gives 87.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"
#include "platform/win32/Win32Types.h"

inline constexpr std::uint32_t KADREM_E_ALREADY_OPEN = 0xE0040601;
inline constexpr std::uint32_t KADREM_E_WRITE_INI = 0xE0040602;
inline constexpr std::uint32_t KADREM_E_NAME_EXISTS = 0xE0040604;
inline constexpr std::uint32_t KADREM_E_NO_MORE_ITEMS = 0xE0040605;
inline constexpr std::uint32_t KADREM_E_LOCKED = 0xE0040606;
inline constexpr std::uint32_t KADREM_E_NO_TASK = 0xE0040607;
inline constexpr std::uint32_t KADREM_E_NO_RELATIVE_SCRIPT = 0xE0040608;
inline constexpr std::uint32_t KADREM_E_TASK_RUNNING = 0xE0040609;
inline constexpr std::uint32_t KADREM_E_NEWER_VERSION = 0xE004060B;

// Task status bits.
inline constexpr std::uint32_t KADREM_STATUS_NONE = 0x01;
inline constexpr std::uint32_t KADREM_STATUS_ASSIGNED = 0x02;
inline constexpr std::uint32_t KADREM_STATUS_RUNNING = 0x04;
inline constexpr std::uint32_t KADREM_STATUS_DONE = 0x08;
inline constexpr std::uint32_t KADREM_STATUS_ERRORRED = 0x10;
inline constexpr std::uint32_t KADREM_STATUS_DELETED = 0x20;
inline constexpr std::uint32_t KADREM_STATUS_EXPIRED = 0x40;

// Client states.
inline constexpr std::int32_t KADREM_CLIENT_LOADED = 1;
inline constexpr std::int32_t KADREM_CLIENT_LOCKED = 3;

// The display name (its folder name when it has none) of the client whose
// task.ini a write could not lock, since the last reset; "" when none.
const char* GetKadremLockedClient();
void ResetKadremLockedClient();

// Task flags handed out with a record.
inline constexpr std::uint32_t KADREM_TASK_CAN_DELETE = 0x1;
inline constexpr std::uint32_t KADREM_TASK_CAN_EDIT = 0x2;

inline constexpr int KADREM_MAX_RUNS = 10;

// The task records have no padding (the offsets below prove it), so a
// refresh compares them byte for byte.
struct KADREM_RUN {
  std::uint32_t scriptStatus;
  std::int32_t kadremStatus;
  char log[64];
  char status[128];
  char schedTime[100];
  char startTime[100];
  char finishTime[100];
};
ZRECORD_SIZE(KADREM_RUN, 500);

struct KADREM_TASK {
  std::uint32_t status;
  std::int32_t type;
  GUID guid;
  GUID baseGuid;
  char name[64];
  char description[128];
  char time[100];
  char script[512];
  std::int32_t wakeOnLan;
  std::int32_t timeSlice;
  std::uint32_t executed;
  char nextExecute[100];
  KADREM_RUN runs[KADREM_MAX_RUNS];
  char path[128];
};
ZRECORD_OFFSET(KADREM_TASK, name, 40);
ZRECORD_OFFSET(KADREM_TASK, script, 332);
ZRECORD_OFFSET(KADREM_TASK, executed, 852);
ZRECORD_OFFSET(KADREM_TASK, runs, 956);
ZRECORD_SIZE(KADREM_TASK, 6084);

struct ZPACKED KADREM_CLIENT_INFO {
  std::int32_t state;
  char folder[64];
  char displayName[64];
  char description[128];
  char osName[64];
  char ipAddress[16];
  char ipMask[16];
  char macAddress[18];
  std::uint32_t features;
  std::uint8_t versionMajor;
  std::uint8_t versionMinor;
};
ZRECORD_SIZE(KADREM_CLIENT_INFO, 380);

struct KADREM_GROUP_INFO {
  char name[64];
  char description[128];
};
ZRECORD_SIZE(KADREM_GROUP_INFO, 192);

struct KadremStore;
struct KadremGroup;
struct KadremClient;
struct KadremTask;
using HKADREM = KadremStore*;
using HKADREMGROUP = KadremGroup*;
using HKADREMCLIENT = KadremClient*;
using HKADREMTASK = KadremTask*;

std::uint32_t InitKadrem(const char* folder, bool create, std::int32_t taskType, void* reserved, HKADREM* store);
std::uint32_t CloseKadrem(HKADREM store, bool notify);
// changes: 0x1 clients added, 0x2 clients removed, 0x4 tasks changed.
std::uint32_t RefreshKadrem(HKADREM store, std::uint32_t* changes);

std::uint32_t FindFirstKadremGroup(HKADREM store, HKADREMGROUP* group, KADREM_GROUP_INFO* info);
std::uint32_t FindNextKadremGroup(HKADREMGROUP* group, KADREM_GROUP_INFO* info);
std::uint32_t FindFirstKadremClient(HKADREM store, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info);
std::uint32_t FindNextKadremClient(HKADREM store, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info);
std::uint32_t FindFirstKadremGroupClient(HKADREMGROUP group, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info);
std::uint32_t FindNextKadremGroupClient(HKADREMGROUP group, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info);

// Group changes are written to kadrem.ini at once; a failed write is
// returned with the change kept in memory.
std::uint32_t CreateKadremGroup(HKADREM store, const char* name, const char* description, HKADREMGROUP* group);
std::uint32_t DeleteKadremGroup(HKADREMGROUP group);
std::uint32_t ModifyKadremGroup(HKADREMGROUP group, const char* name, const char* description);
std::uint32_t ModifyKadremClient(HKADREMCLIENT client, const char* description, const char* displayName);

const char* GetKadremErrorText(std::uint32_t code);

// Tasks, templates, shared tasks and group membership.
std::uint32_t FindFirstKadremTask(void* parent, bool parentIsStore, HKADREMTASK* task, KADREM_TASK* info,
                                  std::uint32_t* flags);
std::uint32_t FindNextKadremTask(HKADREMTASK* task, KADREM_TASK* info, std::uint32_t* flags);
std::uint32_t GetKadremTaskInfo(HKADREMTASK task, KADREM_TASK* info, std::uint32_t* flags);
std::uint32_t FindFirstKadremCommonTask(void* parent, bool parentIsStore, KADREM_TASK* info, std::uint32_t* flags);
std::uint32_t FindNextKadremCommonTask(void* parent, bool parentIsStore, KADREM_TASK* info, std::uint32_t* flags);
std::uint32_t AddKadremTask(HKADREMCLIENT client, const GUID* baseGuid, const char* name, const char* description,
                            const char* time, const char* script, std::int32_t wakeOnLan, std::int32_t timeSlice,
                            HKADREMTASK* task);
std::uint32_t AddKadremTaskToGroup(HKADREMGROUP group, const GUID* baseGuid, const char* name,
                                   const char* description, const char* time, const char* script,
                                   std::int32_t wakeOnLan, std::int32_t timeSlice);
std::uint32_t AddKadremTaskToAll(HKADREM store, const GUID* guid, const GUID* baseGuid, const char* name,
                                 const char* description, const char* time, const char* script,
                                 std::int32_t wakeOnLan, std::int32_t timeSlice);
std::uint32_t AddKadremTemplate(HKADREM store, const char* name, const char* description, const char* time,
                                const char* script, std::int32_t wakeOnLan, std::int32_t timeSlice,
                                HKADREMTASK* task);
std::uint32_t ModifyKadremTask(HKADREMTASK task, const std::uint32_t* status, const char* name,
                               const char* description, const char* time, const char* script, const char* category,
                               const std::int32_t* wakeOnLan, const std::int32_t* timeSlice);
std::uint32_t ModifyKadremTasks(HKADREM store, const GUID* guid, const std::uint32_t* status, const char* name,
                                const char* description, const char* time, const char* script, const char* category,
                                const std::int32_t* wakeOnLan, const std::int32_t* timeSlice);
std::uint32_t DeleteKadremTask(HKADREMTASK task);
std::uint32_t DeleteAllKadremTasks(HKADREMCLIENT client);
std::uint32_t DeleteKadremTasks(HKADREM store, const GUID* guid);
std::uint32_t AddKadremClientToGroup(HKADREMGROUP group, HKADREMCLIENT client);
std::uint32_t RemoveKadremClientToGroup(HKADREMGROUP group, HKADREMCLIENT client);

// Helpers.
std::size_t GuidToText(const GUID& guid, char* buffer, std::size_t size);
bool TextToGuid(const char* text, GUID* guid);
bool TextToMac(const char* text, std::uint8_t mac[6]);
// "\"-separated paths: "." and ".." resolved, roots kept.
void CanonicalizePath(char* path);
