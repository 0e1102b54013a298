// The class factory.
#include "qt_ui/lib/holvane/support/ClassFactory.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>

#include "qt_ui/lib/holvane/app/VandrelApp.h"

namespace {
struct Entry {
  int kind;
  WidgetCreator widget;
  ActionCreator action;
};
QHash<QByteArray, QList<Entry>>& Dictionary() {
  static QHash<QByteArray, QList<Entry>> d;
  return d;
}
struct InstanceCache {
  QMap<QByteArray, QPointer<CActionObject>> objects;
  ~InstanceCache() {
    for (const QPointer<CActionObject>& o : objects) delete o.data();
  }
};
InstanceCache& Instances() {
  static InstanceCache c;
  return c;
}
// Deep enough for any real chain, and a chain that loops ends here.
constexpr int kMaxSuperClassDepth = 16;

CActionObject* CreateRegisteredObject(const QByteArray& name, QWidget* parent, QObject* owner,
                                      const CXMLSettingsBlock& settings, int depth) {
  const auto it = Dictionary().constFind(name);
  if (it != Dictionary().constEnd() && !it->isEmpty()) {
    const Entry& e = it->last();
    return e.kind == kFactoryAction && e.action ? e.action(parent, owner) : nullptr;
  }
  if (depth >= kMaxSuperClassDepth) return nullptr;
  const CXMLSettingsBlock object =
      settings.GetFirstChildBlock(QStringLiteral("ObjectSet/Object[@ClassID='%1']").arg(QString::fromLatin1(name)));
  const QString super = object.IsValid() ? object.GetText(QStringLiteral("SuperClass"), QString()) : QString();
  if (super.isEmpty()) return nullptr;
  return CreateRegisteredObject(super.toLatin1(), parent, owner, settings, depth + 1);
}
}  // namespace

CClassFactoryRegistrar::CClassFactoryRegistrar(const char* name, WidgetCreator creator) {
  Dictionary()[QByteArray(name)].append({kFactoryWidget, creator, nullptr});
}
CClassFactoryRegistrar::CClassFactoryRegistrar(const char* name, ActionCreator creator) {
  Dictionary()[QByteArray(name)].append({kFactoryAction, nullptr, creator});
}

QWidget* CreateRegisteredWidget(const QByteArray& className, QWidget* parent, const char* name) {
  const auto it = Dictionary().constFind(className);
  if (it == Dictionary().constEnd() || it->isEmpty() || it->last().kind != kFactoryWidget) return nullptr;
  return it->last().widget(parent, name);
}

IActionImpl* CreateDlgInstance(const QByteArray& className, QWidget* parent, QObject* owner,
                               CMVCRepositoryBase* repository, const QVariant& first, const QVariant& second) {
  CActionObject* object = Instances().objects.value(className).data();
  if (!object) {
    auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
    if (!app) return nullptr;
    const CXMLSettingsBlock settings = app->GetAppSettings();
    object = CreateRegisteredObject(className, parent, owner, settings, 0);
    if (!object) return nullptr;
    if (!object->InitFromSettings(QString::fromLatin1(className), settings)) {
      delete object;
      return nullptr;
    }
    Instances().objects.insert(className, object);
  }
  if (object->Bind(repository, first, second)) return object;
  Instances().objects.remove(className);
  delete object;
  return nullptr;
}
