/* A host written in C: it makes its own block device over an image file
 * and works on the volume through the C file interface only. Each check
 * that fails prints "FAIL: ..."; the names the folder listing gives are
 * printed as "NAME: ..." for the caller to compare. Exit status 0 when
 * every check passed.
 *
 * usage: zynkapi_c_host <volume image> */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mirlo/mirlo.h"
#include "zynkapi/zynkapi.h"

/* ---- a block device for the driver, laid out as the driver's C++ block
 * device class is: a pointer to its table of operations, in the class's
 * order, preceded by the offset to the object's top and its type record. */
typedef struct ImageBlock ImageBlock;
typedef struct {
  uint32_t (*read)(ImageBlock*, const uint64_t*, void*, uint32_t);
  uint32_t (*write)(ImageBlock*, const uint64_t*, const void*, uint32_t);
  uint32_t (*getBlockSize)(ImageBlock*);
  void (*setBlockSize)(ImageBlock*, uint32_t);
  uint64_t (*getNumberOfBlocks)(ImageBlock*);
  void (*setVfsContext)(ImageBlock*, void*);
  uint32_t (*setCachePriority)(ImageBlock*, uint32_t);
  uint32_t (*flush)(ImageBlock*);
  bool (*isReadOnly)(ImageBlock*);
  uint32_t (*getSectorSize)(ImageBlock*);
  uint32_t (*verify)(ImageBlock*, const uint64_t*, uint32_t);
} BlockOps;
typedef struct {
  intptr_t offsetToTop;
  const void* type;
  BlockOps ops;
} BlockTable;
struct ImageBlock {
  const BlockOps* ops;
  int fd;
  uint32_t blockSize;
  uint64_t bytes;
};

/* The type record of the block device class, which the driver library
 * carries. */
extern const char _ZTIN4ZYNK8CRWBlockE[];

static uint32_t BlockRead(ImageBlock* b, const uint64_t* first, void* buffer, uint32_t count) {
  uint64_t off = *first * b->blockSize, len = (uint64_t)count * b->blockSize;
  if (off > b->bytes || len > b->bytes - off) return 0xA000010Cu;
  while (len > 0) {
    ssize_t n = pread(b->fd, buffer, len, (off_t)off);
    if (n <= 0) return 0xA000010Cu;
    buffer = (char*)buffer + n, off += (uint64_t)n, len -= (uint64_t)n;
  }
  return 0;
}
static uint32_t BlockWrite(ImageBlock* b, const uint64_t* first, const void* data, uint32_t count) {
  uint64_t off = *first * b->blockSize, len = (uint64_t)count * b->blockSize;
  if (off > b->bytes || len > b->bytes - off) return 0xA000010Du;
  while (len > 0) {
    ssize_t n = pwrite(b->fd, data, len, (off_t)off);
    if (n <= 0) return 0xA000010Du;
    data = (const char*)data + n, off += (uint64_t)n, len -= (uint64_t)n;
  }
  return 0;
}
static uint32_t BlockGetSize(ImageBlock* b) { return b->blockSize; }
static void BlockSetSize(ImageBlock* b, uint32_t size) { b->blockSize = size; }
static uint64_t BlockCount(ImageBlock* b) { return b->bytes / b->blockSize; }
static void BlockSetContext(ImageBlock* b, void* context) { (void)b, (void)context; }
static uint32_t BlockSetPriority(ImageBlock* b, uint32_t priority) { return (void)b, (void)priority, 0; }
static uint32_t BlockFlush(ImageBlock* b) { return fsync(b->fd) == 0 ? 0 : 0xA000010Du; }
static bool BlockReadOnly(ImageBlock* b) { return (void)b, false; }
static uint32_t BlockSectorSize(ImageBlock* b) { return (void)b, 512; }
static uint32_t BlockVerify(ImageBlock* b, const uint64_t* first, uint32_t count) {
  return (void)b, (void)first, (void)count, 0;
}

