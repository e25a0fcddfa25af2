/*
 * Builds the widgets around the command line and the quick-command buttons and passes user actions
 * on to the owner's callbacks. In the command window, line_ decides which form is active, and the
 * same flag picks the edit widget to read and write; text leaves through sendNow, which refreshes
 * the history list before it calls the send hook. In a quick-command pane, rebuild turns the list
 * into one tab bar per group, and each tab carries its button's index in the whole list. Clicks
 * and edits travel back as that index and are looked up again in the list when they are used. The
 * editing dialog changes nothing itself: editButton reads its outcome, changes the list, rebuilds
 * the bars and then reports the change.
 */
#include "gui/terminal/command_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "base/prompter.h"
#include "gui/qt_text.h"

// ---------------------------------------------------------------------------------------------
// xMyCmdBar

xMyCmdBar::xMyCmdBar(Hooks hooks, xPrompter& prompter, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), prompter_(prompter) {
    combo_ = new QComboBox(this);
    combo_->setEditable(true);
    // The list is filled only from line_.history() in sendNow, so a row number can be handed to
    // line_.pick as it is. If the combo box inserted entries itself, rows and history would drift
    // apart.
    combo_->setInsertPolicy(QComboBox::NoInsert);
    combo_->setMaxVisibleItems(20);
    // The combo box keeps the focus and hands keys to its line edit itself, so its keys are
    // looked at on the combo box (and on the line edit, for keys sent to it directly).
    combo_->installEventFilter(this);
    // The multi-line editor gets no filter, so Enter there adds a line break and Up and Down move
    // the cursor.
    combo_->lineEdit()->installEventFilter(this);
    // Choosing an entry from the list puts it into the edit; its exact text stays behind it.
    connect(combo_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (index < 0) return;
        if (auto entry = line_.pick(static_cast<std::size_t>(index))) combo_->setEditText(Qs(*entry));
    });
    text_ = new QPlainTextEdit(this);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    multi_ = new QCheckBox(QStringLiteral("多行"), this);
    connect(multi_, &QCheckBox::toggled, this, [this](bool on) { setMultiLine(on); });
    send_ = new QPushButton(QStringLiteral("发送"), this);
    connect(send_, &QPushButton::clicked, this, [this] { sendNow(false); });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    auto* edits = new QVBoxLayout;
    edits->setContentsMargins(0, 0, 0, 0);
    edits->addWidget(combo_);
    edits->addWidget(text_);
    row->addLayout(edits, 1);
    row->addWidget(send_, 0, Qt::AlignTop);
    row->addWidget(multi_, 0, Qt::AlignTop);
    showForm(false);
}

QLineEdit* xMyCmdBar::lineEdit() const { return combo_->lineEdit(); }

