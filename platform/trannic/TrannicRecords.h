#pragma once
// The archive format's own records (FORMAT.md). Little-endian throughout.
#include <cstdint>

#include "common/Packed.h"

namespace trannic {

inline constexpr std::uint8_t kVolumeMagic[8] = {'T', 'R', 'N', 'C', 'V', 'O', 'L', 1};
inline constexpr std::uint8_t kTrailerMagic[8] = {'T', 'R', 'N', 'C', 'E', 'N', 'D', 1};
inline constexpr std::uint32_t kRecordMagic = 0x31435254;  // "TRC1"
inline constexpr std::uint32_t kIndexMagic = 0x31585254;   // "TRX1"
inline constexpr std::uint32_t kMapMagic = 0x31505254;     // "TRP1"
inline constexpr std::uint32_t kFormatVersion = 1;

// At the start of every volume file.
struct ZPACKED VolumeHeader {
  std::uint8_t magic[8];
  LE32 version;
  LE32 volumeNumber;        // 1 for the first volume
  std::uint8_t archiveId[16];
  LE32 sessionLow, sessionHigh;
  LE64 capacity;            // bytes this volume holds when full, header included; 0 = no limit
  LE32 flags;               // kVolumeEncrypted
  LE32 kdfOps;              // Argon2id passes
  LE32 kdfMemKiB;           // Argon2id memory
  std::uint8_t salt[16];
  std::uint8_t keyCheck[32];  // keyed hash proving the password (zero without one)
  LE32 reserved;
  std::uint8_t check[16];   // SHA-256-128 of the bytes before it
};
ZRECORD_SIZE(VolumeHeader, 128);
ZRECORD_OFFSET(VolumeHeader, capacity, 40);
ZRECORD_OFFSET(VolumeHeader, salt, 60);
ZRECORD_OFFSET(VolumeHeader, keyCheck, 76);
ZRECORD_OFFSET(VolumeHeader, check, 112);
inline constexpr std::uint32_t kVolumeEncrypted = 0x1;

// Kinds of records in the data stream.
inline constexpr std::uint8_t kRecordHeader = 1, kRecordData = 2, kRecordIndex = 3;
inline constexpr std::uint8_t kCodecStored = 0, kCodecZstd = 1;
inline constexpr std::uint8_t kRecordSealed = 0x1;

// Before every record's payload.
struct ZPACKED RecordHeader {
  LE32 magic;
  std::uint8_t kind;
  std::uint8_t codec;
  std::uint8_t flags;       // kRecordSealed
  std::uint8_t reserved;
  LE32 storedLength;        // payload bytes that follow
  LE32 rawLength;           // bytes after decompression
  LE64 ordinal;             // 0 header, 1.. data records, then the index
  std::uint8_t nonce[24];   // XChaCha20-Poly1305 nonce of a sealed record
  std::uint8_t check[16];   // SHA-256-128 of bytes 0-47 and the payload, or the AEAD tag
};
ZRECORD_SIZE(RecordHeader, 64);
ZRECORD_OFFSET(RecordHeader, ordinal, 16);
ZRECORD_OFFSET(RecordHeader, nonce, 24);
ZRECORD_OFFSET(RecordHeader, check, 48);
inline constexpr std::uint32_t kRecordCovered = 48;  // bytes of the header the check covers

// The index record's payload: this head, the volumes, then the entries.
struct ZPACKED IndexHead {
  LE32 magic;
  LE32 volumeCount;
  LE64 entryCount;
  LE64 dataEnd;             // logical offset of the index record
  std::uint8_t archiveId[16];
};
ZRECORD_SIZE(IndexHead, 40);

struct ZPACKED IndexVolume {
  LE64 payloadStart;        // logical offset of the volume's first payload byte
  LE64 payloadLength;
  LE16 nameLength;          // then the name's bytes (no NUL)
};
ZRECORD_SIZE(IndexVolume, 18);

struct ZPACKED IndexEntry {
  LE64 offset;              // logical offset of the record header
  LE64 firstSector;
  LE32 sectorCount;         // count x multiplier
  LE32 storedLength;
  LE32 rawLength;
  LE32 reserved;
};
ZRECORD_SIZE(IndexEntry, 32);

// The last bytes of the data stream.
struct ZPACKED Trailer {
  std::uint8_t magic[8];
  LE64 indexOffset;
  LE32 indexLength;         // record header and payload
  LE32 reserved;
  std::uint8_t indexCheck[16];  // the index record's check
  LE64 reserved2;
  std::uint8_t check[16];   // SHA-256-128 of the bytes before it
};
ZRECORD_SIZE(Trailer, 64);
ZRECORD_OFFSET(Trailer, indexCheck, 24);
ZRECORD_OFFSET(Trailer, check, 48);

// Map data: this head, then the index record exactly as in the archive.
struct ZPACKED MapHead {
  LE32 magic;
  LE32 version;
  std::uint8_t archiveId[16];
  LE64 indexOffset;
  LE32 indexLength;
  LE32 reserved;
  std::uint8_t check[16];   // SHA-256-128 of the bytes before it and of the index record
};
ZRECORD_SIZE(MapHead, 56);

// Bounds a reader holds every value to.
inline constexpr std::uint32_t kMaxRecordRaw = 64u << 20;   // a data record's data: 64 MiB
inline constexpr std::uint32_t kMaxIndexRaw = 256u << 20;  // the index: 256 MiB
inline constexpr std::uint32_t kMaxVolumes = 0xFFFF;
inline constexpr std::uint32_t kMaxVolumeName = 4096;
inline constexpr std::uint64_t kMaxEntries = 1u << 26;
inline constexpr std::uint32_t kMinKdfOps = 1, kMaxKdfOps = 10;
inline constexpr std::uint32_t kMinKdfMemKiB = 8, kMaxKdfMemKiB = 1u << 20;

}  // namespace trannic
