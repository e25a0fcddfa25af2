/*
 * Runs one SFTP transfer at a time and shows its progress, log and questions. The task works on
 * its own thread and calls the Task* methods, which queue events under a mutex; one posted call
 * then applies them in order on the user-interface thread. For a question the worker instead
 * blocks in TaskAsk until that thread answers. A run goes from start() through an optional stop()
 * to onEnded, which joins the thread; task_ stays set until then and marks the dialog as busy.
 */
#include "gui/sftp/sftp_transfer_dialog.h"

#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <chrono>
#include <future>
#include <thread>

#include "base/text.h"
#include "gui/qt_text.h"

namespace {

// "/home/a.txt" gives "a.txt", a path without a slash comes back whole, and one ending in a slash
// gives an empty string, which start() refuses.
std::u16string AfterLastSlash(const std::u16string& path) {
    const std::size_t slash = path.find_last_of(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// "/srv/data//" becomes "/srv/data"; the size check keeps the root "/" from becoming empty.
std::u16string WithoutTrailingSlashes(std::u16string p) {
    while (p.size() > 1 && p.back() == u'/') p.pop_back();
    return p;
}

}  // namespace

xFrmSftpTransfer::xFrmSftpTransfer(int direction, xSftpParams params, xPrompter& prompter, QWidget* parent)
    : QWidget(parent), direction_(direction), params_(std::move(params)), prompter_(prompter) {
    const bool download = direction_ == xCThreadForSFTPTask::kDownload;
    auto* form = new QFormLayout;
    source_ = new QLineEdit(this);
    folder_ = new QLineEdit(this);
    name_ = new QLineEdit(this);
    form->addRow(download ? QStringLiteral("远程文件") : QStringLiteral("上传文件"), source_);
    form->addRow(download ? QStringLiteral("本地目录") : QStringLiteral("远程目录"), folder_);
    form->addRow(QStringLiteral("文 件 名"), name_);
    button_ = new QPushButton(download ? QStringLiteral("开始下载") : QStringLiteral("开始上传"), this);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    progressText_ = new QLabel(this);
    log_ = new QPlainTextEdit(this);
    log_->setReadOnly(true);
    log_->setMaximumBlockCount(5000);
    auto* row = new QHBoxLayout;
    row->addWidget(bar_, 1);
    row->addWidget(button_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(form);
    layout->addLayout(row);
    layout->addWidget(progressText_);
    layout->addWidget(log_, 1);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (task_) stop(true);
        else start();
    });
    // Log lines gather in logBuffer_ and reach the widget once a second, so a burst of status
    // lines costs one update.
    logTimer_.setInterval(1000);
    connect(&logTimer_, &QTimer::timeout, this, &xFrmSftpTransfer::flushLog);
    logTimer_.start();
}

xFrmSftpTransfer::~xFrmSftpTransfer() {
    // Set before Join: the worker may be waiting in TaskAsk for this very thread, and the flag
    // lets it leave within about 100 ms instead of deadlocking. Join must finish before the
    // members the worker calls into are destroyed.
    stopping_ = true;
    if (task_) {
        task_->Abort();
        task_->Join();
        task_.reset();
    }
}

void xFrmSftpTransfer::setValues(const std::u16string& source, const std::u16string& folder, const std::u16string& name) {
    source_->setText(Qs(source));
    folder_->setText(Qs(folder));
    name_->setText(Qs(name));
}

std::u16string xFrmSftpTransfer::source() const { return U16s(source_->text()); }
std::u16string xFrmSftpTransfer::folder() const { return U16s(folder_->text()); }

bool xFrmSftpTransfer::start() {
    if (task_) return false;
    const bool download = direction_ == xCThreadForSFTPTask::kDownload;
    const std::u16string source = U16s(source_->text());
    const std::u16string last = AfterLastSlash(source);
    if (last.empty()) {
        prompter_.Message((download ? u"请选择正确的远程文件名和路径。\n" : u"请选择正确的本地文件名和路径。\n") + source);
        return false;
    }
    const std::u16string folder = WithoutTrailingSlashes(U16s(folder_->text()));
    std::u16string name = U16s(name_->text().trimmed());
    if (name.empty()) name = last;
    button_->setText(download ? QStringLiteral("停止下载") : QStringLiteral("停止上传"));
    if (!download) appendLog(QStringLiteral("请稍候..."));
    // Must be cleared before the thread starts, or TaskAsk would answer No to the new run's first
    // question.
    stopping_ = false;
    size_ = done_ = 0;
    percent_ = 0;
    speed_.reset();
    window_.invalidate();
    emit taskStarted();
    task_ = std::make_unique<xCThreadForSFTPTask>(params_, direction_, source, folder, name, *this);
    task_->Start();
    return true;
}

// Requests the abort and returns without waiting; task_ stays set until onEnded has joined, so
// start() refuses until then.
void xFrmSftpTransfer::stop(bool ask) {
    if (!task_) return;
    if (ask) {
        const bool download = direction_ == xCThreadForSFTPTask::kDownload;
        if (prompter_.Ask(download ? u"是否确认停止下载？" : u"是否确认停止上传？", xButtons::YesNo, u"Taliko提示") !=
            xAnswer::Yes)
            return;
        if (!task_) return;  // it ended while the question was up
    }
    stopping_ = true;
    task_->Abort();
}

void xFrmSftpTransfer::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    flushLog();
}

