#pragma once
// Read access to the files of one FAT or NTFS volume, as the installation
// probe and the version reader need it: find a path, list the root, read a
// whole file. Paths run from the root with "/" between names, UTF-8, and
// match without regard to case.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/EngineError.h"

// Paths of more parts than this are refused (a folder loop or a hostile name).
inline constexpr std::size_t kMaxPathDepth = 32;

class CPartitionBase;

struct VolumeFileInfo {
  std::uint64_t size = 0;
  bool directory = false;
  std::string name;  // UTF-8
};

class IWinVolume {
 public:
  virtual ~IWinVolume() = default;
  // Whether the path names an entry; its information when it does.
  virtual bool Find(const std::string& path, VolumeFileInfo* info) = 0;
  // The entries of the root folder in listing order, "." and ".." left out.
  // Entries listed before a failure stay in the vector.
  [[nodiscard]] virtual EngineError ListRoot(std::vector<VolumeFileInfo>* entries) = 0;
  // The whole file; a file larger than limit bytes is refused (kReadFile).
  [[nodiscard]] virtual EngineError ReadAll(const std::string& path, std::uint32_t limit,
                                            std::vector<std::uint8_t>* data) = 0;
  // Gives an existing file new contents: they go to a new file in the same
  // folder, which is flushed and renamed over the old one, so a failed or
  // cut write leaves the old file whole. Our readers cannot write: they
  // answer kInvalidOpcode (not supported).
  [[nodiscard]] virtual EngineError ReplaceFile(const std::string& path, const void* data, std::size_t size);
  // Makes a file in an existing folder with the data (an existing one of
  // the name is cut and rewritten). kCantOpenFile or kWriteFile.
  [[nodiscard]] virtual EngineError WriteNewFile(const std::string& path, const void* data, std::size_t size);
  // Removes a file, or a folder when it is empty. kCantOpenFile when there
  // is no such entry or it cannot go.
  [[nodiscard]] virtual EngineError Remove(const std::string& path);
  // Gives a file or folder a new path in the same volume; a name already
  // taken is refused. kCantOpenFile when it cannot be done.
  [[nodiscard]] virtual EngineError Rename(const std::string& from, const std::string& to);
  // Makes the folder and those above it that are missing. kCantOpenFile
  // when a name on the way is a file or cannot be made.
  [[nodiscard]] virtual EngineError MakeFolders(const std::string& path);
};

// A volume is readable when the partition is formatted FAT or NTFS and not
// free space or an extended partition.
bool IsReadableVolume(CPartitionBase* partition);

// The reader of the partition's volume; null when it is not readable or
// cannot be opened. Our own FAT and NTFS readers serve it unless a program
// installs another opener (null puts ours back).
std::unique_ptr<IWinVolume> OpenWinVolume(CPartitionBase* partition);
using WinVolumeOpener = std::unique_ptr<IWinVolume> (*)(CPartitionBase* partition);
void SetWinVolumeOpener(WinVolumeOpener opener);

// The partition's volume for reading and writing: a mounted one through its
// mount path, others through the file-system driver the program registered
// with the model (VolumeDriver.h). Null when there is none, an unmounted
// volume is not FAT or NTFS, or the engine is not in real mode (nothing is
// written while operations are only planned). A
// program or test may install another opener (null puts ours back).
std::unique_ptr<IWinVolume> OpenWritableWinVolume(CPartitionBase* partition);
void SetWritableWinVolumeOpener(WinVolumeOpener opener);

// Our readers, on a disk of the block layer (BIOS number) and a volume's
// first sector and length.
std::unique_ptr<IWinVolume> OpenNtfsWinVolume(std::uint8_t disk, std::uint64_t first, std::uint64_t sectors);
std::unique_ptr<IWinVolume> OpenFatWinVolume(std::uint8_t disk, std::uint32_t first);

// Case-insensitive comparison of two UTF-8 names (ASCII letters folded).
bool SameNameNoCase(const std::string& a, const std::string& b);
// The names of a "/"-separated path, empty ones left out.
std::vector<std::string> SplitVolumePath(const std::string& path);
