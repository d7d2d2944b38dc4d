/*
 * Turns the webhook part of the parsed settings into checked structures and refuses bad input with
 * an exception naming the key. parse_webhook_settings goes key by key and hands each list entry to
 * webhook_of, which checks it field by field through usable_url and string_list; absent optional
 * keys leave the defaults in place. Parsing keeps only the path of a secret; read_webhook_secret
 * reads the file in a separate call. shown_url cuts the confidential parts from a URL before it
 * goes into a message, and default_instance_name builds a fallback name from the host and port.
 */
#include "webhook_config.h"

#include "digest.h"
#include "posix_file.h"
#include "text.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cmath>
#include <stdexcept>

using json = nlohmann::json;

namespace {

// Returns the exception instead of throwing it, so the throw stays visible at each call. With the
// key webhooks[2].url the message begins: config.json: "webhooks[2].url".
std::runtime_error bad(const std::string& key, const std::string& what)
{
    return std::runtime_error("config.json: \"" + key + "\" " + what);
}

bool usable_url(std::string_view url)
{
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else
        return false;
    if (url.size() > 2048)
        return false;
    // Refuses spaces, control characters and DEL. The cast matters where char is signed: UTF-8
    // bytes from 0x80 up would be negative there and count as below a space.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user info, so an '@' inside a password is not taken for the start of
    // the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    // An IPv6 address contains colons itself, so its brackets are matched before any colon is read
    // as the start of a port.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return false;
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        // The first colon starts the port, so an address without brackets such as ::1 is refused:
        // what follows, ":1", is not all digits.
        std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        host = host.substr(0, colon);
    }
    return host.size() > 0 && host.size() <= 253;
}

// One blank or non-string item refuses the whole list. Items are stored trimmed, so stray spaces
// do not spoil later exact comparisons. An empty list passes; a caller that needs at least one
// item must check that itself.
std::vector<std::string> string_list(const json& value, const std::string& key)
{
    if (!value.is_array())
        throw bad(key, "is not a list of strings: " + value.dump());
    std::vector<std::string> out;
    for (const json& item : value) {
        if (!item.is_string() || trimmed(item.get<std::string>()).empty())
            throw bad(key, "is not a list of strings: " + value.dump());
        out.push_back(trimmed(item.get<std::string>()));
    }
    return out;
}

// Builds one webhook or throws at the first bad field. The index counts from 0, so the third entry
// is reported as webhooks[2].
WebhookConfig webhook_of(const json& entry, std::size_t index)
{
    std::string where = "webhooks[" + std::to_string(index) + "]";
    if (!entry.is_object())
        throw bad(where, "is not an object with \"url\", \"events\" and \"secret_file\"");
    // A misspelt optional key, say "project", would otherwise be ignored and leave the webhook
    // open to every project.
    for (const auto& [key, value] : entry.items())
        if (key != "url" && key != "events" && key != "projects" && key != "secret_file" && key != "repeats")
            throw bad(where, "has the unknown key " + quoted_text(key));
    WebhookConfig hook;
    auto url = entry.find("url");
    // The type is tested first because get<std::string>() throws the JSON library's own error on
    // other types. A refused string is echoed through shown_url, so its query and user info stay
    // out of the message.
    if (url == entry.end() || !url->is_string() || !usable_url(url->get<std::string>()))
        throw bad(where + ".url", "is not an http:// or https:// URL" +
                                      (url != entry.end() && url->is_string()
                                           ? ": " + quoted_text(shown_url(url->get<std::string>()))
                                           : std::string()));
    hook.url = url->get<std::string>();
    auto events = entry.find("events");
    if (events == entry.end())
        throw bad(where + ".events", "is missing (\"photo.stored\", \"day.summary\")");
    hook.events = string_list(*events, where + ".events");
    // string_list lets an empty list through, but wants() could never be true for such a webhook.
    if (hook.events.empty())
        throw bad(where + ".events", "names no event (\"photo.stored\", \"day.summary\")");
    for (const auto& e : hook.events)
        if (e != EVENT_PHOTO_STORED && e != EVENT_DAY_SUMMARY)
            throw bad(where + ".events", "names an unknown event " + quoted_text(e) +
                                             " (\"photo.stored\", \"day.summary\")");
    if (auto projects = entry.find("projects"); projects != entry.end()) {
        hook.projects = string_list(*projects, where + ".projects");
        // The first '*' must also be the last character: "abc*" and "*" pass, while "a*b" and
        // "a**" are refused.
        for (const auto& p : hook.projects)
            if (p.find('*') != std::string::npos && p.find('*') != p.size() - 1)
                throw bad(where + ".projects", "may have '*' only at the end of a name: " + quoted_text(p));
    }
    auto secret = entry.find("secret_file");
    if (secret == entry.end() || !secret->is_string() || secret->get<std::string>().empty())
        throw bad(where + ".secret_file", "is not the path of a secret file");
    hook.secret_file = secret->get<std::string>();
    if (auto repeats = entry.find("repeats"); repeats != entry.end()) {
        if (!repeats->is_boolean())
            throw bad(where + ".repeats", "is not true or false: " + repeats->dump());
        hook.repeats = repeats->get<bool>();
    }
    return hook;
}

}  // namespace

