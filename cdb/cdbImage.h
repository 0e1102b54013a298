#pragma once
// The CD/DVD library's C interface (image side): image file systems of five
// kinds built node by node, laid out, and read block by block. File systems
// and nodes leave the library as handles of the process-wide table; a stale,
// forged or foreign handle is refused with 22. These entry points need the
// library started (cdbInit), not a core.
#include <cstdint>

#include "cdb/CdbRecords.h"

// Node types as passed and returned.
inline constexpr int32_t kCdbNodeFile = 0;
inline constexpr int32_t kCdbNodeDirectory = 1;
// Units a node-name or verified-name buffer holds at least.
inline constexpr uint32_t kCdbNameUnits = 256;

// Called after each chunk an extraction wrote, with the blocks done so far; a
// non-zero answer stops it with 103.
using CDB_EXTRACT_PROGRESS_CALLBACK = int32_t (*)(int32_t blocks, int32_t user);

// ---- file systems --------------------------------------------------------------------
// option: the long-names flag of the ISO 9660 kinds, the revision of the UDF
// kinds (0: 1.02, 1: 1.50, other: 2.01).
int32_t cdbCreateISO9660FileSystem(int32_t option, const CDB_ISO_DATE* date, uint32_t* fs);
int32_t cdbCreateJolietFileSystem(int32_t option, const CDB_ISO_DATE* date, uint32_t* fs);
int32_t cdbCreateRockRidgeFileSystem(int32_t option, const CDB_ISO_DATE* date, uint32_t* fs);
int32_t cdbCreateUDFFileSystem(const void* reserved, int32_t option, const char* identifier,
                               const CDB_UDF_TIMESTAMP* date, uint32_t* fs);
int32_t cdbCreateDVDFileSystem(const void* reserved, int32_t option, const char* identifier,
                               const CDB_UDF_TIMESTAMP* date, uint32_t* fs);
int32_t cdbDestroyFileSystem(uint32_t* fs);

// ---- nodes ---------------------------------------------------------------------------
// A file (type 0) reads its data from the path, or is `size` zero bytes (UDF
// kinds: blocks of 2,048 bytes) when the path is null; a directory (type 1)
// ignores both. `hidden` is handed on to the node.
int32_t cdbAddISO9660TreeNode(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                              const CDB_ISO_DATE* date, const char* name, uint32_t size, uint32_t* node);
int32_t cdbAddISO9660TreeNodeW(uint32_t parent, int32_t type, int32_t hidden, const char16_t* path,
                               const CDB_ISO_DATE* date, const char* name, uint32_t size, uint32_t* node);
int32_t cdbAddJolietTreeNodeA(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                              const CDB_ISO_DATE* date, const char* name, const char16_t* jolietName, uint32_t size,
                              uint32_t* node);
int32_t cdbAddJolietTreeNode(uint32_t parent, int32_t type, int32_t hidden, const char16_t* path,
                             const CDB_ISO_DATE* date, const char* name, const char16_t* jolietName, uint32_t size,
                             uint32_t* node);
// isoName: the ISO 9660 identifier, kept as given when it is a valid one for
// the node's type; rrName: the Rock Ridge name (UTF-8); px, sl: one complete
// SUSP entry each (its length in byte 2) or null (px null: default modes).
int32_t cdbAddRockRidgeTreeNode(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                                const CDB_ISO_DATE* date, const char* isoName, const char* rrName, uint32_t size,
                                const uint8_t* px, const uint8_t* sl, uint32_t* node);
int32_t cdbAddUDFTreeNode(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                          const CDB_UDF_TIMESTAMP* date, const char* name, uint32_t blocks, uint32_t* node);
int32_t cdbAddUDFTreeNodeW(uint32_t parent, int32_t type, int32_t hidden, const char16_t* path,
                           const CDB_UDF_TIMESTAMP* date, const char* name, uint32_t blocks, uint32_t* node);
int32_t cdbAddUDFTreeNodeUnicode(uint32_t parent, int32_t type, int32_t hidden, const char* path,
                                 const CDB_UDF_TIMESTAMP* date, const char16_t* name, uint32_t blocks,
                                 uint32_t* node);
int32_t cdbAddUDFTreeNodeUnicodeW(uint32_t parent, int32_t type, int32_t hidden, const char16_t* path,
                                  const CDB_UDF_TIMESTAMP* date, const char16_t* name, uint32_t blocks,
                                  uint32_t* node);
int32_t cdbRemoveTreeNode(uint32_t* node);

