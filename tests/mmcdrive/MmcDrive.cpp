// The emulated drive's commands, its medium model and the transport rig.
#include "tests/mmcdrive/MmcDrive.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "cdb/OsWrap.h"
#include "common/Packed.h"

namespace mmcemu {
namespace {

// Raw CD sector: 12 bytes of sync, 4 of header and 2,336 behind them. It is also the slot size of
// a CD image file.
constexpr uint32_t kRaw = 2352;
// 11,400 sectors after the first session, against 6,900 after later ones. CloseSessionOnDisc adds
// one of them to the recorded end to place the next session.
constexpr int32_t kFirstSessionGap = 6750 + 4500 + 150;  // lead-out, next lead-in, pregap
constexpr int32_t kLaterSessionGap = 2250 + 4500 + 150;
const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
// Minutes, seconds and frames at 75 frames a second, counted from LBA -150: LBA 0 gives 00:02:00.
// Addresses below -150 wrap to the top of the 100-minute range, so -151 gives 99:59:74.
void Msf(int32_t lba, uint8_t* out, bool bcd) {
  int32_t v = lba >= -150 ? lba + 150 : lba + 450150;
  int m = v / 4500, s = (v % 4500) / 75, f = v % 75;
  out[0] = static_cast<uint8_t>(bcd ? Bcd(m) : m);
  out[1] = static_cast<uint8_t>(bcd ? Bcd(s) : s);
  out[2] = static_cast<uint8_t>(bcd ? Bcd(f) : f);
}
// Inverse of Msf for binary, not BCD, input. From minute 90 up the value is a wrapped lead-in
// address, so 99:59:74 gives -151.
int32_t MsfLba(uint8_t m, uint8_t s, uint8_t f) {
  int32_t n = (m * 60 + s) * 75 + f;
  return m < 90 ? n - 150 : n - 450150;
}

// The ECMA-130 scrambler sequence, built here on its own so the library's
// copy is checked against an independent one.
const uint8_t* Scrambler() {
  // Covers bytes 12 to 2351 of a sector; the sync pattern in front is not scrambled.
  static uint8_t table[2340];
  // A static initializer runs once even with several threads, so the table is complete before
  // anyone gets the pointer.
  static bool made = [] {
    uint16_t reg = 1;
    for (auto& byte : table) {
      uint8_t b = 0;
      for (int bit = 0; bit < 8; ++bit) {
        // A 15-bit shift register emitting its lowest bit first, with feedback from the two lowest
        // bits. Starting at 1 it yields the bytes 0x01, 0x80 and so on.
        b |= static_cast<uint8_t>((reg & 1) << bit);
        uint16_t fb = (reg ^ (reg >> 1)) & 1;
        reg = static_cast<uint16_t>((reg >> 1) | (fb << 14));
      }
      byte = b;
    }
    return true;
  }();
  (void)made;
  return table;
}

// CRC with polynomial 0x1021, start value 0, highest bit first and the result inverted, as the Q
// subchannel carries it.
uint16_t Crc16(const uint8_t* p, int n) {
  uint16_t crc = 0;
  for (int i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return static_cast<uint16_t>(~crc);
}

// Reading past the end of the file succeeds: the buffer is zeroed first, so what was never written
// comes back as zeros. Only a real read error gives false.
bool ReadAt(int fd, void* buf, size_t n, off_t off) {
  auto* p = static_cast<uint8_t*>(buf);
  std::memset(p, 0, n);
  while (n) {
    ssize_t r = pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0;
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

bool WriteAt(int fd, const void* buf, size_t n, off_t off) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n) {
    ssize_t r = pwrite(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too; otherwise the loop could spin without
    // progress.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

}  // namespace

// Power-on mode pages: byte 0 is the page code, byte 1 the number of bytes that follow. The write
// commands later take the write type, track mode and block type from the low nibbles of bytes 2, 3
// and 4, so these defaults apply until a MODE SELECT replaces them.
Drive::Drive(DriveModel model) : m_model(std::move(model)) {
  m_writePage[0] = 0x05;
  m_writePage[1] = 0x36;
  m_writePage[2] = 0x01;  // TAO
  m_writePage[3] = 0x04;  // data track
  m_writePage[4] = 0x08;  // mode 1
  m_recoveryPage[0] = 0x01;
  m_recoveryPage[1] = 0x0A;
  m_recoveryPage[2] = 0x00;
  m_recoveryPage[3] = 0x10;
}

Drive::~Drive() {
  if (m_fd >= 0) close(m_fd);
}

bool Drive::IsCd() const {
  return m_medium == Medium::kCdRom || m_medium == Medium::kCdR || m_medium == Medium::kCdRw;
}

bool Drive::Rewritable() const {
  return m_medium == Medium::kCdRw || m_medium == Medium::kDvdRw || m_medium == Medium::kDvdPlusRw ||
         m_medium == Medium::kDvdRam;
}

// Profile numbers as GET CONFIGURATION reports them; 0 stands for no current profile, with an open
// tray or no medium.
uint16_t Drive::Profile() const {
  if (m_trayOpen) return 0;
  switch (m_medium) {
    case Medium::kCdRom: return 0x08;
    case Medium::kCdR: return 0x09;
    case Medium::kCdRw: return 0x0A;
    case Medium::kDvdRom: return 0x10;
    case Medium::kDvdR: return 0x11;
    case Medium::kDvdRw: return 0x14;
    case Medium::kDvdPlusR: return 0x1B;
    case Medium::kDvdPlusRw: return 0x1A;
    case Medium::kDvdRam: return 0x12;
    default: return 0;
  }
}

// Replaces the medium with an empty one of `blocks` sectors and truncates the image file. Mode
// pages, pending faults and the command log belong to the drive and survive the change.
bool Drive::LoadBlank(Medium medium, const std::string& imagePath, uint32_t blocks) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd >= 0) close(m_fd);
  m_fd = open(imagePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_fd < 0) return false;
  m_path = imagePath;
  m_medium = medium;
  m_capacity = blocks;
  m_tracks.clear();
  m_closedSessions = 0;
  m_discStatus = 0;
  m_nwa = 0;
  m_trackOpen = false;
  m_saoActive = false;
  m_trayOpen = false;
  // A new DVD-RAM comes unformatted; the other random medium, DVD+RW, is
  // handed out formatted.
  m_formatted = medium != Medium::kDvdRam;
  return true;
}

// Fills a recordable medium with the ISO image and then turns it into the pressed one: one closed
// track in one closed session on a finalized disc. Any medium other than CD-ROM is built as a DVD.
bool Drive::LoadPressed(Medium medium, const std::string& imagePath, const std::string& isoImage) {
  int in = open(isoImage.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  off_t size = lseek(in, 0, SEEK_END);
  // Rounds up to whole blocks: 2,049 bytes make 2 blocks, and ReadAt zero-fills the tail of the
  // last one.
  uint32_t blocks = static_cast<uint32_t>((size + 2047) / 2048);
  if (!LoadBlank(medium == Medium::kCdRom ? Medium::kCdR : Medium::kDvdR, imagePath, blocks + 1000)) {
    close(in);
    return false;
  }
  // Taken only now because LoadBlank locks the same non-recursive mutex itself; holding it across
  // that call would deadlock.
  std::lock_guard<std::mutex> lock(m_lock);
  uint8_t block[2048];
  for (uint32_t i = 0; i < blocks; ++i) {
    ReadAt(in, block, sizeof block, static_cast<off_t>(i) * 2048);
    StoreCooked(static_cast<int32_t>(i), block, 1);
  }
  close(in);
  m_medium = medium;
  m_tracks.push_back({1, 1, 0, static_cast<int32_t>(blocks), false, 1, true, 0});
  m_closedSessions = 1;
  // Disc status is 0 for blank, 1 for appendable and 2 for finalized; at 2 the sequential write
  // paths refuse.
  m_discStatus = 2;
  return true;
}

// Order matters: Command uses the first fault in the list that matches the opcode and has failures
// left.
void Drive::InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_faults.push_back(fault);
}

// Includes commands that an injected fault failed, since Command counts before it looks at the
// faults.
uint32_t Drive::Count(uint8_t opcode) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_counts.find(opcode);
  return it == m_counts.end() ? 0 : it->second;
}

std::vector<std::vector<uint8_t>> Drive::Commands() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_log;
}

void Drive::ClearLog() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_log.clear();
  m_counts.clear();
}

