#pragma once
// Request records of the partition actions that are not a PartitionRecord or
// a PartitionInfo. Each names its object by a handle and the object's
// 156-byte ObjectInfo; the sizes are the shortest record each action takes,
// and a text that runs on past the record's head ends at the record's end.
#include <cstdint>

#include "common/Packed.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VObject.h"

// mountPartition (103): mount the partition at the path, or unmount it.
struct ZPACKED MountRequest {
  std::uint8_t reserved0[9];
  ObjectInfo partitionId;
  LE32 partition;
  std::uint8_t reserved169[4];
  std::uint8_t flags;
  std::uint8_t unmount;  // non-zero: unmount
  char path[1];          // runs to its terminator or to the record's end
};
ZRECORD_SIZE(MountRequest, 176);
ZRECORD_OFFSET(MountRequest, partitionId, 9);
ZRECORD_OFFSET(MountRequest, partition, 165);
ZRECORD_OFFSET(MountRequest, flags, 173);
ZRECORD_OFFSET(MountRequest, unmount, 174);
ZRECORD_OFFSET(MountRequest, path, 175);

// undeletePartition (114): the head of a creation request in free space.
// The span (startSector, endSector) is the partition's, inside the free space.
struct ZPACKED UndeleteRequest {
  FreeSpaceSpan span;
  ObjectInfo freeSpaceId;
  LE32 freeSpace;
};
ZRECORD_SIZE(UndeleteRequest, 168);
ZRECORD_OFFSET(UndeleteRequest, span, 0);
ZRECORD_OFFSET(UndeleteRequest, freeSpaceId, 8);
ZRECORD_OFFSET(UndeleteRequest, freeSpace, 164);

// findDeletedPartition (116): the free space to search; the rest is the
// model's DeletedPartitionSearch.
inline constexpr std::uint32_t kFindDeletedFreeSpaceAt = 8;

// testSurface (118).
struct ZPACKED SurfaceTestRequest {
  LE32 options;  // low byte: the surface-test setting, plus 1 when not 0
  LE32 object;   // disk or partition
  ObjectInfo objectId;
};
ZRECORD_SIZE(SurfaceTestRequest, 164);
ZRECORD_OFFSET(SurfaceTestRequest, object, 4);
ZRECORD_OFFSET(SurfaceTestRequest, objectId, 8);

// setLabel (265).
struct ZPACKED LabelRequest {
  LE32 length;  // the whole request, label included
  LE32 partition;
  std::uint8_t reserved8[4];
  ObjectInfo partitionId;
  char label[1];  // runs to its terminator or to the request's length
};
ZRECORD_SIZE(LabelRequest, 169);
ZRECORD_OFFSET(LabelRequest, partition, 4);
ZRECORD_OFFSET(LabelRequest, partitionId, 12);
ZRECORD_OFFSET(LabelRequest, label, 168);

// changeSID (287): the identifier changer's request follows the head.
struct ZPACKED SidRequest {
  std::uint8_t reserved0[4];
  LE32 object;
  ObjectInfo objectId;
  std::uint8_t request[1];
};
ZRECORD_SIZE(SidRequest, 165);
ZRECORD_OFFSET(SidRequest, object, 4);
ZRECORD_OFFSET(SidRequest, objectId, 8);
ZRECORD_OFFSET(SidRequest, request, 164);

// The driver's file-system check (327).
struct ZPACKED DriverCheckRequest {
  LE32 partition;
  ObjectInfo partitionId;
  std::uint8_t flags;  // bit 0 and bit 1, each passed on as 0 or all ones
  std::uint8_t reserved161[3];
};
ZRECORD_SIZE(DriverCheckRequest, 164);
ZRECORD_OFFSET(DriverCheckRequest, partitionId, 4);
ZRECORD_OFFSET(DriverCheckRequest, flags, 160);

// defragment (519, at least 168 bytes) and compactMFT (537, at least 164):
// the id first, then the handle; the rest belongs to the partition operation.
struct ZPACKED FsJobRequest {
  ObjectInfo partitionId;
  LE32 partition;
  std::uint8_t reserved160[4];
};
ZRECORD_SIZE(FsJobRequest, 164);
ZRECORD_OFFSET(FsJobRequest, partition, 156);
inline constexpr std::uint32_t kDefragmentRequestSize = 168;

// The marker file (576): 38 marker bytes written into a file named by the
// folder text and the marker text on the partition.
inline constexpr std::uint32_t kMarkerTextSize = 38;
struct ZPACKED MarkerRequest {
  std::uint8_t reserved0[4];
  ObjectInfo partitionId;
  LE32 partition;
  char marker[kMarkerTextSize];
  std::uint8_t reserved202;
  char folder[1];  // runs to its terminator or to the record's end
};
ZRECORD_SIZE(MarkerRequest, 204);
ZRECORD_OFFSET(MarkerRequest, partitionId, 4);
ZRECORD_OFFSET(MarkerRequest, partition, 160);
ZRECORD_OFFSET(MarkerRequest, marker, 164);
ZRECORD_OFFSET(MarkerRequest, folder, 203);

// deleteBV (334): exactly one word.
inline constexpr std::uint32_t kDeleteVorlaneRecordSize = 4;
