/*
 * Tracks every pool allocation: each live block is kept in a map with its tag, size, pool type and
 * backing, and per-tag counters hold live blocks, live bytes and total allocations. Large
 * non-paged blocks get their own memory file, so sharedBacking can return a descriptor and offset
 * for an address inside them; other blocks come from malloc. Allocations can be made to fail for a
 * tag, and freeing checks the tag, tells the dispatcher to forget objects in the block and wipes
 * it. The file also provides the Ex pool, singly linked list, lookaside list, fast mutex and
 * timer-resolution entry points.
 */
#include <platform/dispatcher.h>
#include <platform/machine.h>
#include <platform/pool.h>
#include <platform/verifier.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

std::string PoolTracker::tagText(ULONG tag)
{
    std::string text;
    // Shown as the driver writes it in a character constant ('PcCr').
    for (int i = 3; i >= 0; --i) {
        // Reads the most significant byte first, so tag 0x41424344 prints as "ABCD". Bytes outside
        // printable ASCII become '?'.
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

namespace {

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// A block in its own memory file: the kernel's view is the first mapping of the file.
void* allocateShared(std::size_t size, int* fd, std::size_t* mapped)
{
    // Rounds up to whole pages: with 4096-byte pages, a 5000-byte request maps 8192 bytes.
    std::size_t length = (size + pageSize() - 1) / pageSize() * pageSize();
    // Each failure closes the file and returns null. On success the caller owns both the
    // descriptor and the mapping, recorded as fd and mapped.
    int file = memfd_create("pool", MFD_CLOEXEC);
    if (file < 0) {
        return nullptr;
    }
    if (ftruncate(file, static_cast<off_t>(length)) != 0) {
        close(file);
        return nullptr;
    }
    void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (view == MAP_FAILED) {
        close(file);
        return nullptr;
    }
    *fd = file;
    *mapped = length;
    return view;
}

} // namespace

void PoolTracker::release(void* block, const Block& info)
{
    // fd >= 0 marks a block from allocateShared, which is unmapped with its rounded length before
    // its file is closed. fd of -1 means malloc.
    if (info.fd >= 0) {
        munmap(block, info.mapped);
        close(info.fd);
    } else {
        std::free(block);
    }
}

PoolTracker::~PoolTracker()
{
    // Releases blocks still outstanding without reporting them; leak reports come only from
    // reportLeaks.
    for (auto& [block, info] : blocks_) {
        release(block, info);
    }
}

bool PoolTracker::sharedBacking(const void* address, std::size_t length, int* fd, std::size_t* offset) const
{
    auto at = reinterpret_cast<uintptr_t>(address);
    std::lock_guard lock(mutex_);
    for (const auto& [block, info] : blocks_) {
        auto start = reinterpret_cast<uintptr_t>(block);
        // Matches only when the whole range fits within the block's requested size, not its
        // rounded mapping. For example, a 6000-byte block, an address 100 bytes in and a length of
        // 500 end at 600, so it matches with offset 100. Blocks are searched one by one.
        if (info.fd >= 0 && at >= start && at - start + length <= info.size) {
            *fd = info.fd;
            *offset = at - start;
            return true;
        }
    }
    return false;
}

void PoolTracker::failNextAllocations(ULONG tag, std::size_t count)
{
    std::lock_guard lock(mutex_);
    // The next count allocations with this tag return null, and tag 0 matches every tag. A new
    // call replaces the previous setting.
    failTag_ = tag;
    failCount_ = count;
}

void* PoolTracker::allocate(POOL_TYPE type, std::size_t size, ULONG tag)
{
    // Only the low bit of the type is compared with PagedPool. A paged allocation at
    // DISPATCH_LEVEL or above is reported but still goes ahead.
    if ((type & 1) == PagedPool && currentThread()->irql >= DISPATCH_LEVEL) {
        verifierReport("irql", "paged pool allocation (tag '%s') at IRQL %u", tagText(tag).c_str(),
                       currentThread()->irql);
    }
    {
        std::lock_guard lock(mutex_);
        // Injected failures are used up before any memory is touched and are not counted in usage.
        if (failCount_ > 0 && (failTag_ == 0 || failTag_ == tag)) {
            failCount_--;
            return nullptr;
        }
    }
    // Pool is not zeroed on Windows: a recognisable pattern catches reads before writes.
    int fd = -1;
    std::size_t mapped = 0;
    // Only NonPagedPool exactly, at kShareableBytes or more, gets a memory file. A zero-size
    // malloc request asks for 1 byte, so it still yields a non-null block that can be tracked and
    // freed.
    void* block = (type == NonPagedPool && size >= kShareableBytes) ? allocateShared(size, &fd, &mapped)
                                                                     : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, 0xCD, size);
    std::lock_guard lock(mutex_);
    // blocks and bytes rise here and fall in free, while allocations only rises, so it counts
    // every allocation ever made with the tag.
    blocks_.emplace(block, Block{tag, size, type, fd, mapped});
    PoolTagUsage& usage = usage_[tag];
    usage.tag = tag;
    usage.blocks++;
    usage.bytes += size;
    usage.allocations++;
    return block;
}

void PoolTracker::free(void* block, ULONG tag, bool checkTag)
{
    // A null free is reported and ignored.
    if (block == nullptr) {
        verifierReport("pool", "ExFreePool of a null pointer");
        return;
    }
    Block info;
    {
        std::lock_guard lock(mutex_);
        auto it = blocks_.find(block);
        // An address not in blocks_, either never allocated here or already freed, is reported and
        // left untouched.
        if (it == blocks_.end()) {
            verifierReport("double-free", "ExFreePool of %p, which is not an allocated pool block (freed twice?)", block);
            return;
        }
        info = it->second;
        // A mismatch is reported, but the block is still freed and charged to its recorded tag.
        // ExFreePool passes checkTag false, so it never reports one.
        if (checkTag && info.tag != tag) {
            verifierReport("pool-tag", "block %p of tag '%s' freed with tag '%s'", block, tagText(info.tag).c_str(),
                           tagText(tag).c_str());
        }
        blocks_.erase(it);
        PoolTagUsage& usage = usage_[info.tag];
        usage.blocks--;
        usage.bytes -= info.size;
    }
    // Runs outside the lock and before the wipe, so the dispatcher can drop objects that live
    // inside the block. It is skipped once no machine exists.
    if (Machine* machine = Machine::tryCurrent()) {
        machine->dispatcher().forgetObjectsIn(block, info.size, ("pool block '" + tagText(info.tag) + "'").c_str());
    }
    // Freed memory gets a pattern different from the allocation fill, so stale reads can be told
    // apart from reads of unwritten memory.
    std::memset(block, 0xDD, info.size);
    release(block, info);
}

std::vector<PoolTagUsage> PoolTracker::usage() const
{
    std::lock_guard lock(mutex_);
    std::vector<PoolTagUsage> result;
    for (const auto& [tag, usage] : usage_) {
        result.push_back(usage);
    }
    return result;
}

std::size_t PoolTracker::outstandingBlocks() const
{
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

void PoolTracker::reportLeaks(const char* when) const
{
    std::lock_guard lock(mutex_);
    // std::map keeps the report in tag order. Three outstanding blocks of one tag sized 16, 16 and
    // 32 give one line: 3 blocks, 64 bytes.
    std::map<ULONG, std::pair<std::size_t, std::size_t>> byTag;
    for (const auto& [block, info] : blocks_) {
        auto& entry = byTag[info.tag];
        entry.first++;
        entry.second += info.size;
    }
    for (const auto& [tag, entry] : byTag) {
        verifierReport("pool-leak", "%zu block(s) of tag '%s' (%zu bytes) still allocated %s", entry.first,
                       tagText(tag).c_str(), entry.second, when);
    }
}

} // namespace platform

using platform::Machine;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // Every Ex pool entry point goes through Machine::current and aborts when no machine exists.
    return Machine::current().pool().allocate(PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return Machine::current().pool().allocate(PoolType, NumberOfBytes, 0x656E6F4E);  // 'None'
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { Machine::current().pool().free(P, Tag, true); }
VOID ExFreePool(PVOID P) { Machine::current().pool().free(P, 0, false); }

// ---- interlocked singly linked lists ----
// A 16-byte compare-exchange is not guaranteed here; one platform lock keeps the lists
// correct (and ABA-free) at any IRQL.
static KSPIN_LOCK g_sListLock = 0;

VOID InitializeSListHead(PSLIST_HEADER SListHead)
{
    SListHead->List.Next = nullptr;
    SListHead->List.Depth = 0;
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry)
{
    // Every list shares the one global lock, taken at DISPATCH_LEVEL. Push returns the previous
    // first entry, which is null if the list was empty.
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_sListLock);
    PSLIST_ENTRY previous = ListHead->List.Next;
    ListEntry->Next = previous;
    ListHead->List.Next = ListEntry;
    ListHead->List.Depth++;
    KeReleaseSpinLock(&g_sListLock, old);
    return previous;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_sListLock);
    PSLIST_ENTRY first = ListHead->List.Next;
    if (first != nullptr) {
        // Popping an empty list returns null and leaves Depth at 0.
        ListHead->List.Next = first->Next;
        ListHead->List.Depth--;
    }
    KeReleaseSpinLock(&g_sListLock, old);
    return first;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_sListLock);
    PSLIST_ENTRY first = ListHead->List.Next;
    ListHead->List.Next = nullptr;
    ListHead->List.Depth = 0;
    KeReleaseSpinLock(&g_sListLock, old);
    return first;
}

