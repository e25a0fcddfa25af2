// libFuzzer target: arbitrary bytes as an SSH-1 server's stream after its identification line,
// through the engine's packet layer and key exchange (framing, CRC, the public-key message, the
// RSA step). The engine must end with a failure text and never read out of bounds or wait past
// its timeout. Past the key exchange the stream is encrypted under a random key, out of reach.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "connect/ssh1_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);
    auto engine = MakeSsh1Engine();
    if (engine->Connect(sv[0], "SSH-1.5-Fuzz", "fuzz:22", 200) == 0) {
        engine->AuthPassword("user", "password");
    }
    engine.reset();
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
}
