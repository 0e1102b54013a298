/*
 * Hashes, draws random bytes, and derives and applies the archive key, with OpenSSL on the usual
 * hashing path and libsodium for the rest. A key object starts with a buffer but no key: Derive
 * fills it, and Check, Seal and Open use it without looking at m_ready, so a successful Derive has
 * to come first. Sealing and opening change the caller's buffer in place.
 */
#include "platform/trannic/Crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace trannic {

namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();  // no safe way on without a random source
  }
};
// A local static is built once even when threads arrive together; later calls cost only a check.
void EnsureSodium() { static SodiumInit once; }
}  // namespace

void Hash128(std::uint8_t out[16], const void* a, std::size_t an, const void* b, std::size_t bn, const void* c,
             std::size_t cn) {
  // SHA-256 cut to 128 bits: as strong a check as a 128-bit field holds,
  // and the processor's own instructions make it cheap beside compression.
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Kept per thread and reset by each init, so threads share no state and later calls allocate no
  // context.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  std::uint8_t full[32];
  unsigned int n = 0;
  // The pieces run together as one message: "ab" then "c" gives the same digest as "a" then "bc".
  // After any failed step the fallback hashes from the start again, since a half-fed digest cannot
  // be carried over.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      (a && EVP_DigestUpdate(ctx.get(), a, an) != 1) || (b && EVP_DigestUpdate(ctx.get(), b, bn) != 1) ||
      (c && EVP_DigestUpdate(ctx.get(), c, cn) != 1) || EVP_DigestFinal_ex(ctx.get(), full, &n) != 1 || n != 32) {
    // The same digest without allocating, slower.
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    if (a) crypto_hash_sha256_update(&st, static_cast<const unsigned char*>(a), an);
    if (b) crypto_hash_sha256_update(&st, static_cast<const unsigned char*>(b), bn);
    if (c) crypto_hash_sha256_update(&st, static_cast<const unsigned char*>(c), cn);
    crypto_hash_sha256_final(&st, full);
  }
  std::memcpy(out, full, 16);
}

bool Equal16(const std::uint8_t* a, const std::uint8_t* b) { return crypto_verify_16(a, b) == 0; }

void RandomBytes(void* out, std::size_t n) {
  EnsureSodium();
  randombytes_buf(out, n);
}

CArchiveKey::CArchiveKey() {
  EnsureSodium();
  m_key = static_cast<std::uint8_t*>(sodium_malloc(crypto_aead_xchacha20poly1305_ietf_KEYBYTES));
}

CArchiveKey::~CArchiveKey() {
  if (m_key) sodium_free(m_key);  // wipes it
}

bool CArchiveKey::Derive(const char* password, std::size_t length, const std::uint8_t salt[16], std::uint32_t ops,
                         std::uint32_t memKiB) {
  static_assert(crypto_pwhash_SALTBYTES == 16);
  // Cleared first, so a failed second call does not leave the object marked ready.
  m_ready = false;
  if (!m_key) return false;
  // The cost is widened before multiplying: 4194304 KiB is 2^32 bytes, which would wrap to 0 in 32
  // bits.
  if (crypto_pwhash(m_key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, password, length, salt, ops,
                    std::size_t(memKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return false;
  m_ready = true;
  return true;
}

void CArchiveKey::Check(std::uint8_t out[32], const std::uint8_t archiveId[16]) const {
  static const char kLabel[] = "trannic key check";
  crypto_generichash_state st;
  // A BLAKE2b hash keyed with the archive key. The archive id makes one key give different values
  // for different archives; changing the label changes every result.
  crypto_generichash_init(&st, m_key, 32, 32);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1);
  crypto_generichash_update(&st, archiveId, 16);
  crypto_generichash_final(&st, out, 32);
}

void CArchiveKey::Seal(std::uint8_t* data, std::size_t length, const std::uint8_t* ad, std::size_t adLength,
                       const std::uint8_t nonce[24], std::uint8_t tag[16]) const {
  unsigned long long tagLength = 0;
  // An empty record has no data buffer; the cipher takes none as null.
  std::uint8_t none = 0;
  if (!data) data = &none;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data, tag, &tagLength, data, length, ad, adLength, nullptr,
                                                      nonce, m_key);
}

bool CArchiveKey::Open(std::uint8_t* data, std::size_t length, const std::uint8_t* ad, std::size_t adLength,
                       const std::uint8_t nonce[24], const std::uint8_t tag[16]) const {
  std::uint8_t none = 0;
  if (!data) data = &none;
  // The tag is verified over ad and data; after a false return the buffer's content must not be
  // used.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(data, nullptr, data, length, tag, ad, adLength, nonce,
                                                             m_key) == 0;
}

}  // namespace trannic
