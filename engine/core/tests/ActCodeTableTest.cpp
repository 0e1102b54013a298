#include "engine/core/ActCodeTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

std::string Answers(const CActCodeTable& t) {
  std::unique_ptr<char[]> text(t.FormatAnswers());
  return text ? text.get() : "<null>";
}

}  // namespace

TEST(ActCodeTable, RowsInBuildOrderMatchGolden) {
  std::ifstream golden(std::string(std::getenv("ZYNK_SOURCE_DIR")) + "/engine/core/tests/golden/actcodes.txt");
  ASSERT_TRUE(golden);
  CActCodeTable t;
  std::string line;
  std::uint32_t index = 0;
  while (std::getline(golden, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    int code;
    std::string name, flags;
    in >> code >> name >> flags;
    const CActCode* row = t.GetAt(index);
    ASSERT_NE(row, nullptr) << "row " << index;
    EXPECT_EQ(row->GetCode(), code) << "row " << index;
    EXPECT_STREQ(row->GetName(), name == "-" ? "" : name.c_str()) << "row " << index;
    EXPECT_EQ(row->GetFlags(), std::stoul(flags, nullptr, 16)) << "row " << index;
    EXPECT_EQ(row->GetDefault(), row->GetFlags());
    ++index;
  }
  EXPECT_EQ(index, 171u);
  EXPECT_EQ(t.GetCount(), 171u);
  EXPECT_EQ(t.GetCapacity(), 512u);
  EXPECT_STREQ(t.GetAt(170)->GetName(), "updateArcPathInDB");
  EXPECT_EQ(t.GetAt(171), nullptr);
}

TEST(ActCodeTable, LookupAndFlagTests) {
  CActCodeTable t;
  for (int missing : {327, 999}) {
    CActCode* row = t.Get(missing);
    EXPECT_EQ(row->GetCode(), -1);
    EXPECT_STREQ(row->GetName(), "");
    EXPECT_EQ(row->GetFlags(), 0u);
    EXPECT_EQ(t.Find(missing), nullptr);
  }
  EXPECT_STREQ(t.Get(999)->GetComment(), "actcode ffffffff (name unknown)");
  // Two rows share a name; lookups go by code only.
  EXPECT_NE(t.Get(88), t.Get(121));
  EXPECT_STREQ(t.Get(88)->GetName(), t.Get(121)->GetName());
  EXPECT_EQ(t.Get(262)->TestBit16(), 1);
  EXPECT_EQ(t.Get(262)->TestBit17(), 0);
  EXPECT_EQ(t.Get(258)->TestBit17(), 1);
  EXPECT_EQ(t.Get(80)->TestBit0(), 1);
  CActCode* row = t.Get(80);
  row->SetValue(70000);
  EXPECT_EQ(row->GetFlags(), 0xC0000u | 4464u);  // the value modulo 65,536; bits 16-31 kept
}

TEST(ActCodeTable, AnswerTextRoundTrip) {
  CActCodeTable t;
  EXPECT_EQ(Answers(t), "");
  t.Get(32)->SetValue(0);
  EXPECT_EQ(Answers(t), "32:0,");
  t.Get(32)->SetValue(1);
  EXPECT_EQ(Answers(t), "");

  t.Get(32)->SetValue(0);
  t.Get(269)->SetValue(0);
  t.Get(6)->SetValue(7);
  const std::string text = Answers(t);
  EXPECT_EQ(text, "6:7,32:0,269:0,");  // in table order
  CActCodeTable fresh;
  fresh.ParseAnswers(text.c_str());
  EXPECT_EQ(Answers(fresh), text);
}

TEST(ActCodeTable, ParseAnswersEdgeCases) {
  struct Case {
    const char* text;
    const char* after;
  } cases[] = {
      {" 32:0,\t269:0,", "32:0,269:0,"},  // blanks and tabs before a pair
      {"32:0;269:0;", "32:0,269:0,"},     // any single separator
      {"32-0,269:0,", ""},                // a malformed pair stops the scan
      {"32:0,269=0,80:0,", "32:0,"},      // pairs before the bad spot stay
      {"99999:0,269:0,", "269:0,"},       // a code without a row is skipped
      {"269:65536,", "269:0,"},           // value modulo 65,536
      {"269:", ""},                       // text ends after the colon
  };
  for (const Case& c : cases) {
    CActCodeTable t;
    t.ParseAnswers(c.text);
    EXPECT_EQ(Answers(t), c.after) << c.text;
  }
  // Only the first 255 characters are scanned: a pair cut there keeps the
  // digits it has.
  std::string longText;
  while (longText.size() < 250) longText += "  ";
  longText = longText.substr(0, 249) + "269:12345,32:0,";
  CActCodeTable t;
  t.ParseAnswers(longText.c_str());
  EXPECT_EQ(Answers(t), "269:12,");
}

TEST(ActCodeTable, ProcessTable) {
  EXPECT_EQ(GetActCodeTable(true), nullptr);
  CActCodeTable* t = GetActCodeTable(false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(GetActCodeTable(true), t);
  t->Get(32)->SetValue(0);
  const std::uint32_t h = ActCodeTableHandle();
  EXPECT_EQ(ResolveActCodeTable(h), t);
  FreeActCodeTable();
  EXPECT_EQ(GetActCodeTable(true), nullptr);
  EXPECT_EQ(ResolveActCodeTable(h), nullptr);  // the handle dies with the table
  EXPECT_EQ(GetActCodeTable(false)->Get(32)->GetFlags(), 0xC0001u);
  FreeActCodeTable();
}
