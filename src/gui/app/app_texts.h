// The program's own documents and version texts: the usage agreement (with its version
// placeholders), the feature-update notes and the help page shown by the home page, and the
// version strings the agreement gate compares.
#pragma once

#include <string>

// The program's version string.
extern const std::u16string kSoftwareVersion;
// The version text of the usage agreement; accepting it is remembered per machine and per this text.
extern const std::u16string kAgreementVersion;
// The text whose scrambled form marks the protection-feature question as answered on a machine
// (23 Latin letters; it stays the same across versions so that the stored marker keeps matching).
extern const std::u16string kFeaturePromptText;

// The agreement as the program carries it, with the placeholders "<<软件版本>>" and "<<协议版本>>"
// and the pre-release marker "<<<测试版>>>".
const std::u16string& AgreementTemplate();
// The feature-update notes ("功能更新") and the help page ("帮助").
const std::u16string& UpdatesText();
const std::u16string& HelpText();

// The agreement with both placeholders replaced.
std::u16string PrepareAgreementText(const std::u16string& agreementTemplate);
// The agreement as the home page shows it: every "<<<测试版>>>" removed.
std::u16string AgreementPageText(const std::u16string& preparedText);
