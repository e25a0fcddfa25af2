// Tunnel throughput against a loopback sshd, side by side with OpenSSH's client in the same run:
// a 500 MB download over HTTP through a Direct tunnel (taliko-tool tunnel vs ssh -N -L) and through
// the Socks tunnel (curl --socks4; vs ssh -N -D), and the time for 50 small requests at once through
// each SOCKS proxy. Both clients use the same cipher and MAC (what libssh2 negotiates with this
// sshd), so the figures compare the tunnels, not the algorithms. Prints MB/s, the processor time
// each client spent per GB (which a busy machine does not distort), seconds and ratios
// (ours / OpenSSH's; above 1 is faster for MB/s, below 1 is faster for seconds). Last, 200
// connections of 1 MB each at once through the Direct, the SOCKS and the Forward tunnel of each
// client (ssh -L, -D, -R), and the resident memory of each client process afterwards.
//
//   tunnel_throughput [MEGABYTES] [ROUNDS]     (default 500 MB, 3 rounds; the best round counts)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tunnels/tunnel_fixture.h"

namespace {

double Seconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    RunCommand(command);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Downloads `url` with curl `options`; MB/s, 0 when the size is wrong.
// Resident memory of a process in MB (VmRSS).
double ResidentMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// `count` downloads of `url` at once with curl `options`; how many arrived whole.
int Burst(int count, const std::string& options, const std::string& url, long long size) {
    const std::string out = RunCommand("seq 1 " + std::to_string(count) + " | xargs -P " + std::to_string(count) +
                                       " -I N curl -s -o /dev/null --max-time 120 -w '%{size_download}\\n' " + options +
                                       " " + url);
    int whole = 0;
    std::istringstream lines(out);
    for (long long got; lines >> got;) whole += got == size;
    return whole;
}

double Download(const std::string& options, const std::string& url, long long size) {
    const std::string out = RunCommand("curl -s -o /dev/null -w '%{size_download} %{speed_download}' " + options + " " + url);
    long long got = 0;
    double speed = 0;
    if (std::sscanf(out.c_str(), "%lld %lf", &got, &speed) != 2 || got != size) return 0;
    return speed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const long long size = megabytes * 1000 * 1000;

    SshServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "sshd did not start\n");
        return 1;
    }
    TempDir tmp, www;
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(www.path().c_str(), 0755);
    RunCommand("head -c " + std::to_string(size) + " /dev/urandom > " + www.path() + "/big.bin");
    RunCommand("head -c 1000000 /dev/urandom > " + www.path() + "/burst.bin");
    for (int i = 0; i < 50; ++i) www.write("small" + std::to_string(i) + ".txt", std::string(2000, 'a' + i % 26));
    HttpServer http(www.path());
    const std::string key = tmp.write("id_ed25519", SshServer::Ed25519Key().privateKey);
    ::chmod(key.c_str(), 0600);

    const int ourDirect = FreeTcpPort(), ourSocks = FreeTcpPort(), sshDirect = FreeTcpPort(), sshSocks = FreeTcpPort();
    const int ourForward = FreeTcpPort(), sshForward = FreeTcpPort();  // on the server's side
    const std::string session = TunnelSessionFile(tmp, "bench.XML", server.port(), HostKeyFingerprint(server.hostKeySha1()),
                                                  {Direct("TD001", ourDirect, http.port()), Socks("SK001", ourSocks),
                                                   Forward("FD001", ourForward, http.port())});
    TunnelTool ours(tmp, session);
    if (!ours.waitFor("[TD001] 打开端口") || !ours.waitFor("[SK001] 打开端口") || !ours.waitFor("[FD001] 服务已启动于")) {
        std::fprintf(stderr, "taliko-tool tunnel did not start:\n%s\n", ours.output().c_str());
        return 1;
    }
    ChildProcess ssh({"ssh", "-N", "-i", key, "-p", std::to_string(server.port()), "-o", "BatchMode=yes", "-o",
                      "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-c", "aes256-ctr", "-m",
                      "hmac-sha2-256", "-L", std::to_string(sshDirect) + ":127.0.0.1:" + std::to_string(http.port()),
                      "-D", "127.0.0.1:" + std::to_string(sshSocks), "-R",
                      std::to_string(sshForward) + ":127.0.0.1:" + std::to_string(http.port()),
                      SshServer::TestUser() + "@127.0.0.1"});
    if (!WaitForTcpPort(sshDirect) || !WaitForTcpPort(sshSocks) || !WaitForTcpPort(sshForward)) {
        std::fprintf(stderr, "ssh -N -L/-D did not start\n");
        return 1;
    }

    const std::string target = "http://127.0.0.1:" + std::to_string(http.port());
    if (std::getenv("TUNNEL_BENCH_HOLD")) {
        // For profiling by hand: the peers stay up until standard input ends.
        std::printf("http %d, taliko direct %d socks %d (pid %d), ssh direct %d socks %d\n", http.port(), ourDirect,
                    ourSocks, static_cast<int>(ours.pid()), sshDirect, sshSocks);
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    double best[4] = {0, 0, 0, 0};
    double cpu[4] = {1e9, 1e9, 1e9, 1e9};  // the client's processor seconds per GB, best round
    double parallel[2] = {1e9, 1e9};
    auto download = [&](int which, pid_t pid, const std::string& options, const std::string& url) {
        const double before = ProcessCpuSeconds(pid);
        const double speed = Download(options, url, size);
        best[which] = std::max(best[which], speed);
        if (speed > 0) cpu[which] = std::min(cpu[which], (ProcessCpuSeconds(pid) - before) * 1e9 / static_cast<double>(size));
    };
    for (int r = 0; r < rounds; ++r) {
        download(0, ours.pid(), "", "http://127.0.0.1:" + std::to_string(ourDirect) + "/big.bin");
        download(1, ssh.pid(), "", "http://127.0.0.1:" + std::to_string(sshDirect) + "/big.bin");
        download(2, ours.pid(), "--socks4 127.0.0.1:" + std::to_string(ourSocks), target + "/big.bin");
        download(3, ssh.pid(), "--socks4 127.0.0.1:" + std::to_string(sshSocks), target + "/big.bin");
        for (int which = 0; which < 2; ++which) {
            const int port = which == 0 ? ourSocks : sshSocks;
            parallel[which] = std::min(parallel[which], Seconds("seq 0 49 | xargs -P 50 -I N curl -s -o /dev/null "
                                                                "--max-time 60 --socks4 127.0.0.1:" +
                                                                std::to_string(port) + " " + target + "/smallN.txt"));
        }
    }
    std::printf("tunnel throughput, %lld MB over loopback, best of %d rounds (aes256-ctr, hmac-sha2-256)\n", megabytes,
                rounds);
    std::printf("  %-34s %10s %10s %8s\n", "", "taliko", "OpenSSH", "ratio");
    std::printf("  %-34s %7.1f MB/s %7.1f MB/s %7.2fx\n", "Direct (ssh -L), one download", best[0], best[1],
                best[1] > 0 ? best[0] / best[1] : 0);
    std::printf("  %-34s %7.1f MB/s %7.1f MB/s %7.2fx\n", "SOCKS4 (ssh -D), one download", best[2], best[3],
                best[3] > 0 ? best[2] / best[3] : 0);
    // Processor time per byte does not depend on what else the machine runs, unlike MB/s.
    std::printf("  %-34s %9.2f s %9.2f s %7.2fx\n", "Direct, client processor s per GB", cpu[0], cpu[1],
                cpu[1] > 0 ? cpu[0] / cpu[1] : 0);
    std::printf("  %-34s %9.2f s %9.2f s %7.2fx\n", "SOCKS4, client processor s per GB", cpu[2], cpu[3],
                cpu[3] > 0 ? cpu[2] / cpu[3] : 0);
    std::printf("  %-34s %9.3f s %9.3f s %7.2fx\n", "SOCKS4, 50 requests at once", parallel[0], parallel[1],
                parallel[1] > 0 ? parallel[0] / parallel[1] : 0);
    // 200 connections of 1 MB at once through each kind, then the memory each client still holds.
    int whole[2] = {0, 0};
    for (int which = 0; which < 2; ++which) {
        const int direct = which == 0 ? ourDirect : sshDirect;
        const int socks = which == 0 ? ourSocks : sshSocks;
        const int forward = which == 0 ? ourForward : sshForward;
        whole[which] += Burst(200, "", "http://127.0.0.1:" + std::to_string(direct) + "/burst.bin", 1000000);
        whole[which] += Burst(200, "--socks4 127.0.0.1:" + std::to_string(socks), target + "/burst.bin", 1000000);
        whole[which] += Burst(200, "", "http://127.0.0.1:" + std::to_string(forward) + "/burst.bin", 1000000);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rss[2] = {ResidentMb(ours.pid()), ResidentMb(ssh.pid())};
    std::printf("  %-34s %8.1f MB %8.1f MB %7.2fx   (whole: %d and %d of 600)\n", "RSS after 3 x 200 x 1 MB at once",
                rss[0], rss[1], rss[1] > 0 ? rss[0] / rss[1] : 0, whole[0], whole[1]);
    ours.interrupt();
    return 0;
}
