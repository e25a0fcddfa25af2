// The command families against a scripted window: output and session control, triggers, tunnels.
#include <gtest/gtest.h>

#include "fake_host.h"

// Scripts run through RunScript against a FakeHost that records what reaches it, and the tests
// compare the result code, the message, the console output and the host's lists. A refused command
// ends with -99 and a message; a script that runs through ends with 0. The console lines come back
// in r.out joined by "|". The host keeps its console, triggers and tunnels from one run to the
// next, so the scripts of a test build on each other and the console is cleared where only new
// output should count.
TEST(ScriptCommands, OutputAndSessionControl) {
    FakeHost host;
    ScriptRun r = RunScript(host, u"str who=you\nsh hi [who]\nprint  two  blanks\nmsg box [who]\nsend ab\nsendln cd\n"
                                  u"发送并回车\nconnect\n断开\nreconnect\nTriggerProcID Sys-[who]");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    EXPECT_EQ(U8(r.out), "hi you|two  blanks");
    // "sendln" adds a line end to its text and "send" does not; 发送并回车 without an argument sends
    // the line end alone.
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(U8(host.sent[0]), "ab");
    EXPECT_EQ(U8(host.sent[1]), "cd\n");
    EXPECT_EQ(U8(host.sent[2]), "\n");
    // One list for all requests, so it fixes their order as well. Each sent text is offered under
    // 64 with its line end included, while TriggerProcID offers its argument under 32 and sends
    // nothing.
    const std::vector<std::u16string> expected = {u"msg:box you", u"offer:64:ab", u"offer:64:cd\n", u"offer:64:\n",
                                                  u"connect", u"disconnect", u"reconnect", u"offer:32:Sys-you"};
    EXPECT_EQ(host.requests, expected);

    // What a disconnected window could not send is not offered as sent.
    FakeHost offline;
    offline.connected = false;
    r = RunScript(offline, u"sendln x");
    EXPECT_TRUE(offline.requests.empty());
}

// A sent text into which the stored password was expanded is offered as a secret, whatever the
// modifiers and however deep the placeholder stands.
TEST(ScriptCommands, SentTextWithThePasswordInItIsOfferedAsSecret) {
    FakeHost host;
    // Mixed case makes the changed forms differ from the stored one: "secret9" and "9terCeS" do
    // not contain "SeCret9", so a search for the password in the finished text would miss them.
    host.password = u"SeCret9";
    ScriptRun r = RunScript(host, u"sendln true [$password@tolower]\nsend [$password@reverse]\nstr n=$password\nsend <[[n]@sub:1]>\n"
                                  u"send {returnstr [$password]}\nsend [$username]\nsend [$password]{send x}\nTriggerProcID [$password]");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    // The mark survives a copy through the variable n, where sub:1 drops the first letter to give
    // "eCret9", and the return value of a nested block. In "send [$password]{send x}" the inner
    // send runs first, so its "x" is offered before the outer text and without the mark, as no
    // password went into it.
    const std::vector<std::u16string> expected = {
        u"offer:64:secret:true secret9\n", u"offer:64:secret:9terCeS", u"offer:64:secret:<eCret9>",
        u"offer:64:secret:SeCret9",         u"offer:64:admin",          u"offer:64:x",
        u"offer:64:secret:SeCret9",         u"offer:32:secret:SeCret9"};
    EXPECT_EQ(host.requests, expected);
}

