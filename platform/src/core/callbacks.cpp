#include <platform/callbacks.h>
#include <platform/dispatcher.h>
#include <platform/machine.h>
#include <platform/registry_store.h>
#include <platform/verifier.h>

#include <algorithm>

// A registration lives until it is unregistered and no notification still runs it.
// Guarded by the owner's mutex; `idle` is signalled while no call runs.
struct CallbackRegistration {
    _CALLBACK_OBJECT* owner;
    PCALLBACK_FUNCTION function;
    PVOID context;
    std::vector<platform::EmuThread*> running;  // one entry per call in progress
    bool unregistered = false;
    bool selfUnregistered = false;  // from inside its own callback: the last call frees it
    KEVENT idle;
};

struct _CALLBACK_OBJECT {
    std::mutex mutex;
    bool allowMultiple = true;
    std::vector<CallbackRegistration*> registrations;
};

namespace platform {

namespace {
std::u16string upper(const std::u16string& text)
{
    std::u16string result = text;
    for (auto& c : result) {
        c = RtlUpcaseUnicodeChar(c);
    }
    return result;
}
} // namespace

CallbackDirectory::~CallbackDirectory()
{
    for (auto& [name, object] : objects_) {
        if (!object->registrations.empty()) {
            verifierReport("callback", "callback object %s still has %zu registration(s) at shutdown",
                           toUtf8(name).c_str(), object->registrations.size());
            for (auto* registration : object->registrations) {
                delete registration;
            }
            object->registrations.clear();
        }
        dereferenceObject(object);
    }
}

NTSTATUS CallbackDirectory::open(const std::u16string& name, bool create, bool allowMultiple, _CALLBACK_OBJECT** object)
{
    std::lock_guard lock(mutex_);
    std::u16string key = upper(name);
    auto it = objects_.find(key);
    if (it == objects_.end()) {
        if (!create) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        auto* created = createObject<_CALLBACK_OBJECT>(ObjectType::Callback, 0);
        created->allowMultiple = allowMultiple;
        it = objects_.emplace(key, created).first;  // the directory keeps the creation reference
    }
    referenceObject(it->second);
    *object = it->second;
    return STATUS_SUCCESS;
}

bool CallbackDirectory::exists(const std::u16string& name) const
{
    std::lock_guard lock(mutex_);
    return objects_.count(upper(name)) != 0;
}

std::size_t CallbackDirectory::registrations(const std::u16string& name) const
{
    std::lock_guard lock(mutex_);
    auto it = objects_.find(upper(name));
    if (it == objects_.end()) {
        return 0;
    }
    std::lock_guard objectLock(it->second->mutex);
    return it->second->registrations.size();
}

} // namespace platform

extern "C" {

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create,
                          BOOLEAN AllowMultipleCallbacks)
{
    PAGED_CODE();
    if (ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr ||
        ObjectAttributes->ObjectName->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name(ObjectAttributes->ObjectName->Buffer, ObjectAttributes->ObjectName->Length / sizeof(WCHAR));
    return platform::Machine::current().callbacks().open(name, Create != FALSE, AllowMultipleCallbacks != FALSE,
                                                          CallbackObject);
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction, PVOID CallbackContext)
{
    std::lock_guard lock(CallbackObject->mutex);
    if (!CallbackObject->allowMultiple && !CallbackObject->registrations.empty()) {
        return nullptr;
    }
    auto* registration = new CallbackRegistration{CallbackObject, CallbackFunction, CallbackContext, {}, false, false, {}};
    KeInitializeEvent(&registration->idle, NotificationEvent, TRUE);
    CallbackObject->registrations.push_back(registration);
    platform::referenceObject(CallbackObject);
    return registration;
}

namespace {

void freeRegistration(CallbackRegistration* registration)
{
    _CALLBACK_OBJECT* owner = registration->owner;
    delete registration;
    platform::dereferenceObject(owner);
}

} // namespace

// As on Windows, the registration is gone from the object at once, and the call returns
// only when no notification still runs the callback: the caller may then free what the
// callback uses. Unregistering from inside the callback itself would wait forever on
// Windows; the verifier reports it and the last running call frees the registration.
VOID ExUnregisterCallback(PVOID CallbackRegistration)
{
    auto* registration = static_cast<::CallbackRegistration*>(CallbackRegistration);
    _CALLBACK_OBJECT* owner = registration->owner;
    {
        std::lock_guard lock(owner->mutex);
        auto& list = owner->registrations;
        auto it = std::find(list.begin(), list.end(), registration);
        if (it == list.end()) {
            platform::verifierReport("callback", "ExUnregisterCallback of an unknown registration %p", CallbackRegistration);
            return;
        }
        list.erase(it);
        registration->unregistered = true;
        const auto& running = registration->running;
        if (std::find(running.begin(), running.end(), platform::currentThread()) != running.end()) {
            platform::verifierReport("callback", "ExUnregisterCallback of %p from inside its own callback would "
                                                 "never return", CallbackRegistration);
            registration->selfUnregistered = true;
            return;
        }
    }
    KeWaitForSingleObject(&registration->idle, Executive, KernelMode, FALSE, nullptr);
    freeRegistration(registration);
}

VOID ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2)
{
    auto* object = static_cast<_CALLBACK_OBJECT*>(CallbackObject);
    platform::EmuThread* thread = platform::currentThread();
    std::vector<CallbackRegistration*> calls;
    {
        std::lock_guard lock(object->mutex);
        for (auto* registration : object->registrations) {
            if (registration->running.empty()) {
                KeClearEvent(&registration->idle);
            }
            registration->running.push_back(thread);
            calls.push_back(registration);
        }
    }
    for (CallbackRegistration* call : calls) {
        // A registration unregistered meanwhile by another thread waits for this call;
        // it is not called any more once it is off the object.
        bool current;
        {
            std::lock_guard lock(object->mutex);
            current = !call->unregistered;
        }
        if (current) {
            call->function(call->context, Argument1, Argument2);
        }
        bool orphaned = false;
        {
            std::lock_guard lock(object->mutex);
            auto& running = call->running;
            running.erase(std::find(running.begin(), running.end(), thread));
            if (running.empty()) {
                // Unregistered from inside its own callback: nobody waits to free it.
                // Otherwise a waiting unregistration frees it once idle is set, so the
                // registration is not touched after that.
                orphaned = call->unregistered && call->selfUnregistered;
                if (!orphaned) {
                    KeSetEvent(&call->idle, 0, FALSE);
                }
            }
        }
        if (orphaned) {
            freeRegistration(call);
        }
    }
}

} // extern "C"
