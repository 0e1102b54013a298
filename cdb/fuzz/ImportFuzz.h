#pragma once
// Shared by the image reader's fuzz targets: one destination file system
// imports the input's first track, is laid out, and has its blocks read.
#include <cstdint>

#include "cdb/Ccdb_BaseFileSystem.h"
#include "cdb/Ccdb_ImageReaders.h"

inline void ImportLayOutAndRead(Ccdb_BaseFileSystem& fs, Ccdb_BaseDataReader* reader, int joliet) {
  if (fs.GetInitStatus() != 0 || fs.ImportTrack(reader, 1, joliet, 1) != 0) return;
  if (fs.Precalculate() != 0 || fs.Prepare() != 0) return;
  uint8_t block[2048];
  const uint32_t size = fs.GetImageSizeInLBs();
  for (uint32_t i = 0; i < size && i < 4096; ++i)
    if (fs.GetData(fs.GetFirstLBA() + i, block) != 0) break;
}
