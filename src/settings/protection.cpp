// Stored-password protection: which key session passwords, passphrases and private keys are
// scrambled with, and the in-memory copies that let a window keep a password it does not store.
//
// Without protection every secret uses the fixed default key. With protection the key is built
// from the protection password (itself stored scrambled with the machine identity) and, for the
// "本机密码" type, the machine identity: a file saved under "密码型" reads back on any machine that
// knows the same protection password. Protection is not retroactive: nothing is re-scrambled.
// The protection settings are read at every use, so a change takes effect at once for this run.
#include "base/codepage.h"
#include "base/text.h"
#include "settings/machine_identity.h"
#include "settings/scrambler.h"
#include "settings/session_info.h"

namespace {
const std::u16string kEnabled = u"会话配置/保护密码/启用";
const std::u16string kType = u"会话配置/保护密码/保护类型";
const std::u16string kProtectionPassword = u"会话配置/保护密码/密码";
const std::u16string kPassword = u"会话配置/连接配置/Password";
const std::u16string kPassphrase = u"会话配置/SSH/高级/密钥密码";
const std::u16string kPrivateKey = u"会话配置/SSH/高级/SSH_PRIVATE_KEY";
const std::u16string kMarker = u"软件/功能提示/保护密码";
}  // namespace

// Protection counts as on for exactly 是. A missing value becomes empty text through value_or and,
// like every other text, means off.
bool xSessionInfo::IsProtectionOn() { return GlobalConfig().FindInChain(kEnabled, true).value_or(u"") == u"是"; }

bool xSessionInfo::IsPasswordTypeProtection() {
    return GlobalConfig().FindInChain(kType, true).value_or(u"") == u"密码型";
}

std::u16string xSessionInfo::ProtectionPassword() {
    const xSessionInfo& g = GlobalConfig();
    // The flag, not the text, decides which copy applies, so a password set for this run wins over
    // the stored one even when it is empty. Both copies are scrambled with the machine identity,
    // which lets one unscramble call serve either.
    std::u16string scrambled = g.memoryProtectionSet_ ? g.memoryProtection_ : g.GetValue(kProtectionPassword);
    return UnscrambleText(Trim(scrambled), MachineIdentity());
}

void xSessionInfo::SetProtectionPasswordForRun(const std::u16string& password) {
    xSessionInfo& g = GlobalConfig();
    g.memoryProtection_ = ScrambleText(password, MachineIdentity());
    g.memoryProtectionSet_ = true;
}

void xSessionInfo::SetStoredProtectionPassword(const std::u16string& password) {
    // This call must come first: the next statement stores memoryProtection_, which it has just
    // filled, so the run's copy and the setting hold the same scrambled text.
    SetProtectionPasswordForRun(password);
    GlobalConfig().SetValue(kProtectionPassword, GlobalConfig().memoryProtection_);
}

// Getters and setters both compute the key here at the moment of use, so text scrambled before a
// change of the key is later read with a different one. With default key D, machine identity M and
// password "ab": protection off gives D; on with no password gives M for either type; 密码型 gives
// D+"ab"; any other type gives D+"ab"+M.
std::string xSessionInfo::SessionKey() {
    if (!IsProtectionOn()) return FixedDefaultKey();
    // The password enters the key as GBK bytes; another encoding would give a different key for a
    // password with Chinese characters.
    const std::string p = ToGbk(ProtectionPassword());
    if (p.empty()) return MachineIdentity();
    if (IsPasswordTypeProtection()) return FixedDefaultKey() + p;
    return FixedDefaultKey() + p + MachineIdentity();
}

std::u16string xSessionInfo::GetPassword() const {
    // The in-memory copy wins when there is one, which is how a password set with keep false is
    // still found. Its text is scrambled just like the setting's, so both take the same path.
    const std::u16string& scrambled = memoryPassword_.empty() ? GetValue(kPassword) : memoryPassword_;
    return UnscrambleText(Trim(scrambled), SessionKey());
}

void xSessionInfo::SetPassword(const std::u16string& password, bool keep) {
    memoryPassword_ = password.empty() ? std::u16string() : ScrambleText(password, SessionKey());
    SetValue(kPassword, memoryPassword_);
    // Without keep the setting ends up empty while memoryPassword_ stays, so GetPassword still
    // works on this object. An empty password clears both.
    if (!keep) SetValue(kPassword, u"");
}

std::u16string xSessionInfo::GetKeyPassphrase() const {
    std::u16string own = Trim(GetValue(kPassphrase));
    // Only an object of kind Session falls back to the global passphrase. Trimming comes first so
    // that blanks alone count as unset.
    if (own.empty() && kind_ == Session) own = Trim(GlobalConfig().GetValue(kPassphrase));
    return UnscrambleText(own, SessionKey());
}

void xSessionInfo::SetKeyPassphrase(const std::u16string& passphrase) {
    // An empty passphrase is no passphrase of the session's own: the global one applies again.
    SetValue(kPassphrase, passphrase.empty() ? std::u16string() : ScrambleText(passphrase, SessionKey()));
}

