#pragma once
// Tornak: read-only access to an ISO 9660 image (with the descriptor version of
// the 1999 revision) and to its El Torito boot-manager entries, through a byte
// source the host supplies.
//
// The host loads libtornakflash.so by file name and resolves the C entries
// below. Everything it gets back is an abstract interface; objects are owned
// by the image object and released together by `destroy` on it. No exception
// ever leaves the library: failures answer null or false and fill the
// process-wide record returned by `lasterr`.
//
//   tornak::iso* img = open_iso(&myReader, 2048);
//   if (!img) report(lasterr()->code, lasterr()->text);
//   tornak::iso::const_dir* root = img->root();
//   root->rewind();
//   while (const tornak::dir_entry* e = root->next()) { if (e->kind == 0) break; ... }
//   img->destroy();
#include <cstddef>
#include <cstdint>

namespace tornak {

// The byte source: the host implements it over its medium, and every file
// object of an image implements it too, so an image inside an image opens.
class reader {
 public:
  // The medium's size in bytes.
  virtual std::uint64_t size() = 0;
  // True only when exactly `length` bytes at `offset` were placed in `buffer`.
  virtual bool read(std::uint64_t offset, void* buffer, std::uint32_t length) = 0;
  virtual ~reader() = default;
};

// The host's answer to "stop now?"; true ends the library's current work with
// last-error code 5.
class cancel_check {
 public:
  virtual bool cancelled() = 0;

 protected:
  ~cancel_check() = default;
};

// Process-wide description of the last failure. It changes only when a call
// fails. `text` stays valid until the next failure.
struct last_error {
  std::int32_t code;  // 0 other, 1 text not copied, 2 bad sector size, 3 bad format, 4 unsupported, 5 cancelled
  const char* text;
};

// Codes of last_error.
enum : std::int32_t {
  kErrOther = 0,
  kErrNoText = 1,
  kErrBadArgument = 2,
  kErrBadFormat = 3,
  kErrUnsupported = 4,
  kErrCancelled = 5,
};

// Kinds of dir_entry.
enum : std::int32_t { kEntryEnd = 0, kEntryFile = 1, kEntryDir = 2 };

// One listed child of a directory. `object` points at the child's
// `const_iso::const_file` (kind 1) or `const_iso::const_dir` (kind 2); use
// entry_file / entry_dir below rather than casting.
struct dir_entry {
  std::int32_t kind;
  void* object;
};

struct boot_entry;

class destroyable {
 public:
  virtual void destroy() = 0;

 protected:
  ~destroyable() = default;
};

namespace detail {

class legacy_iso : public destroyable {
 public:
  class legacy_file {
   protected:
    ~legacy_file() = default;
  };
  class legacy_dir {
   protected:
    ~legacy_dir() = default;
  };

 protected:
  ~legacy_iso() = default;
};

}  // namespace detail

class const_iso : public detail::legacy_iso {
 public:
  class const_fsinfo {
   protected:
    ~const_fsinfo() = default;
  };

  // Name and property queries shared by files and directories.
  class fsinfo : public const_fsinfo {
   public:
    // Identifier for name kind 0-3; kind 1 is the ISO 9660 identifier without
    // its version suffix. Null (last error set) on failure. The text lives as
    // long as the image object.
    virtual const char* name(int kind) = 0;
    // Directories answer "", files fail with "not implemented".
    virtual const char* info_text(int kind) = 0;
    virtual void reserved_fsinfo_0() = 0;
    virtual void reserved_fsinfo_1() = 0;
    virtual void reserved_fsinfo_2() = 0;
    virtual void reserved_fsinfo_3() = 0;
    virtual void reserved_fsinfo_4() = 0;
    // Editing slots: always false, "not implemented".
    virtual bool rename(int kind, const char* text) = 0;
    virtual bool set_attributes(std::uint32_t mask, std::uint32_t value) = 0;

   protected:
    ~fsinfo() = default;
  };

  class const_file : public legacy_file, public fsinfo, public reader {
   public:
    // First logical block of the file's data.
    virtual std::uint32_t extent() = 0;
    virtual void reserved_file_0() = 0;
    virtual void reserved_file_1() = 0;
    virtual void reserved_file_2() = 0;
    virtual void reserved_file_3() = 0;
    virtual void reserved_file_4() = 0;
    // reader::size is the data length; reader::read reads at the file's extent
    // plus the offset (bounded by the image, not by the file length).

   protected:
    ~const_file() override = default;
  };

