/*
 * Runs script texts on threads of their own and keeps the table of these tasks for one session.
 * Launch makes a task, enters it in the table and starts its thread. Main then runs the
 * interpreter, records how it ended, sets its entry's number to 0 and marks the task finished, and
 * a later Launch removes it through Reap. The interpreter's host calls wrap their work in a lambda
 * for OnWindow, so session and table are touched on the window's thread only. Stop and pause go
 * the other way, as flags guarded by mutex_ and signalled through wake_, which the task notices in
 * CheckInterrupt and Sleep.
 */
#include "script/script_task.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

#include "base/prompter.h"
#include "base/text.h"
#include "connect/messages.h"

namespace {

// Starts at 1 because an entry number of 0 marks a task that has ended.
std::atomic<unsigned> g_taskCounter{1};

// Scripts may nest calls deeply; their thread gets room for kScriptMaxDepth levels with
// sanitizers on.
constexpr std::size_t kTaskStackBytes = 64u * 1024 * 1024;

std::u16string Number(unsigned n) { return ToDecimal(static_cast<long long>(n)); }

}  // namespace

unsigned NextScriptTaskNumber() { return g_taskCounter++; }

// ---------------------------------------------------------------------------------------------
// The task

xCThreadForScript::xCThreadForScript(xScriptManager& manager, std::u16string text, unsigned number,
                                     bool stopOnDisconnect, bool startPaused)
    : manager_(manager), text_(std::move(text)), number_(number), stopOnDisconnect_(stopOnDisconnect),
      paused_(startPaused) {}

// The stop has to come before the join; otherwise the destroying thread would wait for the script
// to reach its own end.
xCThreadForScript::~xCThreadForScript() {
    RequestStop(false);
    Join();
}

bool xCThreadForScript::Start() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kTaskStackBytes);
    started_ = pthread_create(&thread_, &attr, &xCThreadForScript::ThreadMain, this) == 0;
    pthread_attr_destroy(&attr);
    // A thread that could not be created counts as finished, so runningCount leaves the task out
    // and the next Reap removes it.
    if (!started_) finished_ = true;
    return started_;
}

void xCThreadForScript::Join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    // Cleared because Reap joins explicitly and the destructor calls Join again; joining a pthread
    // twice is undefined.
    started_ = false;
}

void* xCThreadForScript::ThreadMain(void* self) {
    static_cast<xCThreadForScript*>(self)->Main();
    return nullptr;
}

// closeAfterwards_ is only ever raised here, so a later plain stop does not cancel a close that is
// waiting for this task. The flags change under the mutex so that Sleep cannot test its condition,
// miss the notification and then sleep out its full time.
void xCThreadForScript::RequestStop(bool closeAfterwards) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closeAfterwards) closeAfterwards_ = true;
    stopRequested_ = true;
    wake_.notify_all();
}

void xCThreadForScript::SetPaused(bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = paused;
    wake_.notify_all();
}

std::u16string xCThreadForScript::errorMessage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The string is copied under the lock because Main may be assigning it; the error code is
    // atomic and needs none.
    return errorMessage_;
}

// The thread's whole life. The interpreter reports failures by throwing, a user's stop included,
// and the handlers turn them into a code and a message; 0 means that the text ran to its end.
void xCThreadForScript::Main() {
    OnWindow([&] { manager_.SetEntry(this, number_); });
    int code = 0;
    std::u16string message;
    try {
        xScriptInterpreter interpreter(*this);
        interpreter.Run(text_);
    } catch (const xScriptError& e) {
        code = e.code;
        message = e.message;
    } catch (const std::bad_alloc&) {
        code = kScriptErrTooLong;
        message = u"内存不足，脚本无法继续运行";
    } catch (const std::exception& e) {
        code = -100;
        message = U16(e.what());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errorCode_ = code;
        errorMessage_ = message;
    }
    if (code != 0) Report(u"脚本运行中断 " + ToDecimal(code) + u":" + message);
    Report(u"===脚本结束===");
    const bool close = closeAfterwards_;
    // The number goes to 0 before the close is asked again, so that closing() no longer counts
    // this task as running.
    OnWindow([&] {
        manager_.SetEntry(this, 0);
        if (close) manager_.CloseAfterTask();
    });
    // Set after the last window call, so a Join made once finished() is true never waits for a
    // thread that itself needs the window.
    finished_ = true;
}

