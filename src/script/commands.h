// The command words of the script language and their synonyms.
//
// Every command word maps to one command; the words are compared ignoring the case of Latin
// letters. Any thread may call these (the table is built once).
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum xScriptCommand {
    kCmdNone = 0,
    kCmdIf, kCmdIfTrue, kCmdIfFalse, kCmdLoop, kCmdBreak, kCmdContinue, kCmdFunction, kCmdReturn,
    kCmdReturnStr, kCmdRun, kCmdEnd,
    kCmdCompStr, kCmdIfEq, kCmdIfNotEq, kCmdIfNoCaseEq, kCmdIfNoCaseNotEq, kCmdIfMatch,
    kCmdDim, kCmdLet, kCmdStr, kCmdText, kCmdAdd,
    kCmdShow, kCmdMsg, kCmdSend, kCmdSendLn, kCmdWait, kCmdConnect, kCmdDisconnect, kCmdReconnect,
    kCmdTriggerProcId,
    kCmdTrigAdd, kCmdTrigList, kCmdTrigDelete, kCmdTrigEdit, kCmdTrigOn, kCmdTrigOff,
    kCmdTunnelAdd, kCmdTunnelEdit, kCmdTunnelDelete, kCmdTunnelList, kCmdTunnelRun, kCmdTunnelStop,
    kCmdZmodemRecv, kCmdZmodemSend,
    kCmdLast = kCmdZmodemSend,
};

// The command of a word, or kCmdNone.
int ScriptCommandOf(std::u16string_view word);
// Every word of a command (for tests and completion).
std::vector<std::u16string> ScriptCommandWords(int command);
