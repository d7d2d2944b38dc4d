/*
 * Keeps the registry's entries, their printed texts and an id index in step, so that a change
 * reprints one entry instead of the whole list. The same position in entries_ and texts_ means the
 * same device, and index_ maps its id there. After a save the caller reports written() or clear(),
 * which decides what holds() answers.
 */
#include "registry_snapshot.h"

#include "text.h"

#include <utility>

void RegistrySnapshot::assign(std::vector<DeviceEntry> entries)
{
    entries_ = std::move(entries);
    texts_.clear();
    texts_.reserve(entries_.size());
    index_.clear();
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        texts_.push_back(entry_text(entries_[i]));
        index_.emplace(entries_[i].device_id, i);
    }
    valid_ = false;
}

void RegistrySnapshot::apply(const DeviceEntry& change)
{
    // The same outcome as changing the file's list and normalising it:
    // values trimmed, a blank id dropped, an empty value keeping the stored one.
    std::string id = trimmed(change.device_id);
    if (id.empty())
        return;
    auto found = index_.find(id);
    if (found == index_.end()) {
        entries_.push_back({id, trimmed(change.username), trimmed(change.device_label)});
        texts_.push_back(entry_text(entries_.back()));
        // The id is moved only here, after the new entry has taken its copy.
        index_.emplace(std::move(id), entries_.size() - 1);
        return;
    }
    DeviceEntry& entry = entries_[found->second];
    DeviceEntry before = entry;
    if (!change.username.empty())
        entry.username = trimmed(change.username);
    if (!change.device_label.empty())
        entry.device_label = trimmed(change.device_label);
    // Only a real change is printed again.
    if (!(entry == before))
        texts_[found->second] = entry_text(entry);
}

void RegistrySnapshot::written(const FileIdentity& file)
{
    written_ = file;
    valid_ = true;
}

void RegistrySnapshot::clear()
{
    entries_.clear();
    texts_.clear();
    index_.clear();
    valid_ = false;
}
