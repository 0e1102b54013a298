#pragma once
// Picking free clusters out of a bitmap of the clusters already taken, for
// the writers that build a volume anew in its free space: one run long
// enough where one is wanted, else whatever runs there are, searched from
// a cursor to the end and then from the start.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/Bitmap.h"

namespace ntfsfree {

// `count` clusters below `clusters` that are clear in `taken`. With
// oneRunFirst one run that holds them all is looked for first; unless
// onlyOneRun, shorter runs are then taken in the same order. take(at, n)
// records each run (it marks it taken and moves the cursor on); false when
// there is not room, with the runs taken so far recorded.
template <class Take>
bool PickFreeRuns(const std::vector<std::uint8_t>& taken, std::uint64_t clusters, const std::uint64_t& cursor,
                  std::uint64_t count, bool oneRunFirst, bool onlyOneRun, Take take) {
  for (int mode = oneRunFirst ? 0 : 1; mode < (onlyOneRun ? 1 : 2); ++mode) {
    std::uint64_t left = count;
    for (int sweep = 0; sweep < 2 && left; ++sweep) {
      std::uint64_t at = sweep == 0 ? cursor : 0;
      const std::uint64_t end = sweep == 0 ? clusters : std::min(cursor, clusters);
      while (at < end && left) {
        const CUInt64 off = BitmapFindClear64(taken.data(), CUInt64::FromValue(at), CUInt64::FromValue(end - at));
        if (off.IsAllOnes()) break;
        at += off.Value();
        const std::uint64_t run =
            BitmapClearRunLength64(taken.data(), CUInt64::FromValue(at), CUInt64::FromValue(end - at)).Value();
        if (mode == 0) {
          if (run >= count) {
            take(at, count);
            return true;
          }
        } else {
          const std::uint64_t n = std::min(run, left);
          take(at, n);
          left -= n;
        }
        at += std::max<std::uint64_t>(run, 1);
      }
    }
    if (mode == 1 && left == 0) return true;
  }
  return false;
}

}  // namespace ntfsfree
