/*
 * Decodes release notes manifests from JSON in two modes and encodes them back. Lenient decoding
 * drops or replaces a bad part and keeps the rest, while strict decoding throws an Error with a
 * debug description and a coding path. A table of cases changes one valid note, places an
 * untouched note after it and sends the same bytes through both modes. Further tests cover faults
 * of the whole manifest, repeated ids, how the mode is selected and the encoder's output.
 */
#include "VelmoKit/ReleaseNotes/ReleaseNotesManifest.h"

#include "ReleaseNotesTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace releasenotestest;
using platform::Error;

namespace {

// An error without this entry gives an empty string, which fails against the non-empty messages
// expected below.
QString debugDescription(const Error& e) { return e.userInfoValue(Error::DebugDescriptionKey).toString(); }

// Pairs one change to a valid note with its result in each mode. The two results are independent:
// a note can be kept leniently and still fail strictly.
struct NoteCase {
    const char* name;
    std::function<void(Json&)> mutate;
    // Lenient: nullptr means the note is skipped; otherwise a check of the kept note.
    std::function<void(const ReleaseNote&)> lenient;
    // Strict: the data-corrupted message, "" for success, "*" for any error.
    const char* strictMessage;
};

// The lambdas outlive this function inside the returned vector, so those that use the long strings
// capture them by value.
std::vector<NoteCase> noteCases()
{
    // 64 and 65 characters sit on either side of the id's upper bound, as 128 and 129 do for a
    // symbol.
    const std::string id64(64, 'a');
    const std::string id65(65, 'a');
    const std::string symbol128(128, 's');
    const std::string symbol129(129, 's');
    // For cases where it is enough that the note survives; the caller has already checked the
    // count.
    auto kept = [](const ReleaseNote&) {};
    // How much lenient mode gives up depends on where the fault lies. A bad id, date or title, or
    // missing targets, costs the whole note. A bad symbol costs its highlight and an unknown kind
    // its section. An unknown tint becomes blue and an unknown presentation manual, but null for
    // either is a type error: the first loses the highlight, the second the note. The rows with a
    // trailing line feed matter because $ in many regex engines also matches before a final line
    // feed, so "note\n" could slip through.
    return {
        {"id of 64 characters", [=](Json& n) { n["id"] = id64; }, kept, ""},
        {"id of 65 characters", [=](Json& n) { n["id"] = id65; }, nullptr, "Note id must match [a-z0-9-]{1,64}."},
        {"empty id", [](Json& n) { n["id"] = ""; }, nullptr, "Note id must match [a-z0-9-]{1,64}."},
        {"upper-case id", [](Json& n) { n["id"] = "Note"; }, nullptr, "Note id must match [a-z0-9-]{1,64}."},
        {"underscore id", [](Json& n) { n["id"] = "a_b"; }, nullptr, "Note id must match [a-z0-9-]{1,64}."},
        {"space id", [](Json& n) { n["id"] = "a b"; }, nullptr, "Note id must match [a-z0-9-]{1,64}."},
        {"non-ASCII id", [](Json& n) { n["id"] = "caf\xC3\xA9"; }, nullptr, "Note id must match [a-z0-9-]{1,64}."},
        {"id with a trailing line feed", [](Json& n) { n["id"] = "note\n"; }, nullptr, "Note id must match [a-z0-9-]{1,64}."},
        {"date with a trailing line feed", [](Json& n) { n["publishedAt"] = "2024-05-01T10:00:00Z\n"; }, nullptr,
         "publishedAt must be an ISO 8601 date."},
        {"date with fraction", [](Json& n) { n["publishedAt"] = "2024-05-01T10:00:00.250Z"; },
         [](const ReleaseNote& r) { EXPECT_EQ(r.publishedAt.toMSecsSinceEpoch() % 1000, 250); }, ""},
        {"date with offset", [](Json& n) { n["publishedAt"] = "2024-05-01T12:00:00+0200"; },
         [](const ReleaseNote& r) { EXPECT_EQ(r.publishedAt, QDateTime::fromString("2024-05-01T10:00:00Z", Qt::ISODate)); }, ""},
        {"date only", [](Json& n) { n["publishedAt"] = "2024-05-01"; }, nullptr, "publishedAt must be an ISO 8601 date."},
        {"ios minBuild 0, macos 12",
         [](Json& n) { n["targets"] = Json{{"ios", Json{{"minBuild", 0}}}, {"macos", Json{{"minBuild", 12}}}}; },
         [](const ReleaseNote& r) {
             // A build of 0 is not positive, so the ios entry goes alone and macos keeps its 12.
             EXPECT_EQ(r.targets.size(), 1u);
             EXPECT_EQ(r.targets.at(ReleaseNotePlatform::macOS).minBuild, 12);
         },
         "minBuild must be a positive build number."},
        {"unknown platform target", [](Json& n) { n["targets"]["android"] = Json{{"minBuild", 3}}; },
         [](const ReleaseNote& r) { EXPECT_EQ(r.targets.size(), 2u); }, "Unknown platform \"android\"."},
        {"empty targets", [](Json& n) { n["targets"] = Json::object(); },
         [](const ReleaseNote& r) { EXPECT_TRUE(r.targets.empty()); }, ""},
        {"no targets", [](Json& n) { n.erase("targets"); }, nullptr, "*"},
        {"presentation absent", [](Json& n) { n.erase("presentation"); },
         [](const ReleaseNote& r) { EXPECT_EQ(r.presentation, ReleaseNotePresentation::manual); }, ""},
        {"presentation Auto", [](Json& n) { n["presentation"] = "Auto"; },
         [](const ReleaseNote& r) { EXPECT_EQ(r.presentation, ReleaseNotePresentation::manual); },
         "Unknown value \"Auto\"."},
        {"presentation null", [](Json& n) { n["presentation"] = nullptr; }, nullptr, "*"},
        {"symbol of 128", [=](Json& n) { n["highlights"][0]["symbol"] = symbol128; },
         [](const ReleaseNote& r) { EXPECT_EQ(r.highlights.size(), 1u); }, ""},
        {"symbol of 129", [=](Json& n) { n["highlights"][0]["symbol"] = symbol129; },
         [](const ReleaseNote& r) { EXPECT_TRUE(r.highlights.empty()); }, "symbol must be an SF Symbol name."},
        {"symbol with hyphen", [](Json& n) { n["highlights"][0]["symbol"] = "star-fill"; },
         [](const ReleaseNote& r) { EXPECT_TRUE(r.highlights.empty()); }, "symbol must be an SF Symbol name."},
        {"symbol upper case", [](Json& n) { n["highlights"][0]["symbol"] = "Star"; },
         [](const ReleaseNote& r) { EXPECT_TRUE(r.highlights.empty()); }, "symbol must be an SF Symbol name."},
        {"symbol with a trailing line feed", [](Json& n) { n["highlights"][0]["symbol"] = "star\n"; },
         [](const ReleaseNote& r) { EXPECT_TRUE(r.highlights.empty()); }, "symbol must be an SF Symbol name."},
        {"symbol with digits and stops", [](Json& n) { n["highlights"][0]["symbol"] = "1.circle.fill"; },
         [](const ReleaseNote& r) { EXPECT_EQ(r.highlights.at(0).symbol, "1.circle.fill"); }, ""},
        {"unknown tint", [](Json& n) { n["highlights"][0]["tint"] = "magenta"; },
         [](const ReleaseNote& r) { EXPECT_EQ(r.highlights.at(0).tint, ReleaseNoteTint::blue); },
         "Unknown value \"magenta\"."},
        {"tint null", [](Json& n) { n["highlights"][0]["tint"] = nullptr; },
         [](const ReleaseNote& r) { EXPECT_TRUE(r.highlights.empty()); }, "*"},
        {"unknown section kind", [](Json& n) { n["sections"][0]["kind"] = "removed"; },
         [](const ReleaseNote& r) { EXPECT_TRUE(r.sections.empty()); }, "Unknown value \"removed\"."},
        {"section items null", [](Json& n) { n["sections"][0]["items"] = nullptr; },
         [](const ReleaseNote& r) {
             // Null items read as an empty list, and the section itself stays. Strict mode accepts
             // this too.
             ASSERT_EQ(r.sections.size(), 1u);
             EXPECT_TRUE(r.sections[0].items.empty());
         },
         ""},
        {"unknown item platform", [](Json& n) { n["sections"][0]["items"][0]["platforms"] = Json::array({"ios", "android"}); },
         [](const ReleaseNote& r) {
             // Of ios and android only ios is left. When no known platform remains, as with tvos
             // alone, the set is empty rather than absent. The difference matters: absent means no
             // restriction, an empty set matches no platform.
             EXPECT_EQ(r.sections.at(0).items.at(0).platforms, std::set<ReleaseNotePlatform>{ReleaseNotePlatform::iOS});
         },
         "Unknown platform \"android\"."},
        {"only unknown platforms", [](Json& n) { n["sections"][0]["items"][0]["platforms"] = Json::array({"tvos"}); },
         [](const ReleaseNote& r) { EXPECT_EQ(r.sections.at(0).items.at(0).platforms, std::set<ReleaseNotePlatform>{}); },
         "Unknown platform \"tvos\"."},
        {"platforms not strings", [](Json& n) { n["sections"][0]["items"][0]["platforms"] = Json::array({1}); },
         [](const ReleaseNote& r) { EXPECT_TRUE(r.sections.at(0).items.empty()); }, "*"},
        {"blank title", [](Json& n) { n["title"] = Json{{"en", "  \n"}, {"de", ""}}; }, nullptr,
         "Localized text needs at least one non-empty value."},
        {"blank key beside a proper pair", [](Json& n) { n["title"] = Json{{" ", "x"}, {" de\n", " Hallo "}}; },
         [](const ReleaseNote& r) { EXPECT_EQ(r.title.values, (std::map<QString, QString>{{"de", "Hallo"}})); }, ""},
        {"highlights an object", [](Json& n) { n["highlights"] = Json::object(); }, nullptr, "*"},
        {"subtitle null", [](Json& n) { n["subtitle"] = nullptr; },
         [](const ReleaseNote& r) { EXPECT_FALSE(r.subtitle); }, ""},
        {"unknown members", [](Json& n) {
             // Extra members in the note, a highlight and a target are ignored even in strict
             // mode, so a manifest can gain fields without breaking this decoder.
             n["extra"] = 1;
             n["highlights"][0]["extra"] = Json::array();
             n["targets"]["macos"]["extra"] = "x";
         },
         [](const ReleaseNote& r) { EXPECT_EQ(r.highlights.size(), 1u); }, ""},
    };
}

} // namespace

