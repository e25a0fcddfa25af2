// A thread's message queue with a wake descriptor.
//
// Any thread may post; the owning thread waits in poll() on fd() together with its other
// descriptors and takes the messages. The descriptor is an eventfd that is readable while messages
// are waiting. Messages are small values; nothing is shared with the poster after post returns.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

struct xThreadMessage {
    unsigned id = 0;
    std::intptr_t wparam = 0;
    std::intptr_t lparam = 0;
    std::function<void()> call;  // for messages that carry work (run by the owner)
};

class xMessageQueue {
public:
    xMessageQueue();
    ~xMessageQueue();
    xMessageQueue(const xMessageQueue&) = delete;
    xMessageQueue& operator=(const xMessageQueue&) = delete;

    void post(xThreadMessage message);
    // The oldest message, or nothing when the queue is empty. Owner thread only.
    std::optional<xThreadMessage> take();
    // Waits up to timeoutMs (−1: forever) for a message; false on time-out.
    bool wait(int timeoutMs);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::mutex mutex_;
    std::deque<xThreadMessage> messages_;
};
