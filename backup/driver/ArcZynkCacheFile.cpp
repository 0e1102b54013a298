#include "backup/driver/ArcZynkCacheFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "backup/driver/DriverFiles.h"
#include "common/EngineError.h"
#include "engine/model/PartitionBase.h"

namespace {

constexpr std::uint64_t kAlignMask = CArcZynkCacheFile::kAlignment - 1;

std::uint64_t RoundDown(std::uint64_t v) { return v & ~kAlignMask; }

bool RoundUp(std::uint64_t v, std::uint64_t* out) {
  if (v > std::numeric_limits<std::uint64_t>::max() - kAlignMask) return false;
  *out = (v + kAlignMask) & ~kAlignMask;
  return true;
}

// The driver file's reads and writes answer 0 for all of it; a read of
// this class answers the bytes read.
int ReadResult(int rc, std::uint32_t length) { return rc == 0 ? static_cast<int>(length) : rc; }

}  // namespace

CArcZynkCacheFile::~CArcZynkCacheFile() {
  // Data written into the window is not lost with the object.
  (void)CloseFile();
}

// ---- the window -----------------------------------------------------------------------

void CArcZynkCacheFile::EmptyWindow() {
  m_windowStart = 0;
  m_valid = 0;
  m_dirtyStart = m_dirtyEnd = 0;
  m_dirtyStartOffset = m_dirtyEndOffset = 0;
}

void CArcZynkCacheFile::FreeCache() {
  std::free(m_raw);
  m_raw = nullptr;
  m_window = nullptr;
  m_allocation = 0;
  EmptyWindow();
}

bool CArcZynkCacheFile::EnsureBuffer() {
  if (m_allocation == 0) return false;
  if (m_raw) return true;
  m_raw = static_cast<std::uint8_t*>(std::malloc(m_allocation));
  if (!m_raw) {
    // Without memory for the window the file goes on uncached, from where
    // the cached position was.
    m_allocation = 0;
    EmptyWindow();
    (void)CArcZYNKFile::SetFilePointer(m_position);
    return false;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(m_raw);
  m_window = m_raw + ((kAlignment - at % kAlignment) % kAlignment);
  EmptyWindow();
  return true;
}

int CArcZynkCacheFile::WriteDirty() {
  if (m_dirtyEnd == 0) return 0;
  const int rc = CArcZYNKFile::WriteFileEx(m_window + m_dirtyStart, m_dirtyEnd - m_dirtyStart, m_dirtyStartOffset);
  if (rc != 0) return rc;  // the range stays dirty
  m_dirtyStart = m_dirtyEnd = 0;
  m_dirtyStartOffset = m_dirtyEndOffset = 0;
  return 0;
}

// ---- open and close ----------------------------------------------------------------------

int CArcZynkCacheFile::OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access,
                                      std::uint32_t flags) {
  // What the window holds belongs to the file open so far.
  if (m_window && m_dirtyEnd != 0) (void)WriteDirty();
  const int rc = CArcZYNKFile::OpenCreateFile(path, disposition, access, flags);
  if (rc != 0) return rc;
  m_position = 0;
  const bool readOnly = disposition == kOpenExisting && access == kAccessRead;
  m_alignmentUsed = kAlignment;
  const std::uint64_t size = CArcZYNKFile::GetFileSize();
  if (GetQueryError() != 0) {
    FreeCache();
    m_size = 0;
    return 0;
  }
  m_size = size;
  std::uint32_t capacity = kCapacity;
  if (readOnly) {
    if (size == 0) {
      FreeCache();
      return 0;
    }
    // A small file read whole gets a window of its own size.
    if (size < kCapacity) capacity = static_cast<std::uint32_t>((size + kAlignMask) & ~kAlignMask);
  }
  if (m_raw && capacity + static_cast<std::uint32_t>(m_window - m_raw) > m_allocation) FreeCache();
  m_capacity = capacity;
  if (!m_raw) m_allocation = capacity + kAlignment - 1;
  EmptyWindow();
  return 0;
}

int CArcZynkCacheFile::CloseFile() {
  const int written = m_window ? WriteDirty() : 0;
  FreeCache();
  const int closed = CArcZYNKFile::CloseFile();
  return written != 0 ? written : closed;
}

int CArcZynkCacheFile::Flush() {
  const int written = m_window ? WriteDirty() : 0;
  const int flushed = CArcZYNKFile::Flush();
  return written != 0 ? written : flushed;
}

// ---- positions and sizes -----------------------------------------------------------------

std::uint64_t CArcZynkCacheFile::GetFilePointer() const {
  return m_allocation != 0 ? m_position : CArcZYNKFile::GetFilePointer();
}

int CArcZynkCacheFile::SetFilePointer(std::uint64_t position) {
  m_position = position;
  if (m_allocation == 0) return CArcZYNKFile::SetFilePointer(position);
  return position > m_size ? kFailed : 0;
}

