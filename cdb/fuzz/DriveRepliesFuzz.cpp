// The drive side of the CD/DVD library on hostile drive replies: an emulated
// drive carries the commands, and the data of its answers to the reading
// commands (tables of contents, track, disc and format information,
// capacities, configuration, mode pages, DVD structures, identity) are
// overwritten with the input, one piece per answer. The library reads the
// drive list, the medium, the table of contents and every track it names,
// and opens a write session, sizes a file against it and aborts.
//
// Input: byte 0 picks the medium; then pieces, each a 16-bit length (bit 15:
// the rest of the answer is zeroed) and that many bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cdb/OsWrapDevice.h"
#include "cdb/cdb.h"
#include "tests/mmcdrive/MmcDrive.h"

namespace {
using mmcemu::Medium;

struct Replies {
  mmcemu::Drive* drive = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t left = 0;
};

bool IsReply(std::uint8_t opcode) {
  switch (opcode) {
    case 0x12:  // INQUIRY
    case 0x23:  // READ FORMAT CAPACITIES
    case 0x25:  // READ CAPACITY
    case 0x43:  // READ TOC/PMA/ATIP
    case 0x46:  // GET CONFIGURATION
    case 0x4A:  // GET EVENT STATUS NOTIFICATION
    case 0x51:  // READ DISC INFORMATION
    case 0x52:  // READ TRACK INFORMATION
    case 0x5A:  // MODE SENSE (10)
    case 0xAD:  // READ DVD STRUCTURE
      return true;
    default: return false;
  }
}

std::int32_t Send(void* context, void*, const std::uint8_t* cdb, std::uint32_t cdbLength, std::uint8_t* sense,
                  std::uint32_t senseSize, void* data, std::uint32_t dataLength, int toDrive, std::uint8_t* status) {
  auto* r = static_cast<Replies*>(context);
  const std::int32_t s = r->drive->Command(cdb, cdbLength, sense, senseSize, data, dataLength, toDrive, status);
  if (toDrive || !data || dataLength == 0 || !IsReply(cdb[0]) || r->left < 2) return s;
  const std::uint16_t head = static_cast<std::uint16_t>(r->data[0] | r->data[1] << 8);
  r->data += 2;
  r->left -= 2;
  std::size_t n = head & 0x7FFF;
  if (n > r->left) n = r->left;
  auto* out = static_cast<std::uint8_t*>(data);
  if (head & 0x8000) std::memset(out, 0, dataLength);
  std::memcpy(out, r->data, n < dataLength ? n : dataLength);
  r->data += n;
  r->left -= n;
  return s;
}

std::int32_t Open(void* context, std::int32_t number, void** drive) {
  if (number != 25) return 2;  // ENOENT: only /dev/sr0
  *drive = static_cast<Replies*>(context)->drive;
  return 0;
}

void Close(void*, void*) {}
void NoPause(std::uint32_t) {}
int Quiet(const char*) { return 0; }

const std::string& Folder() {
  static const std::string dir = [] {
    char name[] = "/tmp/cdb-drive-fuzz-XXXXXX";
    const char* made = mkdtemp(name);
    if (!made) std::abort();
    const std::string d = made;
    static std::string folder;
    folder = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    // A small pressed disc: a primary volume descriptor and a terminator.
    std::vector<char> iso(40 * 2048, 0);
    const char pvd[] = "\x01" "CD001" "\x01";
    std::memcpy(&iso[16 * 2048], pvd, 7);
    std::memcpy(&iso[16 * 2048 + 40], "FUZZDISC", 8);
    iso[16 * 2048 + 80] = 40;  // volume space size, both byte orders
    iso[16 * 2048 + 87] = 40;
    const char end[] = "\xFF" "CD001" "\x01";
    std::memcpy(&iso[17 * 2048], end, 7);
    std::ofstream(d + "/pressed.iso", std::ios::binary).write(iso.data(), static_cast<std::streamsize>(iso.size()));
    OsWrap_SetSleepHookForTest(NoPause);
    OsWrap_SetStdoutEcho(false);
    OsWrap_SetLogPathForTest((d + "/cdb.log").c_str());
    return d;
  }();
  return dir;
}

bool LoadMedium(mmcemu::Drive& drive, std::uint8_t choice) {
  const std::string image = Folder() + "/medium.img";
  switch (choice % 7) {
    case 0: return drive.LoadBlank(Medium::kCdR, image, 3000);
    case 1: return drive.LoadBlank(Medium::kCdRw, image, 3000);
    case 2: return drive.LoadBlank(Medium::kDvdR, image, 3000);
    case 3: return drive.LoadBlank(Medium::kDvdPlusRw, image, 3000);
    case 4: return drive.LoadPressed(Medium::kCdRom, image, Folder() + "/pressed.iso");
    case 5: return drive.LoadPressed(Medium::kDvdRom, image, Folder() + "/pressed.iso");
    default: return true;  // no medium
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Folder();
  mmcemu::Drive drive;
  if (!LoadMedium(drive, data[0])) return 0;
  Replies replies{&drive, data + 1, size - 1};
  const CDB_DEVICE_TRANSPORT transport{&replies, Open, Close, Send};
  OsWrap_SetDeviceTransport(&transport);
  if (cdbInit(2, 1, Quiet) == 0) {
    std::uint8_t list[32] = {};
    std::uint8_t count = sizeof list;
    if (cdbGetDrives(list, &count) == 0) {
      for (std::uint8_t i = 0; i < count && i < sizeof list; ++i) {
        const std::uint8_t id = list[i];
        CDB_BURNER_INFO burner;
        cdbGetBurnerInfo(id, &burner);
        CDB_MEDIA_INFO media;
        cdbGetMediaInfo(id, &media);
        std::uint32_t modes = 0;
        cdbGetSupportedReadModes(id, &modes);
        static CDB_TOC_INFO toc;
        if (cdbi_GetTOCInfo(id, &toc) == 0) {
          const std::uint32_t tracks = toc.trackCount < 100 ? toc.trackCount : 100;
          for (std::uint32_t t = 0; t <= tracks + 1 && t < 4; ++t) {
            std::int32_t iso = 0, joliet = 0, udf = 0, boot = 0;
            cdbGetTrackInfo(id, t, &iso, &joliet, &udf, &boot);
            char16_t label[40];
            cdbGetVolumeIdentifier(id, t, label, 40);
          }
        }
        std::uint8_t structure[2052];
        cdbReadDVDStructures(id, structure, sizeof structure, 0, 0, 0, 0);
        if (cdbOpenSession(id, 0, 1) == 0) {
          std::int32_t freeBlocks = 0, next = 0;
          std::int16_t speed = 0;
          cdbGetSessionInfo(&freeBlocks, &speed, &next);
          cdbCreateFile("fuzz.bin", 100);
          cdbAbort();
          cdbCloseSession();
        }
      }
    }
    cdbDone();
  }
  OsWrap_SetDeviceTransport(nullptr);
  return 0;
}
