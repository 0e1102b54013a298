// The amounts and percentages a disk copy hands to the progress window,
// with the whole engine: a FAT32 and an ext3 volume holding files, copied
// onto a blank disk, as the recovery program's one-button copy does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "enginehost/WholeEngine.h"

namespace {

using testrig::Fs;

// Words of the counters record: copied so far, total to copy.
constexpr int kCopied = 7;
constexpr int kTotal = 8;

struct Amounts {
  std::uint32_t copied, total;
};
std::vector<Amounts> g_amounts;
// The percentages of the overall and the operation's level, as sent.
std::vector<std::uint32_t> g_percents[2];

// The window shows the amounts of kind 1 records.
int Times(std::uint32_t, std::uint32_t kind, const std::uint32_t* t) {
  if (kind == 1 && t && (t[kCopied] || t[kTotal])) g_amounts.push_back({t[kCopied], t[kTotal]});
  return 0;
}
int Percent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  if (level < 2) g_percents[level].push_back(percent);
  return 0;
}

// A FAT32 and an ext3 volume holding files, copied onto a blank disk by a
// step applied with the progress callbacks the test reads.
class DiskCopyProgress : public EngineTest {
 protected:
  void Copy() {
    constexpr std::uint64_t kDisk = 96 * testrig::kMiB;
    const std::string source = m_dir.File("source.img");
    target = m_dir.File("target.img");
    testrig::MakeImage(source, kDisk);
    ASSERT_TRUE(testrig::Sfdisk(
        source, "label: dos\nstart=2048, size=98304, type=c\nstart=100352, size=61440, type=83\n"));
    parts = testrig::ListPartitions(source);
    ASSERT_EQ(parts.size(), 2u);
    testrig::FormatOptions fat;
    fat.files = {{"BIG.BIN", std::string(24 << 20, 'f')}};
    ASSERT_TRUE(testrig::FormatPartition(source, parts[0], Fs::kFat32, fat));
    testrig::FormatOptions ext;
    ext.files = {{"big.bin", std::string(10 << 20, 'e')}};
    ASSERT_TRUE(testrig::FormatPartition(source, parts[1], Fs::kExt3, ext));
    testrig::MakeImage(target, kDisk);

    RegisterWholeEngine();
    StartOnImages({source, target});
    std::uint8_t mode[4] = {2, 0, 0, 0};
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
    // Only these callbacks are ours: the engine keeps its own for the others.
    std::uint8_t table[36] = {};
    zbits::PutLE32(table + 4 * 3, RegisterProgressCallback(3, reinterpret_cast<void*>(&Percent)));
    zbits::PutLE32(table + 4 * 6, RegisterProgressCallback(6, reinterpret_cast<void*>(&Times)));
    ASSERT_EQ(stubAct(0, 289, table, sizeof table), 0u);

    const std::uint32_t s = OpenStep();
    std::vector<std::uint8_t> rec(373, 0);
    zbits::PutLE32(rec.data() + 369, ResolveStep(s)->GetPc()->FindDiskByIndex(0)->GetHandle());
    zbits::PutLE32(rec.data() + 365, ResolveStep(s)->GetPc()->FindDiskByIndex(1)->GetHandle());
    ASSERT_EQ(stubAct(s, 33, rec.data(), 373), 0u);
    g_amounts.clear();
    for (auto& p : g_percents) p.clear();
    std::uint8_t apply[4] = {};
    ASSERT_EQ(stubAct(s, 262, apply, 4), 0u);
  }
  std::string target;
  std::vector<testrig::PartSpan> parts;
};

// The second volume's copy begins after the first one's data is written:
// what is still to copy is never more than the plan has left, shrinks as
// the copy goes on, and is nothing at the end.
TEST_F(DiskCopyProgress, WhatIsStillToCopyOnlyShrinks) {
  ASSERT_NO_FATAL_FAILURE(Copy());
  ASSERT_GE(g_amounts.size(), 10u);

  const std::uint64_t plan = parts[0].sectors + parts[1].sectors;
  std::uint64_t left = plan;
  for (std::size_t i = 0; i < g_amounts.size(); ++i) {
    const Amounts& a = g_amounts[i];
    ASSERT_LE(a.copied, a.total) << i;
    EXPECT_LE(a.total, plan) << i << ": " << a.copied << " copied";
    // A chunk's share of a rate estimate may come back, never a partition.
    EXPECT_LE(a.total - a.copied, left + plan / 100) << i << ": " << a.copied << " of " << a.total;
    left = std::min<std::uint64_t>(left, a.total - a.copied);
  }
  EXPECT_EQ(g_amounts.back().total, g_amounts.back().copied);
  // Both volumes' files, and a fraction of their free space, were written.
  EXPECT_GT(g_amounts.back().copied, (34u << 20) / 512);
  EXPECT_LT(g_amounts.back().copied, plan / 2);
  std::string report;
  for (const testrig::PartSpan& p : testrig::ListPartitions(target)) {
    EXPECT_TRUE(testrig::CheckPartition(target, p, p.type == "c" ? Fs::kFat32 : Fs::kExt3, &report)) << report;
  }
}

// The copy's passes (each volume's count of what to copy, then its data)
// go by under one operation: its percentage and the overall one only grow,
// from 0 to 100 once, each volume's data taking its part of the plan.
TEST_F(DiskCopyProgress, TheCopysPercentagesOnlyGrow) {
  ASSERT_NO_FATAL_FAILURE(Copy());
  for (int level : {0, 1}) {
    const std::vector<std::uint32_t>& p = g_percents[level];
    ASSERT_GE(p.size(), 10u) << level;
    std::string seen;
    for (std::uint32_t v : p) seen += std::to_string(v) + " ";
    for (std::size_t i = 1; i < p.size(); ++i) ASSERT_GE(p[i], p[i - 1]) << "level " << level << ": " << seen;
    EXPECT_EQ(p.back(), 100u) << level;
  }
  // The FAT32 volume is 61 % of the plan: once its data is in, the figure
  // stands there while the ext3 volume's count goes by.
  const std::vector<std::uint32_t>& op = g_percents[1];
  EXPECT_NE(std::find_if(op.begin(), op.end(), [](std::uint32_t v) { return v > 50 && v < 70; }), op.end());
}

}  // namespace