// Reads Depth without the lock.
USHORT QueryDepthSList(PSLIST_HEADER SListHead) { return static_cast<USHORT>(SListHead->List.Depth); }

// ---- lookaside lists ----
static void initLookaside(PNPAGED_LOOKASIDE_LIST Lookaside, POOL_TYPE Type, PALLOCATE_FUNCTION Allocate,
                          PFREE_FUNCTION Free, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    InitializeSListHead(&Lookaside->ListHead);
    // A depth of 0 falls back to 4 entries. Size is raised to at least sizeof(SLIST_ENTRY) because
    // a cached entry's own memory holds the list link.
    Lookaside->Depth = Depth == 0 ? 4 : Depth;
    Lookaside->MaximumDepth = 256;
    Lookaside->TotalAllocates = Lookaside->AllocateMisses = 0;
    Lookaside->TotalFrees = Lookaside->FreeMisses = 0;
    Lookaside->Type = Type;
    Lookaside->Tag = Tag;
    Lookaside->Size = static_cast<ULONG>(Size < sizeof(SLIST_ENTRY) ? sizeof(SLIST_ENTRY) : Size);
    Lookaside->Allocate = Allocate;
    Lookaside->Free = Free;
}

static PVOID allocateFromLookaside(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    Lookaside->TotalAllocates++;
    // A cached entry is handed back as it is, with its old contents and the link word from the
    // list. Only a miss calls Allocate or the pool with the list's type, size and tag.
    PVOID entry = InterlockedPopEntrySList(&Lookaside->ListHead);
    if (entry != nullptr) {
        return entry;
    }
    Lookaside->AllocateMisses++;
    return Lookaside->Allocate != nullptr ? Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag)
                                          : ExAllocatePoolWithTag(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
}

