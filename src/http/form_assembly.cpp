#include "form_assembly.h"

#include "transport_counters.h"

FormAssembly::FormAssembly(std::vector<std::string> kept_files, Staging staging, RequestScope& scope,
                           std::size_t raw_body_limit)
    : kept_files_(std::move(kept_files)), staging_(std::move(staging)), scope_(scope), raw_body_limit_(raw_body_limit)
{
    request_.scope = &scope_;
}

bool FormAssembly::keeps(std::string_view name) const
{
    for (const auto& kept : kept_files_)
        if (kept == name)
            return true;
    return false;
}

// The form is refused: what is staged is freed now, the parser stops and
// ignores what follows, and the refusal is the answer once the body is in.
bool FormAssembly::refuse(Refusal refusal)
{
    if (!refusal_)
        refusal_ = refusal;
    discard_staged(request_);
    return false;
}

bool FormAssembly::room_for_a_part()
{
    return request_.fields.size() + request_.files.size() < MAX_FORM_PARTS || refuse(Refusal::too_many_parts);
}

// Every byte of text a request keeps counts toward MAX_FORM_BYTES.
bool FormAssembly::count_text(std::size_t bytes)
{
    text_bytes_ += bytes;
    return text_bytes_ <= MAX_FORM_BYTES || refuse(Refusal::form_too_large);
}

bool FormAssembly::count_name(std::string_view name)
{
    return name.size() <= MAX_FORM_NAME_BYTES ? count_text(name.size()) : refuse(Refusal::form_too_large);
}

bool FormAssembly::append_text(std::string& value, std::string_view data)
{
    if (value.size() + data.size() > MAX_FIELD_BYTES)
        return refuse(Refusal::form_too_large);
    if (!count_text(data.size()))
        return false;
    value.append(data);
    return true;
}

bool FormAssembly::field_done(const std::string& name, const std::string& value)
{
    if (std::optional<Refusal> refused = observe_field(scope_, name, value))
        return refuse(*refused);
    return true;
}

// A part that cannot be staged lets its bytes go at once; the error it keeps
// fails the upload in the handler, after the device is recorded but before
// the photo reaches the index or a name.
bool FormAssembly::file_bytes(std::string_view data)
{
    count_file_bytes(data.size());
    FilePart& part = request_.files.back();
    file_bytes_ += data.size();
    if (std::optional<Refusal> refused = observe_file_bytes(scope_, file_bytes_, data, part.content.is_open()))
        return refuse(*refused);
    if (!part.content.is_open())
        return true;  // not kept
    part.content.append(data.data(), data.size());
    if (part.content.staging_error())
        part.content.discard();
    return true;
}

bool FormAssembly::on_part(PartEvent event, const PartHead& head, std::string_view data)
{
    switch (event) {
    case PartEvent::start:
        if (!room_for_a_part() || !count_name(head.name))
            return false;
        if (head.filename) {
            if (!count_name(*head.filename))
                return false;
            // Only the first part of a kept name is staged (the name test
            // comes first: it keeps the scan off parts nobody looks up).
            bool staged = keeps(head.name) && request_.file(head.name) == nullptr;
            FilePart part;
            part.name = head.name;
            part.filename = *head.filename;
            request_.files.push_back(std::move(part));
            if (staged) {
                StagedFile& content = request_.files.back().content;
                content.open(staging_.upload_root, staging_.digest || wants_digest(scope_));
                if (content.staging_error())
                    content.discard();
            }
            current_ = File;
        } else {
            request_.fields.emplace_back(head.name, std::string());
            current_ = Field;
        }
        return true;
    case PartEvent::data:
        if (current_ == File)
            return file_bytes(data);
        if (current_ == Field)
            return append_text(request_.fields.back().second, data);
        return true;
    case PartEvent::end:
        if (current_ == Field && !field_done(request_.fields.back().first, request_.fields.back().second))
            return false;
        current_ = None;
        return true;
    case PartEvent::body_end:
        return true;
    }
    return true;
}

bool FormAssembly::on_field(std::string name, std::string value)
{
    if (!room_for_a_part() || !count_name(name))
        return false;
    request_.fields.emplace_back(std::move(name), std::string());
    auto& field = request_.fields.back();
    return append_text(field.second, value) && field_done(field.first, field.second);
}

FieldSink FormAssembly::field_sink()
{
    return [this](std::string name, std::string value) { return on_field(std::move(name), std::move(value)); };
}

void FormAssembly::start(std::string_view content_type)
{
    BodyType type = body_type(content_type);
    if (type.error) {
        refusal_ = type.error;
        return;
    }
    form_ = type.kind;
    if (form_ == FormKind::multipart)
        multipart_ = multipart_parser(type.boundary);
    else if (form_ == FormKind::urlencoded)
        urlencoded_ = urlencoded_parser(MAX_FIELD_BYTES + MAX_FORM_NAME_BYTES);
}

// A parser that has failed, or whose sink has refused, ignores what follows.
void FormAssembly::feed(std::string_view bytes)
{
    if (form_ == FormKind::multipart)
        multipart_feed(multipart_, bytes,
                       [this](PartEvent e, const PartHead& h, std::string_view d) { return on_part(e, h, d); });
    else if (form_ == FormKind::urlencoded)
        urlencoded_feed(urlencoded_, bytes, field_sink());
    else if (!refusal_) {
        if (std::optional<Refusal> refused = observe_body_bytes(scope_, bytes))
            refuse(*refused);
        else if (raw_body_limit_ == 0)
            ;  // dropped
        else if (request_.body.size() + bytes.size() > raw_body_limit_)
            refuse(Refusal::body_too_large);
        else
            request_.body.append(bytes);
    }
}

std::optional<Refusal> FormAssembly::finish()
{
    if (form_ == FormKind::urlencoded && !refusal_)
        urlencoded_finish(urlencoded_, field_sink());
    for (auto& part : request_.files)
        part.content.finish();
    if (refusal_)
        return refusal_;
    if (form_ == FormKind::multipart && multipart_.error)
        return multipart_.error;
    if (form_ == FormKind::urlencoded && urlencoded_.error)
        return urlencoded_.error;
    if (form_ == FormKind::multipart && !multipart_complete(multipart_))
        return Refusal::malformed_body;  // cut off: a part may be incomplete
    return std::nullopt;
}
