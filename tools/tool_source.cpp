// The inputs as the commands read them: a regular file where it lies, and
// standard input or any other file that is not regular read whole first.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tool.h"

namespace vspng::tool {

namespace {

// Reads a stream to its end. False on a read error, with errno kept.
bool ReadStream(FILE* f, std::vector<uint8_t>* data) {
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) data->insert(data->end(), buffer, buffer + got);
  return std::ferror(f) == 0;
}

// Standard input is read once, whoever asks first; later uses share it.
std::shared_ptr<const std::vector<uint8_t>> StandardInput(std::string* error) {
  static std::mutex mutex;
  static std::shared_ptr<const std::vector<uint8_t>> bytes;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (bytes == nullptr && failure.empty()) {
    auto data = std::make_shared<std::vector<uint8_t>>();
    if (ReadStream(stdin, data.get())) {
      bytes = std::move(data);
    } else {
      failure = std::string("cannot read standard input: ") + std::strerror(errno);
    }
  }
  if (bytes == nullptr) *error = failure;
  return bytes;
}

}  // namespace

bool Source::Open(const std::string& path, Source* out, std::string* error) {
  out->path_ = path;
  out->bytes_.reset();
  if (path == "-") {
    out->bytes_ = StandardInput(error);
    return out->bytes_ != nullptr;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "cannot open: it is a directory";
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  // A pipe, a character device, /dev/stdin: read once, whole.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  auto data = std::make_shared<std::vector<uint8_t>>();
  const bool ok = ReadStream(f, data.get());
  const int readErrno = errno;
  std::fclose(f);
  if (!ok) {
    *error = std::string("cannot read: ") + std::strerror(readErrno);
    return false;
  }
  out->bytes_ = std::move(data);
  return true;
}

std::unique_ptr<host::FileStream> Source::Stream(std::string* error) const {
  if (bytes_ != nullptr) {
    std::unique_ptr<host::FileStream> s = host::FileStream::FromMemory(bytes_->data(), bytes_->size());
    if (!s) *error = "cannot open: the input is 2 GiB or more, more than the filter's positions reach";
    return s;
  }
  std::unique_ptr<host::FileStream> s = host::FileStream::OpenFile(path_, error);
  if (!s) {
    // The host layer's message names the path; the tool names it in front already.
    const size_t named = error->find(path_ + ": ");
    if (named != std::string::npos) error->erase(0, named + path_.size() + 2);
    *error = "cannot open: " + *error;
  }
  return s;
}

FILE* Source::OpenFile() const {
  if (bytes_ == nullptr) return std::fopen(path_.c_str(), "rb");
  // fmemopen refuses a buffer of size 0; an empty input has nothing to read.
  if (bytes_->empty()) return nullptr;
  return fmemopen(const_cast<uint8_t*>(bytes_->data()), bytes_->size(), "rb");
}

bool Source::ReadAll(std::vector<uint8_t>* data) const {
  if (bytes_ != nullptr) {
    data->insert(data->end(), bytes_->begin(), bytes_->end());
    return true;
  }
  FILE* f = std::fopen(path_.c_str(), "rb");
  if (f == nullptr) return false;
  const bool ok = ReadStream(f, data);
  std::fclose(f);
  return ok;
}

bool Source::IsFile(const struct stat& other) const {
  struct stat st;
  return bytes_ == nullptr && stat(path_.c_str(), &st) == 0 && st.st_dev == other.st_dev &&
         st.st_ino == other.st_ino;
}

}  // namespace vspng::tool
