// The cryptographic pieces of the SSH-1 engine, on OpenSSL 3: the protocol's CRC-32, the session
// id, RSA encryption of the session key with PKCS#1 v1.5 type-2 padding, and the three-layer
// 3DES of protocol 1.
//
// Single DES comes from OpenSSL's default provider as DES-EDE3 with the same key three times
// (encrypt, decrypt, encrypt under one key is one DES encryption); the default provider of
// OpenSSL 3 has no DES-CBC of its own, and the legacy provider is not needed this way.
// Used by the engine on its thread; the functions keep no state of their own.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The CRC-32 of protocol 1: the reflected polynomial 0xEDB88320 started at 0 and not inverted at
// the end ("123456789" gives 0x2DFD2D88).
std::uint32_t Ssh1Crc32(const void* data, std::size_t length);

// MD5 over the host key's modulus, the server key's modulus (both big-endian without leading
// zero bytes) and the server's 8-byte cookie.
std::string Ssh1SessionId(const std::string& hostModulus, const std::string& serverModulus, const std::string& cookie);

// RSA encryption of `data` under (exponent, modulus), both big-endian bytes, with PKCS#1 v1.5
// type-2 padding from the cryptographic random generator. The result is the big-endian integer
// without leading zero bytes. False when the modulus is too small for the data or the generator
// fails.
bool Ssh1RsaEncrypt(const std::string& data, const std::string& exponent, const std::string& modulus,
                    std::string& out);

// One DES-CBC layer whose chaining value carries over from call to call.
class xSsh1DesLayer {
public:
    xSsh1DesLayer() = default;
    ~xSsh1DesLayer();
    xSsh1DesLayer(const xSsh1DesLayer&) = delete;
    xSsh1DesLayer& operator=(const xSsh1DesLayer&) = delete;
    // An 8-byte key and IV; `encrypt` chooses the direction.
    bool Init(const unsigned char* key, const unsigned char* iv, bool encrypt);
    // Works on whole 8-byte blocks in place.
    bool Apply(unsigned char* data, std::size_t length);

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The 3DES of protocol 1: three DES-CBC layers with keys from bytes 0–7, 8–15 and 16–23 of the
// session key and zero IVs, each layer chaining on its own across packets. Sending encrypts with
// the first key, decrypts with the second, encrypts with the third; receiving undoes that.
class xSsh1TripleDes {
public:
    bool Init(const unsigned char* key24, bool encrypt);
    bool Apply(unsigned char* data, std::size_t length);

private:
    xSsh1DesLayer layers_[3];
};
