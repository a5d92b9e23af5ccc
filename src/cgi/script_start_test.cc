// Tests of how a script is started and stopped: its three handles and
// nothing else, its own environment, default signals, a process group of
// its own, start failures with their error numbers, and the stop with its
// grace.
#include <gtest/gtest.h>

#include <filesystem>

#include "cgi/cgi_runner.h"
#include "server/platform.h"
#include "server/platform_process.h"

namespace quillsrv {
namespace {

struct Output {
    int pid = -1;
    std::string text;
};

// Starts `start` with its standard output on a new pipe and reads that to
// the end.
Output run_with_output(ProgramStart start) {
    int fds[2];
    EXPECT_TRUE(make_pipe(fds, 0));
    start.stdout_fd = fds[1];
    Output result;
    result.pid = start_program(start);
    close_handle(fds[1]);
    char buffer[4096];
    long n;
    while ((n = read_handle(fds[0], buffer, sizeof buffer)) > 0) result.text.append(buffer, static_cast<std::size_t>(n));
    close_handle(fds[0]);
    return result;
}

ProgramStart shell(std::string command) {
    ProgramStart start;
    start.path = "/bin/sh";
    start.arguments = {"sh", "-c", std::move(command)};
    start.environment = {"PATH=/usr/bin:/bin"};
    return start;
}

TEST(StartProgram, OnlyTheThreeStandardHandlesReachTheProgram) {
    // A descriptor the server forgot to mark close-on-exec.
    int leaked = duplicate_handle(1);
    ASSERT_GE(leaked, 3);
    ASSERT_TRUE(set_inheritable(leaked, true));
    int other[2];
    ASSERT_TRUE(make_pipe(other, 0));
    // ls, a child of the shell, lists the shell's descriptors.
    Output out = run_with_output(shell("ls /proc/$$/fd"));
    EXPECT_GT(out.pid, 0);
    EXPECT_EQ(out.text, "0\n1\n2\n");
    close_handle(leaked);
    close_handle(other[0]);
    close_handle(other[1]);
}

TEST(StartProgram, HandlesEnvironmentAndArguments) {
    int input[2];
    ASSERT_TRUE(make_pipe(input, 0));
    ASSERT_EQ(write_handle(input[1], "body", 4), 4);
    close_handle(input[1]);
    int errors[2];
    ASSERT_TRUE(make_pipe(errors, 0));

    ProgramStart start = shell("cat; echo \" $0 $1 [$A]\"; echo oops >&2; env | sort");
    start.arguments.push_back("name");
    start.arguments.push_back("first word");
    start.environment = {"A=1 2", "B="};
    start.stdin_fd = input[0];
    start.stderr_fd = errors[1];
    Output out = run_with_output(start);
    close_handle(input[0]);
    close_handle(errors[1]);
    // The shell adds PWD (and may add others) to what it was given.
    EXPECT_TRUE(out.text.starts_with("body name first word [1 2]\nA=1 2\nB=\n")) << out.text;
    EXPECT_EQ(out.text.find("PATH="), std::string::npos) << out.text;
    char text[16];
    EXPECT_EQ(read_handle(errors[0], text, sizeof text), 5);
    EXPECT_EQ(std::string_view(text, 5), "oops\n");
    close_handle(errors[0]);
}

TEST(StartProgram, StandardHandlesMaySwapPlaces) {
    // Standard error onto the output pipe given as standard output, and the
    // server's own standard output given as the program's input.
    int fds[2];
    ASSERT_TRUE(make_pipe(fds, 0));
    ProgramStart start = shell("echo to-err >&2");
    start.stdout_fd = fds[1];
    start.stderr_fd = fds[1];
    start.stdin_fd = 1;
    int pid = start_program(start);
    close_handle(fds[1]);
    EXPECT_GT(pid, 0);
    char text[16];
    EXPECT_EQ(read_handle(fds[0], text, sizeof text), 7);
    close_handle(fds[0]);
}

TEST(StartProgram, AHandleAlreadyInPlaceIsInherited) {
    // Standard input stays the test's own, even while marked close-on-exec.
    ASSERT_TRUE(set_inheritable(0, false));
    Output out = run_with_output(shell("test -e /proc/$$/fd/0 && echo kept"));
    ASSERT_TRUE(set_inheritable(0, true));
    EXPECT_EQ(out.text, "kept\n");
}

TEST(StartProgram, DefaultSignalsAndOwnProcessGroup) {
    ignore_broken_pipe();
    ProgramStart start;
    start.path = "/bin/grep";
    start.arguments = {"grep", "-E", "^(SigIgn|SigBlk)", "/proc/self/status"};
    Output out = run_with_output(start);
    // Every signal, the real-time ones from 32 on included (some runtimes
    // use those), is at its default and unblocked.
    EXPECT_EQ(out.text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    out = run_with_output(shell("read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo $pgrp"));
    EXPECT_EQ(out.text, std::to_string(out.pid) + "\n");
}

TEST(StartProgram, FailuresReportTheSystemErrorNumber) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("quillsrv-start-" + std::to_string(current_process_id()));
    std::filesystem::create_directories(dir);
    std::string plain = (dir / "plain").string();
    std::string no_interpreter = (dir / "text").string();
    for (const std::string& path : {plain, no_interpreter}) {
        int fd = open_for_writing(path);
        ASSERT_EQ(write_handle(fd, "echo hi\n", 8), 8);
        close_handle(fd);
    }
    std::filesystem::permissions(no_interpreter, std::filesystem::perms::owner_all);
    struct Case {
        std::string path;
        int error;
    } const cases[] = {
        {(dir / "missing").string(), 2},  // ENOENT
        {plain, 13},                      // EACCES: not executable
        {no_interpreter, 8},              // ENOEXEC: no "#!" line, not a program
    };
    for (const Case& c : cases) {
        ProgramStart start;
        start.path = c.path;
        start.arguments = {"x"};
        set_last_error(0);
        EXPECT_EQ(start_program(start), -1) << c.path;
        EXPECT_EQ(last_error(), c.error) << c.path;
    }
    std::filesystem::remove_all(dir);
}

TEST(StopCgiProcess, InterruptEndsTheWholeGroupEarly) {
    // The shell waits for its child, so the group holds two processes.
    ProgramStart start = shell("sleep 30; :");
    cgi_process_id = start_program(start);
    ASSERT_GT(cgi_process_id, 0);
    sleep_ms(100);
    std::int64_t begin = monotonic_ms();
    stop_cgi_process();
    EXPECT_LT(monotonic_ms() - begin, 2000);
    EXPECT_FALSE(process_group_alive(cgi_process_id));
}

TEST(StopCgiProcess, KillsAGroupThatIgnoresTheInterruptAfterTheGrace) {
    ProgramStart start = shell("trap '' INT; sleep 30; :");
    cgi_process_id = start_program(start);
    ASSERT_GT(cgi_process_id, 0);
    sleep_ms(100);
    std::int64_t begin = monotonic_ms();
    stop_cgi_process();
    std::int64_t took = monotonic_ms() - begin;
    EXPECT_GE(took, stop_grace_ms);
    EXPECT_LT(took, stop_grace_ms + 1000);
    // The shell is reaped here; its orphaned child is reaped by init, which
    // may take a moment.
    std::int64_t limit = monotonic_ms() + 5000;
    while (process_group_alive(cgi_process_id) && monotonic_ms() < limit) sleep_ms(50);
    EXPECT_FALSE(process_group_alive(cgi_process_id));
}

TEST(ProcessGroupAlive, RefusesTheCallersOwnAndEveryGroup) {
    EXPECT_FALSE(process_group_alive(0));
    EXPECT_FALSE(process_group_alive(1));
    EXPECT_FALSE(process_group_alive(-1));
}

}  // namespace
}  // namespace quillsrv
