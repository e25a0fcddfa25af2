// Machine identity on Linux, and the fixed default key that stands in for it.
//
// The identity is the machine id that systemd or D-Bus wrote at installation (/etc/machine-id,
// else /var/lib/dbus/machine-id), followed directly by the serial of the first fixed disk. Both
// are readable without root. Disk serials come from sysfs (<disk>/device/serial, <disk>/serial,
// then the same for wwid) of every block device that is neither removable nor virtual (loop, ram,
// zram, dm-, md, nbd, optical and floppy drives); when sysfs has none, the names of the
// /dev/disk/by-id entries for whole ATA, NVMe and SCSI disks (they carry model and serial) take
// their place. The values are sorted and the first is used.
//
// The identity counts as available as soon as the machine id is there. The disk part may be
// missing (virtual machines and containers often show no serial); the identity is then the machine
// id alone, which is still stable per installation. Without a machine id the identity is
// unavailable and the fixed default key is used instead.
#include "settings/machine_identity.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace fs = std::filesystem;

namespace {

// Exactly 30 Latin letters. Values stored under the default key depend on it: never change it.
constexpr char kBuiltInDefaultKey[] = "TalikoFixedDefaultScramblerKey";
static_assert(sizeof(kBuiltInDefaultKey) - 1 == 30);

// Whole file content, or "" when it cannot be read.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string ReadTrimmed(const fs::path& path) {
    return TrimBytes(ReadFile(path));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Block devices that are not physical disks.
bool IsVirtualDevice(std::string_view name) {
    for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "nbd", "sr", "fd"}) {
        if (StartsWith(name, prefix)) return true;
    }
    return false;
}

// A device whose "removable" flag reads 1; a missing flag counts as fixed.
bool IsRemovable(const fs::path& root, const std::string& name) {
    return ReadTrimmed(root / "sys/block" / name / "removable") == "1";
}

std::vector<std::string> ListDirectory(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> SysfsDiskSerials(const fs::path& root) {
    std::vector<std::string> serials;
    const fs::path block = root / "sys/block";
    for (const std::string& name : ListDirectory(block)) {
        if (IsVirtualDevice(name) || IsRemovable(root, name)) continue;
        const fs::path disk = block / name;
        for (const fs::path& file :
             {disk / "device/serial", disk / "serial", disk / "device/wwid", disk / "wwid"}) {
            std::string value = ReadTrimmed(file);
            if (!value.empty()) {
                serials.push_back(std::move(value));
                break;
            }
        }
    }
    return serials;
}

std::vector<std::string> DiskByIdNames(const fs::path& root) {
    std::vector<std::string> names;
    const fs::path byId = root / "dev/disk/by-id";
    for (const std::string& name : ListDirectory(byId)) {
        if (!StartsWith(name, "ata-") && !StartsWith(name, "nvme-") && !StartsWith(name, "scsi-")) continue;
        if (name.find("-part") != std::string::npos) continue;
        // The entry links to the device node ("../../sda"); skip it when that disk is removable.
        std::error_code ec;
        const fs::path target = fs::read_symlink(byId / name, ec);
        if (!ec) {
            const std::string device = target.filename().string();
            if (IsVirtualDevice(device) || IsRemovable(root, device)) continue;
        }
        names.push_back(name);
    }
    return names;
}

std::string FirstDiskSerial(const fs::path& root) {
    std::vector<std::string> serials = SysfsDiskSerials(root);
    if (serials.empty()) serials = DiskByIdNames(root);
    if (serials.empty()) return {};
    return *std::min_element(serials.begin(), serials.end());
}

std::mutex gIdentityMutex;
// Every identity ever set; a deque keeps earlier elements in place, so references handed out
// stay valid even if the identity is set again (tests do).
std::deque<xMachineIdentity> gIdentities;

}  // namespace

std::string FixedDefaultKey() {
    if (const char* value = std::getenv("TALIKO_DEFAULT_KEY"); value && *value) return value;
    if (const char* file = std::getenv("TALIKO_DEFAULT_KEY_FILE"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        if (in && std::getline(in, line)) {
            line = TrimBytes(line);
            if (!line.empty()) return line;
        }
    }
    return kBuiltInDefaultKey;
}

xMachineIdentity DeriveMachineIdentity(const std::string& root) {
    const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
    std::string machineId = ReadTrimmed(base / "etc/machine-id");
    if (machineId.empty()) machineId = ReadTrimmed(base / "var/lib/dbus/machine-id");
    if (machineId.empty()) return {FixedDefaultKey(), false};
    return {machineId + FirstDiskSerial(base), true};
}

void SetMachineIdentity(const xMachineIdentity& id) {
    xMachineIdentity stored = id.available ? id : xMachineIdentity{FixedDefaultKey(), false};
    std::lock_guard<std::mutex> lock(gIdentityMutex);
    gIdentities.push_back(std::move(stored));
}

const xMachineIdentity& CurrentMachineIdentity() {
    {
        std::lock_guard<std::mutex> lock(gIdentityMutex);
        if (!gIdentities.empty()) return gIdentities.back();
    }
    // Nothing set yet: the fixed default key, per thread so each caller's reference stays its own.
    thread_local xMachineIdentity fallback;
    fallback = {FixedDefaultKey(), false};
    return fallback;
}

std::string MachineIdentity() {
    return CurrentMachineIdentity().text;
}