TEST(ReleaseNotesManifest, NoteRulesInBothModes)
{
    for (const NoteCase& c : noteCases()) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that changes do not add up.
        Json n = note("a");
        c.mutate(n);
        // The second note shows that a fault stays within its own note, and it tells the outcomes
        // apart: two notes left means kept, only "b" left means skipped.
        const QByteArray bytes = manifestBytes(Json::array({n, note("b")}));

        const ReleaseNotesManifest lenient = ReleaseNotesManifest::decode(bytes, false);
        // A nullptr in the table makes an empty std::function, which tests as false.
        if (c.lenient) {
            // Fatal on purpose: the check below indexes the list, which must not be shorter than
            // expected.
            ASSERT_EQ(lenient.notes.size(), 2u);
            c.lenient(lenient.notes[0]);
        } else {
            ASSERT_EQ(lenient.notes.size(), 1u);
            EXPECT_EQ(lenient.notes[0].id, "b");
        }

        // Copied into a std::string so that the comparisons with "" and "*" look at the characters
        // and not at pointers.
        const std::string strict = c.strictMessage;
        if (strict.empty()) {
            EXPECT_NO_THROW(ReleaseNotesManifest::decode(bytes, true));
        } else {
            try {
                ReleaseNotesManifest::decode(bytes, true);
                ADD_FAILURE() << "strict decode succeeded";
            } catch (const Error& e) {
                // "*" asks only for some Error and leaves its text open.
                if (strict != "*") {
                    EXPECT_EQ(debugDescription(e), QString::fromStdString(strict));
                }
            }
        }
    }
}

