#include "gui/terminal/talikoview.h"

#include "tunnels/tunnel_control.h"
#include "tunnels/tunnel_script_port.h"
#include "gui/script/frm_script_console.h"
#include "script/script_task.h"

#include <functional>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QLabel>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/text.h"
#include "connect/messages.h"
#include "gui/app/layout_state.h"
#include "gui/qt_text.h"
#include "gui/terminal/command_bar.h"
#include "gui/settings/properties_wnd.h"
#include "gui/terminal/qt_keys.h"
#include "gui/terminal/term_font.h"
#include "gui/terminal/view_constants.h"
#include "settings/settings_pane.h"
#include "terminal/term_settings.h"

// ---------------------------------------------------------------------------------------------
// xViewPrompter

void xViewPrompter::Message(const std::u16string& text, const std::u16string& caption) {
    link_.callAndWait([&] { target_.Message(text, caption); });
}

xAnswer xViewPrompter::Ask(const std::u16string& text, xButtons buttons, const std::u16string& caption) {
    xAnswer answer = buttons == xButtons::Ok ? xAnswer::Ok : buttons == xButtons::YesNo ? xAnswer::No : xAnswer::Cancel;
    link_.callAndWait([&] { answer = target_.Ask(text, buttons, caption); });
    return answer;
}

int xViewPrompter::Choose(const std::u16string& text, const std::vector<std::u16string>& labels,
                          const std::u16string& caption) {
    int choice = -1;
    link_.callAndWait([&] { choice = target_.Choose(text, labels, caption); });
    return choice;
}

bool xViewPrompter::AskLogin(xLoginRequest& request) {
    bool ok = false;
    link_.callAndWait([&] { ok = target_.AskLogin(request); });
    return ok;
}

// ---------------------------------------------------------------------------------------------
// CTalikoView

CTalikoView::CTalikoView(xPrompter& prompter, QWidget* parent)
    : QWidget(parent), appPrompter_(prompter), prompter_(prompter, link_) {
    link_.setHandler([this](xWindowMessage& m) {
        if (!session_) return;
        session_->handleMessage(m);
        if (m.id == WM_SETTINGS_SAVED) noteOwnTriggers();
    });
    session_ = std::make_unique<xSession>(link_, prompter_, this);
    scripts_ = std::make_unique<xScriptManager>(*session_);
    scripts_->setConsole([this](const std::u16string& line) {
        if (xFrmScriptConsole* console = scriptConsole()) console->appendLine(line);
    });
    scripts_->setShowRequest([this] { showScriptConsole(); });
    // Tasks that triggers started show in the status text while they run.
    scripts_->setTriggerTaskIndicator([this](std::size_t running) {
        triggerTasks_ = running;
        emit statusTextChanged(shownStatusText());
    });
    tunnelPort_ = std::make_unique<xTunnelScriptPort>([this]() -> xTunnelControl& { return tunnels(); });
    scripts_->setTunnels(tunnelPort_.get());
    mouse_ = std::make_unique<xMouseRules>(session_->core(), static_cast<xMouseRulesHost&>(*this));
    logSwitch_ = std::make_unique<xLogSwitch>(
        session_->core(), appPrompter_, [this] { logRetryTimer_.start(kRetryMs); },
        [this](xLogKind) { emit logStateChanged(); });

    display_ = new xTermDisplay(*this);
    input_ = new xInputBox(*this, display_->viewport());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(display_);
    setFocusProxy(input_);
    buildOptionsPane();
    buildCommandPanes();

    caretTimer_.setSingleShot(true);
    connect(&caretTimer_, &QTimer::timeout, this, [this] { placeCaret(true); });
    adaptTimer_.setSingleShot(true);
    connect(&adaptTimer_, &QTimer::timeout, this, [this] { computeAdaptSize(false); });
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, [this] {
        refresh();
        placeCaret();
    });
    frameTimer_.setSingleShot(true);
    connect(&frameTimer_, &QTimer::timeout, this, [this] {
        refresh();
        caretTimer_.start(kCaretTimerMs);
    });
    screen_ = &session_->core().screen();
    longPressTimer_.setSingleShot(true);
    connect(&longPressTimer_, &QTimer::timeout, this, [this] { mouse_->longPressFired(); });
    autoCopyTimer_.setSingleShot(true);
    connect(&autoCopyTimer_, &QTimer::timeout, this, [this] { mouse_->autoCopyFired(); });
    logRetryTimer_.setSingleShot(true);
    connect(&logRetryTimer_, &QTimer::timeout, this, [this] { logSwitch_->retry(); });
    dragTimer_.setInterval(50);
    connect(&dragTimer_, &QTimer::timeout, this, [this] { dragSelectionTo(dragPoint_); });
    readMouseOptions();
    blinkTimer_.setInterval(530);
    connect(&blinkTimer_, &QTimer::timeout, this, [this] {
        blinkOn_ = !blinkOn_;
        display_->viewport()->update(caretRect());
    });

    applyFont();
    applyConfiguredScreen();
    title_ = Qs(session_->title());
    refresh();
}

