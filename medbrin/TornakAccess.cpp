#include "medbrin/TornakAccess.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "cdb/cdb.h"
#include "medbrin/Cdb.h"
#include "medbrin/Utf8Paths.h"

namespace medbrin {
namespace {
tornak::open_iso_fn g_open = nullptr;
tornak::lasterr_fn g_lasterr = nullptr;
constexpr uint32_t kMaxTransfer = 30;
}  // namespace

error_tornak::error_tornak() {
  const tornak::last_error* e = g_lasterr ? g_lasterr() : nullptr;
  const int code = e ? e->code : 1;
  switch (code) {
    case 0:
    case 2:
    case 3:
    case 4: m_text = std::string("tornak error: ") + (e->text ? e->text : ""); break;
    case 1:
    case 5: m_text = "tornak error"; break;
    default: throw std::invalid_argument("unknown tornak error code");
  }
}

bool load_tornak(const QString& programFolder) {
  if (tornak_loaded()) return true;
  void* lib = dlopen((programFolder + "/" + tornak::kLibraryFile).toUtf8().constData(), RTLD_NOW);
  if (!lib) lib = dlopen(tornak::kLibraryFile, RTLD_NOW);
  if (!lib) return false;
  // The library stays loaded for the rest of the process.
  g_open = reinterpret_cast<tornak::open_iso_fn>(dlsym(lib, "open_iso"));
  g_lasterr = reinterpret_cast<tornak::lasterr_fn>(dlsym(lib, "lasterr"));
  return tornak_loaded();
}

// A library without either entry would be called through a null pointer
// later: it counts as not loaded.
bool tornak_loaded() { return g_open && g_lasterr; }
tornak::open_iso_fn tornak_open_iso() { return g_open; }

void tornak_check(bool ok) {
  if (!ok) throw error_tornak();
}

tornak_file_reader::tornak_file_reader(const QString& path) {
  m_fd = open_utf8(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("the image cannot be opened");
}

tornak_file_reader::~tornak_file_reader() {
  if (m_fd >= 0) ::close(m_fd);
}

uint64_t tornak_file_reader::size() {
  struct stat st{};
  if (::fstat(m_fd, &st) != 0) return ~uint64_t{0};
  return static_cast<uint64_t>(st.st_size);
}

bool tornak_file_reader::read(uint64_t offset, void* buffer, uint32_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(m_fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint32_t>(n);
  }
  return true;
}

tornak_disc_reader::tornak_disc_reader(uint8_t drive) : m_drive(drive) {
  CDB_MEDIA_INFO m{};
  cdb_check(cdbGetMediaInfo(drive, &m));
  m_size = static_cast<uint64_t>(static_cast<uint32_t>(m.recordedBlocks)) * kDiscBlock;
}

bool tornak_disc_reader::read(uint64_t offset, void* buffer, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint8_t block[kDiscBlock];
  auto one = [&](uint64_t lba) { return cdbRead(m_drive, block, kDiscBlock, static_cast<int32_t>(lba), 1) == 0; };
  if (offset % kDiscBlock != 0 && length > 0) {
    if (!one(offset / kDiscBlock)) return false;
    const uint32_t at = static_cast<uint32_t>(offset % kDiscBlock);
    const uint32_t n = std::min(kDiscBlock - at, length);
    std::memcpy(out, block + at, n);
    out += n;
    offset += n;
    length -= n;
  }
  while (length >= kDiscBlock) {
    const uint32_t blocks = std::min(length / kDiscBlock, kMaxTransfer);
    if (cdbRead(m_drive, out, static_cast<int32_t>(blocks * kDiscBlock), static_cast<int32_t>(offset / kDiscBlock),
                static_cast<int32_t>(blocks)) != 0)
      return false;
    out += blocks * kDiscBlock;
    offset += uint64_t{blocks} * kDiscBlock;
    length -= blocks * kDiscBlock;
  }
  if (length > 0) {
    if (!one(offset / kDiscBlock)) return false;
    std::memcpy(out, block, length);
  }
  return true;
}

}  // namespace medbrin
