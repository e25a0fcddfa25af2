// The ZMODEM engine against the real lrzsz (sz and rz) on the other side of a pty.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zmodem_pump.h"
#include "terminal/zmodem.h"

namespace {

namespace fs = std::filesystem;

struct TestFile {
    std::string name;
    std::string data;
};

// The empty and one-byte files come first, so a file with no data at all and one with a single
// byte share a session with the 8 MiB one. The name with spaces travels as a single argv element.
std::vector<TestFile> MixedFiles() {
    return {{"empty", ""},
            {"one byte", "z"},
            {"hard.bin", HardBytes(1 << 20)},
            {"名字 with spaces.dat", RandomBytes(300001, 1)},
            {"random.bin", RandomBytes(8 << 20, 2)}};
}

// Used for failure messages only. Code units from 0x80 up become '?', so of a Chinese message just
// the ASCII parts, such as digits and file names, stay readable.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

class ZmodemLrzszTest : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without lrzsz
    // reports skips, not failures. Both programs are required even by tests that start one of
    // them.
    void SetUp() override {
        if (!fs::exists("/usr/bin/sz") || !fs::exists("/usr/bin/rz")) GTEST_SKIP() << "lrzsz is not installed";
    }
    // `remote` is where sz or rz is started, `local` is our side. GoogleTest builds a new fixture
    // for each test, so no files carry over between tests.
    TempDir remote, local;
};

TEST_F(ZmodemLrzszTest, ReceivesSeveralFilesFromSz) {
    const auto files = MixedFiles();
    std::vector<std::string> argv = {"sz", "-b"};
    for (const auto& f : files) {
        remote.write(f.name, f.data);
        argv.push_back(f.name);
    }
    PtyChild sz;
    ASSERT_TRUE(StartInPty(sz, argv, remote.path()));
    RecordingZmodemHost host;
    host.folder = local.path();
    const PumpResult r = PumpZmodem(sz.master, host, {.timeoutMs = 120000});
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(host.finishedOk) << Narrow(host.finishedText);
    EXPECT_EQ(sz.wait(10000), 0);
    // Digests are compared instead of contents, so a mismatch does not print megabytes.
    for (const auto& f : files) EXPECT_EQ(FileSha256(local.path() + "/" + f.name), FileSha256(remote.path() + "/" + f.name)) << f.name;
    for (const auto& e : fs::directory_iterator(local.path())) EXPECT_NE(e.path().extension(), ".part");
    // Not a byte of the transfer is left for the screen (the end of sz's last header line and its
    // "OO" included): sz's own "rz\r" only.
    EXPECT_EQ(r.shown, "rz\r");
}

TEST_F(ZmodemLrzszTest, SendsSeveralFilesToRz) {
    const auto files = MixedFiles();
    RecordingZmodemHost host;
    for (const auto& f : files) host.files.push_back(local.write(f.name, f.data));
    PtyChild rz;
    ASSERT_TRUE(StartInPty(rz, {"rz", "-b"}, remote.path()));
    const PumpResult r = PumpZmodem(rz.master, host, {.timeoutMs = 120000, .lingerMs = 500});
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(host.finishedOk) << Narrow(host.finishedText);
    EXPECT_EQ(rz.wait(10000), 0);
    // Not a byte of the transfer is shown, nor the line end of rz's last header.
    EXPECT_EQ(r.shown, "");
    for (const auto& f : files) EXPECT_EQ(FileSha256(remote.path() + "/" + f.name), FileSha256(local.path() + "/" + f.name)) << f.name;
}

TEST_F(ZmodemLrzszTest, SendsThroughRzsSmallWindow) {
    // rz -w 4096: no more than a window ahead of what it acknowledged.
    RecordingZmodemHost host;
    const std::string data = HardBytes(200000);
    host.files = {local.write("w.bin", data)};
    PtyChild rz;
    // 200000 bytes are about 49 windows of 4096, so the sender has to stop for acknowledgements
    // and go on again many times before the file is through.
    ASSERT_TRUE(StartInPty(rz, {"rz", "-b", "-w", "4096"}, remote.path()));
    const PumpResult r = PumpZmodem(rz.master, host, {.timeoutMs = 60000});
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(host.finishedOk) << Narrow(host.finishedText);
    EXPECT_TRUE(remote.read("w.bin") == data);
}

