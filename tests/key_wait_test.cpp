// The key wait in a real pseudo-terminal: the prompt, keys of one or many bytes, type-ahead,
// signals, and the terminal's settings afterwards.
#include "expected.h"
#include "fault_fs.h"
#include "lock_holder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// How long a test waits for what must come (a prompt, the tool's end, the terminal's settings
// back): wine's start on a machine busy with other work can take many seconds, and the bound
// costs nothing when what is waited for comes.
const std::chrono::milliseconds MUST_COME = 60s;

const std::string PROMPT_TEXT = "Press any key to exit";

// What a session is doing, told if a test is stuck: a call that never returns would otherwise
// show as no more than CTest's timeout (300 s), with no word of where. A passing test ends far
// sooner; one whose bounded waits all run out may be ended here too, and fails either way.
const unsigned STUCK_AFTER_S = 240;
const char* volatile session_step = "";

void report_stuck(int) {
    const char* step = *session_step != '\0' ? session_step : "between the session's own calls";
    const char head[] = "\nthe test is stuck ";
    ssize_t ignored = write(STDERR_FILENO, head, sizeof head - 1);
    ignored = write(STDERR_FILENO, step, std::strlen(step));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(1);
}

// Names what the session does until the end of the scope.
struct session_doing {
    explicit session_doing(const char* step) {
        session_step = step;
    }
    ~session_doing() {
        session_step = "";
    }
};

// How the session leader runs the tool.
enum class job {
    // As a shell runs a job in the foreground: it waits for the tool to end.
    foreground,
    // As a shell does when the job stops: it takes the terminal back, with its line editor's
    // settings, and waits on.
    shell_takes_back,
    // The tool is started by a parent of its own in a job of its own; when told (orphan()),
    // that parent ends and the leader takes the terminal back, as a shell does once
    // "bash -c 'tolmarik fw.bin </dev/tty &'" has returned.
    orphaned,
    // The terminal is the tool's standard input but no one's controlling terminal, as for
    // "tolmarik fw.bin </dev/pts/3" from another terminal.
    not_controlling,
    // The tool leads the session of the terminal itself, with no shell and no job control, as
    // under "ssh -t host tolmarik fw.bin".
    alone_in_session,
    // As a foreground job, until told (disown()): then the session leader lets go of the
    // terminal, which is no one's controlling terminal from then on, though the tool still
    // reads it.
    disowned,
};

// The tool on a terminal of its own, started as a shell starts a job: a session leader owns
// the terminal and waits for the tool, which runs in a process group of its own in the
// foreground, so that job control can stop it. The test keeps the terminal's slave side open
// too, to look at what is left in the input queue and at the settings.
class terminal_session {
  public:
    // ignored: a signal the tool starts with ignored (SIGHUP, as under nohup), or 0. cwd: the
    // folder the tool runs in, where not the session's own (which holds sample.bin).
    explicit terminal_session(const std::string& type_ahead = "",
                              const std::vector<std::string>& args = {"sample.bin"},
                              job kind = job::foreground, int ignored = 0,
                              const std::string& cwd = "")
        : job_(kind), ignored_(ignored), cwd_(cwd.empty() ? dir_.path() : cwd) {
        signal(SIGALRM, report_stuck);
        alarm(STUCK_AFTER_S);
        session_doing doing("starting the tool");
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        tcgetattr(slave_, &initial_);
        write_file(dir_ / "sample.bin", sample_image());
        // Typed before the tool even starts: it is waiting in the terminal's queue.
        type(type_ahead);
        int report[2];
        if (pipe(report) != 0 || pipe(parent_may_go_) != 0)
            throw std::runtime_error("pipe failed");
        tool_invocation tool_start(args);
        leader_ = fork();
        if (leader_ == 0) {
            close(report[0]);
            lead_session(report[1], tool_start);
        }
        close(report[1]);
        close(parent_may_go_[0]);
        const bool reported = read(report[0], &tool_, sizeof tool_) == sizeof tool_;
        close(report[0]);
        if (!reported)
            throw std::runtime_error("the tool did not start");
    }

    // The session leader lets go of the terminal (a job::disowned session).
    void disown() {
        close(parent_may_go_[1]);
        parent_may_go_[1] = -1;
    }

    // Ends the tool's parent and waits until the session leader has the terminal again.
    bool orphan() {
        close(parent_may_go_[1]);
        parent_may_go_[1] = -1;
        return wait_until_leader_has_terminal();
    }

