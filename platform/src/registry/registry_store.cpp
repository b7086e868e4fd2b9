#include <platform/registry_store.h>

#include <platform/verifier.h>

#include "registry/reg_file_format.h"
#include "registry/registry_names.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform {
namespace {

struct Key {
    std::u16string name;
    uint64_t id = 0;
    std::vector<std::unique_ptr<Key>> children;  // in creation order
    std::vector<std::pair<std::u16string, RegistryValue>> values;  // in insertion order

    Key* child(std::u16string_view childName) const
    {
        for (const auto& c : children) {
            if (equalsNoCase(c->name, childName)) {
                return c.get();
            }
        }
        return nullptr;
    }

    auto findValue(std::u16string_view valueName)
    {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (equalsNoCase(it->first, valueName)) {
                return it;
            }
        }
        return values.end();
    }
};

constexpr std::u16string_view kRootName = u"Registry";

} // namespace

struct RegistryStore::Impl {
    std::filesystem::path file;
    mutable std::mutex mutex;
    Key root;
    uint64_t nextId = 1;

    Impl()
    {
        root.name = kRootName;
        root.id = nextId++;
        addChild(root, u"Machine");
        addChild(root, u"User");
    }

    Key& addChild(Key& parent, std::u16string_view name)
    {
        auto key = std::make_unique<Key>();
        key->name = name;
        key->id = nextId++;
        parent.children.push_back(std::move(key));
        return *parent.children.back();
    }

    // Paths are absolute NT paths under \Registry; the root itself and the hives
    // (\Registry\Machine, \Registry\User) always exist.
    static bool components(std::u16string_view path, std::vector<std::u16string_view>& parts)
    {
        if (path.empty() || path[0] != u'\\' || !splitComponents(path.substr(1), parts) || parts.empty()) {
            return false;
        }
        if (!equalsNoCase(parts[0], kRootName)) {
            return false;
        }
        parts.erase(parts.begin());
        return true;
    }

    Key* find(std::u16string_view path)
    {
        std::vector<std::u16string_view> parts;
        if (!components(path, parts)) {
            return nullptr;
        }
        Key* key = &root;
        for (std::u16string_view part : parts) {
            key = key->child(part);
            if (key == nullptr) {
                return nullptr;
            }
        }
        return key;
    }

    const Key* find(std::u16string_view path) const { return const_cast<Impl*>(this)->find(path); }

    Key* create(std::u16string_view path)
    {
        std::vector<std::u16string_view> parts;
        if (!components(path, parts) || parts.empty() || root.child(parts[0]) == nullptr) {
            return nullptr;  // only keys inside the two hives
        }
        Key* key = &root;
        for (std::u16string_view part : parts) {
            Key* next = key->child(part);
            key = next != nullptr ? next : &addChild(*key, part);
        }
        return key;
    }

    // Removes the key at path; with its subkeys only when tree is set. Hives stay.
    bool remove(std::u16string_view path, bool tree)
    {
        std::vector<std::u16string_view> parts;
        if (!components(path, parts) || parts.size() < 2) {
            return false;
        }
        Key* parent = &root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            parent = parent->child(parts[i]);
            if (parent == nullptr) {
                return false;
            }
        }
        for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
            if (equalsNoCase((*it)->name, parts.back())) {
                if (!tree && !(*it)->children.empty()) {
                    return false;
                }
                parent->children.erase(it);
                return true;
            }
        }
        return false;
    }

    void collect(const Key& key, const std::u16string& path, std::vector<RegFileKey>& out) const
    {
        // The hives themselves are written only when they hold values.
        bool hive = &key != &root && path.find(u'\\', 1) == path.rfind(u'\\');
        if (&key != &root && !(hive && key.values.empty())) {
            out.push_back({path, key.values});
        }
        for (const auto& c : key.children) {
            collect(*c, path + u"\\" + c->name, out);
        }
    }

    std::string exportText() const
    {
        std::vector<RegFileKey> keys;
        collect(root, u"\\" + root.name, keys);
        return formatRegFile(keys);
    }

    void apply(const RegFileEdit& edit)
    {
        switch (edit.kind) {
        case RegFileEdit::Kind::CreateKey:
            create(edit.path);
            break;
        case RegFileEdit::Kind::DeleteKeyTree:
            remove(edit.path, true);
            break;
        case RegFileEdit::Kind::SetValue:
            if (Key* key = create(edit.path)) {
                auto it = key->findValue(edit.name);
                if (it != key->values.end()) {
                    it->second = edit.value;
                } else {
                    key->values.emplace_back(edit.name, edit.value);
                }
            }
            break;
        case RegFileEdit::Kind::DeleteValue:
            if (Key* key = find(edit.path)) {
                auto it = key->findValue(edit.name);
                if (it != key->values.end()) {
                    key->values.erase(it);
                }
            }
            break;
        }
    }
};

