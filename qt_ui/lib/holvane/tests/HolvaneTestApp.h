#pragma once
// The one application object of a test process, made offscreen on first use.
#include <stdlib.h>

#include <QApplication>
#include <QString>
#include <QTimer>
#include <functional>
#include <ostream>

#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "tests/fixtures/Fixtures.h"

// Failed expectations show texts as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace holvanetest {

inline CVandrelApp* App() {
  static CVandrelApp* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // No test reaches out to the machine's network; those that browse one
    // set their own.
    ::setenv("ZWIN32_NETWORK", "none", 0);
    static int argc = 1;
    static char name[] = "holvane_tests";
    static char* argv[] = {name, nullptr};
    // The web page module's engine shares its graphics contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new CVandrelApp(argc, argv);
  }();
  return app;
}

// Runs the action on the next modal dialog of the class that opens, from
// the dialog's own event loop, as a user would.
template <typename T>
void OnNextModal(std::function<void(T*)> action) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, action] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    action(dialog);
  });
  timer->start();
}

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// The drives of the test: lines "C: fixed <folder> /dev/sda1" and the like,
// read by the Windows drive layer instead of the mount table.
struct DriveTable {
  testrig::TempDir dir;
  explicit DriveTable(const std::string& text) {
    testrig::WriteFile(dir.File("drives"), text);
    ::setenv("ZWIN32_DRIVES", dir.File("drives").c_str(), 1);
  }
  ~DriveTable() { ::unsetenv("ZWIN32_DRIVES"); }
};

// Settings.xml in a second search folder, loaded into the application object.
struct AppSettings {
  testrig::TempDir dir;
  explicit AppSettings(const std::string& xml) {
    if (!xml.empty()) testrig::WriteFile(dir.File("Settings.xml"), xml);
    if (!App()->GetSettingsDocument().GetSearchFolders().contains(Q(dir.path() + "/")))
      App()->GetSettingsDocument().AddSearchFolder(Q(dir.path() + "/"), true);
  }
  std::string File() const { return dir.File("Settings.xml"); }
};

// xmllint's answer for an XPath over a file ("" when it fails).
inline std::string XPath(const std::string& file, const std::string& expression) {
  const testrig::RunResult r = testrig::RunTool({"xmllint", "--xpath", expression, file});
  if (!r.ok()) return "";
  // xmllint ends a string result with a line end of its own.
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline bool WellFormed(const std::string& file, std::string* report = nullptr) {
  const testrig::RunResult r = testrig::RunTool({"xmllint", "--noout", file});
  if (report) *report = r.err;
  return r.ok();
}

}  // namespace holvanetest
