#include "medbrin/Ask.h"

#include <atomic>

namespace medbrin {
namespace {
std::atomic<int> g_answer{0};
}  // namespace

int ask_user(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons) {
  if (const int a = g_answer.load()) return a;
  QMessageBox box(icon, title, text, buttons, parent);
  return box.exec();
}

void set_answer_for_test(int answer) { g_answer = answer; }

}  // namespace medbrin
