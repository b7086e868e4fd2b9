// Reference-counted objects with a non-delegating IUnknown (the port class CUnknown
// pattern): an object created with an outer IUnknown forwards AddRef/Release to it.
#pragma once
#include <ks/portcls.h>

// Identity and lifetime methods that never forward to an outer object; the IMPLEMENT_STD_UNKNOWN
// methods call these when there is no outer unknown.
struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    // Protected and non-virtual, so an object cannot be deleted through this interface; only
    // NonDelegatingRelease ends its life.
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
    // The count starts at 0, so the first NonDelegatingAddRef makes it 1 and the matching release
    // destroys the object.
    explicit CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0), m_pUnknownOuter(pUnknownOuter) {}
    virtual ~CUnknown() = default;

    // Interlocked, so references can be taken and dropped from several threads at once.
    ULONG NonDelegatingAddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }
    ULONG NonDelegatingRelease() override
    {
        LONG lRefCount = InterlockedDecrement(&m_lRefCount);
        if (lRefCount == 0) {
            m_lRefCount = 1;  // guard against re-entry during destruction
            delete this;
        }
        // Returns the local copy taken before the delete, so no member is read after the object is
        // freed; 0 means it was destroyed.
        return static_cast<ULONG>(lRefCount);
    }

    // Every kernel object comes from pool; the class's tag is passed to new.
    static void* operator new(size_t cbSize, POOL_TYPE PoolType, ULONG ulTag)
    {
        // The memory is zeroed, so members that no constructor sets start at zero. The result is
        // nullptr when the pool is exhausted, and the caller checks it.
        PVOID pvBlock = ExAllocatePoolWithTag(PoolType, cbSize, ulTag);
        if (pvBlock != nullptr) {
            RtlZeroMemory(pvBlock, cbSize);
        }
        return pvBlock;
    }
    // ExFreePool takes no tag, so one plain delete serves objects allocated under every tag.
    static void operator delete(void* pvBlock) { ExFreePool(pvBlock); }
    // The form the language calls when a constructor started by the tagged new exits by exception.
    static void operator delete(void* pvBlock, POOL_TYPE, ULONG) { ExFreePool(pvBlock); }

protected:
    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }

    LONG m_lRefCount;
    // Null means the object is its own outer unknown. IMPLEMENT_STD_UNKNOWN reads this field
    // directly to choose between forwarding and the non-delegating methods.
    PUNKNOWN m_pUnknownOuter;
};

// IUnknown methods of an object: delegate to the outer unknown when there is one.
#define IMPLEMENT_STD_UNKNOWN()                                                              \
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppvObject) override                          \
    {                                                                                        \
        return m_pUnknownOuter != nullptr ? m_pUnknownOuter->QueryInterface(riid, ppvObject) \
                                          : NonDelegatingQueryInterface(riid, ppvObject);    \
    }                                                                                        \
    ULONG AddRef() override                                                                  \
    {                                                                                        \
        return m_pUnknownOuter != nullptr ? m_pUnknownOuter->AddRef() : NonDelegatingAddRef(); \
    }                                                                                        \
    ULONG Release() override                                                                 \
    {                                                                                        \
        return m_pUnknownOuter != nullptr ? m_pUnknownOuter->Release() : NonDelegatingRelease(); \
    }
