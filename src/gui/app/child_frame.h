// A session window of the main frame: the child frame (CChildFrame) that holds one terminal view,
// and the document (CTalikoDoc) that stands for the session in the frame.
//
// The document owns nothing of the session: it asks its view for the settings and the connection
// state. It counts as modified when the settings are modified, when "会话配置/选项/关闭前确认"
// says always confirm, or when it says confirm while connected and the session is connected.
//
// Closing (by the frame's close button, a command, or the program's exit):
// 1. a minimised main window is restored first;
// 2. modified settings ask "会话配置已修改！\n是否在关闭 <title> \n前保存会话配置？" (Yes saves and
//    closes only when the save succeeded, No closes, Cancel keeps the window);
// 3. otherwise the close confirmation decides: close at once, close when not connected, or ask
//    "是否关闭 <title>".
// Then the view lets the session go: a connected session closes when its disconnected event
// arrives (the window stays until then); a disconnected one closes at once.
#pragma once

#include <QMdiSubWindow>
#include <string>

class CTalikoView;
class CChildFrame;

class CTalikoDoc {
public:
    explicit CTalikoDoc(CTalikoView& view) : view_(view) {}
    // The session file ("" for a session not saved yet).
    std::u16string PathName() const;
    bool IsModified() const;

private:
    CTalikoView& view_;
};

class CChildFrame : public QMdiSubWindow {
    Q_OBJECT
public:
    explicit CChildFrame(CTalikoView* view, QWidget* parent = nullptr);

    CTalikoView* view() const { return view_; }
    CTalikoDoc& document() { return doc_; }

    // The questions before a close; false when the user keeps the window.
    bool confirmClose();
    // Closes after the questions were answered elsewhere (the program's exit asks them first).
    void closeConfirmed();
    // True once the window has agreed to close (it is gone or about to go).
    bool closing() const { return final_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CTalikoView* view_;
    CTalikoDoc doc_;
    bool confirmed_ = false;  // the questions were answered: only the session's own close remains
    bool final_ = false;      // the session has let its connection go: close now
};
