/*
 * Matches the ARC lines of the BOOT.INI files on one disk with the pre-Vista NT installations
 * found on it, and mends the lines that fit none. Scan fills two lists, boot partitions with their
 * lines and installations, and links an installation to each record that names it. Correct then
 * plans in memory: PlanRebinding points stale lines at installations without a link, and
 * AddEntries makes lines for those still left. WriteRecord last replays the flagged entries
 * against each file. It pairs lines and entries by position, so the order Scan stored must not
 * change.
 */
#include "winboot/BootIniMap.h"

#include <strings.h>

#include <cstdio>
#include <memory>

#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "winboot/BootIniFile.h"
#include "winboot/WinVolume.h"

namespace {

// The lists share one budget: m_used adds up these fixed prices, not the memory really taken. One
// record with nothing else leaves 8180 bytes, room for 185 entries of 44.
constexpr std::size_t kArena = 8192;
constexpr std::size_t kRecordBytes = 12, kEntryBytes = 44, kInstallBytes = 44, kLinkBytes = 4;
constexpr std::size_t kMaxPathText = 31;
constexpr std::size_t kMaxValue = 1024;
constexpr std::uint64_t k4GiB = 1ull << 32;
constexpr char kOsSection[] = "operating systems";
constexpr char kLoaderSection[] = "boot loader";

bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The text after the first backslash, trailing backslashes cut, at most 31
// characters.
std::string PathOf(const std::string& text) {
  const std::size_t slash = text.find('\\');
  std::string path = slash == std::string::npos ? "" : text.substr(slash + 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.size() > kMaxPathText) path.resize(kMaxPathText);
  return path;
}

// Parses an ARC path; false when it has neither form.
bool ParseArc(const std::string& text, std::uint32_t* rdisk, std::uint32_t* partition, bool* scsi) {
  unsigned long r = 0, p = 0;
  // sscanf already returns 2 once both numbers are read, so "partition(1" without its end would
  // pass. `end` leaves -1 only when the closing bracket and backslash matched too. Numbers are cut
  // to 8 bits, so partition 256 becomes 0, which Scan drops.
  int end = -1;
  if (std::sscanf(text.c_str(), "multi(0)disk(0)rdisk(%lu)partition(%lu)\\%n", &r, &p, &end) == 2 && end > 0) {
    *scsi = false;
  } else if (end = -1; std::sscanf(text.c_str(), "scsi(%*u)disk(%lu)rdisk(%*u)partition(%lu)\\%n", &r, &p, &end) == 2 &&
                       end > 0) {
    *scsi = true;
  } else {
    return false;
  }
  *rdisk = static_cast<std::uint32_t>(r & 0xFF);
  *partition = static_cast<std::uint32_t>(p & 0xFF);
  return true;
}

std::string ArcPath(std::uint32_t rdisk, std::uint32_t partition, const std::string& path) {
  char text[96];
  std::snprintf(text, sizeof text, "multi(0)disk(0)rdisk(%u)partition(%u)\\%s", rdisk, partition, path.c_str());
  return text;
}

// MININT holds the pre-installation environment; a folder whose name could
// be the start of it ("MIN", "mini") is taken for one too and gets no line.
bool IsMinintName(const std::string& name) {
  static constexpr char kMinint[] = "MININT";
  return !name.empty() && name.size() <= sizeof kMinint - 1 && strncasecmp(name.data(), kMinint, name.size()) == 0;
}

// Only these installations are started through BOOT.INI; Windows 9x does not need a line there,
// and Vista and later use the BCD store.
bool IsNtOfInterest(const BootIniInstall& i) {
  return winver::Edition(i.version) != winver::kEdition9x && winver::Version(i.version) < winver::kVista;
}

bool SameTarget(const BootEntry& a, const BootEntry& b) {
  return a.rdisk == b.rdisk && a.partition == b.partition && SameNoCase(a.path, b.path);
}

// Entries neither resolved nor in the scsi form, each counted once per
// record however often its line repeats.
std::size_t DistinctUnresolved(const std::vector<BootPartitionRecord>& records) {
  std::size_t count = 0;
  for (const BootPartitionRecord& r : records)
    for (std::size_t k = 0; k < r.entries.size(); ++k) {
      const BootEntry& e = r.entries[k];
      if (e.flags & (bootini::kScsi | bootini::kResolved)) continue;
      bool repeat = false;
      for (std::size_t j = 0; j < k && !repeat; ++j) repeat = SameTarget(r.entries[j], e);
      if (!repeat) ++count;
    }
  return count;
}

}  // namespace

