/*
 * Runs the main window: it builds the bars, docks and menus, holds the session windows in an MDI
 * area and passes commands to the active one. Sessions arrive from the menus, the session tree or
 * the quick-connection bar, and AddSessionWindow puts their views into the area and connects their
 * signals. Activation, window removal and log changes lead to updateViewCommands, which sets the
 * buttons from the view's state. Closing the frame asks about the sessions first and may have to
 * wait for connected ones, with exitPending_ carrying the exit across that wait.
 */
#include "gui/app/main_frame.h"

#include "gui/tunnels/tunnel_frame.h"
#include "gui/script/frm_trigger_editor.h"
#include "gui/app/looks.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QTabBar>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QStatusBar>
#include <QToolBar>

#include "base/files.h"
#include "base/text.h"
#include "gui/app/child_frame.h"
#include "gui/app/home_page.h"
#include "gui/app/layout_state.h"
#include "gui/qt_text.h"
#include "gui/terminal/command_bar.h"
#include "gui/sessions/file_view.h"
#include "gui/sftp/sftp_opener.h"
#include "gui/settings/properties_wnd.h"
#include "gui/terminal/talikoview.h"
#include "settings/schema.h"
#include "settings/session_info.h"

namespace {

// The pause in typing, in milliseconds, after which the address text is searched for; a further
// edit starts the wait again.
constexpr int kLiveSearchMs = 600;
constexpr int kRecentFiles = 4;

const QString kAddressTip = QStringLiteral(
    "连接地址和端口，实时从会话管理器中查找；可用空格/逗号/冒号隔开端口，地址中的句号会被解释为点。"
    "从此处建立的连接在保存时不保存用户名和密码。");
const QString kUserTip =
    QStringLiteral("用户名，可以粘贴两行，第二行为密码。在此处输入的用户名将会在会话保存时保存到配置文件中");
const QString kPasswordTip = QStringLiteral("在此处输入的密码在会话保存时将会保存到配置文件中");

// A status text as the one-line status bar shows it: each run of line breaks becomes one blank,
// and the breaks at either end go.
QString OneLine(const QString& text) {
    QString line;
    line.reserve(text.size());
    bool inBreak = false;
    for (const QChar c : text) {
        if (c == u'\n' || c == u'\r') {
            inBreak = true;
            continue;
        }
        // The blank is written only when a further character follows, so breaks at the end leave
        // nothing, and the test for an empty line drops those at the start. "\r\nA\r\n\r\nB\n"
        // becomes "A B".
        if (inBreak && !line.isEmpty()) line += u' ';
        inBreak = false;
        line += c;
    }
    return line;
}

// The version of the docks' and toolbars' layout; a stored layout of another version is left.
constexpr int kLayoutVersion = 1;

}  // namespace

// A prompter passed in is used but not owned, so it must outlive the frame; without one the frame
// uses its own. An empty data root stands for the default one.
CMainFrame::CMainFrame(QWidget* parent, xPrompter* prompter, std::u16string dataRoot)
    : QMainWindow(parent), ownPrompter_(this), prompter_(prompter ? prompter : &ownPrompter_),
      dataRoot_(dataRoot.empty() ? DataRoot() : std::move(dataRoot)) {
    setWindowTitle(QStringLiteral("Taliko"));
    resize(1024, 700);

    mdi_ = new QMdiArea(this);
    mdi_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mdi_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setCentralWidget(mdi_);
    connect(mdi_, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* w) { activeWindowChanged(w); });

    statusLabel_ = new QLabel(this);
    // One height for every text: Chinese text is drawn from a taller fallback face than "... ...",
    // and a bar that changed height with its text would resize the session windows above it.
    statusLabel_->setText(QStringLiteral("Ag ... 中文状态"));
    statusLabel_->setFixedHeight(statusLabel_->sizeHint().height());
    statusLabel_->clear();
    statusBar()->addWidget(statusLabel_, 1);

    // The order matters: addViewCommands extends the bar made by buildToolBars,
    // buildSessionManager fills docks made by buildDocks, and buildMenus takes the show and hide
    // actions of bars and docks. The last two calls then set the check marks and the visibility of
    // menus that must exist by then.
    buildToolBars();
    addViewCommands();
    buildDocks();
    buildSessionManager();
    buildMenus();
    setTabbedMode(true);
    sessionWindowsChanged();

    // Single shot, so a run of edits gives one search after the last of them.
    liveSearch_.setSingleShot(true);
    connect(&liveSearch_, &QTimer::timeout, this, [this] {
        const std::u16string text = U16s(quickAddress_->text());
        // The field may have been emptied during the wait; then nothing is searched and the field
        // takes the focus.
        if (Trim(text).empty()) {
            quickAddress_->setFocus();
            return;
        }
        finder_->FindLive(text);
    });
}

