// The terminal view: the Qt window of one session.
//
// CTalikoView owns the session (xSession: settings, screen, parser, send path, key mapping,
// connection) and shows its screen document. It implements the session's window side
// (xSessionUi): status text, title, timers, closing, and the window link through which the
// connection thread and the settings object reach it (xQtWindowLink).
//
// Its children:
// - xTermDisplay, a custom-painted scrolling area over the whole document (display cache and
//   screen): each visible line is drawn cell by cell with its runs' colours and underline, wide
//   characters over two cells, on the default background, in the session's font (term_font.h),
//   with the view's own caret (4 × zoom pixels wide) at the cursor. Ctrl with the mouse wheel
//   zooms.
// - xInputBox, the hidden one-line input box that receives typed text and input-method commits
//   and hands them to the send path. It sits at the caret so that an input method's window opens
//   there, and it shows only what an input method is composing (otherwise it paints nothing, so
//   the caret under it shows whole).
//
// Threads. Everything here runs on the user-interface thread. The screen is read only under
// ScreenLock::try_lock: the connection thread holds the lock for a whole received chunk and
// through its login prompts, so a view that finds it busy keeps showing its last snapshot and
// tries again a moment later; a snapshot is always taken under the lock, so no half-applied chunk
// is ever shown. The connection thread tells the view about a finished chunk (chunkApplied) and
// the view repaints on its own thread.
//
// Key routing: accelerators first, then the move from the display to the input box, then the
// session's key mapping; what the mapping does not take reaches the input box as typed text.
// Keys the view would take are claimed against the main window's shortcuts.
#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QHash>
#include <QFont>
#include <QLineEdit>
#include <QPointer>
#include <QRawFont>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/prompter.h"
#include "connect/session.h"
#include "gui/terminal/qt_window_link.h"
#include "terminal/keymap.h"
#include "terminal/log_command.h"
#include "terminal/mouse_rules.h"
#include "terminal/paste.h"
#include "terminal/screen.h"

class CTalikoView;
class xFrmFind;
class xFrmScriptConsole;
class xScriptManager;
class CPropertiesWnd;
class QSplitter;

// The session's prompter as the view hands it to the core: questions asked from another thread
// (login prompts on the connection thread) are carried to the user-interface thread through the
// view's link and wait there; once the link is closed they are answered as cancelled at once.
class xViewPrompter : public xPrompter {
public:
    xViewPrompter(xPrompter& target, xQtWindowLink& link) : target_(target), link_(link) {}
    void Message(const std::u16string& text, const std::u16string& caption) override;
    xAnswer Ask(const std::u16string& text, xButtons buttons, const std::u16string& caption) override;
    int Choose(const std::u16string& text, const std::vector<std::u16string>& labels,
               const std::u16string& caption) override;
    bool AskLogin(xLoginRequest& request) override;

private:
    xPrompter& target_;
    xQtWindowLink& link_;
};

class xTermDisplay : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit xTermDisplay(CTalikoView& view);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    CTalikoView& view_;
};

class xInputBox : public QLineEdit {
    Q_OBJECT
public:
    explicit xInputBox(CTalikoView& view, QWidget* parent);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    CTalikoView& view_;
    bool composing_ = false;  // an input method is composing: the box shows it
};

class xTunnelControl;

class CTalikoView : public QWidget, public xSessionUi, private xMouseRulesHost {
    Q_OBJECT
public:
    explicit CTalikoView(xPrompter& prompter, QWidget* parent = nullptr);
    ~CTalikoView() override;

    xSession& session() { return *session_; }
    xSessionInfo& settings() { return session_->settings(); }
    // The session's tunnels (made on first use; their threads end with the window).
    xTunnelControl& tunnels();
    xTermDisplay* display() { return display_; }
    QLineEdit* inputBox() { return input_; }
    xPrompter& prompter() { return appPrompter_; }

