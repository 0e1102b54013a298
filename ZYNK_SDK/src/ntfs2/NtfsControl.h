#pragma once
// The control codes the NTFS volume answers, and what their handlers share.
#include <cstdint>

#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "common/Packed.h"

namespace ZYNK {

enum : std::uint32_t {
  IOCTL_GET_FS_TYPE = 1,
  IOCTL_GET_VOLUME_BITMAP = 10,
  IOCTL_GET_NTFS_VERSION = 11,
  IOCTL_GET_SECTOR_COUNT = 12,
  IOCTL_CLUSTER_TO_SECTOR = 13,
  IOCTL_SECTOR_TO_CLUSTER = 14,
  IOCTL_GET_BAD_CLUSTERS = 15,
  IOCTL_GET_DIRTY = 16,
  IOCTL_SET_DIRTY = 17,
  IOCTL_CLEAR_DIRTY = 18,
  IOCTL_GET_IO_STATISTICS = 19,
  IOCTL_GET_MEMORY_USAGE = 20,
  IOCTL_GET_VOLUME_INFORMATION = 21,
  IOCTL_GET_OPTION_BIT = 22,
  IOCTL_SET_OPTION_BIT = 23,
  IOCTL_EXTEND_VOLUME = 30,
  IOCTL_WIPE_VOLUME = 32,
  IOCTL_GET_MIN_VOLUME_SIZE = 33,
  IOCTL_SHRINK_VOLUME = 34,
  IOCTL_GET_RETRIEVAL_POINTERS2 = 51,
  IOCTL_SET_RETRIEVAL_POINTERS2 = 53,
  IOCTL_IS_COMPRESSED2 = 55,
  IOCTL_SET_COMPRESSION2 = 57,
  IOCTL_IS_SPARSE2 = 59,
  IOCTL_SET_SPARSE2 = 61,
  IOCTL_GET_SECURITY2 = 63,
  IOCTL_SET_SECURITY2 = 65,
  IOCTL_MOVE_CLUSTERS2 = 67,
  IOCTL_GET_OBJECT_INFO2 = 69,
  IOCTL_SET_OBJECT_INFO2 = 71,
  IOCTL_GET_TIMES2 = 73,
  IOCTL_SET_TIMES2 = 75,
  IOCTL_IS_META_FILE2 = 77,
  IOCTL_SET_SHORT_NAME2 = 79,
  IOCTL_SET_HARDLINK2 = 81,
  IOCTL_GET_OBJECT_ID2 = 83,
  IOCTL_SET_OBJECT_ID2 = 85,
  IOCTL_DELETE_OBJECT_ID2 = 87,
  IOCTL_GET_STREAM_SIZES2 = 89,
  IOCTL_SET_VALID_DATA2 = 91,
  IOCTL_SET_ZERO_DATA2 = 93,
  IOCTL_GET_ATTRIBUTES2 = 95,
  IOCTL_GET_REPARSE_POINT2 = 97,
  IOCTL_GET_STREAMS2 = 121,
  IOCTL_SET_STREAM_FLAGS2 = 123,
  IOCTL_READ_STREAM2 = 125,
  IOCTL_WRITE_STREAM2 = 127,
  IOCTL_CREATE_STREAM2 = 129,
  IOCTL_DELETE_STREAM2 = 131,
  IOCTL_SET_STREAM_SIZE2 = 133,
  IOCTL_GET_FILE_RECORDS2 = 151,
  IOCTL_READ_MFT_RECORD = 152,
  IOCTL_GET_MFT_ZONE = 153,
  IOCTL_GET_NTFS_VOLUME_DATA = 154,
  IOCTL_COMPACT_MFT = 155,
  IOCTL_GET_FILE_COUNTS = 157,
};

// Writes the extents of runs from `firstVcn` up to `endVcn` as a retrieval
// pointer list (count, first VCN, then next VCN and LCN per extent; holes
// with LCN 0xFFFFFFFF). 0xA0000126 when not all extents fit.
std::uint32_t PutRetrievalPointers(const CRunArray* runs, std::uint32_t firstVcn, std::uint32_t endVcn,
                                   std::uint8_t* out, std::uint32_t outSize, std::uint32_t* returned);

class CNtfsFileRecord;
// An empty resident attribute of a type and name added to a file's records.
std::uint32_t CreateEmptyAttribute(CNtfsFileRecord* record, std::uint32_t type, const std::uint16_t* name,
                                   std::uint32_t n);

// The message interface a record names by its handle (0: none); false for a
// handle that names nothing.
inline bool MessageOfRecord(const std::uint8_t* field, IMessage** out) {
  const std::uint32_t h = zbits::GetLE32(field);
  *out = h != 0 ? ResolveMessage(h) : nullptr;
  return h == 0 || *out != nullptr;
}

}  // namespace ZYNK
