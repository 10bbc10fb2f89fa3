/*
 * Test helpers: temporary folders removed with their contents, whole-file reads and writes, and
 * starting the built tool as a child process. tool_invocation builds argv and the environment
 * before fork. running_tool forks, wires the child's standard descriptors to pipes or a
 * pseudo-terminal, applies limits and a user switch, then execs. finish() reads both pipes and
 * reaps the child, and run_tool joins the two. tool_path and tool_for_everyone are worked out once
 * per process and shared by every later run.
 */
#include "support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The user and group an unprivileged run switches to, unless no_new_processes selects
// SINGLE_PROCESS_ID.
const uid_t UNPRIVILEGED_ID = 65534;
// A user of its own for a run that may start no process: the limit counts every process of the
// user, and another test's run as UNPRIVILEGED_ID at the same time would make even the tool's
// own start fail.
const uid_t SINGLE_PROCESS_ID = 65533;
// Past the longest a run may wait for the log (10 minutes): the last of a long queue on a busy
// machine is slow, not stuck.
const int RUN_TIMEOUT_SECONDS = 700;

// Splits on whitespace, so an empty or blank runner gives no words, which is how a run without a
// runner is recognised.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// Removes path and everything below it, folders a test made read-only included.
void remove_tree(const std::string& path) {
    namespace fs = std::filesystem;
    // Errors are ignored throughout, so a path that is already gone is no failure.
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    // Only real folders are opened up: fs::permissions follows symlinks by default and would
    // otherwise change a target outside the tree.
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    // Runs after the permissions pass, because removing an entry needs write and search rights on
    // the folder holding it.
    fs::remove_all(path, ignored);
}

} // namespace

scratch_dir::scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tolmarik-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer rather
    // than the string's data.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
    // mkdtemp creates the folder with mode 0700; 0755 lets a run as another user enter it.
    chmod(path_.c_str(), 0755);
}

scratch_dir::~scratch_dir() {
    remove_tree(path_);
}

void write_file(const std::string& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Checked after the write, so a file that could not be opened and a failed write both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// lstat, so a dangling symlink still counts as present.
bool file_exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Made absolute against the folder the suite started in: the tool runs in scratch folders.
std::string tool_path() {
    // Computed on the first call only; a later change to TOLMARIK_BIN goes unseen.
    static const std::string path = [] {
        const char* bin = std::getenv("TOLMARIK_BIN");
        const std::filesystem::path given =
            bin != nullptr && *bin != '\0' ? bin : TOLMARIK_DEFAULT_BIN;
        return std::filesystem::absolute(given).string();
    }();
    return path;
}

std::string suite_runner() {
    const char* runner = std::getenv("TOLMARIK_RUNNER");
    // Unlike TOLMARIK_BIN, a set but empty TOLMARIK_RUNNER is kept and means no runner, since it
    // splits into no words.
    return runner != nullptr ? runner : TOLMARIK_DEFAULT_RUNNER;
}

tool_invocation::tool_invocation(const std::vector<std::string>& args)
    : tool_invocation(args, tool_path(), suite_runner()) {}

tool_invocation::tool_invocation(const std::vector<std::string>& args, const std::string& tool,
                                 const std::string& runner)
    : words_(split_words(runner)) {
    const bool has_runner = !words_.empty();
    words_.push_back(tool);
    words_.insert(words_.end(), args.begin(), args.end());
    // With a runner, any inherited LC_ALL is dropped and replaced below, so the child gets exactly
    // one; without one the environment passes unchanged.
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "LC_ALL=", 7) != 0 || !has_runner)
            environment_.push_back(*variable);
    if (has_runner)
        environment_.push_back("LC_ALL=C.UTF-8");
    // The pointers are taken only once words_ and environment_ are complete: a later push_back
    // could reallocate and leave argv_ and envp_ dangling.
    for (auto& word : words_)
        argv_.push_back(word.data());
    argv_.push_back(nullptr);
    for (auto& variable : environment_)
        envp_.push_back(variable.data());
    envp_.push_back(nullptr);
}

void tool_invocation::exec() {
    // execvpe searches PATH when argv_[0] has no slash, so a runner given by name is found; _exit
    // skips the parent's atexit handlers and stdio buffers.
    execvpe(argv_[0], argv_.data(), envp_.data());
    _exit(127);
}

bool tool_is_windows() {
    const std::string path = tool_path();
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".exe") == 0;
}

bool tool_has_runner() {
    return !split_words(suite_runner()).empty();
}

bool tool_is_emulated() {
    return tool_has_runner() && !tool_is_windows();
}

bool can_run_unprivileged() {
    return geteuid() == 0 && !tool_is_windows();
}

bool root_cases_required() {
    const char* required = std::getenv("TOLMARIK_REQUIRE_ROOT");
    return geteuid() == 0 && required != nullptr && *required != '\0';
}

namespace {

// The suite's tool, copied where every user may run it: the checkout may lie in a folder only
// its owner may enter (a home folder of mode 0700), which an unprivileged run cannot reach.
const std::string& tool_for_everyone() {
    static const scratch_dir folder;
    static const std::string copy = [] {
        const std::string path = folder / std::filesystem::path(tool_path()).filename().string();
        std::filesystem::copy_file(tool_path(), path);
        chmod(path.c_str(), 0755);
        return path;
    }();
    return copy;
}

} // namespace