// When the call cannot be delivered, the lambda has not run and the caller's result variables keep
// their initial values, so each caller picks those to suit a vanished window. Later calls return
// at once, and the stop request ends the script at its next check. Never call this with mutex_
// held: RequestStop locks it again, and the window's thread may want it for a stop or pause while
// this thread waits.
void xCThreadForScript::OnWindow(const std::function<void()>& call) {
    if (windowGone_) return;
    if (!manager_.CallOnWindow(call)) {
        windowGone_ = true;
        RequestStop(false);
    }
}

// Blocks while the task is paused and throws once a stop was requested. stopRequested_ is never
// cleared, so every later check throws again. pauseAnnounced_ is part of the quick test because
// the first check after a resume must still reach the reset below; without that the next pause
// would go unannounced.
void xCThreadForScript::CheckInterrupt() {
    // The interpreter asks many times a statement: a task that runs on costs no lock.
    if (!paused_.load(std::memory_order_acquire) && !stopRequested_.load(std::memory_order_acquire) && !pauseAnnounced_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    while (paused_ && !stopRequested_) {
        if (!pauseAnnounced_) {
            pauseAnnounced_ = true;
            // Report needs the window's thread, so the lock is released around it. The loop then
            // tests both flags afresh, as a resume or stop may have arrived meanwhile.
            lock.unlock();
            Report(u"脚本正处于暂停中...");
            lock.lock();
            continue;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (!paused_) pauseAnnounced_ = false;
    if (!stopRequested_) return;
    lock.unlock();
    Report(u"已请求中止当前脚本的运行。");
    throw xScriptError{-1, u"用户中断"};
}

// A stop ends the wait early but does not throw here; the next CheckInterrupt does. A pause
// neither shortens nor lengthens the wait.
void xCThreadForScript::Sleep(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopRequested_.load(); });
}

void xCThreadForScript::Report(const std::u16string& text) {
    // Task 7 reporting "abc" gives the line "[7]abc".
    const std::u16string line = u"[" + Number(number_) + u"]" + text;
    OnWindow([&] { manager_.ConsoleLine(line); });
}

bool xCThreadForScript::Send(const std::u16string& text) {
    // Starts as true so that a vanished window is not reported as an unconnected session. An empty
    // text that could not be sent is passed over silently.
    bool sent = true;
    OnWindow([&] { sent = manager_.session().sendScriptText(text); });
    if (!sent && !text.empty()) Report(u"会话未连接，未能发送脚本的数据");
    return sent;
}

void xCThreadForScript::Connect() {
    OnWindow([&] { manager_.session().Connect(); });
}

// A task that asks for the disconnect goes on: it is the one that decided it.
void xCThreadForScript::Disconnect() {
    OnWindow([&] { manager_.DisconnectFor(this, false); });
}

void xCThreadForScript::Reconnect() {
    OnWindow([&] { manager_.DisconnectFor(this, true); });
}

void xCThreadForScript::MessageBox(const std::u16string& text) {
    OnWindow([&] { manager_.session().prompter().Message(text, kPromptCaption); });
}

void xCThreadForScript::OfferToTriggers(const std::u16string& text, unsigned kind, bool secret) {
    OnWindow([&] { manager_.OfferFromTask(text, kind, chainDepth_, secret); });
}

std::optional<std::u16string> xCThreadForScript::SessionVariable(const std::u16string& name) {
    std::optional<std::u16string> value;
    OnWindow([&] {
        if (name == u"$CURRENTLINE") manager_.session().refreshCurrentLine();
        // The value is copied while still on the window's thread, since the pointer leads into the
        // session's own variables. An unknown name and a vanished window both give an empty
        // optional.
        if (const std::u16string* v = manager_.session().findVariable(name)) value = *v;
    });
    return value;
}

void xCThreadForScript::SetSessionVariable(const std::u16string& name, const std::u16string& value) {
    OnWindow([&] { manager_.session().setVariable(name, value); });
}

std::u16string xCThreadForScript::SettingValue(const std::u16string& key) {
    std::u16string value;
    OnWindow([&] { value = manager_.session().settings().GetValue(key); });
    return value;
}

std::u16string xCThreadForScript::UserName() {
    std::u16string value;
    OnWindow([&] { value = manager_.session().settings().GetUserName(); });
    return value;
}

std::u16string xCThreadForScript::Password() {
    std::u16string value;
    OnWindow([&] { value = manager_.session().settings().GetPassword(); });
    return value;
}

// The callback works on the live list on the window's thread and sets the flag itself if it
// changed something. Only then are the settings marked as modified, but the trigger engine is told
// in either case.
void xCThreadForScript::EditTriggers(const std::function<void(std::vector<xTriggerItem>&, bool&)>& edit) {
    OnWindow([&] {
        bool modified = false;
        edit(manager_.session().settings().Triggers(), modified);
        if (modified) manager_.session().settings().SetModified(true);
        manager_.TriggersEdited();
    });
}

bool xCThreadForScript::EditTunnels(const std::function<void(xScriptTunnels&, bool&)>& edit) {
    bool found = false;
    OnWindow([&] {
        xScriptTunnels* control = manager_.tunnels();
        if (!control) return;
        found = true;
        bool modified = false;
        edit(*control, modified);
        if (modified) manager_.session().settings().SetModified(true);
        manager_.TriggersEdited();
    });
    // False means that the window is there but has no tunnel control. A vanished window counts as
    // found, because the stop request already ends the script.
    return found || windowGone_;
}

// Places an order with the session and polls it about every 100 ms until it ends. A refusal with a
// reason throws -99; an order that was not placed for another cause returns false.
bool xCThreadForScript::Zmodem(const xScriptZmodem& request, std::u16string& message) {
    // Shared with the session, which fills in its progress; after placing, its fields are read
    // only inside window calls.
    auto order = std::make_shared<xZmodemOrder>();
    order->receive = request.receive;
    order->folder = request.folder;
    order->files = request.files;
    std::u16string refused;
    bool placed = false;
    OnWindow([&] { placed = manager_.session().OrderZmodem(order, request.command, refused, message); });
    if (!refused.empty()) throw xScriptError{-99, refused};
    if (!placed) {
        CheckInterrupt();  // the window went away
        return false;
    }
    // The transfer runs in the session; the task waits for its end. A stop cancels it.
    const auto since = std::chrono::steady_clock::now();
    const auto startWait = std::chrono::milliseconds(manager_.zmodemStartWait());
    for (;;) {
        // The order is withdrawn before the exception travels on, so no transfer is left waiting
        // for a task that has stopped.
        try {
            CheckInterrupt();
        } catch (const xScriptError&) {
            OnWindow([&] { manager_.session().WithdrawZmodemOrder(order); });
            throw;
        }
        bool ended = false, started = false, connected = true, ok = false;
        OnWindow([&] {
            ended = order->ended, started = order->started, ok = order->ok;
            if (ended) message = order->message;
            connected = manager_.session().isConnected();
            // Once the transfer has started, neither a lost connection nor the start limit ends
            // the wait here; only the order's own end or a stop does.
            if (started || ended) return;
            if (!connected) message = u"连接已断开，ZMODEM 传输未能开始";
            else if (std::chrono::steady_clock::now() - since >= startWait) message = u"远端命令没有开始 ZMODEM 传输";
            else return;
            // Withdrawn in the same window call that found it unstarted, so it cannot start
            // between the decision and the withdrawal.
            manager_.session().WithdrawZmodemOrder(order);
            ended = true;
        });
        if (ended) return ok;
        Sleep(100);
    }
}

// ---------------------------------------------------------------------------------------------
// The task table

xScriptManager::xScriptManager(xSession& session) : session_(session) {
    session_.setScripts(this);
    triggers_ = std::make_unique<xTriggerEngine>(
        session_,
        [this](const xTriggerItem& t, int depth) { StartTriggerTask(t.sendString, t.stopTaskOnDisconnect, depth); },
        [this](const std::u16string& line) { ConsoleLine(line); });
    session_.setTriggerSink(triggers_.get());
}

// The session lets go of the trigger engine and this manager first. All tasks are asked to stop
// before the table is cleared, so they wind down side by side and not one after another.
xScriptManager::~xScriptManager() {
    session_.setTriggerSink(nullptr);
    session_.setScripts(nullptr);
    for (auto& e : tasks_) e.task->RequestStop(false);
    tasks_.clear();  // joins
}

void xScriptManager::ConsoleLine(const std::u16string& line) {
    if (console_) console_(line);
}

std::size_t xScriptManager::runningCount() const {
    return static_cast<std::size_t>(
        std::count_if(tasks_.begin(), tasks_.end(), [](const Entry& e) { return !e.task->finished(); }));
}

void xScriptManager::Reap() {
    std::erase_if(tasks_, [](Entry& e) {
        if (!e.task->finished()) return false;
        // Joined here because a caller may still hold the task, in which case erasing the entry
        // does not run its destructor.
        e.task->Join();
        return true;
    });
}

std::shared_ptr<xCThreadForScript> xScriptManager::Launch(const std::u16string& text, bool stopOnDisconnect, bool paused,
                                          const std::function<std::u16string(unsigned)>& announcement, int depth) {
    // Ended tasks leave before the limit is tested. With 64 unfinished ones the next start is
    // refused with a null result and uses up no number.
    Reap();
    if (runningCount() >= kMaxRunningTasks) {
        ConsoleLine(u"同时运行的脚本任务已达到" + ToDecimal(static_cast<long long>(kMaxRunningTasks)) +
                    u"个的上限，未启动新的脚本任务");
        return nullptr;
    }
    const unsigned number = NextScriptTaskNumber();
    ConsoleLine(announcement(number));
    if (paused) {
        if (show_) show_();
        ConsoleLine(u"当前脚本任务管理器中已暂停所有脚本的运行，所有脚本都处于暂停状态\n 当前任务已加入队列，但不会被运行，"
                    u"请在确认脚本安全后恢复脚本的运行。 \t\t\t");
    }
    auto task = std::make_shared<xCThreadForScript>(*this, text, number, stopOnDisconnect, paused);
    task->setChainDepth(depth);
    // The entry is made now, so that a stop or a close that comes before the task's first step
    // finds it.
    tasks_.push_back({task, number});
    if (!task->Start()) {
        ConsoleLine(u"无法启动脚本任务线程");
        // The caller still gets the task, but its entry counts as ended, so stop, pause and close
        // pass over it.
        tasks_.back().number = 0;
    }
    UpdateIndicator();
    return task;
}

std::shared_ptr<xCThreadForScript> xScriptManager::StartTask(const std::u16string& text) {
    // Runs even while all tasks are paused, unlike a trigger's task, and is always stopped by a
    // disconnect it did not ask for.
    return Launch(text, true, false, [](unsigned n) { return u"\n\n启动脚本任务:[" + Number(n) + u"]"; });
}

void xScriptManager::OfferFromTask(const std::u16string& text, unsigned kind, int depth, bool secret) {
    // Depth and secrecy hold for this one offer; both are reset afterwards so that text arriving
    // by other ways is not treated as the task's.
    triggers_->setOfferDepth(depth);
    triggers_->setOfferSecret(secret);
    session_.OfferToTriggers(text, kind);
    triggers_->setOfferSecret(false);
    triggers_->setOfferDepth(0);
}

std::size_t xScriptManager::runningTriggerTasks() const {
    return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Entry& e) {
        // A depth above 0 is what marks a trigger's task.
        return e.number != 0 && e.task->chainDepth() > 0;
    }));
}

