/*
 * Tracks which units of a volume are in use, one bit per unit with a set bit meaning used, and
 * moves those bits to and from storage through a callback. The plain bitmap does counting and
 * searching in memory; the stored one adds loading, write-back of changed chunks and one reserved
 * range that reads and writes hide. The windowed one either delegates to a stored bitmap or, for
 * large maps, holds a single window plus a free count per window. Changes stay in memory until a
 * flush, or until another window is loaded, and free counts must move in step with the bits.
 */
#include "ZYNK_SDK/src/api/Bitmap.h"

#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

namespace {
inline std::uint32_t BufferBytes(std::uint32_t bits) { return BitmapBytes(bits); }
}  // namespace

CBitmap::~CBitmap() {
  if (m_pBuffer) m_pMemoryManager->Free(m_pBuffer);
}

// The new buffer is obtained before the old one is freed, so a failed allocation returns false
// with the previous bitmap intact. Every bit starts free. Zero bits is valid and leaves a null
// buffer.
bool CBitmap::Init(std::uint32_t bits, bool padUsed) {
  std::uint32_t bytes = BufferBytes(bits);
  std::uint8_t* buffer = nullptr;
  if (bytes != 0) {
    buffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(bytes));
    if (buffer == nullptr) return false;
    std::memset(buffer, 0, bytes);
  }
  if (m_pBuffer) m_pMemoryManager->Free(m_pBuffer);
  m_pBuffer = buffer;
  m_nAllocated = bytes;
  m_nBits = bits;
  m_nFree = bits;
  m_nHint = 0;
  // The buffer can be longer than the map. Marking the tail used keeps raw scans of the buffer
  // from seeing free bits past the end, while m_nFree still counts only the real bits.
  if (padUsed && bytes * 8 > bits) SetBitRange(m_pBuffer, bits, bytes * 8 - bits);
  return true;
}

// Resizes while keeping the common leading bits. With recount false, m_nFree and m_nHint keep
// their former values, so the caller has to refresh them before relying on counts or searches.
bool CBitmap::Reallocate(std::uint32_t bits, bool setTail, bool recount) {
  if (bits == 0) {
    if (m_pBuffer) m_pMemoryManager->Free(m_pBuffer);
    m_pBuffer = nullptr;
    m_nAllocated = m_nBits = m_nFree = m_nHint = 0;
    return true;
  }
  std::uint32_t bytes = BufferBytes(bits);
  auto* buffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(bytes));
  if (buffer == nullptr) return false;
  std::memset(buffer, 0, bytes);
  if (m_pBuffer != nullptr) {
    // Grown bits start free: the old tail bits are cleared first.
    if (bits > m_nBits && m_nAllocated * 8 > m_nBits) ClearBitRange(m_pBuffer, m_nBits, m_nAllocated * 8 - m_nBits);
    // The copy takes the shorter of the two buffers: growth leaves the added bytes zero, hence
    // free, and shrinking drops the excess.
    std::memcpy(buffer, m_pBuffer, bytes < m_nAllocated ? bytes : m_nAllocated);
    m_pMemoryManager->Free(m_pBuffer);
  }
  m_pBuffer = buffer;
  m_nAllocated = bytes;
  m_nBits = bits;
  // The last shared byte may carry bits from the larger old map, so the tail is written explicitly
  // in both cases. Shrinking from 16 to 13 bits, for example, gives bits 13 to 15 the chosen tail
  // value.
  if (setTail && bytes * 8 > bits) SetBitRange(m_pBuffer, bits, bytes * 8 - bits);
  else if (bytes * 8 > bits) ClearBitRange(m_pBuffer, bits, bytes * 8 - bits);
  if (recount) Recount();
  return true;
}

void CBitmap::Recount() {
  m_nFree = m_nBits - (m_nBits ? CountSetBits(m_pBuffer, 0, m_nBits) : 0);
  ResetHint();
}

// Establishes the rule that no free bit lies below m_nHint. In a full map the hint equals m_nBits.
void CBitmap::ResetHint() {
  std::uint32_t n = 0;
  m_nHint = FindNextClear(0, &n) ? n : m_nBits;
}

bool CBitmap::AreBitsClear(std::uint32_t first, std::uint32_t count) const {
  return InRange(first, count) && IsBitRangeClear(m_pBuffer, first, count);
}
bool CBitmap::AreBitsSet(std::uint32_t first, std::uint32_t count) const {
  return InRange(first, count) && IsBitRangeSet(m_pBuffer, first, count);
}

// Works in bytes over the whole allocated buffer, tail included. The length is compared with the
// room after offset, which avoids an overflowing sum; an offset at the end fails even for length
// zero.
bool CBitmap::CopyBytes(void* destination, std::uint32_t offset, std::uint32_t length) const {
  if (offset >= m_nAllocated || length > m_nAllocated - offset) return false;
  std::memcpy(destination, m_pBuffer + offset, length);
  return true;
}

// Skips the run of used bits at start; a run that reaches the map end means there is no free bit,
// and *out is left untouched.
bool CBitmap::FindNextClear(std::uint32_t start, std::uint32_t* out) const {
  if (start >= m_nBits) return false;
  std::uint32_t n = start + SetRunLength(m_pBuffer, start, m_nBits - start);
  if (n >= m_nBits) return false;
  *out = n;
  return true;
}

