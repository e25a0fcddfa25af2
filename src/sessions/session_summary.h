// The summary of a session file: its name, protocol and the "MSG" text the session manager shows
// and searches. The session tree reads it on demand. Reading a plain summary is pure (any thread);
// ReadSummary may use the settings store, so it is for the user-interface thread only.
#pragma once

#include <map>
#include <string>

// The protocol, address and port of an ordinary session file, read without a settings object;
// false for anything unusual (the settings store must read it).
bool ReadPlainSummary(const std::u16string& file, std::u16string& protocol, std::u16string& ip,
                      std::u16string& port);

// The summary map: "名称", "协议" and "MSG".
std::map<std::u16string, std::u16string> MakeSummary(const std::u16string& name, std::u16string protocol,
                                                     std::u16string message);

// The summary of the session file `file` named `name`; `*plain` tells whether it was read as an
// ordinary file. User-interface thread only.
std::map<std::u16string, std::u16string> ReadSummary(const std::u16string& file, const std::u16string& name,
                                                     bool* plain);
