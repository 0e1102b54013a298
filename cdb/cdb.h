#pragma once
// The CD/DVD library's C interface: start and stop, drives and media, write
// sessions, reading discs, raw disc copy, and (cdbImage.h) building images.
// Statuses are errno numbers; drive numbers are 1-based.
#include <cstdint>

#include "cdb/CdbRecords.h"
#include "cdb/OsWrap.h"
#include "cdb/cdbImage.h"

// The module name the interface's log lines carry.
inline constexpr const char* kCdbModule = "cdb/cdb";

int32_t cdbInit(int32_t cacheObjects, int32_t create, CDB_TEXT_SINK sink);
int32_t cdbDone();
uint32_t cdbGetVersion();

int32_t cdbGetDrives(uint8_t* list, uint8_t* count);
int32_t cdbGetBurnerInfo(uint8_t drive, CDB_BURNER_INFO* info);
int32_t cdbGetMediaInfo(uint8_t drive, CDB_MEDIA_INFO* info);
int32_t cdbSetSpeeds(uint8_t drive, uint16_t readSpeed, uint16_t writeSpeed);
int32_t cdbGetSpeeds(uint8_t drive, uint16_t* curRead, uint16_t* maxRead, uint16_t* curWrite, uint16_t* maxWrite);
int32_t cdbErase(uint8_t drive, int32_t flags);
int32_t cdbLoadDisc(uint8_t drive);
int32_t cdbEjectDisc(uint8_t drive);
int32_t cdbLockDisc(uint8_t drive);
int32_t cdbUnLockDisc(uint8_t drive);
int32_t cdbEnableErrorRecovery(uint8_t drive, int32_t enable);
int32_t cdbRead(uint8_t drive, void* buffer, int32_t length, int32_t lba, int32_t blocks);
int32_t cdbGetFileInfo(const char* path, CDB_FILE_INFO* info);
void cdbReleaseDevice(uint8_t drive);

int32_t cdbOpenSession(uint8_t drive, int32_t flags, uint8_t kind);
int32_t cdbCreateFile(const char* name, int32_t blocks);
int32_t cdbCreateTracksFile(const char* name, const int32_t* sizes, uint32_t count);
int32_t cdbWrite(const void* data, int32_t length);
int32_t cdbCloseFile();
int32_t cdbCloseTrack();
int32_t cdbCloseSession();
int32_t cdbGetSessionInfo(int32_t* freeBlocks, int16_t* writeSpeed, int32_t* nextWritable);
int32_t cdbGetSessionInfo(int32_t* freeBlocks, int16_t* writeSpeed);
int32_t cdbSetStatisticCallback(CDB_STATISTIC_CALLBACK callback, int32_t user);
int32_t cdbSetCriticalCallback(CDB_CRITICAL_CALLBACK callback, int32_t user);
int32_t cdbAbort();

int32_t cdbi_GetTOCInfo(uint8_t drive, CDB_TOC_INFO* toc);
int32_t cdbReadTrack(uint8_t drive, uint32_t track, const CDB_TOC_INFO* toc, uint8_t* buffer, int32_t* first,
                     int32_t* count, int32_t mode);
int32_t cdbGetSupportedReadModes(uint8_t drive, uint32_t* modes);
int32_t cdbReadDVDStructures(uint8_t drive, void* buffer, uint32_t length, uint32_t address, uint8_t layer,
                             uint8_t format, uint8_t agid);
int32_t cdbGetTrackInfo(uint8_t drive, uint32_t track, int32_t* iso, int32_t* joliet, int32_t* udf, int32_t* boot);
int32_t cdbGetVolumeIdentifier(uint8_t drive, uint32_t track, char16_t* out, uint32_t length);
int32_t cdbGetImageInfo(const char* path, int32_t* iso, int32_t* joliet, int32_t* udf, int32_t* boot);

int32_t cdbDiscCopyRaw(uint8_t source, uint8_t target, int32_t flags, CDB_COPY_PROGRESS_CALLBACK progress,
                       CDB_COPY_MESSAGE_CALLBACK message, int32_t user);

