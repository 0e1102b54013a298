// The network neighbourhood's shell folders over the network namespace.
#include "platform/win32/NetworkShell.h"
#include "common/Ascii.h"

#include <atomic>

#include "platform/win32/NetNamespace.h"

namespace {

class Folder final : public INetShellFolder {
 public:
  Folder(std::shared_ptr<INetNamespace> space, std::u16string parsing)
      : m_space(std::move(space)), m_parsing(std::move(parsing)) {}
  void AddRef() override { ++m_refs; }
  void Release() override {
    if (--m_refs == 0) delete this;
  }
  HRESULT ParseDisplayName(HWND, const char16_t* name, std::unique_ptr<NetShellItem>* item) override {
    if (!name || !item) return E_INVALIDARG;
    const std::u16string text(name);
    NetNamespaceEntry found;
    bool ok = false;
    if (IsUncName(text)) {
      // A UNC name, below whichever domain holds its computer.
      std::u16string unc = text;
      while (unc.size() > 2 && unc.back() == u'\\') unc.pop_back();
      ok = m_space->Lookup(unc, &found) == 0;
    } else {
      std::vector<NetNamespaceEntry> children;
      if (m_space->Children(m_parsing, &children) == 0)
        for (const NetNamespaceEntry& c : children)
          if (SameAsciiName(c.displayName, text)) {
            found = c;
            ok = true;
          }
    }
    if (!ok) return HRESULT_BAD_NET_NAME;
    *item = std::make_unique<NetShellItem>(found);
    return S_OK;
  }
  HRESULT BindToObject(const NetShellItem& item, INetShellFolder** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!(item.attributes & SFGAO_FOLDER)) return E_NOINTERFACE;
    *out = new Folder(m_space, item.parsingName);
    return S_OK;
  }
  HRESULT EnumObjects(HWND, std::vector<NetShellItem>* items) override {
    if (!items) return E_INVALIDARG;
    items->clear();
    if (const DWORD e = m_space->Children(m_parsing, items)) return NetErrorToHResult(e);
    return S_OK;
  }
  std::u16string ParsingName() const override { return m_parsing; }

 private:
  std::shared_ptr<INetNamespace> m_space;
  std::u16string m_parsing;
  std::atomic<int> m_refs{1};
};

}  // namespace

HRESULT GetNetworkRootFolder(INetShellFolder** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  std::shared_ptr<INetNamespace> space = GetNetNamespace();
  if (space && space->HasShellFolder()) *out = new Folder(std::move(space), std::u16string());
  return S_OK;
}

HRESULT NetErrorToHResult(DWORD error) {
  if (error == 0) return S_OK;
  return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

std::string NetShellErrorText(HRESULT code) {
  if (code >= 0) return "";
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80004005u: return "Unspecified error";
    case 0x80070057u: return "The parameter is incorrect.";
    case 0x80004002u: return "No such interface supported";
    case 0x80070043u: return "The network name cannot be found.";
    case 0x80070002u: return "The system cannot find the file specified.";
    case 0x80070005u: return "Access is denied.";
    case 0x80070035u: return "The network path was not found.";
    case 0x800700B7u: return "Cannot create a file when that file already exists.";
    default: return "";
  }
}
