// Reference counting for COM-style objects the platform and its clients implement: created
// with one reference, deleted when the last one goes.
#pragma once
#include <ks/portcls.h>

#include <atomic>

namespace platform {

template <typename Interface>
class ComObject : public Interface {
public:
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        ULONG remaining = --references_;
        if (remaining == 0) {
            delete this;
        }
        return remaining;
    }

protected:
    virtual ~ComObject() = default;
    std::atomic<ULONG> references_{1};
};

// Answers QueryInterface for an object that exposes one interface besides IUnknown.
template <typename Interface>
NTSTATUS querySingleInterface(Interface* self, const GUID& interfaceId, REFIID riid, PVOID* object)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, interfaceId)) {
        *object = self;
        self->AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

} // namespace platform
