// Test helpers for ZMODEM: a host with scripted answers that records what it is told, and a pump
// that runs one transfer over a descriptor (a pty master, a socket) against a real sz or rz.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "terminal/zmodem.h"

class RecordingZmodemHost : public xZmodemHost {
public:
    std::string folder;                  // receiveFolder's answer
    bool declineFolder = false;
    std::vector<std::string> files;      // filesToSend's answer
    xZmodemExisting existing = xZmodemExisting::Rename;
    std::vector<std::string> askedAbout; // names of existing files asked about
    std::vector<std::u16string> notices;
    std::vector<xZmodemProgress> progressReports;
    bool finishedCalled = false;
    bool finishedOk = false;
    std::u16string finishedText;

    bool receiveFolder(std::string& f) override;
    bool filesToSend(std::vector<std::string>& paths) override;
    xZmodemExisting existingFile(const std::string& name) override;
    void progress(const xZmodemProgress& p) override { progressReports.push_back(p); }
    void notice(const std::u16string& text) override { notices.push_back(text); }
    void finished(bool ok, const std::u16string& message) override;
};

int64_t NowMs();

struct PumpResult {
    bool started = false;       // a transfer start was detected
    bool done = false;          // the transfer ended (see the host for how)
    std::string shown;          // what the terminal would have shown
};

struct PumpOptions {
    int timeoutMs = 60000;          // for the whole run
    uint64_t cancelAfterBytes = 0;  // > 0: the transfer is cancelled once that many file bytes moved
    // > 0: the pump stops reading and writing once that many file bytes moved (the caller then
    // closes the descriptor, as a broken connection would) and reports the loss to the transfer.
    uint64_t cutAfterBytes = 0;
    bool telnet = false;
    // Called with every piece read once the transfer runs: may damage it in flight.
    std::function<void(std::string&)> damage = nullptr;
    // Likewise for every piece the transfer writes.
    std::function<void(std::string&)> damageOutgoing = nullptr;
    // After the transfer: keep reading for this long, so that what the peer says last lands in
    // `shown` (its prompt, its complaint).
    int lingerMs = 0;
};

// Reads `fd` until a transfer starts, then runs it to its end, writing its output to `fd`.
PumpResult PumpZmodem(int fd, xZmodemHost& host, const PumpOptions& options);

// A program on the slave side of a new pty (its controlling terminal), in `folder`.
struct PtyChild {
    int master = -1;
    pid_t pid = -1;
    // Waits for the program's end: its exit status, 128 + signal, or -1 after timeoutMs.
    int wait(int timeoutMs);
    void kill();
    ~PtyChild();
};
bool StartInPty(PtyChild& child, const std::vector<std::string>& argv, const std::string& folder);

// sha256 of a file's bytes, in hex; empty when it cannot be read.
std::string FileSha256(const std::string& path);
// Bytes that need escaping in every way: each of 0x00-0xFF, CAN runs, XON/XOFF, 0x8D after '@',
// "**\x18B00" inside the data, repeated to `size`.
std::string HardBytes(std::size_t size);
std::string RandomBytes(std::size_t size, unsigned seed);
