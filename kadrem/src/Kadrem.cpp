// Opening, loading, refreshing and closing a store; groups, clients, error
// texts and the small helpers.
#include "kadrem/src/Kadrem.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kadrem/src/IniFile.h"
#include "kadrem/src/KadremInternal.h"
#include "kadrem/src/TaskFile.h"
#include "kadrem/src/Trace.h"
#include "platform/win32/Errors.h"

namespace {

std::list<std::unique_ptr<KadremStore>> g_stores;  // most recently opened first
KadremTraceCallback g_traceCallback = nullptr;
bool g_traceEnabled = true;
char g_errorText[512];

const char kMainSection[] = "Vandrel Shared Directory";

void CopyText(char* field, std::size_t width, const std::string& text) { CopyFieldText(field, width, text.c_str()); }

KadremClient* FindClientByFolder(KadremStore* s, const std::string& folder) {
  for (auto& c : s->clients)
    if (strcasecmp(c->folder.c_str(), folder.c_str()) == 0) return c.get();
  return nullptr;
}

void FillInfo(const KadremClient& c, KADREM_CLIENT_INFO* info) {
  if (!info) return;
  *info = c.info;
  CopyText(info->folder, sizeof info->folder, c.folder);
}

void FillGroupInfo(const KadremGroup& g, KADREM_GROUP_INFO* info) {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  CopyText(info->name, sizeof info->name, g.name);
  CopyText(info->description, sizeof info->description, g.description);
}

// Reads one client folder; false drops it (no file, locked, newer version).
std::uint32_t LoadClient(KadremClient* c) {
  KadremTrace("Load client \"%s\"", c->folder.c_str());
  const std::string dir = ClientDir(*c);
  if (FindTaskIni(dir).empty()) return KADREM_E_NO_MORE_ITEMS;
  if (WaitForTaskLockFree(dir) != 0) {
    c->info.state = KADREM_CLIENT_LOCKED;
    return KADREM_E_LOCKED;
  }
  TaskFileData data;
  const std::uint32_t r = ReadTaskFile(dir, &data);
  if (r == KADREM_E_NO_MORE_ITEMS || r == KADREM_E_NEWER_VERSION) return r;
  c->info = data.info;
  c->info.state = KADREM_CLIENT_LOADED;
  CopyText(c->info.folder, sizeof c->info.folder, c->folder);
  if (r != 0) return 0;  // unreadable: a client with no information and no tasks
  for (const KADREM_TASK& t : data.tasks) {
    auto task = std::make_unique<KadremTask>();
    task->store = c->store;
    task->client = c;
    task->rec = t;
    task->base = t;
    KadremTrace("Task \"%s\" is loaded", t.name);
    c->tasks.push_back(std::move(task));
  }
  return 0;
}

std::uint32_t LoadStore(KadremStore* s, bool create) {
  const std::string ini = s->folder + "kadrem.ini";
  struct stat st{};
  if (stat(ini.c_str(), &st) != 0) {
    if (errno != ENOENT) return Win32ErrorFromErrno(errno);
    if (!create) return KADREM_E_NO_MORE_ITEMS;
    const int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      KadremTrace("Create new kadrem storage failed \"%s\"", ini.c_str());
      return Win32ErrorFromErrno(errno);
    }
    close(fd);
    KadremTrace("New kadrem storage is initiated");
  }
  KadremTrace("Load clients for \"%s\"", s->folder.c_str());
  DIR* d = opendir(s->folder.c_str());
  if (!d) {
    KadremTrace("FindFirstFile failed: 0x%x, \"%s\"", unsigned(Win32ErrorFromErrno(errno)), s->folder.c_str());
    return Win32ErrorFromErrno(errno);
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.size() > 63) continue;
    struct stat es{};
    if (stat((s->folder + name).c_str(), &es) != 0 || !S_ISDIR(es.st_mode)) continue;
    names.push_back(name);
  }
  closedir(d);
  // In the order of the names in upper case, as an NTFS folder lists them,
  // not in the order the host's file system happens to return: which member
  // a group's shared tasks are handed out from must not depend on it.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
    });
  });
  for (const std::string& name : names) {
    if (FindClientByFolder(s, name)) continue;
    auto c = std::make_unique<KadremClient>();
    c->store = s;
    c->folder = name;
    const std::uint32_t r = LoadClient(c.get());
    if (r == KADREM_E_LOCKED) s->lockedFolders.push_back(name);
    if (r == 0) s->clients.push_back(std::move(c));
  }

  IniFile* f = IniOpen(ini.c_str(), "r");
  if (!f) {
    KadremTrace("Can't open ini file \"%s\"", ini.c_str());
    return 87;
  }
  unsigned templates = 0, groups = 0;
  IniReadSectionUnsigned(f, kMainSection, "Tasks", &templates);
  IniReadSectionUnsigned(f, kMainSection, "Groups", &groups);
  templates = std::min(templates, 100000u);
  groups = std::min(groups, 100000u);
  for (unsigned i = 0; i < templates; ++i) {
    char section[32];
    std::snprintf(section, sizeof section, "Task%u", i);
    KADREM_TASK t;
    if (!ReadTaskSection(f, section, false, &t)) continue;
    bool dup = false;
    for (auto& o : s->templates) dup = dup || std::memcmp(&o->rec.guid, &t.guid, 16) == 0;
    if (dup) continue;
    t.type = s->type;
    auto task = std::make_unique<KadremTask>();
    task->store = s;
    task->rec = t;
    task->base = t;
    s->templates.push_back(std::move(task));
  }
  for (unsigned i = 0; i < groups; ++i) {
    char section[32], name[64], text[128];
    std::snprintf(section, sizeof section, "Group%u", i);
    if (IniReadSectionText(f, section, "Name", text, sizeof text) < 0) continue;
    CopyFieldText(name, sizeof name, text);
    if (!name[0]) continue;
    bool exists = false;
    for (auto& g : s->groups) exists = exists || SameText(g->name.c_str(), name);
    if (exists) {
      KadremTrace("Group \"%s\" already exists", name);
      continue;
    }
    KadremTrace("Try to load group \"%s\"", name);
    auto g = std::make_unique<KadremGroup>();
    g->store = s;
    g->name = name;
    char desc[128] = {};
    if (IniReadSectionText(f, section, "Description", text, sizeof text) >= 0) CopyFieldText(desc, sizeof desc, text);
    g->description = desc;
    unsigned members = 0;
    IniReadSectionUnsigned(f, section, "Clients", &members);
    members = std::min(members, 100000u);
    for (unsigned m = 0; m < members; ++m) {
      char key[32], member[64];
      std::snprintf(key, sizeof key, "Client%u", m);
      if (IniReadSectionText(f, section, key, text, sizeof text) < 0) continue;
      CopyFieldText(member, sizeof member, text);
      KadremClient* c = FindClientByFolder(s, member);
      if (!c || c->IsMember(g.get())) continue;
      c->groups.push_back(g.get());
      KadremTrace("Client \"%s\" is added to group", member);
    }
    s->groups.push_front(std::move(g));
  }
  IniClose(f);
  ComputeSharedSets(s);
  return 0;
}

