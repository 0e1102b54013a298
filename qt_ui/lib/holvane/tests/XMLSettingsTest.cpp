#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTranslator>

#include "qt_ui/lib/holvane/XMLSettings.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

using holvanetest::Q;

// A document over a file written for the test.
struct SettingsFile {
  testrig::TempDir dir;
  CXMLSettingsDocument doc;
  CXMLSettingsBlock root;
  explicit SettingsFile(const std::string& xml) {
    holvanetest::App();
    testrig::WriteFile(dir.File("Settings.xml"), xml);
    root = doc.LoadDocument(Q(dir.File("Settings.xml")));
  }
};

TEST(XMLSettings, SecondSearchFolderIsUsedAndSavedBackThere) {
  holvanetest::App();
  testrig::TempDir a, b;
  testrig::WriteFile(b.File("Settings.xml"), "<SETTINGS><product><Value>from b</Value></product></SETTINGS>");
  CXMLSettingsDocument doc;
  doc.AddSearchFolder(Q(a.path() + "/"), false);
  doc.AddSearchFolder(Q(b.path() + "/"), true);
  ASSERT_GE(doc.GetSearchFolders().size(), 2);
  CXMLSettingsBlock root = doc.LoadDocument("Settings.xml");
  ASSERT_TRUE(root.IsValid());
  EXPECT_EQ(doc.GetFilePath(), Q(b.File("Settings.xml")));
  CXMLSettingsBlock product = root.GetFirstChildBlock("product");
  EXPECT_EQ(product.GetText("Value", "none"), "from b");
  EXPECT_TRUE(product.PutText("Value", QStringLiteral("a & b <c> \"d\" \u00e9")));
  EXPECT_TRUE(doc.IsModified());
  EXPECT_TRUE(doc.SaveDocument(true));
  EXPECT_FALSE(doc.IsModified());
  EXPECT_FALSE(QFile::exists(Q(a.File("Settings.xml"))));
  std::string report;
  EXPECT_TRUE(holvanetest::WellFormed(b.File("Settings.xml"), &report)) << report;
  EXPECT_EQ(holvanetest::XPath(b.File("Settings.xml"), "string(/SETTINGS/product/Value)"),
            "a & b <c> \"d\" \xC3\xA9");
}

TEST(XMLSettings, NamesThatLeaveTheSearchFolderAreNotLoaded) {
  holvanetest::App();
  testrig::TempDir top;
  ::mkdir(top.File("inner").c_str(), 0700);
  testrig::WriteFile(top.File("Settings.xml"), "<SETTINGS/>");
  CXMLSettingsDocument doc;
  doc.AddSearchFolder(Q(top.File("inner") + "/"), false);
  EXPECT_FALSE(doc.LoadDocument("../Settings.xml").IsValid());
  EXPECT_FALSE(doc.LoadDocument("inner/../../Settings.xml").IsValid());
  EXPECT_FALSE(doc.CreateDocument("SETTINGS", "../Settings.xml").IsValid());
  EXPECT_TRUE(doc.GetFilePath().isEmpty());
}

TEST(XMLSettings, DamagedFileKeepsWhatParsedAndIsKeptBesideTheNewOne) {
  const std::string damaged = "<SETTINGS><product><A>1</A><B>2</B></product><broken <x></SETTINGS>";
  SettingsFile f(damaged);
  ASSERT_TRUE(f.root.IsValid());
  EXPECT_EQ(f.root.GetFirstChildBlock("product").GetInt("B", 0), 2);
  EXPECT_TRUE(f.root.PutInt("C", 3));
  EXPECT_TRUE(f.doc.SaveDocument(true));
  EXPECT_EQ(testrig::ReadFile(f.dir.File("Settings.xml.damaged")), damaged);
  EXPECT_TRUE(holvanetest::WellFormed(f.dir.File("Settings.xml")));
  EXPECT_EQ(holvanetest::XPath(f.dir.File("Settings.xml"), "string(/SETTINGS/C)"), "3");
}

TEST(XMLSettings, NoRootMeansNoDocument) {
  SettingsFile f("not xml at all");
  EXPECT_FALSE(f.root.IsValid());
  EXPECT_TRUE(f.doc.GetFilePath().isEmpty());
}

