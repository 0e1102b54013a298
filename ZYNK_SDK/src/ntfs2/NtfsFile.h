#pragma once
// NTFS files: data streams, sizes, extended attributes and the changes of
// a file's data as a whole.
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/IMessage.h"

namespace ZYNK {

class CNtfsFS;
class CNtfsAttribute;

class CNtfsFile : public CFile {
 public:
  explicit CNtfsFile(CNtfsFS* volume);
  ~CNtfsFile() override;

  std::uint32_t Open(CFSObject* parent, std::uint32_t number);
  // Makes Read and GetSize work on a named $DATA stream (none: the unnamed).
  std::uint32_t SelectStream(const std::uint16_t* name, std::uint32_t length);
  // Names of the $DATA streams, each NUL-terminated, unnamed one left out.
  std::uint32_t ListStreams(std::uint16_t* buffer, std::uint32_t units, std::uint32_t* used);
  // The selected stream's attribute (null for a file without data).
  CNtfsAttribute* GetData() const { return m_pData; }

  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override { return m_nRecord; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t* size, const std::uint64_t* validSize) override;
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                      std::uint32_t length) override;
  std::uint32_t MapClusters(const std::uint64_t* vcn, bool allocate, std::uint32_t* length,
                            std::uint64_t* lcn) override;
  // Extended attributes: names compared exactly; SetEa flags 0x1 create
  // when absent, 0x2 replace when present, 0x4 mark as needed.
  std::uint32_t ListEaNames(void* buffer, std::uint32_t size, std::uint32_t* length) override;
  std::uint32_t GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t size,
                      std::uint32_t* length) override;
  std::uint32_t SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                      std::uint32_t flags) override;
  std::uint32_t RemoveEa(const void* name, std::uint32_t nameLength) override;
  // Swaps the unnamed data of two files of the volume (names stay).
  std::uint32_t ExchangeData(CFSObject* other) override;
  // Compresses or uncompresses the unnamed data, with the file's attribute
  // bit.
  std::uint32_t SetCompression(bool compress);
  // Makes the unnamed data sparse (all-zero units freed) with the file's
  // attribute bit; `sink` hears how many clusters went.
  std::uint32_t MakeSparse(IMessage* sink, std::uint32_t* freed);
  // Makes the unnamed data plain (its holes filled with clusters of zeros)
  // and clears the file's sparse bit.
  std::uint32_t MakePlain();

 private:
  // The sizes of the unnamed data that the file's names carry in their
  // folders' indexes: taken at open, written to every entry when the data
  // has changed them (at a flush and at the close).
  std::uint32_t NoteNamedSizes();
  std::uint32_t SyncNamedSizes();

  CNtfsFS* m_pVolume;
  std::uint32_t m_nRecord = 0;
  CNtfsAttribute* m_pData = nullptr;
  std::uint64_t m_nNamedSize = 0, m_nNamedAllocated = 0;
};

}  // namespace ZYNK
