/*
 * Checks how configuration text becomes Settings and how refusals read. The tests hand texts to
 * parse_config and compare the fields, or expect a std::runtime_error whose message names the
 * offending key or the kind of mistake. Several limits are tried from both sides, such as 64 and
 * 65 for export_max_concurrent, so moving one in the parser means changing it here as well.
 * Secrets and the configuration file itself are read from real files in the temporary folder,
 * where the message must name the file. The tests share no variables and do not depend on their
 * order.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

struct ConfigCase {
    const char* text;
    const char* upload_root;  // nullptr: the text must be refused
    long long port;
    const char* error_mentions = "";
};

// A missing port becomes 5001. A port given as a JSON number loses its fraction toward zero, so
// 5001.7 gives 5001 and -3.9 gives -3, yet the text "5001.5" is refused. Spaces around the digits
// are accepted; an empty text or one with other characters is not. 1e300 and the 20-digit text
// exceed 64 bits and must end in an error about the port, not in a wrapped value. A byte order
// mark with nothing after it is refused like an empty text.
const ConfigCase config_cases[] = {
    {R"({"upload_root": "/data/up", "port": 5001})", "/data/up", 5001},
    {"\xEF\xBB\xBF{\"upload_root\": \"up\", \"port\": 6000}", "up", 6000},
    {R"({"upload_root": "up"})", "up", 5001},
    {R"({"upload_root": "up", "port": "5001"})", "up", 5001},
    {R"({"upload_root": "up", "port": " 5001 "})", "up", 5001},
    {R"({"upload_root": "up", "port": 5001.7})", "up", 5001},
    {R"({"upload_root": "up", "port": -3.9})", "up", -3},
    {R"({"upload_root": "up", "port": 70000})", "up", 70000},  // refused later, when listening
    {R"({"upload_root": "up", "port": 5002, "colour": "blue", "nested": {"a": 1}})", "up", 5002},
    {R"({"upload_root": "Fotos/Baustelle Süd"})", "Fotos/Baustelle Süd", 5001},
    {R"({"upload_root": "up", "port": "50x1"})", nullptr, 0, "port"},
    {R"({"upload_root": "up", "port": ""})", nullptr, 0, "port"},
    {R"({"upload_root": "up", "port": "5001.5"})", nullptr, 0, "port"},
    {R"({"upload_root": "up", "port": true})", nullptr, 0, "port"},
    {R"({"upload_root": "up", "port": null})", nullptr, 0, "port"},
    {R"({"upload_root": "up", "port": 1e300})", nullptr, 0, "port"},
    {R"({"upload_root": "up", "port": "99999999999999999999"})", nullptr, 0, "port"},
    {R"({"port": 5001})", nullptr, 0, "upload_root"},
    {R"({"upload_root": 7})", nullptr, 0, "upload_root"},
    {R"({"upload_root": ""})", nullptr, 0, "upload_root"},
    {R"(["upload_root", "up"])", nullptr, 0, "object"},
    {R"({"upload_root": "up",})", nullptr, 0, "JSON"},
    {"", nullptr, 0, "JSON"},
    {"\xEF\xBB\xBF", nullptr, 0, "JSON"},
};

TEST(Config, TableOfFiles)
{
    for (const auto& c : config_cases) {
        SCOPED_TRACE(c.text);
        if (c.upload_root) {
            // Not guarded by a try: an exception here fails the test and leaves the later rows
            // unchecked.
            Settings config = parse_config(c.text);
            EXPECT_EQ(config.upload_root, c.upload_root);
            EXPECT_EQ(config.port, c.port);
        } else {
            // Only std::runtime_error counts as a refusal; another exception type leaves the loop
            // and fails the test.
            try {
                parse_config(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error_mentions), std::string::npos) << e.what();
            }
        }
    }
}

// The first object has nothing but upload_root, so its fields are the defaults; the later ones
// move keys to other values and to the edges of their ranges.
TEST(Config, KnobsAndTheirDefaults)
{
    Settings plain = parse_config(R"({"upload_root": "up"})");
    EXPECT_EQ(plain.listen, "0.0.0.0");
    EXPECT_EQ(plain.idle_timeout_seconds, 60);
    EXPECT_EQ(plain.header_timeout_seconds, 30);
    EXPECT_EQ(plain.max_connections_per_client, 0);
    EXPECT_EQ(plain.connection_buffer_kib, 512);
    EXPECT_EQ(parse_config(R"({"upload_root": "up", "connection_buffer_kib": 128})").connection_buffer_kib, 128);
    EXPECT_EQ(plain.registry_lock_timeout_seconds, 10);
    EXPECT_EQ(plain.stop_grace_seconds, 30);
    EXPECT_EQ(plain.max_photo_bytes, 0);
    EXPECT_EQ(plain.min_free_bytes, 0);
    EXPECT_FALSE(plain.status_page);
    EXPECT_FALSE(plain.deduplicate);
    EXPECT_EQ(plain.deduplicate_days, 30);
    EXPECT_EQ(plain.device_keys, "");
    EXPECT_EQ(plain.folder_date, "arrival");
    EXPECT_FALSE(plain.resumable);
    EXPECT_EQ(plain.resumable_expire_hours, 24);
    EXPECT_FALSE(plain.upload_page);
    EXPECT_FALSE(plain.export_zip);
    EXPECT_EQ(plain.export_max_concurrent, 2);
    // export needs status_page beside it: the same key without it is in the refused list below.
    Settings exporting = parse_config(R"({"upload_root": "up", "status_page": true, "export": true,
        "export_max_concurrent": 64})");
    EXPECT_TRUE(exporting.export_zip);
    EXPECT_EQ(exporting.export_max_concurrent, 64);
    EXPECT_EQ(plain.resumable_max_unfinished, 64);
    EXPECT_TRUE(plain.cors_origins.empty());
    EXPECT_EQ(parse_config(R"({"upload_root": "up", "cors_origins": ["https://App.Example", "http://localhost:3000"]})")
                  .cors_origins,
              (std::vector<std::string>{"https://app.example", "http://localhost:3000"}));
    // A bare "*" is accepted as text and becomes a list of one; a bare origin is refused below, as
    // it has to stand in a list.
    EXPECT_EQ(parse_config(R"({"upload_root": "up", "cors_origins": "*"})").cors_origins, std::vector<std::string>{"*"});
    EXPECT_EQ(parse_config(R"({"upload_root": "up", "resumable_max_unfinished": 1})").resumable_max_unfinished, 1);
    EXPECT_EQ(parse_config(R"({"upload_root": "up", "folder_date": "capture"})").folder_date, "capture");
    // Zero is a valid stop_grace_seconds, unlike idle_timeout_seconds and deduplicate_days, which
    // refuse it. 8760 hours are 365 days of 24 hours, and one hour more is refused.
    Settings set = parse_config(R"({"upload_root": "up", "listen": "127.0.0.1", "idle_timeout_seconds": 5,
        "header_timeout_seconds": 2, "max_connections_per_client": 8, "registry_lock_timeout_seconds": 1,
        "stop_grace_seconds": 0, "deduplicate": true, "deduplicate_days": 7, "resumable": true,
        "resumable_expire_hours": 8760})");
    EXPECT_TRUE(set.resumable);
    EXPECT_EQ(set.resumable_expire_hours, 8760);
    EXPECT_TRUE(set.deduplicate);
    EXPECT_EQ(set.deduplicate_days, 7);
    EXPECT_EQ(set.listen, "127.0.0.1");
    EXPECT_EQ(set.idle_timeout_seconds, 5);
    EXPECT_EQ(set.header_timeout_seconds, 2);
    EXPECT_EQ(set.max_connections_per_client, 8);
    EXPECT_EQ(set.registry_lock_timeout_seconds, 1);
    EXPECT_EQ(set.stop_grace_seconds, 0);

    // Each entry is a piece of JSON to stand after upload_root. Types are strict here: a number
    // written as text or with a fraction is refused, whereas port takes both. Some entries fail
    // through their combination and not their value: export without status_page, "*" beside
    // another origin, and "*" together with device_keys, where the error has to name the first
    // key.
    for (const char* bad : {R"("listen": "::1")", R"("listen": "127.0.0.256")", R"("listen": 127)",
                            R"("idle_timeout_seconds": 0)", R"("idle_timeout_seconds": "60")", R"("idle_timeout_seconds": 1e10)",
                            R"("header_timeout_seconds": -1)", R"("max_connections_per_client": true)",
                            R"("connection_buffer_kib": 32)", R"("connection_buffer_kib": 8192)", R"("connection_buffer_kib": "128")",
                            R"("registry_lock_timeout_seconds": 2.5)", R"("stop_grace_seconds": null)",
                            R"("max_photo_bytes": -1)", R"("min_free_bytes": "1048576")", R"("status_page": "yes")",
                            R"("deduplicate": 1)", R"("deduplicate": "true")", R"("deduplicate_days": 0)",
                            R"("deduplicate_days": 7.5)", R"("deduplicate_days": "30")",
                            R"("device_keys": 5)", R"("device_keys": "")", R"("folder_date": "taken")",
                            R"("folder_date": true)", R"("resumable": "yes")", R"("resumable": 1)",
                            R"("resumable_expire_hours": 0)", R"("resumable_expire_hours": 8761)",
                            R"("resumable_expire_hours": 1.5)", R"("resumable_expire_hours": "24")", R"("upload_page": "true")",
                            R"("upload_page": 0)", R"("export": true)", R"("export": "yes")",
                            R"("export_max_concurrent": 0)", R"("export_max_concurrent": 65)",

                            R"("resumable_max_unfinished": 0)",
                            R"("resumable_max_unfinished": "64")", R"("cors_origins": "https://app.example")",
                            R"("cors_origins": ["https://app.example/"])", R"("cors_origins": ["app.example"])",
                            R"("cors_origins": ["ftp://app.example"])", R"("cors_origins": [7])",
                            R"("cors_origins": ["*", "https://app.example"])",
                            R"("cors_origins": "*", "device_keys": "keys.json")",
                            R"("previews": "yes")", R"("previews": true)",
                            R"("preview_workers": 0)", R"("preview_workers": 17)", R"("preview_memory_mb": 32)",
                            R"("preview_seconds": 0)", R"("viewer_keys": 5)", R"("viewer_keys": "")"}) {
        SCOPED_TRACE(bad);
        std::string text = std::string(R"({"upload_root": "up", )") + bad + "}";
        // Cuts the first key out of the piece: for "listen": 127 the closing quote is at index 7,
        // so 6 characters from index 1 give listen.
        std::string key = std::string(bad).substr(1, std::string(bad).find('"', 1) - 1);
        try {
            parse_config(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
    }
}

TEST(Config, WebhooksAndWhatIsRefusedInThem)
{
    EXPECT_TRUE(parse_config(R"({"upload_root": "up"})").webhooks.hooks.empty());
    // The secret files are not created by this test, so parsing must get by with their names. The
    // second hook has an IPv6 address in brackets, whose colons must not be taken for the one
    // before the port.
    Settings set = parse_config(R"({"upload_root": "up", "instance": "site-a.1", "webhook_summary_time": "18:30",
        "webhook_outbox_max_bytes": 8388608, "webhook_retry_scale": 0.01, "webhook_takeover_seconds": 60,
        "webhooks": [{"url": "https://diary.example/hooks/photos?token=abc", "events": ["photo.stored", "day.summary"],
                      "projects": ["Bridge 12", "Depot*"], "secret_file": "hook.secret", "repeats": true},
                     {"url": "http://[::1]:8080/x", "events": ["photo.stored"], "secret_file": "/etc/s"}]})");
    ASSERT_EQ(set.webhooks.hooks.size(), 2u);
    const WebhookConfig& first = set.webhooks.hooks[0];
    EXPECT_EQ(first.url, "https://diary.example/hooks/photos?token=abc");
    EXPECT_TRUE(first.wants("day.summary"));
    EXPECT_EQ(first.projects, (std::vector<std::string>{"Bridge 12", "Depot*"}));
    EXPECT_TRUE(first.repeats);
    EXPECT_FALSE(set.webhooks.hooks[1].repeats);
    EXPECT_FALSE(set.webhooks.hooks[1].wants("day.summary"));
    EXPECT_EQ(set.webhooks.summary_time, "18:30");
    EXPECT_EQ(set.webhooks.instance, "site-a.1");
    EXPECT_EQ(set.webhooks.retry_scale, 0.01);
    // Catches a key that the parser takes for unknown: it would be collected here and not raise an
    // error.
    EXPECT_TRUE(set.unknown_keys.empty());

    // The array stays open, and every entry below closes it itself, some with further top-level
    // keys after it, which lets one list cover mistakes in a hook and beside it.
    const std::string hook_start = R"({"upload_root": "up", "webhooks": [)";
    // A star may end a project name, as in Depot* above, but not begin one. day.summary is refused
    // for want of webhook_summary_time, though the hook itself is well formed. An unknown key
    // inside a hook is an error, while at the top level it is ignored.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"url": "ftp://x/", "events": ["photo.stored"], "secret_file": "s"}]})", "url"},
        {R"({"url": "https://", "events": ["photo.stored"], "secret_file": "s"}]})", "url"},
        {R"({"url": "https://a b/", "events": ["photo.stored"], "secret_file": "s"}]})", "url"},
        {R"({"url": "https://h:99x/", "events": ["photo.stored"], "secret_file": "s"}]})", "url"},
        {R"({"url": "https://h/", "events": ["photo.deleted"], "secret_file": "s"}]})", "unknown event"},
        {R"({"url": "https://h/", "events": [], "secret_file": "s"}]})", "events"},
        {R"({"url": "https://h/", "secret_file": "s"}]})", "events"},
        {R"({"url": "https://h/", "events": ["photo.stored"]}]})", "secret_file"},
        {R"({"url": "https://h/", "events": ["photo.stored"], "secret_file": "s", "projects": ["*x"]}]})", "'*'"},
        {R"({"url": "https://h/", "events": ["photo.stored"], "secret_file": "s", "projects": "Bridge"}]})", "projects"},
        {R"({"url": "https://h/", "events": ["photo.stored"], "secret_file": "s", "secret": "x"}]})", "unknown key"},
        {R"({"url": "https://h/", "events": ["day.summary"], "secret_file": "s"}]})", "webhook_summary_time"},
        {R"({"url": "https://h/", "events": ["photo.stored"], "secret_file": "s"}], "webhook_summary_time": "24:00"})", "HH:MM"},
        {R"({"url": "https://h/", "events": ["photo.stored"], "secret_file": "s"}], "webhook_retry_scale": 0})", "scale"},
        {R"({"url": "https://h/", "events": ["photo.stored"], "secret_file": "s"}], "instance": "../x"})", "instance"},
        {R"({"url": "https://h/", "events": ["photo.stored"], "secret_file": "s"}], "webhook_outbox_max_bytes": 1024})", "outbox"},
    };
    for (const auto& [text, mentions] : bad) {
        try {
            parse_config(hook_start + text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("token=abc"), std::string::npos);
        }
    }
    // A URL's query (a token, often) is not repeated in the error.
    try {
        // The port x makes this URL invalid, so the error concerns the very URL that carries the
        // token.
        parse_config(hook_start + R"({"url": "https://h:x/?token=abc", "events": ["photo.stored"], "secret_file": "s"}]})");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("token=abc"), std::string::npos) << e.what();
    }
}

TEST(Config, WebhookSecretsAreReadButNeverShown)
{
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("photo-intake-secret-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // file is complete before its path is returned.
    auto write = [&](const char* name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    };
    // After the prefix come 32 base64 characters, 4 for every 3 bytes, which makes 24 bytes. The
    // line break at the end must not count.
    EXPECT_EQ(read_webhook_secret(write("good", "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo\n")).size(), 24u);
    // The name serves as file name and as the text looked for in the error. In turn the files lack
    // the prefix, hold characters outside base64, decode to just 5 bytes, and are empty.
    for (const auto& [name, text] : std::vector<std::pair<const char*, std::string>>{
             {"bare", "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"}, {"notb64", "whsec_not*base64!!"}, {"short", "whsec_c2hvcnQ="},
             {"empty", ""}}) {
        try {
            read_webhook_secret(write(name, text));
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
            // The last six characters stand for the secret. For an empty text size() - 6 would
            // wrap round to a huge position and substr would throw std::out_of_range.
            if (!text.empty()) {
                EXPECT_EQ(std::string(e.what()).find(text.substr(text.size() - 6)), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_THROW(read_webhook_secret(dir / "missing"), std::runtime_error);
    fs::remove_all(dir);
}

TEST(Config, ReadingNamesTheFile)
{
    auto folder = std::filesystem::temp_directory_path() / "photo-intake-config-test";
    std::filesystem::create_directories(folder);
    auto missing = folder / "nothing-here.json";
    try {
        read_config(missing);
        ADD_FAILURE() << "accepted a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    auto bad = folder / "config.json";
    // Valid JSON without upload_root, so the failure lies in the content; the message has to carry
    // the path as well as the key.
    std::ofstream(bad) << "{\"port\": 1}";
    try {
        read_config(bad);
        ADD_FAILURE() << "accepted a file without upload_root";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("upload_root"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
