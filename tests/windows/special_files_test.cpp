// What is no file on a disk is neither an image nor the log, though a name reaches it: a device
// (NUL) or a named pipe with bytes waiting in it. And a change of the log holds off a console's
// Ctrl-C until it is whole, through a handler the log installs.
#include "platform/platform.h"
#include "platform/windows/io.h"
#include "platform/windows/log_change.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <windows.h>

namespace {

// A named pipe with an image's first bytes waiting in it, for as long as the test lasts.
class waiting_pipe {
  public:
    explicit waiting_pipe(const char* name) : name_(std::string("\\\\.\\pipe\\") + name) {
        server_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096,
                                   0, nullptr);
    }
    ~waiting_pipe() {
        if (server_ != INVALID_HANDLE_VALUE)
            CloseHandle(server_);
    }
    bool made() const {
        return server_ != INVALID_HANDLE_VALUE;
    }
    const std::string& name() const {
        return name_;
    }
    // Writes once a client has connected.
    void offer(const std::string& bytes) {
        writer_ = std::thread([this, bytes] {
            ConnectNamedPipe(server_, nullptr);
            DWORD written = 0;
            WriteFile(server_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        });
        writer_.detach();
    }

  private:
    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    std::thread writer_;
};

const std::string SIGNATURE_AND_A_STORE = "\x90\x07\xF0\x74\x12\xF0";

// What wine cannot open for a test (it refuses a device or a pipe sooner than Windows does):
// a file that the system says is a device, or a pipe.
DWORD WINAPI a_character_device(HANDLE) {
    return FILE_TYPE_CHAR;
}

DWORD WINAPI a_pipe(HANDLE) {
    return FILE_TYPE_PIPE;
}

std::string temporary_file(const char* name, const std::string& content) {
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    const std::string path = std::string(folder) + name;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return path;
}

class NotADisk : public testing::TestWithParam<file_type_call> {
  protected:
    void TearDown() override {
        file_type = GetFileType;
    }
};

TEST_P(NotADisk, IsNeitherImageNorLog) {
    const std::string image = temporary_file("tolmarik-device-image.bin", SIGNATURE_AND_A_STORE);
    const std::string log = temporary_file("tolmarik-device-log.txt", "");
    file_type = GetParam();
    unsigned char window[64];
    std::size_t count = 0;
    EXPECT_EQ(read_image_file(image.c_str(), window, sizeof window, &count), IMAGE_NOT_OPENED);
    log_file* opened = open_log_file(log.c_str());
    EXPECT_EQ(opened, nullptr);
    close_log_file(opened);
    file_type = GetFileType;
    DeleteFileA(image.c_str());
    DeleteFileA(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(Devices, NotADisk, testing::Values(a_character_device, a_pipe),
                         [](const testing::TestParamInfo<file_type_call>& info) {
                             return std::string(info.param == a_pipe ? "pipe" : "device");
                         });

TEST(ImageFile, DeviceIsNoImage) {
    unsigned char window[64];
    std::size_t count = 0;
    EXPECT_EQ(read_image_file("NUL", window, sizeof window, &count), IMAGE_NOT_OPENED);
}

TEST(ImageFile, NamedPipeIsNoImage) {
    waiting_pipe pipe("tolmarik-image-test");
    ASSERT_TRUE(pipe.made());
    pipe.offer(SIGNATURE_AND_A_STORE);
    unsigned char window[64];
    std::size_t count = 0;
    EXPECT_EQ(read_image_file(pipe.name().c_str(), window, sizeof window, &count),
              IMAGE_NOT_OPENED);
}

TEST(LogFile, DeviceIsNoLog) {
    log_file* log = open_log_file("NUL");
    EXPECT_EQ(log, nullptr);
    close_log_file(log);
}

TEST(LogFile, NamedPipeIsNoLog) {
    waiting_pipe pipe("tolmarik-log-test");
    ASSERT_TRUE(pipe.made());
    log_file* log = open_log_file(pipe.name().c_str());
    EXPECT_EQ(log, nullptr);
    close_log_file(log);
}

// A log opened has its handler in place; the handler waits while a change is under way.
TEST(LogFile, CtrlCWaitsForAChangeToBeWhole) {
    char folder[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
    const std::string name = std::string(folder) + "tolmarik-ctrl-c-test.txt";
    log_file* log = open_log_file(name.c_str());
    ASSERT_NE(log, nullptr);
    // Taken away, it was there; put back for the rest of the run.
    EXPECT_TRUE(SetConsoleCtrlHandler(finish_log_change_first, FALSE)) << "no handler in place";
    SetConsoleCtrlHandler(finish_log_change_first, TRUE);
    begin_log_change();
    volatile LONG handled = 0;
    std::thread ctrl_c([&] {
        finish_log_change_first(CTRL_C_EVENT);
        InterlockedExchange(&handled, 1);
    });
    Sleep(300);
    EXPECT_EQ(handled, 0) << "Ctrl-C went on in the middle of a change";
    end_log_change();
    ctrl_c.join();
    EXPECT_EQ(handled, 1);
    close_log_file(log);
    DeleteFileA(name.c_str());
}

} // namespace
