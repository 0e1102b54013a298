// The operation journal stubact.log: the blocks' edge cases (the scripted
// session against a golden file runs through engine_driver, in enginehost).
#include "engine/core/Journal.h"

#include "bio/TextLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/core/tests/JournalScrub.h"

namespace {

using journaltest::ScrubTimes;

class JournalTest : public EngineTest {
 protected:
  std::string Log() {
    Journal()->Flush(ResolveStep(0));
    return ScrubTimes(testrig::ReadFile(EngineFolder() + "/stubact.log"));
  }
  // The text written by one action, from its separator on.
  std::string Entry(std::int32_t action, std::vector<std::uint8_t> rec, std::uint32_t step = 0) {
    const std::size_t before = Log().size();
    stubAct(step, action, rec.data(), static_cast<std::uint32_t>(rec.size()));
    return Log().substr(before);
  }
};

}  // namespace

TEST_F(JournalTest, HeaderAndErrorLines) {
  StartEngine();
  // 49 is no queued operation: nothing is written.
  EXPECT_EQ(Entry(49, std::vector<std::uint8_t>(462, 0)), "");
  CStep* root = ResolveStep(0);
  std::uint8_t rec[16] = {};
  const std::size_t before = Log().size();
  EXPECT_EQ(WriteJournalEntry(root, 44, rec, sizeof rec, false, 147), 0u);
  EXPECT_EQ(WriteJournalEntry(root, 44, rec, sizeof rec, true, 131077), 0u);
  const std::string text = Log().substr(before);
  EXPECT_NE(text.find("Error: 147 (0x93)\nInvalid operation code\n"), std::string::npos) << text;
  EXPECT_NE(text.find(">> Error: 131077 (0x20005)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Invalid partition ID"), std::string::npos) << text;  // 0x20005 keeps its own text
  EXPECT_EQ(WriteJournalEntry(root, 44, nullptr, 0, false, 0), 69642u);
  // Switched off (a dry run): nothing.
  SetJournalEnabled(false);
  const std::size_t mark = Log().size();
  WriteJournalEntry(root, 44, rec, sizeof rec, false, 0);
  EXPECT_EQ(Log().size(), mark);
  SetJournalEnabled(true);
}

TEST_F(JournalTest, PartitionBlocks) {
  StartEngine();
  CStep* root = ResolveStep(0);
  const std::uint32_t p0 = HandleOf(0, 13, 0, 0, 1);
  const std::uint32_t p1 = HandleOf(0, 13, 0, 1, 1);
  std::vector<std::uint8_t> del(457, 0);
  zbits::PutLE32(del.data() + 453, p0);
  const std::size_t before = Log().size();
  // A real delete shows the header only; the virtual one the partition.
  WriteJournalEntry(root, 81, del.data(), 457, false, 0);
  std::string text = Log().substr(before);
  EXPECT_EQ(text.find("SOURCE"), std::string::npos) << text;
  WriteJournalEntry(root, 81, del.data(), 457, true, 0);
  text = Log().substr(before);
  EXPECT_NE(text.find(">> SOURCE\n>> DiskNumber: 0 (0x0)\n>> PartitionNumber: 0 (0x0)\n>> Primary: 1 (0x1)\n"),
            std::string::npos)
      << text;

  std::vector<std::uint8_t> merge(400, 0);
  zbits::PutLE32(merge.data() + 4, p0);
  zbits::PutLE32(merge.data() + 8, p1);
  std::memcpy(merge.data() + 324, "/merged", 8);
  const std::size_t m = Log().size();
  EXPECT_EQ(WriteJournalEntry(root, 299, merge.data(), 400, false, 0), 0u);
  text = Log().substr(m);
  EXPECT_NE(text.find("PARENT\n"), std::string::npos);
  EXPECT_NE(text.find("CHILD\n"), std::string::npos);
  EXPECT_NE(text.find("DIRECTORY: /merged\n"), std::string::npos);
  EXPECT_EQ(text.find("PARAMETERS"), std::string::npos);

  std::vector<std::uint8_t> check(164, 0);
  zbits::PutLE32(check.data(), p1);
  check[160] = 1;
  const std::size_t c = Log().size();
  EXPECT_EQ(WriteJournalEntry(root, 327, check.data(), 164, false, 0), 0u);
  text = Log().substr(c);
  EXPECT_NE(text.find("fix errors: 4294967295 (0xFFFFFFFF)\ncheck for bad: 0 (0x0)\n"), std::string::npos) << text;
  // A record of the wrong size ends the block; the prefix is cleared all the same.
  EXPECT_EQ(WriteJournalEntry(root, 327, check.data(), 163, true, 0), 65683u);
  EXPECT_STREQ(Journal()->prefix(), "");
  // An object that names nothing ends the block with 69642.
  std::vector<std::uint8_t> wipe(164, 0);
  EXPECT_EQ(WriteJournalEntry(root, 269, wipe.data(), 164, false, 0), 69642u);
}

TEST_F(JournalTest, PasswordsInQueuedRecordsStayOutOfTheJournal) {
  StartEngine();
  const std::uint32_t p0 = HandleOf(0, 13, 0, 0, 1);
  std::vector<std::uint8_t> backup(1400, 0);
  zbits::PutLE32(backup.data() + 4, p0);
  std::memcpy(backup.data() + 32, "hunter2", 8);  // the archive password
  std::memcpy(backup.data() + 1210, "/backups/a.arc", 15);
  std::string text = Entry(274, backup);
  EXPECT_NE(text.find(">> Encrypted: 1 (0x1)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(">> Archive: /backups/a.arc\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

  std::vector<std::uint8_t> restore(400, 0);
  zbits::PutLE32(restore.data() + 4, p0);
  std::memcpy(restore.data() + 188, "hunter2", 8);
  text = Entry(272, restore);
  EXPECT_NE(text.find(">> TARGET\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}
