// task.ini, task.lck and the task sections.
#include "kadrem/src/TaskFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kadrem/src/IniFile.h"
#include "kadrem/src/TaskTrigger.h"
#include "kadrem/src/Trace.h"
#include "platform/win32/Errors.h"

namespace {

// Five attempts one second apart, as the agents count them; tests shorten
// the interval (0: a short pause) or give more attempts.
unsigned g_lockAttempts = 5;
unsigned g_lockIntervalMs = 1000;
KadremWriteHook g_hook = nullptr;

const char kClientSection[] = "Vandrel Shared Directory Client";

struct StatusWord {
  const char* word;
  std::uint32_t bit;
};
const StatusWord kStatusWords[] = {{"Assigned", KADREM_STATUS_ASSIGNED}, {"Running", KADREM_STATUS_RUNNING},
                                   {"Done", KADREM_STATUS_DONE},         {"Errorred", KADREM_STATUS_ERRORRED},
                                   {"Deleted", KADREM_STATUS_DELETED},   {"Expired", KADREM_STATUS_EXPIRED}};

void Hook(const char* point, const std::string& scratch) {
  if (g_hook) g_hook(point, scratch.c_str());
}

std::uint32_t ParseStatus(const char* text) {
  for (const StatusWord& w : kStatusWords)
    if (strcasecmp(text, w.word) == 0) return w.bit;
  return KADREM_STATUS_NONE;
}

std::string StatusText(std::uint32_t status) {
  std::string out;
  for (const StatusWord& w : kStatusWords)
    if (status & w.bit) out += (out.empty() ? "" : ",") + std::string(w.word);
  return out.empty() ? "Unknown" : out;
}

// Reads the current key's text into a fixed field, cut to its width.
bool ReadField(IniFile* ini, const char* key, char* field, std::size_t width) {
  field[0] = 0;
  if (IniLocateKey(ini, key) < 0) return false;
  char buf[1024];
  if (IniReadText(ini, buf, sizeof buf) < 0) return false;
  CopyFieldText(field, width, buf);
  return true;
}

bool ReadSigned(IniFile* ini, const char* key, std::int32_t* v) {
  char buf[32];
  *v = 0;
  if (!ReadField(ini, key, buf, sizeof buf)) return false;
  return std::sscanf(buf, "%d", v) == 1;
}

bool ReadUnsignedKey(IniFile* ini, const char* key, std::uint32_t* v) {
  unsigned u = 0;
  *v = 0;
  if (IniLocateKey(ini, key) < 0 || IniReadUnsigned(ini, &u) < 0) return false;
  *v = u;
  return true;
}

bool Put(IniFile* ini, const char* key, const char* value) {
  IniLocateKey(ini, key);
  return IniWriteText(ini, value) == 0;
}

bool PutF(IniFile* ini, const char* key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool PutF(IniFile* ini, const char* key, const char* fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return Put(ini, key, buf);
}

bool PutIfAny(IniFile* ini, const char* key, const char* value) { return !*value || Put(ini, key, value); }

bool IsZeroGuid(const GUID& g) {
  static const GUID zero{};
  return std::memcmp(&g, &zero, sizeof g) == 0;
}

// The wait between two attempts.
void Pause() {
  if (g_lockIntervalMs == 0)
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(g_lockIntervalMs));
}

}  // namespace

void SetKadremLockRetry(unsigned attempts, unsigned intervalMs) {
  g_lockAttempts = attempts ? attempts : 1;
  g_lockIntervalMs = intervalMs;
}
unsigned KadremLockAttempts() { return g_lockAttempts; }
unsigned KadremLockInterval() { return g_lockIntervalMs; }
void SetKadremWriteHook(KadremWriteHook hook) { g_hook = hook; }

void CopyFieldText(char* field, std::size_t width, const char* text) {
  std::size_t n = std::strlen(text);
  if (n > width - 1) {
    n = width - 1;
    // Never cut inside a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    field[i] = (c < 0x20 || c == 0x7F) ? ' ' : char(c);
  }
  std::memset(field + n, 0, width - n);
}

