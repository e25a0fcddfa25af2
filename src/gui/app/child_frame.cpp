/*
 * Lets a session window close in stages. A close request first goes through confirmClose, then
 * asks the view to let the session go; if the view cannot do so yet, the event is ignored and the
 * view's closeNow signal later closes the window for good. confirmed_ and final_ record how far
 * this has come, so that a repeated close does not start over.
 */
#include "gui/app/child_frame.h"

#include <QCloseEvent>
#include <QIcon>
#include <QPixmap>
#include <QMdiArea>

#include "gui/qt_text.h"
#include "gui/terminal/talikoview.h"

std::u16string CTalikoDoc::PathName() const { return view_.settings().FilePath(); }

bool CTalikoDoc::IsModified() const { return view_.session().documentModified(); }

CChildFrame::CChildFrame(CTalikoView* view, QWidget* parent) : QMdiSubWindow(parent), view_(view), doc_(*view) {
    setWidget(view);
    // An accepted close deletes the frame and the view inside it, so pointers to either must not
    // be used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    QPixmap blank(16, 16);
    blank.fill(Qt::transparent);
    setWindowIcon(QIcon(blank));
    setWindowTitle(view->titleText());
    connect(view, &CTalikoView::titleTextChanged, this, [this](const QString& title) { setWindowTitle(title); });
    connect(view, &CTalikoView::closeAsked, this, [this] { close(); });
    connect(view, &CTalikoView::closeNow, this, [this] {
        final_ = true;
        close();
    });
}

bool CChildFrame::confirmClose() {
    QWidget* main = window();
    if (mdiArea() && mdiArea()->window()) main = mdiArea()->window();
    if (main && main->isMinimized()) main->showNormal();

    if (!doc_.IsModified()) return true;
    xSessionInfo& settings = view_->settings();
    xPrompter& prompter = view_->prompter();
    const std::u16string title = U16s(windowTitle());
    if (settings.IsModified()) {
        switch (prompter.Ask(u"会话配置已修改！\n是否在关闭 " + title + u" \n前保存会话配置？", xButtons::YesNoCancel)) {
            case xAnswer::Yes: return settings.Save(false).ok;
            case xAnswer::No: return true;
            default: return false;
        }
    }
    // Reached with unmodified settings only. With the value 2, a connected session falls through
    // to the question and a disconnected one closes without it.
    switch (settings.GetCloseConfirm()) {
        case 0: return true;
        case 2:
            if (!view_->session().isConnected()) return true;
            [[fallthrough]];
        default: return prompter.Ask(u"是否关闭 " + title, xButtons::YesNo) == xAnswer::Yes;
    }
}

void CChildFrame::closeConfirmed() {
    confirmed_ = true;
    close();
}

void CChildFrame::closeEvent(QCloseEvent* event) {
    if (final_) {
        QMdiSubWindow::closeEvent(event);
        return;
    }
    if (!confirmed_) {
        if (!confirmClose()) {
            event->ignore();
            return;
        }
        // Remembered, so that another close attempt during the disconnect does not ask the user
        // again.
        confirmed_ = true;
    }
    if (view_->requestClose()) {
        final_ = true;
        QMdiSubWindow::closeEvent(event);
        return;
    }
    // The connection is being let go; the window closes on the disconnected event.
    event->ignore();
}
