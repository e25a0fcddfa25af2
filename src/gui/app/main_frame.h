// The main frame (CMainFrame): the program's top-level window.
//
// It holds the session windows (child frames with one terminal view each) in a multiple-document
// area shown as tabs ("选项卡方式") or as overlapping windows ("窗口方式"); the docking places of the
// session manager, the global settings, "会话属性" and "全局快速命令"; the standard toolbar, the
// quick-connect toolbar "快速连接" and the status bar, which shows the status text of the active
// session window.
//
// Menus: "文件(&F)", "选项(&V)" and "帮助(&H)" always; "会话(&E)" and "窗口(&W)" while a session
// window exists. The quick-connect toolbar: protocol list, address, user name (pasting two lines
// fills the password too) and password; typing an address restarts a 600 ms timer after which the
// session manager searches live for it (without questions); F3 searches for the next match.
//
// Creating the global settings pane fills the built-in defaults from the settings schema and reads
// the global configuration. Exiting closes every session window with its questions; a cancelled
// close cancels the exit, and connected sessions are waited for until they have let go.
// User-interface thread.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <string>

#include "app/command_line.h"
#include "gui/app/home_page.h"
#include "gui/app/qt_prompter.h"
#include "gui/app/quick_connect.h"

class CChildFrame;
class CFileView;
class CPropertiesWnd;
class xCallbackLink;
class CTalikoView;
class QComboBox;
class QDockWidget;
class QLineEdit;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QToolBar;

// What the quick-connect toolbar asks of the session manager. The session manager pane implements
// it; until it exists nothing is found and nothing is said.
class xSessionFinder {
public:
    virtual ~xSessionFinder() = default;
    // The live search while typing: selects the first session that matches, silently.
    virtual bool FindLive(const std::u16string& text) = 0;
    // The next match after the selected one (F3), with the session manager's questions.
    virtual bool FindNext(const std::u16string& text) = 0;
};

class xNoSessionFinder : public xSessionFinder {
public:
    bool FindLive(const std::u16string&) override { return false; }
    bool FindNext(const std::u16string&) override { return false; }
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // `prompter` null: the frame's own message boxes. `dataRoot` empty: the data root of the run.
    explicit CMainFrame(QWidget* parent = nullptr, xPrompter* prompter = nullptr, std::u16string dataRoot = u"");
    ~CMainFrame() override;

    xPrompter& prompter() { return *prompter_; }
    const std::u16string& dataRoot() const { return dataRoot_; }

    // ---- session windows
    // A new, empty session window; its options open.
    CChildFrame* NewSession();
    // A session file in a new window; null when the user declined after a read failure. From the
    // session manager `root`, `subfolder` and `name` locate it in the tree and `connect` decides
    // between connecting and showing the options.
    CChildFrame* OpenSessionFile(const std::u16string& path, const std::u16string& root = u"",
                                 const std::u16string& subfolder = u"", const std::u16string& name = u"",
                                 bool connect = false);
    // A new, unsaved session window that takes the request and connects; false when it failed.
    bool OpenQuickConnection(const xQuickConnectData& request);
    // Shows a view made elsewhere in a new session window.
    CChildFrame* AddSessionWindow(CTalikoView* view);
    QList<CChildFrame*> sessionWindows() const;
    CChildFrame* activeSessionWindow() const;
    CTalikoView* activeView() const;
    void setTabbedMode(bool tabs);
    // The window's size, position, maximised state, docks and toolbars, and the session windows'
    // panes, as the user left them (layout_state.h); restoring changes only what reads.
    void restoreLayout();
    void rememberLayout();
    bool tabbedMode() const;

