/*
 * Puts a script editor and a console into one dialog and passes what the user enters to the script
 * manager. Text to run comes from the command line or the code page; both are converted to UTF-16
 * and end in StartTask, and F5, the context menu and the button share one path through runCode.
 * Output comes back separately, through appendLine. The editor reserves space left of its viewport
 * for a child widget, which hands its painting back to the editor, so both work from the same text
 * layout.
 */
#include "gui/script/frm_script_console.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/qt_text.h"
#include "gui/terminal/term_font.h"
#include "script/script_task.h"

namespace {

// Limits how many blocks one margin paint walks; the walk ends sooner once it passes the bottom of
// the area to repaint.
constexpr int kMaxMarginLines = 180;

// Forwards its painting because the block geometry calls are protected members of QPlainTextEdit,
// reachable from the pad but not from here. The pad is its parent and so deletes it.
class Margin : public QWidget {
public:
    explicit Margin(xScriptCodePad* pad) : QWidget(pad), pad_(pad) {}
    QSize sizeHint() const override { return {pad_->marginWidth(), 0}; }

protected:
    void paintEvent(QPaintEvent* event) override { pad_->paintMargin(event); }

private:
    xScriptCodePad* pad_;
};

}  // namespace

// Has to stay zero-terminated: the constructor passes it to QString::fromUtf16 without a length.
const char16_t* const xFrmScriptConsole::kSampleScript =
    u"\nfun f11 = {\n\tvar i = 0\n\tvar m = 0\n\tloop {\n\t\ti = i + 1\n\t\tm = m + i\n\t\tif i >= n\n\t\tiftrue break\n\t}\n"
    u"\treturn [m]\n}\n\nvar n = 100\n//调用f11函数\nsh 调用直接定义的f11函数的返回值 : [f11] ";

// ---- the code pad --------------------------------------------------------------------------------

xScriptCodePad::xScriptCodePad(QWidget* parent) : QPlainTextEdit(parent), margin_(new Margin(this)) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // Script text lines up as in the terminal: the terminal's monospaced face, at the size of the
    // window's other text.
    QFont code = TerminalFont(QString(), 0, false, false);
    // pointSizeF() is -1 for a font whose size was set in pixels; 10 points are used then.
    code.setPointSizeF(font().pointSizeF() > 0 ? font().pointSizeF() : 10);
    setFont(code);
    // Tab stops are measured in pixels, so this has to follow setFont: with a space 8 pixels wide
    // a tab stop is 32.
    setTabStopDistance(fontMetrics().horizontalAdvance(QLatin1Char(' ')) * 4);
    // The new left margin resizes the viewport, and that resize reaches resizeEvent, which fits
    // the margin widget to the same width.
    connect(this, &QPlainTextEdit::blockCountChanged, this, [this] { setViewportMargins(marginWidth(), 0, 0, 0); });
    // A non-zero dy means the text scrolled: the painted numbers are shifted and just the
    // uncovered strip is drawn again. Otherwise the strip beside the changed text is repainted.
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
        if (dy) margin_->scroll(0, dy);
        else margin_->update(0, rect.y(), margin_->width(), rect.height());
    });
    // Sets the first width directly, since a new pad holds one block and no count change has been
    // signalled yet.
    setViewportMargins(marginWidth(), 0, 0, 0);
}

// Room for at least three digits plus 8 pixels, so the text doesn't shift while a script is short.
// With digits 7 pixels wide, 50 lines give 8 + 21 = 29 and 1234 lines give 8 + 28 = 36.
int xScriptCodePad::marginWidth() const {
    int digits = 1;
    for (int n = std::max(1, blockCount()); n >= 10; n /= 10) ++digits;
    return 8 + fontMetrics().horizontalAdvance(QLatin1Char('9')) * std::max(3, digits);
}

void xScriptCodePad::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    const QRect r = contentsRect();
    margin_->setGeometry(QRect(r.left(), r.top(), marginWidth(), r.height()));
}

