// The summary index and the summaries a reload keeps: a summary is taken over only for a file whose
// stamp is unchanged, and a missing or broken index costs reading the files, never a wrong find.
// And the tree's worker thread that reads the summaries after a load: it writes the index without
// any find, a find or live search beside it reads each file once and never waits on the worker's
// pace, and a reload or the end of the tree stops it without a wrong summary.
#include "sessions/summary_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "base/codepage.h"
#include "base/files.h"
#include "base/text.h"
#include "sessions/session_tree.h"
#include "settings/session_info.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace {

// Summaries are read an hour after the files were written, so each counts as settled.
int64_t AnHourLater() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<int64_t>(ts.tv_sec) + 3600) * 1000000000 + ts.tv_nsec;
}

std::u16string Message(const std::u16string& name, const std::u16string& ip) {
    return u"名称:" + name + u"\r\n协议:SSH\r\n地址:" + ip + u"\r\n端口:22";
}

std::string Xml(const std::u16string& ip) {
    return ToGbk(u"<会话配置><连接配置><协议>SSH</协议><IP>" + ip + u"</IP><PORT>22</PORT></连接配置></会话配置>");
}

class SummaryIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        xSessionInfo::ResetStatics();
        root = tmp.upath() + u"/Taliko文件";
        ASSERT_TRUE(MakeFolders(root + u"/会话"));
        SetSettingsServices({&prompter, nullptr});
        SetRealTimeSource(AnHourLater);
    }
    void TearDown() override {
        SetRealTimeSource(nullptr);
        SetSettingsServices({});
        xSessionInfo::ResetStatics();
    }
    std::string File(const std::u16string& name) const { return NativePath(root + u"/会话/" + name); }
    void Session(const std::u16string& name, const std::u16string& ip) {
        ASSERT_TRUE(WriteFileAtomically(root + u"/会话/" + name, Xml(ip)));
    }
    // Rewrites the file in place (same inode).
    void Overwrite(const std::u16string& name, const std::u16string& ip) {
        FILE* f = std::fopen(File(name).c_str(), "r+b");
        ASSERT_TRUE(f);
        const std::string xml = Xml(ip);
        std::fwrite(xml.data(), 1, xml.size(), f);
        std::fclose(f);
    }
    struct stat Stat(const std::u16string& name) const {
        struct stat st{};
        EXPECT_EQ(::stat(File(name).c_str(), &st), 0);
        return st;
    }
    void SetModified(const std::u16string& name, const timespec& when) {
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, File(name).c_str(), times, 0), 0);
    }
    // Waits until the file system's clock has moved past `st`'s change time, so a change made now
    // gives the file another change time.
    void WaitForTheNextTick(const struct stat& st) {
        const std::string probe = NativePath(root) + "/probe";
        for (int i = 0; i < 500; ++i) {
            FILE* f = std::fopen(probe.c_str(), "wb");
            ASSERT_TRUE(f);
            std::fclose(f);
            struct stat now{};
            ASSERT_EQ(::stat(probe.c_str(), &now), 0);
            if (xFileStamp::Of(now).changed > xFileStamp::Of(st).changed) {
                ::unlink(probe.c_str());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the file system's clock does not move";
    }
    // Gives every entry of the index a mark, so a summary taken from it shows.
    void MarkTheIndex() {
        const xSummaryIndex index = ReadSummaryIndex(root);
        ASSERT_FALSE(index.empty());
        xSummaryIndexWriter writer;
        for (const auto& [key, e] : index) writer.Add(key, e.stamp, e.protocol, e.message + u" (索引)");
        ASSERT_TRUE(writer.Commit(root));
    }
    std::string IndexBytes() const {
        std::string raw;
        ReadWholeFile(SummaryIndexPath(root), raw);
        return raw;
    }

    TempDir tmp;
    std::u16string root;
    ScriptedPrompter prompter;
};

// Holds the tree's worker the first time it comes to job `job` (before it claims the job, or with
// `claimed` once it has claimed it) until Release. A worker that is never let go by the test goes
// on after a minute, which the test then reports as a fault (something waited for the worker).
class WorkerGate {
public:
    WorkerGate(size_t job, bool claimed) {
        xSummaryWork::SetHook([this, job, claimed](size_t i, bool c) {
            if (i == job && c == claimed) Hold();
        });
    }
    ~WorkerGate() {
        Release();
        xSummaryWork::SetHook({});
    }
    // Until the worker is held.
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_; }));
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool TimedOut() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timedOut_;
    }