void Drive::ClearFaults() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_faults.clear();
}

int Drive::DiscStatus() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_discStatus;
}

bool Drive::TrayOpen() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_trayOpen;
}

std::vector<TrackView> Drive::Tracks() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<TrackView> out;
  for (const Track& t : m_tracks) out.push_back({t.number, t.session, t.start, t.end, t.audio, t.mode});
  return out;
}

// Address one past the last recorded sector, or 0 without tracks. Takes no lock: its callers
// already hold m_lock.
int32_t Drive::RecordedEnd() const {
  int32_t end = 0;
  for (const Track& t : m_tracks) end = std::max(end, t.end);
  return end;
}

// ---- medium storage ----------------------------------------------------------------

void Drive::StoreRaw(int32_t lba, const uint8_t* sector) {
  // The CD image begins at LBA -150 so that the first pregap can be stored; LBA 0 is therefore at
  // byte 352,800.
  WriteAt(m_fd, sector, kRaw, static_cast<off_t>(lba + 150) * kRaw);
}

// A DVD block goes to the image as it is. For a CD a whole raw sector is built around the data,
// with sync, BCD address and mode byte; the bytes behind the user data stay zero.
void Drive::StoreCooked(int32_t lba, const uint8_t* data, uint8_t mode) {
  if (!IsCd()) {
    WriteAt(m_fd, data, 2048, static_cast<off_t>(lba) * 2048);
    return;
  }
  uint8_t s[kRaw] = {};
  std::memcpy(s, kSync, 12);
  Msf(lba, s + 12, true);
  s[15] = mode;
  if (mode == 2) {
    std::memcpy(s + 24, data, 2048);  // form 1 behind an all-zero subheader
  } else {
    std::memcpy(s + 16, data, 2048);
  }
  StoreRaw(lba, s);
}

void Drive::ReadRaw(int32_t lba, uint8_t* sector) const { ReadAt(m_fd, sector, kRaw, static_cast<off_t>(lba + 150) * kRaw); }

void Drive::ReadUser(int32_t lba, uint8_t* block) const {
  if (!IsCd()) {
    ReadAt(m_fd, block, 2048, static_cast<off_t>(lba) * 2048);
    return;
  }
  uint8_t s[kRaw];
  ReadRaw(lba, s);
  // The stored mode byte tells where the data begins. A sector never written reads as zeros, has
  // mode 0 and so takes the offset 16.
  std::memcpy(block, s + (s[15] == 2 ? 24 : 16), 2048);
}

// Writes each sector at its own LBA in the output, so addresses stay valid. Pregaps, audio and the
// gaps between sessions are skipped and read back as zeros; a random-access medium is exported
// over its full capacity.
bool Drive::ExportUserData(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_lock);
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  int32_t end = Random() ? static_cast<int32_t>(m_capacity) : RecordedEnd();
  uint8_t block[2048];
  bool ok = true;
  for (int32_t lba = 0; lba < end && ok; ++lba) {
    bool pregap = false;
    const Track* t = TrackAt(lba, &pregap);
    if (!Random() && (!t || pregap || t->audio)) continue;
    ReadUser(lba, block);
    ok = WriteAt(out, block, sizeof block, static_cast<off_t>(lba) * 2048);
  }
  // Sets the final length even when the last sectors were skipped and nothing was written there.
  if (ok) ok = ftruncate(out, static_cast<off_t>(end) * 2048) == 0;
  close(out);
  return ok;
}

// Whole 2,352-byte sectors as stored, which suits CD images only, as DVD blocks lie 2,048 bytes
// apart. `first` may go down to -150.
std::string Drive::RawSectors(int32_t first, int32_t count) const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::string out(static_cast<size_t>(count) * kRaw, '\0');
  for (int32_t i = 0; i < count; ++i) ReadRaw(first + i, reinterpret_cast<uint8_t*>(&out[static_cast<size_t>(i) * kRaw]));
  return out;
}

// Finds the track holding an address, or the one whose 150-sector pregap does. Null means neither,
// as in the gap between sessions.
const Drive::Track* Drive::TrackAt(int32_t lba, bool* pregap) const {
  *pregap = false;
  for (const Track& t : m_tracks) {
    // Tested before the pregap, in list order, so that with back-to-back tracks the last 150
    // sectors of one still belong to it and not to the pregap of the next.
    if (lba >= t.start && lba < t.end) return &t;
    if (lba < t.start && lba >= t.start - 150) {
      *pregap = true;
      return &t;
    }
  }
  return nullptr;
}

