// Network adapters from an adapter file or getifaddrs; recorded changes.
#include "platform/win32/Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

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

}  // namespace

DWORD GetNetAdapters(std::vector<NetAdapterInfo>* out) {
  out->clear();
  const std::string file = AdapterFile();
  if (!file.empty()) {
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

DWORD NetUseEnumConnections(std::vector<NetConnection>* out) {
  out->clear();
  const std::string file = AdapterFile();
  if (file.empty()) return 0;
  for (const std::string& k : profile::SectionKeys(file, "NetUse"))
    out->push_back({k == "-" ? "" : k, profile::ReadString(file, "NetUse", k, "")});
  return 0;
}

DWORD WNetCancelConnection(const std::string& name) { return NotSupported("net use " + name + " /delete"); }

BOOL SetComputerNameEx(int kind, const std::string& name) {
  NotSupported("SetComputerNameEx " + std::to_string(kind) + " " + name);
  return FALSE;
}

DWORD NetRenameMachineInDomain(const std::string& newName, DWORD options) {
  return NotSupported("NetRenameMachineInDomain " + newName + " " + std::to_string(options));
}

DWORD NetJoinDomain(const std::string& domain, const std::string&) { return NotSupported("NetJoinDomain " + domain); }

DWORD IpRenewAddress(const std::string& adapter) { return NotSupported("IpRenewAddress " + adapter); }
DWORD IpReleaseAddress(const std::string& adapter) { return NotSupported("IpReleaseAddress " + adapter); }

DWORD GetInterfaceNames(std::vector<std::string>* names) {
  std::vector<NetAdapterInfo> adapters;
  names->clear();
  const DWORD e = GetNetAdapters(&adapters);
  if (e && e != ERROR_NO_DATA_ADAPTERS) return e;
  for (const auto& a : adapters) names->push_back("\\DEVICE\\TCPIP_" + a.name);
  return 0;
}
