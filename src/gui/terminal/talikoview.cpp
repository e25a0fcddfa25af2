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
#include "settings/settings_pane.h"
#include "terminal/term_settings.h"

namespace {

constexpr int kCaretTimerMs = 10;   // place the caret after a chunk
constexpr int kAdaptTimerMs = 200;  // recompute the screen size after a resize or zoom
constexpr int kRetryMs = 15;        // the screen lock was busy
constexpr int kFrameMs = 16;        // at most one frame this often while data streams
constexpr int kMaxFillRows = 31;    // taller fills are spread over threads by the raster engine
constexpr double kMinZoom = 0.5, kMaxZoom = 4.0;

QColor Rgb(std::uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Fills in strips low enough that the raster engine does them on this thread: handing a fill to
// its thread pool costs more than the fill.
void FillStrips(QPainter& painter, const QRect& rect, const QColor& colour) {
    for (int y = rect.top(); y <= rect.bottom(); y += kMaxFillRows) {
        painter.fillRect(QRect(rect.left(), y, rect.width(), std::min(kMaxFillRows, rect.bottom() + 1 - y)), colour);
    }
}

// The glyph of each 16-bit unit of `text` in `font` (the first unit of a pair holds the pair's
// glyph, the second 0); 0 where the font lacks the character.
void GlyphsOf(const QRawFont& font, const std::u16string& text, std::vector<quint32>& glyphs) {
    glyphs.assign(text.size(), 0);
    if (!font.isValid() || text.empty()) return;
    const auto* chars = reinterpret_cast<const QChar*>(text.data());
    int count = static_cast<int>(text.size());
    if (std::none_of(text.begin(), text.end(), IsSurrogate)) {
        if (!font.glyphIndexesForChars(chars, count, glyphs.data(), &count) || count != static_cast<int>(text.size())) {
            std::fill(glyphs.begin(), glyphs.end(), 0);
        }
        return;
    }
    // Pairs present: one piece at a time, a pair as one piece.
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i + 1;
        if (IsSurrogate(text[i])) {
            if (text[i] < 0xDC00 && end < text.size() && text[end] >= 0xDC00 && text[end] <= 0xDFFF) ++end;
        } else {
            while (end < text.size() && !IsSurrogate(text[end])) ++end;
        }
        int n = static_cast<int>(end - i);
        std::vector<quint32> piece(end - i, 0);
        if (font.glyphIndexesForChars(chars + i, n, piece.data(), &n)) {
            if (n == static_cast<int>(end - i)) {
                std::copy(piece.begin(), piece.end(), glyphs.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (n == 1 && end - i == 2) {
                glyphs[i] = piece[0];
            }
        }
        i = end;
    }
}

qreal AdvanceOf(const QRawFont& font, QHash<quint32, qreal>& cache, quint32 glyph) {
    auto it = cache.constFind(glyph);
    if (it != cache.constEnd()) return it.value();
    QPointF advance;
    font.advancesForGlyphIndexes(&glyph, &advance, 1);
    cache.insert(glyph, advance.x());
    return advance.x();
}

// What the display and the input box take before Qt does: the shortcuts the terminal claims
// against the frame's, and Tab, which belongs to the terminal rather than to the focus chain.
// `press` is the widget's own key handler. True when the event was taken.
bool TakeTerminalKey(const CTalikoView& view, QEvent* event, const std::function<void(QKeyEvent*)>& press) {
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (view.wantsKey(key)) {
            key->accept();
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            press(key);
            return true;
        }
    }
    return false;
}

}  // namespace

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
// xTermDisplay

xTermDisplay::xTermDisplay(CTalikoView& view) : QAbstractScrollArea(&view), view_(view) {
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::ClickFocus);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

bool xTermDisplay::event(QEvent* event) {
    if (TakeTerminalKey(view_, event, [this](QKeyEvent* key) { keyPressEvent(key); })) return true;
    return QAbstractScrollArea::event(event);
}

void xTermDisplay::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    view_.paintDisplay(painter, event->region());
}

