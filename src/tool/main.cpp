// taliko-tool: the command-line companion of Taliko.
//
//   taliko-tool dump [--global] FILE   print a session or global configuration file as the
//                                      program reads it (secrets as stored, scrambled)
//   taliko-tool dump --defaults        every schema key with the value a fresh session reads
//
// Messages and questions of the program go to standard error; questions are answered No, so a
// file that cannot be read ends the command with a non-zero exit.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/prompter.h"
#include "base/text.h"
#include "settings/schema.h"
#include "settings/session_info.h"

namespace {

class StderrPrompter : public xPrompter {
public:
    void Message(const std::u16string& text, const std::u16string&) override { std::cerr << U8(text) << "\n"; }
    xAnswer Ask(const std::u16string& text, xButtons, const std::u16string&) override {
        std::cerr << U8(text) << "\n";
        return xAnswer::No;
    }
    int Choose(const std::u16string& text, const std::vector<std::u16string>&, const std::u16string&) override {
        std::cerr << U8(text) << "\n";
        return -1;
    }
};

// Control characters are shown as escapes so every value stays on one line.
std::string Show(const std::u16string& v) {
    std::string out;
    for (char c : U8(v)) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 32) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

template <typename Record>
void PrintRecord(const char* heading, const std::u16string& id, const Record& r,
                 const std::vector<xRecordField<Record>>& fields, const char* note = "") {
    std::cout << heading << " " << Show(id) << note << "\n";
    for (const auto& f : fields) std::cout << "    " << U8(f.name) << " = " << Show(f.write(r)) << "\n";
}

// Every schema key with the value a fresh session reads through its getter.
int DumpDefaults() {
    xSessionInfo session(xSessionInfo::Session);
    for (const auto& s : SchemaSettings()) std::cout << U8(s.key) << " = " << Show(ReadThroughGetter(session, s.key)) << "\n";
    return 0;
}

int Dump(const std::string& file, bool global) {
    StderrPrompter prompter;
    SetSettingsServices({&prompter, nullptr});
    const std::u16string path = U16(file);
    xSessionInfo* info;
    xSessionInfo session(xSessionInfo::Session);
    if (global) {
        info = &xSessionInfo::GlobalConfig();
        info->SetFilePath(path);
        std::string raw;
        FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) {
            std::cerr << "无法打开全局配置文件:" << file << "\n";
            return 1;
        }
        std::fclose(f);
        info->LoadGlobalConfiguration();
        if (!info->IsLoaded()) return 1;
    } else {
        info = &session;
        xLoadOutcome outcome;
        info->LoadSessionFile(path, &outcome);
        if (outcome == xLoadOutcome::Missing) {
            std::cerr << "会话文件<" << file << ">未找到\n";
            return 1;
        }
        if (outcome != xLoadOutcome::Loaded) return 1;
    }
    if (info->IsOldFormat()) std::cout << "# 旧格式会话文件\n";
    for (const auto& [k, v] : info->Values()) std::cout << U8(k) << " = " << Show(v) << "\n";
    for (const char16_t* n : {u"KEX", u"CIPHER", u"MAC"}) {
        auto items = info->GetList(n);
        std::cout << "[" << U8(n) << "]" << (info->ListDiffersFromDefault(n) ? "" : " (默认顺序)") << "\n";
        for (size_t i = 0; i < items.size(); ++i) std::cout << "    S" << i + 1 << " = " << Show(items[i]) << "\n";
    }
    for (const auto& t : info->Triggers()) {
        PrintRecord("[触发器]", t.id, t, TriggerFields(), t.builtIn ? " (内置)" : "");
    }
    for (const auto& t : info->Tunnels()) PrintRecord("[隧道]", t.id, t, TunnelFields());
    size_t k = 0;
    for (const auto& b : info->QuickCommands()) {
        PrintRecord("[快捷按钮]", u"B" + ToDecimal(static_cast<long long>(k++)), b, QuickCmdFields());
    }
    return 0;
}

int Usage() {
    std::cerr << "用法:\n"
                 "  taliko-tool dump [--global] FILE    显示会话文件或全局配置文件的内容\n"
                 "  taliko-tool dump --defaults         显示新会话经各项读取规则得到的默认值\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage();
    // The built-in defaults come from the schema, as in the application.
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    if (args[0] == "dump") {
        bool global = false;
        std::string file;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--global") global = true;
            else if (args[i] == "--defaults") return args.size() == 2 ? DumpDefaults() : Usage();
            else if (file.empty()) file = args[i];
            else return Usage();
        }
        if (file.empty()) return Usage();
        // The global configuration file is recognised by its name as well.
        const std::string base = file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
        if (base == "全局配置.XML") global = true;
        return Dump(file, global);
    }
    return Usage();
}