// Changes only what is visible and how the layout treats it. The form itself is held by line_, so
// callers switch that first and then call this with the same value.
void xMyCmdBar::showForm(bool multiLine) {
    // One line keeps the pane low; the editor may take what the window gives it.
    combo_->setVisible(!multiLine);
    text_->setVisible(multiLine);
    setSizePolicy(QSizePolicy::Preferred, multiLine ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    setFocusProxy(multiLine ? static_cast<QWidget*>(text_) : static_cast<QWidget*>(combo_));
    // The dock is the parent from construction on, so this already applies when the constructor
    // calls showForm(false).
    if (auto* dock = qobject_cast<QDockWidget*>(parentWidget())) {
        // The dock needs the policy as well as the bar. With a line spacing of 16 pixels the
        // multi-line minimum is 16 * 5 + 40 = 120 pixels; 0 lifts the minimum again for the single
        // line.
        dock->setSizePolicy(QSizePolicy::Preferred, multiLine ? QSizePolicy::Expanding : QSizePolicy::Fixed);
        // A few lines at least in the multi-line form.
        dock->setMinimumHeight(multiLine ? QFontMetrics(text_->font()).lineSpacing() * 5 + 40 : 0);
    }
    updateGeometry();
}

std::u16string xMyCmdBar::editText() const {
    return line_.multiLine() ? U16s(text_->toPlainText()) : U16s(combo_->currentText());
}

void xMyCmdBar::setEditText(const std::u16string& text) {
    if (line_.multiLine()) text_->setPlainText(Qs(text));
    else combo_->setEditText(Qs(text));
}

void xMyCmdBar::setMultiLine(bool on) {
    if (on == line_.multiLine()) return;
    // The text is read from the widgets directly, not through editText(), because that method
    // follows line_ and line_ is changing form in this very call.
    const std::u16string converted = line_.switchForm(on, on ? U16s(combo_->currentText()) : U16s(text_->toPlainText()));
    {
        // The check box calls this method when toggled, so its signal is held back while it is set
        // to match a switch made from code.
        const QSignalBlocker block(multi_);
        multi_->setChecked(on);
    }
    if (on) {
        text_->setPlainText(Qs(converted));
        showForm(true);
    } else {
        combo_->setEditText(Qs(converted));
        showForm(false);
    }
}

void xMyCmdBar::focusEdit() {
    QWidget* edit = line_.multiLine() ? static_cast<QWidget*>(text_) : static_cast<QWidget*>(combo_);
    edit->setFocus(Qt::OtherFocusReason);
}

// Takes the text from the active form, refreshes the history list, hands the text to the send hook
// and last clears or selects the edit. The text sent is what takeForSending returns, which need
// not equal the raw edit text.
void xMyCmdBar::sendNow(bool byEnter) {
    const std::u16string edit = editText();
    const std::u16string text = line_.takeForSending(edit);
    // The list shows the history, newest last.
    const auto history = line_.history();
    // clear() also empties the line edit, so the typed text is put back once the list is filled.
    // In the multi-line form the hidden combo box is left empty.
    combo_->blockSignals(true);
    combo_->clear();
    for (const auto& h : history) combo_->addItem(Qs(h));
    combo_->setEditText(line_.multiLine() ? QString() : Qs(edit));
    combo_->blockSignals(false);
    if (hooks_.send) hooks_.send(text, byEnter);
    // Asked after sending, so the answer is the one in force at that moment. Without this hook the
    // text stays and is selected, so the next typed character replaces it.
    const bool clear = hooks_.clearAfterSend && hooks_.clearAfterSend();
    if (line_.multiLine()) {
        if (clear) text_->clear();
        else text_->selectAll();
    } else {
        if (clear) combo_->setEditText(QString());
        else combo_->lineEdit()->selectAll();
    }
}

// Puts routed text into the edit and either sends it at once or leaves it there with the focus.
// line_.place decides the form and fills `edit`, so it must run before setEditText, which picks
// its widget by that form.
void xMyCmdBar::placeText(const std::u16string& text, bool sendAtOnce) {
    std::u16string edit;
    const bool wasMulti = line_.multiLine();
    line_.place(text, edit);
    // A change of form here is treated as one to the multi-line form. The box's signal is blocked
    // because setMultiLine would act on the edit's old text.
    if (line_.multiLine() != wasMulti) {
        const QSignalBlocker block(multi_);
        multi_->setChecked(true);
        showForm(true);
    }
    setEditText(edit);
    // Tested on the text as it arrived, not on `edit`: "ls\npwd" brings up the message, a plain
    // "ls" only gets the focus. Text sent at once shows no message.
    const bool lines = text.find_first_of(u"\r\n") != std::u16string::npos;
    if (sendAtOnce) {
        sendNow(false);
        return;
    }
    if (lines) prompter_.Message(kPastedToCommandWindow);
    focusEdit();
}

// Handles Enter, Up and Down for the single-line form. Returning true ends the key's handling, so
// the combo box neither acts on Enter nor steps through its own list with the arrows; other keys
// go on as usual.
bool xMyCmdBar::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == combo_ || watched == combo_->lineEdit()) && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                sendNow(true);
                return true;
            case Qt::Key_Up:
                // With nothing older the edit keeps its text, but the key is still used up.
                if (auto older = line_.older()) combo_->setEditText(Qs(*older));
                return true;
            case Qt::Key_Down:
                // Going down past the newest entry empties the edit.
                if (auto newer = line_.newer()) combo_->setEditText(Qs(*newer));
                else combo_->setEditText(QString());
                return true;
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

