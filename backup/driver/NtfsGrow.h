#pragma once
// Growing the NTFS volume of a block device to the device's whole size: an
// image restored into a larger volume keeps the archived size until then.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"

// Mounts the device's NTFS volume through the driver and, when the device
// holds more bytes than the volume, grows the volume to the device (control
// code 30: {device bytes, 0}). A device without NTFS, or one no larger than
// its volume, is left untouched and answers 0; otherwise 0 or the driver's
// result. The device's block size is kept.
std::uint32_t GrowNtfsToDevice(ZYNK::CRWBlock* device);
