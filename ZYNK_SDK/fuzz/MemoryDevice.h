#pragma once
// Block devices over bytes in memory, for the fuzz targets.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZYNK_SDK/src/api/CRWBlock.h"

class CMemoryDevice : public ZYNK::CRWBlock {
 public:
  CMemoryDevice(const std::uint8_t* data, std::size_t size) : m_pData(data), m_nSize(size) {}
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    std::uint64_t off = first * m_nBlock, len = std::uint64_t(count) * m_nBlock;
    if (off > m_nSize || len > m_nSize - off) return 0xA000010C;
    std::memcpy(buffer, m_pData + off, len);
    return 0;
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return 0xA0000120; }
  std::uint32_t GetBlockSize() override { return m_nBlock; }
  // A block size of 0 would leave no blocks to count.
  void SetBlockSize(std::uint32_t size) override { m_nBlock = size == 0 ? 1 : size; }
  std::uint64_t GetNumberOfBlocks() override { return m_nSize / m_nBlock; }
  bool IsReadOnly() override { return true; }

 private:
  const std::uint8_t* m_pData;
  std::size_t m_nSize;
  std::uint32_t m_nBlock = 512;
};

// A writable block device over bytes the caller keeps; a transfer that
// would leave them is refused.
class CWritableMemoryDevice : public ZYNK::CRWBlock {
 public:
  explicit CWritableMemoryDevice(std::vector<std::uint8_t>* bytes) : m_pBytes(bytes) {}
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    std::uint64_t off = first * m_nBlock, len = std::uint64_t(count) * m_nBlock;
    if (off > m_pBytes->size() || len > m_pBytes->size() - off) return 0xA000010C;
    std::memcpy(buffer, m_pBytes->data() + off, len);
    return 0;
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    std::uint64_t off = first * m_nBlock, len = std::uint64_t(count) * m_nBlock;
    if (off > m_pBytes->size() || len > m_pBytes->size() - off) return 0xA000010D;
    std::memcpy(m_pBytes->data() + off, buffer, len);
    ++writes;
    return 0;
  }
  std::uint32_t GetBlockSize() override { return m_nBlock; }
  void SetBlockSize(std::uint32_t size) override { m_nBlock = size == 0 ? 1 : size; }
  std::uint64_t GetNumberOfBlocks() override { return m_pBytes->size() / m_nBlock; }
  bool IsReadOnly() override { return false; }
  std::uint64_t writes = 0;

 private:
  std::vector<std::uint8_t>* m_pBytes;
  std::uint32_t m_nBlock = 512;
};