// Call this just from the margin's own paint event, because the painter opens on that widget.
void xScriptCodePad::paintMargin(QPaintEvent* event) {
    QPainter painter(margin_);
    painter.fillRect(event->rect(), palette().color(QPalette::AlternateBase));
    painter.setPen(palette().color(QPalette::PlaceholderText));
    QTextBlock block = firstVisibleBlock();
    // contentOffset turns document coordinates into viewport ones; the margin starts at the same
    // height as the viewport, so they serve there unchanged.
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    // The numbers of up to 180 lines from the first visible one.
    for (int shown = 0; block.isValid() && shown < kMaxMarginLines && top <= event->rect().bottom(); ++shown) {
        const int height = qRound(blockBoundingRect(block).height());
        if (block.isVisible() && top + height >= event->rect().top())
            painter.drawText(0, top, margin_->width() - 4, fontMetrics().height(), Qt::AlignRight,
                             QString::number(block.blockNumber() + 1));
        block = block.next();
        top += height;
    }
}

// Without a selection that spans lines, a tab is typed at the cursor and replaces whatever is
// selected. Qt marks line ends in selectedText() with the paragraph separator, not "\n", hence the
// test for it.
void xScriptCodePad::indentSelection() {
    QTextCursor c = textCursor();
    if (!c.hasSelection() || !c.selectedText().contains(QChar::ParagraphSeparator)) {
        insertPlainText(QStringLiteral("\t"));
        return;
    }
    // A tab at the start of every selected line; the selection stays over the same lines.
    const int start = c.selectionStart(), end = c.selectionEnd();
    QTextBlock first = document()->findBlock(start), last = document()->findBlock(end);
    // A selection ending at the very start of a line doesn't cover that line. In "ab\ncd\nef" with
    // 0 to 6 selected, position 6 starts "ef", so the last line indented is "cd".
    if (end == last.position() && last != first) last = last.previous();
    // Groups the tabs into a single undo step.
    c.beginEditBlock();
    int added = 0;
    for (QTextBlock b = first; b.isValid(); b = b.next()) {
        QTextCursor at(b);
        at.insertText(QStringLiteral("\t"));
        ++added;
        if (b == last) break;
    }
    c.endEditBlock();
    QTextCursor sel(document());
    sel.setPosition(first.position());
    // Each tab went in at or before the old end and moved it by one: in the example above, two
    // tabs turn 6 into 8, still the start of "ef".
    sel.setPosition(end + added, QTextCursor::KeepAnchor);
    setTextCursor(sel);
}

// Keys handled here return before the base class sees them, otherwise it would act on them as
// well.
void xScriptCodePad::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F5) {
        emit runRequested();
        return;
    }
    if (event->key() == Qt::Key_Tab && event->modifiers() == Qt::NoModifier) {
        indentSelection();
        return;
    }
    if (event->key() == Qt::Key_Insert && event->modifiers() == Qt::ShiftModifier) {
        paste();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void xScriptCodePad::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(QStringLiteral("代码编辑"), this);
    menu.addAction(QStringLiteral("运行 F5"), this, [this] { emit runRequested(); });
    menu.addSeparator();
    menu.addAction(QStringLiteral("复制 CTRL+C"), this, &QPlainTextEdit::copy);
    menu.addAction(QStringLiteral("粘贴 CTRL+V"), this, &QPlainTextEdit::paste);
    menu.addAction(QStringLiteral("剪切 CTRL+X"), this, &QPlainTextEdit::cut);
    menu.addAction(QStringLiteral("删除 Delete"), this, [this] { textCursor().removeSelectedText(); });
    menu.addAction(QStringLiteral("全选 CTRL+A"), this, &QPlainTextEdit::selectAll);
    menu.addAction(QStringLiteral("制表符 TAB"), this, [this] { indentSelection(); });
    menu.exec(event->globalPos());
}

// ---- the dialog ----------------------------------------------------------------------------------

