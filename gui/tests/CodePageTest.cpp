// The code-page information files the build made from iconv's tables, read
// by the program's loader: every byte, pair and UTF-16 value converts as
// iconv converts it; damaged files are refused before any table is used.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "gui/GuiEnv.h"
#include "gui/regional/CodePage.h"
#include "tests/fixtures/Fixtures.h"

namespace {
namespace fs = std::filesystem;

std::string NlsFolder() { return std::string(ProgramFolder()) + "/nls"; }

// What iconv makes of the bytes (UTF-16 units), or nothing when it refuses.
bool IconvDecode(iconv_t cd, const std::string& in, std::u16string* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char16_t buffer[8];
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size(), room = sizeof buffer;
  char* dst = reinterpret_cast<char*>(buffer);
  if (iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1) || left) return false;
  out->assign(buffer, (sizeof buffer - room) / 2);
  return true;
}

bool IconvEncode(iconv_t cd, char16_t u, std::string* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char buffer[8];
  char* src = reinterpret_cast<char*>(&u);
  std::size_t left = 2, room = sizeof buffer;
  char* dst = buffer;
  if (iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1) || left) return false;
  out->assign(buffer, sizeof buffer - room);
  return true;
}

TEST(CodePages, EveryCodePointConvertsAsIconvConvertsIt) {
  for (const int number : {437, 850, 866, 1251, 932}) {
    SCOPED_TRACE(number);
    CCodePage cp;
    ASSERT_EQ(cp.Load(NlsFolder().c_str(), static_cast<std::uint16_t>(number), kCpEncode | kCpDecode), 0u);
    EXPECT_EQ(cp.loaded, kCpEncode | kCpDecode);
    EXPECT_EQ(cp.doubleByte != 0, number == 932);
    const std::string name = "CP" + std::to_string(number);
    iconv_t dec = iconv_open("UTF-16LE", name.c_str()), enc = iconv_open(name.c_str(), "UTF-16LE");
    ASSERT_NE(dec, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(enc, reinterpret_cast<iconv_t>(-1));
    int decoded = 0, encoded = 0;
    // Bytes, and for the double-byte code page every pair after a lead byte.
    for (int b = 1; b < 256; ++b) {
      std::vector<std::string> inputs;
      if (cp.leadIndex[b] >= 0) {
        for (int c = 1; c < 256; ++c) inputs.push_back({static_cast<char>(b), static_cast<char>(c)});
      } else {
        inputs.push_back(std::string(1, static_cast<char>(b)));
      }
      for (const std::string& in : inputs) {
        std::u16string want;
        char16_t got[4] = {};
        const int n = CodePageToUnicode(&cp, in.c_str(), 4, got);
        if (IconvDecode(dec, in, &want) && want.size() == 1) {
          ASSERT_EQ(n, 1) << b;
          ASSERT_EQ(got[0], want[0]) << std::hex << b << " " << int(static_cast<unsigned char>(in.back()));
          ++decoded;
        } else {
          ASSERT_EQ(got[0], u'?') << "what iconv does not decode is shown as a question mark";
        }
      }
    }
    for (std::uint32_t u = 1; u < 0x10000; ++u) {
      if (u >= 0xD800 && u < 0xE000) continue;
      const char16_t text[2] = {static_cast<char16_t>(u), 0};
      char got[4] = {};
      const int lost = UnicodeToCodePage(&cp, text, sizeof got, got);
      std::string want;
      if (IconvEncode(enc, static_cast<char16_t>(u), &want) && !want.empty() && want[0] != 0) {
        ASSERT_EQ(lost, 0) << std::hex << u;
        ASSERT_EQ(std::string(got), want) << std::hex << u;
        // And back again.
        char16_t back[4] = {};
        std::u16string again;
        if (IconvDecode(dec, want, &again) && again.size() == 1) {
          ASSERT_EQ(CodePageToUnicode(&cp, got, 4, back), 1);
          ASSERT_EQ(back[0], again[0]);
        }
        ++encoded;
      } else {
        ASSERT_EQ(std::string(got), "?") << std::hex << u;
        ASSERT_EQ(lost, u == '?' ? 0 : 1) << std::hex << u;
      }
    }
    iconv_close(dec);
    iconv_close(enc);
    EXPECT_GT(decoded, number == 932 ? 7000 : 200);
    EXPECT_GT(encoded, number == 932 ? 7000 : 200);
  }
}

// A code-page file put together from its parts, for the damaged cases.
struct CpiParts {
  std::uint16_t number = 900;
  std::uint8_t version = 1, doubleByte = 0;
  std::string names = std::string("Test\0\0", 6);
  std::vector<std::uint8_t> bytes, leads, reverse;
  std::uint8_t leadCount = 0;
  std::uint16_t rangeCount = 0;
  // Overrides of the header's sizes (0: the real size).
  std::uint32_t bytesSize = 0, reverseSize = 0;

  static std::vector<std::uint8_t> Table(int first, int last, std::uint16_t base) {
    std::vector<std::uint8_t> t = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last)};
    for (int b = first; b <= last; ++b) {
      t.push_back(static_cast<std::uint8_t>(base + b - first));
      t.push_back(static_cast<std::uint8_t>((base + b - first) >> 8));
    }
    return t;
  }
  void Ranges(std::initializer_list<std::array<std::uint16_t, 3>> list, std::size_t dataBytes) {
    reverse.clear();
    rangeCount = 0;
    for (const auto& r : list) {
      for (std::uint16_t v : r) {
        reverse.push_back(static_cast<std::uint8_t>(v));
        reverse.push_back(static_cast<std::uint8_t>(v >> 8));
      }
      ++rangeCount;
    }
    for (std::size_t i = 0; i < dataBytes; ++i) reverse.push_back(static_cast<std::uint8_t>(0x80 + i));
  }
  CpiParts() {
    bytes = Table(0x80, 0xFF, 0x400);
    Ranges({{0x0400, 0x047F, 0}}, 128);
  }
  void Write(const std::string& path) const {
    CpiHeader h{};
    h.codePage = number;
    h.version = version;
    h.doubleByte = doubleByte;
    std::uint32_t at = sizeof h;
    h.namesOffset = at;
    h.namesSize = static_cast<std::uint32_t>(names.size());
    at += h.namesSize;
    h.byteTableOffset = at;
    h.byteTableSize = bytesSize ? bytesSize : static_cast<std::uint32_t>(bytes.size());
    at += static_cast<std::uint32_t>(bytes.size());
    h.leadCount = leadCount;
    h.leadOffset = at;
    h.leadSize = static_cast<std::uint32_t>(leads.size());
    at += h.leadSize;
    h.rangeCount = rangeCount;
    h.reverseOffset = at;
    h.reverseSize = reverseSize ? reverseSize : static_cast<std::uint32_t>(reverse.size());
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(&h), sizeof h);
    f.write(names.data(), static_cast<std::streamsize>(names.size()));
    for (const auto* v : {&bytes, &leads, &reverse}) f.write(reinterpret_cast<const char*>(v->data()), v->size());
  }
};