std::uint64_t CArcZynkCacheFile::GetFileSize() {
  if (m_allocation != 0) return m_size;
  // Uncached, the volume's file is the truth: writes that went straight
  // to it count.
  const std::uint64_t size = CArcZYNKFile::GetFileSize();
  if (GetQueryError() == 0) m_size = size;
  return size;
}

int CArcZynkCacheFile::SetFileSize(std::uint64_t size) {
  const int rc = CArcZYNKFile::SetFileSize(size);
  if (rc != 0) return rc;
  m_size = size;
  if (m_allocation == 0) return 0;
  if (size <= m_windowStart) {
    EmptyWindow();
    return 0;
  }
  m_valid = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_valid, size - m_windowStart));
  if (m_dirtyEnd != 0) {
    if (size <= m_dirtyStartOffset) {
      m_dirtyStart = m_dirtyEnd = 0;
      m_dirtyStartOffset = m_dirtyEndOffset = 0;
    } else if (size < m_dirtyEndOffset) {
      m_dirtyEndOffset = size;
      m_dirtyEnd = static_cast<std::uint32_t>(size - m_windowStart);
    }
  }
  return 0;
}

// ---- reads ---------------------------------------------------------------------------------

int CArcZynkCacheFile::ReadFile(void* buffer, std::uint32_t length) {
  if (m_allocation == 0 || !EnsureBuffer()) return ReadResult(CArcZYNKFile::ReadFile(buffer, length), length);
  const int rc = ReadFileEx(buffer, length, m_position);
  if (rc >= 0) m_position += length;
  return rc;
}

int CArcZynkCacheFile::ReadFileEx(void* buffer, std::uint32_t length, std::uint64_t offset) {
  if (length == 0) return 0;
  if (m_allocation == 0 || !EnsureBuffer())
    return ReadResult(CArcZYNKFile::ReadFileEx(buffer, length, offset), length);
  return CachedRead(static_cast<std::uint8_t*>(buffer), length, offset);
}

int CArcZynkCacheFile::CachedRead(std::uint8_t* out, std::uint32_t length, std::uint64_t o) {
  const std::uint32_t total = length;
  std::uint64_t n = length;
  std::uint64_t e = 0, rounded = 0;
  if (__builtin_add_overflow(o, n, &e) || e > m_size || !RoundUp(e, &rounded)) return kFailed;
  const std::uint64_t limit = std::min(m_size, rounded);
  const std::uint64_t ws = m_windowStart;
  if (m_valid != 0 && o >= ws && o < ws + m_valid) {
    std::uint64_t copied = 0;
    if (e <= ws + m_valid || e > ws + m_capacity) {
      copied = std::min<std::uint64_t>(ws + m_valid, e) - o;
    } else {
      // The rest of the request lies in the window: the missing part is
      // read behind what it holds, after its dirty range went out.
      if (const int rc = WriteDirty()) return rc;
      const std::uint64_t from = ws + m_valid;
      if (const int rc = CArcZYNKFile::ReadFileEx(m_window + m_valid, static_cast<std::uint32_t>(limit - from), from))
        return rc;
      m_valid = static_cast<std::uint32_t>(limit - ws);
      copied = n;
    }
    std::memcpy(out, m_window + (o - ws), static_cast<std::size_t>(copied));
    if (copied == n) return static_cast<int>(total);
    o += copied;
    out += copied;
    n -= copied;
  }
  if (const int rc = WriteDirty()) return rc;
  const std::uint64_t start = RoundDown(o);
  if (limit - start <= m_capacity) {
    m_windowStart = start;
    m_valid = static_cast<std::uint32_t>(limit - start);
    if (const int rc = CArcZYNKFile::ReadFileEx(m_window, m_valid, start)) {
      m_valid = 0;
      return rc;
    }
    std::memcpy(out, m_window + (o - start), static_cast<std::size_t>(n));
  } else {
    // Larger than a window: straight into the caller's buffer.
    if (const int rc = CArcZYNKFile::ReadFileEx(out, static_cast<std::uint32_t>(n), o)) return rc;
  }
  return static_cast<int>(total);
}

// ---- writes --------------------------------------------------------------------------------

int CArcZynkCacheFile::WriteFile(const void* data, std::uint32_t length) {
  if (m_allocation == 0 || !EnsureBuffer()) {
    const int rc = CArcZYNKFile::WriteFile(data, length);
    if (rc == 0) {
      const std::uint64_t end = CArcZYNKFile::GetFilePointer();
      if (GetQueryError() == 0 && end > m_size) m_size = end;
    }
    return rc;
  }
  const int rc = WriteFileEx(data, length, m_position);
  if (rc == 0) m_position += length;
  return rc;
}

