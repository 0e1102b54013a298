#pragma once
// Copies an image source onto a writable CD/DVD through the CD/DVD library,
// or (destination 237) into the image file named in the settings; asks the
// user through the wizard before erasing a rewritable disc that holds data.
#include <QEvent>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>

#include "medbrin/ImageSource.h"

namespace medbrin {

inline constexpr uint8_t kImageFileDestination = 237;

// Whether the disc in the drive can be written now.
bool disc_usable(uint8_t drive);

// The question the writer asks on the GUI thread: `ask` shows the box and
// releases the writer.
class QuestionEvent : public QEvent {
 public:
  QuestionEvent(QObject* receiver, QSemaphore* answered, std::atomic<bool>* refused);
  void ask();

 private:
  QObject* m_receiver;
  QSemaphore* m_answered;
  std::atomic<bool>* m_refused;
};

class disc_writer : public QThread {
 public:
  // `output` is the image file of destination 237.
  void start(QObject* receiver, uint8_t destination, uint16_t speed, bool eject,
             std::shared_ptr<image_source> source, const QString& output);
  void cancel();

 protected:
  void run() override;

 private:
  void Post(int type, const QString& text = {}, uint32_t value = 0);
  void WriteFile(uint64_t blocks, uint64_t size);
  void WriteDisc(uint64_t blocks);
  bool PrepareDisc(int32_t mediaType, bool blank);

  QObject* m_receiver = nullptr;
  uint8_t m_destination = 0;
  uint16_t m_speed = 0xFFFF;
  bool m_eject = false;
  std::shared_ptr<image_source> m_source;
  QString m_output;
  std::atomic<bool> m_cancel{false};
};

}  // namespace medbrin