    bool wait_until_leader_has_terminal() const {
        const auto deadline = std::chrono::steady_clock::now() + MUST_COME;
        while (std::chrono::steady_clock::now() < deadline) {
            if (foreground_group() == leader_)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Whether the tool has ended, reaped by whoever is its parent now, or waiting to be.
    bool wait_until_gone(std::chrono::milliseconds timeout = MUST_COME) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const char now = state();
            if (now == '?' || now == 'Z' || now == 'X')
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    ~terminal_session() {
        session_doing doing("ending the session");
        if (parent_may_go_[1] >= 0)
            close(parent_may_go_[1]);
        if (job_ == job::orphaned && state() != '?')
            kill(tool_, SIGKILL);
        if (!reaped_) {
            kill(tool_, SIGKILL);
            kill(leader_, SIGKILL);
            waitpid(leader_, nullptr, 0);
        }
        close(master_);
        close(slave_);
        alarm(0);
    }

    void type(const std::string& keys) {
        session_doing doing("typing");
        if (!keys.empty() && write(master_, keys.data(), keys.size()) < 0)
            throw std::runtime_error("write to terminal failed");
    }

    // Reads the terminal's output until it holds text; false after the timeout.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = MUST_COME) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            read_output(static_cast<int>(left.count()));
        }
        return true;
    }

    // Everything the terminal has shown so far.
    const std::string& screen() {
        while (read_output(100)) {
        }
        return screen_;
    }

