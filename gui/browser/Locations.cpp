/*
 * Builds the ordered list of places the file browser offers, turns a place plus its path
 * components into a path and back, and makes the label texts. BuildLocationList merges partitions
 * and CD/DVD drives by sort key, then puts the fixed folders in front and the network shares at
 * the end. Partition pointers in the list belong to the model, so the model must outlive the list.
 * The table of used drive letters and the cursor over it are shared by the whole file:
 * MarkUsedDriveLetters fills the table, and LocationLabel moves the cursor. CPlaceDevice opens an
 * unmounted partition for the path checks.
 */
#include "gui/browser/Locations.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "bio/DiskDescription.h"
#include "common/HandleTable.h"
#include "engine/core/DiskActionRecords.h"
#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/PartitionActions.h"
#include "gui/PartitionHelpers.h"
#include "gui/browser/PathOps.h"
#include "gui/dialogs/MessageBoxes.h"
#include "vossel/vossel.h"
#include "zynkapi/zynkapi.h"

namespace {
constexpr int kLetterCount = 24;  // "C" to "Z"
bool g_usedLetters[kLetterCount];
bool g_letterStarted = false;
int g_nextLetter = 0;

// Mount-table words longer than this are not paths this program takes.
constexpr std::size_t kMountWordRoom = 260;

// Cuts text that does not fit and still terminates it, so a fixed buffer never overflows.
void CopyText(char* to, std::size_t room, const std::string& from) { std::snprintf(to, room, "%s", from.c_str()); }

// Stepping past equal keys keeps places with the same key in the order they were inserted.
void InsertBySortKey(LocationList* list, std::unique_ptr<BrowseLocation> place) {
  auto at = list->begin();
  while (at != list->end() && (*at)->sortKey <= place->sortKey) ++at;
  list->insert(at, std::move(place));
}

std::string MountFolderOf(const BrowseLocation* place) {
  if (!place) return "";
  if (place->kind == kPlaceCdDvd) {
    char folder[256] = {};
    return GetCDROMMountPath(place->index, folder) == 0 ? std::string(folder) : std::string();
  }
  if (place->partition) {
    // The length is bounded by the array, so a mount path that fills it without a terminator is
    // still read correctly.
    const char* m = place->partition->info.mountPath;
    return std::string(m, strnlen(m, sizeof place->partition->info.mountPath));
  }
  return "";
}
}  // namespace

BrowseResult& RememberedLocation() {
  static BrowseResult remembered;
  return remembered;
}

std::string SystemFolder(const char* path) {
  const char* root = std::getenv("ZGUI_MOUNT_ROOT");
  // Nothing is put between the two parts: a root of "/tmp/t" with "/mnt" gives "/tmp/t/mnt". A
  // variable that is set but empty counts as unset.
  return root && *root ? std::string(root) + path : std::string(path);
}

std::string MountTable(int which) {
  const char* tables = std::getenv("ZGUI_MOUNT_TABLES");
  const std::string all = tables && *tables ? tables : "/proc/mounts:/etc/mtab";
  const std::size_t colon = all.find(':');
  // Without a colon the position is npos, and substr then returns the whole text as the first
  // table; the fall-back is "".
  if (which == 0) return all.substr(0, colon);
  return colon == std::string::npos ? "" : all.substr(colon + 1);
}

void MarkUsedDriveLetters(const CGuiComputer* model) {
  std::memset(g_usedLetters, 0, sizeof g_usedLetters);
  // Without a model the table stays cleared, so every letter counts as free.
  if (!model) return;
  for (const auto& d : model->disks)
    ForEachPartitionOfDisk(d.get(), [](const CGuiPartition* p) {
      if (p->level == kLevelExtended) return;
      const std::string letter = GetDriveLetterText(p);
      // The cast to unsigned char matters because toupper is undefined for negative values. A
      // letter "e" becomes 'E' and marks entry 2; text that does not start with C to Z marks
      // nothing.
      const char c = letter.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
      if (c >= 'C' && c <= 'Z') g_usedLetters[c - 'C'] = true;
    });
}

