#pragma once
// Allocation bitmaps of the drivers over the shared bit arrays of
// common/Bitmap.h (one bit order: bit n is bit n mod 8 of byte n / 8); a set
// bit is used, a clear bit free. Buffers of n bits hold BitmapBytes(n) bytes.
#include <cstdint>

#include "common/Bitmap.h"

#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

// The drivers' names for the shared bitmap routines of common/Bitmap.h.
inline void SetBitRange(void* buffer, std::uint32_t first, std::uint32_t count) { BitmapSetRange(first, count, buffer); }
inline void ClearBitRange(void* buffer, std::uint32_t first, std::uint32_t count) {
  BitmapClearRange(first, count, buffer);
}
inline bool IsBitRangeClear(const void* buffer, std::uint32_t first, std::uint32_t count) {
  return BitmapIsClear(buffer, first, count);
}
inline bool IsBitRangeSet(const void* buffer, std::uint32_t first, std::uint32_t count) {
  return BitmapIsSet(buffer, first, count);
}
inline std::uint32_t SetRunLength(const void* buffer, std::uint32_t first, std::uint32_t count) {
  return BitmapSetRunLength(buffer, first, count);
}
inline std::uint32_t ClearRunLength(const void* buffer, std::uint32_t first, std::uint32_t count) {
  return BitmapClearRunLength(buffer, first, count);
}
inline std::uint32_t CountSetBits(const void* buffer, std::uint32_t first, std::uint32_t count) {
  return BitmapCountSet(buffer, first, count);
}
inline std::uint32_t FindClearRun(const void* buffer, std::uint32_t bits, std::uint32_t hint, std::uint32_t length) {
  return BitmapFindClearRun(buffer, bits, hint, length);
}
inline std::uint32_t ReverseBitOrder(void* buffer, std::uint32_t bits) { return BitmapReverseBitOrder(buffer, bits); }

// Reads (or writes) `length` bytes of a stored bitmap at a byte offset.
using BitmapIoCallback = std::uint32_t (*)(const std::uint64_t* offset, void* buffer, std::uint32_t length, bool write,
                                           void* user);

class CBitmap : public CMemBased {
 public:
  explicit CBitmap(CMemoryManager* manager) : CMemBased(manager) {}
  ~CBitmap() override;

  bool Init(std::uint32_t bits, bool padUsed);
  bool Reallocate(std::uint32_t bits, bool setTail, bool recount);
  void Recount();
  void ResetHint();
  std::uint32_t GetFreeCount() const { return m_nFree; }
  std::uint32_t GetUsedCount() const { return m_nBits - m_nFree; }
  std::uint32_t GetBitCount() const { return m_nBits; }
  std::uint32_t GetFootprint(bool withObject) const { return m_nAllocated + (withObject ? sizeof(*this) : 0); }
  bool IsDirty() const { return m_bDirty; }
  void SetDirty(bool dirty) { m_bDirty = dirty; }
  const std::uint8_t* GetBuffer() const { return m_pBuffer; }
  std::uint8_t* GetBuffer() { return m_pBuffer; }
  std::uint32_t GetAllocatedSize() const { return m_nAllocated; }

  bool IsBitClear(std::uint32_t n) const { return n < m_nBits && !(m_pBuffer[n / 8] & (1u << (n % 8))); }
  bool IsBitSet(std::uint32_t n) const { return n < m_nBits && (m_pBuffer[n / 8] & (1u << (n % 8))); }
  bool AreBitsClear(std::uint32_t first, std::uint32_t count) const;
  bool AreBitsSet(std::uint32_t first, std::uint32_t count) const;
  bool CopyBytes(void* destination, std::uint32_t offset, std::uint32_t length) const;
  bool FindNextClear(std::uint32_t start, std::uint32_t* out) const;
  std::uint32_t GetFreeRunLength(std::uint32_t start, std::uint32_t max) const;
  bool FindFreeRun(std::uint32_t start, std::uint32_t length, std::uint32_t* out, const std::uint32_t* limit) const;
  std::uint32_t FindLongestFreeRun(std::uint32_t* start, const std::uint32_t* limit);
  std::uint32_t SetBits(std::uint32_t first, std::uint32_t count);
  std::uint32_t ClearBits(std::uint32_t first, std::uint32_t count);
  void SetBit(std::uint32_t n);
  void ClearBit(std::uint32_t n);
  void ClearAll();

 protected:
  bool InRange(std::uint32_t first, std::uint32_t count) const {
    return first <= m_nBits && count <= m_nBits - first;
  }
  std::uint8_t* m_pBuffer = nullptr;
  std::uint32_t m_nAllocated = 0;
  std::uint32_t m_nBits = 0;
  std::uint32_t m_nFree = 0;
  std::uint32_t m_nHint = 0;
  bool m_bDirty = false;
};

// A bitmap loaded from storage through a callback that writes back only the
// chunks that changed and keeps a reserved range out of allocation without
// ever storing it.
class CStoredBitmap : public CBitmap {
 public:
  explicit CStoredBitmap(CMemoryManager* manager) : CBitmap(manager) {}
  ~CStoredBitmap() override;