// Follows one added trigger through its life: added, edited, renamed, switched by category and
// deleted. It stands at index 3 behind the three built-in ones, and the later checks count on that
// position.
TEST(ScriptCommands, TriggerAddListEditDelete) {
    FakeHost host;
    host.triggers = BuiltInTriggers();
    // Blanks inside the argument are dropped, so "a b" becomes the identifier "ab", which
    // %%TrigEditID then returns.
    ScriptRun r = RunScript(host, u"TrigAdd a b\nsh [%%TrigEditID]");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    EXPECT_EQ(U8(r.out), "已添加编号为:ab 的触发器，当前状态为禁用状态，并且<会话打开时启用>状态为0。|ab");
    ASSERT_EQ(host.triggers.size(), 4u);
    EXPECT_FALSE(host.triggers[3].enabled);
    EXPECT_FALSE(host.triggers[3].enableOnOpen);
    EXPECT_EQ(host.modifiedMarks, 1);

    // Identifiers that the session file could not hold are refused, as are duplicates.
    struct Bad {
        // Identifiers are compared without regard to case, so "AB" collides with "ab" and
        // "sys-login-username" with a built-in trigger. A rename has to pass the same checks as an
        // addition, and an empty name is refused too.
        const char16_t* script;
        const char16_t* message;
    } bad[] = {
        {u"TrigAdd AB", u"标识:AB 已存在，不能增加！"},
        {u"TrigAdd", u"TrigAdd 命令后面必须有标识参数。"},
        {u"TrigAdd 1abc", u"标识:1abc 不是有效的标识，不能增加！"},
        {u"TrigAdd a/b", u"标识:a/b 不是有效的标识，不能增加！"},
        {u"TrigAdd a<b", u"标识:a<b 不是有效的标识，不能增加！"},
        {u"TrigAdd a&b", u"标识:a&b 不是有效的标识，不能增加！"},
        {u"TrigEdit ab,标识=sys-login-username", u"标识:sys-login-username 已存在，不能修改！"},
        {u"TrigEdit ab,标识=9x", u"标识:9x 不是有效的标识，不能修改！"},
        {u"TrigEdit ab,标识=", u"标识: 不是有效的标识，不能修改！"},
        {u"TrigEdit ab,foo=1", u"未找到标识为:ab<foo> 的关键词。"},
        {u"TrigEdit zz,描述=1", u"未找到标识为:<zz>的触发器。"},
        {u"TrigEdit ab 描述=1", u"TrigEdit 参数不正确:\nTrigEdit ab 描述=1"},
    };
    for (const auto& b : bad) {
        host.console.clear();
        r = RunScript(host, b.script);
        EXPECT_EQ(r.code, -99) << U8(b.script);
        EXPECT_EQ(U8(r.message), U8(b.message)) << U8(b.script);
    }
    // None of the refused commands may have added or renamed anything.
    EXPECT_EQ(host.triggers.size(), 4u);
    EXPECT_EQ(host.triggers[3].id, u"ab");

    host.console.clear();
    // The escaped brackets keep their content from being expanded, so the stored text is
    // "[$password]" itself. "TrigEdit AB" finds "ab" and reports the stored spelling; the
    // description loses its outer blanks; the rename reports the new identifier, which TrigList
    // then has to use.
    r = RunScript(host, u"TrigEdit ab,触发时机=8\nTrigEdit AB,已启用=1\nTrigEdit ab,触发后关闭=0\nTrigEdit ab,描述=  d  \n"
                        u"TrigEdit ab,触发字符串=^x$\nTrigEdit ab,发送字符串=sendln \\[$password\\]\nTrigEdit ab,分类名=c\n"
                        u"TrigEdit ab,标识=renamed\nTrigList renamed");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    EXPECT_EQ(U8(r.out),
              "已修改标识为:ab 的关键词:触发时机|已修改标识为:ab 的关键词:已启用 为启用状态|"
              "已修改标识为:ab 的关键词:触发后关闭 为禁用状态|已修改标识为:ab 的关键词:描述|已修改标识为:ab 的关键词:触发字符串|"
              "已修改标识为:ab 的关键词:发送字符串|已修改标识为:ab 的关键词:分类名|已修改标识为:renamed 的关键词:标识|"
              "\n\n>>标识================:renamed\n>>会话打开时启用\t:0\n>>已启用\t:1\n>>描述\t\t:d\n>>系统\t\t:0\n>>分类名\t:c"
              "\n>>触发后关闭\t:0\n>>触发时机\t:8\n>>触发字符串\t:^x$\n>>发送字符串\t:sendln [$password]");

    // The stored password is never written into a trigger in the clear: it stays a placeholder.
    host.console.clear();
    r = RunScript(host, u"TrigEdit renamed,发送字符串=sendln [$password]\nTrigEdit renamed,触发字符串=[$password@trim]|[$username]");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    // Only the password stays unexpanded: [$username] in the same value has become "admin". The
    // kept placeholder is written in capitals, together with its modifier.
    EXPECT_EQ(U8(host.triggers[3].sendString), "sendln [$PASSWORD]");
    EXPECT_EQ(U8(host.triggers[3].pattern), "[$PASSWORD@TRIM]|admin");

    // Editing a built-in trigger makes it a user trigger.
    r = RunScript(host, u"TrigEdit Sys-Login-Password,描述=mine");
    // Index 1 is the login password trigger, and the deletion by SYS further down depends on this
    // change.
    EXPECT_FALSE(host.triggers[1].builtIn);

    // Enabling by category.
    r = RunScript(host, u"Trig+");
    for (const auto& t : host.triggers) EXPECT_TRUE(t.enabled) << U8(t.id);
    // A minus before the category turns the choice round: all triggers outside 登录 are switched
    // off, while the first two, which belong to it, stay on.
    r = RunScript(host, u"Trig- -登录");
    EXPECT_TRUE(host.triggers[0].enabled);
    EXPECT_TRUE(host.triggers[1].enabled);
    EXPECT_FALSE(host.triggers[2].enabled);
    EXPECT_FALSE(host.triggers[3].enabled);
    // Several categories can be given in one command. Here 登录 takes trigger 0 and "c" takes the
    // renamed one, whose category was set above.
    r = RunScript(host, u"Trigger- 登录 +c");
    EXPECT_FALSE(host.triggers[0].enabled);
    EXPECT_FALSE(host.triggers[3].enabled);
    r = RunScript(host, u"Trig+ 连接");
    // Only the named category is switched on; trigger 0, switched off just before, has to stay
    // off.
    EXPECT_TRUE(host.triggers[2].enabled);
    EXPECT_FALSE(host.triggers[0].enabled);

    host.console.clear();
    r = RunScript(host, u"TrigList Enable");
    EXPECT_NE(r.out.find(u"Sys-OpenAndCloseLoginTrig"), std::u16string::npos);
    EXPECT_EQ(r.out.find(u"renamed"), std::u16string::npos);
    host.console.clear();
    r = RunScript(host, u"TrigDel SYS\nTrigList");
    // SYS removes the triggers still marked as built-in, here indexes 0 and 2, which leaves two of
    // the four.
    EXPECT_EQ(host.triggers.size(), 2u);  // the edited password trigger no longer counts as built-in
    r = RunScript(host, u"TrigDelete renamed\nTrigDelete all");
    EXPECT_TRUE(host.triggers.empty());
    EXPECT_EQ(host.console.back(), u"已清除所有触发器！");
}

