/*
 * Pins down the exact rules of the event line format, the privacy filter and the small
 * configuration values, without a journal on disk. Decoding tests start from one valid line,
 * change or remove a single member and look at whether the decoder takes the result, so a refusal
 * points to that member. Encoding tests compare text byte for byte, since member order, slashes
 * and time precision belong to the format. The remaining tests feed limits, calendars and odd
 * input to value types and compare exact results.
 */
#include "DiagnosticsTestSupport.h"

#include "DiagnosticsKit/DiagnosticPrivacyPolicy.h"

#include <cmath>
#include <limits>

using namespace diagtest;
using Json = platform::json::Sorted;

namespace {

// Decodes and encodes again, which shows the form the encoder gives to a line written differently.
// Throws when the line does not decode.
QByteArray lineOf(const QByteArray& json) { return DiagnosticStore::encodeLine(DiagnosticStore::decodeLine(json)); }

// Only platform::Error counts as a refusal. Another kind of exception passes through and fails the
// test.
std::optional<DiagnosticEvent> tryDecode(const QByteArray& json)
{
    try {
        return DiagnosticStore::decodeLine(json);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
}

// A complete line without the optional outcome, summary and duration, so a case can add one of
// them. Its launch identifier is in lower case on purpose: the encoder's upper case can then be
// seen.
const QByteArray kBase = R"({"id":"0E8C5B1A-0000-4000-8000-000000000001","launchID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","level":"info","metadata":{"values":{}},"name":"a.b","schema":1,"source":{"application":"Velmo","process":"main"},"timestamp":"2024-05-01T21:30:00.250Z"})";

// rawValue is JSON text and not a plain string, so a string value brings its own quotes: "2" sets
// a number, while R"("Info")" sets text. A null pointer removes the member.
QByteArray withMember(const char* key, const char* rawValue)
{
    Json j = Json::parse(kBase.toStdString());
    if (rawValue == nullptr)
        j.erase(key);
    else
        j[key] = Json::parse(rawValue);
    return QByteArray::fromStdString(j.dump());
}

} // namespace

TEST(DiagnosticEventTests, LineBytesAreSortedCompactWithPlainSlashesAndMilliseconds)
{
    const QUuid id(QStringLiteral("0e8c5b1a-0000-4000-8000-000000000001"));
    DiagnosticEvent event(1, id, utc(2024, 5, 1, 21, 30, 0, 250), DiagnosticLevel::notice, "sync.done",
                          DiagnosticSource("Velmo", "mac-app"), fixedLaunch(), DiagnosticOutcome::success, 42,
                          QStringLiteral("a/b\nc"),
                          DiagnosticMetadata{{"zeta", 1}, {"alpha", "x/y"}, {"mid", 2.5}, {"flag", true}});
    // The metadata went in as zeta, alpha, mid, flag and comes out sorted by key. The slash stays
    // plain, while the line feed inside the summary is written as a backslash and an n, so it
    // cannot split the line. The "\n" outside the raw literal is the real line feed that ends each
    // line.
    EXPECT_EQ(DiagnosticStore::encodeLine(event).toStdString(),
              R"({"durationMilliseconds":42,"id":"0E8C5B1A-0000-4000-8000-000000000001","launchID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","level":"notice","metadata":{"values":{"alpha":"x/y","flag":true,"mid":2.5,"zeta":1}},"name":"sync.done","outcome":"success","schema":1,"source":{"application":"Velmo","process":"mac-app"},"summary":"a/b\nc","timestamp":"2024-05-01T21:30:00.250Z"})"
              "\n");

    const DiagnosticEvent bare = makeEvent(DiagnosticLevel::debug, utc(2024, 5, 1));
    const Json j = Json::parse(DiagnosticStore::encodeLine(bare).toStdString());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // Absent optional members leave out their keys instead of writing null. Empty metadata is
    // still written with its "values" member, because the decoder refuses a metadata object
    // without it.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "launchID", "level", "metadata", "name", "schema", "source",
                                              "timestamp"}));
    EXPECT_EQ(j["metadata"].dump(), R"({"values":{}})");
}