CTalikoView::~CTalikoView() {
    // Whatever the connection thread still reports must not wait for this thread, which is about
    // to join it: close the link, then let the session go.
    link_.close();
    closing_ = true;
    // The script tasks first (they may still reach the tunnels), then every tunnel thread is
    // joined; no log line is written any more.
    scripts_.reset();
    delete scriptConsole_.data();
    tunnelPort_.reset();
    tunnels_.reset();
    session_.reset();
    // The children go while this object is still whole: their going moves the focus, and the
    // focus handlers must find a view that is closing, not one half destroyed.
    destroying_ = true;
    for (auto& [id, timer] : timers_) timer->stop();
    delete display_;
    display_ = nullptr;
    input_ = nullptr;
}

xTunnelControl& CTalikoView::tunnels() {
    if (!tunnels_) {
        tunnels_ = std::make_unique<xTunnelControl>(settings(), [this](std::function<void()> call) {
            link_.postCall(std::move(call));
        });
    }
    return *tunnels_;
}

// ---- loading and quick connections

bool CTalikoView::loadSession(const std::u16string& path, bool optionsWhenNew) {
    xSessionInfo& s = settings();
    s.SetModified(false);
    xLoadOutcome outcome = xLoadOutcome::Missing;
    if (!s.LoadSessionFile(path, &outcome)) return false;
    s.SetModified(false);
    // User triggers of a file made elsewhere do not run unseen.
    const std::u16string note = TriggerNotePath();
    if (!note.empty() && HasUnseenUserTriggers(s, path, note)) {
        const xAnswer keepOff = appPrompter_.Ask(
            u"会话文件<" + s.GetSessionName() + u">中有已启用的触发器，这是本机第一次打开该文件。\n"
            u"触发器会在连接或收到指定内容时自动运行其中的脚本。\n\n是否保持这些触发器关闭？",
            xButtons::YesNo, kPromptCaption);
        if (keepOff == xAnswer::No) {
            NoteUserTriggersAllowed(s, path, note);
        } else {
            DisableUserTriggers(s);
        }
    }
    options_->BuildPane();
    session_->applySettings();
    readMouseOptions();
    applyFont();
    applyConfiguredScreen();
    title_ = Qs(session_->title());
    emit titleTextChanged(title_);
    if (outcome != xLoadOutcome::Loaded && optionsWhenNew) showOptions();
    return true;
}

void CTalikoView::noteOwnTriggers() {
    // A file saved here is known here: its enabled triggers are this user's own and run unasked
    // when it is opened again.
    // The file is read back as the next opening will read it, so the note matches what that
    // opening finds.
    const std::u16string note = TriggerNotePath();
    const std::u16string path = settings().FilePath();
    if (note.empty() || path.empty()) return;
    xSessionInfo saved;
    xLoadOutcome outcome = xLoadOutcome::Missing;
    if (!saved.LoadSessionFile(path, &outcome) || outcome != xLoadOutcome::Loaded) return;
    if (HasUnseenUserTriggers(saved, path, note)) NoteUserTriggersAllowed(saved, path, note);
}

