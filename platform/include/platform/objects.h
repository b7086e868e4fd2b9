// Object manager: kernel objects with a header in front of their body (so a raw object
// pointer finds its reference count, as on Windows), and the handle table.
#pragma once
#include <km/ntdef.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform {

enum class ObjectType { Device, Driver, File, Thread, Event, Key, Callback, Other };

struct ObjectHeader {
    static constexpr uint32_t kMagic = 0x4F424A48;  // 'OBJH'
    uint32_t magic = kMagic;
    ObjectType type;
    std::atomic<long> references{1};
    void (*destroy)(ObjectHeader*) = nullptr;  // runs the body's destructor and frees the block
    std::string name;
    alignas(16) unsigned char body[1];
};

ObjectHeader* headerOf(void* body);  // nullptr when body is not an object

// Creates an object whose body is a T constructed from args; one reference.
template <typename T, typename... Args>
T* createObject(ObjectType type, std::size_t extraBytes, Args&&... args)
{
    std::size_t size = offsetof(ObjectHeader, body) + sizeof(T) + extraBytes;
    void* block = ::operator new(size, std::align_val_t{16});
    auto* header = new (block) ObjectHeader{};
    header->type = type;
    header->destroy = [](ObjectHeader* h) {
        reinterpret_cast<T*>(h->body)->~T();
        h->~ObjectHeader();
        ::operator delete(static_cast<void*>(h), std::align_val_t{16});
    };
    return new (header->body) T(std::forward<Args>(args)...);
}

long referenceObject(void* body);
long dereferenceObject(void* body);  // destroys at zero

class HandleTable {
public:
    HANDLE insert(void* body);  // takes a reference
    void* lookup(HANDLE handle, ObjectType type) const;  // borrowed, nullptr on mismatch
    bool close(HANDLE handle);  // drops the reference
    std::size_t size() const;
    void closeAll();

private:
    mutable std::mutex mutex_;
    std::unordered_map<uintptr_t, void*> handles_;
    uintptr_t next_ = 0x80;
};

} // namespace platform
