#pragma once
// Sector transfer of the operation core: one volume's sectors through the
// disk layer or through a caller's reader, the mapped transfer that skips
// free sectors (and packs the used ones for image targets), and the
// write-and-compare test of a sector run.
#include <cstdint>

#include "bio/BlockDevices.h"
#include "common/EngineError.h"
#include "engine/model/FsProbe.h"

// Where the core finds one volume's sectors: the disk layer (sector numbers
// are the disk's), or a reader of sectors counted from the volume's start,
// as the model's partition objects hand one to the probe. A reader cannot
// write.
class FsSectorIo {
 public:
  FsSectorIo() = default;
  static FsSectorIo OnDrive(const DriveParams& drive);
  static FsSectorIo OnReader(FsSectorReader reader);

  bool valid() const { return m_onDrive || static_cast<bool>(m_reader); }
  bool onDrive() const { return m_onDrive; }
  // The drive record (disk layer form only; null otherwise).
  const DriveParams* drive() const { return m_onDrive ? &m_drive : nullptr; }
  DriveParams* mutableDrive() { return m_onDrive ? &m_drive : nullptr; }

  // The disk layer's flags (bio::kAbsWrite, kAbsRetry, kAbsVerify); 0 or
  // the layer's code. A write through a reader fails with kInvalidOpcode.
  EngineError Transfer(std::uint32_t flags, std::uint64_t sector, std::uint32_t count, void* buffer) const;

 private:
  DriveParams m_drive{};
  bool m_onDrive = false;
  FsSectorReader m_reader;
};

namespace fscore {
// DriveParams::ioFlags bit of a target that stores only used sectors, one
// after another (images).
inline constexpr std::uint8_t kIoPackedImage = 0x08;
// The BIOS number of the layer's image target.
inline constexpr std::uint8_t kImageDrive = 127;
}  // namespace fscore

// Transfers count sectors at first; with a used map (one bit per sector of
// the run, set for used ones) only the runs of used sectors move when the
// drive may skip free sectors in that direction, a gap shorter than the
// drive's gap limit going along with its run. An image target gets the used
// sectors packed one after another. The first failing transfer's result.
EngineError DiskRWMapped(std::uint32_t flags, const DriveParams* drive, std::uint64_t first, std::uint32_t count,
                         void* buffer, const std::uint8_t* usedMap);

// Reads the run into data; with a compare buffer also writes its complement,
// reads it back, compares, and restores what the sectors held. 0, 128 when
// a sector read back differently, else the disk layer's first failure.
EngineError SectorWriteTest(const DriveParams* drive, std::uint64_t first, std::uint32_t count, std::uint8_t* data,
                            std::uint8_t* compare);
// Complements every 32-bit word of count sectors.
void InvertSectors(void* data, std::uint32_t count);
