#pragma once
// What the real tools say of an ext2/ext3 volume after a job, shared by the
// engine's tests and those of the partition jobs: the checker, the block
// count, every file by one debugfs rdump, every attribute by one debugfs
// run, and the walk of a hashed folder's index.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/ext2/tests/Ext2Fixtures.h"

namespace ext2fix {

inline std::uint64_t BlockCountOf(const std::string& volume) {
  const testrig::RunResult r = testrig::RunTool({"dumpe2fs", "-h", volume});
  EXPECT_TRUE(r.ok()) << r.err;
  const std::size_t at = r.out.find("Block count:");
  return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 12));
}

// Every file of a volume, by one extraction into the folder `tree`.
inline std::map<std::string, std::string> RdumpManifest(const std::string& volume, const std::string& tree) {
  std::filesystem::remove_all(tree);
  std::filesystem::create_directories(tree);
  const testrig::RunResult r = testrig::RunTool({"debugfs", "-R", "rdump / " + tree, volume});
  EXPECT_TRUE(r.ok()) << r.err;
  return testrig::TreeManifest(tree);
}

// Every extended attribute of the files of kModernAttributed, by one debugfs
// run of the commands written to `script`.
inline std::string AttributeListing(const std::string& volume, const std::string& script) {
  std::string commands;
  for (const std::string& path : kModernAttributed) commands += "ea_list " + path + "\n";
  testrig::WriteFile(script, commands);
  const testrig::RunResult r = testrig::RunTool({"debugfs", "-f", script, volume});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// The names debugfs -R htree lists in the leaf blocks it walks, each as
// "0x<hash>-<minor hash> (<record length>) <name>" (a regular expression
// over 20,000 of them takes seconds under the sanitizers).
inline std::size_t WalkedNames(const std::string& dump) {
  std::size_t names = 0;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (std::size_t at = dump.find(" ("); at != std::string::npos; at = dump.find(" (", at + 2)) {
    std::size_t b = at;
    while (b > 0 && hex(dump[b - 1])) --b;
    if (b == at || b < 1 || dump[b - 1] != '-') continue;
    std::size_t a = b - 1;
    while (a > 0 && hex(dump[a - 1])) --a;
    if (a + 1 == b || a < 2 || dump.compare(a - 2, 2, "0x") != 0) continue;
    const std::size_t close = dump.find(") ", at + 2);
    if (close != std::string::npos && close > at + 2 && dump.find_first_not_of("0123456789", at + 2) == close)
      ++names;
  }
  return names;
}

// The hashed folder /hash of a volume of today's mke2fs: indexed unless the
// case turns the feature off, with two index levels on 1 KiB blocks, and
// every one of its names walked.
inline void ExpectIndexWalked(const std::string& volume, const ModernCase& v) {
  const testrig::RunResult htree = testrig::RunTool({"debugfs", "-R", "htree /hash", volume});
  const bool hashed = std::find(v.args.begin(), v.args.end(), "^dir_index") == v.args.end();
  EXPECT_EQ(htree.out.find("Root node dump") != std::string::npos, hashed) << htree.out << htree.err;
  if (hashed && v.blockSize == 1024) {
    EXPECT_NE(htree.out.find("Indirect levels: 1"), std::string::npos);
  }
  if (hashed) {
    EXPECT_EQ(WalkedNames(htree.out), EntriesOf(v));
  }
  EXPECT_EQ(htree.err.find("rror"), std::string::npos) << htree.err;
}

}  // namespace ext2fix