static const BlockTable kBlockTable = {
    0, _ZTIN4ZYNK8CRWBlockE,
    {BlockRead, BlockWrite, BlockGetSize, BlockSetSize, BlockCount, BlockSetContext, BlockSetPriority, BlockFlush,
     BlockReadOnly, BlockSectorSize, BlockVerify}};

/* ---- checks ---- */
static int g_failures = 0;
#define CHECK(cond, ...)                \
  do {                                  \
    if (!(cond)) {                      \
      printf("FAIL: " __VA_ARGS__);     \
      printf(" (line %d)\n", __LINE__); \
      ++g_failures;                     \
    }                                   \
  } while (0)

static uint32_t WriteWhole(ZYNK_BLOCK* dev, const char* path, const char* mode, const char* data, size_t length) {
  void* f = ZYNKOpenFile(dev, ZYNK_PATH_BYTES, path, mode);
  if (f == NULL) return ZYNKGetLastError();
  uint32_t put = 0;
  uint32_t rc = ZYNKWriteFile(f, data, (uint32_t)length, &put);
  if (rc == 0 && put != length) rc = 0xA000010Du;
  uint32_t closed = ZYNKCloseFile(f);
  return rc != 0 ? rc : closed;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <volume image>\n", argv[0]);
    return 2;
  }
  ImageBlock block = {&kBlockTable.ops, open(argv[1], O_RDWR | O_CLOEXEC), 512, 0};
  struct stat st;
  if (block.fd < 0 || fstat(block.fd, &st) != 0) {
    perror(argv[1]);
    return 2;
  }
  block.bytes = (uint64_t)st.st_size;
  ZYNK_BLOCK* dev = (ZYNK_BLOCK*)&block;

  CHECK(ZYNKInit(NULL, NULL, NULL, NULL) == 0, "init");
  CHECK(ZYNKCreateDir(dev, ZYNK_PATH_BYTES, "/docs") == 0, "create folder");
  CHECK(ZYNKCreateDir(dev, ZYNK_PATH_BYTES, "/docs") == 0xA000010Fu, "folder made twice");

  /* A file of several clusters, then appended to. */
  static char text[13000];
  for (size_t i = 0; i < sizeof text; ++i) text[i] = "hello from C\n"[i % 13];
  CHECK(WriteWhole(dev, "/docs/readme.txt", "wb", text, sizeof text) == 0, "write readme");
  CHECK(WriteWhole(dev, "/docs/\xC3\xBCn\xC3\xAF" "code.txt", "wb", "utf8\n", 5) == 0, "write unicode name");
  CHECK(WriteWhole(dev, "/docs/temp.txt", "wb", "x", 1) == 0, "write temp");
  CHECK(ZYNKRenameFile(dev, ZYNK_PATH_BYTES, "/docs/temp.txt", "/docs/renamed.txt") == 0, "rename");
  CHECK(WriteWhole(dev, "/docs/gone.txt", "wb", "bye", 3) == 0, "write gone");
  CHECK(ZYNKDeleteFile(dev, ZYNK_PATH_BYTES, "/docs/gone.txt") == 0, "delete");
  CHECK(ZYNKOpenFile(dev, ZYNK_PATH_BYTES, "/docs/gone.txt", "rb") == NULL && ZYNKGetLastError() == 0xA000010Eu,
        "deleted file still opens (error %#x)", ZYNKGetLastError());
  CHECK(ZYNKOpenFile(dev, ZYNK_PATH_BYTES, "/docs/\xC3(", "wb") == NULL && ZYNKGetLastError() == 0xA0000101u,
        "invalid UTF-8 path (error %#x)", ZYNKGetLastError());

  void* f = ZYNKOpenFile(dev, ZYNK_PATH_BYTES, "/docs/readme.txt", "ab");
  CHECK(f != NULL, "open to append (error %#x)", ZYNKGetLastError());
  uint64_t position = 0, size = 0;
  uint32_t count = 0;
  CHECK(ZYNKGetFilePointer(f, &position) == 0 && position == sizeof text, "append starts at the end");
  CHECK(ZYNKWriteFile(f, "tail\n", 5, &count) == 0 && count == 5, "append");
  CHECK(ZYNKGetFileSize(f, &size) == 0 && size == sizeof text + 5, "size after append");
  CHECK(ZYNKCloseFile(f) == 0, "close");

  /* Read back, through a second handle on the same device. */
  f = ZYNKOpenFile(dev, ZYNK_PATH_BYTES, "/docs/readme.txt", "rb");
  static char back[13100];
  CHECK(f != NULL && ZYNKReadFile(f, back, sizeof back, &count) == 0 && count == sizeof text + 5 &&
            memcmp(back, text, sizeof text) == 0 && memcmp(back + sizeof text, "tail\n", 5) == 0,
        "read back");
  CHECK(ZYNKSetFilePointer(f, 6, ZYNK_FROM_START) == 0 && ZYNKReadFile(f, back, 4, &count) == 0 &&
            memcmp(back, "from", 4) == 0,
        "seek and read");
  CHECK(ZYNKCloseFile(f) == 0, "close after reading");

  /* Handles that are not, or no longer, open are refused. */
  CHECK(ZYNKReadFile(f, back, 4, &count) == 0xA0000101u, "closed handle");
  CHECK(ZYNKCloseFile(f) == 0xA0000101u, "closed twice");
  CHECK(ZYNKReadFile((void*)(uintptr_t)0x7ABCDEF1u, back, 4, &count) == 0xA0000101u, "made-up handle");
  CHECK(ZYNKReadFile(NULL, back, 4, &count) == 0xA0000101u, "null handle");

  /* The folder's listing. */
  ZYNK_FILE_INFO info;
  void* search = NULL;
  uint32_t rc = ZYNKFindFirst(dev, ZYNK_PATH_BYTES, "/docs/*", &info, &search);
  CHECK(rc == 0, "list folder (error %#x)", rc);
  void* closedSearch = search;
  while (rc == 0) {
    char name[1100];
    if (info.strType == 2) {
      uint16_t wide[258];
      memcpy(wide, info.name, sizeof wide - 2);
      wide[257] = 0;
      if (utf16stoutf8s(name, wide, sizeof name) < 0) strcpy(name, "?");
    } else {
      memcpy(name, info.name, 513);
      name[513] = 0;
    }
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
      printf("NAME: %s%s\n", name, (info.attributes & 0x10) ? " (folder)" : "");
    }
    rc = ZYNKFindNext(search, &info);
  }
  CHECK(rc == 0xA000010Eu, "end of listing (error %#x)", rc);
  CHECK(search == NULL || ZYNKFindClose(search) == 0, "close search");
  CHECK(ZYNKFindNext(closedSearch, &info) == 0xA0000101u, "closed search");

  uint32_t attributes = 0, second = 0;
  CHECK(ZYNKGetFileAttributes(dev, ZYNK_PATH_BYTES, "/docs", &attributes, &second) == 0 && (attributes & 0x10),
        "folder attributes");
  CHECK(ZYNKGetMediaFreeSpace(dev) > 0 && ZYNKGetLastError() == 0, "free space");

  /* A handle open when the device goes away answers, but reaches nothing. */
  f = ZYNKOpenFile(dev, ZYNK_PATH_BYTES, "/docs/renamed.txt", "rb");
  CHECK(f != NULL, "open before the device ends");
  CHECK(ZYNKInformRWBlockDestroy(dev) == 0, "device ends");
  CHECK(ZYNKReadFile(f, back, 1, &count) == 0xA0000111u, "read after the device ended");
  CHECK(ZYNKCloseFile(f) == 0xA0000111u, "close after the device ended");
  CHECK(ZYNKDone() == 0, "done");
  CHECK(ZYNKReadFile(f, back, 1, &count) == 0xA0000101u, "handle after the library stopped");
  CHECK(ZYNKDone() == 0, "done without init");

  close(block.fd);
  return g_failures == 0 ? 0 : 1;
}
