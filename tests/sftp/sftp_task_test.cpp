// Transfer tasks against a real OpenSSH sshd with its internal SFTP server on loopback.
//
// Most tests log in as root with a key, so the server side of every path is a plain local path
// inside the test's temporary folder. Permission tests log in as the unprivileged test user.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "settings/schema.h"
#include "settings/session_info.h"
#include "sftp/sftp_task.h"
#include "support/peers.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Plays the user and the progress window for a transfer task, and keeps what the task reports so
// that a test can check it afterwards. The fixture's tests lay out source and target in a
// temporary folder, queue answers here, run a task against an sshd, then compare its final text,
// the recorded calls and the files on disk. The hooks onProgress and onAsk run inside the task's
// own calls, which lets a test stop, cut or revive the server at a known point. Assigning a fresh
// RecordingWindow clears records, answers and hooks together, so answers and hooks must be set
// again after it.
class RecordingWindow : public xSftpTaskWindow {
public:
    std::vector<std::u16string> statuses;
    std::vector<std::u16string> questions;
    // Grows in step with questions: entry i is the kind of question i.
    std::vector<xSftpQuestion> kinds;
    std::vector<std::u16string> messages;
    std::deque<xAnswer> answers;  // given in order; then No
    std::vector<std::int64_t> items;
    // Counts the bytes of the current item only, since TaskNewItem sets it back to zero.
    std::int64_t progress = 0;
    std::u16string ended;
    // Counted apart from the text, because a second end report with the same text would otherwise
    // go unseen.
    int endedCount = 0;
    std::function<void()> onProgress;
    std::function<void()> onAsk;

    void TaskStatus(const std::u16string& text, int) override { statuses.push_back(text); }
    void TaskNewItem(std::int64_t size) override { items.push_back(size), progress = 0; }
    void TaskProgress(std::int64_t bytes) override {
        progress += bytes;
        if (onProgress) onProgress();
    }
    xAnswer TaskAsk(xSftpQuestion kind, const std::u16string& text, xButtons) override {
        questions.push_back(text);
        kinds.push_back(kind);
        // The hook runs before the answer is chosen, so a test can change the server while the
        // task still waits for the reply.
        if (onAsk) onAsk();
        // A question the test did not foresee is thus declined, and shows up in the count of
        // questions.
        if (answers.empty()) return xAnswer::No;
        const xAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    void TaskMessage(const std::u16string& text) override { messages.push_back(text); }
    void TaskEnded(const std::u16string& text) override { ended = text, ++endedCount; }

    // Matches a part of a status, so the expected text may have a path or a number around it.
    bool sawStatus(const std::u16string& part) const {
        for (auto& s : statuses)
            if (s.find(part) != std::u16string::npos) return true;
        return false;
    }
};

// The fixed seed gives the same data on each run. With random content a shifted, repeated or
// missing block shows in a comparison, which uniform data could hide.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces an existing file. The unnamed stream is closed at
// the end of its statement, so the data is out of its buffer before a task reads the file.
void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Signals every process below `root` (the per-connection sshd processes).
void SignalDescendants(pid_t root, int signal) {
    // The root is the start of the search but gets no signal at the end: the listening server
    // lives on and can take the next connection, such as that of a resuming task.
    std::set<pid_t> tree{root};
    bool grew = true;
    std::vector<std::pair<pid_t, pid_t>> all;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            // Entries that are not processes, such as "self", give 0 and are passed over.
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            // The process may have ended since the folder was read. The line then stays empty, no
            // bracket is found in it, and the entry is dropped.
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name stands in brackets and may itself hold spaces and brackets, so the
            // fields are read from behind the last one. For "812 (a) b) S 700" the scan begins
            // after "b)" and gets the state S and the parent 700.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state;
            int ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) all.push_back({pid, ppid});
        }
        ::closedir(d);
    }
    // Passes are repeated until one adds nothing, because a child may be listed before its parent.
    // With root 10 and the pairs (30, 20) and (20, 10), the first pass adds 20, the second adds 30
    // and the third ends the loop.
    while (grew) {
        grew = false;
        for (auto [pid, ppid] : all)
            if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
    for (pid_t pid : tree)
        if (pid != root) ::kill(pid, signal);
}

// Cuts every connection of the server.
void KillDescendants(pid_t root) { SignalDescendants(root, SIGKILL); }

