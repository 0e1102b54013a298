#pragma once
// The network calls of the Windows PE network tool, on POSIX. Adapters come
// from the adapter file named in ZWIN32_NET_ADAPTERS (an INI file: one
// section [AdapterN] per adapter, N from 1, keys Name, Description, Index,
// Dhcp, Address, Mask, Gateways, Dns, PrimaryWins, SecondaryWins; section
// [Host] with ComputerName and Group; section [NetUse] with local=remote lines), else from the
// machine's interfaces (getifaddrs: addresses only). Changes of the running
// system are made by the Linux tools that do the nearest thing, each run by
// full path with an argument vector through the recorded command runner
// (Commands.h): a network drive is a CIFS share mounted with mount.cifs on
// <NetDriveMountRoot>/<letter> (the password in a mode-600 credentials file
// that is removed after, never on a command line) and disconnected with
// umount; the computer name is set with hostname, the workgroup with
// Samba's net conf, leases with dhclient. A tool that fails makes the call
// fail; what Linux has no form of at all answers ERROR_NOT_SUPPORTED.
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
// local "X:", remote "\\server\share[\dir]"; a user "domain\name" or "name",
// none for a guest connection. A failed mount answers ERROR_EXTENDED_ERROR
// with mount.cifs's exit code and message as the provider's last error.
DWORD WNetAddConnection(const std::string& local, const std::string& remote, const std::string& user,
                        const std::string& password, DWORD flags);
DWORD WNetGetLastError(DWORD* code, std::string* text);
// By local name "X:" or by remote name; ERROR_NOT_CONNECTED when nothing of
// that name is mounted.
DWORD WNetCancelConnection(const std::string& name);
// The local path of a file on a mounted network share: "\\server\share\a\b"
// (or with "/") as <mount point>/a/b of the CIFS mount of //server/share;
// false when that share is mounted nowhere here.
bool MountedSharePath(const std::string& unc, std::string* local);
// Where a damaged adapter file is damaged: "<file>, line <n>: <what>"; empty
// after a good read.
std::string NetAdapterFileError();
BOOL SetComputerNameEx(int kind, const std::string& name);
DWORD NetRenameMachineInDomain(const std::string& newName, DWORD options);
DWORD NetJoinDomain(const std::string& domain, const std::string& account);
DWORD IpRenewAddress(const std::string& adapterName);
DWORD IpReleaseAddress(const std::string& adapterName);
// The interface names of GetInterfaceInfo ("\DEVICE\TCPIP_" + adapter name).
DWORD GetInterfaceNames(std::vector<std::string>* names);