  std::uint32_t Load(std::uint32_t bits, BitmapIoCallback callback, void* user, bool padUsed);
  std::uint32_t LoadWithChunks(std::uint32_t bits, BitmapIoCallback callback, void* user, bool padUsed,
                               std::uint32_t chunkSize);
  void SetBitsAndMarkDirty(std::uint32_t first, std::uint32_t count);
  void ClearBitsAndMarkDirty(std::uint32_t first, std::uint32_t count);
  void SetBitAndMarkDirty(std::uint32_t n) { SetBitsAndMarkDirty(n, 1); }
  void ClearBitAndMarkDirty(std::uint32_t n) { ClearBitsAndMarkDirty(n, 1); }
  // Changes the bit count (grown bits start free) and the chunk map with it;
  // the old buffers stay when memory runs out.
  std::uint32_t Resize(std::uint32_t bits, bool setTail, bool recount);
  // Buffers and the chunk map, and the objects when asked.
  std::uint32_t GetFootprint(bool withObject) const;
  std::uint32_t ReadBytes(void* destination, std::uint32_t offset, std::uint32_t length);
  std::uint32_t Flush(BitmapIoCallback callback, void* user);
  std::uint32_t SetReserved(std::uint32_t start, std::uint32_t length);
  std::uint32_t ReleaseReservedHead(std::uint32_t n);
  std::uint32_t ReleaseReservedTail(std::uint32_t n);
  // Transfers through the callback since the bitmap was made.
  struct t_Counters {
    std::uint32_t reads, writes;
    std::uint64_t bytesRead, bytesWritten;
  };
  t_Counters GetCounters() const { return {m_nReads, m_nWrites, m_nBytesRead, m_nBytesWritten}; }

 private:
  void MarkChunks(std::uint32_t first, std::uint32_t count);

  std::uint64_t m_nBytesRead = 0;
  std::uint32_t m_nReads = 0;
  std::uint32_t m_nWrites = 0;
  std::uint64_t m_nBytesWritten = 0;
  bool m_bPadUsed = false;
  CBitmap* m_pChunks = nullptr;
  std::uint32_t m_nChunkSize = 0;
  std::uint32_t m_nChunkShift = 0;
  std::uint32_t m_nReservedStart = 0;
  std::uint32_t m_nReservedLength = 0;
};

}  // namespace ZYNK

namespace ZYNK {

// A volume bitmap of any size holding one window of it in memory, with a
// free count per window so that full windows are never read. When windows
// would not save memory it holds a whole CStoredBitmap instead.
class CWindowBitmap : public CMemBased {
 public:
  explicit CWindowBitmap(CMemoryManager* manager) : CMemBased(manager) {}
  ~CWindowBitmap() override { Close(); }

  std::uint32_t Open(std::uint32_t bits, BitmapIoCallback callback, void* user, bool padUsed, std::uint32_t unitSize,
                     std::uint32_t windowBytes);
  void Close();
  bool IsWindowed() const { return m_pWhole == nullptr && m_pWindow != nullptr; }
  std::uint32_t GetFreeCount() const { return m_pWhole ? m_pWhole->GetFreeCount() : m_nFree; }
  std::uint32_t GetBitCount() const { return m_nBits; }
  bool IsDirty() const { return m_pWhole ? m_pWhole->IsDirty() : m_bWindowDirty; }

  bool AreBitsClear(std::uint32_t first, std::uint32_t count);
  bool AreBitsSet(std::uint32_t first, std::uint32_t count);
  std::uint32_t GetFreeRunLength(std::uint32_t start, std::uint32_t max);
  bool FindFreeRun(std::uint32_t start, std::uint32_t length, std::uint32_t* out, const std::uint32_t* limit);
  std::uint32_t FindLongestFreeRun(std::uint32_t* start, const std::uint32_t* limit);
  std::uint32_t SetBits(std::uint32_t first, std::uint32_t count);
  std::uint32_t ClearBits(std::uint32_t first, std::uint32_t count);
  std::uint32_t ReadBytes(void* destination, std::uint32_t offset, std::uint32_t length);
  std::uint32_t Flush(BitmapIoCallback callback, void* user);
  // New bit count: a whole bitmap resizes in memory; a windowed one writes
  // its window back and opens again over the stored bitmap, which the
  // caller has already grown or shrunk.
  std::uint32_t Resize(std::uint32_t bits, bool padUsed, bool recount);
  std::uint32_t SetReserved(std::uint32_t start, std::uint32_t length);
  std::uint32_t ReleaseReservedHead(std::uint32_t n);
  std::uint32_t ReleaseReservedTail(std::uint32_t n);
  std::uint32_t GetReservedStart() const { return m_nReservedStart; }
  std::uint32_t GetReservedLength() const { return m_nReservedLength; }
  CStoredBitmap::t_Counters GetCounters() const { return m_pWhole ? m_pWhole->GetCounters() : m_counters; }
  std::uint32_t GetFootprint(bool withObject) const;

 private:
  std::uint32_t LoadWindow(std::uint32_t index);
  std::uint32_t FlushWindow();
  std::uint32_t WindowBits(std::uint32_t index) const { return index + 1 == m_nWindows ? m_nLastBits : m_nWindowBits; }
  // Applies `op` (which answers false to stop) to each window piece of a range.
  template <typename F>
  bool ForEachPiece(std::uint32_t first, std::uint32_t count, F&& op);
  void MarkReservedInWindow(bool set);
  void AdjustReserved(std::uint32_t first, std::uint32_t count, bool reserve);

  CStoredBitmap* m_pWhole = nullptr;
  BitmapIoCallback m_pCallback = nullptr;
  void* m_pUser = nullptr;
  std::uint32_t m_nBits = 0, m_nFree = 0;
  std::uint32_t m_nWindowBits = 0, m_nLastBits = 0, m_nWindows = 0;
  std::uint8_t* m_pWindow = nullptr;
  std::uint32_t* m_pCounts = nullptr;
  std::uint32_t m_nCurrent = 0xFFFFFFFF;
  bool m_bWindowDirty = false, m_bPadUsed = false;
  std::uint32_t m_nReservedStart = 0, m_nReservedLength = 0;
  std::uint32_t m_nUnitSize = 0, m_nWindowBytesAsked = 0;
  CStoredBitmap::t_Counters m_counters = {};
};

}  // namespace ZYNK