void xTermDisplay::keyPressEvent(QKeyEvent* event) {
    if (view_.displayKey(event)) {
        event->accept();
        return;
    }
    event->ignore();
}

void xTermDisplay::wheelEvent(QWheelEvent* event) {
    if (event->modifiers() & Qt::ControlModifier) {
        const int delta = event->angleDelta().y();
        if (delta != 0) view_.wheelZoom(delta > 0 ? 1 : -1);
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void xTermDisplay::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    view_.displayResized();
}

void xTermDisplay::scrollContentsBy(int, int) { view_.refresh(); }

void xTermDisplay::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    view_.focusChanged();
}

void xTermDisplay::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    view_.displayFocusLost();
    view_.focusChanged();
}

void xTermDisplay::contextMenuEvent(QContextMenuEvent* event) {
    // The mouse's right button follows the display's own rules (the release opens the menu);
    // the keyboard's menu key opens it here.
    if (event->reason() == QContextMenuEvent::Mouse) {
        event->accept();
        return;
    }
    QMenu menu(this);
    view_.fillContextMenu(menu);
    menu.exec(event->globalPos());
}

void xTermDisplay::mousePressEvent(QMouseEvent* event) { view_.displayMousePress(event); }

void xTermDisplay::mouseMoveEvent(QMouseEvent* event) { view_.displayMouseMove(event); }

void xTermDisplay::mouseReleaseEvent(QMouseEvent* event) { view_.displayMouseRelease(event); }

void xTermDisplay::mouseDoubleClickEvent(QMouseEvent* event) { view_.displayMouseDoubleClick(event); }

// ---------------------------------------------------------------------------------------------
// xInputBox

xInputBox::xInputBox(CTalikoView& view, QWidget* parent) : QLineEdit(parent), view_(view) {
    setFrame(false);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAutoFillBackground(false);
    resize(1, 16);
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.isEmpty()) return;
        view_.typedText(text);
        clear();
    });
}

bool xInputBox::event(QEvent* event) {
    if (TakeTerminalKey(view_, event, [this](QKeyEvent* key) { keyPressEvent(key); })) return true;
    return QLineEdit::event(event);
}

