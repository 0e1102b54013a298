// The hidden backup partition wizard library: its seven exports.
#include <QCoreApplication>

#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/wizards/faxtor/ManageVorlaneWizard.h"

namespace {

QString Title() { return QCoreApplication::translate("CManageVorlaneWizard", "Manage Backup Vorlane Wizard"); }
QString Description() { return QCoreApplication::translate("CManageVorlaneWizard", "Manage a backup vorlane"); }

const WizardLibDescriptor kFaxtor = {"faxtor", "managevorlane", 2, 0x20000, Title, Description,
                                     &CManageVorlaneModel::Create};

}  // namespace

ZYNK_WIZARD_LIBRARY_EXPORTS(kFaxtor)
