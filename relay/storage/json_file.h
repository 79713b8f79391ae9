#pragma once
// The small file utilities of the measurement storage and the geolocation providers. Every write
// goes to a temporary file in the target's directory that is then renamed over the target, so a
// reader (or a crash) never sees a half-written file.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"

namespace karvel::relay::storage {

// Reads and decodes a whole file: "read file error: %v" or "parse json error: %v".
Status ReadJSON(const std::string& path, nlohmann::ordered_json& target);

// Encodes with a four-space indent (object keys in the order they are held) and replaces the
// file; new files get permission bits 0666 before the process's file-creation mask. A non-finite
// number fails the encoding and leaves the file as it was.
Status WriteJSON(const std::string& path, const nlohmann::ordered_json& value);

// The indented text WriteJSON writes: no prefix, four spaces per level, "{}" and "[]" for empty
// containers, numbers in their shortest form that reads back as the same double.
Result<std::string> EncodeIndent(const nlohmann::ordered_json& value);

// True when the file's status can be read.
bool Exists(const std::string& path);

// GET of url (60-second time-out); a body that is valid JSON, under a 2xx status, replaces the
// file unchanged. Otherwise the file stays as it was: "invalid json" or "bad status: %d".
awaitable<Status> DownloadJsonFile(Context ctx, std::string url, std::string path);

// Replaces destination with the bytes of source (new files: 0644 before the mask).
Status CopyFile(const std::string& source, const std::string& destination);

// Writes data to a temporary file beside path and renames it over path. mode applies to the new
// file through the file-creation mask.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// A new empty file beside path, named after path's last element, "-" and a random suffix; the
// caller removes it.
Result<std::string> CreateTempBeside(const std::string& path, unsigned mode);

// The error text of a failed system call on a file: "<op> <path>: <reason>".
Error PathError(std::string_view op, const std::string& path, int err);

}  // namespace karvel::relay::storage
