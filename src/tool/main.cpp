// taliko-tool: the command-line companion of Taliko.
//
//   taliko-tool dump [--global] FILE   print a session or global configuration file as the
//                                      program reads it (secrets as stored, scrambled)
//   taliko-tool dump --defaults        every schema key with the value a fresh session reads
//   taliko-tool connect FILE ...       open a session headless, send texts, print statuses and screen;
//                                      with --save, keep the server's fingerprint in the session file
//   taliko-tool replay [options] < in  feed bytes through a terminal's receive path and print it
//   taliko-tool sftp get|put [--password-stdin] [--resume] [--] FILE REMOTE LOCAL
//                                      run one SFTP transfer task of the session headless and
//                                      print its status lines, progress and result
//   taliko-tool tunnel FILE [ID...] [--password-stdin]
//                                      start the session's tunnels (all, or those named) and
//                                      print their log lines until SIGINT or SIGTERM
//   taliko-tool script FILE SCRIPTFILE [--password-stdin]
//                                      connect the session headless, run the script as a task
//                                      against it and print the console lines; exit 0 when the
//                                      script ended without an error (or by End)
//   taliko-tool zmodem recv FILE REMOTECOMMAND LOCALDIR [options]
//   taliko-tool zmodem send FILE LOCALFILE... [options]
//                                      connect the session headless, run the remote command (sz, or
//                                      rz -b for send) and receive into LOCALDIR or send the files by
//                                      ZMODEM through the terminal; print progress and the result
//   taliko-tool import SOURCEFOLDER    import another program's ".ini" session files (with
//                                      subfolders) into a new "_导入的会话" folder of the data
//                                      root and print the import log; its questions are answered Yes
//   taliko-tool --help | --version
//
// Messages and questions of the program go to standard error; questions are answered No, so a
// file that cannot be read ends the command with a non-zero exit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/codepage.h"
#include "base/files.h"
#include "base/prompter.h"
#include "base/text.h"
#include "connect/headless_session.h"
#include "connect/ssh_socket.h"
#include "script/script_task.h"
#include "sessions/session_import.h"
#include "sessions/session_tree.h"
#include "settings/schema.h"
#include "settings/session_info.h"
#include "sftp/sftp_task.h"
#include "tunnels/tunnel_control.h"
#include "tunnels/tunnel_script_port.h"