bool CTalikoView::applyQuickConnection(const std::vector<std::pair<std::u16string, std::u16string>>& values,
                                       const std::u16string& userName, bool keepUserName,
                                       const std::u16string& password, bool keepPassword) {
    statusChanged(u"请稍候，正在进行快速连接......");
    xSessionInfo& s = settings();
    // The request goes through the settings pane, as if typed there.
    if (!optionsPane()->ApplyQuickConnection(values)) {
        statusChanged(u"连接请求失败，请检查......");
        return false;
    }
    if (keepUserName) {
        options_->SetRowValue(u"会话配置/连接配置/UserName", userName, true);
    } else {
        // Not kept in the session: the name serves this window's logins only.
        s.SetValue(u"会话配置/连接配置/UserName", u"");
        s.UserNameEntered(userName);
    }
    s.SetPassword(password, keepPassword);
    session_->applySettings();
    applyFont();
    applyConfiguredScreen();
    // The options pane stays closed: "会话选项" opens it when the user wants it.
    connectSession();
    return true;
}

// ---- commands

void CTalikoView::connectSession() { session_->Connect(); }

void CTalikoView::disconnectSession() { session_->Disconnect(); }

void CTalikoView::reconnectSession() { session_->Reconnect(); }

void CTalikoView::showSessionOptions() {
    if (optionsShown()) {
        hideOptions();
        return;
    }
    statusChanged(u"显示会话选项...");
    showOptions();
}

bool CTalikoView::optionsShown() const {
    // A pane the splitter has collapsed is as good as closed.
    if (!optionsBox_ || optionsBox_->isHidden()) return false;
    return !splitter_->isVisible() || splitter_->sizes().value(1) > 0;
}

void CTalikoView::restoreLayout() {
    bool ok = false;
    const int width = xLayoutState::Value(QStringLiteral("会话窗口/选项宽度")).toInt(&ok);
    if (ok && width >= 100 && width <= 4000) optionsWidth_ = width;
    if (xLayoutState::Value(QStringLiteral("会话窗口/快速命令")).toString() == QStringLiteral("是")) showQuickCommands(true);
    if (xLayoutState::Value(QStringLiteral("会话窗口/命令窗口")).toString() == QStringLiteral("是")) cmdDock_->setVisible(true);
}

void CTalikoView::rememberLayout() const {
    if (xLayoutState::File().isEmpty()) return;
    const int width = optionsShown() ? splitter_->sizes().value(1) : optionsWidth_;
    if (width > 0) xLayoutState::SetValue(QStringLiteral("会话窗口/选项宽度"), width);
    xLayoutState::SetValue(QStringLiteral("会话窗口/快速命令"), quickDock_->isHidden() ? QStringLiteral("否") : QStringLiteral("是"));
    xLayoutState::SetValue(QStringLiteral("会话窗口/命令窗口"), cmdDock_->isHidden() ? QStringLiteral("否") : QStringLiteral("是"));
}

void CTalikoView::hideOptions() {
    if (!optionsBox_) return;
    if (splitter_->isVisible() && splitter_->sizes().value(1) > 0) optionsWidth_ = splitter_->sizes().value(1);
    const bool hadFocus = optionsBox_->isAncestorOf(QApplication::focusWidget());
    optionsBox_->hide();
    if (hadFocus) input_->setFocus();
}

void CTalikoView::saveSession() { session_->SaveSettings(); }

void CTalikoView::clearScreen() {
    auto& screen = session_->core().screen();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        // A chunk is being applied: clear right after it.
        QTimer::singleShot(kRetryMs, this, [this] { clearScreen(); });
        return;
    }
    session_->core().clearDocument();
    lock.unlock();
    refresh();
    placeCaret();
}

void CTalikoView::toggleAdapt() {
    // Through the settings pane, which tells the session, which tells the view (adaptSwitched).
    optionsPane()->SetRowValue(u"会话配置/选项/屏幕/自适应", settings().GetAdaptSize() ? u"否" : u"是", true);
}

