// Script tasks against a headless session window: announcements and console lines, stop, pause
// and resume, the close and disconnect paths, the task limit, session variables and records.
#include <gtest/gtest.h>

#include <memory>

#include "base/text.h"
#include "connect/headless_session.h"
#include "script/script_task.h"
#include "support/scripted_prompter.h"

namespace {

// Runs script tasks through a script manager attached to a headless session window, and checks the
// console lines, error codes and session state they leave. Each test starts tasks, then serves the
// window with run or Finish so that they can progress, and only then looks at the results. Console
// output and requests to show the console reach the fixture through the two callbacks set in
// SetUp. Stopping and pausing are requests, so a test has to serve the window before it can expect
// a task to have ended.
class ScriptTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<xHeadlessSession>(prompter);
        scripts = std::make_unique<xScriptManager>(window->session());
        scripts->setConsole([this](const std::u16string& line) { lines.push_back(line); });
        scripts->setShowRequest([this] { ++shows; });
    }
    // The order matters: tasks are asked to stop, the window is served until none runs (at most 5
    // s), and only then is its loop closed. The manager goes before the window because it was
    // built on that window's session.
    void TearDown() override {
        scripts->StopAll();
        window->run(5000, [&] { return scripts->runningCount() == 0; });
        window->loop().close();
        scripts.reset();
        window.reset();
    }
    // Serves the window until `task` has ended (at most 5 s).
    bool Finish(const std::shared_ptr<xCThreadForScript>& task) {
        return window->run(5000, [&] { return task->finished(); });
    }
    // Builds a line as the console shows it for this task: number 7 and text "a" give "[7]a".
    std::u16string Tagged(const std::shared_ptr<xCThreadForScript>& task, const std::u16string& text) {
        return u"[" + ToDecimal(task->number()) + u"]" + text;
    }
    bool Has(const std::u16string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    int Count(const std::u16string& line) const {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    // Declared before the window, which is built on it, so that it is destroyed later.
    ScriptedPrompter prompter;
    std::unique_ptr<xHeadlessSession> window;
    std::unique_ptr<xScriptManager> scripts;
    std::vector<std::u16string> lines;
    int shows = 0;
};

}  // namespace

TEST_F(ScriptTaskTest, AnnouncesRunsAndEndsWithItsLines) {
    // The msg text goes to the prompter and so is missing from the expected lines. The end command
    // stops the script with -7 before "sh b", yet the closing line still follows.
    auto task = scripts->StartTask(u"sh a\nmsg 你好\nend\nsh b");
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(Finish(task));
    const std::vector<std::u16string> expected = {u"\n\n启动脚本任务:[" + ToDecimal(task->number()) + u"]",
                                                  Tagged(task, u"a"), Tagged(task, u"脚本运行中断 -7:脚本命令结束"),
                                                  Tagged(task, u"===脚本结束===")};
    EXPECT_EQ(lines, expected);
    ASSERT_EQ(prompter.seen.size(), 1u);
    EXPECT_EQ(prompter.seen[0].text, u"你好");
    EXPECT_EQ(task->errorCode(), -7);

    // Numbers grow program-wide.
    auto next = scripts->StartTask(u"");
    // Even an empty script becomes a task with a number of its own.
    EXPECT_EQ(next->number(), task->number() + 1);
    ASSERT_TRUE(Finish(next));
}

TEST_F(ScriptTaskTest, StopAllEndsAWaitAndAnEmptyLoop) {
    auto waiting = scripts->StartTask(u"wait 100000");
    auto looping = scripts->StartTask(u"loop {}");
    // Gives both tasks time to get into their wait and loop before the stop is requested.
    window->run(200);
    scripts->StopAllButton();
    ASSERT_TRUE(Finish(waiting));
    ASSERT_TRUE(Finish(looping));
    for (const auto& t : {waiting, looping}) {
        EXPECT_TRUE(Has(u"已请求停止该脚本的运行。。。[" + ToDecimal(t->number()) + u"]"));
        EXPECT_TRUE(Has(Tagged(t, u"已请求中止当前脚本的运行。")));
        EXPECT_TRUE(Has(Tagged(t, u"脚本运行中断 -1:用户中断")));
        // An ends-with test: the closing text is 10 characters long, so in "[12]===脚本结束===", 14
        // long, it must be found at 4. The last line may belong to either task, so the number is
        // left out.
        EXPECT_EQ(lines.back().find(u"===脚本结束==="), lines.back().size() - 10);
        EXPECT_EQ(t->errorCode(), -1);
    }
    EXPECT_TRUE(Has(u"已请求所有脚本停止运行"));
    // Cleared so that the next check can compare the whole list: with nothing running, the button
    // writes this one line.
    lines.clear();
    scripts->StopAllButton();
    EXPECT_EQ(lines, std::vector<std::u16string>{u"没有正在运行的脚本"});
}

