// Start-up: the usage-agreement gate and its memory per machine and agreement version, the
// stored-password protection question, the welcome text and the command line.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QMdiArea>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QTest>
#include <QTimer>

#include <functional>

#include "../support/scripted_prompter.h"
#include "app/command_line.h"
#include "gui/app/app_texts.h"
#include "gui/app/home_page.h"
#include "gui/app/main_frame.h"
#include "gui/app/taliko_app.h"
#include "gui/qt_text.h"
#include "settings/scrambler.h"
#include "settings/session_info.h"

namespace {

// Runs start-up through CTalikoApp::InitInstance on a temporary data folder and checks what it
// shows, asks and stores; one test looks at the agreement text alone. A test builds options,
// queues the answers the scripted prompter will give, arranges with OnModalPage what to do on the
// agreement page if one is expected, and then starts the app. The folder made by init holds the
// data on disk, while newRun drops only what is in memory, so a second app sees what the first one
// saved. Answers must be queued after newRun, which clears them.
xMachineIdentity Identity(const char* text) { return xMachineIdentity{text, true}; }

// Runs `step` on the modal home page once it is up.
void OnModalPage(std::function<void(xFrmHomePage&)> step) {
    // InitInstance blocks while the page is modal, so the step is scheduled beforehand and runs
    // from inside that call. Locals the caller captured by reference are therefore still alive
    // when it runs.
    QTimer::singleShot(0, [step] {
        std::function<void()> poll;
        auto* timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, step] {
            // Null while no modal widget is up or the active one is of another class; the timer
            // then tries again 10 ms later.
            auto* page = qobject_cast<xFrmHomePage*>(QApplication::activeModalWidget());
            if (!page) return;
            // Stopped before the step, whose clicks may run event loops of their own; otherwise
            // the step could start a second time. The deletion is deferred because this code runs
            // inside the timer's own signal.
            timer->stop();
            timer->deleteLater();
            step(*page);
        });
        timer->start(10);
    });
}

}  // namespace

class AgreementGateTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> root_;
    ScriptedPrompter prompter_;

    // The prompter is borrowed from the fixture, while dataRoot is a copy of the current folder's
    // path and goes stale when init makes another folder.
    xAppOptions options(const char* identity = "machine-A") {
        xAppOptions o;
        o.prompter = &prompter_;
        o.dataRoot = U16s(root_->path());
        o.identity = Identity(identity);
        return o;
    }
    // A new run of the program on the same data: the global configuration is read again.
    void newRun() {
        // root_ stays as it is, so the next app reads the files of the earlier run. The recorded
        // prompts are dropped too, which lets a test check the new run's prompts alone.
        xSessionInfo::ResetStatics();
        prompter_.seen.clear();
        prompter_.choices.clear();
    }
    // Looks for the raw bytes without parsing the XML. A file that cannot be opened counts as not
    // having the text, so a negative check also holds when nothing was written.
    bool configFileHas(const char* what) {
        QFile f(root_->path() + QStringLiteral("/全局配置.XML"));
        if (!f.open(QIODevice::ReadOnly)) return false;
        return f.readAll().contains(what);
    }

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() {
        root_ = std::make_unique<QTemporaryDir>();
        QDir(root_->path()).mkpath(QStringLiteral("会话"));
        newRun();
        prompter_.choices = {1};  // the protection question, when asked: "下次提示"
    }

    void theAgreementTextCarriesItsVersions() {
        // The first stage fills in the versions but keeps the test-version marker;
        // AgreementPageText then takes the marker out for display. The last two checks pin that
        // split.
        const std::u16string prepared = PrepareAgreementText(AgreementTemplate());
        QVERIFY(prepared.find(u"软件版本：1.0") != std::u16string::npos);
        QVERIFY(prepared.find(kAgreementVersion) != std::u16string::npos);
        QVERIFY(prepared.find(u"<<软件版本>>") == std::u16string::npos);
        const std::u16string page = AgreementPageText(prepared);
        QVERIFY(page.find(u"<<<测试版>>>") == std::u16string::npos);
        QVERIFY(prepared.find(u"<<<测试版>>>") != std::u16string::npos);
    }

    void okWithoutTheTickKeepsThePageAndCancelEndsTheProgram() {
        CTalikoApp app(options());
        bool stayedOpen = false;
        OnModalPage([&](xFrmHomePage& page) {
            QCOMPARE(page.tabs()->count(), 3);
            QCOMPARE(page.tabs()->tabText(0), QStringLiteral("使用协议"));
            QCOMPARE(page.tabs()->tabText(1), QStringLiteral("功能更新"));
            QCOMPARE(page.tabs()->tabText(2), QStringLiteral("帮助"));
            page.okButton()->click();
            // Read between the two clicks, since after the cancel the page is gone whatever OK
            // did.
            stayedOpen = page.isVisible();
            page.cancelButton()->click();
        });
        QVERIFY(!app.InitInstance());
        QVERIFY(stayedOpen);
        // One message in total, the refusal of OK: the protection question is not reached when the
        // agreement is declined.
        QCOMPARE(prompter_.seen.size(), size_t(1));
        QCOMPARE(prompter_.last(), std::u16string(u"请同意并接受本软件使用协议"));
        QVERIFY(!CTalikoApp::AgreementAccepted());
        QVERIFY(!configFileHas("使用协议"));
    }

    void closingThePageEndsTheProgram() {
        CTalikoApp app(options());
        OnModalPage([](xFrmHomePage& page) {
            // Ticked on purpose: a tick without OK must not count as acceptance.
            page.agreeBox()->setChecked(true);
            page.close();
        });
        QVERIFY(!app.InitInstance());
        QVERIFY(!app.initialised());
        QVERIFY(!CTalikoApp::AgreementAccepted());
    }

    void acceptanceIsRememberedPerMachineAndVersion() {
        {
            prompter_.choices = {2};  // the protection question: not again on this machine
            CTalikoApp app(options("machine-A"));
            OnModalPage([](xFrmHomePage& page) {
                page.agreeBox()->setChecked(true);
                page.okButton()->click();
            });
            QVERIFY(app.InitInstance());
            QVERIFY(app.initialised());
            const xSessionInfo& g = xSessionInfo::GlobalConfig();
            QCOMPARE(g.GetValue(u"软件/使用协议版本"), kAgreementVersion);
            // The stored value is the version scrambled with the machine's identity, so it depends
            // on both. The last block relies on this: machine-B reads the same file and is asked
            // again.
            QCOMPARE(g.GetValue(u"软件/使用协议接受"), ScrambleText(kAgreementVersion, "machine-A"));
            // The page is made again for later (the "主页" command) and not shown now.
            QVERIFY(app.homePage());
            QVERIFY(!app.homePage()->isVisible());
            QVERIFY(app.homePage()->acceptedMode());
            QVERIFY(!app.homePage()->agreeBox());
            QTRY_COMPARE(app.mainFrame()->messageText(), QStringLiteral("欢迎使用Taliko!"));
            // Qt's own dialogs speak Chinese as well.
            QFontDialog fonts;
            QCOMPARE(fonts.windowTitle(), QStringLiteral("选择字体"));
            QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
            QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
        }
        // The next run on this machine does not ask again: the home page is just shown.
        newRun();
        {
            CTalikoApp app(options("machine-A"));
            QVERIFY(app.InitInstance());
            QVERIFY(app.homePage() && app.homePage()->isVisible());
            QVERIFY(app.homePage()->acceptedMode());
            // Neither the agreement nor the protection question came up; the first run's answer 2
            // settled the latter.
            QVERIFY(prompter_.seen.empty());
            // The page goes away as soon as the user turns to the main window, and comes back
            // with "主页".
            QTest::mouseClick(app.mainFrame()->mdiArea()->viewport(), Qt::LeftButton);
            QTRY_VERIFY(!app.homePage()->isVisible());
            app.mainFrame()->ShowHomePage();
            QVERIFY(app.homePage()->isVisible());
            QTest::mouseClick(app.mainFrame()->quickAddress(), Qt::LeftButton);
            QTRY_VERIFY(!app.homePage()->isVisible());
        }
        // Another machine asks again (declined here).
        newRun();
        {
            CTalikoApp app(options("machine-B"));
            bool asked = false;
            OnModalPage([&](xFrmHomePage& page) {
                asked = true;
                page.reject();
            });
            QVERIFY(!app.InitInstance());
            QVERIFY(asked);
        }
    }

    void theProtectionQuestionIsAnsweredOncePerMachine() {
        CTalikoApp::StoreAgreementAcceptance();  // under the fixed key, not this machine's
        auto o = options();
        // With the gate skipped no modal page appears, so these runs need no OnModalPage step.
        o.skipAgreementGate = true;
        {
            // An answer is the index of a button: 0 is "是", 1 is "下次提示" and 2 is "否".
            prompter_.choices = {1};  // "下次提示": nothing stored
            CTalikoApp app(o);
            QVERIFY(app.InitInstance());
            QCOMPARE(prompter_.questions(), 1);
            QVERIFY(prompter_.last().find(u"软件重要功能提示:保护密码\n") == 0);
            QVERIFY(xSessionInfo::FeaturePromptMarker().empty());
        }
        newRun();
        {
            prompter_.choices = {2};  // "否": never again on this machine
            CTalikoApp app(o);
            QVERIFY(app.InitInstance());
            QCOMPARE(prompter_.questions(), 1);
            QCOMPARE(xSessionInfo::FeaturePromptMarker(), CTalikoApp::FeatureMarker());
            QVERIFY(!xSessionInfo::IsProtectionOn());
        }
        newRun();
        {
            CTalikoApp app(o);
            QVERIFY(app.InitInstance());
            QCOMPARE(prompter_.questions(), 0);
        }
        // "是" switches protection on and saves it.
        init();
        // init has replaced the temporary folder, and with it went the marker stored for "否". o
        // still holds the old path and must be pointed at the new one.
        o.dataRoot = U16s(root_->path());
        {
            prompter_.choices = {0};
            CTalikoApp app(o);
            QVERIFY(app.InitInstance());
            QVERIFY(xSessionInfo::IsProtectionOn());
        }
        newRun();
        {
            CTalikoApp app(o);
            QVERIFY(app.InitInstance());
            // The statics were reset in between, so this value comes from the saved file.
            QVERIFY(xSessionInfo::IsProtectionOn());
            QCOMPARE(prompter_.questions(), 0);
        }
        // Protection on without a machine identity: the notice, no question.
        newRun();
        {
            // The false flag stands for a missing machine identity, with the fixed key in its
            // place.
            o.identity = xMachineIdentity{FixedDefaultKey(), false};
            CTalikoApp app(o);
            QVERIFY(app.InitInstance());
            QCOMPARE(prompter_.questions(), 0);
            QVERIFY(prompter_.last().find(u"注意:本机当前无法启用保护密码保护状态！") == 0);
        }
    }

    void theCommandLineIsAppliedLast() {
        auto o = options();
        o.skipAgreementGate = true;
        o.commandLine = u"-h";
        prompter_.choices = {2};
        CTalikoApp app(o);
        QVERIFY(app.InitInstance());
        // The queued 2 answers the protection question first. The help text being the last prompt
        // shows that the command line is handled after the start-up questions.
        QCOMPARE(prompter_.last(), std::u16string(u"-h") + CommandLineHelpText());
        QVERIFY(app.mainFrame()->sessionWindows().isEmpty());
    }
};

// QTEST_MAIN supplies a main with a QApplication. The generated .moc is included after the class
// because Q_OBJECT stands in a .cpp file.
QTEST_MAIN(AgreementGateTest)
#include "agreement_gate_test.moc"
