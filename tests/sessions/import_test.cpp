// Importing another program's ".ini" session files: what one file yields in every encoding and
// line ending, the messages of a failed file, and folder imports with their questions.
#include "sessions/session_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "base/codepage.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/text.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace {

// A source file: one "name=value" line per entry, joined by `eol`.
std::string Ini(const std::vector<std::string>& lines, const std::string& eol = "\r\n") {
    // The ending follows every entry, the final one included, so with the default each value has a
    // CR after it. The LF-only cases use the same entries without that CR and expect them not to
    // be recognised.
    std::string text;
    for (const std::string& line : lines) text += line + eol;
    return text;
}

// Writes the byte order mark and then each code unit as two bytes, so 主 (U+4E3B) becomes 4E 3B in
// big-endian and 3B 4E in little-endian order. A surrogate pair would go out as two units, each
// swapped on its own.
std::string Utf16(const std::u16string& text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
        // Splitting by shift and mask keeps the result independent of the byte order of the
        // machine that runs the test.
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        // The braces build a string from a list of two characters, so the zero high byte of an
        // ASCII letter is stored like any other byte instead of ending the text.
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// The two port lines differ on purpose: hexadecimal 16 is 22 and hexadecimal 17 is 23. A test that
// expects 22 therefore also shows that the line named after the protocol was taken and not the
// plain one.
const std::vector<std::string> kSsh2 = {
    R"(S:"Protocol Name"=SSH2)", R"(S:"Hostname"=10.1.2.3)", R"(D:"[SSH2] Port"=00000016)",
    R"(S:"Username"=root)", R"(D:"Port"=00000017)"};

}  // namespace

// A file is recognised once it has a non-empty protocol value with a CR after it, and supported
// when the import can handle that protocol, so RDP is recognised but unsupported. The protocol
// also selects the port line: SSH2 reads "[SSH2] Port", TELNET reads plain "Port". Values are
// hexadecimal, so 00000100 is 256, and 00010000 is 65536, one above the highest port, which leaves
// the port empty.
TEST(IniSession, ReadsEachProtocolLineEndingAndEncoding) {
    struct Case {
        const char* what;
        std::string bytes;
        bool recognised, supported;
        std::string protocol, host, user;
        long port;  // 0: none
    } cases[] = {
        {"SSH2, CR LF, hexadecimal port", Ini(kSsh2), true, true, "SSH2", "10.1.2.3", "root", 22},
        {"LF only: no value is followed by CR", Ini(kSsh2, "\n"), false, false, "", "", "", 0},
        {"TELNET takes the plain port line",
         Ini({R"( S:" Protocol Name "  =  telnet)", R"(S:"Hostname"=h)", R"(D:"Port"=00000017)"}), true, true,
         "telnet", "h", "", 23},
        {"SSH1 takes its own port line",
         Ini({R"(S:"Protocol Name"=SSH1)", R"(D:"[SSH2] Port"=00000016)", R"(D:"[SSH1] Port"=00000100)"}), true, true,
         "SSH1", "", "", 256},
        {"unsupported protocol", Ini({R"(S:"Protocol Name"=RDP)", R"(S:"Hostname"=h)"}), true, false, "RDP", "", "", 0},
        {"a protocol that would break the port pattern",
         Ini({R"(S:"Protocol Name"=SSH()", R"(D:"[SSH(] Port"=00000016)"}), true, false, "SSH(", "", "", 0},
        {"empty protocol", Ini({R"(S:"Protocol Name"=)"}), false, false, "", "", "", 0},
        {"an empty protocol never takes the next line", Ini({R"(S:"Protocol Name"=)", R"(S:"Hostname"=h)"}), false,
         false, "", "", "", 0},
        {"an empty user name never takes the next line",
         Ini({R"(S:"Protocol Name"=SSH2)", R"(S:"Username"=)", R"(S:"Hostname"=10.0.0.1)"}), true, true, "SSH2",
         "10.0.0.1", "", 0},
        {"spaces and tabs after = are blanks",
         Ini({"S:\"Protocol Name\"= \tTELNET", "S:\"Hostname\"=\t h", "D:\"Port\"=  17"}), true, true, "TELNET", "h",
         "", 23},
        {"ports outside 1..65535 are none",
         Ini({R"(S:"Protocol Name"=TELNET)", R"(D:"Port"=00010000)"}), true, true, "TELNET", "", "", 0},
        {"port zero is none", Ini({R"(S:"Protocol Name"=TELNET)", R"(D:"Port"=00000000)"}), true, true, "TELNET", "", "", 0},
        {"a blank in a value leaves it empty",
         Ini({R"(S:"Protocol Name"=SSH)", R"(S:"Hostname"=a b)", R"(S:"Username"=x y)", R"(D:"[SSH] Port"=16)"}),
         true, true, "SSH", "", "", 22},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + Ini({R"(S:"Protocol Name"=SSH2)", "S:\"Username\"=\xE7\x94\xA8\xE6\x88\xB7"}),
         true, true, "SSH2", "", ToGbk(u"用户"), 0},
        {"UTF-16 LE with its mark",
         Utf16(U16(Ini({R"(S:"Protocol Name"=SSH2)", R"(S:"Hostname"=主机)", R"(D:"[SSH2] Port"=00000016)"})), false),
         true, true, "SSH2", ToGbk(u"主机"), "", 22},
        {"UTF-16 BE with its mark", Utf16(U16(Ini({R"(S:"Protocol Name"=TELNET)", R"(S:"Hostname"=h)"})), true), true,
         true, "TELNET", "h", "", 0},
        {"hostile 100 KB line before the values",
         Ini({"S:\"Hostname\"=" + std::string(100 * 1024, 'x') + " " + std::string(100, ' '), R"(S:"Protocol Name"=SSH2)",
              R"(S:"Hostname"=ok)"}),
         true, true, "SSH2", "ok", "", 0},
    };
    for (const Case& c : cases) {
        // Hosts and user names are compared as GBK bytes whatever encoding the source had, which
        // is why the expected Chinese values in the table go through ToGbk.
        const xIniSession ini = ReadIniSession(c.bytes);
        EXPECT_EQ(ini.recognised, c.recognised) << c.what;
        EXPECT_EQ(ini.supported, c.supported) << c.what;
        // For an unrecognised file the remaining fields carry no promise, so the empty strings and
        // zeros in those rows are placeholders that are not compared.
        if (!c.recognised) continue;
        EXPECT_EQ(ini.protocol, c.protocol) << c.what;
        EXPECT_EQ(ini.host, c.host) << c.what;
        EXPECT_EQ(ini.userName, c.user) << c.what;
        // The port is an optional, and an empty one is turned into 0 here to match the table's
        // "none".
        EXPECT_EQ(ini.port.value_or(0), c.port) << c.what;
    }
}

