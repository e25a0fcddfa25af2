/*
 * Pairs a locked deque with an eventfd, so that a thread can sleep in poll until a post: post
 * queues first and signals second, and take clears the signal once the deque is empty.
 */
#include "base/message_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

xMessageQueue::xMessageQueue() {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("eventfd");
}

xMessageQueue::~xMessageQueue() {
    if (fd_ >= 0) ::close(fd_);
}

void xMessageQueue::post(xThreadMessage message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
    }
    uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// post signals after unlocking, so a signal can arrive when its message is already taken. wait
// then gives true with nothing queued, and the empty branch here clears the leftover counter.
std::optional<xThreadMessage> xMessageQueue::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) {
        uint64_t n;
        (void)::read(fd_, &n, sizeof n);  // drain the counter; it is readable again on the next post
        return std::nullopt;
    }
    xThreadMessage m = std::move(messages_.front());
    messages_.pop_front();
    if (messages_.empty()) {
        uint64_t n;
        (void)::read(fd_, &n, sizeof n);
    }
    return m;
}

bool xMessageQueue::wait(int timeoutMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!messages_.empty()) return true;
    }
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}
