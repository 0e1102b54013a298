#pragma once
// The builder's message boxes, in one place so that a test (or a run without
// a user) can answer them without a box on the screen.
#include <QMessageBox>
#include <QString>
#include <QWidget>

namespace medbrin {

// Shows the box and answers the button pressed; with an answer set for the
// tests, no box is shown and that answer comes back.
int ask_user(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons);
// 0 shows the boxes again.
void set_answer_for_test(int answer);
// A run without a user: no box is shown; the text goes to standard error
// and the answer is the one that goes no further (No, Cancel, else Ok).
void set_unattended(bool on);

}  // namespace medbrin
