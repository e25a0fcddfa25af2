// The records a session file carries besides its plain settings: triggers, tunnels and
// quick-command buttons, and how each field is written to and read from the file.
//
// A file holds a record as one key per field ("会话配置/触发器/列表/<id>/<field>" and so on).
// Each record type lists its fields once, in file order, with a writer and a reader; the
// settings store uses that list for loading, saving and dumping, so the order of the fields in a
// file and their reading rules live in one place. Records belong to one settings object and are
// used on the user-interface thread (script tasks reach them under the session's list lock).
#pragma once

#include <functional>
#include <string>
#include <vector>

struct xTriggerItem {
    std::u16string id;
    std::u16string category;
    std::u16string description;
    bool builtIn = false;
    bool enableOnOpen = true;
    bool enabled = true;
    std::u16string pattern;
    std::u16string sendString;
    unsigned timing = 1;
    bool disableAfterFiring = false;
    bool stopTaskOnDisconnect = false;  // not stored in the file
};

struct TunnelRecord {
    std::u16string id;
    int kind = 0;  // 0 direct, 1 forward, 2 SOCKS
    std::u16string category;
    std::u16string description;
    std::u16string localListenIp;
    int localListenPort = 0;
    std::u16string localTargetIp;
    int localTargetPort = 0;
    std::u16string remoteListenIp;
    int remoteListenPort = 0;
    std::u16string remoteTargetIp;
    int remoteTargetPort = 0;
    // Running state, not stored.
    int boundRemotePort = 0;
    std::u16string log;
    int deleteRequested = 0;
};

struct xQuickCmdItem {
    std::u16string title;
    std::u16string content;
    std::u16string type;  // "字符串" or "脚本"
    std::u16string group;
    bool noLineBreak = false;
    bool escape = false;
};

template <typename Record>
struct xRecordField {
    const char16_t* name;
    std::function<std::u16string(const Record&)> write;
    std::function<void(Record&, const std::u16string&)> read;  // empty: the field is not read back
};

// Fields in the order they are written.
const std::vector<xRecordField<xTriggerItem>>& TriggerFields();
const std::vector<xRecordField<TunnelRecord>>& TunnelFields();
const std::vector<xRecordField<xQuickCmdItem>>& QuickCmdFields();

// The three login triggers every session starts with, marked built-in.
std::vector<xTriggerItem> BuiltInTriggers();