void xInputBox::keyPressEvent(QKeyEvent* event) {
    if (view_.inputBoxKey(event)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void xInputBox::inputMethodEvent(QInputMethodEvent* event) {
    // The commit reaches the text (and so the send path); what is being composed is shown in the
    // box, which grows over the caret for as long as there is something to show.
    QLineEdit::inputMethodEvent(event);
    const QString preedit = event->preeditString();
    composing_ = !preedit.isEmpty();
    const int width = composing_ ? fontMetrics().horizontalAdvance(preedit) + 6 : 1;
    resize(width, height());
    raise();
    update();
}

void xInputBox::paintEvent(QPaintEvent* event) {
    // With nothing composed the box stays invisible: it sits on the caret and must not cover it.
    if (composing_) QLineEdit::paintEvent(event);
}

void xInputBox::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Sessions whose commands are typed in the command window (MUD by default) pass the focus on.
    if (view_.session().core().inputGoesToCommandWindow() && event->reason() != Qt::PopupFocusReason) {
        view_.showCommandWindow(true);
        return;
    }
    view_.focusChanged();
}

void xInputBox::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    view_.focusChanged();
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

// ---- keys

bool CTalikoView::displayKey(QKeyEvent* event) {
    const xKeyEvent key = KeyEventOf(*event);
    xKeyRoute route;
    const bool consumed = session_->core().keyDown(key, xKeyFocus::Display, route);
    switch (route.action) {
        case xKeyRoute::Command: runCommand(route.command); return true;
        case xKeyRoute::Refocus: {
            // The same key press again, now where typing goes. A key the input box leaves alone
            // comes back up here through its parents; it ends here.
            if (resending_ || input_->hasFocus()) return true;
            input_->setFocus(Qt::OtherFocusReason);
            const QScopedValueRollback<bool> guard(resending_, true);
            QKeyEvent again(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                            event->nativeVirtualKey(), event->nativeModifiers(), event->text(),
                            event->isAutoRepeat(), static_cast<quint16>(event->count()));
            QCoreApplication::sendEvent(input_, &again);
            return true;
        }
        case xKeyRoute::Translate:
            if (consumed) display_->verticalScrollBar()->setValue(display_->verticalScrollBar()->maximum());
            return consumed;
        case xKeyRoute::PassOn: return false;
    }
    return false;
}

bool CTalikoView::inputBoxKey(QKeyEvent* event) {
    const xKeyEvent key = KeyEventOf(*event);
    xKeyRoute route;
    const bool consumed = session_->core().keyDown(key, xKeyFocus::InputBox, route);
    if (route.action == xKeyRoute::Command) {
        runCommand(route.command);
        return true;
    }
    if (consumed) display_->verticalScrollBar()->setValue(display_->verticalScrollBar()->maximum());
    return consumed;
}

bool CTalikoView::wantsKey(const QKeyEvent* event) const {
    const xKeyEvent key = KeyEventOf(*event);
    if (AcceleratorFor(key.virtualKey, key.shift, key.ctrl, key.alt) != xKeyCommand::None) return true;
    const std::u16string name = ComposeKeyName(key.virtualKey, key.shift, key.ctrl, key.alt, false);
    if (name.empty()) return false;
    return !ParseKeyBytes(session_->core().lookupKey(name)).empty();
}

void CTalikoView::typedText(const QString& text) {
    session_->core().sendTypedText(U16s(text));
    display_->verticalScrollBar()->setValue(display_->verticalScrollBar()->maximum());
}

void CTalikoView::focusChanged() {
    if (destroying_) return;
    blinkOn_ = true;
    const bool focused = display_->hasFocus() || input_->hasFocus();
    if (focused) {
        blinkTimer_.start();
    } else {
        blinkTimer_.stop();
    }
    placeCaret(true);
}

// ---- fonts, colours, size

void CTalikoView::applyFont() {
    const xSessionInfo& s = settings();
    const double dpi = logicalDpiY() > 0 ? logicalDpiY() : 96;
    basePixels_ = std::max(6, static_cast<int>(std::lround(s.GetFontSize() * dpi / 72.0)));
    const int pixels = std::max(4, static_cast<int>(std::lround(basePixels_ * zoom_)));
    font_ = TerminalFont(Qs(s.GetFontFace()), pixels, s.IsFontBold(), s.IsFontItalic());
    QFontMetrics metrics(font_);
    cellWidth_ = std::max(1, metrics.horizontalAdvance(QStringLiteral("ZZZZZZZZZZ")) / 10);
    lineHeight_ = std::max(1, metrics.height());
    ascent_ = metrics.ascent();
    raw_ = QRawFont::fromFont(font_);
    // The raw font is the first family's; what it lacks comes from the CJK family.
    const QStringList families = font_.families();
    fallbackRaw_ = QRawFont();
    if (families.size() > 1) {
        QFont fallback = font_;
        fallback.setFamilies({families.last()});
        QRawFont raw = QRawFont::fromFont(fallback);
        if (raw.isValid() && raw.familyName() != raw_.familyName()) fallbackRaw_ = raw;
    }
    rawAdvances_.clear();
    fallbackAdvances_.clear();
    input_->setFont(font_);
    input_->resize(input_->width(), lineHeight_);
    QPalette palette = input_->palette();
    palette.setColor(QPalette::Base, Rgb(snap_.background));
    palette.setColor(QPalette::Text, Rgb(snap_.foreground));
    input_->setPalette(palette);
}

void CTalikoView::applyColours() {
    auto& screen = session_->core().screen();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        QTimer::singleShot(kRetryMs, this, [this] { applyColours(); });
        return;
    }
    screen.recolourDocument();
}

