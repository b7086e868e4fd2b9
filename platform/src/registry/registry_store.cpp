/*
 * Keeps the whole registry as an in-memory tree of keys below \Registry, with its two hives
 * Machine and User, and saves it as .reg text through formatRegFile and parseRegFile. Each public
 * call that touches the tree or the counters holds Impl::mutex, and each successful edit bumps the
 * changes counter. A background flusher thread writes the file lazyDelay after it sees unsaved
 * edits, and the destructor stops that thread before a final write. Loading at construction goes
 * through the same parser; a file that cannot be read or parsed leaves the store memory-only for
 * the run.
 */
#include <platform/registry_store.h>

#include <platform/verifier.h>

#include "registry/reg_file_format.h"
#include "registry/registry_names.h"

#include "registry/atomic_file.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <unordered_map>
#include <sstream>
#include <system_error>

namespace platform {
namespace {

// A node of the tree. Children and values are listed in creation order, and names keep the
// spelling first used while comparisons ignore case. Each key gets a fresh id from Impl::nextId,
// so a key that is deleted and created again under the same name has a different id.
struct Key {
    std::u16string name;
    uint64_t id = 0;
    std::vector<std::unique_ptr<Key>> children;  // in creation order
    std::vector<std::pair<std::u16string, RegistryValue>> values;  // in insertion order

    // Linear search by case-insensitive name; returns null when absent.
    Key* child(std::u16string_view childName) const
    {
        for (const auto& c : children) {
            if (equalsNoCase(c->name, childName)) {
                return c.get();
            }
        }
        return nullptr;
    }

    // Values by upcased name, so a key with thousands of values (an INI import) is not
    // searched from the start for every write.
    std::unordered_map<std::u16string, std::size_t> valueIndex;

    // Builds the index key by passing every character through upcaseChar, so Foo and FOO share one
    // entry.
    static std::u16string folded(std::u16string_view name)
    {
        std::u16string upper(name);
        for (char16_t& c : upper) {
            c = upcaseChar(c);
        }
        return upper;
    }

    // valueIndex maps each name to its position in values; the returned iterator is values.end()
    // when the name is absent.
    auto findValue(std::u16string_view valueName)
    {
        auto found = valueIndex.find(folded(valueName));
        return found == valueIndex.end() ? values.end() : values.begin() + static_cast<std::ptrdiff_t>(found->second);
    }

    // Replaces the value, keeping its place and its first spelling, or appends it.
    void putValue(std::u16string_view valueName, RegistryValue value)
    {
        auto it = findValue(valueName);
        if (it != values.end()) {
            it->second = std::move(value);
            return;
        }
        // The index entry records values.size() before the append, which is exactly the new
        // value's position.
        valueIndex.emplace(folded(valueName), values.size());
        values.emplace_back(std::u16string(valueName), std::move(value));
    }

    // Erasing shifts later values down by one, so every index entry from the erased position on is
    // rewritten; erasing the first of 1000 values rewrites 999 entries.
    void eraseValue(decltype(values)::iterator it)
    {
        valueIndex.erase(folded(it->first));
        const std::size_t at = static_cast<std::size_t>(it - values.begin());
        values.erase(it);
        for (std::size_t i = at; i < values.size(); ++i) {
            valueIndex[folded(values[i].first)] = i;
        }
    }
};

constexpr std::u16string_view kRootName = u"Registry";

} // namespace

// Owns the tree and the persistence state. mutex guards the tree and the change counters.
// saveMutex is always taken before mutex, never after, so the flusher must release mutex before it
// calls write.
struct RegistryStore::Impl {
    std::filesystem::path file;
    mutable std::mutex mutex;
    Key root;
    // Ids start at 1 and are never reused, so keyId's 0 never names a live key. The constructor
    // gives the root 1, Machine 2 and User 3.
    uint64_t nextId = 1;

    // Lazy flushing: `changes` counts edits, `savedChanges` what the file holds. The
    // flusher thread writes the file `lazyDelay` after a change; saveMutex keeps two
    // writers (the flusher and an explicit flush) from interleaving.
    uint64_t changes = 0;
    uint64_t savedChanges = 0;
    std::chrono::milliseconds lazyDelay{5000};
    std::mutex saveMutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread flusher;

    Impl()
    {
        root.name = kRootName;
        root.id = nextId++;
        addChild(root, u"Machine");
        addChild(root, u"User");
    }

    // Called with `mutex` held after every edit.
    void changed()
    {
        // changes only grows, so comparing it with savedChanges shows whether edits arrived after
        // the snapshot last written.
        ++changes;
        wake.notify_one();
    }

    void startFlusher()
    {
        flusher = std::thread([this] {
            // The loop holds mutex except while writing, because write takes saveMutex and then
            // mutex itself, and std::mutex is not recursive.
            std::unique_lock lock(mutex);
            while (!stopping) {
                wake.wait(lock, [this] { return stopping || changes != savedChanges; });
                if (stopping) {
                    break;
                }
                // Let a burst of edits (an INI import, a device start) settle first.
                wake.wait_for(lock, lazyDelay, [this] { return stopping; });
                if (stopping) {
                    break;
                }
                lock.unlock();
                write(false);
                lock.lock();
            }
        });
    }

    void stopFlusher()
    {
        // A store without a file never started the flusher, so there is nothing to stop.
        if (!flusher.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            // stopping is set under mutex so the flusher cannot test its predicate between the
            // store and the notification and then sleep through it.
            stopping = true;
        }
        wake.notify_all();
        flusher.join();
    }