CMainFrame::~CMainFrame() {
    // The session windows go first, while the frame is whole; activation and status updates stop.
    disconnect(mdi_, nullptr, this, nullptr);
    exitPending_ = false;
    lastActive_.clear();
    // The list is taken before the loop because each delete removes a window from the area's own
    // list.
    const QList<QMdiSubWindow*> windows = mdi_->subWindowList();
    for (QMdiSubWindow* w : windows) {
        // Cuts the destroyed signal set up in AddSessionWindow, which would otherwise schedule
        // sessionWindowsChanged for a frame on its way out.
        disconnect(w, nullptr, this, nullptr);
        delete w;
    }
}

// ---------------------------------------------------------------------------------------------
// Building

void CMainFrame::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("文件(&F)"));
    file->addAction(QStringLiteral("快速连接(&Q)"), this, [this] {
        xQuickConnect* dialog = quickConnectDialog();
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    });
    QAction* newSession = file->addAction(QStringLiteral("新建(&N)"), this, [this] { NewSession(); });
    newSession->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    QAction* open = file->addAction(QStringLiteral("打开(&O)..."), this, [this] { openFileDialog(); });
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    file->addAction(QStringLiteral("关闭(&C)"), this, [this] {
        if (CChildFrame* child = activeSessionWindow()) child->close();
    });
    file->addSeparator();
    recentMenu_ = file->addMenu(QStringLiteral("最近的文件"));
    updateRecentMenu();
    file->addSeparator();
    file->addAction(QStringLiteral("退出(&X)"), this, [this] { close(); });

    sessionMenu_ = menuBar()->addMenu(QStringLiteral("会话(&E)"));
    // Wraps a view method as a menu command. The active view is looked up when the command runs,
    // not when the menu is built, and without one the command does nothing.
    auto onView = [this](auto method) {
        return [this, method] {
            if (CTalikoView* view = activeView()) (view->*method)();
        };
    };
    sessionMenu_->addAction(QStringLiteral("断开(&D)"), this, onView(&CTalikoView::disconnectSession));
    sessionMenu_->addAction(QStringLiteral("重新连接(&R)"), this, onView(&CTalikoView::reconnectSession));
    sessionMenu_->addAction(QStringLiteral("会话选项(&P)"), this, onView(&CTalikoView::showSessionOptions));
    sessionMenu_->addAction(QStringLiteral("保存会话配置(&S)"), this, onView(&CTalikoView::saveSession));
    sessionMenu_->addSeparator();
    sessionMenu_->addAction(QStringLiteral("复制(&C)\tCtrl+Ins"), this, onView(&CTalikoView::copySelection));
    sessionMenu_->addAction(QStringLiteral("粘贴(&P)\tShift+Ins"), this, onView(&CTalikoView::pasteClipboard));
    QAction* sftp = sessionMenu_->addAction(QStringLiteral("启动sftp界面"), this, [this] {
        if (CTalikoView* view = activeView()) OpenSftpBrowser(*view, *prompter_, this);
    });
    sftp->setEnabled(true);
    // Command 33010: tunnels need a logged-in SSH-2 session (protocol selector 2).
    QAction* tunnels = sessionMenu_->addAction(QStringLiteral("SSH隧道管理"), this, [this] {
        CTalikoView* view = activeView();
        if (!view) return;
        if (!view->session().isConnected() || view->session().selector().load() != 2) {
            prompter_->Message(u"SSH隧道只能在已登录的SSH2会话中使用。");
            return;
        }
        xFrm_Tunnel manager(view->tunnels(), view->prompter(), this);
        manager.exec();
    });
    tunnels->setToolTip(QStringLiteral("SSH隧道"));
    sessionMenu_->addAction(QStringLiteral("清除屏幕(&E)"), this, onView(&CTalikoView::clearScreen));
    sessionMenu_->addAction(QStringLiteral("脚本任务管理器"), this, onView(&CTalikoView::showScriptConsole));
    sessionMenu_->addSeparator();
    sessionMenu_->addAction(QStringLiteral("命令窗口"), this, [this] {
        // Toggles the pane: the wanted state is the opposite of what is visible now.
        if (CTalikoView* view = activeView()) view->showCommandWindow(!view->commandDock()->isVisible());
    });
    sessionMenu_->addAction(QStringLiteral("快速命令"), this, [this] {
        if (CTalikoView* view = activeView()) view->showQuickCommands(!view->quickCommandDock()->isVisible());
    });
    sessionMenu_->addAction(QStringLiteral("启用命令窗口脚本解析"), this, onView(&CTalikoView::commandWindowScriptParsing));
    // "启用触发器": the window's trigger switch; its text tells whether triggers are active.
    triggersAction_ = sessionMenu_->addAction(QStringLiteral("触发器已启用"), this, [this] {
        if (CTalikoView* view = activeView()) view->session().setTriggersEnabled(!view->session().triggersEnabled());
        // Qt has already flipped the action's check mark on the click. Reading the state back sets
        // the mark to what the session reports, and clears it when there is no session.
        updateViewCommands();
    });
    triggersAction_->setCheckable(true);
    sessionMenu_->addAction(QStringLiteral("触发器..."), this, [this] {
        if (CTalikoView* view = activeView()) EditTriggers(*view, this);
    });
    // Refreshed just before the menu opens, because the trigger state may have changed since the
    // last update without a signal to the frame.
    connect(sessionMenu_, &QMenu::aboutToShow, this, [this] { updateViewCommands(); });
    sessionMenu_->addSeparator();
    sessionMenu_->addAction(QStringLiteral("关闭(&X)"), this, [this] {
        if (CChildFrame* child = activeSessionWindow()) child->close();
    });

    QMenu* options = menuBar()->addMenu(QStringLiteral("选项(&V)"));
    QMenu* bars = options->addMenu(QStringLiteral("工具栏和停靠窗口(&T)"));
    bars->addAction(standardBar_->toggleViewAction());
    bars->addAction(quickBar_->toggleViewAction());
    for (QDockWidget* dock : docks_) bars->addAction(dock->toggleViewAction());
    QMenu* looks = options->addMenu(QStringLiteral("应用程序外观(&A)"));
    auto* lookGroup = new QActionGroup(this);
    for (const xLook& look : Looks()) {
        // The number is copied into the handler, as the action outlives the loop. The action group
        // keeps a single look ticked.
        QAction* a = looks->addAction(look.caption, this, [command = look.command] { ApplyLook(command); });
        a->setCheckable(true);
        a->setChecked(look.command == StoredLook());
        a->setData(look.command);
        lookGroup->addAction(a);
    }
    options->addSeparator();
    options->addAction(QStringLiteral("保存全局配置"), this, [] { xSessionInfo::GlobalConfig().Save(true); });
    QAction* statusBarAction = options->addAction(QStringLiteral("状态栏(&S)"));
    statusBarAction->setCheckable(true);
    // Ticked before the signal is connected, so building the menu does not call the handler.
    statusBarAction->setChecked(true);
    connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });

    windowMenu_ = menuBar()->addMenu(QStringLiteral("窗口(&W)"));
    auto* modes = new QActionGroup(this);
    // The handlers end in setTabbedMode, which also sets both check marks, so the menu stays right
    // when the mode is changed from code, as at the end of the constructor.
    tabsAction_ = windowMenu_->addAction(QStringLiteral("选项卡方式"), this, [this] { setTabbedMode(true); });
    windowsAction_ = windowMenu_->addAction(QStringLiteral("窗口方式"), this, [this] { setTabbedMode(false); });
    for (QAction* a : {tabsAction_, windowsAction_}) {
        a->setCheckable(true);
        modes->addAction(a);
    }

    QMenu* help = menuBar()->addMenu(QStringLiteral("帮助(&H)"));
    help->addAction(QStringLiteral("主页"), this, [this] { ShowHomePage(); });
    help->addAction(QStringLiteral("关于 Taliko(&A)..."), this, [this] {
        prompter_->Message(u"Taliko 1.0\n多协议终端客户端：SSH、Telnet、MUD 和串口。", u"关于 Taliko");
    });
}

