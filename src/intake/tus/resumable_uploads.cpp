#include "resumable_uploads.h"

#include "capture_filing.h"
#include "file_store.h"
#include "metrics.h"
#include "photo_naming.h"
#include "test_hook.h"
#include "text.h"
#include "tus_headers.h"
#include "upload_fields.h"


#include <algorithm>
#include <cctype>
#include <chrono>

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr const char* COLLECTION = "/files/";
constexpr const char* OFFSET_TYPE = "application/offset+octet-stream";
constexpr auto TAKEOVER_CHECK = std::chrono::milliseconds(250);
constexpr auto EXPIRY_SWEEP = std::chrono::minutes(10);

HeadRefusal refuse(Refusal refusal, Headers headers = {})
{
    return {refusal, std::move(headers)};
}

// The id of /files/<id>, or "" for the collection itself.
std::string_view id_of(std::string_view path)
{
    if (path == "/files" || path == COLLECTION)
        return "";
    path.remove_prefix(std::string_view(COLLECTION).size());
    return path.empty() ? std::string_view("-") : path;
}

// A media type without its parameters, in lower case.
std::string media_type(std::string_view content_type)
{
    std::string type = trimmed(content_type.substr(0, content_type.find(';')));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type;
}

bool has_body(const RequestHead& head)
{
    if (head.header("Transfer-Encoding"))
        return true;
    std::optional<std::string_view> length = head.header("Content-Length");
    return length && *length != "0";
}

std::optional<std::uint64_t> content_length(const RequestHead& head)
{
    std::optional<std::string_view> length = head.header("Content-Length");
    return length ? header_number(*length) : std::nullopt;
}

Headers state_headers(const UploadState& state)
{
    Headers headers{{"Upload-Offset", std::to_string(state.offset)},
                    {"Upload-Length", std::to_string(state.info.length)},
                    {"Cache-Control", "no-store"}};
    if (!state.info.metadata.empty())
        headers.emplace_back("Upload-Metadata", state.info.metadata);
    if (state.saved_as)
        headers.emplace_back("Photo-Saved-As", *state.saved_as);
    else
        headers.emplace_back("Upload-Expires", http_date(state.expires));
    return headers;
}

// Why taking (or making) an upload failed, when it is one of the ways that
// answer with a refusal: held elsewhere (423), the service stopping (503),
// a full store (507). Any other error goes on up (500).
template <class Take>
std::optional<Refusal> take_refusal(Take&& take)
{
    try {
        take();
    } catch (const LockHeldElsewhere&) {
        return Refusal::upload_locked;
    } catch (const LockWaitStopped&) {
        return Refusal::stopping;
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category() && store_full(e.code().value()))
            return Refusal::no_space;
        throw;
    }
    return std::nullopt;
}

// The header fields of the protocol, which a request may give only once.
constexpr const char* SINGLE_HEADERS[] = {"Tus-Resumable",   "Upload-Length",   "Upload-Offset",
                                          "Upload-Metadata", "Upload-Checksum", "Upload-Defer-Length"};

UploadFields fields_of(const UploadInfo& info)
{
    return {info.project, info.device_id, info.username, info.device_label};
}

Answer no_content(Headers headers)
{
    Answer answer = text_answer("", "text/plain", std::move(headers));
    answer.status = 204;
    return answer;
}

}  // namespace

// ---------------------------------------------------------------- writing

// One request's bytes into a held upload, from the end of what it holds.
// Bytes a request was refused for, or could not have checked, are taken
// back; a request cut short keeps what arrived.
class UploadWrite : public BodyObserver {
public:
    UploadWrite(ResumableUploads& owner, HeldUpload held, std::optional<Checksum> checksum, bool creation,
                const std::function<void()>& cut)
        : owner_(owner), held_(std::move(held)), start_(held_.state.offset), creation_(creation)
    {
        if (checksum) {
            expected_ = std::move(checksum->digest);
            digest_.emplace(checksum->algorithm);
        }
        std::lock_guard lock(owner_.held_mutex_);
        owner_.held_[this] = {held_.state.id, cut};
    }
    UploadWrite(const UploadWrite&) = delete;
    UploadWrite& operator=(const UploadWrite&) = delete;

