// photo-intake-thumb: makes the gallery's two JPEGs of one photo, in a
// process of its own that can do nothing else. The only program of the
// project that decodes images (and the only one linked against libvips).
//
//   photo-intake-thumb [--memory-mb N] [--seconds N] [--max-pixels N]
//     fd 0  the photo, open for reading
//     fd 1  the 256 px thumbnail (JPEG) is written here
//     fd 3  the 1280 px preview (JPEG) is written here
//     fd 2  one line saying why, when it fails
//
// Exit status: 0 made; 2 refused (not an image it decodes, too many
// pixels); 3 the decode failed; 64 usage. Killed by a signal: it broke a
// limit (address space, CPU) or made a system call outside its allow-list.
//
// Order matters: limits first, then libvips and every module it loads, a
// warm-up that touches the save path and the thread pool, and only then the
// seccomp allow-list, before a byte of the photo is read.

#include <seccomp.h>
#include <vips/vips.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int EXIT_REFUSED = 2;
constexpr int EXIT_DECODE = 3;
constexpr int EXIT_USAGE = 64;
constexpr int THUMB_FD = 1;
constexpr int PREVIEW_FD = 3;
constexpr int THUMB_PX = 256;
constexpr int PREVIEW_PX = 1280;

[[noreturn]] void fail(int status, const std::string& why)
{
    std::string line = "photo-intake-thumb: " + why + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    std::_Exit(status);
}

void limit(int resource, rlim_t value, const char* name)
{
    rlimit r{value, value};
    if (::setrlimit(resource, &r) != 0)
        fail(EXIT_USAGE, std::string("cannot set ") + name + ": " + std::strerror(errno));
}

// The loaders it may use: formats cameras and phones send. Everything else
// (SVG, PDF, ImageMagick, TIFF, ...) is refused before decoding.
bool allowed_loader(std::string_view name)
{
    for (std::string_view ok : {"VipsForeignLoadJpegSource", "VipsForeignLoadHeifSource", "VipsForeignLoadPngSource",
                                "VipsForeignLoadWebpSource", "VipsForeignLoadGifSource"})
        if (name == ok)
            return true;
    return false;
}

// What the decode and the encode need once libvips is loaded: memory,
// threads of this process (never a new one), reading and writing open
// descriptors, the clock, signals to itself. Opening anything is refused
// with EACCES (a late lookup fails cleanly); anything else kills.
void apply_seccomp()
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail(EXIT_USAGE, "cannot set no_new_privs");
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx)
        fail(EXIT_USAGE, "seccomp_init failed");
    const char* allowed[] = {
        "read", "write", "readv", "writev", "pread64", "pwrite64", "lseek", "close", "fstat", "newfstatat", "statx",
        "fcntl", "dup", "mmap", "munmap", "mremap", "mprotect", "brk", "madvise", "futex", "set_robust_list",
        "get_robust_list", "rseq", "exit", "exit_group", "rt_sigprocmask", "rt_sigaction", "rt_sigreturn", "sigaltstack",
        "gettid", "getpid", "getppid", "tgkill", "sched_yield", "sched_getaffinity", "clock_gettime",
        "clock_nanosleep", "nanosleep", "gettimeofday", "getrandom", "sysinfo", "uname", "prlimit64", "getrlimit",
        "restart_syscall", "poll", "ppoll", "eventfd2", "pipe2", "getuid", "geteuid", "getgid", "getegid",
        "membarrier", "ftruncate"};
    bool ok = true;
    for (const char* name : allowed) {
        int nr = seccomp_syscall_resolve_name(name);
        if (nr != __NR_SCMP_ERROR)
            ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0;
    }
    // Threads only: clone must carry CLONE_THREAD (no fork); clone3, whose
    // flags a filter cannot see, answers ENOSYS so that glibc uses clone.
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    // GLib names its worker threads; nothing else of prctl.
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)) == 0;
    for (const char* name : {"open", "openat", "openat2", "access", "faccessat", "faccessat2", "readlink", "stat",
                             "lstat", "ioctl", "socket", "getdents64", "getpeername", "getsockname"}) {
        int nr = seccomp_syscall_resolve_name(name);
        if (nr != __NR_SCMP_ERROR)
            ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), nr, 0) == 0;
    }
    if (!ok || seccomp_load(ctx) != 0)
        fail(EXIT_USAGE, "cannot load the seccomp filter");
    seccomp_release(ctx);
}

std::string vips_reason()
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    for (char& c : text)
        if (c == '\n' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    if (text.size() > 300)
        text.resize(300);
    return text;
}

// Encodes `image` as JPEG to descriptor `fd`.
bool save_jpeg(VipsImage* image, int fd)
{
    VipsTarget* target = vips_target_new_to_descriptor(fd);
    if (!target)
        return false;
    int result = vips_jpegsave_target(image, target, "Q", 80, "strip", TRUE, "optimize_coding", TRUE, nullptr);
    if (result == 0)
        result = vips_target_end(target);
    g_object_unref(target);
    return result == 0;
}

