#pragma once
// Host-side helpers over the image file systems: create a file system of a
// kind, add a host folder as a tree of nodes, write the laid-out image to a
// file (sparse where it is zero), and extract an image tree into a folder.
#include <cstdint>
#include <string>

#include "cdb/Ccdb_BaseFileSystem.h"

enum class CdbImageKind { kIso9660, kJoliet, kRockRidge, kJolietRockRidge, kUdf, kDvdVideo };

struct CdbImageOptions {
  CdbImageKind kind = CdbImageKind::kJolietRockRidge;
  int longNames = 1;
  std::string volumeId = "NEW";
  int udfRevision = 2;  // 0: 1.02, 1: 1.50, other: 2.01
};

// Progress: blocks done, blocks in all; a non-zero answer cancels (103).
using CdbProgress = int (*)(uint64_t done, uint64_t total, void* user);

int32_t CdbCreateImageFileSystem(const CdbImageOptions& options, Ccdb_BaseFileSystem** out);
// Adds the folder's entries (recursively) under parent. Rock Ridge kinds
// keep modes, owners, times and symbolic links; the others skip links and
// special files.
int32_t CdbAddHostTree(Ccdb_BaseFileSystem* fs, Ccdb_BaseTreeNode* parent, const std::string& folder);
// Lays the image out and writes it.
int32_t CdbWriteImageFile(Ccdb_BaseFileSystem* fs, const std::string& path, CdbProgress progress = nullptr,
                          void* user = nullptr);
// Writes a file system's tree into a folder that must exist. Names are those
// of the richest view (Rock Ridge, Joliet, UDF, ISO 9660) and are checked
// before they become paths.
int32_t CdbExtractTree(Ccdb_BaseFileSystem* fs, const std::string& folder);
// The host name of a node (its Rock Ridge, Joliet or UDF name).
std::string CdbNodeHostName(Ccdb_BaseTreeNode* node);
