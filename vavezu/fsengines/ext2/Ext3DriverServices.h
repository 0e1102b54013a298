#pragma once
// What the file-system driver does for the ext2/ext3 engine. The driver
// lies above the core in the build, so the program that links both fills
// this table (zynkhost); with a slot empty the operation answers "not
// supported" and writes nothing.
#include <cstdint>

struct FsJobParams;

// The ext3 journal of the job's partition. Both answer the driver's result
// (0 done, 7 no memory, 10 no room for a journal, 32 a device error,
// anything else a failure); progress gets done = 0 first, then done of total.
struct Ext3JournalServices {
  std::uint32_t (*add)(const FsJobParams& job, void (*progress)(std::uint32_t done, std::uint32_t total)) = nullptr;
  std::uint32_t (*remove)(const FsJobParams& job) = nullptr;
};

// Copies the table; null empties it.
void SetExt3JournalServices(const Ext3JournalServices* services);
// Whether ext3 journals can be added (a format as ext3, ext2 into ext3).
bool Ext3JournalsAvailable();