TEST(DiagnosticEventTests, RoundTripKeepsMillisecondsAndTurnsWholeDoublesIntoIntegers)
{
    DiagnosticEvent event = makeEvent(DiagnosticLevel::error, utc(2024, 5, 1, 1, 2, 3, 456).addMSecs(0),
                                      QStringLiteral("s"), DiagnosticMetadata{{"d", 3.0}, {"f", 3.25}});
    event.timestamp = event.timestamp.addMSecs(0);
    const DiagnosticEvent back = DiagnosticStore::decodeLine(DiagnosticStore::encodeLine(event));
    EXPECT_EQ(back.timestamp, event.timestamp);
    EXPECT_EQ(back.metadata.value("d"), DiagnosticValue(3));
    EXPECT_EQ(back.metadata.value("f"), DiagnosticValue(3.25));
    // The double 3.0 comes back as the integer 3, and values of different kinds are not equal, so
    // the expected event needs the integer before the two can be compared as a whole. 3.25 keeps
    // its kind.
    DiagnosticEvent expected = event;
    expected.metadata.set("d", DiagnosticValue(3));
    EXPECT_EQ(back, expected);
}

TEST(DiagnosticEventTests, DecodingFollowsTheFormatRules)
{
    // Integer members take a fraction of zero, so 2.0 and 7.0 pass while 2.5 and 1.5 do not.
    // Levels and outcomes match by exact case. Null counts as absent for an optional member but is
    // refused as a metadata value. An empty application is accepted, an empty process is not.
    // Timestamps must be text with the "T" in place, may lack the fraction and may carry an
    // offset. Unknown members are skipped.
    struct Case {
        const char* key;
        const char* value; // nullptr removes the key
        bool decodes;
    } cases[] = {
        {"schema", "2", true},
        {"schema", "2.0", true},
        {"schema", "2.5", false},
        {"level", R"("Info")", false},
        {"level", R"("warning")", false},
        {"outcome", "null", true},
        {"outcome", R"("denied")", true},
        {"outcome", R"("Denied")", false},
        {"summary", "null", true},
        {"durationMilliseconds", "1.5", false},
        {"durationMilliseconds", "7.0", true},
        {"name", R"("")", false},
        {"name", nullptr, false},
        {"metadata", R"({})", false},
        {"metadata", R"({"values":{"a":null}})", false},
        {"metadata", R"({"values":{"a":[1]}})", false},
        {"id", R"("not-a-uuid")", false},
        {"timestamp", R"("2024-05-01 21:30:00")", false},
        {"timestamp", "1714599000", false},
        {"timestamp", R"("2024-05-01T21:30:00Z")", true},
        {"timestamp", R"("2024-05-01T23:30:00.250+02:00")", true},
        {"source", R"({"application":"","process":"p"})", true},
        {"source", R"({"application":"a","process":""})", false},
        {"extra", R"("ignored")", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tryDecode(withMember(c.key, c.value)).has_value(), c.decodes) << c.key << " = "
                                                                                << (c.value ? c.value : "<none>");

    // A schema number of 2 is kept as read, not replaced by the number that new events get.
    const auto event = tryDecode(withMember("schema", "2"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->schema, 2);
    // A lower-case identifier decodes and is written back in upper case.
    EXPECT_TRUE(lineOf(kBase).contains("\"launchID\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\""));
    // The offset is applied and not just dropped: 23:30 at +02:00 is 21:30 UTC.
    EXPECT_EQ(tryDecode(withMember("timestamp", R"("2024-05-01T23:30:00.250+02:00")"))->timestamp,
              utc(2024, 5, 1, 21, 30, 0, 250));
}

TEST(DiagnosticEventTests, MetadataValuesDecodeByKind)
{
    // The JSON kind decides the value's kind, not the look of the text: "7" and "true" in quotes
    // stay strings, 7 becomes an integer and 7.5 a double.
    const auto event =
        tryDecode(withMember("metadata", R"({"values":{"b":true,"i":7,"d":7.5,"s7":"7","st":"true","neg":-3}})"));
    ASSERT_TRUE(event);
    const auto& m = event->metadata;
    EXPECT_EQ(m.value("b"), DiagnosticValue(true));
    EXPECT_EQ(m.value("i"), DiagnosticValue(7));
    EXPECT_EQ(m.value("d"), DiagnosticValue(7.5));
    EXPECT_EQ(m.value("s7"), DiagnosticValue("7"));
    EXPECT_EQ(m.value("st"), DiagnosticValue("true"));
    EXPECT_EQ(m.value("neg"), DiagnosticValue(-3));
    // The kind is part of equality, so the double 1.0 differs from the integer 1. Two doubles
    // compare by floating-point rules: NaN differs from itself, and 0.0 equals -0.0.
    EXPECT_FALSE(DiagnosticValue(1.0) == DiagnosticValue(1));
    EXPECT_FALSE(DiagnosticValue(std::nan("")) == DiagnosticValue(std::nan("")));
    EXPECT_TRUE(DiagnosticValue(0.0) == DiagnosticValue(-0.0));
}

TEST(DiagnosticEventTests, NonFiniteMetadataCannotBeEncoded)
{
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const DiagnosticEvent event =
            makeEvent(DiagnosticLevel::info, utc(2024, 5, 1), std::nullopt, DiagnosticMetadata{{"x", bad}});
        // JSON has no number for NaN or infinity, and a null in their place could not be decoded
        // again, so the encoder throws.
        EXPECT_THROW(DiagnosticStore::encodeLine(event), platform::Error);
    }
}

TEST(DiagnosticEventTests, DurationFromSeconds)
{
    // Halves round away from zero: 0.0625 s is 62.5 ms and gives 63, and the negative gives -63,
    // while 0.4999 ms gives 0. NaN becomes 0. Values beyond the 64-bit range stop at its ends, so
    // 1e300 gives the maximum instead of an overflowing conversion.
    const std::pair<double, qint64> cases[] = {
        {0.0015, 2},
        {-0.0005, -1},
        {0.0004999, 0},
        {1.2344, 1234},
        {0.0625, 63},
        {-0.0625, -63},
        {std::nan(""), 0},
        {1e300, std::numeric_limits<qint64>::max()},
        {-std::numeric_limits<double>::infinity(), std::numeric_limits<qint64>::min()},
    };
    for (const auto& [seconds, ms] : cases)
        EXPECT_EQ(DiagnosticDuration::fromSeconds(seconds).milliseconds, ms) << seconds;
}

TEST(DiagnosticEventTests, LevelsMetadataLiteralsAndProperties)
{
    std::vector<DiagnosticLevel> levels{DiagnosticLevel::fault, DiagnosticLevel::debug, DiagnosticLevel::error,
                                        DiagnosticLevel::info, DiagnosticLevel::notice};
    // allCases() runs from the lowest level up, so sorting the shuffled list must reproduce it.
    std::sort(levels.begin(), levels.end());
    EXPECT_EQ(levels, DiagnosticLevels::allCases());
    EXPECT_GT(DiagnosticLevel::error, DiagnosticLevel::notice);
    EXPECT_FALSE(DiagnosticLevels::fromRawValue("Info"));

    // When a literal repeats a key the later value stays, here 2. Setting nullopt removes a key
    // and does nothing for one that is absent, so the map ends up empty.
    DiagnosticMetadata m{{"k", 1}, {"k", 2}};
    EXPECT_EQ(m.value("k"), DiagnosticValue(2));
    m.set("k", std::nullopt);
    m.set("absent", std::nullopt);
    EXPECT_TRUE(m.isEmpty());
    const DiagnosticMetadata props{{"s", "t"}, {"i", 5}, {"d", 1.5}, {"b", false}};
    const QVariantMap map = props.propertyDictionary();
    EXPECT_EQ(map.value("i").typeId(), QMetaType::LongLong);
    EXPECT_EQ(map.value("d").toDouble(), 1.5);
    EXPECT_EQ(map.value("b").typeId(), QMetaType::Bool);
    EXPECT_EQ(map.size(), 4);
}

// ---- privacy ----------------------------------------------------------------------

TEST(DiagnosticPrivacyTests, ExcludedKeysAreDroppedByNormalisedFragment)
{
    // Keys are compared without case and separators, and a fragment anywhere in the key is enough:
    // "x-api-key" becomes "xapikey", which contains "apikey". The match knows no word borders, so
    // "apiKeyboard" and "curl" go as well, while "keyboard" alone stays. "author" stays too,
    // although "Authorization" is dropped.
    const char* dropped[] = {"API_Key",     "api-key",        "Api.Key",      "x-api-key", "apiKeyboard",
                             "Authorization", "clipboardText", "contentType", "Content-Length", "userPassword",
                             "secretName",  "syncToken",      "tokens",       "filePath",  "pathExtension",
                             "url",         "sourceURL",      "curl"};
    const char* kept[] = {"author", "errorDomain", "errorCode", "keyboard", "durationMs", "count"};
    DiagnosticMetadata input;
    for (const char* k : dropped)
        input.set(k, DiagnosticValue(1));
    for (const char* k : kept)
        input.set(k, DiagnosticValue(1));
    // Only 24 entries are looked at, so check in two halves.
    DiagnosticMetadata first, second;
    int n = 0;
    for (const auto& [k, v] : input.values)
        (n++ < 12 ? first : second).set(k, v);
    DiagnosticMetadata out = DiagnosticPrivacyPolicy::defaultPolicy().sanitize(first);
    for (const auto& [k, v] : DiagnosticPrivacyPolicy::defaultPolicy().sanitize(second).values)
        out.set(k, v);
    QStringList keys;
    for (const auto& [k, v] : out.values)
        keys << k;
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"author", "count", "durationMs", "errorCode", "errorDomain", "keyboard"}));
}