// Builds the 12-byte Q subchannel of a sector: control and address type, track, index, time within
// the track, absolute time and CRC, with numbers and times in BCD. An address outside the tracks
// is described as data of track 1.
void Drive::MakeQ(int32_t lba, uint8_t q[12]) const {
  std::memset(q, 0, 12);
  bool pregap = false;
  const Track* t = TrackAt(lba, &pregap);
  int number = t ? t->number : 1;
  uint8_t ctl = (t && t->audio) ? 0x00 : 0x04;
  q[0] = static_cast<uint8_t>((ctl << 4) | 1);
  q[1] = Bcd(number);
  q[2] = Bcd(pregap ? 0 : 1);
  // In the pregap the relative time counts down to the track start: with a start of 0, LBA -150
  // gives 150 frames and LBA -1 gives 1.
  int32_t rel = t ? (pregap ? t->start - lba : lba - t->start) : 0;
  // Msf adds 150 to an address, but this is a duration; subtracting 150 first cancels that, so 0
  // comes out as 00:00:00.
  Msf(rel - 150, q + 3, true);
  Msf(lba, q + 7, true);
  uint16_t crc = Crc16(q, 10);
  q[10] = static_cast<uint8_t>(crc >> 8);
  q[11] = static_cast<uint8_t>(crc);
}

// ---- sessions and tracks -------------------------------------------------------------

void Drive::CloseOpenTrack() {
  // The flag refers to the last entry of the track list.
  if (m_trackOpen && !m_tracks.empty()) m_tracks.back().closed = true;
  m_trackOpen = false;
}

// Ends the session numbered m_closedSessions + 1. Finalizing stops further recording; otherwise
// the disc stays appendable and the next writable address moves on.
void Drive::CloseSessionOnDisc(bool finalize) {
  CloseOpenTrack();
  bool any = false;
  // Without a track in the current session there is nothing to close, and status and session count
  // stay as they are.
  for (const Track& t : m_tracks) any |= t.session == m_closedSessions + 1;
  if (!any) return;
  ++m_closedSessions;
  if (finalize) {
    m_discStatus = 2;
    return;
  }
  m_discStatus = 1;
  int32_t end = RecordedEnd();
  // On a CD whose first session ends at 1,000, the next write goes to 12,400; if the second then
  // ends at 20,000, to 26,900. A DVD continues directly at the recorded end.
  m_nwa = end + (IsCd() ? (m_closedSessions == 1 ? kFirstSessionGap : kLaterSessionGap) : 0);
}

// Track-at-once and incremental writing: data is accepted only at the next writable address. The
// checks come before any change, so a refused write leaves tracks and position untouched.
int32_t Drive::WriteSequential(int32_t lba, uint32_t blocks, const uint8_t* d, uint32_t len) {
  if (m_discStatus == 2) return Fail(5, 0x21, 0x02);
  if (lba != m_nwa) return Fail(5, 0x21, 0x02);
  if (static_cast<int64_t>(lba) + blocks > m_capacity) return Fail(5, 0x21, 0x00);
  // The transfer length and block count give the sector size the host used, which must match the
  // block type in the write page.
  uint32_t bs = blocks ? len / blocks : 0;
  uint8_t trackMode = m_writePage[3] & 0x0F, blockType = m_writePage[4] & 0x0F;
  bool audio = IsCd() && trackMode == 0;
  uint32_t want = IsCd() ? (blockType == 0 ? kRaw : 2048) : 2048;
  if (bs != want) return Fail(5, 0x64, 0x00);
  if (m_writePage[2] & 0x10) return 0;  // a test write records nothing
  if (!m_trackOpen) {
    int number = m_tracks.empty() ? 1 : m_tracks.back().number + 1;
    uint32_t reserved = 0;
    if (!m_tracks.empty() && !m_tracks.back().closed && m_tracks.back().end == m_tracks.back().start) {
      // The recorded track takes over the reservation's size; SYNCHRONIZE CACHE later compares the
      // recorded length with it.
      reserved = m_tracks.back().reserved;
      m_tracks.pop_back();
    }
    // The track starts out empty, with its end equal to its start, and grows with each write.
    m_tracks.push_back({number, m_closedSessions + 1, lba, lba, audio, static_cast<uint8_t>(audio ? 0 : (blockType == 10 ? 2 : 1)),
                        false, reserved});
    m_trackOpen = true;
  }
  // Taken only after the push above, which may move the vector's elements and would leave an
  // earlier reference dangling.
  Track& t = m_tracks.back();
  for (uint32_t i = 0; i < blocks; ++i) {
    if (bs == kRaw)
      StoreRaw(lba + static_cast<int32_t>(i), d + i * bs);
    else
      StoreCooked(lba + static_cast<int32_t>(i), d + i * bs, t.mode);
  }
  t.end += static_cast<int32_t>(blocks);
  m_nwa += static_cast<int32_t>(blocks);
  if (m_discStatus == 0) m_discStatus = 1;
  return 0;
}

// Session-at-once writing along the cue sheet: sectors must arrive without gaps from the first
// track's index 0 to the lead-out. The write that reaches the lead-out also creates the tracks and
// closes the session.
int32_t Drive::WriteSao(int32_t lba, uint32_t blocks, const uint8_t* d, uint32_t len) {
  uint32_t bs = blocks ? len / blocks : 0;
  if (bs == 96) return 0;  // lead-in subchannel from the host: the drive makes its own
  if (lba != m_saoNext) return Fail(5, 0x21, 0x02);
  for (uint32_t i = 0; i < blocks; ++i) {
    int32_t at = lba + static_cast<int32_t>(i);
    const CueTrack* ct = nullptr;
    for (const CueTrack& c : m_cue)
      if (at >= c.indexZero && at < c.end) ct = &c;
    if (!ct) return Fail(5, 0x21, 0x00);
    // The form comes from the cue sheet: 2,048 bytes of user data, 2,352 raw, or 2,448 for raw
    // plus 96 bytes of subchannel. As one command has a single sector size, it cannot span tracks
    // whose forms differ in size.
    uint32_t want = ct->form == 0x10 ? 2048 : (ct->form == 0x40 ? 2448 : kRaw);
    if (bs != want) return Fail(5, 0x64, 0x00);
    const uint8_t* p = d + i * bs;
    bool data = (ct->ctl & 0x40) != 0;
    if (bs == 2048) {
      StoreCooked(at, p, 1);
    } else {
      uint8_t s[kRaw];
      // Of a 2,448-byte sector only the first 2,352 bytes are kept; the subchannel behind them is
      // dropped.
      std::memcpy(s, p, kRaw);
      // Raw data sectors come scrambled, as they stand on the disc.
      if (data) {
        const uint8_t* x = Scrambler();
        // XOR with the same sequence undoes the scrambling. Sync bytes 0 to 11 are left alone, and
        // the image ends up holding plain sectors for ReadUser and ReadCd.
        for (uint32_t k = 12; k < kRaw; ++k) s[k] ^= x[k - 12];
      }
      StoreRaw(at, s);
    }
  }
  // Advances only when the whole command succeeded, so after a failure the host must repeat from
  // the same address.
  m_saoNext += static_cast<int32_t>(blocks);
  if (m_discStatus == 0) m_discStatus = 1;
  if (m_saoNext >= m_saoLeadOut) {
    // Numbering continues after the tracks of earlier sessions.
    int number = m_tracks.empty() ? 0 : m_tracks.back().number;
    for (const CueTrack& c : m_cue) {
      bool data = (c.ctl & 0x40) != 0;
      uint8_t mode = 0;
      if (data) {
        uint8_t s[kRaw];
        ReadRaw(c.start, s);
        // The mode is read back from the first sector the host wrote; a zero mode byte is taken as
        // mode 1.
        mode = s[15] ? s[15] : 1;
      }
      m_tracks.push_back({++number, m_closedSessions + 1, c.start, c.end, !data, mode, true, 0});
    }
    m_saoActive = false;
    // The top two bits of the track mode byte are the multisession field: with both set the disc
    // stays open for another session, otherwise it is finalized.
    CloseSessionOnDisc((m_writePage[3] & 0xC0) != 0xC0);
  }
  return 0;
}