// Returns 0 when start itself is used or lies outside the map; otherwise the run is cut at max and
// at the map end.
std::uint32_t CBitmap::GetFreeRunLength(std::uint32_t start, std::uint32_t max) const {
  if (start >= m_nBits) return 0;
  std::uint32_t room = m_nBits - start;
  return ClearRunLength(m_pBuffer, start, max < room ? max : room);
}

// The free count gives a quick refusal before any scanning. The optional limit can only lower the
// end of the search, not extend it past the map.
bool CBitmap::FindFreeRun(std::uint32_t start, std::uint32_t length, std::uint32_t* out,
                          const std::uint32_t* limit) const {
  std::uint32_t end = limit != nullptr && *limit < m_nBits ? *limit : m_nBits;
  if (m_nFree < length || start >= end) return false;
  std::uint32_t at = FindClearRun(m_pBuffer, end, start, length);
  if (at == 0xFFFFFFFF) return false;
  *out = at;
  return true;
}

// Walks alternating free and used runs from the hint. With bits 4 to 6 and 8 to 12 free, it
// returns 5 and sets *start to 8; of equal runs the lowest wins. When nothing is free below the
// limit it returns 0 without writing *start.
std::uint32_t CBitmap::FindLongestFreeRun(std::uint32_t* start, const std::uint32_t* limit) {
  std::uint32_t end = limit != nullptr && *limit < m_nBits ? *limit : m_nBits;
  std::uint32_t n = m_nHint < end ? m_nHint + SetRunLength(m_pBuffer, m_nHint, end - m_nHint) : end;
  if (n >= end) return 0;
  // Everything between the old hint and n was just seen to be used, so the hint can move up
  // without skipping a free bit.
  m_nHint = n;
  std::uint32_t best = 0, bestAt = 0;
  while (n < end) {
    std::uint32_t run = ClearRunLength(m_pBuffer, n, end - n);
    if (run > best) best = run, bestAt = n;
    n += run;
    if (n < end) n += SetRunLength(m_pBuffer, n, end - n);
  }
  if (start != nullptr) *start = bestAt;
  return best;
}

// Returns the free count after the call, also when the range is empty or outside the map and
// nothing changes. Bits already set are not counted twice: setting 10 bits of which 4 were used
// lowers m_nFree by 6.
std::uint32_t CBitmap::SetBits(std::uint32_t first, std::uint32_t count) {
  if (!InRange(first, count) || count == 0) return m_nFree;
  // If the first possible free bit falls in the range being filled, the next candidate is just
  // past it. A range above the hint leaves the hint valid as it is.
  if (m_nHint >= first && m_nHint < first + count) m_nHint = first + count;
  std::uint32_t used = CountSetBits(m_pBuffer, first, count);
  if (used == count) return m_nFree;
  SetBitRange(m_pBuffer, first, count);
  m_nFree -= count - used;
  m_bDirty = true;
  return m_nFree;
}

std::uint32_t CBitmap::ClearBits(std::uint32_t first, std::uint32_t count) {
  if (!InRange(first, count) || count == 0) return m_nFree;
  // Freed bits below the hint must pull it down, or FindLongestFreeRun would start past them.
  if (first < m_nHint) m_nHint = first;
  std::uint32_t used = CountSetBits(m_pBuffer, first, count);
  if (used == 0) return m_nFree;
  ClearBitRange(m_pBuffer, first, count);
  m_nFree += used;
  m_bDirty = true;
  return m_nFree;
}

void CBitmap::SetBit(std::uint32_t n) { SetBits(n, 1); }
void CBitmap::ClearBit(std::uint32_t n) { ClearBits(n, 1); }

void CBitmap::ClearAll() {
  if (m_nBits == 0) return;
  ClearBitRange(m_pBuffer, 0, m_nBits);
  m_nFree = m_nBits;
  m_nHint = 0;
  m_bDirty = true;
}

CStoredBitmap::~CStoredBitmap() { delete m_pChunks; }

