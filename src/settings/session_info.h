// The settings store: every setting of one owner as a flat table of key paths and text values.
//
// One xSessionInfo exists per session window (kind Session), one for the global configuration
// (kind Global) and one for the built-in defaults (kind Defaults). Keys are slash-separated paths
// such as "会话配置/连接配置/IP", normalised before every use (Latin letters upper-cased, blanks
// removed). A value that is empty or "默认" is unset: a session then asks the global
// configuration, which asks the built-in defaults (GetWithDefault). Besides the table an object
// keeps the SSH algorithm lists and the trigger, tunnel and quick-command records that its file
// carries, and knows the file it came from.
//
// Loading and saving follow the file format of session and configuration files (XML in code page
// 936, one element per key-path component); questions and messages go through the prompter of
// xSettingsServices, and a new file is reserved through its session tree.
//
// Settings objects have no lock: they are created, used and saved on the user-interface thread.
// Notifications to the attached window go through its xWindowLink.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/records.h"

class xPrompter;
class xSessionTreeService;
class xWindowLink;

// The services a settings object reaches for while loading and saving.
struct xSettingsServices {
    xPrompter* prompter = nullptr;
    xSessionTreeService* tree = nullptr;
};
void SetSettingsServices(const xSettingsServices& services);
const xSettingsServices& SettingsServices();

struct xSaveResult {
    bool ok = false;
    std::u16string message;
};

// Outcome of reading a session file, for callers that want the reason as well as the decision.
enum class xLoadOutcome { Loaded, Missing, ContinuedEmpty, Aborted };

class xSessionInfo {
public:
    enum Kind { Session = 0, Global = 1, Defaults = 2 };

    explicit xSessionInfo(Kind kind = Session);
    xSessionInfo(const xSessionInfo&) = delete;
    xSessionInfo& operator=(const xSessionInfo&) = delete;

    // The process-wide global configuration and built-in defaults objects.
    static xSessionInfo& GlobalConfig();
    static xSessionInfo& BuiltinDefaults();
    // Empties both (for tests and for a fresh start).
    static void ResetStatics();

    static std::u16string NormalizeKey(std::u16string_view key);
    static bool IsUnset(std::u16string_view value) { return value.empty() || value == u"默认"; }

    Kind kind() const { return kind_; }

    // ---- the value table
    std::u16string GetValue(std::u16string_view key) const;
    void SetValue(std::u16string_view key, std::u16string_view value);
    void EraseValue(std::u16string_view key);
    const std::map<std::u16string, std::u16string>& Values() const { return values_; }

    // The default rule: this object's value, else the next object of the chain (session → global
    // → built-in defaults); empty when the whole chain is unset. Getters apply their fixed default.
    std::u16string GetWithDefault(std::u16string_view key) const;
    // The object the chain asks after this one, or null.
    const xSessionInfo* NextInChain() const;
    // The first set value of `key` along the chain (trimmed when asked) that `accept` takes.
    std::optional<std::u16string> FindInChain(std::u16string_view key, bool trim,
                                              bool (*accept)(const std::u16string&) = nullptr) const;

    // ---- SSH algorithm lists "KEX", "CIPHER", "MAC" and their "<name>_Default" companions
    std::vector<std::u16string> GetList(std::u16string_view name);
    void SetList(std::u16string_view name, const std::vector<std::u16string>& items);
    std::string JoinList(std::u16string_view name);  // items joined by ",", in the local code page
    bool ListDiffersFromDefault(std::u16string_view name);

    // ---- records
    std::vector<xTriggerItem>& Triggers() { return triggers_; }
    std::vector<TunnelRecord>& Tunnels() { return tunnels_; }
    std::vector<xQuickCmdItem>& QuickCommands() { return quickCommands_; }
    const std::vector<xTriggerItem>& Triggers() const { return triggers_; }
    const std::vector<TunnelRecord>& Tunnels() const { return tunnels_; }
    const std::vector<xQuickCmdItem>& QuickCommands() const { return quickCommands_; }

