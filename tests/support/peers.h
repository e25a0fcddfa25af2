// Fixtures that start real peers on loopback for integration tests: busybox telnetd, socat pty
// pairs and other helper processes. Every process is started in its own process group and killed
// with it when the fixture goes away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// A free TCP port on 127.0.0.1 (bound and released; the caller starts its server on it at once).
int FreeTcpPort();
// Waits until something accepts TCP connections on 127.0.0.1:port. The limit only ends a wait for a
// peer that never starts: a busy machine can take many seconds to start python, socat or sshd.
bool WaitForTcpPort(int port, int timeoutMs = 30000);

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& logFile = "/dev/null");
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    bool running() const { return pid_ > 0; }
    void stop();
    pid_t pid() const { return pid_; }
    // Sends a signal to the process (not its group).
    void signal(int number) const;
    // Waits for the process to end: its exit status, 128+signal when killed, −1 after timeoutMs.
    int wait(int timeoutMs);

private:
    pid_t pid_ = -1;
};

// A listening socket on 127.0.0.1 whose connections the test accepts and drives itself.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    // The next connection, or −1 when none came within timeoutMs.
    int accept(int timeoutMs = 5000);

private:
    int fd_ = -1;
    int port_ = 0;
};

// busybox telnetd serving /bin/sh on 127.0.0.1:port().
class TelnetServer {
public:
    TelnetServer();
    int port() const { return port_; }
    bool ok() const { return ok_; }

private:
    int port_ = 0;
    bool ok_ = false;
    ChildProcess process_;
};

// A socat pty pair: the program opens a(), the test talks through b().
class PtyPair {
public:
    explicit PtyPair(const std::string& folder);
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    bool ok() const { return ok_; }

private:
    std::string a_, b_;
    bool ok_ = false;
    ChildProcess process_;
};

// Runs a shell command and gives its standard output.
std::string RunCommand(const std::string& command);
// Number of open descriptors of this process.
int OpenDescriptorCount();
// Number of threads of this process.
int ThreadCount();

// Runs `body` in a child process that has a network namespace of its own (only the loopback
// interface, up) and a mount namespace of its own, so that a test can shrink the TCP buffers or
// point name lookups at a server of its own without touching the machine. The child ends with
// body's result; -1 when the namespaces could not be made, -2 when it ran past timeoutMs and was
// killed. Diagnostics go to standard error.
int RunInOwnNetwork(const std::function<int()>& body, int timeoutMs);
// Inside RunInOwnNetwork: writes a /proc/sys setting; lays `file` over `target` (a bind mount).
bool SetKernelValue(const std::string& path, const std::string& value);
bool LayFileOver(const std::string& file, const std::string& target);

// A relay on 127.0.0.1:port() in front of a server on 127.0.0.1:upstreamPort, for one connection:
// `opening` runs first with the client's and the server's sockets (to greet with lines of its
// own, to hold the server's first output back, ...), then the bytes pass both ways until either
// side closes or the relay goes away. `tamper`, when given, sees every piece on its way (and may
// change its bytes): `fromServer` tells the direction.
class Relay {
public:
    using Opening = std::function<void(int client, int upstream)>;
    using Tamper = std::function<void(std::string& piece, bool fromServer)>;
    Relay(int upstreamPort, Opening opening, Tamper tamper = nullptr);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int port() const { return listener_.port(); }

private:
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};
