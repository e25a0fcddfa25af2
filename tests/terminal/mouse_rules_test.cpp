// The mouse rules of the display without a window: what each press and release does, the long
// press, automatic copy, and the held flags that pause reception and must never stay set once the
// user has let go. Also the paste routing the rules lead to.
#include "terminal/mouse_rules.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "terminal/paste.h"
#include "terminal/session_window.h"
#include "terminal_fakes.h"

namespace {

using terminal_test::FakeKeySettings;

// Holds the screen lock on a thread of its own, as the receive path does during a chunk.
class BusyScreen {
public:
    explicit BusyScreen(ScreenLock& lock) {
        std::promise<void> locked;
        thread_ = std::thread([&lock, &locked, this] {
            std::lock_guard<ScreenLock> guard(lock);
            locked.set_value();
            release_.get_future().wait();
        });
        locked.get_future().wait();
    }
    ~BusyScreen() {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> release_;
    std::thread thread_;
};

// Records what the rules ask of the display; the selection is a flag of its own.
class FakeDisplay : public xMouseRulesHost {
public:
    std::vector<std::string> calls;
    std::vector<std::u16string> statuses;
    bool selected = false;
    int longPressMs = -2, autoCopyMs = -2;

    void setStatusText(const std::u16string& text) override { statuses.push_back(text); }
    bool hasSelection() override { return selected; }
    void copySelection() override { calls.push_back("copy"); }
    void paste() override { calls.push_back("paste"); }
    void collapseSelection() override {
        calls.push_back("collapse");
        selected = false;
    }
    void openContextMenu() override { calls.push_back("menu"); }
    void setLongPressTimer(int ms) override { longPressMs = ms; }
    void setAutoCopyTimer(int ms) override { autoCopyMs = ms; }
    std::string all() const {
        std::string out;
        for (const auto& c : calls) out += (out.empty() ? "" : " ") + c;
        return out;
    }
};

class MouseRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        terminal_test::LoadDefaultTable(keys);
        core = std::make_unique<xSessionWindowCore>(xSessionWindowSettings{}, keys);
        core->setConnected(true);
        rules = std::make_unique<xMouseRules>(*core, display);
        rules->caretPlaced();
    }
    // One chunk through the receive path, on a thread of its own as the connection does it.
    void ReceiveChunk() {
        std::thread([&] { core->receiveChunk("x", 1, 4096); }).join();
    }

    FakeKeySettings keys;
    FakeDisplay display;
    std::unique_ptr<xSessionWindowCore> core;
    std::unique_ptr<xMouseRules> rules;
};

TEST_F(MouseRulesTest, RightClickCopiesASelectionElseOpensTheMenuAndNeverLeavesReceptionPaused) {
    struct Case {
        const char* name;
        bool copyOnRightClick;
        bool selected;
        const char* calls;
    } cases[] = {
        {"selection, copy on", true, true, "copy collapse"},
        {"nothing selected", true, false, "menu"},
        {"copy off", false, true, "menu"},
    };
    for (const Case& c : cases) {
        display.calls.clear();
        display.selected = c.selected;
        rules->setOptions(c.copyOnRightClick, 500);
        rules->rightDown();
        EXPECT_TRUE(core->receptionPaused()) << c.name;
        rules->rightUp();
        EXPECT_EQ(display.all(), c.calls) << c.name;
        EXPECT_FALSE(rules->held(2)) << c.name;
        core->setSelectionActive(display.selected);
        EXPECT_EQ(core->receptionPaused(), display.selected) << c.name;
    }
    EXPECT_EQ(display.statuses.front(), xMouseRules::kCopiedText);
}

TEST_F(MouseRulesTest, LongPressPastesAndSixMovesCancelIt) {
    rules->setOptions(true, 500);
    rules->rightDown();
    EXPECT_EQ(display.longPressMs, 500);
    rules->longPressFired();
    EXPECT_TRUE(rules->longPressArmed());
    EXPECT_EQ(display.statuses.back(), xMouseRules::kArmedText);
    for (int i = 0; i < 5; ++i) rules->move();  // five moves are allowed
    rules->rightUp();
    EXPECT_EQ(display.all(), "paste");
    EXPECT_FALSE(core->receptionPaused());

    display.calls.clear();
    rules->rightDown();
    rules->longPressFired();
    for (int i = 0; i < 6; ++i) rules->move();
    EXPECT_FALSE(rules->longPressArmed());
    EXPECT_EQ(display.statuses.back(), xMouseRules::kMovedText);
    EXPECT_FALSE(core->receptionPaused());
    rules->rightUp();  // its press was cancelled: nothing happens, nothing stays held
    EXPECT_EQ(display.all(), "");
    EXPECT_FALSE(core->receptionPaused());
}

TEST_F(MouseRulesTest, LongPressDisabledOrUnsettledDisplayActsAsAPlainRightClick) {
    // "不启用": no timer, the release is a right click.
    rules->setOptions(true, -1);
    display.selected = true;
    rules->rightDown();
    EXPECT_EQ(display.longPressMs, -1);
    rules->rightUp();
    EXPECT_EQ(display.all(), "copy collapse");

    // A chunk arrived after the caret was last placed: the display has not settled.
    display.calls.clear();
    rules->setOptions(true, 500);
    rules->rightDown();
    rules->longPressFired();
    rules->rightUp();
    rules->rightDown();
    rules->longPressFired();
    core->setMouseButtonHeld(xMouseButton::Right, false);  // let the chunk through
    ReceiveChunk();
    core->setMouseButtonHeld(xMouseButton::Right, true);
    rules->rightUp();
    EXPECT_EQ(display.all(), "paste menu");
    rules->caretPlaced();
    EXPECT_TRUE(rules->displaySettled());
}

