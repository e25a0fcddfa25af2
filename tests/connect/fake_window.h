// A headless stand-in for a session window in connection tests: its link is served by a loop on
// the test's thread, it keeps the outgoing queue, records the connection events and collects the
// received bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "base/loop_link.h"
#include "connect/cthread.h"
#include "support/peers.h"
#include "support/scripted_prompter.h"

class FakeWindow : public xConnectionWindow {
public:
    struct Event {
        int code;
        std::u16string text;
    };

    FakeWindow() {
        link_.setHandler([this](xWindowMessage& m) { handle(m); });
    }
    ~FakeWindow() override { link_.close(); }

    xWindowLink& link() override { return link_; }
    bool receiveChunk(const char* data, std::size_t length, std::size_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(data, length);
        return acceptData;
    }
    bool tryLockScreen() override { return screen.try_lock(); }
    void unlockScreen() override { screen.unlock(); }
    xPrompter& prompter() override { return prompts; }

    // Serves the loop until `until` holds or the time is up.
    bool runUntil(const std::function<bool()>& until, int ms = 5000) { return link_.runFor(ms, until); }
    void run(int ms) { link_.runFor(ms); }

    // As the window's send path does: queue the chunk, wake the thread.
    void send(xCThread& thread, const std::string& bytes) { thread.QueueAndWake(bytes); }

    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    bool disconnected() const { return count(EV_DISCONNECTED) > 0; }
    int count(int code) const {
        int n = 0;
        for (auto& e : events) n += e.code == code;
        return n;
    }

    std::vector<Event> events;
    std::deque<std::string> outgoing;
    std::mutex screen;
    ScriptedPrompter prompts;
    bool acceptData = true;

private:
    void handle(xWindowMessage& m) {
        switch (m.id) {
            case WM_CONNECTION_EVENT: events.push_back({static_cast<int>(m.wparam), m.text}); break;
            case WM_QUEUE_OUTPUT: outgoing.push_back(*static_cast<const std::string*>(m.data)); break;
            case WM_TAKE_OUTPUT:
                if (outgoing.empty()) {
                    m.result = 1;
                } else {
                    *static_cast<std::string*>(m.data) = std::move(outgoing.front());
                    outgoing.pop_front();
                    m.result = 0;
                }
                break;
            default: break;
        }
    }

    xLoopWindowLink link_;
    std::mutex mutex_;
    std::string received_;
};

// A transport whose Open waits until the test lets it go, to hold a connection in its open step.
class WaitingTransport : public ConnectionTransport {
public:
    explicit WaitingTransport(std::atomic<bool>& release) : release_(release) {}
    OpenResult Open() override {
        while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {true, u"连接成功"};
    }
    std::size_t Write(const char*, std::size_t n) override { return n; }
    bool ReadReady() override { return true; }
    void Resize(int, int) override {}
    void Close() override {}
    int PollDescriptor() const override { return -1; }

private:
    std::atomic<bool>& release_;
};

// A Telnet connection to 127.0.0.1:port.
inline xConnectParams TelnetParams(int port) {
    xConnectParams p;
    p.kind = KIND_TELNET;
    p.host = u"127.0.0.1";
    p.port = port;
    p.terminalType = u"ansi";
    return p;
}

// Accepts the thread's connection while serving the window (the thread reports to it first).
inline int AcceptServing(Listener& listener, FakeWindow& window) {
    int peer = -1;
    window.runUntil([&] {
        peer = listener.accept(10);
        return peer >= 0;
    });
    return peer;
}
