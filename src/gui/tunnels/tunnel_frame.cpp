/*
 * Lists, edits, starts and stops a session's SSH tunnels, with one tab page for each of three
 * kinds. Kind 1 listens on the server, kinds 0 and 2 on this machine, and kind 2 has no fixed
 * target. The edit dialog works on its own copy of a record; after it is accepted, the page writes
 * the result into the session's list and then starts the tunnel if asked. Change reports reach the
 * pages through a callback that the manager window sets and its destructor removes. Tunnels are
 * found by id, ignoring case.
 */
#include "gui/tunnels/tunnel_frame.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/prompter.h"
#include "base/text.h"
#include "gui/qt_text.h"
#include "settings/session_info.h"
#include "tunnels/tunnel_control.h"

namespace {

QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }
std::u16string U(const QString& s) { return s.toStdU16String(); }

// Indexed by tunnel kind, so the order must stay local, server, Socks.
const char16_t* kHelp[3] = {
    u"本地网络设备可访问本机监听IP和端口。达到访问服务器端网络资源的目的",
    u"服务器端网络设备可访问服务器监听IP和端口，达到访问本端网络资源的目的",
    u"此版本仅支持Socks4， 本地网络设备可访问本机监听IP和端口，达到访问服务器端网络资源的目的",
};

// A button added to a row of buttons; Enter in the window's fields presses none of them.
QPushButton* AddButton(QHBoxLayout* row, const QString& text) {
    auto* b = new QPushButton(text);
    b->setAutoDefault(false);
    row->addWidget(b);
    return b;
}

// The titles must match the cells refill() adds: seven for kinds 0 and 1, five for kind 2. The id
// must stay in column 0, where selectedId, recordChanged and startOrStopAll read it.
QStringList Columns(int kind) {
    if (kind == 0) return {"名称", "状态", "本机监听IP", "端口", "远程目标IP", "端口", "描述"};
    if (kind == 1) return {"名称", "状态", "服务器监听IP", "端口", "本地目标IP", "端口", "描述"};
    return {"名称", "状态", "本机监听IP", "端口", "描述"};
}

QString Port(int port) { return QString::number(port); }

// The log as the box shows it, one message a line.
QString LogText(const std::u16string& log) { return Q(log); }

// Enter in a one-line field moves on to the next field.
class xNextOnEnter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                if (auto* w = qobject_cast<QWidget*>(watched)) {
                    // The next widget that takes the focus from the keyboard: labels are skipped.
                    QWidget* next = w->nextInFocusChain();
                    // The focus chain is a ring, so the search ends at w itself if no other widget
                    // qualifies.
                    while (next != w && !((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() &&
                                          next->isVisibleTo(w->window()) && w->window()->isAncestorOf(next)))
                        next = next->nextInFocusChain();
                    // The Tab reason makes a line edit select its whole text, just as if the user
                    // had pressed Tab.
                    next->setFocus(Qt::TabFocusReason);
                }
                // The key is consumed here, so the dialog doesn't see Enter and act on it.
                return true;
            }
        }
        return false;
    }
};

}  // namespace

// ---- editor

