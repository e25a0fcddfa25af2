/*
 * Brings work from other threads onto one thread through a single queue, where posted copies,
 * calls and other threads' sends wait in order of arrival. runFor takes the items out and passes
 * each to handle with mutex_ released, running due timers in between. A sender on another thread
 * sleeps on a condition of its own until handle marks its item done or close gives up on it.
 * mutex_ guards items_ and closed_, while timers_ has no lock and belongs to the loop thread.
 */
#include "base/loop_link.h"

#include <algorithm>
#include <chrono>

void xLoopWindowLink::post(const xWindowMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    Item item;
    item.message = message;
    items_.push_back(std::move(item));
    wake_.notify_all();
}

void xLoopWindowLink::postCall(std::function<void()> call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    Item item;
    item.call = std::move(call);
    items_.push_back(std::move(item));
    wake_.notify_all();
}

void xLoopWindowLink::send(xWindowMessage& message) {
    // Queueing here would hang: the loop thread would sleep on an item that only it can serve.
    if (std::this_thread::get_id() == loopThread_) {
        if (handler_) handler_(message);
        return;
    }
    // Shared with the queued item, since the sender may wake and return before handle has
    // notified; the item's reference keeps the mutex and condition alive until then.
    auto sync = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            message.result = -1;
            return;
        }
        Item item;
        item.target = &message;
        item.sync = sync;
        item.done = done;
        items_.push_back(std::move(item));
        wake_.notify_all();
    }
    std::unique_lock<std::mutex> lock(sync->first);
    // The check takes mutex_ while the sync mutex is held, so close must let go of mutex_ before
    // it locks a sync mutex, or the two could deadlock.
    sync->second.wait(lock, [&] {
        if (*done) return true;
        std::lock_guard<std::mutex> l(mutex_);
        return closed_;
    });
    if (!*done) message.result = -1;
}

void xLoopWindowLink::handle(Item& item) {
    if (item.call) {
        item.call();
        return;
    }
    if (item.target) {
        if (handler_) handler_(*item.target);
        {
            std::lock_guard<std::mutex> lock(item.sync->first);
            *item.done = true;
        }
        item.sync->second.notify_all();
        return;
    }
    if (handler_) handler_(item.message);
}

void xLoopWindowLink::setTimer(int id, int ms, std::function<void()> call) {
    killTimer(id);
    timers_.push_back({id, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(call)});
}

void xLoopWindowLink::killTimer(int id) {
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.id == id; }),
                  timers_.end());
}

bool xLoopWindowLink::runDueTimer() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->due <= now) {
            // Moved out and erased first, because the call may set or kill timers and so
            // invalidate the iterator; for the same reason the scan ends after one call.
            auto call = std::move(it->call);
            timers_.erase(it);
            call();
            return true;
        }
    }
    return false;
}

bool xLoopWindowLink::runFor(int ms, const std::function<bool()>& until) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        if (until && until()) return true;
        if (runDueTimer()) continue;
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Without a message the condition is looked at every few milliseconds, since what it
            // waits for may happen on another thread without a message.
            auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            // A timer due in 2 ms cuts the 5 ms slice to 2.
            for (const auto& t : timers_) slice = std::min(slice, t.due);
            if (!wake_.wait_until(lock, slice, [&] { return !items_.empty() || closed_; })) {
                if (std::chrono::steady_clock::now() >= deadline) return until && until();
                continue;
            }
            if (closed_) return until && until();
            item = std::move(items_.front());
            items_.pop_front();
        }
        handle(item);
    }
}

void xLoopWindowLink::close() {
    std::deque<Item> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        pending.swap(items_);
        wake_.notify_all();
    }
    // Release every sender that is still waiting.
    for (auto& item : pending) {
        // Locking before the notify keeps it from falling between a sender's check of closed_ and
        // its sleep. Posted messages and calls have no sync and are dropped unrun.
        if (item.sync) {
            std::lock_guard<std::mutex> lock(item.sync->first);
            item.sync->second.notify_all();
        }
    }
}

bool xLoopWindowLink::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}