TEST(ReleaseNotesManifest, ManifestLevelRules)
{
    // Faults at this level leave nothing to keep, so lenient mode throws just as strict mode does.
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "lenient");
        // Absent and null notes both mean an empty list, whereas an object in that place is an
        // error.
        EXPECT_TRUE(ReleaseNotesManifest::decode(R"({"schemaVersion":1})", strict).notes.empty());
        EXPECT_TRUE(ReleaseNotesManifest::decode(R"({"schemaVersion":1,"notes":null})", strict).notes.empty());
        EXPECT_THROW(ReleaseNotesManifest::decode(R"({"schemaVersion":1,"notes":{}})", strict), Error);
        // schemaVersion is required and must be a number: the text "1" is not converted.
        EXPECT_THROW(ReleaseNotesManifest::decode(R"({"notes":[]})", strict), Error);
        EXPECT_THROW(ReleaseNotesManifest::decode(R"({"schemaVersion":"1"})", strict), Error);
        EXPECT_THROW(ReleaseNotesManifest::decode("not json", strict), Error);
        EXPECT_THROW(ReleaseNotesManifest::decode("[]", strict), Error);
        // Version 0 is accepted and kept as read; version 2 below is refused.
        EXPECT_EQ(ReleaseNotesManifest::decode(R"({"schemaVersion":0})", strict).schemaVersion, 0);
        try {
            ReleaseNotesManifest::decode(manifestBytes(Json::array({note("a")}), 2), strict);
            ADD_FAILURE() << "schema 2 accepted";
        } catch (const Error& e) {
            EXPECT_TRUE(e.is(ReleaseNotesManifestError::domain, ReleaseNotesManifestError::unsupportedSchemaVersion));
            // The error carries the version that was found, so a caller can tell which schema it
            // met.
            EXPECT_EQ(e.userInfoValue(ReleaseNotesManifestError::schemaVersionKey).toLongLong(), 2);
        }
    }
}