TEST(DiagnosticPrivacyTests, EntryLimitAppliesBeforeExclusionInKeyOrder)
{
    DiagnosticMetadata m;
    for (int i = 1; i <= 24; ++i)
        m.set(QStringLiteral("a%1").arg(i), DiagnosticValue(i));
    for (int i = 1; i <= 6; ++i)
        m.set(QStringLiteral("b%1").arg(i), DiagnosticValue(i));
    const auto out = DiagnosticPrivacyPolicy::defaultPolicy().sanitize(m);
    // All 24 "a" keys sort before the "b" keys, so the cut after 24 entries leaves no "b" key at
    // all.
    EXPECT_EQ(out.values.size(), 24u);
    EXPECT_TRUE(out.value("a10"));
    EXPECT_FALSE(out.value("b1"));

    m.set("a0token", DiagnosticValue(0)); // first in key order, excluded
    // The cut comes before the exclusion. "a0token" takes one of the 24 places and pushes out
    // "a9", the last "a" key in text order; then it is dropped itself. 23 entries remain, and no
    // later key moves up to fill the gap.
    EXPECT_EQ(DiagnosticPrivacyPolicy::defaultPolicy().sanitize(m).values.size(), 23u);
}

TEST(DiagnosticPrivacyTests, CutsKeysValuesAndSummariesByCharacters)
{
    // Both keys are 200 characters long and share their first 128, so after the cut they are the
    // same key. longA sorts first because 'a' comes before 'b', and the first entry in key order
    // wins, although longB stands first in the literal.
    const QString longA = QString(128, u'k') + QStringLiteral("aaaaaaa") + QString(65, u'x');
    const QString longB = QString(128, u'k') + QStringLiteral("bbbbbbb") + QString(65, u'x');
    const auto out = DiagnosticPrivacyPolicy::defaultPolicy().sanitize(
        DiagnosticMetadata{{longB, "second"}, {longA, "first"}, {"s", QString(3000, u'v')}, {"i", 99}});
    EXPECT_EQ(out.value(QString(128, u'k')), DiagnosticValue("first"));
    EXPECT_EQ(out.value("s")->string()->size(), 2048);
    EXPECT_EQ(out.value("i"), DiagnosticValue(99));

    // Each family emoji is one visible character made of three code points and two joiners, which
    // is 8 UTF-16 units. 2048 of them are 16384 units and still pass uncut, so the limit counts
    // visible characters and never splits one.
    QString emoji;
    for (int i = 0; i < 2048; ++i)
        emoji += QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    EXPECT_EQ(*DiagnosticPrivacyPolicy::defaultPolicy().sanitize(DiagnosticMetadata{{"e", emoji}}).value("e"),
              DiagnosticValue(emoji));

    const auto& policy = DiagnosticPrivacyPolicy::defaultPolicy();
    // An absent summary stays absent and an empty one stays empty, so the two can still be told
    // apart.
    EXPECT_EQ(policy.sanitizeSummary(std::nullopt), std::nullopt);
    EXPECT_EQ(policy.sanitizeSummary(QString()), QString());
    EXPECT_EQ(policy.sanitizeSummary(QString(5000, u'y'))->size(), 2048);
}

