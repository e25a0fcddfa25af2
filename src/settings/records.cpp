/*
 * Supplies the tables that turn triggers, tunnels and quick-command buttons into named text fields
 * and back, and builds the predefined login triggers. Each table entry pairs a field name with a
 * write and a read function, and the small helpers at the top hold the conversions these share for
 * flags, one-line text and integers. A table is built on the first call and then handed out by
 * reference, while the trigger list is a new vector on every call.
 */
#include "settings/records.h"

#include <cstdint>

#include "base/text.h"

namespace {
std::u16string Flag(bool b) { return b ? u"1" : u"0"; }
// Yes/no fields read as yes only when the text is exactly "1" (after trimming where noted).
bool IsOne(const std::u16string& v) { return Trim(v) == u"1"; }
// Line feeds are removed, not replaced by a space, and the ends are trimmed afterwards: "a\nb "
// becomes "ab".
std::u16string WithoutLineFeeds(const std::u16string& v) { return Trim(ReplaceAll(v, u"\n", u"")); }
int ToInt(const std::u16string& v) {
    long long n = ParseDecimal(Trim(v));
    // Clamps before narrowing, because a plain cast of a larger number would give an unrelated
    // value: 3000000000 becomes 2147483647.
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int>(n);
}
}  // namespace

const std::vector<xRecordField<xTriggerItem>>& TriggerFields() {
    using T = xTriggerItem;
    // The identifier has no reader, so code that loads a record must set id itself. Reading
    // 会话打开时启用 sets both enableOnOpen and the running state enabled, but writing looks at
    // enableOnOpen alone, so switching a trigger during a run does not change what is written.
    // builtIn and stopTaskOnDisconnect have no entry here.
    static const std::vector<xRecordField<T>> fields = {
        {u"标识", [](const T& t) { return t.id; }, nullptr},
        {u"分类名", [](const T& t) { return t.category; },
         [](T& t, const std::u16string& v) { t.category = WithoutLineFeeds(v); }},
        {u"描述", [](const T& t) { return t.description; }, [](T& t, const std::u16string& v) { t.description = v; }},
        {u"触发字符串", [](const T& t) { return t.pattern; }, [](T& t, const std::u16string& v) { t.pattern = v; }},
        {u"发送字符串", [](const T& t) { return t.sendString; },
         [](T& t, const std::u16string& v) { t.sendString = v; }},
        {u"会话打开时启用", [](const T& t) { return Flag(t.enableOnOpen); },
         [](T& t, const std::u16string& v) { t.enableOnOpen = t.enabled = IsOne(v); }},
        {u"触发时机", [](const T& t) { return ToDecimal(t.timing); },
         [](T& t, const std::u16string& v) {
             long long n = ParseDecimal(Trim(v));
             t.timing = static_cast<unsigned>(n);
         }},
        {u"触发后关闭", [](const T& t) { return Flag(t.disableAfterFiring); },
         [](T& t, const std::u16string& v) { t.disableAfterFiring = IsOne(v); }},
    };
    return fields;
}

const std::vector<xRecordField<TunnelRecord>>& TunnelFields() {
    using T = TunnelRecord;
    // Category and address texts lose their line feeds on reading, while the description is taken
    // unchanged. The running-state members have no entry, so they keep their defaults after a
    // load.
    static const std::vector<xRecordField<T>> fields = {
        {u"标识", [](const T& t) { return t.id; }, nullptr},
        {u"类型", [](const T& t) { return ToDecimal(t.kind); }, [](T& t, const std::u16string& v) { t.kind = ToInt(v); }},
        {u"分类名", [](const T& t) { return t.category; },
         [](T& t, const std::u16string& v) { t.category = WithoutLineFeeds(v); }},
        {u"描述", [](const T& t) { return t.description; }, [](T& t, const std::u16string& v) { t.description = v; }},
        {u"本地监听IP", [](const T& t) { return t.localListenIp; },
         [](T& t, const std::u16string& v) { t.localListenIp = WithoutLineFeeds(v); }},
        {u"本地监听端口", [](const T& t) { return ToDecimal(t.localListenPort); },
         [](T& t, const std::u16string& v) { t.localListenPort = ToInt(v); }},
        {u"本地目标IP", [](const T& t) { return t.localTargetIp; },
         [](T& t, const std::u16string& v) { t.localTargetIp = WithoutLineFeeds(v); }},
        {u"本地目标端口", [](const T& t) { return ToDecimal(t.localTargetPort); },
         [](T& t, const std::u16string& v) { t.localTargetPort = ToInt(v); }},
        {u"远程监听IP", [](const T& t) { return t.remoteListenIp; },
         [](T& t, const std::u16string& v) { t.remoteListenIp = WithoutLineFeeds(v); }},
        {u"远程监听端口", [](const T& t) { return ToDecimal(t.remoteListenPort); },
         [](T& t, const std::u16string& v) { t.remoteListenPort = ToInt(v); }},
        {u"远程目标IP", [](const T& t) { return t.remoteTargetIp; },
         [](T& t, const std::u16string& v) { t.remoteTargetIp = WithoutLineFeeds(v); }},
        {u"远程目标端口", [](const T& t) { return ToDecimal(t.remoteTargetPort); },
         [](T& t, const std::u16string& v) { t.remoteTargetPort = ToInt(v); }},
    };
    return fields;
}

