#pragma once
// Process-wide table of 32-bit handles for objects that travel in records.
//
// Interface records keep 32-bit fields where pointers once were; those fields
// hold handles from this table instead. A handle is looked up together with the
// kind the caller expects, so a stale, forged or foreign handle yields null and
// never an access to freed memory. Handle values are not handed out again until
// the 32-bit counter wraps, so a stale handle cannot alias a newer object.
#include <cstdint>
#include <mutex>
#include <unordered_map>

using ZHandle = std::uint32_t;
inline constexpr ZHandle kNullHandle = 0;

// A kind is a domain in the high 16 bits (which library owns the object) and a
// sub-kind in the low 16 bits (for the model: the object's kind number).
namespace zkind {
inline constexpr std::uint32_t kDomainMask = 0xFFFF0000u;
inline constexpr std::uint32_t kModel = 0x00010000u;     // engine model objects (CVObject)
inline constexpr std::uint32_t kBuffer = 0x00020000u;    // buffers handed through records
inline constexpr std::uint32_t kArchive = 0x00030000u;   // archives
inline constexpr std::uint32_t kStep = 0x00040000u;      // engine steps
inline constexpr std::uint32_t kCdb = 0x00050000u;       // CD/DVD library objects
inline constexpr std::uint32_t kDriver = 0x00060000u;    // file-system driver objects
inline constexpr std::uint32_t kPlatform = 0x00070000u;  // platform stand-ins
inline constexpr std::uint32_t kFsCore = 0x00080000u;    // the file-system operation core's volumes and maps
inline constexpr std::uint32_t kTest = 0x7FFF0000u;      // tests only
constexpr std::uint32_t Make(std::uint32_t domain, std::uint32_t sub) { return domain | (sub & 0xFFFFu); }
constexpr std::uint32_t DomainOf(std::uint32_t kind) { return kind & kDomainMask; }
}  // namespace zkind

class CHandleTable {
 public:
  static CHandleTable& Instance();

  // Registers an object; returns its new handle (never 0). Returns 0 only when
  // every handle value is live.
  ZHandle Add(void* object, std::uint32_t kind);
  // Forgets a handle; false when it was not live.
  bool Remove(ZHandle h);
  // Forgets every handle of an object (used when it is destroyed).
  void RemoveObject(const void* object);

  // The object when h is live and of exactly this kind; null otherwise.
  void* Lookup(ZHandle h, std::uint32_t kind) const;
  // The object when h is live and its kind lies in this domain.
  void* LookupDomain(ZHandle h, std::uint32_t domain, std::uint32_t* kindOut = nullptr) const;
  // Whether h is live at all, and its kind.
  bool IsLive(ZHandle h, std::uint32_t* kindOut = nullptr) const;
  // Whether h was handed out once and its object is gone (after the counter
  // has wrapped, every value that is not live counts as such).
  bool IsStale(ZHandle h) const;
  // The handle already given to an object of that kind, or 0.
  ZHandle Find(const void* object, std::uint32_t kind) const;
  // The handle already given to an object of that kind, else a new one; 0
  // for a null object (or when no handle can be made).
  ZHandle FindOrAdd(void* object, std::uint32_t kind);
  // A live handle of an object in a domain, or 0; without touching the object,
  // so it is safe on the address of an object that no longer exists.
  ZHandle FindInDomain(const void* object, std::uint32_t domain, std::uint32_t* kindOut = nullptr) const;

  template <typename T>
  T* Get(ZHandle h, std::uint32_t kind) const { return static_cast<T*>(Lookup(h, kind)); }
  template <typename T>
  T* GetDomain(ZHandle h, std::uint32_t domain) const { return static_cast<T*>(LookupDomain(h, domain)); }

  std::size_t LiveCount() const;

  // Tests only: next value the counter hands out (to exercise the wrap).
  void SetNextForTest(ZHandle next);

 private:
  struct Entry {
    void* object;
    std::uint32_t kind;
  };
  mutable std::mutex mu_;
  std::unordered_map<ZHandle, Entry> live_;
  std::unordered_multimap<const void*, ZHandle> byObject_;
  ZHandle next_ = 1;
  bool wrapped_ = false;
};
