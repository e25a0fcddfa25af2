#include "connect/cthread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/text.h"
#include "connect/serial_port.h"
#include "connect/socket.h"
#include "connect/ssh_socket.h"

bool xConnectionWindow::takeOutput(std::string& place) {
    xWindowMessage m;
    m.id = WM_TAKE_OUTPUT;
    m.data = &place;
    m.result = 1;
    link().send(m);
    return m.result == 0;
}

std::unique_ptr<ConnectionTransport> MakeDefaultTransport(xCThread& thread) {
    switch (thread.Params().kind) {
        case KIND_TELNET: return std::make_unique<xSocket>(thread);
        case KIND_SERIAL: return std::make_unique<xSerialPort>(thread);
        case KIND_SSH:
        case KIND_SSH1:
            return std::make_unique<xSocketForSSH>(thread, dynamic_cast<xSshSessionWindow*>(&thread.Window()));
        default: return nullptr;
    }
}

xCThread::xCThread(xConnectionWindow& window, std::atomic<int>& selector, xConnectParams params,
                   TransportFactory factory)
    : window_(window), selector_(selector), params_(std::move(params)), factory_(std::move(factory)) {
    if (!factory_) factory_ = MakeDefaultTransport;
    resizeColumns_ = params_.columns;
    resizeRows_ = params_.rows;
    quitFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

xCThread::~xCThread() {
    if (thread_.joinable()) {
        RequestQuit(true);
        thread_.join();
    }
    if (quitFd_ >= 0) ::close(quitFd_);
}

namespace {
void Signal(int fd) {
    const uint64_t one = 1;
    while (fd >= 0 && ::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}
}  // namespace

bool xCThread::WaitForPeer(int fd, short events, short& revents) {
    revents = 0;
    while (!quitRequested_) {
        pollfd fds[2] = {{fd, events, 0}, {quitFd_, POLLIN, 0}};
        const int rc = ::poll(fds, quitFd_ >= 0 ? 2 : 1, quitFd_ >= 0 ? -1 : 100);
        if (rc < 0 && errno != EINTR) return false;
        if (rc > 0 && fds[0].revents) {
            revents = fds[0].revents;
            return true;
        }
    }
    return false;
}

void xCThread::Start() { thread_ = std::thread([this] { Run(); }); }

void xCThread::Post(unsigned id, std::intptr_t wparam, std::intptr_t lparam) {
    xThreadMessage m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    queue_.post(std::move(m));
}

void xCThread::RequestQuit(bool fromWindow) {
    if (opening_) abortRequested_ = true;
    quitRequested_ = true;
    Signal(quitFd_);
    Post(TM_QUIT_CONNECTION, fromWindow ? 1 : 0);
}

void xCThread::StopReadingAndQuit() {
    stopReading_ = true;
    quitRequested_ = true;
    Signal(quitFd_);
    Post(TM_QUIT_CONNECTION, 1);
}

void xCThread::RequestResize(int columns, int rows) {
    resizeColumns_ = std::clamp(columns, kMinColumns, kMaxColumns);
    resizeRows_ = std::clamp(rows, kMinRows, kMaxRows);
    resizePending_ = true;
    Post(TM_SEND_PENDING);
}

void xCThread::QueueAndWake(const std::string& chunk) {
    xWindowMessage m;
    m.id = WM_QUEUE_OUTPUT;
    m.data = const_cast<std::string*>(&chunk);
    window_.link().send(m);
    Post(TM_SEND_PENDING);
}

void xCThread::SendEvent(int code, const std::u16string& text) {
    xWindowMessage m;
    m.id = WM_CONNECTION_EVENT;
    m.wparam = code;
    m.text = text;
    window_.link().send(m);
}

void xCThread::PostEvent(int code, const std::u16string& text) {
    xWindowMessage m;
    m.id = WM_CONNECTION_EVENT;
    m.wparam = code;
    m.text = text;
    window_.link().post(m);
}

std::string xCThread::WindowSizeReport(int columns, int rows) {
    std::string r = "\xFF\xFB\x1F\xFF\xFA\x1F";
    for (int v : {columns, rows}) {
        for (unsigned char b : {static_cast<unsigned char>((v >> 8) & 0xFF), static_cast<unsigned char>(v & 0xFF)}) {
            r.push_back(static_cast<char>(b));
            if (b == 0xFF) r.push_back(static_cast<char>(b));
        }
    }
    r += "\xFF\xF0";
    return r;
}

bool xCThread::SendPump() {
    if (stopReading_) return true;
    if (writeFailed_) return false;
    auto applyResize = [this] {
        if (resizePending_.exchange(false) && connected_ && transport_) {
            if (params_.kind == KIND_TELNET || params_.kind == KIND_SERIAL) {
                QueueAndWake(WindowSizeReport(resizeColumns_, resizeRows_));
            } else {
                transport_->Resize(resizeColumns_, resizeRows_);
            }
        }
    };
    applyResize();
    while (transport_ && !quitRequested_) {
        std::string chunk;
        if (!window_.takeOutput(chunk)) break;
        // A resize asked for while the chunk was being taken came before it: it goes out first, so
        // a command typed after a resize sees the new size.
        applyResize();
        if (chunk.empty()) continue;
        // A write waits for a slow peer as long as the connection lives; a short count means the
        // connection died under it (or the user ended it meanwhile).
        if (transport_->Write(chunk.data(), chunk.size()) < chunk.size() && !quitRequested_) {
            writeFailed_ = true;
            result_ = kWriteFailedText;
            return false;
        }
    }
    return !quitRequested_;
}

bool xCThread::OpenStep() {
    opening_ = true;
    bool ok = false;
    // Never wait for the lock: a receive path that still holds it may be waiting for this thread.
    // A repaint holds it for a moment only, so the attempt is repeated for a short while before
    // the open step gives up.
    bool locked = window_.tryLockScreen();
    for (int i = 0; !locked && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        locked = window_.tryLockScreen();
    }
    if (!locked) {
        result_ = u"退出连接!";
    } else {
        transport_ = factory_(*this);
        if (transport_) {
            ConnectionTransport::OpenResult r = transport_->Open();
            result_ = r.text;
            connected_ = r.ok;
            if (!r.ok && params_.kind == KIND_SERIAL) result_ = u"\n无法连接:" + params_.portName + u"\n";
        } else {
            result_ = u"\n程序错误，无法连接!\n";
        }
        window_.unlockScreen();
        // SSH: pick up what arrived during the login.
        if (connected_ && (params_.kind == KIND_SSH || params_.kind == KIND_SSH1)) connected_ = transport_->ReadReady();
        ok = connected_;
    }
    opening_ = false;
    if (abortRequested_) ok = false;
    return ok;
}

void xCThread::Run() {
    if (OpenStep()) {
        SendEvent(EV_CONNECTED, u"");
        Loop();
    }
    Teardown();
}

void xCThread::HandleMessage(const xThreadMessage& m, bool& quit) {
    switch (m.id) {
        case TM_QUIT_CONNECTION:
            if (!quitFlagSet_.exchange(true)) quitFromOutside_ = m.wparam != 0;
            if (!quitFromOutside_ && opening_) {
                abortRequested_ = true;
            } else {
                result_.clear();
                quit = true;
            }
            break;
        case TM_SEND_PENDING:
            if (!SendPump() && writeFailed_) {
                EndedOnItsOwn();
                quit = true;
            }
            break;
        case TM_POLL_READ:
            if (transport_ && transport_->PollDescriptor() >= 0) {
                char byte;
                if (::recv(transport_->PollDescriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 ||
                    transport_->HasBufferedData()) {
                    if (!transport_->ReadReady()) {
                        EndedOnItsOwn();
                        quit = true;
                    }
                }
            }
            break;
        default:
            if (m.call) m.call();
            break;
    }
}

void xCThread::Loop() {
    bool quit = false;
    while (!quit) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = {queue_.fd(), POLLIN, 0};
        int tfd = transport_ ? transport_->PollDescriptor() : -1;
        if (tfd >= 0 && !stopReading_) fds[n++] = {tfd, POLLIN, 0};
        const long timer = transport_ ? transport_->TimerMs() : -1;
        int rc = ::poll(fds, n, timer < 0 ? -1 : static_cast<int>(std::min<long>(timer, 60000)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            if ((!SendPump() && writeFailed_) || !transport_->ReadReady() || (!SendPump() && writeFailed_)) {
                EndedOnItsOwn();
                break;
            }
            if (transport_->PeerClosed()) Post(TM_QUIT_CONNECTION, 0);
        }
        if (transport_ && transport_->TimerMs() == 0 && !transport_->Tick()) {
            EndedOnItsOwn();
            break;
        }
        while (!quit) {
            auto m = queue_.take();
            if (!m) break;
            HandleMessage(*m, quit);
        }
    }
}

void xCThread::EndedOnItsOwn() {
    // Unless the window refused the data because it is disconnecting (its quit request is already
    // queued), the result text stays; a failed write is reported in any case.
    bool quitting = false;
    while (auto m = queue_.take()) quitting |= m->id == TM_QUIT_CONNECTION;
    if (quitting && !writeFailed_) {
        result_.clear();
        return;
    }
    if (transport_) endReason_ = transport_->EndReason();
    // What the window still holds for the host can no longer go out: it is dropped (a later
    // connection must not receive the rest of an old paste) and the user is told, as when what
    // the transport had taken went down with the connection.
    bool lost = transport_ && transport_->InputLost();
    std::string chunk;
    while (window_.takeOutput(chunk)) lost = true;
    // The terminal's last words say why the connection ended, never the opening's "连接成功".
    const std::u16string why = endReason_.empty() ? u"" : u"\n" + endReason_;
    if (lost || writeFailed_) {
        result_ = why + kWriteFailedText;
    } else if (!why.empty()) {
        result_ = why + u"\n";
    }
}

void xCThread::Teardown() {
    if (transport_) {
        transport_->Close();
        transport_.reset();
    }
    connected_ = false;
    SendEvent(EV_TEXT, result_);
    ended_ = true;
    PostEvent(EV_DISCONNECTED, endReason_);
}
