// Scratch directories and program runs for the tests of the vorn command.
#ifndef VORN_TOOLS_TEST_SUPPORT_H
#define VORN_TOOLS_TEST_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vorn_tools_test {

// Under the sanitizers, the program the tests start reads the suppressions of this directory
// (lsan.supp, tsan.supp: libraries that are not instrumented or keep caches for good), on top of
// the options the environment already gives. Leak reports need whole stacks to be matched
// against them, through libraries built without frame pointers: the slow unwinder.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline const bool kSanitizerSuppressionsSet = [] {
  const auto add = [](const char* variable, const std::string& option) {
    const char* existing = std::getenv(variable);
    const std::string options = (existing ? std::string(existing) + ":" : std::string()) + option;
    setenv(variable, options.c_str(), 1);
  };
  const std::string directory = VORN_TOOLS_TEST_DIR;
#if defined(__SANITIZE_ADDRESS__)
  add("LSAN_OPTIONS", "suppressions=" + directory + "/lsan.supp");
  add("ASAN_OPTIONS", "fast_unwind_on_malloc=0");
#else
  add("TSAN_OPTIONS", "suppressions=" + directory + "/tsan.supp");
#endif
  return true;
}();
#endif

// A fresh directory, removed with everything in it when the test ends.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/vorn_tools_test.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDirectory() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
  }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// inScratch(text, scratch): `text` with each "$D" replaced by the path of `scratch`, so that a
// table of arguments and messages can name files in a directory made only when the test runs.
inline std::string inScratch(std::string text, const ScratchDirectory& scratch) {
  for (std::size_t at; (at = text.find("$D")) != std::string::npos;)
    text.replace(at, 2, scratch.path());
  return text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The names in `directory` but "." and "..", sorted.
inline std::vector<std::string> directoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What one run of a program gave.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// A program started in the background, its output captured in files of a scratch directory.
class RunningProgram {
 public:
  // RunningProgram(program, arguments, scratch, name): starts `program` with `arguments`; its
  // output goes to `name`.stdout and `name`.stderr in `scratch`.
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const ScratchDirectory& scratch, const std::string& name = ".run")
      : out_path_(scratch / (name + ".stdout")), err_path_(scratch / (name + ".stderr")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills the program if it still runs.
  ~RunningProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // signal(number): sends the signal `number`.
  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }
  // The output so far.
  std::string out() const { return readFile(out_path_); }
  // wait(): waits for the program to end and gives what it did.
  Outcome wait() {
    Outcome outcome;
    if (pid_ <= 0) return outcome;
    int wait_status = 0;
    waitpid(pid_, &wait_status, 0);
    pid_ = -1;
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.out = readFile(out_path_);
    outcome.err = readFile(err_path_);
    std::remove(out_path_.c_str());
    std::remove(err_path_.c_str());
    return outcome;
  }

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
};

// run(program, arguments, scratch): runs `program` with `arguments` and waits for it.
inline Outcome run(const std::string& program, const std::vector<std::string>& arguments,
                   const ScratchDirectory& scratch) {
  return RunningProgram(program, arguments, scratch).wait();
}

}  // namespace vorn_tools_test

#endif  // VORN_TOOLS_TEST_SUPPORT_H