void CTalikoView::adaptSwitched(bool on) {
    xSessionInfo& s = settings();
    if (on) {
        computeAdaptSize(true);
        return;
    }
    int cols = 0, rows = 0;
    {
        auto& screen = session_->core().screen();
        std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
        cols = lock.owns_lock() ? screen.cols() : snap_.cols;
        rows = lock.owns_lock() ? screen.rows() : snap_.rows;
    }
    const int width = static_cast<int>(s.GetScreenWidth()), height = static_cast<int>(s.GetScreenHeight());
    if (cols == width && rows == height) return;
    const std::u16string question = U16s(
        QStringLiteral("是否继续使用当前屏幕的宽度和高度(%1 * %2)？\n选择【否】将会恢复成会话选项中的宽度和高度(%3 * %4)。")
            .arg(cols)
            .arg(rows)
            .arg(width)
            .arg(height));
    if (appPrompter_.Ask(question, xButtons::YesNo, u"关闭自适应屏幕调整") == xAnswer::No) {
        xWindowMessage m;
        m.id = WM_SCREEN_SIZE_CHANGED;
        m.wparam = width;
        m.lparam = height;
        session_->handleMessage(m);
        refresh();
    }
}

void CTalikoView::toggleLocalWrap() {
    auto& screen = session_->core().screen();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        // A chunk is being applied: switch right after it.
        QTimer::singleShot(kRetryMs, this, [this] { toggleLocalWrap(); });
        return;
    }
    xTermSettings term = screen.settings();
    term.localWrap = !term.localWrap;
    screen.applySettings(term);
    // A new connection keeps the choice.
    xSessionWindowSettings window = session_->core().settings();
    window.term.localWrap = term.localWrap;
    session_->core().applySettings(window);
}

void CTalikoView::toggleMiddleButtonPaste() {
    middleButtonPaste_ = !middleButtonPaste_;
    emit middleButtonPasteChanged(middleButtonPaste_);
}

void CTalikoView::runCommand(xKeyCommand command) {
    switch (command) {
        case xKeyCommand::Find: showFind(); break;
        case xKeyCommand::ClearScreen: clearScreen(); break;
        case xKeyCommand::CloseSession:
            statusChanged(u"正在关闭会话...");
            emit closeAsked();
            break;
        case xKeyCommand::Disconnect: disconnectSession(); break;
        case xKeyCommand::Reconnect: reconnectSession(); break;
        case xKeyCommand::SessionOptions: showSessionOptions(); break;
        case xKeyCommand::Copy: copySelection(); break;
        case xKeyCommand::Paste: paste(); break;
        case xKeyCommand::SaveSession: saveSession(); break;
        case xKeyCommand::None: break;
    }
}

bool CTalikoView::requestClose() {
    if (options_) options_->close();
    return session_->RequestClose();
}

xFrmScriptConsole* CTalikoView::scriptConsole() {
    if (destroying_ || closing_) return nullptr;
    if (!scriptConsole_) {
        QWidget* top = window();
        scriptConsole_ = new xFrmScriptConsole(*scripts_, top);
        scriptConsole_->setGeometry(top->geometry().x() + 100, top->geometry().y() + 100, top->width() * 6 / 10,
                                    top->height() * 6 / 10);
        scriptConsole_->setClosedHandler([this] { scriptConsoleShown_ = false; });
    }
    return scriptConsole_;
}

void CTalikoView::showScriptConsole() {
    xFrmScriptConsole* console = scriptConsole();
    if (!console) return;
    console->show();
    console->raise();
    scriptConsoleShown_ = true;
}

void CTalikoView::setActive(bool active) {
    active_ = active;
    // The task manager follows its session window: hidden while another window is active.
    if (scriptConsole_) {
        if (!active && QApplication::activeWindow() == scriptConsole_) {
            // The task manager itself took the focus: its session window is still the current one.
        } else if (!active) {
            scriptConsoleShown_ = scriptConsole_->isVisible();
            scriptConsole_->hide();
        } else if (scriptConsoleShown_) {
            scriptConsole_->show();
        }
    }
    if (active) {
        emit statusTextChanged(shownStatusText());
        input_->setFocus();
    }
}

// ---- xSessionUi

void CTalikoView::statusChanged(const std::u16string& text) {
    if (text == xSessionWindowCore::kReceivingStatus) {
        showTransientStatus(Qs(text));
        return;
    }
    status_ = Qs(text);
    transientStatus_.clear();
    emit statusTextChanged(withTriggerTasks(status_));
}

QString CTalikoView::withTriggerTasks(const QString& status) const {
    if (triggerTasks_ == 0) return status;
    return status + QStringLiteral("  [触发器脚本任务运行中:%1]").arg(static_cast<qulonglong>(triggerTasks_));
}

