#include "connect/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "connect/cthread.h"

namespace {

// The addresses of host:port, or null when the name does not resolve, the abort check says stop or
// the time is up. A literal address is read at once. A name is looked up on a thread of its own,
// because the resolver cannot be interrupted: when the wait ends early the lookup is left to finish
// by itself and its answer is thrown away.
struct xLookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    addrinfo* list = nullptr;
};

addrinfo* LookUp(const std::string& host, const std::string& service, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
        hints.ai_flags = flags;  // loopback-only machines: AI_ADDRCONFIG may hide every address
        list = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return nullptr;
    }
    return list;
}

addrinfo* Resolve(const std::string& host, const std::string& service, const std::function<bool()>& abort,
                  std::chrono::steady_clock::time_point deadline, bool limited) {
    if (addrinfo* literal = LookUp(host, service, AI_NUMERICHOST)) return literal;
    auto lookup = std::make_shared<xLookup>();
    try {
        std::thread([lookup, host, service] {
            addrinfo* list = LookUp(host, service, 0);
            std::lock_guard<std::mutex> lock(lookup->mutex);
            if (lookup->abandoned) {
                if (list) ::freeaddrinfo(list);
                return;
            }
            lookup->list = list;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return LookUp(host, service, 0);  // no thread to be had: wait for the resolver here
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->finished) {
        lookup->done.wait_for(lock, std::chrono::milliseconds(50));
        if (lookup->finished) break;
        if ((abort && abort()) || (limited && std::chrono::steady_clock::now() >= deadline)) {
            lookup->abandoned = true;
            return nullptr;
        }
    }
    return lookup->list;
}

}  // namespace

int ConnectTcp(const std::string& host, int port, const std::function<bool()>& abort, int timeoutMs) {
    const std::string service = std::to_string(port);
    if (port <= 0 || port > 65535 || host.empty()) return -1;
    // The time limit covers the name lookup and the connection attempts together.
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    addrinfo* list = Resolve(host, service, abort, deadline, timeoutMs >= 0);
    if (!list) return -1;
    int result = -1;
    for (addrinfo* a = list; a && result < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            while (true) {
                pollfd p{fd, POLLOUT, 0};
                int pr = ::poll(&p, 1, 200);
                if (pr > 0) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    rc = err == 0 ? 0 : -1;
                    break;
                }
                if (pr < 0 && errno != EINTR) break;
                if (abort && abort()) break;
                if (timeoutMs >= 0 && std::chrono::steady_clock::now() > deadline) break;
            }
        }
        if (rc == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            result = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(list);
    return result;
}

xSocket::xSocket(xCThread& thread) : thread_(thread) {}

xSocket::~xSocket() { Close(); }

ConnectionTransport::OpenResult xSocket::Open() {
    const auto& p = thread_.Params();
    const std::u16string where = p.host + u":" + ToDecimal(p.port);
    thread_.SendEvent(EV_TEXT, u"\n开始连接 ... " + where + u"\n");
    fd_ = ConnectTcp(U8(p.host), p.port, [this] { return thread_.AbortRequested(); });
    if (fd_ < 0 && thread_.AbortRequested()) return {false, ConnectionCancelledText(where)};
    if (fd_ < 0) return {false, u"\n无法连接 ... " + where + u"\n"};
    return {true, u"连接成功"};
}

std::size_t xSocket::Write(const char* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length && fd_ >= 0) {
        ssize_t n = ::send(fd_, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            wrote_ = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The host takes no more for now. Keep taking in what it sends meanwhile: a host that
            // echoes what it receives stops reading while its own output is not read, so waiting
            // for it without reading would leave both sides waiting for good.
            short revents = 0;
            const short events = peerClosed_ ? POLLOUT : (POLLIN | POLLOUT);
            if (!thread_.WaitForPeer(fd_, events, revents)) break;  // quit: the rest is not sent
            if ((revents & POLLIN) && !peerClosed_ && !ReadReady()) break;
            if ((revents & (POLLERR | POLLNVAL)) && !(revents & POLLOUT)) {
                int error = 0;
                socklen_t size = sizeof error;
                if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) Failed(error);
                break;
            }
            continue;
        }
        if (n < 0) Failed(errno);
        break;  // the connection is dead
    }
    return done;
}

void xSocket::Failed(int error) {
    if (error_ != 0) return;
    error_ = error;
    failure_ = ConnectionBrokenText(error);
}

bool xSocket::InputLost() const {
    int queued = 0;
    if (fd_ >= 0 && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0) return true;
    return wrote_ && error_ == ECONNRESET;
}

std::u16string ConnectionBrokenText(int error) {
    std::u16string why;
    switch (error) {
        case ECONNRESET: why = u"对方重置了连接"; break;
        case ETIMEDOUT: why = u"连接超时"; break;
        case EPIPE:
        case ESHUTDOWN: why = u"连接已被对方关闭"; break;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case ENETRESET: why = u"网络不可达"; break;
        default: why = u"系统错误" + ToDecimal(error) + u"（" + U16(std::strerror(error)) + u"）"; break;
    }
    return u"连接已断开：" + why;
}

bool xSocket::ReadReady() {
    char buffer[kBlock];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        Failed(errno);
        return false;
    }
    if (n == 0) {
        peerClosed_ = true;
        return true;
    }
    if (!thread_.Window().receiveChunk(buffer, static_cast<std::size_t>(n), kBlock)) return false;
    return true;
}

void xSocket::Close() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
        ::close(fd_);
        fd_ = -1;
    }
}