    ~UploadWrite() override
    {
        let_go_of_connection();
        try {
            if (creation_) {
                // Its client never learnt where the upload is.
                owner_.store_.remove(std::move(held_));
            } else if (finished_) {
                // Nothing to undo.
            } else if (take_back_ || digest_ || error_) {
                truncate_to_start();  // and the note of unchecked bytes goes
            } else if (written_ > 0) {
                owner_.store_.sync(held_);  // cut short: what arrived is kept
            }
        } catch (...) {
            // The next request for the upload sees what is on disk.
        }
    }

    std::optional<Refusal> on_body_bytes(std::string_view data) override
    {
        if (error_ || take_back_)
            return std::nullopt;
        if (written_ + data.size() > held_.state.info.length - start_) {
            take_back_ = true;
            return Refusal::past_length;
        }
        if (digest_)
            digest_->add(data.data(), data.size());
        if ((error_ = owner_.store_.append(held_, data.data(), data.size())) != 0)
            return std::nullopt;  // answered 500 once the body is in
        count_resumable_bytes(data.size());
        written_ += data.size();
        return std::nullopt;
    }

    // Refused while the bytes stream (the limits' reserve, say): what this
    // request wrote is taken back.
    void on_refused(Refusal) override { take_back_ = true; }

    // After the last byte: checks the checksum and makes the bytes durable
    // (those of a finished upload are, as its photo is published). Throws
    // std::system_error when they could not be written.
    std::optional<Refusal> finish()
    {
        let_go_of_connection();
        if (error_ && store_full(error_))
            return Refusal::no_space;  // taken back as any failed write
        if (error_)
            throw_errno(error_, "write " + held_.data_path.string());
        if (digest_ && digest_->finish() != expected_) {
            take_back_ = true;
            return Refusal::checksum_mismatch;
        }
        digest_.reset();
        owner_.store_.checked(held_);
        held_.state.offset = start_ + written_;
        if (held_.state.offset < held_.state.info.length)
            owner_.store_.sync(held_);
        held_.state.expires = wall_seconds() + static_cast<double>(owner_.store_.keep().count());
        finished_ = true;
        return std::nullopt;
    }

    // The upload, once finished.
    HeldUpload& held() { return held_; }
    // A creation's client is told where its upload is, or the upload is
    // published or removed: it is no longer this request's to remove.
    void keep() { creation_ = false; }

private:
    void let_go_of_connection()
    {
        std::lock_guard lock(owner_.held_mutex_);
        owner_.held_.erase(this);
    }

    void truncate_to_start()
    {
        if (held_.unchecked_from)
            owner_.store_.unchecked(held_);
        else
            owner_.store_.truncate(held_, start_);
    }

    ResumableUploads& owner_;
    HeldUpload held_;
    std::uint64_t start_;
    std::uint64_t written_ = 0;
    bool creation_;
    bool take_back_ = false;
    bool finished_ = false;
    int error_ = 0;
    std::optional<DigestStream> digest_;
    std::string expected_;
};

// A request for an upload whose photo is published already.
class PublishedUpload : public BodyObserver {
public:
    explicit PublishedUpload(UploadState published) : state(std::move(published)) {}
    UploadState state;
};

// ---------------------------------------------------------------- the feature

ResumableUploads::ResumableUploads(UploadStore store, const PhotoPublishing& publishing, std::uint64_t max_photo_bytes)
    : store_(std::move(store)), publishing_(publishing), max_photo_bytes_(max_photo_bytes)
{
}

ResumableUploads::~ResumableUploads() { stop(); }

