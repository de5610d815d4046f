/*
 * Turns content dropped on the browser into a queued capture. sourceApplication picks the
 * application the drop is credited to, and capture reads the dropped data like a pasteboard, under
 * a policy made for that application, before queueing it. Without a source the drop is refused.
 */
#include "Velmo/Browser/DroppedContentCapture.h"

#include "Platform/Desktop/DragSource.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/Capture/PasteboardReadPolicy.h"
#include "Velmo/Capture/UniversalPasteboard.h"
#include "Velmo/Monitor/PasteboardCapture.h"

#include <QCoreApplication>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPasteItemView)

namespace droppedcontent {

std::optional<platform::RunningApplication>
sourceApplication(const std::optional<platform::RunningApplication>& dragSource,
                  const std::optional<platform::RunningApplication>& activeApplication)
{
    // A missing or invalid drag source falls back to the active application.
    const std::optional<platform::RunningApplication>& source =
        dragSource && dragSource->isValid() ? dragSource : activeApplication;
    if (!source || !source->isValid())
        return std::nullopt;
    // A drag from this very process has no source, so capture refuses it; the active application
    // is not tried instead.
    if (source->pid == QCoreApplication::applicationPid())
        return std::nullopt;
    return source;
}

std::optional<platform::RunningApplication>
sourceApplication(const std::optional<platform::RunningApplication>& activeApplication)
{
    platform::DragSource* drag = platform::DragSource::shared();
    // There may be no shared drag source, and the active application then decides.
    return sourceApplication(drag ? drag->sourceApplication() : std::nullopt, activeApplication);
}

bool capture(PasteboardCapture& capture, const QMimeData& data,
             const std::optional<platform::RunningApplication>& source)
{
    if (!source || !source->isValid()) {
        qCInfo(lcPasteItemView) << "Refused a drop without a source application";
        return false;
    }
    const std::unique_ptr<platform::Pasteboard> dropped = platform::Pasteboard::fromMimeData(&data);
    if (!dropped)
        return false;
    const PasteboardReadPolicy policy = PasteboardReadPolicy::make(*dropped, source->bundleIdentifier);
    CaptureValue value;
    value.remote = false;
    value.sourceApp = source;
    value.pasteboard = UniversalPasteboard::readForCapture(*dropped, policy);
    // Not a new clipboard change: no sound; no snapshot: no statistics.
    value.newChange = false;
    // Nothing readable under the policy means that nothing is queued, and the caller gets false.
    if (value.pasteboard.items.isEmpty())
        return false;
    capture.enqueue(std::move(value));
    return true;
}

} // namespace droppedcontent
