/*
 * Holds the program's long Chinese texts and turns the agreement template into the text a user
 * reads. The text functions return references to strings built on first use. The agreement takes
 * two steps: PrepareAgreementText fills in the versions, then AgreementPageText takes out the
 * pre-release marker, so the template's "<<软件版本>><<<测试版>>>" first becomes "1.0<<<测试版>>>" and then
 * "1.0".
 */
#include "gui/app/app_texts.h"

#include "base/codepage.h"
#include "base/text.h"

const std::u16string kSoftwareVersion = u"1.0";
const std::u16string kAgreementVersion = u"Merandel关于Taliko的软件使用协议版本V1.0";
const std::u16string kFeaturePromptText = u"TalikoProtectionFeature";

const std::u16string& AgreementTemplate() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // The placeholders must stay spelled exactly as PrepareAgreementText searches for them, or
    // they would be shown to the user as they are.
    static const std::u16string text =
        u"Taliko 软件使用协议\n"
        u"\n"
        u"软件版本：<<软件版本>><<<测试版>>>\n"
        u"协议版本：<<协议版本>>\n"
        u"\n"
        u"在安装、复制或使用 Taliko（以下称“本软件”）之前，请您仔细阅读本协议的全部内容。勾选“我已阅读并同意本软件使用协议”"
        u"并点击“确定”，即表示您已理解并接受本协议的全部条款；如您不同意本协议，请关闭本窗口，本软件将会退出。\n"
        u"\n"
        u"一、许可\n"
        u"1. 在遵守本协议的前提下，您可以在您拥有或合法使用的计算机上安装和使用本软件，用于连接和管理您有权访问的设备与服务器。\n"
        u"2. 您不得将本软件用于未经授权地访问他人的设备、网络或数据，也不得利用本软件从事任何违反法律法规的活动。\n"
        u"\n"
        u"二、数据与隐私\n"
        u"1. 本软件不收集、不上传您的会话配置、登录凭据或终端内容。会话配置文件保存在您本机的“文档/Taliko文件”文件夹中。\n"
        u"2. 会话文件中保存的密码经过混淆处理，这不是加密。如需更好地保护已保存的密码，请在全局配置中启用“保护密码”功能，"
        u"并妥善保管您的计算机和会话文件。\n"
        u"3. 会话日志和原始数据日志仅在您开启时写入您指定的文件。\n"
        u"\n"
        u"三、免责声明\n"
        u"1. 本软件按“现状”提供，不附带任何明示或暗示的担保，包括但不限于适销性、特定用途适用性的担保。\n"
        u"2. 对于因使用或无法使用本软件而造成的任何直接或间接损失（包括但不限于数据丢失、设备配置错误、业务中断），"
        u"作者不承担责任。在生产设备上执行脚本、触发器或批量命令之前，请您自行确认其正确性。\n"
        u"\n"
        u"四、协议的变更\n"
        u"协议版本变更后，本软件会在启动时再次请您阅读并接受新的协议。在同一台计算机上，同一版本的协议只需接受一次。\n"
        u"\n"
        u"五、其他\n"
        u"如本协议的任何条款被认定为无效，不影响其余条款的效力。\n";
    return text;
}

const std::u16string& UpdatesText() {
    static const std::u16string text =
        u"功能更新\n"
        u"\n"
        u"版本 1.0\n"
        u"1. 多会话选项卡窗口，可在“窗口”菜单中切换选项卡方式与窗口方式。\n"
        u"2. 支持 Telnet、MUD、串口以及 SSH 连接；终端仿真支持 xterm、ansi、scoansi 和 sco。\n"
        u"3. 快速连接工具栏：输入地址（可用空格、逗号或冒号隔开端口）、用户名和密码即可连接；"
        u"在用户名栏中粘贴两行文字时，第二行会作为密码。\n"
        u"4. 终端窗口根据窗口大小自动调整屏幕宽度和高度，按住 Ctrl 并滚动鼠标滚轮可以缩放字体。\n"
        u"5. 键盘映射保存在会话配置中，可按会话修改每个按键发送的内容。\n"
        u"6. 支持中文输入法，输入的文字按会话的对端编码发送。\n"
        u"7. 会话配置文件中的密码可以使用“保护密码”功能绑定到本机。\n";
    return text;
}

const std::u16string& HelpText() {
    static const std::u16string text =
        u"帮助\n"
        u"\n"
        u"建立连接\n"
        u"- 在主界面的“快速连接”工具栏中选择协议，输入地址和端口（例如 192.168.1.1 22 或 192.168.1.1:2323），"
        u"再输入用户名和密码，点击“连接”。\n"
        u"- “文件”菜单中的“新建”会打开一个空白会话及其会话选项；“打开”可以打开已保存的会话文件。\n"
        u"- 未连接的会话窗口中按回车键会重新发起连接。\n"
        u"\n"
        u"会话窗口中的快捷键\n"
        u"- Ctrl+Alt+D 断开，Ctrl+Alt+R 重新连接，Ctrl+Alt+P 会话选项，Ctrl+Shift+S 保存会话配置\n"
        u"- Ctrl+Alt+E 清除屏幕，Ctrl+Alt+F4 关闭会话\n"
        u"- Ctrl+Insert 复制，Shift+Insert 粘贴\n"
        u"- 按住 Ctrl 滚动鼠标滚轮：缩放终端字体\n"
        u"\n"
        u"命令行\n"
        u"Taliko 地址 -参数 参数内容\n"
        u"-a 地址  -t 协议(SSH 或 TELNET)  -u 用户名  -p 密码  -k 只填写快速连接工具栏不连接  -h 显示帮助\n"
        u"密码参数请放在最后。\n"
        u"\n"
        u"数据文件\n"
        u"会话文件和全局配置保存在“文档/Taliko文件”文件夹中，文件为 GB2312 编码的 XML。\n";
    return text;
}

std::u16string PrepareAgreementText(const std::u16string& agreementTemplate) {
    // The version string is carried in code page 936 like the agreement itself.
    const std::u16string version = FromGbk(ToGbk(kSoftwareVersion));
    std::u16string text = ReplaceAll(agreementTemplate, u"<<软件版本>>", version);
    // Works on the result of the first replacement, so both versions end up in one text; the
    // marker "<<<测试版>>>" matches neither placeholder and is still there for AgreementPageText.
    return ReplaceAll(text, u"<<协议版本>>", kAgreementVersion);
}

std::u16string AgreementPageText(const std::u16string& preparedText) {
    // The agreement is carried in GB2312 and shown as text.
    return ReplaceAll(FromGbk(ToGbk(preparedText)), u"<<<测试版>>>", u"");
}
