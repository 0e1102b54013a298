#pragma once
// Sector and text helpers shared by the table code: CRC-32, the MBR boot
// program, clearing a new partition's first sectors, trace dumps, names.
#include <cstddef>
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "fdisk/src/FDiskResult.h"

// IEEE 802.3 CRC-32 (reflected 0xEDB88320, initial and final complement).
std::uint32_t Crc32(const void* data, std::size_t length);

// The built-in 440-byte MBR loader.
extern const std::uint8_t kMbrBootCode[440];

// Writes the boot program and 0x55AA into sector 0 when the signature is
// missing or `force` is set. Bytes 440-509 (signature, table) are kept as
// read, even when forced, so a forced rewrite never loses the partitions.
FDiskResult EnsureMbrBootCode(ZYNK::CRWBlock* device, ZYNK::CMemoryManager* manager, bool force);
// Zeroes the first three sectors at `start` (bytes).
FDiskResult ClearPartitionStart(ZYNK::CRWBlock* device, ZYNK::CMemoryManager* manager, std::uint64_t start);

void TraceHexDump(const void* data, std::size_t length);
// Low bytes of a UTF-16 string, at most 63 characters; with no destination
// the text goes to one library buffer that the next call overwrites.
char* NarrowName(const std::uint16_t* source, int length, char* destination);
int CompareStrings(const char* a, const char* b);
char HexDigit(std::uint32_t value);

// Copies a byte string / the low bytes of a UTF-16 string into a destination
// of `length` characters including the terminator; a longer source is cut.
void CopyString(char* destination, std::uint32_t length, const char* source);
void CopyWideString(char* destination, std::uint32_t length, const std::uint16_t* source);

// Integer log2 of a sector size (the times it halves while above 1).
std::uint32_t Log2Of(std::uint32_t value);