std::uint32_t TaskLock::Take(const std::string& clientFolder) {
  Release();
  const std::string path = clientFolder + "/task.lck";
  for (unsigned attempt = 1;; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat held{}, named{};
        // The holder before us may have deleted the file we opened: only
        // the file still named task.lck counts.
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
          fd_ = fd;
          path_ = path;
          return 0;
        }
        // Taken from under us by a holder that finished: this attempt
        // goes on with the new file.
        close(fd);
        --attempt;
        continue;
      }
      close(fd);
    }
    if (attempt >= g_lockAttempts) return KADREM_E_LOCKED;
    Pause();
  }
}

void TaskLock::Release() {
  if (fd_ < 0) return;
  unlink(path_.c_str());  // still ours: deleted before the lock goes
  close(fd_);
  fd_ = -1;
  // A party waiting for the lock gets its turn before this one can take
  // it again.
  sched_yield();
}

std::uint32_t WaitForTaskLockFree(const std::string& clientFolder) {
  const std::string path = clientFolder + "/task.lck";
  // The reader looks only at whether the file is there: one a dead party
  // left keeps the client locked for reading until a writer takes it over.
  for (unsigned check = 1;; ++check) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (check >= g_lockAttempts) return KADREM_E_LOCKED;
    Pause();
  }
}

std::string FindTaskIni(const std::string& clientFolder) {
  const std::string exact = clientFolder + "/task.ini";
  struct stat st{};
  if (stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return exact;
  DIR* d = opendir(clientFolder.c_str());
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d))
    if (strcasecmp(e->d_name, "task.ini") == 0) {
      found = clientFolder + "/" + e->d_name;
      if (stat(found.c_str(), &st) == 0 && S_ISREG(st.st_mode)) break;
      found.clear();
    }
  closedir(d);
  return found;
}

bool ReadTaskSection(IniFile* ini, const char* section, bool clientTask, KADREM_TASK* t) {
  std::memset(t, 0, sizeof *t);
  if (IniLocateSection(ini, section) < 0) return false;
  char guid[64];
  if (!ReadField(ini, "Name", t->name, sizeof t->name) || !t->name[0]) return false;
  if (!ReadField(ini, "Script", t->script, sizeof t->script) || !t->script[0]) return false;
  for (char* p = t->script; *p; ++p)
    if (*p == '/') *p = '\\';
  if (!ReadField(ini, "Guid", guid, sizeof guid) || !TextToGuid(guid, &t->guid)) return false;
  if (ReadField(ini, "BaseGuid", guid, sizeof guid) && !TextToGuid(guid, &t->baseGuid)) std::memset(&t->baseGuid, 0, 16);
  ReadField(ini, "Description", t->description, sizeof t->description);
  ReadSigned(ini, "WakeOnLan", &t->wakeOnLan);
  char slice[32];
  if (ReadField(ini, "TimeSlice", slice, sizeof slice) && std::sscanf(slice, "%d", &t->timeSlice) != 1) t->timeSlice = 0;
  t->status = KADREM_STATUS_ASSIGNED;
  if (!clientTask) {
    ReadField(ini, "Path", t->path, sizeof t->path);
    return true;
  }
  if (!ReadField(ini, "Time", t->time, sizeof t->time) || !t->time[0]) return false;
  if (!ParseScheduleText(t->time, nullptr)) {
    KadremTrace("Can't read/parse task time %s", t->time);
    return false;
  }
  char status[128];
  ReadField(ini, "Status", status, sizeof status);
  t->status = ParseStatus(status);
  ReadSigned(ini, "Type", &t->type);
  ReadUnsignedKey(ini, "Executed", &t->executed);
  ReadField(ini, "NextExecute", t->nextExecute, sizeof t->nextExecute);
  if (IsRecurringScheduleText(t->nextExecute)) t->nextExecute[0] = 0;
  const unsigned runs = t->executed < KADREM_MAX_RUNS ? t->executed : KADREM_MAX_RUNS;
  for (unsigned i = 0; i < runs; ++i) {
    KADREM_RUN& r = t->runs[i];
    char key[32];
    std::snprintf(key, sizeof key, "ScriptStatus%u", i);
    ReadUnsignedKey(ini, key, &r.scriptStatus);
    std::snprintf(key, sizeof key, "KadremStatus%u", i);
    ReadSigned(ini, key, &r.kadremStatus);
    std::snprintf(key, sizeof key, "Log%u", i);
    ReadField(ini, key, r.log, sizeof r.log);
    std::snprintf(key, sizeof key, "Status%u", i);
    ReadField(ini, key, r.status, sizeof r.status);
    std::snprintf(key, sizeof key, "SchedTime%u", i);
    ReadField(ini, key, r.schedTime, sizeof r.schedTime);
    std::snprintf(key, sizeof key, "StartTime%u", i);
    ReadField(ini, key, r.startTime, sizeof r.startTime);
    std::snprintf(key, sizeof key, "FinishTime%u", i);
    ReadField(ini, key, r.finishTime, sizeof r.finishTime);
  }
  return true;
}