// ---- the task's thread

void xFrmSftpTransfer::push(Event e) {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    // Only neighbours merge: reports of 100 and 50 bytes become one of 150, but a NewItem between
    // them keeps them apart, so bytes are not credited to the wrong item.
    if (e.kind == Event::Progress && !events_.empty() && events_.back().kind == Event::Progress) {
        events_.back().value += e.value;  // merged: the window sees at most one report per pass
    } else {
        events_.push_back(std::move(e));
    }
    // One posted call serves the events queued before it runs. applyEvents clears the flag under
    // the same mutex, so an event arriving after its swap posts a new call.
    if (!applyPosted_) {
        applyPosted_ = true;
        QMetaObject::invokeMethod(this, [this] { applyEvents(); }, Qt::QueuedConnection);
    }
}

void xFrmSftpTransfer::TaskStatus(const std::u16string& text, int) { push({Event::Status, text}); }
void xFrmSftpTransfer::TaskNewItem(std::int64_t size) { push({Event::NewItem, {}, size}); }
void xFrmSftpTransfer::TaskProgress(std::int64_t bytes) { push({Event::Progress, {}, bytes}); }
void xFrmSftpTransfer::TaskMessage(const std::u16string& text) { push({Event::Message, text}); }
void xFrmSftpTransfer::TaskEnded(const std::u16string& lastText) { push({Event::Ended, lastText}); }

xAnswer xFrmSftpTransfer::TaskAsk(xSftpQuestion, const std::u16string& text, xButtons buttons) {
    using namespace std::chrono_literals;
    // Runs on the worker thread. A hidden dialog answers nullopt, and the loop asks again about
    // every 100 ms until the dialog is visible or the run is stopped, which counts as No.
    for (;;) {
        if (stopping_) return xAnswer::No;
        // Shared because the worker may return on stopping_ while the posted lambda is still
        // queued; the lambda then still has a promise to set.
        auto answer = std::make_shared<std::promise<std::optional<xAnswer>>>();
        std::future<std::optional<xAnswer>> future = answer->get_future();
        QMetaObject::invokeMethod(
            this,
            [this, text, buttons, answer] {
                if (stopping_) {
                    answer->set_value(xAnswer::No);
                } else if (!isVisible()) {
                    // The flag sends questionWaiting once per wait rather than on each retry.
                    if (!askedWhileHidden_) {
                        askedWhileHidden_ = true;
                        emit questionWaiting();
                    }
                    answer->set_value(std::nullopt);
                } else {
                    if (askedWhileHidden_) {
                        askedWhileHidden_ = false;
                        emit questionAnswered();
                    }
                    answer->set_value(prompter_.Ask(text, buttons, u"Taliko提示"));
                }
            },
            Qt::QueuedConnection);
        // Waits in short steps so a stop is noticed even while the question is still open.
        while (future.wait_for(100ms) != std::future_status::ready) {
            if (stopping_) return xAnswer::No;
        }
        const std::optional<xAnswer> a = future.get();
        if (a) return *a;
        std::this_thread::sleep_for(100ms);  // the dialog is hidden: ask again shortly
    }
}

// ---- the user-interface thread