std::vector<Route> ResumableUploads::routes()
{
    const Headers tus = {{"Tus-Resumable", TUS_VERSION}};
    std::vector<Route> routes;
    for (const char* path : {"/files", COLLECTION}) {
        bool prefix = std::string_view(path) == COLLECTION;
        routes.push_back({"OPTIONS", path, [this](const Request& r) { return options(r); }, {}, false, 0, prefix, tus});
        // A creation and a PATCH are uploads: limited, counted and shown as the form is.
        routes.push_back({"POST", path, [this](const Request& r) { return create(r); }, {}, true, 0, prefix, tus, true});
        routes.push_back({"GET", path, [this](const Request& r) { return status(r); }, {}, true, 0, prefix, tus});
        routes.push_back({"PATCH", path, [this](const Request& r) { return patch(r); }, {}, true, 0, prefix, tus, true});
        routes.push_back({"DELETE", path, [this](const Request& r) { return remove(r); }, {}, true, 0, prefix, tus});
    }
    return routes;
}

std::optional<HeadRefusal> ResumableUploads::note_device(const RequestHead& head, RequestScope& scope) const
{
    if (!head.route || !(head.route->path == "/files" || head.route->path == COLLECTION) || head.method == "OPTIONS")
        return std::nullopt;
    if (std::string_view id = id_of(head.path); !id.empty()) {
        if (std::optional<UploadState> state = store_.find(id))
            scope.device_id = state->info.device_id;
    } else if (std::string_view header = head.header("Upload-Metadata").value_or("");
               header.size() <= MAX_METADATA_BYTES) {
        if (std::optional<Metadata> metadata = parsed_metadata(header))
            scope.device_id = trimmed(metadata_value(*metadata, "device_id")).substr(0, MAX_REGISTRY_FIELD);
    }
    return std::nullopt;
}

std::optional<HeadRefusal> ResumableUploads::check_head(const RequestHead& head, RequestScope& scope)
{
    if (!head.route || !(head.route->path == "/files" || head.route->path == COLLECTION))
        return std::nullopt;
    if (head.method == "OPTIONS")
        return std::nullopt;
    if (head.header_count)
        for (const char* name : SINGLE_HEADERS)
            if (head.header_count(name) > 1)
                return refuse(Refusal::duplicate_upload_header);
    // A plain GET of a finished upload's answer needs no tus client.
    if (head.method != "GET" && head.header("Tus-Resumable").value_or("") != TUS_VERSION)
        return refuse(Refusal::tus_version, {{"Tus-Version", TUS_VERSION}});
    std::string_view id = id_of(head.path);
    if (head.method == "POST")
        return id.empty() ? check_creation(head, scope) : refuse(Refusal::no_such_upload);
    if (head.method == "PATCH" && media_type(head.header("Content-Type").value_or("")) != OFFSET_TYPE)
        return refuse(Refusal::bad_patch_type);
    std::optional<UploadState> state = store_.find(id);
    if (!state)
        return refuse(Refusal::no_such_upload);
    // The upload URL alone is not enough: the device's key is.
    if (std::optional<Refusal> refused = observe_device(scope, state->info.device_id))
        return refuse(*refused);
    if (head.method == "PATCH")
        return check_patch(head, scope, *state);
    if (head.method == "DELETE")
        return check_delete(scope, *state);
    return std::nullopt;
}