namespace {

int Usage();

class StderrPrompter : public xPrompter {
public:
    xAnswer answer = xAnswer::No;
    void Message(const std::u16string& text, const std::u16string&) override { std::cerr << U8(text) << "\n"; }
    xAnswer Ask(const std::u16string& text, xButtons, const std::u16string&) override {
        std::cerr << U8(text) << "\n";
        return answer;
    }
    int choice = -1;
    int Choose(const std::u16string& text, const std::vector<std::u16string>& labels, const std::u16string&) override {
        std::cerr << U8(text);
        if (choice >= 0 && choice < static_cast<int>(labels.size())) std::cerr << " -> " << U8(labels[choice]);
        std::cerr << "\n";
        return choice;
    }
};

// Control characters are shown as escapes so every value stays on one line.
std::string Show(const std::u16string& v) {
    std::string out;
    for (char c : U8(v)) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 32) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

template <typename Record>
void PrintRecord(const char* heading, const std::u16string& id, const Record& r,
                 const std::vector<xRecordField<Record>>& fields, const char* note = "") {
    std::cout << heading << " " << Show(id) << note << "\n";
    for (const auto& f : fields) std::cout << "    " << U8(f.name) << " = " << Show(f.write(r)) << "\n";
}

// Every schema key with the value a fresh session reads through its getter.
int DumpDefaults() {
    xSessionInfo session(xSessionInfo::Session);
    for (const auto& s : SchemaSettings()) std::cout << U8(s.key) << " = " << Show(ReadThroughGetter(session, s.key)) << "\n";
    return 0;
}

int Dump(const std::string& file, bool global) {
    StderrPrompter prompter;
    SetSettingsServices({&prompter, nullptr});
    const std::u16string path = U16(file);
    xSessionInfo* info;
    xSessionInfo session(xSessionInfo::Session);
    if (global) {
        info = &xSessionInfo::GlobalConfig();
        info->SetFilePath(path);
        // The program takes a global configuration it cannot read as empty, without a word; here
        // the reason is told. A file that does not parse is told of by the loading itself.
        std::string raw;
        switch (ReadWholeFile(path, raw)) {
            case xReadStatus::Ok: break;
            case xReadStatus::CannotOpen: std::cerr << "无法打开全局配置文件:" << file << "\n"; return 1;
            case xReadStatus::Empty: std::cerr << "全局配置文件:" << file << "为空！\n"; return 1;
            case xReadStatus::CannotRead:
            case xReadStatus::TooLarge: std::cerr << "全局配置文件:" << file << "内容读取失败！\n"; return 1;
        }
        info->LoadGlobalConfiguration();
        if (!info->IsLoaded()) return 1;
    } else {
        info = &session;
        xLoadOutcome outcome;
        info->LoadSessionFile(path, &outcome);
        if (outcome == xLoadOutcome::Missing) {
            std::cerr << "会话文件<" << file << ">未找到\n";
            return 1;
        }
        if (outcome != xLoadOutcome::Loaded) return 1;
    }
    if (info->IsOldFormat()) std::cout << "# 旧格式会话文件\n";
    for (const auto& [k, v] : info->Values()) std::cout << U8(k) << " = " << Show(v) << "\n";
    for (const char16_t* n : {u"KEX", u"CIPHER", u"MAC"}) {
        auto items = info->GetList(n);
        std::cout << "[" << U8(n) << "]" << (info->ListDiffersFromDefault(n) ? "" : " (默认顺序)") << "\n";
        for (size_t i = 0; i < items.size(); ++i) std::cout << "    S" << i + 1 << " = " << Show(items[i]) << "\n";
    }
    for (const auto& t : info->Triggers()) {
        PrintRecord("[触发器]", t.id, t, TriggerFields(), t.builtIn ? " (内置)" : "");
    }
    for (const auto& t : info->Tunnels()) PrintRecord("[隧道]", t.id, t, TunnelFields());
    size_t k = 0;
    for (const auto& b : info->QuickCommands()) {
        PrintRecord("[快捷按钮]", u"B" + ToDecimal(static_cast<long long>(k++)), b, QuickCmdFields());
    }
    return 0;
}

// Reads a session file for a subcommand, and with --password-stdin the password from the first
// line of standard input (held for this run only, never written back). False after a message when
// the file is missing or could not be read.
bool LoadToolSession(xSessionInfo& settings, const std::string& path, bool passwordFromStdin) {
    xLoadOutcome outcome;
    settings.LoadSessionFile(U16(path), &outcome);
    if (outcome == xLoadOutcome::Missing) {
        std::cerr << "会话文件<" << path << ">未找到\n";
        return false;
    }
    if (outcome != xLoadOutcome::Loaded) return false;
    if (passwordFromStdin) {
        std::string line;
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        settings.SetPassword(U16(line), false);
        std::fill(line.begin(), line.end(), '\0');
    }
    return true;
}

// The words after a subcommand whose one option is --password-stdin; false at any other option.
bool TakePlainArgs(const std::vector<std::string>& args, std::vector<std::string>& plain, bool& passwordFromStdin) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--password-stdin") passwordFromStdin = true;
        else if (args[i].rfind("--", 0) == 0) return false;
        else plain.push_back(args[i]);
    }
    return true;
}

// Opens a session file headless, sends texts, disconnects, and prints what the window showed.
// Tasks that triggers started end with the run: they get a moment to finish (a disconnect trigger
// has only just started), then they are asked to stop and waited for, while the window still
// serves their last calls.
void StopTriggerTasks(xHeadlessSession& window, xScriptManager& scripts) {
    window.run(2000, [&] { return scripts.runningCount() == 0; });
    scripts.StopAll();
    window.run(5000, [&] { return scripts.runningCount() == 0; });
}

