// GET /metrics against the real executable, checked by Prometheus's own
// tools: promtool on a scrape, and a real Prometheus server scraping it.
#include "service_suite.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

// Same split at the last space as the labels need, with HELP and TYPE lines skipped. Looking up a
// missing name with operator[] yields "", which no expected value equals.
std::map<std::string, std::string> samples(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    return out;
}

bool have(const char* tool)
{
    // The shell's exit status is 0 when the tool is on the PATH. The name goes into the command
    // unquoted, so pass only plain fixed names.
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string url_encoded(const std::string& text)
{
    std::string out;
    // Unsigned, because isalnum is undefined for negative values, and so that %02X prints two
    // digits for a byte above 127.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.')
            out += static_cast<char>(c);
        else {
            // Room for the percent sign, two digits and the terminating null: "{" becomes %7B.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The tests share one service and expect the exact counts that prepare's uploads leave, so a test
// that uploaded something itself would upset the others.
class Monitoring : public ServiceSuite<Monitoring> {
public:
    static constexpr const char* tag = "monitoring";
    // Comes back in the scrape as photo_intake_store_reserve_bytes.
    static constexpr const char* extra_keys = R"({"min_free_bytes": 1024})";

    static void prepare()
    {
        // Uploads of every outcome: three stored, two refused, one failed.
        auto post = [](const std::vector<Part>& parts) { return send_request(port, multipart_request(parts)).status; };
        EXPECT_EQ(post({{"project", "P"}, {"device_id", "m1"}, {"file", "aaaa", "a.jpg"}}), 200);
        EXPECT_EQ(post({{"project", "P"}, {"device_id", "m1"}, {"file", "bbbb", "a.jpg"}}), 200);
        // The id is we"ird\id, chosen for the two characters a label has to escape.
        EXPECT_EQ(post({{"project", "P"}, {"device_id", "we\"ird\\id"}, {"device_label", "L"}, {"file", "cc", "a.jpg"}}), 200);
        // Without a project, this is the missing_field refusal; the next has no file and is the
        // no_file one.
        EXPECT_EQ(post({{"device_id", "m1"}, {"file", "x", "a.jpg"}}), 400);
        EXPECT_EQ(post({{"project", "P"}, {"device_id", "m1"}}), 400);
        fs::path registry = base / "app" / "users.json";
        // Moved aside and not deleted, so the devices registered so far are still there once it is
        // put back.
        fs::rename(registry, base / "users.json.kept");
        fs::create_directory(registry);  // cannot be read: 500
        EXPECT_EQ(post({{"project", "P"}, {"device_id", "m2"}, {"file", "x", "a.jpg"}}), 500);
        // The folder has to go first: a file cannot be renamed onto a directory, and the rename
        // would throw.
        fs::remove(registry);
        fs::rename(base / "users.json.kept", registry);
    }
};

TEST_F(Monitoring, CountsWhatWasSent)
{
    HttpReply r = get(port, "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    auto m = samples(r.body);
    EXPECT_EQ(m["photo_intake_uploads_total{outcome=\"stored\"}"], "3");
    EXPECT_EQ(m["photo_intake_uploads_total{outcome=\"refused\"}"], "2");
    EXPECT_EQ(m["photo_intake_uploads_total{outcome=\"failed\"}"], "1");
    EXPECT_EQ(m["photo_intake_upload_refusals_total{reason=\"missing_field\"}"], "1");
    EXPECT_EQ(m["photo_intake_upload_refusals_total{reason=\"no_file\"}"], "1");
    // Every outcome is timed: 3 stored, 2 refused and 1 failed.
    EXPECT_EQ(m["photo_intake_upload_duration_seconds_count"], "6");
    // The files sent hold 4 + 4 + 2 + 1 + 1 = 12 bytes, those of the refused and the failed upload
    // included.
    EXPECT_GE(std::stol(m["photo_intake_received_file_bytes_total"]), 12);
    // m1 counts once for its two photos and the odd id is the second; m2 never got into the
    // registry.
    EXPECT_EQ(m["photo_intake_registry_devices"], "2");
    EXPECT_EQ(m["photo_intake_uploads_in_flight"], "0");
    EXPECT_EQ(m["photo_intake_store_reserve_bytes"], "1024");
    EXPECT_GT(std::stod(m["photo_intake_store_free_bytes"]), 0);
    EXPECT_EQ(m.count("photo_intake_device_last_upload_timestamp_seconds{device_id=\"m1\"}"), 1u);
    // Unescaped from C++, the label reads we\"ird\\id: one backslash put before the quote and one
    // before the backslash.
    EXPECT_EQ(m.count("photo_intake_device_last_upload_timestamp_seconds{device_id=\"we\\\"ird\\\\id\"}"), 1u);
    EXPECT_EQ(m.count("photo_intake_device_last_upload_timestamp_seconds{device_id=\"m2\"}"), 0u);  // failed
    for (const char* name : {"process_start_time_seconds", "process_resident_memory_bytes", "process_open_fds",
                             "process_cpu_seconds_total"})
        EXPECT_EQ(m.count(name), 1u) << name;

    HttpReply post = send_request(port, "POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers["allow"], "GET, HEAD");
    EXPECT_EQ(get(port, "/health").body, "{\"status\":\"ok\"}");
}

TEST_F(Monitoring, PromtoolAcceptsTheScrapeAndTheAlertRules)
{
    if (!have("promtool"))
        GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
    fs::path scrape = base / "scrape.txt";
    write_file(scrape, get(port, "/metrics").body);
    // The shell appends the exit status to the output, so one string carries both the verdict to
    // search for and the tool's messages to show on failure.
    std::string out = run_command("promtool check metrics < '" + scrape.string() + "' 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    out = run_command("promtool check rules " PHOTO_INTAKE_SOURCE_DIR "/packaging/prometheus/alerts.yml 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    // Every rule fires in a case made for it (and not in one that is not).
    out = run_command("cd " PHOTO_INTAKE_SOURCE_DIR "/packaging/prometheus && promtool test rules alerts_test.yml 2>&1; "
                      "echo \"exit=$?\"");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    EXPECT_NE(get(port, "/metrics").body.find("photo_intake_build_info{version=\""), std::string::npos);
}

TEST_F(Monitoring, PrometheusScrapesAndAnswersTheCounts)
{
    if (!have("prometheus"))
        GTEST_SKIP() << "prometheus is not installed";
    fs::path dir = base / "prometheus";
    fs::create_directories(dir / "data");
    int web = free_port();
    // Scraping each second lets the first sample arrive well within the wait below.
    write_file(dir / "prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: photo-intake\n"
                                       "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n");
    // The child never returns into the test: execlp replaces it, and if that fails _exit(127) ends
    // it without running the exit handlers or flushing the buffers it inherited from the test
    // process.
    pid_t prometheus = ::fork();
    if (prometheus == 0) {
        std::string log = (dir / "log.txt").string();
        // Opening with "w" empties the log; stderr then opens the same file with "a" so as not to
        // empty it again.
        std::freopen(log.c_str(), "w", stdout);
        std::freopen(log.c_str(), "a", stderr);
        std::string config = "--config.file=" + (dir / "prometheus.yml").string();
        std::string data = "--storage.tsdb.path=" + (dir / "data").string();
        std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(web);
        ::execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Has to come before the kill below: a failed fork gives -1, and kill(-1) would signal every
    // process the user may signal.
    ASSERT_GT(prometheus, 0);
    std::string value;
    const std::string query = url_encoded("photo_intake_uploads_total{outcome=\"stored\"}");
    // Asks every half second until a value comes, for at most 60 seconds. Until the first scrape
    // is stored the query succeeds with an empty result, which is no reason to stop.
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline && value.empty();) {
        std::this_thread::sleep_for(milliseconds(500));
        HttpReply r = get(web, "/api/v1/query?query=" + query);
        // With false, text that is not JSON gives a discarded value and no exception; the server
        // may not be answering yet.
        json answer = json::parse(r.body, nullptr, false);
        // Checked in this order, so the document is indexed only once it is known to be JSON. Each
        // result's value is a pair of time and sample, the sample as text, hence [1] and a string.
        if (r.status == 200 && !answer.is_discarded() && !answer["data"]["result"].empty())
            value = answer["data"]["result"][0]["value"][1].get<std::string>();
    }
    ::kill(prometheus, SIGTERM);
    // Waiting for the exit leaves no zombie behind and lets the log be complete before it is read
    // below.
    int status = 0;
    ::waitpid(prometheus, &status, 0);
    // If the deadline passed, value is still empty and the check fails here with the start of the
    // log.
    EXPECT_EQ(value, "3") << read_file(dir / "log.txt").substr(0, 2000);
}

}  // namespace