// Only the cursor restarts, at the next request. The table of used letters stays as
// MarkUsedDriveLetters left it.
void ResetNextFreeDriveLetter() { g_letterStarted = false; }

// Each call uses up the letter it returns. With C and E in use, the calls after a reset give 1
// (D), 3 (F), 4 (G) and so on; once the letters run out, the result stays -1 until the next reset.
int NextFreeDriveLetter() {
  if (!g_letterStarted) {
    g_letterStarted = true;
    g_nextLetter = 0;
  }
  while (g_nextLetter < kLetterCount && g_usedLetters[g_nextLetter]) ++g_nextLetter;
  if (g_nextLetter >= kLetterCount) return -1;
  return g_nextLetter++;
}

bool IsListedPath(const LocationList& list, const char* path) {
  if (!path) return false;
  for (const auto& p : list)
    if (std::strcmp(p->path, path) == 0) return true;
  return false;
}

// Appends to the list, and relies on what is already there to recognise duplicates. A table that
// was read but names no share still returns true; a missing, unreadable or empty one returns
// false, which sends BuildLocationList to the fall-back table.
bool AddMountedShares(LocationList* list, const char* file) {
  struct stat st {};
  if (!file || ::stat(file, &st) != 0) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // /proc/mounts has no size: the table is read to its end, whatever stat says.
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return false;
  int at = 0;
  const int length = static_cast<int>(data.size());
  while (at < length) {
    char line[1024] = {};
    const int used = ReadTextLine(data.data() + at, length - at, line, sizeof line);
    if (used <= 0) break;  // a line too long to be a mount entry ends the reading
    at += used;
    // The first three blank-separated words; a longer word is no path of ours.
    std::string words[3];
    const char* p = line;
    bool fits = true;
    // At the end of the line the pointer stays on the terminator, so missing words come out empty.
    // An entry without a third word, the file system type, is skipped below.
    for (std::string& w : words) {
      while (*p == ' ' || *p == '\t') ++p;
      const char* b = p;
      while (*p && *p != ' ' && *p != '\t') ++p;
      w.assign(b, p);
      if (w.size() >= kMountWordRoom) fits = false;
    }
    if (!fits || words[2].empty()) continue;
    // Accepted words are shorter than 260 bytes, so these 520-byte buffers take them uncut.
    char device[kMountWordRoom * 2], folder[kMountWordRoom * 2];
    CopyText(device, sizeof device, words[0]);
    CopyText(folder, sizeof folder, words[1]);
    if (strcasecmp(words[2].c_str(), "smbfs") == 0) DecodeSmbfsName(device);
    if (strcasecmp(words[2].c_str(), "cifs") == 0) DecodeMountEscapes(device);
    if (!IsNetworkFsType(words[2].c_str())) continue;
    if (!DecodeMountEscapes(folder)) continue;
    // The comparison needs the decoded folder, since that is the form stored in the list. It also
    // drops a share mounted on a fixed folder already listed, such as /mnt.
    if (IsListedPath(*list, folder) || !FileExists(folder)) continue;
    auto place = std::make_unique<BrowseLocation>();
    place->kind = kPlaceShare;
    const char* slash = std::strrchr(device, '/');
    // The share is named after the last part of its device: "//host/docs" becomes "docs". A device
    // without a slash is used whole.
    CopyText(place->name, sizeof place->name, slash ? slash + 1 : device);
    CopyText(place->path, sizeof place->path, folder);
    list->push_back(std::move(place));
  }
  return true;
}

