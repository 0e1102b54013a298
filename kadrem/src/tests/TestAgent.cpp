// Plays the other side of a store folder for the tests, in a process of its
// own:
//   kadrem-test-agent agent CLIENTFOLDER N   - N read-modify-writes of the
//       client's task.ini under its lock, as a client agent makes them:
//       every task's Executed goes up by one each time. Exits 3 when the
//       console's counter in a description ever goes backwards (a lost
//       console write), 4 when the lock could not be had.
//   kadrem-test-agent hold CLIENTFOLDER SECONDS - holds the client's lock
//       that long, as a hung agent does, then lets it go.
//   kadrem-test-agent dump STOREFOLDER       - the store as text on stdout.
//   kadrem-test-agent client STOREFOLDER NAME DISPLAY - a new client folder
//       with the client section an agent writes when it first starts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "kadrem/src/Kadrem.h"
#include "kadrem/src/TaskFile.h"
#include "kadrem/src/tests/StoreDump.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "agent" && argc == 4) {
    SetKadremLockRetry(200000, 0);
    const long n = std::strtol(argv[3], nullptr, 10);
    long seen = -1;
    for (long i = 0; i < n; ++i) {
      TaskLock lock;
      if (lock.Take(argv[2]) != 0) return 4;
      TaskFileData data;
      if (ReadTaskFile(argv[2], &data) != 0) return 5;
      for (KADREM_TASK& t : data.tasks) {
        ++t.executed;
        t.status = (t.executed % 2) ? KADREM_STATUS_ERRORRED : KADREM_STATUS_DONE;
        long counter = -1;
        if (std::sscanf(t.description, "console %ld", &counter) == 1) {
          if (counter < seen) return 3;
          seen = counter;
        }
        const unsigned slot = (t.executed - 1) % KADREM_MAX_RUNS;
        t.runs[slot].scriptStatus = t.executed;
        std::snprintf(t.runs[slot].log, sizeof t.runs[slot].log, "run%u.log", t.executed);
      }
      if (WriteTaskFile(argv[2], data) != 0) return 6;
    }
    return 0;
  }
  if (mode == "hold" && argc == 4) {
    TaskLock lock;
    if (lock.Take(argv[2]) != 0) return 4;
    std::printf("held\n");
    std::fflush(stdout);
    sleep(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    return 0;
  }
  if (mode == "client" && argc == 5) {
    const std::string dir = std::string(argv[2]) + "/" + argv[3];
    if (mkdir(dir.c_str(), 0755) != 0) return 5;
    TaskFileData data;
    std::snprintf(data.info.displayName, sizeof data.info.displayName, "%s", argv[4]);
    std::snprintf(data.info.osName, sizeof data.info.osName, "Linux");
    std::snprintf(data.info.ipAddress, sizeof data.info.ipAddress, "10.0.0.7");
    return WriteTaskFile(dir, data) == 0 ? 0 : 6;
  }
  if (mode == "dump") {
    HKADREM store = nullptr;
    const std::uint32_t r = InitKadrem(argv[2], false, 0, nullptr, &store);
    if (r != 0) {
      std::printf("open failed 0x%x\n", unsigned(r));
      return 1;
    }
    const std::string text = kadremtest::DumpStore(store);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return CloseKadrem(store, false) == 0 ? 0 : 1;
  }
  return 2;
}
