#pragma once
// One run of a wizard library's wizard on a host repository over our
// engine, offscreen, with Next pressed as a user would.
#include <QList>
#include <QPushButton>
#include <functional>

#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/QRVWizard.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

namespace wiztest {

template <typename TWizard>
struct WizardRun {
  CMVCRepository repository;
  CPropertyBag bag;
  WIZARD_CONTEXT context;
  IWizardModel* model = nullptr;
  TWizard* wizard = nullptr;

  WizardRun() { new CQRVManager(&repository, &repository, "qrvmanager"); }
  WizardRun(const WizardRun&) = delete;
  WizardRun& operator=(const WizardRun&) = delete;

  // The library's model on this repository, with the settings in `bag`.
  void Start(const WizardLibDescriptor& library) {
    context.Repository = &repository;
    context.RootId = repository.GetQRVRootID();
    context.Settings = &bag;
    context.OwnRepository = false;
    model = library.createModel();
    ASSERT_EQ(model->Init(&context), 0u);
    ASSERT_EQ(model->CreateWizard(nullptr), 0u);
    wizard = static_cast<TWizard*>(static_cast<CWizardModelCore*>(model)->Wizard());
  }

  // Next is pressed whenever it can be until `lastPage` shows, which is
  // then accepted; `onPage` fills each page as it shows, `pages` lists them.
  std::uint32_t ToTheEnd(int lastPage, std::function<void(int)> onPage, QList<int>* pages) {
    QObject::connect(wizard, &CWizard97::AfterPageChanged, [pages, onPage](int id, int) {
      pages->append(id);
      if (onPage) onPage(id);
    });
    Until([this, lastPage] {
      if (wizard->CurrentPageId() == lastPage) {
        wizard->accept();
        return true;
      }
      if (CWizardPage* p = wizard->GetCurrentPage(); p && p->NextEnabled && wizard->button(1)->isEnabled())
        wizard->button(1)->click();
      return false;
    });
    return model->Run();
  }

  ~WizardRun() {
    if (!model) return;
    model->Done();
    model->Release();
  }
};

}  // namespace wiztest
