/*
 * Forwards pool calls to the ChannelPool shared by a connection's copies, and answers for a
 * connection without one: an empty slot from pop, nothing from push and update, false from
 * isConnected2, no features. PoolSize reads the setting for each pool built.
 */
#include "route/connection.h"

#include "base/logger.h"
#include "base/settings.h"

size_t Connection::PoolSize() {
    return Settings::getInstance().getChannelPoolSize();
}

Connection::Connection() {
    clear();
}

Connection::Connection(const ConnectionInfo& info, const ProxyInfo* proxy, const TunnelInfo* tunnel)
    : pool(std::make_shared<ChannelPool>(PoolSize(), proxy, tunnel)), conn_info(info) {
    if (proxy != nullptr) proxy_info = *proxy;
    if (tunnel != nullptr) tunnel_info = *tunnel;
}

void Connection::clear() {
    // If this copy held the last reference, this waits for every lent channel to come back, since
    // the pool's destructor does.
    pool.reset();
    // version_info is saved and restored around the wholesale reassignment, which would otherwise
    // reset it too.
    VersionInfo version = conn_info.version_info;
    conn_info = ConnectionInfo();
    conn_info.version_info = version;
    conn_info.use_ssl = true;
    conn_info.ssl_allow_untrust = false;
    conn_info.linked = 0;
    proxy_info.clear();
    tunnel_info.clear();
}

ChannelStat Connection::pop() {
    if (pool == nullptr) return ChannelStat();
    return pool->pop();
}

bool Connection::pop(ChannelStat& slot, const std::function<bool()>& stop) {
    if (pool == nullptr) {
        // There is nothing to wait for: stop is never asked and the call succeeds at once.
        slot = ChannelStat();
        return true;
    }
    return pool->pop(slot, stop);
}

void Connection::push(const ChannelStat& slot) {
    if (pool != nullptr && slot.channel != nullptr) pool->push(slot);
}

void Connection::update(const ChannelStat& slot) {
    if (pool != nullptr && slot.channel != nullptr) pool->update(slot);
}

bool Connection::isConnected2() {
    if (pool == nullptr) {
        TW_ERROR("connection_debug", "no connection pool!\n");
        return false;
    }
    return pool->isConnected2();
}

void Connection::setServerFeatures(std::vector<std::string> features) {
    if (pool != nullptr) pool->setServerFeatures(std::move(features));
}

void Connection::noteAdmission(int result, int64_t now) {
    if (pool != nullptr) pool->noteAdmission(result, now);
}

AdmissionRecord Connection::admission() const { return pool != nullptr ? pool->admission() : AdmissionRecord{}; }

std::vector<std::string> Connection::serverFeatures() const {
    if (pool == nullptr) return {};
    return pool->serverFeatures();
}

bool Connection::offers(const std::string& name) const {
    // Scans a copy of the list taken under the pool's lock; only an exact match counts.
    for (const std::string& offered : serverFeatures()) {
        if (offered == name) return true;
    }
    return false;
}
