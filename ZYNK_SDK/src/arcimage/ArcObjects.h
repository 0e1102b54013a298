#pragma once
// The host's archive objects as the archive-image volume calls them. The
// host opens a backup archive, registers its root folder and its path index
// in the process-wide handle table and hands the driver a device whose first
// sector names the two handles; the driver never parses the archive and
// never calls through anything read from a sector. Every object is
// reference counted; operations answer 0 for success.
#include <cstdint>

#include "common/HandleTable.h"
#include "common/Packed.h"

namespace ZYNK {

// The enumerator's answer after its last item.
inline constexpr std::uint32_t kArcNoMoreItems = 0x200011;

// What an item tells of itself. The driver sets `request` before each query.
struct ZPACKED t_ArcItemInfo {
  LE32 request;             // kArcInfoRequest
  LE32 nameKind;            // the host's text object: its own word,
  const char* name;         // its zero-terminated UTF-8 characters (valid until the next query)
  LE32 nameSpare;
  LE64 creationTime;        // 100-ns units since 1601
  LE64 lastWriteTime;
  LE64 lastAccessTime;
  LE32 flags;               // kArcItem* bits
  LE32 spare1;
  LE64 size;                // bytes
  std::uint8_t spare2[28];
  LE64 itemId;
};
ZRECORD_OFFSET(t_ArcItemInfo, name, 8);
ZRECORD_OFFSET(t_ArcItemInfo, creationTime, 20);
ZRECORD_OFFSET(t_ArcItemInfo, lastWriteTime, 28);
ZRECORD_OFFSET(t_ArcItemInfo, lastAccessTime, 36);
ZRECORD_OFFSET(t_ArcItemInfo, flags, 44);
ZRECORD_OFFSET(t_ArcItemInfo, size, 52);
ZRECORD_OFFSET(t_ArcItemInfo, itemId, 88);
ZRECORD_SIZE(t_ArcItemInfo, 96);

inline constexpr std::uint32_t kArcInfoRequest = 117;
inline constexpr std::uint32_t kArcItemSystem = 0x1, kArcItemHidden = 0x2, kArcItemReadOnly = 0x4,
                               kArcItemArchive = 0x8, kArcItemFolder = 0x10;

// Interfaces an item can be asked for.
inline constexpr std::uint8_t kArcFolderInterface[16] = {0x93, 0xEA, 0xD2, 0x2C, 0xA8, 0x9F, 0x74, 0x42,
                                                        0xAC, 0xC6, 0xEC, 0x50, 0x61, 0x72, 0xCB, 0x00};
inline constexpr std::uint8_t kArcStreamInterface[16] = {0x66, 0xFF, 0x34, 0xC8, 0x60, 0x04, 0x68, 0x41,
                                                        0x81, 0x6E, 0x06, 0xC9, 0x08, 0x44, 0xC6, 0xE8};
// The first bytes of a device that carries an archive image.
inline constexpr std::uint8_t kArcImageSignature[16] = {0xA2, 0x10, 0x3B, 0xC3, 0x07, 0xAF, 0x6F, 0x42,
                                                       0x8E, 0xA1, 0xD8, 0x52, 0xEF, 0x7B, 0x82, 0xAD};

// Kinds of the two handles the first sector names.
inline constexpr std::uint32_t kArcRootFolderKind = zkind::Make(zkind::kArchive, 0x101);
inline constexpr std::uint32_t kArcPathIndexKind = zkind::Make(zkind::kArchive, 0x102);

// One interface for every kind of host object (item, folder, stream, path
// index, enumerator); each kind answers its own operations and fails the
// others.
class IArcObject {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // Items, folders and streams.
  virtual std::uint32_t GetInterface(const std::uint8_t* id, IArcObject** out) = 0;
  virtual std::uint32_t QueryInfo(t_ArcItemInfo* info) = 0;
  // The path index: a referenced item for a path of the host's code page.
  virtual std::uint32_t FindByPath(const char* path, IArcObject** item) = 0;
  // Folders.
  virtual std::uint32_t CreateEnumerator(IArcObject** out) = 0;
  virtual std::uint32_t CreateFolder(const char* name) = 0;
  // Enumerators: a referenced item, or kArcNoMoreItems.
  virtual void Restart() = 0;
  virtual std::uint32_t NextItem(IArcObject** item) = 0;
  // Streams: the chunked data of a file, read in turn.
  virtual std::uint32_t Recreate() = 0;
  virtual std::uint32_t SeekStart() = 0;
  virtual std::uint32_t Rewind() = 0;
  virtual std::uint32_t Read(void* buffer, std::uint32_t* count) = 0;
  virtual std::uint32_t GetSize(std::uint64_t* size) = 0;

 protected:
  ~IArcObject() = default;
};

}  // namespace ZYNK
