#pragma once
// Message boxes and the named images rich texts show. Boxes go through one
// call, which tests replace to read what the user would see and to answer.
#include <QImage>
#include <QMessageBox>
#include <QString>

#include <functional>

namespace ludmar {

enum class Box { kCritical, kWarning, kInformation, kQuestion };

// Answers the button pressed (Ok, Yes or No).
QMessageBox::StandardButton ShowBox(Box kind, QWidget* parent, const QString& title, const QString& text);
using BoxHook = std::function<QMessageBox::StandardButton(Box, const QString& title, const QString& text)>;
void SetBoxHookForTest(BoxHook hook);

// Images that rich texts name in "<img src=NAME>".
void RegisterImage(const QString& name, const QImage& image);

}  // namespace ludmar
