#include "vavezu/core/Ext2Shared.h"

#include <sys/random.h>

#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/SurfaceScan.h"

namespace ext2 {

namespace {
std::uint32_t g_error = 0;
}  // namespace

void SetError(std::uint32_t number, const char* step) {
  g_error = number;
  if (IsDebugLogOpen()) DebugLogPrintf("ext2fm: %s: error %u\n", step, number);
}
std::uint32_t ErrorWord() { return g_error; }
void ClearError() { g_error = 0; }

// A random (version 4) UUID; the clock and the process stand in when the
// kernel gives no random bytes.
void NewUuid(std::uint8_t* uuid) {
  if (getrandom(uuid, 16, 0) != 16) {
    std::uint64_t seed = static_cast<std::uint64_t>(GetTimeSeconds()) * 6364136223846793005ull ^ GetTimeHs();
    for (int i = 0; i < 16; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      uuid[i] = static_cast<std::uint8_t>(seed >> 56);
    }
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
}

void ReportLine(std::uint32_t message) { ReportMessage(message); }

bool GetBadBlocks(const DriveParams& drive, std::uint64_t first, std::uint64_t count, std::uint64_t base,
                  std::uint32_t shift, std::vector<std::uint32_t>* units) {
  units->clear();
  ReportLine(750);
  const std::uint32_t code = ScanBadSectors(&drive, first, count, [&](std::uint64_t index) -> std::uint32_t {
    const std::uint64_t at = base + index;
    ReportBadSector(at, static_cast<std::uint32_t>(at >> shift));
    const std::uint32_t unit = static_cast<std::uint32_t>(index >> shift);
    if (units->empty() || unit > units->back()) units->push_back(unit);
    return 0;
  });
  // A scan cut short (cancelled, or a disk that stopped answering) found
  // nothing that can be trusted.
  if (code != 0) {
    SetError(code, "get_bad_blocks");
    return false;
  }
  return true;
}

}  // namespace ext2
