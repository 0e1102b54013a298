#pragma once
// The request record of the script writer (generateScript, 296) and the
// schedule trigger inside it, in the layout of the Task Scheduler's
// TASK_TRIGGER.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

struct ZPACKED ScheduleTrigger {
  LE16 triggerSize;
  LE16 reserved1;
  LE16 beginYear;
  LE16 beginMonth;
  LE16 beginDay;
  LE16 endYear;
  LE16 endMonth;
  LE16 endDay;
  LE16 startHour;
  LE16 startMinute;
  LE32 minutesDuration;
  LE32 minutesInterval;
  LE32 flags;  // bit 0: an end date is given
  LE32 type;   // 2 weekly, 3 monthly by day numbers, 4 monthly by week
  // Type 3: the day-of-month mask (u32). Type 4: the week of the month (u16)
  // then the day-of-week mask. Type 2: the week interval, then the mask.
  LE16 typeWord0;
  LE16 daysOfWeek;
  LE16 months;
  LE16 reserved2;
  LE16 randomMinutes;
  LE16 reserved3;
};
ZRECORD_SIZE(ScheduleTrigger, 48);
ZRECORD_OFFSET(ScheduleTrigger, beginYear, 4);
ZRECORD_OFFSET(ScheduleTrigger, endYear, 10);
ZRECORD_OFFSET(ScheduleTrigger, flags, 28);
ZRECORD_OFFSET(ScheduleTrigger, type, 32);
ZRECORD_OFFSET(ScheduleTrigger, typeWord0, 36);
ZRECORD_OFFSET(ScheduleTrigger, daysOfWeek, 38);
ZRECORD_OFFSET(ScheduleTrigger, months, 40);

// Option flags of ScriptRequest::options.
inline constexpr std::uint32_t kScriptConfirm = 0x01;
inline constexpr std::uint32_t kScriptApplyEach = 0x02;
inline constexpr std::uint32_t kScriptCheckEach = 0x04;
inline constexpr std::uint32_t kScriptSettings = 0x08;
inline constexpr std::uint32_t kScriptSchedule = 0x10;
// Passwords of queued backups, restores and merges are written only when
// the caller asks for it; otherwise their fields stay empty.
inline constexpr std::uint32_t kScriptWritePasswords = 0x20;
inline constexpr std::uint32_t kScriptShutdown = 0x40;
inline constexpr std::uint32_t kScriptFromStep = 0x80;

struct ZPACKED ScriptRequest {
  LE32 length;   // equals the length handed to stubAct
  LE32 object;   // model object holding the script file; 0: a host file
  LE32 options;  // kScript* flags
  ScheduleTrigger trigger;
  LE32 cyclic;  // nonzero: queued backups come from the cyclic template
  LE32 workmode;
  LE32 size;
  LE32 count;
  LE32 dsk;
  LE32 partn;
  char dir[300];
  char path[1];  // zero-terminated, runs to the end of the record
};
ZRECORD_SIZE(ScriptRequest, 385);
ZRECORD_OFFSET(ScriptRequest, options, 8);
ZRECORD_OFFSET(ScriptRequest, trigger, 12);
ZRECORD_OFFSET(ScriptRequest, cyclic, 60);
ZRECORD_OFFSET(ScriptRequest, workmode, 64);
ZRECORD_OFFSET(ScriptRequest, size, 68);
ZRECORD_OFFSET(ScriptRequest, count, 72);
ZRECORD_OFFSET(ScriptRequest, dsk, 76);
ZRECORD_OFFSET(ScriptRequest, partn, 80);
ZRECORD_OFFSET(ScriptRequest, dir, 84);
ZRECORD_OFFSET(ScriptRequest, path, 384);
inline constexpr std::uint32_t kScriptPathAt = 384;

// The fields of an ObjectId the writer reads.
struct ZPACKED ScriptObjectId {
  LE32 kind;  // 8 or 9: a whole disk; 0: no object
  LE32 disk;
  LE32 number;
  LE32 key;  // first sector; 0 when addressed by number
  LE32 unused[2];
  LE32 flags;  // bit 0: primary
};
ZRECORD_SIZE(ScriptObjectId, 28);
ZRECORD_OFFSET(ScriptObjectId, key, 12);
ZRECORD_OFFSET(ScriptObjectId, flags, 24);
