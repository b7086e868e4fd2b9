/*
 * Formats the driver's activity records as one-line report texts, each starting with a prefix for
 * its kind. driverActivityText formats one record. driverActivityLines walks a whole list: it
 * passes events and power changes through one per line, and it collapses back-to-back
 * registrations that agree in kind, time, removal flag and debug lines into a single line. Both
 * paths build registration text through foldedText, so a lone registration reads the same as a run
 * of one.
 */
#include "driver_activity_text.h"

#include <ks/ksmedia.h>
#include <platform/registry_store.h>

#include "ks_names.h"

namespace {

using platform::DriverActivity;
using platform::DriverActivityKind;

std::string eventName(const DriverActivity& activity)
{
    // Only the audio control-change event gets a symbolic name; any other event shows its set's
    // name and its numeric id.
    if (IsEqualGUID(activity.eventSet, KSEVENTSETID_AudioControlChange) && activity.eventId == KSEVENT_CONTROL_CHANGE) {
        return "KSEVENT_CONTROL_CHANGE";
    }
    return ksGuidName(activity.eventSet) + " event " + std::to_string(activity.eventId);
}

std::string powerStateName(DEVICE_POWER_STATE state)
{
    // D0 to D3 print as "D" plus their offset from PowerDeviceD0, e.g. PowerDeviceD2 gives "D2";
    // any other value prints as a raw number.
    if (state >= PowerDeviceD0 && state <= PowerDeviceD3) {
        return "D" + std::to_string(static_cast<int>(state) - static_cast<int>(PowerDeviceD0));
    }
    return "power state " + std::to_string(static_cast<int>(state));
}

// Where an event was generated: the node or pin of the filter, or the filter itself.
std::string eventTarget(const DriverActivity& activity)
{
    // Parts are chained with " of ", e.g. a node 3 on pin 1 of Wave reads "node 3 (type) of pin 1
    // of Wave".
    const std::string filter = platform::toUtf8(activity.subdevice);
    std::string target;
    if (activity.node != DriverActivity::kNone) {
        target = "node " + std::to_string(activity.node);
        if (!IsEqualGUID(activity.nodeType, GUID{})) {
            target += " (" + ksGuidName(activity.nodeType) + ")";
        }
        target += " of ";
    }
    if (activity.pin != DriverActivity::kNone) {
        target += "pin " + std::to_string(activity.pin) + " of ";
    }
    // An empty subdevice name reads as "an unregistered filter".
    return target + (filter.empty() ? std::string("an unregistered filter") : filter);
}

// A run without clients of the filter signals nobody; that is no news worth a word.
std::string listeners(ULONG signalled)
{
    if (signalled == 0) {
        return {};
    }
    // The leading "; " lets the result be appended to an event line, e.g. 1 gives "; 1 client
    // notified" and 3 gives "; 3 clients notified".
    return "; " + std::to_string(signalled) + (signalled == 1 ? " client notified" : " clients notified");
}

std::string connectionText(const DriverActivity& activity)
{
    return platform::toUtf8(activity.subdevice) + " pin " + std::to_string(activity.fromPin) + " -> " +
           platform::toUtf8(activity.toSubdevice) + " pin " + std::to_string(activity.toPin);
}

// Only events and power changes stand alone; every other kind may be grouped.
bool folds(DriverActivityKind kind)
{
    return kind != DriverActivityKind::Event && kind != DriverActivityKind::DevicePower;
}

// byRemoval changes only the wording of subdevice unregistration; any kind without a case returns
// items unchanged.
std::string foldedText(DriverActivityKind kind, bool byRemoval, const std::string& items)
{
    switch (kind) {
    case DriverActivityKind::SubdeviceRegistered:
        return "subdevice: " + items + " registered";
    case DriverActivityKind::SubdeviceUnregistered:
        return "subdevice: " + items + (byRemoval ? " unregistered as the device is removed" : " unregistered");
    case DriverActivityKind::ConnectionRegistered:
        return "connection: " + items + " registered";
    case DriverActivityKind::ConnectionUnregistered:
        return "connection: " + items + " unregistered";
    default:
        return items;
    }
}

} // namespace

std::string driverActivityText(const DriverActivity& activity)
{
    switch (activity.kind) {
    case DriverActivityKind::Event:
        return "event: " + eventName(activity) + " on " + eventTarget(activity) + listeners(activity.signalled);
    case DriverActivityKind::DevicePower:
        return "power: the device is sent to " + powerStateName(activity.powerState);
    case DriverActivityKind::ConnectionRegistered:
    case DriverActivityKind::ConnectionUnregistered:
        // Connection lines never use the removal wording, so false is passed.
        return foldedText(activity.kind, false, connectionText(activity));
    case DriverActivityKind::SubdeviceRegistered:
    case DriverActivityKind::SubdeviceUnregistered:
        return foldedText(activity.kind, activity.byRemoval, platform::toUtf8(activity.subdevice));
    }
    // Reached only for a kind outside the listed enumerators, which yields an empty text.
    return {};
}

std::vector<DriverActivityLine> driverActivityLines(const std::vector<DriverActivity>& activities)
{
    std::vector<DriverActivityLine> lines;
    // i moves on by one for a standalone entry, or jumps to the end of a run; the run loop always
    // takes at least the first entry, because it matches itself.
    for (std::size_t i = 0; i < activities.size();) {
        const DriverActivity& first = activities[i];
        if (!folds(first.kind)) {
            lines.push_back({&first, driverActivityText(first)});
            ++i;
            continue;
        }
        std::string items;
        std::size_t end = i;
        for (; end < activities.size(); ++end) {
            const DriverActivity& next = activities[end];
            // A run ends at the first entry that differs, so equal entries with another entry
            // between them stay apart; e.g. three SubdeviceRegistered entries for Topology, Wave
            // and Midi at one time give "subdevice: Topology, Wave, Midi registered".
            if (next.kind != first.kind || next.time != first.time || next.byRemoval != first.byRemoval ||
                next.debugLines != first.debugLines) {
                break;
            }
            const bool connection = next.kind == DriverActivityKind::ConnectionRegistered ||
                                    next.kind == DriverActivityKind::ConnectionUnregistered;
            items += (items.empty() ? "" : ", ") + (connection ? connectionText(next) : platform::toUtf8(next.subdevice));
        }
        // The stored pointer refers into activities, so it stays valid only while that vector is
        // left unchanged.
        lines.push_back({&first, foldedText(first.kind, first.byRemoval, items)});
        i = end;
    }
    return lines;
}
