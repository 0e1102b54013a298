#pragma once
// The object repository the wizard libraries and their host work on: objects
// by id with their properties, commands on objects, and the engine's answers
// delivered to one event handler as Qt events. Its engine manager object
// opens our engine through the desktop library's engine entry (libqrv.so)
// and builds the disk and partition objects from the engine's model; the
// step chain, applying and the operations the wizards hand over go to the
// engine as its own actions. What has no engine action answers "not
// supported".
#include <QBitArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVector>
#include <cstdint>
#include <functional>
#include <vector>

#include "qt_ui/lib/holvane/Repository.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"

#define MVC_API __attribute__((visibility("default")))

namespace mvc {
// Commands.
inline constexpr unsigned kOpenManager = 1, kLoadContent = 2, kOpenStep = 260, kCloseStep = 261, kApply = 262,
                          kShowStepBefore = 264, kShowStepAfter = 265, kGenerateScript = 271, kOpenArchive = 276,
                          kCloseArchive = 277;
// Gives back the block device GetBlock opened for a partition object.
inline constexpr unsigned kReleaseBlock = 330;
// Archive commands: stop the running operation, check an open archive, and
// queue a file backup in the current step.
inline constexpr unsigned kBreakOperation = 257, kVerifyArchive = 310, kFileBackup = 322;
// Archive object properties.
inline constexpr unsigned kPropFileSystem = 267, kPropArchiveType = 314, kPropArchiveComment = 318,
                          kPropArchiveFlags = 319, kPropArchiveFolder = 20495, kPropArchiveFile = 20496;
inline constexpr unsigned kTypeArchive = 0x200000;
// The event handler's property that asks for the engine's log of an apply
// as the log question (bool).
inline constexpr const char* kTakesEngineLog = "takesEngineLog";
// Archive types (property 314).
inline constexpr unsigned kArchivePartition = 1, kArchiveDisk = 3, kArchiveFiles = 6;
// An engine operation carried as the engine's own record (CEngineOperationArg).
inline constexpr unsigned kEngineOperation = 0x7001;
// The open-manager option that starts the engine with its recorders that
// write disc images beside the drives (the image files a recorder would burn).
inline constexpr unsigned kOpenWithRecorderImages = 0x10;
// Flags of ExecuteCommand: the completion reaches the handler before the call returns.
inline constexpr unsigned kSynchronous = 4;
// Properties.
inline constexpr unsigned kPropId = 1, kPropName = 4, kPropContainer = 7, kPropLoaded = 8, kPropContentLoaded = 9,
                          kPropChildren = 257, kPropType = 258, kPropCaps = 284, kPropPath = 288,
                          kPropExcluded = 328, kPropDiskState = 349;
// The partition's number on its disk (1-4 primary, 5 and up logical), as
// partition addresses carry it; only volumes have one.
inline constexpr unsigned kPropPartitionNumber = 4418;
// A volume's label as its file system holds it (QString, may be empty).
inline constexpr unsigned kPropVolumeLabel = 263;
// Whether the system mounted the volume (bool), and where (its mount point,
// the place a drive letter names on Windows); the volume's block device.
inline constexpr unsigned kPropMounted = 289, kPropMountPoint = 327, kPropDevicePath = 20497;
// Object types.
inline constexpr unsigned kTypeManager = 0x10000, kTypeDisk = 0x1, kTypeFreeSpace = 0x80, kTypePartition = 0x10,
                          kTypeExtended = 0x20;
// Event types.
inline constexpr int kEventComplete = 1256, kEventObjectChange = 1257, kEventQuestion = 1513,
                     kEventProgress = 1514, kEventComment = 1515, kEventOperationText = 1516,
                     kEventProgressTimes = 1517;
// Answers.
inline constexpr unsigned long kNotSupported = 65683, kObjectNotFound = 0x01000002, kBadArgument = 0x01000001,
                               kEngineAlreadyRuns = 69632;
}  // namespace mvc

