#include "connect/rsa_sha2.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "connect/ssh_strings.h"

namespace {

void Wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// An mpint of a non-negative number: big-endian, a leading zero byte when the top bit is set.
std::string Mpint(const BIGNUM* n) {
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
    return bytes;
}

std::optional<std::string> OpenSshBody(std::string_view text) {
    static constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const std::size_t at = text.find(kBegin);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t begin = at + kBegin.size();
    const std::size_t end = text.find("-----END", begin);
    if (end == std::string_view::npos) return std::nullopt;
    std::string base64;
    for (char c : text.substr(begin, end - begin)) {
        if (!std::isspace(static_cast<unsigned char>(c))) base64.push_back(c);
    }
    return Base64Decode(base64);
}

struct BnFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn BnOf(const std::string& mpint) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(mpint.data()), static_cast<int>(mpint.size()), nullptr));
}

// The unencrypted OpenSSH form: magic, cipher "none", kdf "none", options, one key, its public
// part, then the private part (two check numbers, "ssh-rsa", n, e, d, iqmp, p, q, comment).
EVP_PKEY* LoadOpenSsh(std::string_view text) {
    std::optional<std::string> body = OpenSshBody(text);
    if (!body) return nullptr;
    static const char kMagic[] = "openssh-key-v1";  // with its terminating zero
    EVP_PKEY* key = nullptr;
    std::string cipher, kdf, options, publicKey, secret, type, n, e, d, iqmp, p, q;
    std::size_t pos = sizeof kMagic;
    std::size_t inner = 8;  // past the two check numbers
    if (body->compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) == 0 &&
        ReadSshString(*body, pos, cipher) && cipher == "none" && ReadSshString(*body, pos, kdf) &&
        ReadSshString(*body, pos, options) && pos + 4 <= body->size() &&
        (pos += 4, ReadSshString(*body, pos, publicKey)) && ReadSshString(*body, pos, secret) &&
        secret.size() >= 8 && std::memcmp(secret.data(), secret.data() + 4, 4) == 0 &&
        ReadSshString(secret, inner, type) && type == "ssh-rsa" && ReadSshString(secret, inner, n) &&
        ReadSshString(secret, inner, e) && ReadSshString(secret, inner, d) &&
        ReadSshString(secret, inner, iqmp) && ReadSshString(secret, inner, p) &&
        ReadSshString(secret, inner, q)) {
        Bn bn = BnOf(n), be = BnOf(e), bd = BnOf(d), bp = BnOf(p), bq = BnOf(q), bi = BnOf(iqmp);
        Bn dp(BN_new()), dq(BN_new()), p1(BN_new()), q1(BN_new());
        BN_CTX* ctx = BN_CTX_new();
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM* params = nullptr;
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (bn && be && bd && bp && bq && bi && dp && dq && p1 && q1 && ctx && build && pctx && BN_sub(p1.get(), bp.get(), BN_value_one()) &&
            BN_sub(q1.get(), bq.get(), BN_value_one()) && BN_mod(dp.get(), bd.get(), p1.get(), ctx) &&
            BN_mod(dq.get(), bd.get(), q1.get(), ctx) && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn.get()) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, be.get()) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, bd.get()) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bi.get()) &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1) {
            if (EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) != 1) key = nullptr;
        }
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        EVP_PKEY_CTX_free(pctx);
        BN_CTX_free(ctx);
    }
    Wipe(secret);
    Wipe(d);
    Wipe(p);
    Wipe(q);
    Wipe(iqmp);
    Wipe(*body);
    return key;
}

EVP_PKEY* LoadPem(std::string_view text, const std::string& passphrase) {
    if (text.find("-----BEGIN") == std::string_view::npos) return nullptr;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return nullptr;
    // With no callback, OpenSSL takes the last argument as the passphrase itself.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(passphrase.c_str()));
    BIO_free(bio);
    return key;
}

}  // namespace

std::unique_ptr<xRsaSha2Key> xRsaSha2Key::Load(std::string_view keyText, const std::string& passphrase) {
    EVP_PKEY* key = keyText.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos
                        ? LoadOpenSsh(keyText)
                        : LoadPem(keyText, passphrase);
    if (!key) return nullptr;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::unique_ptr<xRsaSha2Key>(new xRsaSha2Key(key));
}

xRsaSha2Key::~xRsaSha2Key() { EVP_PKEY_free(key_); }

std::string xRsaSha2Key::PublicBlob() const {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::string blob;
    if (EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
        EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
        PutSshString(blob, AlgorithmName(hash_));
        PutSshString(blob, Mpint(e));
        PutSshString(blob, Mpint(n));
    }
    BN_free(n);
    BN_free(e);
    return blob;
}

bool xRsaSha2Key::Sign(const unsigned char* data, std::size_t length, std::string& signature) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md) return false;
    std::size_t size = 0;
    bool ok = EVP_DigestSignInit(md, nullptr, hash_ == Hash::Sha512 ? EVP_sha512() : EVP_sha256(), nullptr, key_) == 1 &&
              EVP_DigestSign(md, nullptr, &size, data, length) == 1;
    if (ok) {
        signature.assign(size, '\0');
        ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &size, data, length) == 1;
        signature.resize(ok ? size : 0);
    }
    EVP_MD_CTX_free(md);
    return ok;
}
