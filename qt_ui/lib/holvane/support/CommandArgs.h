#pragma once
// Arguments of repository commands and the library's custom events.
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/Repository.h"

class CMVCRepository;

class HOLVANE_API CMVCCommandArg : public QObject {
  Q_OBJECT
 public:
  CMVCCommandArg() = default;
  CMVCCommandArg(const CMVCCommandArg& other) : QObject(), m_repository(other.m_repository) {}
  ~CMVCCommandArg() override = default;
  // A copy that outlives the call, owned by the caller.
  virtual CMVCCommandArg* Clone() const = 0;
  CMVCRepositoryBase* GetRepository() const { return m_repository; }
  void SetRepository(CMVCRepositoryBase* repository) { m_repository = repository; }

 private:
  CMVCRepositoryBase* m_repository = nullptr;
  std::uint32_t m_reserved = 0;
};

// The open-archive request record the engine gets: its size at 0, the
// password at 8 (16 bytes), the location's engine handle at 24, the UTF-8
// file name at 184.
inline constexpr std::uint32_t kArchiveRecordFixedSize = 186;
inline constexpr int kArchivePasswordMax = 15;
struct _GET_ARCHIVE_HANDLE;

class HOLVANE_API COpenArchiveArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  COpenArchiveArgs() = default;
  COpenArchiveArgs(const COpenArchiveArgs& other);
  ~COpenArchiveArgs() override;
  CMVCCommandArg* Clone() const override { return new COpenArchiveArgs(*this); }
  QVariant GetZYNKID() const { return m_locationId; }
  QString GetPassword() const { return m_password; }
  QString GetFileName() const { return m_fileName; }
  void SetZYNKID(const QVariant& id) { m_locationId = id; }
  void SetPassword(const QString& password);
  void SetFileName(const QString& name) { m_fileName = name; }
  // 0 and a record in *out; 0x01000002 when the location has no handle;
  // 0x01000001 for a password over 15 UTF-8 bytes (cutting it would open or
  // make an archive with another password than the one typed).
  unsigned long GetArchInfoStruct(_GET_ARCHIVE_HANDLE** out) const;
  // Wipes the password before the record is freed.
  static void ReleaseArchInfoStruct(_GET_ARCHIVE_HANDLE* record);

 private:
  QVariant m_locationId;
  QString m_password;
  QString m_fileName;
};

class HOLVANE_API CActCodesFeaturesArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  explicit CActCodesFeaturesArgs(QObject* bag) : m_bag(bag) {}
  CActCodesFeaturesArgs(const CActCodesFeaturesArgs& other) : CMVCCommandArg(other), m_bag(other.m_bag) {}
  CMVCCommandArg* Clone() const override { return new CActCodesFeaturesArgs(*this); }
  QObject* GetBag() const { return m_bag; }

 private:
  QPointer<QObject> m_bag;
};

// Event numbers.
inline constexpr int kRepositoryEventFirst = 1256, kRepositoryEventSecond = 1257;
inline constexpr int kQuestionEvent = 1513;
inline constexpr int kLastQrvEvent = 1522;

class HOLVANE_API CMVCEvent : public QEvent {
 public:
  explicit CMVCEvent(int type, const QVariant& sender = QVariant()) : QEvent(static_cast<QEvent::Type>(type)), m_sender(sender) {}
  ~CMVCEvent() override = default;
  QVariant GetSenderID() const { return m_sender; }
  int result = -1;
  bool noWait = true;
  bool reserved = false;
  int reservedInt = 0;

 private:
  QVariant m_sender;
};

// A reference-counted question object of the library's interface convention.
class IQuestion {
 public:
  virtual void AddRef() = 0;
  virtual bool Release() = 0;

 protected:
  virtual ~IQuestion() = default;
};

// What one waiting poster of an event waits for: its own answer, given once.
// An event that goes without being handled (the bridge stops, the
// application ends) completes with 0, so no poster is left waiting.
class HOLVANE_API CEventCompletion {
 public:
  // The first answer counts; later ones are ignored.
  void Complete(int answer);
  bool IsDone() const;
  // Waits until answered; false when timeoutMs (>= 0) passed first.
  bool Wait(int timeoutMs = -1);
  int Answer() const;
  // Called once on completion, on the completing thread.
  void SetOnComplete(std::function<void()> callback);
  // What an event that goes unhandled answers: the refusal of its question.
  void SetUnansweredValue(int value) { m_unanswered = value; }
  int UnansweredValue() const { return m_unanswered; }

 private:
  int m_unanswered = 0;
  mutable std::mutex m_lock;
  std::condition_variable m_done;
  bool m_isDone = false;
  int m_answer = 0;
  std::function<void()> m_onComplete;
};

class HOLVANE_API CQRVEvent : public CMVCEvent {
 public:
  explicit CQRVEvent(int type) : CMVCEvent(type) {}
  // The question event (1513).
  CQRVEvent(int code, void* data, IQuestion* question);
  ~CQRVEvent() override;
  QString GetCommentString() const { return comment; }

  int code = 0;
  int reserved1 = 0;
  void* data = nullptr;
  int level = 0;
  int value = 0;
  int reserved2 = 0;
  int step = 0;
  bool transient = false;
  bool posterWaits = false;
  bool dataMayBeLost = false;
  QString comment;
  int lineKind = 0;
  std::uint8_t statistics[60] = {};
  int reserved3 = 0;
  void* operations = nullptr;  // owned, freed with std::free
  int (*cancel)(int) = nullptr;
  IQuestion* question = nullptr;
  void* map = nullptr;
  // Set by the bridge for a poster that waits.
  std::shared_ptr<CEventCompletion> completion;
};