const std::vector<xRecordField<xQuickCmdItem>>& QuickCmdFields() {
    using T = xQuickCmdItem;
    // Flags here are compared without trimming, unlike IsOne: " 1" reads as no in this table but
    // as yes for a trigger. Only the group is trimmed.
    static const std::vector<xRecordField<T>> fields = {
        {u"标题", [](const T& t) { return t.title; }, [](T& t, const std::u16string& v) { t.title = v; }},
        {u"内容", [](const T& t) { return t.content; }, [](T& t, const std::u16string& v) { t.content = v; }},
        {u"类型", [](const T& t) { return t.type; }, [](T& t, const std::u16string& v) { t.type = v; }},
        {u"分组", [](const T& t) { return t.group; }, [](T& t, const std::u16string& v) { t.group = Trim(v); }},
        {u"无换行", [](const T& t) { return Flag(t.noLineBreak); },
         [](T& t, const std::u16string& v) { t.noLineBreak = v == u"1"; }},
        {u"转义", [](const T& t) { return Flag(t.escape); }, [](T& t, const std::u16string& v) { t.escape = v == u"1"; }},
    };
    return fields;
}

std::vector<xTriggerItem> BuiltInTriggers() {
    // Sized up front so that the references taken below stay valid; growing the vector while they
    // are in use could move its elements.
    std::vector<xTriggerItem> list(3);
    auto& user = list[0];
    user.id = u"Sys-Login-UserName";
    user.category = u"登录";
    user.description = u"Sock连接成功后出现Login:或Username:提示行时触发";
    // The letter pairs make the match ignore case, and the ending :\s*$ accepts a prompt only at
    // the end of the text. "login: " matches, "Login: bob" does not.
    user.pattern = u"\\S*[Ll][Oo][Gg][Ii][Nn]:\\s*$|\\S*[Uu][Ss][Ee][Rr][Nn][Aa][Mm][Ee]:\\s*$";
    user.sendString = u"CompStr [$username@trim]\ncomp!=\niftrue Sendln [$username]";
    user.timing = 1;
    user.disableAfterFiring = true;
    auto& pass = list[1];
    pass.id = u"Sys-Login-Password";
    pass.category = u"登录";
    pass.description = u"Sock连接成功后出现Password:提示行时触发";
    pass.pattern = u"\\S*[Pp][Aa][Ss][Ss][Ww][Oo][Rr][Dd]:\\s*$";
    pass.sendString = u"CompStr [$password@trim]\ncomp!= \niftrue Sendln [$password]\nTrig- 登录";
    pass.timing = 1;
    pass.disableAfterFiring = true;
    auto& conn = list[2];
    conn.id = u"Sys-OpenAndCloseLoginTrig";
    conn.category = u"连接";
    conn.description = u"Sock连接到IP:Port成功时触发";
    conn.pattern = u"^Connected$";
    // The name 登录 in these scripts is the category of the two login entries above; renaming the
    // category means changing the scripts too.
    conn.sendString = u"Trig+ 登录\nwait 3000\nTrig- 登录";
    conn.timing = 8;
    // Unlike the two login triggers this one stays armed after firing, so a later connection can
    // fire it again.
    conn.disableAfterFiring = false;
    // Its task ends with the connection: left running across a quick reconnect, its closing
    // "Trig- 登录" would switch off the login triggers of the new connection.
    conn.stopTaskOnDisconnect = true;
    for (auto& t : list) {
        t.builtIn = true;
        t.enableOnOpen = t.enabled = true;
    }
    return list;
}
