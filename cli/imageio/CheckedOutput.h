// The checked descriptor (files/SafeOutput.h) as the image library's output, for the
// image helper: a writer there never sees a failure it could mishandle.
#pragma once

#include <OpenImageIO/filesystem.h>

#include <cstdint>
#include <string>

#include "cli/files/SafeOutput.h"

namespace wispfield::imageio {

class CheckedProxy final : public OIIO::Filesystem::IOProxy {
 public:
  // Writes through `file`, which outlives this.
  CheckedProxy(cli::CheckedFileOutput* file, const std::string& name) : IOProxy(name, Write), file_(file) {}

  const char* proxytype() const override { return "checked-file"; }
  // The descriptor stays open until the file's Finish(), whatever the writer asks.
  void close() override {}
  bool seek(int64_t offset) override {
    if (!file_->seek(offset)) return false;
    m_pos = offset;
    return true;
  }
  size_t read(void* buf, size_t size) override {
    const size_t n = file_->pread(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t write(const void* buf, size_t size) override {
    const size_t n = file_->pwrite(buf, size, m_pos);
    m_pos += static_cast<int64_t>(n);
    return n;
  }
  size_t pread(void* buf, size_t size, int64_t offset) override { return file_->pread(buf, size, offset); }
  size_t pwrite(const void* buf, size_t size, int64_t offset) override {
    return file_->pwrite(buf, size, offset);
  }
  size_t size() const override { return file_->size(); }

 private:
  cli::CheckedFileOutput* file_;
};

}  // namespace wispfield::imageio
