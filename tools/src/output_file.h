// Output files that appear whole or not at all.
//
// An `OutputFile` is written under a temporary name beside its final path (same directory, so
// the rename cannot cross file systems) and renamed onto the final path by `commit`. Until then
// the final path is untouched: a failed or interrupted run leaves any earlier file there as it
// was, and the destructor removes the temporary file of a run that never committed.
//
//   vorn_tools::OutputFile out("poses.txt");
//   std::ofstream stream(out.temporaryPath());
//   stream << text;
//   stream.close();
//   out.commit();   // poses.txt now holds the whole text
#ifndef VORN_TOOLS_OUTPUT_FILE_H
#define VORN_TOOLS_OUTPUT_FILE_H

#include <stdexcept>
#include <string>

namespace vorn_tools {

// A failure of the command's work that is not a usage error: a file that cannot be read or
// written, a recording of another kind. Its text is one line for the user, naming the file.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One output file written under a temporary name and renamed into place on `commit`.
class OutputFile {
 public:
  // OutputFile(path): reserves a fresh temporary name beside `path` by creating that file empty.
  // Throws `CommandError` naming `path` when its directory cannot be written.
  explicit OutputFile(std::string path);
  // Removes the temporary file unless `commit` succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The name to write to until `commit`.
  const std::string& temporaryPath() const { return temporary_path_; }
  // The name the file gets on `commit`.
  const std::string& path() const { return path_; }

  // commit(): renames the temporary file onto the final path, replacing what was there. Throws
  // `CommandError` when the rename fails; the temporary file is then removed.
  void commit();

 private:
  std::string path_;
  std::string temporary_path_;
  bool committed_ = false;
};

// errorText(errno_value): the system's text for an errno value, as in "No such file or directory".
std::string errorText(int errno_value);

}  // namespace vorn_tools

#endif  // VORN_TOOLS_OUTPUT_FILE_H
