/*
 * Turns tus header text into values the upload code can use, and epoch seconds into the date text
 * sent back. Each parser takes a borrowed view, keeps no state between calls and reports bad input
 * through its return value. parsed_metadata builds an ordered list of decoded pairs, which
 * metadata_value then searches by exact key.
 */
#include "tus_headers.h"

#include <ctime>
#include <set>

namespace {

bool key_char(char c)
{
    return c > ' ' && c < 0x7F && c != ',';
}

}  // namespace


std::optional<Metadata> parsed_metadata(std::string_view header)
{
    Metadata out;
    std::set<std::string, std::less<>> keys;
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!header.empty()) {
        std::size_t comma = header.find(',');
        std::string_view pair = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        while (!pair.empty() && is_space(pair.front()))
            pair.remove_prefix(1);
        while (!pair.empty() && is_space(pair.back()))
            pair.remove_suffix(1);
        if (pair.empty()) {
            // Only a header that is blank as a whole gets through here, as an empty list. An empty
            // pair between two commas, as in "a,,b", refuses the whole header.
            if (comma == std::string_view::npos && out.empty())
                break;  // an empty header: no pairs
            return std::nullopt;
        }
        std::size_t space = pair.find_first_of(" \t");
        std::string_view key = pair.substr(0, space);
        std::string_view value;
        if (space != std::string_view::npos) {
            value = pair.substr(space + 1);
            while (!value.empty() && is_space(value.front()))
                value.remove_prefix(1);
        }
        for (char c : key)
            if (!key_char(c))
                return std::nullopt;
        std::optional<std::string> decoded = base64_decoded(value);
        // A second use of a key refuses the header, so metadata_value never has to choose between
        // two values.
        if (!decoded || !keys.emplace(key).second)
            return std::nullopt;
        out.emplace_back(std::string(key), std::move(*decoded));
    }
    return out;
}

std::string metadata_value(const Metadata& metadata, std::string_view key)
{
    for (const auto& [name, value] : metadata)
        if (name == key)
            return value;
    return "";
}

std::optional<std::uint64_t> header_number(std::string_view text)
{
    // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the
    // multiplication below cannot wrap. Leading zeros count toward the nineteen.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > (std::uint64_t(1) << 62))
        return std::nullopt;
    return value;
}

ChecksumHeader parsed_checksum(std::string_view header)
{
    std::size_t space = header.find(' ');
    if (space == std::string_view::npos || space == 0)
        return {std::nullopt, ChecksumError::malformed};
    std::string_view name = header.substr(0, space);
    std::optional<std::string> digest = base64_decoded(header.substr(space + 1));
    Checksum checksum;
    std::size_t size = 0;
    if (name == "sha1") {
        checksum.algorithm = DigestAlgorithm::sha1;
        size = 20;
    } else if (name == "sha256") {
        checksum.algorithm = DigestAlgorithm::sha256;
        size = 32;
    } else {
        return {std::nullopt, ChecksumError::unsupported};
    }
    // The digest is judged only once the algorithm is known: an unknown name with bad base64 is
    // unsupported, not malformed. The length is in decoded bytes, 20 for sha1 and 32 for sha256.
    if (!digest || digest->size() != size)
        return {std::nullopt, ChecksumError::malformed};
    checksum.digest = std::move(*digest);
    return {std::move(checksum), std::nullopt};
}

std::string http_date(double seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The names are spelled out because strftime's would follow the locale, while the header needs
    // English. Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}
