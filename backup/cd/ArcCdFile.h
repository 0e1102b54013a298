#pragma once
// Archives written straight onto recordable CDs and DVDs, or into ISO image
// files by the two emulated burners: every disc receives one session holding
// an ISO 9660 file system with Rock Ridge entries, whose files are the
// archive's volumes ("parts") and the owner's small descriptor files. The
// archive library writes the parts through CArcCDFile objects as if they
// were ordinary files; when a disc is full the next part goes to the next
// disc. One disc writer exists at a time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "common/EngineError.h"

namespace cdarc {

// The owner's disc callback: code, context, text, file (see the codes below).
using DiscCallback = int (*)(int code, void* context, void* text, void* file);
void SetDiscCallback(DiscCallback callback, void* context);
DiscCallback GetDiscCallback();
void* GetDiscContext();

// What the writer takes from the backup that owns the discs.
struct DiscOptions {
  std::uint8_t bootableDiscs = 0;  // 0 none, 1 the first disc only, 2 every disc
  std::string bootImage;           // the ISO image whose boot image they carry
  std::string isoFolder;           // of the emulators' image files ("": the settings' folder)
  bool fillEveryDisc = false;      // pad every disc to its last planned part
};
void SetDiscOptions(const DiscOptions& options);
// Why a disc of the run with these options could not begin (a bootable disc
// without its boot image, a burner that cannot be opened); 0 when none
// failed. The archive writing the parts knows only that it could not create
// its volume.
EngineError DiscRefusal();

// A burning-library status as an engine error.
EngineError MapCdbStatus(std::int32_t status);
// The text of a media type code ("" for codes without one).
const char* MediaTypeName(std::uint32_t type);

// Starts and stops the burning library for the engine. The progress
// function hears (0, value) at the start and (1, value) at the stop. A
// library someone else started is left running.
using CdProgressFunc = void (*)(std::uint32_t event, std::uint32_t value, std::uint32_t a, std::uint32_t b);
EngineError CdInit(CdProgressFunc progress, std::uint32_t value);
EngineError CdDone();

// The drives that can write, then 101 and 102 when the engine was started
// with "/cdbe"; with a null list or a count too small 65562 and the count
// needed in *count (nothing is written to the list then).
EngineError GetCDBurners(std::uint8_t* list, std::uint8_t* count);
// Fills the 517-byte burner record whose first byte names the burner.
EngineError GetBurnerInfo(std::uint8_t* record);

// The disc being written, counted from 0, and the one the next part will be on.
std::uint32_t GetDiscNumber();
std::uint32_t NextPartDisc();
// Speed modes: 1 half the drive's maximum, 2 the lowest, 3 unchanged, other the maximum.
// A file whose opens write the parts of an archive, disc after disc.
CNAFile* CreateCDArcFile(std::uint8_t burner, std::uint32_t speedMode);
// A file that makes one disc holding one file of the size set before it is
// opened, under the name it is opened with (burning an existing volume).
CNAFile* CreateCDSessionFile(std::uint8_t burner, std::uint32_t speedMode);

// Content the owner adds while the image is made (disc callback 3): from
// memory, or written by the owner when asked (callback 8 with the value).
// 69642 without a writer or when the entry does not fit the disc.
EngineError AddMemoryData(const void* data, std::uint32_t length, const char* name);
EngineError AddCallbackFile(std::uint32_t value, const char* name, std::uint64_t length);

// The next volume's name of a disc archive in place (its extension becomes
// the next part counter) and the disc it will be on; 65681 outside a run.
EngineError NextVolumeName(char* name, std::size_t room, std::uint32_t* disc);
// The name of the part being written, else the one the next part will get.
std::string GetCurrentPartName(const char* archiveName);

// One disc holding only the owner's files (added at callback 3, written
// at callback 8), made and finished at once; `name` names its image file.
// Refused while another disc is being written.
EngineError WriteFilesOnlyDisc(std::uint8_t burner, std::uint32_t speedMode, const char* name);

// Finishes the disc being written (parts not written are left empty) and
// ends the run: the counters go back to 0. The first failure is returned.
EngineError FinishDisc();
// The disc being written is abandoned (an image file is removed); the run
// ends as with FinishDisc.
void AbortDisc();
void ResetDiscCounters();

// Tests: the free blocks both emulators offer (0: their own figures).
void SetEmulatorFreeBlocksForTests(std::uint32_t blocks);

// Fills the engine's burn services with the functions above; the whole
// engine also has the library started and stopped with it.
void RegisterCdArchive();
void RegisterCdLibraryStart();

// Disc-callback codes and the answers to a media problem.
inline constexpr int kCodeOpening = 0, kCodeBurnerKnown = 1, kCodeSessionOpen = 2, kCodeImageMade = 3,
                     kCodeImageLaidOut = 4, kCodeLabels = 5, kCodePartBegins = 6, kCodeFinishing = 7,
                     kCodeCallbackFile = 8, kCodeClosing = 9, kCodeMediaProblem = 10, kCodeErasing = 11,
                     kCodeIsoFile = 12, kCodeAddFailed = 13, kCodeWriting = 14, kCodeProgress = 15,
                     kCodeCancelled = 16;
inline constexpr int kNoUsableMedia = 0, kMediaNotWritable = 1, kMediaNotEmpty = 2;
// The image-file burners.
inline constexpr std::uint8_t kCdEmulator = 101, kDvdEmulator = 102;
inline constexpr std::uint32_t kCdEmulatorBlocks = 359847, kDvdEmulatorBlocks = 2295104;
// The label record of callback 5.
inline constexpr std::size_t kLabelRecordSize = 325, kLabelVolumeId = 0, kLabelVolumeSet = 32, kLabelProduct = 160,
                             kLabelAbstract = 288;
inline constexpr std::size_t kBurnerInfoSize = 517;

}  // namespace cdarc