xFrmScriptConsole::xFrmScriptConsole(xScriptManager& scripts, QWidget* parent) : QDialog(parent), scripts_(scripts) {
    setWindowTitle(QStringLiteral("Taliko 脚本任务管理器"));
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    pause_ = new QPushButton(QStringLiteral("全部暂停"), this);
    auto* stop = new QPushButton(QStringLiteral("全部停止"), this);
    auto* vars = new QPushButton(QStringLiteral("所有变量"), this);
    auto* runCodeButton = new QPushButton(QStringLiteral(">运行"), this);
    for (QPushButton* b : {pause_, stop, vars, runCodeButton}) {
        // Buttons in a QDialog are auto-default, so Enter in the command line would also click one
        // of them.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch();
    layout->addLayout(buttons);

    tabs_ = new QTabWidget(this);
    auto* consolePage = new QWidget(tabs_);
    auto* consoleLayout = new QVBoxLayout(consolePage);
    output_ = new QTextEdit(consolePage);
    output_->setReadOnly(true);
    output_->setLineWrapMode(QTextEdit::WidgetWidth);
    // Once the limit is reached the oldest lines are dropped as new ones arrive.
    output_->document()->setMaximumBlockCount(kMaxConsoleLines);
    consoleLayout->addWidget(output_);
    auto* inputRow = new QHBoxLayout;
    inputRow->addWidget(new QLabel(QStringLiteral(">"), consolePage));
    command_ = new QComboBox(consolePage);
    command_->setEditable(true);
    // Stops the combo box from storing the text itself on Enter; runCommand adds it to the list.
    command_->setInsertPolicy(QComboBox::NoInsert);
    command_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    for (const char* preset : {"TrigList ", "TrigAdd ", "TrigEdit ", "TrigDelete ", "TunnelStart ", "TunnelStop ",
                               "TunnelList ", "TunnelAdd ", "TunnelEdit ", "TunnelDelete "})
        command_->addItem(QString::fromUtf8(preset));
    // Adding the first item to an empty combo box makes it current, so both selection and text are
    // cleared to start with a blank input.
    command_->setCurrentIndex(-1);
    command_->setEditText(QString());
    inputRow->addWidget(command_);
    auto* run = new QPushButton(QStringLiteral("运行"), consolePage);
    auto* clear = new QPushButton(QStringLiteral("清除"), consolePage);
    for (QPushButton* b : {run, clear}) {
        b->setAutoDefault(false);
        inputRow->addWidget(b);
    }
    consoleLayout->addLayout(inputRow);
    tabs_->addTab(consolePage, QStringLiteral("控制台"));

    code_ = new xScriptCodePad(tabs_);
    code_->setPlainText(QString::fromUtf16(kSampleScript));
    tabs_->addTab(code_, QStringLiteral("代码"));
    layout->addWidget(tabs_);

    connect(pause_, &QPushButton::clicked, this, [this] { togglePause(); });
    connect(stop, &QPushButton::clicked, this, [this] { scripts_.StopAllButton(); });
    connect(vars, &QPushButton::clicked, this, [this] { scripts_.ShowVariables(); });
    connect(runCodeButton, &QPushButton::clicked, this, [this] { runCode(); });
    connect(code_, &xScriptCodePad::runRequested, this, [this] { runCode(); });
    connect(run, &QPushButton::clicked, this, [this] { runCommand(); });
    connect(clear, &QPushButton::clicked, output_, &QTextEdit::clear);
    connect(command_->lineEdit(), &QLineEdit::returnPressed, this, [this] { runCommand(); });
}

// The end position is tested before inserting, because the insertion raises the maximum. A reader
// who has scrolled up is left in place. Writing through a separate cursor leaves the user's own
// selection alone.
void xFrmScriptConsole::appendLine(const std::u16string& line) {
    QScrollBar* bar = output_->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum() - 2;
    QTextCursor c(output_->document());
    c.movePosition(QTextCursor::End);
    c.insertText(QStringLiteral("\n") + Qs(line));
    if (atEnd) bar->setValue(bar->maximum());
}

// The text is copied before the field is cleared, then put at the top of the list; a repeated
// command is listed again. Just an empty field is ignored, spaces alone still start a task.
void xFrmScriptConsole::runCommand() {
    const QString text = command_->currentText();
    if (text.isEmpty()) return;
    command_->insertItem(0, text);
    command_->setCurrentIndex(-1);
    command_->setEditText(QString());
    scripts_.StartTask(U16s(text));
}

void xFrmScriptConsole::runCode() {
    // Shows the console, the first tab added, before the task starts so that its output is in
    // view.
    tabs_->setCurrentIndex(0);
    scripts_.StartTask(U16s(code_->toPlainText()));
}

// The button's label is the only record of the state here: it names the next action, so "全部暂停"
// means a click pauses. The text compared and the texts set must stay identical, or the toggle
// sticks.
void xFrmScriptConsole::togglePause() {
    const bool pause = pause_->text() == QStringLiteral("全部暂停");
    scripts_.PauseButton(pause);
    pause_->setText(pause ? QStringLiteral("恢复运行") : QStringLiteral("全部暂停"));
}

void xFrmScriptConsole::closeEvent(QCloseEvent* event) {
    // Ignoring the event refuses the close itself; hiding instead keeps the output, the code and
    // the command list for the next showing.
    event->ignore();
    hide();
    if (closed_) closed_();
}
