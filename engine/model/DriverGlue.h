#pragma once
// Helpers the partition code shares with the driver's displays and folder
// walks: the per-block status map of the defragmentation and check views and
// a first-in first-out queue of byte strings.
#include <cstdint>
#include <memory>

#include "common/Packed.h"

// An array of entries of a fixed bit width over bytes it does not own; entry i
// lies at bits i*w .. i*w+w-1, least significant bit of byte 0 first.
class CPackedArray {
 public:
  CPackedArray(std::uint32_t distinctValues, std::uint8_t* bytes, std::uint32_t count);
  std::uint32_t Get(std::uint32_t index) const;
  void Set(std::uint32_t index, std::uint32_t value);
  std::uint32_t Count() const { return m_count; }
  std::uint32_t BitsPerEntry() const { return m_bits; }

 private:
  std::uint32_t m_values;
  std::uint8_t* m_bytes;
  std::uint32_t m_bits;
  std::uint32_t m_count;
};

// The highlight record of the status map (20 bytes).
struct ZPACKED BlockHighlight {
  LE32 firstStart;
  LE32 secondStart;
  LE32 length;
  LE32 unused;
  LE32 flags;  // bit 0 first range shown, bit 1 second range shown
};
ZRECORD_SIZE(BlockHighlight, 20);

// Cell status values.
enum : std::uint32_t {
  kCellFree = 0,
  kCellUsed = 1,
  kCellMixed = 2,
  kCellFirstRange = 3,
  kCellSecondRange = 4,
};

class IBlockStatusMap {
 public:
  virtual ~IBlockStatusMap() = default;
  virtual int Update(std::uint32_t first, std::uint32_t count) = 0;
  virtual int SetHighlight(const BlockHighlight* highlight) = 0;
  virtual void AttachSource(std::uint32_t clusters, std::uint8_t* bitmap) = 0;
  virtual void AttachCells(std::uint32_t cells, std::uint8_t* buffer) = 0;
};

class CBlockStatusMap : public IBlockStatusMap {
 public:
  CBlockStatusMap() = default;
  int Update(std::uint32_t first, std::uint32_t count) override;
  int SetHighlight(const BlockHighlight* highlight) override;
  void AttachSource(std::uint32_t clusters, std::uint8_t* bitmap) override;
  void AttachCells(std::uint32_t cells, std::uint8_t* buffer) override;
  virtual int ClassifyCell(std::uint32_t first, std::uint32_t count, std::uint32_t* status) const;

  std::uint32_t ClustersPerCell() const { return m_clustersPerCell; }
  std::uint32_t CellStatus(std::uint32_t cell) const { return m_cells ? m_cells->Get(cell) : 0; }

 private:
  void UpdateRange(std::uint32_t start, std::uint32_t length);

  std::unique_ptr<CPackedArray> m_source;
  std::unique_ptr<CPackedArray> m_cells;
  std::uint32_t m_clustersPerCell = 0;
  BlockHighlight m_highlight{};
};

// FIFO of byte strings; each node keeps two zero bytes after its bytes so a
// popped name is terminated for both narrow and UTF-16 readers.
class CNameQueue {
 public:
  CNameQueue() = default;
  ~CNameQueue() { Clear(); }
  CNameQueue(const CNameQueue&) = delete;
  CNameQueue& operator=(const CNameQueue&) = delete;

  struct Node {
    Node* next;
    std::uint32_t length;
    std::uint8_t bytes[1];
  };
  // Appends a copy; null when memory runs out.
  Node* Push(const void* bytes, std::uint32_t length);
  // Copies the oldest string and its two zero bytes into destination (which
  // must hold length + 2 bytes) and removes it; false when empty.
  bool Pop(void* destination);
  // Length of the oldest string, for sizing the destination; 0 when empty.
  std::uint32_t PeekLength() const { return m_head ? m_head->length : 0; }
  bool Empty() const { return m_head == nullptr; }
  void Clear();

 private:
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
};

// Whether the running kernel can mount a file-system kind; NTFS also through
// the driver's own kernel module (file-system index 21).
bool IsFsKindMountable(std::uint8_t fsKind);
