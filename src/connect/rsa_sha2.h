// xRsaSha2Key: an RSA user key that signs with SHA-256 ("rsa-sha2-256") or SHA-512
// ("rsa-sha2-512"), for servers that refuse SHA-1 signatures (OpenSSH 8.8 and later by default),
// and those that take only one of the two.
//
// libssh2 1.10 signs RSA keys only as "ssh-rsa". Its public-key call takes the public key blob and
// a signing callback instead, and names the method after the blob's first string; a blob that
// starts with "rsa-sha2-256" (followed by the usual exponent and modulus) makes the request and the
// signature carry that name, and the callback signs with SHA-256 through OpenSSL (the same for
// 512). Servers read such a blob as an RSA key (the name is one of the RSA signature names).
//
// Keys are read from PEM ("RSA PRIVATE KEY", "PRIVATE KEY", "ENCRYPTED PRIVATE KEY", with the
// passphrase) and from the OpenSSH form when it is not encrypted. An encrypted OpenSSH key is not
// read here (its key derivation is not in OpenSSL); the caller falls back to the library's own
// "ssh-rsa" signature for it. Used on the connection thread of one session.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

class xRsaSha2Key {
public:
    // The signature algorithms, in the order they are tried.
    enum class Hash { Sha256, Sha512 };
    static constexpr Hash kHashes[] = {Hash::Sha256, Hash::Sha512};
    static const char* AlgorithmName(Hash hash) { return hash == Hash::Sha512 ? "rsa-sha2-512" : "rsa-sha2-256"; }

    // The key, or null when the text holds no RSA key this module can read (or the passphrase is wrong).
    static std::unique_ptr<xRsaSha2Key> Load(std::string_view keyText, const std::string& passphrase);
    ~xRsaSha2Key();
    xRsaSha2Key(const xRsaSha2Key&) = delete;
    xRsaSha2Key& operator=(const xRsaSha2Key&) = delete;

    // The hash that PublicBlob names and Sign uses (SHA-256 until set).
    void SetHash(Hash hash) { hash_ = hash; }
    // string AlgorithmName(hash), mpint e, mpint n.
    std::string PublicBlob() const;
    // The PKCS#1 v1.5 signature of the hash of data; false when OpenSSL fails.
    bool Sign(const unsigned char* data, std::size_t length, std::string& signature) const;

private:
    explicit xRsaSha2Key(EVP_PKEY* key) : key_(key) {}
    EVP_PKEY* key_;
    Hash hash_ = Hash::Sha256;
};
