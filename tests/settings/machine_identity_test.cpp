#include "settings/machine_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fake file-system root in a temporary folder.
class MachineIdentityTree : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "taliko-identity-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void Write(const std::string& relative, const std::string& content) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // A block device in sysfs with its removable flag and serial.
    void Disk(const std::string& name, const std::string& serial, bool removable = false) {
        Write("sys/block/" + name + "/removable", removable ? "1\n" : "0\n");
        if (!serial.empty()) Write("sys/block/" + name + "/device/serial", serial + "\n");
    }
    void ById(const std::string& name, const std::string& device) {
        fs::create_directories(root_ / "dev/disk/by-id");
        fs::create_symlink("../../" + device, root_ / "dev/disk/by-id" / name);
    }
    xMachineIdentity Derive() { return DeriveMachineIdentity(root_.string()); }

    fs::path root_;
};

TEST_F(MachineIdentityTree, MachineIdFollowedByDiskSerial) {
    Write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    Disk("sda", "  WD-SERIAL42 ");
    const auto id = Derive();
    EXPECT_TRUE(id.available);
    EXPECT_EQ(id.text, "0123456789abcdef0123456789abcdefWD-SERIAL42");
    const auto again = Derive();
    EXPECT_EQ(again.text, id.text);
    EXPECT_EQ(again.available, id.available);
}

TEST_F(MachineIdentityTree, MachineIdAloneFromDbusCopy) {
    Write("var/lib/dbus/machine-id", "feedface\n");
    const auto id = Derive();
    EXPECT_TRUE(id.available);
    EXPECT_EQ(id.text, "feedface");
}

TEST_F(MachineIdentityTree, EtcMachineIdWinsOverDbusCopy) {
    Write("etc/machine-id", "from-etc\n");
    Write("var/lib/dbus/machine-id", "from-dbus\n");
    EXPECT_EQ(Derive().text, "from-etc");
}

TEST_F(MachineIdentityTree, NothingReadableIsUnavailable) {
    Disk("sda", "SERIAL");  // a disk alone does not make an identity
    Write("etc/machine-id", " \n");
    const auto id = Derive();
    EXPECT_FALSE(id.available);
    EXPECT_TRUE(id.text == FixedDefaultKey());
}

TEST_F(MachineIdentityTree, SkipsRemovableAndVirtualDisksAndTakesSmallestSerial) {
    Write("etc/machine-id", "id");
    Disk("sda", "AAA-USB-STICK", /*removable=*/true);
    Disk("loop0", "AAA-LOOP");
    Disk("zram0", "AAA-ZRAM");
    Disk("dm-0", "AAA-DM");
    Disk("md0", "AAA-MD");
    Disk("sdb", "SER-2");
    Disk("nvme0n1", "SER-1");
    Disk("sdc", "");  // no serial readable
    EXPECT_EQ(Derive().text, "idSER-1");
}

TEST_F(MachineIdentityTree, ReadsSerialOrWwidBesideTheDevice) {
    Write("etc/machine-id", "id");
    Write("sys/block/vda/removable", "0");
    Write("sys/block/vda/serial", "VIRTIO-7\n");
    Write("sys/block/sda/removable", "0");
    Write("sys/block/sda/device/wwid", "t10.ATA WWID-9\n");
    EXPECT_EQ(Derive().text, "idVIRTIO-7");
}

TEST_F(MachineIdentityTree, FallsBackToDiskByIdNames) {
    Write("etc/machine-id", "id");
    Write("sys/block/sda/removable", "0");
    Write("sys/block/sdb/removable", "1");
    ById("usb-Stick_0001", "sdb");
    ById("ata-AAA_REMOVABLE", "sdb");
    ById("ata-Model_SER123", "sda");
    ById("ata-Model_SER123-part1", "sda1");
    ById("wwn-0x5000", "sda");
    EXPECT_EQ(Derive().text, "idata-Model_SER123");
}

// Restores an environment variable when the test ends.
class xEnvGuard {
  public:
    explicit xEnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~xEnvGuard() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

bool IsThirtyLatinLetters(const std::string& key) {
    if (key.size() != 30) return false;
    for (char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

TEST_F(MachineIdentityTree, FixedDefaultKeySources) {
    xEnvGuard keyGuard("TALIKO_DEFAULT_KEY");
    xEnvGuard fileGuard("TALIKO_DEFAULT_KEY_FILE");
    unsetenv("TALIKO_DEFAULT_KEY");
    unsetenv("TALIKO_DEFAULT_KEY_FILE");
    const std::string builtIn = FixedDefaultKey();
    EXPECT_TRUE(IsThirtyLatinLetters(builtIn));  // the key itself is never printed
    EXPECT_TRUE(FixedDefaultKey() == builtIn);

    // The file: its first line, trimmed.
    Write("key.txt", "  FileKeyForTests \nsecond line\n");
    setenv("TALIKO_DEFAULT_KEY_FILE", (root_ / "key.txt").c_str(), 1);
    EXPECT_EQ(FixedDefaultKey(), "FileKeyForTests");

    // The variable wins over the file; an empty variable does not count.
    setenv("TALIKO_DEFAULT_KEY", "EnvKeyForTests", 1);
    EXPECT_EQ(FixedDefaultKey(), "EnvKeyForTests");
    setenv("TALIKO_DEFAULT_KEY", "", 1);
    EXPECT_EQ(FixedDefaultKey(), "FileKeyForTests");

    // An unreadable or blank file falls back to the built-in value.
    setenv("TALIKO_DEFAULT_KEY_FILE", (root_ / "missing.txt").c_str(), 1);
    EXPECT_TRUE(FixedDefaultKey() == builtIn);
    Write("blank.txt", "   \n");
    setenv("TALIKO_DEFAULT_KEY_FILE", (root_ / "blank.txt").c_str(), 1);
    EXPECT_TRUE(FixedDefaultKey() == builtIn);
}

// The real machine: whatever it yields must be the same twice (compared without printing it).
TEST(MachineIdentity, StableOnThisMachine) {
    const auto a = DeriveMachineIdentity();
    const auto b = DeriveMachineIdentity();
    EXPECT_TRUE(a.text == b.text);
    EXPECT_EQ(a.available, b.available);
    EXPECT_FALSE(a.text.empty());
}

// The process-wide identity is checked in a fresh child process (the "threadsafe" style re-runs
// this test alone), so no other test's SetMachineIdentity can be seen, and none of ours leaks out.
TEST(MachineIdentity, ProcessWideValue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = true;
            const xMachineIdentity& unset = CurrentMachineIdentity();
            ok = ok && !unset.available && unset.text == FixedDefaultKey();
            ok = ok && MachineIdentity() == FixedDefaultKey();

            SetMachineIdentity({"machine-one", true});
            const xMachineIdentity& first = CurrentMachineIdentity();
            ok = ok && first.available && first.text == "machine-one" && MachineIdentity() == "machine-one";

            // An unavailable identity reads as the fixed default key, whatever text it carried.
            SetMachineIdentity({"ignored", false});
            ok = ok && !CurrentMachineIdentity().available && MachineIdentity() == FixedDefaultKey();
            ok = ok && first.text == "machine-one";  // earlier references stay valid
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