TEST(DiagnosticPrivacyTests, CreationBoundsAndNormalisesButAssignmentDoesNot)
{
    DiagnosticPrivacyPolicy policy({"API_KEY"}, -1, 0, 0, -4);
    // The constructor brings "API_KEY" into the form that keys are compared in, and raises numbers
    // that are too low: -1 entries becomes 0, which lets nothing through, and lengths become at
    // least 1, so that a key is not cut down to nothing.
    EXPECT_EQ(policy.excludedKeyFragments, QSet<QString>{"apikey"});
    EXPECT_EQ(policy.maximumMetadataEntries, 0);
    EXPECT_EQ(policy.maximumKeyLength, 1);
    EXPECT_EQ(policy.maximumSummaryLength, 1);
    EXPECT_TRUE(policy.sanitize(DiagnosticMetadata{{"a", 1}}).isEmpty());

    policy.maximumMetadataEntries = 10;
    // The key length is still 1, so "ab" and "ac" both become "a" and the first one keeps its
    // value 1. Together with "b" that makes two entries.
    const auto collapsed = policy.sanitize(DiagnosticMetadata{{"ab", 1}, {"ac", 2}, {"b", 3}});
    EXPECT_EQ(collapsed.values.size(), 2u);
    EXPECT_EQ(collapsed.value("a"), DiagnosticValue(1));

    // Assigning the field skips that step. The raw "API_KEY" is looked for in the normalised key
    // "apikey" and not found, so the entry passes, shortened to "a".
    policy.excludedKeyFragments = {"API_KEY"};
    EXPECT_TRUE(policy.sanitize(DiagnosticMetadata{{"api_key", 1}}).value("a"));
}

