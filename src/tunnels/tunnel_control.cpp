/*
 * Pairs the session's tunnel records with a map of live threads. Start checks a record, copies its
 * endpoints into a spec and launches a thread, whose events come back through the poster to
 * Handle, which updates the record and the map. Stop only asks the thread to quit, so the map
 * entry stays until the end event is handled; Forget and the destructor join at once. Posted calls
 * keep all this state on the owner's thread, so no lock is needed.
 */
#include "tunnels/tunnel_control.h"

#include "base/text.h"
#include "settings/session_info.h"

std::u16string TunnelKindName(int kind) {
    switch (kind) {
        case 0: return u"正向隧道";
        case 1: return u"反向隧道";
        case 2: return u"Socks动态隧道";
        default: return u"";
    }
}

std::u16string TunnelKindScriptName(int kind) {
    switch (kind) {
        case 0: return u"Direct";
        case 1: return u"Forward";
        case 2: return u"Socks";
        default: return u"";
    }
}

std::u16string TunnelIdProblem(const std::vector<TunnelRecord>& list, const std::u16string& id,
                               const TunnelRecord* self) {
    if (id.empty() || id.find_first_of(u" \t\r\n\f\v/") != std::u16string::npos) {
        return u"隧道标识不能为空，也不能包含空格、制表符、换行或“/”。";
    }
    for (const TunnelRecord& t : list) {
        // The edited record is recognised by address, so `self` must point into `list`; a copy
        // would count as its own duplicate.
        if (&t != self && EqualsIgnoreCase(t.id, id)) return u"标识:" + id + u" 已存在，请使用其它标识。";
    }
    return u"";
}

bool ParseTunnelPort(const std::u16string& text, int& port) {
    const std::u16string t = Trim(text);
    // Five digits are enough for 65535: "99999" passes here and is left to the range check,
    // "000080" is refused for its length. `port` is written only on success.
    if (t.empty() || t.size() > 5) return false;
    for (char16_t c : t) {
        if (c < u'0' || c > u'9') return false;
    }
    const long long v = ParseDecimal(t);
    if (!TunnelPortValid(v)) return false;
    port = static_cast<int>(v);
    return true;
}

xTunnelControl::xTunnelControl(xSessionInfo& session, Poster poster)
    : session_(session), poster_(std::move(poster)), self_(std::make_shared<xTunnelControl*>(this)) {}

// Clearing the shared pointer first turns events still queued in the poster into no-ops. All
// threads are asked to quit before the first join, so they wind down side by side.
xTunnelControl::~xTunnelControl() {
    *self_ = nullptr;
    for (auto& [key, r] : running_) r.thread->RequestQuit(true);
    for (auto& [key, r] : running_) r.thread->Join();
}

TunnelRecord* xTunnelControl::Find(const std::u16string& id) {
    for (TunnelRecord& t : session_.Tunnels()) {
        if (EqualsIgnoreCase(t.id, id)) return &t;
    }
    return nullptr;
}

const TunnelRecord* xTunnelControl::Find(const std::u16string& id) const {
    for (const TunnelRecord& t : session_.Tunnels()) {
        if (EqualsIgnoreCase(t.id, id)) return &t;
    }
    return nullptr;
}

void xTunnelControl::Log(const std::u16string& id, const std::u16string& text) {
    if (TunnelRecord* t = Find(id)) {
        t->log.insert(0, text);
        Changed(t->id);
    }
}

