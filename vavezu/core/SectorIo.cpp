#include "vavezu/core/SectorIo.h"

#include <cstring>

#include "vavezu/core/CoreState.h"

namespace {

bool Used(const std::uint8_t* map, std::uint32_t i) { return (map[i / 8] >> (i % 8)) & 1; }

std::uint8_t* SectorAt(void* buffer, std::uint32_t i) { return static_cast<std::uint8_t*>(buffer) + std::size_t{i} * 512; }

}  // namespace

FsSectorIo FsSectorIo::OnDrive(const DriveParams& drive) {
  FsSectorIo io;
  io.m_drive = drive;
  io.m_onDrive = true;
  return io;
}

FsSectorIo FsSectorIo::OnReader(FsSectorReader reader) {
  FsSectorIo io;
  io.m_reader = std::move(reader);
  return io;
}

EngineError FsSectorIo::Transfer(std::uint32_t flags, std::uint64_t sector, std::uint32_t count, void* buffer) const {
  if (m_onDrive) return AbsRW(flags, &m_drive, sector, count, buffer);
  if (!m_reader || (flags & bio::kAbsWrite)) return zerr::kInvalidOpcode;
  return m_reader(sector, count, buffer);
}

EngineError DiskRWMapped(std::uint32_t flags, const DriveParams* drive, std::uint64_t first, std::uint32_t count,
                         void* buffer, const std::uint8_t* usedMap) {
  if (!drive) return fscore::kCodeInvalidDrive;
  const bool write = flags & bio::kAbsWrite;
  const bool image = drive->driveNumber == fscore::kImageDrive || (drive->ioFlags & fscore::kIoPackedImage);
  if (image && usedMap) {
    std::uint32_t n = 0;
    if (write) {
      // Each used sector moves down behind the one before it.
      for (std::uint32_t i = 0; i < count; ++i)
        if (Used(usedMap, i)) {
          if (n != i) std::memmove(SectorAt(buffer, n), SectorAt(buffer, i), 512);
          ++n;
        }
    } else {
      for (std::uint32_t i = 0; i < count; ++i) n += Used(usedMap, i);
    }
    if (n == 0) return 0;
    const EngineError e = AbsRW(flags, drive, first, n, buffer);
    if (e != 0 || write) return e;
    // Spread back from the last used sector, so nothing still to move is
    // overwritten.
    std::uint32_t k = n;
    for (std::uint32_t i = count; i-- > 0 && k > 0;)
      if (Used(usedMap, i)) {
        --k;
        if (k != i) std::memmove(SectorAt(buffer, i), SectorAt(buffer, k), 512);
      }
    return 0;
  }
  const std::uint8_t skipBit = write ? bio::kIoWriteTested : bio::kIoReadTested;
  if (!usedMap || !(drive->ioFlags & skipBit)) return AbsRW(flags, drive, first, count, buffer);
  // The gap limit is the low byte of the drive's measured word.
  const std::uint32_t gapLimit =
      static_cast<std::uint32_t>(write ? drive->writeSlowdown.Get() : drive->readSlowdown.Get()) & 0xFF;
  std::uint32_t i = 0;
  while (i < count) {
    while (i < count && !Used(usedMap, i)) ++i;
    if (i == count) break;
    std::uint32_t end = i + 1;
    for (;;) {
      std::uint32_t j = end;
      while (j < count && !Used(usedMap, j)) ++j;
      if (j == count || j - end > gapLimit) break;
      end = j + 1;
    }
    const EngineError e = AbsRW(flags, drive, first + i, end - i, SectorAt(buffer, i));
    if (e != 0) return e;
    i = end;
  }
  return 0;
}

void InvertSectors(void* data, std::uint32_t count) {
  auto* p = static_cast<std::uint8_t*>(data);
  const std::size_t words = std::size_t{count} * 128;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t v;
    std::memcpy(&v, p + w * 4, 4);
    v = ~v;
    std::memcpy(p + w * 4, &v, 4);
  }
}

EngineError SectorWriteTest(const DriveParams* drive, std::uint64_t first, std::uint32_t count, std::uint8_t* data,
                            std::uint8_t* compare) {
  // Flag 2 marks the test's requests; this platform's layer passes it over.
  constexpr std::uint32_t kTestFlag = 0x02;
  EngineError e = AbsRW(kTestFlag, drive, first, count, data);
  if (e != 0 || !compare) return e;
  InvertSectors(data, count);
  e = AbsRW(bio::kAbsWrite | kTestFlag, drive, first, count, data);
  bool differs = false;
  if (e == 0) {
    e = AbsRW(kTestFlag, drive, first, count, compare);
    if (e == 0) differs = std::memcmp(data, compare, std::size_t{count} * 512) != 0;
  }
  // The sectors get back what they held, whatever the check found.
  InvertSectors(data, count);
  const EngineError restore = AbsRW(bio::kAbsWrite | bio::kAbsRetry | kTestFlag, drive, first, count, data);
  if (e != 0) return e;
  if (differs) return fscore::kCodeIoError;
  return restore;
}
