// Matching one copied text against a realistic rule set.
#include "VelmoKit/ContentRules/ContentExcludeRuleMatcher.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

const QString kHome = QStringLiteral("/home/user");

// Builds 50 rules: 10 types, 10 path prefixes, 5 file name patterns, 10 substrings, 10 text
// prefixes and 5 regular expressions.
QList<ContentExcludeRule> mixedRules()
{
    using K = ContentExcludeRuleKind;
    QList<ContentExcludeRule> rules;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only the kind and the pattern differ between rules. They share one creation time and home
    // folder, and each gets a fresh UUID.
    auto add = [&](K kind, const QString& pattern) {
        rules << ContentExcludeRule(QUuid::createUuid(), kind, pattern, std::nullopt, true, false, std::nullopt, now,
                                    now, kHome);
    };
    for (int i = 0; i < 10; ++i)
        add(K::pasteboardType, QStringLiteral("com.example.private-type-%1").arg(i));
    for (int i = 0; i < 10; ++i)
        add(K::filePathPrefix, QStringLiteral("~/Private/folder-%1").arg(i));
    for (int i = 0; i < 5; ++i)
        add(K::fileNamePattern, QStringLiteral("*.secret%1").arg(i));
    for (int i = 0; i < 10; ++i)
        add(K::textContains, QStringLiteral("do-not-keep-%1").arg(i));
    for (int i = 0; i < 10; ++i)
        add(K::textPrefix, QStringLiteral("PREFIX-%1:").arg(i));
    // The benchmark text holds only lowercase words and spaces, so none of the substring, prefix
    // or regex rules matches it. No text rule can end the search early. This pattern, for
    // instance, needs 16 digits, as in "1234-5678 9012 3456".
    add(K::textRegex, QStringLiteral("\\b\\d{4}[- ]\\d{4}[- ]\\d{4}[- ]\\d{4}\\b"));
    add(K::textRegex, QStringLiteral("AKIA[0-9A-Z]{16}"));
    add(K::textRegex, QStringLiteral("(?i)password\\s*[:=]\\s*\\S+"));
    add(K::textRegex, QStringLiteral("-----BEGIN [A-Z ]+-----"));
    add(K::textRegex, QStringLiteral("\\bssh-(rsa|ed25519) [A-Za-z0-9+/=]{40,}"));
    return rules;
}

QString tenKilobytesOfText()
{
    const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog while copying notes ");
    QString text;
    // The phrase has 64 characters, so 160 rounds give exactly 10,240 and truncate() cuts nothing.
    // A phrase of another length would overshoot and be cut.
    while (text.size() < 10 * 1024)
        text += words;
    text.truncate(10 * 1024);
    return text;
}

void BM_TenKilobytesAgainstFiftyRules(benchmark::State& state)
{
    ContentExcludeRuleMatcher matcher(kHome, ContentExcludeRuleMatcher::defaultMaxTextUTF8Bytes);
    // Prepared once outside the loop, so the time covers matching and not the preparation of the
    // rules.
    const PreparedContentExcludeRules prepared(mixedRules());
    const QString text = tenKilobytesOfText();
    // The file list and the text are supplied through callbacks. The second one refers to the
    // local text, which must therefore outlive the input.
    const ContentExcludeEvaluationInput input{{QStringLiteral("public.utf8-plain-text"), QStringLiteral("public.html")},
                                              [] { return QStringList(); },
                                              [&text] { return std::optional<QString>(text); }};
    for (auto _ : state) {
        auto result = matcher.firstMatch(prepared, input);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_TenKilobytesAgainstFiftyRules)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
