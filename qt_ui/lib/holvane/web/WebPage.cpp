// The web page over Qt WebEngine.
#include "qt_ui/lib/holvane/web/WebPage.h"

#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <QWebEngineFindTextResult>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineSettings>

namespace {

// Navigation of the page goes through the same check as every link.
class CCheckedPage : public QWebEnginePage {
 public:
  CCheckedPage(CWebPage* view) : QWebEnginePage(view), m_view(view) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (CWebPage::LoadsInside(url) || url.scheme() == QLatin1String("data") || url.toString() == QLatin1String("about:blank"))
      return true;
    emit m_view->ExternalLink(url.toString());
    return false;
  }
  QWebEnginePage* createWindow(WebWindowType) override {
    // A page that opens a window opens it here, under the same check.
    return this;
  }

 private:
  CWebPage* m_view;
};

}  // namespace

CWebPage::CWebPage(QWidget* parent) : QWebEngineView(parent) {
  setObjectName(QStringLiteral("WebBrowser"));
  setPage(new CCheckedPage(this));
  connect(this, &QWebEngineView::loadStarted, this, &CWebPage::DownloadBegin);
  connect(this, &QWebEngineView::loadFinished, this, [this] {
    emit DownloadComplete();
    AnnounceHistory();
  });
  connect(this, &QWebEngineView::urlChanged, this, [this] { AnnounceHistory(); });
}

bool CWebPage::LoadsInside(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

void CWebPage::AnnounceHistory() {
  emit CommandStateChange(1, history()->canGoForward());
  emit CommandStateChange(2, history()->canGoBack());
}

void CWebPage::Navigate(const QString& url) {
  const QUrl target(url);
  if (LoadsInside(target)) load(target);
  else emit ExternalLink(url);
}

void CWebPage::SetContent(const QString& html) { setHtml(html, QUrl(QStringLiteral("about:blank"))); }

bool CWebPage::FindText(const QString& text, int flags, bool again) {
  if (text.isEmpty()) return false;
  if (!again) findText(QString());  // the search starts again at the top
  QEventLoop wait;
  bool found = false;
  findText(text, QWebEnginePage::FindFlags(flags), [&](const QWebEngineFindTextResult& r) {
    found = r.numberOfMatches() > 0;
    wait.quit();
  });
  // The page answers from its own process: never waited for without end.
  QTimer::singleShot(3000, &wait, &QEventLoop::quit);
  wait.exec(QEventLoop::ExcludeUserInputEvents);
  return found;
}

// The module's one entry: a new page, or null when the engine cannot run.
extern "C" __attribute__((visibility("default"))) QWidget* HolvaneCreateWebPage(QWidget* parent) {
  // The browser's sandbox cannot run for the superuser, the only user of a
  // recovery medium; its pages are limited to web addresses instead.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  auto* page = new CWebPage(parent);
  // Without that sandbox no script of a remote page runs as the superuser.
  if (::geteuid() == 0) page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
  return page;
}