void CTalikoView::applyConfiguredScreen() {
    // Size, local wrap and colours of the settings reach the screen (no connection runs now).
    auto& screen = session_->core().screen();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    screen.applySettings(session_->core().settings().term);
    lock.unlock();
    refresh();
    applyFont();  // the input box takes the new colours
}

QSize CTalikoView::displayClientSize() const {
    // The display's own client area: the panes docked beside or under it (options, quick
    // commands, command window) and its vertical scroll bar are not the terminal's. The
    // horizontal scroll bar is left out of the count: an adapted screen fits the width, so the
    // bar goes away, and counting it would make the size swing with it.
    return {display_->viewport()->width(), display_->height() - 2 * display_->frameWidth()};
}

QSize CTalikoView::adaptedScreenSize() const {
    const QSize client = displayClientSize();
    const int cols = (client.width() - static_cast<int>(8 * zoom_) - 16) / cellWidth_;
    const int rows = client.height() / lineHeight_;
    return {ClampTermValue(cols, kTermMinCols, kTermMaxCols), ClampTermValue(rows, kTermMinRows, kTermMaxRows)};
}

bool CTalikoView::hiddenFromUser() const {
    if (!isVisible()) return true;
    // In tabs, the session windows behind the current one are laid back to their normal geometry
    // underneath it: that size is nobody's, and it must not reach the host.
    for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (const auto* child = qobject_cast<const QMdiSubWindow*>(w)) {
            const QMdiArea* area = child->mdiArea();
            if (area && area->viewMode() == QMdiArea::TabbedView && area->currentSubWindow() != child) return true;
        }
    }
    return false;
}

bool CTalikoView::minimised() const {
    for (const QWidget* w = this; w; w = w->parentWidget()) {
        if (w->isMinimized()) return true;
    }
    return false;
}

void CTalikoView::computeAdaptSize(bool atConnectionStart) {
    if (!settings().GetAdaptSize()) return;
    // A hidden view keeps its size; it adapts again once it is shown with another size.
    if (hiddenFromUser()) return;
    if (!atConnectionStart) {
        if (!session_->isConnected()) return;
        if (minimised()) return;
    }
    const QSize client = displayClientSize();
    if (client.width() < cellWidth_ || client.height() < lineHeight_) return;
    const QSize size = adaptedScreenSize();
    int cols = 0, rows = 0;
    {
        auto& screen = session_->core().screen();
        std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
        cols = lock.owns_lock() ? screen.cols() : snap_.cols;
        rows = lock.owns_lock() ? screen.rows() : snap_.rows;
    }
    if (size.width() == cols && size.height() == rows) return;
    xWindowMessage m;
    m.id = WM_SCREEN_SIZE_CHANGED;
    m.wparam = size.width();
    m.lparam = size.height();
    session_->handleMessage(m);
    refresh();
}

void CTalikoView::setZoom(double zoom) {
    zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
    if (std::abs(zoom - zoom_) < 1e-9) return;
    zoom_ = zoom;
    applyFont();
    refresh();
    placeCaret();
    adaptTimer_.start(kAdaptTimerMs);
}

void CTalikoView::wheelZoom(int steps) { setZoom(zoom_ * std::pow(1.1, steps)); }

void CTalikoView::displayResized() {
    if (destroying_) return;
    refresh();
    placeCaret();
    adaptTimer_.start(kAdaptTimerMs);
}

// ---- painting

int CTalikoView::visibleLines() const { return std::max(1, display_->viewport()->height() / lineHeight_); }

int CTalikoView::leftMargin() const { return static_cast<int>(std::lround(4 * zoom_)); }