int Connect(const std::vector<std::string>& args) {
    std::string file;
    std::vector<std::string> sends;
    int waitMs = 1000;
    bool passwordFromStdin = false;
    bool save = false;
    StderrPrompter prompter;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--send" && i + 1 < args.size()) {
            sends.push_back(args[++i]);
        } else if (a == "--wait" && i + 1 < args.size()) {
            waitMs = std::max(0, std::atoi(args[++i].c_str()));
        } else if (a == "--answer" && i + 1 < args.size()) {
            const std::string& v = args[++i];
            if (v != "yes" && v != "no") return Usage();
            prompter.answer = v == "yes" ? xAnswer::Yes : xAnswer::No;
        } else if (a == "--password-stdin") {
            passwordFromStdin = true;
        } else if (a == "--save") {
            save = true;
        } else if (file.empty() && a.rfind("--", 0) != 0) {
            file = a;
        } else {
            return Usage();
        }
    }
    if (file.empty()) return Usage();
    SetSettingsServices({&prompter, nullptr});
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    if (!LoadToolSession(session.settings(), file, passwordFromStdin)) return 1;
    const std::u16string hostKeyBefore = StoredHostKeyOf(session.settings());
    session.applySettings();
    // The session's triggers run as in the window (the built-in ones log in); the lines of their
    // tasks are shown after the status texts.
    std::vector<std::u16string> scriptLines;
    xScriptManager scripts(session);
    scripts.setConsole([&scriptLines](const std::u16string& line) { scriptLines.push_back(line); });
    session.Connect();
    bool up = window.run(60000, [&] { return session.isConnected() || !session.hasThread(); }) && session.isConnected();
    if (up) {
        window.run(waitMs);
        for (const auto& text : sends) {
            // "\n" in the text stands for Enter.
            std::u16string t = ReplaceAll(U16(text), u"\\n", u"\n");
            session.sendText(t, false);
            window.run(waitMs);
        }
    }
    if (session.hasThread()) {
        session.Disconnect();
        window.run(15000, [&] { return !session.hasThread(); });
    }
    StopTriggerTasks(window, scripts);
    // What the window keeps after a connection (the server's fingerprint, taken on a first
    // connection or after the question about a changed key) goes into the session file; nothing
    // else of this run does (a password from standard input least of all).
    bool saved = true;
    const std::u16string hostKeyAfter = StoredHostKeyOf(session.settings());
    if (save && !hostKeyAfter.empty() && hostKeyAfter != hostKeyBefore) {
        const xSaveResult r = StoreValueInSessionFile(U16(file), u"会话配置/SSH/HOSTKEY", hostKeyAfter);
        saved = r.ok;
        if (r.ok) std::cout << "[保存] 服务器的签名(HOSTKEY)已保存到会话文件: " << Show(hostKeyAfter) << "\n";
        else std::cerr << U8(r.message) << "\n";
    }
    std::cout << "[状态]\n";
    for (const auto& st : window.statuses()) std::cout << "    " << Show(st) << "\n";
    if (!scriptLines.empty()) {
        std::cout << "[脚本]\n";
        for (const auto& line : scriptLines) std::cout << U8(line) << "\n";
    }
    std::cout << "[屏幕]\n" << U8(window.documentText());
    return up && saved ? 0 : 1;
}

