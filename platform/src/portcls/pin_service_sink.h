// The port's member of a stream's service group. It outlives the pin while the group
// still holds it, so the pin detaches on close.
#pragma once
#include <platform/com_object.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace platform::portcls {

class PinServiceSink final : public ComObject<IServiceSink> {
public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* object) override
    {
        return querySingleInterface<IServiceSink>(this, IID_IServiceSink, riid, object);
    }
    void RequestService() override
    {
        ++requests_;
        std::lock_guard lock(mutex_);
        if (callback_) {
            callback_();
        }
    }
    void setCallback(std::function<void()> callback)
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    ULONG requests() const { return requests_.load(); }

private:
    std::mutex mutex_;
    std::function<void()> callback_;
    std::atomic<ULONG> requests_{0};
};

} // namespace platform::portcls
