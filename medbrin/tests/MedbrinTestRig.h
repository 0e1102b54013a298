#pragma once
// What the builder's tests share: the offscreen application, a receiver that
// records the workers' events, and the shared images.
#include <QApplication>
#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "medbrin/WorkerEvent.h"

namespace medbrintest {

void EnsureApp();

struct Seen {
  int type;
  QString text;
  uint32_t value;
};

class Recorder : public QObject {
 public:
  std::vector<Seen> events;
  bool event(QEvent* e) override;
  // Runs the event loop until a final event (1000, 1004, 1005) arrived.
  bool WaitForEnd(int ms = 60000);
  std::vector<int> Types() const;
  std::string Failure() const;
};

// A file of the "medbrin-templates" images.
std::string Template(const std::string& name);

// The rest of the line after key in a tool's text (isoinfo's), "" without it.
inline std::string Field(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

}  // namespace medbrintest
