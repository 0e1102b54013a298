#pragma once
// The network neighbourhood the desktop programs browse, as one small
// interface: the children of a folder (each with its parsing name, display
// name, shell attributes, network display type, comment and find data),
// folder creation, removal and renaming below shares, and the connections
// made to reach a computer. Objects below a computer are named by their UNC
// path ("\\HOST\share\dir"); those above it (networks, domains, workgroups)
// by the "/"-separated display names leading to them ("/Entire Network/WG").
//
// Where it comes from: the namespace a program or test set; else, by the
// ZWIN32_NETWORK variable, none ("none") or the table of the file it names
// (one object a line, see LoadNetNamespaceTable); else, when built with it,
// libsmbclient's view of the SMB network; else there is none.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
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
inline constexpr HRESULT HRESULT_BAD_NET_NAME = static_cast<HRESULT>(0x80070043);

struct NetFindData {
  DWORD attributes = 0;
  DWORD lastWriteLow = 0, lastWriteHigh = 0;
  DWORD sizeLow = 0, sizeHigh = 0;
};


struct NetNamespaceEntry {
  std::u16string parsingName;
  std::u16string displayName;
  std::u16string comment;
  DWORD attributes = 0;   // SFGAO_*
  DWORD displayType = 0;  // RESOURCEDISPLAYTYPE_*
  bool hasFindData = false;
  NetFindData find;
  // A link's target, as the shell resolves it (empty: it leads nowhere).
  std::u16string linkTarget;
};

class INetNamespace {
 public:
  virtual ~INetNamespace() = default;
  // The children of the folder of that parsing name ("" the network root):
  // 0, or a Win32 error (ERROR_ACCESS_DENIED for a computer that wants
  // a connection first).
  virtual DWORD Children(const std::u16string& folder, std::vector<NetNamespaceEntry>* out) = 0;
  // One object by its parsing name; a UNC name is found below whichever
  // network or domain holds its computer.
  virtual DWORD Lookup(const std::u16string& parsingName, NetNamespaceEntry* out) = 0;
  // Below a share only, by UNC path.
  virtual DWORD MakeDir(const std::u16string& unc) = 0;
  virtual DWORD Remove(const std::u16string& unc) = 0;
  // A name already taken is refused: nothing is renamed to another name.
  virtual DWORD Rename(const std::u16string& unc, const std::u16string& newName) = 0;
  // A connection to a computer or share (user "DOMAIN\name"), and its end.
  virtual DWORD AddConnection(const std::u16string& remote, const std::u16string& user,
                              const std::u16string& password) = 0;
  virtual DWORD CancelConnection(const std::u16string& remote) = 0;
  // Whether the network is seen as the shell's folders; else only as the
  // networking API's resources (networks, domains, computers, shares).
  virtual bool HasShellFolder() const { return true; }
};

// An in-memory network: what tests and the table file build.
class CMemoryNetNamespace final : public INetNamespace {
 public:
  CMemoryNetNamespace();
  ~CMemoryNetNamespace() override;
  // Adds (or finds) the object at the display path "A/B/C" with the type;
  // kind "folder", "file", "link" or "" (a plain container). Returns false
  // for an empty path.
  bool Add(const std::string& path, DWORD displayType, const std::string& kind = "", std::uint64_t size = 0,
           std::uint64_t lastWrite = 0, const std::string& comment = "");
  // The computer at the display path lists only while a connection made
  // with that user name is open.
  void RequireConnection(const std::string& path, const std::string& user);
  // The link at the display path leads to the target (a UNC path); false
  // when there is no link there.
  bool SetLinkTarget(const std::string& path, const std::string& target);
  // The file attributes of the file at the display path (read-only: 1).
  bool SetFileAttributes(const std::string& path, DWORD attributes);
  void SetShellFolder(bool shown) { m_shell = shown; }
  bool HasShellFolder() const override { return m_shell; }

  DWORD Children(const std::u16string& folder, std::vector<NetNamespaceEntry>* out) override;
  DWORD Lookup(const std::u16string& parsingName, NetNamespaceEntry* out) override;
  DWORD MakeDir(const std::u16string& unc) override;
  DWORD Remove(const std::u16string& unc) override;
  DWORD Rename(const std::u16string& unc, const std::u16string& newName) override;
  DWORD AddConnection(const std::u16string& remote, const std::u16string& user, const std::u16string& password) override;
  DWORD CancelConnection(const std::u16string& remote) override;

  // Every connection call, in order ("+remote user" and "-remote"), and the
  // connections open now.
  const std::vector<std::string>& ConnectionLog() const { return m_log; }
  std::size_t OpenConnections() const { return m_open.size(); }

 private:
  struct Node;
  Node* Find(const std::u16string& parsingName) const;
  Node* AtDisplayPath(const std::string& path) const;
  NetNamespaceEntry EntryOf(const Node& node) const;
  std::unique_ptr<Node> m_root;
  std::vector<std::string> m_log;
  std::multiset<std::u16string> m_open;  // "remote|user", upper-cased remote
  bool m_shell = true;
};

// The table file: one object a line, "<display path with / between pieces>
// <display type> [folder|file [size [last-write FILETIME]]|link target]";
// null when the file cannot be read.
std::shared_ptr<CMemoryNetNamespace> LoadNetNamespaceTable(const std::string& file);

// Replaces the namespace for the whole process (null: back to the default).
void SetNetNamespace(std::shared_ptr<INetNamespace> space);
// The namespace in use, or null when the machine offers none.
std::shared_ptr<INetNamespace> GetNetNamespace();

// Whether a text names an object by UNC path.
bool IsUncName(const std::u16string& name);
