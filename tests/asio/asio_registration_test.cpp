// The driver's COM server: its registry layout, registering again from the same or another
// path, unregistering, the failure message box, and the class factory's answers.
#include "asio_driver_fixture.h"

#include <platform/registry_store.h>

#include <filesystem>

namespace trvtest {
namespace {

// Checks the driver module's self-registration in the simulated registry: the CLSID class key with
// its in-process server path and threading model, the entry under SOFTWARE\ASIO, and their
// removal. registerAsioServer and unregisterAsioServer return 0 on success and -1 on failure, and
// each test enters the host process before calling them. copyModule puts a copy of the module in a
// temporary folder, so another path or file name can be registered. The last test loads the module
// and drives DllGetClassObject, the class factory and DllCanUnloadNow through their reference
// counts.
constexpr const char* kClsid = "{B6571DF9-8886-44F1-B3F6-7F56B816ED1F}";
// The path repeats kClsid, and kClsidValue is the same id in binary form, so all three must change
// together.
const std::u16string kClassKey = u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID\\{B6571DF9-8886-44F1-B3F6-7F56B816ED1F}";
const std::u16string kAsioKey = u"\\Registry\\Machine\\SOFTWARE\\ASIO\\ASIO driver for VURO TRV-3E";
DEFINE_GUID(kClsidValue, 0xB6571DF9, 0x8886, 0x44F1, 0xB3, 0xF6, 0x7F, 0x56, 0xB8, 0x16, 0xED, 0x1F);

class AsioRegistration : public AsioDriverTest {
protected:
    platform::RegistryStore& registry() { return machine().registry(); }
    std::string text(const std::u16string& key, const std::u16string& name)
    {
        std::optional<platform::RegistryValue> value = registry().value(key, name);
        if (!value || value->type != REG_SZ) {
            return "<none>";
        }
        // The data is UTF-16, two bytes per unit: an odd trailing byte is dropped, and everything
        // from the first null on is cut off, so a stored terminator never reaches the comparison.
        std::u16string wide(value->data.size() / 2, u'\0');
        std::memcpy(wide.data(), value->data.data(), wide.size() * 2);
        return platform::toUtf8(wide.substr(0, wide.find(u'\0')));
    }
    // Registered server paths read back lower-cased, so expected paths pass through this first;
    // for example, C:\Temp\X.DLL becomes c:\temp\x.dll.
    static std::string lower(std::string s)
    {
        for (char& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    }
    // A copy of the module elsewhere, under this file name.
    std::string copyModule(const std::string& folder, const std::string& name)
    {
        std::filesystem::path dir = std::filesystem::temp_directory_path() / folder;
        std::filesystem::create_directories(dir);
        // overwrite_existing lets a rerun reuse the same temporary folder and file.
        std::filesystem::copy_file(TRV_ASIO_DRIVER_PATH, dir / name, std::filesystem::copy_options::overwrite_existing);
        return (dir / name).string();
    }
};

TEST_F(AsioRegistration, RegistersTheClassAndTheInstalledDriver)
{
    enterHostProcess();
    ASSERT_EQ(host::registerAsioServer(TRV_ASIO_DRIVER_PATH), 0);
    EXPECT_EQ(text(kClassKey, u""), "ASIO driver for VURO TRV-3E");
    // The server path is stored absolute and in lower case.
    EXPECT_EQ(text(kClassKey + u"\\InprocServer32", u""), lower(std::filesystem::absolute(TRV_ASIO_DRIVER_PATH).string()));
    EXPECT_EQ(text(kClassKey + u"\\InprocServer32", u"ThreadingModel"), "Apartment");
    EXPECT_EQ(text(kAsioKey, u"CLSID"), kClsid);
    EXPECT_EQ(text(kAsioKey, u"Description"), "ASIO driver for VURO TRV-3E");
    std::vector<host::InstalledAsioDriver> installed = host::installedAsioDrivers();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(installed[0].clsid, kClsidValue));