void xScriptManager::UpdateIndicator() {
    const std::size_t running = runningTriggerTasks();
    if (running == shownTriggerTasks_) return;
    shownTriggerTasks_ = running;
    if (indicator_) indicator_(running);
}

std::shared_ptr<xCThreadForScript> xScriptManager::StartTriggerTask(const std::u16string& sendString, bool stopOnDisconnect,
                                                                    int depth) {
    // A string of 100 UTF-16 units is shown whole; one of 101 is cut to 100 and gets the dots. The
    // task runs the full string either way.
    std::u16string head = sendString.substr(0, 100);
    if (sendString.size() > 100) head += u"...";
    return Launch(sendString, stopOnDisconnect, allPaused_, [&](unsigned n) {
        return u"为触发器启动脚本任务:[" + Number(n) + u"]\n------------------------\n" + head + u"\n------------------------";
    }, std::max(depth, 1));
}

void xScriptManager::SetEntry(xCThreadForScript* task, unsigned number) {
    for (auto& e : tasks_)
        if (e.task.get() == task) e.number = number;
    UpdateIndicator();
}

bool xScriptManager::StopAll() {
    bool any = false;
    for (auto& e : tasks_) {
        if (e.number == 0) continue;
        any = true;
        ConsoleLine(u"已请求停止该脚本的运行。。。[" + Number(e.number) + u"]");
        e.task->RequestStop(false);
    }
    return any;
}