bool WriteTaskSection(IniFile* ini, const char* section, bool clientTask, const KADREM_TASK& t) {
  char guid[64];
  IniLocateSection(ini, section);
  bool ok = Put(ini, "Name", t.name) && Put(ini, "Script", t.script) && GuidToText(t.guid, guid, sizeof guid) &&
            Put(ini, "Guid", guid);
  if (ok && !IsZeroGuid(t.baseGuid)) ok = GuidToText(t.baseGuid, guid, sizeof guid) && Put(ini, "BaseGuid", guid);
  ok = ok && PutIfAny(ini, "Description", t.description);
  if (ok && t.wakeOnLan) ok = PutF(ini, "WakeOnLan", "%d", t.wakeOnLan);
  if (ok && t.timeSlice) ok = PutF(ini, "TimeSlice", "%u min", unsigned(t.timeSlice));
  if (!clientTask) return ok && PutIfAny(ini, "Path", t.path);
  ok = ok && Put(ini, "Time", t.time) && Put(ini, "Status", StatusText(t.status).c_str()) &&
       PutF(ini, "Type", "%d", t.type) && PutF(ini, "Executed", "%u", t.executed) &&
       PutIfAny(ini, "NextExecute", t.nextExecute);
  const unsigned runs = t.executed < KADREM_MAX_RUNS ? t.executed : KADREM_MAX_RUNS;
  for (unsigned i = 0; ok && i < runs; ++i) {
    const KADREM_RUN& r = t.runs[i];
    char key[32];
    std::snprintf(key, sizeof key, "ScriptStatus%u", i);
    ok = PutF(ini, key, "%u", r.scriptStatus);
    std::snprintf(key, sizeof key, "KadremStatus%u", i);
    ok = ok && PutF(ini, key, "%d", r.kadremStatus);
    std::snprintf(key, sizeof key, "Log%u", i);
    ok = ok && PutIfAny(ini, key, r.log);
    std::snprintf(key, sizeof key, "Status%u", i);
    ok = ok && PutIfAny(ini, key, r.status);
    std::snprintf(key, sizeof key, "SchedTime%u", i);
    ok = ok && PutIfAny(ini, key, r.schedTime);
    std::snprintf(key, sizeof key, "StartTime%u", i);
    ok = ok && PutIfAny(ini, key, r.startTime);
    std::snprintf(key, sizeof key, "FinishTime%u", i);
    ok = ok && PutIfAny(ini, key, r.finishTime);
  }
  return ok;
}