    // The exit status (128 + signal when killed), or -1 if the tool is still running after
    // the timeout.
    int wait_for_exit(std::chrono::milliseconds timeout = MUST_COME) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(leader_, &status, WNOHANG) == leader_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    // Bytes left in the terminal's input queue, where a shell would read them. Read in
    // non-canonical mode, where a count sees more than whole lines, and through a descriptor of
    // its own that never blocks: should anyone set canonical mode again under the count, a read
    // of an empty queue would wait for a line forever.
    int leftover_input() const {
        session_doing doing("counting the keys left");
        const int reader = open(ptsname(master_), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (reader < 0)
            return -1;
        struct termios now;
        tcgetattr(reader, &now);
        struct termios raw = now;
        raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(reader, TCSANOW, &raw);
        int count = 0;
        char buffer[256];
        ssize_t got;
        while ((got = read(reader, buffer, sizeof buffer)) > 0)
            count += static_cast<int>(got);
        tcsetattr(reader, TCSANOW, &now);
        close(reader);
        return count;
    }

    // Whether the terminal has its settings from before the tool again, now or within
    // seconds: under wine the console host that puts them back outlives the program a moment,
    // longer on a busy machine.
    bool settings_as_before() const {
        return eventually([this] {
            struct termios now;
            tcgetattr(slave_, &now);
            return now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag &&
                   now.c_cflag == initial_.c_cflag && now.c_lflag == initial_.c_lflag &&
                   std::memcmp(now.c_cc, initial_.c_cc, sizeof now.c_cc) == 0;
        });
    }

    // Echo and line editing are back, now or within a few seconds, as above.
    bool echo_back() const {
        return eventually([this] { return echo_on(); });
    }

    // What a shell does when its job stops: it takes the terminal back as it likes it.
    void put_initial_settings() const {
        tcsetattr(slave_, TCSANOW, &initial_);
    }

    // What a shell's line editor sets while it reads a command: no line editing or echo of
    // the terminal's own, but signals from the keyboard on.
    void put_line_editor_settings() const {
        struct termios editor = initial_;
        editor.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        editor.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
        tcsetattr(slave_, TCSANOW, &editor);
    }

    // What a shell may change and nothing else: the key that sends SIGINT.
    void put_interrupt_key(cc_t key) const {
        struct termios now;
        tcgetattr(slave_, &now);
        now.c_cc[VINTR] = key;
        tcsetattr(slave_, TCSANOW, &now);
    }

    cc_t interrupt_key() const {
        struct termios now;
        tcgetattr(slave_, &now);
        return now.c_cc[VINTR];
    }

    bool line_editor_settings_on() const {
        struct termios now;
        tcgetattr(slave_, &now);
        return (now.c_lflag & (ICANON | ECHO)) == 0 && (now.c_lflag & ISIG) != 0 &&
               (now.c_iflag & ICRNL) == 0;
    }

    // As a terminal emulator does when its window changes size: the foreground job gets
    // SIGWINCH.
    void resize(unsigned short rows, unsigned short columns) const {
        struct winsize size = {};
        size.ws_row = rows;
        size.ws_col = columns;
        ioctl(master_, TIOCSWINSZ, &size);
    }

    // Whether condition holds now or comes within MUST_COME.
    template <typename Condition> static bool eventually(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + MUST_COME;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Waits for the prompt, then for the wait to take the keyboard, which it does just after the
    // prompt: a busy machine shows that gap.
    bool wait_for_key_wait() {
        return wait_for_output(PROMPT_TEXT) && eventually([this] { return keys_are_keys(); });
    }

    // Whether the terminal has the wait's settings for keys: no flow control, and Ctrl-C a key,
    // not a signal. Under wine, whose console host makes Ctrl-C an event of its own, the
    // terminal keeps its signals and loses its line editing.
    bool keys_are_keys() const {
        struct termios now;
        tcgetattr(slave_, &now);
        const tcflag_t taken = tool_is_windows() ? ICANON : ISIG;
        return (now.c_lflag & taken) == 0 && (now.c_iflag & IXON) == 0;
    }

    bool echo_on() const {
        struct termios now;
        tcgetattr(slave_, &now);
        return (now.c_lflag & ECHO) != 0 && (now.c_lflag & ICANON) != 0;
    }

    // The tool's state letter from /proc (R, S, T for stopped, ...); '?' once it is gone.
    char state() const {
        std::ifstream stat("/proc/" + std::to_string(tool_) + "/stat");
        std::string pid, name;
        char state = '?';
        stat >> pid >> name >> state;
        return state;
    }

    // The terminal's foreground process group, as the leader's /proc entry shows it.
    pid_t foreground_group() const {
        std::ifstream stat("/proc/" + std::to_string(leader_) + "/stat");
        std::string field;
        pid_t group = -1;
        for (int i = 1; i <= 8 && stat >> field; ++i)
            if (i == 8)
                group = static_cast<pid_t>(std::stol(field));
        return group;
    }

    // Waits until the tool's state is or is not 'T' (stopped).
    bool wait_until_stopped(bool stopped) const {
        const auto deadline = std::chrono::steady_clock::now() + MUST_COME;
        while ((state() == 'T') != stopped) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // CPU time the tool has used so far, in clock ticks.
    // How long the tool's threads have run on a processor, in nanoseconds (the first field of
    // each thread's schedstat).
    long long running_ns() const {
        long long total = 0;
        std::error_code gone;
        const std::string tasks = "/proc/" + std::to_string(tool_) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
            std::ifstream schedstat(task.path() / "schedstat");
            long long running = 0;
            if (schedstat >> running)
                total += running;
        }
        return total;
    }

    // Files the tool has open, as /proc shows their targets.
    std::vector<std::string> open_files() const {
        // Descriptors come and go while they are listed (wine's own).
        std::vector<std::string> targets;
        std::error_code gone;
        const std::string fds = "/proc/" + std::to_string(tool_) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds, gone))
            targets.push_back(std::filesystem::read_symlink(entry.path(), gone).string());
        return targets;
    }

    pid_t pid() const {
        return tool_;
    }

    const scratch_dir& dir() const {
        return dir_;
    }