// A FIFO that a test expects never to be opened: should a task open it anyway, the other end is
// opened after a while so that the task can go on (and the test fail on what it then did).
class FifoGuard {
public:
    // The folder of the path must exist already, since mkfifo creates none. Opening a FIFO in the
    // usual blocking way waits for the other end, so without the watcher a task that did so would
    // hang the whole test run.
    explicit FifoGuard(std::string path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0644);
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate is also tested before the wait, so a destructor that was faster than
            // this thread is not missed. In the good case the thread ends as soon as done_ is set,
            // not after 20 seconds.
            if (cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) return;
            blocked = true;
            // Goes on for up to 50 rounds of 100 ms, as a task may open the FIFO more than once.
            // The lock is given up during each round so that the destructor can set done_ in
            // between.
            for (int i = 0; i < 50 && !done_; ++i) {
                lock.unlock();
                // Either end: a reader gets the end of the data, a writer a reader that goes away.
                int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
                // A non-blocking open for writing fails while nobody has the FIFO open for
                // reading. The open for reading succeeds either way, and so releases a waiting
                // writer.
                if (fd < 0) fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                lock.lock();
            }
        });
    }
    // done_ is set under the mutex so that the watcher cannot miss it between its test and its
    // wait. The join has to come before the members go away, since the thread uses them.
    ~FifoGuard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Set once the guard has lived for 20 seconds, which is the sign of a task held up by the
    // FIFO. The test reads it while the watcher may write it, hence atomic.
    std::atomic<bool> blocked{false};

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// Names from a listing are judged by their decoded text, and local names by how they fare in the
// server's character set. Looking at the other side only would let a separator or a parent folder
// through in disguise.
TEST(SftpNames, AreCheckedAfterConversionOnTheSideWhereTheyAreUsed) {
    struct Listed {
        const char* charset;
        std::string raw;
        bool ok;
        std::u16string name;
    };
    // The run in "+AC4ALg-" is base64 for the bytes 00 2E 00 2E, two UTF-16 full stops, so the raw
    // name shows no dot at all.
    const Listed listed[] = {
        {"UTF-8", "普通 文件.txt", true, u"普通 文件.txt"},
        {"UTF-7", "+AC4ALg-", false, u""},          // ".."
        {"UTF-7", "a+AC8-b", false, u""},           // "a/b"
        {"UTF-7", "+AC4-", false, u""},             // "."
        {"UTF-7", "+AAA-", false, u""},             // NUL
        {"IBM037", "KK", false, u""},               // ".."
        {"IBM037", "\x86", true, u"f"},
        {"UTF-8", "", false, u""},
        {"UTF-8", "\xff\xfe", false, u""},        // not UTF-8: it could not be asked for again
        {"GB2312", "\xd6\xd0", true, u"中"},
    };
    for (const Listed& c : listed) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.raw);
        xSftpParams p;
        p.charset = U16(c.charset);
        std::u16string name;
        EXPECT_EQ(DecodeListedName(SftpCodePage(p), c.raw, name), c.ok);
        // For a refused name the content of the output string is not part of the check.
        if (c.ok) {
            EXPECT_TRUE(name == c.name);
        }
    }
    struct Local {
        const char* charset;
        std::u16string name;
        bool ok;
    };
    // A character with no place in the session's character set, such as the Chinese one in
    // ISO-8859-1, must be refused; a substitute sent in its stead would name another file.
    const Local local[] = {
        {"UTF-8", u"中文", true},  {"IBM037", u"a\x07" u"b", false},  // 0x2F, "/" on the server
        {"ISO-8859-1", u"中", false}, {"UTF-7", u"+AC4ALg-", true},  // sent as itself, escaped
        {"UTF-8", u"..", false},   {"UTF-8", u"", false},
    };
    for (const Local& c : local) {
        SCOPED_TRACE(std::string(c.charset) + " " + U8(c.name));
        xSftpParams p;
        p.charset = U16(c.charset);
        std::string raw;
        EXPECT_EQ(EncodeLocalName(SftpCodePage(p), c.name, raw), c.ok);
    }
    xSftpParams ebcdic;
    ebcdic.charset = u"IBM037";
    // Only the parts between the slashes are converted, so "f" becomes 0x86 while each separator
    // stays 0x2F. SFTP paths are split at that byte, and the IBM037 code for a slash would not
    // separate anything.
    EXPECT_EQ(RemotePathBytes(SftpCodePage(ebcdic), u"/fake/f"), "/\x86\x81\x92\x85/\x86");
}

// One sshd serves all tests of the suite, while the folder and the window are new for each test,
// because gtest builds a fixture object per test. Tests that kill or stop processes must leave the
// listening one running for those that follow.
class SftpTaskTest : public ::testing::Test {
protected:
    // The built-in defaults are static data that outlives the suite. They are reset before filling
    // and again at the end, so that other suites in the same process neither disturb these values
    // nor see them.
    static void SetUpTestSuite() {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
        server = new SshServer();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        xSessionInfo::ResetStatics();
    }
    // A failed assertion here makes gtest skip the test body. The folder is opened to 0755 so that
    // the unprivileged test user can reach the paths inside it.
    void SetUp() override {
        ASSERT_TRUE(server->ok()) << server->log();
        ::chmod(dir.path().c_str(), 0755);
    }

    static xSftpParams RootParams() {
        xSftpParams p;
        p.host = u"127.0.0.1";
        p.port = server->port();
        p.userName = u"root";
        p.login.loginOrder = u"1";
        p.login.privateKey = U16(SshServer::Ed25519Key().privateKey);
        // The server's real fingerprint is stored beforehand, so the login raises no question
        // about the host key and the counts of questions in the tests hold only what each test
        // provokes.
        p.storedHostKey = HostKeyFingerprint(server->hostKeySha1());
        return p;
    }
    static xSftpParams UserParams() {
        xSftpParams p = RootParams();
        p.userName = U16(SshServer::TestUser());
        p.password = U16(SshServer::TestPassword());
        p.login.loginOrder = u"2";
        // The key copied from RootParams is taken out, so that this login rests on the password.
        p.login.privateKey.clear();
        return p;
    }

    // Runs one task to its end on this thread.
    void Run(const xSftpParams& params, int direction, const std::string& source, const std::string& folder,
             const std::string& name = "", bool resumeExisting = false) {
        xCThreadForSFTPTask task(params, direction, U16(source), U16(folder), U16(name), window);
        task.SetResumeExisting(resumeExisting);
        task.Run();
        // The results are copied out because the task goes away when this function returns. The
        // window is not cleared here: a test that runs twice has to reset it itself, or the
        // records add up.
        complete = task.Complete();
        last = task.LastText();
    }

    std::string at(const std::string& name) const { return dir.path() + "/" + name; }

    static SshServer* server;
    TempDir dir;
    RecordingWindow window;
    bool complete = false;
    std::u16string last;
};

SshServer* SftpTaskTest::server = nullptr;

