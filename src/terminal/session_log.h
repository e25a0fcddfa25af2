// The two user log files of a session window: the session log and the raw data log.
//
// The session log receives what the receive path hands it: the decoded text runs (in the peer
// encoding, or in UTF-8 for a UTF-8 peer), a TAB for every received TAB and a single LF for every
// received LF and every cursor-moving or erasing sequence that ends a line of output. The raw data
// log receives every received byte exactly as it arrived, escape sequences and Telnet negotiation
// included. Neither file gets anything else: no header, no time stamps, no conversion. Both writers
// do nothing while their file is closed.
//
// A log file is created anew (emptied) when opened; the caller chooses the path and asks the
// user first. Writes happen on the receive path while it holds the screen lock; opening and
// closing happen on the user-interface thread, which must hold the same lock (or know the
// receive path is idle) while it does so. isOpen may be asked from any thread.
//
// A write that fails (the disk is full, the file was removed or replaced) marks the file failed;
// the receive path then closes it and tells the window once (session_window.h).
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

class xLogFile {
public:
    xLogFile() = default;
    ~xLogFile();
    xLogFile(const xLogFile&) = delete;
    xLogFile& operator=(const xLogFile&) = delete;

    // Creates (or empties) the file and opens it for writing. On failure the file stays closed
    // and `message` (when given) gets the text shown to the user.
    bool open(const std::u16string& path, std::u16string* message = nullptr);
    void close();
    bool isOpen() const { return open_; }
    const std::u16string& path() const { return path_; }

    // Appends the bytes unchanged; nothing while closed.
    void write(std::string_view bytes);
    // Hands what was written so far to the operating system (the receive path does this after
    // each chunk, so the file can be read while the session runs), and checks that the path
    // still names the file being written.
    void flush();
    // A write or flush failed since the file was opened.
    bool failed() const { return failed_; }

private:
    std::FILE* file_ = nullptr;
    std::atomic<bool> open_{false};
    bool failed_ = false;
    unsigned long long device_ = 0, inode_ = 0;  // the file opened, to notice its removal
    std::u16string path_;
};

// The question asked before an existing file is overwritten.
std::u16string LogOverwriteQuestion(const std::u16string& path);
// The message shown when a log file cannot be created or opened.
std::u16string LogOpenFailedMessage(const std::u16string& path);
// The message shown once when writing a log file failed and the log was closed.
std::u16string LogWriteFailedMessage(const std::u16string& path);

enum class xLogKind { Session, Raw };

// The session log and the raw data log of one session window.
class xSessionLogs {
public:
    xLogFile& log(xLogKind kind) { return kind == xLogKind::Raw ? raw_ : session_; }
    const xLogFile& log(xLogKind kind) const { return kind == xLogKind::Raw ? raw_ : session_; }
    xLogFile& sessionLog() { return session_; }
    xLogFile& rawLog() { return raw_; }
    const xLogFile& sessionLog() const { return session_; }
    const xLogFile& rawLog() const { return raw_; }

    void logText(std::string_view bytes) { session_.write(bytes); }
    void logRaw(std::string_view bytes) { raw_.write(bytes); }
    void flush() {
        session_.flush();
        raw_.flush();
    }

private:
    xLogFile session_;
    xLogFile raw_;
};
