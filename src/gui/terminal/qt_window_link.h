// The window link of a session window in the Qt application.
//
// A session's settings object, connection thread and script tasks reach their window through this
// link. `post` queues the message for the window's (user-interface) thread and returns; `send`
// runs it there and waits: from another thread it queues the message and blocks until the window
// has handled it, from the user-interface thread it calls the handler at once. The same holds for
// plain calls (postCall, callAndWait), which the window uses for its own hand-overs.
//
// The link has a closed state. A window that is going away closes its link first and then destroys
// its session (which joins the connection thread): from then on posts are dropped, sends return at
// once with result −1, and every sender still waiting is released, so a thread that reports while
// the window is being torn down never waits for a thread that is busy joining it. close() is
// called on the user-interface thread.
#pragma once

#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/window_link.h"

class xQtWindowLink : public QObject, public xWindowLink {
    Q_OBJECT
public:
    using Handler = std::function<void(xWindowMessage&)>;

    explicit xQtWindowLink(QObject* parent = nullptr);
    ~xQtWindowLink() override;

    // The window's message handler, called on the user-interface thread.
    void setHandler(Handler handler) { handler_ = std::move(handler); }

    void post(const xWindowMessage& message) override;
    void send(xWindowMessage& message) override;

    // Runs `call` on the user-interface thread after what is already queued; dropped once closed.
    void postCall(std::function<void()> call);
    // Runs `call` on the user-interface thread and waits for it; false when the link was closed
    // before the call could run (the call then never runs).
    bool callAndWait(const std::function<void()>& call);

    void close();
    bool closed() const;
    // True on the thread that serves the window (the thread the link lives in).
    bool onWindowThread() const;

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
        bool abandoned = false;
    };
    bool runAndWait(const std::function<void()>& call);

    Handler handler_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};