TEST_F(MouseRulesTest, TheScreenBusyIgnoresPressesAndDragsAndTheRightUpOpensTheMenu) {
    display.selected = true;
    {
        BusyScreen busy(core->screen().lock());
        EXPECT_FALSE(rules->leftDown());
        EXPECT_FALSE(rules->leftDoubleClick());
        EXPECT_FALSE(rules->move());
        rules->leftUp();
        rules->rightDown();
        rules->rightUp();  // no copy while the screen is busy: the menu
    }
    EXPECT_EQ(display.all(), "menu");
    EXPECT_FALSE(rules->held(0) || rules->held(2));
    EXPECT_FALSE(core->receptionPaused());
}

TEST_F(MouseRulesTest, LosingTheFocusClearsEveryHeldFlag) {
    rules->leftDown();
    rules->middleDown();
    rules->rightDown();
    rules->longPressFired();
    EXPECT_TRUE(core->receptionPaused());
    rules->focusLost();
    EXPECT_FALSE(core->receptionPaused());
    EXPECT_FALSE(rules->longPressArmed());
    EXPECT_EQ(display.longPressMs, -1);
    // The releases that follow elsewhere do nothing.
    rules->rightUp();
    rules->leftUp();
    EXPECT_EQ(display.all(), "");
}

TEST_F(MouseRulesTest, LeftDragShowsTheHintAndAutomaticCopyFollowsASettledSelection) {
    rules->setOptions(true, 500);
    EXPECT_TRUE(rules->leftDown());
    EXPECT_EQ(display.statuses.back(), u".");
    EXPECT_TRUE(rules->move());
    EXPECT_EQ(display.statuses.back(), xMouseRules::kSelectHint);
    display.selected = true;
    rules->selectionChanged();
    EXPECT_EQ(display.autoCopyMs, xMouseRules::kAutoCopyMs);
    rules->leftUp();
    rules->autoCopyFired();
    EXPECT_EQ(display.all(), "copy");
    EXPECT_EQ(display.statuses.back(), xMouseRules::kAutoCopiedText);

    // Not when copying is off, when nothing is selected any more, or before the display settled.
    display.calls.clear();
    display.autoCopyMs = -2;
    rules->setOptions(false, 500);
    rules->selectionChanged();
    EXPECT_EQ(display.autoCopyMs, -2);
    rules->setOptions(true, 500);
    ReceiveChunk();
    rules->selectionChanged();
    EXPECT_EQ(display.autoCopyMs, -2);
    display.selected = false;
    rules->autoCopyFired();
    EXPECT_EQ(display.all(), "");
}

// ---- paste routing ------------------------------------------------------------------------------

class RecordingCommandWindow : public xCommandWindowPort {
public:
    std::vector<std::u16string> placed;
    void placeText(const std::u16string& text, bool sendAtOnce) override {
        EXPECT_FALSE(sendAtOnce);
        placed.push_back(text);
    }
};

TEST_F(MouseRulesTest, PastesWithAnyLineBreakAreMultiLineAndGoWhereTheirOptionSays) {
    RecordingCommandWindow commandWindow;
    struct Case {
        const char16_t* text;
        xPasteTargets targets;
        xPasteOutcome outcome;
        const char* sent;
    } cases[] = {
        {u"ls -l", {true, false}, xPasteOutcome::Sent, "ls -l"},
        {u"ls\nrm -rf x\n", {true, false}, xPasteOutcome::Placed, ""},     // LF alone
        {u"ls\rpwd", {true, false}, xPasteOutcome::Placed, ""},            // CR alone
        {u"ls\r\npwd\r\n", {true, false}, xPasteOutcome::Placed, ""},
        {u"ls\npwd\n", {true, true}, xPasteOutcome::Sent, "ls\rpwd\r"},     // Enter is CR here
        {u"look", {false, true}, xPasteOutcome::Placed, ""},                // MUD: single lines too
        {u"", {true, true}, xPasteOutcome::Nothing, ""},
    };
    xSessionWindowSettings s;
    s.lineBreakMode = xLineBreakMode::Cr;
    core->applySettings(s);
    for (const Case& c : cases) {
        commandWindow.placed.clear();
        EXPECT_EQ(RoutePaste(*core, &commandWindow, c.text, c.targets), c.outcome) << U8(c.text);
        EXPECT_EQ(core->output().takeAll(), c.sent) << U8(c.text);
        EXPECT_EQ(commandWindow.placed.size(), c.outcome == xPasteOutcome::Placed ? 1u : 0u);
    }
    // Without a command window nothing is sent: the window decides.
    EXPECT_EQ(RoutePaste(*core, nullptr, u"a\nb", {true, false}), xPasteOutcome::NeedsCommandWindow);
    EXPECT_EQ(core->output().takeAll(), "");
}

}  // namespace
