#include "output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vorn_tools {

std::string errorText(int errno_value) { return std::strerror(errno_value); }

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  // mkstemp picks a name nobody else holds and creates it, so two runs never share one.
  std::string pattern = path_ + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) throw CommandError("cannot write " + path_ + ": " + errorText(errno));
  // mkstemp creates the file readable by its owner alone; an output file gets the usual
  // permissions, as if created with open(), so that others may read it after the rename.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temporary_path_ = name.data();
}

OutputFile::~OutputFile() {
  if (!committed_) std::remove(temporary_path_.c_str());
}

void OutputFile::commit() {
  if (std::rename(temporary_path_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary_path_.c_str());
    committed_ = true;  // nothing left to remove
    throw CommandError("cannot write " + path_ + ": " + errorText(error));
  }
  committed_ = true;
}

}  // namespace vorn_tools
