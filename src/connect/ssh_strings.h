// The "string" of the SSH wire formats (both protocol versions, and OpenSSH's key file): a 32-bit
// big-endian length, then that many bytes. Mpints of protocol 2 are carried the same way. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reads the string at `pos` into `out` and moves `pos` past it; false (with `pos` left inside the
// data) when the data ends before the length or the bytes it announces.
bool ReadSshString(const std::string& data, std::size_t& pos, std::string& out);
// Appends `bytes` as a string.
void PutSshString(std::string& out, std::string_view bytes);
