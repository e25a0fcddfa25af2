/*
 * Checks the ZMODEM code in memory, from the lowest layer up: checksums, frames through the
 * decoder, detection of a start in terminal output, the filter for offered names, and then whole
 * transfers. For most transfers `Pair` joins a sending and a receiving xZmodemTransfer through two
 * strings, moves random-sized pieces between them and can damage the sender's bytes on the way.
 * The last two tests drive a single receiver by hand. Time is a number handed to feed, tick and
 * takeOutput, so timeouts are tested without waiting. The hosts record questions and results,
 * which the tests compare with the files on disk.
 */
#include "terminal/zmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zmodem_pump.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(ZmodemChecksums, MatchTheirKnownAnswers) {
    // The customary check input for CRCs. 0x31C3 is the answer of the 16-bit variant that starts
    // from 0; the same polynomial with another start value gives a different result.
    const std::string check = "123456789";
    const auto* d = reinterpret_cast<const unsigned char*>(check.data());
    EXPECT_EQ(zm::Crc16(d, check.size()), 0x31C3);
    EXPECT_EQ(zm::Crc32(d, check.size()), 0xCBF43926u);
}

TEST(ZmodemFrames, HeadersAndSubpacketsComeBackThroughTheDecoderInAnyPieces) {
    zm::xZmodemEscaper escaper(false, true);
    std::string wire = zm::HexHeader(zm::xZmodemHeader::at(zm::ZRPOS, 0x12345678));
    // The position holds the bytes 0xFF and 0x18 on purpose, so the header itself, and not only
    // the payload, has something to escape.
    wire += zm::BinaryHeader(zm::xZmodemHeader::at(zm::ZDATA, 0xFFFFFF18), true, escaper);
    const std::string payload = HardBytes(3000);
    zm::AppendSubpacket(wire, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), zm::ZCRCG, true,
                        escaper);
    zm::AppendSubpacket(wire, reinterpret_cast<const unsigned char*>("x"), 1, zm::ZCRCE, true, escaper);
    wire += zm::BinaryHeader(zm::xZmodemHeader::at(zm::ZEOF, 3001), false, escaper);
    // Nothing of the escaped stream is a raw CAN, XON, XOFF, NUL, CR or 0xFF.
    const std::string escapedPart = wire.substr(wire.find("*\x18" "C") + 3);
    for (std::size_t i = 0; i < escapedPart.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(escapedPart[i]);
        // A CAN opens a pair, so it can't be the last byte. The loop moves on by one only, so the
        // second byte of the pair is checked against the forbidden values as well.
        if (c == 0x18) {
            ASSERT_LT(i + 1, escapedPart.size());
            continue;
        }
        EXPECT_NE(c, 0x11);
        EXPECT_NE(c, 0x13);
        EXPECT_NE(c, 0x0D);
        EXPECT_NE(c, 0xFF);
        EXPECT_NE(c, 0x00);
    }
    // One byte at a time puts a cut inside each escape pair and checksum; 4096 puts several events
    // into a single piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        zm::xZmodemDecoder decoder;
        std::vector<std::string> seen;
        std::string data;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            const auto* p = reinterpret_cast<const unsigned char*>(wire.data()) + at;
            std::size_t left = std::min(piece, wire.size() - at);
            while (left > 0) {
                // feed may stop at an event with input left over and returns what it took. The
                // event has to be read after each call, before the next one replaces it.
                const std::size_t used = decoder.feed(p, left);
                p += used, left -= used;
                switch (decoder.event()) {
                    case zm::xZmodemDecoder::Event::Header:
                        seen.push_back("H" + std::to_string(decoder.header().type) + ":" +
                                       std::to_string(decoder.header().position()));
                        // The decoder can't tell by itself that data follows a header. One call
                        // covers both subpackets, since the first ends with "more follows"; after
                        // the closing one the decoder looks for headers again, which is how ZEOF
                        // is found.
                        if (decoder.header().type == zm::ZDATA) decoder.expectData();
                        break;
                    case zm::xZmodemDecoder::Event::Data:
                        data += decoder.payload();
                        // The s suffix matters: a plain "D" plus a char would be pointer
                        // arithmetic, not a two-letter string.
                        seen.push_back("D"s + static_cast<char>(decoder.endByte()));
                        break;
                    case zm::xZmodemDecoder::Event::None:
                        break;
                    default:
                        seen.push_back("bad");
                }
            }
        }
        // 305419896 is 0x12345678 and 4294967064 is 0xFFFFFF18, so positions must survive as
        // unsigned 32-bit values. The letters i and h are the end bytes of the two subpackets.
        const std::vector<std::string> expected = {"H9:305419896", "H10:4294967064", "Di", "Dh", "H11:3001"};
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(data == payload + "x") << data.size();
    }
}