void FreeGroupFromClients(KadremStore* s, KadremGroup* g) {
  for (auto& c : s->clients) c->groups.erase(std::remove(c->groups.begin(), c->groups.end(), g), c->groups.end());
}

}  // namespace

// ---- trace ----

void SetKadremTraceCallback(KadremTraceCallback callback) { g_traceCallback = callback; }
void SetKadremTraceEnabled(bool enabled) { g_traceEnabled = enabled; }

void KadremTrace(const char* fmt, ...) {
  if (!g_traceEnabled) return;
  static const bool toStderr = std::getenv("KADREM_TRACE") != nullptr;
  if (!g_traceCallback && !toStderr) return;
  char line[1024];
  const int head = std::snprintf(line, sizeof line, ":::KADREMTrace ");
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line + head, sizeof line - std::size_t(head), fmt, ap);
  va_end(ap);
  if (g_traceCallback)
    g_traceCallback(line);
  else
    std::fprintf(stderr, "%s\n", line);
}

// ---- shared internals ----

bool KadremClient::IsMember(const KadremGroup* g) const {
  return std::find(groups.begin(), groups.end(), g) != groups.end();
}

bool SameText(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

int CompareGuid(const GUID& a, const GUID& b) {
  std::uint32_t x[4], y[4];
  std::memcpy(x, &a, 16);
  std::memcpy(y, &b, 16);
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

bool SetHas(const std::vector<GUID>& set, const GUID& g) {
  return std::binary_search(set.begin(), set.end(), g,
                            [](const GUID& a, const GUID& b) { return CompareGuid(a, b) < 0; });
}

void SetAdd(std::vector<GUID>& set, const GUID& g) {
  auto it = std::lower_bound(set.begin(), set.end(), g,
                             [](const GUID& a, const GUID& b) { return CompareGuid(a, b) < 0; });
  if (it == set.end() || CompareGuid(*it, g) != 0) set.insert(it, g);
}

KadremStore* FindStore(const void* h) {
  for (auto& s : g_stores)
    if (s.get() == h) return s.get();
  return nullptr;
}

KadremClient* FindClient(const void* h) {
  for (auto& s : g_stores)
    for (auto& c : s->clients)
      if (c.get() == h) return c.get();
  return nullptr;
}

KadremGroup* FindGroup(const void* h) {
  for (auto& s : g_stores)
    for (auto& g : s->groups)
      if (g.get() == h) return g.get();
  return nullptr;
}

KadremTask* FindTask(const void* h) {
  for (auto& s : g_stores) {
    for (auto& t : s->templates)
      if (t.get() == h) return t.get();
    for (auto& c : s->clients)
      for (auto& t : c->tasks)
        if (t.get() == h) return t.get();
  }
  return nullptr;
}

std::string ClientDir(const KadremClient& c) { return c.store->folder + c.folder; }

namespace {
// What a client agent owns in a task record.
bool AgentPartDiffers(const KADREM_TASK& a, const KADREM_TASK& b) {
  return a.status != b.status || a.executed != b.executed || std::memcmp(a.nextExecute, b.nextExecute, sizeof a.nextExecute) != 0 ||
         std::memcmp(a.runs, b.runs, sizeof a.runs) != 0;
}
void TakeAgentPart(KADREM_TASK* to, const KADREM_TASK& from) {
  to->status = from.status;
  to->executed = from.executed;
  std::memcpy(to->nextExecute, from.nextExecute, sizeof to->nextExecute);
  std::memcpy(to->runs, from.runs, sizeof to->runs);
}
}  // namespace

namespace {
std::string g_lockedClient;
}  // namespace

const char* GetKadremLockedClient() { return g_lockedClient.c_str(); }
void ResetKadremLockedClient() { g_lockedClient.clear(); }

std::uint32_t WriteClient(KadremClient* c) {
  const std::string dir = ClientDir(*c);
  TaskLock lock;
  if (lock.Take(dir) != 0) {
    g_lockedClient = c->info.displayName[0] ? c->info.displayName : c->folder;
    return KADREM_E_LOCKED;
  }
  // Under the lock: what the agent wrote since this store read the file is
  // taken in, so its status and run history are never written over.
  TaskFileData disk;
  if (ReadTaskFile(dir, &disk) == 0) {
    KADREM_CLIENT_INFO& i = c->info;
    i.features = disk.info.features;
    std::memcpy(i.osName, disk.info.osName, sizeof i.osName);
    std::memcpy(i.ipAddress, disk.info.ipAddress, sizeof i.ipAddress);
    std::memcpy(i.ipMask, disk.info.ipMask, sizeof i.ipMask);
    std::memcpy(i.macAddress, disk.info.macAddress, sizeof i.macAddress);
    for (auto& t : c->tasks)
      for (const KADREM_TASK& d : disk.tasks)
        if (std::memcmp(&d.guid, &t->rec.guid, 16) == 0 && AgentPartDiffers(d, t->base)) {
          TakeAgentPart(&t->rec, d);
          TakeAgentPart(&t->base, d);
        }
  }
  TaskFileData data;
  data.info = c->info;
  for (auto& t : c->tasks) data.tasks.push_back(t->rec);
  const std::uint32_t r = WriteTaskFile(dir, data);
  if (r == 0) {
    c->info.versionMajor = 1;
    c->info.versionMinor = 2;
    for (auto& t : c->tasks) t->base = t->rec;
  }
  return r;
}

std::uint32_t WriteKadremIni(KadremStore* s) {
  const std::string target = s->folder + "kadrem.ini";
  std::string scratch;
  IniFile* f = OpenReplacement(target, &scratch);
  if (!f) {
    KadremTrace("Can't open ini file \"%s\"", scratch.c_str());
    return 87;
  }
  char value[32];
  IniLocateSection(f, kMainSection);
  std::snprintf(value, sizeof value, "%zu", s->templates.size());
  IniLocateKey(f, "Tasks");
  bool ok = IniWriteText(f, value) == 0;
  std::snprintf(value, sizeof value, "%zu", s->groups.size());
  IniLocateKey(f, "Groups");
  ok = ok && IniWriteText(f, value) == 0;
  unsigned n = 0;
  for (auto& t : s->templates) {
    char section[32];
    std::snprintf(section, sizeof section, "Task%u", n++);
    ok = ok && WriteTaskSection(f, section, false, t->rec);
  }
  unsigned gi = unsigned(s->groups.size());
  for (auto& g : s->groups) {
    char section[32];
    std::snprintf(section, sizeof section, "Group%u", --gi);
    IniLocateSection(f, section);
    IniLocateKey(f, "Name");
    ok = ok && IniWriteText(f, g->name.c_str()) == 0;
    if (!g->description.empty()) {
      IniLocateKey(f, "Description");
      ok = ok && IniWriteText(f, g->description.c_str()) == 0;
    }
    std::vector<KadremClient*> members;
    for (auto& c : s->clients)
      if (c->IsMember(g.get())) members.push_back(c.get());
    std::snprintf(value, sizeof value, "%zu", members.size());
    IniLocateKey(f, "Clients");
    ok = ok && IniWriteText(f, value) == 0;
    unsigned m = unsigned(members.size());
    for (KadremClient* c : members) {
      char key[32];
      std::snprintf(key, sizeof key, "Client%u", --m);
      IniLocateKey(f, key);
      ok = ok && IniWriteText(f, c->folder.c_str()) == 0;
    }
  }
  return CommitReplacement(f, ok, scratch, target);
}

void ComputeSharedSets(KadremStore* s) {
  auto common = [s](const std::vector<KadremClient*>& members, std::vector<GUID>* set) {
    set->clear();
    if (members.size() < 2) return;
    for (auto& t : members[0]->tasks) {
      if (t->rec.type != s->type) continue;
      bool all = true;
      for (std::size_t i = 1; all && i < members.size(); ++i) {
        bool has = false;
        for (auto& o : members[i]->tasks)
          has = has || (o->rec.type == t->rec.type && std::memcmp(&o->rec.guid, &t->rec.guid, 16) == 0);
        all = has;
      }
      if (all) SetAdd(*set, t->rec.guid);
    }
  };
  std::vector<KadremClient*> all;
  for (auto& c : s->clients) all.push_back(c.get());
  common(all, &s->shared);
  for (auto& g : s->groups) {
    std::vector<KadremClient*> members;
    for (KadremClient* c : all)
      if (c->IsMember(g.get())) members.push_back(c);
    common(members, &g->shared);
  }
}

// ---- opening and closing ----

std::uint32_t InitKadrem(const char* folder, bool create, std::int32_t taskType, void*, HKADREM* out) {
  if (!folder || !*folder || !out) return 87;
  std::string path = folder;
  if (path.back() != '/') path += '/';
  for (auto& s : g_stores)
    if (strcasecmp(s->folder.c_str(), path.c_str()) == 0) return KADREM_E_ALREADY_OPEN;
  KadremTrace("InitKadrem: \"%s\"", path.c_str());
  auto s = std::make_unique<KadremStore>();
  s->folder = path;
  s->type = taskType;
  if (create) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        KadremTrace("Path \"%s\" is not a directory", path.c_str());
        return 267;  // ERROR_DIRECTORY
      }
    } else if (mkdir(path.c_str(), 0755) != 0) {
      const std::uint32_t code = Win32ErrorFromErrno(errno);
      KadremTrace("CreateDirectory failed: 0x%x", unsigned(code));
      return code;
    }
  }
  const std::uint32_t r = LoadStore(s.get(), create);
  if (r != 0) {
    KadremTrace("InitKadrem failed: 0x%x, \"%s\"", unsigned(r), GetKadremErrorText(r));
    return r;
  }
  s->lockedFolders.clear();
  *out = s.get();
  g_stores.push_front(std::move(s));
  KadremTrace("InitKadrem returns OK: 0x%p", static_cast<void*>(*out));
  return 0;
}

