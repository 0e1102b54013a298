#include "backup/cd/ArcCdFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "backup/cd/BootImage.h"
#include "bio/TextLog.h"
#include "bio/TimeUtil.h"
#include "cdb/CdbHostTree.h"
#include "cdb/CdbRecords.h"
#include "cdb/Ccdb_ContentReader.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/OsWrap.h"
#include "cdb/cdb.h"
#include "engine/core/BurnServices.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/VObject.h"
#include "platform/mirlo/mirlo.h"
#include "vossel/vossel.h"
#include "zynkapi/zynkapi.h"

namespace cdarc {
namespace {

DiscCallback g_callback = nullptr;
void* g_context = nullptr;
DiscOptions g_options;
EngineError g_refusal = zerr::kSuccess;  // why the run's first disc could not begin
CdProgressFunc g_progress = nullptr;
std::uint32_t g_progressValue = 0;
bool g_ownLibrary = false;
std::uint32_t g_emulatorBlocks = 0;

// The run of discs: discs finished, parts named so far (across discs), the
// volume names handed out, the write-speed mode.
std::uint32_t g_disc = 0, g_partCounter = 0, g_nextVolume = 0, g_speedMode = 0;

struct StatusRow {
  std::int32_t status;
  EngineError error;
};
constexpr StatusRow kStatusTable[] = {
    {0, 0},          {12, 65562},     {5, 69648},      {4, 69649},      {22, 69642},
    {77, 69653},     {15, 65553},     {14, 69650},     {16, 69651},     {123, 69652},
    {34, 69654},     {27, 69655},     {103, 65681},
};
constexpr EngineError kUndefined = 69656;
constexpr EngineError kCannotCreate = 65563;
constexpr std::int32_t kNoLibrary = 77;

constexpr const char* kMediaNames[] = {"",
                                       "CD-ROM",
                                       "CD-R",
                                       "CD-RW",
                                       "DVD-ROM",
                                       "DVD-R",
                                       "DVD-RAM",
                                       "DVD-RW RO",
                                       "DVD-RW SR",
                                       "DVD+RW",
                                       "DVD+R",
                                       "DD (Double Density) CD-ROM",
                                       "DD (Double Density) CD-R",
                                       "DD (Double Density) CD-RW"};

// Session flags: optimum power calibration, eject after the session, the
// library's own handling of DVD+RW and DVD-RAM.
constexpr std::int32_t kSessionFlags = 0x980;
// Room kept free on every disc, the size of a part and the least a last,
// smaller part may have.
constexpr std::uint64_t kReservedBytes = 20971520, kPartBytes = 524288000, kSmallestPartBytes = 3145728;
constexpr std::uint32_t kRunBlocks = 16;
constexpr std::uint32_t kBlock = 2048;

// The capability a burner needs for a media type, 0 for types it never writes.
std::uint32_t NeededCapability(std::uint32_t type) {
  switch (type) {
    case cdbmedia::kCdR: case cdbmedia::kDdCdR: return cdbburner::kCdR;
    case cdbmedia::kCdRw: case cdbmedia::kDdCdRw: return cdbburner::kCdRw;
    case cdbmedia::kDvdR: return cdbburner::kDvdR;
    case cdbmedia::kDvdRwRestricted: case cdbmedia::kDvdRwSequential: return cdbburner::kDvdRw;
    case cdbmedia::kDvdRam: return cdbburner::kDvdRam;
    case cdbmedia::kDvdPlusR: return cdbburner::kDvdPlusR;
    case cdbmedia::kDvdPlusRw: return cdbburner::kDvdPlusRw;
    case cdbmedia::kBdR: return cdbburner::kBdR;
    case cdbmedia::kBdRe: return cdbburner::kBdRe;
    default: return 0;
  }
}

bool WriteOnce(std::uint32_t type) {
  return type == cdbmedia::kCdR || type == cdbmedia::kDdCdR || type == cdbmedia::kDvdR ||
         type == cdbmedia::kDvdPlusR || type == cdbmedia::kBdR;
}

// Rewritable media the library writes over as they are.
bool UsedAsTheyAre(std::uint32_t type) {
  return type == cdbmedia::kDvdPlusRw || type == cdbmedia::kDvdRam || type == cdbmedia::kBdRe;
}

bool IsEmulator(std::uint8_t burner) { return burner == kCdEmulator || burner == kDvdEmulator; }

bool EmulatorsOffered() {
  CStep* root = engine::RootStep();
  return root && (root->StartFlags() & kStartCdbEmulator);
}

int Ask(int code, void* text = nullptr, void* file = nullptr) {
  return g_callback ? g_callback(code, g_context, text, file) : 0;
}
void* AsText(std::intptr_t value) { return reinterpret_cast<void*>(value); }

// The creation time in UTC: its GMT offset is 0.
void IsoDateNow(std::uint8_t out[7]) {
  std::uint8_t y = 0, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  GetCurrentDateTime(&y, &mo, &d, &h, &mi, &s);
  const std::uint8_t v[7] = {y, mo, d, h, mi, s, 0};
  std::memcpy(out, v, 7);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
// The name with what follows its last '.' replaced (a '.' added when it has none).
std::string WithExtension(const std::string& name, const char* extension) {
  const auto dot = name.find_last_of('.');
  const auto slash = name.find_last_of("/\\");
  const bool has = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has ? name.substr(0, dot) : name) + "." + extension;
}
std::string PartExtension(std::uint32_t index) {
  if (index == 0) return "ZQA";
  char text[16];
  std::snprintf(text, sizeof text, "%0.3X", index);
  return text;
}

bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return true;
  std::string at;
  std::size_t i = 0;
  while (i <= folder.size()) {
    const std::size_t next = folder.find('/', i);
    const std::size_t end = next == std::string::npos ? folder.size() : next;
    at = folder.substr(0, end);
    if (!at.empty() && ::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (next == std::string::npos) break;
    i = next + 1;
  }
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file's content held in memory.
class MemoryReader final : public Ccdb_ContentReader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> data) : m_data(std::move(data)) {}
  int32_t GetData(uint32_t lba, void* buffer, CDB_CONTENT_NAME*) override {
    std::memset(buffer, 0, kCdbBlock);
    const std::uint64_t at = std::uint64_t{lba} * kCdbBlock;
    if (at < m_data.size()) std::memcpy(buffer, m_data.data() + at, std::min<std::uint64_t>(kCdbBlock, m_data.size() - at));
    return 0;
  }
  uint32_t GetSize(uint32_t* high) override {
    if (high) *high = 0;
    return static_cast<uint32_t>(m_data.size());
  }
  uint32_t GetSizeInLBs() override { return static_cast<uint32_t>((m_data.size() + kCdbBlock - 1) / kCdbBlock); }

