/*
 * Works through folder listings and folder creation on a worker thread, and turns sizes, times,
 * prompt lines and task states into what a file browser shows. List and MakeFolder queue a request
 * under mutex_ and wake Run, which passes each result to the sink from the worker's thread. While
 * that thread runs, conn_ and home_ belong to it alone, so the lock covers just the queue and the
 * serial counter. stop_ is atomic because the network loops read it without the lock. The first
 * request opens the connection; later ones reuse it, or reopen it after a failure has closed it.
 */
#include "sftp/sftp_browse.h"

#include <ctime>
#include <regex>

#include "base/codepage.h"
#include "base/text.h"

namespace {

// Strips the full-width space U+3000 as well as ASCII blanks. For a text of blanks only, a runs up
// to b and the result is empty.
std::u16string TrimmedCopy(std::u16string_view text) {
    std::size_t a = 0, b = text.size();
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0x3000; };
    while (a < b && blank(text[a])) ++a;
    while (b > a && blank(text[b - 1])) --b;
    return std::u16string(text.substr(a, b - a));
}

// The host-key question of the worker goes to its sink.
class xSinkPrompter : public xPrompter {
public:
    explicit xSinkPrompter(xSftpListSink& sink) : sink_(sink) {}
    void Message(const std::u16string&, const std::u16string&) override {}
    xAnswer Ask(const std::u16string& text, xButtons, const std::u16string&) override { return sink_.AskHostKey(text); }
    int Choose(const std::u16string&, const std::vector<std::u16string>&, const std::u16string&) override { return -1; }

private:
    xSftpListSink& sink_;
};

}  // namespace

std::u16string RemoteSizeText(const xSftpRemoteEntry& entry) {
    // The type is tested before the size, so a size reported for a folder or link is not shown.
    if (entry.type == xSftpRemoteEntry::kFolder) return u"<dir>";
    if (entry.type == xSftpRemoteEntry::kLink) return u"<symlink>";
    return U16(std::to_string(entry.size));
}

std::u16string RemoteDateText(std::int64_t mtime) {
    const std::time_t t = static_cast<std::time_t>(mtime);
    std::tm local{};
    // localtime_r writes into the caller's own tm, so threads share no buffer. It fails when the
    // year does not fit, and the column then stays empty.
    if (!::localtime_r(&t, &local)) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return U16(text);
}

// Tries the strictest pattern first. With home "/home/user", "user@web:~/src$" matches the first
// one, captures "~/src" and gives "/home/user/src"; "/tmp#" is caught by the third only.
std::optional<std::u16string> PromptDirectory(std::u16string_view rawLine, const std::u16string& home) {
    const std::u16string line = TrimmedCopy(rawLine);
    // A blank cursor line (output running, a cleared screen) shows no prompt: nothing changes.
    if (line.empty()) return std::nullopt;
    // Static, so the expressions are compiled once, at the first call, and not for every cursor
    // line.
    static const std::regex patterns[] = {
        std::regex(R"(^\w+@.+[: ]\s*([/~].*)[\$#]\s*$)", std::regex::ECMAScript),
        std::regex(R"([: ]\s*([/~].*)[\$#]\s*$)", std::regex::ECMAScript),
        std::regex(R"(([/~].*)[\$#]\s*$)", std::regex::ECMAScript),
    };
    // Matching runs on UTF-8 bytes. The marks searched for are ASCII, which never occurs inside a
    // multi-byte character, so the captured directory cannot be cut in the middle of one.
    const std::string bytes = U8(line);
    for (const std::regex& re : patterns) {
        std::smatch m;
        if (!std::regex_search(bytes, m, re) || m.size() != 2) continue;
        std::u16string dir = TrimmedCopy(U16(m[1].str()));
        if (dir.empty()) return u"/";
        if (dir == u"~") return home.empty() ? std::u16string(u"~") : home;
        if (dir.rfind(u"~/", 0) == 0) {
            if (home.empty()) return dir;
            // substr(1) drops the "~" but keeps its slash. A home of "/" is therefore replaced by
            // nothing, giving "/src" and not "//src".
            return (home == u"/" ? std::u16string() : home) + dir.substr(1);
        }
        return dir;
    }
    return std::nullopt;
}

