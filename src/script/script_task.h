// Script tasks and the task table of a session window.
//
// xCThreadForScript is one task: a worker thread that runs one script text with the interpreter
// against one session window. Everything it does to the window (sending, connecting, console
// lines, session variables, the trigger and tunnel lists) it asks of the window through
// xScriptManager, which carries each request to the window's thread and waits for it; when the
// window's link has closed the request is dropped and the task stops.
//
// xScriptManager is the task table of one session window: it starts tasks from the console, the
// code tab and triggers, stops, pauses and resumes them, stops the stop-on-disconnect tasks when
// the window disconnects and holds the window's close until its tasks have ended. It lives on
// the window's (user-interface) thread; the Qt window and taliko-tool own one next to their
// session. Destroy it after its window's link was closed or after its tasks have ended: a task
// that is waiting for the window is otherwise never released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "connect/session.h"
#include "script/interpreter.h"
#include "script/triggers.h"

class xScriptManager;

class xCThreadForScript : private xScriptHost {
public:
    xCThreadForScript(xScriptManager& manager, std::u16string text, unsigned number, bool stopOnDisconnect,
                      bool startPaused);
    ~xCThreadForScript() override;
    xCThreadForScript(const xCThreadForScript&) = delete;
    xCThreadForScript& operator=(const xCThreadForScript&) = delete;

    bool Start();
    // Any thread. The stop takes effect at the task's next check (at once in a wait).
    void RequestStop(bool closeAfterwards);
    void SetPaused(bool paused);

    unsigned number() const { return number_; }
    // How many triggers led to this task (0: started by the user); set before Start.
    void setChainDepth(int depth) { chainDepth_ = depth; }
    int chainDepth() const { return chainDepth_; }
    bool stopOnDisconnect() const { return stopOnDisconnect_; }
    bool closeAfterwards() const { return closeAfterwards_; }
    // The thread has done its last step; Join returns at once.
    bool finished() const { return finished_; }
    void Join();
    int errorCode() const { return errorCode_; }
    std::u16string errorMessage() const;

private:
    static void* ThreadMain(void* self);
    void Main();
    // xScriptHost
    void CheckInterrupt() override;
    void Sleep(int ms) override;
    void Report(const std::u16string& text) override;
    bool Send(const std::u16string& text) override;
    void Connect() override;
    void Disconnect() override;
    void Reconnect() override;
    void MessageBox(const std::u16string& text) override;
    void OfferToTriggers(const std::u16string& text, unsigned kind, bool secret) override;
    std::optional<std::u16string> SessionVariable(const std::u16string& name) override;
    void SetSessionVariable(const std::u16string& name, const std::u16string& value) override;
    std::u16string SettingValue(const std::u16string& key) override;
    std::u16string UserName() override;
    std::u16string Password() override;
    void EditTriggers(const std::function<void(std::vector<xTriggerItem>&, bool&)>& edit) override;
    bool EditTunnels(const std::function<void(xScriptTunnels&, bool&)>& edit) override;
    bool Zmodem(const xScriptZmodem& order, std::u16string& message) override;
    // Runs `call` on the window's thread; a window that has gone stops the task.
    void OnWindow(const std::function<void()>& call);

    xScriptManager& manager_;
    const std::u16string text_;
    const unsigned number_;
    const bool stopOnDisconnect_;
    int chainDepth_ = 0;
    std::atomic<bool> closeAfterwards_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> paused_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> windowGone_{false};
    bool pauseAnnounced_ = false;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    pthread_t thread_{};
    bool started_ = false;
    std::atomic<int> errorCode_{0};
    std::u16string errorMessage_;
};

class xScriptManager : public xSessionScripts {
public:
    // Console lines for the task manager's output, on the window's thread.
    using Console = std::function<void(const std::u16string& line)>;
    static constexpr std::size_t kMaxRunningTasks = 64;

    explicit xScriptManager(xSession& session);
    ~xScriptManager() override;
    xScriptManager(const xScriptManager&) = delete;
    xScriptManager& operator=(const xScriptManager&) = delete;

