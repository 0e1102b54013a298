#pragma once
// Copies one file, or every file below a folder, out of an ISO 9660 image
// (primary descriptor, plain identifiers). The image is untrusted: its whole
// walk is checked and planned before the first byte is written, every name
// it gives is checked before it becomes a path, and the files are created
// below the destination without following links.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/EngineError.h"
#include "common/Packed.h"

class CPartitionBase;

struct ZPACKED ExtractIsoParams {
  LE32 sourceHandle;         // 0 or no partition: the image is a host file
  char sourceId[156];
  char imagePath[260];
  LE32 destinationHandle;    // 0 or no partition: the host file system
  char destinationId[156];
  char destinationPath[260];
  char wantedPath[260];      // "/KVT/BOOT.COM", or "/KVT/*" for a folder, "/*" for all
};
ZRECORD_SIZE(ExtractIsoParams, 1100);
ZRECORD_OFFSET(ExtractIsoParams, imagePath, 160);
ZRECORD_OFFSET(ExtractIsoParams, destinationHandle, 420);
ZRECORD_OFFSET(ExtractIsoParams, destinationPath, 580);
ZRECORD_OFFSET(ExtractIsoParams, wantedPath, 840);

namespace iso {
inline constexpr std::uint32_t kBlock = 2048;
// Deeper folders than this are taken for a hostile image.
inline constexpr int kMaxDepth = 64;
// An image inside a partition's volume is read whole through its reader.
inline constexpr std::uint32_t kMaxImageInVolume = 1u << 30;
}  // namespace iso

// extractISO: the caller resolves the record's handles or ids to the
// partitions (null: the host file system). Virtual mode checks the record
// and answers 0. A destination in a partition's volume (a path from its
// root) is written through its writer; an image inside a partition's
// volume (a path from its root) is read through its reader.
EngineError ExtractIsoStep(const void* record, std::uint32_t length, CPartitionBase* source,
                           CPartitionBase* destination, bool realMode);

// Host image and host destination. Wanted path ending in "*": each file
// below its folder part goes to the destination path's folder under its
// path below that folder; otherwise the one file named goes to exactly the
// destination path. kCantOpenFile: no image; kReadFile: a read failed, the
// image is malformed or hostile (nothing written then), or nothing matched;
// kWriteFile: a folder or file could not be made or written.
EngineError IsoExtract(const std::string& imagePath, const std::string& destinationPath,
                       const std::string& wantedPath);

class IWinVolume;

// The image to extract from: a host file, or a file of a volume read whole
// (at most kMaxImageInVolume bytes). Not open: Size() is 0.
class IsoImage {
 public:
  explicit IsoImage(const std::string& hostPath);
  IsoImage(IWinVolume* volume, const std::string& path);
  ~IsoImage();
  IsoImage(const IsoImage&) = delete;
  IsoImage& operator=(const IsoImage&) = delete;

  bool IsOpen() const { return m_size > 0; }
  std::uint64_t Size() const { return m_size; }
  bool Contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= m_size && length <= m_size - offset;
  }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t length) const;

 private:
  int m_fd = -1;
  std::vector<std::uint8_t> m_bytes;
  std::uint64_t m_size = 0;
};
// The image at path on the partition's volume (null: in the host's files);
// null when the volume cannot be read.
std::unique_ptr<IsoImage> OpenIsoImage(CPartitionBase* source, const std::string& path);
// Extraction out of an open image into the host's files (volume null) or
// a volume's folders.
EngineError IsoExtractFrom(const IsoImage& image, IWinVolume* volume, const std::string& destinationPath,
                           const std::string& wantedPath);

// One named file of an open image (wanted path without "*") into memory:
// kCantOpenFile without an image; kReadFile when it is malformed, lacks the
// file, or the file is larger than limit bytes.
EngineError IsoReadFile(const IsoImage& image, const std::string& wantedPath, std::uint32_t limit, std::string* data);

// The same into a volume's folders (the destination path from its root);
// a file larger than 512 MiB is refused (kWriteFile).
EngineError IsoExtractToVolume(const std::string& imagePath, IWinVolume* volume, const std::string& destinationPath,
                               const std::string& wantedPath);

// Whether an image path (folder path ending in "/", name without version)
// is wanted; for a folder (name ""), whether the walk must enter it.
bool IsoPathMatches(const std::string& wanted, const std::string& folder, const std::string& name,
                    bool directory);