 private:
  std::vector<std::uint8_t> m_data;
};

struct Entry {
  std::string name;
  std::vector<std::uint8_t> data;  // memory entries
  std::uint32_t value = 0;         // callback files
  std::uint64_t length = 0;
  bool callback = false;
  Ccdb_RockRidgeTreeNode* node = nullptr;
  std::uint32_t first = 0, blocks = 0;
};

struct Part {
  Ccdb_RockRidgeTreeNode* node = nullptr;
  std::uint32_t blocks = 0;
  std::uint64_t bytes = 0;
  std::uint32_t first = 0;
  std::string name;
  std::uint32_t index = 0;
};

// A session the library's text reaches the disc log through.
int DiscLogSink(const char* text) { return WriteDiscLog(text ? text : ""); }

// The media name and the vendor and product texts travel to the owner as
// registered buffers.
class TextBuffer {
 public:
  explicit TextBuffer(const char* text) : m_text(text ? text : "") {
    m_buffer = ZRecordBuffer{m_text.data(), static_cast<std::uint32_t>(m_text.size() + 1)};
    m_handle = RegisterBuffer(&m_buffer);
  }
  ~TextBuffer() { UnregisterBuffer(m_handle); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  std::uint32_t Handle() const { return m_handle; }

 private:
  std::string m_text;
  ZRecordBuffer m_buffer{};
  ZHandle m_handle = 0;
};

}  // namespace

// The one disc being written.
class DiscWriter {
 public:
  DiscWriter(std::uint8_t burner, std::uint32_t speedMode, std::uint64_t oneFileBytes, bool noParts = false)
      : m_burner(burner), m_speedMode(speedMode), m_oneFileBytes(oneFileBytes), m_noParts(noParts) {}
  ~DiscWriter() {
    if (m_sessionOpen) {
      m_abort = true;
      (void)Finish();
    }
    DestroyImage();
    if (m_fd >= 0) ::close(m_fd);
  }
  DiscWriter(const DiscWriter&) = delete;
  DiscWriter& operator=(const DiscWriter&) = delete;

  bool SessionOpen() const { return m_sessionOpen; }
  bool OneFile() const { return m_oneFileBytes != 0; }
  bool Building() const { return m_fs != nullptr && !m_laidOut; }
  std::size_t CurrentPart() const { return m_current; }
  std::size_t PartCount() const { return m_parts.size(); }
  const Part* PartAt(std::size_t i) const { return i < m_parts.size() ? &m_parts[i] : nullptr; }
  void SetAbort() { m_abort = true; }

  EngineError OpenBurner();
  EngineError BuildImage(const std::string& name);
  EngineError BeginPart(std::uint64_t* capacity);
  EngineError Append(const void* data, std::size_t length);
  EngineError EndPart(std::uint64_t written, bool* discDone);
  EngineError Finish();
  EngineError AddEntry(Entry entry);

 private:
  EngineError CheckMedia();
  EngineError WriteUntil(std::uint32_t end, bool report);
  EngineError PadBlock();
  EngineError FlushRun();
  EngineError WriteIso(const std::uint8_t* data, std::size_t length);
  EngineError CreateIsoFile();
  EngineError AddNode(Entry& e, Ccdb_RockRidgeFileSystem* rr);
  EngineError PlanParts(const std::string& name);
  EngineError Cancel();
  void DestroyImage() {
    delete m_fs;
    m_fs = nullptr;
  }
  bool InParts(std::uint32_t block) const {
    for (const Part& p : m_parts)
      if (block >= p.first && block - p.first < p.blocks) return true;
    for (const Entry& e : m_entries)
      if (e.callback && block >= e.first && block - e.first < e.blocks) return true;
    return false;
  }

