/*
 * Tests the decoding and encoding of library archives as JSON. Most decoding tests start from one
 * small valid archive, change a member, turn it back into bytes and check either the decoded
 * records or the thrown error's code, coding path and message. The encoding tests build records by
 * hand, or decode them first, and compare the JSON that comes out. Tests share no state that
 * changes, since each edit is made on a freshly parsed copy.
 */
#include "VelmoKit/Archive/ArchiveRecords.h"

#include "Platform/Core/Error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using platform::Error;

namespace {

// A small archive that passes, as text; each rejection case edits one member.
const char* validArchive = R"({
  "lists": [{"listStyle": 1, "listType": 0, "name": "Work", "sortWeight": 0}],
  "applications": [{"bundleID": "org.example.Editor", "icon": "iVBORw==", "name": "Editor", "path": "/usr/bin/editor"}],
  "items": [{
    "baseUniformType": "public.utf8-plain-text", "checksum": "0a1b2c3d", "colorHex": 0, "copyCount": 1,
    "timestamp": 787654321.5, "removedFromAll": false,
    "pasteItemDataStructArray": [{"type": "public.utf8-plain-text", "data": "aGk="}]
  }],
  "excludeRules": [{"appBundleID": "org.example.Editor", "enabled": true}],
  "contentExcludeRules": [{"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "kind": "textContains",
                           "pattern": "secret", "enabled": true, "isCaseSensitive": false}]
})";

// Parses anew on each call, so an edit made for one case cannot reach the next.
nlohmann::json valid() { return nlohmann::json::parse(validArchive); }

// Dumps to compact text, so decodeArchive gets real JSON bytes and its parser is tested along with
// the member checks.
QByteArray bytes(const nlohmann::json& j) { return QByteArray::fromStdString(j.dump()); }

