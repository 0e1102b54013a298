#include "medbrin/Cdb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cdb/cdb.h"

namespace medbrin {
namespace {

std::once_flag g_startOnce;
bool g_started = false;

void StopAtExit() {
  if (!g_started) return;
  if (cdbDone() != 0) std::fprintf(stderr, "cdbDone(): EXITing with failure\n");
}
}  // namespace

void cdb_check(int32_t status) {
  if (status != 0) throw cdb_error();
}

void cdb_start() {
  if (g_started) return;
  cdb_check(cdbInit(1024, 1, nullptr));
  g_started = true;
  std::call_once(g_startOnce, [] { std::atexit(StopAtExit); });
}

CDB_ISO_DATE current_iso_date() {
  std::tm day{}, moment{}, again{};
  while (true) {
    std::time_t a = std::time(nullptr);
    localtime_r(&a, &day);
    std::time_t b = std::time(nullptr);
    localtime_r(&b, &moment);
    std::time_t c = std::time(nullptr);
    localtime_r(&c, &again);
    if (day.tm_year == again.tm_year && day.tm_yday == again.tm_yday) break;
  }
  CDB_ISO_DATE d{};
  d.b[0] = static_cast<uint8_t>(moment.tm_year);
  d.b[1] = static_cast<uint8_t>(moment.tm_mon + 1);
  d.b[2] = static_cast<uint8_t>(moment.tm_mday);
  d.b[3] = static_cast<uint8_t>(moment.tm_hour);
  d.b[4] = static_cast<uint8_t>(moment.tm_min);
  d.b[5] = static_cast<uint8_t>(moment.tm_sec);
  d.b[6] = 0;
  return d;
}

namespace cdb {

std::shared_ptr<fs> fs::create() {
  std::shared_ptr<fs> f(new fs());
  f->m_date = current_iso_date();
  cdb_check(cdbCreateRockRidgeFileSystem(1, &f->m_date, &f->m_handle));
  return f;
}

fs::~fs() {
  if (m_handle != 0) cdbDestroyFileSystem(&m_handle);
}

uint32_t fs::root_node() const {
  uint32_t root = 0;
  cdb_check(cdbGetFileSystemRootNode(m_handle, &root));
  return root;
}

void fs::build() { cdb_check(cdbBuildImage(m_handle)); }

uint32_t fs::root_directory_block() const {
  uint8_t block[kDiscBlock];
  cdb_check(cdbGetImageData(m_handle, 16, block));
  uint32_t v;
  std::memcpy(&v, block + 158, 4);
  return v;
}

uint64_t fs::size() const {
  int32_t blocks = 0;
  cdb_check(cdbGetImageSizeInLBs(m_handle, &blocks));
  return static_cast<uint64_t>(blocks) * kDiscBlock;
}

void fs::read(uint64_t offset, void* buffer, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint8_t block[kDiscBlock];
  if (offset % kDiscBlock != 0 && length > 0) {
    cdb_check(cdbGetImageData(m_handle, static_cast<int32_t>(offset / kDiscBlock), block));
    uint32_t at = static_cast<uint32_t>(offset % kDiscBlock);
    uint32_t n = std::min(kDiscBlock - at, length);
    std::memcpy(out, block + at, n);
    out += n;
    offset += n;
    length -= n;
  }
  while (length >= kDiscBlock) {
    cdb_check(cdbGetImageData(m_handle, static_cast<int32_t>(offset / kDiscBlock), out));
    out += kDiscBlock;
    offset += kDiscBlock;
    length -= kDiscBlock;
  }
  if (length > 0) {
    cdb_check(cdbGetImageData(m_handle, static_cast<int32_t>(offset / kDiscBlock), block));
    std::memcpy(out, block, length);
  }
}

}  // namespace cdb
}  // namespace medbrin
