#pragma once
// The shell's network neighbourhood, as the desktop programs walk it: a
// folder parses a display name into an item, binds an item to a folder and
// lists its items; an item tells its network display type, attributes and
// find data. The folders are those of the network namespace
// (NetNamespace.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/Win32Types.h"

inline constexpr DWORD RESOURCEDISPLAYTYPE_GENERIC = 0;
inline constexpr DWORD RESOURCEDISPLAYTYPE_DOMAIN = 1;
inline constexpr DWORD RESOURCEDISPLAYTYPE_SERVER = 2;
inline constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 3;
inline constexpr DWORD RESOURCEDISPLAYTYPE_NETWORK = 6;
inline constexpr DWORD RESOURCEDISPLAYTYPE_ROOT = 7;
inline constexpr DWORD RESOURCEDISPLAYTYPE_DIRECTORY = 9;
inline constexpr DWORD SFGAO_CANRENAME = 0x10;
inline constexpr DWORD SFGAO_CANDELETE = 0x20;
inline constexpr DWORD SFGAO_LINK = 0x10000;
inline constexpr DWORD SFGAO_READONLY = 0x40000;
inline constexpr DWORD SFGAO_FOLDER = 0x20000000;
inline constexpr DWORD SFGAO_FILESYSTEM = 0x40000000;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 1;
inline constexpr HRESULT E_NOINTERFACE_NET = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT HRESULT_BAD_NET_NAME = static_cast<HRESULT>(0x80070043);

struct NetFindData {
  DWORD attributes = 0;
  DWORD lastWriteLow = 0, lastWriteHigh = 0;
  DWORD sizeLow = 0, sizeHigh = 0;
};

// One item below a folder (the stand-in of an item id list).
struct NetShellItem {
  std::u16string name;  // the display name
  DWORD displayType = RESOURCEDISPLAYTYPE_GENERIC;
  DWORD attributes = 0;
  bool hasFindData = false;
  NetFindData find;
  // How the network namespace names it; a link's is its target's.
  std::u16string parsingName;
};

class INetShellFolder {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // Accepts a child's display name, or a UNC name ("\\server\share") below
  // the network root.
  virtual HRESULT ParseDisplayName(HWND owner, const char16_t* name, std::unique_ptr<NetShellItem>* item) = 0;
  virtual HRESULT BindToObject(const NetShellItem& item, INetShellFolder** out) = 0;
  // Folders and other items alike.
  virtual HRESULT EnumObjects(HWND owner, std::vector<NetShellItem>* items) = 0;
  virtual std::u16string ParsingName() const = 0;

 protected:
  virtual ~INetShellFolder() = default;
};

// The network root folder over the network namespace (NetNamespace.h) with
// one reference for the caller; S_OK and null when the machine has no
// network.
HRESULT GetNetworkRootFolder(INetShellFolder** out);
// A Win32 error of the namespace as a failure code.
HRESULT NetErrorToHResult(DWORD error);
// The text of a failure code ("" for success or an unknown code).
std::string NetShellErrorText(HRESULT code);
