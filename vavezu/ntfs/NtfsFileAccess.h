#pragma once
// Single-file access to an NTFS partition: open the volume, find files by
// backslash path, read whole attribute values and write them back in place
// (same size), and walk all in-use base records or one directory's entries.
// Nothing here allocates clusters or changes the MFT's layout.
//
//   NtfsVolumeHandle* vol = nullptr;
//   if (NtfsVolumeOpen(0x80, first, sectors, &vol) == 0) {
//     NtfsFile* f = nullptr;
//     if (NtfsFileOpen(vol, u"\\boot.ini", &f) == 0) { NtfsFileReadAll(f, &data, &size); ... }
//     NtfsFileClose(&f);
//   }
//   NtfsVolumeClose(&vol);
//
// Results: 0, kNtfsBadArgument, kNtfsPathNotFound, kNtfsNoMemory,
// kNtfsNoAttribute, or the engine's error. Walker results are the kWalk*
// codes.
#include <cstdint>

#include "common/CUInt64.h"

class CNtfsVolume;
class CMftRecord;
class CRunList;
class CIndexI30;

inline constexpr int kNtfsBadArgument = 34;
inline constexpr int kNtfsPathNotFound = 35;
inline constexpr int kNtfsNoMemory = 26;
inline constexpr int kNtfsNoAttribute = 24;

struct NtfsVolumeHandle {
  CNtfsVolume* volume = nullptr;
};

struct NtfsFile {
  CNtfsVolume* volume = nullptr;
  CMftRecord* record = nullptr;
  CRunList* runs = nullptr;       // the runs of the attribute last read
  std::uint32_t readType = 0;     // its type; 0 until a read succeeded
  std::uint32_t readSize = 0;     // the byte size of the value last read
};

// Zero-filled by its user before the first call.
struct NtfsWalker {
  std::uint8_t* entry = nullptr;  // the current directory entry (mode 1)
  NtfsVolumeHandle* volume = nullptr;
  CIndexI30* index = nullptr;
  CMftRecord* record = nullptr;
  CUInt64 recordNumber{0u};       // the current record (mode 0)
  std::uint32_t mode = 0;         // 0 every in-use base record, 1 one directory's entries
};

inline constexpr int kWalkNoMemory = 1;
inline constexpr int kWalkLoadFailed = 2;
inline constexpr int kWalkEnd = 3;           // end of the MFT (mode 0), not a directory (mode 1)
inline constexpr int kWalkIndexFailed = 4;
inline constexpr int kWalkEnumFailed = 6;
inline constexpr int kWalkNoEntry = 7;

int NtfsVolumeOpen(int disk, std::uint64_t firstSector, std::uint64_t sectorCount, NtfsVolumeHandle** handle);
void NtfsVolumeClose(NtfsVolumeHandle** handle);
// Copies the head of $MFT to $MFTMirr, after system records were rewritten.
int NtfsVolumeUpdateMirror(NtfsVolumeHandle* handle);
// A path from the root, "\dir\file" (UTF-16, terminated): its record number.
int NtfsResolvePath(NtfsVolumeHandle* handle, const char16_t* path, CUInt64* record);
int NtfsFileOpen(NtfsVolumeHandle* handle, const char16_t* path, NtfsFile** file);
int NtfsFileOpenRef(NtfsVolumeHandle* handle, const CUInt64& record, NtfsFile** file);
// Reads the whole unnamed attribute of a type into a buffer the caller frees
// with free (compressed data expanded); its size in *size.
int NtfsFileReadAttr(NtfsFile* file, std::uint32_t type, std::uint8_t** buffer, std::uint32_t* size);
int NtfsFileReadAll(NtfsFile* file, std::uint8_t** buffer, std::uint32_t* size);
// The same for an attribute with a name (nameLength UTF-16 units).
int NtfsFileReadNamedAttr(NtfsFile* file, std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                          std::uint8_t** buffer, std::uint32_t* size);
// Writes a named attribute's value of exactly the size it has (else
// zerr::kBadParameter and nothing is written).
int NtfsFileWriteNamedAttr(NtfsFile* file, std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                           const std::uint8_t* buffer, std::uint32_t size);
// Writes a value of the size last read back over the attribute of that type.
// Compressed, sparse and encrypted values are refused (not supported): raw
// bytes would corrupt them.
int NtfsFileWriteAttr(NtfsFile* file, std::uint32_t type, const std::uint8_t* buffer);
int NtfsFileWriteData(NtfsFile* file, const std::uint8_t* buffer);
void NtfsFileClose(NtfsFile** file);

int NtfsWalkFirst(NtfsWalker* walker, const CUInt64& record, std::uint32_t mode);
int NtfsWalkNext(NtfsWalker* walker);
void NtfsWalkClose(NtfsWalker* walker);
