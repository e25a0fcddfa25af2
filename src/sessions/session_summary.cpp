/*
 * Turns a session file into the summary shown for it, by two routes. The quick one parses the XML,
 * walks its leaves and picks up three values; it gives false for a serial session or a file it
 * cannot handle, and the other route then loads a settings object while questions are silenced.
 * For a session that is not serial both build the message with the same labels in the same order,
 * so the text has one layout whichever route read it.
 */
#include "sessions/session_summary.h"

#include <sys/stat.h>

#include <tinyxml.h>

#include <functional>

#include "base/codepage.h"
#include "base/files.h"
#include "base/prompter.h"
#include "base/text.h"
#include "settings/session_info.h"
#include "settings/settings_xml.h"

namespace {

// The three values a summary of an ordinary session file needs, read without building a settings
// object (a large library reads thousands of them for one find). The leaves are taken as the
// settings store takes them: key paths normalised, the last of equal keys winning. Anything
// unusual (a file that does not read or parse, another first element, a serial session) gives
// false, and the settings store reads the file instead.
bool ReadPlainSummary(const std::u16string& file, std::u16string& protocol, std::u16string& ip,
                      std::u16string& port, xFileStamp* read) {
    std::string raw;
    struct stat st{};
    // `st` is filled by this same read. `*read` is set from it before the parsing, so it can hold
    // a stamp even when a later check gives false.
    if (ReadWholeFile(file, raw, 64u << 20, &st) != xReadStatus::Ok) return false;
    *read = xFileStamp::Of(st);
    TiXmlDocument doc;
    if (!ParseSettingsDocument(doc, raw, TIXML_DEFAULT_ENCODING, nullptr)) return false;
    const TiXmlElement* first = doc.FirstChildElement();
    if (!first || FromGbk(first->Value()) != u"会话配置") return false;
    static const std::u16string kProtocol = u"会话配置/连接配置/协议", kIp = u"会话配置/连接配置/IP",
                                kPort = u"会话配置/连接配置/PORT";
    std::string path;
    // `path` is one buffer shared by all levels: a child's name is appended, the child walked, and
    // the buffer cut back to its old length for the next sibling. An element with child elements
    // is not a leaf, so its own text is ignored.
    std::function<void(const TiXmlElement*)> walk = [&](const TiXmlElement* e) {
        if (e->FirstChildElement()) {
            for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
                const size_t length = path.size();
                path += '/';
                path += c->Value();
                walk(c);
                path.resize(length);
            }
            return;
        }
        const std::u16string key = xSessionInfo::NormalizeKey(FromGbk(path));
        std::u16string* into = key == kProtocol ? &protocol : key == kIp ? &ip : key == kPort ? &port : nullptr;
        if (!into) return;
        // A comment inside an element splits its text into several nodes, so they are joined. The
        // result replaces the earlier value; an empty last leaf therefore clears it.
        std::string text;
        for (const TiXmlNode* n = e->FirstChild(); n; n = n->NextSibling()) {
            if (const TiXmlText* t = n->ToText()) text += t->Value();
        }
        *into = FromGbk(text);
    };
    // Every top-level element is walked, though only the first had its name checked.
    for (const TiXmlElement* e = doc.FirstChildElement(); e; e = e->NextSiblingElement()) {
        path = e->Value();
        walk(e);
    }
    // Tested after the walk because a later protocol leaf can replace an earlier one. On false the
    // output strings may already be filled.
    return !EqualsIgnoreCase(Trim(protocol), u"SERIAL");
}

}  // namespace

std::map<std::u16string, std::u16string> MakeSummary(const std::u16string& name, std::u16string protocol,
                                                     std::u16string message) {
    return {{u"名称", name}, {u"协议", std::move(protocol)}, {u"MSG", std::move(message)}};
}

bool ReadPlainSummaryText(const std::u16string& file, const std::u16string& name, std::u16string& protocol,
                          std::u16string& message, xFileStamp* read) {
    std::u16string ip, port;
    if (!ReadPlainSummary(file, protocol, ip, port, read)) return false;
    message = u"名称:" + name + u"\r\n协议:" + protocol + u"\r\n地址:" + ip + u"\r\n端口:" + port;
    return true;
}

std::map<std::u16string, std::u16string> ReadStoredSummary(const std::u16string& file, const std::u16string& name) {
    // The services are shared state, so they are swapped only around the load. They must be put
    // back before this function returns, because `quiet` points to the local `silent`.
    const xSettingsServices saved = SettingsServices();
    xSilentPrompter silent(xAnswer::No);
    xSettingsServices quiet = saved;
    quiet.prompter = &silent;
    SetSettingsServices(quiet);
    xSessionInfo s;
    s.LoadSessionFile(file);
    SetSettingsServices(saved);

    std::map<std::u16string, std::u16string> summary;
    const std::u16string protocol = s.GetValue(u"会话配置/连接配置/协议");
    summary[u"名称"] = name;
    summary[u"协议"] = protocol;
    // Spaces and letter case are ignored for this choice only; the summary keeps the protocol as
    // found.
    if (!EqualsIgnoreCase(Trim(protocol), u"SERIAL")) {
        summary[u"MSG"] = u"名称:" + name + u"\r\n协议:" + protocol + u"\r\n地址:" +
                          s.GetValue(u"会话配置/连接配置/IP") + u"\r\n端口:" + s.GetValue(u"会话配置/连接配置/PORT");
    } else {
        summary[u"MSG"] = u"名称:" + name + u"\r\n协议:" + protocol + u"\r\n通信口:" + s.GetSerialName() +
                          u"\r\n波特率:" + ToDecimal(s.GetSerialBaud()) + u"\r\n数据位:" +
                          ToDecimal(s.GetSerialDataBits()) + u"\r\n校验位:" + ToDecimal(s.GetSerialParity()) +
                          u"\r\n停止位:" + ToDecimal(s.GetSerialStopBits());
    }
    return summary;
}
