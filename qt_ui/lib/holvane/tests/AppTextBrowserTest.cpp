// The text browser: which followed links leave the program, and its size
// from its rich text.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUrl>

#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

QStringList g_opened;
bool Record(const QString& url) {
  g_opened << url;
  return true;
}

TEST(AppTextBrowser, OnlyWebAndMailLinksReachTheSystem) {
  holvanetest::App();
  SetExternalLinkOpener(&Record);
  g_opened.clear();
  QWidget parent;
  auto* browser = qobject_cast<CAppTextBrowser*>(CreateRegisteredWidget("CAppTextBrowser", &parent, "m_view"));
  ASSERT_NE(browser, nullptr);
  QSignalSpy followed(browser, &CAppTextBrowser::linkClicked);
  const struct {
    const char* url;
    bool opened;
  } cases[] = {{"http://example.org/a?b=1", true},
               {"HTTPS://Example.org/", true},
               {"mailto:support@example.org", true},
               {"http:///no-host", false},
               {"file:///bin/sh", false},
               {"javascript:alert(1)", false},
               {"smb://server/share/setup.exe", false},
               {"\\\\server\\share\\setup.exe", false},
               {"zyn://disk1.part2", false},
               {"ftp://example.org/file", false}};
  for (const auto& c : cases) {
    g_opened.clear();
    emit browser->anchorClicked(QUrl(QString::fromLatin1(c.url)));
    EXPECT_EQ(g_opened.size(), c.opened ? 1 : 0) << c.url;
  }
  EXPECT_EQ(followed.count(), int(std::size(cases)));
  SetExternalLinkOpener(nullptr);
}

TEST(AppTextBrowser, ExactHeightFollowsThePreferredWidth) {
  holvanetest::App();
  CAppTextBrowser browser;
  browser.setText(QString("word ").repeated(200));
  browser.setProperty("CalcExactHeight", true);
  browser.setProperty("PreferredWidth", 400);
  const QSize wide = browser.sizeHint();
  browser.setProperty("PreferredWidth", 200);
  const QSize narrow = browser.sizeHint();
  EXPECT_LE(wide.width(), 410);
  EXPECT_GT(narrow.height(), wide.height());
  EXPECT_EQ(browser.heightForWidth(200), narrow.height());
  EXPECT_EQ(browser.minimumSizeHint(), QSize(-1, -1));
}

}  // namespace
