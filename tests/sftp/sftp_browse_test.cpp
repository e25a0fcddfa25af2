// The browser's toolkit-free rules: the prompt line read as a directory, the task list's queue and
// markers, and the listing worker against a real sshd (and the hostile fake SFTP server).
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/text.h"
#include "settings/schema.h"
#include "settings/session_info.h"
#include "sftp/sftp_browse.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

// The directory is what follows the host part, without the closing "$" or "#" and the blanks
// around it. A leading "~" is replaced by the home folder: "admin@switch:~/src$" with home
// /home/admin gives /home/admin/src. A line without such an ending or without a path is no prompt.
TEST(SftpPromptDirectory, ReadsTheShellPrompt) {
    struct Case {
        const char16_t* line;
        const char16_t* home;
        const char16_t* want;  // null: not a prompt
    };
    // The home folder is an input because the user name does not determine it. With home "/" the
    // text "~/" must give "/" and not "//", and blanks inside a path belong to it.
    const Case cases[] = {
        {u"admin@switch:~/src$", u"/home/admin", u"/home/admin/src"},
        {u"admin@switch:~/src# ", u"/home/admin", u"/home/admin/src"},
        {u"root@box:~#", u"/root", u"/root"},  // root's home is not /home/root
        {u"  ops@web01:/var/log$  ", u"/home/ops", u"/var/log"},
        {u"[ops@web01 /etc/nginx]$", u"/home/ops", u"/etc/nginx]"},
        {u"bash-5.2 /tmp/中文 目录$", u"/root", u"/tmp/中文 目录"},
        {u"/opt#", u"/root", u"/opt"},
        {u"u@h:~/$", u"/", u"/"},
        {u"u@h:~/a$", u"", u"~/a"},  // home not known yet: the worker expands it
        {u"", u"/root", nullptr},     // a blank line is no prompt
        {u"ls -l", u"/root", nullptr},
        {u"total 12", u"/root", nullptr},
        {u"Switch>", u"/root", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.line));
        const auto dir = PromptDirectory(c.line, c.home);
        if (!c.want) {
            // The dereference is harmless for an empty result: the streamed text is evaluated only
            // when the check fails, and then there is a value.
            EXPECT_FALSE(dir.has_value()) << U8(*dir);
        } else {
            // Ends the test if there is no directory, since the next line dereferences it.
            ASSERT_TRUE(dir.has_value());
            EXPECT_EQ(U8(*dir), U8(c.want));
        }
    }
}

// Plays the part of the task list: TasksToStart names the rows that may start, and the caller sets
// their flags. The marker in front of the percentage follows from those flags.
TEST(SftpTaskList, AtMostThreeRunAndTheStatusColumnShowsTheMarker) {
    std::vector<xSftpTaskState> rows(5);
    for (auto& r : rows) r.queued = true;
    // The loop asks for the rows once, before it changes any flag, so the rows it marks cannot
    // influence the selection it is working through.
    auto start = [&] {
        for (std::size_t i : TasksToStart(rows)) rows[i].running = rows[i].started = true;
    };
    start();
    EXPECT_EQ(TasksToStart(rows).size(), 0u);
    std::vector<std::u16string> marks;
    for (auto& r : rows) marks.push_back(TaskStatusText(r));
    // Five are queued and three may run, so the first three show ">" and the last two "~".
    EXPECT_EQ(marks, (std::vector<std::u16string>{u">0%", u">0%", u">0%", u"~0%", u"~0%"}));

    // An ended task is neither running nor queued, but its started flag stays. That flag separates
    // "=" from the blank marker of a task that was never started.
    rows[1].running = rows[1].queued = false;  // one ends
    rows[1].percent = 100;
    // One place is free, and it goes to the first queued row that is not running, index 3; row 4
    // keeps waiting.
    EXPECT_EQ(TasksToStart(rows), std::vector<std::size_t>{3});
    start();
    // This task still runs, but waiting takes precedence over running in the marker.
    rows[0].waiting = true;
    rows[0].percent = 42;
    EXPECT_EQ(TaskStatusText(rows[0]), u"?42%");
    EXPECT_EQ(TaskStatusText(rows[1]), u"=100%");
    EXPECT_EQ(TaskStatusText(xSftpTaskState{}), u" 0%");
    EXPECT_TRUE(TasksToStart(rows).empty());
}