// Turns the 8-byte cue entries into track ranges and arms WriteSao. Bytes 0 to 3 are control,
// track, index and data form, bytes 5 to 7 the binary time; track 0xAA is the lead-out, and other
// numbers outside 1 to 99, such as the lead-in's 0, are ignored.
int32_t Drive::SendCueSheet(const uint8_t* d, uint32_t len) {
  if (!IsCd() || (m_writePage[2] & 0x0F) != 2) return Fail(5, 0x2C, 0x00);
  if (m_discStatus == 2) return Fail(5, 0x21, 0x02);
  m_cue.clear();
  m_saoLeadOut = 0;
  for (uint32_t i = 0; i + 8 <= len; i += 8) {
    const uint8_t* e = d + i;
    int32_t at = MsfLba(e[5], e[6], e[7]);
    if (e[1] == 0xAA) {
      m_saoLeadOut = at;
    } else if (e[1] >= 1 && e[1] <= 99) {
      // The first entry of a track sets both its addresses, and an index 1 entry then moves the
      // start. With index 0 at 00:15:00 and index 1 at 00:17:00 the track is written from LBA 975
      // and starts at 1,125.
      if (m_cue.empty() || m_cue.back().ordinal != e[1]) {
        if (!m_cue.empty()) m_cue.back().end = at;
        m_cue.push_back({e[1], at, at, 0, e[0], e[3]});
      }
      if (e[2] == 1) m_cue.back().start = at;
    }
  }
  if (m_cue.empty() || m_saoLeadOut <= m_cue.back().start) return Fail(5, 0x26, 0x00);
  m_cue.back().end = m_saoLeadOut;
  // Each track runs up to the next one's index 0, so the pregap belongs to the following track and
  // WriteSao finds an entry for each address up to the lead-out.
  for (size_t i = 0; i + 1 < m_cue.size(); ++i) m_cue[i].end = m_cue[i + 1].indexZero;
  // With track 1's index 0 at 00:00:00 this is -150: the host has to send the first pregap as
  // well.
  m_saoNext = m_cue.front().indexZero;
  m_saoActive = true;
  return 0;
}

// ---- commands ------------------------------------------------------------------------

int32_t Drive::Fail(uint8_t key, uint8_t asc, uint8_t ascq) {
  // Fixed-format sense data: response code, sense key, 10 more bytes after byte 7, and the
  // additional code pair. A buffer under 18 bytes gets none, but the error is returned all the
  // same, so callers can return this result directly.
  if (m_sense && m_senseSize >= 18) {
    std::memset(m_sense, 0, m_senseSize);
    m_sense[0] = 0x70;
    m_sense[2] = key;
    m_sense[7] = 10;
    m_sense[12] = asc;
    m_sense[13] = ascq;
  }
  return EIO;
}

// Entry point for a host command. The lock is held throughout, so commands run one at a time, and
// each is logged and counted before a fault can stop it.
int32_t Drive::Command(const uint8_t* cdb, uint32_t cdbLength, uint8_t* sense, uint32_t senseSize, void* data,
                       uint32_t dataLength, int toDrive, uint8_t* status) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Fail writes through these; they point at the caller's buffer and are set anew for each
  // command.
  m_sense = sense;
  m_senseSize = senseSize;
  m_log.emplace_back(cdb, cdb + cdbLength);
  ++m_counts[cdb[0]];
  *status = 0;
  // Opcode 0xFF matches any command. A match with `skip` left uses up one skip and lets the
  // command run without trying later faults: skip 2 and count 1 make the third matching command
  // fail.
  for (Fault& f : m_faults) {
    if ((f.opcode != 0xFF && f.opcode != cdb[0]) || f.count == 0) continue;
    if (f.skip) {
      --f.skip;
      break;
    }
    --f.count;
    *status = f.status;
    // Only status 2, CHECK CONDITION, comes with sense data; other codes are returned bare.
    if (f.status == 2) Fail(f.key, f.asc, f.ascq);
    return EIO;
  }
  int32_t s = Execute(cdb, cdbLength, static_cast<uint8_t*>(data), dataLength, toDrive);
  if (s) *status = 2;
  return s;
}

