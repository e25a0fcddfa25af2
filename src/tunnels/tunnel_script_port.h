// xTunnelScriptPort: the tunnel commands of scripts (TunnelList, TunnelStart, TunnelStop, ...)
// reach a session's tunnel control through this port.
//
// Scripts start direct and forward tunnels; a SOCKS tunnel is answered "暂不支持此隧道方式：" and
// not started (the window's manager starts it). Called on the session window's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "script/interpreter.h"
#include "tunnels/tunnel_control.h"

class xTunnelScriptPort : public xScriptTunnels {
public:
    // `control` gives the session's control (made when first needed).
    explicit xTunnelScriptPort(std::function<xTunnelControl&()> control) : control_(std::move(control)) {}

    std::vector<TunnelRecord>& List() override;
    bool IsRunning(const TunnelRecord& tunnel) override;
    std::u16string Start(TunnelRecord& tunnel) override;
    void Stop(TunnelRecord& tunnel, const std::u16string& reason) override;

private:
    std::function<xTunnelControl&()> control_;
};