std::uint32_t CloseKadrem(HKADREM store, bool) {
  KadremStore* s = FindStore(store);
  if (!s) return 87;
  KadremTrace("CloseKadrem: 0x%p", static_cast<void*>(s));
  // Every change was written when it was made; what fails here was written
  // before, so the result is the write's.
  const std::uint32_t r = WriteKadremIni(s);
  g_stores.remove_if([s](const std::unique_ptr<KadremStore>& p) { return p.get() == s; });
  KadremTrace("CloseKadrem returns 0x%x", unsigned(r));
  return r;
}

std::uint32_t RefreshKadrem(HKADREM store, std::uint32_t* changes) {
  KadremStore* s = FindStore(store);
  if (!s || !changes) return 87;
  *changes = 0;
  KadremTrace("RefreshKadrem:");
  KadremStore scratch;
  scratch.folder = s->folder;
  scratch.type = s->type;
  SetKadremTraceEnabled(false);
  const std::uint32_t r = LoadStore(&scratch, false);
  SetKadremTraceEnabled(true);
  if (r != 0) return r;
  for (auto it = s->clients.begin(); it != s->clients.end();) {
    KadremClient* c = it->get();
    KadremClient* fresh = FindClientByFolder(&scratch, c->folder);
    if (!fresh) {
      const bool locked = std::any_of(scratch.lockedFolders.begin(), scratch.lockedFolders.end(),
                                      [c](const std::string& f) { return strcasecmp(f.c_str(), c->folder.c_str()) == 0; });
      if (locked) {
        // Kept with its tasks and groups until it can be read again.
        c->info.state = KADREM_CLIENT_LOCKED;
        ++it;
        continue;
      }
      it = s->clients.erase(it);
      *changes |= 0x2;
      continue;
    }
    c->info.state = KADREM_CLIENT_LOADED;
    for (auto& t : c->tasks) {
      if (t->rec.type != s->type) continue;
      bool found = false;
      for (auto& f : fresh->tasks) {
        if (f->rec.type != t->rec.type || std::memcmp(&f->rec.guid, &t->rec.guid, 16) != 0) continue;
        found = true;
        if (std::memcmp(&f->rec, &t->rec, sizeof t->rec) != 0) {
          t->rec = f->rec;
          t->base = f->rec;
          *changes |= 0x4;
        }
      }
      if (!found && t->rec.status != KADREM_STATUS_NONE) {
        t->rec.status = KADREM_STATUS_NONE;
        *changes |= 0x4;
      }
    }
    for (auto f = fresh->tasks.begin(); f != fresh->tasks.end();) {
      bool known = false;
      for (auto& t : c->tasks) known = known || std::memcmp(&(*f)->rec.guid, &t->rec.guid, 16) == 0;
      if (known || (*f)->rec.type != s->type) {
        ++f;
        continue;
      }
      (*f)->client = c;
      (*f)->store = s;
      c->tasks.push_front(std::move(*f));
      f = fresh->tasks.erase(f);
      *changes |= 0x4;
    }
    ++it;
  }
  for (auto f = scratch.clients.begin(); f != scratch.clients.end();) {
    if (FindClientByFolder(s, (*f)->folder)) {
      ++f;
      continue;
    }
    (*f)->store = s;
    (*f)->groups.clear();
    for (auto& t : (*f)->tasks) t->store = s;
    s->clients.push_front(std::move(*f));
    f = scratch.clients.erase(f);
    *changes |= 0x1;
  }
  if (*changes) ComputeSharedSets(s);
  KadremTrace("RefreshKadrem returns 0x%x, Changes 0x%x", 0u, unsigned(*changes));
  return 0;
}

