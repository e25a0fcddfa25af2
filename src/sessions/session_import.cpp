#include "sessions/session_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/codepage.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/prompter.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/tree_files.h"
#include "sessions/session_tree.h"

namespace {

// Blanks after "=" are spaces and tabs only: an empty value never reaches into the next line.
const char* const kProtocolPattern = R"(^\s*S:"\s*Protocol\s*Name\s*"\s*=[ \t]*(\S*)[\r])";
const char* const kHostPattern = R"(^\s*S:"\s*Hostname\s*"\s*=[ \t]*(\S*)[\r])";
const char* const kTelnetPortPattern = R"(^\s*D:"\s*Port\s*"\s*=[ \t]*(\S*)[\r])";
const char* const kUserPattern = R"(^\s*S:"\s*Username\s*"\s*=[ \t]*(\S*)[\r])";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The lines that can hold a setting: after leading blanks they begin with S:" or D:". Each is
// given with the carriage return that ends it (the expressions need it after the value). Lines
// end at a carriage return, a line feed or both, as "^" sees them. The expressions are run on
// these lines one at a time, so a file costs time in proportion to its size: run on the whole
// text, each leading "^\s*" rescanned every following blank line from every line start.
std::vector<std::string_view> SettingLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        size_t i = start;
        while (i < end && IsBlank(text[i])) ++i;
        if (end - i >= 3 && (text[i] == 'S' || text[i] == 'D') && text[i + 1] == ':' && text[i + 2] == '"') {
            lines.push_back(text.substr(start, end - start + (end < text.size() && text[end] == '\r' ? 1 : 0)));
        }
        start = end;
        if (start < text.size() && text[start] == '\r') ++start;
        if (start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

// Takes control characters (other than tab) out of a value: a session file must read back what
// was written, and its reader stops at a NUL. True when something was taken out.
bool DropControls(std::string& value) {
    const size_t before = value.size();
    value.erase(std::remove_if(value.begin(), value.end(),
                               [](char c) {
                                   const unsigned char u = static_cast<unsigned char>(c);
                                   return (u < 0x20 && u != '\t') || u == 0x7F;
                               }),
                value.end());
    return value.size() != before;
}

// The first capture of the first line that matches, or nullopt.
std::optional<std::string> FirstCapture(const std::string& pattern, const std::vector<std::string_view>& lines) {
    std::optional<xRegex> re = xRegex::Compile(pattern, xRegex::Multiline);
    if (!re) return std::nullopt;
    std::vector<std::string> groups;
    for (std::string_view line : lines) {
        if (re->Search(line, &groups) && groups.size() >= 2) return groups[1];
    }
    return std::nullopt;
}

std::u16string FromUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned char a = static_cast<unsigned char>(bytes[i]);
        const unsigned char b = static_cast<unsigned char>(bytes[i + 1]);
        text.push_back(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
    }
    return text;
}

std::u16string FileNameOf(const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

bool IdentityOf(const std::u16string& path, uint64_t& device, uint64_t& inode) {
    struct stat st;
    if (::stat(NativePath(path).c_str(), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

}  // namespace

std::string IniTextForMatching(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return ToGbk(FromCodePage(65001, bytes.substr(3)));
    if (bytes.substr(0, 2) == "\xFF\xFE") return ToGbk(FromUtf16(bytes.substr(2), false));
    if (bytes.substr(0, 2) == "\xFE\xFF") return ToGbk(FromUtf16(bytes.substr(2), true));
    return std::string(bytes);
}

xIniSession ReadIniSession(std::string_view fileBytes) {
    xIniSession ini;
    const std::string text = IniTextForMatching(fileBytes);
    const std::vector<std::string_view> lines = SettingLines(text);
    std::optional<std::string> protocol = FirstCapture(kProtocolPattern, lines);
    if (protocol && DropControls(*protocol)) ini.droppedControls = true;
    if (!protocol || protocol->empty()) return ini;
    ini.recognised = true;
    ini.protocol = *protocol;
    const std::u16string key = UpperLatin(Trim(FromGbk(*protocol)));
    // Only one of the four names reaches the port expression, so the value can never change it.
    ini.supported = key == u"SSH" || key == u"SSH1" || key == u"SSH2" || key == u"TELNET";
    if (!ini.supported) return ini;
    ini.host = FirstCapture(kHostPattern, lines).value_or("");
    ini.userName = FirstCapture(kUserPattern, lines).value_or("");
    if (DropControls(ini.host)) ini.droppedControls = true;
    if (DropControls(ini.userName)) ini.droppedControls = true;
    const std::string portPattern = key == u"TELNET"
                                        ? std::string(kTelnetPortPattern)
                                        : R"(^\s*D:"\s*\[)" + *protocol + R"(\] Port\s*"\s*=[ \t]*(\S*)[\r])";
    if (std::optional<std::string> port = FirstCapture(portPattern, lines)) {
        // Hexadecimal digits from the start of the value; anything outside 1 … 65535 is no port.
        unsigned long long value = 0;
        for (char c : *port) {
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else break;
            value = value * 16 + static_cast<unsigned>(digit);
            if (value > 65535) break;
        }
        if (value >= 1 && value <= 65535) ini.port = static_cast<long>(value);
    }
    return ini;
}

std::string BuildImportedSession(const std::u16string& sessionName, const xIniSession& ini) {
    TiXmlDocument doc;
    auto* top = new TiXmlElement(ToGbk(u"会话配置"));
    doc.LinkEndChild(top);
    auto* connection = new TiXmlElement(ToGbk(u"连接配置"));
    top->LinkEndChild(connection);
    auto add = [&](const std::u16string& name, const std::string& value) {
        auto* e = new TiXmlElement(ToGbk(name));
        e->LinkEndChild(new TiXmlText(value));
        connection->LinkEndChild(e);
    };
    add(u"仿真模式", "xterm");
    add(u"会话名称", ToGbk(sessionName));
    add(u"协议", ini.protocol);
    add(u"IP", ini.host);
    add(u"PORT", ini.port ? std::to_string(*ini.port) : std::string());
    add(u"USERNAME", ini.userName);
    add(u"信息", ToGbk(u"从其它会话信息中导入"));
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    doc.Accept(&printer);
    return printer.Str();
}

std::pair<int, std::u16string> xSessionImporter::ImportOneFile(const std::u16string& path, bool confirm,
                                                               const std::u16string& targetFolder) {
    std::string bytes;
    const xReadStatus status = ReadWholeFile(path, bytes);
    if (status != xReadStatus::Ok && status != xReadStatus::Empty) return {kImportError, path + u"文件无法打开/读取！"};
    std::u16string name = FileNameOf(path);
    if (const size_t dot = name.rfind(u'.'); dot != std::u16string::npos) name.erase(dot);
    name = Trim(name);
    // ".ini" alone (or "..ini") names no session: its file would be hidden and nameless.
    if (!IsSafeSessionName(name)) return {kImportError, path + u" 文件名不能用作会话名称！"};

    const xIniSession ini = ReadIniSession(bytes);
    if (!ini.recognised) return {kImportError, path + u" 配置文件无法识别！"};
    if (!ini.supported) return {kImportError, path + u" 协议:" + FromGbk(ini.protocol) + u" 不支持"};

    if (confirm && !ini.host.empty()) {
        const std::u16string question = u"是否导入:" + name + u"\n协议:\t" + UpperLatin(FromGbk(ini.protocol)) +
                                        u"\nIP:\t" + FromGbk(ini.host) + u"\n端口:\t" +
                                        ToDecimal(ini.port.value_or(0)) + u"\n用户名:\t" + FromGbk(ini.userName);
        switch (prompter_.Ask(question, xButtons::YesNoCancel)) {
            case xAnswer::Yes: break;
            case xAnswer::No: return {kImportSkipped, path + u" 不导入！"};
            default: return {kImportStop, path + u" 用户操作取消！"};
        }
    }
    const std::u16string written = targetFolder + u"/" + name + u".xml";
    if (!WriteFileAtomically(written, BuildImportedSession(name, ini))) {
        return {kImportStop, u"无法写入会话配置文件:" + written};
    }
    if (ini.droppedControls) log_(path + u" 中的控制字符已删除。");
    return {kImportDone, u""};
}

bool xSessionImporter::ImportFile(const xImportRequest& request, const std::u16string& targetFolder) {
    auto [result, message] = ImportOneFile(request.path, request.confirmEach, targetFolder);
    log_(result == kImportDone ? request.path + u" 已导入。" : message);
    return result != kImportStop;
}

bool xSessionImporter::ImportFolder(const xImportRequest& request, const std::u16string& targetFolder) {
    if (!IdentityOf(targetFolder, targetDevice_, targetInode_)) {
        if (!MakeFolders(targetFolder) || !IdentityOf(targetFolder, targetDevice_, targetInode_)) {
            log_(u"无法创建会话目录:" + targetFolder);
            return false;
        }
    }
    std::u16string source = request.path;
    while (source.size() > 1 && source.back() == u'/') source.pop_back();
    return WalkFolder(request, source, targetFolder);
}

bool xSessionImporter::WalkFolder(const xImportRequest& request, const std::u16string& source,
                                  const std::u16string& target) {
    if (!MakeFolders(target)) {
        log_(u"无法创建会话目录:" + target);
        return false;
    }
    DIR* d = ::opendir(NativePath(source).c_str());
    if (!d) return true;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    const bool iniPattern = request.pattern == u"*.ini";
    // An error is counted; after more than ten the user is asked whether to go on.
    auto countError = [&] {
        if (++errors_ <= 10) return true;
        if (prompter_.Ask(u"导入时发生过多错误，是否继续导入？", xButtons::YesNo) != xAnswer::Yes) return false;
        errors_ = 0;
        return true;
    };
    for (const std::string& raw : names) {
        const std::u16string name = FileNameText(raw);
        const std::u16string path = source + u"/" + name;
        struct stat st;
        if (::lstat(NativePath(path).c_str(), &st) != 0) continue;
        // A name that is not UTF-8 cannot become a session name (the session files are written in
        // code page 936): it is logged as failed, file or folder.
        if (HasRawBytes(name) && (S_ISDIR(st.st_mode) ? request.includeSubfolders
                                                       : name.size() >= 4 && LowerLatin(name.substr(name.size() - 4)) == u".ini")) {
            log_(DisplayName(path) + u" 名称不是有效的UTF-8编码，未导入！");
            if (!countError()) return false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The folder written into is never read, and links to folders are not followed.
            if (!request.includeSubfolders) continue;
            if (st.st_dev == targetDevice_ && st.st_ino == targetInode_) continue;
            if (!WalkFolder(request, path, target + u"/" + name)) return false;
            continue;
        }
        if (S_ISLNK(st.st_mode) && (::stat(NativePath(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode))) continue;
        const bool matches = iniPattern && name.size() >= 4 && LowerLatin(name.substr(name.size() - 4)) == u".ini";
        if (!matches) {
            if (++mismatches_ >= 11) {
                if (prompter_.Ask(u"导入时发生找到过多的不匹配文件，是否继续导入？", xButtons::YesNo) != xAnswer::Yes) {
                    return false;
                }
                mismatches_ = 0;
            }
            continue;
        }
        auto [result, message] = ImportOneFile(path, request.confirmEach, target);
        switch (result) {
            case kImportSkipped: log_(message); break;
            case kImportDone: log_(path + u" 已导入。"); break;
            case kImportStop: log_(message); return false;
            default:
                log_(message);
                if (!countError()) return false;
                break;
        }
    }
    return true;
}

bool RunSessionImport(xSessionTree& tree, xPrompter& prompter, const xImportRequest& request,
                      const xSessionImporter::Log& log) {
    const std::u16string folder = tree.MakeImportFolder();
    if (folder.empty()) {
        log(u"无法创建导入会话目录，请检查后再继续！");
        return false;
    }
    xSessionImporter importer(prompter, log);
    importer.ResetCounters();
    const std::u16string target = tree.RootFolder() + u"/" + folder;
    if (request.folderMode) importer.ImportFolder(request, target);
    else importer.ImportFile(request, target);
    tree.Refresh(folder);
    return true;
}
