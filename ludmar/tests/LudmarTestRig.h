#pragma once
// What the checker's tests share: the offscreen application, emulated drives
// installed as the CD/DVD library's transport, the disc images, and a
// receiver that records a check's events.
#include <QApplication>
#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "ludmar/DiscChecker.h"
#include "tests/fixtures/Fixtures.h"
#include "tests/mmcdrive/MmcDrive.h"

namespace ludmartest {

void EnsureApp();

// Drives, each empty until a disc is loaded.
class Drives {
 public:
  explicit Drives(size_t count = 1);
  ~Drives();
  // Puts the fixture disc `name` ("marked.iso", ...) into drive i.
  void Insert(size_t i, const std::string& name);
  mmcemu::Drive& Drive(size_t i) { return *m_drives[i]; }
  const testrig::TempDir& Dir() const { return m_dir; }

 private:
  testrig::TempDir m_dir;
  std::vector<std::unique_ptr<mmcemu::Drive>> m_drives;
  std::unique_ptr<mmcemu::Rig> m_rig;
  std::unique_ptr<mmcemu::QuietLibrary> m_quiet;
};

struct Seen {
  int type;
  uint32_t percent;
  bool cd, bootable;
};

class Recorder : public QObject {
 public:
  std::vector<Seen> events;
  bool event(QEvent* e) override;
  // Runs the event loop until a final event (1000, 1002, 1004) arrived.
  bool WaitForEnd(int ms = 60000);
  std::vector<int> Types() const;
};

// Runs the event loop until `done` holds.
bool WaitUntil(const std::function<bool()>& done, int ms = 60000);

}  // namespace ludmartest
