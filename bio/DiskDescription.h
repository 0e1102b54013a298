#pragma once
// Questions about the hardware behind the disk table: disk descriptions, the
// CD/DVD drives found at discovery, and the CMOS memory that keeps the progress
// of an operation across a reboot.
#include <cstdint>
#include <string>

#include "bio/BioErrors.h"
#include "bio/BioRecords.h"

// Description of disk diskIndex: 0, 65553 (empty slot) or 65687 (nothing answers).
EngineError GetHDDDescription(int diskIndex, HddDescription* out);

int GetCDROMcount();
// "/media/cdrom_%s" with the drive's path after "/dev/"; out holds at least 256 bytes.
EngineError GetCDROMMountPath(int drive, char* out);
// INQUIRY of the drive: 0, 69660 (no such drive), 65571 (cannot open), 65687 (command failed).
EngineError GetCDROMInfo(unsigned drive, CdDriveInfo* out);
// Ejects the medium: 0, 69660 (no such drive), 69661 (cannot open, or the request failed).
EngineError EjectCDROM(unsigned drive);
// The drive a path belongs to: 0 with its number, or 69660 with -1 (as unsigned).
EngineError GetCDROMNumberByMountPath(const char* path, unsigned* drive);
// Ejects the medium of the first drive whose mount path is a prefix of path.
EngineError EjectMediaByPath(const char* path);

// CMOS byte of a register (0..127); -1 when it cannot be read.
int GetCMOS(int reg);
// Writes a CMOS register; 0 on success, -1 when refused or failed. The clock's
// registers (0x00-0x0D) are never written.
int SetCMOS(int reg, int value);

namespace bio {

// The register that keeps the restart progress: outside the real-time clock
// (0x00-0x0D) and outside the checksummed firmware area (0x10-0x2F).
inline constexpr int kCmosRestartProgress = 0x7E;
inline constexpr int kCmosSize = 128;

// Reaches the CD/DVD drives; the test form is an in-memory fake.
class ICdromControl {
 public:
  virtual ~ICdromControl() = default;
  // Standard INQUIRY as a packet command (96 bytes). -1 when the device cannot
  // be opened, 1 when the command failed, 0 on success.
  virtual int Inquiry(const std::string& path, std::uint8_t* answer96) = 0;
  // Ejects the medium: -1 when the device cannot be opened, 1 when the request
  // failed, 0 on success.
  virtual int Eject(const std::string& path) = 0;
};
void SetCdromControl(ICdromControl* control);  // null: the Linux form; not owned
ICdromControl& CdromControl();

// CMOS memory behind GetCMOS / SetCMOS.
class ICmos {
 public:
  virtual ~ICmos() = default;
  virtual bool Read(int reg, std::uint8_t* value) = 0;
  virtual bool Write(int reg, std::uint8_t value) = 0;
};

// 128 bytes in memory (tests).
class CMemoryCmos : public ICmos {
 public:
  bool Read(int reg, std::uint8_t* value) override;
  bool Write(int reg, std::uint8_t value) override;
  std::uint8_t bytes[kCmosSize] = {};
};

// 128 bytes in a file, written through at every change: the default, so the
// restart progress survives a reboot without touching the machine's clock chip.
// The file is "cmos.nvram" in the engine folder (else the configured log folder).
class CFileCmos : public ICmos {
 public:
  explicit CFileCmos(std::string path = {}) : m_path(std::move(path)) {}
  bool Read(int reg, std::uint8_t* value) override;
  bool Write(int reg, std::uint8_t value) override;
  std::string Path() const;

 private:
  std::string m_path;
};

// The real chip through ports 0x70/0x71 (/dev/port); needs CAP_SYS_RAWIO.
class CPortCmos : public ICmos {
 public:
  bool Read(int reg, std::uint8_t* value) override;
  bool Write(int reg, std::uint8_t value) override;
};

void SetCmos(ICmos* cmos);  // null: the default CFileCmos; not owned
ICmos& Cmos();

}  // namespace bio
