// The engine's journal as the log viewer opens it: the input is a
// stubact.log, listed session by session, each session's disks and
// operations read and its text shown.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QList>
#include <QString>

#include "qt_ui/lib/holvane/commctls/LogParser.h"

namespace {

const std::string& JournalPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/journal-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made) + "/stubact.log";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "journal-fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  std::FILE* f = std::fopen(JournalPath().c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  CLogParser parser;
  QList<QRV_SESSION_TAG> sessions;
  QObject::connect(&parser, &CLogParser::NextSession, [&sessions](const QRV_SESSION_TAG* t) {
    if (sessions.size() < 16) sessions.append(*t);
  });
  (void)parser.Parse(QString::fromStdString(JournalPath()));
  for (const QRV_SESSION_TAG& s : sessions) {
    LogSessionData content;
    (void)parser.ParseSessionContent(s.startOffset, &content);
    for (const LogEvent& e : content.events) (void)parser.ReadText(e.textOffset, e.endOffset);
    (void)parser.ReadText(s.startOffset, s.endOffset);
  }
  parser.Close();
  return 0;
}