void CTalikoView::showTransientStatus(const QString& text) {
    if (transientStatus_ != text) {
        transientStatus_ = text;
        emit statusTextChanged(text);
    }
    // The repaint of the chunk may have run before this text arrived: one more brings the status
    // text back.
    if (!retryTimer_.isActive()) retryTimer_.start(kRetryMs);
}

void CTalikoView::mainStatusChanged(const std::u16string& text) { emit mainStatusTextChanged(Qs(text)); }

void CTalikoView::titleChanged(const std::u16string& title) {
    title_ = Qs(title);
    emit titleTextChanged(title_);
}

void CTalikoView::showOptions() {
    CPropertiesWnd* pane = optionsPane();
    if (!optionsShown()) {
        optionsBox_->show();
        // The pane takes the width the user gave it last, else a third of the window; the
        // display keeps at least half.
        const int total = splitter_->width();
        const int paneWidth = std::min(total / 2, optionsWidth_ > 0 ? optionsWidth_ : std::max(340, total / 3));
        splitter_->setSizes({std::max(0, total - paneWidth), paneWidth});
    }
    pane->tree()->setFocus();
}

void CTalikoView::closeWindow() {
    // Not from inside the session's own call: the window goes once that call has returned.
    QMetaObject::invokeMethod(this, [this] { emit closeNow(); }, Qt::QueuedConnection);
}

void CTalikoView::setTimer(int id, int ms) {
    QTimer*& timer = timers_[id];
    if (!timer) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, id] {
            if (session_) session_->timerFired(id);
        });
    }
    timer->start(ms);
}

void CTalikoView::killTimer(int id) {
    auto it = timers_.find(id);
    if (it != timers_.end()) it->second->stop();
}

void CTalikoView::screenChanged() {
    refresh();
    placeCaret();
}

void CTalikoView::modifiedChanged(bool modified) { emit modifiedStateChanged(modified); }

void CTalikoView::connectionStarting() {
    // The font and the default colours apply anew with each connection; host colours do not
    // survive it. The size adapts now (the connection opens with it).
    applyFont();
    applyColours();
    computeAdaptSize(true);
    refresh();
}

void CTalikoView::connected() {
    // Resizes during the login found the session unconnected and were left for now.
    computeAdaptSize(false);
}

void CTalikoView::chunkApplied() {
    // Connection thread, screen lock held. Nothing here waits for the window's thread.
    if (closing_) return;
    if (captureWanted_.exchange(false)) {
        // A frame found the screen busy: its snapshot is taken now, with this chunk in it.
        CaptureRequest request;
        {
            std::lock_guard<std::mutex> g(captureMutex_);
            request = deferredRequest_;
        }
        Snapshot s = captureScreen(*screen_, request);
        {
            std::lock_guard<std::mutex> g(captureMutex_);
            deferred_ = std::move(s);
            deferredFor_ = request;
        }
        if (!deferredPosted_.exchange(true)) {
            link_.postCall([this] {
                deferredPosted_ = false;
                takeDeferredSnapshot();
                caretTimer_.start(kCaretTimerMs);
            });
        }
        return;
    }
    // One frame request at a time is enough.
    if (framePosted_.exchange(true)) return;
    link_.postCall([this] {
        framePosted_ = false;
        frameRequested();
    });
}

bool CTalikoView::cursorOutOfSight() {
    if (!snap_.valid) return false;
    return snap_.cursorLine < snap_.top || snap_.cursorLine >= snap_.top + visibleLines();
}

void CTalikoView::scrollCursorIntoSight() {
    display_->verticalScrollBar()->setValue(display_->verticalScrollBar()->maximum());
    refresh();
}

// ---- the session's settings pane

