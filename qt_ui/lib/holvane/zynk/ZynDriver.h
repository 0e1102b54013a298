#pragma once
// The driver calls of the browsing objects, by the block device they work
// on: the library's own driver instance for a file system in a file (an
// image, an archive the engine reads); the engine host's for the volume of
// a partition of the engine's disks, so that the browser and the engine
// never cache one partition each on their own, and the engine can refuse
// the browser's writes while it holds the partition.
#include <cstdint>
#include <memory>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/FileInfo.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "qt_ui/lib/holvane/HolvaneExport.h"

// The operations of the driver API library that the browsing objects use,
// with its results and handles.
struct ZynDriverOps {
  std::uint32_t (*findFirst)(ZYNK::CRWBlock* block, unsigned char pathType, const void* mask, ZYNK::t_FileInfo* info,
                             void** search);
  std::uint32_t (*findNext)(void* search, ZYNK::t_FileInfo* info);
  std::uint32_t (*findClose)(void* search);
  std::uint32_t (*getObjInfo)(ZYNK::CRWBlock* block, unsigned char pathType, const void* path, ZYNK::t_FileInfo* info);
  std::uint32_t (*createDir)(ZYNK::CRWBlock* block, unsigned char pathType, const void* path);
  std::uint32_t (*rename)(ZYNK::CRWBlock* block, unsigned char pathType, const void* oldPath, const void* newPath);
  // A file, or a folder once it is empty.
  std::uint32_t (*deleteFile)(ZYNK::CRWBlock* block, unsigned char pathType, const void* path);
  std::uint32_t (*deleteDir)(ZYNK::CRWBlock* block, unsigned char pathType, const void* path);
  void* (*openFile)(ZYNK::CRWBlock* block, unsigned char pathType, const void* path, const char* mode);
  std::uint32_t (*closeFile)(void* file);
  std::uint32_t (*readFile)(void* file, void* buffer, std::uint32_t length, std::uint32_t* read);
  std::uint32_t (*writeFile)(void* file, const void* data, std::uint32_t length, std::uint32_t* written);
  std::uint32_t (*flushFile)(void* file);
  std::uint32_t (*setFilePointer)(void* file, std::uint64_t offset, std::uint32_t origin);
  std::uint32_t (*getFileSize)(void* file, std::uint64_t* size);
  std::uint32_t (*lastError)();
};

HOLVANE_API const ZynDriverOps& ZynDriverOf(ZYNK::CRWBlock* block);

// A partition's volume as the engine host keeps it, by its handle there.
// It stands for the volume in the browsing objects: the driver's calls on
// it go to the engine host's instance, which alone reads and writes the
// partition's sectors, so its own block operations move none and give the
// driver's answer for what a block does not do.
class HOLVANE_API CSharedVolumeBlock final : public ZYNK::CRWBlock {
 public:
  explicit CSharedVolumeBlock(std::uint32_t volume) : m_volume(volume) {}
  // Gives the volume back to the engine host.
  ~CSharedVolumeBlock();
  std::uint32_t ReadBlocks(const std::uint64_t&, void*, std::uint32_t) override { return kNoBlocks; }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return kNoBlocks; }
  std::uint32_t GetBlockSize() override { return 512; }
  void SetBlockSize(std::uint32_t) override {}
  std::uint64_t GetNumberOfBlocks() override { return 0; }
  bool IsReadOnly() override { return true; }
  std::uint32_t Volume() const { return m_volume; }

 private:
  static constexpr std::uint32_t kNoBlocks = ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  std::uint32_t m_volume;
};

// The volume of the partition the engine's object handle names, as a new
// block for the browsing objects; null when the engine host has none.
HOLVANE_API CSharedVolumeBlock* NewSharedVolumeBlock(std::uint32_t partition);
