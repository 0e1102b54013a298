// Scripts copied into the store: never onto themselves, never a half copy.
#include "kadrem/src/StoreScript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kadrem/src/tests/StoreFixture.h"

namespace {

using kadremtest::ReadFile;
using kadremtest::WriteFile;

TEST(StoreScriptTest, CopiesFromOutsideAndKeepsWhatIsInside) {
  kadremtest::TestDir dir;
  const std::string store = dir.Path("Storage");
  mkdir(store.c_str(), 0755);
  mkdir(dir.Path("Storage2").c_str(), 0755);
  WriteFile(store + "/own.qtv", "own script");
  std::string out;
  // The store's own script, reached by a path with a detour: used in place.
  ASSERT_EQ(CopyScriptIntoStore(store, store + "/../Storage/./own.qtv", &out), 0u);
  EXPECT_EQ(out, store + "/own.qtv");
  EXPECT_EQ(ReadFile(store + "/own.qtv"), "own script");
  // Through a link to it: the same file, not copied onto itself.
  ASSERT_EQ(symlink((store + "/own.qtv").c_str(), dir.Path("link.qtv").c_str()), 0);
  WriteFile(dir.Path("Storage2/own.qtv"), "sibling script");
  ASSERT_EQ(CopyScriptIntoStore(store, dir.Path("link.qtv"), &out), 0u);
  EXPECT_EQ(ReadFile(store + "/own.qtv"), "own script");
  // A sibling folder whose name begins alike is outside: copied in.
  ASSERT_EQ(CopyScriptIntoStore(store, dir.Path("Storage2/own.qtv"), &out), 0u);
  EXPECT_EQ(out, store + "/own.qtv");
  EXPECT_EQ(ReadFile(store + "/own.qtv"), "sibling script");
  EXPECT_NE(access((store + "/own.qt_").c_str(), F_OK), 0);
}

TEST(StoreScriptTest, RefusesMissingAndOversizedScripts) {
  kadremtest::TestDir dir;
  const std::string store = dir.Path("s");
  mkdir(store.c_str(), 0755);
  WriteFile(store + "/big.qtv", "keep");
  WriteFile(dir.Path("big.qtv"), std::string(kMaxScriptBytes + 1, 'x'));
  std::string out = "unchanged";
  EXPECT_EQ(CopyScriptIntoStore(store, dir.Path("big.qtv"), &out), 223u);
  EXPECT_EQ(CopyScriptIntoStore(store, dir.Path("none.qtv"), &out), 2u);
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(ReadFile(store + "/big.qtv"), "keep");
  WriteFile(dir.Path("limit.qtv"), std::string(kMaxScriptBytes, 'y'));
  ASSERT_EQ(CopyScriptIntoStore(store, dir.Path("limit.qtv"), &out), 0u);
  EXPECT_EQ(ReadFile(out).size(), kMaxScriptBytes);
}

}  // namespace
