// Command arguments and events.
#include "qt_ui/lib/holvane/support/CommandArgs.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "qt_ui/lib/holvane/Holvane.h"

namespace {
// Clears a text's characters before its memory goes back.
void WipeString(QString& text) {
  if (!text.isEmpty()) explicit_bzero(static_cast<void*>(text.data()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text.clear();
}
}  // namespace

COpenArchiveArgs::COpenArchiveArgs(const COpenArchiveArgs& other)
    : CMVCCommandArg(other), m_locationId(other.m_locationId), m_password(other.m_password), m_fileName(other.m_fileName) {
  m_password.detach();
}

COpenArchiveArgs::~COpenArchiveArgs() { WipeString(m_password); }

void COpenArchiveArgs::SetPassword(const QString& password) {
  WipeString(m_password);
  m_password = password;
  m_password.detach();
}

unsigned long COpenArchiveArgs::GetArchInfoStruct(_GET_ARCHIVE_HANDLE** out) const {
  if (!out) return holvaneerr::kInvalidArgument;
  *out = nullptr;
  const QByteArray name = m_fileName.toUtf8();
  QByteArray password = m_password.toUtf8();
  const auto wipe = [&password] { explicit_bzero(password.data(), static_cast<std::size_t>(password.size())); };
  if (password.size() > kArchivePasswordMax) {
    wipe();
    return holvaneerr::kInvalidArgument;
  }
  std::uint32_t handle = 0;
  if (m_locationId.isValid()) {
    CMVCRepositoryBase* repository = GetRepository();
    auto* object = repository ? dynamic_cast<CQRVObject*>(repository->GetObjectByID(m_locationId)) : nullptr;
    void* engineHandle = nullptr;
    if (!object || object->GetEngineHandle(&engineHandle) != 0) {
      wipe();
      return holvaneerr::kObjectNotFound;
    }
    // Engine handles are 32-bit numbers.
    handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(engineHandle));
  }
  const std::size_t size = kArchiveRecordFixedSize + static_cast<std::size_t>(name.size());
  auto* record = static_cast<std::uint8_t*>(std::calloc(1, size));
  if (!record) {
    wipe();
    return holvaneerr::kNoMemory;
  }
  const auto total = static_cast<std::uint32_t>(size);
  std::memcpy(record, &total, 4);
  std::memcpy(record + 8, password.constData(), static_cast<std::size_t>(password.size()));
  std::memcpy(record + 24, &handle, 4);
  std::memcpy(record + 184, name.constData(), static_cast<std::size_t>(name.size()));
  wipe();
  *out = reinterpret_cast<_GET_ARCHIVE_HANDLE*>(record);
  return 0;
}

void COpenArchiveArgs::ReleaseArchInfoStruct(_GET_ARCHIVE_HANDLE* record) {
  if (!record) return;
  auto* bytes = reinterpret_cast<std::uint8_t*>(record);
  explicit_bzero(bytes + 8, 16);
  std::free(record);
}

CQRVEvent::CQRVEvent(int questionCode, void* questionData, IQuestion* q)
    : CMVCEvent(kQuestionEvent), code(questionCode), data(questionData), question(q) {
  if (question) question->AddRef();
}

CQRVEvent::~CQRVEvent() {
  if (completion) completion->Complete(completion->UnansweredValue());
  std::free(operations);
  if (question) question->Release();
}

void CEventCompletion::Complete(int answer) {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_isDone) return;
    m_isDone = true;
    m_answer = answer;
    callback = std::move(m_onComplete);
  }
  m_done.notify_all();
  if (callback) callback();
}

bool CEventCompletion::IsDone() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_isDone;
}

bool CEventCompletion::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (timeoutMs < 0) {
    m_done.wait(guard, [this] { return m_isDone; });
    return true;
  }
  return m_done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_isDone; });
}

int CEventCompletion::Answer() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_answer;
}

void CEventCompletion::SetOnComplete(std::function<void()> callback) {
  bool runNow = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_isDone) runNow = true;
    else m_onComplete = std::move(callback);
  }
  if (runNow && callback) callback();
}
