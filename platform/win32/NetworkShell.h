#pragma once
// The shell's network neighbourhood, as the desktop programs walk it: a
// folder parses a display name into an item and binds an item to a folder;
// an item tells its network display type, attributes and find data. The
// tree comes from the table the ZWIN32_NETWORK variable names, one item a
// line: "<path with / between pieces> <display type> [folder|file [size
// [last-write FILETIME]]]"; without it the network folder does not exist.
#include <cstdint>
#include <memory>
#include <string>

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
  std::u16string name;
  DWORD displayType = RESOURCEDISPLAYTYPE_GENERIC;
  DWORD attributes = 0;
  bool hasFindData = false;
  NetFindData find;
  // The node it names in the tree.
  const void* node = nullptr;
};

class INetShellFolder {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // Accepts a child's display name, or a UNC name ("\\server\share") below
  // the network root.
  virtual HRESULT ParseDisplayName(HWND owner, const char16_t* name, std::unique_ptr<NetShellItem>* item) = 0;
  virtual HRESULT BindToObject(const NetShellItem& item, INetShellFolder** out) = 0;

 protected:
  virtual ~INetShellFolder() = default;
};

// The network root folder with one reference for the caller; S_OK and null
// when the machine has no network folder.
HRESULT GetNetworkRootFolder(INetShellFolder** out);
// The text of a failure code ("" for success or an unknown code).
std::string NetShellErrorText(HRESULT code);
