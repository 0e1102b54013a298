/*
 * Keeps one process-wide settings record, handed out by reference, and checks a job's sizes
 * against it.
 */
#include "vavezu/core/CoreSettings.h"

#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsRecords.h"

namespace {
FsCoreSettings g_settings;
}  // namespace

FsCoreSettings& FsSettings() { return g_settings; }
std::uint8_t& LegacyCurrentDisk() { return g_settings.legacyCurrentDisk; }

std::uint32_t CheckClusterSize(const FsJobParams* job) {
  if (job->maxSectors < job->sectorCount) return fscore::kCodeNoRoom;
  if (job->reservedSectors == 0) return fscore::kCodeBootAreaSmall;
  const std::uint32_t b = job->sectorsPerCluster;
  const std::uint32_t most = (FsSettings().largestFatCluster >= 128 || !fscore::IsFat(job->fsType)) ? 128 : 64;
  // b & (b - 1) is zero only for 0 and powers of two: 8 & 7 = 0, but 12 & 11 = 8.
  if (b == 0 || (b & (b - 1)) || b > most) return fscore::kCodeBadClusterSize;
  return 0;
}
