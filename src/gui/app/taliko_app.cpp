#include "gui/app/taliko_app.h"
#include "gui/app/looks.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QStringList>

#include <cstdlib>

#include "app/command_line.h"
#include "base/codepage.h"
#include "base/files.h"
#include "base/text.h"
#include "gui/app/app_texts.h"
#include "gui/app/home_page.h"
#include "gui/app/layout_state.h"
#include "gui/app/main_frame.h"
#include "gui/sessions/file_view.h"
#include "gui/app/qt_prompter.h"
#include "gui/qt_text.h"
#include "sessions/session_tree.h"
#include "settings/protection.h"
#include "settings/scrambler.h"
#include "settings/session_info.h"

namespace {

const std::u16string kAgreementVersionKey = u"软件/使用协议版本";
const std::u16string kAgreementAcceptedKey = u"软件/使用协议接受";
const std::u16string kProtectionEnabledKey = u"会话配置/保护密码/启用";

const std::u16string kNoIdentityNotice =
    u"注意:本机当前无法启用保护密码保护状态！\n 1、此次运行的程序保存的密码将得不到本机的保护！\n"
    u" 2、在此之前使用保护密码功能保护的密码将会在本次程序运行时无法识别\n"
    u" 3、本机在此之前如果可以使用保护密码功能，可尝试重启电脑再试\n"
    u" 4、硬件配置的改变可能导致保护密码失效、会话文件密码无法识别\n"
    u" 5、本次运行时保存的会话密码在保护密码功能生效后无法识别\n"
    u" 5、如不希望再次见到此提示，请在全局会话配置中将保护密码关闭";

std::u16string FeatureQuestion() {
    return u"软件重要功能提示:保护密码\n当前版本已支持保护密码功能！\n使用此功能可有效的保护您的会话配置文件不被丢失！\n"
           u"强烈推荐开启此功能！\n"
           u"注意：启用此功能将会使您在此之前已保存的会话中的密码无法使用，在连接时需要重新输入设备的登录密码\n"
           u"在使用过程中，如不希望使用此功能，可打开全局配置关闭即可\n"
           u"详细说明请访问：" + kProtectionHelpPage +
           u"\n是否启用此功能？\n启用 保护密码 功能后，请到全局配置中进行其它相关的配置。\n"
           u"不配置时，将会启用默认设置。默认设置可以实现配置文件在非本机中无法使用，其他人仍可以在您的本机中使用\n"
           u"选择相应的操作后请在全局配置中保存，在下次打开时才能生效。";
}

}  // namespace

CTalikoApp::CTalikoApp(xAppOptions options) : options_(std::move(options)) {
    if (options_.prompter) {
        prompter_ = options_.prompter;
    } else {
        ownPrompter_ = std::make_unique<xQtPrompter>();
        prompter_ = ownPrompter_.get();
    }
}

CTalikoApp::~CTalikoApp() {
    // The settings services must not point at what goes now.
    SetSettingsServices({});
    frame_.reset();
}

xAppOptions CTalikoApp::OptionsFromEnvironment(int argc, char** argv) {
    xAppOptions options;
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        if (!line.empty()) line += u' ';
        line += U16(argv[i]);
    }
    options.commandLine = line;
    const char* accept = std::getenv("TALIKO_ACCEPT_AGREEMENT");
    options.skipAgreementGate = accept && std::string(accept) == "1";
    return options;
}

xFrmHomePage* CTalikoApp::homePage() const { return frame_ ? frame_->homePage() : nullptr; }

bool CTalikoApp::AgreementAccepted() {
    const xSessionInfo& g = xSessionInfo::GlobalConfig();
    return g.GetValue(kAgreementVersionKey) == kAgreementVersion &&
           g.GetValue(kAgreementAcceptedKey) == ScrambleText(kAgreementVersion, MachineIdentity());
}

void CTalikoApp::StoreAgreementAcceptance() {
    xSessionInfo& g = xSessionInfo::GlobalConfig();
    g.SetValue(kAgreementVersionKey, kAgreementVersion);
    g.SetValue(kAgreementAcceptedKey, ScrambleText(kAgreementVersion, MachineIdentity()));
    g.Save(false);
}

std::u16string CTalikoApp::FeatureMarker() { return ScrambleText(kFeaturePromptText, MachineIdentity()); }

