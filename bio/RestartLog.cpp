#include "bio/RestartLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "bio/BioEnv.h"
#include "bio/BioErrors.h"
#include "bio/BioRecords.h"
#include "common/Packed.h"

namespace {

// Writes a whole buffer to a file and makes it durable before closing it.
EngineError WriteDurably(const std::string& path, const char* mode, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (!f) return zerr::kCantOpenFile;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : zerr::kWriteFile;
}

}  // namespace

CRestartLog::CRestartLog() {
  std::string folder = bio::EngineHooks().GetModuleName();
  // Without an engine folder the file goes to the configured log folder, never
  // to whatever the current directory happens to be.
  if (folder.empty()) folder = bio::BioPaths().logFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  m_path = folder + "restart.log";
}

CRestartLog::~CRestartLog() { CloseFile(); }

void CRestartLog::CloseFile() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

EngineError CRestartLog::Load() {
  if (!m_file) {
    m_file = std::fopen(m_path.c_str(), "a+b");
    if (!m_file) return zerr::kCantOpenFile;
  }
  std::vector<std::uint8_t> image;
  if (std::fseek(m_file, 0, SEEK_END) != 0) return zerr::kReadFile;
  const long size = std::ftell(m_file);
  if (size < 0 || static_cast<unsigned long>(size) > UINT32_MAX) return bioerr::kRestartLogFormat;
  std::rewind(m_file);
  try {
    image.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return zerr::kNoMemory;
  }
  if (!image.empty() && std::fread(image.data(), 1, image.size(), m_file) != image.size()) return zerr::kReadFile;
  m_image = std::move(image);
  m_readOffset = 0;
  m_loaded = true;
  return 0;
}

EngineError CRestartLog::CheckRecord(std::uint32_t offset, std::uint32_t* length) const {
  RestartRecordHeader h;
  if (!LoadRecord(h, m_image.data(), m_image.size(), offset)) return bioerr::kRestartLogFormat;
  if (std::memcmp(h.magic, "INF1", 4) != 0) return bioerr::kRestartLogFormat;
  if (h.version != kVersion) return bioerr::kIncompatibleVersion;
  // A length that cannot hold its header and data, or that runs past the file,
  // would send the walk outside the image or round in circles.
  const std::uint64_t remaining = m_image.size() - offset;
  if (h.length < kOverhead || h.length > remaining || h.dataLength > h.length - kOverhead)
    return bioerr::kRestartLogFormat;
  *length = h.length;
  return 0;
}

EngineError CRestartLog::NextRecord(const std::uint8_t** out, std::uint32_t* length) {
  if (out) *out = nullptr;
  if (length) *length = 0;
  if (m_readOffset >= m_image.size()) {
    // Every record has been taken and the caller has come back for more, so
    // the operations it replayed are done: now the file may go.
    if (m_removePending) {
      unlink(m_path.c_str());
      m_removePending = false;
    }
    return 0;
  }
  std::uint32_t len = 0;
  ZRETURN_IF_ERROR(CheckRecord(m_readOffset, &len));
  if (out) *out = m_image.data() + m_readOffset;
  if (length) *length = len;
  m_readOffset += len;
  return 0;
}

std::uint32_t CRestartLog::GetRecordKinds(std::uint32_t* kinds, std::uint32_t capacity) {
  if (!m_loaded) return 0;
  std::uint32_t count = 0;
  for (std::uint32_t off = 0; off < m_image.size();) {
    std::uint32_t len = 0;
    if (CheckRecord(off, &len) != 0) return 0;
    if (kinds && count < capacity) kinds[count] = zbits::GetLE32(m_image.data() + off + 12);
    ++count;
    off += len;
  }
  return count;
}

EngineError CRestartLog::AppendRecord(int kind, const void* data, int length) {
  if (length < 0 || (length > 0 && !data)) return zerr::kBadParameter;
  std::vector<std::uint8_t> rec;
  try {
    rec.assign(static_cast<std::size_t>(length) + kOverhead, 0);
  } catch (const std::bad_alloc&) {
    return zerr::kNoMemory;
  }
  RestartRecordHeader h{};
  std::memcpy(h.magic, "INF1", 4);
  h.version = kVersion;
  h.length = static_cast<std::uint32_t>(length) + kOverhead;
  h.kind = static_cast<std::uint32_t>(kind);
  h.two = 2;
  h.dataLength = static_cast<std::uint32_t>(length);
  if (!StoreRecord(h, rec.data(), rec.size())) return zerr::kInternal;
  if (length > 0) std::memcpy(rec.data() + sizeof h, data, static_cast<std::size_t>(length));
  if (m_removePending) {
    // The first record after a removal replaces the old file in one step: until
    // the rename a crash leaves the old operations in place.
    const std::string tmp = m_path + ".new";
    const EngineError e = WriteDurably(tmp, "wb", rec);
    if (e != 0) {
      unlink(tmp.c_str());
      return e;
    }
    if (std::rename(tmp.c_str(), m_path.c_str()) != 0) {
      unlink(tmp.c_str());
      return zerr::kWriteFile;
    }
    m_removePending = false;
    return 0;
  }
  return WriteDurably(m_path, "ab", rec);
}

int CRestartLog::Remove() {
  CloseFile();
  if (m_loaded && m_readOffset < m_image.size()) {
    m_removePending = true;
    return 0;
  }
  return RemoveNow();
}

int CRestartLog::RemoveNow() {
  CloseFile();
  m_removePending = false;
  return unlink(m_path.c_str());
}