void CTalikoView::buildOptionsPane() {
    auto* outer = static_cast<QVBoxLayout*>(layout());
    splitter_ = new QSplitter(Qt::Horizontal, this);
    outer->removeWidget(display_);
    splitter_->addWidget(display_);
    // The pane with a title bar of its own and a close button; dragging the splitter fully to the
    // right closes it as well.
    optionsBox_ = new QWidget(splitter_);
    optionsBox_->setObjectName(QStringLiteral("sessionOptionsPane"));
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(4, 2, 2, 2);
    bar->addWidget(new QLabel(QStringLiteral("会话选项"), optionsBox_), 1);
    optionsClose_ = new QToolButton(optionsBox_);
    optionsClose_->setObjectName(QStringLiteral("closeSessionOptions"));
    optionsClose_->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    optionsClose_->setAutoRaise(true);
    optionsClose_->setToolTip(QStringLiteral("关闭会话选项"));
    connect(optionsClose_, &QToolButton::clicked, this, [this] { hideOptions(); });
    bar->addWidget(optionsClose_);
    auto* box = new QVBoxLayout(optionsBox_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    box->addLayout(bar);
    options_ = new CPropertiesWnd(settings(), false, &link_, appPrompter_, optionsBox_);
    box->addWidget(options_, 1);
    splitter_->addWidget(optionsBox_);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    splitter_->setCollapsible(0, false);
    splitter_->setCollapsible(1, true);
    optionsBox_->hide();
    outer->addWidget(splitter_);
}

// ---- the command window and the quick commands

void CTalikoView::buildCommandPanes() {
    auto* outer = static_cast<QVBoxLayout*>(layout());
    xMyCmdBar::Hooks hooks;
    hooks.send = [this](const std::u16string& text, bool byEnter) {
        SendCommandText(session_->core(), text, byEnter || settings().GetCmdAddEnter());
    };
    hooks.clearAfterSend = [this] { return settings().GetCmdClearAfterSend(); };
    cmdDock_ = new xMyDockCmdBar(std::move(hooks), appPrompter_, this);
    cmdDock_->hide();
    xFrm_QuickCmdBarFrame::Hooks quick;
    quick.list = [this]() -> std::vector<xQuickCmdItem>& { return settings().QuickCommands(); };
    quick.modified = [this] {
        settings().SetModified(true);
        emit titleTextChanged(title_);
    };
    quick.send = [this](const xQuickCmdItem& item) { sendQuickCommand(item); };
    quickDock_ = new xMyDockQuickCmdBar(QStringLiteral("快速命令"), std::move(quick), appPrompter_, this);
    quickDock_->setObjectName(QStringLiteral("sessionQuickCommands"));
    quickDock_->setFeatures(QDockWidget::DockWidgetClosable);
    quickDock_->hide();
    outer->addWidget(quickDock_);
    outer->addWidget(cmdDock_);
    outer->setStretchFactor(splitter_, 1);
    commandWindow_ = &commandPort_;
}

void CTalikoView::xViewCommandPort::placeText(const std::u16string& text, bool sendAtOnce) {
    view_.showCommandWindow(true);
    view_.cmdDock_->bar()->placeText(text, sendAtOnce);
}

void CTalikoView::showCommandWindow(bool show) {
    cmdDock_->setVisible(show);
    if (show) cmdDock_->bar()->focusEdit();
}

void CTalikoView::showQuickCommands(bool show) {
    if (show) quickDock_->frame()->rebuild();
    quickDock_->setVisible(show);
}

void CTalikoView::sendQuickCommand(const xQuickCmdItem& item) {
    const std::u16string message = SendQuickCommand(session_->core(), item);
    if (!message.empty()) appPrompter_.Message(message);
}

void CTalikoView::commandWindowScriptParsing() { appPrompter_.Message(kCommandScriptParsingOff); }

CPropertiesWnd* CTalikoView::optionsPane() {
    if (!options_->built()) options_->BuildPane();
    return options_;
}

void CTalikoView::globalSettingsChanged(unsigned message) {
    if (destroying_ || !session_) return;
    session_->settingsChainChanged(message == WM_COLOURS_CHANGED);
}

void CTalikoView::fontChanged() {
    applyFont();
    refresh();
    placeCaret();
    if (settings().GetAdaptSize()) adaptTimer_.start(kAdaptTimerMs);
}

void CTalikoView::coloursChanged() {
    refresh();
    applyFont();  // the input box takes the new colours
}

void CTalikoView::adaptChanged(bool on) { adaptSwitched(on); }

bool CTalikoView::showSettingRow(const std::u16string& key, const std::u16string& value) {
    return options_ && options_->built() && options_->SetRowValue(key, value, false);
}