int32_t Drive::Execute(const uint8_t* c, uint32_t n, uint8_t* d, uint32_t len, int toDrive) {
  const uint8_t op = c[0];
  // Copies a reply into the host's buffer, cut to its length and with the rest zeroed. Without a
  // buffer the command still succeeds.
  auto answer = [&](const uint8_t* src, uint32_t size) {
    if (d && len) {
      std::memset(d, 0, len);
      std::memcpy(d, src, std::min(size, len));
    }
    return 0;
  };
  bool medium = m_medium != Medium::kNone && !m_trayOpen;
  // Returns 0 or a "medium not present" error; the qualifier 0x02 tells an open tray from an empty
  // drive.
  auto needMedium = [&]() -> int32_t { return medium ? 0 : (m_trayOpen ? Fail(2, 0x3A, 0x02) : Fail(2, 0x3A, 0x00)); };
  switch (op) {
    case 0x00:  // TEST UNIT READY
      return needMedium();
    case 0x12: {  // INQUIRY
      uint8_t b[96] = {};
      b[0] = m_model.peripheralType;
      b[1] = 0x80;
      b[2] = 0x05;
      b[3] = 0x32;
      b[4] = 91;
      // The vendor, product and revision fields take 8, 16 and 4 bytes; shorter names stay padded
      // with spaces and longer ones are cut.
      std::memset(b + 8, ' ', 28);
      std::memcpy(b + 8, m_model.vendor.data(), std::min<size_t>(8, m_model.vendor.size()));
      std::memcpy(b + 16, m_model.product.data(), std::min<size_t>(16, m_model.product.size()));
      std::memcpy(b + 32, m_model.revision.data(), std::min<size_t>(4, m_model.revision.size()));
      return answer(b, sizeof b);
    }
    case 0x1B:  // START STOP UNIT
      // The low two bits are load/eject and start: 2 opens the tray and 3 closes it, while 0 and 1
      // change nothing here.
      if ((c[4] & 3) == 2) m_trayOpen = true;
      if ((c[4] & 3) == 3) m_trayOpen = false;
      return 0;
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
    case 0x54:  // SEND OPC INFORMATION
    case 0xBB:  // SET CD SPEED
    case 0xB6:  // SET STREAMING
      return op == 0x54 ? needMedium() : 0;
    case 0x46: {  // GET CONFIGURATION
      uint8_t b[16] = {};
      zbits::PutBE16(b + 6, medium ? Profile() : 0);
      uint16_t feature = zbits::GetBE16(c + 2);
      uint32_t size = 8;
      // Only the DVD+RW (0x2A) and DVD+R (0x2B) features get a descriptor, when asked for by
      // number and present in the model. Other requests get the 8-byte header alone, and the
      // length field is then 4 instead of 12.
      if ((feature == 0x2A && m_model.plusRw) || (feature == 0x2B && m_model.plusR)) {
        zbits::PutBE16(b + 8, feature);
        b[10] = 0x03;
        b[11] = 4;
        b[12] = 1;
        size = 16;
      }
      zbits::PutBE32(b, size - 4);
      return answer(b, size);
    }
    case 0x5A:  // MODE SENSE(10)
      return ModeSense(c, d, len);
    case 0x55:  // MODE SELECT(10)
      return ModeSelect(d, len);
    case 0x25: {  // READ CAPACITY
      if (int32_t s = needMedium()) return s;
      if (m_medium == Medium::kDvdRam && !m_formatted) return Fail(3, 0x30, 0x10);
      uint8_t b[8] = {};
      // The reply holds the last address, not the count: 1,000 blocks give 999. A disc without
      // tracks gives 0.
      uint32_t last = Random() ? m_capacity - 1 : static_cast<uint32_t>(std::max(RecordedEnd() - 1, 0));
      zbits::PutBE32(b, last);
      zbits::PutBE32(b + 4, 2048);
      return answer(b, 8);
    }
    case 0x23: {  // READ FORMAT CAPACITIES
      uint8_t b[12] = {};
      b[3] = 8;
      zbits::PutBE32(b + 4, m_capacity);
      // Descriptor type: 1 for unformatted, 2 for formatted, 3 for no medium. DVD-RW reports 1
      // whatever its state.
      b[8] = !medium ? 3 : ((Random() && !m_formatted) || m_medium == Medium::kDvdRw ? 1 : 2);
      b[10] = 0x08;
      return answer(b, sizeof b);
    }
    case 0x51: {  // READ DISC INFORMATION
      if (int32_t s = needMedium()) return s;
      uint8_t b[34] = {};
      zbits::PutBE16(b, 32);
      int sessionState = m_discStatus == 2 ? 3 : (m_saoActive || m_trackOpen ? 1 : 0);
      // Erasable flag in bit 4, state of the last session in bits 2 and 3, disc status in bits 0
      // and 1. A blank CD-RW gives 0x10, a finalized CD-R 0x0E.
      b[2] = static_cast<uint8_t>((Rewritable() ? 0x10 : 0) | (sessionState << 2) | m_discStatus);
      b[3] = 1;
      // Unless the disc is finalized, the empty or open session after the closed ones counts as
      // well; the track number below follows the same idea.
      b[4] = static_cast<uint8_t>(m_closedSessions + (m_discStatus == 2 ? 0 : 1));
      b[5] = static_cast<uint8_t>(m_tracks.empty() ? 1 : m_tracks.back().number + (m_discStatus == 2 ? 0 : 1));
      b[6] = b[5];
      b[7] = 0x20;
      if (IsCd()) {
        b[17] = 97;
        b[18] = 27;
        b[19] = 0;
        // A CD reports its latest lead-out position as a time, a DVD as a plain block number.
        Msf(static_cast<int32_t>(m_capacity), b + 21, false);
      } else {
        zbits::PutBE32(b + 20, m_capacity);
      }
      return answer(b, sizeof b);
    }
    case 0x52:  // READ TRACK INFORMATION
      return ReadTrackInfo(c, d, len);
    case 0x43:  // READ TOC
      return ReadToc(c, d, len);
    case 0x28: {  // READ(10)
      if (int32_t s = needMedium()) return s;
      int32_t lba = static_cast<int32_t>(zbits::GetBE32(c + 2));
      uint32_t blocks = zbits::GetBE16(c + 7);
      int32_t end = Random() ? static_cast<int32_t>(m_capacity) : RecordedEnd();
      if (Random() && !m_formatted) return Fail(3, 0x30, 0x10);
      // The sum is formed in 64 bits so that a high address plus the count cannot wrap past the
      // limit.
      if (lba < 0 || static_cast<int64_t>(lba) + blocks > end || len < blocks * 2048) return Fail(5, 0x21, 0x00);
      for (uint32_t i = 0; i < blocks; ++i) {
        bool pregap = false;
        const Track* t = TrackAt(lba + static_cast<int32_t>(i), &pregap);
        // Audio has no 2,048-byte user data and must be read with READ CD. Blocks ahead of the
        // audio sector are already copied when this fails.
        if (!Random() && t && t->audio) return Fail(5, 0x64, 0x00);
        ReadUser(lba + static_cast<int32_t>(i), d + i * 2048);
      }
      return 0;
    }
    case 0xBE:  // READ CD
      return ReadCd(c, d, len);
    case 0x2A: {  // WRITE(10)
      if (int32_t s = needMedium()) return s;
      if (m_medium == Medium::kCdRom || m_medium == Medium::kDvdRom) return Fail(5, 0x27, 0x00);
      int32_t lba = static_cast<int32_t>(zbits::GetBE32(c + 2));
      uint32_t blocks = zbits::GetBE16(c + 7);
      if (blocks == 0) return 0;
      // Random-access media write straight into the image and keep no tracks; the others go
      // through the sequential or session-at-once path.
      if (Random()) {
        if (!m_formatted) return Fail(3, 0x30, 0x10);
        if (lba < 0 || static_cast<int64_t>(lba) + blocks > m_capacity || len != blocks * 2048) return Fail(5, 0x21, 0x00);
        if (!WriteAt(m_fd, d, len, static_cast<off_t>(lba) * 2048)) return Fail(3, 0x0C, 0x00);
        return 0;
      }
      if (m_saoActive) return WriteSao(lba, blocks, d, len);
      if (IsCd() && (m_writePage[2] & 0x0F) == 2) return Fail(5, 0x2C, 0x00);  // SAO without a cue sheet
      return WriteSequential(lba, blocks, d, len);
    }
    // Writes reach the image file directly, so there is nothing to flush; the only effect is
    // closing a DVD whose reservation is full.
    case 0x35: {  // SYNCHRONIZE CACHE
      if (int32_t s = needMedium()) return s;
      // DVD-R written at once: the reserved track filled means the disc is done.
      if ((m_medium == Medium::kDvdR || m_medium == Medium::kDvdRw) && (m_writePage[2] & 0x0F) == 2 && m_trackOpen &&
          m_tracks.back().reserved && m_tracks.back().end - m_tracks.back().start == static_cast<int32_t>(m_tracks.back().reserved))
        CloseSessionOnDisc(true);
      return 0;
    }
    case 0x53: {  // RESERVE TRACK
      if (int32_t s = needMedium()) return s;
      if (IsCd() || Random()) return Fail(5, 0x20, 0x00);
      if (m_discStatus == 2 || m_trackOpen) return Fail(5, 0x2C, 0x00);
      uint32_t size = zbits::GetBE32(c + 5);
      if (static_cast<int64_t>(m_nwa) + size > m_capacity) return Fail(5, 0x21, 0x00);
      int number = m_tracks.empty() ? 1 : m_tracks.back().number + 1;
      // The reservation is an entry whose end equals its start and which carries the size. The
      // next writable address does not move, so the first write lands at its start.
      m_tracks.push_back({number, m_closedSessions + 1, m_nwa, m_nwa, false, 1, false, size});
      m_trackOpen = false;
      return 0;
    }
    case 0x5B: {  // CLOSE TRACK/SESSION
      if (int32_t s = needMedium()) return s;
      int function = c[2] & 7;
      if (Random()) return 0;
      // True when the last track's session is already closed, or the disc is empty. Closing a
      // track is then harmlessly accepted, while closing a session is an error.
      if (!m_trackOpen && m_closedSessions == static_cast<int>(m_tracks.empty() ? 0 : m_tracks.back().session))
        return function == 1 ? 0 : Fail(5, 0x2C, 0x00);
      if (function == 1) {
        CloseOpenTrack();
      } else if (function == 2) {
        // On a CD the multisession bits of the write page decide whether closing the session also
        // finalizes; a DVD stays appendable here and is finalized by functions 5 and 6.
        bool finalize = IsCd() ? (m_writePage[3] & 0xC0) != 0xC0 : false;
        CloseSessionOnDisc(finalize);
      } else if (function == 5 || function == 6) {
        CloseSessionOnDisc(true);
      }
      return 0;
    }
    case 0x5D:  // SEND CUE SHEET
      if (int32_t s = needMedium()) return s;
      return SendCueSheet(d, len);
    case 0xA1: {  // BLANK
      if (int32_t s = needMedium()) return s;
      if (m_medium != Medium::kCdRw && m_medium != Medium::kDvdRw) return Fail(5, 0x30, 0x05);
      m_tracks.clear();
      m_closedSessions = 0;
      m_discStatus = 0;
      m_nwa = 0;
      m_trackOpen = false;
      // Blanking type 0 also empties the image, so old data reads as zeros. The other types forget
      // the tracks but leave the sectors in the file.
      if ((c[1] & 7) == 0 && ftruncate(m_fd, 0) != 0) return Fail(3, 0x0C, 0x00);
      return 0;
    }
    case 0x04:  // FORMAT UNIT
      if (int32_t s = needMedium()) return s;
      if (!Random()) return Fail(5, 0x30, 0x05);
      m_formatted = true;
      return 0;
    case 0xAC: {  // GET PERFORMANCE
      uint8_t b[24] = {};
      zbits::PutBE32(b, 20);
      // Type 3 asks for write speeds: end address, read speed, write speed. Other types get a
      // performance range: start address 0, speed there, end address and speed there.
      if (c[10] == 3) {
        zbits::PutBE32(b + 12, m_capacity);
        zbits::PutBE32(b + 16, 22160);
        zbits::PutBE32(b + 20, 22160);
      } else {
        zbits::PutBE32(b + 12, 11080);
        zbits::PutBE32(b + 16, m_capacity);
        zbits::PutBE32(b + 20, 22160);
      }
      return answer(b, sizeof b);
    }
    case 0xAD: {  // READ DVD STRUCTURE
      if (int32_t s = needMedium()) return s;
      if (!IsDvd()) return Fail(5, 0x30, 0x02);
      uint8_t b[24] = {};
      zbits::PutBE16(b, 22);
      return answer(b, sizeof b);
    }
    case 0x5C: {  // READ BUFFER CAPACITY
      uint8_t b[12] = {};
      zbits::PutBE16(b, 10);
      // Total and free size are equal, so the host sees an empty buffer each time it asks.
      zbits::PutBE32(b + 4, 4 << 20);
      zbits::PutBE32(b + 8, 4 << 20);
      return answer(b, sizeof b);
    }
    default:
      (void)n;
      (void)toDrive;
      return Fail(5, 0x20, 0x00);  // invalid command operation code
  }
}