void CMainFrame::buildToolBars() {
    standardBar_ = addToolBar(QStringLiteral("标准"));
    // saveState and restoreState identify bars and docks by their object names. Changing a name
    // makes a stored layout lose that bar's place.
    standardBar_->setObjectName(QStringLiteral("standardBar"));
    standardBar_->addAction(QStringLiteral("新建"), this, [this] { NewSession(); });
    standardBar_->addAction(QStringLiteral("打开"), this, [this] { openFileDialog(); });

    quickBar_ = addToolBar(QStringLiteral("快速连接"));
    quickBar_->setObjectName(QStringLiteral("quickConnectBar"));
    quickProtocol_ = new QComboBox(quickBar_);
    quickProtocol_->addItems({QStringLiteral("TELNET"), QStringLiteral("SSH"), QStringLiteral("SSH1"), QStringLiteral("SSH2")});
    quickProtocol_->setCurrentText(QStringLiteral("SSH"));
    quickAddress_ = new QLineEdit(quickBar_);
    quickAddress_->setToolTip(kAddressTip);
    quickAddress_->setPlaceholderText(QStringLiteral("地址 端口"));
    quickAddress_->setMinimumWidth(180);
    quickPassword_ = new QLineEdit(quickBar_);
    quickPassword_->setEchoMode(QLineEdit::Password);
    quickPassword_->setToolTip(kPasswordTip);
    quickPassword_->setPlaceholderText(QStringLiteral("密码"));
    // The password field is created first because the user name field is given it at construction;
    // the order on the bar comes from the addWidget calls below.
    quickUser_ = new xUserNameEdit(quickPassword_, quickBar_);
    quickUser_->setToolTip(kUserTip);
    quickUser_->setPlaceholderText(QStringLiteral("用户名"));
    quickUser_->setMaximumWidth(140);
    quickPassword_->setMaximumWidth(140);
    quickBar_->addWidget(quickProtocol_);
    quickBar_->addWidget(quickAddress_);
    quickBar_->addWidget(quickUser_);
    quickBar_->addWidget(quickPassword_);
    QAction* connectAction = quickBar_->addAction(QStringLiteral("连接"), this, [this] { QuickConnectFromBar(); });
    connectAction->setToolTip(QStringLiteral("快速连接"));
    QAction* findNext = quickBar_->addAction(QStringLiteral("查找下一个"), this, [this] { FindNext(); });
    findNext->setShortcut(QKeySequence(Qt::Key_F3));
    findNext->setShortcutContext(Qt::WindowShortcut);
    addAction(findNext);  // F3 works while the toolbar is hidden, and then says so

    // textEdited reports typing only. Text set by ApplyCommandLine through setText therefore
    // starts no search.
    connect(quickAddress_, &QLineEdit::textEdited, this, [this] { liveSearch_.start(kLiveSearchMs); });
    for (QLineEdit* field : {quickAddress_, quickUser_, quickPassword_}) {
        connect(field, &QLineEdit::returnPressed, this, [this] { QuickConnectFromBar(); });
    }
}

