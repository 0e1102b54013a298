#pragma once
// A repository of the tests' own: objects by number with the container,
// child and partition-number properties the look-ups read.
#include <QList>
#include <QMap>
#include <QMutex>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Repository.h"

namespace holvanetest {

struct FakeObject : CQRVObject {
  bool container = false;
  QList<QVariant> children;
  int disk = -1, partition = -1;
  unsigned long long start = 0, size = 0;
  unsigned long GetValue(unsigned property, QVariant* value) override {
    if (property == kPropDiskNumber && disk >= 0) return *value = disk, 0;
    if (property == kPropPartitionNumber && partition >= 0) return *value = partition, 0;
    return holvaneerr::kNotSupported;
  }
  // The engine's handle of the object when one is given, else the object
  // itself.
  void* engineHandle = nullptr;
  unsigned long GetEngineHandle(void** handle) override {
    *handle = engineHandle ? engineHandle : this;
    return 0;
  }
  unsigned long GetBlock(CRWBlockMPtr*) override { return 0; }
};

struct FakeRepository : CMVCRepositoryBase {
  QMap<int, FakeObject> objects;
  QList<int> loads;  // objects whose content was loaded
  QMutex mutex;
  unsigned long GetValue(unsigned property, const QVariant& id, QVariant* value) override {
    if (!objects.contains(id.toInt())) return holvaneerr::kObjectNotFound;
    FakeObject& o = objects[id.toInt()];
    if (property == kPropHasChildren) *value = o.container;
    else if (property == kPropContentLoaded) *value = loads.contains(id.toInt());
    else if (property == kPropChildIds) *value = o.children;
    else return o.GetValue(property, value);
    return 0;
  }
  void GetValues(const QVector<unsigned>&, const QVariant&, QVector<QVariant>&) override {}
  // Every command but the loads, with its object and flags.
  struct Command {
    unsigned command;
    QVariant id;
    unsigned flags;
  };
  QList<Command> commands;
  unsigned long ExecuteCommand(unsigned command, const QVariant& id, const CMVCCommandArg*, unsigned flags) override {
    if (command == kCmdLoadContent) loads << id.toInt();
    else commands.append({command, id, flags});
    return 0;
  }
  CMVCObject* GetObjectByID(const QVariant& id) override {
    return objects.contains(id.toInt()) ? &objects[id.toInt()] : nullptr;
  }
  QVariant GetQRVRootID() override { return 1; }
  QMutex* GetMutex() override { return &mutex; }
};

}  // namespace holvanetest
