#pragma once
// Runs the GUI thread's event loop until a condition holds, for tests whose
// work happens on other threads; gives up after the time-out.
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace holvanetest {

inline void Spin(const std::function<bool()>& done, int timeoutMs = 15000) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(1);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace holvanetest
