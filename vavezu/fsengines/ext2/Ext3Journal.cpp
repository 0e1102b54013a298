// The journal that makes an ext2 volume ext3: the driver library builds and
// removes it over the partition (reached through Ext3DriverServices.h); the
// engine reports the work and maps the library's result onto its own
// numbers.
#include "bio/BlockDevices.h"
#include "common/EngineError.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/ext2/Ext3DriverServices.h"

namespace {

Ext3JournalServices g_journal;
std::int64_t g_journalStart = 0;

void JournalProgress(std::uint32_t done, std::uint32_t total) {
  if (done == 0) {
    g_journalStart = GetTimeSeconds();
    ReportBeginPercent();
    return;
  }
  (void)ReportProgress(done, total, g_journalStart);
}

}  // namespace

void SetExt3JournalServices(const Ext3JournalServices* services) {
  g_journal = services ? *services : Ext3JournalServices{};
}

bool Ext3JournalsAvailable() { return g_journal.add != nullptr; }

std::uint32_t Ext3MapDriverResult(std::uint32_t result) {
  switch (result) {
    case 0: return 0;
    case 7: return ext2::kErrMemory;
    case 9:
    case 12:
    case 13:
    case 16:
    case 27:
    case 29:
    case 30:
    case 31: return ext2::kErrSave;
    case 10:
    case 11:
    case 14:
    case 15: return ext2::kErrJournal;
    case 32: return ext2::kErrIo;
    default: return ext2::kErrLimit;
  }
}

std::uint32_t Ext3AddJournal(FsJobParams* job) {
  if (!g_journal.add) return zerr::kInvalidOpcode;
  ext2::ReportLine(900);
  const std::uint32_t result = g_journal.add(*job, JournalProgress);
  FlushAll();
  ReportEndPercent();
  return Ext3MapDriverResult(result);
}

std::uint32_t Ext3RemoveJournal(FsJobParams* job) {
  if (!g_journal.remove) return zerr::kInvalidOpcode;
  const std::uint32_t result = g_journal.remove(*job);
  FlushAll();
  return Ext3MapDriverResult(result);
}