// ---- enumerations ----

std::uint32_t FindFirstKadremGroup(HKADREM store, HKADREMGROUP* group, KADREM_GROUP_INFO* info) {
  KadremStore* s = FindStore(store);
  if (!s || !group) return 87;
  if (s->groups.empty()) return KADREM_E_NO_MORE_ITEMS;
  *group = s->groups.front().get();
  FillGroupInfo(**group, info);
  return 0;
}

std::uint32_t FindNextKadremGroup(HKADREMGROUP* group, KADREM_GROUP_INFO* info) {
  if (!group) return 87;
  KadremGroup* g = FindGroup(*group);
  if (!g) return 87;
  auto& list = g->store->groups;
  auto it = std::find_if(list.begin(), list.end(), [g](const auto& p) { return p.get() == g; });
  if (++it == list.end()) return KADREM_E_NO_MORE_ITEMS;
  *group = it->get();
  FillGroupInfo(**group, info);
  return 0;
}

std::uint32_t FindFirstKadremClient(HKADREM store, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info) {
  KadremStore* s = FindStore(store);
  if (!s || !client) return 87;
  if (s->clients.empty()) return KADREM_E_NO_MORE_ITEMS;
  *client = s->clients.front().get();
  FillInfo(**client, info);
  return 0;
}

