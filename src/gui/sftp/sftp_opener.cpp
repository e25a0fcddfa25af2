/*
 * Finds or creates the SFTP browser of a connected session window. A static map keyed by the
 * window's address remembers the browsers opened from it through weak pointers, and lookups skip
 * those gone null. Opening checks the session first, then reuses or offers the newest live
 * browser, and otherwise builds one wired to the window by two callbacks. The map has no lock, so
 * all of this must stay on one thread.
 */
#include "gui/sftp/sftp_opener.h"

#include <map>

#include "connect/messages.h"
#include "gui/sftp/sftp_browser.h"
#include "gui/terminal/talikoview.h"
#include "settings/session_info.h"

namespace {

std::map<const CTalikoView*, QList<QPointer<xFrmSftp>>>& Registry() {
    static std::map<const CTalikoView*, QList<QPointer<xFrmSftp>>> registry;
    return registry;
}

void BringUp(xFrmSftp* browser) {
    browser->setAttribute(Qt::WA_ShowWithoutActivating, true);
    if (browser->isMinimized()) browser->showNormal();
    else browser->show();
    browser->raise();
}

}  // namespace

QList<xFrmSftp*> SftpBrowsersOf(const CTalikoView& view) {
    QList<xFrmSftp*> out;
    auto it = Registry().find(&view);
    if (it == Registry().end()) return out;
    for (const QPointer<xFrmSftp>& p : it->second)
        if (p) out << p.data();
    return out;
}

xFrmSftp* OpenSftpBrowser(CTalikoView& view, xPrompter& prompter, QWidget* frame) {
    xSession& session = view.session();
    if (!session.isConnected()) {
        prompter.Message(u"未连接");
        return nullptr;
    }
    if (session.selector().load() != KIND_SSH) {
        prompter.Message(u"当前版本仅支持SSH2协议的SFTP");
        return nullptr;
    }
    xSessionInfo& settings = view.settings();
    const QList<xFrmSftp*> open = SftpBrowsersOf(view);
    if (!open.isEmpty()) {
        // With multiple windows off, the || skips the question and reuses the last browser; with
        // it on, a No falls through to a new one.
        if (!settings.GetSftpMultipleWindows() ||
            prompter.Ask(u"已启动了SFTP，是否切换到该SFTP界面？\n 【是】将切换到已打开的SFTP界面\n 【否】将启动新的SFTP界面",
                         xButtons::YesNo) == xAnswer::Yes) {
            BringUp(open.back());
            return open.back();
        }
    }
    auto* browser = new xFrmSftp(SftpParamsOf(settings), settings.GetIp(), prompter, settings.GetSftpFollow(),
                                 settings.GetSftpLastLocalFolder(), u"", frame);
    // Nothing here ties the browser's lifetime to the view, so both callbacks test this weak
    // pointer first.
    QPointer<CTalikoView> owner(&view);
    browser->setLineSource(
        [owner]() -> std::optional<std::u16string> {
            if (!owner) return std::nullopt;
            xTermScreen& screen = owner->session().core().screen();
            if (!screen.lock().try_lock()) return std::nullopt;  // the receive path has it: next tick
            std::u16string line = screen.cursorLineText();
            screen.lock().unlock();
            return line;
        },
        static_cast<int>(settings.GetCurrentLineTimerMs()));
    browser->setLocalFolderSink([owner](const std::u16string& folder) {
        if (owner) owner->settings().SetValue(u"会话配置/SFTP/本地最后目录", folder);
    });
    auto& list = Registry()[&view];
    list << browser;
    // The session window forgets its browsers when it goes.
    QObject::connect(&view, &QObject::destroyed, [key = static_cast<const CTalikoView*>(&view)] { Registry().erase(key); });
    BringUp(browser);
    return browser;
}
