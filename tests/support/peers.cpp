/*
 * Starts helper processes and sockets on loopback, and measures or isolates the test process
 * around them. ChildProcess does the forking for the telnet and pty fixtures: their constructors
 * start a program, poll until it can be used and record the outcome in ok_, and destroying the
 * ChildProcess member ends it. Relay instead runs a thread that shares stop_ and the listener with
 * its owner. RunInOwnNetwork forks without exec, so its body works on a copy of the test's memory
 * and hands back an exit status.
 */
#include "support/peers.h"

#include "connect/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int FreeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick an unused port; getsockname then reads back which one it was.
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Each try uses a new socket and drops it at once, so the peer sees a short connection without
// data. A peer that serves a single connection, as Relay does, would spend it on this probe.
bool WaitForTcpPort(int port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Listener::Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() { ::close(fd_); }

int Listener::accept(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logFile) {
    // Linux sends the parent-death signal when the forking thread ends, so a child started from a
    // short-lived thread gets SIGTERM with that thread, not with the program.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // A test program that dies (killed, crashed) takes its peers with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // Parent and child both set the group, because either may run first and stop() signals the
    // group through -pid_.
    if (pid_ > 0) ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The process held so far must end before its pid is overwritten, or nothing would stop or
        // reap it.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

void ChildProcess::signal(int number) const {
    // The check matters: kill with pid -1 would signal every process the caller may signal.
    if (pid_ > 0) ::kill(pid_, number);
}

// A timeout keeps pid_, so the process can still be waited for or stopped; reaping sets it to -1,
// which turns running() false. A child killed by SIGKILL gives 128 + 9 = 137, and a failed exec
// gives 127.
int ChildProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    for (int waited = 0;; waited += 10) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (waited >= timeoutMs) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // 100 rounds of 10 ms leave about a second to react to SIGTERM before SIGKILL; the blocking
    // waitpid after that reaps the process.
    for (int i = 0; i < 100; ++i) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

TelnetServer::TelnetServer() {
    port_ = FreeTcpPort();
    process_ = ChildProcess({"busybox", "telnetd", "-F", "-p", std::to_string(port_), "-b", "127.0.0.1", "-l", "/bin/sh"});
    ok_ = WaitForTcpPort(port_);
}

PtyPair::PtyPair(const std::string& folder) {
    a_ = folder + "/ttyA";
    b_ = folder + "/ttyB";
    process_ = ChildProcess({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
    for (int i = 0; i < 250 && !ok_; ++i) {
        struct stat sa, sb;
        // stat follows the links socat makes, so success means that both links and the terminals
        // behind them exist.
        ok_ = ::stat(a_.c_str(), &sa) == 0 && ::stat(b_.c_str(), &sb) == 0;
        if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = ::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

namespace {
int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}
}  // namespace

// opendir holds a descriptor of its own during the count: with 3 open, 4 entries are seen, less 1.
int OpenDescriptorCount() { return CountEntries("/proc/self/fd") - 1; }
int ThreadCount() { return CountEntries("/proc/self/task"); }

int RunInOwnNetwork(const std::function<int()>& body, int timeoutMs) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Making the whole mount tree private keeps later bind mounts, such as LayFileOver's, from
        // spreading back to the machine's namespace.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("unshare");
            ::_exit(255);
        }
        if (std::system("ip link set lo up") != 0) ::_exit(255);
        std::fflush(nullptr);
        ::_exit(body() & 0x7f);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal counts as -1 too. 255 cannot come from body, whose result is cut
    // to its low seven bits: 5 stays 5, but -1 arrives as 127.
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

bool SetKernelValue(const std::string& path, const std::string& value) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(value.c_str(), f) >= 0;
    // stdio buffers the text, so a value the kernel refuses may show only when fclose flushes it.
    // fclose stands first so that it also runs after a failed fputs.
    return std::fclose(f) == 0 && ok;
}

bool LayFileOver(const std::string& file, const std::string& target) {
    return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

Relay::Relay(int upstreamPort, Opening opening, Tamper tamper) {
    worker_ = std::thread([this, upstreamPort, opening = std::move(opening), tamper = std::move(tamper)] {
        // accept waits up to its default 5 s without looking at stop_, so the destructor's join
        // can take that long when no client comes.
        const int client = listener_.accept();
        const int upstream = client >= 0 ? ConnectTcp("127.0.0.1", upstreamPort) : -1;
        if (client >= 0 && upstream >= 0) {
            if (opening) opening(client, upstream);
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            char buf[16384];
            bool closed = false;
            while (!stop_ && !closed) {
                // The 50 ms limit lets the loop notice stop_ while both sides are silent.
                if (::poll(fds, 2, 50) <= 0) continue;
                for (int i = 0; i < 2; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                    const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n <= 0) {
                        closed = true;
                        continue;
                    }
                    std::string piece(buf, static_cast<std::size_t>(n));
                    // A piece is whatever one recv returned, up to 16384 bytes, not a protocol
                    // message. tamper may also change its length, as the size to send is taken
                    // afterwards.
                    if (tamper) tamper(piece, i == 1);
                    if (::send(fds[1 - i].fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
                        closed = true;
                }
            }
        }
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
    });
}

Relay::~Relay() {
    stop_ = true;
    // Joining here keeps listener_ and stop_ alive until the thread is done with them; destroying
    // a joinable std::thread would end the program.
    worker_.join();
}
