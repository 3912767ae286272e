/*
 * Checks the combined proxy-and-tunnel case first, so such a route never falls into a
 * single-record branch; with neither record, a plain channel of the shared capacity.
 */
#include "route/route_channel.h"

#include "proxy/proxy_channel.h"
#include "relay/proxy_tunnel_channel.h"
#include "relay/tunnel_channel.h"

std::unique_ptr<Channel> MakeRouteChannel(const ProxyInfo* proxy, const TunnelInfo* tunnel) {
    if (proxy != nullptr && tunnel != nullptr) return std::make_unique<ProxyTunnelChannel>(*proxy, *tunnel);
    if (proxy != nullptr) return std::make_unique<ProxyChannel>(*proxy);
    if (tunnel != nullptr) return std::make_unique<TunnelChannel>(*tunnel);
    return std::make_unique<Channel>(kRouteChannelCapacity);
}
