/*
 * Passes script commands to the session's control by record identifier. Start's answer confirms
 * only the submission: a refusal by the control shows in the record's log, not in the returned
 * text.
 */
#include "tunnels/tunnel_script_port.h"

#include "settings/session_info.h"

std::vector<TunnelRecord>& xTunnelScriptPort::List() { return control_().Session().Tunnels(); }

bool xTunnelScriptPort::IsRunning(const TunnelRecord& tunnel) { return control_().IsRunning(tunnel.id); }

std::u16string xTunnelScriptPort::Start(TunnelRecord& tunnel) {
    if (tunnel.kind != 0 && tunnel.kind != 1) return u"暂不支持此隧道方式：" + tunnel.id;
    control_().Start(tunnel.id);
    return tunnel.id + u" 已提交运行。其运行状态可用TunnelList " + tunnel.id + u" 查看。";
}

void xTunnelScriptPort::Stop(TunnelRecord& tunnel, const std::u16string& reason) { control_().Stop(tunnel.id, reason); }
