#pragma once
// The recovery disc check: a worker thread reads a disc's primary volume
// descriptor, looks for the recovery-disc markers in its application
// identifier and then reads every sector of the volume, telling the window
// how it goes only through posted events.
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QComboBox>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ludmar {

// A CD/DVD library status other than 0, as an exception.
class cdb_error : public std::runtime_error {
 public:
  explicit cdb_error(int32_t status);
  int32_t status() const { return m_status; }

 private:
  int32_t m_status;
};

// The events a check posts to its receiver.
enum CheckEventType : int {
  kCheckFailed = 1000,     // no disc, or the check failed
  kCheckProgress = 1001,   // percentage
  kCheckCancelled = 1002,  // the user asked to stop
  kCheckMarkers = 1003,    // the two markers of the application identifier
  kCheckDone = 1004,       // every sector of the volume was read
};

class CheckEvent : public QEvent {
 public:
  CheckEvent(int type, uint32_t percent = 0, bool cdMarker = false, bool bootMarker = false)
      : QEvent(static_cast<QEvent::Type>(type)), percent(percent), cdMarker(cdMarker), bootMarker(bootMarker) {}
  uint32_t percent;
  bool cdMarker;
  bool bootMarker;
};

struct Markers {
  bool cd = false;
  bool bootable = false;
};
// Reads the markers from a 128-byte application identifier: its ";"-separated
// tokens compared whole, so a token with trailing blanks matches neither.
Markers ParseMarkers(const uint8_t* applicationId, size_t length);

class DiscCheckThread : public QThread {
 public:
  DiscCheckThread(QObject* receiver, uint8_t drive, bool eject)
      : m_receiver(receiver), m_drive(drive), m_eject(eject) {}
  void Cancel() { m_cancel = true; }

 protected:
  void run() override;

 private:
  void Post(CheckEvent* e);
  bool Check();

  QObject* m_receiver;
  uint8_t m_drive;
  bool m_eject;
  std::atomic<bool> m_cancel{false};
};

// Owns the running CD/DVD library and the current check thread.
class DiscChecker {
 public:
  DiscChecker();  // throws cdb_error when the library does not start
  ~DiscChecker();
  DiscChecker(const DiscChecker&) = delete;
  DiscChecker& operator=(const DiscChecker&) = delete;

  // Appends "vendor product" per drive to the list, in the library's order,
  // and answers the drive numbers in the same order.
  std::vector<uint8_t> FillDrives(QComboBox* list);
  bool HasMedium(uint8_t drive);
  void Start(QObject* receiver, uint8_t drive, bool eject);
  void Cancel();
  void Wait();

 private:
  std::unique_ptr<DiscCheckThread> m_thread;
};

}  // namespace ludmar
