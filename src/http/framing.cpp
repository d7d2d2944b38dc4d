/*
 * Walks all the fields once, gathering counts and flags, and only then picks a refusal, so the
 * order of the checks decides which reason is given, not the order of the fields.
 */
#include "framing.h"

#include "text.h"

std::optional<Refusal> framing_refusal(const std::vector<HeaderField>& fields, std::string_view version)
{
    int hosts = 0, lengths = 0;
    std::string_view length;
    bool lengths_differ = false, transfer_encoding = false, bad_field = false;
    for (const HeaderField& field : fields) {
        // The explicit 7 keeps the NUL in the set; a length taken from the literal would stop
        // before it.
        if (field.name.empty() || field.name.find_first_of(std::string_view(" \t\r\n\v\f\0", 7)) != std::string_view::npos ||
            field.value.find('\0') != std::string_view::npos || !field.line_intact)
            bad_field = true;
        if (equal_ignoring_case(field.name, "host"))
            ++hosts;
        else if (equal_ignoring_case(field.name, "content-length")) {
            // Compared as text with the previous value: "5" then "5" passes, "5" then "05"
            // conflicts.
            if (lengths++ > 0 && field.value != length)
                lengths_differ = true;
            length = field.value;
        } else if (equal_ignoring_case(field.name, "transfer-encoding"))
            transfer_encoding = true;
    }
    if (bad_field)
        return Refusal::malformed_header;
    if (lengths_differ)
        return Refusal::conflicting_lengths;
    if (lengths > 0 && transfer_encoding)
        return Refusal::length_with_transfer_encoding;
    // Other versions, such as HTTP/1.0, pass with any number of Host fields.
    if (version == "HTTP/1.1" && hosts != 1)
        return hosts == 0 ? Refusal::missing_host : Refusal::several_hosts;
    return std::nullopt;
}