void CTalikoView::updateScrollBars(long, int cols) {
    QScrollBar* h = display_->horizontalScrollBar();
    const int contentWidth = 2 * leftMargin() + cols * cellWidth_;
    h->setRange(0, std::max(0, contentWidth - display_->viewport()->width()));
    h->setPageStep(display_->viewport()->width());
    h->setSingleStep(cellWidth_);
}

CTalikoView::CaptureRequest CTalikoView::captureRequest() const {
    const QScrollBar* v = display_->verticalScrollBar();
    return {visibleLines(), v->value(), v->value() >= v->maximum()};
}

CTalikoView::Snapshot CTalikoView::captureScreen(xTermScreen& screen, const CaptureRequest& request) {
    Snapshot s;
    s.valid = true;
    s.lineCount = static_cast<long>(screen.lineCount());
    const long maxTop = std::max(0L, s.lineCount - request.visible);
    s.top = request.atBottom ? maxTop : std::clamp<long>(request.value, 0, maxTop);
    const long end = std::min(s.lineCount, s.top + request.visible + 1);
    s.lines.reserve(static_cast<std::size_t>(std::max(0L, end - s.top)));
    for (long i = s.top; i < end; ++i) {
        s.lines.push_back({screen.lineText(static_cast<std::size_t>(i)), screen.lineRuns(static_cast<std::size_t>(i))});
    }
    s.cursorLine = screen.cursorLineIndex();
    s.cx = screen.cx();
    s.qualifier = screen.settings().doubleByteQualifier;
    s.cols = screen.cols();
    s.rows = screen.rows();
    s.foreground = screen.defaultForeground();
    s.background = screen.defaultBackground();
    return s;
}

void CTalikoView::refresh() {
    if (refreshing_ || destroying_ || !session_) return;
    auto& screen = session_->core().screen();
    const CaptureRequest request = captureRequest();
    std::unique_lock<ScreenLock> lock(screen.lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
        // A chunk is being applied: keep showing the last snapshot. The connection thread takes
        // the next one when the chunk ends; the retry covers a lock held for longer (a login).
        {
            std::lock_guard<std::mutex> g(captureMutex_);
            deferredRequest_ = request;
        }
        captureWanted_ = true;
        if (session_->core().isBusy()) showTransientStatus(QStringLiteral("........"));
        if (!retryTimer_.isActive()) retryTimer_.start(kRetryMs);
        return;
    }
    captureWanted_ = false;
    Snapshot s = captureScreen(screen, request);
    lock.unlock();
    applySnapshot(std::move(s));
}

void CTalikoView::takeDeferredSnapshot() {
    std::optional<Snapshot> s;
    CaptureRequest request;
    {
        std::lock_guard<std::mutex> g(captureMutex_);
        s.swap(deferred_);
        request = deferredFor_;
    }
    if (!s || destroying_) return;
    retryTimer_.stop();
    // The display changed size or was scrolled since the request: this snapshot shows the wrong part.
    if (!(request == captureRequest())) {
        refresh();
        return;
    }
    applySnapshot(std::move(*s));
}

void CTalikoView::applySnapshot(Snapshot s) {
    refreshing_ = true;
    const int visible = visibleLines();
    QScrollBar* v = display_->verticalScrollBar();
    const long maxTop = std::max(0L, s.lineCount - visible);
    v->setRange(0, static_cast<int>(std::min<long>(maxTop, INT32_MAX)));
    v->setPageStep(visible);
    v->setValue(static_cast<int>(std::min<long>(s.top, INT32_MAX)));
    updateScrollBars(s.lineCount, s.cols);
    refreshing_ = false;
    s.xOffset = display_->horizontalScrollBar()->value();
    s.cellWidth = cellWidth_;
    s.lineHeight = lineHeight_;
    const QRegion changed = changedArea(snap_, s);
    snap_ = std::move(s);
    sinceFrame_.restart();
    if (!changed.isEmpty()) display_->viewport()->update(changed);
    if (!transientStatus_.isEmpty()) {
        // No chunk is in progress any more: the status text comes back.
        transientStatus_.clear();
        emit statusTextChanged(withTriggerTasks(status_));
    }
}

