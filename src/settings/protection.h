// The questions and explanations around stored-password protection, as core operations.
//
// The settings pane calls these when the user changes a protection row; they ask through the
// prompter of the settings services and change the global configuration object (the change is
// kept when the global configuration is saved). User-interface thread only.
#pragma once

#include <string>

// The row "会话配置/保护密码/启用" changes from `oldValue` to `newValue`. Switching protection on
// or off asks first; anything but Yes restores the previous value. Gives the value now in force.
std::u16string ChangeProtectionSwitch(const std::u16string& oldValue, const std::u16string& newValue);

// The row "会话配置/保护密码/保护类型" changed to `newType`: stores it and explains what it means.
void ChangeProtectionType(const std::u16string& newType);

// A click on the protection-password row (password true) or the type row (false). When protection
// is off, says so and gives false: the dialog must not open.
bool MayEditProtection(bool passwordRow);

// The password dialog closed with OK. Without `save` the password holds for this run only; with
// `save` the user confirms and it replaces the stored one. Gives true when it was taken.
bool ApplyProtectionPassword(const std::u16string& password, bool save);

// The web page the protection texts refer to for details.
extern const std::u16string kProtectionHelpPage;