bool xScriptManager::PauseAll(bool pause) {
    // Kept even when no task runs: it makes later trigger tasks start paused and is what
    // triggersPaused() reports.
    allPaused_ = pause;
    bool any = false;
    for (auto& e : tasks_) {
        if (e.number == 0) continue;
        any = true;
        ConsoleLine((pause ? u"已请求暂停该脚本的运行。。。[" : u"已请求恢复该脚本的运行。。。[") + Number(e.number) + u"]");
        e.task->SetPaused(pause);
    }
    return any;
}

void xScriptManager::StopAllButton() { ConsoleLine(StopAll() ? u"已请求所有脚本停止运行" : u"没有正在运行的脚本"); }

void xScriptManager::PauseButton(bool pause) {
    const bool any = PauseAll(pause);
    ConsoleLine(!any ? u"没有正在运行的脚本" : pause ? u"已请求所有脚本暂停运行" : u"已请求所有脚本恢复运行");
}

void xScriptManager::ShowVariables() {
    ConsoleLine(u"所有变量----------------");
    for (const auto& [name, value] : session_.variables()) ConsoleLine(u"[" + name + u"]=" + value);
    ConsoleLine(u"所有变量-------------End");
}

void xScriptManager::disconnecting() {
    for (auto& e : tasks_)
        if (e.number != 0 && e.task->stopOnDisconnect() && e.task.get() != requester_) e.task->RequestStop(false);
}

