// Shared pieces of the widget tests: a transport that records what the window sends and can be
// held in its open step, and a session view connected through it.
#pragma once

#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/scripted_prompter.h"
#include "base/text.h"
#include "connect/cthread.h"
#include "connect/transport.h"
#include "gui/terminal/talikoview.h"

// What a RecordingTransport saw, shared with the test.
struct TransportRecord {
    std::mutex mutex;
    std::string written;
    std::vector<std::pair<int, int>> resizes;
    // Run on the connection thread inside Open, while the thread holds the screen lock.
    std::function<void(xCThread&)> duringOpen;

    std::string bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        written.clear();
    }
};

class RecordingTransport : public ConnectionTransport {
public:
    RecordingTransport(xCThread& thread, std::shared_ptr<TransportRecord> record)
        : thread_(thread), record_(std::move(record)) {}
    OpenResult Open() override {
        if (record_->duringOpen) record_->duringOpen(thread_);
        return {true, u""};
    }
    std::size_t Write(const char* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->written.append(data, length);
        return length;
    }
    bool ReadReady() override { return true; }
    void Resize(int columns, int rows) override {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->resizes.emplace_back(columns, rows);
    }
    void Close() override {}
    int PollDescriptor() const override { return -1; }

private:
    xCThread& thread_;
    std::shared_ptr<TransportRecord> record_;
};

// Points the view's session at a recording transport and a named Telnet host.
inline std::shared_ptr<TransportRecord> UseRecordingTransport(CTalikoView& view, const std::u16string& name = u"测试主机") {
    auto record = std::make_shared<TransportRecord>();
    xSessionInfo& s = view.settings();
    s.SetValue(u"会话配置/连接配置/协议", u"TELNET");
    s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
    s.SetValue(u"会话配置/连接配置/PORT", u"23");
    s.SetValue(u"会话配置/连接配置/会话名称", name);
    s.SetModified(false);
    view.session().setTransportFactory(
        [record](xCThread& thread) { return std::make_unique<RecordingTransport>(thread, record); });
    return record;
}

// Puts host output on the screen as the connection thread would.
inline void Receive(CTalikoView& view, const std::string& bytes) {
    std::thread([&] { view.session().receiveChunk(bytes.data(), bytes.size(), 65536); }).join();
}

inline std::u16string ScreenText(CTalikoView& view) {
    auto& screen = view.session().core().screen();
    std::lock_guard<ScreenLock> lock(screen.lock());
    std::u16string out;
    for (std::size_t i = 0; i < screen.lineCount(); ++i) out += screen.lineText(i) + u"\n";
    return out;
}
