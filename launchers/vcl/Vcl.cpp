// The launchers' class-library layer.
#include "launchers/vcl/Vcl.h"

#include <QCoreApplication>
#include <cctype>
#include <cstring>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QRegion>
#include <QRegularExpression>
#include <QStandardPaths>

#include "platform/win32/Drives.h"
#include "platform/win32/Process.h"
#include "platform/win32/Profile.h"
#include "platform/win32/Registry.h"
#include "platform/win32/ShellRecord.h"

namespace vcl {

namespace {
std::function<void(const QString&, const QString&)>& Sink() {
  static std::function<void(const QString&, const QString&)> s;
  return s;
}
std::string Path8(const QString& s) { return QFile::encodeName(s).toStdString(); }

QString ReplaceFirst(QString s, const QString& what, const QString& with) {
  const int at = s.indexOf(what);
  if (at >= 0) s.replace(at, what.size(), with);
  return s;
}
}  // namespace

bool TIniFile::Exists() const { return QFileInfo(m_path).isFile(); }

QByteArray TIniFile::ReadBytes(const QString& section, const QString& key, const QByteArray& def) const {
  return QByteArray::fromStdString(
      profile::ReadString(Path8(m_path), section.toStdString(), key.toStdString(), def.toStdString()));
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
  return QString::fromUtf8(ReadBytes(section, key, def.toUtf8()));
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int def) const {
  bool ok = false;
  const int v = ReadBytes(section, key).trimmed().toInt(&ok, 0);
  return ok ? v : def;
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool def) const {
  const QByteArray v = ReadBytes(section, key).trimmed().toLower();
  if (v.isEmpty()) return def;
  if (v == "true" || v == "yes") return true;
  if (v == "false" || v == "no") return false;
  return v.toInt() != 0;
}

QString Breaks(const QString& text) {
  QString t = text;
  return t.replace(QLatin1String("--"), QLatin1String("\n"));
}

QString ProgramFolder() {
  QString f = QCoreApplication::applicationDirPath();
  return f.endsWith(QLatin1Char('/')) ? f : f + QLatin1Char('/');
}

QString OwnIniPath() {
  return ProgramFolder() + QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName() +
         QStringLiteral(".ini");
}

QString ExpandEnvironment(const QString& text) {
  static const QRegularExpression rx(QStringLiteral("%([^%]+)%"));
  QString out;
  int last = 0;
  for (auto it = rx.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    out += text.mid(last, m.capturedStart() - last);
    const QByteArray name = m.captured(1).toLocal8Bit();
    out += qEnvironmentVariableIsSet(name.constData()) ? qEnvironmentVariable(name.constData()) : m.captured(0);
    last = m.capturedEnd();
  }
  out += text.mid(last);
  return out.trimmed();
}

QString ResolveCommand(const QString& command, const QString& folder) {
  const QString parent = QFileInfo(QDir(folder).absolutePath()).path() + QLatin1Char('/');
  QString c = command;
  c = ReplaceFirst(c, QStringLiteral(".\\..\\"), parent);
  c = ReplaceFirst(c, QStringLiteral("..\\"), parent);
  c = ReplaceFirst(c, QStringLiteral(".\\"), folder);
  c = ExpandEnvironment(c);
  c.replace(QLatin1Char('\\'), QLatin1Char('/'));
  std::string mapped;
  if (c.size() > 2 && c[1] == QLatin1Char(':') && MapDrivePath(c.toStdString(), &mapped))
    c = QString::fromStdString(mapped);
  return c;
}

QString CommandFolder(const QString& command) {
  const QFileInfo f(command);
  return f.absoluteDir().exists() && command.contains(QLatin1Char('/')) ? f.absolutePath() + QLatin1Char('/')
                                                                        : QString();
}

int WinExec32AndWait(const QString& commandLine, const QString& folder, int, int waitSeconds) {
  std::vector<std::string> argv = CommandLineToArgv(commandLine.toStdString());
  if (argv.empty()) return -1;
  // A bare name is taken from the program's folder when it is there, else
  // looked up on PATH: either way it starts by full path.
  if (argv[0].find('/') == std::string::npos) {
    const QString local = ProgramFolder() + QString::fromStdString(argv[0]);
    argv[0] = QFileInfo(local).isFile() ? local.toStdString() : FindInPath(argv[0]);
    if (argv[0].empty()) return -1;
  }
  HANDLE p = StartProcess(argv, folder.toStdString());
  if (!p) return -1;
  const DWORD w = WaitForSingleObject(p, waitSeconds ? static_cast<DWORD>(waitSeconds) * 1000 : INFINITE);
  DWORD code = 0;
  const bool ok = w == WAIT_OBJECT_0 && GetExitCodeProcess(p, &code);
  CloseHandle(p);
  return ok ? static_cast<int>(code) : -1;
}

bool ShellStart(const QString& file, const QString& parameters, const QString& folder) {
  const QByteArray f = file.toLocal8Bit(), p = parameters.toLocal8Bit(), d = folder.toLocal8Bit();
  return ShellExecuteA(nullptr, nullptr, f.constData(), p.constData(), d.isEmpty() ? nullptr : d.constData(), 1) > 32;
}

bool ExitWindows(unsigned flags) {
  RecordShellCall("ExitWindowsEx " + std::to_string(flags));
  return false;
}

unsigned LrShutdownSystem(int action) {
  RecordShellCall("NtShutdownSystem " + std::to_string(action));
  return 0xC0000002;  // STATUS_NOT_IMPLEMENTED
}

bool IsWindowsPE() {
  HKEY key = nullptr;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "\\SYSTEM\\CurrentControlSet\\Control\\MiniNT", &key) != ERROR_SUCCESS &&
      RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

int WindowsPEKind() {
  if (!IsWindowsPE()) return 0;
  // The stand-in's Windows is of major version 6 unless told otherwise.
  return qEnvironmentVariableIntValue("ZWIN32_WINDOWS_MAJOR") == 5 ? 1 : 2;
}

double UptimeDayFraction() {
  QFile f(QStringLiteral("/proc/uptime"));
  double seconds = 0;
  if (f.open(QIODevice::ReadOnly)) seconds = f.readAll().split(' ').value(0).toDouble();
  const double days = seconds / 86400.0;
  return days - static_cast<long long>(days);
}

bool OneInstance(const QString& mutexName, std::function<void()> raise) {
  const QString name = QStringLiteral("zynk-") + mutexName + QLatin1Char('-') +
                       QString::fromLocal8Bit(qgetenv("USER"));
  QLocalSocket probe;
  probe.connectToServer(name);
  if (probe.waitForConnected(200)) {
    probe.write("raise\n");
    probe.waitForBytesWritten(200);
    probe.disconnectFromServer();
    return false;
  }
  auto* server = new QLocalServer(QCoreApplication::instance());
  QLocalServer::removeServer(name);
  if (!server->listen(name)) return true;
  QObject::connect(server, &QLocalServer::newConnection, server, [server, raise] {
    while (QLocalSocket* s = server->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      if (raise) raise();
    }
  });
  return true;
}

void SetMessageSink(std::function<void(const QString&, const QString&)> sink) { Sink() = std::move(sink); }

void MessageBox(QWidget* parent, const QString& text, const QString& caption) {
  if (Sink()) return Sink()(text, caption);
  QMessageBox::critical(parent, caption, text);
}

QString RtfToText(const QByteArray& rtf) {
  QString out;
  int depth = 0, skipDepth = -1;
  for (int i = 0; i < rtf.size(); ++i) {
    const char c = rtf[i];
    if (c == '{') {
      ++depth;
      // Destinations that hold no text: font and colour tables, pictures.
      static const char* const kSkip[] = {"\\fonttbl", "\\colortbl", "\\stylesheet", "\\info", "\\pict", "\\*"};
      for (const char* s : kSkip)
        if (skipDepth < 0 && rtf.mid(i + 1, static_cast<int>(std::strlen(s))) == s) skipDepth = depth;
      continue;
    }
    if (c == '}') {
      if (depth == skipDepth) skipDepth = -1;
      --depth;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < rtf.size() && (rtf[i + 1] == '\\' || rtf[i + 1] == '{' || rtf[i + 1] == '}')) {
        if (skipDepth < 0) out += QLatin1Char(rtf[i + 1]);
        ++i;
        continue;
      }
      if (i + 1 < rtf.size() && rtf[i + 1] == '\'') {
        if (skipDepth < 0) out += QChar(static_cast<uchar>(rtf.mid(i + 2, 2).toInt(nullptr, 16)));
        i += 3;
        continue;
      }
      int j = i + 1;
      while (j < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[j]))) ++j;
      const QByteArray word = rtf.mid(i + 1, j - i - 1);
      while (j < rtf.size() && (std::isdigit(static_cast<unsigned char>(rtf[j])) || rtf[j] == '-')) ++j;
      if (j < rtf.size() && rtf[j] == ' ') ++j;
      if (skipDepth < 0 && (word == "par" || word == "line")) out += QLatin1Char('\n');
      if (skipDepth < 0 && word == "tab") out += QLatin1Char('\t');
      i = j - 1;
      continue;
    }
    if (c == '\r' || c == '\n') continue;
    if (skipDepth < 0) out += QLatin1Char(c);
  }
  return out;
}

QRegion RegionFromImage(const QImage& source) {
  const QImage image = source.convertToFormat(QImage::Format_RGB32);
  QRegion region(image.rect());
  if (image.isNull()) return region;
  const QRgb key = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width();) {
      if (line[x] != key) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < image.width() && line[x] == key) ++x;
      region -= QRegion(start, y, x - start, 1);
    }
  }
  return region;
}

}  // namespace vcl