bool WebhookConfig::wants(std::string_view event) const
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

// These are the keys parse_webhook_settings looks up; a setting added there belongs here too. The
// list is built on the first call and lives until the program ends, so the reference stays valid.
const std::vector<std::string>& webhook_setting_keys()
{
    static const std::vector<std::string> keys = {"webhooks", "webhook_summary_time", "webhook_outbox_max_bytes",
                                                  "webhook_takeover_seconds", "webhook_retry_scale", "instance"};
    return keys;
}

// Values are stored as they pass, so when a later key throws, the earlier ones, hooks included,
// are already in the output. Hooks are appended: pass a fresh object and drop it after an
// exception.
void parse_webhook_settings(const json& doc, WebhookSettings& out)
{
    if (auto hooks = doc.find("webhooks"); hooks != doc.end()) {
        if (!hooks->is_array())
            throw bad("webhooks", "is not a list of webhooks");
        if (hooks->size() > 32)
            throw bad("webhooks", "lists more than 32 webhooks");
        for (std::size_t i = 0; i < hooks->size(); ++i)
            out.hooks.push_back(webhook_of((*hooks)[i], i));
    }
    if (auto at = doc.find("webhook_summary_time"); at != doc.end()) {
        std::string t = at->is_string() ? at->get<std::string>() : "";
        // The length test comes first so that the indexing stays in range, and the digit tests
        // come before std::stoi so that it cannot throw. "23:59" passes; "24:00" and "7:30" do
        // not.
        bool ok = t.size() == 5 && t[2] == ':' && std::isdigit(static_cast<unsigned char>(t[0])) &&
                  std::isdigit(static_cast<unsigned char>(t[1])) && std::isdigit(static_cast<unsigned char>(t[3])) &&
                  std::isdigit(static_cast<unsigned char>(t[4])) && std::stoi(t.substr(0, 2)) < 24 &&
                  std::stoi(t.substr(3)) < 60;
        if (!ok)
            throw bad("webhook_summary_time", "is not a local time \"HH:MM\": " + at->dump());
        out.summary_time = t;
    }
    // This runs after both keys have been read, since a webhook's wish for the summary can only be
    // judged once the time is known.
    for (const auto& hook : out.hooks)
        if (hook.wants(EVENT_DAY_SUMMARY) && out.summary_time.empty())
            throw bad("webhook_summary_time", "is needed for \"day.summary\" (a local time \"HH:MM\")");
    // Leaves the default when the key is absent; both bounds are allowed values. A number written
    // as 10.0 is a float to the JSON library and is refused. Unsigned values are compared as
    // unsigned first, because a huge one does not fit long long.
    auto whole = [&](const char* key, long long& value, long long low, long long high) {
        auto it = doc.find(key);
        if (it == doc.end())
            return;
        if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(high)) ||
            it->get<long long>() < low || it->get<long long>() > high)
            throw bad(key, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ": " +
                               it->dump());
        value = it->get<long long>();
    };
    // From 4 MiB to 1 TiB; the takeover time below runs from 10 seconds to 7 days (604800).
    whole("webhook_outbox_max_bytes", out.outbox_max_bytes, 4LL * 1024 * 1024, 1LL << 40);
    whole("webhook_takeover_seconds", out.takeover_seconds, 10, 7 * 24 * 3600);
    if (auto scale = doc.find("webhook_retry_scale"); scale != doc.end()) {
        // NaN is neither at most 0 nor above 1, so the comparisons alone would let it through; the
        // finite test stops it.
        if (!scale->is_number() || !std::isfinite(scale->get<double>()) || scale->get<double>() <= 0 ||
            scale->get<double>() > 1)
            throw bad("webhook_retry_scale", "must be a number above 0, at most 1 (for tests): " + scale->dump());
        out.retry_scale = scale->get<double>();
    }
    if (auto name = doc.find("instance"); name != doc.end()) {
        std::string n = name->is_string() ? name->get<std::string>() : "";
        // A value that is not a string became empty above and fails here. No '/' is allowed, so
        // the name cannot hold a path.
        bool ok = !n.empty() && n.size() <= 64 && n.front() != '.' &&
                  std::all_of(n.begin(), n.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
                  });
        if (!ok)
            throw bad("instance", "must be 1 to 64 letters, digits, '.', '-' or '_', not starting with '.': " +
                                      name->dump());
        out.instance = n;
    }
}

