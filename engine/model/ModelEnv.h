#pragma once
// What the model needs to know of the engine above it: whether operations run
// for real, and the engine-wide settings the disk and partition objects read.
// The engine installs these at its start; until then the model runs in
// virtual mode with the documented defaults, which is what the model's own
// tests rely on.
#include <cstdint>
#include <string>

#include "common/EngineError.h"

struct CModelSettings {
  // Largest FAT16 volume in sectors (0x800000 when 64 KB clusters are allowed).
  std::uint32_t fat16Limit = 0x400000;
  // Partition-table records are unpacked by their LBA values only.
  bool lbaOnly = false;
  // The layout may use the disk's full size beyond the CHS-addressable area.
  bool bigDrives = false;
  // Align partitions to cylinders; distance in sectors when aligning by a gap.
  bool cylinderAlignment = false;
  std::uint32_t alignmentGap = 0;
  // Each link of an extended chain ends at the end of the next logical
  // partition (else it spans to the end of the extended partition).
  bool linkToNextLogical = false;
  // A first extended boot record may hold only a link.
  bool allowLinkOnlyFirstEbr = true;
};

// The engine's settings as the model sees them (one process-wide copy).
CModelSettings& ModelSettings();

// Real mode: the engine carries the operations out on the disks. The engine
// gives the model its own test; without one the model is in virtual mode.
using RealModeFn = bool (*)();
void SetRealModeHook(RealModeFn fn);
bool IsRealMode();
// Real mode for the length of one write that is made also while a step is
// only planned (the boot-status flags); calls nest.
void EnterRealMode();
void LeaveRealMode();

// The engine's question function (question code, additional code) → answer;
// 0 means no. Without one every question is answered yes, as an unattended
// engine answers them.
using CritAnsFn = std::uint32_t (*)(std::uint32_t question, std::uint32_t extra);
void SetCritAnsHook(CritAnsFn fn);
std::uint32_t CallCritAns(std::uint32_t question, std::uint32_t extra);

// The engine's BOOT.INI check of a disk's boot partitions: their files are
// scanned and their partition numbers corrected; *corrected tells whether a
// file was rewritten. Without one nothing is checked.
class CHardDisk;
using BootIniCheckFn = EngineError (*)(CHardDisk* disk, bool* corrected);
void SetBootIniCheckHook(BootIniCheckFn fn);
BootIniCheckFn GetBootIniCheckHook();

// The engine's log line for a numbered message with one number (651: BOOT.INI
// corrected on a disk). Without one nothing is logged.
using LogMessageFn = void (*)(std::uint32_t message, std::uint32_t value);
void SetLogMessageHook(LogMessageFn fn);
void CallLogMessage(std::uint32_t message, std::uint32_t value);

// Why the last refusal was made, as a message number (0: none noted), for a
// caller that shows more than the error's own text: several causes share one
// error number the callers rely on. The engine clears it as each request
// comes in; a place that refuses for such a cause notes it. A message whose
// text has a %s takes `detail` there (the file tried, say).
void NoteRefusalReason(std::uint32_t message, const std::string& detail = {});
std::uint32_t RefusalReason();
const std::string& RefusalDetail();
void ClearRefusalReason();
namespace refusal {
inline constexpr std::uint32_t kObjectGone = 2427;      // the step no longer holds the object
inline constexpr std::uint32_t kDynamicDisk = 2428;     // dynamic disks take no new partitions
inline constexpr std::uint32_t kDamagedTable = 2429;    // a damaged table is shown read only
inline constexpr std::uint32_t kMountedVolume = 2441;   // the system keeps the partition mounted (%s: where)
}  // namespace refusal
