/*
 * Shows modal Qt dialogs and hands the user's answers back to the caller, whichever thread it is
 * on. Each xQtPrompter method builds, runs and reads its dialog inside one lambda given to
 * OnUiThread, so no widget is touched elsewhere. Results go into locals or reference arguments of
 * the waiting caller, and start out as the refusal: Cancel, -1 or false. AskLogin delegates to
 * xLoginDialog, which turns a request into widgets and is read back after it is accepted.
 */
#include "gui/app/qt_prompter.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <functional>

#include "base/files.h"
#include "gui/dialog_buttons.h"
#include "gui/qt_text.h"

namespace {

// Runs `call` on the user-interface thread and waits for it.
void OnUiThread(const std::function<void()>& call) {
    // A blocking queued call to the thread's own event loop would deadlock, so a caller already on
    // that thread runs the function directly. The same path serves when there is no application
    // object to queue to.
    if (!qApp || QThread::currentThread() == qApp->thread()) {
        call();
        return;
    }
    // Blocking is what makes the captures by reference valid: the caller's stack frame stays in
    // place until the lambda has run. The user-interface thread must be running its event loop and
    // must not itself be waiting for the caller.
    QMetaObject::invokeMethod(qApp, [&] { call(); }, Qt::BlockingQueuedConnection);
}

}  // namespace

void xQtPrompter::Message(const std::u16string& text, const std::u16string& caption) {
    OnUiThread([&] {
        // parent_ is a QPointer, so a parent window destroyed in the meantime reads as null and
        // the box opens without a parent.
        QMessageBox box(QMessageBox::Information, Qs(caption), Qs(text), QMessageBox::NoButton, parent_);
        box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        box.exec();
    });
}

xAnswer xQtPrompter::Ask(const std::u16string& text, xButtons buttons, const std::u16string& caption) {
    xAnswer answer = xAnswer::Cancel;
    OnUiThread([&] {
        QMessageBox box(QMessageBox::Question, Qs(caption), Qs(text), QMessageBox::NoButton, parent_);
        // Buttons that the requested set does not include stay null, which the comparisons after
        // exec() have to allow for.
        QPushButton* ok = nullptr;
        QPushButton* yes = nullptr;
        QPushButton* no = nullptr;
        QPushButton* cancel = nullptr;
        if (buttons == xButtons::Ok) {
            ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        } else {
            yes = box.addButton(QStringLiteral("是(&Y)"), QMessageBox::YesRole);
            no = box.addButton(QStringLiteral("否(&N)"), QMessageBox::NoRole);
            if (buttons == xButtons::YesNoCancel) cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
            box.setDefaultButton(yes);
            // Esc and the window's close button count as the mildest refusal on offer: Cancel if
            // it exists, otherwise No.
            box.setEscapeButton(cancel ? cancel : no);
        }
        box.exec();
        QAbstractButton* pressed = box.clickedButton();
        // The null test on pressed matters: with no clicked button in a Yes/No box, pressed == ok
        // would compare null with null and report Ok. Without a match, the answer falls back by
        // button set: Ok for Ok, No for YesNo, Cancel for YesNoCancel.
        if (pressed && pressed == ok) answer = xAnswer::Ok;
        else if (pressed && pressed == yes) answer = xAnswer::Yes;
        else if (pressed && pressed == no) answer = xAnswer::No;
        else if (buttons == xButtons::Ok) answer = xAnswer::Ok;
        else if (buttons == xButtons::YesNo) answer = xAnswer::No;
        else answer = xAnswer::Cancel;
    });
    return answer;
}

