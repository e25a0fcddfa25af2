/*
 * Starts the Python SSH-1 server with switches taken from the options and learns its port and host
 * keys from files. Server and class meet in the temporary folder: the password goes in through a
 * file, and the port number, key log and server log come out the same way. The constructor returns
 * once a port number can be read or the wait has run out, so ok() tells whether the port is
 * usable.
 */
#include "support/ssh1d.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

std::string HexToBytes(const std::string& hex) {
    // An odd number of digits gets a leading zero, so "abc" becomes the bytes 0x0a and 0xbc.
    std::string padded = hex.size() % 2 ? "0" + hex : hex;
    std::string out;
    for (std::size_t i = 0; i + 1 < padded.size(); i += 2) out.push_back(static_cast<char>(std::stoi(padded.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

Ssh1Server::Ssh1Server(const Options& options) {
    unsigned char raw[12];
    RAND_bytes(raw, sizeof raw);
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : raw) {
        password_.push_back(kHex[c >> 4]);
        password_.push_back(kHex[c & 15]);
    }
    const std::string passwordFile = dir_.write("password", password_);
    const std::string portFile = dir_.path() + "/port";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TALIKO_SOURCE_DIR) + "/tests/support/ssh1_server.py",
                                     "--port-file", portFile, "--password-file", passwordFile,
                                     "--key-log", dir_.path() + "/keys"};
    if (options.ignore) argv.push_back("--ignore");
    if (options.split > 0) argv.insert(argv.end(), {"--split", std::to_string(options.split)});
    if (options.bytewise) argv.push_back("--bytewise");
    if (options.badCrc) argv.push_back("--bad-crc");
    if (options.hugeLength) argv.push_back("--huge-length");
    if (!options.disconnect.empty()) argv.insert(argv.end(), {"--disconnect", options.disconnect});
    if (options.newHostKey) argv.push_back("--new-host-key");
    process_ = ChildProcess(argv, dir_.path() + "/server.log");
    // Key generation takes a moment, more so on a busy machine under the sanitizers.
    for (int i = 0; i < 600 && port_ == 0; ++i) {
        // port_ stays 0 until the file holds a number; 600 tries of 50 ms make about 30 s.
        std::istringstream(dir_.read("port")) >> port_;
        if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ok_ = port_ > 0;
}

std::string Ssh1Server::lastHostKeySha1() const {
    std::istringstream lines(dir_.read("keys"));
    std::string line, last;
    // The last non-empty line counts, and its first two fields are hex numbers. With an empty key
    // log the result is the digest of empty input, not an empty string.
    while (std::getline(lines, line)) {
        if (!line.empty()) last = line;
    }
    std::istringstream fields(last);
    std::string n, e;
    fields >> n >> e;
    const std::string key = HexToBytes(n) + HexToBytes(e);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}