bool xTunnelControl::Start(const std::u16string& id) {
    TunnelRecord* t = Find(id);
    if (!t) return false;
    const std::u16string key = UpperLatin(t->id);
    // A stopped tunnel keeps its entry until its end event is handled, so a start right after a
    // stop is refused too.
    if (running_.count(key)) {
        Log(id, u"隧道已启动，如需要重启，请先停止后再继续\n");
        return false;
    }
    if (t->kind < 0 || t->kind > 2) {
        Log(id, u"隧道类型不正确（有效值为0正向、1反向、2 Socks），无法启动。\n");
        return false;
    }
    xTunnelSpec spec;
    spec.kind = t->kind;
    // A forward tunnel listens on the server and connects locally, so the record's remote and
    // local fields change places.
    if (t->kind == 1) {
        spec.listenIp = t->remoteListenIp;
        spec.listenPort = t->remoteListenPort;
        spec.targetIp = t->localTargetIp;
        spec.targetPort = t->localTargetPort;
    } else {
        spec.listenIp = t->localListenIp;
        spec.listenPort = t->localListenPort;
        spec.targetIp = t->remoteTargetIp;
        spec.targetPort = t->remoteTargetPort;
    }
    // Ports come from files and scripts as well as from the editors: a value that no socket can
    // take is refused, never cut to 16 bits. A listening port of 0 lets the system (Socks, Forward)
    // or the target port (Direct) decide.
    const bool needsTarget = t->kind != 2;
    // Direct with listening port 0 and target 80 passes, with target 0 it does not; Socks passes
    // with both at 0.
    if (spec.listenPort < 0 || spec.listenPort > 65535 || (needsTarget && !TunnelPortValid(spec.targetPort)) ||
        (t->kind == 0 && spec.listenPort == 0 && !TunnelPortValid(spec.targetPort))) {
        Log(id, u"隧道端口不正确（有效范围为1～65535），无法启动。\n");
        return false;
    }
    xSshServerLogin login = SshServerLoginOf(session_);

    // The entry is made only after every check, since StateOf reports a mere entry as Starting.
    Running& r = running_[key];
    // If run 4 is forgotten and the name started again as run 5, late events of run 4 no longer
    // match.
    r.generation = ++generation_;
    std::weak_ptr<xTunnelControl*> weak = self_;
    Poster poster = poster_;
    const unsigned generation = r.generation;
    // The sink runs on the tunnel's thread: it only hands the event to the owner's thread.
    r.thread = std::make_unique<xCThreadForTunnel>(std::move(login), spec, [weak, poster, key, generation](const xTunnelEvent& e) {
        poster([weak, key, generation, e] {
            if (auto self = weak.lock(); self && *self) (*self)->Handle(key, generation, e);
        });
    });
    r.thread->Start();
    // Events are handled in later posted calls, so this reset cannot wipe out a port the new run
    // reports.
    t->boundRemotePort = 0;
    Changed(t->id);
    return true;
}

void xTunnelControl::Handle(const std::u16string& key, unsigned generation, const xTunnelEvent& e) {
    auto it = running_.find(key);
    if (it == running_.end() || it->second.generation != generation) return;  // an earlier run of the name
    // The upper-cased key still finds the record because Find ignores case. Without a record the
    // thread is joined and erased all the same.
    TunnelRecord* t = Find(key);
    switch (e.kind) {
        case xTunnelEvent::Log:
            if (t) t->log.insert(0, e.text);
            break;
        case xTunnelEvent::Running: it->second.open = true; break;
        case xTunnelEvent::Port:
            if (t) t->boundRemotePort = e.port;
            break;
        case xTunnelEvent::Ended:
            if (!e.fromOutside && t) t->log.insert(0, u"服务已停止\n");
            it->second.thread->Join();  // its last act was to report this
            running_.erase(it);
            break;
    }
    // Announced after the erase, so a callback that asks for the state already sees Stopped.
    if (t) Changed(t->id);
}

bool xTunnelControl::Stop(const std::u16string& id, const std::u16string& stopText) {
    TunnelRecord* t = Find(id);
    if (!t) return false;
    t->log.insert(0, stopText);
    auto it = running_.find(UpperLatin(t->id));
    if (it != running_.end()) it->second.thread->RequestQuit(false);
    else t->log.insert(0, u"此任务未在运行\n");
    Changed(t->id);
    return true;
}

void xTunnelControl::StopAll(const std::u16string& stopText) {
    // Walks a copy, because the change callback run by each Stop may alter the session's list.
    for (const TunnelRecord& t : std::vector<TunnelRecord>(session_.Tunnels())) Stop(t.id, stopText);
}

// Looks up the map without needing the record, so after a rename it must be given the old
// identifier.
void xTunnelControl::Forget(const std::u16string& id) {
    auto it = running_.find(UpperLatin(id));
    if (it == running_.end()) return;
    it->second.thread->RequestQuit(true);
    it->second.thread->Join();
    running_.erase(it);
}

xTunnelState xTunnelControl::StateOf(const std::u16string& id) const {
    auto it = running_.find(UpperLatin(id));
    if (it == running_.end()) return xTunnelState::Stopped;
    return it->second.open ? xTunnelState::Running : xTunnelState::Starting;
}

std::vector<xTunnelControl::Entry> xTunnelControl::List() const {
    std::vector<Entry> out;
    for (const TunnelRecord& t : session_.Tunnels()) {
        Entry e;
        e.id = t.id;
        e.kind = t.kind;
        e.state = StateOf(t.id);
        e.boundPort = t.boundRemotePort;
        e.log = t.log;
        out.push_back(std::move(e));
    }
    return out;
}
