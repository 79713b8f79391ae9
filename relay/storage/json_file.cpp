/*
 * Reads, encodes and replaces small files through plain system calls, reporting failures as error
 * values. A JSON write runs EncodeIndent first and hands the finished text to WriteFileAtomic, so
 * an encoding error comes up before the disk is touched. Downloads and copies also end in
 * WriteFileAtomic, which gets its temporary file from CreateTempBeside. ReadJSON and CopyFile
 * share ReadWhole.
 */
#include "relay/storage/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <sodium.h>

#include "relay/storage/http_get.h"

namespace karvel::relay::storage {

using nlohmann::ordered_json;

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(60);

void EncodeString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when valid, else one replacement character per bad byte.
    int n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length test keeps a sequence cut off at the end of s from being read past it. The mask
    // leaves the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes.
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = ok ? (c & (0x7f >> n)) : 0;
    for (int k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (ok) {
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, surrogates and values past U+10FFFF. The pair C0 AF would decode
      // to 0x2f, below the minimum 0x80 for two bytes, so both bytes become replacement
      // characters.
      ok = cp >= kMin[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two line separators are legal inside JSON strings but ended the line in older
    // JavaScript literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

// Writes the shortest digits that read back as v: plain notation from 1e-6 to just under 1e21,
// scientific outside, so 3e21 gives "3e+21". Zero is kept plain by its own test. JSON has no text
// for NaN or infinity, hence the error.
Status EncodeNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return Fail(Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" reads "1e-7", as a two-digit negative exponent is usually written.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return {};
}

// Appends v, with members one level deeper through recursion. After a failure out holds half a
// text, which EncodeIndent discards.
Status Encode(std::string& out, const ordered_json& v, int depth) {
  auto indent = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 4, ' ');
  };
  switch (v.type()) {
    case ordered_json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        EncodeString(out, it.key());
        out += ": ";
        if (auto st = Encode(out, it.value(), depth + 1); !st) return st;
      }
      indent(depth);
      out += '}';
      return {};
    }
    case ordered_json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        if (auto st = Encode(out, e, depth + 1); !st) return st;
      }
      indent(depth);
      out += ']';
      return {};
    }
    case ordered_json::value_t::string:
      EncodeString(out, v.get_ref<const std::string&>());
      return {};
    case ordered_json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case ordered_json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case ordered_json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case ordered_json::value_t::number_float:
      return EncodeNumber(out, v.get<double>());
    // Null lands here, as do the library's binary and discarded kinds.
    default:
      out += "null";
      return {};
  }
}

std::string RandomSuffix() {
  uint32_t r = randombytes_random();
  return std::to_string(r);
}

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Error PathError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

Result<std::string> EncodeIndent(const ordered_json& value) {
  std::string out;
  if (auto st = Encode(out, value, 0); !st) return Fail(st.error());
  return out;
}

// target is assigned after a successful parse, so a failure leaves it as it was. LoadTable tests
// for the "read file error" prefix; the two texts must change together.
Status ReadJSON(const std::string& path, ordered_json& target) {
  auto data = ReadWhole(path);
  if (!data) return Fail(Wrapf(data.error(), "read file error: {}", data.error()));
  try {
    target = ordered_json::parse(*data);
  } catch (const std::exception& e) {
    return Fail(Errorf("parse json error: {}", e.what()));
  }
  return {};
}

Result<std::string> CreateTempBeside(const std::string& path, unsigned mode) {
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  std::string base = p.filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The same directory, because rename cannot move a file across file systems.
    std::filesystem::path tmp = dir / (base + "-" + RandomSuffix());
    // O_EXCL makes the creation fail when the name is taken, so two writers cannot end up with one
    // temporary file. A taken name leads to another suffix, 100 tries at most; other errors return
    // at once.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::close(fd);
      return tmp.string();
    }
    if (errno != EEXIST) return Fail(PathError("open", tmp.string(), errno));
  }
  return Fail(Errorf("open {}: cannot create a temporary file", path));
}

// The order matters: write, sync, close, then rename. A failure at any of these steps removes the
// temporary file and leaves path alone.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = CreateTempBeside(path, mode);
  if (!tmp) return Fail(tmp.error());
  // The error number comes in as an argument because unlink may change errno.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp->c_str());
    return Fail(PathError(op, *tmp, err));
  };
  int fd = ::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail("write", e);
    }
    // write may take fewer bytes than it was offered; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, or a crash could leave path naming a file whose data never reached
  // the disk.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail("sync", e);
  }
  if (::close(fd) != 0) return fail("close", errno);
  // The name switches in one step, and a reader holding the old file open keeps its contents. The
  // target also takes on the temporary file's permissions, even when it existed before.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Fail(PathError("rename", path, e));
  }
  return {};
}

Status WriteJSON(const std::string& path, const ordered_json& value) {
  auto text = EncodeIndent(value);
  if (!text) return Fail(text.error());
  return WriteFileAtomic(path, *text, 0666);
}

// Any failure of stat counts as absent, a path that runs through a plain file included. LoadTable
// then starts with an empty table.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

awaitable<Status> DownloadJsonFile(Context ctx, std::string url, std::string path) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  HttpGetOptions opts;
  opts.timeout = kDownloadTimeout;
  auto resp = co_await HttpGet(std::move(ctx), std::move(url), std::move(opts));
  if (!resp) co_return Fail(resp.error());
  // Checked before the body, so an error answer that happens to carry JSON is reported by its
  // status.
  if (resp->status < 200 || resp->status > 299) co_return Fail(Errorf("bad status: {}", resp->status));
  // Only validates; the received bytes are stored, not a re-encoded copy.
  if (!ordered_json::accept(resp->body)) co_return Fail(std::string("invalid json"));
  co_return WriteFileAtomic(path, resp->body, 0666);
}

Status CopyFile(const std::string& source, const std::string& destination) {
  // The source is fully in memory before the destination is touched, so a missing source cannot
  // damage it.
  auto data = ReadWhole(source);
  if (!data) return Fail(data.error());
  return WriteFileAtomic(destination, *data, 0644);
}

}  // namespace karvel::relay::storage
