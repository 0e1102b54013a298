// The model's probe gives way to the core's once the core is registered:
// over volumes made by the real formatters both tell the same kind, size,
// cluster size and label, so nothing the model shows changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/model/FsProbe.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

using testrig::Fs;

TEST(ProbeHook, TheCoreTellsWhatTheModelTold) {
  const std::string dir = testrig::SharedImage("fscore-probe-volumes");
  ASSERT_FALSE(dir.empty());
  for (const corefix::ProbeVolume& c : corefix::kProbeVolumes) {
    SCOPED_TRACE(int{c.kind});
    const std::string volume = dir + "/" + std::to_string(c.kind);
    const FsSectorReader read = [&volume](std::uint64_t s, std::uint32_t n, void* b) -> EngineError {
      const std::string data = testrig::ReadRange(volume, s * 512, std::uint64_t{n} * 512);
      if (data.size() != std::size_t{n} * 512) return 128;
      std::memcpy(b, data.data(), data.size());
      return 0;
    };
    PartitionRecord model{}, core{};
    model.sectorCount = core.sectorCount = static_cast<std::uint32_t>(c.bytes / 512);
    SetFsProbeHook(nullptr);
    ASSERT_EQ(RunFsProbe(read, &model), 0u);
    SetFsProbeHook(CoreProbeHook);
    ASSERT_EQ(RunFsProbe(read, &core), 0u);
    SetFsProbeHook(nullptr);
    EXPECT_EQ(core.fsKind, c.kind);
    EXPECT_EQ(core.fsKind, model.fsKind);
    EXPECT_EQ(core.fsSectors, model.fsSectors);
    EXPECT_EQ(core.sectorsPerCluster, model.sectorsPerCluster);
    EXPECT_EQ(std::string(core.label, 11), std::string(model.label, 11));
    // Used space never falls below what the file system itself holds. A
    // swap area holds nothing a resize keeps: only its header page (and bad
    // pages, none here) count, so that it shrinks.
    if (c.kind == fscore::kFsSwap0 || c.kind == fscore::kFsSwap1)
      EXPECT_EQ(core.usedSectors, 8u);
    else
      EXPECT_GE(core.usedSectors, model.usedSectors);
  }
  // Nothing there: the core says so as the model did.
  const FsSectorReader zeros = [](std::uint64_t, std::uint32_t n, void* b) -> EngineError {
    std::memset(b, 0, std::size_t{n} * 512);
    return 0;
  };
  PartitionRecord none{};
  none.sectorCount = 4096;
  EXPECT_NE(CoreProbeHook(zeros, &none), 0u);
}

}  // namespace