std::u16string xSessionInfo::GetPrivateKey(bool* fromGlobal) const {
    std::u16string own = Trim(GetValue(kPrivateKey));
    bool global = false;
    if (own.empty() && kind_ == Session) {
        own = Trim(GlobalConfig().GetValue(kPrivateKey));
        // Reports global only when the global configuration supplied text; with both places empty
        // the flag stays false.
        global = !own.empty();
    }
    if (fromGlobal) *fromGlobal = global;
    return UnscrambleText(own, SessionKey());
}

void xSessionInfo::SetPrivateKey(const std::u16string& keyText) {
    // Empty text is stored as it is rather than scrambled, since GetPrivateKey takes emptiness as
    // the sign to fall back to the global key.
    SetValue(kPrivateKey, keyText.empty() ? std::u16string() : ScrambleText(keyText, SessionKey()));
}

std::u16string xSessionInfo::FeaturePromptMarker() { return GlobalConfig().GetValue(kMarker); }

void xSessionInfo::SetFeaturePromptMarker(const std::u16string& marker) { GlobalConfig().SetValue(kMarker, marker); }

// ---------------------------------------------------------------------------------------------
// Questions and explanations

#include "base/prompter.h"
#include "settings/protection.h"

// The extern declaration in the header included above gives this constant external linkage; a
// namespace-scope const is otherwise private to its source file.
const std::u16string kProtectionHelpPage = u"https://taliko.example.org/help/protection";

namespace {
xPrompter& Ask() {
    static xSilentPrompter silent;
    return SettingsServices().prompter ? *SettingsServices().prompter : silent;
}
}  // namespace

std::u16string ChangeProtectionSwitch(const std::u16string& oldValue, const std::u16string& newValue) {
    xSessionInfo& g = xSessionInfo::GlobalConfig();
    // Only a real change between on and off asks. Text other than 是 counts as off, so going from
    // empty to 否 asks nothing and is simply stored.
    const bool wasOn = oldValue == u"是", turnsOn = newValue == u"是";
    if (!wasOn && turnsOn) {
        std::u16string q =
            u"是否确定要启用保护密码功能？\n启用保护密码功能可以防止会话配置文件泄漏，在启用之后保存的会话配置中的密码仅在本机硬件"
            u"配置未改变情况下才能使用\n详细说明请访问：" +
            kProtectionHelpPage +
            u"\n第一次启用并设置好类型及相应的保护密码后，请尽量不要再次改变类型和密码配置，每个设置的改变，都会导致已保存了密码的"
            u"会话配置文件中的密码失效，登录远程设备时一般都需要重新设置正确的设备密码后才能再次登录。";
        if (Ask().Ask(q, xButtons::YesNo) != xAnswer::Yes) {
            g.SetValue(kEnabled, oldValue);
            return oldValue;
        }
    } else if (wasOn && !turnsOn) {
        std::u16string q =
            u"是否确定要关闭保护密码功能？\n关闭后，所有在启用保护功能后保存的会话再次打开时其中的密码都会失效，如发生此情况，可重新"
            u"启用此功能，仅在保护类型以及保护密码与会话配置匹配时在会话重新打开时其中的密码才能被正确解码。";
        if (Ask().Ask(q, xButtons::YesNo) != xAnswer::Yes) {
            g.SetValue(kEnabled, u"是");
            return u"是";
        }
    }
    g.SetValue(kEnabled, newValue);
    return newValue;
}

void ChangeProtectionType(const std::u16string& newType) {
    xSessionInfo::GlobalConfig().SetValue(kType, newType);
    if (newType == u"密码型") {
        Ask().Message(
            u"保护类型改成“密码型”：\n此类型下可选择是否输入保护密码\n不输入密码，与保护类型为“本机密码”且不输入密码的效果一致。\n"
            u"输入密码后，表示会话配置文件在非本机的情况下，可以使用相同的密码打开会话配置文件");
    } else {
        Ask().Message(
            u"保护类型改成本机密码，表示在此后保存的会话配置文件都无法在非本机的情况下将其中的密码进行解码。\n此类型下可选择是否输入"
            u"保护密码。\n不输入密码，表示任何人在使用本机时都可以打开您保存的会话。\n输入密码后，选择不保存，则需在每次打开会话前都"
            u"需要先输入相同的密码才能打开，选择保存后，其效果相当于不输入密码的效果");
    }
}

bool MayEditProtection(bool passwordRow) {
    if (xSessionInfo::IsProtectionOn()) return true;
    Ask().Message(passwordRow ? u"未启用保护密码，此时不应该设置此密码。" : u"未启用保护密码，此时不应该设置此类型。");
    return false;
}

bool ApplyProtectionPassword(const std::u16string& password, bool save) {
    // This branch leaves the stored setting alone, so it goes ahead without a confirmation.
    if (!save) {
        xSessionInfo::SetProtectionPasswordForRun(password);
        Ask().Message(u"不保存密码，表示在全局配置保存时，不会改变原已保存的密码。");
        return true;
    }
    if (Ask().Ask(u"是否确认更改密码？在此之前保存的会话配置文件中的密码将会全部失效。\n全局配置文件保存时将会覆盖原已设置的保护密码",
                  xButtons::YesNo) != xAnswer::Yes) {
        return false;
    }
    xSessionInfo::SetStoredProtectionPassword(password);
    return true;
}
