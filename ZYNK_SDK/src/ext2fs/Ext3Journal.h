#pragma once
// The driver library's calls that turn an ext2 volume into ext3 and back:
// they add the journal inode with its journal superblock, or remove it,
// over the partition's block device.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/CTime.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

// Results of the two calls.
enum : std::uint32_t {
  ZYNK_JRN_OK = 0,
  ZYNK_JRN_FAILED = 3,      // not an ext2/ext3 volume this driver may change, or no journal to add or remove
  ZYNK_JRN_NO_MEMORY = 7,
  ZYNK_JRN_NO_SPACE = 10,   // the volume is too small or too full for a journal
  ZYNK_JRN_IO = 32,         // the device failed a read or a write
};

// Called with done = 0 before the first journal block is written, then as
// blocks are written, up to done = total.
typedef void (*ZYNKJournalProgress)(std::uint32_t done, std::uint32_t total);

extern "C" {
std::uint32_t ZYNKAddExt3Jrn(ZYNK::CMemoryManager* manager, ZYNK::CStrings* strings, ZYNK::CTime* time,
                             ZYNK::CRWBlock* block, ZYNKJournalProgress progress);
std::uint32_t ZYNKDelExt3Jrn(ZYNK::CMemoryManager* manager, ZYNK::CStrings* strings, ZYNK::CTime* time,
                             ZYNK::CRWBlock* block);
}