TEST(ZmodemFrames, ADamagedHeaderOrSubpacketIsReportedAndFiveCansCancel) {
    zm::xZmodemEscaper escaper;
    std::string header = zm::HexHeader(zm::xZmodemHeader::at(zm::ZRPOS, 5));
    // Index 8 lies behind four lead bytes, two type digits and two position digits. The flip turns
    // '0' into '1', still a valid hex digit, so only the checksum can give the damage away.
    header[8] ^= 1;  // a hex digit of the position
    std::string data;
    const std::string payload = "hello";
    zm::AppendSubpacket(data, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), zm::ZCRCE, true,
                        escaper);
    // The 'e' of "hello" becomes 'a', an ordinary letter: length and framing stay intact and again
    // just the checksum is wrong.
    data[1] ^= 0x04;
    zm::xZmodemDecoder decoder;
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    decoder.feed(h, header.size());
    EXPECT_EQ(decoder.event(), zm::xZmodemDecoder::Event::BadHeader);
    decoder.expectData();
    decoder.feed(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EXPECT_EQ(decoder.event(), zm::xZmodemDecoder::Event::BadData);
    const std::string cans = "abc\x18\x18\x18\x18\x18tail";
    // Three letters and five CANs make 8: the decoder stops right behind the fifth CAN and leaves
    // "tail" to the caller.
    EXPECT_EQ(decoder.feed(reinterpret_cast<const unsigned char*>(cans.data()), cans.size()), 8u);
    EXPECT_EQ(decoder.event(), zm::xZmodemDecoder::Event::Cancelled);
}

TEST(ZmodemDetector, FindsBothStartsAndShowsEverythingElseWhereverTheReadsAreCut) {
    struct Case {
        std::string stream;
        zm::xZmodemDetector::Start start;
        std::string shown;  // before the start, or everything
    };
    // The two digits after B decide the direction: 00 comes from a peer that wants to send, so we
    // receive, and 01 from one that waits to receive, so we send.
    const std::string zrqinit = "**\x18" "B00000000000000\r\x8a\x11";
    const std::string zrinit = "**\x18" "B0100000023be50\r\x8a\x11";
    const Case cases[] = {
        {"rz\r" + zrqinit, zm::xZmodemDetector::Start::Receive, "rz\r"},
        {"rz waiting to receive." + zrinit, zm::xZmodemDetector::Start::Send, "rz waiting to receive."},
        {"plain **text* with stars\r\n", zm::xZmodemDetector::Start::None, "plain **text* with stars\r\n"},
        {"a CAN \x18 alone, \x18" "B0 then x, \x18" "B02", zm::xZmodemDetector::Start::None,
         "a CAN \x18 alone, \x18" "B0 then x, \x18" "B02"},
    };
    for (const auto& c : cases) {
        // Both ends are included, so one of the two reads is empty at cut 0 and at the full
        // length.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "case " << &c - cases << " cut " << cut);
            zm::xZmodemDetector detector;
            std::string shown, rest;
            auto start = detector.scan(std::string_view(c.stream).substr(0, cut), shown, rest);
            // Once the first read has found a start, the second belongs to the transfer and goes
            // straight to `rest` without another scan.
            if (start == zm::xZmodemDetector::Start::None) start = detector.scan(std::string_view(c.stream).substr(cut), shown, rest);
            else rest += c.stream.substr(cut);
            // Hands back what the detector was still holding as a possible start. Otherwise text
            // ending in a near miss could come out short.
            shown += detector.release();
            EXPECT_EQ(start, c.start);
            if (c.start == zm::xZmodemDetector::Start::None) {
                EXPECT_EQ(shown, c.shown);
                continue;
            }
            // A read cut between the pads and CAN shows the pads before it; the transfer still
            // gets a pad in front of its header.
            const std::string header = c.start == zm::xZmodemDetector::Start::Receive ? zrqinit : zrinit;
            // Must hold before the subtraction below, which is unsigned and would wrap.
            ASSERT_GE(shown.size(), c.shown.size());
            const std::size_t padsShown = shown.size() - c.shown.size();
            ASSERT_LE(padsShown, 2u);
            EXPECT_EQ(shown, c.shown + header.substr(0, padsShown));
            const std::string tail = header.substr(padsShown);
            // With both pads already shown, the tail begins at CAN and `rest` must have gained one
            // '*'. With one or none shown, the tail still begins with a pad and must match as it
            // is.
            EXPECT_EQ(rest, tail[0] == '*' ? tail : "*" + tail);
        }
    }
}

