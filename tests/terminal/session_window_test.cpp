#include "terminal/session_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/temp_dir.h"
#include "terminal_fakes.h"

namespace {

using namespace std::string_literals;
using terminal_test::FakeKeySettings;
using terminal_test::Hex;
using terminal_test::LoadDefaultTable;

// Records what the core asks of its window.
class RecordingEvents : public xSessionWindowEvents {
public:
    std::vector<std::u16string> statuses;
    int pauseSteps = 0;
    int begins = 0, ends = 0;
    int collapses = 0;
    int connects = 0;
    int scrolls = 0;
    bool outOfSight = false;
    std::vector<bool> timerRequests;
    std::function<void()> onBegin;
    std::function<void(int step)> onPause;  // called on each pause step
    std::function<void()> onCollapse;

    void setStatusText(const std::u16string& text) override { statuses.push_back(text); }
    void pauseStep() override {
        ++pauseSteps;
        if (onPause) onPause(pauseSteps);
    }
    void chunkBegins() override {
        ++begins;
        if (onBegin) onBegin();
    }
    void chunkEnds() override { ++ends; }
    void collapseSelection() override {
        ++collapses;
        if (onCollapse) onCollapse();
    }
    bool cursorOutOfSight() override { return outOfSight; }
    void scrollCursorIntoSight() override { ++scrolls; }
    void setTelnetReplyTimer(bool run) override { timerRequests.push_back(run); }
    void connectRequested() override { ++connects; }
};

xSessionWindowSettings Settings(const char16_t* encoding, const char16_t* protocol = u"TELNET") {
    xSessionWindowSettings s;
    s.protocol = protocol;
    s.peerEncoding = encoding;
    s.term.doubleByteQualifier = DefaultDoubleByteQualifier(encoding);
    return s;
}

class SessionWindowTest : public ::testing::Test {
protected:
    void SetUp() override { LoadDefaultTable(keys); }

    // A fresh core for the given options, connected and initialised.
    void Make(const xSessionWindowSettings& settings) {
        core = std::make_unique<xSessionWindowCore>(settings, keys, &events);
        core->setConnected(true);
        core->initSession();
    }
    // One short read (the transport's buffer was not filled).
    void Receive(std::string_view bytes) { ASSERT_TRUE(core->receiveChunk(bytes.data(), bytes.size(), 4096)); }
    // A read that filled a buffer of exactly its own size.
    void ReceiveFull(std::string_view bytes) {
        ASSERT_TRUE(core->receiveChunk(bytes.data(), bytes.size(), bytes.size()));
    }
    // The whole document, lines joined by "\n", as UTF-8.
    std::string Document() {
        std::u16string all;
        for (size_t i = 0; i < core->screen().lineCount(); ++i) {
            if (i) all += u'\n';
            all += core->screen().lineText(i);
        }
        return U8(all);
    }
    std::string Sent() { return core->output().takeAll(); }

