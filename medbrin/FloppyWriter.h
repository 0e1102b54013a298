#pragma once
// Writes a floppy image, sector by sector, onto a 1.44 MB floppy disk (a
// floppy device or an image file standing for one), then deletes kvt.bat
// from the written disk.
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

#include "medbrin/ImageSource.h"

namespace medbrin {

class floppy_writer : public QThread {
 public:
  void start(QObject* receiver, const QString& target, std::shared_ptr<image_source> source);
  // Asks the writer to stop before its next sector and waits for it.
  void cancel();

 protected:
  void run() override;

 private:
  void Post(int type, const QString& text = {}, uint32_t value = 0);
  void Write();

  QObject* m_receiver = nullptr;
  QString m_target;
  std::shared_ptr<image_source> m_source;
  std::atomic<bool> m_cancel{false};
};

}  // namespace medbrin
