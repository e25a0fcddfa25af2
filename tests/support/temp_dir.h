// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::u16string upath() const;
    // Writes `data` to path()/name (creating parent folders) and returns the full path.
    std::string write(const std::string& name, const std::string& data) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};