TEST(ReleaseNotesManifest, RepeatedIdsKeepTheFirstOrFailStrictly)
{
    // The repeat differs from the first "a" in date, build and presentation, so the surviving one
    // can be recognised: automatic means the first was kept, manual the second.
    Json second = note("b", "2030-01-01T00:00:00Z", 99, "manual");
    second["id"] = "a";
    // "c" stands between the two, so the check must remember earlier ids and not just compare
    // neighbours.
    const QByteArray bytes = manifestBytes(Json::array({note("a"), note("c"), second}));
    const auto lenient = ReleaseNotesManifest::decode(bytes, false);
    ASSERT_EQ(lenient.notes.size(), 2u);
    EXPECT_EQ(lenient.notes[0].id, "a");
    EXPECT_EQ(lenient.notes[0].presentation, ReleaseNotePresentation::automatic);
    EXPECT_EQ(lenient.notes[1].id, "c");
    try {
        ReleaseNotesManifest::decode(bytes, true);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(debugDescription(e), "Duplicate note id \"a\".");
        // The path names the list and not an entry in it.
        EXPECT_EQ(e.userInfoValue(ReleaseNotesDecoding::codingPathKey).toStringList(), QStringList{"notes"});
    }
}

TEST(ReleaseNotesManifest, LenientKeepsTheOtherHighlightsInOrder)
{
    Json n = note("a");
    // The middle symbol is upper case and breaks the symbol rule. Three highlights become two,
    // still in the order "one", "three".
    n["highlights"] = Json::array({Json{{"symbol", "one"}, {"title", text("1")}, {"detail", text("d")}},
                                   Json{{"symbol", "BAD"}, {"title", text("2")}, {"detail", text("d")}},
                                   Json{{"symbol", "three"}, {"title", text("3")}, {"detail", text("d")}}});
    const QByteArray bytes = manifestBytes(Json::array({n}));
    const auto m = ReleaseNotesManifest::decode(bytes, false);
    ASSERT_EQ(m.notes.at(0).highlights.size(), 2u);
    EXPECT_EQ(m.notes[0].highlights[0].symbol, "one");
    EXPECT_EQ(m.notes[0].highlights[1].symbol, "three");
    EXPECT_THROW(ReleaseNotesManifest::decode(bytes, true), Error);
}

