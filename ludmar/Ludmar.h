#pragma once
// The boot disc checker's start: the wizard from its form beside the program,
// or the built-in dialog when the form cannot be loaded.
#include <QString>
#include <QWidget>

#include <memory>

namespace ludmar {

// Loads the program's images and its window from `folder` (the program's
// folder); throws a standard exception when the wizard cannot be set up.
std::unique_ptr<QWidget> LoadWindow(const QString& folder);
// The whole program: 1 when another instance runs.
int RunLudmar(int argc, char** argv);

}  // namespace ludmar
