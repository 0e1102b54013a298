#pragma once
// The program's one way into the operation engine: every request goes
// through stubAct with the engine's fixed-size records, and the engine's
// answers build the user interface's disk model.
#include <cstdint>
#include <memory>

#include "common/EngineError.h"
#include "engine/core/StubAct.h"
#include "gui/diskmap/GuiModel.h"
#include "vossel/LayoutSettings.h"

class CEngineClient {
 public:
  CEngineClient() = default;
  ~CEngineClient() = default;
  CEngineClient(const CEngineClient&) = delete;
  CEngineClient& operator=(const CEngineClient&) = delete;

  EngineError Execute(std::int32_t action, void* record, std::uint32_t length);
  EngineError GetDiskInfo(std::int32_t diskHandle, DiskInfo* record);
  EngineError GetPartitionInfo(std::int32_t partitionHandle, PartitionInfo* record);
  EngineError BuildPcHandle(std::uint8_t* record529);
  // The session's computer record, read afresh from the real disks.
  static EngineError ReadPcRecord();
  // The 373-byte record of a disk (its handle at offset 369).
  EngineError FillDiskHandle(std::int32_t diskHandle, DiskRecord* record);
  // The handle of disk `index` of a fresh computer record: 65683 for an
  // index past the last disk, -1 in *handle on any failure.
  EngineError GetDiskHandle(std::int32_t index, std::int32_t* handle);
  // The engine handle of a model object (disk or partition), -1 when it has
  // none.
  std::int32_t GetObjectHandle(const CGuiObject* object);
  // The handle, or -1 with the engine's error in *error.
  std::int32_t GetPartitionHandle(std::int32_t diskHandle, std::int32_t index, std::int32_t selector,
                                  EngineError* error = nullptr);
  // The question handler (action 257) and the table of the nine progress
  // callbacks (action 289, the 36-byte record of their handles).
  static EngineError SetCritAns(CritAnsFunc handler);
  static EngineError SetProgressFunc(const std::uint8_t* table36);
  // Action 40 with the session's settings (layout.ini).
  static EngineError SaveSettings();
  static EngineError LoadSettings();
  // Action 284 into the 923-byte version record.
  static EngineError GetEngineVersion(std::uint8_t* record923);
  // An archive's handle (action 278): the path, a second path (none: empty)
  // and the caller's value; -1 in *handle on an error.
  EngineError GetArchiveHandle(std::int32_t* handle, std::int32_t value, const char* path, const char* secondPath);
  // Action 306 into the 2,069-byte archive information record.
  EngineError GetArchiveInfo2(std::int32_t archiveHandle, std::uint8_t* record2069);
  // Action 314 with the 16-byte comment record, through the given step.
  static EngineError SetComment(std::uint32_t step, std::uint8_t* record16);
  // The block device of a model object (action 330): its handle, 0 on an
  // error (in *error) or without an object.
  std::uint32_t OpenObjectDevice(const CGuiObject* object, EngineError* error = nullptr);
  // Releases it again (action 331); 69642 without an object.
  EngineError CloseObjectDevice(const CGuiObject* object);
  // Cancel requests: through the engine's cancel function once it gave one
  // to the progress callbacks (hard for Break, soft for Break2), else as
  // actions 266 and 300. Errors go to the error window.
  EngineError Break();
  EngineError Break2();
  EngineError OpenStep();
  EngineError CloseStep();
  // Executes and merges the queued operations; on an error every step is
  // closed. The root model is rebuilt either way.
  EngineError ApplyStep();

  EngineError FillComputer(CGuiComputer* computer);
  EngineError FillDisk(CGuiDisk* disk);
  EngineError FillPartition(CGuiPartition* partition);
  EngineError ReadCurrentModel();
  // Drops the models read so far: the next look reads the engine's anew.
  void ForgetModels();
  EngineError ReadRootModel();
  // fresh: a new model the caller owns (null when it could not be built).
  CGuiComputer* GetCurrentModel(bool fresh);
  CGuiComputer* GetRootModel(bool fresh);
  CGuiComputer* GetModelOfStep(std::uint32_t step);

  std::uint32_t currentStep = 0;

 private:
  std::unique_ptr<CGuiComputer> m_currentModel, m_rootModel;
};

// The session: the client and the records shared through it.
struct EngineSession {
  CEngineClient client;
  LayoutSettings settings{};
  std::uint8_t version[923]{};
  std::uint8_t pcRecord[529]{};
};
EngineSession* Session();
CEngineClient* EngineClient();

// Start flags taken from the command line ("/nochs", "/ebios", "/cdbe") and,
// unless quiet, whether "/restart" was asked for.
struct EngineArgs {
  std::uint32_t flags = 0;
  bool restart = false;
};
EngineArgs ReadEngineArgs(int argc, char** argv, bool quiet);

// Outcome of the session start.
enum class StartResult { kReady, kFailed, kResumed };
// Starts the session over the disks the block layer finds. With a restart
// asked for and restart.log in the working folder, resumes the recorded
// operations instead (kResumed: the program ends). Messages go to the error
// window unless quiet.
StartResult StartEngine(bool quiet, int argc, char** argv);
// The engine's shutdown (which writes layout.ini), then the session's end.
EngineError CloseEngine();
