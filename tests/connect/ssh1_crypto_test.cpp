// Known answers for the SSH-1 engine's cryptography, from public data and from the openssl tool:
// the protocol's CRC-32, DES-CBC (FIPS 81), MD5 (RFC 1321) and the session id, RSA with PKCS#1
// type-2 padding, and the three-layer 3DES chained across packets.
#include "connect/ssh1_crypto.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "support/peers.h"
#include "support/temp_dir.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Random(std::size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The modulus of a fresh key made by `openssl genrsa`, as big-endian bytes.
std::string GeneratedModulus(const TempDir& dir, const std::string& name, int bits) {
    const std::string path = dir.path() + "/" + name;
    RunCommand("openssl genrsa -out " + path + " " + std::to_string(bits) + " 2>/dev/null");
    const std::string line = Trimmed(RunCommand("openssl rsa -in " + path + " -noout -modulus"));
    EXPECT_EQ(line.rfind("Modulus=", 0), 0u) << line;
    return FromHex(line.substr(8));
}

}  // namespace

TEST(Ssh1Crypto, Crc32IsTheProtocolsOwnKind) {
    EXPECT_EQ(Ssh1Crc32("123456789", 9), 0x2DFD2D88u);
    EXPECT_EQ(Ssh1Crc32("", 0), 0u);
    // zlib's CRC-32 with its initial and final inversion undone, for random input of any length.
    std::mt19937 gen(19);
    for (std::size_t length : {1u, 7u, 8u, 255u, 4096u, 70001u}) {
        const std::string data = Random(length + gen() % 3);
        const std::uint32_t reference =
            static_cast<std::uint32_t>(crc32(0xFFFFFFFFu, reinterpret_cast<const Bytef*>(data.data()), data.size())) ^
            0xFFFFFFFFu;
        EXPECT_EQ(Ssh1Crc32(data.data(), data.size()), reference) << data.size();
    }
}

TEST(Ssh1Crypto, DesCbcLayerMatchesFips81AndChainsAcrossCalls) {
    const std::string key = FromHex("0123456789abcdef"), iv = FromHex("1234567890abcdef");
    const std::string plain = "Now is the time for all ";
    const std::string cipher = FromHex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());

    // In one call and in pieces (the chaining value carries over), both ways.
    xSsh1DesLayer whole;
    ASSERT_TRUE(whole.Init(k, v, true));
    std::string a = plain;
    ASSERT_TRUE(whole.Apply(reinterpret_cast<unsigned char*>(a.data()), a.size()));
    EXPECT_EQ(Hex(a), Hex(cipher));

    xSsh1DesLayer pieces;
    ASSERT_TRUE(pieces.Init(k, v, false));
    std::string b = cipher;
    ASSERT_TRUE(pieces.Apply(reinterpret_cast<unsigned char*>(b.data()), 8));
    ASSERT_TRUE(pieces.Apply(reinterpret_cast<unsigned char*>(b.data()) + 8, 16));
    EXPECT_EQ(b, plain);

    std::string odd = "seven..";
    EXPECT_FALSE(whole.Apply(reinterpret_cast<unsigned char*>(odd.data()), odd.size()));
}

