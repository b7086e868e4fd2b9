// Named callback objects (\Callback\...): a directory of objects, each with registrations
// that ExNotifyCallback calls synchronously in the notifying thread.
#pragma once
#include <km/wdm.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct _CALLBACK_OBJECT;

namespace platform {

class CallbackDirectory {
public:
    ~CallbackDirectory();
    NTSTATUS open(const std::u16string& name, bool create, bool allowMultiple, _CALLBACK_OBJECT** object);
    bool exists(const std::u16string& name) const;
    std::size_t registrations(const std::u16string& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::u16string, _CALLBACK_OBJECT*> objects_;  // key: upper-cased name
};

} // namespace platform