xFrmTunnelEdit::xFrmTunnelEdit(xTunnelControl& control, xPrompter& prompter, TunnelRecord record, bool isNew,
                               QWidget* parent)
    : QDialog(parent), control_(control), prompter_(prompter), record_(std::move(record)), isNew_(isNew) {
    // store() overwrites record_.id with the typed id, while the control knows the tunnel by its
    // old one. Running checks and Stop therefore use this copy.
    originalId_ = record_.id;
    const int kind = record_.kind;
    setWindowTitle(kind == 0 ? "正向隧道编辑" : kind == 1 ? "反向隧道编辑" : "Socks动态隧道编辑");
    auto* form = new QFormLayout;
    status_ = new QLabel;
    form->addRow(status_);
    auto* filter = new xNextOnEnter(this);
    // Adds a labelled one-line field with the Enter filter. The description box below is made
    // without it, so Enter starts a new line there.
    auto line = [&](const QString& label, const QString& value) {
        auto* e = new QLineEdit(value);
        e->installEventFilter(filter);
        form->addRow(label, e);
        return e;
    };
    if (kind == 1) {
        ip_ = line("服务器监听IP", Q(record_.remoteListenIp));
        listenPort_ = line("服务器监听端口", Port(record_.remoteListenPort));
        targetIp_ = line("本地目标地址", Q(record_.localTargetIp));
        targetPort_ = line("本地目标端口", Port(record_.localTargetPort));
    } else {
        ip_ = line("本机监听IP", Q(record_.localListenIp));
        listenPort_ = line("本机监听端口", Port(record_.localListenPort));
        // Kind 2 gets no target fields, which is why store() tests targetIp_ and targetPort_
        // before using them.
        if (kind == 0) {
            targetIp_ = line("远程目标地址", Q(record_.remoteTargetIp));
            targetPort_ = line("远程目标端口", Port(record_.remoteTargetPort));
        }
    }
    // The placeholder is a hint and isn't stored: a field left empty gives an empty address in the
    // record.
    ip_->setPlaceholderText(kind == 1 ? "localhost" : "127.0.0.1");
    id_ = line("隧道标识", Q(record_.id));
    description_ = new QPlainTextEdit(Q(record_.description));
    description_->setMaximumHeight(80);
    form->addRow("描述", description_);

    auto* buttons = new QHBoxLayout;
    QPushButton* start = AddButton(buttons, "启动");
    QPushButton* stop = AddButton(buttons, "停止");
    QPushButton* remove = AddButton(buttons, "删除");
    QPushButton* ok = AddButton(buttons, "确定");
    QPushButton* cancel = AddButton(buttons, "取消");
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    // Whether the tunnel runs is asked at the click, not when the dialog opens, because it may
    // start or stop in between. If store() fails the dialog stays open with the user's input.
    connect(ok, &QPushButton::clicked, this, [this] {
        if (running()) {
            prompter_.Message(u"隧道正在运行，不允许修改。\n请先停止后再修改。");
            return;
        }
        if (store()) accept();
    });
    connect(start, &QPushButton::clicked, this, [this] {
        if (running()) {
            prompter_.Message(u"隧道已是启动状态");
            return;
        }
        if (!store()) return;
        // The dialog doesn't start the tunnel itself. The page does so after it has put the edited
        // record into the session's list, where the new values then are.
        startRequested_ = true;
        accept();
    });
    connect(stop, &QPushButton::clicked, this, [this] {
        if (running()) control_.Stop(originalId_);
        status_->setText("已停止");
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        if (running()) {
            prompter_.Message(u"隧道已是启动状态，无法删除，请先停止后再删除");
            return;
        }
        if (prompter_.Ask(u"是否确认删除此隧道？", xButtons::YesNo, u"Taliko提示") != xAnswer::Yes) return;
        // Just marks the copy; the page removes the real record when it sees the flag. For a new
        // tunnel, addNew drops the record instead.
        record_.deleteRequested = 1;
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    refreshStatus();
}

// A new record isn't in the session's list yet, so it counts as stopped whatever its proposed id.
bool xFrmTunnelEdit::running() const { return !isNew_ && control_.IsRunning(originalId_); }

void xFrmTunnelEdit::refreshStatus() { status_->setText(running() ? "已启动" : "已停止"); }

// Checks the ports and then the id before it writes anything, so a failed check leaves record_ as
// it was. Each failure shows a message and puts the focus on the field concerned.
bool xFrmTunnelEdit::store() {
    const int kind = record_.kind;
    int listenPort = 0, targetPort = 0;
    if (!ParseTunnelPort(U(listenPort_->text()), listenPort)) {
        prompter_.Message(kind == 1 ? u"请输入正确的服务器监听端口" : u"请输入正确的本机监听端口");
        listenPort_->setFocus();
        return false;
    }
    if (targetPort_ && !ParseTunnelPort(U(targetPort_->text()), targetPort)) {
        prompter_.Message(kind == 1 ? u"请输入正确的本地目标端口" : u"请输入正确的目标端口");
        targetPort_->setFocus();
        return false;
    }
    const std::u16string id = Trim(U(id_->text()));
    // The record being edited, so that keeping its own id isn't taken for a duplicate. It stays
    // null for a new tunnel.
    const TunnelRecord* self = nullptr;
    for (const TunnelRecord& t : control_.Session().Tunnels()) {
        if (!isNew_ && EqualsIgnoreCase(t.id, originalId_)) self = &t;
    }
    const std::u16string problem = TunnelIdProblem(control_.Session().Tunnels(), id, self);
    if (!problem.empty()) {
        prompter_.Message(problem);
        id_->setFocus();
        return false;
    }
    const std::u16string ip = Trim(U(ip_->text()));
    const std::u16string target = targetIp_ ? Trim(U(targetIp_->text())) : u"";
    record_.id = id;
    record_.description = U(description_->toPlainText());
    // Writes just the address fields this kind uses; the others keep the values they came with.
    if (kind == 1) {
        record_.remoteListenIp = ip;
        record_.remoteListenPort = listenPort;
        record_.localTargetIp = target;
        record_.localTargetPort = targetPort;
    } else {
        record_.localListenIp = ip;
        record_.localListenPort = listenPort;
        if (kind == 0) {
            record_.remoteTargetIp = target;
            record_.remoteTargetPort = targetPort;
        }
    }
    return true;
}

// ---- page

xFrmTunnelPage::xFrmTunnelPage(int kind, xTunnelControl& control, xPrompter& prompter, QWidget* parent)
    : QWidget(parent), kind_(kind), control_(control), prompter_(prompter) {
    list_ = new QTreeWidget;
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels(Columns(kind));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->header()->setStretchLastSection(true);
    auto* buttons = new QHBoxLayout;
    QPushButton* startAll = AddButton(buttons, "全部启动");
    QPushButton* stopAll = AddButton(buttons, "全部停止");
    QPushButton* edit = AddButton(buttons, "修改/删除");
    QPushButton* add = AddButton(buttons, "新增");
    buttons->addStretch();
    auto* help = new QLabel(Q(kHelp[kind]));
    help->setWordWrap(true);
    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 3);
    layout->addLayout(buttons);
    layout->addWidget(help);
    layout->addWidget(new QLabel("状态"));
    layout->addWidget(log_, 2);

    connect(startAll, &QPushButton::clicked, this, [this] { startOrStopAll(true); });
    connect(stopAll, &QPushButton::clicked, this, [this] { startOrStopAll(false); });
    connect(edit, &QPushButton::clicked, this, [this] { editSelected(); });
    connect(add, &QPushButton::clicked, this, [this] { addNew(); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { editSelected(); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { showLog(); });
    // Comes last because refill() ends in showLog(), which needs both list_ and log_.
    refill();
}

std::u16string xFrmTunnelPage::selectedId() const {
    const auto items = list_->selectedItems();
    return items.isEmpty() ? std::u16string() : U(items.front()->text(0));
}

void xFrmTunnelPage::refill() {
    // Clearing the list loses the selection, so its id is remembered here and selected again when
    // its row is rebuilt.
    const std::u16string selected = selectedId();
    list_->clear();
    for (const TunnelRecord& t : control_.Session().Tunnels()) {
        if (t.kind != kind_) continue;
        QStringList row{Q(t.id), control_.IsRunning(t.id) ? "运行中" : ""};
        if (kind_ == 1) {
            // A running tunnel on port 0 shows the port the server chose beside it.
            QString port = Port(t.remoteListenPort);
            // A record set to port 0 for which the server chose 40123 shows as "0(40123)". A
            // stopped tunnel shows just the port that was set.
            if (control_.IsRunning(t.id) && t.boundRemotePort && t.boundRemotePort != t.remoteListenPort) {
                port += "(" + Port(t.boundRemotePort) + ")";
            }
            row << Q(t.remoteListenIp) << port << Q(t.localTargetIp) << Port(t.localTargetPort);
        } else {
            row << Q(t.localListenIp) << Port(t.localListenPort);
            if (kind_ == 0) row << Q(t.remoteTargetIp) << Port(t.remoteTargetPort);
        }
        // Line breaks become spaces, so a description of several lines still fits in one row.
        row << Q(ReplaceAll(t.description, u"\n", u" "));
        // Giving list_ as the parent also appends the item to it.
        auto* item = new QTreeWidgetItem(list_, row);
        if (EqualsIgnoreCase(t.id, selected)) item->setSelected(true);
    }
    showLog();
}

// Every page gets each report, but a page rebuilds itself just when it lists that id.
void xFrmTunnelPage::recordChanged(const std::u16string& id) {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        if (!EqualsIgnoreCase(U(item->text(0)), id)) continue;
        refill();
        // refill() has deleted the items this loop was walking, so it must end here.
        return;
    }
}

void xFrmTunnelPage::showLog() {
    const std::u16string id = selectedId();
    for (const TunnelRecord& t : control_.Session().Tunnels()) {
        if (!id.empty() && EqualsIgnoreCase(t.id, id)) {
            log_->setPlainText(LogText(t.log));
            return;
        }
    }
}

void xFrmTunnelPage::startOrStopAll(bool start) {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        // The id is copied out of the row before the call. If the change callback refills the list
        // during Start or Stop, the copy stays valid and the next pass asks the list again.
        const std::u16string id = U(list_->topLevelItem(i)->text(0));
        if (start) control_.Start(id);
        else control_.Stop(id);
    }
    refill();
}

void xFrmTunnelPage::markModified() { control_.Session().SetModified(true); }

void xFrmTunnelPage::editSelected() {
    const std::u16string id = selectedId();
    if (id.empty()) {
        prompter_.Message(u"请选择隧道");
        return;
    }
    edit(id);
}

void xFrmTunnelPage::edit(const std::u16string& id) {
    auto& list = control_.Session().Tunnels();
    auto it = std::find_if(list.begin(), list.end(), [&](const TunnelRecord& t) { return EqualsIgnoreCase(t.id, id); });
    if (it == list.end()) {
        log_->setPlainText("请刷新后再试");
        return;
    }
    // The editor takes the record by value, so nothing in the session changes while the dialog is
    // open, and Cancel needs no undo.
    xFrmTunnelEdit editor(control_, prompter_, *it, false, this);
    if (editor.exec() != QDialog::Accepted) return;
    // The list may have changed while the dialog was open: find the record again.
    it = std::find_if(list.begin(), list.end(), [&](const TunnelRecord& t) { return EqualsIgnoreCase(t.id, id); });
    // The tunnel was removed in the meantime, so there is nowhere to write the result.
    if (it == list.end()) return;
    if (editor.record().deleteRequested) {
        // The control lets go of the tunnel while its record still exists; the record is erased
        // after that.
        control_.Forget(id);
        list.erase(it);
    } else {
        // The log and the bound port may have changed while the dialog was open, and the editor
        // holds the values from its opening. The current ones are kept across the assignment
        // below.
        const std::u16string log = it->log;
        const int bound = it->boundRemotePort;
        *it = editor.record();
        it->log = log;
        it->boundRemotePort = bound;
        it->deleteRequested = 0;
        if (editor.startRequested()) {
            // Uses the id from the updated record, which the user may just have changed; the
            // parameter still holds the old one.
            control_.Start(it->id);
            log_->setPlainText("已请求操作，请稍候刷新可以查看状态");
        }
    }
    markModified();
    refill();
}

void xFrmTunnelPage::addNew() {
    TunnelRecord t;
    t.kind = kind_;
    // The first number tried is one past the rows on this page; the loop below counts on from
    // there if that name is refused.
    int rows = list_->topLevelItemCount() + 1;
    const char16_t* prefix = kind_ == 1 ? u"FD" : u"TD";
    // The proposal skips names already taken.
    auto name = [&] {
        // Pads to three digits: 7 gives "TD007" on a page of kind 0. From four digits on nothing
        // is added, and the test keeps the unsigned 3 - n.size() from wrapping round to a huge
        // length.
        const std::u16string n = ToDecimal(rows);
        return prefix + std::u16string(n.size() < 3 ? 3 - n.size() : 0, u'0') + n;
    };
    while (!TunnelIdProblem(control_.Session().Tunnels(), name(), nullptr).empty()) ++rows;
    t.id = name();
    xFrmTunnelEdit editor(control_, prompter_, t, true, this);
    if (editor.exec() != QDialog::Accepted || editor.record().deleteRequested) return;
    // The record must be in the session's list before Start, which is given nothing but its id.
    control_.Session().Tunnels().push_back(editor.record());
    if (editor.startRequested()) control_.Start(editor.record().id);
    markModified();
    refill();
}

// ---- manager

xFrm_Tunnel::xFrm_Tunnel(xTunnelControl& control, xPrompter& prompter, QWidget* parent)
    : QDialog(parent), control_(control) {
    setWindowTitle("SSH隧道管理");
    tabs_ = new QTabWidget;
    // The index is the tunnel kind: the loop below takes each tab's title from it, so each page
    // must sit at its own kind's place.
    pages_[0] = new xFrm_Tunnel_Direct(control, prompter);
    pages_[1] = new xFrm_Tunnel_Forward(control, prompter);
    pages_[2] = new xFrm_Tunnel_Socks(control, prompter);
    for (int kind = 0; kind < 3; ++kind) tabs_->addTab(pages_[kind], Q(TunnelKindName(kind)));
    auto* buttons = new QHBoxLayout;
    QPushButton* save = AddButton(buttons, "保存");
    QPushButton* refreshButton = AddButton(buttons, "刷新");
    QPushButton* close = AddButton(buttons, "关闭");
    // The stretch goes in front of the buttons and pushes them to the right.
    buttons->insertStretch(0);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addLayout(buttons);
    // Saves nothing itself: it tells the user to save from the terminal window. The prompter is
    // captured by reference and must outlive this window.
    connect(save, &QPushButton::clicked, this, [&prompter] {
        prompter.Message(u"请在会话终端窗口中使用保存功能保存。此处无法执行保存功能。");
    });
    connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // States and logs follow the tunnels as they report.
    control_.SetOnChange([this](const std::u16string& id) {
        for (xFrmTunnelPage* p : pages_) p->recordChanged(id);
    });
    resize(760, 520);
}

// The callback holds this window's pointer, so it must be removed before the window goes, or a
// later report would reach a destroyed object.
xFrm_Tunnel::~xFrm_Tunnel() { control_.SetOnChange(nullptr); }

// Rebuilds every page, so tunnels added elsewhere appear too; recordChanged acts just on ids a
// page already lists.
void xFrm_Tunnel::refresh() {
    for (xFrmTunnelPage* p : pages_) p->refill();
}