  private:
    [[noreturn]] void lead_session(int report, tool_invocation& tool_start) {
        setsid();
        if (job_ != job::not_controlling)
            ioctl(slave_, TIOCSCTTY, 0);
        close(parent_may_go_[1]);
        if (job_ == job::orphaned)
            lead_orphaning_session(report, tool_start);
        if (job_ == job::alone_in_session) {
            const pid_t self = getpid();
            if (write(report, &self, sizeof self) != sizeof self)
                _exit(125);
            become_tool(tool_start);
        }
        int go[2];
        if (pipe(go) != 0)
            _exit(125);
        const pid_t tool = fork();
        if (tool == 0) {
            close(go[1]);
            start_tool(go[0], tool_start);
        }
        setpgid(tool, tool);
        tcsetpgrp(slave_, tool);
        if (write(go[1], "g", 1) != 1 || write(report, &tool, sizeof tool) != sizeof tool)
            _exit(125);
        if (job_ == job::disowned) {
            char ignored;
            while (read(parent_may_go_[0], &ignored, 1) > 0) {
            }
            ioctl(slave_, TIOCNOTTY);
        }
        int status = 0;
        const int options = job_ == job::shell_takes_back ? WUNTRACED : 0;
        for (;;) {
            if (waitpid(tool, &status, options) < 0) {
                if (errno == EINTR)
                    continue;
                _exit(125);
            }
            if (!WIFSTOPPED(status))
                break;
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(slave_, getpgrp());
            put_line_editor_settings();
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    [[noreturn]] void start_tool(int go, tool_invocation& tool_start) {
        char ready;
        // Not before the leader has handed the terminal over.
        if (read(go, &ready, 1) != 1)
            _exit(125);
        become_tool(tool_start);
    }

    [[noreturn]] void become_tool(tool_invocation& tool_start) {
        dup2(slave_, STDIN_FILENO);
        dup2(slave_, STDOUT_FILENO);
        dup2(slave_, STDERR_FILENO);
        close(master_);
        if (chdir(cwd_.c_str()) != 0)
            _exit(125);
        if (ignored_ != 0)
            signal(ignored_, SIG_IGN);
        tool_start.exec();
    }

    // The leader starts a parent in a job of its own, the parent starts the tool in that job
    // and ends when told; the leader then takes the terminal back and waits.
    [[noreturn]] void lead_orphaning_session(int report, tool_invocation& tool_start) {
        int go[2];
        if (pipe(go) != 0)
            _exit(125);
        const pid_t parent = fork();
        if (parent == 0) {
            setpgid(0, 0);
            const pid_t tool = fork();
            if (tool == 0) {
                close(go[1]);
                start_tool(go[0], tool_start);
            }
            if (write(report, &tool, sizeof tool) != sizeof tool)
                _exit(125);
            char ignored;
            while (read(parent_may_go_[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        setpgid(parent, parent);
        tcsetpgrp(slave_, parent);
        if (write(go[1], "g", 1) != 1)
            _exit(125);
        while (waitpid(parent, nullptr, 0) < 0 && errno == EINTR) {
        }
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(slave_, getpgrp());
        for (;;)
            pause();
    }

    bool read_output(int timeout_ms) {
        session_doing doing("reading the terminal");
        struct pollfd request = {master_, POLLIN, 0};
        if (poll(&request, 1, timeout_ms) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        screen_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    scratch_dir dir_;
    job job_ = job::foreground;
    int ignored_ = 0;
    std::string cwd_;
    int parent_may_go_[2] = {-1, -1};
    int master_ = -1;
    int slave_ = -1;
    struct termios initial_ = {};
    pid_t leader_ = -1;
    pid_t tool_ = -1;
    bool reaped_ = false;
    std::string screen_;
};

class KeyWait : public testing::Test {};

struct key_case {
    const char* name;
    std::vector<std::string> pieces; // typed one after another, a little apart
    // wine's terminal console holds a lone ESC back as the start of a sequence that never
    // comes, so the Windows build never sees that key there.
    bool native_only = false;
};

void PrintTo(const key_case& c, std::ostream* os) {
    *os << c.name;
}

class KeyPress : public KeyWait, public testing::WithParamInterface<key_case> {};

TEST_P(KeyPress, EndsTheWaitAndLeavesNothingBehind) {
    if (GetParam().native_only && tool_is_windows())
        GTEST_SKIP() << "a lone ESC does not reach a program under wine's terminal console";
    terminal_session session;
    ASSERT_TRUE(session.wait_for_key_wait());
    EXPECT_EQ(session.wait_for_exit(300ms), -1) << "ended before any key";
    for (const std::string& piece : GetParam().pieces) {
        session.type(piece);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(session.wait_for_exit(), 0);
    EXPECT_EQ(session.leftover_input(), 0);
    EXPECT_TRUE(session.settings_as_before());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyPress,
    testing::Values(key_case{"letter", {"a"}}, key_case{"enter", {"\r"}},
                    key_case{"arrow_up", {"\x1b[A"}}, key_case{"f1", {"\x1bOP"}},
                    key_case{"f5", {"\x1b[15~"}}, key_case{"escape", {"\x1b"}, true},
                    key_case{"ctrl_c", {"\x03"}}, key_case{"non_ascii", {"\xc3\xa9"}},
                    // Flow control would swallow these and freeze the terminal instead.
                    key_case{"ctrl_s", {"\x13"}}, key_case{"ctrl_q", {"\x11"}},
                    // Over a slow link a key's bytes arrive in pieces; every piece is its.
                    key_case{"arrow_in_pieces", {"\x1b", "[", "B"}},
                    key_case{"arrow_split_after_escape", {"\x1b", "[A"}},
                    key_case{"f1_in_pieces", {"\x1bO", "P"}},
                    key_case{"f5_in_pieces", {"\x1b[1", "5~"}},
                    key_case{"non_ascii_in_pieces", {"\xc3", "\xa9"}},
                    key_case{"four_byte_in_pieces", {"\xf0\x9f", "\x98", "\x80"}},
                    key_case{"f1_split_after_escape", {"\x1b", "OP"}},
                    // A private sequence: its parameters start with '?'.
                    key_case{"private_sequence_in_pieces", {"\x1b[?", "1;2c"}, true}),
    [](const testing::TestParamInfo<key_case>& info) { return info.param.name; });

class TypeAhead : public KeyWait, public testing::WithParamInterface<std::string> {};

TEST_P(TypeAhead, EndsItAtOnceAndIsSwallowed) {
    terminal_session session(GetParam());
    ASSERT_TRUE(session.wait_for_output(PROMPT_TEXT));
    EXPECT_EQ(session.wait_for_exit(), 0);
    EXPECT_EQ(session.leftover_input(), 0);
    EXPECT_TRUE(session.settings_as_before());
}

// The second is longer than the wait reads at once.
INSTANTIATE_TEST_SUITE_P(Keys, TypeAhead,
                         testing::Values("\x1b[Dxyz",
                                         std::string(100, 'k') + "\x1b[A" + std::string(45, 'm')));

// On Windows whatever the console's code page: the console is written in UTF-16.
TEST_F(KeyWait, NonAsciiNameShowsWithItsOwnCharacters) {
    terminal_session session("", {"нет_固件.bin"});
    EXPECT_TRUE(session.wait_for_output("нет_固件.bin: Open File Error"));
    ASSERT_TRUE(session.wait_for_output(PROMPT_TEXT));
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0);
}

TEST_F(KeyWait, LogIsClosedDuringTheWait) {
    terminal_session session;
    ASSERT_TRUE(session.wait_for_output(PROMPT_TEXT));
    ASSERT_TRUE(file_exists(session.dir() / "tolmarik.txt"));
    for (const std::string& target : session.open_files())
        EXPECT_EQ(target.find("tolmarik.txt"), std::string::npos) << target;
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0);
}

TEST_F(KeyWait, SleepsWhileWaiting) {
    terminal_session session;
    ASSERT_TRUE(session.wait_for_output(PROMPT_TEXT));
    const long long before = session.running_ns();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    // A polling loop that never sleeps would run the whole second on an idle machine, and its
    // share of the processors on a busy one (a fifth with eight programs busy beside it on two);
    // a wait that sleeps runs a few milliseconds.
    EXPECT_LT(session.running_ns() - before, wall / 20);
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0);
}

// A window resized during the wait sends SIGWINCH (and, on Windows, a console event): no key.
TEST_F(KeyWait, WindowResizeIsNoKey) {
    terminal_session session;
    ASSERT_TRUE(session.wait_for_key_wait());
    session.resize(40, 100);
    EXPECT_EQ(session.wait_for_exit(300ms), -1) << "the resize ended the wait";
    EXPECT_FALSE(session.echo_on());
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0);
    EXPECT_EQ(session.leftover_input(), 0);
    EXPECT_TRUE(session.settings_as_before());
}

// Under nohup SIGHUP is ignored, and stays so: a hangup neither ends the wait nor touches the
// terminal.
TEST_F(KeyWait, IgnoredHangupStaysIgnored) {
    if (tool_is_windows())
        GTEST_SKIP() << "wine takes SIGHUP for its own use";
    terminal_session session("", {"sample.bin"}, job::foreground, SIGHUP);
    ASSERT_TRUE(session.wait_for_key_wait());
    kill(session.pid(), SIGHUP);
    EXPECT_EQ(session.wait_for_exit(300ms), -1) << "the hangup ended the wait";
    EXPECT_FALSE(session.echo_on());
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0);
    EXPECT_TRUE(session.settings_as_before());
}

// The session lets go of the terminal while the tool waits with SIGHUP ignored (as under
// nohup): from then on it is no one's controlling terminal, and the tool cannot ask whose job
// has it; it is still the tool's keyboard, and the wait goes on until a key.
TEST_F(KeyWait, TerminalLetGoOfStaysTheKeyboard) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no sessions of terminals";
    terminal_session session("", {"sample.bin"}, job::disowned, SIGHUP);
    ASSERT_TRUE(session.wait_for_key_wait());
    session.disown();
    EXPECT_EQ(session.wait_for_exit(600ms), -1) << "the wait ended with the terminal let go of";
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0);
}

// A terminal that is not the tool's own (the terminal of another session, given as standard
// input) is no keyboard of the tool's: it ends at once, takes none of the keys typed there and
// leaves the terminal's settings as they were.
TEST_F(KeyWait, TerminalOfAnotherSessionIsNoKeyboard) {
    if (tool_is_windows())
        GTEST_SKIP() << "a Windows console belongs to its window; no other session's terminal "
                        "can be handed to a program";
    terminal_session session("typed", {"sample.bin"}, job::not_controlling);
    EXPECT_TRUE(session.wait_for_output(PROMPT_TEXT));
    EXPECT_EQ(session.wait_for_exit(), 0);
    EXPECT_EQ(session.leftover_input(), 5) << "keys meant for another were taken";
    EXPECT_TRUE(session.settings_as_before());
}

// Quoted for a POSIX shell.
std::string shell_word(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// "setsid tolmarik fw.bin" typed at an interactive shell: the tool runs in a session of its
// own, with the shell's terminal as standard input but no terminal to control. It ends at
// once, and the terminal stays the shell's: its settings as they were, and the next line
// typed reaches the shell.
TEST_F(KeyWait, StartedWithSetsidLeavesTheShellsTerminalAlone) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no sessions of terminals";
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    const std::string command = "setsid -w " + suite_runner() + " " + shell_word(tool_path()) +
                                " sample.bin; echo \"ended $?\"\n";
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    tcgetattr(slave, &before);
    // The shell's prompt the same for every user.
    std::vector<std::string> environment = {"PS1=$ "};
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "PS1=", 4) != 0)
            environment.push_back(*variable);
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    char shell_name[] = "sh";
    char interactive[] = "-i";
    char* argv[] = {shell_name, interactive, nullptr};
    const pid_t shell = fork();
    if (shell == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        close(master);
        if (chdir(dir.path().c_str()) != 0)
            _exit(125);
        execve("/bin/sh", argv, envp.data());
        _exit(127);
    }
    std::string screen;
    const auto shows = [&](const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (screen.find(text) == std::string::npos) {
            struct pollfd request = {master, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (poll(&request, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t got = read(master, buffer, sizeof buffer);
                if (got > 0)
                    screen.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return true;
    };
    const auto type = [&](const std::string& keys) {
        EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    };
    EXPECT_TRUE(shows("$ ", MUST_COME)) << screen;
    type(command);
    EXPECT_TRUE(shows(PROMPT_TEXT, MUST_COME)) << screen;
    EXPECT_TRUE(shows("ended 0", MUST_COME)) << "the tool waits on another's terminal: " << screen;
    struct termios after;
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    type("echo reached-$((6 * 7))\n");
    EXPECT_TRUE(shows("reached-42", MUST_COME))
        << "the line typed next did not reach the shell: " << screen;
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    close(master);
    close(slave);
}

// A run that gave up on the lock (its holder is stopped) and waits for a key keeps nothing of
// its wait for the lock: no helper process is left.
TEST_F(KeyWait, RunThatGaveUpKeepsNoHelper) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build starts no helper";
    fault_fs fs({});
    SKIP_WITHOUT_FUSE(fs);
    write_file(fs.backing("sample.bin"), sample_image());
    lock_holder_process holder(fs / "tolmarik.txt", holding::stopped);
    terminal_session session("", {"sample.bin"}, job::foreground, 0, fs.path());
    ASSERT_TRUE(session.wait_for_output(PROMPT_TEXT));
    EXPECT_EQ(children_of(session.pid()), 0) << "a process is left over from the lock";
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0);
}

// A run in its key wait holds no lock: on a share, where a helper holds the lock for the run,
// another run on the same log ends at once with its line.
TEST_F(KeyWait, RunInItsKeyWaitHoldsNoLock) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build starts no helper";
    fault_fs fs({});
    SKIP_WITHOUT_FUSE(fs);
    write_file(fs.backing("sample.bin"), sample_image());
    terminal_session session("", {"sample.bin"}, job::foreground, 0, fs.path());
    ASSERT_TRUE(session.wait_for_output(PROMPT_TEXT));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_tool({"sample.bin", "y"}, fs.path()).status, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the lock was still held";
    EXPECT_EQ(read_file(fs.backing("tolmarik.txt")),
              "sample.bin - 130627_00_00_02 [6]\r\nsample.bin - 130627_00_00_02 [6]\r\n");
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0);
}