std::uint32_t FindNextKadremClient(HKADREM store, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info) {
  KadremStore* s = FindStore(store);
  if (!s || !client) return 87;
  KadremClient* c = FindClient(*client);
  if (!c || c->store != s) return 87;
  auto it = std::find_if(s->clients.begin(), s->clients.end(), [c](const auto& p) { return p.get() == c; });
  if (++it == s->clients.end()) return KADREM_E_NO_MORE_ITEMS;
  *client = it->get();
  FillInfo(**client, info);
  return 0;
}

namespace {
std::uint32_t NextMember(KadremGroup* g, KadremClient* after, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info) {
  auto& list = g->store->clients;
  auto it = list.begin();
  if (after) {
    it = std::find_if(list.begin(), list.end(), [after](const auto& p) { return p.get() == after; });
    if (it == list.end()) return 87;
    ++it;
  }
  for (; it != list.end(); ++it)
    if ((*it)->IsMember(g)) {
      *client = it->get();
      FillInfo(**client, info);
      return 0;
    }
  return KADREM_E_NO_MORE_ITEMS;
}
}  // namespace

std::uint32_t FindFirstKadremGroupClient(HKADREMGROUP group, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info) {
  KadremGroup* g = FindGroup(group);
  if (!g || !client) return 87;
  return NextMember(g, nullptr, client, info);
}