RegistryStore::RegistryStore(std::filesystem::path file) : impl_(std::make_unique<Impl>())
{
    if (file.empty()) {
        return;
    }
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!in || !importText(text.str(), error)) {
            // Saving over a file we could not read would lose the user's settings: keep
            // the store in memory only and say so.
            verifierReport("registry", "%s: cannot load: %s; registry not persisted this run", file.string().c_str(),
                           error.empty() ? "read error" : error.c_str());
            return;
        }
    }
    impl_->file = std::move(file);
}

RegistryStore::~RegistryStore() = default;

bool RegistryStore::keyExists(std::u16string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->find(path) != nullptr;
}

bool RegistryStore::createKey(std::u16string_view path)
{
    std::lock_guard lock(impl_->mutex);
    return impl_->create(path) != nullptr;
}

bool RegistryStore::deleteKey(std::u16string_view path)
{
    std::lock_guard lock(impl_->mutex);
    return impl_->remove(path, false);
}

std::optional<RegistryValue> RegistryStore::value(std::u16string_view path, std::u16string_view name) const
{
    std::lock_guard lock(impl_->mutex);
    Key* key = const_cast<Impl&>(*impl_).find(path);
    if (key == nullptr) {
        return std::nullopt;
    }
    auto it = key->findValue(name);
    if (it == key->values.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool RegistryStore::setValue(std::u16string_view path, std::u16string_view name, RegistryValue value)
{
    std::lock_guard lock(impl_->mutex);
    Key* key = impl_->find(path);
    if (key == nullptr) {
        return false;
    }
    auto it = key->findValue(name);
    if (it != key->values.end()) {
        it->second = std::move(value);  // keeps its place and its first spelling
    } else {
        key->values.emplace_back(std::u16string(name), std::move(value));
    }
    return true;
}

bool RegistryStore::deleteValue(std::u16string_view path, std::u16string_view name)
{
    std::lock_guard lock(impl_->mutex);
    Key* key = impl_->find(path);
    if (key == nullptr) {
        return false;
    }
    auto it = key->findValue(name);
    if (it == key->values.end()) {
        return false;
    }
    key->values.erase(it);
    return true;
}

std::vector<std::u16string> RegistryStore::subKeys(std::u16string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    std::vector<std::u16string> names;
    if (const Key* key = impl_->find(path)) {
        for (const auto& c : key->children) {
            names.push_back(c->name);
        }
    }
    return names;
}

std::vector<std::u16string> RegistryStore::valueNames(std::u16string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    std::vector<std::u16string> names;
    if (const Key* key = impl_->find(path)) {
        for (const auto& v : key->values) {
            names.push_back(v.first);
        }
    }
    return names;
}

std::u16string RegistryStore::canonicalName(std::u16string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    const Key* key = impl_->find(path);
    return key != nullptr ? key->name : std::u16string();
}

uint64_t RegistryStore::keyId(std::u16string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    const Key* key = impl_->find(path);
    return key != nullptr ? key->id : 0;
}

std::filesystem::path RegistryStore::file() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->file;
}

void RegistryStore::save() const
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->file.empty()) {
        return;
    }
    // Write a sibling file and rename it over the old one, so a crash mid-write leaves
    // either the old or the new registry, never half of one.
    std::filesystem::path temp = impl_->file;
    temp += ".tmp";
    std::error_code ec;
    std::filesystem::create_directories(impl_->file.parent_path(), ec);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << impl_->exportText();
        out.flush();
        if (!out) {
            verifierReport("registry", "%s: cannot write", temp.string().c_str());
            return;
        }
    }
    std::filesystem::rename(temp, impl_->file, ec);
    if (ec) {
        verifierReport("registry", "%s: cannot replace: %s", impl_->file.string().c_str(), ec.message().c_str());
    }
}

std::string RegistryStore::exportText() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->exportText();
}

bool RegistryStore::importText(const std::string& text)
{
    std::string error;
    return importText(text, error);
}

bool RegistryStore::importText(const std::string& text, std::string& error)
{
    std::vector<RegFileEdit> edits;
    if (!parseRegFile(text, edits, error)) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    for (const RegFileEdit& edit : edits) {
        impl_->apply(edit);
    }
    return true;
}

} // namespace platform