// The completion of one command (event 1256).
class MVC_API CCommandComplete : public CMVCEvent {
 public:
  CCommandComplete(unsigned command, unsigned long result, const QVariant& sender, QList<QVariant> results = {})
      : CMVCEvent(mvc::kEventComplete, sender), m_command(command), m_result(result), m_results(std::move(results)) {}
  unsigned GetCommandID() const { return m_command; }
  unsigned long GetResult() const { return m_result; }
  const QList<QVariant>& GetCommandResults() const { return m_results; }

 private:
  unsigned m_command;
  unsigned long m_result;
  QList<QVariant> m_results;
};

// Open the engine manager (command 1).
class MVC_API COpenManagerArg : public CMVCCommandArg {
  Q_OBJECT
 public:
  COpenManagerArg(void* currentStep, const QString& loadingText, unsigned options, bool hasOperationLog,
                  bool hostRepository)
      : m_step(currentStep), m_text(loadingText), m_options(options), m_log(hasOperationLog), m_host(hostRepository) {}
  CMVCCommandArg* Clone() const override { return new COpenManagerArg(*this); }
  COpenManagerArg(const COpenManagerArg& o)
      : CMVCCommandArg(o), m_step(o.m_step), m_text(o.m_text), m_options(o.m_options), m_log(o.m_log), m_host(o.m_host) {}
  QString LoadingText() const { return m_text; }
  unsigned Options() const { return m_options; }

 private:
  void* m_step;
  QString m_text;
  unsigned m_options;
  bool m_log, m_host;
};

class MVC_API CCloseStepArg : public CMVCCommandArg {
  Q_OBJECT
 public:
  CCloseStepArg() = default;
  CCloseStepArg(const CCloseStepArg& o) : CMVCCommandArg(o) {}
  CMVCCommandArg* Clone() const override { return new CCloseStepArg(*this); }
};

class MVC_API CCloseArchiveArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  explicit CCloseArchiveArgs(const QVariant& archive) : m_archive(archive) {}
  CCloseArchiveArgs(const CCloseArchiveArgs& o) : CMVCCommandArg(o), m_archive(o.m_archive) {}
  CMVCCommandArg* Clone() const override { return new CCloseArchiveArgs(*this); }
  QVariant Archive() const { return m_archive; }

 private:
  QVariant m_archive;
};

// Opens a step (command 260) with the title the progress shows.
class MVC_API COpenStepArg : public CMVCCommandArg {
  Q_OBJECT
 public:
  explicit COpenStepArg(const QString& title = QString(), bool first = false, bool second = false)
      : m_title(title), m_first(first), m_second(second) {}
  COpenStepArg(const COpenStepArg& o) : CMVCCommandArg(o), m_title(o.m_title), m_first(o.m_first), m_second(o.m_second) {}
  CMVCCommandArg* Clone() const override { return new COpenStepArg(*this); }
  QString Title() const { return m_title; }

 private:
  QString m_title;
  bool m_first, m_second;
};

// Stops the running operation (command 257).
class MVC_API CBreakOpArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  CBreakOpArgs(std::uint32_t field = 0, bool flag = true) : m_field(field), m_flag(flag) {}
  CBreakOpArgs(const CBreakOpArgs& o) : CMVCCommandArg(o), m_field(o.m_field), m_flag(o.m_flag) {}
  CMVCCommandArg* Clone() const override { return new CBreakOpArgs(*this); }
  bool Flag() const { return m_flag; }

 private:
  std::uint32_t m_field;
  bool m_flag;
};

// A file backup (command 322): what to back up and where.
class MVC_API CFileBackupArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  CFileBackupArgs() = default;
  CFileBackupArgs(const CFileBackupArgs& o) = default;
  CMVCCommandArg* Clone() const override { return new CFileBackupArgs(*this); }
  QString& backupLocation() { return m_location; }
  QString& baseArchiveFolder() { return m_baseFolder; }
  QStringList& WorkingsetConstraints() { return m_workingSet; }
  QString& includeMask() { return m_include; }
  QString& excludeMask() { return m_exclude; }
  QString& backupComment() { return m_comment; }
  std::uint32_t& splitSize() { return m_split; }
  std::uint32_t& compressionLevel() { return m_level; }
  std::uint32_t& baseKind() { return m_baseKind; }
  const QString& backupLocation() const { return m_location; }
  const QStringList& WorkingsetConstraints() const { return m_workingSet; }
  const QString& includeMask() const { return m_include; }
  const QString& excludeMask() const { return m_exclude; }
  const QString& backupComment() const { return m_comment; }
  const QString& baseArchiveFolder() const { return m_baseFolder; }
  std::uint32_t splitSize() const { return m_split; }
  std::uint32_t compressionLevel() const { return m_level; }
  std::uint32_t baseKind() const { return m_baseKind; }

 private:
  QString m_location, m_baseFolder;
  QStringList m_workingSet;
  QString m_include, m_exclude, m_comment;
  std::uint32_t m_split = 0, m_level = 1, m_baseKind = 0;
};