// The window of a headless transfer: status lines and progress go to standard output (progress at
// most about ten lines a second, and always at the end of a file); questions go to standard error
// and are answered No, except that with --resume the questions about resuming are answered Yes as
// long as resuming moves the transfer on (after kStalledResumes in a row without a byte moved, No).
class ToolTaskWindow : public xSftpTaskWindow {
public:
    static constexpr int kStalledResumes = 5;
    bool resume = false;
    void TaskStatus(const std::u16string& text, int) override {
        ShowPending();
        std::cout << Show(text) << "\n";
        // Written out about ten times a second, so that many small files are not slowed by it.
        const auto now = std::chrono::steady_clock::now();
        if (now - flushed_ >= std::chrono::milliseconds(100)) {
            std::cout << std::flush;
            flushed_ = now;
        }
    }
    void TaskNewItem(std::int64_t size) override {
        ShowPending();
        size_ = size;
        done_ = 0;
        shown_ = {};
        stalled_ = 0;
        if (size == 0) std::cout << "进度: 0/0 字节 (100%)\n";
    }
    void TaskProgress(std::int64_t bytes) override {
        done_ += bytes;
        if (bytes > 0) moved_ = true;
        pending_ = true;
        const auto now = std::chrono::steady_clock::now();
        if (done_ != size_ && now - shown_ < std::chrono::milliseconds(100)) return;
        shown_ = now;
        ShowPending();
    }
    xAnswer TaskAsk(xSftpQuestion question, const std::u16string& text, xButtons) override {
        bool yes = false;
        if (resume && (question == xSftpQuestion::ReadTimeoutResume || question == xSftpQuestion::ReadErrorResume ||
                       question == xSftpQuestion::WriteErrorResume)) {
            if (moved_) stalled_ = 0;
            moved_ = false;
            yes = ++stalled_ <= kStalledResumes;
        }
        std::cerr << Show(text) << (yes ? " -> 是" : " -> 否") << "\n";
        return yes ? xAnswer::Yes : xAnswer::No;
    }
    void TaskMessage(const std::u16string& text) override { std::cerr << Show(text) << "\n"; }
    void TaskEnded(const std::u16string& text) override {
        ShowPending();
        std::cout << "[结果] " << Show(text) << "\n" << std::flush;
    }

private:
    // The progress line, when it has changed since it was last shown. A file that turned out
    // larger than its size (it grew, or the server did not know) shows no percentage.
    void ShowPending() {
        if (!pending_) return;
        pending_ = false;
        std::cout << "进度: " << done_ << "/" << size_ << " 字节 ";
        if (done_ > size_) std::cout << "(无法计算实际比例)\n";
        else std::cout << "(" << (size_ > 0 ? done_ * 100 / size_ : 100) << "%)\n";
        std::cout << std::flush;
    }
    bool pending_ = false;
    std::chrono::steady_clock::time_point flushed_{};
    std::int64_t size_ = 0;
    std::int64_t done_ = 0;
    std::chrono::steady_clock::time_point shown_{};
    bool moved_ = false;
    int stalled_ = 0;
};

// Splits a target path into folder and name: a path ending in "/" (or an existing local folder)
// is the folder, and the name comes from the source.
void SplitTarget(const std::string& target, bool local, std::u16string& folder, std::u16string& name) {
    std::error_code ec;
    if (target.empty() || target.back() == '/' || (local && std::filesystem::is_directory(target, ec))) {
        folder = U16(target.empty() ? "." : target);
        name.clear();
        return;
    }
    const std::size_t slash = target.find_last_of('/');
    folder = U16(slash == std::string::npos ? (local ? "." : "~") : slash == 0 ? "/" : target.substr(0, slash));
    name = U16(slash == std::string::npos ? target : target.substr(slash + 1));
}

// Runs one transfer task of a session file through the engine.
int Sftp(const std::vector<std::string>& args) {
    std::vector<std::string> plain;
    bool passwordFromStdin = false, resume = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--password-stdin") passwordFromStdin = true;
        else if (args[i] == "--resume") resume = true;
        else if (args[i] == "--") plain.insert(plain.end(), args.begin() + static_cast<long>(i) + 1, args.end()), i = args.size();
        else if (args[i].rfind("--", 0) == 0) return Usage();
        else plain.push_back(args[i]);
    }
    if (plain.size() != 4 || (plain[0] != "get" && plain[0] != "put")) return Usage();
    const bool download = plain[0] == "get";
    StderrPrompter prompter;
    SetSettingsServices({&prompter, nullptr});
    xSessionInfo settings;
    if (!LoadToolSession(settings, plain[1], passwordFromStdin)) return 1;
    const std::string& source = download ? plain[2] : plain[3];
    const std::string& target = download ? plain[3] : plain[2];
    std::u16string folder, name;
    SplitTarget(target, download, folder, name);
    ToolTaskWindow window;
    window.resume = resume;
    xCThreadForSFTPTask task(SftpParamsOf(settings), download ? xCThreadForSFTPTask::kDownload : xCThreadForSFTPTask::kUpload,
                             U16(source), folder, name, window);
    task.SetResumeExisting(resume);
    task.Run();
    return task.Complete() ? 0 : 1;
}