std::uint32_t FindNextKadremGroupClient(HKADREMGROUP group, HKADREMCLIENT* client, KADREM_CLIENT_INFO* info) {
  KadremGroup* g = FindGroup(group);
  if (!g || !client) return 87;
  KadremClient* c = FindClient(*client);
  if (!c) return 87;
  return NextMember(g, c, client, info);
}

// ---- groups and clients ----

std::uint32_t CreateKadremGroup(HKADREM store, const char* name, const char* description, HKADREMGROUP* group) {
  KadremStore* s = FindStore(store);
  if (!s || !name || !*name || !group) return 87;
  KadremTrace("CreateKadremGroup: 0x%p, \"%s\"", static_cast<void*>(s), name);
  char n[64], d[128];
  CopyFieldText(n, sizeof n, name);
  CopyFieldText(d, sizeof d, description ? description : "");
  for (auto& g : s->groups)
    if (SameText(g->name.c_str(), n)) return KADREM_E_NAME_EXISTS;
  auto g = std::make_unique<KadremGroup>();
  g->store = s;
  g->name = n;
  g->description = d;
  *group = g.get();
  s->groups.push_front(std::move(g));
  const std::uint32_t r = WriteKadremIni(s);
  KadremTrace("CreateKadremGroup returns 0x%x", unsigned(r));
  return r;
}

