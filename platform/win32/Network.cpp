// Network adapters from an adapter file or getifaddrs; recorded changes.
#include "platform/win32/Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/Commands.h"
#include "platform/win32/Drives.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Profile.h"
#include "platform/win32/ShellRecord.h"

namespace {

std::string AdapterFile() {
  const char* f = std::getenv("ZWIN32_NET_ADAPTERS");
  return f && *f ? f : "";
}

bool Truth(const std::string& v) { return v == "1" || v == "true" || v == "yes"; }

DWORD NotSupported(const std::string& call) {
  RecordShellCall(call);
  SetLastError(ERROR_NOT_SUPPORTED);
  return ERROR_NOT_SUPPORTED;
}

std::string g_adapterFileError;
DWORD g_providerError = 0;
std::string g_providerText;

std::string TrimWhitespace(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

bool IsDotted(const std::string& v) {
  in_addr a{};
  return ::inet_pton(AF_INET, v.c_str(), &a) == 1;
}

// Checks the adapter file line by line, so a damaged one is refused with
// the place of the damage instead of being half read.
bool CheckAdapterFile(const std::string& file) {
  g_adapterFileError.clear();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    g_adapterFileError = file + ": cannot be read";
    return false;
  }
  static const char* const kAddressKeys[] = {"address", "mask", "dns", "primarywins", "secondarywins"};
  std::string line, section;
  for (unsigned n = 1; std::getline(in, line); ++n) {
    if (n == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const std::string t = TrimWhitespace(line);
    auto fail = [&](const std::string& what) {
      g_adapterFileError = file + ", line " + std::to_string(n) + ": " + what;
      return false;
    };
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      if (t.back() != ']' || t.size() < 3) return fail("a section line needs a name between [ and ]");
      section = TrimWhitespace(t.substr(1, t.size() - 2));
      for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      continue;
    }
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return fail("not a section line nor a key=value line");
    if (section.empty()) return fail("a key before the first section");
    if (section.rfind("adapter", 0) != 0) continue;
    std::string key = TrimWhitespace(t.substr(0, eq));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string value = TrimWhitespace(t.substr(eq + 1));
    for (const char* k : kAddressKeys)
      if (key == k && !value.empty() && !IsDotted(value)) return fail(key + " \"" + value + "\" is not a dotted address");
    if (key == "gateways") {
      std::stringstream gw(value);
      for (std::string g; std::getline(gw, g, ',');)
        if (!IsDotted(TrimWhitespace(g))) return fail("gateway \"" + TrimWhitespace(g) + "\" is not a dotted address");
    }
    if (key == "index" && (value.empty() || value.find_first_not_of("0123456789") != std::string::npos))
      return fail("index \"" + value + "\" is not a number");
  }
  return true;
}

}  // namespace

std::string NetAdapterFileError() { return g_adapterFileError; }

DWORD GetNetAdapters(std::vector<NetAdapterInfo>* out) {
  out->clear();
  const std::string file = AdapterFile();
  if (!file.empty()) {
    if (!CheckAdapterFile(file)) return ERROR_INVALID_DATA;
    for (int n = 1;; ++n) {
      const std::string s = "Adapter" + std::to_string(n);
      if (profile::SectionKeys(file, s).empty()) break;
      auto get = [&](const char* k, const char* d = "") { return profile::ReadString(file, s, k, d); };
      NetAdapterInfo a;
      a.name = get("Name");
      a.description = get("Description", a.name.c_str());
      a.index = static_cast<DWORD>(std::strtoul(get("Index", "0").c_str(), nullptr, 10));
      a.dhcp = Truth(get("Dhcp"));
      a.address = get("Address", "0.0.0.0");
      a.mask = get("Mask", "0.0.0.0");
      std::stringstream gw(get("Gateways", "0.0.0.0"));
      for (std::string g; std::getline(gw, g, ',');) a.gateways.push_back(g);
      if (a.gateways.empty()) a.gateways.push_back("0.0.0.0");
      a.dns = get("Dns");
      a.primaryWins = get("PrimaryWins", "0.0.0.0");
      a.secondaryWins = get("SecondaryWins", "0.0.0.0");
      out->push_back(a);
    }
    return out->empty() ? ERROR_NO_DATA_ADAPTERS : 0;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Win32ErrorFromErrno(errno);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    NetAdapterInfo a;
    a.name = a.description = i->ifa_name;
    a.index = if_nametoindex(i->ifa_name);
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    a.address = buf;
    if (i->ifa_netmask) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, buf, sizeof buf);
      a.mask = buf;
    }
    a.gateways = {"0.0.0.0"};
    a.primaryWins = a.secondaryWins = "0.0.0.0";
    out->push_back(a);
  }
  ::freeifaddrs(list);
  return out->empty() ? ERROR_NO_DATA_ADAPTERS : 0;
}

