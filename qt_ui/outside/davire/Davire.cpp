// Tasks as files in the task folder.
#include "qt_ui/outside/davire/Davire.h"

#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>
#include <QUuid>

namespace scheduler {
namespace {
QString TaskFolder() { return QString::fromLocal8Bit(qgetenv("ZDAVIRE_TASKS")); }
QString Q(const std::wstring& s) { return QString::fromStdWString(s); }
// One line per value: a line end inside a value would make a second key.
QString OneLine(const std::wstring& s) { return Q(s).replace('\n', ' ').replace('\r', ' '); }
}  // namespace

bool is_scheduler_available(std::wstring* reason) {
  const QString folder = TaskFolder();
  if (!folder.isEmpty() && QDir(folder).exists()) return true;
  if (reason) *reason = L"No task folder is configured for the scheduler (ZDAVIRE_TASKS).";
  return false;
}

task* add_task(const std::wstring& comment, const std::wstring& name, const std::wstring& host,
               const std::wstring& script, const std::wstring& note, const trigger_data& trigger,
               const std::wstring& user, const std::wstring&) {
  if (!is_scheduler_available(nullptr)) throw error("the scheduler is not available");
  if (name.empty() || script.empty() || !trigger.start.isValid()) throw error("incomplete task");
  const QString path = QDir(TaskFolder()).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + ".task");
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw error("the task file cannot be written");
  // The password is not kept: a task file is readable by the task runner's
  // account and more.
  const QString text = QStringLiteral("name=%1\ncomment=%2\nhost=%3\nscript=%4\nnote=%5\nstart=%6\nuser=%7\n")
                           .arg(OneLine(name), OneLine(comment), OneLine(host), OneLine(script), OneLine(note),
                                trigger.start.toString(Qt::ISODate), OneLine(user));
  if (file.write(text.toUtf8()) < 0 || !file.commit()) throw error("the task file cannot be written");
  return new task(path.toStdWString());
}

widget_trigger::widget_trigger(QWidget* parent, task*, const QString& text) : QWidget(parent) {
  auto* form = new QFormLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  if (!text.isEmpty()) form->addRow(new QLabel(text, this));
  m_start = new QDateTimeEdit(QDateTime::currentDateTime().addSecs(3600), this);
  m_start->setObjectName("TriggerStart");
  m_start->setCalendarPopup(true);
  m_user = new QLineEdit(this);
  m_user->setObjectName("TriggerUser");
  m_password = new QLineEdit(this);
  m_password->setObjectName("TriggerPassword");
  m_password->setEchoMode(QLineEdit::Password);
  form->addRow(tr("Start at:"), m_start);
  form->addRow(tr("Run as:"), m_user);
  form->addRow(tr("Password:"), m_password);
}

trigger_data widget_trigger::trigger() const { return {m_start->dateTime()}; }
std::wstring widget_trigger::user() const { return m_user->text().toStdWString(); }
std::wstring widget_trigger::pswd() const { return m_password->text().toStdWString(); }

}  // namespace scheduler