  std::uint8_t m_burner;
  std::uint32_t m_speedMode;
  std::uint64_t m_oneFileBytes;
  bool m_noParts;  // a disc of the owner's files alone
  bool m_abort = false;
  std::vector<Entry> m_entries;  // memory entries and callback files
  CDB_BURNER_INFO m_burnerInfo{};
  CDB_MEDIA_INFO m_media{};
  std::uint32_t m_blockSize = kBlock;
  std::int64_t m_freeBlocks = 0, m_blocksLeft = 0;
  std::uint32_t m_imageFirst = 0, m_imageBlocks = 0;
  Ccdb_BaseFileSystem* m_fs = nullptr;
  bool m_laidOut = false;
  bool m_imageMode = false;
  int m_fd = -1;
  std::string m_isoPath;
  std::uint64_t m_isoBytes = 0;
  bool m_sessionOpen = false, m_librarySession = false;
  std::uint16_t m_speed = 0;
  std::string m_archiveName;
  std::vector<Part> m_parts;
  std::size_t m_current = 0;
  std::uint8_t m_date[7] = {};
  std::vector<std::uint8_t> m_run;
  std::size_t m_fill = 0;
  std::uint64_t m_bytes = 0;  // sent since the image's first block
};

namespace {
DiscWriter* g_writer = nullptr;

void DeleteWriter() {
  delete g_writer;
  g_writer = nullptr;
}
}  // namespace

EngineError DiscWriter::CheckMedia() {
  for (;;) {
    CDB_MEDIA_INFO media{};
    int problem = -1;
    if (cdbGetMediaInfo(m_burner, &media) != 0) {
      problem = kNoUsableMedia;
    } else {
      const std::uint32_t needed = NeededCapability(media.mediaType);
      const bool empty = media.blank != 0 && media.recordedBlocks == 0;
      if (!needed || !(m_burnerInfo.flags & needed) || (WriteOnce(media.mediaType) && !empty)) {
        problem = kMediaNotWritable;
      } else if (!empty && !UsedAsTheyAre(media.mediaType) && !WriteOnce(media.mediaType)) {
        problem = kMediaNotEmpty;
      } else {
        m_media = media;
        m_blockSize = media.blockLength ? media.blockLength : kBlock;
        return zerr::kSuccess;
      }
    }
    if (problem != kMediaNotEmpty) (void)cdbEjectDisc(m_burner);
    const int answer = Ask(kCodeMediaProblem, AsText(problem), AsText(static_cast<std::intptr_t>(g_disc) + 1));
    if (answer == 0) {
      Ask(kCodeCancelled);
      return zerr::kAborted;
    }
    if (problem == kMediaNotEmpty && (answer == 1 || answer == 2)) {
      Ask(kCodeErasing, AsText(answer - 1));
      if (const std::int32_t s = cdbErase(m_burner, answer == 1 ? 1 : 0)) return MapCdbStatus(s);
    } else if (problem == kMediaNotEmpty && answer == 3) {
      (void)cdbEjectDisc(m_burner);
    }
    if (problem != kMediaNotEmpty || answer == 3) (void)cdbLoadDisc(m_burner);
  }
}

EngineError DiscWriter::OpenBurner() {
  Ask(kCodeOpening);
  m_run.assign(std::size_t{kRunBlocks} * kBlock, 0);
  std::uint32_t freeBlocks = 0;
  if (IsEmulator(m_burner)) {
    m_imageMode = true;
    const bool dvd = m_burner == kDvdEmulator;
    m_burnerInfo.flags = dvd ? 96 : 3;
    const char* product = getMessage(dvd ? 334 : 333);
    std::snprintf(m_burnerInfo.productId, sizeof m_burnerInfo.productId, "%s",
                  product ? product : (dvd ? "DVD Burner Emulator" : "CD Burner Emulator"));
    m_media.mediaType = dvd ? cdbmedia::kDvdPlusR : cdbmedia::kCdR;
    m_media.blockLength = kBlock;
    m_media.blank = 1;
    freeBlocks = g_emulatorBlocks ? g_emulatorBlocks : (dvd ? kDvdEmulatorBlocks : kCdEmulatorBlocks);
    m_media.capacity = static_cast<std::int32_t>(freeBlocks);
  } else if (const std::int32_t s = cdbGetBurnerInfo(m_burner, &m_burnerInfo)) {
    return MapCdbStatus(s);
  }
  {
    TextBuffer vendor(m_burnerInfo.vendorId), product(m_burnerInfo.productId);
    std::uint32_t words[3] = {vendor.Handle(), product.Handle(), m_burnerInfo.flags};
    Ask(kCodeBurnerKnown, words);
  }
  if (!m_imageMode) {
    ZRETURN_IF_ERROR(CheckMedia());
    std::uint16_t curRead = 0, maxRead = 0, curWrite = 0, maxWrite = 0;
    if (const std::int32_t s = cdbGetSpeeds(m_burner, &curRead, &maxRead, &curWrite, &maxWrite)) return MapCdbStatus(s);
    if (m_speedMode != 3) {
      const std::uint16_t speed = m_speedMode == 1 ? static_cast<std::uint16_t>(maxWrite / 2)
                                  : m_speedMode == 2 ? std::uint16_t{1}
                                                     : maxWrite;
      if (const std::int32_t s = cdbSetSpeeds(m_burner, curRead, speed)) return MapCdbStatus(s);
      if (const std::int32_t s = cdbGetSpeeds(m_burner, &curRead, &maxRead, &curWrite, &maxWrite))
        return MapCdbStatus(s);
    }
    if (const std::int32_t s = cdbOpenSession(m_burner, kSessionFlags, 1)) return MapCdbStatus(s);
    m_librarySession = true;
    std::int32_t free = 0, next = 0;
    std::int16_t speed = 0;
    if (const std::int32_t s = cdbGetSessionInfo(&free, &speed, &next)) return MapCdbStatus(s);
    freeBlocks = free > 0 ? static_cast<std::uint32_t>(free) : 0;
    m_imageFirst = static_cast<std::uint32_t>(next > 0 ? next : 0);
    m_speed = static_cast<std::uint16_t>(speed);
  }
  m_sessionOpen = true;
  // A block size other than the image's cannot carry it.
  if (m_blockSize != kBlock) return MapCdbStatus(cdbstatus::kInvalid);
  m_freeBlocks = std::int64_t{freeBlocks} - static_cast<std::int64_t>(kReservedBytes / m_blockSize);
  TextBuffer mediaName(MediaTypeName(m_media.mediaType));
  std::uint32_t session[3] = {m_speed, static_cast<std::uint32_t>(std::max<std::int64_t>(m_freeBlocks, 0)),
                              mediaName.Handle()};
  Ask(kCodeSessionOpen, session);
  return zerr::kSuccess;
}

EngineError DiscWriter::AddEntry(Entry entry) {
  const std::uint64_t blocks = (entry.length + kBlock - 1) / kBlock;
  if (entry.name.empty() || static_cast<std::int64_t>(blocks) >= m_blocksLeft) return zerr::kBadParameter;
  m_blocksLeft -= static_cast<std::int64_t>(blocks);
  m_entries.push_back(std::move(entry));
  return zerr::kSuccess;
}

EngineError DiscWriter::AddNode(Entry& e, Ccdb_RockRidgeFileSystem* rr) {
  Ccdb_ContentReader* reader =
      e.callback ? static_cast<Ccdb_ContentReader*>(new (std::nothrow) Ccdb_ZeroFileReader(
                       static_cast<std::uint32_t>(e.length), static_cast<std::uint32_t>(e.length >> 32)))
                 : new (std::nothrow) MemoryReader(e.data);
  if (!reader) return zerr::kNoMemory;
  char id[40];
  rr->TruncateName(id, 0, e.name.c_str());
  std::int32_t s = rr->CreateRockRidgeTreeNode(0, 0, reader, m_date, id, e.name, CdbRrMakePx(0100644, 1, 0, 0),
                                               CdbRrMakeTf(m_date, m_date, m_date), &e.node);
  if (s) {
    delete reader;
    e.node = nullptr;
  } else if ((s = m_fs->GetRootNode()->AddChildNode(e.node)) != 0) {
    delete e.node;
    e.node = nullptr;
  }
  return MapCdbStatus(s);
}

EngineError DiscWriter::PlanParts(const std::string& name) {
  m_parts.clear();
  const std::uint32_t capacity = static_cast<std::uint32_t>(kPartBytes / m_blockSize);
  const std::uint32_t smallest = static_cast<std::uint32_t>(kSmallestPartBytes / m_blockSize);
  const std::int64_t left = std::max<std::int64_t>(m_blocksLeft, 0);
  std::vector<std::uint32_t> sizes;
  if (m_noParts) return zerr::kSuccess;
  if (OneFile()) {
    const std::uint64_t need = (m_oneFileBytes + m_blockSize - 1) / m_blockSize;
    if (static_cast<std::int64_t>(need) > left) return MapCdbStatus(cdbstatus::kTooBig);
    sizes.push_back(static_cast<std::uint32_t>(need));
  } else {
    for (std::int64_t n = left / capacity; n > 0; --n) sizes.push_back(capacity);
    const std::uint32_t rest = static_cast<std::uint32_t>(left % capacity);
    if (rest >= smallest) sizes.push_back(rest);
  }
  if (sizes.empty()) return zerr::kNoMemory;  // no part fits
  const std::string base = BaseName(name);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Part p;
    p.blocks = sizes[i];
    if (OneFile()) {
      p.bytes = m_oneFileBytes;
      p.name = base;
    } else {
      p.bytes = std::uint64_t{p.blocks} * m_blockSize;
      p.index = g_partCounter++;
      p.name = WithExtension(base, PartExtension(p.index).c_str());
    }
    m_parts.push_back(p);
  }
  return zerr::kSuccess;
}

