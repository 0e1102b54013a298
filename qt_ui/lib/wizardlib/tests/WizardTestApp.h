#pragma once
// The desktop library started once per test process, offscreen, with the
// engine folder and the disks of the test's own.
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <QDialog>
#include <QWidget>
#include <functional>

#include <gtest/gtest.h>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/Wizard97.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "tests/fixtures/Fixtures.h"

namespace wiztest {

// The engine's folder for the whole process: the engine library reads it
// once, when it is first loaded.
inline const std::string& EngineFolder() {
  static testrig::TempDir dir;
  static const std::string folder = [] {
    testrig::WriteFile(dir.File("engine/.keep"), "");
    return dir.File("engine");
  }();
  return folder;
}

inline void App() {
  static bool started = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ZQRV_ENGINE_FOLDER", EngineFolder().c_str(), 1);
    // No test opens the machine's disks: until a test names its images, the
    // engine sees one empty image.
    testrig::MakeImage(EngineFolder() + "/empty.img", 1 << 20);
    const std::string empty = EngineFolder() + "/empty.img";
    ::setenv("ZDISK_IMAGES", empty.c_str(), 1);
    static int argc = 1;
    static char name[] = "wizardlib_tests";
    static char* argv[] = {name, nullptr};
    return HolvaneInit(argc, argv, nullptr, 1) == 0;
  }();
  (void)started;
}

// Runs the step on the GUI thread every few milliseconds until it answers
// true, from inside whatever modal loop runs then, as a user would; a timer
// given an owner ends with it at the latest.
inline void Until(std::function<bool()> step, QObject* owner = nullptr) {
  auto* timer = new QTimer(owner);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, step] {
    if (!step()) return;
    timer->stop();
    timer->deleteLater();
  });
  timer->start();
}

// Closes every message box that opens while it lives, as a user would,
// and counts them.
class BoxCloser {
 public:
  BoxCloser() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (w && !w->inherits("CWizard97") && !w->inherits("CIOErrorMessageBox") && w->isVisible()) {
        ++closed;
        if (auto* d = qobject_cast<QDialog*>(w)) d->done(0);
        else w->close();
      }
    });
    m_timer.start(10);
  }
  int closed = 0;

 private:
  QTimer m_timer;
};

// A disk image with one FAT16 partition, and the engine folder, for one test.
struct EngineDisks {
  testrig::TempDir dir;
  std::string image = dir.File("disk.img");
  std::string engine = EngineFolder();
  EngineDisks() {
    testrig::MakeImage(image, 32ull << 20);
    testrig::Sfdisk(image, "label: dos\n2048,,6\n");
    const auto parts = testrig::ListPartitions(image);
    if (!parts.empty()) testrig::FormatPartition(image, parts[0], testrig::Fs::kFat16, {"SAMPLE", {}, {}});
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
  }
  ~EngineDisks() {
    const std::string empty = EngineFolder() + "/empty.img";
    ::setenv("ZDISK_IMAGES", empty.c_str(), 1);
  }
};

// A library's wizard over a repository of its own with the engine manager,
// started as a host starts it; the manager opens on the test's disks.
template <typename TWizard>
struct EngineWizardRun {
  CMVCRepository* repository = new CMVCRepository;
  CPropertyBag bag;
  WIZARD_CONTEXT c;
  IWizardModel* model = nullptr;
  TWizard* wizard = nullptr;
  void Start(IWizardModel* (*create)()) {
    new CQRVManager(repository, repository, "qrvmanager");
    c.Repository = repository;
    c.RootId = repository->GetQRVRootID();
    c.Settings = &bag;
    c.OwnRepository = false;
    model = create();
    ASSERT_EQ(model->Init(&c), 0u);
    ASSERT_EQ(model->CreateWizard(nullptr), 0u);
    wizard = static_cast<TWizard*>(static_cast<CWizardModelCore*>(model)->Wizard());
    QCoreApplication::sendPostedEvents(wizard);
  }
  // Next as the user presses it: only when the button is enabled.
  bool Next() {
    CWizardPage* page = wizard->GetCurrentPage();
    if (!page || !page->NextEnabled) return false;
    wizard->OnNextPage();
    QCoreApplication::sendPostedEvents();
    return true;
  }
  ~EngineWizardRun() {
    if (model) {
      model->Done();
      model->Release();
    }
    delete repository;
  }
};

}  // namespace wiztest
