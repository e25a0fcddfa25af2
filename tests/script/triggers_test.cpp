// Trigger matching and firing against a headless session window: every event kind, the switch,
// the built-in login triggers, identifiers and the fired set, real-time lines, masked secrets,
// the chain bound, and triggers that answer a live busybox telnetd.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "connect/headless_session.h"
#include "script/script_task.h"
#include "script/triggers.h"
#include "support/peers.h"
#include "support/scripted_prompter.h"
#include "support/temp_dir.h"

namespace {

xTriggerItem Trigger(const std::u16string& id, const std::u16string& pattern, unsigned timing,
                     const std::u16string& send = u"") {
    xTriggerItem t;
    t.id = id;
    t.description = id + u"说明";
    t.pattern = pattern;
    t.timing = timing;
    t.sendString = send.empty() ? u"sh " + id : send;
    return t;
}

// An engine on a headless session whose firings are recorded instead of started.
class TriggerMatchTest : public ::testing::Test {
protected:
    TriggerMatchTest()
        : window(prompter),
          engine(window.session(), [this](const xTriggerItem& t, int) { fired.push_back(t.id); },
                 [this](const std::u16string& line) { console.push_back(line); }) {
        window.session().setTriggerSink(&engine);
        window.session().settings().Triggers().clear();
    }
    ~TriggerMatchTest() override { window.session().setTriggerSink(nullptr); }
    std::vector<xTriggerItem>& list() { return window.session().settings().Triggers(); }
    std::vector<std::u16string> Offer(const std::u16string& text, unsigned kind) {
        fired.clear();
        window.session().OfferToTriggers(text, kind);
        return fired;
    }
    // Offers a piece of a real-time line as the receiving side does, its chunk ending there.
    std::vector<std::u16string> RealTime(const std::u16string& line, std::size_t added) {
        fired.clear();
        const bool matched = engine.matchRealTime(line, added);
        if (engine.realTimeChunkEnd() || matched) engine.fireRealTime();
        return fired;
    }

    ScriptedPrompter prompter;
    xHeadlessSession window;
    xTriggerEngine engine;
    std::vector<std::u16string> fired;
    std::vector<std::u16string> console;
};

}  // namespace

