// The network neighbourhood over a table of items.
#include "platform/win32/NetworkShell.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

struct Node {
  std::u16string name;
  DWORD displayType = RESOURCEDISPLAYTYPE_ROOT;
  DWORD attributes = SFGAO_FOLDER;
  bool hasFind = false;
  NetFindData find;
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::shared_ptr<Node> LoadTree(const char* file) {
  std::ifstream in(file);
  if (!in) return nullptr;
  auto root = std::make_shared<Node>();
  root->name = u"Network";
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, kind;
    DWORD type = 0;
    if (!(fields >> path >> type)) continue;
    Node* at = root.get();
    std::size_t from = 0;
    while (from <= path.size()) {
      const std::size_t slash = path.find('/', from);
      const std::u16string piece = Wide(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
      from = slash == std::string::npos ? path.size() + 1 : slash + 1;
      if (piece.empty()) continue;
      Node* next = nullptr;
      for (auto& c : at->children)
        if (SameName(c->name, piece)) next = c.get();
      if (!next) {
        at->children.push_back(std::make_unique<Node>());
        next = at->children.back().get();
        next->name = piece;
        next->parent = at;
        next->displayType = RESOURCEDISPLAYTYPE_GENERIC;
      }
      at = next;
    }
    at->displayType = type;
    at->attributes = SFGAO_FOLDER;
    if (fields >> kind) {
      if (kind == "file") at->attributes = SFGAO_FILESYSTEM | SFGAO_CANRENAME | SFGAO_CANDELETE;
      if (kind == "folder") at->attributes = SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_CANRENAME | SFGAO_CANDELETE;
      if (kind == "link") at->attributes = SFGAO_LINK | SFGAO_CANRENAME | SFGAO_CANDELETE;
      std::uint64_t size = 0, time = 0;
      if (fields >> size) {
        at->hasFind = true;
        at->find.sizeLow = static_cast<DWORD>(size);
        at->find.sizeHigh = static_cast<DWORD>(size >> 32);
        if (fields >> time) {
          at->find.lastWriteLow = static_cast<DWORD>(time);
          at->find.lastWriteHigh = static_cast<DWORD>(time >> 32);
        }
      }
    }
  }
  return root;
}

class Folder final : public INetShellFolder {
 public:
  Folder(std::shared_ptr<Node> tree, Node* node) : m_tree(std::move(tree)), m_node(node) {}
  void AddRef() override { ++m_refs; }
  void Release() override {
    if (--m_refs == 0) delete this;
  }
  HRESULT ParseDisplayName(HWND, const char16_t* name, std::unique_ptr<NetShellItem>* item) override {
    if (!name || !item) return E_INVALIDARG;
    std::u16string text(name);
    const Node* found = nullptr;
    if (text.size() > 2 && text[0] == u'\\' && text[1] == u'\\') {
      // A UNC name: server, then share, below any domain of the root.
      std::vector<std::u16string> pieces;
      std::u16string piece;
      for (std::size_t i = 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'\\') {
          if (!piece.empty()) pieces.push_back(piece);
          piece.clear();
        } else {
          piece += text[i];
        }
      }
      found = FindServerPath(m_node, pieces);
    } else {
      for (auto& c : m_node->children)
        if (SameName(c->name, text)) found = c.get();
    }
    if (!found) return HRESULT_BAD_NET_NAME;
    auto out = std::make_unique<NetShellItem>();
    out->name = found->name;
    out->displayType = found->displayType;
    out->attributes = found->attributes;
    out->hasFindData = found->hasFind;
    out->find = found->find;
    out->node = found;
    *item = std::move(out);
    return S_OK;
  }
  HRESULT BindToObject(const NetShellItem& item, INetShellFolder** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    const auto* node = static_cast<const Node*>(item.node);
    if (!node || !(node->attributes & SFGAO_FOLDER)) return E_NOINTERFACE_NET;
    *out = new Folder(m_tree, const_cast<Node*>(node));
    return S_OK;
  }

 private:
  static const Node* FindServerPath(const Node* under, const std::vector<std::u16string>& pieces) {
    if (pieces.empty()) return nullptr;
    for (auto& c : under->children) {
      if (c->displayType == RESOURCEDISPLAYTYPE_SERVER && SameName(c->name, pieces[0])) {
        const Node* at = c.get();
        for (std::size_t i = 1; i < pieces.size() && at; ++i) {
          const Node* next = nullptr;
          for (auto& g : at->children)
            if (SameName(g->name, pieces[i])) next = g.get();
          at = next;
        }
        if (at) return at;
      }
      if (const Node* deeper = FindServerPath(c.get(), pieces)) return deeper;
    }
    return nullptr;
  }
  std::shared_ptr<Node> m_tree;
  Node* m_node;
  std::atomic<int> m_refs{1};
};

}  // namespace

HRESULT GetNetworkRootFolder(INetShellFolder** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  const char* file = std::getenv("ZWIN32_NETWORK");
  if (!file || !*file) return S_OK;
  std::shared_ptr<Node> tree = LoadTree(file);
  if (!tree) return S_OK;
  Node* root = tree.get();
  *out = new Folder(std::move(tree), root);
  return S_OK;
}

std::string NetShellErrorText(HRESULT code) {
  if (code >= 0) return "";
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80004005u: return "Unspecified error";
    case 0x80070057u: return "The parameter is incorrect.";
    case 0x80004002u: return "No such interface supported";
    case 0x80070043u: return "The network name cannot be found.";
    default: return "";
  }
}
