/*
 * Tracks whether the network is usable and signals changes of the answer. The constructor loads a
 * Qt back end and connects its changes to update, which maps the reported state to a yes or no. An
 * override takes precedence over that result, and both paths compare the effective answer before
 * and after.
 */
#include "Platform/Core/NetworkReachability.h"

#include "Platform/Core/Logging.h"

#include <QNetworkInformation>

VELMO_LOGGING_CATEGORY(lcReach, "platform.NetworkReachability")

namespace platform {

namespace {
bool reachableFor(QNetworkInformation::Reachability r)
{
    switch (r) {
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
        return false;
    // An unknown state counts as up, so a missing answer does not block network use.
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Online:
        return true;
    }
    return true;
}
} // namespace

NetworkReachability& NetworkReachability::shared()
{
    static NetworkReachability* instance = new NetworkReachability;
    return *instance;
}

NetworkReachability::NetworkReachability()
{
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        if (QNetworkInformation* info = QNetworkInformation::instance()) {
            m_backend = true;
            connect(info, &QNetworkInformation::reachabilityChanged, this, &NetworkReachability::update);
        }
    }
    if (!m_backend)
        qCInfo(lcReach) << "No network information back end; the network counts as reachable";
    update();
}

bool NetworkReachability::hasBackend() const { return m_backend; }

bool NetworkReachability::isReachable() const
{
    // The override wins even when it holds false.
    return m_override.value_or(m_reachable);
}

void NetworkReachability::setOverride(std::optional<bool> reachable)
{
    const bool before = isReachable();
    m_override = reachable;
    // Setting an override that equals the current answer emits nothing.
    if (isReachable() != before)
        emit reachabilityChanged(isReachable());
}

void NetworkReachability::update()
{
    const bool before = isReachable();
    QNetworkInformation* info = m_backend ? QNetworkInformation::instance() : nullptr;
    // Still recorded under an override, without a signal, so lifting the override gives the latest
    // state.
    m_reachable = info ? reachableFor(info->reachability()) : true;
    if (isReachable() != before)
        emit reachabilityChanged(isReachable());
}

} // namespace platform
