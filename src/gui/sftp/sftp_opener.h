// Opening the SFTP browser from a session window (the session menu's "启动sftp界面").
//
// The session must be connected over SSH-2. A session window keeps the browsers it opened until
// they close; with "会话配置/SFTP/启动多个SFTP窗口" off an existing one is brought up instead of a
// new one, with it on the user chooses. The browser reads the session window's cursor line (the
// current-line tick, "会话配置/脚本/当前行触发计时") to follow the terminal's directory and hands
// its local folder back to the session ("会话配置/SFTP/本地最后目录"). User-interface thread.
#pragma once

#include <QList>
#include <QPointer>

#include "base/prompter.h"

class CTalikoView;
class QWidget;
class xFrmSftp;

// The browser shown or brought up; null when the session cannot have one (after saying why).
xFrmSftp* OpenSftpBrowser(CTalikoView& view, xPrompter& prompter, QWidget* frame);
// The open browsers of a session window.
QList<xFrmSftp*> SftpBrowsersOf(const CTalikoView& view);