TEST(IniSession, AHundredKilobyteValueEndsAsNoMatchNotACrash) {
    // One value of 100 KB that the expressions have to walk to its end.
    const std::string bytes = "S:\"Protocol Name\"=" + std::string(100 * 1024, 'S') + "\r\n";
    const xIniSession ini = ReadIniSession(bytes);
    // The long value is not empty, so the file still counts as recognised; it names no protocol
    // the import handles, so supported is false.
    EXPECT_TRUE(ini.recognised);
    EXPECT_FALSE(ini.supported);
}

// Gives each test its own program folder, a prompter with scripted answers and a log. Sources
// normally go below "src" in the temporary folder, outside the program folder, so an import's
// output does not mix with its input.
class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings keep static state for the whole process. It is reset here and again in
        // TearDown, so neither an earlier test nor this one can influence the next.
        xSessionInfo::ResetStatics();
        root = tmp.upath() + u"/Taliko文件";
        // The tests select 会话 in the tree as the place for the import's new folder, so it has to
        // exist before a tree is built on this root.
        ASSERT_TRUE(MakeFolders(root + u"/会话"));
        SetSettingsServices({&prompter, nullptr});
    }
    void TearDown() override {
        // The services hold a pointer to this fixture's prompter, which is destroyed after
        // TearDown, so the pointer must be withdrawn first.
        SetSettingsServices({});
        xSessionInfo::ResetStatics();
    }
    std::u16string Source(const std::string& rel, const std::string& bytes) { return U16(tmp.write("src/" + rel, bytes)); }
    std::u16string Read(const std::u16string& path) const {
        std::string out;
        ReadWholeFile(path, out);
        // Session files are written in GBK, so their bytes are decoded before they are compared
        // with UTF-16 text.
        return FromGbk(out);
    }
    // Runs an import as the dialog does, with the log collected.
    bool Run(xSessionTree& tree, const xImportRequest& request) {
        // Clearing first means the log describes one run, which lets a test import twice and
        // compare each log in full.
        log.clear();
        return RunSessionImport(tree, prompter, request, [this](const std::u16string& line) { log.push_back(line); });
    }

    TempDir tmp;
    std::u16string root;
    ScriptedPrompter prompter;
    std::vector<std::u16string> log;
};