// Primary partitions are numbered first, in slot order, without empty slots and the extended one;
// the logical ones follow in chain order, free space left out. With slots primary, extended,
// primary and two logical partitions, the primaries get 1 and 2 and the logical ones 3 and 4. The
// result is also 1 when no number can be found.
std::uint32_t ArcPartitionNumber(CHardDisk* disk, CPartitionBase* partition) {
  if (!disk || !partition || partition->IsFreeSpace() || partition->IsExtended()) return 1;
  PrimarySlotsRecord slots{};
  if (disk->GetPrimarySlots(&slots) != zerr::kSuccess) return 1;
  CPartitionBase* inSlot[4] = {};
  for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p))
    for (int s = 0; s < 4; ++s)
      if (slots.keys[s] && p->GetId() == slots.keys[s]) inSlot[s] = p;
  std::uint32_t number = 1, used = 0;
  for (int s = 0; s < 4; ++s) {
    if (inSlot[s] == partition) return number + used;
    if (inSlot[s] && !inSlot[s]->IsExtended()) ++used;
  }
  CExtendedPartition* extended = disk->GetExtendedPartition();
  if (!extended) return 1;
  std::uint32_t before = 0;
  for (CVObject* o = extended->GetFirstChild(); o; o = extended->GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (p == partition) return number + used + before;
    if (!p->IsFreeSpace()) ++before;
  }
  return 1;
}

