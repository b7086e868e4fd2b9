/*
 * Implements reference-counted kernel objects and a handle table over them. Each object body sits
 * inside an ObjectHeader whose magic value marks it live, and referencing and dereferencing work
 * through that header. The last dereference clears the magic and calls the header's destroy hook.
 * The handle table holds one reference per handle and hands out handle values that rise by 4.
 */
#include <platform/objects.h>
#include <platform/verifier.h>

namespace platform {

ObjectHeader* headerOf(void* body)
{
    if (body == nullptr) {
        return nullptr;
    }
    // Steps back from the body pointer by the body's offset within ObjectHeader. A wrong magic,
    // from memory that was never an object or from one already destroyed, yields null.
    auto* header = reinterpret_cast<ObjectHeader*>(static_cast<unsigned char*>(body) - offsetof(ObjectHeader, body));
    return header->magic == ObjectHeader::kMagic ? header : nullptr;
}

long referenceObject(void* body)
{
    ObjectHeader* header = headerOf(body);
    if (header == nullptr) {
        verifierReport("object", "ObReferenceObject on %p, which is not an object", body);
        return 0;
    }
    return ++header->references;
}

long dereferenceObject(void* body)
{
    ObjectHeader* header = headerOf(body);
    if (header == nullptr) {
        verifierReport("object", "ObDereferenceObject on %p, which is not an object", body);
        return 0;
    }
    long remaining = --header->references;
    if (remaining == 0) {
        // Clearing magic first makes headerOf reject this header from now on.
        header->magic = 0;
        header->destroy(header);
    } else if (remaining < 0) {
        // A count below zero is reported but not corrected.
        verifierReport("object", "object %p dereferenced below zero", body);
    }
    return remaining;
}

HANDLE HandleTable::insert(void* body)
{
    // The reference is taken before the handle exists, so the object lives at least as long as the
    // handle maps to it.
    referenceObject(body);
    std::lock_guard lock(mutex_);
    uintptr_t value = next_;
    next_ += 4;
    handles_.emplace(value, body);
    return reinterpret_cast<HANDLE>(value);
}

void* HandleTable::lookup(HANDLE handle, ObjectType type) const
{
    std::lock_guard lock(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end()) {
        return nullptr;
    }
    ObjectHeader* header = headerOf(it->second);
    // A handle to an object of another type gives null, just like an unknown handle.
    return header != nullptr && header->type == type ? it->second : nullptr;
}

bool HandleTable::close(HANDLE handle)
{
    void* body = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == handles_.end()) {
            return false;
        }
        body = it->second;
        handles_.erase(it);
    }
    // The dereference, and any destroy hook it triggers, runs after the lock is released.
    dereferenceObject(body);
    return true;
}

std::size_t HandleTable::size() const
{
    std::lock_guard lock(mutex_);
    return handles_.size();
}

void HandleTable::closeAll()
{
    std::unordered_map<uintptr_t, void*> handles;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the table under the lock; each entry is then dereferenced without
        // holding the lock.
        handles.swap(handles_);
    }
    for (auto& [value, body] : handles) {
        dereferenceObject(body);
    }
}

} // namespace platform