void BuildLocationList(const CGuiComputer* model, LocationList* list, std::uint32_t flags) {
  MarkUsedDriveLetters(model);
  list->clear();
  if (model)
    for (const auto& d : model->disks)
      ForEachPartitionOfDisk(d.get(), [&](const CGuiPartition* cp) {
        auto* p = const_cast<CGuiPartition*>(cp);
        const std::uint8_t reach = p->info.availableOperations[3];
        // Of the two bits tested here, 0x20 leads to the mount folder and 0x10 to the driver. A
        // partition with neither is left out; with both (0x30), the mounted form wins below.
        if ((p->info.moreFlags & 0x08) || !(reach & 0x30)) return;
        auto place = std::make_unique<BrowseLocation>();
        place->partition = p;
        place->disk = p->disk ? p->disk->index : -1;
        place->partitionNumber = GetPartitionNumber(p, false);
        place->topLevel = p->level == kLevelLogical ? 0 : 1;
        place->extendedIndex = p->extended ? p->extended->index : -1;
        if (reach & 0x20) {
          const std::string letter = GetDriveLetterText(p);
          place->kind = kPlaceMounted;
          // A mounted partition without a letter gets '*', which LocationLabel later replaces with
          // the mount folder.
          place->index = static_cast<std::uint8_t>(letter.empty() ? '*' : letter[0]);
          // The key is the character code: '*' is 42, C to Z are 67 to 90. CD/DVD drives start at
          // 50, so unlettered mounts come first, then the first drives, then lettered partitions.
          place->sortKey = place->index;
        } else if (!(flags & 0x08)) {
          place->kind = kPlaceDriver;
          // Groups by disk, then by partition number: partition 2 on disk 0 gets 102, partition 1
          // on disk 1 gets 201.
          place->sortKey = 100 * (place->disk + 1) + place->partitionNumber;
        } else {
          return;
        }
        InsertBySortKey(list, std::move(place));
      });
  if (!(flags & 0x04)) {
    const int drives = GetCDROMcount();
    // The drive number must fit the 8-bit index, where 255 is the default of a place without one.
    for (int i = 0; i < drives && i < 255; ++i) {
      auto place = std::make_unique<BrowseLocation>();
      place->kind = kPlaceCdDvd;
      place->index = static_cast<std::uint8_t>(i);
      place->sortKey = 50 + i;
      InsertBySortKey(list, std::move(place));
    }
  }
  const struct {
    const char* path;
    BrowseKind kind;
  } folders[] = {{"/media", kPlaceRemovable}, {"/mnt/disk", kPlaceLocalDisks}, {"/mnt", kPlaceMounts},
                 {"/MyComputer", kPlaceMyComputer}};
  // Each folder goes to the front, so the final order is the reverse of the array: /MyComputer,
  // /mnt, /mnt/disk, /media. Those that are not directories on this system are left out.
  for (const auto& f : folders) {
    const std::string path = SystemFolder(f.path);
    if (IsDirectoryPath(nullptr, path.c_str()) != 1) continue;
    auto place = std::make_unique<BrowseLocation>();
    place->kind = f.kind;
    CopyText(place->path, sizeof place->path, path);
    list->push_front(std::move(place));
  }
  // Added unconditionally and last at the front, so the list is never empty and begins with the
  // root, even without a model.
  auto root = std::make_unique<BrowseLocation>();
  root->kind = kPlaceRoot;
  std::strcpy(root->path, "/");
  list->push_front(std::move(root));
  ShowSimpleWait(MessageText(1717));
  // Shares come after the fixed folders because AddMountedShares checks each one against the list
  // built so far.
  if (!AddMountedShares(list, MountTable(0).c_str())) {
    const std::string fallback = MountTable(1);
    if (!fallback.empty()) AddMountedShares(list, fallback.c_str());
  }
  CloseSimpleWait();
}