TEST_F(SftpTaskTest, FilesArriveWholeInBothDirections) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    // Besides the empty file and the single byte, the third size is odd: 5 MiB plus 17 bytes
    // cannot be cut into equal blocks of an even length, so the transfer has to end on a partial
    // block.
    const Case cases[] = {{"empty", 0}, {"one byte", 1}, {"several blocks", 5 * 1024 * 1024 + 17}};
    for (const Case& c : cases) {
        for (int direction : {xCThreadForSFTPTask::kDownload, xCThreadForSFTPTask::kUpload}) {
            SCOPED_TRACE(std::string(c.name) + (direction == 1 ? " download" : " upload"));
            window = RecordingWindow{};
            const std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size));
            const std::string source = at("src/" + std::string(c.name) + " 文件");
            WriteFile(source, data);
            // With the target folder gone, the task has to create it, and there is no old file to
            // ask about.
            fs::remove_all(at("dst"));
            Run(RootParams(), direction, source, at("dst"));
            EXPECT_TRUE(complete);
            EXPECT_EQ(U8(last), direction == 1 ? "全部下载结束。" : "全部上传结束。");
            EXPECT_EQ(ReadFile(at("dst/" + std::string(c.name) + " 文件")) == data, true);
            // Asserted rather than expected, because the next check reads the first entry.
            ASSERT_EQ(window.items.size(), 1u);
            EXPECT_EQ(window.items[0], static_cast<std::int64_t>(c.size));
            EXPECT_EQ(window.progress, static_cast<std::int64_t>(c.size));
            EXPECT_TRUE(window.questions.empty());
            EXPECT_EQ(window.endedCount, 1);
        }
    }
}

TEST_F(SftpTaskTest, TildeIsTheServersHomeFolder) {
    // root's home is not "/home/root".
    const std::string name = "taliko-sftp-" + std::to_string(::getpid());
    Run(RootParams(), xCThreadForSFTPTask::kUpload, at("x"), "~", name);
    EXPECT_FALSE(complete);  // the local source does not exist
    WriteFile(at("x"), "tilde");
    window = RecordingWindow{};
    Run(RootParams(), xCThreadForSFTPTask::kUpload, at("x"), "~", name);
    EXPECT_TRUE(complete) << U8(last);
    const std::string landed = "/root/" + name;
    EXPECT_EQ(ReadFile(landed), "tilde");
    fs::remove(landed);
}

TEST_F(SftpTaskTest, AnExistingTargetIsReplacedOnlyWhenTheUserSaysSo) {
    for (int direction : {xCThreadForSFTPTask::kDownload, xCThreadForSFTPTask::kUpload}) {
        SCOPED_TRACE(direction);
        WriteFile(at("src/f"), "new content");
        WriteFile(at("dst/f"), "good old target");
        window = RecordingWindow{};
        Run(RootParams(), direction, at("src/f"), at("dst"));
        // No answer was queued, so the window has said No: the old content must survive, and a
        // skipped file must not count as complete.
        ASSERT_EQ(window.questions.size(), 1u);
        EXPECT_NE(window.questions[0].find(u"已存在！是否覆盖？"), std::u16string::npos);
        EXPECT_EQ(ReadFile(at("dst/f")), "good old target");
        EXPECT_FALSE(complete);
        EXPECT_EQ(U8(last), "已跳过该文件。");

        window = RecordingWindow{};
        window.answers = {xAnswer::Yes};
        Run(RootParams(), direction, at("src/f"), at("dst"));
        EXPECT_TRUE(complete);
        EXPECT_EQ(ReadFile(at("dst/f")), "new content");

        // With the resume option a shorter target is continued from its length.
        const std::string data = RandomBytes(300000, 7);
        WriteFile(at("src/g"), data);
        // The target is a true beginning of the source, so only a transfer that goes on at offset
        // 120000 gives identical data. Progress must still reach 300000, the 120000 bytes already
        // there plus the 180000 that are moved.
        WriteFile(at("dst/g"), data.substr(0, 120000));
        window = RecordingWindow{};
        Run(RootParams(), direction, at("src/g"), at("dst"), "", true);
        EXPECT_TRUE(complete);
        EXPECT_TRUE(window.questions.empty());
        EXPECT_EQ(ReadFile(at("dst/g")) == data, true);
        EXPECT_EQ(window.progress, 300000);

        // A target that is already whole counts as transferred, without a question.
        window = RecordingWindow{};
        Run(RootParams(), direction, at("src/g"), at("dst"), "", true);
        EXPECT_TRUE(complete) << U8(last);
        EXPECT_TRUE(window.questions.empty());
        EXPECT_EQ(U8(last), direction == 1 ? "全部下载结束。" : "全部上传结束。");
        EXPECT_EQ(ReadFile(at("dst/g")) == data, true);
        fs::remove_all(at("dst"));
    }
}

TEST_F(SftpTaskTest, ACutConnectionResumesToAnIdenticalFile) {
    // The server keeps at most its channel window (2 MiB) ahead of the reader, so a cut after the
    // first progress report always leaves most of the file to be resumed.
    const std::string data = RandomBytes(12 * 1024 * 1024, 3);
    WriteFile(at("src/big"), data);
    for (int direction : {xCThreadForSFTPTask::kDownload, xCThreadForSFTPTask::kUpload}) {
        SCOPED_TRACE(direction);
        fs::remove_all(at("dst"));
        window = RecordingWindow{};
        bool cut = false;
        window.onProgress = [&] {
            // Only the first report cuts the connection. The flag then stays set, so the
            // connection made for resuming is left alone and can finish the file.
            if (!cut) KillDescendants(server->pid());
            cut = true;
        };
        window.answers = {xAnswer::Yes};
        Run(RootParams(), direction, at("src/big"), at("dst"));
        EXPECT_TRUE(complete) << U8(last);
        // Exactly one question is allowed: a second would find the queue of answers empty and be
        // declined.
        ASSERT_EQ(window.questions.size(), 1u);
        EXPECT_NE(window.questions[0].find(u"续传"), std::u16string::npos);
        EXPECT_TRUE(window.sawStatus(direction == 1 ? u"正在继续接收..." : u"正在续传..."));
        EXPECT_EQ(ReadFile(at("dst/big")) == data, true);
    }
}