int32_t cdbGetFileSystemRootNode(uint32_t fs, uint32_t* root);
int32_t cdbGetParent(uint32_t node, uint32_t* parent);
int32_t cdbGetFirstKid(uint32_t node, int32_t* type, uint32_t* kid);
int32_t cdbGetNextSibling(uint32_t node, int32_t* type, uint32_t* sibling);
int32_t cdbGetNodeAttributes(uint32_t node, int32_t* type);
// out: kCdbNameUnits units.
int32_t cdbGetTreeNodeName(uint32_t node, char16_t* out);
int32_t cdbSetTreeNodeName(uint32_t node, const char16_t* name);
// Rewrites a proposed name into the form the kind stores; kind 1: directory.
// name: a buffer of kCdbNameUnits units.
int32_t cdbVerifyName(uint32_t fs, char16_t* name, int32_t kind);
// The same into a buffer of `length` units (more than 7), cut to fit.
int32_t cdbVerifyNameEx(uint32_t fs, const char16_t* name, int32_t kind, char16_t* out, uint32_t length);

// ---- labels and boot entries ---------------------------------------------------------
int32_t cdbPutFSVolumeIdentifier(uint32_t fs, const char* text);
// out: 33 bytes.
int32_t cdbGetFSVolumeIdentifier(uint32_t fs, char* out);
// Each text given replaces its field, cut to 32, 128, 128, 128, 128, 37, 37,
// 37 characters; null leaves it.
int32_t cdbPutISO9660Labels(uint32_t fs, const char* system, const char* volumeSet, const char* publisher,
                            const char* preparer, const char* application, const char* copyright,
                            const char* abstractId, const char* bibliographic);
// Buffers of at least 33, 129, 129, 129, 129, 38, 38, 38 bytes, or null.
int32_t cdbGetISO9660Labels(uint32_t fs, char* system, char* volumeSet, char* publisher, char* preparer,
                            char* application, char* copyright, char* abstractId, char* bibliographic);
// Nine texts: volume, application, system, volume set, publisher, preparer,
// copyright, abstract, bibliographic; buffers of 64 units for the reading.
int32_t cdbPutJolietLabels(uint32_t fs, const char16_t* volume, const char16_t* application, const char16_t* system,
                           const char16_t* volumeSet, const char16_t* publisher, const char16_t* preparer,
                           const char16_t* copyright, const char16_t* abstractId, const char16_t* bibliographic);
int32_t cdbGetJolietLabels(uint32_t fs, char16_t* volume, char16_t* application, char16_t* system,
                           char16_t* volumeSet, char16_t* publisher, char16_t* preparer, char16_t* copyright,
                           char16_t* abstractId, char16_t* bibliographic);
int32_t cdbAddISO9660BootImageFile(uint32_t fs, int32_t bootable, int32_t noEmulation, uint32_t mediaType,
                                   uint32_t loadSegment, uint32_t sectorCount, uint32_t node);
int32_t cdbAddISO9660BootImageFile(uint32_t fs, uint32_t mediaType, uint32_t loadSegment, uint32_t sectorCount,
                                   uint32_t node);

// ---- layout and the built image ------------------------------------------------------
int32_t cdbBuildImage(uint32_t fs);
int32_t cdbGetImageSizeInLBs(uint32_t fs, int32_t* blocks);
int32_t cdbGetFSFirstLBA(uint32_t fs, int32_t* lba);
int32_t cdbPutFSFirstLBA(uint32_t fs, int32_t lba);
int32_t cdbGetFileLocation(uint32_t node, uint32_t* lba);
int32_t cdbGetFileSizeInLBs(uint32_t node, int32_t* blocks);
int32_t cdbGetNodeDirectoryRecordLocation(uint32_t node, uint32_t* lba, uint32_t* offset);
// One 2,048-byte block of the laid-out image (blocks count from the first LBA
// of the medium).
int32_t cdbGetImageData(uint32_t fs, int32_t lba, void* buffer, int32_t flag);
int32_t cdbGetImageData(uint32_t fs, int32_t lba, void* buffer);

// ---- importing and extracting --------------------------------------------------------
int32_t cdbImportTrack(uint32_t fs, uint8_t drive, int32_t track, int32_t joliet);
int32_t cdbImportImage(uint32_t fs, const char* path, int32_t joliet);
int32_t cdbExtractFile(uint32_t node, const char* path, CDB_EXTRACT_PROGRESS_CALLBACK progress, int32_t user);