    xSession& session() { return session_; }
    void setConsole(Console console) { console_ = std::move(console); }
    // The tunnel control of the session; none until the window has one.
    void setTunnels(xScriptTunnels* tunnels) { tunnels_ = tunnels; }
    // The window asks to show the task manager (a trigger's task while all are paused).
    void setShowRequest(std::function<void()> show) { show_ = std::move(show); }
    // How long a task's ZMODEM command waits for the transfer to start.
    void setZmodemStartWait(int ms) { zmodemStartWaitMs_ = ms; }
    int zmodemStartWait() const { return zmodemStartWaitMs_; }

    // ---- window thread
    // A task from the console or the code tab; null when it was refused (a console line says why).
    // Ended tasks leave the table when the next one starts; a caller may keep its own hold.
    std::shared_ptr<xCThreadForScript> StartTask(const std::u16string& text);
    // A task for a trigger: announced with the first 100 characters of the send string; started
    // paused while all tasks are paused here.
    // `depth` counts the triggers that led to it (a task's offers fire triggers one level deeper).
    std::shared_ptr<xCThreadForScript> StartTriggerTask(const std::u16string& sendString, bool stopOnDisconnect,
                                                        int depth = 1);
    // The session's trigger matcher.
    xTriggerEngine& triggers() { return *triggers_; }
    // A task's offer to the triggers, at the task's chain depth; a `secret` text is masked whole
    // in the console.
    void OfferFromTask(const std::u16string& text, unsigned kind, int depth, bool secret = false);
    // The trigger list was edited by a task.
    void TriggersEdited() { triggers_->listChanged(); }
    // Tasks that triggers started and that still run; the indicator shows when they change.
    std::size_t runningTriggerTasks() const;
    void setTriggerTaskIndicator(std::function<void(std::size_t running)> show) { indicator_ = std::move(show); }
    // Stop all (1073), pause or resume all (1074): whether any task ran.
    bool StopAll();
    bool PauseAll(bool pause);
    bool allPaused() const { return allPaused_; }
    // The task manager's buttons: the same with their console lines.
    void StopAllButton();
    void PauseButton(bool pause);
    void ShowVariables();
    std::size_t runningCount() const;
    // A console line (announcements of the window; tasks' lines carry their number).
    void ConsoleLine(const std::u16string& line);

    // xSessionScripts
    void disconnecting() override;
    bool closing() override;
    bool triggersPaused() const override { return allPaused_; }

    // ---- task threads
    bool CallOnWindow(const std::function<void()>& call) { return session_.RunOnWindow(call); }
    xScriptTunnels* tunnels() const { return tunnels_; }
    // 1071: the task's entry in the table (its number at the start, 0 at the end). Window thread.
    void SetEntry(xCThreadForScript* task, unsigned number);
    // 1066/1065: a task's disconnect or reconnect; the asking task is not stopped by it.
    void DisconnectFor(xCThreadForScript* task, bool reconnect);
    // 1025/1077: a task that was asked to close the window has ended. Window thread.
    void CloseAfterTask();

private:
    std::shared_ptr<xCThreadForScript> Launch(const std::u16string& text, bool stopOnDisconnect, bool paused,
                              const std::function<std::u16string(unsigned)>& announcement, int depth = 0);
    void UpdateIndicator();
    void Reap();

    xSession& session_;
    Console console_;
    xScriptTunnels* tunnels_ = nullptr;
    std::function<void()> show_;
    struct Entry {
        std::shared_ptr<xCThreadForScript> task;
        unsigned number = 0;  // 0 once the task has ended
    };
    std::vector<Entry> tasks_;
    bool allPaused_ = false;
    xCThreadForScript* requester_ = nullptr;
    std::unique_ptr<xTriggerEngine> triggers_;
    std::function<void(std::size_t)> indicator_;
    std::size_t shownTriggerTasks_ = 0;
    std::atomic<int> zmodemStartWaitMs_{30000};
};

// The program-wide task counter (starts at 1).
unsigned NextScriptTaskNumber();
