#pragma once
// The temporary files of a restartable job on another partition, named in
// the restart record by the partition's disk and first sector (tempDisk,
// moveCount), so that a job taken up after a reboot finds them again. The
// files are reached through the file-system driver, which lies above the
// core: the program that links both fills this table (zynkhost); without it
// no file can be made and the job says so.
#include <cstdint>
#include <vector>

// Files in the root folder of the partition whose first sector is
// `first` on the disk with BIOS number `disk`. Every call answers 0 or the
// driver's error.
struct TempFileServices {
  // Makes the file, empty.
  std::uint32_t (*create)(std::uint8_t disk, std::uint32_t first, const char* name) = nullptr;
  // Writes at an offset (the file grows as needed); on the disk once it answers.
  std::uint32_t (*write)(std::uint8_t disk, std::uint32_t first, const char* name, std::uint64_t offset,
                         const void* data, std::uint32_t bytes) = nullptr;
  // Reads at an offset; *done holds the bytes read (fewer at the file's end).
  std::uint32_t (*read)(std::uint8_t disk, std::uint32_t first, const char* name, std::uint64_t offset, void* data,
                        std::uint32_t bytes, std::uint32_t* done) = nullptr;
  std::uint32_t (*size)(std::uint8_t disk, std::uint32_t first, const char* name, std::uint64_t* bytes) = nullptr;
  std::uint32_t (*remove)(std::uint8_t disk, std::uint32_t first, const char* name) = nullptr;
  // Lets go of what the calls keep open.
  void (*release)() = nullptr;
};

// Copies the table; null empties it.
void SetTempFileServices(const TempFileServices* services);
bool TempFilesAvailable();

// The same calls on the temp partition the restart record names; false
// when a call fails (or none can be made).
bool TempFileCreate(const char* name);
bool TempFileWriteAt(const char* name, std::uint64_t offset, const void* data, std::uint32_t bytes);
bool TempFileReadAt(const char* name, std::uint64_t offset, void* data, std::uint32_t bytes);
// A whole file: replaced by `bytes` of `data`, or read into *data.
bool TempFileReplace(const char* name, const void* data, std::uint32_t bytes);
bool TempFileLoad(const char* name, std::vector<std::uint8_t>* data);
void TempFileRemove(const char* name);
void TempFilesRelease();
