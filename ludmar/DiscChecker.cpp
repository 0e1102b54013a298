#include "ludmar/DiscChecker.h"

#include <QCoreApplication>

#include <cstring>

#include "cdb/OsWrapDevice.h"
#include "cdb/cdb.h"

namespace ludmar {
namespace {
// The library's statuses are errno numbers: ENOMEDIUM for an empty drive,
// ENOMEM for a drive list that does not fit.
constexpr int32_t kNoMedium = cdbstatus::kNoMedium;
constexpr int32_t kCountTooSmall = cdbstatus::kNoMemory;
constexpr uint32_t kSector = 2048;
constexpr uint32_t kPvdSector = 16;
constexpr size_t kVolumeSpaceSize = 80;
constexpr size_t kApplicationId = 574;
constexpr size_t kApplicationIdLength = 128;

void Check(int32_t status) {
  if (status != 0) throw cdb_error(status);
}
}  // namespace

cdb_error::cdb_error(int32_t status)
    : std::runtime_error("CD/DVD library status " + std::to_string(status)), m_status(status) {}

Markers ParseMarkers(const uint8_t* applicationId, size_t length) {
  Markers m;
  std::string id(reinterpret_cast<const char*>(applicationId), length);
  id = id.substr(0, id.find('\0'));
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find(';', start);
    if (end == std::string::npos) end = id.size();
    std::string token = id.substr(start, end - start);
    if (token == "VANDREL_CD") m.cd = true;
    if (token == "VANDREL_BOOTABLE") m.bootable = true;
    start = end + 1;
  }
  return m;
}

void DiscCheckThread::Post(CheckEvent* e) { QCoreApplication::postEvent(m_receiver, e); }

// Answers whether the check ran to its end (or was cancelled, which it posts
// itself); false makes the caller post the failure.
bool DiscCheckThread::Check() {
  CDB_MEDIA_INFO media{};
  int32_t status = cdbGetMediaInfo(m_drive, &media);
  // Any status but success leaves the media record unfilled: its recorded
  // size must not be trusted, so the check stops here.
  if (status != 0) return false;
  const uint32_t recorded = static_cast<uint32_t>(media.recordedBlocks);

  uint8_t buffer[kSector];
  for (uint32_t n = 0; n <= kPvdSector; ++n) {
    if (cdbRead(m_drive, buffer, kSector, static_cast<int32_t>(n), 1) != 0) return false;
  }
  uint32_t volume;
  std::memcpy(&volume, buffer + kVolumeSpaceSize, 4);
  if (volume > recorded) return false;
  if (std::memcmp(buffer + 1, "CD001", 5) != 0) return false;
  Markers markers = ParseMarkers(buffer + kApplicationId, kApplicationIdLength);
  Post(new CheckEvent(kCheckMarkers, 0, markers.cd, markers.bootable));

  bool first = true;
  uint32_t last = 0;
  for (uint32_t n = kPvdSector + 1; n < volume; ++n) {
    if (m_cancel) {
      Post(new CheckEvent(kCheckCancelled));
      return true;
    }
    if (cdbRead(m_drive, buffer, kSector, static_cast<int32_t>(n), 1) != 0) return false;
    // 64-bit so that a large volume's percentage does not wrap.
    uint32_t percent = static_cast<uint32_t>((uint64_t{n} + 1) * 100 / recorded);
    if (first || percent != last) {
      Post(new CheckEvent(kCheckProgress, percent));
      first = false;
      last = percent;
    }
  }
  Post(new CheckEvent(kCheckDone));
  if (m_eject) cdbEjectDisc(m_drive);
  return true;
}

void DiscCheckThread::run() {
  if (!Check()) Post(new CheckEvent(kCheckFailed));
}

// The check only reads, but the library refuses a write cache of no objects:
// one is the least it takes.
DiscChecker::DiscChecker() { Check(cdbInit(1, 1, nullptr)); }

DiscChecker::~DiscChecker() {
  Wait();
  cdbDone();
}

std::vector<uint8_t> DiscChecker::FillDrives(QComboBox* list) {
  uint8_t count = 0;
  int32_t status = cdbGetDrives(nullptr, &count);
  std::vector<uint8_t> drives;
  if (status == 0 && count == 0) return drives;
  if (status != kCountTooSmall) throw cdb_error(status);
  drives.resize(count);
  Check(cdbGetDrives(drives.data(), &count));
  drives.resize(count);
  for (uint8_t d : drives) {
    auto info = std::make_unique<CDB_BURNER_INFO>();
    Check(cdbGetBurnerInfo(d, info.get()));
    info->vendorId[sizeof info->vendorId - 1] = '\0';
    info->productId[sizeof info->productId - 1] = '\0';
    list->addItem(QString::fromLatin1(info->vendorId) + ' ' + QString::fromLatin1(info->productId));
  }
  return drives;
}

bool DiscChecker::HasMedium(uint8_t drive) {
  CDB_MEDIA_INFO media{};
  int32_t status = cdbGetMediaInfo(drive, &media);
  if (status == kNoMedium) return false;
  Check(status);
  return true;
}

void DiscChecker::Start(QObject* receiver, uint8_t drive, bool eject) {
  Wait();
  m_thread = std::make_unique<DiscCheckThread>(receiver, drive, eject);
  m_thread->start();
}

void DiscChecker::Cancel() {
  if (m_thread) m_thread->Cancel();
}

void DiscChecker::Wait() {
  if (m_thread) {
    m_thread->wait();
    m_thread.reset();
  }
}

}  // namespace ludmar
