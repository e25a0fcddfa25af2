/*
 * Drives one ZMODEM transfer over a descriptor and supplies what such a test needs around it: a
 * child program on a pty, scripted host answers, file hashes and test data. PumpZmodem reads until
 * the detector sees a start, creates the transfer in the matching role, then alternates between
 * sending its output and feeding it input. Text outside the transfer gathers in the result, while
 * the outcome is recorded in the host. Callers usually start the peer with StartInPty, pump its
 * master side, then wait for the program.
 */
#include "support/zmodem_pump.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

// Declining leaves `f` untouched; only the return value tells the transfer.
bool RecordingZmodemHost::receiveFolder(std::string& f) {
    if (declineFolder) return false;
    f = folder;
    return true;
}

// An empty list doubles as the refusal to send.
bool RecordingZmodemHost::filesToSend(std::vector<std::string>& paths) {
    paths = files;
    return !files.empty();
}

xZmodemExisting RecordingZmodemHost::existingFile(const std::string& name) {
    askedAbout.push_back(name);
    return existing;
}

void RecordingZmodemHost::finished(bool ok, const std::u16string& message) {
    finishedCalled = true;
    finishedOk = ok;
    finishedText = message;
}

// Steady clock, so setting the system time cannot move a deadline; the values mean something only
// relative to each other.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Takes `data` by value so that the damage hook changes a private copy, once, before any partial
// write. A short write resumes at `at`; a full descriptor is polled in steps of 100 ms. The
// deadline is looked at only when a write makes no progress.
bool WriteAll(int fd, std::string data, int64_t deadline, const PumpOptions& options) {
    if (options.damageOutgoing) options.damageOutgoing(data);
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        if (NowMs() > deadline) return false;
        ::poll(&p, 1, 100);
    }
    return true;
}

// The cast is unchecked. PumpZmodem calls this only when a byte limit is set, so cancelAfterBytes
// and cutAfterBytes require a RecordingZmodemHost. Before the first progress report the count is
// 0.
uint64_t Moved(const xZmodemHost& host) {
    const auto& h = static_cast<const RecordingZmodemHost&>(host);
    return h.progressReports.empty() ? 0 : h.progressReports.back().transferred;
}

}  // namespace

PumpResult PumpZmodem(int fd, xZmodemHost& host, const PumpOptions& options) {
    PumpResult r;
    const int64_t deadline = NowMs() + options.timeoutMs;
    const uint64_t cancelAfterBytes = options.cancelAfterBytes, cutAfterBytes = options.cutAfterBytes;
    const bool telnet = options.telnet;
    // Ends at the earlier of the overall deadline and lingerMs; with lingerMs 0 it reads nothing.
    auto linger = [&] {
        const int64_t until = std::min(deadline, NowMs() + options.lingerMs);
        char b[4096];
        while (NowMs() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) break;
            r.shown.append(b, static_cast<std::size_t>(n));
        }
    };
    zm::xZmodemDetector detector;
    std::unique_ptr<xZmodemTransfer> t;
    char buffer[16384];
    std::string pendingIn;
    while (NowMs() < deadline) {
        if (t) {
            if (!t->active()) {
                r.done = true;
                linger();
                return r;
            }
            // Cancelling stays in the loop, so output the transfer still has can reach the peer; a
            // cut returns at once and sends nothing more.
            if (cancelAfterBytes > 0 && !t->done() && Moved(host) >= cancelAfterBytes) t->cancel();
            if (cutAfterBytes > 0 && !t->done() && Moved(host) >= cutAfterBytes) {
                t->connectionLost();
                r.done = true;
                return r;
            }
            t->tick(NowMs());
            if (t->hasOutput()) {
                if (!WriteAll(fd, t->takeOutput(65536, NowMs()), deadline, options)) {
                    t->connectionLost();
                    r.done = true;
                    return r;
                }
            }
        }
        pollfd p{fd, POLLIN, 0};
        // With output waiting, poll returns immediately and the next chunk of up to 65536 bytes
        // follows soon, yet input is still looked at in between. Otherwise the 50 ms limit keeps
        // tick() being called on a silent line.
        const int rc = ::poll(&p, 1, t && t->hasOutput() ? 0 : 50);
        if (rc <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // On Linux a pty master fails with EIO once the slave side is closed, so errors end the
        // run just as end of file does. `done` stays false if no transfer had begun.
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (t) t->connectionLost();
            r.done = t != nullptr;
            return r;
        }
        std::string piece(buffer, static_cast<std::size_t>(n));
        // The piece that contains the start is never damaged, because `t` is still null when it
        // arrives.
        if (t && options.damage) options.damage(piece);
        std::string_view in(piece);
        // Declared outside the branch below because `in` becomes a view of it.
        std::string rest;
        if (!t) {
            const auto start = detector.scan(in, r.shown, rest);
            if (start == zm::xZmodemDetector::Start::None) continue;
            r.started = true;
            t = std::make_unique<xZmodemTransfer>(start == zm::xZmodemDetector::Start::Receive
                                                      ? xZmodemTransfer::Role::Receive
                                                      : xZmodemTransfer::Role::Send,
                                                  host, telnet);
            in = rest;
        }
        // If feed takes 80 of 100 bytes, the last 20 go to `shown` as terminal text.
        const std::size_t used = t->feed(in.data(), in.size(), NowMs());
        r.shown.append(in.substr(used));
        if (t->hasOutput() && !WriteAll(fd, t->takeOutput(65536, NowMs()), deadline, options)) {
            t->connectionLost();
            r.done = true;
            return r;
        }
        if (!t->active()) {
            r.done = true;
            linger();
            return r;
        }
    }
    // Time ran out: `done` remains false even if `started` is true.
    return r;
}