TEST_F(ZmodemLrzszTest, ACutReceiveResumesWithSzR) {
    const std::string data = RandomBytes(3 << 20, 5);
    remote.write("big.bin", data);
    // This copy has the same name as the incoming file. With the Overwrite answer below it may be
    // replaced only by a complete file, so after the cut it must still be there beside
    // big.bin.part.
    local.write("big.bin", "an older copy that must survive the cut");
    {
        PtyChild sz;
        ASSERT_TRUE(StartInPty(sz, {"sz", "-b", "big.bin"}, remote.path()));
        RecordingZmodemHost host;
        host.folder = local.path();
        host.existing = xZmodemExisting::Overwrite;
        const PumpResult r = PumpZmodem(sz.master, host, {.timeoutMs = 60000, .cutAfterBytes = 1 << 20});
        ASSERT_TRUE(r.done);
        EXPECT_FALSE(host.finishedOk);
        sz.kill();
    }
    EXPECT_EQ(local.read("big.bin"), "an older copy that must survive the cut");
    // Measured now because the resumed run turns the part into the finished file, and the progress
    // check at the end needs the old size.
    const auto partSize = fs::file_size(local.path() + "/big.bin.part");
    EXPECT_GE(partSize, 1u << 20);
    EXPECT_LT(partSize, data.size());

    PtyChild sz;
    ASSERT_TRUE(StartInPty(sz, {"sz", "-b", "-r", "big.bin"}, remote.path()));
    RecordingZmodemHost host;
    host.folder = local.path();
    const PumpResult r = PumpZmodem(sz.master, host, {.timeoutMs = 60000});
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(host.finishedOk) << Narrow(host.finishedText);
    EXPECT_TRUE(host.askedAbout.empty());  // a resumed part keeps its name without a question
    EXPECT_EQ(FileSha256(local.path() + "/big.bin"), FileSha256(remote.path() + "/big.bin"));
    ASSERT_FALSE(host.progressReports.empty());
    // Progress counts what this session moved, not the file's size: with a part of 1200000 bytes,
    // the last report for the 3145728-byte file must say 1945728.
    EXPECT_EQ(host.progressReports.back().transferred, data.size() - partSize);
    EXPECT_FALSE(fs::exists(local.path() + "/big.bin.part"));
}

TEST_F(ZmodemLrzszTest, CancellingEndsSzAndKeepsThePart) {
    // 16 MiB against a cancel after 1 MiB leaves sz with plenty still to send when the abort
    // reaches it.
    remote.write("big.bin", RandomBytes(16 << 20, 6));
    PtyChild sz;
    ASSERT_TRUE(StartInPty(sz, {"sz", "-b", "big.bin"}, remote.path()));
    RecordingZmodemHost host;
    host.folder = local.path();
    const PumpResult r = PumpZmodem(sz.master, host, {.timeoutMs = 60000, .cancelAfterBytes = 1 << 20, .lingerMs = 500});
    ASSERT_TRUE(r.done);
    EXPECT_FALSE(host.finishedOk);
    // rfind with position 0 can match only at the start, so this is a prefix test and the message
    // may go on after these words.
    EXPECT_EQ(host.finishedText.rfind(u"传输已取消", 0), 0u);
    EXPECT_NE(sz.wait(10000), 0);  // sz gave up, and said so
    EXPECT_GT(fs::file_size(local.path() + "/big.bin.part"), 0u);
    EXPECT_FALSE(fs::exists(local.path() + "/big.bin"));
}