    // Loading, when the window is made: the file is read when it exists (false: the user declined
    // to go on after a read failure, the window closes); a session without a file opens its
    // options (unless `optionsWhenNew` is false). The configured size, wrap and colours are applied.
    bool loadSession(const std::u16string& path, bool optionsWhenNew = true);
    // A quick connection: the request's settings are written, then the session connects.
    // False when a setting could not be taken.
    bool applyQuickConnection(const std::vector<std::pair<std::u16string, std::u16string>>& values,
                              const std::u16string& userName, bool keepUserName,
                              const std::u16string& password, bool keepPassword);

    // ---- commands of the session window
    void connectSession();
    void disconnectSession();
    void reconnectSession();
    // "会话选项": shows the options pane, or closes it when it is showing.
    void showSessionOptions();
    // The panes of session windows as the user last left them (layout_state.h): the options
    // pane's width, the quick commands and the command window shown or not.
    void restoreLayout();
    void rememberLayout() const;
    // Whether the options pane shows (open and not collapsed by the splitter).
    bool optionsShown() const;
    void hideOptions();
    // The script task manager ("脚本任务管理器"), made the first time it is needed.
    void showScriptConsole();
    xFrmScriptConsole* scriptConsole();
    xScriptManager& scripts() { return *scripts_; }
    // The session's settings pane (built from the schema on first use).
    CPropertiesWnd* optionsPane();
    // The global configuration changed (the message the global pane sent): what the session reads
    // through the default chain is read again.
    void globalSettingsChanged(unsigned message);
    void saveSession();
    void clearScreen();
    // "复制(&C)": the selected text goes to the clipboard and, where there is one, the primary
    // selection.
    void copySelection() override;
    // "粘贴(&P)": the selected text, or the clipboard's when nothing is selected, through the paste
    // routing (paste.h).
    void paste() override;
    void pasteClipboard() { paste(); }
    // Pastes `text` through the paste routing, with the status text of a paste.
    void pasteText(const std::u16string& text);
    // The command window that takes routed pastes (the view's own command window unless another
    // is attached).
    void setCommandWindow(xCommandWindowPort* port) { commandWindow_ = port; }
    // The command window and the quick-command pane of this session window, shown or hidden.
    class xMyDockCmdBar* commandDock() const { return cmdDock_; }
    class xMyDockQuickCmdBar* quickCommandDock() const { return quickDock_; }
    void showCommandWindow(bool show);
    void showQuickCommands(bool show);
    // A quick-command button of this session or of the global pane: sent, or its message shown.
    void sendQuickCommand(const xQuickCmdItem& item);
    // "启用命令窗口脚本解析": scripts run from the task manager only.
    void commandWindowScriptParsing();
    // "查找": the find dialog of this window (made when first asked for).
    void showFind();
    xFrmFind* findDialog() const;
    // Searches the document and selects and shows the hit. Busy: a chunk is being processed and
    // nothing was searched.
    enum class FindResult { Found, NotFound, Busy };
    FindResult findNext(const xFindRequest& request);
    // "会话日志" and the raw data log: on or off (log_command.h).
    void toggleSessionLog() { logSwitch_->toggle(xLogKind::Session); }
    void toggleRawLog() { logSwitch_->toggle(xLogKind::Raw); }
    bool isLogOpen(xLogKind kind) const { return session_->core().isLogOpen(kind); }
    // The selected text as the display shows it (empty when nothing is selected or the screen is busy).
    std::u16string selectedText();
    bool hasSelection() override;
    xMouseRules& mouseRules() { return *mouse_; }
    void toggleAdapt();
    // "换行": local wrap on or off for text received from now on (until the session's settings are
    // read again).
    void toggleLocalWrap();
    // "鼠标中键粘贴": the view's middle-button paste flag, shown checked.
    bool middleButtonPaste() const { return middleButtonPaste_; }
    void toggleMiddleButtonPaste();
    void runCommand(xKeyCommand command);
    // Closing: true when the window may close at once; false when it closes later, on the
    // disconnected event (closeNow is emitted then).
    bool requestClose();