// For mounted partitions and CD/DVD drives the components are counted from the mount folder:
// "/mnt/c" with {"a","b"} gives "/mnt/c/a/b". For the other kinds they are counted from the root
// of the running system or, for a driver place, of the volume.
std::string LocationPath(const BrowseLocation* place, const PathComponents& components, bool trailing) {
  std::string s;
  if (place && (place->kind == kPlaceCdDvd || place->kind == kPlaceMounted)) s = MountFolderOf(place);
  if (components.empty()) {
    if (place && (place->kind == kPlaceCdDvd || place->kind == kPlaceMounted))
      return trailing && (s.empty() || s.back() != '/') ? s + "/" : s;
    return trailing ? "/" : "";
  }
  // A mount folder of "/" would otherwise give "//etc" instead of "/etc".
  if (!s.empty() && s.back() == '/') s.pop_back();
  for (const std::string& c : components) s += "/" + c;
  if (trailing) s += "/";
  // Leaves room for the terminator in a buffer of kBrowsePathRoom bytes.
  if (s.size() >= kBrowsePathRoom) s.resize(kBrowsePathRoom - 1);
  return s;
}

// Accepts a path only as far as its folders exist, so a path to a file ends at the folder holding
// it: "/home/x/a.txt" gives {"home","x"} and depth 3. The depth is always one more than the number
// of components here; a null path leaves depth 1 and no components.
void SetPathComponents(const char* path, PathComponents* components, std::int32_t* depth, const BrowseLocation* place) {
  components->clear();
  *depth = 1;
  if (!path) return;
  const std::string base = LocationPath(place, {}, false);
  std::string rest = path;
  if (place && (place->kind == kPlaceMounted || place->kind == kPlaceCdDvd) && !base.empty() && !rest.empty() &&
      base != "/" && rest.compare(0, base.size(), base) == 0)
    rest = rest.substr(base.size());
  CPlaceDevice device(place);
  // An unusable device must stop the walk here: its null block would make IsDirectoryPath look at
  // the running system's files. The place then stays at its top.
  if (!device.Usable()) return;
  // Starts at the mount folder so that each check sees a full path, while only the parts below it
  // are stored.
  std::string walked = base;
  std::size_t from = 0;
  while (from <= rest.size()) {
    std::size_t slash = rest.find('/', from);
    if (slash == std::string::npos) slash = rest.size();
    const std::string piece = rest.substr(from, slash - from);
    from = slash + 1;
    // Leading, doubled and trailing slashes produce empty pieces, which are not levels.
    if (piece.empty()) continue;
    walked += "/" + piece;
    if (IsDirectoryPath(device.Block(), walked.c_str()) != 1) break;
    components->push_back(piece);
    ++*depth;
  }
}

// Fixed folders and shares carry their whole path as components, so the top of /mnt/disk is
// {"mnt","disk"} and not an empty list.
bool IsAtLocationTop(const PathComponents& components, const BrowseLocation* place) {
  std::string joined;
  for (const std::string& c : components) joined += "/" + c;
  std::string top;
  if (place) {
    switch (place->kind) {
      case kPlaceMyComputer:
      case kPlaceLocalDisks:
      case kPlaceRemovable:
      case kPlaceMounts:
      case kPlaceShare:
        top = place->path;
        break;
      default:
        if (place->partition) top = MountFolderOf(place);
        break;
    }
  }
  return joined == top;
}

// Leaving the top of a place jumps straight to depth 0 instead of climbing its parents: from
// /mnt/disk the depth goes from 3 to 0, never by way of /mnt. At depth 0 there is nothing further
// up and the result is false.
bool GoUp(std::int32_t* depth, PathComponents* components, const BrowseLocation* place) {
  if (*depth <= 0) return false;
  if (IsAtLocationTop(*components, place)) {
    components->clear();
    *depth = 0;
    return true;
  }
  // A mounted place at its own top has no components, and pop_back on an empty list is undefined;
  // only the depth drops then.
  if (!components->empty()) components->pop_back();
  --*depth;
  return true;
}

