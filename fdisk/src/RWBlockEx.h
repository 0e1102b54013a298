#pragma once
// The block devices of the partition-table library: CRWBlockEx (the driver's
// block device with release and a read-only switch), the disk devices the
// library is created with (which also answer IoControl), and CPrtRWBlock, the
// library's device over a byte range of a disk.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "fdisk/src/FDiskResult.h"

class CRWBlockEx : public ZYNK::CRWBlock {
 public:
  // Destroys the device object.
  virtual void Release() = 0;
  virtual void SetReadOnly(std::uint8_t flag) = 0;

 protected:
  ~CRWBlockEx() = default;
};

// A disk device handed to CreateFDisk: a CRWBlockEx that also answers the
// library's control codes (fdctl in FDiskRecords.h).
class CFDiskDevice : public CRWBlockEx {
 public:
  virtual FDiskResult IoControl(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                std::uint32_t outputLength, std::uint32_t* returned) = 0;

 protected:
  ~CFDiskDevice() = default;
};

// A range [start, start + length) in bytes of a parent device. Transfers that
// reach outside the range are refused, so a partition or slice device can
// never touch its neighbours.
class CPrtRWBlock final : public ZYNK::CMemBased, public CRWBlockEx {
 public:
  CPrtRWBlock(ZYNK::CMemoryManager* manager, ZYNK::CRWBlock* parent, std::uint64_t start, std::uint64_t length,
              bool readOnly);
  ~CPrtRWBlock() override = default;

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override { return 1u << m_nBlockLog; }
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override { return m_nLength >> m_nBlockLog; }
  bool IsReadOnly() override { return m_bReadOnly != 0; }
  std::uint32_t GetSectorSize() override { return 1u << m_nSectorLog; }
  std::uint32_t Verify(const std::uint64_t& first, std::uint32_t count) override;
  void Release() override;
  void SetReadOnly(std::uint8_t flag) override { m_bReadOnly = flag; }

  std::uint64_t GetStart() const { return m_nStart; }
  std::uint64_t GetLength() const { return m_nLength; }

 private:
  enum class Op { kRead, kWrite, kVerify };
  std::uint32_t Transfer(std::uint64_t first, void* buffer, std::uint32_t count, Op op);

  ZYNK::CRWBlock* m_pParent;
  std::uint32_t m_nBlockLog;
  std::uint32_t m_nSectorLog;
  std::uint8_t m_bReadOnly;
  std::uint64_t m_nStart;
  std::uint64_t m_nLength;
};

// 0, 87 for a missing parent, manager or out pointer, 8 out of memory.
FDiskResult CreatePrtRWBlock(ZYNK::CRWBlock* parent, ZYNK::CMemoryManager* manager, std::uint64_t start,
                             std::uint64_t length, bool readOnly, CRWBlockEx** out);
