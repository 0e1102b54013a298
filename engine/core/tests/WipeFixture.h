#pragma once
// The engine's wipe actions over image disks: a step is opened, wipes are
// queued and applied, and the reports the engine asks question 276 with are
// kept for the test.
#include "engine/core/WipeActions.h"

#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/core/WipeEnumerators.h"
#include "engine/core/WipeMethods.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

namespace wipetest {


using testrig::Fs;
using testrig::PartSpan;

inline std::vector<WipeReport> g_reports;
inline std::vector<int> g_questions;
inline int g_confirm = 1;

inline int OnQuestion(int question, int additional) {
  g_questions.push_back(question);
  if (question == 276) {
    ZRecordBuffer* b = ResolveBuffer(static_cast<ZHandle>(additional));
    WipeReport r{};
    if (b && LoadRecord(r, b->data, b->capacity)) g_reports.push_back(r);
    return 1;
  }
  if (question == 1) return g_confirm;
  return 1;
}

inline const std::map<std::string, std::string> kFatFiles = {{"DOCS/README.TXT", std::string(5000, 'r')},
                                                      {"DATA.BIN", std::string(70000, '\x5a')}};
inline const std::map<std::string, std::string> kExtFiles = {{"docs/notes.txt", "ext notes\n"},
                                                      {"blob", std::string(90000, 'b')}};
inline const std::map<std::string, std::string> kNtfsFiles = {{"notes.txt", "ntfs notes\n"},
                                                       {"big.bin", std::string(120000, 'n')}};

// The volume holds exactly these files, as one extraction by the file
// system's own tools shows them.
inline void ExpectVolumeFiles(const std::string& volume, Fs fs, const std::map<std::string, std::string>& files) {
  testrig::TempDir tree;
  ASSERT_TRUE(testrig::ExtractVolume(volume, fs, tree.File("files")));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, fs), testrig::TreeManifest(tree.File("files"))),
            "");
}

// Sectors of a range that are entirely one byte value.
inline std::uint64_t SectorsFilledWith(const std::string& image, std::uint64_t first, std::uint64_t count, char value) {
  const std::string data = testrig::ReadRange(image, first * 512, count * 512);
  std::uint64_t n = 0;
  for (std::uint64_t s = 0; s < count; ++s) {
    bool all = true;
    for (std::size_t i = 0; i < 512 && all; ++i) all = data[s * 512 + i] == value;
    n += all;
  }
  return n;
}

class WipeActionsTest : public EngineTest {
 protected:
  void SetUp() override {
    g_reports.clear();
    g_questions.clear();
    g_confirm = 1;
  }
  void Begin(const std::vector<std::string>& layouts, bool unattended = true) {
    StartEngine(layouts);
    std::uint8_t mode[4] = {static_cast<std::uint8_t>(unattended ? 2 : 1), 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
    SetCritAnsHandler(OnQuestion);
  }
  // The engine again over the same images, so the model sees what the
  // test wrote after the start.
  void Reload(bool unattended = true) {
    ASSERT_EQ(Restart(0), 0u);
    std::uint8_t mode[4] = {static_cast<std::uint8_t>(unattended ? 2 : 1), 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
    SetCritAnsHandler(OnQuestion);
  }
  void TearDown() override {
    SetCritAnsHandler(nullptr);
    EngineTest::TearDown();
  }
  EngineError Apply(std::uint32_t step) {
    std::uint8_t rec[4] = {};
    return stubAct(step, 262, rec, 4);
  }
  static CHardDisk* DiskOf(std::uint32_t step) { return ResolveStep(step)->GetPc()->FindDiskByIndex(0); }
  static std::uint32_t At(std::uint32_t step, std::uint32_t sector) {
    CPartitionBase* p = DiskOf(step)->GetPartitionAtSector(sector);
    return p ? p->GetHandle() : 0;
  }
  static EngineError Advanced(std::uint32_t step, std::uint32_t object, std::uint32_t method, std::uint16_t verify,
                              std::uint32_t whole) {
    AdvancedWipeRequest r{};
    r.object = object;
    r.method = method;
    r.verify = verify;
    r.wholeObject = whole;
    return stubAct(step, 546, &r, sizeof r);
  }
  // Queues a wipe of the partition at a sector (0: the disk) in a new step
  // and applies it.
  void AdvancedAndApply(std::uint32_t sector, std::uint32_t method, std::uint16_t verify, std::uint32_t whole,
                        EngineError expect = 0) {
    const std::uint32_t step = OpenStep();
    const std::uint32_t object = sector ? At(step, sector) : DiskOf(step)->GetHandle();
    ASSERT_EQ(Advanced(step, object, method, verify, whole), 0u);
    EXPECT_TRUE(g_reports.empty());  // nothing is sent while the step is built
    EXPECT_EQ(Apply(step), expect);
  }
};

// One disk with a FAT, an ext2 and an NTFS primary and, in the extended
// partition, a partition this engine cannot read and an ext3 logical (both
// 1 MiB aligned, so their boot records are not one track before them).
inline constexpr const char* kMixed =
    "label: dos\n"
    "start=2048, size=16384, type=1\n"
    "start=18432, size=16384, type=83\n"
    "start=34816, size=16384, type=7\n"
    "start=51200, size=79872, type=5\n"
    "start=53248, size=16384, type=83\n"
    "start=71680, size=20480, type=83\n";

}  // namespace wipetest