TEST(ZmodemNames, OnlyAPlainNameInsideTheFolderIsAccepted) {
    struct Case {
        std::string offered;
        std::string expected;  // empty: refused
    };
    const Case cases[] = {
        {"report.txt", "report.txt"},
        {"../x", "x"},
        {"/etc/x", "x"},
        {"a/b/../../c", "c"},
        {"C:\\Windows\\x.ini", "x.ini"},
        {"名字 有空格.txt", "名字 有空格.txt"},
        {"..", ""},
        {"dir/..", ""},
        {".", ""},
        {"", ""},
        {"a/", ""},
        {"bad\x1b[2Jname", ""},
        {"bell\x07", ""},
        {"del\x7f", ""},
        {std::string(4096, 'n'), ""},
        {std::string(250, 'n'), std::string(250, 'n')},
    };
    for (const auto& c : cases) {
        std::u16string why;
        EXPECT_EQ(xZmodemTransfer::SafeName(c.offered, why), c.expected) << c.offered.substr(0, 40);
        // `why` must be filled exactly when the name is refused.
        EXPECT_EQ(why.empty(), !c.expected.empty());
    }
}

// Our sender and our receiver joined back to back in memory; `wire` may damage what passes.
struct Pair {
    // Declared before the transfers that are built on them: members are destroyed in reverse
    // order, so the hosts outlive their transfers.
    RecordingZmodemHost senderHost, receiverHost;
    std::unique_ptr<xZmodemTransfer> sender, receiver;
    // The fixed seed gives the same sequence of piece sizes in each run, so a failure can be
    // repeated.
    std::mt19937 pieces{7};
    std::function<void(std::string&)> toReceiver;  // may damage the sender's bytes
    int64_t now = 0;

    // Creates both transfers, so files, folder and answers must be set in the hosts before the
    // call, and `sender` and `receiver` are null until then. The round limit turns a stalled pair
    // into failed expectations instead of a test that hangs.
    void run(int maxRounds = 200000) {
        receiver = std::make_unique<xZmodemTransfer>(xZmodemTransfer::Role::Receive, receiverHost);
        sender = std::make_unique<xZmodemTransfer>(xZmodemTransfer::Role::Send, senderHost);
        // sz opens with a ZRQINIT; the receiver answers with ZRINIT, which starts the sender.
        std::string a = zm::HexHeader(zm::xZmodemHeader::at(zm::ZRQINIT, 0));
        std::string b;
        for (int round = 0; round < maxRounds && (sender->active() || receiver->active()); ++round) {
            now += 5;
            deliver(a, *receiver);
            if (receiver->hasOutput()) b += receiver->takeOutput(1 << 16, now);
            deliver(b, *sender);
            if (sender->hasOutput()) {
                // The sender may put up to 20000 bytes on the line per round while `deliver`
                // passes on at most 3000. A backlog builds up in `a`, so when the receiver asks
                // for an earlier position, older data is still on its way to it. Damage is done
                // once, before the bytes are queued.
                std::string out = sender->takeOutput(pieces() % 20000 + 1, now);
                if (toReceiver) toReceiver(out);
                a += out;
            }
            sender->tick(now), receiver->tick(now);
        }
    }
    // Hands over a random-sized piece (split writes everywhere).
    void deliver(std::string& pending, xZmodemTransfer& t) {
        if (pending.empty()) return;
        const std::size_t n = std::min<std::size_t>(pending.size(), pieces() % 3000 + 1);
        t.feed(pending.data(), n, now);
        pending.erase(0, n);
    }
};

