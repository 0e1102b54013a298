// The network namespace over libsmbclient: workgroups, computers, file
// shares and what shares hold, as the SMB browse service and the servers
// answer. Credentials are those of a connection the program made (kept in
// memory for that server only, dropped with the connection), else none:
// no account is tried on the user's behalf.
#include "platform/win32/SmbNamespace.h"

#ifdef ZWIN32_HAVE_SMBCLIENT
#include <libsmbclient.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t c = b;
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (extra) c = b & (0x3F >> extra);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

DWORD FromErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY: return ERROR_ALREADY_EXISTS;
    default: return ERROR_BAD_NETPATH;
  }
}

struct Credentials {
  std::string domain, user, password;
};

// libsmbclient keeps one context per process here, used under one lock.
std::mutex& SmbContextLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Credentials>& Known() {
  static std::map<std::string, Credentials> known;
  return known;
}

void Authenticate(const char* server, const char*, char* workgroup, int workgroupLength, char* user, int userLength,
                  char* password, int passwordLength) {
  const auto found = Known().find(UpperAscii(server ? server : ""));
  const Credentials none;
  const Credentials& c = found == Known().end() ? none : found->second;
  const auto put = [](char* out, int room, const std::string& text) {
    if (!out || room <= 0) return;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(room - 1));
    std::memcpy(out, text.data(), n);
    out[n] = 0;
  };
  if (!c.domain.empty()) put(workgroup, workgroupLength, c.domain);
  put(user, userLength, c.user);
  put(password, passwordLength, c.password);
}

SMBCCTX* g_context = nullptr;

bool Started() {
  static const bool ok = [] {
    SMBCCTX* context = smbc_new_context();
    if (!context) return false;
    smbc_setFunctionAuthData(context, Authenticate);
    smbc_setOptionNoAutoAnonymousLogin(context, 0);
    if (!smbc_init_context(context)) {
      smbc_free_context(context, 1);
      return false;
    }
    smbc_set_context(context);
    g_context = context;
    return true;
  }();
  return ok;
}

// "" -> smb://; "/A/WG" -> smb://WG; "\\HOST\share\dir" -> smb://HOST/share/dir.
std::string UrlOf(const std::u16string& parsing) {
  if (parsing.empty()) return "smb://";
  std::string p = Utf8(parsing);
  if (IsUncName(parsing)) {
    p = p.substr(2);
    for (char& c : p)
      if (c == '\\') c = '/';
    return "smb://" + p;
  }
  return "smb://" + p.substr(p.find_last_of('/') + 1);
}

// The computer part of a UNC name, upper case.
std::string ServerOf(const std::u16string& unc) {
  const std::string p = Utf8(unc).substr(2);
  return UpperAscii(p.substr(0, p.find('\\')));
}