static VOID freeToLookaside(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    Lookaside->TotalFrees++;
    // Entries are cached until the list holds Depth entries. With the default depth of 4, the
    // fifth free in a row goes to Free or to the pool and counts as a FreeMiss.
    if (QueryDepthSList(&Lookaside->ListHead) < Lookaside->Depth) {
        InterlockedPushEntrySList(&Lookaside->ListHead, static_cast<PSLIST_ENTRY>(Entry));
        return;
    }
    Lookaside->FreeMisses++;
    if (Lookaside->Free != nullptr) {
        Lookaside->Free(Entry);
    } else {
        ExFreePoolWithTag(Entry, Lookaside->Tag);
    }
}

static VOID deleteLookaside(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    // Only cached entries are released; entries still held by callers are untouched.
    for (PVOID entry = InterlockedPopEntrySList(&Lookaside->ListHead); entry != nullptr;
         entry = InterlockedPopEntrySList(&Lookaside->ListHead)) {
        if (Lookaside->Free != nullptr) {
            Lookaside->Free(entry);
        } else {
            ExFreePoolWithTag(entry, Lookaside->Tag);
        }
    }
}

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    // The unnamed ULONG parameter is ignored. Paged and non-paged lists share these routines and
    // differ only in pool type and the PAGED_CODE checks.
    initLookaside(Lookaside, NonPagedPool, Allocate, Free, Size, Tag, Depth);
}
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { deleteLookaside(Lookaside); }
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) { return allocateFromLookaside(Lookaside); }
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) { freeToLookaside(Lookaside, Entry); }

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                    ULONG, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    initLookaside(Lookaside, PagedPool, Allocate, Free, Size, Tag, Depth);
}
VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) { deleteLookaside(Lookaside); }
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    PAGED_CODE();
    return allocateFromLookaside(Lookaside);
}
VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    PAGED_CODE();
    freeToLookaside(Lookaside, Entry);
}

// ---- fast mutexes ----
VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    // The event starts signalled, so the first acquirer passes at once. A synchronization event
    // lets one waiter through each time it is set.
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
}
VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    KIRQL old;
    // The wait comes before the raise to APC_LEVEL, and the IRQL before the raise is stored in the
    // mutex for release to restore.
    KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    KeRaiseIrql(APC_LEVEL, &old);
    FastMutex->OldIrql = old;
    FastMutex->Owner = KeGetCurrentThread();
}
VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    // OldIrql is read before the event is set, because the next owner overwrites it once it wakes.
    KIRQL old = FastMutex->OldIrql;
    FastMutex->Owner = nullptr;
    KeSetEvent(&FastMutex->Event, 0, FALSE);
    KeLowerIrql(old);
}

// ---- timer resolution: a machine-wide request count, as the kernel keeps ----
static LONG g_timerResolutionRequests = 0;
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    // Each set adds one request and grants at least 5000, so asking for 1000 returns 5000. Each
    // release subtracts one; dropping below zero is reported and the count goes back to 0. A
    // release always returns 156250.
    if (SetResolution) {
        InterlockedIncrement(&g_timerResolutionRequests);
        return DesiredTime < 5000 ? 5000 : DesiredTime;
    }
    if (InterlockedDecrement(&g_timerResolutionRequests) < 0) {
        platform::verifierReport("timer-resolution", "ExSetTimerResolution released more often than set");
        InterlockedExchange(&g_timerResolutionRequests, 0);
    }
    return 156250;
}

} // extern "C"

namespace platform {
// Atomic accessors that Machine's destructor uses to report and then clear unreleased requests.
LONG timerResolutionRequests() { return __atomic_load_n(&g_timerResolutionRequests, __ATOMIC_ACQUIRE); }
void resetTimerResolutionRequests() { __atomic_store_n(&g_timerResolutionRequests, 0, __ATOMIC_RELEASE); }
} // namespace platform