TEST_F(SftpTaskTest, DecliningToResumeDoesNotEndAsDone) {
    WriteFile(at("src/big"), RandomBytes(12 * 1024 * 1024, 4));
    bool cut = false;
    window.onProgress = [&] {
        if (!cut) KillDescendants(server->pid());
        cut = true;
    };
    // No answer is queued, so whatever the task asks after the cut is declined.
    Run(RootParams(), xCThreadForSFTPTask::kDownload, at("src/big"), at("dst"));
    EXPECT_FALSE(complete);
    EXPECT_NE(U8(last), "全部下载结束。");
}

TEST_F(SftpTaskTest, FolderTreesSkipLinksToFoldersAndCarryLinksToFiles) {
    WriteFile(at("tree/a.txt"), "alpha");
    WriteFile(at("tree/sub/b.bin"), RandomBytes(70000, 9));
    fs::create_directories(at("tree/empty"));
    // Followed blindly, this link would pull in the whole file system, and the one in "sub", which
    // points at its own folder, would never come to an end.
    fs::create_symlink("/", at("tree/root-link"));
    fs::create_symlink(".", at("tree/sub/loop"));
    fs::create_symlink("a.txt", at("tree/file-link"));
    for (int direction : {xCThreadForSFTPTask::kDownload, xCThreadForSFTPTask::kUpload}) {
        SCOPED_TRACE(direction);
        fs::remove_all(at("dst"));
        window = RecordingWindow{};
        Run(RootParams(), direction, at("tree"), at("dst"));
        EXPECT_TRUE(complete) << U8(last);
        EXPECT_EQ(U8(last), direction == 1 ? "全部下载结束。" : "全部上传结束。");
        EXPECT_EQ(ReadFile(at("dst/tree/a.txt")), "alpha");
        EXPECT_EQ(ReadFile(at("dst/tree/sub/b.bin")), ReadFile(at("tree/sub/b.bin")));
        EXPECT_TRUE(fs::is_directory(at("dst/tree/empty")));
        // A link to a file must arrive as a file of its own with the content the link led to,
        // since a copied link could point at nothing on the other side.
        EXPECT_FALSE(fs::is_symlink(at("dst/tree/file-link")));
        EXPECT_EQ(ReadFile(at("dst/tree/file-link")), "alpha");
        // symlink_status looks at the link itself. A plain exists would follow it, and could call
        // a dangling link absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("dst/tree/root-link"))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("dst/tree/sub/loop"))));
        std::size_t files = 0;
        for (auto& e : fs::recursive_directory_iterator(at("dst"))) files += e.is_regular_file();
        // The three are a.txt, sub/b.bin and the copy made from file-link. A higher number would
        // mean that a link to a folder was entered.
        EXPECT_EQ(files, 3u);
    }
}

TEST_F(SftpTaskTest, AWrongStoredHostKeyIsRefused) {
    WriteFile(at("src/f"), "secret");
    xSftpParams params = RootParams();
    params.storedHostKey = u"00112233445566778899AABBCCDDEEFF00112233";
    for (int direction : {xCThreadForSFTPTask::kDownload, xCThreadForSFTPTask::kUpload}) {
        SCOPED_TRACE(direction);
        window = RecordingWindow{};
        Run(params, direction, at("src/f"), at("dst"));
        EXPECT_FALSE(complete);
        EXPECT_EQ(U8(last), "由于签名不一致，拒绝登录。");
        // The question is declined for want of a queued answer. The missing target below then
        // shows that nothing was transferred under the refused key.
        ASSERT_EQ(window.questions.size(), 1u);
        EXPECT_TRUE(window.questions[0] == kHostKeyChangedQuestion);
        EXPECT_FALSE(fs::exists(at("dst/f")));
    }
}

TEST_F(SftpTaskTest, WhatTheUserMayNotReadOrWriteIsAFailure) {
    WriteFile(at("tree/a.txt"), "alpha");
    fs::create_directories(at("tree/locked"));
    WriteFile(at("tree/locked/hidden"), "x");
    ::chmod(at("tree/locked").c_str(), 0700);  // root's; the test user cannot list it
    fs::create_directories(at("dst"));
    ::chmod(at("dst").c_str(), 0777);
    window.answers = {xAnswer::Yes};  // go on with the rest
    Run(UserParams(), xCThreadForSFTPTask::kDownload, at("tree"), at("dst"));
    EXPECT_FALSE(complete);
    // Going on after the failed folder fetches the rest, but the end must still tell that
    // something is missing. Which folder it was is told by the status alone.
    EXPECT_EQ(last, xCThreadForSFTPTask::kIncompleteText);
    EXPECT_TRUE(window.sawStatus(u"准备查找源目录时失败！\n" + U16(at("tree/locked"))));
    EXPECT_EQ(ReadFile(at("dst/tree/a.txt")), "alpha");

    // A file the user may not read names the reason.
    window = RecordingWindow{};
    WriteFile(at("private"), "x");
    ::chmod(at("private").c_str(), 0600);
    Run(UserParams(), xCThreadForSFTPTask::kDownload, at("private"), at("dst"));
    EXPECT_FALSE(complete);
    EXPECT_EQ(last, U16(at("private")) + u"\n错误:打开源文件失败，可能源文件不可读");
    // The failure comes before a target is made, so no empty file may stay behind.
    EXPECT_FALSE(fs::exists(at("dst/private")));

    // Uploading into a folder the user may not write to fails as well.
    window = RecordingWindow{};
    fs::create_directories(at("closed"));
    ::chmod(at("closed").c_str(), 0755);
    // The test process reads the local source itself, so only the target is subject to the test
    // user's rights. Mode 0755 lets that user enter the folder but not create a file in it.
    Run(UserParams(), xCThreadForSFTPTask::kUpload, at("tree/a.txt"), at("closed"));
    EXPECT_FALSE(complete);
    EXPECT_NE(last.find(u"无法与打开远程目标文件用于写入"), std::u16string::npos) << U8(last);
}