int CArcZynkCacheFile::WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset) {
  if (length == 0) return 0;
  if (m_allocation == 0 || !EnsureBuffer()) {
    const int rc = CArcZYNKFile::WriteFileEx(data, length, offset);
    // The logical size follows writes that went straight to the volume.
    if (rc == 0 && offset + length > m_size) m_size = offset + length;
    return rc;
  }
  return CachedWrite(static_cast<const std::uint8_t*>(data), length, offset);
}

int CArcZynkCacheFile::CachedWrite(const std::uint8_t* data, std::uint32_t length, std::uint64_t o) {
  std::uint64_t n = length;
  std::uint64_t e = 0;
  // No holes: a write begins inside the file or at its end.
  if (__builtin_add_overflow(o, n, &e) || o > m_size) return kFailed;
  const std::uint64_t end = e;
  bool done = false;
  if (m_dirtyEnd != 0) {
    const std::uint64_t ws = m_windowStart;
    const bool joins = (o >= m_dirtyStartOffset && o <= m_dirtyEndOffset) ||
                       (o < m_dirtyStartOffset && o >= ws && e >= m_dirtyStartOffset);
    if (!joins) {
      if (const int rc = WriteDirty()) return rc;
    } else if (e - ws <= m_capacity) {
      m_dirtyStart = std::min(m_dirtyStart, static_cast<std::uint32_t>(o - ws));
      m_dirtyEnd = std::max(m_dirtyEnd, static_cast<std::uint32_t>(e - ws));
      m_dirtyStartOffset = ws + m_dirtyStart;
      m_dirtyEndOffset = ws + m_dirtyEnd;
      std::memcpy(m_window + (o - ws), data, static_cast<std::size_t>(n));
      done = true;
    } else {
      // The window fills up: it goes out whole, the rest carries on behind it.
      const std::uint64_t fill = m_capacity - (o - ws);
      std::memcpy(m_window + (o - ws), data, static_cast<std::size_t>(fill));
      m_dirtyStart = std::min(m_dirtyStart, static_cast<std::uint32_t>(o - ws));
      m_dirtyEnd = m_capacity;
      m_dirtyStartOffset = ws + m_dirtyStart;
      m_dirtyEndOffset = ws + m_capacity;
      if (const int rc = WriteDirty()) return rc;
      o += fill;
      data += fill;
      n -= fill;
    }
  }
  if (!done) {
    const std::uint64_t ws = m_windowStart;
    if (m_valid != 0 && o >= ws && e <= ws + m_valid) {
      m_dirtyStart = static_cast<std::uint32_t>(o - ws);
      m_dirtyEnd = static_cast<std::uint32_t>(e - ws);
      m_dirtyStartOffset = o;
      m_dirtyEndOffset = e;
      std::memcpy(m_window + (o - ws), data, static_cast<std::size_t>(n));
      done = true;
    } else {
      m_valid = 0;  // what was read is dropped
    }
  }
  if (!done) {
    for (;;) {
      m_windowStart = RoundDown(o);
      if (e - m_windowStart <= m_capacity) break;
      const std::uint64_t at = o - m_windowStart;
      const std::uint64_t piece = m_capacity - at;
      std::memcpy(m_window + at, data, static_cast<std::size_t>(piece));
      if (const int rc = CArcZYNKFile::WriteFileEx(m_window + at, static_cast<std::uint32_t>(piece), o)) return rc;
      // What reached the volume counts at once: a later failure must not
      // leave the size below data already written.
      if (o + piece > m_size) m_size = o + piece;
      o += piece;
      data += piece;
      n -= piece;
    }
    m_dirtyStart = static_cast<std::uint32_t>(o - m_windowStart);
    m_dirtyEnd = static_cast<std::uint32_t>(e - m_windowStart);
    m_dirtyStartOffset = o;
    m_dirtyEndOffset = e;
    std::memcpy(m_window + m_dirtyStart, data, static_cast<std::size_t>(n));
  }
  if (end > m_size) m_size = end;
  return 0;
}

// ---- the object file ------------------------------------------------------------------------

CArcZynkObjectFile::~CArcZynkObjectFile() {
  (void)CloseFile();
  if (m_object) static_cast<CPartitionBase*>(m_object)->ReleaseRWBlock();
}

std::uint32_t CArcZynkObjectFile::Init(CVObject* object) {
  if (!object) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  ZYNK::CRWBlock* block = nullptr;
  if (const std::uint32_t e = AcquireObjectBlock(object, &block)) return e;
  m_object = object;
  return Create(block);
}

CNAFile* CreateObjectArcFile(CVObject* object) {
  auto* file = new (std::nothrow) CArcZynkObjectFile();
  if (!file) return nullptr;
  if (file->Init(object) != 0) {
    delete file;
    return nullptr;
  }
  return file;
}
