#pragma once
// System Use Sharing Protocol (IEEE P1281) and Rock Ridge (IEEE P1282) entries.
#include <cstdint>

#include "common/Packed.h"
#include "cdb/IsoRecords.h"

struct ZPACKED SuspHeader {
  char sig[2];
  uint8_t length;
  uint8_t version;
};
ZRECORD_SIZE(SuspHeader, 4);

// "SP": SUSP is in use; first entry of the root's "." record.
struct ZPACKED SuspSpEntry {
  SuspHeader h;
  uint8_t check[2];  // 0xBE 0xEF
  uint8_t skip;
};
ZRECORD_SIZE(SuspSpEntry, 7);

// "CE": the rest of this record's entries lie in a continuation area.
struct ZPACKED SuspCeEntry {
  SuspHeader h;
  IsoBoth32 block;
  IsoBoth32 offset;
  IsoBoth32 length;
};
ZRECORD_SIZE(SuspCeEntry, 28);

// "ER": names the extension; identifier, descriptor and source follow.
struct ZPACKED SuspErEntry {
  SuspHeader h;
  uint8_t idLength;
  uint8_t descLength;
  uint8_t sourceLength;
  uint8_t extVersion;
};
ZRECORD_SIZE(SuspErEntry, 8);

// "PX": POSIX file attributes (RRIP 1.10 form, without the serial number).
struct ZPACKED RrPxEntry {
  SuspHeader h;
  IsoBoth32 mode;
  IsoBoth32 links;
  IsoBoth32 uid;
  IsoBoth32 gid;
};
ZRECORD_SIZE(RrPxEntry, 36);

// "NM" and "SL" headers; the name bytes or component records follow.
struct ZPACKED RrNmHeader {
  SuspHeader h;
  uint8_t flags;  // bit 0: continues in the next NM
};
ZRECORD_SIZE(RrNmHeader, 5);

struct ZPACKED RrSlHeader {
  SuspHeader h;
  uint8_t flags;  // bit 0: continues in the next SL
};
ZRECORD_SIZE(RrSlHeader, 5);

// "TF" header; 7-byte dates follow in the order the flags give.
struct ZPACKED RrTfHeader {
  SuspHeader h;
  uint8_t flags;  // bit 1 modify, bit 2 access, bit 3 attributes
};
ZRECORD_SIZE(RrTfHeader, 5);

inline constexpr uint8_t kRrSlContinue = 0x01;
inline constexpr uint8_t kRrSlCurrent = 0x02;
inline constexpr uint8_t kRrSlParent = 0x04;
inline constexpr uint8_t kRrSlRoot = 0x08;
