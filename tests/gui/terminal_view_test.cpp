// The session window as a person uses it: keys become bytes for the host, accelerators act, the
// title follows the connection and the settings, closing asks the right questions, the screen
// size follows the window, and the view never waits for a screen lock that the connection thread
// holds while it waits for the view.
#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QWindow>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMdiArea>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>

#include <sys/eventfd.h>
#include <unistd.h>

#include "gui/app/child_frame.h"
#include "gui/app/main_frame.h"
#include "gui/settings/properties_wnd.h"
#include "gui/qt_text.h"
#include "gui_fixtures.h"
#include "settings/schema.h"
#include "connect/messages.h"
#include "settings/session_info.h"

namespace {

// A host that floods the window with numbered lines, one full read after the other on the
// connection thread, for as long as it is read, until it receives Ctrl+C; then it sends one
// last line and goes quiet.
struct FloodRecord {
    std::atomic<long> chunks{0};
    std::atomic<long> chunksAtFirstWrite{-1};
    std::atomic<bool> stopped{false};
    std::atomic<bool> quiet{false};
    std::mutex mutex;
    std::string written;
    std::string bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
};
class FloodTransport : public ConnectionTransport {
public:
    FloodTransport(xCThread& thread, std::shared_ptr<FloodRecord> record)
        : thread_(thread), record_(std::move(record)), fd_(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~FloodTransport() override { ::close(fd_); }
    OpenResult Open() override { return {true, u""}; }
    std::size_t Write(const char* data, std::size_t length) override {
        long none = -1;
        record_->chunksAtFirstWrite.compare_exchange_strong(none, record_->chunks.load());
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->written.append(data, length);
        if (record_->written.find('\x03') != std::string::npos) record_->stopped = true;
        return length;
    }
    bool ReadReady() override {
        if (!record_->stopped) {
            std::string block;
            while (block.size() < 4096) block += "\x1b[3" + std::to_string(line_ % 8) + "mline " + std::to_string(line_++) + "\x1b[m\r\n";
            if (!thread_.Window().receiveChunk(block.data(), 4096, 4096)) return false;
            rest_ = block.substr(4096);
            ++record_->chunks;
            return true;
        }
        if (!record_->quiet) {
            const std::string last = rest_ + "^C\r\nFLOOD-STOPPED $ ";
            if (!thread_.Window().receiveChunk(last.data(), last.size(), 4096)) return false;
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);  // nothing more to read
            record_->quiet = true;
        }
        return true;
    }
    void Resize(int, int) override {}
    void Close() override {}
    int PollDescriptor() const override { return fd_; }

private:
    xCThread& thread_;
    std::shared_ptr<FloodRecord> record_;
    int fd_;
    long line_ = 0;
    std::string rest_;
};

CTalikoView* FloodedView(CMainFrame& frame, xPrompter& prompter, std::shared_ptr<FloodRecord>& record) {
    auto* view = new CTalikoView(prompter);
    view->loadSession(u"", false);
    UseRecordingTransport(*view);
    record = std::make_shared<FloodRecord>();
    view->session().setTransportFactory(
        [record](xCThread& thread) { return std::make_unique<FloodTransport>(thread, record); });
    frame.AddSessionWindow(view);
    view->connectSession();
    return view;
}

// What the display's backing store holds (what the person sees), cut to the viewport.
QImage ShownPixels(QWidget* viewport) {
    QWidget* top = viewport->window();
    const QPoint at = viewport->mapTo(top, QPoint(0, 0));
    return top->screen()->grabWindow(top->winId(), at.x(), at.y(), viewport->width(), viewport->height()).toImage();
}

}  // namespace

class TerminalViewTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    ScriptedPrompter* prompter_ = nullptr;
    CMainFrame* frame_ = nullptr;

    // A session window in the frame, connected through a recording transport.
    CTalikoView* connectedView(std::shared_ptr<TransportRecord>& record, const std::u16string& name = u"测试主机") {
        auto* view = new CTalikoView(*prompter_);
        view->loadSession(u"", false);
        record = UseRecordingTransport(*view, name);
        frame_->AddSessionWindow(view);
        view->connectSession();
        [&] { QTRY_VERIFY(view->session().isConnected()); }();
        QTest::qWait(100);  // the Telnet reply timer and the first repaint
        record->clear();
        return view;
    }
    CChildFrame* childOf(CTalikoView* view) { return qobject_cast<CChildFrame*>(view->parentWidget()); }

