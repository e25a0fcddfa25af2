/*
 * Keeps the settings of one session, of the global configuration or of the built-in defaults as a
 * map from path-like keys to text, and moves them between XML files and memory. A lookup with
 * defaults falls from session to global to built-in values. After a session file is parsed, keys
 * that belong to algorithm lists, triggers, tunnels and quick buttons are taken out of the map
 * into typed lists; a save writes the remaining keys and then the lists back as numbered or named
 * keys. Questions, the session library and window messages go through shared services and a window
 * link. The shared state has no locking here.
 */
#include "settings/session_info.h"

#include <tinyxml.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <set>

#include "base/codepage.h"
#include "base/files.h"
#include "base/prompter.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/tree_files.h"
#include "base/window_link.h"
#include "settings/session_tree_service.h"
#include "settings/settings_document.h"
#include "settings/settings_xml.h"

namespace {

// Shared by every object here. Both members used below may be null: without a prompter the silent
// one answers, and without a tree no file can be reserved in the session library.
xSettingsServices g_services;

const std::u16string kAlgoPrefix = u"会话配置/SSH/SSH算法/";
// Upper case on purpose: GetList and SetList convert the name they are given to upper case before
// they look it up under these spellings.
const char16_t* const kAlgoLists[] = {u"KEX", u"CIPHER", u"MAC"};
const std::u16string kTriggerPrefix = u"会话配置/触发器";
const std::u16string kTunnelPrefix = u"会话配置/隧道";
const std::u16string kQuickCmdPrefix = u"快捷按钮";
const std::u16string kContinueTail = u"\n是否继续？\n继续将会开始新的空白会话。";
const std::u16string kGlobalParseError =
    u"全局配置文件格式出错，无法解析。将会使用全新的配置文件。\n如果您保存，则会覆盖原配置文件";

// The fallback is chosen on each call, so a prompter installed later takes effect at once.
xPrompter& Prompter() {
    static xSilentPrompter silent;
    return g_services.prompter ? *g_services.prompter : silent;
}

// A record-list expression: <prefix>/<id>/<field>, where neither part holds white space or "/".
// (\x0B stands for the vertical tab: PCRE's \v would be a wider class.)
const xRegex& RecordExpression(const std::u16string& head) {
    // Compiled once per head. The reference handed out stays valid while other heads are added,
    // because a std::map does not move its elements.
    static std::map<std::u16string, xRegex> cache;
    auto it = cache.find(head);
    if (it == cache.end()) {
        const std::string part = "([^ \\f\\n\\r\\t\\x0B/]+)";
        std::string pattern = "^" + ToGbk(head) + part + "/" + part + "$";
        // The head enters the pattern unescaped and the result of Compile is dereferenced
        // unchecked, so a head must hold no characters with a special meaning in a regular
        // expression.
        it = cache.emplace(head, *xRegex::Compile(pattern)).first;
    }
    return it->second;
}

// Takes the keys of one record list, "<head><id>/<field>", out of `values` into `records`. Records
// are found by identifier, ignoring case (the first of equal identifiers wins); an identifier not
// there yet adds a record. `reached` sees every record a key reaches, before its field is read.
template <class Record, class Fields, class Reached>
void TakeRecordList(std::map<std::u16string, std::u16string>& values, const std::u16string& head,
                    std::vector<Record>& records, const Fields& fields, Reached reached) {
    // A key is consumed as soon as it matches, even if its field name is unknown, so it cannot be
    // written a second time from the map when the document is built.
    const xRegex& re = RecordExpression(head);
    std::map<std::u16string, std::size_t> index;
    // emplace does not replace an existing entry, which is what makes the first of several equal
    // identifiers win.
    for (std::size_t i = 0; i < records.size(); ++i) index.emplace(UpperLatin(records[i].id), i);
    for (auto it = values.begin(); it != values.end();) {
        std::vector<std::string> g;
        if (!re.Search(ToGbk(it->first), &g)) {
            ++it;
            continue;
        }
        // Identifier, field and value are copied out before the erase below destroys the entry
        // they come from.
        std::u16string id = FromGbk(g[1]), field = FromGbk(g[2]), value = it->second;
        it = values.erase(it);
        // records.size() is read before anything is appended, so for a new identifier it is
        // exactly the position that emplace_back fills next. With two records present, a third
        // identifier gets index 2.
        auto [at, added] = index.emplace(UpperLatin(id), records.size());
        if (added) {
            records.emplace_back();
            records.back().id = id;
        }
        auto t = records.begin() + at->second;
        reached(*t);
        for (const auto& f : fields) {
            if (field == f.name && f.read) f.read(*t, value);
        }
    }
}

// A session file whose root is 软件 is not accepted at the first parse; that name counts for the
// global file only.
bool IsAcceptedRoot(const std::u16string& name, bool global) {
    if (name == u"设置" || name == u"会话配置") return true;
    return global && name == u"软件";
}

}  // namespace

// Copies the structure, but whatever its pointers refer to must outlive every later use through
// this module.
void SetSettingsServices(const xSettingsServices& services) { g_services = services; }
const xSettingsServices& SettingsServices() { return g_services; }

