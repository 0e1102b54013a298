#pragma once
// The boot media builder's start: settings, command line, translations, the
// single-instance lock, the CD/DVD library, and the wizard from its form.
#include <QString>

#include <memory>

#include "medbrin/Settings.h"

namespace medbrin {

class wizard;

// Loads the wizard from `folder`/ui/wizard.ui into a wizard object; throws a
// standard exception when the form or one of its controls is missing.
std::unique_ptr<wizard> LoadWizard(const Settings& settings, const QString& folder);
// The whole program: 1 when another instance runs or the work failed.
int RunMedbrin(int argc, char** argv);

}  // namespace medbrin