// The order of the tests is the precedence: a row at 40 percent that is both running and waiting
// shows "?40%".
std::u16string TaskStatusText(const xSftpTaskState& s) {
    const char16_t* marker = s.waiting ? u"?" : s.running ? u">" : s.queued ? u"~" : s.started ? u"=" : u" ";
    return marker + ToDecimal(s.percent) + u"%";
}

// With limit 3 and the rows running, queued, queued, queued, the result is {1, 2}. Nothing is
// marked here, so asking again before those rows report running gives the same indexes.
std::vector<std::size_t> TasksToStart(const std::vector<xSftpTaskState>& rows, int limit) {
    int running = 0;
    for (const auto& r : rows) running += r.running ? 1 : 0;
    std::vector<std::size_t> start;
    for (std::size_t i = 0; i < rows.size() && running < limit; ++i) {
        if (rows[i].queued && !rows[i].running) {
            start.push_back(i);
            ++running;
        }
    }
    return start;
}

// ---- the listing worker

xSftpListWorker::xSftpListWorker(xSftpParams params, xSftpListSink& sink)
    : params_(std::move(params)), sink_(sink), codePage_(SftpCodePage(params_)) {
    // Started in the body, once the other members exist, since Run uses them at once. The sink is
    // held by reference and must outlive the worker.
    thread_ = std::thread([this] { Run(); });
}

xSftpListWorker::~xSftpListWorker() {
    Stop();
    // Must follow the join in Stop, because Open reads the password on the worker's thread.
    std::fill(params_.password.begin(), params_.password.end(), u'\0');
}

// The answer may reach the sink before the caller has stored the returned number, since the worker
// can run as soon as the lock is released.
unsigned long xSftpListWorker::List(const std::u16string& path, int mode, const std::u16string& previous) {
    std::lock_guard<std::mutex> lock(mutex_);
    Request r;
    r.path = path;
    r.previous = previous;
    r.mode = mode;
    r.serial = ++serial_;
    requests_.push_back(std::move(r));
    wake_.notify_one();
    return serial_;
}

// Takes no serial number; the path given to FolderMade identifies the request.
void xSftpListWorker::MakeFolder(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Request r;
    r.mkdir = true;
    r.path = path;
    requests_.push_back(std::move(r));
    wake_.notify_one();
}

void xSftpListWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that Run cannot miss the wake-up between testing its condition
        // and going to sleep.
        stop_ = true;
        requests_.clear();
        wake_.notify_one();
    }
    // The lock is released first, as Run needs it to finish. Never call this from a sink callback,
    // where the worker would join itself. A sink still waiting in AskHostKey has to answer, or the
    // join does not return.
    if (thread_.joinable()) thread_.join();
}

void xSftpListWorker::Run() {
    for (;;) {
        Request r;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !requests_.empty(); });
            if (stop_) break;
            // Moved out of the queue so that the network work below runs unlocked and List does
            // not wait for it.
            r = std::move(requests_.front());
            requests_.pop_front();
        }
        if (r.mkdir) {
            bool ok = false;
            if (Connect()) {
                // Expand comes after Connect, which is what fills home_.
                const std::string remote = RemotePathBytes(codePage_, Expand(r.path));
                ok = libssh2_sftp_mkdir_ex(conn_.Sftp(), remote.data(), static_cast<unsigned>(remote.size()), 0755) == 0;
                // A refusal by the server keeps the connection; a lost one is closed so that the
                // next request reconnects. The folder request itself is not repeated.
                if (!ok && !conn_.InStepAfterFailure()) conn_.Close();
            }
            if (!stop_) sink_.FolderMade(r.path, ok, ok ? std::u16string() : r.path + u"\n无法创建目录");
            continue;
        }
        xSftpListing listing = DoList(r);
        if (!stop_) sink_.ListingDone(listing);
    }
    conn_.Close();
}

bool xSftpListWorker::Connect() {
    if (conn_.IsOpen()) return true;
    // The refusal outlasts Close, so later requests fail here without asking the user again.
    if (conn_.HostKeyRefused()) return false;
    xSinkPrompter prompter(sink_);
    for (int attempt = 0; attempt < 2 && !stop_; ++attempt) {
        std::u16string why;
        if (conn_.Open(params_, stop_, prompter, kCallTimeoutMs, why)) {
            home_ = FromCodePage(codePage_, conn_.Home());
            return true;
        }
        // A failed Open can leave a socket or session behind, which has to go before the next
        // attempt.
        conn_.Close();
        if (conn_.HostKeyRefused()) break;
    }
    return false;
}