// ---- configuration values -------------------------------------------------------------

TEST(DiagnosticConfigurationTests, DayKeysFollowTheCalendar)
{
    EXPECT_EQ(DiagnosticDay(utc(2024, 3, 5), utcCalendar()).rawValue(), "2024-03-05");
    // Years are padded to four digits, which keeps text order and date order the same.
    EXPECT_EQ(DiagnosticDay(utc(987, 1, 1), utcCalendar()).rawValue(), "0987-01-01");
    const QDateTime late = utc(2024, 3, 5, 23, 30);
    // 23:30 UTC is 00:30 on the next day one hour further east.
    EXPECT_EQ(DiagnosticDay(late, DiagnosticCalendar::gregorian(QTimeZone(3600))).rawValue(), "2024-03-06");
    DiagnosticCalendar julian{QCalendar(QCalendar::System::Julian), QTimeZone::utc()};
    // The Julian calendar is 13 days behind here, so 5 March becomes 21 February.
    EXPECT_EQ(DiagnosticDay(utc(2024, 3, 5), julian).rawValue(), "2024-02-21");
}

TEST(DiagnosticConfigurationTests, DayTextValidation)
{
    // The check covers the shape and the range of each part, not the length of the month: 31
    // February passes, day 32 does not. Signs, missing zeros and extra hyphens are refused.
    for (const char* valid : {"2024-03-05", "2024-02-31", "0000-01-01", "9999-12-31"})
        EXPECT_TRUE(DiagnosticDay::fromRawValue(valid)) << valid;
    for (const char* invalid : {"2024-13-01", "2024-00-10", "2024-01-00", "2024-01-32", "24-01-01", "2024-1-01",
                                "2024-01-1", "2024--01", "2024-01-01-", "2024/01/01", "+024-01-01", ""})
        EXPECT_FALSE(DiagnosticDay::fromRawValue(invalid)) << invalid;
    EXPECT_LT(*DiagnosticDay::fromRawValue("2024-03-05"), *DiagnosticDay::fromRawValue("2024-10-01"));

    try {
        DiagnosticDay::fromJson(Json("2024-3-5"));
        // Reached only if fromJson returns without throwing.
        ADD_FAILURE();
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userInfoValue(platform::Error::DebugDescriptionKey).toString(), "Invalid diagnostic day");
    }
    EXPECT_THROW(DiagnosticDay::fromJson(Json(20240305)), platform::Error);
    EXPECT_EQ(DiagnosticDay::fromJson(Json("2024-03-05")).rawValue(), "2024-03-05");
}