DWORD GetNetHostInfo(NetHostInfo* host) {
  const std::string file = AdapterFile();
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  host->computerName = file.empty() ? name : profile::ReadString(file, "Host", "ComputerName", name);
  host->group = file.empty() ? "WORKGROUP" : profile::ReadString(file, "Host", "Group", "WORKGROUP");
  return 0;
}

namespace {

// "\\server\share\dir" as mount.cifs names it, "//server/share/dir"; false
// for a path without a server and a share.
bool ShareSource(const std::string& remote, std::string* source) {
  std::string r = remote;
  std::replace(r.begin(), r.end(), '\\', '/');
  while (r.size() > 2 && r.back() == '/') r.pop_back();
  if (r.rfind("//", 0) != 0) return false;
  const std::size_t slash = r.find('/', 2);
  if (slash == std::string::npos || slash == 2 || slash + 1 >= r.size()) return false;
  *source = r;
  return true;
}

std::string RemoteOf(const std::string& source) {
  std::string r = source;
  std::replace(r.begin(), r.end(), '/', '\\');
  return r;
}

// "X:" (any case) as its letter, 0 for anything else.
char DriveLetterOf(const std::string& name) {
  if (name.size() != 2 || name[1] != ':' || !std::isalpha(static_cast<unsigned char>(name[0]))) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
}

// The letter folders this system made for its mappings carry a mark
// beside them in the mount root (".Z.made" for "Z"): only a marked folder
// is ever removed, and only while it is empty, so a folder that was there
// before, or that holds anything, stays.
std::string MadeMark(const std::string& point) {
  const std::size_t slash = point.rfind('/');
  return point.substr(0, slash + 1) + "." + point.substr(slash + 1) + ".made";
}

// The letter's folder, made (and marked) when it is missing; an error
// when it can be neither made nor found.
DWORD MakeMountPoint(const std::string& point) {
  if (::mkdir(point.c_str(), 0700) == 0) {
    const int fd = ::open(MadeMark(point).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  return errno == EEXIST ? 0 : Win32ErrorFromErrno(errno);
}

// The folder goes once no share is mounted on it, when this system made it.
void RemoveMountPoint(const std::string& point) {
  const std::string mark = MadeMark(point);
  if (::access(mark.c_str(), F_OK) != 0) return;
  if (::rmdir(point.c_str()) == 0 || errno == ENOENT) ::unlink(mark.c_str());
}

DWORD Unmount(const std::string& point) {
  if (const DWORD e = UnmountMountPoint(point)) return e;
  RemoveMountPoint(point);  // the letter's folder goes with its share
  return 0;
}

DWORD ProviderFailure(const ToolRun& run) {
  g_providerError = static_cast<DWORD>(run.exitCode);
  g_providerText = TrimWhitespace(run.output);
  if (g_providerText.empty()) g_providerText = "mount.cifs ended with code " + std::to_string(run.exitCode);
  return ERROR_EXTENDED_ERROR;
}

// The credentials file that mount.cifs reads: mode 600 in a folder of this
// user's, so the password is on no command line and in no log.
std::string WriteCredentials(const std::string& user, const std::string& password) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zynk-cifs-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back(0);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  ::fchmod(fd, 0600);
  std::string domain, account = user;
  if (const std::size_t bs = user.find('\\'); bs != std::string::npos) {
    domain = user.substr(0, bs);
    account = user.substr(bs + 1);
  }
  std::string text = "username=" + account + "\npassword=" + password + "\n";
  if (!domain.empty()) text += "domain=" + domain + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Nothing of the password stays in this process's memory either.
  std::fill(text.begin(), text.end(), '\0');
  ::close(fd);
  if (!ok) {
    ::unlink(name.data());
    return {};
  }
  return name.data();
}

void RemoveCredentials(const std::string& path) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      const std::string zeros(static_cast<std::size_t>(st.st_size), '\0');
      (void)!::write(fd, zeros.data(), zeros.size());
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
}

}  // namespace

