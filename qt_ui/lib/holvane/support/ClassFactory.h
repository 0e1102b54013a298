#pragma once
// Objects built by class name: every control class registers a creator
// under its name (kind 4 widgets, kind 2 action objects), and the settings
// file may name, under ObjectSet/Object[@ClassID]/SuperClass, the class to
// build in place of one that is not registered.
#include <QByteArray>
#include <QObject>
#include <QVariant>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/Repository.h"
#include "qt_ui/lib/holvane/XMLSettings.h"

class CPropertyBag;
class QWidget;

// What an action object offers its callers.
class IActionImpl {
 public:
  virtual unsigned long Run(CPropertyBag* bag) = 0;
  virtual bool Accepts(CPropertyBag* bag) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~IActionImpl() = default;
};

// An action object: set up from the settings once, bound to the caller's
// repository and arguments on every request.
class HOLVANE_API CActionObject : public QObject, public IActionImpl {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool InitFromSettings(const QString& className, const CXMLSettingsBlock& settings) = 0;
  virtual bool Bind(CMVCRepositoryBase* repository, const QVariant& first, const QVariant& second) = 0;
};

inline constexpr int kFactoryWidget = 4;
inline constexpr int kFactoryAction = 2;
using WidgetCreator = QWidget* (*)(QWidget* parent, const char* name);
using ActionCreator = CActionObject* (*)(QWidget* parent, QObject* owner);

class HOLVANE_API CClassFactoryRegistrar {
 public:
  CClassFactoryRegistrar(const char* name, WidgetCreator creator);
  CClassFactoryRegistrar(const char* name, ActionCreator creator);
};

// Null on every failure; the object is cached under the requested name.
HOLVANE_API IActionImpl* CreateDlgInstance(const QByteArray& className, QWidget* parent, QObject* owner,
                                           CMVCRepositoryBase* repository, const QVariant& first, const QVariant& second);
// A registered widget by class name, or null.
HOLVANE_API QWidget* CreateRegisteredWidget(const QByteArray& className, QWidget* parent, const char* name);
