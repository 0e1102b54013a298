#include "medbrin/tests/MedbrinTestRig.h"

#include <QTest>

#include "medbrin/DiscWriter.h"
#include "tests/fixtures/Fixtures.h"

namespace medbrintest {

void EnsureApp() {
  if (QCoreApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "medbrin_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

bool Recorder::event(QEvent* e) {
  if (auto* q = dynamic_cast<medbrin::QuestionEvent*>(e)) {
    events.push_back({static_cast<int>(e->type()), {}, 0});
    q->ask();
    return true;
  }
  auto* w = dynamic_cast<medbrin::WorkerEvent*>(e);
  if (!w) return QObject::event(e);
  events.push_back({static_cast<int>(e->type()), w->text, w->value});
  return true;
}

bool Recorder::WaitForEnd(int ms) {
  return QTest::qWaitFor(
      [this] {
        for (const Seen& s : events)
          if (s.type == medbrin::kWorkerFailed || s.type == medbrin::kWorkerInsert || s.type == medbrin::kWorkerDone)
            return true;
        return false;
      },
      ms);
}

std::vector<int> Recorder::Types() const {
  std::vector<int> t;
  for (const Seen& s : events)
    if (s.type != medbrin::kWorkerPercent) t.push_back(s.type);
  return t;
}

std::string Recorder::Failure() const {
  for (const Seen& s : events)
    if (s.type == medbrin::kWorkerFailed) return s.text.toStdString();
  return "";
}

std::string Template(const std::string& name) { return testrig::SharedImage("medbrin-templates") + "/" + name; }

}  // namespace medbrintest

// Qt's font lookup keeps a cache that the font library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
