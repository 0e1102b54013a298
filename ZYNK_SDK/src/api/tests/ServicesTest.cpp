/*
 * Checks the SDK's shared services: memory management, string matching, comparison and conversion,
 * upcasing, time, error texts and short names. The string calls mostly go through the one service
 * object, with the string type passed beside untyped pointers. A counting manager takes the place
 * of the shared one where allocations and frees must be seen. The time test changes the process's
 * time zone and has to put it back for whatever runs after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/FileInfo.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace {

// Records what is asked of it so allocation sizes and frees can be checked.
class CCountingManager : public ZYNK::CMemoryManager {
 public:
  void* Malloc(std::uint32_t size) override {
    lastSize = size;
    if (failNext) return nullptr;
    void* p = std::malloc(size);
    // The fill with 0xCC makes sure that zero bytes seen later in CSmall come from the allocation
    // in CMemBased and not from fresh memory.
    std::memset(p, 0xCC, size);
    ++live;
    return p;
  }
  void Free(void* block) override {
    --live;
    std::free(block);
  }
  std::uint32_t lastSize = 0;
  int live = 0;
  bool failNext = false;
};

struct CSmall : ZYNK::CMemBased {
  explicit CSmall(ZYNK::CMemoryManager* m) : CMemBased(m) {}
  // No initializer here: the constructor leaves these bytes as the allocator handed them over,
  // which is what the test looks at.
  unsigned char bytes[10];
};

TEST(MemBased, AllocatesZeroFilledThroughItsManagerAndFreesThere) {
  CCountingManager m;
  CSmall* o = new (&m) CSmall(&m);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(m.lastSize, sizeof(CSmall) + ZYNK::CMemBased::kHeaderSize);
  for (unsigned char b : o->bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(o->GetMemoryManager(), &m);
  EXPECT_EQ(m.live, 1);
  delete o;
  EXPECT_EQ(m.live, 0);
  // With a refusing manager, or none at all, this new yields null and the constructor is not run,
  // so callers test the pointer.
  m.failNext = true;
  EXPECT_EQ(new (&m) CSmall(&m), nullptr);
  EXPECT_EQ(new (static_cast<ZYNK::CMemoryManager*>(nullptr)) CSmall(nullptr), nullptr);
}

TEST(MemoryManager, BaseBodiesWorkByteByByte) {
  CCountingManager m;
  char buf[8] = "abcdefg";
  // Source and target share three bytes: a plain forward copy would smear the first letter over
  // the rest.
  m.Memmove(buf + 1, buf, 4);  // overlapping upwards
  EXPECT_STREQ(buf, "aabcdfg");
  m.Memmove(buf, buf + 1, 4);
  EXPECT_STREQ(buf, "abcddfg");
  EXPECT_EQ(m.Memcmp("ab", "ab", 0), 0);
  // Bytes compare as unsigned and the result is their difference, -254; signed ones would give 1 -
  // (-1) = 2.
  EXPECT_EQ(m.Memcmp("\x01", "\xFF", 1), 1 - 255);
  m.Memset(buf, 'x', 3);
  EXPECT_STREQ(buf, "xxxddfg");
}

int Match(const char* name, const char* mask, std::uint32_t exact) {
  return int(ZYNK_GetStringsService()->MatchMask(ZYNK::STR_CHAR, name, mask, exact));
}
int MatchW(const char16_t* name, const char16_t* mask, std::uint32_t exact) {
  return int(ZYNK_GetStringsService()->MatchMask(ZYNK::STR_UTF16, name, mask, exact));
}

TEST(Strings, MasksMatchAsTheDriverExpects) {
  const int kNo = int(ZYNK::ZYNK_ERR_NOT_FOUND);
  // With exact 0 wildcards work and | parts alternatives; with exact 1 a ? is an ordinary
  // character, so a?c misses abc. Case is ignored both ways. Two results are easy to miss: *.*
  // takes a name without a dot, and an empty name matches x*.
  struct {
    const char* name;
    const char* mask;
    std::uint32_t exact;
    int result;
  } cases[] = {
      {"README.TXT", "*.*", 0, 0}, {"README", "*.*", 0, 0},   {"readme.txt", "*.TXT", 0, 0},
      {"a.doc", "*.txt|*.doc", 0, 0}, {"abc", "ABC", 1, 0},    {"abc", "a?c", 1, kNo},
      {"abc", "a?c", 0, 0},           {"", "x*", 0, 0},        {"a.b.txt", "*.txt", 0, 0},
      {"abc", "abd", 0, kNo},         {"abcd", "abc", 0, kNo}, {"ab", "*", 0, 0},
      // An exact match compares whole names, never a prefix of either.
      {"A", "A_LONGER_NAME.BIN", 1, kNo}, {"A_LONGER_NAME.BIN", "A", 1, kNo},
      {"a_longer_name.bin", "A_LONGER_NAME.BIN", 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.name, c.mask, c.exact), c.result) << c.name << " " << c.mask;
  EXPECT_EQ(MatchW(u"readme.txt", u"*.TXT", 0), 0);
  EXPECT_EQ(MatchW(u"a.doc", u"*.txt|*.doc", 0), 0);
  EXPECT_EQ(MatchW(u"a.dot", u"*.txt|*.doc", 0), kNo);
  EXPECT_EQ(MatchW(u"A", u"A_LONGER_NAME.BIN", 1), kNo);
  EXPECT_EQ(MatchW(u"A_LONGER_NAME.BIN", u"A", 1), kNo);
  EXPECT_EQ(MatchW(u"abc", u"ABC", 1), 0);
  // With a length the name may go on past it (a component of a path); the
  // mask may not.
  EXPECT_EQ(ZYNK_GetStringsService()->MatchnMask(ZYNK::STR_CHAR, "dir/file", "DIR", 3, 1), 0u);
  EXPECT_EQ(ZYNK_GetStringsService()->MatchnMask(ZYNK::STR_CHAR, "dir/file", "DIRX", 3, 1), std::uint32_t(kNo));
}

TEST(Strings, Utf16ComparisonsAndCopies) {
  ZYNK::CStrings* s = ZYNK_GetStringsService();
  // Over three units abc equals ab for UTF-16 but not for bytes, so a result of 0 here does not
  // prove equal lengths.
  EXPECT_EQ(s->strncasecmp(ZYNK::STR_UTF16, u"abc", u"ab", 3), 0);
  EXPECT_NE(s->strncasecmp(ZYNK::STR_CHAR, "abc", "ab", 3), 0);
  EXPECT_EQ(s->strcmp(ZYNK::STR_UTF16, u"abc", u"abc"), 0);
  EXPECT_EQ(s->strcmp(ZYNK::STR_UTF16, u"abd", u"abc"), 1);
  EXPECT_EQ(s->strcmp(ZYNK::STR_UTF16, u"ab", u"abc"), -1);
  // An unknown string type gets a fixed answer: -1 from strcmp even for equal text, 0 from strlen.
  EXPECT_EQ(s->strcmp(ZYNK::STRType(3), u"ab", u"ab"), -1);
  EXPECT_EQ(s->strlen(ZYNK::STR_UTF16, u"hello"), 5u);
  EXPECT_EQ(s->strlen(ZYNK::STRType(7), u"hello"), 0u);
  // Stops at the terminators even when n is larger than both strings.
  EXPECT_EQ(s->strncmp(ZYNK::STR_UTF16, u"ab", u"ab", 100), 0);
  char16_t buf[16] = {};
  s->strcpy(ZYNK::STR_UTF16, buf, u"ab");
  s->strcat(ZYNK::STR_UTF16, buf, u"cd");
  EXPECT_EQ(std::u16string(buf), u"abcd");
  const char16_t* text = u"a/b/c";
  EXPECT_EQ(static_cast<char16_t*>(s->strrchr(ZYNK::STR_UTF16, text, u'/')), text + 3);
  EXPECT_EQ(static_cast<char16_t*>(s->strchr(ZYNK::STR_UTF16, text, u'/')), text + 1);
  EXPECT_EQ(static_cast<char16_t*>(s->strstr(ZYNK::STR_UTF16, text, u"b/")), text + 2);
  // Searching for the terminator gives null, unlike the C library's strchr, which returns its
  // address.
  EXPECT_EQ(s->strchr(ZYNK::STR_UTF16, text, 0), nullptr);
  char16_t pad[4] = {9, 9, 9, 9};
  s->strncpy(ZYNK::STR_UTF16, pad, u"a", 3);
  EXPECT_EQ(pad[0], u'a');
  EXPECT_EQ(pad[1], 0);
  EXPECT_EQ(pad[2], 0);
  EXPECT_EQ(pad[3], 9);
}

TEST(Strings, ConvertHonoursBothLimits) {
  ZYNK::CStrings* s = ZYNK_GetStringsService();
  char16_t dst[4] = {7, 7, 7, 7};
  std::uint32_t written = 0;
  // The length 0xFFFFFFFF means up to the terminator. The room counts destination units: 2 takes a
  // and b with no place left for a 0, while 4 takes three letters and the 0.
  EXPECT_EQ(s->Convert(ZYNK::STR_CHAR, "abc", 0xFFFFFFFFu, dst, 2, &written), 0);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(dst[1], u'b');
  EXPECT_EQ(dst[2], 7);  // no terminator when the destination is full
  EXPECT_EQ(s->Convert(ZYNK::STR_CHAR, "abc", 0xFFFFFFFFu, dst, 4, &written), 0);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(dst[3], 0);
  char narrow[8];
  // U+0141 becomes 0x41: narrowing keeps the low eight bits and does not encode UTF-8. The source
  // length of 2 stops before y.
  EXPECT_EQ(s->Convert(ZYNK::STR_UTF16, u"\u0141xy", 2, narrow, 8, &written), 0);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(narrow[0], char(0x41));
  EXPECT_EQ(narrow[2], 0);
  EXPECT_EQ(s->Convert(ZYNK::STRType(5), "a", 1, narrow, 8, &written), -1);
  // The byte copy of the OEM conversion stays inside its destination.
  char small[4];
  // Unlike Convert above, this keeps the last place for the terminator, so four bytes hold three
  // letters.
  EXPECT_EQ(s->ConvertOEM(ZYNK::STR_CHAR, "abcdefgh", 8, small, sizeof small, &written), 0);
  EXPECT_STREQ(small, "abc");
}

TEST(Strings, UpcaseTable) {
  EXPECT_EQ(zynkapi::towupper(0x00E9), 0x00C9);
  // The table leaves U+0131 and U+00B5 alone, where Unicode's simple mapping gives U+0049 and
  // U+039C.
  EXPECT_EQ(zynkapi::towupper(0x0131), 0x0131);
  EXPECT_EQ(zynkapi::towupper(0x00B5), 0x00B5);
  EXPECT_EQ(zynkapi::towupper(u'z'), u'Z');
  EXPECT_EQ(zynkapi::towupper(0x0430), 0x0410);
  EXPECT_EQ(zynkapi::towupper(0xFF5A), 0xFF3A);
  EXPECT_EQ(zynkapi::towupper(0x1FB3), 0x1FBC);
  EXPECT_EQ(zynkapi::towupper(0x10D0), 0x10D0);
  EXPECT_EQ(zynkapi::towupper(0xFFFF), 0xFFFF);
}

TEST(Time, EpochAndBias) {
  ZYNK_Time t;
  std::uint64_t now = t.Time();
  EXPECT_GT(now, ZYNK::kFileTimeUnixEpoch);
  const char* old = std::getenv("TZ");
  // Copied at once, since setenv may invalidate the pointer getenv gave; after that old only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "XYZ-3", 1);  // three hours east of Greenwich
  // Must follow setenv so that the bias comes from the new zone. POSIX counts offsets westward, so
  // XYZ-3 gives -3 * 60 = -180 minutes.
  t.ResetBias();
  EXPECT_EQ(t.GetBias(), -180);
  // A TZ that was unset is removed again, because an empty one would mean UTC and not the system's
  // zone.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Services, HelpersAndErrorTexts) {
  EXPECT_EQ(MERGE_UINT64(1, 2), 0x200000001ULL);
  std::uint64_t v = 0x1234567890ABCDEFULL;
  EXPECT_EQ(LODWORD(v), 0x90ABCDEFu);
  EXPECT_EQ(HIDWORD(v), 0x12345678u);
  EXPECT_STREQ(ZYNK::GetErrorText(0xA000010E), "File does not exist");
  EXPECT_STREQ(ZYNK::GetErrorText(0xA0000129), "Unknown error");
  EXPECT_EQ(ZYNK_GetMemoryManager(), ZYNK_GetMemoryManager());
  EXPECT_EQ(sizeof(ZYNK::t_FileInfo), 600u);
}

}  // namespace

#include "ZYNK_SDK/src/api/UnicodeName.h"

namespace {

TEST(ShortNames, EightDotThreeAndTails) {
  ZYNK::CStrings* s = ZYNK_GetStringsService();
  // Leading dots and blanks drop out, signs such as + and [ become _, and the last dot starts the
  // extension. The parts are then cut to 8 and 3: Long File Name.text gives LONGFILE.TEX.
  struct {
    const char* longName;
    const char* shortName;
  } cases[] = {
      {"readme.txt", "README.TXT"},         {"Long File Name.text", "LONGFILE.TEX"}, {"a.b.c", "AB.C"},
      {"...hidden", "HIDDEN"},              {"x+y=z[1].doc", "X_Y_Z_1_.DOC"},       {"name.", "NAME"},
      {"verylongname", "VERYLONG"},
  };
  for (const auto& c : cases) {
    char out[16];
    std::uint32_t n = 0;
    ASSERT_EQ(ZYNK::MakeShortName(s, ZYNK::STR_CHAR, c.longName, 0xFFFFFFFF, out, sizeof out, true, &n), 0u);
    EXPECT_STREQ(out, c.shortName) << c.longName;
  }
  char out[16];
  EXPECT_EQ(ZYNK::MakeShortName(s, ZYNK::STR_CHAR, "...", 3, out, sizeof out, true, nullptr), 0xA0000113u);
  // A room of 12 is refused even for one letter; a full 8.3 name with its terminator takes 13
  // bytes.
  EXPECT_EQ(ZYNK::MakeShortName(s, ZYNK::STR_CHAR, "a", 1, out, 12, true, nullptr), 0xA0000101u);
  char tail1[16] = "NAME.TXT";
  std::uint32_t n = 0;
  ZYNK::AddNumericTail(ZYNK::STR_CHAR, tail1, &n);
  EXPECT_STREQ(tail1, "NAME~1.TXT");
  char tail2[16] = "ABCDEFGH";
  // The tail has to fit within the eight characters of the base: ABCDEFGH loses two letters to ~1,
  // PROFILE one, NAME none.
  ZYNK::AddNumericTail(ZYNK::STR_CHAR, tail2, &n);
  EXPECT_STREQ(tail2, "ABCDEF~1");
  char seven[16] = "PROFILE";
  ZYNK::AddNumericTail(ZYNK::STR_CHAR, seven, &n);
  EXPECT_STREQ(seven, "PROFIL~1");
  EXPECT_EQ(n, 8u);
  char nine[16] = "NAME~9.TXT";
  ASSERT_EQ(ZYNK::IncrementNumericTail(ZYNK::STR_CHAR, nine, &n), 0u);
  EXPECT_STREQ(nine, "NAME~10.TXT");
  // Going from 9 to 10 takes one more digit, and with eight characters already used the base gives
  // up a letter for it.
  char full[16] = "ABCDEF~9";
  ASSERT_EQ(ZYNK::IncrementNumericTail(ZYNK::STR_CHAR, full, &n), 0u);
  EXPECT_STREQ(full, "ABCDE~10");
  char none[16] = "NOTAIL";
  EXPECT_EQ(ZYNK::IncrementNumericTail(ZYNK::STR_CHAR, none, &n), 0xA0000113u);
}

TEST(ShortNames, UnicodeNameHolder) {
  ZYNK::CStrings* s = ZYNK_GetStringsService();
  ZYNK::CUnicodeName a(ZYNK_GetMemoryManager()), b(ZYNK_GetMemoryManager());
  ASSERT_EQ(a.Set(ZYNK::STR_CHAR, "short", -1, s, true), 0u);
  ASSERT_EQ(b.Set(ZYNK::STR_CHAR, "a rather longer name", -1, s, true), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(a.Get())), u"short");
  a.Swap(b);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(a.Get())), u"a rather longer name");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(b.Get())), u"short");
  EXPECT_EQ(a.Set(ZYNK::STR_CHAR, "", 0, s, true), 0xA0000101u);
  const std::uint16_t w[] = {'w', 0};
  // With false the holder keeps the caller's pointer, so w has to outlive its use there; SetCopy
  // ends that dependence.
  ASSERT_EQ(a.Set(ZYNK::STR_UTF16, w, 1, s, false), 0u);
  EXPECT_EQ(a.Get(), w);  // borrowed
  ASSERT_EQ(a.SetCopy(w, 1), 0u);
  EXPECT_NE(a.Get(), w);
}

}  // namespace

namespace {
TEST(Strings, WideMatcher) {
  // The mask comes first here and the name second, the reverse of MatchMask; 10 is the length of
  // the name.
  EXPECT_EQ(zynkapi::fnmatch<wchar_t>(L"*.TXT", L"readme.txt", 10, L'*', L'?', L'|'), 0);
  EXPECT_NE(zynkapi::fnmatch<wchar_t>(L"*.TXT", L"readme.doc", 10, L'*', L'?', L'|'), 0);
}
}  // namespace
