// The control-to-setting binder.
#include "qt_ui/lib/wizardlib/SettingsManager.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>

#include "qt_ui/lib/holvane/support/PropertyBag.h"

// Carries values between the named widgets of a form and the keys of a property bag, in both
// directions. Each direction starts with the binding look-up, which has the table filled once on
// first use, and does nothing while no bag is set. Showing walks the widgets below a root; storing
// handles one control by its name.
bool CSettingsManager::LookupBinding(const QString& control, CTL_BINDING_ENTRY* out) {
  if (!m_filled) {
    FillBindings(&m_bindings);
    m_filled = true;
  }
  auto it = m_bindings.constFind(control);
  if (it == m_bindings.constEnd()) return false;
  if (out) *out = *it;
  return true;
}

void CSettingsManager::SetUpBoundCtls(QObject* root) {
  if (!root || !m_bag) return;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    CTL_BINDING_ENTRY b;
    if (w->objectName().isEmpty() || !LookupBinding(w->objectName(), &b)) continue;
    QVariant value;
    const bool present = m_bag->Read(b.key, &value);
    if (b.toControl) value = b.toControl(value);
    // The widget's signals are blocked while its value is set, so filling the form does not run
    // change handlers as if the user had edited it.
    const QSignalBlocker block(w);
    switch (b.kind) {
      case kCheckBox:
        // A missing key unchecks the box whatever toControl returned, while combo and spin boxes
        // then keep what they already show.
        if (auto* c = qobject_cast<QAbstractButton*>(w)) c->setChecked(present && value.toUInt() != 0);
        break;
      case kLineEdit:
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(value.toString());
        break;
      case kComboBox:
        if (auto* c = qobject_cast<QComboBox*>(w); c && present) c->setCurrentIndex(value.toInt());
        break;
      case kSpinBox:
        if (auto* s = qobject_cast<QSpinBox*>(w); s && present) s->setValue(value.toInt());
        break;
      default: break;
    }
  }
}

bool CSettingsManager::CtlToProperty(QObject* root, const QString& control) {
  CTL_BINDING_ENTRY b;
  if (!root || !m_bag || !LookupBinding(control, &b)) return false;
  QWidget* w = root->findChild<QWidget*>(control);
  if (!w) return false;
  QVariant value;
  if (auto* c = qobject_cast<QAbstractButton*>(w); c && b.kind == kCheckBox) {
    // Off is stored as the null text, so a key reads back as not set.
    value = c->isChecked() ? QVariant(1u) : QVariant(QString());
  } else if (auto* e = qobject_cast<QLineEdit*>(w); e && b.kind == kLineEdit) {
    value = e->text();
  } else if (auto* cb = qobject_cast<QComboBox*>(w); cb && b.kind == kComboBox) {
    value = cb->currentIndex();
  } else if (auto* s = qobject_cast<QSpinBox*>(w); s && b.kind == kSpinBox) {
    value = s->value();
  } else {
    // The widget's class and the bound kind must agree; on a mismatch the bag is left untouched.
    return false;
  }
  if (b.toProperty) value = b.toProperty(value);
  m_bag->Write(b.key, value);
  return true;
}
