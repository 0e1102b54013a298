#pragma once
// What the launchers expect of their Windows class library, on Qt 6: INI
// files read as the class library's TIniFile reads them (UTF-8 texts, "--"
// line breaks), the system functions the three programs share, and a few
// window helpers. Programs started from a menu are started by full path
// with an argument vector, through the Win32 stand-in, never by a shell.
#include <QString>
#include <QWidget>
#include <functional>

class QLocalServer;

namespace vcl {

// An INI file; a missing file reads as empty.
class TIniFile {
 public:
  explicit TIniFile(const QString& path) : m_path(path) {}
  QString Path() const { return m_path; }
  bool Exists() const;
  // The raw bytes of a value (a "byte string").
  QByteArray ReadBytes(const QString& section, const QString& key, const QByteArray& def = {}) const;
  // A UTF-8 text.
  QString ReadString(const QString& section, const QString& key, const QString& def = {}) const;
  int ReadInteger(const QString& section, const QString& key, int def) const;
  bool ReadBool(const QString& section, const QString& key, bool def) const;

 private:
  QString m_path;
};

// "--" stands for a line break in names and hints.
QString Breaks(const QString& text);

// The program's folder, with a trailing separator.
QString ProgramFolder();
// The program's own INI file: its file name with ".ini", in its folder.
QString OwnIniPath();

// %NAME% replaced from the environment, blanks trimmed at both ends.
QString ExpandEnvironment(const QString& text);
// A menu command as a path: its first ".\..\" and its first "..\" become the
// program folder's parent, its first ".\" the program folder, variables are
// expanded and backslashes become the separator.
QString ResolveCommand(const QString& command, const QString& programFolder);
// The folder of a command when it exists, else "".
QString CommandFolder(const QString& command);

// Runs a command line (program and arguments, split as Windows splits
// them) and waits: seconds, 0 without limit. The exit code, -1 when it could
// not be started, the wait ran out or the code cannot be read. The show
// value has no meaning here.
int WinExec32AndWait(const QString& commandLine, const QString& folder, int show, int waitSeconds);
// Starts a program or opens a document without waiting ("shell" start).
bool ShellStart(const QString& file, const QString& parameters, const QString& folder);

// Restart (ExitWindows with EWX_REBOOT) and power-off (the native shutdown):
// Linux has no call the launcher may make for these; they are recorded and
// refused, so the window stays.
bool ExitWindows(unsigned flags);
unsigned LrShutdownSystem(int action);
inline constexpr unsigned EWX_REBOOT = 2;

bool IsWindowsPE();
int WindowsPEKind();
double UptimeDayFraction();

// One running copy per mutex name: true for the first copy. A later copy
// asks the first to bring its window (raise) to the front and answers false.
bool OneInstance(const QString& mutexName, std::function<void()> raise);

// A message box; tests may receive it instead (text, caption).
void SetMessageSink(std::function<void(const QString&, const QString&)> sink);
void MessageBox(QWidget* parent, const QString& text, const QString& caption);

// Plain text of a rich-text (RTF) file: control words and groups dropped,
// \par as a line break, \'hh as a code-page byte.
QString RtfToText(const QByteArray& rtf);

// A window shape: the picture's rectangle less every run of pixels of the
// top-left pixel's colour.
QRegion RegionFromImage(const QImage& image);

}  // namespace vcl