TEST_F(ZmodemLrzszTest, BytesDamagedInFlightAreAskedAgainBothWays) {
    const std::string data = RandomBytes(2 << 20, 7);
    // The count runs on across pieces, so the damaged positions (bytes 150001, 300002 and so on)
    // do not depend on how the reads are cut. The 2097152 bytes of the file alone give 13 flips,
    // well above the 5 asked for below, and repeated data moves the count on, so a resent block is
    // not hit at the same spot each time.
    uint64_t seen = 0;
    int flipped = 0;
    auto damage = [&](std::string& piece) {
        for (auto& c : piece) {
            if (++seen % 150001 == 0) c ^= 0x08, ++flipped;
        }
    };
    {
        remote.write("d.bin", data);
        PtyChild sz;
        ASSERT_TRUE(StartInPty(sz, {"sz", "-b", "d.bin"}, remote.path()));
        RecordingZmodemHost host;
        host.folder = local.path();
        const PumpResult r = PumpZmodem(sz.master, host, {.timeoutMs = 120000, .damage = damage});
        ASSERT_TRUE(r.done);
        EXPECT_TRUE(host.finishedOk) << Narrow(host.finishedText);
        EXPECT_GT(flipped, 5);
        EXPECT_TRUE(local.read("d.bin") == data);
    }
    {
        // The lambda holds these by reference. Without the reset, the flips of the first direction
        // would satisfy the check for the second.
        seen = 0, flipped = 0;
        RecordingZmodemHost host;
        host.files = {local.write("up.bin", data)};
        PtyChild rz;
        ASSERT_TRUE(StartInPty(rz, {"rz", "-b"}, remote.path()));
        const PumpResult r = PumpZmodem(rz.master, host, {.timeoutMs = 120000, .damageOutgoing = damage});
        ASSERT_TRUE(r.done);
        EXPECT_TRUE(host.finishedOk) << Narrow(host.finishedText);
        EXPECT_GT(flipped, 5);
        EXPECT_TRUE(remote.read("up.bin") == data);
    }
}

TEST_F(ZmodemLrzszTest, HostileNamesFromAPeerStayInTheFolder) {
    // sz sends a path as it was given (without -e it keeps it); the file lands in the folder by
    // its last part, and nothing is written beside the folder (a folder of the test's own, so
    // that what others keep in the temporary folder does not count).
    fs::create_directories(remote.path() + "/sub");
    remote.write("sub/x", "inside");
    remote.write("sub/y", "absolute");
    const std::string beside = local.path();
    fs::create_directories(beside + "/in");
    PtyChild sz;
    // sz runs inside remote/sub, so the first argument is a real path that climbs out and back in,
    // and the second is an absolute one.
    ASSERT_TRUE(StartInPty(sz, {"sz", "-b", "-f", "../sub/x", remote.path() + "/sub/y"}, remote.path() + "/sub"));
    RecordingZmodemHost host;
    host.folder = beside + "/in";
    const PumpResult r = PumpZmodem(sz.master, host, {.timeoutMs = 30000});
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(host.finishedOk);
    EXPECT_EQ(local.read("in/x"), "inside");
    EXPECT_EQ(local.read("in/y"), "absolute");
    EXPECT_FALSE(fs::exists(beside + "/x"));
    EXPECT_FALSE(fs::exists(beside + "/sub"));
    // The folder `in` must be the only entry here; the next line allows just x and y inside it, so
    // a leftover part would fail too.
    EXPECT_EQ(std::distance(fs::directory_iterator(beside), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(beside + "/in"), fs::directory_iterator()), 2);
}

TEST_F(ZmodemLrzszTest, NoSenderAtAllEndsWithAMessageAndRzIsToldToStop) {
    RecordingZmodemHost host;  // the user picks no files
    PtyChild rz;
    ASSERT_TRUE(StartInPty(rz, {"rz", "-b"}, remote.path()));
    const PumpResult r = PumpZmodem(rz.master, host, {.timeoutMs = 30000});
    ASSERT_TRUE(r.done);
    EXPECT_FALSE(host.finishedOk);
    EXPECT_EQ(host.finishedText, u"已取消发送");
    EXPECT_NE(rz.wait(10000), -1);  // rz took the abort and ended
}

}  // namespace
