// The browser stack: pages per address, supplied content, what reaches the
// system's browser, navigation states and text search.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <QUrl>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/commctls/BrowserStack.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

QStringList g_opened;
bool Record(const QString& url) {
  g_opened << url;
  return true;
}

struct Stack {
  CVandrelApp* app = holvanetest::App();
  testrig::TempDir dir;
  QString previous = GetAppSubDirectory(4);
  CBrowserStackCtl stack;
  Stack() {
    holvanetest::App();
    ::mkdir(dir.File("app").c_str(), 0700);
    ::mkdir(dir.File("app/resource").c_str(), 0700);
    ::mkdir(dir.File("app/resource/html").c_str(), 0700);
    testrig::WriteFile(dir.File("app/resource/html/help.html"),
                       "<html><body><p>Help text with a word and another word.</p>"
                       "<a href=\"javascript:alert(1)\">bad</a></body></html>");
    SetAppFolderForTest(holvanetest::Q(dir.File("app") + "/"));
    SetExternalLinkOpener(&Record);
    g_opened.clear();
  }
  ~Stack() {
    SetExternalLinkOpener(nullptr);
    SetAppFolderForTest(previous);
  }
};

TEST(BrowserStack, RemoteAddressesGoOutsideOnlyForSafeSchemes) {
  Stack s;
  s.stack.Navigate("http://example.org/page", false, true);
  EXPECT_EQ(g_opened, QStringList{"http://example.org/page"});
  EXPECT_TRUE(s.stack.Pages().isEmpty());
  g_opened.clear();
  for (const char* url : {"javascript:alert(1)", "smb://server/share/setup.exe", "zyn://disk1.part1"})
    s.stack.Navigate(url, false, true);
  s.stack.Navigate("file:///bin/sh", false, false);  // not a file of ours
  s.stack.Navigate("../../../../../../../../etc/passwd", false, false);  // nor this
  EXPECT_TRUE(g_opened.isEmpty()) << g_opened.join(' ').toStdString();
  // Our own page may open outside when asked to.
  s.stack.Navigate("help.html", false, false);
  ASSERT_EQ(g_opened.size(), 1);
  EXPECT_TRUE(g_opened[0].endsWith("resource/html/help.html"));
}

TEST(BrowserStack, PagesPerAddressAndSuppliedContent) {
  Stack s;
  int asked = 0;
  QObject::connect(&s.stack, &CBrowserStackCtl::GetContent, [&asked](const QString& key, QString& content) {
    ++asked;
    content = QString("<p>%1 number %2</p>").arg(key).arg(asked);
  });
  QSignalSpy back(&s.stack, &CBrowserStackCtl::BackAvailable);
  QSignalSpy refresh(&s.stack, &CBrowserStackCtl::RefreshAvailable);
  QSignalSpy stop(&s.stack, &CBrowserStackCtl::StopAvailable);
  s.stack.Navigate("dynamic:status", false, true);
  s.stack.Navigate("dynamic:status", false, true);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(g_opened.isEmpty());
  ASSERT_EQ(s.stack.Pages().size(), 1);
  auto* page = qobject_cast<CAppTextBrowser*>(s.stack.currentWidget());
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->toPlainText().contains("number 2"));
  ASSERT_GE(back.count(), 1);
  EXPECT_FALSE(back.last()[0].toBool());
  EXPECT_FALSE(stop.last()[0].toBool());
  EXPECT_TRUE(refresh.last()[0].toBool());

  s.stack.Navigate("help.html", false, true);
  QWidget* first = s.stack.currentWidget();
  s.stack.Navigate("dynamic:status", false, true);
  s.stack.Navigate("help.html", false, true);
  EXPECT_EQ(s.stack.currentWidget(), first);
  EXPECT_EQ(s.stack.Pages().size(), 2);
  EXPECT_TRUE(qobject_cast<CAppTextBrowser*>(first)->toPlainText().contains("Help text"));
  // A link of the page with an unsafe scheme goes nowhere.
  emit qobject_cast<CAppTextBrowser*>(first)->anchorClicked(QUrl("javascript:alert(1)"));
  EXPECT_TRUE(g_opened.isEmpty());
  // Text pages are not searched.
  EXPECT_FALSE(s.stack.FindTextFirst("word"));
}

TEST(BrowserStack, WebPagesSearchOnFromTheLastHit) {
  Stack s;
  s.stack.Navigate("help.html", true, true);
  auto* web = qobject_cast<CAppTextBrowser*>(s.stack.currentWidget());
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->objectName(), "WebBrowser");
  ASSERT_TRUE(s.stack.FindTextFirst("word"));
  const int first = web->textCursor().selectionStart();
  ASSERT_TRUE(s.stack.FindTextNext());
  EXPECT_GT(web->textCursor().selectionStart(), first);
  EXPECT_FALSE(s.stack.FindTextNext());
  EXPECT_FALSE(s.stack.FindTextFirst("absent"));
}

}  // namespace