TEST_F(ImportTest, OneFileBecomesASessionInAFreshFolder) {
    const std::u16string file = Source("my host.ini", Ini(kSsh2));
    ASSERT_TRUE(MakeFolders(root + u"/会话/_导入的会话"));  // taken: the next name is used
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    xImportRequest request;
    request.path = file;
    ASSERT_TRUE(Run(tree, request));
    EXPECT_EQ(log, std::vector<std::u16string>{file + u" 已导入。"});
    // The import leaves its new folder selected. The selection also decides where the next import
    // goes, so a test that runs two must keep this in mind.
    EXPECT_EQ(tree.SelectedPath(), u"会话/_导入的会话1");
    const std::u16string written = Read(root + u"/会话/_导入的会话1/my host.xml");
    // The whole text is compared, so element order and indentation count too. The session name is
    // the file name without ".ini", and the port appears in decimal.
    EXPECT_EQ(written,
              u"<会话配置>\n    <连接配置>\n        <仿真模式>xterm</仿真模式>\n        <会话名称>my host</会话名称>\n"
              u"        <协议>SSH2</协议>\n        <IP>10.1.2.3</IP>\n        <PORT>22</PORT>\n"
              u"        <USERNAME>root</USERNAME>\n        <信息>从其它会话信息中导入</信息>\n    </连接配置>\n</会话配置>\n");
    // The program reads it back as a session.
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(root + u"/会话/_导入的会话1/my host.xml"));
    EXPECT_EQ(s.GetPort(), 22);
    EXPECT_EQ(s.GetIp(), u"10.1.2.3");
    EXPECT_NE(tree.Item(u"会话/_导入的会话1/my host"), nullptr);

    // Without a selected folder nothing is made.
    tree.Select(u"会话/_导入的会话1/my host");
    // The request is the same one that succeeded above; what changed is the selection, now a
    // session and not a folder.
    EXPECT_FALSE(Run(tree, request));
    EXPECT_EQ(log, std::vector<std::u16string>{u"无法创建导入会话目录，请检查后再继续！"});
}

TEST_F(ImportTest, FailedFilesSayWhy) {
    xSessionImporter importer(prompter, [](const std::u16string&) {});
    const std::u16string target = root + u"/会话/t";
    ASSERT_TRUE(MakeFolders(target));
    struct Case {
        std::string name, bytes;
        std::u16string tail;
    } cases[] = {
        {"lf.ini", Ini(kSsh2, "\n"), u" 配置文件无法识别！"},
        {"rdp.ini", Ini({R"(S:"Protocol Name"=RDP)"}), u" 协议:RDP 不支持"},
        {"empty.ini", "", u" 配置文件无法识别！"},
        {".ini", Ini(kSsh2), u" 文件名不能用作会话名称！"},
        {"..ini", Ini(kSsh2), u" 文件名不能用作会话名称！"},
    };
    // ".ini" leaves an empty session name and "..ini" leaves a single dot. Both are refused
    // although their content is valid, and the checks after the loop make sure no ".xml" or
    // "..xml" was written for them.
    for (const Case& c : cases) {
        const std::u16string path = Source(c.name, c.bytes);
        auto [result, message] = importer.ImportOneFile(path, false, target);
        EXPECT_EQ(result, kImportError) << c.name;
        EXPECT_EQ(message, path + c.tail) << c.name;
    }
    EXPECT_FALSE(FileExists(target + u"/.xml"));
    EXPECT_FALSE(FileExists(target + u"/..xml"));
    auto [result, message] = importer.ImportOneFile(root + u"/none.ini", false, target);
    EXPECT_EQ(result, kImportError);
    EXPECT_EQ(message, root + u"/none.ini文件无法打开/读取！");
}

TEST_F(ImportTest, ConfirmingEachFileCanSkipOrStop) {
    const std::u16string file = Source("a.ini", Ini(kSsh2));
    const std::u16string target = root + u"/会话/t";
    ASSERT_TRUE(MakeFolders(target));
    xSessionImporter importer(prompter, [](const std::u16string&) {});
    // One answer is used per question, in this order: No skips the file, Cancel asks the whole
    // import to stop, and Yes imports it.
    prompter.answers = {xAnswer::No, xAnswer::Cancel, xAnswer::Yes};
    auto r = importer.ImportOneFile(file, true, target);
    // The cast matters because make_pair would otherwise deduce the enumeration's type, and the
    // pair would no longer have the type of the returned one.
    EXPECT_EQ(r, std::make_pair(int(kImportSkipped), file + u" 不导入！"));
    EXPECT_EQ(prompter.last(), u"是否导入:a\n协议:\tSSH2\nIP:\t10.1.2.3\n端口:\t22\n用户名:\troot");
    r = importer.ImportOneFile(file, true, target);
    EXPECT_EQ(r, std::make_pair(int(kImportStop), file + u" 用户操作取消！"));
    EXPECT_FALSE(FileExists(target + u"/a.xml"));
    EXPECT_EQ(importer.ImportOneFile(file, true, target).first, kImportDone);
    EXPECT_TRUE(FileExists(target + u"/a.xml"));
}

