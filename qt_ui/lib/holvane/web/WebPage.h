#pragma once
// The web page of the browser stack: remote pages shown inside the program
// by Qt WebEngine, in a module of its own (libholvaneweb.so) that the
// library loads only when a remote page is shown. Only http and https
// addresses load inside; a link to any other address is handed back through
// ExternalLink, where the library's check decides (mail links open outside,
// everything else is refused).
#include <QUrl>
#include <QWebEngineView>

class CWebPage : public QWebEngineView {
  Q_OBJECT
 public:
  explicit CWebPage(QWidget* parent);
  // Whether an address may load inside the page.
  static bool LoadsInside(const QUrl& url);

  Q_INVOKABLE void Navigate(const QString& url);
  Q_INVOKABLE void SetContent(const QString& html);
  // Searches the text from the start or after the last hit; waits for the
  // page's answer a bounded time.
  Q_INVOKABLE bool FindText(const QString& text, int flags, bool again);

 signals:
  // 1 forward, 2 back: whether that way is open now.
  void CommandStateChange(int command, bool on);
  void DownloadBegin();
  void DownloadComplete();
  void ExternalLink(const QString& url);

 private:
  void AnnounceHistory();
};