std::optional<HeadRefusal> ResumableUploads::check_creation(const RequestHead& head, RequestScope& scope)
{
    if (head.header("Upload-Defer-Length"))
        return refuse(Refusal::bad_upload_length);
    std::optional<std::uint64_t> length = header_number(head.header("Upload-Length").value_or(""));
    if (!length)
        return refuse(Refusal::bad_upload_length);
    std::string_view metadata_header = head.header("Upload-Metadata").value_or("");
    if (metadata_header.size() > MAX_METADATA_BYTES)
        return refuse(Refusal::metadata_too_large);
    std::optional<Metadata> metadata = parsed_metadata(metadata_header);
    if (!metadata)
        return refuse(Refusal::bad_metadata);

    // The form's fields, checked as the form's are.
    UploadFields fields =
        upload_fields(metadata_value(*metadata, "project"), metadata_value(*metadata, "device_id"),
                      metadata_value(*metadata, "username"), metadata_value(*metadata, "device_label"));
    std::string filename = metadata_value(*metadata, "filename");
    if (filename.empty())
        filename = metadata_value(*metadata, "name");  // what some tus clients send instead
    if (std::optional<Refusal> refused = fields_refusal(fields))
        return refuse(*refused);
    if (!usable_text(filename))
        return refuse(Refusal::bad_text);
    if (std::optional<Refusal> refused = observe_device(scope, fields.device_id))
        return refuse(*refused);
    if (std::optional<Refusal> refused =
            place_refusal(publishing_.store(), fields.project, fields.device_id, fields.device_label, filename))
        return refuse(*refused);

    // Creation with upload: the first bytes come with it.
    std::optional<Checksum> checksum;
    if (has_body(head)) {
        if (media_type(head.header("Content-Type").value_or("")) != OFFSET_TYPE)
            return refuse(Refusal::bad_patch_type);
        if (std::optional<std::uint64_t> bytes = content_length(head); bytes && *bytes > *length)
            return refuse(Refusal::past_length);
        if (std::optional<std::string_view> header = head.header("Upload-Checksum")) {
            ChecksumHeader parsed = parsed_checksum(*header);
            if (parsed.error)
                return refuse(Refusal::bad_checksum);
            checksum = std::move(parsed.checksum);
        }
    }
    if (store_.unfinished_of(fields.device_id) >= MAX_UPLOADS_PER_DEVICE)
        return refuse(Refusal::too_many_uploads);

    // Everything checked: the device is recorded and the upload made.
    publishing_.record_device(fields);
    UploadInfo info{*length, std::string(metadata_header), fields.project, fields.device_id,
                    fields.username, fields.device_label, filename};
    std::optional<HeldUpload> held;
    if (std::optional<Refusal> refused = take_refusal([&] { held = store_.create(info, MAX_UPLOADS_PER_DEVICE); }))
        return refuse(*refused);
    if (!held)
        return refuse(Refusal::too_many_uploads);
    count_resumable_created();
    scope.observers.push_back(
        std::make_unique<UploadWrite>(*this, std::move(*held), std::move(checksum), true, head.cut_connection));
    return std::nullopt;
}

std::optional<HeadRefusal> ResumableUploads::check_patch(const RequestHead& head, RequestScope& scope,
                                                         const UploadState& state)
{
    std::optional<std::uint64_t> offset = header_number(head.header("Upload-Offset").value_or(""));
    if (!offset)
        return refuse(Refusal::bad_offset);
    std::optional<Checksum> checksum;
    if (std::optional<std::string_view> header = head.header("Upload-Checksum")) {
        ChecksumHeader parsed = parsed_checksum(*header);
        if (parsed.error)
            return refuse(Refusal::bad_checksum);
        checksum = std::move(parsed.checksum);
    }
    if (state.saved_as) {
        // A repeat of the last PATCH after its answer was lost.
        if (*offset != state.info.length || has_body(head))
            return refuse(Refusal::offset_mismatch, {{"Upload-Offset", std::to_string(state.offset)}});
        scope.observers.push_back(std::make_unique<PublishedUpload>(state));
        return std::nullopt;
    }
    std::optional<std::uint64_t> bytes = content_length(head);
    if (bytes && *offset + *bytes > state.info.length)
        return refuse(Refusal::past_length);

    std::optional<HeldUpload> held;
    if (std::optional<Refusal> refused = take_refusal([&] { held = store_.hold(state.id); }))
        return refuse(*refused);
    if (!held) {
        // Published meanwhile by the request this one waited for (or by one
        // that died before noting so).
        if (std::optional<UploadState> now = store_.find(state.id); now && now->saved_as)
            return check_patch(head, scope, *now);
        return refuse(Refusal::no_such_upload);
    }
    if (held->state.offset != *offset)
        return refuse(Refusal::offset_mismatch, {{"Upload-Offset", std::to_string(held->state.offset)}});
    // Until they pass their checksum, the bytes to come are not the
    // upload's, even after a crash.
    if (checksum)
        if (std::optional<Refusal> refused = take_refusal([&] { store_.begin_unchecked(*held); }))
            return refuse(*refused);
    scope.observers.push_back(
        std::make_unique<UploadWrite>(*this, std::move(*held), std::move(checksum), false, head.cut_connection));
    return std::nullopt;
}