std::uint32_t ReadTaskFile(const std::string& clientFolder, TaskFileData* data) {
  *data = TaskFileData{};
  const std::string path = FindTaskIni(clientFolder);
  if (path.empty()) return KADREM_E_NO_MORE_ITEMS;
  IniFile* ini = IniOpen(path.c_str(), "r");
  if (!ini) {
    KadremTrace("Can't open ini file \"%s\"", path.c_str());
    return Win32ErrorFromErrno(errno);
  }
  KADREM_CLIENT_INFO& c = data->info;
  c.versionMajor = 1;
  c.versionMinor = 2;
  char text[128];
  if (IniReadSectionText(ini, kClientSection, "Version", text, sizeof text) >= 0) {
    unsigned major = 0, minor = 0;
    if (std::sscanf(text, "%u.%u", &major, &minor) == 2) {
      c.versionMajor = std::uint8_t(major > 255 ? 255 : major);
      c.versionMinor = std::uint8_t(minor > 255 ? 255 : minor);
    }
  }
  if (c.versionMajor != 1 || c.versionMinor != 2)
    KadremTrace("task.ini was created by client of version %u.%u", unsigned(c.versionMajor), unsigned(c.versionMinor));
  if (c.versionMajor > 1) {
    IniClose(ini);
    return KADREM_E_NEWER_VERSION;
  }
  IniLocateSection(ini, kClientSection);
  ReadField(ini, "Description", c.description, sizeof c.description);
  ReadField(ini, "DisplayName", c.displayName, sizeof c.displayName);
  unsigned features = 0;
  if (ReadField(ini, "Features", text, sizeof text) && std::sscanf(text, "0x%x", &features) != 1) features = 0;
  c.features = features;
  ReadField(ini, "OSName", c.osName, sizeof c.osName);
  std::uint32_t count = 0;
  ReadUnsignedKey(ini, "Tasks", &count);
  ReadField(ini, "IpAddress", c.ipAddress, sizeof c.ipAddress);
  ReadField(ini, "IpMask", c.ipMask, sizeof c.ipMask);
  ReadField(ini, "MacAddress", c.macAddress, sizeof c.macAddress);
  KadremTrace("Client features\"0x%x\"", c.features);
  // A count that lies is bounded by the sections that can exist.
  if (count > 100000) count = 100000;
  for (std::uint32_t i = 0; i < count; ++i) {
    char section[32];
    std::snprintf(section, sizeof section, "Task%u", i);
    KADREM_TASK t;
    if (!ReadTaskSection(ini, section, true, &t)) continue;
    bool dup = false;
    for (const KADREM_TASK& o : data->tasks) dup = dup || std::memcmp(&o.guid, &t.guid, 16) == 0;
    if (!dup) data->tasks.push_back(t);
  }
  // Writers number the sections from the highest down in list order, so the
  // list runs from the highest number to 0.
  std::reverse(data->tasks.begin(), data->tasks.end());
  IniClose(ini);
  return 0;
}

std::uint32_t WriteTaskFile(const std::string& clientFolder, const TaskFileData& data) {
  std::string target = FindTaskIni(clientFolder);
  if (target.empty()) target = clientFolder + "/task.ini";
  std::string scratch;
  IniFile* ini = OpenReplacement(target, &scratch);
  if (!ini) {
    KadremTrace("Can't open/create ini file \"%s\"", scratch.c_str());
    return KADREM_E_WRITE_INI;
  }
  const KADREM_CLIENT_INFO& c = data.info;
  std::vector<const KADREM_TASK*> written;
  for (const KADREM_TASK& t : data.tasks)
    if (t.name[0] && t.script[0]) written.push_back(&t);
  IniLocateSection(ini, kClientSection);
  bool ok = Put(ini, "Version", "1.2") && PutIfAny(ini, "Description", c.description) &&
            PutIfAny(ini, "DisplayName", c.displayName) && PutF(ini, "Features", "0x%x", c.features) &&
            PutIfAny(ini, "OSName", c.osName) && PutF(ini, "Tasks", "%zu", written.size()) &&
            PutIfAny(ini, "IpAddress", c.ipAddress) && PutIfAny(ini, "IpMask", c.ipMask) &&
            PutIfAny(ini, "MacAddress", c.macAddress);
  // Numbered from the highest down, in list order.
  for (std::size_t i = 0; ok && i < written.size(); ++i) {
    char section[32];
    std::snprintf(section, sizeof section, "Task%zu", written.size() - 1 - i);
    ok = WriteTaskSection(ini, section, true, *written[i]);
  }
  return CommitReplacement(ini, ok, scratch, target);
}

IniFile* OpenReplacement(const std::string& target, std::string* scratch) {
  *scratch = target;
  scratch->back() = '_';
  unlink(scratch->c_str());
  return IniOpen(scratch->c_str(), "w");
}

std::uint32_t CommitReplacement(IniFile* ini, bool ok, const std::string& scratch, const std::string& target) {
  if (IniClose(ini) != 0 || !ok) {
    unlink(scratch.c_str());
    return KADREM_E_WRITE_INI;
  }
  Hook("scratch", scratch);
  Hook("written", scratch);
  if (rename(scratch.c_str(), target.c_str()) != 0) {
    const std::uint32_t code = Win32ErrorFromErrno(errno);
    KadremTrace("CopyFile( %s, %s ) failed: 0x%x", scratch.c_str(), target.c_str(), unsigned(code));
    unlink(scratch.c_str());
    return code;
  }
  Hook("renamed", scratch);
  return 0;
}