void CMainFrame::addViewCommands() {
    standardBar_->addSeparator();
    localWrapAction_ = standardBar_->addAction(QStringLiteral("换行"), this, [this] {
        if (CTalikoView* view = activeView()) view->toggleLocalWrap();
    });
    middlePasteAction_ = standardBar_->addAction(QStringLiteral("鼠标中键粘贴"), this, [this] {
        if (CTalikoView* view = activeView()) view->toggleMiddleButtonPaste();
        // Reads the setting back from the view, so that the button shows the real state and not
        // merely the click. The two log buttons below do the same.
        updateViewCommands();
    });
    middlePasteAction_->setCheckable(true);
    sessionLogAction_ = standardBar_->addAction(QStringLiteral("会话日志"), this, [this] {
        if (CTalikoView* view = activeView()) view->toggleSessionLog();
        updateViewCommands();
    });
    rawLogAction_ = standardBar_->addAction(QStringLiteral("原始数据日志"), this, [this] {
        if (CTalikoView* view = activeView()) view->toggleRawLog();
        updateViewCommands();
    });
    rawLogAction_->setToolTip(QStringLiteral("记录会话日志\n原始数据日志"));
    for (QAction* a : {sessionLogAction_, rawLogAction_}) a->setCheckable(true);
}

void CMainFrame::updateViewCommands() {
    // Uses the window last recorded by activeWindowChanged, which calls this method after changing
    // lastActive_. With no such window the commands are disabled and unticked.
    CTalikoView* view = lastActive_ ? lastActive_->view() : nullptr;
    localWrapAction_->setEnabled(view != nullptr);
    middlePasteAction_->setEnabled(view != nullptr);
    middlePasteAction_->setChecked(view && view->middleButtonPaste());
    sessionLogAction_->setEnabled(view != nullptr);
    sessionLogAction_->setChecked(view && view->isLogOpen(xLogKind::Session));
    rawLogAction_->setEnabled(view != nullptr);
    rawLogAction_->setChecked(view && view->isLogOpen(xLogKind::Raw));
    if (triggersAction_) {
        triggersAction_->setEnabled(view != nullptr);
        triggersAction_->setChecked(view && view->session().triggersEnabled());
        // The tick shows whether the session's triggers are switched on, the text whether they are
        // active. With triggers switched on but not active, the entry is ticked and still reads
        // "触发器已禁用".
        triggersAction_->setText(view && view->session().triggersActive() ? QStringLiteral("触发器已启用")
                                                                          : QStringLiteral("触发器已禁用"));
    }
}

void CMainFrame::buildDocks() {
    // Makes a dock with an empty placeholder widget, which the build methods replace with the real
    // content. docks_ collects the docks for the menu and for the lookup by name in
    // buildSessionManager.
    auto dock = [this](const QString& title, const char* name, Qt::DockWidgetArea area) {
        auto* d = new QDockWidget(title, this);
        d->setObjectName(QString::fromLatin1(name));
        d->setWidget(new QWidget(d));
        addDockWidget(area, d);
        docks_ << d;
        return d;
    };
    QDockWidget* manager = dock(QStringLiteral("会话管理器"), "sessionManager", Qt::LeftDockWidgetArea);
    QDockWidget* global = dock(QStringLiteral("会话配置"), "globalSettings", Qt::LeftDockWidgetArea);
    tabifyDockWidget(manager, global);
    // Tabbed docks share one place; this brings the session manager to the front.
    manager->raise();
    // Loads the global configuration as well, so it has to run before buildGlobalQuickCommands,
    // whose buttons come from that configuration.
    buildGlobalSettingsPane(global);

    QDockWidget* properties = dock(QStringLiteral("会话属性"), "sessionProperties", Qt::LeftDockWidgetArea);
    properties->hide();
    QDockWidget* quick = dock(QStringLiteral("全局快速命令"), "globalQuickCommands", Qt::BottomDockWidgetArea);
    buildGlobalQuickCommands(quick);
    quick->hide();
    resizeDocks({manager}, {200}, Qt::Horizontal);
}

