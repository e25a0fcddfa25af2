// Stored-password protection: session keys, in-memory copies, moving files between machines, and
// the questions around the protection settings. Secrets are compared, never printed.
#include "base/codepage.h"
#include "settings/machine_identity.h"
#include "settings/protection.h"
#include "settings/scrambler.h"
#include "settings_fixture.h"

namespace {

const std::u16string kPassword = u"会话配置/连接配置/Password";

class ProtectionTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        SetMachineIdentity({"MACHINE-A-0001", true});
    }
    void TearDown() override {
        SetMachineIdentity({"", false});
        SettingsTest::TearDown();
    }
    void Protect(const char16_t* on, const char16_t* type, const std::u16string& password) {
        auto& g = xSessionInfo::GlobalConfig();
        g.SetValue(u"会话配置/保护密码/启用", on);
        g.SetValue(u"会话配置/保护密码/保护类型", type);
        g.SetValue(u"会话配置/保护密码/密码", password.empty() ? u"" : ScrambleText(password, MachineIdentity()));
    }
};

}  // namespace

TEST_F(ProtectionTest, SessionKeyFollowsTheProtectionSettings) {
    const std::string fixed = FixedDefaultKey();
    struct Case {
        const char16_t* on;
        const char16_t* type;
        std::u16string password;
        std::string expected;
    } cases[] = {
        {u"否", u"密码型", u"secret", fixed},
        {u"默认", u"本机密码", u"secret", fixed},
        {u"是", u"本机密码", u"", "MACHINE-A-0001"},
        {u"是", u"密码型", u"", "MACHINE-A-0001"},
        {u"是", u"密码型", u"秘密 ", fixed + ToGbk(u"秘密 ")},
        {u"是", u"本机密码", u"secret", fixed + "secret" + "MACHINE-A-0001"},
        {u"是", u"其它", u"secret", fixed + "secret" + "MACHINE-A-0001"},
    };
    for (auto& c : cases) {
        Protect(c.on, c.type, c.password);
        EXPECT_TRUE(xSessionInfo::SessionKey() == c.expected) << U8(c.on) << " " << U8(c.type);
    }
    // The in-memory protection password overrides the stored one for this run.
    Protect(u"是", u"密码型", u"stored");
    xSessionInfo::SetProtectionPasswordForRun(u"typed");
    EXPECT_TRUE(xSessionInfo::SessionKey() == fixed + "typed");
    EXPECT_TRUE(xSessionInfo::ProtectionPassword() == u"typed");
}

TEST_F(ProtectionTest, PasswordTypeFilesReadOnAnotherMachineWithTheSamePassword) {
    for (const char16_t* type : {u"密码型", u"本机密码"}) {
        SetMachineIdentity({"MACHINE-A-0001", true});
        xSessionInfo::ResetStatics();
        Protect(u"是", type, u"shared secret");
        {
            xSessionInfo s;
            s.SetValue(u"会话配置/连接配置/会话名称", std::u16string(u"moving-") + type);
            s.SetPassword(u"device-pass");
            s.SetKeyPassphrase(u"key-pass");
            ASSERT_TRUE(s.Save(false).ok);
            // Nothing is stored in clear.
            std::string file = ReadBytes(s.FilePath());
            EXPECT_EQ(file.find("device-pass"), std::string::npos);
            EXPECT_EQ(file.find("key-pass"), std::string::npos);
        }
        // Another machine, same protection settings.
        SetMachineIdentity({"MACHINE-B-0002", true});
        xSessionInfo::ResetStatics();
        Protect(u"是", type, u"shared secret");
        xSessionInfo back;
        ASSERT_TRUE(back.LoadSessionFile(SessionPath(std::u16string(u"moving-") + type)));
        const bool portable = std::u16string(type) == u"密码型";
        EXPECT_EQ(back.GetPassword() == u"device-pass", portable) << U8(type);
        EXPECT_EQ(back.GetKeyPassphrase() == u"key-pass", portable) << U8(type);
    }
}

TEST_F(ProtectionTest, APasswordNotKeptStaysOnlyInTheWindow) {
    Protect(u"否", u"本机密码", u"");
    xSessionInfo s;
    s.SetValue(u"会话配置/连接配置/会话名称", u"nokeep");
    s.SetPassword(u"only-here", false);
    EXPECT_EQ(s.GetValue(kPassword), u"");
    EXPECT_TRUE(s.GetPassword() == u"only-here");
    ASSERT_TRUE(s.Save(false).ok);
    xSessionInfo back;
    ASSERT_TRUE(back.LoadSessionFile(s.FilePath()));
    EXPECT_TRUE(back.GetPassword().empty());
    // Kept: the stored form is the scrambled text, which reads back after a reload.
    s.SetPassword(u"kept");
    EXPECT_EQ(s.GetValue(kPassword).rfind(u"////", 0), 0u);
    ASSERT_TRUE(s.Save(false).ok);
    xSessionInfo again;
    ASSERT_TRUE(again.LoadSessionFile(s.FilePath()));
    EXPECT_TRUE(again.GetPassword() == u"kept");
    // An empty password clears both.
    s.SetPassword(u"");
    EXPECT_TRUE(s.GetPassword().empty());
}