// Only a session starts with the built-in triggers; LoadTriggerList later merges the file's
// triggers into them.
xSessionInfo::xSessionInfo(Kind kind) : kind_(kind) {
    if (kind_ == Session) triggers_ = BuiltInTriggers();
    if (kind_ == Global) ownerName_ = kGlobalConfigName;
}

// Created on first use and shared from then on; it is the second step of every session's lookup
// chain.
xSessionInfo& xSessionInfo::GlobalConfig() {
    static xSessionInfo global(Global);
    return global;
}

xSessionInfo& xSessionInfo::BuiltinDefaults() {
    static xSessionInfo defaults(Defaults);
    return defaults;
}

// Puts the two shared objects back to an unloaded state without notifying a window: modified_ is
// assigned directly instead of through SetModified, and the window link is dropped as well.
void xSessionInfo::ResetStatics() {
    for (xSessionInfo* o : {&GlobalConfig(), &BuiltinDefaults()}) {
        o->values_.clear();
        o->lists_.clear();
        o->algorithmListsBuilt_ = false;
        o->quickCommands_.clear();
        o->tunnels_.clear();
        o->modified_ = false;
        o->filePath_.clear();
        o->fileTime_ = 0;
        o->loaded_ = false;
        o->window_ = nullptr;
        o->loginUserName_.clear();
        o->memoryPassword_.clear();
        o->memoryProtection_.clear();
        o->memoryProtectionSet_ = false;
    }
}

// Every key must pass through here before it meets values_, whether read or written. Spaces go and
// Latin letters become upper case, so "连接配置/Port" and "连接配置/ PORT" are one key. Code that touches
// values_ directly has to supply keys already in this form.
std::u16string xSessionInfo::NormalizeKey(std::u16string_view key) {
    std::u16string out = UpperLatin(key);
    out.erase(std::remove(out.begin(), out.end(), u' '), out.end());
    return out;
}

// Looks at this object only. A missing key and a key stored with empty text look the same to the
// caller.
std::u16string xSessionInfo::GetValue(std::u16string_view key) const {
    auto it = values_.find(NormalizeKey(key));
    return it == values_.end() ? std::u16string() : it->second;
}

// Marks the object modified even when the new value equals the old one. Loading code that must not
// do so writes to values_ directly.
void xSessionInfo::SetValue(std::u16string_view key, std::u16string_view value) {
    values_[NormalizeKey(key)] = std::u16string(value);
    SetModified(true);
}

// Leaves the modified flag alone, so callers can drop keys as part of loading or of building a
// document.
void xSessionInfo::EraseValue(std::u16string_view key) { values_.erase(NormalizeKey(key)); }

const xSessionInfo* xSessionInfo::NextInChain() const {
    switch (kind_) {
        case Session: return &GlobalConfig();
        case Global: return &BuiltinDefaults();
        default: return nullptr;
    }
}

// The first value in the chain that IsUnset does not reject wins, so an unset entry in a session
// does not hide a global one. The key is normalised once and the maps are searched directly.
std::u16string xSessionInfo::GetWithDefault(std::u16string_view key) const {
    const std::u16string k = NormalizeKey(key);
    for (const xSessionInfo* o = this; o; o = o->NextInChain()) {
        auto it = o->values_.find(k);
        if (it != o->values_.end() && !IsUnset(it->second)) return it->second;
    }
    return {};
}

// The window hears about a change of state, not about each edit: ten SetValue calls on an
// unmodified object post one message.
void xSessionInfo::SetModified(bool modified) {
    if (modified_ == modified) return;
    modified_ = modified;
    Notify(WM_SETTINGS_MODIFIED, modified ? 1 : 0);
}

// Does nothing without a window. The saved message goes through send and all others through post,
// so the two kinds take different routes to the window.
void xSessionInfo::Notify(unsigned id, std::intptr_t wparam, const std::u16string& text, std::intptr_t lparam) {
    if (!window_) return;
    xWindowMessage m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    m.text = text;
    if (id == WM_SETTINGS_SAVED) {
        window_->send(m);
    } else {
        window_->post(m);
    }
}

// ---------------------------------------------------------------------------------------------
// Algorithm lists

const std::vector<std::u16string>& xSessionInfo::DefaultList(const std::u16string& name) {
    // The mixed-case suffix keeps the cached defaults apart from the names GetList and SetList
    // use, which are all upper case. The list is worked out on first request and then reused, so
    // later changes to the underlying value do not alter it.
    const std::u16string key = name + u"_Default";
    auto it = lists_.find(key);
    if (it == lists_.end()) {
        NamedList list;
        std::u16string joined = GetWithDefault(kAlgoPrefix + name + u"LIST");
        size_t start = 0;
        // The comparison is <= so that text after the last comma is still handled; empty pieces
        // are dropped. "a, b,," gives a and b, and an empty value gives an empty list after one
        // pass.
        while (start <= joined.size()) {
            size_t end = joined.find(u',', start);
            if (end == std::u16string::npos) end = joined.size();
            std::u16string item = Trim(joined.substr(start, end - start));
            if (!item.empty()) list.items.push_back(item);
            start = end + 1;
        }
        it = lists_.emplace(key, std::move(list)).first;
    }
    return it->second.items;
}

