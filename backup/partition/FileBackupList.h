#pragma once
// The list of a file backup (FileBackup.h gives its form): read back as the
// base of a later backup, its entries turned into this run's and back, and
// the folders ("roots") under which the backup keeps each entry, told
// apart from each other so that no two entries share a stored path.
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "common/EngineError.h"

class CPc;

namespace backup {

inline constexpr char kPartitionScheme[] = "zyn://";

// What a list holds.
struct BaseList {
  std::vector<std::string> entries;
  // The folder each entry is kept under, one per entry; none in the lists
  // of earlier versions, which kept a volume's root as "partition<number>"
  // and anything else under its own name.
  std::vector<std::string> roots;
  std::string include, exclude;
  std::map<std::string, std::uint64_t> sizes;  // by path below the backup folder
  std::int64_t made = 0;                       // the list's own time
};

// Reads a list's text: 0, or kFbListNotValid for one this system did not
// write (its roots are checked: relative, inside the folder, and such that
// no two entries meet at one stored path).
EngineError ReadBaseList(std::istream& in, BaseList* out);
// The same from a list file, whose time becomes the list's.
EngineError ReadBaseList(const std::string& path, BaseList* out);

// The partition handle and the path of a request's "zyn://<handle>/<path>".
bool SplitPartitionEntry(const std::string& entry, std::uint32_t* handle, std::string* path);
// A list's entry as this run's request has it: a path of this computer as
// it is, a volume's by the handle of the volume its name names now (the
// volumes of `pc`, none when null).
EngineError EntryForThisRun(CPc* pc, const std::string& entry, std::string* out);
// A request's entry as a list keeps it: a volume's by its name.
EngineError EntryForTheList(const std::string& entry, std::string* out);

// Whether a root stays inside the backup folder: folders by name, none of
// them "." or "..".
bool SafeRoot(const std::string& root);
// The root a new list gives an entry (as the list names it): a volume's
// entry goes into a folder named as the list names the volume, at its path
// there; a path of this computer under its last name.
std::string NaturalRoot(const std::string& listEntry);
// The roots of the entries (as the list names them), from the wanted ones:
// where two would meet at one stored path (two volumes' files, or two
// folders of one name), the later one's first folder is numbered ("~2").
std::vector<std::string> UniqueRoots(const std::vector<std::string>& listEntries,
                                     const std::vector<std::string>& wanted);

}  // namespace backup