EngineError DiscWriter::BuildImage(const std::string& name) {
  if (!m_sessionOpen) return zerr::kAborted;
  m_archiveName = name;
  m_blocksLeft = m_freeBlocks;
  // A bootable disc carries the boot image of the ISO image the settings
  // name; without one it is refused, never written as an ordinary disc.
  const bool bootWanted = g_options.bootableDiscs == 2 || (g_options.bootableDiscs == 1 && g_disc == 0);
  DiscBootImage boot;
  if (bootWanted) {
    std::string path = g_options.bootImage;
    if (!path.empty() && path[0] != '/') path = EngineFolder() + path;
    if (const EngineError e = ReadDiscBootImage(path, &boot)) {
      WriteDiscLog(("No boot image for a bootable disc in \"" + path + "\"\n").c_str());
      return e;
    }
  }
  IsoDateNow(m_date);
  CdbImageOptions options;
  options.kind = CdbImageKind::kRockRidge;
  options.longNames = 1;
  if (const std::int32_t s = CdbCreateImageFileSystem(options, &m_fs)) return MapCdbStatus(s);
  auto* rr = dynamic_cast<Ccdb_RockRidgeFileSystem*>(m_fs);
  if (!rr) return MapCdbStatus(cdbstatus::kBadState);

  char labels[kLabelRecordSize] = {};
  Ask(kCodeLabels, labels);
  if (bootWanted) std::memcpy(labels + kLabelVolumeId, "VANDREL", 8);
  const std::string volumeId(labels + kLabelVolumeId, strnlen(labels + kLabelVolumeId, 32));
  const std::string volumeSet(labels + kLabelVolumeSet, strnlen(labels + kLabelVolumeSet, 128));
  const std::string abstractId(labels + kLabelAbstract, strnlen(labels + kLabelAbstract, 37));
  if (const std::int32_t s = rr->PutVolumeIdentifier(volumeId.c_str())) return MapCdbStatus(s);
  const char* application = bootWanted ? "VANDREL_CD;VANDREL_BOOTABLE;" : "VANDREL_CD;";
  if (const std::int32_t s = rr->PutISO9660Labels(nullptr, volumeSet.c_str(), nullptr, nullptr, application, nullptr,
                                                  abstractId.c_str(), nullptr))
    return MapCdbStatus(s);
  rr->PutVolumeDates(m_date);
  m_fs->PutFirstLBA(m_imageFirst);

  if (const int answer = Ask(kCodeImageMade)) return static_cast<EngineError>(answer);
  // The boot image is a file of the disc like the owner's memory entries;
  // the catalogue that names it goes with the volume descriptors.
  if (bootWanted) {
    Entry e;
    e.name = "BOOT.IMG";
    e.length = boot.data.size();
    e.data = std::move(boot.data);
    m_entries.push_back(std::move(e));
  }
  // Callback files lie after the parts, memory entries before them: the
  // library lays files out in the reverse order of their adding.
  std::vector<Entry*> memory;
  for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
    if (!it->callback) continue;
    const EngineError e = AddNode(*it, rr);
    if (e && Ask(kCodeAddFailed, const_cast<char*>(it->name.c_str())) != 0) return e;
  }
  for (Entry& e : m_entries) {
    if (e.callback) continue;
    const EngineError r = AddNode(e, rr);
    if (r && Ask(kCodeAddFailed, const_cast<char*>(e.name.c_str())) != 0) return r;
    if (e.node) memory.push_back(&e);
  }
  if (bootWanted) {
    Ccdb_RockRidgeTreeNode* image = m_entries.back().node;
    if (!image) return MapCdbStatus(cdbstatus::kBadState);
    if (const std::int32_t b = rr->AddBootImageFile(1, boot.noEmulation ? 1 : 0, boot.mediaType, boot.loadSegment,
                                                    boot.sectorCount, image))
      return MapCdbStatus(b);
  }
  std::int32_t s = m_fs->Precalculate();
  if (s == 0) s = m_fs->Prepare();
  if (s) return MapCdbStatus(s);
  // The entries' own blocks were taken from the blocks left when they were added.
  std::int64_t contentBlocks = 0;
  for (const Entry& e : m_entries) contentBlocks += static_cast<std::int64_t>((e.length + kBlock - 1) / kBlock);
  const std::int64_t imageBlocks = std::int64_t{m_fs->GetImageSizeInLBs()} + (bootWanted ? 2 : 0);
  m_blocksLeft = m_freeBlocks - imageBlocks;
  (void)contentBlocks;
  ZRETURN_IF_ERROR(PlanParts(name));

  for (Entry* e : memory) m_fs->GetRootNode()->RemoveChildNode(e->node);
  for (auto it = m_parts.rbegin(); it != m_parts.rend(); ++it) {
    auto* reader = new (std::nothrow)
        Ccdb_ZeroFileReader(static_cast<std::uint32_t>(it->bytes), static_cast<std::uint32_t>(it->bytes >> 32));
    if (!reader) return zerr::kNoMemory;
    char id[40];
    rr->TruncateName(id, 0, it->name.c_str());
    s = rr->CreateRockRidgeTreeNode(0, 0, reader, m_date, id, it->name, CdbRrMakePx(0100644, 1, 0, 0),
                                    CdbRrMakeTf(m_date, m_date, m_date), &it->node);
    if (s) {
      delete reader;
      it->node = nullptr;
      return MapCdbStatus(s);
    }
    if ((s = m_fs->GetRootNode()->AddChildNode(it->node)) != 0) {
      delete it->node;
      it->node = nullptr;
      return MapCdbStatus(s);
    }
  }
  for (auto it = memory.rbegin(); it != memory.rend(); ++it)
    if ((s = m_fs->GetRootNode()->AddChildNode((*it)->node)) != 0) return MapCdbStatus(s);
  if ((s = m_fs->Precalculate()) != 0 || (s = m_fs->Prepare()) != 0) return MapCdbStatus(s);
  m_imageBlocks = m_fs->GetImageSizeInLBs();
  // The directory grown by the parts' records must still leave the reserve.
  if (static_cast<std::int64_t>(m_imageBlocks) > m_freeBlocks) return MapCdbStatus(cdbstatus::kTooBig);
  // The parts follow each other in their order, the callback files after them.
  std::uint32_t expect = 0;
  for (Part& p : m_parts) {
    p.first = p.node->GetLocation();
    if (p.first < m_imageFirst || (expect && p.first != expect)) return MapCdbStatus(cdbstatus::kBadState);
    expect = p.first + p.blocks;
  }
  for (Entry& e : m_entries) {
    if (!e.node) continue;
    e.first = e.node->GetLocation();
    e.blocks = static_cast<std::uint32_t>((e.length + kBlock - 1) / kBlock);
    if (e.callback && e.first < expect) return MapCdbStatus(cdbstatus::kBadState);
  }
  m_laidOut = true;
  if (!m_imageMode) {
    if ((s = cdbCreateFile("DbImage", static_cast<std::int32_t>(m_imageBlocks))) != 0) return MapCdbStatus(s);
  } else {
    ZRETURN_IF_ERROR(CreateIsoFile());
  }
  if (const int answer = Ask(kCodeImageLaidOut)) return static_cast<EngineError>(answer);
  return zerr::kSuccess;
}

