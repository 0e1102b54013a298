#pragma once
// A ZIP archive as a read-only volume. The archive is read through the block
// device set to one-byte blocks, by minizip over a 64 KiB window; folders
// come from the "/"-separated entry names, also where the archive has no
// entry of its own for them.
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

class CZipFile;

// One archive entry as the listing needs it.
struct t_ZipEntry {
  std::uint64_t centralOffset;  // where minizip finds it again
  std::uint64_t number;
  std::uint64_t size;           // uncompressed
  std::uint64_t compressedSize;  // as the archive holds it (with an encryption header)
  std::uint32_t dosDate;
  std::uint32_t externalAttributes, internalAttributes;
  std::uint32_t flags;          // bit 0: encrypted; bit 3: sizes after the data
  std::uint32_t crc;
  std::uint32_t method;         // 0 stored, 8 deflated
  bool usable;                  // its name may be used as a path
  char name[256];
};

class CZipFS final : public CFileSystem {
 public:
  static constexpr std::uint32_t kWindow = 65536;

  CZipFS(CMemoryManager* manager, CStrings* strings, CTime* time) : CFileSystem(manager, strings, time) {}
  ~CZipFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t Flush() override { return 0; }
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector) override;
  std::uint32_t SetVolumeInfo(const unsigned char*, STRType, const void*, VolumeState) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) override;

  // The entries, sorted by name byte for byte.
  const t_ZipEntry* Entries() const { return m_pEntries; }
  std::uint32_t EntryCount() const { return m_nEntries; }
  // Whether the sizes an entry states fit the archive and each other.
  bool SizesFit(const t_ZipEntry& entry) const;
  // The entry named exactly so; -1 when none.
  std::int64_t FindEntry(const char* name, std::uint32_t length) const;
  // Whether some usable entry lies below this folder path (ending in "/").
  bool HasEntriesUnder(const char* path, std::uint32_t length) const;

  // The decompressed stream of an entry: one open at a time for the whole
  // archive, owned by the file reading it.
  std::uint32_t OpenStream(CZipFile* owner, const t_ZipEntry& entry);
  void CloseStream(CZipFile* owner);
  bool OwnsStream(const CZipFile* owner) const { return m_pStreamOwner == owner; }
  // Up to n decompressed bytes of the open stream; 0 at its end (after the
  // checksum is checked).
  std::uint32_t ReadStream(void* buffer, std::uint32_t n, std::uint32_t* got);

  // The archive stream minizip reads through.
  std::uint64_t StreamSize() const { return m_nSize; }
  std::uint32_t StreamRead(void* buffer, std::uint32_t n);
  long StreamSeek(std::uint64_t offset, int origin);
  std::uint64_t StreamTell() const { return m_nPosition; }

 private:
  std::uint32_t LoadWindow();
  void ForgetPassword();
  // Encrypted entries: minizip hands over the raw data and this volume
  // decrypts and inflates it.
  std::uint32_t OpenEncrypted(const t_ZipEntry& entry);
  std::uint32_t ReadEncrypted(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got);
  void DropEncrypted();
  // The stored bytes of the entry just opened lie inside the archive.
  bool DataInArchive(const t_ZipEntry& entry);

  CRWBlock* m_pBlock = nullptr;
  t_ZipEntry* m_pEntries = nullptr;
  std::uint32_t m_nEntries = 0;
  void* m_pArchive = nullptr;  // minizip's handle
  char* m_pPassword = nullptr;
  std::uint32_t m_nPasswordSize = 0;
  CZipFile* m_pStreamOwner = nullptr;
  struct t_Decrypt;
  t_Decrypt* m_pDecrypt = nullptr;  // set while an encrypted entry is open
  std::uint64_t m_nSize = 0, m_nPosition = 0, m_nWindowStart = ~0ULL;
  std::uint32_t m_nWindowLength = 0;
  std::uint8_t* m_pWindow = nullptr;
};

class CZipDir final : public CDir {
 public:
  CZipDir(CZipFS* volume) : CDir(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume) {}
  ~CZipDir() override;

  // The folder's path from the root, each part followed by "/".
  std::uint32_t SetPath(const char* parentPath, std::uint32_t parentLength, const char* name, std::uint32_t length);

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t GetId() override;
  std::uint32_t Flush(bool release) override;
  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateDir(STRType, const void*, std::uint32_t, CFSObject**) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t CreateFile(STRType, const void*, std::uint32_t, CFSObject**) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t Delete(STRType, const void*, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) override;
  std::uint32_t GetNextEntry(CEnum* e, t_FileInfo* info) override;
  std::uint32_t GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) override;
  std::uint32_t SetEntryInfo(STRType, const void*, std::uint32_t, const t_FileInfo*, std::uint32_t) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t Rename(STRType, const void*, std::uint32_t, STRType, CFSObject*, const void*, std::uint32_t) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) override;

 private:
  // This folder's path followed by a child's name; false when it is no
  // name a path may use.
  bool ChildPath(STRType type, const void* name, std::uint32_t length, char* out, std::uint32_t* outLength);

  CZipFS* m_pVolume;
  char m_path[1024] = {};
  std::uint32_t m_nPathLength = 0;
};

class CZipFile final : public CFile {
 public:
  CZipFile(CZipFS* volume, std::uint32_t entry)
      : CFile(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume), m_nEntry(entry) {}
  ~CZipFile() override;

  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo*, std::uint32_t) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t GetId() override;
  std::uint32_t Flush(bool release) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t*, const std::uint64_t*) override { return ZYNK_ERR_WRITE_PROTECTED; }
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t*, std::uint32_t*, const void*, std::uint32_t) override {
    return ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t EntryIndex() const { return m_nEntry; }

 private:
  std::uint32_t Restart();

  CZipFS* m_pVolume;
  std::uint32_t m_nEntry;
  std::uint8_t* m_pBuffer = nullptr;
  std::uint64_t m_nBufferStart = 0;   // file offset of the buffer's first byte
  std::uint32_t m_nBufferLength = 0;  // valid bytes in it
  bool m_bStarted = false;            // the stream has been opened for this file
  bool m_bEnded = false;              // the stream returned its last byte
};

class CZipEnum final : public CEnum {
 public:
  explicit CZipEnum(CMemoryManager* manager) : CEnum(manager) {}
  ~CZipEnum() override;
  char* m_pMask = nullptr;
};

// A DOS date and time (date in the high half) as 100-ns units since 1601.
std::uint64_t DosDateTimeToFileTime(std::uint32_t dosDateTime);

}  // namespace ZYNK
