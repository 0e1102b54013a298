// The NTFS row's format: the driver writes the new volume (reached through
// NtfsDriverServices.h); without it the row answers "not this file system".
#include <cstring>

#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/ntfs/NtfsDriverServices.h"
#include "vavezu/ntfs/NtfsEngine.h"
#include "vavezu/core/FsRecords.h"

namespace {
NtfsDriverServices g_driver;
}  // namespace

void SetNtfsDriverServices(const NtfsDriverServices* services) {
  g_driver = services ? *services : NtfsDriverServices{};
}

const NtfsDriverServices& GetNtfsDriverServices() { return g_driver; }

bool NtfsFormatAvailable() { return g_driver.format != nullptr; }

std::uint32_t NtfsFormatVolume(FsJobParams* job, const DriveParams&) {
  if (!g_driver.format) return fscore::kCodeUnknownFs;
  // The job's label: up to 11 bytes, blank- or NUL-padded.
  char label[sizeof job->label + 1] = {};
  std::memcpy(label, job->label, sizeof job->label);
  for (std::size_t n = sizeof job->label; n > 0 && (label[n - 1] == ' ' || label[n - 1] == '\0'); --n) label[n - 1] = 0;
  const bool surface = (job->options & 0x20) != 0;
  const std::uint32_t code = g_driver.format(*job, job->sectorsPerCluster * 512u, label, surface);
  return code != 0 ? code : std::uint32_t{fscore::kFsNtfs} << 8;
}
