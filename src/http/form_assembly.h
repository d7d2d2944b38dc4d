// Form assembly: a request's body turned into its Request (text fields in
// arrival order, the kept file parts staged on disk) under the form limits,
// with the body observers watching. Knows nothing of the HTTP server.
#pragma once

#include "form_parser.h"
#include "pipeline.h"
#include "request.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Limits of the forms a request may carry. Names and file names count
// toward the same limits as values.
inline constexpr std::size_t MAX_FIELD_BYTES = 64 * 1024;       // one text field's value
inline constexpr std::size_t MAX_FORM_NAME_BYTES = 1024;        // one field or file name
inline constexpr std::size_t MAX_FORM_BYTES = 1024 * 1024;      // all names and values
inline constexpr std::size_t MAX_FORM_PARTS = 20000;            // fields plus file parts

// Where kept file parts are staged.
struct Staging {
    std::string upload_root;
    bool digest = false;  // take each staged part's SHA-256 as it arrives
};

class FormAssembly {
public:
    // `kept_files`: the names of the file parts whose content is staged
    // (the first part of each name only). `raw_body_limit`: a body that is
    // no form is kept in the request up to this many bytes (0: dropped).
    FormAssembly(std::vector<std::string> kept_files, Staging staging, RequestScope& scope,
                 std::size_t raw_body_limit = 0);

    // From the request's Content-Type: bodies that are not forms get no
    // parser (their bytes are kept or dropped), a refused Content-Type is
    // kept as the answer. A route that keeps a raw body and no files keeps
    // it whatever the Content-Type.
    void start(std::string_view content_type);
    // The next piece of the body.
    void feed(std::string_view bytes);
    // After the last byte: why the form cannot be used, if it cannot.
    std::optional<Refusal> finish();

    Request& request() { return request_; }

private:
    bool on_part(PartEvent event, const PartHead& head, std::string_view data);
    bool on_field(std::string name, std::string value);
    bool field_done(const std::string& name, const std::string& value);
    bool file_bytes(std::string_view data);
    bool refuse(Refusal refusal);
    bool room_for_a_part();
    bool count_text(std::size_t bytes);
    bool count_name(std::string_view name);
    bool append_text(std::string& value, std::string_view data);
    bool keeps(std::string_view name) const;
    FieldSink field_sink();

    std::vector<std::string> kept_files_;
    Staging staging_;
    RequestScope& scope_;
    Request request_;
    FormKind form_ = FormKind::none;
    MultipartParser multipart_;
    UrlEncodedParser urlencoded_;
    std::optional<Refusal> refusal_;  // the first refusal of the form, its limits or an observer
    std::size_t text_bytes_ = 0;
    std::uint64_t file_bytes_ = 0;    // of every file part, kept or not
    std::size_t raw_body_limit_ = 0;
    enum { None, Field, File } current_ = None;
};