TEST_F(SftpTaskTest, NamesFromAHostileServerStayInsideTheTarget) {
    SshServer::Options options;
    // A script takes the place of the internal SFTP server, so a listing can hold names no real
    // folder could, such as "a/b".
    options.sftpSubsystem = std::string("/usr/bin/python3 ") + TALIKO_SOURCE_DIR + "/tests/support/fake_sftp.py";
    SshServer fake(options);
    ASSERT_TRUE(fake.ok()) << fake.log();
    xSftpParams params = RootParams();
    params.port = fake.port();
    params.storedHostKey = HostKeyFingerprint(fake.hostKeySha1());

    // The target lies one level deeper than elsewhere to leave room for climbing: "../escape"
    // taken literally from dst/inner/dir would land in dst/inner, still inside the temporary
    // folder, where the walk below finds it.
    Run(params, xCThreadForSFTPTask::kDownload, "/fake/dir", at("dst/inner"));
    EXPECT_TRUE(complete) << U8(last);
    EXPECT_EQ(U8(last), "全部下载结束。");
    EXPECT_TRUE(window.sawStatus(u"跳过不安全的文件名:../escape"));
    EXPECT_TRUE(window.sawStatus(u"跳过不安全的文件名:a/b"));
    std::vector<std::string> files;
    // The walk covers the whole temporary folder and not just the target, so that a file written
    // above the target is noticed too.
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir.path()).string());
    EXPECT_EQ(files, std::vector<std::string>{"dst/inner/dir/good"});
    EXPECT_EQ(ReadFile(at("dst/inner/dir/good")), "good content\n");

    // Names are checked once decoded: a folder that decodes to ".." in the session's character set
    // is skipped at every level, whatever its bytes.
    struct Case {
        const char16_t* charset;
        const char* folder;
    };
    for (const Case& c : {Case{u"UTF-7", "/fake/climb"}, Case{u"IBM037", "/fake/ebcdic"}}) {
        SCOPED_TRACE(U8(c.charset));
        window = RecordingWindow{};
        fs::remove_all(at("dst"));
        xSftpParams coded = params;
        coded.charset = c.charset;
        Run(coded, xCThreadForSFTPTask::kDownload, c.folder, at("dst/inner"));
        EXPECT_TRUE(complete) << U8(last);
        EXPECT_TRUE(window.sawStatus(u"跳过不安全的文件名:..")) << U8(last);
        files.clear();
        for (auto& e : fs::recursive_directory_iterator(dir.path()))
            if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir.path()).string());
        // The harmless file beside the skipped folder must still come, and nothing else:
        // "/fake/climb" leaves just dst/inner/climb/f.
        EXPECT_EQ(files, std::vector<std::string>{"dst/inner/" + fs::path(c.folder).filename().string() + "/f"});
    }

    // A listing cut short by an error is a failure, never a smaller folder.
    window = RecordingWindow{};
    Run(params, xCThreadForSFTPTask::kDownload, "/fake/broken", at("dst"));
    EXPECT_FALSE(complete);
    EXPECT_EQ(U8(last), "准备查找源目录时失败！\n/fake/broken");
    // Entries that were listed before the error must not be fetched either, so not even the folder
    // is there.
    EXPECT_FALSE(fs::exists(at("dst/broken")));
}

TEST_F(SftpTaskTest, AbortingWhileAQuestionIsPendingEndsTheTask) {
    WriteFile(at("src/f"), "new");
    WriteFile(at("dst/f"), "old");
    class AbortingWindow : public RecordingWindow {
    public:
        xCThreadForSFTPTask* task = nullptr;
        xAnswer TaskAsk(xSftpQuestion kind, const std::u16string& text, xButtons b) override {
            task->Abort();
            RecordingWindow::TaskAsk(kind, text, b);
            return xAnswer::Yes;  // too late: the aborted task takes it as No
        }
    } aborting;
    xCThreadForSFTPTask task(RootParams(), xCThreadForSFTPTask::kDownload, U16(at("src/f")), U16(at("dst")), u"",
                             aborting);
    // Task and window need each other, so the pointer is filled in after the task is built. It
    // must be set before Start, because TaskAsk uses it without a test for null.
    aborting.task = &task;
    task.Start();
    task.Join();
    // The results are read after Join, when the task has ended and can no longer change them.
    EXPECT_EQ(U8(task.LastText()), "任务请求中止...");
    EXPECT_EQ(aborting.ended, u"任务请求中止...");
    EXPECT_FALSE(task.Complete());
    EXPECT_EQ(ReadFile(at("dst/f")), "old");
}