TEST_F(ImportTest, FolderImportWalksSubfoldersButNotTheTargetOrLinks) {
    // The source is the session folder itself, so it contains the folder the import writes into.
    const std::u16string sessions = root + u"/会话";
    ASSERT_TRUE(WriteFileAtomically(sessions + u"/top.ini", Ini(kSsh2)));
    ASSERT_TRUE(MakeFolders(sessions + u"/sub"));
    // The upper-case ending checks that the extension is matched without regard to case.
    ASSERT_TRUE(WriteFileAtomically(sessions + u"/sub/inner.INI", Ini(kSsh2)));
    ASSERT_TRUE(WriteFileAtomically(sessions + u"/sub/bad.ini", Ini({R"(S:"Protocol Name"=RDP)"})));
    // The link leads back to the folder being walked, so following it would visit the same files
    // again and again.
    ASSERT_EQ(::symlink(U8(sessions).c_str(), U8(sessions + u"/sub/loop").c_str()), 0);
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    xImportRequest request;
    request.folderMode = true;
    request.path = sessions + u"/";
    ASSERT_TRUE(Run(tree, request));
    // Directory entries come in no fixed order, so the log is sorted before it is compared.
    std::sort(log.begin(), log.end());
    // The failed file is logged but does not end the import, and Run still returns true. The
    // request's trailing slash does not show up doubled in the logged paths.
    EXPECT_EQ(log, (std::vector<std::u16string>{sessions + u"/sub/bad.ini 协议:RDP 不支持",
                                                 sessions + u"/sub/inner.INI 已导入。",
                                                 sessions + u"/top.ini 已导入。"}));
    EXPECT_TRUE(FileExists(sessions + u"/_导入的会话/top.xml"));
    EXPECT_TRUE(FileExists(sessions + u"/_导入的会话/sub/inner.xml"));
    EXPECT_FALSE(FolderExists(sessions + u"/_导入的会话/_导入的会话"));
    EXPECT_TRUE(prompter.seen.empty());

    // Without subfolders only the top level is read.
    request.includeSubfolders = false;
    ASSERT_TRUE(Run(tree, request));
    EXPECT_EQ(log, std::vector<std::u16string>{sessions + u"/top.ini 已导入。"});
}

TEST_F(ImportTest, TooManyMismatchesOrErrorsAsk) {
    // The numbers fit a question at the eleventh miss: of 20 files, 9 remain after it, too few to
    // ask again. In the second folder 12 bad files leave one that must stay unread after No.
    for (int i = 0; i < 20; ++i) Source("txt/f" + std::to_string(i) + ".txt", "x");
    for (int i = 0; i < 12; ++i) Source("bad/f" + std::to_string(i) + ".ini", "x");
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    xImportRequest request;
    request.folderMode = true;
    request.path = U16(tmp.path() + "/src/txt");
    // Yes after the eleventh mismatch starts counting again: nine more do not ask.
    prompter.answers = {xAnswer::Yes};
    ASSERT_TRUE(Run(tree, request));
    ASSERT_EQ(prompter.questions(), 1);
    EXPECT_EQ(prompter.last(), u"导入时发生找到过多的不匹配文件，是否继续导入？");
    // No stops at once.
    prompter.seen.clear();
    prompter.answers = {xAnswer::No};
    request.path = U16(tmp.path() + "/src/bad");
    // Stopping by answer is not a failure: Run returns true even though the import was cut short.
    ASSERT_TRUE(Run(tree, request));
    EXPECT_EQ(prompter.questions(), 1);
    EXPECT_EQ(prompter.last(), u"导入时发生过多错误，是否继续导入？");
    EXPECT_EQ(log.size(), 11u);  // the eleventh error asks and the import stops there
}