std::optional<HeadRefusal> ResumableUploads::check_delete(RequestScope& scope, const UploadState& state)
{
    if (state.saved_as) {
        scope.observers.push_back(std::make_unique<PublishedUpload>(state));
        return std::nullopt;
    }
    std::optional<HeldUpload> held;
    if (std::optional<Refusal> refused = take_refusal([&] { held = store_.hold(state.id); }))
        return refuse(*refused);
    if (!held) {
        if (std::optional<UploadState> now = store_.find(state.id); now && now->saved_as)
            return check_delete(scope, *now);
        return refuse(Refusal::no_such_upload);
    }
    scope.observers.push_back(std::make_unique<UploadWrite>(*this, std::move(*held), std::nullopt, false, nullptr));
    return std::nullopt;
}

// ---------------------------------------------------------------- handlers

Answer ResumableUploads::options(const Request&) const
{
    Headers headers{{"Tus-Version", TUS_VERSION},
                    {"Tus-Extension", "creation,creation-with-upload,termination,expiration,checksum"},
                    {"Tus-Checksum-Algorithm", "sha1,sha256"}};
    if (max_photo_bytes_ > 0)
        headers.emplace_back("Tus-Max-Size", std::to_string(max_photo_bytes_));
    return no_content(std::move(headers));
}

Answer ResumableUploads::create(const Request& request)
{
    auto* write = find_observer<UploadWrite>(*request.scope);
    if (!write)
        throw std::logic_error("creation without an upload");
    // Until the client hears where its upload is, a failure removes it.
    if (std::optional<Refusal> refused = write->finish())
        return error_answer(*refused);
    HeldUpload& held = write->held();
    Headers location{{"Location", std::string(COLLECTION) + held.state.id}};
    Answer answer;
    if (held.state.offset == held.state.info.length) {
        answer = complete(held);
        if (answer.status >= 400)
            return answer;
        write->keep();
    } else {
        answer = no_content({{"Upload-Offset", std::to_string(held.state.offset)},
                             {"Upload-Expires", http_date(held.state.expires)}});
        write->keep();
    }
    answer.status = 201;
    answer.headers.insert(answer.headers.begin(), location.begin(), location.end());
    return answer;
}

Answer ResumableUploads::status(const Request& request)
{
    std::optional<UploadState> state = store_.find(id_of(request.path));
    if (!state)
        return error_answer(Refusal::no_such_upload);
    // Every byte is in but no photo was published (publishing failed, or
    // the process died before it was done): no answer says the upload is
    // finished before its photo is there.
    std::optional<UploadResult> result;
    if (!state->saved_as && state->offset == state->info.length) {
        std::optional<HeldUpload> held;
        if (std::optional<Refusal> refused = take_refusal([&] { held = store_.hold(state->id); }))
            return error_answer(*refused);
        if (held && held->state.offset == held->state.info.length) {
            Answer published = complete(*held);
            if (published.status >= 400)
                return published;
            result = published.result;
        }
        held.reset();
        if (!(state = store_.find(state->id)))
            return error_answer(Refusal::no_such_upload);
    }
    Answer answer;
    if (state->saved_as)
        answer = json_answer(200, stored_body(fields_of(state->info), {std::nullopt, *state->saved_as, state->repeat, nullptr}));
    else
        answer = json_answer(200, {{"status", "uploading"},
                                   {"offset", state->offset},
                                   {"length", state->info.length}});
    answer.headers = state_headers(*state);
    answer.result = result;
    return answer;
}

