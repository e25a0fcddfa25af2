#include "connect/headless_session.h"

#include <mutex>

xHeadlessSession::xHeadlessSession(xPrompter& prompter) {
    link_.setHandler([this](xWindowMessage& m) {
        if (session_) session_->handleMessage(m);
    });
    session_ = std::make_unique<xSession>(link_, prompter, this);
}

xHeadlessSession::~xHeadlessSession() {
    // Nothing the connection thread still reports may wait for a loop that has stopped.
    link_.close();
    session_.reset();
}

void xHeadlessSession::setTimer(int id, int ms) {
    link_.setTimer(id, ms, [this, id] {
        if (session_) session_->timerFired(id);
    });
}

std::u16string xHeadlessSession::documentText() {
    auto& screen = session_->core().screen();
    std::lock_guard<ScreenLock> lock(screen.lock());
    std::u16string out;
    for (std::size_t i = 0; i < screen.lineCount(); ++i) {
        out += screen.lineText(i);
        out += u'\n';
    }
    return out;
}
