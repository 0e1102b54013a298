#pragma once
// The driver loader of the Windows PE medium: the user picks an INF file or
// a folder of them, the system's drvload.exe loads them behind a splash
// window, and the program reports the result and offers to load more.
#include <QString>
#include <functional>

namespace pavlor {

// The drvload.exe parameters for a chosen path: a folder (ending in a
// separator once "*.inf" is taken out) passes each of its INF files, in
// case-insensitive name order, as a blank and the quoted path; a file passes
// its quoted path, ".inf" added when it lacks it.
QString DrvloadParameters(const QString& chosen);

struct RunResult {
  bool resolved = true;  // ShellExecuteExW was there
  bool success = false;
  unsigned error = 0;
  QString subject;
};
// Starts drvload.exe (the system folder's, by full path) with the parameters,
// hidden, and waits for it.
RunResult RunDrvload(const QString& parameters);
// The text %1 of the closing question.
QString ErrorText(const RunResult& r);

// What the loop asks the user; tests answer in its place.
struct Ui {
  // The chosen path, "" when the dialog was cancelled.
  std::function<QString(const QString& startFolder)> chooseFile;
  // True to load more ("Yes").
  std::function<bool(const QString& text, bool success)> askMore;
  std::function<void(const QString& text)> notPe;
};
void SetUi(Ui ui);

int PavlorMain(int argc, char** argv);

}  // namespace pavlor
