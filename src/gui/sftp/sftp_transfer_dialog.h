// The transfer dialogs: xFrm_sFTP_DOWNLOAD and xFrm_sFTP_UPLOAD, one per task row of the SFTP
// browser, shown beside its task list (or hidden).
//
// A dialog holds the source, the target folder and the target name, starts and stops its transfer
// task (xCThreadForSFTPTask), shows the task's progress, speed and status lines and asks its
// questions. It tells its row what happens through signals: taskStarted, taskEnded,
// questionWaiting/questionAnswered and percentChanged.
//
// Threads. The dialog lives on the user-interface thread; the task calls it on its own thread
// (the xSftpTaskWindow side). Those calls copy what they carry into an event list under a lock and
// post one queued call that applies the list on the user-interface thread, in order, with
// progress reports merged, so a fast transfer never floods the window. A question waits on the
// task's thread for the user-interface thread's answer; while the dialog is hidden the answer is
// "not now" and the question is put again every 100 ms until the dialog is shown or the task is
// stopped. Destroying the dialog stops its task and waits for its thread.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/prompter.h"
#include "sftp/sftp_task.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class xFrmSftpTransfer : public QWidget, public xSftpTaskWindow {
    Q_OBJECT
public:
    ~xFrmSftpTransfer() override;

    int direction() const { return direction_; }
    void setValues(const std::u16string& source, const std::u16string& folder, const std::u16string& name);
    std::u16string source() const;
    std::u16string folder() const;
    // The start action: false (after saying why) when the values are refused.
    bool start();
    // The stop action: asks first when `ask`; then stops the task.
    void stop(bool ask);
    bool running() const { return task_ != nullptr; }
    int percent() const { return percent_; }

    QLineEdit* sourceEdit() const { return source_; }
    QLineEdit* folderEdit() const { return folder_; }
    QLineEdit* nameEdit() const { return name_; }
    QPushButton* button() const { return button_; }
    QProgressBar* progressBar() const { return bar_; }
    QLabel* progressLabel() const { return progressText_; }
    QPlainTextEdit* logView() const { return log_; }
    // Writes the log buffer into the log control now (it is written at most once a second).
    void flushLog();

signals:
    void taskStarted();
    void taskEnded();
    void questionWaiting();
    void questionAnswered();
    void percentChanged(int percent);

protected:
    xFrmSftpTransfer(int direction, xSftpParams params, xPrompter& prompter, QWidget* parent);
    void showEvent(QShowEvent* event) override;

    // xSftpTaskWindow: the task's thread.
    void TaskStatus(const std::u16string& text, int direction) override;
    void TaskNewItem(std::int64_t size) override;
    void TaskProgress(std::int64_t bytes) override;
    xAnswer TaskAsk(xSftpQuestion question, const std::u16string& text, xButtons buttons) override;
    void TaskMessage(const std::u16string& text) override;
    void TaskEnded(const std::u16string& lastText) override;

private:
    struct Event {
        enum Kind { Status, NewItem, Progress, Message, Ended } kind;
        std::u16string text;
        std::int64_t value = 0;
    };
    void push(Event e);
    void applyEvents();
    void onNewItem(std::int64_t size);
    void onProgress(std::int64_t bytes);
    void onEnded();
    void updateProgressText();
    void appendLog(const QString& line);

    const int direction_;
    xSftpParams params_;
    xPrompter& prompter_;
    std::unique_ptr<xCThreadForSFTPTask> task_;
    std::atomic<bool> stopping_{false};

    std::mutex eventsMutex_;
    std::vector<Event> events_;
    bool applyPosted_ = false;

    QLineEdit* source_;
    QLineEdit* folder_;
    QLineEdit* name_;
    QPushButton* button_;
    QProgressBar* bar_;
    QLabel* progressText_;
    QPlainTextEdit* log_;
    QString logBuffer_;
    QTimer logTimer_;

    std::int64_t size_ = 0;
    std::int64_t done_ = 0;
    int percent_ = 0;
    QElapsedTimer window_;             // the current speed window
    std::int64_t windowStartBytes_ = 0;
    std::optional<double> speed_;      // bytes a second over the last window
    bool askedWhileHidden_ = false;
};

class xFrm_sFTP_DOWNLOAD : public xFrmSftpTransfer {
    Q_OBJECT
public:
    xFrm_sFTP_DOWNLOAD(xSftpParams params, xPrompter& prompter, QWidget* parent = nullptr)
        : xFrmSftpTransfer(xCThreadForSFTPTask::kDownload, std::move(params), prompter, parent) {}
};

class xFrm_sFTP_UPLOAD : public xFrmSftpTransfer {
    Q_OBJECT
public:
    xFrm_sFTP_UPLOAD(xSftpParams params, xPrompter& prompter, QWidget* parent = nullptr)
        : xFrmSftpTransfer(xCThreadForSFTPTask::kUpload, std::move(params), prompter, parent) {}
};
