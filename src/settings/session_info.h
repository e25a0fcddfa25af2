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
    // Reads a session file; false when the user declined to continue after a read failure.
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
    void WriteLists(class TiXmlDocument& doc, bool sessionRecords);
    xSaveResult SaveSession();
    xSaveResult SaveGlobal();
    void Notify(unsigned id, std::intptr_t wparam, const std::u16string& text = u"");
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
};
