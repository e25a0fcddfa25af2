// Base64 with the standard alphabet and '=' padding. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string Base64Encode(std::string_view data);
// Strict decoding: characters outside the alphabet, a bad length or misplaced padding give nullopt.
std::optional<std::string> Base64Decode(std::string_view text);
