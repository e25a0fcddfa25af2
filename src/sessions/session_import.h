// Import of another terminal program's ".ini" session files into the session tree.
//
// Such a file holds one setting per line: S (text) or D (hexadecimal number), a colon, the name in
// double quotation marks, "=" and the value. Protocol, host, port and user name are read with
// regular expressions (the program's PCRE2 engine, run on each line that begins with S:" or D:",
// each value followed directly by a carriage return) and written as a new session file. A file with a UTF-8 or UTF-16 byte-order
// mark is decoded and carried in code page 936 before matching; a file without one is matched as
// its bytes. The import dialog and `taliko-tool import` both run RunSessionImport; questions go
// through the prompter and every outcome is written to the log. User-interface thread (or the
// tool's main thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class xPrompter;
class xSessionTree;

struct xImportRequest {
    bool folderMode = false;
    std::u16string path;
    std::u16string pattern = u"*.ini";
    bool confirmEach = false;
    bool includeSubfolders = true;
};

enum xImportResult { kImportError = 0, kImportSkipped = 1, kImportDone = 2, kImportStop = 3 };

// What one ".ini" file says. Texts are bytes in code page 936.
struct xIniSession {
    bool recognised = false;     // a protocol line with a value was found
    bool supported = false;      // the protocol is SSH, SSH1, SSH2 or TELNET
    std::string protocol;        // as found
    std::string host;
    std::string userName;
    std::optional<long> port;    // a port in 1 … 65535, else none
    bool droppedControls = false;  // control characters were taken out of a value
};

// The file's text as the expressions see it: a UTF-8 or UTF-16 (LE or BE) text with its mark is
// converted to code page 936; anything else is returned unchanged.
std::string IniTextForMatching(std::string_view fileBytes);
// Reads the values of one file (its bytes as read from disk).
xIniSession ReadIniSession(std::string_view fileBytes);
// The session document written for an imported file (code page 936, no declaration).
std::string BuildImportedSession(const std::u16string& sessionName, const xIniSession& ini);

class xSessionImporter {
public:
    using Log = std::function<void(const std::u16string&)>;
    xSessionImporter(xPrompter& prompter, Log log) : prompter_(prompter), log_(std::move(log)) {}

    std::pair<int, std::u16string> ImportOneFile(const std::u16string& path, bool confirm,
                                                 const std::u16string& targetFolder);
    // Both give false when the whole import was stopped.
    bool ImportFile(const xImportRequest& request, const std::u16string& targetFolder);
    bool ImportFolder(const xImportRequest& request, const std::u16string& targetFolder);
    void ResetCounters() { errors_ = mismatches_ = 0; }

private:
    bool WalkFolder(const xImportRequest& request, const std::u16string& source, const std::u16string& target);
    xPrompter& prompter_;
    Log log_;
    int errors_ = 0;
    int mismatches_ = 0;
    // The folder the import writes into: a walk never enters it.
    uint64_t targetDevice_ = 0, targetInode_ = 0;
};

// Starts an import from the session tree: makes "_导入的会话" (suffix 1, 2, … when taken) in the
// selected folder, imports into it, reloads the tree and selects the new folder. The log gets
// every entry; "导入完成。" is the caller's. False when the folder could not be made.
bool RunSessionImport(xSessionTree& tree, xPrompter& prompter, const xImportRequest& request,
                      const xSessionImporter::Log& log);