// ---------------------------------------------------------------------------------------------
// Session manager

// Opens the session windows the session tree asks for.
class xFrameSessionOpener : public xSessionOpener {
public:
    explicit xFrameSessionOpener(CMainFrame& frame) : frame_(frame) {}
    bool OpenSessionFile(const std::u16string& path, const std::u16string& root, const std::u16string& subfolder,
                         const std::u16string& name, bool connect) override {
        // False tells the tree that no window was opened, which happens when loading the file was
        // given up.
        return frame_.OpenSessionFile(path, root, subfolder, name, connect) != nullptr;
    }

private:
    CMainFrame& frame_;
};

void CMainFrame::buildSessionManager() {
    fileView_ = new CFileView(dataRoot_, *prompter_, this);
    sessionOpener_ = std::make_unique<xFrameSessionOpener>(*this);
    // The tree gets a plain pointer while the frame owns the opener, so sessionOpener_ must stay
    // alive as long as the tree may open sessions.
    fileView_->sessionTree().SetOpener(sessionOpener_.get());
    // The file view is also the finder behind the live search and FindNext; finder_ must be set
    // before either runs.
    setSessionFinder(fileView_);
    // Docks are found by object name, so the names here must match those given in buildDocks.
    // Docks with other names keep their content.
    for (QDockWidget* d : docks_) {
        QWidget* placeholder = d->widget();
        if (d->objectName() == QLatin1String("sessionManager")) d->setWidget(fileView_);
        else if (d->objectName() == QLatin1String("sessionProperties")) d->setWidget(fileView_->propertiesWindow(d));
        else continue;
        delete placeholder;
    }
}

// ---------------------------------------------------------------------------------------------
// Session windows

CChildFrame* CMainFrame::AddSessionWindow(CTalikoView* view) {
    // Created without a parent; addSubWindow hands it to the area. Before it is shown, the view
    // gets its stored panes back.
    auto* child = new CChildFrame(view);
    view->restoreLayout();
    mdi_->addSubWindow(child);
    connect(view, &CTalikoView::mainStatusTextChanged, this, [this](const QString& text) { SetMessageText(U16s(text)); });
    connect(view, &CTalikoView::titleTextChanged, this, [this] { updateTabToolTips(); });
    connect(view, &CTalikoView::statusTextChanged, this, [this, child](const QString& text) {
        // Status texts of background sessions are dropped here, whereas mainStatusTextChanged
        // above reaches the status bar from any session.
        if (mdi_->activeSubWindow() == child) SetMessageText(U16s(text));
    });
    connect(view, &CTalikoView::middleButtonPasteChanged, this, [this] { updateViewCommands(); });
    connect(view, &CTalikoView::logStateChanged, this, [this] { updateViewCommands(); });
    // destroyed is sent while the window is still being taken apart. The timer puts the update off
    // to the event loop, when the area no longer lists the window.
    connect(child, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, [this] { sessionWindowsChanged(); }); });
    // In window mode a new window takes three quarters of the area: 1000 by 600 gives 750 by 450.
    // In tabbed mode the area decides the size.
    if (!tabbedMode()) child->resize(mdi_->viewport()->width() * 3 / 4, mdi_->viewport()->height() * 3 / 4);
    child->show();
    mdi_->setActiveSubWindow(child);
    sessionWindowsChanged();
    return child;
}

CChildFrame* CMainFrame::NewSession() {
    auto* view = new CTalikoView(*prompter_);
    // The window is added before the empty session is loaded, so the frame's connections are in
    // place for the signals that loading sends.
    CChildFrame* child = AddSessionWindow(view);
    view->loadSession(u"");
    return child;
}

CChildFrame* CMainFrame::OpenSessionFile(const std::u16string& path, const std::u16string& root,
                                         const std::u16string& subfolder, const std::u16string& name, bool connect) {
    auto* view = new CTalikoView(*prompter_);
    // Loading comes before AddSessionWindow here, unlike in NewSession: a view that is in no
    // window yet can simply be deleted when the load is given up, and no empty window flashes up.
    if (!view->loadSession(path)) {
        // The user declined after a read failure: the window goes without a word.
        delete view;
        return nullptr;
    }
    if (!root.empty() || !name.empty()) {
        // From the session manager: the file's place and name; the name is the session's name.
        xSessionInfo& s = view->settings();
        s.SetLocation(root, subfolder, name);
        s.SetFileTime(FileModificationTime(path));
        s.SetValue(u"会话配置/连接配置/会话名称", name);
        view->showSettingRow(u"会话配置/连接配置/会话名称", name);
        // Entering the name and place is not a change by the user; without this reset, closing an
        // untouched session would ask whether to save it.
        s.SetModified(false);
        view->titleChanged(view->session().title());
    }
    CChildFrame* child = AddSessionWindow(view);
    addRecentFile(Qs(path));
    // connect counts only for a session with a root or a name. A file opened by its path alone is
    // loaded and shown, and is neither connected nor given its options here.
    if (!root.empty() || !name.empty()) {
        if (connect) view->connectSession();
        else view->showOptions();
    }
    return child;
}