TEST_F(TriggerMatchTest, MatchesEachEventKindByItsTiming) {
    struct Case {
        const char16_t* pattern;
        unsigned timing;
        unsigned kind;
        const char16_t* text;
        bool fires;
    };
    const Case cases[] = {
        {u"# $", 1, TRIGGER_CURRENT_LINE, u"root@box:~# ", true},
        {u"# $", 1, TRIGGER_CURRENT_LINE, u"root@box:~# ls", false},
        {u"# $", 64, TRIGGER_CURRENT_LINE, u"root@box:~# ", false},  // another kind
        {u"^Connected$", 9, TRIGGER_CONNECTION, u"Connected", true},
        {u"^Connected$|^x", 9, TRIGGER_CURRENT_LINE, u"xyz", true},
        {u"^Disconnected$", 8, TRIGGER_CONNECTION, u"Disconnected", true},
        {u"^Received$", 16, TRIGGER_RECEPTION, u"Received", true},
        {u"^reboot", 64, TRIGGER_SENT_TEXT, u"reboot\n", true},
        {u"", 64, TRIGGER_SENT_TEXT, u"anything", true},  // an empty pattern matches every text
        {u"", 0, TRIGGER_CURRENT_LINE, u"anything", false},  // timing 0 never fires
        {u"", 0, TRIGGER_CONNECTION, u"Connected", false},
        {u"请输入密码[:：]", 1, TRIGGER_CURRENT_LINE, u"请输入密码：", true},  // code page 936
        {u"(unclosed", 1, TRIGGER_CURRENT_LINE, u"(unclosed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.pattern) + " / " + U8(c.text));
        list() = {Trigger(u"t", c.pattern, c.timing)};
        EXPECT_EQ(Offer(c.text, c.kind).size(), c.fires ? 1u : 0u);
    }
}

TEST_F(TriggerMatchTest, ABadPatternNeverStopsTheOthersAndEnabledFlagsHold) {
    list() = {Trigger(u"bad", u"(", 1), Trigger(u"off", u"", 1), Trigger(u"once", u"a", 1), Trigger(u"all", u"", 1)};
    list()[1].enabled = false;
    list()[2].disableAfterFiring = true;
    EXPECT_EQ(Offer(u"abc", TRIGGER_CURRENT_LINE), (std::vector<std::u16string>{u"once", u"all"}));
    EXPECT_FALSE(list()[2].enabled);
    EXPECT_EQ(Offer(u"abc", TRIGGER_CURRENT_LINE), (std::vector<std::u16string>{u"all"}));
    ASSERT_EQ(console.size(), 3u);
    EXPECT_EQ(console[0], u"触发匹配:<once说明>\n@@@@@@@@@@@@@@@@@@@@@@@@\n匹配:a\n内容 : abc\n@@@@@@@@@@@@@@@@@@@@@@@@");
    // The current line is kept for scripts.
    EXPECT_EQ(window.session().variable(u"$CurrentLine"), u"abc");
}

TEST_F(TriggerMatchTest, TheSwitchStopsAllButConnectionEvents) {
    list() = {Trigger(u"line", u"", 1), Trigger(u"sent", u"", 64), Trigger(u"conn", u"", 8), Trigger(u"id", u"", 32)};
    window.session().setTriggersEnabled(false);
    EXPECT_TRUE(Offer(u"x", TRIGGER_CURRENT_LINE).empty());
    EXPECT_TRUE(Offer(u"x", TRIGGER_SENT_TEXT).empty());
    EXPECT_TRUE(Offer(u"id", TRIGGER_BY_ID).empty());
    EXPECT_EQ(Offer(u"Connected", TRIGGER_CONNECTION), std::vector<std::u16string>{u"conn"});
    window.session().setTriggersEnabled(true);
    EXPECT_EQ(Offer(u"x", TRIGGER_SENT_TEXT), std::vector<std::u16string>{u"sent"});
}

TEST_F(TriggerMatchTest, ByIdentifierSetsCapsAndReportsARepeat) {
    list() = {Trigger(u"AB", u"never", 32), Trigger(u"ab2", u"", 32)};
    EXPECT_EQ(Offer(u" ab ", TRIGGER_BY_ID), std::vector<std::u16string>{u"AB"});
    EXPECT_EQ(window.session().variable(u"$Caps"), u"AB");
    EXPECT_EQ(console.back(), u"触发匹配:<AB说明>\n@@@@@@@@@@@@@@@@@@@@@@@@\n匹配ID:AB\n@@@@@@@@@@@@@@@@@@@@@@@@");
    EXPECT_TRUE(Offer(u"", TRIGGER_BY_ID).empty());
    EXPECT_TRUE(Offer(u"a", TRIGGER_BY_ID).empty());
    console.clear();
    EXPECT_EQ(Offer(u"Ab", TRIGGER_BY_ID), std::vector<std::u16string>{u"AB"});
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(console[0], u"重复触发!AB");
    EXPECT_EQ(engine.firedSet().count(u"AB"), 1u);
}

TEST_F(TriggerMatchTest, TheBuiltInLoginTriggersMatchThePrompts) {
    list() = BuiltInTriggers();
    struct Case {
        const char16_t* line;
        const char16_t* fires;  // empty: none
    };
    const Case cases[] = {
        {u"login: ", u"Sys-Login-UserName"},     {u"box LOGIN:", u"Sys-Login-UserName"},
        {u"Username:   ", u"Sys-Login-UserName"}, {u"login: root", u""},
        {u"Password: ", u"Sys-Login-Password"},  {u"root@10.0.0.1's password:", u"Sys-Login-Password"},
        {u"password is weak", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.line));
        for (auto& t : list()) t.enabled = true;
        const auto got = Offer(c.line, TRIGGER_CURRENT_LINE);
        EXPECT_EQ(got.empty() ? std::u16string() : got[0], c.fires);
        // Each disables itself: it answers once per connection.
        if (!got.empty()) EXPECT_TRUE(Offer(c.line, TRIGGER_CURRENT_LINE).empty());
    }
    EXPECT_EQ(Offer(u"Connected", TRIGGER_CONNECTION), std::vector<std::u16string>{u"Sys-OpenAndCloseLoginTrig"});
}

