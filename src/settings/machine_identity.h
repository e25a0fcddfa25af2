// Machine identity: a text that stays the same on one machine and differs between machines.
//
// Derived once by the start-up sequence, before any window exists, and kept for the run. On Linux
// it is read, without root, from /etc/machine-id (or /var/lib/dbus/machine-id) followed by the
// serial of the first fixed disk where that is readable. When nothing can be read the identity is
// unavailable and the fixed default key stands in for it.
#pragma once

#include <string>

struct xMachineIdentity {
    std::string text;   // identity bytes, or the fixed default key when not available
    bool available = false;
};

// The fixed default key (30 Latin letters). It is a setting of the program's own: the environment
// variable TALIKO_DEFAULT_KEY, else the first line of the file named by TALIKO_DEFAULT_KEY_FILE,
// else the built-in value. Changing it makes values stored under the old key unreadable.
std::string FixedDefaultKey();

// Reads the platform sources. `root` prefixes every path read (tests point it at a fake tree).
xMachineIdentity DeriveMachineIdentity(const std::string& root = "");

// The identity of this run: what SetMachineIdentity stored, or the fixed default key when none
// was available or nothing was stored yet.
void SetMachineIdentity(const xMachineIdentity& id);
const xMachineIdentity& CurrentMachineIdentity();
std::string MachineIdentity();
