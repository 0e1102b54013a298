// HTML templates: the output of a stylesheet over the property bag's XML is
// xsltproc's over the same stylesheet and input; errors come back as
// messages; stylesheets cannot write files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QPixmap>
#include <QTextDocument>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/support/HtmlTemplates.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

const char kReport[] = R"XSL(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" xmlns:math="http://exslt.org/math" extension-element-prefixes="str math">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/Root">
    <html><body><h1>Report</h1><table>
      <xsl:for-each select="PropertyBag/Property">
        <xsl:sort select="@name" order="descending"/>
        <tr><td><xsl:value-of select="@name"/></td><td><xsl:value-of select="str:padding(3, '*')"/><xsl:value-of select="."/></td></tr>
      </xsl:for-each>
      <tr><td>max</td><td><xsl:value-of select="math:max(PropertyBag/Property[@name='Count' or @name='Size'])"/></td></tr>
    </table></body></html>
  </xsl:template>
</xsl:stylesheet>
)XSL";

struct Html {
  testrig::TempDir dir;
  Html() {
    holvanetest::App();
    ::mkdir(dir.File("app").c_str(), 0700);
    ::mkdir(dir.File("app/resource").c_str(), 0700);
    ::mkdir(dir.File("app/resource/html").c_str(), 0700);
    SetAppFolderForTest(holvanetest::Q(dir.File("app") + "/"));
  }
  ~Html() { ClearHTMLTemplateCache(); }
  std::string Template(const std::string& name, const std::string& text) {
    const std::string path = dir.File("app/resource/html/" + name);
    testrig::WriteFile(path, text);
    return path;
  }
};

TEST(HolvaneTemplates, OutputEqualsXsltprocOnTheSameInput) {
  Html h;
  const std::string sheet = h.Template("report.xsl", kReport);
  CPropertyBag bag;
  bag.Write("Count", 12);
  bag.Write("Size", 40u);
  bag.Write("Name", QString::fromUtf8("Диск & <1>"));
  bag.Write("EmailSMTPPassword", "s3cret");
  QString ours;
  ASSERT_TRUE(LoadAndParseHTMLTemplate(nullptr, "report.xsl", &bag, nullptr, true, &ours)) << ours.toStdString();
  // The same input for xsltproc: the bag's XML as the library builds it.
  QDomDocument input = CreateRootDocument();
  bag.AppendToDocument(input);
  testrig::WriteFile(h.dir.File("input.xml"), input.toString().toStdString());
  const testrig::RunResult r = testrig::RunTool({"xsltproc", sheet, h.dir.File("input.xml")});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(ours.toStdString(), r.out);
  EXPECT_FALSE(ours.contains("s3cret"));
  // EXSLT is there: str:padding and math:max.
  EXPECT_TRUE(ours.contains("<td>***40</td>")) << ours.toStdString();
  EXPECT_TRUE(ours.contains("<td>max</td>\n<td>40</td>")) << ours.toStdString();

  // Cached: the file is not read again.
  ::unlink(sheet.c_str());
  QString again;
  EXPECT_TRUE(LoadAndParseHTMLTemplate(nullptr, "report.xsl", &bag, nullptr, true, &again));
  EXPECT_EQ(again, ours);
  // Not cached: a missing file gives the loader's message.
  QString missing;
  EXPECT_FALSE(LoadAndParseHTMLTemplate(nullptr, "other.xsl", &bag, nullptr, false, &missing));
  EXPECT_TRUE(missing.startsWith("File ")) << missing.toStdString();
}

TEST(HolvaneTemplates, ErrorsComeBackAsMessagesAndWritesAreForbidden) {
  Html h;
  const struct {
    const char* what;
    const char* body;
  } bad[] = {
      {"not a stylesheet", "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:bogus/></xsl:stylesheet>"},
      {"error while transforming",
       "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template match=\"/\">"
       "<p>half</p><xsl:message terminate=\"yes\">stopped here</xsl:message></xsl:template></xsl:stylesheet>"},
  };
  for (const auto& b : bad) {
    QString result;
    EXPECT_FALSE(ParseHTMLTemplate(nullptr, nullptr, b.body, nullptr, QString(), &result)) << b.what;
    EXPECT_FALSE(result.isEmpty()) << b.what;
    EXPECT_FALSE(result.contains("<p>half</p>") && !result.contains("stopped")) << b.what;
  }
  const std::string target = h.dir.File("planted.txt");
  const std::string writer =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
      "xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\"><xsl:template match=\"/\">"
      "<exsl:document href=\"" + target + "\">x</exsl:document><p>done</p></xsl:template></xsl:stylesheet>";
  QString result;
  EXPECT_FALSE(ParseHTMLTemplate(nullptr, nullptr, QString::fromStdString(writer), nullptr, QString(), &result));
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "the stylesheet wrote a file";
}

TEST(HolvaneTemplates, PictureTagsAndTranslationMarkers) {
  Html h;
  CPropertyBag bag;
  QPixmap logo(4, 4);
  logo.fill(Qt::red);
  bag.Write("logo", logo);
  QTextDocument factory;
  const QString text = "<p><kzw:image internal=\"logo\"/>|<kzw:image internal=\"none\"/>|"
                       "<kzw:image external=\"a.png\"/>|QT_TRANSLATE_NOOP(\"QObject\", \"Disk\")</p>";
  const QString out = PreprocessHTMLTemplate(&factory, &bag, text);
  EXPECT_EQ(out, "<p>logo|none|file://localhost" + GetAbsFileName(1, "a.png") + "|Disk</p>");
  EXPECT_FALSE(factory.resource(QTextDocument::ImageResource, QUrl("logo")).isNull());
  EXPECT_TRUE(PreprocessHTMLTemplate(nullptr, nullptr, "<kzw:image internal=\"logo\"/>").contains("kzw:image"));
}

}  // namespace
