#pragma once
// The network calls of the Windows PE network tool, on POSIX. Adapters come
// from the adapter file named in ZWIN32_NET_ADAPTERS (an INI file: one
// section [AdapterN] per adapter, N from 1, keys Name, Description, Index,
// Dhcp, Address, Mask, Gateways, Dns, PrimaryWins, SecondaryWins; section
// [Host] with ComputerName and Group; section [NetUse] with local=remote lines), else from the
// machine's interfaces (getifaddrs: addresses only). Changes of the running
// system that Linux has no form of (computer name, domain, leases,
// connections) are recorded (RecordShellCall) and answer ERROR_NOT_SUPPORTED:
// nothing is reported done that was not done.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/Win32Types.h"

inline constexpr DWORD ERROR_NO_DATA_ADAPTERS = 1222;  // ERROR_NO_NETWORK
inline constexpr DWORD ERROR_EXTENDED_ERROR = 1208;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_NETNAME_DELETED = 59;  // unexpected network error text

struct NetAdapterInfo {
  std::string name, description;
  DWORD index = 0;
  bool dhcp = false;
  std::string address, mask;          // dotted
  std::vector<std::string> gateways;  // dotted; one "0.0.0.0" when none
  std::string dns;                    // the first DNS server, "" when unknown
  std::string primaryWins, secondaryWins;
};
// What the domain information call answers.
struct NetHostInfo {
  std::string computerName, group;
};
struct NetConnection {
  std::string local, remote;
};

// 0, or a Win32 error; no adapter gives ERROR_NO_DATA_ADAPTERS.
DWORD GetNetAdapters(std::vector<NetAdapterInfo>* adapters);
DWORD GetNetHostInfo(NetHostInfo* host);
DWORD NetUseEnumConnections(std::vector<NetConnection>* connections);
DWORD WNetCancelConnection(const std::string& name);
BOOL SetComputerNameEx(int kind, const std::string& name);
DWORD NetRenameMachineInDomain(const std::string& newName, DWORD options);
DWORD NetJoinDomain(const std::string& domain, const std::string& account);
DWORD IpRenewAddress(const std::string& adapterName);
DWORD IpReleaseAddress(const std::string& adapterName);
// The interface names of GetInterfaceInfo ("\DEVICE\TCPIP_" + adapter name).
DWORD GetInterfaceNames(std::vector<std::string>* names);