TEST(XMLSettings, ReadOnlyFileIsNotReplacedAndStaysModified) {
  const std::string text = "<SETTINGS><A>1</A></SETTINGS>";
  SettingsFile f(text);
  ASSERT_TRUE(f.root.PutInt("A", 2));
  ::chmod(f.dir.File("Settings.xml").c_str(), 0444);
  EXPECT_FALSE(f.doc.SaveDocument(true));
  EXPECT_TRUE(f.doc.IsModified());
  EXPECT_EQ(testrig::ReadFile(f.dir.File("Settings.xml")), text);
  ::chmod(f.dir.File("Settings.xml").c_str(), 0644);
  EXPECT_TRUE(f.doc.SaveDocument(true));
  EXPECT_EQ(holvanetest::XPath(f.dir.File("Settings.xml"), "string(/SETTINGS/A)"), "2");
}

TEST(XMLSettings, TypedReadsFollowTheValueRules) {
  SettingsFile f(
      "<SETTINGS>"
      "<T1>true</T1><T2>TRUE</T2><T3>1</T3><T4>-1</T4><F1>False</F1><F2>0</F2><Y>yes</Y>"
      "<I1>0x10</I1><I2>010</I2><I3>abc</I3><I4> 42 </I4>"
      "<C1>255 0 0</C1><C2>#00ff00</C2><C3>1 2</C3><C4>300 0 0</C4><C5>not a colour</C5>"
      "<Empty/><Blank>   </Blank>"
      "<Sz><width>640</width><height>480</height></Sz><Pt><x>-5</x><y>7</y></Pt>"
      "<Attr kind=' big '/>"
      "<Tr>Say QT_TRANSLATE_NOOP(\"QObject\", \"hello\") twice QT_TRANSLATE_NOOP(\"QObject\", \"x\")</Tr>"
      "</SETTINGS>");
  CXMLSettingsBlock& r = f.root;
  ASSERT_TRUE(r.IsValid());
  for (const char* n : {"T1", "T2", "T3", "T4"}) EXPECT_TRUE(r.GetBool(n, false)) << n;
  for (const char* n : {"F1", "F2"}) EXPECT_FALSE(r.GetBool(n, true)) << n;
  EXPECT_TRUE(r.GetBool("Y", true));
  EXPECT_FALSE(r.GetBool("Y", false));
  EXPECT_TRUE(r.GetBool("Absent", true));
  EXPECT_EQ(r.GetInt("I1", 0), 16);
  EXPECT_EQ(r.GetInt("I2", 0), 8);
  EXPECT_EQ(r.GetInt("I3", -3), -3);
  EXPECT_EQ(r.GetInt("I4", 0), 42);
  EXPECT_EQ(r.GetInt("Absent", 9), 9);
  EXPECT_EQ(r.GetColor("C1", QColor()), QColor(255, 0, 0));
  EXPECT_EQ(r.GetColor("C2", QColor()), QColor(0, 255, 0));
  EXPECT_FALSE(r.GetColor("C3", QColor(1, 1, 1)).isValid());
  EXPECT_FALSE(r.GetColor("C4", QColor()).isValid());
  // Three words that are not numbers are no colour, not black.
  EXPECT_FALSE(r.GetColor("C5", QColor()).isValid());
  EXPECT_EQ(r.GetColor("Absent", QColor(1, 2, 3)), QColor(1, 2, 3));
  EXPECT_FALSE(r.GetColor("Absent", QColor()).isValid());
  // An absent child gives the default as it is; a child without text trims it.
  EXPECT_EQ(r.GetText("Absent", "  pad  "), "  pad  ");
  EXPECT_EQ(r.GetText("Empty", "  pad  "), "pad");
  EXPECT_EQ(r.GetText("Blank", "d"), "");
  EXPECT_EQ(r.GetSize("Sz", QSize(1, 1)), QSize(640, 480));
  EXPECT_EQ(r.GetSize("Absent", QSize(1, 1)), QSize(1, 1));
  EXPECT_EQ(r.GetPoint("Pt", QPoint()), QPoint(-5, 7));
  EXPECT_EQ(r.GetAttribute("Attr", "kind", "x"), "big");
  EXPECT_EQ(r.GetAttribute("Attr", "other", " d "), "d");
  EXPECT_EQ(r.GetAttribute("Absent", "kind", " d "), " d ");
  EXPECT_EQ(r.GetTranslatedText("Tr", ""), "Say hello twice x");
  EXPECT_EQ(r.GetName(), "SETTINGS");
}

// A translation that holds its own marker again.
class MarkerTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QByteArray(context) == "QObject" && QByteArray(source) == "loop")
      return QStringLiteral("[QT_TRANSLATE_NOOP(\"QObject\", \"loop\")]");
    return QString();
  }
  bool isEmpty() const override { return false; }
};

