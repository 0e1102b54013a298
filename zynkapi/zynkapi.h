/* The driver API library's C file interface: files, folders and volumes on
 * block devices that nothing has mounted. Usable from C and C++.
 *
 * File and search handles are values of the process-wide handle table, not
 * object addresses: a closed, stale or made-up handle is refused with
 * 0xA0000101 instead of touching memory. Block devices are the host's own
 * objects and are passed through as they are. */
#ifndef ZYNKAPI_ZYNKAPI_H
#define ZYNKAPI_ZYNKAPI_H

#include <stdint.h>

#ifdef __cplusplus
#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/CTime.h"
#include "ZYNK_SDK/src/api/FileInfo.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
class CZYNKManager;
class CArcZYNKFile;
namespace ZYNK {
struct ZYNK_STREAM_IO;
struct ZYNK_STREAM_INFORMATION;
}  // namespace ZYNK
typedef ZYNK::CRWBlock ZYNK_BLOCK;
typedef ZYNK::CMemoryManager ZYNK_MEMORY;
typedef ZYNK::CStrings ZYNK_STRINGS;
typedef ZYNK::CTime ZYNK_TIME;
typedef ZYNK::t_FileInfo ZYNK_FILE_INFO;
typedef ZYNK::ZYNK_STREAM_IO ZYNK_STREAM_REQUEST;
typedef ZYNK::ZYNK_STREAM_INFORMATION ZYNK_STREAM_LIST;
typedef CZYNKManager ZYNK_MANAGER;
typedef CArcZYNKFile ZYNK_ARC_FILE;
extern "C" {
#else
typedef struct ZYNK_BLOCK ZYNK_BLOCK;
typedef struct ZYNK_MEMORY ZYNK_MEMORY;
typedef struct ZYNK_STRINGS ZYNK_STRINGS;
typedef struct ZYNK_TIME ZYNK_TIME;
typedef struct ZYNK_STREAM_REQUEST ZYNK_STREAM_REQUEST;
typedef struct ZYNK_STREAM_LIST ZYNK_STREAM_LIST;
typedef struct ZYNK_MANAGER ZYNK_MANAGER;
typedef struct ZYNK_ARC_FILE ZYNK_ARC_FILE;
/* The driver's 600-byte directory entry. */
#pragma pack(push, 1)
typedef struct ZYNK_FILE_INFO {
  uint64_t creationTime, lastAccessTime, lastWriteTime, size;
  uint32_t attributes, fsFlags, objectId;
  uint16_t linkCount, reserved;
  uint32_t strType, hasShortName;
  uint16_t nameLength, shortNameLength;
  uint8_t name[514];
  uint8_t shortName[26];
} ZYNK_FILE_INFO;
#pragma pack(pop)
_Static_assert(sizeof(ZYNK_FILE_INFO) == 600, "directory entry size");
#endif

/* Path types. */
#define ZYNK_PATH_BYTES 1 /* UTF-8 */
#define ZYNK_PATH_UTF16 2

/* Origins of ZYNKSetFilePointer; any other value counts from the position. */
#define ZYNK_FROM_START 1
#define ZYNK_FROM_CURRENT 2
#define ZYNK_FROM_END 3

extern uint32_t g_error;
extern ZYNK_MANAGER* g_pManager;

uint32_t ZYNKInit(uint32_t (*blockType)(ZYNK_BLOCK*), ZYNK_MEMORY* memory, ZYNK_STRINGS* strings, ZYNK_TIME* time);
uint32_t ZYNKDone(void);
ZYNK_MANAGER* GetManager(void);
uint32_t ZYNKGetLastError(void);

void* ZYNKOpenFile(ZYNK_BLOCK* block, unsigned char pathType, const void* path, const char* mode);
uint32_t ZYNKCloseFile(void* file);
uint32_t ZYNKReadFile(void* file, void* buffer, uint32_t length, uint32_t* read);
uint32_t ZYNKWriteFile(void* file, const void* data, uint32_t length, uint32_t* written);
uint32_t ZYNKFFlush(void* file);
uint32_t ZYNKSetFilePointer(void* file, uint64_t offset, uint32_t origin);
uint32_t ZYNKGetFilePointer(void* file, uint64_t* position);
uint32_t ZYNKGetFileSize(void* file, uint64_t* size);
uint32_t ZYNKSetEOF(void* file);
uint64_t ZYNKGetMaxFileSize(void* file);

uint32_t ZYNKFindFirst(ZYNK_BLOCK* block, unsigned char pathType, const void* mask, ZYNK_FILE_INFO* info,
                       void** search);
uint32_t ZYNKFindNext(void* search, ZYNK_FILE_INFO* info);
uint32_t ZYNKFindClose(void* search);
uint32_t ZYNKGetObjInfo(ZYNK_BLOCK* block, unsigned char pathType, const void* path, ZYNK_FILE_INFO* info);
uint32_t ZYNKCreateDir(ZYNK_BLOCK* block, unsigned char pathType, const void* path);
uint32_t ZYNKDeleteDir(ZYNK_BLOCK* block, unsigned char pathType, const void* path);
uint32_t ZYNKDeleteFile(ZYNK_BLOCK* block, unsigned char pathType, const void* path);
uint32_t ZYNKRenameFile(ZYNK_BLOCK* block, unsigned char pathType, const void* oldPath, const void* newPath);
uint32_t ZYNKMergeFile(ZYNK_BLOCK* block, unsigned char pathType, const void* target, const void* source);
uint32_t ZYNKCopyFile(ZYNK_BLOCK* block, unsigned char pathType, const void* source, const void* target);
uint32_t ZYNKGetFileAttributes(ZYNK_BLOCK* block, unsigned char pathType, const void* path, uint32_t* attributes,
                               uint32_t* second);
uint32_t ZYNKSetFileAttributes(ZYNK_BLOCK* block, unsigned char pathType, const void* path, uint32_t attributes);
uint32_t ZYNKGetTimes(ZYNK_BLOCK* block, unsigned char pathType, const void* path, uint32_t* creationLow,
                      uint32_t* creationHigh, uint32_t* modificationLow, uint32_t* modificationHigh,
                      uint32_t* accessLow, uint32_t* accessHigh);
uint32_t ZYNKSetTimes(ZYNK_BLOCK* block, unsigned char pathType, const void* path, uint32_t creationLow,
                      uint32_t creationHigh, uint32_t modificationLow, uint32_t modificationHigh, uint32_t accessLow,
                      uint32_t accessHigh);

uint32_t ZYNKFsIoControl(ZYNK_BLOCK* block, uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize, uint32_t* returned);
uint32_t ZYNKSetDirty(ZYNK_BLOCK* block);
uint64_t ZYNKGetMediaFreeSpace(ZYNK_BLOCK* block);
uint32_t ZYNKInformRWBlockDestroy(ZYNK_BLOCK* block);
ZYNK_ARC_FILE* ZYNKCreateArcFileObject(ZYNK_BLOCK* block);

uint32_t ZYNKReadAltStream(ZYNK_BLOCK* block, void* file, ZYNK_STREAM_REQUEST* request, uint32_t requestSize,
                           void* out, uint32_t outSize, uint32_t* returned);

#ifdef __cplusplus
}  // extern "C"
// C++ only: the size comes back through a reference.
extern "C++" uint32_t ZYNKGetStreamInfo(ZYNK_BLOCK* block, void* file, ZYNK_STREAM_LIST* out, uint32_t outSize,
                                        uint32_t& returned);
#endif

#endif
