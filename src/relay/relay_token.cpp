/*
 * Builds and reads back the relay's token record. The record is a 24-byte header (marker, version,
 * random filler, seed and ciphertext length), then the triple-DES CBC ciphertext, then two
 * trailing random bytes. Encryption draws a random seed, derives the key from it with
 * CORVCryptoDeriveKey and stores the seed in the record, so decryption can derive the same key.
 * Crypt handles both directions through OpenSSL's EVP interface and wipes the key after use. The
 * Base64 helpers wrap the shared Base64 routines with caller-sized buffers.
 */
#include "relay/relay_token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "net/base64.h"
#include "relay/relay_config.h"

namespace {

// The 24 header bytes plus the 2 trailing random bytes.
constexpr size_t kFixedPart = 26;
// One DES block, since the cipher's padding adds 1 to 8 bytes.
constexpr size_t kMaxPadding = 8;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void PutBe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void PutBe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

uint32_t GetBe32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool Random(unsigned char* p, int n) {
    return RAND_bytes(p, n) == 1;
}

// Runs the cipher over `in` into `out` (room for in_len + 8). The output
// length, or -1.
int Crypt(bool encrypt, uint32_t seed, const unsigned char* in, size_t in_len, unsigned char* out) {
    unsigned char key[24];
    // The input limit keeps the int cast and the padded output length within int.
    if (in_len > static_cast<size_t>(INT_MAX) - kMaxPadding || !CORVCryptoDeriveKey(seed, key)) return -1;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    int tail = 0;
    // EVP's default padding is on. Encryption adds the padding; decryption checks and strips it,
    // and fails on a wrong key or damaged ciphertext.
    bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, kRelayTokenIv, encrypt) == 1 &&
              EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(in_len)) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), out + n, &tail) == 1;
    // The key is wiped on every path, success or not.
    OPENSSL_cleanse(key, sizeof key);
    return ok ? n + tail : -1;
}

}  // namespace

bool CORVCryptoDeriveKey(uint32_t seed, unsigned char key[24]) {
    unsigned char input[4];
    // The product and sum wrap modulo 2^32 as unsigned arithmetic.
    PutBe32(input, seed * kRelayKeyMultiplier + kRelayKeyAddend);
    unsigned char digests[EVP_MAX_MD_SIZE * 2];
    unsigned int sha_len = 0;
    unsigned int md5_len = 0;
    // SHA-1 fills bytes 0..19 and MD5 fills bytes 20..35. The key is the whole SHA-1 digest
    // followed by the first 4 MD5 bytes.
    if (EVP_Digest(input, sizeof input, digests, &sha_len, EVP_sha1(), nullptr) != 1 || sha_len != 20 ||
        EVP_Digest(input, sizeof input, digests + sha_len, &md5_len, EVP_md5(), nullptr) != 1 || md5_len != 16) {
        return false;
    }
    memcpy(key, digests, 24);
    return true;
}

size_t CORVCryptoEncryptLength(size_t plain_len) {
    return plain_len + kFixedPart + kMaxPadding;
}

int CORVCryptoEncrypt(char* pOutput, size_t cbOutput, const void* pContext, size_t cbContext) {
    // The INT_MAX bound keeps the returned length representable as an int.
    if (cbOutput < CORVCryptoEncryptLength(cbContext) || cbOutput > static_cast<size_t>(INT_MAX)) return -1;
    unsigned char* out = reinterpret_cast<unsigned char*>(pOutput);
    PutBe16(out, 0xFFFF);
    PutBe16(out + 2, 1);
    // The seed is the middle draw, at offset 10, and is read back right away to derive the key.
    if (!Random(out + 4, 6) || !Random(out + 10, 4) || !Random(out + 14, 6)) return -1;
    int n = Crypt(true, GetBe32(out + 10), static_cast<const unsigned char*>(pContext), cbContext, out + 24);
    if (n < 0) return -1;
    // For a 13-byte plaintext n is 16, so the function returns 42.
    PutBe32(out + 20, static_cast<uint32_t>(n));
    if (!Random(out + 24 + n, 2)) return -1;
    return n + static_cast<int>(kFixedPart);
}

int CORVCryptoDecrypt(char* pOutput, size_t cbOutput, const void* pContext, size_t cbContext) {
    const unsigned char* in = static_cast<const unsigned char*>(pContext);
    if (cbContext <= kFixedPart) return 0;
    if (in[0] != 0xFF || in[1] != 0xFF) return 0;
    // Versions 0 and 1 are both accepted.
    if ((in[2] << 8 | in[3]) > 1) return 0;
    size_t n = GetBe32(in + 20);
    // Any bytes beyond the ciphertext are not decrypted.
    if (n > cbContext - kFixedPart) return 0;
    // Room for n plus one block, as Crypt requires of its output.
    std::string plain(n + kMaxPadding, '\0');
    int len = Crypt(false, GetBe32(in + 10), in + 24, n, reinterpret_cast<unsigned char*>(plain.data()));
    // An empty plaintext is refused, the same as a failed decryption.
    if (len <= 0 || static_cast<size_t>(len) > cbOutput) return 0;
    memcpy(pOutput, plain.data(), static_cast<size_t>(len));
    OPENSSL_cleanse(plain.data(), plain.size());
    return len;
}

int CORVCryptoBase64Encode(char* pszEncoded, size_t cbEncoded, const void* pContext, size_t cbContext) {
    std::string text = Base64Encode(pContext, cbContext);
    // The output is cut to cbEncoded characters; a caller can detect a cut only by comparing the
    // returned count.
    size_t n = text.size() < cbEncoded ? text.size() : cbEncoded;
    if (n > static_cast<size_t>(INT_MAX)) n = INT_MAX;
    memcpy(pszEncoded, text.data(), n);
    return static_cast<int>(n);
}

int CORVCryptoBase64Decode(char* pOutput, size_t cbOutput, const char* pszEncoded, size_t cbEncoded) {
    std::string bytes;
    if (!Base64Decode(std::string_view(pszEncoded, cbEncoded), bytes) || bytes.size() > cbOutput ||
        bytes.size() > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    memcpy(pOutput, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}
