// The one-button disk copy wizard library: its seven exports.
#include <QCoreApplication>

#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/wizards/zarvel/OneButtonCopyWizard.h"

namespace {

QString Title() { return QCoreApplication::translate("COBCWizard", "One Button Copy Wizard"); }
QString Description() { return QCoreApplication::translate("COBCWizard", "Copy Hard Disk"); }

const WizardLibDescriptor kZarvel = {"zarvel", "obcw", 2, 0x20000, Title, Description, &COBCModel::Create};

}  // namespace

ZYNK_WIZARD_LIBRARY_EXPORTS(kZarvel)