    // Writes the file (only when something changed unless `always`): a snapshot taken
    // under the lock, written to a temporary file of this process alone, flushed to disk
    // and renamed over the old file.
    void write(bool always)
    {
        std::lock_guard saving(saveMutex);
        std::string text;
        uint64_t snapshot = 0;
        {
            std::lock_guard lock(mutex);
            // An empty file means memory only: either no file was given or loading failed.
            if (file.empty() || (!always && changes == savedChanges)) {
                return;
            }
            text = exportText();
            // The text and its change count are taken together under mutex, so savedChanges later
            // records exactly what the file holds.
            snapshot = changes;
        }
        std::string error;
        if (!replaceFileAtomically(file, text, error)) {
            // savedChanges is not advanced on failure, so the flusher or a later flush tries
            // again.
            verifierReport("registry", "%s: %s", file.string().c_str(), error.c_str());
            return;
        }
        std::lock_guard lock(mutex);
        savedChanges = snapshot;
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
        // The path must start with a backslash and have no empty components. \Registry\Machine
        // gives [Machine] once the root component is dropped, while \Registry alone gives an empty
        // list, which find takes to mean the root.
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
        // parts.empty() rejects \Registry itself, and the first component must name an existing
        // hive, so no new hive is ever added. Missing keys along the way are added with the
        // spelling in path.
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
        // At least two components are needed, so the root and the hives are never removed.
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
                // Erasing the unique_ptr frees the whole subtree.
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
        // Paths are built from stored spellings, starting from \Registry.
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
            // A value line creates its key if missing, even without a key line before it.
            if (Key* key = create(edit.path)) {
                key->putValue(edit.name, edit.value);
            }
            break;
        case RegFileEdit::Kind::DeleteValue:
            // Deleting a value of a missing key, or a missing value, does nothing.
            if (Key* key = find(edit.path)) {
                auto it = key->findValue(edit.name);
                if (it != key->values.end()) {
                    key->eraseValue(it);
                }
            }
            break;
        }
    }
};

RegistryStore::RegistryStore(std::filesystem::path file, std::chrono::milliseconds lazyFlushDelay)
    : impl_(std::make_unique<Impl>())
{
    impl_->lazyDelay = lazyFlushDelay;
    if (file.empty()) {
        return;
    }
    std::error_code ec;
    // A missing file is not an error: the store starts with only the hives and keeps the path for
    // saving.
    if (std::filesystem::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        // The import runs before file is set and before the flusher starts, so nothing is written
        // while loading.
        if (!in || !importText(text.str(), error)) {
            // Saving over a file we could not read would lose the user's settings: keep
            // the store in memory only and say so.
            verifierReport("registry", "%s: cannot load: %s; registry not persisted this run", file.string().c_str(),
                           error.empty() ? "read error" : error.c_str());
            return;
        }
    }
    impl_->file = std::move(file);
    std::lock_guard lock(impl_->mutex);
    impl_->savedChanges = impl_->changes;  // what was just loaded is what the file holds
    impl_->startFlusher();
}

RegistryStore::~RegistryStore()
{
    // The flusher is stopped first so the final write cannot run alongside it; write(false) then
    // saves only if edits remain unsaved.
    impl_->stopFlusher();
    impl_->write(false);
}

bool RegistryStore::keyExists(std::u16string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->find(path) != nullptr;
}

bool RegistryStore::createKey(std::u16string_view path)
{
    std::lock_guard lock(impl_->mutex);
    // An existing key succeeds without counting a change.
    if (impl_->find(path) != nullptr) {
        return true;
    }
    if (impl_->create(path) == nullptr) {
        return false;
    }
    impl_->changed();
    return true;
}

bool RegistryStore::deleteKey(std::u16string_view path)
{
    std::lock_guard lock(impl_->mutex);
    // remove is called without tree, so deleting a key that has subkeys fails.
    if (!impl_->remove(path, false)) {
        return false;
    }
    impl_->changed();
    return true;
}

std::optional<RegistryValue> RegistryStore::value(std::u16string_view path, std::u16string_view name) const
{
    std::lock_guard lock(impl_->mutex);
    // find and findValue are non-const members; nothing in the tree is changed here.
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
    // The key must already exist; unlike importText, setValue does not create it.
    Key* key = impl_->find(path);
    if (key == nullptr) {
        return false;
    }
    key->putValue(name, std::move(value));
    impl_->changed();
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
    key->eraseValue(it);
    impl_->changed();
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
    // Returns the key's stored spelling, so \Registry\machine gives Machine; empty when the key is
    // absent.
    return key != nullptr ? key->name : std::u16string();
}

uint64_t RegistryStore::keyId(std::u16string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    const Key* key = impl_->find(path);
    // Returns 0 for a missing key; KeyObject keeps this id to tell a recreated key from the one a
    // handle opened.
    return key != nullptr ? key->id : 0;
}

std::filesystem::path RegistryStore::file() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->file;
}

// save writes even when nothing changed; flush writes only when edits are unsaved.
void RegistryStore::save() const { impl_->write(true); }

void RegistryStore::flush() const { impl_->write(false); }

bool RegistryStore::hasUnsavedChanges() const
{
    std::lock_guard lock(impl_->mutex);
    // Always false for a memory-only store, since nothing will ever be written.
    return !impl_->file.empty() && impl_->changes != impl_->savedChanges;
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
    // The whole text is parsed before the tree is touched, so a parse error applies no edits.
    if (!parseRegFile(text, edits, error)) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    for (const RegFileEdit& edit : edits) {
        impl_->apply(edit);
    }
    // A whole import counts as one change, however many edits it holds.
    if (!edits.empty()) {
        impl_->changed();
    }
    return true;
}

} // namespace platform
