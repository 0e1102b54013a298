#include "medbrin/DiscWriter.h"
#include "medbrin/Common.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMessageBox>

#include <cerrno>
#include <vector>

#include "cdb/OsWrapDevice.h"
#include "cdb/cdb.h"
#include "medbrin/Ask.h"
#include "medbrin/Cdb.h"
#include "medbrin/Utf8Paths.h"
#include "medbrin/WorkerEvent.h"

namespace medbrin {
namespace {

bool WriteOnce(uint32_t type) { return type == 2 || type == 5 || type == 10 || type == 12 || type == 15; }
bool Rewritable(uint32_t type) {
  return type == 3 || type == 6 || type == 7 || type == 8 || type == 9 || type == 13 || type == 16;
}
bool Overwritable(uint32_t type) { return type == 6 || type == 9 || type == 16; }

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The library's statistics callback: a percentage for the wizard. Its
// context is a 32-bit value, so the receiver is kept here.
std::atomic<QObject*> g_statisticReceiver{nullptr};
int32_t OnStatistic(int32_t percent, int32_t) {
  if (QObject* r = g_statisticReceiver.load())
    QCoreApplication::postEvent(r, new WorkerEvent(kWorkerPercent, {}, static_cast<uint32_t>(percent)));
  return 0;
}
void OnCritical(int32_t, int32_t) {}

// The open write session; one that is not closed on purpose is aborted.
class WriteSession {
 public:
  WriteSession(uint8_t drive, int32_t flags) { cdb_check(cdbOpenSession(drive, flags, 1)); }
  ~WriteSession() {
    if (m_closed) return;
    cdbAbort();
    if (m_fileOpen) cdbCloseFile();
    cdbCloseSession();
  }
  void CreateFile(int32_t blocks) {
    cdb_check(cdbCreateFile("l", blocks));
    m_fileOpen = true;
  }
  void Close() {
    if (m_fileOpen) cdb_check(cdbCloseFile());
    m_fileOpen = false;
    m_closed = true;
    cdb_check(cdbCloseSession());
  }

 private:
  bool m_closed = false;
  bool m_fileOpen = false;
};
}  // namespace

bool disc_usable(uint8_t drive) {
  CDB_MEDIA_INFO m{};
  if (cdbGetMediaInfo(drive, &m) != 0) return false;
  if (WriteOnce(m.mediaType)) return m.recordedBlocks == 0 && m.blank != 0;
  return Rewritable(m.mediaType);
}

QuestionEvent::QuestionEvent(QObject* receiver, QSemaphore* answered, std::atomic<bool>* refused)
    : QEvent(static_cast<QEvent::Type>(kWorkerQuestion)), m_receiver(receiver), m_answered(answered), m_refused(refused) {
  m_answered->acquire();
}

void QuestionEvent::ask() {
  QWidget* parent = qobject_cast<QWidget*>(m_receiver);
  const int answer = ask_user(parent, QMessageBox::Question, parent ? parent->windowTitle() : QString(),
                              Tr("The disc in the drive is not empty.\nWriting to this disc will erase any "
                                 "existing data on it.\nDo you want to proceed?"),
                              QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) *m_refused = true;
  m_answered->release();
}

void disc_writer::start(QObject* receiver, uint8_t destination, uint16_t speed, bool eject,
                        std::shared_ptr<image_source> source, const QString& output) {
  m_cancel = false;
  m_receiver = receiver;
  m_destination = destination;
  m_speed = speed;
  m_eject = eject;
  m_source = std::move(source);
  m_output = output;
  QThread::start();
}

void disc_writer::cancel() {
  m_cancel = true;
  wait();
}

void disc_writer::Post(int type, const QString& text, uint32_t value) {
  QCoreApplication::postEvent(m_receiver, new WorkerEvent(type, text, value));
}

void disc_writer::run() {
  try {
    const uint64_t size = m_source->size();
    const uint64_t blocks = size / kDiscBlock;
    if (m_destination == kImageFileDestination)
      WriteFile(blocks, size);
    else
      WriteDisc(blocks);
  } catch (const std::exception&) {
    Post(kWorkerFailed, Tr("Unable to perform the operation."));
  }
  g_statisticReceiver = nullptr;
}

void disc_writer::WriteFile(uint64_t blocks, uint64_t size) {
  int fd = open_utf8(m_output.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Post(kWorkerFailed, Tr("Cannot open file:\n%1").arg(m_output));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // A source whose size is not whole blocks is written to its last byte.
  const uint64_t total = (size + kDiscBlock - 1) / kDiscBlock;
  (void)blocks;
  uint8_t block[kDiscBlock];
  uint32_t last = 111;
  for (uint64_t i = 0; i < total; ++i) {
    if (m_cancel) return;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kDiscBlock, size - i * kDiscBlock));
    m_source->read(i * kDiscBlock, block, n);
    if (!WriteAll(fd, block, n)) {
      Post(kWorkerFailed, Tr("Write error."));
      return;
    }
    const uint32_t p = static_cast<uint32_t>((i + 1) * 100 / total);
    if (p != last) {
      Post(kWorkerPercent, {}, p);
      last = p;
    }
  }
  // Done only once the data is on the disk.
  const int closing = closer.fd;
  closer.fd = -1;
  if (::fsync(closing) != 0 || ::close(closing) != 0) {
    Post(kWorkerFailed, Tr("Write error."));
    return;
  }
  Post(kWorkerDone);
}