    // ---- files
    // Reads the global configuration from "<root>/全局配置.XML" (root: DataRoot() when empty).
    void LoadGlobalConfiguration(const std::u16string& root = u"");
    // Reads a session file; false when the user declined to continue after a read failure. The
    // path becomes the file path and gives root folder, subfolder and base name; a loaded file's
    // address becomes the old IP.
    bool LoadSessionFile(const std::u16string& path, xLoadOutcome* outcome = nullptr);
    // Moves list entries out of the value table into the typed lists.
    void LoadLists();
    xSaveResult Save(bool showMessage);

    // The document text a save writes for this object (no file touched, no question asked).
    std::string BuildDocument();

    bool IsModified() const { return modified_; }
    void SetModified(bool modified);

    void AttachWindow(xWindowLink* window) { window_ = window; }
    xWindowLink* Window() const { return window_; }

    const std::u16string& FilePath() const { return filePath_; }
    void SetFilePath(const std::u16string& p) { filePath_ = p; }
    const std::u16string& RootFolder() const { return rootFolder_; }
    const std::u16string& Subfolder() const { return subfolder_; }
    const std::u16string& BaseName() const { return baseName_; }
    void SetLocation(const std::u16string& root, const std::u16string& subfolder, const std::u16string& baseName) {
        rootFolder_ = root;
        subfolder_ = subfolder;
        baseName_ = baseName;
    }
    int64_t FileTime() const { return fileTime_; }
    void SetFileTime(int64_t t) { fileTime_ = t; }
    const std::u16string& OldIp() const { return oldIp_; }
    void SetOldIp(const std::u16string& ip) { oldIp_ = ip; }
    bool IsOldFormat() const { return oldFormat_; }
    bool IsLoaded() const { return loaded_; }
    const std::u16string& OwnerName() const { return ownerName_; }

    // The session name a save uses: "会话配置/连接配置/会话名称", else the base name, else
    // protocol_address_port.
    std::u16string SessionName() const;

    // ---- typed getters and setters of the settings catalogue (catalogue.cpp)
    // Each follows the default rule unless noted ("no chain": own value and fixed default only);
    // numbers are clamped and choices mapped to codes as each setting requires. Fixed defaults
    // that depend on the protocol use this object's protocol.

    // Connection
    std::u16string GetProtocol() const;          // blanks removed; no chain; "TELNET"
    // The protocol as every rule compares it: upper-cased and trimmed ("TELNET", "SSH", "SSH1",
    // "SSH2", "MUD", "SERIAL", or any other text, which no rule matches).
    std::u16string GetProtocolKey() const;
    std::u16string GetEmulation() const;         // trimmed, lower case; no chain; "xterm"
    std::u16string GetIp() const;                // blanks removed; no chain
    long GetPort() const;                        // no chain; 23 for 0
    std::u16string GetUserName() const;          // the name entered at a login prompt this run, else stored
    void SetUserName(const std::u16string& name);
    void UserNameEntered(const std::u16string& name) { loginUserName_ = name; }
    std::u16string GetSessionName() const { return SessionName(); }
    std::u16string GetInfo() const;
    std::u16string GetSerialName() const;        // a session asks the built-in defaults directly
    long GetSerialBaud() const;                  // 110 … 921600
    long GetSerialDataBits() const;              // 4 … 8
    int GetSerialParity() const;                 // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int GetSerialStopBits() const;               // 1 one, 2 two, 3 one and a half

    // SSH
    std::u16string GetLoginOrder() const;        // "21"
    // "会话配置/SSH/高级/使用SSH Agent": whether SSH-2 logins try the keys of the SSH agent (on unless "否").
    bool GetUseSshAgent() const;
    // The unscrambled private key; when the session has none, the global configuration's
    // (`fromGlobal` tells which). Passphrase likewise.
    std::u16string GetPrivateKey(bool* fromGlobal = nullptr) const;
    void SetPrivateKey(const std::u16string& keyText);
    std::u16string GetKeyPassphrase() const;
    void SetKeyPassphrase(const std::u16string& passphrase);