QRegion CTalikoView::changedArea(const Snapshot& before, const Snapshot& after) const {
    const QRect all = display_->viewport()->rect();
    if (!before.valid || before.top != after.top || before.lines.size() != after.lines.size() ||
        before.xOffset != after.xOffset || before.cellWidth != after.cellWidth ||
        before.lineHeight != after.lineHeight || before.qualifier != after.qualifier ||
        before.foreground != after.foreground || before.background != after.background) {
        return all;
    }
    QRegion changed;
    for (std::size_t i = 0; i < after.lines.size(); ++i) {
        if (!(before.lines[i] == after.lines[i])) {
            changed += QRect(0, static_cast<int>(i) * lineHeight_, all.width(), lineHeight_);
        }
    }
    if (before.cursorLine != after.cursorLine || before.cx != after.cx) {
        changed += caretRectOf(before);
        changed += caretRectOf(after);
    }
    return changed;
}

void CTalikoView::frameRequested() {
    if (destroying_ || frameTimer_.isActive()) return;
    const qint64 since = sinceFrame_.isValid() ? sinceFrame_.elapsed() : kFrameMs;
    frameTimer_.start(static_cast<int>(std::max<qint64>(0, kFrameMs - since)));
}

void CTalikoView::drawLine(QPainter& painter, const Line& line, int y, int qualifier, std::uint32_t background) {
    const int x0 = leftMargin() - display_->horizontalScrollBar()->value();
    const std::u16string& text = line.text;
    if (text.empty()) return;

    // Glyphs of the terminal face, and of the CJK family for what the face lacks.
    std::vector<quint32> glyphs, fallback;
    GlyphsOf(raw_, text, glyphs);
    const bool anyMissing = std::find(glyphs.begin(), glyphs.end(), 0u) != glyphs.end();
    if (anyMissing && fallbackRaw_.isValid()) GlyphsOf(fallbackRaw_, text, fallback);

    int col = 0;
    const int baseline = y + ascent_;
    QVector<quint32> batchGlyphs, fallbackGlyphs;
    QVector<QPointF> batchPositions, fallbackPositions;
    for (const xTermAttrRun& run : line.runs) {
        const std::size_t end = std::min(text.size(), run.start + run.length);
        const QColor fg = Rgb(run.attr.fg);
        const int runStartCol = col;
        // Cell widths first: the background of the whole run.
        int runCols = 0;
        for (std::size_t i = run.start; i < end; ++i) {
            if (IsSurrogate(text[i]) && text[i] >= 0xDC00) continue;
            runCols += text[i] > qualifier ? 2 : 1;
        }
        if (run.attr.bg != background) {
            painter.fillRect(QRect(x0 + runStartCol * cellWidth_, y, runCols * cellWidth_, lineHeight_), Rgb(run.attr.bg));
        }
        painter.setPen(fg);

        // Each run is drawn in at most two calls, one per font; wide characters are centred in
        // their two cells.
        auto flush = [&](const QRawFont& font, QVector<quint32>& g, QVector<QPointF>& p) {
            if (g.isEmpty()) return;
            QGlyphRun glyphRun;
            glyphRun.setRawFont(font);
            glyphRun.setGlyphIndexes(g);
            glyphRun.setPositions(p);
            painter.drawGlyphRun(QPointF(0, 0), glyphRun);
            g.clear();
            p.clear();
        };
        for (std::size_t i = run.start; i < end; ++i) {
            const char16_t c = text[i];
            if (IsSurrogate(c) && c >= 0xDC00) continue;  // the second half of a pair, drawn with the first
            const int width = c > qualifier ? 2 : 1;
            const int x = x0 + col * cellWidth_;
            const int span = width * cellWidth_;
            col += width;
            if (c == u' ' || c < 0x20) continue;
            if (glyphs[i] != 0) {
                const qreal dx = width == 1 ? 0 : (span - AdvanceOf(raw_, rawAdvances_, glyphs[i])) / 2.0;
                batchGlyphs.push_back(glyphs[i]);
                batchPositions.push_back(QPointF(x + dx, baseline));
            } else if (!fallback.empty() && fallback[i] != 0) {
                const qreal dx = (span - AdvanceOf(fallbackRaw_, fallbackAdvances_, fallback[i])) / 2.0;
                fallbackGlyphs.push_back(fallback[i]);
                fallbackPositions.push_back(QPointF(x + dx, baseline));
            } else {
                // Neither font has it: the font machinery finds one, character by character.
                QString glyph;
                if (IsSurrogate(c)) {
                    if (i + 1 < end) glyph = QString::fromUtf16(&text[i], 2);
                } else {
                    glyph = QString(QChar(c));
                }
                if (glyph.isEmpty()) continue;
                painter.setFont(font_);
                const int advance = painter.fontMetrics().horizontalAdvance(glyph);
                painter.save();
                painter.setClipRect(QRect(x, y, span, lineHeight_));
                painter.drawText(QPointF(x + (span - advance) / 2.0, baseline), glyph);
                painter.restore();
            }
        }
        flush(raw_, batchGlyphs, batchPositions);
        flush(fallbackRaw_, fallbackGlyphs, fallbackPositions);
        if (run.attr.underline) {
            const int thickness = std::max(1, static_cast<int>(std::lround(zoom_)));
            painter.fillRect(QRect(x0 + runStartCol * cellWidth_, baseline + 1 + thickness / 2, runCols * cellWidth_, thickness), fg);
        }
    }
}