TEST(Ssh1Crypto, SessionIdIsMd5OfBothModuliAndTheCookie) {
    // RFC 1321's test suite, each message cut into three parts where it has them.
    struct Case {
        std::string a, b, c, md5;
    } const cases[] = {
        {"", "", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "", "", "0cc175b9c0f1b6a831c399e269772661"},
        {"a", "b", "c", "900150983cd24fb0d6963f7d28e17f72"},
        {"message ", "dig", "est", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklm", "nopqrstuvwxyz", "", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", "0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890", "",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& k : cases) EXPECT_EQ(Hex(Ssh1SessionId(k.a, k.b, k.c)), k.md5) << k.a << k.b << k.c;

    // Against `openssl dgst -md5` over moduli made by `openssl genrsa`, one of 1023 bits, whose
    // first byte is below 0x80 (no sign byte may creep in).
    TempDir dir;
    const std::string host = GeneratedModulus(dir, "host.pem", 1024);
    const std::string small = GeneratedModulus(dir, "small.pem", 1023);
    const std::string server = GeneratedModulus(dir, "server.pem", 768);
    ASSERT_EQ(host.size(), 128u);
    ASSERT_EQ(small.size(), 128u);
    ASSERT_LT(static_cast<unsigned char>(small[0]), 0x80);
    const std::string cookie = Random(8);
    for (const std::string* h : {&host, &small}) {
        const std::string file = dir.write("all", *h + server + cookie);
        const std::string expected = Trimmed(RunCommand("openssl dgst -md5 -r " + file)).substr(0, 32);
        EXPECT_EQ(Hex(Ssh1SessionId(*h, server, cookie)), expected);
    }
}

TEST(Ssh1Crypto, RsaEncryptionIsPkcs1Type2AndDecryptsWithOpenssl) {
    TempDir dir;
    const std::string modulus = GeneratedModulus(dir, "key.pem", 768);
    const std::string exponent = FromHex("010001");
    const std::string data = Random(32);
    std::string first, second;
    ASSERT_TRUE(Ssh1RsaEncrypt(data, exponent, modulus, first));
    ASSERT_TRUE(Ssh1RsaEncrypt(data, exponent, modulus, second));
    EXPECT_NE(first, second);  // the padding is random
    for (const std::string* c : {&first, &second}) {
        // openssl wants the ciphertext at the modulus' full length.
        const std::string full = std::string(modulus.size() - c->size(), '\0') + *c;
        const std::string in = dir.write("cipher", full);
        RunCommand("openssl pkeyutl -decrypt -inkey " + dir.path() + "/key.pem -pkeyopt rsa_padding_mode:pkcs1 -in " + in +
                   " -out " + dir.path() + "/plain 2>/dev/null");
        EXPECT_EQ(Hex(dir.read("plain")), Hex(data));
    }
    // PKCS#1 needs 11 bytes of room.
    std::string out;
    EXPECT_FALSE(Ssh1RsaEncrypt(Random(modulus.size() - 10), exponent, modulus, out));
    EXPECT_TRUE(Ssh1RsaEncrypt(Random(modulus.size() - 11), exponent, modulus, out));
}

TEST(Ssh1Crypto, TripleDesIsThreeOpensslLayersChainedAcrossPackets) {
    TempDir dir;
    const std::string key = Random(24);
    const std::string first = Random(16), second = Random(40);  // two packets

    xSsh1TripleDes sender;
    ASSERT_TRUE(sender.Init(reinterpret_cast<const unsigned char*>(key.data()), true));
    std::string a = first, b = second;
    ASSERT_TRUE(sender.Apply(reinterpret_cast<unsigned char*>(a.data()), a.size()));
    ASSERT_TRUE(sender.Apply(reinterpret_cast<unsigned char*>(b.data()), b.size()));

    // DES-EDE3 with one key three times is single DES: encrypt k1, decrypt k2, encrypt k3.
    auto layer = [&](const std::string& k, bool decrypt) {
        const std::string hex = Hex(k);
        return std::string("openssl enc -des-ede3-cbc -nopad ") + (decrypt ? "-d " : "") + "-K " + hex + hex + hex +
               " -iv 0000000000000000";
    };
    const std::string in = dir.write("plain", first + second);
    RunCommand(layer(key.substr(0, 8), false) + " -in " + in + " | " + layer(key.substr(8, 8), true) + " | " +
               layer(key.substr(16, 8), false) + " -out " + dir.path() + "/cipher");
    EXPECT_EQ(Hex(a + b), Hex(dir.read("cipher")));

    // The receiving side undoes it, in other packet sizes.
    xSsh1TripleDes receiver;
    ASSERT_TRUE(receiver.Init(reinterpret_cast<const unsigned char*>(key.data()), false));
    std::string all = a + b;
    ASSERT_TRUE(receiver.Apply(reinterpret_cast<unsigned char*>(all.data()), 24));
    ASSERT_TRUE(receiver.Apply(reinterpret_cast<unsigned char*>(all.data()) + 24, all.size() - 24));
    EXPECT_EQ(all, first + second);
}
