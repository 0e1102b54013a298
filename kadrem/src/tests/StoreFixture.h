#pragma once
// A store folder for the tests: clients made as a client agent makes them,
// raw task.ini texts, and the agent program run in a process of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kadrem/src/Kadrem.h"
#include "kadrem/src/TaskFile.h"
#include "kadrem/src/tests/TestDir.h"

namespace kadremtest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// A client folder with the client section an agent writes.
inline void MakeClient(const std::string& store, const std::string& name, const char* mac = "") {
  const std::string dir = store + "/" + name;
  mkdir(dir.c_str(), 0755);
  TaskFileData data;
  std::snprintf(data.info.displayName, sizeof data.info.displayName, "PC %s", name.c_str());
  std::snprintf(data.info.osName, sizeof data.info.osName, "Linux");
  std::snprintf(data.info.ipAddress, sizeof data.info.ipAddress, "10.0.0.7");
  std::snprintf(data.info.macAddress, sizeof data.info.macAddress, "%s", mac);
  data.info.features = 0x15;
  WriteTaskFile(dir, data);
}

// Runs the agent program; its exit code, and its output in *out.
inline int RunAgent(const std::vector<std::string>& args, std::string* out = nullptr) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KADREM_AGENT_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KADREM_AGENT_PATH, argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Store {
  explicit Store(bool inMemory = false) : dir(inMemory) {}
  TestDir dir;
  HKADREM h = nullptr;
  std::uint32_t Open(bool create = true) { return InitKadrem(dir.path().c_str(), create, 0, nullptr, &h); }
  void Close() {
    if (h) CloseKadrem(h, false);
    h = nullptr;
  }
  ~Store() { Close(); }
  std::string Script(const char* name) {
    const std::string p = dir.Path(name);
    WriteFile(p, "script");
    return p;
  }
  HKADREMCLIENT Client(const char* folder) {
    HKADREMCLIENT c;
    KADREM_CLIENT_INFO info;
    for (std::uint32_t r = FindFirstKadremClient(h, &c, &info); r == 0; r = FindNextKadremClient(h, &c, &info))
      if (std::strcmp(info.folder, folder) == 0) return c;
    return nullptr;
  }
};

}  // namespace kadremtest