    // ---- display state
    // The session's last status text, and the text the window shows now: the same, except while
    // a transient text stands in for it (a chunk is being processed, "... ...", or a repaint found
    // the next chunk in progress, "........"); the first repaint that finds the screen free brings
    // the status text back.
    QString statusText() const { return status_; }
    QString shownStatusText() const { return transientStatus_.isEmpty() ? withTriggerTasks(status_) : transientStatus_; }
    // The status with the count of running tasks that triggers started, while there are any.
    QString withTriggerTasks(const QString& status) const;
    QString titleText() const { return title_; }
    double zoom() const { return zoom_; }
    void setZoom(double zoom);
    int cellWidth() const { return cellWidth_; }
    int lineHeight() const { return lineHeight_; }
    const QFont& terminalFont() const { return font_; }
    // The screen size the adapt rule computes for the view's current size and zoom.
    QSize adaptedScreenSize() const;
    // The area the screen is fitted into.
    QSize displayClientSize() const;
    // The view's activation (its child frame became active or inactive).
    void setActive(bool active);

    // ---- key routing (the display and the input box call these)
    bool displayKey(QKeyEvent* event);
    bool inputBoxKey(QKeyEvent* event);
    // Whether a key press would be taken by the view (claimed against the frame's shortcuts).
    bool wantsKey(const QKeyEvent* event) const;
    void typedText(const QString& text);
    void focusChanged();

    // The text of the lines the display shows now (the last snapshot), one line each.
    QString shownText() const;

    // ---- painting (the display calls these)
    void paintDisplay(QPainter& painter, const QRegion& area);
    void refresh();
    void displayResized();
    void wheelZoom(int steps);
    void fillContextMenu(class QMenu& menu);

    // xSessionUi
    void statusChanged(const std::u16string& text) override;
    // Texts for the main window's status line (the SSH login's progress).
    void mainStatusChanged(const std::u16string& text) override;
    void titleChanged(const std::u16string& title) override;
    void showOptions() override;
    void closeWindow() override;
    void setTimer(int id, int ms) override;
    void killTimer(int id) override;
    void screenChanged() override;
    void modifiedChanged(bool modified) override;
    void connectionStarting() override;
    void connected() override;
    void chunkApplied() override;
    bool cursorOutOfSight() override;
    void scrollCursorIntoSight() override;
    void selectionCollapsed() override;
    void logFailed(xLogKind kind, const std::u16string& message) override;

