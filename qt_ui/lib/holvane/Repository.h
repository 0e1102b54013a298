#pragma once
// What the library asks of the object repository, which the host program or
// a wizard library creates and hands in: values of objects by property id,
// commands on objects, the objects themselves, and the repository's lock.
// The library never creates a repository.
#include <QList>
#include <QMutex>
#include <QVariant>
#include <QVector>

class CMVCCommandArg;
class CRWBlockMPtr;

// Property ids the library reads.
enum RepositoryProperty : unsigned {
  kPropSmallIcon = 5,
  kPropHasChildren = 7,  // also "container" on disk objects
  kPropContentLoaded = 9,
  kPropChildIds = 257,
  kPropDiskNumber = 281,
  kPropBusyDriveLetters = 303,
  kPropCapabilities = 326,
  kPropWipeAlgorithms = 348,
  kPropActionFeatures = 356,
  kPropPartitionNumber = 4418,
};

// Commands the library sends.
enum RepositoryCommand : unsigned {
  kCmdLoadContent = 2,
  kCmdActionFeatures = 314,
  kCmdReleaseBlock = 330,
};

class CMVCObject {
 public:
  virtual ~CMVCObject() = default;
  // 0 on success, the value filled.
  virtual unsigned long GetValue(unsigned property, QVariant* value) = 0;
};

// A disk-manager object: its engine handle and its partition's block device.
class CQRVObject : public CMVCObject {
 public:
  virtual unsigned long GetEngineHandle(void** handle) = 0;
  virtual unsigned long GetBlock(CRWBlockMPtr* block) = 0;
};

class CMVCRepositoryBase {
 public:
  virtual ~CMVCRepositoryBase() = default;
  virtual unsigned long GetValue(unsigned property, const QVariant& id, QVariant* value) = 0;
  // One value per property id, in order.
  virtual void GetValues(const QVector<unsigned>& properties, const QVariant& id, QVector<QVariant>& values) = 0;
  // The caller keeps the arguments alive for the call; the repository clones
  // them to keep them longer.
  virtual unsigned long ExecuteCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arguments,
                                       unsigned flags) = 0;
  virtual CMVCObject* GetObjectByID(const QVariant& id) = 0;
  // Invalid before a root exists.
  virtual QVariant GetQRVRootID() = 0;
  // Held by the partition look-ups for their whole run.
  virtual QMutex* GetMutex() = 0;
};

// Receiver of the repository's object-change reports.
class IObjectChangeSink {
 public:
  virtual ~IObjectChangeSink() = default;
  virtual void OnObjectChanged(const QVariant& id, quint32 flags) = 0;
};