// The error decoding `j` throws; nothing when it is accepted.
std::optional<Error> decodeError(const nlohmann::json& j)
{
    try {
        // Only whether it throws matters here. An exception of another type is not caught and
        // fails the calling test.
        archivecoding::decodeArchive(bytes(j));
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// One row of the rejection table: `edit` breaks a single member of a valid archive, and `name`
// labels the failure message.
struct RejectCase {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* path;  // expected start of the coding path, "" for none
};

} // namespace

TEST(ArchiveRecords, ValidArchiveDecodesWithItsMembers)
{
    const VelmoStruct v = archivecoding::decodeArchive(bytes(valid()));
    ASSERT_EQ(v.lists.size(), 1);
    // The sample leaves these optional members out, and they must read as absent rather than as
    // zero or empty, since encoding tells the two apart.
    EXPECT_FALSE(v.lists[0].sortType.has_value());
    EXPECT_FALSE(v.lists[0].filterRuleData.has_value());
    ASSERT_EQ(v.items.size(), 1);
    const auto& item = v.items[0];
    EXPECT_FALSE(item.sortOrder.has_value());
    EXPECT_FALSE(item.appBundleID.has_value());
    // Timestamps are seconds since 1 January 2001 UTC, with fractions: 787654321.5 s is
    // 787654321500 ms after that date. The sample's half second shows that decoding does not round
    // to whole seconds.
    EXPECT_EQ(item.timestamp.toMSecsSinceEpoch(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() + 787654321500);
    ASSERT_EQ(item.pasteItemDataStructArray.size(), 1);
    EXPECT_EQ(item.pasteItemDataStructArray[0].data, QByteArray("hi"));
    // Binary members travel as Base64; the expected value is the four decoded bytes.
    EXPECT_EQ(v.applications[0].icon, QByteArray::fromHex("89504e47"));
    ASSERT_TRUE(v.contentExcludeRules.has_value());
    EXPECT_EQ(v.contentExcludeRules->at(0).id, QUuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
}

// Covers both ways an optional member can be missing, as null and as no key at all, and keys the
// decoder does not know, at the root and inside an item.
TEST(ArchiveRecords, NullAndMissingOptionalsReadAsAbsentAndUnknownKeysAreIgnored)
{
    auto j = valid();
    j["contentExcludeRules"] = nullptr;
    j["version"] = 7;
    j["items"][0]["title"] = nullptr;
    j["items"][0]["sortOrder"] = nullptr;
    j["items"][0]["somethingNew"] = {1, 2};
    j["lists"][0]["sortType"] = nullptr;
    const VelmoStruct v = archivecoding::decodeArchive(bytes(j));
    EXPECT_FALSE(v.contentExcludeRules.has_value());
    EXPECT_FALSE(v.items[0].title.has_value());
    EXPECT_FALSE(v.items[0].sortOrder.has_value());
    EXPECT_FALSE(v.lists[0].sortType.has_value());

    // The same member as above, now without its key: the result must not differ from null.
    j.erase("contentExcludeRules");
    EXPECT_FALSE(archivecoding::decodeArchive(bytes(j)).contentExcludeRules.has_value());

    // An absent id is allowed; whole-number floats read as integers.
    j = valid();
    j["contentExcludeRules"][0].erase("id");
    // 3.0 has no fraction and is taken as 3. The rejection table holds the counterpart, a
    // `sortOrder` of 1.5, which is refused.
    j["items"][0]["copyCount"] = 3.0;
    const VelmoStruct w = archivecoding::decodeArchive(bytes(j));
    EXPECT_FALSE(w.contentExcludeRules->at(0).id.has_value());
    EXPECT_EQ(w.items[0].copyCount, 3);
}

// Every row must be refused with a Cocoa decoding error whose coding path starts at the edited
// member. A new required member or limit in the decoder belongs here as one more row.
TEST(ArchiveRecords, RejectionTable)
{
    using J = nlohmann::json;
    // The integer rows sit just past a limit: 32768 and -32769 for Int16 (-32768 to 32767),
    // 2147483648 for Int32 (at most 2147483647); 18446744073709551615 exceeds Int64's
    // 9223372036854775807. A timestamp of -3.2e9 seconds is about 101 years before 2001, so in
    // 1899. The UUIDs with a moved hyphen, a non-hex digit or braces are 36 characters long like a
    // valid one, so a check of length alone would let them through.
    const std::vector<RejectCase> cases = {
        {"root is an array", [](J& j) { j = J::array(); }, ""},
        {"root is a string", [](J& j) { j = "lists"; }, ""},
        {"missing excludeRules", [](J& j) { j.erase("excludeRules"); }, "excludeRules"},
        {"missing lists", [](J& j) { j.erase("lists"); }, "lists"},
        {"null items", [](J& j) { j["items"] = nullptr; }, "items"},
        {"applications is an object", [](J& j) { j["applications"] = J::object(); }, "applications"},
        {"list element not an object", [](J& j) { j["lists"][0] = 5; }, "lists[0]"},
        {"listStyle beyond Int16", [](J& j) { j["lists"][0]["listStyle"] = 32768; }, "lists[0].listStyle"},
        {"sortWeight below Int16", [](J& j) { j["lists"][0]["sortWeight"] = -32769; }, "lists[0].sortWeight"},
        {"sortType present but text", [](J& j) { j["lists"][0]["sortType"] = "1"; }, "lists[0].sortType"},
        {"list name missing", [](J& j) { j["lists"][0].erase("name"); }, "lists[0].name"},
        {"list name null", [](J& j) { j["lists"][0]["name"] = nullptr; }, "lists[0].name"},
        {"filterRuleData not Base64", [](J& j) { j["lists"][0]["filterRuleData"] = "not base64!"; }, "lists[0].filterRuleData"},
        {"icon missing", [](J& j) { j["applications"][0].erase("icon"); }, "applications[0].icon"},
        {"icon without padding", [](J& j) { j["applications"][0]["icon"] = "iVBORw"; }, "applications[0].icon"},
        {"icon with a line break", [](J& j) { j["applications"][0]["icon"] = "iVBO\nRw=="; }, "applications[0].icon"},
        {"icon with padding inside", [](J& j) { j["applications"][0]["icon"] = "QQ==QQ=="; }, "applications[0].icon"},
        {"icon with a space", [](J& j) { j["applications"][0]["icon"] = "iVBO Rw=="; }, "applications[0].icon"},
        {"icon in URL-safe Base64", [](J& j) { j["applications"][0]["icon"] = "iVBO-_=="; }, "applications[0].icon"},
        {"icon as a number", [](J& j) { j["applications"][0]["icon"] = 12; }, "applications[0].icon"},
        {"path null", [](J& j) { j["applications"][0]["path"] = nullptr; }, "applications[0].path"},
        {"colorHex beyond Int32", [](J& j) { j["items"][0]["colorHex"] = 2147483648LL; }, "items[0].colorHex"},
        {"copyCount beyond Int64", [](J& j) { j["items"][0]["copyCount"] = 18446744073709551615ULL; }, "items[0].copyCount"},
        {"copyCount as text", [](J& j) { j["items"][0]["copyCount"] = "3"; }, "items[0].copyCount"},
        {"sortOrder with a fraction", [](J& j) { j["items"][0]["sortOrder"] = 1.5; }, "items[0].sortOrder"},
        {"checksum missing", [](J& j) { j["items"][0].erase("checksum"); }, "items[0].checksum"},
        {"checksum a number", [](J& j) { j["items"][0]["checksum"] = 42; }, "items[0].checksum"},
        {"timestamp as text", [](J& j) { j["items"][0]["timestamp"] = "2024-01-01T00:00:00Z"; }, "items[0].timestamp"},
        {"timestamp beyond any date", [](J& j) { j["items"][0]["timestamp"] = 1e300; }, "items[0].timestamp"},
        {"timestamp before the first computers", [](J& j) { j["items"][0]["timestamp"] = -3.2e9; }, "items[0].timestamp"},
        {"removedFromAll as 0", [](J& j) { j["items"][0]["removedFromAll"] = 0; }, "items[0].removedFromAll"},
        {"title a number", [](J& j) { j["items"][0]["title"] = 1; }, "items[0].title"},
        {"representations missing", [](J& j) { j["items"][0].erase("pasteItemDataStructArray"); }, "items[0].pasteItemDataStructArray"},
        {"representation without type", [](J& j) { j["items"][0]["pasteItemDataStructArray"][0].erase("type"); },
         "items[0].pasteItemDataStructArray[0].type"},
        {"representation data invalid", [](J& j) { j["items"][0]["pasteItemDataStructArray"][0]["data"] = "a==="; },
         "items[0].pasteItemDataStructArray[0].data"},
        {"rule enabled missing", [](J& j) { j["excludeRules"][0].erase("enabled"); }, "excludeRules[0].enabled"},
        {"rule appBundleID null", [](J& j) { j["excludeRules"][0]["appBundleID"] = nullptr; }, "excludeRules[0].appBundleID"},
        {"content rules an object", [](J& j) { j["contentExcludeRules"] = J::object(); }, "contentExcludeRules"},
        {"unknown rule kind", [](J& j) { j["contentExcludeRules"][0]["kind"] = "textSuffix"; }, "contentExcludeRules[0].kind"},
        {"kind in other case", [](J& j) { j["contentExcludeRules"][0]["kind"] = "TextContains"; }, "contentExcludeRules[0].kind"},
        {"malformed UUID", [](J& j) { j["contentExcludeRules"][0]["id"] = "E621E1F8-C36C-495A-93FC"; }, "contentExcludeRules[0].id"},
        {"UUID with a hyphen moved", [](J& j) { j["contentExcludeRules"][0]["id"] = "E621E1F8C36C-495A-93FC-0C247A3E6E5F0"; },
         "contentExcludeRules[0].id"},
        {"UUID with a non-hex digit", [](J& j) { j["contentExcludeRules"][0]["id"] = "E621E1F8-C36C-495A-93FC-0C247A3E6E5G"; },
         "contentExcludeRules[0].id"},
        {"UUID as a number", [](J& j) { j["contentExcludeRules"][0]["id"] = 5; }, "contentExcludeRules[0].id"},
        {"UUID with braces", [](J& j) { j["contentExcludeRules"][0]["id"] = "{E621E1F8-C36C-495A-93FC-0C247A3E6E}"; },
         "contentExcludeRules[0].id"},
        {"isCaseSensitive missing", [](J& j) { j["contentExcludeRules"][0].erase("isCaseSensitive"); },
         "contentExcludeRules[0].isCaseSensitive"},
    };
    for (const auto& c : cases) {
        auto j = valid();
        c.edit(j);
        // An accepted case is recorded without ending the test, so one run shows every row that
        // fails.
        if (const auto failure = decodeError(j); !failure) {
            ADD_FAILURE() << c.name << ": accepted";
        } else {
            const Error& e = *failure;
            EXPECT_EQ(e.domain(), platform::ErrorDomain::Cocoa) << c.name;
            // Either code will do: the table does not fix which of the two belongs to which kind
            // of damage.
            EXPECT_TRUE(e.code() == platform::CocoaError::CoderReadCorrupt || e.code() == platform::CocoaError::CoderValueNotFound)
                << c.name << " " << e.code();
            // The rows that replace the root have no member to point at and skip this check. For
            // the others only the start is compared, so a path leading deeper than expected passes
            // too.
            if (*c.path) {
                EXPECT_TRUE(e.userInfoValue("NSCodingPath").toString().startsWith(QString::fromUtf8(c.path)))
                    << c.name << ": " << qPrintable(e.userInfoValue("NSCodingPath").toString());
            }
        }
    }
}

// Checks the whole text shown to the user. Positions in it count from 1, while the coding path
// counts from 0: a fault at items[1] reads "item 2".
TEST(ArchiveRecords, TheMessageNamesTheFieldAndThePositionOfWhatIsWrong)
{
    using J = nlohmann::json;
    struct Case {
        const char* name;
        std::function<void(J&)> edit;
        const char* message;
    };
    // The first row appends a copy of the sample item and breaks the copy, so that the message has
    // to name the second item and not merely the first. The second row is nested and needs both
    // positions, the item's and the representation's.
    const Case cases[] = {
        {"a date out of range", [](J& j) { j["items"].push_back(j["items"][0]); j["items"][1]["timestamp"] = 1e300; },
         "The file is not a Velmo archive that can be imported: item 2, field \u201ctimestamp\u201d: Date value out of range."},
        {"a representation's data", [](J& j) { j["items"][0]["pasteItemDataStructArray"][0]["data"] = "a==="; },
         "The file is not a Velmo archive that can be imported: item 1, representation 1, field \u201cdata\u201d: "
         "Encountered Data is not valid Base64."},
        {"a missing member", [](J& j) { j["applications"][0].erase("name"); },
         "The file is not a Velmo archive that can be imported: application 1, field \u201cname\u201d: "
         "No value associated with key \"name\"."},
    };
    for (const Case& c : cases) {
        auto j = valid();
        c.edit(j);
        const auto failure = decodeError(j);
        // ASSERT rather than EXPECT, because the next line dereferences the error.
        ASSERT_TRUE(failure) << c.name << ": accepted";
        EXPECT_EQ(failure->localizedDescription(), QString::fromUtf8(c.message)) << c.name;
    }
    // Text that is not JSON: where the reading stopped.
    try {
        archivecoding::decodeArchive("{\"lists\": [}");
        ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
        EXPECT_TRUE(e.localizedDescription().contains(QStringLiteral("line 1, column 12"))) << qPrintable(e.localizedDescription());
    }
}

// Dates too far ahead are replaced by the import time instead of being refused. Earlier dates and
// a clock slightly ahead keep their value.
TEST(ArchiveRecords, AnItemDatedInTheFutureTakesTheTimeOfTheImport)
{
    // A fixed time passed to decodeArchive as the import's "now", so that the results do not
    // depend on the day the test runs.
    const QDateTime now(QDate(2026, 12, 19), QTime(12, 0), Qt::UTC);
    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    struct Case {
        const char* name;
        double seconds;
        QDateTime expected;
    };
    // One hour ahead is kept and a week ahead is replaced; the limit between them is not pinned
    // down here. 1e14 seconds lies some three million years ahead and is still replaced, whereas
    // 1e300 in the rejection table is an error. The 1950 row shows that dates before 2001, whose
    // seconds are negative, are valid.
    const Case cases[] = {
        {"the year 3,167,705", 1e14, now},
        {"a week ahead", double(reference.secsTo(now.addDays(7))), now},
        {"a clock an hour ahead is kept", double(reference.secsTo(now.addSecs(3600))), now.addSecs(3600)},
        {"yesterday", double(reference.secsTo(now.addDays(-1))), now.addDays(-1)},
        {"1950", double(reference.secsTo(QDateTime(QDate(1950, 6, 1), QTime(0, 0), Qt::UTC))),
         QDateTime(QDate(1950, 6, 1), QTime(0, 0), Qt::UTC)},
    };
    for (const Case& c : cases) {
        auto j = valid();
        j["items"][0]["timestamp"] = c.seconds;
        EXPECT_EQ(archivecoding::decodeArchive(bytes(j), now).items[0].timestamp, c.expected) << c.name;
    }
}

TEST(ArchiveRecords, TextThatIsNotJsonIsRejected)
{
    // In order: no text, an object cut off, a list broken off by a brace, an incomplete literal, a
    // complete archive followed by a stray character, and a string holding the byte 0xff, which is
    // not valid UTF-8.
    for (const char* text : {"", "{", "{\"lists\": [}", "nul", "{\"lists\":[],\"applications\":[],\"items\":[],\"excludeRules\":[]} x",
                             "{\"lists\":[],\"applications\":[],\"items\":[],\"excludeRules\":[],\"a\":\"\xff\"}"}) {
        EXPECT_THROW(archivecoding::decodeArchive(QByteArray(text)), Error) << text;
    }
    // The same archive without the stray tail is accepted, so the last two texts above fail for
    // what was added to them. It also shows that four empty arrays are enough for an archive.
    EXPECT_NO_THROW(archivecoding::decodeArchive(QByteArray("{\"lists\":[],\"applications\":[],\"items\":[],\"excludeRules\":[]}")));
}

// Compares key order and exact text, so reordering, renaming or adding a member in the encoder
// shows up here.
TEST(ArchiveRecords, EncodingKeepsTableOrderAndLeavesOutAbsentMembers)
{
    PasteItemStruct item;
    item.baseUniformType = "public.utf8-plain-text";
    item.checksum = "00000000";
    item.timestamp = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addMSecs(-1500);
    // Set to zero and to empty text on purpose: an optional that holds a value is written whatever
    // the value is. Only those without one, such as the item's `appBundleID`, are left out.
    item.sortOrder = 0;
    item.title = "";
    const auto j = archivecoding::encode(item);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"baseUniformType", "checksum", "colorHex", "copyCount", "timestamp", "title",
                                              "removedFromAll", "sortOrder", "pasteItemDataStructArray"}));
    // 1500 ms before the reference date is written as -1.5 seconds.
    EXPECT_EQ(j["timestamp"].get<double>(), -1.5);
    EXPECT_EQ(j["sortOrder"].get<qint64>(), 0);

    ContentExcludeRuleStruct rule;
    // Given in lower case and expected in upper case below, the form the encoder writes. `enabled`
    // and `isCaseSensitive` are not set here, so the expected text also fixes their defaults, true
    // and false.
    rule.id = QUuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    rule.kind = "textPrefix";
    rule.pattern = "x";
    const auto r = archivecoding::encode(rule);
    EXPECT_EQ(r.dump(), R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"textPrefix","pattern":"x","enabled":true,"isCaseSensitive":false})");

    PasteListStruct list;
    list.listType = -1;
    // The length is given because the first byte is zero and would otherwise end the string. The
    // bytes 00 ff make the Base64 text "AP8=".
    list.filterRuleData = QByteArray("\x00\xff", 2);
    list.sortType = 1;
    // `listStyle`, `name` and `sortWeight` are not optional and are written even at their
    // defaults.
    EXPECT_EQ(archivecoding::encode(list).dump(),
              R"({"listStyle":0,"listType":-1,"name":"","sortWeight":0,"filterRuleData":"AP8=","sortType":1})");
}

// Decodes and encodes once and expects the JSON it started from, so nothing may be lost, added or
// rounded on the way.
TEST(ArchiveRecords, DecodedRecordsEncodeBackToTheSameJson)
{
    auto j = valid();
    // The smallest Int64, written as a subtraction because 9223372036854775808 does not fit a long
    // long literal. With the smallest Int32 below, it checks that the lower limits themselves are
    // accepted.
    j["items"][0]["sortOrder"] = -9223372036854775807LL - 1;
    j["items"][0]["colorHex"] = -2147483648LL;
    j["lists"][0]["sortType"] = 1;
    const VelmoStruct v = archivecoding::decodeArchive(bytes(j));
    const auto back = nlohmann::json::parse(archivecoding::encodeArchive(v).toStdString());
    // Compared as parsed values, so the order of members does not matter here; the encoding test
    // above checks that. An optional absent from the sample must stay absent, as an added null
    // would make the two differ.
    EXPECT_EQ(back, j);
}