EngineError DiscWriter::CreateIsoFile() {
  const std::string name = BaseName(m_archiveName);
  const auto dot = name.find_last_of('.');
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%u.iso", unsigned(g_disc));
  const std::string file = (dot == std::string::npos ? name : name.substr(0, dot)) + suffix;
  std::string folder = g_options.isoFolder;
  if (folder.empty()) {
    LayoutSettings settings{};
    CopyCurrentSettings(&settings);
    folder.assign(settings.isoDirectory, strnlen(settings.isoDirectory, sizeof settings.isoDirectory));
  }
  if (folder.empty()) folder = FolderOf(m_archiveName);
  if (folder.empty()) folder = ".";
  if (!MakeFolders(folder)) return kCannotCreate;
  m_isoPath = folder;
  if (m_isoPath.back() != '/' && m_isoPath.back() != '\\') m_isoPath += '/';
  m_isoPath += file;
  Ask(kCodeIsoFile, const_cast<char*>(m_isoPath.c_str()));
  m_fd = utf8_creat(m_isoPath.c_str(), 0600);
  if (m_fd < 0) return kCannotCreate;
  return zerr::kSuccess;
}

EngineError DiscWriter::WriteIso(const std::uint8_t* data, std::size_t length) {
  // Zero runs stay holes: parts not yet filled cost no room in the file.
  const bool zero = std::all_of(data, data + length, [](std::uint8_t b) { return b == 0; });
  if (zero) {
    if (::lseek(m_fd, static_cast<off_t>(length), SEEK_CUR) < 0) return MapCdbStatus(5);
  } else if (utf8_write(m_fd, data, length) != static_cast<ssize_t>(length)) {
    return MapCdbStatus(5);
  }
  m_isoBytes += length;
  return zerr::kSuccess;
}

EngineError DiscWriter::FlushRun() {
  if (!m_fill) return zerr::kSuccess;
  EngineError e = zerr::kSuccess;
  if (m_imageMode)
    e = WriteIso(m_run.data(), m_fill);
  else
    e = MapCdbStatus(cdbWrite(m_run.data(), static_cast<std::int32_t>(m_fill)));
  m_fill = 0;
  return e;
}

EngineError DiscWriter::Append(const void* data, std::size_t length) {
  if (m_abort) return zerr::kAborted;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length) {
    const std::size_t n = std::min(length, m_run.size() - m_fill);
    std::memcpy(m_run.data() + m_fill, p, n);
    m_fill += n;
    p += n;
    length -= n;
    m_bytes += n;
    if (m_fill == m_run.size()) ZRETURN_IF_ERROR(FlushRun());
  }
  return zerr::kSuccess;
}

EngineError DiscWriter::PadBlock() {
  static const std::uint8_t kZeros[kBlock] = {};
  const std::uint32_t partial = static_cast<std::uint32_t>(m_bytes % kBlock);
  return partial ? Append(kZeros, kBlock - partial) : zerr::kSuccess;
}

EngineError DiscWriter::Cancel() {
  m_abort = true;
  Ask(kCodeCancelled);
  if (!m_imageMode) (void)cdbAbort();
  return zerr::kAborted;
}

