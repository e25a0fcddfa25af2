// libFuzzer target: arbitrary bytes as what a local client sends a Socks tunnel, fed in pieces
// whose sizes come from the input. The reader never keeps more than its bounds, agrees with
// itself whatever the split, and hands back exactly the bytes after a whole request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnels/socks4.h"

namespace {

struct Outcome {
    xSocks4Request::Status status;
    std::size_t consumed;
    std::string host;
    int port;
};

Outcome Run(std::string_view bytes, std::size_t piece) {
    xSocks4Request r;
    std::size_t at = 0, used = 0;
    xSocks4Request::Status s = xSocks4Request::Status::NeedMore;
    while (at < bytes.size() && s == xSocks4Request::Status::NeedMore) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        s = r.Feed(bytes.substr(at, n), used);
        if (used > n) abort();
        at += used;
    }
    if (r.UserId().size() > xSocks4Request::kMaxField || r.Host().size() > xSocks4Request::kMaxField) abort();
    if (s == xSocks4Request::Status::Connect && (r.Host().empty() || r.Port() < 0 || r.Port() > 65535)) abort();
    if (r.Reply(true).size() != 8) abort();
    return {s, at, r.Host(), r.Port()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = Run(bytes, bytes.size() + 1);
    const Outcome split = Run(bytes, piece);
    if (whole.status != split.status || whole.consumed != split.consumed || whole.host != split.host ||
        whole.port != split.port) {
        abort();
    }
    return 0;
}