// Touches what a real run needs before the filter is on: the JPEG saver,
// the resampler, the thread pool.
void warm_up()
{
    VipsImage* black = nullptr;
    VipsImage* small = nullptr;
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_black(&black, 64, 64, "bands", 3, nullptr) != 0 ||
        vips_thumbnail_image(black, &small, 16, "height", 16, nullptr) != 0 ||
        vips_jpegsave_buffer(small, &buffer, &length, "Q", 80, nullptr) != 0)
        fail(EXIT_USAGE, "warm-up failed: " + vips_reason());
    g_free(buffer);
    g_object_unref(small);
    g_object_unref(black);
}

long long number_argument(int& i, int argc, char** argv)
{
    if (i + 1 >= argc)
        fail(EXIT_USAGE, std::string(argv[i]) + " needs a number");
    char* end = nullptr;
    long long value = std::strtoll(argv[++i], &end, 10);
    if (!end || *end || value <= 0)
        fail(EXIT_USAGE, std::string(argv[i - 1]) + " needs a positive number");
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    long long memory_mb = 1024, seconds = 20, max_pixels = 120'000'000;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--memory-mb")
            memory_mb = number_argument(i, argc, argv);
        else if (arg == "--seconds")
            seconds = number_argument(i, argc, argv);
        else if (arg == "--max-pixels")
            max_pixels = number_argument(i, argc, argv);
        else
            fail(EXIT_USAGE, "unknown argument " + std::string(arg));
    }

    // Thumbnails give way to uploads: a low CPU priority.
    if (::setpriority(PRIO_PROCESS, 0, 10) != 0)
        fail(EXIT_USAGE, std::string("cannot lower the priority: ") + std::strerror(errno));
    limit(RLIMIT_AS, static_cast<rlim_t>(memory_mb) * 1024 * 1024, "RLIMIT_AS");
    limit(RLIMIT_CPU, static_cast<rlim_t>(seconds), "RLIMIT_CPU");
    limit(RLIMIT_FSIZE, 16u * 1024 * 1024, "RLIMIT_FSIZE");
    limit(RLIMIT_CORE, 0, "RLIMIT_CORE");
    limit(RLIMIT_NOFILE, 32, "RLIMIT_NOFILE");

    ::setenv("VIPS_CONCURRENCY", "1", 1);
    ::setenv("VIPS_BLOCK_UNTRUSTED", "1", 1);
    if (VIPS_INIT(argv[0]) != 0)
        fail(EXIT_USAGE, "libvips would not start: " + vips_reason());
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    warm_up();

    apply_seccomp();

    VipsSource* source = vips_source_new_from_descriptor(0);
    if (!source)
        fail(EXIT_DECODE, "cannot read the photo: " + vips_reason());
    const char* loader = vips_foreign_find_load_source(source);
    if (!loader) {
        vips_error_clear();
        fail(EXIT_REFUSED, "not an image this program decodes");
    }
    if (!allowed_loader(loader))
        fail(EXIT_REFUSED, std::string("refused format (") + loader + ")");

    // The header only: the declared size is checked before any decoding.
    VipsImage* header = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!header)
        fail(EXIT_DECODE, "unreadable header: " + vips_reason());
    long long pixels = static_cast<long long>(vips_image_get_width(header)) * vips_image_get_height(header);
    g_object_unref(header);
    if (pixels <= 0 || pixels > max_pixels)
        fail(EXIT_REFUSED, "declares " + std::to_string(pixels) + " pixels, more than " + std::to_string(max_pixels));

    // One decode, at the preview's size (the JPEG loader shrinks while it
    // decodes; libvips takes HEIF's embedded thumbnail when it is big enough),
    // and the thumbnail from that.
    VipsImage* preview = nullptr;
    if (vips_thumbnail_source(source, &preview, PREVIEW_PX, "option_string", "fail_on=truncated", "height",
                              PREVIEW_PX, "size", VIPS_SIZE_DOWN, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0)
        fail(EXIT_DECODE, "cannot decode: " + vips_reason());
    // Kept in memory: both outputs read it, and the source is decoded once.
    VipsImage* decoded = vips_image_copy_memory(preview);
    g_object_unref(preview);
    if (!decoded)
        fail(EXIT_DECODE, "cannot decode: " + vips_reason());
    VipsImage* thumb = nullptr;
    if (vips_thumbnail_image(decoded, &thumb, THUMB_PX, "height", THUMB_PX, "size", VIPS_SIZE_DOWN, nullptr) != 0)
        fail(EXIT_DECODE, "cannot shrink: " + vips_reason());
    if (!save_jpeg(thumb, THUMB_FD) || !save_jpeg(decoded, PREVIEW_FD))
        fail(EXIT_DECODE, "cannot encode: " + vips_reason());
    g_object_unref(thumb);
    g_object_unref(decoded);
    g_object_unref(source);
    // No vips_shutdown: the process ends here, and its teardown would only
    // widen what the filter must allow.
    std::_Exit(0);
}