TEST(ReleaseNotesManifest, OnlyABooleanStrictEntrySelectsStrictMode)
{
    Json n = note("a");
    // An unknown presentation falls back in lenient mode and throws in strict mode, so a throw
    // reveals which mode was chosen.
    n["presentation"] = "sometimes";
    const QByteArray bytes = manifestBytes(Json::array({n}));
    EXPECT_NO_THROW(ReleaseNotesManifest::decode(bytes, QVariantMap{}));
    // Both the text "true" and the number 1 would convert to true in a QVariant, so the type of
    // the entry has to be checked, not just its converted value.
    EXPECT_NO_THROW(ReleaseNotesManifest::decode(bytes, QVariantMap{{ReleaseNotesDecoding::strictKey, QStringLiteral("true")}}));
    EXPECT_NO_THROW(ReleaseNotesManifest::decode(bytes, QVariantMap{{ReleaseNotesDecoding::strictKey, 1}}));
    EXPECT_THROW(ReleaseNotesManifest::decode(bytes, QVariantMap{{ReleaseNotesDecoding::strictKey, true}}), Error);
}

TEST(ReleaseNotesManifest, SingleNoteDecodeAndErrorPath)
{
    Json n = note("a");
    // Only macos is spoilt; the ios target stays valid.
    n["targets"]["macos"]["minBuild"] = -1;
    try {
        ReleaseNote::decode(QByteArray::fromStdString(n.dump()), true);
        ADD_FAILURE();
    } catch (const Error& e) {
        // The path runs from the outside in and starts at the note, because here the note itself
        // is the decoded document.
        EXPECT_EQ(e.userInfoValue(ReleaseNotesDecoding::codingPathKey).toStringList(),
                  (QStringList{"targets", "macos", "minBuild"}));
    }
    // Lenient decoding of the same bytes drops macos and keeps one of the two targets.
    EXPECT_EQ(ReleaseNote::decode(QByteArray::fromStdString(n.dump()), false).targets.size(), 1u);
}