// The host gets no tunnel control here. Even TunnelAdd and TunnelList, which need no existing
// tunnel, then answer with the message for an unknown one.
TEST(ScriptCommands, TunnelsWithoutAControlAreUnknown) {
    for (const char16_t* script : {u"TunnelAdd t1", u"TunnelList", u"TunnelStart t1", u"TunnelStop t1", u"TunnelDelete t1",
                                   u"TunnelEdit t1,类型=F"}) {
        FakeHost host;
        ScriptRun r = RunScript(host, script);
        EXPECT_EQ(r.code, -99) << U8(script);
        // rfind with position 0 tests the start of the message only. The part between the brackets
        // differs from script to script, so just the fixed text around it is compared.
        EXPECT_EQ(r.message.rfind(u"未找到标识为:<", 0), 0u) << U8(r.message);
        EXPECT_NE(r.message.find(u">的隧道。"), std::u16string::npos) << U8(r.message);
    }
}

// Uses a FakeTunnels as the control and takes two tunnels through adding, editing, starting and
// deleting. t1 stays stopped and t2 is started, so that commands for all tunnels meet both states.
TEST(ScriptCommands, TunnelFamily) {
    FakeHost host;
    FakeTunnels tunnels;
    host.tunnels = &tunnels;
    // A field can be named in Chinese or in English, and blanks around its value are dropped, so "
    // 22 " is stored as 22. The wrong type X is only reported on the console: the script goes on
    // to add t2 and ends with 0, and t1 keeps the kind set by F.
    ScriptRun r = RunScript(host, u"TunnelAdd t 1\nsh [%%TunnelEditID]\nTunnelEdit t1,类型=F\nTunnelEdit t1,remote_listenport=8022\n"
                                  u"TunnelEdit t1,本地目标IP=127.0.0.1\nTunnelEdit t1,LocalDestPort= 22 \nTunnelEdit t1,类型=X\n"
                                  u"TunnelAdd t2\nTunnelEdit t2,分类名=web");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    EXPECT_EQ(U8(r.out),
              "已添加编号为:t1 的隧道，请用TunnelEdit t1,名称=值 对其进行修改。|t1|已修改标识为:t1 的类型为:Forward(反向代理)方式。|"
              "已修改标识为:t1 的字段:remote_listenport = 8022|已修改标识为:t1 的字段:本地目标IP = 127.0.0.1|"
              "已修改标识为:t1 的字段:LocalDestPort = 22|修改:t1隧道参数 类型时，类型不正确，有效值为:(D)irect、和(F)orward|"
              "已添加编号为:t2 的隧道，请用TunnelEdit t2,名称=值 对其进行修改。|已修改标识为:t2 的字段:分类名 = web");
    ASSERT_EQ(tunnels.list.size(), 2u);
    EXPECT_EQ(tunnels.list[0].kind, 1);
    EXPECT_EQ(tunnels.list[0].remoteListenPort, 8022);
    EXPECT_EQ(tunnels.list[0].localTargetPort, 22);

    // These mistakes stop the script with -99, unlike the wrong type value above. As with
    // triggers, "T1" counts as a duplicate of "t1", and so does "T2" in a rename.
    struct Bad {
        const char16_t* script;
        const char16_t* message;
    } bad[] = {
        {u"TunnelAdd T1", u"标识:T1 已存在，不能增加！"},
        {u"TunnelAdd", u"TunnelAdd 命令后面必须有标识参数。"},
        {u"TunnelAdd x/y", u"标识:x/y 不是有效的标识，不能增加！"},
        {u"TunnelEdit t1 类型", u"TunnelEdit 参数不正确:\n正确格式为:TunnelEdit 标识,名称=值\nTunnelEdit t1 类型"},
        {u"TunnelEdit zz,类型=D", u"未找到标识为:<zz>的隧道。"},
        {u"TunnelEdit t1,Foo=1", u"未找到标识为:t1  <Foo> 的关键词。"},
        {u"TunnelEdit t1,标识=T2", u"标识:T2 已存在，不能修改！"},
    };
    for (const auto& b : bad) {
        r = RunScript(host, b.script);
        EXPECT_EQ(r.code, -99) << U8(b.script);
        EXPECT_EQ(U8(r.message), U8(b.message)) << U8(b.script);
    }

    host.console.clear();
    // Six commands leave five console entries: TunnelStop writes none, and its effect is read from
    // tunnels.stopped below. Refusing to edit or delete the running t2 does not stop the script,
    // so the code is still 0.
    r = RunScript(host, u"TunnelStart web\nTunnelStart T2\nTunnelList run\nTunnelEdit t2,描述=x\nTunnelDelete all\nTunnelStop Run");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    ASSERT_EQ(host.console.size(), 5u);
    host.console.erase(host.console.begin());  // "web" names a category, which TunnelStart does not select by
    EXPECT_EQ(U8(host.console[0]), "隧道t2已启动");
    EXPECT_EQ(U8(host.console[1]),
              "\n\n>>标识================:t2\n>>类型\t:(D)irect\n>>描述\t\t:\n>>分类名\t:web\n\n>>本地监听IP\t\t:\n>>本地监听端口\t\t:0"
              "\n>>远程目标IP\t\t:\n>>远程目标端口\t\t:0\n\n>>正在运行\t\t:是\n>>最后消息\n");
    EXPECT_EQ(U8(host.console[2]), "隧道t2正在运行，无法修改。");
    // "all" deletes what it can and passes over what is in use, with one line for each tunnel
    // inside a single console entry.
    EXPECT_EQ(U8(host.console[3]), "隧道t1已删除。\n隧道t2正在使用中，无法删除。\nTunnelDelete命令执行完毕！");
    // t2 is the one left, since it was still running when the deletion came; it was stopped only
    // afterwards.
    ASSERT_EQ(tunnels.list.size(), 1u);
    EXPECT_EQ(tunnels.stopped, std::vector<std::u16string>{u"t2:用户停止服务\n"});
}