// An NTLDR of 220,000 bytes is taken for Windows 2000 with an NTDETECT.COM of 34,000 bytes and for
// XP with one of 47,000. From 281,000 on the result is kVista, which ranks above every
// installation of interest, so such a loader is accepted for all of them.
WinVersionCode LoaderVersionFromSizes(std::uint64_t ntldr, std::uint64_t ntdetect) {
  if (ntldr < 150'000) return winver::kNt351;
  if (ntldr < 200'000) return winver::kNt40;
  if (ntldr < 250'000) return ntdetect < 40'960 ? winver::kWin2000 : winver::kWinXp;
  if (ntldr < 281'000) return winver::kWin2003;
  return winver::kVista;
}

bool CBootIniMap::Reserve(std::size_t bytes) {
  if (m_used + bytes > kArena) return false;
  m_used += bytes;
  return true;
}

// A link stands for a whole record, however many of its lines name the installation, so a second
// call for the same pair costs nothing.
bool CBootIniMap::Link(std::size_t install, std::size_t record) {
  auto& links = m_installs[install].links;
  for (std::size_t r : links)
    if (r == record) return true;
  if (!Reserve(kLinkBytes)) return false;
  links.push_back(record);
  return true;
}

void CBootIniMap::Unlink(std::size_t install, std::size_t record) {
  auto& links = m_installs[install].links;
  for (std::size_t k = 0; k < links.size(); ++k)
    if (links[k] == record) {
      links.erase(links.begin() + static_cast<std::ptrdiff_t>(k));
      m_used -= kLinkBytes;
      return;
    }
}

// The first NT installation of interest the entry names on this disk; -1.
// A BOOT.INI names the disk it boots from as rdisk 0.
int CBootIniMap::FindInstall(const BootEntry& e) const {
  for (std::size_t i = 0; i < m_installs.size(); ++i) {
    const BootIniInstall& in = m_installs[i];
    if (IsNtOfInterest(in) && e.rdisk == 0 && e.partition == in.arc && SameNoCase(e.path, in.folder))
      return static_cast<int>(i);
  }
  return -1;
}

// Returns 1 for no disk or a dynamic one before anything is changed, and 1 when the budget runs
// out, which leaves the lists only partly filled.
int CBootIniMap::Scan(CHardDisk* disk) {
  if (!disk || disk->IsDynamic()) return 1;
  m_disk = disk;
  m_used = 0;
  m_records.clear();
  m_installs.clear();

  for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p)) {
    if (p->IsFreeSpace() || p->IsExtended() || !IsReadableVolume(p)) continue;
    std::unique_ptr<IWinVolume> volume = OpenWinVolume(p);
    VolumeFileInfo ntldr, ntdetect, ini;
    if (!volume || !volume->Find("/NTLDR", &ntldr) || !volume->Find("/NTDETECT.COM", &ntdetect) ||
        !volume->Find("/BOOT.INI", &ini) || ntldr.size >= k4GiB || ntdetect.size >= k4GiB)
      continue;
    if (!Reserve(kRecordBytes)) return 1;
    BootPartitionRecord record;
    record.arc = ArcPartitionNumber(disk, p);
    record.partition = p;
    record.loaderVersion = LoaderVersionFromSizes(ntldr.size, ntdetect.size);
    BootIniFile file;
    if (file.Open(p) == 0) {
      const std::string fallback = file.GetValue(kLoaderSection, "default", 512, "");
      BootEntry def;
      bool defScsi = false, haveDefault = false;
      // Without a usable default no entry gets kDefault, and WriteRecord later picks one itself if
      // it has to rewrite the record.
      if (ParseArc(fallback, &def.rdisk, &def.partition, &defScsi) && !defScsi && def.partition != 0) {
        def.path = PathOf(fallback);
        haveDefault = true;
      }
      BootIniIterator it;
      while (file.NextKeyValue(kOsSection, &it) == 0) {
        const std::string key = file.Key(it);
        BootEntry e;
        bool scsi = false;
        // WriteRecord skips lines by this same test. The two must stay alike, or lines and entries
        // would no longer pair up by position.
        if (!ParseArc(key, &e.rdisk, &e.partition, &scsi) || e.partition == 0) continue;
        if (!Reserve(kEntryBytes)) return 1;
        e.path = PathOf(key);
        if (scsi) e.flags |= bootini::kScsi;
        if (!scsi && haveDefault && SameTarget(e, def)) e.flags |= bootini::kDefault;
        record.entries.push_back(e);
      }
    }
    m_records.push_back(std::move(record));
  }

  // This walk needs the finished records of the first one, since each installation is compared
  // with every stored line as soon as it is found.
  for (CPartitionBase* p = disk->GetNextVolumePartition(nullptr); p; p = disk->GetNextVolumePartition(p)) {
    if (!IsReadableVolume(p)) continue;
    std::unique_ptr<IWinVolume> volume = OpenWinVolume(p);
    std::vector<VolumeFileInfo> entries;
    if (!volume) continue;
    (void)volume->ListRoot(&entries);
    for (const VolumeFileInfo& d : entries) {
      if (!d.directory || d.name.size() >= 238 || IsMinintName(d.name)) continue;
      WinVersionCode code = 0;
      if (!ReadFolderVersion(volume.get(), d.name, &code)) continue;
      if (!Reserve(kInstallBytes)) return 1;
      BootIniInstall install;
      install.diskIndex = p->GetDiskIndex();
      install.arc = ArcPartitionNumber(disk, p);
      install.version = code;
      install.folder = d.name.substr(0, kMaxPathText);
      m_installs.push_back(install);
      const std::size_t index = m_installs.size() - 1;
      if (!IsNtOfInterest(m_installs[index])) continue;
      // Lines are read as the loader reads them when this disk starts: its
      // own disk is rdisk 0. Only on the first disk can another rdisk be a
      // disk of its own; elsewhere such a line names nothing found.
      for (std::size_t r = 0; r < m_records.size(); ++r)
        for (BootEntry& e : m_records[r].entries) {
          if (e.flags & bootini::kScsi) continue;
          if (install.diskIndex == 0 && e.rdisk != 0) {
            e.flags |= bootini::kResolved | bootini::kOtherDisk;
          } else if (e.rdisk == 0 && e.partition == m_installs[index].arc &&
                     SameNoCase(e.path, m_installs[index].folder)) {
            e.flags |= bootini::kResolved;
            if (!Link(index, r)) return 1;
          }
        }
    }
  }
  return 0;
}

// Rebinds in one of two ways. If each NT installation has its own boot partition whose lines all
// name one target, those lines are pointed at that installation: with Windows on partition 2 and
// its own file still saying partition(1), the lines become partition(2). Otherwise a single stale
// target is given to the first installation without a link. In other cases nothing is rebound and
// AddEntries takes over.
void CBootIniMap::PlanRebinding(bool* changed) {
  std::vector<std::size_t> nt, unlinked;
  for (std::size_t i = 0; i < m_installs.size(); ++i)
    if (IsNtOfInterest(m_installs[i])) {
      nt.push_back(i);
      if (m_installs[i].links.empty()) unlinked.push_back(i);
    }
  if (unlinked.empty()) return;
  auto ownRecord = [&](std::size_t i) -> int {
    for (std::size_t r = 0; r < m_records.size(); ++r)
      if (m_records[r].arc == m_installs[i].arc &&
          m_records[r].loaderVersion >= winver::Version(m_installs[i].version))
        return static_cast<int>(r);
    return -1;
  };
  // Rebinds the entry to installation i; the first time within a record the
  // old installation's link to it goes and i's comes.
  auto rebind = [&](std::size_t r, BootEntry& e, std::size_t i, bool firstInRecord) {
    if (firstInRecord) {
      // FindInstall works from the entry's present numbers and path, so the old link must be
      // dropped before they are overwritten below. Later lines of the record share the link and
      // skip this.
      if (e.flags & bootini::kResolved)
        if (const int old = FindInstall(e); old >= 0) Unlink(static_cast<std::size_t>(old), r);
      if (!Link(i, r)) return false;
    }
    e.rdisk = 0;
    e.partition = m_installs[i].arc;
    e.path = m_installs[i].folder;
    e.flags |= bootini::kResolved | bootini::kRewrite;
    *changed = true;
    return true;
  };

  bool mode1 = nt.size() == m_records.size();
  for (std::size_t i : nt) {
    const int r = ownRecord(i);
    const BootEntry* first = nullptr;
    // Stays true only if the record exists and its lines outside the scsi form agree in partition
    // and path; rdisk is not compared.
    bool same = r >= 0;
    if (r >= 0)
      for (const BootEntry& e : m_records[r].entries) {
        if (e.flags & bootini::kScsi) continue;
        if (!first) first = &e;
        else if (e.partition != first->partition || !SameNoCase(e.path, first->path)) same = false;
      }
    mode1 = mode1 && same && first;
  }
  if (mode1) {
    for (std::size_t i : nt) {
      const int r = ownRecord(i);
      if (r < 0) return;
      bool firstInRecord = true;
      for (BootEntry& e : m_records[r].entries) {
        if (e.flags & bootini::kScsi) continue;
        if (!rebind(r, e, i, firstInRecord)) return;
        firstInRecord = false;
      }
    }
    return;
  }
  std::size_t unresolved = 0;
  for (const BootPartitionRecord& r : m_records)
    for (const BootEntry& e : r.entries)
      if (!(e.flags & bootini::kResolved)) ++unresolved;
  // With two different stale targets nobody can tell which belongs to which installation. With one
  // stale line and two installations without a link the line could serve only one, so both are
  // left to AddEntries.
  if (DistinctUnresolved(m_records) != 1 || unresolved < unlinked.size()) return;
  for (std::size_t r = 0; r < m_records.size(); ++r) {
    auto& entries = m_records[r].entries;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].flags & (bootini::kScsi | bootini::kResolved)) continue;
      const std::size_t i = unlinked.front();
      if (m_records[r].loaderVersion < winver::Version(m_installs[i].version)) return;
      // A copy is needed: rebind overwrites entries[k], and the repeats after it are still found
      // by the old target.
      const BootEntry target = entries[k];
      bool firstInRecord = true;
      for (std::size_t j = k; j < entries.size(); ++j) {
        if (j != k && ((entries[j].flags & bootini::kScsi) || !SameTarget(entries[j], target))) continue;
        if (!rebind(r, entries[j], i, firstInRecord)) return;
        firstInRecord = false;
      }
      return;
    }
  }
}