DWORD NetUseEnumConnections(std::vector<NetConnection>* out) {
  out->clear();
  const std::string file = AdapterFile();
  if (!file.empty())
    for (const std::string& k : profile::SectionKeys(file, "NetUse"))
      out->push_back({k == "-" ? "" : k, profile::ReadString(file, "NetUse", k, "")});
  // The shares mounted for drive letters, and any other share mounted here.
  const std::string root = NetDriveMountRoot() + "/";
  for (const MountEntry& m : CurrentMounts()) {
    if (m.fsType != "cifs" && m.fsType != "smb3" && m.fsType != "smbfs") continue;
    std::string local;
    if (m.mountPoint.size() == root.size() + 1 && m.mountPoint.compare(0, root.size(), root) == 0)
      local = std::string(1, m.mountPoint.back()) + ":";
    out->push_back({local, RemoteOf(m.source)});
  }
  return 0;
}

DWORD WNetAddConnection(const std::string& local, const std::string& remote, const std::string& user,
                        const std::string& password, DWORD) {
  g_providerError = 0;
  g_providerText.clear();
  const char letter = DriveLetterOf(local);
  std::string source;
  if (!letter) return ERROR_INVALID_PARAMETER;
  if (!ShareSource(remote, &source)) return ERROR_BAD_NET_NAME;
  for (const Win32Drive& d : CurrentDrives())
    if (d.letter == letter) return ERROR_ALREADY_ASSIGNED;
  const std::string root = NetDriveMountRoot();
  const std::string point = root + "/" + letter;
  ::mkdir(root.c_str(), 0755);
  if (const DWORD e = MakeMountPoint(point)) return e;
  std::string options;
  std::string credentials;
  if (user.empty()) {
    options = "guest";
  } else {
    credentials = WriteCredentials(user, password);
    if (credentials.empty()) {
      RemoveMountPoint(point);
      return ERROR_ACCESS_DENIED;
    }
    options = "credentials=" + credentials;
  }
  ToolRun run;
  const DWORD e = RunRecordedTool({ToolProgramPath("mount.cifs"), source, point, "-o", options}, &run);
  RemoveCredentials(credentials);
  if (e != 0 || run.exitCode != 0) {
    RemoveMountPoint(point);
    return e != 0 ? e : ProviderFailure(run);
  }
  return 0;
}

bool MountedSharePath(const std::string& unc, std::string* local) {
  std::string path;
  if (!ShareSource(unc, &path)) return false;
  // "//server/share" and what follows it.
  const std::size_t shareEnd = path.find('/', path.find('/', 2) + 1);
  const std::string share = path.substr(0, shareEnd);
  const std::string rest = shareEnd == std::string::npos ? std::string() : path.substr(shareEnd);
  for (const MountEntry& m : CurrentMounts()) {
    if (m.fsType != "cifs" && m.fsType != "smb3" && m.fsType != "smbfs") continue;
    if (strcasecmp(m.source.c_str(), share.c_str()) != 0) continue;
    *local = m.mountPoint + rest;
    return true;
  }
  return false;
}

