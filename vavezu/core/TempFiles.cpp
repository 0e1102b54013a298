#include "vavezu/core/TempFiles.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"

namespace {

TempFileServices g_files;

// The temp partition of the job the restart record holds.
std::uint8_t Disk() { return RestartRecord().tempDisk; }
std::uint32_t First() { return RestartRecord().moveCount.Get(); }

bool Named() { return (RestartRecord().restartFlags & fscore::kRestartTempFiles) && First() != 0; }

// The files a make names in the record once their places are known.
std::uint8_t g_making = 0;

bool RecordPlaces() {
  RestartRecord().tempFiles = g_making;
  return RestartWriteRecord() == 0;
}

// A file's place, when the record names one that lies on the temp disk
// and holds its bytes (the record may come from the disk).
bool Place(int file, SaveArea* out) {
  if (file < 0 || file >= kTempFileCount || !Named() || !(RestartRecord().tempFiles & (1u << file))) return false;
  const SaveArea& a = RestartRecord().saveAreas[file];
  if (std::uint64_t{a.length} > std::uint64_t{a.capacity} * 512) return false;
  if (a.length == 0) {
    *out = a;
    return true;
  }
  DriveParams dp{};
  if (Disk() < bio::kDriveBase || GetDriveParameters(Disk(), &dp, 0) != 0) return false;
  if (std::uint64_t{a.firstSector} + a.capacity > GetDiskSizeSectors(Disk() - bio::kDriveBase)) return false;
  *out = a;
  return true;
}

// In place over a file's sectors: whole sectors in one transfer, a partial
// one read first.
bool Transfer(int file, std::uint64_t offset, std::uint8_t* data, std::uint32_t bytes, bool write) {
  CNoCancel guard;
  SaveArea a{};
  if (!Place(file, &a) || offset + bytes > a.length) return false;
  if (bytes == 0) return true;
  DriveParams dp{};
  if (GetDriveParameters(Disk(), &dp, 0) != 0) return false;
  const std::uint32_t flags = write ? bio::kAbsWrite | bio::kAbsRetry : bio::kAbsRetry;
  std::uint64_t at = offset;
  const std::uint64_t end = offset + bytes;
  std::uint8_t sector[512];
  while (at < end) {
    const std::uint64_t s = a.firstSector + at / 512;
    const std::uint32_t in = static_cast<std::uint32_t>(at % 512);
    if (in == 0 && end - at >= 512) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>((end - at) / 512, 0x10000));
      if (AbsRW(flags, &dp, s, n, data) != 0) return false;
      data += std::size_t{n} * 512;
      at += std::uint64_t{n} * 512;
      continue;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(512 - in, end - at));
    if (AbsRW(bio::kAbsRetry, &dp, s, 1, sector) != 0) return false;
    if (write) {
      std::memcpy(sector + in, data, n);
      if (AbsRW(flags, &dp, s, 1, sector) != 0) return false;
    } else {
      std::memcpy(data, sector + in, n);
    }
    data += n;
    at += n;
  }
  return true;
}

// The job's volume, when it lies on the temp disk: no file may land there.
void KeepOut(std::uint64_t* first, std::uint64_t* end) {
  const RestartData& r = RestartRecord();
  *first = *end = 0;
  if (r.jobCopy[0] != Disk()) return;
  // The job copy holds bytes 12-27 of the job (first sector, size, largest
  // size) from its fifth byte on.
  const std::uint64_t start = zbits::GetLE32(r.jobCopy + 8);
  const std::uint64_t size = std::max(zbits::GetLE32(r.jobCopy + 12), zbits::GetLE32(r.jobCopy + 16));
  *first = start;
  *end = start + size;
}

}  // namespace

void SetTempFileServices(const TempFileServices* services) { g_files = services ? *services : TempFileServices{}; }

std::uint32_t TempFilesMake(std::uint8_t mask, const std::uint32_t bytes[kTempFileCount]) {
  // Files the record names, from before the start that made them, go first.
  if (!g_files.make || !Named() || !RestartIsActive() || !TempFilesRemove()) return fscore::kCodeFileIo;
  std::uint64_t keepFirst = 0, keepEnd = 0;
  KeepOut(&keepFirst, &keepEnd);
  RestartData& r = RestartRecord();
  for (SaveArea& a : r.saveAreas) a = SaveArea{};
  // The record names the files from before their first write on; a make
  // refused before that names none.
  g_making = mask;
  CNoCancel guard;
  const std::uint32_t code = g_files.make(Disk(), First(), mask, bytes, keepFirst, keepEnd, r.saveAreas, RecordPlaces);
  if (code != 0) {
    // Nothing of a refused make is on the partition; a make that failed
    // half way is taken away again.
    (void)TempFilesRemove();
    for (SaveArea& a : r.saveAreas) a = SaveArea{};
    return fscore::kCodeFileIo;
  }
  return 0;
}

std::uint32_t TempFilesCheck(std::uint8_t mask, const std::uint32_t bytes[kTempFileCount]) {
  if (!g_files.make || !Named()) return fscore::kCodeFileIo;
  // Files an earlier start of this job made are its own: they go first,
  // and that start checked the partition.
  if (RestartRecord().tempFiles != 0) return 0;
  std::uint64_t keepFirst = 0, keepEnd = 0;
  KeepOut(&keepFirst, &keepEnd);
  SaveArea places[kTempFileCount] = {};
  return g_files.make(Disk(), First(), mask, bytes, keepFirst, keepEnd, places, nullptr) == 0 ? 0 : fscore::kCodeFileIo;
}

std::uint32_t TempFileBytes(int file) {
  SaveArea a{};
  return Place(file, &a) ? a.length.Get() : 0;
}

bool TempFileWrite(int file, std::uint64_t offset, const void* data, std::uint32_t bytes) {
  return Transfer(file, offset, static_cast<std::uint8_t*>(const_cast<void*>(data)), bytes, true);
}

bool TempFileRead(int file, std::uint64_t offset, void* data, std::uint32_t bytes) {
  return Transfer(file, offset, static_cast<std::uint8_t*>(data), bytes, false);
}

bool TempFilesRemove() {
  RestartData& r = RestartRecord();
  if (r.tempFiles == 0) return true;
  CNoCancel guard;
  const bool removed = Named() && g_files.remove && g_files.remove(Disk(), First(), r.tempFiles, r.saveAreas) == 0;
  // Forgotten either way: places kept past a failed removal could meet
  // another partition's clusters at a later job's start.
  r.tempFiles = 0;
  for (SaveArea& a : r.saveAreas) a = SaveArea{};
  return removed;
}

void TempFilesEnd(bool jobDone) {
  RestartData& r = RestartRecord();
  if (!(r.restartFlags & fscore::kRestartTempFiles)) return;
  if (r.tempFiles != 0) {
    // Files that are gone before the record says the job is done would
    // send the next start back into a job without its data.
    if (jobDone) r.restartFlags |= fscore::kRestartTempFilesLeft;
    if (!jobDone || RestartWriteRecord() == 0) (void)TempFilesRemove();
  }
  r.tempFiles = 0;
  r.restartFlags &= static_cast<std::uint8_t>(~(fscore::kRestartTempFiles | fscore::kRestartTempFilesLeft));
}