TEST(SftpRemoteEntry, SizeAndDateTexts) {
    xSftpRemoteEntry e;
    // The largest unsigned 64-bit number: a detour through a signed or floating-point type would
    // change its digits.
    e.size = 18446744073709551615ull;
    EXPECT_EQ(RemoteSizeText(e), u"18446744073709551615");
    // The size is still set, yet folders and links show their type instead.
    e.type = xSftpRemoteEntry::kFolder;
    EXPECT_EQ(RemoteSizeText(e), u"<dir>");
    e.type = xSftpRemoteEntry::kLink;
    EXPECT_EQ(RemoteSizeText(e), u"<symlink>");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The date is shown in local time, so the zone was set to UTC above; elsewhere the expected
    // text would depend on the machine.
    EXPECT_EQ(RemoteDateText(1700000000), u"2023/11/14 22:13:20");
}

namespace {

// Collects the worker's callbacks under a mutex, because they arrive from another thread than the
// one that waits in the test.
class RecordingSink : public xSftpListSink {
public:
    void ListingDone(const xSftpListing& l) override {
        std::lock_guard<std::mutex> lock(m);
        listings.push_back(l);
        cv.notify_all();
    }
    void FolderMade(const std::u16string& path, bool ok, const std::u16string&) override {
        std::lock_guard<std::mutex> lock(m);
        made.push_back({path, ok});
        cv.notify_all();
    }
    // Answers No to every host key question, so a connection with an unexpected key must fail.
    xAnswer AskHostKey(const std::u16string& text) override {
        std::lock_guard<std::mutex> lock(m);
        questions.push_back(text);
        return xAnswer::No;
    }
    // Hands out listings in order of arrival, one per call. After 60 seconds without a new one it
    // records a failure and returns an empty listing, so the test goes on instead of hanging.
    xSftpListing next() {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return taken < listings.size(); }));
        return taken < listings.size() ? listings[taken++] : xSftpListing{};
    }
    // Returns the first result without removing it, so it suits a test that makes a single folder.
    std::pair<std::u16string, bool> nextMade() {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !made.empty(); }));
        return made.empty() ? std::pair<std::u16string, bool>{} : made.front();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<xSftpListing> listings;
    std::size_t taken = 0;
    std::vector<std::pair<std::u16string, bool>> made;
    std::vector<std::u16string> questions;
};

