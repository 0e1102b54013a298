#pragma once
// What the builder's worker threads post to the wizard: they never touch a
// widget themselves.
#include <QEvent>
#include <QString>

#include <cstdint>

namespace medbrin {

enum WorkerEventType : int {
  kWorkerFailed = 1000,    // failure text
  kWorkerPercent = 1001,   // percentage
  kWorkerStatus = 1002,    // status text
  kWorkerQuestion = 1003,  // a question for the user
  kWorkerInsert = 1004,    // back to the insert-disc page
  kWorkerDone = 1005,
};

class WorkerEvent : public QEvent {
 public:
  WorkerEvent(int type, QString text = {}, uint32_t value = 0)
      : QEvent(static_cast<QEvent::Type>(type)), text(std::move(text)), value(value) {}
  QString text;
  uint32_t value;
};

}  // namespace medbrin
