#pragma once
// The schedule record the console's task dialogs and the scheduling control
// exchange: 46 bytes, packed. Its two texts travel as 32-bit text handles
// (records keep their layout; see RecordTextHandles), owned by the record.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"
#include "qt_ui/lib/holvane/HolvaneExport.h"

struct HOLVANE_API ZPACKED SCHEDULE_TRIGGER_DATA {
  LES32 size;          // 46
  LE32 startDate;    // Julian day number; 0 = no date
  LE32 startTime;    // milliseconds since midnight
  LE32 endDate;      // 0 = no end
  LE32 endTime;
  LES32 kind;          // 1 cyclic, 2 once, 4 daily, 8 weekly, 16 monthly, 32 log-on, 64 start-up, 128 idle
  std::uint8_t kindData[6];   // daily/weekly: 16-bit interval, weekly: day mask (bit 0 Monday), 0; monthly: 32-bit days, 16-bit months
  LE32 userName;     // text handle
  LE32 password;     // text handle
  LES32 accountKind;   // 0 none, 1 name without password, 2 name and password
  LE32 options;      // bit 0 shut down afterwards, bit 1 unique file names

  // Dates, times and texts cleared; size, kind, kind data, account kind and
  // options are the creator's to set (zero until then, never left unread
  // memory).
  SCHEDULE_TRIGGER_DATA();
  SCHEDULE_TRIGGER_DATA(const SCHEDULE_TRIGGER_DATA& other);
  // The password's memory is wiped before it is released.
  ~SCHEDULE_TRIGGER_DATA();
  SCHEDULE_TRIGGER_DATA& operator=(const SCHEDULE_TRIGGER_DATA& other);

  QString UserName() const;
  QString Password() const;
  void SetUserName(const QString& text);
  void SetPassword(const QString& text);
};
static_assert(sizeof(SCHEDULE_TRIGGER_DATA) == 46);
static_assert(offsetof(SCHEDULE_TRIGGER_DATA, kind) == 20);
static_assert(offsetof(SCHEDULE_TRIGGER_DATA, kindData) == 24);
static_assert(offsetof(SCHEDULE_TRIGGER_DATA, userName) == 30);
static_assert(offsetof(SCHEDULE_TRIGGER_DATA, password) == 34);
static_assert(offsetof(SCHEDULE_TRIGGER_DATA, accountKind) == 38);
static_assert(offsetof(SCHEDULE_TRIGGER_DATA, options) == 42);

// Texts handed through records: a handle names one live text; 0 is none.
// A released handle is not given out again until the numbers wrap.
namespace RecordTextHandles {
HOLVANE_API std::uint32_t Make(const QString& text);
// False for a handle that names no text.
HOLVANE_API bool Get(std::uint32_t handle, QString* text);
// wipeOld: the text replaced is overwritten first.
HOLVANE_API void Set(std::uint32_t handle, const QString& text, bool wipeOld = false);
// wipe: the text's memory is overwritten first.
HOLVANE_API void Release(std::uint32_t handle, bool wipe);
HOLVANE_API std::size_t LiveCount();
}  // namespace RecordTextHandles
