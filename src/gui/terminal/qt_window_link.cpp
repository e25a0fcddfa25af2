/*
 * Carries messages and calls to the thread this object lives in through Qt's queued invocations,
 * so that thread has to run its event loop. From other threads, send and callAndWait go through
 * runAndWait, which parks the sender on a shared Waiter until the call is done or close() abandons
 * it. mutex_ guards closed_ and the waiter list, and handler_, which has no lock, is read only on
 * the window's thread.
 */
#include "gui/terminal/qt_window_link.h"

#include <QThread>

#include <algorithm>

xQtWindowLink::xQtWindowLink(QObject* parent) : QObject(parent) {}

xQtWindowLink::~xQtWindowLink() { close(); }

bool xQtWindowLink::onWindowThread() const { return QThread::currentThread() == thread(); }

bool xQtWindowLink::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void xQtWindowLink::post(const xWindowMessage& message) {
    if (closed()) return;
    QMetaObject::invokeMethod(
        this,
        [this, m = message]() mutable {
            // Checked again because the link may close while the message is queued. The handler
            // gets a copy, so a result it writes does not reach the poster.
            if (!closed() && handler_) handler_(m);
        },
        Qt::QueuedConnection);
}

void xQtWindowLink::postCall(std::function<void()> call) {
    if (closed()) return;
    QMetaObject::invokeMethod(
        this,
        [this, call = std::move(call)] {
            if (!closed()) call();
        },
        Qt::QueuedConnection);
}

void xQtWindowLink::send(xWindowMessage& message) {
    // Queueing here and waiting would block the very thread that has to run the handler.
    if (onWindowThread()) {
        if (closed()) {
            message.result = -1;
            return;
        }
        if (handler_) handler_(message);
        return;
    }
    if (!runAndWait([this, &message] {
            if (handler_) handler_(message);
        })) {
        message.result = -1;
    }
}

bool xQtWindowLink::callAndWait(const std::function<void()>& call) {
    if (onWindowThread()) {
        if (closed()) return false;
        call();
        return true;
    }
    return runAndWait(call);
}

bool xQtWindowLink::runAndWait(const std::function<void()>& call) {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Check and insertion share one lock: either close() finds this waiter in the list or the
        // sender sees closed_, so none is left sleeping.
        if (closed_) return false;
        waiters_.push_back(waiter);
    }
    // The call runs on the window's thread only while the link is open. close() runs on that same
    // thread, so a call that has started always finishes before any waiter can be abandoned, and a
    // call that finds the link closed never touches the sender's data.
    QMetaObject::invokeMethod(
        this,
        [this, waiter, &call] {
            if (closed()) return;
            call();
            {
                std::lock_guard<std::mutex> lock(waiter->mutex);
                waiter->done = true;
            }
            waiter->wake.notify_all();
        },
        Qt::QueuedConnection);
    bool done;
    {
        std::unique_lock<std::mutex> lock(waiter->mutex);
        waiter->wake.wait(lock, [&] { return waiter->done || waiter->abandoned; });
        // A call that finished before close() still counts as run, even if abandoned is set by
        // now.
        done = waiter->done;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
    return done;
}

void xQtWindowLink::close() {
    std::vector<std::shared_ptr<Waiter>> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // Copied because released senders erase themselves from waiters_ while the loop below
        // runs.
        waiting = waiters_;
    }
    for (auto& w : waiting) {
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            w->abandoned = true;
        }
        w->wake.notify_all();
    }
}
