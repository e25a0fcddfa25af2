// A ZMODEM transfer inside a terminal session: receiving what `sz` sends, sending what `rz` asks
// for.
//
// xZmodemTransfer is the protocol's state machine for one transfer, driven by its caller: received
// bytes go in through feed(), bytes for the peer come out of takeOutput() (answers, and for a
// sender the data stream, made as the connection can take it), and tick() runs the timeouts. It
// never touches a socket or a screen, so the session's receive path, taliko-tool and the tests
// drive the same code. Questions and progress go to an xZmodemHost.
//
// Receiving writes only into the chosen folder: a name loses its path parts, and a name that is
// "." or "..", holds control characters or is too long is refused (the file is skipped). Each file
// is written as "NAME.part" and renamed to its name when the sender's end-of-file position
// matches; a transfer that breaks off leaves "NAME.part" behind, which a later `sz -r` resumes.
// A subpacket is written only after its checksum matched; a damaged one is asked again (ZRPOS).
// An existing file gets the host's question (overwrite, rename with a suffix, skip).
//
// Threads: one transfer is used by one thread at a time (the caller serialises); the host is
// called on that thread, from inside feed().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "terminal/zmodem_frames.h"

struct xZmodemProgress {
    std::string name;            // the file's name (bytes as the peer gave them, or the local name)
    uint64_t done = 0;           // bytes of this file so far
    uint64_t size = 0;           // its size; 0 with sizeKnown false when the peer did not say
    bool sizeKnown = false;
    uint64_t transferred = 0;    // bytes moved in this transfer, every file, resumed parts excepted
    int fileNumber = 0;          // 1 for the first file
};

enum class xZmodemExisting { Overwrite, Rename, Skip };

class xZmodemHost {
public:
    virtual ~xZmodemHost() = default;
    // Receiving: the folder the files go into (filled with the default); false declines, which
    // cancels the transfer.
    virtual bool receiveFolder(std::string& folder) = 0;
    // Sending: the files to send; false or none cancels the transfer.
    virtual bool filesToSend(std::vector<std::string>& paths) = 0;
    // A file of this name is in the folder already.
    virtual xZmodemExisting existingFile(const std::string& name) {
        (void)name;
        return xZmodemExisting::Rename;
    }
    virtual void progress(const xZmodemProgress& p) { (void)p; }
    // A word about one file (a refused name, a file that could not be opened); the transfer goes on.
    virtual void notice(const std::u16string& text) { (void)text; }
    // The transfer has ended; `ok` when every file went (those the receiver skipped count as
    // gone; a file of ours that could not be read does not).
    virtual void finished(bool ok, const std::u16string& message) { (void)ok, (void)message; }
};

class xZmodemTransfer {
public:
    enum class Role { Receive, Send };
    // `telnet`: the connection is Telnet, which owns CR NUL and 0xFF; the sender escapes them.
    xZmodemTransfer(Role role, xZmodemHost& host, bool telnet = false);
    ~xZmodemTransfer();
    xZmodemTransfer(const xZmodemTransfer&) = delete;
    xZmodemTransfer& operator=(const xZmodemTransfer&) = delete;

    Role role() const { return role_; }
    // Waiting for the peer: after `ms` without an answer the last request is repeated, and after
    // `retries` repetitions the transfer ends.
    void setTimeouts(int64_t ms, int retries) { timeoutMs_ = ms, maxRetries_ = retries; }
    static constexpr int64_t kTimeoutMs = 10000;
    static constexpr int kRetries = 5;

    // Received bytes. Gives how many were the transfer's: fewer than `size` only once it has
    // ended, and the rest belongs to the terminal again.
    std::size_t feed(const char* data, std::size_t size, int64_t nowMs);
    // What to send now: the answers, then for a sender its data stream, until about `budget`
    // bytes (the stream stops earlier at the receiver's window).
    std::string takeOutput(std::size_t budget, int64_t nowMs);
    // True when takeOutput has something (a sender with data to stream counts).
    bool hasOutput() const;
    void tick(int64_t nowMs);
    // The user cancels: the abort sequence goes out, a partial file stays as "NAME.part".
    void cancel();
    // The connection went away under the transfer.
    void connectionLost();

    bool done() const { return done_; }
    // Still the owner of received bytes: not done, or done and waiting for the end of the last
    // header's line or for the sender's "OO".
    bool active() const;
    bool succeeded() const { return ok_; }
    const std::u16string& message() const { return message_; }

    // The name a received file is written under, or empty (and `why`) when refused. Bytes as
    // given by the peer; the result has no path part.
    static std::string SafeName(const std::string& offered, std::u16string& why);
    // "NAME(1).EXT", "NAME(2).EXT", ... : the first not taken in the folder (a descriptor).
    static std::string FreeName(int dirFd, const std::string& name);

    static constexpr std::size_t kSubpacket = 1024;

private:
    struct Receiving;
    struct Sending;

    void sendHex(const zm::xZmodemHeader& h, bool remember = true);
    void sendBinary(const zm::xZmodemHeader& h);
    void finish(bool ok, const std::u16string& message);
    void fail(const std::u16string& message, bool abortPeer);
    // "接收完成：N 个文件，共 B 字节" and what was skipped or could not be sent.
    std::u16string summary(const std::u16string& head, const std::u16string& skipped) const;

    // receiving
    void receiveHeader(const zm::xZmodemHeader& h, int64_t nowMs);
    void receiveData(int64_t nowMs);
    void receiveDamaged();
    void receiveFileInfo();
    bool finishReceivedFile();
    void closeReceivedFile(bool keepPart);
    void sendZrinit();
    // sending
    void sendHeader(const zm::xZmodemHeader& h, int64_t nowMs);
    bool openNextFile();
    void sendFileHeader();
    void sendFinish();
    void produce(std::string& out, std::size_t budget);

    Role role_;
    xZmodemHost& host_;
    bool telnet_;
    zm::xZmodemDecoder decoder_;
    zm::xZmodemEscaper escaper_;
    std::string out_;
    std::string lastRequest_;      // repeated when the peer stays silent
    int64_t lastHeard_ = -1;
    int64_t timeoutMs_ = kTimeoutMs;
    int maxRetries_ = kRetries;
    int retries_ = 0;
    // After the last header, if it came as hex: how many bytes of its line end may still follow.
    int headerTail_ = 0;
    int64_t headerTailFrom_ = 0;
    bool started_ = false;
    bool done_ = false;
    bool ok_ = false;
    std::u16string message_;
    int filesDone_ = 0;
    int filesSkipped_ = 0;  // by the receiver's choice
    int filesFailed_ = 0;   // files of ours that could not be read
    uint64_t transferred_ = 0;
    std::unique_ptr<Receiving> rx_;
    std::unique_ptr<Sending> tx_;
};
