// The schedule record and its text handles.
#include "qt_ui/lib/holvane/ScheduleTrigger.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

// Keeps the texts of schedule records in one table and gives the records numbers in their place. A
// record makes its two handles when constructed, reads and sets its texts through them, and
// releases them when destroyed. g_lock guards the table and the counter; it is not recursive, so
// code that holds it must not call into RecordTextHandles again.
std::mutex g_lock;
std::map<std::uint32_t, QString> g_texts;
std::uint32_t g_next = 1;

// Overwrites a text's memory where this string alone holds it (a copy that a
// caller still holds keeps its own reference and is left alone).
void Wipe(QString& s) {
  // Writing through data() on a shared string would first detach it and clear just the fresh copy.
  if (s.isDetached() && !s.isEmpty()) std::fill(s.data(), s.data() + s.size(), QChar(0));
  s.clear();
}

QString TextOf(std::uint32_t h) {
  QString t;
  RecordTextHandles::Get(h, &t);
  return t;
}

}  // namespace

namespace RecordTextHandles {

// 0 is not given out, and handles still in use are skipped once the counter wraps: with 1 live,
// 0xFFFFFFFF is followed by 2.
std::uint32_t Make(const QString& text) {
  std::lock_guard<std::mutex> g(g_lock);
  while (g_next == 0 || g_texts.count(g_next)) ++g_next;
  const std::uint32_t h = g_next++;
  g_texts[h] = text;
  return h;
}

bool Get(std::uint32_t handle, QString* text) {
  std::lock_guard<std::mutex> g(g_lock);
  const auto it = g_texts.find(handle);
  if (it == g_texts.end()) return false;
  *text = it->second;
  return true;
}

void Set(std::uint32_t handle, const QString& text, bool wipeOld) {
  std::lock_guard<std::mutex> g(g_lock);
  const auto it = g_texts.find(handle);
  if (it == g_texts.end()) return;
  // Assigning alone could free the old buffer with its content still in memory.
  if (wipeOld) Wipe(it->second);
  it->second = text;
}

void Release(std::uint32_t handle, bool wipe) {
  std::lock_guard<std::mutex> g(g_lock);
  const auto it = g_texts.find(handle);
  if (it == g_texts.end()) return;
  if (wipe) Wipe(it->second);
  g_texts.erase(it);
}

std::size_t LiveCount() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_texts.size();
}

}  // namespace RecordTextHandles

SCHEDULE_TRIGGER_DATA::SCHEDULE_TRIGGER_DATA()
    : size(0), startDate(0), startTime(0), endDate(0), endTime(0), kind(0), kindData{},
      userName(RecordTextHandles::Make(QString())), password(RecordTextHandles::Make(QString())), accountKind(0),
      options(0) {}

// Delegating gives the new record its own handles first; without them the assignment would have
// nowhere to store the texts.
SCHEDULE_TRIGGER_DATA::SCHEDULE_TRIGGER_DATA(const SCHEDULE_TRIGGER_DATA& other)
    : SCHEDULE_TRIGGER_DATA() {
  *this = other;
}

SCHEDULE_TRIGGER_DATA::~SCHEDULE_TRIGGER_DATA() {
  RecordTextHandles::Release(password, true);
  RecordTextHandles::Release(userName, false);
}

SCHEDULE_TRIGGER_DATA& SCHEDULE_TRIGGER_DATA::operator=(const SCHEDULE_TRIGGER_DATA& other) {
  if (&other == this) return *this;
  size = other.size;
  startDate = other.startDate;
  startTime = other.startTime;
  endDate = other.endDate;
  endTime = other.endTime;
  kind = other.kind;
  for (int i = 0; i < 6; ++i) kindData[i] = other.kindData[i];
  // Each record keeps its own texts: the values are copied, not the handles.
  SetUserName(other.UserName());
  // Both records then share one string buffer, so a wipe through one leaves it intact for the
  // other, and the last holder overwrites it.
  SetPassword(other.Password());
  accountKind = other.accountKind;
  options = other.options;
  return *this;
}

QString SCHEDULE_TRIGGER_DATA::UserName() const { return TextOf(userName); }
QString SCHEDULE_TRIGGER_DATA::Password() const { return TextOf(password); }
void SCHEDULE_TRIGGER_DATA::SetUserName(const QString& text) { RecordTextHandles::Set(userName, text); }
void SCHEDULE_TRIGGER_DATA::SetPassword(const QString& text) { RecordTextHandles::Set(password, text, true); }