EngineError DiscWriter::WriteUntil(std::uint32_t end, bool report) {
  ZRETURN_IF_ERROR(PadBlock());
  const std::uint32_t from = m_imageFirst + static_cast<std::uint32_t>(m_bytes / kBlock);
  if (end <= from) return zerr::kSuccess;
  if (report) {
    std::uint32_t megabytes = static_cast<std::uint32_t>((std::uint64_t{end - from} * kBlock) >> 20);
    Ask(kCodeWriting, AsText(megabytes));
  }
  std::vector<std::uint8_t> block(kBlock);
  int shown = -1;
  for (std::uint32_t b = from; b < end; ++b) {
    if (InParts(b)) {
      std::fill(block.begin(), block.end(), 0);
    } else if (const std::int32_t s = m_fs->GetData(b, block.data())) {
      return MapCdbStatus(s);
    }
    ZRETURN_IF_ERROR(Append(block.data(), kBlock));
    const int percent = static_cast<int>(std::uint64_t{b + 1 - from} * 100 / (end - from));
    if (percent != shown) {
      shown = percent;
      if (Ask(kCodeProgress, AsText(percent)) != 0) return Cancel();
    }
  }
  return zerr::kSuccess;
}

EngineError DiscWriter::BeginPart(std::uint64_t* capacity) {
  if (m_parts.empty() || m_current >= m_parts.size()) return kCannotCreate;
  Part& p = m_parts[m_current];
  // The names handed out next follow the part being written, whichever
  // archive of the run writes it.
  if (!OneFile()) g_nextVolume = p.index;
  Ask(kCodePartBegins, const_cast<char*>(p.name.c_str()));
  ZRETURN_IF_ERROR(WriteUntil(p.first, m_current == 0));
  *capacity = OneFile() ? p.bytes : std::uint64_t{p.blocks} * m_blockSize;
  return zerr::kSuccess;
}

EngineError DiscWriter::EndPart(std::uint64_t written, bool* discDone) {
  *discDone = false;
  EngineError e = m_abort ? zerr::kAborted : zerr::kSuccess;
  // A volume shorter than announced would read back as zeros: never a success.
  if (e == 0 && OneFile() && written != m_oneFileBytes) e = MapCdbStatus(34);
  ++m_current;
  if (e) m_abort = true;
  // A disc of its own ends with its file; a disc of a run ends when its next
  // part is wanted, or with the run, once what follows the parts is known.
  if (e || (OneFile() && m_current >= m_parts.size())) {
    *discDone = true;
    const EngineError finished = Finish();
    return e ? e : finished;
  }
  return zerr::kSuccess;
}

EngineError DiscWriter::Finish() {
  if (!m_sessionOpen) return zerr::kSuccess;
  Ask(kCodeFinishing);
  LayoutSettings settings{};
  CopyCurrentSettings(&settings);
  EngineError e = m_abort ? zerr::kAborted : zerr::kSuccess;
  if (e == 0 && m_laidOut && (!m_parts.empty() || m_noParts)) {
    if (!m_parts.empty()) {
      std::size_t last = m_current ? m_current - 1 : 0;
      if (settings.burnEntireDisc || g_options.fillEveryDisc) last = m_parts.size() - 1;
      last = std::min(last, m_parts.size() - 1);
      e = WriteUntil(m_parts[last].first + m_parts[last].blocks, true);
    }
    for (Entry& entry : m_entries) {
      if (e || !entry.callback || !entry.node) continue;
      e = WriteUntil(entry.first, false);
      if (e) break;
      const std::uint64_t before = m_bytes;
      CArcCDFile file(m_burner, m_speedMode, CArcCDFile::Role::kCallbackFile);
      file.BindCallbackFile(entry.length);
      const int answer = Ask(kCodeCallbackFile, AsText(entry.value), &file);
      if (answer) e = static_cast<EngineError>(answer);
      if (e == 0 && m_bytes - before != entry.length) e = MapCdbStatus(34);
      if (e == 0) e = WriteUntil(entry.first + entry.blocks, false);
    }
    if (e == 0) e = PadBlock();
    if (e == 0) e = FlushRun();
  }
  if (e) m_abort = true;
  if (m_abort && !m_imageMode && m_librarySession) (void)cdbAbort();
  DestroyImage();
  Ask(kCodeClosing);
  if (m_imageMode) {
    if (m_fd >= 0) {
      // The image file has the size its volume descriptor names, parts
      // left empty included (as holes).
      if (!m_abort && ::ftruncate(m_fd, static_cast<off_t>(std::uint64_t{m_imageBlocks} * kBlock)) != 0)
        e = MapCdbStatus(5);
      const int closed = m_abort ? ::close(m_fd) : utf8_close(m_fd);
      m_fd = -1;
      if (closed != 0 && e == 0) e = MapCdbStatus(5);
      // Half an image is no disc.
      if (m_abort || e) ::unlink(m_isoPath.c_str());
    }
  } else if (m_librarySession) {
    const EngineError closedFile = m_abort ? 0 : MapCdbStatus(cdbCloseFile());
    const EngineError closedSession = MapCdbStatus(cdbCloseSession());
    if (e == 0) e = closedFile ? closedFile : closedSession;
    m_librarySession = false;
  }
  if (!m_imageMode) cdbReleaseDevice(m_burner);
  m_sessionOpen = false;
  m_laidOut = false;
  if (!OneFile()) {
    ++g_disc;
    g_nextVolume = g_partCounter;
  }
  return e;
}

// ---- the interface --------------------------------------------------------------

void SetDiscCallback(DiscCallback callback, void* context) {
  g_callback = callback;
  g_context = context;
}
DiscCallback GetDiscCallback() { return g_callback; }
void* GetDiscContext() { return g_context; }
void SetDiscOptions(const DiscOptions& options) {
  g_options = options;
  g_refusal = zerr::kSuccess;
}

EngineError DiscRefusal() { return g_refusal; }

EngineError MapCdbStatus(std::int32_t status) {
  for (const StatusRow& r : kStatusTable)
    if (r.status == status) return r.error;
  return kUndefined;
}

const char* MediaTypeName(std::uint32_t type) {
  return type < sizeof kMediaNames / sizeof kMediaNames[0] ? kMediaNames[type] : "";
}

