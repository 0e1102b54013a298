/*
 * Ties an open volume to its probe record through the handle table: attaching stores a handle in
 * the record's context, lookups resolve it by kind, and closing removes the handle and deletes the
 * volume.
 */
#include "vavezu/core/FsVolume.h"

#include <new>

#include "common/HandleTable.h"

namespace {
constexpr std::uint32_t kVolumeKind = zkind::Make(zkind::kFsCore, 1);
}  // namespace

CFsVolume::~CFsVolume() {
  if (closeCache) closeCache(&cache);
  if (mapHandle) CHandleTable::Instance().Remove(mapHandle);
}

CFsVolume* VolumeOf(const FsVolumeInfo& info) {
  if (!info.context) return nullptr;
  return CHandleTable::Instance().Get<CFsVolume>(info.context, kVolumeKind);
}

CFsVolume* AttachVolume(FsVolumeInfo* info, const FsSectorIo& io, std::uint64_t first, std::uint64_t limit) {
  if (!info || info->context) return nullptr;
  auto* v = new (std::nothrow) CFsVolume();
  if (!v) return nullptr;
  v->io = io;
  v->first = first;
  v->limit = limit;
  return AdoptVolume(info, v);
}

// Owns v from the call on: a failure deletes it, so after a null result the caller must not touch
// it.
CFsVolume* AdoptVolume(FsVolumeInfo* info, CFsVolume* v) {
  if (!v) return nullptr;
  if (!info || info->context) {
    delete v;
    return nullptr;
  }
  const ZHandle h = CHandleTable::Instance().Add(v, kVolumeKind);
  if (!h) {
    delete v;
    return nullptr;
  }
  info->context = h;
  return v;
}

void CloseFsContext(FsVolumeInfo* info) {
  if (!info || !info->context) return;
  // Only a live volume of ours is released; any other value is forgotten.
  CFsVolume* v = VolumeOf(*info);
  // The handle goes before the object, so it never resolves to freed memory.
  if (v) CHandleTable::Instance().Remove(info->context);
  info->context = 0;
  delete v;
}

bool MapIsBlockUsed(const FsVolumeInfo& info, std::uint32_t sector, std::uint32_t) {
  CFsVolume* v = VolumeOf(info);
  if (!v || !v->map.valid) return true;
  const FsClusterBits& m = v->map;
  if (sector < m.firstDataSector) return true;
  // With firstDataSector 100 and 8 sectors per cluster, sector 117 gives 17 / 8 = index 2; an
  // index past the map counts as used.
  const std::uint64_t c = (sector - m.firstDataSector) / m.sectorsPerCluster;
  return c >= m.clusters || m.Used(c);
}
