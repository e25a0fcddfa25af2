// The summary of a session file: its name, protocol and the "MSG" text the session manager shows
// and searches. The session tree reads it on demand and on its worker thread. An ordinary file's
// summary is read without a settings object (ReadPlainSummaryText: any thread); anything else
// needs the settings store (ReadStoredSummary: the user-interface thread only).
#pragma once

#include <map>
#include <string>

#include "sessions/summary_index.h"

// The protocol and the "MSG" text of an ordinary session file named `name`, read without a
// settings object: its summary then depends on the file's bytes alone, not on settings found
// elsewhere. False for anything unusual (a file that does not read or parse, another first
// element, a serial session), which the settings store must read. `*read` is the stamp of the
// file that was read. Any thread.
bool ReadPlainSummaryText(const std::u16string& file, const std::u16string& name, std::u16string& protocol,
                          std::u16string& message, xFileStamp* read);

// The summary of a session file read with a settings object that asks nobody: a file that does
// not read gives an empty summary. User-interface thread only.
std::map<std::u16string, std::u16string> ReadStoredSummary(const std::u16string& file, const std::u16string& name);

// The summary map: "名称", "协议" and "MSG".
std::map<std::u16string, std::u16string> MakeSummary(const std::u16string& name, std::u16string protocol,
                                                     std::u16string message);
