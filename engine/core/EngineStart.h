#pragma once
// Engine start and stop, the first-call initialisation of the entry and the
// engine-wide values it takes from the settings.
#include <cstdint>

#include "common/EngineError.h"
#include "engine/model/VObject.h"

class CPc;
class CStep;

struct EngineWideSettings {
  std::uint8_t hotBackupBit4;      // byte 37 bit 4
  std::uint8_t cylinderAlignment;  // byte 38 bit 4
  std::uint8_t rawBit5;            // byte 38 bit 5
  std::uint32_t alignment;         // offset 10725, sectors
};

// Loads the settings once per process and takes the engine-wide values.
EngineError FirstCallInit();
const EngineWideSettings& EngineWide();

// Start flags.
inline constexpr std::uint32_t kInitRestart = 0x01;
inline constexpr std::uint32_t kInitReinit = 0x02;
inline constexpr std::uint32_t kInitEbios = 0x04;

// Starts the engine over the machine's disks: block devices, the root step
// and the action table. 69632 when it already runs (unless kInitReinit).
EngineError InitEngine(std::uint32_t flags);
// Saves the settings, deletes every step and releases the engine's state.
EngineError StopEngine();

// The action observer: none on this platform.
void* GetMailLog();
void FreeMailLog();

// Archive readers over the root step's archives. Opens the archive at the
// path (on the disk's partition by order when usePartition is set), hands
// out its handle and returns a block reader over it; 0 on any failure.
inline constexpr std::size_t kMaxArchivePath = 4096;
std::uint32_t OpenArchiveReaderByPath(std::uint32_t* archiveHandle, const char* path, std::uint32_t diskIndex,
                                      std::int32_t partitionIndex, bool usePartition);
// Action 321 on the root step with the caller's record; 0 without a root.
EngineError CloseArchiveReaderOnRoot(void* record, std::uint32_t length);

// The message callback of the file-system engines: code 2 a log line, code 5
// a percentage in place of the text.
void FsCoreMessageSink(std::uint32_t code, const char* text);

// One-shot entries: each starts the engine, runs one action and stops it.
// The answer of isThereBV (333): 1 when a hidden backup partition exists.
EngineError IsThereBVOnce(std::uint32_t* answer);
// deleteBV (334) on a new step, applied when it succeeded; the user's
// confirmation (question 1) is given here, and logged as such.
EngineError DeleteBVOnce(std::uint32_t value);

// Small model services of the entry.
std::uint64_t PartitionFirstSector(CVObject* partition);
void CollectBusyLetters(CPc* pc, std::uint8_t* letters);
