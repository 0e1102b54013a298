// The network namespace: the in-memory tree, the table file and the
// process-wide choice.
#include "platform/win32/NetNamespace.h"
#include "common/Ascii.h"

#include "platform/win32/SmbNamespace.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The pieces of a text split at one separator, empty pieces dropped.
std::vector<std::u16string> Split(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> out;
  std::u16string piece;
  for (char16_t c : text) {
    if (c == separator) {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

std::mutex& ChosenLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<INetNamespace>& Chosen() {
  static std::shared_ptr<INetNamespace> space;
  return space;
}

}  // namespace

bool IsUncName(const std::u16string& name) { return name.size() > 2 && name[0] == u'\\' && name[1] == u'\\'; }

struct CMemoryNetNamespace::Node {
  std::u16string name, comment;
  DWORD displayType = RESOURCEDISPLAYTYPE_ROOT;
  DWORD attributes = SFGAO_FOLDER;
  bool hasFind = false;
  NetFindData find;
  std::u16string requiredUser;  // upper case; empty: lists for anyone
  std::u16string linkTarget;
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;

  Node* Child(const std::u16string& n) const {
    for (const auto& c : children)
      if (SameAsciiName(c->name, n)) return c.get();
    return nullptr;
  }
  // The computer this node lies below (itself included), or null.
  const Node* Server() const {
    for (const Node* at = this; at; at = at->parent)
      if (at->displayType == RESOURCEDISPLAYTYPE_SERVER) return at;
    return nullptr;
  }
  std::u16string ParsingName() const {
    if (!parent) return u"";
    if (const Node* server = Server()) {
      std::u16string unc = u"\\\\" + server->name;
      std::vector<const Node*> below;
      for (const Node* at = this; at != server; at = at->parent) below.push_back(at);
      for (auto it = below.rbegin(); it != below.rend(); ++it) unc += u"\\" + (*it)->name;
      return unc;
    }
    return parent->ParsingName() + u"/" + name;
  }
  bool InFileSystem() const { return attributes & SFGAO_FILESYSTEM; }
};

CMemoryNetNamespace::CMemoryNetNamespace() : m_root(std::make_unique<Node>()) { m_root->name = u"Network"; }
CMemoryNetNamespace::~CMemoryNetNamespace() = default;

bool CMemoryNetNamespace::Add(const std::string& path, DWORD displayType, const std::string& kind, std::uint64_t size,
                              std::uint64_t lastWrite, const std::string& comment) {
  const std::vector<std::u16string> pieces = Split(Wide(path), u'/');
  if (pieces.empty()) return false;
  Node* at = m_root.get();
  for (const std::u16string& piece : pieces) {
    Node* next = at->Child(piece);
    if (!next) {
      at->children.push_back(std::make_unique<Node>());
      next = at->children.back().get();
      next->name = piece;
      next->parent = at;
      next->displayType = RESOURCEDISPLAYTYPE_GENERIC;
    }
    at = next;
  }
  at->displayType = displayType;
  at->comment = Wide(comment);
  at->attributes = SFGAO_FOLDER;
  if (kind == "file") at->attributes = SFGAO_FILESYSTEM | SFGAO_CANRENAME | SFGAO_CANDELETE;
  if (kind == "folder") at->attributes = SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_CANRENAME | SFGAO_CANDELETE;
  // A shortcut is a file of the shell's own folder.
  if (kind == "link") at->attributes = SFGAO_LINK | SFGAO_FILESYSTEM | SFGAO_CANRENAME | SFGAO_CANDELETE;
  // A share is a folder of the file system, which the shell neither
  // renames nor deletes.
  if (displayType == RESOURCEDISPLAYTYPE_SHARE && kind.empty()) at->attributes = SFGAO_FOLDER | SFGAO_FILESYSTEM;
  at->hasFind = !kind.empty() && kind != "link";
  at->find.sizeLow = static_cast<DWORD>(size);
  at->find.sizeHigh = static_cast<DWORD>(size >> 32);
  at->find.lastWriteLow = static_cast<DWORD>(lastWrite);
  at->find.lastWriteHigh = static_cast<DWORD>(lastWrite >> 32);
  return true;
}

CMemoryNetNamespace::Node* CMemoryNetNamespace::AtDisplayPath(const std::string& path) const {
  Node* at = m_root.get();
  for (const std::u16string& piece : Split(Wide(path), u'/')) at = at ? at->Child(piece) : nullptr;
  return at;
}

bool CMemoryNetNamespace::SetLinkTarget(const std::string& path, const std::string& target) {
  Node* at = AtDisplayPath(path);
  if (!at || !(at->attributes & SFGAO_LINK)) return false;
  at->linkTarget = Wide(target);
  // A shortcut to a folder opens as one.
  const Node* to = Find(at->linkTarget);
  if (to && (to->attributes & SFGAO_FOLDER)) at->attributes |= SFGAO_FOLDER;
  else at->attributes &= ~SFGAO_FOLDER;
  return true;
}

bool CMemoryNetNamespace::SetFileAttributes(const std::string& path, DWORD attributes) {
  Node* at = AtDisplayPath(path);
  if (!at || !at->hasFind) return false;
  at->find.attributes = attributes;
  return true;
}

void CMemoryNetNamespace::RequireConnection(const std::string& path, const std::string& user) {
  Node* at = AtDisplayPath(path);
  if (at) at->requiredUser = AsciiUpper(Wide(user));
}

CMemoryNetNamespace::Node* CMemoryNetNamespace::Find(const std::u16string& parsingName) const {
  if (parsingName.empty() || parsingName == u"/") return m_root.get();
  if (IsUncName(parsingName)) {
    const std::vector<std::u16string> pieces = Split(parsingName, u'\\');
    if (pieces.empty()) return nullptr;
    // The computer, wherever it is listed.
    std::vector<Node*> pending{m_root.get()};
    while (!pending.empty()) {
      Node* n = pending.back();
      pending.pop_back();
      if (n->displayType == RESOURCEDISPLAYTYPE_SERVER && SameAsciiName(n->name, pieces[0])) {
        Node* at = n;
        for (std::size_t i = 1; i < pieces.size() && at; ++i) at = at->Child(pieces[i]);
        return at;
      }
      for (const auto& c : n->children) pending.push_back(c.get());
    }
    return nullptr;
  }
  Node* at = m_root.get();
  for (const std::u16string& piece : Split(parsingName, u'/')) {
    at = at->Child(piece);
    if (!at) return nullptr;
  }
  return at;
}

NetNamespaceEntry CMemoryNetNamespace::EntryOf(const Node& node) const {
  NetNamespaceEntry e;
  e.parsingName = node.ParsingName();
  e.displayName = node.name;
  e.comment = node.comment;
  e.attributes = node.attributes;
  e.displayType = node.displayType;
  e.hasFindData = node.hasFind;
  e.find = node.find;
  e.linkTarget = node.linkTarget;
  return e;
}

DWORD CMemoryNetNamespace::Children(const std::u16string& folder, std::vector<NetNamespaceEntry>* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  out->clear();
  const Node* at = Find(folder);
  if (!at) return ERROR_BAD_NETPATH;
  if (!(at->attributes & SFGAO_FOLDER)) return ERROR_FILE_NOT_FOUND;
  if (const Node* server = at->Server(); server && !server->requiredUser.empty()) {
    bool connected = false;
    const std::u16string key = AsciiUpper(u"\\\\" + server->name) + u"|";
    for (const std::u16string& c : m_open)
      if (c.rfind(key, 0) == 0 && c.find(server->requiredUser, key.size()) != std::u16string::npos) connected = true;
    if (!connected) return ERROR_ACCESS_DENIED;
  }
  for (const auto& c : at->children) out->push_back(EntryOf(*c));
  return 0;
}

DWORD CMemoryNetNamespace::Lookup(const std::u16string& parsingName, NetNamespaceEntry* out) {
  const Node* at = Find(parsingName);
  if (!at || !out) return ERROR_BAD_NETPATH;
  *out = EntryOf(*at);
  return 0;
}

DWORD CMemoryNetNamespace::MakeDir(const std::u16string& unc) {
  if (!IsUncName(unc)) return ERROR_BAD_NETPATH;
  const std::size_t cut = unc.find_last_of(u'\\');
  Node* parent = Find(unc.substr(0, cut));
  const std::u16string name = unc.substr(cut + 1);
  if (!parent || name.empty() || !parent->InFileSystem() || !(parent->attributes & SFGAO_FOLDER)) return ERROR_BAD_NETPATH;
  if (parent->Child(name)) return ERROR_ALREADY_EXISTS;
  parent->children.push_back(std::make_unique<Node>());
  Node* n = parent->children.back().get();
  n->name = name;
  n->parent = parent;
  n->displayType = RESOURCEDISPLAYTYPE_DIRECTORY;
  n->attributes = SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_CANRENAME | SFGAO_CANDELETE;
  n->hasFind = true;
  return 0;
}

DWORD CMemoryNetNamespace::Remove(const std::u16string& unc) {
  Node* n = IsUncName(unc) ? Find(unc) : nullptr;
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (!(n->attributes & SFGAO_CANDELETE) || !n->parent) return ERROR_ACCESS_DENIED;
  auto& siblings = n->parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it)
    if (it->get() == n) {
      siblings.erase(it);
      break;
    }
  return 0;
}

DWORD CMemoryNetNamespace::Rename(const std::u16string& unc, const std::u16string& newName) {
  Node* n = IsUncName(unc) ? Find(unc) : nullptr;
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (!(n->attributes & SFGAO_CANRENAME) || !n->parent || newName.empty()) return ERROR_ACCESS_DENIED;
  if (Node* other = n->parent->Child(newName); other && other != n) return ERROR_ALREADY_EXISTS;
  n->name = newName;
  return 0;
}

DWORD CMemoryNetNamespace::AddConnection(const std::u16string& remote, const std::u16string& user,
                                         const std::u16string&) {
  m_log.push_back("+" + Narrow(remote) + " " + Narrow(user));
  const Node* at = Find(remote);
  const Node* server = at ? at->Server() : nullptr;
  if (!server) return ERROR_BAD_NETPATH;
  // The computer takes only the user it was told to.
  const std::u16string who = AsciiUpper(user);
  if (!server->requiredUser.empty() && who.find(server->requiredUser) == std::u16string::npos) return ERROR_ACCESS_DENIED;
  m_open.insert(AsciiUpper(remote) + u"|" + who);
  return 0;
}

DWORD CMemoryNetNamespace::CancelConnection(const std::u16string& remote) {
  m_log.push_back("-" + Narrow(remote));
  const std::u16string key = AsciiUpper(remote) + u"|";
  for (auto it = m_open.begin(); it != m_open.end(); ++it)
    if (it->rfind(key, 0) == 0) {
      m_open.erase(it);
      return 0;
    }
  return ERROR_NOT_CONNECTED;
}

std::shared_ptr<CMemoryNetNamespace> LoadNetNamespaceTable(const std::string& file) {
  std::ifstream in(file);
  if (!in) return nullptr;
  auto space = std::make_shared<CMemoryNetNamespace>();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, kind;
    DWORD type = 0;
    if (!(fields >> path >> type)) continue;
    std::uint64_t size = 0, time = 0;
    std::string target;
    fields >> kind;
    if (kind == "link") fields >> target;
    else fields >> size >> time;
    space->Add(path, type, kind, size, time);
    if (!target.empty()) space->SetLinkTarget(path, target);
  }
  return space;
}

void SetNetNamespace(std::shared_ptr<INetNamespace> space) {
  std::lock_guard<std::mutex> guard(ChosenLock());
  Chosen() = std::move(space);
}

std::shared_ptr<INetNamespace> GetNetNamespace() {
  {
    std::lock_guard<std::mutex> guard(ChosenLock());
    if (Chosen()) return Chosen();
  }
  // "none": no network at all; a file: its table; unset: the SMB network.
  const char* file = std::getenv("ZWIN32_NETWORK");
  if (file && std::string(file) == "none") return nullptr;
  if (file && *file) return LoadNetNamespaceTable(file);
  return CreateSmbNetNamespace();
}