// Replies with an 8-byte header and one page. The write and recovery pages are the stored ones, so
// a host reads back what ModeSelect accepted.
int32_t Drive::ModeSense(const uint8_t* c, uint8_t* d, uint32_t len) {
  uint8_t b[8 + 64] = {};
  int page = c[2] & 0x3F, control = c[2] >> 6;
  uint8_t* p = b + 8;
  uint32_t size = 0;
  bool dvd = IsDvd();
  if (page == 0x2A) {
    p[0] = 0x2A;
    p[1] = 0x1C;
    p[2] = 0x3F;
    p[3] = m_model.writeAbilities;
    p[4] = 0x80;
    zbits::PutBE16(p + 8, dvd ? 22160 : 7056);
    zbits::PutBE16(p + 14, dvd ? 11080 : 7056);
    zbits::PutBE16(p + 18, dvd ? 22160 : 7056);
    zbits::PutBE16(p + 20, dvd ? 11080 : 5644);
    size = 30;
  } else if (page == 0x05) {
    std::memcpy(p, m_writePage, sizeof m_writePage);
    size = sizeof m_writePage;
  } else if (page == 0x01) {
    std::memcpy(p, m_recoveryPage, sizeof m_recoveryPage);
    // Page control 2 asks for default values: for the recovery page these are the constructor's
    // settings, whatever the host has selected since.
    if (control == 2) {
      p[2] = 0x00;
      p[3] = 0x10;
    }
    size = sizeof m_recoveryPage;
  } else {
    return Fail(5, 0x24, 0x00);
  }
  // The length field leaves out its own two bytes: a 30-byte page behind the 8-byte header gives
  // 36.
  zbits::PutBE16(b, static_cast<uint16_t>(size + 6));
  if (d && len) {
    std::memset(d, 0, len);
    std::memcpy(d, b, std::min<uint32_t>(size + 8, len));
  }
  return 0;
}