void CTalikoView::paintDisplay(QPainter& painter, const QRegion& area) {
    const QColor background = Rgb(snap_.background);
    const QRect all = display_->viewport()->rect();
    int y = 0;
    if (snap_.valid) {
        for (std::size_t i = 0; i < snap_.lines.size() && y <= all.bottom(); ++i, y += lineHeight_) {
            const QRect row(0, y, all.width(), lineHeight_);
            if (!area.intersects(row)) continue;
            FillStrips(painter, row, background);
            drawLine(painter, snap_.lines[i], y, snap_.qualifier, snap_.background);
        }
    }
    if (y <= all.bottom()) {
        const QRect rest(0, y, all.width(), all.bottom() + 1 - y);
        if (area.intersects(rest)) FillStrips(painter, rest, background);
    }
    paintSelection(painter);
    const bool focused = display_->hasFocus() || input_->hasFocus();
    const QRect caret = caretRect();
    if (focused && blinkOn_ && !caret.isEmpty() && area.intersects(caret)) painter.fillRect(caret, Rgb(snap_.foreground));
}

QString CTalikoView::shownText() const {
    QString text;
    for (const Line& line : snap_.lines) text += Qs(line.text) + QLatin1Char('\n');
    return text;
}

QRect CTalikoView::caretRect() const { return caretRectOf(snap_); }

QRect CTalikoView::caretRectOf(const Snapshot& s) const {
    if (!s.valid || s.cursorLine < s.top || s.cursorLine > s.top + visibleLines() - 1) return {};
    const int x = leftMargin() - display_->horizontalScrollBar()->value() + s.cx * cellWidth_;
    const int y = static_cast<int>(s.cursorLine - s.top) * lineHeight_;
    const int width = std::max(1, static_cast<int>(std::lround(4 * zoom_)));
    const int height = std::min(lineHeight_, static_cast<int>(std::lround((basePixels_ + 3) * zoom_)));
    return QRect(x, y + lineHeight_ - height, width, height);
}