xMyDockCmdBar::xMyDockCmdBar(xMyCmdBar::Hooks hooks, xPrompter& prompter, QWidget* parent)
    : QDockWidget(QStringLiteral("命令窗口"), parent) {
    // QMainWindow::saveState and restoreState recognise a dock by its object name, so changing it
    // loses the saved position.
    setObjectName(QStringLiteral("commandWindow"));
    // Neither movable nor floatable is set, so the user can close the window but not drag it away.
    setFeatures(QDockWidget::DockWidgetClosable);
    bar_ = new xMyCmdBar(std::move(hooks), prompter, this);
    setWidget(bar_);
    setFocusProxy(bar_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// ---------------------------------------------------------------------------------------------
// xFrm_QuickCmdEdit

const char16_t* const xFrm_QuickCmdEdit::kHelp =
    u"1、无换行\t勾选时，内容里的换行都将被忽略，换行功能由\\转义实现；\n"
    u"\t\t不勾选时，内容里的换行将由会话选项里的“换行”控制\n"
    u"2、类别为脚本时\"无换行\"和\"\\转义\"不生效;\n"
    u"3、\\转义时：(\\后面跟的不是下面的字符时将直接输出一个\\)\n"
    u"\t\\\\ \t一个\\,    \t\t\\n \tnewline(LF),\t\t\\r \t回车(CR)\n"
    u"\t\\t \tTab制表符,\t\t\\e \tESC,    \t\t\\b \tbackspace";

// Copies the button into the controls; later edits stay in the dialog until the caller fetches
// them with item(). Saving and deleting both end in accept(), so the caller has to look at
// outcome() and not at the result of exec().
xFrm_QuickCmdEdit::xFrm_QuickCmdEdit(const xQuickCmdItem& item, bool isNew, const std::vector<std::u16string>& groups,
                                     xPrompter& prompter, QWidget* parent)
    : QDialog(parent), prompter_(prompter) {
    setWindowTitle(isNew ? QStringLiteral("快捷按钮 - 添加")
                         : Qs(u"快捷按钮 - 编辑 " + QuickCmdGroupOf(item) + u"/" + item.title));
    group_ = new QComboBox(this);
    group_->setEditable(true);
    for (const auto& g : groups) group_->addItem(Qs(g));
    group_->setEditText(Qs(QuickCmdGroupOf(item)));
    title_ = new QLineEdit(Qs(item.title), this);
    type_ = new QComboBox(this);
    type_->addItem(QStringLiteral("字符串"));
    type_->addItem(QStringLiteral("脚本"));
    // A type other than "脚本" is shown as "字符串", and saving then writes that type.
    type_->setCurrentIndex(item.type == u"脚本" ? 1 : 0);
    content_ = new QPlainTextEdit(this);
    content_->setPlainText(Qs(item.content));
    content_->setLineWrapMode(QPlainTextEdit::NoWrap);
    noLineBreak_ = new QCheckBox(QStringLiteral("无换行"), this);
    noLineBreak_->setChecked(item.noLineBreak);
    escape_ = new QCheckBox(QStringLiteral("\\(反斜杠)转义"), this);
    escape_->setChecked(item.escape);
    scriptNote_ = new QLabel(Qs(kScriptNotReady), this);
    scriptNote_->setWordWrap(true);
    auto* help = new QLabel(Qs(kHelp), this);
    help->setTextFormat(Qt::PlainText);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("分组"), group_);
    form->addRow(QStringLiteral("标题"), title_);
    form->addRow(QStringLiteral("类别"), type_);
    form->addRow(QStringLiteral("内容"), content_);
    auto* checks = new QHBoxLayout;
    checks->addWidget(noLineBreak_);
    checks->addWidget(escape_);
    checks->addStretch(1);
    form->addRow(checks);
    form->addRow(scriptNote_);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(QStringLiteral("确定(&A)"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("取消(&X)"), QDialogButtonBox::RejectRole);
    QPushButton* remove = buttons->addButton(QStringLiteral("删除(&E)"), QDialogButtonBox::DestructiveRole);
    // A new button is not in the list yet, so there is nothing to delete.
    remove->setEnabled(!isNew);
    connect(ok, &QPushButton::clicked, this, [this] {
        outcome_ = Saved;
        accept();
    });
    // outcome_ keeps its initial Cancelled here, which tells the caller to leave the list alone.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(remove, &QPushButton::clicked, this, [this] {
        // An answer other than Yes leaves the dialog open with its edits intact.
        if (prompter_.Ask(u"是否确认删除？", xButtons::YesNo, kPromptCaption) != xAnswer::Yes) return;
        outcome_ = Deleted;
        accept();
    });
    connect(type_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { typeChanged(); });

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(help);
    layout->addWidget(buttons);
    // The type was set before its signal was connected, so the first state is applied by hand. It
    // comes before resize because showing or hiding the note changes the height asked for.
    typeChanged();
    resize(560, sizeHint().height());
}

// For a script the two options are disabled, not unchecked, so item() still returns their state
// and switching back to a string restores them.
void xFrm_QuickCmdEdit::typeChanged() {
    const bool script = type_->currentIndex() == 1;
    noLineBreak_->setEnabled(!script);
    escape_->setEnabled(!script);
    scriptNote_->setVisible(script);
}

