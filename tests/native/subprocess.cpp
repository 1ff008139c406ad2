/*
 * Runs a command in a child process and captures its exit status and its two output streams as
 * strings. start builds argv and a filtered environment, redirects the child's stdout and stderr
 * into temporary files, waits for the child, then reads both files back. run and run_self differ
 * only in what they put at the front of argv. threads measures, once per process, the thread count
 * of an idle command and adds to it, and field pulls one key=value line from captured output.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "probe_command.hpp"

// The process environment as a null-terminated array, walked to copy every variable except those
// beginning with KAVLE_.
extern char** environ;

namespace probe {
namespace {

std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read error ends the text just as end of file does.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs the command argv_text in a fresh process with this process's environment, less every
// KAVLE_ variable, plus `env`.
Outcome start(std::vector<std::string> argv_text, const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KAVLE_", 6) != 0) env_text.emplace_back(*e);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);

    // These pointers point into the strings of argv_text and env_text, which must stay alive and
    // unchanged until execvpe. Both vectors are locals that outlive the call.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Files rather than pipes: nothing can block however much the child writes.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) throw std::runtime_error("tmpfile failed");

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, execvpe searches PATH for argv[0] using only envp. If it returns, _exit(127)
    // ends the child without running the parent's exit handlers, and 127 becomes the exit code.
    if (pid == 0) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);

    Outcome o;
    // A child ended by a signal reports -1 instead of a status.
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = read_all(::fileno(out));
    o.err = read_all(::fileno(err));
    std::fclose(out);
    std::fclose(err);
    return o;
}

}  // namespace

Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv_text{KAVLE_PROBE_COMMAND};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return start(std::move(argv_text), env);
}

Outcome run_self(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    char self[4096];
    // readlink does not add a terminator, so the length it returns bounds the string.
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
    std::vector<std::string> argv_text{KAVLE_LAUNCH_PREFIX std::string(self, static_cast<std::size_t>(len))};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return start(std::move(argv_text), env);
}

std::string threads(int started) {
    // Computed on the first call only, and thread-safely. If the idle command fails, the exception
    // leaves it unset, so a later call tries again.
    static const int idle = [] {
        const Outcome o = start({KAVLE_IDLE_COMMAND}, {});
        const std::string count = field(o.out, "threads");
        if (o.exit_code != 0 || count.empty()) throw std::runtime_error("the idle process failed: " + o.err);
        return std::stoi(count);
    }();
    return std::to_string(idle + started);
}

std::string field(const std::string& out, const std::string& key) {
    std::istringstream lines(out);
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(lines, line)) {
        // The first line starting with key= wins. An empty value cannot be told apart from a
        // missing key.
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "";
}

}  // namespace probe
