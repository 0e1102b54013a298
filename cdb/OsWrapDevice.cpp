// Drives of the operating-system layer: the Linux CD-ROM driver's nodes,
// commands through the SCSI generic request, or a host's transport.
#include "cdb/OsWrapDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<const CDB_DEVICE_TRANSPORT*> g_transport{nullptr};

// Logs the count and then the bytes in hex, so 12 00 becomes "2[ 12 0]". A byte adds at most three
// characters and the loop stops with 8 to spare, which leaves the later bytes of a long block out.
void TraceBytes(const uint8_t* bytes, uint32_t length) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%u[", length);
  for (uint32_t i = 0; i < length && n > 0 && n < static_cast<int>(sizeof line) - 8; ++i)
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %x", bytes[i]);
  OsWrap_LogRaw("%s]\n", line);
}

// O_NONBLOCK lets the open succeed on a drive with no disc in it, which the CD-ROM driver would
// otherwise refuse.
int OpenNode(const char* path) { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
}  // namespace

void OsWrap_SetDeviceTransport(const CDB_DEVICE_TRANSPORT* transport) { g_transport = transport; }

// Without a transport, numbers 0 to 24 mean /dev/hda to /dev/hdy and 25 is /dev/sr0, so 27 opens
// /dev/sr2. Number and path are stored before the open because OsWrap_SendCommand uses them to
// open a closed drive again.
int32_t OsWrap_CreateDevice(CDB_OS_DEVICE* device, int32_t number) {
  if (!device || number < 0) return EINVAL;
  std::memset(device, 0, sizeof *device);
  device->fd = -1;
  device->number = number;
  if (const CDB_DEVICE_TRANSPORT* t = g_transport.load()) {
    std::snprintf(device->path, sizeof device->path, "emu%d", number);
    void* drive = nullptr;
    int32_t s = t->open(t->context, number, &drive);
    if (s) return s;
    device->transportDrive = drive;
    // A transport has no descriptor, so 0 only marks the record as open. A non-null transportDrive
    // is what tells later calls not to treat fd as a real descriptor.
    device->fd = 0;
  } else if (number <= 24) {
    std::snprintf(device->path, sizeof device->path, "/dev/hd%c", 'a' + number);
    device->fd = OpenNode(device->path);
    if (device->fd < 0) return errno;
    // Only a CD/DVD drive answers the drive-status request.
    if (ioctl(device->fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) < 0) {
      // close() may change errno, so the reason is saved first.
      int e = errno;
      close(device->fd);
      device->fd = -1;
      return e;
    }
  } else {
    std::snprintf(device->path, sizeof device->path, "/dev/sr%u", static_cast<unsigned>(number - 25) % 100u);
    device->fd = OpenNode(device->path);
    if (device->fd < 0) return errno;
  }
  OsWrap_LogRaw("device %s\n", device->path);
  device->packetInterface = 1;
  return 0;
}

// Closes the drive but keeps number and path, so the next OsWrap_SendCommand opens it again.
void OsWrap_ReleaseDevice(CDB_OS_DEVICE* device) {
  if (!device) return;
  if (device->fd >= 0) {
    if (device->transportDrive) {
      if (const CDB_DEVICE_TRANSPORT* t = g_transport.load()) t->close(t->context, device->transportDrive);
      device->transportDrive = nullptr;
    } else {
      close(device->fd);
    }
  }
  device->fd = -1;
  OsWrap_LogRaw("OsWrap_ReleaseDevice %s\n", device->path);
}

int32_t OsWrap_DestroyDevice(CDB_OS_DEVICE* device) {
  if (!device) return EINVAL;
  if (device->fd >= 0) {
    if (device->transportDrive) {
      if (const CDB_DEVICE_TRANSPORT* t = g_transport.load()) t->close(t->context, device->transportDrive);
      device->transportDrive = nullptr;
    } else if (close(device->fd) != 0) {
      return errno;
    }
  }
  device->fd = -1;
  return 0;
}

// A failed command returns an errno and a nonzero target status, with 2 filled in when none was
// reported; a refused argument or a failed open leaves the target status 0. Both status pointers
// are written before the checks and must not be null.
int32_t OsWrap_SendCommand(CDB_OS_DEVICE* device, const uint8_t* cdb, uint32_t cdbLength, uint8_t* sense,
                           uint32_t senseSize, void* data, uint32_t dataLength, uint8_t* initiatorStatus,
                           uint8_t* targetStatus, int toDrive) {
  *initiatorStatus = 0;
  *targetStatus = 0;
  if (!device || !cdb || !sense || senseSize < 32 || cdbLength == 0 || cdbLength > 16) return EINVAL;
  const CDB_DEVICE_TRANSPORT* t = g_transport.load();
  if (device->fd < 0) {
    if (t) {
      void* drive = nullptr;
      if (int32_t s = t->open(t->context, device->number, &drive)) return s;
      device->transportDrive = drive;
      device->fd = 0;
    } else {
      device->fd = OpenNode(device->path);
      if (device->fd < 0) return errno;
    }
    OsWrap_LogRaw("dev open %s\n", device->path);
  }
  // Byte 7 of fixed-format sense data counts the bytes after the first 8: a size of 32 gives 24,
  // and 64 or more gives 56. The minimum of 32 checked above keeps the subtraction from wrapping.
  sense[7] = static_cast<uint8_t>(senseSize <= 64 ? senseSize - 8 : 56);
  TraceBytes(cdb, cdbLength);
  int32_t result = 0;
  if (device->transportDrive) {
    if (!t) return ENODEV;
    uint8_t status = 0;
    result = t->send(t->context, device->transportDrive, cdb, cdbLength, sense, senseSize, data, dataLength, toDrive,
                     &status);
    if (result) *targetStatus = status ? status : 2;
  } else {
    sg_io_hdr_t io;
    std::memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.cmdp = const_cast<uint8_t*>(cdb);
    io.cmd_len = static_cast<unsigned char>(cdbLength);
    io.dxferp = data;
    io.dxfer_len = dataLength;
    // Only a toDrive of exactly 1 writes; other values read, and a zero length moves no data
    // either way.
    io.dxfer_direction = dataLength == 0 ? SG_DXFER_NONE : (toDrive == 1 ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV);
    io.sbp = sense;
    // The request writes at most this much sense data, whatever the buffer.
    io.mx_sb_len = static_cast<unsigned char>(senseSize > 255 ? 255 : senseSize);
    io.timeout = 200000;
    errno = 0;
    // The ioctl fails when the request itself could not be carried out; a command the drive
    // rejected shows up only in io.info, so both are tested.
    if (ioctl(device->fd, SG_IO, &io) < 0) {
      result = errno ? errno : EIO;
      *targetStatus = 2;
    } else if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
      *targetStatus = io.status ? io.status : 2;
      result = EIO;
    }
  }
  if (sense[0]) TraceBytes(sense, senseSize);
  return result;
}

int32_t OsWrap_GetScsiAddress(CDB_OS_DEVICE* device, uint8_t address[4], int32_t* flag) {
  if (!device || !address) return EINVAL;
  std::memset(address, 0, 4);
  OsWrap_LogRaw("h=%d b=%d t=%d l=%d\n", 0, 0, 0, 0);
  if (flag) *flag = 1;
  return 0;
}
