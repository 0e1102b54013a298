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
  // The handle, or -1 with the engine's error in *error.
  std::int32_t GetPartitionHandle(std::int32_t diskHandle, std::int32_t index, std::int32_t selector,
                                  EngineError* error = nullptr);
  // The question handler (action 257) and the table of the nine progress
  // callbacks (action 289, the 36-byte record of their handles).
  static EngineError SetCritAns(CritAnsFunc handler);
  static EngineError SetProgressFunc(const std::uint8_t* table36);
  // Action 40 with the session's settings (layout.ini).
  static EngineError SaveSettings();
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
