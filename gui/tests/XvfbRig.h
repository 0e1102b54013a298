#pragma once
// A test's own X server: Xvfb on a display number the server picks, the
// program under test driven with xdotool (keys and mouse through the X test
// extension), its state file waited on after every change, screenshots
// saved as artefacts (ZGUI_ARTEFACT_DIR).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Packed.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Which(const char* tool) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string p = std::string(dir) + tool;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int fd3 = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (fd3 >= 0 && fd3 != 3) {
      dup2(fd3, 3);
      close(fd3);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const pid_t pid = Spawn(args, env);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> ReadState(const std::string& path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

class XvfbRig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"Xvfb", "xdotool", "import", "convert", "identify"})
      ASSERT_FALSE(Which(t).empty()) << t << " is missing (Debian packages xvfb, xdotool, x11-apps, imagemagick)";
    work = fs::temp_directory_path() / ("zgui-xvfb-" + std::to_string(getpid()));
    fs::create_directories(work);
    statePath = (work / "state").string();
    // A display number of this test's own (from its process number), the
    // next one where that is taken: a number another test's server has just
    // given up is never taken over while that server still cleans up after
    // itself. -displayfd: the server tells the number once it listens.
    std::string number;
    const int first = 1000 + static_cast<int>(getpid() % 30000);
    for (int n = first; number.empty() && n < first + 20; ++n) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      xvfb = Spawn({Which("Xvfb"), ":" + std::to_string(n), "-displayfd", "3", "-screen", "0", screen,
                    "-noreset", "-nolisten", "tcp"},
                   {}, p[1]);
      close(p[1]);
      char c;
      while (read(p[0], &c, 1) == 1 && c != '\n') number += c;
      close(p[0]);
      // The server answers a client before the test goes on; one that does
      // not is replaced by one on the next number.
      if (!number.empty() && RunTool({Which("xdotool"), "getmouselocation"}, {{"DISPLAY", ":" + number}}) != 0) {
        std::fprintf(stderr, "Xvfb :%s took no client; another is started\n", number.c_str());
        number.clear();
        kill(xvfb, SIGTERM);
      }
      if (number.empty()) {
        waitpid(xvfb, nullptr, 0);
        xvfb = -1;
      }
    }
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display = ":" + number;
    env = {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  void TearDown() override {
    if (demo > 0) {
      kill(demo, SIGTERM);
      waitpid(demo, nullptr, 0);
    }
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  // Waits until the program's state has every pair of `want`; a deadline only
  // keeps a broken run from hanging, nothing is timed by it.
  bool WaitFor(const std::map<std::string, std::string>& want) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      last = ReadState(statePath);
      bool all = true;
      for (const auto& [k, v] : want)
        if (last[k] != v) all = false;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until a program that appends its state has written `line` after
  // the mark `from`, whatever it wrote after that.
  bool WaitForLine(const std::string& line, std::streamoff from) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      std::ifstream in(statePath);
      in.seekg(from);
      for (std::string l; std::getline(in, l);)
        if (l == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    last = ReadState(statePath);
    return false;
  }
  // Where the state file ends now: what is appended later lies past it.
  std::streamoff StateMark() {
    std::error_code ec;
    const auto size = fs::file_size(statePath, ec);
    return ec ? 0 : static_cast<std::streamoff>(size);
  }
  // Waits until the state has the key with any value.
  bool WaitForAny(const std::string& key) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      last = ReadState(statePath);
      if (!last[key].empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The recovery program's environment over the images, with its engine
  // folder (layout.ini beside it) and its root in the test's own directory.
  std::map<std::string, std::string> ProgramEnv(const std::string& images) {
    const fs::path engineDir = work / "app" / "engine", root = work / "root";
    fs::create_directories(engineDir);
    fs::create_directories(root);
    auto runEnv = env;
    runEnv["ZDISK_IMAGES"] = images;
    runEnv["ZGUI_ENGINE_DIR"] = engineDir.string();
    runEnv["ZGUI_ROOT"] = root.string();
    return runEnv;
  }
  // Waits for the child to end; its exit code, -1 when a signal ended it.
  // A child still there after a minute is killed (and -1): a test fails
  // rather than hang with its X server.
  int Wait(pid_t& pid) {
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= end) {
        last = ReadState(statePath);
        ADD_FAILURE() << "the program did not end: " << Dump();
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Dump() {
    std::ostringstream o;
    for (const auto& [k, v] : last) o << k << "=" << v << " ";
    return o.str();
  }
  // Sends keys, one event each (modifiers held with a key are part of it).
  void Keys(std::vector<std::string> keys) {
    std::vector<std::string> args = {Which("xdotool"), "key", "--clearmodifiers"};
    args.insert(args.end(), keys.begin(), keys.end());
    SendKeys(args, keys.size());
  }
  // Types text, one key event a character.
  void Type(const std::string& text) { SendKeys({Which("xdotool"), "type", "--delay", "20", text}, text.size()); }
  // Runs xdotool and, when the program counts the keys it has handled
  // ("keys" in its state), waits until it has handled these too: the next
  // look at the state then sees what they did, and the next key cannot
  // overtake them. A program the keys end is done with them as well.
  void SendKeys(const std::vector<std::string>& args, std::size_t count) {
    const std::string before = ReadState(statePath)["keys"];
    ASSERT_EQ(RunTool(args, env), 0);
    if (before.empty()) return;
    const long want = std::stol(before) + static_cast<long>(count);
    const auto end = Clock::now() + std::chrono::seconds(60);
    std::string now;
    while (Clock::now() < end) {
      now = ReadState(statePath)["keys"];
      if (!now.empty() && std::stol(now) >= want) return;
      siginfo_t info{};
      if (demo > 0 && waitid(P_PID, static_cast<id_t>(demo), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == demo)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the program handled " << now << " keys, not " << want << ": " << args.back();
  }
  // Saves the screen as an artefact and checks it holds a picture. A
  // window shown but not yet drawn leaves the screen blank for a moment,
  // and one being drawn differs from one look to the next: the screen is
  // taken again until two looks in a row match and it holds a picture (a
  // minute at most; a screen that never rests, a running animation say, is
  // kept as it is after five seconds).
  void Screenshot(const std::string& name) {
    const std::string xwd = (work / (name + ".xwd")).string();
    fs::create_directories(ZGUI_ARTEFACT_DIR);
    const std::string png = std::string(ZGUI_ARTEFACT_DIR) + "/" + name + ".png";
    const auto start = Clock::now(), end = start + std::chrono::seconds(60);
    std::string previous;
    int colours = 0;
    do {
      // ImageMagick's copy of the root window holds every window as drawn;
      // xwd's leaves a window mapped over another one black.
      ASSERT_EQ(RunTool({Which("import"), "-silent", "-window", "root", "xwd:" + xwd}, env), 0);
      std::string look = Pixels(ReadAll(xwd));
      const bool resting = look == previous || Clock::now() - start > std::chrono::seconds(5);
      previous = std::move(look);
      if (resting) {
        ASSERT_EQ(RunTool({Which("convert"), xwd, png}, env), 0);
        colours = Colours(png);
        // A blank screen has one colour; the flat skin shows a dozen.
        if (colours > 8) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < end);
    ADD_FAILURE() << name << ": the screen is (nearly) blank (" << colours << " colours)";
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  // The picture of an xwd file: what follows its header and colour map
  // (whose padding bytes differ from one dump of the same screen to the next).
  static std::string Pixels(const std::string& xwd) {
    if (xwd.size() < 80) return std::string();
    // The header's size, then its colour count (the 20th word).
    const std::size_t start =
        std::size_t{zbits::GetBE32(xwd.data())} + std::size_t{zbits::GetBE32(xwd.data() + 76)} * 12;
    return start < xwd.size() ? xwd.substr(start) : std::string();
  }
  int Colours(const std::string& png) {
    return std::atoi(FirstWordOf({Which("identify"), "-format", "%k", png}).c_str());
  }
  // The first word a tool prints on the test's display.
  std::string FirstWordOf(const std::vector<std::string>& args) {
    const std::string out = (work / "tool-output").string();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      freopen(out.c_str(), "w", stdout);
      execv(argv[0], argv.data());
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
    std::ifstream in(out);
    std::string word;
    in >> word;
    return word;
  }
  // Gives the X input focus to the shown window with this title; its id.
  // Only mapped windows count: a toolkit's hidden windows may bear the
  // program's name as well, and keys sent to one of them are lost.
  std::string FocusWindow(const char* title) {
    std::string wid;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (wid.empty() && Clock::now() < end) {
      wid = FirstWordOf({Which("xdotool"), "search", "--onlyvisible", "--name", title});
      if (wid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (wid.empty()) {
      ADD_FAILURE() << "no window named " << title << " was shown";
      return wid;
    }
    RunTool({Which("xdotool"), "windowfocus", "--sync", wid}, env);
    return wid;
  }
  fs::path work;
  std::string statePath, display;
  std::string screen = "800x600x24";  // the recovery program's screen
  std::map<std::string, std::string> env, last;
  pid_t xvfb = -1, demo = -1;
};

// A desktop program's wizard is taller than the recovery program's screen:
// its tests take a screen its windows fit on, so the pictures show them whole.
class DesktopXvfbRig : public XvfbRig {
 protected:
  DesktopXvfbRig() { screen = "1280x1024x24"; }
};
}  // namespace
