/*
 * Holds the registry as one finished text per entry, so that a save prints only the entries that
 * changed. `assign` fills `texts_` and `index_` from a whole list and `apply` changes or adds a
 * single entry. `write_to` then sends the texts out, and `written` ties them to the file that now
 * has them. `index_` gives positions in `texts_`, so the two must change together.
 */
#include "registry_snapshot.h"

#include "text.h"

#include <sys/uio.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>

namespace {

// An entry back from its own text (which entry_text wrote).
DeviceEntry entry_of(const std::string& text)
{
    // Throws if the text is no JSON; it relies on `texts_` holding nothing but what `entry_text`
    // made.
    nlohmann::json doc = nlohmann::json::parse(text);
    return {doc["device_id"].get<std::string>(), doc["username"].get<std::string>(),
            doc["device_label"].get<std::string>()};
}

}  // namespace

void RegistrySnapshot::assign(const std::vector<DeviceEntry>& entries)
{
    texts_.clear();
    texts_.reserve(entries.size());
    index_.clear();
    index_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        texts_.push_back(entry_text(entries[i]));
        index_.emplace(entries[i].device_id, i);
    }
    // The texts may now differ from the file last written, so `holds` says no until `written`
    // names a new one.
    valid_ = false;
}

bool RegistrySnapshot::apply(const DeviceEntry& change)
{
    // The same outcome as changing the file's list and normalising it:
    // values trimmed, a blank id dropped, an empty value keeping the stored one.
    std::string id = trimmed(change.device_id);
    if (id.empty())
        return false;
    auto found = index_.find(id);
    if (found == index_.end()) {
        texts_.push_back(entry_text({id, trimmed(change.username), trimmed(change.device_label)}));
        // Taken after the push: with two texts held, the new one is at position 2.
        index_.emplace(std::move(id), texts_.size() - 1);
        return true;
    }
    if (change.username.empty() && change.device_label.empty())
        return false;
    DeviceEntry entry = entry_of(texts_[found->second]);
    if (!change.username.empty())
        entry.username = trimmed(change.username);
    if (!change.device_label.empty())
        entry.device_label = trimmed(change.device_label);
    std::string text = entry_text(entry);
    // Repeating the stored values prints the same text and counts as no change.
    if (text == texts_[found->second])
        return false;
    texts_[found->second] = std::move(text);
    return true;
}

int RegistrySnapshot::write_to(int fd) const
{
    if (texts_.empty())
        return write_all(fd, REGISTRY_EMPTY.data(), REGISTRY_EMPTY.size());
    // Gathered writes of up to IOV_MAX pieces: the entries' own texts with
    // the separators between them, no copy into one large buffer.
    std::vector<iovec> pieces;
    pieces.reserve(IOV_MAX);
    // The pieces point into `texts_` and the constants, which must stay unchanged until the flush.
    // `writev` only reads them, hence the cast.
    auto piece = [&](std::string_view s) { pieces.push_back({const_cast<char*>(s.data()), s.size()}); };
    auto flush = [&]() -> int {
        std::size_t at = 0;
        while (at < pieces.size()) {
            ssize_t n = ::writev(fd, pieces.data() + at, static_cast<int>(pieces.size() - at));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            // A short write: step over what went out.
            auto done = static_cast<std::size_t>(n);
            // With pieces of 10, 2 and 30 bytes and 15 written, the first two are passed and the
            // third goes on 3 bytes in, with 27 left.
            while (at < pieces.size() && done >= pieces[at].iov_len)
                done -= pieces[at++].iov_len;
            if (at < pieces.size()) {
                pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + done;
                pieces[at].iov_len -= done;
            }
        }
        pieces.clear();
        return 0;
    };
    piece(REGISTRY_START);
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        if (i > 0)
            piece(REGISTRY_SEPARATOR);
        piece(texts_[i]);
        // A turn adds up to two pieces, and `writev` refuses more than IOV_MAX. Flushing when
        // fewer than two places are free also leaves room for the end piece.
        if (pieces.size() + 2 > IOV_MAX)
            if (int err = flush())
                return err;
    }
    piece(REGISTRY_END);
    return flush();
}

std::string RegistrySnapshot::text() const
{
    return registry_text_of(texts_);
}

std::vector<DeviceEntry> RegistrySnapshot::entries() const
{
    std::vector<DeviceEntry> out;
    for (const auto& t : texts_)
        out.push_back(entry_of(t));
    return out;
}

void RegistrySnapshot::written(const FileIdentity& file)
{
    written_ = file;
    valid_ = true;
}

void RegistrySnapshot::clear()
{
    texts_.clear();
    texts_.shrink_to_fit();
    index_.clear();
    valid_ = false;
}