// Without job control (the tool alone in its session, as under "ssh -t host tolmarik fw.bin")
// a stop signal puts the terminal back while it lasts, and the wait's settings return after
// it: keys are not echoed.
TEST_F(KeyWait, StopWithoutJobControlKeepsTheWaitsSettings) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no job control";
    terminal_session session("", {"sample.bin"}, job::alone_in_session);
    ASSERT_TRUE(session.wait_for_output(PROMPT_TEXT));
    ASSERT_TRUE(terminal_session::eventually([&] { return !session.echo_on(); }))
        << "the wait did not take the terminal";
    kill(session.pid(), SIGTSTP);
    // An orphaned group is not stopped, and nothing continues it; another is, and goes on when
    // continued.
    std::this_thread::sleep_for(200ms);
    if (session.state() == 'T')
        kill(session.pid(), SIGCONT);
    ASSERT_TRUE(session.wait_until_stopped(false));
    EXPECT_TRUE(terminal_session::eventually([&] { return !session.echo_on(); }))
        << "the wait's settings did not return";
    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0) << "one key must end the wait";
    const std::string& screen = session.screen();
    EXPECT_EQ(screen.find('q', screen.find(PROMPT_TEXT)), std::string::npos) << "key echoed";
    EXPECT_TRUE(session.settings_as_before());
}

