// The SSH-1 engine of a build without protocol-1 support: every connection is refused with a
// text that tells the user why.
#include "connect/ssh1_engine.h"

namespace {

class xSsh1Unavailable : public xSsh1Engine {
public:
    int Connect(int, const std::string&, const std::string&, long) override { return -1; }
    int AuthPassword(const std::string&, const std::string&) override { return -1; }
    int OpenShell() override { return -1; }
    long Read(char*, std::size_t) override { return -1; }
    long Write(const char*, std::size_t) override { return -1; }
    std::string ErrorText() const override {
        return "\n无法以SSH-1协议连接：本版本暂不支持SSH-1，请使用SSH-2协议连接服务器。";
    }
};

}  // namespace

std::unique_ptr<xSsh1Engine> MakeSsh1Engine() { return std::make_unique<xSsh1Unavailable>(); }