TEST(XMLSettings, TranslationHoldingItsMarkerEnds) {
  SettingsFile f("<SETTINGS><T>a QT_TRANSLATE_NOOP(\"QObject\", \"loop\") b</T></SETTINGS>");
  MarkerTranslator translator;
  QCoreApplication::installTranslator(&translator);
  EXPECT_EQ(f.root.GetTranslatedText("T", ""), "a [QT_TRANSLATE_NOOP(\"QObject\", \"loop\")] b");
  QCoreApplication::removeTranslator(&translator);
}

TEST(XMLSettings, InvalidBlocksAnswerDefaultsAndChangeNothing) {
  CXMLSettingsBlock b;
  EXPECT_FALSE(b.IsValid());
  EXPECT_TRUE(b.GetName().isNull());
  EXPECT_EQ(b.GetText("A", "d"), "d");
  EXPECT_EQ(b.GetInt("A", 5), 5);
  EXPECT_TRUE(b.GetBool("A", true));
  EXPECT_EQ(b.GetCData("d"), "d");
  EXPECT_FALSE(b.PutText("A", QStringLiteral("v")));
  EXPECT_FALSE(b.PutInt("A", 1));
  EXPECT_FALSE(b.PutCData("A", "v"));
  EXPECT_FALSE(b.PutSize("A", QSize(1, 1)));
  EXPECT_FALSE(b.PutAttribute("A", "b", "c"));
  EXPECT_FALSE(b.GetFirstChildBlock("A").IsValid());
  EXPECT_FALSE(b.GetFirstBlockForPath("A/B").IsValid());
  EXPECT_FALSE(b.GetNextBlock().IsValid());
  EXPECT_FALSE(b.GetNextBlockForPath().IsValid());
  b.DeleteBlock("A");
  b.MoveToNext();
  EXPECT_FALSE(b.IsValid());
  SettingsFile f("<SETTINGS><A/></SETTINGS>");
  EXPECT_FALSE(f.root.GetFirstChildBlock("B").IsValid());
  EXPECT_FALSE(f.root.GetFirstChildBlock("((").IsValid());  // a bad expression
  EXPECT_FALSE(f.root.GetFirstChildBlock("count(A)").IsValid());  // not a node set
  EXPECT_FALSE(f.doc.IsModified());
}

TEST(XMLSettings, IterationAndPathCreation) {
  SettingsFile f("<SETTINGS><List><Item>1</Item><Item>2</Item><Item>3</Item><Other/></List></SETTINGS>");
  CXMLSettingsBlock b1 = f.root.GetFirstChildBlock("List/Item");
  ASSERT_TRUE(b1.IsValid());
  CXMLSettingsBlock b2 = b1.GetNextBlock();
  EXPECT_EQ(b1.GetText(".", ""), "2");  // b1 moved with b2
  EXPECT_EQ(b2.GetText(".", ""), "2");
  int seen = 0;
  for (CXMLSettingsBlock b = f.root.GetFirstChildBlock("List/Item"); b.IsValid(); b = b.GetNextBlock()) ++seen;
  EXPECT_EQ(seen, 3);
  CXMLSettingsBlock m = f.root.GetFirstChildBlock("List/Item");
  m.MoveToNext();
  m.MoveToNext();
  EXPECT_EQ(m.GetInt(".", 0), 3);
  m.MoveToNext();
  EXPECT_FALSE(m.IsValid());

  // On the last Item a fourth is appended after the parent's last child.
  CXMLSettingsBlock last = f.root.GetFirstChildBlock("List/Item[3]");
  ASSERT_TRUE(last.IsValid());
  EXPECT_FALSE(f.doc.IsModified());
  CXMLSettingsBlock fourth = last.GetNextBlockForPath();
  ASSERT_TRUE(fourth.IsValid());
  EXPECT_TRUE(fourth.PutText(".", QStringLiteral("4")));
  EXPECT_TRUE(f.doc.IsModified());

  CXMLSettingsBlock c = f.root.GetFirstBlockForPath("A/B/C");
  ASSERT_TRUE(c.IsValid());
  EXPECT_EQ(c.GetName(), "C");
  EXPECT_TRUE(c.PutText("", QStringLiteral("deep")));
  EXPECT_FALSE(f.root.GetFirstBlockForPath("Bad[1]").IsValid());  // not a plain element path
  EXPECT_FALSE(f.root.PutText("no good", QStringLiteral("x")));    // not an XML name
  ASSERT_TRUE(f.doc.SaveDocument(true));
  const std::string file = f.dir.File("Settings.xml");
  EXPECT_TRUE(holvanetest::WellFormed(file));
  EXPECT_EQ(holvanetest::XPath(file, "count(/SETTINGS/A/B/C)"), "1");
  EXPECT_EQ(holvanetest::XPath(file, "string(/SETTINGS/A/B/C)"), "deep");
  EXPECT_EQ(holvanetest::XPath(file, "string(/SETTINGS/List/*[last()])"), "4");
  EXPECT_EQ(holvanetest::XPath(file, "name(/SETTINGS/List/*[last()])"), "Item");

  // A second call finds C and makes nothing.
  EXPECT_TRUE(f.root.GetFirstBlockForPath("A/B/C").IsValid());
  EXPECT_FALSE(f.doc.IsModified());
}

