// A window link served by a plain event loop, for headless session windows (taliko-tool, tests).
//
// The thread that calls run()/runFor() plays the user-interface thread: posted messages and sent
// messages from other threads are handled there, one at a time, by the handler. A send made on the
// loop thread itself is handled at once. After close() a send from another thread returns without
// being handled (result −1), so a worker that reports while its window is being torn down never
// waits for a loop that no longer runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/message_queue.h"
#include "base/window_link.h"

class xLoopWindowLink : public xWindowLink {
public:
    using Handler = std::function<void(xWindowMessage&)>;

    xLoopWindowLink() = default;
    void setHandler(Handler handler) { handler_ = std::move(handler); }
    // The thread that serves the loop; by default the one that created the link.
    void setLoopThread(std::thread::id id) { loopThread_ = id; }

    void post(const xWindowMessage& message) override;
    void send(xWindowMessage& message) override;

    // Serves messages for up to `ms` milliseconds, or until `until` (checked after every message)
    // gives true. Returns whether `until` became true.
    bool runFor(int ms, const std::function<bool()>& until = nullptr);
    // Runs one call on the loop thread after the messages already queued.
    void postCall(std::function<void()> call);
    // A single-shot timer served by the loop: `call` runs on the loop thread after `ms`
    // milliseconds. Setting a timer with the id of a running one restarts it. Loop thread only.
    void setTimer(int id, int ms, std::function<void()> call);
    void killTimer(int id);

    void close();
    bool closed() const;

private:
    struct Item {
        xWindowMessage message;
        std::function<void()> call;
        // For a send from another thread: the sender waits until done.
        std::shared_ptr<std::pair<std::mutex, std::condition_variable>> sync;
        std::shared_ptr<bool> done;
        xWindowMessage* target = nullptr;
    };
    void handle(Item& item);
    bool runDueTimer();
    struct Timer {
        int id;
        std::chrono::steady_clock::time_point due;
        std::function<void()> call;
    };
    std::vector<Timer> timers_;

    Handler handler_;
    std::thread::id loopThread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::condition_variable wake_;
    bool closed_ = false;
};