    // ---- mouse over the display (the display calls these; view_selection.cpp)
    void displayMousePress(QMouseEvent* event);
    void displayMouseMove(QMouseEvent* event);
    void displayMouseRelease(QMouseEvent* event);
    void displayMouseDoubleClick(QMouseEvent* event);
    void displayFocusLost();
    // Opens the session window's context menu at the mouse.
    void openContextMenu() override;
    void fontChanged() override;
    void coloursChanged() override;
    void adaptChanged(bool on) override;
    bool showSettingRow(const std::u16string& key, const std::u16string& value) override;
    // ZMODEM (view_zmodem.cpp): the folder and file dialogs, and a transfer dialog per transfer
    // with the file, bytes, speed, time left and Cancel.
    void zmodemStarted(bool receiving) override;
    bool zmodemReceiveFolder(std::u16string& folder) override;
    bool zmodemFilesToSend(std::vector<std::u16string>& files) override;
    void zmodemProgress(const xZmodemProgress& progress) override;
    void zmodemFinished(bool ok, const std::u16string& message) override;

signals:
    void statusTextChanged(const QString& text);
    void mainStatusTextChanged(const QString& text);
    void titleTextChanged(const QString& title);
    void modifiedStateChanged(bool modified);
    void middleButtonPasteChanged(bool on);
    // A log file was opened or closed (also after a failed write).
    void logStateChanged();
    // The session let its connection go after a close request: the window closes now.
    void closeNow();
    // The user asked to close the window (a command or Ctrl+Alt+F4): the usual questions apply.
    void closeAsked();

private:
    struct Line {
        std::u16string text;
        std::vector<xTermAttrRun> runs;
        bool operator==(const Line&) const = default;
    };
    // What the display shows, copied under the screen lock.
    struct Snapshot {
        bool valid = false;
        long lineCount = 0;
        long top = 0;
        std::vector<Line> lines;
        long cursorLine = -1;
        int cx = 0;
        int qualifier = 255;
        int cols = 80;
        int rows = 24;
        std::uint32_t foreground = 0xFFFFFF;
        std::uint32_t background = 0;
        // How it was drawn: a snapshot drawn otherwise is drawn again whole.
        int xOffset = 0;
        int cellWidth = 0;
        int lineHeight = 0;
    };
    // What a snapshot is taken for: the display's height in lines and its scroll position.
    struct CaptureRequest {
        int visible = 1;
        int value = 0;
        bool atBottom = true;
        bool operator==(const CaptureRequest&) const = default;
    };
    // Copies what `request` shows of the screen. Screen lock held; any thread.
    static Snapshot captureScreen(xTermScreen& screen, const CaptureRequest& request);
    CaptureRequest captureRequest() const;
    // Shows a snapshot: scroll bars, then a repaint of what changed.
    void applySnapshot(Snapshot s);
    // The snapshot the connection thread took for a frame that found the screen busy.
    void takeDeferredSnapshot();
    // A chunk was applied: a frame follows, at most one per frame time.
    void frameRequested();
    QRegion changedArea(const Snapshot& before, const Snapshot& after) const;
    QRect caretRectOf(const Snapshot& s) const;

    void showTransientStatus(const QString& text);
    // After a save: the file's enabled triggers are noted as allowed on this machine.
    void noteOwnTriggers();
    // The settings pane beside the display, hidden until the options are shown.
    void buildOptionsPane();
    void buildCommandPanes();
    // Adapt was switched on (the size adapts now) or off (the configured size may come back).
    void adaptSwitched(bool on);
    void applyFont();
    void applyColours();
    void applyConfiguredScreen();
    void computeAdaptSize(bool atConnectionStart);
    // Not visible, or a tab behind the current one: the view's size is not what the user sees.
    bool hiddenFromUser() const;
    // The view, its session window or the main window is minimised.
    bool minimised() const;
    // Moves the caret (and the input box) to the cursor. `keepInSight` (after a chunk and on a
    // focus change): a cursor near the left or right edge of the visible part scrolls the display
    // sideways first.
    void placeCaret(bool keepInSight = false);
    void keepCursorInSight();
    int visibleLines() const;
    int leftMargin() const;
    QRect caretRect() const;
    void updateScrollBars(long lineCount, int cols);
    void drawLine(QPainter& painter, const Line& line, int y, int qualifier, std::uint32_t background);

    // ---- selection (view_selection.cpp)
    // Highlights the selected cells of the visible lines (inverted colours).
    void paintSelection(QPainter& painter);
    // The document position at a point of the viewport (clamped to the visible lines).
    xTermPos positionAt(QPoint point) const;
    // The selection grows to the point, scrolling when the point is beyond an edge.
    void dragSelectionTo(QPoint point);
    void selectionEdited();
    void readMouseOptions();
    // xMouseRulesHost
    void setStatusText(const std::u16string& text) override { statusChanged(text); }
    void collapseSelection() override;
    void setLongPressTimer(int ms) override;
    void setAutoCopyTimer(int ms) override;

