#pragma once
// Sparse bitmaps: one bit per sector, stored in pages of 16,384 bits that exist
// only where a bit was ever set or cleared.
#include <cstdint>
#include <memory>
#include <vector>

class IBitmap {
 public:
  virtual std::uint64_t GetCapacity() const = 0;
  virtual void Resize(std::uint64_t bits) = 0;
  virtual std::uint32_t FreeAll() = 0;
  virtual int GetBit(std::uint64_t bit) const = 0;
  virtual std::uint32_t SetBit(std::uint64_t bit, std::uint8_t value) = 0;
  virtual std::uint64_t SetRange(std::uint64_t start, std::uint64_t count, std::uint8_t value) = 0;
  virtual int TestBit(std::uint64_t bit) const = 0;
  virtual std::uint64_t CountSet(std::uint64_t first, std::uint64_t last) const = 0;
  // Length of the first run of set bits within first..last; runFirst/runLast
  // get its bounds (last + 1 and last when there is none).
  virtual std::uint64_t FindRun(std::uint64_t first, std::uint64_t last, std::uint64_t* runFirst,
                                std::uint64_t* runLast) const = 0;
  virtual ~IBitmap() = default;
};

class CPagedBitmap : public IBitmap {
 public:
  static constexpr int kShift = 14;
  static constexpr std::uint64_t kPageBits = 1u << kShift;  // 16,384
  static constexpr std::uint64_t kMask = kPageBits - 1;

  // Pages to hold `bits` bits, rounded up (at least one page).
  explicit CPagedBitmap(std::uint64_t bits);
  std::uint64_t GetCapacity() const override;
  // Frees every page; then whole pages only: bits >> 14, at least one.
  void Resize(std::uint64_t bits) override;
  std::uint32_t FreeAll() override;
  int GetBit(std::uint64_t bit) const override;
  // Beyond the last page: nothing, returns the page count. Else the new byte.
  std::uint32_t SetBit(std::uint64_t bit, std::uint8_t value) override;
  std::uint64_t SetRange(std::uint64_t start, std::uint64_t count, std::uint8_t value) override;
  int TestBit(std::uint64_t bit) const override { return GetBit(bit); }
  std::uint64_t CountSet(std::uint64_t first, std::uint64_t last) const override;
  std::uint64_t FindRun(std::uint64_t first, std::uint64_t last, std::uint64_t* runFirst,
                        std::uint64_t* runLast) const override;

  std::uint32_t pages() const { return static_cast<std::uint32_t>(m_pages.size()); }
  // Pages that hold storage (for tests of the sparse promise).
  std::uint32_t allocatedPages() const;

 private:
  using Page = std::unique_ptr<std::uint8_t[]>;  // kPageBits / 8 bytes
  std::uint8_t* PageFor(std::uint64_t page);      // allocates when missing; null when out of memory
  // Run of set bits within [lo, hi] of one page; lo/hi become its bounds.
  std::uint32_t SearchPage(std::uint64_t page, std::uint32_t* lo, std::uint32_t* hi) const;
  std::vector<Page> m_pages;
};
