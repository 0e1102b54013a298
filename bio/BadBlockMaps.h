#pragma once
// Per-disk maps of the sectors that failed during disk I/O, keyed by disk index.
#include <cstdint>
#include <memory>
#include <vector>

#include "bio/PagedBitmap.h"

class IBadBlockMap : public IBitmap {
 public:
  virtual int GetKey() const = 0;
  virtual int IncErrorCount() = 0;
  virtual int ResetErrorCount() = 0;
  virtual int GetErrorCount() const = 0;
};

class CBadBlockMap : public IBadBlockMap {
 public:
  CBadBlockMap(int key, std::uint64_t bits) : m_bits(bits), m_key(key) {}
  std::uint64_t GetCapacity() const override { return m_bits.GetCapacity(); }
  void Resize(std::uint64_t bits) override { m_bits.Resize(bits); }
  std::uint32_t FreeAll() override { return m_bits.FreeAll(); }
  int GetBit(std::uint64_t bit) const override { return m_bits.GetBit(bit); }
  std::uint32_t SetBit(std::uint64_t bit, std::uint8_t value) override { return m_bits.SetBit(bit, value); }
  std::uint64_t SetRange(std::uint64_t start, std::uint64_t count, std::uint8_t value) override {
    return m_bits.SetRange(start, count, value);
  }
  int TestBit(std::uint64_t bit) const override { return m_bits.TestBit(bit); }
  std::uint64_t CountSet(std::uint64_t first, std::uint64_t last) const override {
    return m_bits.CountSet(first, last);
  }
  std::uint64_t FindRun(std::uint64_t first, std::uint64_t last, std::uint64_t* runFirst,
                        std::uint64_t* runLast) const override {
    return m_bits.FindRun(first, last, runFirst, runLast);
  }
  int GetKey() const override { return m_key; }
  int IncErrorCount() override { return ++m_errorCount; }
  int ResetErrorCount() override { return m_errorCount = 0; }
  int GetErrorCount() const override { return m_errorCount; }

 private:
  CPagedBitmap m_bits;
  int m_key;
  int m_errorCount = 0;
};

class CBadBlockMaps {
 public:
  explicit CBadBlockMaps(int capacity);
  virtual int GetCapacity() const { return static_cast<int>(m_items.size()); }
  virtual int GetCount() const { return m_count; }
  virtual int FindIndex(int key) const;
  virtual CBadBlockMap* GetAt(int index) const;
  virtual CBadBlockMap* Find(int key) const;
  virtual CBadBlockMap* GetMap(int key) const { return Find(key); }
  // Replaces the map with that key, else takes the next slot, else reuses the last.
  virtual CBadBlockMap* AddMap(int key, std::uint64_t bits);
  virtual std::uint8_t GetEnabled() const { return m_enabled; }
  virtual std::uint8_t SetEnabled(std::uint8_t value);
  virtual std::uint8_t GetRetry() const { return m_retry; }
  virtual std::uint8_t SetRetry(std::uint8_t value);
  virtual ~CBadBlockMaps() = default;

  // What the engine's disk-error callback does with a report: stores the retry
  // byte as the answer and, when enabled, marks the sectors (bad for a non-zero
  // code, good for 0) in the disk's map; returns the map's error count (0 when
  // nothing was recorded).
  int RecordDiskError(int diskIndex, std::uint64_t sector, std::uint32_t count, int code, int* answer);

 private:
  std::uint8_t m_enabled = 0;
  std::uint8_t m_retry = 0;
  int m_count = 0;
  std::vector<std::unique_ptr<CBadBlockMap>> m_items;
};

// A set with `capacity` slots (the engine makes 256).
CBadBlockMaps* CreateBadBlockMaps(int capacity);
