#include "engine/core/ActionTable.h"

#include "engine/core/ActionHandlers.h"
#include "engine/core/BurnServices.h"
#include "engine/core/Dispatch.h"
#include "engine/model/DiskRecords.h"

namespace {
ArchiveWorks g_archiveWorks;
ActionHandler g_bootManHandler = nullptr;

// The archive row's piece of work, as the backup side registered it.
template <ActionHandler ArchiveWorks::*Work>
EngineError ArchiveWork(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  const ActionHandler handler = g_archiveWorks.*Work;
  return handler ? handler(step, code, record, length, op) : kNotSupported;
}
}  // namespace

void SetArchiveWorks(const ArchiveWorks& works) { g_archiveWorks = works; }
void SetBootManActionHandler(ActionHandler handler) { g_bootManHandler = handler; }

EngineError BootManServiceAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op) {
  return g_bootManHandler ? g_bootManHandler(step, code, record, length, op) : kNotSupported;
}

namespace {

using R = ActionRoute;
constexpr EngineError kIO = zerr::kInvalidOpcode;         // 65683
constexpr EngineError kPM = zerr::kParamMemoryTooSmall;   // 69658
constexpr EngineError kBP = zerr::kBadParameter;          // 69642
constexpr EngineError kNS = kNotSupported;                // 65683: the work is not built
constexpr EngineError kNM = zerr::kNoMemory;              // 65562

// The handle/id pairs of queued copies.
constexpr QueuedIds kRecordIds = {457, kBP, 453, 141, 120, 297, 140, false, false};
constexpr QueuedIds kLongRecordIds = {462, kBP, 453, 141, 120, 297, 140, false, false};
constexpr QueuedIds kDiskRecordIds = {373, kBP, 369, 53, 365, 209, 52, false, false};
constexpr QueuedIds kInfoIds = {1312, kIO, 4, 12, -1, -1, -1, false, false};
constexpr QueuedIds kHeadIds672 = {672, kBP, 0, 4, -1, -1, -1, false, false};
constexpr QueuedIds kHeadIds164 = {164, kBP, 0, 4, -1, -1, -1, false, false};
constexpr QueuedIds kCheckIds = {164, kIO, 0, 4, -1, -1, -1, false, false};
constexpr QueuedIds kGptIds = {160, kIO, 0, 4, -1, -1, -1, false, false};
constexpr QueuedIds kRedistributeIds = {180, kIO, 0, 4, -1, -1, -1, false, false};
constexpr QueuedIds kCompactIds = {164, kIO, 156, 0, -1, -1, -1, false, false};
constexpr QueuedIds kRecoveryIds = {1237, kIO, 13, 17, 434, 438, -1, true, false};
// The move handler keeps the partition's id beside its handle and converts it.
// The merge handler turns both partitions' handles into ids itself.
constexpr QueuedIds kMergeIds = {325, kPM, 4, 12, 8, 168, -1, false, true};
constexpr QueuedIds kMoveIds = {kMovePartitionParamsSize, kIO, 20, 24, 20, 24, -1, false, true};

// One row per action, by code. A row without a handler answers `answer`
// after its route's checks: kNS where the work is not built (a refusal can
// be retried, a false success loses what the user asked for), 0 only for a
// check whose whole work is the route's checks (86: the partition and step
// checks), where nothing the user asked for is left undone.
//
// code route handler answer | length: minimum short exact | queued rebuild archive | operation ids entry
// | cut loses data (absent: false)
//
// The archive family's rows (archive = true) name their fields: each hands
// its request to its piece of the archive work (ArchiveWorks) after its
// length rule. The small queries answer a short or null record with
// "Invalid operation code", the burner lists with "Not enough memory", the
// others with "Parameter memory is too small" and a null one with "Bad
// parameter of function".
constexpr ActionRow kRows[] = {
    // ---- settings, information and scripts ----
    {1, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},  // slave configuration: no network here
    {2, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {3, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},  // archive information is 282's
    {4, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::LoadLayoutEntry},
    {5, R::kStep, engineact::VersionAction, 0, 52, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {6, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},  // scripts are not run here
    // ---- disks ----
    {32, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {33, R::kStep, diskact::DiskCopyAction, 0, 373, kIO, false, true, true, false, "Disk copy", &kDiskRecordIds, nullptr},
    {34, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},  // 34-39: the boot manager is 770-775's
    {35, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {36, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {37, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {38, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {39, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {40, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::SaveLayoutEntry},
    {43, R::kStep, diskact::MbrAction, 0, 462, kPM, false, true, false, false, "Update MBR", nullptr, nullptr},
    {44, R::kStep, nullptr, kNS, 0, 0, false, true, false, false, "Clear disk", nullptr, nullptr},
    {45, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {46, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {47, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {49, R::kStep, diskact::DiskInfoAction, 0, 462, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {50, R::kStep, diskact::AddressInfoAction, 0, 180, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {51, R::kStep, diskact::MbrAction, 0, 462, kPM, false, true, false, false, "Preserve MBR", nullptr, nullptr},
    {52, R::kOwn, diskact::WriteMbrAction, 0, 672, kBP, false, true, false, false, nullptr, &kHeadIds672, nullptr},
    // ---- partitions: the PartitionRecord and PartitionInfo forms ----
    {80, R::kStep, createact::CreatePartitionFromRecord, 0, 0, 0, false, true, false, false, "Create partition", &kRecordIds, nullptr},
    {81, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Delete partition", &kRecordIds, nullptr},
    {82, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Set partition flags", &kRecordIds, nullptr},
    {83, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {84, R::kStep, createact::FormatFromRecord, 0, 0, 0, false, true, false, false, "Format partition", &kRecordIds, nullptr},
    {85, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Modify partition", &kRecordIds, nullptr, true},
    // A check of 85's request: its definition asks the partition and step checks only.
    {86, R::kPartitionRecord, nullptr, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    // The entry turns a resize into 513; one that still arrives is not built.
    {87, R::kPartitionRecord, nullptr, kNS, 0, 0, false, true, false, false, "Resize partition", &kRecordIds, nullptr, true},
    {88, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Copy partition", &kRecordIds, nullptr},
    {89, R::kOwn, serviceact::CheckCopyAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    // 90-100: network boot, tape and flag actions are not built; a SID changes through 287.
    {90, R::kPartitionRecord, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {91, R::kPartitionRecord, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {93, R::kPartitionRecord, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {94, R::kPartitionRecord, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {95, R::kPartitionRecord, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {96, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {97, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {98, R::kPartitionRecord, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {99, R::kPartitionRecord, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {100, R::kPartitionRecord, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {103, R::kOwn, partact::MountAction, 0, 176, kBP, false, true, false, false, "Mount/dismount partition", nullptr, nullptr},
    {105, R::kStep, createact::ConvertFromRecord, 0, 0, 0, false, true, true, false, "File system conversion", &kRecordIds, nullptr, true},
    {107, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Set cluster size", &kRecordIds, nullptr, true},
    {108, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Set root size", &kRecordIds, nullptr, true},
    {109, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Set boot size", &kRecordIds, nullptr, true},
    {110, R::kStep, partact::PartitionInfoAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {111, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Make partition primary", &kRecordIds, nullptr, true},
    {112, R::kStep, partact::PartitionTableAction, 0, 0, 0, false, true, false, false, "Make partition logical", &kRecordIds, nullptr, true},
    {113, R::kStep, partact::PartitionInfoAction, 0, 0, 0, false, true, false, false, "Set partition serial number", &kInfoIds, nullptr},
    {114, R::kOwn, partact::UndeleteAction, 0, 168, kBP, false, true, true, false, "Undelete partition", nullptr, nullptr},
    {116, R::kOwn, partact::FindDeletedAction, 0, 1793, kBP, false, false, false, false, nullptr, nullptr, nullptr},
    {117, R::kOwn, partact::CheckFsAction, 0, 1312, kBP, false, true, false, false, "Check file system", &kInfoIds, nullptr},
    {118, R::kOwn, partact::SurfaceTestAction, 0, 164, kBP, false, true, false, false, "Surface test", nullptr, nullptr},
    {119, R::kStep, partact::PartitionInfoAction, 0, 0, 0, false, true, true, false, "Set partition ID", &kInfoIds, nullptr},
    {120, R::kStep, partact::PartitionInfoAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {121, R::kStep, partact::SecondCopyFormAction, 0, 0, 0, false, true, false, false, "Copy partition", &kLongRecordIds, nullptr},
    // ---- the computer, disk and partition records ----
    {128, R::kStep, diskact::BuildPcAction, 0, 529, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {129, R::kStep, diskact::FillDiskAction, 0, 373, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {130, R::kStep, diskact::FillPartitionAction, 0, 457, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {131, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},  // 131-134 never had a handler
    {132, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {133, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {134, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {135, R::kStep, diskact::PartitionHandleAction, 0, 28, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    // ---- steps, archives and engine-wide functions ----
    {257, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::CritAnsEntry},
    {258, R::kStepMember, engineact::StepMemberAction, 0, 4, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {259, R::kStepMember, engineact::StepMemberAction, 0, 4, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {260, R::kStepMember, engineact::StepMemberAction, 0, 4, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {261, R::kStepMember, engineact::StepMemberAction, 0, 4, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {262, R::kStepMember, engineact::StepMemberAction, 0, 4, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {263, R::kStepMember, nullptr, kNS, 4, kIO, false, false, false, false, nullptr, nullptr, nullptr},  // no network here
    {264, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {265, R::kOwn, partact::LabelAction, 0, 169, kBP, false, true, false, false, "Set partition label", nullptr, nullptr},
    {266, R::kStep, engineact::BreakAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {267, R::kStep, diskact::DirectIoAction, 0, 172, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {268, R::kStep, diskact::DirectIoAction, 0, 172, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {269, R::kOwn, wipeact::WipeAction, 0, 164, kBP, false, true, false, false, "Wipe partition or disk", &kHeadIds164, nullptr},
    {.code = 272, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::restore>, .minimum = 205, .shortAnswer = kPM, .queued = true,
     .rebuildsModel = true, .archive = true, .operation = "Restore partition or disk", .cutLosesData = true,
     .nullAnswer = kBP},
    {.code = 273, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::restore>, .minimum = 205, .shortAnswer = kPM, .archive = true,
     .nullAnswer = kBP},
    {.code = 274, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::backup>, .minimum = 1211, .shortAnswer = kPM, .queued = true,
     .rebuildsModel = true, .archive = true, .operation = "Backup partition or disk", .nullAnswer = kBP},
    {275, R::kEntry, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},  // statistics are not printed here
    {.code = 278, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveHandle>, .minimum = 185, .shortAnswer = kPM,
     .archive = true, .nullAnswer = kBP},
    {.code = 279, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveParent>, .minimum = 8, .shortAnswer = kIO,
     .archive = true},
    {.code = 280, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveChildren>, .minimum = 17, .shortAnswer = kIO,
     .archive = true},
    {.code = 281, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::merge>, .minimum = 321, .shortAnswer = kPM, .queued = true,
     .rebuildsModel = true, .archive = true, .operation = "Merge archives into one archive", .nullAnswer = kBP},
    {.code = 282, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveInfo>, .minimum = 2069, .shortAnswer = kIO,
     .archive = true},
    {.code = 283, .route = R::kOwn, .handler = burn::GetCdBurnersAction, .minimum = 6, .shortAnswer = kNM,
     .archive = true},
    {284, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::VersionInfoEntry},
    {285, R::kStep, engineact::CheckApplyAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {286, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::ErrorDescriptionEntry},
    {287, R::kOwn, partact::ChangeSidAction, 0, 165, kBP, false, true, false, false, "Change SID", nullptr, nullptr},
    {288, R::kEntry, nullptr, kNS, 8, kBP, false, false, false, false, nullptr, nullptr, burn::BurnOldImageEntry},
    {289, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::SetProgressEntry},
    {290, R::kOwn, diskact::GetSlotsAction, 0, 800, kBP, false, false, false, false, nullptr, nullptr, nullptr},
    {291, R::kOwn, diskact::SetSlotsAction, 0, 800, kBP, false, true, true, false, "Set information about primary slots", nullptr, nullptr},
    {.code = 292, .route = R::kOwn, .handler = burn::GetBurnerInfoAction, .minimum = 517, .shortAnswer = kNM,
     .archive = true},
    {293, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::MountableEntry},
    {.code = 294, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::integrity>, .minimum = 205, .shortAnswer = kPM,
     .archive = true, .nullAnswer = kBP},
    {296, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::ScriptEntry},
    {.code = 297, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::predict>, .minimum = 1211, .shortAnswer = kPM,
     .archive = true, .nullAnswer = kBP},
    {298, R::kStep, engineact::ApplyWithRebootAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {299, R::kOwn, mergeact::MergePartitionsAction, 0, 325, kPM, false, true, true, false, "Merge two partitions into one", &kMergeIds, nullptr, true},
    {300, R::kStep, engineact::SoftBreakAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {301, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::GetProgressEntry},
    {302, R::kStep, diskact::ObjectHandleAction, 0, 160, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {303, R::kOwn, diskact::DynamicToBasicAction, 0, 168, kBP, false, true, true, false, "Convert Dynamic Disk to Basic", nullptr, nullptr, true},
    {304, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {305, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {.code = 306, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveInfo>, .minimum = 2069, .shortAnswer = kIO,
     .archive = true},
    {307, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {.code = 308, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::incrementParams>, .minimum = 9, .shortAnswer = kIO,
     .archive = true},
    {309, R::kStep, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {310, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::CritAnsHandleEntry},
    {.code = 311, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::transform>, .minimum = 1380, .shortAnswer = kPM, .queued = true,
     .archive = true, .operation = "Transform archive", .nullAnswer = kBP},
    // Its files go when the step is applied: a step being built keeps the
    // request, the archive named by its path.
    {.code = 312, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::deleteArchive>, .minimum = 185, .shortAnswer = kIO,
     .queued = true, .archive = true, .operation = "Delete archive"},
    {313, R::kStep, diskact::ObjectIdAction, 0, 160, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {314, R::kStep, diskact::PropertiesAction, 0, 16, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {315, R::kStep, diskact::PropertiesAction, 0, 16, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {316, R::kStep, diskact::PropertiesAction, 0, 16, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {317, R::kStep, diskact::PropertiesAction, 0, 16, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {.code = 318, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::rearrange>, .minimum = 16, .shortAnswer = kBP,
     .archive = true},
    // 319, 320: the archive's handle comes in the length argument.
    {.code = 319, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveState>, .minimum = 4, .shortAnswer = kIO,
     .archive = true, .nullAnswer = kBP},
    {.code = 320, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveReader>, .minimum = 4, .shortAnswer = kIO,
     .archive = true, .nullAnswer = kBP},
    // The record is the reader; the length argument its archive's handle.
    {.code = 321, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveReader>, .archive = true},
    {322, R::kStep, diskact::ReservedValueAction, 0, 8, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {323, R::kStep, nullptr, kNS, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {.code = 324, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::releaseArchive>, .minimum = 185, .shortAnswer = kPM,
     .archive = true},
    {325, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::LogFolderEntry},
    {327, R::kOwn, partact::DriverCheckAction, 0, 164, kBP, false, true, false, false, "Check file system integrity", &kCheckIds, nullptr},
    // The engine keeps no archive database (335 stores nothing either).
    {.code = 328, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::addArchiveToDb>, .minimum = 4, .shortAnswer = kIO,
     .archive = true},
    {329, R::kStep, diskact::DataLossAction, 0, 4, kIO, false, false, false, false, nullptr, nullptr, nullptr},
    {330, R::kStep, diskact::OpenBlockAction, 0, 12, kPM, true, false, false, false, nullptr, nullptr, nullptr},
    {331, R::kStep, diskact::ReleaseBlockAction, 0, 4, kPM, true, false, false, false, nullptr, nullptr, nullptr},
    {332, R::kOwn, diskact::ConvertToGptAction, 0, 4, kBP, false, true, false, false, "Converts basic MBR disk to basic GPT disk", &kGptIds, nullptr},
    {333, R::kStep, engineact::VorlanePresentAction, 0, 4, kIO, true, false, false, false, nullptr, nullptr, nullptr},
    {334, R::kStep, partact::DeleteVorlaneAction, 0, 4, kIO, true, true, false, false, "Remove a Backup Vorlane from the computer", nullptr, nullptr},
    {335, R::kStep, engineact::ArchivePathAction, 0, 520, kIO, true, false, false, false, nullptr, nullptr, nullptr},
    // ---- second-generation partition and file-system actions (a null record: 69642) ----
    {513, R::kStep, partact::MovePartitionAction, 0, 181, kPM, false, true, true, false, "Move partition", &kMoveIds, nullptr, true},
    {514, R::kStep, serviceact::CheckMoveAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {515, R::kStep, createact::CreatePartitionWithParams, 0, 1421, kPM, false, true, false, false, "Create partition", nullptr, nullptr},
    {516, R::kStep, createact::FormatWithParams, 0, 1707, kPM, false, true, false, false, "Format partition", nullptr, nullptr},
    {517, R::kStep, createact::DefaultFormatInfo, 0, 1707, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {518, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},  // no image mounting here
    {519, R::kStep, partact::PartitionJobAction, 0, 168, kPM, false, true, false, false, "Partition defragmentation", nullptr, nullptr, true},
    {520, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::BusyLettersEntry},
    {521, R::kStep, createact::ConvertWithParams, 0, 182, kPM, false, true, false, false, "File system conversion", nullptr, nullptr, true},
    {522, R::kStep, createact::DefaultConvertInfo, 0, 182, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {523, R::kStep, partact::PartitionJobAction, 0, 1312, kPM, false, true, false, false, "Boot record correction", nullptr, nullptr},
    {524, R::kStep, engineact::SwitcherAction, 0, 4, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {525, R::kStep, partact::PartitionJobAction, 0, 1312, kPM, false, true, false, false, "Change NTFS version", nullptr, nullptr},
    {526, R::kOwn, engineact::FlushLogsAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {527, R::kStep, diskact::NeighbourAction, 0, 16, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {528, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::ModuleNameEntry},
    {530, R::kStep, diskact::WipeParamsAction, 0, 8, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {531, R::kStep, wipeact::WipeEtaAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {532, R::kStep, serviceact::ArchiveDirectoryAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {533, R::kStep, engineact::BadBlockMapsAction, 0, 4, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {534, R::kEntry, nullptr, kIO, 0, 0, false, false, false, false, nullptr, nullptr, entryact::WindowsSearchEntry},
    {535, R::kStep, engineact::MailLogAction, 0, 4, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {536, R::kStep, engineact::ActFeaturesAction, 0, 4, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {537, R::kStep, partact::PartitionJobAction, 0, 164, kPM, false, true, false, false, "Compact $MFT", &kCompactIds, nullptr},
    {538, R::kStep, serviceact::ClustersMapAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {539, R::kStep, diskact::CorrectBootIniAction, 0, 462, kPM, false, true, false, false, "Correct boot.ini files", nullptr, nullptr},
    {540, R::kStep, diskact::CorrectBcdAction, 0, 462, kPM, false, true, false, false, "Correct BCD files", nullptr, nullptr},
    {541, R::kStep, diskact::DeviceFreeSpaceAction, 0, 264, kBP, false, false, false, false, nullptr, nullptr, nullptr},
    {546, R::kStep, wipeact::WipeAdvancedAction, 0, 174, kPM, false, true, false, false, "Extended wipe partition or disk", nullptr, nullptr},
    {547, R::kStep, serviceact::HfsBoundsAction, 0, 0, 0, false, false, false, false, nullptr, nullptr, nullptr},
    {548, R::kStep, serviceact::RedistributeAction, 0, 0, 0, false, true, false, false, "Redistribute partitions", &kRedistributeIds, nullptr},
    {549, R::kStep, partact::PartitionJobAction, 0, 1312, kPM, false, true, false, false, "Adjust OS to boot on new hardware", nullptr, nullptr},
    {576, R::kStep, partact::MarkerAction, 0, 204, kBP, false, true, false, false, "Register snapshot storage", nullptr, nullptr},
    // ---- the boot manager and the recovery environment (a null record: 69642) ----
    {769, R::kStep, BootManServiceAction, 0, 1100, kPM, false, true, false, false, "Extract file or folder from iso image", nullptr, nullptr},
    {770, R::kStep, BootManServiceAction, 0, 371, kPM, false, true, false, false, "Install Boot Manager", nullptr, nullptr},
    {771, R::kStep, BootManServiceAction, 0, 371, kPM, false, true, false, false, "Uninstall Boot Manager", nullptr, nullptr},
    {772, R::kStep, BootManServiceAction, 0, 285, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {773, R::kStep, BootManServiceAction, 0, 285, kPM, false, true, false, false, "Set Boot Manager options", nullptr, nullptr},
    {774, R::kStep, BootManServiceAction, 0, 2797636, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {775, R::kStep, BootManServiceAction, 0, 2797636, kPM, false, true, false, false, "Set Boot Manager configuration", nullptr, nullptr},
    {776, R::kStep, BootManServiceAction, 0, 1237, kPM, false, true, false, false, "Preparing system recovery files", &kRecoveryIds, nullptr},
    {777, R::kStep, BootManServiceAction, 0, 1237, kPM, false, true, false, false, "Installing system recovery files", &kRecoveryIds, nullptr},
    {778, R::kStep, BootManServiceAction, 0, 1237, kPM, false, true, false, false, "Restoring system recovery files", &kRecoveryIds, nullptr},
    {779, R::kStep, BootManServiceAction, 0, 1237, kPM, false, true, false, false, "Installing and configuring boot manager", &kRecoveryIds, nullptr},
    {780, R::kStep, BootManServiceAction, 0, 1237, kPM, false, true, false, false, "Installing recovery resource", &kRecoveryIds, nullptr},
    {781, R::kStep, nullptr, kIO, 0, 0, false, true, false, false, "Add files to ISO image", nullptr, nullptr},  // never had a handler
    {782, R::kStep, BootManServiceAction, 0, 1237, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    {783, R::kStep, BootManServiceAction, 0, 1237, kPM, false, false, false, false, nullptr, nullptr, nullptr},
    // The file backup: an action of this system's own, checking its record itself.
    {.code = 784, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::fileBackup>, .queued = true, .archive = true,
     .operation = "File backup"},
};

constexpr bool SortedByCode() {
  for (std::size_t i = 1; i < sizeof kRows / sizeof kRows[0]; ++i)
    if (kRows[i - 1].code >= kRows[i].code) return false;
  return true;
}
static_assert(SortedByCode(), "one row per code, by code");

}  // namespace

const ActionRow* FindActionRow(std::int32_t code) {
  std::size_t lo = 0, hi = sizeof kRows / sizeof kRows[0];
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kRows[mid].code == code) return &kRows[mid];
    if (kRows[mid].code < code) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

const ActionRow* ActionRows(std::size_t* count) {
  *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}
