#pragma once
// The request heads of the named-stream control codes (read, write and
// delete a stream of one object; list an object's streams). The first word
// names the object by its handle in the process-wide table.
#include "common/Packed.h"

namespace ZYNK {

struct ZYNK_STREAM_IO {
  LE32 object;            // handle of the file or folder
  LE32 reserved0;
  LE64 offset;            // where in the stream the transfer starts
  LE32 type;              // attribute type; 0 the object's main data
  LE16 nameBytes;         // bytes of the UTF-16 name after the head
  LE16 dataOffset;        // writes: where in the request the data start
  std::uint8_t reserved1[2];
  std::uint8_t byId;      // the name is an attribute instance number
  std::uint8_t reserved2[5];
};
ZRECORD_SIZE(ZYNK_STREAM_IO, 32);
ZRECORD_OFFSET(ZYNK_STREAM_IO, offset, 8);
ZRECORD_OFFSET(ZYNK_STREAM_IO, type, 16);
ZRECORD_OFFSET(ZYNK_STREAM_IO, nameBytes, 20);
ZRECORD_OFFSET(ZYNK_STREAM_IO, dataOffset, 22);
ZRECORD_OFFSET(ZYNK_STREAM_IO, byId, 26);

// The list of an object's streams as the volume fills it: a count, then
// entries whose layout is the volume's.
struct ZYNK_STREAM_INFORMATION {
  LE32 count;
  LE32 bytesUsed;
};
ZRECORD_SIZE(ZYNK_STREAM_INFORMATION, 8);

}  // namespace ZYNK
