#include "vavezu/core/SurfaceScan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/SectorIo.h"
#include "vavezu/core/CoreSettings.h"

std::uint32_t ScanBadSectors(const DriveParams* drive, std::uint64_t first, std::uint64_t count,
                             const BadSectorFunc& onBad) {
  if (!drive) return fscore::kCodeInvalidDrive;
  if (count == 0) return 0;
  constexpr std::size_t kBytes = std::size_t{fscore::kScanPieceSectors} * 512;
  std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[kBytes]);
  std::unique_ptr<std::uint8_t[]> check;
  if (FsSettings().surfaceWriteCheck) check.reset(new (std::nothrow) std::uint8_t[kBytes]);
  if (!data || (FsSettings().surfaceWriteCheck && !check)) return fscore::kCodeNoMemory;
  ReportBeginPercent();
  std::uint32_t result = 0;
  for (std::uint64_t done = 0; done < count;) {
    ReportProgress(done, count, 0);
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(fscore::kScanPieceSectors, count - done));
    result = SectorWriteTest(drive, first + done, n, data.get(), check.get());
    if (result > fscore::kCodeIoError || (result != 0 && !onBad)) break;
    if (result != 0) {
      // Only a caller that wants the bad sectors gets the piece sector by sector.
      result = 0;
      for (std::uint32_t i = 0; i < n && result == 0; ++i) {
        const std::uint32_t one = SectorWriteTest(drive, first + done + i, 1, data.get(), check.get());
        if (one > fscore::kCodeIoError)
          result = one;
        else if (one != 0)
          result = onBad(done + i);
      }
      if (result != 0) break;
    }
    done += n;
  }
  if (result == 0) ReportProgress(count, count, 0);
  ReportEndPercent();
  return result;
}

std::uint32_t SurfaceTest(std::uint8_t disk, std::uint64_t first, std::uint64_t count) {
  DriveParams drive{};
  if (GetDriveParameters(disk, &drive, 0) != 0) return fscore::kCodeInvalidDrive;
  ReportOperationHeader(7, disk, 0, 0);
  FsEnableCancel();
  const std::uint32_t code = ScanBadSectors(&drive, first, count, nullptr);
  FsDisableCancel();
  return code;
}

void ReportBadSector(std::uint64_t sector, std::uint32_t cluster) {
  char text[256];
  char part[96];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, CoreMessage(751), static_cast<unsigned long>(sector));
  if (cluster) {
    std::snprintf(part, sizeof part, CoreMessage(752), cluster);
    std::strncat(text, part, sizeof text - std::strlen(text) - 1);
  }
#pragma GCC diagnostic pop
  std::strncat(text, CoreMessage(753), sizeof text - std::strlen(text) - 1);
  ReportText("%s", text);
}
