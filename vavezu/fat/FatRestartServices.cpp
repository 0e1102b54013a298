#include "vavezu/fat/FatRestartServices.h"

#include "engine/core/EngineStart.h"
#include "engine/core/Progress.h"
#include "vavezu/fat/CoreState.h"
#include "vavezu/fat/Restart.h"

namespace {

EngineError Discard() { return CoreCodeToError(RestartDiscard() == fscore::kCodeIoError ? fscore::kCodeIoError : 0); }

bool GetJobHeader(RestartJobHeader* out) {
  const RestartData& r = RestartRecord();
  if (!(r.restartFlags & fscore::kRestartHeaderValid)) return false;
  out->diskIndex = r.hdrDisk;
  out->oldFirstSector = r.hdrFirstSector;
  out->newFirstSector = r.hdrFirstSector2;
  out->newSectorCount = r.hdrSectors;
  out->typeId = r.hdrPartType;
  out->option = r.hdrOption;
  out->state = r.hdrFlags;
  return true;
}

void InvalidateJobHeader() {
  RestartRecord().restartFlags &= static_cast<std::uint8_t>(~fscore::kRestartHeaderValid);
}

void MessageSink(std::uint32_t kind, const char* text) { FsCoreMessageSink(kind, text); }

const RestartServices kFatRestartServices = {RestartIsPending, RestartResume, Discard, GetJobHeader,
                                             InvalidateJobHeader, nullptr};

}  // namespace

const RestartServices* FatRestartServices() { return &kFatRestartServices; }

void RegisterFatRestartServices() {
  SetRestartServices(&kFatRestartServices);
  SetFsMessageSink(MessageSink);
  SetFsQuestionFunc(CallCritAns);
}
