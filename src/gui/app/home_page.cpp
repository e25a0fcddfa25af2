/*
 * Builds the three read-only text tabs and, while the agreement is not accepted, the row with the
 * check box and buttons. The accepted page instead watches for lost activation and for mouse
 * presses elsewhere in the program, and hides itself on either.
 */
#include "gui/app/home_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/app/app_texts.h"
#include "gui/qt_text.h"

namespace {

QPlainTextEdit* Page(const std::u16string& text, QWidget* parent) {
    auto* page = new QPlainTextEdit(parent);
    page->setReadOnly(true);
    page->setPlainText(Qs(text));
    return page;
}

}  // namespace

xFrmHomePage::xFrmHomePage(const std::u16string& agreementText, bool accepted, xPrompter& prompter, QWidget* parent)
    : QDialog(parent), accepted_(accepted), prompter_(prompter) {
    setWindowTitle(QStringLiteral("Taliko 主页"));
    tabs_ = new QTabWidget(this);
    tabs_->addTab(Page(AgreementPageText(agreementText), tabs_), QStringLiteral("使用协议"));
    tabs_->addTab(Page(UpdatesText(), tabs_), QStringLiteral("功能更新"));
    tabs_->addTab(Page(HelpText(), tabs_), QStringLiteral("帮助"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    // In accepted mode this block is skipped and agree_, ok_ and cancel_ stay null; okPressed
    // relies on agree_ and is connected only here.
    if (!accepted_) {
        agree_ = new QCheckBox(QStringLiteral("我已阅读并同意本软件使用协议"), this);
        ok_ = new QPushButton(QStringLiteral("确定"), this);
        cancel_ = new QPushButton(QStringLiteral("取消"), this);
        ok_->setDefault(true);
        auto* row = new QHBoxLayout;
        row->addWidget(agree_);
        row->addStretch(1);
        row->addWidget(ok_);
        row->addWidget(cancel_);
        layout->addLayout(row);
        connect(ok_, &QPushButton::clicked, this, [this] { okPressed(); });
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    }
    resize(720, 520);
    // The filter is installed only for the accepted page, so a click elsewhere cannot hide a page
    // that still waits for an answer.
    if (accepted_) qApp->installEventFilter(this);
}

void xFrmHomePage::okPressed() {
    if (!agree_->isChecked()) {
        prompter_.Message(u"请同意并接受本软件使用协议");
        return;
    }
    accept();
}

void xFrmHomePage::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // ActivationChange comes both on gaining and on losing activation, hence the test of
    // isActiveWindow.
    if (event->type() == QEvent::ActivationChange && accepted_ && isVisible() && !isActiveWindow()) hide();
}

bool xFrmHomePage::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application sees events for objects that are not widgets too, so
    // isWidgetType must be tested before the cast below.
    if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::NonClientAreaMouseButtonPress) &&
        watched->isWidgetType() && isVisible()) {
        // A press in a window of the page's own (a message box it shows) leaves it alone.
        bool own = false;
        // Climbs from the pressed window through its parents: a message box whose parent is the
        // page reaches the page in the second round.
        for (const QWidget* w = static_cast<QWidget*>(watched)->window(); w && !own; w = w->parentWidget()) {
            own = w == this;
        }
        if (!own) hide();
    }
    return QDialog::eventFilter(watched, event);
}