int32_t Drive::ModeSelect(const uint8_t* d, uint32_t len) {
  // The least that makes sense is the 8-byte header plus the page's code and length bytes.
  if (!d || len < 10) return Fail(5, 0x1A, 0x00);
  const uint8_t* p = d + 8;
  // Takes the smaller of what was sent and what the page claims, so the copy below never reads
  // past the host's data.
  uint32_t size = std::min<uint32_t>(len - 8, static_cast<uint32_t>(p[1]) + 2);
  switch (p[0] & 0x3F) {
    case 0x05: {
      int writeType = p[2] & 0x0F;
      if (writeType > 3) return Fail(5, 0x26, 0x00);
      // DVD-R and DVD-RW accept only write types 0 and 2; types 1 and 3 pass for other media.
      if (IsDvd() && (m_medium == Medium::kDvdR || m_medium == Medium::kDvdRw) && writeType != 0 && writeType != 2)
        return Fail(5, 0x26, 0x00);
      std::memcpy(m_writePage, p, std::min<uint32_t>(size, sizeof m_writePage));
      // Code and length are restored because the host's first byte may carry flag bits and its
      // page may be shorter than the stored one.
      m_writePage[0] = 0x05;
      m_writePage[1] = 0x36;
      return 0;
    }
    case 0x01:
      std::memcpy(m_recoveryPage, p, std::min<uint32_t>(size, sizeof m_recoveryPage));
      return 0;
    default:
      return Fail(5, 0x26, 0x00);
  }
}

int32_t Drive::ReadTrackInfo(const uint8_t* c, uint8_t* d, uint32_t len) {
  if (m_medium == Medium::kNone || m_trayOpen) return Fail(2, 0x3A, 0x00);
  if ((c[1] & 3) != 1) return Fail(5, 0x24, 0x00);
  uint32_t number = zbits::GetBE32(c + 2);
  uint32_t next = m_tracks.empty() ? 1u : static_cast<uint32_t>(m_tracks.back().number + 1);
  const Track* t = nullptr;
  bool blank = false;
  // Number 255 asks for the track being written. On a finalized disc the last track answers;
  // otherwise, with none open, the blank space does. The list cannot be empty when back() is used,
  // since an open track or a finalized disc implies an entry.
  if (number == 255) {
    if (m_discStatus == 2 || m_trackOpen)
      t = &m_tracks.back();
    else
      blank = true;
  } else if (number == next && m_discStatus != 2) {
    blank = true;
  } else {
    for (const Track& k : m_tracks)
      if (static_cast<uint32_t>(k.number) == number) t = &k;
    if (!t) return Fail(5, 0x24, 0x00);
  }
  uint8_t b[48] = {};
  zbits::PutBE16(b, 46);
  // Clamped at 0: a session gap can push the next writable address beyond the capacity, and the
  // unsigned difference would wrap to a huge number.
  uint32_t free = m_capacity > static_cast<uint32_t>(m_nwa) ? m_capacity - static_cast<uint32_t>(m_nwa) : 0;
  if (blank) {
    b[2] = static_cast<uint8_t>(next);
    b[3] = static_cast<uint8_t>(m_closedSessions + 1);
    b[5] = 0x04;
    b[6] = 0x40 | 1;
    b[7] = 1;
    zbits::PutBE32(b + 8, static_cast<uint32_t>(m_nwa));
    zbits::PutBE32(b + 12, static_cast<uint32_t>(m_nwa));
    zbits::PutBE32(b + 16, free);
    zbits::PutBE32(b + 24, free);
  } else {
    bool open = m_trackOpen && t == &m_tracks.back();
    b[2] = static_cast<uint8_t>(t->number);
    b[3] = static_cast<uint8_t>(t->session);
    b[5] = t->audio ? 0x00 : 0x04;
    b[6] = 1;
    b[7] = open ? 1 : 0;
    zbits::PutBE32(b + 8, static_cast<uint32_t>(t->start));
    // Only the open track has a next writable address and free space; for the others these fields
    // stay 0.
    if (open) {
      zbits::PutBE32(b + 12, static_cast<uint32_t>(m_nwa));
      zbits::PutBE32(b + 16, free);
    }
    zbits::PutBE32(b + 24, static_cast<uint32_t>(t->end - t->start));
    zbits::PutBE32(b + 28, static_cast<uint32_t>(std::max(t->end - 1, 0)));
  }
  if (d && len) {
    std::memset(d, 0, len);
    std::memcpy(d, b, std::min<uint32_t>(sizeof b, len));
  }
  return 0;
}

// Serves format 2, the full TOC, for CDs only. Tracks appear once their session is closed, so a
// disc without a closed session returns an error.
int32_t Drive::ReadToc(const uint8_t* c, uint8_t* d, uint32_t len) {
  if (m_medium == Medium::kNone || m_trayOpen) return Fail(2, 0x3A, 0x00);
  if (!IsCd() || (c[2] & 0x0F) != 2) return Fail(5, 0x24, 0x00);
  // Room for the header, which is filled in last, when the total size and last session are known.
  std::vector<uint8_t> b(4);
  int sessions = 0;
  for (int s = 1; s <= m_closedSessions; ++s) {
    std::vector<const Track*> list;
    for (const Track& t : m_tracks)
      if (t.session == s) list.push_back(&t);
    if (list.empty()) continue;
    sessions = s;
    auto add = [&](uint8_t ctl, uint8_t point, uint8_t pm, uint8_t ps, uint8_t pf) {
      uint8_t e[11] = {static_cast<uint8_t>(s), static_cast<uint8_t>(0x10 | ctl), 0, point, 0, 0, 0, 0, pm, ps, pf};
      b.insert(b.end(), e, e + 11);
    };
    uint8_t ctl = list.front()->audio ? 0 : 4;
    // Each session lists its first track (0xA0), last track (0xA1) and lead-out (0xA2) before the
    // tracks themselves, in 11-byte entries with binary times. One session with one track makes 4
    // + 4 * 11 = 48 bytes and a length field of 46.
    add(ctl, 0xA0, static_cast<uint8_t>(list.front()->number), 0, 0);
    add(ctl, 0xA1, static_cast<uint8_t>(list.back()->number), 0, 0);
    uint8_t m[3];
    Msf(list.back()->end, m, false);
    add(ctl, 0xA2, m[0], m[1], m[2]);
    for (const Track* t : list) {
      Msf(t->start, m, false);
      add(t->audio ? 0 : 4, static_cast<uint8_t>(t->number), m[0], m[1], m[2]);
    }
  }
  if (sessions == 0) return Fail(5, 0x24, 0x00);
  zbits::PutBE16(b.data(), static_cast<uint16_t>(b.size() - 2));
  b[2] = 1;
  b[3] = static_cast<uint8_t>(sessions);
  if (d && len) {
    std::memset(d, 0, len);
    std::memcpy(d, b.data(), std::min<size_t>(b.size(), len));
  }
  return 0;
}