class KeyWaitSignal : public KeyWait, public testing::WithParamInterface<int> {};

TEST_P(KeyWaitSignal, RestoresTheTerminal) {
    if (tool_is_windows() && (GetParam() == SIGUSR1 || GetParam() == SIGALRM))
        GTEST_SKIP() << "wine takes this signal for its own use; Windows has no signals";
    terminal_session session;
    ASSERT_TRUE(session.wait_for_key_wait());
    kill(session.pid(), GetParam());
    const int status = session.wait_for_exit();
    // Windows has no signals: wine turns them into console events, which end the process in
    // their own way. What matters everywhere is the terminal afterwards.
    if (tool_is_windows())
        EXPECT_NE(status, -1);
    else
        EXPECT_EQ(status, 128 + GetParam());
    EXPECT_TRUE(session.echo_back());
    EXPECT_TRUE(session.settings_as_before());
}

INSTANTIATE_TEST_SUITE_P(Signals, KeyWaitSignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// Stopped (Ctrl-Z, or SIGSTOP and the shell taking the terminal back) and continued: the
// terminal is the shell's while the tool is stopped, and the wait's again when it goes on.
class KeyWaitJobControl : public KeyWait, public testing::WithParamInterface<int> {};

TEST_P(KeyWaitJobControl, KeepsTheWaitsModeAfterwards) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no job control";
    terminal_session session;
    ASSERT_TRUE(session.wait_for_key_wait());
    // Twice: the first stop must leave everything ready for the next.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round));
        std::this_thread::sleep_for(50ms);
        kill(session.pid(), GetParam());
        ASSERT_TRUE(session.wait_until_stopped(true));
        if (GetParam() == SIGSTOP)
            session.put_initial_settings();
        EXPECT_TRUE(session.settings_as_before()) << "stopped with the wait's settings";

        kill(session.pid(), SIGCONT);
        ASSERT_TRUE(session.wait_until_stopped(false));
        const auto deadline = std::chrono::steady_clock::now() + MUST_COME;
        while (session.echo_on() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(session.echo_on()) << "continued without the wait's settings";
    }

    session.type("q");
    EXPECT_EQ(session.wait_for_exit(), 0) << "one key must end the wait";
    const std::string& screen = session.screen();
    EXPECT_EQ(screen.find('q', screen.find(PROMPT_TEXT)), std::string::npos) << "key echoed";
    EXPECT_TRUE(session.settings_as_before());
}

