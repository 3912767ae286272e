// The low-level MD4 and DES interfaces are deprecated in OpenSSL 3 but still
// exported by libcrypto; unlike the EVP ones they need no legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "proxy/ntlm_hash.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <unicode/ustring.h>

#include <cstring>

namespace {

// Spreads 7 key bytes over 8 with odd parity, as DES keys are laid out.
void DesKey(const uint8_t in[7], DES_cblock& key) {
    // Each output byte carries the next seven key bits in its top seven bits, and
    // DES_set_odd_parity overwrites its low bit. For example, key[1] gets the last bit of in[0] as
    // its top bit and bits 7 to 2 of in[1] below it, so 56 bits fill eight bytes.
    key[0] = in[0];
    key[1] = static_cast<uint8_t>((in[0] << 7) | (in[1] >> 1));
    key[2] = static_cast<uint8_t>((in[1] << 6) | (in[2] >> 2));
    key[3] = static_cast<uint8_t>((in[2] << 5) | (in[3] >> 3));
    key[4] = static_cast<uint8_t>((in[3] << 4) | (in[4] >> 4));
    key[5] = static_cast<uint8_t>((in[4] << 3) | (in[5] >> 5));
    key[6] = static_cast<uint8_t>((in[5] << 2) | (in[6] >> 6));
    key[7] = static_cast<uint8_t>(in[6] << 1);
    DES_set_odd_parity(&key);
}

void DesEncrypt(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8]) {
    DES_cblock key;
    DesKey(key7, key);
    DES_key_schedule schedule;
    // The schedule is set without parity or weak-key checks, so any 7-byte input yields a
    // schedule.
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock block;
    memcpy(block, in, 8);
    DES_cblock result;
    DES_ecb_encrypt(&block, &result, &schedule, DES_ENCRYPT);
    memcpy(out, result, 8);
}

// Fails unless libcrypto reports exactly 16 digest bytes, so a true result means all of `out` was
// written.
bool HmacMd5(const uint8_t key[kNtlmHashSize], std::string_view data, uint8_t out[kNtlmHashSize]) {
    unsigned int len = 0;
    return HMAC(EVP_md5(), key, kNtlmHashSize, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
                &len) != nullptr &&
           len == kNtlmHashSize;
}

// Appends the least significant byte first. For example, 0x101 becomes 01 01 00 00.
void PutLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void PutLe64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

bool NtlmToUtf16Le(std::string_view utf8, std::string& out) {
    out.clear();
    if (utf8.empty()) return true;
    // Each UTF-8 byte yields at most one UTF-16 unit, so a buffer of utf8.size() units is enough.
    // The cap keeps the int32_t lengths given to ICU, and twice them for the output bytes, in
    // range.
    if (utf8.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
    std::u16string wide(utf8.size(), u'\0');
    int32_t wide_len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()), &wide_len, utf8.data(),
                  static_cast<int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return false;
    out.reserve(2 * static_cast<size_t>(wide_len));
    for (int32_t i = 0; i < wide_len; ++i) {
        // The low byte comes first. For example, "é" (C3 A9 in UTF-8) becomes the unit 0x00E9 and
        // then the bytes E9 00.
        out.push_back(static_cast<char>(wide[i] & 0xff));
        out.push_back(static_cast<char>(wide[i] >> 8));
    }
    return true;
}

std::string NtlmUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only a to z change. Bytes of multi-byte UTF-8 characters are at or above 0x80 and pass
        // through unchanged, so UTF-8 input stays UTF-8.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool NtlmNtHash(std::string_view password, uint8_t hash[kNtlmHashSize]) {
    std::string wide;
    if (!NtlmToUtf16Le(password, wide)) return false;
    MD4(reinterpret_cast<const unsigned char*>(wide.data()), wide.size(), hash);
    return true;
}

