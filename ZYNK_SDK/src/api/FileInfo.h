#pragma once
// The directory-entry record that the driver fills for listings and object
// queries, exchanged as a fixed block of 600 bytes.
#include "common/Packed.h"

namespace ZYNK {

// File attributes in their usual Windows bit values.
enum : std::uint32_t {
  FILE_ATTR_READONLY = 0x01,
  FILE_ATTR_HIDDEN = 0x02,
  FILE_ATTR_SYSTEM = 0x04,
  FILE_ATTR_DIRECTORY = 0x10,
  FILE_ATTR_ARCHIVE = 0x20,
};

struct t_FileInfo {  // every field has alignment 1, so no padding
  LE64 creationTime;    // 100-ns units since 1601, as the file system keeps it
  LE64 lastAccessTime;
  LE64 lastWriteTime;
  LE64 size;            // bytes of data
  LE32 attributes;      // FILE_ATTR_* and higher bits of the file system
  LE32 fsFlags;         // the file system's own attribute or flag word
  LE32 objectId;        // first cluster, record number, node id; 0 when none
  LE16 linkCount;       // hard links; 1 for an ordinary entry
  LE16 reserved;
  LE32 strType;         // STRType of both names
  LE32 hasShortName;    // 1 when shortName holds an 8.3 name
  LE16 nameLength;      // characters
  LE16 shortNameLength; // characters
  std::uint8_t name[514];      // zero-terminated: up to 256 UTF-16 units or 513 bytes
  std::uint8_t shortName[26];  // zero-terminated: up to 12 characters
};
ZRECORD_SIZE(t_FileInfo, 600);
ZRECORD_OFFSET(t_FileInfo, lastAccessTime, 8);
ZRECORD_OFFSET(t_FileInfo, lastWriteTime, 16);
ZRECORD_OFFSET(t_FileInfo, size, 24);
ZRECORD_OFFSET(t_FileInfo, attributes, 32);
ZRECORD_OFFSET(t_FileInfo, fsFlags, 36);
ZRECORD_OFFSET(t_FileInfo, objectId, 40);
ZRECORD_OFFSET(t_FileInfo, linkCount, 44);
ZRECORD_OFFSET(t_FileInfo, reserved, 46);
ZRECORD_OFFSET(t_FileInfo, strType, 48);
ZRECORD_OFFSET(t_FileInfo, hasShortName, 52);
ZRECORD_OFFSET(t_FileInfo, nameLength, 56);
ZRECORD_OFFSET(t_FileInfo, shortNameLength, 58);
ZRECORD_OFFSET(t_FileInfo, name, 60);
ZRECORD_OFFSET(t_FileInfo, shortName, 574);

}  // namespace ZYNK
