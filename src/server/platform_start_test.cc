// Tests of how the listener starts its processes: every child execs with
// the arguments of its own start even when the caller reuses its buffers at
// once (more starts at a time than there are start slots), keeps exactly
// the descriptors it is given, has an empty signal mask, writes its pid on
// its entry, and reports a failed exec with its error number.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "server/platform.h"
#include "server/platform_spares.h"

namespace quillsrv {
namespace {

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    long n;
    while ((n = read_handle(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Reaps the children that have ended, waiting until `count` have.
void reap(int count) {
    while (count > 0) {
        int pid = 0;
        bool by_signal = false;
        if (!find_ended_child(pid, by_signal)) {
            sleep_ms(5);
            continue;
        }
        reap_child(pid);
        --count;
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(ForkExec, EveryChildRunsWithTheArgumentsOfItsOwnStart) {
    int out[2];
    ASSERT_TRUE(make_pipe(out, 0));
    const std::string script = "echo \"$1\" >&" + std::to_string(out[1]);
    constexpr int starts = 80;
    char number[16];
    // The entries live in memory shared with the children, as the board's.
    void* memory = nullptr;
    const int board = shared_memory_create(sizeof(std::atomic<int>) * starts, memory);
    ASSERT_GE(board, 0);
    std::atomic<int>* entries = static_cast<std::atomic<int>*>(memory);
    std::vector<int> pids;
    for (int i = 0; i < starts; ++i) {
        snprintf(number, sizeof number, "%d", i);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                        const_cast<char*>("sh"), number, nullptr};
        const int inherit[] = {out[1]};
        int pid = fork_exec("/bin/sh", argv, inherit, -1, "failed ", nullptr, &entries[i]);
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
        // The listener writes its next socket number into the same words.
        snprintf(number, sizeof number, "x");
    }
    close_handle(out[1]);
    std::vector<std::string> lines = lines_of(read_to_end(out[0]));
    close_handle(out[0]);
    reap(starts);
    std::vector<int> seen;
    for (const std::string& line : lines) seen.push_back(std::stoi(line));
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected(starts);
    for (int i = 0; i < starts; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(seen, expected);
    for (int i = 0; i < starts; ++i) EXPECT_EQ(entries[i].load(), pids[static_cast<std::size_t>(i)]);
    close_handle(board);
}

TEST(ForkExec, ChildKeepsOnlyItsDescriptorsAndAnEmptySignalMask) {
    int out[2];
    int other[2];
    ASSERT_TRUE(make_pipe(out, 0));
    ASSERT_TRUE(make_pipe(other, 0));
    const std::string fd = std::to_string(out[1]);
    const std::string script = "grep '^SigBlk' /proc/self/status >&" + fd + "; if [ -e /proc/self/fd/" +
                               std::to_string(other[1]) + " ]; then echo open >&" + fd + "; else echo closed >&" +
                               fd + "; fi";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    const int inherit[] = {out[1]};
    ASSERT_GT(fork_exec("/bin/sh", argv, inherit, -1, "failed ", nullptr), 0);
    close_handle(out[1]);
    close_handle(other[1]);
    EXPECT_EQ(read_to_end(out[0]), "SigBlk:\t0000000000000000\nclosed\n");
    close_handle(out[0]);
    close_handle(other[0]);
    reap(1);
}

TEST(ForkExec, FailedExecReportsItsErrorNumber) {
    int report[2];
    ASSERT_TRUE(make_pipe(report, 0));
    char* argv[] = {const_cast<char*>("missing"), nullptr};
    ASSERT_GT(fork_exec("/nonexistent/missing", argv, {}, report[1], "exec failed, errno ", nullptr), 0);
    close_handle(report[1]);
    EXPECT_EQ(read_to_end(report[0]), "exec failed, errno 2\n");
    close_handle(report[0]);
    reap(1);
}

}  // namespace
}  // namespace quillsrv
