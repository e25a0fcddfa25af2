// xTunnelControl: the tunnels of one session — start, stop, state and log.
//
// The control belongs to a session's settings object and lives on that session's window thread
// (the user-interface thread, or the loop of a headless session); every call is made there. A
// tunnel is named by its record's identifier (compared ignoring case), never by the record's
// place in the list, so records may be added, moved or removed while tunnels run.
//
// Starting a tunnel reads the session's current host, port, user name, password, login settings
// and stored host key and the record's fields, and runs an xCThreadForTunnel. The thread reports
// back through the owner's poster: its log texts are inserted at the front of the record's log,
// the bound port goes to the record, and its end clears the running state (and writes
// "服务已停止\n" unless the tunnel was taken away with its record). A changed record is announced
// through the change callback, on the owner's thread.
//
// The script commands (TunnelStart, TunnelStop, TunnelList) and the manager window use the same
// calls: Start, Stop, StateOf / List.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/records.h"
#include "tunnels/tunnel_thread.h"

class xSessionInfo;

enum class xTunnelState { Stopped, Starting, Running };

// Kind names of the user interface ("正向隧道", "反向隧道", "Socks动态隧道") and of scripts.
std::u16string TunnelKindName(int kind);
std::u16string TunnelKindScriptName(int kind);

// Checks done where a value is set. Each gives the message to show, or an empty text when the
// value is good. An identifier is a path component of the session file: it may not be empty or
// hold a blank, a tab, a line break or "/", and may not equal another record's (ignoring case);
// `self` is the record being edited (skipped in the comparison), or null for a new one.
std::u16string TunnelIdProblem(const std::vector<TunnelRecord>& list, const std::u16string& id,
                               const TunnelRecord* self);
// A port as typed: a whole number 1..65535 (blanks around it allowed).
bool ParseTunnelPort(const std::u16string& text, int& port);
inline bool TunnelPortValid(long long port) { return port >= 1 && port <= 65535; }

class xTunnelControl {
public:
    // Runs a call later on the owner's thread (never at once, never on another thread).
    using Poster = std::function<void(std::function<void()>)>;

    static inline const std::u16string kManagerStopText = u"用户操作停止\n";
    static inline const std::u16string kScriptStopText = u"用户停止服务\n";

    xTunnelControl(xSessionInfo& session, Poster poster);
    // Takes every running tunnel away (no end text) and waits for its thread.
    ~xTunnelControl();
    xTunnelControl(const xTunnelControl&) = delete;
    xTunnelControl& operator=(const xTunnelControl&) = delete;

    // Starts the record's tunnel; false when there is no such record or it already runs (the
    // log says "隧道已启动，如需要重启，请先停止后再继续\n"). A port out of range is refused with
    // a log line.
    bool Start(const std::u16string& id);
    // Inserts the stop text into the log; a running tunnel is asked to quit (its end writes
    // "服务已停止\n"), else "此任务未在运行\n" follows. False when there is no such record.
    bool Stop(const std::u16string& id, const std::u16string& stopText = kManagerStopText);
    void StopAll(const std::u16string& stopText = kManagerStopText);
    // The record is going away (deleted, or renamed): its tunnel quits without an end text and
    // its thread is joined before this returns.
    void Forget(const std::u16string& id);

    xTunnelState StateOf(const std::u16string& id) const;
    bool IsRunning(const std::u16string& id) const { return StateOf(id) != xTunnelState::Stopped; }
    struct Entry {
        std::u16string id;
        int kind = 0;
        xTunnelState state = xTunnelState::Stopped;
        int boundPort = 0;  // Direct/Socks: the local listening port; Forward: the server's
        std::u16string log;  // newest first
    };
    // Every record of the session in list order with its state.
    std::vector<Entry> List() const;
    // Number of tunnel threads that exist (running or finishing).
    std::size_t ThreadCount() const { return running_.size(); }

    // Called on the owner's thread after a record's log, port or state changed.
    void SetOnChange(std::function<void(const std::u16string& id)> onChange) { onChange_ = std::move(onChange); }

    xSessionInfo& Session() { return session_; }

private:
    struct Running {
        std::unique_ptr<xCThreadForTunnel> thread;
        bool open = false;  // the open step succeeded
        unsigned generation = 0;
    };
    TunnelRecord* Find(const std::u16string& id);
    const TunnelRecord* Find(const std::u16string& id) const;
    void Log(const std::u16string& id, const std::u16string& text);
    void Handle(const std::u16string& key, unsigned generation, const xTunnelEvent& e);
    void Changed(const std::u16string& id) {
        if (onChange_) onChange_(id);
    }

    xSessionInfo& session_;
    Poster poster_;
    std::map<std::u16string, Running> running_;  // by upper-cased identifier
    unsigned generation_ = 0;
    std::function<void(const std::u16string&)> onChange_;
    std::shared_ptr<xTunnelControl*> self_;  // posted calls reach the control only while it lives
};