bool CMainFrame::OpenQuickConnection(const xQuickConnectData& request) {
    auto* view = new CTalikoView(*prompter_);
    // Starts from an empty session; the request's values are laid over it once the window exists,
    // and the result of that step is the caller's answer.
    view->loadSession(u"", false);
    AddSessionWindow(view);
    return view->applyQuickConnection(QuickConnectValues(request), request.userName, request.saveUserName,
                                      request.password, request.savePassword);
}

QList<CChildFrame*> CMainFrame::sessionWindows() const {
    QList<CChildFrame*> list;
    for (QMdiSubWindow* w : mdi_->subWindowList()) {
        // Windows that have agreed to close may still be in the area until they are deleted.
        // Leaving them out lets closeEvent and sessionWindowsChanged see which sessions are still
        // holding up the exit.
        if (auto* child = qobject_cast<CChildFrame*>(w); child && !child->closing()) list << child;
    }
    return list;
}

CChildFrame* CMainFrame::activeSessionWindow() const { return qobject_cast<CChildFrame*>(mdi_->activeSubWindow()); }

CTalikoView* CMainFrame::activeView() const {
    CChildFrame* child = activeSessionWindow();
    return child ? child->view() : nullptr;
}

void CMainFrame::setTabbedMode(bool tabs) {
    if (tabs) {
        mdi_->setViewMode(QMdiArea::TabbedView);
        mdi_->setTabsClosable(true);
        mdi_->setTabsMovable(true);
        mdi_->setDocumentMode(true);
        tabToolTipsWatched_ = false;  // the area made a new tab bar
        updateTabToolTips();
    } else {
        mdi_->setViewMode(QMdiArea::SubWindowView);
        // Overlapping windows, each three quarters of the area, one below the other.
        const QSize size(mdi_->viewport()->width() * 3 / 4, mdi_->viewport()->height() * 3 / 4);
        int offset = 0;
        // Each window is moved 28 pixels right and down from the one before, so the third starts
        // at (56, 56). showNormal comes first to take a maximised or minimised window out of that
        // state.
        for (QMdiSubWindow* w : mdi_->subWindowList()) {
            w->showNormal();
            w->setGeometry(QRect(QPoint(offset, offset), size));
            offset += 28;
        }
    }
    // The actions are tested because they are made in buildMenus, apart from the mode itself.
    if (tabsAction_) tabsAction_->setChecked(tabs);
    if (windowsAction_) windowsAction_->setChecked(!tabs);
}

bool CMainFrame::tabbedMode() const { return mdi_->viewMode() == QMdiArea::TabbedView; }

void CMainFrame::restoreLayout() {
    // Must run after the docks and bars exist, since restoreState can place only those it finds by
    // name. An empty value leaves the built-in layout as it is.
    const QByteArray geometry = xLayoutState::Value(QStringLiteral("主窗口/窗口")).toByteArray();
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    const QByteArray state = xLayoutState::Value(QStringLiteral("主窗口/停靠")).toByteArray();
    // Qt ignores the state when its version differs from the one given here, so the same constant
    // has to be used for saving and restoring.
    if (!state.isEmpty()) restoreState(state, kLayoutVersion);
}

void CMainFrame::rememberLayout() {
    if (xLayoutState::File().isEmpty()) return;
    xLayoutState::SetValue(QStringLiteral("主窗口/窗口"), saveGeometry());
    xLayoutState::SetValue(QStringLiteral("主窗口/停靠"), saveState(kLayoutVersion));
}

void CMainFrame::updateTabToolTips() {
    // Sessions of the same name in different folders are told apart by the file in the tab's tip.
    // The tab bar lists the windows in the area's own order (moving a tab moves it there too).
    auto* bar = mdi_->findChild<QTabBar*>();
    // In window mode there may be no tab bar, and then there is nothing to label.
    if (!bar) return;
    if (!tabToolTipsWatched_) {
        tabToolTipsWatched_ = true;
        // Put off to the event loop, so the tips are worked out after the area has brought its own
        // list into the new order.
        connect(bar, &QTabBar::tabMoved, this, [this] { QTimer::singleShot(0, this, [this] { updateTabToolTips(); }); });
    }
    const QList<QMdiSubWindow*> windows = mdi_->subWindowList(QMdiArea::CreationOrder);
    // Tab i belongs to window i in this list. Both bounds are checked because the two counts can
    // differ while a window is being added or removed.
    for (int i = 0; i < bar->count() && i < windows.size(); ++i) {
        auto* child = qobject_cast<CChildFrame*>(windows[i]);
        if (!child) continue;
        QString tip = child->windowTitle();
        const std::u16string path = child->view()->settings().FilePath();
        // A saved session's tip has the title on the first line and the file on the second; a
        // session without a file shows the title alone.
        if (!path.empty()) tip += QStringLiteral("\n") + QDir::toNativeSeparators(Qs(path));
        bar->setTabToolTip(i, tip);
    }
}

