// The property grid as a person uses it: each kind of row through its own editor, and each change
// reaching the session window (font, colours, theme, size, name) or the global configuration.
#include <QComboBox>
#include <QDockWidget>
#include <QFontDatabase>
#include <QFontDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "base/codepage.h"
#include "base/files.h"
#include "gui/app/child_frame.h"
#include "gui/app/main_frame.h"
#include "gui/qt_text.h"
#include "gui/settings/properties_wnd.h"
#include "gui/terminal/term_font.h"
#include "gui_fixtures.h"
#include "settings/schema.h"
#include "settings/session_info.h"

namespace {

// The inline editor the grid opened for a row.
template <typename Editor>
Editor* OpenEditor(CPropertiesWnd& pane, const std::u16string& key) {
    // Editors closed before are gone first, so the one found is the one just opened.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    pane.clickRow(key);
    QApplication::processEvents();
    return pane.tree()->viewport()->findChild<Editor*>();
}

// Commits an open line edit or spin box as Enter does (the grid takes it once the key is handled).
void PressEnter(QWidget* editor) {
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
}

// Picks a choice of an open list as a click does.
void Choose(QComboBox* box, const QString& text) {
    const int i = box->findText(text);
    QVERIFY2(i >= 0, qPrintable(text));
    box->setCurrentIndex(i);
    emit box->activated(i);
}

}  // namespace

class PropertiesWndTest : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    ScriptedPrompter* prompter_ = nullptr;
    CMainFrame* frame_ = nullptr;

    CTalikoView* newView() {
        CChildFrame* child = frame_->NewSession();
        return child ? child->view() : nullptr;
    }