int xQtPrompter::Choose(const std::u16string& text, const std::vector<std::u16string>& labels,
                        const std::u16string& caption) {
    int choice = -1;
    OnUiThread([&] {
        QMessageBox box(QMessageBox::Question, Qs(caption), Qs(text), QMessageBox::NoButton, parent_);
        std::vector<QAbstractButton*> buttons;
        for (const auto& label : labels) buttons.push_back(box.addButton(Qs(label), QMessageBox::ActionRole));
        box.exec();
        // The answer is the position in labels, so with three labels the last one gives 2. If the
        // clicked button is none of these, or labels is empty, choice stays -1.
        for (size_t i = 0; i < buttons.size(); ++i) {
            if (box.clickedButton() == buttons[i]) choice = static_cast<int>(i);
        }
    });
    return choice;
}

bool xQtPrompter::AskLogin(xLoginRequest& request) {
    bool ok = false;
    OnUiThread([&] {
        xLoginDialog dialog(request, parent_);
        // The request is written back only on acceptance; after a cancel the caller still has its
        // original value and save flag.
        if (dialog.exec() == QDialog::Accepted) {
            request.value = dialog.value();
            request.save = dialog.save();
            ok = true;
        }
    });
    return ok;
}

bool xQtPrompter::AskSavePath(const std::u16string& filter, const std::u16string& defaultExtension,
                              std::u16string& path) {
    // "name|patterns|name|patterns||" becomes Qt's "name;;name" (each name shows its patterns).
    QStringList names;
    // Even positions hold names and odd ones patterns. "Text (*.txt)|*.txt||" splits into four
    // parts: the name at 0 is kept, the pattern at 1 is skipped, and the empty part at 2 is
    // dropped.
    const QStringList parts = Qs(filter).split(QLatin1Char('|'));
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (!parts[i].isEmpty()) names << parts[i];
    }
    bool ok = false;
    OnUiThread([&] {
        QFileDialog dialog(parent_);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);  // the caller asks
        dialog.setNameFilters(names);
        // Qt appends this suffix to a typed name that has none, so the returned path can differ
        // from what the user entered.
        dialog.setDefaultSuffix(Qs(defaultExtension));
        dialog.setWindowTitle(QStringLiteral("另存为"));
        dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("保存在:"));
        dialog.setLabelText(QFileDialog::FileName, QStringLiteral("文件名:"));
        dialog.setLabelText(QFileDialog::FileType, QStringLiteral("保存类型:"));
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("保存(&S)"));
        dialog.setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
        const std::u16string documents = DocumentsFolder();
        // If the documents folder is unknown or does not exist, the dialog keeps Qt's own starting
        // folder.
        if (!documents.empty() && FolderExists(documents)) dialog.setDirectory(Qs(documents));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            path = U16s(dialog.selectedFiles().first());
            ok = true;
        }
    });
    return ok;
}

xLoginDialog::xLoginDialog(const xLoginRequest& request, QWidget* parent) : QDialog(parent) {
    setWindowTitle(Qs(request.caption));
    field_ = new QLineEdit(this);
    field_->setText(Qs(request.value));
    if (request.secret) field_->setEchoMode(QLineEdit::Password);
    // The check box is created even when saving is not offered, because save() reads it; hidden,
    // it simply returns the flag the request came with.
    save_ = new QCheckBox(Qs(request.saveLabel.empty() ? u"保存" : request.saveLabel), this);
    save_->setChecked(request.save);
    save_->setVisible(request.offerSave);
    auto* form = new QFormLayout;
    if (!request.note.empty()) {
        auto* note = new QLabel(Qs(request.note), this);
        note->setWordWrap(true);
        // Plain text keeps Qt from interpreting characters such as "<" in the note as markup.
        note->setTextFormat(Qt::PlainText);
        form->addRow(note);
    }
    form->addRow(Qs(request.label), field_);
    if (request.offerSave) form->addRow(save_);
    auto* buttons = OkCancelButtons(this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // The height comes from the size hint, so this has to follow the building of the layout.
    resize(360, sizeHint().height());
}

std::u16string xLoginDialog::value() const { return U16s(field_->text()); }

bool xLoginDialog::save() const { return save_->isChecked(); }