// Joins name and size text and sorts the result, as a server may list a folder in any order.
std::vector<std::string> Names(const xSftpListing& l) {
    std::vector<std::string> out;
    for (auto& e : l.entries) out.push_back(U8(e.name) + ":" + U8(RemoteSizeText(e)));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

class SftpListWorkerTest : public ::testing::Test {
protected:
    // Runs once for the suite. The reset has to come first, since it would throw away the defaults
    // filled in after it.
    static void SetUpTestSuite() {
        xSessionInfo::ResetStatics();
        FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    }
    xSftpParams Params(const SshServer& server) {
        xSftpParams p;
        p.host = u"127.0.0.1";
        p.port = server.port();
        p.userName = u"root";
        p.login.loginOrder = u"1";
        p.login.privateKey = U16(SshServer::Ed25519Key().privateKey);
        // The server's real fingerprint, so the worker connects without asking; the host key test
        // replaces it.
        p.storedHostKey = HostKeyFingerprint(server.hostKeySha1());
        return p;
    }
    TempDir dir;
};

TEST_F(SftpListWorkerTest, ListsFoldersFallsBackAndMakesFolders) {
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    std::ofstream(dir.path() + "/a file.txt") << "12345";
    fs::create_directories(dir.path() + "/子目录");
    // The link points to a folder but must still be listed as a link.
    fs::create_symlink("/", dir.path() + "/root-link");
    // Declared before the worker, so it is destroyed after it and the worker's callbacks do not
    // outlive their target.
    RecordingSink sink;
    xSftpListWorker worker(Params(server), sink);

    worker.List(U16(dir.path()), xSftpListing::kNavigate);
    xSftpListing l = sink.next();
    EXPECT_TRUE(l.ok) << U8(l.text);
    EXPECT_TRUE(l.text.empty());
    EXPECT_EQ(Names(l), (std::vector<std::string>{"a file.txt:5", "root-link:<symlink>", "子目录:<dir>"}));
    EXPECT_EQ(U8(l.home), "/root");

    // A folder that cannot be opened: navigating shows the previous one again and says why.
    const std::string missing = dir.path() + "/missing";
    // The third argument is the folder to fall back on. The listing then counts as successful and
    // carries that folder's path and entries, while its text still reports the failure.
    worker.List(U16(missing), xSftpListing::kNavigate, U16(dir.path()));
    l = sink.next();
    EXPECT_EQ(U8(l.text), missing + "\n无法打开目录\n");
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(U8(l.path), dir.path());
    EXPECT_EQ(l.entries.size(), 3u);
    // A quiet request without such a folder simply fails.
    worker.List(U16(missing), xSftpListing::kQuiet);
    l = sink.next();
    EXPECT_FALSE(l.ok);

    // "~" is the server's home folder.
    worker.List(u"~", xSftpListing::kQuiet);
    EXPECT_EQ(U8(sink.next().path), "/root");

    worker.MakeFolder(U16(dir.path() + "/新建"));
    EXPECT_TRUE(sink.nextMade().second);
    EXPECT_TRUE(fs::is_directory(dir.path() + "/新建"));
    EXPECT_TRUE(sink.questions.empty());
}

TEST_F(SftpListWorkerTest, HostileNamesAreLeftOutAndACutListingIsAFailure) {
    SshServer::Options options;
    // The login still goes through a real sshd; only the SFTP part behind it is replaced by the
    // script.
    options.sftpSubsystem = std::string("/usr/bin/python3 ") + TALIKO_SOURCE_DIR + "/tests/support/fake_sftp.py";
    SshServer fake(options);
    ASSERT_TRUE(fake.ok()) << fake.log();
    RecordingSink sink;
    xSftpListWorker worker(Params(fake), sink);
    worker.List(u"/fake/dir", xSftpListing::kQuiet);
    xSftpListing l = sink.next();
    EXPECT_TRUE(l.ok);
    // Of the names the script sends, one is left, with its size of 13.
    EXPECT_EQ(Names(l), std::vector<std::string>{"good:13"});
    // A listing that breaks off must not pass for a complete one: it is reported like a folder
    // that could not be opened.
    worker.List(u"/fake/broken", xSftpListing::kQuiet);
    l = sink.next();
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(U8(l.text), "/fake/broken\n无法打开目录\n");
}

TEST_F(SftpListWorkerTest, AWrongHostKeyIsAskedAboutAndRefused) {
    SshServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    RecordingSink sink;
    xSftpParams p = Params(server);
    // Has the form of a SHA-1 fingerprint but is not this server's, so the worker has to ask, gets
    // a No from the sink and gives up before listing.
    p.storedHostKey = u"00112233445566778899AABBCCDDEEFF00112233";
    xSftpListWorker worker(p, sink);
    worker.List(u"/", xSftpListing::kNavigate);
    const xSftpListing l = sink.next();
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(U8(l.text), "由于签名不一致，拒绝登录。");
    ASSERT_EQ(sink.questions.size(), 1u);
    EXPECT_TRUE(sink.questions[0] == kHostKeyChangedQuestion);
}
