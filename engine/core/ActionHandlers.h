#pragma once
// The handlers the action table names, by the family that implements them.
#include "engine/core/ActionSupport.h"

// Declares handlers of the ActionHandler form.
using ActionHandlerFn = EngineError(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);

namespace diskact {  // computer, disk and handle actions (DiskActions.cpp)
ActionHandlerFn DiskCopyAction, MbrAction, DiskInfoAction, AddressInfoAction, WriteMbrAction, BuildPcAction,
    FillDiskAction, FillPartitionAction, PartitionHandleAction, DirectIoAction, GetSlotsAction, SetSlotsAction,
    ObjectHandleAction, DynamicToBasicAction, ObjectIdAction, PropertiesAction, ReservedValueAction, DataLossAction,
    OpenBlockAction, ReleaseBlockAction, ConvertToGptAction, NeighbourAction, WipeParamsAction, DeviceFreeSpaceAction,
    CorrectBootIniAction, CorrectBcdAction;
}  // namespace diskact

namespace partact {  // partition actions (PartitionActions.cpp)
ActionHandlerFn PartitionTableAction, SecondCopyFormAction, PartitionInfoAction, MountAction, UndeleteAction,
    FindDeletedAction, CheckFsAction, SurfaceTestAction, LabelAction, ChangeSidAction, DriverCheckAction,
    DeleteVorlaneAction, MovePartitionAction, PartitionJobAction, MarkerAction;
}  // namespace partact

namespace mergeact {  // the partition merge (MergeActions.cpp)
ActionHandlerFn MergePartitionsAction;
}  // namespace mergeact

namespace createact {  // creation, format and conversion (CreateActions.cpp)
ActionHandlerFn CreatePartitionFromRecord, FormatFromRecord, ConvertFromRecord, CreatePartitionWithParams,
    FormatWithParams, DefaultFormatInfo, ConvertWithParams, DefaultConvertInfo;
}  // namespace createact

namespace wipeact {  // wipes and their estimates (WipeActions.cpp)
ActionHandlerFn WipeAction, WipeEtaAction, WipeAdvancedAction;
}  // namespace wipeact

namespace serviceact {  // dry runs and step-level services (ServiceActions.cpp)
ActionHandlerFn CheckCopyAction, CheckMoveAction, ArchiveDirectoryAction, ClustersMapAction, HfsBoundsAction,
    RedistributeAction;
}  // namespace serviceact

namespace engineact {  // actions on the engine and the step themselves (Dispatch.cpp)
ActionHandlerFn VersionAction, StepMemberAction, BreakAction, SoftBreakAction, CheckApplyAction,
    ApplyWithRebootAction, VorlanePresentAction, ArchivePathAction, SwitcherAction, FlushLogsAction,
    BadBlockMapsAction, MailLogAction, ActFeaturesAction;
}  // namespace engineact

namespace entryact {  // answered by the entry before any step (StubAct.cpp)
EngineError ModuleNameEntry(ZHandle step, void* record, std::uint32_t length);
EngineError LoadLayoutEntry(ZHandle step, void* record, std::uint32_t length);
EngineError SaveLayoutEntry(ZHandle step, void* record, std::uint32_t length);
EngineError CritAnsEntry(ZHandle step, void* record, std::uint32_t length);
EngineError CritAnsHandleEntry(ZHandle step, void* record, std::uint32_t length);
EngineError VersionInfoEntry(ZHandle step, void* record, std::uint32_t length);
EngineError ErrorDescriptionEntry(ZHandle step, void* record, std::uint32_t length);
EngineError SetProgressEntry(ZHandle step, void* record, std::uint32_t length);
EngineError GetProgressEntry(ZHandle step, void* record, std::uint32_t length);
EngineError MountableEntry(ZHandle step, void* record, std::uint32_t length);
EngineError ScriptEntry(ZHandle step, void* record, std::uint32_t length);
EngineError BusyLettersEntry(ZHandle step, void* record, std::uint32_t length);
EngineError LogFolderEntry(ZHandle step, void* record, std::uint32_t length);
EngineError WindowsSearchEntry(ZHandle step, void* record, std::uint32_t length);
}  // namespace entryact