// Finds the list entry for a remembered or given start, which may have changed state since it was
// recorded. The result points into the list and is valid only as long as that entry; null means no
// match. The start record itself may be updated.
BrowseLocation* FindStartLocation(BrowseResult* start, const LocationList& list) {
  if (!start) return nullptr;
  const std::int32_t r = start->location.kind;
  BrowseLocation* found = nullptr;
  bool byNumbers = false;
  // Numbers of -1 are unset and must not match each other. topLevel is compared too, so a logical
  // partition never matches one that is not logical.
  auto sameNumbers = [start](const BrowseLocation& p) {
    const BrowseLocation& s = start->location;
    return s.disk != -1 && s.partitionNumber != -1 && p.disk == s.disk && p.partitionNumber == s.partitionNumber &&
           p.topLevel == s.topLevel;
  };
  for (const auto& e : list) {
    BrowseLocation& p = *e;
    if (r == kPlaceNone || r == kPlaceMounted) {
      const std::string mount = p.kind == kPlaceMounted ? MountFolderOf(&p) : "";
      // A mount folder of "/" is passed over because it begins every absolute path and would match
      // them all.
      if (!mount.empty() && mount != "/" && std::strncmp(start->path, mount.c_str(), mount.size()) == 0) {
        found = &p;
        break;
      }
      // A partition that was mounted when recorded may now be reachable only through the driver;
      // its numbers still identify it.
      if (r == kPlaceMounted && p.kind == kPlaceDriver && sameNumbers(p)) {
        found = &p;
        break;
      }
    } else if (r == kPlaceDriver) {
      if ((p.kind == kPlaceDriver || p.kind == kPlaceMounted) && sameNumbers(p)) {
        found = &p;
        byNumbers = true;
        break;
      }
    } else if (r == kPlaceCdDvd) {
      if (p.kind == kPlaceCdDvd && p.index == start->location.index) {
        found = &p;
        break;
      }
    } else if (r >= kPlaceMyComputer && r <= kPlaceMounts) {
      if (p.kind == r) found = &p;
    } else if (r == kPlaceShare) {
      if (p.kind == kPlaceShare && std::strcmp(p.path, start->location.path) == 0) found = &p;
    }
  }
  // The opposite case: recorded as a driver place, mounted now. The old path was counted from the
  // volume's root and means nothing on the running system, so the start becomes the mount folder.
  if (found && byNumbers && found->kind == kPlaceMounted) {
    start->location.kind = kPlaceMounted;
    CopyText(start->path, sizeof start->path, MountFolderOf(found));
  }
  return found;
}

const char* LocationKindLabel(const BrowseLocation* place) {
  if (!place) return "";
  switch (place->kind) {
    case kPlaceRoot: return MessageText(389);
    case kPlaceMyComputer: return MessageText(1707);
    case kPlaceLocalDisks: return MessageText(2159);
    case kPlaceRemovable: return MessageText(2160);
    case kPlaceMounts: return MessageText(2161);
    case kPlaceShare: return MessageText(1751);
    default: return "";
  }
}

std::string CdDvdInfoText(const BrowseLocation* place) {
  if (!place || place->kind != kPlaceCdDvd) return "";
  const std::string mount = MountFolderOf(place);
  CdDriveInfo info{};
  char text[512];
  // The precision arguments keep the printing inside the vendor and product arrays, which then
  // need no terminator.
  if (GetCDROMInfo(place->index, &info) == 0)
    std::snprintf(text, sizeof text, "(%s):  %.*s %.*s", mount.c_str(), int(strnlen(info.vendor, sizeof info.vendor)),
                  info.vendor, int(strnlen(info.product, sizeof info.product)), info.product);
  else
    std::snprintf(text, sizeof text, "(%s):  CD/DVD", mount.c_str());
  return text;
}

