// What the bridge's thread test needs of the rest of the library, for a
// ThreadSanitizer build of just the bridge: questions are answered by the
// test's own prompt, and no dialog is made.
#include <QApplication>
#include <QDialog>
#include <QString>

#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "qt_ui/lib/holvane/progress/Prompts.h"

int RunQuestionPrompt(QWidget*, unsigned code, void*, const QString&, IQuestion*) { return RefusalAnswer(code); }
QDialog* MakeProgressDialog(CProgressImpl*, QWidget*, const QString&, const QString&, const CQRVEvent*, unsigned) {
  return nullptr;
}
bool SendEmailNotification(int) { return false; }
bool IsWindowsPE() { return false; }
extern "C" bool HolvaneIsInitialized() { return false; }

namespace holvanetest {
QApplication* App() {
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "holvane_bridge_tsan";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}
}  // namespace holvanetest