    // SFTP
    int GetSftpFollow() const;                   // 0 none, 1 terminal window, 2 other SFTP window
    bool GetSftpMultipleWindows() const;
    // "会话配置/ZMODEM/启用": whether the terminal takes up ZMODEM transfers (on unless "否").
    bool GetZmodemEnabled() const;
    // "会话配置/ZMODEM/下载目录": the folder received files go to; empty: the documents folder.
    std::u16string GetZmodemDownloadFolder() const;
    std::u16string GetSftpLastLocalFolder() const;

    // Scripting
    bool GetTriggersEnabled() const;
    long GetCurrentLineTimerMs() const;          // ≤0 → 300, <50 → 50
    bool GetRealtimeLineTriggers() const;
    bool GetShowStatementsInTaskManager() const;

    // Quick commands: the current group; no chain; empty gives "默认".
    std::u16string GetQuickCmdGroup() const;
    void SetQuickCmdGroup(const std::u16string& group);

    // Options
    bool GetInputFocusCheck() const;
    int GetCloseConfirm() const;                 // 0 close at once, 1 always ask, 2 ask when connected
    std::u16string GetPeerEncoding() const;      // "UTF-8" for SSH/SSH2, else "DEFAULT"
    std::u16string GetDoubleByteQualifier() const;  // "19967" for UTF-8, else "255"
    std::u16string GetFontFace() const;          // no chain; "宋体" for MUD, else "Courier New"
    long GetFontSize() const;                    // no chain; 12
    long GetFontWeight() const;                  // no chain; 400
    bool IsFontBold() const { return GetFontWeight() > 400; }
    bool IsFontItalic() const;
    long FontHeight(long verticalPixelsPerInch) const;  // −(size × dpi ÷ 72), integer division
    std::u16string GetTheme() const;             // "黑底白字"
    // Colours as six upper-case hexadecimal digits RRGGBB. A theme name other than "" or "默认"
    // asks that theme's colour directly.
    std::u16string GetForeground(const std::u16string& theme = u"") const;
    std::u16string GetBackground(const std::u16string& theme = u"") const;
    bool GetCopyOnSelect() const;
    long GetLongPressPasteMs() const;            // −1 off; 100 … 2000
    long GetCacheLines() const;                  // ≤0 → 2000; 100 … 300000
    void SetCacheLines(long lines);              // also tells the window (WM_USER+15)
    bool GetNegotiateSize() const;               // yes unless "否" or "0"
    void SetNegotiateSize(bool yes);             // also tells the window (WM_USER+14)
    bool GetAdaptSize() const;
    long GetScreenWidth() const;                 // ≤0 → 80; 32 … 500
    long GetScreenHeight() const;                // ≤0 → 24; 10 … 300
    bool GetLocalWrap() const;
    std::u16string GetCmdInputTarget() const;    // "命令行窗口" for MUD, else "主窗口"
    bool GetCmdClearAfterSend() const;
    bool GetCmdAddEnter() const;
    bool GetSingleLinePasteToMain() const;
    bool GetMultiLinePasteToMain() const;
    bool GetAnsiColorsEnabled() const;           // fixed: no for Telnet, else yes
    // ANSI colour n (0 … 15); when the table is off, the foreground or background colour.
    std::u16string GetAnsiColor(int n, bool foreground) const;
    std::u16string GetEnterMode() const;         // "CRLF", "CR" or "LF"
    // The byte text mapped to a key name ("会话配置/选项/键盘/<name>"); `userSet` tells whether
    // the session or the global configuration set it rather than the built-in defaults.
    std::u16string GetKeyMapping(const std::u16string& keyName, bool* userSet = nullptr) const;

    // Derived values
    std::u16string GetTerminalType() const;      // "sco", "ansi" or "xterm"
    std::u16string GetKeyNamePrefix() const;     // "SCO_" for the SCO emulations

