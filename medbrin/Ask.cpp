#include "medbrin/Ask.h"

#include <atomic>
#include <cstdio>

namespace medbrin {
namespace {
std::atomic<int> g_answer{0};
std::atomic<bool> g_unattended{false};
}  // namespace

int ask_user(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons) {
  if (const int a = g_answer.load()) return a;
  if (g_unattended.load()) {
    std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    for (QMessageBox::StandardButton b : {QMessageBox::No, QMessageBox::Cancel, QMessageBox::Ok})
      if (buttons & b) return b;
    return QMessageBox::NoButton;
  }
  QMessageBox box(icon, title, text, buttons, parent);
  return box.exec();
}

void set_answer_for_test(int answer) { g_answer = answer; }
void set_unattended(bool on) { g_unattended = on; }

}  // namespace medbrin
