// The SOCKS4/4a request reader: whole requests, split anywhere, and every way a request is refused.
#include "tunnels/socks4.h"

#include <gtest/gtest.h>

namespace {

// Builds the request in wire order: version 4, command, port with the high byte first (443 becomes
// bytes 1 and 187), four address bytes, then the user ID with its closing NUL, which is there even
// when the ID is empty.
std::string Request(char command, int port, std::string address, const std::string& user, const std::string& host = "") {
    std::string r = {4, command, static_cast<char>(port >> 8), static_cast<char>(port & 255)};
    r += address + user + std::string(1, '\0');
    // An empty host adds no NUL, so the case of a SOCKS4a request without a name appends that byte
    // itself.
    if (!host.empty()) r += host + std::string(1, '\0');
    return r;
}

TEST(Socks4Request, ReadsRequestsSplitAnywhere) {
    struct Case {
        const char* name;
        std::string bytes;
        xSocks4Request::Status status;
        // Host and port are compared for Connect cases only; the other rows leave them empty and
        // 0.
        std::string host;
        int port;
    } const cases[] = {
        {"connect", Request(1, 80, std::string("\x0a\0\0\x01", 4), "me"), xSocks4Request::Status::Connect, "10.0.0.1", 80},
        {"socks4a", Request(1, 443, std::string("\0\0\0\x07", 4), "", "例子.test"), xSocks4Request::Status::Connect,
         "例子.test", 443},
        {"bind", Request(2, 21, std::string("\x0a\0\0\x01", 4), ""), xSocks4Request::Status::Refused, "", 0},
        {"user id too long", Request(1, 80, std::string("\x0a\0\0\x01", 4), std::string(256, 'x')),
         xSocks4Request::Status::Refused, "", 0},
        {"user id at the limit", Request(1, 80, std::string("\x0a\0\0\x01", 4), std::string(255, 'x')),
         xSocks4Request::Status::Connect, "10.0.0.1", 80},
        {"host name too long", Request(1, 80, std::string("\0\0\0\x01", 4), "", std::string(256, 'h')),
         xSocks4Request::Status::Refused, "", 0},
        {"socks4a without a name", Request(1, 80, std::string("\0\0\0\x01", 4), "", "") + std::string(1, '\0'),
         xSocks4Request::Status::Refused, "", 0},
        {"socks5 greeting", std::string("\x05\x01\x00", 3), xSocks4Request::Status::NotSocks4, "", 0},
    };
    for (const Case& c : cases) {
        // Whole, then one byte at a time, with bytes of the connection behind the request.
        for (std::size_t piece : {c.bytes.size() + 5, std::size_t(1)}) {
            // A fresh reader for each piece size, since it keeps its progress between calls to
            // Feed.
            xSocks4Request r;
            const std::string input = c.bytes + "TAIL!";
            std::size_t at = 0;
            xSocks4Request::Status s = xSocks4Request::Status::NeedMore;
            std::size_t used = 0;
            while (at < input.size() && s == xSocks4Request::Status::NeedMore) {
                const std::size_t n = std::min(piece, input.size() - at);
                // Feed reports in `used` how much of this piece it took. Advancing by that, not by
                // n, leaves `at` on the first byte behind the request, even when one piece held
                // both.
                s = r.Feed(std::string_view(input).substr(at, n), used);
                at += used;
            }
            ASSERT_EQ(s, c.status) << c.name << " piece " << piece;
            if (s != xSocks4Request::Status::Connect) continue;
            EXPECT_EQ(r.Host(), c.host) << c.name;
            EXPECT_EQ(r.Port(), c.port) << c.name;
            EXPECT_EQ(input.substr(at), "TAIL!") << c.name << " piece " << piece;
        }
    }
}

TEST(Socks4Request, ReplyRepeatsPortAndAddress) {
    xSocks4Request r;
    std::size_t used = 0;
    ASSERT_EQ(r.Feed(Request(1, 80, std::string("\x0a\0\0\x01", 4), ""), used), xSocks4Request::Status::Connect);
    // 0x5a (90) grants and 0x5b (91) refuses; 0x00 0x50 is port 80. The explicit length 8 keeps
    // the literal from ending at its first NUL.
    EXPECT_EQ(r.Reply(true), std::string("\0\x5a\0\x50\x0a\0\0\x01", 8));
    EXPECT_EQ(r.Reply(false), std::string("\0\x5b\0\x50\x0a\0\0\x01", 8));
}

}  // namespace
