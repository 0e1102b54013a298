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

#include "platform/win32/NetNamespace.h"
#include "platform/win32/Win32Types.h"

// One item below a folder (the stand-in of an item id list): an object of
// the network namespace; a link's parsing name is its target's.
using NetShellItem = NetNamespaceEntry;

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
