#include "cdb/tests/drive/DriveTestRig.h"

#include <mutex>
#include <thread>

#include "cdb/OsWrapDevice.h"

namespace drivetest {
namespace {
std::mutex g_linesLock;
std::string g_lines;

int Sink(const char* text) {
  std::lock_guard<std::mutex> lock(g_linesLock);
  g_lines += text;
  return 0;
}

// Counts the pause and lets the other threads run: a producer that polls for
// a free cache object must not starve the writer that frees one.
void CountPause(uint32_t ms) {
  PausedMs() += ms;
  ++Pauses();
  std::this_thread::yield();
}
}  // namespace

std::atomic<uint64_t>& PausedMs() {
  static std::atomic<uint64_t> v{0};
  return v;
}
std::atomic<uint32_t>& Pauses() {
  static std::atomic<uint32_t> v{0};
  return v;
}
void ResetPauses() {
  PausedMs() = 0;
  Pauses() = 0;
}
std::string Lines() {
  std::lock_guard<std::mutex> lock(g_linesLock);
  return g_lines;
}
void ResetLines() {
  std::lock_guard<std::mutex> lock(g_linesLock);
  g_lines.clear();
}

Library::Library(std::vector<mmcemu::DriveModel> models, int32_t cacheObjects) {
  std::vector<mmcemu::Drive*> raw;
  for (auto& m : models) {
    m_drives.push_back(std::make_unique<mmcemu::Drive>(m));
    raw.push_back(m_drives.back().get());
  }
  m_rig = std::make_unique<mmcemu::Rig>(raw);
  OsWrap_SetSleepHookForTest(CountPause);
  OsWrap_SetStdoutEcho(false);
  OsWrap_SetLogPathForTest(File("cdb.log").c_str());
  ResetPauses();
  ResetLines();
  m_init = cdbInit(cacheObjects, 1, Sink);
}

Library::~Library() {
  cdbDone();
  m_rig.reset();
  OsWrap_SetSleepHookForTest(nullptr);
  OsWrap_SetLogPathForTest(nullptr);
  OsWrap_SetStdoutEcho(true);
}

bool Library::Load(size_t drive, mmcemu::Medium medium, uint32_t blocks) {
  return m_drives[drive]->LoadBlank(medium, File("medium" + std::to_string(drive) + ".img"), blocks);
}

int32_t BurnImage(uint8_t drive, const std::string& image, int32_t flags, const char* name) {
  std::string data = testrig::ReadFile(image);
  int32_t blocks = static_cast<int32_t>((data.size() + 2047) / 2048);
  data.resize(static_cast<size_t>(blocks) * 2048, '\0');
  if (int32_t s = cdbOpenSession(drive, flags, 1)) return s;
  int32_t s = cdbCreateFile(name, blocks);
  for (size_t at = 0; s == 0 && at < data.size(); at += 30 * 2048) {
    size_t n = std::min<size_t>(30 * 2048, data.size() - at);
    s = cdbWrite(data.data() + at, static_cast<int32_t>(n));
  }
  if (s == 0) s = cdbCloseFile();
  // As the backup does: a session that went wrong is aborted before it is
  // closed, so that nothing is closed on the medium.
  if (s != 0) cdbAbort();
  int32_t c = cdbCloseSession();
  return s ? s : c;
}

}  // namespace drivetest