Answer ResumableUploads::patch(const Request& request)
{
    if (auto* published = find_observer<PublishedUpload>(*request.scope))
        return no_content(state_headers(published->state));
    auto* write = find_observer<UploadWrite>(*request.scope);
    if (!write)
        throw std::logic_error("PATCH without an upload");
    if (std::optional<Refusal> refused = write->finish())
        return error_answer(*refused);
    HeldUpload& held = write->held();
    if (held.state.offset < held.state.info.length)
        return no_content({{"Upload-Offset", std::to_string(held.state.offset)},
                           {"Upload-Expires", http_date(held.state.expires)}});
    Answer answer = complete(held);
    write->keep();
    return answer;
}

Answer ResumableUploads::remove(const Request& request)
{
    if (auto* published = find_observer<PublishedUpload>(*request.scope)) {
        // The photo stays; only the upload's record of it goes.
        store_.forget(published->state);
        return no_content({});
    }
    auto* write = find_observer<UploadWrite>(*request.scope);
    if (!write)
        throw std::logic_error("DELETE without an upload");
    store_.remove(std::move(write->held()));
    write->keep();
    return no_content({});
}

// All bytes are in and durable: the photo is published as any other.
Answer ResumableUploads::complete(HeldUpload& held)
{
    const UploadState& state = held.state;
    const UploadInfo& info = state.info;
    trace("---- resumable upload " + state.id + " complete ----");
    StagedFile content = StagedFile::of_named_file(held.data.get(), held.data_path, info.length);
    if (int err = test_point("upload complete"))
        throw_errno(err, "publish upload " + state.id);
    // Each name is noted before the link: a crash after it leaves the
    // upload knowing its photo, and taking it again finds that photo.
    UploadFields fields = fields_of(info);
    PhotoDraft draft{fields, content, info.filename};
    draft.before_link = [&](const std::filesystem::path& name) { store_.note_publishing(held, name.string()); };
    Published published = publishing_.publish(draft);
    if (published.refusal)
        return error_answer(*published.refusal);
    if (int err = test_point("upload published"))
        throw_errno(err, "note upload " + state.id);
    store_.mark_saved(held, published.saved_as.string(), published.repeat);
    count_resumable_completed();
    Answer answer = no_content({{"Upload-Offset", std::to_string(info.length)},
                                {"Photo-Saved-As", published.saved_as.string()}});
    answer.result = published.repeat ? UploadResult::repeat : UploadResult::stored;
    return answer;
}

// ---------------------------------------------------------------- the watch

void ResumableUploads::start()
{
    std::lock_guard lock(watch_mutex_);
    stopping_ = false;
    thread_ = std::thread([this] { watch(); });
}

void ResumableUploads::stop()
{
    {
        std::lock_guard lock(watch_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// A writer whose client went silent holds its upload until the idle
// timeout; a request elsewhere that asks for the upload has it within a
// moment instead. Expired uploads go every few minutes.
void ResumableUploads::watch()
{
    auto next_sweep = std::chrono::steady_clock::now();
    std::unique_lock lock(watch_mutex_);
    while (!stopping_) {
        lock.unlock();
        {
            std::lock_guard held(held_mutex_);
            for (auto& [write, entry] : held_)
                if (entry.second && store_.asked_to_let_go(entry.first)) {
                    entry.second();
                    entry.second = nullptr;  // once
                }
        }
        if (std::chrono::steady_clock::now() >= next_sweep) {
            try {
                if (std::size_t removed = store_.remove_expired())
                    count_resumable_expired(removed);
            } catch (...) {
            }
            next_sweep = std::chrono::steady_clock::now() + EXPIRY_SWEEP;
        }
        lock.lock();
        wake_.wait_for(lock, TAKEOVER_CHECK);
    }
}
