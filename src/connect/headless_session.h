// A session window without widgets: an xSession whose window thread is the caller's own loop.
//
// taliko-tool and the tests use it to open sessions headless through the same session logic the
// desktop window uses. The thread that created it serves its messages and timers in run().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/loop_link.h"
#include "connect/session.h"

class xHeadlessSession : public xSessionUi {
public:
    explicit xHeadlessSession(xPrompter& prompter);
    ~xHeadlessSession() override;

    xSession& session() { return *session_; }
    xLoopWindowLink& loop() { return link_; }

    // Serves the window's messages and timers for up to `ms`, or until `until` holds.
    bool run(int ms, const std::function<bool()>& until = nullptr) { return link_.runFor(ms, until); }

    // Every status text in the order shown, and whether the window asked to close.
    const std::vector<std::u16string>& statuses() const { return statuses_; }
    bool closeAsked() const { return closeAsked_; }
    bool optionsAsked() const { return optionsAsked_; }
    const std::u16string& title() const { return title_; }
    // The whole document (display cache and screen), one line per line.
    std::u16string documentText();

    // xSessionUi
    void statusChanged(const std::u16string& text) override { statuses_.push_back(text); }
    void titleChanged(const std::u16string& title) override { title_ = title; }
    void showOptions() override { optionsAsked_ = true; }
    void closeWindow() override { closeAsked_ = true; }
    void setTimer(int id, int ms) override;
    void killTimer(int id) override { link_.killTimer(id); }

    // ZMODEM: the folder received files go into (empty: the session's download folder), the files
    // sent when the host runs rz, and how the last transfer ended.
    std::u16string zmodemFolder;
    std::vector<std::u16string> zmodemFiles;
    std::function<void(const xZmodemProgress&)> onZmodemProgress;
    int zmodemStarts = 0;
    bool zmodemEnded = false;
    bool zmodemOk = false;
    std::u16string zmodemMessage;
    void zmodemStarted(bool) override { ++zmodemStarts, zmodemEnded = false; }
    bool zmodemReceiveFolder(std::u16string& folder) override {
        if (!zmodemFolder.empty()) folder = zmodemFolder;
        return true;
    }
    bool zmodemFilesToSend(std::vector<std::u16string>& files) override {
        files = zmodemFiles;
        return !files.empty();
    }
    void zmodemProgress(const xZmodemProgress& p) override {
        if (onZmodemProgress) onZmodemProgress(p);
    }
    void zmodemFinished(bool ok, const std::u16string& message) override {
        zmodemEnded = true, zmodemOk = ok, zmodemMessage = message;
    }

private:
    xLoopWindowLink link_;
    std::unique_ptr<xSession> session_;
    std::vector<std::u16string> statuses_;
    std::u16string title_;
    bool closeAsked_ = false;
    bool optionsAsked_ = false;
};