TEST_F(ImportTest, SameBaseNameTwiceKeepsTheSecond) {
    // The names differ only in case, so both files map to a.xml in the target and the later one
    // overwrites the earlier.
    Source("d/a.ini", Ini({R"(S:"Protocol Name"=TELNET)", R"(S:"Hostname"=first)"}));
    Source("d/a.INI", Ini({R"(S:"Protocol Name"=TELNET)", R"(S:"Hostname"=second)"}));
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    xImportRequest request;
    request.folderMode = true;
    request.path = U16(tmp.path() + "/src/d");
    ASSERT_TRUE(Run(tree, request));
    ASSERT_EQ(log.size(), 2u);
    // The file logged last is the one the session came from.
    const bool upperLast = log[1].find(u"a.INI ") != std::u16string::npos;
    // Which file comes second depends on the directory order, so the expected host is chosen from
    // the log instead of being fixed.
    EXPECT_NE(Read(root + u"/会话/_导入的会话/a.xml").find(upperLast ? u"second" : u"first"), std::u16string::npos);
}

TEST_F(ImportTest, OnlyRegularFilesAreReadAFifoIsSkippedWithoutWaiting) {
    const std::u16string good = Source("a.ini", Ini(kSsh2));
    const std::string fifo = tmp.path() + "/src/fifo.ini";
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and
    // nobody does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = tmp.path() + "/src/zero.ini";
    // /dev/zero has no end, so an attempt to read it whole would not finish.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    xImportRequest request;
    request.folderMode = true;
    request.path = U16(tmp.path() + "/src");
    // The import runs on a thread of its own, so the test can notice a hang and report it instead
    // of hanging too.
    auto run = std::async(std::launch::async, [&] { return Run(tree, request); });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // A reader stuck in open() waits for a writer: give it one, so the test can end.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // The non-blocking open fails when no reader is waiting, hence the check. Closing the
        // descriptor gives a waiting reader its end of file.
        if (fd >= 0) ::close(fd);
        // The thread uses tree and request by reference, so it has to finish before FAIL returns
        // from the test.
        run.wait();
        FAIL() << "the import waited for a writer of the FIFO";
    }
    ASSERT_TRUE(run.get());
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::u16string>{good + u" 已导入。", U16(fifo) + u"文件无法打开/读取！",
                                                 U16(zero) + u"文件无法打开/读取！"}));
}

TEST_F(ImportTest, ControlCharactersAreTakenOutOfValuesAndTheFileReadsBack) {
    // The explicit length of 20 keeps the embedded NUL: 13 characters up to "=", then "ab", three
    // control characters and "cd". The literal is split before "cd" because those letters would
    // otherwise be read as more digits of the \x7f escape.
    const std::u16string file = Source(
        "c.ini", Ini({R"(S:"Protocol Name"=SSH2)", std::string("S:\"Hostname\"=ab\0\x01\x7f" "cd", 20),
                      "S:\"Username\"=ro\x1bot"}));
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    xImportRequest request;
    request.path = file;
    ASSERT_TRUE(Run(tree, request));
    // This log is not sorted, since the order matters: the note about removed characters comes
    // before the success line.
    EXPECT_EQ(log, (std::vector<std::u16string>{file + u" 中的控制字符已删除。", file + u" 已导入。"}));
    xSessionInfo s;
    ASSERT_TRUE(s.LoadSessionFile(root + u"/会话/_导入的会话/c.xml"));
    EXPECT_EQ(s.GetIp(), u"abcd");
    EXPECT_EQ(s.GetValue(u"会话配置/连接配置/USERNAME"), u"root");
}

TEST_F(ImportTest, NamesThatAreNotUtf8AreLoggedAsFailed) {
    Source("n/good.ini", Ini(kSsh2));
    // The bytes FF and FE cannot occur in valid UTF-8, so these two names have no exact UTF-16
    // form; the log shows U+FFFD in place of the bad byte.
    Source("n/bad\xFF.ini", Ini(kSsh2));
    Source("n/sub\xFE/x.ini", Ini(kSsh2));
    xSessionTree tree(root, prompter);
    tree.Select(u"会话");
    xImportRequest request;
    request.folderMode = true;
    request.path = U16(tmp.path() + "/src/n");
    ASSERT_TRUE(Run(tree, request));
    std::sort(log.begin(), log.end());
    // The badly named folder gets a single line of its own and is not entered, so x.ini inside it
    // is not mentioned.
    EXPECT_EQ(log, (std::vector<std::u16string>{request.path + u"/bad\uFFFD.ini 名称不是有效的UTF-8编码，未导入！",
                                                 request.path + u"/good.ini 已导入。",
                                                 request.path + u"/sub\uFFFD 名称不是有效的UTF-8编码，未导入！"}));
}
