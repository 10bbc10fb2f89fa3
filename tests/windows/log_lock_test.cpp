// The log's lock on shares that do not queue a lock request as Windows does: one that refuses
// a request while the lock is held elsewhere, and one without locks at all. A stand-in for
// LockFileEx plays the share; each time the line lands.
#include "platform/platform.h"
#include "platform/windows/log_lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <windows.h>

namespace {

// How many more calls refuses_at_first refuses before it grants; each test sets it from
// share_case.refusals.
int refusals_left = 0;
// Counts every call to either share function; the test resets it before opening the log.
int requests = 0;

// While refusals_left is above zero, fails with ERROR_LOCK_VIOLATION; after that it passes its
// arguments on to LockFileEx. With 3 refusals, calls 1 to 3 fail and call 4 locks, so requests
// reaches at least 4.
BOOL WINAPI refuses_at_first(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                             LPOVERLAPPED where) {
    ++requests;
    if (refusals_left > 0) {
        --refusals_left;
        SetLastError(ERROR_LOCK_VIOLATION);
        return FALSE;
    }
    return LockFileEx(file, flags, reserved, low, high, where);
}

// Fails every call with ERROR_NOT_SUPPORTED, so the line can land only if the log goes on without
// a lock.
BOOL WINAPI has_no_locks(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED) {
    ++requests;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

struct share_case {
    const char* name;
    lock_request_call share;
    int refusals;
    // The least value requests must reach by the time the log is closed.
    int least_requests;
};

// Lets GoogleTest show a case by its name.
void PrintTo(const share_case& c, std::ostream* os) {
    *os << c.name;
}

class ShareLocks : public testing::TestWithParam<share_case> {
  protected:
    // Each process works in its own folder under the temp path, so the relative name tolmarik.txt
    // starts out absent.
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        folder_ =
            std::wstring(temp) + L"tolmarik-lock-test-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(folder_.c_str(), nullptr);
        GetCurrentDirectoryW(MAX_PATH, before_);
        ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));
    }
    void TearDown() override {
        // Puts the real LockFileEx back first, so later tests lock normally even after a failure
        // here.
        lock_request = LockFileEx;
        // The file goes before the folder is left, since RemoveDirectoryW removes only an empty
        // folder.
        DeleteFileW(L"tolmarik.txt");
        SetCurrentDirectoryW(before_);
        RemoveDirectoryW(folder_.c_str());
    }
    std::wstring folder_;
    wchar_t before_[MAX_PATH] = {};
};

TEST_P(ShareLocks, LineLands) {
    const share_case& c = GetParam();
    lock_request = c.share;
    refusals_left = c.refusals;
    requests = 0;
    const std::string line = "fw.bin - 141126_A1_CC_40 [6]\r\n";
    log_file* log = open_log_file("tolmarik.txt");
    ASSERT_NE(log, nullptr);
    append_log_file(log, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    close_log_file(log);
    // At least, not exactly: the log may ask more than once.
    EXPECT_GE(requests, c.least_requests);
    // Read in binary so the \r\n is compared as written.
    std::ifstream in("tolmarik.txt", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), line);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, ShareLocks,
    testing::Values(share_case{"refuses_three_times_then_grants", refuses_at_first, 3, 4},
                    share_case{"has_no_locks", has_no_locks, 0, 1}),
    [](const testing::TestParamInfo<share_case>& info) { return info.param.name; });

} // namespace
