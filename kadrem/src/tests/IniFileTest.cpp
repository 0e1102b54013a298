// The INI library: parsing, writing back, and values that cannot add lines.
#include "kadrem/src/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kadrem/src/tests/TestDir.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string Value(IniFile* ini, const char* section, const char* key) {
  char buf[256];
  return IniReadSectionText(ini, section, key, buf, sizeof buf) < 0 ? "<none>" : buf;
}

TEST(IniFileTest, ParsesKeysSectionsAndRepeats) {
  kadremtest::TestDir dir;
  const std::string p = dir.Path("a.ini");
  Write(p, "top=1\r\n[ S1 ]junk\n  key one  =  value with  blanks  \n[s1]\nk2=x\nk2=y\n=novalue\nnoequals\n\f[S2]\rz=\x1a[S3]\nq=1\n");
  IniFile* ini = IniOpen(p.c_str(), "r");
  ASSERT_NE(ini, nullptr);
  EXPECT_EQ(Value(ini, "", "top"), "1");
  EXPECT_EQ(Value(ini, "s1", "KEY ONE"), "value with  blanks");
  EXPECT_EQ(Value(ini, "S1", "k2"), "y");
  EXPECT_EQ(Value(ini, "S2", "z"), "");
  EXPECT_EQ(Value(ini, "S3", "q"), "<none>");  // byte 26 ends the file
  unsigned u = 7;
  EXPECT_EQ(IniReadSectionUnsigned(ini, "S1", "k2", &u), -1);
  EXPECT_EQ(IniReadSectionUnsigned(ini, "", "top", &u), 0);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(IniWriteText(ini, "x"), -1);  // read mode
  EXPECT_EQ(IniClose(ini), 0);
  IniFile* cs = IniOpen(p.c_str(), "ri");
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(Value(cs, "s1", "k2"), "y");
  EXPECT_EQ(Value(cs, "S1", "k2"), "<none>");
  EXPECT_EQ(Value(cs, "S1", "KEY ONE"), "<none>");
  IniClose(cs);
}

TEST(IniFileTest, RefusesBadFilesAndModes) {
  kadremtest::TestDir dir;
  const std::string p = dir.Path("z.ini");
  Write(p, std::string("[a]\nk=v\0w\n", 11));
  errno = 0;
  EXPECT_EQ(IniOpen(p.c_str(), "r"), nullptr);
  EXPECT_EQ(IniOpen(dir.Path("missing.ini").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(IniOpen(p.c_str(), "rbb"), nullptr);
  EXPECT_EQ(IniOpen(p.c_str(), "x"), nullptr);
  EXPECT_EQ(IniOpen("", "r"), nullptr);
  // A path that exists but cannot be read is never made anew in write mode.
  const std::string folder = dir.Path("folder.ini");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(IniOpen(folder.c_str(), "w"), nullptr);
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(access((folder.substr(0, folder.size() - 1) + "~").c_str(), F_OK), 0);
}

TEST(IniFileTest, WritesBackAlignedWithSectionsInOrder) {
  kadremtest::TestDir dir;
  const std::string p = dir.Path("w.ini");
  Write(p, "lead=0\n[One]\nA=1\nBB=2\n");
  IniFile* ini = IniOpen(p.c_str(), "wb");
  ASSERT_NE(ini, nullptr);
  IniLocateSection(ini, "one");
  IniLocateKey(ini, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
  EXPECT_EQ(IniWriteText(ini, "long"), 0);
  IniLocateKey(ini, "a");
  EXPECT_EQ(IniWriteText(ini, "one"), 0);
  EXPECT_EQ(IniLocateSection(ini, "New"), -1);
  IniLocateKey(ini, "k");
  EXPECT_EQ(IniWriteText(ini, "v"), 0);
  EXPECT_EQ(IniClose(ini), 0);
  // Mean key length 11 in [One]: the 30-character name keeps its length.
  EXPECT_EQ(Read(p),
            "lead=0\r\n\r\n"
            "[One]\r\nA          =one\r\nBB         =2\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ0123=long\r\n\r\n"
            "[New]\r\nk=v\r\n\r\n");
  EXPECT_EQ(Read(dir.Path("w.in~")), "lead=0\n[One]\nA=1\nBB=2\n");  // the backup
}

TEST(IniFileTest, ValuesCannotAddLines) {
  kadremtest::TestDir dir;
  const std::string p = dir.Path("inj.ini");
  IniFile* ini = IniOpen(p.c_str(), "w");
  ASSERT_NE(ini, nullptr);
  IniLocateSection(ini, "Task0");
  for (const char* bad : {"x\nScript=evil.qtv", "x\rScript=evil", "x\f[Task1]", "x\x1a"}) {
    IniLocateKey(ini, "Description");
    EXPECT_EQ(IniWriteText(ini, bad), -1) << bad;
  }
  IniLocateKey(ini, "Name");
  EXPECT_EQ(IniWriteText(ini, "ok"), 0);
  EXPECT_EQ(IniClose(ini), 0);
  EXPECT_EQ(Read(p), "[Task0]\r\nName=ok\r\n\r\n");
  // A key before the first section is written first, without a section line.
  IniFile* empty = IniOpen(p.c_str(), "w");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(IniLocateSection(empty, ""), 0);  // keys before any section line
  IniLocateKey(empty, "k");
  EXPECT_EQ(IniWriteText(empty, "v"), 0);
  EXPECT_EQ(IniClose(empty), 0);
  EXPECT_EQ(Read(p), "k=v\r\n\r\n[Task0]\r\nName=ok\r\n\r\n");
}

}  // namespace
