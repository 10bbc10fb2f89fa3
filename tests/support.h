// Helpers shared by the tests: scratch folders, files as byte strings, and running the built
// tool as a user would.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

using bytes = std::string;

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away. Readable by every user, so that runs as an unprivileged user can enter it.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const {
        return path_;
    }
    std::string operator/(const std::string& name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

struct tool_result {
    bytes out;
    bytes err;
    // The exit status, or 128 + the signal number when a signal ended the process.
    int status;
};

struct run_options {
    // Run as an unprivileged user (only possible when the tests run as root).
    bool unprivileged = false;
    // Standard descriptors (0, 1, 2) the tool starts without, as after "tolmarik ... >&-".
    std::vector<int> closed;
    // Standard output is a pipe whose reader has already gone.
    bool stdout_reader_gone = false;
    // Standard output goes to this file (created or emptied) instead of a pipe.
    std::string stdout_file;
    // Standard input is a terminal of its own (a new pseudo-terminal) instead of /dev/null, as
    // for a command typed in a console; under wine that gives the program a console.
    bool stdin_terminal = false;
    // The file-size limit (RLIMIT_FSIZE) in bytes, or 0 for none.
    long long file_size_limit = 0;
    // The most descriptors the tool may have open (RLIMIT_NOFILE, as "ulimit -n"), or 0 for
    // no change.
    long descriptor_limit = 0;
    // No process may be started (RLIMIT_NPROC at 1, as "ulimit -u 1"); binds only an
    // unprivileged run.
    bool no_new_processes = false;
    // The tool leads a process group of its own, as a shell starts a job: a signal to the group
    // (kill(-pid, ...), Ctrl-C) reaches the tool and whatever it started, and no one else.
    bool own_process_group = false;
    // Another build of the tool than the suite's, with its runner prefix ("" for none).
    std::string tool;
    std::string runner;
};

// Runs the tool with args in folder cwd, standard input from /dev/null. The tool is
// TOLMARIK_BIN from the environment, started through the words of TOLMARIK_RUNNER (for example
// "wine64"); each defaults to what the suite was built for.
tool_result run_tool(const std::vector<std::string>& args, const std::string& cwd,
                     const run_options& options = {});

// The tool started as run_tool starts it, for a test that acts while it runs.
class running_tool {
  public:
    running_tool(const std::vector<std::string>& args, const std::string& cwd,
                 const run_options& options = {});
    ~running_tool();
    running_tool(const running_tool&) = delete;
    running_tool& operator=(const running_tool&) = delete;
    pid_t pid() const {
        return pid_;
    }
    // Waits for the end (killing the tool after a minute) and returns what it wrote.
    tool_result finish();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int terminal_ = -1;
    bool finished_ = false;
};

// The tool's path, and the words of the runner it is started through ("" for none).
std::string tool_path();
std::string suite_runner();

// All that exec needs to start the tool with args: the runner's words, the tool, the args, and
// the environment (through a runner, a UTF-8 locale, with which wine passes arguments as UTF-8
// and takes code page 1252). Made before fork: the child of a process with threads must not
// allocate.
class tool_invocation {
  public:
    explicit tool_invocation(const std::vector<std::string>& args);
    // Another build than the suite's: tool through the words of runner.
    tool_invocation(const std::vector<std::string>& args, const std::string& tool,
                    const std::string& runner);
    // argv points into the words: never copied.
    tool_invocation(const tool_invocation&) = delete;
    tool_invocation& operator=(const tool_invocation&) = delete;
    // In the child: becomes the tool, or ends with status 127.
    [[noreturn]] void exec();

  private:
    std::vector<std::string> words_;
    std::vector<std::string> environment_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// Whether the tool is a Windows build (run under wine).
bool tool_is_windows();
// Whether unprivileged runs are possible here: the suite runs as root, which may switch.
bool can_run_unprivileged();

// Whether every case that needs root must run: tools/run-tests asks for that when it runs as
// root (TOLMARIK_REQUIRE_ROOT), so that no such case skips unseen in CI.
bool root_cases_required();

// Skips a case whose set-up needs root (a mount, a device, another user) when it could not be
// had, saying why; fails it instead where every such case is required.
#define SKIP_UNLESS_ROOT_COULD(condition, why)                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            if (root_cases_required())                                                             \
                FAIL() << "required as root: " << (why);                                           \
            GTEST_SKIP() << "needs root: " << (why);                                               \
        }                                                                                          \
    } while (0)
// Whether the tool runs through a runner (an emulator, wine), which has processes and threads
// of its own.
bool tool_has_runner();
// Whether the tool is a Linux build run under an emulator (qemu).
bool tool_is_emulated();

// Skips a test that waits 20 s or more by design, on a Linux build run under an emulator: the
// wait's timing is the same code as the native build's, checked there.
#define SKIP_LONG_WAIT_UNDER_EMULATOR()                                                            \
    do {                                                                                           \
        if (tool_is_emulated())                                                                    \
            GTEST_SKIP() << "waits 20 s and more by design; the emulated build's wait is the "     \
                            "native build's code, timed there";                                    \
    } while (0)

// The shared fixtures folder beside the project, or "" when it is absent.
std::string shared_fixtures_dir();

// A small image with the version code at offset 0x120: stores 13 06 27 00 00 02, version text
// 130627_00_00_02, store count 6.
bytes sample_image();