TEST_F(TriggerMatchTest, TheSessionPasswordIsMaskedInTheConsole) {
    window.session().settings().SetPassword(u"P[x]{y}9", false);
    list() = {Trigger(u"sent", u"", 64)};
    Offer(u"P[x]{y}9\n", TRIGGER_SENT_TEXT);
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0].find(u"P[x]{y}9"), std::u16string::npos);
    EXPECT_NE(console[0].find(u"内容 : ******\n"), std::u16string::npos);
}

// A task's sent text that carried the password through modifiers is masked whole.
TEST_F(TriggerMatchTest, ASecretOfferIsMaskedWhole) {
    window.session().settings().SetPassword(u"SeCret9", false);
    list() = {Trigger(u"sent", u"", 64)};
    engine.setOfferSecret(true);
    Offer(u"echo secret9-9terCeS\n", TRIGGER_SENT_TEXT);
    engine.setOfferSecret(false);
    Offer(u"echo plain\n", TRIGGER_SENT_TEXT);
    ASSERT_EQ(console.size(), 2u);
    EXPECT_NE(console[0].find(u"内容 : ******\n"), std::u16string::npos);
    EXPECT_EQ(console[0].find(u"ecret9"), std::u16string::npos);
    EXPECT_NE(console[1].find(u"内容 : echo plain\n"), std::u16string::npos);
}

// Real-time lines are searched piece by piece: a match is found once, also across two pieces, and
// an anchor still sees the text before the piece.
TEST_F(TriggerMatchTest, RealTimeLinesFireOncePerMatch) {
    list() = {Trigger(u"more", u"--More--", 128), Trigger(u"start", u"^ab", 128), Trigger(u"line", u"", 1)};
    engine.listChanged();
    struct Step {
        const char16_t* line;
        std::size_t added;
        std::vector<std::u16string> fires;
    };
    const Step steps[] = {
        {u"ab", 2, {u"start"}},
        {u"ab--Mo", 4, {}},
        {u"ab--More--", 4, {u"more"}},
        {u"ab--More-- x", 2, {}},
        {u"ab--More-- xab", 2, {}},  // "^" does not match where a piece begins
        {u"ab", 2, {u"start"}},       // a new line
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(U8(s.line));
        EXPECT_EQ(RealTime(s.line, s.added), s.fires);
    }
}

