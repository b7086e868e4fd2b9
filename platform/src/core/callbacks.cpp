#include <platform/callbacks.h>
#include <platform/machine.h>
#include <platform/registry_store.h>
#include <platform/verifier.h>

#include <algorithm>

struct CallbackRegistration {
    _CALLBACK_OBJECT* owner;
    PCALLBACK_FUNCTION function;
    PVOID context;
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
    auto* registration = new CallbackRegistration{CallbackObject, CallbackFunction, CallbackContext};
    CallbackObject->registrations.push_back(registration);
    platform::referenceObject(CallbackObject);
    return registration;
}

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
    }
    delete registration;
    platform::dereferenceObject(owner);
}

VOID ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2)
{
    auto* object = static_cast<_CALLBACK_OBJECT*>(CallbackObject);
    std::vector<CallbackRegistration> calls;
    {
        std::lock_guard lock(object->mutex);
        for (auto* registration : object->registrations) {
            calls.push_back(*registration);
        }
    }
    for (const auto& call : calls) {
        call.function(call.context, Argument1, Argument2);
    }
}

} // extern "C"