// One part of a disc at a time: opening makes the next part (and the disc
// when none is being written, or the next disc when this one's parts are
// all written), writing appends to it, closing ends it. A disc is finished
// when its next part is wanted or the run ends (FinishDisc).
class CArcCDFile : public CNAFile {
 public:
  enum class Role { kParts, kOneFile, kCallbackFile };
  CArcCDFile(std::uint8_t burner, std::uint32_t speedMode, Role role);
  ~CArcCDFile() override;

  int OpenCreateFile(const char* name, std::uint32_t disposition, std::uint32_t access, std::uint32_t flags) override;
  int CloseFile() override;
  int ReadFile(void*, std::uint32_t) override { return -1; }
  int ReadFileEx(void*, std::uint32_t, std::uint64_t) override { return -1; }
  int WriteFile(const void* data, std::uint32_t length) override;
  int WriteFileEx(const void*, std::uint32_t, std::uint64_t) override { return -1; }
  std::uint64_t GetFilePointer() const override { return m_written; }
  int SetFilePointer(std::uint64_t) override { return 0; }
  std::uint64_t GetFileSize() override { return m_size; }
  // The room of the open part: an archive's volume never outgrows its part.
  std::uint64_t GetMaxFileSize() const override { return m_open ? m_size : ~std::uint64_t{0}; }
  int SetFileSize(std::uint64_t size) override;
  std::uint64_t GetMediaSize() const override { return 0; }
  int MakeDir(const char*) override { return 0; }
  int InternalMakeDir(const char*, int) override { return 0; }

  // A callback file's content goes to the disc through this object.
  void BindCallbackFile(std::uint64_t size) {
    m_size = size;
    m_open = true;
  }

 private:
  std::uint8_t m_burner;
  std::uint32_t m_speedMode;
  Role m_role;
  std::uint64_t m_size = 0;
  std::uint64_t m_written = 0;
  bool m_open = false;
};