// Many real-time triggers are searched in one pass first; each still fires by its own pattern and
// in list order, a pattern that refers to its own group included.
TEST_F(TriggerMatchTest, ManyRealTimeTriggersFireByTheirOwnPatterns) {
    list() = {Trigger(u"twice", u"(x)\\1", 128), Trigger(u"more", u"--More--", 128), Trigger(u"bye", u"bye$", 128),
              Trigger(u"err", u"(?i)error \\d+", 128), Trigger(u"off", u"never", 128)};
    list().back().enabled = false;
    engine.listChanged();
    struct Step {
        const char16_t* line;
        std::vector<std::u16string> fires;
    };
    const Step steps[] = {
        {u"xy x", {}},
        {u"axxb", {u"twice"}},
        {u"--More-- ERROR 42 bye", {u"more", u"bye", u"err"}},
        {u"bye now", {}},
        {u"never", {}},
        {u"error x --More", {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(U8(s.line));
        const std::u16string line = s.line;
        EXPECT_EQ(RealTime(line, line.size()), s.fires);
    }
}

// Patterns that hold a literal text are searched only where a pass for all those texts finds
// theirs: a text split over pieces, a Chinese line longer than the look-back, a pattern without
// such a text beside them, list order and a trigger that fires once are all kept.
TEST_F(TriggerMatchTest, RealTimeTriggersFoundByTheirTextsKeepOrderAndOnce) {
    list() = {Trigger(u"alarm", u"alarm \\d+:", 128), Trigger(u"disk", u"警告：磁盘", 128),
              Trigger(u"fatal", u"(?i)fatal", 128), Trigger(u"more", u"--More--", 128),
              Trigger(u"quota", u"quota exceeded", 128)};
    list().back().disableAfterFiring = true;
    engine.listChanged();
    const std::u16string chinese = u"a" + std::u16string(200, u'中');
    struct Step {
        std::u16string line;
        std::size_t added;
        std::vector<std::u16string> fires;
    };
    const Step steps[] = {
        {u"xx ala", 6, {}},
        {u"xx alarm 42", 5, {}},
        {u"xx alarm 42:", 1, {u"alarm"}},
        {u"xx alarm 42: again", 6, {}},
        {chinese + u"警告", chinese.size() + 2, {}},
        {chinese + u"警告：磁盘满", 4, {u"disk"}},
        {u"FATAL --More--", 14, {u"fatal", u"more"}},
        {u"--More-- fatal", 14, {u"fatal", u"more"}},
        {u"quota exceeded", 14, {u"quota"}},
        {u"quota exceeded", 14, {}},  // fired once: it disabled itself
        {u"nothing here at all", 19, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(U8(s.line));
        EXPECT_EQ(RealTime(s.line, s.added), s.fires);
    }
}

// The same through the screen and the window's message: received text reaches the matcher on the
// receiving side and the firing arrives on the window's thread.
TEST_F(TriggerMatchTest, ReceivedTextFiresARealTimeTrigger) {
    window.session().settings().SetValue(u"会话配置/脚本/启用行接收数据时实时触发", u"是");
    window.session().applySettings();
    list() = {Trigger(u"more", u"--More--", 128)};
    engine.listChanged();
    const std::string chunk = "line one\r\n--Mo";
    ASSERT_TRUE(window.session().receiveChunk(chunk.data(), chunk.size(), chunk.size()));
    const std::string rest = "re--";
    ASSERT_TRUE(window.session().receiveChunk(rest.data(), rest.size(), rest.size()));
    ASSERT_TRUE(window.run(2000, [&] { return !fired.empty(); }));
    EXPECT_EQ(fired, std::vector<std::u16string>{u"more"});
}

// Tasks that the triggers start.
class TriggerTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<xHeadlessSession>(prompter);
        scripts = std::make_unique<xScriptManager>(window->session());
        scripts->setConsole([this](const std::u16string& line) { lines.push_back(line); });
        scripts->setTriggerTaskIndicator([this](std::size_t n) { indicator.push_back(n); });
    }
    void TearDown() override {
        scripts->StopAll();
        window->run(5000, [&] { return scripts->runningCount() == 0; });
        window->loop().close();
        scripts.reset();
        window.reset();
    }
    int Count(const std::u16string& text) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::u16string& l) {
            return l.find(text) != std::u16string::npos;
        }));
    }

    ScriptedPrompter prompter;
    std::unique_ptr<xHeadlessSession> window;
    std::unique_ptr<xScriptManager> scripts;
    std::vector<std::u16string> lines;
    std::vector<std::size_t> indicator;
};

// A trigger that fires itself by its identifier ends after a fixed depth instead of running on.
TEST_F(TriggerTaskTest, AChainOfFiringsIsBounded) {
    window->session().settings().Triggers() = {Trigger(u"loop", u"", 32, u"TriggerProcID loop")};
    window->session().OfferToTriggers(u"loop", TRIGGER_BY_ID);
    const std::u16string stop = u"触发器连锁已达8层，不再触发:loop";
    ASSERT_TRUE(window->run(10000, [&] { return Count(stop) > 0 && scripts->runningCount() == 0; }));
    window->run(300);
    EXPECT_EQ(Count(stop), 1);
    EXPECT_EQ(Count(u"为触发器启动脚本任务"), xTriggerEngine::kMaxChainDepth);
    EXPECT_EQ(Count(u"重复触发!loop"), xTriggerEngine::kMaxChainDepth);
    // The indicator showed the running trigger tasks and went back to none.
    ASSERT_FALSE(indicator.empty());
    EXPECT_EQ(indicator.back(), 0u);
    EXPECT_GE(*std::max_element(indicator.begin(), indicator.end()), 1u);
}