void NtlmLmHash(std::string_view password, uint8_t hash[kNtlmHashSize]) {
    static const uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    uint8_t key[14] = {};
    // Only the first 14 bytes count, so a longer password gives the same LM hash as its 14-byte
    // prefix. A shorter one leaves the rest of `key` zero.
    std::string upper = NtlmUpper(password.substr(0, 14));
    memcpy(key, upper.data(), upper.size());
    DesEncrypt(key, kMagic, hash);
    DesEncrypt(key + 7, kMagic, hash + 8);
}

void NtlmV1Response(const uint8_t hash[kNtlmHashSize], const uint8_t challenge[kNtlmChallengeSize],
                    uint8_t response[kNtlmV1ResponseSize]) {
    // 21 bytes make three 7-byte DES keys: the 16-byte hash and then five zero bytes. The third
    // key holds only hash bytes 14 and 15.
    uint8_t keys[21] = {};
    memcpy(keys, hash, kNtlmHashSize);
    DesEncrypt(keys, challenge, response);
    DesEncrypt(keys + 7, challenge, response + 8);
    DesEncrypt(keys + 14, challenge, response + 16);
}

bool NtlmV2HashOfIdentity(const uint8_t nt_hash[kNtlmHashSize], std::string_view identity,
                          uint8_t hash[kNtlmHashSize]) {
    std::string wide;
    if (!NtlmToUtf16Le(identity, wide)) return false;
    return HmacMd5(nt_hash, wide, hash);
}

bool NtlmV2Hash(std::string_view password, std::string_view user, std::string_view domain,
                uint8_t hash[kNtlmHashSize]) {
    uint8_t nt_hash[kNtlmHashSize];
    if (!NtlmNtHash(password, nt_hash)) return false;
    std::string identity(user);
    identity.append(domain);
    // User and domain are joined with no separator before upper-casing. For example, user "ab"
    // with domain "cd" gives the identity "ABCD".
    return NtlmV2HashOfIdentity(nt_hash, NtlmUpper(identity), hash);
}

bool NtlmV2Responses(const uint8_t v2_hash[kNtlmHashSize], const uint8_t challenge[kNtlmChallengeSize],
                     uint64_t filetime, const uint8_t client_nonce[kNtlmChallengeSize], std::string_view target_info,
                     std::string& nt_response, std::string& lm_response) {
    std::string blob;
    // The blob is 28 fixed bytes, then the target information, then 4 trailing bytes, so this
    // reservation is its exact size.
    blob.reserve(32 + target_info.size());
    PutLe32(blob, 0x00000101);
    PutLe32(blob, 0);
    PutLe64(blob, filetime);
    blob.append(reinterpret_cast<const char*>(client_nonce), kNtlmChallengeSize);
    PutLe32(blob, 0);
    blob.append(target_info);
    PutLe32(blob, 0);

    std::string signed_part(reinterpret_cast<const char*>(challenge), kNtlmChallengeSize);
    uint8_t proof[kNtlmHashSize];
    // The proof covers the server challenge followed by the whole blob. The NT response is that
    // proof followed by the blob, 48 bytes plus the target information in all.
    if (!HmacMd5(v2_hash, signed_part + blob, proof)) return false;
    nt_response.assign(reinterpret_cast<const char*>(proof), kNtlmHashSize);
    nt_response.append(blob);

    if (!HmacMd5(v2_hash,
                 signed_part + std::string(reinterpret_cast<const char*>(client_nonce), kNtlmChallengeSize), proof)) {
        return false;
    }
    lm_response.assign(reinterpret_cast<const char*>(proof), kNtlmHashSize);
    // The LM response is always 24 bytes: the 16-byte proof followed by the 8-byte client nonce.
    lm_response.append(reinterpret_cast<const char*>(client_nonce), kNtlmChallengeSize);
    return true;
}

uint64_t NtlmFiletime(int64_t unix_seconds) {
    // Scales seconds to 100 ns steps and adds the time stamp of Unix second 0. For example, an
    // input of 1 gives 116444736010000000.
    return static_cast<uint64_t>(unix_seconds) * 10000000ull + 116444736000000000ull;
}
