#pragma once
// The packed records of the wipe actions: the two wipe requests, the wipe
// report handed to the user interface and the entries of the method list.
// Fields that once held addresses hold handles (common/HandleTable.h).
#include "common/Packed.h"
#include "engine/model/VObject.h"

// Action 269: a disk or partition wiped through the model's own wipe.
struct ZPACKED WipeRequest {
  LE32 object;  // handle; 0: the id below names it
  ObjectInfo objectId;
  std::uint8_t byte160;
  std::uint8_t byte161;
  std::uint8_t byte162;
  std::uint8_t flags;  // bit 0 whole object (layout changes), bit 1 verify, bit 2 clear
};
ZRECORD_SIZE(WipeRequest, 164);
ZRECORD_OFFSET(WipeRequest, objectId, 4);
ZRECORD_OFFSET(WipeRequest, byte160, 160);
ZRECORD_OFFSET(WipeRequest, flags, 163);

inline constexpr std::uint8_t kWipeWhole = 0x01;
inline constexpr std::uint8_t kWipeVerify = 0x02;

// Action 546 (and the request of the estimate 531): a numbered wipe method.
struct ZPACKED AdvancedWipeRequest {
  LE32 object;
  ObjectInfo objectId;
  LE32 method;       // 0-9
  LE16 verify;       // percentage; its low byte counts
  LE32 wholeObject;  // non-zero: every block, else the free space only
  std::uint8_t reserved[4];
};
ZRECORD_SIZE(AdvancedWipeRequest, 174);
ZRECORD_OFFSET(AdvancedWipeRequest, method, 160);
ZRECORD_OFFSET(AdvancedWipeRequest, verify, 164);
ZRECORD_OFFSET(AdvancedWipeRequest, wholeObject, 166);

// The result of a wipe, sent with question 276 in real mode.
struct ZPACKED WipeReport {
  LE32 notDisk;
  LE32 layoutFlag;
  LE32 diskIndex;
  LE32 partitionNumber;
  LE32 extended;
  LE32 logical;
  LE32 firstSector;
  LE32 sectorCount;
  LE32 diskWord328;
  LE32 diskWord348;
  char diskText402[20];
  char diskText422[40];
  LE32 simpleWipe;  // 1 for action 269, 0 for 546
  std::uint8_t byte160;
  std::uint8_t byte161;
  LE32 methodEntry;  // handle of the method's WipeMethodInfo
  LE16 value110;
  LE32 startTime;
  LE32 endTime;
  LE32 badBlockMaps;  // handle
  LE32 result;
};
ZRECORD_SIZE(WipeReport, 128);
ZRECORD_OFFSET(WipeReport, diskWord328, 32);
ZRECORD_OFFSET(WipeReport, diskText402, 40);
ZRECORD_OFFSET(WipeReport, diskText422, 60);
ZRECORD_OFFSET(WipeReport, simpleWipe, 100);
ZRECORD_OFFSET(WipeReport, byte160, 104);
ZRECORD_OFFSET(WipeReport, methodEntry, 106);
ZRECORD_OFFSET(WipeReport, value110, 110);
ZRECORD_OFFSET(WipeReport, startTime, 112);
ZRECORD_OFFSET(WipeReport, badBlockMaps, 120);
ZRECORD_OFFSET(WipeReport, result, 124);

// One entry of the method list; the texts are handles of message texts.
struct ZPACKED WipeMethodInfo {
  LE32 number;
  LE32 name;
  LE32 description;
  std::uint8_t verifyPasses;
  std::uint8_t writePasses;
};
ZRECORD_SIZE(WipeMethodInfo, 14);
ZRECORD_OFFSET(WipeMethodInfo, verifyPasses, 12);

// The record of action 530: the list's handle and its entry count.
struct ZPACKED WipeParamsRecord {
  LE32 list;
  LE32 count;
};
ZRECORD_SIZE(WipeParamsRecord, 8);

// The record of action 531: the handle of a buffer holding an
// AdvancedWipeRequest, then the estimate in seconds.
struct ZPACKED WipeEtaRecord {
  LE32 request;
  LE32 seconds;
};
ZRECORD_SIZE(WipeEtaRecord, 8);
