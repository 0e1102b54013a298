// Hostile records for every action: random lengths, random bytes and handles
// of live objects in random places. Nothing may crash or write outside the
// record (the sanitizers watch), and the engine keeps working afterwards.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/Packed.h"
#include "engine/core/ActCodeTable.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"

namespace {
class RobustnessTest : public EngineTest {};
}  // namespace

TEST_F(RobustnessTest, RandomRecordsForEveryAction) {
  StartEngine();
  std::uint8_t s[4] = {};
  ASSERT_EQ(stubAct(0, 258, s, 4), 0u);
  const std::uint32_t handles[] = {HandleOf(0, 13, 0, 0, 1), HandleOf(0, 13, 0, 1, 1), HandleOf(0, 8, 0, 0, 0),
                                   HandleOf(0, 4, 0, 0, 0), zbits::GetLE32(s), 0x7FFFFFF0u, 1, 2, 3};
  std::mt19937 rng(12345);
  std::vector<std::int32_t> codes;
  CActCodeTable* table = GetActCodeTable(false);
  for (std::uint32_t i = 0; i < table->GetCount(); ++i) codes.push_back(table->GetAt(i)->GetCode());
  for (std::int32_t extra : {-5, 0, 7, 64, 122, 127, 255, 330, 331, 511, 767, 781, 100000}) codes.push_back(extra);
  for (std::int32_t code : codes) {
    if (code == 257) continue;  // its record is a function
    for (int round = 0; round < 40; ++round) {
      const std::uint32_t length = rng() % 1800;
      std::vector<std::uint8_t> rec(length);
      for (auto& b : rec) b = static_cast<std::uint8_t>(rng());
      // Handles of live objects at random word positions, and marker bytes set.
      for (int k = 0; k < 6 && length >= 4; ++k)
        zbits::PutLE32(rec.data() + (rng() % (length - 3)), handles[rng() % std::size(handles)]);
      const std::uint32_t step = (round % 3 == 0) ? zbits::GetLE32(s) : 0;
      stubAct(step, code, rec.empty() ? nullptr : rec.data(), length);
    }
  }
  // Still a working engine.
  std::uint8_t version[923] = {};
  EXPECT_EQ(stubAct(0, 284, version, sizeof version), 0u);
  EXPECT_NE(ResolveStep(0), nullptr);
}