    ASSERT_EQ(host::unregisterAsioServer(TRV_ASIO_DRIVER_PATH), 0);
    // Unregistering removes both keys but keeps the SOFTWARE\ASIO parent key itself.
    EXPECT_FALSE(registry().keyExists(kClassKey));
    EXPECT_FALSE(registry().keyExists(kAsioKey));
    EXPECT_TRUE(registry().keyExists(u"\\Registry\\Machine\\SOFTWARE\\ASIO"));
    void* object = nullptr;
    // With the class key gone, COM can no longer resolve the class id.
    EXPECT_EQ(CoCreateInstance(kClsidValue, nullptr, CLSCTX_INPROC_SERVER, kClsidValue, &object), REGDB_E_CLASSNOTREG);
}

TEST_F(AsioRegistration, AgainFromTheSamePathKeepsTheClassKeyAndFromAnotherPathReplacesIt)
{
    enterHostProcess();
    ASSERT_EQ(host::registerAsioServer(TRV_ASIO_DRIVER_PATH), 0);
    // A marker subkey shows whether the class key survives a later registration.
    ASSERT_TRUE(registry().createKey(kClassKey + u"\\Marker"));
    // Key ids tell a kept key apart from one deleted and recreated under the same path.
    uint64_t classKey = registry().keyId(kClassKey);
    uint64_t asioKey = registry().keyId(kAsioKey);

    ASSERT_EQ(host::registerAsioServer(TRV_ASIO_DRIVER_PATH), 0);
    EXPECT_EQ(registry().keyId(kClassKey), classKey);
    EXPECT_TRUE(registry().keyExists(kClassKey + u"\\Marker"));
    EXPECT_NE(registry().keyId(kAsioKey), asioKey) << "the ASIO entry is written anew";

    std::string elsewhere = copyModule("trv-asio-elsewhere", "TRV-3EASIO.DLL");
    // From another path the class key is rebuilt: it gets a new id, the marker is gone, and the
    // server path is now the copy's.
    ASSERT_EQ(host::registerAsioServer(elsewhere), 0);
    EXPECT_NE(registry().keyId(kClassKey), classKey);
    EXPECT_FALSE(registry().keyExists(kClassKey + u"\\Marker"));
    EXPECT_EQ(text(kClassKey + u"\\InprocServer32", u""), lower(elsewhere));
    EXPECT_EQ(text(kClassKey + u"\\InprocServer32", u"ThreadingModel"), "Apartment");
}

TEST_F(AsioRegistration, AModuleUnderAnotherNameReportsItsFailure)
{
    enterHostProcess();
    std::string renamed = copyModule("trv-asio-renamed", "OTHER.DLL");
    // The file name alone differs from the module. Both calls return -1, log a message box with
    // code -101, and write no class key.
    EXPECT_EQ(host::registerAsioServer(renamed), -1);
    EXPECT_EQ(host::unregisterAsioServer(renamed), -1);
    EXPECT_TRUE(machine().log().contains("message box: [ASIO driver for VURO TRV-3E] Register Server failed ! (-101)"));
    EXPECT_TRUE(machine().log().contains("message box: [ASIO driver for VURO TRV-3E] Unregister Server failed ! (-101)"));
    EXPECT_FALSE(registry().keyExists(kClassKey));
}

TEST_F(AsioRegistration, TheClassFactoryAnswersAsComExpects)
{
    enterHostProcess();
    ASSERT_EQ(host::registerAsioServer(TRV_ASIO_DRIVER_PATH), 0);
    HMODULE module = LoadLibraryA(TRV_ASIO_DRIVER_PATH);
    ASSERT_NE(module, nullptr);
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    using CanUnloadNow = HRESULT (*)();
    // The cast passes through void (*)() to turn GetProcAddress's result into the export's real
    // signature.
    auto getClassObject = reinterpret_cast<GetClassObject>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    auto canUnloadNow = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);

    void* result = nullptr;
    // Only IID_IClassFactory is served, and only for this class id. Asking for the class id as the
    // interface gives E_NOINTERFACE, and another class gives CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(getClassObject(kClsidValue, kClsidValue, &result), E_NOINTERFACE);
    EXPECT_EQ(getClassObject(IID_IClassFactory, IID_IClassFactory, &result), CLASS_E_CLASSNOTAVAILABLE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kClsidValue, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // A null out pointer gives E_POINTER. An outer object, or an interface other than the class
    // id, gives E_NOINTERFACE.
    EXPECT_EQ(factory->CreateInstance(nullptr, kClsidValue, nullptr), E_POINTER);
    IUnknown* outer = reinterpret_cast<IUnknown*>(factory);
    EXPECT_EQ(factory->CreateInstance(outer, kClsidValue, &result), E_NOINTERFACE);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &result), E_NOINTERFACE);
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a live factory keeps the server loaded";

    IASIO* driver = nullptr;
    // The driver object is requested with its class id as the interface id.
    ASSERT_EQ(factory->CreateInstance(nullptr, kClsidValue, reinterpret_cast<void**>(&driver)), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    unknown->Release();
    driver->Release();
    // The lock is taken before the factory is released, so the server never has a zero count in
    // between.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a server lock outlives the factory";
    // A new factory is needed only to drop the lock. Once it is released too, nothing holds the
    // module.
    ASSERT_EQ(getClassObject(kClsidValue, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_OK) << "no object is left: not the driver, nor a refused creation";
    FreeLibrary(module);
}

} // namespace
} // namespace trvtest
