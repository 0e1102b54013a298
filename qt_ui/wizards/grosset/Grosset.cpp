// The wipe wizard library: its identity and the seven exports.
#include <QCoreApplication>

#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/wizards/grosset/WipeWizard.h"

namespace {

QString Title() { return QCoreApplication::translate("CWipeWizard", "Wipe Wizard"); }
QString Description() {
  return QCoreApplication::translate("CWipeWizard",
                                     "Wipe entire hard disks, separate partitions and clear free space to make your "
                                     "sensitive data unrecoverable.");
}

const WizardLibDescriptor kGrosset = {"grosset", "wipe", 2, 0x20000, Title, Description, &CWipeModel::Create};

}  // namespace

ZYNK_WIZARD_LIBRARY_EXPORTS(kGrosset)
