#pragma once
// What the real tools list of an image's files, as sets of paths from the
// root ("/DIR/" for folders): one recursive listing call per image.
#include <QSet>
#include <QString>
#include <sstream>
#include <string>

#include "tests/fixtures/Fixtures.h"

namespace holvanetest {

// mdir -/ -b: "::/path", folders with "/".
inline QSet<QString> MdirTree(const std::string& image) {
  const testrig::RunResult r = testrig::RunTool({"mdir", "-i", image, "-/", "-b", "::"});
  if (!r.ok()) return {};
  QSet<QString> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("::", 0) == 0) out << QString::fromStdString(line.substr(2));
  return out;
}

// ntfsls -R -F: a "/dir/:" header before each folder's names.
inline QSet<QString> NtfslsTree(const std::string& image) {
  const testrig::RunResult r = testrig::RunTool({"ntfsls", "-R", "-F", image});
  if (!r.ok()) return {};
  QSet<QString> out;
  std::istringstream lines(r.out);
  QString dir;
  for (std::string raw; std::getline(lines, raw);) {
    const QString line = QString::fromStdString(raw);
    if (line.isEmpty()) continue;
    if (line.startsWith('/') && line.endsWith(":")) {
      dir = line.chopped(1);
      continue;
    }
    if (line == "./" || line == "../") continue;
    out << dir + line;
  }
  return out;
}

}  // namespace holvanetest