TEST_F(ScriptTaskTest, PauseFreezesATaskAfterItsSliceAndResumeLetsItGoOn) {
    auto task = scripts->StartTask(u"wait 300\nsh done");
    window->run(50);
    scripts->PauseButton(true);
    EXPECT_TRUE(Has(u"已请求暂停该脚本的运行。。。[" + ToDecimal(task->number()) + u"]"));
    EXPECT_TRUE(Has(u"已请求所有脚本暂停运行"));
    // Far longer than the 300 ms wait, so a task that ignored the pause would have finished by
    // now.
    window->run(800);
    EXPECT_FALSE(task->finished());
    EXPECT_FALSE(Has(Tagged(task, u"done")));
    // The notice appears once per pause, not once for each slice the task stays frozen.
    EXPECT_EQ(Count(Tagged(task, u"脚本正处于暂停中...")), 1);
    scripts->PauseButton(false);
    EXPECT_TRUE(Has(u"已请求所有脚本恢复运行"));
    ASSERT_TRUE(Finish(task));
    EXPECT_TRUE(Has(Tagged(task, u"done")));
}

TEST_F(ScriptTaskTest, ATriggerTaskStartsPausedWhileAllArePaused) {
    // The pause holds even though no task is running yet, and applies to the task started below.
    scripts->PauseButton(true);
    EXPECT_EQ(lines.back(), u"没有正在运行的脚本");
    // 8 characters before the 120 x's make 128, so the announcement has to cut the text at 100 and
    // add "...".
    const std::u16string longText = u"sh hi\n//" + std::u16string(120, u'x');
    auto task = scripts->StartTriggerTask(longText, false);
    EXPECT_EQ(lines[lines.size() - 2], u"为触发器启动脚本任务:[" + ToDecimal(task->number()) + u"]\n------------------------\n" +
                                           longText.substr(0, 100) + u"...\n------------------------");
    // rfind from position 0 is a starts-with test; the rest of the notice is not compared.
    EXPECT_EQ(lines.back().rfind(u"当前脚本任务管理器中已暂停所有脚本的运行", 0), 0u);
    EXPECT_EQ(shows, 1);
    window->run(300);
    EXPECT_FALSE(Has(Tagged(task, u"hi")));
    scripts->PauseButton(false);
    ASSERT_TRUE(Finish(task));
    EXPECT_TRUE(Has(Tagged(task, u"hi")));
}

// The task that asks for the disconnect goes on; the other console tasks stop, trigger tasks
// that do not stop on a disconnect go on. A disconnect by the user stops every console task.
TEST_F(ScriptTaskTest, DisconnectStopsConsoleTasksAndSparesTheOthers) {
    // All three start before the disconnect, so one event shows the three outcomes: console stops,
    // trigger was started with false and goes on, and own goes on because it made the request.
    auto console = scripts->StartTask(u"wait 100000");
    auto trigger = scripts->StartTriggerTask(u"wait 100000", false);
    auto own = scripts->StartTask(u"disconnect\nsh still here");
    ASSERT_TRUE(Finish(console));
    ASSERT_TRUE(Finish(own));
    EXPECT_TRUE(Has(Tagged(own, u"still here")));
    EXPECT_EQ(console->errorCode(), -1);
    EXPECT_FALSE(trigger->finished());

    auto later = scripts->StartTask(u"wait 100000");
    // Called on the session and not from a script, so no console task is spared as the requester.
    // The trigger task survives this as well and is ended by TearDown.
    window->session().Disconnect();
    ASSERT_TRUE(Finish(later));
    EXPECT_EQ(later->errorCode(), -1);
    EXPECT_FALSE(trigger->finished());
}

