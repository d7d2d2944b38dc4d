#include "registry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in a folder, less the registry's lock file, which every save
// creates once and leaves.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != ".users.json.lock")
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Registry : public ::testing::Test {
protected:
    fs::path folder;
    fs::path users_path;
    std::unique_ptr<::Registry> registry;
    void SetUp() override
    {
        folder = fs::temp_directory_path() /
                 ("photo-intake-registry-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        use(folder / "users.json");
    }
    void TearDown() override { fs::remove_all(folder); }

    void use(const fs::path& file)
    {
        users_path = file;
        registry = std::make_unique<::Registry>(RegistryFile{file, std::chrono::seconds(10)});
    }
    void record_device(const std::string& id, const std::string& user, const std::string& label)
    {
        registry->record_device(id, user, label);
    }
    std::vector<DeviceEntry> load_users() const { return ::load_users(registry->file()); }
    void save_users(const std::vector<DeviceEntry>& entries) const { ::save_users(registry->file(), entries); }
};

// One device, as the file must look byte for byte.
std::string one_device(const std::string& id, const std::string& user, const std::string& label)
{
    return "{\n  \"users\": [\n    {\n      \"device_id\": \"" + id + "\",\n      \"username\": \"" + user +
           "\",\n      \"device_label\": \"" + label + "\"\n    }\n  ]\n}";
}

struct LoadCase {
    const char* what;
    std::string bytes;  // "<none>": no file
    std::vector<DeviceEntry> entries;
    bool readable = true;
};

TEST_F(Registry, LoadTable)
{
    const LoadCase cases[] = {
        {"missing file", "<none>", {}},
        {"current form", R"({"users": [{"device_id": "a1", "username": "Ana", "device_label": "Cam 7"}]})",
         {{"a1", "Ana", "Cam 7"}}},
        {"older form", R"({"users": ["a1", "b2"]})", {{"a1", "", ""}, {"b2", "", ""}}},
        {"empty list", R"({"users": []})", {}},
        {"empty object", "{}", {}},
        {"entries kept as read, untrimmed and repeated",
         R"({"users": [{"device_id": " a1 "}, {"device_id": "a1", "username": null}, {"device_id": ""}]})",
         {{" a1 ", "", ""}, {"a1", "", ""}, {"", "", ""}}},
        {"hand-edited values become their JSON text",
         R"({"users": [{"device_id": 42, "username": true, "device_label": {"a": [1]}}]})",
         {{"42", "true", "{\"a\":[1]}"}}},
        {"extra keys ignored", R"({"users": [{"device_id": "a1", "colour": "red"}], "v": 2})", {{"a1", "", ""}}},
        {"mixed strings and objects", R"({"users": ["a1", {"device_id": "b2", "username": "B"}]})",
         {{"a1", "", ""}, {"b2", "B", ""}}},
        {"byte-order mark (Windows editors)", "\xEF\xBB\xBF{\"users\": [\"a1\"]}", {{"a1", "", ""}}},
        {"syntax error", R"({"users": [)", {}, false},
        {"empty file", "", {}, false},
        {"top level array", R"(["a1"])", {}, false},
        {"users not an array", R"({"users": {"a1": 1}})", {}, false},
        {"element neither string nor object", R"({"users": ["a1", 7]})", {}, false},
        {"a list as an element", R"({"users": ["a1", ["b2"]]})", {}, false},
        {"null as an element", R"({"users": [null]})", {}, false},
        {"users given twice: the last counts", R"({"users": ["a1"], "users": ["b2"]})", {{"b2", "", ""}}},
        {"a key given twice: the last counts", R"({"users": [{"device_id": "a1", "device_id": "b2"}]})", {{"b2", "", ""}}},
        {"nested values beside the entry", R"({"users": [{"device_id": "a1", "x": {"y": [1, {"z": 2}]}}], "v": [[1]]})",
         {{"a1", "", ""}}},
        {"a bare string", R"("users")", {}, false},
        {"other content without users", R"({"devices": ["a1"]})", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(users_path);
        if (c.bytes != "<none>")
            put(users_path, c.bytes);
        EXPECT_EQ(load_users(), c.entries);
        if (c.bytes != "<none>") {
            RegistryRead read = parse_registry(c.bytes);
            EXPECT_EQ(read.readable, c.readable);
            EXPECT_EQ(read.entries, c.entries);
        }
    }
}

struct Registration {
    const char* what;
    std::string before;  // "<none>": no file
    std::vector<DeviceEntry> calls;
    std::string after;
};

TEST_F(Registry, RegistrationsWriteExactBytes)
{
    const Registration cases[] = {
        {"first registration creates the file", "<none>", {{"a1", "Ana", "Cam 7"}}, one_device("a1", "Ana", "Cam 7")},
        {"older form rewritten in current form", R"({"users": ["a1", "b2"]})", {{"c3", "C", ""}},
         "{\n  \"users\": [\n    {\n      \"device_id\": \"a1\",\n      \"username\": \"\",\n      \"device_label\": \"\"\n"
         "    },\n    {\n      \"device_id\": \"b2\",\n      \"username\": \"\",\n      \"device_label\": \"\"\n    },\n"
         "    {\n      \"device_id\": \"c3\",\n      \"username\": \"C\",\n      \"device_label\": \"\"\n    }\n  ]\n}"},
        {"empty username and label keep the stored ones", one_device("a1", "Ana", "Cam 7"), {{"a1", "", ""}},
         one_device("a1", "Ana", "Cam 7")},
        {"non-empty values replace", one_device("a1", "Ana", "Cam 7"), {{"a1", "Bo", "Cam 8"}},
         one_device("a1", "Bo", "Cam 8")},
        {"first duplicate refreshed, second dropped",
         R"({"users": [{"device_id": "a1", "username": "first"}, {"device_id": "a1", "username": "second"}]})",
         {{"a1", "", "L"}}, one_device("a1", "first", "L")},
        {"blank ids dropped, values trimmed",
         R"({"users": [{"device_id": "  "}, {"device_id": " a1 ", "username": " Ana ", "device_label": null}]})",
         {{"a1", "", ""}}, one_device("a1", "Ana", "")},
        {"non-ASCII as lower-case escapes", "<none>", {{"a1", "Zoë Ødegård", "Kamera ½"}},
         one_device("a1", "Zo\\u00eb \\u00d8deg\\u00e5rd", "Kamera \\u00bd")},
        {"astral characters as surrogate pairs", "<none>", {{"a1", "\xF0\x9F\x93\xB7", ""}},
         one_device("a1", "\\ud83d\\udcf7", "")},
        {"quotes, backslash and solidus", "<none>", {{"a1", "say \"hi\"", "C:\\cams/7"}},
         one_device("a1", "say \\\"hi\\\"", "C:\\\\cams/7")},
        {"control characters", "<none>", {{"a1", "a\bb\fc\x01" "d\x1f" "e\x7f", "l\x0bm"}},
         one_device("a1", "a\\bb\\fc\\u0001d\\u001fe\\u007f", "l\\u000bm")},
        {"byte-order mark dropped on save", "\xEF\xBB\xBF" + one_device("a1", "Ana", ""), {{"a1", "", ""}},
         one_device("a1", "Ana", "")},
        {"hand-edited number kept as text", R"({"users": [{"device_id": 42, "username": 7}]})", {{"42", "", "x"}},
         one_device("42", "7", "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(users_path);
        if (c.before != "<none>")
            put(users_path, c.before);
        for (const auto& call : c.calls)
            record_device(call.device_id, call.username, call.device_label);
        EXPECT_EQ(slurp(users_path), c.after);
        std::vector<std::string> expected = {"users.json"};
        EXPECT_EQ(names_in(folder), expected);  // no temporary file left, nothing set aside
    }
}

TEST_F(Registry, EmptyListAndReadBack)
{
    save_users({});
    EXPECT_EQ(slurp(users_path), "{\n  \"users\": []\n}");
    record_device("a1", "Zoë 📷", "");
    EXPECT_EQ(load_users(), (std::vector<DeviceEntry>{{"a1", "Zoë 📷", ""}}));
}

TEST_F(Registry, EmptyIdTouchesNothing)
{
    record_device("", "Ana", "Cam");
    EXPECT_FALSE(fs::exists(users_path));
}

// A registration that changes nothing still rewrites the file, in place:
// the same bytes over the same bytes, which the last save made durable. A
// change replaces the file with a new one again.
TEST_F(Registry, UnchangedDeviceStillRewritesTheFile)
{
    record_device("a1", "Ana", "Cam 7");
    const std::string before = slurp(users_path);
    struct stat first {};
    ::stat(users_path.c_str(), &first);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the file system's clock tick

    record_device("a1", "Ana", "Cam 7");
    record_device("a1", "", "");  // empty values keep the stored ones: no change either
    struct stat second {};
    ::stat(users_path.c_str(), &second);
    EXPECT_EQ(slurp(users_path), before);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_TRUE(second.st_mtim.tv_sec != first.st_mtim.tv_sec || second.st_mtim.tv_nsec != first.st_mtim.tv_nsec);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"users.json"});

    record_device("a1", "Ana", "Cam 8");
    struct stat third {};
    ::stat(users_path.c_str(), &third);
    EXPECT_NE(third.st_ino, first.st_ino);  // a new file took the old one's place
    EXPECT_EQ(slurp(users_path), one_device("a1", "Ana", "Cam 8"));

    // A file this process did not write last is read and replaced, even for
    // an unchanged device: an operator's edit is normalised as before.
    {
        std::ofstream edited(users_path, std::ios::binary | std::ios::trunc);
        edited << R"({"users": [{"device_id": "a1", "username": "Ana", "device_label": "Cam 8"}]})";
    }
    record_device("a1", "Ana", "Cam 8");
    EXPECT_EQ(slurp(users_path), one_device("a1", "Ana", "Cam 8"));
}

TEST_F(Registry, EmptyFileIsAnEmptyRegistryNotSetAside)
{
    for (const char* empty : {"", "\n", "  \r\n"}) {
        put(users_path, empty);
        testing::internal::CaptureStderr();
        record_device("a1", "Ana", "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(slurp(users_path), one_device("a1", "Ana", ""));
        EXPECT_EQ(names_in(folder).size(), 1u);  // nothing kept aside
    }
}

TEST_F(Registry, UnreadableFileIsSetAsideWithItsBytes)
{
    const std::string original = "{\"users\": [\"a1\", {\"device_id\": \"b2\"}, 17] \xff";
    put(users_path, original);
    std::uint64_t set_aside_before = registry_set_asides();
    EXPECT_TRUE(load_users().empty());
    EXPECT_EQ(names_in(folder).size(), 1u);  // reading alone changes nothing
    testing::internal::CaptureStderr();
    record_device("c3", "C", "");
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(slurp(users_path), one_device("c3", "C", ""));
    auto names = names_in(folder);
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(names[1].starts_with("users.json.unreadable-")) << names[1];
    EXPECT_EQ(slurp(folder / names[1]), original);
    EXPECT_NE(err.find(names[1]), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(registry_set_asides(), set_aside_before + 1);  // counted for /metrics and the status page

    // A second bad file in the same millisecond never overwrites the first.
    put(users_path, "garbage");
    record_device("d4", "", "");
    put(users_path, "more garbage");
    record_device("e5", "", "");
    names = names_in(folder);
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(slurp(folder / names[1]), original);
}

// What cannot be read is never taken for an empty registry: the upload
// fails and the file stays as it is. Only bytes that are no registry (here
// nested past any registry's depth) are set aside and replaced.
TEST_F(Registry, ReadErrorsFailWhileBadContentIsSetAside)
{
    const std::string deep = "{\"users\": [{\"device_id\": " + std::string(100000, '[') + std::string(100000, ']') + "}]}";
    const std::string deep_name = "{\"users\": [{\"device_id\": \"a\", \"username\": " +
                                  [] { std::string s; for (int i = 0; i < 100000; ++i) s += "{\"a\":"; return s; }() + "1" +
                                  std::string(100000, '}') + "}]}";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool set_aside;  // false: record_device throws and changes nothing
    };
    const Case cases[] = {
        {"a directory in its place", [&] { fs::create_directory(users_path); }, false},
        {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(users_path.c_str(), 0644), 0); }, false},
        {"an array nested 100,000 deep", [&] { put(users_path, deep); }, true},
        {"an object chain 100,000 deep", [&] { put(users_path, deep_name); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make();
        auto before = names_in(folder);
        testing::internal::CaptureStderr();
        if (c.set_aside) {
            EXPECT_NO_THROW(record_device("n1", "N", ""));
            EXPECT_EQ(slurp(users_path), one_device("n1", "N", ""));
            EXPECT_EQ(names_in(folder).size(), 2u);
        } else {
            EXPECT_THROW(record_device("n1", "N", ""), std::exception);
            EXPECT_EQ(names_in(folder), before);
            EXPECT_FALSE(fs::is_regular_file(users_path));
        }
        testing::internal::GetCapturedStderr();
    }
}

// Mode 000 reads as EACCES only for someone other than root: a child
// process takes another user's identity to see it.
TEST_F(Registry, UnreadableModeFailsAndIsLeftAlone)
{
    put(users_path, one_device("a1", "Ana", ""));
    ::chmod(users_path.c_str(), 0);
    if (::geteuid() == 0) {
        ::chmod(folder.c_str(), 0777);
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            try {
                record_device("b2", "Bo", "");
            } catch (const std::system_error& e) {
                ::_exit(e.code().value() == EACCES ? 0 : 3);
            } catch (...) {
                ::_exit(4);
            }
            ::_exit(5);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_THROW(record_device("b2", "Bo", ""), std::system_error);
    }
    ::chmod(users_path.c_str(), 0644);
    EXPECT_EQ(slurp(users_path), one_device("a1", "Ana", ""));
    auto names = names_in(folder);
    EXPECT_EQ(names, std::vector<std::string>{"users.json"});
}

// What this process wrote last is not parsed again, so every other version
// of the file must be told from it: an edit in place that keeps the size and
// the modification time, a replacement, a link pointed elsewhere.
TEST_F(Registry, EditsMadeWhileRunningAreRead)
{
    record_device("a1", "Ana", "");
    record_device("b2", "Bo", "");  // a save from what this process wrote

    // In place, same size, the modification time put back.
    struct stat before {};
    ::stat(users_path.c_str(), &before);
    std::string edited = slurp(users_path);
    edited.replace(edited.find("Ana"), 3, "Eva");
    {
        std::fstream f(users_path, std::ios::in | std::ios::out | std::ios::binary);
        f.write(edited.data(), static_cast<std::streamsize>(edited.size()));
    }
    timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, users_path.c_str(), times, 0);
    record_device("c3", "", "");
    EXPECT_EQ(load_users(), (std::vector<DeviceEntry>{{"a1", "Eva", ""}, {"b2", "Bo", ""}, {"c3", "", ""}}));

    // Replaced by a rename.
    put(folder / "new.json", one_device("z9", "Zed", ""));
    fs::rename(folder / "new.json", users_path);
    record_device("d4", "", "");
    EXPECT_EQ(load_users(), (std::vector<DeviceEntry>{{"z9", "Zed", ""}, {"d4", "", ""}}));

    // The link's target swapped for another file.
    fs::create_directories(folder / "state");
    put(folder / "state" / "one.json", one_device("o1", "", ""));
    put(folder / "state" / "two.json", one_device("t2", "", ""));
    fs::remove(users_path);
    fs::create_symlink("state/one.json", users_path);
    record_device("e5", "", "");
    fs::remove(users_path);
    fs::create_symlink("state/two.json", users_path);
    record_device("f6", "", "");
    EXPECT_EQ(load_users(), (std::vector<DeviceEntry>{{"t2", "", ""}, {"f6", "", ""}}));
    EXPECT_EQ(slurp(folder / "state" / "two.json"), registry_text(load_users()));
}

TEST_F(Registry, SymlinkedFileIsReplacedBehindTheLink)
{
    fs::create_directories(folder / "state");
    fs::create_symlink("state/users.json", users_path);  // dangling until the first save
    record_device("a1", "Ana", "");
    EXPECT_TRUE(fs::is_symlink(users_path));
    EXPECT_EQ(slurp(folder / "state" / "users.json"), one_device("a1", "Ana", ""));
    record_device("b2", "Bo", "");
    EXPECT_TRUE(fs::is_symlink(users_path));
    EXPECT_EQ(load_users().size(), 2u);
}

TEST_F(Registry, ConcurrentRegistrationsLoseNothing)
{
    std::atomic<bool> writing{true};
    std::atomic<int> unparsable{0}, polls{0};
    std::thread reader([&] {
        while (writing) {
            if (fs::exists(users_path)) {
                ++polls;
                if (!parse_registry(slurp(users_path)).readable)
                    ++unparsable;
            }
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 64; ++i)
        writers.emplace_back([&, i] {
            try {
                for (int k = 0; k < 5; ++k)  // repeats of the same device, with changing labels
                    record_device("dev-" + std::to_string(i), "user " + std::to_string(i),
                                  "label " + std::to_string(k));
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : writers)
        t.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(unparsable, 0) << "of " << polls << " polls";
    auto users = load_users();
    ASSERT_EQ(users.size(), 64u);
    std::set<std::string> ids;
    for (const auto& u : users) {
        ids.insert(u.device_id);
        EXPECT_EQ(u.device_label, "label 4") << u.device_id;  // each thread's last change wins
    }
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_EQ(names_in(folder).size(), 1u);
}

// A read-only file system stands for a registry that cannot be written: as
// root, file permissions would not stop the write.
TEST_F(Registry, UnwritableFolderFailsAndKeepsTheOldFile)
{
    fs::path mnt = folder / "ro";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    use(mnt / "users.json");
    record_device("a1", "Ana", "");
    const std::string before = slurp(users_path);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);

    EXPECT_THROW(record_device("b2", "Bo", ""), std::system_error);
    EXPECT_EQ(slurp(users_path), before);
    EXPECT_EQ(names_in(mnt), std::vector<std::string>{"users.json"});
    // The lock was released: the next call fails the same way instead of hanging.
    EXPECT_THROW(record_device("b2", "Bo", ""), std::system_error);

    // Disk full: same promise.
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
    {
        std::ofstream filler(mnt / "filler", std::ios::binary);
        std::string block(64 * 1024, 'x');
        for (int i = 0; i < 32 && filler; ++i)
            filler << block;
    }
    EXPECT_THROW(record_device("c3", std::string(8000, 'c'), ""), std::system_error);
    EXPECT_EQ(slurp(users_path), before);
    fs::remove(mnt / "filler");
    EXPECT_EQ(names_in(mnt), std::vector<std::string>{"users.json"});
    record_device("c3", "C", "");
    EXPECT_EQ(load_users().size(), 2u);
    ::umount(mnt.c_str());
}

}  // namespace