// One record of the engine's log of an apply, as the log reader hands it out.
struct MVC_API EngineLogRecord {
  std::uint32_t first = 0;
  std::uint64_t time = 0;  // 100-ns intervals since 1 January 1601 UTC
  std::uint32_t error = 0;
  std::uint32_t level = 0;  // 2 for a failure, 0 otherwise
  QByteArray event;         // UTF-8
  QByteArray errorText;     // UTF-8
};

// The log of the last apply, read in order: Start, then Read until it
// answers non-zero, then End.
class MVC_API CEngineLogReader {
 public:
  void Start() { m_started = true; }
  // 0 and the record at *position (which moves on), 1 at the end.
  int Read(int kind, EngineLogRecord* record, int* position) const;
  void End() { m_started = false; }
  void Append(EngineLogRecord record) { m_records.append(std::move(record)); }
  void Clear() { m_records.clear(); }
  int Count() const { return static_cast<int>(m_records.size()); }

 private:
  QList<EngineLogRecord> m_records;
  bool m_started = false;
};

class CMVCRepository;

// Generate an operation script (command 271): the file the script goes to.
class MVC_API CGenerateScriptArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  explicit CGenerateScriptArgs(CMVCRepositoryBase* repository) { SetRepository(repository); }
  CGenerateScriptArgs(const CGenerateScriptArgs& o)
      : CMVCCommandArg(o), m_path(o.m_path), m_options(o.m_options) {}
  CMVCCommandArg* Clone() const override { return new CGenerateScriptArgs(*this); }
  // A new, unused file name in the temporary folder.
  void GenerateScriptFileName();
  QString GetPath() const { return m_path; }
  void SetPath(const QString& path) { m_path = path; }
  void SetOptions(unsigned options) { m_options = options; }
  unsigned GetOptions() const { return m_options; }

 private:
  QString m_path;
  unsigned m_options = 0;
};

// An operation as the engine's own request: the action code and its record;
// the engine handle of each object named in handleIds is written, as a
// 32-bit value, at the record offset paired with it.
class MVC_API CEngineOperationArg : public CMVCCommandArg {
  Q_OBJECT
 public:
  CEngineOperationArg(std::int32_t action, QByteArray record) : m_action(action), m_record(std::move(record)) {}
  CEngineOperationArg(const CEngineOperationArg& o)
      : CMVCCommandArg(o), m_action(o.m_action), m_record(o.m_record), m_handles(o.m_handles) {}
  CMVCCommandArg* Clone() const override { return new CEngineOperationArg(*this); }
  void AddObjectHandle(std::uint32_t offset, const QVariant& id) { m_handles.append({offset, id}); }
  std::int32_t Action() const { return m_action; }
  const QByteArray& Record() const { return m_record; }
  const QList<QPair<std::uint32_t, QVariant>>& Handles() const { return m_handles; }

 private:
  std::int32_t m_action;
  QByteArray m_record;
  QList<QPair<std::uint32_t, QVariant>> m_handles;
};

// One object of the repository: its properties and, for the engine's
// objects, the engine handle.
class MVC_API CMVCRepositoryObject : public CQRVObject {
 public:
  CMVCRepositoryObject(const QVariant& id, std::uint32_t handle, CMVCRepository* repository = nullptr)
      : m_id(id), m_handle(handle), m_repository(repository) {}
  unsigned long GetValue(unsigned property, QVariant* value) override;
  unsigned long GetEngineHandle(void** handle) override;
  // A volume's block device, read-only, through the engine: held until the
  // last CRWBlockMPtr goes, then given back by the repository (330).
  unsigned long GetBlock(CRWBlockMPtr* block) override;
  void Set(unsigned property, const QVariant& value) { m_values[property] = value; }
  QVariant Id() const { return m_id; }
  std::uint32_t Handle() const { return m_handle; }