TEST_F(ScriptTaskTest, CloseWaitsForTheTasksAndClosesAfterTheLast) {
    auto task = scripts->StartTask(u"wait 100000");
    window->run(50);
    // The refused close also asks the tasks to stop: nothing else here ends the long wait. The
    // window asks to be closed later, once it has been served.
    EXPECT_FALSE(window->session().RequestClose());
    EXPECT_EQ(lines.back(),
              u"正在结束脚本运行，请稍候。。。\n如果您的脚本正在运行长时间的任务，或者正在wait，请等待它们运行完成...\n"
              u"您需要在该脚本运行完成后再次关闭会话\n当前正在运行的脚本线程为:" +
                  ToDecimal(task->number()));
    EXPECT_FALSE(window->closeAsked());
    ASSERT_TRUE(window->run(5000, [&] { return window->closeAsked(); }));
    // The close request may be seen shortly before the task reads as finished, so a second wait is
    // allowed.
    EXPECT_TRUE(task->finished() || window->run(5000, [&] { return task->finished(); }));
    EXPECT_TRUE(Has(Tagged(task, u"===脚本结束===")));
}

TEST_F(ScriptTaskTest, AtMostAFixedNumberOfTasksRunAtOnce) {
    std::vector<std::shared_ptr<xCThreadForScript>> tasks;
    // Fills every slot with tasks that will not end by themselves, so the next start must be
    // refused with a null pointer and a console line.
    for (std::size_t i = 0; i < xScriptManager::kMaxRunningTasks; ++i) {
        tasks.push_back(scripts->StartTask(u"wait 100000"));
        ASSERT_NE(tasks.back(), nullptr);
    }
    EXPECT_EQ(scripts->StartTask(u"sh never"), nullptr);
    EXPECT_EQ(lines.back(), u"同时运行的脚本任务已达到64个的上限，未启动新的脚本任务");
    scripts->StopAll();
    // Slots come free only when the tasks have really ended, so the new start has to wait for the
    // count to reach 0.
    ASSERT_TRUE(window->run(10000, [&] { return scripts->runningCount() == 0; }));
    EXPECT_NE(scripts->StartTask(u"sh again"), nullptr);
}

TEST_F(ScriptTaskTest, SessionVariablesRecordsAndSendsGoThroughTheWindow) {
    window->session().setVariable(u"$Connected", u"0");
    // "$x = 2 + 3" is evaluated and stores 5, while str keeps the text after the equals sign as
    // written, with its leading blank. Variable names ignore case: $Connected is read as
    // $connected, and $x as $X.
    auto task = scripts->StartTask(u"$x = 2 + 3\nstr $name = abc\nsendln hello\nsh [$connected]\nTrigAdd mine");
    ASSERT_TRUE(Finish(task));
    // Sending while not connected only writes a console line; the script goes on and ends with
    // code 0.
    EXPECT_EQ(task->errorCode(), 0) << U8(task->errorMessage());
    EXPECT_EQ(window->session().variable(u"$X"), u"5");
    EXPECT_EQ(window->session().variable(u"$name"), u" abc");
    EXPECT_TRUE(Has(Tagged(task, u"会话未连接，未能发送脚本的数据")));
    EXPECT_TRUE(Has(Tagged(task, u"0")));
    EXPECT_FALSE(window->session().hasThread());  // a script's Enter never connects
    const auto& triggers = window->session().settings().Triggers();
    EXPECT_TRUE(std::any_of(triggers.begin(), triggers.end(), [](const xTriggerItem& t) { return t.id == u"mine"; }));
    EXPECT_TRUE(window->session().settings().IsModified());

    lines.clear();
    scripts->ShowVariables();
    // Two frame lines plus at least the two variables set by the script, whose names are listed in
    // upper case.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), u"所有变量----------------");
    EXPECT_TRUE(Has(u"[$NAME]= abc"));
    EXPECT_TRUE(Has(u"[$X]=5"));
    EXPECT_EQ(lines.back(), u"所有变量-------------End");
}

