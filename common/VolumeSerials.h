#pragma once
// Serial numbers of new volumes. Each formatter computes its own from the
// clock, so volumes made within the same second would share one, and Linux
// names FAT and NTFS volumes by it (blkid's UUID, /dev/disk/by-uuid): every
// formatter passes its value through here to keep it apart from the others
// this process has given out.
#include <cstdint>

// The candidate itself when this process has not given it out yet, else
// the next value above it that it has not; never 0. The value is given out
// by this call.
std::uint32_t TakeVolumeSerial(std::uint32_t candidate);