// Labelling a driver place takes the next free letter, except with the Mac skin. The text
// therefore depends on the order of calls, and labelling the same place twice gives different
// letters unless ResetNextFreeDriveLetter comes between.
std::string LocationLabel(const BrowseLocation* place) {
  if (!place) return "";
  char text[4096];
  const bool mac = IsMacSkin();
  switch (place->kind) {
    case kPlaceCdDvd: {
      const std::string mount = MountFolderOf(place);
      CdDriveInfo info{};
      if (GetCDROMInfo(place->index, &info) != 0) {
        std::snprintf(text, sizeof text, "CD/DVD (%s)", mount.c_str());
      } else {
        std::snprintf(text, sizeof text, "%s CD/DVD (%.*s %.*s) (%s)", info.kind == 1u ? "SCSI" : "IDE",
                      int(strnlen(info.vendor, sizeof info.vendor)), info.vendor,
                      int(strnlen(info.product, sizeof info.product)), info.product, mount.c_str());
      }
      return text;
    }
    case kPlaceRoot:
    case kPlaceMyComputer:
    case kPlaceLocalDisks:
    case kPlaceRemovable:
    case kPlaceMounts:
      if (mac)
        std::snprintf(text, sizeof text, "%s (%s)", LocationKindLabel(place), place->path);
      else
        std::snprintf(text, sizeof text, "%s (%s)", place->path, LocationKindLabel(place));
      return text;
    case kPlaceShare:
      std::snprintf(text, sizeof text, "%s (%s)", place->name, MessageText(1751));
      return text;
    default:
      break;
  }
  const CGuiPartition* p = place->partition;
  if (!p) return "";
  int diskNumber = place->disk;
  // With this setting on, disks are shown counting from 1, so disk 0 reads as 1. Without a session
  // the number stays as stored.
  if (const EngineSession* s = Session(); s && reinterpret_cast<const std::uint8_t*>(&s->settings)[26]) ++diskNumber;
  char where[512];
  std::snprintf(where, sizeof where, "(%s, %d on %s %d)", GetPartitionFsName(p), GetPartitionNumber(p, true), MessageText(137),
                diskNumber);
  const std::string label = GetPartitionLabel(p, true);
  const bool driver = place->kind == kPlaceDriver;
  if (mac) {
    std::string s;
    if (!label.empty())
      s = label + " ";
    else if (!driver)
      s = std::string(MessageText(1706)) + " ";
    s += where;
    if (driver) s += std::string(" (") + MessageText(1705) + ")";
    return s;
  }
  std::string drive;
  if (driver) {
    const int letter = NextFreeDriveLetter();
    // The letter is only displayed, not assigned to the partition: 1 gives "D:\", and "*:\"
    // appears when none is left.
    drive = letter < 0 ? "*:\\" : std::string(1, static_cast<char>('C' + letter)) + ":\\";
  } else {
    const std::string letter = GetDriveLetterText(p);
    drive = (letter.empty() || letter[0] == '*' ? MountFolderOf(place) : letter) + "\\";
  }
  std::string labelPart;
  if (label.empty())
    labelPart = std::string("(") + MessageText(driver ? 1705 : 1706) + ")";
  else if (driver)
    labelPart = std::string("(") + MessageText(1705) + " - " + label + ")";
  else
    labelPart = "(" + label + ")";
  return drive + "  " + where + " " + labelPart;
}

CPlaceDevice::CPlaceDevice(const BrowseLocation* place) {
  // Leaves the object usable with a null block, which the path functions take as the running
  // system's own files.
  if (!place || place->kind != kPlaceDriver) return;
  // Set before the first check that can fail, so each early return below leaves the place
  // unusable.
  m_usable = false;
  CEngineClient* client = EngineClient();
  if (!client || !place->partition) return;
  EngineError e = 0;
  const std::uint32_t handle = client->OpenObjectDevice(place->partition, &e);
  if (handle == 0) return;
  // Recorded before the block is looked up: if the lookup yields nothing, the destructor still
  // closes the device that was opened.
  m_partition = place->partition;
  m_block = CHandleTable::Instance().Get<ZYNK::CRWBlock>(handle, kRWBlockHandleKind);
  m_usable = m_block != nullptr;
}

CPlaceDevice::~CPlaceDevice() {
  // The driver library keeps a volume per device: it is written back and
  // dropped before the device goes, so that no later device meets it.
  if (m_block) ZYNKInformRWBlockDestroy(m_block);
  // The device is closed by its partition, so the partition must outlive this object. Objects that
  // opened nothing skip both steps.
  if (m_partition)
    if (CEngineClient* client = EngineClient()) client->CloseObjectDevice(m_partition);
}