// Feeds standard input through the receive path of a fresh terminal and prints the result.
int Replay(const std::vector<std::string>& args) {
    xSessionWindowSettings w;
    size_t chunk = 4096;
    bool attrs = false;
    bool qualifierGiven = false;
    w.protocol = u"SSH";
    w.peerEncoding = u"UTF-8";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        const std::string* v = nullptr;
        if (a == "--attrs") {
            attrs = true;
        } else if ((a == "--cols" || a == "--rows" || a == "--encoding" || a == "--qualifier" || a == "--chunk" ||
                    a == "--emulation") && (v = next())) {
            if (a == "--cols") w.term.cols = ClampTermValue(std::atoi(v->c_str()), kTermMinCols, kTermMaxCols);
            if (a == "--rows") w.term.rows = ClampTermValue(std::atoi(v->c_str()), kTermMinRows, kTermMaxRows);
            if (a == "--encoding") w.peerEncoding = U16(*v);
            if (a == "--qualifier") {
                w.term.doubleByteQualifier = std::atoi(v->c_str());
                qualifierGiven = true;
            }
            if (a == "--chunk") chunk = static_cast<size_t>(std::clamp(std::atoi(v->c_str()), 1, 1 << 20));
            if (a == "--emulation") w.term.emulation = LowerLatin(U16(*v));
        } else {
            return Usage();
        }
    }
    if (!qualifierGiven) w.term.doubleByteQualifier = DefaultDoubleByteQualifier(w.peerEncoding);
    xSessionInfo keys(xSessionInfo::Session);
    xSessionKeySettings keySettings(keys);
    xSessionWindowCore core(w, keySettings);
    {
        std::lock_guard<ScreenLock> lock(core.screen().lock());
        core.initSession();
    }
    core.setConnected(true);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    bool lastReadFull = false;
    for (size_t at = 0; at < input.size(); at += chunk) {
        size_t n = std::min(chunk, input.size() - at);
        core.receiveChunk(input.data() + at, n, chunk);
        lastReadFull = n == chunk;
    }
    // A full read may leave a tail held back for the next read; the end of input is a short read.
    if (lastReadFull) core.receiveChunk(input.data() + input.size(), 0, chunk);
    core.telnetReplyTimerFired();
    auto& screen = core.screen();
    std::lock_guard<ScreenLock> lock(screen.lock());
    std::cout << "[文档]\n";
    for (size_t i = 0; i < screen.lineCount(); ++i) std::cout << U8(screen.lineText(i)) << "\n";
    std::cout << "[光标] 行偏移 " << screen.cy() << " 列 " << screen.cx() << "\n";
    if (attrs) {
        std::cout << "[属性]\n";
        for (size_t i = 0; i < screen.lineCount(); ++i) {
            for (const auto& r : screen.lineRuns(i)) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "%zu %zu+%zu fg=%06X bg=%06X%s\n", i, r.start, r.length,
                              static_cast<unsigned>(r.attr.fg), static_cast<unsigned>(r.attr.bg),
                              r.attr.underline ? " 下划线" : "");
                std::cout << buf;
            }
        }
    }
    std::cout << "[应答]";
    for (unsigned char c : core.output().takeAll()) {
        char buf[4];
        std::snprintf(buf, sizeof buf, " %02X", c);
        std::cout << buf;
    }
    std::cout << "\n";
    return 0;
}

volatile std::sig_atomic_t g_interrupted = 0;

// A script file is UTF-8 (with or without a byte-order mark); a file that is not is read as GBK,
// the code page of the program's own files.
std::u16string ScriptFileText(const std::string& bytes) {
    std::string_view v(bytes);
    if (v.substr(0, 3) == "\xEF\xBB\xBF") v.remove_prefix(3);
    const std::u16string text = U16(v);
    if (U8(text) == v) return text;
    return FromGbk(v);
}