class ZmodemTransferTest : public ::testing::Test {
protected:
    TempDir from, to;
};

TEST_F(ZmodemTransferTest, FilesOfEverySizeArriveWholeWithTheirTimesAndNoPartLeft) {
    Pair pair;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""}, {"one", "x"}, {"hard.bin", HardBytes(300000)}, {"odd", RandomBytes(1025, 3)},
        {"名字 有空格", RandomBytes(5000, 4)}};
    // The order of `files` is kept: index 0 below is the empty file and index 2 is hard.bin.
    for (const auto& [name, data] : files) pair.senderHost.files.push_back(from.write(name, data));
    ::truncate(pair.senderHost.files[0].c_str(), 0);
    // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
    // time that must arrive with the file.
    const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, pair.senderHost.files[2].c_str(), times, 0);
    pair.receiverHost.folder = to.path();
    pair.run();
    ASSERT_TRUE(pair.receiverHost.finishedCalled);
    EXPECT_TRUE(pair.receiverHost.finishedOk);
    EXPECT_TRUE(pair.senderHost.finishedOk);
    for (const auto& [name, data] : files) EXPECT_EQ(to.read(name), data) << name;
    struct stat st;
    ASSERT_EQ(::stat((to.path() + "/hard.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    for (const auto& e : fs::directory_iterator(to.path())) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST_F(ZmodemTransferTest, DamagedBytesAreAskedAgainAndNeverWritten) {
    // Every 50 000th byte the sender writes is flipped on its way: subpackets and headers are hit.
    for (int offset : {0, 17, 333}) {
        SCOPED_TRACE(offset);
        TempDir target;
        Pair pair;
        const std::string data = RandomBytes(400000, static_cast<unsigned>(offset));
        pair.senderHost.files = {from.write("data" + std::to_string(offset), data)};
        pair.receiverHost.folder = target.path();
        // Starting the count at the offset moves the first flip to byte 50000, 49983 or 49667, so
        // each pass hits other places in the frames. The 400000 bytes of data alone bring 8 flips.
        uint64_t passed = static_cast<uint64_t>(offset);
        int flipped = 0;
        pair.toReceiver = [&](std::string& out) {
            for (auto& c : out) {
                if (++passed % 50000 == 0) c ^= 0x21, ++flipped;
            }
        };
        pair.run();
        EXPECT_GT(flipped, 5);
        EXPECT_TRUE(pair.receiverHost.finishedOk);
        EXPECT_TRUE(target.read("data" + std::to_string(offset)) == data);
    }
}

TEST_F(ZmodemTransferTest, AnExistingFileIsOverwrittenRenamedOrSkippedAsAnswered) {
    struct Case {
        xZmodemExisting answer;
        std::string original;      // what a.txt holds afterwards
        std::string renamed;       // what a(1).txt holds, empty: absent
    };
    const Case cases[] = {
        {xZmodemExisting::Overwrite, "new", ""},
        {xZmodemExisting::Rename, "old", "new"},
        {xZmodemExisting::Skip, "old", ""},
    };
    for (const auto& c : cases) {
        // A new folder for each answer, because the previous one may have replaced a.txt or added
        // a(1).txt.
        TempDir target;
        target.write("a.txt", "old");
        Pair pair;
        pair.senderHost.files = {from.write("a.txt", "new")};
        pair.receiverHost.folder = target.path();
        pair.receiverHost.existing = c.answer;
        pair.run();
        // Skipping the only file still counts as a successful transfer.
        EXPECT_TRUE(pair.receiverHost.finishedOk);
        EXPECT_EQ(pair.receiverHost.askedAbout, std::vector<std::string>{"a.txt"});
        EXPECT_EQ(target.read("a.txt"), c.original);
        EXPECT_EQ(fs::exists(target.path() + "/a(1).txt"), !c.renamed.empty());
        if (!c.renamed.empty()) {
            EXPECT_EQ(target.read("a(1).txt"), c.renamed);
        }
    }
}

TEST_F(ZmodemTransferTest, ACutTransferKeepsThePartAndTheGoodFile) {
    to.write("big", "the good copy");
    Pair pair;
    const std::string data = RandomBytes(200000, 9);
    pair.senderHost.files = {from.write("big", data)};
    pair.receiverHost.folder = to.path();
    pair.receiverHost.existing = xZmodemExisting::Overwrite;
    uint64_t passed = 0;
    bool cut = false;
    pair.toReceiver = [&](std::string& out) {
        passed += out.size();
        // The flag makes the loss happen once, on both ends together. The limit counts bytes sent,
        // and the receiver may have been given far fewer by then, so the checks below ask only
        // that the part is not empty and is an exact beginning of the data.
        if (passed > 100000 && !cut) {
            cut = true;
            pair.receiver->connectionLost();
            pair.sender->connectionLost();
        }
    };
    pair.run();
    EXPECT_FALSE(pair.receiverHost.finishedOk);
    EXPECT_NE(pair.receiverHost.finishedText.find(u"big.part"), std::u16string::npos);
    EXPECT_EQ(to.read("big"), "the good copy");
    const std::string part = to.read("big.part");
    EXPECT_GT(part.size(), 0u);
    EXPECT_EQ(part, data.substr(0, part.size()));
}

TEST_F(ZmodemTransferTest, APeerThatNeverAnswersEndsTheTransferWithAMessage) {
    RecordingZmodemHost host;
    host.folder = to.path();
    xZmodemTransfer t(xZmodemTransfer::Role::Receive, host);
    // A wait of 1000 ms and 2 repeats: the answer is sent again after the first and the second
    // silent second, and the third ends the transfer, hence the 3 seconds in the message.
    t.setTimeouts(1000, 2);
    const std::string zrqinit = zm::HexHeader(zm::xZmodemHeader::at(zm::ZRQINIT, 0));
    t.feed(zrqinit.data(), zrqinit.size(), 0);
    // The first answer is taken out here, before the loop, so `repeats` counts just the
    // repetitions.
    std::string out = t.takeOutput(1000, 0);
    EXPECT_NE(out.find("**\x18" "B01"), std::string::npos);
    int repeats = 0;
    for (int64_t now = 0; now <= 10000 && !t.done(); now += 100) {
        t.tick(now);
        out = t.takeOutput(1000, now);
        if (out.find("B01") != std::string::npos) ++repeats;
    }
    EXPECT_EQ(repeats, 2);
    ASSERT_TRUE(t.done());
    EXPECT_FALSE(host.finishedOk);
    EXPECT_EQ(host.finishedText, u"对方在3秒内没有响应，传输中止");
    // The loop stops right after the step that ended the transfer, so `out` still holds what was
    // sent in that step.
    EXPECT_NE(out.find(zm::kAbortSequence), std::string::npos);
}

TEST_F(ZmodemTransferTest, CancelSendsTheAbortAndTheTrailingBytesGoBackToTheTerminal) {
    RecordingZmodemHost host;
    host.folder = to.path();
    xZmodemTransfer t(xZmodemTransfer::Role::Receive, host);
    const std::string zrqinit = zm::HexHeader(zm::xZmodemHeader::at(zm::ZRQINIT, 0));
    t.feed(zrqinit.data(), zrqinit.size(), 0);
    // Empties the first answer, so that the comparison after cancel sees the abort sequence alone.
    t.takeOutput(1000, 0);
    t.cancel();
    EXPECT_EQ(t.takeOutput(1000, 0), zm::kAbortSequence);
    EXPECT_EQ(host.finishedText, u"传输已取消");
    // What the sender still had on its way is dropped until it has been quiet for a second.
    const std::string late = "late data";
    EXPECT_EQ(t.feed(late.data(), late.size(), 500), late.size());
    // The quiet second counts from the late data at 500, not from the cancel at 0: at 1400 only
    // 900 ms have passed and the transfer is still active, at 1600 it is 1100 ms and it ends.
    t.tick(1400);
    EXPECT_TRUE(t.active());
    t.tick(1600);
    EXPECT_FALSE(t.active());
    const std::string after = "$ prompt";
    // A finished transfer takes nothing: the 0 tells the caller that the whole prompt is still its
    // own to show.
    EXPECT_EQ(t.feed(after.data(), after.size(), 1700), 0u);
}

}  // namespace