TEST_F(SftpTaskTest, AStoppedServerTimesOutAndReadingGoesOnWhenAskedTo) {
    const std::string data = RandomBytes(8 * 1024 * 1024, 11);
    WriteFile(at("src/big"), data);
    // Wakes the server's processes on every way out of the test, also when a failed assertion
    // returns early. A stopped process stays stopped until it is continued, and could hold up
    // whatever comes next.
    struct Continue {
        ~Continue() { SignalDescendants(server->pid(), SIGCONT); }
    } continueAtTheEnd;
    bool stopped = false;
    window.onProgress = [&] {
        // A stopped process keeps its connection open but silent. The task therefore meets a
        // timeout here, not the lost connection that a kill brings about.
        if (!stopped) SignalDescendants(server->pid(), SIGSTOP);
        stopped = true;
    };
    // The server is woken while the question is still open, so reading finds it alive once the
    // answer has been given.
    window.onAsk = [&] { SignalDescendants(server->pid(), SIGCONT); };
    window.answers = {xAnswer::Yes};
    xCThreadForSFTPTask task(RootParams(), xCThreadForSFTPTask::kDownload, U16(at("src/big")), U16(at("dst")), u"",
                             window);
    task.SetCallTimeout(1000);
    task.Run();
    EXPECT_TRUE(task.Complete()) << U8(task.LastText());
    // One question also means that reading went on over the same connection: a reconnect with an
    // offer to resume would have asked a second one.
    ASSERT_EQ(window.questions.size(), 1u);
    EXPECT_EQ(U8(window.questions[0]), "读取远程数据超时！\n是否尝试再次继续读取数据？选择否后可以尝试重新连接后续传。");
    for (int i = 0; i <= 5; ++i) EXPECT_TRUE(window.sawStatus(u"读取超时 ... " + ToDecimal(i))) << i;
    EXPECT_TRUE(window.sawStatus(u"继续尝试..."));
    EXPECT_EQ(ReadFile(at("dst/big")) == data, true);
}

TEST_F(SftpTaskTest, AStoppedServerTimesOutAnUploadAndWritingGoesOnWhenAskedTo) {
    // The file has to be larger than what socket buffers and the SSH channel window can take in
    // after the server has stopped. A small one could be sent off whole before any write had to
    // wait.
    const std::string data = RandomBytes(24 * 1024 * 1024, 12);
    WriteFile(at("src/big"), data);
    struct Continue {
        ~Continue() { SignalDescendants(server->pid(), SIGCONT); }
    } continueAtTheEnd;
    bool stopped = false;
    window.onProgress = [&] {
        if (!stopped) SignalDescendants(server->pid(), SIGSTOP);
        stopped = true;
    };
    window.onAsk = [&] { SignalDescendants(server->pid(), SIGCONT); };
    window.answers = {xAnswer::Yes};
    xCThreadForSFTPTask task(RootParams(), xCThreadForSFTPTask::kUpload, U16(at("src/big")), U16(at("dst")), u"",
                             window);
    task.SetCallTimeout(1000);
    task.Run();
    EXPECT_TRUE(task.Complete()) << U8(task.LastText());
    ASSERT_EQ(window.questions.size(), 1u);
    const std::u16string path = U16(at("dst/big"));
    EXPECT_EQ(window.questions[0], path + u"\n写入超时,是否继续尝试？");
    EXPECT_TRUE(window.sawStatus(path + u" 写入超时"));
    EXPECT_TRUE(window.sawStatus(u"正在继续尝试..."));
    // The pieces sent before and after the stall must join without a gap or a repeat, which a
    // comparison of the whole content shows.
    EXPECT_EQ(ReadFile(at("dst/big")) == data, true);
}

TEST_F(SftpTaskTest, AnUploadAsksToTryAgainWhenNoConnectionCanBeMade) {
    WriteFile(at("src/f"), RandomBytes(100000, 13));
    const int port = FreeTcpPort();  // nothing listens here until the user says to try again
    xSftpParams params = RootParams();
    params.port = port;
    ChildProcess relay;
    window.onAsk = [&] {
        // A further question finds the relay running and leaves it alone, as its port is already
        // in use.
        if (relay.running()) return;
        // The relay passes connections on to the real server, so the stored fingerprint and the
        // key stay valid although the port differs. With fork it goes on listening after the first
        // connection.
        relay = ChildProcess({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                              "TCP:127.0.0.1:" + std::to_string(server->port())});
        // The answer is held back until the port accepts connections. Otherwise the new attempt
        // could come too early and raise a second question.
        WaitForTcpPort(port);
    };
    window.answers = {xAnswer::Yes};
    Run(params, xCThreadForSFTPTask::kUpload, at("src/f"), at("dst"));
    EXPECT_TRUE(complete) << U8(last);
    ASSERT_EQ(window.questions.size(), 1u);
    EXPECT_EQ(U8(window.questions[0]), "无法与SFTP服务端建立连接，是否继续尝试？");
    EXPECT_EQ(ReadFile(at("dst/f")), ReadFile(at("src/f")));

    // Declined: the item fails with the text, and nothing is written.
    window = RecordingWindow{};
    // Another free port is needed because the relay may still listen on the first one. The reset
    // of the window has also dropped the onAsk hook, so nothing starts to listen here.
    params.port = FreeTcpPort();
    fs::remove_all(at("dst"));
    Run(params, xCThreadForSFTPTask::kUpload, at("src/f"), at("dst"));
    EXPECT_FALSE(complete);
    EXPECT_EQ(U8(last), "无法与SFTP服务端建立连接");
    EXPECT_FALSE(fs::exists(at("dst/f")));
}