// Connects a session file headless and runs a script text against it as a task.
int Script(const std::vector<std::string>& args) {
    std::vector<std::string> plain;
    bool passwordFromStdin = false;
    if (!TakePlainArgs(args, plain, passwordFromStdin) || plain.size() != 2) return Usage();
    std::ifstream in(plain[1], std::ios::binary);
    if (!in) {
        std::cerr << "无法打开脚本文件:" << plain[1] << "\n";
        return 1;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::u16string text = ScriptFileText(bytes.str());
    StderrPrompter prompter;
    SetSettingsServices({&prompter, nullptr});
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    if (!LoadToolSession(session.settings(), plain[0], passwordFromStdin)) return 1;
    session.applySettings();
    // The tunnel commands reach the session's tunnels as in the window.
    std::unique_ptr<xTunnelControl> tunnels;
    xTunnelScriptPort tunnelPort([&]() -> xTunnelControl& {
        if (!tunnels) {
            tunnels = std::make_unique<xTunnelControl>(session.settings(), [&window](std::function<void()> call) {
                window.loop().postCall(std::move(call));
            });
        }
        return *tunnels;
    });
    xScriptManager scripts(session);
    scripts.setTunnels(&tunnelPort);
    scripts.setConsole([](const std::u16string& line) { std::cout << U8(line) << "\n" << std::flush; });
    session.Connect();
    const bool up = window.run(60000, [&] { return session.isConnected() || !session.hasThread(); }) && session.isConnected();
    if (!up) {
        for (const auto& st : window.statuses()) std::cerr << Show(st) << "\n";
        std::cerr << "会话未能连接，脚本未运行\n";
        return 1;
    }
    std::signal(SIGINT, [](int) { g_interrupted = 1; });
    std::signal(SIGTERM, [](int) { g_interrupted = 1; });
    std::shared_ptr<xCThreadForScript> task = scripts.StartTask(text);
    if (!task) return 1;
    bool stopAsked = false;
    while (!task->finished()) {
        window.run(100, [&] { return task->finished() || (g_interrupted && !stopAsked); });
        if (g_interrupted && !stopAsked) {
            stopAsked = true;
            scripts.StopAllButton();
        }
    }
    const int code = task->errorCode();
    if (session.hasThread()) {
        session.Disconnect();
        window.run(15000, [&] { return !session.hasThread(); });
    }
    StopTriggerTasks(window, scripts);
    return code == 0 || code == -7 ? 0 : 1;
}

volatile std::sig_atomic_t gInterrupted = 0;
void OnInterrupt(int) { gInterrupted = 1; }

// Runs the session's tunnels headless. Every text a tunnel adds to its log is printed as one line
// "[ID] text" in the order it came. Ends with 0 after SIGINT or SIGTERM (the tunnels are stopped
// and their last lines printed), with 1 when no tunnel is left running.
int Tunnel(const std::vector<std::string>& args) {
    std::vector<std::string> plain;
    bool passwordFromStdin = false;
    if (!TakePlainArgs(args, plain, passwordFromStdin) || plain.empty()) return Usage();
    StderrPrompter prompter;
    SetSettingsServices({&prompter, nullptr});
    xSessionInfo settings;
    if (!LoadToolSession(settings, plain[0], passwordFromStdin)) return 1;
    std::vector<std::u16string> ids;
    if (plain.size() == 1) {
        for (const TunnelRecord& t : settings.Tunnels()) ids.push_back(t.id);
        if (ids.empty()) {
            std::cerr << "会话中没有定义隧道。\n";
            return 1;
        }
    } else {
        for (size_t i = 1; i < plain.size(); ++i) {
            const std::u16string id = U16(plain[i]);
            bool found = false;
            for (const TunnelRecord& t : settings.Tunnels()) found = found || EqualsIgnoreCase(t.id, id);
            if (!found) {
                std::cerr << "未找到标识为:<" << plain[i] << ">的隧道。\n";
                return 1;
            }
            ids.push_back(id);
        }
    }

    xLoopWindowLink loop;
    xTunnelControl control(settings, [&loop](std::function<void()> call) { loop.postCall(std::move(call)); });
    std::map<std::u16string, std::size_t> shown;  // log length printed so far, by identifier
    control.SetOnChange([&](const std::u16string& id) {
        for (const TunnelRecord& t : settings.Tunnels()) {
            if (t.id != id) continue;
            std::size_t& before = shown[UpperLatin(id)];
            if (t.log.size() > before) {
                // New texts are inserted at the front: print them oldest first, one line each.
                std::u16string fresh = t.log.substr(0, t.log.size() - before);
                std::vector<std::u16string> lines;
                std::size_t at = 0;
                while (at < fresh.size()) {
                    std::size_t end = fresh.find(u'\n', at);
                    if (end == std::u16string::npos) end = fresh.size();
                    lines.push_back(fresh.substr(at, end - at));
                    at = end + 1;
                }
                for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                    if (!it->empty()) std::cout << "[" << U8(t.id) << "] " << U8(*it) << "\n";
                }
                std::cout.flush();
            }
            before = t.log.size();
        }
    });
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    std::signal(SIGPIPE, SIG_IGN);
    for (const std::u16string& id : ids) control.Start(id);
    while (!gInterrupted && control.ThreadCount() > 0) loop.runFor(100, [] { return gInterrupted != 0; });
    const bool interrupted = gInterrupted != 0;
    if (interrupted) {
        control.StopAll();
        loop.runFor(15000, [&] { return control.ThreadCount() == 0; });
    }
    loop.runFor(0);
    return interrupted ? 0 : 1;
}