 private:
  QVariant m_id;
  std::uint32_t m_handle;
  CMVCRepository* m_repository;
  QMap<unsigned, QVariant> m_values;
};

class CQRVManager;

class MVC_API CMVCRepository : public QObject, public CMVCRepositoryBase {
  Q_OBJECT
 public:
  CMVCRepository();
  ~CMVCRepository() override;
  static void DeleteInstance(CMVCRepository* repository);

  unsigned long GetValue(unsigned property, const QVariant& id, QVariant* value) override;
  void GetValues(const QVector<unsigned>& properties, const QVariant& id, QVector<QVariant>& values) override;
  unsigned long ExecuteCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arguments,
                               unsigned flags) override;
  CMVCObject* GetObjectByID(const QVariant& id) override;
  QVariant GetQRVRootID() override;
  QMutex* GetMutex() override { return &m_mutex; }

  // The handler receives every event; the previous one comes back with
  // RestoreEventHandler.
  void SetEventHandler(QObject* handler);
  void RestoreEventHandler();
  QObject* EventHandler() const { return m_handlers.isEmpty() ? nullptr : m_handlers.last().data(); }
  // The answer to a question event.
  void SetEventResult(QEvent* event, int answer);
  // Queued operations carried out: the completion of command 262.
  unsigned long Commit(bool synchronous, unsigned flags);

  // Objects. The manager registers itself; tests and the manager add the rest.
  CMVCRepositoryObject* AddObject(const QVariant& id, const QVariant& parent, unsigned type, std::uint32_t handle = 0);
  // Removes every object below the id (the id stays).
  void RemoveChildren(const QVariant& id);
  // Removes the object, what lies below it and its place in its parent.
  void RemoveObject(const QVariant& id);
  void RegisterManager(CQRVManager* manager);
  CQRVManager* Manager() const { return m_manager; }
  QVariant NewId() { return QVariant(++m_lastId); }
  // Commands of the journal of this repository, for the host's diagnostics.
  const QList<unsigned>& ExecutedCommands() const { return m_executed; }
  // While the engine asks a question: the record its additional code
  // names, and that record's size; null outside a question or for a code
  // that names none.
  void* QuestionData(std::uint32_t* size) const;
  // The question an engine run asks, as event 1513 to the handler: the answer.
  int AskQuestion(int question, int additional);
  // The engine's log of the last apply; the handler is asked question 278
  // with it after an apply that logged anything.
  CEngineLogReader* LogReader() { return &m_log; }

  // Delivers a completion to the handler: at once, or posted.
  void Complete(unsigned command, unsigned long result, const QVariant& sender, bool synchronous,
                QList<QVariant> results = {});

 private:
  friend class CQRVManager;
  QMutex m_mutex;
  QList<QPointer<QObject>> m_handlers;
  QMap<QString, CMVCRepositoryObject*> m_objects;  // by the id as text
  QPointer<CQRVManager> m_manager;
  unsigned m_lastId = 1;
  QList<unsigned> m_executed;
  int m_questionAdditional = 0;
  bool m_asking = false;
  CEngineLogReader m_log;
};

// The engine manager object: the root of the tree, id 1. It opens the
// engine, keeps the engine step the wizard works in and builds the objects
// of the disks and partitions.
class MVC_API CQRVManager : public QObject, public CMVCObject {
  Q_OBJECT
 public:
  CQRVManager(CMVCRepository* repository, QObject* parent, const char* name);
  ~CQRVManager() override;
  unsigned long GetValue(unsigned property, QVariant* value) override;
  // Stops the engine it opened; a host repository's engine is the host's.
  void Unload(bool hostRepository);
  void* GetCurrentStep() const;
  static unsigned long GetEngineCaps(QBitArray* caps);
  bool IsOpen() const { return m_open; }
  std::uint32_t CurrentStepHandle() const { return m_steps.empty() ? 0 : m_steps.back(); }
  // The steps the manager stands in: its own and those opened over it.
  unsigned OpenSteps() const { return static_cast<unsigned>(m_steps.size()); }

