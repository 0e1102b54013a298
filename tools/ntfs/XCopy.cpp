// The copy engine's steps: a file, a directory tree, the streams of one
// object, and the error rule that decides which failures end a copy.
#include "tools/ntfs/XCopy.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Packed.h"

namespace ntools {

namespace {
CZYNK_Message* g_message = nullptr;
std::uint8_t* g_buffer = nullptr;

std::uint32_t Le32(const std::uint8_t* p) { return zbits::GetLE32(p); }

bool IsFatal(std::uint32_t rc) { return rc == ZYNK::ZYNK_ERR_CANCELLED; }

bool Cancelled() { return g_message != nullptr && g_message->IsCancelled(false); }

void Verbose(const char* format, const char* a, const char* b) {
  if (g_message != nullptr) {
    g_message->Print(2, format, a, b);
  } else {
    std::printf(format, a, b);
    std::printf("\n");
  }
}

// The error rule of single entries: 0 to go on past the failure, or the
// error that ends the directory.
std::uint32_t Rule(std::uint32_t rc, const CopyOptions& options, bool* retry, std::uint32_t* ignored) {
  *retry = false;
  if (rc == 0) return 0;
  if (IsFatal(rc)) return rc;
  if (options.flags & kCopyInteractive) {
    const int answer = AskOnError(rc);
    if (answer == ZYNK::MSG_ANSWER_ABORT) return rc;
    if (answer == ZYNK::MSG_ANSWER_RETRY) {
      *retry = true;
      return 0;
    }
    *ignored = rc;
    return 0;
  }
  if (options.flags & kCopyAbortOnError) return rc;
  *ignored = rc;
  return 0;
}
}  // namespace

CZYNK_Message* EngineMessage() { return g_message; }

void Warn(const char* format, ...) {
  if (g_message != nullptr) std::fputc('\n', stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

const char* PrintablePath(const char* path, int slot) {
  static char buffers[2][4096];
  char* out = buffers[slot & 1];
  std::size_t n = 0;
  for (; path != nullptr && path[n] != 0 && n < 4095; ++n) {
    const unsigned char c = static_cast<unsigned char>(path[n]);
    // UTF-8 bytes of names are printable on a UTF-8 terminal.
    out[n] = c >= 0x80 || std::isprint(c) ? char(c) : '?';
  }
  out[n] = 0;
  return out;
}

const char* PrintableStreamName(const std::uint8_t* name, std::uint32_t characters) {
  static char buffer[64];
  std::uint32_t n = 0;
  for (; n < characters && n < 63; ++n) {
    const std::uint16_t unit = zbits::GetLE16(name + 2 * n);
    if (unit == 0) break;
    const unsigned char c = static_cast<unsigned char>(unit & 0xFF);
    buffer[n] = std::isprint(c) ? char(c) : '?';
  }
  buffer[n] = 0;
  return buffer;
}

char* JoinPath(const char* dir, std::uint32_t dirLength, const char* name, std::uint32_t nameLength,
               std::uint32_t* length) {
  while (nameLength > 0 && *name == '/') ++name, --nameLength;
  const bool slash = dirLength != 0 && dir[dirLength - 1] != '/';
  const std::uint32_t total = dirLength + (slash ? 1 : 0) + nameLength;
  char* out = static_cast<char*>(std::malloc(total + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, dir, dirLength);
  if (slash) out[dirLength] = '/';
  std::memcpy(out + dirLength + (slash ? 1 : 0), name, nameLength);
  out[total] = 0;
  if (length != nullptr) *length = total;
  return out;
}

int AskOnError(std::uint32_t error) {
  if (g_message != nullptr) {
    return g_message->Ask(2, "Error 0x%x \"%s\"", error, GetErrorText(error));
  }
  std::printf("Error 0x%x \"%s\"\n(a)bort, (r)etry, (i)gnore? ", error, GetErrorText(error));
  std::fflush(stdout);
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) return ZYNK::MSG_ANSWER_ABORT;  // nobody to ask: stop
    if (c == 'i') return ZYNK::MSG_ANSWER_IGNORE;
    if (c == 'r') return ZYNK::MSG_ANSWER_RETRY;
    if (c == 'a') return ZYNK::MSG_ANSWER_ABORT;
    if (c != '\n') std::printf("\n");
  }
}

NameNode* NewName(const char* name, std::uint32_t length) {
  auto* node = static_cast<NameNode*>(std::malloc(sizeof(NameNode) + length));
  if (node == nullptr) return nullptr;
  node->next = nullptr;
  node->length = length;
  std::memcpy(node->name, name, length);
  node->name[length] = 0;
  return node;
}

void FreeNames(NameNode* list) {
  while (list != nullptr) {
    NameNode* next = list->next;
    std::free(list);
    list = next;
  }
}

bool StreamAt(const std::uint8_t* list, std::uint32_t size, std::uint32_t at, StreamEntry* e) {
  if (at > size || size - at < kStreamEntryLeast) return false;
  const std::uint8_t* p = list + at;
  e->next = Le32(p);
  e->nameBytes = Le32(p + 4);
  e->type = Le32(p + 8);
  e->createFlags = zbits::GetLE16(p + 12);
  e->copyFlags = zbits::GetLE16(p + 14);
  e->size = zbits::GetLE64(p + 24);
  e->name = p + 40;
  if (e->nameBytes > 510 || e->nameBytes % 2 != 0 || e->nameBytes > size - at - kStreamEntryLeast) return false;
  return e->next == 0 || (e->next >= kStreamEntryLeast + e->nameBytes && e->next <= size - at);
}

bool CheckStreamList(const std::uint8_t* list, std::uint32_t size) {
  if (size == 0) return true;
  StreamEntry e{};
  for (std::uint32_t at = 0, count = 0;; at += e.next, ++count) {
    if (!StreamAt(list, size, at, &e) || count > 65536) return false;
    if (e.next == 0) return true;
  }
}

std::uint32_t BuildStreamRecord(std::uint8_t* record, std::uint32_t object, std::uint64_t value,
                                const StreamEntry& entry, std::uint16_t dataOffset) {
  std::memset(record, 0, kStreamHead);
  zbits::PutLE32(record, object);
  zbits::PutLE64(record + 8, value);
  zbits::PutLE32(record + 16, entry.type);
  zbits::PutLE16(record + 20, std::uint16_t(entry.nameBytes));
  zbits::PutLE16(record + 22, dataOffset);
  std::memcpy(record + kStreamHead, entry.name, entry.nameBytes);
  return kStreamHead + entry.nameBytes;
}

std::uint8_t* XCopy::Scratch(std::uint32_t size) {
  if (size > m_scratchSize) {
    auto* fresh = static_cast<std::uint8_t*>(std::realloc(m_scratch, size));
    if (fresh == nullptr) {
      Warn("No Memory\n");
      return nullptr;
    }
    m_scratch = fresh;
    m_scratchSize = size;
  }
  return m_scratch;
}

XCopy::~XCopy() {
  std::free(m_scratch);
  while (m_links != nullptr) {
    HardLinkNode* next = m_links->next;
    std::free(m_links);
    m_links = next;
  }
}

std::uint32_t XCopy::Copy(const char* source, XCopy* target, const char* targetPath, const CopyOptions& options,
                          CZYNK_Message* message) {
  g_message = message;
  g_buffer = static_cast<std::uint8_t*>(std::malloc(options.portion));
  if (g_buffer == nullptr) {
    Warn("No Memory\n");
    return ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  m_root = source;
  m_ignored = 0;
  std::uint32_t rc = 0;
  if (IsDirectory(source)) {
    rc = CopyDirectory(source, std::uint32_t(std::strlen(source)), target, targetPath,
                       std::uint32_t(std::strlen(targetPath)), options);
  } else if (target->IsDirectory(targetPath) && std::strchr(source, '/') != nullptr) {
    const char* last = std::strrchr(source, '/');
    std::uint32_t length = 0;
    char* joined = JoinPath(targetPath, std::uint32_t(std::strlen(targetPath)), last,
                            std::uint32_t(std::strlen(last)), &length);
    if (joined == nullptr) {
      Warn("No memory\n");
      rc = ZYNK::ZYNK_ERR_NO_MEMORY;
    } else {
      rc = CopyFile(source, target, joined, length, options);
      std::free(joined);
    }
  } else {
    rc = CopyFile(source, target, targetPath, std::uint32_t(std::strlen(targetPath)), options);
  }
  std::free(g_buffer);
  g_buffer = nullptr;
  // Entries passed over under the error rule still failed: the copy is not
  // whole, and its caller must not hear success.
  if (rc == 0) rc = m_ignored;
  if (message != nullptr) message->EndProgress();
  g_message = nullptr;
  return rc;
}

std::uint32_t XCopy::CopyFile(const char* source, XCopy* target, const char* targetPath, std::uint32_t targetLength,
                              const CopyOptions& options) {
  FileTimes times;
  FileTimes* wanted = (options.flags & kCopyNoTimes) ? nullptr : &times;
  if (options.flags & kCopyVerbose) Verbose("`%s' -> `%s'", PrintablePath(source, 0), PrintablePath(targetPath, 1));
  if (Cancelled()) return ZYNK::ZYNK_ERR_CANCELLED;
  void* in = nullptr;
  std::uint32_t rc = OpenExistFile(source, &in, wanted);
  if (rc != 0) {
    Warn("Can't open source file \"%s\"\n", PrintablePath(source, 0));
    return rc;
  }
  if (IsMetaFile(in)) {
    if (options.flags & kCopyVerbose) std::printf("Skip meta file\n");
    (void)Close(in, nullptr);
    return 0;
  }
  std::uint8_t* info = nullptr;
  rc = ReadObjectInfo(in, &info);
  if (rc != 0) {
    Warn("Can't read object info\n");
    (void)Close(in, nullptr);
    return rc;
  }
  const std::uint32_t id = Le32(info + kObjectInfoIdAt);
  const std::uint32_t links = zbits::GetLE16(info + kObjectInfoLinksAt);
  HardLinkNode* inserted = nullptr;
  bool done = false;
  if (links >= 2) {
    HardLinkNode** place = &target->m_links;
    while (*place != nullptr && (*place)->id < id) place = &(*place)->next;
    if (*place != nullptr && (*place)->id == id) {
      HardLinkNode* known = *place;
      rc = target->CreateHardLink(known->path, known->length, targetPath, targetLength);
      if (rc == 0) {
        done = true;
      } else {
        std::printf("Can't create hardlink \"%s\" to \"%s\"\n", PrintablePath(known->path, 0),
                    PrintablePath(targetPath, 1));
        if (rc == ZYNK::ZYNK_ERR_NOT_IMPLEMENTED) {
          std::printf("Create new file instead of hardlink\n");
          rc = 0;
        } else {
          done = true;
        }
      }
    } else {
      inserted = static_cast<HardLinkNode*>(std::malloc(sizeof(HardLinkNode) + targetLength));
      if (inserted == nullptr) {
        rc = ZYNK::ZYNK_ERR_NO_MEMORY;
        done = true;
      } else {
        inserted->id = id;
        inserted->length = targetLength;
        std::memcpy(inserted->path, targetPath, targetLength);
        inserted->path[targetLength] = 0;
        inserted->next = *place;
        *place = inserted;
      }
    }
  }
  void* out = nullptr;
  if (!done) {
    const char* failure = nullptr;
    rc = target->CreateFile(targetPath, &out);
    if (rc != 0) failure = "Can't create destination file \"%s\"\n";
    if (rc == 0) {
      rc = target->WriteObjectInfo(out, info);
      if (rc != 0) failure = "Can't copy Object Info \"%s\"\n";
    }
    if (rc == 0) {
      rc = CopyStreams(in, target, out, options);
      if (rc != 0) failure = "Can't copy Object Streams \"%s\"\n";
    }
    if (rc != 0) {
      Warn(failure, PrintablePath(targetPath, 0));
      if (inserted != nullptr) {
        HardLinkNode** p = &target->m_links;
        while (*p != nullptr && *p != inserted) p = &(*p)->next;
        if (*p == inserted) *p = inserted->next;
        std::free(inserted);
      }
    }
  }
  (void)Close(in, nullptr);
  if (out != nullptr) (void)target->Close(out, rc == 0 ? wanted : nullptr);
  std::free(info);
  return rc;
}

std::uint32_t XCopy::CopyDirectory(const char* source, std::uint32_t sourceLength, XCopy* target,
                                   const char* targetPath, std::uint32_t targetLength, const CopyOptions& options) {
  FileTimes times;
  FileTimes* wanted = (options.flags & kCopyNoTimes) ? nullptr : &times;
  if (options.flags & kCopyVerbose) Verbose("`%s/' -> `%s/'", PrintablePath(source, 0), PrintablePath(targetPath, 1));
  if (Cancelled()) return ZYNK::ZYNK_ERR_CANCELLED;
  void* in = nullptr;
  bool system = false, root = false;
  std::uint32_t rc = OpenDirectory(source, &in, options, wanted, &system, &root);
  if (rc != 0) {
    Warn("Can't open source directory \"%s\"\n", PrintablePath(source, 0));
    return rc;
  }
  if (system && !root) {
    (void)Close(in, nullptr);
    return 0;
  }
  std::uint8_t* info = nullptr;
  rc = ReadObjectInfo(in, &info);
  if (rc != 0) {
    Warn("Can't read object info\n");
    (void)Close(in, nullptr);
    return rc;
  }
  if (zbits::GetLE16(info + kObjectInfoLinksAt) > 1) {
    std::printf("Hardlinks for directory is not supported!\n");
    zbits::PutLE16(info + kObjectInfoLinksAt, 1);
  }
  void* out = nullptr;
  rc = target->CreateDirectory(targetPath, &out, options);
  if (rc != 0) {
    Warn("Can't create destination directory \"%s\"\n", PrintablePath(targetPath, 0));
    std::free(info);
    (void)Close(in, nullptr);
    return rc;
  }
  std::uint32_t result = 0;
  for (;;) {
    std::uint32_t step = target->WriteObjectInfo(out, info);
    if (step == 0) step = CopyStreams(in, target, out, options);
    bool retry = false;
    result = Rule(step, options, &retry, &m_ignored);
    if (!retry) break;
  }
  std::free(info);
  NameNode* names = nullptr;
  if (result == 0) result = ListDirectory(in, &names);
  for (NameNode* n = names; n != nullptr && result == 0; n = n->next) {
    std::uint32_t sl = 0, tl = 0;
    char* from = JoinPath(source, sourceLength, n->name, n->length, &sl);
    char* to = JoinPath(targetPath, targetLength, n->name, n->length, &tl);
    if (from == nullptr || to == nullptr) {
      result = ZYNK::ZYNK_ERR_NO_MEMORY;
    } else if (IsDirectory(from)) {
      if (options.flags & kCopyRecursive) result = CopyDirectory(from, sl, target, to, tl, options);
    } else if (!IsSkipped(from, sl, options)) {
      for (;;) {
        bool retry = false;
        result = Rule(CopyFile(from, target, to, tl, options), options, &retry, &m_ignored);
        if (!retry) break;
      }
    }
    std::free(from);
    std::free(to);
  }
  FreeNames(names);
  (void)Close(in, nullptr);
  (void)target->Close(out, root ? nullptr : wanted);
  return result;
}

std::uint32_t XCopy::CopyStreams(void* sourceHandle, XCopy* target, void* targetHandle, const CopyOptions& options) {
  std::uint8_t* list = nullptr;
  std::uint32_t size = 0;
  std::uint32_t rc = GetStreams(sourceHandle, &list, &size);
  if (rc != 0) {
    Warn("Can't get streams\n");
    return rc;
  }
  if (!CheckStreamList(list, size)) {
    Warn("Invalid stream list\n");
    std::free(list);
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  // The first failure is the result: a stream that could not be copied is
  // lost data, whatever the streams after it do.
  std::uint32_t first = target->StoreStreams(targetHandle, list, size);
  if (first != 0) Warn("Can't store streams\n");
  StreamEntry e{};
  for (std::uint32_t at = 0; StreamAt(list, size, at, &e); at += e.next) {
    if (e.type != 0x20 && (e.copyFlags & kStreamCopy) != 0) {
      const char* name = PrintableStreamName(e.name, e.nameBytes / 2);
      std::uint32_t s = target->CreateStream(targetHandle, e);
      if (s != 0) {
        Warn("Can't create stream %s (type 0x%x)\n", name, e.type);
        if (first == 0) first = s;
        break;
      }
      std::uint64_t amount = e.size;
      if (e.copyFlags & kStreamWholeUnits) amount = (amount + 511) & ~std::uint64_t(511);
      for (std::uint64_t offset = 0; offset < amount;) {
        const std::uint64_t left = amount - offset;
        const std::uint32_t piece = std::uint32_t(left < options.portion ? left : options.portion);
        std::uint32_t got = 0, put = 0;
        std::uint64_t o = offset;
        s = ReadStream(sourceHandle, e, &o, piece, g_buffer, &got);
        if (s != 0) {
          Warn("Can't read stream \"%s\", Offset 0x%llx\n", name, static_cast<unsigned long long>(offset));
        } else if (got != piece) {
          s = ZYNK::ZYNK_ERR_CANT_READ;
          Warn("Can't read stream (2) \"%s\", Offset 0x%llx\n", name, static_cast<unsigned long long>(offset));
        } else {
          o = offset;
          s = target->WriteStream(targetHandle, e, &o, piece, g_buffer, &put);
          if (s != 0) {
            Warn("Can't write stream \"%s\", Offset 0x%llx\n", name, static_cast<unsigned long long>(offset));
          } else if (put != piece) {
            s = ZYNK::ZYNK_ERR_CANT_WRITE;
            Warn("Can't write stream (2) \"%s\", Offset 0x%llx\n", name, static_cast<unsigned long long>(offset));
          }
        }
        if (s != 0) {
          if (first == 0) first = s;
          break;
        }
        offset += piece;
        if (Cancelled()) {
          std::free(list);
          return ZYNK::ZYNK_ERR_CANCELLED;
        }
      }
      if (e.copyFlags & kStreamWholeUnits) {
        s = target->SetStreamSize(targetHandle, e);
        if (s != 0 && first == 0) first = s;
      }
    }
    if (e.next == 0) break;
  }
  std::free(list);
  return first;
}

}  // namespace ntools
