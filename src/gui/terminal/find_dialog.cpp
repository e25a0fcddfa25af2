/*
 * Collects the search text and options, hands them to the view as one request and turns the result
 * into a status line and the choice for the next search. Each search with a new text also updates
 * the list of earlier texts. That update changes the edit box too, so searching_ both refuses a
 * nested search and keeps these changes from resetting the choice.
 */
#include "gui/terminal/find_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QVBoxLayout>

#include "gui/qt_text.h"
#include "gui/terminal/talikoview.h"

// The view is the dialog's Qt parent as well as the target of view_, so it deletes the dialog and
// the reference stays valid for the dialog's life.
xFrmFind::xFrmFind(CTalikoView& view) : QDialog(&view, Qt::Dialog), view_(view) {
    setWindowTitle(QStringLiteral("Taliko会话内容查找"));
    setModal(false);
    // Closing only hides the dialog, so the earlier texts and the options are still there when it
    // is shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);

    text_ = new QComboBox(this);
    text_->setEditable(true);
    text_->setInsertPolicy(QComboBox::NoInsert);
    text_->setMinimumWidth(260);
    findButton_ = new QPushButton(QStringLiteral("查找"), this);
    findButton_->setDefault(true);
    next_ = new QRadioButton(QStringLiteral("查找下一个"), this);
    fromStart_ = new QRadioButton(QStringLiteral("从头开始"), this);
    // Both radio buttons have the same parent, so checking one unchecks the other; the code relies
    // on this and only ever checks.
    fromStart_->setChecked(true);
    direction_ = new QComboBox(this);
    // The order matters: find() reads row 0 as down.
    direction_->addItems({QStringLiteral("向下"), QStringLiteral("向上")});
    matchCase_ = new QCheckBox(QStringLiteral("区分大小写"), this);
    wholeWord_ = new QCheckBox(QStringLiteral("全词匹配"), this);
    wrap_ = new QCheckBox(QStringLiteral("循环查找"), this);
    wrap_->setChecked(true);
    status_ = new QLabel(this);
    status_->setFrameShape(QFrame::StyledPanel);
    status_->setMinimumHeight(status_->fontMetrics().height() + 6);

    auto* top = new QHBoxLayout;
    top->addWidget(text_, 1);
    top->addWidget(findButton_);
    auto* options = new QGridLayout;
    options->addWidget(next_, 0, 0);
    options->addWidget(fromStart_, 0, 1);
    options->addWidget(direction_, 0, 2);
    options->addWidget(matchCase_, 1, 0);
    options->addWidget(wholeWord_, 1, 1);
    options->addWidget(wrap_, 1, 2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(options);
    layout->addWidget(status_);
    setFixedHeight(sizeHint().height());

    connect(findButton_, &QPushButton::clicked, this, [this] { find(); });
    // Enter in the text box presses "查找", the dialog's default button.
    // A new text searches from the top again.
    connect(text_, &QComboBox::editTextChanged, this, [this] {
        // During a search, find() itself changes the edit text while moving it to the top of the
        // list, and that must not count as typing.
        if (!searching_) fromStart_->setChecked(true);
    });
    // Choosing the entry that is already in the edit changes no text, so editTextChanged alone
    // would miss it.
    connect(text_, &QComboBox::activated, this, [this] { fromStart_->setChecked(true); });
}

QString xFrmFind::statusText() const { return status_->text(); }

void xFrmFind::setStatus(const QString& text) { status_->setText(text); }

void xFrmFind::find() {
    if (searching_) {
        setStatus(QStringLiteral("请等待上一个查询完成！"));
        return;
    }
    const QString text = text_->currentText();
    if (text.isEmpty()) {
        setStatus(QStringLiteral("请输入要查找的字符！"));
        return;
    }
    // Set before the list is touched, because fromStart_ is read only afterwards. It is put back
    // on leaving the method.
    const QScopedValueRollback<bool> guard(searching_, true);
    findButton_->setEnabled(false);
    if (text != lastSearched_) {
        // An earlier entry moves to the top instead of appearing twice: with "b", "a" in the list,
        // searching "a" gives "a", "b". The match is exact and case-sensitive, so "A" would be a
        // separate entry.
        const int old = text_->findText(text);
        if (old >= 0) text_->removeItem(old);
        text_->insertItem(0, text);
        text_->setCurrentIndex(0);
        lastSearched_ = text;
    }
    xFindRequest request;
    request.text = U16s(text);
    request.down = direction_->currentIndex() == 0;
    request.fromStart = fromStart_->isChecked();
    request.matchCase = matchCase_->isChecked();
    request.wholeWord = wholeWord_->isChecked();
    request.wrap = wrap_->isChecked();
    switch (view_.findNext(request)) {
        case CTalikoView::FindResult::Found:
            setStatus(Qs(xTermFinder::kFoundText));
            // Pressing the button again now goes on from this hit.
            next_->setChecked(true);
            break;
        case CTalikoView::FindResult::NotFound:
            setStatus(Qs(xTermFinder::kNotFoundText));
            // Without wrapping the choice stays as it was.
            if (wrap_->isChecked()) fromStart_->setChecked(true);
            break;
        // No choice changes here, so the same search can simply be repeated later.
        case CTalikoView::FindResult::Busy:
            setStatus(QStringLiteral("正在接收数据，请稍后再查找。"));
            break;
    }
    findButton_->setEnabled(true);
}