// Gives each installation without a link a line in every record whose loader is new enough for it.
// The link to the first such record is enough to mark it as served, so every round leaves one
// fewer and the loop ends.
void CBootIniMap::AddEntries(bool* changed) {
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < m_installs.size() && !again; ++i) {
      BootIniInstall& in = m_installs[i];
      if (!IsNtOfInterest(in) || !in.links.empty()) continue;
      std::vector<std::size_t> records;
      for (std::size_t r = 0; r < m_records.size(); ++r)
        if (m_records[r].loaderVersion >= winver::Version(in.version)) records.push_back(r);
      if (records.empty()) continue;
      if (!Link(i, records.front())) return;
      for (std::size_t r : records) {
        if (!Reserve(kEntryBytes)) {
          Unlink(i, records.front());
          return;
        }
        BootEntry e;
        e.rdisk = 0;
        e.partition = in.arc;
        e.path = in.folder;
        e.flags = bootini::kResolved | bootini::kAdd;
        // Added entries go behind the scanned ones; WriteRecord expects them there, after the last
        // line of the file.
        m_records[r].entries.push_back(e);
      }
      *changed = true;
      again = true;
    }
  }
}

std::string CBootIniMap::DisplayName(const BootIniInstall& i) const {
  char name[256] = {};
  GetWindowsName(i.version, name, sizeof name, false);
  AppendVolumeSuffix(i.arc, name, sizeof name);
  return name;
}