// ZmodemRecv and ZmodemSend: the local part ends at the first comma, the rest is the command sent
// to the host; sending lists its files with "|" and defaults to rz -b. The result lands in the
// comparison register and the console.
TEST(ScriptCommands, ZmodemCommandsReadTheirArgumentsAndLeaveTheResultInTheRegister) {
    struct Case {
        const char16_t* script;
        bool receive;
        const char16_t* folder;
        std::vector<std::u16string> files;
        const char16_t* command;
    };
    // In the first case the text is cut at the comma after [d], so the one in "a,b.conf" stays in
    // the command, and blanks round both parts go. The receiving folder may be empty. The bar at
    // the end of "/a/b c.bin|" adds no empty file name, and since that script has no comma the
    // command becomes "rz -b".
    const Case cases[] = {
        {u"str d=/备份\nZmodemRecv [d] , sz -b /etc/a,b.conf ", true, u"/备份", {}, u"sz -b /etc/a,b.conf"},
        {u"zmodem接收文件 ,sz x", true, u"", {}, u"sz x"},
        {u"接收文件 /tmp/x y,cd / && sz -b 'z z'", true, u"/tmp/x y", {}, u"cd / && sz -b 'z z'"},
        {u"ZmodemSend /a/1.txt | /a/b c.bin|", false, u"", {u"/a/1.txt", u"/a/b c.bin"}, u"rz -b"},
        {u"发送文件 /a/1.txt,cd /tmp && rz -b -y", false, u"", {u"/a/1.txt"}, u"cd /tmp && rz -b -y"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        // The added line prints 好 only if the command left a true result behind, which ties the
        // register to the transfer's outcome.
        const ScriptRun r = RunScript(host, std::u16string(c.script) + u"\niftrue sh 好");
        EXPECT_EQ(r.code, 0) << U8(c.script) << " " << U8(r.message);
        ASSERT_EQ(host.zmodemOrders.size(), 1u) << U8(c.script);
        const xScriptZmodem& o = host.zmodemOrders[0];
        EXPECT_EQ(o.receive, c.receive) << U8(c.script);
        EXPECT_EQ(o.folder, c.folder) << U8(c.script);
        EXPECT_EQ(o.files, c.files) << U8(c.script);
        EXPECT_EQ(o.command, c.command) << U8(c.script);
        EXPECT_EQ(U8(r.out), "接收完成：1 个文件，共 3 字节|好");
    }

    FakeHost failing;
    failing.zmodemOk = false;
    failing.zmodemMessage = u"远端命令没有开始 ZMODEM 传输";
    // A failed transfer does not end the script: the code stays 0 and iffalse reacts to it. The
    // compstr and "ifmatch ." between the two transfers give the register other work, so the
    // second match has to rest on the message left by the second ZmodemRecv.
    ScriptRun r = RunScript(failing, u"ZmodemRecv /tmp,true\niffalse sh 未取回\ncompstr x\nifmatch .\n"
                                     u"ZmodemRecv /tmp,true\nifmatch 没有开始\niftrue sh 说明了原因");
    EXPECT_EQ(r.code, 0) << U8(r.message);
    EXPECT_EQ(U8(r.out), "远端命令没有开始 ZMODEM 传输|未取回|远端命令没有开始 ZMODEM 传输|说明了原因");

    // Receiving needs a comma and a command that is not blank; sending needs at least one file
    // name, and a lone bar gives none. The message starts with the command's name as the script
    // wrote it, so each spelling is answered in its own form.
    const std::pair<const char16_t*, const char16_t*> wrong[] = {
        {u"ZmodemRecv /tmp", u"ZmodemRecv 命令的参数应为:接收文件夹,远端命令（如 sz -b 文件名）"},
        {u"ZMODEM接收 /tmp,  ", u"ZMODEM接收 命令的参数应为:接收文件夹,远端命令（如 sz -b 文件名）"},
        {u"ZmodemSend  | ,rz", u"ZmodemSend 命令的参数应为:本地文件|本地文件...,远端命令（远端命令可省略，默认为 rz -b）"},
        {u"发送文件", u"发送文件 命令的参数应为:本地文件|本地文件...,远端命令（远端命令可省略，默认为 rz -b）"},
    };
    for (const auto& [script, message] : wrong) {
        FakeHost host;
        r = RunScript(host, script);
        EXPECT_EQ(r.code, -99) << U8(script);
        EXPECT_EQ(r.message, message) << U8(script);
        // The arguments are checked before the host is asked, so a refused command places no
        // order.
        EXPECT_TRUE(host.zmodemOrders.empty());
    }
}
