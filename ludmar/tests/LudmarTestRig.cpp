#include "ludmar/tests/LudmarTestRig.h"

#include <QTest>

#include <thread>

#include "cdb/OsWrap.h"
#include "cdb/OsWrapDevice.h"

namespace ludmartest {
void EnsureApp() {
  if (QApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "ludmar_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

Drives::Drives(size_t count) {
  EnsureApp();
  std::vector<mmcemu::Drive*> raw;
  for (size_t i = 0; i < count; ++i) {
    m_drives.push_back(std::make_unique<mmcemu::Drive>());
    raw.push_back(m_drives.back().get());
  }
  m_rig = std::make_unique<mmcemu::Rig>(raw);
  m_quiet = std::make_unique<mmcemu::QuietLibrary>(m_dir.File("cdb.log"));
}

Drives::~Drives() {
  m_quiet.reset();
  m_rig.reset();
}

void Drives::Insert(size_t i, const std::string& name) {
  ASSERT_TRUE(m_drives[i]->LoadPressed(mmcemu::Medium::kCdRom, m_dir.File("medium" + std::to_string(i)),
                                       testrig::SharedImage("ludmar-discs") + "/" + name));
}

bool Recorder::event(QEvent* e) {
  auto* c = dynamic_cast<ludmar::CheckEvent*>(e);
  if (!c) return QObject::event(e);
  events.push_back({static_cast<int>(e->type()), c->percent, c->cdMarker, c->bootMarker});
  return true;
}

std::vector<int> Recorder::Types() const {
  std::vector<int> t;
  for (const Seen& s : events) {
    if (t.empty() || s.type != ludmar::kCheckProgress || t.back() != ludmar::kCheckProgress) t.push_back(s.type);
  }
  return t;
}

bool Recorder::WaitForEnd(int ms) {
  return WaitUntil(
      [this] {
        for (const Seen& s : events) {
          if (s.type == ludmar::kCheckFailed || s.type == ludmar::kCheckCancelled || s.type == ludmar::kCheckDone)
            return true;
        }
        return false;
      },
      ms);
}

bool WaitUntil(const std::function<bool()>& done, int ms) { return QTest::qWaitFor(done, ms); }

}  // namespace ludmartest

// Qt's font lookup keeps a cache that the font library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