TEST(CodePages, DamagedFilesAreRefusedWithTheirError) {
  testrig::TempDir dir;
  const std::string folder = dir.path();
  struct Case {
    const char* name;
    std::function<void(CpiParts&)> change;
    EngineError expected;
  } cases[] = {
      {"sound", [](CpiParts&) {}, 0},
      {"version 2", [](CpiParts& p) { p.version = 2; }, 65601},
      {"another number", [](CpiParts& p) { p.number = 901; }, 65601},
      // 0x80..0xFF: two bytes of range and 128 values are 258 bytes.
      {"byte table 260 bytes for 0x80-0xFF", [](CpiParts& p) { p.bytes.push_back(0), p.bytes.push_back(0); }, 65601},
      {"byte table first above last", [](CpiParts& p) { std::swap(p.bytes[0], p.bytes[1]); }, 65601},
      {"byte table past the file's end", [](CpiParts& p) { p.bytesSize = 0x7FFFFFF0; }, 65601},
      {"no reverse ranges", [](CpiParts& p) { p.Ranges({}, 16); }, 65601},
      {"reverse data too short", [](CpiParts& p) { p.Ranges({{0x0400, 0x047F, 0}}, 127); }, 65601},
      {"range may begin at the previous one's end",
       [](CpiParts& p) { p.Ranges({{0x0000, 0x00FF, 0}, {0x00FF, 0x0200, 256}}, 256 + 258); }, 0},
      {"ranges out of order",
       [](CpiParts& p) { p.Ranges({{0x0100, 0x01FF, 0}, {0x0000, 0x00FF, 256}}, 512); }, 65601},
      {"reverse table past the file's end", [](CpiParts& p) { p.reverseSize = 0xFFFFFF00; }, 65601},
      {"lead bytes without their zero",
       [](CpiParts& p) {
         p.doubleByte = 1, p.leadCount = 1;
         p.leads = {0x81, 1, 0, 0, 0, 0x40, 0x40, 0, 0};
         p.leads.push_back(0);
       }, 65601},
      {"lead sub-table past the table",
       [](CpiParts& p) {
         p.doubleByte = 1, p.leadCount = 1;
         p.leads = {0x81, 0, 6, 0, 0, 0, 0x40, 0x41, 0, 0};
       }, 65601},
      {"double-byte reverse data holds two bytes a code",
       [](CpiParts& p) {
         p.doubleByte = 1, p.leadCount = 1;
         p.leads = {0x81, 0, 6, 0, 0, 0, 0x40, 0x40, 0x34, 0x12};
       }, 65601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpiParts parts;
    c.change(parts);
    parts.Write(folder + "/900.CPI");
    CCodePage cp;
    EXPECT_EQ(cp.Load(folder.c_str(), 900, kCpEncode | kCpDecode), c.expected);
    EXPECT_EQ(cp.loaded != 0, c.expected == 0) << "a refused file is never taken as loaded";
  }
  // A file cut inside its header.
  CpiParts().Write(folder + "/900.CPI");
  ASSERT_EQ(::truncate((folder + "/900.CPI").c_str(), 100), 0);
  CCodePage cut;
  EXPECT_EQ(cut.Load(folder.c_str(), 900, kCpDecode), 65601u);
  // A table cut off at the file's end.
  CpiParts().Write(folder + "/900.CPI");
  ASSERT_EQ(::truncate((folder + "/900.CPI").c_str(), static_cast<off_t>(fs::file_size(folder + "/900.CPI") - 3)), 0);
  EXPECT_EQ(cut.Load(folder.c_str(), 900, kCpEncode), 65601u);
  EXPECT_EQ(cut.Load(folder.c_str(), 900, kCpDecode), 0u) << "the byte table is whole";
  // Missing, and a folder path past the limit.
  EXPECT_EQ(cut.Load(folder.c_str(), 901, kCpDecode), 65601u);
  EXPECT_EQ(cut.Load(std::string(1020, 'a').c_str(), 900, kCpDecode), 69655u);
}

TEST(CodePages, FolderSearchNamesAndCache) {
  testrig::TempDir dir;
  const std::string program = dir.File("bin");
  fs::create_directories(program);
  fs::create_directories(dir.File("nls/x.cpi"));
  char out[1024];
  EXPECT_NE(FolderHasCodePageFiles(dir.File("nls").c_str()), 0) << "a directory named x.cpi is no code-page file";
  // A lower-case name is found: the list shows its number, the names read,
  // and the search from the program's folder takes ../nls/.
  CpiParts parts;
  parts.number = 866;
  parts.names = std::string("Russian\0Cyrillic\0\0", 18);
  parts.Write(dir.File("nls/866.cpi"));
  EXPECT_EQ(FolderHasCodePageFiles(dir.File("nls").c_str()), 0);
  ASSERT_EQ(FindNlsFolder(program.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir.File("nls") + "/");
  char tiny[10];
  EXPECT_NE(FindNlsFolder(program.c_str(), tiny, sizeof tiny), 0) << "a result that does not fit is not given";
  int numbers[4] = {}, count = 4;
  EXPECT_EQ(ListCodePageFiles(out, &count, numbers), 1);
  EXPECT_EQ(numbers[0], 866);
  char names[64];
  ASSERT_EQ(ReadCodePageNames(out, 866, sizeof names, names), 0u);
  EXPECT_STREQ(names, "Russian");
  EXPECT_STREQ(names + 8, "Cyrillic");
  EXPECT_EQ(ReadCodePageNames(out, 867, sizeof names, names), 65601u);
  char small[6];
  ASSERT_EQ(ReadCodePageNames(out, 866, sizeof small, small), 0u);
  EXPECT_EQ(std::string(small, 6), std::string("Russ\0\0", 6)) << "always ended by an empty name";

  // The cache: slot 1 answers for slot 0, a failed load records nothing.
  SetProgramFolder(program.c_str());
  CCodePage* a = GetCodePage(866, 1, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetCodePage(866, 0, false), a);
  const ZHandle h = a->Handle();
  EXPECT_EQ(CodePageOfHandle(h), a);
  EXPECT_EQ(GetCodePage(437, 0, false), nullptr);
  parts.number = 437;
  parts.Write(dir.File("nls/437.CPI"));
  CCodePage* b = GetCodePage(437, 0, false);
  ASSERT_NE(b, nullptr) << "the next request loads again";
  EXPECT_EQ(GetCodePage(0, 0, false), nullptr);
  ReleaseCodePages();
  EXPECT_EQ(CodePageOfHandle(h), nullptr) << "the engine's handle of a freed code page finds nothing";
  SetProgramFolder(nullptr);
}

TEST(CodePages, ConversionLimits) {
  testrig::TempDir dir;
  CpiParts parts;  // 0x80-0xFF decode to U+0400..; U+0400..047F encode to 0x80..
  parts.Write(dir.File("900.CPI"));
  CCodePage cp;
  ASSERT_EQ(cp.Load(dir.path().c_str(), 900, kCpEncode | kCpDecode), 0u);
  char16_t wide[8] = {1, 1, 1};
  EXPECT_EQ(CodePageToUnicode(&cp, "A\x81", 8, wide), 2);
  EXPECT_EQ(wide[0], u'?') << "0x41 lies before the table's first byte";
  EXPECT_EQ(wide[1], u'\u0401');
  EXPECT_EQ(CodePageToUnicode(&cp, "\x81\x82\x83", 3, wide), 2);
  EXPECT_EQ(wide[2], 0);
  EXPECT_EQ(CodePageToUnicode(&cp, "\x81", 0, wide), 0);
  EXPECT_EQ(CodePageToUnicode(nullptr, "\x81", 8, wide), 0);
  EXPECT_EQ(CodePageToUnicode(&cp, nullptr, 8, wide), -1);
  const char16_t three[] = {0x400, 0x401, 0x402, 0};
  char narrow[8] = "xxxxxxx";
  EXPECT_EQ(UnicodeToCodePage(&cp, three, 3, narrow), 0);
  EXPECT_EQ(std::string(narrow), "\x80\x81") << "three characters into three bytes: two codes and the zero";
  const char16_t lost[] = {u'?', 0x4E2D, 0x47F, 0};
  EXPECT_EQ(UnicodeToCodePage(&cp, lost, 8, narrow), 1) << "a real question mark is not lost";
  EXPECT_EQ(std::string(narrow), "??\xFF");
  CCodePage decodeOnly;
  ASSERT_EQ(decodeOnly.Load(dir.path().c_str(), 900, kCpDecode), 0u);
  EXPECT_EQ(UnicodeToCodePage(&decodeOnly, three, 8, narrow), -1) << "without the encoding direction";

  // A double-byte pair that does not fit wholly is left out: a lone lead
  // byte would swallow the byte after it when the text is read back.
  CCodePage sjis;
  ASSERT_EQ(sjis.Load(NlsFolder().c_str(), 932, kCpEncode | kCpDecode), 0u);
  const char16_t kanji[] = {u'A', 0x65E5, 0};
  EXPECT_EQ(UnicodeToCodePage(&sjis, kanji, 3, narrow), 0);
  EXPECT_EQ(std::string(narrow), "A");
  EXPECT_EQ(CodePageToUnicode(&sjis, "\x93\xfa", 8, wide), 1);
  EXPECT_EQ(wide[0], 0x65E5);
  EXPECT_EQ(CodePageToUnicode(&sjis, "A\x93", 8, wide), 1) << "a lead byte without its partner ends the text";
}

}  // namespace
