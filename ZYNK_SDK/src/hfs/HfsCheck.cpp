// The driver's check of an HFS+ volume: the shrink's own consistency walk,
// on a device that refuses every write.
#include "ZYNK_SDK/src/hfs/HfsCheck.h"

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

namespace ZYNK {

std::uint32_t CheckHfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                       bool repair, std::uint8_t report[kCheckReportSize]) {
  BeginCheckReport(report, 0x4000);
  CReadOnlyBlock device(block);
  auto* volume = new (manager) CHfsFS(manager, strings, time);
  if (volume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = volume->Mount(&device, 0);
  CHfsFS::t_CheckCounts c{};
  bool damaged = false;
  if (rc == 0) {
    if (message != nullptr) message->Print(0, "Checking file system...");
    rc = volume->CheckReadOnly(message, &c);
    // Damage ends the walk where it is found: an error, not a failure to check.
    if (rc == ZYNK_ERR_INCONSISTENT) damaged = true, rc = 0;
  }
  if (rc == 0) {
    zbits::PutLE32(report, damaged ? kCheckErrors : c.lostBlocks != 0 ? kCheckOnlyLostUnits : kCheckSound);
    zbits::PutLE32(report + 8, volume->GetTotalBlocks());
    zbits::PutLE32(report + 12, volume->GetBitmap()->GetFreeCount());
    zbits::PutLE32(report + 16, volume->GetBlockSize());
    zbits::PutLE32(report + 20, c.files);
    zbits::PutLE32(report + 28, c.folders);
    zbits::PutLE32(report + 32, c.badBlocks);
    const std::uint16_t version = volume->GetHeader()->version;
    report[84] = std::uint8_t(version);
  }
  // Nothing is repaired: a check asked to repair reports what it found as
  // not fixed (status 2), never as fixed.
  (void)repair;
  delete volume;
  return rc;
}

}  // namespace ZYNK
