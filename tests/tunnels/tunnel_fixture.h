// What the tunnel tests share: session files with tunnels, taliko-tool runs, and the peers
// behind a tunnel (an HTTP server with a large file, a socat service).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/codepage.h"
#include "base/text.h"
#include "connect/ssh_socket.h"
#include "settings/records.h"
#include "support/peers.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

inline TunnelRecord Direct(const char* id, int listenPort, int targetPort, const char* target = "127.0.0.1") {
    TunnelRecord t;
    t.id = U16(id);
    t.kind = 0;
    t.localListenPort = listenPort;
    t.remoteTargetIp = U16(target);
    t.remoteTargetPort = targetPort;
    return t;
}

inline TunnelRecord Socks(const char* id, int listenPort) {
    TunnelRecord t;
    t.id = U16(id);
    t.kind = 2;
    t.localListenPort = listenPort;
    return t;
}

inline TunnelRecord Forward(const char* id, int remotePort, int targetPort, const char* listenIp = "") {
    TunnelRecord t;
    t.id = U16(id);
    t.kind = 1;
    t.remoteListenIp = U16(listenIp);
    t.remoteListenPort = remotePort;
    t.localTargetIp = u"127.0.0.1";
    t.localTargetPort = targetPort;
    return t;
}

// A session file of the test user on the fixture's sshd with the given tunnels.
inline std::string TunnelSessionFile(const TempDir& tmp, const std::string& name, int sshPort,
                                     const std::u16string& hostKey, const std::vector<TunnelRecord>& tunnels) {
    std::u16string list;
    for (const TunnelRecord& t : tunnels) {
        list += u"<" + t.id + u">";
        for (const auto& f : TunnelFields()) list += u"<" + std::u16string(f.name) + u">" + f.write(t) + u"</" + f.name + u">";
        list += u"</" + t.id + u">";
    }
    return tmp.write(name, ToGbk(u"<会话配置><连接配置><IP>127.0.0.1</IP><PORT>" + ToDecimal(sshPort) +
                                 u"</PORT><协议>SSH</协议><USERNAME>" + U16(SshServer::TestUser()) +
                                 u"</USERNAME></连接配置><SSH><HOSTKEY>" + hostKey +
                                 u"</HOSTKEY></SSH><隧道><版本>1.0</版本><列表>" + list + u"</列表></隧道></会话配置>"));
}

// Processor time (user and system) a process has used so far, in seconds.
inline double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// taliko-tool tunnel running in the background; its output collects in a file.
class TunnelTool {
public:
    // `shellFirst`: shell commands run before the tool replaces the shell (e.g. "ulimit -n 40; ").
    TunnelTool(const TempDir& tmp, const std::string& sessionFile, const std::string& ids = "",
               const std::string& shellFirst = "") {
        static int n = 0;
        out_ = tmp.path() + "/tool" + std::to_string(++n) + ".out";
        const std::string password = tmp.write("password", SshServer::TestPassword() + "\n");
        process_ = ChildProcess({"/bin/sh", "-c",
                                 shellFirst + "exec " + std::string(TALIKO_TOOL_PATH) + " tunnel '" + sessionFile + "' " + ids +
                                     " --password-stdin < '" + password + "'"},
                                out_);
    }
    std::string output() const {
        std::ifstream in(out_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Waits until the output holds `text` (or the tool ended).
    bool waitFor(const std::string& text, int timeoutMs = 20000) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The number after `prefix` in the output (a bound port), or 0.
    int numberAfter(const std::string& prefix) const {
        const std::string o = output();
        const std::size_t at = o.find(prefix);
        return at == std::string::npos ? 0 : std::atoi(o.c_str() + at + prefix.size());
    }
    // SIGINT, then the exit status.
    int interrupt() {
        process_.signal(SIGINT);
        return process_.wait(30000);
    }
    int wait(int ms) { return process_.wait(ms); }
    pid_t pid() const { return process_.pid(); }
    // Processor time (user and system) the tool has used so far, in seconds.
    double cpuSeconds() const { return ProcessCpuSeconds(process_.pid()); }

private:
    std::string out_;
    ChildProcess process_;
};

// Random bytes of `size` in a file; gives its sha256 as printed by sha256sum.
inline std::string RandomFile(const std::string& path, std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string data(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(path, std::ios::binary) << data;
    const std::string sum = RunCommand("sha256sum < '" + path + "'");
    return sum.substr(0, 64);
}

// python3 -m http.server on loopback, serving `folder`.
class HttpServer {
public:
    explicit HttpServer(const std::string& folder) : port_(FreeTcpPort()) {
        process_ = ChildProcess({"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                 "--directory", folder});
        ok_ = WaitForTcpPort(port_, 30000);  // a busy machine can take seconds to start python or socat
    }
    int port() const { return port_; }
    bool ok() const { return ok_; }

private:
    int port_;
    bool ok_ = false;
    ChildProcess process_;
};

// socat listening on loopback, running `command` (socat's SYSTEM address) for each connection.
// Its listen queue takes a burst of connections at once.
class SocatService {
public:
    explicit SocatService(const std::string& address) : port_(FreeTcpPort()) {
        process_ = ChildProcess({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=512",
                                 address});
        ok_ = WaitForTcpPort(port_, 30000);  // a busy machine can take seconds to start python or socat
    }
    int port() const { return port_; }
    bool ok() const { return ok_; }

private:
    int port_;
    bool ok_ = false;
    ChildProcess process_;
};