// Builds a fresh record from the controls. The group name is trimmed and "默认" is stored as an
// empty name, so " 默认 " also ends up empty; title and content are taken as typed.
xQuickCmdItem xFrm_QuickCmdEdit::item() const {
    xQuickCmdItem b;
    b.group = U16s(group_->currentText().trimmed());
    if (b.group == u"默认") b.group.clear();
    b.title = U16s(title_->text());
    // The visible label is the stored value, and the constructor compares against the same word.
    // Translating the labels would change the saved data.
    b.type = U16s(type_->currentText());
    b.content = U16s(content_->toPlainText());
    b.noLineBreak = noLineBreak_->isChecked();
    b.escape = escape_->isChecked();
    return b;
}

// ---------------------------------------------------------------------------------------------
// xFrm_QuickCmdBar

xFrm_QuickCmdBar::xFrm_QuickCmdBar(QWidget* parent) : QTabBar(parent) {
    setExpanding(false);
    setDrawBase(false);
    setUsesScrollButtons(true);
    // A click on a button must not take the keyboard focus away from where the user is typing.
    setFocusPolicy(Qt::NoFocus);
}

// Keeps indexes_ parallel to the tabs. The final "添加按钮" tab has no entry there, so count() is one
// more than indexes_.size() and the last tab must be handled before indexes_ is used.
void xFrm_QuickCmdBar::setButtons(const std::vector<std::pair<std::u16string, std::size_t>>& buttons) {
    while (count() > 0) removeTab(0);
    indexes_.clear();
    for (const auto& [caption, index] : buttons) {
        addTab(caption.empty() ? QStringLiteral(" ") : Qs(caption));
        indexes_.push_back(index);
    }
    addTab(QStringLiteral("添加按钮"));
    setCurrentIndex(-1);
}

// Remembers the tab under a left press for mouseReleaseEvent. A press with another button, or
// beside the tabs, stores -1, and no release can match that.
void xFrm_QuickCmdBar::mousePressEvent(QMouseEvent* event) {
    // Tabs here are buttons: no tab is ever "current", so the base class is not told.
    pressed_ = event->button() == Qt::LeftButton ? tabAt(event->pos()) : -1;
    event->accept();
}

// Fires only when press and release hit the same tab: pressing tab 1 and releasing on tab 2 does
// nothing. With three buttons, tabs 0 to 2 go through indexes_ and tab 3 is the add tab.
void xFrm_QuickCmdBar::mouseReleaseEvent(QMouseEvent* event) {
    const int tab = event->button() == Qt::LeftButton ? tabAt(event->pos()) : -1;
    const int pressed = pressed_;
    // The press is forgotten before a signal goes out, since a slot may open a dialog and rebuild
    // the pane, which replaces this bar.
    pressed_ = -1;
    event->accept();
    if (tab < 0 || tab != pressed) return;
    if (tab == count() - 1) emit addClicked();
    else emit buttonClicked(indexes_[static_cast<std::size_t>(tab)]);
}

void xFrm_QuickCmdBar::contextMenuEvent(QContextMenuEvent* event) {
    const int tab = tabAt(event->pos());
    // The add tab and the empty space beside the tabs have no menu.
    if (tab < 0 || tab >= count() - 1) return;
    QMenu menu(this);
    QAction* edit = menu.addAction(QStringLiteral("编辑"));
    if (menu.exec(event->globalPos()) == edit) emit editRequested(indexes_[static_cast<std::size_t>(tab)]);
}

// ---------------------------------------------------------------------------------------------
// xFrm_QuickCmdBarFrame