// Puts together just the sector parts that the flags in byte 9 select, one sector after another.
// For a mode 1 sector with all parts that is 12 + 4 + 2,048 + 288 = 2,352 bytes; mode 2 adds the
// 8-byte subheader and ends with 280.
int32_t Drive::ReadCd(const uint8_t* c, uint8_t* d, uint32_t len) {
  if (m_medium == Medium::kNone || m_trayOpen) return Fail(2, 0x3A, 0x00);
  if (!IsCd()) return Fail(5, 0x64, 0x00);
  int32_t lba = static_cast<int32_t>(zbits::GetBE32(c + 2));
  uint32_t blocks = (static_cast<uint32_t>(c[6]) << 16) | (c[7] << 8) | c[8];
  bool sync = c[9] & 0x80, user = c[9] & 0x10, edc = c[9] & 0x08;
  int headers = (c[9] >> 5) & 3, sub = c[10] & 7;
  // Subchannel 0 is none, 1 the raw 96 bytes and 2 the formatted Q; other values are refused.
  if (sub > 2) return Fail(5, 0x24, 0x00);
  uint32_t at = 0;
  for (uint32_t i = 0; i < blocks; ++i) {
    int32_t l = lba + static_cast<int32_t>(i);
    if (l < -150 || l >= RecordedEnd()) return Fail(5, 0x21, 0x00);
    bool pregap = false;
    const Track* t = TrackAt(l, &pregap);
    uint8_t s[kRaw];
    ReadRaw(l, s);
    uint8_t out[kRaw + 96];
    uint32_t n = 0;
    // An audio sector has no sync, header or check bytes, so only the user data flag counts and
    // yields the full 2,352 bytes.
    if (t && t->audio) {
      if (user) {
        std::memcpy(out, s, kRaw);
        n = kRaw;
      }
    } else {
      uint8_t mode = s[15];
      if (sync) {
        std::memcpy(out + n, s, 12);
        n += 12;
      }
      if (headers & 1) {
        std::memcpy(out + n, s + 12, 4);
        n += 4;
      }
      if ((headers & 2) && mode == 2) {
        std::memcpy(out + n, s + 16, 8);
        n += 8;
      }
      uint32_t dataAt = mode == 2 ? 24 : 16;
      if (user) {
        std::memcpy(out + n, s + dataAt, 2048);
        n += 2048;
      }
      if (edc) {
        std::memcpy(out + n, s + dataAt + 2048, kRaw - dataAt - 2048);
        n += kRaw - dataAt - 2048;
      }
    }
    if (sub) {
      uint8_t q[12];
      MakeQ(l, q);
      // Formatted Q is the 12 bytes from MakeQ padded with zeros to 16.
      if (sub == 2) {
        std::memset(out + n, 0, 16);
        std::memcpy(out + n, q, 12);
        n += 16;
      } else {
        // In raw form each byte holds one bit of all eight channels: bit 7 is P, set here in
        // pregaps, and bit 6 is Q. The 96 bytes thus carry the 96 bits of Q, highest bit first.
        for (int k = 0; k < 96; ++k) {
          uint8_t bits = static_cast<uint8_t>(pregap ? 0x80 : 0);
          if (q[k / 8] & (0x80 >> (k % 8))) bits |= 0x40;
          out[n + k] = bits;
        }
        n += 96;
      }
    }
    // Checked per sector because sizes can differ between tracks; sectors before the one that no
    // longer fits are already in the buffer.
    if (at + n > len) return Fail(5, 0x24, 0x00);
    std::memcpy(d + at, out, n);
    at += n;
  }
  return 0;
}

// ---- the transport rig -----------------------------------------------------------------

Rig::Rig(std::vector<Drive*> drives) : m_drives(std::move(drives)) {
  // Connects the library's device calls to the emulated drives. The lambdas capture nothing so
  // that they convert to plain function pointers, and the rig reaches them through `context`. The
  // drives are held by pointer and must outlive the rig.
  m_transport.context = this;
  m_transport.open = [](void* context, int32_t number, void** drive) -> int32_t {
    auto* rig = static_cast<Rig*>(context);
    // Device numbers start at 25: 25 is the first drive in the list, 26 the second, and numbers
    // outside it give ENOENT.
    int32_t index = number - 25;
    if (index < 0 || index >= static_cast<int32_t>(rig->m_drives.size())) return ENOENT;
    *drive = rig->m_drives[static_cast<size_t>(index)];
    return 0;
  };
  // Nothing to release: a drive keeps its medium and state between one open and the next.
  m_transport.close = [](void*, void*) {};
  m_transport.send = [](void*, void* drive, const uint8_t* cdb, uint32_t cdbLength, uint8_t* sense, uint32_t senseSize,
                        void* data, uint32_t dataLength, int toDrive, uint8_t* status) -> int32_t {
    return static_cast<Drive*>(drive)->Command(cdb, cdbLength, sense, senseSize, data, dataLength, toDrive, status);
  };
  OsWrap_SetDeviceTransport(&m_transport);
}

// Withdraws the transport before m_transport goes away, as the library was given a pointer to that
// member.
Rig::~Rig() { OsWrap_SetDeviceTransport(nullptr); }

namespace {
// Stands in for the library's sleeps: it yields the processor instead of waiting, so pauses cost
// tests no real time.
void NoPause(uint32_t) { std::this_thread::yield(); }
}  // namespace

// For the lifetime of the object, sleeps are replaced, echo to standard output is off and the log
// goes to `logPath`.
QuietLibrary::QuietLibrary(const std::string& logPath) {
  OsWrap_SetSleepHookForTest(NoPause);
  OsWrap_SetStdoutEcho(false);
  OsWrap_SetLogPathForTest(logPath.c_str());
}

// Clears the sleep hook and log path and turns the echo on, whatever they were before the
// constructor ran; nested objects would therefore end each other's settings.
QuietLibrary::~QuietLibrary() {
  OsWrap_SetSleepHookForTest(nullptr);
  OsWrap_SetLogPathForTest(nullptr);
  OsWrap_SetStdoutEcho(true);
}

}  // namespace mmcemu