private slots:
    void init() {
        xSessionInfo::ResetStatics();
        prompter_ = new ScriptedPrompter;
        frame_ = new CMainFrame(nullptr, prompter_, U16s(root_.path()));
        frame_->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame_));
    }
    void cleanup() {
        for (CChildFrame* child : frame_->sessionWindows()) {
            child->view()->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
            child->view()->settings().SetModified(false);
        }
        delete frame_;
        frame_ = nullptr;
        delete prompter_;
        xSessionInfo::ResetStatics();
    }

    void keysBecomeBytes_data() {
        QTest::addColumn<bool>("toDisplay");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        const int none = Qt::NoModifier, ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier;
        // Typed letters travel through the input box, whichever widget has the focus.
        QTest::newRow("a in the display") << true << int(Qt::Key_A) << none << "a" << QByteArray("a");
        QTest::newRow("a in the box") << false << int(Qt::Key_A) << none << "a" << QByteArray("a");
        QTest::newRow("shift A") << false << int(Qt::Key_A) << shift << "A" << QByteArray("A");
        QTest::newRow("shift 1 is !") << true << int(Qt::Key_Exclam) << shift << "!" << QByteArray("!");
        QTest::newRow("ctrl A") << false << int(Qt::Key_A) << ctrl << "\x01" << QByteArray("\x01");
        QTest::newRow("ctrl shift A") << true << int(Qt::Key_A) << (ctrl | shift) << "\x01" << QByteArray("\x01");
        QTest::newRow("ctrl alt A") << false << int(Qt::Key_A) << (ctrl | alt) << "" << QByteArray("\x01");
        QTest::newRow("alt A") << true << int(Qt::Key_A) << alt << "a" << QByteArray("\x1b" "a");
        QTest::newRow("ctrl [") << false << int(Qt::Key_BracketLeft) << ctrl << "" << QByteArray("\x1b");
        QTest::newRow("up") << true << int(Qt::Key_Up) << none << "" << QByteArray("\x1b[A");
        QTest::newRow("shift up sends nothing") << false << int(Qt::Key_Up) << shift << "" << QByteArray();
        QTest::newRow("f5") << false << int(Qt::Key_F5) << none << "" << QByteArray("\x1b[15~");
        QTest::newRow("f13 is not mapped") << false << int(Qt::Key_F13) << none << "" << QByteArray();
        QTest::newRow("return") << false << int(Qt::Key_Return) << none << "\r" << QByteArray("\r");
        QTest::newRow("tab stays in the terminal") << true << int(Qt::Key_Tab) << none << "\t" << QByteArray("\t");
        QTest::newRow("backspace") << false << int(Qt::Key_Backspace) << none << "\b" << QByteArray("\x08");
        QTest::newRow("delete") << false << int(Qt::Key_Delete) << none << "" << QByteArray("\x1b[3~");
        QTest::newRow("keypad 5") << false << int(Qt::Key_5) << int(Qt::KeypadModifier) << "5" << QByteArray("5");
    }
    void keysBecomeBytes() {
        QFETCH(bool, toDisplay);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        QWidget* target = toDisplay ? static_cast<QWidget*>(view->display()) : view->inputBox();
        target->setFocus();
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), text);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers), text);
        QApplication::sendEvent(QApplication::focusWidget(), &release);
        if (!bytes.isEmpty()) QTRY_COMPARE(QByteArray::fromStdString(record->bytes()), bytes);
        QTest::qWait(50);
        QCOMPARE(QByteArray::fromStdString(record->bytes()), bytes);
        QVERIFY(view->inputBox()->text().isEmpty());
        if (toDisplay && !(modifiers & Qt::AltModifier)) QVERIFY(view->inputBox()->hasFocus());
    }

    void applicationCursorKeysSwapTheArrowEntries() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        Receive(*view, "\x1b[?1h");
        QTest::keyClick(view->inputBox(), Qt::Key_Up);
        QTRY_COMPARE(record->bytes(), std::string("\x1bOA"));
        record->clear();
        QTest::keyClick(view->inputBox(), Qt::Key_Up, Qt::ControlModifier);
        QTRY_COMPARE(record->bytes(), std::string("\x1b[A"));
    }

    void inputMethodCommitsAreSentInThePeerEncoding() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->settings().SetValue(u"会话配置/选项/对端编码", u"GB2312");
        view->session().applySettings();
        view->inputBox()->setFocus();
        QInputMethodEvent composing(QStringLiteral("zhong"), {});
        QApplication::sendEvent(view->inputBox(), &composing);
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("中文"));
        QApplication::sendEvent(view->inputBox(), &commit);
        QTRY_COMPARE(record->bytes(), std::string("\xd6\xd0\xce\xc4"));
        QVERIFY(view->inputBox()->text().isEmpty());
    }

    void terminalKeysWinOverTheFramesShortcuts() {
        // Ctrl+N is "新建" in the frame and CTRL-N (0E) in the terminal: typed in a session window
        // it goes to the host and opens nothing.
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->inputBox()->setFocus();
        QTest::keyClick(view->inputBox(), Qt::Key_N, Qt::ControlModifier);
        QTRY_COMPARE(record->bytes(), std::string("\x0e"));
        QCOMPARE(frame_->sessionWindows().size(), 1);
    }

    void acceleratorsActAndSendNothing() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        Receive(*view, "line one\r\nline two");
        QVERIFY(ScreenText(*view).find(u"line two") != std::u16string::npos);

        QTest::keyClick(view->inputBox(), Qt::Key_E, Qt::ControlModifier | Qt::AltModifier);
        QVERIFY(ScreenText(*view).find(u"line") == std::u16string::npos);

        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        QTest::keyClick(view->display(), Qt::Key_Insert, Qt::ShiftModifier);
        QTRY_COMPARE(record->bytes(), std::string("pasted"));

        QTest::keyClick(view->inputBox(), Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
        QTRY_VERIFY(!view->session().isConnected());
        QCOMPARE(record->bytes(), std::string("pasted"));
        // Disconnected: keys are dropped, except Enter, which connects again.
        QTest::keyClick(view->inputBox(), Qt::Key_X);
        QTest::keyClick(view->inputBox(), Qt::Key_Return);
        QTRY_VERIFY(view->session().isConnected());
        QCOMPARE(record->bytes(), std::string("pasted"));
    }

    void theStatusTextComesBackAfterTheChunks() {
        // "... ..." stands for the status text while a chunk is processed, in the view and in the
        // frame's status bar; afterwards the status text is back, also after several chunks in a row
        // whose repaints came together.
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        const QString connected = QStringLiteral("已连接 127.0.0.1");
        QCOMPARE(view->statusText(), connected);
        QTRY_COMPARE(frame_->messageText(), connected);
        for (int chunks : {1, 3}) {
            QSignalSpy shown(view, &CTalikoView::statusTextChanged);
            std::thread([&] {
                for (int i = 0; i < chunks; ++i) {
                    const std::string bytes = "chunk " + std::to_string(i) + "\r\n";
                    view->session().receiveChunk(bytes.data(), bytes.size(), 65536);
                }
            }).join();
            QTRY_VERIFY(shown.contains(QVariantList{QStringLiteral("... ...")}));
            QCOMPARE(view->statusText(), connected);
            QTRY_COMPARE(frame_->messageText(), connected);
        }
    }

    void theCaretIsFourPixelsWideTimesTheZoom() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->clearScreen();
        view->inputBox()->setFocus();
        QTRY_VERIFY(view->inputBox()->hasFocus());
        const QRgb foreground = 0xFF000000u | view->session().core().screen().defaultForeground();
        for (double zoom : {1.0, 2.0}) {
            view->setZoom(zoom);
            view->focusChanged();  // the caret is placed and in its visible phase
            const QImage image = view->display()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
            // The caret is the only thing drawn in the foreground colour on the cleared screen.
            int left = image.width(), right = -1;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (image.pixel(x, y) != foreground) continue;
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
            QCOMPARE(right - left + 1, int(4 * zoom));
        }
    }

    void theDisplayScrollsSidewaysToTheCursor() {
        // A fixed screen much wider than the window: wherever the host puts the cursor, the
        // display scrolls so that its character (and the one after it) can be seen.
        auto* view = new CTalikoView(*prompter_);
        view->loadSession(u"", false);
        std::shared_ptr<TransportRecord> record = UseRecordingTransport(*view);
        view->settings().SetValue(u"会话配置/选项/屏幕/自适应", u"否");
        view->settings().SetValue(u"会话配置/选项/屏幕/宽度", u"300");
        view->settings().SetModified(false);
        frame_->AddSessionWindow(view);
        view->connectSession();
        QTRY_VERIFY(view->session().isConnected());
        view->setZoom(2.0);
        QCOMPARE(view->session().core().screen().cols(), 300);
        QScrollBar* h = view->display()->horizontalScrollBar();
        const int width = view->display()->viewport()->width();
        auto cursorShown = [&](int column) {
            const int x = int(std::lround(4 * view->zoom())) + column * view->cellWidth() - h->value();
            return x >= 0 && x + view->cellWidth() <= width;
        };
        for (int column : {250, 0, 299, 120, 40, 0}) {
            Receive(*view, "\x1b[" + std::to_string(column + 1) + "G");
            QTRY_VERIFY2(cursorShown(column), qPrintable(QString("column %1, scrolled by %2").arg(column).arg(h->value())));
            if (column == 0) QCOMPARE(h->value(), 0);
        }
        // Typing past the right edge: the echo keeps the cursor in sight.
        Receive(*view, "\r" + std::string(200, 'x'));
        QTRY_VERIFY(cursorShown(200));
    }

    void theWrapAndMiddleButtonCommandsActOnTheActiveWindow() {
        auto command = [&](const QString& text) -> QAction* {
            for (QAction* a : frame_->standardBar()->actions()) {
                if (a->text() == text) return a;
            }
            return nullptr;
        };
        QAction* wrap = command(QStringLiteral("换行"));
        QAction* middle = command(QStringLiteral("鼠标中键粘贴"));
        QVERIFY(wrap && middle);
        QVERIFY(!wrap->isEnabled() && !middle->isEnabled());  // no session window yet
        QVERIFY(middle->isCheckable());

        std::shared_ptr<TransportRecord> firstRecord, secondRecord;
        CTalikoView* first = connectedView(firstRecord, u"一");
        CTalikoView* second = connectedView(secondRecord, u"二");
        QVERIFY(wrap->isEnabled() && middle->isEnabled());

        // "换行" switches local wrap for what is received from now on; what is on the screen stays.
        const int cols = second->session().core().screen().cols();
        const std::string longLine(cols + 5, 'w');
        Receive(*second, "\x1b[2J\x1b[H" + longLine + "\r\n");
        wrap->trigger();
        Receive(*second, std::string(cols + 5, 'n') + "\r\n");
        wrap->trigger();
        Receive(*second, std::string(cols + 5, 'y'));
        const std::u16string text = ScreenText(*second);
        QVERIFY(text.find(std::u16string(cols, u'w') + u"\nwwwww\n") != std::u16string::npos);
        QVERIFY(text.find(std::u16string(cols + 5, u'n') + u"\n") != std::u16string::npos);
        QVERIFY(text.find(std::u16string(cols, u'y') + u"\nyyyyy") != std::u16string::npos);
        // The other window was not touched.
        QVERIFY(first->session().core().screen().settings().localWrap);

        // "鼠标中键粘贴": a flag of each window, shown checked for the active one.
        QVERIFY(!middle->isChecked());
        middle->trigger();
        QVERIFY(second->middleButtonPaste());
        QVERIFY(middle->isChecked());
        QVERIFY(!first->middleButtonPaste());
        frame_->mdiArea()->setActiveSubWindow(childOf(first));
        QVERIFY(!middle->isChecked());
        frame_->mdiArea()->setActiveSubWindow(childOf(second));
        QVERIFY(middle->isChecked());

        // The window's own menu has both commands, the flag checked as it stands.
        QMenu menu;
        second->fillContextMenu(menu);
        QAction* fromMenu = nullptr;
        bool wrapInMenu = false;
        for (QAction* a : menu.actions()) {
            if (a->text() == QStringLiteral("鼠标中键粘贴")) fromMenu = a;
            wrapInMenu = wrapInMenu || a->text() == QStringLiteral("换行");
        }
        QVERIFY(wrapInMenu);
        QVERIFY(fromMenu && fromMenu->isCheckable() && fromMenu->isChecked());
        fromMenu->trigger();
        QVERIFY(!second->middleButtonPaste());
        QVERIFY(!middle->isChecked());
    }

    void titleFollowsConnectionAndModifiedSettings() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record, u"标题主机");
        CChildFrame* child = childOf(view);
        QCOMPARE(child->windowTitle(), QStringLiteral("+标题主机"));
        view->settings().SetValue(u"会话配置/选项/屏幕/本地换行", u"否");
        QTRY_COMPARE(child->windowTitle(), QStringLiteral("+标题主机*"));
        view->disconnectSession();
        QTRY_COMPARE(child->windowTitle(), QStringLiteral("-标题主机*"));
        view->settings().SetModified(false);
        QTRY_COMPARE(child->windowTitle(), QStringLiteral("-标题主机"));
    }

    void closingAsksTheQuestionsOfItsState() {
        // Unsaved settings: Cancel keeps the window, No closes it without saving.
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record, u"甲");
        view->disconnectSession();
        QTRY_VERIFY(!view->session().isConnected());
        view->settings().SetValue(u"会话配置/连接配置/会话名称", u"乙");
        QPointer<CChildFrame> child = childOf(view);
        QTRY_COMPARE(child->windowTitle(), QStringLiteral("-乙*"));
        prompter_->answers = {xAnswer::Cancel};
        QVERIFY(!child->close());
        QCOMPARE(prompter_->last(), std::u16string(u"会话配置已修改！\n是否在关闭 -乙* \n前保存会话配置？"));
        prompter_->answers = {xAnswer::No};
        child->close();
        QTRY_VERIFY(child.isNull());

        // "已连接时确认": a disconnected session closes without a question; a connected one asks.
        view = connectedView(record, u"丙");
        child = childOf(view);
        view->settings().SetValue(u"会话配置/选项/关闭前确认", u"已连接时确认");
        view->settings().SetModified(false);
        const int asked = prompter_->questions();
        prompter_->answers = {xAnswer::No};
        QVERIFY(!child->close());
        QCOMPARE(prompter_->last(), std::u16string(u"是否关闭 +丙"));
        QVERIFY(view->session().isConnected());
        prompter_->answers = {xAnswer::Yes};
        child->close();
        // Connected: the window waits for the disconnected event, then goes.
        QTRY_VERIFY(child.isNull());
        QCOMPARE(prompter_->questions(), asked + 2);

        // "直接关闭": connected and unmodified, it closes at once without a question.
        view = connectedView(record, u"丁");
        child = childOf(view);
        view->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
        view->settings().SetModified(false);
        child->close();
        QTRY_VERIFY(child.isNull());
        QCOMPARE(prompter_->questions(), asked + 2);
    }

    void aCancelledCloseCancelsTheExit() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* first = connectedView(record, u"一");
        CTalikoView* second = connectedView(record, u"二");
        first->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
        first->settings().SetModified(false);
        second->settings().SetValue(u"会话配置/选项/关闭前确认", u"关闭前确认");
        second->settings().SetModified(false);
        prompter_->answers = {xAnswer::No};
        QVERIFY(!frame_->close());
        QCOMPARE(frame_->sessionWindows().size(), 2);
        QVERIFY(frame_->isVisible());

        prompter_->answers = {xAnswer::Yes};
        frame_->close();
        QTRY_VERIFY(frame_->sessionWindows().isEmpty());
        QTRY_VERIFY(!frame_->isVisible());
    }

    void theScreenSizeFollowsTheWindow() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        frame_->resize(900, 600);
        QTRY_COMPARE(view->session().variable(u"$ScreenWidth"), ToDecimal(view->adaptedScreenSize().width()));
        frame_->resize(1200, 800);
        const QSize expected = [&] {
            QTest::qWait(50);
            return view->adaptedScreenSize();
        }();
        QTRY_COMPARE(view->session().variable(u"$ScreenWidth"), ToDecimal(expected.width()));
        QCOMPARE(view->session().variable(u"$ScreenHeight"), ToDecimal(expected.height()));
        auto& screen = view->session().core().screen();
        QCOMPARE(screen.cols(), expected.width());
        QCOMPARE(screen.rows(), expected.height());
        // The host is told (Telnet window-size report).
        QTRY_VERIFY(record->bytes().find(xCThread::WindowSizeReport(expected.width(), expected.height())) !=
                    std::string::npos);

        // The computation: the display's client width less the margins, over the character width.
        const QSize client(view->display()->viewport()->width(), view->display()->height());
        QCOMPARE(expected.width(), (client.width() - 8 - 16) / view->cellWidth());
        QCOMPARE(expected.height(), client.height() / view->lineHeight());

        // Switching adapting off with a size other than the configured one asks; No restores it.
        prompter_->answers = {xAnswer::No};
        view->toggleAdapt();
        QTRY_VERIFY(prompter_->last().find(u"是否继续使用当前屏幕的宽度和高度(") == 0);
        QTRY_COMPARE(screen.cols(), 80);
        QCOMPARE(screen.rows(), 24);
        frame_->resize(1000, 700);
        QTest::qWait(400);
        QCOMPARE(screen.cols(), 80);
    }

    void theScreenFitsTheDisplayBesideItsPanes() {
        // With the options pane, the quick commands and the command window showing, the screen is
        // what the display shows: every row visible and no sideways scrolling.
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        frame_->resize(1000, 760);
        view->showSessionOptions();
        view->showQuickCommands(true);
        view->showCommandWindow(true);
        QTest::qWait(400);  // longer than the adapt delay
        auto& screen = view->session().core().screen();
        const QSize client(view->display()->viewport()->width(), view->display()->height());
        QTRY_COMPARE(screen.rows(), client.height() / view->lineHeight());
        QTRY_COMPARE(view->display()->viewport()->height(), client.height());  // no sideways scroll bar
        QVERIFY(view->height() / view->lineHeight() > screen.rows());
        QCOMPARE(screen.cols(), (client.width() - 8 - 16) / view->cellWidth());
        QVERIFY(8 + screen.cols() * view->cellWidth() <= client.width());
        QTRY_COMPARE(view->display()->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(view->session().variable(u"$ScreenHeight"), ToDecimal(screen.rows()));
        view->showCommandWindow(false);
        view->showQuickCommands(false);
    }

    void theOptionsPaneOpensAndCloses() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        frame_->resize(1000, 700);
        QWidget* pane = view->optionsPane();
        // "会话选项" opens the pane and closes it again.
        view->showSessionOptions();
        QVERIFY(pane->isVisible());
        view->showSessionOptions();
        QVERIFY(!pane->isVisible());
        // Its own close button.
        view->showSessionOptions();
        QVERIFY(pane->isVisible());
        auto* close = view->findChild<QToolButton*>(QStringLiteral("closeSessionOptions"));
        QVERIFY(close && close->isVisible());
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(!pane->isVisible());
        // The splitter collapses it; the command brings it back at a usable width.
        view->showSessionOptions();
        auto* splitter = view->findChild<QSplitter*>();
        QVERIFY(splitter);
        splitter->setSizes({splitter->width(), 0});
        QCOMPARE(splitter->sizes().value(1), 0);
        view->showSessionOptions();
        QVERIFY(pane->isVisible());
        QVERIFY(splitter->sizes().value(1) >= 200);
        view->showSessionOptions();
        QVERIFY(!pane->isVisible());
    }

    void theLoginsProgressReachesTheMainStatusLine() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->session().ShowMainStatus(u"正在验证用户身份...");
        QTRY_COMPARE(frame_->messageText(), QStringLiteral("正在验证用户身份..."));
    }

    void aCursorAboveTheShownLinesIsScrolledTo() {
        // A screen taller than the display (adapting off): a program that puts the cursor at the
        // top of the screen brings the top into sight.
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->settings().SetValue(u"会话配置/选项/屏幕/自适应", u"否");
        const int visible = view->display()->viewport()->height() / view->lineHeight();
        xWindowMessage m;
        m.id = WM_SCREEN_SIZE_CHANGED;
        m.wparam = 80;
        m.lparam = visible + 20;
        view->session().handleMessage(m);
        std::string lines;
        for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "\r\n";
        Receive(*view, lines);
        QTRY_VERIFY(view->shownText().contains(QStringLiteral("line 199")));
        Receive(*view, "\x1b[Htop");
        std::u16string cursorLine;
        auto& screen = view->session().core().screen();
        QTRY_VERIFY([&] {
            std::lock_guard<ScreenLock> lock(screen.lock());
            cursorLine = screen.lineText(screen.cursorLineIndex());
            return cursorLine.rfind(u"top", 0) == 0;
        }());
        QTRY_COMPARE(view->shownText().section(QLatin1Char('\n'), 0, 0).trimmed(), Qs(cursorLine).trimmed());
    }

    void sessionWindowsBehindAnotherTabKeepTheirSize() {
        // A tab behind the current one is hidden from the user: neither switching away nor coming
        // back with the same size changes its screen, and its host is told about no size.
        std::shared_ptr<TransportRecord> firstRecord, secondRecord;
        CTalikoView* first = connectedView(firstRecord, u"一");
        auto& screen = first->session().core().screen();
        const int cols = screen.cols(), rows = screen.rows();
        CTalikoView* second = connectedView(secondRecord, u"二");
        for (CTalikoView* shown : {first, second, first}) {
            frame_->mdiArea()->setActiveSubWindow(childOf(shown));
            QTest::qWait(400);  // longer than the adapt delay
            QCOMPARE(screen.cols(), cols);
            QCOMPARE(screen.rows(), rows);
        }
        QCOMPARE(QByteArray::fromStdString(firstRecord->bytes()), QByteArray());
    }

    void resizingWhileDisconnectedChangesNothing() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        view->disconnectSession();
        QTRY_VERIFY(!view->session().isConnected());
        const int cols = view->session().core().screen().cols();
        frame_->resize(700, 500);
        QTest::qWait(400);
        QCOMPARE(view->session().core().screen().cols(), cols);
    }

    void paintingNeverWaitsForTheConnectionThread() {
        // The connection thread holds the screen lock through its open step and meanwhile asks
        // the user a question on this thread; the view repaints while that question is open.
        struct PaintingPrompter : ScriptedPrompter {
            std::function<void()> whileAsked;
            bool AskLogin(xLoginRequest& request) override {
                if (whileAsked) whileAsked();
                return ScriptedPrompter::AskLogin(request);
            }
        };
        PaintingPrompter painting;
        auto* view = new CTalikoView(painting);
        view->loadSession(u"", false);
        std::shared_ptr<TransportRecord> record = UseRecordingTransport(*view);
        record->duringOpen = [](xCThread& thread) {
            xLoginRequest request;
            request.caption = u"请输入用户名";
            thread.Window().prompter().AskLogin(request);
        };
        bool painted = false;
        painting.whileAsked = [&] {
            view->refresh();
            view->display()->viewport()->repaint();
            painted = true;
        };
        CChildFrame* child = frame_->AddSessionWindow(view);
        view->connectSession();
        QTRY_VERIFY(view->session().isConnected());
        QVERIFY(painted);
        QCOMPARE(painting.loginsAsked.size(), size_t(1));
        delete child;
    }

    void destroyingAWindowReleasesAThreadWaitingForIt() {
        // The connection thread waits in a question for this thread when the window goes: the
        // closed link lets it go, and the window's destruction (which joins it) completes.
        auto* view = new CTalikoView(*prompter_);
        view->loadSession(u"", false);
        std::shared_ptr<TransportRecord> record = UseRecordingTransport(*view);
        std::atomic<bool> asking{false};
        std::atomic<bool> answered{false};
        bool result = true;
        record->duringOpen = [&](xCThread& thread) {
            xLoginRequest request;
            asking = true;
            result = thread.Window().prompter().AskLogin(request);
            answered = true;
        };
        view->connectSession();
        while (!asking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread is waiting now
        delete view;  // no event is processed in between: the question was never shown
        QVERIFY(answered);
        QVERIFY(!result);
    }

    void ctrlWheelZoomsAndTheSizeFollows() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = connectedView(record);
        const int width = view->cellWidth();
        QWheelEvent wheel(QPointF(50, 50), view->display()->mapToGlobal(QPoint(50, 50)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        for (int i = 0; i < 3; ++i) QApplication::sendEvent(view->display()->viewport(), &wheel);
        QVERIFY(view->zoom() > 1.3);
        QVERIFY(view->cellWidth() > width);
        QTRY_COMPARE(view->session().variable(u"$ScreenWidth"), ToDecimal(view->adaptedScreenSize().width()));
    }

    void aResizeDuringTheLoginReachesTheHost() {
        auto* view = new CTalikoView(*prompter_);
        view->loadSession(u"", false);
        std::shared_ptr<TransportRecord> record = UseRecordingTransport(*view);
        std::atomic<bool> opening{false}, release{false};
        record->duringOpen = [&](xCThread&) {
            opening = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        frame_->AddSessionWindow(view);
        view->connectSession();
        QTRY_VERIFY(opening);
        const QSize before = view->adaptedScreenSize();
        frame_->resize(frame_->width() + 160, frame_->height() + 120);
        QTRY_VERIFY(view->adaptedScreenSize() != before);
        QTest::qWait(300);  // the resize is looked at while the login runs
        release = true;
        QTRY_VERIFY(view->session().isConnected());
        const QSize wanted = view->adaptedScreenSize();
        QTRY_COMPARE(view->session().variable(u"$ScreenWidth"), ToDecimal(wanted.width()));
        QTRY_COMPARE(view->session().variable(u"$ScreenHeight"), ToDecimal(wanted.height()));
    }

    void typedKeysGoOutDuringAFloodAndTheLastScreenIsShown() {
        std::shared_ptr<FloodRecord> record;
        CTalikoView* view = FloodedView(*frame_, *prompter_, record);
        QTRY_VERIFY(record->chunks > 200);
        view->inputBox()->setFocus();
        QTest::keyClicks(view->inputBox(), QStringLiteral("ab"));
        // The keys leave while the flood goes on: the host has sent more since.
        QTRY_COMPARE(record->bytes(), std::string("ab"));
        const long atWrite = record->chunksAtFirstWrite;
        QTRY_VERIFY(record->chunks > atWrite + 50);
        QVERIFY(!record->stopped);
        // Ctrl+C stops the host; its last line is shown without any further input.
        QTest::keyClick(view->inputBox(), Qt::Key_C, Qt::ControlModifier);
        QTRY_VERIFY(record->quiet);
        QTRY_VERIFY(view->shownText().contains(QStringLiteral("FLOOD-STOPPED $ ")));
        QVERIFY(view->shownText().endsWith(QStringLiteral("FLOOD-STOPPED $ \n")));
        QCOMPARE(QString::fromStdU16String(ScreenText(*view)).trimmed().section(QLatin1Char('\n'), -1),
                 QStringLiteral("FLOOD-STOPPED $"));
        // What was painted piece by piece is what a whole repaint draws.
        QTest::qWait(100);
        const QImage shown = ShownPixels(view->display()->viewport());
        view->display()->viewport()->repaint();
        QCOMPARE(ShownPixels(view->display()->viewport()), shown);
    }
};

QTEST_MAIN(TerminalViewTest)
#include "terminal_view_test.moc"