int Import(const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage();
    const std::u16string source = U16(args[1]);
    if (!FolderExists(source)) {
        std::cerr << args[1] << " 不是目录\n";
        return 1;
    }
    const std::u16string root = DataRoot();
    if (root.empty()) {
        std::cerr << "路径配置出错...\n";
        return 1;
    }
    StderrPrompter prompter;
    prompter.answer = xAnswer::Yes;
    xSessionTree tree(root, prompter);
    tree.Select(kSessionFolderName);
    xImportRequest request;
    request.folderMode = true;
    request.path = source;
    // Each line goes out as it happens, also into a pipe (where the stream would hold it back).
    const bool ran = RunSessionImport(tree, prompter, request, [](const std::u16string& line) {
        std::cout << U8(line) << "\n" << std::flush;
    });
    if (!ran) return 1;
    std::cout << "导入完成。\n";
    std::cout << "目标目录: " << U8(root + u"/" + tree.SelectedPath()) << "\n";
    return 0;
}

// One ZMODEM transfer through a session's terminal: the remote command starts it, the terminal's
// receive path runs it.
int Zmodem(const std::vector<std::string>& args) {
    std::vector<std::string> plain;
    bool passwordFromStdin = false;
    std::string command;
    int timeoutSeconds = 3600;
    StderrPrompter prompter;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--password-stdin") {
            passwordFromStdin = true;
        } else if (a == "--command" && i + 1 < args.size()) {
            command = args[++i];
        } else if (a == "--timeout" && i + 1 < args.size()) {
            timeoutSeconds = std::max(1, std::atoi(args[++i].c_str()));
        } else if (a == "--existing" && i + 1 < args.size()) {
            const std::string& v = args[++i];
            if (v == "overwrite") prompter.choice = 0;
            else if (v == "rename") prompter.choice = 1;
            else if (v == "skip") prompter.choice = 2;
            else return Usage();
        } else if (a == "--") {
            plain.insert(plain.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a.rfind("--", 0) == 0) {
            return Usage();
        } else {
            plain.push_back(a);
        }
    }
    if (plain.size() < 3 || (plain[0] != "recv" && plain[0] != "send")) return Usage();
    const bool receive = plain[0] == "recv";
    if (receive && plain.size() != 4) return Usage();
    SetSettingsServices({&prompter, nullptr});
    xHeadlessSession window(prompter);
    xSession& session = window.session();
    if (!LoadToolSession(session.settings(), plain[1], passwordFromStdin)) return 1;
    // The command line asks for a transfer: it is taken up even where the session turned it off.
    session.settings().SetValue(u"会话配置/ZMODEM/启用", u"是");
    session.applySettings();
    if (receive) {
        command = plain[2];
        std::error_code ec;
        if (!std::filesystem::is_directory(plain[3], ec)) {
            std::cerr << "文件夹不存在: " << plain[3] << "\n";
            return 1;
        }
        window.zmodemFolder = U16(plain[3]);
    } else {
        if (command.empty()) command = "rz -b";
        for (size_t i = 2; i < plain.size(); ++i) window.zmodemFiles.push_back(U16(plain[i]));
    }
    auto lastShown = std::chrono::steady_clock::time_point{};
    window.onZmodemProgress = [&](const xZmodemProgress& p) {
        const auto now = std::chrono::steady_clock::now();
        const bool end = p.sizeKnown && p.done == p.size;
        if (!end && now - lastShown < std::chrono::milliseconds(100)) return;
        lastShown = now;
        std::cout << "进度: " << p.name << " " << p.done << "/" << p.size << " 字节\n" << std::flush;
    };
    session.Connect();
    const bool up = window.run(60000, [&] { return session.isConnected() || !session.hasThread(); }) && session.isConnected();
    bool ok = false;
    if (up) {
        window.run(300);
        session.sendText(U16(command), true);
        // The transfer must begin within half a minute of the command (or the timeout, when
        // shorter); then it has the timeout.
        const bool started = window.run(std::min(30, timeoutSeconds) * 1000, [&] { return window.zmodemStarts > 0 || !session.isConnected(); }) &&
                             window.zmodemStarts > 0;
        if (!started) {
            std::cout << "[结果] 远端命令没有开始 ZMODEM 传输\n";
        } else {
            window.run(timeoutSeconds * 1000, [&] { return window.zmodemEnded; });
            if (!window.zmodemEnded) {
                session.CancelZmodem();
                window.run(2000, [&] { return window.zmodemEnded; });
            }
            std::cout << "[结果] " << Show(window.zmodemMessage) << "\n";
            ok = window.zmodemOk;
            // What the host says after the transfer (its prompt) lands before the disconnect.
            window.run(300);
        }
    }
    if (session.hasThread()) {
        session.Disconnect();
        window.run(15000, [&] { return !session.hasThread(); });
    }
    std::cout << "[屏幕]\n" << U8(window.documentText()) << std::flush;
    return ok ? 0 : 1;
}