std::uint32_t DeleteKadremGroup(HKADREMGROUP group) {
  KadremGroup* g = FindGroup(group);
  if (!g) return 87;
  KadremStore* s = g->store;
  KadremTrace("DeleteKadremGroup: 0x%p, 0x%p", static_cast<void*>(s), static_cast<void*>(g));
  FreeGroupFromClients(s, g);
  s->groups.remove_if([g](const auto& p) { return p.get() == g; });
  const std::uint32_t r = WriteKadremIni(s);
  KadremTrace("DeleteKadremGroup returns 0x%x", unsigned(r));
  return r;
}

std::uint32_t ModifyKadremGroup(HKADREMGROUP group, const char* name, const char* description) {
  KadremGroup* g = FindGroup(group);
  if (!g) return 87;
  KadremTrace("ModifyKadremGroup: 0x%p, 0x%p", static_cast<void*>(g->store), static_cast<void*>(g));
  bool changed = false;
  if (name && *name && !SameText(name, g->name.c_str())) {
    char n[64];
    CopyFieldText(n, sizeof n, name);
    for (auto& o : g->store->groups)
      if (o.get() != g && SameText(o->name.c_str(), n)) return KADREM_E_NAME_EXISTS;
    g->name = n;
    changed = true;
  }
  if (description && !SameText(description, g->description.c_str())) {
    char d[128];
    CopyFieldText(d, sizeof d, description);
    g->description = d;
    changed = true;
  }
  const std::uint32_t r = changed ? WriteKadremIni(g->store) : 0;
  KadremTrace("ModifyKadremGroup returns 0x%x", unsigned(r));
  return r;
}

std::uint32_t ModifyKadremClient(HKADREMCLIENT client, const char* description, const char* displayName) {
  KadremClient* c = FindClient(client);
  if (!c) return 87;
  KadremTrace("ModifyKadremClient: 0x%p, \"%s\"", static_cast<void*>(c), c->folder.c_str());
  bool changed = false;
  if (displayName && !SameText(displayName, c->info.displayName)) {
    CopyFieldText(c->info.displayName, sizeof c->info.displayName, displayName);
    changed = true;
  }
  if (description && !SameText(description, c->info.description)) {
    CopyFieldText(c->info.description, sizeof c->info.description, description);
    changed = true;
  }
  const std::uint32_t r = changed ? WriteClient(c) : 0;
  KadremTrace("ModifyKadremClient returns 0x%x", unsigned(r));
  return r;
}

// ---- texts and helpers ----

const char* GetKadremErrorText(std::uint32_t code) {
  static const struct {
    std::uint32_t code;
    const char* text;
  } kTexts[] = {
      {0xE0040601, "The KADREM with the same shared directory is already opened"},
      {0xE0040602, "Can't write ini file"},
      {0xE0040604, "The item with the same name is already exist"},
      {0xE0040605, "There are no more items"},
      {0xE0040606, "Can't lock task (Client hang?)"},
      {0xE0040607, "Can't find task by Guid"},
      {0xE0040608, "Can't get relative script file"},
      {0xE0040609, "Can't modify running task"},
      {0xE004060A, "Client does not match server"},
      {0xE004060B, "Can't parse ini file 'cause it was created by newer version of kadrem"},
      {0xE004060C, "Can't connect with multicast server"},
      {0xE004060D, "Local and server time differ too much"},
      {0xE004060E, "Client's network does not match"},
  };
  if (code == 0) {
    g_errorText[0] = 0;
    return g_errorText;
  }
  // The store's own codes only: 0xE00406nn.
  if ((code & 0xFFFFFF00u) == 0xE0040600u) {
    for (const auto& t : kTexts)
      if (t.code == code) {
        std::snprintf(g_errorText, sizeof g_errorText, "%s", t.text);
        return g_errorText;
      }
    std::snprintf(g_errorText, sizeof g_errorText, "Unknown kadrem error 0x%x", unsigned(code));
    return g_errorText;
  }
  std::string text = Win32ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty())
    std::snprintf(g_errorText, sizeof g_errorText, "Unknown error 0x%x", unsigned(code));
  else
    std::snprintf(g_errorText, sizeof g_errorText, "%s", text.c_str());
  return g_errorText;
}