// Returns the spelling used in the defaults, not the one passed in, so later exact comparisons in
// SetList work. Empty means the algorithm is not among the defaults.
std::u16string xSessionInfo::CheckAlgorithm(const std::u16string& name, const std::u16string& item) {
    for (const auto& d : DefaultList(name)) {
        if (EqualsIgnoreCase(d, item)) return d;
    }
    return {};
}

// Turns the keys <prefix>/S1, <prefix>/S2 and so on into an ordered list and removes them from
// values_. Entries that the defaults do not know are discarded with their keys. The prefix must
// already be in normalised form, since it is matched against stored keys.
void xSessionInfo::BuildAlgorithmList(const std::u16string& name, const std::u16string& prefix) {
    EraseValue(prefix);
    std::string pattern = "^" + ToGbk(prefix) + "/S(\\d+)$";
    auto re = xRegex::Compile(pattern);
    // Sorting by number matters: as text, S10 comes before S2, but here 2 precedes 10. Gaps in the
    // numbering do no harm, because only the order is used.
    std::map<long long, std::u16string> byNumber;
    for (auto it = values_.begin(); it != values_.end();) {
        std::vector<std::string> groups;
        if (re && re->Search(ToGbk(it->first), &groups)) {
            std::u16string item = CheckAlgorithm(name, Trim(it->second));
            if (!item.empty()) byNumber[ParseDecimal(U16(groups[1]))] = item;
            it = values_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::u16string> items;
    for (auto& [n, item] : byNumber) items.push_back(item);
    // SetList appends the defaults the file did not mention, so an algorithm added to the defaults
    // later still reaches sessions saved earlier.
    SetList(name, items);
}

void xSessionInfo::EnsureAlgorithmListsBuilt() {
    if (algorithmListsBuilt_) return;
    algorithmListsBuilt_ = true;
    for (const char16_t* n : kAlgoLists) {
        // A list that was already set through SetList is kept. LoadLists therefore has to erase
        // the lists before it asks for a rebuild.
        if (!lists_.count(n)) BuildAlgorithmList(n, kAlgoPrefix + n);
    }
}

// Returns a copy, so the caller may change it freely. "kex_default" becomes KEX_DEFAULT and yields
// the defaults of KEX; a name that was never set yields an empty list.
std::vector<std::u16string> xSessionInfo::GetList(std::u16string_view rawName) {
    std::u16string name = UpperLatin(Trim(rawName));
    for (const char16_t* n : kAlgoLists) {
        if (name == n || name == std::u16string(n) + u"_DEFAULT") EnsureAlgorithmListsBuilt();
    }
    const std::u16string suffix = u"_DEFAULT";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return DefaultList(name.substr(0, name.size() - suffix.size()));
    }
    auto it = lists_.find(name);
    return it == lists_.end() ? std::vector<std::u16string>() : it->second.items;
}

// The given items keep their order and come first, followed by the defaults they lack. With
// defaults a, b, c, setting just b stores b, a, c. The object is not marked modified here.
void xSessionInfo::SetList(std::u16string_view rawName, const std::vector<std::u16string>& items) {
    std::u16string name = UpperLatin(Trim(rawName));
    const auto defaults = DefaultList(name);
    std::vector<std::u16string> list = items;
    for (const auto& d : defaults) {
        if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
    }
    lists_[name].items = std::move(list);
}

std::string xSessionInfo::JoinList(std::u16string_view name) {
    std::u16string joined;
    for (const auto& item : GetList(name)) {
        if (!joined.empty()) joined += u",";
        joined += item;
    }
    return ToCodePage(DefaultCodePage(), joined);
}

// Order counts as a difference. If the list or its defaults have not been built yet the answer is
// false, so EnsureAlgorithmListsBuilt has to run before a save relies on it.
bool xSessionInfo::ListDiffersFromDefault(std::u16string_view rawName) {
    std::u16string name = UpperLatin(Trim(rawName));
    auto it = lists_.find(name);
    auto dt = lists_.find(name + u"_Default");
    if (it == lists_.end() || dt == lists_.end()) return false;
    return it->second.items != dt->second.items;
}

// ---------------------------------------------------------------------------------------------
// Record lists

void xSessionInfo::LoadTriggerList() {
    // A trigger the file mentions stops being built in, even if it shares its identifier with a
    // built-in one. WriteLists skips built-in triggers, so without this the file's changes would
    // be lost at the next save.
    TakeRecordList(values_, kTriggerPrefix + u"/列表/", triggers_, TriggerFields(),
                   [](xTriggerItem& t) { t.builtIn = false; });
}

void xSessionInfo::LoadTunnelList() {
    TakeRecordList(values_, kTunnelPrefix + u"/列表/", tunnels_, TunnelFields(), [](TunnelRecord&) {});
}

void xSessionInfo::LoadQuickCommandList() {
    // The expression captures the text after "B"; records are ordered by its numeric value.
    const std::string part = "([^ \\f\\n\\r\\t\\x0B/]+)";
    static const xRegex re = *xRegex::Compile("^" + ToGbk(kQuickCmdPrefix) + "/B" + part + "/" + part + "$");
    // The number comes first in the key so that B2 precedes B10; the text is added so that B1 and
    // B01, equal as numbers, remain two records.
    std::map<std::pair<long long, std::u16string>, xQuickCmdItem> records;
    for (auto it = values_.begin(); it != values_.end();) {
        std::vector<std::string> g;
        if (!re.Search(ToGbk(it->first), &g)) {
            ++it;
            continue;
        }
        std::u16string n = FromGbk(g[1]), field = FromGbk(g[2]), value = it->second;
        it = values_.erase(it);
        xQuickCmdItem& item = records[{ParseDecimal(n), n}];
        for (const auto& f : QuickCmdFields()) {
            if (field == f.name && f.read) f.read(item, value);
        }
    }
    // Without any button keys the present list stays. Otherwise the file's buttons replace it as a
    // whole, unlike triggers and tunnels, which are merged by identifier.
    if (records.empty()) return;
    quickCommands_.clear();
    for (auto& [key, item] : records) quickCommands_.push_back(std::move(item));
}

void xSessionInfo::LoadLists() {
    // Older files kept the algorithm lists under "会话配置/SSH算法/...".
    static const xRegex migrate = *xRegex::Compile(u"^会话配置/SSH算法/(.+)");
    // Moved entries are collected first and inserted after the loop, so the map gains no new keys
    // while it is being walked.
    std::vector<std::pair<std::u16string, std::u16string>> moved;
    for (auto it = values_.begin(); it != values_.end();) {
        std::vector<std::u16string> g;
        if (migrate.Search(std::u16string_view(it->first), &g)) {
            moved.emplace_back(kAlgoPrefix + g[1], it->second);
            it = values_.erase(it);
        } else {
            ++it;
        }
    }
    // An entry from the old location overwrites one already stored under the new key.
    for (auto& [k, v] : moved) values_[NormalizeKey(k)] = v;
    // Without these erasures EnsureAlgorithmListsBuilt would find the lists present and leave the
    // newly read keys unused. The cached default lists stay.
    lists_.erase(u"KEX");
    lists_.erase(u"CIPHER");
    lists_.erase(u"MAC");
    algorithmListsBuilt_ = false;
    EnsureAlgorithmListsBuilt();
    LoadTriggerList();
    LoadTunnelList();
    LoadQuickCommandList();
}

// ---------------------------------------------------------------------------------------------
// Reading files

bool xSessionInfo::ReadFileInto(const std::u16string& path, bool global, xLoadOutcome* outcome) {
    // Returns false whatever the answer, since no content was read. The caller tells the two cases
    // apart by the outcome: ContinuedEmpty after Yes, Aborted after anything else.
    auto askContinue = [&](const std::u16string& text) {
        bool yes = Prompter().Ask(text, xButtons::YesNo) == xAnswer::Yes;
        if (outcome) *outcome = yes ? xLoadOutcome::ContinuedEmpty : xLoadOutcome::Aborted;
        return false;
    };
    std::string raw;
    switch (ReadWholeFile(path, raw)) {
        case xReadStatus::Ok: break;
        case xReadStatus::CannotOpen:
            // An unreadable global file is passed over in silence, while a session file leads to a
            // question. Only a global file that cannot be parsed produces a message.
            if (global) return false;
            return askContinue(u"无法打开会话文件:" + path + kContinueTail);
        case xReadStatus::Empty:
            if (global) return false;
            return askContinue(u"会话文件:" + path + u"为空！" + kContinueTail);
        case xReadStatus::CannotRead:
        case xReadStatus::TooLarge:
            if (global) return false;
            return askContinue(u"会话文件:" + path + u"内容读取失败！" + kContinueTail);
    }
    // The number of leading mark bytes is remembered because a second parse below has to cut the
    // same bytes from raw again.
    size_t skip = 0;
    if (global) {
        if (raw.rfind("\xFF\xFE", 0) == 0) skip = 2;
        else if (raw.rfind("\xEF\xBB\xBF", 0) == 0) skip = 3;
    }
    TiXmlDocument doc;
    std::u16string why;
    if (!ParseSettingsDocument(doc, std::string_view(raw).substr(skip), TIXML_DEFAULT_ENCODING, &why)) {
        if (global) {
            Prompter().Message(kGlobalParseError);
            return false;
        }
        return askContinue(u"会话文件:" + path + u" 内容无法解析！\n" + why + kContinueTail);
    }
    const TiXmlElement* first = doc.FirstChildElement();
    // A document without any element gives an empty name, which is not accepted and so leads to
    // the second attempt.
    std::u16string firstName = first ? FromGbk(first->Value()) : std::u16string();
    if (!IsAcceptedRoot(firstName, global)) {
        // Not one of ours in code page 936: read the bytes as UTF-8 and parse the text again in
        // code page 936 (characters that code page cannot hold are lost).
        std::string_view body(raw);
        body.remove_prefix(skip);
        // For session files skip is 0, so a UTF-8 mark is still there at this point and has to be
        // removed before conversion.
        if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.remove_prefix(3);
        std::string gbk = ToGbk(FromCodePage(65001, body));
        // After this second parse any root element will do; its name is used only to recognise the
        // old session format.
        if (!ParseSettingsDocument(doc, gbk, TIXML_ENCODING_LEGACY, nullptr) || !doc.FirstChildElement()) {
            if (global) {
                Prompter().Message(kGlobalParseError);
                return false;
            }
            return askContinue(u"会话文件:" + path + u" 内容无法解析！" + kContinueTail);
        }
        firstName = FromGbk(doc.FirstChildElement()->Value());
    }

    // An element name with bytes that are not code page 936 cannot be written again (its
    // replacement character is no name character): such a key is dropped with the rest of what
    // cannot be read, so that the session can still be saved.
    std::vector<std::pair<std::u16string, std::u16string>> entries;
    for (auto& [k, v] : WalkDocument(doc)) {
        std::u16string key = FromGbk(k);
        if (key.find(u'\uFFFD') != std::u16string::npos) continue;
        entries.emplace_back(NormalizeKey(key), FromGbk(v));
    }
    if (!global && firstName == u"设置") {
        // The old format: only the connection values carry over.
        xSessionInfo old(Defaults);
        // The temporary object has no window and serves only as a lookup table, so that GetValue
        // can normalise the names in the table below.
        for (auto& [k, v] : entries) old.values_[k] = v;
        // Remains set until SaveSession has written the file in the present format.
        oldFormat_ = true;
        // An old file without an address carries nothing over, yet still counts as loaded.
        if (!old.GetValue(u"设置/会话/IP").empty()) {
            static const std::pair<const char16_t*, const char16_t*> map[] = {
                {u"设置/会话/IP", u"会话配置/连接配置/IP"},
                {u"设置/会话/配置方式", u"会话配置/连接配置/协议"},
                {u"设置/会话/PORT", u"会话配置/连接配置/PORT"},
                {u"设置/会话/用户名", u"会话配置/连接配置/USERNAME"},
                {u"设置/会话/密码", u"会话配置/连接配置/PASSWORD"},
                {u"设置/会话/会话名", u"会话配置/连接配置/会话名称"},
                {u"设置/会话/信息", u"会话配置/连接配置/信息"},
            };
            for (auto& [from, to] : map) {
                std::u16string v = old.GetValue(from);
                if (std::u16string(from) == u"设置/会话/配置方式" && v == u"MUD文字游戏") v = u"MUD";
                // Unlike the plain assignment used for current files, SetValue marks the session
                // modified, so a converted session shows that it has not yet been saved in the new
                // format.
                SetValue(to, v);
            }
        }
    } else {
        // Adds to what is already in the map: keys missing from the file keep their earlier value,
        // and when a key occurs twice the later one wins.
        for (auto& [k, v] : entries) values_[k] = std::move(v);
    }
    if (outcome) *outcome = xLoadOutcome::Loaded;
    return true;
}

void xSessionInfo::LoadGlobalConfiguration(const std::u16string& root) {
    // The root argument matters only while no path is known; later calls read the same file again.
    if (filePath_.empty()) {
        std::u16string r = root.empty() ? DataRoot() : root;
        if (r.empty()) return;
        filePath_ = r + u"/" + kGlobalConfigName + u".XML";
    }
    ownerName_ = kGlobalConfigName;
    if (FileExists(filePath_)) {
        if (ReadFileInto(filePath_, true, nullptr)) {
            loaded_ = true;
            fileTime_ = FileModificationTime(filePath_);
        }
    }
    // Runs after the values are read, since it takes its keys from them. The algorithm keys stay
    // in the map until EnsureAlgorithmListsBuilt is first needed.
    LoadQuickCommandList();
}

namespace {
// Root folder, subfolder and base name of a session file: below the session tree's root the
// subfolder is the tree path ("会话" or "会话/..."); elsewhere the root is the file's own folder
// and there is no subfolder.
void SplitSessionPath(const std::u16string& path, std::u16string& root, std::u16string& subfolder,
                      std::u16string& name) {
    const size_t slash = path.rfind(u'/');
    const std::u16string folder = slash == std::u16string::npos ? u"." : path.substr(0, slash);
    name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind(u'.');
    // A dot in first position is not an extension, so ".XML" keeps its name, while "a.b.XML"
    // becomes "a.b".
    if (dot != std::u16string::npos && dot > 0) name.erase(dot);
    const std::u16string treeRoot = g_services.tree ? g_services.tree->RootFolder() : std::u16string();
    const std::u16string top = treeRoot + u"/" + kSessionFolderName;
    // The slash is part of the comparison so that a sibling such as 会话2 is not taken for the
    // library. With tree root /d, the path /d/会话/a/b.XML gives root /d, subfolder 会话/a and name b.
    if (!treeRoot.empty() && (folder == top || folder.rfind(top + u"/", 0) == 0)) {
        root = treeRoot;
        subfolder = folder.substr(treeRoot.size() + 1);
    } else {
        root = folder;
        subfolder.clear();
    }
}
// Reserves a new session file named after `name` (or "name(0)", "name(1)" …) in `folder`, a
// folder outside the session library: the file is created empty so that nobody else takes the
// name. Empty when the name cannot be used or no file could be made.
std::u16string ReserveBeside(const std::u16string& folder, const std::u16string& name) {
    if (!IsSafeSessionName(name)) return u"";
    // The first pass, k = -1, tries the plain name; 0 to 99 then add a number, which makes 101
    // attempts before giving up.
    for (long k = -1; k < 100; ++k) {
        const std::u16string candidate = k < 0 ? name : name + u"(" + ToDecimal(k) + u")";
        // O_EXCL below only detects the same spelling on a case-sensitive file system; this check
        // also rules out names that differ in case alone.
        if (NameTakenIgnoringCase(folder, candidate + u".XML")) continue;
        // O_CREAT with O_EXCL makes test and creation one step. If another process takes the name
        // after the check above, open fails with EEXIST and the loop moves on to the next
        // candidate.
        const int fd = ::open(NativePath(folder + u"/" + candidate + u".XML").c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Any other error, such as a folder that cannot be written, would not be cured by a
        // different name.
        if (errno != EEXIST) return u"";
    }
    return u"";
}
}  // namespace

// Returns false only when the user declined to continue. A missing file and a blank session after
// a failed read both return true, so a caller that needs real content must look at the outcome.
bool xSessionInfo::LoadSessionFile(const std::u16string& path, xLoadOutcome* outcome) {
    filePath_ = path;
    // The file's name is the name the session was opened under: a save writes this file again
    // unless the session name is changed.
    if (!path.empty()) SplitSessionPath(path, rootFolder_, subfolder_, baseName_);
    if (path.empty() || !FileExists(path)) {
        if (outcome) *outcome = xLoadOutcome::Missing;
        return true;
    }
    xLoadOutcome result = xLoadOutcome::Loaded;
    if (ReadFileInto(path, false, &result)) {
        loaded_ = true;
        // SaveSession compares this time with the file's time to notice that the file was changed
        // in between.
        fileTime_ = FileModificationTime(path);
        // Taken after the values are read; SaveSession uses it to see whether the address was
        // edited since.
        oldIp_ = CurrentAddress();
        LoadLists();
    }
    if (outcome) *outcome = result;
    return result != xLoadOutcome::Aborted;
}

// ---------------------------------------------------------------------------------------------
// Saving

std::u16string xSessionInfo::SessionName() const {
    // Uses the session's own values, not the defaults. The stored name comes first, then the
    // file's name, then one built from the connection: SSH, box/1 and port 22 give SSH_box_1_22.
    // An empty protocol becomes TELNET and a port of 0 becomes 23.
    std::u16string name = GetValue(u"会话配置/连接配置/会话名称");
    if (!IsUnset(name)) return name;
    if (!baseName_.empty()) return baseName_;
    std::u16string protocol = GetValue(u"会话配置/连接配置/协议");
    protocol.erase(std::remove(protocol.begin(), protocol.end(), u' '), protocol.end());
    if (protocol.empty()) protocol = u"TELNET";
    std::u16string ip = GetValue(u"会话配置/连接配置/IP");
    ip.erase(std::remove(ip.begin(), ip.end(), u' '), ip.end());
    long long port = ParseDecimal(GetValue(u"会话配置/连接配置/PORT"));
    if (port == 0) port = 23;
    // The name becomes a file name: no "/" in it.
    return protocol + u"_" + ReplaceAll(ip, u"/", u"_") + u"_" + ToDecimal(port);
}

// Spaces are removed so that adding one to the address does not look like a change of address in
// SaveSession.
std::u16string xSessionInfo::CurrentAddress() const {
    std::u16string ip = GetValue(u"会话配置/连接配置/IP");
    ip.erase(std::remove(ip.begin(), ip.end(), u' '), ip.end());
    return ip;
}

std::vector<xQuickCmdItem> xSessionInfo::QuickCommandsForSave() {
    if (kind_ == Session && window_) {
        std::vector<xQuickCmdItem> list;
        xWindowMessage m;
        m.id = WM_GET_QUICK_COMMANDS;
        // The receiver fills this local vector through a raw pointer, so the message has to be
        // handled before send returns; posting it would leave a dangling pointer.
        m.data = &list;
        window_->send(m);
        return list;
    }
    // Without a window the object's own buttons are written, so a headless save keeps them.
    return quickCommands_;
}

// Expects the algorithm lists to be built and their S keys gone from values_, as BuildDocument
// arranges. Lists equal to the defaults are not written, so such sessions follow the defaults when
// those change.
void xSessionInfo::WriteLists(xDocumentWriter& writer, bool sessionRecords) {
    for (const char16_t* n : kAlgoLists) {
        if (!ListDiffersFromDefault(n)) continue;
        const auto& items = lists_[n].items;
        for (size_t i = 0; i < items.size(); ++i) {
            // Numbering starts at S1 here, whereas the quick buttons further down start at B0.
            writer.WriteKey(kAlgoPrefix + n + u"/S" + ToDecimal(static_cast<long long>(i + 1)), items[i]);
        }
    }
    if (sessionRecords) {
        for (const auto& t : triggers_) {
            if (t.builtIn) continue;
            for (const auto& f : TriggerFields()) {
                writer.WriteKey(kTriggerPrefix + u"/列表/" + t.id + u"/" + f.name, f.write(t));
            }
        }
        for (const auto& t : tunnels_) {
            for (const auto& f : TunnelFields()) {
                writer.WriteKey(kTunnelPrefix + u"/列表/" + t.id + u"/" + f.name, f.write(t));
            }
        }
    }
    // Buttons are numbered afresh by position on every save; the numbers they were loaded with
    // served only to order them.
    long long k = 0;
    for (const auto& b : QuickCommandsForSave()) {
        for (const auto& f : QuickCmdFields()) {
            writer.WriteKey(kQuickCmdPrefix + u"/B" + ToDecimal(k) + u"/" + f.name, f.write(b));
        }
        ++k;
    }
}

std::string xSessionInfo::BuildDocument() {
    // Must come first: it moves the numbered algorithm keys from values_ into the lists. Otherwise
    // they would be written as plain values and changes to the lists would be missed.
    EnsureAlgorithmListsBuilt();
    xDocumentWriter writer;
    if (kind_ == Session) {
        // Building a session document changes the object and marks it modified. SaveSession clears
        // the flag once the file is written; after a failed save it stays set.
        SetValue(kTriggerPrefix + u"/版本", u"1.0");
        SetValue(kTunnelPrefix + u"/版本", u"1.0");
    }
    for (const char16_t* n : kAlgoLists) EraseValue(kAlgoPrefix + n);
    for (const auto& [k, v] : values_) writer.WriteKey(k, v);
    WriteLists(writer, kind_ == Session);
    writer.PutAcceptedRootFirst(kind_ == Global);
    return PrintDocument(writer.doc);
}

// showMessage governs only the success message. Failures are reported where they occur, whatever
// its value, and the built-in defaults cannot be saved at all.
xSaveResult xSessionInfo::Save(bool showMessage) {
    xSaveResult r;
    if (kind_ == Session) {
        r = SaveSession();
    } else if (kind_ == Global) {
        r = SaveGlobal();
    } else {
        r.message = u"不支持的会话配置的保存功能！";
        Prompter().Message(r.message);
        return r;
    }
    if (showMessage && r.ok) Prompter().Message(r.message);
    return r;
}

// Settles the file name first, then builds the document, checks the target and writes. Members
// that describe the file may already have changed when a later step fails, and the reserved file
// then remains.
xSaveResult xSessionInfo::SaveSession() {
    auto fail = [](const std::u16string& text) {
        Prompter().Message(text);
        return xSaveResult{false, text};
    };
    xSessionTreeService* tree = g_services.tree;

    std::u16string name = SessionName();
    // Recorded before the reservation fills filePath_, so that the question about a changed
    // address is put only for sessions that already had a file.
    const bool isNew = filePath_.empty();
    if (isNew) {
        xReservation res = tree ? tree->ReserveSessionFile(name, u"") : xReservation{};
        if (!res.ok()) return fail(u"路径配置出错...");
        rootFolder_ = res.root;
        subfolder_ = res.subfolder;
        baseName_ = name = res.name;
        filePath_ = rootFolder_ + u"/" + subfolder_ + u"/" + baseName_ + u".XML";
        fileTime_ = FileModificationTime(filePath_);
    }

    const std::u16string address = CurrentAddress();
    // Asks only if the name contains the old address and not yet the new one. With box1 changed to
    // box2, SSH_box1_22 leads to the question, and Yes gives SSH_box2_22; a name without the
    // address is left alone.
    if (!isNew && address != oldIp_ && !oldIp_.empty() && name.find(oldIp_) != std::u16string::npos &&
        name.find(address) == std::u16string::npos) {
        std::u16string q = u"IP地址已更改！\n会话名称:" + name + u"\n包含有旧的IP:" + oldIp_ +
                           u"\n是否将该名称中的IP改为新的IP地址:" + address +
                           u"\n选择更改后，将会生成一个新的副本，原配置文件保留。";
        switch (Prompter().Ask(q, xButtons::YesNoCancel)) {
            case xAnswer::Yes: {
                std::u16string renamed = ReplaceAll(name, oldIp_, address);
                if (renamed == name) renamed = ReplaceAll(UpperLatin(name), UpperLatin(oldIp_), address);
                name = renamed;
                break;
            }
            case xAnswer::No: break;
            default: return fail(u"取消保存。");
        }
    }

    // A different name means a new file, and the former one stays as it is. A difference in case
    // alone keeps writing to the present file.
    if (!EqualsIgnoreCase(Trim(name), baseName_)) {
        if (subfolder_.empty() && !rootFolder_.empty()) {
            // A file opened from outside the library: the copy goes beside it.
            const std::u16string reserved = ReserveBeside(rootFolder_, Trim(name));
            if (reserved.empty()) return fail(u"会话文件无法生成！");
            baseName_ = reserved;
            filePath_ = rootFolder_ + u"/" + baseName_ + u".XML";
        } else {
            xReservation res = tree ? tree->ReserveSessionFile(name, subfolder_) : xReservation{};
            if (!res.ok()) return fail(u"路径配置出错...");
            rootFolder_ = res.root;
            subfolder_ = res.subfolder;
            baseName_ = res.name;
            filePath_ = rootFolder_ + u"/" + subfolder_ + u"/" + baseName_ + u".XML";
        }
        fileTime_ = FileModificationTime(filePath_);
        // The file carries the name it is saved under, so a later save of it writes it again.
        if (!IsUnset(GetValue(u"会话配置/连接配置/会话名称"))) SetValue(u"会话配置/连接配置/会话名称", baseName_);
    }
    // Built after the renaming above, so that the document contains the final session name.
    const std::string document = BuildDocument();

    if (!FolderExists(rootFolder_ + u"/" + subfolder_)) {
        return fail(u"未成功保存会话：" + baseName_ + u"\n因为会话目录不存在！");
    }
    int64_t onDisk = FileModificationTime(filePath_);
    // A time of 0 skips the question. Files reserved above had their time recorded at once, so
    // they do not trigger it unless something changed them since.
    if (onDisk != 0 && onDisk != fileTime_) {
        std::u16string q =
            u"此会话的配置文件在当前保存之前已被更改，是否继续保存？\n选择保存将会覆盖该配置文件，当前程序无法确定您将要覆"
            u"盖的配置文件是否为当前会话的原始配置文件。\n如不希望覆盖，请自行修改会话名后再次保存。";
        if (Prompter().Ask(q, xButtons::YesNo) != xAnswer::Yes) return fail(u"取消保存");
    }
    std::u16string why;
    // Checked before the write, so that a document that cannot be read back does not replace the
    // file on disk.
    if (!SettingsDocumentReadsBack(document, &why)) return fail(u"未成功保存会话：" + baseName_ + u"\n" + why);
    if (!WriteFileAtomically(filePath_, document)) return fail(u"未成功保存会话：" + baseName_);

    oldFormat_ = false;
    // Without the new time, the next save would take this write for a change made by someone else.
    fileTime_ = FileModificationTime(filePath_);
    // The address just saved becomes the reference, so the question about renaming is not repeated
    // for the same edit.
    oldIp_ = address;
    loaded_ = true;
    Notify(WM_SETTINGS_SAVED, 0, baseName_);
    SetModified(false);
    return {true, u"会话：" + baseName_ + u" 已保存！"};
}

// Changes one value in a file through a temporary session. That session has no window, so no
// messages are sent and the buttons written are those read from the file.
xSaveResult StoreValueInSessionFile(const std::u16string& path, std::u16string_view key, const std::u16string& value) {
    xSessionInfo session(xSessionInfo::Session);
    xLoadOutcome outcome = xLoadOutcome::Missing;
    session.LoadSessionFile(path, &outcome);
    const std::u16string name = session.BaseName().empty() ? path : session.BaseName();
    // Stops on every outcome but Loaded, including a user's Yes to a blank session; otherwise an
    // unreadable file would be replaced by one holding little more than the new value.
    if (outcome != xLoadOutcome::Loaded) return {false, u"未成功保存会话：" + name + u"\n会话文件无法读取"};
    session.SetValue(key, value);
    const std::string document = session.BuildDocument();
    std::u16string why;
    if (!SettingsDocumentReadsBack(document, &why)) return {false, u"未成功保存会话：" + name + u"\n" + why};
    if (!WriteFileAtomically(path, document)) return {false, u"未成功保存会话：" + name};
    return {true, u"会话：" + name + u" 已保存！"};
}

xSaveResult xSessionInfo::SaveGlobal() {
    auto fail = [](const std::u16string& text) {
        Prompter().Message(text);
        return xSaveResult{false, text};
    };
    const std::string document = BuildDocument();
    // Needed when no global file path was set by loading. The path then stays set for later loads
    // and saves.
    if (filePath_.empty()) {
        std::u16string root = g_services.tree ? g_services.tree->RootFolder() : std::u16string();
        if (root.empty()) return fail(u"程序配置路径出错，不能保存");
        filePath_ = root + u"/" + kGlobalConfigName + u".XML";
    }
    std::u16string why;
    if (!SettingsDocumentReadsBack(document, &why) || !WriteFileAtomically(filePath_, document)) {
        return fail(u"未成功保存全局配置");
    }
    // Recorded after the write so that it describes the file just written.
    fileTime_ = FileModificationTime(filePath_);
    loaded_ = true;
    SetModified(false);
    return {true, u"全局配置 已保存！"};
}