    // Colour forms: stored as decimal blue×65536 + green×256 + red, read as "RRGGBB".
    static std::u16string StoredColourFromHex(const std::u16string& rrggbb);
    static std::u16string HexFromStoredColour(const std::u16string& stored);

    // ---- stored-password protection (protection.cpp). The protection settings are always read
    // from the global configuration, whichever object is asked.
    static bool IsProtectionOn();
    static bool IsPasswordTypeProtection();      // "密码型"; anything else counts as "本机密码"
    static std::u16string ProtectionPassword();  // unscrambled with the machine identity
    // The in-memory protection password for this run (does not change the stored one), and the
    // stored one (written when the global configuration is saved).
    static void SetProtectionPasswordForRun(const std::u16string& password);
    static void SetStoredProtectionPassword(const std::u16string& password);
    static std::string SessionKey();
    // The session password: in-memory copy first, else the stored value.
    std::u16string GetPassword() const;
    // Stores Scramble(password) in memory and in "会话配置/连接配置/Password"; with keep false
    // the stored value is emptied afterwards, so only this window keeps it.
    void SetPassword(const std::u16string& password, bool keep = true);
    void PasswordEntered(const std::u16string& password, bool keep) { SetPassword(password, keep); }

    // Application keys of the global configuration.
    static std::u16string FeaturePromptMarker();     // "软件/功能提示/保护密码"
    static void SetFeaturePromptMarker(const std::u16string& marker);

private:
    struct NamedList {
        std::vector<std::u16string> items;
    };
    void EnsureAlgorithmListsBuilt();
    void BuildAlgorithmList(const std::u16string& name, const std::u16string& prefix);
    const std::vector<std::u16string>& DefaultList(const std::u16string& name);
    std::u16string CheckAlgorithm(const std::u16string& name, const std::u16string& item);
    void LoadTriggerList();
    void LoadTunnelList();
    void LoadQuickCommandList();
    std::vector<xQuickCmdItem> QuickCommandsForSave();
    std::u16string CurrentAddress() const;  // "会话配置/连接配置/IP" without blanks
    void WriteLists(class xDocumentWriter& writer, bool sessionRecords);
    xSaveResult SaveSession();
    xSaveResult SaveGlobal();
    void Notify(unsigned id, std::intptr_t wparam, const std::u16string& text = u"", std::intptr_t lparam = 0);

    bool ReadFileInto(const std::u16string& path, bool global, xLoadOutcome* outcome);

    Kind kind_;
    std::map<std::u16string, std::u16string> values_;
    std::map<std::u16string, NamedList> lists_;
    bool algorithmListsBuilt_ = false;
    std::vector<xTriggerItem> triggers_;
    std::vector<TunnelRecord> tunnels_;
    std::vector<xQuickCmdItem> quickCommands_;
    bool modified_ = false;
    xWindowLink* window_ = nullptr;
    std::u16string filePath_;
    std::u16string rootFolder_;
    std::u16string subfolder_;
    std::u16string baseName_;
    std::u16string ownerName_;
    int64_t fileTime_ = 0;
    std::u16string oldIp_;
    bool oldFormat_ = false;
    bool loaded_ = false;
    std::u16string loginUserName_;       // entered at a login prompt this run
    std::u16string memoryPassword_;      // scrambled session password kept for this window
    std::u16string memoryProtection_;    // global: protection password for this run (scrambled)
    bool memoryProtectionSet_ = false;
};

// Stores one value in the session file at `path` the way a save of the program writes it, with the
// rest of the file as it is on disk at this moment (it is read again first): for callers that keep
// no window of the session, such as taliko-tool, whose session objects may hold what must not be
// written (a password given for one run). The document is checked to read back and written
// atomically; the file keeps its permissions. Says why when it fails.
xSaveResult StoreValueInSessionFile(const std::u16string& path, std::u16string_view key, const std::u16string& value);

