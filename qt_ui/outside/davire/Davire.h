#pragma once
// The scheduler library the wizards hand their tasks to. Tasks are files in
// the task folder named by ZDAVIRE_TASKS, one per task, that a task runner
// reads; without that folder there is no scheduler. add_task reports
// failure by throwing, as its callers expect.
#include <QDateTime>
#include <QWidget>
#include <stdexcept>
#include <string>

#define DAVIRE_API __attribute__((visibility("default")))

class QDateTimeEdit;
class QLineEdit;

namespace scheduler {

struct DAVIRE_API trigger_data {
  QDateTime start;
};

class DAVIRE_API task {
 public:
  explicit task(std::wstring path) : m_path(std::move(path)) {}
  void release() { delete this; }
  const std::wstring& path() const { return m_path; }

 private:
  ~task() = default;
  std::wstring m_path;
};

class DAVIRE_API error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when tasks can be added; otherwise the reason.
DAVIRE_API bool is_scheduler_available(std::wstring* reason);

// The task runs the script host with the script at the trigger's time.
DAVIRE_API task* add_task(const std::wstring& comment, const std::wstring& name, const std::wstring& host,
                          const std::wstring& script, const std::wstring& note, const trigger_data& trigger,
                          const std::wstring& user, const std::wstring& password);

// The schedule editor: the start time and the account the task runs as.
class DAVIRE_API widget_trigger : public QWidget {
  Q_OBJECT
 public:
  widget_trigger(QWidget* parent, task* existing, const QString& text);
  trigger_data trigger() const;
  std::wstring user() const;
  std::wstring pswd() const;

 private:
  QDateTimeEdit* m_start;
  QLineEdit* m_user;
  QLineEdit* m_password;
};

}  // namespace scheduler