TEST(ReleaseNotesManifest, EncodesSortedPrettyAndRoundTrips)
{
    Json n = note("a", "2024-05-01T10:00:00.750Z");
    n["title"] = Json{{"en", "See https://velmo.app/x"}};
    n["sections"] = Json::array();
    // The three highlights cover a platform list out of order, an empty one and none at all. All
    // three must still be distinct after the round trip.
    n["highlights"] = Json::array({Json{{"symbol", "a"}, {"title", text("t")}, {"detail", text("d")},
                                        {"platforms", Json::array({"macos", "ios"})}},
                                   Json{{"symbol", "b"}, {"title", text("t")}, {"detail", text("d")},
                                        {"platforms", Json::array()}},
                                   Json{{"symbol", "c"}, {"title", text("t")}, {"detail", text("d")}}});
    // Strict decoding first proves that the input is valid, so later differences come from the
    // encoder.
    const auto decoded = ReleaseNotesManifest::decode(manifestBytes(Json::array({n})), true);
    const QByteArray encoded = decoded.encoded();
    // From here on this name hides the text() helper, so JSON that needs the helper has to be
    // built above.
    const QString text = QString::fromUtf8(encoded);

    EXPECT_TRUE(text.contains("https://velmo.app/x")) << "slashes must stay unescaped";
    // Either spacing before the colon is accepted. The 750 ms are cut off, not rounded up to the
    // next second.
    EXPECT_TRUE(text.contains("\"publishedAt\" : \"2024-05-01T10:00:00Z\"") || text.contains("\"publishedAt\": \"2024-05-01T10:00:00Z\""));
    EXPECT_TRUE(text.contains('\n')) << "pretty printed";
    // An empty sections list is left out, while an empty highlights list is written as [], as the
    // next test shows.
    EXPECT_FALSE(text.contains("\"sections\""));
    // The input highlights had no tint, so the default is written out.
    EXPECT_TRUE(text.contains("\"tint\""));
    EXPECT_TRUE(text.contains("\"presentation\""));
    // Key order: every object's members ascending.
    EXPECT_LT(text.indexOf("\"notes\""), text.indexOf("\"schemaVersion\""));
    // indexOf returns the first match, which is enough with a single note in the manifest.
    EXPECT_LT(text.indexOf("\"highlights\""), text.indexOf("\"id\""));
    EXPECT_LT(text.indexOf("\"id\""), text.indexOf("\"presentation\""));
    // The first matches lie in the platforms of highlight "a", which was given as macos, ios, so
    // this also checks that the set is written in order.
    EXPECT_LT(text.indexOf("\"ios\""), text.indexOf("\"macos\""));

    const auto again = ReleaseNotesManifest::decode(encoded, true);
    ASSERT_EQ(again.notes.size(), 1u);
    const ReleaseNote& r = again.notes[0];
    EXPECT_EQ(r.publishedAt, QDateTime::fromString("2024-05-01T10:00:00Z", Qt::ISODate)) << "fraction dropped";
    EXPECT_EQ(r.highlights.at(0).platforms, (std::set<ReleaseNotePlatform>{ReleaseNotePlatform::iOS, ReleaseNotePlatform::macOS}));
    EXPECT_EQ(r.highlights.at(1).platforms, std::set<ReleaseNotePlatform>{});
    // Must stay absent; an empty set here would hide the highlight on all platforms.
    EXPECT_FALSE(r.highlights.at(2).platforms.has_value());
    EXPECT_TRUE(r.sections.empty());
    ReleaseNote expected = decoded.notes[0];
    // The lost fraction is the one permitted difference. Taking over the decoded date lets the
    // comparison cover the remaining fields.
    expected.publishedAt = r.publishedAt;
    EXPECT_EQ(r, expected);
}

TEST(ReleaseNotesManifest, EncoderWritesCodeBuiltValuesUnchecked)
{
    // The id, the build of 0 and the schema version would each be refused by the decoder, but the
    // encoder writes what it is given. The dereference of make() needs at least one non-blank
    // text.
    ReleaseNotesManifest m{2, {ReleaseNote{"Bad_ID", QDateTime::fromSecsSinceEpoch(0, Qt::UTC), ReleaseNotePresentation::manual,
                                           {{ReleaseNotePlatform::macOS, {0}}}, *ReleaseNoteText::make({{"en", "x"}}),
                                           std::nullopt, {}, {}}}};
    const QByteArray bytes = m.encoded();
    EXPECT_TRUE(bytes.contains("Bad_ID"));
    EXPECT_TRUE(bytes.contains("\"highlights\": []") || bytes.contains("\"highlights\" : []"));
    EXPECT_THROW(ReleaseNotesManifest::decode(bytes, false), Error); // schema 2
}

TEST(ReleaseNotesManifest, EnumerationStrings)
{
    EXPECT_EQ(rawValue(ReleaseNotePlatform::macOS), "macos");
    EXPECT_EQ(rawValue(ReleaseNotePresentation::automatic), "auto");
    // The enumerator has an underscore because new is a C++ keyword; the JSON value has none.
    EXPECT_EQ(rawValue(ReleaseNoteSectionKind::new_), "new");
    EXPECT_EQ(fromRawValue<ReleaseNoteTint>("gray"), ReleaseNoteTint::gray);
    // Raw values are matched with case, so "Gray" is unknown.
    EXPECT_FALSE(fromRawValue<ReleaseNoteTint>("Gray"));
    EXPECT_EQ(allCases<ReleaseNoteTint>().size(), 10u);
    EXPECT_EQ(allCases<ReleaseNotePlatform>(), (std::vector{ReleaseNotePlatform::iOS, ReleaseNotePlatform::macOS}));
}