    xPrompter& appPrompter_;
    xQtWindowLink link_;
    xViewPrompter prompter_;
    std::unique_ptr<xSession> session_;
    class QProgressDialog* zmodemDialog_ = nullptr;
    bool zmodemReceiving_ = true;
    long long zmodemStartMs_ = 0;
    std::unique_ptr<xTunnelControl> tunnels_;  // goes before the session whose records it serves
    std::unique_ptr<class xTunnelScriptPort> tunnelPort_;  // the scripts' way to the tunnels
    // The window's script tasks: they go after the link is closed and before the session.
    std::unique_ptr<xScriptManager> scripts_;
    QPointer<xFrmScriptConsole> scriptConsole_;
    bool scriptConsoleShown_ = false;  // visible before the window was deactivated
    xTermDisplay* display_ = nullptr;
    xInputBox* input_ = nullptr;
    QPointer<xFrmFind> find_;
    xCommandWindowPort* commandWindow_ = nullptr;
    // Routed pastes reach the command window through this port, which shows it first.
    class xViewCommandPort : public xCommandWindowPort {
    public:
        explicit xViewCommandPort(CTalikoView& view) : view_(view) {}
        void placeText(const std::u16string& text, bool sendAtOnce) override;

    private:
        CTalikoView& view_;
    } commandPort_{*this};
    class xMyDockCmdBar* cmdDock_ = nullptr;
    class xMyDockQuickCmdBar* quickDock_ = nullptr;
    std::unique_ptr<xMouseRules> mouse_;
    std::unique_ptr<xLogSwitch> logSwitch_;
    QTimer longPressTimer_;
    QTimer autoCopyTimer_;
    QTimer logRetryTimer_;
    QTimer dragTimer_;     // scrolls while a selection is dragged beyond an edge
    QPoint dragPoint_;     // the mouse while dragging, in viewport coordinates
    QPoint menuPoint_;     // where the last right button was released, in global coordinates
    bool selecting_ = false;
    int clickCount_ = 0;   // 1 press, 2 double click, 3 triple click
    QPoint lastClickPoint_;
    qint64 lastClickTime_ = 0;
    QPointer<CPropertiesWnd> options_;  // the session's settings pane, beside the display
    QWidget* optionsBox_ = nullptr;     // the pane with its title bar and close button
    int optionsWidth_ = 0;              // the width the user gave the pane last (0: a third)
    class QToolButton* optionsClose_ = nullptr;
    QSplitter* splitter_ = nullptr;

    std::map<int, QTimer*> timers_;
    QTimer caretTimer_;   // place the caret after a chunk (10 ms)
    QTimer adaptTimer_;   // recompute the screen size after a resize or zoom (200 ms)
    QTimer blinkTimer_;
    QTimer retryTimer_;   // the screen lock was busy: try again
    // Frames: while data streams the display is drawn at most once per frame time. The connection
    // thread posts one frame request at a time; when a frame finds the screen lock busy, the
    // connection thread takes the snapshot at the end of its chunk and posts it (the window never
    // waits for the lock, and a flood never starves the display).
    QTimer frameTimer_;
    QElapsedTimer sinceFrame_;
    std::atomic<bool> framePosted_{false};
    std::atomic<bool> captureWanted_{false};
    std::atomic<bool> deferredPosted_{false};
    std::atomic<bool> closing_{false};
    std::mutex captureMutex_;  // guards the three below
    CaptureRequest deferredRequest_;
    std::optional<Snapshot> deferred_;
    CaptureRequest deferredFor_;
    xTermScreen* screen_ = nullptr;  // the session's screen, for the connection thread

    QFont font_;
    QRawFont raw_;
    QRawFont fallbackRaw_;  // the CJK family, for characters the terminal face lacks
    mutable QHash<quint32, qreal> rawAdvances_, fallbackAdvances_;
    double zoom_ = 1.0;
    int basePixels_ = 16;  // font height in pixels at zoom 1
    int cellWidth_ = 8;
    int lineHeight_ = 16;
    int ascent_ = 12;

    Snapshot snap_;
    bool refreshing_ = false;
    bool destroying_ = false;
    bool resending_ = false;  // a key press is being handed from the display to the input box
    bool blinkOn_ = true;
    bool active_ = false;
    bool middleButtonPaste_ = false;
    QString status_;
    QString transientStatus_;
    std::size_t triggerTasks_ = 0;
    QString title_;
};
