// Pool accounting: every block carries its tag; blocks are counted per tag, freeing twice
// or with the wrong tag is reported, and blocks still allocated at driver unload are leaks.
#pragma once
#include <km/ntdef.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

struct PoolTagUsage {
    ULONG tag = 0;
    std::size_t blocks = 0;      // outstanding
    std::size_t bytes = 0;       // outstanding
    std::size_t allocations = 0; // ever
};

class PoolTracker {
public:
    PoolTracker() = default;
    ~PoolTracker();  // reclaims blocks still allocated (they were reported as leaks)
    PoolTracker(const PoolTracker&) = delete;
    PoolTracker& operator=(const PoolTracker&) = delete;

    void* allocate(POOL_TYPE type, std::size_t size, ULONG tag);
    void free(void* block, ULONG tag, bool checkTag);
    std::vector<PoolTagUsage> usage() const;  // every tag seen
    std::size_t outstandingBlocks() const;
    void reportLeaks(const char* when) const;
    void failNextAllocations(ULONG tag, std::size_t count);  // fault injection; tag 0 = any

    // Non-paged blocks of at least kShareableBytes live in their own shared-memory file,
    // so that a user mapping can be a real second view of them. Finds the file and the
    // offset of an address inside such a block.
    static constexpr std::size_t kShareableBytes = 1024;
    bool sharedBacking(const void* address, std::size_t length, int* fd, std::size_t* offset) const;

    static std::string tagText(ULONG tag);

private:
    struct Block {
        ULONG tag;
        std::size_t size;
        POOL_TYPE type;
        int fd = -1;              // shared-memory file of a shareable block
        std::size_t mapped = 0;   // its mapping's length (whole pages)
    };
    static void release(void* block, const Block& info);
    mutable std::mutex mutex_;
    std::unordered_map<void*, Block> blocks_;
    std::map<ULONG, PoolTagUsage> usage_;
    ULONG failTag_ = 0;
    std::size_t failCount_ = 0;
};

} // namespace platform