TEST_F(SftpTaskTest, OnlyRegularFilesAreOpened) {
    // Uploading a folder that holds a FIFO sends the file beside it and skips the FIFO.
    WriteFile(at("tree/a.txt"), "alpha");
    {
        FifoGuard fifo(at("tree/pipe"));
        Run(RootParams(), xCThreadForSFTPTask::kUpload, at("tree"), at("dst"));
        // Read right after the run and inside the scope: a task that hung on the FIFO has kept the
        // guard waiting past its limit by now.
        EXPECT_FALSE(fifo.blocked);
    }
    // A special file inside a folder is passed over without spoiling the result. In the next part
    // the FIFO is the very item asked for, and the task must fail.
    EXPECT_TRUE(complete) << U8(last);
    EXPECT_EQ(ReadFile(at("dst/tree/a.txt")), "alpha");
    EXPECT_FALSE(fs::exists(at("dst/tree/pipe")));
    EXPECT_TRUE(window.sawStatus(u"跳过特殊文件:" + U16(at("tree/pipe"))));

    // A remote FIFO is never opened: the server would wait on it for good.
    window = RecordingWindow{};
    {
        FifoGuard fifo(at("remote-pipe"));
        Run(RootParams(), xCThreadForSFTPTask::kDownload, at("remote-pipe"), at("dst"));
        EXPECT_FALSE(fifo.blocked);
    }
    EXPECT_FALSE(complete);
    EXPECT_EQ(last, u"跳过特殊文件:" + U16(at("remote-pipe")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("dst/remote-pipe"))));

    // Nor is a local FIFO in the place of a download's target, even when the user says to replace it.
    window = RecordingWindow{};
    window.answers = {xAnswer::Yes};
    {
        // Puts the FIFO exactly where the download would write. The folder dst/tree is there from
        // the upload at the start of this test.
        FifoGuard fifo(at("dst/tree/a.txt.in"));
        Run(RootParams(), xCThreadForSFTPTask::kDownload, at("tree/a.txt"), at("dst/tree"), "a.txt.in");
        EXPECT_FALSE(fifo.blocked);
    }
    EXPECT_FALSE(complete);
    EXPECT_EQ(last, u"无法写入文件:" + U16(at("dst/tree/a.txt.in")));
}

TEST_F(SftpTaskTest, PermissionBitsOfTheSourceAreKept) {
    // The mask belongs to the whole process and shapes the modes of new files, so it is set to a
    // known value for the expected bits and put back at the end.
    const mode_t oldMask = ::umask(022);
    struct Case {
        mode_t source;
        int target;  // an existing target's bits, or −1
        mode_t expected;
    };
    // A new target gets the source's bits less the mask: 0666 under 022 gives 0644. With an
    // existing target only bits that both have remain, so 0600 over 0644 and 0644 over 0600 both
    // give 0600, and replacing a file never opens it to more users.
    const Case cases[] = {{0600, -1, 0600}, {0640, -1, 0640}, {0755, -1, 0755}, {0666, -1, 0644},
                          {0600, 0644, 0600}, {0644, 0600, 0600}};
    for (const Case& c : cases) {
        for (int direction : {xCThreadForSFTPTask::kDownload, xCThreadForSFTPTask::kUpload}) {
            SCOPED_TRACE(std::to_string(c.source) + " " + std::to_string(c.target) + " " + std::to_string(direction));
            fs::remove_all(at("dst"));
            WriteFile(at("src/key"), "private");
            ::chmod(at("src/key").c_str(), c.source);
            if (c.target >= 0) {
                WriteFile(at("dst/key"), "old");
                ::chmod(at("dst/key").c_str(), static_cast<mode_t>(c.target));
            }
            window = RecordingWindow{};
            // Used only where an old target exists; in the other cases the answer stays in the
            // queue.
            window.answers = {xAnswer::Yes};
            Run(RootParams(), direction, at("src/key"), at("dst"));
            EXPECT_TRUE(complete) << U8(last);
            EXPECT_EQ(ReadFile(at("dst/key")), "private");
            struct stat st {};
            ASSERT_EQ(::stat(at("dst/key").c_str(), &st), 0);
            // The mask drops the file type but keeps the set-id and sticky bits, so one of those
            // appearing on the target would fail the check as well.
            EXPECT_EQ(st.st_mode & 07777, c.expected);
        }
    }
    ::umask(oldMask);
}

TEST_F(SftpTaskTest, HostileListingsAreBounded) {
    SshServer::Options options;
    options.sftpSubsystem = std::string("/usr/bin/python3 ") + TALIKO_SOURCE_DIR + "/tests/support/fake_sftp.py";
    SshServer fake(options);
    ASSERT_TRUE(fake.ok()) << fake.log();
    xSftpParams params = RootParams();
    params.port = fake.port();
    params.storedHostKey = HostKeyFingerprint(fake.hostKeySha1());

    // An endless tree stops at the depth bound, with a message.
    Run(params, xCThreadForSFTPTask::kDownload, "/fake/deep", at("dst"));
    EXPECT_FALSE(complete);
    std::string deepest = "dst/deep";
    // The top folder counts as the first level, so one "/d" fewer than the bound is added. With a
    // bound of 3 this gives dst/deep/d/d, and the next "/d" is the one refused.
    for (std::size_t i = 1; i < kSftpMaxDepth; ++i) deepest += "/d";
    // "dst/deep" has 8 characters, so the cut leaves just the chain of "/d" to put behind the
    // remote path.
    EXPECT_EQ(last, u"目录层次超过 256 层，不再进入:/fake/deep" + U16(deepest.substr(8)) + u"/d");

    // An endless listing stops at the bound of entries, and nothing of it is fetched.
    window = RecordingWindow{};
    fs::remove_all(at("dst"));
    xCThreadForSFTPTask task(params, xCThreadForSFTPTask::kDownload, u"/fake/endless", U16(at("dst")), u"", window);
    // Lowers the bound of entries so that the test gets there soon, and leaves the depth as it is.
    // It has to be set before Run, which does the listing.
    task.SetListBounds(5000, kSftpMaxDepth);
    task.Run();
    EXPECT_FALSE(task.Complete());
    EXPECT_EQ(task.LastText(), u"/fake/endless\n目录下的文件（目录）超过 5000 个，不再列出。");
    EXPECT_FALSE(fs::exists(at("dst/endless")));
}

