#pragma once
// What the disc backup tests share: the burner list as the engine gives it,
// and an image's files extracted by xorriso.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/StubAct.h"
#include "tests/fixtures/Fixtures.h"

namespace disctest {

// The burners of getCDBurners (283), at most `room` of them.
inline std::vector<std::uint8_t> Burners(std::uint8_t room = 3) {
  std::vector<std::uint8_t> list(5 + room, 0);
  zbits::PutLE32(list.data(), std::uint32_t(list.size()));
  list[4] = room;
  EXPECT_EQ(stubAct(0, 283, list.data(), std::uint32_t(list.size())), 0u);
  return std::vector<std::uint8_t>(list.begin() + 5, list.begin() + 5 + std::min<std::uint8_t>(list[4], room));
}

// The files of an ISO image, extracted into `out` (returned).
inline std::string ExtractIso(const std::string& iso, const std::string& out) {
  const testrig::RunResult x = testrig::RunTool({"xorriso", "-osirrox", "on:sparse=1m", "-indev", iso, "-extract", "/", out});
  EXPECT_EQ(x.status, 0) << x.err;
  return out;
}

// The blocks a disc backup keeps free on the disc.
inline constexpr std::uint32_t kReserveBlocks = 10240;

}  // namespace disctest