TEST_F(ProtectionTest, KeyAndPassphraseFallBackToTheGlobalConfiguration) {
    Protect(u"否", u"本机密码", u"");
    auto& g = xSessionInfo::GlobalConfig();
    g.SetPrivateKey(u"-----BEGIN OPENSSH PRIVATE KEY-----\nglobal\n");
    g.SetKeyPassphrase(u"global-pass");
    xSessionInfo s;
    bool fromGlobal = false;
    EXPECT_TRUE(s.GetPrivateKey(&fromGlobal) == u"-----BEGIN OPENSSH PRIVATE KEY-----\nglobal\n");
    EXPECT_TRUE(fromGlobal);
    EXPECT_TRUE(s.GetKeyPassphrase() == u"global-pass");
    s.SetPrivateKey(u"own key");
    s.SetKeyPassphrase(u"own-pass");
    EXPECT_TRUE(s.GetPrivateKey(&fromGlobal) == u"own key");
    EXPECT_FALSE(fromGlobal);
    EXPECT_TRUE(s.GetKeyPassphrase() == u"own-pass");
    // A stored value that does not decode reads as empty.
    s.SetValue(u"会话配置/SSH/高级/SSH_PRIVATE_KEY", u"////%%%not base64");
    EXPECT_TRUE(s.GetPrivateKey().empty());
}

TEST_F(ProtectionTest, SwitchingProtectionAsksAndRestoresOnNo) {
    auto& g = xSessionInfo::GlobalConfig();
    struct Case {
        const char16_t* from;
        const char16_t* to;
        xAnswer answer;
        const char16_t* result;
        const char16_t* question;  // nullptr: no question
    } cases[] = {
        {u"否", u"是", xAnswer::Yes, u"是", u"是否确定要启用保护密码功能？"},
        {u"否", u"是", xAnswer::No, u"否", u"是否确定要启用保护密码功能？"},
        {u"是", u"否", xAnswer::No, u"是", u"是否确定要关闭保护密码功能？"},
        {u"是", u"默认", xAnswer::Yes, u"默认", u"是否确定要关闭保护密码功能？"},
        {u"默认", u"否", xAnswer::No, u"否", nullptr},
    };
    for (auto& c : cases) {
        prompter.seen.clear();
        prompter.answers = {c.answer};
        g.SetValue(u"会话配置/保护密码/启用", c.to);  // the pane stores the edit first
        EXPECT_EQ(ChangeProtectionSwitch(c.from, c.to), c.result);
        EXPECT_EQ(g.GetValue(u"会话配置/保护密码/启用"), c.result);
        if (c.question) {
            ASSERT_EQ(prompter.questions(), 1);
            EXPECT_EQ(prompter.last().rfind(c.question, 0), 0u);
        } else {
            EXPECT_EQ(prompter.questions(), 0);
        }
    }
}

TEST_F(ProtectionTest, ProtectionPasswordRowAndDialog) {
    Protect(u"否", u"本机密码", u"");
    EXPECT_FALSE(MayEditProtection(true));
    EXPECT_EQ(prompter.last(), u"未启用保护密码，此时不应该设置此密码。");
    EXPECT_FALSE(MayEditProtection(false));
    EXPECT_EQ(prompter.last(), u"未启用保护密码，此时不应该设置此类型。");
    Protect(u"是", u"密码型", u"old");
    EXPECT_TRUE(MayEditProtection(true));

    auto& g = xSessionInfo::GlobalConfig();
    const std::u16string storedBefore = g.GetValue(u"会话配置/保护密码/密码");
    // Not saved: holds for this run, the stored value stays.
    EXPECT_TRUE(ApplyProtectionPassword(u"run-only", false));
    EXPECT_EQ(prompter.last(), u"不保存密码，表示在全局配置保存时，不会改变原已保存的密码。");
    EXPECT_TRUE(xSessionInfo::ProtectionPassword() == u"run-only");
    EXPECT_EQ(g.GetValue(u"会话配置/保护密码/密码"), storedBefore);
    // Saved: asks; No changes nothing, Yes replaces the stored one (scrambled with the identity).
    prompter.answers = {xAnswer::No};
    EXPECT_FALSE(ApplyProtectionPassword(u"new", true));
    EXPECT_TRUE(xSessionInfo::ProtectionPassword() == u"run-only");
    prompter.answers = {xAnswer::Yes};
    EXPECT_TRUE(ApplyProtectionPassword(u"new", true));
    EXPECT_TRUE(UnscrambleText(g.GetValue(u"会话配置/保护密码/密码"), MachineIdentity()) == u"new");
    EXPECT_TRUE(xSessionInfo::ProtectionPassword() == u"new");

    ChangeProtectionType(u"密码型");
    EXPECT_EQ(prompter.last().rfind(u"保护类型改成“密码型”：", 0), 0u);
    EXPECT_EQ(g.GetValue(u"会话配置/保护密码/保护类型"), u"密码型");
    ChangeProtectionType(u"本机密码");
    EXPECT_EQ(prompter.last().rfind(u"保护类型改成本机密码", 0), 0u);
}
