#pragma once
// A log file rotated by size. When a write would take the file past its maximum size, the file is
// moved aside as <base>-<UTC time as 2006-01-02T15-04-05.000><ext> in the same folder, a new file
// is started, and the oldest moved files beyond the kept number are deleted. No age limit, no
// compression. Safe for concurrent writers.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace karvel::util {

class RotatingFile {
 public:
  // max_bytes <= 0 stands for 100 megabytes; max_backups <= 0 keeps no moved file.
  RotatingFile(std::string path, int64_t max_bytes, int max_backups);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data whole (a single write larger than the maximum goes into a fresh file of its own).
  Status Write(std::string_view data);

  // The name a file moved aside at the given time gets, for the given UTC milliseconds since epoch.
  static std::string BackupName(const std::string& path, int64_t unix_millis);

 private:
  Status openExistingOrNew(size_t next_write);
  Status openNew();
  Status rotate();
  void removeOldBackups();

  std::string path_;
  int64_t max_bytes_;
  int max_backups_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t last_backup_ms_ = 0;
};

}  // namespace karvel::util
