// The log files of a session window as commands: the save dialog, the overwrite question, the
// failure to create a file, switching while the connection thread holds the screen, and a log
// whose writes fail while the session runs (full disk, removed file).
#include "terminal/log_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"
#include "terminal/session_window.h"
#include "terminal_fakes.h"

namespace {

class LogEvents : public xSessionWindowEvents {
public:
    std::vector<std::pair<xLogKind, std::u16string>> failures;
    void logFailed(xLogKind kind, const std::u16string& message) override { failures.emplace_back(kind, message); }
};

class LogCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        terminal_test::LoadDefaultTable(keys);
        core = std::make_unique<xSessionWindowCore>(xSessionWindowSettings{}, keys, &events);
        core->setConnected(true);
        logSwitch = std::make_unique<xLogSwitch>(
            *core, prompter, [this] { ++retries; }, [this](xLogKind kind) { changes.push_back(kind); });
    }
    void Receive(const std::string& bytes) {
        std::thread([&] { ASSERT_TRUE(core->receiveChunk(bytes.data(), bytes.size(), 4096)); }).join();
    }

    terminal_test::FakeKeySettings keys;
    LogEvents events;
    ScriptedPrompter prompter;
    std::unique_ptr<xSessionWindowCore> core;
    std::unique_ptr<xLogSwitch> logSwitch;
    int retries = 0;
    std::vector<xLogKind> changes;
};

TEST_F(LogCommandTest, TheDialogAsksBeforeOverwritingAndTheCommandClosesAnOpenLog) {
    TempDir tmp;
    tmp.write("old.txt", "keep me");
    const std::u16string old = tmp.upath() + u"/old.txt";

    // Cancelled dialog: nothing.
    logSwitch->toggle(xLogKind::Session);
    ASSERT_EQ(prompter.saveDialogs.size(), 1u);
    EXPECT_EQ(prompter.saveDialogs[0].first, u"文本文件(*.txt)|*.txt|所有文件(*.*)|*.*||");
    EXPECT_EQ(prompter.saveDialogs[0].second, u"txt");
    EXPECT_FALSE(core->isLogOpen(xLogKind::Session));

    // An existing file: "No" keeps it as it is.
    prompter.savePaths = {old};
    prompter.answers = {xAnswer::No};
    logSwitch->toggle(xLogKind::Session);
    EXPECT_EQ(prompter.last(), u"文件:\n" + old + u"\n已存在，是否覆盖？");
    EXPECT_FALSE(core->isLogOpen(xLogKind::Session));
    EXPECT_EQ(tmp.read("old.txt"), "keep me");
    EXPECT_TRUE(changes.empty());

    // "Yes" empties it and logs from now on.
    prompter.savePaths = {old};
    prompter.answers = {xAnswer::Yes};
    logSwitch->toggle(xLogKind::Session);
    EXPECT_TRUE(core->isLogOpen(xLogKind::Session));
    EXPECT_EQ(tmp.read("old.txt"), "");
    Receive("ls\r\n\x1b[1mfile\x1b[0m\r\n");
    logSwitch->toggle(xLogKind::Session);
    EXPECT_FALSE(core->isLogOpen(xLogKind::Session));
    EXPECT_EQ(tmp.read("old.txt"), "ls\nfile\n");
    EXPECT_EQ(changes, (std::vector<xLogKind>{xLogKind::Session, xLogKind::Session}));

    // The raw log: its own filter, a new file without a question.
    prompter.savePaths = {tmp.upath() + u"/raw.log"};
    const int asked = prompter.questions();
    logSwitch->toggle(xLogKind::Raw);
    EXPECT_EQ(prompter.saveDialogs.back().first, u"文本文件(*.log)|*.log|所有文件(*.*)|*.*||");
    EXPECT_EQ(prompter.saveDialogs.back().second, u"log");
    EXPECT_EQ(prompter.questions(), asked);
    EXPECT_TRUE(core->isLogOpen(xLogKind::Raw));

    // A file that cannot be made says so and stays unchecked.
    const std::u16string bad = tmp.upath() + u"/no such folder/x.txt";
    prompter.savePaths = {bad};
    logSwitch->toggle(xLogKind::Session);
    EXPECT_EQ(prompter.last(), u"文件:\n" + bad + u"\n无法生成/打开，请检查相关权限后再继续。");
    EXPECT_FALSE(core->isLogOpen(xLogKind::Session));
}

TEST_F(LogCommandTest, SwitchingWhileTheScreenIsHeldWaitsForTheRetryWithoutAskingAgain) {
    TempDir tmp;
    const std::u16string path = tmp.upath() + u"/s.txt";
    prompter.savePaths = {path};
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard<ScreenLock> guard(core->screen().lock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    logSwitch->toggle(xLogKind::Session);  // returns at once: this thread never waits for the lock
    EXPECT_EQ(retries, 1);
    EXPECT_TRUE(logSwitch->waiting());
    EXPECT_FALSE(core->isLogOpen(xLogKind::Session));
    logSwitch->retry();  // still held
    EXPECT_EQ(retries, 2);
    release.set_value();
    holder.join();
    logSwitch->retry();
    EXPECT_FALSE(logSwitch->waiting());
    EXPECT_TRUE(core->isLogOpen(xLogKind::Session));
    EXPECT_EQ(prompter.saveDialogs.size(), 1u);
    EXPECT_EQ(changes.size(), 1u);
}

TEST_F(LogCommandTest, AFailingWriteClosesThatLogAndSaysSoOnce) {
    TempDir tmp;
    struct Case {
        const char* name;
        xLogKind kind;
        std::u16string path;
        bool removeAfterOpen;
    } cases[] = {
        {"full disk", xLogKind::Session, u"/dev/full", false},
        {"removed file", xLogKind::Raw, tmp.upath() + u"/raw.log", true},
    };
    for (const Case& c : cases) {
        events.failures.clear();
        bool opened = false;
        std::u16string message;
        ASSERT_TRUE(core->tryOpenLog(c.kind, c.path, opened, message));
        ASSERT_TRUE(opened) << c.name;
        if (c.removeAfterOpen) std::remove(NativePath(c.path).c_str());
        Receive("output\r\n");
        EXPECT_FALSE(core->isLogOpen(c.kind)) << c.name;
        ASSERT_EQ(events.failures.size(), 1u) << c.name;
        EXPECT_EQ(events.failures[0].first, c.kind);
        EXPECT_EQ(events.failures[0].second, LogWriteFailedMessage(c.path));
        // The session goes on, and the closed log says nothing more.
        Receive("more\r\n");
        EXPECT_EQ(events.failures.size(), 1u) << c.name;
    }
    // The other log is untouched by a failure of one.
    const std::u16string good = tmp.upath() + u"/good.txt";
    bool opened = false;
    std::u16string message;
    ASSERT_TRUE(core->tryOpenLog(xLogKind::Session, good, opened, message));
    ASSERT_TRUE(core->tryOpenLog(xLogKind::Raw, u"/dev/full", opened, message));
    Receive("kept\r\n");
    EXPECT_TRUE(core->isLogOpen(xLogKind::Session));
    EXPECT_FALSE(core->isLogOpen(xLogKind::Raw));
    ASSERT_TRUE(core->tryCloseLog(xLogKind::Session));
    EXPECT_EQ(tmp.read("good.txt"), "kept\n");
}

}  // namespace