// Replays the plan on a freshly opened file. A line that does not pair with its entry, by form or
// by count, means the file is not the one scanned, and the method returns false. Edits stay in
// memory until the Save at the end, so leaving early keeps the file on disk as it was.
bool CBootIniMap::WriteRecord(BootPartitionRecord& r) {
  bool needed = false;
  for (const BootEntry& e : r.entries)
    needed = needed || (e.flags & (bootini::kAdd | bootini::kRewrite)) || !(e.flags & bootini::kResolved);
  if (!needed) return false;
  BootIniFile file;
  if (file.Open(r.partition) != 0) return false;
  std::size_t next = 0;
  BootIniIterator it;
  while (file.NextKeyValue(kOsSection, &it) == 0) {
    BootEntry line;
    bool scsi = false;
    if (!ParseArc(file.Key(it), &line.rdisk, &line.partition, &scsi) || line.partition == 0) continue;
    if (next >= r.entries.size()) return false;
    BootEntry& e = r.entries[next++];
    if (scsi) {
      if (!(e.flags & bootini::kScsi)) return false;
      continue;
    }
    if (e.flags & (bootini::kScsi | bootini::kAdd)) return false;
    if (e.flags & bootini::kRewrite) {
      const std::string value = file.Value(it);
      // Only the quoted name is exchanged: in "Old" /fastdetect the text from the closing quote on
      // is kept, options included. A value without quotes stays whole and just the key changes.
      const std::size_t close = value.size() > 1 ? value.find('"', 1) : std::string::npos;
      const int target = FindInstall(e);
      if (value.size() < kMaxValue && !value.empty() && value[0] == '"' && close != std::string::npos && target >= 0) {
        const std::string named = "\"" + DisplayName(m_installs[target]) + value.substr(close);
        if (named.size() < kMaxValue && file.ReplaceValue(&it, named) != 0) return false;
      }
      if (file.ReplaceKey(&it, ArcPath(e.rdisk, e.partition, e.path)) != 0) return false;
    } else if (!(e.flags & bootini::kResolved) && !(e.flags & bootini::kOtherDisk)) {
      if (file.DeleteLine(&it) != 0) return false;
    }
  }
  for (; next < r.entries.size(); ++next) {
    const BootEntry& e = r.entries[next];
    if (!(e.flags & bootini::kAdd)) return false;
    const int target = FindInstall(e);
    if (target < 0) return false;
    const WinVersionCode v = winver::Version(m_installs[target].version);
    // The switch came with Windows 2000, so lines for NT 3.51 and 4.0 go without it.
    const bool fastDetect = v == winver::kWin2000 || v == winver::kWinXp || v == winver::kWin2003;
    if (file.SetKeyValue(kOsSection, ArcPath(e.rdisk, e.partition, e.path), "\"" + DisplayName(m_installs[target]) + "\"",
                         fastDetect ? "/fastdetect" : nullptr) != 0)
      return false;
  }
  const BootEntry* chosen = nullptr;
  bool defaultResolved = false;
  for (const BootEntry& e : r.entries) {
    if ((e.flags & bootini::kDefault) && (e.flags & bootini::kRewrite)) chosen = &e;
    defaultResolved = defaultResolved || ((e.flags & bootini::kDefault) && (e.flags & bootini::kResolved));
  }
  // A default whose line is resolved and not rewritten stays untouched, and a rewritten one is
  // followed to its new path. Otherwise the first resolved line with this partition's own number
  // is taken, then the first resolved line at all. If none is left, the old setting remains.
  if (!chosen && !defaultResolved) {
    for (const BootEntry& e : r.entries)
      if ((e.flags & bootini::kResolved) && e.partition == r.arc && !(e.flags & bootini::kScsi)) {
        chosen = &e;
        break;
      }
    for (const BootEntry& e : r.entries)
      if (!chosen && (e.flags & bootini::kResolved) && !(e.flags & bootini::kScsi)) chosen = &e;
  }
  if (chosen && file.SetKeyValue(kLoaderSection, "default", ArcPath(chosen->rdisk, chosen->partition, chosen->path),
                                 nullptr) != 0)
    return false;
  return file.Modified() && file.Save() == zerr::kSuccess;
}

bool CBootIniMap::Correct() {
  if (!m_disk) return false;
  bool any = false;
  for (const BootIniInstall& i : m_installs) any = any || IsNtOfInterest(i);
  // Without an NT installation of interest on the disk the files are left alone, so their lines
  // are not deleted as stale.
  if (!any) return false;
  // Counted before the rebinding, because stale lines must be deleted even when no line is rebound
  // or added.
  const std::size_t unresolved = DistinctUnresolved(m_records);
  bool changed = false;
  if (unresolved) PlanRebinding(&changed);
  bool unlinked = false;
  for (const BootIniInstall& i : m_installs) unlinked = unlinked || (IsNtOfInterest(i) && i.links.empty());
  if (unlinked) AddEntries(&changed);
  if (!changed && !unresolved) return false;
  bool written = false;
  // The call stands before the ||; the other way round, the first file written would keep all
  // later records from being handled.
  for (BootPartitionRecord& r : m_records) written = WriteRecord(r) || written;
  return written;
}