DWORD WNetGetLastError(DWORD* code, std::string* text) {
  if (code) *code = g_providerError;
  if (text) *text = g_providerText;
  return 0;
}

DWORD WNetCancelConnection(const std::string& name) {
  std::vector<std::string> points;
  const char letter = DriveLetterOf(name);
  std::string source;
  const bool byRemote = !letter && ShareSource(name, &source);
  if (!letter && !byRemote) return ERROR_NOT_CONNECTED;
  const std::string own = NetDriveMountRoot() + "/" + std::string(1, letter);
  for (const MountEntry& m : CurrentMounts()) {
    const bool share = m.fsType == "cifs" || m.fsType == "smb3" || m.fsType == "smbfs";
    if (!share) continue;
    if (letter ? m.mountPoint == own : strcasecmp(m.source.c_str(), source.c_str()) == 0) points.push_back(m.mountPoint);
  }
  if (points.empty()) {
    // A letter whose share went away by itself leaves no folder of ours.
    if (letter) RemoveMountPoint(own);
    return ERROR_NOT_CONNECTED;
  }
  for (const std::string& p : points)
    if (const DWORD e = Unmount(p)) return e;
  return 0;
}

namespace {
BOOL RunIdentityTool(const std::vector<std::string>& argv) {
  ToolRun run;
  if (const DWORD e = RunRecordedTool(argv, &run)) {
    SetLastError(e);
    return FALSE;
  }
  if (run.exitCode != 0) {
    SetLastError(ToolFailureError(run.output));
    return FALSE;
  }
  return TRUE;
}
}  // namespace

BOOL SetComputerNameEx(int kind, const std::string& name) {
  if (name.empty() || name.find_first_of(" \t\r\n/\\") != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (kind == 4) return RunIdentityTool({ToolProgramPath("hostname"), name});
  if (kind == 6) {
    // Linux has no primary DNS suffix apart from the host name: the host's
    // full name carries it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string shortName = host;
    if (const std::size_t dot = shortName.find('.'); dot != std::string::npos) shortName.erase(dot);
    return RunIdentityTool({ToolProgramPath("hostname"), shortName + "." + name});
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

DWORD NetRenameMachineInDomain(const std::string& newName, DWORD options) {
  // A Linux machine has no account of its own in a domain to rename.
  return NotSupported("NetRenameMachineInDomain " + newName + " " + std::to_string(options));
}

DWORD NetJoinDomain(const std::string& domain, const std::string&) {
  if (domain.empty()) return ERROR_INVALID_PARAMETER;
  // The machine's workgroup or domain is the one its SMB configuration names.
  return RunIdentityTool({ToolProgramPath("net"), "conf", "setparm", "global", "workgroup", domain}) ? 0 : GetLastError();
}

DWORD IpRenewAddress(const std::string& adapter) {
  ToolRun run;
  if (const DWORD e = RunRecordedTool({ToolProgramPath("dhclient"), "-1", adapter}, &run)) return e;
  // dhclient -1 gives up when no server answers: a lease that timed out.
  return run.exitCode == 0 ? 0 : ERROR_SEM_TIMEOUT;
}

DWORD IpReleaseAddress(const std::string& adapter) {
  ToolRun run;
  if (const DWORD e = RunRecordedTool({ToolProgramPath("dhclient"), "-r", adapter}, &run)) return e;
  return run.exitCode == 0 ? 0 : ToolFailureError(run.output);
}

DWORD GetInterfaceNames(std::vector<std::string>* names) {
  std::vector<NetAdapterInfo> adapters;
  names->clear();
  const DWORD e = GetNetAdapters(&adapters);
  if (e && e != ERROR_NO_DATA_ADAPTERS) return e;
  for (const auto& a : adapters) names->push_back("\\DEVICE\\TCPIP_" + a.name);
  return 0;
}