private slots:
    void init() {
        xSessionInfo::ResetStatics();
        prompter_ = new ScriptedPrompter;
        SetSettingsServices({prompter_, nullptr});
        frame_ = new CMainFrame(nullptr, prompter_, U16s(root_.path()));
        frame_->resize(1200, 800);
        frame_->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame_));
    }
    void cleanup() {
        for (CChildFrame* child : frame_->sessionWindows()) {
            child->view()->settings().SetValue(u"会话配置/选项/关闭前确认", u"直接关闭");
            child->view()->settings().SetModified(false);
        }
        delete frame_;
        frame_ = nullptr;
        SetSettingsServices({});
        delete prompter_;
        xSessionInfo::ResetStatics();
    }

    void aNewSessionOpensItsGrid() {
        CTalikoView* view = newView();
        QVERIFY(view);
        CPropertiesWnd* pane = view->optionsPane();
        QVERIFY(pane->isVisible());
        QCOMPARE(pane->tree()->headerItem()->text(0), QStringLiteral("Property"));
        QCOMPARE(pane->tree()->headerItem()->text(1), QStringLiteral("Value"));
        QCOMPARE(pane->shownValue(u"会话配置/连接配置/Password"), QStringLiteral("*****"));
        QCOMPARE(pane->shownValue(u"会话配置/连接配置/信息"), QStringLiteral("<单击此处显示>"));
        QVERIFY(pane->item(u"会话配置/保护密码") == nullptr);
        QVERIFY(!pane->item(u"会话配置/主题列表")->isExpanded());
        QVERIFY(pane->item(u"会话配置/SSH/SSH算法/KexList")->isHidden());
        // Setting names are not cut at the old fixed width of 170 pixels (some are longer).
        QVERIFY(static_cast<QAbstractItemView*>(pane->tree())->sizeHintForColumn(0) > 170);
        QVERIFY(pane->tree()->columnWidth(0) >= static_cast<QAbstractItemView*>(pane->tree())->sizeHintForColumn(0) ||
                pane->tree()->columnWidth(0) >= pane->width() * 2 / 3);
        // The description of the current row shows below the grid.
        pane->tree()->setCurrentItem(pane->item(u"会话配置/连接配置/IP"));
        QVERIFY(pane->descriptionArea()->text().contains(QStringLiteral("可以使用DNS域名。")));
    }

    void inlineEditorsStoreWhatTheyCommit_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("editor");  // line, spin, list
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("stored");
        QTest::newRow("text") << "会话配置/连接配置/UserName" << "line" << "admin" << "admin";
        QTest::newRow("number within bounds") << "会话配置/选项/屏幕/宽度" << "spin" << "120" << "120";
        // Out of bounds is refused with a message (and not stored as the bound or as "默认").
        QTest::newRow("number out of bounds") << "会话配置/选项/屏幕/宽度" << "spin" << "600" << "";
        QTest::newRow("number below bounds") << "会话配置/选项/屏幕/宽度" << "spin" << "5" << "";
        QTest::newRow("number at default") << "会话配置/选项/屏幕/高度" << "spin" << "默认" << "";
        QTest::newRow("fixed choice") << "会话配置/连接配置/协议" << "list" << "SSH" << "SSH";
        QTest::newRow("free choice") << "会话配置/选项/显示缓存" << "edit" << "3000" << "3000";
        QTest::newRow("yes/no") << "会话配置/选项/屏幕/本地换行" << "list" << "否" << "否";
        QTest::newRow("login order") << "会话配置/SSH/高级/登录验证方法" << "list" << "1-Public Key" << "1";
        QTest::newRow("agent login order") << "会话配置/SSH/高级/登录验证方法" << "list" << "213" << "213";
        QTest::newRow("agent switch") << "会话配置/SSH/高级/使用SSH Agent" << "list" << "否" << "否";
        QTest::newRow("colour") << "会话配置/选项/背景颜色" << "list" << "000080" << "8388608";
    }
    void inlineEditorsStoreWhatTheyCommit() {
        QFETCH(QString, key);
        QFETCH(QString, editor);
        QFETCH(QString, input);
        QFETCH(QString, stored);
        CTalikoView* view = newView();
        CPropertiesWnd* pane = view->optionsPane();
        const std::u16string k = U16s(key);
        if (editor == u"line"_qs) {
            auto* edit = OpenEditor<QLineEdit>(*pane, k);
            QVERIFY(edit);
            edit->setText(input);
            PressEnter(edit);
        } else if (editor == u"spin"_qs) {
            auto* spin = OpenEditor<QSpinBox>(*pane, k);
            QVERIFY(spin);
            if (input == u"默认"_qs) {
                spin->setValue(spin->minimum() + 1);
                spin->setValue(spin->minimum());
            } else {
                spin->setValue(input.toInt());
            }
            PressEnter(spin);
        } else {
            auto* box = OpenEditor<QComboBox>(*pane, k);
            QVERIFY(box);
            if (editor == u"edit"_qs) {
                QVERIFY(box->isEditable());
                box->setEditText(input);
                PressEnter(box);
            } else {
                Choose(box, input);
            }
        }
        QApplication::processEvents();
        QCOMPARE(Qs(view->settings().GetValue(k)), stored);
        if (QTest::currentDataTag() == QByteArray("number out of bounds") ||
            QTest::currentDataTag() == QByteArray("number below bounds")) {
            QCOMPARE(prompter_->last(), u"宽度 应为 32 到 500 之间的整数");
        }
    }

    void aSecretEditorStartsEmptyAndNeverStoresTheMask() {
        CTalikoView* view = newView();
        xSessionInfo& s = view->settings();
        CPropertiesWnd* pane = view->optionsPane();
        const std::u16string key = u"会话配置/SSH/高级/密钥密码";
        s.SetKeyPassphrase(u"secret-1");
        s.SetModified(false);

        // Opened and left, or given the mask: nothing changes.
        for (const QString& typed : {QString(), QStringLiteral("*****"), QStringLiteral("********")}) {
            auto* edit = OpenEditor<QLineEdit>(*pane, key);
            QVERIFY(edit);
            QCOMPARE(edit->text(), QString());
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
            edit->setText(typed);
            PressEnter(edit);
            QApplication::processEvents();
        }
        QVERIFY(!s.IsModified());
        QCOMPARE(s.GetKeyPassphrase(), std::u16string(u"secret-1"));
        QCOMPARE(pane->shownValue(key), QStringLiteral("*****"));

        auto* edit = OpenEditor<QLineEdit>(*pane, key);
        edit->setText(QStringLiteral("secret-2"));
        PressEnter(edit);
        QCOMPARE(s.GetKeyPassphrase(), std::u16string(u"secret-2"));
        QCOMPARE(pane->shownValue(key), QStringLiteral("********"));
        QVERIFY(Qs(s.GetValue(key)).startsWith(QStringLiteral("////")));
    }

    void dialogRowsOpenTheirDialogs() {
        CTalikoView* view = newView();
        xSessionInfo& s = view->settings();
        CPropertiesWnd* pane = view->optionsPane();

        // Session password: the password dialog, starting empty.
        prompter_->logins.push_back({true, u"pw-1", true});
        pane->clickRow(u"会话配置/连接配置/Password");
        QCOMPARE(prompter_->loginsAsked.size(), size_t(1));
        QVERIFY(prompter_->loginsAsked[0].value.empty());
        QCOMPARE(s.GetPassword(), std::u16string(u"pw-1"));
        QCOMPARE(pane->shownValue(u"会话配置/连接配置/Password"), QStringLiteral("********"));

        // Notes: the editor gets the stored text; only its result is stored.
        s.SetValue(u"会话配置/连接配置/信息", u"旧");
        QString given;
        pane->editText = [&](const QString&, const QString& text) -> std::optional<QString> {
            given = text;
            return QStringLiteral("新的\n两行");
        };
        pane->clickRow(u"会话配置/连接配置/信息");
        QCOMPARE(given, QStringLiteral("旧"));
        QCOMPARE(s.GetInfo(), std::u16string(u"新的\n两行"));
        QCOMPARE(pane->shownValue(u"会话配置/连接配置/信息"), QStringLiteral("<单击此处显示>"));

        // Private key: the editor starts empty; the key is stored scrambled.
        pane->editText = [&](const QString&, const QString& text) -> std::optional<QString> {
            given = text;
            return QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----");
        };
        pane->clickRow(u"会话配置/SSH/高级/SSH_PRIVATE_KEY");
        QCOMPARE(given, QString());
        QVERIFY(Qs(s.GetPrivateKey()).startsWith(QStringLiteral("-----BEGIN OPENSSH")));
        QVERIFY(Qs(s.GetValue(u"会话配置/SSH/高级/SSH_PRIVATE_KEY")).startsWith(QStringLiteral("////")));

        // Colour: "自定义..." opens the colour dialog.
        pane->pickColour = [](const QColor&) -> std::optional<QColor> { return QColor(0x12, 0x34, 0x56); };
        auto* box = OpenEditor<QComboBox>(*pane, u"会话配置/选项/前景颜色");
        QVERIFY(box);
        Choose(box, QStringLiteral("自定义..."));
        QTRY_COMPARE(s.GetForeground(), std::u16string(u"123456"));

        // Algorithm order: "调整" opens the list editor with the current list.
        std::vector<std::u16string> offered;
        pane->editAlgorithmList = [&](const std::u16string&, const std::vector<std::u16string>& items)
            -> std::optional<std::vector<std::u16string>> {
            offered = items;
            std::vector<std::u16string> reordered = items;
            std::rotate(reordered.begin(), reordered.begin() + 1, reordered.end());
            return reordered;
        };
        box = OpenEditor<QComboBox>(*pane, u"会话配置/SSH/SSH算法/Mac");
        QVERIFY(box);
        QCOMPARE(box->itemText(0), QStringLiteral("调整"));
        QCOMPARE(box->itemText(1), QStringLiteral("hmac-sha2-256"));
        Choose(box, QStringLiteral("调整"));
        QTRY_VERIFY(!offered.empty());
        QCOMPARE(s.GetList(u"MAC").back(), std::u16string(u"hmac-sha2-256"));
        QCOMPARE(pane->shownValue(u"会话配置/SSH/SSH算法/Mac"), QStringLiteral("当前顺序"));
    }

    void theFontReachesTheView() {
        CTalikoView* view = newView();
        CPropertiesWnd* pane = view->optionsPane();
        const int before = view->lineHeight();
        pane->pickFont = [](const QFont& current) -> std::optional<QFont> {
            QFont f(QStringLiteral("DejaVu Sans Mono"));
            f.setPointSize(current.pointSize() * 2);
            f.setBold(true);
            return f;
        };
        pane->clickRow(u"会话配置/选项/字体");
        xSessionInfo& s = view->settings();
        QCOMPARE(s.GetFontFace(), std::u16string(u"DejaVu Sans Mono"));
        QCOMPARE(s.GetFontSize(), 24L);
        QVERIFY(s.IsFontBold());
        QTRY_VERIFY(view->terminalFont().bold());
        QCOMPARE(view->terminalFont().family(), QStringLiteral("DejaVu Sans Mono"));
        QVERIFY(view->lineHeight() > before);
    }

    void onlyTheSizeChangesWhenOnlyTheSizeIsPicked() {
        // The configured face is not installed here; the user changes only the size in the dialog.
        CTalikoView* view = newView();
        CPropertiesWnd* pane = view->optionsPane();
        xSessionInfo& s = view->settings();
        QCOMPARE(s.GetFontFace(), std::u16string(u"Courier New"));
        QVERIFY(!QFontDatabase::families().contains(QStringLiteral("Courier New")));
        pane->pickFont = [&](const QFont& current) -> std::optional<QFont> {
            QFontDialog dialog(current);
            QFont chosen = dialog.currentFont();
            chosen.setPointSize(16);
            return chosen;
        };
        pane->clickRow(u"会话配置/选项/字体");
        QVERIFY(!s.IsFontItalic());
        QVERIFY(!s.IsFontBold());
        QCOMPARE(s.GetFontSize(), 16L);
        QCOMPARE(Qs(s.GetFontFace()), ResolveTerminalFamily(QStringLiteral("Courier New")));
        QTRY_VERIFY(!view->terminalFont().italic());
    }

    void coloursAndThemesRecolourTheDocument() {
        std::shared_ptr<TransportRecord> record;
        CTalikoView* view = newView();
        record = UseRecordingTransport(*view);
        view->connectSession();
        QTRY_VERIFY(view->session().isConnected());
        Receive(*view, "\x1b[31mred\x1b[0m plain\r\n");
        auto& screen = view->session().core().screen();
        CPropertiesWnd* pane = view->optionsPane();

        pane->SetRowValue(u"会话配置/选项/背景颜色", u"102030", true);
        QTRY_COMPARE(screen.defaultBackground(), std::uint32_t(0x102030));
        {
            std::lock_guard<ScreenLock> lock(screen.lock());
            for (std::size_t i = 0; i < screen.lineCount(); ++i) {
                for (const auto& run : screen.lineRuns(i)) QCOMPARE(run.attr.bg, std::uint32_t(0x102030));
            }
        }

        pane->SetRowValue(u"会话配置/选项/主题", u"黑／白", true);
        QTRY_COMPARE(screen.defaultBackground(), std::uint32_t(0xFFFFFF));
        QCOMPARE(screen.defaultForeground(), std::uint32_t(0x303030));
        QCOMPARE(pane->shownValue(u"会话配置/选项/背景颜色"), QStringLiteral("默认 (FFFFFF)"));
        {
            // The host's red went with the rest.
            std::lock_guard<ScreenLock> lock(screen.lock());
            for (std::size_t i = 0; i < screen.lineCount(); ++i) {
                for (const auto& run : screen.lineRuns(i)) QCOMPARE(run.attr.fg, std::uint32_t(0x303030));
            }
        }
    }

    void sizeWrapAndCacheReachTheScreen() {
        CTalikoView* view = newView();
        view->settings().SetValue(u"会话配置/选项/屏幕/自适应", u"否");
        CPropertiesWnd* pane = view->optionsPane();
        auto& screen = view->session().core().screen();
        pane->SetRowValue(u"会话配置/选项/屏幕/宽度", u"100", true);
        pane->SetRowValue(u"会话配置/选项/屏幕/高度", u"30", true);
        QTRY_COMPARE(screen.cols(), 100);
        QTRY_COMPARE(screen.rows(), 30);
        pane->SetRowValue(u"会话配置/选项/屏幕/本地换行", u"否", true);
        QTRY_VERIFY(!screen.settings().localWrap);
        pane->SetRowValue(u"会话配置/选项/显示缓存", u"500", true);
        QTRY_COMPARE(screen.settings().cacheLimit, 500);
        pane->SetRowValue(u"会话配置/连接配置/仿真模式", u"sco", true);
        QTRY_COMPARE(screen.settings().emulation, std::u16string(u"sco"));
        pane->SetRowValue(u"会话配置/脚本/启用触发器", u"否", true);
        QVERIFY(!view->session().triggersEnabled());
    }

    void encodingAndKeysTakeEffectAtOnce() {
        CTalikoView* view = newView();
        CPropertiesWnd* pane = view->optionsPane();
        QCOMPARE(view->session().core().encodeText(u"中"), std::string("\xe4\xb8\xad"));  // TELNET: UTF-8 here
        auto* box = OpenEditor<QComboBox>(*pane, u"会话配置/选项/对端编码");
        QVERIFY(box);
        Choose(box, QStringLiteral("gb2312"));
        QCOMPARE(view->session().core().encodeText(u"中"), std::string("\xd6\xd0"));

        auto* edit = OpenEditor<QLineEdit>(*pane, u"会话配置/选项/键盘/F5");
        QVERIFY(edit);
        edit->setText(QStringLiteral("1B 5B 31 35 3B 32 7E"));
        PressEnter(edit);
        QCOMPARE(view->session().core().lookupKey(u"F5"), std::u16string(u"1B 5B 31 35 3B 32 7E"));
    }

    void theNameFollowsTheAddressUntilTheUserNamesTheSession() {
        CTalikoView* view = newView();
        CChildFrame* child = qobject_cast<CChildFrame*>(view->parentWidget());
        CPropertiesWnd* pane = view->optionsPane();
        pane->SetRowValue(u"会话配置/连接配置/协议", u"TELNET", true);
        auto* edit = OpenEditor<QLineEdit>(*pane, u"会话配置/连接配置/IP");
        QVERIFY(edit);
        edit->setText(QStringLiteral("10.0.0.5"));
        PressEnter(edit);
        QCOMPARE(pane->shownValue(u"会话配置/连接配置/会话名称"), QStringLiteral("TELNET_10.0.0.5_23"));
        QTRY_COMPARE(child->windowTitle(), QStringLiteral("-TELNET_10.0.0.5_23*"));

        edit = OpenEditor<QLineEdit>(*pane, u"会话配置/连接配置/会话名称");
        edit->setText(QStringLiteral("交换机"));
        PressEnter(edit);
        QTRY_COMPARE(child->windowTitle(), QStringLiteral("-交换机*"));
        pane->SetRowValue(u"会话配置/连接配置/IP", u"10.0.0.6", true);
        QCOMPARE(pane->shownValue(u"会话配置/连接配置/会话名称"), QStringLiteral("交换机"));
        QTest::qWait(50);
        QCOMPARE(child->windowTitle(), QStringLiteral("-交换机*"));
    }

    void aSessionOpenedFromTheTreeShowsItsNameInTheGrid() {
        const std::u16string folder = U16s(root_.path()) + u"/会话";
        QVERIFY(MakeFolders(folder));
        const std::u16string path = folder + u"/树上的名字.XML";
        QVERIFY(WriteFileAtomically(path, ToGbk(u"<会话配置><连接配置><会话名称>文件里的名字</会话名称></连接配置></会话配置>")));
        CChildFrame* child = frame_->OpenSessionFile(path, U16s(root_.path()), u"会话", u"树上的名字", false);
        QVERIFY(child);
        CPropertiesWnd* pane = child->view()->optionsPane();
        QCOMPARE(pane->shownValue(u"会话配置/连接配置/会话名称"), QStringLiteral("树上的名字"));
        QVERIFY(!child->document().IsModified());
    }

    void theAdaptCommandGoesThroughTheGrid() {
        CTalikoView* view = newView();
        CPropertiesWnd* pane = view->optionsPane();
        QCOMPARE(pane->shownValue(u"会话配置/选项/屏幕/自适应"), QStringLiteral("默认"));
        view->toggleAdapt();
        QCOMPARE(pane->shownValue(u"会话配置/选项/屏幕/自适应"), QStringLiteral("否"));
        QCOMPARE(view->settings().GetValue(u"会话配置/选项/屏幕/自适应"), std::u16string(u"否"));
    }

    void theGlobalPaneWritesTheGlobalConfiguration() {
        CPropertiesWnd* global = frame_->globalSettingsPane();
        QVERIFY(global);
        auto* dock = qobject_cast<QDockWidget*>(global->parentWidget());
        QVERIFY(dock);
        QCOMPARE(dock->windowTitle(), QStringLiteral("会话配置"));
        QVERIFY(global->item(u"会话配置/连接配置/IP") == nullptr);

        CTalikoView* view = newView();
        auto& screen = view->session().core().screen();
        auto* box = OpenEditor<QComboBox>(*global, u"会话配置/选项/主题");
        QVERIFY(box);
        Choose(box, QStringLiteral("白／蓝"));
        QCOMPARE(xSessionInfo::GlobalConfig().GetValue(u"会话配置/选项/主题"), std::u16string(u"白／蓝"));
        QVERIFY(view->settings().GetValue(u"会话配置/选项/主题").empty());
        // The open session follows the global configuration at once.
        QTRY_COMPARE(screen.defaultBackground(), std::uint32_t(0x000040));

        // The global configuration's protection rows ask before anything changes.
        prompter_->answers = {xAnswer::No};
        box = OpenEditor<QComboBox>(*global, u"会话配置/保护密码/启用");
        QVERIFY(box);
        Choose(box, QStringLiteral("是"));
        QVERIFY(prompter_->last().find(u"是否确定要启用保护密码功能？") == 0);
        QVERIFY(!xSessionInfo::IsProtectionOn());
        QCOMPARE(global->shownValue(u"会话配置/保护密码/启用"), QStringLiteral("默认"));
        // The protection password may not be set while protection is off.
        global->clickRow(u"会话配置/保护密码/密码");
        QCOMPARE(prompter_->last(), std::u16string(u"未启用保护密码，此时不应该设置此密码。"));
        QVERIFY(prompter_->loginsAsked.empty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!global->tree()->viewport()->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly));

        // The global key passphrase, which sessions without their own use, has its field.
        auto* edit = OpenEditor<QLineEdit>(*global, u"会话配置/SSH/高级/密钥密码");
        QVERIFY(edit);
        edit->setText(QStringLiteral("global-phrase"));
        PressEnter(edit);
        QCOMPARE(view->settings().GetKeyPassphrase(), std::u16string(u"global-phrase"));
    }
};

QTEST_MAIN(PropertiesWndTest)
#include "properties_wnd_test.moc"
