// The session window's part of a ZMODEM transfer: the folder dialog before receiving, the file
// dialog before sending, and a transfer dialog (file, bytes, speed, time left, Cancel) while it
// runs. The transfer itself runs in the session's core; Cancel asks it to send the abort.
#include <QFileDialog>
#include <QProgressDialog>

#include <algorithm>
#include <chrono>

#include "base/file_names.h"
#include "gui/qt_text.h"
#include "gui/terminal/talikoview.h"

namespace {

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString Bytes(unsigned long long n) {
    if (n >= 10ull * 1024 * 1024) return QStringLiteral("%1 MB").arg(n / 1048576.0, 0, 'f', 1);
    if (n >= 10 * 1024) return QStringLiteral("%1 KB").arg(n / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 字节").arg(n);
}

}  // namespace

void CTalikoView::zmodemStarted(bool receiving) {
    zmodemReceiving_ = receiving;
    zmodemStartMs_ = NowMs();
}

bool CTalikoView::zmodemReceiveFolder(std::u16string& folder) {
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("选择接收文件的文件夹"), Qs(folder));
    if (chosen.isEmpty()) return false;
    folder = U16s(chosen);
    return true;
}

bool CTalikoView::zmodemFilesToSend(std::vector<std::u16string>& files) {
    const QStringList chosen = QFileDialog::getOpenFileNames(this, QStringLiteral("选择要发送的文件"));
    for (const QString& f : chosen) files.push_back(U16s(f));
    return !files.empty();
}

void CTalikoView::zmodemProgress(const xZmodemProgress& p) {
    if (!zmodemDialog_) {
        zmodemDialog_ = new QProgressDialog(this);
        zmodemDialog_->setWindowTitle(zmodemReceiving_ ? QStringLiteral("ZMODEM 接收") : QStringLiteral("ZMODEM 发送"));
        zmodemDialog_->setCancelButtonText(QStringLiteral("取消"));
        zmodemDialog_->setMinimumDuration(0);
        zmodemDialog_->setAutoClose(false);
        zmodemDialog_->setAutoReset(false);
        zmodemDialog_->setMinimumWidth(420);
        connect(zmodemDialog_, &QProgressDialog::canceled, this, [this] { session_->CancelZmodem(); });
    }
    const double seconds = std::max(0.001, (NowMs() - zmodemStartMs_) / 1000.0);
    const double speed = p.transferred / seconds;
    QString text = QStringLiteral("文件 %1：%2\n").arg(p.fileNumber).arg(Qs(DisplayName(FileNameText(p.name))));
    text += Bytes(p.done);
    if (p.sizeKnown) text += QStringLiteral(" / ") + Bytes(p.size);
    text += QStringLiteral("    速度 %1/秒").arg(Bytes(static_cast<unsigned long long>(speed)));
    if (p.sizeKnown && speed > 0 && p.size > p.done)
        text += QStringLiteral("    剩余 %1 秒").arg(static_cast<long long>((p.size - p.done) / speed));
    zmodemDialog_->setLabelText(text);
    zmodemDialog_->setMaximum(1000);
    zmodemDialog_->setValue(p.sizeKnown && p.size > 0 ? static_cast<int>(p.done * 1000 / p.size) : 0);
    zmodemDialog_->show();
}

void CTalikoView::zmodemFinished(bool ok, const std::u16string& message) {
    (void)ok, (void)message;  // the session writes the result into the terminal and the status line
    if (zmodemDialog_) {
        zmodemDialog_->deleteLater();
        zmodemDialog_ = nullptr;
    }
}
