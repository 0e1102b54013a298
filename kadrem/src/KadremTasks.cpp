// Tasks and templates: enumeration, the shared-task sets, adding, changing
// and deleting, and group membership.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kadrem/src/Kadrem.h"
#include "kadrem/src/KadremInternal.h"
#include "kadrem/src/TaskFile.h"
#include "kadrem/src/TaskTrigger.h"
#include "kadrem/src/Trace.h"
#include "platform/win32/Guid.h"

namespace {

constexpr std::uint32_t kValidStatus[] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

bool ValidStatus(std::uint32_t s) {
  return std::find(std::begin(kValidStatus), std::end(kValidStatus), s) != std::end(kValidStatus);
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, 16) == 0; }

// A POSIX path with "." and ".." resolved (the store's paths are absolute).
std::string Canonical(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::replace(p.begin(), p.end(), '/', '\\');
  std::vector<char> buf(p.begin(), p.end());
  buf.push_back(0);
  CanonicalizePath(buf.data());
  std::string out = buf.data();
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string StoreRoot(const KadremStore* s) {
  std::string root = Canonical(s->folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool Inside(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::vector<std::string> Parts(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t e = p.find('/', i);
    if (e == std::string::npos) e = p.size();
    if (e > i) out.push_back(p.substr(i, e - i));
    i = e + 1;
  }
  return out;
}

// The script as a path relative to the client folder (templates: to the
// store folder), "\"-separated as the files keep it. Only a script inside
// the store has one: a task never points an agent outside it.
std::uint32_t MakeRelative(const KadremStore* s, const KadremClient* c, const char* script, char* out,
                           std::size_t width) {
  std::string p = script;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p[0] != '/') return KADREM_E_NO_RELATIVE_SCRIPT;
  p = Canonical(p);
  const std::string root = StoreRoot(s);
  if (!Inside(p, root)) return KADREM_E_NO_RELATIVE_SCRIPT;
  const std::string base = c ? root + "/" + c->folder : root;
  const auto from = Parts(base), to = Parts(p);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string rel;
  for (std::size_t i = common; i < from.size(); ++i) rel += "..\\";
  for (std::size_t i = common; i < to.size(); ++i) rel += to[i] + (i + 1 < to.size() ? "\\" : "");
  if (rel.size() > 259 || rel.size() >= width) return 87;
  CopyFieldText(out, width, rel.c_str());
  return 0;
}

// The record a caller gets: the script absolute, or empty when the stored
// path leads out of the store.
void HandOut(const KadremTask& t, KADREM_TASK* info) {
  *info = t.rec;
  std::string rel = t.rec.script;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const std::string root = StoreRoot(t.store);
  const std::string abs = Canonical((t.client ? root + "/" + t.client->folder : root) + "/" + rel);
  if (Inside(abs, root) && abs.size() < sizeof info->script)
    CopyFieldText(info->script, sizeof info->script, abs.c_str());
  else
    std::memset(info->script, 0, sizeof info->script);
}

bool InAnySet(const KadremStore* s, const GUID& g) {
  if (SetHas(s->shared, g)) return true;
  for (auto& grp : s->groups)
    if (SetHas(grp->shared, g)) return true;
  return false;
}

std::uint32_t FlagsOfStatus(std::uint32_t status) {
  if (status & KADREM_STATUS_RUNNING) return 0;
  if (status == KADREM_STATUS_ASSIGNED || status == KADREM_STATUS_DONE) return 3;
  return 1;
}

std::uint32_t TaskFlags(const KadremTask& t) {
  if (InAnySet(t.store, t.rec.guid)) return 0;
  return FlagsOfStatus(t.rec.status);
}

std::list<std::unique_ptr<KadremTask>>& ListOf(KadremTask* t) {
  return t->client ? t->client->tasks : t->store->templates;
}

std::uint32_t WriteOwner(KadremTask* t) { return t->client ? WriteClient(t->client) : WriteKadremIni(t->store); }

// The name made unique in its list: Backup, Backup(0), Backup(1), ...; a
// name that its suffix would push past 63 bytes is shortened first.
void UniqueName(const std::list<std::unique_ptr<KadremTask>>& list, const KadremTask* self, const char* name,
                char* out) {
  auto taken = [&](const char* n) {
    for (auto& t : list)
      if (t.get() != self && strcasecmp(t->rec.name, n) == 0) return true;
    return false;
  };
  CopyFieldText(out, 64, name);
  for (unsigned i = 0; taken(out); ++i) {
    char suffix[16];
    const int sl = std::snprintf(suffix, sizeof suffix, "(%u)", i);
    char head[64];
    CopyFieldText(head, 64 - std::size_t(sl), name);
    CopyFieldText(out, 64, (std::string(head) + suffix).c_str());
  }
}

// NextExecute of a client task from its time text.
void SetNextExecute(KADREM_TASK* t) {
  t->nextExecute[0] = 0;
  TASK_TRIGGER trig;
  if (!ParseScheduleText(t->time, &trig)) {
    KadremTrace("Invalid input time: \"%s\"", t->time);
  } else if (trig.triggerType != TASK_TIME_TRIGGER_ONCE) {
    std::uint64_t next = 0;
    const std::uint64_t now = LocalNow();
    if (now > kMomentsPerMinute && GetNextRunTime(trig, now - kMomentsPerMinute, &next)) {
      TASK_TRIGGER once;
      OneTimeTrigger(next, &once);
      if (FormatScheduleText(&once, t->nextExecute, sizeof t->nextExecute) != 0) t->nextExecute[0] = 0;
    } else {
      KadremTrace("Can't find next schedued time for \"%s\"", t->time);
    }
  }
  if (!t->nextExecute[0]) CopyFieldText(t->nextExecute, sizeof t->nextExecute, t->time);
}

struct NewTask {
  GUID guid{};
  const GUID* baseGuid = nullptr;
  const char* name = nullptr;
  const char* description = nullptr;
  const char* time = nullptr;
  const char* script = nullptr;
  std::int32_t wakeOnLan = 0;
  std::int32_t timeSlice = 0;
};

// The common step of every add: to a client's list, or (client null) to the
// store's templates.
std::uint32_t AddToList(KadremStore* s, KadremClient* c, const NewTask& n, KadremTask** out) {
  auto& list = c ? c->tasks : s->templates;
  for (auto& t : list)
    if (SameGuid(t->rec.guid, n.guid)) return KADREM_E_NAME_EXISTS;
  auto task = std::make_unique<KadremTask>();
  task->store = s;
  task->client = c;
  KADREM_TASK& r = task->rec;
  r.type = s->type;
  r.status = KADREM_STATUS_ASSIGNED;
  r.timeSlice = n.timeSlice;
  r.guid = n.guid;
  if (n.baseGuid) r.baseGuid = *n.baseGuid;
  if (std::strlen(n.name) >= 64) return 87;
  UniqueName(list, nullptr, n.name, r.name);
  if (n.description && *n.description) {
    if (std::strlen(n.description) >= 128) return 87;
    CopyFieldText(r.description, sizeof r.description, n.description);
  }
  if (c) {
    if (std::strlen(n.time) >= 100) return 87;
    CopyFieldText(r.time, sizeof r.time, n.time);
    SetNextExecute(&r);
  }
  const std::uint32_t rel = MakeRelative(s, c, n.script, r.script, sizeof r.script);
  if (rel != 0) return rel;
  std::uint8_t mac[6];
  if (c && TextToMac(c->info.macAddress, mac)) r.wakeOnLan = n.wakeOnLan;
  KadremTask* raw = task.get();
  list.push_front(std::move(task));
  const std::uint32_t w = c ? WriteClient(c) : WriteKadremIni(s);
  if (w != 0) return w;
  if (out) *out = raw;
  return 0;
}

std::uint32_t NewGuid(GUID* g) {
  const HRESULT hr = CoCreateGuid(g);
  return hr == 0 ? 0 : std::uint32_t(hr);
}

std::vector<KadremClient*> Members(KadremGroup* g) {
  std::vector<KadremClient*> out;
  for (auto& c : g->store->clients)
    if (c->IsMember(g)) out.push_back(c.get());
  return out;
}

KadremTask* TaskOf(KadremClient* c, const GUID& g, const std::int32_t* type) {
  for (auto& t : c->tasks)
    if (SameGuid(t->rec.guid, g) && (!type || t->rec.type == *type)) return t.get();
  return nullptr;
}

// The shared task of a GUID, with its status combined over the clients.
std::uint32_t CommonTask(KadremStore* s, KadremGroup* grp, const GUID& g, KADREM_TASK* info, std::uint32_t* flags) {
  std::vector<KadremClient*> clients;
  if (grp)
    clients = Members(grp);
  else
    for (auto& c : s->clients) clients.push_back(c.get());
  if (clients.empty()) return KADREM_E_NO_MORE_ITEMS;
  KadremTask* first = TaskOf(clients[0], g, &s->type);
  if (!first) return KADREM_E_NO_MORE_ITEMS;
  HandOut(*first, info);
  info->executed = 0;
  std::uint32_t status = 0;
  for (KadremClient* c : clients) {
    KadremTask* t = TaskOf(c, g, &s->type);
    if (!t) return KADREM_E_NO_MORE_ITEMS;
    status |= t->rec.status;
  }
  info->status = status;
  if (flags) {
    *flags = FlagsOfStatus(status);
    if (grp)
      for (auto& c : s->clients)
        if (!c->IsMember(grp) && TaskOf(c.get(), g, &s->type)) *flags = 0;
  }
  return 0;
}

std::uint32_t ResolveCommonParent(void* parent, bool isStore, KadremStore** s, KadremGroup** g) {
  *g = nullptr;
  if (isStore) {
    *s = FindStore(parent);
    return *s ? 0 : 87;
  }
  *g = FindGroup(parent);
  if (!*g) return 87;
  *s = (*g)->store;
  return 0;
}

std::uint32_t DeleteOne(KadremTask* t);

// A plain file name of the client folder, nothing that climbs out of it.
bool PlainFileName(const char* name) {
  return *name && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !std::strchr(name, '/') &&
         !std::strchr(name, '\\');
}

std::uint32_t DeleteOne(KadremTask* t) {
  KadremTrace("DeleteKadremTask \"%s\"", t->rec.name);
  if (t->rec.status & KADREM_STATUS_RUNNING) return KADREM_E_TASK_RUNNING;
  auto& list = ListOf(t);
  auto it = std::find_if(list.begin(), list.end(), [t](const auto& p) { return p.get() == t; });
  // The file is written first: a failed write keeps the task, in memory as
  // in the file, and its logs.
  std::unique_ptr<KadremTask> owned = std::move(*it);
  auto pos = list.erase(it);
  const std::uint32_t r = owned->client ? WriteClient(owned->client) : WriteKadremIni(owned->store);
  if (r != 0) {
    list.insert(pos, std::move(owned));
    return r;
  }
  if (owned->client) {
    ComputeSharedSets(owned->store);
    const std::string dir = ClientDir(*owned->client);
    for (const KADREM_RUN& run : owned->rec.runs)
      if (PlainFileName(run.log)) unlink((dir + "/" + run.log).c_str());
  }
  KadremTrace("DeleteKadremTask returns 0x0");
  return 0;
}

// ModifyKadremTask's change on one task.
std::uint32_t ModifyOne(KadremTask* t, const std::uint32_t* status, const char* name, const char* description,
                        const char* time, const char* script, const char* category, const std::int32_t* wakeOnLan,
                        const std::int32_t* timeSlice) {
  KadremTrace("ModifyKadremTask: %s", t->rec.name);
  if (status && !ValidStatus(*status)) return 87;
  if (t->rec.status & KADREM_STATUS_RUNNING) return KADREM_E_TASK_RUNNING;
  KADREM_TASK copy = t->rec;
  copy.status = status ? *status : t->rec.status;
  if (wakeOnLan) copy.wakeOnLan = *wakeOnLan;
  if (timeSlice) copy.timeSlice = *timeSlice;
  if (name && *name && !SameText(name, t->rec.name)) {
    if (std::strlen(name) >= 64) return 87;
    UniqueName(ListOf(t), t, name, copy.name);
  }
  if (description && !SameText(description, t->rec.description)) {
    if (std::strlen(description) >= 128) return 87;
    CopyFieldText(copy.description, sizeof copy.description, description);
  }
  if (t->client && time && !SameText(time, t->rec.time)) {
    if (std::strlen(time) >= 100) return 87;
    CopyFieldText(copy.time, sizeof copy.time, time);
    SetNextExecute(&copy);
    if (copy.status == KADREM_STATUS_DONE) copy.status = KADREM_STATUS_ASSIGNED;
  }
  if (script && *script) {
    char rel[512];
    const std::uint32_t r = MakeRelative(t->store, t->client, script, rel, sizeof rel);
    if (r != 0) return r;
    if (!SameText(rel, t->rec.script)) {
      std::memcpy(copy.script, rel, sizeof copy.script);
      if (copy.status == KADREM_STATUS_DONE) copy.status = KADREM_STATUS_ASSIGNED;
    }
  }
  if (!t->client && category && !SameText(category, t->rec.path)) {
    if (std::strlen(category) >= 128) return 87;
    CopyFieldText(copy.path, sizeof copy.path, category);
  }
  if (std::memcmp(&copy, &t->rec, sizeof copy) == 0) return 0;
  const KADREM_TASK old = t->rec;
  t->rec = copy;
  const std::uint32_t w = WriteOwner(t);
  if (w != 0) {
    t->rec = old;
    return w;
  }
  KadremTrace("ModifyKadremTask returns 0x0");
  return 0;
}

}  // namespace

std::uint32_t FindFirstKadremTask(void* parent, bool parentIsStore, HKADREMTASK* task, KADREM_TASK* info,
                                  std::uint32_t* flags) {
  if (!task) return 87;
  KadremStore* s = nullptr;
  std::list<std::unique_ptr<KadremTask>>* list = nullptr;
  if (parentIsStore) {
    s = FindStore(parent);
    if (!s) return 87;
    list = &s->templates;
  } else {
    KadremClient* c = FindClient(parent);
    if (!c) return 87;
    s = c->store;
    list = &c->tasks;
  }
  for (auto& t : *list)
    if (t->rec.type == s->type) {
      *task = t.get();
      if (info) HandOut(*t, info);
      if (flags) *flags = TaskFlags(*t);
      return 0;
    }
  return KADREM_E_NO_MORE_ITEMS;
}

std::uint32_t FindNextKadremTask(HKADREMTASK* task, KADREM_TASK* info, std::uint32_t* flags) {
  if (!task) return 87;
  KadremTask* cur = FindTask(*task);
  if (!cur) return 87;
  auto& list = ListOf(cur);
  auto it = std::find_if(list.begin(), list.end(), [cur](const auto& p) { return p.get() == cur; });
  for (++it; it != list.end(); ++it)
    if ((*it)->rec.type == cur->store->type) {
      *task = it->get();
      if (info) HandOut(**it, info);
      if (flags) *flags = TaskFlags(**it);
      return 0;
    }
  return KADREM_E_NO_MORE_ITEMS;
}

std::uint32_t GetKadremTaskInfo(HKADREMTASK task, KADREM_TASK* info, std::uint32_t* flags) {
  KadremTask* t = FindTask(task);
  if (!t || !info) return 87;
  HandOut(*t, info);
  if (flags) *flags = TaskFlags(*t);
  return 0;
}

std::uint32_t FindFirstKadremCommonTask(void* parent, bool parentIsStore, KADREM_TASK* info, std::uint32_t* flags) {
  KadremStore* s;
  KadremGroup* g;
  if (!info || ResolveCommonParent(parent, parentIsStore, &s, &g) != 0) return 87;
  const auto& set = g ? g->shared : s->shared;
  if (set.empty()) return KADREM_E_NO_MORE_ITEMS;
  return CommonTask(s, g, set.front(), info, flags);
}

std::uint32_t FindNextKadremCommonTask(void* parent, bool parentIsStore, KADREM_TASK* info, std::uint32_t* flags) {
  KadremStore* s;
  KadremGroup* g;
  if (!info || ResolveCommonParent(parent, parentIsStore, &s, &g) != 0) return 87;
  const auto& set = g ? g->shared : s->shared;
  auto it = std::find_if(set.begin(), set.end(), [info](const GUID& x) { return SameGuid(x, info->guid); });
  if (it == set.end() || ++it == set.end()) return KADREM_E_NO_MORE_ITEMS;
  return CommonTask(s, g, *it, info, flags);
}

std::uint32_t AddKadremTask(HKADREMCLIENT client, const GUID* baseGuid, const char* name, const char* description,
                            const char* time, const char* script, std::int32_t wakeOnLan, std::int32_t timeSlice,
                            HKADREMTASK* task) {
  KadremClient* c = FindClient(client);
  if (!c || !name || !*name || !time || !*time || !script || !*script || !task) return 87;
  NewTask n{{}, baseGuid, name, description, time, script, wakeOnLan, timeSlice};
  const std::uint32_t g = NewGuid(&n.guid);
  if (g != 0) return g;
  KadremTrace("AddKadremTask: client %s (%s)", c->info.displayName, c->folder.c_str());
  const std::uint32_t r = AddToList(c->store, c, n, task);
  if (r == 0) {
    ComputeSharedSets(c->store);
    KadremTrace("AddKadremTask returns 0x0");
  }
  return r;
}

std::uint32_t AddKadremTemplate(HKADREM store, const char* name, const char* description, const char*,
                                const char* script, std::int32_t, std::int32_t timeSlice, HKADREMTASK* task) {
  KadremStore* s = FindStore(store);
  if (!s || !name || !*name || !script || !*script || !task) return 87;
  NewTask n{{}, nullptr, name, description, "", script, 0, timeSlice};
  const std::uint32_t g = NewGuid(&n.guid);
  if (g != 0) return g;
  return AddToList(s, nullptr, n, task);
}

std::uint32_t AddKadremTaskToGroup(HKADREMGROUP group, const GUID* baseGuid, const char* name,
                                   const char* description, const char* time, const char* script,
                                   std::int32_t wakeOnLan, std::int32_t timeSlice) {
  KadremGroup* grp = FindGroup(group);
  if (!grp || !name || !*name || !time || !*time || !script || !*script) return 87;
  NewTask n{{}, baseGuid, name, description, time, script, wakeOnLan, timeSlice};
  const std::uint32_t g = NewGuid(&n.guid);
  if (g != 0) return g;
  KadremTrace("AddKadremTaskToGroup: %s to group %s", name, grp->name.c_str());
  std::uint32_t last = 0;
  for (KadremClient* c : Members(grp)) {
    const std::uint32_t r = AddToList(grp->store, c, n, nullptr);
    if (r != 0) last = r;
  }
  ComputeSharedSets(grp->store);
  if (last == 0) KadremTrace("AddKadremTaskToGroup returns 0x0");
  return last;
}

std::uint32_t AddKadremTaskToAll(HKADREM store, const GUID* guid, const GUID* baseGuid, const char* name,
                                 const char* description, const char* time, const char* script,
                                 std::int32_t wakeOnLan, std::int32_t timeSlice) {
  KadremStore* s = FindStore(store);
  if (!s || !guid || !name || !*name || !time || !*time || !script || !*script) return 87;
  NewTask n{*guid, baseGuid, name, description, time, script, wakeOnLan, timeSlice};
  KadremTrace("AddKadremTaskToAll: %s", name);
  std::uint32_t last = 0;
  for (auto& c : s->clients) {
    const std::uint32_t r = AddToList(s, c.get(), n, nullptr);
    if (r != 0) last = r;
  }
  ComputeSharedSets(s);
  if (last == 0) KadremTrace("AddKadremTaskToAll returns 0x0");
  return last;
}

std::uint32_t ModifyKadremTask(HKADREMTASK task, const std::uint32_t* status, const char* name,
                               const char* description, const char* time, const char* script, const char* category,
                               const std::int32_t* wakeOnLan, const std::int32_t* timeSlice) {
  KadremTask* t = FindTask(task);
  if (!t) return 87;
  return ModifyOne(t, status, name, description, time, script, category, wakeOnLan, timeSlice);
}

std::uint32_t ModifyKadremTasks(HKADREM store, const GUID* guid, const std::uint32_t* status, const char* name,
                                const char* description, const char* time, const char* script, const char* category,
                                const std::int32_t* wakeOnLan, const std::int32_t* timeSlice) {
  KadremStore* s = FindStore(store);
  if (!s || !guid) return 87;
  KadremTrace("ModifyKadremTasks");
  if (status && !ValidStatus(*status)) return 87;
  std::uint32_t result = KADREM_E_NO_MORE_ITEMS;
  for (auto& c : s->clients)
    if (KadremTask* t = TaskOf(c.get(), *guid, nullptr)) {
      result = ModifyOne(t, status, name, description, time, script, nullptr, wakeOnLan, timeSlice);
      if (result != 0) return result;
    }
  for (auto& t : s->templates)
    if (SameGuid(t->rec.guid, *guid)) {
      result = ModifyOne(t.get(), status, name, description, time, script, category, wakeOnLan, timeSlice);
      break;
    }
  KadremTrace("ModifyKadremTasks returns 0x%x", unsigned(result));
  return result;
}

std::uint32_t DeleteKadremTask(HKADREMTASK task) {
  KadremTask* t = FindTask(task);
  if (!t) return 87;
  return DeleteOne(t);
}

std::uint32_t DeleteAllKadremTasks(HKADREMCLIENT client) {
  KadremClient* c = FindClient(client);
  if (!c) return 87;
  KadremTrace("DeleteAllKadremTasks");
  std::vector<KadremTask*> ofType;
  for (auto& t : c->tasks)
    if (t->rec.type == c->store->type) ofType.push_back(t.get());
  std::uint32_t last = 0;
  for (KadremTask* t : ofType) {
    const std::uint32_t r = DeleteOne(t);
    if (r != 0) last = r;
  }
  if (last == 0) KadremTrace("DeleteAllKadremTasks returns 0x0");
  return last;
}

std::uint32_t DeleteKadremTasks(HKADREM store, const GUID* guid) {
  KadremStore* s = FindStore(store);
  if (!s || !guid) return 87;
  KadremTrace("DeleteKadremTasks");
  std::uint32_t last = 0;
  for (auto& c : s->clients)
    if (KadremTask* t = TaskOf(c.get(), *guid, nullptr)) {
      const std::uint32_t r = DeleteOne(t);
      if (r != 0) last = r;
    }
  KadremTrace("DeleteKadremTasks returns 0x%x", unsigned(last));
  return last;
}

std::uint32_t AddKadremClientToGroup(HKADREMGROUP group, HKADREMCLIENT client) {
  KadremGroup* g = FindGroup(group);
  KadremClient* c = FindClient(client);
  if (!g || !c || c->store != g->store) return 87;
  KadremTrace("AddKadremClientToGroup: client %s (%s), group %s", c->info.displayName, c->folder.c_str(),
              g->name.c_str());
  const auto before = Members(g);
  KadremClient* first = before.empty() ? nullptr : before.front();
  if (!c->IsMember(g)) c->groups.push_back(g);
  std::uint32_t last = 0;
  if (first && first != c) {
    const std::vector<GUID> set = g->shared;
    for (const GUID& guid : set) {
      KadremTask* src = TaskOf(first, guid, &g->store->type);
      if (!src) continue;
      TASK_TRIGGER trig;
      std::uint64_t next = 0;
      const std::uint64_t now = LocalNow();
      const std::uint64_t ref = now > kMomentsPerMinute ? now - kMomentsPerMinute : 0;
      if (!ParseScheduleText(src->rec.time, &trig) || !GetNextRunTime(trig, ref, &next) || next < ref) continue;
      KADREM_TASK abs;
      HandOut(*src, &abs);
      NewTask n{guid, &src->rec.baseGuid, src->rec.name, src->rec.description, src->rec.time, abs.script,
                src->rec.wakeOnLan, src->rec.timeSlice};
      const std::uint32_t r = AddToList(g->store, c, n, nullptr);
      if (r != 0) last = r;
    }
  }
  ComputeSharedSets(g->store);
  const std::uint32_t w = WriteKadremIni(g->store);
  if (w != 0) last = w;
  KadremTrace("AddKadremClientToGroup returns 0x%x", unsigned(last));
  return last;
}

std::uint32_t RemoveKadremClientToGroup(HKADREMGROUP group, HKADREMCLIENT client) {
  KadremGroup* g = FindGroup(group);
  KadremClient* c = FindClient(client);
  if (!g || !c || c->store != g->store) return 87;
  if (!c->IsMember(g)) return 87;
  KadremTrace("RemoveKadremClientToGroup: client %s (%s), group %s", c->info.displayName, c->folder.c_str(),
              g->name.c_str());
  std::uint32_t last = 0;
  const std::vector<GUID> set = g->shared;
  for (const GUID& guid : set) {
    KadremTask* t = TaskOf(c, guid, nullptr);
    if (!t) continue;
    if (t->rec.status & KADREM_STATUS_RUNNING) {
      // Detached from the group: its own GUID, and a recurring schedule
      // becomes its one run at the schedule's start.
      const KADREM_TASK old = t->rec;
      const std::uint32_t ng = NewGuid(&t->rec.guid);
      if (ng != 0) {
        last = ng;
        continue;
      }
      TASK_TRIGGER trig;
      if (ParseScheduleText(t->rec.time, &trig) && trig.triggerType != TASK_TIME_TRIGGER_ONCE) {
        trig.triggerType = TASK_TIME_TRIGGER_ONCE;
        std::memset(trig.type, 0, sizeof trig.type);
        FormatScheduleText(&trig, t->rec.time, sizeof t->rec.time);
      }
      const std::uint32_t w = WriteClient(c);
      if (w != 0) {
        t->rec = old;
        last = w;
      }
    } else {
      const std::uint32_t r = DeleteOne(t);
      if (r != 0) last = r;
    }
  }
  c->groups.erase(std::remove(c->groups.begin(), c->groups.end(), g), c->groups.end());
  ComputeSharedSets(g->store);
  const std::uint32_t w = WriteKadremIni(g->store);
  if (w != 0) last = w;
  KadremTrace("RemoveKadremClientToGroup returns 0x%x", unsigned(last));
  return last;
}