private:
    void Hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_) return;
        held_ = true;
        changed_.notify_all();
        timedOut_ = !changed_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, released_ = false, timedOut_ = false;
};

// The session items in the order the worker takes them.
std::vector<xTreeItem*> Sessions(const xSessionTree& tree) {
    std::vector<xTreeItem*> sessions;
    for (xTreeItem* item : tree.Items()) {
        if (!item->folder) sessions.push_back(item);
    }
    return sessions;
}

}  // namespace

// Edited, restored with its old time and size, replaced, removed and added files between two runs,
// and the same changes between two loads of one tree: each is read again, and only the unchanged
// file's summary comes from what was kept.
TEST_F(SummaryIndexTest, OnlyTheSummariesOfUnchangedFilesAreTakenOver) {
    for (const bool nextRun : {true, false}) {
        SCOPED_TRACE(nextRun ? "in the next run" : "on a reload");
        ::unlink(NativePath(SummaryIndexPath(root)).c_str());
        Session(u"same.XML", u"10.0.0.1");
        Session(u"edited.XML", u"10.0.0.2");
        Session(u"restored.XML", u"10.0.0.3");
        Session(u"replaced.XML", u"10.0.0.4");
        Session(u"gone.XML", u"10.0.0.5");
        ::unlink(File(u"added.XML").c_str());
        auto tree = std::make_unique<xSessionTree>(root, prompter);
        EXPECT_FALSE(tree->FindSession(u"no-such-host", true));  // reads every summary
        if (nextRun) {
            tree.reset();  // writes the index
            const xSummaryIndex index = ReadSummaryIndex(root);
            EXPECT_EQ(index.size(), 5u);
            ASSERT_TRUE(index.count(u"会话/same.XML"));
            EXPECT_EQ(index.at(u"会话/same.XML").message, Message(u"same", u"10.0.0.1"));
            EXPECT_EQ(index.at(u"会话/same.XML").stamp, xFileStamp::Of(Stat(u"same.XML")));
            EXPECT_EQ(Stat(u"../.session-index").st_mode & 0777, 0600u);
            MarkTheIndex();
        } else {
            for (xTreeItem* item : tree->Items()) {
                if (item->summary) (*item->summary)[u"MSG"] += u" (索引)";
            }
        }

        const struct stat restored = Stat(u"restored.XML"), replaced = Stat(u"replaced.XML");
        WaitForTheNextTick(Stat(u"gone.XML"));  // the last one written
        Overwrite(u"edited.XML", u"10.0.0.7");  // same size
        SetModified(u"edited.XML", {restored.st_mtim.tv_sec + 60, 0});
        Overwrite(u"restored.XML", u"10.0.0.8");  // same size, then its old time again (as an archive restores it)
        SetModified(u"restored.XML", restored.st_mtim);
        Session(u"replaced.XML", u"10.0.0.9");  // a new file renamed over it, with the old time
        SetModified(u"replaced.XML", replaced.st_mtim);
        ASSERT_EQ(::unlink(File(u"gone.XML").c_str()), 0);
        Session(u"added.XML", u"10.0.0.6");

        if (nextRun) tree = std::make_unique<xSessionTree>(root, prompter);
        else tree->Refresh();
        EXPECT_EQ(tree->SummaryText(u"会话/same"), Message(u"same", u"10.0.0.1") + u" (索引)");
        EXPECT_EQ(tree->SummaryText(u"会话/edited"), Message(u"edited", u"10.0.0.7"));
        EXPECT_EQ(tree->SummaryText(u"会话/restored"), Message(u"restored", u"10.0.0.8"));
        EXPECT_EQ(tree->SummaryText(u"会话/replaced"), Message(u"replaced", u"10.0.0.9"));
        EXPECT_EQ(tree->SummaryText(u"会话/added"), Message(u"added", u"10.0.0.6"));
        EXPECT_EQ(tree->Item(u"会话/gone"), nullptr);
        for (const char16_t* old : {u"10.0.0.2", u"10.0.0.3", u"10.0.0.4"}) {
            EXPECT_FALSE(tree->FindSession(old, true)) << U8(old);
        }
        EXPECT_TRUE(tree->FindSession(u"10.0.0.8", true));
        EXPECT_EQ(tree->SelectedKey(), u"会话/restored.XML");

        // The index written now holds the files as they are.
        tree.reset();
        const xSummaryIndex index = ReadSummaryIndex(root);
        EXPECT_EQ(index.size(), 5u);
        EXPECT_FALSE(index.count(u"会话/gone.XML"));
        ASSERT_TRUE(index.count(u"会话/restored.XML"));
        EXPECT_EQ(index.at(u"会话/restored.XML").message, Message(u"restored", u"10.0.0.8"));
        EXPECT_EQ(index.at(u"会话/restored.XML").stamp, xFileStamp::Of(Stat(u"restored.XML")));
    }
}

