/*
 * Decodes and encodes length-prefixed byte strings: the reader advances a position the caller
 * keeps, so successive calls take successive fields, and the writer appends to a growing buffer.
 */
#include "connect/ssh_strings.h"

#include <cstdint>

bool ReadSshString(const std::string& data, std::size_t& pos, std::string& out) {
    if (pos + 4 > data.size()) return false;
    // Without the unsigned casts, bytes from 0x80 up would sign-extend and spoil the length.
    const std::size_t length = (std::size_t(static_cast<unsigned char>(data[pos])) << 24) |
                               (std::size_t(static_cast<unsigned char>(data[pos + 1])) << 16) |
                               (std::size_t(static_cast<unsigned char>(data[pos + 2])) << 8) |
                               std::size_t(static_cast<unsigned char>(data[pos + 3]));
    pos += 4;
    // Comparing with the bytes left avoids a sum that could wrap; on failure pos already stands
    // past the length and out is unchanged.
    if (length > data.size() - pos) return false;
    out.assign(data, pos, length);
    pos += length;
    return true;
}

void PutSshString(std::string& out, std::string_view bytes) {
    // The prefix has 32 bits, so bytes must stay under 4 GiB; 7 bytes give 00 00 00 07.
    const auto n = static_cast<std::uint32_t>(bytes.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(bytes);
}