    // ---- start-up
    // Carries out what the command line decided.
    void ApplyCommandLine(const xCommandLineDecision& decision);
    // The status text of the main frame (shown once the queued update has run, on one line: line
    // breaks become blanks).
    void SetMessageText(const std::u16string& text);
    QString messageText() const;
    // The home page: the agreement text it shows, and the page (made modeless when needed).
    void setAgreementText(const std::u16string& text) { agreementText_ = text; }
    void setHomePage(xFrmHomePage* page);
    xFrmHomePage* homePage() const { return homePage_; }
    void ShowHomePage();

    // ---- quick-connect toolbar
    QToolBar* standardBar() const { return standardBar_; }
    QToolBar* quickConnectBar() const { return quickBar_; }
    QComboBox* quickProtocol() const { return quickProtocol_; }
    QLineEdit* quickAddress() const { return quickAddress_; }
    QLineEdit* quickUser() const { return quickUser_; }
    QLineEdit* quickPassword() const { return quickPassword_; }
    // The connect command of the toolbar.
    void QuickConnectFromBar();
    // F3: the next session matching the address.
    void FindNext();
    void setSessionFinder(xSessionFinder* finder) { finder_ = finder ? finder : &noFinder_; }
    xQuickConnect* quickConnectDialog();

    QMdiArea* mdiArea() const { return mdi_; }
    // The settings pane of the global configuration (the docking pane "会话配置").
    CPropertiesWnd* globalSettingsPane() const { return globalPane_; }

    // ---- session manager: the pane "会话管理器" and the window "会话属性"
    CFileView* fileView() const { return fileView_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    void buildToolBars();
    // The commands of the standard toolbar that act on the active session window.
    void addViewCommands();
    void updateViewCommands();
    void buildDocks();
    // The session manager pane in its dock, the "会话属性" window, the tree's opener and the
    // quick-connect bar's finder.
    void buildSessionManager();
    // Reads the global configuration and builds its settings pane in `dock`; what the pane changes
    // reaches every open session window.
    void buildGlobalQuickCommands(QDockWidget* dock);
    void buildGlobalSettingsPane(QDockWidget* dock);
    void sessionWindowsChanged();
    void updateTabToolTips();
    void activeWindowChanged(QMdiSubWindow* window);
    void addRecentFile(const QString& path);
    void updateRecentMenu();
    void openFileDialog();

    xQtPrompter ownPrompter_;
    xPrompter* prompter_;
    std::u16string dataRoot_;
    std::u16string agreementText_;
    QPointer<xFrmHomePage> homePage_;

    QMdiArea* mdi_ = nullptr;
    QMenu* sessionMenu_ = nullptr;
    QMenu* windowMenu_ = nullptr;
    QMenu* recentMenu_ = nullptr;
    QAction* tabsAction_ = nullptr;
    QAction* windowsAction_ = nullptr;
    QToolBar* standardBar_ = nullptr;
    QAction* localWrapAction_ = nullptr;
    QAction* middlePasteAction_ = nullptr;
    QAction* triggersAction_ = nullptr;
    QAction* sessionLogAction_ = nullptr;
    QAction* rawLogAction_ = nullptr;
    QToolBar* quickBar_ = nullptr;
    QComboBox* quickProtocol_ = nullptr;
    QLineEdit* quickAddress_ = nullptr;
    QLineEdit* quickUser_ = nullptr;
    QLineEdit* quickPassword_ = nullptr;
    QTimer liveSearch_;
    QList<QDockWidget*> docks_;
    CPropertiesWnd* globalPane_ = nullptr;
    xCallbackLink* globalLink_ = nullptr;
    QPointer<xQuickConnect> quickDialog_;
    xNoSessionFinder noFinder_;
    xSessionFinder* finder_ = &noFinder_;
    QString message_;
    class QLabel* statusLabel_ = nullptr;
    QPointer<CChildFrame> lastActive_;
    bool exitPending_ = false;
    bool tabToolTipsWatched_ = false;  // the tab bar's moves update the tips
    CFileView* fileView_ = nullptr;
    std::unique_ptr<class xFrameSessionOpener> sessionOpener_;
};
