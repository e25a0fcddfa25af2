/*
 * Provides the checksum, session id, RSA and cipher steps that the protocol 1 engine calls, with
 * OpenSSL doing the arithmetic. During the key exchange the session id is computed first, and the
 * RSA function then runs twice, the output of the first run being the data of the second. After
 * that each direction has its own three-layer cipher, initialised once and then fed its packets in
 * wire order, because the layers carry chaining state from call to call. Failures come back as
 * false or as an empty string.
 */
#include "connect/ssh1_crypto.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // One step per bit of the index. Entry 0x80 shifts down to 1 in seven steps, and the
        // eighth turns it into 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

struct BnFree {
    // Clears the number before freeing it, because one of them holds the padded session key.
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromBytes(const std::string& bytes) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

std::uint32_t Ssh1Crc32(const void* data, std::size_t length) {
    static const std::array<std::uint32_t, 256> table = MakeCrcTable();
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::string Ssh1SessionId(const std::string& hostModulus, const std::string& serverModulus, const std::string& cookie) {
    const std::string all = hostModulus + serverModulus + cookie;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The empty result reports a digest failure; the engine notices it by testing for 16 bytes.
    if (!EVP_Digest(all.data(), all.size(), digest, &length, EVP_md5(), nullptr)) return {};
    return std::string(reinterpret_cast<char*>(digest), length);
}

bool Ssh1RsaEncrypt(const std::string& data, const std::string& exponent, const std::string& modulus,
                    std::string& out) {
    Bn n = FromBytes(modulus), e = FromBytes(exponent);
    if (!n || !e || BN_is_zero(n.get())) return false;
    const std::size_t k = static_cast<std::size_t>(BN_num_bytes(n.get()));
    // The 11 bytes are three fixed ones and at least 8 of padding. With k = 128 and 32 data bytes
    // the padding takes 93 bytes, the 00 separator sits at index 95 and the data starts at 96.
    if (data.size() + 11 > k) return false;
    // 00 02 <nonzero random> 00 <data>
    std::string block(k, '\0');
    block[1] = 2;
    const std::size_t padLength = k - 3 - data.size();
    auto* pad = reinterpret_cast<unsigned char*>(&block[2]);
    if (RAND_bytes(pad, static_cast<int>(padLength)) != 1) return false;
    for (std::size_t i = 0; i < padLength; ++i) {
        // The receiver takes the first zero after the type byte as the end of the padding, so a
        // zero inside it would cut the data at the wrong place.
        while (pad[i] == 0) {
            if (RAND_bytes(&pad[i], 1) != 1) return false;
        }
    }
    std::memcpy(&block[3 + padLength], data.data(), data.size());
    Bn m = FromBytes(block);
    OPENSSL_cleanse(block.data(), block.size());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn c(BN_new());
    if (!m || !ctx || !c || BN_cmp(m.get(), n.get()) >= 0) return false;
    if (!BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get())) return false;
    // The caller's string is changed only here, after every step that can fail.
    out.assign(static_cast<std::size_t>(BN_num_bytes(c.get())), '\0');
    BN_bn2bin(c.get(), reinterpret_cast<unsigned char*>(out.data()));
    return true;
}

xSsh1DesLayer::~xSsh1DesLayer() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

bool xSsh1DesLayer::Init(const unsigned char* key, const unsigned char* iv, bool encrypt) {
    if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) return false;
    unsigned char triple[24];
    for (int i = 0; i < 3; ++i) std::memcpy(triple + 8 * i, key, 8);
    // With padding on, the cipher would hold back a block when decrypting, and Apply requires
    // exactly as many bytes out as in.
    const bool ok = EVP_CipherInit_ex(ctx_, EVP_des_ede3_cbc(), nullptr, triple, iv, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    OPENSSL_cleanse(triple, sizeof triple);
    return ok;
}

bool xSsh1DesLayer::Apply(unsigned char* data, std::size_t length) {
    if (!ctx_ || length % 8 != 0) return false;
    int outLength = 0;
    return EVP_CipherUpdate(ctx_, data, &outLength, data, static_cast<int>(length)) == 1 &&
           static_cast<std::size_t>(outLength) == length;
}

bool xSsh1TripleDes::Init(const unsigned char* key24, bool encrypt) {
    static const unsigned char kZeroIv[8] = {};
    // Sending: E(k1), D(k2), E(k3). Receiving: D(k3), E(k2), D(k1).
    if (encrypt) {
        return layers_[0].Init(key24, kZeroIv, true) && layers_[1].Init(key24 + 8, kZeroIv, false) &&
               layers_[2].Init(key24 + 16, kZeroIv, true);
    }
    // Layers run in array order, so layer 0 must undo what the sender applied last.
    return layers_[0].Init(key24 + 16, kZeroIv, false) && layers_[1].Init(key24 + 8, kZeroIv, true) &&
           layers_[2].Init(key24, kZeroIv, false);
}

bool xSsh1TripleDes::Apply(unsigned char* data, std::size_t length) {
    for (auto& layer : layers_) {
        // A failure part way leaves the buffer half transformed and the chains out of step, so
        // this direction cannot be used any further.
        if (!layer.Apply(data, length)) return false;
    }
    return true;
}