INSTANTIATE_TEST_SUITE_P(Signals, KeyWaitJobControl, testing::Values(SIGTSTP, SIGSTOP),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// Stopped, then ended as "kill %1" ends a stopped job (SIGTERM, then SIGCONT) while the shell
// has the terminal back with settings of its own: those stay, and the status is SIGTERM's.
TEST_P(KeyWaitJobControl, EndedWhileStoppedLeavesTheShellsSettings) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no job control";
    terminal_session session("", {"sample.bin"}, job::shell_takes_back);
    ASSERT_TRUE(session.wait_for_key_wait());
    kill(session.pid(), GetParam());
    ASSERT_TRUE(session.wait_until_leader_has_terminal());
    const auto deadline = std::chrono::steady_clock::now() + MUST_COME;
    while (!session.line_editor_settings_on() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(session.line_editor_settings_on()) << "the shell did not set its own";

    kill(session.pid(), SIGTERM);
    kill(session.pid(), SIGCONT);
    EXPECT_EQ(session.wait_for_exit(), 128 + SIGTERM);
    EXPECT_TRUE(session.line_editor_settings_on()) << "the shell's own settings were lost";
}

// Started in a job whose parent then ends, the tool is an orphan in the background. The shell
// that took the terminal back reads every key first, so none may reach the orphan: it lets go
// by itself once it sees that the terminal is no longer its own (and a key it does read fails
// to read, which ends the wait as well). The terminal goes back to its settings, unless the
// shell has put settings of its own there, which stay.
enum class shell_change {
    none,
    // A line editor's own settings.
    line_editor,
    // Only the key that interrupts: everything else as the wait left it.
    interrupt_key,
};

struct orphan_case {
    const char* name;
    shell_change change;
    // Typed for the shell once it has the terminal back: the orphan may read none of it, and
    // must leave it for the shell.
    bool typed;
    // Started with SIGTTOU ignored, which lets even an orphan in the background flush the
    // terminal's input.
    bool output_stops_ignored = false;
};

void PrintTo(const orphan_case& c, std::ostream* os) {
    *os << c.name;
}

class OrphanedRun : public KeyWait, public testing::WithParamInterface<orphan_case> {};

TEST_P(OrphanedRun, LetsGoAndPutsBackOnlyWhatItChanged) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no job control";
    const orphan_case& c = GetParam();
    terminal_session session("", {"sample.bin"}, job::orphaned,
                             c.output_stops_ignored ? SIGTTOU : 0);
    ASSERT_TRUE(session.wait_for_key_wait());
    ASSERT_TRUE(session.orphan()) << "the leader did not get the terminal back";
    const auto orphaned = std::chrono::steady_clock::now();
    const cc_t SHELLS_INTERRUPT_KEY = 0x07;
    if (c.change == shell_change::line_editor)
        session.put_line_editor_settings();
    if (c.change == shell_change::interrupt_key)
        session.put_interrupt_key(SHELLS_INTERRUPT_KEY);
    if (c.typed)
        session.type("ls");
    EXPECT_TRUE(session.wait_until_gone()) << "the orphan waits on";
    EXPECT_LT(std::chrono::steady_clock::now() - orphaned, 3s);
    switch (c.change) {
    case shell_change::none:
        EXPECT_TRUE(session.echo_back());
        EXPECT_TRUE(session.settings_as_before());
        break;
    case shell_change::line_editor:
        EXPECT_TRUE(session.line_editor_settings_on()) << "the shell's own settings were lost";
        break;
    case shell_change::interrupt_key:
        EXPECT_EQ(session.interrupt_key(), SHELLS_INTERRUPT_KEY)
            << "the shell's own settings were lost";
        EXPECT_FALSE(session.echo_on());
        break;
    }
    EXPECT_EQ(session.leftover_input(), c.typed ? 2 : 0) << "the shell's keys were taken";
}

INSTANTIATE_TEST_SUITE_P(
    Shells, OrphanedRun,
    testing::Values(
        orphan_case{"typed_shell_leaves_them", shell_change::none, true},
        orphan_case{"typed_shell_sets_its_own", shell_change::line_editor, true},
        orphan_case{"typed_shell_changes_its_interrupt_key", shell_change::interrupt_key, true},
        orphan_case{"typed_output_stops_ignored", shell_change::none, true, true},
        orphan_case{"no_key_shell_leaves_them", shell_change::none, false},
        orphan_case{"no_key_shell_sets_its_own", shell_change::line_editor, false},
        orphan_case{"no_key_shell_changes_its_interrupt_key", shell_change::interrupt_key, false}),
    [](const testing::TestParamInfo<orphan_case>& info) { return info.param.name; });

} // namespace
