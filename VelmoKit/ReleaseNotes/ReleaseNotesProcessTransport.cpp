#include "VelmoKit/ReleaseNotes/ReleaseNotesProcessTransport.h"

#include "Platform/Core/Error.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <QCoro/QCoroProcess>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

const char* const kArgument = "--fetch-release-notes";

// The child's answer: one line of JSON, then the manifest's bytes.
QByteArray answerLine(const QJsonObject& answer)
{
    return QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
}

platform::Error childError(const QString& description)
{
    return platform::Error(QStringLiteral("VelmoKit.ReleaseNotesProcess"), 1, description);
}

platform::Error errorFrom(const QJsonObject& answer)
{
    const QString domain = answer.value(QStringLiteral("domain")).toString();
    const qint64 code = answer.value(QStringLiteral("code")).toInteger();
    if (domain == ReleaseNotesFetchError::domain) {
        switch (code) {
        case ReleaseNotesFetchError::httpStatus:
            return ReleaseNotesFetchError::makeHttpStatus(answer.value(QStringLiteral("status")).toInt());
        case ReleaseNotesFetchError::insecureURL:
            return ReleaseNotesFetchError::makeInsecureURL();
        case ReleaseNotesFetchError::bodyTooLarge:
            return ReleaseNotesFetchError::makeBodyTooLarge();
        default:
            break;
        }
    }
    return platform::Error(domain, code, answer.value(QStringLiteral("description")).toString());
}

} // namespace

ProcessReleaseNotesTransport::ProcessReleaseNotesTransport(QString program, double timeout)
    : m_program(std::move(program))
    , m_timeout(timeout)
{
}

QCoro::Task<ReleaseNotesFetchResponse> ProcessReleaseNotesTransport::fetch(ReleaseNotesFetchRequest request)
{
    QProcess process;
    QStringList arguments{QString::fromLatin1(kArgument), request.url.toString(QUrl::FullyEncoded)};
    if (request.entityTag)
        arguments << *request.entityTag;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    const auto waited = std::chrono::milliseconds(qint64(m_timeout * 1000) + 30'000);
    // Starting takes a fork and an exec: waited for here, as a failed start
    // is told only through the wait.
    process.start(m_program, arguments);
    if (!process.waitForStarted(10'000))
        throw childError(QStringLiteral("the release-notes fetch could not start: %1").arg(process.errorString()));
    const bool ended = co_await qCoro(process).waitForFinished(waited);
    if (!ended) {
        process.kill();
        process.waitForFinished(1000);
        throw childError(QStringLiteral("the release-notes fetch did not end"));
    }
    const QByteArray output = process.readAllStandardOutput();
    const qsizetype newline = output.indexOf('\n');
    const QJsonObject answer = QJsonDocument::fromJson(output.left(std::max<qsizetype>(newline, 0))).object();
    const QString kind = answer.value(QStringLiteral("kind")).toString();
    if (process.exitStatus() != QProcess::NormalExit || kind.isEmpty())
        throw childError(QStringLiteral("the release-notes fetch ended without an answer (status %1)").arg(process.exitCode()));
    if (kind == QLatin1String("error"))
        throw errorFrom(answer);
    if (kind == QLatin1String("notModified"))
        co_return ReleaseNotesFetchResponse::notModified();
    const QByteArray body = output.mid(newline + 1);
    if (body.size() > URLSessionReleaseNotesTransport::maximumBodyBytes)
        throw ReleaseNotesFetchError::makeBodyTooLarge();
    std::optional<QString> tag;
    if (const QJsonValue t = answer.value(QStringLiteral("entityTag")); t.isString())
        tag = t.toString();
    co_return ReleaseNotesFetchResponse::manifest(body, tag);
}

bool ProcessReleaseNotesTransport::isRequested(int argc, char** argv)
{
    return (argc == 3 || argc == 4) && std::strcmp(argv[1], kArgument) == 0;
}

int ProcessReleaseNotesTransport::run(int argc, char** argv, double timeout)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    ReleaseNotesFetchRequest request;
    request.url = QUrl(arguments.value(2), QUrl::StrictMode);
    if (arguments.size() > 3)
        request.entityTag = arguments.value(3);
    QByteArray out;
    auto fetching = [&]() -> QCoro::Task<void> {
        try {
            URLSessionReleaseNotesTransport transport(URLSessionReleaseNotesTransport::sharedSession(), timeout);
            const ReleaseNotesFetchResponse response = co_await transport.fetch(request);
            if (const auto* manifest = response.manifestValue()) {
                QJsonObject answer{{QStringLiteral("kind"), QStringLiteral("manifest")}};
                if (manifest->entityTag)
                    answer.insert(QStringLiteral("entityTag"), *manifest->entityTag);
                out = answerLine(answer) + manifest->data;
            } else {
                out = answerLine({{QStringLiteral("kind"), QStringLiteral("notModified")}});
            }
        } catch (const platform::Error& e) {
            out = answerLine({{QStringLiteral("kind"), QStringLiteral("error")},
                              {QStringLiteral("domain"), e.domain()},
                              {QStringLiteral("code"), e.code()},
                              {QStringLiteral("status"), e.userInfoValue(ReleaseNotesFetchError::statusKey).toInt()},
                              {QStringLiteral("description"), e.localizedDescription()}});
        }
        QCoreApplication::exit(0);
    };
    // Started inside the event loop, so that an answer at once still ends it.
    std::optional<QCoro::Task<void>> task;
    QTimer::singleShot(0, &application, [&] { task.emplace(fetching()); });
    QCoreApplication::exec();
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
    return out.isEmpty() ? 1 : 0;
}
