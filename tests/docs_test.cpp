// What the service says and counts is in its documentation: every refusal's
// text and code, every config.json key, every metric. A new one that nobody
// documented fails here, not in an app developer's first day.
#include "metrics.h"
#include "refusal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& all_docs()
{
    static const std::string docs = [] {
        std::string all;
        for (const char* file : {"README.md", "docs/operators.md", "docs/app-developers.md", "docs/architecture.md",
                                 "docs/openapi.yaml"})
            all += read_text(std::string(PHOTO_INTAKE_SOURCE_DIR) + "/" + file) + "\n";
        return all;
    }();
    return docs;
}

bool documented(const std::string& text)
{
    return all_docs().find(text) != std::string::npos;
}

// A message as a JSON string in an example body shows its quotes escaped.
std::string json_escaped(std::string text)
{
    for (std::size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 2)
        text.insert(at, "\\");
    return text;
}

}  // namespace

TEST(Docs, EveryRefusalTextAndCodeIsDocumented)
{
    for (const RefusalRow& row : REFUSALS) {
        std::string message = row.message;
        EXPECT_TRUE(documented(message) || documented(json_escaped(message))) << "refusal text: " << message;
        EXPECT_TRUE(documented("`" + std::string(row.label) + "`")) << "refusal code: " << row.label;
    }
}

TEST(Docs, EveryConfigKeyIsDocumented)
{
    // The keys config.json may hold, as the settings reader lists them.
    std::string source = read_text(std::string(PHOTO_INTAKE_SOURCE_DIR) + "/src/app/settings.cpp");
    std::size_t begin = source.find("KNOWN[] = {");
    ASSERT_NE(begin, std::string::npos);
    std::string list = source.substr(begin, source.find("};", begin) - begin);
    std::regex key("\"([a-z_0-9]+)\"");
    std::size_t keys = 0;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), key); it != std::sregex_iterator(); ++it, ++keys)
        EXPECT_TRUE(documented("`" + (*it)[1].str() + "`")) << "config key: " << (*it)[1].str();
    EXPECT_GT(keys, 10u);
}

TEST(Docs, EveryMetricIsDocumented)
{
    std::string text = metrics_text(StoreFree{true, 1, 1, 1});
    std::regex type_line("^# TYPE ([a-z_0-9]+) ", std::regex::multiline);
    std::size_t metrics = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), type_line); it != std::sregex_iterator();
         ++it, ++metrics)
        EXPECT_TRUE(documented((*it)[1].str())) << "metric: " << (*it)[1].str();
    EXPECT_GT(metrics, 10u);
}