  class const_dir : public legacy_dir, public fsinfo {
   public:
    // Editing slots: always null, the last error untouched.
    virtual const_file* create_file(const char* name, reader* data, std::uint32_t flags) = 0;
    virtual const_dir* create_dir(const char* name, std::uint32_t flags) = 0;
    // Walks the directory (mode 1), and the subtree when recursive, checking
    // every identifier. False with the last error set on failure.
    virtual bool scan(std::uint32_t mode, bool recursive) = 0;
    // The next child, kind 0 at the end (and after it until rewind); null with
    // the last error set on failure.
    virtual const dir_entry* next() = 0;
    // Restarts next at the first listed child; always true.
    virtual bool rewind() = 0;
    // Editing slot: false, "not implemented".
    virtual bool remove_entry(const dir_entry* entry) = 0;
    virtual void reserved_dir_0() = 0;
    virtual void reserved_dir_1() = 0;
    virtual void reserved_dir_2() = 0;
    virtual void reserved_dir_3() = 0;
    virtual void reserved_dir_4() = 0;
    // Editing slot: false, the last error untouched.
    virtual bool move_entry(const dir_entry* entry, const_dir* target, const char* name) = 0;

   protected:
    ~const_dir() = default;
  };

  // The boot-manager entries of a bootable recovery image.
  class const_bm {
   public:
    // The entry with that index, 0 to count()-1; null (last error set) beyond.
    virtual const boot_entry* entry(std::uint32_t index) = 0;
    virtual std::uint32_t count() = 0;

   protected:
    ~const_bm() = default;
  };

  // The root directory; made on the first call and kept. Null (last error
  // set) when its record is invalid.
  virtual const_dir* root() = 0;
  // Logical block size of the volume.
  virtual std::uint16_t block_size() = 0;
  // Editing slots: fail with "not impl".
  virtual std::uintptr_t commit() = 0;
  virtual bool set_volume_text(int field, const char* text, std::uint32_t flags) = 0;
  virtual bool set_boot_image(const_file* image) = 0;
  // Stores the cancel check (null switches it off) and a context nothing reads.
  virtual void set_cancel(cancel_check* check, void* context) = 0;
  // 0x100 when the volume has a boot record descriptor.
  virtual std::uint32_t flags() = 0;
  // The boot-manager object; made on the first call and kept. Null (last error
  // set, "not bootable" without a boot record) on failure.
  virtual const_bm* boot_manager() = 0;
  virtual void reserved_iso_0() = 0;
  virtual void reserved_iso_1() = 0;
  virtual void reserved_iso_2() = 0;
  virtual void reserved_iso_3() = 0;
  virtual void reserved_iso_4() = 0;
  virtual void reserved_iso_5() = 0;
  virtual void reserved_iso_6() = 0;
  virtual void reserved_iso_7() = 0;
  virtual void reserved_iso_8() = 0;
  virtual void reserved_iso_9() = 0;

 protected:
  ~const_iso() = default;
};

class iso : public const_iso {
 public:
  class removable {
   public:
    // Always false: the library never edits an image.
    virtual bool remove() = 0;

   protected:
    ~removable() = default;
  };
  class file : public const_file, public removable {
   protected:
    ~file() override = default;
  };
  class dir : public const_dir, public removable {
   protected:
    ~dir() = default;
  };

  // Editing slot: false, "not impl".
  virtual bool save(reader* target) = 0;

 protected:
  ~iso() = default;
};

// One boot-menu entry: a 15-character label and its files. `kernel` is always
// set; `options` (the command-line file) and `initrd` may be null.
struct boot_entry {
  char label[16];
  const_iso::const_file* kernel;
  const_iso::const_file* options;
  const_iso::const_file* initrd;
};

inline const_iso::const_file* entry_file(const dir_entry* e) {
  return e && e->kind == kEntryFile ? static_cast<const_iso::const_file*>(e->object) : nullptr;
}
inline const_iso::const_dir* entry_dir(const dir_entry* e) {
  return e && e->kind == kEntryDir ? static_cast<const_iso::const_dir*>(e->object) : nullptr;
}

// Entry types, for resolving the exports by name.
using open_iso_fn = iso* (*)(reader* source, std::uint32_t sector_size);
using lasterr_fn = last_error* (*)();
using setmemfuns_fn = void (*)(void* (*alloc)(std::size_t), void (*release)(void*));

// The library's file name.
inline constexpr const char* kLibraryFile = "libtornakflash.so";

}  // namespace tornak

extern "C" {
// Opens the image behind `source`; `sector_size` is bytes per sector of the
// medium (2048). Null with the last error set on failure.
__attribute__((visibility("default"))) tornak::iso* open_iso(tornak::reader* source, std::uint32_t sector_size);
// The same entry as open_iso; the image refuses every editing operation.
__attribute__((visibility("default"))) tornak::iso* create_editableiso(tornak::reader* source,
                                                                       std::uint32_t sector_size);
__attribute__((visibility("default"))) tornak::last_error* lasterr();
// Accepted and ignored: the library allocates from its own heap.
__attribute__((visibility("default"))) void setmemfuns(void* (*alloc)(std::size_t), void (*release)(void*));
}
