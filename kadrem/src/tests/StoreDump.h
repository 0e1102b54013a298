#pragma once
// A store as text: every client, group, task and template with every field,
// in a fixed order, so two processes' views of one folder can be compared.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kadrem/src/Kadrem.h"

namespace kadremtest {

inline std::string Hex(const void* p, std::size_t n) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    out += b;
  }
  return out;
}

// Every byte counts (the hash), and the fields are shown to read a difference.
inline std::string Hash(const void* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
  return b;
}

inline std::string TaskLine(const KADREM_TASK& t, std::uint32_t flags) {
  char head[256];
  std::snprintf(head, sizeof head, "hash=%s status=%u type=%d wol=%d slice=%d executed=%u flags=%u guid=%s base=%s",
                Hash(&t, sizeof t).c_str(), t.status, t.type, t.wakeOnLan, t.timeSlice, t.executed, flags,
                Hex(&t.guid, 16).c_str(), Hex(&t.baseGuid, 16).c_str());
  std::string out = std::string(head) + " name=" + t.name + " desc=" + t.description + " time=" + t.time +
                    " script=" + t.script + " next=" + t.nextExecute + " path=" + t.path;
  for (const KADREM_RUN& r : t.runs)
    if (r.log[0] || r.scriptStatus) out += std::string(" run=") + r.log + "/" + std::to_string(r.scriptStatus);
  return out + "\n";
}

inline std::string DumpTasks(void* parent, bool isStore) {
  std::vector<std::string> lines;
  HKADREMTASK task;
  KADREM_TASK rec;
  std::uint32_t flags = 0;
  for (std::uint32_t r = FindFirstKadremTask(parent, isStore, &task, &rec, &flags); r == 0;
       r = FindNextKadremTask(&task, &rec, &flags))
    lines.push_back("  task " + TaskLine(rec, flags));
  std::string out;
  for (auto& l : lines) out += l;
  return out;
}

inline std::string DumpStore(HKADREM store) {
  std::vector<std::string> clients;
  HKADREMCLIENT c;
  KADREM_CLIENT_INFO ci;
  for (std::uint32_t r = FindFirstKadremClient(store, &c, &ci); r == 0; r = FindNextKadremClient(store, &c, &ci))
    clients.push_back(std::string("client ") + ci.folder + " hash=" + Hash(&ci, sizeof ci) + " state=" +
                      std::to_string(ci.state) + " display=" + ci.displayName + " desc=" + ci.description + "\n" +
                      DumpTasks(c, false));
  std::sort(clients.begin(), clients.end());  // listing order is the folder's
  std::string out;
  for (auto& s : clients) out += s;
  HKADREMGROUP g;
  KADREM_GROUP_INFO gi;
  for (std::uint32_t r = FindFirstKadremGroup(store, &g, &gi); r == 0; r = FindNextKadremGroup(&g, &gi)) {
    out += std::string("group ") + gi.name + " hash=" + Hash(&gi, sizeof gi) + " desc=" + gi.description + "\n";
    std::vector<std::string> members;
    for (std::uint32_t m = FindFirstKadremGroupClient(g, &c, &ci); m == 0; m = FindNextKadremGroupClient(g, &c, &ci))
      members.push_back(std::string("  member ") + ci.folder + "\n");
    std::sort(members.begin(), members.end());
    for (auto& m : members) out += m;
    KADREM_TASK rec;
    std::uint32_t flags = 0;
    for (std::uint32_t r2 = FindFirstKadremCommonTask(g, false, &rec, &flags); r2 == 0;
         r2 = FindNextKadremCommonTask(g, false, &rec, &flags))
      out += "  common " + TaskLine(rec, flags);
  }
  out += "templates\n" + DumpTasks(store, true);
  KADREM_TASK rec;
  std::uint32_t flags = 0;
  for (std::uint32_t r = FindFirstKadremCommonTask(store, true, &rec, &flags); r == 0;
       r = FindNextKadremCommonTask(store, true, &rec, &flags))
    out += "all " + TaskLine(rec, flags);
  return out;
}

}  // namespace kadremtest
