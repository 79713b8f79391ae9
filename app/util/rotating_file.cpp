/*
 * Appends to a log file and moves it aside once the next write would take it past its maximum
 * size. Write holds the mutex throughout and is the only way into the private helpers, which
 * therefore rely on the lock without taking it. The file is opened lazily by the first Write, and
 * fd_ < 0 means that no file is open. A rotation closes, renames, reopens and then prunes, and the
 * time stamp in a backup's name alone decides its age.
 */
#include "app/util/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace karvel::util {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultMaxBytes = 100LL * 1024 * 1024;
// Length of "2006-01-02T15-04-05.000".
constexpr size_t kStampLen = 23;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits a file name into its stem and extension the way the backup names need it: the
// extension starts at the last dot of the file name.
std::pair<std::string, std::string> StemAndExt(const std::string& path) {
  // Only the last dot counts: "app.tar.gz" splits into "app.tar" and ".gz", and a name without a
  // dot has an empty extension.
  std::string name = fs::path(path).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Checks the shape only, digits where kShape has 'd' and the same character elsewhere; month 99
// would pass.
bool IsStamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, int64_t max_bytes, int max_backups)
    : path_(std::move(path)),
      max_bytes_(max_bytes > 0 ? max_bytes : kDefaultMaxBytes),
      max_backups_(std::max(max_backups, 0)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

// For example "logs/app.log" at 1500 gives "logs/app-1970-01-01T00-00-01.500.log". The fixed field
// widths let removeOldBackups recognise the stamps and sort them as text.
std::string RotatingFile::BackupName(const std::string& path, int64_t unix_millis) {
  auto [stem, ext] = StemAndExt(path);
  std::time_t secs = static_cast<std::time_t>(unix_millis / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                  unix_millis % 1000);
  fs::path dir = fs::path(path).parent_path();
  return (dir / (stem + "-" + stamp + ext)).string();
}

// With a maximum of 100 and 90 bytes in the file, 10 more still fit, while 20 would make 110 and
// rotate first. An empty file is never rotated, so an oversized write doesn't leave an empty
// backup behind.
Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (auto st = openExistingOrNew(data.size()); !st) return st;
  } else if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max_bytes_) {
    if (auto st = rotate(); !st) return st;
  }
  // write may take only part of the data, so the loop goes on from where it stopped, and a signal
  // merely repeats the call. After an error the bytes already written stay in the file and are
  // counted in size_.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write {}: {}", path_, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

// Takes up a file left by an earlier run: its present size counts towards the maximum, so it may
// be rotated before this run has written anything.
Status RotatingFile::openExistingOrNew(size_t next_write) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Errorf("stat {}: {}", path_, std::strerror(errno)));
    return openNew();
  }
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(next_write) > max_bytes_) {
    return rotate();
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status RotatingFile::openNew() {
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  // The error is dropped on purpose of reporting once: if the folder is still missing, the open
  // below fails and says so.
  if (!dir.empty()) fs::create_directories(dir, ec);
  // O_TRUNC means that whatever still has this name is emptied, so rotate renames the old file
  // first. Mode 0600 keeps a new file to its owner.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", path_, std::strerror(errno)));
  fd_ = fd;
  size_ = 0;
  return {};
}

Status RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file as closed before anything can fail. If the rename or the open then returns an
    // error, the next Write starts again through openExistingOrNew instead of using a closed
    // descriptor.
    fd_ = -1;
  }
  struct stat st {};
  // When the file has been removed from outside there is nothing to move, and only a new one is
  // started.
  if (::stat(path_.c_str(), &st) == 0) {
    // Two rotations within one millisecond must neither overwrite each other's file nor let a
    // newer file sort before an older one.
    int64_t ms = std::max(NowMillis(), last_backup_ms_ + 1);
    std::string backup = BackupName(path_, ms);
    while (::access(backup.c_str(), F_OK) == 0) backup = BackupName(path_, ++ms);
    last_backup_ms_ = ms;
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return Fail(Errorf("rename {}: {}", path_, std::strerror(errno)));
    }
  }
  auto st2 = openNew();
  // Runs after the rename so that the newest backup is counted too; with max_backups_ of 0 it is
  // deleted straight away.
  removeOldBackups();
  return st2;
}

void RotatingFile::removeOldBackups() {
  auto [stem, ext] = StemAndExt(path_);
  fs::path dir = fs::path(path_).parent_path();
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> backups;  // stamp, path
  for (const auto& entry : fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec)) {
    std::string name = entry.path().filename().string();
    std::string prefix = stem + "-";
    // The exact length comes first: it guarantees that the prefix, stamp and extension taken below
    // lie within the name.
    if (name.size() != prefix.size() + kStampLen + ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::string stamp = name.substr(prefix.size(), kStampLen);
    // Spares other files that merely share prefix, extension and length, since whatever passes
    // this test may be deleted.
    if (!IsStamp(stamp)) continue;
    backups.emplace_back(stamp, entry.path());
  }
  if (backups.size() <= static_cast<size_t>(max_backups_)) return;
  // Newest first; the fixed-width stamps sort as text.
  std::sort(backups.begin(), backups.end(), [](auto& a, auto& b) { return a.first > b.first; });
  // With max_backups_ of 3 and five backups, indexes 3 and 4, the two oldest, are removed. A
  // failed removal is ignored and the file is found again at the next rotation.
  for (size_t i = static_cast<size_t>(max_backups_); i < backups.size(); ++i) {
    fs::remove(backups[i].second, ec);
  }
}

}  // namespace karvel::util
