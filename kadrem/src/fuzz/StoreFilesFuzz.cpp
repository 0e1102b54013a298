// The store's files as client machines and other consoles leave them: the
// input is a kadrem.ini and one client's task.ini, which the store opens
// and lists (groups, clients, members, tasks, shared tasks), reading every
// task's schedule text and its next run. Nothing is written.
//
// Input: a 16-bit length of the kadrem.ini text, that text, then task.ini.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kadrem/src/Kadrem.h"
#include "kadrem/src/TaskFile.h"
#include "kadrem/src/TaskTrigger.h"

namespace {

const std::string& StoreFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/kadrem-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    const std::string dir = made;
    mkdir((dir + "/PC1").c_str(), 0755);
    SetKadremLockRetry(1, 0);
    return dir;
  }();
  return folder;
}

void Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void ReadSchedule(const KADREM_TASK& task) {
  TASK_TRIGGER trigger{};
  if (!ParseScheduleText(task.time, &trigger)) return;
  char text[200];
  (void)FormatScheduleText(&trigger, text, sizeof text);
  std::uint64_t next = 0;
  (void)GetNextRunTime(trigger, MomentOf(2026, 12, 31, 12, 0), &next);
}

void ListTasks(void* parent, bool parentIsStore) {
  KADREM_TASK info{};
  std::uint32_t flags = 0;
  HKADREMTASK task = nullptr;
  for (std::uint32_t s = FindFirstKadremTask(parent, parentIsStore, &task, &info, &flags); s == 0;
       s = FindNextKadremTask(&task, &info, &flags))
    ReadSchedule(info);
  for (std::uint32_t s = FindFirstKadremCommonTask(parent, parentIsStore, &info, &flags); s == 0;
       s = FindNextKadremCommonTask(parent, parentIsStore, &info, &flags))
    ReadSchedule(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t iniSize = static_cast<std::size_t>(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  if (iniSize > size) iniSize = size;
  const std::string& dir = StoreFolder();
  Put(dir + "/kadrem.ini", data, iniSize);
  Put(dir + "/PC1/task.ini", data + iniSize, size - iniSize);

  HKADREM store = nullptr;
  if (InitKadrem(dir.c_str(), false, 0, nullptr, &store) != 0 || !store) return 0;
  HKADREMGROUP group = nullptr;
  KADREM_GROUP_INFO groupInfo{};
  KADREM_CLIENT_INFO clientInfo{};
  for (std::uint32_t s = FindFirstKadremGroup(store, &group, &groupInfo); s == 0;
       s = FindNextKadremGroup(&group, &groupInfo)) {
    HKADREMCLIENT member = nullptr;
    for (std::uint32_t m = FindFirstKadremGroupClient(group, &member, &clientInfo); m == 0;
         m = FindNextKadremGroupClient(group, &member, &clientInfo)) {
    }
    ListTasks(group, false);
  }
  HKADREMCLIENT client = nullptr;
  for (std::uint32_t s = FindFirstKadremClient(store, &client, &clientInfo); s == 0;
       s = FindNextKadremClient(store, &client, &clientInfo))
    ListTasks(client, false);
  ListTasks(store, true);
  CloseKadrem(store, false);
  return 0;
}