void CMainFrame::sessionWindowsChanged() {
    updateTabToolTips();
    const bool any = !mdi_->subWindowList().isEmpty();
    if (sessionMenu_) sessionMenu_->menuAction()->setVisible(any);
    if (windowMenu_) windowMenu_->menuAction()->setVisible(any);
    updateViewCommands();
    // Carries on an exit that closeEvent had to put off. Once the last open session has gone,
    // close is called again from the event loop and finds no session left to ask about.
    if (exitPending_ && sessionWindows().isEmpty()) {
        QTimer::singleShot(0, this, [this] { close(); });
    }
}

void CMainFrame::activeWindowChanged(QMdiSubWindow* window) {
    // The views are told about their activation; the status bar follows the active one.
    auto* child = qobject_cast<CChildFrame*>(window);
    // Activation may be reported again for the same window; returning here keeps the view from
    // being switched off and on again.
    if (lastActive_ == child) return;
    if (lastActive_) lastActive_->view()->setActive(false);
    lastActive_ = child;
    if (child) child->view()->setActive(true);
    updateViewCommands();
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    const QList<CChildFrame*> windows = sessionWindows();
    // All questions come before the first window is closed, so one refusal keeps every session
    // open. Each window is activated first so that the user sees which one is asked about.
    for (CChildFrame* child : windows) {
        mdi_->setActiveSubWindow(child);
        if (!child->confirmClose()) {
            // Drops an exit left over from an earlier attempt; otherwise closing the last session
            // later would also close the program.
            exitPending_ = false;
            event->ignore();
            return;
        }
    }
    // The session windows' panes as the active one shows them, before the windows go.
    if (CTalikoView* view = activeView()) view->rememberLayout();
    // Disconnected sessions agree to close at once and leave the list. With three windows of which
    // one is connected, the check below finds one, ignores the event and waits for that session's
    // disconnect.
    for (CChildFrame* child : windows) child->closeConfirmed();
    if (!sessionWindows().isEmpty()) {
        // Connected sessions let go first; the frame closes when the last window has gone.
        exitPending_ = true;
        event->ignore();
        return;
    }
    // Reached only on the pass that really closes the frame, so a cancelled or postponed exit does
    // not write the frame's layout.
    rememberLayout();
    if (homePage_) homePage_->close();
    if (quickDialog_) quickDialog_->close();
    QMainWindow::closeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Start-up, status, home page

void CMainFrame::ApplyCommandLine(const xCommandLineDecision& decision) {
    // Only FillBar goes on to the toolbar; the other two actions end here.
    switch (decision.action) {
        case xCommandLineDecision::Nothing: return;
        case xCommandLineDecision::ShowMessage: prompter_->Message(decision.message); return;
        case xCommandLineDecision::FillBar: break;
    }
    quickAddress_->setText(Qs(decision.address));
    const int protocol = quickProtocol_->findText(Qs(decision.protocol));
    // findText gives -1 for a protocol that is not in the list, and the current choice then stays.
    if (protocol >= 0) quickProtocol_->setCurrentIndex(protocol);
    if (!decision.userName.empty()) quickUser_->setText(Qs(decision.userName));
    if (!decision.password.empty()) quickPassword_->setText(Qs(decision.password));
    // Takes the same way as the button, with whatever the bar now holds, including fields the
    // command line left alone.
    if (decision.connect) QuickConnectFromBar();
}

void CMainFrame::SetMessageText(const std::u16string& text) {
    message_ = Qs(text);
    // Queued, so the label changes when the event loop next runs and not inside the caller. Texts
    // keep their order, and a pending one is dropped if the frame is destroyed first.
    QMetaObject::invokeMethod(this, [this, text = OneLine(message_)] { statusLabel_->setText(text); }, Qt::QueuedConnection);
}

// Gives what the label shows, so a text just passed to SetMessageText appears here only after the
// event loop has run.
QString CMainFrame::messageText() const { return statusLabel_->text(); }

void CMainFrame::setHomePage(xFrmHomePage* page) { homePage_ = page; }

void CMainFrame::ShowHomePage() {
    // Made on first use, in accepted mode; a page handed in through setHomePage is reused instead.
    if (!homePage_) homePage_ = new xFrmHomePage(agreementText_, true, *prompter_, this);
    homePage_->show();
    homePage_->raise();
    homePage_->activateWindow();
}

// ---------------------------------------------------------------------------------------------
// Quick connections

xQuickConnect* CMainFrame::quickConnectDialog() {
    // One dialog serves both the menu and the bar, so values filled in from the bar are still
    // there when the menu opens it.
    if (!quickDialog_) quickDialog_ = new xQuickConnect(*this);
    return quickDialog_;
}

void CMainFrame::QuickConnectFromBar() {
    const std::u16string address = U16s(quickAddress_->text());
    if (Trim(address).empty()) {
        quickAddress_->setFocus();
        return;
    }
    xQuickConnectData request;
    request.protocol = U16s(quickProtocol_->currentText());
    const xHostPort hostPort = SplitQuickAddress(address, request.protocol);
    request.host = hostPort.host;
    request.port = hostPort.port;
    // Blanks around the user name are dropped, but the password is taken exactly as typed because
    // blanks may belong to it.
    request.userName = Trim(U16s(quickUser_->text()));
    request.password = U16s(quickPassword_->text());
    request.saveUserName = !request.userName.empty();
    request.savePassword = !request.password.empty();
    xQuickConnect* dialog = quickConnectDialog();
    // The bar connects through the dialog without showing it here, so both ways share the dialog's
    // startConnection.
    dialog->fill(request);
    // Once the connection is under way the password has been handed over: the bar keeps none.
    if (dialog->startConnection()) quickPassword_->clear();
}

void CMainFrame::FindNext() {
    // isHidden is true only when the bar was hidden explicitly, not when the frame itself is out
    // of sight.
    if (quickBar_->isHidden()) {
        prompter_->Message(u"请打开主界面快速连接工具栏");
        return;
    }
    finder_->FindNext(U16s(quickAddress_->text()));
}

// ---------------------------------------------------------------------------------------------
// Files

void CMainFrame::openFileDialog() {
    const QString folder = Qs(dataRoot_ + u"/" + kSessionFolderName);
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("打开"), folder,
                                                      QStringLiteral("会话文件 (*.XML *.xml);;所有文件 (*)"));
    if (!path.isEmpty()) OpenSessionFile(U16s(path));
}