void xFrmSftpTransfer::applyEvents() {
    std::vector<Event> events;
    {
        // The swap keeps the lock short and lets the worker go on pushing while a message from
        // this batch is up.
        std::lock_guard<std::mutex> lock(eventsMutex_);
        events.swap(events_);
        applyPosted_ = false;
    }
    for (const Event& e : events) {
        switch (e.kind) {
            case Event::Status: {
                const QTime now = QTime::currentTime();
                appendLog(QString::asprintf("%02d:%02d:%02d> ", now.hour(), now.minute(), now.second()) + Qs(e.text));
                break;
            }
            case Event::NewItem: onNewItem(e.value); break;
            case Event::Progress: onProgress(e.value); break;
            case Event::Message: prompter_.Message(e.text); break;
            case Event::Ended: onEnded(); break;
        }
    }
}

void xFrmSftpTransfer::onNewItem(std::int64_t size) {
    size_ = size;
    done_ = 0;
    // An empty item counts as complete at once, as a share of zero bytes cannot be computed.
    percent_ = size == 0 ? 100 : 0;
    bar_->setValue(percent_);
    progressText_->setText(QStringLiteral("0K/%1K %2% , [0 K/s]").arg(size / 1024).arg(percent_));
    appendLog(QString::asprintf("  源文件大小:%llu(%lluK)", static_cast<unsigned long long>(size),
                                static_cast<unsigned long long>(size / 1024)));
    emit percentChanged(percent_);
}

void xFrmSftpTransfer::onProgress(std::int64_t bytes) {
    done_ += bytes;
    // The speed of the last window of about 5 seconds; the first report after a window has ended
    // starts the next one.
    if (!window_.isValid()) {
        window_.start();
        windowStartBytes_ = done_ - bytes;
    } else if (window_.elapsed() >= 5000) {
        // Converts from milliseconds: 10,240,000 bytes in 5,000 ms give 2,048,000 bytes per
        // second, shown as 2000 K/s.
        speed_ = static_cast<double>(done_ - windowStartBytes_) * 1000.0 / static_cast<double>(window_.elapsed());
        window_.start();
        windowStartBytes_ = done_;
    }
    // 101 marks a count past the announced size: 1,005 of 1,000 bytes still divides down to 100,
    // while 1,500 gives 150 and is capped at 101. The bar and the listeners then keep their last
    // value and the text drops the ratio. Size 0 yields 100 without dividing.
    percent_ = size_ > 0 ? static_cast<int>(std::min<std::int64_t>(done_ * 100 / size_, 101)) : 100;
    updateProgressText();
    if (percent_ <= 100) {
        bar_->setValue(percent_);
        emit percentChanged(percent_);
    }
}

void xFrmSftpTransfer::updateProgressText() {
    QString text;
    if (percent_ <= 100) {
        text = QStringLiteral("%1K/%2K %3%").arg(done_ / 1024).arg(size_ / 1024).arg(percent_);
    } else {
        text = QStringLiteral("正在下载，已下载:%1K/无法计算实际比例").arg(done_ / 1024);
    }
    if (speed_) text += QStringLiteral(" , [%1 K/s]").arg(static_cast<long long>(*speed_ / 1024));
    progressText_->setText(text);
}

void xFrmSftpTransfer::onEnded() {
    // Released before taskEnded goes out, because a slot may call start() on this same dialog,
    // which refuses while task_ is set.
    if (task_) {
        task_->Join();
        task_.reset();
    }
    const bool download = direction_ == xCThreadForSFTPTask::kDownload;
    appendLog(download ? QStringLiteral("下载任务结束") : QStringLiteral("上传任务结束"));
    flushLog();
    button_->setText(download ? QStringLiteral("开始下载") : QStringLiteral("开始上传"));
    // A stop can end the run while a question waits on a hidden dialog. Left set, the flag would
    // keep the next run's first hidden question from emitting questionWaiting.
    if (askedWhileHidden_) {
        askedWhileHidden_ = false;
        emit questionAnswered();
    }
    emit taskEnded();
}

void xFrmSftpTransfer::appendLog(const QString& line) { logBuffer_ += line + QStringLiteral("\n"); }

void xFrmSftpTransfer::flushLog() {
    if (logBuffer_.isEmpty()) return;
    // appendPlainText starts a new paragraph itself, so the final newline would show as an empty
    // line.
    if (logBuffer_.endsWith(u'\n')) logBuffer_.chop(1);
    log_->appendPlainText(logBuffer_);
    logBuffer_.clear();
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}
