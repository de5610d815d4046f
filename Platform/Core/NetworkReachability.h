#pragma once

#include <QObject>

#include <optional>

namespace platform {

// Whether the network can be used, from QNetworkInformation. Without a
// back end (none installed, or none that reports reachability) the network
// counts as up. Use from the main thread; the signal arrives there.
class NetworkReachability : public QObject {
    Q_OBJECT
public:
    static NetworkReachability& shared();

    bool isReachable() const;
    // True when a back end reports reachability (otherwise the answer is always "up").
    bool hasBackend() const;

    // Forces the answer (tests); std::nullopt returns to the back end.
    void setOverride(std::optional<bool> reachable);

signals:
    void reachabilityChanged(bool reachable);

private:
    NetworkReachability();
    void update();

    bool m_backend = false;
    bool m_reachable = true;
    std::optional<bool> m_override;
};

} // namespace platform
