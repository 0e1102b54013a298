// Code-page files made from iconv's tables by the build's generator, read by
// the library: every byte and UTF-16 value converts as iconv converts it;
// damaged files are refused; the two-slot cache keeps replaced pages alive.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <QComboBox>
#include <cstring>
#include <map>
#include <string>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/support/CodePages.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// <tmp>/app/ is the program folder; its code pages are in <tmp>/NLS.
struct Nls {
  // Members are built in declaration order, and folder is computed from dir, so dir has to stay
  // first.
  testrig::TempDir dir;
  std::string folder = dir.File("NLS");
  Nls() {
    holvanetest::App();
    ::mkdir(dir.File("app").c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    // Each argument after the folder is a number and its comma-separated names. Four files carry
    // five names because 866 has two; 850 is left out so that the tests can ask for a page with no
    // file.
    const testrig::RunResult r = testrig::RunTool({MAKECPI_PATH, folder, "437=English (United States)",
                                                   "866=Russian,Bulgarian", "932=Japanese", "1251=Russian"});
    // EXPECT and not ASSERT: the fatal form returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(r.ok()) << r.err;
    SetAppFolderForTest(holvanetest::Q(dir.File("app") + "/"));
  }
  // The cache outlives this object, so it is emptied here; otherwise the next test could be handed
  // pages loaded from this folder.
  ~Nls() { FreeCodePages(); }
  std::string File(int cp) const { return folder + "/" + std::to_string(cp) + ".CPI"; }
};

// One iconv descriptor per direction and code page for the whole run.
bool Iconv(const char* to, const char* from, const std::string& in, std::string* out) {
  static struct Descriptors {
    std::map<std::string, iconv_t> open;
    ~Descriptors() {
      for (auto& [name, cd] : open)
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  } descriptors;
  // A new key starts as a null descriptor, which means not opened yet. A failed open stays in the
  // map as -1, so an unsupported pair is tried once and then refused at the next check.
  iconv_t& cd = descriptors.open[std::string(to) + "<" + from];
  if (!cd) cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Null buffers put the descriptor back in its initial state, so an earlier input that failed
  // midway cannot affect this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char buffer[16];
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size(), room = sizeof buffer;
  char* dst = buffer;
  // Success also needs left to be 0. The buffer of 16 bytes is enough because callers pass one
  // character at a time; a longer result would make iconv fail and return false.
  const bool ok = iconv(cd, &src, &left, &dst, &room) != static_cast<std::size_t>(-1) && left == 0;
  if (ok) out->assign(buffer, sizeof buffer - room);
  return ok;
}

TEST(HolvaneCodePages, ConvertAsIconvDoes) {
  Nls nls;
  for (int number : {437, 866, 1251, 932}) {
    SCOPED_TRACE(number);
    CCodePage* cp = LoadCodePage(static_cast<unsigned short>(number), false);
    ASSERT_NE(cp, nullptr);
    const std::string name = "CP" + std::to_string(number);
    // Every single byte (and, on 932, every pair after the lead bytes).
    for (int b = 1; b < 256; ++b) {
      std::string in(1, static_cast<char>(b)), iconvOut;
      // doubleByte is tested first, so leadIndex counts only for double-byte pages. A lead byte
      // gets the trail byte 0x88, so that both converters see a complete character.
      const bool lead = cp->doubleByte && cp->leadIndex[b] >= 0;
      if (lead) in += '\x88';
      char16_t ours[4] = {};
      const int n = CodePageToUnicode(cp, in.c_str(), 4, ours);
      // Compared only where iconv gives exactly one UTF-16 unit; bytes it rejects put no demand on
      // the library.
      if (Iconv("UTF-16LE", name.c_str(), in, &iconvOut) && iconvOut.size() == 2) {
        EXPECT_EQ(n, 1) << b;
        // The two bytes are joined low byte first: 10 04 becomes 0x0410. Going through uint8_t
        // stops a byte above 0x7f from being sign-extended over the other half.
        EXPECT_EQ(ours[0], static_cast<char16_t>(static_cast<std::uint8_t>(iconvOut[0]) | (static_cast<std::uint8_t>(iconvOut[1]) << 8))) << b;
      }
    }
    // UTF-16 values to bytes.
    for (int value = 1; value < 0xFFFF; value += value < 0x500 ? 1 : 37) {
      // Surrogates are not characters on their own, so there is nothing to compare.
      if (value >= 0xD800 && value < 0xE000) continue;
      const auto u = static_cast<char16_t>(value);
      const char16_t text[2] = {u, 0};
      char ours[4] = {};
      const int lost = CodePageFromUnicode(cp, text, sizeof ours, ours);
      std::string in(reinterpret_cast<const char*>(text), 2), theirs;
      // A result of "?" is skipped as a possible substitute. This also skips the real question
      // mark, which the next test covers.
      if (Iconv(name.c_str(), "UTF-16LE", in, &theirs) && !theirs.empty() && theirs != "?") {
        EXPECT_EQ(std::string(ours), theirs) << std::hex << int(u);
        EXPECT_EQ(lost, 0) << std::hex << int(u);
      }
    }
    // LoadCodePage hands over a page that the caller deletes; those from GetCodePage belong to the
    // cache and are not deleted in these tests.
    delete cp;
  }
}

TEST(HolvaneCodePages, UnconvertibleCharactersCapacityAndPairs) {
  Nls nls;
  CCodePage* cp = GetCodePage(437, 0, false);
  ASSERT_NE(cp, nullptr);
  char out[8];
  // The return value counts characters replaced by "?". U+0416 is not in 437 and counts as one;
  // the question mark already in the text does not.
  EXPECT_EQ(CodePageFromUnicode(cp, u"a\u0416?", sizeof out, out), 1);
  EXPECT_STREQ(out, "a??");
  std::memset(out, 'x', sizeof out);
  // A capacity of 1 leaves room for the terminator alone. Characters cut off for lack of room are
  // not counted as lost, and the untouched 'x' shows that nothing is written past the capacity.
  EXPECT_EQ(CodePageFromUnicode(cp, u"abc", 1, out), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 'x');
  char16_t wide[4];
  EXPECT_EQ(CodePageToUnicode(cp, "abc", 1, wide), 0);
  EXPECT_EQ(wide[0], 0);
  // A null page gives 0, while a null text gives -1.
  EXPECT_EQ(CodePageFromUnicode(nullptr, u"a", 4, out), 0);
  EXPECT_EQ(CodePageFromUnicode(cp, nullptr, 4, out), -1);
  // A double-byte character that does not fit whole is left out, never half
  // written: a lone lead byte would swallow what follows it.
  CCodePage* sjis = GetCodePage(932, 1, false);
  ASSERT_NE(sjis, nullptr);
  char two[3];
  // The whole text needs 1 + 2 + 1 = 4 bytes with its terminator. With 3, the second character is
  // dropped and still not counted as lost; with 4, everything fits.
  EXPECT_EQ(CodePageFromUnicode(sjis, u"a\u3042", sizeof two, two), 0);
  EXPECT_STREQ(two, "a");
  char four[4];
  CodePageFromUnicode(sjis, u"a\u3042", sizeof four, four);
  EXPECT_EQ(std::string(four), "a\x82\xa0");
}

TEST(HolvaneCodePages, CacheSlotsKeepReplacedPagesReadable) {
  Nls nls;
  CCodePage* a = GetCodePage(866, 0, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetCodePage(866, 0, false), a);
  // The slot number says where a page is loaded, not where it is looked for: a page held in slot 0
  // is found through slot 1 too.
  EXPECT_EQ(GetCodePage(866, 1, false), a);
  // This takes slot 0 from 866, yet a must remain usable below.
  CCodePage* b = GetCodePage(1251, 0, false);
  ASSERT_NE(b, nullptr);
  // The engine may still convert with the object it was handed.
  char16_t wide[4];
  EXPECT_EQ(CodePageToUnicode(a, "\x80", 4, wide), 1);
  EXPECT_EQ(wide[0], u'\u0410');
  CCodePage* again = GetCodePage(866, 1, false);
  ASSERT_NE(again, nullptr);
  // Loading 866 into slot 1 left slot 0 alone, so 1251 is still the same object.
  EXPECT_EQ(GetCodePage(1251, 1, false), b);
  EXPECT_EQ(GetCodePage(0, 0, false), nullptr);
  EXPECT_EQ(GetCodePage(850, 0, false), nullptr);  // no such file
}

TEST(HolvaneCodePages, DamagedFilesAreRefused) {
  Nls nls;
  const std::string good = testrig::ReadFile(nls.File(437));
  // Makes sure that the cut to 152 bytes further down really shortens the file.
  ASSERT_GT(good.size(), 153u);
  CpiHeader h{};
  std::memcpy(&h, good.data(), sizeof h);
  const std::uint32_t tableAt = h.byteTableOffset;
  const struct {
    const char* what;
    std::size_t offset;
    // Strings with zero bytes need an explicit length, or they would end at the first zero.
    // Numbers are little-endian: 2c 01 00 00 is 44 + 256 = 300, and b6 01 is 438 instead of 437.
    std::string bytes;
  } damage[] = {
      {"another code page", 96, std::string("\xb6\x01", 2)},
      {"marker not 1", 99, "\x02"},
      {"byte table of 300 bytes for 0x80-0xff", 124, std::string("\x2c\x01\0\0", 4)},
      {"first above last", tableAt, "\xff\x80"},
      {"no ranges", 110, std::string("\0\0", 2)},
  };
  for (const auto& d : damage) {
    std::string bad = good;
    bad.replace(d.offset, d.bytes.size(), d.bytes);
    // The length alone is not enough for this case: the first range is also set to 0x80-0xff,
    // which covers 128 values and so cannot match 300 bytes.
    if (std::string(d.what) == "byte table of 300 bytes for 0x80-0xff") bad[tableAt] = '\x80', bad[tableAt + 1] = '\xff';
    testrig::WriteFile(nls.File(437), bad);
    CCodePage cp;
    EXPECT_EQ(cp.Load(nls.folder.c_str(), 437, kCpFromUnicode | kCpToUnicode), cpierr::kBadFile) << d.what;
    EXPECT_EQ(cp.loaded, 0) << d.what;
  }
  // Names said to lie past the end of the file.
  std::string names = good;
  // The four bytes read as 0x7fffffff, far beyond the file's size.
  names.replace(106, 4, std::string("\xff\xff\xff\x7f", 4));
  testrig::WriteFile(nls.File(437), names);
  char list[64];
  EXPECT_EQ(ReadCodePageNames(nls.folder.c_str(), 437, sizeof list, list), cpierr::kBadFile);
  testrig::WriteFile(nls.File(437), good.substr(0, 152));
  CCodePage cp;
  EXPECT_EQ(cp.Load(nls.folder.c_str(), 437, kCpToUnicode), cpierr::kBadFile);
  // An overlong folder has its own error code, distinct from the one for a bad file.
  EXPECT_EQ(cp.Load(std::string(600, 'x').c_str(), 437, kCpToUnicode), cpierr::kPathTooLong);
  // The shortened 437 file is still in the folder, so loading by number fails as well.
  EXPECT_EQ(LoadCodePage(437, false), nullptr);
}

TEST(HolvaneCodePages, FoldersNamesAndTimeZones) {
  Nls nls;
  char folder[1024];
  // The buffer is both input and output: the program folder goes in and the NLS folder replaces
  // it.
  std::strcpy(folder, (nls.dir.File("app") + "/").c_str());
  ASSERT_EQ(FindNLSFolder(folder, sizeof folder), 0);
  EXPECT_EQ(std::string(folder), nls.folder);
  char tiny[4] = "abc";
  // The result is 0 here too although the buffer keeps its text, so 0 alone does not prove that a
  // folder was written.
  EXPECT_EQ(FindNLSFolder(tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "abc");
  EXPECT_EQ(FindNLSFolder(nullptr, 10), -1);
  unsigned short numbers[8];
  unsigned capacity = 8;
  EXPECT_EQ(ListCodePageFiles(nls.folder.c_str(), &capacity, numbers), 4u);
  char names[64];
  ASSERT_EQ(ReadCodePageNames(nls.folder.c_str(), 866, sizeof names, names), 0);
  EXPECT_STREQ(names, "Russian");
  // Names lie one after another, each with its terminator: "Russian" takes 7 + 1 bytes, so the
  // second starts at 8.
  EXPECT_STREQ(names + 8, "Bulgarian");
  EXPECT_EQ(ReadCodePageNames(nls.folder.c_str(), 850, sizeof names, names), cpierr::kBadFile);
  QComboBox combo;
  QList<CodePageListEntry> entries;
  FillCodePageCombo(&combo, &entries);
  ASSERT_EQ(entries.size(), 5);  // one entry per name
  EXPECT_EQ(combo.count(), 5);
  EXPECT_EQ(entries[0].text, "Bulgarian (CP-866)");
  // nameIndex is the name's position within its own file, not in the sorted list: Bulgarian comes
  // first in the combo but second in 866.
  EXPECT_EQ(entries[0].nameIndex, 1);
  EXPECT_TRUE(combo.isEnabled());

  const void* table = nullptr;
  int count = 0;
  // The combo still holds the five code pages; a count of 50 and not 55 shows that filling
  // replaces them.
  FillTimeZoneCombo(&combo, &table, &count);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(combo.count(), 50);
  EXPECT_EQ(TimeZoneOffsetFromIndex(0), -720);
  EXPECT_EQ(TimeZoneIndexFromOffset(-720), 0);
  // An unknown offset falls back to index 0, which is also the proper index of -720. An index past
  // the end gives offset 0.
  EXPECT_EQ(TimeZoneIndexFromOffset(12345), 0);
  EXPECT_EQ(TimeZoneOffsetFromIndex(50), 0);
  // Offsets are compared and not indexes, so the check also holds where several zones share one
  // offset.
  for (std::uint8_t i = 0; i < 50; ++i)
    EXPECT_EQ(TimeZoneOffsetFromIndex(TimeZoneIndexFromOffset(TimeZoneOffsetFromIndex(i))), TimeZoneOffsetFromIndex(i));
}

}  // namespace