// Reads the map from offset zero, or leaves it all free when there is no callback. padUsed is only
// remembered here: the tail stays clear in memory and Flush sets it around the write.
std::uint32_t CStoredBitmap::Load(std::uint32_t bits, BitmapIoCallback callback, void* user, bool padUsed) {
  if (!Init(bits, false)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  m_bPadUsed = padUsed;
  if (callback != nullptr && m_nAllocated != 0) {
    const std::uint64_t zero = 0;
    // Only the bytes that hold bits are stored; the rest of the buffer is tail.
    std::uint32_t stored = std::uint32_t((std::uint64_t(bits) + 7) / 8);
    ZYNK_RETURN_IF_ERROR(callback(&zero, m_pBuffer, stored, false, user));
    ++m_nReads;
    m_nBytesRead += stored;
    // Storage may hold padding in the last byte, so it is cleared to restore the in-memory rule of
    // a clear tail.
    if (m_nAllocated * 8 > bits) ClearBitRange(m_pBuffer, bits, m_nAllocated * 8 - bits);
  }
  Recount();
  m_bDirty = false;
  return 0;
}

// Adds a second bitmap with one bit per chunk of the stored bytes, which lets Flush write only
// touched chunks. A chunk size of 0 skips this, and Flush then writes the whole map.
std::uint32_t CStoredBitmap::LoadWithChunks(std::uint32_t bits, BitmapIoCallback callback, void* user, bool padUsed,
                                            std::uint32_t chunkSize) {
  ZYNK_RETURN_IF_ERROR(Load(bits, callback, user, padUsed));
  if (chunkSize == 0) return 0;
  // The power-of-two rule lets MarkChunks turn a bit number into a chunk number with a shift.
  if (chunkSize < 512 || (chunkSize & (chunkSize - 1))) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_nChunkSize = chunkSize;
  // The shift starts at 3 for the eight bits of a byte. A chunk of 4096 bytes adds 12, giving 15,
  // so each chunk covers 32768 bits and a map of 100000 bits needs 4 chunks.
  m_nChunkShift = 3;
  for (std::uint32_t c = chunkSize; c > 1; c >>= 1) ++m_nChunkShift;
  m_pChunks = new (m_pMemoryManager) CBitmap(m_pMemoryManager);
  std::uint32_t chunks = std::uint32_t((std::uint64_t(bits) + chunkSize * 8ULL - 1) >> m_nChunkShift);
  if (m_pChunks == nullptr || !m_pChunks->Init(chunks, false)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  return 0;
}

// Does no range check of its own, so callers check first. With 4096-byte chunks, 16 bits from
// 32760 touch bits 32760 to 32775 and mark chunks 0 and 1.
void CStoredBitmap::MarkChunks(std::uint32_t first, std::uint32_t count) {
  if (m_pChunks == nullptr || count == 0) return;
  std::uint32_t a = first >> m_nChunkShift, b = (first + count - 1) >> m_nChunkShift;
  m_pChunks->SetBits(a, b - a + 1);
}

void CStoredBitmap::SetBitsAndMarkDirty(std::uint32_t first, std::uint32_t count) {
  if (!InRange(first, count)) return;
  SetBits(first, count);
  MarkChunks(first, count);
}

void CStoredBitmap::ClearBitsAndMarkDirty(std::uint32_t first, std::uint32_t count) {
  if (!InRange(first, count)) return;
  ClearBits(first, count);
  MarkChunks(first, count);
}

std::uint32_t CStoredBitmap::Resize(std::uint32_t bits, bool setTail, bool recount) {
  // The chunk map first: when it cannot grow, nothing has changed yet.
  if (m_pChunks != nullptr) {
    std::uint32_t chunks = std::uint32_t((std::uint64_t(bits) + m_nChunkSize * 8ULL - 1) >> m_nChunkShift);
    // At least one chunk is kept, because Reallocate with zero bits would release the chunk map's
    // buffer.
    if (!m_pChunks->Reallocate(chunks ? chunks : 1, false, true)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  const std::uint32_t old = m_nBits;
  if (!Reallocate(bits, setTail, recount)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // A reservation past the new end shrinks with the map.
  if (m_nReservedLength != 0 && std::uint64_t(m_nReservedStart) + m_nReservedLength > bits) {
    // A reservation of 20 bits at 90 becomes 10 bits when the map shrinks to 100, and disappears
    // when its start is no longer inside.
    m_nReservedLength = m_nReservedStart < bits ? bits - m_nReservedStart : 0;
  }
  // The grown bytes must reach storage at the next write-back.
  if (bits > old) MarkChunks(old, bits - old);
  return 0;
}

std::uint32_t CStoredBitmap::GetFootprint(bool withObject) const {
  return CBitmap::GetFootprint(withObject) + (m_pChunks != nullptr ? m_pChunks->GetFootprint(true) : 0);
}

// Copies from memory, not storage, so unflushed changes are visible.
std::uint32_t CStoredBitmap::ReadBytes(void* destination, std::uint32_t offset, std::uint32_t length) {
  if (!CopyBytes(destination, offset, length)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // The reservation is never shown outside: its bits read as free.
  for (std::uint32_t n = m_nReservedStart; n < m_nReservedStart + m_nReservedLength; ++n) {
    // Reserved bit 19 sits in byte 2 at position 3; for a read starting at byte 1 that clears bit
    // 3 of destination[1]. Bytes outside the requested piece are skipped.
    if (n / 8 >= offset && n / 8 < offset + length) static_cast<std::uint8_t*>(destination)[n / 8 - offset] &= std::uint8_t(~(1u << (n % 8)));
  }
  return 0;
}

// Removes the reservation and applies the padding, writes, then puts the in-memory form back
// whether or not the write succeeded. Without a callback the dirty flag stays set for a later
// call.
std::uint32_t CStoredBitmap::Flush(BitmapIoCallback callback, void* user) {
  if (callback == nullptr || !m_bDirty) return 0;
  // The raw range functions are used here because ClearBits and SetBits would also move m_nFree,
  // the hint and the dirty flag, and this change is only temporary.
  if (m_nReservedLength) ClearBitRange(m_pBuffer, m_nReservedStart, m_nReservedLength);
  if (m_bPadUsed && m_nAllocated * 8 > m_nBits) SetBitRange(m_pBuffer, m_nBits, m_nAllocated * 8 - m_nBits);
  const std::uint32_t stored = std::uint32_t((std::uint64_t(m_nBits) + 7) / 8);
  std::uint32_t rc = 0;
  if (m_pChunks == nullptr) {
    const std::uint64_t zero = 0;
    rc = callback(&zero, m_pBuffer, stored, true, user);
    if (rc == 0) ++m_nWrites, m_nBytesWritten += stored;
  } else {
    for (std::uint32_t c = 0; rc == 0 && c < m_pChunks->GetBitCount(); ++c) {
      if (!m_pChunks->IsBitSet(c)) continue;
      const std::uint64_t offset = std::uint64_t(c) * m_nChunkSize;
      if (offset >= stored) break;
      // The last chunk may be short: with 5000 stored bytes and 4096-byte chunks, chunk 1 writes
      // 904 bytes.
      std::uint32_t n = std::uint32_t(stored - offset < m_nChunkSize ? stored - offset : m_nChunkSize);
      rc = callback(&offset, m_pBuffer + offset, n, true, user);
      if (rc == 0) ++m_nWrites, m_nBytesWritten += n;
    }
    // Chunk marks are dropped only after every write has succeeded. After a failure all of them
    // remain, so the next flush repeats the chunks already written as well as the rest.
    if (rc == 0) m_pChunks->ClearAll();
  }
  if (m_bPadUsed && m_nAllocated * 8 > m_nBits) ClearBitRange(m_pBuffer, m_nBits, m_nAllocated * 8 - m_nBits);
  if (m_nReservedLength) SetBitRange(m_pBuffer, m_nReservedStart, m_nReservedLength);
  if (rc == 0) m_bDirty = false;
  return rc;
}

// Holds back one range at a time so that searches pass over it. The range should be free
// beforehand, since Flush, ReadBytes and the release calls treat each of its bits as free.
std::uint32_t CStoredBitmap::SetReserved(std::uint32_t start, std::uint32_t length) {
  if (m_nReservedLength != 0 || !InRange(start, length)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  bool dirty = m_bDirty;
  m_nReservedStart = start;
  m_nReservedLength = length;
  SetBits(start, length);
  // The reservation does not reach storage, so it must not make a clean map dirty, nor hide
  // earlier changes.
  m_bDirty = dirty;
  return 0;
}

// Gives back the first n reserved bits as free. Releasing 10 from a reservation of 50 at 100
// leaves 40 at 110; a caller that wants to use the released bits must then set them.
std::uint32_t CStoredBitmap::ReleaseReservedHead(std::uint32_t n) {
  if (n > m_nReservedLength) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  bool dirty = m_bDirty;
  ClearBits(m_nReservedStart, n);
  m_bDirty = dirty;
  m_nReservedStart += n;
  m_nReservedLength -= n;
  return 0;
}

std::uint32_t CStoredBitmap::ReleaseReservedTail(std::uint32_t n) {
  if (n > m_nReservedLength) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  bool dirty = m_bDirty;
  // The start stays put, so the range to free is computed from the old length before that is
  // reduced.
  ClearBits(m_nReservedStart + m_nReservedLength - n, n);
  m_bDirty = dirty;
  m_nReservedLength -= n;
  return 0;
}

}  // namespace ZYNK

namespace ZYNK {

// Drops the loaded window without writing it, so changes that matter must be flushed before this
// call or before Open, which calls it.
void CWindowBitmap::Close() {
  delete m_pWhole;
  m_pWhole = nullptr;
  if (m_pWindow) m_pMemoryManager->Free(m_pWindow);
  if (m_pCounts) m_pMemoryManager->Free(m_pCounts);
  m_pWindow = nullptr;
  m_pCounts = nullptr;
  m_pCallback = nullptr;
  m_nCurrent = 0xFFFFFFFF;
  m_bWindowDirty = false;
  m_nBits = m_nFree = m_nWindows = 0;
}

// Chooses between the whole map in memory and a single window. In the windowed form every window
// is read once here to build its free count, which later lets searches skip full windows without
// reading them.
std::uint32_t CWindowBitmap::Open(std::uint32_t bits, BitmapIoCallback callback, void* user, bool padUsed,
                                  std::uint32_t unitSize, std::uint32_t windowBytes) {
  Close();
  m_pCallback = callback;
  m_pUser = user;
  m_bPadUsed = padUsed;
  m_nBits = bits;
  m_nUnitSize = unitSize;
  m_nWindowBytesAsked = windowBytes;
  const std::uint64_t bytes = BufferBytes(bits);
  std::uint64_t units = 0, windowSize = 0, windows = 0;
  if (unitSize != 0) {
    // The window is a power-of-two number of units. For 512-byte units and 3000 bytes asked, 6
    // units are needed and rounded up to 8, giving a 4096-byte window. A request below one unit
    // falls back to 4096 bytes.
    std::uint64_t want = windowBytes < unitSize ? 4096 : windowBytes;
    units = (want + unitSize - 1) / unitSize;
    std::uint64_t p = 1;
    while (p < units) p <<= 1;
    units = p;
    windowSize = units * unitSize;
    windows = ((bytes + unitSize - 1) / unitSize + units - 1) / units;
  }
  // Windowing is used only if the window and its counts take less memory than the map, and if the
  // window's bit count fits the 32-bit fields. An empty map takes the whole form.
  const bool windowed = unitSize != 0 && windowSize * 8 <= 0x80000000ULL && windows != 0 &&
                        windowSize + windows * 4 < bytes;
  if (!windowed) {
    m_pWhole = new (m_pMemoryManager) CStoredBitmap(m_pMemoryManager);
    if (m_pWhole == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    return m_pWhole->LoadWithChunks(bits, callback, user, padUsed, unitSize);
  }
  m_nWindowBits = std::uint32_t(windowSize * 8);
  m_nWindows = std::uint32_t((std::uint64_t(bits) + m_nWindowBits - 1) / m_nWindowBits);
  // The last window holds the remainder: 1000000 bits in windows of 32768 make 31 windows, the
  // last with 16960 bits.
  m_nLastBits = bits - (m_nWindows - 1) * m_nWindowBits;
  m_pCounts = static_cast<std::uint32_t*>(m_pMemoryManager->Malloc(m_nWindows * 4));
  m_pWindow = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(std::uint32_t(windowSize)));
  if (m_pCounts == nullptr || m_pWindow == nullptr) {
    Close();
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  std::memset(m_pWindow, 0, std::size_t(windowSize));
  for (std::uint32_t i = 0; i < m_nWindows; ++i) {
    std::uint32_t rc = LoadWindow(i);
    if (rc != 0) return rc;
    std::uint32_t wb = WindowBits(i);
    m_pCounts[i] = wb - CountSetBits(m_pWindow, 0, wb);
    m_nFree += m_pCounts[i];
  }
  return 0;
}

// Makes one window current, writing the previous one first if it changed. If that write fails, the
// old window stays loaded and dirty, so its changes are not lost.
std::uint32_t CWindowBitmap::LoadWindow(std::uint32_t index) {
  if (index == m_nCurrent) return 0;
  ZYNK_RETURN_IF_ERROR(FlushWindow());
  if (index >= m_nWindows) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t wb = WindowBits(index);
  const std::uint64_t offset = std::uint64_t(index) * (m_nWindowBits / 8);
  std::memset(m_pWindow, 0, m_nWindowBits / 8);
  // Until the read succeeds the buffer belongs to no window; otherwise a failed read would leave
  // blank contents posing as the old window.
  m_nCurrent = 0xFFFFFFFF;
  if (m_pCallback != nullptr) {
    ZYNK_RETURN_IF_ERROR(m_pCallback(&offset, m_pWindow, (wb + 7) / 8, false, m_pUser));
    ++m_counters.reads;
    m_counters.bytesRead += (wb + 7) / 8;
  }
  // Bits past the map end of the last window never count as free.
  if (wb % 8) m_pWindow[wb / 8] &= std::uint8_t((1u << (wb % 8)) - 1);
  m_nCurrent = index;
  // Storage knows nothing of the reservation, so it is laid over each window as it comes in.
  MarkReservedInWindow(true);
  m_bWindowDirty = false;
  return 0;
}

// Sets or clears only the part of the reservation inside the loaded window, leaving the counts
// alone. With 32768-bit windows, 1000 reserved bits at 32000 reach window 1 as its first 232 bits.
void CWindowBitmap::MarkReservedInWindow(bool set) {
  if (m_nReservedLength == 0 || m_nCurrent == 0xFFFFFFFF) return;
  std::uint64_t w0 = std::uint64_t(m_nCurrent) * m_nWindowBits, w1 = w0 + WindowBits(m_nCurrent);
  std::uint64_t r0 = m_nReservedStart, r1 = r0 + m_nReservedLength;
  std::uint64_t a = r0 > w0 ? r0 : w0, b = r1 < w1 ? r1 : w1;
  if (a >= b) return;
  if (set) SetBitRange(m_pWindow, std::uint32_t(a - w0), std::uint32_t(b - a));
  else ClearBitRange(m_pWindow, std::uint32_t(a - w0), std::uint32_t(b - a));
}

std::uint32_t CWindowBitmap::FlushWindow() {
  if (m_nCurrent == 0xFFFFFFFF || !m_bWindowDirty) return 0;
  if (m_nCurrent >= m_nWindows) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // The reservation must be off during the write and back on afterwards, even when the write
  // fails, because searches rely on seeing it as used.
  MarkReservedInWindow(false);
  const std::uint32_t wb = WindowBits(m_nCurrent);
  const std::uint64_t offset = std::uint64_t(m_nCurrent) * (m_nWindowBits / 8);
  std::uint32_t length = (wb + 7) / 8;
  const bool last = m_nCurrent + 1 == m_nWindows;
  if (last && m_bPadUsed) {
    // Padding rounds the last window up to eight bytes if the buffer has room: 100 bits take 13
    // bytes, become 16, and bits 100 to 127 are written as used. They are cleared again after the
    // write.
    std::uint32_t padded = (length + 7) & ~7u;
    if (padded <= m_nWindowBits / 8) {
      SetBitRange(m_pWindow, wb, padded * 8 - wb);
      length = padded;
    }
  }
  std::uint32_t rc = m_pCallback != nullptr ? m_pCallback(&offset, m_pWindow, length, true, m_pUser) : 0;
  if (rc == 0 && m_pCallback != nullptr) ++m_counters.writes, m_counters.bytesWritten += length;
  if (last && m_bPadUsed && length * 8 > wb) ClearBitRange(m_pWindow, wb, length * 8 - wb);
  MarkReservedInWindow(true);
  if (rc == 0) m_bWindowDirty = false;
  return rc;
}

template <typename F>
bool CWindowBitmap::ForEachPiece(std::uint32_t first, std::uint32_t count, F&& op) {
  // Splits a bit range at window borders and loads each window before calling op with window,
  // offset and length. For 32768-bit windows, 20 bits from 32760 become (0, 32760, 8) and (1, 0,
  // 12). A failed load or a false from op ends the walk.
  std::uint64_t at = first, end = std::uint64_t(first) + count;
  while (at < end) {
    std::uint32_t w = std::uint32_t(at / m_nWindowBits);
    std::uint32_t off = std::uint32_t(at % m_nWindowBits);
    std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(end - at, WindowBits(w) - off));
    if (LoadWindow(w) != 0) return false;
    if (!op(w, off, n)) return false;
    at += n;
  }
  return true;
}

bool CWindowBitmap::AreBitsClear(std::uint32_t first, std::uint32_t count) {
  if (m_pWhole) return m_pWhole->AreBitsClear(first, count);
  if (first > m_nBits || count > m_nBits - first) return false;
  // A window that cannot be loaded also yields false, here and in AreBitsSet, so false does not
  // prove that the opposite state holds. An empty range inside the map yields true.
  return ForEachPiece(first, count, [&](std::uint32_t, std::uint32_t off, std::uint32_t n) {
    return IsBitRangeClear(m_pWindow, off, n);
  });
}

bool CWindowBitmap::AreBitsSet(std::uint32_t first, std::uint32_t count) {
  if (m_pWhole) return m_pWhole->AreBitsSet(first, count);
  if (first > m_nBits || count > m_nBits - first) return false;
  return ForEachPiece(first, count, [&](std::uint32_t, std::uint32_t off, std::uint32_t n) {
    return IsBitRangeSet(m_pWindow, off, n);
  });
}

std::uint32_t CWindowBitmap::GetFreeRunLength(std::uint32_t start, std::uint32_t max) {
  if (m_pWhole) return m_pWhole->GetFreeRunLength(start, max);
  if (start >= m_nBits) return 0;
  std::uint32_t n = std::min(max, m_nBits - start), total = 0;
  ForEachPiece(start, n, [&](std::uint32_t, std::uint32_t off, std::uint32_t len) {
    std::uint32_t run = ClearRunLength(m_pWindow, off, len);
    total += run;
    // A piece that is not free to its end finishes the run, so the walk stops there; the total
    // already includes its free part.
    return run == len;
  });
  return total;
}

std::uint32_t CWindowBitmap::SetBits(std::uint32_t first, std::uint32_t count) {
  if (m_pWhole) {
    m_pWhole->SetBitsAndMarkDirty(first, count);
    return m_pWhole->GetFreeCount();
  }
  if (first > m_nBits || count > m_nBits - first) return m_nFree;
  ForEachPiece(first, count, [&](std::uint32_t w, std::uint32_t off, std::uint32_t n) {
    // Only bits that really change move the window's count and the total, and a piece with no
    // change leaves the window clean.
    std::uint32_t changed = n - CountSetBits(m_pWindow, off, n);
    if (changed) {
      SetBitRange(m_pWindow, off, n);
      m_pCounts[w] -= changed;
      m_nFree -= changed;
      m_bWindowDirty = true;
    }
    return true;
  });
  return m_nFree;
}

std::uint32_t CWindowBitmap::ClearBits(std::uint32_t first, std::uint32_t count) {
  if (m_pWhole) {
    m_pWhole->ClearBitsAndMarkDirty(first, count);
    return m_pWhole->GetFreeCount();
  }
  if (first > m_nBits || count > m_nBits - first) return m_nFree;
  ForEachPiece(first, count, [&](std::uint32_t w, std::uint32_t off, std::uint32_t n) {
    std::uint32_t changed = CountSetBits(m_pWindow, off, n);
    if (changed) {
      ClearBitRange(m_pWindow, off, n);
      m_pCounts[w] += changed;
      m_nFree += changed;
      m_bWindowDirty = true;
    }
    return true;
  });
  return m_nFree;
}

bool CWindowBitmap::FindFreeRun(std::uint32_t start, std::uint32_t length, std::uint32_t* out,
                                const std::uint32_t* limit) {
  if (m_pWhole) return m_pWhole->FindFreeRun(start, length, out, limit);
  std::uint32_t end = limit != nullptr && *limit < m_nBits ? *limit : m_nBits;
  if (length == 0 || m_nFree < length || start >= end) return false;
  // Scan [from, to) window by window, carrying a run across window ends.
  auto scan = [&](std::uint32_t from, std::uint32_t to) -> bool {
    std::uint32_t carried = 0, carriedStart = 0;
    std::uint64_t at = from;
    while (at < to) {
      std::uint32_t w = std::uint32_t(at / m_nWindowBits), off = std::uint32_t(at % m_nWindowBits);
      std::uint32_t wEnd = std::uint32_t(std::min<std::uint64_t>(to - std::uint64_t(w) * m_nWindowBits, WindowBits(w)));
      // A full window is skipped without a read, and it also breaks any run carried from the
      // window before.
      if (m_pCounts[w] == 0) {
        carried = 0;
        at = std::uint64_t(w + 1) * m_nWindowBits;
        continue;
      }
      if (LoadWindow(w) != 0) return false;
      std::uint32_t p = off;
      while (p < wEnd) {
        std::uint32_t run = ClearRunLength(m_pWindow, p, wEnd - p);
        if (run == 0) {
          carried = 0;
          p += SetRunLength(m_pWindow, p, wEnd - p);
          continue;
        }
        std::uint32_t runStart = w * m_nWindowBits + p;
        // A run continues only if it begins at the first bit of this window and the previous one
        // ended free. If window 0 ends with 6 free bits at 32762 and window 1 begins with 5, the
        // total is 11 and the start stays 32762.
        if (p == 0 && carried > 0) runStart = carriedStart; else carried = 0;
        std::uint32_t total = carried + run;
        if (total >= length) {
          *out = runStart;
          return true;
        }
        p += run;
        if (p == WindowBits(w)) {
          carried = total;
          carriedStart = runStart;
        } else {
          carried = 0;
        }
      }
      at = std::uint64_t(w + 1) * m_nWindowBits;
    }
    return false;
  };
  if (scan(start, end)) return true;
  // The second pass goes slightly beyond start to catch runs that straddle it. For start 100 and
  // length 8 it scans up to bit 107, exclusive, so a run at 99 to 106 is found.
  return start != 0 && scan(0, std::min<std::uint64_t>(end, std::uint64_t(start) + length - 1));
}

// Uses no hint and visits each window that has free bits. If nothing is free, *start becomes 0,
// unlike the whole-map form; a failed load returns 0 without writing it.
std::uint32_t CWindowBitmap::FindLongestFreeRun(std::uint32_t* start, const std::uint32_t* limit) {
  if (m_pWhole) return m_pWhole->FindLongestFreeRun(start, limit);
  std::uint32_t end = limit != nullptr && *limit < m_nBits ? *limit : m_nBits;
  std::uint32_t best = 0, bestAt = 0, carried = 0, carriedStart = 0;
  for (std::uint32_t w = 0; std::uint64_t(w) * m_nWindowBits < end; ++w) {
    std::uint32_t wEnd = std::uint32_t(std::min<std::uint64_t>(end - std::uint64_t(w) * m_nWindowBits, WindowBits(w)));
    if (m_pCounts[w] == 0) {
      carried = 0;
      continue;
    }
    if (LoadWindow(w) != 0) return 0;
    for (std::uint32_t p = 0; p < wEnd;) {
      std::uint32_t run = ClearRunLength(m_pWindow, p, wEnd - p);
      if (run == 0) {
        carried = 0;
        p += SetRunLength(m_pWindow, p, wEnd - p);
        continue;
      }
      std::uint32_t runStart = w * m_nWindowBits + p;
      if (p == 0 && carried > 0) runStart = carriedStart; else carried = 0;
      std::uint32_t total = carried + run;
      // The comparison is made on every piece, so a run spanning several windows counts at its
      // full length so far.
      if (total > best) best = total, bestAt = runStart;
      p += run;
      if (p == WindowBits(w)) carried = total, carriedStart = runStart; else carried = 0;
    }
  }
  if (start != nullptr) *start = bestAt;
  return best;
}

std::uint32_t CWindowBitmap::ReadBytes(void* destination, std::uint32_t offset, std::uint32_t length) {
  if (m_pWhole) return m_pWhole->ReadBytes(destination, offset, length);
  if (std::uint64_t(offset) + length > (std::uint64_t(m_nBits) + 7) / 8) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (m_pCallback == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint64_t at = offset;
  ZYNK_RETURN_IF_ERROR(m_pCallback(&at, destination, length, false, m_pUser));
  ++m_counters.reads;
  m_counters.bytesRead += length;
  // A changed window is newer than storage, so its overlap replaces what was read. With window 1
  // covering bytes 4096 to 8191, a read of 200 bytes at 4000 takes its last 104 bytes from the
  // window, with the reservation lifted during the copy.
  if (m_bWindowDirty && m_nCurrent != 0xFFFFFFFF) {
    MarkReservedInWindow(false);
    std::uint64_t w0 = std::uint64_t(m_nCurrent) * (m_nWindowBits / 8), w1 = w0 + (WindowBits(m_nCurrent) + 7) / 8;
    std::uint64_t a = std::max<std::uint64_t>(w0, offset), b = std::min<std::uint64_t>(w1, std::uint64_t(offset) + length);
    if (a < b) std::memcpy(static_cast<std::uint8_t*>(destination) + (a - offset), m_pWindow + (a - w0), std::size_t(b - a));
    MarkReservedInWindow(true);
  }
  return 0;
}

std::uint32_t CWindowBitmap::Flush(BitmapIoCallback callback, void* user) {
  if (m_pWhole) return m_pWhole->Flush(callback, user);
  // The callback and user passed here replace those given to Open and also serve later window
  // loads and reads.
  m_pCallback = callback;
  m_pUser = user;
  return FlushWindow();
}

void CWindowBitmap::AdjustReserved(std::uint32_t first, std::uint32_t count, bool reserve) {
  // The reserved range is taken as free when reserved and given back as
  // free: only the counters and the loaded window change, never storage.
  std::uint64_t at = first, end = std::uint64_t(first) + count;
  // Callers have checked the range. Windows that are not loaded need only their counts changed,
  // since LoadWindow applies the reservation when they come in.
  while (at < end) {
    std::uint32_t w = std::uint32_t(at / m_nWindowBits);
    std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(end - at, std::uint64_t(w + 1) * m_nWindowBits - at));
    // Taking the smaller value keeps the unsigned counters from wrapping below zero.
    if (reserve) m_pCounts[w] -= std::min(n, m_pCounts[w]), m_nFree -= std::min(n, m_nFree);
    else m_pCounts[w] += n, m_nFree += n;
    if (w == m_nCurrent) {
      std::uint32_t off = std::uint32_t(at % m_nWindowBits);
      if (reserve) SetBitRange(m_pWindow, off, n); else ClearBitRange(m_pWindow, off, n);
    }
    at += n;
  }
}

std::uint32_t CWindowBitmap::SetReserved(std::uint32_t start, std::uint32_t length) {
  if (m_pWhole) return m_pWhole->SetReserved(start, length);
  if (m_nReservedLength != 0 || start > m_nBits || length > m_nBits - start) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_nReservedStart = start;
  m_nReservedLength = length;
  AdjustReserved(start, length, true);
  return 0;
}

std::uint32_t CWindowBitmap::ReleaseReservedHead(std::uint32_t n) {
  if (m_pWhole) return m_pWhole->ReleaseReservedHead(n);
  if (n > m_nReservedLength) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // The bits are freed before the start moves, while m_nReservedStart still names the head being
  // released.
  AdjustReserved(m_nReservedStart, n, false);
  m_nReservedStart += n;
  m_nReservedLength -= n;
  return 0;
}

std::uint32_t CWindowBitmap::ReleaseReservedTail(std::uint32_t n) {
  if (m_pWhole) return m_pWhole->ReleaseReservedTail(n);
  if (n > m_nReservedLength) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  AdjustReserved(m_nReservedStart + m_nReservedLength - n, n, false);
  m_nReservedLength -= n;
  return 0;
}

std::uint32_t CWindowBitmap::Resize(std::uint32_t bits, bool padUsed, bool recount) {
  if (m_pWhole != nullptr) {
    ZYNK_RETURN_IF_ERROR(m_pWhole->Resize(bits, padUsed, recount));
    m_nBits = bits;
    return 0;
  }
  if (m_pWindow == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // Open below discards the window and reads storage again, so pending changes have to be written
  // first.
  ZYNK_RETURN_IF_ERROR(FlushWindow());
  // Reopened over storage, the windows and their counts describe the new
  // size; a reservation is kept where it still lies inside the map.
  const BitmapIoCallback callback = m_pCallback;
  void* user = m_pUser;
  const std::uint32_t unit = m_nUnitSize, window = m_nWindowBytesAsked;
  const std::uint32_t start = m_nReservedStart, length = m_nReservedLength;
  const CStoredBitmap::t_Counters counters = m_counters;
  // Cleared so that Open counts the plain stored bits and SetReserved, which refuses a second
  // reservation, accepts it afterwards.
  m_nReservedStart = m_nReservedLength = 0;
  std::uint32_t rc = Open(bits, callback, user, padUsed, unit, window);
  m_counters.reads += counters.reads, m_counters.writes += counters.writes;
  m_counters.bytesRead += counters.bytesRead, m_counters.bytesWritten += counters.bytesWritten;
  // The reservation is cut to the new size: 200 bits at 900 in a map of 1000 become 100. This
  // works in either form, as the new size may have made Open switch between window and whole map.
  if (rc == 0 && length != 0 && start < bits) rc = SetReserved(start, bits - start < length ? bits - start : length);
  return rc;
}

std::uint32_t CWindowBitmap::GetFootprint(bool withObject) const {
  std::uint32_t n = withObject ? std::uint32_t(sizeof(*this)) : 0;
  if (m_pWhole != nullptr) return n + m_pWhole->GetFootprint(true);
  if (m_pWindow != nullptr) n += m_nWindowBits / 8 + m_nWindows * 4;
  return n;
}

}  // namespace ZYNK
