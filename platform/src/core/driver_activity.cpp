/*
 * Keeps an append-only, mutex-guarded log of driver activity. recordDriverActivity stamps each
 * entry with machine time and the debug log's line count, and drops it when no machine is current.
 * A reader takes size() as a mark and later fetches what came after it.
 */
#include <platform/driver_activity.h>
#include <platform/machine.h>

namespace platform {

void DriverActivityLog::record(DriverActivity activity)
{
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(activity));
}

std::size_t DriverActivityLog::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// A mark at or past the end yields an empty list.
std::vector<DriverActivity> DriverActivityLog::since(std::size_t mark) const
{
    std::lock_guard lock(mutex_);
    if (mark >= entries_.size()) {
        return {};
    }
    return {entries_.begin() + static_cast<std::ptrdiff_t>(mark), entries_.end()};
}

void recordDriverActivity(DriverActivity activity)
{
    Machine* machine = Machine::tryCurrent();
    if (machine == nullptr) {
        return;
    }
    activity.time = machine->now();
    activity.debugLines = machine->log().lineCount();
    machine->activity().record(std::move(activity));
}

} // namespace platform