TEST(DiagnosticConfigurationTests, PoliciesRangesDropCountsAndErrors)
{
    // Values below 1 are raised to 1, so neither retention nor a size limit can be zero or
    // negative.
    const DiagnosticStoragePolicy policy(0, 5, 6, -5);
    EXPECT_EQ(policy.retentionDays, 1);
    EXPECT_EQ(policy.maximumTotalBytes, 1);
    EXPECT_EQ(DiagnosticStoragePolicy::defaultPolicy(), DiagnosticStoragePolicy(14, 20000, 2097152, 20971520));

    const QDateTime now = utc(2024, 3, 10, 10);
    const auto cal = utcCalendar();
    // A start less than one day back is not possible: 0 and -3 both give 9 March 10:00, as 1
    // would. The number is adjusted when the date is worked out and not when the range is made, so
    // last(0) and last(1) still compare as different.
    EXPECT_EQ(DiagnosticExportRange::last(0).startDate(now, cal), utc(2024, 3, 9, 10));
    EXPECT_EQ(DiagnosticExportRange::last(-3).startDate(now, cal), utc(2024, 3, 9, 10));
    EXPECT_FALSE(DiagnosticExportRange::last(0) == DiagnosticExportRange::last(1));
    EXPECT_EQ(DiagnosticExportRange::all().startDate(now, cal), diagnosticDistantPast());
    // Calendar days across a daylight-saving change.
    const DiagnosticCalendar berlin = DiagnosticCalendar::gregorian(QTimeZone("Europe/Berlin"));
    // The clocks went forward on 31 March 2024, so these seven days have only 167 hours. Counting
    // calendar days keeps 10:00 local time, where subtracting 168 hours would give 09:00.
    const QDateTime local(QDate(2024, 4, 2), QTime(10, 0), QTimeZone("Europe/Berlin"));
    EXPECT_EQ(DiagnosticExportRange::last(7).startDate(local, berlin),
              QDateTime(QDate(2024, 3, 26), QTime(10, 0), QTimeZone("Europe/Berlin")));

    const auto counts =
        DiagnosticDropCounts::fromJson(Json::parse(R"({"fileEventLimit":1,"fileByteLimit":2,"totalByteLimit":3})"));
    // Records may lack evictedEvents and severeEvents, which then read as 0. One without
    // totalByteLimit is refused.
    EXPECT_EQ(counts, (DiagnosticDropCounts{1, 2, 3, 0, 0}));
    EXPECT_EQ(counts.droppedEvents(), 6);
    EXPECT_THROW(DiagnosticDropCounts::fromJson(Json::parse(R"({"fileEventLimit":1,"fileByteLimit":2})")),
                 platform::Error);

    const auto storage = DiagnosticsKitError::storage("Could not open storage lock");
    const auto unsafe = DiagnosticsKitError::unsafeStorage("Could not open storage lock");
    EXPECT_EQ(storage.localizedDescription(), "Diagnostics storage failed: Could not open storage lock");
    EXPECT_EQ(unsafe.localizedDescription(), "Unsafe diagnostics storage: Could not open storage lock");
    // The kind of error counts as well as its text, which is the same in both.
    EXPECT_FALSE(storage == unsafe);
}

TEST(DiagnosticFilesTests, FileNameComponents)
{
    // Letters of any script, dots, underscores and hyphens stay, and other characters become
    // hyphens. The flag is one visible character of two code points and gives two hyphens, so the
    // replacement goes by code point. Long names are cut to 80, and an empty one gets a fixed word
    // so that the file name has no gap.
    const std::pair<QString, QString> cases[] = {
        {"", "diagnostics"},
        {"Velmo Helper", "Velmo-Helper"},
        {"a/b:c", "a-b-c"},
        {"Café_日本.x-y", "Café_日本.x-y"},
        {QStringLiteral("\U0001F1E9\U0001F1EA"), "--"},
        {QString(100, u'z'), QString(80, u'z')},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(DiagnosticStore::fileNameComponent(in), out) << in.toStdString();
}