bool StartInPty(PtyChild& child, const std::vector<std::string>& argv, const std::string& folder) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    // The child must call setsid first, since only a session leader can take the slave as its
    // controlling terminal. Its stderr goes to /dev/null so that messages do not mix with the
    // protocol bytes on stdout.
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0), ::dup2(slave, 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::close(master);
        // 126 means the folder could not be entered, 127 below that the program could not be run;
        // both reach the caller through wait().
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // With the parent's slave copy closed, the pty hangs up when the child side ends; FD_CLOEXEC
    // keeps programs started later from inheriting the master.
    child.master = master;
    child.pid = pid;
    return true;
}

int PtyChild::wait(int timeoutMs) {
    if (pid <= 0) return -1;
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Forgets the reaped pid, so a later kill() cannot hit an unrelated process that got
            // the same number.
            pid = -1;
            // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // The program keeps running after a timeout, and kill() or the destructor still ends it.
        if (NowMs() > deadline) return -1;
        // Drain the pty so the program is never stuck writing.
        char b[4096];
        // What is drained here is discarded. A failing read sleeps 10 ms, so a closed slave side
        // does not make the loop spin.
        pollfd p{master, POLLIN, 0};
        if (master >= 0 && ::poll(&p, 1, 10) > 0 && ::read(master, b, sizeof b) < 0) ::usleep(10000);
    }
}

void PtyChild::kill() {
    // The guard matters: a pid of -1 would send the signal to every process the user may signal.
    // The blocking waitpid afterwards leaves no zombie.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
}

PtyChild::~PtyChild() {
    kill();
    if (master >= 0) ::close(master);
}

std::string FileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // The last read usually falls short and sets the fail bit, so gcount decides whether its bytes
    // still count: 70000 bytes are hashed as 65536 and then 4464.
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(in.gcount()));
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += hex[digest[i] >> 4], out += hex[digest[i] & 15];
    return out;
}

std::string HardBytes(std::size_t size) {
    std::string pattern;
    for (int c = 0; c < 256; ++c) pattern.push_back(static_cast<char>(c));
    pattern += std::string(10, '\x18');
    // The literal is split before "B" because B is a hex digit and would otherwise become part of
    // the \x18 escape.
    pattern += "\x11\x13\x91\x93@\r@\x8d**\x18" "B00000000000000\r\x8a\x11OO\xff\xff\x7f";
    std::string out;
    while (out.size() < size) out += pattern;
    // Whole patterns are cut to length, so a size of 100 gives just the bytes 0x00 to 0x63.
    out.resize(size);
    return out;
}

// The standard fixes mt19937's sequence, so a seed gives the same bytes on each run and platform.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}
