#pragma once
// Archives written straight onto a recordable CD/DVD: a CArcCDFile writes
// one disc session holding an ISO 9660 file system with Rock Ridge entries
// whose one file is the volume written through it.
#include <cstdint>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "common/EngineError.h"

class Ccdb_BaseFileSystem;

namespace cdarc {

// The owner's disc callback: code, context, text, file.
using DiscCallback = int (*)(int code, void* context, void* text, void* file);
void SetDiscCallback(DiscCallback callback, void* context);

// A burning-library status as an engine error.
EngineError MapCdbStatus(std::int32_t status);

// The drives that can write; with a null list or a count too small 65562
// and the count needed in *count.
EngineError GetCDBurners(std::uint8_t* list, std::uint8_t* count);
// Speed modes: 1 half the drive's maximum, 2 the lowest, 3 unchanged, other the maximum.
CNAFile* CreateCDArcFile(std::uint8_t burner, std::uint32_t speedMode);

// Fills the engine's burn services with the functions above.
void RegisterCdArchive();

// Media check answers and disc-callback codes the owner sees.
inline constexpr int kCodeOpening = 0, kCodeBurnerKnown = 1, kCodeSessionOpen = 2, kCodeLabels = 5,
                     kCodePartBegins = 6, kCodeClosing = 9, kCodeMediaProblem = 10, kCodeErasing = 11,
                     kCodeWriting = 14, kCodeProgress = 15, kCodeCancelled = 16;
inline constexpr int kNoUsableMedia = 0, kMediaNotWritable = 1, kMediaNotEmpty = 2;
// The numbers of the image-file burners (not built here).
inline constexpr std::uint8_t kCdEmulator = 101, kDvdEmulator = 102;

}  // namespace cdarc

class CArcCDFile : public CNAFile {
 public:
  CArcCDFile(std::uint8_t burner, std::uint32_t speedMode);
  ~CArcCDFile() override;

  int OpenCreateFile(const char* name, std::uint32_t disposition, std::uint32_t access, std::uint32_t flags) override;
  int CloseFile() override;
  int ReadFile(void*, std::uint32_t) override { return -1; }
  int ReadFileEx(void*, std::uint32_t, std::uint64_t) override { return -1; }
  int WriteFile(const void* data, std::uint32_t length) override;
  int WriteFileEx(const void*, std::uint32_t, std::uint64_t) override { return -1; }
  std::uint64_t GetFilePointer() const override { return m_written; }
  int SetFilePointer(std::uint64_t) override { return 0; }
  std::uint64_t GetFileSize() override { return m_size; }
  std::uint64_t GetMaxFileSize() const override { return ~std::uint64_t{0}; }
  int SetFileSize(std::uint64_t size) override;
  std::uint64_t GetMediaSize() const override { return 0; }
  int MakeDir(const char*) override { return 0; }
  int InternalMakeDir(const char*, int) override { return 0; }

 private:
  EngineError OpenBurner();
  EngineError CheckMedia();
  EngineError BuildImage(const char* name);
  // Image blocks from the current block up to (not including) `end`; the
  // blocks of the volume file are zeros (padding after its data).
  EngineError WriteImageUntil(std::uint32_t end);
  EngineError Append(const void* data, std::uint32_t length);
  EngineError FlushRun();
  EngineError EndSession(EngineError result);
  int Ask(int code, void* text, void* file = nullptr);

  std::uint8_t m_burner;
  std::uint32_t m_speedMode;
  std::uint64_t m_size = 0;
  std::uint64_t m_written = 0;
  bool m_sessionOpen = false;
  bool m_failed = false;
  std::uint32_t m_blockSize = 2048;
  std::int32_t m_freeBlocks = 0;
  Ccdb_BaseFileSystem* m_fs = nullptr;
  std::uint32_t m_imageFirst = 0, m_imageEnd = 0;  // blocks of the laid-out image
  std::uint32_t m_fileFirst = 0, m_fileBlocks = 0;
  std::uint32_t m_current = 0;  // the next block the session receives
  static constexpr std::uint32_t kRunBlocks = 16;
  std::uint8_t* m_run = nullptr;
  std::uint32_t m_fill = 0;
};
