#include "engine/core/VolumeFiles.h"

#include "engine/core/EngineServices.h"
#include "engine/model/PartitionBase.h"

CVolumeWriteHold::CVolumeWriteHold(CPartitionBase* partition) {
  if (partition && partition->OpenRWBlock(0, 1)) m_partition = partition;
}

CVolumeWriteHold::~CVolumeWriteHold() {
  if (m_partition) m_partition->ReleaseRWBlock();
}

std::unique_ptr<CNAFile> CreateVolumeFile(CVObject* object) {
  const auto create = GetEngineServices().createObjectFile;
  return std::unique_ptr<CNAFile>(object && create ? create(object) : nullptr);
}