xFrm_QuickCmdBarFrame::xFrm_QuickCmdBarFrame(Hooks hooks, xPrompter& prompter, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), prompter_(prompter) {
    chooser_ = new QComboBox(this);
    chooser_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    bars_ = new QStackedWidget(this);
    // Row i of the chooser belongs to page i of bars_, because rebuild adds both in the same loop.
    connect(chooser_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
        if (index >= 0 && index < bars_->count()) bars_->setCurrentIndex(index);
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->addWidget(chooser_, 0, Qt::AlignVCenter);
    row->addWidget(bars_, 1, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Calls hooks_.list without checking it, so that hook must be set by now; send and modified
    // may be left empty.
    rebuild();
}

xFrm_QuickCmdBar* xFrm_QuickCmdBarFrame::currentBar() const {
    // The cast holds because rebuild is where pages are added, and it adds only xFrm_QuickCmdBar
    // objects.
    return static_cast<xFrm_QuickCmdBar*>(bars_->currentWidget());
}

// Throws all bars away and builds them anew from the list. The chosen group is kept by name, not
// by row, because groups may appear, vanish or move; if its name is gone the first group is shown.
void xFrm_QuickCmdBarFrame::rebuild() {
    const QString current = chooser_->currentText();
    const std::vector<xQuickCmdItem>& list = hooks_.list();
    groups_ = QuickCmdGroups(list);
    // An empty list still gets one group, so there is a bar with its add tab to start from.
    if (groups_.empty()) groups_.push_back(u"默认");
    // Clearing and filling the chooser would otherwise switch pages half-way. As its signal is
    // blocked, the page is set by hand at the end.
    const QSignalBlocker block(chooser_);
    chooser_->clear();
    while (bars_->count() > 0) {
        QWidget* w = bars_->widget(0);
        bars_->removeWidget(w);
        // The rebuild can run inside a slot called by one of these bars, so deletion waits until
        // control is back in the event loop.
        w->deleteLater();
    }
    for (const auto& group : groups_) {
        std::vector<std::pair<std::u16string, std::size_t>> buttons;
        // The index counts through the whole list, not the group. For buttons of groups A, B, A,
        // the bar of A holds indexes 0 and 2.
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (QuickCmdGroupOf(list[i]) == group) buttons.emplace_back(list[i].title, i);
        }
        auto* bar = new xFrm_QuickCmdBar(bars_);
        bar->setButtons(buttons);
        connect(bar, &xFrm_QuickCmdBar::buttonClicked, this, [this](std::size_t i) {
            // The list is fetched anew at the click, and an index it no longer reaches is ignored.
            const auto& items = hooks_.list();
            if (i < items.size() && hooks_.send) hooks_.send(items[i]);
        });
        connect(bar, &xFrm_QuickCmdBar::addClicked, this, [this] { editButton(0, true); });
        connect(bar, &xFrm_QuickCmdBar::editRequested, this, [this](std::size_t i) { editButton(i, false); });
        bars_->addWidget(bar);
        chooser_->addItem(Qs(group));
    }
    const int keep = chooser_->findText(current);
    chooser_->setCurrentIndex(keep >= 0 ? keep : 0);
    bars_->setCurrentIndex(chooser_->currentIndex());
}

// Edits a copy of the button in a modal dialog and writes the result back to the list. For a new
// button listIndex is not used, and the group starts as the one now shown.
void xFrm_QuickCmdBarFrame::editButton(std::size_t listIndex, bool isNew) {
    std::vector<xQuickCmdItem>& list = hooks_.list();
    xQuickCmdItem item;
    if (isNew) {
        item.type = u"字符串";
        item.group = U16s(chooser_->currentText());
        if (item.group == u"默认") item.group.clear();
    } else {
        if (listIndex >= list.size()) return;
        item = list[listIndex];
    }
    xFrm_QuickCmdEdit dialog(item, isNew, groups_, prompter_, this);
    dialog.exec();
    // The list may have changed while the dialog was open (another pane of the same list).
    std::vector<xQuickCmdItem>& now = hooks_.list();
    switch (dialog.outcome()) {
        case xFrm_QuickCmdEdit::Saved:
            if (isNew) now.push_back(dialog.item());
            else if (listIndex < now.size()) now[listIndex] = dialog.item();
            break;
        case xFrm_QuickCmdEdit::Deleted:
            if (!isNew && listIndex < now.size()) now.erase(now.begin() + static_cast<std::ptrdiff_t>(listIndex));
            break;
        // Cancelling skips both the rebuild and the modified hook.
        case xFrm_QuickCmdEdit::Cancelled: return;
    }
    if (dialog.outcome() == xFrm_QuickCmdEdit::Saved) {
        const QString group = Qs(QuickCmdGroupOf(dialog.item()));
        rebuild();
        const int index = chooser_->findText(group);
        // rebuild returned to the group shown before, but the saved button may be in another. The
        // chooser's signal works again here, so the page follows the row.
        if (index >= 0) chooser_->setCurrentIndex(index);
    } else {
        rebuild();
    }
    if (hooks_.modified) hooks_.modified();
}

xMyDockQuickCmdBar::xMyDockQuickCmdBar(const QString& title, xFrm_QuickCmdBarFrame::Hooks hooks, xPrompter& prompter,
                                       QWidget* parent)
    : QDockWidget(title, parent) {
    frame_ = new xFrm_QuickCmdBarFrame(std::move(hooks), prompter, this);
    setWidget(frame_);
    // Like the frame inside it, the pane keeps the height of its row of buttons and does not take
    // spare space.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}
