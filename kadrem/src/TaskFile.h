#pragma once
// The files of the store as records: a client's task.ini with its lock, and
// the task sections both files share. The store and whatever plays a client
// agent use these same calls, so both sides keep one format and one lock.
#include <cstdint>
#include <string>
#include <vector>

#include "kadrem/src/Kadrem.h"

struct IniFile;

struct TaskFileData {
  KADREM_CLIENT_INFO info{};
  std::vector<KADREM_TASK> tasks;  // in list order: the highest section number first
};

// task.lck of a client folder, held from Take to Release (or destruction).
// Taken with an exclusive flock on the lock file, checked to still be the
// file at that path, so two parties never both hold it; only the holder
// deletes the file, and only while it still holds it. A file left by a
// party that died is not held by anyone and is taken over (and deleted
// after the write). Five attempts one second apart (SetKadremLockRetry).
class TaskLock {
 public:
  TaskLock() = default;
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;
  ~TaskLock() { Release(); }
  // 0, or KADREM_E_LOCKED when it stays held by another party.
  std::uint32_t Take(const std::string& clientFolder);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

// How a party waits for a lock held by another: the writer's attempts to
// take task.lck and the reader's checks that it is gone, with the wait
// between two (default: five, one second apart). Tests shorten the interval
// (0: a pause of a fraction of a millisecond).
void SetKadremLockRetry(unsigned attempts, unsigned intervalMs);
unsigned KadremLockAttempts();
unsigned KadremLockInterval();

// The reader's side of the lock: waits while task.lck exists (whoever left
// it). 0, or KADREM_E_LOCKED after the last check.
std::uint32_t WaitForTaskLockFree(const std::string& clientFolder);

// The name of the client's task.ini, found without regard to letter case;
// "" when the folder has none.
std::string FindTaskIni(const std::string& clientFolder);

// Reads task.ini of a client folder (which the caller may hold the lock of).
// KADREM_E_NO_MORE_ITEMS when there is none, KADREM_E_NEWER_VERSION, or an
// errno-based code when it cannot be read.
std::uint32_t ReadTaskFile(const std::string& clientFolder, TaskFileData* data);
// Writes task.ini anew: a complete scratch file beside it, flushed, then
// renamed over it, so a reader sees the old file or the new one. The caller
// holds the lock. Tasks without a name or a script are left out.
std::uint32_t WriteTaskFile(const std::string& clientFolder, const TaskFileData& data);

// A store file written anew: OpenReplacement opens a scratch file beside the
// target for writing; CommitReplacement closes it (flushed), renames it over
// the target and, on any failure (ok false included), removes it: a reader
// sees the old file or the new one, whole. KADREM_E_WRITE_INI or the failed
// rename's code.
IniFile* OpenReplacement(const std::string& target, std::string* scratch);
std::uint32_t CommitReplacement(IniFile* ini, bool ok, const std::string& scratch, const std::string& target);

// Task sections shared by task.ini (client tasks) and kadrem.ini
// (templates). Reading applies the rules of a valid section; false skips it.
bool ReadTaskSection(IniFile* ini, const char* section, bool clientTask, KADREM_TASK* task);
bool WriteTaskSection(IniFile* ini, const char* section, bool clientTask, const KADREM_TASK& task);
// A value for the files: line ends and other control bytes become blanks,
// so no text typed by a user or sent by a client adds a line of its own.
void CopyFieldText(char* field, std::size_t width, const char* text);

// Test hook: called at named points of WriteTaskFile ("locked", "scratch",
// "written", "renamed"), with the scratch file's path.
using KadremWriteHook = void (*)(const char* point, const char* scratchPath);
void SetKadremWriteHook(KadremWriteHook hook);