TEST_F(SftpTaskTest, WhatAHostileServerLeavesOutOrCutsShortIsTakenUp) {
    SshServer::Options options;
    options.sftpSubsystem = std::string("/usr/bin/python3 ") + TALIKO_SOURCE_DIR + "/tests/support/fake_sftp.py";
    SshServer fake(options);
    ASSERT_TRUE(fake.ok()) << fake.log();
    xSftpParams params = RootParams();
    params.port = fake.port();
    params.storedHostKey = HostKeyFingerprint(fake.hostKeySha1());

    // Reads answered with fewer bytes than asked, from the first one or from some way in: the rest
    // is asked for.
    std::string pattern;
    // The byte at offset i is i modulo 256, the same pattern the server script sends. A piece left
    // out or written at a wrong offset therefore breaks the comparison, unless it is off by a
    // multiple of 256.
    for (int i = 0; i < 300000; ++i) pattern += static_cast<char>(i % 256);
    for (const char* source : {"/fake/short/data", "/fake/short/later"}) {
        SCOPED_TRACE(source);
        window = RecordingWindow{};
        fs::remove_all(at("dst"));
        Run(params, xCThreadForSFTPTask::kDownload, source, at("dst"), "short");
        EXPECT_TRUE(complete) << U8(last);
        EXPECT_EQ(ReadFile(at("dst/short")) == pattern, true);
        // Short answers must not be counted at the length that was asked for, nor the bytes
        // fetched afterwards left out.
        EXPECT_EQ(window.progress, 300000);
    }
    window = RecordingWindow{};
    Run(params, xCThreadForSFTPTask::kDownload, "/fake/short/small", at("dst"), "small");
    EXPECT_TRUE(complete) << U8(last);
    EXPECT_EQ(ReadFile(at("dst/small")) == pattern.substr(0, 20000), true);

    // Sizes the server leaves out (or that no file can have) are read from the transfer.
    for (const char* source : {"/fake/nosize/data", "/fake/huge/data"}) {
        SCOPED_TRACE(source);
        window = RecordingWindow{};
        fs::remove_all(at("dst"));
        Run(params, xCThreadForSFTPTask::kDownload, source, at("dst"));
        EXPECT_TRUE(complete) << U8(last);
        EXPECT_EQ(ReadFile(at("dst/data")), "good content\n");
        // An unknown or impossible size is announced as 0. The content arrives all the same, so
        // the announced size must not decide where the reading ends.
        EXPECT_EQ(window.items, std::vector<std::int64_t>{0});
    }

    // An empty name, or one not valid in the character set, is skipped; the rest of the folder comes.
    window = RecordingWindow{};
    fs::remove_all(at("dst"));
    Run(params, xCThreadForSFTPTask::kDownload, "/fake/names", at("dst"));
    EXPECT_TRUE(complete) << U8(last);
    EXPECT_EQ(U8(last), "全部下载结束。");
    EXPECT_EQ(ReadFile(at("dst/names/a")), "good content\n");
    EXPECT_EQ(ReadFile(at("dst/names/z")), "good content\n");
    std::size_t skipped = 0;
    // Searching backwards from position 0 can only match at the start, so this adds one for each
    // status that begins with the text.
    for (auto& st : window.statuses) skipped += st.rfind(u"跳过不安全的文件名:", 0) == 0;
    EXPECT_EQ(skipped, 2u);
}

TEST_F(SftpTaskTest, AnAnswerThatComesAfterItsTimeoutIsNeverTakenForAnotherRequest) {
    // The server answers a request about the first entry of a folder after the call has timed out,
    // while the question about it waits; the next entry must still get its own answer, never the
    // late one (another file's handle, another folder's names).
    const std::string answered = at("late-answer-sent");
    SshServer::Options options;
    options.sftpSubsystem = std::string("/usr/bin/python3 ") + TALIKO_SOURCE_DIR + "/tests/support/fake_sftp.py " +
                            answered;
    SshServer fake(options);
    ASSERT_TRUE(fake.ok()) << fake.log();
    xSftpParams params = RootParams();
    params.port = fake.port();
    params.storedHostKey = HostKeyFingerprint(fake.hostKeySha1());
    struct Case {
        const char* folder;
        const char* late;    // the entry whose request is answered late
        const char* whole;   // the file of the next entry, as it must arrive
        const char* absent;  // what the late answer would have made of it
    };
    const Case cases[] = {
        {"/fake/late", "/fake/late/a", "late/b", "late/a"},         // an open
        {"/fake/latedir", "/fake/latedir/x", "latedir/y/f", "latedir/y/g"},  // a read of a listing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        window = RecordingWindow{};
        fs::remove_all(at("dst"));
        // A marker left from the first round would let the hook return at once in the second,
        // before that round's late answer was sent.
        fs::remove(answered);
        window.answers = {xAnswer::Yes};
        // Keeps the question open until the late answer is waiting in the socket, so that the next
        // request is bound to meet it before its own.
        window.onAsk = [&] {
            // Gives up after 300 waits of 100 ms, about 30 seconds, so a script that never answers
            // cannot hang the test.
            for (int i = 0; i < 300 && !fs::exists(answered); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for the answer to reach the socket
        };
        xCThreadForSFTPTask task(params, xCThreadForSFTPTask::kDownload, U16(c.folder), U16(at("dst")), u"", window);
        task.SetCallTimeout(1000);
        task.Run();
        // The next entry arrives whole, but the one that timed out is lost, and the task must not
        // end as complete.
        EXPECT_FALSE(task.Complete());
        ASSERT_EQ(window.kinds.size(), 1u);
        EXPECT_EQ(window.kinds[0], xSftpQuestion::ContinueRemaining);
        // The line break after the path makes sure the question names this very entry, and not a
        // longer path that begins the same way.
        EXPECT_NE(window.questions[0].find(U16(c.late) + u"\n"), std::u16string::npos) << U8(window.questions[0]);
        EXPECT_EQ(ReadFile(at("dst/" + std::string(c.whole))), "good content\n");
        EXPECT_FALSE(fs::exists(at("dst/" + std::string(c.absent))));
    }
}