// Against busybox telnetd: connection triggers on connect and disconnect, and a current-line
// trigger that answers the shell's prompt through the timer.
TEST_F(TriggerTaskTest, UserTriggersAnswerALiveShell) {
    TelnetServer server;
    ASSERT_TRUE(server.ok());
    xSessionInfo& s = window->session().settings();
    s.SetValue(u"会话配置/连接配置/协议", u"TELNET");
    s.SetValue(u"会话配置/连接配置/IP", u"127.0.0.1");
    s.SetValue(u"会话配置/连接配置/PORT", ToDecimal(server.port()));
    s.SetValue(u"会话配置/脚本/当前行触发计时", u"60");
    auto& list = s.Triggers();
    list.push_back(Trigger(u"up", u"^Connected$", 8, u"sh 连接上了"));
    list.push_back(Trigger(u"down", u"^Disconnected$", 8, u"sh 断开了"));
    // The answer carries the password through modifiers: the sent-text trigger's console lines
    // mask it whole.
    s.SetPassword(u"SeCret9", false);
    xTriggerItem prompt = Trigger(u"prompt", u"[#$] $", 1, u"sendln echo [$password@tolower]-[$password@reverse] fired-$((6*7))");
    prompt.disableAfterFiring = true;
    list.push_back(prompt);
    list.push_back(Trigger(u"sent", u"", 64, u"sh 已发送"));
    window->session().Connect();
    // The document is read only once connected: the opening holds the screen meanwhile.
    ASSERT_TRUE(window->run(10000, [&] { return window->session().isConnected(); }));
    ASSERT_TRUE(window->run(10000, [&] { return window->documentText().find(u"fired-42") != std::u16string::npos; }))
        << U8(window->documentText());
    // The connection trigger's task runs on a thread of its own, in no order with the prompt's.
    EXPECT_TRUE(window->run(10000, [&] { return Count(u"]连接上了") >= 1; }));
    EXPECT_EQ(Count(u"]连接上了"), 1);
    ASSERT_TRUE(window->run(10000, [&] { return Count(u"]已发送") == 1; }));
    EXPECT_EQ(Count(u"内容 : ******\n"), 1);
    EXPECT_EQ(Count(u"secret9"), 0);
    EXPECT_EQ(Count(u"9terCeS"), 0);
    window->session().Disconnect();
    ASSERT_TRUE(window->run(10000, [&] { return Count(u"]断开了") == 1; }));
    EXPECT_FALSE(std::find_if(list.begin(), list.end(), [](const xTriggerItem& t) { return t.id == u"prompt"; })->enabled);
}

// The user triggers of a session file made elsewhere are asked about until this machine allows
// them; a file whose triggers changed is asked about again.
TEST(TriggerNote, UnseenUserTriggersAreAskedAboutOnce) {
    TempDir tmp;
    const std::u16string note = U16(tmp.path()) + u"/note";
    const std::u16string path = u"/sessions/a.XML";
    xSessionInfo s(xSessionInfo::Session);
    EXPECT_FALSE(HasUnseenUserTriggers(s, path, note));  // the built-in ones only
    s.Triggers().push_back(Trigger(u"mine", u"x", 1));
    EXPECT_TRUE(HasUnseenUserTriggers(s, path, note));
    ASSERT_TRUE(NoteUserTriggersAllowed(s, path, note));
    EXPECT_FALSE(HasUnseenUserTriggers(s, path, note));
    EXPECT_TRUE(HasUnseenUserTriggers(s, u"/elsewhere/a.XML", note));
    s.Triggers().back().sendString = u"sendln reboot";
    EXPECT_TRUE(HasUnseenUserTriggers(s, path, note));
    DisableUserTriggers(s);
    EXPECT_FALSE(s.Triggers().back().enabled);
    EXPECT_TRUE(s.Triggers().front().enabled);
    EXPECT_FALSE(HasUnseenUserTriggers(s, path, note));
}
