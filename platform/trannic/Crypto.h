#pragma once
// Checksums, key derivation and sealing of the archive format (libsodium).
#include <cstddef>
#include <cstdint>

namespace trannic {

// SHA-256-128 over up to three pieces (a null piece is skipped).
void Hash128(std::uint8_t out[16], const void* a, std::size_t an, const void* b = nullptr, std::size_t bn = 0,
             const void* c = nullptr, std::size_t cn = 0);
bool Equal16(const std::uint8_t* a, const std::uint8_t* b);
void RandomBytes(void* out, std::size_t n);

// The archive key: 32 bytes in locked memory, wiped when it goes.
class CArchiveKey {
 public:
  CArchiveKey();
  ~CArchiveKey();
  CArchiveKey(const CArchiveKey&) = delete;
  CArchiveKey& operator=(const CArchiveKey&) = delete;
  // Argon2id of the password with the archive's salt; false on failure.
  bool Derive(const char* password, std::size_t length, const std::uint8_t salt[16], std::uint32_t ops,
              std::uint32_t memKiB);
  // Proves the password without revealing the key.
  void Check(std::uint8_t out[32], const std::uint8_t archiveId[16]) const;
  // Detached XChaCha20-Poly1305, in place; ad is authenticated too.
  void Seal(std::uint8_t* data, std::size_t length, const std::uint8_t* ad, std::size_t adLength,
            const std::uint8_t nonce[24], std::uint8_t tag[16]) const;
  bool Open(std::uint8_t* data, std::size_t length, const std::uint8_t* ad, std::size_t adLength,
            const std::uint8_t nonce[24], const std::uint8_t tag[16]) const;
  bool Ready() const { return m_ready; }

 private:
  std::uint8_t* m_key;
  bool m_ready = false;
};

}  // namespace trannic