void CTalikoApp::LoadQtTranslations() {
    // Qt's own dialogs (font, colour, files) and standard buttons speak the interface's language.
    if (!QCoreApplication::instance()) return;
    static QTranslator* qtTexts = nullptr;
    if (qtTexts) return;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
        QCoreApplication::installTranslator(translator)) {
        qtTexts = translator;
    } else {
        delete translator;
    }
}

bool CTalikoApp::InitInstance() {
    LoadQtTranslations();
    // The machine identity, kept for the run.
    SetMachineIdentity(options_.identity ? *options_.identity : DeriveMachineIdentity());
    // The agreement text for the home page.
    agreementText_ = PrepareAgreementText(AgreementTemplate());
    // The character-set table.
    (void)CharsetTable();
    // The window look the user chose last time.
    ApplyLook(StoredLook());

    // The main frame. Loading and saving settings ask through the program's prompter and reserve
    // new session files in the tree on the data root.
    const std::u16string root = options_.dataRoot.empty() ? DataRoot() : options_.dataRoot;
    tree_ = std::make_unique<xSessionFolderTree>(root, *prompter_);
    xSettingsServices services;
    services.prompter = prompter_;
    services.tree = tree_.get();
    SetSettingsServices(services);
    frame_ = std::make_unique<CMainFrame>(nullptr, prompter_, root);
    // The layout of the last run, from beside the global configuration.
    if (!root.empty()) xLayoutState::SetFile(Qs(root + u"/") + xLayoutState::kFileName);
    frame_->restoreLayout();
    // Once the session manager pane exists, new sessions are reserved in its tree (the folder
    // selected there, the new item selected).
    if (CFileView* view = frame_->fileView()) {
        services.tree = &view->sessionTree();
        SetSettingsServices(services);
    }
    if (ownPrompter_) ownPrompter_->setParent(frame_.get());
    frame_->setAgreementText(agreementText_);
    frame_->setWindowTitle(QStringLiteral("Taliko"));
    frame_->show();

    if (!RunAgreementGate()) return false;
    ShowProtectionNotices();
    frame_->SetMessageText(u"欢迎使用Taliko!");
    if (!Trim(options_.commandLine).empty()) {
        // A link the desktop opens with the program is its only argument.
        const std::u16string line = Trim(options_.commandLine);
        frame_->ApplyCommandLine(
            DecideCommandLine(IsConnectionUrl(line) ? ParseConnectionUrl(line) : ParseCommandLine(options_.commandLine)));
    }
    frame_->activateWindow();
    frame_->setFocus();
    initialised_ = true;
    return true;
}

bool CTalikoApp::RunAgreementGate() {
    if (options_.skipAgreementGate) return true;
    if (AgreementAccepted()) {
        auto* page = new xFrmHomePage(agreementText_, true, *prompter_, frame_.get());
        frame_->setHomePage(page);
        page->show();
        return true;
    }
    int result;
    {
        xFrmHomePage page(agreementText_, false, *prompter_, frame_.get());
        page.setWindowModality(Qt::ApplicationModal);
        result = page.exec();
    }
    if (result != QDialog::Accepted) return false;
    // Accepted: the page is made again, as a plain home page that is not shown now.
    frame_->setHomePage(new xFrmHomePage(agreementText_, true, *prompter_, frame_.get()));
    StoreAgreementAcceptance();
    return true;
}

void CTalikoApp::ShowProtectionNotices() {
    xSessionInfo& g = xSessionInfo::GlobalConfig();
    const bool identity = CurrentMachineIdentity().available;
    if (xSessionInfo::IsProtectionOn() && !identity) {
        prompter_->Message(kNoIdentityNotice);
        return;
    }
    const std::u16string marker = FeatureMarker();
    if (xSessionInfo::FeaturePromptMarker() == marker || !identity || xSessionInfo::IsProtectionOn()) return;
    if (xFrmHomePage* page = homePage()) page->hide();
    switch (prompter_->Choose(FeatureQuestion(), {u"是", u"下次提示", u"否"})) {
        case 0:
            g.SetValue(kProtectionEnabledKey, u"是");
            g.Save(false);
            break;
        case 2:
            xSessionInfo::SetFeaturePromptMarker(marker);
            g.Save(false);
            break;
        default: break;  // "下次提示": asked again next time
    }
}