TEST(XMLSettings, WritesCDataAttributesAndDeletes) {
  SettingsFile f("<SETTINGS><Split/><Keep>k</Keep><Gone><x/></Gone><Mixed><![CDATA[ own ]]><c>child</c></Mixed></SETTINGS>");
  EXPECT_EQ(f.root.GetFirstChildBlock("Mixed").GetCData("d"), " own ");
  EXPECT_EQ(f.root.GetFirstChildBlock("Keep/..").GetName(), "SETTINGS");
  CXMLSettingsBlock split = f.root.GetFirstChildBlock("Split");
  EXPECT_TRUE(split.PutCData(".", " [1,2] "));
  EXPECT_EQ(split.GetCData(""), " [1,2] ");
  EXPECT_TRUE(split.PutCData(".", "other <&>"));
  EXPECT_EQ(split.GetCData(""), "other <&>");
  EXPECT_FALSE(split.PutCData(".", "bad ]]> end"));
  EXPECT_TRUE(f.root.PutCData("NewData", "n"));
  EXPECT_TRUE(f.root.PutAttribute("Keep", "mode", "a\"b"));
  EXPECT_TRUE(f.root.PutAttribute("Made", "v", "1"));
  EXPECT_TRUE(f.root.PutText("Keep", QString()));  // emptied
  EXPECT_EQ(f.root.GetText("Keep", "d"), "d");
  CXMLSettingsBlock gone = f.root.GetFirstChildBlock("Gone/x");
  f.root.DeleteBlock("Gone");
  // The deleted element's old block still reads safely (it is detached).
  EXPECT_EQ(gone.GetName(), "x");
  EXPECT_TRUE(f.root.PutSize("Win/WindowSize", QSize(3, 4)));
  EXPECT_TRUE(f.root.PutPoint("Win/WindowPos", QPoint(5, 6)));
  ASSERT_TRUE(f.doc.SaveDocument(true));
  const std::string file = f.dir.File("Settings.xml");
  EXPECT_TRUE(holvanetest::WellFormed(file));
  EXPECT_EQ(holvanetest::XPath(file, "string(/SETTINGS/Split)"), "other <&>");
  EXPECT_EQ(holvanetest::XPath(file, "count(/SETTINGS/Split/node())"), "1");
  EXPECT_EQ(holvanetest::XPath(file, "string(/SETTINGS/NewData)"), "n");
  EXPECT_EQ(holvanetest::XPath(file, "string(/SETTINGS/Keep/@mode)"), "a\"b");
  EXPECT_EQ(holvanetest::XPath(file, "string(/SETTINGS/Made/@v)"), "1");
  EXPECT_EQ(holvanetest::XPath(file, "count(/SETTINGS/Gone)"), "0");
  EXPECT_EQ(holvanetest::XPath(file, "string(/SETTINGS/Win/WindowSize/height)"), "4");
  EXPECT_EQ(holvanetest::XPath(file, "string(/SETTINGS/Win/WindowPos/x)"), "5");
}

TEST(XMLSettings, BlocksOutliveTheirDocumentObject) {
  holvanetest::App();
  testrig::TempDir d;
  CXMLSettingsBlock kept;
  {
    CXMLSettingsDocument doc;
    CXMLSettingsBlock root = doc.CreateDocument("SETTINGS", Q(d.File("new.xml")));
    ASSERT_TRUE(root.IsValid());
    EXPECT_TRUE(root.PutInt("N", 7));
    kept = root.GetFirstChildBlock("N");
  }  // saved here
  EXPECT_EQ(kept.GetInt(".", 0), 7);
  EXPECT_TRUE(kept.PutInt(".", 8));  // never saved
  EXPECT_EQ(holvanetest::XPath(d.File("new.xml"), "string(/SETTINGS/N)"), "7");
}

}  // namespace
