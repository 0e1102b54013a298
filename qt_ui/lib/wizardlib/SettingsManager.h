#pragma once
// The binder between named controls of a wizard's forms and the keys of a
// property bag: the wizard answers the look-up of a control's binding; the
// binder shows the bag's values in the bound controls and stores one
// control's value in its key.
#include <QHash>
#include <QString>
#include <QVariant>
#include <functional>

class CPropertyBag;
class QObject;

class CSettingsManager {
 public:
  // Control kinds: 1 check box, 4 line edit, 5 combo box (its index), 9 spin box.
  enum { kCheckBox = 1, kLineEdit = 4, kComboBox = 5, kSpinBox = 9 };
  struct CTL_BINDING_ENTRY {
    QString key;
    int kind = kCheckBox;
    // Null: the value passes unchanged.
    std::function<QVariant(const QVariant&)> toProperty;
    std::function<QVariant(const QVariant&)> toControl;
  };
  virtual ~CSettingsManager() = default;

  // The binding of a control; false for a control that is not bound.
  virtual bool LookupBinding(const QString& control, CTL_BINDING_ENTRY* out);
  // The bag's values in every bound control below root.
  void SetUpBoundCtls(QObject* root);
  // The named control's value into its key.
  bool CtlToProperty(QObject* root, const QString& control);
  CPropertyBag* SettingsBag() const { return m_bag; }
  void SetSettingsBag(CPropertyBag* bag) { m_bag = bag; }

 protected:
  // Filled by the wizard on the first look-up.
  virtual void FillBindings(QHash<QString, CTL_BINDING_ENTRY>* bindings) = 0;

 private:
  QHash<QString, CTL_BINDING_ENTRY> m_bindings;
  bool m_filled = false;
  CPropertyBag* m_bag = nullptr;
};
