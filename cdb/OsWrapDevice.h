#pragma once
// Drives through the operating-system layer: open a drive by device number,
// carry one command block at a time, close it. A transport installed by a
// host (the emulated drives of the tests) takes the place of the machine's
// drives; without one the Linux packet interface is used.
#include <cstdint>

#include "cdb/OsWrap.h"

namespace cdbstatus {
inline constexpr int32_t kIo = 5;           // EIO
inline constexpr int32_t kNotBlock = 15;    // ENOTBLK: drive out of range, not a CD/DVD drive
inline constexpr int32_t kBusy = 16;        // EBUSY: not ready through every retry
inline constexpr int32_t kNoMedium = 123;   // ENOMEDIUM
inline constexpr int32_t kMediumType = 124; // EMEDIUMTYPE
inline constexpr int32_t kNoEntry = 2;      // ENOENT
}  // namespace cdbstatus

// The layer's record of one drive.
struct CDB_OS_DEVICE {
  int32_t fd;               // -1 while closed
  int32_t packetInterface;  // 1 for every device this layer opens
  char path[16];
  int32_t number;           // device number it was opened with
  void* transportDrive;     // the transport's drive while open through a transport
};

// A host's stand-in for the machine's drives. open answers 0 and the drive,
// or an errno (ENOENT: no drive with that number). send carries one command:
// it fills the sense buffer and the target status (0 good, 2 CHECK
// CONDITION, 8 BUSY) and answers 0 only when the command succeeded.
struct CDB_DEVICE_TRANSPORT {
  void* context;
  int32_t (*open)(void* context, int32_t number, void** drive);
  void (*close)(void* context, void* drive);
  int32_t (*send)(void* context, void* drive, const uint8_t* cdb, uint32_t cdbLength, uint8_t* sense,
                  uint32_t senseSize, void* data, uint32_t dataLength, int toDrive, uint8_t* targetStatus);
};

// Installs a transport (null: the machine's drives again). Only while no
// library object holds a drive.
void OsWrap_SetDeviceTransport(const CDB_DEVICE_TRANSPORT* transport);

int32_t OsWrap_CreateDevice(CDB_OS_DEVICE* device, int32_t number);
void OsWrap_ReleaseDevice(CDB_OS_DEVICE* device);
int32_t OsWrap_DestroyDevice(CDB_OS_DEVICE* device);
int32_t OsWrap_SendCommand(CDB_OS_DEVICE* device, const uint8_t* cdb, uint32_t cdbLength, uint8_t* sense,
                           uint32_t senseSize, void* data, uint32_t dataLength, uint8_t* initiatorStatus,
                           uint8_t* targetStatus, int toDrive);
int32_t OsWrap_GetScsiAddress(CDB_OS_DEVICE* device, uint8_t address[4], int32_t* flag);

// Tests only: pauses of the library (retries, polling) go to this function
// instead of sleeping, so a test counts them and never waits on a clock.
using CDB_SLEEP_HOOK = void (*)(uint32_t milliseconds);
void OsWrap_SetSleepHookForTest(CDB_SLEEP_HOOK hook);

// Prints the long "ERROR(%u): module:line function() " prefix and then the text.
#define CDB_FAIL_AT(module, ...)                                                                   \
  do {                                                                                             \
    OsWrap_Printf("ERROR(%u): %s:%d %s() ", OsWrap_GetCurrentThreadId(), module, __LINE__, __func__); \
    OsWrap_Printf(__VA_ARGS__);                                                                    \
  } while (0)