const char kUsage[] =
                 "用法:\n"
                 "  taliko-tool dump [--global] FILE    显示会话文件或全局配置文件的内容\n"
                 "  taliko-tool dump --defaults         显示新会话经各项读取规则得到的默认值\n"
                 "  taliko-tool connect FILE [--send TEXT]... [--wait MS] [--answer yes|no] [--password-stdin] [--save]\n"
                 "                                      打开会话并连接，发送文本（\\n 表示回车），断开后显示状态和屏幕；\n"
                 "                                      --save 把首次连接得到的服务器签名(HOSTKEY)保存到会话文件\n"
                 "  taliko-tool replay [--cols N] [--rows N] [--encoding NAME] [--qualifier Q] [--chunk N]\n"
                 "                     [--emulation E] [--attrs] < 数据    将数据送入终端，显示文档、光标、属性和应答\n"
                 "  taliko-tool sftp get|put FILE REMOTE LOCAL [--password-stdin] [--resume] [--]\n"
                 "                                      以会话的SFTP下载或上传文件（或目录），显示状态、进度和结果\n"
                 "  taliko-tool tunnel FILE [ID...] [--password-stdin]\n"
                 "                                      启动会话的隧道（全部或指定标识），显示隧道消息，直到收到中断信号\n"
                 "  taliko-tool script FILE SCRIPTFILE [--password-stdin]\n"
                 "                                      连接会话并把脚本作为脚本任务运行，显示脚本控制台的输出\n"
                 "  taliko-tool zmodem recv FILE REMOTECOMMAND LOCALDIR [--existing overwrite|rename|skip]\n"
                 "                     [--timeout SECONDS] [--password-stdin]\n"
                 "                                      连接会话并运行远端命令（如 sz -b 文件名），用 ZMODEM 把文件接收到本地文件夹\n"
                 "  taliko-tool zmodem send FILE LOCALFILE... [--command CMD] [--timeout SECONDS] [--password-stdin]\n"
                 "                                      连接会话并运行远端命令（默认 rz -b），用 ZMODEM 发送本地文件\n"
                 "  taliko-tool import SOURCEFOLDER     导入其它会话文件（*.ini，包括子目录）到数据目录的新目录并显示导入记录\n"
                 "  taliko-tool --help | --version      显示本帮助或版本\n";

int Usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    if (args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (args[0] == "--version") {
        std::cout << "taliko-tool " << TALIKO_VERSION << "\n";
        return 0;
    }
    // The built-in defaults come from the schema, as in the application.
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    if (args[0] == "dump") {
        bool global = false;
        std::string file;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--global") global = true;
            else if (args[i] == "--defaults") return args.size() == 2 ? DumpDefaults() : Usage();
            else if (file.empty()) file = args[i];
            else return Usage();
        }
        if (file.empty()) return Usage();
        // The global configuration file is recognised by its name as well.
        const std::string base = file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
        if (base == "全局配置.XML") global = true;
        return Dump(file, global);
    }
    if (args[0] == "connect") return Connect(args);
    if (args[0] == "replay") return Replay(args);
    if (args[0] == "sftp") return Sftp(args);
    if (args[0] == "script") return Script(args);
    if (args[0] == "import") return Import(args);
    if (args[0] == "tunnel") return Tunnel(args);
    if (args[0] == "zmodem") return Zmodem(args);
    return Usage();
}
