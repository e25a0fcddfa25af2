// File names that are not UTF-8.
//
// Linux file names are bytes; this platform reads them as UTF-8. A name that is not well-formed
// UTF-8 is still listed and handled: FileNameText keeps each of its stray bytes in the text as a
// lone surrogate, and NativePath (files.h) gives the very bytes back, so every operation acts on
// the real file. Any thread.
#pragma once

#include <string>
#include <string_view>

// A file name as listed (bytes, normally UTF-8) as text that gives the same bytes back through
// NativePath: each byte of an ill-formed sequence becomes the lone surrogate U+DC00 + byte, which
// no well-formed name produces. DisplayName shows such units as U+FFFD.
std::u16string FileNameText(std::string_view bytes);
bool HasRawBytes(std::u16string_view text);
// The bytes of such a text: UTF-8, with each U+DC80 … U+DCFF that stands alone as its byte.
std::string NativeBytes(std::u16string_view text);
// The text with each such stray byte shown as U+FFFD, for display.
std::u16string DisplayName(std::u16string_view text);
