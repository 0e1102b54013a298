#pragma once
// What the whole-stream operations of an NTFS attribute exchange with their
// callers: extent lists, extent walks and their statistics.
#include <cstdint>

namespace ZYNK {

// A retrieval pointer list (all u32, little-endian): count, first VCN, then
// per extent its next VCN and LCN (0xFFFFFFFF: a hole). Each extent starts
// where the one before it ends, the first at the first VCN. A list of n
// extents takes ExtentListBytes(n) bytes.
constexpr std::uint32_t ExtentListBytes(std::uint32_t count) { return count <= 1 ? 16 : 16 + 8 * (count - 1); }

// Called for every extent of a walk (lcn 0xFFFFFFFF for a hole); an answer
// other than 0 ends the walk with it.
using ExtentVisitor = std::uint32_t (*)(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t count, void* context);

// What a walk without a visitor counts of the extents that have clusters:
// fragments (extents that do not continue the one before), the first LCN,
// the LCN that would continue the last extent, and the clusters.
struct t_ExtentStats {
  std::uint32_t fragments;
  std::uint32_t firstLcn;
  std::uint32_t nextLcn;
  std::uint32_t clusters;
};
static_assert(sizeof(t_ExtentStats) == 16);

}  // namespace ZYNK
