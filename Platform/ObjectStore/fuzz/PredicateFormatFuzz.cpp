// Reads arbitrary text as a predicate format and compiles what parses.
#include "Platform/Core/Error.h"
#include "Platform/ObjectStore/Model.h"
#include "Platform/ObjectStore/Predicate.h"

#include <QString>

#include <cstddef>
#include <cstdint>

using namespace platform;

namespace {
// The static keeps the model alive for the rest of the process, so the returned reference stays
// valid, and the model is built once, on the first input that gets this far.
const EntityDescription& entity()
{
    static const auto model = ManagedObjectModel::create(
        QStringLiteral("Fuzz"),
        [] {
            std::vector<EntityDescription> e;
            e.emplace_back(QStringLiteral("Item"),
                           std::vector<AttributeDescription>{
                               {.name = "text"},
                               {.name = "count", .type = AttributeType::Int64},
                               {.name = "flag", .type = AttributeType::Bool},
                               {.name = "when", .type = AttributeType::Date},
                           },
                           std::vector<RelationshipDescription>{
                               {.name = "group", .destinationEntityName = "Group", .inverseName = "items"},
                           });
            // Both entities have to be in the one model, since each relationship names the other
            // entity as its destination and the other relationship as its inverse.
            e.emplace_back(QStringLiteral("Group"), std::vector<AttributeDescription>{{.name = "name"}},
                           std::vector<RelationshipDescription>{
                               {.name = "items", .destinationEntityName = "Item", .inverseName = "group", .isToMany = true},
                           });
            return e;
        }());
    return *model->entityNamed(QStringLiteral("Item"));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString format = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QVariantList args{QStringLiteral("text"), QStringLiteral("x"), 3, QVariant(), QVariantList{1, 2}};
    // Runs the same text with the first n of the five arguments, n from 0 to 5, so placeholders
    // meet both enough arguments and too few.
    for (int n = 0; n <= args.size(); ++n) {
        // An Error is an accepted answer to malformed text or a wrong argument count and ends this
        // n; a crash or another exception ends the fuzz run.
        try {
            const Predicate p = Predicate::parse(format, args.mid(0, n));
            (void)p.description();
            (void)detail::compilePredicate(p, entity(), QStringLiteral("STORE"));
        } catch (const Error&) {
        }
    }
    return 0;
}
