/*
 * Reads the request one byte at a time through a chain of steps, keeping all progress in members,
 * so it may be split anywhere between calls to Feed. Any final outcome sets step_ to Done; later
 * calls then consume nothing and return the same status. Reply reuses the header bytes Feed
 * stored.
 */
#include "tunnels/socks4.h"

xSocks4Request::Status xSocks4Request::Feed(std::string_view bytes, std::size_t& used) {
    used = 0;
    while (used < bytes.size() && step_ != Step::Done) {
        const unsigned char c = static_cast<unsigned char>(bytes[used++]);
        switch (step_) {
            case Step::Version:
                if (c != 4) {
                    step_ = Step::Done;
                    return status_ = Status::NotSocks4;
                }
                header_[headerLength_++] = c;
                step_ = Step::Header;
                break;
            case Step::Header:
                header_[headerLength_++] = c;
                if (headerLength_ == sizeof header_) step_ = Step::UserId;
                break;
            case Step::UserId:
            case Step::HostName: {
                std::string& field = step_ == Step::UserId ? userId_ : host_;
                if (c != 0) {
                    // Checked before the append, so 255 bytes fit and the 256th refuses the
                    // request; the closing 0 is not counted.
                    if (field.size() == kMaxField) {
                        step_ = Step::Done;
                        return status_ = Status::Refused;
                    }
                    field.push_back(static_cast<char>(c));
                    break;
                }
                // SOCKS4a: the address 0.0.0.x (x not 0) says a host name follows the user ID.
                const bool named = header_[4] == 0 && header_[5] == 0 && header_[6] == 0 && header_[7] != 0;
                // Only the user ID's 0 byte leads on to a host name; the host name's own 0 falls
                // through and completes the request.
                if (step_ == Step::UserId && named) {
                    step_ = Step::HostName;
                    break;
                }
                step_ = Step::Done;
                // High byte first: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
                port_ = (header_[2] << 8) | header_[3];
                if (!named) {
                    host_ = std::to_string(header_[4]) + "." + std::to_string(header_[5]) + "." +
                            std::to_string(header_[6]) + "." + std::to_string(header_[7]);
                }
                const bool ok = header_[1] == 1 && !host_.empty();
                return status_ = ok ? Status::Connect : Status::Refused;
            }
            case Step::Done: break;
        }
    }
    return status_;
}

std::string xSocks4Request::Reply(bool granted) const {
    std::string reply(8, '\0');
    reply[1] = static_cast<char>(granted ? 90 : 91);
    for (int i = 2; i < 8; ++i) reply[i] = static_cast<char>(header_[i]);
    return reply;
}