void CTalikoView::keepCursorInSight() {
    if (!snap_.valid) return;
    // Distances from the edges of the visible part at which the display follows the cursor.
    const double nearLeftAtColumn0 = 16 * zoom_, nearLeft = 32 * zoom_, nearRight = 48 * zoom_;
    QScrollBar* h = display_->horizontalScrollBar();
    const int cellLeft = leftMargin() + snap_.cx * cellWidth_;  // in document pixels
    const int x = cellLeft - h->value();
    const int width = display_->viewport()->width();
    int value = h->value();
    if (snap_.cx == 0) {
        if (x < nearLeftAtColumn0) value = 0;  // the line's start with its margin
    } else if (x < nearLeft) {
        value = std::min(value, cellLeft - cellWidth_);  // the character before the cursor shows
    } else if (x > width - nearRight) {
        value = std::max(value, cellLeft + 2 * cellWidth_ - width);  // the character after it shows
    }
    if (value != h->value()) h->setValue(value);  // clamped to the scroll range

    // A cursor within 10 pixels of the top of the visible part, or above it (a screen taller than
    // the display: a full-screen program moved the cursor up), scrolls up to the cursor's line.
    // The display scrolls by whole lines, so a cursor line that shows at all is past that band.
    if (snap_.cursorLine >= 0 && snap_.cursorLine < snap_.top) {
        QScrollBar* v = display_->verticalScrollBar();
        v->setValue(static_cast<int>(std::min<long>(snap_.cursorLine, INT32_MAX)));
        refresh();
    }
}

void CTalikoView::placeCaret(bool keepInSight) {
    if (destroying_) return;
    if (keepInSight) keepCursorInSight();
    const QRect caret = caretRect();
    if (!caret.isEmpty()) input_->move(caret.left(), caret.top() + caret.height() - input_->height());
    blinkOn_ = true;
    mouse_->caretPlaced();
    display_->viewport()->update(caret);
}

void CTalikoView::fillContextMenu(QMenu& menu) {
    menu.addAction(QStringLiteral("断开(&D)"), this, [this] { disconnectSession(); });
    menu.addAction(QStringLiteral("重新连接(&R)"), this, [this] { reconnectSession(); });
    menu.addAction(QStringLiteral("会话选项(&P)"), this, [this] { showSessionOptions(); });
    menu.addAction(QStringLiteral("保存会话配置(&S)"), this, [this] { saveSession(); });
    QAction* adapt = menu.addAction(QStringLiteral("自适应本地屏幕调整"), this, [this] { toggleAdapt(); });
    adapt->setCheckable(true);
    adapt->setChecked(settings().GetAdaptSize());
    menu.addAction(QStringLiteral("换行"), this, [this] { toggleLocalWrap(); });
    QAction* middle = menu.addAction(QStringLiteral("鼠标中键粘贴"), this, [this] { toggleMiddleButtonPaste(); });
    middle->setCheckable(true);
    middle->setChecked(middleButtonPaste_);
    menu.addSeparator();
    menu.addAction(QStringLiteral("复制(&C)\tCtrl+Ins"), this, [this] { copySelection(); });
    menu.addAction(QStringLiteral("粘贴(&P)\tShift+Ins"), this, [this] { paste(); });
    menu.addAction(QStringLiteral("查找"), this, [this] { showFind(); });
    QAction* sessionLog = menu.addAction(QStringLiteral("会话日志"), this, [this] { toggleSessionLog(); });
    sessionLog->setCheckable(true);
    sessionLog->setChecked(isLogOpen(xLogKind::Session));
    QAction* rawLog = menu.addAction(QStringLiteral("原始数据日志"), this, [this] { toggleRawLog(); });
    rawLog->setCheckable(true);
    rawLog->setChecked(isLogOpen(xLogKind::Raw));
    menu.addAction(QStringLiteral("清除屏幕(&E)"), this, [this] { clearScreen(); });
    menu.addSeparator();
    menu.addAction(QStringLiteral("关闭"), this, [this] { runCommand(xKeyCommand::CloseSession); });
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