EngineError CdInit(CdProgressFunc progress, std::uint32_t value) {
  g_progress = progress;
  g_progressValue = value;
  if (g_progress) g_progress(0, value, 0, 0);
  g_callback = nullptr;
  g_context = nullptr;
  g_disc = 0;
  OpenDiscLog();
  // A library someone else started keeps running as they left it. It is
  // asked quietly: a call into a library not running says so on stdout,
  // where the engine's callers read their answers.
  if (OsWrap_IsInitialized()) {
    g_ownLibrary = false;
    return zerr::kSuccess;
  }
  const std::int32_t s = cdbInit(1024, 1, DiscLogSink);
  g_ownLibrary = s == 0;
  // The library's lines go to the engine's disc log, not to the stdout of
  // the program the engine runs in.
  if (g_ownLibrary) OsWrap_SetStdoutEcho(false);
  return MapCdbStatus(s);
}

EngineError CdDone() {
  if (g_progress) g_progress(1, g_progressValue, 0, 0);
  g_progress = nullptr;
  g_callback = nullptr;
  g_context = nullptr;
  std::int32_t s = 0;
  if (g_ownLibrary) {
    s = cdbDone();
    OsWrap_SetStdoutEcho(true);
  }
  g_ownLibrary = false;
  CloseDiscLog();
  return MapCdbStatus(s);
}

EngineError GetCDBurners(std::uint8_t* list, std::uint8_t* count) {
  if (!count) return zerr::kBadParameter;
  std::uint8_t drives[255];
  std::uint8_t n = sizeof drives;
  // Without the library only the emulators can be offered.
  if (!OsWrap_IsInitialized()) {
    n = 0;
  } else if (const std::int32_t s = cdbGetDrives(drives, &n)) {
    if (s != kNoLibrary) return MapCdbStatus(s);
    n = 0;
  }
  std::uint8_t kept = 0;
  for (std::uint8_t i = 0; i < n; ++i) {
    CDB_BURNER_INFO info{};
    if (cdbGetBurnerInfo(drives[i], &info) == 0 && (info.flags & cdbburner::kAll) != 0) drives[kept++] = drives[i];
  }
  const bool emulators = EmulatorsOffered() && kept <= 253;
  const std::uint8_t total = static_cast<std::uint8_t>(kept + (emulators ? 2 : 0));
  // The room is checked before anything is written.
  if (!list || *count < total) {
    *count = total;
    return zerr::kNoMemory;
  }
  std::memcpy(list, drives, kept);
  if (emulators) {
    list[kept] = kCdEmulator;
    list[kept + 1] = kDvdEmulator;
  }
  *count = total;
  return zerr::kSuccess;
}

EngineError GetBurnerInfo(std::uint8_t* record) {
  if (!record) return zerr::kBadParameter;
  const std::uint8_t burner = record[0];
  std::uint32_t flags = 0;
  char vendor[256] = {}, product[256] = {};
  if (IsEmulator(burner)) {
    const bool dvd = burner == kDvdEmulator;
    flags = dvd ? 96 : 3;
    const char* text = getMessage(dvd ? 334 : 333);
    std::snprintf(product, sizeof product, "%s", text ? text : (dvd ? "DVD Burner Emulator" : "CD Burner Emulator"));
  } else {
    CDB_BURNER_INFO info{};
    if (const std::int32_t s = cdbGetBurnerInfo(burner, &info)) return MapCdbStatus(s);
    flags = info.flags;
    std::snprintf(vendor, sizeof vendor, "%.*s", 255, info.vendorId);
    std::snprintf(product, sizeof product, "%.*s", 255, info.productId);
  }
  std::memcpy(record + 1, &flags, 4);
  std::memcpy(record + 5, vendor, sizeof vendor);
  std::memcpy(record + 261, product, sizeof product);
  return zerr::kSuccess;
}

std::uint32_t GetDiscNumber() { return g_disc; }

std::uint32_t NextPartDisc() {
  const bool full = g_writer && g_writer->SessionOpen() && g_writer->CurrentPart() >= g_writer->PartCount();
  return full ? g_disc + 1 : g_disc;
}

CNAFile* CreateCDArcFile(std::uint8_t burner, std::uint32_t speedMode) {
  g_speedMode = speedMode;
  return new (std::nothrow) CArcCDFile(burner, speedMode, CArcCDFile::Role::kParts);
}

CNAFile* CreateCDSessionFile(std::uint8_t burner, std::uint32_t speedMode) {
  return new (std::nothrow) CArcCDFile(burner, speedMode, CArcCDFile::Role::kOneFile);
}

EngineError AddMemoryData(const void* data, std::uint32_t length, const char* name) {
  if (!g_writer || !g_writer->Building() || !name || (!data && length)) return zerr::kBadParameter;
  Entry e;
  e.name = name;
  if (length) e.data.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
  e.length = length;
  return g_writer->AddEntry(std::move(e));
}

EngineError AddCallbackFile(std::uint32_t value, const char* name, std::uint64_t length) {
  if (!g_writer || !g_writer->Building() || !name || length >= (std::uint64_t{1} << 32)) return zerr::kBadParameter;
  Entry e;
  e.name = name;
  e.value = value;
  e.length = length;
  e.callback = true;
  return g_writer->AddEntry(std::move(e));
}

EngineError NextVolumeName(char* name, std::size_t room, std::uint32_t* disc) {
  if (!name || g_partCounter == 0) return zerr::kAborted;
  const std::string next = WithExtension(name, PartExtension(g_nextVolume + 1).c_str());
  if (next.size() + 1 > room) return zerr::kNoMemory;
  ++g_nextVolume;
  std::memcpy(name, next.c_str(), next.size() + 1);
  // A name past the parts of the disc being written is on the next disc.
  const bool later = g_writer && g_writer->SessionOpen() && g_nextVolume >= g_partCounter;
  if (disc) *disc = later ? g_disc + 1 : g_disc;
  return zerr::kSuccess;
}

std::string GetCurrentPartName(const char* archiveName) {
  if (g_writer) {
    if (const Part* p = g_writer->PartAt(g_writer->CurrentPart())) return p->name;
  }
  return WithExtension(BaseName(archiveName ? archiveName : ""), PartExtension(g_partCounter).c_str());
}