running_tool::running_tool(const std::vector<std::string>& args, const std::string& cwd,
                           const run_options& options) {
    const bool suites_own = options.tool.empty();
    // Only the suite's own tool is copied for unprivileged runs; another build runs from the path
    // given.
    const std::string suites_tool = options.unprivileged ? tool_for_everyone() : tool_path();
    tool_invocation tool(args, suites_own ? suites_tool : options.tool,
                         suites_own ? suite_runner() : options.runner);

    int terminal = -1;
    int terminal_input = -1;
    if (options.stdin_terminal) {
        // terminal is the master side, kept by the parent; terminal_input is the side the tool
        // gets as standard input.
        if (openpty(&terminal, &terminal_input, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Close-on-exec keeps the tool from inheriting extra copies; dup2 onto descriptor 0 clears
        // the flag on that one copy.
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        fcntl(terminal_input, F_SETFD, FD_CLOEXEC);
    }
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC leaves the tool only the copies dup2 puts on 1 and 2, so end of file arrives once
    // those are closed.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null_in = open("/dev/null", O_RDONLY);
        dup2(terminal_input >= 0 ? terminal_input : null_in, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // The read end is closed at once, so any write to standard output fails with EPIPE or
        // raises SIGPIPE. A stdout_file set as well replaces it below.
        if (options.stdout_reader_gone) {
            int gone[2];
            if (pipe(gone) != 0)
                _exit(125);
            close(gone[0]);
            dup2(gone[1], STDOUT_FILENO);
        }
        if (!options.stdout_file.empty()) {
            const int file =
                open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (file < 0 || dup2(file, STDOUT_FILENO) < 0)
                _exit(125);
        }
        // Done after the dup2 calls, so closing 1 or 2 undoes the pipe set-up for that descriptor.
        for (const int fd : options.closed)
            close(fd);
        if (options.own_process_group)
            setpgid(0, 0);
        if (options.file_size_limit > 0) {
            const struct rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                                         static_cast<rlim_t>(options.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(125);
        }
        if (options.descriptor_limit > 0) {
            const struct rlimit limit = {static_cast<rlim_t>(options.descriptor_limit),
                                         static_cast<rlim_t>(options.descriptor_limit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(125);
        }
        // RLIMIT_NPROC counts every process of the real user, so it binds only after the switch
        // below.
        if (options.no_new_processes) {
            const struct rlimit limit = {1, 1};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0)
                _exit(125);
        }
        // chdir comes before dropping privileges, so a folder only root may enter still works as
        // cwd.
        if (chdir(cwd.c_str()) != 0)
            _exit(125);
        const uid_t user = options.no_new_processes ? SINGLE_PROCESS_ID : UNPRIVILEGED_ID;
        // The groups are dropped first: once setuid has given up root, neither setgroups nor
        // setgid would be allowed.
        if (options.unprivileged &&
            (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
            _exit(125);
        tool.exec();
    }
    // The parent closes its write ends, or reads would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // The master stays open until finish; closing it now would hang up the tool's terminal.
    if (terminal_input >= 0)
        close(terminal_input);
    terminal_ = terminal;
    out_ = out_pipe[0];
    err_ = err_pipe[0];
}

running_tool::~running_tool() {
    // Kills and reaps a tool whose test never called finish, so neither a zombie nor a stray tool
    // outlives the test.
    if (!finished_) {
        kill(pid_, SIGKILL);
        finish();
    }
}

tool_result running_tool::finish() {
    finished_ = true;
    // Read until the tool has ended and its pipes are drained. A process it started (wine
    // starts services) may hold the pipes open for longer, so their end is not waited for.
    tool_result result;
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    bytes* sinks[2] = {&result.out, &result.err};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(RUN_TIMEOUT_SECONDS);
    int status = 0;
    bool reaped = false;
    for (;;) {
        const bool late = std::chrono::steady_clock::now() > deadline;
        if (!reaped) {
            // WNOHANG lets the loop keep draining pipes while the tool runs; a tool blocked on a
            // full pipe would otherwise never end.
            reaped = waitpid(pid_, &status, WNOHANG) == pid_;
            // Past the deadline the tool is killed and reaped with a blocking wait.
            if (!reaped && late) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                reaped = true;
            }
        }
        if (fds[0].fd < 0 && fds[1].fd < 0) {
            if (!reaped)
                waitpid(pid_, &status, 0);
            break;
        }
        // Once the tool has ended, all it wrote is in the pipes: take it without waiting.
        if (poll(fds, 2, reaped ? 0 : 10) <= 0) {
            // After the reap, an empty poll means all the tool wrote has been read; stop even if a
            // descendant still holds the pipes.
            if (reaped || late)
                break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            // A read of 0 (end of file) or an error retires that pipe; poll ignores a negative
            // descriptor.
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    if (terminal_ >= 0)
        close(terminal_);
    // For example, exit code 3 gives 3, and the SIGKILL after the deadline gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

tool_result run_tool(const std::vector<std::string>& args, const std::string& cwd,
                     const run_options& options) {
    // finish sets finished_, so destroying the temporary afterwards kills nothing.
    return running_tool(args, cwd, options).finish();
}

std::string shared_fixtures_dir() {
    std::string dir = TOLMARIK_SOURCE_DIR "/../shared/fixtures";
    struct stat status;
    // "" also when the path exists but is no folder.
    return stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? dir : "";
}

bytes sample_image() {
    // A 512-byte image of zeros, with the code bytes copied in at offset 0x120.
    bytes image(0x200, '\0');
    const unsigned char code[] = {0x90, 0x07, 0xF0, 0x74, 0x13, 0xF0, 0xA3, 0x74, 0x06,
                                  0xF0, 0xA3, 0x74, 0x27, 0xF0, 0xA3, 0x74, 0x00, 0xF0,
                                  0xA3, 0x74, 0x00, 0xF0, 0xA3, 0x74, 0x02, 0xF0, 0x90};
    image.replace(0x120, sizeof code, reinterpret_cast<const char*>(code), sizeof code);
    return image;
}
