// The write journal's commit and restart-record flush as the volume's own
// operations.
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsVolume.h"

EngineError CNtfsVolume::CommitSaved() { return saver.Commit(); }
EngineError CNtfsVolume::FlushRestartRecord() { return saver.Flush(); }