// A summary read within moments of the file's last change might miss a change made in the same
// tick of the file system's clock: a reload reads it again, and the index does not keep it.
TEST_F(SummaryIndexTest, ASummaryReadJustAfterAChangeIsNotKept) {
    SetRealTimeSource(nullptr);
    Session(u"fresh.XML", u"10.0.0.1");
    {
        xSessionTree tree(root, prompter);
        EXPECT_TRUE(tree.FindSession(u"10.0.0.1", true));
        tree.Refresh();
        EXPECT_FALSE(tree.Item(u"会话/fresh")->summary);
        tree.Select(u"");
        EXPECT_TRUE(tree.FindSession(u"10.0.0.1", true));
    }
    EXPECT_TRUE(ReadSummaryIndex(root).empty());
    // Read later, it is kept.
    SetRealTimeSource(AnHourLater);
    {
        xSessionTree tree(root, prompter);
        EXPECT_TRUE(tree.FindSession(u"10.0.0.1", true));
        tree.Refresh();
        EXPECT_TRUE(tree.Item(u"会话/fresh")->summary);
    }
    EXPECT_EQ(ReadSummaryIndex(root).size(), 1u);
}

// An index that is not sound is ignored as a whole: every summary is read from its file, and the
// index is written anew.
TEST_F(SummaryIndexTest, ABrokenIndexIsIgnoredAndWrittenAnew) {
    Session(u"a.XML", u"10.0.0.1");
    Session(u"b.XML", u"10.0.0.2");
    { xSessionTree(root, prompter).FindSession(u"no-such-host", true); }
    MarkTheIndex();
    const std::string sound = IndexBytes();
    const std::string path = NativePath(SummaryIndexPath(root));
    const size_t middle = sound.find("\x30\x00\x2E\x00\x32\x00", 0, 6);  // "0.2" of a message, in UTF-16
    ASSERT_NE(middle, std::string::npos);
    struct Case {
        const char* what;
        std::function<void()> spoil;
        bool rewritten;
    } cases[] = {
        {"empty", [&] { std::fclose(std::fopen(path.c_str(), "wb")); }, true},
        {"cut short", [&] { ASSERT_EQ(::truncate(path.c_str(), sound.size() / 2), 0); }, true},
        {"a byte changed", [&] { std::string s = sound; s[middle] = '9'; ASSERT_TRUE(WriteFileAtomically(SummaryIndexPath(root), s)); }, true},
        {"another version", [&] { std::string s = sound; s[7] = '9'; ASSERT_TRUE(WriteFileAtomically(SummaryIndexPath(root), s)); }, true},
        {"a trailing byte", [&] { ASSERT_TRUE(WriteFileAtomically(SummaryIndexPath(root), sound + "x")); }, true},
        {"text", [&] { ASSERT_TRUE(WriteFileAtomically(SummaryIndexPath(root), "not an index\n")); }, true},
        {"a FIFO", [&] { ::unlink(path.c_str()); ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
        {"a folder", [&] { ::unlink(path.c_str()); ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFileAtomically(SummaryIndexPath(root), sound));
        c.spoil();
        {
            xSessionTree tree(root, prompter);
            EXPECT_EQ(tree.SummaryText(u"会话/a"), Message(u"a", u"10.0.0.1"));
            EXPECT_EQ(tree.SummaryText(u"会话/b"), Message(u"b", u"10.0.0.2"));
            EXPECT_FALSE(tree.FindSession(u"索引", true));
            EXPECT_TRUE(tree.FindSession(u"10.0.0.2", true));
        }
        if (c.rewritten) {
            const xSummaryIndex index = ReadSummaryIndex(root);
            ASSERT_EQ(index.size(), 2u);
            EXPECT_EQ(index.at(u"会话/b.XML").message, Message(u"b", u"10.0.0.2"));
        }
        ::rmdir(path.c_str());
    }
    EXPECT_TRUE(prompter.seen.empty());
}

// Once the worker has finished, the index is written without any find, and a find reads no file
// (here they are gone). A file that needs the settings store (a serial session) is left to the
// user-interface thread and is not kept.
TEST_F(SummaryIndexTest, TheWorkerWritesTheIndexAndAFindAfterwardsReadsNoFile) {
    const std::u16string ips[] = {u"10.0.0.1", u"10.0.0.2", u"10.0.0.3"};
    for (int i = 0; i < 3; ++i) Session(u"s" + ToDecimal(i) + u".XML", ips[i]);
    ASSERT_TRUE(WriteFileAtomically(root + u"/会话/com.XML",
                                    ToGbk(u"<会话配置><连接配置><协议>SERIAL</协议></连接配置></会话配置>")));
    xSessionTree tree(root, prompter);
    tree.WaitForSummaries();
    EXPECT_TRUE(tree.SummariesReady());
    const xSummaryIndex index = ReadSummaryIndex(root);
    EXPECT_EQ(index.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::u16string name = u"s" + ToDecimal(i);
        ASSERT_TRUE(index.count(u"会话/" + name + u".XML")) << U8(name);
        EXPECT_EQ(index.at(u"会话/" + name + u".XML").message, Message(name, ips[i]));
        ASSERT_EQ(::unlink(File(name + u".XML").c_str()), 0);
    }
    for (int i = 0; i < 3; ++i) {
        tree.Select(u"");
        EXPECT_TRUE(tree.FindSession(ips[i], true)) << U8(ips[i]);
        EXPECT_EQ(tree.SelectedKey(), u"会话/s" + ToDecimal(i) + u".XML");
    }
    EXPECT_EQ(tree.SummaryText(u"会话/com").rfind(u"名称:com\r\n协议:SERIAL\r\n通信口:", 0), 0u);
}

// A find made while the worker is held reads the files the worker has not reached, as they are now
// (one changed after the load), and does not wait. The worker then passes those files by: with
// every file gone, the index it writes holds what the find read, except the changed file, whose
// stamp is no longer the one listed.
TEST_F(SummaryIndexTest, AFindBesideTheWorkerReadsWhatItHasNotReachedOnce) {
    for (int i = 0; i < 6; ++i) Session(u"s" + ToDecimal(i) + u".XML", u"10.0.0." + ToDecimal(i + 1));
    WorkerGate gate(2, false);
    xSessionTree tree(root, prompter);
    gate.WaitUntilHeld();
    const std::vector<xTreeItem*> sessions = Sessions(tree);
    ASSERT_EQ(sessions.size(), 6u);
    std::vector<std::u16string> names, ips;
    for (xTreeItem* s : sessions) {
        names.push_back(s->text);
        ips.push_back(u"10.0.0." + ToDecimal(std::stoi(U8(s->text.substr(1))) + 1));
    }
    Session(names[4] + u".XML", u"10.0.0.99");

    EXPECT_TRUE(tree.FindSession(u"10.0.0.99", true));
    EXPECT_EQ(tree.SelectedKey(), u"会话/" + names[4] + u".XML");
    tree.Select(u"");
    EXPECT_FALSE(tree.FindSession(ips[4], true));
    for (const std::u16string& name : names) ASSERT_EQ(::unlink(File(name + u".XML").c_str()), 0);

    gate.Release();
    tree.WaitForSummaries();
    EXPECT_FALSE(gate.TimedOut());
    const xSummaryIndex index = ReadSummaryIndex(root);
    EXPECT_EQ(index.size(), 5u);
    for (size_t i = 0; i < names.size(); ++i) {
        const auto it = index.find(u"会话/" + names[i] + u".XML");
        if (i == 4) {
            EXPECT_EQ(it, index.end());
        } else {
            ASSERT_NE(it, index.end()) << U8(names[i]);
            EXPECT_EQ(it->second.message, Message(names[i], ips[i]));
        }
    }
}

// A live search does not wait for the file the worker holds: it reads the next free file
// meanwhile, gives the window back and goes on later; the held file's match is not passed by, and
// the file read ahead is not read again (here it is gone by then).
TEST_F(SummaryIndexTest, ALiveSearchDoesNotWaitForTheFileTheWorkerHolds) {
    for (int i = 0; i < 4; ++i) Session(u"s" + ToDecimal(i) + u".XML", u"10.0.0." + ToDecimal(i + 1));
    WorkerGate gate(1, true);
    xSessionTree tree(root, prompter);
    gate.WaitUntilHeld();
    std::vector<std::u16string> names, ips;
    for (xTreeItem* s : Sessions(tree)) {
        names.push_back(s->text);
        ips.push_back(u"10.0.0." + ToDecimal(std::stoi(U8(s->text.substr(1))) + 1));
    }
    tree.Select(u"");
    xSessionSearch search(tree, ips[1]);
    EXPECT_EQ(search.Run(std::chrono::seconds(5)), xSessionSearch::Result::Going);
    EXPECT_EQ(tree.SelectedKey(), u"");
    ASSERT_EQ(::unlink(File(names[2] + u".XML").c_str()), 0);
    gate.Release();
    xSessionSearch::Result r;
    while ((r = search.Run(std::chrono::seconds(5))) == xSessionSearch::Result::Going) {
    }
    EXPECT_EQ(r, xSessionSearch::Result::Found);
    EXPECT_EQ(tree.SelectedKey(), u"会话/" + names[1] + u".XML");
    EXPECT_EQ(tree.SummaryText(u"会话/" + names[2]), Message(names[2], ips[2]));
    EXPECT_FALSE(gate.TimedOut());
}

// A reload while the worker is held does not wait for it; the summaries kept are those of files
// whose key and stamp did not change: a renamed file is read under its new name, a replaced one
// anew, and a removed one is gone. The next worker writes the index of the files as they are.
TEST_F(SummaryIndexTest, AReloadBesideTheWorkerKeepsOnlyWhatIsStillTrue) {
    for (int i = 0; i < 6; ++i) Session(u"s" + ToDecimal(i) + u".XML", u"10.0.0." + ToDecimal(i + 1));
    WorkerGate gate(3, false);
    xSessionTree tree(root, prompter);
    gate.WaitUntilHeld();
    std::vector<std::u16string> names, ips;
    for (xTreeItem* s : Sessions(tree)) {
        names.push_back(s->text);
        ips.push_back(u"10.0.0." + ToDecimal(std::stoi(U8(s->text.substr(1))) + 1));
    }
    // Jobs 0 to 2 were read by the worker.
    ASSERT_EQ(::rename(File(names[0] + u".XML").c_str(), File(u"moved.XML").c_str()), 0);
    Session(names[1] + u".XML", u"10.0.0.99");
    ASSERT_EQ(::unlink(File(names[4] + u".XML").c_str()), 0);
    tree.Refresh();
    gate.Release();
    tree.WaitForSummaries();
    EXPECT_FALSE(gate.TimedOut());

    EXPECT_EQ(tree.SummaryText(u"会话/moved"), Message(u"moved", ips[0]));
    EXPECT_EQ(tree.SummaryText(u"会话/" + names[1]), Message(names[1], u"10.0.0.99"));
    EXPECT_EQ(tree.Item(u"会话/" + names[4]), nullptr);
    for (const std::u16string& gone : {ips[1], ips[4]}) {
        tree.Select(u"");
        EXPECT_FALSE(tree.FindSession(gone, true)) << U8(gone);
    }
    const xSummaryIndex index = ReadSummaryIndex(root);
    EXPECT_EQ(index.size(), 5u);
    EXPECT_FALSE(index.count(u"会话/" + names[0] + u".XML"));
    EXPECT_FALSE(index.count(u"会话/" + names[4] + u".XML"));
    ASSERT_TRUE(index.count(u"会话/moved.XML"));
    EXPECT_EQ(index.at(u"会话/moved.XML").message, Message(u"moved", ips[0]));
    ASSERT_TRUE(index.count(u"会话/" + names[1] + u".XML"));
    EXPECT_EQ(index.at(u"会话/" + names[1] + u".XML").message, Message(names[1], u"10.0.0.99"));
}

// A tree that goes while its worker reads stops the worker and keeps in the index what was read.
TEST_F(SummaryIndexTest, ClosingTheTreeStopsTheWorkerAndKeepsWhatItRead) {
    for (int i = 0; i < 200; ++i) Session(u"s" + ToDecimal(i) + u".XML", u"10.0." + ToDecimal(i) + u".1");
    {
        WorkerGate gate(2, false);
        xSessionTree tree(root, prompter);
        gate.WaitUntilHeld();
        gate.Release();
    }
    const xSummaryIndex index = ReadSummaryIndex(root);
    EXPECT_GE(index.size(), 2u);
    for (const auto& [key, e] : index) {
        const std::u16string name = key.substr(3, key.size() - 7);  // 会话/sN.XML
        EXPECT_EQ(e.message, Message(name, u"10.0." + name.substr(1) + u".1"));
    }
}