void ResetDiscCounters() { g_disc = g_partCounter = g_nextVolume = g_speedMode = 0; }

EngineError WriteFilesOnlyDisc(std::uint8_t burner, std::uint32_t speedMode, const char* name) {
  if (g_writer || !name || !*name) return zerr::kBadParameter;
  g_writer = new (std::nothrow) DiscWriter(burner, speedMode, 0, true);
  if (!g_writer) return zerr::kNoMemory;
  EngineError e = g_writer->OpenBurner();
  if (e == zerr::kSuccess) e = g_writer->BuildImage(name);
  if (e != zerr::kSuccess) g_writer->SetAbort();
  const EngineError finished = g_writer->Finish();
  DeleteWriter();
  ResetDiscCounters();
  return e ? e : finished;
}

EngineError FinishDisc() {
  EngineError e = zerr::kSuccess;
  if (g_writer) e = g_writer->Finish();
  DeleteWriter();
  ResetDiscCounters();
  return e;
}

void AbortDisc() {
  if (g_writer) {
    g_writer->SetAbort();
    (void)g_writer->Finish();
  }
  DeleteWriter();
  ResetDiscCounters();
}

void SetEmulatorFreeBlocksForTests(std::uint32_t blocks) { g_emulatorBlocks = blocks; }

namespace {

void* OpenVolumeFile(ZYNK::CRWBlock* block, const char* path) { return ZYNKOpenFile(block, ZYNK_PATH_BYTES, path, "r"); }
void CloseVolumeFile(void* file) { (void)ZYNKCloseFile(file); }
EngineError NextPartName(char* name, std::size_t room, std::uint32_t* disc) { return NextVolumeName(name, room, disc); }

constexpr BurnServices kServices = {GetCDBurners,   CreateCDSessionFile, OpenVolumeFile, ZYNKGetFileSize,
                                    ZYNKReadFile,   CloseVolumeFile,     ZYNKGetLastError, CreateCDArcFile,
                                    NextPartName,   GetBurnerInfo};

}  // namespace

void RegisterCdArchive() { SetBurnServices(&kServices); }

void RegisterCdLibraryStart() {
  EngineServices s = GetEngineServices();
  s.cdInit = CdInit;
  s.cdDone = CdDone;
  SetEngineServices(&s);
}

}  // namespace cdarc

// ---- the file object -----------------------------------------------------------------

CArcCDFile::CArcCDFile(std::uint8_t burner, std::uint32_t speedMode, Role role)
    : m_burner(burner), m_speedMode(speedMode), m_role(role) {}

CArcCDFile::~CArcCDFile() {
  // A part left open was not written whole: its disc cannot be finished as
  // if it were. The owner's finish or abort ends the disc; a disc of its
  // own ends here.
  if (m_open && m_role != Role::kCallbackFile && cdarc::g_writer) {
    cdarc::g_writer->SetAbort();
    if (m_role == Role::kOneFile) cdarc::DeleteWriter();
  }
}

int CArcCDFile::SetFileSize(std::uint64_t size) {
  if (m_open) return zerr::kBadParameter;
  m_size = size;
  return 0;
}

int CArcCDFile::OpenCreateFile(const char* name, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (!name || !*name || m_open || m_role == Role::kCallbackFile) return zerr::kBadParameter;
  using cdarc::g_writer;
  if (m_role == Role::kOneFile) {
    // A disc of its own: none may be in the making.
    if (g_writer || m_size == 0) return zerr::kBadParameter;
  }
  if (!g_writer) {
    g_writer = new (std::nothrow) cdarc::DiscWriter(m_burner, m_speedMode, m_role == Role::kOneFile ? m_size : 0);
    if (!g_writer) return zerr::kNoMemory;
  } else if (g_writer->OneFile() != (m_role == Role::kOneFile)) {
    return zerr::kBadParameter;
  } else if (g_writer->CurrentPart() >= g_writer->PartCount() && g_writer->SessionOpen()) {
    // Every part of this disc is written: it is finished, the next one begins.
    const EngineError finished = g_writer->Finish();
    cdarc::DeleteWriter();
    if (finished) {
      cdarc::ResetDiscCounters();
      return static_cast<int>(finished);
    }
    g_writer = new (std::nothrow) cdarc::DiscWriter(m_burner, m_speedMode, 0);
    if (!g_writer) return zerr::kNoMemory;
  }
  EngineError e = zerr::kSuccess;
  if (!g_writer->SessionOpen()) {
    e = g_writer->OpenBurner();
    if (e == zerr::kSuccess) e = g_writer->BuildImage(name);
  }
  std::uint64_t capacity = 0;
  if (e == zerr::kSuccess) e = g_writer->BeginPart(&capacity);
  if (e != zerr::kSuccess) {
    // What failed before the part began leaves no disc behind; its cause
    // outlives the archive's own word for a file it could not create.
    if (cdarc::g_refusal == zerr::kSuccess) cdarc::g_refusal = e;
    g_writer->SetAbort();
    (void)g_writer->Finish();
    cdarc::DeleteWriter();
    if (m_role == Role::kParts) cdarc::ResetDiscCounters();
    return static_cast<int>(e);
  }
  m_size = capacity;
  m_written = 0;
  m_open = true;
  return 0;
}

int CArcCDFile::WriteFile(const void* data, std::uint32_t length) {
  if (!m_open || !cdarc::g_writer) return zerr::kAborted;
  if (!data || length > m_size - m_written) return static_cast<int>(cdarc::MapCdbStatus(cdbstatus::kTooBig));
  const EngineError e = cdarc::g_writer->Append(data, length);
  if (e != zerr::kSuccess) {
    cdarc::g_writer->SetAbort();
    return static_cast<int>(e);
  }
  m_written += length;
  return 0;
}

int CArcCDFile::CloseFile() {
  if (!m_open) return 0;
  m_open = false;
  if (m_role == Role::kCallbackFile) return 0;
  if (!cdarc::g_writer) return zerr::kAborted;
  bool done = false;
  const EngineError e = cdarc::g_writer->EndPart(m_written, &done);
  if (done) cdarc::DeleteWriter();
  return static_cast<int>(e);
}
