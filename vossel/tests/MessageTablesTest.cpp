#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vossel/MessageTables.h"
#include "vossel/tests/TestSupport.h"
#include "vossel/vossel.h"

namespace {

using vossel_test::CModuleTest;
using namespace vossel;

class MessageTables : public CModuleTest {};

TEST_F(MessageTables, MessagesAnswerByNumber) {
  struct Case {
    std::uint32_t number;
    const char* text;
  } const cases[] = {
      {2, "{PRODUCT_NAME}"},
      {3, "Wait while {PRODUCT_NAME} scanning your hard disks"},
      {19, "{VENDOR_NAME}"},
      {30, ""},
      {36, "You will have no accessible partitions."},
      {96, "All operations have been finished"},
      {288, "You must have root permissions to run this program"},
      {651, "Updating 'boot.ini' files on Hard Disk %d ..."},
      {663, "// Function for checking error\r\ncheck_error:\r\n\tif (errorcode(1) != 0)\r\n\tthen\r\n\t\tprint "
            "\"Some error occured: \"\r\n\t\tstrerror(errorcode(1))\r\n\t\tprint \"\"\r\n\t\tprint \"Exiting\"\r\n\t\t"
            "print \"\"\r\n\t\texit(errorcode(1))\r\n\tendif\r\nendcall\r\n\r\n"},
      {745, "Scanning dir structure ...\n"},
      {928, "Writing mask \"%s\"..."},
      {1115, "{VENDOR_NAME} {PRODUCT_NAME}"},
      {1325, "Waiting for services initialization..."},
      {1755, "Vandrel Backup Vorlane"},
      {210, "Restart Operation Required\n\nAn operation on your hard disks was interrupted before it finished.\n\n"
             "Do you want to finish it now? If you answer No, an operation that has not yet changed your partitions "
             "is dropped and they stay as they were; one that has already changed them is finished all the same, "
             "since half done they would stay unusable."},
      {2439, "The file \"%s\" has more than one name (a hard link), which a FAT volume cannot hold: the volume was not "
             "converted"},
      {2441, "The partition is mounted at %s, and the system keeps it: it is not changed while it is mounted"},
      {2442, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(getMessage(c.number), c.text) << c.number;
}

// A row still holding its placeholder is a number no program names; one that
// is looked up all the same is named on standard error, and stops a strict
// run (every test runs strict).
TEST_F(MessageTables, APlaceholderIsNamedAndStopsAStrictRun) {
  ASSERT_NE(std::getenv("ZVOSSEL_STRICT"), nullptr) << "the tests run the message module strict";
  EXPECT_DEATH(getMessage(2426), "vossel: message 2426 has no text");
  const std::string strict = std::getenv("ZVOSSEL_STRICT");
  unsetenv("ZVOSSEL_STRICT");
  testing::internal::CaptureStderr();
  EXPECT_STREQ(getMessage(2426), "Message 2426");
  EXPECT_STREQ(getMessage(2427), "The partition the request names no longer exists in this step: an earlier queued "
                                 "change removed or replaced it.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vossel: message 2426 has no text\n");
  setenv("ZVOSSEL_STRICT", strict.c_str(), 1);
}

TEST_F(MessageTables, EveryTableHoldsItsKeysWithTexts) {
  const std::set<int> holes = {26, 30, 31, 69, 70, 135, 249, 250, 251, 252, 253, 254, 362, 363, 364, 365, 366,
                               367, 368, 369, 370, 371, 372, 381, 382, 606, 607, 938, 939, 1048, 1049, 1107,
                               1116, 1119, 1193, 1290, 2366};
  int expected = 2;
  for (std::size_t i = 0; i < kMessageRows; ++i) {
    while (holes.count(expected) != 0) ++expected;
    ASSERT_EQ(g_messageTexts[i].key, expected);
    EXPECT_STRNE(g_messageTexts[i].text, "") << expected;
    ++expected;
  }
  // 2427 on are the refusal reasons the engine adds to an error number callers know, the
  // report of a restore cut short, what a declined resume did why a conversion was refused and that a partition is mounted.
  EXPECT_EQ(expected, 2442);
  EXPECT_EQ(g_messageTexts[kMessageRows].key, -1);

  // Every table ends with the row -1 "" and has no empty text apart from the
  // two error rows that are empty by design.
  const MessageEntry* tables[] = {g_actCodeComments, g_errorDescriptions, g_scriptErrors, g_actParamComments,
                                  g_archiveTypeNames, g_partitionTypeNames, g_fsKindNames};
  const std::size_t rows[] = {kActCodeRows, kErrorRows, kScriptErrorRows, kActParamRows,
                              kArchiveTypeRows, kPartitionTypeRows, kFsKindRows};
  for (std::size_t t = 0; t < 7; ++t) {
    EXPECT_EQ(tables[t][rows[t]].key, -1);
    EXPECT_STREQ(tables[t][rows[t]].text, "");
    for (std::size_t i = 0; i < rows[t]; ++i) {
      if (tables[t] == g_errorDescriptions && (tables[t][i].key == 0x11200 || tables[t][i].key == 0x11300)) continue;
      EXPECT_STRNE(tables[t][i].text, "") << t << " row " << i;
    }
  }
  // 0xE0000114 stands twice.
  int twice = 0;
  for (std::size_t i = 0; i < kErrorRows; ++i) twice += g_errorDescriptions[i].key == static_cast<int>(0xE0000114u);
  EXPECT_EQ(twice, 2);
}

TEST_F(MessageTables, ErrorDescriptions) {
  struct Case {
    std::uint32_t code;
    const char* text;
  } const cases[] = {
      {0, "Successful operation"},
      {0x10005, "Invalid partition ID"},
      {0x1001A, "Not enough memory"},
      {0x10022, "Internal error"},  // stored behind two BELs
      {0x10023, "Can't open/create file"},
      {0x10091, "Aborted by user"},
      {0x10093, "Invalid operation code"},
      {0x1100A, "Bad parameter of function"},
      {0x11400, "Can't merge NTFS due to different cluster size"},
      {0x11200, ""},
      {0x12001, "No \"restart.log\" found"},
      {0x1201A, "No corrections have been made."},
      {0xE0000114, "Operation success"},
      {0x10026, ""},  // not a key of the table
      {5, ""},        // bare core codes are the engine's to widen
  };
  for (const Case& c : cases) EXPECT_STREQ(getErrorDescription(c.code), c.text) << std::hex << c.code;
}

TEST_F(MessageTables, NamesOfActionsTypesAndParameters) {
  EXPECT_STREQ(getActCodeComment(128), "Build PC handle");
  EXPECT_STREQ(getActCodeComment(4), "Load layout");
  EXPECT_STREQ(getActCodeComment(576), "Register snapshot storage");
  EXPECT_STREQ(getActCodeComment(781), "Add files to ISO image");
  EXPECT_STREQ(getActCodeComment(329), "");  // an action without a comment
  EXPECT_EQ(g_actCodeComments[0].key, 128);
  EXPECT_EQ(g_actCodeComments[8].key, 6);

  EXPECT_STREQ(getFSTypeName(7), "HPFS");
  EXPECT_STREQ(getFSTypeName(0x83), "Linux Ext2");
  EXPECT_STREQ(getFSTypeName(0x0C), "FAT32");
  EXPECT_STREQ(getFSTypeName(0xBC), "Backup Vorlane");
  EXPECT_STREQ(getFSTypeName(0x99), "");

  const char* kinds[] = {"FAT16", "FAT12", "FAT32", "HPFS", "NTFS", "Linux Ext2", "Linux Swap", "Linux Swap2",
                         "Linux Ext3", "ReiserFS", "UNIX", "CRAM", "MINIX", "UMSDOS", "MSDOS", "ISO9660",
                         "VXFS", "ROM FS", "QNX4", "UDF", "JFS", "ZYNK", "Backup Vorlane", "HFS"};
  for (int i = 0; i < 24; ++i) EXPECT_STREQ(getFTypeName(i), kinds[i]) << i;
  EXPECT_STREQ(getFTypeName(24), "");

  const char* archives[] = {"compound archive", "partition archive", "exended partition archive", "disk archive",
                            "master boot record archive", "1st track archive"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(getArchiveTypeName(i), archives[i]);
  EXPECT_STREQ(getArchiveTypeName(6), "");

  EXPECT_STREQ(getActParamComment(0), "operation source");
  EXPECT_STREQ(getActParamComment(1), "operaton target");
  EXPECT_STREQ(getActParamComment(60), "used size (in sectors)");
  EXPECT_STREQ(getActParamComment(61), "base archive name");
  EXPECT_STREQ(getActParamComment(62), "");

  EXPECT_STREQ(getScriptError(0), "Recursive comments not supported. Ignored.\n");
  EXPECT_STREQ(getScriptError(26), "Division by zero.\n");
  EXPECT_STREQ(getScriptError(63),
               "Erase verify accuracy should be in range 0%% - 100%%. Given value is changed to %d%%.\n");
  EXPECT_STREQ(getScriptError(70), "You are trying to set primary slots without selecting disk.\n");
  EXPECT_STREQ(getScriptError(71), "");
}

TEST_F(MessageTables, TextMenuByIndexAndId) {
  const int top[] = {10, 20, 50, 70, 130, 140, 160, 200, 210, 230};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(getDosMenuItemID(i), top[i]);
  EXPECT_STREQ(getDosMenuItemText(0), "&General");
  EXPECT_EQ(getDosMenuItemText(10), VOSSEL_MENU_END_OF_LIST);
  EXPECT_EQ(getDosMenuItemText(169), VOSSEL_MENU_END_OF_TABLE);
  const int exitRow = getDosMenuItemByID(15);
  ASSERT_GE(exitRow, 0);
  EXPECT_STREQ(getDosMenuItemText(exitRow), "Exit\tAlt-X");
  EXPECT_STREQ(getDosMenuItemText(getDosMenuItemByID(51)), "Copy Hard Disk...\tCtrl-C");
  EXPECT_EQ(getDosMenuItemByID(9999), -1);
  // Outside the table reads as its end, never beyond the array.
  EXPECT_EQ(getDosMenuItemText(170), VOSSEL_MENU_END_OF_TABLE);
  EXPECT_EQ(getDosMenuItemText(-1), VOSSEL_MENU_END_OF_TABLE);
  EXPECT_EQ(getDosMenuItemID(100000), 0);

  // Ten lists, each ended by the marker 2; separators only inside lists; ids
  // unique and within 10-231.
  std::set<int> ids;
  int lists = 0;
  for (int i = 11; i < 169; ++i) {
    const char* t = getDosMenuItemText(i);
    if (t == VOSSEL_MENU_END_OF_LIST) {
      ++lists;
    } else if (t != VOSSEL_MENU_SEPARATOR) {
      const int id = getDosMenuItemID(i);
      EXPECT_TRUE(ids.insert(id).second) << id;
      EXPECT_GE(id, 10);
      EXPECT_LE(id, 231);
    }
  }
  EXPECT_EQ(lists, 10);
}

TEST_F(MessageTables, TimeZonesMatchTheirLabels) {
  EXPECT_EQ(getTimeZones(nullptr), g_timeZoneTable);
  std::int32_t count = 0;
  const TimeZoneEntry* zones = getTimeZones(&count);
  ASSERT_EQ(count, 50);
  EXPECT_STREQ(zones[0].name, "(GMT-12:00) Eniwetok, Kwajalein");
  EXPECT_EQ(zones[0].bias, -720);
  EXPECT_STREQ(zones[49].name, "(GMT+12:00) Wellington, Auckland");
  for (int i = 0; i < count; ++i) {
    int h = 0, m = 0;
    char sign = 0;
    int expected = 0;
    if (std::sscanf(zones[i].name, "(GMT%c%d:%d)", &sign, &h, &m) == 3) {
      expected = (sign == '-' ? -1 : 1) * (h * 60 + m);
    }
    EXPECT_EQ(static_cast<std::int16_t>(zones[i].bias), expected) << zones[i].name;
    if (i > 0) {
      EXPECT_GE(zones[i].bias, zones[i - 1].bias);
    }
  }
  EXPECT_EQ(zones[15].bias, -210);
  EXPECT_EQ(zones[36].bias, 330);
}

TEST_F(MessageTables, SetErrorDescription) {
  // Set before the first lookup: prepared with the rest (HTML survives).
  EXPECT_EQ(setErrorDescription(0x10002, "Line one<br>line two & more"), -1);
  EXPECT_STREQ(getErrorDescription(0x10002), "Line one<br>line two & more");
  // Set later: returned as given, past leading BELs.
  EXPECT_EQ(setErrorDescription(0x10001, "\aNew text"), -1);
  EXPECT_STREQ(getErrorDescription(0x10001), "New text");
  EXPECT_EQ(setErrorDescription(0x7777777, "nowhere"), -1);
  EXPECT_STREQ(getErrorDescription(0x7777777), "");
}

TEST_F(MessageTables, OwnTablesAndSortedSearch) {
  MessageEntry table[] = {{1, "one"}, {5, "\a\afive"}, {9, "nine"}, {12, "twelve"}, {-1, "end"}};
  for (int sorted = 0; sorted < 2; ++sorted) {
    EXPECT_STREQ(getResMessage(table, 5, 1, sorted), "one");
    EXPECT_STREQ(getResMessage(table, 5, 5, sorted), "five");
    EXPECT_STREQ(getResourceMessage(table, 5, 5, sorted), "\a\afive");
    EXPECT_STREQ(getResMessage(table, 5, 12, sorted), "twelve");
    EXPECT_STREQ(getResMessage(table, 5, 7, sorted), "end");
  }
  // Caller tables are searched, never prepared.
  MessageEntry branded[] = {{2, "{PRODUCT_NAME}"}, {-1, ""}};
  EXPECT_STREQ(getResMessage(branded, 2, 2, 0), "{PRODUCT_NAME}");
  EXPECT_STREQ(getResourceMessage(nullptr, 5, 1, 1), "");
  // Every sorted table finds every key by halves.
  for (std::size_t i = 0; i < kMessageRows; i += 7) {
    EXPECT_EQ(getResourceMessage(g_messageTexts, kMessageRows + 1, g_messageTexts[i].key, 1), g_messageTexts[i].text);
  }
}

TEST_F(MessageTables, LastTranslationIsMessageFFFFFF) {
  const char text[] = "No catalogue holds this";
  std::int32_t key = 0;
  EXPECT_EQ(getTranslation(text, &key), text);
  EXPECT_EQ(key, 0xFFFFFF);
  EXPECT_STREQ(getMessage(0xFFFFFF), text);
  EXPECT_STREQ(getActCodeComment(0xFFFFFF), "");
  EXPECT_EQ(getTranslation("other", nullptr), std::string("other"));
}

TEST_F(MessageTables, LanguageAndHandleTable) {
  EXPECT_STREQ(getLanguageName(123), "English");
  EXPECT_STREQ(getLanguageLocale(), "en");
  EXPECT_EQ(getLanguageID(), 9);
  void* const* handle = GetResHandle();
  void* const expected[] = {reinterpret_cast<void*>(&getMessage),         reinterpret_cast<void*>(&getActCodeComment),
                            reinterpret_cast<void*>(&getErrorDescription), reinterpret_cast<void*>(&getScriptError),
                            reinterpret_cast<void*>(&getTimeZones),       reinterpret_cast<void*>(&getLanguageName),
                            reinterpret_cast<void*>(&getDosMenuItemText), reinterpret_cast<void*>(&getActParamComment),
                            reinterpret_cast<void*>(&getArchiveTypeName)};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(handle[i], expected[i]) << i;
  EXPECT_EQ(handle[9], nullptr);
}

}  // namespace

// Every error constant the engine, its engines, the driver adapters, the
// driver and the archive library declare as a result (EngineError, and
// the driver's codes) has a text. The walk reads the sources, so a number
// added without its text fails here. Bare codes below the families are
// looked up with the general family bit, as the engine looks them up.
TEST_F(MessageTables, EveryDeclaredErrorConstantHasAText) {
  namespace fs = std::filesystem;
  const char* source = std::getenv("ZYNK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // A declaration may name several constants: "constexpr EngineError a = 1, b = 2;".
  const std::regex declaration(R"(constexpr\s+EngineError\s+([^;]+);)");
  const std::regex driverCode(R"((ZYNK_ERR_\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*,)");
  const std::regex driverConstant(R"(constexpr\s+std::uint32_t\s+(k\w+)\s*=\s*(0xA000[0-9A-Fa-f]{4})\s*;)");
  const std::regex one(R"(^\s*(k\w+)\s*=\s*(.+?)\s*$)");
  const std::regex number(R"(^(0x[0-9A-Fa-f]+|\d+)[uU]?$)");
  const std::regex negative(R"(^static_cast<EngineError>\((-\d+)\)$)");
  const std::regex alias(R"(^(?:\w+::)*(k\w+)$)");
  // Not results: the families' first numbers, the FAT cluster map's signal
  // to walk a chain backwards, and the archive read-ahead's signal that it
  // holds no record.
  const std::set<std::string> notResults = {"kFamilyGeneral", "kFamilyStep", "kFamilyRestart", "kFamilyArchive",
                                            "kNeedsReverse", "kNotAhead"};
  std::map<std::string, std::uint32_t> values;
  std::vector<std::pair<std::string, std::string>> aliases;  // name, the constant it stands for
  auto take = [&](const std::string& where, const std::string& name, const std::string& value) {
    std::smatch m;
    if (notResults.count(name)) return;
    if (std::regex_match(value, m, number)) {
      values[where + ":" + name] = std::uint32_t(std::stoull(m[1], nullptr, 0));
    } else if (std::regex_match(value, m, negative)) {
      values[where + ":" + name] = std::uint32_t(std::stoll(m[1]));
    } else if (std::regex_match(value, m, alias)) {
      aliases.push_back({where + ":" + name, m[1]});
    } else {
      ADD_FAILURE() << where << ": " << name << " = " << value << " is no number the walk can read";
    }
  };
  for (const char* folder : {"common", "bio", "fdisk", "engine", "vavezu", "ZYNK_SDK", "zynkapi", "zynkhost",
                             "backup", "platform/trannic", "reg", "winboot", "cdb", "enginehost", "gui"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(source) / folder)) {
      const std::string path = entry.path().string();
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp") || path.find("/tests/") != std::string::npos ||
          path.find("/fuzz/") != std::string::npos)
        continue;
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("constexpr EngineError") != std::string::npos)
        for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
          std::stringstream list((*it)[1].str());
          for (std::string item; std::getline(list, item, ',');) {
            std::smatch m;
            if (std::regex_match(item, m, one)) take(path, m[1], m[2]);
          }
        }
      if (text.find("ZYNK_ERR_") != std::string::npos)
        for (std::sregex_iterator it(text.begin(), text.end(), driverCode), end; it != end; ++it)
          take(path, (*it)[1], (*it)[2]);
      if (text.find("0xA000") != std::string::npos)
        for (std::sregex_iterator it(text.begin(), text.end(), driverConstant), end; it != end; ++it)
          take(path, (*it)[1], (*it)[2]);
    }
  }
  EXPECT_GT(values.size(), 150u);
  // An alias names a constant walked elsewhere, which is judged there.
  for (const auto& [name, target] : aliases) {
    bool found = target == "kNotSupported";
    for (const auto& [key, v] : values)
      found = found || (key.size() > target.size() && key.compare(key.size() - target.size() - 1, std::string::npos,
                                                                  ":" + target) == 0);
    EXPECT_TRUE(found) << name << " stands for " << target << ", which the walk did not find";
  }
  for (const auto& [name, v] : values) {
    const std::uint32_t looked = v != 0 && v < 0x10000 ? (v | 0x10000) : v;
    const char* text = getErrorDescription(looked);
    EXPECT_TRUE(text && *text) << name << " = " << v << " (looked up as 0x" << std::hex << looked << ") has no text";
  }
}
