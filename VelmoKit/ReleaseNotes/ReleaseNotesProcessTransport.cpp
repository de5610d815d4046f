/*
 * Runs a release-notes fetch in a separate process and carries its result back over standard
 * output. The parent side starts the program with the URL and an optional entity tag, awaits the
 * child's end, then turns the output into a response or a thrown error. The child side performs
 * the fetch with the URL session transport inside its own event loop and writes one line of JSON,
 * followed by the manifest's bytes when there are some. Both sides must agree on the argument
 * order and on the "kind" values manifest, notModified and error.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesProcessTransport.h"

#include "Platform/Core/Error.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFuture>
#include <QProcess>
#include <QPromise>
#include <QTimer>

#include <QCoro/QCoroFuture>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

const char* const kArgument = "--fetch-release-notes";

// The child's answer: one line of JSON, then the manifest's bytes.
QByteArray answerLine(const QJsonObject& answer)
{
    // Compact JSON escapes line breaks inside strings, so the first '\n' in the output is always
    // the end of this line, whatever the manifest after it contains.
    return QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
}

// How the child ended. The defaults describe a child that never ran; error is filled only in that
// case.
struct ChildOutcome {
    bool started = false;
    bool normalExit = false;
    int code = -1;
    QByteArray output;
    QString error;
};

platform::Error childError(const QString& description)
{
    return platform::Error(QStringLiteral("VelmoKit.ReleaseNotesProcess"), 1, description);
}

// Rebuilds the child's error from its JSON line. Known fetch errors go through their own
// factories, so that a status of 503 comes back as makeHttpStatus(503); others keep just domain,
// code and description.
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
    QStringList arguments{QString::fromLatin1(kArgument), request.url.toString(QUrl::FullyEncoded)};
    if (request.entityTag)
        arguments << *request.entityTag;
    // The child's end is awaited as a future: the process object is deleted
    // only after its last signal.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProcessChannelMode(QProcess::SeparateChannels);
    auto promise = std::make_shared<QPromise<ChildOutcome>>();
    QFuture<ChildOutcome> ended = promise->future();
    promise->start();
    // Shared by both signal handlers: the first outcome wins and later calls return early. The
    // process is released with deleteLater because this runs inside one of its own signals.
    auto finish = [promise, process](ChildOutcome outcome) {
        if (promise->future().isFinished())
            return;
        promise->addResult(std::move(outcome));
        promise->finish();
        process->deleteLater();
    };
    QObject::connect(process, &QProcess::finished, process, [process, finish](int code, QProcess::ExitStatus status) {
        finish({true, status == QProcess::NormalExit, code, process->readAllStandardOutput(), {}});
    });
    // A program that fails to start never emits finished, so without this handler the await would
    // not end. Other errors are left to finished.
    QObject::connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish({false, false, -1, {}, process->errorString()});
    });
    // Backstop for a child that outlives its own timeout: with m_timeout 20 the kill comes after
    // 50,000 ms. With process as context, the timer is dropped once the process is deleted.
    QTimer::singleShot(qint64(m_timeout * 1000) + 30'000, process, [process] { process->kill(); });
    process->start(m_program, arguments);
    const ChildOutcome child = co_await ended;
    if (!child.started)
        throw childError(QStringLiteral("the release-notes fetch could not start: %1").arg(child.error));
    const QByteArray& output = child.output;
    // Without a newline the index is -1, the header becomes empty and so does kind, which ends in
    // the "without an answer" error. Past that check newline is a real position.
    const qsizetype newline = output.indexOf('\n');
    const QJsonObject answer = QJsonDocument::fromJson(output.left(std::max<qsizetype>(newline, 0))).object();
    const QString kind = answer.value(QStringLiteral("kind")).toString();
    if (!child.normalExit || kind.isEmpty())
        throw childError(QStringLiteral("the release-notes fetch ended without an answer (status %1)").arg(child.code));
    if (kind == QLatin1String("error"))
        throw errorFrom(answer);
    if (kind == QLatin1String("notModified"))
        co_return ReleaseNotesFetchResponse::notModified();
    // The bytes after the header line are passed on unparsed; the size limit counts them alone.
    const QByteArray body = output.mid(newline + 1);
    if (body.size() > URLSessionReleaseNotesTransport::maximumBodyBytes)
        throw ReleaseNotesFetchError::makeBodyTooLarge();
    std::optional<QString> tag;
    if (const QJsonValue t = answer.value(QStringLiteral("entityTag")); t.isString())
        tag = t.toString();
    co_return ReleaseNotesFetchResponse::manifest(body, tag);
}

// Three arguments mean no entity tag, four mean one is given. The length test comes first, so
// argv[1] exists when it is compared.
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
        // Reached after a caught error too: a failed fetch is still an answer, told apart by its
        // kind and not by the exit code.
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