NetFindData FindData(const struct stat& st) {
  NetFindData f;
  const std::uint64_t time = (static_cast<std::uint64_t>(st.st_mtime) + 11644473600ull) * 10000000ull;
  f.lastWriteLow = static_cast<DWORD>(time);
  f.lastWriteHigh = static_cast<DWORD>(time >> 32);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  f.sizeLow = static_cast<DWORD>(size);
  f.sizeHigh = static_cast<DWORD>(size >> 32);
  f.attributes = (st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY;
  return f;
}

class CSmbNetNamespace final : public INetNamespace {
 public:
  DWORD Children(const std::u16string& folder, std::vector<NetNamespaceEntry>* out) override {
    if (!out) return ERROR_INVALID_PARAMETER;
    out->clear();
    std::lock_guard<std::mutex> guard(SmbContextLock());
    if (!Started()) return ERROR_BAD_NETPATH;
    const std::string url = UrlOf(folder);
    const int dir = smbc_opendir(url.c_str());
    if (dir < 0) return FromErrno(errno);
    while (const struct smbc_dirent* d = smbc_readdir(static_cast<unsigned>(dir))) {
      const std::string name(d->name);
      if (name == "." || name == "..") continue;
      NetNamespaceEntry e;
      e.displayName = Utf16(name);
      if (d->comment && d->commentlen) e.comment = Utf16(d->comment);
      switch (d->smbc_type) {
        case SMBC_WORKGROUP:
          e.displayType = RESOURCEDISPLAYTYPE_DOMAIN;
          e.attributes = SFGAO_FOLDER;
          e.parsingName = u"/" + e.displayName;
          break;
        case SMBC_SERVER:
          e.displayType = RESOURCEDISPLAYTYPE_SERVER;
          e.attributes = SFGAO_FOLDER;
          e.parsingName = u"\\\\" + e.displayName;
          break;
        case SMBC_FILE_SHARE:
          e.displayType = RESOURCEDISPLAYTYPE_SHARE;
          e.attributes = SFGAO_FOLDER | SFGAO_FILESYSTEM;
          e.parsingName = folder + u"\\" + e.displayName;
          break;
        case SMBC_DIR:
        case SMBC_FILE: {
          const bool isDir = d->smbc_type == SMBC_DIR;
          e.displayType = isDir ? RESOURCEDISPLAYTYPE_DIRECTORY : RESOURCEDISPLAYTYPE_GENERIC;
          e.attributes = (isDir ? SFGAO_FOLDER : 0) | SFGAO_FILESYSTEM | SFGAO_CANRENAME | SFGAO_CANDELETE;
          e.parsingName = folder + u"\\" + e.displayName;
          struct stat st {};
          if (smbc_stat((url + "/" + name).c_str(), &st) == 0) {
            e.hasFindData = true;
            e.find = FindData(st);
            if (e.find.attributes & FILE_ATTRIBUTE_READONLY) e.attributes |= SFGAO_READONLY;
          }
          break;
        }
        default:
          continue;  // printers, IPC and the like are no places to browse
      }
      out->push_back(std::move(e));
    }
    smbc_closedir(dir);
    return 0;
  }
  DWORD Lookup(const std::u16string& parsingName, NetNamespaceEntry* out) override {
    if (!out) return ERROR_INVALID_PARAMETER;
    if (parsingName.empty()) return ERROR_BAD_NETPATH;
    // By its folder's listing: the browse service and the servers name
    // their objects only there.
    const std::u16string name = parsingName.substr(parsingName.find_last_of(IsUncName(parsingName) ? u'\\' : u'/') + 1);
    std::u16string folder = parsingName.substr(0, parsingName.size() - name.size());
    while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
    if (IsUncName(parsingName) && folder.size() <= 1) {
      // A computer: reachable when it lists.
      std::vector<NetNamespaceEntry> shares;
      const DWORD e = Children(parsingName, &shares);
      if (e != 0 && e != ERROR_ACCESS_DENIED) return e;
      *out = NetNamespaceEntry{};
      out->parsingName = parsingName;
      out->displayName = name;
      out->displayType = RESOURCEDISPLAYTYPE_SERVER;
      out->attributes = SFGAO_FOLDER;
      return 0;
    }
    std::vector<NetNamespaceEntry> children;
    if (const DWORD e = Children(folder, &children)) return e;
    for (const NetNamespaceEntry& c : children)
      if (c.displayName.size() == name.size() && strcasecmp(Utf8(c.displayName).c_str(), Utf8(name).c_str()) == 0) {
        *out = c;
        return 0;
      }
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD MakeDir(const std::u16string& unc) override {
    if (!IsUncName(unc)) return ERROR_BAD_NETPATH;
    std::lock_guard<std::mutex> guard(SmbContextLock());
    if (!Started()) return ERROR_BAD_NETPATH;
    return smbc_mkdir(UrlOf(unc).c_str(), 0755) == 0 ? 0 : FromErrno(errno);
  }
  DWORD Remove(const std::u16string& unc) override {
    if (!IsUncName(unc)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard<std::mutex> guard(SmbContextLock());
    if (!Started()) return ERROR_BAD_NETPATH;
    const std::string url = UrlOf(unc);
    struct stat st {};
    if (smbc_stat(url.c_str(), &st) != 0) return FromErrno(errno);
    return RemoveTree(url, S_ISDIR(st.st_mode));
  }
  DWORD Rename(const std::u16string& unc, const std::u16string& newName) override {
    if (!IsUncName(unc) || newName.empty()) return ERROR_FILE_NOT_FOUND;
    std::lock_guard<std::mutex> guard(SmbContextLock());
    if (!Started()) return ERROR_BAD_NETPATH;
    const std::string from = UrlOf(unc);
    const std::string to = from.substr(0, from.find_last_of('/') + 1) + Utf8(newName);
    // A name already there is refused, never replaced.
    struct stat st {};
    if (smbc_stat(to.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
    return smbc_rename(from.c_str(), to.c_str()) == 0 ? 0 : FromErrno(errno);
  }
  DWORD AddConnection(const std::u16string& remote, const std::u16string& user, const std::u16string& password) override {
    if (!IsUncName(remote)) return ERROR_BAD_NETPATH;
    std::lock_guard<std::mutex> guard(SmbContextLock());
    Credentials c;
    const std::string who = Utf8(user);
    const std::size_t slash = who.find('\\');
    c.domain = slash == std::string::npos ? std::string() : who.substr(0, slash);
    c.user = slash == std::string::npos ? who : who.substr(slash + 1);
    c.password = Utf8(password);
    Known()[ServerOf(remote)] = std::move(c);
    return 0;
  }
  DWORD CancelConnection(const std::u16string& remote) override {
    if (!IsUncName(remote)) return ERROR_NOT_CONNECTED;
    std::lock_guard<std::mutex> guard(SmbContextLock());
    const auto found = Known().find(ServerOf(remote));
    if (found == Known().end()) return ERROR_NOT_CONNECTED;
    explicit_bzero(found->second.password.data(), found->second.password.size());
    Known().erase(found);
    // The servers' sessions go too, so the next listing logs on afresh.
    if (Started() && g_context) smbc_getFunctionPurgeCachedServers(g_context)(g_context);
    return 0;
  }

 private:
  static DWORD RemoveTree(const std::string& url, bool isDir) {
    if (!isDir) return smbc_unlink(url.c_str()) == 0 ? 0 : FromErrno(errno);
    const int dir = smbc_opendir(url.c_str());
    if (dir < 0) return FromErrno(errno);
    std::vector<std::pair<std::string, bool>> inside;
    while (const struct smbc_dirent* d = smbc_readdir(static_cast<unsigned>(dir))) {
      const std::string name(d->name);
      if (name != "." && name != "..") inside.emplace_back(name, d->smbc_type == SMBC_DIR);
    }
    smbc_closedir(dir);
    for (const auto& [name, sub] : inside)
      if (const DWORD e = RemoveTree(url + "/" + name, sub)) return e;
    return smbc_rmdir(url.c_str()) == 0 ? 0 : FromErrno(errno);
  }
};

}  // namespace

std::shared_ptr<INetNamespace> CreateSmbNetNamespace() {
  static const std::shared_ptr<INetNamespace> space = std::make_shared<CSmbNetNamespace>();
  return space;
}

#else

std::shared_ptr<INetNamespace> CreateSmbNetNamespace() { return nullptr; }

#endif
