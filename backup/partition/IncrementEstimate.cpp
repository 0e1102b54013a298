#include "backup/partition/IncrementEstimate.h"

#include "backup/partition/ImageWriters.h"
#include "engine/model/PartitionBase.h"

namespace backup {

CIncrementBase::~CIncrementBase() {
  if (m_opened) m_opened->Close();
}

EngineError CIncrementBase::Open(CArchive* named) {
  if (!named || m_opened) return zerr::kBadParameter;
  ZRETURN_IF_ERROR(named->Open());
  m_opened = named;
  ZRETURN_IF_ERROR(named->GetArchiveInfo(nullptr));
  trannic::CHDArchive* library = named->GetLibraryArchive();
  if (!library) return zerr::kBadParameter;
  // Only a partition's archive is a base for a partition's increment.
  if (named->GetContentKind() != 1) return zerr::kInvalidOpcode;
  if (named->HasBaseArchive()) {
    library = library->GetBaseArchive();
    if (!library) return trannic::kWrongBase;
  }
  ZRETURN_IF_ERROR(naArchAbsRWInit(library));
  m_library = library;
  return zerr::kSuccess;
}

EngineError CountIncrement(CPartitionBase* source, trannic::CHDArchive* base, bool sectorImage,
                           std::uint32_t blockSectors, std::uint64_t* sectors, std::uint64_t* records) {
  *sectors = *records = 0;
  if (!source || !base) return zerr::kBadParameter;
  CPartitionImageSource image(source);
  ImageWriteOptions options;
  options.blockSectors = blockSectors;
  options.changes = ChangesAgainstBase(base);
  return CountStoredImage(&image, sectorImage, options, sectors, records);
}

}  // namespace backup
