// Change notification over inotify.
#include "platform/win32/Notify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>

#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"

namespace {

constexpr int kMaxDepth = 32;

struct NotifyObject {
  int fd = -1;
  bool subtree = false;
  uint32_t mask = 0;
  bool signalled = false;
  std::map<int, std::pair<std::string, int>> watches;  // descriptor -> folder, depth
  ~NotifyObject() {
    if (fd >= 0) ::close(fd);
  }
};

uint32_t MaskOf(DWORD filter) {
  uint32_t m = 0;
  if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME))
    m |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) m |= IN_ATTRIB;
  if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) m |= IN_MODIFY | IN_CLOSE_WRITE;
  return m;
}

void Watch(NotifyObject& n, const std::string& folder, int depth) {
  // New folders below are watched too, so the subtree mask always has IN_CREATE.
  const uint32_t mask = n.mask | (n.subtree ? IN_CREATE | IN_MOVED_TO : 0) | IN_ONLYDIR;
  const int wd = ::inotify_add_watch(n.fd, folder.c_str(), mask);
  if (wd < 0) return;
  n.watches[wd] = {folder, depth};
  if (!n.subtree || depth >= kMaxDepth) return;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = folder + "/" + name;
    struct stat st {};
    // lstat: a link to a folder is not followed, so a link loop cannot recurse.
    if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Watch(n, child, depth + 1);
  }
  ::closedir(d);
}

// Reads what is pending; true when one of the events asked for came.
bool Drain(NotifyObject& n) {
  bool hit = false;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t len = ::read(n.fd, buffer, sizeof buffer);
    if (len <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
      if (e->mask & n.mask) hit = true;
      if (n.subtree && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len) {
        const auto w = n.watches.find(e->wd);
        if (w != n.watches.end() && w->second.second < kMaxDepth)
          Watch(n, w->second.first + "/" + e->name, w->second.second + 1);
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return hit;
}

}  // namespace

HANDLE FindFirstChangeNotificationA(const char* path, BOOL watchSubtree, DWORD filter) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || MaskOf(filter) == 0) {
    SetLastError(path && MaskOf(filter) ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto n = std::make_shared<NotifyObject>();
  n->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (n->fd < 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  n->subtree = watchSubtree != FALSE;
  n->mask = MaskOf(filter);
  Watch(*n, path, 0);
  if (n->watches.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return win32handles::Add(n);
}

DWORD WaitForChangeNotification(HANDLE handle, DWORD milliseconds) {
  const auto n = win32handles::Get<NotifyObject>(handle);
  if (!n) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (n->signalled) return WAIT_OBJECT_0;
  // poll wakes for any event; events of kinds not asked for only re-arm it,
  // within the time given.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int left = -1;
    if (milliseconds != INFINITE) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
    }
    pollfd p{n->fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WAIT_FAILED;
    if (r == 0) return WAIT_TIMEOUT;
    if (Drain(*n)) {
      n->signalled = true;
      return WAIT_OBJECT_0;
    }
    if (left == 0) return WAIT_TIMEOUT;
  }
}

BOOL FindNextChangeNotification(HANDLE handle) {
  const auto n = win32handles::Get<NotifyObject>(handle);
  if (!n) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Drain(*n);
  n->signalled = false;
  return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE handle) {
  if (!win32handles::Get<NotifyObject>(handle) || !win32handles::Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