void xScriptManager::DisconnectFor(xCThreadForScript* task, bool reconnect) {
    // Set only for the length of the call, so that disconnecting() can spare the task that asked.
    requester_ = task;
    if (reconnect) session_.Reconnect();
    else session_.Disconnect();
    requester_ = nullptr;
}

// True lets the close go on. Otherwise each running task is asked to stop and to ask for the close
// again. With two tasks, the first to end repeats the close, which is held once more for the
// second; after that one's end nothing holds it.
bool xScriptManager::closing() {
    bool any = false;
    for (auto& e : tasks_) {
        if (e.number == 0) continue;  // ended: it has written its last line
        any = true;
        ConsoleLine(u"正在结束脚本运行，请稍候。。。\n如果您的脚本正在运行长时间的任务，或者正在wait，请等待它们运行完成...\n"
                    u"您需要在该脚本运行完成后再次关闭会话\n当前正在运行的脚本线程为:" +
                    Number(e.number));
        e.task->RequestStop(true);
    }
    return !any;
}

void xScriptManager::CloseAfterTask() {
    // As the window's message 1025 with 1077: the close is asked again.
    xWindowMessage m;
    m.id = WM_CONNECTION_EVENT;
    m.wparam = EV_SCRIPT_CLOSE;
    // Posted and not carried out here, because this runs inside a window call that the ending task
    // is still waiting for.
    session_.link().post(m);
}