    FakeKeySettings keys;
    RecordingEvents events;
    std::unique_ptr<xSessionWindowCore> core;
};

// Telnet and MUD connections take an IAC inside a line as a command; the others show it as text.
TEST_F(SessionWindowTest, ACommandInsideALineIsTelnetsOnly) {
    const std::string prompt = "login: \xff\xfb\x01"s;  // the prompt, then IAC WILL ECHO
    for (const char16_t* protocol : {u"TELNET", u"MUD", u"SSH2"}) {
        SCOPED_TRACE(U8(protocol));
        Make(Settings(u"ISO-8859-1", protocol));
        Receive(prompt);
        const bool telnet = std::u16string(protocol) != u"SSH2";
        EXPECT_EQ(Document(), telnet ? "login: " : "login: \xC3\xBF\xC3\xBB\x01");
        EXPECT_EQ(events.timerRequests.empty(), !telnet);
        events.timerRequests.clear();
    }
}

// ---- receive path: cut points and the pending tail ----------------------------------------------

// Streams mixing text, escape sequences and characters of several bytes. Cut into two reads at
// every position, the first one filling its buffer, they must draw exactly what one read draws.
TEST_F(SessionWindowTest, FullReadsNeverSplitACharacterAtAnyPosition) {
    struct Stream {
        const char16_t* encoding;
        std::string bytes;
    };
    const Stream streams[] = {
        // GBK: 中文 (D6 D0 CE C4), 丂 whose second byte is below 0x80 (81 40), 红 (BA EC).
        {u"GB2312", "ls\r\n\xD6\xD0\xCE\xC4" "abc\x81\x40\x81\x40\r\n\x1b[31m\xBA\xEC\x1b[0m \xD6\xD0\xCE\xC4\xD6\xD0"s},
        // UTF-8: 中 (E4 B8 AD), 😀 (F0 9F 98 80), é (C3 A9).
        {u"UTF-8", "ls\r\n\xE4\xB8\xAD\xE4\xB8\xAD" "ab\xC3\xA9\r\n\x1b[1m\xF0\x9F\x98\x80\xE4\xB8\xAD\x1b[0m\xE4\xB8\xAD\xC3\xA9"s},
    };
    for (const Stream& s : streams) {
        Make(Settings(s.encoding));
        Receive(s.bytes);
        const std::string whole = Document();
        ASSERT_EQ(whole.find("\xEF\xBF\xBD"), std::string::npos) << whole;

        for (size_t k = 1; k < s.bytes.size(); ++k) {
            SCOPED_TRACE(U8(s.encoding) + " split at " + std::to_string(k));
            Make(Settings(s.encoding));
            ReceiveFull(std::string_view(s.bytes).substr(0, k));
            Receive(std::string_view(s.bytes).substr(k));
            EXPECT_EQ(Document(), whole);
            EXPECT_TRUE(core->pendingTail().empty());
        }
    }
}

TEST_F(SessionWindowTest, FullReadIsCutAfterTheLastLfElseEscElseAsciiByte) {
    struct Case {
        std::string read;
        std::string tail;
        std::string screen;  // after a following short read of D0 ("中" completed where D6 waits)
    };
    const Case cases[] = {
        {"a\r\nb\x1b[1mc\xD6"s, "b\x1b[1mc\xD6"s, "a\nbc中"},  // LF wins over a later ESC
        {"ab\x1b[1mc\xD6"s, "[1mc\xD6"s, "abc中"},          // ESC wins over a later ASCII byte
        {"ab\xD6"s, "\xD6"s, "ab中"},
        {"\xD6\xD0" "a\xD6"s, "\xD6"s, "中a中"},
        {"ab\r\n"s, ""s, "ab\n\xEF\xBF\xBD"},               // cut at the last byte: nothing waits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.read));
        Make(Settings(u"GB2312"));
        ReceiveFull(c.read);
        EXPECT_EQ(Hex(core->pendingTail()), Hex(c.tail));
        Receive("\xD0"s);
        EXPECT_EQ(Document(), c.screen);
    }
}

TEST_F(SessionWindowTest, FullSocketReadEndingInHalfAGbkCharacterWaitsForTheNextRead) {
    Make(Settings(u"GB2312"));
    std::string read(4096, 'x');
    read[4089] = '\r';
    read[4090] = '\n';
    read.replace(4091, 4, "yyyy");
    read[4095] = '\xD6';  // first half of 中
    ASSERT_EQ(read.size(), 4096u);
    ASSERT_TRUE(core->receiveChunk(read.data(), read.size(), 4096));
    // Everything after the last LF is held back, not only the half character.
    EXPECT_EQ(core->pendingTail(), "yyyy\xD6"s);
    EXPECT_EQ(U8(core->screen().cursorLineText()), "");
    Receive("\xD0" "z"s);
    EXPECT_EQ(U8(core->screen().cursorLineText()), "yyyy中z");
}

TEST_F(SessionWindowTest, FullReadWithoutAnyCutPointIsShownWithTheNextRead) {
    Make(Settings(u"GB2312"));
    const std::string gbk = "\xD6\xD0\xCE\xC4\xD6\xD0\xCE\xC4"s;  // 中文中文: no byte below 0x80
    ReceiveFull(gbk);
    EXPECT_EQ(Document(), "");
    EXPECT_EQ(core->pendingTail(), gbk);
    EXPECT_EQ(events.begins, 1);  // the chunk still began and ended for the view
    EXPECT_EQ(events.ends, 1);
    EXPECT_FALSE(core->isBusy());
    Receive("!");
    EXPECT_EQ(Document(), "中文中文!");

    // With a tail already pending, a second full read without cut point is not held: both are
    // fed, and a character cut at the end of that read is damaged.
    Make(Settings(u"GB2312"));
    ReceiveFull("ab\xD6"s);  // cut after 'b': D6 waits
    EXPECT_EQ(core->pendingTail(), "\xD6"s);
    ReceiveFull("\xD0\xCE\xC4\xD6"s);
    EXPECT_TRUE(core->pendingTail().empty());
    EXPECT_EQ(Document(), "ab中文\xEF\xBF\xBD");
}

TEST_F(SessionWindowTest, ShortReadsAreTakenAsEndingOnACharacterBoundary) {
    // A short read cut inside a UTF-8 character shows replacement characters for both halves.
    Make(Settings(u"UTF-8"));
    Receive("a\xE4\xB8"s);
    Receive("\xAD" "b"s);
    const std::u16string line = core->screen().cursorLineText();
    ASSERT_GE(line.size(), 4u);
    EXPECT_EQ(line.front(), u'a');
    EXPECT_EQ(line.back(), u'b');
    for (char16_t c : line.substr(1, line.size() - 2)) EXPECT_EQ(c, u'\uFFFD');
    EXPECT_EQ(line.find(u'中'), std::u16string::npos);
}

TEST_F(SessionWindowTest, SessionStartDropsThePendingTail) {
    Make(Settings(u"GB2312"));
    ReceiveFull("ab\r\ncd"s);
    EXPECT_EQ(core->pendingTail(), "cd");
    core->initSession();
    EXPECT_TRUE(core->pendingTail().empty());
    Receive("x");
    EXPECT_EQ(Document(), "ab\nx");
}

// A pager's prompt line is shown in reverse (SGR 7) and ended by SGR 27; the page that follows it
// must be drawn in the normal colours, however the bytes are split into reads.
TEST_F(SessionWindowTest, PagerPromptReverseEndsWithSgr27) {
    const std::string stream =
        "\x1b[7mManual page ls(1) line 1\x1b[27m\x1b[K"  // the prompt of the first page
        "\r\x1b[K" "NAME\r\n"                            // the next page overwrites it
        "\x1b[7m\x1b[7m(END)\x1b[27m\x1b[K"              // a second 7 keeps the reverse
        "x";
    auto check = [&] {
        EXPECT_EQ(Document(), "NAME\n(END)x");
        EXPECT_EQ(RunsText(core->screen(), 0), "0+4:ffffff/000000");
        EXPECT_EQ(RunsText(core->screen(), 1), "0+5:000000/ffffff 5+1:ffffff/000000");
        EXPECT_FALSE(core->screen().reverse());
    };
    Make(Settings(u"UTF-8"));
    Receive(stream);
    check();
    for (size_t k = 1; k < stream.size(); ++k) {
        SCOPED_TRACE("split at " + std::to_string(k));
        Make(Settings(u"UTF-8"));
        Receive(std::string_view(stream).substr(0, k));
        Receive(std::string_view(stream).substr(k));
        check();
        Make(Settings(u"UTF-8"));
        ReceiveFull(std::string_view(stream).substr(0, k));
        Receive(std::string_view(stream).substr(k));
        check();
    }
}

TEST_F(SessionWindowTest, ChunkIsMarkedBusyAndAnnounced) {
    Make(Settings(u"UTF-8"));
    events.statuses.clear();
    bool busyAtBegin = false;
    events.onBegin = [&] { busyAtBegin = core->isBusy(); };
    Receive("hello");
    EXPECT_TRUE(busyAtBegin);
    EXPECT_FALSE(core->isBusy());
    EXPECT_EQ(events.begins, 1);
    EXPECT_EQ(events.ends, 1);
    ASSERT_EQ(events.statuses.size(), 1u);
    EXPECT_EQ(U8(events.statuses[0]), "... ...");
}

// ---- receive path: pausing while the user selects -----------------------------------------------

TEST_F(SessionWindowTest, ReceptionWaitsWhileTextIsSelectedOrAButtonIsHeld) {
    Make(Settings(u"UTF-8"));
    events.statuses.clear();
    core->setSelectionActive(true);
    core->setMouseButtonHeld(xMouseButton::Right, true);
    bool waitingSeen = false;
    events.onPause = [&](int step) {
        waitingSeen = waitingSeen || core->isReceiveWaiting();
        EXPECT_EQ(Document(), "");  // nothing drawn while paused
        if (step == 3) core->setSelectionActive(false);
        if (step == 5) core->setMouseButtonHeld(xMouseButton::Right, false);
    };
    Receive("after");
    EXPECT_EQ(events.pauseSteps, 5);
    EXPECT_TRUE(waitingSeen);
    EXPECT_FALSE(core->isReceiveWaiting());
    EXPECT_EQ(Document(), "after");
    ASSERT_EQ(events.statuses.size(), 2u);  // the pause notice once, then the chunk
    EXPECT_EQ(U8(events.statuses[0]), "屏幕内容被选择，暂停中...");
    EXPECT_EQ(U8(events.statuses[1]), "... ...");
}

// The real thing: the receive path waits on its own thread without the screen lock, so sending
// from the user-interface thread can collapse the selection, and reception resumes.
TEST(SessionWindowThreads, SendingFromTheUserSideEndsAPauseOfTheReceiveThread) {
    FakeKeySettings keys;
    LoadDefaultTable(keys);
    RecordingEvents events;
    xSessionWindowCore core(Settings(u"UTF-8"), keys, &events);
    core.setConnected(true);
    core.initSession();
    events.onCollapse = [&] { core.setSelectionActive(false); };
    core.setSelectionActive(true);

    std::atomic<bool> taken{false};
    std::thread receiver([&] {
        const std::string listing = "file1\r\nfile2\r\n";
        taken = core.receiveChunk(listing.data(), listing.size(), 4096);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!core.isReceiveWaiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(core.isReceiveWaiting());
    EXPECT_EQ(core.screen().lineCount(), 1u);  // nothing drawn yet (read only: the receiver waits)
    core.sendToHost("q", false);
    while (core.receptionPaused() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (core.receptionPaused()) core.setClosing(true);  // never hang the test run
    receiver.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(events.collapses, 1);
    EXPECT_EQ(U8(core.screen().lineText(0)), "file1");
    EXPECT_EQ(core.output().takeAll(), "q");
}

TEST_F(SessionWindowTest, ClosingAbandonsTheChunkEvenDuringThePause) {
    Make(Settings(u"UTF-8"));
    core->setMouseButtonHeld(xMouseButton::Left, true);
    events.onPause = [&](int step) {
        if (step == 2) core->setClosing(true);
    };
    EXPECT_FALSE(core->receiveChunk("lost", 4, 4096));
    EXPECT_EQ(events.pauseSteps, 2);
    EXPECT_EQ(events.begins, 0);
    EXPECT_EQ(Document(), "");

    core->setMouseButtonHeld(xMouseButton::Left, false);
    EXPECT_FALSE(core->receiveChunk("lost", 4, 4096));
    EXPECT_EQ(events.pauseSteps, 2);
    core->setClosing(false);
    Receive("kept");
    EXPECT_EQ(Document(), "kept");
}

// ---- receive path: options picked up per chunk --------------------------------------------------

TEST_F(SessionWindowTest, EncodingChangeAppliesToTheNextChunkAndToSendingAtOnce) {
    Make(Settings(u"GB2312"));
    Receive("\xD6\xD0"s);
    xSessionWindowSettings s = Settings(u" utf-8 ");
    s.term.doubleByteQualifier = 19967;
    core->applySettings(s);
    EXPECT_EQ(core->encodeText(u"中"), "\xE4\xB8\xAD"s);
    Receive("\xE4\xB8\xAD"s);
    EXPECT_EQ(Document(), "中中");
    EXPECT_EQ(core->screen().settings().doubleByteQualifier, 19967);

    // An unknown name means GBK.
    core->applySettings(Settings(u"no-such-encoding"));
    Receive("\xD6\xD0"s);
    EXPECT_EQ(Document(), "中中中");
}

// HZ-GB-2312 (中 is "VP", 文 "ND", 红 ":l" in GB mode): the mode and a waiting "~" or half a
// character last from one read to the next, wherever the reads are cut.
TEST_F(SessionWindowTest, HzStreamDecodesTheSameHoweverItIsCut) {
    const std::string stream = "ls\r\n~{VPND~}\x1b[31m~{:l~}~~x\r\nab~\ncd~{VP~}";
    const char* screen = "ls\n中文红~x\nabcd中";
    Make(Settings(u"hz-gb-2312"));
    Receive(stream);
    EXPECT_EQ(Document(), screen);
    for (size_t k = 1; k < stream.size(); ++k) {
        SCOPED_TRACE("split at " + std::to_string(k));
        Make(Settings(u"HZ-GB-2312"));
        Receive(stream.substr(0, k));
        Receive(stream.substr(k));
        EXPECT_EQ(Document(), screen);
        Make(Settings(u"HZ-GB-2312"));
        ReceiveFull(stream.substr(0, k));
        Receive(stream.substr(k));
        EXPECT_EQ(Document(), screen);
    }
    Make(Settings(u"HZ-GB-2312"));
    for (char c : stream) Receive(std::string(1, c));
    EXPECT_EQ(Document(), screen);

    // Half a character at the start of a line is damaged text, not the start of a Telnet command.
    Make(Settings(u"HZ-GB-2312"));
    Receive("~{\r\nA\r\nVP~}");
    EXPECT_EQ(Document(), "\n\xEF\xBF\xBD\n中");

    // A new session starts in ASCII mode.
    Make(Settings(u"HZ-GB-2312"));
    Receive("~{VP");
    core->initSession();
    Receive("\r\nVP");
    EXPECT_EQ(Document(), "中\nVP");
}

TEST_F(SessionWindowTest, HzSessionSendsHzAndLogsHz) {
    TempDir tmp;
    Make(Settings(u"HZ-GB-2312"));
    EXPECT_EQ(core->encodeText(u"中文 ~"), "~{VPND~} ~~");
    EXPECT_TRUE(core->sendText(u"中", true));
    EXPECT_EQ(Sent(), "~{VP~}\n");

    ASSERT_TRUE(core->logs().sessionLog().open(tmp.upath() + u"/s.txt"));
    ASSERT_TRUE(core->logs().rawLog().open(tmp.upath() + u"/r.log"));
    const std::string stream = "ls\r\n~{VPND~}\x1b[31m~{:l~}~~x\r\nab~\ncd~{VP";
    ReceiveFull(stream.substr(0, 12));
    Receive(stream.substr(12));
    Receive("~}");
    core->logs().sessionLog().close();
    core->logs().rawLog().close();
    // The raw log holds the bytes as received; the session log the text, again in HZ.
    EXPECT_EQ(tmp.read("r.log"), stream + "~}");
    EXPECT_EQ(tmp.read("s.txt"), "ls\n~{VPND~}~{:l~}~~x\nabcd~{VP~}");
}

// An encoding without a converter says so once, in the terminal, and names the one used instead.
TEST_F(SessionWindowTest, UnavailableEncodingIsAnnouncedOnce) {
    const std::string arabic = "\n编码 X-MAC-ARABIC 不可用，改用 UTF-8。\n";
    Make(Settings(u"x-mac-arabic"));
    EXPECT_EQ(Document(), arabic);
    Receive("ok");
    core->initSession();  // the session starts again with the same encoding: no second notice
    Receive("\r\nok");
    EXPECT_EQ(Document(), arabic + "ok\nok");

    // A change of the setting is announced with the next chunk, before its text.
    core->applySettings(Settings(u"X-CHINESE-CNS"));
    Receive("\r\xD6\xD0"s);
    Receive("\xCE\xC4"s);
    EXPECT_EQ(Document(), arabic + "ok\nok\n编码 X-CHINESE-CNS 不可用，改用 GBK。\n中文");

    // Encodings with a converter, HZ included, say nothing.
    for (const char16_t* name : {u"UTF-8", u"GB2312", u"HZ-GB-2312", u"IBM037", u"", u"no-such-name"}) {
        Make(Settings(name));
        EXPECT_EQ(Document(), "") << U8(name);
    }
}

// ---- session and raw data logs ------------------------------------------------------------------

TEST_F(SessionWindowTest, LogsHoldTextWithLfOnlyAndTheRawStream) {
    TempDir tmp;
    Make(Settings(u"GB2312"));
    ASSERT_TRUE(core->logs().sessionLog().open(tmp.upath() + u"/s.txt"));
    ASSERT_TRUE(core->logs().rawLog().open(tmp.upath() + u"/r.log"));
    const std::string stream =
        "\x1b[1mfile1\tfile2\x1b[0m\r\n\xD6\xD0\xCE\xC4\r\n\r"s + "\xFF\xFB\x01\r$ \x08\x1b[K"s;  // IAC after CR: negotiation
    // Fed in pieces, one of them a full read that leaves a tail.
    ReceiveFull(stream.substr(0, 20));
    Receive(stream.substr(20));
    core->logs().sessionLog().close();
    core->logs().rawLog().close();
    EXPECT_EQ(tmp.read("r.log"), stream);
    EXPECT_EQ(Hex(tmp.read("s.txt")), Hex("file1\tfile2\n\xD6\xD0\xCE\xC4\n$ "s));
}

TEST_F(SessionWindowTest, SessionLogOfAUtf8PeerIsUtf8EvenForDamagedBytes) {
    TempDir tmp;
    Make(Settings(u"utf-8", u"SSH2"));
    ASSERT_TRUE(core->logs().sessionLog().open(tmp.upath() + u"/s.txt"));
    Receive("ok \xE4\xB8\xAD \xFF\n"s);
    core->logs().sessionLog().close();
    EXPECT_EQ(Hex(tmp.read("s.txt")), Hex("ok \xE4\xB8\xAD \xEF\xBF\xBD\n"s));
}

// ---- send path --------------------------------------------------------------------------------

TEST_F(SessionWindowTest, LineBreaksAreConvertedOnlyWhenAsked) {
    struct Case {
        xLineBreakMode mode;
        std::string expected;
    };
    const Case cases[] = {
        {xLineBreakMode::CrLf, "x\r\ny\r\nz\r\nw"},
        {xLineBreakMode::Cr, "x\ry\rz\rw"},
        {xLineBreakMode::Lf, "x\ny\nz\nw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        xSessionWindowSettings s = Settings(u"GB2312");
        s.lineBreakMode = c.mode;
        Make(s);
        EXPECT_TRUE(core->sendToHost("x\ny\r\nz\rw", true));
        EXPECT_EQ(Sent(), c.expected);
        EXPECT_TRUE(core->sendToHost("x\ny\r\nz\rw", false));
        EXPECT_EQ(Sent(), "x\ny\r\nz\rw");
    }
}

TEST_F(SessionWindowTest, SendTextEncodesAddsTheBreakAndSkipsEmptyText) {
    xSessionWindowSettings s = Settings(u"GB2312");
    s.lineBreakMode = xLineBreakMode::CrLf;
    Make(s);
    EXPECT_TRUE(core->sendText(u"ls 中", true));
    EXPECT_EQ(Sent(), "ls \xD6\xD0\r\n"s);
    EXPECT_TRUE(core->sendText(u"a\nb", false));
    EXPECT_EQ(Sent(), "a\r\nb");
    EXPECT_FALSE(core->sendText(u"", false));
    EXPECT_TRUE(core->output().empty());
    EXPECT_TRUE(core->sendText(u"", true));
    EXPECT_EQ(Sent(), "\r\n");
    // Typed text is sent without conversion.
    EXPECT_TRUE(core->sendTypedText(u"\n文"));
    EXPECT_EQ(Sent(), "\n\xCE\xC4"s);
    EXPECT_FALSE(core->sendTypedText(u""));
}

TEST_F(SessionWindowTest, DisconnectedWindowDropsInputButEnterConnects) {
    Make(Settings(u"UTF-8"));
    core->setConnected(false);
    struct Case {
        std::string bytes;
        bool convert;
        int connects;
    };
    const Case cases[] = {
        {"ls", false, 0}, {"\r", false, 1}, {"\r\n", false, 1}, {"\n", false, 0}, {"a\r", false, 0}, {"", false, 0},
        {"\r\n", true, 0},  // converted to LF first: no CR left in front
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.bytes));
        events.connects = 0;
        EXPECT_TRUE(core->sendToHost(c.bytes, c.convert));
        EXPECT_EQ(events.connects, c.connects);
        EXPECT_TRUE(core->output().empty());
    }
    // With LF line breaks a converted Enter is LF, so a sent line does not connect...
    events.connects = 0;
    EXPECT_FALSE(core->sendText(u"", false));
    core->sendText(u"x", true);
    EXPECT_EQ(events.connects, 0);
    // ...but the Enter key always sends CR.
    EXPECT_TRUE(core->translateKey(xVk::Return, false, false, false));
    EXPECT_EQ(events.connects, 1);
    EXPECT_TRUE(core->translateKey('A', false, true, false));
    EXPECT_EQ(events.connects, 1);
    EXPECT_TRUE(core->output().empty());
}

TEST_F(SessionWindowTest, InputFocusCheckRefusesInputWhileTheCursorIsOutOfSight) {
    struct Case {
        bool check, outOfSight, sent;
    };
    const Case cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "check " << c.check << " out " << c.outOfSight);
        xSessionWindowSettings s = Settings(u"UTF-8");
        s.inputFocusCheck = c.check;
        Make(s);
        events = RecordingEvents();
        events.outOfSight = c.outOfSight;
        EXPECT_TRUE(core->sendToHost("ls\r", false));
        EXPECT_EQ(Sent(), c.sent ? "ls\r" : "");
        EXPECT_EQ(events.scrolls, c.sent ? 0 : 1);
        if (!c.sent) {
            ASSERT_EQ(events.statuses.size(), 1u);
            EXPECT_EQ(U8(events.statuses[0]), "由于当前屏幕显示内容中输入焦点可能不在此区域，忽略输入");
        }
    }
}

// A script's text is not typed input: it is sent while the cursor is out of sight (a password
// must not vanish because the user scrolled back), and a disconnected window neither sends it nor
// connects.
TEST_F(SessionWindowTest, ScriptTextSkipsTheFocusCheckAndNeverConnects) {
    xSessionWindowSettings s = Settings(u"UTF-8");
    s.inputFocusCheck = true;
    s.lineBreakMode = xLineBreakMode::CrLf;
    Make(s);
    events.outOfSight = true;
    EXPECT_TRUE(core->sendScriptText(u"p[x]{y}\n"));
    EXPECT_EQ(Sent(), "p[x]{y}\r\n");
    EXPECT_EQ(events.scrolls, 0);
    EXPECT_TRUE(core->sendText(u"typed", true));
    EXPECT_EQ(Sent(), "");

    core->setConnected(false);
    EXPECT_FALSE(core->sendScriptText(u"\n"));
    EXPECT_TRUE(core->output().empty());
    EXPECT_EQ(events.connects, 0);
}

TEST_F(SessionWindowTest, SendingCollapsesTheSelection) {
    Make(Settings(u"UTF-8"));
    events.onCollapse = [&] { core->setSelectionActive(false); };
    core->sendToHost("a", false);
    EXPECT_EQ(events.collapses, 0);
    core->setSelectionActive(true);
    core->sendToHost("b", false);
    EXPECT_EQ(events.collapses, 1);
    EXPECT_FALSE(core->receptionPaused());
    EXPECT_EQ(Sent(), "ab");
}

TEST_F(SessionWindowTest, ParserAnswersBypassTheFocusCheckAndLineBreaks) {
    xSessionWindowSettings s = Settings(u"UTF-8");
    s.inputFocusCheck = true;
    s.lineBreakMode = xLineBreakMode::CrLf;
    Make(s);
    events.outOfSight = true;
    Receive("\x1b[5n");
    EXPECT_EQ(Sent(), "\x1b[0n");

    // Telnet negotiation is answered when the reply timer fires.
    Receive("\xFF\xFD\x18"s);
    ASSERT_FALSE(events.timerRequests.empty());
    EXPECT_TRUE(events.timerRequests.back());
    EXPECT_TRUE(core->output().empty());
    EXPECT_TRUE(core->telnetReplyTimerFired());
    EXPECT_EQ(Hex(Sent()), Hex("\xFF\xFB\x18\xFF\xFB\x1F"s));

    // While disconnected, answers are dropped and never start a connection.
    core->setConnected(false);
    Receive("\x1b[5n");
    EXPECT_TRUE(core->output().empty());
    EXPECT_EQ(events.connects, 0);
}

// ---- keys -------------------------------------------------------------------------------------

TEST_F(SessionWindowTest, KeysFollowTheApplicationCursorModeOfTheStream) {
    Make(Settings(u"UTF-8"));
    EXPECT_TRUE(core->translateKey(xVk::Up, false, false, false));
    EXPECT_EQ(Sent(), "\x1b[A");
    Receive("\x1b[?1h");
    EXPECT_TRUE(core->translateKey(xVk::Up, false, false, false));
    EXPECT_EQ(Sent(), "\x1bOA");
    EXPECT_TRUE(core->translateKey(xVk::Up, false, true, false));
    EXPECT_EQ(Sent(), "\x1b[A");
    EXPECT_FALSE(core->translateKey(xVk::Up, true, false, false));
    Receive("\x1b[?1l");
    EXPECT_TRUE(core->translateKey(xVk::Up, false, false, false));
    EXPECT_EQ(Sent(), "\x1b[A");
    EXPECT_FALSE(core->translateKey(xVk::F13, false, false, false));
    EXPECT_TRUE(core->output().empty());
}

TEST_F(SessionWindowTest, ScoEmulationUsesScoEntries) {
    xSessionWindowSettings s = Settings(u"UTF-8");
    s.term.emulation = u"scoansi";
    Make(s);
    EXPECT_TRUE(core->translateKey(xVk::Up, false, false, false));
    EXPECT_EQ(Sent(), "\x1bOA");
    EXPECT_EQ(U8(core->lookupKey(u"UP")), "1B 4F 41");
}

TEST_F(SessionWindowTest, KeyDownRoutesCommandsFocusAndMapping) {
    Make(Settings(u"UTF-8"));
    xKeyRoute route;
    xKeyEvent e;
    e.virtualKey = 'A';
    e.ctrl = true;
    EXPECT_TRUE(core->keyDown(e, xKeyFocus::Display, route));
    EXPECT_EQ(route.action, xKeyRoute::Refocus);
    EXPECT_TRUE(core->output().empty());  // the key arrives again at the input box
    EXPECT_TRUE(core->keyDown(e, xKeyFocus::InputBox, route));
    EXPECT_EQ(Sent(), "\x01");
    e.ctrl = false;
    EXPECT_FALSE(core->keyDown(e, xKeyFocus::InputBox, route));  // typed text instead
    e = {};
    e.virtualKey = 'D';
    e.ctrl = e.alt = true;
    EXPECT_TRUE(core->keyDown(e, xKeyFocus::InputBox, route));
    EXPECT_EQ(route.command, xKeyCommand::Disconnect);
    EXPECT_TRUE(core->output().empty());
    e = {};
    e.virtualKey = 'F';
    e.alt = e.systemKey = true;
    EXPECT_TRUE(core->keyDown(e, xKeyFocus::Display, route));
    EXPECT_EQ(Sent(), "\x1b" "f");
}

// ---- outgoing queue ---------------------------------------------------------------------------

TEST(OutgoingQueue, KeepsChunksInOrderAndWakesTheDrainer) {
    xOutgoingQueue q;
    int wakes = 0;
    q.setWake([&] { ++wakes; });
    std::string place;
    EXPECT_FALSE(q.TakeOutput(place));
    q.queue("one");
    q.queue("two");
    EXPECT_EQ(wakes, 2);
    ASSERT_TRUE(q.TakeOutput(place));
    EXPECT_EQ(place, "one");
    ASSERT_TRUE(q.TakeOutput(place));
    EXPECT_EQ(place, "two");
    EXPECT_FALSE(q.TakeOutput(place));
    EXPECT_TRUE(q.empty());
}

}  // namespace