std::string shown_url(std::string_view url)
{
    std::string_view shown = url.substr(0, url.find_first_of("?#"));
    auto scheme = shown.find("://");
    std::string out(shown);
    if (scheme != std::string_view::npos) {
        auto start = scheme + 3;
        auto end = shown.find('/', start);
        std::string_view authority = shown.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            out = std::string(shown.substr(0, start)) + std::string(authority.substr(at + 1)) +
                  (end == std::string_view::npos ? "" : std::string(shown.substr(end)));
    }
    return out;
}

// Returns the decoded key as raw bytes, which may include zero bytes, so use its size and not a C
// string length. The path is passed on as given.
std::string read_webhook_secret(const std::filesystem::path& file)
{
    FileBytes read = read_small_file(file, 4096);
    auto fail = [&](const std::string& why) {
        return std::runtime_error("webhook secret file " + file.string() + ": " + why);
    };
    // Only a successful read leaves this switch; the other listed outcomes throw with their own
    // reason.
    switch (read.outcome) {
    case ReadOutcome::read:
        break;
    case ReadOutcome::absent:
        throw fail("missing");
    case ReadOutcome::not_regular:
        throw fail("not a regular file (" + read.what + ")");
    case ReadOutcome::too_large:
        throw fail("over 4 KiB, not a secret");
    case ReadOutcome::failed:
        throw fail(std::string("cannot be read: ") + std::strerror(read.error));
    }
    std::string text = trimmed(read.bytes);
    if (!text.starts_with("whsec_"))
        throw fail("does not hold a secret starting with \"whsec_\"");
    // Skips the 6 characters of "whsec_". The minimum applies to the decoded key: 16 bytes take 24
    // base64 characters with padding.
    std::optional<std::string> key = base64_decoded(std::string_view(text).substr(6));
    if (!key || key->size() < 16)
        throw fail("the part after \"whsec_\" is not base64 of at least 16 bytes");
    return *key;
}

std::string default_instance_name(long long port)
{
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
    // terminated even if it was cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    std::string name;
    // Stopping at 48 characters leaves room for the port: with '-' and five digits the name has at
    // most 54, within the 64 allowed for a configured one.
    for (const char* c = host; *c && name.size() < 48; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '_' || *c == '.' ? *c : '_';
    while (!name.empty() && name.front() == '.')
        name.erase(0, 1);
    // "my host" with port 8080 gives my_host-8080; a failed lookup, or a name of dots only, gives
    // host-8080.
    return (name.empty() ? std::string("host") : name) + "-" + std::to_string(port);
}
