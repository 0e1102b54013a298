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
constexpr EngineError kNS = kNotSupported;                // 65683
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

// One row per action, by code, its fields named (the defaults: no handler,
// no length rule, not queued). A row without a handler answers `answer`
// after its route's checks: a refusal, with its cause in `refusal` (work
// not built: a refusal can be retried, a false success loses what the user
// asked for), or 0 only for a check whose whole work is the route's checks
// (86: the partition and step checks), where nothing the user asked for is
// left undone.
//
// The archive family's rows (archive = true) hand their request to their
// piece of the archive work (ArchiveWorks) after their length rule. The
// small queries answer a short or null record with "Invalid operation
// code", the burner lists with "Not enough memory", the others with
// "Parameter memory is too small" and a null one with "Bad parameter of
// function".
constexpr ActionRow kRows[] = {
    // ---- settings, information and scripts ----
    // slave configuration: no network here
    {.code = 1, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 2, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 3, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},  // archive information is 282's
    {.code = 4, .route = R::kEntry, .answer = kIO, .entry = entryact::LoadLayoutEntry},
    {.code = 5, .route = R::kStep, .handler = engineact::VersionAction, .minimum = 52, .shortAnswer = kIO},
    {.code = 6, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},  // scripts are not run here
    // ---- disks ----
    {.code = 32, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 33, .route = R::kStep, .handler = diskact::DiskCopyAction, .minimum = 373, .shortAnswer = kIO,
     .queued = true, .rebuildsModel = true, .operation = "Disk copy", .ids = &kDiskRecordIds},
    // 34-39: the boot manager is 770-775's
    {.code = 34, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 35, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 36, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 37, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 38, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 39, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 40, .route = R::kEntry, .answer = kIO, .entry = entryact::SaveLayoutEntry},
    {.code = 43, .route = R::kStep, .handler = diskact::MbrAction, .minimum = 462, .shortAnswer = kPM, .queued = true,
     .operation = "Update MBR"},
    {.code = 44, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt, .queued = true,
     .operation = "Clear disk"},
    {.code = 45, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 46, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 47, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNoFacility},
    {.code = 49, .route = R::kStep, .handler = diskact::DiskInfoAction, .minimum = 462, .shortAnswer = kIO},
    {.code = 50, .route = R::kStep, .handler = diskact::AddressInfoAction, .minimum = 180, .shortAnswer = kIO},
    {.code = 51, .route = R::kStep, .handler = diskact::MbrAction, .minimum = 462, .shortAnswer = kPM, .queued = true,
     .operation = "Preserve MBR"},
    {.code = 52, .route = R::kOwn, .handler = diskact::WriteMbrAction, .minimum = 672, .shortAnswer = kBP,
     .queued = true, .ids = &kHeadIds672},
    // ---- partitions: the PartitionRecord and PartitionInfo forms ----
    {.code = 80, .route = R::kStep, .handler = createact::CreatePartitionFromRecord, .queued = true,
     .operation = "Create partition", .ids = &kRecordIds},
    {.code = 81, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Delete partition", .ids = &kRecordIds},
    {.code = 82, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Set partition flags", .ids = &kRecordIds},
    {.code = 83, .route = R::kStep, .handler = partact::PartitionTableAction},
    {.code = 84, .route = R::kStep, .handler = createact::FormatFromRecord, .queued = true,
     .operation = "Format partition", .ids = &kRecordIds},
    {.code = 85, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Modify partition", .ids = &kRecordIds, .cutLosesData = true},
    // A check of 85's request: its definition asks the partition and step checks only.
    {.code = 86, .route = R::kPartitionRecord},
    // The entry turns a resize into 513; one that still arrives is not built.
    {.code = 87, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt, .queued = true,
     .operation = "Resize partition", .ids = &kRecordIds, .cutLosesData = true},
    {.code = 88, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Copy partition", .ids = &kRecordIds},
    {.code = 89, .route = R::kOwn, .handler = serviceact::CheckCopyAction},
    // 90-100: network boot, tape and flag actions are not built; a SID changes through 287.
    {.code = 90, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 91, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 93, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 94, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 95, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 96, .route = R::kStep, .handler = partact::PartitionTableAction},
    {.code = 97, .route = R::kStep, .handler = partact::PartitionTableAction},
    {.code = 98, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 99, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 100, .route = R::kPartitionRecord, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 103, .route = R::kOwn, .handler = partact::MountAction, .minimum = 176, .shortAnswer = kBP, .queued = true,
     .operation = "Mount/dismount partition"},
    {.code = 105, .route = R::kStep, .handler = createact::ConvertFromRecord, .queued = true, .rebuildsModel = true,
     .operation = "File system conversion", .ids = &kRecordIds, .cutLosesData = true},
    {.code = 107, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Set cluster size", .ids = &kRecordIds, .cutLosesData = true},
    {.code = 108, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Set root size", .ids = &kRecordIds, .cutLosesData = true},
    {.code = 109, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Set boot size", .ids = &kRecordIds, .cutLosesData = true},
    {.code = 110, .route = R::kStep, .handler = partact::PartitionInfoAction},
    {.code = 111, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Make partition primary", .ids = &kRecordIds, .cutLosesData = true},
    {.code = 112, .route = R::kStep, .handler = partact::PartitionTableAction, .queued = true,
     .operation = "Make partition logical", .ids = &kRecordIds, .cutLosesData = true},
    {.code = 113, .route = R::kStep, .handler = partact::PartitionInfoAction, .queued = true,
     .operation = "Set partition serial number", .ids = &kInfoIds},
    {.code = 114, .route = R::kOwn, .handler = partact::UndeleteAction, .minimum = 168, .shortAnswer = kBP,
     .queued = true, .rebuildsModel = true, .operation = "Undelete partition"},
    {.code = 116, .route = R::kOwn, .handler = partact::FindDeletedAction, .minimum = 1793, .shortAnswer = kBP},
    {.code = 117, .route = R::kOwn, .handler = partact::CheckFsAction, .minimum = 1312, .shortAnswer = kBP,
     .queued = true, .operation = "Check file system", .ids = &kInfoIds},
    {.code = 118, .route = R::kOwn, .handler = partact::SurfaceTestAction, .minimum = 164, .shortAnswer = kBP,
     .queued = true, .operation = "Surface test"},
    {.code = 119, .route = R::kStep, .handler = partact::PartitionInfoAction, .queued = true, .rebuildsModel = true,
     .operation = "Set partition ID", .ids = &kInfoIds},
    {.code = 120, .route = R::kStep, .handler = partact::PartitionInfoAction},
    {.code = 121, .route = R::kStep, .handler = partact::SecondCopyFormAction, .queued = true,
     .operation = "Copy partition", .ids = &kLongRecordIds},
    // ---- the computer, disk and partition records ----
    {.code = 128, .route = R::kStep, .handler = diskact::BuildPcAction, .minimum = 529, .shortAnswer = kIO},
    {.code = 129, .route = R::kStep, .handler = diskact::FillDiskAction, .minimum = 373, .shortAnswer = kIO},
    {.code = 130, .route = R::kStep, .handler = diskact::FillPartitionAction, .minimum = 457, .shortAnswer = kPM},
    {.code = 131, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode},  // 131-134 never had a handler
    {.code = 132, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode},
    {.code = 133, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode},
    {.code = 134, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode},
    {.code = 135, .route = R::kStep, .handler = diskact::PartitionHandleAction, .minimum = 28, .shortAnswer = kPM},
    // ---- steps, archives and engine-wide functions ----
    {.code = 257, .route = R::kEntry, .answer = kIO, .entry = entryact::CritAnsEntry},
    {.code = 258, .route = R::kStepMember, .handler = engineact::StepMemberAction, .minimum = 4, .shortAnswer = kIO},
    {.code = 259, .route = R::kStepMember, .handler = engineact::StepMemberAction, .minimum = 4, .shortAnswer = kIO},
    {.code = 260, .route = R::kStepMember, .handler = engineact::StepMemberAction, .minimum = 4, .shortAnswer = kIO},
    {.code = 261, .route = R::kStepMember, .handler = engineact::StepMemberAction, .minimum = 4, .shortAnswer = kIO},
    {.code = 262, .route = R::kStepMember, .handler = engineact::StepMemberAction, .minimum = 4, .shortAnswer = kIO},
    // no network here
    {.code = 263, .route = R::kStepMember, .answer = kNS, .refusal = Refusal::kNotBuilt, .minimum = 4,
     .shortAnswer = kIO},
    {.code = 264, .route = R::kStep, .answer = kIO, .refusal = Refusal::kNotBuilt},
    {.code = 265, .route = R::kOwn, .handler = partact::LabelAction, .minimum = 169, .shortAnswer = kBP, .queued = true,
     .operation = "Set partition label"},
    {.code = 266, .route = R::kStep, .handler = engineact::BreakAction},
    {.code = 267, .route = R::kStep, .handler = diskact::DirectIoAction, .minimum = 172, .shortAnswer = kIO},
    {.code = 268, .route = R::kStep, .handler = diskact::DirectIoAction, .minimum = 172, .shortAnswer = kIO},
    {.code = 269, .route = R::kOwn, .handler = wipeact::WipeAction, .minimum = 164, .shortAnswer = kBP, .queued = true,
     .operation = "Wipe partition or disk", .ids = &kHeadIds164},
    {.code = 272, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::restore>, .minimum = 205, .shortAnswer = kPM, .queued = true,
     .rebuildsModel = true, .archive = true, .operation = "Restore partition or disk", .cutLosesData = true,
     .nullAnswer = kBP},
    {.code = 273, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::restore>, .minimum = 205, .shortAnswer = kPM, .archive = true,
     .nullAnswer = kBP},
    {.code = 274, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::backup>, .minimum = 1211, .shortAnswer = kPM, .queued = true,
     .rebuildsModel = true, .archive = true, .operation = "Backup partition or disk", .nullAnswer = kBP},
    {.code = 275, .route = R::kEntry, .answer = kNS, .refusal = Refusal::kNotBuilt},  // statistics are not printed here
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
    {.code = 284, .route = R::kEntry, .answer = kIO, .entry = entryact::VersionInfoEntry},
    {.code = 285, .route = R::kStep, .handler = engineact::CheckApplyAction},
    {.code = 286, .route = R::kEntry, .answer = kIO, .entry = entryact::ErrorDescriptionEntry},
    {.code = 287, .route = R::kOwn, .handler = partact::ChangeSidAction, .minimum = 165, .shortAnswer = kBP,
     .queued = true, .operation = "Change SID"},
    {.code = 288, .route = R::kEntry, .answer = kNS, .minimum = 8, .shortAnswer = kBP,
     .entry = burn::BurnOldImageEntry},
    {.code = 289, .route = R::kEntry, .answer = kIO, .entry = entryact::SetProgressEntry},
    {.code = 290, .route = R::kOwn, .handler = diskact::GetSlotsAction, .minimum = 800, .shortAnswer = kBP},
    {.code = 291, .route = R::kOwn, .handler = diskact::SetSlotsAction, .minimum = 800, .shortAnswer = kBP,
     .queued = true, .rebuildsModel = true, .operation = "Set information about primary slots"},
    {.code = 292, .route = R::kOwn, .handler = burn::GetBurnerInfoAction, .minimum = 517, .shortAnswer = kNM,
     .archive = true},
    {.code = 293, .route = R::kEntry, .answer = kIO, .entry = entryact::MountableEntry},
    {.code = 294, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::integrity>, .minimum = 205, .shortAnswer = kPM,
     .archive = true, .nullAnswer = kBP},
    {.code = 296, .route = R::kEntry, .answer = kIO, .entry = entryact::ScriptEntry},
    {.code = 297, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::predict>, .minimum = 1211, .shortAnswer = kPM,
     .archive = true, .nullAnswer = kBP},
    {.code = 298, .route = R::kStep, .handler = engineact::ApplyWithRebootAction},
    {.code = 299, .route = R::kOwn, .handler = mergeact::MergePartitionsAction, .minimum = 325, .shortAnswer = kPM,
     .queued = true, .rebuildsModel = true, .operation = "Merge two partitions into one", .ids = &kMergeIds,
     .cutLosesData = true},
    {.code = 300, .route = R::kStep, .handler = engineact::SoftBreakAction},
    {.code = 301, .route = R::kEntry, .answer = kIO, .entry = entryact::GetProgressEntry},
    {.code = 302, .route = R::kStep, .handler = diskact::ObjectHandleAction, .minimum = 160, .shortAnswer = kPM},
    {.code = 303, .route = R::kOwn, .handler = diskact::DynamicToBasicAction, .minimum = 168, .shortAnswer = kBP,
     .queued = true, .rebuildsModel = true, .operation = "Convert Dynamic Disk to Basic", .cutLosesData = true},
    {.code = 304, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode},
    {.code = 305, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode},
    {.code = 306, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveInfo>, .minimum = 2069, .shortAnswer = kIO,
     .archive = true},
    {.code = 307, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode},
    {.code = 308, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::incrementParams>, .minimum = 9, .shortAnswer = kIO,
     .archive = true},
    {.code = 309, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode},
    {.code = 310, .route = R::kEntry, .answer = kIO, .entry = entryact::CritAnsHandleEntry},
    {.code = 311, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::transform>, .minimum = 1380, .shortAnswer = kPM, .queued = true,
     .archive = true, .operation = "Transform archive", .nullAnswer = kBP},
    // Its files go when the step is applied: a step being built keeps the
    // request, the archive named by its path.
    {.code = 312, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::deleteArchive>, .minimum = 185, .shortAnswer = kIO,
     .queued = true, .archive = true, .operation = "Delete archive"},
    {.code = 313, .route = R::kStep, .handler = diskact::ObjectIdAction, .minimum = 160, .shortAnswer = kPM},
    {.code = 314, .route = R::kStep, .handler = diskact::PropertiesAction, .minimum = 16, .shortAnswer = kIO},
    {.code = 315, .route = R::kStep, .handler = diskact::PropertiesAction, .minimum = 16, .shortAnswer = kIO},
    {.code = 316, .route = R::kStep, .handler = diskact::PropertiesAction, .minimum = 16, .shortAnswer = kIO},
    {.code = 317, .route = R::kStep, .handler = diskact::PropertiesAction, .minimum = 16, .shortAnswer = kIO},
    {.code = 318, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::rearrange>, .minimum = 16, .shortAnswer = kBP,
     .archive = true},
    // 319, 320: the archive's handle comes in the length argument.
    {.code = 319, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveState>, .minimum = 4, .shortAnswer = kIO,
     .archive = true, .nullAnswer = kBP},
    {.code = 320, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveReader>, .minimum = 4, .shortAnswer = kIO,
     .archive = true, .nullAnswer = kBP},
    // The record is the reader; the length argument its archive's handle.
    {.code = 321, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::archiveReader>, .archive = true},
    {.code = 322, .route = R::kStep, .handler = diskact::ReservedValueAction, .minimum = 8, .shortAnswer = kPM},
    {.code = 323, .route = R::kStep, .answer = kNS, .refusal = Refusal::kNotBuilt},
    {.code = 324, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::releaseArchive>, .minimum = 185, .shortAnswer = kPM,
     .archive = true},
    {.code = 325, .route = R::kEntry, .answer = kIO, .entry = entryact::LogFolderEntry},
    {.code = 327, .route = R::kOwn, .handler = partact::DriverCheckAction, .minimum = 164, .shortAnswer = kBP,
     .queued = true, .operation = "Check file system integrity", .ids = &kCheckIds},
    // The engine keeps no archive database (335 stores nothing either).
    {.code = 328, .route = R::kOwn, .handler = ArchiveWork<&ArchiveWorks::addArchiveToDb>, .minimum = 4, .shortAnswer = kIO,
     .archive = true},
    {.code = 329, .route = R::kStep, .handler = diskact::DataLossAction, .minimum = 4, .shortAnswer = kIO},
    {.code = 330, .route = R::kStep, .handler = diskact::OpenBlockAction, .minimum = 12, .shortAnswer = kPM,
     .exact = true},
    {.code = 331, .route = R::kStep, .handler = diskact::ReleaseBlockAction, .minimum = 4, .shortAnswer = kPM,
     .exact = true},
    {.code = 332, .route = R::kOwn, .handler = diskact::ConvertToGptAction, .minimum = 4, .shortAnswer = kBP,
     .queued = true, .operation = "Converts basic MBR disk to basic GPT disk", .ids = &kGptIds},
    {.code = 333, .route = R::kStep, .handler = engineact::VorlanePresentAction, .minimum = 4, .shortAnswer = kIO,
     .exact = true},
    {.code = 334, .route = R::kStep, .handler = partact::DeleteVorlaneAction, .minimum = 4, .shortAnswer = kIO,
     .exact = true, .queued = true, .operation = "Remove a Backup Vorlane from the computer"},
    {.code = 335, .route = R::kStep, .handler = engineact::ArchivePathAction, .minimum = 520, .shortAnswer = kIO,
     .exact = true},
    // ---- second-generation partition and file-system actions (a null record: 69642) ----
    {.code = 513, .route = R::kStep, .handler = partact::MovePartitionAction, .minimum = 181, .shortAnswer = kPM,
     .queued = true, .rebuildsModel = true, .operation = "Move partition", .ids = &kMoveIds, .cutLosesData = true},
    {.code = 514, .route = R::kStep, .handler = serviceact::CheckMoveAction},
    {.code = 515, .route = R::kStep, .handler = createact::CreatePartitionWithParams, .minimum = 1421,
     .shortAnswer = kPM, .queued = true, .operation = "Create partition"},
    {.code = 516, .route = R::kStep, .handler = createact::FormatWithParams, .minimum = 1707, .shortAnswer = kPM,
     .queued = true, .operation = "Format partition"},
    {.code = 517, .route = R::kStep, .handler = createact::DefaultFormatInfo, .minimum = 1707, .shortAnswer = kPM},
    {.code = 518, .route = R::kEntry, .answer = kIO, .refusal = Refusal::kNotBuilt},  // no image mounting here
    {.code = 519, .route = R::kStep, .handler = partact::PartitionJobAction, .minimum = 168, .shortAnswer = kPM,
     .queued = true, .operation = "Partition defragmentation", .cutLosesData = true},
    {.code = 520, .route = R::kEntry, .answer = kIO, .entry = entryact::BusyLettersEntry},
    {.code = 521, .route = R::kStep, .handler = createact::ConvertWithParams, .minimum = 182, .shortAnswer = kPM,
     .queued = true, .operation = "File system conversion", .cutLosesData = true},
    {.code = 522, .route = R::kStep, .handler = createact::DefaultConvertInfo, .minimum = 182, .shortAnswer = kPM},
    {.code = 523, .route = R::kStep, .handler = partact::PartitionJobAction, .minimum = 1312, .shortAnswer = kPM,
     .queued = true, .operation = "Boot record correction"},
    {.code = 524, .route = R::kStep, .handler = engineact::SwitcherAction, .minimum = 4, .shortAnswer = kPM},
    {.code = 525, .route = R::kStep, .handler = partact::PartitionJobAction, .minimum = 1312, .shortAnswer = kPM,
     .queued = true, .operation = "Change NTFS version"},
    {.code = 526, .route = R::kOwn, .handler = engineact::FlushLogsAction},
    {.code = 527, .route = R::kStep, .handler = diskact::NeighbourAction, .minimum = 16, .shortAnswer = kPM},
    {.code = 528, .route = R::kEntry, .answer = kIO, .entry = entryact::ModuleNameEntry},
    {.code = 530, .route = R::kStep, .handler = diskact::WipeParamsAction, .minimum = 8, .shortAnswer = kPM},
    {.code = 531, .route = R::kStep, .handler = wipeact::WipeEtaAction},
    {.code = 532, .route = R::kStep, .handler = serviceact::ArchiveDirectoryAction},
    {.code = 533, .route = R::kStep, .handler = engineact::BadBlockMapsAction, .minimum = 4, .shortAnswer = kPM},
    {.code = 534, .route = R::kEntry, .answer = kIO, .entry = entryact::WindowsSearchEntry},
    {.code = 535, .route = R::kStep, .handler = engineact::MailLogAction, .minimum = 4, .shortAnswer = kPM},
    {.code = 536, .route = R::kStep, .handler = engineact::ActFeaturesAction, .minimum = 4, .shortAnswer = kPM},
    {.code = 537, .route = R::kStep, .handler = partact::PartitionJobAction, .minimum = 164, .shortAnswer = kPM,
     .queued = true, .operation = "Compact $MFT", .ids = &kCompactIds},
    {.code = 538, .route = R::kStep, .handler = serviceact::ClustersMapAction},
    {.code = 539, .route = R::kStep, .handler = diskact::CorrectBootIniAction, .minimum = 462, .shortAnswer = kPM,
     .queued = true, .operation = "Correct boot.ini files"},
    {.code = 540, .route = R::kStep, .handler = diskact::CorrectBcdAction, .minimum = 462, .shortAnswer = kPM,
     .queued = true, .operation = "Correct BCD files"},
    {.code = 541, .route = R::kStep, .handler = diskact::DeviceFreeSpaceAction, .minimum = 264, .shortAnswer = kBP},
    {.code = 546, .route = R::kStep, .handler = wipeact::WipeAdvancedAction, .minimum = 174, .shortAnswer = kPM,
     .queued = true, .operation = "Extended wipe partition or disk"},
    {.code = 547, .route = R::kStep, .handler = serviceact::HfsBoundsAction},
    {.code = 548, .route = R::kStep, .handler = serviceact::RedistributeAction, .queued = true,
     .operation = "Redistribute partitions", .ids = &kRedistributeIds},
    {.code = 549, .route = R::kStep, .handler = partact::PartitionJobAction, .minimum = 1312, .shortAnswer = kPM,
     .queued = true, .operation = "Adjust OS to boot on new hardware"},
    {.code = 576, .route = R::kStep, .handler = partact::MarkerAction, .minimum = 204, .shortAnswer = kBP,
     .queued = true, .operation = "Register snapshot storage"},
    // ---- the boot manager and the recovery environment (a null record: 69642) ----
    {.code = 769, .route = R::kStep, .handler = BootManServiceAction, .minimum = 1100, .shortAnswer = kPM,
     .queued = true, .operation = "Extract file or folder from iso image"},
    {.code = 770, .route = R::kStep, .handler = BootManServiceAction, .minimum = 371, .shortAnswer = kPM,
     .queued = true, .operation = "Install Boot Manager"},
    {.code = 771, .route = R::kStep, .handler = BootManServiceAction, .minimum = 371, .shortAnswer = kPM,
     .queued = true, .operation = "Uninstall Boot Manager"},
    {.code = 772, .route = R::kStep, .handler = BootManServiceAction, .minimum = 285, .shortAnswer = kPM},
    {.code = 773, .route = R::kStep, .handler = BootManServiceAction, .minimum = 285, .shortAnswer = kPM,
     .queued = true, .operation = "Set Boot Manager options"},
    {.code = 774, .route = R::kStep, .handler = BootManServiceAction, .minimum = 2797636, .shortAnswer = kPM},
    {.code = 775, .route = R::kStep, .handler = BootManServiceAction, .minimum = 2797636, .shortAnswer = kPM,
     .queued = true, .operation = "Set Boot Manager configuration"},
    {.code = 776, .route = R::kStep, .handler = BootManServiceAction, .minimum = 1237, .shortAnswer = kPM,
     .queued = true, .operation = "Preparing system recovery files", .ids = &kRecoveryIds},
    {.code = 777, .route = R::kStep, .handler = BootManServiceAction, .minimum = 1237, .shortAnswer = kPM,
     .queued = true, .operation = "Installing system recovery files", .ids = &kRecoveryIds},
    {.code = 778, .route = R::kStep, .handler = BootManServiceAction, .minimum = 1237, .shortAnswer = kPM,
     .queued = true, .operation = "Restoring system recovery files", .ids = &kRecoveryIds},
    {.code = 779, .route = R::kStep, .handler = BootManServiceAction, .minimum = 1237, .shortAnswer = kPM,
     .queued = true, .operation = "Installing and configuring boot manager", .ids = &kRecoveryIds},
    {.code = 780, .route = R::kStep, .handler = BootManServiceAction, .minimum = 1237, .shortAnswer = kPM,
     .queued = true, .operation = "Installing recovery resource", .ids = &kRecoveryIds},
    // never had a handler
    {.code = 781, .route = R::kStep, .answer = kIO, .refusal = Refusal::kUnknownCode, .queued = true,
     .operation = "Add files to ISO image"},
    {.code = 782, .route = R::kStep, .handler = BootManServiceAction, .minimum = 1237, .shortAnswer = kPM},
    {.code = 783, .route = R::kStep, .handler = BootManServiceAction, .minimum = 1237, .shortAnswer = kPM},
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
