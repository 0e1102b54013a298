#pragma once
// The block device through which the file-system driver reads and writes a
// volume. Hosts supply the implementations (disks, partitions, archives,
// images); the driver only consumes the interface.
#include <cstdint>

namespace ZYNK {

// Maps the supported block sizes 1,024 to 65,536 to their logarithm; every
// other value, 512 included, gives 9. Devices that keep their block size as a
// logarithm therefore fall back to 512 for any unsupported size.
constexpr std::uint32_t GetLog2OfBlockSize(std::uint32_t size) {
  switch (size) {
    case 1024: return 10;
    case 2048: return 11;
    case 4096: return 12;
    case 8192: return 13;
    case 16384: return 14;
    case 32768: return 15;
    case 65536: return 16;
    default: return 9;
  }
}

// Block sizes are powers of two from 512 to 65,536; block numbers and counts
// refer to the current block size; a count of 0 succeeds without I/O.
// The interface has no virtual destructor: an implementation is destroyed
// through its own class, so the destructor is protected here.
class CRWBlock {
 public:
  // 0, or an error of the driver's 0xA00001xx family or of the host.
  virtual std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) = 0;
  // 0, 0xA0000120 when the device is read-only, or an error.
  virtual std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) = 0;
  virtual std::uint32_t GetBlockSize() = 0;
  virtual void SetBlockSize(std::uint32_t size) = 0;
  // Device size in blocks of the current size, rounded down.
  virtual std::uint64_t GetNumberOfBlocks() = 0;
  virtual void SetVFSContext(void* context) {}
  virtual std::uint32_t SetCachePrty(std::uint32_t priority) { return 0; }
  virtual std::uint32_t Flush() { return 0; }
  virtual bool IsReadOnly() { return false; }
  // The physical sector size, fixed by the device.
  virtual std::uint32_t GetSectorSize() { return 512; }
  virtual std::uint32_t Verify(const std::uint64_t& first, std::uint32_t count) { return 0; }

  // Sets a block size for the length of a scope and restores the one found,
  // also when the guarded transfer fails.
  class CBlockSize {
   public:
    CBlockSize(CRWBlock* device, std::uint32_t size) : m_pDevice(device), m_nSaved(device->GetBlockSize()) {
      m_pDevice->SetBlockSize(size);
    }
    ~CBlockSize() { m_pDevice->SetBlockSize(m_nSaved); }
    CBlockSize(const CBlockSize&) = delete;
    CBlockSize& operator=(const CBlockSize&) = delete;

   private:
    CRWBlock* m_pDevice;
    std::uint32_t m_nSaved;
  };

 protected:
  CRWBlock() = default;
  CRWBlock(const CRWBlock&) = default;
  CRWBlock& operator=(const CRWBlock&) = default;
  ~CRWBlock() = default;
};

}  // namespace ZYNK