void disc_writer::WriteDisc(uint64_t blocks) {
  CDB_MEDIA_INFO m{};
  int32_t s = cdbGetMediaInfo(m_destination, &m);
  if (s == cdbstatus::kNoMedium) {
    Post(kWorkerFailed, Tr("No disc in drive."));
    return;
  }
  cdb_check(s);
  if (m.capacity != 0 && static_cast<uint64_t>(static_cast<uint32_t>(m.capacity)) < blocks) {
    Post(kWorkerFailed, Tr("Not enough free space on the CD/DVD."));
    return;
  }
  cdb_check(cdbSetSpeeds(m_destination, m_speed, m_speed));
  if (!PrepareDisc(static_cast<int32_t>(m.mediaType), m.recordedBlocks == 0 && m.blank != 0)) return;
  WriteSession session(m_destination, m_eject ? 0x980 : 0x880);
  int32_t freeBlocks = 0;
  int16_t speed = 0;
  cdb_check(cdbGetSessionInfo(&freeBlocks, &speed));
  g_statisticReceiver = m_receiver;
  cdb_check(cdbSetCriticalCallback(OnCritical, 0));
  cdb_check(cdbSetStatisticCallback(OnStatistic, 0));
  if (freeBlocks < 0 || static_cast<uint64_t>(freeBlocks) < blocks) {
    Post(kWorkerFailed, Tr("Not enough free space on the CD/DVD."));
    return;
  }
  session.CreateFile(static_cast<int32_t>(blocks));
  Post(kWorkerStatus, Tr("Writing data to the CD/DVD..."));
  // A drive that reports no usable block length writes 2,048-byte blocks.
  const uint32_t b = m.blockLength == kDiscBlock ? m.blockLength : kDiscBlock;
  const uint32_t chunk = std::min<uint32_t>(16, 61440 / b);
  std::vector<uint8_t> buffer(size_t{b} * chunk);
  for (uint64_t done = 0; done < blocks;) {
    if (m_cancel) return;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, blocks - done));
    m_source->read(uint64_t{b} * done, buffer.data(), b * n);
    cdb_check(cdbWrite(buffer.data(), static_cast<int32_t>(b * n)));
    done += n;
  }
  Post(kWorkerStatus, Tr("Performing final steps to make the CD/DVD ready to use..."));
  session.Close();
  Post(kWorkerDone);
}

bool disc_writer::PrepareDisc(int32_t mediaType, bool blank) {
  if (blank) return true;
  if (WriteOnce(static_cast<uint32_t>(mediaType))) {
    Post(kWorkerFailed, Tr("The inserted disk is not empty."));
    return false;
  }
  QSemaphore answered(1);
  std::atomic<bool> refused{false};
  QCoreApplication::postEvent(m_receiver, new QuestionEvent(m_receiver, &answered, &refused));
  answered.acquire();
  answered.release();
  if (refused) {
    Post(kWorkerInsert);
    return false;
  }
  if (!Overwritable(static_cast<uint32_t>(mediaType))) {
    Post(kWorkerStatus, Tr("Erasing the CD/DVD..."));
    cdb_check(cdbErase(m_destination, 1));
  }
  return true;
}

}  // namespace medbrin