  // The command handlers.
  unsigned long Open(unsigned options = 0);
  unsigned long LoadContent(const QVariant& id);
  unsigned long OpenStep();
  unsigned long CloseStep();
  unsigned long Apply();
  unsigned long EngineOperation(const CEngineOperationArg* arg);
  // The partition wizards' commands (moves, creation, format, the disk copy,
  // neighbour queries); false when the command is none of them.
  bool PartitionCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arg, unsigned long* result,
                        QList<QVariant>* results);
  // The objects built again from the current step's model (command 4).
  unsigned long Refresh() { return m_open ? BuildObjects() : mvc::kObjectNotFound; }
  // An engine action on the current step, as it stands.
  unsigned long EngineAct(std::int32_t action, void* record, std::uint32_t length);
  // An engine action carried out at once: queued in a step of its own over
  // the current one and applied; the manager's steps stand again after it.
  // Its progress reaches the handler as events of the command that asked.
  unsigned long ActNow(std::int32_t action, void* record, std::uint32_t length, unsigned command);
  // The sectors that the queued operations read, for the processed count of
  // the apply's times; forgotten when the step closes or is applied.
  void ExpectWork(std::uint64_t sectors) { m_expectedSectors += sectors; }
  // Work that follows a successful apply of the current steps (an archive's
  // check after its backup); dropped when a step closes without an apply.
  void AfterApply(std::function<unsigned long()> work) { m_afterApply.push_back(std::move(work)); }
  // The partition object of the disks at that first sector and size.
  QVariant PartitionAt(std::uint64_t firstSector, std::uint64_t sectors) const;
  // An opened archive's object and the engine handle it keeps, until the
  // archive is closed (276, 277 open and close them); its check (310), and
  // the break of the running operation (257).
  void KeepArchive(const QVariant& id, std::uint32_t handle);
  void ForgetArchive(const QVariant& id);
  unsigned long VerifyArchive(const COpenArchiveArgs* arg);
  unsigned long BreakOperation();
  // A volume's block device opened read-only by the engine: its handle;
  // and its giving back, by the object's id.
  unsigned long OpenBlock(const QVariant& id, std::uint32_t* device);
  unsigned long ReleaseBlock(const QVariant& id);
  // A file backup (322) queued in the current step as the engine's own
  // file backup action.
  unsigned long FileBackup(const CFileBackupArgs* arg);
  // The operations queued in the steps as an operation script (271), by
  // the engine's script writer, into the file the request names.
  unsigned long GenerateScript(const CGenerateScriptArgs* arg);
  // The engine's log question, asked after an apply.
  static constexpr int kQuestionLog = 278;

  static QVariant RootId() { return QVariant(1u); }

 private:
  unsigned long BuildObjects();
  // The id of an engine object by what names it across steps and rebuilds
  // (disk index, partition slot, free area start), so a wizard's ids stay
  // valid while it plans.
  QVariant StableId(const QString& key);
  void Describe(CMVCRepositoryObject* object, const struct PartitionInfo& info, const QVariant& diskId,
                unsigned diskNumber, bool logical);
  unsigned long DescribeDisk(CMVCRepositoryObject* disk, std::uint32_t handle, unsigned number);
  CMVCRepositoryObject* Object(const QVariant& id) const;
  unsigned long StepAct(std::int32_t action, void* record, std::uint32_t length) const;
  std::uint32_t ApplyWithLog(std::uint32_t step, void* record);
  CMVCRepository* m_repository;
  QMap<QString, QVariant> m_stableIds;
  bool m_open = false;
  bool m_startedEngine = false;
  // The engine steps, oldest first; the last is the current one.
  std::vector<std::uint32_t> m_steps;
  QList<QVariant> m_children;
  std::vector<std::function<unsigned long()>> m_afterApply;
  struct Extent {
    QVariant id;
    std::uint64_t first, sectors;
  };
  QList<Extent> m_extents;
  // Engine archive handles by the archive objects' ids.
  QMap<QString, std::uint32_t> m_archives;
  std::uint64_t m_expectedSectors = 0;
};
