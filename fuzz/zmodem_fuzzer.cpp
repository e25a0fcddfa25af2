// libFuzzer target: arbitrary bytes as what a host sends a terminal, through the ZMODEM start
// detector and then a receiving transfer, fed in pieces whose sizes come from the input. The
// decoder reports the same events whatever the split, the detector loses and invents no byte, and
// the receiver writes nothing outside its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/zmodem.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Events(std::string_view bytes, std::size_t piece) {
    zm::xZmodemDecoder decoder;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
        std::size_t left = std::min(piece, bytes.size() - at);
        while (left > 0) {
            const std::size_t used = decoder.feed(p, left);
            if (used == 0 || used > left) abort();
            p += used, left -= used;
            const auto e = decoder.event();
            if (e == zm::xZmodemDecoder::Event::None) continue;
            std::string text(1, static_cast<char>('0' + static_cast<int>(e)));
            if (e == zm::xZmodemDecoder::Event::Header) {
                text += std::to_string(decoder.header().type) + ":" + std::to_string(decoder.header().position());
                // Every header that carries data is taken as one: subpackets get decoded too.
                if (decoder.header().type == zm::ZFILE || decoder.header().type == zm::ZDATA) decoder.expectData();
            }
            if (e == zm::xZmodemDecoder::Event::Data) {
                if (decoder.payload().size() > zm::xZmodemDecoder::kMaxSubpacket) abort();
                text += decoder.payload();
            }
            events.push_back(text);
        }
    }
    return events;
}

class Host : public xZmodemHost {
public:
    explicit Host(std::string f) : folder(std::move(f)) {}
    bool receiveFolder(std::string& f) override {
        f = folder;
        return true;
    }
    bool filesToSend(std::vector<std::string>&) override { return false; }
    xZmodemExisting existingFile(const std::string&) override { return xZmodemExisting::Rename; }
    std::string folder;
};

const std::string& Folder() {
    static const std::string root = [] {
        const fs::path p = fs::temp_directory_path() / ("zmodem_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(p / "in");
        return p.string();
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (Events(bytes, piece) != Events(bytes, bytes.size() + 1)) abort();

    zm::xZmodemDetector detector;
    std::string shown, rest;
    auto start = zm::xZmodemDetector::Start::None;
    for (std::size_t at = 0; at < bytes.size() && start == zm::xZmodemDetector::Start::None; at += piece) {
        start = detector.scan(bytes.substr(at, std::min(piece, bytes.size() - at)), shown, rest);
        if (start != zm::xZmodemDetector::Start::None) rest += std::string(bytes.substr(std::min(bytes.size(), at + piece)));
    }
    shown += detector.release();
    if (start == zm::xZmodemDetector::Start::None && shown != bytes) abort();
    if (start != zm::xZmodemDetector::Start::None && shown.size() + rest.size() < bytes.size()) abort();

    // Whatever the host sends, files appear only inside the folder.
    const std::string inside = Folder() + "/in";
    Host host(inside);
    {
        xZmodemTransfer t(xZmodemTransfer::Role::Receive, host);
        for (std::size_t at = 0; at < bytes.size() && t.active(); at += piece) {
            t.feed(bytes.data() + at, std::min(piece, bytes.size() - at), static_cast<int64_t>(at));
            t.takeOutput(1 << 16, static_cast<int64_t>(at));
        }
    }
    for (const auto& e : fs::directory_iterator(Folder()))
        if (e.path().filename() != "in") abort();
    for (const auto& e : fs::directory_iterator(inside)) fs::remove_all(e.path());
    return 0;
}
