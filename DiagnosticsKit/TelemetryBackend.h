#pragma once

// The seam between the telemetry coordinator and the remote analytics and
// crash-report services. Every operation is asynchronous and never fails; an
// implementation deals with its own failures. Calls may overlap (a stop() while
// a capture() is still suspended), so implementations guard their own state.

#include "DiagnosticsKit/DiagnosticEvent.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Json.h"

#include <QCoroTask>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

struct AnalyticsEventPayload {
    // Throws platform::Error when `name` is empty.
    AnalyticsEventPayload(QString name, DiagnosticMetadata properties, QDateTime timestamp);

    QString name;
    DiagnosticMetadata properties;
    QDateTime timestamp;

    bool operator==(const AnalyticsEventPayload&) const = default;
};

struct CrashBreadcrumb {
    CrashBreadcrumb(QDateTime timestamp, DiagnosticLevel level, QString category, QString message,
                    DiagnosticMetadata metadata);

    QDateTime timestamp;
    DiagnosticLevel level;
    QString category;
    QString message;
    DiagnosticMetadata metadata;

    bool operator==(const CrashBreadcrumb&) const = default;
};

struct ErrorReport {
    ErrorReport(QUuid id, QDateTime timestamp, DiagnosticLevel level, QString domain, std::optional<qint64> code,
                QString typeName, std::optional<DiagnosticEventName> eventName, QString summary,
                QStringList fingerprint, DiagnosticMetadata metadata);

    // Builds a report from `error`: its domain, code, type name and (without a
    // summary) its localized description; a default fingerprint when none or an
    // empty one is given.
    ErrorReport(const platform::Error& error, QUuid id, QDateTime timestamp, DiagnosticLevel level,
                std::optional<DiagnosticEventName> eventName = std::nullopt,
                std::optional<QString> summary = std::nullopt,
                std::optional<QStringList> fingerprint = std::nullopt, DiagnosticMetadata metadata = {});

    QUuid id;
    QDateTime timestamp;
    DiagnosticLevel level;
    QString domain;
    std::optional<qint64> code;
    QString typeName;
    std::optional<DiagnosticEventName> eventName;
    QString summary;
    QStringList fingerprint;
    DiagnosticMetadata metadata;

    bool operator==(const ErrorReport&) const = default;
};

// JSON forms of the records. Decoding throws platform::Error on a missing key
// or a value of the wrong kind.
struct TelemetryRecordCoding {
    using Json = platform::json::Ordered;

    static Json encode(const AnalyticsEventPayload& payload);
    static Json encode(const CrashBreadcrumb& breadcrumb);
    static Json encode(const ErrorReport& report);

    static AnalyticsEventPayload decodePayload(const Json& json);
    static CrashBreadcrumb decodeBreadcrumb(const Json& json);
    static ErrorReport decodeReport(const Json& json);
};

enum class CrashBackendStartResult { active, relaunchRecommendedForNativeCrashes };

class AnalyticsBackend {
public:
    virtual ~AnalyticsBackend() = default;
    virtual QCoro::Task<void> start() = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> capture(AnalyticsEventPayload payload) = 0;
    virtual QCoro::Task<void> identify(QString distinctID, DiagnosticMetadata properties) = 0;
    virtual QCoro::Task<void> reset() = 0;
    virtual QCoro::Task<void> flush() = 0;
};

class CrashReportingBackend {
public:
    virtual ~CrashReportingBackend() = default;
    virtual QCoro::Task<CrashBackendStartResult> start() = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> addBreadcrumb(CrashBreadcrumb breadcrumb) = 0;
    virtual QCoro::Task<void> capture(ErrorReport report) = 0;
    virtual QCoro::Task<void> captureMessage(QString message, DiagnosticLevel level, DiagnosticMetadata metadata) = 0;
    virtual QCoro::Task<void> setUserID(std::optional<QString> userID) = 0;
    virtual QCoro::Task<void> setTag(QString key, QString value) = 0;
    virtual QCoro::Task<void> flush(double timeoutSeconds) = 0;
};

class NoopAnalyticsBackend final : public AnalyticsBackend {
public:
    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> capture(AnalyticsEventPayload payload) override;
    QCoro::Task<void> identify(QString distinctID, DiagnosticMetadata properties) override;
    QCoro::Task<void> reset() override;
    QCoro::Task<void> flush() override;
};

class NoopCrashReportingBackend final : public CrashReportingBackend {
public:
    QCoro::Task<CrashBackendStartResult> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> addBreadcrumb(CrashBreadcrumb breadcrumb) override;
    QCoro::Task<void> capture(ErrorReport report) override;
    QCoro::Task<void> captureMessage(QString message, DiagnosticLevel level, DiagnosticMetadata metadata) override;
    QCoro::Task<void> setUserID(std::optional<QString> userID) override;
    QCoro::Task<void> setTag(QString key, QString value) override;
    QCoro::Task<void> flush(double timeoutSeconds) override;
};

// Forwards every operation to each member in list order, one after the other.
class CompositeAnalyticsBackend final : public AnalyticsBackend {
public:
    explicit CompositeAnalyticsBackend(std::vector<std::shared_ptr<AnalyticsBackend>> backends);

    const std::vector<std::shared_ptr<AnalyticsBackend>>& backends() const { return m_backends; }

    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> capture(AnalyticsEventPayload payload) override;
    QCoro::Task<void> identify(QString distinctID, DiagnosticMetadata properties) override;
    QCoro::Task<void> reset() override;
    QCoro::Task<void> flush() override;

private:
    const std::vector<std::shared_ptr<AnalyticsBackend>> m_backends;
};

// Forwards every operation to each member in list order, one after the other.
// start() answers relaunchRecommendedForNativeCrashes when any member does.
class CompositeCrashReportingBackend final : public CrashReportingBackend {
public:
    explicit CompositeCrashReportingBackend(std::vector<std::shared_ptr<CrashReportingBackend>> backends);

    const std::vector<std::shared_ptr<CrashReportingBackend>>& backends() const { return m_backends; }

    QCoro::Task<CrashBackendStartResult> start() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> addBreadcrumb(CrashBreadcrumb breadcrumb) override;
    QCoro::Task<void> capture(ErrorReport report) override;
    QCoro::Task<void> captureMessage(QString message, DiagnosticLevel level, DiagnosticMetadata metadata) override;
    QCoro::Task<void> setUserID(std::optional<QString> userID) override;
    QCoro::Task<void> setTag(QString key, QString value) override;
    QCoro::Task<void> flush(double timeoutSeconds) override;

private:
    const std::vector<std::shared_ptr<CrashReportingBackend>> m_backends;
};
