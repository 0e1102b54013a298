// The browser stack: pages per address, supplied content, what reaches the
// system's browser, navigation states and text search.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/commctls/BrowserStack.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

// The web engine's own code deletes some objects by a base of another
// size, which the address sanitizer's sized-delete check reports at every
// page's end; that one check is off in this test program.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

namespace {

QStringList g_stackOpened;
bool RecordStackLink(const QString& url) {
  g_stackOpened << url;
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
    SetExternalLinkOpener(&RecordStackLink);
    g_stackOpened.clear();
  }
  ~Stack() {
    SetExternalLinkOpener(nullptr);
    SetAppFolderForTest(previous);
  }
};

TEST(BrowserStack, RemoteAddressesGoOutsideOnlyForSafeSchemes) {
  Stack s;
  s.stack.Navigate("http://example.org/page", false, true);
  EXPECT_EQ(g_stackOpened, QStringList{"http://example.org/page"});
  EXPECT_TRUE(s.stack.Pages().isEmpty());
  g_stackOpened.clear();
  for (const char* url : {"javascript:alert(1)", "smb://server/share/setup.exe", "zyn://disk1.part1"})
    s.stack.Navigate(url, false, true);
  s.stack.Navigate("file:///bin/sh", false, false);  // not a file of ours
  s.stack.Navigate("../../../../../../../../etc/passwd", false, false);  // nor this
  EXPECT_TRUE(g_stackOpened.isEmpty()) << g_stackOpened.join(' ').toStdString();
  // Our own page may open outside when asked to.
  s.stack.Navigate("help.html", false, false);
  ASSERT_EQ(g_stackOpened.size(), 1);
  EXPECT_TRUE(g_stackOpened[0].endsWith("resource/html/help.html"));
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
  EXPECT_TRUE(g_stackOpened.isEmpty());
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
  EXPECT_TRUE(g_stackOpened.isEmpty());
  // Text pages are not searched.
  EXPECT_FALSE(s.stack.FindTextFirst("word"));
}

// A page of this test's own web server, on the loopback address.
class LoopbackPage {
 public:
  explicit LoopbackPage(const QByteArray& html) {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this, html] {
      QTcpSocket* c = server.nextPendingConnection();
      QObject::connect(c, &QTcpSocket::readyRead, c, [c, html] {
        c->readAll();
        c->write("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                 QByteArray::number(html.size()) + "\r\n\r\n" + html);
        c->disconnectFromHost();
      });
    });
  }
  QString Url() const { return QStringLiteral("http://127.0.0.1:%1/page.html").arg(server.serverPort()); }
  QTcpServer server;
};

// A web address is shown inside by the web page module and searched there;
// what the page may not load inside goes through the check: mail opens
// outside, anything else is refused.
TEST(BrowserStack, RemoteWebPagesShowInside) {
  Stack s;
  LoopbackPage site("<html><head><title>Remote</title></head><body><p>hello world, hello again</p></body></html>");
  QSignalSpy done(&s.stack, &CBrowserStackCtl::RefreshAvailable);
  s.stack.Navigate(site.Url(), true, true);
  QWidget* page = s.stack.currentWidget();
  if (!page || qobject_cast<CAppTextBrowser*>(page)) GTEST_SKIP() << "no web page module here";
  EXPECT_EQ(page->objectName(), "WebBrowser");
  EXPECT_TRUE(g_stackOpened.isEmpty()) << g_stackOpened.join(' ').toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() >= 2 && done.last()[0].toBool(); }, 30000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return page->property("title").toString() == "Remote"; }, 10000));
  EXPECT_TRUE(s.stack.FindTextFirst("hello"));
  EXPECT_FALSE(s.stack.FindTextFirst("absent"));
  // The same address again raises the same page, without the shell.
  s.stack.Navigate("help.html", false, true);
  s.stack.Navigate(site.Url(), true, true);
  EXPECT_EQ(s.stack.currentWidget(), page);
  EXPECT_TRUE(g_stackOpened.isEmpty());
  QMetaObject::invokeMethod(page, "Navigate", Q_ARG(QString, QStringLiteral("mailto:help@example.org")));
  QMetaObject::invokeMethod(page, "Navigate", Q_ARG(QString, QStringLiteral("ftp://example.org/setup.exe")));
  EXPECT_EQ(g_stackOpened, QStringList{"mailto:help@example.org"});
  // An address of another scheme gets no web page and is not opened.
  g_stackOpened.clear();
  s.stack.Navigate("ftp://example.org/setup.exe", true, true);
  EXPECT_TRUE(g_stackOpened.isEmpty());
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