// Another user's home, such as "~other/x", is passed through as written, and so is every path
// while home_ is unknown.
std::u16string xSftpListWorker::Expand(const std::u16string& path) const {
    if (home_.empty()) return path;
    if (path == u"~") return home_;
    if (path.rfind(u"~/", 0) == 0) return (home_ == u"/" ? std::u16string() : home_) + path.substr(1);
    return path;
}

// On false, entries may hold the part read so far, so callers must go by the result.
bool xSftpListWorker::ReadFolder(const std::u16string& path, std::vector<xSftpRemoteEntry>& entries) {
    entries.clear();
    const std::string remote = RemotePathBytes(codePage_, path);
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(conn_.Sftp(), remote.data(), static_cast<unsigned>(remote.size()),
                                                       0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!handle) {
        if (!conn_.InStepAfterFailure()) conn_.Close();
        return false;
    }
    char name[512];
    bool ok = true;
    for (;;) {
        if (stop_) {
            ok = false;
            break;
        }
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        attrs.flags = kSftpNoEntry;  // an entry with an empty name is not the end of the listing
        const int n = libssh2_sftp_readdir_ex(handle, name, sizeof name, nullptr, 0, &attrs);
        if (n == 0 && attrs.flags == kSftpNoEntry) break;
        // The end is tested first, so a folder with exactly kSftpMaxFolderEntries kept names is
        // still complete; one more name fails it.
        if (n < 0 || entries.size() >= kSftpMaxFolderEntries) {
            ok = false;  // a cut listing is never shown as the folder's contents
            if (n < 0 && !conn_.InStepAfterFailure()) {
                // The handle belongs to the SFTP channel and is given up before Close ends that
                // channel.
                conn_.CloseHandle(handle);
                conn_.Close();
                return false;
            }
            break;
        }
        const std::string_view raw(name, static_cast<std::size_t>(n));
        // Names are the server's words: one that could name another place once decoded, or that
        // could not be asked for again, is left out.
        xSftpRemoteEntry e;
        // This also drops the "." and ".." entries.
        if (!DecodeListedName(codePage_, raw, e.name)) continue;
        if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) e.size = attrs.filesize;
        if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) e.mtime = static_cast<std::int64_t>(attrs.mtime);
        // Without permissions the type is unknown and stays kFile.
        if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
            if (LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) e.type = xSftpRemoteEntry::kFolder;
            else if (LIBSSH2_SFTP_S_ISLNK(attrs.permissions)) e.type = xSftpRemoteEntry::kLink;
        }
        entries.push_back(std::move(e));
    }
    // A failed close does not change the result, as the entries are already read; at most the
    // connection is given up.
    if (conn_.CloseHandle(handle) != 0 && !conn_.InStepAfterFailure()) conn_.Close();
    return ok;
}

xSftpListing xSftpListWorker::DoList(const Request& r) {
    xSftpListing out;
    out.mode = r.mode;
    out.serial = r.serial;
    out.path = r.path;
    if (!Connect()) {
        out.text = conn_.HostKeyRefused() ? xSftpConnection::kHostKeyRefused : kNoConnection;
        return out;
    }
    std::u16string path = Expand(r.path);
    out.path = path;
    if (ReadFolder(path, out.entries)) {
        out.ok = true;
    } else if (!stop_ && !conn_.IsOpen()) {
        // The connection went away under us (or fell out of step): one new connection, one more try.
        if (Connect() && ReadFolder(path, out.entries)) out.ok = true;
    }
    if (!out.ok) {
        // Set before the fallback and kept when it succeeds. Navigating to "/root" from "/home"
        // can so end with ok true, path "/home" and a text naming "/root".
        out.text = path + u"\n无法打开目录\n";
        if (r.mode == xSftpListing::kNavigate && !r.previous.empty() && r.previous != r.path && conn_.IsOpen()) {
            // A separate list, so that a failed fallback leaves out.entries alone.
            std::vector<xSftpRemoteEntry> back;
            if (ReadFolder(Expand(r.previous), back)) {
                out.entries = std::move(back);
                out.path = Expand(r.previous);
                out.ok = true;  // the previous folder is shown again; the failure text still goes out
            }
        }
    }
    out.home = home_;
    if (!conn_.IsOpen() && !out.ok && out.text.empty()) out.text = kNoConnection;
    return out;
}