// The screen's size is known to scripts from the window's start, before any change of it, and
// follows a change.
TEST_F(ScriptTaskTest, TheScreenSizeVariablesAreSetWhenTheWindowStarts) {
    auto task = scripts->StartTask(u"sh [$ScreenWidth]x[$ScreenHeight]");
    ASSERT_TRUE(Finish(task));
    EXPECT_TRUE(Has(Tagged(task, u"80x24")));
    xSessionInfo& s = window->session().settings();
    s.SetValue(u"会话配置/选项/屏幕/宽度", u"100");
    s.SetValue(u"会话配置/选项/屏幕/高度", u"30");
    // The new values are stored first and take effect for scripts through this call.
    window->session().applySettings();
    task = scripts->StartTask(u"sh [$ScreenWidth]x[$ScreenHeight]");
    ASSERT_TRUE(Finish(task));
    EXPECT_TRUE(Has(Tagged(task, u"100x30")));
    xWindowMessage m;
    m.id = WM_SCREEN_SIZE_CHANGED;
    // The width travels in wparam and the height in lparam. This path changes the size without
    // touching the settings.
    m.wparam = 120;
    m.lparam = 40;
    window->session().handleMessage(m);
    task = scripts->StartTask(u"sh [$ScreenWidth]x[$ScreenHeight]");
    ASSERT_TRUE(Finish(task));
    EXPECT_TRUE(Has(Tagged(task, u"120x40")));
}

// The built-in connection trigger's task ends with its connection, so that its closing "Trig- 登录"
// never switches off the login triggers of the connection that follows a quick reconnect.
TEST_F(ScriptTaskTest, TheBuiltInLoginTaskStopsOnDisconnect) {
    auto& triggers = window->session().settings().Triggers();
    triggers = BuiltInTriggers();
    // All are switched off first, so that an enabled trigger can only be the work of the task.
    for (auto& t : triggers) t.enabled = false;
    const xTriggerItem login = triggers[2];
    auto task = scripts->StartTriggerTask(login.sendString, login.stopTaskOnDisconnect);
    // Waiting for this puts the disconnect in the middle of the script, after its first switch and
    // before its closing one.
    ASSERT_TRUE(window->run(5000, [&] { return triggers[0].enabled; }));  // "Trig+ 登录" has run
    window->session().Disconnect();
    ASSERT_TRUE(Finish(task));
    EXPECT_EQ(task->errorCode(), -1);
    // The next connection's "Trig+ 登录" stays in force.
    triggers[0].enabled = triggers[1].enabled = true;
    // Leaves time for a late switch-off to show; checked at once, the flags would still hold what
    // was just set.
    window->run(200);
    EXPECT_TRUE(triggers[0].enabled);
    EXPECT_TRUE(triggers[1].enabled);
}

// While all tasks are paused the triggers that would start more of them rest; connection events
// still reach them.
TEST_F(ScriptTaskTest, PausedTasksPauseTheTriggersThatStartTasks) {
    struct Sink : xTriggerSink {
        std::vector<std::pair<std::u16string, unsigned>> offers;
        void offer(const std::u16string& text, unsigned kind) override { offers.emplace_back(text, kind); }
    } sink;
    // The sink is a local object, so it is detached again before the test ends.
    window->session().setTriggerSink(&sink);
    auto task = scripts->StartTask(u"TriggerProcID ab");
    ASSERT_TRUE(Finish(task));
    scripts->PauseButton(true);
    // Offers made during the pause are dropped, not queued: "sent" and "line" do not turn up after
    // the resume, while "Connected" gets through at once.
    window->session().OfferToTriggers(u"sent", TRIGGER_SENT_TEXT);
    window->session().OfferToTriggers(u"line", TRIGGER_CURRENT_LINE);
    window->session().OfferToTriggers(u"Connected", TRIGGER_CONNECTION);
    scripts->PauseButton(false);
    window->session().OfferToTriggers(u"sent again", TRIGGER_SENT_TEXT);
    window->session().setTriggerSink(nullptr);
    const std::vector<std::pair<std::u16string, unsigned>> expected = {
        {u"ab", TRIGGER_BY_ID}, {u"Connected", TRIGGER_CONNECTION}, {u"sent again", TRIGGER_SENT_TEXT}};
    EXPECT_EQ(sink.offers, expected);
}