void CMainFrame::addRecentFile(const QString& path) {
    if (path.isEmpty()) return;
    QSettings store;
    QStringList files = store.value(QStringLiteral("RecentFiles")).toStringList();
    // Removing the path before putting it in front prevents duplicates. With A, B, C, D stored,
    // opening C gives C, A, B, D, and opening E gives E, A, B, C.
    files.removeAll(path);
    files.prepend(path);
    while (files.size() > kRecentFiles) files.removeLast();
    store.setValue(QStringLiteral("RecentFiles"), files);
    updateRecentMenu();
}

void CMainFrame::updateRecentMenu() {
    if (!recentMenu_) return;
    recentMenu_->clear();
    const QStringList files = QSettings().value(QStringLiteral("RecentFiles")).toStringList();
    int n = 1;
    for (const QString& path : files) {
        // The number becomes the entry's shortcut key, as in "&1 name.xml". The file name is
        // inserted last, so a percent sign in it is not taken for a placeholder. The handler keeps
        // its own copy of the path, as the list is local.
        recentMenu_->addAction(QStringLiteral("&%1 %2").arg(n++).arg(QFileInfo(path).fileName()), this,
                               [this, path] { OpenSessionFile(U16s(path)); });
    }
    recentMenu_->setEnabled(!files.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// The global quick-command buttons: sent to the active session window, kept in the global
// configuration (saved with it).

void CMainFrame::buildGlobalQuickCommands(QDockWidget* dock) {
    xFrm_QuickCmdBarFrame::Hooks hooks;
    // Returns a reference, so the bar works directly on the global configuration's list; the
    // modified hook marks that configuration as changed.
    hooks.list = []() -> std::vector<xQuickCmdItem>& { return xSessionInfo::GlobalConfig().QuickCommands(); };
    hooks.modified = [] { xSessionInfo::GlobalConfig().SetModified(true); };
    hooks.send = [this](const xQuickCmdItem& item) {
        if (CTalikoView* view = activeView()) view->sendQuickCommand(item);
    };
    auto* frame = new xFrm_QuickCmdBarFrame(std::move(hooks), *prompter_, dock);
    QWidget* placeholder = dock->widget();
    dock->setWidget(frame);
    delete placeholder;
    // The buttons are rebuilt whenever the dock becomes visible, which picks up changes made to
    // the list while it was hidden. The connection ends with the frame widget.
    connect(dock, &QDockWidget::visibilityChanged, frame, [frame](bool visible) {
        if (visible) frame->rebuild();
    });
}

// The global settings pane

void CMainFrame::buildGlobalSettingsPane(QDockWidget* dock) {
    // The schema fills the built-in defaults first, so that the protection notices of the start
    // and the pane read a whole default chain; then the global configuration is read, once.
    FillBuiltinDefaults(xSessionInfo::BuiltinDefaults());
    // Must follow the built-in defaults above and come before the pane below, which is built from
    // this configuration.
    xSessionInfo::GlobalConfig().LoadGlobalConfiguration(dataRoot_);
    // Receives the pane's messages and passes each message's id to the views of the open sessions,
    // leaving out windows that are already closing.
    globalLink_ = new xCallbackLink(
        [this](xWindowMessage& m) {
            for (CChildFrame* child : sessionWindows()) child->view()->globalSettingsChanged(m.id);
        },
        this);
    globalPane_ = new CPropertiesWnd(xSessionInfo::GlobalConfig(), true, globalLink_, *prompter_, dock);
    dock->setWidget(globalPane_);
    globalPane_->BuildPane();
}
