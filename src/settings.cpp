#include "settings.h"

#include "text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

long long port_from_json(const json& value)
{
    auto bad = [&] { return std::runtime_error("config.json: \"port\" is not a whole number: " + value.dump()); };
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<long long>::max()))
            throw bad();
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());  // 5001.9 -> 5001, -3.5 -> -3
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            throw bad();
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        std::string s = trimmed(value.get<std::string>());
        std::size_t i = 0;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negative = s[i++] == '-';
        if (i == s.size())
            throw bad();
        long long n = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9')
                throw bad();
            if (n > (std::numeric_limits<long long>::max() - 9) / 10)
                throw bad();
            n = n * 10 + (s[i] - '0');
        }
        return negative ? -n : n;
    }
    throw bad();
}

}  // namespace

Config parse_config(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded())
        throw std::runtime_error("config.json is not valid JSON");
    if (!doc.is_object())
        throw std::runtime_error("config.json does not hold a JSON object");
    auto root = doc.find("upload_root");
    if (root == doc.end())
        throw std::runtime_error("config.json has no \"upload_root\"");
    if (!root->is_string())
        throw std::runtime_error("config.json: \"upload_root\" is not a string: " + root->dump());

    Config config;
    config.upload_root = root->get<std::string>();
    if (auto port = doc.find("port"); port != doc.end())
        config.port = port_from_json(*port);
    return config;
}

Config read_config(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("cannot read " + path.string());
    try {
        return parse_config(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

namespace {

fs::path executable_folder()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw std::runtime_error("cannot find the running executable: " + ec.message());
    return exe.parent_path();
}

}  // namespace

void load_settings()
{
    BASE_DIR = executable_folder();
    CONFIG_PATH = BASE_DIR / "config.json";
    Config config = read_config(CONFIG_PATH);
    UPLOAD_ROOT = config.upload_root;
    PORT = config.port;
    USERS_PATH = BASE_DIR / "users.json";
}