std::size_t GuidToText(const GUID& g, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return 0;
  const int n = std::snprintf(buffer, size, "{%08X-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                              unsigned(g.Data2), unsigned(g.Data3), unsigned(g.Data4[0] << 8 | g.Data4[1]),
                              unsigned(g.Data4[2]), unsigned(g.Data4[3]), unsigned(g.Data4[4]), unsigned(g.Data4[5]),
                              unsigned(g.Data4[6]), unsigned(g.Data4[7]));
  if (n < 1 || n > 38 || std::size_t(n) >= size) return 0;
  return std::size_t(n);
}

bool TextToGuid(const char* text, GUID* g) {
  if (!text || !g) return false;
  unsigned d1, d2, d3, d4, b[6];
  char close = 0;
  if (std::sscanf(text, "{%8x-%4x-%4x-%4x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &d4, &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5], &close) != 11 ||
      close != '}')
    return false;
  g->Data1 = d1;
  g->Data2 = std::uint16_t(d2);
  g->Data3 = std::uint16_t(d3);
  g->Data4[0] = std::uint8_t(d4 >> 8);
  g->Data4[1] = std::uint8_t(d4);
  for (int i = 0; i < 6; ++i) g->Data4[2 + i] = std::uint8_t(b[i]);
  return true;
}

bool TextToMac(const char* text, std::uint8_t mac[6]) {
  if (!text || !mac) return false;
  unsigned b[6];
  if (std::sscanf(text, "%2x-%2x-%2x-%2x-%2x-%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) mac[i] = std::uint8_t(b[i]);
  return true;
}

void CanonicalizePath(char* path) {
  if (!path) return;
  const std::size_t inputLength = std::strlen(path);
  std::string in(path);
  std::replace(in.begin(), in.end(), '/', '\\');
  // The root: "X:\", a single "\", or "\\server\share"-like prefix with at
  // most one backslash after the leading two.
  std::size_t root = 0;
  const bool unc = in.size() >= 2 && in[0] == '\\' && in[1] == '\\';
  if (in.size() >= 2 && in[1] == ':') {
    root = 2;
    if (in.size() >= 3 && in[2] == '\\') root = 3;
  } else if (unc) {
    root = 2;
    const std::size_t server = in.find('\\', 2);
    if (server != std::string::npos) root = server + 1;
    else root = in.size();
  } else if (!in.empty() && in[0] == '\\') {
    root = 1;
  }
  std::string out = in.substr(0, root);
  std::size_t i = root;
  while (i < in.size()) {
    if (in[i] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    std::size_t e = in.find('\\', i);
    if (e == std::string::npos) e = in.size();
    const std::string comp = in.substr(i, e - i);
    const bool last = e >= in.size();
    if (comp == ".") {
      if (last && out.size() > root && out.back() == '\\') out.pop_back();
      i = e + (last ? 0 : 1);
      continue;
    }
    if (comp == "..") {
      // Back over the last component written, never past the root.
      std::size_t end = out.size();
      while (end > root && out[end - 1] == '\\') --end;
      if (end > root) {
        std::size_t b = out.rfind('\\', end - 1);
        b = (b == std::string::npos || b < root) ? root : b + 1;
        out.resize(b);
      }
      if (last && out.size() > root && out.back() == '\\') out.pop_back();
      i = e + (last ? 0 : 1);
      continue;
    }
    out += comp;
    i = e;
  }
  if (out.empty()) out = "\\";
  if (out.size() == 2 && out[1] == ':') out += '\\';
  if (unc && out == "\\") out = "\\\\";
  std::snprintf(path, inputLength + 1, "%s", out.c_str());
}
