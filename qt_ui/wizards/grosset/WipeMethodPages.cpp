// The wipe method: the engine's predefined methods, the method information
// page with its verification, and the editor of a custom method.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>

#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/progress/WaitWindow.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/wizards/grosset/WipeWizard.h"

namespace {
constexpr int kMethodRole = Qt::UserRole;
}

void CWipeWizard::FillMethodList() {
  QVariant value;
  if (const unsigned long e = Repository()->GetValue(mvc::kPropWipeMethods, RootId(), &value))
    IssueError(this, static_cast<unsigned>(e), nullptr, nullptr);
  const QList<QVariant> list = value.typeId() == QMetaType::QVariantList ? value.toList() : QList<QVariant>();
  int current = 0;
  if (!list.isEmpty()) {
    CPropertyBag settings;
    const unsigned wanted = settings.ReadSettingsData() == 0 ? settings.ReadUInt("UIDefaultWipeMethod", 0) : 0;
    for (const QVariant& entry : list) {
      const QList<QVariant> f = entry.toList();
      if (f.size() < 5) continue;
      CWipeMethodItem m;
      m.id = f[0].toUInt();
      m.name = f[1].toString();
      m.description = f[2].toString();
      m.verifyPasses = static_cast<quint8>(f[3].toUInt());
      m.erasePasses = static_cast<quint8>(f[4].toUInt());
      if (m.id == wanted) current = static_cast<int>(m_methods.size());
      m_methods.append(m);
      auto* item = new QListWidgetItem(m.name, m_methodList);
      item->setData(kMethodRole, m_methods.size() - 1);
    }
  }
  auto* combo = Find<QComboBox>("cbWipeAlgorithm");
  if (combo && !m_methods.isEmpty()) combo->setCurrentIndex(current);
  SetWipeAlgorithm(!m_methods.isEmpty());
  auto* predefined = Find<QRadioButton>("rbPredefinedAlgorithm");
  auto* own = Find<QRadioButton>("rbOwnAlgorithm");
  if (predefined && own) {
    if (m_request.methodId == -1) {
      predefined->setEnabled(false);
      own->setChecked(true);
    } else {
      predefined->setChecked(true);
    }
  }
}

void CWipeWizard::SetWipeAlgorithm(bool bPredefined) {
  if (bPredefined) {
    if (auto* combo = Find<QComboBox>("cbWipeAlgorithm")) UpdateWipeAlgorithm(combo->currentIndex());
    return;
  }
  m_request.methodId = -1;
  m_methodName = tr("Custom Wipe method", "Custom method name");
  m_methodDescription = tr("User defined Wipe method", "Custom method description");
  m_verifyPasses = 0;
  m_erasePasses = 1;
}

void CWipeWizard::UpdateWipeAlgorithm(int nIndex) {
  if (nIndex < 0 || nIndex >= m_methods.size()) return;
  const CWipeMethodItem& m = m_methods[nIndex];
  m_request.methodId = static_cast<std::int32_t>(m.id);
  m_methodName = m.name;
  m_methodDescription = m.description;
  m_verifyPasses = m.verifyPasses;
  m_erasePasses = m.erasePasses;
  m_verifySetUp = true;
}

void CWipeWizard::SetUpMethodInfoPage(int from) {
  StopEstimateIndicator();
  if (from > wipe::kPageMethod) return;
  if (auto* l = Find<QLabel>("txtMethodName")) l->setText(tr("<h1>%1</h1>").arg(m_methodName));
  if (auto* l = Find<QLabel>("txtMethodDescription")) l->setText(m_methodDescription);
  if (auto* l = Find<QLabel>("txtFillPasses")) l->setText(tr("Erase passes count: <b>%1</b>").arg(m_erasePasses));
  if (auto* l = Find<QLabel>("txtVerifyPasses")) l->setText(tr("Verify passes count: <b>%1</b>").arg(m_verifyPasses));
  if (m_verifySetUp) {
    const bool verifies = m_verifyPasses != 0;
    if (auto* g = Find<QGroupBox>("gbDoVerify")) {
      g->setVisible(verifies);
      g->setChecked(verifies);
    }
    if (verifies)
      if (auto* s = Find<QSpinBox>("sbVerifyPers")) s->setValue(100);
    if (auto* tip = Find<CStaticTip>("stVerifyWarning")) {
      tip->SetTipText(tr("You can skip verifying completely or partly by disabling it or reducing percentage of sectors "
                         "to check. Please note, it would be a deviation from <b>%1</b>.")
                          .arg(m_methodName));
      tip->setVisible(verifies);
    }
    m_verifySetUp = false;
  }
  GetEstimatedWipeTime();
}

void CWipeWizard::CollectVerification(const char* box, const char* spin) {
  auto* group = Find<QGroupBox>(box);
  if (!group) return;
  if (!group->isChecked()) {
    m_request.verifyPercent = 0;
    return;
  }
  if (auto* s = Find<QSpinBox>(spin)) m_request.verifyPercent = static_cast<std::uint16_t>(s->value());
}

void CWipeWizard::GetEstimatedWipeTime() {
  CollectVerification("gbDoVerify", "sbVerifyPers");
  m_estimateTimer->start(300);
}

void CWipeWizard::OfferCustomSteps(int n) {
  for (int i = 1; i < CWipeArgs::kSteps; ++i) {
    auto* check = findChild<QCheckBox*>(QStringLiteral("cbStep%1").arg(i));
    auto* mask = findChild<QSpinBox*>(QStringLiteral("sbMask%1").arg(i));
    auto* pass = findChild<QSpinBox*>(QStringLiteral("sbPass%1").arg(i));
    if (!check || !mask || !pass) return;
    check->setEnabled(i <= n);
    mask->setEnabled(i < n);
    pass->setEnabled(i < n);
    if (i > n) {
      const bool blocked = check->blockSignals(true);
      check->setChecked(false);
      check->blockSignals(blocked);
    }
    if (i >= n) {
      mask->setValue(0);
      pass->setValue(1);
    }
  }
}

void CWipeWizard::UpdateCustomStepEditor(bool check) {
  for (int i = 1; i < CWipeArgs::kSteps; ++i) {
    auto* box = findChild<QCheckBox*>(QStringLiteral("cbStep%1").arg(i));
    if (!box) return;
    if (sender() == box) {
      OfferCustomSteps(check ? i + 1 : i);
      return;
    }
  }
}

void CWipeWizard::CollectCustomMethod() {
  m_erasePasses = 0;
  for (int i = 0; i < CWipeArgs::kSteps; ++i) {
    auto* check = findChild<QCheckBox*>(QStringLiteral("cbStep%1").arg(i));
    auto* mask = findChild<QSpinBox*>(QStringLiteral("sbMask%1").arg(i));
    auto* pass = findChild<QSpinBox*>(QStringLiteral("sbPass%1").arg(i));
    if (!check || !mask || !pass) return;
    CWipeArgs::Step& step = m_request.steps[i];
    step.enabled = check->checkState() != Qt::Unchecked ? 1 : 0;
    step.pattern = static_cast<std::uint8_t>(mask->value());
    step.passes = static_cast<std::uint8_t>(pass->value());
    if (step.enabled) m_erasePasses += step.passes;
  }
  if (auto* count = Find<QSpinBox>("sbPassCount")) {
    m_request.repeatCount = static_cast<std::uint8_t>(count->value());
    CollectVerification("gbCustomDoVerify", "sbCustomVerifyPers");
    m_erasePasses *= m_request.repeatCount;
    m_verifyPasses = m_request.verifyPercent != 0 ? 1 : 0;
  }
}
